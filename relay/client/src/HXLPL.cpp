// Management-server client role: the declaration, the token under which a
// host's management-server client is reached, and the two token tests.
#include <cstdio>
#include <cstring>

#include "hxl/hxl_parser.h"
#include "hxl/hxl_token.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

enum : uint16_t { kDeclare = 121 };
constexpr uint32_t kHostBuf = 255;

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

char *hostCopy(const char *s) {
  if (std::strlen(s) > HXL_TOKEN_HOSTID_MAX) return nullptr;
  char *b = static_cast<char *>(vx_mp_malloc(kHostBuf));
  if (b) std::snprintf(b, kHostBuf, "%s", s);
  return b;
}

}  // namespace

extern "C" int NBX_PL_declarePL(int32_t *result) {
  if (!result) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *result = 0;
  const int rc = HXL_SDK_declareRole(kDeclare, -2, &pl_flag, result);
  if (rc != 0) return FAIL_ADD(rc);
  return 0;
}

extern "C" int NBX_PL_getPLToken(const char *host, _token_in **token) {
  // "localhost" is taken before the grammar, which the bare name fails.
  const bool local = host && HXL_strcasecmp(host, "localhost") == 0;
  if (!host || !token || (!local && (HXL_isHostID(host) != 1 || std::strlen(host) > HXL_TOKEN_HOSTID_MAX)))
    return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *token = nullptr;
  auto *t = static_cast<_token_in *>(vx_mp_malloc(sizeof(_token_in)));
  if (!t) return FAIL_NEW(NBX_ERR_RES_UNAVAILABLE);
  std::memset(t, 0, sizeof *t);
  int rc = 0;
  if (local) {
    HXL_mutex_lock(&self_token_mutex);
    if (!self_token || !self_token->host_id) rc = NBX_ERR_CONNECTION_BROKEN;
    else if (!(t->host_id = hostCopy(self_token->host_id))) rc = NBX_ERR_RES_UNAVAILABLE;
    HXL_mutex_unlock(&self_token_mutex);
  } else if (!(t->host_id = hostCopy(host))) {
    rc = NBX_ERR_RES_UNAVAILABLE;
  }
  if (rc != 0) {
    vx_mp_free(t->host_id);
    vx_mp_free(t);
    return FAIL_NEW(rc);
  }
  t->type = 1;
  t->magic = HXL_TOKEN_MAGIC;
  t->id = -2;
  t->pid = -2;
  *token = t;
  return 0;
}

extern "C" int NBX_PL_checkPLToken(const _token_in *token, int32_t *answer) {
  if (!token || HXL_chkToken(token) != 1 || !answer) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  *answer = token->id == -2 && token->pid == -2 ? 1 : 0;
  return 0;
}

extern "C" int NBX_PL_checkLocalToken(const _token_in *token, int32_t *answer) {
  if (!token || HXL_chkToken(token) != 1 || !answer) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  if (!hxlc::connected()) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  *answer = 0;
  HXL_mutex_lock(&self_token_mutex);
  const bool own = self_token && self_token->host_id;
  if (own) *answer = std::strcmp(self_token->host_id, token->host_id) == 0 ? 1 : 0;
  HXL_mutex_unlock(&self_token_mutex);
  if (!own) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  return 0;
}
