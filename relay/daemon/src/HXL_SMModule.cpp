// The host's own addresses and its host id: which addresses are private,
// how a new host id is derived when an address the id names has gone, and
// the relay through which this host reaches the world.
#include <arpa/inet.h>
#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_rml.h"
#include "hxl/hxl_routing.h"
#include "hxl/hxl_rscmgnt.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_sl_request.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

using namespace hxlmgmt;

uint32_t monitor_ip_list[32];
uint16_t monitor_ip_count = 0;

namespace {

std::string dotted(uint32_t net) {
  char buf[INET_ADDRSTRLEN] = "";
  struct in_addr a;
  a.s_addr = net;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

struct Part {
  std::string host;  // the address text as it stands now
  std::string rest;  // ":port" (or nothing)
};

}  // namespace

extern "C" {

int isPrivateIP(uint32_t net) {
  const uint32_t a = ntohl(net);
  return (a >= 0x0A000000u && a <= 0x0AFFFFFFu) || (a >= 0xAC100000u && a <= 0xAC1FFFFFu) ||
         (a >= 0xC0A80000u && a <= 0xC0A8FFFFu);
}

int isPrivateIP_s(const char *text) { return text ? isPrivateIP(inet_addr(text)) : 0; }

int HXL_deriveHostID(const char *hostId, const uint32_t *list, uint16_t count, char **newId, int *changed) {
  *newId = nullptr;
  if (!hostId) return MFAIL(NBX_ERR_ILLEGAL_PARAM);
  uint16_t savedPrivate = 0, savedPublic = 0;
  for (uint16_t i = 0; i < count; ++i) (isPrivateIP(list[i]) ? savedPrivate : savedPublic)++;
  const std::string id(hostId);
  const size_t sign = id.find_last_of(">~&*");
  const size_t tailAt = sign == std::string::npos ? 0 : sign + 1;
  std::vector<Part> parts;
  size_t from = tailAt;
  for (;;) {
    const size_t bar = id.find('|', from);
    const std::string entry = id.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
    const size_t colon = entry.rfind(':');
    parts.push_back(colon == std::string::npos ? Part{entry, ""} : Part{entry.substr(0, colon), entry.substr(colon)});
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  uint16_t partPrivate = 0, partPublic = 0;
  for (const Part &p : parts) {
    for (char c : p.host)
      if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
        *changed = 0;  // a name, not addresses
        return 0;
      }
    if ((ntohl(inet_addr(p.host.c_str())) >> 24) == 127) continue;  // never watched, see below
    (isPrivateIP_s(p.host.c_str()) ? partPrivate : partPublic)++;
  }
  const bool classesMatch = (partPublic == savedPublic && partPrivate == savedPrivate) ||
                            (partPublic == 0 && partPrivate == savedPrivate) ||
                            (partPrivate == 0 && partPublic == savedPublic);
  if (!classesMatch) {
    *changed = 0;
    return 0;
  }
  // Each part is replaced where it stands, never by a search for its text.
  for (Part &p : parts) {
    const uint32_t v = inet_addr(p.host.c_str());
    // Loopback addresses are never in the list (loopback interfaces are not
    // watched) but never go away either.
    bool present = (ntohl(v) >> 24) == 127;
    for (uint16_t i = 0; i < count && !present; ++i) present = list[i] == v;
    if (present) continue;
    *changed = 1;
    const int wantPrivate = isPrivateIP_s(p.host.c_str());
    for (uint16_t i = 0; i < count; ++i) {
      if (isPrivateIP(list[i]) != wantPrivate) continue;
      bool used = false;
      for (const Part &q : parts) used = used || inet_addr(q.host.c_str()) == list[i];
      if (used) continue;
      p.host = dotted(list[i]);
      break;
    }
  }
  std::string out = id.substr(0, tailAt);
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "|" : "") + parts[k].host + parts[k].rest;
  *newId = copyText(out.c_str());
  return *newId ? 0 : MFAIL(NBX_ERR_RES_UNAVAILABLE);
}

int isIPAddress(char **newId, int *changed) {
  return HXL_deriveHostID(self_hostID, monitor_ip_list, monitor_ip_count, newId, changed);
}

int substhostID(char **text, const char *oldText, const char *newText) {
  if (!text || !*text || !oldText || !newText) return MFAIL(NBX_ERR_ILLEGAL_PARAM);
  const char *at = strstr(*text, oldText);
  if (!at) return MFAIL(NBX_ERR_ILLEGAL_PARAM);
  std::string s(*text, static_cast<size_t>(at - *text));
  s += newText;
  s += at + strlen(oldText);
  char *c = copyText(s.c_str());
  if (!c) return MFAIL(NBX_ERR_RES_UNAVAILABLE);
  vx_mp_free(*text);
  *text = c;
  return 0;
}

int getRelayToken(_token_in **token, char **address) {
  *token = nullptr;
  *address = nullptr;
  const std::string id(self_hostID ? self_hostID : "");
  const size_t gt = id.rfind('>');
  std::string addr = gt == std::string::npos ? id : id.substr(gt + 1);
  const size_t colon = addr.rfind(':');
  if (colon != std::string::npos) addr.resize(colon);
  if (gt != std::string::npos) {
    const int rc = HXL_getHXLToken(id.substr(0, gt).c_str(), token);
    if (rc != 0) return MPASS(rc);
  }
  *address = copyText(addr.c_str());
  if (!*address) {
    if (*token) HXL_freeToken(*token);
    *token = nullptr;
    return MFAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  return 0;
}

}  // extern "C"

// ---- the monitor thread, the identity switch and the change notices

int hostid_switch_flag = 0;

namespace {

// Ring host ids replaced by a change: other threads may still read them.
HostIDNode *g_replacedIds = nullptr;
pthread_mutex_t g_replacedMutex = PTHREAD_MUTEX_INITIALIZER;

void keepReplaced(HostIDNode *list) {
  pthread_mutex_lock(&g_replacedMutex);
  while (list) {
    HostIDNode *n = list;
    list = n->next;
    n->next = g_replacedIds;
    g_replacedIds = n;
  }
  pthread_mutex_unlock(&g_replacedMutex);
}

void printAndClear() {
  printErrStack();
  clearErrStack();
}

// A configuration value; false (nothing recorded) when absent or empty.
bool readCfg(const char *key, char *buf) {
  unsigned short len = HXL_CFG_BUF;
  buf[0] = 0;
  if (NBX_getCfgData(key, buf, &len) != 0) {
    clearErrStack();
    buf[0] = 0;
    return false;
  }
  buf[HXL_CFG_BUF - 1] = 0;
  return buf[0] != 0;
}

// A token text with its host-id field replaced when that field is oldId;
// -101 (the text untouched) when it names another host or is no token.
int retokenHost(const char *text, const char *oldId, const char *newId, char **out) {
  *out = nullptr;
  _token_in *t = nullptr;
  if (!text || HXL_Str2Token(text, &t) != 0) {
    clearErrStack();
    return MFAIL(NBX_ERR_ILLEGAL_PARAM);
  }
  int rc = 0;
  if (!same(t->host_id, oldId)) {
    rc = MFAIL(NBX_ERR_ILLEGAL_PARAM);
  } else {
    char *h = copyText(newId);
    if (!h) {
      rc = MFAIL(NBX_ERR_RES_UNAVAILABLE);
    } else {
      vx_mp_free(t->host_id);
      t->host_id = h;
      rc = HXL_Token2Str(t, out);
      if (rc != 0) rc = MPASS(rc);
    }
  }
  HXL_freeToken(t);
  return rc;
}

// Replaces the token's host-id field in a heap text in place.
int retokenInPlace(char **text, const char *oldId, const char *newId) {
  char *next = nullptr;
  const int rc = retokenHost(*text, oldId, newId, &next);
  if (rc != 0) return rc;
  vx_mp_free(*text);
  *text = next;
  return 0;
}

int sendRequest(const _token_in *dest, uint16_t type, MsgbufDesc *payload, uint16_t replyType, int32_t *result) {
  *result = -1;
  uint16_t rtype = 0, rver = 0;
  Buf reply;
  int rc = HXL_SL_request(dest, type, 1, payload, HXL_getMsgPriority(type), HXL_getMsgSecurity(type),
                          sys_default_timeout, &rtype, &rver, &reply.p);
  if (rc != 0) return MPASS(rc);
  if (rtype != replyType) return MFAIL(NBX_ERR_REPLY_MSG_MISMATCH);
  rc = NBX_getBufInt4(result, reply.p);
  return rc != 0 ? MPASS(rc) : 0;
}

int toLocalDM(uint16_t type, MsgbufDesc *payload, int32_t *result) {
  _token_in *dm = nullptr;
  int rc = HXL_getDMToken(self_hostID, &dm);
  if (rc != 0) return MPASS(rc);
  rc = sendRequest(dm, type, payload, static_cast<uint16_t>(type + 1), result);
  HXL_freeToken(dm);
  return rc;
}

int oldNewPayload(const char *oldId, const char *newId, Buf &b) {
  int rc = NBX_allocMsgbuf(&b.p, static_cast<uint32_t>(strlen(oldId) + strlen(newId) + 2));
  if (rc == 0) rc = NBX_putBufString(oldId, b.p);
  if (rc == 0) rc = NBX_putBufString(newId, b.p);
  return rc;
}

// Every management-host slot naming oldId (host_id, else alt_host_id) gets
// newId, each changed slot written to its data file.
void rewriteServerSlots(const char *oldId, const char *newId) {
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i) {
    // A slot another thread holds through a request of its own is waited
    // for a few times: a slot skipped here would keep the old id for good.
    int rc = HXL_serverCheckoutIndex(i);
    for (int attempt = 1; rc == NBX_ERR_TIMEOUT && attempt < 5; ++attempt) {
      clearErrStack();
      rc = HXL_serverCheckoutIndex(i);
    }
    if (rc != 0) {
      if (rc != NBX_ERR_ILLEGAL_HOST) printAndClear();  // -111: a free slot
      clearErrStack();
      continue;
    }
    server_entry *e = server[i];
    bool changed = false;
    if (HXL_serverOwnerLock(i) == 0) {
      rc = 0;
      if (same(e->host_id, oldId)) {
        Text alt(e->alt_host_id ? copyText(e->alt_host_id) : nullptr);
        rc = HXL_setServerTexts(e, newId, alt.p);
        changed = rc == 0;
      } else if (same(e->alt_host_id, oldId)) {
        Text host(e->host_id ? copyText(e->host_id) : nullptr);
        rc = HXL_setServerTexts(e, host.p, newId);
        changed = rc == 0;
      }
      if (rc != 0) printAndClear();
      HXL_serverCheckin(i);
    } else {
      printAndClear();
      HXL_serverRelease(i);
    }
    if (changed) HXL_recordData(1, i);
  }
}

// The host ids of the management-host slots, in slot order.
std::vector<std::string> managementHosts() {
  std::vector<std::string> out;
  if (HXL_serverLock() != 0) {
    printAndClear();
    return out;
  }
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i)
    if (server[i]->host_id) out.push_back(server[i]->host_id);
  HXL_serverUnlock();
  return out;
}

