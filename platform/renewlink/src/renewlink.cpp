// Stand-in update client. The source server is an http:// address or a
// directory holding renewlink.lst, one offered file a line:
//   pattern|engine|client <version> <file> <sha256>
// Files are fetched by HTTP/1.0 GET (or read from the directory), refused when
// their SHA-256 differs, and left in <RenewlinkPath>/<class>/<id>/. A newer
// client goes beside this library as librenewlink.new.so with its .sig.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "renewlink.h"
#include "renewlink_list.h"

#ifndef RENEWLINK_CLIENT_VERSION
// Both update calls end in updateItem, which reads the server's index anew for each item, picks
// the highest version above the current one, downloads that file, compares its digest and stores
// it; the new version is reported only after the file is on disk. VxuUpdateEx looks for a newer
// client first and leaves the items alone if that step answers anything but "nothing newer". The
// one piece of shared state is the download folder, which has to be set through VxuSetProperty
// before an update to have an effect. The version functions turn text into a comparable word and
// back.
#define RENEWLINK_CLIENT_VERSION 1
#endif

namespace {

// Empty until the property is set; updateItem then uses the folder of this library instead.
char g_path[4096];  // RenewlinkPath (no destructor: the library may be unloaded at any time)

void trace(const char *func, uint32_t flags) {
  const char *t = getenv("RENEWLINK_TRACE");
  if (!t || !*t) return;
  if (FILE *f = fopen(t, "a")) {
    fprintf(f, "%s flags=0x%x client=%d\n", func, flags, RENEWLINK_CLIENT_VERSION);
    fclose(f);
  }
}

// Asks the loader which file holds VxuGetVersion, hence where this library itself lies; "." when
// that is unknown or the path has no slash.
std::string ownDir() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&VxuGetVersion), &info) && info.dli_fname) {
    std::string p = info.dli_fname;
    size_t s = p.rfind('/');
    if (s != std::string::npos) return p.substr(0, s);
  }
  return ".";
}

