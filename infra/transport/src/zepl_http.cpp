// A small HTTP/1.1 client over connection handles: one request at a time,
// directly or through a proxy, plain or TLS, with resume of downloads.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "zepl_internal.h"

namespace {

constexpr int kRequestMax = 4096;
constexpr int kHeaderBuf = 8192;
constexpr int kChunkLineMax = 1024;

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

std::string noLineBreaks(const char* s) {
  std::string out;
  for (; s && *s; ++s)
    if (*s != '\r' && *s != '\n') out += *s;
  return out;
}

// Piece size of request bodies from zepl_http.cfg; 0 sends a body in one piece.
int sendPieceSize(bool ssl) {
  std::ifstream in("zepl_http.cfg");
  if (!in) return 0;
  const char* want = ssl ? "HTTPS_SEND_BUF" : "HTTP_SEND_BUF";
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (trim(line.substr(0, eq)) != want) continue;
    long kb = std::strtol(trim(line.substr(eq + 1)).c_str(), nullptr, 10);
    if (kb < 1 || kb > 1024 * 1024) return 0;
    ZLOG("nSendSize", int(kb * 1024));
    return int(kb * 1024);
  }
  return 0;
}

int sendAll(ZEPL_CONN_HANDLE* c, const char* p, int n) {
  int off = 0;
  while (off < n) {
    int w = ZEPL_Send(c, p + off, n - off);
    if (w <= 0) return w < 0 ? w : -1;
    off += w;
  }
  return 0;
}

// Takes one byte of the body: pending first, then the connection. 1, 0 closed, <0 error.
int nextByte(ZEPL_HTTP_HANDLE* h, char* out) {
  if (h->pending_count > 0) {
    *out = h->pending[0];
    std::memmove(h->pending, h->pending + 1, size_t(h->pending_count - 1));
    --h->pending_count;
    return 1;
  }
  return ZEPL_Recv(h->conn, out, 1);
}

// Reads a line up to LF (CR and LF dropped); false on error, close or a line too long.
bool readLine(ZEPL_HTTP_HANDLE* h, std::string* line) {
  line->clear();
  while (true) {
    char c;
    if (nextByte(h, &c) != 1) return false;
    if (c == '\n') break;
    if (c != '\r') *line += c;
    if (line->size() > size_t(kChunkLineMax)) return false;
  }
  return true;
}

std::string asctimeUtc(time_t t) {
  struct tm g;
  gmtime_r(&t, &g);
  char b[64];
  strftime(b, sizeof b, "%a %b %e %H:%M:%S %Y", &g);
  return b;
}

struct FileFacts {
  bool exists = false;
  long size = 0;
  time_t mtime = 0;
};

}  // namespace

