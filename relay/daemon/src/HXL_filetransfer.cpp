// File transfer: a local program's file for a program on another host (or
// this one), the segments of other daemons' transfers, the two threads that
// drive the sending and the receiving windows, the received files and the
// notices to the two programs.
//
// A file is sent only when the requesting client's own user may read it: the
// user is the owner of the client's end of its loopback connection in the
// kernel's socket table, and the file is opened with that user's file
// credentials (never through a symbolic link, never anything but a regular
// file), so that the daemon's privileges lend nobody a file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "HXLWindowEngine.h"
#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_ft.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "hxl/hxl_token.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

FTWindow *ftSendWindows = nullptr, *ftRecvWindows = nullptr;
pthread_mutex_t ftSendWindows_mutex = PTHREAD_MUTEX_INITIALIZER, ftRecvWindows_mutex = PTHREAD_MUTEX_INITIALIZER;
HXL_msg_queue FTqueue_send, FTqueue_recv;
HXL_timed_pv FTqueue_send_pv, FTqueue_recv_pv;
uint32_t ft_transfer_counter = 0;

namespace {

pthread_mutex_t counter_mutex = PTHREAD_MUTEX_INITIALIZER;
constexpr size_t kNameMax = 255;  // a received file's name, its NUL included
constexpr uint64_t kFileLimit = 1ull << 32;

int failAt(int code, int line, const char *text = nullptr) {
  if (text) {
    char loc[300];
    std::snprintf(loc, sizeof loc, "%s, [%s(%d)]", text, __FILE_NAME__, line);
    setInitialError(code, loc);
  } else {
    NBX_recordError(1, code, 0, __FILE_NAME__, line);
  }
  return code;
}
#define FAIL(c) failAt((c), __LINE__)
#define FAILT(c, t) failAt((c), __LINE__, (t))

uint32_t now() { return static_cast<uint32_t>(hxl_ft_clock ? hxl_ft_clock() : std::time(nullptr)); }

void logf(bool warning, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logf(bool warning, const char *fmt, ...) {
  char line[700];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (warning)
    HXL_LOGWARN(line);
  else
    HXL_LOGINFO(line);
}

char *copyText(const char *s) {
  const size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (p) std::memcpy(p, s, n);
  return p;
}

int putQueue(HXL_msg_queue *q, HXL_timed_pv *pv, FTEvent *e) {
  int rc = HXL_timed_pv_p_lock(pv, static_cast<int32_t>(FL_FAR_FUTURE));
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  rc = HXL_putMsgQueue(e, q);
  if (rc != 0) {
    HXL_timed_pv_p2_unlock(pv);
    return FAIL(rc);
  }
  rc = HXL_timed_pv_p_unlock(pv);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return rc;
}

FTEvent *newEvent(uint16_t type, uint32_t ipv4, uint32_t counter, uint32_t time) {
  auto *e = static_cast<FTEvent *>(vx_mp_malloc(sizeof(FTEvent)));
  if (!e) return nullptr;
  std::memset(e, 0, sizeof *e);
  e->type = type;
  e->ipv4 = ipv4;
  e->counter = counter;
  e->time = time;
  return e;
}

void freeEvent(FTEvent *e) {
  if (!e) return;
  if (e->buf) NBX_freeMsgbuf(e->buf);
  vx_mp_free(e);
}

// The head is read under m: other threads add and drop windows.
FTWindow *findWindow(FTWindow *const *head, pthread_mutex_t *m, uint32_t ipv4, uint32_t counter, uint32_t time) {
  pthread_mutex_lock(m);
  FTWindow *w = *head;
  while (w && !(w->ipv4 == ipv4 && w->counter == counter && w->time == time)) w = w->next;
  pthread_mutex_unlock(m);
  return w;
}

void linkWindow(FTWindow *w, FTWindow **head, pthread_mutex_t *m) {
  pthread_mutex_lock(m);
  FTWindow **p = head;
  while (*p) p = &(*p)->next;
  w->next = nullptr;
  *p = w;
  pthread_mutex_unlock(m);
}

void dropWindow(FTWindow *w, FTWindow **head, pthread_mutex_t *m) {
  pthread_mutex_lock(m);
  for (FTWindow **p = head; *p; p = &(*p)->next)
    if (*p == w) {
      *p = w->next;
      break;
    }
  pthread_mutex_unlock(m);
  freeFTWindow(w);
}

void closeFile(FTWindow *w) {
  if (w->fd >= 0) ::close(w->fd);
  w->fd = -1;
}

// Removed while still held, so that no daemon starting on the directory
// takes it for one left behind in the meantime.
void removeFile(FTWindow *w) {
  if (w->path) ::unlink(w->path);
  closeFile(w);
}

// fd is still the file under path.
bool stillNamed(int fd, const char *path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ".recvfile-", the digits and dashes of a window id and a number, ".part":
// a name HXL_FT_makeRecvFileName gives.
bool isPartName(const char *n) {
  static const char head[] = ".recvfile-", tail[] = ".part";
  const size_t len = std::strlen(n), hl = sizeof head - 1, tl = sizeof tail - 1;
  if (len <= hl + tl || std::strncmp(n, head, hl) != 0 || std::strcmp(n + len - tl, tail) != 0) return false;
  for (size_t i = hl; i < len - tl; ++i)
    if ((n[i] < '0' || n[i] > '9') && n[i] != '-') return false;
  return true;
}

// "recvfile-" and the window id: the name a received file is known by.
std::string recvBase(const FTWindow *w) {
  char b[64];
  std::snprintf(b, sizeof b, "recvfile-%d%d%d", static_cast<int>(w->ipv4), static_cast<int>(w->counter),
                static_cast<int>(w->time));
  return b;
}

// from takes the name to, never one that exists (EEXIST then).
int renameNoReplace(const char *from, const char *to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // a file system that cannot rename so: a second link, then the first goes
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

// The whole file, until now under its dot name, takes its received name
// beside it (the next free numbered one when that is taken) in one step, so
// that a reader of the directory never sees it in part.
int publish(FTWindow *w) {
  const char *slash = w->path ? std::strrchr(w->path, '/') : nullptr;
  if (!slash) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  const std::string prefix(w->path, static_cast<size_t>(slash - w->path) + 1), base = prefix + recvBase(w);
  for (int i = 0; i < 1000; ++i) {
    const std::string full = i == 0 ? base : base + "-" + std::to_string(i);
    if (full.size() >= kNameMax) return FAILT(NBX_ERR_FILE_OPEN, "file can not open to write (name too long)");
    if (renameNoReplace(w->path, full.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return FAILT(NBX_ERR_FILE_OPEN, "file can not open to write");
    }
    char *p = copyText(full.c_str());
    if (!p) {
      ::unlink(full.c_str());
      return FAIL(NBX_ERR_RES_UNAVAILABLE);
    }
    vx_mp_free(w->path);
    w->path = p;
    return 0;
  }
  return FAILT(NBX_ERR_FILE_OPEN, "file can not open to write");
}

// The received file given its name, closed and announced to its program;
// removed when any of it fails.
int handOn(FTWindow *w) {
  int rc = publish(w);  // still held (see HXL_FT_makeRecvFileName)
  closeFile(w);
  if (rc == 0) rc = HXL_FT_notifyReceived(w, w->path);
  if (rc != 0 && w->path) ::unlink(w->path);
  return rc;
}

// The owner of the client's end of a loopback TCP connection, from the
// kernel's socket diagnostics.
int clientUser(int sockfd, uid_t *uid) {
  sockaddr_in peer{}, self{};
  socklen_t pl = sizeof peer, sl = sizeof self;
  if (::getpeername(sockfd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
      ::getsockname(sockfd, reinterpret_cast<sockaddr *>(&self), &sl) != 0 || peer.sin_family != AF_INET)
    return -1;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = peer.sin_port;  // the client's end: its address and port first
  req.r.id.idiag_dport = self.sin_port;
  req.r.id.idiag_src[0] = peer.sin_addr.s_addr;
  req.r.id.idiag_dst[0] = self.sin_addr.s_addr;
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl k{};
  k.nl_family = AF_NETLINK;
  int found = -1;
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&k), sizeof k) == sizeof req) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t got = ::recv(nl, buf, sizeof buf, 0);
    int n = got > 0 ? static_cast<int>(got) : 0;
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
      if (m->id.idiag_sport == peer.sin_port && m->id.idiag_dport == self.sin_port &&
          m->id.idiag_src[0] == peer.sin_addr.s_addr && m->id.idiag_dst[0] == self.sin_addr.s_addr) {
        *uid = m->idiag_uid;
        found = 0;
        break;
      }
    }
  }
  ::close(nl);
  return found;
}

struct OpenAs {
  const char *path;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  int fd = -1;
};

// Runs on a thread of its own: file credentials are per thread.
void *openAsUser(void *arg) {
  auto *o = static_cast<OpenAs *>(arg);
  if (::syscall(SYS_setgroups, o->groups.size(), o->groups.data()) != 0) return nullptr;
  ::syscall(SYS_setfsgid, o->gid);
  ::syscall(SYS_setfsuid, o->uid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != o->uid ||
      static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != o->gid)
    return nullptr;
  o->fd = ::open(o->path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return nullptr;
}

// The file to send, opened as the client's user; -121 for anything that is
// not a regular file that user may read.
int openForClient(int sockfd, const char *path, int *fd, uint64_t *size) {
  *fd = -1;
  uid_t uid = 0;
  if (clientUser(sockfd, &uid) != 0) return FAILT(NBX_ERR_FILE_OPEN, "file can not open to read (no user)");
  int f = -1;
  if (uid == ::geteuid() || uid == 0) {
    f = ::open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } else if (::geteuid() == 0) {
    OpenAs o{path, uid, 0, {}};
    passwd pw{}, *res = nullptr;
    std::vector<char> pbuf(16384);
    if (getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &res) != 0 || !res)
      return FAILT(NBX_ERR_FILE_OPEN, "file can not open to read (unknown user)");
    o.gid = pw.pw_gid;
    int ng = 64;
    o.groups.resize(static_cast<size_t>(ng));
    if (getgrouplist(pw.pw_name, pw.pw_gid, o.groups.data(), &ng) < 0) {
      o.groups.resize(static_cast<size_t>(ng));
      getgrouplist(pw.pw_name, pw.pw_gid, o.groups.data(), &ng);
    }
    o.groups.resize(static_cast<size_t>(ng > 0 ? ng : 0));
    pthread_t t;
    if (pthread_create(&t, nullptr, openAsUser, &o) != 0) return FAIL(NBX_ERR_RES_UNAVAILABLE);
    pthread_join(t, nullptr);
    f = o.fd;
  }
  // A daemon that cannot take another user's credentials serves only its own user.
  if (f < 0) return FAILT(NBX_ERR_FILE_OPEN, "file can not open to read");
  struct stat st;
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(f);
    return FAILT(NBX_ERR_FILE_OPEN, "file can not open to read");
  }
  const int fl = ::fcntl(f, F_GETFL);
  if (fl >= 0) ::fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
  *fd = f;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

// The directory received files go to: SaveFilePath, else a private one of
// the daemon's.
int saveDir(std::string *dir) {
  pthread_mutex_lock(&save_file_path_mutex);
  *dir = save_file_path ? save_file_path : "";
  pthread_mutex_unlock(&save_file_path_mutex);
  if (!dir->empty()) return 0;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return FAILT(NBX_ERR_FILE_OPEN, "file can not open to write");
  *dir = std::string(cwd) + "/recvfiles";
  ::mkdir(dir->c_str(), 0700);
  struct stat st;
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return FAILT(NBX_ERR_FILE_OPEN, "file can not open to write (save directory)");
  return 0;
}

bool isLocalProgram(const _token_in *t) {
  // declared and cleared by the connection threads
  if (t->id == -1) return __atomic_load_n(&DM_sockfd, __ATOMIC_ACQUIRE) != 0;
  if (t->id == -2) return __atomic_load_n(&PL_sockfd, __ATOMIC_ACQUIRE) != 0;
  if (t->id <= 0) return false;
  pthread_mutex_lock(&sockfd_list_mutex);
  bool found = false;
  for (LocalConn *c = sockfd_list; c && !found; c = c->next) found = c->sockfd == t->id;
  pthread_mutex_unlock(&sockfd_list_mutex);
  return found;
}

// The relay token of the daemon serving the token's program.
int peerOf(const char *tokenText, char **peerToken, char **peerHost) {
  _token_in *t = nullptr;
  int rc = HXL_Str2Token(tokenText, &t);
  if (rc != 0) return rc;
  t->id = 0;
  t->pid = 0;
  rc = HXL_Token2Str(t, peerToken);
  if (rc == 0) {
    *peerHost = copyText(t->host_id ? t->host_id : "");
    if (!*peerHost) rc = FAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  HXL_freeToken(t);
  return rc;
}

int sendNotice(const char *destToken, MsgbufDesc *d, uint16_t type) {
  _token_in *t = nullptr;
  int rc = HXL_Str2Token(destToken, &t);
  if (rc != 0) return rc;
  void *a = nullptr;
  uint32_t len = 0;
  NBX_getBufAddr(d, &a);
  NBX_getBufLen(d, &len);
  rc = HXL_SL_sendMsgTo(t, len, a);
  HXL_freeToken(t);
  if (rc != 0) return rc;
  HXL_logMsgIn(1, type, 1, self_token_str, destToken, HXL_getMsgSecurity(type), __FILE_NAME__, __LINE__);
  return 0;
}

int reportTo(const char *senderToken, int32_t status, const char *path, const char *receiverToken) {
  if (!senderToken || !*senderToken) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  MsgbufDesc *d = nullptr;
  int rc = HXL_buildLocalHeader(&d, senderToken, self_token_str ? self_token_str : "", HXL_AP_FILE_SENT_STATUS, 2);
  if (rc == 0) rc = NBX_putBufInt4(status, d);
  if (rc == 0) rc = NBX_putBufString(path ? path : "", d);
  if (rc == 0) rc = NBX_putBufString(receiverToken ? receiverToken : "", d);
  if (rc == 0) rc = sendNotice(senderToken, d, HXL_AP_FILE_SENT_STATUS);
  if (d) NBX_freeMsgbuf(d);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return rc;
}

int takeOrTimer(HXL_msg_queue *q, HXL_timed_pv *pv, uint32_t deadline, const uint32_t key[3], FTEvent **out) {
  *out = nullptr;
  const uint32_t t = now();
  const int32_t wait = deadline > t ? static_cast<int32_t>(deadline - t) : 0;
  int rc = HXL_timed_pv_v_lock(pv, wait);
  if (rc == NBX_ERR_TIMEOUT) {
    clearErrStack();
    *out = newEvent(FL_TIMER, key[0], key[1], key[2]);
    return *out ? 0 : FAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  void *e = nullptr;
  rc = HXL_getMsgQueue(&e, nullptr, nullptr, q);
  if (rc != 0) {
    HXL_timed_pv_v2_unlock(pv);
    return FAIL(rc);
  }
  rc = HXL_timed_pv_v_unlock(pv);
  *out = static_cast<FTEvent *>(e);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return 0;
}

// A BEGIN from another daemon: a receiving window for a program of this
// host, its file created, or nothing.
int openReceiver(FTEvent *e, FTWindow **out) {
  *out = nullptr;
  char *recvTok = nullptr, *sendTok = nullptr;
  uint16_t security = 0, packet = 0;
  uint32_t timeout = 0;
  MsgbufDesc *b = e->buf;
  if (!b || NBX_getBufString(&recvTok, b) != 0 || NBX_getBufString(&sendTok, b) != 0 ||
      NBX_getBufUint2(&security, b) != 0 || NBX_getBufUint2(&packet, b) != 0 ||
      NBX_getBufUint4(&timeout, b) != 0 || packet == 0 || uint64_t(e->count) * packet >= kFileLimit) {
    clearErrStack();
    vx_mp_free(recvTok);
    vx_mp_free(sendTok);
    logf(true, "File Transfer: Drop a strange segment(type=%d)", e->type);
    return 0;
  }
  _token_in *rt = nullptr;
  const bool connected = HXL_Str2Token(recvTok, &rt) == 0 && isLocalProgram(rt);
  if (rt) HXL_freeToken(rt);
  if (!connected) {
    clearErrStack();
    logf(true, "File Transfer: Drop a BEGIN for a program not connected(%.300s)", recvTok);
    vx_mp_free(recvTok);
    vx_mp_free(sendTok);
    return 0;
  }
  FTWindow *w = nullptr;
  int rc = allocFTWindow(e->count, &w);
  if (rc != 0) {
    vx_mp_free(recvTok);
    vx_mp_free(sendTok);
    return rc;
  }
  w->receiverToken = recvTok;
  w->senderToken = sendTok;
  w->security = security;
  w->packetSize = packet;
  w->timeout = timeout;
  w->ipv4 = e->ipv4;
  w->counter = e->counter;
  w->time = e->time;
  const auto rest = static_cast<uint32_t>(b->end - b->cursor);
  rc = NBX_allocMsgbuf(&w->userData, rest ? rest : 1);
  if (rc == 0 && rest) rc = NBX_putBufStringL(b->cursor, rest, w->userData);
  if (rc == 0) rc = peerOf(sendTok, &w->peerToken, &w->peerHost);
  char *name = nullptr;
  if (rc == 0) rc = HXL_FT_makeRecvFileName(w, &name);
  if (rc != 0) {
    freeFTWindow(w);
    return rc;
  }
  w->nextExpected = 1;
  w->currentTimeout = timeout;
  w->deadline = now() + timeout;
  w->state = 2;
  *out = w;
  return 0;
}

}  // namespace

extern "C" {

int allocFTWindow(uint32_t count, FTWindow **w) {
  *w = static_cast<FTWindow *>(vx_mp_malloc(sizeof(FTWindow)));
  if (!*w) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  std::memset(*w, 0, sizeof **w);
  (*w)->fd = -1;
  (*w)->count = count;
  return 0;
}

void freeFTWindow(FTWindow *w) {
  if (!w) return;
  closeFile(w);
  vx_mp_free(w->senderToken);
  vx_mp_free(w->receiverToken);
  vx_mp_free(w->peerToken);
  vx_mp_free(w->peerHost);
  vx_mp_free(w->path);
  if (w->userData) NBX_freeMsgbuf(w->userData);
  std::free(w->slots);
  HXL_FT_freeReceived(w);
  vx_mp_free(w);
}

int HXL_initFileTransfer(void) {
  int rc;
  std::memset(&FTqueue_send, 0, sizeof FTqueue_send);
  std::memset(&FTqueue_recv, 0, sizeof FTqueue_recv);
  if ((rc = HXL_initMsgQueue(&FTqueue_send)) != 0 || (rc = HXL_initMsgQueue(&FTqueue_recv)) != 0 ||
      (rc = HXL_timed_pv_init(&FTqueue_send_pv, FL_QUEUE_CAPACITY, 0)) != 0 ||
      (rc = HXL_timed_pv_init(&FTqueue_recv_pv, FL_QUEUE_CAPACITY, 0)) != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  // Part of every transfer id: start where no other run of a daemon would.
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) return FAIL(NBX_ERROR);
  pthread_mutex_lock(&counter_mutex);
  ft_transfer_counter = seed;
  pthread_mutex_unlock(&counter_mutex);
  pthread_t t;
  if ((rc = HXL_thread_create(HXL_fileTransferSend_thr, nullptr, &t)) != 0 ||
      (rc = HXL_thread_create(HXL_fileTransferRecv_thr, nullptr, &t)) != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  return 0;
}

int HXL_FT_refuseSendFile(const char *senderToken, int32_t status) {
  return reportTo(senderToken, status, "", "");
}

int HXL_receiveSendFile(MsgbufDesc *msg, uint16_t security, int sockfd, const char *srcToken) {
  FTWindow *w = nullptr;
  int rc = allocFTWindow(0, &w);
  if (rc != 0) return rc;
  uint64_t size = 0;
  if ((rc = NBX_getBufString(&w->receiverToken, msg)) == 0 && (rc = NBX_getBufString(&w->senderToken, msg)) == 0)
    rc = NBX_getBufString(&w->path, msg);
  if (rc == 0) {
    const auto rest = static_cast<uint32_t>(msg->end - msg->cursor);
    rc = NBX_allocMsgbuf(&w->userData, rest ? rest : 1);
    if (rc == 0 && rest) rc = NBX_putBufStringL(msg->cursor, rest, w->userData);
  }
  // The status goes to the program that asked, whatever its request names.
  if (rc == 0 && (!srcToken || std::strcmp(w->senderToken, srcToken) != 0)) rc = FAIL(NBX_ERR_INVALID_SENDER);
  if (rc == 0) rc = openForClient(sockfd, w->path, &w->fd, &size);
  if (rc == 0 && size >= kFileLimit) rc = FAILT(NBX_ERR_FILE_SEEK, "file too large");
  if (rc == 0) rc = peerOf(w->receiverToken, &w->peerToken, &w->peerHost);
  if (rc == 0) {
    w->security = security;
    w->ipv4 = getIPAddr();
    pthread_mutex_lock(&counter_mutex);
    w->counter = ++ft_transfer_counter;
    pthread_mutex_unlock(&counter_mutex);
    w->time = now();
    if (self_hostID && std::strcmp(w->peerHost, self_hostID) == 0) {
      rc = HXL_FT_copyLocal(w);
      freeFTWindow(w);
      return rc;
    }
    const uint16_t packet = ft_pkt_size;
    const uint64_t count = (size + packet - 1) / packet;
    w->packetSize = packet;
    w->timeout = static_cast<uint32_t>(ft_default_timeout);
    w->windowSize = ft_window_size;
    w->state = 0;
    w->deadline = w->time + FL_FAR_FUTURE;
    w->currentTimeout = w->timeout;
    if (count) {
      w->slots = static_cast<FTSlot *>(std::calloc(count, sizeof(FTSlot)));
      if (!w->slots) rc = FAIL(NBX_ERR_RES_UNAVAILABLE);
      w->count = static_cast<uint32_t>(count);
      for (uint64_t i = 0; rc == 0 && i < count; ++i)
        w->slots[i].length = static_cast<uint16_t>(i + 1 < count || size % packet == 0 ? packet : size % packet);
    }
  }
  if (rc == 0) {
    linkWindow(w, &ftSendWindows, &ftSendWindows_mutex);
    FTEvent *start = newEvent(FL_START, w->ipv4, w->counter, w->time);
    rc = start ? putQueue(&FTqueue_send, &FTqueue_send_pv, start) : FAIL(NBX_ERR_RES_UNAVAILABLE);
    if (rc == 0) return 0;
    vx_mp_free(start);
    pthread_mutex_lock(&ftSendWindows_mutex);
    for (FTWindow **p = &ftSendWindows; *p; p = &(*p)->next)
      if (*p == w) {
        *p = w->next;
        break;
      }
    pthread_mutex_unlock(&ftSendWindows_mutex);
  }
  printErrStack();
  clearErrStack();
  reportTo(srcToken, rc, w->path, w->receiverToken);
  clearErrStack();
  freeFTWindow(w);
  return rc;
}

int HXL_FT_copyFile(int from, int to) {
  const uint32_t packet = ft_pkt_size ? ft_pkt_size : 4096u;
  auto *b = static_cast<unsigned char *>(vx_mp_malloc(packet));
  if (!b) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  int rc = 0;
  for (;;) {
    ssize_t n = ::read(from, b, packet);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = FAIL(NBX_ERR_FILE_READ);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, b + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        rc = FAIL(NBX_ERR_FILE_WRITE);
        break;
      }
      off += w;
    }
    if (rc != 0) break;
  }
  vx_mp_free(b);
  return rc;
}

// The file is written under a dot name beside its received one (which no
// reader of received files takes) until publish() gives it that name.
int HXL_FT_makeRecvFileName(FTWindow *w, char **name) {
  *name = nullptr;
  std::string dir;
  int rc = saveDir(&dir);
  if (rc != 0) return rc;
  if (dir.size() >= kNameMax) return FAILT(NBX_ERR_FILE_OPEN, "file can not open to write (directory too long)");
  const std::string prefix = dir.back() == '/' ? dir : dir + "/", base = recvBase(w);
  if ((prefix + base).size() >= kNameMax) return FAILT(NBX_ERR_FILE_OPEN, "file can not open to write (name too long)");
  // A taken name is never overwritten: the next free numbered one is used.
  for (int i = 0; i < 1000; ++i) {
    const std::string full = prefix + "." + base + (i == 0 ? "" : "-" + std::to_string(i)) + ".part";
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return FAILT(NBX_ERR_FILE_OPEN, "file can not open to write");
    // Held until the file has its received name or is removed: a daemon
    // starting on the same directory removes only part files nobody holds.
    // One that took this one before it was held has removed its name.
    if ((::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) || !stillNamed(fd, full.c_str())) {
      ::close(fd);
      continue;
    }
    w->fd = fd;
    w->path = copyText(full.c_str());
    *name = w->path;
    return w->path ? 0 : FAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  return FAILT(NBX_ERR_FILE_OPEN, "file can not open to write");
}

void HXL_FT_removeStaleParts(void) {
  std::string dir;
  pthread_mutex_lock(&save_file_path_mutex);
  dir = save_file_path ? save_file_path : "";
  pthread_mutex_unlock(&save_file_path_mutex);
  if (dir.empty()) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return;
    dir = std::string(cwd) + "/recvfiles";
  }
  DIR *d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (const dirent *e = ::readdir(d)) {
    if (!isPartName(e->d_name)) continue;
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    // A part file another daemon of this directory is writing is held by it.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino && ::unlinkat(dfd, e->d_name, 0) == 0)
      logf(false, "File Transfer: removed %s/%s, left by a daemon stopped while it received it", dir.c_str(),
           e->d_name);
    ::close(fd);
  }
  ::closedir(d);
}

int HXL_FT_notifyReceived(FTWindow *w, const char *path) {
  MsgbufDesc *d = nullptr;
  int rc = HXL_buildLocalHeader(&d, w->receiverToken, self_token_str ? self_token_str : "",
                                HXL_AP_FILE_RECEIVED_NOTIFY, 2);
  if (rc == 0) rc = NBX_putBufString(w->senderToken, d);
  if (rc == 0) rc = NBX_putBufString(path, d);
  if (rc == 0) rc = NBX_putBufString(w->senderToken, d);
  if (rc == 0 && w->userData) {
    const auto len = static_cast<uint32_t>(w->userData->end - w->userData->base);
    if (len) rc = NBX_putBufStringL(w->userData->base, len, d);
  }
  if (rc == 0) rc = sendNotice(w->receiverToken, d, HXL_AP_FILE_RECEIVED_NOTIFY);
  if (d) NBX_freeMsgbuf(d);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return rc;
}

int HXL_FT_reportSent(FTWindow *w, int32_t status) {
  closeFile(w);
  return reportTo(w->senderToken, status, w->path, w->receiverToken);
}

int HXL_FT_copyLocal(FTWindow *w) {
  char *name = nullptr;
  int sendFd = w->fd;
  w->fd = -1;
  // the received file's name and descriptor take the window's slots
  char *sentPath = w->path;
  w->path = nullptr;
  int rc = HXL_FT_makeRecvFileName(w, &name);
  if (rc == 0) {
    rc = HXL_FT_copyFile(sendFd, w->fd);
    if (rc != 0) removeFile(w);
  }
  if (rc == 0) rc = handOn(w);
  closeFile(w);
  if (sendFd >= 0) ::close(sendFd);
  vx_mp_free(w->path);
  w->path = sentPath;
  if (rc != 0) printErrStack();
  clearErrStack();
  const int r = reportTo(w->senderToken, rc, w->path, w->receiverToken);
  if (r != 0) printErrStack();
  clearErrStack();
  return rc;
}

int HXL_receiveFileTransferMsg(MsgbufDesc *msg) {
  FTEvent *e = newEvent(0, 0, 0, 0);
  if (!e) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  uint16_t hl = 0;
  int rc;
  if ((rc = NBX_getBufUint2(&hl, msg)) != 0 || (rc = NBX_getBufUint2(&e->format, msg)) != 0 ||
      (rc = NBX_getBufUint2(&e->type, msg)) != 0 || (rc = NBX_getBufUint4(&e->ipv4, msg)) != 0 ||
      (rc = NBX_getBufUint4(&e->counter, msg)) != 0 || (rc = NBX_getBufUint4(&e->time, msg)) != 0 ||
      (rc = NBX_getBufUint4(&e->sequence, msg)) != 0 || (rc = NBX_getBufUint4(&e->count, msg)) != 0 ||
      (hl > 24 && (rc = NBX_skipBuf(hl - 24u, msg)) != 0)) {
    freeEvent(e);
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  const auto rest = static_cast<uint32_t>(msg->end - msg->cursor);
  if (rest) {
    rc = NBX_allocMsgbuf(&e->buf, rest);
    if (rc == 0) rc = NBX_putBufStringL(msg->cursor, rest, e->buf);
    if (rc == 0) rc = NBX_resetMsgbufDesc(e->buf);
    if (rc != 0) {
      freeEvent(e);
      return rc;
    }
  }
  const bool toSender = e->type == FL_BEGINACK || e->type == FL_ACK || e->type == FL_NACK || e->type == FL_FINISHACK;
  rc = toSender ? putQueue(&FTqueue_send, &FTqueue_send_pv, e) : putQueue(&FTqueue_recv, &FTqueue_recv_pv, e);
  if (rc != 0) freeEvent(e);
  return rc;
}

void FT_nearestDeadline(FTWindow *const *head, pthread_mutex_t *m, int skipZero, uint32_t t, uint32_t *deadline,
                        uint32_t key[3]) {
  uint64_t best = uint64_t(t) + FL_FAR_FUTURE;
  key[0] = key[1] = key[2] = 0;
  pthread_mutex_lock(m);
  for (FTWindow *w = *head; w; w = w->next) {
    if (skipZero && w->deadline == 0) continue;
    if (w->deadline < best) {
      best = w->deadline;
      key[0] = w->ipv4;
      key[1] = w->counter;
      key[2] = w->time;
    }
  }
  pthread_mutex_unlock(m);
  *deadline = static_cast<uint32_t>(best);
}

int FT_sendPass(FTEvent *e) {
  FTWindow *w = findWindow(&ftSendWindows, &ftSendWindows_mutex, e->ipv4, e->counter, e->time);
  if (!w) {
    HXL_LOGWARN("File Transfer: Notify and Windows do not match");
    return 0;
  }
  int32_t res = FL_ACTION_NONE;
  const int rc = HXL_FT_send(w, e, &res);
  if (rc != 0) {
    printErrStack();
    clearErrStack();
    HXL_FT_reportSent(w, rc);
    dropWindow(w, &ftSendWindows, &ftSendWindows_mutex);
  } else if (res == FL_ACTION_FINISHED || res == FL_ACTION_GIVEN_UP) {
    HXL_FT_reportSent(w, res == FL_ACTION_FINISHED ? 0 : -1);
    dropWindow(w, &ftSendWindows, &ftSendWindows_mutex);
  }
  return 0;
}

int FT_receivePass(FTEvent *e) {
  FTWindow *w = nullptr;
  if (e->type == FL_BEGIN) {
    if (findWindow(&ftRecvWindows, &ftRecvWindows_mutex, e->ipv4, e->counter, e->time)) {
      HXL_LOGWARN("File Transfer: Drop a duplicate BEGIN");
      return 0;
    }
    const int rc = openReceiver(e, &w);
    if (rc != 0 || !w) return rc;
    linkWindow(w, &ftRecvWindows, &ftRecvWindows_mutex);
  } else {
    w = findWindow(&ftRecvWindows, &ftRecvWindows_mutex, e->ipv4, e->counter, e->time);
    if (!w) {
      logf(true, "File Transfer: Drop a strange segment(type=%d)", e->type);
      return 0;
    }
  }
  // The program hears of its file before the FINISH is answered: the
  // FINISHACK tells the sender the file was delivered.
  bool told = false;
  if (e->type == FL_FINISH && w->state == hxlwin::S_RECEIVED) {
    const int rc = handOn(w);
    if (rc != 0) {
      dropWindow(w, &ftRecvWindows, &ftRecvWindows_mutex);
      return rc;
    }
    told = true;
  }
  int32_t res = FL_ACTION_NONE;
  int rc = HXL_FT_receive(w, e, &res);
  if (rc != 0) {
    printErrStack();
    clearErrStack();
    if (!told) removeFile(w);  // a file its program was told of stays
    dropWindow(w, &ftRecvWindows, &ftRecvWindows_mutex);
    return 0;
  }
  if (res == FL_ACTION_FINISHED) {
    if (!told) rc = handOn(w);
    dropWindow(w, &ftRecvWindows, &ftRecvWindows_mutex);
  } else if (res == FL_ACTION_GIVEN_UP) {
    removeFile(w);
    dropWindow(w, &ftRecvWindows, &ftRecvWindows_mutex);
  }
  return rc;
}

// A transfer thread's loop: each event of its queue through its pass, and a
// timer event when the nearest deadline of its windows comes first.
[[noreturn]] static void serveWindows(HXL_msg_queue *q, HXL_timed_pv *pv, int (*pass)(FTEvent *),
                                      FTWindow *const *windows, pthread_mutex_t *m, int skipZero) {
  uint32_t deadline = now() + FL_FAR_FUTURE, key[3] = {0, 0, 0};
  for (;;) {
    FTEvent *e = nullptr;
    int rc = takeOrTimer(q, pv, deadline, key, &e);
    if (rc == 0) rc = pass(e);
    freeEvent(e);
    if (rc != 0) printErrStack();
    clearErrStack();
    FT_nearestDeadline(windows, m, skipZero, now(), &deadline, key);
  }
}

void *HXL_fileTransferSend_thr(void *) {
  serveWindows(&FTqueue_send, &FTqueue_send_pv, FT_sendPass, &ftSendWindows, &ftSendWindows_mutex, 1);
  return nullptr;
}

void *HXL_fileTransferRecv_thr(void *) {
  serveWindows(&FTqueue_recv, &FTqueue_recv_pv, FT_receivePass, &ftRecvWindows, &ftRecvWindows_mutex, 0);
  return nullptr;
}

}  // extern "C"
