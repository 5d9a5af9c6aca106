// Helpers shared by the management modules.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_sl_request.h"
#include "hxl/hxl_token.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/vx_mem.h"

namespace hxlmgmt {

void logAt(const char *file, int line, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  HXL_logInfoIn(text, file, line);
}

char *copyText(const char *s) {
  if (!s) return nullptr;
  const size_t n = strlen(s);
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
  if (c) memcpy(c, s, n + 1);
  return c;
}

bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

Text::~Text() {
  if (p) vx_mp_free(p);
}

Buf::~Buf() {
  if (p) NBX_freeMsgbuf(p);
}

int Result::put(int32_t v) {
  written = true;
  return NBX_putBufInt4(v, reply);
}

int readGuid(MsgbufDesc *req, unsigned char guid[16]) { return NBX_copyBufStringL(guid, 16, req); }

int readHostId(MsgbufDesc *req, Text &out) {
  const int rc = NBX_getBufString(&out.p, req);
  if (rc != 0) return rc;
  if (!*out.p || !HXL_textStorable(out.p)) return MFAIL(NBX_ERR_ILLEGAL_PARAM);
  return 0;
}

int request(const char *hostId, bool dm, uint16_t type, MsgbufDesc *payload, int32_t timeout, uint16_t *replyType,
            MsgbufDesc **reply) {
  _token_in *tok = nullptr;
  int rc = dm ? HXL_getDMToken(hostId, &tok) : HXL_getHXLToken(hostId, &tok);
  if (rc != 0) return MPASS(rc);
  uint16_t ver = 0;
  rc = HXL_SL_request(tok, type, 1, payload, HXL_getMsgPriority(type), HXL_getMsgSecurity(type), timeout, replyType,
                      &ver, reply);
  HXL_freeToken(tok);
  return rc != 0 ? MPASS(rc) : 0;
}

int lockOwnEntity(int sockfd, const unsigned char guid[16], int *index) {
  const int i = HXL_findEntityByGUID(guid);
  if (i < 0) return MFAIL(NBX_ERR_ILLEGAL_ENTITY);
  if (HXL_entityHeldByOther(entity[i], sockfd)) {
    pthread_mutex_unlock(&entity[i]->mutex);
    return MFAIL(NBX_ERR_ILLEGAL_ENTITY);
  }
  *index = i;
  return 0;
}

int bindingOf(const entity_entry *e, const char *hostId, bool *alt) {
  for (int k = 0; k < 4; ++k)
    if (same(e->bind[k].host_id, hostId)) {
      if (alt) *alt = false;
      return k;
    }
  for (int k = 0; k < 4; ++k)
    if (same(e->bind[k].alt_host_id, hostId)) {
      if (alt) *alt = true;
      return k;
    }
  return -1;
}

void dropBinding(entity_entry *e, int j) {
  host_binding &b = e->bind[j];
  const bool used = b.host_id || b.alt_host_id;
  HXL_setBindingTexts(e, j, nullptr, nullptr);
  b.reg_count = 0;
  b.host_active = 0;
  b.alt_active = 0;
  e->logon[j] = 0;
  if (used && e->host_num > 0) e->host_num--;
  if (e->host_num == 0) HXL_freeEntityEntry(e);
}

bool relockEntity(int i, const unsigned char guid[16]) {
  if (i < 0 || i >= HXL_entityCount()) return false;
  entity_entry *e = entity[i];
  pthread_mutex_lock(&e->mutex);
  if (memcmp(e->guid, guid, 16) == 0) return true;
  pthread_mutex_unlock(&e->mutex);
  return false;
}

}  // namespace hxlmgmt

extern "C" int HXL_entityHeldByOther(const entity_entry *e, int sockfd) {
  if (e->sockfd <= 0 || !e->token_str) return 0;
  _token_in *tok = nullptr;
  if (HXL_Str2Token(e->token_str, &tok) != 0) {
    clearErrStack();
    return 0;
  }
  const int32_t pid = tok->pid;
  HXL_freeToken(tok);
  int live = 0;
  pthread_mutex_lock(&sockfd_list_mutex);
  for (LocalConn *c = sockfd_list; c; c = c->next)
    if (c->sockfd == e->sockfd && (c->token ? c->token->pid : 0) == pid) live = 1;
  pthread_mutex_unlock(&sockfd_list_mutex);
  // The owner itself is no other; a reused socket number with another pid
  // means the owner is gone.
  return live && e->sockfd != sockfd;
}
