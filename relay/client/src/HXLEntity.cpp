// Entity role: registration, logon and logoff with a management host's DM,
// the notices to the local daemon that follow them, the standby partner,
// the heartbeat mode and the management-system list.
#include <time.h>

#include <cstring>

#include "hxl/hxl_parser.h"
#include "hxl/hxl_token.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

enum : uint16_t {
  kRegNotify = 111,
  kRegNotifyReply = 112,
  kRegFail = 113,
  kLogonSuccess = 114,
  kLogonSuccessReply = 115,
  kLogoffSuccess = 116,
  kLogoffSuccessReply = 117,
  kUnregSuccess = 118,
  kUnregSuccessReply = 119,
  kHeartbeat = 126,
  kSetHeartbeat = 127,
  kSetHeartbeatReply = 128,
  kQuerySlave = 130,
  kQuerySlaveReply = 131,
  kPurged = 136,
  kPurgedReply = 137,
  kEntityReg = 220,
  kEntityRegReply = 221,
  kEntityUnreg = 222,
  kEntityUnregReply = 223,
  kLogon = 224,
  kLogonReply = 225,
  kLogoff = 226,
  kLogoffReply = 227,
  kMgmtList = 232,
  kMgmtListReply = 233,
};

constexpr int32_t kHeartbeatTimeout = 90;

int failNew(int code, const char *file, int line) {
  NBX_recordError(1, code, 0, file, line);
  HXL_SDK_reportErrors();
  return code;
}
int failAdd(int code, const char *file, int line) {
  NBX_recordError(0, code, 0, file, line);
  HXL_SDK_reportErrors();
  return code;
}
#define FAIL_NEW(c) failNew((c), __FILE_NAME__, __LINE__)
#define FAIL_ADD(c) failAdd((c), __FILE_NAME__, __LINE__)

bool goodHost(const char *host) { return host && HXL_isHostID(host) == 1; }

bool names(const _magnt_host_in &h, const char *host) {
  return (h.main_host && std::strcmp(h.main_host, host) == 0) ||
         (h.standby_host && std::strcmp(h.standby_host, host) == 0);
}

char *copyText(const char *s) {
  const size_t n = std::strlen(s) + 1;
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (c) std::memcpy(c, s, n);
  return c;
}

// A GUID for another host must have been made on this machine.
int guidOrigin(const char *host, const unsigned char *guid) {
  HXL_mutex_lock(&self_token_mutex);
  const bool own = self_token && self_token->host_id && std::strcmp(self_token->host_id, host) == 0;
  HXL_mutex_unlock(&self_token_mutex);
  if (own) return 0;
  tagVX_GUID g;
  std::memcpy(g.data, guid, 16);
  int type = 0, mine = 0;
  unsigned char id[6], myId[6];
  if (dm_parseGuid(&g, &type, id, nullptr, nullptr, nullptr, nullptr) != 1 || dm_getHardwareID(&mine, myId) != 1)
    return NBX_ERR_ILLEGAL_GUID;
  if (type == 3) return 0;  // a random id belongs to no machine
  if (type != mine) return NBX_ERR_ILLEGAL_GUID;
  if ((type == 1 || type == 2) && std::memcmp(id, myId, 6) != 0) return NBX_ERR_ILLEGAL_GUID;
  return 0;
}

// Sends a request to the local daemon with a token made for it.
int toDaemon(uint16_t type, MsgbufDesc *req, int32_t timeout, uint16_t expect, MsgbufDesc **reply) {
  _token_in *d = nullptr;
  int rc = HXL_SDK_daemonToken(&d);
  if (rc != 0) return rc;
  rc = HXL_SDK_exchange(d, type, req, timeout, expect, 0, reply);
  MR_freeToken(d);
  return rc;
}

int toDM(const char *host, uint16_t type, MsgbufDesc *req, int32_t timeout, uint16_t expect, MsgbufDesc **reply) {
  _token_in *dm = nullptr;
  int rc = MR_getDMToken(host, &dm);
  if (rc != 0) return rc;
  rc = HXL_SDK_exchange(dm, type, req, timeout, expect, 1, reply);
  MR_freeToken(dm);
  return rc;
}

