// Host-state module: which of two paired daemons is active, the counterpart
// and host-status queries and their answers, the heartbeat acknowledgement
// given on the local DM's behalf, and what an unreachable management host
// does to the registry and the entities bound to it.
#include <string.h>
#include <unistd.h>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_sl_request.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/vx_mem.h"

using namespace hxlmgmt;

int32_t counterpart_state = 0;
int32_t default_state = 0;

namespace {

const int32_t kStateWait = 3;  // replies to 55 and 57

int oneWayLocal(const char *destToken, uint16_t type, const char *text, const char *sendTo, int split,
                uint16_t transport) {
  Buf msg;
  int rc = HXL_buildLocalHeader(&msg.p, destToken, self_token_str ? self_token_str : "", type, 2);
  if (rc == 0) rc = NBX_putBufString(text, msg.p);
  if (rc != 0) return MPASS(rc);
  HXL_logMsgIn(1, type, 1, self_token_str, destToken, HXL_getMsgSecurity(type), __FILE_NAME__, __LINE__);
  rc = HXL_E2Esend(sendTo, HXL_getMsgSecurity(type), split, 1, HXL_getMsgPriority(type), transport,
                   static_cast<uint32_t>(HXL_now()), -1, msg.p);
  return rc != 0 ? MPASS(rc) : 0;
}

struct HostStatusHit {
  const char *hostId;
};

int markAnswered(int, server_entry *e, void *arg) {
  const char *hostId = static_cast<HostStatusHit *>(arg)->hostId;
  if (same(e->host_id, hostId)) {
    e->host_active = 1;
    e->alt_active = 0;
  } else {
    e->alt_active = 1;
    e->host_active = 0;
  }
  return 0;
}

}  // namespace

