// Tokens for programs and the role libraries, the security cap of the
// process, the token query of a DM and the orderly disconnect.
#include <cstdio>
#include <cstring>

#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_parser.h"
#include "hxl/hxl_token.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

constexpr uint32_t kTextBuf = 255;

int failNew(int code, const char *file, int line) {
  NBX_recordError(1, code, 0, file, line);
  hxlc::reportErrors();
  return code;
}
int failAdd(int code, const char *file, int line) {
  NBX_recordError(0, code, 0, file, line);
  hxlc::reportErrors();
  return code;
}
#define FAIL_NEW(c) failNew((c), __FILE_NAME__, __LINE__)
#define FAIL_ADD(c) failAdd((c), __FILE_NAME__, __LINE__)

char *copyIn255(const char *s) {
  if (std::strlen(s) > HXL_TOKEN_HOSTID_MAX) return nullptr;
  char *b = static_cast<char *>(vx_mp_malloc(kTextBuf));
  if (b) std::snprintf(b, kTextBuf, "%s", s);
  return b;
}

}  // namespace

extern "C" int MR_Token2Str(const _token_in *token, char **text) {
  if (!token || !text || HXL_chkToken(token) != 1) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  // The text of a token must fit its 255-byte buffer.
  const int n = std::snprintf(nullptr, 0, "%02d0609%06d%08d%s", token->type, token->id, token->pid, token->host_id);
  if (n < 0 || static_cast<uint32_t>(n) >= kTextBuf) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  char *b = static_cast<char *>(vx_mp_malloc(kTextBuf));
  if (!b) return FAIL_NEW(NBX_ERR_RES_UNAVAILABLE);
  std::snprintf(b, kTextBuf, "%02d0609%06d%08d%s", token->type, token->id, token->pid, token->host_id);
  *text = b;
  return 0;
}

extern "C" int MR_Str2Token(const char *text, _token_in **token) {
  if (!text || !token) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  const int rc = HXL_Str2Token(text, token);
  if (rc != 0) {
    *token = nullptr;
    return FAIL_ADD(rc);
  }
  return 0;
}

extern "C" int MR_freeToken(_token_in *token) {
  if (!token || token->magic != HXL_TOKEN_MAGIC || HXL_chkToken(token) != 1) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  vx_mp_free(token->host_id);
  token->host_id = nullptr;
  token->magic = 0;
  vx_mp_free(token);
  return 0;
}

extern "C" int MR_getHost(const _token_in *token, char **text) {
  if (!token || !text || HXL_chkToken(token) != 1) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  const size_t n = std::strlen(token->host_id) + 1;
  char *b = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (!b) return FAIL_NEW(NBX_ERR_RES_UNAVAILABLE);
  std::memcpy(b, token->host_id, n);
  *text = b;
  return 0;
}

extern "C" int MR_getDMToken(const char *host, _token_in **token) {
  if (!host || !token) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  const bool local = HXL_strcasecmp(host, "localhost") == 0;
  if (!local && (HXL_isHostID(host) != 1 || std::strlen(host) > HXL_TOKEN_HOSTID_MAX))
    return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  auto *t = static_cast<_token_in *>(vx_mp_malloc(sizeof(_token_in)));
  if (!t) return FAIL_NEW(NBX_ERR_RES_UNAVAILABLE);
  std::memset(t, 0, sizeof *t);
  if (local) {
    HXL_mutex_lock(&self_token_mutex);
    t->host_id = self_token && self_token->host_id ? copyIn255(self_token->host_id) : nullptr;
    const bool had = self_token != nullptr;
    HXL_mutex_unlock(&self_token_mutex);
    if (!t->host_id) {
      vx_mp_free(t);
      *token = nullptr;
      return FAIL_NEW(had ? NBX_ERR_RES_UNAVAILABLE : NBX_ERR_NOT_CONNECTED);
    }
  } else {
    t->host_id = copyIn255(host);
    if (!t->host_id) {
      vx_mp_free(t);
      *token = nullptr;
      return FAIL_NEW(NBX_ERR_RES_UNAVAILABLE);
    }
  }
  t->type = 1;
  t->magic = HXL_TOKEN_MAGIC;
  t->id = -1;
  t->pid = -1;
  *token = t;
  return 0;
}