extern "C" {

int GetChunkedSize(const char* line) {
  if (!line) return -1;
  long long v = 0;
  for (const char* p = line; *p; ++p) {
    if (*p == ' ' || *p == '\t') continue;
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else return -1;
    v = v * 16 + d;
    if (v > INT_MAX) return -1;
  }
  return int(v);
}

int ZEPL_HTTP_Initiate(ZEPL_HTTP_HANDLE** out, int timeout) {
  if (!out) {
    ZLOG("ZEPL_HTTP_Initiate: invalid http_handle", -1101);
    return -1101;
  }
  *out = nullptr;
  auto* h = static_cast<ZEPL_HTTP_HANDLE*>(std::calloc(1, sizeof(ZEPL_HTTP_HANDLE)));
  if (!h) {
    ZLOG("ZEPL_HTTP_Initiate:malloc", -1102);
    return -1102;
  }
  int rc = ZEPL_Socket_Initiate(1, 0, &h->conn);
  if (rc == 0) {
    rc = ZEPL_Conn_Set_Timeout(timeout, h->conn);
    if (rc != 0) ZEPL_Close(h->conn);
  }
  if (rc != 0) {
    std::free(h);
    return rc;
  }
  *out = h;
  return 0;
}

int ZEPL_HTTP_Close(ZEPL_HTTP_HANDLE* h) {
  if (!h) {
    ZLOG("ZEPL_HTTP_Close: invalid http_handle", -1101);
    return -1101;
  }
  if (h->conn) {
    int rc = ZEPL_Close(h->conn);
    if (rc != 0) {
      ZLOG("ZEPL_HTTP_Close: invalid ZEPL_Close", rc);
      return rc;
    }
  }
  std::free(h);
  return 0;
}

int ZEPL_HTTP_GetStatus(ZEPL_HTTP_HANDLE* h) { return h ? h->status : -1101; }

int ZEPL_HTTP_GetLength(ZEPL_HTTP_HANDLE* h) { return h && h->remaining > 0 ? h->remaining : -1115; }

int ZEPL_HTTP_SetResumeFileInfo(ZEPL_HTTP_HANDLE* h, const char* file_name) {
  if (!h) return -1101;
  if (!file_name) return -1107;
  h->download_file = file_name;
  return 0;
}

int ZEPL_HTTP_Recv(ZEPL_HTTP_HANDLE* h, char* buf, int len) {
  if (!h) return -1101;
  if (!buf || len < 1) return -1051;
  if (h->body_ended) return 0;
  if (!h->chunked) {
    int want = len;
    if (h->remaining > 0 && h->remaining < want) want = h->remaining;
    int n;
    if (h->pending_count > 0) {
      n = h->pending_count < want ? h->pending_count : want;
      std::memcpy(buf, h->pending, size_t(n));
      std::memmove(h->pending, h->pending + n, size_t(h->pending_count - n));
      h->pending_count -= n;
    } else {
      n = ZEPL_Recv(h->conn, buf, want);
      if (n < 0) {
        ZLOG("ZEPL_HTTP_Recv:ZEPL_Recv", -1106);
        return -1106;
      }
    }
    if (h->remaining > 0) {
      // The server closed before the length it announced: the body is cut.
      if (n == 0) {
        ZLOG("ZEPL_HTTP_Recv: body ended before its length", -1106);
        return -1106;
      }
      h->remaining -= n;
      if (h->remaining <= 0) h->body_ended = 1;
    } else if (n == 0) {
      h->body_ended = 1;
    }
    return n;
  }
  if (h->remaining == 0) {
    std::string line;
    if (!readLine(h, &line)) {
      ZLOG("ZEPL_HTTP_Recv:ZEPL_Recv Chunked Size", -1106);
      return -1106;
    }
    int size = GetChunkedSize(line.c_str());
    if (size < 0) {
      ZLOG("ZEPL_HTTP_Recv: Get Chunk size", -1106);
      return -1106;
    }
    if (size == 0) {
      h->body_ended = 1;
      return 0;
    }
    h->remaining = size;
  }
  int want = h->remaining < len ? h->remaining : len;
  int n;
  if (h->pending_count > 0) {
    n = h->pending_count < want ? h->pending_count : want;
    std::memcpy(buf, h->pending, size_t(n));
    std::memmove(h->pending, h->pending + n, size_t(h->pending_count - n));
    h->pending_count -= n;
  } else {
    n = ZEPL_Recv(h->conn, buf, want);
    if (n <= 0) {
      ZLOG("ZEPL_HTTP_Recv:ZEPL_Recv", -1106);
      return -1106;
    }
  }
  h->remaining -= n;
  if (h->remaining == 0) {
    char c1, c2;
    if (nextByte(h, &c1) != 1 || nextByte(h, &c2) != 1 || c1 != '\r' || c2 != '\n') {
      ZLOG("ZEPL_HTTP_Recv: chunk end", -1106);
      return -1106;
    }
  }
  return n;
}

char* CheckURL(const char* url, int* options) {
  if (!url) return nullptr;
  const char* p = url;
  if (strncasecmp(url, "http://", 7) == 0) {
    p = url + 7;
  } else if (strncasecmp(url, "https://", 8) == 0) {
    p = url + 8;
    if (options) *options |= ZEPL_HTTP_OPT_SSL;
  }
  return const_cast<char*>(std::strchr(p, '/'));
}

int StoreFileInfo(const char* modify_time, const char* etag, long length, const char* file_name) {
  if (!file_name) return 0;
  std::string path = std::string(file_name) + ".tag";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return 0;
  std::string mt = noLineBreaks(modify_time), et = noLineBreaks(etag);
  if (!mt.empty()) std::fprintf(f, "%s=%s\n", "Modify_Time", mt.c_str());
  std::fprintf(f, "%s=%s\n", "ETag", et.c_str());
  std::fprintf(f, "%s=%ld\n", "Length", length);
  return std::fclose(f) == 0 ? 1 : 0;
}

int QueryETag(char* modify_time, int modify_cap, char* etag, int etag_cap, long* length, const char* file_name) {
  if (modify_time && modify_cap > 0) modify_time[0] = 0;
  if (etag && etag_cap > 0) etag[0] = 0;
  if (length) *length = 0;
  if (!file_name) return 0;
  std::ifstream in(std::string(file_name) + ".tag");
  if (!in) return 0;
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    size_t cr = line.find_first_of("\r\n");
    if (cr != std::string::npos) line.resize(cr);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    if (k == "Modify_Time" && modify_time && modify_cap > 0) {
      std::snprintf(modify_time, size_t(modify_cap), "%s", v.c_str());
    } else if (k == "ETag" && etag && etag_cap > 0) {
      std::snprintf(etag, size_t(etag_cap), "%s", v.c_str());
      found = !v.empty();
    } else if (k == "Length" && length) {
      *length = std::strtol(v.c_str(), nullptr, 10);
    }
  }
  return found;
}

