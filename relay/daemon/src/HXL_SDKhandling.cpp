// The local client protocol: the listener on the inner port, the handshake
// that admits a client and gives it its token, the list of local
// connections and the frames written and read on them.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "hxl/hxl_global.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

LocalConn *sockfd_list = nullptr;
pthread_mutex_t sockfd_list_mutex = PTHREAD_MUTEX_INITIALIZER;
int block_conn_flag = 0;
int hxl_listen_port = 0;
int hxl_inner_port_hold = -1;

namespace {

int g_rebind = 0;  // the remote-connect flag turned on: listen on every address

int failAt(int code, int line) {
  NBX_recordError(1, code, 0, __FILE_NAME__, line);
  return code;
}
#define FAIL(code) failAt((code), __LINE__)

long nowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Reads exactly n bytes before the deadline (monotonic ms); false on time-out,
// end of stream or error.
bool readBy(int fd, void *buf, size_t n, long deadline) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    const long left = deadline - nowMs();
    if (left <= 0) return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

LocalConn *findConn(int sockfd) {
  for (LocalConn *c = sockfd_list; c; c = c->next)
    if (c->sockfd == sockfd) return c;
  return nullptr;
}

void lockList() {
  pthread_mutex_lock(&sockfd_list_mutex);
  while (__atomic_load_n(&block_conn_flag, __ATOMIC_ACQUIRE)) {
    pthread_mutex_unlock(&sockfd_list_mutex);
    ::sleep(3);
    pthread_mutex_lock(&sockfd_list_mutex);
  }
}

void putU16(std::string *o, uint16_t v) {
  o->push_back(static_cast<char>(v >> 8));
  o->push_back(static_cast<char>(v));
}

bool sendFrame(int fd, const std::string &body) {
  unsigned char len[4] = {static_cast<unsigned char>(body.size() >> 24), static_cast<unsigned char>(body.size() >> 16),
                          static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  return sock_writen(fd, len, 4) == 0 && sock_writen(fd, body.data(), static_cast<uint32_t>(body.size())) == 0;
}

struct Admission {
  int fd;
  int remote;
};

void illegal(int fd) {
  HXL_LOGWARN("HXL_listenIn_thr Warning: Illegal connect!");
  ::close(fd);
}

// One client's handshake, on a thread of its own so that a slow client
// never holds another's admission.
void *handshake_thr(void *arg) {
  Admission a = *static_cast<Admission *>(arg);
  vx_mp_free(arg);
  const long deadline = nowMs() + HXL_HANDSHAKE_SECONDS * 1000L;
  char word[7];
  if (!readBy(a.fd, word, 7, deadline) || memcmp(word, "NBXSDK", 7) != 0) {
    illegal(a.fd);
    return nullptr;
  }
  if (sock_writen(a.fd, "NBXHXL", 7) != 0) {
    ::close(a.fd);
    clearErrStack();
    return nullptr;
  }
  unsigned char lenb[4];
  if (!readBy(a.fd, lenb, 4, deadline)) {
    illegal(a.fd);
    return nullptr;
  }
  const uint32_t len = static_cast<uint32_t>(lenb[0]) << 24 | static_cast<uint32_t>(lenb[1]) << 16 |
                       static_cast<uint32_t>(lenb[2]) << 8 | lenb[3];
  // type, version, the word and a pid: a request frame is small
  unsigned char req[64];
  if (len < 4 + 7 || len > sizeof req || !readBy(a.fd, req, len, deadline)) {
    illegal(a.fd);
    return nullptr;
  }
  const uint16_t type = static_cast<uint16_t>(req[0] << 8 | req[1]);
  const uint16_t version = static_cast<uint16_t>(req[2] << 8 | req[3]);
  if (type != HXL_MR_CONNECT_REQUEST || memcmp(req + 4, "NBXSDK", 7) != 0) {
    illegal(a.fd);
    return nullptr;
  }
  int32_t pid = 0;
  if (version >= 2) {
    if (len < 4 + 7 + 4) {
      illegal(a.fd);
      return nullptr;
    }
    pid = static_cast<int32_t>(static_cast<uint32_t>(req[11]) << 24 | static_cast<uint32_t>(req[12]) << 16 |
                               static_cast<uint32_t>(req[13]) << 8 | req[14]);
  }
  std::string reply;
  putU16(&reply, HXL_AP_CONNECT_REPLY);
  putU16(&reply, 2);
  reply.append("NBXHXL", 7);
  if (a.remote && !__atomic_load_n(&enable_remote_connect, __ATOMIC_ACQUIRE)) {
    putU16(&reply, 0);
    sendFrame(a.fd, reply);
    HXL_LOGINFO("HXL_listenIn_thr: Reject a remote connect");
    ::sleep(HXL_REJECT_SECONDS);
    ::close(a.fd);
    clearErrStack();
    return nullptr;
  }
  putU16(&reply, 1);
  if (version == 0) {  // not admitted
    ::close(a.fd);
    return nullptr;
  }
  auto *tok = static_cast<_token_in *>(vx_mp_malloc(sizeof(_token_in)));
  if (!tok) {
    ::close(a.fd);
    return nullptr;
  }
  tok->type = 1;
  tok->magic = HXL_TOKEN_MAGIC;
  tok->id = a.fd;
  tok->pid = version >= 2 ? pid : 0;
  tok->host_id = nullptr;
  lockList();
  const char *own = self_hostID ? self_hostID : "";
  tok->host_id = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(strlen(own) + 1)));
  char *text = nullptr;
  int rc = tok->host_id ? 0 : NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) {
    strcpy(tok->host_id, own);
    rc = HXL_Token2Str(tok, &text);
  }
  if (rc == 0) {
    reply.append(text, strlen(text) + 1);
    reply.append(reinterpret_cast<const char *>(self_guid), 16);
    rc = HXL_addLocalConn(a.fd, a.remote, version >= 2 ? tok : nullptr);
  }
  pthread_mutex_unlock(&sockfd_list_mutex);
  if (text) vx_mp_free(text);
  if (rc != 0 || version < 2) HXL_freeToken(tok);
  if (rc != 0) {
    ::close(a.fd);
    printErrStack();
    clearErrStack();
    return nullptr;
  }
  pthread_t t;
  void *(*body)(void *) = conn_handling_thr;
  if (HXL_thread_create(body, reinterpret_cast<void *>(static_cast<intptr_t>(a.fd)), &t) != 0) {
    HXL_removeLocalConn(a.fd);
    ::close(a.fd);
    printErrStack();
    clearErrStack();
    return nullptr;
  }
  if (HXL_SL_sendMsg(a.fd, static_cast<uint32_t>(reply.size()), reply.data()) != 0) {
    HXL_removeLocalConn(a.fd);
    ::shutdown(a.fd, SHUT_RDWR);  // the connection thread closes it
    printErrStack();
    clearErrStack();
    return nullptr;
  }
  HXL_LOGINFO("HXL_listenIn_thr: Received a new connection");
  return nullptr;
}

