// One thread per admitted local client: reads its frames, checks that the
// client speaks for itself, executes what is addressed to the daemon, queues
// replies for the daemon's own requests and hands everything else to the
// end-to-end layer.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_ft.h"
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

void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  HXL_LOGINFO(line);
}

bool isRemote(int sockfd) {
  pthread_mutex_lock(&sockfd_list_mutex);
  bool remote = false;
  for (LocalConn *c = sockfd_list; c; c = c->next)
    if (c->sockfd == sockfd) remote = c->remote != 0;
  pthread_mutex_unlock(&sockfd_list_mutex);
  return remote;
}

// The connection's own token: the sender check compares the client's source
// token with it (id, pid and host id).
bool ownToken(int sockfd, const _token_in *src) {
  pthread_mutex_lock(&sockfd_list_mutex);
  bool ok = false;
  for (LocalConn *c = sockfd_list; c; c = c->next) {
    if (c->sockfd != sockfd) continue;
    if (!c->token)  // handshake version 1: no token to compare beyond the id
      ok = src->host_id && self_hostID && strcmp(src->host_id, self_hostID) == 0;
    else
      ok = c->token->pid == src->pid && c->token->host_id && src->host_id &&
           strcmp(c->token->host_id, src->host_id) == 0;
  }
  pthread_mutex_unlock(&sockfd_list_mutex);
  return ok;
}

bool senderOk(int sockfd, const _token_in *src) {
  if (src->id == sockfd) return ownToken(sockfd, src);
  const bool own = src->host_id && self_hostID && strcmp(src->host_id, self_hostID) == 0;
  // Both are set and cleared by the connection threads of other clients.
  if (src->id == -1) return own && sockfd != 0 && __atomic_load_n(&DM_sockfd, __ATOMIC_ACQUIRE) == sockfd;
  if (src->id == -2) return own && sockfd != 0 && __atomic_load_n(&PL_sockfd, __ATOMIC_ACQUIRE) == sockfd;
  return false;
}

enum class End { no, broken, disconnect };

struct Msg {
  MsgbufDesc *buf = nullptr;
  LocalMsgHeader h{};
  bool kindRead = false;
  _token_in *dest = nullptr;
  _token_in *src = nullptr;
  _vx_handle_in *handle = nullptr;
  MsgbufDesc *reply = nullptr;
  ~Msg() {
    if (buf) NBX_freeMsgbuf(buf);
    HXL_freeLocalHeader(&h);
    if (dest) HXL_freeToken(dest);
    if (src) HXL_freeToken(src);
    if (handle) vx_mp_free(handle);
    if (reply) NBX_freeMsgbuf(reply);
  }
};

// How the daemon answers a request addressed to it.
enum class How { inlined, debugLogs, config, registry, notBuilt };

struct RequestRow {
  uint16_t type;
  uint16_t reply;
  const char *name;
  How how;
};

const RequestRow kRequests[] = {
    {9, 10, "MR_TURN_ON_HXL_DEBUG_REQUEST", How::debugLogs},
    {11, 12, "MR_TURN_OFF_HXL_DEBUG_REQUEST", How::debugLogs},
    {13, 14, "MR_CONFIG_CHANGE_REQUEST", How::config},
    {103, 104, "MR_DISCONNECT_REQUEST", How::inlined},
    {105, 106, "MR_DECLARE_DM_REQUEST", How::inlined},
    {107, 108, "MR_ATTACH_SUCCESS_REQUEST", How::registry},
    {109, 110, "MR_DETACH_SUCCESS_REQUEST", How::registry},
    {111, 112, "AG_ENTITY_REG_NOTIFY_REQUEST", How::registry},
    {114, 115, "AG_ENTITY_LOGON_SUCCESS_REQUEST", How::registry},
    {116, 117, "AG_ENTITY_LOGOFF_SUCCESS_REQUEST", How::registry},
    {118, 119, "AG_ENTITY_UNREG_SUCCESS_REQUEST", How::registry},
    {121, 122, "MR_DECLARE_PL_REQUEST", How::inlined},
    {127, 128, "AG_SET_HEARTBEAT_MODE_REQUEST", How::registry},
    {130, 131, "AG_QUERY_SLAVEHOST_REQUEST", How::registry},
    {134, 135, "AG_ENTITY_RELOGON_SUCCESS_REQUEST", How::registry},
    {136, 137, "AG_ENTITY_PURGED_REQUEST", How::registry},
};

