// Time values, events, queues, timers and time texts of the adapter's kit.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "entproduct.h"

namespace {
long msSince(std::chrono::steady_clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}
}  // namespace

TEST(KitTime, Arithmetic) {
  struct Case {
    en_timespec_t a, b, sum;
  } cases[] = {
      {{0, 0}, {1, -300000000}, {0, 700000000}},
      {{0, 0}, {-1, 300000000}, {0, -700000000}},
      {{0, 600000000}, {0, 600000000}, {1, 200000000}},
      {{0, -600000000}, {0, -600000000}, {-1, -200000000}},
      {{5, 0}, {-2, -500000000}, {2, 500000000}},
  };
  for (const Case &c : cases) {
    en_timespec_t s = c.a + c.b;
    EXPECT_EQ(s.tv_sec, c.sum.tv_sec) << c.a.tv_sec << "," << c.a.tv_nsec << " + " << c.b.tv_sec << "," << c.b.tv_nsec;
    EXPECT_EQ(s.tv_nsec, c.sum.tv_nsec);
  }
  en_timespec_t x{3, 5}, y{3, 6};
  EXPECT_TRUE(x < y && x <= y && y > x && y >= x && x != y && !(x == y));
  EXPECT_TRUE((y - x) == (en_timespec_t{0, 1}));
}

TEST(KitTime, Events) {
  en_event_t a;
  ASSERT_EQ(EN_event_init(&a, EN_EVENT_AUTO_RESET), 0);
  EN_event_set(&a);
  EXPECT_EQ(EN_event_wait(&a, 100), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(EN_event_wait(&a, 100), -100);
  EXPECT_GE(msSince(t0), 90);
  EN_event_destroy(&a);

  en_event_t m;
  ASSERT_EQ(EN_event_init(&m, 0), 0);
  EN_event_set(&m);
  EXPECT_EQ(EN_event_wait(&m, 0), 0);
  EXPECT_EQ(EN_event_wait(&m, 0), 0);
  EN_event_reset(&m);
  EXPECT_EQ(EN_event_wait(&m, 10), -100);
  // A waiter is woken by a set from another thread.
  std::thread setter([&m] {
    EN_thread_sleep(50);
    EN_event_set(&m);
  });
  EXPECT_EQ(EN_event_wait(&m, -1), 0);
  setter.join();
  EN_event_destroy(&m);
  EXPECT_EQ(EN_event_set(nullptr), -101);
}

TEST(KitTime, Queues) {
  en_queue_t q;
  ASSERT_EQ(EN_queue_init(&q, 0), 0);
  int type = 7;
  void *msg = &type;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(EN_queue_get_msg(&q, 1000, &type, &msg), -100);
  EXPECT_GE(msSince(t0), 950);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(msg, nullptr);

  for (const char *s : {"A", "B", "C"}) ASSERT_EQ(EN_queue_put_msg(&q, s[0], strdup(s)), 0);
  for (const char *s : {"A", "B", "C"}) {
    ASSERT_EQ(EN_queue_get_msg(&q, 100, &type, &msg), 0);
    EXPECT_EQ(type, s[0]);
    EXPECT_STREQ(static_cast<char *>(msg), s);
    free(msg);
  }
  EXPECT_EQ(EN_queue_get_msg(&q, 10, &type, &msg), -100);

  // Four producers, one consumer: nothing lost.
  constexpr int kEach = 10000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; i++) {
        int *v = static_cast<int *>(malloc(sizeof(int)));
        *v = p * kEach + i;
        EN_queue_put_msg(&q, p, v);
      }
    });
  std::vector<char> seen(4 * kEach, 0);
  int got = 0;
  while (got < 4 * kEach) {
    if (EN_queue_get_msg(&q, 5000, &type, &msg) != 0) break;
    int v = *static_cast<int *>(msg);
    free(msg);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 4 * kEach);
    EXPECT_EQ(seen[v], 0);
    seen[v] = 1;
    got++;
  }
  for (auto &t : producers) t.join();
  EXPECT_EQ(got, 4 * kEach);

  // Messages still queued are the queue's to free (the leak checker sees them).
  EN_queue_put_msg(&q, 1, strdup("left"));
  EN_queue_put_msg(&q, 2, strdup("behind"));
  EXPECT_EQ(EN_queue_destroy(&q), 0);
}