int putBytes(MsgbufDesc *to, MsgbufDesc *from, bool withLength) {
  const void *p = nullptr;
  uint32_t n = 0;
  if (HXL_SDK_bufferBytes(from, &p, &n) != 0) return NBX_ERR_ILLEGAL_PARAM;
  if (withLength && NBX_putBufUint4(n, to) != 0) return NBX_ERR_RES_UNAVAILABLE;
  if (n > 0 && NBX_putBufStringL(p, n, to) != 0) return NBX_ERR_RES_UNAVAILABLE;
  return 0;
}

// A read-mode buffer over a private copy of the unread rest of `from`.
int copyRest(MsgbufDesc *from, MsgbufDesc **out) {
  *out = nullptr;
  const void *p = nullptr;
  uint32_t n = 0;
  if (HXL_SDK_bufferBytes(from, &p, &n) != 0) return NBX_ERR_ILLEGAL_PARAM;
  void *copy = vx_mp_malloc(n ? n : 1);
  if (!copy) return NBX_ERR_RES_UNAVAILABLE;
  if (n) std::memcpy(copy, p, n);
  if (NBX_attachMsgbufDesc(out, copy, n) != 0) {
    vx_mp_free(copy);
    *out = nullptr;
    return NBX_ERR_RES_UNAVAILABLE;
  }
  return 0;
}

// Reads one list section into `list`; a full list reads and drops the rest.
int readList(MsgbufDesc *b, uint16_t *list) {
  uint16_t count = 0;
  if (NBX_getBufUint2(&count, b) != 0) return NBX_ERR_REPLY_MSG_MISMATCH;
  int at = 0;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t t = 0;
    if (NBX_getBufUint2(&t, b) != 0) return NBX_ERR_REPLY_MSG_MISMATCH;
    if (at < HXL_LIST_MAX) list[at++] = t;
  }
  return 0;
}

}  // namespace

