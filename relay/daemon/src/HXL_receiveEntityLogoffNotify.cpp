// An entity logged off at a management host; its registration stays.
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

extern "C" int HXL_receiveEntityLogoffNotify(int sockfd, const char *, MsgbufDesc *req, MsgbufDesc *reply) {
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
  const int j = bindingOf(e, hostId.p, nullptr);
  if (j < 0) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_ILLEGAL_HOST));
  }
  e->logon[j] = 0;
  e->status = 1;
  MLOG("HXL_receiveEntityLogoffNotify:entity guid = %.16s logoff host = %s success",
       reinterpret_cast<const char *>(guid), hostId.p);
  pthread_mutex_unlock(&e->mutex);
  rc = res.put(0);
  return rc != 0 ? MPASS(rc) : 0;
}
