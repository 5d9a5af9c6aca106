// Library start, debug log, handles, negotiation headers, timed I/O and sets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nbx/nbx_config.h"
#include "zepl_internal.h"

static_assert(sizeof(ZEPL_CONN_HANDLE_SET::bits) == sizeof(fd_set), "a set's bits are a select set");

namespace {

int Lib_Start = 0;
int Lib_secure = 0;
FILE* error_fd = nullptr;
std::atomic<int> g_log_pid{0};
pthread_mutex_t* lock_cs = nullptr;
int lock_count = 0;
char rnd_seed[100];

constexpr char kSocketHeader[] = "SOCKET HEADER\r\n\r\n";
constexpr char kSslHeader[] = "SSL HEADER\r\n\r\n";
constexpr int kHeaderMax = 4096;

bool fdFits(int fd) { return fd >= 0 && fd < zepl::kMaxFd; }

ZEPL_CONN_HANDLE* newHandle() {
  auto* h = static_cast<ZEPL_CONN_HANDLE*>(std::calloc(1, sizeof(ZEPL_CONN_HANDLE)));
  if (!h) return nullptr;
  h->fd = -1;
  h->proxy_fd = -1;
  h->timeout = -1;
  return h;
}

bool sslRetry(int err) { return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE; }

short sslWaitEvents(int err) { return err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

// Seconds left of a wait of timeout seconds begun at start (ms), never negative.
int secondsLeft(int timeout, long long startMs) {
  long long passed = (zepl::nowMs() - startMs) / 1000;
  long long left = timeout - passed;
  return left < 0 ? 0 : int(left);
}

bool timeUp(int timeout, long long startMs) { return zepl::nowMs() - startMs > (long long)timeout * 1000; }

// Decimal value after "Content-Length:" (blanks skipped); false when absent,
// negative, not a number or beyond 32 bits.
bool parseContentLength(const char* buf, int* out) {
  const char* p = std::strstr(buf, "Content-Length:");
  if (!p) return false;
  p += std::strlen("Content-Length:");
  while (*p == ' ' || *p == '\t') ++p;
  if (!std::isdigit((unsigned char)*p)) return false;
  long long v = 0;
  while (std::isdigit((unsigned char)*p)) {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return false;
    ++p;
  }
  *out = int(v);
  return true;
}

bool containsBytes(const char* buf, int n, const char* needle) {
  return memmem(buf, size_t(n), needle, std::strlen(needle)) != nullptr;
}

// Reads up to and including the first "\r\n\r\n" one byte at a time, so that
// nothing behind it is taken from the socket. 0, -1052 or -1063.
template <typename RecvFn>
int readHeader(char* buf, int* len, RecvFn recvSome, bool timeoutIsError) {
  std::memset(buf, 0, kHeaderMax);
  int got = 0;
  while (got < 4) {
    int r = recvSome(buf + got, 4 - got);
    if (r == -1063 && !timeoutIsError) {
      ZLOG("ZEPL_Nego_Recv:Recv header timeout", -1063);
      return -1063;
    }
    if (r <= 0) {
      ZLOG("ZEPL_Nego_Recv:Recv header", -1052);
      return -1052;
    }
    got += r;
  }
  while (true) {
    if (got >= 5 && std::memcmp(buf + got - 4, "\r\n\r\n", 4) == 0) break;
    if (got >= kHeaderMax) {
      ZLOG("ZEPL_Nego_Recv: Recv header", -1052);
      return -1052;
    }
    int r = recvSome(buf + got, 1);
    if (r == -1063 && !timeoutIsError) {
      ZLOG("ZEPL_Nego_Recv:Recv header timeout", -1063);
      return -1063;
    }
    if (r != 1) {
      ZLOG("ZEPL_Nego_Recv:Recv header", -1052);
      return -1052;
    }
    ++got;
  }
  *len = got;
  return 0;
}

// Server handshake on a handle; 0, -1015, -1019 or -1063.
int sslAccept(ZEPL_SSL_HANDLE* sh, ZEPL_CONN_HANDLE* h) {
  if (!sh || !sh->ctx) {
    ZLOG("ZEPL_Nego_Recv: SSL_handle can't be NULL", -1015);
    return -1015;
  }
  if (h->ssl) return 0;
  SSL* ssl = SSL_new(sh->ctx);
  if (!ssl) {
    ZLOG("ZEPL_Nego_Recv: SSL_new()", -1019);
    return -1019;
  }
  if (SSL_set_fd(ssl, h->fd) < 1) {
    SSL_free(ssl);
    ZLOG("ZEPL_Nego_Recv: SSL_set_fd()", -1019);
    return -1019;
  }
  SSL_set_app_data(ssl, h);
  int r = SSL_accept(ssl);
  if (r != 1) {
    int err = SSL_get_error(ssl, r);
    if (h->timeout == -1 || !sslRetry(err)) {
      SSL_free(ssl);
      ZLOG("ZEPL_Nego_Recv: SSL_accept()", -1019);
      return -1019;
    }
    long long start = zepl::nowMs();
    while (true) {
      int w = zepl::waitFd(h->fd, sslWaitEvents(err), secondsLeft(h->timeout, start));
      if (w < 0) {
        SSL_free(ssl);
        ZLOG("ZEPL_Nego_Recv: SSL_accept() select() error", -1019);
        return -1019;
      }
      if (w == 0) {
        SSL_free(ssl);
        ZLOG("ZEPL_Nego_Recv: SSL_accept() timeout", -1063);
        return -1063;
      }
      r = SSL_accept(ssl);
      if (r == 1) break;
      err = SSL_get_error(ssl, r);
      if (!sslRetry(err)) {
        SSL_free(ssl);
        ZLOG("ZEPL_Nego_Recv: SSL_accept()", -1019);
        return -1019;
      }
      if (timeUp(h->timeout, start)) {
        SSL_free(ssl);
        ZLOG("ZEPL_Nego_Recv: SSL_accept() timeout", -1063);
        return -1063;
      }
    }
  }
  h->ssl = ssl;
  h->state = ZEPL_STATE_SSL;
  return 0;
}

// Client handshake; bounded by the handle's timeout when it has one.
int sslConnect(ZEPL_SSL_HANDLE* sh, ZEPL_CONN_HANDLE* h) {
  if (h->ssl) return 0;
  if (!sh->ctx) {
    ZLOG("ZEPL_Nego_Send: SSL_new()", -1019);
    return -1019;
  }
  SSL* ssl = SSL_new(sh->ctx);
  if (!ssl) {
    ZLOG("ZEPL_Nego_Send: SSL_new()", -1019);
    return -1019;
  }
  if (SSL_set_fd(ssl, h->fd) < 1) {
    SSL_free(ssl);
    ZLOG("ZEPL_Nego_Send: SSL_set_fd()", -1019);
    return -1019;
  }
  SSL_set_app_data(ssl, h);
  if (h->peer_name[0]) {
    // A name to check needs a certificate that the chain check has passed.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_callback);
    // An address is no host name: the server name may not carry one.
    unsigned char a[sizeof(in6_addr)];
    if (inet_pton(AF_INET, h->peer_name, a) != 1 && inet_pton(AF_INET6, h->peer_name, a) != 1)
      SSL_set_tlsext_host_name(ssl, h->peer_name);
  } else if (const char* host = X509_VERIFY_PARAM_get0_host(SSL_CTX_get0_param(sh->ctx), 0)) {
    // A context that wants a certificate for this host name asks for it:
    // a server of several names hands over its default one otherwise.
    SSL_set_tlsext_host_name(ssl, host);
  }
  if (h->timeout == -1) {
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      ZLOG("ZEPL_Nego_Send: SSL_connect()", -1019);
      return -1019;
    }
  } else {
    zepl::setBlocking(h->fd, false);
    long long start = zepl::nowMs();
    int rc = 0;
    while (true) {
      int r = SSL_connect(ssl);
      if (r == 1) break;
      int err = SSL_get_error(ssl, r);
      if (!sslRetry(err)) {
        rc = -1019;
        break;
      }
      if (timeUp(h->timeout, start)) {
        rc = -1063;
        break;
      }
      int w = zepl::waitFd(h->fd, sslWaitEvents(err), secondsLeft(h->timeout, start));
      if (w < 0) {
        rc = -1019;
        break;
      }
      if (w == 0) {
        rc = -1063;
        break;
      }
    }
    zepl::setBlocking(h->fd, true);
    if (rc != 0) {
      SSL_free(ssl);
      ZLOG(rc == -1063 ? "ZEPL_Nego_Send: SSL_connect() timeout" : "ZEPL_Nego_Send: SSL_connect()", rc);
      return rc;
    }
  }
  h->ssl = ssl;
  h->state = ZEPL_STATE_SSL;
  return 0;
}

void applyHandleBlocking(ZEPL_CONN_HANDLE* h) { zepl::setBlocking(h->fd, h->timeout == -1); }

bool setHasMembers(const ZEPL_CONN_HANDLE_SET* s) {
  if (!s) return false;
  for (uint32_t w : s->bits)
    if (w) return true;
  return false;
}

}  // namespace

