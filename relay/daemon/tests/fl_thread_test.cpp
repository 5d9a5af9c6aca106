// The two transfer threads wake at the nearest deadline with a TIMER event
// for the transfer that owns it (the send side passing over deadline 0): the
// real windows answer it by sending BEGIN again (sender) and BEGINACK again
// (receiver), which the priority queue shows.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_routing.h"
#include "nbx/vx_mem.h"

namespace {
// Never destroyed: the threads outlive the test and may still report at exit.
std::atomic<time_t> g_now{1000000};
time_t fakeNow() { return g_now.load(); }
}  // namespace

namespace {

FLWindow *window(uint32_t counter, uint32_t deadline) {
  FLWindow *w = nullptr;
  allocFLWindow(0, &w);
  w->ipv4 = 7;
  w->counter = counter;
  w->time = 99;
  w->deadline = deadline;
  w->timeout = w->currentTimeout = 90;
  w->hop = static_cast<char *>(vx_mp_malloc(4));
  std::strcpy(w->hop, "hop");
  w->peer = static_cast<char *>(vx_mp_malloc(4));
  std::strcpy(w->peer, "far");
  w->transport = 1;
  w->lifetime = 0xFFFFFFFFu;
  return w;
}

void push(FLWindow *w, FLWindow **head, pthread_mutex_t *m) {
  pthread_mutex_lock(m);
  w->next = *head;
  *head = w;
  pthread_mutex_unlock(m);
}

// The type and counter of each segment queued, once `n` are there.
std::vector<std::pair<int, uint32_t>> queued(int n) {
  std::vector<std::pair<int, uint32_t>> out;
  for (int i = 0; i < 500 && static_cast<int>(out.size()) < n; ++i) {
    QNode *q = nullptr;
    if (__atomic_load_n(&pqueueCounter.cur_size, __ATOMIC_RELAXED) > 0 && HXL_dequeue(&q) == 0 && q) {
      out.emplace_back((q->buf[4] << 8) | q->buf[5],
                       uint32_t(q->buf[10]) << 24 | uint32_t(q->buf[11]) << 16 | uint32_t(q->buf[12]) << 8 | q->buf[13]);
      HXL_freeQNode(q);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

TEST(FragmentThreads, WakeAtTheNearestDeadline) {
  hxl_fl_clock = fakeNow;
  self_hostID = strdup("me");
  hxl_route_resolve = [](const char *, uint32_t *a, int, int *n) {
    a[0] = htonl(0x7F000002);
    *n = 1;
    return 0;
  };
  ASSERT_EQ(0, HXL_initE2E());
  ASSERT_EQ(0, HXL_initPriQueue());
  ASSERT_EQ(0, HXL_initFragmentation());
  const uint32_t t = static_cast<uint32_t>(g_now.load());
  push(window(1, 0), &sendWindows, &sendWindows_mutex);      // deadline 0: passed over
  push(window(2, t + 1), &sendWindows, &sendWindows_mutex);  // nearest
  push(window(3, t + 500), &sendWindows, &sendWindows_mutex);
  for (auto [counter, at] : {std::pair<uint32_t, uint32_t>{4, t + 1}, {5, t + 900}}) {
    FLWindow *w = window(counter, at);
    w->state = 2;  // opened, waiting for DATA
    push(w, &recvWindows, &recvWindows_mutex);
  }
  // any element makes each thread look at its deadlines again
  FLSegment *e = static_cast<FLSegment *>(vx_mp_malloc(sizeof(FLSegment)));
  std::memset(e, 0, sizeof *e);
  e->type = FL_ACK;
  e->counter = 42;
  HXL_timed_pv_p_lock(&notify_queue_pv, 1);
  HXL_putMsgQueue(e, &notify_queue);
  HXL_timed_pv_p_unlock(&notify_queue_pv);
  FLSegment *r = static_cast<FLSegment *>(vx_mp_malloc(sizeof(FLSegment)));
  std::memset(r, 0, sizeof *r);
  r->type = FL_DATA;
  r->counter = 43;
  HXL_timed_pv_p_lock(&ASMqueue_pv, 1);
  HXL_putMsgQueue(r, &ASMqueue);
  HXL_timed_pv_p_unlock(&ASMqueue_pv);

  auto q = queued(2);
  ASSERT_EQ(2u, q.size());
  std::sort(q.begin(), q.end());
  EXPECT_EQ(std::make_pair(int(FL_BEGIN), 2u), q[0]);     // the sender's nearest, not 1 (deadline 0)
  EXPECT_EQ(std::make_pair(int(FL_BEGINACK), 4u), q[1]);  // the receiver's nearest
}

}  // namespace
