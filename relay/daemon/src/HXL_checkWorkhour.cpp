// The work-hour thread: the start-up notice to every registered host until
// it is acknowledged, the first evaluation of every host's flag, and the
// arrival messages at each window bound.
#include <string.h>
#include <unistd.h>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

namespace {

int32_t timeOfDay() { return HXL_secondsOfDay(HXL_now()); }

// 214 addressed to the DM token of `tokenHost`, sent to `sendTo`.
int announce(const char *tokenHost, const char *sendTo) {
  _token_in *tok = nullptr;
  Text dest;
  int rc = HXL_getDMToken(tokenHost, &tok);
  if (rc == 0) rc = HXL_Token2Str(tok, &dest.p);
  if (tok) HXL_freeToken(tok);
  Buf msg;
  if (rc == 0) rc = HXL_buildLocalHeader(&msg.p, dest.p, self_token_str ? self_token_str : "", 214, 2);
  if (rc == 0) rc = HXL_putHostFacts(msg.p);
  if (rc != 0) return MPASS(rc);
  HXL_logMsgIn(1, 214, 1, self_token_str, dest.p, HXL_getMsgSecurity(214), __FILE_NAME__, __LINE__);
  rc = HXL_E2Esend(sendTo, HXL_getMsgSecurity(214), 1, 1, HXL_getMsgPriority(214), 1,
                   static_cast<uint32_t>(HXL_now()), -1, msg.p);
  return rc != 0 ? MPASS(rc) : 0;
}

int arrival(const char *host, uint16_t type, int32_t agentIndex, MsgbufDesc **reply) {
  Buf payload;
  int rc = NBX_allocMsgbuf(&payload.p, 32);
  if (rc == 0) rc = NBX_putBufInt4(agentIndex, payload.p);
  if (rc == 0) rc = NBX_putBufStringL(self_guid, 16, payload.p);
  uint16_t rtype = 0;
  if (rc == 0) rc = request(host, true, type, payload.p, sys_default_timeout, &rtype, reply);
  return rc != 0 ? MPASS(rc) : 0;
}

// 215 answered 0: the new interval and index, the heartbeat thread woken.
int takeWorkhourAnswer(int i, MsgbufDesc *reply, bool schedule) {
  uint32_t interval = 0;
  int32_t index = 0;
  int rc = NBX_getBufUint4(&interval, reply);
  if (rc == 0) rc = NBX_getBufInt4(&index, reply);
  if (rc != 0) return MPASS(rc);
  HXL_event_lock(&hxl_hb_ptr);
  server[i]->hb_interval = interval;
  if (schedule) server[i]->next_hb_time = static_cast<uint32_t>(HXL_now()) + interval;
  server[i]->agent_index = index;
  HXL_event_wakeup_unlock(&hxl_hb_ptr);
  return 0;
}

void trace(int rc) {
  if (rc != 0) printErrStack();
  clearErrStack();
}

long offsetAt(time_t t) {
  struct tm tm;
  return localtime_r(&t, &tm) ? tm.tm_gmtoff : 0;
}

// Minutes of the clock the spring change has just skipped: the minute
// before the current one was `skipped` minutes earlier on the clock.
int skippedMinutes() {
  const time_t now = HXL_now();
  const long shift = offsetAt(now) - offsetAt(now - 60);
  return shift > 0 ? static_cast<int>(shift / 60) : 0;
}

// The bound-minute rule for slot i (checked out by the caller). A bound the
// clock skipped just now is due at this first minute after the gap; of
// several, the latest on the clock decides.
void transition(int i, int32_t t, const char *active, int skipped) {
  server_entry *e = server[i];
  const uint16_t *b = e->workhour;
  if (b[0] == 0 && b[1] == 0) {
    e->workhour_flag = 1;
    return;
  }
  const int minute = t / 60;
  int k = -1, late = -1, lateAgo = 0;
  for (int m = 0; m < 6 && k < 0; ++m) {
    if (m >= 2 && b[m & ~1] == 0 && b[m | 1] == 0) continue;  // no window
    // 24:00 is the midnight that ends a window: minute 0 of the next day.
    const int bound = HXL_boundMinute(b[m]) % 1440;
    if (minute == bound) k = m;
    const int ago = (minute - bound + 1440) % 1440;
    if (ago > 0 && ago <= skipped && (late < 0 || ago < lateAgo)) {
      late = m;
      lateAgo = ago;
    }
  }
  if (k < 0) k = late;
  if (k < 0) return;
  const uint16_t type = k % 2 == 0 ? 216 : 215;
  e->workhour_flag = k % 2 == 0 ? 0 : 1;
  Buf reply;
  int rc = arrival(active, type, e->agent_index, &reply.p);
  if (rc != 0) {
    trace(rc);
    return;
  }
  int32_t result = -1;
  rc = NBX_getBufInt4(&result, reply.p);
  if (rc != 0) {
    trace(rc);
    return;
  }
  Text hostId(copyText(e->host_id));
  if (type == 216) {
    if (result == DM_ERR_AGENT_NOT_EXIST) {
      int32_t presence = -1;
      trace(HXL_queryPresenceOwned(active, i, &presence));
    }
    MLOG("HXL_checkWorkhour_thr:Send offhour arrived message to %s success", hostId.c());
    sleep(1);
    return;
  }
  if (result == 0) {
    rc = takeWorkhourAnswer(i, reply.p, true);
    if (rc != 0) {
      trace(rc);
      return;
    }
    int32_t hb = -1;
    rc = HXL_sendHeartbeatwithStatusOwned(active, i, &hb);
    if (rc == 0 && hb == 0 && e->host_id) {  // the sender has marked the states reported
      HXL_recordData(1, i);
      MLOG("HXL_checkWorkhour_thr:Send workhour arrived message to %s success", hostId.c());
      sleep(1);
    }
    trace(rc);
  } else if (result == DM_ERR_AGENT_NOT_EXIST) {
    int32_t presence = -1;
    trace(HXL_queryPresenceOwned(active, i, &presence));
  }
}

// The bounds are wall-clock times: across a change of summer time the
// seconds until one differ from its distance on the clock by the change. A
// bound the spring change skips is due when the gap ends, the change itself.
uint32_t realSeconds(uint32_t wall) {
  const time_t now = HXL_now();
  const long before = offsetAt(now);
  const long shift = offsetAt(now + static_cast<time_t>(wall)) - before;
  if (shift <= 0) return static_cast<uint32_t>(static_cast<long>(wall) - shift);
  long lo = 0, hi = wall;  // the change lies in (now + lo, now + hi]
  while (hi - lo > 1) {
    const long mid = lo + (hi - lo) / 2;
    if (offsetAt(now + static_cast<time_t>(mid)) == before) lo = mid;
    else hi = mid;
  }
  return static_cast<uint32_t>(hi > static_cast<long>(wall) - shift ? hi : static_cast<long>(wall) - shift);
}

bool checkoutSlot(int i) {
  const int rc = HXL_serverCheckoutIndex(i);
  if (rc == NBX_ERR_ILLEGAL_HOST) clearErrStack();
  else trace(rc);
  return rc == 0;
}

}  // namespace

