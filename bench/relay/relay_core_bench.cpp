// Relay transport core rates, each beside its target or peer:
//   header build + check >= 2 million/s; priority-queue hand-off, 4 producers
//   to 4 consumers, >= 1 million/s; split and reassembly of 1 MB messages in
//   one process >= 1 GB/s, beside memcpy of the same bytes (and, for
//   information, the same with the end-to-end open of every message).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_rml.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {
std::mutex g_upMu;
std::condition_variable g_upCv;
std::string g_up;  // last message handed up
int g_ups = 0;
}  // namespace

// What the end-to-end layer opened is handed here.
extern "C" int HXL_dispatch(MsgbufDesc *d, uint16_t, int) {
  std::lock_guard<std::mutex> l(g_upMu);
  g_up.assign(reinterpret_cast<char *>(d->cursor), size_t(d->end - d->cursor));
  ++g_ups;
  g_upCv.notify_all();
  return 0;
}

namespace {

double threadCpu() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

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

// Split and reassembly over the real layers: a level-0 envelope goes down
// through HXL_disassemble into the sending window, every segment the priority
// queue receives is handed to HXL_assemble as a peer's reader would, the
// receiving window's answers come back the same way, and the reassembled
// envelope is opened by the end-to-end layer and reaches dispatch.

time_t g_clock = 2000000;
time_t clockNow() { return g_clock; }

FLSegment *pop(HXL_msg_queue *q, HXL_timed_pv *pv) {
  if (pv->cur_size == 0) return nullptr;
  void *e = nullptr;
  HXL_timed_pv_v_lock(pv, 1);
  HXL_getMsgQueue(&e, nullptr, nullptr, q);
  HXL_timed_pv_v_unlock(pv);
  return static_cast<FLSegment *>(e);
}

void freeSeg(FLSegment *s) {
  if (!s) return;
  if (s->buf) NBX_freeMsgbuf(s->buf);
  vx_mp_free(s);
}

// Moves segments between the two windows until both are done.
bool pump() {
  for (int round = 0; round < 100000; ++round) {
    bool moved = false;
    while (FLSegment *s = pop(&notify_queue, &notify_queue_pv)) {
      FL_sendPass(s);
      freeSeg(s);
      moved = true;
    }
    QNode *n = nullptr;
    while (pqueueCounter.cur_size && HXL_dequeue(&n) == 0 && n) {
      MsgbufDesc *d = nullptr;
      void *b = vx_mp_malloc(n->len);
      std::memcpy(b, n->buf, n->len);
      NBX_attachMsgbufDesc(&d, b, n->len);
      HXL_assemble(d, n->security);
      HXL_freeQNode(n);
      moved = true;
    }
    while (FLSegment *s = pop(&ASMqueue, &ASMqueue_pv)) {
      FL_receivePass(s);
      freeSeg(s);
      moved = true;
    }
    clearErrStack();
    if (!sendWindows && !recvWindows) return true;
    if (!moved) ++g_clock;  // only timers are left: let them come
  }
  return false;
}

std::string envelope(const std::string &plain) {
  MsgbufDesc *in = nullptr, *env = nullptr;
  NBX_allocMsgbuf(&in, static_cast<uint32_t>(plain.size()));
  NBX_putBufStringL(plain.data(), static_cast<uint32_t>(plain.size()), in);
  NBX_resetMsgbufDesc(in);
  encryptMsg("me", 0, in, &env);
  NBX_freeMsgbuf(in);
  std::string out(reinterpret_cast<char *>(env->cursor), static_cast<size_t>(env->end - env->cursor));
  NBX_freeMsgbuf(env);
  return out;
}

void splitReassemble() {
  HXL_initMsgQueue(&notify_queue);
  HXL_initMsgQueue(&ASMqueue);
  HXL_timed_pv_init(&notify_queue_pv, FL_QUEUE_CAPACITY, 0);
  HXL_timed_pv_init(&ASMqueue_pv, FL_QUEUE_CAPACITY, 0);
  free(self_hostID);
  self_hostID = strdup("me");
  setE2EThreadCount(5);  // the daemon's default
  if (HXL_initE2E() != 0) {
    std::printf("split+reassembly: the end-to-end layer does not start\n");
    return;
  }
  hxl_fl_clock = clockNow;
  HXL_keepMessageMemory();  // as HXL_initFragmentation does
  const uint32_t len = 1 << 20;
  std::string msg(len, 'm');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string env = envelope(msg);
  const int rounds = 100;
  auto send = [&env] {
    MsgbufDesc *d = nullptr;
    NBX_attachMsgbufDesc(&d, const_cast<char *>(env.data()), static_cast<uint32_t>(env.size()));
    HXL_disassemble("peer", "me", 0, 1, 1, 1, 3, 1, static_cast<uint32_t>(g_clock), 0xFFFFFFFFu, d);
    void *a;
    uint32_t l;
    NBX_detachMsgbufDesc(d, &a, &l);
    return pump();  // back when the reassembled envelope is with the end-to-end layer
  };
  auto arrived = [](int n) {
    std::unique_lock<std::mutex> lk(g_upMu);
    return g_upCv.wait_for(lk, std::chrono::seconds(60), [n] { return g_ups >= n; });
  };
  // Split and reassembly alone: from the envelope going down to its
  // reassembly being handed to the end-to-end layer; the open is waited for
  // outside the clock.
  bool ok = true;
  double split = 0, cpu = 0;
  for (int r = 0; r < rounds && ok; ++r) {
    const double c0 = threadCpu();
    auto t0 = std::chrono::steady_clock::now();
    ok = send();
    split += secondsSince(t0);
    cpu += threadCpu() - c0;
    ok = ok && arrived(r + 1);
  }
  const double ours = double(len) * rounds / split;
  // The same with the level-0 open, messages one after another while the
  // receive threads open the ones before.
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds && ok; ++r) ok = send();
  ok = ok && arrived(2 * rounds);
  const double opened = double(len) * rounds / secondsSince(t0);
  hxl_fl_clock = nullptr;
  if (!ok || g_up != msg) std::printf("split+reassembly: a message did not arrive whole\n");
  std::string dst(len, 0);
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::memcpy(dst.data(), msg.data(), len);
    asm volatile("" : : "r"(dst.data()) : "memory");
  }
  const double peer = double(len) * rounds / secondsSince(t0);
  std::printf("split+reassembly 1 MB over the real windows: ours %.2f GB/s, memcpy %.2f GB/s, ratio %.3f "
              "(target 1 GB/s)\n",
              ours / 1e9, peer / 1e9, ours / peer);
  std::printf("  the same on the splitting thread's CPU time (what a loaded machine leaves of it): %.2f GB/s\n",
              double(len) * rounds / cpu / 1e9);
  std::printf("  with the level-0 open by 5 receive threads, messages back to back: %.2f GB/s\n", opened / 1e9);
}

}  // namespace

// With an argument (headers, queue or split) only that part runs, for profiling.
int main(int argc, char **argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  HXL_initPriQueue();  // the queue carries the segments of the split too
  if (only.empty() || only == "headers") headers();
  if (only.empty() || only == "queue") handoff();
  if (only.empty() || only == "split") splitReassemble();
  return 0;
}
