// HXL_PL: the relay daemon's service-control plug-in. Starts hxl as a child
// of the host, calls it alive when the relay client can connect to its local
// port, remembers for a while that a start is under way, and stops it by the
// process id hxl records in the store.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hxlclient/hxl_client.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"
#include "pl_proc.h"

// Seconds a start may take before the daemon counts as stopped.
#ifndef HXL_PL_START_LIMIT
#define HXL_PL_START_LIMIT 60
#endif

extern "C" {
int g_status = -2002;
int g_HXL_start_time = 0;
int g_pid = 0;
int g_tid = 0;

int AP_PL_startService(const char* dir);
int AP_PL_stopService(const char* dir);
int AP_PL_getServiceStatus(const char* unused);
int AP_PL_forceStopService(const char* dir);
int getHXLInnerPort(void);
int getHXLProcessID(void);
int getHXLThreadID(void);
int tryMRConnect(void);
int checkDebugOn(void);
int HXL_PL_writeLog(int level, const char* src, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int openHXLPLLog(void);
int closeHXLPLLog(void);
}

namespace {

enum { kDone = -1001, kFailed = -1002, kAlive = -2001, kStopped = -2002, kStarting = -2004 };

const char* const kLevels[] = {"OTHER", "INFO", "WARN", "ERROR"};
FILE* gLog = nullptr;
bool gLogChecked = false;

#define PL_LOG(level, ...) HXL_PL_writeLog((level), "Src/HXL_PL", __LINE__, __VA_ARGS__)

int readInt(const char* key) {
  char buf[128];
  unsigned short len = sizeof buf;
  if (NBX_getCfgData(key, buf, &len) != 0) return -1;
  buf[sizeof buf - 1] = '\0';
  return std::atoi(buf);
}

std::string realPath(const std::string& p) {
  char out[PATH_MAX];
  if (!realpath(p.c_str(), out)) return "";
  return out;
}

// pid runs the hxl of dir (what the host registered for this service).
bool runsOurHxl(int pid, const char* dir) {
  char link[64], exe[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  std::string want = realPath(std::string(dir) + "/hxl");
  return !want.empty() && want == exe;
}

bool gone(int pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  const char st = plproc::state(pid);
  return st == 0 || st == 'Z';
}

}  // namespace

extern "C" {

int getHXLInnerPort(void) { return readInt("InnerPort"); }
int getHXLProcessID(void) { return readInt("HXL_Process_ID"); }
int getHXLThreadID(void) { return readInt("HXL_Thread_ID"); }
int checkDebugOn(void) { return readInt("CFG_PL_DEBUG_LOG_ON") == 1 ? 1 : 0; }

int openHXLPLLog(void) {
  char dir[1024];
  unsigned short len = sizeof dir;
  char path[1200];
  if (NBX_getCfgData("DebugLogPath", dir, &len) == 0) {
    dir[sizeof dir - 1] = '\0';
    std::snprintf(path, sizeof path, "%s%s%s", dir, "/", "HXL_PL_debug.log");
  } else {
    std::snprintf(path, sizeof path, ".%s%s", "/", "HXL_PL_debug.log");
  }
  FILE* f = std::fopen(path, "a");
  if (!f) return -1;
  if (gLog) std::fclose(gLog);
  gLog = f;
  return 0;
}

int closeHXLPLLog(void) {
  if (gLog) std::fclose(gLog);
  gLog = nullptr;
  return 0;
}

int HXL_PL_writeLog(int level, const char* src, int line, const char* format, ...) {
  if (!gLogChecked) {
    gLogChecked = true;
    g_pid = static_cast<int>(getpid());
    if (checkDebugOn()) openHXLPLLog();
  }
  if (!gLog) return level;
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  if (level < 0 || level > 3) return level;
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  std::fprintf(gLog, "%02d-%02d %02d:%02d:%02d,%05d:%05d,[%s],%s, [%s(%d)]\n", lt.tm_mon + 1, lt.tm_mday,
               lt.tm_hour, lt.tm_min, lt.tm_sec, g_pid, g_tid, kLevels[level], msg, src ? src : "", line);
  std::fflush(gLog);
  return level;
}

int tryMRConnect(void) {
  int port = getHXLInnerPort();
  if (port <= 0) {
    PL_LOG(3, "[TryConnect] Cannot get HXL inner port");
    return -1;
  }
  int rc = MR_connect("localhost", static_cast<uint16_t>(port));
  if (rc == 0 || rc == NBX_ERR_MULTI_CONNECTED) {
    PL_LOG(1, "[TryConnect] MR_connect() success");
    return 0;
  }
  PL_LOG(1, "[TryConnect] Cannot MR_connect():%d", rc);
  return -1;
}

int AP_PL_getServiceStatus(const char*) {
  PL_LOG(1, "[GetStatus] Getting HXL status");
  if (tryMRConnect() == 0) {
    PL_LOG(1, "[GetStatus] HXL is up, return NBXPL_SERVICE_ALIVE");
    g_status = kAlive;
    return kAlive;
  }
  if (g_status == kStarting) {
    if (time(nullptr) - g_HXL_start_time > HXL_PL_START_LIMIT) {
      PL_LOG(3, "[GetStatus] HXL cannot start after 1 min, return NBXPL_SERVICE_STOP");
      g_status = kStopped;
      return kStopped;
    }
    PL_LOG(1, "[GetStatus] HXL is starting, return NBXPL_SERVICE_STARTING");
    return kStarting;
  }
  PL_LOG(1, "[GetStatus] return NBXPL_SERVICE_STOP");
  return kStopped;
}

int AP_PL_startService(const char* dir) {
  if (!dir) return kFailed;
  if (AP_PL_getServiceStatus(dir) != kStopped) return kDone;
  std::string path = std::string(dir) + "/hxl";
  pid_t pid = fork();
  if (pid < 0) return kFailed;
  if (pid == 0) {
    execl(path.c_str(), "hxl", static_cast<char*>(nullptr));
    perror("execl() error");
    _exit(-1);
  }
  g_HXL_start_time = static_cast<int>(time(nullptr));
  g_status = kStarting;
  AP_PL_getServiceStatus(dir);
  return kDone;
}

int AP_PL_stopService(const char* dir) {
  if (!dir) return kFailed;
  int pid = getHXLProcessID();
  if (pid > 0 && !gone(pid)) {
    // Only the daemon this service runs is signalled, directly, never a shell.
    if (pid == 1 || !runsOurHxl(pid, dir)) {
      PL_LOG(3, "[Stop] process %d is not %s/hxl, not killed", pid, dir);
      return kFailed;
    }
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH) {
      PL_LOG(3, "[Stop] cannot kill %d: %s", pid, std::strerror(errno));
      return kFailed;
    }
  }
  if (pid > 0) {
    int st;
    waitpid(pid, &st, WNOHANG | WUNTRACED);
  }
  sleep(2);
  g_status = kStopped;
  return kDone;
}

int AP_PL_forceStopService(const char* dir) { return AP_PL_stopService(dir); }

}  // extern "C"
