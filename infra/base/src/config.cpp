// The NBX.cfg store: location, semaphore lock, load, get and set.
#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <mutex>
#include <string>

#include "cfg_internal.h"
#include "nbx/nbx_config.h"

#ifndef NBX_CFG_HINT_FILE
#define NBX_CFG_HINT_FILE "/etc/nbxcfgdir"
#endif
#ifndef NBX_CFG_LOCK_WAIT
#define NBX_CFG_LOCK_WAIT 30
#endif

namespace {

// Characters of a line without its line end: room for the longest entry a set
// writes (a 1,024-character key, '=', a 1,024-character value).
constexpr size_t kMaxLine = 2049;

struct Entry {
  std::string key;
  std::string value;    // as stored
  std::string trimmed;  // without trailing blanks and tabs
};

// In-memory image, valid while one store operation runs. Never destroyed: a
// detached worker may still be in a store operation while the process exits.
struct Image {
  std::list<Entry> config_info;
  std::string cfg_file;
  std::string cfg_content;  // the loaded file's bytes, for rewriting
};
Image& image = *new Image;
std::list<Entry>& config_info = image.config_info;
FILE* cfg_fd = nullptr;
std::string& cfg_file = image.cfg_file;
std::string& cfg_content = image.cfg_content;
char cfg_file_name[1024] = "";

std::mutex g_logMutex;
FILE* error_fd = nullptr;
int init_cfg_log_flag = 0;
int g_pid = 0;

std::string trimRight(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  return s.substr(0, n);
}

struct Line {
  std::string text;  // without its line end
  bool entry = false;
  std::string key, value;
};

// Splits file content into lines with the store's rules. -1 on a line that is
// too long or a key or value over the limits.
int splitLines(const std::string& content, std::list<Line>& out) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    size_t end = lf == std::string::npos ? content.size() : lf;
    Line l;
    l.text = content.substr(pos, end - pos);
    if (!l.text.empty() && l.text.back() == '\r') l.text.pop_back();
    if (l.text.size() > kMaxLine) return -1;
    pos = lf == std::string::npos ? content.size() : lf + 1;
    // Text ends at a NUL, as for any C text.
    std::string t = l.text.substr(0, std::strlen(l.text.c_str()));
    size_t s = t.find_first_not_of(' ');
    if (s != std::string::npos && t[s] != '#') {
      size_t eq = t.find('=', s);
      if (eq != std::string::npos) {
        l.entry = true;
        l.key = t.substr(s, eq - s);
        l.value = t.substr(eq + 1);
        if (l.key.size() > NBX_CFG_MAX_KEY || l.value.size() > NBX_CFG_MAX_VALUE) return -1;
      }
    }
    out.push_back(std::move(l));
  }
  return 0;
}

bool keyAcceptable(const char* key) {
  size_t n = std::strlen(key);
  if (n > NBX_CFG_MAX_KEY) return false;
  if (n > 0 && (key[0] == ' ' || key[0] == '#')) return false;
  return std::strpbrk(key, "=\r\n") == nullptr;
}

bool valueAcceptable(const char* value) {
  return std::strlen(value) <= NBX_CFG_MAX_VALUE && std::strpbrk(value, "\r\n") == nullptr;
}

int initCfgFileEx(const char* path, int create, int missingCode, bool remember);

