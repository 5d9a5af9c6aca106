// The dispatcher: every message for this host passes here, from the local
// connection threads, from the end-to-end receive threads and from daemon
// threads sending to their own host id. It delivers messages for local
// clients, queues replies for the daemon's own requests and answers what a
// local client could not be handed.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_sl_request.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

int failAt(int code, int line) {
  NBX_recordError(1, code, 0, __FILE_NAME__, line);
  return code;
}
#define FAIL(code) failAt((code), __LINE__)

// Types only this daemon may send to its local clients.
bool localOnlyType(uint16_t t) { return t == 104 || t == 120 || t == 123 || t == 129 || t == 308 || t == 351; }

struct Held {
  LocalMsgHeader h{};
  _token_in *dest = nullptr;
  _vx_handle_in *handle = nullptr;
  MsgbufDesc *reply = nullptr;
  SLReplyEntry *entry = nullptr;
  char *errDest = nullptr;
  ~Held() {
    HXL_freeLocalHeader(&h);
    if (dest) HXL_freeToken(dest);
    if (handle) vx_mp_free(handle);
    if (reply) NBX_freeMsgbuf(reply);
    if (entry) {
      if (entry->payload) NBX_freeMsgbuf(entry->payload);
      if (entry->handle) vx_mp_free(entry->handle);
      vx_mp_free(entry);
    }
    if (errDest) vx_mp_free(errDest);
  }
};

