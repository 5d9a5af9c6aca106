// Heartbeats to the management hosts and the liveness of the local
// entities: the heartbeat thread, the liveness thread, the senders of 205,
// 210, 211 and 212, broken local connections and heartbeat acknowledgements.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_workhour.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/vx_mem.h"

using namespace hxlmgmt;

namespace {

const int32_t kForever = 50000000;

uint32_t now32() { return static_cast<uint32_t>(HXL_now()); }

void storeWord(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// The sender's slot: first slot naming the host by host_id or alt_host_id.
// -111 (traced) when none, -109 (untraced) off hours.
int lookupHost(const char *host, int *index, int32_t *agentIndex) {
  if (HXL_serverLock() != 0) return MFAIL(NBX_ERR_TIMEOUT);
  const int i = HXL_findServer(host, 0);
  int rc = 0;
  if (i < 0) {
    rc = MFAIL(NBX_ERR_ILLEGAL_HOST);
  } else if (server[i]->workhour_flag != 1) {
    rc = NBX_ERR_HOST_OFFHOUR;
  } else {
    *index = i;
    *agentIndex = server[i]->agent_index;
  }
  HXL_serverUnlock();
  return rc;
}

// An entity's active name of binding j, or null.
const char *bindingName(const entity_entry *e, int j) {
  const host_binding &b = e->bind[j];
  if (b.host_id && b.host_active == 1) return b.host_id;
  if (b.alt_host_id && b.alt_active == 1) return b.alt_host_id;
  return nullptr;
}

bool loggedOnAt(const entity_entry *e, const char *host) {
  for (int j = 0; j < 4; ++j)
    if (e->logon[j] && same(bindingName(e, j), host)) return true;
  return false;
}

int putIdentity(MsgbufDesc *p, int32_t agentIndex) {
  int rc = NBX_putBufInt4(agentIndex, p);
  if (rc == 0) rc = NBX_putBufStringL(self_guid, 16, p);
  return rc;
}

int statesTo(const char *host, int32_t agentIndex, int ownedIndex, int32_t *result) {
  Buf payload, reply;
  int rc = NBX_allocMsgbuf(&payload.p, 64);
  if (rc == 0) rc = putIdentity(payload.p, agentIndex);
  if (rc != 0) return MPASS(rc);
  const uint16_t n = HXL_entityCount();
  for (uint16_t i = 0; i < n; ++i) pthread_mutex_lock(&entity[i]->mutex);
  uint16_t count = 0;
  for (uint16_t i = 0; i < n; ++i)
    if (loggedOnAt(entity[i], host)) count++;
  rc = NBX_putBufUint2(count, payload.p);
  for (uint16_t i = 0; i < n; ++i) {
    const entity_entry *e = entity[i];
    if (rc == 0 && loggedOnAt(e, host)) {
      rc = NBX_putBufStringL(e->guid, 16, payload.p);
      if (rc == 0) rc = NBX_putBufInt4(e->status, payload.p);
    }
    pthread_mutex_unlock(&entity[i]->mutex);
  }
  if (rc != 0) return MPASS(rc);
  uint16_t rtype = 0;
  rc = request(host, true, 210, payload.p, sys_default_timeout, &rtype, &reply.p);
  if (rc != 0) return MPASS(rc);
  MLOG("HXL_sendHeartbeatwithStatus:Agent send HB with status to server host = %s success", host);
  rc = NBX_getBufInt4(result, reply.p);
  if (rc != 0) return MPASS(rc);
  if (*result == DM_ERR_AGENT_NOT_EXIST) {
    int32_t presence = -1;
    rc = ownedIndex >= 0 ? HXL_queryPresenceOwned(host, ownedIndex, &presence) : HXL_queryPresence(host, &presence);
    return rc != 0 ? MPASS(rc) : 0;
  }
  return 0;
}

// A heartbeat with the states of the entities logged on at the host (210).
int withStatus(const char *host, int ownedIndex, int32_t *result) {
  int index = -1;
  int32_t agentIndex = 0;
  int rc = lookupHost(host, &index, &agentIndex);
  if (rc != 0) return rc;
  // Marked reported before the states are read: a state report refused
  // while this one is on its way marks the host again and is not undone.
  storeWord(&server[index]->status_reported, 1);
  rc = statesTo(host, agentIndex, ownedIndex, result);
  if (rc != 0) storeWord(&server[index]->status_reported, 0);
  return rc;
}

// The heartbeat thread's checkout of slot i; false for a free slot.
bool checkout(int i) {
  for (;;) {
    const int rc = HXL_serverCheckoutIndex(i);
    if (rc == 0) return true;
    if (rc == NBX_ERR_ILLEGAL_HOST) {
      clearErrStack();
      return false;
    }
    // A slot held beyond the bound: the trace goes out and the thread waits on.
    printErrStack();
    clearErrStack();
    if (rc != NBX_ERR_TIMEOUT) return false;
  }
}

void checkin(int i, bool sent, int rc) {
  if (HXL_serverOwnerLock(i) != 0) {
    printErrStack();
    clearErrStack();
    return;
  }
  server_entry *e = server[i];
  if (sent && e->host_id) {  // a slot the presence query forgot keeps its free values
    // A sent heartbeat leaves the mark as it is: a report refused meanwhile
    // has cleared it, so the next heartbeat carries the states.
    if (rc != 0) storeWord(&e->status_reported, 0);
    e->next_hb_time = now32() + e->hb_interval;
  }
  HXL_serverCheckin(i);
}

void reportFailure(int rc) {
  if (rc != 0 && rc != NBX_ERR_HOST_OFFHOUR) printErrStack();
  clearErrStack();
}

}  // namespace

extern "C" {

uint32_t count_min(uint32_t a, uint32_t b) { return a < b ? a : b; }

char *HXL_slotActiveName(int index) {
  const server_entry *e = server[index];
  if (e->host_active != 1 && e->alt_host_id && e->alt_active == 1) return copyText(e->alt_host_id);
  return copyText(e->host_id);
}

int HXL_sendHeartbeat(const char *host) {
  int index = -1;
  int32_t agentIndex = 0;
  int rc = lookupHost(host, &index, &agentIndex);
  if (rc != 0) return rc;
  _token_in *tok = nullptr;
  Text dest;
  rc = HXL_getDMToken(host, &tok);
  if (rc == 0) rc = HXL_Token2Str(tok, &dest.p);
  if (tok) HXL_freeToken(tok);
  Buf msg;
  if (rc == 0) rc = HXL_buildLocalHeader(&msg.p, dest.p, self_token_str ? self_token_str : "", 205, 2);
  if (rc == 0) rc = putIdentity(msg.p, agentIndex);
  if (rc != 0) return MPASS(rc);
  HXL_logMsgIn(1, 205, 1, self_token_str, dest.p, HXL_getMsgSecurity(205), __FILE_NAME__, __LINE__);
  rc = HXL_E2Esend(host, HXL_getMsgSecurity(205), 0, 1, HXL_getMsgPriority(205), 2, now32(), -1, msg.p);
  if (rc != 0) return MPASS(rc);
  MLOG("HXL_sendHeartbeat:Agent send HB to server host = %s success", host);
  return 0;
}

int HXL_sendHeartbeatwithStatus(const char *host, int32_t *result) { return withStatus(host, -1, result); }

int HXL_sendHeartbeatwithStatusOwned(const char *host, int index, int32_t *result) {
  return withStatus(host, index, result);
}

int HXL_sendStatusChangedEvent(const char *host, const unsigned char guid[16], int32_t *result) {
  int index = -1;
  int32_t agentIndex = 0;
  int rc = lookupHost(host, &index, &agentIndex);
  if (rc != 0) return rc;
  // GUIDs and states are read without the entities' mutexes: the caller may
  // hold the reported entity's.
  int32_t status = 0;
  bool found = false;
  const uint16_t n = HXL_entityCount();
  for (uint16_t i = 0; i < n && !found; ++i)
    if (memcmp(entity[i]->guid, guid, 16) == 0) {
      status = __atomic_load_n(&entity[i]->status, __ATOMIC_ACQUIRE);
      found = true;
    }
  if (!found) return MFAIL(NBX_ERR_ILLEGAL_ENTITY);  // a count of 1 needs its entry
  Buf payload, reply;
  rc = NBX_allocMsgbuf(&payload.p, 64);
  if (rc == 0) rc = putIdentity(payload.p, agentIndex);
  if (rc == 0) rc = NBX_putBufUint2(1, payload.p);
  if (rc == 0) rc = NBX_putBufStringL(guid, 16, payload.p);
  if (rc == 0) rc = NBX_putBufInt4(status, payload.p);
  uint16_t rtype = 0;
  if (rc == 0) rc = request(host, true, 211, payload.p, sys_default_timeout, &rtype, &reply.p);
  if (rc == 0) {
    MLOG("HXL_sendStatusChangedEvent: send entity guid = %.16s status changed event to host = %s success",
         reinterpret_cast<const char *>(guid), host);
    rc = NBX_getBufInt4(result, reply.p);
  }
  if (rc != 0 || *result != 0) storeWord(&server[index]->status_reported, 0);
  return rc != 0 ? MPASS(rc) : 0;
}

int HXL_sendSCDeadEvent(const char *host, const char *scName, int32_t *result) {
  Buf payload, reply;
  int rc = NBX_allocMsgbuf(&payload.p, 64);
  if (rc == 0) rc = NBX_putBufString(scName ? scName : "", payload.p);
  uint16_t rtype = 0;
  if (rc == 0) rc = request(host, true, 212, payload.p, sys_default_timeout, &rtype, &reply.p);
  if (rc != 0) return MPASS(rc);
  MLOG("HXL_sendSCDeadEvent: send sc = %s dead event to host = %s success", scName ? scName : "", host);
  rc = NBX_getBufInt4(result, reply.p);
  return rc != 0 ? MPASS(rc) : 0;
}

void HXL_hbStartupPass(void) {
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i) {
    if (!checkout(i)) continue;
    Text target(HXL_slotActiveName(i));
    Text hostId(copyText(server[i]->host_id));
    int32_t result = 0;
    const int rc = HXL_sendHeartbeatwithStatusOwned(target.c(), i, &result);
    checkin(i, true, rc);
    if (rc == 0) MLOG("HXL_hb_thr:send HB with status to host = %s at startup success", hostId.c());
    reportFailure(rc);
  }
}

void HXL_hbCycle(void) {
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i) {
    if (!checkout(i)) continue;
    server_entry *e = server[i];
    Text target(HXL_slotActiveName(i));
    const uint32_t now = now32();
    const bool due = e->next_hb_time < now || e->next_hb_time - 10 < now;
    if (!due) {
      checkin(i, false, 0);
      continue;
    }
    const bool full = __atomic_load_n(&e->status_reported, __ATOMIC_ACQUIRE) == 0;
    int32_t result = 0;
    const int rc = full ? HXL_sendHeartbeatwithStatusOwned(target.c(), i, &result) : HXL_sendHeartbeat(target.c());
    const uint32_t interval = e->hb_interval;
    checkin(i, true, rc);
    if (rc == 0)
      MLOG(full ? "HXL_hb_thr:send HB with status to host = %s success" : "HXL_hb_thr:send HB to host = %s success",
           target.c());
    reportFailure(rc);
    // Reachability, after every due heartbeat.
    const uint32_t ack = __atomic_load_n(&e->last_ack_time, __ATOMIC_ACQUIRE);
    if (now32() - ack >= 2 * interval && e->host_id) {
      if (HXL_queryHostStatus(target.c()) != 0) {
        clearErrStack();
        storeWord(&e->last_ack_time, now32());
        if (HXL_handleHostUnreachable(target.c()) != 0) printErrStack();
      }
      clearErrStack();
    }
  }
}

