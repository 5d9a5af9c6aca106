// The management server's public key and this host's connection settings in
// the infrastructure store: ports, host id, outbound path.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entsetup.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_seal.h"

namespace {

// Receive buffer of downloadKeyFile. A completely filled buffer counts as a cut reply, so the
// longest reply accepted, headers included, is 10238 bytes.
constexpr size_t kResponse = 10239;
// Compared in setPublicKey with the hash of a downloaded key; while it is empty, no downloaded key
// is imported. The whole process shares it without a lock, so set it before the set-up runs.
std::string gFingerprint;

// Without a log routine this does nothing and returns 0, so callers need no check of their own.
// The meaning of result depends on the code: an outcome for many, but the port with 45 and the
// choice of message with 44.
int report(LogRoutine log, void *user, int code, int result = 0, const char *a = nullptr) {
  if (!log) return 0;
  LogInfo i{code, user, result, const_cast<char *>(a), nullptr};
  return log(i);
}

// On failure buf becomes "" and the store's code goes to rc, which lets setDefaultParam and
// setInboundPath tell a missing key from a failed read. cap must be at least 1, because the last
// byte is overwritten with a terminator.
bool readKey(const char *key, char *buf, unsigned short cap, int *rc = nullptr) {
  unsigned short len = cap;
  int r = NBX_getCfgData(key, buf, &len);
  if (rc) *rc = r;
  if (r != 0) {
    buf[0] = '\0';
    return false;
  }
  buf[cap - 1] = '\0';
  return true;
}

// Writes data to out, a CR directly before an LF dropped. 0 or errno.
int writeLf(FILE *out, const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // A lone CR stays, and so does one at the very end, where the i + 1 < n test keeps the
    // look-ahead inside the data. "a\r\r\n" comes out as "a\r\n": the first CR is followed by a
    // CR, the second by the LF.
    if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') continue;
    if (std::fputc(p[i], out) == EOF) return errno ? errno : EIO;
  }
  return 0;
}

// Hashes the file block by block and returns 64 lower-case hex digits, or "" when the file can't
// be opened, which setPublicKey treats as a refusal.
std::string sha256Hex(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  unsigned char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) EVP_DigestUpdate(ctx, buf, n);
  std::fclose(f);
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    // The leading zero must stay: byte 0x0a becomes "0a", so that each byte takes two digits and
    // the text lines up with a full fingerprint.
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// A new private file in dir: its path, or "" with errno set.
std::string tempFile(const char *dir) {
  std::string t = std::string(dir) + "/srvkeyXXXXXX";
  int fd = mkstemp(t.data());  // O_EXCL, 0600
  if (fd < 0) return "";
  // Just the name is kept. downloadKeyFile and convertKeyFile open the file again by its path, and
  // setPublicKey has to unlink it.
  close(fd);
  return t;
}

// Strictly less, because the terminator needs the last byte: a 32-byte field takes at most 31
// characters.
bool fits(const std::string &v, size_t cap) { return v.size() < cap; }

// A secret never comes on the command line: "@FILE" (its first line) or "@-"
// (a line of standard input).
bool readSecret(const std::string& spec, char* out, size_t cap) {
  // The length test refuses a bare "@", which names no source.
  if (spec.size() < 2 || spec[0] != '@') return false;
  FILE* f = spec == "@-" ? stdin : std::fopen(spec.c_str() + 1, "r");
  if (!f) return false;
  char line[512];
  bool ok = std::fgets(line, sizeof line, f) != nullptr;
  if (f != stdin) std::fclose(f);
  if (!ok) return false;
  // Cuts at the first CR or LF, so a file with CR LF line ends gives the same secret as one with
  // plain LF.
  line[std::strcspn(line, "\r\n")] = '\0';
  // A secret too long for out is refused, not shortened. An empty first line passes and gives an
  // empty secret.
  ok = std::strlen(line) < cap;
  if (ok) std::snprintf(out, cap, "%s", line);
  std::memset(line, 0, sizeof line);
  return ok;
}

}  // namespace

