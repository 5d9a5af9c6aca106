// An entity logged on at a management host: the binding is marked, the
// counterpart learned, and new off-hour windows are taken over and pushed.
#include <string.h>

#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/vx_mem.h"

using namespace hxlmgmt;

namespace {

struct WorkhourChange {
  const char *hostId;
  const uint16_t *wh;
  const char *counterpart;  // null: none answered
  int32_t state;
  bool changed = false;
  int index = -1;
  uint32_t flag = 1;
};

int applyAtSlot(int i, server_entry *e, void *arg) {
  WorkhourChange *w = static_cast<WorkhourChange *>(arg);
  w->index = i;
  const bool byHostId = same(e->host_id, w->hostId);
  w->changed = memcmp(e->workhour, w->wh, sizeof e->workhour) != 0;
  if (w->changed) {
    HXL_event_lock(&hxl_workhour_ptr);
    memcpy(e->workhour, w->wh, sizeof e->workhour);
    if (byHostId) e->workhour_flag = static_cast<uint32_t>(HXL_workhourFlag(w->wh, HXL_secondsOfDay(HXL_now())));
    w->flag = e->workhour_flag;
    HXL_event_wakeup_unlock(&hxl_workhour_ptr);
  }
  if (!w->counterpart) return 0;
  if (byHostId) {
    if (HXL_setServerTexts(e, e->host_id, w->counterpart) != 0) return 0;
    e->alt_active = static_cast<uint32_t>(w->state);
    if (w->state != 1) e->host_active = 1;
  } else {
    if (HXL_setServerTexts(e, w->counterpart, e->alt_host_id) != 0) return 0;
    e->host_active = static_cast<uint32_t>(w->state);
    if (w->state != 1) e->alt_active = 1;
  }
  return 0;
}

}  // namespace

extern "C" int HXL_receiveEntityLogonNotify(int sockfd, const char *tokenText, MsgbufDesc *req, MsgbufDesc *reply) {
  Result res(reply);
  unsigned char guid[16];
  Text hostId;
  uint16_t wh[6] = {0, 0, 0, 0, 0, 0};
  int rc = readGuid(req, guid);
  if (rc == 0) rc = readHostId(req, hostId);
  for (int i = 0; rc == 0 && i < 6; ++i) rc = NBX_getBufUint2(&wh[i], req);
  if (rc == 0 && !HXL_textStorable(tokenText)) rc = MFAIL(NBX_ERR_ILLEGAL_PARAM);
  if (rc != 0) return res.fail(MPASS(rc));

  // A GUID another live connection holds is refused before anything is asked.
  int ei = HXL_findEntityByGUID(guid);
  if (ei < 0) return res.fail(MFAIL(NBX_ERR_ILLEGAL_ENTITY));
  if (HXL_entityHeldByOther(entity[ei], sockfd)) {
    pthread_mutex_unlock(&entity[ei]->mutex);
    return res.fail(MFAIL(NBX_ERR_ILLEGAL_ENTITY));
  }
  pthread_mutex_unlock(&entity[ei]->mutex);

  Text counterpart;
  int32_t state = 0;
  rc = HXL_querySlaveHost(hostId.p, &counterpart.p, &state);
  if (rc != 0) return res.fail(MPASS(rc));
  const bool answered = counterpart.p && *counterpart.p;
  if (answered && !HXL_textStorable(counterpart.p)) return res.fail(MFAIL(NBX_ERR_ILLEGAL_PARAM));
  if (!answered) state = 0;

  ei = HXL_findEntityByGUID(guid);
  if (ei < 0) return res.fail(MFAIL(NBX_ERR_ILLEGAL_ENTITY));
  entity_entry *e = entity[ei];
  if (HXL_entityHeldByOther(e, sockfd)) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_ILLEGAL_ENTITY));
  }
  int j = -1;
  bool byHostId = true;
  for (int k = 0; k < 4 && j < 0; ++k)
    if (same(e->bind[k].host_id, hostId.p)) j = k;
  for (int k = 0; k < 4 && j < 0; ++k)
    if (same(e->bind[k].alt_host_id, hostId.p)) {
      j = k;
      byHostId = false;
    }
  if (j < 0) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_ILLEGAL_HOST));
  }
  char *tok = copyText(tokenText);
  if (!tok) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_RES_UNAVAILABLE));
  }
  if (e->token_str) vx_mp_free(e->token_str);
  e->token_str = tok;
  e->sockfd = sockfd;
  host_binding &b = e->bind[j];
  if (byHostId) {
    if (!b.alt_host_id && answered && HXL_setBindingTexts(e, j, b.host_id, counterpart.p) == 0) {
      b.alt_active = static_cast<uint32_t>(state);
      if (state != 1) b.host_active = 1;
    }
  } else {
    if (answered && !same(counterpart.p, b.host_id)) HXL_setBindingTexts(e, j, counterpart.p, b.alt_host_id);
    b.host_active = static_cast<uint32_t>(state);
    if (state != 1) b.alt_active = 1;
  }
  e->logon[j] = 1;
  e->status = 1;
  MLOG("HXL_receiveEntityLogonNotify:entity guid = %.16s logon host = %s success",
       reinterpret_cast<const char *>(guid), hostId.p);
  pthread_mutex_unlock(&e->mutex);

  rc = res.put(0);
  if (rc == 0) rc = NBX_putBufString(answered ? counterpart.p : "", reply);
  if (rc == 0 && answered) rc = NBX_putBufInt4(state, reply);
  if (rc != 0) return MPASS(rc);

  WorkhourChange w{hostId.p, wh, answered ? counterpart.p : nullptr, state};
  rc = HXL_serverAccess(hostId.p, 0, 0, applyAtSlot, &w);
  if (rc == NBX_ERR_ILLEGAL_HOST) {
    clearErrStack();
    return 0;
  }
  if (rc != 0) return MPASS(rc);
  if (w.changed) {
    MLOG("HXL_receiveEntityLogonNotify:host = %s new work hours %u %u %u %u %u %u, workhour_flag = %u", hostId.p, wh[0],
         wh[1], wh[2], wh[3], wh[4], wh[5], w.flag);
    HXL_recordData(1, w.index);
    rc = HXL_applyWorkhourSetting(hostId.p, sockfd);
    if (rc != 0) return MPASS(rc);
  }
  return 0;
}