void *HXL_hb_thr(void *) {
  HXL_hbStartupPass();
  for (;;) {
    // The server mutex too: a slot is also cleared under it alone. Taken
    // before the event, as the heartbeat-setting writers do.
    pthread_mutex_lock(&server_pv.mutex);
    HXL_event_lock(&hxl_hb_ptr);
    bool any = false;
    uint32_t earliest = 0;
    const uint16_t n = HXL_serverCount();
    for (uint16_t i = 0; i < n; ++i) {
      const server_entry *e = server[i];
      if (e->hb_interval == 0) continue;
      earliest = any ? count_min(earliest, e->next_hb_time) : e->next_hb_time;
      any = true;
    }
    pthread_mutex_unlock(&server_pv.mutex);
    const int64_t left = any ? static_cast<int64_t>(earliest) - static_cast<int64_t>(now32()) : kForever;
    HXL_event_wait_unlock(&hxl_hb_ptr, static_cast<int32_t>(left > kForever ? kForever : left));
    clearErrStack();
    HXL_hbCycle();
  }
  return nullptr;
}

int HXL_receiveHeartbeatACK(MsgbufDesc *payload) {
  Text host;
  int rc = NBX_getBufString(&host.p, payload);
  if (rc != 0) return MPASS(rc);
  if (HXL_serverLock() != 0) return MFAIL(NBX_ERR_TIMEOUT);
  int found = -1;
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n && found < 0; ++i) {
    server_entry *e = server[i];
    if (same(e->host_id, host.p)) {
      e->host_active = 1;
      e->alt_active = 0;
      found = i;
    } else if (same(e->alt_host_id, host.p)) {
      e->alt_active = 1;
      e->host_active = 0;
      found = i;
    }
  }
  HXL_serverUnlock();
  if (found < 0) return MFAIL(NBX_ERR_ILLEGAL_HOST);
  storeWord(&server[found]->last_ack_time, now32());
  return 0;
}

