// The two transfer threads wake at the nearest deadline with a TIMER event
// for the transfer that owns it (the send side passing over deadline 0).
#include <gtest/gtest.h>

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
#include "nbx/vx_mem.h"

namespace {
// Never destroyed: the threads outlive the test and may still report at exit.
std::mutex &g_mu = *new std::mutex;
std::vector<FLSegment> &g_send = *new std::vector<FLSegment>, &g_recv = *new std::vector<FLSegment>;
std::atomic<time_t> g_now{1000000};
time_t fakeNow() { return g_now.load(); }
}  // namespace

extern "C" int HXL_SW_send(FLWindow *, FLSegment *e, int32_t *action) {
  std::lock_guard<std::mutex> l(g_mu);
  g_send.push_back(*e);
  *action = FL_ACTION_NONE;
  return 0;
}

extern "C" int HXL_SW_receive(FLWindow *, FLSegment *e, int32_t *action) {
  std::lock_guard<std::mutex> l(g_mu);
  g_recv.push_back(*e);
  *action = FL_ACTION_NONE;
  return 0;
}

namespace {

FLWindow *window(uint32_t counter, uint32_t deadline) {
  FLWindow *w = nullptr;
  allocFLWindow(0, &w);
  w->ipv4 = 7;
  w->counter = counter;
  w->time = 99;
  w->deadline = deadline;
  return w;
}

void push(FLWindow *w, FLWindow **head, pthread_mutex_t *m) {
  pthread_mutex_lock(m);
  w->next = *head;
  *head = w;
  pthread_mutex_unlock(m);
}

template <typename F>
bool waitFor(F f) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(g_mu);
      if (f()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(FragmentThreads, WakeAtTheNearestDeadline) {
  hxl_fl_clock = fakeNow;
  ASSERT_EQ(0, HXL_initE2E());
  ASSERT_EQ(0, HXL_initPriQueue());
  ASSERT_EQ(0, HXL_initFragmentation());
  const uint32_t t = static_cast<uint32_t>(g_now.load());
  push(window(1, 0), &sendWindows, &sendWindows_mutex);      // deadline 0: passed over
  push(window(2, t + 1), &sendWindows, &sendWindows_mutex);  // nearest
  push(window(3, t + 500), &sendWindows, &sendWindows_mutex);
  push(window(4, t + 1), &recvWindows, &recvWindows_mutex);
  push(window(5, t + 900), &recvWindows, &recvWindows_mutex);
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

  ASSERT_TRUE(waitFor([] { return !g_send.empty() && !g_recv.empty(); }));
  std::lock_guard<std::mutex> l(g_mu);
  EXPECT_EQ(FL_TIMER, g_send[0].type);
  EXPECT_EQ(2u, g_send[0].counter);
  EXPECT_EQ(7u, g_send[0].ipv4);
  EXPECT_EQ(99u, g_send[0].time);
  EXPECT_EQ(FL_TIMER, g_recv[0].type);
  EXPECT_EQ(4u, g_recv[0].counter);
  EXPECT_EQ(nullptr, g_recv[0].buf);
}

}  // namespace
