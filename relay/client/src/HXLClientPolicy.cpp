// The management hosts' work hours and message filters, the sender test
// for logged-on hosts, the library's reserved message types and the
// daemon's notices about the management hosts.
#include <time.h>

#include <cstring>

#include "hxl/hxl_parser.h"
#include "hxl/hxl_token.h"
#include "hxl/hxl_workhour.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

bool names(const _magnt_host_in &h, const char *host) {
  return (h.main_host && std::strcmp(h.main_host, host) == 0) ||
         (h.standby_host && std::strcmp(h.standby_host, host) == 0);
}

bool listed(const uint16_t *list, uint16_t type) {
  for (int i = 0; i < 100; ++i)
    if (list[i] == type) return true;
  return false;
}

int secondsOfDay() { return HXL_secondsOfDay(::time(nullptr)); }

}  // namespace

extern "C" int checkServer(const char *host) {
  if (!host) return 0;
  for (auto &h : magnt_host) {
    if (HXL_mutex_lock(&h.mutex) != 0) return 0;
    const bool n = names(h, host);
    const int on = h.logged_on;
    HXL_mutex_unlock(&h.mutex);
    if (n) return on == 1 ? 1 : 0;
  }
  return 0;
}

extern "C" int chkSystemMsg(uint16_t type) {
  if (hxlc::flag(dm_flag) == 1) return (type >= 51 && type <= 300) || (type >= 351 && type <= 400) ? 1 : 0;
  return type >= 51 && type <= 400 ? 1 : 0;
}

extern "C" int checkPolicy(const _token_in *dest, uint16_t type) {
  char *text = nullptr;
  int rc = HXL_Token2Str(dest, &text);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  HXL_mutex_lock(&hxl_token_mutex);
  const bool daemon = hxl_token_str && std::strcmp(text, hxl_token_str) == 0;
  HXL_mutex_unlock(&hxl_token_mutex);
  vx_mp_free(text);
  if (daemon || !dest->host_id) return 0;
  const int t = secondsOfDay();
  for (auto &h : magnt_host) {
    if ((rc = HXL_mutex_lock(&h.mutex)) != 0) {
      NBX_ERR_INHERENT(rc);
      return rc;
    }
    int verdict = 1;  // 1: next record
    if (names(h, dest->host_id)) {
      h.workhour_flag = HXL_workhourFlag(h.ui2WorkHourPolicy, t);
      if (h.workhour_flag == 1) verdict = listed(h.ui2NormalMsgList, type) ? NBX_ERR_MSG_FILTERED : 0;
      else if (!listed(h.ui2EmergencyMsgList, type)) verdict = NBX_ERR_HOST_OFFHOUR;
    }
    HXL_mutex_unlock(&h.mutex);
    if (verdict != 1) {
      if (verdict != 0) NBX_ERR_INITIAL(verdict);
      return verdict;
    }
  }
  return 0;
}