// Finds (and with create makes) the store and remembers its path.
int init_NBXCfgFile(int create) {
  char dir[1024];
  int rc = NBX_findCfgDir(dir, sizeof dir);
  if (rc != 0) return rc;
  struct stat st;
  if (stat(dir, &st) != 0) {
    if (!create) {
      CFG_LOG("No such dir", dir);
      return NBX_CFG_NOT_FOUND;
    }
    if (make_dir(dir) != 0) {
      CFG_LOG("make_dir() failed!", dir);
      return NBX_CFG_FILE_ERROR;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    CFG_LOG(dir, "is not a directory");
    return NBX_CFG_NOT_FOUND;
  }
  std::string path = std::string(dir) + "/NBX.cfg";
  if (path.size() >= sizeof cfg_file_name) {
    CFG_LOG("Illegal parameters", path.c_str());
    return NBX_CFG_NOT_FOUND;
  }
  return initCfgFileEx(path.c_str(), create, NBX_CFG_NOT_FOUND, true);
}

// Step 4 of finding the store on one path.
int initCfgFileEx(const char* path, int create, int missingCode, bool remember) {
  struct stat st;
  if (stat(path, &st) != 0) {
    if (!create) {
      CFG_LOG("No such file", path);
      if (remember) cfg_file_name[0] = 0;
      return missingCode;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      CFG_LOG("Can't create cfg file:", path);
      if (remember) cfg_file_name[0] = 0;
      return NBX_CFG_FILE_ERROR;
    }
    if (fd >= 0) close(fd);
  } else if (!S_ISREG(st.st_mode)) {
    CFG_LOG(path, "is not a file");
    if (remember) cfg_file_name[0] = 0;
    return missingCode;
  }
  if (remember) std::snprintf(cfg_file_name, sizeof cfg_file_name, "%s", path);
  return 0;
}

struct SemHold {
  int id = -1;
  bool held = false;
};

// Phase 2 on one file: lock, load, get or set, close, unlock.
int runOnFile(const std::string& path, const char* key, const char* value, std::string* got) {
  SemHold sem;
  if (lockConfigFile(&sem.id) != 0) {
    CFG_LOG("lockConfigFile error:", path.c_str());
    return NBX_CFG_LOCK_FAILED;
  }
  int rc = 0;
  if (openConfigFile(path.c_str()) != 0) {
    CFG_LOG("openConfigFile error:", path.c_str());
    rc = NBX_CFG_FILE_ERROR;
  } else if (got) {
    char* v = nullptr;
    if (getConfigData(key, &v) != 0) {
      CFG_LOG("getConfigData error!", key);
      rc = NBX_CFG_KEY_MISSING;
    } else {
      *got = v;
    }
  } else if (setConfigData(key, value) != 0) {
    CFG_LOG("setConfigData error!", key);
    rc = NBX_CFG_WRITE_FAILED;
  }
  if (closeConfigFile() != 0) {
    CFG_LOG("closeConfigFile error!", path.c_str());
    rc = NBX_CFG_FILE_ERROR;
  }
  if (unlockConfigFile(&sem.id) != 0) {
    CFG_LOG("unlockConfigFile error:", path.c_str());
    rc = NBX_CFG_UNLOCK_FAILED;
  }
  return rc;
}

// Phase 1: find the store once per process, under the lock.
int findStoreOnce(int create) {
  if (cfg_file_name[0]) return 0;
  int semid = -1;
  if (lockConfigFile(&semid) != 0) {
    char pid[32];
    std::snprintf(pid, sizeof pid, "%d", int(getpid()));
    CFG_LOG("lockConfigFile error:", pid);
    return NBX_CFG_LOCK_FAILED;
  }
  int rc = init_NBXCfgFile(create);
  if (rc != 0) CFG_LOG("init cfg file error!", nullptr);
  if (unlockConfigFile(&semid) != 0) {
    CFG_LOG("unlockConfigFile error:", nullptr);
    if (rc == 0) rc = NBX_CFG_UNLOCK_FAILED;
  }
  return rc;
}

int copyOut(const std::string& v, char* buf, unsigned short* len) {
  size_t cap = *len;
  if (v.size() <= cap - 1) {
    std::memcpy(buf, v.c_str(), v.size() + 1);
    *len = static_cast<unsigned short>(v.size());
    return 0;
  }
  std::memcpy(buf, v.data(), cap - 1);
  buf[cap - 1] = 0;
  *len = static_cast<unsigned short>(cap - 1);
  CFG_LOG("Buffer too small!", nullptr);
  return NBX_CFG_BUFFER_TOO_SMALL;
}

}  // namespace

namespace nbxcfg {

std::mutex& storeMutex() {
  static std::mutex* m = new std::mutex;  // outlives exit, as the image does
  return *m;
}

int readFile(const std::string& path, std::string& out, size_t limit) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  out.clear();
  char buf[4096];
  size_t n;
  int rc = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > limit) {
      rc = -1;
      break;
    }
  }
  if (std::ferror(f)) rc = -1;
  std::fclose(f);
  return rc;
}

