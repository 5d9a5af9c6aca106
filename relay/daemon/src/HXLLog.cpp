// The daemon's own four logs: information and message logs move to a new
// dated file at the first line of each day; a thread compresses yesterday's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hxl/hxl_global.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"

extern char **environ;

extern "C" {
time_t (*hxl_log_clock)(void) = nullptr;
}

namespace {

struct TextLog {
  const char *name;
  bool dated;
  FILE *file = nullptr;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  int year = 0, month = 0, day = 0;
};

TextLog g_info{"HXL_info.log", true};
TextLog g_warning{"HXL_warning.log", false};
TextLog g_msg{"HXL_msg.log", true};
bool g_errOpen = false;
uint16_t g_msgBegin = 0, g_msgEnd = 0;
int g_pid = 0;

time_t now() { return hxl_log_clock ? hxl_log_clock() : std::time(nullptr); }

int tid() { return static_cast<int>(::syscall(SYS_gettid)); }

std::string logDir(bool *fromKey) {
  char buf[HXL_CFG_BUF];
  unsigned short len = HXL_CFG_BUF;
  buf[0] = 0;
  if (NBX_getCfgData("DebugLogPath", buf, &len) == 0 && buf[0]) {
    buf[HXL_CFG_BUF - 1] = 0;
    *fromKey = true;
    return buf;
  }
  *fromKey = false;
  return "debuglog";
}

std::string joinPath(const std::string &dir, const std::string &name) {
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
  return dir + "/" + name;
}

std::string logPath(const char *name) {
  bool fromKey = false;
  const std::string dir = logDir(&fromKey);
  if (!fromKey) ::mkdir(dir.c_str(), 0700);
  return joinPath(dir, name);
}

FILE *openAppend(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

int openLog(TextLog &log, const char *name) {
  if (!name || std::strlen(name) > 1022) return NBX_ERR_ILLEGAL_PARAM;
  pthread_mutex_lock(&log.mutex);
  if (log.file) std::fclose(log.file);
  log.file = openAppend(logPath(name));
  if (log.dated) {
    const time_t t = now();
    struct tm tm;
    localtime_r(&t, &tm);
    char dated[64];
    addCurrentDateToFilename(dated, sizeof dated, log.name);
    // A file opened under its plain name is replaced at the first line.
    if (std::strcmp(name, dated) == 0) {
      log.year = tm.tm_year;
      log.month = tm.tm_mon;
      log.day = tm.tm_mday;
    } else {
      log.year = log.month = log.day = 0;
    }
  }
  const bool ok = log.file != nullptr;
  pthread_mutex_unlock(&log.mutex);
  return ok ? 0 : -1;
}

int closeLog(TextLog &log) {
  pthread_mutex_lock(&log.mutex);
  if (log.file) std::fclose(log.file);
  log.file = nullptr;
  pthread_mutex_unlock(&log.mutex);
  return 0;
}

// Takes the text as it is: most calls come while the log is closed and cost nothing then.
void writeLine(TextLog &log, const char *tag, const char *body, const char *file, int line,
               const char *sep = ", ") {
  if (!log.file) return;
  const time_t t = now();
  struct tm tm;
  localtime_r(&t, &tm);
  pthread_mutex_lock(&log.mutex);
  if (log.dated && log.file &&
      (tm.tm_year > log.year || (tm.tm_year == log.year && (tm.tm_mon > log.month ||
                                                              (tm.tm_mon == log.month && tm.tm_mday > log.day))))) {
    log.year = tm.tm_year;
    log.month = tm.tm_mon;
    log.day = tm.tm_mday;
    std::fclose(log.file);
    char dated[64];
    std::snprintf(dated, sizeof dated, "%04d%02d%02d-%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, log.name);
    log.file = openAppend(logPath(dated));
  }
  if (log.file) {
    if (!g_pid) g_pid = static_cast<int>(getpid());
    std::fprintf(log.file, "%02d-%02d %02d:%02d:%02d,%05d:%05d,[%s],%s%s[%s(%d)]\n", tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, g_pid, tid(), tag, body, sep, file ? file : "", line);
    std::fflush(log.file);
  }
  pthread_mutex_unlock(&log.mutex);
}

bool keyIsOne(const char *key) {
  char buf[HXL_CFG_BUF];
  unsigned short len = HXL_CFG_BUF;
  buf[0] = 0;
  if (NBX_getCfgData(key, buf, &len) != 0) return false;
  buf[HXL_CFG_BUF - 1] = 0;
  return std::atoi(buf) == 1;
}

long keyNumber(const char *key) {
  char buf[HXL_CFG_BUF];
  unsigned short len = HXL_CFG_BUF;
  buf[0] = 0;
  if (NBX_getCfgData(key, buf, &len) != 0) return 0;
  buf[HXL_CFG_BUF - 1] = 0;
  return std::strtol(buf, nullptr, 10);
}

const char *compressProgram() {
  static const char *const places[] = {"/usr/bin/compress", "/bin/compress", "/usr/local/bin/compress"};
  for (const char *p : places)
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

// Runs compress on the file (no shell); the file goes only once "<file>.Z" exists.
int zipAndRemoveFile(const std::string &path) {
  char line[2200];
  std::snprintf(line, sizeof line, "[LogCompresser] ZipCmd: compress %s", path.c_str());
  HXL_LOGINFO(line);
  const char *prog = compressProgram();
  pid_t pid = -1;
  int status = -1;
  if (prog) {
    char *argv[] = {const_cast<char *>("compress"), const_cast<char *>(path.c_str()), nullptr};
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) {
    char loc[256];
    std::snprintf(loc, sizeof loc, "[LogCompresser] [FATAL] Compression not success: %d [%s(%d)]", status,
                  __FILE_NAME__, __LINE__);
    setInitialError(NBX_ERROR, loc);
    HXL_LOGINFO("[LogCompresser] Compression not success");
    return -1;
  }
  struct stat st;
  if (::stat((path + ".Z").c_str(), &st) == 0) {
    ::unlink(path.c_str());
    HXL_LOGINFO("[LogCompresser] Compression success, original file removed");
  } else {
    HXL_LOGINFO("[LogCompresser] Compression left the file as it was");
  }
  return 0;
}

}  // namespace

extern "C" char *addDateToFilename(char *buf, size_t size, int dayOffset, const char *name) {
  if (!buf || !name) return nullptr;
  time_t t = now();
  struct tm tm;
  localtime_r(&t, &tm);
  tm.tm_mday += dayOffset;
  tm.tm_isdst = -1;
  t = mktime(&tm);
  localtime_r(&t, &tm);
  const int n = std::snprintf(buf, size, "%04d%02d%02d-%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, name);
  return n > 0 && static_cast<size_t>(n) < size ? buf : nullptr;
}

extern "C" char *addCurrentDateToFilename(char *buf, size_t size, const char *name) {
  return addDateToFilename(buf, size, 0, name);
}

extern "C" int HXL_openInfoLog(const char *name) { return openLog(g_info, name); }
extern "C" int HXL_openWarningLog(const char *name) { return openLog(g_warning, name); }
extern "C" int HXL_openMsgLog(const char *name) { return openLog(g_msg, name); }
extern "C" int HXL_closeInfoLog(void) { return closeLog(g_info); }
extern "C" int HXL_closeWarningLog(void) { return closeLog(g_warning); }
extern "C" int HXL_closeMsgLog(void) { return closeLog(g_msg); }

extern "C" int HXL_openErrLog(const char *name) {
  if (!name || std::strlen(name) > 1022) return NBX_ERR_ILLEGAL_PARAM;
  if (g_errOpen) {
    closeErrLog();
    g_errOpen = false;
  }
  if (openErrLog(logPath(name).c_str()) == 0) g_errOpen = true;
  return 0;
}

extern "C" int HXL_closeErrLog(void) {
  if (g_errOpen) closeErrLog();
  g_errOpen = false;
  return 0;
}

extern "C" int HXL_setMsgLogRange(uint16_t begin, uint16_t end) {
  if (end < begin) return NBX_ERR_ILLEGAL_PARAM;
  g_msgBegin = begin;
  g_msgEnd = end;
  return 0;
}

extern "C" int HXL_infoLogOpen(void) { return __atomic_load_n(&g_info.file, __ATOMIC_RELAXED) != nullptr; }

extern "C" void HXL_logInfoIn(const char *text, const char *file, int line) {
  writeLine(g_info, "Info", text ? text : "", file, line);
}

extern "C" void HXL_logWarningIn(const char *text, const char *file, int line) {
  writeLine(g_warning, "Warning", text ? text : "", file, line);
}

extern "C" void HXL_logMsgIn(int direction, uint16_t type, uint16_t version, const char *from, const char *to,
                             uint16_t security, const char *file, int line) {
  if (type < g_msgBegin || type > g_msgEnd) return;
  char body[1200];
  std::snprintf(body, sizeof body, "%s (%d,%d,%d)(from %s)(to %s)", direction == 1 ? "Send" : "Recv", type, version,
                security, from ? from : "", to ? to : "");
  writeLine(g_msg, "Info", body, file, line, ",");
}

extern "C" void HXL_logBanner(const char *step1, const char *step2) {
  const std::string frame = "   " + std::string(35, '*') + "   ";
  HXL_LOGINFO(frame.c_str());
  for (const char *s : {step1, step2}) {
    if (!s) continue;
    char l[64];
    std::snprintf(l, sizeof l, "   * %-32s*   ", s);
    HXL_LOGINFO(l);
  }
  HXL_LOGINFO(frame.c_str());
}

extern "C" void HXL_openConfiguredLogs(void) {
  char dated[64];
  if (keyIsOne("HXL_LogInfo")) {
    HXL_openInfoLog(addCurrentDateToFilename(dated, sizeof dated, "HXL_info.log") ? dated : "HXL_info.log");
    HXL_logBanner("HXL starting", nullptr);
  }
  if (keyIsOne("HXL_LogWarning")) HXL_openWarningLog("HXL_warning.log");
  if (keyIsOne("HXL_LogMsg")) {
    const uint16_t b = static_cast<uint16_t>(keyNumber("HXL_LogMsg_Begin"));
    const uint16_t e = static_cast<uint16_t>(keyNumber("HXL_LogMsg_End"));
    if (b != 0 && e != 0 && b <= e) {
      g_msgBegin = b;
      g_msgEnd = e;
      HXL_openMsgLog(addCurrentDateToFilename(dated, sizeof dated, "HXL_msg.log") ? dated : "HXL_msg.log");
    } else {
      g_msgBegin = g_msgEnd = 0;
    }
  }
  initErrTrace();
  if (keyIsOne("HXL_LogError")) HXL_openErrLog("HXL_error.log");
}

extern "C" void HXL_zipLogsOnce(void) {
  HXL_LOGINFO("[LogCompresser] Compress HXL log files");
  bool fromKey = false;
  const std::string dir = logDir(&fromKey);
  for (const char *name : {"HXL_info.log", "HXL_msg.log"}) {
    char dated[64];
    if (!addDateToFilename(dated, sizeof dated, -1, name)) continue;
    const std::string path = joinPath(dir, dated);
    HXL_LOGINFO(path.c_str());
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      HXL_LOGINFO("[LogCompresser] log file does not exist, skip");
      continue;
    }
    if (zipAndRemoveFile(path) != 0) {
      printErrStack();
      clearErrStack();
    }
  }
}

extern "C" void *HXL_zipLogs_thr(void *) {
  for (;;) {
    HXL_zipLogsOnce();
    ::sleep(3600);
  }
  return nullptr;
}

extern "C" void HXL_maskHostID(const char *hostId, char *out, size_t cap) {
  if (!out || cap == 0) return;
  size_t o = 0;
  bool inCred = false;
  for (const char *p = hostId ? hostId : ""; *p && o + 1 < cap; ++p) {
    if (*p == '#') inCred = true;
    else if (*p == '&' || *p == '~' || *p == '*') inCred = false;
    else if (inCred) {
      out[o++] = 'x';
      continue;
    }
    out[o++] = *p;
  }
  out[o] = 0;
}