namespace {

constexpr int32_t kRelogonTimeout = 90;

// A read-mode buffer over a private copy of what is left to read in `from`,
// so the message itself stays unread for the program.
int privateCopy(MsgbufDesc *from, MsgbufDesc **out) {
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

char *copyText(const char *s) {
  const size_t n = std::strlen(s) + 1;
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (c) std::memcpy(c, s, n);
  return c;
}

// A host id a token may carry.
bool goodHostId(const char *s) { return s && std::strlen(s) <= HXL_TOKEN_HOSTID_MAX && HXL_isHostID(s) == 1; }

// Adds `type` to the first free entry of a list; a full list drops it.
void addType(uint16_t *list, uint16_t type) {
  for (int i = 0; i < 100; ++i)
    if (list[i] == 0) {
      list[i] = type;
      return;
    }
}

// Replaces the host id of a token and renders its text again.
int renameToken(_token_in *t, char **text, const char *to) {
  char *h = copyText(to);
  if (!h) return NBX_ERR_RES_UNAVAILABLE;
  char *old = t->host_id;
  t->host_id = h;
  char *s = nullptr;
  if (HXL_Token2Str(t, &s) != 0) {
    t->host_id = old;
    vx_mp_free(h);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  vx_mp_free(old);
  vx_mp_free(*text);
  *text = s;
  return 0;
}

// The re-logon, with the DM's verdict for the caller that needs it.
int relogon(const char *host, const char *certificate, int32_t *verdict) {
  *verdict = -1;
  _token_in *dm = nullptr;
  int rc = MR_getDMToken(host, &dm);
  if (rc != 0) return rc;
  MsgbufDesc *req = nullptr, *reply = nullptr;
  rc = NBX_allocMsgbuf(&req, 512);
  if (rc == 0 && (NBX_putBufString(certificate ? certificate : "", req) != 0 ||
                  NBX_putBufStringL(self_guid, 16, req) != 0))
    rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = HXL_SDK_exchange(dm, 236, req, kRelogonTimeout, 310, 0, &reply);
  MR_freeToken(dm);
  int32_t r = -1;
  if (rc == 0 && NBX_getBufInt4(&r, reply) != 0) rc = NBX_ERR_REPLY_MSG_MISMATCH;
  NBX_freeMsgbuf(reply);
  reply = nullptr;
  if (rc == 0) *verdict = r;
  if (rc == 0 && r == 0) {
    _token_in *d = nullptr;
    NBX_clearBuf(req);
    if (NBX_putBufStringL(self_guid, 16, req) != 0 || NBX_putBufString(host, req) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
    if (rc == 0) rc = HXL_SDK_daemonToken(&d);
    if (rc == 0) rc = HXL_SDK_exchange(d, 134, req, kRelogonTimeout, 135, 0, &reply);
    if (d) MR_freeToken(d);
    NBX_freeMsgbuf(reply);
  }
  NBX_freeMsgbuf(req);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return rc;
}

void *unreachableThread(void *arg) {
  HXL_receiveHostUnreachableNotify(static_cast<MsgbufDesc *>(arg));
  return nullptr;
}

}  // namespace

extern "C" int HXL_relogonEntity(const char *host, const char *certificate) {
  int32_t verdict = -1;
  const int rc = relogon(host, certificate, &verdict);
  if (rc != 0) HXL_SDK_reportErrors();
  return rc;
}

extern "C" int HXL_receiveAGWorkhourSetting(MsgbufDesc *buffer) {
  MsgbufDesc *b = nullptr;
  int rc = privateCopy(buffer, &b);
  char *host = nullptr;
  uint16_t bounds[6] = {0, 0, 0, 0, 0, 0};
  if (rc == 0 && NBX_getBufString(&host, b) != 0) rc = NBX_ERR_ILLEGAL_PARAM;
  for (int i = 0; rc == 0 && i < 6; ++i)
    if (NBX_getBufUint2(&bounds[i], b) != 0) rc = NBX_ERR_ILLEGAL_PARAM;
  bool found = false;
  for (int i = 0; rc == 0 && !found && i < HXL_MAGNT_HOST_MAX; ++i) {
    _magnt_host_in &h = magnt_host[i];
    HXL_mutex_lock(&h.mutex);
    if (names(h, host)) {
      found = true;
      std::memcpy(h.ui2WorkHourPolicy, bounds, sizeof bounds);
    }
    HXL_mutex_unlock(&h.mutex);
  }
  if (rc == 0 && !found) rc = NBX_ERR_ILLEGAL_HOST;
  vx_mp_free(host);
  NBX_freeMsgbuf(b);
  if (rc != 0) NBX_ERR_INITIAL(rc);
  return rc;
}

extern "C" int HXL_receiveMsgFilterSetting(MsgbufDesc *buffer, MsgbufDesc *reply) {
  MsgbufDesc *b = nullptr;
  int rc = privateCopy(buffer, &b);
  char *host = nullptr;
  uint16_t low = 0, high = 0;
  if (rc == 0 && (NBX_getBufString(&host, b) != 0 || NBX_getBufUint2(&low, b) != 0 || NBX_getBufUint2(&high, b) != 0))
    rc = NBX_ERR_ILLEGAL_PARAM;
  _magnt_host_in *rec = nullptr;
  for (int i = 0; rc == 0 && !rec && i < HXL_MAGNT_HOST_MAX; ++i) {
    HXL_mutex_lock(&magnt_host[i].mutex);
    if (names(magnt_host[i], host)) rec = &magnt_host[i];
    else HXL_mutex_unlock(&magnt_host[i].mutex);
  }
  if (rc == 0 && !rec) rc = NBX_ERR_NO_MAGNT_HOST;
  if (rec) {
    for (int i = 0; i < 100; ++i) {
      if (rec->ui2EmergencyMsgList[i] >= low && rec->ui2EmergencyMsgList[i] <= high) rec->ui2EmergencyMsgList[i] = 0;
      if (rec->ui2NormalMsgList[i] >= low && rec->ui2NormalMsgList[i] <= high) rec->ui2NormalMsgList[i] = 0;
    }
    for (int s = 0; rc == 0 && s < 2; ++s) {
      uint16_t tag = 0, count = 0;
      if (NBX_getBufUint2(&tag, b) != 0) {
        rc = NBX_ERR_ILLEGAL_PARAM;
        break;
      }
      uint16_t *list = tag == 65001 ? rec->ui2EmergencyMsgList : tag == 65002 ? rec->ui2NormalMsgList : nullptr;
      if (!list) continue;  // an unknown tag ends its section
      if (NBX_getBufUint2(&count, b) != 0) rc = NBX_ERR_ILLEGAL_PARAM;
      for (uint16_t i = 0; rc == 0 && i < count; ++i) {
        uint16_t t = 0;
        if (NBX_getBufUint2(&t, b) != 0) rc = NBX_ERR_ILLEGAL_PARAM;
        else if (t != 0) addType(list, t);
      }
    }
    HXL_mutex_unlock(&rec->mutex);
  }
  vx_mp_free(host);
  NBX_freeMsgbuf(b);
  NBX_putBufInt4(rc == 0 ? 0 : -1, reply);
  if (rc != 0) NBX_ERR_INITIAL(rc);
  return rc;
}

extern "C" int HXL_receiveHostUnreachableNotify(MsgbufDesc *buffer) {
  char *host = nullptr;
  int rc = NBX_getBufString(&host, buffer) != 0 ? NBX_ERR_ILLEGAL_PARAM : 0;
  NBX_freeMsgbuf(buffer);
  bool found = false;
  for (int i = 0; rc == 0 && !found && i < HXL_MAGNT_HOST_MAX; ++i) {
    _magnt_host_in &h = magnt_host[i];
    HXL_mutex_lock(&h.mutex);
    char *other = nullptr, *cert = nullptr;
    bool mainDown = false;
    if (h.main_host && std::strcmp(h.main_host, host) == 0) {
      found = mainDown = true;
      h.main_active = 0;
      if (h.standby_host) other = copyText(h.standby_host);
    } else if (h.standby_host && std::strcmp(h.standby_host, host) == 0) {
      found = true;
      h.standby_active = 0;
      if (h.main_host) other = copyText(h.main_host);
    }
    if (other && h.certificate) cert = copyText(h.certificate);
    HXL_mutex_unlock(&h.mutex);
    if (!other) continue;
    // The record's lock is not held across the exchange.
    int32_t verdict = -1;
    rc = relogon(other, cert, &verdict);
    if (rc == 0 && verdict == 0) {
      for (auto &r : magnt_host) {
        HXL_mutex_lock(&r.mutex);
        if (mainDown && r.standby_host && std::strcmp(r.standby_host, other) == 0) r.standby_active = 1;
        if (!mainDown && r.main_host && std::strcmp(r.main_host, other) == 0) r.main_active = 1;
        HXL_mutex_unlock(&r.mutex);
      }
    }
    vx_mp_free(other);
    vx_mp_free(cert);
  }
  if (rc == 0 && !found) {
    rc = NBX_ERR_NO_MAGNT_HOST;
    NBX_ERR_INITIAL(rc);
  }
  vx_mp_free(host);
  if (rc != 0) HXL_SDK_reportErrors();
  return rc;
}

extern "C" int HXL_receiveHostIDChangedNotify(uint16_t type, MsgbufDesc *buffer, MsgbufDesc *reply) {
  MsgbufDesc *b = nullptr;
  int rc = privateCopy(buffer, &b);
  char *from = nullptr, *to = nullptr;
  if (rc == 0 && (NBX_getBufString(&from, b) != 0 || NBX_getBufString(&to, b) != 0)) rc = NBX_ERR_ILLEGAL_PARAM;
  // A new id that a token cannot carry is refused.
  if (rc == 0 && !goodHostId(to)) rc = NBX_ERR_ILLEGAL_PARAM;
  int32_t result = rc == 0 ? 0 : -1;
  if (rc == 0 && type == AP_HOSTID_CHANGED_REQUEST) {
    HXL_mutex_lock(&self_token_mutex);
    const bool own = self_token && self_token->host_id && std::strcmp(self_token->host_id, from) == 0;
    if (own) rc = renameToken(self_token, &self_token_str, to);
    HXL_mutex_unlock(&self_token_mutex);
    if (own && rc == 0) {
      HXL_mutex_lock(&hxl_token_mutex);
      if (hxl_token && hxl_token->host_id && std::strcmp(hxl_token->host_id, from) == 0)
        rc = renameToken(hxl_token, &hxl_token_str, to);
      HXL_mutex_unlock(&hxl_token_mutex);
    }
    result = own && rc == 0 ? 0 : -1;
  } else if (rc == 0) {
    for (auto &h : magnt_host) {
      HXL_mutex_lock(&h.mutex);
      const bool match = h.main_host && std::strcmp(h.main_host, from) == 0;
      if (match) {
        char *c = copyText(to);
        if (!c) {
          rc = NBX_ERR_RES_UNAVAILABLE;
        } else {
          vx_mp_free(h.main_host);
          h.main_host = c;
        }
      }
      HXL_mutex_unlock(&h.mutex);
      if (match) break;
    }
    result = rc == 0 ? 0 : -1;
  }
  vx_mp_free(from);
  vx_mp_free(to);
  NBX_freeMsgbuf(b);
  NBX_putBufInt4(result, reply);
  if (rc != 0) NBX_ERR_INITIAL(rc);
  return rc;
}

namespace hxlc {

bool startUnreachable(MsgbufDesc *buffer) {
  pthread_t t;
  return HXL_thread_create(unreachableThread, buffer, &t) == 0;
}

}  // namespace hxlc
