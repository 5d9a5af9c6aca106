// Fuzz target: a run of arbitrary segments (each a 2-byte big-endian length
// and that many bytes) through HXL_assemble and the receive side, with a
// window stand-in that files DATA and finishes when every slot is full; what
// is reassembled goes to the real end-to-end layer (one receive thread).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

extern "C" int HXL_SW_send(FLWindow *, FLSegment *, int32_t *action) {
  *action = FL_ACTION_NONE;
  return 0;
}

extern "C" int HXL_SW_receive(FLWindow *w, FLSegment *e, int32_t *action) {
  *action = FL_ACTION_NONE;
  if (e->type == FL_DATA && e->buf && e->sequence >= 1 && e->sequence <= w->count) {
    FLSlot &s = w->slots[e->sequence - 1];
    if (s.bytes) return 0;
    const auto n = static_cast<uint32_t>(e->buf->end - e->buf->cursor);
    s.bytes = static_cast<unsigned char *>(vx_mp_malloc(n ? n : 1));
    std::memcpy(s.bytes, e->buf->cursor, n);
    s.length = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
    bool all = true;
    for (uint32_t i = 0; i < w->count; ++i) all = all && w->slots[i].bytes;
    if (all) *action = FL_ACTION_FINISHED;
  }
  if (e->type == FL_FINISH) *action = FL_ACTION_GIVEN_UP;
  return 0;
}

namespace {

FLSegment *pop(HXL_msg_queue *q, HXL_timed_pv *pv) {
  if (pv->cur_size == 0) return nullptr;
  void *e = nullptr;
  HXL_timed_pv_v_lock(pv, 1);
  HXL_getMsgQueue(&e, nullptr, nullptr, q);
  HXL_timed_pv_v_unlock(pv);
  return static_cast<FLSegment *>(e);
}

void freeSeg(FLSegment *s) {
  if (s->buf) NBX_freeMsgbuf(s->buf);
  vx_mp_free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    HXL_initMsgQueue(&notify_queue);
    HXL_initMsgQueue(&ASMqueue);
    HXL_timed_pv_init(&notify_queue_pv, FL_QUEUE_CAPACITY, 0);
    HXL_timed_pv_init(&ASMqueue_pv, FL_QUEUE_CAPACITY, 0);
    setE2EThreadCount(1);
    return HXL_initE2E() == 0;
  }();
  (void)ready;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (n == 0 || pos + n > size) break;
    void *b = vx_mp_malloc(static_cast<uint32_t>(n));
    std::memcpy(b, data + pos, n);
    pos += n;
    MsgbufDesc *d = nullptr;
    if (NBX_attachMsgbufDesc(&d, b, static_cast<uint32_t>(n)) != 0) {
      vx_mp_free(b);
      continue;
    }
    HXL_assemble(d, static_cast<uint16_t>(n % 6));
    while (FLSegment *s = pop(&ASMqueue, &ASMqueue_pv)) {
      FL_receivePass(s);
      freeSeg(s);
    }
    while (FLSegment *s = pop(&notify_queue, &notify_queue_pv)) freeSeg(s);
    clearErrStack();
  }
  while (recvWindows) {
    FLWindow *w = recvWindows;
    unlinkFLWindow(w, &recvWindows);
    freeFLWindow(w);
  }
  return 0;
}