extern "C" {

void HXL_workhourStartup(void) {
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i) {
    Text hostId;
    if (HXL_serverLock() != 0) continue;
    if (server[i]->host_id) {
      server[i]->startup_acked = 0;
      hostId.p = copyText(server[i]->host_id);
    }
    HXL_serverUnlock();
    if (hostId.p) trace(announce(hostId.p, hostId.p));
  }
  const int32_t t = timeOfDay();
  for (uint16_t i = 0; i < n; ++i) {
    if (!checkoutSlot(i)) continue;
    server_entry *e = server[i];
    e->workhour_flag = static_cast<uint32_t>(HXL_workhourFlag(e->workhour, t));
    MLOG("HXL_checkWorkhour_thr:Server host = %s,workhour_flag = %d", e->host_id, static_cast<int>(e->workhour_flag));
    HXL_serverRelease(i);
  }
  for (uint16_t i = 0; i < n; ++i) {
    if (HXL_serverLock() != 0) continue;
    const server_entry *e = server[i];
    const bool work = e->host_id && e->workhour_flag == 1;
    Text active(work ? HXL_slotActiveName(i) : nullptr);
    Text hostId(work ? copyText(e->host_id) : nullptr);
    const int32_t agentIndex = e->agent_index;
    HXL_serverUnlock();
    if (!work) continue;
    Buf reply;
    int rc = arrival(active.p, 215, agentIndex, &reply.p);
    int32_t result = -1;
    if (rc == 0) rc = NBX_getBufInt4(&result, reply.p);
    if (rc == 0 && result == 0) {
      rc = takeWorkhourAnswer(i, reply.p, false);
      if (rc == 0) {
        HXL_recordData(1, i);
        MLOG("HXL_checkWorkhour_thr:Send workhour arrived message to %s success at startup", hostId.p);
      }
    } else if (rc == 0 && result == DM_ERR_AGENT_NOT_EXIST) {
      int32_t presence = -1;
      rc = HXL_queryPresence(active.p, &presence);
    }
    trace(rc);
  }
}

