// A management host sets this agent's heartbeat interval and its index.
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

extern "C" int HXL_receiveDMHeartbeatSetting(MsgbufDesc *req, MsgbufDesc *reply) {
  Result res(reply);
  Text hostId;
  uint32_t interval = 0;
  int32_t index = 0;
  int rc = readHostId(req, hostId);
  if (rc == 0) rc = NBX_getBufUint4(&interval, req);
  if (rc == 0) rc = NBX_getBufInt4(&index, req);
  if (rc != 0) return res.fail(MPASS(rc));
  int si = -1;
  rc = HXL_serverCheckout(hostId.p, 1, 0, &si);
  if (rc == NBX_ERR_ILLEGAL_HOST) return res.fail(MFAIL(NBX_ERR_ILLEGAL_HOST));
  if (rc != 0) return res.fail(MPASS(rc));
  HXL_serverOwnerLock(si);
  server_entry *e = server[si];
  HXL_event_lock(&hxl_hb_ptr);
  e->agent_index = index;
  e->hb_interval = interval;
  e->next_hb_time = static_cast<uint32_t>(HXL_now());
  HXL_event_wakeup_unlock(&hxl_hb_ptr);
  HXL_serverCheckin(si);
  MLOG("HXL_receiveDMHeartbeatSetting:DM host = %s, set new hb_interval = %d, agent index = %d", hostId.p,
       static_cast<int>(interval), index);
  rc = res.put(0);
  HXL_recordData(1, si);
  return rc != 0 ? MPASS(rc) : 0;
}
