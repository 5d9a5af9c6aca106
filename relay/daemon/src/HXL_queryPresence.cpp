// Asks a management host whether it still knows this agent; one that does
// not is forgotten with every entity binding to it.
#include <pthread.h>

#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

namespace {

void forgetBindings(const char *hostId) {
  const uint16_t n = HXL_entityCount();
  for (uint16_t i = 0; i < n; ++i) {
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    bool dropped = false;
    for (int j = 0; j < 4; ++j) {
      const host_binding &b = e->bind[j];
      if (!same(b.host_id, hostId) && !same(b.alt_host_id, hostId)) continue;
      dropBinding(e, j);
      dropped = true;
    }
    pthread_mutex_unlock(&e->mutex);
    if (dropped) HXL_recordData(2, i);
  }
}

int presence(const char *hostId, int ownedIndex, int32_t *presence) {
  *presence = -1;
  Buf payload, reply;
  int rc = NBX_allocMsgbuf(&payload.p, 32);
  if (rc == 0) rc = NBX_putBufStringL(self_guid, 16, payload.p);
  uint16_t rtype = 0;
  if (rc == 0) rc = request(hostId, true, 237, payload.p, sys_default_timeout, &rtype, &reply.p);
  if (rc != 0) return MPASS(rc);
  if (rtype != 311) return MFAIL(NBX_ERR_REPLY_MSG_MISMATCH);
  rc = NBX_getBufInt4(presence, reply.p);
  if (rc != 0) {
    *presence = -1;
    return MPASS(rc);
  }
  if (*presence != DM_ERR_AGENT_NOT_EXIST) return 0;
  MLOG("HXL_queryPresence: host = %s does not know this agent, forgotten", hostId);
  forgetBindings(hostId);
  if (ownedIndex >= 0) {
    // The caller's slot: cleared now, checked in by the caller.
    rc = HXL_serverOwnerLock(ownedIndex);
    if (rc != 0) return MPASS(rc);
    HXL_clearServerEntry(server[ownedIndex]);
    HXL_serverUnlock();
    HXL_recordData(1, ownedIndex);
    return 0;
  }
  int index = -1;
  rc = HXL_serverCheckout(hostId, 0, 0, &index);
  if (rc == NBX_ERR_ILLEGAL_HOST) {
    clearErrStack();
    return 0;
  }
  if (rc != 0) return MPASS(rc);
  if (HXL_serverOwnerLock(index) == 0) {
    HXL_clearServerEntry(server[index]);
    HXL_serverCheckin(index);
  }
  HXL_recordData(1, index);
  return 0;
}

}  // namespace

extern "C" {

int HXL_queryPresence(const char *hostId, int32_t *p) { return presence(hostId, -1, p); }

int HXL_queryPresenceOwned(const char *hostId, int index, int32_t *p) {
  if (index < 0) return MFAIL(NBX_ERR_ILLEGAL_PARAM);
  return presence(hostId, index, p);
}

}  // extern "C"
