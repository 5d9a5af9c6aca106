// The receive thread: the only reader of the connection. It checks who may
// send what, answers the daemon's notices and queues everything else for
// the program's requesters and MR_receive.
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hxl/hxl_token.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

void record(int code, const char *text, const char *file, int line) {
  char loc[256];
  std::snprintf(loc, sizeof loc, "%s, [%s(%d)]", text, file, line);
  setInitialError(code, loc);
}
#define RECORD(code, text) record((code), (text), __FILE_NAME__, __LINE__)

int cmpToken(const _token_in *a, const _token_in *b) {
  if (!a || !b || !a->host_id || !b->host_id) return 0;
  return a->type == b->type && a->magic == b->magic && a->id == b->id && a->pid == b->pid &&
                 std::strcmp(a->host_id, b->host_id) == 0
             ? 1
             : 0;
}

bool fromDaemon(const char *src) {
  HXL_mutex_lock(&hxl_token_mutex);
  const bool yes = hxl_token_str && std::strcmp(src, hxl_token_str) == 0;
  HXL_mutex_unlock(&hxl_token_mutex);
  return yes;
}

bool queueElem(SDK_queue_elem *e) { return hxlc::putElem(e); }

// Turns the element into notice n, its payload left unread for the program.
bool queueNotice(SDK_queue_elem *e, uint16_t n) {
  e->type = n;
  e->version = 1;
  e->kind = HXL_KIND_ONEWAY;
  e->security = HXL_SDK_getMsgSecurity(n);
  return queueElem(e);
}

// Answers a request of the daemon with the reply type's own levels.
int replyWith(SDK_queue_elem *e, uint16_t type, MsgbufDesc *buf) {
  _vx_handle_in *h = e->handle;
  e->handle = nullptr;
  const int rc = MR_replyIn(h, type, 1, buf, HXL_SDK_getMsgPriority(type), HXL_SDK_getMsgSecurity(type));
  // A reply refused before it was built leaves the handle: it goes with the element.
  if (hxlc::isLiveHandle(h)) e->handle = h;
  return rc;
}

int replyResult(SDK_queue_elem *e, uint16_t type, int32_t result) {
  MsgbufDesc *b = nullptr;
  if (NBX_allocMsgbuf(&b, 16) != 0) return NBX_ERR_RES_UNAVAILABLE;
  NBX_putBufInt4(result, b);
  const int rc = replyWith(e, type, b);
  NBX_freeMsgbuf(b);
  return rc;
}

// Type 3 back to the sender of a frame that names another token.
int destinationError(const HXL_SLHeader &h, uint16_t kind, const _vx_handle_in *handle) {
  MsgbufDesc *b = nullptr;
  if (NBX_allocMsgbuf(&b, static_cast<uint32_t>(std::strlen(h.dst_token_str) + 8)) != 0)
    return NBX_ERR_RES_UNAVAILABLE;
  NBX_putBufString(h.dst_token_str, b);
  const bool request = kind == HXL_KIND_REQUEST;
  const int rc = hxlc::buildAndWrite(h.src_token_str, request ? HXL_KIND_REPLY : HXL_KIND_ONEWAY,
                                     MU_DESTINATION_ERROR, 1, b, HXL_SDK_getMsgPriority(MU_DESTINATION_ERROR),
                                     HXL_SDK_getMsgSecurity(MU_DESTINATION_ERROR), request ? handle : nullptr);
  NBX_freeMsgbuf(b);
  return rc;
}

// A file another program sent: queued for a program that may receive it,
// otherwise the copy the daemon left is removed (only a plain file).
bool fileReceived(SDK_queue_elem *e) {
  char *sender = nullptr;
  if (NBX_getBufString(&sender, e->buffer) != 0) return false;
  _token_in *t = nullptr;
  const int prc = HXL_Str2Token(sender, &t);
  vx_mp_free(sender);
  if (prc != 0) return false;
  const bool mayReceive = hxlc::flag(dm_flag) == 1 || hxlc::flag(pl_flag) == 1 || hxlc::flag(sc_flag) == 1 || checkServer(t->host_id) == 1;
  HXL_freeToken(t);
  if (mayReceive) return queueElem(e);
  RECORD(NBX_ERROR, "Drop a file transfer from non-logoned server");
  printErrStack();
  char *path = nullptr;
  if (NBX_getBufString(&path, e->buffer) == 0) {
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path);
    vx_mp_free(path);
  }
  return false;
}