// Gives 64 lower-case hex digits. Callers compare them as plain text with the list, so a digest
// listed in upper case does not match. Each snprintf also writes a terminating zero that the next
// pair overwrites; the last one lands in hex[64].
std::string sha256(const std::string &data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  char hex[65];
  for (unsigned i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return std::string(hex, 64);
}

bool httpGet(const std::string &url, std::string &body) {
  // http://host[:port]/path
  std::string rest = url.substr(7);
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash), path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostport, port = "80";
  size_t colon = hostport.rfind(':');
  if (colon != std::string::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  struct addrinfo hints {}, *res = nullptr;
  // The address family stays open, so the name may resolve to IPv4 or IPv6; only the first address
  // found is tried.
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  int s = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = s >= 0 && connect(s, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  if (!ok) {
    if (s >= 0) close(s);
    return false;
  }
  // Limits each read to ten seconds, not the whole transfer or the connect. A read that times out
  // ends the loop below just as the end of the stream does, and for an offered file the digest
  // comparison then catches a short body.
  struct timeval tv = {10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(s);
    return false;
  }
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = read(s, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(s);
  // Only status 200 counts, under either protocol version; a redirect is a failure. No header is
  // interpreted: the body is whatever follows the first blank line until the server closes the
  // connection.
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.compare(0, 12, "HTTP/1.0 200") != 0) {
    if (end == std::string::npos || all.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  }
  body = all.substr(end + 4);
  return true;
}

bool fetch(const char *server, const std::string &name, std::string &body) {
  if (!server || !*server) return false;
  std::string base = server;
  // The prefix is matched in lower case only; any other text is taken as a directory.
  if (base.compare(0, 7, "http://") == 0) {
    if (base.back() != '/') base += "/";
    return httpGet(base + name, body);
  }
  std::ifstream f(base + "/" + name, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  body = ss.str();
  return true;
}

using renewlink::Offer;

std::vector<Offer> offers(const char *server) {
  std::string list;
  // An index that cannot be fetched looks like an empty one, so callers report "nothing newer"
  // rather than a failed download.
  if (!fetch(server, "renewlink.lst", list)) return std::vector<Offer>();
  return renewlink::parseOffers(list);
}

// Engine versions travel in two forms: the version word of a version text
// ({major << 16 | minor digits as hex, build}) and the item form the client
// answers with ({major, minor digits, build}). Both compare as the first.
tag_Version canonical(const tag_Version &v) {
  // A version above 0xFFFF already has its major number in the upper half, and an all-zero one has
  // nothing to convert. The item form {9, 750, 1010} becomes {0x00097500, 1010, 0}: the digits
  // "750" are padded on the right to "7500" and read as hex.
  if (v.version > 0xFFFF || (v.version == 0 && v.build == 0)) return v;
  char minor[16];
  snprintf(minor, sizeof minor, "%u", v.build);
  char four[5] = "0000";
  for (int i = 0; i < 4 && minor[i]; i++) four[i] = minor[i];
  return tag_Version{(v.version << 16) | static_cast<uint32_t>(strtoul(four, nullptr, 16)), v.reserved, 0};
}

bool newer(uint32_t itemClass, const std::string &offered, const tag_Version &current, tag_Version &out) {
  // Pattern versions are plain decimal numbers, and an equal number is not newer. out is written
  // only when the answer is true.
  if (itemClass == VXU_CLASS_PATTERN) {
    uint32_t n = static_cast<uint32_t>(strtoul(offered.c_str(), nullptr, 10));
    if (n <= current.version) return false;
    out = tag_Version{n, 0, 0};
    return true;
  }
  // For an offer "9.750.1010" this compares {0x00097500, 1010} and hands back {9, 750, 1010}.
  // updateItem passes that result in again as current while it looks for the best offer, which is
  // why current goes through canonical.
  tag_Version v = VxuMakeVersionBuild(offered.c_str()), c = canonical(current);
  if (v.version < c.version || (v.version == c.version && v.build <= c.build)) return false;
  // The item form: major, the minor digits as written, build.
  const char *dot = strchr(offered.c_str(), '.');
  out = tag_Version{v.version >> 16, dot ? static_cast<uint32_t>(atoi(dot + 1)) : 0, v.build};
  return true;
}

// A download is on disk under its name before the caller records it: written
// under a temporary name of this process's own, synced, renamed over the
// name, and the folder synced (the rename is only an entry in it), so that a
// power cut cannot leave an empty file, or the old one, behind a recorded
// version.
bool writeFile(const std::string &path, const std::string &data) {
  std::string tmp = path + ".part." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  // Resumes after a partial write and repeats an interrupted one. A write of zero bytes counts as
  // a failure, or the loop would never end.
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step has failed; otherwise the
  // descriptor would leak.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int d = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on false means "not known to be durable": the file already has its final name, but
  // the caller must not record it.
  if (d < 0) return false;
  ok = fsync(d) == 0;
  close(d);
  return ok;
}

void mkdirs(const std::string &p) {
  // For "/a/b" this makes "/a", then "/a/b"; starting at 1 skips the leading slash. Results are
  // ignored because a folder that exists also fails, and a real failure shows up when writeFile
  // opens its file.
  for (size_t i = 1; i <= p.size(); i++)
    if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
}

// Anti-spam rule files go only to their own pattern types, other pattern
// files to any other type.
bool forType(uint32_t itemClass, uint32_t type, const std::string &file) {
  if (itemClass != VXU_CLASS_PATTERN) return true;
  // rfind with position 0 tests only the start of the name.
  bool body = file.rfind("VX_AntiSpam.", 0) == 0, header = file.rfind("VX_Orvane$SE.", 0) == 0;
  if (type == VXU_PATTERN_SPAM_BODY) return body;
  if (type == VXU_PATTERN_SPAM_HEADER) return header;
  return !body && !header;
}

// The newest offer of a kind newer than current: fetched, checked, stored.
int updateItem(VxuItem *item, VxuSourceInfo *src) {
  // A class other than pattern or engine gets an empty kind, which no parsed offer has, so it ends
  // as "nothing newer".
  const char *kind = item->itemClass == VXU_CLASS_PATTERN ? "pattern" : item->itemClass == VXU_CLASS_ENGINE ? "engine" : "";
  const Offer *best = nullptr;
  tag_Version bestV{0, 0, 0};
  // best points into this vector, so the vector must stay unchanged until the file is stored.
  std::vector<Offer> all = offers(src ? src->server : nullptr);
  for (const Offer &o : all) {
    tag_Version v;
    // Each offer is measured against the best so far, not just against the installed version, so
    // the highest wins and the first of two equal ones is kept. v is set only when newer has said
    // yes, hence the order of the tests.
    if (o.kind != kind || !forType(item->itemClass, item->typeOrId, o.file) ||
        !newer(item->itemClass, o.version, best ? bestV : item->current, v))
      continue;
    best = &o;
    bestV = v;
  }
  // Past this line src is not null, since a null src yields no offers.
  if (!best) return VXU_NOTHING_NEWER;
  std::string body;
  if (!fetch(src->server, best->file, body)) return 12;
  if (sha256(body) != best->sha) return 13;  // refused: not what the list promised
  std::string dir = (g_path[0] ? std::string(g_path) : ownDir()) + "/" + std::to_string(item->itemClass) + "/" +
                    std::to_string(item->typeOrId);
  mkdirs(dir);
  if (!writeFile(dir + "/" + best->file, body)) return 14;
  // Set last, so an item whose download, check or store failed keeps its old newVersion.
  item->newVersion = bestV;
  return VXU_OK;
}

int selfUpdate(VxuSourceInfo *src) {
  // Takes the first client offer above this version in list order, not the highest. The files go
  // to the library's own folder whatever RenewlinkPath says, and 13 stands for a failed download
  // as well as a wrong digest.
  for (const Offer &o : offers(src ? src->server : nullptr)) {
    if (o.kind != "client" || atoi(o.version.c_str()) <= RENEWLINK_CLIENT_VERSION) continue;
    std::string body, sig;
    if (!fetch(src->server, o.file, body) || sha256(body) != o.sha) return 13;
    // The signature is optional: if it cannot be fetched, sig stays empty and no signature file is
    // written.
    fetch(src->server, o.file + ".sig", sig);
    std::string dir = ownDir();
    if (!writeFile(dir + "/librenewlink.new.so", body)) return 14;
    if (!sig.empty()) writeFile(dir + "/librenewlink.new.so.sig", sig);
    return VXU_SELF_UPDATED;
  }
  return VXU_NOTHING_NEWER;
}

}  // namespace

extern "C" {

uint32_t VxuGetVersion(void) { return RENEWLINK_CLIENT_VERSION; }

int VxuUpdate(VxuProductInfo *info, VxuSourceInfo *src, VxuDestInfo *dest, uint32_t flags, char *, int, int) {
  trace("VxuUpdate", flags);
  if (!info) return 10;
  int result = VXU_NOTHING_NEWER;
  // Bit 1 asks for the pattern and bit 2 for the engine, so 3 runs both. The engine's result is
  // returned only if the pattern had nothing newer.
  if (info->components & 1) {
    VxuItem p{VXU_CLASS_PATTERN, info->patternType, 0, dest, {info->patternVersion, 0, 0}, {0, 0, 0}};
    int r = updateItem(&p, src);
    if (r == VXU_OK) info->patternVersion = p.newVersion.version;
    if (r != VXU_NOTHING_NEWER) result = r;
  }
  if (info->components & 2) {
    VxuItem e{VXU_CLASS_ENGINE, info->engineId, 0, dest, {info->engineVersion, 0, 0}, {0, 0, 0}};
    int r = updateItem(&e, src);
    if (r == VXU_OK) info->engineVersion = e.newVersion.version;
    if (r != VXU_NOTHING_NEWER && result == VXU_NOTHING_NEWER) result = r;
  }
  return result;
}

int VxuUpdateEx(VxuItem *items, int count, VxuSourceInfo *src, uint32_t flags, int, int, void *) {
  trace("VxuUpdateEx", flags);
  // Test switch: a slow download, so that a task's run can be watched.
  if (const char *d = getenv("RENEWLINK_DELAY_MS")) usleep(static_cast<useconds_t>(atoi(d)) * 1000);
  // A failed self-update also returns here, before any item has been tried.
  int self = selfUpdate(src);
  if (self != VXU_NOTHING_NEWER) return self;
  int result = VXU_NOTHING_NEWER;
  for (int i = 0; items && i < count; i++) {
    int r = updateItem(&items[i], src);
    // The last item with something to report decides the result.
    if (r != VXU_NOTHING_NEWER) result = r;
  }
  // Test switch: the disk fills up once the request is carried out; no file
  // of this process grows past RENEWLINK_DISK_FULL_AFTER bytes from then on.
  if (const char *full = getenv("RENEWLINK_DISK_FULL_AFTER")) {
    struct rlimit rl;
    if (*full && getrlimit(RLIMIT_FSIZE, &rl) == 0) {
      // Only the soft limit changes, and it stays in force for the whole process after this call
      // returns.
      rl.rlim_cur = static_cast<rlim_t>(strtoull(full, nullptr, 10));
      setrlimit(RLIMIT_FSIZE, &rl);
    }
  }
  return result;
}

int VxuGetErrorString(int result, char *buf, int size) {
  if (!buf || size <= 0) return 0;
  const char *t = result == 0 ? "success" : result == 4 ? "no newer component" : result == 12 ? "download failed"
                : result == 13 ? "checksum mismatch" : result == 14 ? "cannot store the file" : "update failed";
  snprintf(buf, static_cast<size_t>(size), "%s (%d)", t, result);
  return 1;
}

int VxuSetProperty(const char *name, const char *value) {
  if (name && value && strcmp(name, "RenewlinkPath") == 0) {
    // A longer path is cut to fit g_path, and the call still answers 1.
    snprintf(g_path, sizeof g_path, "%s", value);
    return 1;
  }
  return 0;
}

int VxuSetPropertyEx(void *, const char *name, const char *value) { return VxuSetProperty(name, value); }
int VxuGetPropertyEx(void *, const char *name, char *value, int size) {
  if (!name || !value || size <= 0 || strcmp(name, "RenewlinkPath") != 0) return 0;
  snprintf(value, static_cast<size_t>(size), "%s", g_path);
  return 1;
}

// "9.75" and "9.750" both give 0x00097500: up to four minor digits are padded with zeros on the
// right and read as hex, so versions compare as numbers and print their digits back in hex. Null
// gives 0.
uint32_t VxuMakeVersion(const char *text) {
  if (!text) return 0;
  uint32_t major = static_cast<uint32_t>(atoi(text)) & 0xFFFF;
  const char *dot = strchr(text, '.');
  char minor[5] = "0000";
  for (int i = 0; dot && i < 4 && dot[1 + i] >= '0' && dot[1 + i] <= '9'; i++) minor[i] = dot[1 + i];
  return (major << 16) | (static_cast<uint32_t>(strtoul(minor, nullptr, 16)) & 0xFFFF);
}

tag_Version VxuMakeVersionBuild(const char *text) {
  tag_Version v{0, 0, 0};
  if (!text) return v;
  v.version = VxuMakeVersion(text);
  // The build follows a second dot or, failing that, a dash: "9.750.1010" and "9.750-1010" both
  // give build 1010.
  const char *d1 = strchr(text, '.'), *d2 = d1 ? strchr(d1 + 1, '.') : nullptr;
  if (d2)
    v.build = static_cast<uint32_t>(atoi(d2 + 1));
  else if (const char *dash = strchr(text, '-'))
    v.build = static_cast<uint32_t>(atoi(dash + 1));
  return v;
}

void VxuMakeVersionString(uint32_t version, char *buf, int size) {
  if (!buf || size <= 0) return;
  char t[32];
  snprintf(t, sizeof t, "%u.%04x", version >> 16, version & 0xFFFF);
  size_t n = strlen(t);
  // At most three zeros go, so one minor digit is left: 0x00097500 prints as "9.75" and 0x00090000
  // as "9.0".
  for (int i = 0; i < 3 && t[n - 1] == '0'; i++) t[--n] = 0;
  snprintf(buf, static_cast<size_t>(size), "%s", t);
}

void VxuMakeVersionBuildString(const tag_Version *v, char *buf, int size) {
  if (!v || !buf || size <= 0) return;
  char t[32];
  VxuMakeVersionString(v->version, t, sizeof t);
  if (v->build)
    snprintf(buf, static_cast<size_t>(size), "%s.%u", t, v->build);
  else
    snprintf(buf, static_cast<size_t>(size), "%s", t);
}

// No function here reads the context. It comes from calloc, so it must go back through
// VxuReleaseContext.
void *VxuCreateContext(int) { return calloc(1, 16); }
void VxuReleaseContext(void *context) { free(context); }

// What this stand-in does not take part in answers "nothing to do".
int VxuDuplicate(void *, void *, void *, void *) { return VXU_NOTHING_NEWER; }
int VxuRollback(void *, void *, void *, void *) { return VXU_NOTHING_NEWER; }
int VxuIsRollbackable(void *, void *, void *, void *) { return 0; }
int VxuGetConfig(void *, void *, void *, void *) { return 0; }
int VxuSetConfig(void *, void *, void *, void *) { return 0; }
int VxuGetRollbackInfo(void *, void *, void *, void *) { return VXU_NOTHING_NEWER; }
void VxuGetServer(void *, void *, void *, void *) {}
#ifndef RENEWLINK_OMIT_CLEARCACHE
// Defining RENEWLINK_OMIT_CLEARCACHE builds the library without this symbol, so a lookup by name
// finds nothing.
int VxuClearCache(void *, void *, void *, void *) { return 0; }
#endif
int VxuGetPatternVer(void *, void *, void *, void *) { return 0; }
int VxuGetEngineVer(void *, void *, void *, void *) { return 0; }
int VxuGetPatternVerEx(void *, void *, void *, void *) { return 0; }
int VxuGetEngineVerEx(void *, void *, void *, void *) { return 0; }
int CreateServerIni(void *, void *, void *, void *) { return 0; }
int VxuGetPatchInfo(void *, void *, void *, void *) { return VXU_NOTHING_NEWER; }
int SetImpersonateHandle(void *, void *, void *, void *) { return 0; }
int VxuGetRollbackInfoEx(void *, void *, void *, void *) { return VXU_NOTHING_NEWER; }
int VxuRollbackEx(void *, void *, void *, void *) { return VXU_NOTHING_NEWER; }
int VxuGetPatchInfoEx(void *, void *, void *, void *) { return VXU_NOTHING_NEWER; }
}
