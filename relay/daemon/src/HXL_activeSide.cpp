// The name a host's unregistration goes to: the active side of its pair.
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"

using namespace hxlmgmt;

extern "C" char *HXL_activeSide(const char *hostId) {
  if (HXL_serverLock() != 0) return nullptr;
  char *out = nullptr;
  const int i = HXL_findServer(hostId, 0);
  if (i >= 0) {
    const server_entry *e = server[i];
    const char *name = hostId;
    if (same(e->host_id, hostId)) {
      if (e->host_active != 1 && e->alt_host_id && e->alt_active == 1) name = e->alt_host_id;
    } else if (e->alt_active != 1 && e->host_active == 1 && e->host_id) {
      name = e->host_id;
    }
    out = copyText(name);
  }
  HXL_serverUnlock();
  return out;
}
