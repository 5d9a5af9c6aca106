// The agent's debug logger: one line per call under one process-wide lock;
// the file is opened and closed for every line.
#include "entlogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "entthread.h"

extern "C" {
char EN_LOG_FILEPATH[1024] = "";
int32_t EN_LOG_MIN_LEVEL = 2;
time_t (*EN_logger_clock_hook)(void) = nullptr;
}

namespace {

class CLogLocker {
 public:
  CLogLocker() { status_ = EN_mutex_init(&mutex_); }
  ~CLogLocker() { status_ = EN_mutex_destroy(&mutex_); }
  pthread_mutex_t *mutex() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
  int32_t status_;
};

CLogLocker g_LogLocker;

}  // namespace

extern "C" const char *EN_LOG_getErrTypeString(int32_t level) {
  switch (level) {
    case EN_LOG_DEBUG: return "DEBUG";
    case EN_LOG_INFO: return "INFO";
    case EN_LOG_FATAL: return "FATAL";
    default: return "UNKNOWN";
  }
}

extern "C" int32_t EN_Logger(int32_t level, const char *srcFile, int32_t srcLine, const char *func,
                             const char *msg, int32_t code) {
  // Set from any thread while others log.
  const int32_t minLevel = __atomic_load_n(&EN_LOG_MIN_LEVEL, __ATOMIC_RELAXED);
  if (level > 2 || level < 0 || minLevel < 0) return EN_ERR_LOG_LEVEL;
  if (level < minLevel) return 0;
  mtx_sentry lock(g_LogLocker.mutex());
  // 0600 whatever the umask: the log may name hosts and files of the product.
  const int fd = ::open(EN_LOG_FILEPATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return EN_ERR_LOG_OPEN;
  FILE *f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return EN_ERR_LOG_OPEN;
  }
  const time_t now = EN_logger_clock_hook ? EN_logger_clock_hook() : std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::fprintf(f, "%02d-%02d %02d:%02d:%02d,%05d:%05d,[%-6s],[%6d][%-30s] %s, [%s(%d)]\n", tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(getpid()),
               static_cast<int>(static_cast<unsigned long>(EN_thread_self())),
               EN_LOG_getErrTypeString(level), code, func ? func : "", msg ? msg : "", srcFile ? srcFile : "",
               srcLine);
  std::fclose(f);
  return 0;
}

extern "C" void EN_Logger_setLogLevel(int32_t level) { __atomic_store_n(&EN_LOG_MIN_LEVEL, level, __ATOMIC_RELAXED); }

extern "C" void EN_Logger_setLogPath(const char *path) {
  std::snprintf(EN_LOG_FILEPATH, sizeof EN_LOG_FILEPATH, "%s", path ? path : "");
}

extern "C" char *EN_Logger_getLogPath(void) { return EN_LOG_FILEPATH; }
