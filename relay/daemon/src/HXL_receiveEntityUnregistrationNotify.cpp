// An entity withdraws one registration with a management host (118), or
// reports that one failed (113); the last one through a host unregisters
// this agent from it.
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

namespace {

// Lowers the binding's count by one and drops it at 0 (entity mutex held).
void lowerBinding(entity_entry *e, const char *hostId) {
  int j = -1;
  for (int k = 0; k < 4 && j < 0; ++k)
    if (same(e->bind[k].host_id, hostId)) j = k;
  for (int k = 0; k < 4 && j < 0; ++k)
    if (same(e->bind[k].alt_host_id, hostId)) j = k;
  if (j < 0) return;
  if (e->bind[j].reg_count > 0) e->bind[j].reg_count--;
  if (e->bind[j].reg_count == 0) dropBinding(e, j);
}

}  // namespace

extern "C" int HXL_receiveEntityUnregistrationNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply) {
  Result res(reply);
  unsigned char guid[16];
  Text hostId;
  int rc = readGuid(req, guid);
  if (rc == 0) rc = readHostId(req, hostId);
  if (rc != 0) return res.fail(MPASS(rc));
  Text active(HXL_activeSide(hostId.p));

  int ei = -1;
  rc = lockOwnEntity(sockfd, guid, &ei);
  if (rc != 0) return res.fail(MPASS(rc));
  entity_entry *e = entity[ei];
  int j = -1;
  for (int k = 0; k < 4 && j < 0; ++k)
    if (same(e->bind[k].host_id, hostId.p)) j = k;
  if (j < 0 || e->bind[j].reg_count == 0 || e->host_num == 0) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_NO_MAGNT_HOST));
  }
  MLOG("HXL_receiveEntityUnregistrationNotify:entity guid = %.16s unregister to host = %s success",
       reinterpret_cast<const char *>(guid), hostId.p);
  pthread_mutex_unlock(&e->mutex);

  int si = -1;
  rc = HXL_serverCheckout(hostId.p, 0, 0, &si);
  if (rc == NBX_ERR_ILLEGAL_HOST) return res.fail(MFAIL(NBX_ERR_NO_MAGNT_HOST));
  if (rc != 0) return res.fail(MPASS(rc));
  HXL_serverOwnerLock(si);
  if (server[si]->entity_reg_num > 0) server[si]->entity_reg_num--;
  const bool last = server[si]->entity_reg_num == 0;
  if (last) {
    HXL_serverUnlock();
    int32_t result = 0;
    rc = HXL_unregisterHost(active.p ? active.p : hostId.p, &result);
    if (rc == 0 && relockEntity(ei, guid)) {
      lowerBinding(e, hostId.p);
      MLOG("HXL_receiveEntityUnregistrationNotify:Agent unregister to server host = %s success", hostId.p);
      pthread_mutex_unlock(&e->mutex);
    }
    if (rc != 0) {
      printErrStack();
      clearErrStack();
    }
    if (reply) res.put(rc);
  } else {
    HXL_serverCheckin(si);
    if (relockEntity(ei, guid)) {
      lowerBinding(e, hostId.p);
      pthread_mutex_unlock(&e->mutex);
    }
    if (reply) res.put(0);
  }
  HXL_recordData(2, ei);
  HXL_recordData(1, si);
  return 0;
}
