// An entity asks for the other side of a management host's pair before it
// logs on.
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

extern "C" int HXL_receiveEntitySlaveHostQuery(MsgbufDesc *req, MsgbufDesc *reply) {
  Text hostId;
  int rc = NBX_getBufString(&hostId.p, req);
  if (rc != 0) return MPASS(rc);
  Text name;
  int32_t active = 0;
  if (HXL_serverLock() != 0) return MFAIL(NBX_ERR_TIMEOUT);
  const int i = HXL_findServer(hostId.p, 0);
  if (i >= 0) {
    const server_entry *e = server[i];
    if (same(e->host_id, hostId.p)) {
      name.p = copyText(e->alt_host_id);
      active = static_cast<int32_t>(e->alt_active);
    } else {
      name.p = copyText(e->host_id);
      active = static_cast<int32_t>(e->host_active);
    }
  }
  HXL_serverUnlock();
  rc = NBX_putBufString(name.c(), reply);
  if (rc == 0 && name.p && *name.p) rc = NBX_putBufInt4(active, reply);
  return rc != 0 ? MPASS(rc) : 0;
}
