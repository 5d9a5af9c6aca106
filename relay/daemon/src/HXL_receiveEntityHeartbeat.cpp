// An entity's own heartbeat on its connection.
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"

using namespace hxlmgmt;

extern "C" int HXL_receiveEntityHeartbeat(int sockfd) {
  const int ei = sockfd > 0 ? HXL_findEntityBySock(sockfd) : -1;
  if (ei < 0) return MFAIL(NBX_ERR_ILLEGAL_ENTITY);
  entity_entry *e = entity[ei];
  e->last_hb_time = static_cast<uint32_t>(HXL_now());
  if (e->status != 1) {
    e->status = 1;
    e->status_changed = 1;
  }
  pthread_mutex_unlock(&e->mutex);
  MLOG("HXL_receiveEntityHeartbeat:entity sockfd = %d", sockfd);
  return 0;
}
