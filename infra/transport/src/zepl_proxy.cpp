// Tunnels through SOCKS4, SOCKS5 and HTTP CONNECT proxies, and the HTTP
// response-header parser they share with the HTTP client.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zepl_internal.h"

extern "C" {

const ZEPL_REPLY_TEXT socks4_rep_strings[5] = {
    {0, "UNKNOWN REPLY"},
    {90, "SOCKS4_REP_GRANTED"},
    {91, "SOCKS4_REP_FAILED: request rejected or failed"},
    {92, "SOCKS4_REP_CANNOT_CONNECT: SOCKS cannot connect to identd on the clinet"},
    {93, "SOCKS4_REP_UID_ERROR: The client program and identd report different user-ids"},
};
const ZEPL_REPLY_TEXT socks5_method_strings[5] = {
    {0, "UNKNOWN METHOD"},
    {0, "SOCKS5_METHOD_NONE"},
    {1, "SOCKS5_METHOD_GSSAPI"},
    {2, "SOCKS5_METHOD_USER"},
    {255, "SOCKS5_METHOD_NOT_ACCEPT"},
};
const ZEPL_REPLY_TEXT socks5_rep_strings[10] = {
    {0, "UNKNOWN REPLY"},
    {0, "SOCKS5_REP_ok"},
    {1, "SOCKS5_REP_FAIL: general SOCKS server failure"},
    {2, "SOCKS5_REP_NOT_ALLOWED: Connection not allowed by ruleset"},
    {3, "SOCKS5_REP_NET_UNREACHABLE: Network unreachable"},
    {4, "SOCKS5_REP_HOST_UNREACHABLE: Host unreachable"},
    {5, "SOCKS5_REP_CONNECT_REFUSED: Connection refused"},
    {6, "SOCKS5_REP_TTL_EXPIRED: TTL expired"},
    {7, "SOCKS5_REP_CMD_UNSUPPORTED: Command not supported"},
    {8, "SOCKS5_REP_AYTP_UNSUPPORTED: Address type not supported"},
};

static const char* lookup(const ZEPL_REPLY_TEXT* t, int n, int code) {
  for (int i = n - 1; i >= 1; --i)
    if (t[i].code == code) return t[i].text;
  return t[0].text;
}

const char* socks4_rep_string(int code) { return lookup(socks4_rep_strings, 5, code); }
const char* socks5_method_string(int code) { return lookup(socks5_method_strings, 5, code); }
const char* socks5_rep_string(int code) { return lookup(socks5_rep_strings, 10, code); }

}  // extern "C"