bool boundTo(const entity_entry *e, const char *hostId) {
  for (int j = 0; j < 4; ++j) {
    const host_binding &b = e->bind[j];
    if (e->logon[j] != 1) continue;
    if ((b.host_id && b.host_active == 1 && same(b.host_id, hostId)) ||
        (b.alt_host_id && b.alt_active == 1 && same(b.alt_host_id, hostId)))
      return true;
  }
  return false;
}

// The token-changed request: GUID, the own token text, the entities bound
// to hostId (none when withEntities is false) and the addresses from the
// last to the first.
int tokenChangedPayload(const char *hostId, bool withEntities, Buf &b) {
  int rc = NBX_allocMsgbuf(&b.p, 256);
  if (rc == 0) rc = NBX_putBufStringL(self_guid, 16, b.p);
  if (rc == 0) rc = NBX_putBufString(self_token_str, b.p);
  if (rc != 0) return MPASS(rc);
  if (!withEntities) {
    rc = NBX_putBufUint2(0, b.p);
  } else {
    // Every entity is held from the count to its turn in the list, so
    // both agree.
    const uint16_t n = HXL_entityCount();
    uint16_t bound = 0;
    for (uint16_t i = 0; i < n; ++i) {
      pthread_mutex_lock(&entity[i]->mutex);
      if (boundTo(entity[i], hostId)) ++bound;
    }
    rc = NBX_putBufUint2(bound, b.p);
    for (uint16_t i = 0; i < n; ++i) {
      entity_entry *e = entity[i];
      if (rc == 0 && boundTo(e, hostId)) {
        rc = NBX_putBufStringL(e->guid, 16, b.p);
        if (rc == 0) rc = NBX_putBufString(e->token_str ? e->token_str : "", b.p);
      }
      pthread_mutex_unlock(&e->mutex);
    }
  }
  if (rc == 0) rc = NBX_putBufUint2(monitor_ip_count, b.p);
  for (int i = monitor_ip_count - 1; rc == 0 && i >= 0; --i) rc = NBX_putBufStringL(&monitor_ip_list[i], 4, b.p);
  return rc != 0 ? MPASS(rc) : 0;
}

