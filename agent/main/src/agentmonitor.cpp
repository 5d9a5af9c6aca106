// The command-file monitor: log-level, stop and unregister files dropped in
// the working directory, the product service's state, the periodic refresh
// of the management server's token.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "agentmain.h"
#include "agentproduct.h"
#include "entconf.h"
#include "entlogger.h"
#include "entsendlog.h"
#include "entthread.h"
#include "fx/dm_guid.h"

#define AG_UNIT "agentmonitor"

namespace {

// A command file counts only when the agent's user or root made it: any
// other local user could otherwise stop or unregister the agent.
bool commandFile(const char *name) {
  if (is_file_exist(name, g_strWorkingPath.c_str()) != 0) return false;
  const std::string path = g_strWorkingPath + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid == geteuid() || st.st_uid == 0) return true;
  char line[1024];
  std::snprintf(line, sizeof line, "command file %s of user %d ignored", name, static_cast<int>(st.st_uid));
  AG_LOG(EN_LOG_FATAL, "userCommandMonitor", line, -1);
  return false;
}

int normalised(const char *key, int lo, int hi, int dflt, bool trace) {
  char *v = nullptr;
  int value = dflt;
  if (EN_getConfigData(key, &v) == 0 && v) {
    if (trace) {
      char line[2048];
      std::snprintf(line, sizeof line, "%s=%s", key, v);
      AG_LOG(EN_LOG_DEBUG, "userCommandMonitor", line, 0);
    }
    value = atoi(v);
    if (value > hi || value < lo) value = dflt;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  EN_setConfigData(key, text);
  return value;
}

std::string guidText(int *rc) {
  char *v = nullptr;
  *rc = EN_getConfigData("ENTITY_guid", &v);
  return (*rc == 0 && v) ? std::string(v) : std::string();
}

}  // namespace

void stopServiceHandler() {
  const char *func = "stopServiceHandler";
  if (g_bStopProduct) {
    AG_LOG(EN_LOG_DEBUG, func, "service already stopped", 0);
    return;
  }
  g_bStopProduct = 1;
  AG_LOG(EN_LOG_DEBUG, func, "start to stop entity", 0);
  stopProductServiceHandler();
  // The connection stays open: the shut-down logs the entity off over it
  // once the receive loop has ended, and then disconnects.
  AG_LOG(EN_LOG_DEBUG, func, "Disconnect and exit", 0);
  unlink_file("STOP_Entity.cmd", g_strWorkingPath.c_str());
}

void unregServiceHandler() {
  const char *func = "unregServiceHandler";
  AG_LOG(EN_LOG_INFO, func, "start to unregister entity", 0);
  int rc = 0;
  guidText(&rc);
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_stopProduct]", rc);
  EN_stopProduct(0);
  AG_LOG(EN_LOG_INFO, func, "[After product api:EN_stopProduct]", rc);
  EN_unregisterEntity();
}

void stopProductServiceHandler() {
  const char *func = "stopProductServiceHandler";
  if (g_bStopProduct) {
    AG_LOG(EN_LOG_DEBUG, func, "product already stopped", 0);
    return;
  }
  AG_LOG(EN_LOG_DEBUG, func, "start to logoff", 0);
  int rc = 0;
  const std::string guid = guidText(&rc);
  if (g_bIsProductServiceStart) {
    AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_stopProduct]", 0);
    EN_stopProduct(0);
    AG_LOG(EN_LOG_INFO, func, "[After product api:EN_stopProduct]", 0);
    g_bIsProductServiceStart = 0;
    char line[128];
    std::snprintf(line, sizeof line, "[call EN_stopProduct()], g_bIsProductServiceStart=%d",
                  static_cast<int>(g_bIsProductServiceStart));
    AG_LOG(EN_LOG_DEBUG, func, line, 0);
  }
  if (!g_bStopProduct) {
    const int s = EN_EntityStatusUpdate(guid.c_str(), 101);
    AG_LOG(EN_LOG_DEBUG, func, s == 0 ? "ENT_PRODUCT_INACTIVE_SUCCESS" : "ENT_PRODUCT_INACTIVE_ERROR", s);
  }
}

