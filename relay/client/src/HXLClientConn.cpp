// The process's one connection to its relay daemon: handshake, frames, the
// reset when the connection breaks, and the client queue's functions.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_token.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

extern "C" {
int connected_flag = 0;
int sockfd = 0;
_token_in *self_token = nullptr;
char *self_token_str = nullptr;
_token_in *hxl_token = nullptr;
char *hxl_token_str = nullptr;
unsigned char self_guid[17] = "0000000000000000";
unsigned char hxl_guid[17] = "0000000000000000";
uint16_t hb_mode = 0;
int hb_interval = 0;
int dm_flag = 0;
int pl_flag = 0;
int sc_flag = 0;
_magnt_host_in magnt_host[HXL_MAGNT_HOST_MAX];
uint16_t magnt_host_count = 0;
pthread_mutex_t global_var_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t hxl_token_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t self_token_mutex = PTHREAD_MUTEX_INITIALIZER;
HXL_msg_queue SDKqueue;
HXL_timed_pv SDKqueue_pv_r;
}

namespace hxlc {
int remote_conn_flag = 0;
bool wasConnected();
pthread_mutex_t sockfd_w_mutex = PTHREAD_MUTEX_INITIALIZER;
}  // namespace hxlc

namespace {

constexpr int32_t kForever = 50000000;
int init_flag = 0;
int check_broken_msg_flag = 0;
pthread_once_t init_once = PTHREAD_ONCE_INIT;
// MR_connect runs one at a time.
pthread_mutex_t connect_mutex = PTHREAD_MUTEX_INITIALIZER;

void initOnce() {
  HXL_timed_pv_r_init(&SDKqueue_pv_r, 0xFFFFFF, 0);
  HXL_initMsgQueue(&SDKqueue);
  HXL_setMsgQueueCmpFunc(SDKqueue_cmpfunc, &SDKqueue);
  HXL_setMsgQueueDropFunc(SDKqueue_dropfunc, &SDKqueue);
  HXL_setMsgQueueDropObj(SDKqueue_dropobj, &SDKqueue);
  hxlc::initMsgTable();
  for (auto &h : magnt_host) {
    std::memset(&h, 0, sizeof h);
    HXL_mutex_init(&h.mutex);
  }
  init_flag = 1;
}

// The locks are static; the queue, its counter and the records are set up
// once, by whichever entry point runs first.
void ensureInit() { pthread_once(&init_once, initOnce); }

bool isLocal(const char *host) {
  return !host || HXL_strcasecmp(host, "localhost") == 0 || HXL_strcasecmp(host, "127.0.0.1") == 0;
}

// Waits until fd is readable; false after the seconds passed or on an error.
bool waitReadable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void freeTokens() {
  HXL_mutex_lock(&self_token_mutex);
  if (self_token) HXL_freeToken(self_token);
  self_token = nullptr;
  vx_mp_free(self_token_str);
  self_token_str = nullptr;
  HXL_mutex_unlock(&self_token_mutex);
  HXL_mutex_lock(&hxl_token_mutex);
  if (hxl_token) HXL_freeToken(hxl_token);
  hxl_token = nullptr;
  vx_mp_free(hxl_token_str);
  hxl_token_str = nullptr;
  HXL_mutex_unlock(&hxl_token_mutex);
}

int fail(int code) {
  NBX_ERR_INITIAL(code);
  return code;
}

int writeFrameTo(int fd, MsgbufDesc *body);

// Reads the handshake reply and fills the tokens and the daemon's GUID.
int readConnectReply(int fd) {
  MsgbufDesc *msg = nullptr;
  int rc = HXL_SDK_readFrame(fd, &msg);
  if (rc != 0) return rc;
  uint16_t type = 0, ver = 0, status = 0;
  char *word = nullptr, *token = nullptr;
  void *guid = nullptr;
  _token_in *self = nullptr, *daemon = nullptr;
  char *daemonStr = nullptr;
  rc = 0;
  if (NBX_getBufUint2(&type, msg) != 0 || type != AP_CONNECT_REPLY) rc = NBX_ERR_HXL_UNREACHABLE;
  else if (NBX_getBufUint2(&ver, msg) != 0 || NBX_getBufString(&word, msg) != 0 ||
           std::strcmp(word, HXL_DAEMON_WORD) != 0)
    rc = NBX_ERR_HXL_UNREACHABLE;
  else if (NBX_getBufUint2(&status, msg) != 0) rc = NBX_ERR_HXL_UNREACHABLE;
  else if (status == 0) rc = NBX_ERR_CONNECT_REJECTED;
  else if (status != 1) rc = NBX_ERR_HXL_UNREACHABLE;
  else if (NBX_getBufString(&token, msg) != 0 || NBX_getBufStringL(&guid, 16, msg) != 0)
    rc = NBX_ERR_HXL_UNREACHABLE;
  if (rc == 0) {
    const int prc = HXL_Str2Token(token, &self);
    if (prc != 0) rc = prc;
  }
  if (rc == 0 && ver == 1) {
    // An old daemon leaves the process id out; the token carries ours all the same.
    self->pid = static_cast<int32_t>(::getpid());
    vx_mp_free(token);
    token = nullptr;
    if (HXL_Token2Str(self, &token) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  }
  if (rc == 0) {
    daemon = static_cast<_token_in *>(vx_mp_malloc(sizeof(_token_in)));
    const size_t n = std::strlen(self->host_id);
    char *host = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
    if (!daemon || !host) {
      vx_mp_free(daemon);
      vx_mp_free(host);
      daemon = nullptr;
      rc = NBX_ERR_RES_UNAVAILABLE;
    } else {
      std::memcpy(host, self->host_id, n + 1);
      *daemon = _token_in{self->type, HXL_TOKEN_MAGIC, 0, 0, host};
      if (HXL_Token2Str(daemon, &daemonStr) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
    }
  }
  if (rc == 0) {
    HXL_mutex_lock(&self_token_mutex);
    self_token = self;
    self_token_str = token;
    HXL_mutex_unlock(&self_token_mutex);
    std::memcpy(hxl_guid, guid, 16);
    HXL_mutex_lock(&hxl_token_mutex);
    hxl_token = daemon;
    hxl_token_str = daemonStr;
    HXL_mutex_unlock(&hxl_token_mutex);
    self = nullptr;
    token = nullptr;
    daemon = nullptr;
    daemonStr = nullptr;
  } else {
    NBX_ERR_INITIAL(rc);
  }
  if (self) HXL_freeToken(self);
  if (daemon) HXL_freeToken(daemon);
  vx_mp_free(daemonStr);
  vx_mp_free(token);
  vx_mp_free(word);
  vx_mp_free(guid);
  NBX_freeMsgbuf(msg);
  return rc;
}

}  // namespace

extern "C" int conn_to_hxl(const void *address) {
  const auto *sa = static_cast<const struct sockaddr_in *>(address);
  // Requests and replies are small frames, each written whole: sent at once,
  // never held back for the acknowledgement of the one before.
  const int one = 1;
  ::setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(sockfd, reinterpret_cast<const struct sockaddr *>(sa), sizeof *sa) != 0)
    return fail(NBX_ERR_HXL_UNREACHABLE);
  if (sock_writen(sockfd, HXL_CLIENT_WORD, sizeof HXL_CLIENT_WORD) != 0) return fail(NBX_ERR_CONNECTION_BROKEN);
  if (!waitReadable(sockfd, 10000)) return fail(NBX_ERR_CONNECTION_BROKEN);
  char word[sizeof HXL_DAEMON_WORD];
  size_t got = 0;
  const long deadline = nowMs() + 5000;
  while (got < sizeof word) {
    const long left = deadline - nowMs();
    if (left <= 0 || !waitReadable(sockfd, static_cast<int>(left))) break;
    const ssize_t r = ::read(sockfd, word + got, sizeof word - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < sizeof word || std::memcmp(word, HXL_DAEMON_WORD, sizeof word) != 0)
    return fail(NBX_ERR_CONNECTION_BROKEN);

  MsgbufDesc *req = nullptr;
  int rc = NBX_allocMsgbuf(&req, 64);
  if (rc != 0) return fail(rc);
  if (NBX_putBufUint2(MR_CONNECT_REQUEST, req) != 0 || NBX_putBufUint2(HXL_SDK_VERSION, req) != 0 ||
      NBX_putBufString(HXL_CLIENT_WORD, req) != 0 || NBX_putBufInt4(static_cast<int32_t>(::getpid()), req) != 0) {
    NBX_freeMsgbuf(req);
    return fail(NBX_ERR_RES_UNAVAILABLE);
  }
  // Straight to the new socket: other threads' frames wait for the connection to be made.
  rc = writeFrameTo(sockfd, req);
  NBX_freeMsgbuf(req);
  if (rc != 0) return fail(NBX_ERR_CONNECTION_BROKEN);
  rc = readConnectReply(sockfd);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return rc;
}

namespace {
// Counts the sockets made, so that a writer whose frame failed on one
// connection does not tear down the next one, made meanwhile.
unsigned sockfd_gen = 0;

// The descriptor changes only under the writers' lock, so no frame is ever
// written to a number that was closed (and perhaps reused) meanwhile.
void setSockfd(int fd) {
  HXL_mutex_lock(&hxlc::sockfd_w_mutex);
  __atomic_store_n(&sockfd, fd, __ATOMIC_RELEASE);
  if (fd > 0) __atomic_add_fetch(&sockfd_gen, 1, __ATOMIC_ACQ_REL);
  HXL_mutex_unlock(&hxlc::sockfd_w_mutex);
}
}  // namespace

extern "C" void cleanupSockfd(void) {
  const int fd = __atomic_load_n(&sockfd, __ATOMIC_ACQUIRE);
  if (fd <= 0) {
    setSockfd(0);
    return;
  }
  // Shut down first: a writer blocked on a full socket returns and lets go of the lock.
  ::shutdown(fd, SHUT_RDWR);
  HXL_mutex_lock(&hxlc::sockfd_w_mutex);
  ::close(fd);
  __atomic_store_n(&sockfd, 0, __ATOMIC_RELEASE);
  HXL_mutex_unlock(&hxlc::sockfd_w_mutex);
}

extern "C" int HXL_initSDK(void) {
  ensureInit();
  int rc = 0;
  for (auto &h : magnt_host) {
    if (HXL_mutex_lock(&h.mutex) != 0) {
      rc = -1;
      continue;
    }
    vx_mp_free(h.main_host);
    vx_mp_free(h.standby_host);
    vx_mp_free(h.certificate);
    h.main_host = h.standby_host = h.certificate = nullptr;
    h.main_active = 1;
    h.standby_active = 0;
    h.logged_on = 0;
    std::memset(h.ui2WorkHourPolicy, 0, sizeof h.ui2WorkHourPolicy);
    h.workhour_flag = 1;
    std::memset(h.ui2EmergencyMsgList, 0, sizeof h.ui2EmergencyMsgList);
    std::memset(h.ui2NormalMsgList, 0, sizeof h.ui2NormalMsgList);
    if (HXL_mutex_unlock(&h.mutex) != 0) rc = -1;
  }
  if (rc != 0) NBX_ERR_INITIAL(NBX_ERROR);
  return rc;
}

namespace {
// Resets the client when it is connected; given gen, only while the
// connection is still the socket of that count (the one a frame failed on).
int breakConnection(const unsigned *gen) {
  ensureInit();
  HXL_mutex_lock(&global_var_mutex);
  if (hxlc::connected() && (!gen || *gen == __atomic_load_n(&sockfd_gen, __ATOMIC_ACQUIRE))) {
    cleanupSockfd();
    freeTokens();
    std::memset(self_guid, 0, 16);
    std::memset(hxl_guid, 0, 16);
    HXL_initSDK();
    hb_mode = 0;
    hb_interval = 0;
    magnt_host_count = 0;
    hxlc::setFlag(connected_flag, 0);
    hxlc::setFlag(dm_flag, 0);
    hxlc::setFlag(pl_flag, 0);
    hxlc::setFlag(sc_flag, 0);
  }
  HXL_mutex_unlock(&global_var_mutex);
  return 0;
}
}  // namespace

extern "C" int brokenSocketHandler(void) { return breakConnection(nullptr); }

extern "C" int insertBrokenSocketMsg(void) {
  ensureInit();
  auto *e = static_cast<SDK_queue_elem *>(vx_mp_malloc(sizeof(SDK_queue_elem)));
  if (!e) return fail(NBX_ERR_RES_UNAVAILABLE);
  *e = SDK_queue_elem{nullptr, 0, HXL_KIND_ONEWAY, AP_CONNECTION_BROKEN_TO_HXL, 1, nullptr, nullptr};
  if (!hxlc::putElem(e)) {
    vx_mp_free(e);
    return fail(NBX_ERR_RES_UNAVAILABLE);
  }
  return 0;
}

extern "C" int MR_connect(const char *host, uint16_t port) {
  ensureInit();
  HXL_mutex_lock(&connect_mutex);
  if (hxlc::connected()) {
    HXL_mutex_unlock(&connect_mutex);
    NBX_ERR_INITIAL(NBX_ERR_MULTI_CONNECTED);
    hxlc::reportErrors();
    return NBX_ERR_MULTI_CONNECTED;
  }
  int rc = HXL_initSDK();
  if (rc == 0) {
    if (port == 0) port = HXL_DEFAULT_INNER_PORT;
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    struct addrinfo *names = nullptr;
    struct addrinfo *next = nullptr;
    if (isLocal(host)) {
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      hxlc::remote_conn_flag = 0;
    } else if (inet_pton(AF_INET, host, &sa.sin_addr) == 1) {
      hxlc::remote_conn_flag = 1;
    } else {
      struct addrinfo hints;
      std::memset(&hints, 0, sizeof hints);
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      if (getaddrinfo(host, nullptr, &hints, &names) != 0 || !names) {
        rc = fail(NBX_ERR_HXL_UNREACHABLE);
      } else {
        sa.sin_addr = reinterpret_cast<struct sockaddr_in *>(names->ai_addr)->sin_addr;
        next = names->ai_next;
        hxlc::remote_conn_flag = 1;
      }
    }
    while (rc == 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        rc = fail(NBX_ERR_RES_UNAVAILABLE);
        break;
      }
      setSockfd(fd);
      rc = conn_to_hxl(&sa);
      if (rc == NBX_ERR_HXL_UNREACHABLE && next) {
        // A refused address of a name: the name's next one, on a new socket.
        cleanupSockfd();
        sa.sin_addr = reinterpret_cast<struct sockaddr_in *>(next->ai_addr)->sin_addr;
        next = next->ai_next;
        clearErrStack();
        rc = 0;
        continue;
      }
      break;
    }
    if (names) freeaddrinfo(names);
  }
  if (rc == 0) {
    pthread_t tid;
    // The receive thread reads a descriptor of its own.
    const int own = ::fcntl(sockfd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      rc = fail(NBX_ERR_RES_UNAVAILABLE);
    } else {
      rc = HXL_thread_create(SDK_receive_thr, reinterpret_cast<void *>(static_cast<intptr_t>(own)), &tid);
      if (rc != 0) {
        ::close(own);
        NBX_ERR_INHERENT(rc);
      }
    }
  }
  if (rc == 0 && check_broken_msg_flag == 1) {
    // The receive thread of the previous connection leaves its notice once it
    // has reset the state. The queue's compare function is swapped only for
    // this search and under the queue's lock, so no waiter ever searches with it.
    void *found = nullptr;
    for (;;) {
      if (HXL_timed_pv_rv_lock(&SDKqueue_pv_r, kForever) != 0) {
        rc = fail(NBX_ERR_RES_UNAVAILABLE);
        break;
      }
      HXL_setMsgQueueCmpFunc(SDKqueue_dropbroken, &SDKqueue);
      const bool got = HXL_getMsgQueue(&found, nullptr, nullptr, &SDKqueue) == 0;
      HXL_setMsgQueueCmpFunc(SDKqueue_cmpfunc, &SDKqueue);
      if (got) {
        HXL_timed_pv_rv_unlock(&SDKqueue_pv_r);
        break;
      }
      HXL_timed_pv_rv2_unlock(&SDKqueue_pv_r, 3);
      NBX_ERR_INITIAL(NBX_ERROR);
      hxlc::reportErrors();
    }
    if (rc == 0) SDKqueue_dropobj(found);
  }
  if (rc == 0) {
    __atomic_store_n(&check_broken_msg_flag, 1, __ATOMIC_RELEASE);
    hxlc::setFlag(connected_flag, 1);
    HXL_mutex_unlock(&connect_mutex);
    return 0;
  }
  cleanupSockfd();
  freeTokens();
  std::memset(hxl_guid, 0, 16);
  hxlc::remote_conn_flag = 0;
  HXL_mutex_unlock(&connect_mutex);
  hxlc::reportErrors();
  return rc;
}

bool hxlc::wasConnected() { return __atomic_load_n(&check_broken_msg_flag, __ATOMIC_ACQUIRE) == 1; }

// Frames.

namespace {

// Writes the length prefix and the body with as few calls as the socket
// allows (one when the buffer takes it), carrying on after short writes and
// signals.
bool writeWhole(int fd, const unsigned char *prefix, size_t prefixLen, const void *body, size_t bodyLen) {
  struct iovec v[2] = {{const_cast<unsigned char *>(prefix), prefixLen}, {const_cast<void *>(body), bodyLen}};
  struct iovec *cur = v;
  int count = 2;
  while (count > 0) {
    struct msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_iov = cur;
    mh.msg_iovlen = static_cast<size_t>(count);
    const ssize_t w = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 1) return false;
    size_t done = static_cast<size_t>(w);
    while (count > 0 && done >= cur->iov_len) {
      done -= cur->iov_len;
      ++cur;
      --count;
    }
    if (count > 0) {
      cur->iov_base = static_cast<char *>(cur->iov_base) + done;
      cur->iov_len -= done;
    }
  }
  return true;
}

// 0, the frame's own fault, or NBX_ERR_CONNECTION_BROKEN; no descriptor: nothing written.
int writeFrameTo(int fd, MsgbufDesc *body) {
  void *addr = nullptr;
  uint32_t len = 0;
  if (NBX_getBufAddr(body, &addr) != 0 || NBX_getBufLen(body, &len) != 0 || len == 0 || len > HXL_CLIENT_MAX_FRAME)
    return fail(NBX_ERR_ILLEGAL_PARAM);
  if (fd <= 0) return fail(NBX_ERR_NOT_CONNECTED);
  const unsigned char n[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                              static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
  return writeWhole(fd, n, 4, addr, len) ? 0 : NBX_ERR_CONNECTION_BROKEN;
}

}  // namespace

extern "C" int HXL_SDK_writeFrame(MsgbufDesc *body) {
  HXL_mutex_lock(&hxlc::sockfd_w_mutex);
  const unsigned gen = __atomic_load_n(&sockfd_gen, __ATOMIC_ACQUIRE);
  // A socket still in its handshake takes no frame of another thread.
  const int rc = writeFrameTo(hxlc::connected() ? __atomic_load_n(&sockfd, __ATOMIC_ACQUIRE) : 0, body);
  HXL_mutex_unlock(&hxlc::sockfd_w_mutex);
  if (rc != NBX_ERR_CONNECTION_BROKEN) return rc;
  breakConnection(&gen);
  return fail(NBX_ERR_CONNECTION_BROKEN);
}

namespace {

uint32_t frameLength(const unsigned char *n) {
  return (uint32_t{n[0]} << 24) | (uint32_t{n[1]} << 16) | (uint32_t{n[2]} << 8) | n[3];
}

void *frameBytes(uint32_t len) {
  void *bytes = vx_mp_malloc(len);
  // Memory short for a moment: retried once a second for three minutes.
  for (int i = 0; !bytes && i < 180; ++i) {
    ::sleep(1);
    bytes = vx_mp_malloc(len);
  }
  return bytes;
}

int attachFrame(MsgbufDesc **body, void *bytes, uint32_t len) {
  const int rc = NBX_attachMsgbufDesc(body, bytes, len);
  if (rc != 0) {
    vx_mp_free(bytes);
    *body = nullptr;
    return fail(rc);
  }
  return 0;
}

}  // namespace

extern "C" int HXL_SDK_readFrame(int fd, MsgbufDesc **body) {
  *body = nullptr;
  unsigned char n[4];
  if (sock_readn(fd, n, 4) != 0) return fail(NBX_ERR_CONNECTION_BROKEN);
  const uint32_t len = frameLength(n);
  if (len == 0 || len > HXL_CLIENT_MAX_FRAME) return fail(NBX_ERR_CONNECTION_BROKEN);
  void *bytes = frameBytes(len);
  if (!bytes) return fail(NBX_ERR_MEM_ALLOC_FAILED);
  if (sock_readn(fd, bytes, len) != 0) {
    vx_mp_free(bytes);
    return fail(NBX_ERR_CONNECTION_BROKEN);
  }
  return attachFrame(body, bytes, len);
}

bool hxlc::FrameReader::whole() const {
  return end_ - beg_ >= 4 && end_ - beg_ - 4 >= frameLength(buf_ + beg_);
}

// One read of what the socket has, after what is buffered.
bool hxlc::FrameReader::fill() {
  if (beg_ > 0) {
    std::memmove(buf_, buf_ + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  for (;;) {
    const ssize_t r = ::read(fd_, buf_ + end_, sizeof buf_ - end_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    end_ += static_cast<size_t>(r);
    return true;
  }
}

int hxlc::FrameReader::next(MsgbufDesc **body) {
  *body = nullptr;
  while (end_ - beg_ < 4)
    if (!fill()) return fail(NBX_ERR_CONNECTION_BROKEN);
  const uint32_t len = frameLength(buf_ + beg_);
  if (len == 0 || len > HXL_CLIENT_MAX_FRAME) return fail(NBX_ERR_CONNECTION_BROKEN);
  beg_ += 4;
  void *bytes = frameBytes(len);
  if (!bytes) return fail(NBX_ERR_MEM_ALLOC_FAILED);
  // A small frame not all here yet is read into the buffer, a large one straight into place.
  while (end_ - beg_ < len && len < sizeof buf_ / 2)
    if (!fill()) {
      vx_mp_free(bytes);
      return fail(NBX_ERR_CONNECTION_BROKEN);
    }
  const size_t have = std::min<size_t>(end_ - beg_, len);
  std::memcpy(bytes, buf_ + beg_, have);
  beg_ += have;
  if (beg_ == end_) beg_ = end_ = 0;
  if (have < len && sock_readn(fd_, static_cast<unsigned char *>(bytes) + have, static_cast<uint32_t>(len - have)) != 0) {
    vx_mp_free(bytes);
    return fail(NBX_ERR_CONNECTION_BROKEN);
  }
  return attachFrame(body, bytes, len);
}

extern "C" int HXL_SDK_putHeader(MsgbufDesc *body, const char *dst, const char *src, uint16_t priority,
                                 uint16_t security, uint16_t kind) {
  if (!dst || !src) return fail(NBX_ERR_ILLEGAL_PARAM);
  uint32_t start = 0;
  if (NBX_getBufLen(body, &start) != 0) return fail(NBX_ERR_ILLEGAL_PARAM);
  const uint16_t cap = __atomic_load_n(&hxlc::max_security, __ATOMIC_RELAXED);
  if (security > cap) security = cap;
  if (NBX_putBufUint2(0, body) != 0 || NBX_putBufUint2(1, body) != 0 || NBX_putBufString(dst, body) != 0 ||
      NBX_putBufString(src, body) != 0 || NBX_putBufUint2(priority, body) != 0 ||
      NBX_putBufUint2(security, body) != 0 || NBX_putBufUint2(kind, body) != 0)
    return fail(NBX_ERR_RES_UNAVAILABLE);
  uint32_t end = 0;
  NBX_getBufLen(body, &end);
  if (end - start > 0xFFFF) return fail(NBX_ERR_ILLEGAL_PARAM);
  if (NBX_putBufUint2RA(static_cast<uint16_t>(end - start), start, body) != 0) return fail(NBX_ERR_RES_UNAVAILABLE);
  return 0;
}

extern "C" int HXL_SDK_putHandle(MsgbufDesc *body, const _vx_handle_in *handle) {
  if (!handle) return fail(NBX_ERR_ILLEGAL_PARAM);
  if (NBX_putBufUint2(handle->handle_ver, body) != 0 || NBX_putBufInt4(handle->expire_time, body) != 0 ||
      NBX_putBufInt4(handle->thread_id, body) != 0 || NBX_putBufUint4(handle->send_time, body) != 0)
    return fail(NBX_ERR_RES_UNAVAILABLE);
  return 0;
}

extern "C" int HXL_SDK_getHeader(MsgbufDesc *body, HXL_SLHeader *h) {
  std::memset(h, 0, sizeof *h);
  void *base = nullptr, *cur = nullptr;
  uint32_t total = 0;
  if (NBX_getBufAddr(body, &base) != 0 || NBX_getBufCurAddr(body, &cur) != 0 || NBX_getBufLen(body, &total) != 0)
    return fail(NBX_ERR_ILLEGAL_PARAM);
  const uint32_t start = static_cast<uint32_t>(static_cast<unsigned char *>(cur) - static_cast<unsigned char *>(base));
  int rc = 0;
  if (NBX_getBufUint2(&h->header_len, body) != 0 || NBX_getBufUint2(&h->header_ver, body) != 0 ||
      NBX_getBufString(&h->dst_token_str, body) != 0 || NBX_getBufString(&h->src_token_str, body) != 0 ||
      NBX_getBufUint2(&h->priority, body) != 0 || NBX_getBufUint2(&h->security, body) != 0 ||
      NBX_getBufUint2(&h->kind, body) != 0)
    rc = NBX_ERR_ILLEGAL_PARAM;
  if (rc == 0) {
    NBX_getBufCurAddr(body, &cur);
    const uint32_t read = static_cast<uint32_t>(static_cast<unsigned char *>(cur) - static_cast<unsigned char *>(base)) - start;
    // A length shorter than the fields, or past the frame, drops the frame.
    if (h->header_len < read || start + h->header_len > total) rc = NBX_ERR_ILLEGAL_PARAM;
    else if (h->header_len > read && NBX_skipBuf(h->header_len - read, body) != 0) rc = NBX_ERR_ILLEGAL_PARAM;
  }
  if (rc != 0) {
    vx_mp_free(h->dst_token_str);
    vx_mp_free(h->src_token_str);
    h->dst_token_str = h->src_token_str = nullptr;
    return fail(rc);
  }
  return 0;
}

// Client queue.

extern "C" int SDKqueue_cmpfunc(void *element, void *key) {
  const auto *e = static_cast<const SDK_queue_elem *>(element);
  if (e->type == AP_CONNECTION_BROKEN_TO_HXL) return 1;
  if (!key) return e->kind == HXL_KIND_REQUEST || e->kind == HXL_KIND_ONEWAY ? 1 : 0;
  const auto *k = static_cast<const _vx_handle_in *>(key);
  return e->kind == HXL_KIND_REPLY && e->handle && e->handle->thread_id == k->thread_id &&
                 e->handle->send_time == k->send_time
             ? 1
             : 0;
}

extern "C" int SDKqueue_dropfunc(void *element, void *) {
  const auto *e = static_cast<const SDK_queue_elem *>(element);
  if (e->kind != HXL_KIND_REPLY || !e->handle) return 0;
  const uint32_t expire = static_cast<uint32_t>(e->handle->expire_time);
  return expire != 0xFFFFFFFFu && expire < static_cast<uint32_t>(::time(nullptr)) ? 1 : 0;
}

extern "C" void SDKqueue_dropobj(void *element) {
  auto *e = static_cast<SDK_queue_elem *>(element);
  if (!e) return;
  if (e->source) HXL_freeToken(e->source);
  if (e->buffer) NBX_freeMsgbuf(e->buffer);
  if (e->handle) {
    hxlc::forgetHandle(e->handle);
    vx_mp_free(e->handle->src_token_str);
    vx_mp_free(e->handle);
  }
  vx_mp_free(e);
}

extern "C" int SDKqueue_dropbroken(void *element, void *) {
  return static_cast<const SDK_queue_elem *>(element)->type == AP_CONNECTION_BROKEN_TO_HXL ? 1 : 0;
}
