// Unregisters this agent from a management host once no entity is
// registered through it any more.
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

namespace {

int ownedSlot(const char *hostId) {
  if (HXL_serverLock() != 0) return -1;
  const int i = HXL_findServer(hostId, 0);
  HXL_serverUnlock();
  return i;
}

}  // namespace

extern "C" int HXL_unregisterHost(const char *hostId, int32_t *result) {
  const int index = ownedSlot(hostId);
  Buf payload, reply;
  int rc = NBX_allocMsgbuf(&payload.p, 32);
  if (rc == 0) rc = NBX_putBufStringL(self_guid, 16, payload.p);
  uint16_t rtype = 0;
  if (rc == 0) rc = request(hostId, true, 203, payload.p, sys_default_timeout, &rtype, &reply.p);
  if (rc != 0) {
    if (index >= 0) HXL_serverRelease(index);
    return MPASS(rc);
  }
  MLOG("HXL_unregisterHosts:Agent unregister to host = %s success", hostId);
  if (rtype != 204) {
    if (index >= 0) HXL_serverRelease(index);
    return MFAIL(NBX_ERR_REPLY_MSG_MISMATCH);
  }
  rc = NBX_getBufInt4(result, reply.p);
  if (rc != 0) {
    if (index >= 0) HXL_serverRelease(index);
    return MPASS(rc);
  }
  if (index < 0) return MFAIL(NBX_ERR_NO_MAGNT_HOST);
  if (*result == 0) {
    rc = HXL_serverOwnerLock(index);
    if (rc != 0) return MPASS(rc);
    HXL_clearServerEntry(server[index]);
    HXL_serverCheckin(index);
    return 0;
  }
  HXL_serverRelease(index);
  if (*result == DM_ERR_AGENT_NOT_EXIST) {
    int32_t presence = -1;
    rc = HXL_queryPresence(hostId, &presence);
    return rc != 0 ? MPASS(rc) : 0;
  }
  return 0;
}
