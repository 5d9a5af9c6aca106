// Store maintenance and installation checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_internal.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_maint.h"

namespace {

const char kSetupLog[] = "NBXsetup.log";
const char kResultMarker[] = "NBX INSTALL/UPGRADE RESULT:";

// Holds the store's semaphore (and this process's store mutex) for a scope.
struct StoreLock {
  int id = -1;
  bool ok = false;
  std::lock_guard<std::mutex> guard{nbxcfg::storeMutex()};
  StoreLock() { ok = lockConfigFile(&id) == 0; }
  ~StoreLock() {
    if (ok) unlockConfigFile(&id);
  }
};

int storePath(std::string& dir, std::string& path) {
  char buf[1024];
  int rc = NBX_findCfgDir(buf, sizeof buf);
  if (rc != 0) return rc;
  dir = buf;
  path = dir + "/NBX.cfg";
  return 0;
}

std::vector<std::string> names(const std::string& list) {
  std::vector<std::string> v;
  size_t pos = 0, semi;
  while ((semi = list.find(';', pos)) != std::string::npos) {
    v.push_back(list.substr(pos, semi - pos));
    pos = semi + 1;
  }
  return v;
}

// Compares dot-separated versions component by component, numbers as numbers.
int compareVersion(const char* a, const char* b) {
  const char* p = a;
  const char* q = b;
  while (*p || *q) {
    if (std::isdigit(static_cast<unsigned char>(*p)) && std::isdigit(static_cast<unsigned char>(*q))) {
      while (*p == '0' && std::isdigit(static_cast<unsigned char>(p[1]))) ++p;
      while (*q == '0' && std::isdigit(static_cast<unsigned char>(q[1]))) ++q;
      size_t lp = std::strspn(p, "0123456789"), lq = std::strspn(q, "0123456789");
      if (lp != lq) return lp < lq ? -1 : 1;
      int c = std::strncmp(p, q, lp);
      if (c != 0) return c < 0 ? -1 : 1;
      p += lp;
      q += lq;
      continue;
    }
    // A missing component counts as 0: 1.11 equals 1.11.0.
    if (!*p || !*q) {
      const char* rest = *p ? p : q;
      while (*rest == '.' || *rest == '0') ++rest;
      if (!*rest) return 0;
      return *p ? 1 : -1;
    }
    if (*p != *q) return static_cast<unsigned char>(*p) < static_cast<unsigned char>(*q) ? -1 : 1;
    ++p;
    ++q;
  }
  return 0;
}

}  // namespace

