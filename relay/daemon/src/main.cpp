// hxl: the relay daemon. Checks its two required settings, opens its logs,
// starts its layers in order, records its ids and then sleeps.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "hxl/hxl_global.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_routing.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_rscmgnt.h"
#include "hxl/hxl_services.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_config.h"

namespace {

struct Layer {
  const char *step;
  int (*start)(void);
  const char *printed;
};

// A layer whose start is not part of this build is logged as skipped.
const Layer kLayers[] = {
    {"Init System Param", HXL_initSysParam, "Initialize system parameters fail"},
    {"Init E2E Layer", HXL_initE2E, "Initialize E2E Layer fail"},
    {"Init global data", HXL_initGlobal, "Initialize Global data fail"},
    {"Init Routing Layer", HXL_initRouting, "Initialize Routing Layer fail"},
    {"Init Fragmentation Layer", HXL_initFragmentation, "Initialize Fragmentation Layer fail"},
    {"Init Priority Queue", HXL_initPriQueue, "Initialize PQ Layer fail"},
    {"Init Resource Managemant Layer", HXL_initRscMgnt, "Initialize RscMgnt Layer fail"},
    {"Init Service Layer", HXL_initSL, "Initialize Service Layer fail"},
};

// Every asynchronous signal is blocked; the synchronous ones stay deliverable.
void blockSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[noreturn]] void stop(int status) {
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace

int main(int argc, char **argv) {
  blockSignals();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      std::printf("NBX-HXL version: %s, build: %s\n", HXL_VERSION, HXL_BUILD);
      stop(0);
    }
  }
  char buf[HXL_CFG_BUF];
  unsigned short len = HXL_CFG_BUF;
  buf[0] = 0;
  if (NBX_getCfgData("InnerPort", buf, &len) != 0 || buf[0] == 0) {
    std::printf("NBX configuration [InnerPort] not set, exiting...\n");
    stop(1);
  }
  errno = 0;
  const long port = std::strtol(buf, nullptr, 10);
  if (errno == ERANGE || port < 0 || port > 65535) {
    std::printf("NBX configuration [InnerPort] over range 65535 or negative, exiting...\n");
    stop(1);
  }
  hxl_inner_port = static_cast<uint16_t>(port);
  // A MaxSecurity of 0 to 5 caps what the start-up probe sends; other values
  // are judged by the global data below.
  len = HXL_CFG_BUF;
  buf[0] = 0;
  if (NBX_getCfgData("MaxSecurity", buf, &len) == 0 && buf[0] != 0) {
    char *endp = nullptr;
    errno = 0;
    const long level = std::strtol(buf, &endp, 10);
    if (errno == 0 && endp != buf && level >= 0 && level <= 5 && HXL_setClientMaxSecurity(level) != 0) {
      std::printf("NBX configuration [MaxSecurity] setting error, exiting...\n");
      stop(1);
    }
  }
  // Bound before the probe connects: the probe, reaching a port it drew as its
  // own source, would otherwise hold it from the listener, as would any other
  // connection made before the daemon listens.
  hxl_inner_port_hold = HXL_holdInnerPort(hxl_inner_port ? hxl_inner_port : 1234);
  if (HXL_probeRunningDaemon(hxl_inner_port)) {
    std::printf("Another hxl is running, exiting...\n");
    stop(1);
  }

  HXL_openConfiguredLogs();
  for (const Layer &l : kLayers) {
    if (std::strcmp(l.step, "Init Service Layer") == 0) SockFD = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (!l.start) {
      char line[96];
      std::snprintf(line, sizeof line, "%s: skipped, not part of this build", l.step);
      HXL_LOGINFO(line);
      continue;
    }
    HXL_logBanner(l.step, nullptr);
    if (l.start() != 0) {
      std::printf("%s\n", l.printed);
      char loc[256];
      std::snprintf(loc, sizeof loc, "%s, [%s(%d)]", l.printed, __FILE_NAME__, __LINE__);
      setInherentError(-1, loc);
      printErrStack();
      clearErrStack();
      stop(1);
    }
  }
  HXL_logBanner("HXL Initialization Complete", "HXL running");
  HXL_recordThreadID();
  if (HXL_recordProcessID() != 0) {
    setInherentError(-1, "[FATAL] Connot write PID to config, force HXL stop");
    printErrStack();
    stop(1);
  }
  std::fflush(stdout);
  pthread_t zip;
  HXL_thread_create(HXL_zipLogs_thr, nullptr, &zip);
  for (;;) ::sleep(86400);
}
