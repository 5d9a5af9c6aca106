// An entity tells the daemon it registers with a management host: the
// registry records the binding, and a host the daemon does not know yet
// gets this agent's registration first.
#include <string.h>

#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/vx_mem.h"

using namespace hxlmgmt;

namespace {

struct SlotView {
  int index = -1;
  Text hostId, altHostId;
  uint32_t hostActive = 0, altActive = 0;
};

int raiseRegNum(int i, server_entry *e, void *arg) {
  e->entity_reg_num++;
  static_cast<SlotView *>(arg)->index = i;
  return 0;
}

int lowerRegNum(int, server_entry *e, void *) {
  if (e->entity_reg_num > 0) e->entity_reg_num--;
  if (e->entity_reg_num == 0 && !e->busy) HXL_clearServerEntry(e);
  return 0;
}

int readView(int i, server_entry *e, void *arg) {
  SlotView *v = static_cast<SlotView *>(arg);
  v->index = i;
  v->hostId.p = copyText(e->host_id);
  v->altHostId.p = copyText(e->alt_host_id);
  v->hostActive = e->host_active;
  v->altActive = e->alt_active;
  return 0;
}

struct Counterpart {
  const char *name;
  int32_t state;
};

int storeCounterpart(int, server_entry *e, void *arg) {
  const Counterpart *c = static_cast<Counterpart *>(arg);
  const int rc = HXL_setServerTexts(e, e->host_id, c->name);
  if (rc != 0) return rc;
  e->alt_active = static_cast<uint32_t>(c->state);
  e->host_active = c->state == 1 ? 0 : 1;
  return 0;
}

// Undoes the raise of the host's entity_reg_num; a slot left without
// registrations is free again.
void undoRegNum(const char *hostId) {
  if (HXL_serverAccess(hostId, 0, 0, lowerRegNum, nullptr) != 0) clearErrStack();
}

}  // namespace

extern "C" int HXL_receiveEntityRegistrationNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply) {
  Result res(reply);
  unsigned char guid[16];
  Text token, hostId;
  int rc = readGuid(req, guid);
  if (rc == 0) rc = NBX_getBufString(&token.p, req);
  if (rc == 0) rc = readHostId(req, hostId);
  if (rc == 0 && !HXL_textStorable(token.p)) rc = MFAIL(NBX_ERR_ILLEGAL_PARAM);
  if (rc != 0) return res.fail(MPASS(rc));

  const int ei = HXL_allocEntity(guid);
  if (ei < 0) return res.fail(MPASS(ei));
  entity_entry *e = entity[ei];
  if (e->host_num > 0)
    MLOG("HXL_receiveEntityRegistrationNotify:entity guid = %.16s register to host = %s success",
         reinterpret_cast<const char *>(guid), hostId.p);
  if (HXL_entityHeldByOther(e, sockfd)) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_ILLEGAL_ENTITY));
  }
  e->sockfd = sockfd;
  if (e->host_num >= 4 && HXL_findBinding(e, hostId.p) < 0) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_TOO_MANY_MAGNT_HOSTS));
  }
  char *tok = copyText(token.p);
  if (!tok) {
    pthread_mutex_unlock(&e->mutex);
    return res.fail(MFAIL(NBX_ERR_RES_UNAVAILABLE));
  }
  if (e->token_str) vx_mp_free(e->token_str);
  e->token_str = tok;
  pthread_mutex_unlock(&e->mutex);

  // The management host: known, or registered with now.
  SlotView raised;
  rc = HXL_serverAccess(hostId.p, 0, 0, raiseRegNum, &raised);
  int32_t result = 0;
  if (rc == NBX_ERR_ILLEGAL_HOST) {
    clearErrStack();
    int si = -1;
    rc = HXL_serverCheckout(hostId.p, 0, 1, &si);
    if (rc != 0) return res.fail(MPASS(rc));
    HXL_serverOwnerLock(si);
    const bool known = server[si]->entity_reg_num > 0;  // another entity was quicker
    server[si]->entity_reg_num++;
    if (known) {
      HXL_serverCheckin(si);
    } else {
      HXL_serverUnlock();
      rc = HXL_registerHost(hostId.p, sys_default_timeout, &result);
      if (rc != 0) {
        res.put(rc);
        undoRegNum(hostId.p);
        return MPASS(rc);
      }
      MLOG("HXL_receiveEntityRegistrationNotify:Agent register to server host = %s success", hostId.p);
      if (result != 0) {
        res.put(result);
        undoRegNum(hostId.p);
        printErrStack();
        return MFAIL(NBX_ERR_HOST_REG);
      }
      Text counterpart;
      int32_t state = 0;
      // An unanswered counterpart query leaves the host without a standby;
      // the registration itself stands.
      if (HXL_querySlaveHost(hostId.p, &counterpart.p, &state) != 0) {
        printErrStack();
        clearErrStack();
      } else if (counterpart.p && *counterpart.p) {
        Counterpart c{counterpart.p, state};
        if (HXL_serverAccess(hostId.p, 1, 0, storeCounterpart, &c) != 0) clearErrStack();
      }
    }
  } else if (rc != 0) {
    return res.fail(MPASS(rc));
  }

  SlotView view;
  rc = HXL_serverAccess(hostId.p, 0, 0, readView, &view);
  if (rc != 0) {
    undoRegNum(hostId.p);
    return res.fail(MPASS(rc));
  }
  if (!relockEntity(ei, guid)) {
    undoRegNum(hostId.p);
    return res.fail(MFAIL(NBX_ERR_ILLEGAL_ENTITY));
  }
  int j = HXL_findBinding(e, hostId.p);
  if (j >= 0) {
    if (e->bind[j].reg_count == 65535) {
      pthread_mutex_unlock(&e->mutex);
      undoRegNum(hostId.p);
      return res.fail(MFAIL(NBX_ERROR));
    }
    e->bind[j].reg_count++;
  } else {
    j = HXL_allocBinding(e, hostId.p);
    const char *alt = nullptr;
    uint32_t altActive = 0, hostActive = 0;
    if (same(view.hostId.p, hostId.p)) {
      alt = view.altHostId.p;
      altActive = alt ? view.altActive : 0;
      hostActive = view.hostActive;
    } else {
      alt = view.hostId.p;
      altActive = view.hostActive;
      hostActive = view.altActive;
    }
    if (j >= 0) rc = HXL_setBindingTexts(e, j, hostId.p, alt);
    if (j < 0 || rc != 0) {
      pthread_mutex_unlock(&e->mutex);
      undoRegNum(hostId.p);
      return res.fail(MPASS(j < 0 ? j : rc));
    }
    host_binding &b = e->bind[j];
    b.reg_count = 1;
    b.host_active = hostActive;
    b.alt_active = altActive;
    e->logon[j] = 0;
    e->host_num++;
  }
  rc = res.put(0);
  if (rc == 0) rc = NBX_putBufString(e->bind[j].alt_host_id ? e->bind[j].alt_host_id : "", reply);
  if (rc == 0 && e->bind[j].alt_host_id) rc = NBX_putBufInt4(static_cast<int32_t>(e->bind[j].alt_active), reply);
  e->status = 1;
  pthread_mutex_unlock(&e->mutex);
  HXL_recordData(2, ei);
  HXL_recordData(1, view.index);
  return rc != 0 ? MPASS(rc) : 0;
}