// 219 to the DM of every management host; a host that is this very host
// (oldOwn) is reached under the new own id.
void announceToken(bool withEntities, const char *oldOwn) {
  for (const std::string &h : managementHosts()) {
    Buf payload;
    int32_t result = -1;
    int rc = tokenChangedPayload(h.c_str(), withEntities, payload);
    if (rc == 0) {
      const char *dest = oldOwn && h == oldOwn ? self_hostID : h.c_str();
      _token_in *dm = nullptr;
      rc = HXL_getDMToken(dest, &dm);
      if (rc == 0) {
        rc = sendRequest(dm, 219, payload.p, 307, &result);
        HXL_freeToken(dm);
      }
    }
    if (rc != 0) {
      printAndClear();
      continue;
    }
    MLOG("HXL_monitor_IP_thr: token change sent to %s, result %d", h.c_str(), result);
    if (result == DM_ERR_AGENT_NOT_EXIST) {
      int32_t presence = 0;
      if (HXL_queryPresence(h.c_str(), &presence) != 0) printAndClear();
    } else if (result != 0) {
      MFAIL(NBX_ERROR);
      printAndClear();
    }
  }
}

// S1-S4: the own token, the configuration, the own id and its postfix.
int switchIdentity(const char *newId) {
  const char *oldId = self_hostID;
  char *token = nullptr;
  int rc = retokenHost(self_token_str, oldId, newId, &token);
  if (rc != 0) return MPASS(rc);
  char *tokenHost = copyText(newId);
  char *ownId = copyText(newId);
  if (!tokenHost || !ownId) {
    vx_mp_free(token);
    if (tokenHost) vx_mp_free(tokenHost);
    if (ownId) vx_mp_free(ownId);
    return MFAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  // Readers may hold the replaced texts: they are kept.
  __atomic_store_n(&self_token_str, token, __ATOMIC_RELEASE);
  __atomic_store_n(&self_token.host_id, tokenHost, __ATOMIC_RELEASE);
  modifyConfigData(1, oldId, newId);
  __atomic_store_n(&self_hostID, ownId, __ATOMIC_RELEASE);
  getPostfix();
  return 0;
}

void closeAndReroute() {
  if (HXL_closeAllConn() != 0) printAndClear();
  char *old = nullptr;
  if (switchNeighborhood(&old) != 0) printAndClear();
}

void setBlock(int v) {
  pthread_mutex_lock(&sockfd_list_mutex);
  __atomic_store_n(&block_conn_flag, v, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&sockfd_list_mutex);
}

void hostIdChange(const char *newIdArg) {
  const std::string oldId(self_hostID), newId(newIdArg);
  MLOG("HXL_monitor_IP_thr: host id change from %s to %s", oldId.c_str(), newId.c_str());
  Buf b;
  if (oldNewPayload(oldId.c_str(), newId.c_str(), b) != 0) {
    printAndClear();
    return;
  }
  // The connected entities and service components carry the new id.
  const uint16_t ne = HXL_entityCount();
  for (uint16_t i = 0; i < ne; ++i) {
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    if (e->sockfd != 0 && e->token_str && retokenInPlace(&e->token_str, oldId.c_str(), newId.c_str()) != 0)
      clearErrStack();
    pthread_mutex_unlock(&e->mutex);
  }
  const uint16_t ns = HXL_scCount();
  for (uint16_t i = 0; i < ns; ++i) {
    sc_entry *c = sc[i];
    pthread_mutex_lock(&c->mutex);
    if (c->sockfd != 0 && c->sc_name && retokenInPlace(&c->sc_name, oldId.c_str(), newId.c_str()) != 0)
      clearErrStack();
    pthread_mutex_unlock(&c->mutex);
  }
  setBlock(1);
  if (HXL_broadcastSelfHostIDChange(138, 139, b.p, newId.c_str()) != 0) printAndClear();
  if (__atomic_load_n(&DM_sockfd, __ATOMIC_ACQUIRE) != 0) {
    int32_t result = -1;
    if (toLocalDM(138, b.p, &result) != 0) {
      printAndClear();
      setBlock(0);
      MLOG("HXL_monitor_IP_thr: the local DM was not told, the change to %s is abandoned", newId.c_str());
      return;
    }
    if (result != 0) {
      MFAIL(NBX_ERROR);
      printAndClear();
    }
  }
  if (switchIdentity(newId.c_str()) != 0) {
    printAndClear();
    setBlock(0);
    MLOG("HXL_monitor_IP_thr: the own token does not name %s, the change is abandoned", oldId.c_str());
    return;
  }
  closeAndReroute();
  if (HXL_broadcastSelfHostIDChange(123, 124, b.p, nullptr) != 0) printAndClear();
  setBlock(0);
  announceToken(true, oldId.c_str());
  rewriteServerSlots(oldId.c_str(), newId.c_str());
  if (__atomic_load_n(&DM_sockfd, __ATOMIC_ACQUIRE) != 0) {
    int32_t result = -1;
    if (toLocalDM(123, b.p, &result) != 0 || result != 0) {
      if (result != 0) MFAIL(NBX_ERROR);
      printAndClear();
    }
  }
  MLOG("HXL_monitor_IP_thr: host id is now %s", self_hostID);
}

// 53 to the relay before the last '>', else to each management host's daemon.
void addressRefresh() {
  _token_in *relay = nullptr;
  char *addr = nullptr;
  if (getRelayToken(&relay, &addr) != 0) {
    printAndClear();
    return;
  }
  Text a(addr);
  Buf payload;
  if (NBX_allocMsgbuf(&payload.p, static_cast<uint32_t>(strlen(a.c()) + 1)) != 0 ||
      NBX_putBufString(a.c(), payload.p) != 0) {
    if (relay) HXL_freeToken(relay);
    printAndClear();
    return;
  }
  std::vector<std::string> dests;
  if (!relay) {
    for (const std::string &h : managementHosts())
      if (!same(h.c_str(), self_hostID)) dests.push_back(h);
  }
  auto one = [&](const _token_in *t, const char *name) {
    int32_t result = -1;
    if (sendRequest(t, 53, payload.p, 54, &result) != 0) {
      printAndClear();
      return;
    }
    MLOG("HXL_monitor_IP_thr: address refresh of %s at %s, result %d", a.c(), name, result);
    if (result != 0) {
      MFAIL(NBX_ERROR);
      printAndClear();
    }
  };
  if (relay) {
    one(relay, relay->host_id ? relay->host_id : "?");
    HXL_freeToken(relay);
    return;
  }
  for (const std::string &h : dests) {
    _token_in *t = nullptr;
    if (HXL_getHXLToken(h.c_str(), &t) != 0) {
      printAndClear();
      continue;
    }
    one(t, h.c_str());
    HXL_freeToken(t);
  }
}

// Waits for the next cycle; true when a switch was asked for. A request that
// came while the last cycle ran is kept and ends the wait at once.
bool waitCycle() {
  if (HXL_event_lock(&cfg_changed_ptr) != 0) {
    printAndClear();
    ::sleep(1);
    return false;
  }
  if (!hostid_switch_flag) {
    const int32_t period = enable_ip_transparency == 1 ? monitor_ip_period : 86400;
    HXL_event_wait_unlock(&cfg_changed_ptr, period > 0 ? period : 90);
    clearErrStack();  // a time-out is the normal end of the wait
    if (HXL_event_lock(&cfg_changed_ptr) != 0) {
      printAndClear();
      return false;
    }
  }
  const bool asked = hostid_switch_flag != 0;
  hostid_switch_flag = 0;
  HXL_event_wakeup_unlock(&cfg_changed_ptr);
  return asked;
}

int switchHostIDHook(const char *) { return switchHostID(); }
int switchIPTransparencyHook(void) { return switchIPTransparency(); }

}  // namespace