namespace zepl {

std::atomic<int> g_connect_timeout{-1};
std::atomic<short> g_socks_ver{0};

long long nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int waitFd(int fd, short events, int seconds) {
  pollfd p{fd, events, 0};
  long long deadline = nowMs() + (long long)(seconds < 0 ? 0 : seconds) * 1000;
  while (true) {
    long long left = deadline - nowMs();
    if (left < 0) left = 0;
    int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
  }
}

int setBlocking(int fd, bool blocking) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0) return -1;
  int nf = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  if (nf != fl && fcntl(fd, F_SETFL, nf) < 0) return -1;
  return 0;
}

bool resolveIPv4(const char* host, in_addr* out) {
  if (!host) return false;
  in_addr_t a = inet_addr(host);
  if (a != INADDR_NONE) {
    out->s_addr = a;
    return true;
  }
  char slot[1][256];
  if (ZEPL_Gethostbyname(host, slot, 1) != 1) return false;
  out->s_addr = inet_addr(slot[0]);
  return true;
}

int newSocket(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  if (!fdFits(fd)) {
    close(fd);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

}  // namespace zepl

extern "C" {

void SCM_logger(const char* file, int line, const char* msg, int code) {
  FILE* f = error_fd;
  if (!f) return;
  int pid = g_log_pid.load(std::memory_order_relaxed);
  if (!pid) {
    pid = int(getpid());
    g_log_pid.store(pid, std::memory_order_relaxed);
  }
  time_t t = time(nullptr);
  struct tm tmv;
  localtime_r(&t, &tmv);
  char line_buf[2048];
  if (code != 0)
    std::snprintf(line_buf, sizeof line_buf, "%02d-%02d %02d:%02d:%02d,%05d:-,[Error],%s:%d, [%s(%d)]\n",
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, pid, msg ? msg : "", code,
                  file ? file : "", line);
  else
    std::snprintf(line_buf, sizeof line_buf, "%02d-%02d %02d:%02d:%02d,%05d:-,[Error],%s, [%s(%d)]\n",
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, pid, msg ? msg : "",
                  file ? file : "", line);
  std::fputs(line_buf, f);
  std::fflush(f);
}

int ZEPL_Set_Debug_File(const char* name) {
  if (!name) return 0;
  if (error_fd) {
    std::fclose(error_fd);
    error_fd = nullptr;
  }
  if (std::strcmp(name, "none") == 0) return 0;
  char on[1024] = {0};
  unsigned short len = sizeof on;
  if (NBX_getCfgData("CFG_SCM_DEBUG_LOG_ON", on, &len) != 0 || on[0] != '1') return 0;
  char dir[1025] = {0};
  len = 1024;
  if (NBX_getCfgData("DebugLogPath", dir, &len) != 0) std::strcpy(dir, ".");
  size_t n = std::strlen(dir);
  char path[2200];
  std::snprintf(path, sizeof path, "%s%s%s", dir, (n && (dir[n - 1] == '/' || dir[n - 1] == '\\')) ? "" : "/",
                name);
  FILE* f = std::fopen(path, "a");
  if (!f) return -1;
  error_fd = f;
  return 0;
}

void pthreads_locking_callback(int mode, int type, const char* file, int line) {
  if (!lock_cs || type < 0 || type >= lock_count) return;
  if (mode & 1)
    pthread_mutex_lock(&lock_cs[type]);
  else
    pthread_mutex_unlock(&lock_cs[type]);
}

unsigned long pthreads_thread_id(void) { return (unsigned long)pthread_self(); }

int ZEPL_Lib_Initiate(int secure) {
  ZEPL_Set_Debug_File("SCM_error.log");
  if (Lib_Start == 1) {
    ZLOG("ZEPL_Lib_Initiate: ZEPL_Lib_Initiate() had been called before", -1053);
    return -1053;
  }
  signal(SIGPIPE, SIG_IGN);
  lock_count = CRYPTO_num_locks();
  if (lock_count < 1) lock_count = 1;
  lock_cs = static_cast<pthread_mutex_t*>(std::calloc(size_t(lock_count), sizeof(pthread_mutex_t)));
  if (lock_cs)
    for (int i = 0; i < lock_count; ++i) pthread_mutex_init(&lock_cs[i], nullptr);
  // The library locks and seeds for itself; the callbacks stay for callers that look for them.
  CRYPTO_set_id_callback(pthreads_thread_id);
  CRYPTO_set_locking_callback(pthreads_locking_callback);
  int local_a = 0, local_b = 0;
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::memset(rnd_seed, 0, sizeof rnd_seed);
  std::snprintf(rnd_seed, sizeof rnd_seed, "%d%ld%ld%lu%lu", int(getpid()), long(tv.tv_sec), long(tv.tv_usec / 1000),
                (unsigned long)(uintptr_t)&local_a, (unsigned long)(uintptr_t)&local_b);
  RAND_seed(rnd_seed, sizeof rnd_seed);
  SSL_load_error_strings();
  SSL_library_init();
  Lib_secure = 1;
  Lib_Start = 1;
  return 0;
}

int ZEPL_Lib_Free(void) {
  if (Lib_Start == 0) {
    ZLOG("ZEPL_Lib_Free: ZEPL library doesn't initiate", -1055);
    return -1055;
  }
  if (Lib_secure == 1 && lock_cs) {
    for (int i = 0; i < lock_count; ++i) pthread_mutex_destroy(&lock_cs[i]);
    std::free(lock_cs);
    lock_cs = nullptr;
  }
  Lib_Start = 0;
  return 0;
}

void ZEPL_Lib_Set_Connect_Timeout(int seconds) { zepl::g_connect_timeout.store(seconds); }

int connect_nonb(int sockfd, const void* addr, int addrlen) {
  int timeout = zepl::g_connect_timeout.load();
  if (timeout == -1) {
    int r;
    do r = connect(sockfd, static_cast<const sockaddr*>(addr), socklen_t(addrlen));
    while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : 0;
  }
  int flags = fcntl(sockfd, F_GETFL, 0);
  if (flags < 0) {
    ZLOG("connect_nonb: fcnt get flag", 0);
    return -1;
  }
  if (fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ZLOG("connect_nonb: fcntl set flag", 0);
    return -1;
  }
  int r = connect(sockfd, static_cast<const sockaddr*>(addr), socklen_t(addrlen));
  if (r < 0 && errno != EINPROGRESS) {
    ZLOG("connect_nonb: connect failed!", 0);
    return -1;
  }
  int soerr = 0;
  if (r != 0) {
    pollfd p{sockfd, POLLIN | POLLOUT, 0};
    long long deadline = zepl::nowMs() + (long long)(timeout < 0 ? 0 : timeout) * 1000;
    int pr;
    while (true) {
      long long left = deadline - zepl::nowMs();
      pr = poll(&p, 1, int(left < 0 ? 0 : left));
      if (pr < 0 && errno == EINTR) continue;
      break;
    }
    if (pr <= 0) {
      ZLOG("connect_nonb: select failed!", 0);
      return -1;
    }
    if (!(p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) {
      ZLOG("connect_nonb: shouldn't come here since select succeed but no set was set", 0);
      return -1;
    }
    socklen_t sl = sizeof soerr;
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) {
      ZLOG("connect_nonb: getsockopt!", 0);
      return -1;
    }
  }
  if (fcntl(sockfd, F_SETFL, flags) < 0) {
    ZLOG("connect_nonb: fcnt set flag", 0);
    return -1;
  }
  if (soerr != 0) {
    ZLOG("connect_nonb: error set by getsockopt", 0);
    return -1;
  }
  return 0;
}

int ZEPL_Gethostbyname(const char* host, char (*ip_addr_buf)[256], int ip_addr_buf_num) {
  if (!host) {
    ZLOG("ZEPL_Gethostbyname: Invalid hostname", -1067);
    return -1067;
  }
  if (!ip_addr_buf) {
    ZLOG("ZEPL_Gethostbyname: Invalid ip_addr_buf", -1068);
    return -1068;
  }
  if (ip_addr_buf_num <= 0) {
    ZLOG("ZEPL_Gethostbyname: Invalid ip_addr_buf_num", -1069);
    return -1069;
  }
  hostent he;
  hostent* res = nullptr;
  char work[4096];
  int herr = 0;
  if (gethostbyname_r(host, &he, work, sizeof work, &res, &herr) != 0 || !res) {
    ZLOG("ZEPL_Gethostbyname: gethostbyname() failed", -1070);
    return -1070;
  }
  int n = 0;
  if (res->h_addrtype == AF_INET && res->h_length == 4) {
    for (char** p = res->h_addr_list; *p && n < ip_addr_buf_num; ++p, ++n) {
      in_addr a;
      std::memcpy(&a, *p, 4);
      inet_ntop(AF_INET, &a, ip_addr_buf[n], 256);
    }
  }
  return n;
}

int ZEPL_Socket_Initiate_WithOpt(int conn_type, int local_port, ZEPL_CONN_HANDLE** conn_handle, int opt_name,
                                 int opt_value) {
  if (conn_type != 1 && conn_type != 2) {
    ZLOG("ZEPL_Socket_Initiate:Invalid conn_type", -1001);
    return -1001;
  }
  if (!conn_handle) {
    ZLOG("ZEPL_Socket_Initiate: invalid conn_handle", -1014);
    return -1014;
  }
  if (local_port < 0) {
    ZLOG("ZEPL_Socket_Initiate: invalid tag", -1002);
    return -1002;
  }
  if (opt_name < 1 || opt_name > 9) {
    ZLOG("ZEPL_Socket_Initiate: invalid socket option name!", -1071);
    return -1071;
  }
  if (opt_value < 0) {
    ZLOG("ZEPL_Socket_Initiate: invalid socket option value!", -1072);
    return -1072;
  }
  ZEPL_CONN_HANDLE* h = newHandle();
  if (!h) {
    ZLOG("ZEPL_Socket_Initiate:malloc", -1047);
    return -1047;
  }
  h->local_port = local_port;
  auto fail = [&](int code, const char* msg) {
    ZLOG(msg, code);
    if (h->fd >= 0) close(h->fd);
    std::free(h);
    *conn_handle = nullptr;
    return code;
  };
  static const int kOpts[10] = {0, SO_DEBUG, SO_REUSEADDR, SO_DONTROUTE, SO_BROADCAST, SO_SNDBUF, SO_RCVBUF,
                                SO_KEEPALIVE, SO_OOBINLINE, SO_LINGER};
  auto applyOpt = [&]() {
    if (opt_name == 9) {
      linger lg{1, opt_value};
      return setsockopt(h->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
    }
    return setsockopt(h->fd, SOL_SOCKET, kOpts[opt_name], &opt_value, sizeof opt_value) == 0;
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (conn_type == 2) {
    h->fd = zepl::newSocket(SOCK_DGRAM);
    if (h->fd < 0) return fail(-1003, "ZEPL_Socket_Initiate: SOCKETCREATE");
    if (!(local_port == 0 && opt_name == 2) && !applyOpt()) return fail(-1004, "ZEPL_Socket_Initiate: setsockopt");
    if (local_port != 0) {
      sa.sin_port = htons(uint16_t(local_port));
      if (bind(h->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return fail(-1004, "ZEPL_Socket_Initiate: SOCKETBIND");
    } else {
      int port = 2000;
      for (; port >= 1024; --port) {
        sa.sin_port = htons(uint16_t(port));
        if (bind(h->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
      }
      if (port < 1024) return fail(-1004, "ZEPL_Socket_Initiate: SOCKETBIND");
      h->local_port = port;
    }
    h->state = ZEPL_STATE_UDP;
  } else {
    h->fd = zepl::newSocket(SOCK_STREAM);
    if (h->fd < 0) return fail(-1003, "ZEPL_Socket_Initiate: SOCKETCREATE");
    if (local_port == 0 && opt_name == 2) {
      h->state = ZEPL_STATE_TCP_CLIENT;
    } else {
      if (!applyOpt()) return fail(-1004, "ZEPL_Socket_Initiate: setsockopt");
      if (local_port == 0) {
        h->state = ZEPL_STATE_TCP_CLIENT;
      } else {
        sa.sin_port = htons(uint16_t(local_port));
        if (bind(h->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
          return fail(-1004, "ZEPL_Socket_Initiate: SOCKETBIND");
        if (listen(h->fd, 256) != 0) return fail(-1005, "ZEPL_Socket_Initiate: SOCKETLISTEN");
        h->state = ZEPL_STATE_TCP_LISTEN;
      }
    }
  }
  *conn_handle = h;
  return 0;
}

int ZEPL_Socket_Initiate(int conn_type, int local_port, ZEPL_CONN_HANDLE** conn_handle) {
  return ZEPL_Socket_Initiate_WithOpt(conn_type, local_port, conn_handle, 2, 1);
}

int ZEPL_Socket_Accept(ZEPL_CONN_HANDLE* listener, ZEPL_REMOTE_ADDR* sender_addr, ZEPL_CONN_HANDLE** new_handle) {
  if (!listener || !new_handle) {
    ZLOG("ZEPL_Socket_Accept: invalid conn_handle", -1014);
    return -1014;
  }
  if (listener->state != ZEPL_STATE_TCP_LISTEN) {
    ZLOG("ZEPL_Socket_Accept: Invalid conn_handle", -1014);
    return -1014;
  }
  if (!sender_addr) {
    ZLOG("ZEPL_Socket_Accept: invalid sender_addr", -1007);
    return -1007;
  }
  ZEPL_CONN_HANDLE* h = newHandle();
  if (!h) {
    ZLOG("ZEPL_Socket_Accept: malloc", -1047);
    return -1047;
  }
  h->local_port = 9999;
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  int fd;
  do fd = accept(listener->fd, reinterpret_cast<sockaddr*>(&peer), &pl);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0 && !fdFits(fd)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    std::free(h);
    *new_handle = nullptr;
    ZLOG("ZEPL_Socket_Accept: SOCKACCEPT", -1016);
    return -1016;
  }
  h->fd = fd;
  inet_ntop(AF_INET, &peer.sin_addr, sender_addr->host, sizeof sender_addr->host);
  sender_addr->port = ntohs(peer.sin_port);
  h->state = ZEPL_STATE_PLAIN;
  *new_handle = h;
  return 0;
}

int ZEPL_Nego_Send(ZEPL_SSL_HANDLE* ssl_handle, int header_type, ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Nego_Send: Invalid conn_handle", -1014);
    return -1014;
  }
  ZEPL_CONN_HANDLE* h = conn_handle;
  zepl::setBlocking(h->fd, true);
  if (header_type == 1) {
    if (send(h->fd, kSocketHeader, 17, MSG_NOSIGNAL) != 17) {
      ZLOG("ZEPL_Nego_Send: Send socket header", -1018);
      return -1018;
    }
    h->state = ZEPL_STATE_PLAIN;
    return 0;
  }
  if (header_type == 4) {
    if (!ssl_handle) {
      ZLOG("ZEPL_Nego_Send: Invalid SSL_handle", -1015);
      return -1015;
    }
    if (send(h->fd, kSslHeader, 14, MSG_NOSIGNAL) != 14) {
      ZLOG("ZEPL_Nego_Send: Send SSL header", -1018);
      return -1018;
    }
    return sslConnect(ssl_handle, h);
  }
  if (header_type == -1) {
    if (!ssl_handle) {
      h->state = ZEPL_STATE_PLAIN;
      return 0;
    }
    return sslConnect(ssl_handle, h);
  }
  ZLOG("ZEPL_Nego_Send: Invalid header_type", -1017);
  return -1017;
}

int ZEPL_Nego_Recv(ZEPL_SSL_HANDLE* ssl_handle, int* header_type, ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Nego_Recv: Invalid conn_handle", -1014);
    return -1014;
  }
  if (!header_type) {
    ZLOG("ZEPL_Nego_Recv: Invalid header_type", -1020);
    return -1020;
  }
  ZEPL_CONN_HANDLE* h = conn_handle;
  applyHandleBlocking(h);
  int mode = *header_type;
  char buf[kHeaderMax + 1];
  int len = 0;
  if (mode == -1) {
    if (!ssl_handle) {
      h->state = ZEPL_STATE_PLAIN;
      return 0;
    }
    return sslAccept(ssl_handle, h);
  }
  if (mode == -2) {
    int rc = sslAccept(ssl_handle, h);
    if (rc != 0) return rc;
    rc = readHeader(
        buf, &len, [&](char* p, int n) { return SSLRECV_WITH_TIMEOUT(h->fd, h->ssl, h->timeout, p, n); }, true);
    if (rc != 0) {
      ZLOG("ZEPL_Nego_Recv:Recv header", -1052);
      return -1052;
    }
    buf[len] = 0;
    h->state = ZEPL_STATE_SSL_HTTP;
    if (!containsBytes(buf, len, "HTTP/")) {
      ZLOG("ZEPL_Nego_Recv:Recv header", -1052);
      return -1052;
    }
    int cl;
    if (strncasecmp(buf, "POST", 4) == 0 && parseContentLength(buf, &cl)) {
      h->content_length = cl;
      return 0;
    }
    ZLOG("ZEPL_Nego_Recv: Disallowed received header", -1021);
    return -1021;
  }
  int rc = readHeader(
      buf, &len, [&](char* p, int n) { return SOCKETRECV_WITH_TIMEOUT(h->fd, h->timeout, p, n); }, false);
  if (rc != 0) return rc;
  buf[len] = 0;
  if (std::memcmp(buf, "SOCKET HEADER", 13) == 0) {
    *header_type = 1;
    if (!(mode & 1)) {
      ZLOG("ZEPL_Nego_Recv: Disallowed received header", -1021);
      return -1021;
    }
    h->state = ZEPL_STATE_PLAIN;
    return 0;
  }
  if (containsBytes(buf, len, "HTTP/")) {
    *header_type = 2;
    if (!(mode & 2)) {
      ZLOG("ZEPL_Nego_Recv: Disallowed received header", -1021);
      return -1021;
    }
    h->state = ZEPL_STATE_HTTP;
    int cl;
    if (strncasecmp(buf, "POST", 4) == 0 && parseContentLength(buf, &cl)) {
      h->content_length = cl;
      return 0;
    }
    ZLOG("ZEPL_Nego_Recv: Disallowed received header", -1021);
    return -1021;
  }
  if (std::memcmp(buf, "SSL HEADER", 10) == 0) {
    *header_type = 4;
    if (!(mode & 4)) {
      ZLOG("ZEPL_Nego_Recv: Disallowed received header", -1021);
      return -1021;
    }
    return sslAccept(ssl_handle, h);
  }
  *header_type = 0;
  ZLOG("ZEPL_Nego_Recv: Unrecognized received header", -1021);
  return -1021;
}

// One plain send or receive with the timed-wait rules; isWrite picks the messages and codes.
static int socketTimed(int fd, int timeout, void* buf, int len, bool isWrite) {
  const int failCode = isWrite ? -1025 : -1026;
  const char* const failed = isWrite ? "SOCKETSEND_WITH_TIMEOUT: SOCKETSEND" : "SOCKETRECV_WITH_TIMEOUT: SOCKETRECV";
  auto op = [&]() {
    return isWrite ? send(fd, buf, size_t(len), MSG_NOSIGNAL) : recv(fd, buf, size_t(len), 0);
  };
  ssize_t r = op();
  if (r >= 0) return int(r);
  if (timeout == -1) {
    ZLOG(isWrite ? "SOCKETSEND_WITH_TIMEOUT: SOCKETSEND(Blocking)" : "SOCKETRECV_WITH_TIMEOUT: SOCKETRECV(Blocking)",
         failCode);
    return failCode;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ZLOG(failed, failCode);
    return failCode;
  }
  while (true) {
    int w = zepl::waitFd(fd, isWrite ? POLLOUT : POLLIN, timeout);
    if (w < 0) {
      ZLOG(failed, failCode);
      return failCode;
    }
    if (w == 0) {
      const int timeCode = isWrite ? -1062 : -1063;
      ZLOG(isWrite ? "SOCKETSEND_WITH_TIMEOUT: SOCKETSEND timeout" : "SOCKETRECV_WITH_TIMEOUT: SOCKETRECV timeout",
           timeCode);
      return timeCode;
    }
    r = op();
    if (r >= 0) return int(r);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ZLOG(failed, failCode);
      return failCode;
    }
  }
}

int SOCKETSEND_WITH_TIMEOUT(int fd, int timeout, const void* data, int data_len) {
  return socketTimed(fd, timeout, const_cast<void*>(data), data_len, true);
}

int SOCKETRECV_WITH_TIMEOUT(int fd, int timeout, void* buf, int buf_len) {
  return socketTimed(fd, timeout, buf, buf_len, false);
}

// One SSL read or write with the timed-wait rules; isWrite picks the messages and codes.
static int sslTimed(int fd, SSL* ssl, int timeout, void* buf, int len, bool isWrite) {
  const int failCode = isWrite ? -1025 : -1026;
  const int timeCode = isWrite ? -1062 : -1063;
  auto op = [&]() {
    ERR_clear_error();
    return isWrite ? SSL_write(ssl, buf, len) : SSL_read(ssl, buf, len);
  };
  if (!ssl) {
    ZLOG(isWrite ? "SSLSEND_WITH_TIMEOUT: SSL_write" : "SSLRECV_WITH_TIMEOUT: SSL_read", failCode);
    return failCode;
  }
  if (len == 0) return 0;
  int r = op();
  if (r > 0) return r;
  int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (timeout == -1) {
    if (r == 0) return 0;
    ZLOG(isWrite ? "SSLSEND_WITH_TIMEOUT: SSL_write(Blocking)" : "SSLRECV_WITH_TIMEOUT: SSL_read(Blocking)", err);
    return failCode;
  }
  if (!sslRetry(err)) {
    if (r == 0) return 0;
    ZLOG(isWrite ? "SSLSEND_WITH_TIMEOUT: SSL_write" : "SSLRECV_WITH_TIMEOUT: SSL_read", failCode);
    return failCode;
  }
  long long start = zepl::nowMs();
  while (true) {
    int w = zepl::waitFd(fd, sslWaitEvents(err), secondsLeft(timeout, start));
    if (w < 0) {
      ZLOG(isWrite ? "SSLSEND_WITH_TIMEOUT: SSL_write" : "SSLRECV_WITH_TIMEOUT: SSL_read", failCode);
      return failCode;
    }
    if (w == 0) {
      ZLOG(isWrite ? "SSLSEND_WITH_TIMEOUT: SSL_write timeout" : "SSLRECV_WITH_TIMEOUT: SSL_read timeout", timeCode);
      return timeCode;
    }
    r = op();
    if (r > 0) return r;
    err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_ZERO_RETURN || (r == 0 && !sslRetry(err))) return 0;
    if (!sslRetry(err)) {
      ZLOG(isWrite ? "SSLSEND_WITH_TIMEOUT: SSL_write" : "SSLRECV_WITH_TIMEOUT: SSL_read", failCode);
      return failCode;
    }
    if (timeUp(timeout, start)) {
      ZLOG(isWrite ? "SSLSEND_WITH_TIMEOUT: SSL_write" : "SSLRECV_WITH_TIMEOUT: SSL_read", timeCode);
      return timeCode;
    }
  }
}

int SSLSEND_WITH_TIMEOUT(int fd, SSL* ssl, int timeout, const void* data, int data_len) {
  return sslTimed(fd, ssl, timeout, const_cast<void*>(data), data_len, true);
}

int SSLRECV_WITH_TIMEOUT(int fd, SSL* ssl, int timeout, void* buf, int buf_len) {
  return sslTimed(fd, ssl, timeout, buf, buf_len, false);
}

namespace {

// ZEPL_Send and ZEPL_Recv differ only in direction, log texts and codes.
struct Transfer {
  bool isWrite;
  const char *badHandle, *badData, *badLen, *plainFailed, *sslFailed;
  int badDataCode, badLenCode;
};
const Transfer kSend = {true,
                        "ZEPL_Send: Invalid conn_handle",
                        "ZEPL_Send: Invalide data",
                        "ZEPL_Send: Invalide data_len",
                        "ZEPL_Send: SOCKETSEND_WITH_TIMEOUT",
                        "ZEPL_Send: SSLSEND_WITH_TIMEOUT",
                        -1048,
                        -1049};
const Transfer kRecv = {false,
                        "ZEPL_Recv: Invalid conn_handle",
                        "ZEPL_Recv: Invalide buf",
                        "ZEPL_Recv: Invalide buf_len",
                        "ZEPL_Recv: SOCKETRECV_WITH_TIMEOUT",
                        "ZEPL_Recv: SSLRECV_WITH_TIMEOUT",
                        -1050,
                        -1051};

int transfer(const Transfer& t, ZEPL_CONN_HANDLE* h, void* data, int len) {
  if (!h) {
    ZLOG(t.badHandle, -1014);
    return -1014;
  }
  if (!data) {
    ZLOG(t.badData, t.badDataCode);
    return t.badDataCode;
  }
  if (len < 0) {
    ZLOG(t.badLen, t.badLenCode);
    return t.badLenCode;
  }
  applyHandleBlocking(h);
  int r;
  if (h->state == ZEPL_STATE_PLAIN || h->state == ZEPL_STATE_HTTP) {
    r = socketTimed(h->fd, h->timeout, data, len, t.isWrite);
    if (r < 0) ZLOG(t.plainFailed, r);
  } else if (h->state == ZEPL_STATE_SSL || h->state == ZEPL_STATE_SSL_HTTP) {
    r = sslTimed(h->fd, h->ssl, h->timeout, data, len, t.isWrite);
    if (r < 0) ZLOG(t.sslFailed, r);
  } else {
    ZLOG(t.badHandle, -1014);
    return -1014;
  }
  return r;
}

}  // namespace

int ZEPL_Send(ZEPL_CONN_HANDLE* conn_handle, const void* data, int data_len) {
  return transfer(kSend, conn_handle, const_cast<void*>(data), data_len);
}

int ZEPL_Recv(ZEPL_CONN_HANDLE* conn_handle, void* buf, int buf_len) {
  return transfer(kRecv, conn_handle, buf, buf_len);
}

int ZEPL_NBX_HTTP_Reply(ZEPL_CONN_HANDLE* conn_handle, int content_length) {
  if (!conn_handle) return -1014;
  char hdr[128];
  int n = std::snprintf(hdr, sizeof hdr, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", content_length);
  int saved = conn_handle->timeout;
  conn_handle->timeout = -1;
  int r = ZEPL_Send(conn_handle, hdr, n);
  conn_handle->timeout = saved;
  return r < 0 ? -1114 : 0;
}

int ZEPL_NBX_GetLength(ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) return -1014;
  return conn_handle->content_length;
}

int ZEPL_Close(ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Close: invalid conn_handle", -1014);
    return -1014;
  }
  ZEPL_CONN_HANDLE* h = conn_handle;
  if (h->ssl) {
    SSL_free(h->ssl);
    h->ssl = nullptr;
  }
  if (h->fd != -1) {
    if (close(h->fd) != 0 && errno != EINTR) {
      ZLOG("ZEPL_Close: fail to close socket connection", -1023);
      h->fd = -1;
      return -1023;
    }
    h->fd = -1;
  }
  if (h->proxy_fd != -1) {
    if (close(h->proxy_fd) != 0 && errno != EINTR) {
      ZLOG("ZEPL_Close: fail to close proxy socket connection", -1023);
      h->proxy_fd = -1;
      return -1023;
    }
    h->proxy_fd = -1;
  }
  std::free(h->recv_buf);
  std::free(h->send_buf);
  h->recv_buf = h->send_buf = nullptr;
  h->recv_buf_size = h->send_buf_size = 0;
  std::free(h);
  return 0;
}

int ZEPL_Conn_Set_Timeout(int seconds, ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Conn_Set_Timeout: Invalid conn_handle", -1014);
    return -1014;
  }
  if (seconds < -1) {
    ZLOG("ZEPL_Conn_Set_Timeout: Invalid timeout", -1061);
    return -1061;
  }
  conn_handle->timeout = seconds;
  return 0;
}

int ZEPL_Conn_Get_Timeout(int* seconds, ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Conn_Get_Timeout: Invalid conn_handle", -1014);
    return -1014;
  }
  if (!seconds) {
    ZLOG("ZEPL_Conn_Get_Timeout: Invalid timeout", -1061);
    return -1061;
  }
  *seconds = conn_handle->timeout;
  return 0;
}

int ZEPL_Set_SockBlocking(int blocking_tag, ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Set_SockBlocking: Invalid conn_handle", -1014);
    return -1014;
  }
  if (blocking_tag != 0 && blocking_tag != 1) {
    ZLOG("ZEPL_Set_SockBlocking: Invalid blocking_tag", -1009);
    return -1009;
  }
  int fl = fcntl(conn_handle->fd, F_GETFL, 0);
  if (fl < 0) {
    ZLOG("ZEPL_Set_SockBlocking: fcnt get flag", -1010);
    return -1010;
  }
  fl = blocking_tag ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (fcntl(conn_handle->fd, F_SETFL, fl) < 0) {
    ZLOG("ZEPL_Set_SockBlocking: fcntl set flag", -1010);
    return -1010;
  }
  return 0;
}

int ZEPL_CONN_INIT(ZEPL_CONN_HANDLE_SET** set) {
  if (!set) {
    ZLOG("CONN_INIT: Invalid conn_handle_set", -1060);
    return -1060;
  }
  *set = static_cast<ZEPL_CONN_HANDLE_SET*>(std::calloc(1, sizeof(ZEPL_CONN_HANDLE_SET)));
  if (!*set) {
    ZLOG("CONN_INIT:malloc", -1047);
    return -1047;
  }
  return 0;
}

int ZEPL_CONN_FREE(ZEPL_CONN_HANDLE_SET* set) {
  if (!set) {
    ZLOG("CONN_FREE: Invalid conn_handle_set", -1060);
    return -1060;
  }
  std::free(set);
  return 0;
}

int ZEPL_CONN_COPY(ZEPL_CONN_HANDLE_SET* dst, const ZEPL_CONN_HANDLE_SET* src) {
  if (!dst || !src) {
    ZLOG("CONN_COPY: Invalid conn_handle_set", -1060);
    return -1060;
  }
  std::memcpy(dst, src, sizeof *dst);
  return 0;
}

void ZEPL_CONN_ZERO(ZEPL_CONN_HANDLE_SET* set) {
  if (set) std::memset(set, 0, sizeof *set);
}

}  // extern "C"

