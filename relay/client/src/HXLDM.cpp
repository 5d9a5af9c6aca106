// DM role: the declaration as the host's DM, the two requests a DM sends to
// a managed host's daemon, and one reply per request kind a DM answers.
#include <cstring>

#include "hxl/hxl_token.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

enum : uint16_t {
  kDeclare = 105,
  kHostRegReply = 202,
  kHostUnregReply = 204,
  kSetFrequency = 206,
  kSetFrequencyReply = 207,
  kEntityStatus = 208,
  kEntityStatusReply = 209,
  kEntityRegReply = 221,
  kEntityUnregReply = 223,
  kLogonReply = 225,
  kLogoffReply = 227,
  kAttachReply = 229,
  kDetachReply = 231,
  kMgmtListReply = 233,
  kTokenReply = 235,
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

// A handle not handed out by the library (or already used) is refused unread.
bool usableHandle(_vx_handle_in *h) {
  return h && HXL_SDK_isLiveHandle(h) == 1 && reinterpret_cast<const unsigned char *>(h)[0] != 0xA3;
}

int roleCheck() {
  if (!hxlc::connected()) return NBX_ERR_NOT_CONNECTED;
  if (hxlc::flag(dm_flag) != 1) return NBX_ERR_NOT_DIRECTORY_MODULE;
  return 0;
}

int putBytes(MsgbufDesc *to, MsgbufDesc *from, bool withLength) {
  const void *p = nullptr;
  uint32_t n = 0;
  if (HXL_SDK_bufferBytes(from, &p, &n) != 0) return NBX_ERR_ILLEGAL_PARAM;
  if (withLength && NBX_putBufUint4(n, to) != 0) return NBX_ERR_RES_UNAVAILABLE;
  if (n > 0 && NBX_putBufStringL(p, n, to) != 0) return NBX_ERR_RES_UNAVAILABLE;
  return 0;
}

// Sends a built reply; the buffer is freed on every path.
int send(_vx_handle_in *h, uint16_t type, MsgbufDesc *b, int rc) {
  if (rc == 0) rc = MR_replyIn(h, type, 1, b, HXL_SDK_getMsgPriority(type), HXL_SDK_getMsgSecurity(type));
  NBX_freeMsgbuf(b);
  if (rc != 0) return FAIL_ADD(rc);
  return 0;
}

int replyI32(_vx_handle_in *h, uint16_t type, int32_t result) {
  if (!usableHandle(h)) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  int rc = roleCheck();
  if (rc != 0) return FAIL_NEW(rc);
  MsgbufDesc *b = nullptr;
  if ((rc = NBX_allocMsgbuf(&b, 16)) != 0) return FAIL_ADD(rc);
  return send(h, type, b, NBX_putBufInt4(result, b) != 0 ? NBX_ERR_RES_UNAVAILABLE : 0);
}

int ownHost(char **host) {
  HXL_mutex_lock(&self_token_mutex);
  const int rc = self_token ? MR_getHost(self_token, host) : NBX_ERR_NOT_CONNECTED;
  HXL_mutex_unlock(&self_token_mutex);
  return rc;
}

}  // namespace

extern "C" int NBX_DM_declareDM(int32_t *result) {
  if (!result) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *result = -1;
  const int rc = HXL_SDK_declareRole(kDeclare, -1, &dm_flag, result);
  if (rc != 0) return FAIL_ADD(rc);
  return 0;
}

