// The daemon's own requests to local clients and other daemons wait for
// their replies in SLqueue. Each outstanding request is registered here
// (requesting thread, request time, destination host) so that only a reply
// some request waits for, from the host it asked, enters the queue.
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "nbx/hxl_thread.h"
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

namespace {

int failAt(int code, int line) {
  NBX_recordError(1, code, 0, __FILE_NAME__, line);
  return code;
}

// Strictly increasing per thread, so that a late reply to an earlier request
// of the same thread within the same second is never taken for a later one.
thread_local uint32_t t_lastRequestTime = 0;

}  // namespace

extern "C" int HXL_SL_request(const _token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *payload,
                              uint16_t priority, uint16_t security, int32_t timeout, uint16_t *replyType,
                              uint16_t *replyVersion, MsgbufDesc **reply) {
  if (!dest || !replyType || !replyVersion || !reply) return failAt(NBX_ERR_ILLEGAL_PARAM, __LINE__);
  *reply = nullptr;
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  _vx_handle_in handle{};
  handle.handle_kind = 1;
  handle.deadline = timeout == -1 ? -1 : static_cast<int32_t>(now) + timeout;
  handle.thread_id = static_cast<int32_t>(gettid());
  handle.request_time = now > t_lastRequestTime ? now : t_lastRequestTime + 1;
  t_lastRequestTime = handle.request_time;
  char *destText = nullptr;
  int rc = HXL_Token2Str(dest, &destText);
  if (rc != 0) return rc;
  MsgbufDesc *msg = nullptr;
  rc = HXL_buildLocalHeaderEx(&msg, destText, self_token_str ? self_token_str : "", type, version, 0, priority,
                              security);
  if (rc == 0) rc = HXL_putSyncHandle(msg, &handle);
  if (rc == 0 && payload) {
    void *addr = nullptr;
    uint32_t len = 0;
    NBX_getBufAddr(payload, &addr);
    NBX_getBufLen(payload, &len);
    if (len) rc = NBX_putBufStringL(addr, len, msg);
  }
  if (rc != 0) {
    if (msg) NBX_freeMsgbuf(msg);
    vx_mp_free(destText);
    return rc;
  }
  HXL_logMsgIn(1, type, version, self_token_str, destText, security, __FILE_NAME__, __LINE__);
  HXL_SL_registerRequest(handle.thread_id, handle.request_time, dest->host_id);
  rc = HXL_E2Esend(dest->host_id ? dest->host_id : "", security, 1, 1, priority, 1, now, timeout, msg);
  NBX_freeMsgbuf(msg);
  vx_mp_free(destText);
  SLReplyEntry *entry = nullptr;
  if (rc == 0) {
    // One deadline for the whole wait: the replies to other requesters wake
    // this thread too, and counting whole seconds per wake-up cut the time
    // limit short, down to about half of it.
    const int32_t limit = timeout == -1 ? 50000000 : timeout;
    const struct timespec deadline = HXL_monotonicDeadline(limit);
    for (;;) {
      if (HXL_timed_pv_rv_lock(&SLqueue_pv_r, limit) != 0) {
        rc = NBX_ERR_TIMEOUT;
        break;
      }
      void *el = nullptr;
      if (HXL_getMsgQueue(&el, &handle, nullptr, &SLqueue) == 0 && el) {
        HXL_timed_pv_rv_unlock(&SLqueue_pv_r);
        entry = static_cast<SLReplyEntry *>(el);
        break;
      }
      if (HXL_timed_pv_rv2_unlock_until(&SLqueue_pv_r, &deadline) != 0) {
        rc = NBX_ERR_TIMEOUT;
        break;
      }
    }
  }
  HXL_SL_withdrawRequest(handle.thread_id, handle.request_time);
  if (!entry && HXL_timed_pv_rv_lock(&SLqueue_pv_r, 1) == 0) {
    // A reply queued after the wait gave up is nobody's: take it out now.
    void *el = nullptr;
    if (HXL_getMsgQueue(&el, &handle, nullptr, &SLqueue) == 0 && el) {
      HXL_timed_pv_rv_unlock(&SLqueue_pv_r);
      entry = static_cast<SLReplyEntry *>(el);
    } else {
      pthread_mutex_unlock(&SLqueue_pv_r.mutex);
    }
  }
  if (rc == 0) {
    if (entry->msg_type == 3)
      rc = failAt(NBX_ERR_DESTINATION_ERROR, __LINE__);
    else if (HXL_chkMsgSecurity(entry->msg_type, entry->security) != 1)
      rc = failAt(NBX_ERR_REPLY_MSG_MISMATCH, __LINE__);
    if (rc == 0) {
      *replyType = entry->msg_type;
      *replyVersion = entry->msg_version;
      *reply = entry->payload;
      entry->payload = nullptr;
    }
  } else {
    clearErrStack();
    rc = rc == NBX_ERR_TIMEOUT ? failAt(NBX_ERR_TIMEOUT, __LINE__) : rc;
  }
  if (entry) {
    if (entry->payload) NBX_freeMsgbuf(entry->payload);
    if (entry->handle) vx_mp_free(entry->handle);
    vx_mp_free(entry);
  }
  return rc;
}

// The host-id notices to the admitted local clients. The caller holds
// admissions and removals off (block_conn_flag), so the list stays as it is;
// each connection's write lock still orders the frames.
extern "C" int HXL_broadcastSelfHostIDChange(uint16_t type, uint16_t replyType, MsgbufDesc *payload,
                                             const char *newHostId) {
  for (LocalConn *c = sockfd_list; c; c = c->next) {
    const int dm = __atomic_load_n(&DM_sockfd, __ATOMIC_ACQUIRE), plfd = __atomic_load_n(&PL_sockfd, __ATOMIC_ACQUIRE);
    if (dm != 0 && c->sockfd == dm) continue;
    const bool pl = plfd != 0 && c->sockfd == plfd;
    if (!c->token && !pl) continue;
    if (pl) {
      if (c->token) {
        c->token->id = -2;
        c->token->pid = -2;
      } else {
        _token_in *t = nullptr;
        if (HXL_getPLToken(self_hostID, &t) != 0) {
          printErrStack();
          clearErrStack();
          continue;
        }
        c->token = t;
      }
    }
    uint16_t rtype = 0, rver = 0;
    MsgbufDesc *reply = nullptr;
    int rc = HXL_SL_request(c->token, type, 1, payload, HXL_getMsgPriority(type), HXL_getMsgSecurity(type),
                            sys_default_timeout, &rtype, &rver, &reply);
    int32_t result = -1;
    if (rc == 0 && rtype != replyType) rc = failAt(NBX_ERR_REPLY_MSG_MISMATCH, __LINE__);
    if (rc == 0) rc = NBX_getBufInt4(&result, reply);
    if (rc == 0 && result != 0) HXL_LOGWARN("HXL_broadcastSelfHostIDChange: Notify fail");
    if (rc == 0 && result == 0 && newHostId) {
      const size_t n = strlen(newHostId);
      char *h = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
      if (!h) {
        if (reply) NBX_freeMsgbuf(reply);
        return failAt(NBX_ERR_RES_UNAVAILABLE, __LINE__);
      }
      memcpy(h, newHostId, n + 1);
      // A reader may hold the old text: it is kept.
      __atomic_store_n(&c->token->host_id, h, __ATOMIC_RELEASE);
    }
    if (reply) NBX_freeMsgbuf(reply);
    if (rc != 0) {
      printErrStack();
      clearErrStack();
    }
  }
  return 0;
}
