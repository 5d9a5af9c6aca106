// Requests, replies and one-way messages over the one connection, and the
// reception of requests and one-way messages from the client queue.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_parser.h"
#include "hxl/hxl_token.h"
#include "hxlc_internal.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

constexpr int32_t kForever = NBX_MAX_WAIT_SECONDS;

int initial(int code, const char *file, int line) {
  NBX_recordError(1, code, 0, file, line);
  return code;
}
int inherent(int code, const char *file, int line) {
  NBX_recordError(0, code, 0, file, line);
  return code;
}
#define FAIL_NEW(c) initial((c), __FILE_NAME__, __LINE__)
#define FAIL_ADD(c) inherent((c), __FILE_NAME__, __LINE__)

// Handles handed out by the receive thread and not yet released: a pointer
// outside this set is never read.
std::mutex g_handleMutex;
std::unordered_set<const void *> *g_handles = new std::unordered_set<const void *>;

std::atomic<int32_t> g_nextThreadId{1};
thread_local int32_t t_threadId = 0;

bool validTimeout(int32_t t) { return t == -1 || (t >= 1 && t <= kForever); }

// The payload bytes of a caller's buffer: what was written so far, or what is left to read.
int payloadOf(MsgbufDesc *buf, const unsigned char **bytes, uint32_t *len) {
  if (!buf || buf->magic != NBX_MSGBUF_MAGIC) return NBX_ERR_ILLEGAL_PARAM;
  void *cur = nullptr;
  if (buf->mode == NBX_MSGBUF_MODE_PUT) {
    if (NBX_getBufAddr(buf, &cur) != 0) return NBX_ERR_ILLEGAL_PARAM;
  } else if (NBX_getBufCurAddr(buf, &cur) != 0) {
    return NBX_ERR_ILLEGAL_PARAM;
  }
  if (NBX_getBufLen(buf, len) != 0) return NBX_ERR_ILLEGAL_PARAM;
  *bytes = static_cast<const unsigned char *>(cur);
  return 0;
}

// Copies the own token text, or null when there is none.
char *copySelfText() {
  HXL_mutex_lock(&self_token_mutex);
  char *s = nullptr;
  if (self_token_str) {
    const size_t n = std::strlen(self_token_str) + 1;
    s = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
    if (s) std::memcpy(s, self_token_str, n);
  }
  HXL_mutex_unlock(&self_token_mutex);
  return s;
}

}  // namespace

namespace hxlc {
int buildAndWrite(const char *dst, uint16_t kind, uint16_t type, uint16_t version, MsgbufDesc *payload,
                  uint16_t priority, uint16_t security, const _vx_handle_in *handle) {
  const unsigned char *bytes = nullptr;
  uint32_t n = 0;
  if (payloadOf(payload, &bytes, &n) != 0) return FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
  char *src = copySelfText();
  if (!src) return FAIL_NEW(NBX_ERR_NOT_CONNECTED);
  MsgbufDesc *body = nullptr;
  int rc = NBX_allocMsgbuf(&body, n + 128);
  if (rc != 0) {
    vx_mp_free(src);
    return FAIL_ADD(rc);
  }
  rc = HXL_SDK_putHeader(body, dst, src, priority, security, kind);
  vx_mp_free(src);
  if (rc == 0 && (NBX_putBufUint2(type, body) != 0 || NBX_putBufUint2(version, body) != 0))
    rc = FAIL_NEW(NBX_ERR_RES_UNAVAILABLE);
  if (rc == 0 && handle) rc = HXL_SDK_putHandle(body, handle);
  if (rc == 0 && n > 0 && NBX_putBufStringL(bytes, n, body) != 0) rc = FAIL_NEW(NBX_ERR_RES_UNAVAILABLE);
  if (rc == 0) rc = HXL_SDK_writeFrame(body);
  NBX_freeMsgbuf(body);
  return rc;
}
}  // namespace hxlc