namespace zepl {

int exchangeTimeout(const ZEPL_CONN_HANDLE* h) {
  if (h && h->timeout != -1) return h->timeout;
  return g_connect_timeout.load();
}

// Sends all of data; timeout -1 waits as long as it takes. 0 or -1 (-2 time out).
int sendExact(int fd, const void* data, int len, int timeout) {
  const char* p = static_cast<const char*>(data);
  long long start = nowMs();
  int off = 0;
  while (off < len) {
    if (timeout >= 0) {
      long long left = (long long)timeout * 1000 - (nowMs() - start);
      if (left < 0) return -2;
      pollfd pf{fd, POLLOUT, 0};
      int r = poll(&pf, 1, int(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) return -2;
    }
    ssize_t w = send(fd, p + off, size_t(len - off), MSG_NOSIGNAL | (timeout >= 0 ? MSG_DONTWAIT : 0));
    if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (w <= 0) return -1;
    off += int(w);
  }
  return 0;
}

// Receives exactly len bytes; 0, -1 (error or closed) or -2 (time out).
int recvExact(int fd, void* buf, int len, int timeout) {
  char* p = static_cast<char*>(buf);
  long long start = nowMs();
  int off = 0;
  while (off < len) {
    if (timeout >= 0) {
      long long left = (long long)timeout * 1000 - (nowMs() - start);
      if (left < 0) return -2;
      pollfd pf{fd, POLLIN, 0};
      int r = poll(&pf, 1, int(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) return -2;
    }
    ssize_t n = recv(fd, p + off, size_t(len - off), timeout >= 0 ? MSG_DONTWAIT : 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return -1;
    off += int(n);
  }
  return 0;
}

int socks5Method(int fd, const unsigned char* methods, int nmethods, unsigned char* chosen, int timeout) {
  if (nmethods < 1 || nmethods > 255 || !methods) return -1;
  unsigned char req[257];
  req[0] = 5;
  req[1] = (unsigned char)nmethods;
  std::memcpy(req + 2, methods, size_t(nmethods));
  if (sendExact(fd, req, 2 + nmethods, timeout) != 0) {
    ZLOG("socks5_send_method: SOCKETSEND", -1);
    return -1;
  }
  unsigned char rep[2];
  if (recvExact(fd, rep, 2, timeout) != 0) {
    ZLOG("socks5_recv_method: recv", -1);
    return -1;
  }
  if (rep[0] != 5) {
    ZLOG("socks5_recv_method: incompatable server version", -1);
    return -1;
  }
  if (chosen) *chosen = rep[1];
  return 0;
}

int socks5Auth(int fd, const char* user, const char* password, int timeout) {
  if (!user) user = "";
  if (!password) password = "";
  size_t ul = std::strlen(user), pl = std::strlen(password);
  if (ul > 255 || pl > 255) return -1;
  unsigned char req[513];
  size_t n = 0;
  req[n++] = 1;
  req[n++] = (unsigned char)ul;
  std::memcpy(req + n, user, ul);
  n += ul;
  req[n++] = (unsigned char)pl;
  std::memcpy(req + n, password, pl);
  n += pl;
  int rc = sendExact(fd, req, int(n), timeout);
  std::memset(req, 0, sizeof req);
  if (rc != 0) {
    ZLOG("socks5_auth_user: SOCKETSEND", -1);
    return -1;
  }
  unsigned char rep[2];
  rc = recvExact(fd, rep, 2, timeout);
  if (rc != 0) {
    ZLOG(rc == -1 ? "socks5_auth_user: SOCKETRECV" : "socks5_auth_user: SOCKETRECV ret!=2", -1);
    return -1;
  }
  if (rep[1] != 0) {
    ZLOG("socks5_auth_name: login failed", -1);
    return -1;
  }
  return 0;
}

int socks5Request(int fd, int cmd, int atyp, const void* addr, int port, unsigned char* rep, sockaddr_in* bound,
                  int timeout) {
  unsigned char req[262];
  size_t n = 0;
  req[n++] = 5;
  req[n++] = (unsigned char)cmd;
  req[n++] = 0;
  req[n++] = (unsigned char)atyp;
  if (atyp == 1) {
    std::memcpy(req + n, addr, 4);
    n += 4;
  } else if (atyp == 3) {
    const char* host = static_cast<const char*>(addr);
    size_t hl = host ? std::strlen(host) : 0;
    if (hl > 255) return -1;
    req[n++] = (unsigned char)hl;
    std::memcpy(req + n, host, hl);
    n += hl;
  } else {
    return -1;
  }
  req[n++] = (unsigned char)((port >> 8) & 0xff);
  req[n++] = (unsigned char)(port & 0xff);
  if (sendExact(fd, req, int(n), timeout) != 0) {
    ZLOG("socks5_send_request: SOCKETSEND", -1);
    return -1;
  }
  unsigned char head[4];
  if (recvExact(fd, head, 4, timeout) != 0) {
    ZLOG("socks5_recv_request: SOCKETRECV", -1);
    return -1;
  }
  if (head[0] != 5) {
    ZLOG("socks5_recv_request: incompatable server version", -1);
    return -1;
  }
  if (rep) *rep = head[1];
  if (head[1] != 0) {
    ZLOG("socks5_recv_request: rep=", head[1]);
    return -1;
  }
  if (head[3] != 1) {
    ZLOG("socks5_recv_request: unknown address type", -1);
    return -1;
  }
  unsigned char tail[6];
  if (recvExact(fd, tail, 6, timeout) != 0) {
    ZLOG("socks5_recv_request: SOCKETRECV", -1);
    return -1;
  }
  if (bound) {
    std::memset(bound, 0, sizeof *bound);
    bound->sin_family = AF_INET;
    std::memcpy(&bound->sin_addr, tail, 4);
    std::memcpy(&bound->sin_port, tail + 4, 2);
  }
  return 0;
}

int socks4Request(int fd, int cmd, int atyp, const char* host, int port, unsigned char* rep, sockaddr_in* bound,
                  const char* user, unsigned char* version, int timeout) {
  in_addr dst;
  if (!resolveIPv4(host, &dst)) {
    ZLOG("socks4_connect: Destination IP error", 0);
    ZLOG(host ? host : "", 0);
    return -1029;
  }
  std::string req;
  req += char(4);
  req += char(cmd);
  req += char((port >> 8) & 0xff);
  req += char(port & 0xff);
  req.append(reinterpret_cast<const char*>(&dst.s_addr), 4);
  if (user) req += user;
  req += '\0';
  if (sendExact(fd, req.data(), int(req.size()), timeout) != 0) {
    ZLOG("socks4_send_request: SOCKETSEND", -1);
    return -1;
  }
  unsigned char r[8];
  std::memset(r, 0xFF, sizeof r);
  if (recvExact(fd, r, 8, timeout) != 0) {
    ZLOG("socks4_recv_request: SOCKETRECV", -1);
    return -1;
  }
  if (r[0] != 0) {
    if (version) *version = r[0];
    ZLOG("socks4_recv_request: incompatable server version", -1064);
    return -1064;
  }
  if (rep) *rep = r[1];
  if (r[1] != 90) {
    ZLOG("socks4_recv_request: rep=", r[1]);
    return -1;
  }
  if (bound) {
    std::memset(bound, 0, sizeof *bound);
    bound->sin_family = AF_INET;
    std::memcpy(&bound->sin_port, r + 2, 2);
    std::memcpy(&bound->sin_addr, r + 4, 4);
  }
  (void)atyp;
  return 0;
}

// Connects fd to the proxy; 0, -1059 (no address) or -1012.
int connectProxy(int fd, const ZEPL_PROXY_INFO* proxy, const char* ipMsg, const char* connMsg) {
  char host[sizeof proxy->host];
  std::memcpy(host, proxy->host, sizeof host);
  host[sizeof host - 1] = 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!resolveIPv4(host, &sa.sin_addr)) {
    ZLOG(ipMsg, -1059);
    ZLOG(host, 0);
    return -1059;
  }
  sa.sin_port = htons(uint16_t(proxy->port & 0xFFFF));
  if (connect_nonb(fd, &sa, sizeof sa) == -1) {
    ZLOG(connMsg, -1012);
    return -1012;
  }
  return 0;
}

bool socksCredentialsFit(const ZEPL_PROXY_INFO* proxy) {
  return (!proxy->user || std::strlen(proxy->user) <= 255) && (!proxy->password || std::strlen(proxy->password) <= 255);
}

}  // namespace zepl

using namespace zepl;

extern "C" {

int socks4_do_request(int fd, int cmd, int atyp, const char* host, int port, unsigned char* rep, sockaddr_in* bound,
                      const char* user, unsigned char* version) {
  return socks4Request(fd, cmd, atyp, host, port, rep, bound, user, version, -1);
}

int socks5_do_method(int fd, const unsigned char* methods, int nmethods, unsigned char* chosen) {
  return socks5Method(fd, methods, nmethods, chosen, -1);
}

int socks5_auth_user(int fd, const char* user, const char* password) { return socks5Auth(fd, user, password, -1); }

int socks5_do_request(int fd, int cmd, int atyp, const void* addr, int port, unsigned char* rep, sockaddr_in* bound) {
  return socks5Request(fd, cmd, atyp, addr, port, rep, bound, -1);
}

int socks4_connect(ZEPL_CONN_HANDLE* h, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote, unsigned char* wrong_version) {
  if (!h || !proxy || !remote) return -1013;
  int rc = connectProxy(h->fd, proxy, "socks4_connect: Proxy IP error", "socks4_connect: SOCKETCONNECT");
  if (rc != 0) return rc;
  char host[sizeof remote->host];
  std::memcpy(host, remote->host, sizeof host);
  host[sizeof host - 1] = 0;
  unsigned char rep = 0;
  sockaddr_in bound;
  rc = socks4Request(h->fd, 1, 1, host, int(remote->port & 0xFFFF), &rep, &bound, proxy->user, wrong_version,
                     exchangeTimeout(h));
  if (rc != 0) {
    ZLOG(rep != 0 && rep != 90 ? "socks4_connect: request failed" : "socks4_connect: do_request", -1013);
    return -1013;
  }
  return 0;
}

int socks5_connect(ZEPL_CONN_HANDLE* h, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote) {
  if (!h || !proxy || !remote) return -1013;
  char host[sizeof remote->host];
  std::memcpy(host, remote->host, sizeof host);
  host[sizeof host - 1] = 0;
  // Texts that do not fit their length byte are refused before anything is sent.
  if (!socksCredentialsFit(proxy) || std::strlen(host) > 255) {
    ZLOG("socks5_connect: user, password or host too long", -1013);
    return -1013;
  }
  unsigned char methods[2] = {0x00, 0x02};
  int nmethods = proxy->user && proxy->password ? 2 : 1;
  int rc = connectProxy(h->fd, proxy, "socks5_connect: Proxy IP error", "socks5_connect: SOCKETCONNECT");
  if (rc != 0) return rc;
  int timeout = exchangeTimeout(h);
  unsigned char chosen = 0;
  if (socks5Method(h->fd, methods, nmethods, &chosen, timeout) != 0) {
    ZLOG("socks5_connect: do_method\n", -1013);
    return -1013;
  }
  if (chosen == 2) {
    const char* user = proxy->user ? proxy->user : "";
    const char* pass = proxy->user && proxy->password ? proxy->password : "";
    if (socks5Auth(h->fd, user, pass, timeout) != 0) {
      ZLOG("socks5_connect: failed to login socks5 proxy", -1013);
      return -1013;
    }
  } else if (chosen == 255) {
    ZLOG("socks5_connect: server has no acceptable methods", -1013);
    return -1013;
  } else if (chosen != 0) {
    ZLOG("socks5_connect: unsupported method", -1013);
    return -1013;
  }
  unsigned char rep = 0;
  sockaddr_in bound;
  if (socks5Request(h->fd, 1, 3, host, int(remote->port & 0xFFFF), &rep, &bound, timeout) != 0) {
    ZLOG(rep != 0 ? "socks5_connect: request failed" : "socks5_connect: do_request", -1013);
    return -1013;
  }
  return 0;
}

}  // extern "C"

// ---- HTTP response headers ----

extern "C" {

void HTTP_Init(ZEPL_HTTP_STATE* s) {
  if (!s) return;
  std::memset(s, 0, sizeof *s);
  s->content_length = -1;
  s->keep_alive = 1;
}

void SkipWhite(char** p) {
  if (!p || !*p) return;
  while (**p == ' ' || **p == '\t' || **p == '\r' || **p == '\n') ++*p;
}

void SkipNonWhite(char** p) {
  if (!p || !*p) return;
  while (**p && **p != ' ' && **p != '\t' && **p != '\r' && **p != '\n') ++*p;
}

int CheckHeader(const char* buf, int len) {
  if (!buf || len < 1) return 0;
  static const char kStart[] = "HTTP/1.";
  int cmp = len < 7 ? len : 7;
  if (strncasecmp(buf, kStart, size_t(cmp)) != 0) return -1;
  if (len < 7) return 0;
  const char* end = buf + len;
  const char* p = static_cast<const char*>(std::memchr(buf, '\n', size_t(len)));
  if (!p) return 0;
  ++p;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (!lf) return 0;
    if (lf == p || (lf - p == 1 && *p == '\r')) return 1;
    p = lf + 1;
  }
  return 0;
}

}  // extern "C"

namespace {

// Copies a header value without CR or LF, at most cap - 1 characters.
void copyValue(char* dst, size_t cap, const char* v, size_t n) {
  size_t o = 0;
  for (size_t i = 0; i < n && o + 1 < cap; ++i)
    if (v[i] != '\r' && v[i] != '\n') dst[o++] = v[i];
  dst[o] = 0;
}

bool nameIs(const std::string& line, const char* name, std::string* value) {
  size_t n = std::strlen(name);
  if (line.size() < n || strncasecmp(line.c_str(), name, n) != 0) return false;
  size_t i = n;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  *value = line.substr(i);
  return true;
}

// A non-negative decimal that fits 31 bits; false otherwise.
bool parseLength(const std::string& v, int* out) {
  size_t i = 0;
  if (i >= v.size() || !std::isdigit((unsigned char)v[i])) return false;
  long long x = 0;
  while (i < v.size() && std::isdigit((unsigned char)v[i])) {
    x = x * 10 + (v[i] - '0');
    if (x > INT_MAX) return false;
    ++i;
  }
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i != v.size()) return false;
  *out = int(x);
  return true;
}

}  // namespace