extern "C" int NBX_DM_queryEntityStatus(const _token_in *token, int32_t timeout, uint16_t *count, MsgbufDesc **list) {
  if (!token || HXL_chkToken(token) != 1 || timeout < -1 || !count || !list) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  int rc = roleCheck();
  if (rc != 0) return FAIL_NEW(rc);
  char *host = nullptr;
  if ((rc = ownHost(&host)) != 0) return FAIL_ADD(rc);
  MsgbufDesc *req = nullptr, *reply = nullptr;
  rc = NBX_allocMsgbuf(&req, 300);
  if (rc == 0 && NBX_putBufString(host, req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  vx_mp_free(host);
  if (rc == 0)
    rc = HXL_SDK_exchange(const_cast<_token_in *>(token), kEntityStatus, req, timeout, kEntityStatusReply, 0, &reply);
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

extern "C" int NBX_DM_setHeartbeatFrequency(const _token_in *token, uint32_t interval, int32_t agentIndex,
                                            int32_t timeout, int32_t *result) {
  if (!token || HXL_chkToken(token) != 1 || timeout < -1 || !result) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  int rc = roleCheck();
  if (rc != 0) return FAIL_NEW(rc);
  char *host = nullptr;
  if ((rc = ownHost(&host)) != 0) return FAIL_ADD(rc);
  MsgbufDesc *req = nullptr, *reply = nullptr;
  rc = NBX_allocMsgbuf(&req, 300);
  if (rc == 0 && (NBX_putBufString(host, req) != 0 || NBX_putBufUint4(interval, req) != 0 ||
                  NBX_putBufInt4(agentIndex, req) != 0))
    rc = NBX_ERR_RES_UNAVAILABLE;
  vx_mp_free(host);
  if (rc == 0)
    rc = HXL_SDK_exchange(const_cast<_token_in *>(token), kSetFrequency, req, timeout, kSetFrequencyReply, 0, &reply);
  NBX_freeMsgbuf(req);
  int32_t r = 0;
  if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  NBX_freeMsgbuf(reply);
  if (rc != 0) return FAIL_ADD(rc);
  *result = r;
  return 0;
}

extern "C" int NBX_DM_replyHostRegistration(_vx_handle_in *handle, int32_t result, uint32_t interval, MsgbufDesc *a,
                                            MsgbufDesc *b, MsgbufDesc *c) {
  if (!usableHandle(handle) || !a || !b || !c) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  int rc = roleCheck();
  if (rc != 0) return FAIL_NEW(rc);
  MsgbufDesc *out = nullptr;
  if ((rc = NBX_allocMsgbuf(&out, 256)) != 0) return FAIL_ADD(rc);
  if (NBX_putBufInt4(result, out) != 0 || NBX_putBufUint4(interval, out) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = putBytes(out, a, false);
  if (rc == 0) rc = putBytes(out, b, true);
  if (rc == 0) rc = putBytes(out, c, true);
  return send(handle, kHostRegReply, out, rc);
}

extern "C" int NBX_DM_replyHostUnregistration(_vx_handle_in *handle, int32_t result) {
  return replyI32(handle, kHostUnregReply, result);
}

extern "C" int NBX_DM_replyEntityRegistration(_vx_handle_in *handle, const char *certificate, int32_t result,
                                              MsgbufDesc *data) {
  if (!usableHandle(handle) || !certificate || !data) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  int rc = roleCheck();
  if (rc != 0) return FAIL_NEW(rc);
  MsgbufDesc *out = nullptr;
  if ((rc = NBX_allocMsgbuf(&out, 512)) != 0) return FAIL_ADD(rc);
  if (NBX_putBufInt4(result, out) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = putBytes(out, data, true);
  if (rc == 0 && NBX_putBufString(certificate, out) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  return send(handle, kEntityRegReply, out, rc);
}

extern "C" int NBX_DM_replyEntityUnregistration(_vx_handle_in *handle, int32_t result) {
  return replyI32(handle, kEntityUnregReply, result);
}

extern "C" int NBX_DM_replyEntityLogon(_vx_handle_in *handle, int32_t result, MsgbufDesc *data) {
  if (!usableHandle(handle) || !data) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  int rc = roleCheck();
  if (rc != 0) return FAIL_NEW(rc);
  MsgbufDesc *out = nullptr;
  if ((rc = NBX_allocMsgbuf(&out, 512)) != 0) return FAIL_ADD(rc);
  if (NBX_putBufInt4(result, out) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = putBytes(out, data, false);
  return send(handle, kLogonReply, out, rc);
}

extern "C" int NBX_DM_replyEntityLogoff(_vx_handle_in *handle, int32_t result) {
  return replyI32(handle, kLogoffReply, result);
}

extern "C" int NBX_DM_replyAttachment(_vx_handle_in *handle, int32_t result) {
  return replyI32(handle, kAttachReply, result);
}

extern "C" int NBX_DM_replyDetachment(_vx_handle_in *handle, int32_t result) {
  return replyI32(handle, kDetachReply, result);
}

extern "C" int NBX_DM_replyManagementSystemQuery(_vx_handle_in *handle, uint16_t count, MsgbufDesc *list) {
  if (!usableHandle(handle) || !list) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  int rc = roleCheck();
  if (rc != 0) return FAIL_NEW(rc);
  MsgbufDesc *out = nullptr;
  if ((rc = NBX_allocMsgbuf(&out, 512)) != 0) return FAIL_ADD(rc);
  if (NBX_putBufUint2(count, out) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = putBytes(out, list, false);
  return send(handle, kMgmtListReply, out, rc);
}

extern "C" int NBX_DM_replyTokenQuery(_vx_handle_in *handle, int32_t result, const _token_in *token) {
  if (!usableHandle(handle)) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  int rc = roleCheck();
  if (rc != 0) return FAIL_NEW(rc);
  char *text = nullptr;
  if (result == 0 && (rc = MR_Token2Str(token, &text)) != 0) return FAIL_ADD(rc);
  MsgbufDesc *out = nullptr;
  if ((rc = NBX_allocMsgbuf(&out, 300)) != 0) {
    vx_mp_free(text);
    return FAIL_ADD(rc);
  }
  if (NBX_putBufInt4(result, out) != 0 || (text && NBX_putBufString(text, out) != 0)) rc = NBX_ERR_RES_UNAVAILABLE;
  vx_mp_free(text);
  return send(handle, kTokenReply, out, rc);
}
