// A service component attached on its connection.
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

extern "C" int HXL_receiveAttachNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply) {
  Result res(reply);
  Text name;
  int rc = NBX_getBufString(&name.p, req);
  if (rc != 0) return res.fail(MPASS(rc));
  const bool known = [&] {
    const int i = HXL_findSCBySock(sockfd);
    if (i >= 0) pthread_mutex_unlock(&sc[i]->mutex);
    return i >= 0;
  }();
  const int i = HXL_allocSC(sockfd, name.p);
  if (i < 0) return res.fail(MPASS(i));
  pthread_mutex_unlock(&sc[i]->mutex);
  MLOG(known ? "HXL_receiveAttachNotify:sockfd = %d sc have existed attach success"
             : "HXL_receiveAttachNotify:sockfd = %d new sc attach success",
       sockfd);
  rc = res.put(0);
  return rc != 0 ? MPASS(rc) : 0;
}