// The logon result data into a locked record: heartbeat mode and interval
// for the caller, the certificate, the bounds and the two lists.
extern "C" int HXL_EN_readLogonData(MsgbufDesc *reply, _magnt_host_in *rec, const char *certificate, uint16_t *mode,
                                    uint32_t *interval, uint16_t bounds[6]) {
  int rc = 0;
  if (rc == 0 && (NBX_getBufUint2(mode, reply) != 0 || NBX_getBufUint4(interval, reply) != 0))
    rc = NBX_ERR_REPLY_MSG_MISMATCH;
  if (rc == 0) {
    char *cert = copyText(certificate);
    if (!cert) {
      rc = NBX_ERR_RES_UNAVAILABLE;
    } else {
      vx_mp_free(rec->certificate);
      rec->certificate = cert;
    }
  }
  for (int i = 0; rc == 0 && i < 6; ++i)
    if (NBX_getBufUint2(&bounds[i], reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  if (rc == 0) {
    std::memcpy(rec->ui2WorkHourPolicy, bounds, sizeof rec->ui2WorkHourPolicy);
    rec->workhour_flag = 1;
  }
  for (int i = 0; rc == 0 && i < 2; ++i) {
    uint16_t tag = 0;
    if (NBX_getBufUint2(&tag, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
    else if (tag == HXL_LIST_EMERGENCY) rc = readList(reply, rec->ui2EmergencyMsgList);
    else if (tag == HXL_LIST_NORMAL) rc = readList(reply, rec->ui2NormalMsgList);
  }
  return rc;
}

extern "C" int HXL_queryAGSlaveHost(const char *host, int32_t timeout, char **counterpart, int32_t *active) {
  *active = 0;
  MsgbufDesc *req = nullptr, *reply = nullptr;
  int rc = NBX_allocMsgbuf(&req, 300);
  if (rc != 0) return FAIL_ADD(rc);
  if (NBX_putBufString(host, req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = toDaemon(kQuerySlave, req, timeout, kQuerySlaveReply, &reply);
  NBX_freeMsgbuf(req);
  char *other = nullptr;
  if (rc == 0 && NBX_getBufString(&other, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  bool matched = false;
  for (int i = 0; rc == 0 && i < HXL_MAGNT_HOST_MAX && !matched; ++i) {
    _magnt_host_in &h = magnt_host[i];
    HXL_mutex_lock(&h.mutex);
    if (h.main_host && std::strcmp(h.main_host, host) == 0) {
      matched = true;
      vx_mp_free(h.standby_host);
      h.standby_host = nullptr;
      if (other[0]) {
        h.standby_host = copyText(other);
        int32_t a = 0;
        if (!h.standby_host) rc = NBX_ERR_RES_UNAVAILABLE;
        else if (NBX_getBufInt4(&a, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
        else h.standby_active = *active = a;
      }
    } else if (h.standby_host && std::strcmp(h.standby_host, host) == 0) {
      matched = true;
      // Without a counterpart the record keeps its main host.
      if (other[0]) {
        if (!h.main_host || std::strcmp(h.main_host, other) != 0) {
          char *c = copyText(other);
          if (!c) {
            rc = NBX_ERR_RES_UNAVAILABLE;
          } else {
            vx_mp_free(h.main_host);
            h.main_host = c;
          }
        }
        int32_t a = 0;
        if (rc == 0 && NBX_getBufInt4(&a, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
        else if (rc == 0) h.main_active = *active = a;
      }
    }
    HXL_mutex_unlock(&h.mutex);
  }
  if (rc == 0 && !matched && other[0]) {
    int32_t a = 0;
    if (NBX_getBufInt4(&a, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
    else *active = a;
  }
  NBX_freeMsgbuf(reply);
  if (rc != 0) {
    vx_mp_free(other);
    return FAIL_ADD(rc);
  }
  *counterpart = other;
  return 0;
}

extern "C" int NBX_EN_registerEntity(const char *host, const char *loginId, const char *password,
                                     const char *mgmtProductType, const char *entityProductType,
                                     const unsigned char *guid, MsgbufDesc *regData, MsgbufDesc *regMsg,
                                     int32_t timeout, char **certificate, int32_t *result, MsgbufDesc **replyData) {
  if (!goodHost(host) || !loginId || !password || !mgmtProductType || !entityProductType || !guid || !regData ||
      !regMsg || timeout < -1 || !certificate || !result || !replyData)
    return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *certificate = nullptr;
  *replyData = nullptr;
  *result = -1;
  int rc = guidOrigin(host, guid);
  if (rc != 0) return FAIL_NEW(rc);
  const long start = static_cast<long>(::time(nullptr));
  MsgbufDesc *req = nullptr, *reply = nullptr;
  if ((rc = NBX_allocMsgbuf(&req, 1024)) != 0) return FAIL_ADD(rc);
  HXL_mutex_lock(&self_token_mutex);
  if (NBX_putBufStringL(guid, 16, req) != 0 || !self_token_str || NBX_putBufString(self_token_str, req) != 0 ||
      NBX_putBufString(host, req) != 0)
    rc = NBX_ERR_RES_UNAVAILABLE;
  HXL_mutex_unlock(&self_token_mutex);
  if (rc != 0) {
    NBX_freeMsgbuf(req);
    return FAIL_NEW(rc);
  }
  rc = toDaemon(kRegNotify, req, timeout, kRegNotifyReply, &reply);
  if (rc != 0 && rc != NBX_ERR_TIMEOUT) {
    NBX_freeMsgbuf(req);
    return FAIL_ADD(rc);
  }
  bool undo = rc != 0;
  char *other = nullptr;
  int32_t active = 0;
  if (!undo) {
    int32_t daemonResult = 0;
    if (NBX_getBufInt4(&daemonResult, reply) != 0) {
      rc = NBX_ERR_REPLY_MSG_MISMATCH;
      undo = true;
    } else if (daemonResult != 0) {
      NBX_freeMsgbuf(reply);
      NBX_freeMsgbuf(req);
      return FAIL_NEW(NBX_ERR_HOST_REG);
    } else if (NBX_getBufString(&other, reply) != 0 || (other[0] && NBX_getBufInt4(&active, reply) != 0)) {
      rc = NBX_ERR_REPLY_MSG_MISMATCH;
      undo = true;
    }
  }
  NBX_freeMsgbuf(reply);
  reply = nullptr;
  if (!undo) {
    // The DM of whichever of the pair is active.
    char *dmHost = copyText(active == 1 && other && other[0] ? other : host);
    vx_mp_free(other);
    other = nullptr;
    NBX_clearBuf(req);
    if (!dmHost || NBX_putBufString(loginId, req) != 0 || NBX_putBufString(password, req) != 0 ||
        NBX_putBufString(mgmtProductType, req) != 0 || NBX_putBufString(entityProductType, req) != 0 ||
        NBX_putBufStringL(guid, 16, req) != 0 || NBX_putBufStringL(hxl_guid, 16, req) != 0 ||
        putBytes(req, regData, false) != 0 || putBytes(req, regMsg, true) != 0) {
      rc = NBX_ERR_RES_UNAVAILABLE;
    } else {
      rc = toDM(dmHost, kEntityReg, req, HXL_SDK_timeLeft(timeout, start), kEntityRegReply, &reply);
    }
    vx_mp_free(dmHost);
    int32_t dmResult = -1;
    uint32_t n = 0;
    if (rc == 0 && (NBX_getBufInt4(&dmResult, reply) != 0 || NBX_getBufUint4(&n, reply) != 0))
      rc = NBX_ERR_REPLY_MSG_MISMATCH;
    if (rc == 0) {
      *result = dmResult;
      void *bytes = nullptr;
      if (NBX_getBufStringL(&bytes, n, reply) != 0) {
        rc = NBX_ERR_REPLY_MSG_MISMATCH;
      } else if (NBX_attachMsgbufDesc(replyData, bytes, n) != 0) {
        vx_mp_free(bytes);
        *replyData = nullptr;
        rc = NBX_ERR_RES_UNAVAILABLE;
      }
    }
    if (rc == 0 && dmResult == 0) {
      char *cert = nullptr;
      if (NBX_getBufString(&cert, reply) != 0) {
        rc = NBX_ERR_REPLY_MSG_MISMATCH;
      } else {
        *certificate = cert;
        std::memcpy(self_guid, guid, 16);
        NBX_freeMsgbuf(reply);
        NBX_freeMsgbuf(req);
        return 0;
      }
    }
    undo = true;
  }
  // The daemon forgets the half-made registration.
  NBX_freeMsgbuf(reply);
  vx_mp_free(other);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  _token_in *d = nullptr;
  NBX_clearBuf(req);
  int frc = NBX_putBufStringL(guid, 16, req) != 0 || NBX_putBufString(host, req) != 0 ? NBX_ERR_RES_UNAVAILABLE : 0;
  if (frc == 0) frc = HXL_SDK_daemonToken(&d);
  if (frc == 0) frc = MR_sendMessageIn(d, kRegFail, 1, req, HXL_SDK_getMsgPriority(kRegFail),
                                       HXL_SDK_getMsgSecurity(kRegFail));
  if (d) MR_freeToken(d);
  NBX_freeMsgbuf(req);
  if (frc != 0) rc = frc;
  if (rc != 0) return FAIL_ADD(rc);
  HXL_SDK_reportErrors();
  return 0;
}

extern "C" int NBX_EN_unregisterEntity(const char *host, const char *loginId, const char *password,
                                       const char *mgmtProductType, const unsigned char *guid, const char *unregMsg,
                                       int32_t timeout, int32_t *result) {
  if (!goodHost(host) || !loginId || !password || !mgmtProductType || !guid || !unregMsg || timeout < -1 || !result)
    return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *result = -1;
  const long start = static_cast<long>(::time(nullptr));
  MsgbufDesc *req = nullptr, *reply = nullptr;
  int rc = NBX_allocMsgbuf(&req, 512);
  if (rc != 0) return FAIL_ADD(rc);
  if (NBX_putBufString(loginId, req) != 0 || NBX_putBufString(password, req) != 0 ||
      NBX_putBufString(mgmtProductType, req) != 0 || NBX_putBufStringL(guid, 16, req) != 0 ||
      NBX_putBufString(unregMsg, req) != 0)
    rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = toDM(host, kEntityUnreg, req, timeout, kEntityUnregReply, &reply);
  int32_t r = -1;
  if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  NBX_freeMsgbuf(reply);
  reply = nullptr;
  if (rc == 0) {
    *result = r;
    if (r == 0 || r == DM_ERR_ENTITY_NOT_EXIST) {
      NBX_clearBuf(req);
      if (NBX_putBufStringL(guid, 16, req) != 0 || NBX_putBufString(host, req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
      else if (r == 0)
        rc = toDaemon(kUnregSuccess, req, HXL_SDK_timeLeft(timeout, start), kUnregSuccessReply, &reply);
      else
        rc = toDaemon(kPurged, req, HXL_SDK_timeLeft(timeout, start), kPurgedReply, &reply);
      NBX_freeMsgbuf(reply);
    }
  }
  NBX_freeMsgbuf(req);
  if (rc != 0) return FAIL_ADD(rc);
  return 0;
}

extern "C" int NBX_EN_logonEntity(const char *host, const char *certificate, int32_t timeout,
                                  const unsigned char *guid, int32_t *result, MsgbufDesc **logonData) {
  if (!goodHost(host) || !certificate || timeout < -1 || !guid || !result || !logonData)
    return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *result = -1;
  *logonData = nullptr;
  int rc = guidOrigin(host, guid);
  if (rc != 0) return FAIL_NEW(rc);
  const long start = static_cast<long>(::time(nullptr));
  char *other = nullptr;
  int32_t active = 0;
  rc = HXL_queryAGSlaveHost(host, timeout, &other, &active);
  if (rc == NBX_ERR_TIMEOUT) return FAIL_ADD(rc);
  if (rc != 0) {
    // Without an answer the logon goes on without a counterpart.
    clearErrStack();
    vx_mp_free(other);
    other = nullptr;
    active = 0;
  }
  const bool viaOther = active == 1 && other && other[0];
  char *target = copyText(viaOther ? other : host);
  vx_mp_free(other);
  MsgbufDesc *req = nullptr, *reply = nullptr;
  if (!target) return FAIL_NEW(NBX_ERR_RES_UNAVAILABLE);
  rc = NBX_allocMsgbuf(&req, 512);
  if (rc == 0 && (NBX_putBufString(certificate, req) != 0 || NBX_putBufStringL(guid, 16, req) != 0))
    rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = toDM(target, kLogon, req, HXL_SDK_timeLeft(timeout, start), kLogonReply, &reply);
  int32_t r = -1;
  if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  if (rc == 0) *result = r;
  if (rc != 0 || r != 0) {
    NBX_freeMsgbuf(reply);
    NBX_freeMsgbuf(req);
    vx_mp_free(target);
    if (rc != 0) return FAIL_ADD(rc);
    return 0;
  }
  // From here the logon data is the caller's, whatever happens.
  MsgbufDesc *data = nullptr;
  if ((rc = copyRest(reply, &data)) != 0) {
    NBX_freeMsgbuf(reply);
    NBX_freeMsgbuf(req);
    vx_mp_free(target);
    return FAIL_NEW(rc);
  }
  *logonData = data;
  _magnt_host_in *rec = nullptr;
  HXL_mutex_lock(&global_var_mutex);
  for (auto &h : magnt_host) {
    HXL_mutex_lock(&h.mutex);
    if (names(h, host)) {
      rec = &h;
      break;
    }
    HXL_mutex_unlock(&h.mutex);
  }
  for (int i = 0; !rec && i < HXL_MAGNT_HOST_MAX; ++i) {
    HXL_mutex_lock(&magnt_host[i].mutex);
    if (!magnt_host[i].main_host) {
      rec = &magnt_host[i];
      ++magnt_host_count;
    } else {
      HXL_mutex_unlock(&magnt_host[i].mutex);
    }
  }
  HXL_mutex_unlock(&global_var_mutex);
  if (!rec) rc = NBX_ERR_TOO_MANY_MAGNT_HOSTS;
  uint16_t mode = 0;
  uint32_t interval = 0;
  uint16_t bounds[6] = {0, 0, 0, 0, 0, 0};
  if (rec) {
    std::memcpy(self_guid, guid, 16);
    rec->logged_on = 1;
    if (!rec->main_host && !(rec->main_host = copyText(host))) rc = NBX_ERR_RES_UNAVAILABLE;
    if (rc == 0) rc = HXL_EN_readLogonData(reply, rec, certificate, &mode, &interval, bounds);
    HXL_mutex_unlock(&rec->mutex);
    if (rc == 0) {
      HXL_mutex_lock(&global_var_mutex);
      hb_mode = mode;
      hb_interval = static_cast<int>(interval);
      HXL_mutex_unlock(&global_var_mutex);
    }
  }
  NBX_freeMsgbuf(reply);
  reply = nullptr;
  if (rc == 0) {
    NBX_clearBuf(req);
    if (NBX_putBufStringL(guid, 16, req) != 0 || NBX_putBufString(target, req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
    for (int i = 0; rc == 0 && i < 6; ++i)
      if (NBX_putBufUint2(bounds[i], req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
    if (rc == 0) rc = toDaemon(kLogonSuccess, req, HXL_SDK_timeLeft(timeout, start), kLogonSuccessReply, &reply);
    int32_t dr = -1;
    if (rc == 0 && NBX_getBufInt4(&dr, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
    if (rc == 0 && dr == 0) {
      char *standby = nullptr;
      int32_t sa = 0;
      if (NBX_getBufString(&standby, reply) != 0 || (standby[0] && NBX_getBufInt4(&sa, reply) != 0)) {
        rc = NBX_ERR_REPLY_MSG_MISMATCH;
      } else {
        HXL_mutex_lock(&rec->mutex);
        vx_mp_free(rec->standby_host);
        rec->standby_host = nullptr;
        if (!standby[0]) {
          rec->standby_active = 0;
        } else {
          rec->standby_host = copyText(standby);
          rec->standby_active = sa;
          if (sa != 1) rec->main_active = 1;
          if (!rec->standby_host) rc = NBX_ERR_RES_UNAVAILABLE;
        }
        HXL_mutex_unlock(&rec->mutex);
      }
      vx_mp_free(standby);
    }
    NBX_freeMsgbuf(reply);
  }
  NBX_freeMsgbuf(req);
  vx_mp_free(target);
  if (rc != 0) return rc == NBX_ERR_TOO_MANY_MAGNT_HOSTS ? FAIL_NEW(rc) : FAIL_ADD(rc);
  return 0;
}

namespace {
_magnt_host_in *findRecord(const char *host) {
  for (auto &h : magnt_host) {
    HXL_mutex_lock(&h.mutex);
    const bool n = names(h, host);
    HXL_mutex_unlock(&h.mutex);
    if (n) return &h;
  }
  return nullptr;
}
}  // namespace

extern "C" int NBX_EN_logoffEntity(const char *host, const char *certificate, int32_t timeout,
                                   const unsigned char *guid, int32_t *result) {
  if (!goodHost(host) || !certificate || timeout < -1 || !guid || !result) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *result = -1;
  if (!findRecord(host)) return FAIL_NEW(NBX_ERR_NO_MAGNT_HOST);
  int rc = guidOrigin(host, guid);
  if (rc != 0) return FAIL_NEW(rc);
  const long start = static_cast<long>(::time(nullptr));
  MsgbufDesc *req = nullptr, *reply = nullptr;
  if ((rc = NBX_allocMsgbuf(&req, 512)) != 0) return FAIL_ADD(rc);
  if (NBX_putBufString(certificate, req) != 0 || NBX_putBufStringL(guid, 16, req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = toDM(host, kLogoff, req, timeout, kLogoffReply, &reply);
  int32_t r = -1;
  if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  NBX_freeMsgbuf(reply);
  reply = nullptr;
  if (rc == 0) *result = r;
  if (rc == 0 && r == 0) {
    _magnt_host_in *rec = findRecord(host);
    if (!rec) {
      rc = NBX_ERR_NO_MAGNT_HOST;
    } else {
      HXL_mutex_lock(&rec->mutex);
      vx_mp_free(rec->main_host);
      vx_mp_free(rec->standby_host);
      vx_mp_free(rec->certificate);
      rec->main_host = rec->standby_host = rec->certificate = nullptr;
      rec->logged_on = 0;
      std::memset(rec->ui2WorkHourPolicy, 0, sizeof rec->ui2WorkHourPolicy);
      rec->workhour_flag = 0;
      std::memset(rec->ui2EmergencyMsgList, 0, sizeof rec->ui2EmergencyMsgList);
      std::memset(rec->ui2NormalMsgList, 0, sizeof rec->ui2NormalMsgList);
      HXL_mutex_unlock(&rec->mutex);
      HXL_mutex_lock(&global_var_mutex);
      if (magnt_host_count > 0) --magnt_host_count;
      if (magnt_host_count == 0) {
        hb_mode = 0;
        hb_interval = 0;
      }
      HXL_mutex_unlock(&global_var_mutex);
      NBX_clearBuf(req);
      if (NBX_putBufStringL(guid, 16, req) != 0 || NBX_putBufString(host, req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
      else rc = toDaemon(kLogoffSuccess, req, HXL_SDK_timeLeft(timeout, start), kLogoffSuccessReply, &reply);
      NBX_freeMsgbuf(reply);
    }
  }
  NBX_freeMsgbuf(req);
  if (rc != 0) return rc == NBX_ERR_NO_MAGNT_HOST ? FAIL_NEW(rc) : FAIL_ADD(rc);
  return 0;
}

extern "C" int MR_EN_setHeartbeatMode(const unsigned char *guid, uint16_t mode, int32_t interval, int32_t *result) {
  if (!guid || mode > 2 || !result) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *result = -1;
  MsgbufDesc *req = nullptr, *reply = nullptr;
  int rc = NBX_allocMsgbuf(&req, 64);
  if (rc != 0) return FAIL_ADD(rc);
  if (NBX_putBufStringL(guid, 16, req) != 0 || NBX_putBufUint2(mode, req) != 0 ||
      NBX_putBufUint4(static_cast<uint32_t>(interval), req) != 0)
    rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = toDaemon(kSetHeartbeat, req, kHeartbeatTimeout, kSetHeartbeatReply, &reply);
  int32_t r = -1;
  if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  if (rc == 0) {
    *result = r;
    if (r == 0) {
      HXL_mutex_lock(&global_var_mutex);
      hb_mode = mode;
      hb_interval = interval;
      HXL_mutex_unlock(&global_var_mutex);
    }
  }
  NBX_freeMsgbuf(reply);
  NBX_freeMsgbuf(req);
  if (rc != 0) return FAIL_ADD(rc);
  return 0;
}

extern "C" int MR_EN_sendHeartbeat(void) {
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  _token_in *d = nullptr;
  MsgbufDesc *req = nullptr;
  int rc = HXL_SDK_daemonToken(&d);
  if (rc == 0) rc = NBX_allocMsgbuf(&req, 8);
  if (rc == 0)
    rc = MR_sendMessageIn(d, kHeartbeat, 1, req, HXL_SDK_getMsgPriority(kHeartbeat), HXL_SDK_getMsgSecurity(kHeartbeat));
  if (d) MR_freeToken(d);
  NBX_freeMsgbuf(req);
  if (rc != 0) return FAIL_ADD(rc);
  return 0;
}

extern "C" int NBX_EN_queryManagementSystem(const char *host, int32_t timeout, uint16_t *count, MsgbufDesc **list) {
  if (!goodHost(host) || timeout < -1 || !count || !list) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *count = 0;
  *list = nullptr;
  MsgbufDesc *req = nullptr, *reply = nullptr;
  int rc = NBX_allocMsgbuf(&req, 8);
  if (rc == 0) rc = toDM(host, kMgmtList, req, timeout, kMgmtListReply, &reply);
  NBX_freeMsgbuf(req);
  uint16_t n = 0;
  if (rc == 0 && NBX_getBufUint2(&n, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  if (rc != 0) {
    NBX_freeMsgbuf(reply);
    return FAIL_ADD(rc);
  }
  *count = n;
  *list = reply;
  return 0;
}