extern "C" {

int NBX_backupCfgStorage(const char* copyPath) {
  nbxcfg::ensureDebugLog();
  if (!copyPath || !*copyPath) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  std::string dir, path;
  int rc = storePath(dir, path);
  if (rc != 0) return rc;
  StoreLock lock;
  if (!lock.ok) {
    CFG_LOG("lockConfigFile error:", path.c_str());
    return NBX_CFG_LOCK_FAILED;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    CFG_LOG("No such file", path.c_str());
    return NBX_CFG_FILE_ERROR;
  }
  if (!S_ISREG(st.st_mode)) {
    CFG_LOG(path.c_str(), "is not a file");
    return NBX_CFG_FILE_ERROR;
  }
  FILE* src = std::fopen(path.c_str(), "rb");
  if (!src) {
    CFG_LOG("fopen error! ", path.c_str());
    return NBX_CFG_FILE_ERROR;
  }
  int fd = open(copyPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* dst = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!dst) {
    if (fd >= 0) close(fd);
    std::fclose(src);
    CFG_LOG("fopen error! ", copyPath);
    return NBX_CFG_OPEN_FAILED;
  }
  fchmod(fd, 0600);  // an older copy may have had wider bits
  rc = filecopy(src, dst);
  std::fclose(src);
  if (std::fclose(dst) != 0) rc = -1;
  if (rc != 0) {
    CFG_LOG("file copy failed!", nullptr);
    return NBX_CFG_COPY_FAILED;
  }
  return 0;
}

int NBX_restoreCfgStorage(const char* copyPath) {
  nbxcfg::ensureDebugLog();
  if (!copyPath || !*copyPath) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  std::string dir, path;
  int rc = storePath(dir, path);
  if (rc != 0) return rc;
  struct stat st;
  if (stat(copyPath, &st) != 0) {
    CFG_LOG("No such file", copyPath);
    return NBX_CFG_NO_SUCH_COPY;
  }
  if (!S_ISREG(st.st_mode)) {
    CFG_LOG(copyPath, "is not a file");
    return NBX_CFG_NO_SUCH_COPY;
  }
  std::string data;
  FILE* src = std::fopen(copyPath, "rb");
  if (!src) {
    CFG_LOG("fopen error! ", copyPath);
    return NBX_CFG_OPEN_FAILED;
  }
  std::fclose(src);
  if (nbxcfg::readFile(copyPath, data, size_t(1) << 30) != 0) {
    CFG_LOG("file copy failed!", nullptr);
    return NBX_CFG_COPY_FAILED;
  }
  StoreLock lock;
  if (!lock.ok) {
    CFG_LOG("lockConfigFile error:", path.c_str());
    return NBX_CFG_LOCK_FAILED;
  }
  struct stat dst;
  if (stat(dir.c_str(), &dst) != 0 && make_dir(dir.c_str()) != 0) {
    CFG_LOG("make_dir() failed!", dir.c_str());
    return NBX_CFG_OPEN_FAILED;
  }
  // Replaced whole, so that no reader sees half a store.
  if (nbxcfg::writeFileAtomic(path, data, 0600, nullptr) != 0) {
    CFG_LOG("fopen failed!", path.c_str());
    return NBX_CFG_OPEN_FAILED;
  }
  return 0;
}

int NBX_CfgRegister(const char* name) {
  if (!name || !*name) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  char list[1025];
  unsigned short len = 1024;
  int rc = NBX_getCfgData("ProductRegistered", list, &len);
  if (rc == NBX_CFG_KEY_MISSING) list[0] = 0;
  else if (rc != 0) return NBX_CFG_REGISTER_FAILED;
  for (const std::string& n : names(list))
    if (n == name) return 0;
  std::string v = std::string(list) + name + ";";
  return NBX_setCfgData("ProductRegistered", v.c_str()) == 0 ? 0 : NBX_CFG_REGISTER_FAILED;
}

int NBX_CfgUnregister(const char* name) {
  if (!name || !*name) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  char list[1025];
  unsigned short len = 1024;
  if (NBX_getCfgData("ProductRegistered", list, &len) != 0) return NBX_CFG_NOT_REGISTERED;
  std::string l = list;
  size_t pos = 0, semi;
  while ((semi = l.find(';', pos)) != std::string::npos) {
    if (l.compare(pos, semi - pos, name) == 0 && semi - pos == std::strlen(name)) {
      std::string v = l.substr(0, pos) + l.substr(semi + 1);
      return NBX_setCfgData("ProductRegistered", v.c_str());
    }
    pos = semi + 1;
  }
  return NBX_CFG_NOT_REGISTERED;
}

int NBX_CfgProductNo(void) {
  char list[1025];
  unsigned short len = 1024;
  if (NBX_getCfgData("ProductRegistered", list, &len) != 0) return 0;
  int n = 0;
  for (const char* p = list; *p; ++p) n += *p == ';';
  return n;
}

int NBX_GetCurrentNBXVersion(char* version, size_t versionCap, char* build, size_t buildCap) {
  if (!version || !build || versionCap < 1 || buildCap < 1) return NBX_CFG_ILLEGAL_PARAM;
  char v[1025], b[1025];
  unsigned short len = static_cast<unsigned short>(versionCap < 1025 ? versionCap : 1025);
  int rc = NBX_getCfgData("NBXVersion", v, &len);
  if (rc != 0) {
    CFG_LOG("NBX_getCfgData() error.", "NBXVersion");
    return rc;
  }
  len = static_cast<unsigned short>(buildCap < 1025 ? buildCap : 1025);
  rc = NBX_getCfgData("BuildNo", b, &len);
  if (rc != 0) {
    CFG_LOG("NBX_getCfgData() error.", "BuildNo");
    return rc;
  }
  std::memcpy(version, v, std::strlen(v) + 1);
  std::memcpy(build, b, std::strlen(b) + 1);
  return 0;
}

int IS_CompareNbxVersion(const char* instVersion, const char* instBuild, const char* version, const char* build) {
  int c = compareVersion(instVersion ? instVersion : "", version ? version : "");
  if (c == 0) c = compareVersion(instBuild ? instBuild : "", build ? build : "");
  return c;  // installed below given: -1
}

int NBX_CheckNBXVersion(const char* version, const char* build) {
  if (!version || !*version || !build || !*build) return NBX_CFG_ILLEGAL_PARAM;
  char v[1025], b[1025];
  int rc = NBX_GetCurrentNBXVersion(v, sizeof v, b, sizeof b);
  if (rc != 0) {
    CFG_LOG("NBX_GetCurrentNBXVersion() failed!", nullptr);
    if (rc == NBX_CFG_NOT_FOUND) {
      CFG_LOG("Cant find NBX cfg storage", nullptr);
      return 0;
    }
    CFG_LOG("NBX cfg storage existed but cant get NBX version or build no", nullptr);
    return 3;
  }
  return IS_CompareNbxVersion(v, b, version, build) < 0 ? 1 : 2;
}

int NBX_GetInstallResult(void) {
  FILE* f = std::fopen(kSetupLog, "rb");
  if (!f) {
    CFG_LOG("open file error", kSetupLog);
    return 10;
  }
  char buf[4097];
  size_t n = std::fread(buf, 1, 4096, f);
  std::fclose(f);
  if (n == 0) {
    CFG_LOG("read file error", kSetupLog);
    return 10;
  }
  if (n == 4096) {
    CFG_LOG("read file error, file is too big", kSetupLog);
    return 10;
  }
  std::string text(buf, n);
  size_t at = text.rfind(kResultMarker);
  if (at == std::string::npos) {
    CFG_LOG("Can't find result string:", kResultMarker);
    return 10;
  }
  size_t start = at + sizeof kResultMarker - 1;
  size_t lf = text.find('\n', start);
  if (lf == std::string::npos) {
    CFG_LOG("Can't find end of line:", nullptr);
    return 10;
  }
  std::string result = text.substr(start, lf - start);
  if (!result.empty() && result[0] == '0') return 0;
  char* end;
  long v = std::strtol(result.c_str(), &end, 10);
  if (end == result.c_str() || v == 0) {
    CFG_LOG("Result format error!", nullptr);
    return 10;
  }
  return int(v);
}

int NBX_ResetInstallResult(void) {
  FILE* f = std::fopen(kSetupLog, "w");
  if (!f) {
    CFG_LOG("open file error", kSetupLog);
    return 0;
  }
  std::fclose(f);
  if (unlink(kSetupLog) != 0) {
    CFG_LOG("Can't unlink NBXsetup.log", nullptr);
    return NBX_CFG_WRITE_FAILED;
  }
  return 0;
}

int NBX_CheckDiskSpace(const char* path) {
  if (!path || !*path) return NBX_CFG_ILLEGAL_PARAM;
  if (path[0] != '/') return NBX_CFG_NOT_ABSOLUTE;
  struct statvfs sv;
  if (statvfs(path, &sv) != 0) {
    CFG_LOG("FS_STATUS failed!", path);
    return 11;
  }
  unsigned long frag = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  if (frag && sv.f_bavail >= 31457280UL / frag) return 0;
  CFG_LOG("Not enough disk space", path);
  return 11;
}

int NBX_CheckDefaultTargetDiskSpace(void) { return NBX_CheckDiskSpace("/opt"); }
}
