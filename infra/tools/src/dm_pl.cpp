// DM_PL: starts the DM server as a child of the host, keeps its process id in
// the store, stops it through the shared command word and judges it alive by
// the heartbeat it writes there.
#include "dmlite/dm_pl.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hxlclient/hxl_client.h"
#include "nbx/nbx_config.h"
#include "pl_proc.h"

namespace {

// A further status word of the full server, passed on like the two above.
constexpr int kStatus2005 = -2005;

const char* const DM_PL_DEBUG_LEVELS[] = {"OTEHR", "INFO ", "WARN ", "ERROR"};

#define PL_LOG(level, ...) DM_PL_showErrMsg((level), "DM_PL", __LINE__, __VA_ARGS__)

bool readKey(const char* key, char* buf, unsigned short cap) {
  unsigned short len = cap;
  buf[0] = '\0';
  if (NBX_getCfgData(key, buf, &len) != 0) return false;
  buf[cap - 1] = '\0';
  return true;
}

void reap(int pid) {
  int st;
  waitpid(pid, &st, WNOHANG | WUNTRACED);
}

// The process is the DM server we may signal: it made the segment keyed by
// its id, or it runs one of the two server programs.
bool isDMServer(int pid) {
  int id = shmget(static_cast<key_t>(pid), 8, 0);
  if (id >= 0) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_cpid == pid) return true;
  }
  char link[64], exe[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  std::string e(exe);
  const std::string deleted = " (deleted)";
  if (e.size() > deleted.size() && e.compare(e.size() - deleted.size(), deleted.size(), deleted) == 0)
    e.resize(e.size() - deleted.size());
  std::string base = e.substr(e.rfind('/') + 1);
  return base == "dmlited" || base == "dmfulld";
}

// Ended, but not yet reaped by its parent (the host may not be its parent).
bool isZombie(int pid) { return plproc::state(pid) == 'Z'; }

}  // namespace

