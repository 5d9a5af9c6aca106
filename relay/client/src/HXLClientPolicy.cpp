// The management hosts' work hours and message filters, the sender test
// for logged-on hosts, the library's reserved message types and the
// daemon's notices about the management hosts.
#include <time.h>

#include <cstring>

#include "hxl/hxl_token.h"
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

int secondsOfDay() {
  const time_t now = ::time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
}

}  // namespace

extern "C" int HXL_SDK_isWorkHour(const uint16_t bounds[6], int t) {
  const uint16_t *b = bounds;
  for (int i = 0; i < 6; ++i) {
    if (t < b[i] * 60) {
      if (i == 0) {
        for (int j = 0; j < 6; ++j)
          if (b[j] < b[0]) return t < b[j] * 60 ? 0 : 1;
        return 1;
      }
      return i % 2 == 0 ? 1 : 0;
    }
    // A window that runs past midnight.
    if (i % 2 == 0 && b[i + 1] < b[i] && t < b[i + 1] * 60 + 86400) return 0;
  }
  return 1;
}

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
  if (dm_flag == 1) return (type >= 51 && type <= 300) || (type >= 351 && type <= 400) ? 1 : 0;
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
      h.workhour_flag = HXL_SDK_isWorkHour(h.ui2WorkHourPolicy, t);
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

namespace hxlc {

// The notices about management hosts (work hours, filters, unreachable
// hosts, changed host ids). Their handlers are not part of this build: each
// is dropped with a trace entry; a filter setting from a host that is not
// logged on is dropped silently.
bool handleHostNotice(SDK_queue_elem *e, bool fromDaemon, bool securityOk, int *end) {
  (void)end;
  if (e->type == EN_MSGFILTER_SETTING_REQUEST) {
    if (!e->source || checkServer(e->source->host_id) != 1) return false;
  } else if (!fromDaemon) {
    return false;
  }
  (void)securityOk;
  NBX_ERR_INITIAL(NBX_ERR_NOT_IMPLEMENTED);
  return false;
}

}  // namespace hxlc
