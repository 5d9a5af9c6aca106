// An entity logged on again after its management host's host id changed.
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

namespace {

int markSide(int i, server_entry *e, void *arg) {
  const char *hostId = static_cast<const char *>(arg);
  if (same(e->host_id, hostId))
    e->host_active = 1;
  else if (same(e->alt_host_id, hostId))
    e->alt_active = 1;
  return i;
}

}  // namespace

extern "C" int HXL_receiveEntityRelogonNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply) {
  Result res(reply);
  unsigned char guid[16];
  Text hostId;
  int rc = readGuid(req, guid);
  if (rc == 0) rc = readHostId(req, hostId);
  if (rc != 0) return res.fail(MPASS(rc));
  int ei = -1;
  rc = lockOwnEntity(sockfd, guid, &ei);
  if (rc != 0) return res.fail(MPASS(rc));
  entity_entry *e = entity[ei];
  bool alt = false;
  const int j = bindingOf(e, hostId.p, &alt);
  if (j < 0) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_ILLEGAL_HOST));
  }
  e->bind[j].host_active = alt ? 0 : 1;
  e->bind[j].alt_active = alt ? 1 : 0;
  e->logon[j] = 1;
  e->status = 1;
  MLOG("HXL_receiveEntityLogonNotify:entity guid = %.16s logon host = %s success",
       reinterpret_cast<const char *>(guid), hostId.p);
  pthread_mutex_unlock(&e->mutex);
  const int si = HXL_serverAccess(hostId.p, 0, 0, markSide, hostId.p);
  if (si < 0) clearErrStack();
  rc = res.put(0);
  HXL_recordData(2, ei);
  if (si >= 0) HXL_recordData(1, si);
  return rc != 0 ? MPASS(rc) : 0;
}
