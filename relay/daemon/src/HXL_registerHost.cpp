// Registers this agent with a management host: the host facts go out in
// 201; an answer 0 brings the heartbeat interval and the off-hour windows.
#include <string.h>

#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

extern "C" int HXL_putHostFacts(MsgbufDesc *p) {
  int rc = NBX_putBufStringL(self_guid, 16, p);
  if (rc == 0) rc = NBX_putBufUint2(agent_majver, p);
  if (rc == 0) rc = NBX_putBufUint2(agent_minver, p);
  if (rc == 0) rc = NBX_putBufString(host_name ? host_name : "", p);
  if (rc == 0) rc = NBX_putBufString(code_page ? code_page : "", p);
  if (rc == 0) rc = NBX_putBufInt4(time_zone, p);
  if (rc == 0) rc = NBX_putBufUint4(os_type, p);
  if (rc == 0) rc = NBX_putBufUint2(os_majver, p);
  if (rc == 0) rc = NBX_putBufUint2(os_minver, p);
  if (rc == 0) rc = NBX_putBufUint2(platform_id, p);
  void *addr = nullptr;
  uint32_t len = 0;
  if (ip_list) {
    NBX_getBufAddr(ip_list, &addr);
    NBX_getBufLen(ip_list, &len);
  }
  // The count always matches the address bytes that follow.
  const uint16_t count = addr ? static_cast<uint16_t>(len / 4 < ip_count ? len / 4 : ip_count) : 0;
  if (rc == 0) rc = NBX_putBufUint2(count, p);
  if (rc == 0 && count) rc = NBX_putBufStringL(addr, 4u * count, p);
  if (rc == 0) rc = NBX_putBufString(agent_fqdn ? agent_fqdn : "", p);
  if (rc == 0) rc = NBX_putBufInt4(static_cast<int32_t>(HXL_now()), p);
  if (rc == 0) rc = NBX_putBufInt4(dst_value, p);
  return rc;
}

namespace {

// The slot the caller checked out for the host (host_id only).
int ownedSlot(const char *hostId) {
  if (HXL_serverLock() != 0) return NBX_ERR_TIMEOUT;
  const int i = HXL_findServer(hostId, 1);
  HXL_serverUnlock();
  return i;
}

}  // namespace

extern "C" int HXL_registerHost(const char *hostId, int32_t timeout, int32_t *result) {
  const int index = ownedSlot(hostId);
  if (index < 0) return MFAIL(index == NBX_ERR_TIMEOUT ? NBX_ERR_TIMEOUT : NBX_ERR_ILLEGAL_HOST);
  Buf payload, reply;
  int rc = NBX_allocMsgbuf(&payload.p, 256);
  if (rc == 0) rc = HXL_putHostFacts(payload.p);
  uint16_t rtype = 0;
  if (rc == 0) rc = request(hostId, true, 201, payload.p, timeout, &rtype, &reply.p);
  if (rc != 0) {
    HXL_serverRelease(index);
    return MPASS(rc);
  }
  MLOG("HXL_registerHost:Agent register to host = %s success", hostId);
  if (rtype != 202) {
    HXL_serverRelease(index);
    return MFAIL(NBX_ERR_REPLY_MSG_MISMATCH);
  }
  rc = NBX_getBufInt4(result, reply.p);
  if (rc != 0) {
    HXL_serverRelease(index);
    return MPASS(rc);
  }
  if (*result != 0) {
    HXL_serverRelease(index);
    return 0;
  }
  // Everything is read before the slot changes, so a short answer leaves it as it was.
  uint32_t interval = 0;
  uint16_t wh[6] = {0, 0, 0, 0, 0, 0};
  rc = NBX_getBufUint4(&interval, reply.p);
  for (int i = 0; rc == 0 && i < 6; ++i) rc = NBX_getBufUint2(&wh[i], reply.p);
  if (rc != 0) {
    HXL_serverRelease(index);
    return MPASS(rc);
  }
  rc = HXL_serverOwnerLock(index);
  if (rc != 0) return MPASS(rc);
  server_entry *e = server[index];
  HXL_event_lock(&hxl_hb_ptr);
  e->hb_interval = interval;
  HXL_event_wakeup_unlock(&hxl_hb_ptr);
  HXL_event_lock(&hxl_workhour_ptr);
  memcpy(e->workhour, wh, sizeof wh);
  e->workhour_flag = static_cast<uint32_t>(HXL_workhourFlag(wh, HXL_secondsOfDay(HXL_now())));
  HXL_event_wakeup_unlock(&hxl_workhour_ptr);
  e->host_active = 1;
  HXL_serverCheckin(index);
  return 0;
}
