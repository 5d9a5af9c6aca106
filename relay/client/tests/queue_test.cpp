// The client queue between the receive thread and the program's waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../src/hxlc_internal.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

bool putOneWay(uint16_t version) {
  auto *e = static_cast<SDK_queue_elem *>(vx_mp_malloc(sizeof(SDK_queue_elem)));
  if (!e) return false;
  *e = SDK_queue_elem{nullptr, 1, HXL_KIND_ONEWAY, 1000, version, nullptr, nullptr};
  if (hxlc::putElem(e)) return true;
  vx_mp_free(e);
  return false;
}

// Receivers keep waiting with one-second deadlines while bursts of one-way
// messages arrive about when those deadlines pass: every message reaches
// exactly one receiver (or waits in the queue), none is lost or doubled.
TEST(ClientQueue, EachMessageOnceWhileWaitersTimeOut) {
  ASSERT_EQ(HXL_initSDK(), 0);
  __atomic_store_n(&connected_flag, 1, __ATOMIC_RELEASE);
  constexpr int kReceivers = 6;
  constexpr int kBursts = 3;
  constexpr int kPerBurst = 400;
  std::atomic<bool> done{false};
  std::atomic<int> timeouts{0};
  std::mutex m;
  std::vector<int> seen(kBursts * kPerBurst + 1, 0);
  auto take = [&](int timeout) {
    uint16_t type = 0, ver = 0, sec = 0;
    MsgbufDesc *b = nullptr;
    _token_in *src = nullptr;
    _vx_handle_in *h = nullptr;
    const int rc = MR_receive(timeout, &type, &ver, &b, &src, &sec, &h);
    if (rc == 0 && type == 1000 && ver < seen.size()) {
      std::lock_guard<std::mutex> lk(m);
      ++seen[ver];
    }
    return rc;
  };
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i)
    receivers.emplace_back([&] {
      while (!done)
        if (take(1) == NBX_ERR_TIMEOUT) ++timeouts;
      clearErrStack();
    });
  int put = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    // Idle long enough for the waiters' deadlines to fall into the burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(995 + burst * 3));
    for (int k = 0; k < kPerBurst; ++k) {
      ASSERT_TRUE(putOneWay(static_cast<uint16_t>(++put)));
      if (k % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  done = true;
  for (auto &t : receivers) t.join();
  while (take(1) == 0) {
  }
  clearErrStack();
  __atomic_store_n(&connected_flag, 0, __ATOMIC_RELEASE);
  int once = 0;
  for (int v = 1; v <= put; ++v) {
    EXPECT_EQ(seen[v], 1) << "message " << v;
    once += seen[v] == 1;
  }
  EXPECT_EQ(once, put);
  EXPECT_GT(timeouts.load(), 0);
}

}  // namespace