int writeFileAtomic(const std::string& path, const std::string& data, mode_t mode, const char* keepFrom) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmpl = path + ".tmpXXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (keepFrom && stat(keepFrom, &st) == 0) {
    fchmod(fd, st.st_mode & 07777);
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only root can give the file away; a same-owner rewrite needs nothing.
    }
  } else {
    fchmod(fd, mode);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += size_t(w);
  }
  bool ok = off == data.size() && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmpl.c_str(), path.c_str()) != 0) {
    unlink(tmpl.c_str());
    return -1;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

void ensureDebugLog() {
  {
    std::lock_guard<std::mutex> lk(g_logMutex);
    if (error_fd || init_cfg_log_flag) return;
    init_cfg_log_flag = 1;
  }
  if (setDebugFile("CFG_error.log") == -1) {
    std::lock_guard<std::mutex> lk(g_logMutex);
    init_cfg_log_flag = 0;
  }
}

}  // namespace nbxcfg

extern "C" {

const char* NBX_cfgHintFilePath(void) {
  const char* env = secure_getenv("NBX_CFG_HINT_FILE");
  return (env && *env) ? env : NBX_CFG_HINT_FILE;
}

int getHintFile(char* buf, int capacity) {
  if (!buf || capacity < 2) return -1;
  std::ifstream in(NBX_cfgHintFilePath());
  if (!in) return -1;
  static const char kPrefix[] = "NBX_CFG_PATH=";
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 1023) line.resize(1023);
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
    size_t q1 = line.find('"');
    size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    if (q2 == std::string::npos) return -1;
    if (line.find('"', q2 + 1) != std::string::npos) return -1;  // a third quote
    size_t n = q2 - q1 - 1;
    if (n < 1 || n > size_t(capacity) - 1) return -1;
    std::memcpy(buf, line.data() + q1 + 1, n);
    buf[n] = 0;
    return 0;
  }
  return -1;
}

int NBX_findCfgDir(char* buf, size_t capacity) {
  if (capacity > 1024) capacity = 1024;
  if (getHintFile(buf, int(capacity)) == 0) return 0;
  const char* env = std::getenv("NBX_CFG_PATH");
  if (env && *env && std::strlen(env) <= 1023 && std::strlen(env) < capacity) {
    std::snprintf(buf, capacity, "%s", env);
    return 0;
  }
  CFG_LOG("Config PATH does not exists in hintfile and environment", nullptr);
  return NBX_CFG_NOT_FOUND;
}

int lockConfigFile(int* semid) {
  if (!semid) return -1;
  int id = semget(NBX_CFG_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600);
  if (id >= 0) {
    union semun {
      int val;
      struct semid_ds* buf;
      unsigned short* array;
    } arg;
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) != 0) {
      CFG_LOG("semctl error!", nullptr);
      return -1;
    }
    CFG_LOG("semget 1 error!", nullptr);  // records that this process made the set
  } else {
    id = semget(NBX_CFG_SEM_KEY, 1, IPC_CREAT | 0600);
    if (id < 0) {
      CFG_LOG("semget error!", std::strerror(errno));
      return -1;
    }
  }
  // Bounded: a holder that never lets go makes callers fail, not hang.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += NBX_CFG_LOCK_WAIT;
  for (;;) {
    struct timespec now, left;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      left.tv_sec -= 1;
    }
    if (left.tv_sec < 0) left.tv_sec = left.tv_nsec = 0;
    struct sembuf op = {0, -1, SEM_UNDO};
    if (semtimedop(id, &op, 1, &left) == 0) break;
    if (errno == EINTR) continue;
    CFG_LOG("semop error!", std::strerror(errno));
    return -1;
  }
  *semid = id;
  return 0;
}

int unlockConfigFile(int* semid) {
  if (!semid || *semid < 0) return -1;
  struct sembuf op = {0, 1, SEM_UNDO};
  if (semop(*semid, &op, 1) != 0) return -1;
  return 0;
}