extern "C" {

int compareIPList(void) {
  uint32_t list[32];
  uint16_t n = 0;
  if (HXL_getIPList(32, list, &n) != 0) {
    clearErrStack();
    return 1;
  }
  bool unchanged = n == monitor_ip_count;
  for (uint16_t i = 0; i < n && unchanged; ++i) {
    bool found = false;
    for (uint16_t k = 0; k < monitor_ip_count && !found; ++k) found = monitor_ip_list[k] == list[i];
    unchanged = found;
  }
  if (unchanged) return 1;
  memcpy(monitor_ip_list, list, sizeof(uint32_t) * n);
  monitor_ip_count = n;
  return 0;
}

int switchHostID(void) {
  if (HXL_event_lock(&cfg_changed_ptr) != 0) return MFAIL(NBX_ERROR);
  hostid_switch_flag = 1;
  return HXL_event_wakeup_unlock(&cfg_changed_ptr) == 0 ? 0 : MFAIL(NBX_ERROR);
}

int switchIPTransparency(void) {
  if (HXL_event_lock(&cfg_changed_ptr) != 0) return MFAIL(NBX_ERROR);
  return HXL_event_wakeup_unlock(&cfg_changed_ptr) == 0 ? 0 : MFAIL(NBX_ERROR);
}

int notifyLocalDM(const char *oldId, const char *newId) {
  Buf b;
  int rc = oldNewPayload(oldId, newId, b);
  if (rc != 0) return MPASS(rc);
  // Bounded: a host without a local DM must not hold the monitor.
  const int32_t bound = sys_default_timeout > 0 ? sys_default_timeout : 1;
  for (int32_t waited = 0; __atomic_load_n(&DM_sockfd, __ATOMIC_ACQUIRE) == 0; ++waited) {
    if (waited >= bound) {
      MLOG("notifyLocalDM: no local DM within %d s, %s -> %s not told", bound, oldId, newId);
      return MFAIL(NBX_ERR_TIMEOUT);
    }
    ::sleep(1);
  }
  int32_t result = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = toLocalDM(123, b.p, &result);
    if (rc == 0) break;
    if (attempt < 2) clearErrStack();
  }
  if (rc != 0) {
    MLOG("notifyLocalDM: the local DM was not reached, %s -> %s not told", oldId, newId);
    return rc;
  }
  if (result != 0) return MFAIL(NBX_ERROR);
  return 0;
}

