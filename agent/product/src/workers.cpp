// The adapter's workers, started after the agent has logged on and stopped
// before it logs off, each stop waiting until its thread has ended.
#include <atomic>
#include <string>

#include "entalert.h"
#include "entlog.h"
#include "entlogger.h"
#include "entproduct.h"
#include "entutil.h"

namespace {

int processAttachAfterLogonSucceeded = 0;
std::atomic<int> failingStep{0};

void logAt(int level, const char *func, const char *text, int code) {
  EN_Logger(level, __FILE__, __LINE__, func, text, code);
}

}  // namespace

// Sets the stop flag without asking the agent to stop: the workers that
// already run leave their loops.
void enSetEntityStop();

extern "C" {

void EN_failWorkerStartForTest(int step) { failingStep = step; }

int EN_processAttachAfterLogon(void) {
  logAt(EN_LOG_DEBUG, __func__, "Attempting to start Product Library", 0);
  int rc = EN_utility_Initial();
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to init utility library", rc);
    return 0;
  }
  rc = initEnvMonitor();
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to start product env monitor", rc);
    EN_utility_Deinitial();
    return 0;
  }
  int started = 0;  // how many of the four after the monitor run
  rc = initAlertList();
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to init Alert List", rc);
  } else {
    started = 1;
    rc = failingStep == 5 ? -1 : initUpdateHandler();
    if (rc != 0) {
      logAt(EN_LOG_FATAL, __func__, "Failed to init update handler", rc);
    } else {
      started = 2;
      rc = initMessageQueue();
      if (rc != 0) {
        logAt(EN_LOG_FATAL, __func__, "Failed to create message queue", rc);
      } else {
        started = 3;
        rc = initLogParser();
        if (rc != 0) logAt(EN_LOG_FATAL, __func__, "Failed to start Log Parser", rc);
      }
    }
  }
  if (rc == 0) {
    logAt(EN_LOG_DEBUG, __func__, "Product Library successfully started", 0);
    processAttachAfterLogonSucceeded = 1;
    return 1;
  }
  enSetEntityStop();
  if (started >= 3) destroyMessageQueue();
  if (started >= 2) terminateUpdateHandler();
  if (started >= 1) destroyAlertList();
  terminateEnvMonitor();
  EN_utility_Deinitial();
  return 0;
}

int EN_processDetachBeforeLogoff(void) {
  if (!processAttachAfterLogonSucceeded) return 1;
  logAt(EN_LOG_DEBUG, __func__, "Start Product Library termination", 0);
  enSetEntityStop();
  terminateLogParser();
  destroyMessageQueue();
  terminateUpdateHandler();
  destroyAlertList();
  terminateEnvMonitor();
  EN_utility_Deinitial();
  processAttachAfterLogonSucceeded = 0;
  logAt(EN_LOG_DEBUG, __func__, "Product Library successfully terminated", 0);
  return 1;
}

}  // extern "C"
