// The fragmentation layer: single segments, split into windowed transfers,
// classification of arriving segments, the two transfer threads and
// reassembly.
#include <malloc.h>
#include <sys/random.h>

#include <cstdarg>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

// The end-to-end layer is a separate part of the daemon; where it is not
// linked in, what would go to it is dropped.
#pragma weak HXL_E2Ereceive

FLWindow *sendWindows = nullptr;
FLWindow *recvWindows = nullptr;
pthread_mutex_t sendWindows_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t recvWindows_mutex = PTHREAD_MUTEX_INITIALIZER;
HXL_msg_queue notify_queue, ASMqueue;
HXL_timed_pv notify_queue_pv, ASMqueue_pv;
uint32_t fl_transfer_counter = 0;
time_t (*hxl_fl_clock)(void) = nullptr;

namespace {

pthread_mutex_t counter_mutex = PTHREAD_MUTEX_INITIALIZER;

uint32_t now() { return static_cast<uint32_t>(hxl_fl_clock ? hxl_fl_clock() : std::time(nullptr)); }

int failAt(int code, int line) {
  NBX_recordError(1, code, 0, __FILE_NAME__, line);
  return code;
}
#define FAIL(c) failAt((c), __LINE__)

char *copyText(const char *s) {
  const size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (p) std::memcpy(p, s, n);
  return p;
}

void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) {
  if (!HXL_infoLogOpen()) return;  // nothing to format for
  char line[600];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  HXL_LOGINFO(line);
}

void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *fmt, ...) {
  char line[600];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  HXL_LOGWARN(line);
}

void freeSegment(FLSegment *s) {
  if (!s) return;
  if (s->buf) NBX_freeMsgbuf(s->buf);
  vx_mp_free(s);
}

FLSegment *newEvent(uint16_t type, uint32_t ipv4, uint32_t counter, uint32_t time) {
  auto *s = static_cast<FLSegment *>(vx_mp_malloc(sizeof(FLSegment)));
  if (!s) return nullptr;
  std::memset(s, 0, sizeof *s);
  s->type = type;
  s->ipv4 = ipv4;
  s->counter = counter;
  s->time = time;
  return s;
}

int putQueue(HXL_msg_queue *q, HXL_timed_pv *pv, FLSegment *s) {
  int rc = HXL_timed_pv_p_lock(pv, static_cast<int32_t>(FL_FAR_FUTURE));
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  rc = HXL_putMsgQueue(s, q);
  if (rc != 0) {
    HXL_timed_pv_p2_unlock(pv);
    return FAIL(rc);
  }
  rc = HXL_timed_pv_p_unlock(pv);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return rc;
}

void appendWindow(FLWindow *w, FLWindow **head, pthread_mutex_t *m) {
  pthread_mutex_lock(m);
  FLWindow **p = head;
  while (*p) p = &(*p)->next;
  w->next = nullptr;
  *p = w;
  pthread_mutex_unlock(m);
}

// The head is read under m: other threads add and drop windows.
FLWindow *findWindow(FLWindow *const *head, pthread_mutex_t *m, uint32_t ipv4, uint32_t counter, uint32_t time) {
  pthread_mutex_lock(m);
  FLWindow *w = *head;
  while (w && !(w->ipv4 == ipv4 && w->counter == counter && w->time == time)) w = w->next;
  pthread_mutex_unlock(m);
  return w;
}

void dropWindow(FLWindow *w, FLWindow **head, pthread_mutex_t *m) {
  pthread_mutex_lock(m);
  unlinkFLWindow(w, head);
  pthread_mutex_unlock(m);
  freeFLWindow(w);
}