extern "C" int MR_getSelfToken(_token_in **token) {
  if (!token) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *token = nullptr;
  auto *t = static_cast<_token_in *>(vx_mp_malloc(sizeof(_token_in)));
  if (!t) return FAIL_NEW(NBX_ERR_RES_UNAVAILABLE);
  std::memset(t, 0, sizeof *t);
  int rc = 0;
  HXL_mutex_lock(&self_token_mutex);
  if (!self_token || !self_token->host_id) {
    rc = NBX_ERR_NOT_CONNECTED;
  } else {
    const size_t n = std::strlen(self_token->host_id) + 1;
    t->host_id = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
    if (!t->host_id) {
      rc = NBX_ERR_RES_UNAVAILABLE;
    } else {
      std::memcpy(t->host_id, self_token->host_id, n);
      t->type = self_token->type;
      t->id = self_token->id;
      t->pid = self_token->pid;
      t->magic = HXL_TOKEN_MAGIC;
    }
  }
  HXL_mutex_unlock(&self_token_mutex);
  if (rc != 0) {
    vx_mp_free(t->host_id);
    vx_mp_free(t);
    return FAIL_NEW(rc);
  }
  *token = t;
  return 0;
}

extern "C" int MR_queryToken(const char *host, const char *name, int32_t timeout, int32_t *result,
                             _token_in **token) {
  if (!host || !name || !result || !token || timeout < -1 ||
      (HXL_strcasecmp(host, "localhost") != 0 && HXL_isHostID(host) != 1))
    return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  _token_in *dm = nullptr;
  int rc = MR_getDMToken(host, &dm);
  if (rc != 0) return rc;
  MsgbufDesc *req = nullptr, *reply = nullptr;
  rc = NBX_allocMsgbuf(&req, static_cast<uint32_t>(std::strlen(name) + 8));
  if (rc == 0 && NBX_putBufString(name, req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  uint16_t rsec = 0, rtype = 0, rver = 0;
  if (rc == 0)
    rc = MR_requestIn(dm, DM_QUERY_TOKEN_REQUEST, 1, req, HXL_SDK_getMsgPriority(DM_QUERY_TOKEN_REQUEST),
                      HXL_SDK_getMsgSecurity(DM_QUERY_TOKEN_REQUEST), timeout, &rsec, &rtype, &rver, &reply);
  if (rc == 0) {
    if (rtype == MU_MESSAGE_SECURITY_NOT_MATCH) rc = NBX_ERR_MSG_SECURITY_NOT_MATCH;
    else if (rtype != MU_QUERY_TOKEN_REPLY || HXL_SDK_chkMsgSecurity(rtype, rsec) != 1)
      rc = NBX_ERR_REPLY_MSG_MISMATCH;
    int32_t r = 0;
    if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
    if (rc == 0) {
      *result = r;
      if (r == 0) {
        char *text = nullptr;
        if (NBX_getBufString(&text, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
        else rc = MR_Str2Token(text, token);
        vx_mp_free(text);
      }
    }
    if (rc != 0) NBX_ERR_INITIAL(rc);
  }
  NBX_freeMsgbuf(req);
  NBX_freeMsgbuf(reply);
  HXL_freeToken(dm);
  if (rc != 0) hxlc::reportErrors();
  return rc;
}

extern "C" int MR_setMaxSecurityLevel(uint16_t level) {
  if (level > 5) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  __atomic_store_n(&hxlc::max_security, level, __ATOMIC_RELAXED);
  return 0;
}

extern "C" int MR_disconnect(int32_t *result) {
  if (!result) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *result = -1;
  _token_in *daemon = nullptr;
  HXL_mutex_lock(&hxl_token_mutex);
  int rc = hxl_token_str ? HXL_Str2Token(hxl_token_str, &daemon) : NBX_ERR_NOT_CONNECTED;
  HXL_mutex_unlock(&hxl_token_mutex);
  if (rc != 0) return FAIL_ADD(rc);
  MsgbufDesc *req = nullptr, *reply = nullptr;
  rc = NBX_allocMsgbuf(&req, 8);
  uint16_t rsec = 0, rtype = 0, rver = 0;
  if (rc == 0)
    rc = MR_requestIn(daemon, MR_DISCONNECT_REQUEST, 1, req, HXL_SDK_getMsgPriority(MR_DISCONNECT_REQUEST),
                      HXL_SDK_getMsgSecurity(MR_DISCONNECT_REQUEST), 5, &rsec, &rtype, &rver, &reply);
  HXL_freeToken(daemon);
  NBX_freeMsgbuf(req);
  if (rc == 0) {
    int32_t r = 0;
    if (rtype != AP_DISCONNECT_REPLY || HXL_SDK_chkMsgSecurity(rtype, rsec) != 1 || NBX_getBufInt4(&r, reply) != 0) {
      rc = NBX_ERR_REPLY_MSG_MISMATCH;
    } else {
      *result = r;
      brokenSocketHandler();
    }
  }
  NBX_freeMsgbuf(reply);
  if (rc != 0) return FAIL_ADD(rc);
  return 0;
}