void freeConfigInfo(void) {
  config_info.clear();
  cfg_content.clear();
}

int openConfigFile(const char* path) {
  freeConfigInfo();
  if (!path) return -1;
  if (cfg_fd) {
    std::fclose(cfg_fd);
    cfg_fd = nullptr;
  }
  cfg_fd = std::fopen(path, "rb");
  if (!cfg_fd) return -1;
  cfg_file = path;
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, cfg_fd)) > 0) content.append(buf, n);
  std::list<Line> lines;
  bool ok = !std::ferror(cfg_fd) && splitLines(content, lines) == 0;
  for (const Line& l : lines) {
    if (!ok) break;
    if (!l.entry) continue;
    for (const Entry& e : config_info)
      if (e.key == l.key) ok = false;  // a key occurs once
    if (ok) config_info.push_back({l.key, l.value, trimRight(l.value)});
  }
  if (!ok) {
    std::fclose(cfg_fd);
    cfg_fd = nullptr;
    cfg_file.clear();
    freeConfigInfo();
    return -1;
  }
  cfg_content = std::move(content);
  return 0;
}

int getConfigData(const char* key, char** value) {
  if (!cfg_fd || !key || !value) return -1;
  for (Entry& e : config_info)
    if (e.key == key) {
      *value = e.trimmed.data();
      return 0;
    }
  return -1;
}

int setConfigData(const char* key, const char* value) {
  if (!key || !value || !cfg_fd || !keyAcceptable(key) || !valueAcceptable(value)) return -1;
  Entry* found = nullptr;
  for (Entry& e : config_info)
    if (e.key == key) found = &e;
  std::string content;
  if (!found) {
    // The leading LF ends a last line that had none.
    content = cfg_content + "\n" + key + "=" + value + "\n";
  } else {
    if (found->value == value) return 0;  // byte for byte: nothing to write
    std::list<Line> lines;
    if (splitLines(cfg_content, lines) != 0) return -1;
    for (const Line& l : lines) {
      if (l.entry && l.key == key)
        content += std::string(key) + "=" + value + "\n";
      else
        content += l.text + "\n";
    }
  }
  if (nbxcfg::writeFileAtomic(cfg_file, content, 0600, cfg_file.c_str()) != 0) return -1;
  cfg_content = std::move(content);
  if (found) {
    found->value = value;
    found->trimmed = trimRight(found->value);
  } else {
    config_info.push_back({key, value, trimRight(value)});
  }
  return 0;
}

int closeConfigFile(void) {
  if (!cfg_fd) {
    freeConfigInfo();
    return -1;
  }
  int rc = std::fclose(cfg_fd) == 0 ? 0 : -1;
  cfg_fd = nullptr;
  cfg_file.clear();
  freeConfigInfo();
  return rc;
}

int filecopy(FILE* src, FILE* dst) {
  if (!src || !dst) return -1;
  char buf[2049];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, src);
    if (n < sizeof buf && !std::feof(src)) return -1;
    if (n > 0 && std::fwrite(buf, 1, n, dst) != n) return -1;
    if (std::fflush(dst) != 0) return -1;
    if (n < sizeof buf) return 0;
  }
}

int make_dir(const char* path) {
  if (!path || !*path) return -1;
  char p[1024];
  if (std::strlen(path) > 1023) return -1;
  std::snprintf(p, sizeof p, "%s", path);
  auto level = [](const char* lv) -> int {
    struct stat st;
    if (stat(lv, &st) == 0) {
      if (S_ISDIR(st.st_mode)) return 0;
      CFG_LOG(lv, "is not a directory");
      return -1;
    }
    if (mkdir(lv, 0755) != 0 && errno != EEXIST) {
      CFG_LOG("mkdir() failed!", lv);
      return -1;
    }
    return 0;
  };
  size_t n = std::strlen(p);
  for (size_t i = 1; i < n; ++i) {
    if (p[i] != '/') continue;
    p[i] = 0;
    int rc = level(p);
    p[i] = '/';
    if (rc != 0) return -1;
  }
  if (p[n - 1] == '/') return 0;
  return level(p);
}