int32_t HXL_workhourWait(int32_t t, int announcing) {
  uint32_t wait = 86400;
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i)
    for (int k = 0; k < 6; ++k) {
      const int32_t at = 60 * HXL_boundMinute(server[i]->workhour[k]);
      wait = count_min(wait, static_cast<uint32_t>(at >= t ? at - t : at + 86400 - t));
    }
  wait = realSeconds(wait);
  if (announcing && static_cast<int64_t>(wait) > sys_default_timeout)
    wait = static_cast<uint32_t>(sys_default_timeout > 0 ? sys_default_timeout : 0);
  return static_cast<int32_t>(wait);
}

int HXL_workhourCycle(int32_t t) {
  int announcing = 0;
  const int skipped = skippedMinutes();
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i) {
    Text active;
    if (HXL_serverLock() != 0) continue;
    if (server[i]->host_id) active.p = HXL_slotActiveName(i);
    HXL_serverUnlock();
    if (!active.p || !checkoutSlot(i)) continue;
    server_entry *e = server[i];
    if (e->startup_acked != 1) {
      announcing = 1;
      Text hostId(copyText(e->host_id));
      const int rc = announce(active.p, hostId.p);
      if (rc != 0) {
        trace(rc);
        HXL_serverRelease(i);
        continue;
      }
    }
    transition(i, t, active.p, skipped);
    HXL_serverRelease(i);
  }
  return announcing;
}

void *HXL_checkWorkhour_thr(void *) {
  HXL_workhourStartup();
  int announcing = 1;  // the first cycle comes soon, as announcements are out
  for (;;) {
    const int32_t t = timeOfDay();
    // The server mutex too: a slot is also cleared under it alone. Taken
    // before the event, as the work-hour writers do.
    pthread_mutex_lock(&server_pv.mutex);
    HXL_event_lock(&hxl_workhour_ptr);
    const int32_t wait = HXL_workhourWait(t, announcing);
    pthread_mutex_unlock(&server_pv.mutex);
    HXL_event_wait_unlock(&hxl_workhour_ptr, wait);
    clearErrStack();
    announcing = HXL_workhourCycle(timeOfDay());
  }
  return nullptr;
}

int HXL_receiveStartupACK(MsgbufDesc *payload, const char *host) {
  int32_t result = 0;
  int rc = NBX_getBufInt4(&result, payload);
  if (rc != 0) return MPASS(rc);
  if (result != 0) {
    if (result == DM_ERR_AGENT_NOT_EXIST) {
      int32_t presence = -1;
      rc = HXL_queryPresence(host, &presence);
      if (rc != 0) return MPASS(rc);
    }
    return 0;
  }
  if (HXL_serverLock() != 0) return MFAIL(NBX_ERR_TIMEOUT);
  const int i = HXL_findServer(host, 1);
  if (i >= 0) server[i]->startup_acked = 1;
  HXL_serverUnlock();
  return 0;
}

}  // extern "C"
