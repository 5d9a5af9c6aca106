// A service component detached from its connection.
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/vx_mem.h"

using namespace hxlmgmt;

extern "C" int HXL_receiveDetachNotify(int sockfd, MsgbufDesc *reply) {
  Result res(reply);
  const int i = sockfd > 0 ? HXL_findSCBySock(sockfd) : -1;
  if (i < 0) return res.fail(MFAIL(NBX_ERR_ILLEGAL_SC));
  sc_entry *s = sc[i];
  s->sockfd = 0;
  if (s->sc_name) vx_mp_free(s->sc_name);
  s->sc_name = nullptr;
  pthread_mutex_unlock(&s->mutex);
  MLOG("HXL_receiveDetachNotify:sockfd = %d sc detach success", sockfd);
  const int rc = res.put(0);
  return rc != 0 ? MPASS(rc) : 0;
}