void logf(bool warning, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logf(bool warning, const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (warning)
    HXL_LOGWARN(line);
  else
    HXL_LOGINFO(line);
}

// MU_DESTINATION_ERROR back to the source of a message no local client took.
int sendDestinationError(const Held &m) {
  _token_in *src = nullptr;
  int rc = HXL_Str2Token(m.h.src, &src);
  if (rc != 0) return rc;
  MsgbufDesc *out = nullptr;
  rc = HXL_buildLocalHeader(&out, m.h.src, self_token_str ? self_token_str : "", HXL_MU_DESTINATION_ERROR,
                            m.h.kind == 0 ? 1 : 2);
  if (rc == 0 && m.h.kind == 0) rc = HXL_putSyncHandle(out, m.handle);
  if (rc == 0) rc = NBX_putBufString(m.h.dest, out);
  if (rc == 0)
    rc = HXL_E2Esend(src->host_id, HXL_getMsgSecurity(HXL_MU_DESTINATION_ERROR), 1, 1,
                     HXL_getMsgPriority(HXL_MU_DESTINATION_ERROR), 1, static_cast<uint32_t>(time(nullptr)), -1, out);
  if (out) NBX_freeMsgbuf(out);
  HXL_freeToken(src);
  return rc;
}

int queueReply(MsgbufDesc *msg, Held &m) {
  m.entry = static_cast<SLReplyEntry *>(vx_mp_malloc(sizeof(SLReplyEntry)));
  if (!m.entry) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  memset(m.entry, 0, sizeof *m.entry);
  m.entry->security = m.h.security;
  m.entry->kind = m.h.kind;
  m.entry->msg_type = m.h.msg_type;
  m.entry->msg_version = m.h.msg_version;
  int rc = HXL_readSyncHandle(msg, &m.entry->handle);
  if (rc != 0) return rc;
  _token_in *src = nullptr;
  rc = HXL_Str2Token(m.h.src, &src);
  if (rc != 0) return rc;
  const int expected = HXL_SL_replyExpected(m.entry->handle->thread_id, m.entry->handle->request_time, src->host_id);
  HXL_freeToken(src);
  if (!expected) {
    HXL_LOGWARN("HXL_dispatch: a reply no request waits for, dropped");
    return 0;
  }
  // In reading mode the length is what lies behind the cursor.
  void *cur = nullptr;
  uint32_t left = 0;
  NBX_getBufCurAddr(msg, &cur);
  NBX_getBufLen(msg, &left);
  rc = NBX_allocMsgbuf(&m.entry->payload, left ? left : 1);
  if (rc == 0 && left) rc = NBX_putBufStringL(cur, left, m.entry->payload);
  if (rc == 0) rc = NBX_resetMsgbufDesc(m.entry->payload);
  if (rc != 0) return rc;
  HXL_LOGINFO("HXL_dispatch: Reply message to HXL, insert into SLqueue");
  HXL_timed_pv_rp_lock(&SLqueue_pv_r, 50000000);
  rc = HXL_putMsgQueue(m.entry, &SLqueue);
  HXL_timed_pv_rp_unlock(&SLqueue_pv_r);
  if (rc != 0) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  m.entry = nullptr;  // the queue's now
  HXL_LOGINFO("[EndAt ServiceLayer]");
  return 0;
}

// Handlers of other modules; a request whose module is not linked in is
// answered with a failed result.
extern "C" {
int HXL_receiveFileTransferMsg(MsgbufDesc *msg) __attribute__((weak));
}

enum class Check { none, relay, anyDM, managementDM };

struct DaemonRow {
  uint16_t type;
  uint16_t answer;  // 0 for a one-way message
  Check check;
  const char *name;
  bool infoLine;
};

const DaemonRow kDaemonRows[] = {
    {53, 54, Check::relay, "MU_REFRESH_DNS_REQUEST", true},
    {55, 56, Check::relay, "MR_QUERY_STATE_REQUEST", true},
    {57, 58, Check::relay, "MR_QUERY_HOST_STATUS_REQUEST", false},
    {59, 60, Check::relay, "MR_QUERY_SLAVEHOST_REQUEST", true},
    {206, 207, Check::managementDM, "AG_SET_HEARTBEAT_FREQUENCY_REQUEST", true},
    {208, 209, Check::managementDM, "AG_QUERY_ENTITY_STATUS_REQUEST", true},
    {304, 213, Check::managementDM, "AG_SET_WORK_HOUR_REQUEST", true},
    {308, 309, Check::managementDM, "MU_HOSTID_CHANGED_REQUEST", true},
};

const DaemonRow kDaemonOneWays[] = {
    {3, 0, Check::none, "MU_DESTINATION_ERROR", true},
    {51, 0, Check::relay, "MR_SEND_FILE_MSG", true},
    {52, 0, Check::relay, "AG_HEARTBEAT_ACK", true},
    {312, 0, Check::managementDM, "AG_HOST_STARTUP_NOTIFY_ACK", true},
};

bool isRelayToken(const _token_in *t) { return t->id == 0 && t->pid == 0; }
bool isDMToken(const _token_in *t) { return t->id == -1 && t->pid == -1; }
bool isManagementDMToken(const _token_in *t) {
  if (!isDMToken(t) || !t->host_id) return false;
  if (HXL_serverLock() != 0) return false;
  bool ok = false;
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n && !ok; ++i) {
    const server_entry *e = server[i];
    ok = (e->host_id && strcmp(e->host_id, t->host_id) == 0) ||
         (e->alt_host_id && strcmp(e->alt_host_id, t->host_id) == 0);
  }
  HXL_serverUnlock();
  return ok;
}

// The host id a payload begins with, without moving the reading cursor;
// false when the payload holds no complete text.
bool payloadHostId(MsgbufDesc *msg, std::string *out) {
  void *cur = nullptr;
  uint32_t left = 0;
  if (NBX_getBufCurAddr(msg, &cur) != 0 || NBX_getBufLen(msg, &left) != 0 || !cur) return false;
  const char *p = static_cast<const char *>(cur);
  const void *nul = memchr(p, 0, left);
  if (!nul) return false;
  out->assign(p, static_cast<const char *>(nul) - p);
  return true;
}

// Types whose payload names a host: it must be the sender's own. 52: the
// source token's host id; 206 and 304: host_id or alt_host_id of the slot
// that made the sender a management DM.
bool senderBound(uint16_t type, const _token_in *t, MsgbufDesc *msg) {
  if (type != 52 && type != 206 && type != 304) return true;
  std::string named;
  if (!payloadHostId(msg, &named) || !t->host_id) return false;
  if (type == 52) return named == t->host_id;
  if (HXL_serverLock() != 0) return false;
  bool ok = false;
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i) {
    const server_entry *e = server[i];
    const bool match = (e->host_id && strcmp(e->host_id, t->host_id) == 0) ||
                       (e->alt_host_id && strcmp(e->alt_host_id, t->host_id) == 0);
    if (!match) continue;
    ok = (e->host_id && named == e->host_id) || (e->alt_host_id && named == e->alt_host_id);
    break;  // the first matching slot is the sender's, as in the management-DM check
  }
  HXL_serverUnlock();
  return ok;
}