int modifyConfigData(int mode, const char *oldId, const char *newId) {
  if (!oldId || !newId) return 0;
  if (mode == 1) {
    if (NBX_setCfgData("HostID", newId) != 0) printAndClear();
    if (NBX_setCfgData("PREVIOUS_HOSTID", newId) != 0) printAndClear();
    HostIDNode *replaced = nullptr;
    if (switchAsymKeyHostID(oldId, newId, 1, &replaced) != 0) printAndClear();
    keepReplaced(replaced);
    return 0;
  }
  if (mode != 2) return 0;
  const char *keys[2] = {"E2EPublicKey", "E2ESlavePublicKey"};
  for (const char *key : keys) {
    char value[HXL_CFG_BUF];
    if (!readCfg(key, value)) continue;
    // The value is rebuilt record by record, so every record of the old
    // host id gets the new one, also several in a row.
    const int n = MR_queryE2EPublicKeyNo(value);
    if (n < 1 || n > 1024) {
      if (n < 0) clearErrStack();
      continue;
    }
    char rebuilt[HXL_CFG_BUF * 2] = "";
    bool ok = true, changed = false;
    for (int k = 1; k <= n && ok; ++k) {
      char host[256], guid[37], keyText[256];
      if (MR_queryE2EPublicKey(static_cast<unsigned short>(k), host, sizeof host, guid, sizeof guid, keyText,
                               sizeof keyText, value) != 0) {
        ok = false;
        break;
      }
      const bool match = strcmp(host, oldId) == 0;
      changed = changed || match;
      if (MR_addE2EPublicKey(match ? newId : host, guid, keyText, rebuilt, sizeof rebuilt) != 0) ok = false;
    }
    if (!ok) {
      MFAIL(NBX_ERROR);
      printAndClear();
      continue;
    }
    if (changed && (strlen(rebuilt) >= HXL_CFG_BUF || NBX_setCfgData(key, rebuilt) != 0)) {
      MFAIL(NBX_ERROR);
      printAndClear();
    }
  }
  HostIDNode *replaced = nullptr;
  if (switchAsymKeyHostID(oldId, newId, 0, &replaced) != 0) printAndClear();
  keepReplaced(replaced);
  return 0;
}