// The registry's notices from entities and service components.
int registryRequest(uint16_t t, int sockfd, const char *src, MsgbufDesc *req, MsgbufDesc *reply) {
  switch (t) {
    case 107: return HXL_receiveAttachNotify(sockfd, req, reply);
    case 109: return HXL_receiveDetachNotify(sockfd, reply);
    case 111: return HXL_receiveEntityRegistrationNotify(sockfd, req, reply);
    case 114: return HXL_receiveEntityLogonNotify(sockfd, src, req, reply);
    case 116: return HXL_receiveEntityLogoffNotify(sockfd, src, req, reply);
    case 118: return HXL_receiveEntityUnregistrationNotify(sockfd, req, reply);
    case 127: return HXL_receiveEntityHeartbeatSetting(sockfd, req, reply);
    case 130: return HXL_receiveEntitySlaveHostQuery(req, reply);
    case 134: return HXL_receiveEntityRelogonNotify(sockfd, req, reply);
    case 136: return HXL_receiveEntityPurgedNotify(sockfd, req, reply);
    default: return FAIL(NBX_ERR_NOT_IMPLEMENTED);
  }
}

// A request addressed to the daemon; 0 with a reply in m.reply, or an error
// reported to the client. `end` is set where the request ends the connection.
int executeRequest(int sockfd, Msg &m, End &end) {
  const uint16_t t = m.h.msg_type;
  const RequestRow *row = nullptr;
  for (const RequestRow &r : kRequests)
    if (r.type == t) row = &r;
  if (!row) {
    HXL_LOGINFO("conn_handling_thr: Call HXL_dispatch() for local message");
    NBX_resetMsgbufDesc(m.buf);
    if (HXL_dispatch(m.buf, m.h.security, 1) != 0) printErrStack();
    clearErrStack();
    return 0;
  }
  const bool daemonControl = row->how == How::debugLogs || row->how == How::config;
  if (HXL_chkMsgSecurity(t, m.h.security) != 1 || (daemonControl && isRemote(sockfd))) {
    // Switching logs or settings from a wrong level or another host ends the connection.
    if (daemonControl) {
      end = End::broken;
      return 0;
    }
    return FAIL(NBX_ERR_MSG_SECURITY_NOT_MATCH);
  }
  HXL_logMsgIn(0, t, m.h.msg_version, m.h.src, m.h.dest, m.h.security, __FILE_NAME__, __LINE__);
  logf("conn_handling_thr: %s", row->name);
  int rc = HXL_buildLocalHeader(&m.reply, m.h.src, self_token_str ? self_token_str : "", row->reply, 1);
  if (rc == 0) rc = HXL_putSyncHandle(m.reply, m.handle);
  if (rc != 0) {
    if (daemonControl) {
      end = End::broken;
      return 0;
    }
    return rc;
  }
  int handlerRc = 0;
  if (row->how == How::inlined) {
    int32_t result = 0;
    if (t == HXL_MR_DECLARE_DM_REQUEST || t == HXL_MR_DECLARE_PL_REQUEST) {
      int &slot = t == HXL_MR_DECLARE_DM_REQUEST ? DM_sockfd : PL_sockfd;
      // A program on another host is not the local DM or management client.
      int none = 0;
      if (isRemote(sockfd) || !__atomic_compare_exchange_n(&slot, &none, sockfd, false, __ATOMIC_ACQ_REL,
                                                           __ATOMIC_ACQUIRE))
        result = -1;
    }
    handlerRc = NBX_putBufInt4(result, m.reply);
  } else if (row->how == How::debugLogs) {
    handlerRc = HXL_switchDebugLogs(t, m.buf, m.reply);
  } else if (row->how == How::config) {
    handlerRc = HXL_receiveConfigChange(m.buf, m.reply);
  } else if (row->how == How::registry) {
    handlerRc = registryRequest(t, sockfd, m.h.src, m.buf, m.reply);
  } else {
    // The handler's module is not part of this build: the client gets a failed result.
    NBX_putBufInt4(-1, m.reply);
    handlerRc = FAIL(NBX_ERR_NOT_IMPLEMENTED);
  }
  if (handlerRc != 0) printErrStack();
  clearErrStack();
  const uint16_t rs = HXL_getMsgSecurity(row->reply);
  HXL_logMsgIn(1, row->reply, 1, self_token_str, m.h.src, rs, __FILE_NAME__, __LINE__);
  HXL_logMsgIn(0, row->reply, 1, self_token_str, m.h.src, rs, __FILE_NAME__, __LINE__);
  return 0;
}

