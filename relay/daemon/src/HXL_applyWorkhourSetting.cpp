// Pushes a host's off-hour windows to the local entities bound to it.
#include <string.h>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

extern "C" int HXL_applyWorkhourSetting(const char *host, int skipSockfd) {
  int si = -1;
  int rc = HXL_serverCheckout(host, 1, 0, &si);
  if (rc == NBX_ERR_ILLEGAL_HOST) return MFAIL(NBX_ERR_ILLEGAL_HOST);
  if (rc != 0) return MPASS(rc);
  uint16_t wh[6];
  memcpy(wh, server[si]->workhour, sizeof wh);
  const uint16_t n = HXL_entityCount();
  for (uint16_t i = 0; i < n && rc == 0; ++i) {
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    bool bound = false;
    if (e->sockfd != skipSockfd)
      for (int j = 0; j < 4 && !bound; ++j)
        bound = (same(e->bind[j].host_id, host) && e->status == 1) || same(e->bind[j].alt_host_id, host);
    // An entity without a connection is passed over; the later ones still get theirs.
    if (bound && e->token_str) {
      Buf msg;
      rc = HXL_buildLocalHeader(&msg.p, e->token_str, self_token_str ? self_token_str : "", 120, 2);
      if (rc == 0) rc = NBX_putBufString(host, msg.p);
      for (int k = 0; rc == 0 && k < 6; ++k) rc = NBX_putBufUint2(wh[k], msg.p);
      if (rc == 0) {
        HXL_logMsgIn(1, 120, 1, self_token_str, e->token_str, HXL_getMsgSecurity(120), __FILE_NAME__, __LINE__);
        rc = HXL_E2Esend(self_hostID ? self_hostID : "", HXL_getMsgSecurity(120), 1, 1, HXL_getMsgPriority(120), 1,
                         static_cast<uint32_t>(HXL_now()), -1, msg.p);
      }
      if (rc == 0)
        MLOG("HXL_applyWorkhourSetting:apply host = %s workhour setting to entity guid = %.16s", host,
             reinterpret_cast<const char *>(e->guid));
    }
    pthread_mutex_unlock(&e->mutex);
  }
  HXL_serverRelease(si);
  return rc != 0 ? MPASS(rc) : 0;
}