extern "C" {

// Keeps its own copy, so the caller's buffer may go away. Null clears the fingerprint, after which
// setPublicKey refuses downloads.
void setServerKeyFingerprint(const char *hex) { gFingerprint = hex ? hex : ""; }

int compareIPAddr(const void *a, const void *b) {
  // As stored (network order), compared as unsigned numbers.
  unsigned x = *static_cast<const unsigned *>(a), y = *static_cast<const unsigned *>(b);
  // Compares instead of subtracting, since an unsigned difference wraps: 1 - 3000000000 would give
  // 1294967297, a positive result for the smaller number.
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Collects the host's IPv4 addresses, without loopback, in the order compareIPAddr defines.
// Returns 0, -101 for a null list, or errno; a host with no such address still gives 0 with count
// 0, so callers test the count.
int getIPAddrList(_IPAddrList *list) {
  if (!list) return -101;
  list->count = 0;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  char buf[2048];
  struct ifconf ifc;
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (ioctl(s, SIOCGIFCONF, &ifc) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  int n = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  struct ifreq *r = ifc.ifc_req;
  for (int i = 0; i < n && list->count < 64; ++i) {
    // The name test covers "lo" and aliases such as "lo:1", in either case. Loopback addresses
    // would be useless to other hosts in the HostID.
    if (r[i].ifr_addr.sa_family != AF_INET || strncasecmp(r[i].ifr_name, "lo", 2) == 0) continue;
    list->addr[list->count++] = reinterpret_cast<struct sockaddr_in *>(&r[i].ifr_addr)->sin_addr.s_addr;
  }
  close(s);
  // checkIPAddrList searches this list with bsearch, which needs it sorted by the same comparison.
  qsort(list->addr, list->count, sizeof list->addr[0], compareIPAddr);
  return 0;
}

int checkIPAddrList(_IPAddrList *local, char *text, _IPAddrList *chosen) {
  if (!local || !text || !chosen) return -1;
  chosen->count = 0;
  std::string t = text;
  size_t pos = 0;
  while (pos <= t.size() && chosen->count < 64) {  // the chosen list holds 64
    size_t end = t.find(',', pos);
    if (end == std::string::npos) end = t.size();
    std::string piece = t.substr(pos, end - pos);
    struct in_addr a;
    if (inet_pton(AF_INET, piece.c_str(), &a) != 1) break;
    if (!bsearch(&a.s_addr, local->addr, local->count, sizeof local->addr[0], compareIPAddr)) break;
    chosen->addr[chosen->count++] = a.s_addr;
    pos = end + 1;
  }
  return chosen->count > 0 ? 0 : -1;
}

// Prefers the resolver's canonical name and falls back to the plain host name if the resolver
// gives none. A failed lookup is an error, returned as getaddrinfo's own code, while a gethostname
// failure returns errno.
int getHostName(char *out, unsigned size) {
  if (!out || size == 0) return -1;
  char host[256];
  if (gethostname(host, sizeof host - 1) != 0) return errno;
  host[sizeof host - 1] = '\0';
  struct addrinfo hints, *res = nullptr;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) return rc;
  std::snprintf(out, size, "%s", res && res->ai_canonname ? res->ai_canonname : host);
  freeaddrinfo(res);
  return 0;
}

// Fetches the key over plain HTTP and leaves the parsing to readKeyReply. The nonzero results come
// from several number spaces: errno, getaddrinfo codes, an HTTP status or an EN_ERR_ value, so
// test for 0 and don't pass them to strerror blindly.
int downloadKeyFile(char *host, unsigned short port, char *outFile) {
  if (!host || !outFile) return EINVAL;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // A dotted address is used as it is; other text goes to the resolver, and the first IPv4 result
  // is taken.
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    struct addrinfo hints, *res = nullptr;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
      close(s);
      return rc ? rc : EHOSTUNREACH;
    }
    sa.sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  char req[600];
  int n = std::snprintf(req, sizeof req, "GET http://%s:%d/Pelorus/download/E2EPublic.dat HTTP/1.0 %s", host,
                        static_cast<int>(port), "\r\n\r\n");
  // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a SIGPIPE
  // that would end the process.
  if (send(s, req, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
    int e = errno ? errno : EIO;
    close(s);
    return e;
  }
  static thread_local char buf[kResponse];
  std::memset(buf, 0, sizeof buf);
  size_t got = 0;
  // The reply may arrive in pieces, so reading goes on until the server closes the connection, as
  // it does after an HTTP/1.0 reply, or the buffer is full.
  for (;;) {
    if (got == sizeof buf) break;
    ssize_t k = recv(s, buf + got, sizeof buf - got, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(s);
      return e;
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  close(s);
  // A reply that fills the whole buffer may have been cut: no key from it.
  if (got == sizeof buf) return EN_ERR_BAD_RESPONSE;
  return readKeyReply(buf, got, outFile);
}

int readKeyReply(const char *buf, size_t got, const char *outFile) {
  if (!buf || !outFile) return EINVAL;
  std::string reply(buf, got);
  int major = 0, minor = 0, status = 0;
  char reason[256];
  size_t eol = reply.find("\r\n");
  std::string first = reply.substr(0, eol);
  // All four items must be present: "HTTP/1.1 200 OK" passes, "HTTP/1.1 200" without a reason is
  // refused. The width 255 leaves room for the terminator in reason.
  if (std::sscanf(first.c_str(), "HTTP/%d.%d %d %255[^\r\n]", &major, &minor, &status, reason) < 4)
    return EN_ERR_BAD_RESPONSE;
  // The status itself becomes the error code, so a missing file shows up as 404 in the progress
  // report.
  if (status != 200) return status;
  size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos || body + 4 >= reply.size()) return 0;
  FILE *out = std::fopen(outFile, "wb");
  if (!out) return 0;
  int rc = writeLf(out, reinterpret_cast<const unsigned char *>(reply.data() + body + 4), reply.size() - body - 4);
  if (std::fclose(out) != 0 && rc == 0) rc = errno ? errno : EIO;
  return rc;
}

// The output comes first in the argument list. It is truncated before the input is read, so the
// two must be different files.
int convertKeyFile(char *outFile, char *inFile) {
  FILE *in = std::fopen(inFile, "rb");
  if (!in) return errno;
  FILE *out = std::fopen(outFile, "wb");
  if (!out) {
    int e = errno;
    std::fclose(in);
    return e;
  }
  // The whole input is gathered first, because writeLf looks one byte ahead: a CR LF split between
  // two 4096-byte chunks would keep its CR.
  std::string data;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) data.append(chunk, n);
  int rc = std::ferror(in) ? (errno ? errno : EIO) : 0;
  std::fclose(in);
  if (rc == 0) rc = writeLf(out, reinterpret_cast<const unsigned char *>(data.data()), data.size());
  // fclose flushes the last buffered bytes and can fail on a full disk; an earlier error keeps
  // precedence.
  if (std::fclose(out) != 0 && rc == 0) rc = errno ? errno : EIO;
  return rc;
}

// Runs import, key list and the two settings in order and stops at the first failure. If storing
// MaxSecurity fails, E2EPublicKey has already been set.
int importKeyFile(char *homeDir, char *keyFile) {
  if (!homeDir || !keyFile) return -1;
  char pem[1024], hostId[1024], guid[128], level[32];
  std::snprintf(pem, sizeof pem, "%s/%s", homeDir, "ServerPubKey.pem");
  int rc = NBX_importServerE2EData(hostId, sizeof hostId, guid, sizeof guid, pem, level, sizeof level, keyFile);
  if (rc != 0) return rc;
  // Starts empty instead of from the stored E2EPublicKey, so the new value replaces the old list.
  char list[4096] = "";
  rc = MR_addE2EPublicKey(hostId, guid, std::string(homeDir).append("/ServerPubKey.pem").c_str(), list, sizeof list);
  if (rc != 0) return rc;
  if ((rc = NBX_setCfgData("E2EPublicKey", list)) != 0) return rc;
  return NBX_setCfgData("MaxSecurity", level);
}

// Gets the key from the server or a local file into a temporary file, then imports it from there.
// With neither flag it just checks that a key is configured. If both flags are set, the download
// wins.
int setPublicKey(int flags, _ConnectInfo *server, char *keyFile, LogRoutine log, void *user) {
  char have[4096];
  bool configured = readKey("E2EPublicKey", have, sizeof have) && have[0];
  if (!(flags & (EN_SET_KEYFILE_IMPORT | EN_SET_KEY_DOWNLOAD))) {
    if (configured) return 0;
    report(log, user, 44, 1536);
    return -1;
  }
  report(log, user, 51);
  char home[1024];
  int rc;
  if (!readKey("HomeDirectory", home, sizeof home, &rc)) {
    report(log, user, 52, rc);
    return rc;
  }
  std::string tmp = tempFile(home);
  if (tmp.empty()) {
    rc = errno ? errno : -1;
    report(log, user, 52, rc);
    return rc;
  }
  if (flags & EN_SET_KEY_DOWNLOAD) {
    report(log, user, 45, server ? server->port : 0, server ? server->host : "");
    rc = server ? downloadKeyFile(server->host, server->port, tmp.data()) : -1;
    // Reports the transfer alone, before the fingerprint is checked: 46 can carry 0 while the
    // closing 52 carries -1.
    report(log, user, 46, rc);
    if (rc == 0) {
      // Only a key the administrator vouched for is taken.
      std::string fp = sha256Hex(tmp);
      // Case is ignored, so upper-case digits match too. With no fingerprint set the key is
      // refused, but its hash is printed, so the administrator can compare it and run again with
      // -fp.
      if (fp.empty() || gFingerprint.empty() || strcasecmp(fp.c_str(), gFingerprint.c_str()) != 0) {
        std::printf("Server Public Key fingerprint (SHA-256): %s\n", fp.c_str());
        if (!gFingerprint.empty()) std::printf("It does not match the fingerprint given with -fp\n");
        rc = -1;
      }
    }
  } else {
    report(log, user, 47, 0, keyFile);
    rc = keyFile ? convertKeyFile(tmp.data(), keyFile) : -1;
    report(log, user, 48, rc);
  }
  if (rc == 0) {
    report(log, user, 49);
    rc = importKeyFile(home, tmp.data());
    report(log, user, 50, rc);
  }
  // Reached after success and failure alike, so no temporary key file stays in the home directory.
  unlink(tmp.c_str());
  report(log, user, 52, rc);
  return rc;
}

int setDefaultParam(unsigned *innerPort, unsigned *outerPort, LogRoutine log, void *user) {
  report(log, user, 53);
  // Returns a stored value if there is one, otherwise stores the default and returns that. Thus an
  // administrator's own port survives another run.
  auto one = [](const char *key, const char *def, unsigned *out) {
    char v[64];
    int rc;
    if (readKey(key, v, sizeof v, &rc)) {
      if (out) *out = static_cast<unsigned>(std::atoi(v));
      return 0;
    }
    // The default is written just for a missing key; after another read error it could overwrite a
    // setting that exists.
    if (rc != NBX_CFG_KEY_MISSING) return rc;
    if (out) *out = static_cast<unsigned>(std::atoi(def));
    return NBX_setCfgData(key, def);
  };
  int rc = one("InnerPort", "10198", innerPort);
  if (rc == 0) rc = one("OuterPort", "10319", outerPort);
  report(log, user, 54, rc);
  return rc;
}

// Rebuilds HostID from its parts: the stored id is taken apart, the flags replace the proxy list
// or addresses, and the result is composed and stored. In mode 1 the firewall's address stands in
// for the host's own, in mode 2 a proxy is put in front, and other modes drop both parts.
int setInboundPath(int flags, int mode, _ConnectInfo *firewall, _ProxyInfo *proxy, char *addrList,
                   unsigned short port, LogRoutine log, void *user) {
  char hostId[4096], outbound[4096] = "", prx[4096] = "", addrs[4096] = "";
  int readRc;
  bool have = readKey("HostID", hostId, sizeof hostId, &readRc);
  int splitRc = 0;
  if (have) splitRc = MR_decomposeHostID(outbound, sizeof outbound, prx, sizeof prx, addrs, sizeof addrs, hostId) < 0 ? -1 : 0;
  // With no stored id there must be a source for the address: host name, address list or firewall.
  if (!have && !(flags & (EN_SET_HOSTNAME | EN_SET_ADDRESSES)) && !((flags & EN_SET_INBOUND) && mode == 1)) {
    report(log, user, 44, 14336);
    return -1;
  }
  int first = have ? splitRc : readRc;
  // Without a path flag nothing is written, and the result just tells whether the stored id could
  // be read and taken apart.
  if (!(flags & (EN_SET_HOSTNAME | EN_SET_ADDRESSES | EN_SET_INBOUND))) return first;
  report(log, user, 55);
  int rc = 0;
  bool added = false;
  if (flags & EN_SET_INBOUND) {
    if (mode == 1) {
      addrs[0] = '\0';
      rc = firewall ? MR_addAddrToHost(firewall->host, firewall->port, addrs, sizeof addrs) : -1;
      added = true;
    } else if (mode == 2) {
      prx[0] = '\0';
      // User and password go together: with an empty user name both are passed as null.
      const bool cred = proxy && proxy->user[0];
      rc = proxy ? MR_addProxyToProxyHost(proxy->host, proxy->port, proxy->type, cred ? proxy->user : nullptr,
                                          cred ? proxy->password : nullptr, prx, sizeof prx)
                 : -1;
      added = true;
    } else {
      prx[0] = '\0';
      addrs[0] = '\0';
    }
    if (rc != 0) {
      report(log, user, 56, rc);
      return rc;
    }
  }
  // An unreadable old id matters when its parts would be reused. A missing one doesn't, since the
  // flags supply the address.
  if (!added && first != 0 && first != NBX_CFG_KEY_MISSING) {
    report(log, user, 56, first);
    return first;
  }
  if (!((flags & EN_SET_INBOUND) && mode == 1)) {
    if (flags & EN_SET_ADDRESSES) {
      addrs[0] = '\0';
      _IPAddrList local, chosen;
      rc = getIPAddrList(&local);
      if (rc == 0) {
        // A given list is checked against the host's addresses; without one all of them are taken.
        if (addrList && addrList[0]) {
          rc = checkIPAddrList(&local, addrList, &chosen);
        } else {
          chosen = local;
          rc = chosen.count > 0 ? 0 : -1;
        }
      }
      // rc is tested first, because chosen is not filled when getIPAddrList fails.
      for (unsigned i = 0; rc == 0 && i < chosen.count; ++i) {
        char dotted[INET_ADDRSTRLEN];
        struct in_addr a;
        a.s_addr = chosen.addr[i];
        inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        rc = MR_addAddrToHost(dotted, port, addrs, sizeof addrs);
      }
    } else if ((flags & EN_SET_HOSTNAME) || !addrs[0]) {
      // Also reached without the host name flag when no address is left, for instance after the
      // direct mode cleared the list.
      addrs[0] = '\0';
      char name[256];
      rc = getHostName(name, sizeof name);
      if (rc == 0) rc = MR_addAddrToHost(name, port, addrs, sizeof addrs);
    }
  }
  if (rc == 0) {
    char id[4096];
    rc = MR_composeHostID(nullptr, prx[0] ? prx : nullptr, addrs, id, sizeof id);
    if (rc == 0) rc = NBX_setCfgData("HostID", id);
  }
  report(log, user, 56, rc);
  return rc;
}

// Modes other than 2 store an empty OutboundPath, which replaces an earlier proxy. If building the
// proxy list or path fails, the stored value stays as it was.
int setOutgoingPath(int flags, int mode, _ProxyInfo *proxy, LogRoutine log, void *user) {
  if (!(flags & EN_SET_OUTBOUND)) return 0;
  report(log, user, 57);
  char path[4096] = "";
  int rc = 0;
  if (mode == 2) {
    char list[4096] = "";
    const bool cred = proxy && proxy->user[0];
    rc = proxy ? MR_addProxyToProxyHost(proxy->host, proxy->port, proxy->type, cred ? proxy->user : nullptr,
                                        cred ? proxy->password : nullptr, list, sizeof list)
               : -1;
    if (rc != 0) {
      report(log, user, 58, rc);
      return rc;
    }
    if (list[0]) rc = MR_composeOutboundPath(list, nullptr, path, sizeof path);
  }
  if (rc == 0) rc = NBX_setCfgData("OutboundPath", path);
  report(log, user, 58, rc);
  return rc;
}

// Parses host[:port],type,user,@secret. "px:3128,HTTP,joe,@pw" gives host px, port 3128, type 2,
// user joe and the first line of file pw as password. On failure p may be partly filled.
int splitOptionToProxyInfo(const char* text, _ProxyInfo* p) {
  if (!text || !p) return static_cast<int>(EN_ERR_NO_FIELD);
  std::memset(p, 0, sizeof *p);
  p->port = 80;
  std::string t = text;
  int field = 0;
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t end = t.find(',', pos);
    if (end == std::string::npos) end = t.size();
    std::string f = t.substr(pos, end - pos);
    pos = end + 1;
    // Empty fields are skipped without being counted, so "px,,HTTP" still reads HTTP as the second
    // field.
    if (f.empty()) continue;
    ++field;
    if (field == 1) {
      size_t colon = f.find(':');
      std::string host = f.substr(0, colon);
      if (colon != std::string::npos) {
        unsigned short port = static_cast<unsigned short>(std::atoi(f.c_str() + colon + 1) & 0xffff);
        // atoi gives 0 for text that isn't a number, so "px:abc" ends here as well.
        if (port == 0) return static_cast<int>(EN_ERR_BAD_PORT);
        p->port = port;
      }
      if (!fits(host, sizeof p->host)) return -1;
      std::snprintf(p->host, sizeof p->host, "%s", host.c_str());
    } else if (field == 2) {
      // The comparison is case-sensitive: "http" is refused. Without a type field the zeroed
      // struct leaves type 0, the same as SOCKS.
      if (f == "HTTP")
        p->type = 2;
      else if (f == "SOCKS")
        p->type = 0;
      else
        return static_cast<int>(EN_ERR_BAD_PROXY_TYPE);
    } else if (field == 3) {
      if (!fits(f, sizeof p->user)) return -1;
      std::snprintf(p->user, sizeof p->user, "%s", f.c_str());
    } else if (field == 4) {
      if (!readSecret(f, p->password, sizeof p->password)) return -1;
    } else {
      return static_cast<int>(EN_ERR_TOO_MANY_FIELDS);
    }
  }
  return field == 0 ? static_cast<int>(EN_ERR_NO_FIELD) : 0;
}

// Parses host:port, where the port is required. c is written after the checks have passed, so a
// refused text leaves it unchanged.
int splitOptionToConnectInfo(const char* text, _ConnectInfo* c) {
  if (!text || !c) return static_cast<int>(EN_ERR_NO_FIELD);
  const char* colon = std::strchr(text, ':');
  if (!colon) return static_cast<int>(EN_ERR_NO_FIELD);
  unsigned short port = static_cast<unsigned short>(std::atoi(colon + 1) & 0xffff);
  if (port == 0) return static_cast<int>(EN_ERR_BAD_PORT);
  std::string host(text, static_cast<size_t>(colon - text));
  if (!fits(host, sizeof c->host)) return -1;
  std::snprintf(c->host, sizeof c->host, "%s", host.c_str());
  c->port = port;
  return 0;
}

}  // extern "C"