bool senderPasses(Check c, const _token_in *t) {
  switch (c) {
    case Check::relay: return isRelayToken(t);
    case Check::anyDM: return isDMToken(t);
    case Check::managementDM: return isManagementDMToken(t);
    default: return true;
  }
}

// The payload behind the reading cursor, copied into a buffer in reading mode.
int copyRest(MsgbufDesc *msg, MsgbufDesc **out) {
  void *cur = nullptr;
  uint32_t left = 0;
  NBX_getBufCurAddr(msg, &cur);
  NBX_getBufLen(msg, &left);
  int rc = NBX_allocMsgbuf(out, left ? left : 1);
  if (rc == 0 && left) rc = NBX_putBufStringL(cur, left, *out);
  if (rc == 0) rc = NBX_resetMsgbufDesc(*out);
  return rc;
}

int runRequest(uint16_t type, MsgbufDesc *req, MsgbufDesc *reply) {
  switch (type) {
    case 55: return HXL_FT_receive_state(req, reply);
    case 57: return HXL_replyHostStatusQuery(reply);
    case 59: return HXL_receiveSlaveHostQuery(req, reply);
    case 206: return HXL_receiveDMHeartbeatSetting(req, reply);
    case 208: return HXL_receiveDMqueryEntityStatus(req, reply);
    case 53:
    case 308:
      return HXL_receiveIPChangedEvent(type, req, reply);
    case 304:
      {
        // Its own detached thread, which owns the copy; the answer does not wait for it.
        MsgbufDesc *copy = nullptr;
        int rc = copyRest(req, &copy);
        pthread_t tid;
        if (rc == 0 && HXL_thread_create(HXL_receiveWorkhourSetting, copy, &tid) != 0) rc = FAIL(NBX_ERROR);
        if (rc != 0) {
          if (copy) NBX_freeMsgbuf(copy);
          return rc;
        }
        return NBX_putBufInt4(0, reply);
      }
    default: break;
  }
  NBX_putBufInt4(-1, reply);
  return FAIL(NBX_ERR_NOT_IMPLEMENTED);
}

int runOneWay(uint16_t type, MsgbufDesc *msg, const _token_in *src, Held &m) {
  switch (type) {
    case 3: {
      const int rc = NBX_getBufString(&m.errDest, msg);
      if (rc != 0) return rc;
      logf(false, "HXL_dispatch: Error token:%s", m.errDest);
      return 0;
    }
    case 51:
      if (HXL_receiveFileTransferMsg) return HXL_receiveFileTransferMsg(msg);
      break;
    case 52:
      return HXL_receiveHeartbeatACK(msg);
    case 312:
      return HXL_receiveStartupACK(msg, src->host_id);
    default: break;
  }
  return FAIL(NBX_ERR_NOT_IMPLEMENTED);
}