int HXL_receiveIPChangedEvent(uint16_t type, MsgbufDesc *req, MsgbufDesc *reply) {
  Result res(reply);
  if (type == 53) {
    Text addr;
    int rc = NBX_getBufString(&addr.p, req);
    if (rc != 0) return res.fail(MPASS(rc));
    rc = refreshNameCacheEntry(addr.c());
    if (rc != 0) return res.fail(MPASS(rc));
    MLOG("HXL_receiveIPChangedEvent: address of %s refreshed", addr.c());
    return res.put(0);
  }
  if (type != 308) return res.put(0);
  Text oldId, newId;
  int rc = readHostId(req, oldId);
  if (rc == 0) rc = readHostId(req, newId);
  if (rc != 0) return res.fail(MPASS(rc));
  MLOG("HXL_receiveIPChangedEvent: host id %s is now %s", oldId.c(), newId.c());
  modifyConfigData(2, oldId.c(), newId.c());
  int index = -1;
  rc = HXL_serverCheckout(oldId.c(), 1, 0, &index);
  if (rc == NBX_ERR_ILLEGAL_HOST) {
    clearErrStack();
  } else if (rc != 0) {
    return res.fail(MPASS(rc));
  } else {
    rc = HXL_serverOwnerLock(index);
    if (rc != 0) {
      HXL_serverRelease(index);
      return res.fail(MPASS(rc));
    }
    server_entry *e = server[index];
    Text alt(e->alt_host_id ? copyText(e->alt_host_id) : nullptr);
    rc = HXL_setServerTexts(e, newId.c(), alt.p);
    HXL_serverCheckin(index);
    if (rc != 0) return res.fail(MPASS(rc));
    HXL_recordData(1, index);
  }
  Buf b;
  rc = oldNewPayload(oldId.c(), newId.c(), b);
  if (rc != 0) return res.fail(MFAIL(NBX_ERR_RES_UNAVAILABLE));
  const uint16_t n = HXL_entityCount();
  for (uint16_t i = 0; i < n; ++i) {
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    int j = 0;
    while (j < 4 && !same(e->bind[j].host_id, oldId.c())) ++j;
    if (j == 4) {
      pthread_mutex_unlock(&e->mutex);
      continue;
    }
    Text alt(e->bind[j].alt_host_id ? copyText(e->bind[j].alt_host_id) : nullptr);
    if (HXL_setBindingTexts(e, j, newId.c(), alt.p) != 0) {
      printAndClear();
      pthread_mutex_unlock(&e->mutex);
      continue;
    }
    _token_in *t = nullptr;
    int32_t result = 0;
    if (!e->token_str || HXL_Str2Token(e->token_str, &t) != 0 || sendRequest(t, 308, b.p, 309, &result) != 0)
      printAndClear();
    if (t) HXL_freeToken(t);
    pthread_mutex_unlock(&e->mutex);
    HXL_recordData(2, i);  // takes the entity's mutex itself
  }
  return res.put(0);
}

