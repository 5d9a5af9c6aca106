// Service-component role: attach to and detach from the own host's DM, and
// a request to a component found by name through a host's DM.
#include <time.h>

#include <cstring>

#include "hxl/hxl_token.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

enum : uint16_t {
  kAttachNotice = 107,
  kAttachNoticeReply = 108,
  kDetachNotice = 109,
  kDetachNoticeReply = 110,
  kAttach = 228,
  kAttachReply = 229,
  kDetach = 230,
  kDetachReply = 231,
};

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

// The DM token of the own host; -103 without an own token.
int ownDM(_token_in **dm) {
  *dm = nullptr;
  char *host = nullptr;
  HXL_mutex_lock(&self_token_mutex);
  const int hrc = self_token ? MR_getHost(self_token, &host) : NBX_ERR_CONNECTION_BROKEN;
  HXL_mutex_unlock(&self_token_mutex);
  if (hrc != 0) return hrc;
  const int rc = MR_getDMToken(host, dm);
  vx_mp_free(host);
  return rc;
}

// The DM exchange, then the daemon's notice with the time left.
int attachOrDetach(bool attach, const char *id, uint16_t type, const char *user, const char *password,
                   int32_t timeout, int32_t *result) {
  *result = -1;
  _token_in *dm = nullptr;
  int rc = ownDM(&dm);
  if (rc != 0) return FAIL_NEW(rc);
  MsgbufDesc *req = nullptr, *reply = nullptr;
  rc = NBX_allocMsgbuf(&req, 256);
  if (rc == 0 && (NBX_putBufString(id, req) != 0 ||
                  (attach && (NBX_putBufUint2(type, req) != 0 || NBX_putBufString(user, req) != 0 ||
                              NBX_putBufString(password, req) != 0))))
    rc = NBX_ERR_RES_UNAVAILABLE;
  const long start = static_cast<long>(::time(nullptr));
  if (rc == 0)
    rc = HXL_SDK_exchange(dm, attach ? kAttach : kDetach, req, timeout, attach ? kAttachReply : kDetachReply, 1,
                          &reply);
  MR_freeToken(dm);
  int32_t r = -1;
  if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  NBX_freeMsgbuf(reply);
  reply = nullptr;
  if (rc == 0) *result = r;
  if (rc == 0 && r == 0) {
    NBX_clearBuf(req);
    if (attach) {
      HXL_mutex_lock(&self_token_mutex);
      if (!self_token_str || NBX_putBufString(self_token_str, req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
      HXL_mutex_unlock(&self_token_mutex);
    }
    _token_in *d = nullptr;
    if (rc == 0) rc = HXL_SDK_daemonToken(&d);
    if (rc == 0)
      rc = HXL_SDK_exchange(d, attach ? kAttachNotice : kDetachNotice, req, HXL_SDK_timeLeft(timeout, start),
                            attach ? kAttachNoticeReply : kDetachNoticeReply, 0, &reply);
    if (d) MR_freeToken(d);
    r = -1;
    if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
    if (rc == 0) {
      *result = r;
      if (r == 0) hxlc::setFlag(sc_flag, attach ? 1 : 0);
    }
    NBX_freeMsgbuf(reply);
  }
  NBX_freeMsgbuf(req);
  if (rc != 0) return FAIL_ADD(rc);
  return 0;
}

}  // namespace

extern "C" int NBX_AP_attach(const char *id, uint16_t type, const char *user, const char *password, int32_t timeout,
                             int32_t *result) {
  if (!id || !user || !password || !result || timeout < -1) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  if (hxlc::flag(sc_flag) == 1) return FAIL_NEW(NBX_ERR_MULTI_ATTACHMENT);
  return attachOrDetach(true, id, type, user, password, timeout, result);
}

extern "C" int NBX_AP_detach(const char *id, int32_t timeout, int32_t *result) {
  if (!id || !result || timeout < -1) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  if (hxlc::flag(sc_flag) != 1) return FAIL_NEW(NBX_ERR_NOT_SERVICE_COMPONENT);
  return attachOrDetach(false, id, 0, nullptr, nullptr, timeout, result);
}

extern "C" int NBX_AP_request(const char *host, const char *id, uint16_t type, uint16_t version, MsgbufDesc *req,
                              uint16_t priority, uint16_t security, int32_t timeout, uint16_t *replySecurity,
                              uint16_t *replyType, uint16_t *replyVersion, MsgbufDesc **replyBuf) {
  if (!host || !id || !req || priority < 1 || priority > 5 || security > 5 || timeout < -1 || !replySecurity ||
      !replyType || !replyVersion || !replyBuf)
    return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *replySecurity = 0;
  *replyType = 0;
  *replyVersion = 0;
  *replyBuf = nullptr;
  const long start = static_cast<long>(::time(nullptr));
  int32_t found = -1;
  _token_in *t = nullptr;
  int rc = MR_queryToken(host, id, timeout, &found, &t);
  if (rc != 0) return FAIL_ADD(rc);
  // The DM's own code when it knows no such component: nothing is sent.
  if (found != 0) return found;
  rc = MR_request(t, type, version, req, priority, security, HXL_SDK_timeLeft(timeout, start), replySecurity,
                  replyType, replyVersion, replyBuf);
  const int frc = MR_freeToken(t);
  if (rc == 0 && frc != 0) rc = frc;
  if (rc != 0) return FAIL_ADD(rc);
  return 0;
}