// One frame. Returns 1 when the connection is to end after it (the reply to
// a disconnect, or a notice that could not be written), else 0. The element
// is either queued or disposed of here.
int handleFrame(MsgbufDesc *body) {
  HXL_SLHeader h;
  if (HXL_SDK_getHeader(body, &h) != 0) {
    NBX_freeMsgbuf(body);
    return 0;
  }
  auto *e = static_cast<SDK_queue_elem *>(vx_mp_malloc(sizeof(SDK_queue_elem)));
  if (!e) {
    NBX_ERR_INITIAL(NBX_ERR_RES_UNAVAILABLE);
    vx_mp_free(h.dst_token_str);
    vx_mp_free(h.src_token_str);
    NBX_freeMsgbuf(body);
    return 0;
  }
  std::memset(e, 0, sizeof *e);
  e->buffer = body;
  e->security = h.security;
  e->kind = h.kind;
  int end = 0;
  bool queued = false;
  bool ok = NBX_getBufUint2(&e->type, body) == 0 && NBX_getBufUint2(&e->version, body) == 0 &&
            HXL_Str2Token(h.src_token_str, &e->source) == 0 && h.kind <= HXL_KIND_ONEWAY;
  if (ok && h.kind != HXL_KIND_ONEWAY) {
    auto *hd = static_cast<_vx_handle_in *>(vx_mp_malloc(sizeof(_vx_handle_in)));
    ok = hd != nullptr;
    if (ok) {
      std::memset(hd, 0, sizeof *hd);
      e->handle = hd;
      ok = NBX_getBufUint2(&hd->handle_ver, body) == 0 && NBX_getBufInt4(&hd->expire_time, body) == 0 &&
           NBX_getBufInt4(&hd->thread_id, body) == 0 && NBX_getBufUint4(&hd->send_time, body) == 0;
    }
    if (ok && h.kind == HXL_KIND_REQUEST) {
      const size_t n = std::strlen(h.src_token_str) + 1;
      hd->src_token_str = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
      ok = hd->src_token_str != nullptr;
      if (ok) {
        std::memcpy(hd->src_token_str, h.src_token_str, n);
        HXL_packHandleMd5(hd);
        hxlc::registerHandle(hd);
      }
    }
  }
  if (ok) {
    HXL_mutex_lock(&hxl_token_mutex);
    HXL_mutex_lock(&self_token_mutex);
    const bool forUs = self_token_str && std::strcmp(h.dst_token_str, self_token_str) == 0;
    bool known = false;
    if (forUs && h.kind != HXL_KIND_REPLY && hxlc::flag(dm_flag) != 1 && hxlc::flag(pl_flag) != 1 && hxlc::flag(sc_flag) != 1)
      known = cmpToken(e->source, hxl_token) == 1 || cmpToken(e->source, self_token) == 1;
    HXL_mutex_unlock(&self_token_mutex);
    HXL_mutex_unlock(&hxl_token_mutex);
    if (!forUs) {
      if (destinationError(h, h.kind, e->handle) != 0) end = 1;
      ok = false;
    } else if (h.kind != HXL_KIND_REPLY && hxlc::flag(dm_flag) != 1 && hxlc::flag(pl_flag) != 1 && hxlc::flag(sc_flag) != 1 && !known &&
               checkServer(e->source->host_id) != 1) {
      RECORD(NBX_ERROR, "Drop a message from non-logoned server");
      ok = false;
    }
  }
  if (ok) {
    const uint16_t t = e->type;
    const bool daemon = fromDaemon(h.src_token_str);
    const bool secOk = HXL_SDK_chkMsgSecurity(t, h.security) == 1;
    auto secDrop = [&] {
      RECORD(NBX_ERROR, "Drop a message that type and security do not match");
      return false;
    };
    switch (t) {
      case AP_DISCONNECT_REPLY:
        if (!secOk) secDrop();
        else if (daemon) {
          queued = queueElem(e);
          end = 1;
        }
        break;
      case AP_SELFHOSTID_CHANGED_REQUEST:
        if (!daemon) break;
        if (!secOk) {
          secDrop();
          break;
        }
        if (replyResult(e, MR_SELFHOSTID_CHANGED_REPLY, 0) == 0) queued = queueNotice(e, MU_SELFHOSTID_CHANGED_NOTIFY);
        break;
      case EN_WORK_HOUR_SETTING_NOTIFY:
        if (!daemon) break;
        if (!secOk) secDrop();
        else if (HXL_receiveAGWorkhourSetting(e->buffer) == 0) queued = queueNotice(e, EN_SET_WORK_HOUR_NOTIFY);
        break;
      case AG_HOST_UNREACHABLE_NOTIFY:
        if (!daemon) break;
        if (!secOk) {
          secDrop();
        } else if (hxlc::startUnreachable(e->buffer)) {
          e->buffer = nullptr;
        }
        break;
      case AP_HOSTID_CHANGED_REQUEST:
      case MU_HOSTID_CHANGED_REQUEST: {
        if (!daemon) break;
        if (!secOk) {
          secDrop();
          break;
        }
        MsgbufDesc *r = nullptr;
        if (NBX_allocMsgbuf(&r, 16) != 0) break;
        HXL_receiveHostIDChangedNotify(t, e->buffer, r);
        const bool sent = replyWith(e, t == AP_HOSTID_CHANGED_REQUEST ? MR_HOSTID_CHANGED_REPLY
                                                                      : MU_HOSTID_CHANGED_REPLY, r) == 0;
        NBX_freeMsgbuf(r);
        if (t == AP_HOSTID_CHANGED_REQUEST) {
          if (hxlc::flag(sc_flag) == 1) hxlc::setFlag(sc_flag, 0);
        } else if (sent) {
          queued = queueNotice(e, MU_HOSTID_CHANGED_NOTIFY);
        }
        break;
      }
      case EN_MSGFILTER_SETTING_REQUEST: {
        // Only a logged-on management host sets filters; others are dropped unrecorded.
        if (checkServer(e->source->host_id) != 1) break;
        if (!secOk) {
          secDrop();
          break;
        }
        MsgbufDesc *r = nullptr;
        if (NBX_allocMsgbuf(&r, 16) != 0) break;
        HXL_receiveMsgFilterSetting(e->buffer, r);
        if (replyWith(e, SC_MSGFILTER_SETTING_REPLY, r) == 0) queued = queueNotice(e, EN_MSGFILTER_SETTING_NOTIFY);
        NBX_freeMsgbuf(r);
        break;
      }
      case AP_FILE_RECEIVED_NOTIFY:
        if (!secOk) secDrop();
        else if (daemon && hxlc::remote_conn_flag != 1) queued = fileReceived(e);
        break;
      default:
        queued = queueElem(e);
        break;
    }
  }
  vx_mp_free(h.dst_token_str);
  vx_mp_free(h.src_token_str);
  if (!queued) SDKqueue_dropobj(e);
  hxlc::reportErrors();
  return end;
}

bool waitReadable(int fd) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    const int err = errno;
    if (r < 0 && (err == EINTR || err == EINVAL || err == ECHILD || err == ENOENT || err == 0)) {
      char text[64];
      std::snprintf(text, sizeof text, "select exception:errno=%d", err);
      RECORD(NBX_ERROR, text);
      hxlc::reportErrors();
      continue;
    }
    return false;
  }
}

}  // namespace

// Reads its own descriptor of the connection (so a reconnect never reuses
// the number under it) until the connection ends; then resets the client
// once and leaves one broken-connection notice.
extern "C" void *SDK_receive_thr(void *arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  auto *in = new hxlc::FrameReader(fd);
  for (;;) {
    if (!in->whole() && !waitReadable(fd)) break;
    MsgbufDesc *body = nullptr;
    if (in->next(&body) != 0) break;
    if (handleFrame(body) != 0) break;
  }
  delete in;
  ::close(fd);
  printErrStack();
  brokenSocketHandler();
  insertBrokenSocketMsg();
  clearErrStack();
  return nullptr;
}