void *HXL_monitor_IP_thr(void *) {
  hxl_hook_switchHostID = switchHostIDHook;
  hxl_hook_switchIPTransparency = switchIPTransparencyHook;
  if (HXL_getIPList(32, monitor_ip_list, &monitor_ip_count) != 0) {
    printErrStack();
    HXL_LOGINFO("HXL_monitor_IP_thr: the host's addresses cannot be read");
    ::exit(1);
  }
  while (!__atomic_load_n(&self_hostID, __ATOMIC_ACQUIRE)) ::sleep(1);  // set before the start in the daemon
  char prev[HXL_CFG_BUF];
  std::string oldId(self_hostID);
  if (readCfg("PREVIOUS_HOSTID", prev)) {
    if (strcmp(prev, self_hostID) != 0) {
      hostid_switch_flag = 1;
      oldId = prev;
      if (NBX_setCfgData("PREVIOUS_HOSTID", self_hostID) != 0) printAndClear();
    }
  } else if (NBX_setCfgData("PREVIOUS_HOSTID", self_hostID) != 0) {
    printAndClear();
  }
  char *derived = nullptr;
  int changed = 0;
  if (isIPAddress(&derived, &changed) != 0) {
    printAndClear();
  } else if (changed == 1 && enable_ip_transparency == 1) {
    Text d(derived);
    derived = nullptr;
    MLOG("HXL_monitor_IP_thr: addresses moved while stopped, host id %s becomes %s", self_hostID, d.c());
    rewriteServerSlots(oldId.c_str(), d.c());
    if (switchIdentity(d.c()) != 0) printAndClear();
    closeAndReroute();
    if (notifyLocalDM(oldId.c_str(), self_hostID) != 0) printAndClear();
    announceToken(false, nullptr);
    hostid_switch_flag = 0;
  } else if (hostid_switch_flag == 1) {
    MLOG("HXL_monitor_IP_thr: host id changed while stopped, %s becomes %s", oldId.c_str(), self_hostID);
    if (notifyLocalDM(oldId.c_str(), self_hostID) != 0) printAndClear();
    rewriteServerSlots(oldId.c_str(), self_hostID);
    announceToken(false, nullptr);
    hostid_switch_flag = 0;
  }
  if (derived) vx_mp_free(derived);

  for (;;) {
    const bool asked = waitCycle();
    if (compareIPList() == 1 && !asked) continue;
    char *d = nullptr;
    int ch = 0;
    if (isIPAddress(&d, &ch) != 0) {
      printAndClear();
      continue;
    }
    Text derivedId(d);
    if (ch != 1 && !asked) {
      addressRefresh();
      continue;
    }
    std::string next;
    if (asked) {
      char cfg[HXL_CFG_BUF];
      if (readCfg("HostID", cfg)) next = cfg;
      else if (derivedId.p) next = derivedId.p;
      else continue;
    } else if (enable_ip_transparency != 1) {
      continue;
    } else {
      next = derivedId.c();
    }
    hostIdChange(next.c_str());
  }
  return nullptr;
}

}  // extern "C"