uint32_t HXL_livenessCycle(void) {
  const uint32_t now = now32();
  HXL_LOGINFO("HXL_checkEntityStatus_thr:checking entity HB");
  const uint16_t n = HXL_entityCount();
  for (uint16_t i = 0; i < n; ++i) {
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    if (e->hb_mode == 2 && now - e->last_hb_time > e->hb_interval && e->status != 0) {
      e->status = 0;
      e->status_changed = 1;
      MLOG("HXL_checkEntityStatus_thr:entity guid = %.16s stop sending HB", reinterpret_cast<const char *>(e->guid));
    }
    pthread_mutex_unlock(&e->mutex);
  }
  for (uint16_t i = 0; i < n; ++i) {
    entity_entry *e = entity[i];
    unsigned char guid[16];
    std::vector<std::string> names;
    pthread_mutex_lock(&e->mutex);
    if (e->hb_mode != 0 && e->status_changed == 1) {
      memcpy(guid, e->guid, 16);
      for (int j = 0; j < 4; ++j)
        if (e->logon[j] && bindingName(e, j)) names.emplace_back(bindingName(e, j));
      e->status_changed = 0;
    }
    pthread_mutex_unlock(&e->mutex);
    for (const std::string &name : names) {
      int32_t result = 0;
      const int rc = HXL_sendStatusChangedEvent(name.c_str(), guid, &result);
      if (rc == 0)
        MLOG("HXL_checkEntityStatus_thr: send entity guid = %.16s status changed event to host = %s success",
             reinterpret_cast<const char *>(guid), name.c_str());
      reportFailure(rc);
    }
  }
  // The shortest interval of an entity in mode 2 (kForever when none).
  bool any = false;
  uint32_t shortest = 0;
  for (uint16_t i = 0; i < n; ++i) {
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    const bool two = e->hb_mode == 2;
    const uint32_t interval = e->hb_interval;
    pthread_mutex_unlock(&e->mutex);
    if (!two) continue;
    shortest = any ? count_min(shortest, interval) : interval;
    any = true;
  }
  return any ? shortest : static_cast<uint32_t>(kForever);
}