extern "C" {

int HXL_stateManager(int f) {
  const int32_t c = counterpart_state, d = default_state;
  if (self_state == 1) {
    if (c == 1) {
      if (d == 0 || d == 1) self_state = d;
    } else if (c != 0 && c != -1) {
      self_state = 0;
    }
  } else if (self_state == 0) {
    if (c == 0) {
      if (d == 0 || d == 1) self_state = d;
    } else if (c == -1) {
      self_state = 1;
    } else if (c != 1) {
      self_state = f == 1 ? 1 : 0;
    }
  }
  return 0;
}

int HXL_FT_receive_state(MsgbufDesc *req, MsgbufDesc *reply) {
  int32_t s = 0;
  int rc = NBX_getBufInt4(&s, req);
  if (rc != 0) {
    NBX_putBufInt4(-1, reply);
    return MPASS(rc);
  }
  counterpart_state = s;
  HXL_stateManager(0);
  rc = NBX_putBufInt4(self_state, reply);
  return rc != 0 ? MPASS(rc) : 0;
}

int HXL_FT_query_state(int f) {
  Buf payload, reply;
  int rc = NBX_allocMsgbuf(&payload.p, 8);
  if (rc == 0) rc = NBX_putBufInt4(self_state, payload.p);
  if (rc != 0) return MPASS(rc);
  uint16_t rtype = 0, rver = 0;
  rc = NBX_ERR_ILLEGAL_PARAM;
  if (slave_hostID && *slave_hostID && slavehxl_token.host_id)
    rc = HXL_SL_request(&slavehxl_token, 55, 1, payload.p, HXL_getMsgPriority(55), HXL_getMsgSecurity(55),
                        kStateWait, &rtype, &rver, &reply.p);
  if (rc != 0) {
    clearErrStack();
    counterpart_state = -2;
    HXL_stateManager(f);
    return 0;
  }
  int32_t s = 0;
  rc = NBX_getBufInt4(&s, reply.p);
  if (rc != 0) return MPASS(rc);
  counterpart_state = s;
  HXL_stateManager(f);
  return 0;
}

void *HXL_FT_query_thr(void *) {
  for (;;) {
    if (self_state == 0 && HXL_FT_query_state(0) != 0) printErrStack();
    clearErrStack();
    sleep(30);
  }
  return nullptr;
}

int HXL_querySlaveHost(const char *hostId, char **counterpart, int32_t *state) {
  *counterpart = nullptr;
  Buf payload, reply;
  int rc = NBX_allocMsgbuf(&payload.p, 64);
  if (rc == 0) rc = NBX_putBufString(hostId, payload.p);
  uint16_t rtype = 0;
  if (rc == 0) rc = request(hostId, false, 59, payload.p, sys_default_timeout, &rtype, &reply.p);
  if (rc != 0) return MPASS(rc);
  if (rtype != 60) return MFAIL(NBX_ERR_REPLY_MSG_MISMATCH);
  rc = NBX_getBufString(counterpart, reply.p);
  if (rc == 0 && *counterpart && **counterpart) rc = NBX_getBufInt4(state, reply.p);
  if (rc != 0) {
    if (*counterpart) vx_mp_free(*counterpart);
    *counterpart = nullptr;
    return MPASS(rc);
  }
  return 0;
}

int HXL_receiveSlaveHostQuery(MsgbufDesc *req, MsgbufDesc *reply) {
  Text asked;
  int rc = NBX_getBufString(&asked.p, req);
  if (rc != 0) return MPASS(rc);
  if (!same(asked.p, self_hostID)) return 0;
  if (!slave_hostID || !*slave_hostID) {
    rc = NBX_putBufString("", reply);
  } else {
    rc = NBX_putBufString(slave_hostID, reply);
    if (rc == 0) rc = NBX_putBufInt4(counterpart_state, reply);
  }
  return rc != 0 ? MPASS(rc) : 0;
}

int HXL_queryHostStatus(const char *hostId) {
  _token_in *tok = nullptr;
  int rc = HXL_getHXLToken(hostId, &tok);
  if (rc != 0) return MPASS(rc);
  Buf reply;
  uint16_t rtype = 0, rver = 0;
  rc = HXL_SL_request(tok, 57, 1, nullptr, HXL_getMsgPriority(57), HXL_getMsgSecurity(57), kStateWait, &rtype,
                      &rver, &reply.p);
  HXL_freeToken(tok);
  if (rc != 0) {
    clearErrStack();
    return MFAIL(NBX_ERR_HOST_UNREACHABLE);
  }
  HostStatusHit hit{hostId};
  int index = -1;
  rc = HXL_serverAccess(
      hostId, 0, 0,
      [](int i, server_entry *e, void *arg) {
        markAnswered(i, e, arg);
        return i;
      },
      &hit);
  if (rc == NBX_ERR_ILLEGAL_HOST) return MFAIL(NBX_ERR_ILLEGAL_HOST);
  if (rc < 0) return MPASS(rc);
  index = rc;
  // Written after the table is released, as the heartbeat thread reads it.
  __atomic_store_n(&server[index]->last_ack_time, static_cast<uint32_t>(HXL_now()), __ATOMIC_RELEASE);
  return 0;
}

int HXL_replyHostStatusQuery(MsgbufDesc *reply) {
  const int rc = NBX_putBufInt4(0, reply);
  return rc != 0 ? MPASS(rc) : 0;
}

int HXL_send_hb_ack(const char *tokenText) {
  _token_in *src = nullptr;
  int rc = HXL_Str2Token(tokenText, &src);
  if (rc != 0) return MPASS(rc);
  rc = oneWayLocal(tokenText, 52, self_hostID ? self_hostID : "", src->host_id ? src->host_id : "", 0, 2);
  HXL_freeToken(src);
  return rc;
}

int HXL_handleHostUnreachable(const char *hostId) {
  if (HXL_serverLock() != 0) return MFAIL(NBX_ERR_TIMEOUT);
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i) {
    server_entry *e = server[i];
    if (!e->host_id) continue;
    if (e->host_active == 1 && same(e->host_id, hostId)) {
      e->host_active = 0;
      if (e->alt_host_id) e->alt_active = 1;
      break;
    }
    if (e->alt_active == 1 && same(e->alt_host_id, hostId)) {
      e->alt_active = 0;
      e->host_active = 1;
      break;
    }
  }
  HXL_serverUnlock();
  const uint16_t m = HXL_entityCount();
  for (uint16_t i = 0; i < m; ++i) {
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    Text to;
    for (int j = 0; j < 4; ++j)
      if (same(e->bind[j].host_id, hostId) || same(e->bind[j].alt_host_id, hostId)) {
        to.p = copyText(e->token_str);
        break;
      }
    pthread_mutex_unlock(&e->mutex);
    if (!to.p) continue;  // not bound, or no connection to tell
    const int rc = oneWayLocal(to.p, 129, hostId, self_hostID ? self_hostID : "", 1, 1);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // extern "C"