namespace zepl {

void setAdd(int fd, ZEPL_CONN_HANDLE_SET* set) {
  if (!set || !fdFits(fd)) return;
  set->bits[fd / 32] |= 1u << (fd % 32);
  if (fd > set->max_fd) set->max_fd = fd;
}

void setRemove(int fd, ZEPL_CONN_HANDLE_SET* set) {
  if (!set || !fdFits(fd)) return;
  set->bits[fd / 32] &= ~(1u << (fd % 32));
  if (fd == set->max_fd) {
    int m = 0;
    for (int d = fd - 1; d >= 0; --d)
      if (set->bits[d / 32] & (1u << (d % 32))) {
        m = d;
        break;
      }
    set->max_fd = m;
  }
}

bool setHas(int fd, const ZEPL_CONN_HANDLE_SET* set) {
  return set && fdFits(fd) && (set->bits[fd / 32] & (1u << (fd % 32)));
}

// select over up to three sets with the library's timeout rules.
int selectSets(ZEPL_CONN_HANDLE_SET* r, ZEPL_CONN_HANDLE_SET* w, ZEPL_CONN_HANDLE_SET* e, int* timeout,
               const char* failMsg) {
  int n = 0;
  for (auto* s : {r, w, e})
    if (s && s->max_fd > n) n = s->max_fd;
  bool any = setHasMembers(r) || setHasMembers(w) || setHasMembers(e);
  if (n >= kMaxFd) n = kMaxFd - 1;
  if (!any) {
    if (timeout) {
      if (*timeout > 0) {
        timespec ts{*timeout, 0};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
      }
      return -1031;
    }
    while (true) sleep(10000);
  }
  auto fs = [](ZEPL_CONN_HANDLE_SET* s) { return s ? reinterpret_cast<fd_set*>(s->bits) : nullptr; };
  int rc;
  if (timeout) {
    timeval tv{*timeout < 0 ? 0 : *timeout, 0};
    rc = select(n + 1, fs(r), fs(w), fs(e), &tv);
    *timeout = int(tv.tv_sec);
  } else {
    rc = select(n + 1, fs(r), fs(w), fs(e), nullptr);
  }
  if (rc == 0) return -1031;
  if (rc < 0) {
    ZLOG(failMsg, -1056);
    return -1056;
  }
  return 0;
}

}  // namespace zepl

extern "C" {

void ZEPL_CONN_SET(ZEPL_CONN_HANDLE* conn_handle, ZEPL_CONN_HANDLE_SET* set) {
  if (conn_handle) zepl::setAdd(conn_handle->fd, set);
}

void ZEPL_CONN_CLR(ZEPL_CONN_HANDLE* conn_handle, ZEPL_CONN_HANDLE_SET* set) {
  if (conn_handle) zepl::setRemove(conn_handle->fd, set);
}

int ZEPL_CONN_ISSET(ZEPL_CONN_HANDLE* conn_handle, ZEPL_CONN_HANDLE_SET* set) {
  return conn_handle && zepl::setHas(conn_handle->fd, set) ? 1 : 0;
}

int ZEPL_Select(ZEPL_CONN_HANDLE_SET* rset, ZEPL_CONN_HANDLE_SET* wset, ZEPL_CONN_HANDLE_SET* eset, int* timeout) {
  if (!rset && !wset && !eset) {
    ZLOG("ZEPL_Select: No valid conn_handle_set", -1060);
    return -1060;
  }
  return zepl::selectSets(rset, wset, eset, timeout, "ZEPL_Select: select() fail");
}

}  // extern "C"
