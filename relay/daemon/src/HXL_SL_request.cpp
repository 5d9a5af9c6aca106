// The daemon's own requests to local clients and other daemons wait for
// their replies in SLqueue. Each outstanding request is registered here
// (requesting thread, request time, destination host) so that only a reply
// some request waits for, from the host it asked, enters the queue.
#include <pthread.h>
#include <string.h>

#include <string>
#include <vector>

#include "hxl/hxl_global.h"
#include "hxl/hxl_sl_request.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"
#include "hxl/hxl_token.h"

namespace {

struct Outstanding {
  int32_t thread_id;
  uint32_t request_time;
  std::string host;
};

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
std::vector<Outstanding> *g_out = nullptr;  // never freed: threads use it to the end

}  // namespace

extern "C" {

int HXL_SL_registerRequest(int32_t thread_id, uint32_t request_time, const char *destHost) {
  pthread_mutex_lock(&g_mu);
  if (!g_out) g_out = new std::vector<Outstanding>();
  g_out->push_back(Outstanding{thread_id, request_time, destHost ? destHost : ""});
  pthread_mutex_unlock(&g_mu);
  return 0;
}

void HXL_SL_withdrawRequest(int32_t thread_id, uint32_t request_time) {
  pthread_mutex_lock(&g_mu);
  if (g_out)
    for (size_t i = 0; i < g_out->size(); i++)
      if ((*g_out)[i].thread_id == thread_id && (*g_out)[i].request_time == request_time) {
        g_out->erase(g_out->begin() + static_cast<long>(i));
        break;
      }
  pthread_mutex_unlock(&g_mu);
}

int HXL_SL_replyExpected(int32_t thread_id, uint32_t request_time, const char *srcHost) {
  int ok = 0;
  pthread_mutex_lock(&g_mu);
  if (g_out && srcHost)
    for (const Outstanding &o : *g_out)
      if (o.thread_id == thread_id && o.request_time == request_time) {
        ok = HXL_strcasecmp(o.host.c_str(), srcHost) == 0 ? 1 : 0;
        break;
      }
  pthread_mutex_unlock(&g_mu);
  return ok;
}

}  // extern "C"

namespace {

bool bareName(const char *name) { return !strchr(name, '/') && !strstr(name, ".."); }

// The name of a log as given, or its standard name (dated for the dated logs).
std::string logName(const char *given, const char *standard, bool dated) {
  if (*given) return given;
  if (!dated) return standard;
  char buf[256];
  return addDateToFilename(buf, sizeof buf, 0, standard) ? std::string(buf) : std::string(standard);
}

}  // namespace

extern "C" {

int HXL_switchDebugLogs(uint16_t type, MsgbufDesc *req, MsgbufDesc *reply) {
  uint16_t count = 0;
  int rc = NBX_getBufUint2(&count, req);
  if (rc == 0) rc = NBX_putBufUint2(count, reply);
  for (uint16_t i = 0; rc == 0 && i < count; i++) {
    uint16_t kind = 0;
    rc = NBX_getBufUint2(&kind, req);
    if (rc != 0) break;
    int32_t result = 0;
    if (type == 9) {
      char *name = nullptr;
      rc = NBX_getBufString(&name, req);
      uint16_t first = 0, last = 0;
      if (rc == 0 && kind == 1) rc = NBX_getBufUint2(&first, req);
      if (rc == 0 && kind == 1) rc = NBX_getBufUint2(&last, req);
      if (rc != 0) {
        if (name) vx_mp_free(name);
        break;
      }
      // Log files stay inside the log folder.
      if (kind <= 3 && !bareName(name)) {
        result = NBX_ERR_ILLEGAL_PARAM;
      } else if (kind == 0) {
        result = HXL_openWarningLog(logName(name, "HXL_warning.log", false).c_str());
      } else if (kind == 1) {
        result = HXL_setMsgLogRange(first, last);
        if (result == 0) result = HXL_openMsgLog(logName(name, "HXL_msg.log", true).c_str());
      } else if (kind == 2) {
        result = HXL_openInfoLog(logName(name, "HXL_info.log", true).c_str());
      } else if (kind == 3) {
        result = HXL_openErrLog(logName(name, "HXL_error.log", false).c_str());
      }
      vx_mp_free(name);
    } else {
      if (kind == 0) {
        result = HXL_closeWarningLog();
      } else if (kind == 1) {
        HXL_setMsgLogRange(0, 0);
        result = HXL_closeMsgLog();
      } else if (kind == 2) {
        result = HXL_closeInfoLog();
      } else if (kind == 3) {
        result = HXL_closeErrLog();
      }
    }
    if (kind > 3) continue;
    rc = NBX_putBufUint2(kind, reply);
    if (rc == 0) rc = NBX_putBufInt4(result, reply);
  }
  return rc;
}

int HXL_receiveConfigChange(MsgbufDesc *req, MsgbufDesc *reply) {
  static const char *const reloadable[16] = {
      "HostID",       "OutboundPath", "MinSecurity",          "MaxSecurity",         "AllowUDP",         "ArticulationPoint",
      "E2EPublicKey", "E2ESlavePublicKey", "E2EPrivateKey",   "E2ESlavePrivateKey",  "ProxyInfo",        "SaveFilePath",
      "EnableIPTransparency", "EnableRemoteConnect", "SYS_DEFAULT_TIMEOUT", "MONITOR_IP_PERIOD"};
  uint16_t count = 0;
  int rc = NBX_getBufUint2(&count, req);
  if (rc == 0) rc = NBX_putBufUint2(count, reply);
  for (uint16_t i = 0; rc == 0 && i < count; i++) {
    char *key = nullptr;
    rc = NBX_getBufString(&key, req);
    if (rc == 0) rc = NBX_putBufString(key, reply);
    if (rc != 0) {
      if (key) vx_mp_free(key);
      break;
    }
    int32_t result = -1;
    for (const char *k : reloadable)
      if (strcmp(k, key) == 0) {
        result = HXL_reloadCfgKey(key);
        if (result != 0) printErrStack();
        clearErrStack();
        break;
      }
    vx_mp_free(key);
    rc = NBX_putBufInt4(result, reply);
  }
  return rc;
}

}  // extern "C"