void startProductServiceHandler() {
  const char *func = "startProductServiceHandler";
  char *g = nullptr, *c = nullptr;
  const bool haveGuid = EN_getConfigData("ENTITY_guid", &g) == 0 && g;
  const std::string guid = haveGuid ? g : "";
  const bool haveCert = EN_getConfigData("ENTITY_certificate", &c) == 0 && c;
  bool ok = haveGuid && haveCert && !guid.empty();
  if (ok) {
    tagVX_GUID parsed;
    if (dm_transStringToGuid(&parsed, guid.c_str()) != 1) {
      AG_LOG(EN_LOG_FATAL, func, "Translate String to GUID error", -1);
      ok = false;
    }
  }
  if (ok) {
    const int s = EN_EntityStatusUpdate(guid.c_str(), 100);
    AG_LOG(EN_LOG_DEBUG, func, s == 0 ? "ENT_PRODUCT_ACTIVE_SUCCESS" : "ENT_PRODUCT_ACTIVE_ERROR", s);
    AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_initialProduct]", 0);
    const int rc = EN_initialProduct();
    if (rc != 1) {
      AG_LOG(EN_LOG_FATAL, func, "call initialProduct() error", rc);
      ok = false;
    } else {
      AG_LOG(EN_LOG_INFO, func, "[After product api:EN_initialProduct]", rc);
      g_bIsProductServiceStart = 1;
      char line[128];
      std::snprintf(line, sizeof line, "[call EN_initialProduct()], g_bIsProductServiceStart=%d",
                    static_cast<int>(g_bIsProductServiceStart));
      AG_LOG(EN_LOG_DEBUG, func, line, 0);
      EN_thread_t tid;
      const int t = EN_thread_create(SendForceStatusLog, nullptr, &tid);
      if (t != 0) {
        AG_LOG(EN_LOG_INFO, func, "cannot create SendForceStatusLog() thread", t);
        ok = false;
      } else {
        AG_LOG(EN_LOG_DEBUG, func, "logon successful", 0);
        return;
      }
    }
  }
  // The agent stops as after a stop file: the shut-down logs off and disconnects.
  AG_LOG(EN_LOG_FATAL, func, "Disconnect and exit", -1);
  g_bStopProduct = 1;
}

void *userCommandMonitor(void *) {
  const char *func = "userCommandMonitor";
  time_t last = time(nullptr);
  const int delay = normalised("ENTITY_monitor_delay", 3, 3600, 3, false);
  // Tests shorten the hour of the refresh period (seconds per hour).
  const char *unit = getenv("AGENTMAIN_TEST_HOUR_SECONDS");
  const long hourSeconds = unit && atol(unit) > 0 ? atol(unit) : 3600;
  const int hours = normalised("ENTITY_retry_hour", 1, 24, 8, true);
  const char *dir = g_strWorkingPath.c_str();
  for (;;) {
    sleep(static_cast<unsigned>(delay));
    if (commandFile("LOG_DEBUG_Entity.cmd")) {
      EN_Logger_setLogLevel(EN_LOG_DEBUG);
      unlink_file("LOG_DEBUG_Entity.cmd", dir);
    } else if (commandFile("LOG_INFO_Entity.cmd")) {
      EN_Logger_setLogLevel(EN_LOG_INFO);
      unlink_file("LOG_INFO_Entity.cmd", dir);
    } else if (commandFile("LOG_FATAL_Entity.cmd")) {
      EN_Logger_setLogLevel(EN_LOG_FATAL);
      unlink_file("LOG_FATAL_Entity.cmd", dir);
    }
    if (commandFile("STOP_Entity.cmd")) {
      unlink_file("STOP_Entity.cmd", dir);
      stopServiceHandler();
      return nullptr;
    }
    if (commandFile("UNREG_Entity.cmd")) {
      if (EN_unRegisterProduct() != 0) unregServiceHandler();
      unlink_file("UNREG_Entity.cmd", dir);
    }
    const int status = EN_getProductServiceStatus();
    if (status != g_service_status) {
      char line[128];
      std::snprintf(line, sizeof line, "Get current product service status[%d]", status);
      AG_LOG(EN_LOG_DEBUG, func, line, 0);
    }
    if (status == -1 && g_service_status == 0) {
      AG_LOG(EN_LOG_INFO, func, "Product Service stopped", 0);
      stopProductServiceHandler();
      g_service_status = -1;
    } else if (status == 0 && g_service_status == -1) {
      AG_LOG(EN_LOG_INFO, func, "Product Service restart", 0);
      startProductServiceHandler();
      g_service_status = 0;
    }
    const time_t now = time(nullptr);
    if ((now - last) / hourSeconds >= hours) {
      EN_utility_queryKORVA();
      const int rc = EN_SENDLOG_queryKORVA();
      if (rc != 0) retryHXLConnection(rc);
      last = time(nullptr);
    }
  }
}
