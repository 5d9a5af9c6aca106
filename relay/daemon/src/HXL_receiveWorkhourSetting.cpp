// A management host's new off-hour windows, on a thread of their own: the
// flag is evaluated at once, a change is reported to the host, the setting
// is pushed to the entities and kept on disk.
#include <string.h>

#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

namespace {

int arrival(const char *host, uint16_t type, int32_t agentIndex, MsgbufDesc **reply) {
  Buf payload;
  int rc = NBX_allocMsgbuf(&payload.p, 32);
  if (rc == 0) rc = NBX_putBufInt4(agentIndex, payload.p);
  if (rc == 0) rc = NBX_putBufStringL(self_guid, 16, payload.p);
  uint16_t rtype = 0;
  if (rc == 0) rc = request(host, true, type, payload.p, sys_default_timeout, &rtype, reply);
  return rc != 0 ? MPASS(rc) : 0;
}

int apply(MsgbufDesc *payload) {
  Text host;
  int rc = NBX_getBufString(&host.p, payload);
  if (rc != 0) return MPASS(rc);
  int si = -1;
  rc = HXL_serverCheckout(host.p, 1, 0, &si);
  if (rc == NBX_ERR_ILLEGAL_HOST) return MFAIL(NBX_ERR_ILLEGAL_HOST);
  if (rc != 0) return MPASS(rc);
  HXL_serverOwnerLock(si);
  server_entry *e = server[si];
  HXL_event_lock(&hxl_workhour_ptr);
  int k = 0;
  for (; k < 6 && rc == 0; ++k) rc = NBX_getBufUint2(&e->workhour[k], payload);
  const uint32_t before = e->workhour_flag;
  if (rc == 0) e->workhour_flag = static_cast<uint32_t>(HXL_workhourFlag(e->workhour, HXL_secondsOfDay(HXL_now())));
  const uint32_t after = e->workhour_flag;
  const int32_t agentIndex = e->agent_index;
  uint16_t wh[6];
  memcpy(wh, e->workhour, sizeof wh);
  HXL_event_wakeup_unlock(&hxl_workhour_ptr);
  HXL_serverCheckin(si);
  if (rc != 0) return MPASS(rc);

  if (before == 0 && after == 1) {
    Buf reply;
    rc = arrival(host.p, 215, agentIndex, &reply.p);
    int32_t result = -1;
    if (rc == 0) rc = NBX_getBufInt4(&result, reply.p);
    uint32_t interval = 0;
    int32_t index = 0;
    if (rc == 0 && result == 0) rc = NBX_getBufUint4(&interval, reply.p);
    if (rc == 0 && result == 0) rc = NBX_getBufInt4(&index, reply.p);
    if (rc != 0) return MPASS(rc);
    if (result == 0) {
      int owned = -1;
      rc = HXL_serverCheckout(host.p, 1, 0, &owned);
      if (rc != 0) return MPASS(rc);
      HXL_serverOwnerLock(owned);
      HXL_event_lock(&hxl_hb_ptr);
      server[owned]->hb_interval = interval;
      server[owned]->next_hb_time = static_cast<uint32_t>(HXL_now()) + interval;
      server[owned]->agent_index = index;
      HXL_event_wakeup_unlock(&hxl_hb_ptr);
      HXL_serverUnlock();
      int32_t hbResult = 0;
      // The sender marks the states reported (or not, when it fails).
      const int hb = HXL_sendHeartbeatwithStatusOwned(host.p, owned, &hbResult);
      HXL_serverOwnerLock(owned);
      HXL_serverCheckin(owned);
      if (hb != 0) {
        printErrStack();
        clearErrStack();
      }
    }
  } else if (before == 1 && after == 0) {
    Buf reply;
    rc = arrival(host.p, 216, agentIndex, &reply.p);
    if (rc != 0) return MPASS(rc);
  }
  MLOG("HXL_receiveWorkhourSetting:receive host = %s workhour setting %d-%d %d-%d %d-%d success", host.p, wh[0],
       wh[1], wh[2], wh[3], wh[4], wh[5]);
  rc = HXL_applyWorkhourSetting(host.p, 0);
  if (rc != 0) return MPASS(rc);
  HXL_recordData(1, si);
  return 0;
}

}  // namespace

extern "C" void *HXL_receiveWorkhourSetting(void *arg) {
  MsgbufDesc *payload = static_cast<MsgbufDesc *>(arg);
  if (apply(payload) != 0) printErrStack();
  clearErrStack();
  NBX_freeMsgbuf(payload);
  return nullptr;
}