// The consumer step of one of the queues: an element, or a TIMER event for
// the kept key when the wait runs out.
int takeOrTimer(HXL_msg_queue *q, HXL_timed_pv *pv, uint32_t deadline, const uint32_t key[3], FLSegment **out) {
  *out = nullptr;
  const uint32_t t = now();
  int32_t wait = deadline > t ? static_cast<int32_t>(deadline - t) : 0;
  int rc = HXL_timed_pv_v_lock(pv, wait);
  if (rc == NBX_ERR_TIMEOUT) {
    clearErrStack();
    *out = newEvent(FL_TIMER, key[0], key[1], key[2]);
    return *out ? 0 : FAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  void *e = nullptr;
  rc = HXL_getMsgQueue(&e, nullptr, nullptr, q);
  if (rc != 0) {
    HXL_timed_pv_v2_unlock(pv);
    return FAIL(rc);
  }
  rc = HXL_timed_pv_v_unlock(pv);
  *out = static_cast<FLSegment *>(e);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return 0;
}

// Reads a BEGIN's payload; refuses sizes that cannot describe a transfer.
bool readBegin(FLSegment *seg, char **host, uint16_t *segSize, uint32_t *timeout, uint16_t *ack, uint32_t *total) {
  *host = nullptr;
  if (!seg->buf) return false;
  if (NBX_getBufString(host, seg->buf) != 0 || NBX_getBufUint2(segSize, seg->buf) != 0 ||
      NBX_getBufUint4(timeout, seg->buf) != 0 || NBX_getBufUint2(ack, seg->buf) != 0 ||
      NBX_getBufUint4(total, seg->buf) != 0) {
    clearErrStack();
    vx_mp_free(*host);
    *host = nullptr;
    return false;
  }
  const uint32_t data = *segSize > 20 ? *segSize - 20u : 0;
  const bool ok = data > 0 && *total != 0 && *total <= HXL_MAX_MSG_LEN &&
                  uint32_t((uint64_t(*total) + data - 1) / data) == seg->count && seg->count > 0;
  if (!ok) {
    vx_mp_free(*host);
    *host = nullptr;
  }
  return ok;
}

int reassemble(FLWindow *w) {
  // Every byte of the block is written below: no need to clear it first.
  auto *bytes = w->totalLength ? static_cast<unsigned char *>(vx_mp_malloc(w->totalLength)) : nullptr;
  if (!bytes) return FAIL(NBX_ERR_BUF_MEM_AllOC_FAILED);
  uint32_t have = 0;
  for (uint32_t i = 0; i < w->count; ++i) {
    const FLSlot &s = w->slots[i];
    const uint32_t n = s.bytes ? s.length : 0;
    // exactly the announced total goes up, whatever the slots hold
    const uint32_t take = n < w->totalLength - have ? n : w->totalLength - have;
    if (take) std::memcpy(bytes + have, s.bytes, take);
    have += take;
  }
  if (have != w->totalLength) {
    vx_mp_free(bytes);
    return FAIL(NBX_ERROR);
  }
  MsgbufDesc *d = nullptr;
  int rc = NBX_attachMsgbufDesc(&d, bytes, have);
  if (rc != 0) {
    vx_mp_free(bytes);
    return rc;
  }
  if (!HXL_E2Ereceive) {
    NBX_freeMsgbuf(d);
    return FAIL(NBX_ERROR);
  }
  rc = HXL_E2Ereceive(d, w->transferSecurity);  // takes d on every return
  if (rc != 0) NBX_ERR_INHERENT(rc);
  return rc;
}

}  // namespace

