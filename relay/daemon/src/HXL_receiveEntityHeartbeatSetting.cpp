// An entity sets how it sends heartbeats (mode 2: it sends them itself, at
// the interval given).
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

extern "C" int HXL_receiveEntityHeartbeatSetting(int sockfd, MsgbufDesc *req, MsgbufDesc *reply) {
  Result res(reply);
  unsigned char guid[16];
  uint16_t mode = 0;
  uint32_t interval = 0;
  int rc = readGuid(req, guid);
  if (rc == 0) rc = NBX_getBufUint2(&mode, req);
  if (rc == 0) rc = NBX_getBufUint4(&interval, req);
  if (rc != 0) return res.fail(MPASS(rc));
  int ei = -1;
  rc = lockOwnEntity(sockfd, guid, &ei);
  if (rc != 0) return res.fail(MPASS(rc));
  entity_entry *e = entity[ei];
  HXL_event_lock(&en_hb_ptr);
  e->hb_mode = mode;
  e->hb_interval = interval;
  if (mode == 2) e->last_hb_time = static_cast<uint32_t>(HXL_now());
  if (e->status != 1) {
    e->status = 1;
    e->status_changed = 1;
  }
  HXL_event_wakeup_unlock(&en_hb_ptr);
  pthread_mutex_unlock(&e->mutex);
  MLOG("HXL_receiveEntityHeartbeatSetting:entity guid = %.16s, hb mode = %d, hb_interval = %d",
       reinterpret_cast<const char *>(guid), mode, static_cast<int>(interval));
  rc = res.put(0);
  HXL_recordData(2, ei);
  return rc != 0 ? MPASS(rc) : 0;
}