void *HXL_checkEntityStatus_thr(void *) {
  for (;;) {
    uint32_t wait = HXL_livenessCycle();
    HXL_event_lock(&en_hb_ptr);
    // Recomputed under the event, so a setting stored meanwhile is not missed.
    bool any = false;
    uint32_t shortest = 0;
    const uint16_t n = HXL_entityCount();
    for (uint16_t i = 0; i < n; ++i) {
      const entity_entry *e = entity[i];
      if (e->hb_mode != 2) continue;
      shortest = any ? count_min(shortest, e->hb_interval) : e->hb_interval;
      any = true;
    }
    wait = any ? shortest : static_cast<uint32_t>(kForever);
    HXL_event_wait_unlock(&en_hb_ptr, static_cast<int32_t>(wait > static_cast<uint32_t>(kForever) ? kForever : wait));
    clearErrStack();
  }
  return nullptr;
}

int HXL_brokenIPCSocketHandler(int sockfd) {
  bool used = false;
  const int ei = sockfd > 0 ? HXL_findEntityBySock(sockfd) : -1;
  if (ei >= 0) {
    used = true;
    entity_entry *e = entity[ei];
    bool logged = false;
    for (int j = 0; j < 4; ++j) logged = logged || e->logon[j] == 1;
    const bool alive = e->hb_mode != 0 && e->status == 1 && logged;
    if (alive) {
      e->status = 0;
      e->status_changed = 0;
      e->sockfd = 0;
    }
    for (int j = 0; j < 4; ++j) {
      if (!e->logon[j]) continue;
      const char *name = bindingName(e, j);
      if (alive && name) {
        int32_t result = 0;
        const std::string host(name);
        if (HXL_sendStatusChangedEvent(host.c_str(), e->guid, &result) != 0) {
          printErrStack();
          clearErrStack();
          continue;  // this binding stays logged on
        }
      }
      e->logon[j] = 0;
    }
    if (e->token_str) vx_mp_free(e->token_str);
    e->token_str = nullptr;
    pthread_mutex_unlock(&e->mutex);
    MLOG("HXL_brokenIPCSocketHandler:entity sockfd = %d broken", sockfd);
  }
  const int si = sockfd > 0 ? HXL_findSCBySock(sockfd) : -1;
  if (si >= 0) {
    used = true;
    sc_entry *s = sc[si];
    int32_t result = 0;
    const int rc = HXL_sendSCDeadEvent(self_hostID ? self_hostID : "", s->sc_name, &result);
    if (rc != 0) {
      pthread_mutex_unlock(&s->mutex);
      return MPASS(rc);
    }
    s->sockfd = 0;
    if (s->sc_name) vx_mp_free(s->sc_name);
    s->sc_name = nullptr;
    pthread_mutex_unlock(&s->mutex);
    MLOG("HXL_brokenIPCSocketHandler:sc sockfd = %d broken", sockfd);
  }
  return used ? 0 : MFAIL(NBX_ERR_ILLEGAL_ENTITY);
}

}  // extern "C"
