// A management host asks for the entities logged on at it, with their
// states. Count and list use one selection: the active side of a binding
// with its logon flag set, so the count always equals the records sent.
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

namespace {

bool listed(const entity_entry *e, const char *hostId) {
  for (int j = 0; j < 4; ++j) {
    const host_binding &b = e->bind[j];
    if (!e->logon[j]) continue;
    if ((same(b.host_id, hostId) && b.host_active == 1) || (same(b.alt_host_id, hostId) && b.alt_active == 1))
      return true;
  }
  return false;
}

}  // namespace

extern "C" int HXL_receiveDMqueryEntityStatus(MsgbufDesc *req, MsgbufDesc *reply) {
  Text hostId;
  int rc = NBX_getBufString(&hostId.p, req);
  if (rc != 0) {
    NBX_putBufUint2(0, reply);
    return MPASS(rc);
  }
  // Every entity is held while the answer is made, so count and list agree.
  const uint16_t n = HXL_entityCount();
  for (uint16_t i = 0; i < n; ++i) pthread_mutex_lock(&entity[i]->mutex);
  uint16_t count = 0;
  for (uint16_t i = 0; i < n; ++i)
    if (listed(entity[i], hostId.p)) count++;
  MLOG("HXL_receiveDMqueryEntityStatus:entity number = %d", count);
  rc = NBX_putBufUint2(count, reply);
  for (uint16_t i = 0; rc == 0 && i < n; ++i) {
    const entity_entry *e = entity[i];
    if (!listed(e, hostId.p)) continue;
    rc = NBX_putBufStringL(e->guid, 16, reply);
    if (rc == 0) rc = NBX_putBufInt4(e->status, reply);
  }
  for (uint16_t i = 0; i < n; ++i) pthread_mutex_unlock(&entity[i]->mutex);
  return rc != 0 ? MPASS(rc) : 0;
}