namespace {
using hxlc::buildAndWrite;

// Puts an element (back) on the client queue.
void requeue(SDK_queue_elem *e) {
  if (!hxlc::putElem(e)) SDKqueue_dropobj(e);
}

// A thread asleep in waitFor, listed under the counter's mutex. A put hands
// its element straight to one waiter whose key it matches: that thread wakes
// with it and needs neither the mutex nor a search. The broken-connection
// notice stays queued and makes every waiter look again.
enum : int { kAsleep = 0, kHanded = 1, kLookAgain = 2 };
struct Waiter {
  void *key;
  std::atomic<int> state;
  SDK_queue_elem *handed;
  Waiter *prev;
  Waiter *next;
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word");
Waiter *g_waiters = nullptr;

// Sleeps while the state is kAsleep, until woken or the deadline (null: none).
void sleepOn(Waiter *w, const struct timespec *deadline) {
  ::syscall(SYS_futex, reinterpret_cast<int *>(&w->state), FUTEX_WAIT_BITSET_PRIVATE, kAsleep, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

// The waiter may be gone once its state is set: the wake only names the
// address, which at worst wakes whoever sleeps there now for nothing.
void wake(Waiter *w, int state) {
  w->state.store(state, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<int *>(&w->state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void listWaiter(Waiter *w) {
  w->prev = nullptr;
  w->next = g_waiters;
  if (g_waiters) g_waiters->prev = w;
  g_waiters = w;
}

void unlistWaiter(Waiter *w) {
  if (w->prev) w->prev->next = w->next;
  else g_waiters = w->next;
  if (w->next) w->next->prev = w->prev;
}

bool passed(const struct timespec &deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Waits for the element that key matches (null key: a request or one-way
// message), within `timeout` seconds (-1: no limit). 0 with the element
// taken off the queue or handed over, -100 on time-out. A waiter is listed
// before the counter's mutex is let go after a vain search, so no put falls
// between the search and the sleep.
int waitFor(void *key, int32_t timeout, SDK_queue_elem **out) {
  *out = nullptr;
  const bool forever = timeout == -1;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (!forever) deadline.tv_sec += timeout;
  const int rc = HXL_timed_pv_rv_lock(&SDKqueue_pv_r, forever ? kForever : timeout);
  if (rc != 0) return FAIL_ADD(rc);
  Waiter w;
  w.key = key;
  w.handed = nullptr;
  for (;;) {
    void *found = nullptr;
    if (HXL_getMsgQueue(&found, key, nullptr, &SDKqueue) == 0) {
      *out = static_cast<SDK_queue_elem *>(found);
      HXL_timed_pv_rv_unlock(&SDKqueue_pv_r);
      return 0;
    }
    if (!forever && passed(deadline)) break;
    w.state.store(kAsleep, std::memory_order_relaxed);
    listWaiter(&w);
    pthread_mutex_unlock(&SDKqueue_pv_r.mutex);
    while (w.state.load(std::memory_order_acquire) == kAsleep && (forever || !passed(deadline)))
      sleepOn(&w, forever ? nullptr : &deadline);
    if (w.state.load(std::memory_order_acquire) == kHanded) {
      *out = w.handed;
      return 0;
    }
    pthread_mutex_lock(&SDKqueue_pv_r.mutex);
    // A putter that sets the state has unlisted the waiter, also when it
    // handed an element over between the time-out and the lock.
    const int state = w.state.load(std::memory_order_acquire);
    if (state == kHanded) {
      pthread_mutex_unlock(&SDKqueue_pv_r.mutex);
      *out = w.handed;
      return 0;
    }
    if (state == kAsleep) unlistWaiter(&w);
  }
  pthread_mutex_unlock(&SDKqueue_pv_r.mutex);
  return FAIL_NEW(NBX_ERR_TIMEOUT);
}

// A one-way message (or file) to a management host goes to whichever of its
// pair is in use; the caller's token then names that host.
int redirect(_token_in *dest) {
  int rc = 0;
  if (dest->id > 0 || dest->id == -1) {
    for (auto &h : magnt_host) {
      if ((rc = HXL_mutex_lock(&h.mutex)) != 0) break;
      const char *to = nullptr;
      bool named = false;
      if (h.main_host && std::strcmp(h.main_host, dest->host_id) == 0) {
        named = true;
        if (h.main_active != 1 && h.standby_host && h.standby_active == 1) to = h.standby_host;
      } else if (h.standby_host && std::strcmp(h.standby_host, dest->host_id) == 0) {
        named = true;
        if (h.standby_active != 1 && h.main_host && h.main_active == 1) to = h.main_host;
      }
      if (to) {
        const size_t n = std::strlen(to) + 1;
        char *copy = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
        if (!copy) {
          rc = NBX_ERR_RES_UNAVAILABLE;
        } else {
          std::memcpy(copy, to, n);
          vx_mp_free(dest->host_id);
          dest->host_id = copy;
        }
      }
      const int urc = HXL_mutex_unlock(&h.mutex);
      if (rc == 0) rc = urc;
      if (named || rc != 0) break;
    }
  }
  return rc;
}

void finish(int rc) {
  if (rc != 0) hxlc::reportErrors();
}

}  // namespace

namespace hxlc {

bool putElem(SDK_queue_elem *e) {
  if (HXL_timed_pv_rp_lock(&SDKqueue_pv_r, kForever) != 0) return false;
  if (e->type != AP_CONNECTION_BROKEN_TO_HXL) {
    for (Waiter *w = g_waiters; w; w = w->next)
      if (SDKqueue_cmpfunc(e, w->key) == 1) {
        unlistWaiter(w);
        w->handed = e;
        wake(w, kHanded);
        HXL_timed_pv_rp2_unlock(&SDKqueue_pv_r);
        return true;
      }
  }
  if (HXL_putMsgQueue(e, &SDKqueue) != 0) {
    HXL_timed_pv_rp2_unlock(&SDKqueue_pv_r);
    return false;
  }
  for (Waiter *w = g_waiters, *next = nullptr; w; w = next) {
    next = w->next;
    if (SDKqueue_cmpfunc(e, w->key) == 1) {
      unlistWaiter(w);
      wake(w, kLookAgain);
    }
  }
  HXL_timed_pv_rp_unlock(&SDKqueue_pv_r);
  return true;
}

void registerHandle(const _vx_handle_in *h) {
  std::lock_guard<std::mutex> lk(g_handleMutex);
  g_handles->insert(h);
}

void forgetHandle(const _vx_handle_in *h) {
  std::lock_guard<std::mutex> lk(g_handleMutex);
  g_handles->erase(h);
}

bool isLiveHandle(const _vx_handle_in *h) {
  std::lock_guard<std::mutex> lk(g_handleMutex);
  return g_handles->count(h) != 0;
}

void releaseHandle(_vx_handle_in *h) {
  if (!h) return;
  forgetHandle(h);
  vx_mp_free(h->src_token_str);
  h->src_token_str = nullptr;
  std::memset(h, 0xA3, 4);
  vx_mp_free(h);
}

}  // namespace hxlc

extern "C" int32_t HXL_SDK_threadId(void) {
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
  return t_threadId;
}

extern "C" int MR_requestIn(_token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *req, uint16_t priority,
                            uint16_t security, int32_t timeout, uint16_t *replySecurity, uint16_t *replyType,
                            uint16_t *replyVersion, MsgbufDesc **replyBuf) {
  if (!dest || HXL_chkToken(dest) != 1 || priority > 5 || security > 5 || type == 0 || !validTimeout(timeout) ||
      !replyType || !replyVersion || !replyBuf) {
    FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
    finish(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  if (!hxlc::connected()) {
    FAIL_NEW(NBX_ERR_NOT_CONNECTED);
    finish(NBX_ERR_NOT_CONNECTED);
    return NBX_ERR_NOT_CONNECTED;
  }
  if (replySecurity) *replySecurity = 0;
  *replyType = 0;
  *replyVersion = 0;
  *replyBuf = nullptr;
  int rc = checkPolicy(dest, type);
  if (rc != 0) {
    FAIL_ADD(rc);
    finish(rc);
    return rc;
  }
  char *dst = nullptr;
  if (HXL_Token2Str(dest, &dst) != 0) {
    FAIL_ADD(NBX_ERR_RES_UNAVAILABLE);
    finish(NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  _vx_handle_in key;
  std::memset(&key, 0, sizeof key);
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  key.handle_ver = 1;
  key.expire_time = timeout == -1 ? -1 : static_cast<int32_t>(now + static_cast<uint32_t>(timeout));
  key.thread_id = HXL_SDK_threadId();
  key.send_time = now;
  rc = buildAndWrite(dst, HXL_KIND_REQUEST, type, version, req, priority, security, &key);
  vx_mp_free(dst);
  if (rc == 0) {
    SDK_queue_elem *e = nullptr;
    rc = waitFor(&key, timeout, &e);
    if (rc == 0) {
      if (e->type == AP_CONNECTION_BROKEN_TO_HXL) {
        *replyType = e->type;
        *replyVersion = e->version;
        requeue(e);
        e = nullptr;
        rc = FAIL_NEW(NBX_ERR_CONNECTION_BROKEN);
      } else if (e->type == MU_DESTINATION_ERROR) {
        rc = FAIL_ADD(NBX_ERR_DESTINATION_ERROR);
      } else if (e->type == HXL_SDK_ERROR_REPORT) {
        rc = NBX_ERR_LOCAL_HXL_INTERNAL;
      } else {
        if (replySecurity) *replySecurity = e->security;
        *replyType = e->type;
        *replyVersion = e->version;
        *replyBuf = e->buffer;
        e->buffer = nullptr;
      }
      if (e) SDKqueue_dropobj(e);
    }
  }
  finish(rc);
  return rc;
}

extern "C" int MR_replyIn(_vx_handle_in *handle, uint16_t type, uint16_t version, MsgbufDesc *buf,
                          uint16_t priority, uint16_t security) {
  // A handle that was not handed out, or already released, is not read.
  if (!handle || !hxlc::isLiveHandle(handle) || reinterpret_cast<const unsigned char *>(handle)[0] == 0xA3 ||
      !buf || priority > 5 || security > 5 || type == 0 || HXL_chkHandleMd5(handle) != 1) {
    FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
    finish(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  if (!hxlc::connected()) {
    FAIL_NEW(NBX_ERR_NOT_CONNECTED);
    finish(NBX_ERR_NOT_CONNECTED);
    return NBX_ERR_NOT_CONNECTED;
  }
  char *dst = handle->src_token_str;
  handle->src_token_str = nullptr;
  const int rc = buildAndWrite(dst, HXL_KIND_REPLY, type, version, buf, priority, security, handle);
  vx_mp_free(dst);
  hxlc::releaseHandle(handle);
  finish(rc);
  return rc;
}

extern "C" int MR_sendMessageIn(_token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *buf,
                                uint16_t priority, uint16_t security) {
  if (!dest || HXL_chkToken(dest) != 1 || !buf || priority > 5 || security > 5 || type == 0) {
    FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
    finish(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  if (!hxlc::connected()) {
    FAIL_NEW(NBX_ERR_NOT_CONNECTED);
    finish(NBX_ERR_NOT_CONNECTED);
    return NBX_ERR_NOT_CONNECTED;
  }
  int rc = checkPolicy(dest, type);
  if (rc != 0) {
    FAIL_ADD(rc);
    finish(rc);
    return rc;
  }
  if ((rc = redirect(dest)) != 0) {
    FAIL_ADD(rc);
    finish(rc);
    return rc;
  }
  char *dst = nullptr;
  if (HXL_Token2Str(dest, &dst) != 0) {
    FAIL_ADD(NBX_ERR_RES_UNAVAILABLE);
    finish(NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  rc = buildAndWrite(dst, HXL_KIND_ONEWAY, type, version, buf, priority, security, nullptr);
  vx_mp_free(dst);
  // A failed write reports the write's own result.
  if (rc == NBX_ERR_CONNECTION_BROKEN) rc = NBX_ERROR;
  finish(rc);
  return rc;
}

extern "C" int MR_receive(int32_t timeout, uint16_t *type, uint16_t *version, MsgbufDesc **buf, _token_in **source,
                          uint16_t *security, _vx_handle_in **handle) {
  if (timeout < -1 || timeout > kForever || !type || !version || !buf || !source || !security || !handle) {
    FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
    finish(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  // After a break or a disconnect the queue holds the notice that says so.
  if (!hxlc::connected() && !hxlc::wasConnected()) {
    FAIL_NEW(NBX_ERR_NOT_CONNECTED);
    finish(NBX_ERR_NOT_CONNECTED);
    return NBX_ERR_NOT_CONNECTED;
  }
  *type = 0;
  *version = 0;
  *buf = nullptr;
  *source = nullptr;
  *security = 0;
  *handle = nullptr;
  SDK_queue_elem *e = nullptr;
  int rc = timeout == 0 ? FAIL_NEW(NBX_ERR_TIMEOUT) : waitFor(nullptr, timeout, &e);
  if (rc == 0) {
    if (e->type == AP_CONNECTION_BROKEN_TO_HXL) {
      *type = e->type;
      *version = e->version;
      requeue(e);
      rc = FAIL_NEW(NBX_ERR_CONNECTION_BROKEN);
    } else {
      *source = e->source;
      *security = e->security;
      *type = e->type;
      *version = e->version;
      *buf = e->buffer;
      if (e->kind == HXL_KIND_REQUEST) *handle = e->handle;
      e->source = nullptr;
      e->buffer = nullptr;
      if (e->kind == HXL_KIND_REQUEST) e->handle = nullptr;
      SDKqueue_dropobj(e);
    }
  }
  finish(rc);
  return rc;
}

namespace {
// The public forms: reserved types and priority 0 are the library's.
int publicCheck(uint16_t type, uint16_t priority) {
  if (chkSystemMsg(type) == 1) return NBX_ERR_PROHIBIT_MSG_TYPE;
  if (priority == 0) return NBX_ERR_ILLEGAL_PARAM;
  return 0;
}

int publicResult(int rc, const char *file, int line) {
  if (rc != 0) {
    NBX_recordError(1, rc, 0, file, line);
    hxlc::reportErrors();
  }
  return rc;
}
}  // namespace

extern "C" int MR_request(_token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *req, uint16_t priority,
                          uint16_t security, int32_t timeout, uint16_t *replySecurity, uint16_t *replyType,
                          uint16_t *replyVersion, MsgbufDesc **replyBuf) {
  int rc = publicCheck(type, priority);
  if (rc == 0)
    rc = MR_requestIn(dest, type, version, req, priority, security, timeout, replySecurity, replyType, replyVersion,
                      replyBuf);
  return publicResult(rc, __FILE_NAME__, __LINE__);
}

extern "C" int MR_reply(_vx_handle_in *handle, uint16_t type, uint16_t version, MsgbufDesc *buf, uint16_t priority,
                        uint16_t security) {
  int rc = publicCheck(type, priority);
  if (rc == 0) rc = MR_replyIn(handle, type, version, buf, priority, security);
  return publicResult(rc, __FILE_NAME__, __LINE__);
}

extern "C" int MR_sendMessage(_token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *buf, uint16_t priority,
                              uint16_t security) {
  int rc = publicCheck(type, priority);
  if (rc == 0) rc = MR_sendMessageIn(dest, type, version, buf, priority, security);
  return publicResult(rc, __FILE_NAME__, __LINE__);
}

extern "C" int MR_sendFile(_token_in *dest, const char *path, uint16_t type, uint16_t version, MsgbufDesc *buf,
                           uint16_t security) {
  if (!dest || HXL_chkToken(dest) != 1 || !path || !buf || security > 5 || type == 0) {
    FAIL_NEW(NBX_ERR_ILLEGAL_PARAM);
    finish(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  if (!hxlc::connected()) {
    FAIL_NEW(NBX_ERR_NOT_CONNECTED);
    finish(NBX_ERR_NOT_CONNECTED);
    return NBX_ERR_NOT_CONNECTED;
  }
  // Files leave only through the daemon of the host that holds them.
  if (hxlc::remote_conn_flag == 1) {
    FAIL_NEW(NBX_ERR_NOT_IMPLEMENTED);
    finish(NBX_ERR_NOT_IMPLEMENTED);
    return NBX_ERR_NOT_IMPLEMENTED;
  }
  int rc = checkPolicy(dest, type);
  if (rc != 0) {
    FAIL_ADD(rc);
    finish(rc);
    return rc;
  }
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    FAIL_NEW(NBX_ERR_FILE_OPEN);
    finish(NBX_ERR_FILE_OPEN);
    return NBX_ERR_FILE_OPEN;
  }
  std::fclose(f);
  if ((rc = redirect(dest)) != 0) {
    FAIL_ADD(rc);
    finish(rc);
    return rc;
  }
  const unsigned char *bytes = nullptr;
  uint32_t n = 0;
  char *dst = nullptr, *src = copySelfText(), *daemon = nullptr;
  HXL_mutex_lock(&hxl_token_mutex);
  if (hxl_token_str) {
    const size_t m = std::strlen(hxl_token_str) + 1;
    daemon = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(m)));
    if (daemon) std::memcpy(daemon, hxl_token_str, m);
  }
  HXL_mutex_unlock(&hxl_token_mutex);
  MsgbufDesc *payload = nullptr;
  if (payloadOf(buf, &bytes, &n) != 0) rc = NBX_ERR_ILLEGAL_PARAM;
  else if (!src || !daemon) rc = NBX_ERR_NOT_CONNECTED;
  else if (HXL_Token2Str(dest, &dst) != 0 || NBX_allocMsgbuf(&payload, n + 600) != 0) rc = NBX_ERR_RES_UNAVAILABLE;
  else if (NBX_putBufString(dst, payload) != 0 || NBX_putBufString(src, payload) != 0 ||
           NBX_putBufString(path, payload) != 0 || NBX_putBufUint2(type, payload) != 0 ||
           NBX_putBufUint2(version, payload) != 0 || (n > 0 && NBX_putBufStringL(bytes, n, payload) != 0))
    rc = NBX_ERR_RES_UNAVAILABLE;
  if (rc == 0) rc = buildAndWrite(daemon, HXL_KIND_ONEWAY, MR_SEND_FILE, 1, payload, 1, security, nullptr);
  else NBX_ERR_INITIAL(rc);
  if (payload) NBX_freeMsgbuf(payload);
  vx_mp_free(dst);
  vx_mp_free(src);
  vx_mp_free(daemon);
  finish(rc);
  return rc;
}