int queueReply(Msg &m) {
  HXL_logMsgIn(0, m.h.msg_type, m.h.msg_version, m.h.src, m.h.dest, m.h.security, __FILE_NAME__, __LINE__);
  auto *e = static_cast<SLReplyEntry *>(vx_mp_malloc(sizeof(SLReplyEntry)));
  if (!e) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  memset(e, 0, sizeof *e);
  e->security = m.h.security;
  e->kind = m.h.kind;
  e->msg_type = m.h.msg_type;
  e->msg_version = m.h.msg_version;
  int rc = HXL_readSyncHandle(m.buf, &e->handle);
  if (rc != 0) {
    if (e->handle) vx_mp_free(e->handle);
    vx_mp_free(e);
    return rc;
  }
  if (!HXL_SL_replyExpected(e->handle->thread_id, e->handle->request_time, m.src->host_id)) {
    HXL_LOGWARN("conn_handling_thr: a reply no request waits for, dropped");
    vx_mp_free(e->handle);
    vx_mp_free(e);
    return 0;
  }
  e->payload = m.buf;
  m.buf = nullptr;
  HXL_LOGINFO("conn_handling_thr: Reply message to HXL, insert into SLqueue");
  HXL_timed_pv_rp_lock(&SLqueue_pv_r, 50000000);
  rc = HXL_putMsgQueue(e, &SLqueue);
  HXL_timed_pv_rp_unlock(&SLqueue_pv_r);
  if (rc != 0) {
    NBX_freeMsgbuf(e->payload);
    vx_mp_free(e->handle);
    vx_mp_free(e);
    return FAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  HXL_LOGINFO("[EndAt ServiceLayer]");
  return 0;
}

int routeOut(Msg &m) {
  logf("conn_handling_thr: outgoing message:%s", m.dest->host_id ? m.dest->host_id : "");
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  int32_t left = -1;
  if (m.h.kind == 0) {
    int rc = HXL_readSyncHandle(m.buf, &m.handle);
    if (rc != 0) return rc;
    if (m.handle->deadline != -1) {
      // The client's deadline is any 32-bit value: the seconds left saturate.
      const int64_t d = int64_t{m.handle->deadline} - int64_t{now};
      left = d > INT32_MAX ? INT32_MAX : d < INT32_MIN ? INT32_MIN : static_cast<int32_t>(d);
    }
  }
  NBX_resetMsgbufDesc(m.buf);
  HXL_LOGINFO("conn_handling_thr: Call HXL_E2Esend to send the message");
  HXL_LOGINFO("[DownOut ServiceLayer]");
  return HXL_E2Esend(m.dest->host_id ? m.dest->host_id : "", m.h.security, 1, 1, m.h.priority, 1, now, left, m.buf);
}

// One frame; returns how the connection goes on.
End handleMessage(int sockfd, Msg &m) {
  if (HXL_SL_recvMsg(sockfd, &m.buf) != 0) return End::broken;
  HXL_LOGINFO("conn_handling_thr: Got a message from SDK");
  int rc = HXL_readLocalHeader(m.buf, &m.h);
  m.kindRead = rc == 0;
  if (rc == 0) rc = HXL_Str2Token(m.h.dest, &m.dest);
  if (rc == 0) rc = HXL_Str2Token(m.h.src, &m.src);
  End end = End::no;
  if (rc == 0) {
    if (!senderOk(sockfd, m.src)) {
      HXL_LOGWARN("Illegal sender token");
      clearErrStack();
      return End::no;
    }
    HXL_LOGINFO("[DownIn SeviceLayer]");
    HXL_LOGINFO("conn_handling_thr: Receive a message");
    logf("conn_handling_thr: Message Type:%d", m.h.msg_type);
    logf("conn_handling_thr: Destination:%s", m.h.dest);
    logf("conn_handling_thr: Source:%s", m.h.src);
    HXL_logMsgIn(1, m.h.msg_type, m.h.msg_version, m.h.src, m.h.dest, m.h.security, __FILE_NAME__, __LINE__);
    const bool toDaemon = self_token_str && strcmp(m.h.dest, self_token_str) == 0;
    if (!toDaemon) {
      rc = routeOut(m);
    } else if (m.h.kind == 0) {
      rc = HXL_readSyncHandle(m.buf, &m.handle);
      if (rc == 0) rc = executeRequest(sockfd, m, end);
      if (rc == 0 && m.reply) {
        HXL_LOGINFO("conn_handling_thr: Call HXL_SL_sendMsg() to reply a request");
        void *addr = nullptr;
        uint32_t len = 0;
        NBX_getBufAddr(m.reply, &addr);
        NBX_getBufLen(m.reply, &len);
        if (HXL_SL_sendMsg(sockfd, len, addr) != 0) {
          clearErrStack();
          return m.h.msg_type == HXL_MR_DISCONNECT_REQUEST ? End::disconnect : End::broken;
        }
        if (m.h.msg_type == HXL_MR_DISCONNECT_REQUEST) end = End::disconnect;
      }
    } else if (m.h.kind == 1) {
      rc = queueReply(m);
    } else if (m.h.kind == 2) {
      HXL_logMsgIn(0, m.h.msg_type, m.h.msg_version, m.h.src, m.h.dest, m.h.security, __FILE_NAME__, __LINE__);
      const uint16_t t = m.h.msg_type;
      if (t == HXL_MR_SEND_FILE) {
        HXL_LOGINFO("conn_handling_thr: MR_SEND_FILE");
        // A program on another host has no files here to send.
        rc = isRemote(sockfd) ? HXL_FT_refuseSendFile(m.h.src, NBX_ERR_MSG_SECURITY_NOT_MATCH)
                              : HXL_receiveSendFile(m.buf, m.h.security, sockfd, m.h.src);
        HXL_LOGINFO("[EndAt ServiceLayer]");
      } else if (t == 113 || t == 126) {
        if (HXL_chkMsgSecurity(t, m.h.security) != 1) {
          rc = FAIL(NBX_ERR_MSG_SECURITY_NOT_MATCH);
        } else {
          logf("conn_handling_thr: %s",
               t == 113 ? "AG_ENTITY_REG_FAIL_NOTIFY" : "AG_HEARTBEAT");
          if (t == 113)
            rc = HXL_receiveEntityUnregistrationNotify(sockfd, m.buf, nullptr);
          else
            rc = HXL_receiveEntityHeartbeat(sockfd);
          HXL_LOGINFO("[EndAt ServiceLayer]");
        }
      } else {
        HXL_LOGINFO("conn_handling_thr: Call HXL_dispatch() for local message");
        NBX_resetMsgbufDesc(m.buf);
        rc = HXL_dispatch(m.buf, m.h.security, 1);
      }
    }
  }
  if (rc != 0) {
    printErrStack();
    if (!m.kindRead || m.h.kind == 0) {
      const int r = MR_reportErrorToClient(rc, m.handle, m.h.src, sockfd);
      if (r != 0) {
        char text[512];
        snprintf(text, sizeof text,
                 "[FATAL] Caller of MR_request() will get NBX_ERR_TIMEOUT because error report cannot be sent "
                 "[%s(%d)]",
                 __FILE_NAME__, __LINE__);
        setInitialError(r, text);
        printErrStack();
      }
    }
  }
  clearErrStack();
  return end;
}

}  // namespace