// A request of another daemon or a DM addressed to this daemon.
int daemonRequest(MsgbufDesc *msg, Held &m) {
  int rc = HXL_readSyncHandle(msg, &m.handle);
  _token_in *src = nullptr;
  if (rc == 0) rc = HXL_Str2Token(m.h.src, &src);
  if (rc != 0) return rc;
  struct Free {
    _token_in *t;
    ~Free() { HXL_freeToken(t); }
  } freeSrc{src};
  const DaemonRow *row = nullptr;
  for (const DaemonRow &r : kDaemonRows)
    if (r.type == m.h.msg_type) row = &r;
  if (!row) {
    logf(false, "HXL_dispatch: Unknown message type: %d", m.h.msg_type);
    return FAIL(NBX_ERROR);
  }
  if (HXL_chkMsgSecurity(row->type, m.h.security) != 1) return FAIL(NBX_ERR_MSG_SECURITY_NOT_MATCH);
  if (!senderPasses(row->check, src) || !senderBound(row->type, src, msg)) {
    logf(true, "Invalid sender for %s. Src token:%s", row->name, m.h.src);
    return 0;
  }
  if (row->infoLine) logf(false, "HXL_dispatch: %s", row->name);
  rc = HXL_buildLocalHeader(&m.reply, m.h.src, m.h.dest, row->answer, 1);
  if (rc == 0) rc = HXL_putSyncHandle(m.reply, m.handle);
  if (rc != 0) return rc;
  if (runRequest(row->type, msg, m.reply) != 0) printErrStack();
  clearErrStack();
  HXL_LOGINFO("HXL_dispatch: Call HXL_E2Esend to send a request");
  HXL_LOGINFO("[DownOut ServiceLayer]");
  return HXL_E2Esend(src->host_id ? src->host_id : "", HXL_getMsgSecurity(row->answer), 1, 1,
                     HXL_getMsgPriority(row->answer), 1, static_cast<uint32_t>(time(nullptr)), -1, m.reply);
}

int daemonOneWay(MsgbufDesc *msg, Held &m) {
  _token_in *src = nullptr;
  int rc = HXL_Str2Token(m.h.src, &src);
  if (rc != 0) return rc;
  struct Free {
    _token_in *t;
    ~Free() { HXL_freeToken(t); }
  } freeSrc{src};
  const DaemonRow *row = nullptr;
  for (const DaemonRow &r : kDaemonOneWays)
    if (r.type == m.h.msg_type) row = &r;
  if (!row) {
    logf(false, "HXL_dispatch: Unknown Message: %d", m.h.msg_type);
    return 0;
  }
  if (HXL_chkMsgSecurity(row->type, m.h.security) != 1) return FAIL(NBX_ERR_MSG_SECURITY_NOT_MATCH);
  if (!senderPasses(row->check, src) || !senderBound(row->type, src, msg)) {
    logf(true, "Invalid sender for %s. Src token:%s", row->name, m.h.src);
    return 0;
  }
  logf(false, "HXL_dispatch: %s", row->name);
  rc = runOneWay(row->type, msg, src, m);
  if (rc != 0) return rc;
  HXL_LOGINFO("[EndAt ServiceLayer]");
  return 0;
}

}  // namespace

