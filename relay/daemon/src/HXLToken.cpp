// Relay tokens. The text form is "%02d0609%06d%08d%s"; a parse accepts only
// decimal fields and a bounded host id, so no text can overflow a record.
#include <ctype.h>

#include <cstdio>
#include <cstring>

#include "hxl/hxl_token.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

extern "C" {
char *self_hostID = nullptr;
}

namespace {

// Digits of a fixed-width field, a leading '-' allowed when signed.
bool decimalField(const char *p, size_t n, bool signedField, long *out) {
  size_t i = 0;
  bool neg = false;
  if (signedField && p[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i == n) return false;
  long v = 0;
  for (; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

char *copyText(const char *s, size_t n) {
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
  if (!c) return nullptr;
  std::memcpy(c, s, n);
  c[n] = 0;
  return c;
}

// A token of n bytes of host id.
int newToken(const char *host, size_t n, uint16_t type, int32_t id, int32_t pid, _token_in **token) {
  auto *t = static_cast<_token_in *>(vx_mp_malloc(sizeof(_token_in)));
  if (!t) {
    NBX_ERR_INITIAL(NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  t->host_id = copyText(host, n);
  if (!t->host_id) {
    vx_mp_free(t);
    NBX_ERR_INITIAL(NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  t->type = type;
  t->magic = HXL_TOKEN_MAGIC;
  t->id = id;
  t->pid = pid;
  *token = t;
  return 0;
}

int makeToken(const char *hostId, _token_in **token, int32_t id, int32_t pid) {
  if (!hostId || !token) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  const char *src = HXL_strcasecmp(hostId, "localhost") == 0 && self_hostID ? self_hostID : hostId;
  const size_t n = std::strlen(src);
  if (n > HXL_TOKEN_HOSTID_MAX) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  return newToken(src, n, 1, id, pid, token);
}

}  // namespace

extern "C" int HXL_strcasecmp(const char *a, const char *b) {
  for (;; ++a, ++b) {
    const int ca = tolower(static_cast<unsigned char>(*a)), cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

extern "C" int HXL_Str2Token(const char *text, _token_in **token) {
  if (!text || !token || std::strlen(text) < 6 || std::strncmp(text + 2, "0609", 4) != 0) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  const size_t len = std::strlen(text);
  long type = 0, id = 0, pid = 0;
  if (len < 20 || !decimalField(text, 2, false, &type) || !decimalField(text + 6, 6, true, &id) ||
      !decimalField(text + 12, 8, true, &pid)) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  // The host id runs to the first white space.
  const char *h = text + 20;
  size_t hn = 0;
  while (h[hn] && !isspace(static_cast<unsigned char>(h[hn]))) ++hn;
  if (hn > HXL_TOKEN_HOSTID_MAX) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  return newToken(h, hn, static_cast<uint16_t>(type), static_cast<int32_t>(id), static_cast<int32_t>(pid), token);
}

extern "C" int HXL_Token2Str(const _token_in *token, char **text) {
  if (!token || !text || token->magic != HXL_TOKEN_MAGIC) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  const char *h = token->host_id ? token->host_id : "";
  const int n = std::snprintf(nullptr, 0, "%02d0609%06d%08d%s", token->type, token->id, token->pid, h);
  char *s = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
  if (!s) {
    NBX_ERR_INITIAL(NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  std::snprintf(s, static_cast<size_t>(n + 1), "%02d0609%06d%08d%s", token->type, token->id, token->pid, h);
  *text = s;
  return 0;
}

extern "C" int HXL_freeToken(_token_in *token) {
  if (!token || token->magic != HXL_TOKEN_MAGIC) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  vx_mp_free(token->host_id);
  token->magic = 0;
  vx_mp_free(token);
  return 0;
}

extern "C" int HXL_getDMToken(const char *hostId, _token_in **token) { return makeToken(hostId, token, -1, -1); }
extern "C" int HXL_getHXLToken(const char *hostId, _token_in **token) { return makeToken(hostId, token, 0, 0); }
extern "C" int HXL_getPLToken(const char *hostId, _token_in **token) { return makeToken(hostId, token, -2, -2); }