int MonthFromStr(const char* name) {
  static const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                    "jul", "aug", "sep", "oct", "nov", "dec"};
  if (!name) return 12;
  for (int i = 0; i < 12; ++i)
    if (strncasecmp(name, kMonths[i], 3) == 0) return i;
  return 12;
}

long FromHttpTime(const char* text) {
  if (!text) return -1;
  size_t n = std::strlen(text);
  auto num = [&](size_t at, size_t len, int* out) {
    if (at + len > n) return false;
    int v = 0;
    for (size_t i = 0; i < len; ++i) {
      char c = text[at + i];
      if (c == ' ' && i == 0 && len == 2) continue;
      if (!std::isdigit((unsigned char)c)) return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  struct tm t {};
  int day, year, hh, mm, ss, mon;
  if (n > 3 && text[3] == ' ') {
    if (n < 24 || !num(8, 2, &day) || !num(20, 4, &year) || !num(11, 2, &hh) || !num(14, 2, &mm) ||
        !num(17, 2, &ss))
      return -1;
    mon = MonthFromStr(text + 4);
  } else if (n > 3 && text[3] == ',') {
    if (n < 25 || !num(5, 2, &day) || !num(12, 4, &year) || !num(17, 2, &hh) || !num(20, 2, &mm) ||
        !num(23, 2, &ss))
      return -1;
    mon = MonthFromStr(text + 8);
  } else {
    const char* p = std::strstr(text, ", ");
    if (!p) return -1;
    size_t b = size_t(p - text) + 2;
    int yy;
    if (!num(b, 2, &day) || !num(b + 7, 2, &yy) || !num(b + 10, 2, &hh) || !num(b + 13, 2, &mm) ||
        !num(b + 16, 2, &ss) || b + 6 > n)
      return -1;
    mon = MonthFromStr(text + b + 3);
    year = yy < 51 ? 2000 + yy : 1900 + yy;
  }
  if (mon > 11 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return -1;
  t.tm_mday = day;
  t.tm_mon = mon;
  t.tm_year = year - 1900;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  return long(timegm(&t));
}

void ChangeResponseHeader(char* header, int room, int body_len) {
  if (!header || room < 1) return;
  char* te = nullptr;
  for (char* p = header; *p;) {
    if (strncasecmp(p, "Transfer-Encoding:", 18) == 0) {
      te = p;
      break;
    }
    char* lf = std::strchr(p, '\n');
    if (!lf) break;
    p = lf + 1;
  }
  if (!te) return;
  char* lf = std::strchr(te, '\n');
  std::string rest = lf ? std::string(lf + 1) : std::string();
  std::string repl = body_len > 0 ? "Content-Length:" + std::to_string(body_len) + "\r\n" : "";
  size_t head = size_t(te - header);
  if (head + repl.size() + rest.size() + 1 > size_t(room)) return;
  std::memcpy(te, repl.data(), repl.size());
  std::memcpy(te + repl.size(), rest.c_str(), rest.size() + 1);
}

}  // extern "C"

namespace zepl {

int drainBody(ZEPL_CONN_HANDLE* c, const char* pending, int pendingCount, int chunked, int contentLength) {
  std::unique_ptr<ZEPL_HTTP_HANDLE, void (*)(void*)> h(
      static_cast<ZEPL_HTTP_HANDLE*>(std::calloc(1, sizeof(ZEPL_HTTP_HANDLE))), std::free);
  if (!h) return -1102;
  h->conn = c;
  if (pendingCount > int(sizeof h->pending)) pendingCount = int(sizeof h->pending);
  std::memcpy(h->pending, pending, size_t(pendingCount));
  h->pending_count = pendingCount;
  h->chunked = chunked;
  h->remaining = chunked ? 0 : contentLength;
  if (!chunked && contentLength == 0) return 0;
  char buf[4096];
  while (true) {
    int n = ZEPL_HTTP_Recv(h.get(), buf, sizeof buf);
    if (n <= 0) return n;
  }
}

}  // namespace zepl

namespace {

struct Request {
  char text[kRequestMax];
  int len = 0;
  bool ok = true;
  Request() { text[0] = 0; }
  Request& add(const std::string& s) {
    if (!ok) return *this;
    if (len + int(s.size()) >= kRequestMax) {
      ok = false;
      return *this;
    }
    std::memcpy(text + len, s.c_str(), s.size() + 1);
    len += int(s.size());
    return *this;
  }
};

}  // namespace

extern "C" int ZEPL_HTTP_SendRequest(int method, int options, ZEPL_SSL_HANDLE* ssl_handle, const char* url,
                                     ZEPL_HTTP_SERVER* server, ZEPL_PROXY_INFO* proxy, const char* body, int body_len,
                                     const char* extra_headers, ZEPL_HTTP_HANDLE* hh) {
  if (!hh) {
    ZLOG("ZEPL_HTTP_SendRequest: invalid http_handle", -1101);
    return -1101;
  }
  if (options < 0) {
    ZLOG("ZEPL_HTTP_SendRequest: invalid http option", -1116);
    return -1116;
  }
  if (!server) return -1109;
  bool isPost = method == 1 || (method != 0 && body);
  std::string path;
  if (url) {
    const char* p = CheckURL(url, &options);
    if (!p) return -1117;
    path = p;
  } else {
    if (!isPost) return -1117;
    if (!body) return -1110;
    path = "/";
  }
  bool ssl = options & (ZEPL_HTTP_OPT_SSL | ZEPL_HTTP_OPT_SSL2);
  if (ssl && !ssl_handle) {
    ZLOG("ZEPL_HTTP_SendRequest: invalid SSL_handle", -1015);
    return -1015;
  }
  int piece = sendPieceSize(ssl);
  std::unique_ptr<ZEPL_HTTP_STATE, void (*)(void*)> stp(
      static_cast<ZEPL_HTTP_STATE*>(std::malloc(sizeof(ZEPL_HTTP_STATE))), std::free);
  if (!stp) return -1102;
  ZEPL_HTTP_STATE& st = *stp;
  HTTP_Init(&st);
  st.header_copy = hh->response_header;
  hh->pending_count = 0;
  hh->body_ended = 0;
  hh->chunked = 0;
  hh->remaining = 0;
  FileFacts file;
  if (hh->download_file && (options & (ZEPL_HTTP_OPT_CACHE | ZEPL_HTTP_OPT_RESUME))) {
    struct stat sb;
    if (stat(hh->download_file, &sb) == 0 && S_ISREG(sb.st_mode)) {
      file.exists = true;
      file.size = long(sb.st_size);
      file.mtime = sb.st_mtime;
    }
  }
  st.local_file = file.exists;
  if (body && body_len < 1) return -1105;
  hh->error_body[0] = 0;
  bool viaProxy = proxy && proxy->type == 1 && !ssl;
  st.via_proxy = viaProxy;
  char host[sizeof server->addr.host];
  std::memcpy(host, server->addr.host, sizeof host);
  host[sizeof host - 1] = 0;
  int port = int(server->addr.port & 0xFFFF);
  int tries = 3, serverTries = 3;
  bool first407 = true, first401ViaProxy = true, after401ViaProxy = false, noResume = false, first412 = true;
  char* hbuf = static_cast<char*>(std::malloc(kHeaderBuf));
  if (!hbuf) return -1102;
  std::unique_ptr<char, void (*)(void*)> hbufOwner(hbuf, std::free);

  while (true) {
    if (!hh->connected) {
      int rc;
      if (viaProxy) {
        ZEPL_REMOTE_ADDR pa{};
        std::memcpy(pa.host, proxy->host, sizeof pa.host);
        pa.host[sizeof pa.host - 1] = 0;
        pa.port = proxy->port;
        rc = ZEPL_Socket_Connect(&pa, nullptr, hh->conn);
      } else {
        rc = ZEPL_Socket_Connect(&server->addr, proxy && proxy->type != 0 ? proxy : nullptr, hh->conn);
      }
      if (rc != 0) {
        ZLOG("ZEPL_HTTP_SendRequest:ZEPL_Socket_Connect", rc);
        return rc;
      }
      hh->connected = 1;
      if (ssl) {
        rc = ZEPL_Nego_Send(ssl_handle, -1, hh->conn);
        if (rc != 0) {
          ZLOG("ZEPL_HTTP_SendRequest:ZEPL_Nego_Send", rc);
          return rc;
        }
      }
    }

    Request req;
    const char* verb = isPost ? "POST " : "GET ";
    if (viaProxy)
      req.add(std::string(verb) + "http://" + host + ":" + std::to_string(port) + path + " HTTP/1.1\r\n");
    else
      req.add(std::string(verb) + path + " HTTP/1.1\r\n");
    req.add("User-Agent: VUZ_AZU\r\nAccept: */*\r\n");
    req.add(std::string("Host: ") + host + ":" + std::to_string(port) + "\r\n");
    if (viaProxy) req.add("Proxy-Connection: Keep-Alive\r\n");
    req.add("Connection: Keep-Alive\r\n");
    if (isPost)
      req.add(path.find(".asp") != std::string::npos ? "Content-Type: application/x-www-form-urlencoded\r\n"
                                                      : "Content-Type: application/octet-stream\r\n");
    if (!(options & ZEPL_HTTP_OPT_CACHE)) req.add("Pragma: No-Cache\r\nCache-Control: No-Cache\r\n");
    if (viaProxy && hh->proxy_auth[0]) req.add(hh->proxy_auth);
    if (!req.ok) return -1104;
    if (st.challenges[0]) {
      bool server401 = st.challenge_origin == 1;
      const char* user = server401 ? server->user : (proxy ? proxy->user : nullptr);
      const char* pass = server401 ? server->password : (proxy ? proxy->password : nullptr);
      if (!server401 && user && !pass) pass = "";
      int before = req.len;
      int a = AddAuthorizationHeader(req.text + req.len, kRequestMax - req.len, st.challenges, st.ntlm_challenge, user,
                                     pass, isPost ? "POST" : "GET", path.c_str(),
                                     server401 ? "Authorization:" : "Proxy-Authorization:", &st.scheme);
      if (a < 0) return -1104;
      if (a == 0) {
        ZLOG("ZEPL_HTTP_SendRequest:AddAuthorizationHeader", -1103);
        return st.status < 0 ? st.status : -1103;
      }
      req.len = int(std::strlen(req.text));
      if (server401) {
        std::snprintf(st.saved_auth, sizeof st.saved_auth, "%s", req.text + before);
        if (viaProxy) {
          std::memset(st.challenges, 0, 2);
          st.ntlm_challenge[0] = 0;
          st.scheme = 0;
          tries = 3;
          if (--serverTries < 0) return st.status;
        }
      }
    }
    if (!isPost && file.exists && (options & (ZEPL_HTTP_OPT_CACHE | ZEPL_HTTP_OPT_RESUME)) && !noResume) {
      char mt[64], et[1024];
      long stored = 0;
      QueryETag(mt, sizeof mt, et, sizeof et, &stored, hh->download_file);
      std::string when = mt[0] ? std::string(mt) : asctimeUtc(file.mtime);
      if (stored < 1 || stored == file.size) {
        req.add("If-Modified-Since: " + when + "\r\n");
        if (et[0]) req.add(std::string("If-Match: ") + et + "\r\n");
      } else {
        req.add("Range: bytes=" + std::to_string(file.size) + "-\r\n");
        req.add("If-Range: " + (et[0] ? std::string(et) : when) + "\r\n");
      }
    }
    if (isPost && body) req.add("Content-Length: " + std::to_string(body_len) + "\r\n");
    if (extra_headers && *extra_headers) {
      std::string x = extra_headers;
      if (x.size() < 2 || x.compare(x.size() - 2, 2, "\r\n") != 0) x += "\r\n";
      req.add(x);
    }
    req.add("\r\n");
    if (!req.ok) {
      ZLOG("ZEPL_HTTP_SendRequest: request too long", -1104);
      return -1104;
    }
    ZLOG(zepl::hiddenRequest(std::string(req.text, size_t(req.len))).c_str(), 0);
    if (sendAll(hh->conn, req.text, req.len) != 0) {
      OPENSSL_cleanse(req.text, sizeof req.text);
      ZLOG("ZEPL_HTTP_SendRequest:ZEPL_Send", -1104);
      return -1104;
    }
    OPENSSL_cleanse(req.text, sizeof req.text);
    if (isPost && body) {
      int step = piece > 0 ? piece : body_len;
      for (int off = 0; off < body_len; off += step) {
        int n = body_len - off < step ? body_len - off : step;
        if (sendAll(hh->conn, body + off, n) != 0) {
          ZLOG("ZEPL_HTTP_SendRequest:ZEPL_Send", -1105);
          return -1105;
        }
      }
    }

    int got, bodyBytes;
    while (true) {
      got = zepl::recvHeader(hh->conn, hbuf, kHeaderBuf, "ZEPL_HTTP_SendRequest:Recv", true);
      if (got < 0) return got;
      bodyBytes = Check_HTTP_Response(hbuf, got, &st);
      while (bodyBytes >= 0 && st.status == -2100 && CheckHeader(hbuf, bodyBytes) == 1)
        bodyBytes = Check_HTTP_Response(hbuf, bodyBytes, &st);
      if (bodyBytes < 0) return bodyBytes;
      if (st.status != -2100) break;
    }
    hh->status = st.status;
    std::memcpy(hh->pending, hbuf, size_t(bodyBytes));
    hh->pending_count = bodyBytes;
    hh->chunked = st.chunked;
    hh->body_ended = 0;
    hh->remaining = st.chunked ? 0 : st.content_length;
    if (!st.chunked && st.content_length == 0) hh->body_ended = 1;

    if (st.status == -2200 || st.status == -2206) {
      if (hh->download_file && st.etag[0])
        StoreFileInfo(st.last_modified, st.etag, st.content_length > 0 ? st.content_length : 0, hh->download_file);
      return 0;
    }
    bool retry = (st.status == -2401 || st.status == -2407 || st.status == -2412) && tries > 0;
    if (!retry) {
      ZLOG("ZEPL_HTTP_SendRequest: HTTP Request", st.status);
      return st.status;
    }
    bool newConn = false;
    if (st.status == -2401 && viaProxy) {
      if (first401ViaProxy) {
        newConn = true;
        hh->proxy_auth[0] = 0;
        first401ViaProxy = false;
      }
      if (serverTries <= 0) return st.status;
      after401ViaProxy = true;
    } else if (st.status == -2407) {
      if (first407) {
        newConn = true;
        first407 = false;
      }
      if (st.saved_auth[0]) {
        std::snprintf(hh->proxy_auth, sizeof hh->proxy_auth, "%s", st.saved_auth);
        st.saved_auth[0] = 0;
      }
      if (after401ViaProxy) {
        newConn = true;
        tries = 3;
        after401ViaProxy = false;
      }
    } else if (st.status == -2412) {
      char* copy = st.header_copy;
      HTTP_Init(&st);
      st.header_copy = copy;
      st.via_proxy = viaProxy;
      noResume = true;
      newConn = true;
      // Once: a server that keeps answering 412 uses the tries up.
      if (first412) tries = 4;
      first412 = false;
    }
    --tries;
    if (!st.keep_alive || newConn) {
      st.scheme = 0;
      int timeout = hh->conn->timeout;
      // The new connection must check the same server name as the old one.
      char peer[sizeof hh->conn->peer_name];
      std::memcpy(peer, hh->conn->peer_name, sizeof peer);
      int rc = ZEPL_Close(hh->conn);
      hh->conn = nullptr;
      hh->connected = 0;
      if (rc != 0) {
        ZLOG("ZEPL_HTTP_SendRequest:ZEPL_Close", rc);
        return rc;
      }
      rc = ZEPL_Socket_Initiate(1, 0, &hh->conn);
      if (rc == 0) rc = ZEPL_Conn_Set_Timeout(timeout, hh->conn);
      if (rc == 0) rc = ZEPL_Set_Peer_Name(peer, hh->conn);
      if (rc != 0) {
        ZLOG("ZEPL_HTTP_SendRequest:ZEPL_Socket_Initiate", rc);
        return rc;
      }
    } else {
      size_t used = std::strlen(hh->error_body);
      char piece2[4096];
      while (true) {
        int n = ZEPL_HTTP_Recv(hh, piece2, sizeof piece2);
        if (n <= 0) break;
        size_t room = sizeof hh->error_body - 1 - used;
        size_t take = size_t(n) < room ? size_t(n) : room;
        std::memcpy(hh->error_body + used, piece2, take);
        used += take;
        hh->error_body[used] = 0;
      }
    }
  }
}

namespace {

// The name the server's certificate must carry: the URL's host, else (a URL
// without one, or none) the server record's.
std::string peerHost(const char* url, const ZEPL_HTTP_SERVER* server) {
  const char* p = nullptr;
  if (url && strncasecmp(url, "http://", 7) == 0) p = url + 7;
  else if (url && strncasecmp(url, "https://", 8) == 0) p = url + 8;
  std::string host;
  if (p) {
    std::string auth(p, std::strcspn(p, "/?#"));
    size_t at = auth.rfind('@');
    if (at != std::string::npos) auth.erase(0, at + 1);
    size_t close = auth.find(']');
    if (!auth.empty() && auth[0] == '[')
      host = close == std::string::npos ? auth : auth.substr(1, close - 1);
    else
      host = auth.substr(0, auth.find(':'));
  }
  if (host.empty()) host.assign(server->addr.host, strnlen(server->addr.host, sizeof server->addr.host));
  return host;
}

// The call's own context trusts the system's authorities only and wants a
// server certificate for host; anything else fails the handshake.
int requireTrustedPeer(SSL_CTX* ctx, const std::string& host) {
  X509_VERIFY_PARAM* vp = SSL_CTX_get0_param(ctx);
  unsigned char ip[16];
  bool isIp = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
  bool ok = !host.empty() && SSL_CTX_set_default_verify_paths(ctx) == 1 &&
            (isIp ? X509_VERIFY_PARAM_set1_ip_asc(vp, host.c_str())
                  : X509_VERIFY_PARAM_set1_host(vp, host.c_str(), host.size())) == 1;
  if (!ok) {
    ERR_clear_error();
    ZLOG("ZEPL_HTTP_CallUrl: Fail to set peer verification", -1044);
    return -1044;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return 0;
}

// One request and its body, handed piece by piece to sink (false stops with its code).
template <typename Sink>
int callUrl(int method, const char* url, int options, ZEPL_HTTP_SERVER* server, ZEPL_PROXY_INFO* proxy,
            const char* body, int body_len, const char* extra, const char* download_file, int timeout, bool keepErrors,
            Sink sink, ZEPL_HTTP_HANDLE** keep) {
  ZEPL_HTTP_HANDLE* h = nullptr;
  int rc = ZEPL_HTTP_Initiate(&h, timeout);
  if (rc != 0) return rc;
  if (download_file) ZEPL_HTTP_SetResumeFileInfo(h, download_file);
  int opts = options;
  if (url) CheckURL(url, &opts);
  ZEPL_SSL_HANDLE* ssl = nullptr;
  if (opts >= 0 && (opts & (ZEPL_HTTP_OPT_SSL | ZEPL_HTTP_OPT_SSL2))) {
    rc = ZEPL_SSL_Initiate(&ssl);
    if (rc == 0) rc = requireTrustedPeer(ssl->ctx, peerHost(url, server));
    if (rc != 0) {
      if (ssl) ZEPL_SSL_Handle_Free(ssl);
      ZEPL_HTTP_Close(h);
      return rc;
    }
  }
  rc = ZEPL_HTTP_SendRequest(method, opts, ssl, url, server, proxy, body, body_len, extra, h);
  bool httpStatus = rc <= -2000;
  if (rc == 0 || (keepErrors && httpStatus)) {
    int r = sink.begin(h, rc);
    char piece[8192];
    while (r == 0) {
      int n = ZEPL_HTTP_Recv(h, piece, sizeof piece);
      if (n <= 0) {
        r = n;
        break;
      }
      r = sink.take(piece, n);
    }
    if (rc == 0) rc = r;
    else if (r < 0 && r > -2000) rc = r;
  }
  if (keep) *keep = h;
  else ZEPL_HTTP_Close(h);
  if (ssl) ZEPL_SSL_Handle_Free(ssl);
  return rc;
}

struct FileSink {
  char* out;
  int outSize;
  int used = 0;
  bool overflow = false;
  FILE* f = nullptr;
  const char* file;
  int begin(ZEPL_HTTP_HANDLE* h, int) {
    if (file) {
      f = std::fopen(file, h->status == -2206 ? "ab" : "wb");
      if (!f) return -1111;
    }
    return 0;
  }
  int take(const char* p, int n) {
    if (out) {
      int room = outSize - used;
      int c = n < room ? n : room;
      if (c > 0) std::memcpy(out + used, p, size_t(c));
      used += c;
      if (c < n) overflow = true;
    }
    if (f && std::fwrite(p, 1, size_t(n), f) != size_t(n)) return -1112;
    return 0;
  }
};

struct MemSink {
  char** out;
  int step;
  int* outLen;
  int cap;
  int used = 0;
  bool withErrors;
  int begin(ZEPL_HTTP_HANDLE* h, int rc) {
    if (withErrors && rc <= -2000) return take(h->error_body, int(std::strlen(h->error_body)));
    return 0;
  }
  int take(const char* p, int n) {
    if (n <= 0) return 0;
    if ((long long)used + n > cap) {
      long long need = (long long)used + n;
      long long newCap = ((need + step - 1) / step) * step;
      if (newCap > INT_MAX) return -1102;
      char* nb = static_cast<char*>(std::calloc(size_t(newCap), 1));
      if (!nb) return -1102;
      std::memcpy(nb, *out, size_t(used));
      std::free(*out);
      *out = nb;
      cap = int(newCap);
    }
    std::memcpy(*out + used, p, size_t(n));
    used += n;
    if (outLen) *outLen = used;
    return 0;
  }
};

int dynMem(int method, const char* url, int options, ZEPL_HTTP_SERVER* server, ZEPL_PROXY_INFO* proxy,
           const char* body, int body_len, const char* extra, char** out_body, int step, int* out_len, int timeout,
           char** out_header, int* out_header_len, bool ex) {
  if (!url && !body) return -1110;
  if (!server) return -1109;
  if (!out_body) return -1050;
  if (step < 1) return -1051;
  *out_body = static_cast<char*>(std::calloc(size_t(step), 1));
  if (!*out_body) return -1102;
  if (out_len) *out_len = 0;
  MemSink sink{out_body, step, out_len, step, 0, ex};
  ZEPL_HTTP_HANDLE* h = nullptr;
  int rc = callUrl(method, url, options, server, proxy, body, body_len, extra, nullptr, timeout, ex, sink,
                   ex ? &h : nullptr);
  if (ex && h) {
    if (rc <= -2000) rc = 0;
    if (out_header) {
      char copy[sizeof h->response_header + 64];
      std::snprintf(copy, sizeof copy, "%s", h->response_header);
      ChangeResponseHeader(copy, int(sizeof copy), out_len ? *out_len : 0);
      *out_header = strdup(copy);
      if (out_header_len) *out_header_len = *out_header ? int(std::strlen(*out_header)) : 0;
      if (!*out_header && rc == 0) rc = -1102;
    }
    ZEPL_HTTP_Close(h);
  }
  return rc;
}

}  // namespace

extern "C" {

int ZEPL_HTTP_CallUrl(int method, const char* url, int options, ZEPL_HTTP_SERVER* server, ZEPL_PROXY_INFO* proxy,
                      const char* body, int body_len, const char* extra_headers, char* out_buf, int out_size,
                      const char* download_file, int timeout) {
  if (!url && !body) return -1110;
  if (!server) return -1109;
  if (out_buf && out_size < 1) return -1051;
  FileSink sink{out_buf, out_size, 0, false, nullptr, download_file};
  struct Ref {
    FileSink* s;
    int begin(ZEPL_HTTP_HANDLE* h, int rc) { return s->begin(h, rc); }
    int take(const char* p, int n) { return s->take(p, n); }
  } ref{&sink};
  int rc = callUrl(method, url, options, server, proxy, body, body_len, extra_headers, download_file, timeout, false,
                   ref, nullptr);
  if (sink.f && std::fclose(sink.f) != 0 && rc == 0) rc = -1112;
  if (rc == 0 && sink.overflow) rc = -1102;
  return rc;
}

int ZEPL_HTTP_CallUrl_To_DynMem(int method, const char* url, int options, ZEPL_HTTP_SERVER* server,
                                ZEPL_PROXY_INFO* proxy, const char* body, int body_len, const char* extra_headers,
                                char** out_body, int step, int* out_len, int timeout) {
  return dynMem(method, url, options, server, proxy, body, body_len, extra_headers, out_body, step, out_len, timeout,
                nullptr, nullptr, false);
}

int ZEPL_HTTP_CallUrl_To_DynMem_Ex(int method, const char* url, int options, ZEPL_HTTP_SERVER* server,
                                   ZEPL_PROXY_INFO* proxy, const char* body, int body_len, const char* extra_headers,
                                   char** out_body, int step, int* out_len, int timeout, char** out_header,
                                   int* out_header_len) {
  return dynMem(method, url, options, server, proxy, body, body_len, extra_headers, out_body, step, out_len, timeout,
                out_header, out_header_len, true);
}

void ZEPL_HTTP_MemFree(char* body) { std::free(body); }

void ZEPL_HTTP_MemFree_Ex(char* body, char* header) {
  std::free(body);
  std::free(header);
}

}  // extern "C"