[[noreturn]] void listenFail(const char *text, int line) {
  printf("%s\n", text);
  fflush(stdout);
  char loc[256];
  snprintf(loc, sizeof loc, "%s, [%s(%d)]", text, __FILE_NAME__, line);
  setInitialError(NBX_ERROR, loc);
  printErrStack();
  clearErrStack();
  exit(-1);
}

int openListener(bool everyAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) listenFail("HXL_listenIn_thr Error: socket!", __LINE__);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    listenFail("HXL_listenIn_thr Error: set socket option!", __LINE__);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  sa.sin_port = htons(hxl_inner_port ? hxl_inner_port : 1234);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
    listenFail("HXL_listenIn_thr Error: bind!", __LINE__);
  if (::listen(fd, 150) != 0) listenFail("HXL_listenIn_thr Error: listen!", __LINE__);
  const int hold = __atomic_exchange_n(&hxl_inner_port_hold, -1, __ATOMIC_ACQ_REL);
  if (hold >= 0) ::close(hold);
  __atomic_store_n(&hxl_listen_port, hxl_inner_port ? hxl_inner_port : 1234, __ATOMIC_RELEASE);
  return fd;
}

// dest, when given, is the program the socket must still belong to: a
// socket number is taken again by the next program that connects.
int sendTo(int sockfd, const _token_in *dest, uint32_t length, const void *bytes) {
  if (!bytes) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (sockfd == -1) sockfd = __atomic_load_n(&DM_sockfd, __ATOMIC_ACQUIRE);
  else if (sockfd == -2) sockfd = __atomic_load_n(&PL_sockfd, __ATOMIC_ACQUIRE);
  pthread_mutex_lock(&sockfd_list_mutex);
  LocalConn *c = sockfd > 0 ? findConn(sockfd) : nullptr;
  if (c && dest && c->token && c->token->pid != dest->pid) c = nullptr;
  if (!c) {
    pthread_mutex_unlock(&sockfd_list_mutex);
    return FAIL(NBX_ERROR);
  }
  pthread_mutex_lock(&c->wlock);
  pthread_mutex_unlock(&sockfd_list_mutex);
  unsigned char len[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  // Prefix and body leave in one write: two small writes would wait for the
  // peer's delayed acknowledgement.
  iovec v[2] = {{len, 4}, {const_cast<void *>(bytes), length}};
  int rc = 0;
  uint64_t left = 4ull + length;
  while (left > 0) {
    msghdr mh{};
    mh.msg_iov = v[0].iov_len ? v : v + 1;
    mh.msg_iovlen = v[0].iov_len ? 2 : 1;
    const ssize_t w = ::sendmsg(sockfd, &mh, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 1) {
      rc = -1;
      break;
    }
    left -= static_cast<uint64_t>(w);
    size_t done = static_cast<size_t>(w);
    for (iovec &x : v) {
      const size_t k = done < x.iov_len ? done : x.iov_len;
      x.iov_base = static_cast<char *>(x.iov_base) + k;
      x.iov_len -= k;
      done -= k;
    }
  }
  pthread_mutex_unlock(&c->wlock);
  return rc == 0 ? 0 : FAIL(NBX_ERR_CONNECTION_BROKEN);
}

}  // namespace