extern "C" {

int HXL_readLocalHeader(MsgbufDesc *msg, LocalMsgHeader *h) {
  memset(h, 0, sizeof *h);
  int rc = NBX_getBufUint2(&h->header_length, msg);
  if (rc == 0) rc = NBX_getBufUint2(&h->header_version, msg);
  if (rc == 0) rc = NBX_getBufString(&h->dest, msg);
  if (rc == 0) rc = NBX_getBufString(&h->src, msg);
  if (rc == 0) rc = NBX_getBufUint2(&h->priority, msg);
  if (rc == 0) rc = NBX_getBufUint2(&h->security, msg);
  if (rc == 0) rc = NBX_getBufUint2(&h->kind, msg);
  if (rc != 0) return rc;
  const size_t used = 2 + 2 + strlen(h->dest) + 1 + strlen(h->src) + 1 + 6;
  if (h->header_length > used) rc = NBX_skipBuf(static_cast<uint32_t>(h->header_length - used), msg);
  if (rc == 0) rc = NBX_getBufUint2(&h->msg_type, msg);
  if (rc == 0) rc = NBX_getBufUint2(&h->msg_version, msg);
  return rc;
}

void HXL_freeLocalHeader(LocalMsgHeader *h) {
  if (h->dest) vx_mp_free(h->dest);
  if (h->src) vx_mp_free(h->src);
  h->dest = h->src = nullptr;
}

int HXL_readSyncHandle(MsgbufDesc *msg, _vx_handle_in **handle) {
  *handle = static_cast<_vx_handle_in *>(vx_mp_malloc(sizeof(_vx_handle_in)));
  if (!*handle) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  memset(*handle, 0, sizeof **handle);
  _vx_handle_in *x = *handle;
  int rc = NBX_getBufUint2(&x->handle_kind, msg);
  if (rc == 0) rc = NBX_getBufInt4(&x->deadline, msg);
  if (rc == 0) rc = NBX_getBufInt4(&x->thread_id, msg);
  if (rc == 0) rc = NBX_getBufUint4(&x->request_time, msg);
  return rc;
}

int HXL_putSyncHandle(MsgbufDesc *msg, const _vx_handle_in *h) {
  if (!h) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = NBX_putBufUint2(h->handle_kind, msg);
  if (rc == 0) rc = NBX_putBufInt4(h->deadline, msg);
  if (rc == 0) rc = NBX_putBufInt4(h->thread_id, msg);
  if (rc == 0) rc = NBX_putBufUint4(h->request_time, msg);
  return rc;
}

int HXL_buildLocalHeader(MsgbufDesc **out, const char *dest, const char *src, uint16_t type, uint16_t kind) {
  return HXL_buildLocalHeaderEx(out, dest, src, type, 1, kind, HXL_getMsgPriority(type), HXL_getMsgSecurity(type));
}

int HXL_buildLocalHeaderEx(MsgbufDesc **out, const char *dest, const char *src, uint16_t type, uint16_t version,
                           uint16_t kind, uint16_t priority, uint16_t security) {
  *out = nullptr;
  int rc = NBX_allocMsgbuf(out, 256);
  if (rc != 0) return rc;
  rc = NBX_putBufUint2(0, *out);
  if (rc == 0) rc = NBX_putBufUint2(1, *out);
  if (rc == 0) rc = NBX_putBufString(dest, *out);
  if (rc == 0) rc = NBX_putBufString(src, *out);
  if (rc == 0) rc = NBX_putBufUint2(priority, *out);
  if (rc == 0) rc = NBX_putBufUint2(security, *out);
  if (rc == 0) rc = NBX_putBufUint2(kind, *out);
  if (rc == 0) {
    const size_t n = 2 + 2 + strlen(dest) + 1 + strlen(src) + 1 + 6;
    if (n > 0xFFFF) rc = FAIL(NBX_ERR_ILLEGAL_PARAM);
    if (rc == 0) rc = NBX_putBufUint2RA(static_cast<uint16_t>(n), 0, *out);
  }
  if (rc == 0) rc = NBX_putBufUint2(type, *out);
  if (rc == 0) rc = NBX_putBufUint2(version, *out);
  if (rc != 0) {
    NBX_freeMsgbuf(*out);
    *out = nullptr;
  }
  return rc;
}

int HXL_dispatch(MsgbufDesc *msg, uint16_t security, int local) {
  HXL_LOGINFO("[Into ServiceLayer]");
  HXL_LOGINFO("HXL_dispatch: Got a message");
  void *start = nullptr;
  uint32_t whole = 0;
  int rc = NBX_getBufAddr(msg, &start);
  if (rc == 0) rc = NBX_getBufLen(msg, &whole);
  if (rc == 0) rc = NBX_resetMsgbufDesc(msg);
  if (rc != 0) return rc;
  // Read through a view of exactly the message, so that nothing behind it in
  // the caller's buffer is taken for payload.
  MsgbufDesc *view = nullptr;
  rc = NBX_attachMsgbufDesc(&view, start, whole);
  if (rc != 0) return rc;
  struct Detach {
    MsgbufDesc *v;
    ~Detach() {
      void *a = nullptr;
      uint32_t l = 0;
      NBX_detachMsgbufDesc(v, &a, &l);
    }
  } detach{view};
  msg = view;
  Held m;
  rc = HXL_readLocalHeader(msg, &m.h);
  if (rc == 0) rc = HXL_Str2Token(m.h.dest, &m.dest);
  if (rc != 0) return rc;
  if (m.h.security != security) {
    logf(true, "HXL_dispatch: security level mismatch(MsgType=%d sec=%d, expect_sec=%d src=%s dest=%s)",
         m.h.msg_type, m.h.security, security, m.h.src, m.h.dest);
    HXL_LOGINFO("[AbortAt ServiceLayer]");
    return 0;
  }
  HXL_logMsgIn(0, m.h.msg_type, m.h.msg_version, m.h.src, m.h.dest, m.h.security, __FILE_NAME__, __LINE__);
  const int32_t id = m.dest->id;
  if (id < -2) {
    logf(false, "HXL_dispatch: Unknown Message: %d", m.h.msg_type);
    HXL_LOGINFO("[EndAt ServiceLayer]");
    return 0;
  }
  if (id != 0) {
    if (m.h.kind != 1 && self_state != 1) {
      rc = HXL_FT_query_state(1);
      if (rc != 0) return rc;
      if (self_state != 1) {
        HXL_LOGINFO("HXL_dispatch: self state is not ACTIVE, drop a message");
        HXL_LOGINFO("[AbortAt ServiceLayer]");
        return 0;
      }
    }
    if (id == -1 && (m.h.msg_type == 205 || m.h.msg_type == 210)) {
      rc = HXL_send_hb_ack(m.h.src);
      if (rc != 0) return rc;
    }
    if (!local && localOnlyType(m.h.msg_type)) {
      HXL_LOGWARN("Invalid sender to send a SDK handling module message");
      HXL_LOGINFO("[AbortAt ServiceLayer]");
      return 0;
    }
    HXL_LOGINFO("HXL_dispatch: DM, SC or Entity message. Call HXL_SL_sendMsg()");
    logf(false, "HXL_dispatch: Message Type:%d", m.h.msg_type);
    logf(false, "HXL_dispatch: Destination:%s", m.h.dest);
    logf(false, "HXL_dispatch: Source:%s", m.h.src);
    rc = HXL_SL_sendMsgTo(m.dest, whole, start);
    if (rc == 0) {
      HXL_LOGINFO("[UpOut ServiceLayer]");
      return 0;
    }
    logf(false, "[ErrAt ServiceLayer] (ret_code=%d)", rc);
    HXL_LOGINFO("HXL_dispatch: HXL_SL_sendMsg() fail, send a mis send message");
    clearErrStack();
    if (m.h.kind == 0) {
      rc = HXL_readSyncHandle(msg, &m.handle);
      if (rc != 0) return rc;
    }
    return sendDestinationError(m);
  }
  switch (m.h.kind) {
    case 1:
      return queueReply(msg, m);
    case 2:
      return daemonOneWay(msg, m);
    case 0:
      return daemonRequest(msg, m);
    default:
      return 0;
  }
}

int HXL_disconnectHandler(int sockfd) {
  for (uint16_t i = 0; i < max_en_num; i++) {
    entity_entry *e = entity[i];
    if (!e) continue;
    if (pthread_mutex_lock(&e->mutex) != 0) return FAIL(NBX_ERROR);
    if (e->sockfd == sockfd) {
      char line[160];
      snprintf(line, sizeof line, "HXL_disconnectHandler:sockfd = %d,entity guid = %.16s disconnect", sockfd,
               reinterpret_cast<const char *>(e->guid));
      HXL_LOGINFO(line);
      e->sockfd = 0;
      if (e->token_str) vx_mp_free(e->token_str);
      e->token_str = nullptr;
      memset(e->logon, 0, sizeof e->logon);
      e->last_hb_time = 0;
      e->status = 2;
      e->status_changed = 0;
      pthread_mutex_unlock(&e->mutex);
      break;
    }
    pthread_mutex_unlock(&e->mutex);
  }
  for (uint16_t i = 0; i < max_sc_num; i++) {
    sc_entry *s = sc[i];
    if (!s) continue;
    if (pthread_mutex_lock(&s->mutex) != 0) return FAIL(NBX_ERROR);
    if (s->sockfd == sockfd) {
      s->sockfd = 0;
      if (s->sc_name) vx_mp_free(s->sc_name);
      s->sc_name = nullptr;
      pthread_mutex_unlock(&s->mutex);
      char line[96];
      snprintf(line, sizeof line, "HXL_disconnectHandler:sockfd = %d,sc disconnect", sockfd);
      HXL_LOGINFO(line);
      return 0;
    }
    pthread_mutex_unlock(&s->mutex);
  }
  return 0;
}

}  // extern "C"