TEST(KitTime, Timers) {
  en_timer_t t;
  EXPECT_EQ(EN_timer_init(&t, 0, 0, 0), -101);
  EXPECT_EQ(EN_timer_init(nullptr, 0, 1000, 0), -101);

  // An owner busy for 3.5 s: one expiry at once, the missed ticks skipped.
  ASSERT_EQ(EN_timer_init(&t, 0, 1000, EN_TIMER_START), 0);
  EN_thread_sleep(3500);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(EN_timer_wait(&t, 1000), 0);
  EXPECT_LT(msSince(t0), 100);
  long nowSec = 0;
  getSystemTimeAsTimeObj(&nowSec);
  EXPECT_GE(t.next.tv_sec, nowSec);
  // The next expiry is about a second away: a short wait times out.
  EXPECT_EQ(EN_timer_wait(&t, 100), -100);

  // A due time moved by another thread during a wait is honoured.
  en_timer_t d;
  long start = 0;
  getSystemTimeAsTimeObj(&start);
  ASSERT_EQ(EN_timer_init(&d, start + 60, 0, 0), 0);
  EN_timer_start(&d);
  std::thread mover([&d, start] {
    EN_thread_sleep(200);
    EN_timer_set_duetime(&d, start);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(EN_timer_wait(&d, 5000), 0);
  EXPECT_LT(msSince(t0), 2000);
  mover.join();
  EN_timer_stop(&d);
  EN_timer_destroy(&d);
  EXPECT_EQ(d.duetime, 0);
}

TEST(KitTime, TimeTexts) {
  // The text is UTC whatever the zone, also while another thread works in
  // local time. The zone is set while no other thread runs: the environment
  // is not safe to change beside readers.
  for (const char *tz : {"UTC", "Asia/Tokyo", "America/New_York"}) {
    setenv("TZ", tz, 1);
    tzset();
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread local([&stop, &calls] {
      while (!stop) {
        TimeInfo ti;
        GetCurrentTimeInfo(&ti, 7);
        calls++;
      }
    });
    while (calls == 0) std::this_thread::yield();
    long v = 0;
    EXPECT_EQ(convertTimeStrToTimeObj(L"2006-01-02 03:04:05", &v), 0);
    EXPECT_EQ(v, 1136171045L) << tz;
    stop = true;
    local.join();
  }
  setenv("TZ", "UTC", 1);
  tzset();

  // Against coreutils' date.
  FILE *p = popen("date -u -d '2026-12-27 10:11:12' +%s", "r");
  ASSERT_NE(p, nullptr);
  long peer = 0;
  ASSERT_EQ(fscanf(p, "%ld", &peer), 1);
  pclose(p);
  long v = 0;
  convertTimeStrToTimeObj(L"2026-12-27 10:11:12", &v);
  EXPECT_EQ(v, peer);
  // Fields that do not parse stay 0.
  convertTimeStrToTimeObj(L"1970-01-01", &v);
  EXPECT_EQ(v, 0);

  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  TimeInfo ti;
  EXPECT_EQ(GetCurrentTimeInfo(&ti, 7), 0);
  EXPECT_EQ(ti.tzMinutes, -540);
  EXPECT_EQ(ti.dst, 0);
  ASSERT_NE(GetLocalTimeText(&ti), nullptr);
  EXPECT_EQ(wcslen(GetLocalTimeText(&ti)), 19u);
  TimeInfo empty{};
  EXPECT_EQ(GetLocalTimeText(&empty), nullptr);
  setenv("TZ", "UTC", 1);
  tzset();
}