extern "C" {

int MR_reportErrorToClient(int code, const _vx_handle_in *handle, const char *clientToken, int sockfd) {
  if (!handle || !clientToken || handle->request_time == 0) {
    char text[512];
    snprintf(text, sizeof text,
             "[FATAL ERROR] Error notification to HXLclient cannot be sentbecause %s is broken [%s(%d)]",
             clientToken ? "sync handle" : "dest. token", __FILE_NAME__, __LINE__);
    setInitialError(NBX_ERR_ILLEGAL_PARAM, text);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  MsgbufDesc *out = nullptr;
  int rc = HXL_buildLocalHeader(&out, clientToken, self_token_str ? self_token_str : "", HXL_AP_ERROR_REPLY, 1);
  if (rc == 0) rc = HXL_putSyncHandle(out, handle);
  if (rc == 0) rc = NBX_putBufInt4(code, out);
  if (rc == 0) {
    void *addr = nullptr;
    uint32_t len = 0;
    NBX_getBufAddr(out, &addr);
    NBX_getBufLen(out, &len);
    rc = HXL_SL_sendMsg(sockfd, len, addr);
  }
  if (out) NBX_freeMsgbuf(out);
  if (rc == 0)
    logf("conn_handling_thr: Error(%d) notification to HXL client(%s) successed", code, clientToken);
  else
    logf("conn_handling_thr: Error notification to HXL client(%s) cannot be sent, ret_code=%d", clientToken, rc);
  return rc;
}

void *conn_handling_thr(void *arg) {
  const int sockfd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  End end = End::no;
  while (end == End::no) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(sockfd, &rd);
    const int r = ::select(sockfd + 1, &rd, nullptr, nullptr, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      FAIL(NBX_ERROR);
      end = End::broken;
      break;
    }
    Msg m;
    end = handleMessage(sockfd, m);
  }
  HXL_LOGINFO("conn_handling_thr: Disconnected or broken");
  HXL_removeLocalConn(sockfd);
  // The DM and management-client roles and the registry records name the
  // connection by its socket number. The number stays taken (shut down, not
  // closed) until all of them are released: a client accepted meanwhile would
  // get it and be taken for the DM, or lose its own registration.
  int fd = sockfd;
  __atomic_compare_exchange_n(&DM_sockfd, &fd, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  fd = sockfd;
  __atomic_compare_exchange_n(&PL_sockfd, &fd, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  ::shutdown(sockfd, SHUT_RDWR);
  clearErrStack();
  if (end == End::disconnect) {
    if (HXL_disconnectHandler(sockfd) != 0) printErrStack();
  } else {
    const int rc = HXL_brokenIPCSocketHandler(sockfd);
    if (rc != 0 && rc != NBX_ERR_ILLEGAL_ENTITY) printErrStack();
  }
  clearErrStack();
  ::close(sockfd);
  return nullptr;
}

}  // extern "C"
