// Relay transport core rates, each beside its target or peer:
//   header build + check >= 2 million/s; priority-queue hand-off, 4 producers
//   to 4 consumers, >= 1 million/s; split and reassembly of 1 MB messages in
//   one process >= 1 GB/s, beside memcpy of the same bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_rml.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {
std::string g_up;  // last message handed up
}

extern "C" int HXL_E2Ereceive(MsgbufDesc *d, uint16_t) {
  g_up.assign(reinterpret_cast<char *>(d->cursor), size_t(d->end - d->cursor));
  NBX_freeMsgbuf(d);
  return 0;
}

extern "C" int HXL_SW_send(FLWindow *, FLSegment *, int32_t *a) {
  *a = FL_ACTION_NONE;
  return 0;
}

extern "C" int HXL_SW_receive(FLWindow *w, FLSegment *e, int32_t *a) {
  *a = FL_ACTION_NONE;
  if (e->type != FL_DATA) return 0;
  FLSlot &s = w->slots[e->sequence - 1];
  const auto n = static_cast<uint32_t>(e->buf->end - e->buf->cursor);
  s.bytes = static_cast<unsigned char *>(vx_mp_malloc(n));
  std::memcpy(s.bytes, e->buf->cursor, n);
  s.length = static_cast<uint16_t>(n);
  if (e->sequence == w->count) *a = FL_ACTION_FINISHED;
  return 0;
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void headers() {
  const int n = 2000000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    MsgbufDesc *d = nullptr;
    buildRMLHeader(16, 1, 2, "10.0.0.9:45001", &d);
    NBX_putBufStringL("0123456789abcdef", 16, d);
    RMLHeader h{};
    uint32_t off;
    checkRMLMessage(d->base, static_cast<uint32_t>(d->cursor - d->base), &h, &off);
    freeRMLHeaderTexts(&h);
    NBX_freeMsgbuf(d);
  }
  const double rate = n / secondsSince(t0);
  std::printf("header build+check: ours %.2f M/s, target 2.00 M/s, ratio %.2f\n", rate / 1e6, rate / 2e6);
}

void handoff() {
  HXL_initPriQueue();
  const int each = 250000, producers = 4, consumers = 4;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int p = 0; p < producers; ++p)
    ts.emplace_back([] {
      for (int i = 0; i < each; ++i)
        HXL_enqueue("hop", "dst", 0, 1, static_cast<uint16_t>(i % 6), 1, 0, -1, vx_mp_malloc(8), 8);
    });
  for (int c = 0; c < consumers; ++c)
    ts.emplace_back([] {
      for (int i = 0; i < each * producers / consumers; ++i) {
        QNode *q = nullptr;
        HXL_dequeue(&q);
        HXL_freeQNode(q);
      }
    });
  for (auto &t : ts) t.join();
  const double rate = each * producers / secondsSince(t0);
  std::printf("priority queue 4->4: ours %.2f M/s, target 1.00 M/s, ratio %.2f\n", rate / 1e6, rate / 1e6);
}

MsgbufDesc *segment(uint16_t type, uint32_t counter, uint16_t seq, uint16_t count, const void *p, uint32_t n) {
  MsgbufDesc *d = nullptr;
  NBX_allocMsgbuf(&d, FL_SEG_HEADER_LEN + n);
  FL_putSegHeader(d, type, 1, counter, 1, seq, count);
  if (n) NBX_putBufStringL(p, n, d);
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  NBX_attachMsgbufDesc(&d, a, l);
  return d;
}

void deliver(MsgbufDesc *d) {
  HXL_assemble(d, 0);
  void *e = nullptr;
  HXL_timed_pv_v_lock(&ASMqueue_pv, 1);
  HXL_getMsgQueue(&e, nullptr, nullptr, &ASMqueue);
  HXL_timed_pv_v_unlock(&ASMqueue_pv);
  auto *s = static_cast<FLSegment *>(e);
  FL_receivePass(s);
  NBX_freeMsgbuf(s->buf);
  vx_mp_free(s);
}

void splitReassemble() {
  HXL_initMsgQueue(&notify_queue);
  HXL_initMsgQueue(&ASMqueue);
  HXL_timed_pv_init(&notify_queue_pv, FL_QUEUE_CAPACITY, 0);
  HXL_timed_pv_init(&ASMqueue_pv, FL_QUEUE_CAPACITY, 0);
  self_hostID = strdup("bench");
  const uint32_t len = 1 << 20;
  std::string msg(len, 'm');
  const int rounds = 200;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    MsgbufDesc *d = nullptr;
    NBX_attachMsgbufDesc(&d, msg.data(), len);
    HXL_disassemble("hop", "dst", 0, 1, 1, 1, 0, 1, 0, 0xFFFFFFFFu, d);
    void *a;
    uint32_t l;
    NBX_detachMsgbufDesc(d, &a, &l);
    FLWindow *w = sendWindows;
    void *e = nullptr;
    HXL_timed_pv_v_lock(&notify_queue_pv, 1);
    HXL_getMsgQueue(&e, nullptr, nullptr, &notify_queue);
    HXL_timed_pv_v_unlock(&notify_queue_pv);
    vx_mp_free(e);
    // the BEGIN and the DATA, as the peer's window would send them
    MsgbufDesc *b = nullptr;
    NBX_allocMsgbuf(&b, 0);
    NBX_putBufString("bench", b);
    NBX_putBufUint2(w->segmentSize, b);
    NBX_putBufUint4(w->timeout, b);
    NBX_putBufUint2(1, b);
    NBX_putBufUint4(w->totalLength, b);
    deliver(segment(FL_BEGIN, w->counter, 0, w->count, b->base, static_cast<uint32_t>(b->cursor - b->base)));
    NBX_freeMsgbuf(b);
    for (uint16_t i = 0; i < w->count; ++i)
      deliver(segment(FL_DATA, w->counter, static_cast<uint16_t>(i + 1), w->count, w->slots[i].bytes,
                      w->slots[i].length));
    unlinkFLWindow(w, &sendWindows);
    freeFLWindow(w);
  }
  const double ours = double(len) * rounds / secondsSince(t0);
  if (g_up != msg) std::printf("split/reassembly: MISMATCH\n");
  std::string dst(len, 0);
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::memcpy(dst.data(), msg.data(), len);
    asm volatile("" : : "r"(dst.data()) : "memory");
  }
  const double peer = double(len) * rounds / secondsSince(t0);
  std::printf("split+reassembly 1 MB: ours %.2f GB/s, memcpy %.2f GB/s, ratio %.3f (target 1 GB/s)\n", ours / 1e9,
              peer / 1e9, ours / peer);
}

}  // namespace

int main() {
  headers();
  handoff();
  splitReassemble();
  return 0;
}