extern "C" {

void DM_PL_showErrMsg(int level, const char* src, int line, const char* format, ...) {
  char v[512];
  if (!readKey("CFG_PL_DEBUG_LOG_ON", v, sizeof v) || std::atoi(v) != 1) return;
  char dir[1024];
  if (!readKey("DebugLogPath", dir, sizeof dir)) std::strcpy(dir, ".");
  std::string path = std::string(dir) + "/DM_PL_error.log";
  FILE* f = std::fopen(path.c_str(), "a+");
  bool err = f == nullptr;
  if (err) f = stderr;
  char msg[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%05d", static_cast<int>(getpid()));
  const char* name = level >= 0 && level <= 3 ? DM_PL_DEBUG_LEVELS[level] : DM_PL_DEBUG_LEVELS[0];
  std::fprintf(f, "%02d-%02d %02d:%02d:%02d,%s:%s,[%s],%s, [%s(%d)]\n", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
               lt.tm_min, lt.tm_sec, pid, "-", name, msg, src ? src : "", line);
  std::fflush(f);
  if (!err) std::fclose(f);
}

int dm_pl_setDMID(int pid) {
  char v[16];
  std::snprintf(v, sizeof v, "%d", pid);
  return NBX_setCfgData("CFG_DM_PID", v);
}

int dm_pl_getDMID(int* pid) {
  if (!pid) return -1;
  *pid = 0;
  char v[32];
  if (!readKey("CFG_DM_PID", v, sizeof v)) {
    PL_LOG(3, "NBX_getCfgData(CFG_DM_PID) failed");
    return -1;
  }
  *pid = std::atoi(v);
  if (*pid == 0) {
    int n = static_cast<int>(std::strlen(v));
    PL_LOG(3, "CFG_DM_PID error [%-.*s][%d]", n, v, n);
    return -1;
  }
  return 0;
}

int AP_PL_startService(const char* home) {
  int st = AP_PL_getServiceStatus(home);
  if (st == NBXPL_SERVICE_ALIVE || st == NBXPL_SERVICE_STARTING) return NBXPL_DONE;
  if (!home) return NBXPL_FAILED;
  char type[1025];
  if (!readKey("TypeInstalled", type, sizeof type)) return NBXPL_FAILED;
  const char* prog = std::strcmp(type, "SERVER_PACK") == 0   ? "dmfulld"
                     : std::strcmp(type, "AGENT_PACK") == 0 ? "dmlited"
                                                            : nullptr;
  if (!prog) return NBXPL_FAILED;
  // Everything the child needs is read before the fork: the host has other
  // threads, and the store's lock may be held by one of them at that moment.
  std::string path = std::string(home) + "/" + prog;
  pid_t pid = fork();
  if (pid < 0) return NBXPL_FAILED;
  if (pid == 0) {
    // The host's connection to the daemon is close-on-exec. Speaking on it
    // from here (a disconnect request) would end the host's own connection,
    // and no receive thread survives the fork to take the reply.
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    PL_LOG(3, "execl() error: %s", std::strerror(errno));
    _exit(-1);
  }
  dm_pl_setDMID(static_cast<int>(pid));
  return NBXPL_DONE;
}

int AP_PL_stopService(const char*) {
  int pid = 0;
  dm_pl_getDMID(&pid);
  if (pid == 0) return NBXPL_FAILED;
  DM_PL_shm shm(pid, false);
  if (shm.attached()) {
    shm.setCommand(1);
    reap(pid);
  } else {
    PL_LOG(3, "%s", shm.errorText());
  }
  return NBXPL_DONE;
}

int AP_PL_getServiceStatus(const char*) {
  int pid = 0;
  dm_pl_getDMID(&pid);
  if (pid == 0) {
    PL_LOG(3, "dm_pl_getDMID() failed [pid = 0]");
    return NBXPL_SERVICE_STOP;
  }
  int wst;
  if (waitpid(pid, &wst, WNOHANG | WUNTRACED) != 0 && kill(pid, 0) != 0 && errno != ESRCH) {
    // The id now belongs to a process the host may not signal.
    DM_PL_shm shm(pid, false);
    if (shm.attached()) shm.forceClean();
    return NBXPL_SERVICE_STOP;
  }
  DM_PL_shm shm(pid, false);
  if (!shm.attached()) {
    PL_LOG(3, "cannot attach to shared memory (pid = %d)[%s]", pid, shm.errorText());
    return NBXPL_SERVICE_STOP;
  }
  int status = shm.getStatus();
  switch (status) {
    case NBXPL_SERVICE_ALIVE:
    case NBXPL_SERVICE_STARTING:
    case kStatus2005:
      shm.setStatus(NBXPL_SERVICE_PROBE);
      return status;
    case NBXPL_SERVICE_PROBE:
      PL_LOG(1, "(id = %d);(command = %d); *** DM NO RESPONSE ***", pid, shm.getCommand());
      return NBXPL_SERVICE_STOP;
    default:
      PL_LOG(1, "(id = %d);(command = %d);(status = %d)", pid, shm.getCommand(), status);
      return status;
  }
}

int AP_PL_forceStopService(const char*) {
  int pid = 0;
  dm_pl_getDMID(&pid);
  if (pid == 0) return NBXPL_FAILED;
  if (pid <= 1) {
    PL_LOG(3, "cannot kill process: pid %d", pid);
    return NBXPL_FAILED;
  }
  reap(pid);
  if ((kill(pid, 0) != 0 && errno == ESRCH) || isZombie(pid)) {
    // Gone already: only its segment may be left.
    DM_PL_shm shm(pid, false);
    if (shm.attached()) shm.forceClean();
    return NBXPL_DONE;
  }
  if (!isDMServer(pid)) {
    PL_LOG(3, "cannot kill process: %d is not the DM server", pid);
    return NBXPL_FAILED;
  }
  DM_PL_shm shm(pid, false);
  if (shm.attached()) shm.forceClean();
  if (kill(pid, SIGKILL) != 0 && errno != ESRCH) {
    PL_LOG(3, "cannot kill process: %s", std::strerror(errno));
    return NBXPL_FAILED;
  }
  reap(pid);
  return NBXPL_DONE;
}

}  // extern "C"