extern "C" {

int FL_putSegHeader(MsgbufDesc *d, uint16_t type, uint32_t ipv4, uint32_t counter, uint32_t time,
                    uint16_t sequence, uint16_t count) {
  int rc;
  if ((rc = NBX_putBufUint2(20, d)) != 0 || (rc = NBX_putBufUint2(FL_SEG_FORMAT, d)) != 0 ||
      (rc = NBX_putBufUint2(type, d)) != 0 || (rc = NBX_putBufUint4(ipv4, d)) != 0 ||
      (rc = NBX_putBufUint4(counter, d)) != 0 || (rc = NBX_putBufUint4(time, d)) != 0 ||
      (rc = NBX_putBufUint2(sequence, d)) != 0 || (rc = NBX_putBufUint2(count, d)) != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  return 0;
}

int allocFLWindow(uint32_t count, FLWindow **w) {
  if (!w) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *w = nullptr;
  auto *r = static_cast<FLWindow *>(vx_mp_malloc(sizeof(FLWindow)));
  if (!r) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  std::memset(r, 0, sizeof *r);
  if (count) {
    const uint64_t bytes = uint64_t(count) * sizeof(FLSlot);
    r->slots = bytes <= 0xFFFFFFFFu ? static_cast<FLSlot *>(vx_mp_malloc(static_cast<uint32_t>(bytes))) : nullptr;
    if (!r->slots) {
      vx_mp_free(r);
      return FAIL(NBX_ERR_RES_UNAVAILABLE);
    }
    std::memset(r->slots, 0, static_cast<size_t>(bytes));
  }
  r->count = static_cast<uint16_t>(count);
  *w = r;
  return 0;
}

int freeFLWindow(FLWindow *w) {
  if (!w) return 0;
  vx_mp_free(w->hop);
  vx_mp_free(w->peer);
  if (w->slots)
    for (uint32_t i = 0; i < w->count; ++i) vx_mp_free(w->slots[i].bytes);
  vx_mp_free(w->slots);
  vx_mp_free(w);
  return 0;
}

int unlinkFLWindow(FLWindow *w, FLWindow **head) {
  if (!w || !head) return 0;
  for (FLWindow **p = head; *p; p = &(*p)->next)
    if (*p == w) {
      *p = w->next;
      w->next = nullptr;
      break;
    }
  return 0;
}

void HXL_keepMessageMemory(void) {
  // Messages of a few MB come from the heap, and freed heap stays with the
  // process up to the largest message: a transfer's slots and reassembly no
  // longer cost a page fault per 4 KB each time.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, HXL_MAX_MSG_LEN);
}

int HXL_initFragmentation(void) {
  int rc;
  HXL_keepMessageMemory();
  std::memset(&notify_queue, 0, sizeof notify_queue);
  std::memset(&ASMqueue, 0, sizeof ASMqueue);
  if ((rc = HXL_initMsgQueue(&notify_queue)) != 0 || (rc = HXL_initMsgQueue(&ASMqueue)) != 0 ||
      (rc = HXL_timed_pv_init(&notify_queue_pv, FL_QUEUE_CAPACITY, 0)) != 0 ||
      (rc = HXL_timed_pv_init(&ASMqueue_pv, FL_QUEUE_CAPACITY, 0)) != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  // The counter is part of every transfer key: start it where no other daemon run would.
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    FILE *f = std::fopen("/dev/urandom", "rb");
    if (!f || std::fread(&seed, sizeof seed, 1, f) != 1) {
      if (f) std::fclose(f);
      return FAIL(NBX_ERROR);
    }
    std::fclose(f);
  }
  pthread_mutex_lock(&counter_mutex);
  fl_transfer_counter = seed;
  pthread_mutex_unlock(&counter_mutex);
  pthread_t t;
  if ((rc = HXL_thread_create(HXL_FLReceive_thr, nullptr, &t)) != 0 ||
      (rc = HXL_thread_create(HXL_FLSend_thr, nullptr, &t)) != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  return 0;
}

int HXL_disassemble(const char *nextHop, const char *dest, uint16_t security, int splitAllowed, int addHeader,
                    uint32_t newHeader, uint16_t priority, uint16_t transport, uint32_t startTime,
                    uint32_t lifetime, MsgbufDesc *msg) {
  if (!nextHop || !dest || !msg || NBX_checkMsgbuf(msg, __FILE_NAME__, __LINE__) != 0) {
    return FAIL(NBX_ERR_ILLEGAL_PARAM);
  }
  info("[DownIn FragmentLayer] (To=%.400s Pri=%d)", dest, priority);
  const uint32_t segSize = fl_seg_size;
  // A segment size of 20 or less leaves no room for data: such a layer does not split.
  const uint32_t dataSize = segSize > 20 ? segSize - 20 : 0;
  const auto len = static_cast<uint32_t>(msg->end - msg->cursor);
  const bool split = splitAllowed && dataSize > 0 && len > dataSize;
  if (!split) {
    void *bytes = nullptr;
    uint32_t blen = 0;
    int rc;
    if (addHeader) {
      MsgbufDesc *d = nullptr;
      rc = NBX_allocMsgbuf(&d, FL_SEG_HEADER_LEN + len);
      if (rc == 0) rc = FL_putSegHeader(d, FL_SINGLE, 0, 0, 0, 1, 1);
      if (rc == 0 && len) rc = NBX_putBufStringL(msg->cursor, len, d);
      if (rc != 0) {
        if (d) NBX_freeMsgbuf(d);
        HXL_LOGINFO("[ErrAt FragmentLayer]");
        NBX_ERR_INHERENT(rc);
        return rc;
      }
      NBX_detachMsgbufDesc(d, &bytes, &blen);
    } else {
      NBX_resetMsgbufDesc(msg);
      NBX_detachMsgbufDesc(msg, &bytes, &blen);
    }
    HXL_LOGINFO("HXL_disassemble: Call HXL_enqueue()");
    rc = HXL_enqueue(nextHop, dest, security, newHeader, priority, transport, startTime,
                     static_cast<int32_t>(lifetime), bytes, blen);
    if (rc != 0) {
      vx_mp_free(bytes);  // not queued: the bytes are ours to drop
      clearErrStack();
    }
    HXL_LOGINFO("[DownOut FragmentLayer]");
    return 0;
  }
  const uint64_t count = (uint64_t(len) + dataSize - 1) / dataSize;
  if (count > 0xFFFFu) {
    HXL_LOGINFO("[ErrAt FragmentLayer]");
    return FAIL(NBX_ERR_ILLEGAL_PARAM);
  }
  FLWindow *w = nullptr;
  int rc = allocFLWindow(static_cast<uint32_t>(count), &w);
  if (rc == 0) {
    w->hop = copyText(nextHop);
    w->peer = copyText(dest);
    if (!w->hop || !w->peer) rc = FAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    const uint32_t off = i * dataSize;
    const uint32_t n = len - off < dataSize ? len - off : dataSize;
    w->slots[i].bytes = static_cast<unsigned char *>(vx_mp_malloc(n));
    if (!w->slots[i].bytes) {
      rc = FAIL(NBX_ERR_RES_UNAVAILABLE);
      break;
    }
    std::memcpy(w->slots[i].bytes, msg->cursor + off, n);
    w->slots[i].length = static_cast<uint16_t>(n);
  }
  if (rc != 0) {
    HXL_LOGINFO("[ErrAt FragmentLayer]");
    freeFLWindow(w);
    return rc;
  }
  const uint32_t t = now();
  w->security = security;
  w->priority = priority;
  w->transport = transport;
  w->startTime = startTime;
  w->lifetime = lifetime;
  w->totalLength = len;
  w->ipv4 = getIPAddr();
  pthread_mutex_lock(&counter_mutex);
  w->counter = ++fl_transfer_counter;
  pthread_mutex_unlock(&counter_mutex);
  w->time = t;
  w->segmentSize = static_cast<uint16_t>(segSize);
  w->timeout = static_cast<uint32_t>(fl_default_timeout);
  w->ackFlag = fl_ack_flag ? 1 : 0;
  w->windowSize = w->ackFlag ? fl_window_size : w->count;
  w->state = 0;
  w->deadline = t + FL_FAR_FUTURE;
  w->currentTimeout = w->timeout;
  w->retries = 0;
  appendWindow(w, &sendWindows, &sendWindows_mutex);
  FLSegment *start = newEvent(FL_START, w->ipv4, w->counter, w->time);
  rc = start ? putQueue(&notify_queue, &notify_queue_pv, start) : FAIL(NBX_ERR_RES_UNAVAILABLE);
  if (rc != 0) {
    HXL_LOGINFO("[ErrAt FragmentLayer]");
    vx_mp_free(start);
    dropWindow(w, &sendWindows, &sendWindows_mutex);
    return rc;
  }
  HXL_LOGINFO("[EndAt FragmentLayer]");
  return 0;
}

int HXL_assemble(MsgbufDesc *msg, uint16_t security) {
  HXL_LOGINFO("[UpIn DefragmentLayer]");
  if (!msg || NBX_checkMsgbuf(msg, __FILE_NAME__, __LINE__) != 0) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  auto *s = static_cast<FLSegment *>(vx_mp_malloc(sizeof(FLSegment)));
  if (!s) {
    NBX_freeMsgbuf(msg);
    return FAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  std::memset(s, 0, sizeof *s);
  uint16_t hl = 0;
  int rc;
  if ((rc = NBX_getBufUint2(&hl, msg)) != 0 || (rc = NBX_getBufUint2(&s->format, msg)) != 0 ||
      (rc = NBX_getBufUint2(&s->type, msg)) != 0 || (rc = NBX_getBufUint4(&s->ipv4, msg)) != 0 ||
      (rc = NBX_getBufUint4(&s->counter, msg)) != 0 || (rc = NBX_getBufUint4(&s->time, msg)) != 0 ||
      (rc = NBX_getBufUint2(&s->sequence, msg)) != 0 || (rc = NBX_getBufUint2(&s->count, msg)) != 0 ||
      (hl > 20 && (rc = NBX_skipBuf(hl - 20u, msg)) != 0)) {
    NBX_ERR_INHERENT(rc);
    info("[ErrAt DefragmentLayer] (ret_code=%d)", rc);
    vx_mp_free(s);
    NBX_freeMsgbuf(msg);
    return rc;
  }
  s->security = security;
  s->buf = msg;
  info("Fragmentation: Assemble Received (%u,%u,%u-%d)", s->ipv4, s->counter, s->time, s->type);
  switch (s->type) {
    case FL_SINGLE: {
      HXL_LOGINFO("HXL_assemble: only one seg, call HXL_E2Ereceive");
      HXL_LOGINFO("[UpOut DefragmentLayer]");
      vx_mp_free(s);
      if (!HXL_E2Ereceive) {
        NBX_freeMsgbuf(msg);
        return FAIL(NBX_ERROR);
      }
      rc = HXL_E2Ereceive(msg, security);  // takes msg on every return
      if (rc != 0) NBX_ERR_INHERENT(rc);
      return rc;
    }
    case FL_BEGINACK:
    case FL_ACK:
    case FL_NACK:
    case FL_FINISHACK:
      HXL_LOGINFO("HXL_assemble: got an ACK seg, put to notify_queue");
      rc = putQueue(&notify_queue, &notify_queue_pv, s);
      break;
    case FL_BEGIN:
    case FL_DATA:
    case FL_FINISH:
      HXL_LOGINFO("HXL_assemble: got an DATA seg, put to ASMqueue");
      rc = putQueue(&ASMqueue, &ASMqueue_pv, s);
      break;
    default: {
      char loc[200];
      std::snprintf(loc, sizeof loc, "Drop strange segment, [%s(%d)]", __FILE_NAME__, __LINE__);
      setInitialError(NBX_ERROR, loc);
      rc = NBX_ERROR;
    }
  }
  if (rc != 0) {
    info("[ErrAt DefragmentLayer] (ret_code=%d)", rc);
    freeSegment(s);
    return rc;
  }
  HXL_LOGINFO("[EndAt DefragmentLayer]");
  return 0;
}

void FL_nearestDeadline(FLWindow *const *head, pthread_mutex_t *m, int skipZero, uint32_t t, uint32_t *deadline,
                        uint32_t key[3]) {
  const uint64_t limit = uint64_t(t) + FL_FAR_FUTURE;
  uint64_t best = limit;
  key[0] = key[1] = key[2] = 0;
  pthread_mutex_lock(m);
  for (FLWindow *w = *head; w; w = w->next) {
    if (skipZero && w->deadline == 0) continue;
    if (w->deadline < best) {
      best = w->deadline;
      key[0] = w->ipv4;
      key[1] = w->counter;
      key[2] = w->time;
    }
  }
  pthread_mutex_unlock(m);
  *deadline = static_cast<uint32_t>(best);
}

int FL_receivePass(FLSegment *seg) {
  FLWindow *w = nullptr;
  int rc = 0;
  if (seg->type == FL_BEGIN) {
    if (findWindow(&recvWindows, &recvWindows_mutex, seg->ipv4, seg->counter, seg->time)) {
      warn("Fragmentation: Drop a duplicate BEGIN");
      return 0;
    }
    char *host = nullptr;
    uint16_t segSize = 0, ack = 0;
    uint32_t timeout = 0, total = 0;
    if (!readBegin(seg, &host, &segSize, &timeout, &ack, &total)) {
      warn("Fragmentation: Drop a strange segment(type=%d)", seg->type);
      return 0;
    }
    rc = allocFLWindow(seg->count, &w);
    if (rc != 0) {
      vx_mp_free(host);
      return rc;
    }
    const uint32_t t = now();
    w->peer = host;
    w->segmentSize = segSize;
    w->timeout = timeout;
    w->ackFlag = ack ? 1 : 0;
    w->totalLength = total;
    w->transport = 1;
    w->lifetime = 0xFFFFFFFFu;
    w->ipv4 = seg->ipv4;
    w->counter = seg->counter;
    w->time = seg->time;
    w->nextExpected = 1;
    w->deadline = t + timeout;
    w->currentTimeout = timeout;
    w->state = 2;
    w->transferSecurity = seg->security;
    appendWindow(w, &recvWindows, &recvWindows_mutex);
  } else {
    w = findWindow(&recvWindows, &recvWindows_mutex, seg->ipv4, seg->counter, seg->time);
    if (!w) {
      warn("Fragmentation: Drop a strange segment(type=%d)", seg->type);
      return 0;
    }
    if (seg->type != FL_TIMER && seg->security != w->transferSecurity) {
      warn("Fragmentation: security level mismatch");
      return 0;
    }
  }
  int32_t action = FL_ACTION_NONE;
  rc = HXL_SW_receive(w, seg, &action);
  if (rc != 0) {
    dropWindow(w, &recvWindows, &recvWindows_mutex);
    return rc;
  }
  if (action == FL_ACTION_FINISHED) {
    // Handed up or not, the window is done: kept, it would complete again and again.
    rc = reassemble(w);
    dropWindow(w, &recvWindows, &recvWindows_mutex);
  } else if (action == FL_ACTION_GIVEN_UP) {
    dropWindow(w, &recvWindows, &recvWindows_mutex);
  }
  return rc;
}

int FL_sendPass(FLSegment *seg) {
  FLWindow *w = findWindow(&sendWindows, &sendWindows_mutex, seg->ipv4, seg->counter, seg->time);
  if (!w) {
    warn("Fragmentation: Notify and Windows do not match");
    return 0;
  }
  int32_t action = FL_ACTION_NONE;
  const int rc = HXL_SW_send(w, seg, &action);
  if (rc != 0 || action == FL_ACTION_FINISHED || action == FL_ACTION_GIVEN_UP)
    dropWindow(w, &sendWindows, &sendWindows_mutex);
  return rc;
}

// A window thread's loop: each element of its queue through its pass, and a
// timer event when the nearest deadline of its windows comes first.
[[noreturn]] static void serveWindows(HXL_msg_queue *q, HXL_timed_pv *pv, int (*pass)(FLSegment *),
                                      FLWindow *const *windows, pthread_mutex_t *m, int skipZero) {
  uint32_t deadline = now() + FL_FAR_FUTURE, key[3] = {0, 0, 0};
  for (;;) {
    FLSegment *seg = nullptr;
    int rc = takeOrTimer(q, pv, deadline, key, &seg);
    if (rc == 0) rc = pass(seg);
    freeSegment(seg);
    if (rc != 0) printErrStack();
    clearErrStack();
    FL_nearestDeadline(windows, m, skipZero, now(), &deadline, key);
  }
}

void *HXL_FLReceive_thr(void *) {
  serveWindows(&ASMqueue, &ASMqueue_pv, FL_receivePass, &recvWindows, &recvWindows_mutex, 0);
  return nullptr;
}

void *HXL_FLSend_thr(void *) {
  serveWindows(&notify_queue, &notify_queue_pv, FL_sendPass, &sendWindows, &sendWindows_mutex, 1);
  return nullptr;
}

}  // extern "C"