extern "C" {

int HXL_SL_recvMsg(int sockfd, MsgbufDesc **msg) {
  if (!msg) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *msg = nullptr;
  unsigned char lenb[4];
  if (sock_readn(sockfd, lenb, 4) != 0) return FAIL(NBX_ERR_CONNECTION_BROKEN);
  const uint32_t len = static_cast<uint32_t>(lenb[0]) << 24 | static_cast<uint32_t>(lenb[1]) << 16 |
                       static_cast<uint32_t>(lenb[2]) << 8 | lenb[3];
  if (len == 0 || len > HXL_MAX_MSG_LEN) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  // Grown as bytes arrive: an announced length alone allocates little.
  uint32_t cap = len < 65536 ? len : 65536, have = 0;
  unsigned char *buf = static_cast<unsigned char *>(vx_mp_malloc(cap));
  if (!buf) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  while (have < len) {
    if (have == cap) {
      const uint32_t next = len - cap < cap ? len : cap * 2;
      unsigned char *g = static_cast<unsigned char *>(vx_mp_realloc(buf, next));
      if (!g) {
        vx_mp_free(buf);
        return FAIL(NBX_ERR_RES_UNAVAILABLE);
      }
      buf = g;
      cap = next;
    }
    const ssize_t r = ::recv(sockfd, buf + have, cap - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      vx_mp_free(buf);
      return FAIL(NBX_ERR_CONNECTION_BROKEN);
    }
    have += static_cast<uint32_t>(r);
  }
  if (NBX_attachMsgbufDesc(msg, buf, len) != 0) {
    vx_mp_free(buf);
    *msg = nullptr;
    return FAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  return 0;
}

int HXL_SL_sendMsg(int sockfd, uint32_t length, const void *bytes) { return sendTo(sockfd, nullptr, length, bytes); }

int HXL_SL_sendMsgTo(const _token_in *dest, uint32_t length, const void *bytes) {
  if (!dest) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  return sendTo(dest->id, dest->id > 0 ? dest : nullptr, length, bytes);
}


int HXL_addLocalConn(int sockfd, int remote, _token_in *token) {
  auto *c = static_cast<LocalConn *>(vx_mp_malloc(sizeof(LocalConn)));
  if (!c) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  c->sockfd = sockfd;
  c->remote = remote;
  c->token = token;
  c->next = nullptr;
  pthread_mutex_init(&c->wlock, nullptr);
  LocalConn **tail = &sockfd_list;
  while (*tail) tail = &(*tail)->next;
  *tail = c;
  return 0;
}

int HXL_removeLocalConn(int sockfd) {
  lockList();
  LocalConn **p = &sockfd_list;
  while (*p && (*p)->sockfd != sockfd) p = &(*p)->next;
  LocalConn *c = *p;
  if (c) *p = c->next;
  pthread_mutex_unlock(&sockfd_list_mutex);
  if (!c) return FAIL(NBX_ERROR);
  pthread_mutex_lock(&c->wlock);  // a frame being written completes
  pthread_mutex_unlock(&c->wlock);
  pthread_mutex_destroy(&c->wlock);
  if (c->token) HXL_freeToken(c->token);
  vx_mp_free(c);
  return 0;
}

int HXL_killRemoteConnection(void) {
  lockList();
  LocalConn **p = &sockfd_list;
  while (*p) {
    LocalConn *c = *p;
    if (!c->remote) {
      p = &c->next;
      continue;
    }
    *p = c->next;
    ::shutdown(c->sockfd, SHUT_RDWR);  // its connection thread ends and closes it
    pthread_mutex_lock(&c->wlock);
    pthread_mutex_unlock(&c->wlock);
    pthread_mutex_destroy(&c->wlock);
    if (c->token) HXL_freeToken(c->token);
    vx_mp_free(c);
  }
  pthread_mutex_unlock(&sockfd_list_mutex);
  return 0;
}

void setRemoteConnectEnableFlag(int flag) {
  const int old = __atomic_exchange_n(&enable_remote_connect, flag ? 1 : 0, __ATOMIC_ACQ_REL);
  if (old == 1 && !flag) HXL_killRemoteConnection();
  if (old == 0 && flag) __atomic_store_n(&g_rebind, 1, __ATOMIC_RELEASE);
}

void *HXL_listenIn_thr(void *) {
  hxl_hook_setRemoteConnectEnableFlag = setRemoteConnectEnableFlag;
  bool every = __atomic_load_n(&enable_remote_connect, __ATOMIC_ACQUIRE) == 1;
  int lfd = openListener(every);
  for (;;) {
    if (__atomic_exchange_n(&g_rebind, 0, __ATOMIC_ACQ_REL) && !every) {
      ::close(lfd);
      every = true;
      lfd = openListener(true);
    }
    struct pollfd pfd = {lfd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, 1000);  // wakes now and then to see a rebind
    if (r < 0 && errno != EINTR) {
      printf("HXL_listenIn_thr Error: select!\n");
      FAIL(NBX_ERR_RES_UNAVAILABLE);
      printErrStack();
      clearErrStack();
      continue;
    }
    if (r <= 0) continue;
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    const int fd = ::accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &n, SOCK_CLOEXEC);
    if (fd < 0) {
      FAIL(NBX_ERR_RES_UNAVAILABLE);
      printErrStack();
      clearErrStack();
      continue;
    }
    // Frames are whole writes: send each at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto *a = static_cast<Admission *>(vx_mp_malloc(sizeof(Admission)));
    pthread_t t;
    if (!a) {
      ::close(fd);
      continue;
    }
    a->fd = fd;
    a->remote = peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK);
    if (HXL_thread_create(handshake_thr, a, &t) != 0) {
      vx_mp_free(a);
      ::close(fd);
      printErrStack();
      clearErrStack();
    }
  }
}

}  // extern "C"