int setDebugFile(const char* name) {
  if (!name) return -1;
  {
    std::lock_guard<std::mutex> lk(g_logMutex);
    init_cfg_log_flag = 1;
    if (error_fd) std::fclose(error_fd);
    error_fd = nullptr;
  }
  if (std::strcmp(name, "none") == 0) return 0;
  char on[1024];
  unsigned short len = sizeof on;
  if (NBX_getCfgData("CFG_CFG_DEBUG_LOG_ON", on, &len) != 0 || on[0] != '1') return 0;
  char dir[1024];
  len = sizeof dir;
  if (NBX_getCfgData("DebugLogPath", dir, &len) != 0) std::strcpy(dir, ".");
  std::string path = dir;
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += "/";
  path += name;
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return -1;
  std::lock_guard<std::mutex> lk(g_logMutex);
  if (error_fd) std::fclose(error_fd);
  error_fd = f;
  return 0;
}

void CfgAPI_logger(const char* file, int line, const char* msg, const char* detail) {
  std::lock_guard<std::mutex> lk(g_logMutex);
  if (!error_fd) return;
  if (!g_pid) g_pid = int(getpid());
  time_t t = std::time(nullptr);
  struct tm tmv;
  localtime_r(&t, &tmv);
  if (detail)
    std::fprintf(error_fd, "%02d-%02d %02d:%02d:%02d,%05d:-,[Error],%s:%s, [%s(%d)]\n", tmv.tm_mon + 1,
                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, g_pid, msg ? msg : "", detail,
                 file ? file : "", line);
  else
    std::fprintf(error_fd, "%02d-%02d %02d:%02d:%02d,%05d:-,[Error],%s, [%s(%d)]\n", tmv.tm_mon + 1,
                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, g_pid, msg ? msg : "", file ? file : "",
                 line);
  std::fflush(error_fd);
}

int NBX_getCfgData(const char* key, char* buf, unsigned short* len) {
  if (!key || !buf || !len || *len < 1) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  nbxcfg::ensureDebugLog();
  std::lock_guard<std::mutex> lk(nbxcfg::storeMutex());
  int rc = findStoreOnce(0);
  if (rc != 0) return rc;
  std::string v;
  rc = runOnFile(cfg_file_name, key, nullptr, &v);
  if (rc != 0) return rc;
  return copyOut(v, buf, len);
}

int NBX_setCfgData(const char* key, const char* value) {
  if (!key || !value || !keyAcceptable(key) || !valueAcceptable(value)) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  nbxcfg::ensureDebugLog();
  std::lock_guard<std::mutex> lk(nbxcfg::storeMutex());
  int rc = findStoreOnce(1);
  if (rc != 0) return rc;
  return runOnFile(cfg_file_name, key, value, nullptr);
}

int NBX_getCfgDataEx(const char* path, const char* key, char* buf, unsigned short* len) {
  if (!path || !key || !buf || !len || *len < 1) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  nbxcfg::ensureDebugLog();
  std::lock_guard<std::mutex> lk(nbxcfg::storeMutex());
  int rc = initCfgFileEx(path, 0, NBX_CFG_FILE_ERROR, false);
  if (rc != 0) {
    CFG_LOG("init cfg file error!", path);
    return rc;
  }
  std::string v;
  rc = runOnFile(path, key, nullptr, &v);
  if (rc != 0) return rc;
  return copyOut(v, buf, len);
}

int NBX_setCfgDataEx(const char* path, const char* key, const char* value) {
  if (!path || !key || !value || !keyAcceptable(key) || !valueAcceptable(value)) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  nbxcfg::ensureDebugLog();
  std::lock_guard<std::mutex> lk(nbxcfg::storeMutex());
  int rc = initCfgFileEx(path, 1, NBX_CFG_FILE_ERROR, false);
  if (rc != 0) {
    CFG_LOG("init cfg file error!", path);
    return rc;
  }
  return runOnFile(path, key, value, nullptr);
}
}
