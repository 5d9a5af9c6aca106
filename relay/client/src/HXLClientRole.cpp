// What the role libraries share: the daemon's token, one checked exchange,
// the declaration of a role, the time left of a budget and the bytes of a
// caller's buffer.
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "hxl/hxl_token.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

extern "C" int HXL_SDK_daemonToken(_token_in **token) {
  *token = nullptr;
  HXL_mutex_lock(&hxl_token_mutex);
  const int rc = hxl_token_str ? HXL_Str2Token(hxl_token_str, token) : NBX_ERR_NOT_CONNECTED;
  HXL_mutex_unlock(&hxl_token_mutex);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return rc;
}

extern "C" int HXL_SDK_exchange(_token_in *dest, uint16_t type, MsgbufDesc *req, int32_t timeout, uint16_t expect,
                                int toDM, MsgbufDesc **reply) {
  *reply = nullptr;
  uint16_t rs = 0, rt = 0, rv = 0;
  MsgbufDesc *r = nullptr;
  int rc = MR_requestIn(dest, type, 1, req, HXL_SDK_getMsgPriority(type), HXL_SDK_getMsgSecurity(type), timeout, &rs,
                        &rt, &rv, &r);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  if (toDM && rt == MU_MESSAGE_SECURITY_NOT_MATCH) rc = NBX_ERR_MSG_SECURITY_NOT_MATCH;
  else if (rt != expect || HXL_SDK_chkMsgSecurity(expect, rs) != 1) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  if (rc != 0) {
    NBX_freeMsgbuf(r);
    NBX_ERR_INITIAL(rc);
    return rc;
  }
  *reply = r;
  return 0;
}

extern "C" int HXL_SDK_takeRoleToken(int32_t id, int *flag) {
  // Memory short for a moment is retried a few times, without the lock held
  // while waiting; any other failure is final at once.
  constexpr int kTries = 5;
  HXL_mutex_lock(&self_token_mutex);
  int rc = NBX_ERR_NOT_CONNECTED;
  for (int i = 0; i < kTries && self_token; ++i) {
    if (i > 0) {
      HXL_mutex_unlock(&self_token_mutex);
      ::usleep(20000u * static_cast<unsigned>(i));
      HXL_mutex_lock(&self_token_mutex);
      if (!self_token) {
        rc = NBX_ERR_NOT_CONNECTED;
        break;
      }
    }
    _token_in role = *self_token;
    role.id = id;
    role.pid = id;
    char *text = nullptr;
    rc = MR_Token2Str(&role, &text);
    if (rc == 0) {
      hxlc::setFlag(*flag, 1);
      self_token->id = id;
      self_token->pid = id;
      vx_mp_free(self_token_str);
      self_token_str = text;
      break;
    }
    if (rc != NBX_ERR_RES_UNAVAILABLE) break;
  }
  HXL_mutex_unlock(&self_token_mutex);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return rc;
}

extern "C" int HXL_SDK_declareRole(uint16_t type, int32_t id, int *flag, int32_t *result) {
  _token_in *d = nullptr;
  MsgbufDesc *req = nullptr, *reply = nullptr;
  int rc = HXL_SDK_daemonToken(&d);
  if (rc == 0) rc = NBX_allocMsgbuf(&req, 8);
  if (rc == 0) rc = HXL_SDK_exchange(d, type, req, -1, static_cast<uint16_t>(type + 1), 0, &reply);
  if (d) MR_freeToken(d);
  NBX_freeMsgbuf(req);
  int32_t r = -1;
  if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  NBX_freeMsgbuf(reply);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  if (r != 0) {
    *result = r;
    return 0;
  }
  // From here the daemon routes the role's token to this connection.
  rc = HXL_SDK_takeRoleToken(id, flag);
  if (rc != 0) {
    *result = -1;
    return rc;
  }
  *result = 0;
  return 0;
}

extern "C" int32_t HXL_SDK_timeLeft(int32_t timeout, long start) {
  if (timeout == -1) return -1;
  const long left = static_cast<long>(timeout) - (static_cast<long>(::time(nullptr)) - start);
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

extern "C" int HXL_SDK_bufferBytes(MsgbufDesc *buf, const void **bytes, uint32_t *len) {
  *bytes = nullptr;
  *len = 0;
  if (!buf || buf->magic != NBX_MSGBUF_MAGIC) return NBX_ERR_ILLEGAL_PARAM;
  void *p = nullptr;
  const int rc = buf->mode == NBX_MSGBUF_MODE_PUT ? NBX_getBufAddr(buf, &p) : NBX_getBufCurAddr(buf, &p);
  if (rc != 0 || NBX_getBufLen(buf, len) != 0) return NBX_ERR_ILLEGAL_PARAM;
  *bytes = p;
  return 0;
}

extern "C" int HXL_SDK_isLiveHandle(const _vx_handle_in *handle) { return hxlc::isLiveHandle(handle) ? 1 : 0; }

extern "C" void HXL_SDK_reportErrors(void) { hxlc::reportErrors(); }