extern "C" int Check_HTTP_Response(char* buf, int len, ZEPL_HTTP_STATE* st) {
  if (!buf || !st || len < 1) {
    ZLOG("Check_HTTP_Response: HTTP status", -1108);
    return -1108;
  }
  st->status = 0;
  st->chunked = 0;
  st->content_length = -1;
  st->keep_alive = 1;
  st->etag[0] = 0;
  st->last_modified[0] = 0;
  if (st->header_copy) st->header_copy[0] = 0;
  bool http11 = len >= 8 && strncasecmp(buf, "HTTP/1.1", 8) == 0;
  if (!http11) st->keep_alive = 0;
  bool keptChallenge = false;
  size_t copyLen = 0;
  int pos = 0;
  bool first = true;
  while (pos < len) {
    const char* lf = static_cast<const char*>(std::memchr(buf + pos, '\n', size_t(len - pos)));
    int lineEnd = lf ? int(lf - buf) : len;
    int next = lf ? lineEnd + 1 : len;
    std::string line(buf + pos, size_t(lineEnd - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (st->header_copy) {
      size_t add = size_t(next - pos);
      if (copyLen + add < 4096) {
        std::memcpy(st->header_copy + copyLen, buf + pos, add);
        copyLen += add;
        st->header_copy[copyLen] = 0;
      }
    }
    if (!lf) break;  // no complete line: the header has not ended
    pos = next;
    if (first) {
      first = false;
      size_t i = 0;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      int code = 0;
      int digits = 0;
      while (i < line.size() && std::isdigit((unsigned char)line[i]) && digits < 4) {
        code = code * 10 + (line[i] - '0');
        ++i;
        ++digits;
      }
      if (code == 0 || digits > 3) {
        ZLOG("Check_HTTP_Response: HTTP status", -1108);
        return -1108;
      }
      st->status = -(2000 + code);
      if (code == 407) st->challenge_origin = 2;
      if (code == 401) {
        st->challenge_origin = 1;
        if (st->via_proxy) {
          st->scheme = 0;
          st->ntlm_challenge[0] = 0;
        }
      }
      if (code == 304) st->content_length = 0;
      continue;
    }
    if (line.empty()) {
      int body = len - pos;
      std::memmove(buf, buf + pos, size_t(body));
      if (st->challenge_origin != 0 && !keptChallenge && st->scheme == 0 &&
          (st->status == -2401 || st->status == -2407))
        std::memset(st->challenges, 0, 2);
      return body;
    }
    std::string v;
    bool www = nameIs(line, "WWW-Authenticate:", &v);
    if (www || nameIs(line, "Proxy-Authenticate:", &v)) {
      if (st->scheme != 0) {
        char* p = v.data();
        SkipNonWhite(&p);
        SkipWhite(&p);
        copyValue(st->ntlm_challenge, sizeof st->ntlm_challenge, p, std::strlen(p));
      } else if (!keptChallenge) {
        char entry[sizeof st->challenges];
        copyValue(entry, sizeof entry - 1, v.data(), v.size());
        entry[std::strlen(entry) + 1] = 0;
        if (ValidateAuthenticationMethods(entry)) {
          std::memcpy(st->challenges, entry, std::strlen(entry) + 2);
          keptChallenge = true;
          if (www && st->via_proxy && strncasecmp(entry, "NTLM", 4) == 0 && std::strlen(entry) > 7) {
            char* p = entry + 4;
            SkipWhite(&p);
            copyValue(st->ntlm_challenge, sizeof st->ntlm_challenge, p, std::strlen(p));
            st->scheme = 1;
          }
        }
      }
    } else if (nameIs(line, "Content-Length:", &v)) {
      int n;
      if (!parseLength(v, &n)) {
        ZLOG("Check_HTTP_Response: Content-Length", -1106);
        return -1106;
      }
      st->content_length = n;
    } else if (nameIs(line, "Connection:", &v) || nameIs(line, "Proxy-Connection:", &v)) {
      bool conn = strncasecmp(line.c_str(), "Connection:", 11) == 0;
      if (http11) {
        if (strncasecmp(v.c_str(), "close", 5) == 0) st->keep_alive = 0;
      } else {
        if (strncasecmp(v.c_str(), "Keep-Alive", 10) == 0) st->keep_alive = 1;
        if (conn && strncasecmp(v.c_str(), "close", 5) == 0) st->keep_alive = 0;
      }
    } else if (nameIs(line, "Last-Modified:", &v)) {
      copyValue(st->last_modified, sizeof st->last_modified, v.data(), v.size());
    } else if (nameIs(line, "ETag:", &v)) {
      if (st->status == -2200) copyValue(st->etag, sizeof st->etag, v.data(), v.size());
    } else if (nameIs(line, "Transfer-Encoding:", &v)) {
      if (strncasecmp(v.c_str(), "chunked", 7) == 0) st->chunked = 1;
    } else if (nameIs(line, "Location:", &v)) {
      copyValue(st->location, sizeof st->location, v.data(), v.size());
    }
  }
  return 0;
}

namespace zepl {

// Receives a response header into buf (cap bytes, NUL kept): reads of what
// room is left until CheckHeader says it is complete. The byte count, or
// -1106 (or the receive's own code when keepCode).
int recvHeader(ZEPL_CONN_HANDLE* h, char* buf, int cap, const char* msg, bool keepCode) {
  std::memset(buf, 0, size_t(cap));
  int got = 0;
  while (true) {
    int room = cap - 1 - got;
    if (room <= 0) {
      ZLOG(msg, -1106);
      return -1106;
    }
    int r = ZEPL_Recv(h, buf + got, room);
    if (r < 1) {
      ZLOG(msg, got);
      return keepCode && r < 0 ? r : -1106;
    }
    got += r;
    int c = CheckHeader(buf, got);
    if (c == 1) return got;
    if (c < 0) {
      ZLOG(msg, -1106);
      return -1106;
    }
  }
}

}  // namespace zepl

// ---- HTTP CONNECT ----

namespace {

// Replaces the values of authorization lines, for the debug log.
std::string hideAuthorization(const std::string& req) {
  std::string out;
  size_t pos = 0;
  while (pos < req.size()) {
    size_t eol = req.find("\r\n", pos);
    if (eol == std::string::npos) eol = req.size();
    std::string line = req.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      if (strcasecmp(name.c_str(), "Proxy-Authorization") == 0 || strcasecmp(name.c_str(), "Authorization") == 0)
        line = name + ": (hidden)";
    }
    out += line;
    if (eol < req.size()) out += "\r\n";
    pos = eol + 2;
  }
  return out;
}

// Sets the handle's timeout (and socket mode) for an exchange and puts both back.
struct ExchangeTimeout {
  ZEPL_CONN_HANDLE* h;
  int saved;
  explicit ExchangeTimeout(ZEPL_CONN_HANDLE* handle) : h(handle), saved(handle->timeout) {
    h->timeout = zepl::exchangeTimeout(h);
  }
  ~ExchangeTimeout() {
    h->timeout = saved;
    zepl::setBlocking(h->fd, saved == -1);
  }
};

}  // namespace

namespace zepl {

std::string hiddenRequest(const std::string& req) { return hideAuthorization(req); }

}  // namespace zepl

extern "C" int Connect_HTTP_Proxy(ZEPL_CONN_HANDLE* h, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote,
                                  ZEPL_HTTP_STATE* st) {
  if (!h || !proxy || !remote || !st) return -1101;
  int savedState = h->state;
  h->state = ZEPL_STATE_HTTP;
  ExchangeTimeout bound(h);
  auto done = [&](int rc) {
    h->state = savedState;
    return rc;
  };
  char host[sizeof remote->host];
  std::memcpy(host, remote->host, sizeof host);
  host[sizeof host - 1] = 0;
  int port = int(remote->port & 0xFFFF);
  char req[4096];
  int n = std::snprintf(req, sizeof req,
                        "CONNECT %s:%d HTTP/1.1\r\nUser-Agent: VUZ_AZU\r\nAccept: */*\r\n"
                        "Proxy-Connection: Keep-Alive\r\nHost: %s:%d\r\nPragma: No-Cache\r\n",
                        host, port, host, port);
  if (n < 0 || n >= int(sizeof req)) {
    ZLOG("Connect_HTTP_Proxy: request too long", -1104);
    return done(-1104);
  }
  char target[300];
  std::snprintf(target, sizeof target, "%s:%d", host, port);
  const char* pass = proxy->password ? proxy->password : (proxy->user ? "" : nullptr);
  int a = AddAuthorizationHeader(req + n, int(sizeof req) - n, st->challenges, st->ntlm_challenge, proxy->user, pass,
                                 "CONNECT", target, "Proxy-Authorization:", &st->scheme);
  if (a < 0) {
    ZLOG("Connect_HTTP_Proxy: request too long", -1104);
    return done(-1104);
  }
  if (a == 0) {
    ZLOG("Connect_HTTP_Proxy: AddAuthorizationHeader", -1103);
    return done(st->status < 0 ? st->status : -1103);
  }
  n = int(std::strlen(req));
  if (n + 2 >= int(sizeof req)) {
    ZLOG("Connect_HTTP_Proxy: request too long", -1104);
    return done(-1104);
  }
  std::memcpy(req + n, "\r\n", 3);
  n += 2;
  ZLOG(hideAuthorization(std::string(req, size_t(n))).c_str(), 0);
  int off = 0;
  while (off < n) {
    int w = SOCKETSEND_WITH_TIMEOUT(h->fd, h->timeout, req + off, n - off);
    if (w < 0) {
      ZLOG("Connect_HTTP_Proxy: SOCKETSEND_WITH_TIMEOUT", -1104);
      return done(-1104);
    }
    off += w;
  }
  OPENSSL_cleanse(req, sizeof req);
  char buf[8192];
  int got = recvHeader(h, buf, sizeof buf, "Connect_HTTP_Proxy:Recv", false);
  if (got < 0) return done(got);
  ZLOG(buf, 0);
  int body = Check_HTTP_Response(buf, got, st);
  if (body < 0) {
    ZLOG("Connect_HTTP_Proxy: Check_HTTP_Response", body);
    return done(body);
  }
  if (st->status == -2200) return done(0);
  int length = st->chunked ? 0 : st->content_length;
  if (st->chunked || length != 0) drainBody(h, buf, body, st->chunked, length);
  return done(0);
}

extern "C" int http_connect(ZEPL_CONN_HANDLE* h, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote) {
  if (!h || !proxy || !remote) return -1101;
  if (proxy->type != 1) return -1113;
  ZEPL_HTTP_STATE* st = static_cast<ZEPL_HTTP_STATE*>(std::malloc(sizeof(ZEPL_HTTP_STATE)));
  if (!st) return -1102;
  HTTP_Init(st);
  auto finish = [&](int rc) {
    OPENSSL_cleanse(st, sizeof *st);
    std::free(st);
    return rc;
  };
  int rc = connectProxy(h->fd, proxy, "http_connect: Proxy IP address", "http_connect: SOCKETCONNECT");
  if (rc != 0) return finish(rc);
  int lastRc = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    lastRc = Connect_HTTP_Proxy(h, proxy, remote, st);
    if (st->status != -2407 || attempt == 3) break;
    if (attempt == 1 || st->keep_alive == 0) {
      st->scheme = 0;
      close(h->fd);
      h->fd = newSocket(SOCK_STREAM);
      if (h->fd < 0) {
        ZLOG("http_connect: SOCKETCREATE", -1003);
        return finish(-1003);
      }
      rc = connectProxy(h->fd, proxy, "http_connect: Proxy IP address", "http_connect: SOCKETCONNECT");
      if (rc != 0) return finish(rc);
    }
  }
  if (st->status == -2200) return finish(0);
  if (st->status != 0) return finish(st->status);
  return finish(lastRc < 0 ? lastRc : -1108);
}
