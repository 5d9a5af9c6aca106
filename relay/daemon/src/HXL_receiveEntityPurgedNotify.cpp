// An entity removed at its management host: every registration of it
// through that host is dropped at once.
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

extern "C" int HXL_receiveEntityPurgedNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply) {
  Result res(reply);
  unsigned char guid[16];
  Text hostId;
  int rc = readGuid(req, guid);
  if (rc == 0) rc = readHostId(req, hostId);
  if (rc != 0) return res.fail(MPASS(rc));

  // A GUID another live connection holds is refused before the host is asked.
  int ei = HXL_findEntityByGUID(guid);
  if (ei < 0) return res.fail(MFAIL(NBX_ERR_ILLEGAL_ENTITY));
  const bool other = HXL_entityHeldByOther(entity[ei], sockfd);
  pthread_mutex_unlock(&entity[ei]->mutex);
  if (other) return res.fail(MFAIL(NBX_ERR_ILLEGAL_ENTITY));

  int32_t presence = -1;
  rc = HXL_queryPresence(hostId.p, &presence);
  if (rc != 0) return res.fail(MPASS(rc));
  if (presence == DM_ERR_AGENT_NOT_EXIST) return res.put(0);
  if (presence != 0) return res.fail(MFAIL(NBX_ERROR));
  Text active(HXL_activeSide(hostId.p));

  ei = HXL_findEntityByGUID(guid);
  if (ei < 0) return res.fail(MFAIL(NBX_ERR_ILLEGAL_ENTITY));
  entity_entry *e = entity[ei];
  int j = -1;
  for (int k = 0; k < 4 && j < 0; ++k)
    if (same(e->bind[k].host_id, hostId.p)) j = k;
  if (j < 0 || e->bind[j].reg_count == 0 || e->host_num == 0) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_NO_MAGNT_HOST));
  }
  const uint16_t n = e->bind[j].reg_count;
  MLOG("HXL_receiveEntityPurgedNotify:entity guid = %.16s be purged to host = %s success",
       reinterpret_cast<const char *>(guid), hostId.p);
  pthread_mutex_unlock(&e->mutex);

  int si = -1;
  rc = HXL_serverCheckout(hostId.p, 0, 0, &si);
  if (rc == NBX_ERR_ILLEGAL_HOST) return res.fail(MFAIL(NBX_ERR_NO_MAGNT_HOST));
  if (rc != 0) return res.fail(MPASS(rc));
  HXL_serverOwnerLock(si);
  server_entry *s = server[si];
  auto dropWhole = [&]() {
    if (!relockEntity(ei, guid)) return;
    for (int k = 0; k < 4; ++k)
      if (same(e->bind[k].host_id, hostId.p)) {
        dropBinding(e, k);
        break;
      }
    pthread_mutex_unlock(&e->mutex);
  };
  if (s->entity_reg_num <= n) {
    s->entity_reg_num = 0;
    HXL_serverUnlock();
    int32_t result = 0;
    rc = HXL_unregisterHost(active.p ? active.p : hostId.p, &result);
    if (rc == 0) {
      dropWhole();
      MLOG("HXL_receiveEntityPurgedNotify:Agent unregister to server host = %s success", hostId.p);
    } else {
      printErrStack();
      clearErrStack();
    }
    res.put(rc);
  } else {
    s->entity_reg_num = static_cast<uint16_t>(s->entity_reg_num - n);
    MLOG("HXL_receiveEntityPurgedNotify: Remove Entity reg num = %d, Server remain Entity reg num = %d", n,
         s->entity_reg_num);
    HXL_serverCheckin(si);
    dropWhole();
    res.put(0);
  }
  HXL_recordData(2, ei);
  HXL_recordData(1, si);
  return 0;
}
