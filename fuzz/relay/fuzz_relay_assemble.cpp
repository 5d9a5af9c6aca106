// Fuzz target: a run of arbitrary segments (each a 2-byte big-endian length
// and that many bytes) through HXL_assemble and the real receiving window;
// what is reassembled goes to the real end-to-end layer (one receive thread),
// the window's answers through routing to the priority queue.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_routing.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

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
    self_hostID = strdup("me");
    hxl_route_resolve = [](const char *, uint32_t *a, int, int *n) {
      a[0] = 0x0200007F;
      *n = 1;
      return 0;
    };
    return HXL_initPriQueue() == 0 && HXL_initE2E() == 0;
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
    QNode *q = nullptr;
    while (pqueueCounter.cur_size && HXL_dequeue(&q) == 0 && q) HXL_freeQNode(q);
    clearErrStack();
  }
  while (recvWindows) {
    FLWindow *w = recvWindows;
    unlinkFLWindow(w, &recvWindows);
    freeFLWindow(w);
  }
  return 0;
}
