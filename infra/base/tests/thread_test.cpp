/*
 * Exercises the HXL thread layer: counters that guard a queue (timed_pv), the queue itself,
 * events, timed mutexes and thread creation. The counter calls come in pairs: a successful lock
 * call returns with the mutex held, the caller works on the queue, and the matching unlock call
 * updates the count and releases the mutex. Searching consumers use the r variants, where the lock
 * does not wait for an item and a fruitless search waits in the unlock step. The tests check codes
 * and time limits first and then run producers and consumers against each other; several measure
 * real time, so their bounds leave some slack.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "nbx/hxl_thread.h"
#include "nbx/nbx_errtrace.h"

#ifndef KIVO_STRESS_ITEMS
// Items for each producer in the stress tests; a build can define another number.
#define KIVO_STRESS_ITEMS 2000
#endif

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Also false when the calling thread itself holds the mutex, which is how the tests see whether a
// call returned with the lock or without it. A free mutex is left free.
bool mutexIsFree(pthread_mutex_t* m) {
  if (pthread_mutex_trylock(m) != 0) return false;
  pthread_mutex_unlock(m);
  return true;
}

TEST(HxlTimedPv, TimeoutArgumentsAndImmediateFailures) {
  HXL_timed_pv pv;
  // Two places and no items: a producer would have room, yet a limit of 0 or less still times out
  // at once. The upper end of the range is probed with 50,000,001.
  ASSERT_EQ(HXL_timed_pv_init(&pv, 2, 0), 0);
  struct Case {
    const char* name;
    int32_t (*op)(HXL_timed_pv*, int32_t);
    int32_t seconds;
    int32_t expect;
  };
  const Case cases[] = {
      {"p 0 s", HXL_timed_pv_p_lock, 0, NBX_ERR_TIMEOUT},
      {"p -3 s", HXL_timed_pv_p_lock, -3, NBX_ERR_TIMEOUT},
      {"p 50,000,001 s", HXL_timed_pv_p_lock, 50000001, NBX_ERR_ILLEGAL_PARAM},
      {"v 0 s", HXL_timed_pv_v_lock, 0, NBX_ERR_TIMEOUT},
      {"v 50,000,001 s", HXL_timed_pv_v_lock, 50000001, NBX_ERR_ILLEGAL_PARAM},
      {"rv 0 s", HXL_timed_pv_rv_lock, 0, NBX_ERR_TIMEOUT},
      {"rv 50,000,001 s", HXL_timed_pv_rv_lock, 50000001, NBX_ERR_ILLEGAL_PARAM},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that the code on top below comes from this call.
    clearErrStack();
    auto t0 = Clock::now();
    EXPECT_EQ(c.op(&pv, c.seconds), c.expect) << c.name;
    EXPECT_LT(secondsSince(t0), 0.5) << c.name;
    EXPECT_TRUE(mutexIsFree(&pv.mutex)) << c.name;
    EXPECT_EQ(getTopErrorCode(), c.expect) << c.name;
  }
  EXPECT_EQ(HXL_timed_pv_p_lock(nullptr, 1), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(HXL_timed_pv_v_unlock(nullptr), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(HXL_timed_pv_destroy(&pv), 0);
  // Destroying the counter sets its size to 0.
  EXPECT_EQ(pv.size, 0);
}

// Sleeps to the middle of a second of the monotonic clock, where a deadline
// cut to whole seconds would end a 1 s wait after half a second.
void toMidSecond() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Starting from 1.5 s keeps the difference positive before the modulo. At 0.2 s into the second
  // it sleeps 0.3 s; at 0.7 s it sleeps 0.8 s, to the middle of the next one.
  long wait = (1500000000L - ts.tv_nsec) % 1000000000L;
  std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

TEST(HxlTimeouts, AWaitOfOneSecondLastsASecondFromWhereverItStarts) {
  static HXL_timed_pv full, empty, search;
  static HXL_event ev;
  static HXL_timed_mutex tm;
  ASSERT_EQ(HXL_timed_pv_init(&full, 1, 1), 0);
  ASSERT_EQ(HXL_timed_pv_init(&empty, 1, 0), 0);
  ASSERT_EQ(HXL_timed_pv_r_init(&search, 1, 0), 0);
  ASSERT_EQ(HXL_event_init(&ev), 0);
  ASSERT_EQ(HXL_timed_mutex_init(&tm), 0);
  // Taken here and never released, so the timed mutex case below has to wait out its full second.
  ASSERT_EQ(HXL_timed_mutex_lock(&tm, 1), 0);
  struct Case {
    const char* name;
    std::function<int32_t()> wait;
  };
  // Each wait is set up so that nothing can satisfy it. The searching and event cases first need a
  // lock call that succeeds; -1 marks a failure there and cannot be mistaken for the time-out.
  const Case cases[] = {
      {"producer on a full counter", [] { return HXL_timed_pv_p_lock(&full, 1); }},
      {"consumer on an empty counter", [] { return HXL_timed_pv_v_lock(&empty, 1); }},
      {"searching consumer", [] { return HXL_timed_pv_rv_lock(&search, 1) == 0 ? HXL_timed_pv_rv2_unlock(&search, 1) : -1; }},
      {"event", [] { return HXL_event_lock(&ev) == 0 ? HXL_event_wait_unlock(&ev, 1) : -1; }},
      {"timed mutex", [] { return HXL_timed_mutex_lock(&tm, 1); }},
  };
  for (const Case& c : cases) {
    toMidSecond();
    auto t0 = Clock::now();
    EXPECT_EQ(c.wait(), NBX_ERR_TIMEOUT) << c.name;
    const double waited = secondsSince(t0);
    // From x.5 a deadline one second later, cut to whole seconds, would fall after 0.5 s and miss
    // this bound.
    EXPECT_GE(waited, 0.98) << c.name;
    EXPECT_LE(waited, 1.6) << c.name;
  }
  clearErrStack();
}

TEST(HxlTimeouts, ALockTakenWithinItsTimeIsNotATimeOut) {
  // the table mutex held for 0.3 s across a whole second of the clock: well
  // within a 1 s limit
  static HXL_timed_pv pv;
  ASSERT_EQ(HXL_timed_pv_r_init(&pv, 1, 0), 0);
  // Handshake: 1 means that the holder has the mutex, 2 that it may start its 0.3 s.
  std::atomic<int> phase{0};
  std::thread holder([&] {
    pthread_mutex_lock(&pv.mutex);
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_mutex_unlock(&pv.mutex);
  });
  while (phase != 1) std::this_thread::yield();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Sleeps to 0.85 s into a second, so that the mutex comes free at about 1.15 s. A deadline of
  // 1.85 s cut to 1 s would pass after 0.15 s, before the release.
  std::this_thread::sleep_for(std::chrono::nanoseconds((1850000000L - ts.tv_nsec) % 1000000000L));
  phase = 2;
  const int32_t rc = HXL_timed_pv_rv_lock(&pv, 1);
  holder.join();
  EXPECT_EQ(rc, 0);
  // Success leaves the mutex held. No item was taken, so it is simply unlocked, without touching
  // the count.
  if (rc == 0) pthread_mutex_unlock(&pv.mutex);
  clearErrStack();
}

TEST(HxlTimeouts, ASearchKeepsOneDeadlineWhateverWakesIt) {
  static HXL_timed_pv pv;
  ASSERT_EQ(HXL_timed_pv_r_init(&pv, 4, 0), 0);
  std::atomic<bool> stop{false};
  std::thread waker([&] {  // other consumers' items: a wake-up every 50 ms
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pthread_mutex_lock(&pv.mutex);
      HXL_timed_pv_v2_unlock(&pv);
    }
  });
  toMidSecond();
  auto t0 = Clock::now();
  // Fixed once, outside the loop. With a fresh 2 s for each wait, a wake-up every 50 ms would keep
  // the loop going for ever.
  const struct timespec deadline = HXL_monotonicDeadline(2);
  int wakes = 0, rc = 0;
  for (;;) {
    ASSERT_EQ(HXL_timed_pv_rv_lock(&pv, 2), 0);
    // Returns 0 after a wake-up, with the mutex released, so the next round has to lock again
    // before it could search.
    rc = HXL_timed_pv_rv2_unlock_until(&pv, &deadline);
    if (rc != 0) break;
    ++wakes;
  }
  const double waited = secondsSince(t0);
  stop = true;
  waker.join();
  EXPECT_EQ(rc, NBX_ERR_TIMEOUT);
  // About 40 wake-ups fit into 2 s; the low bound tolerates a slow machine but proves that the
  // waits were really interrupted.
  EXPECT_GT(wakes, 10);
  EXPECT_GE(waited, 1.98);
  EXPECT_LE(waited, 2.5);
  // a deadline already passed: the mutex is released, time-out at once
  ASSERT_EQ(HXL_timed_pv_rv_lock(&pv, 1), 0);
  EXPECT_EQ(HXL_timed_pv_rv2_unlock_until(&pv, &deadline), NBX_ERR_TIMEOUT);
  EXPECT_TRUE(mutexIsFree(&pv.mutex));
  EXPECT_EQ(HXL_timed_pv_rv2_unlock_until(nullptr, &deadline), NBX_ERR_ILLEGAL_PARAM);
  clearErrStack();
}

TEST(HxlTimedPv, InitRefusesBadSizes) {
  HXL_timed_pv pv;
  // Refused are a size of 0, a negative start count, a start count above the size (4 of 3) and a
  // null counter.
  EXPECT_EQ(HXL_timed_pv_init(&pv, 0, 0), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(HXL_timed_pv_init(&pv, 3, -1), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(HXL_timed_pv_init(&pv, 3, 4), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(HXL_timed_pv_r_init(&pv, 0, 0), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(HXL_timed_pv_init(nullptr, 1, 0), NBX_ERR_ILLEGAL_PARAM);
}

TEST(HxlTimedPv, FullCounterTimesOutThenAWaitingProducerSucceeds) {
  HXL_timed_pv pv;
  // One place, already taken: a producer must wait until a consumer frees it.
  ASSERT_EQ(HXL_timed_pv_init(&pv, 1, 1), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(HXL_timed_pv_p_lock(&pv, 2), NBX_ERR_TIMEOUT);
  double waited = secondsSince(t0);
  EXPECT_GE(waited, 1.95);
  EXPECT_LE(waited, 2.5);
  EXPECT_TRUE(mutexIsFree(&pv.mutex));

  // 1 means that the producer has not finished; the thread stores its result over it.
  std::atomic<int> producerRc{1};
  pthread_t tid;
  ASSERT_EQ(HXL_thread_create(
                [](void* p) -> void* {
                  auto* args = static_cast<std::pair<HXL_timed_pv*, std::atomic<int>*>*>(p);
                  int rc = HXL_timed_pv_p_lock(args->first, 10);
                  if (rc == 0) HXL_timed_pv_p_unlock(args->first);
                  args->second->store(rc);
                  delete args;
                  // The thread deletes the argument pair itself, as it was allocated for it alone.
                  return nullptr;
                },
                new std::pair<HXL_timed_pv*, std::atomic<int>*>(&pv, &producerRc), &tid),
            0);
  // Uses up the initial item. The place becomes free in v_unlock, and that lets the producer in.
  ASSERT_EQ(HXL_timed_pv_v_lock(&pv, 5), 0);
  EXPECT_EQ(HXL_timed_pv_v_unlock(&pv), 0);
  ASSERT_EQ(HXL_timed_pv_v_lock(&pv, 5), 0);  // the producer's item
  // Still 1 although the item has been granted: the count goes down in v_unlock, not in v_lock.
  EXPECT_EQ(pv.cur_size, 1);
  HXL_timed_pv_v_unlock(&pv);
  while (producerRc.load() == 1) std::this_thread::yield();
  EXPECT_EQ(producerRc.load(), 0);
}

// Three-int elements compared by value.
int cmpInt(void* e, void* key) { return *static_cast<int*>(e) == *static_cast<int*>(key) ? 1 : 0; }
// Drop test: 1 tells a searching get to remove the element and pass it to the dispose function.
int dropNegative(void* e, void*) { return *static_cast<int*>(e) < 0 ? 1 : 0; }
// Records what the queue disposed of, in order; shared state, so a test clears it before use.
std::vector<int> disposed;
void disposeInt(void* e) { disposed.push_back(*static_cast<int*>(e)); }

// Follows the links from head to tail without locking, so no other thread may be using the queue.
std::vector<int> contents(const HXL_msg_queue& q) {
  std::vector<int> v;
  for (HXL_msg_node* n = q.head; n; n = n->next) v.push_back(*static_cast<int*>(n->element));
  return v;
}

TEST(HxlMsgQueue, FifoAndSearchingGets) {
  HXL_msg_queue q;
  q.dispose = nullptr;
  ASSERT_EQ(HXL_initMsgQueue(&q), 0);
  void* out = nullptr;
  EXPECT_EQ(HXL_getMsgQueue(&out, nullptr, nullptr, &q), NBX_ERR_QUEUEEMPTY);
  EXPECT_EQ(HXL_putMsgQueue(nullptr, &q), NBX_ERR_ILLEGAL_PARAM);

  int one = 1;
  ASSERT_EQ(HXL_putMsgQueue(&one, &q), 0);
  // A single node is both head and tail; taking it must clear both, or the next put would link to
  // a node that is gone.
  EXPECT_EQ(q.head, q.tail);
  ASSERT_EQ(HXL_getMsgQueue(&out, nullptr, nullptr, &q), 0);
  EXPECT_EQ(out, &one);
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(q.tail, nullptr);
  ASSERT_EQ(HXL_putMsgQueue(&one, &q), 0);
  EXPECT_EQ(q.head, q.tail);
  HXL_getMsgQueue(&out, nullptr, nullptr, &q);

  int a = 3, b = 7, c = 7;
  HXL_putMsgQueue(&a, &q);
  HXL_putMsgQueue(&b, &q);
  HXL_putMsgQueue(&c, &q);
  ASSERT_EQ(HXL_setMsgQueueCmpFunc(cmpInt, &q), 0);
  int key = 7;
  ASSERT_EQ(HXL_getMsgQueue(&out, &key, nullptr, &q), 0);
  EXPECT_EQ(out, &b);  // the first 7
  EXPECT_EQ(contents(q), (std::vector<int>{3, 7}));
  EXPECT_EQ(q.head->element, &a);
  EXPECT_EQ(q.tail->element, &c);
  int none = 9;
  // A search without a match has its own code, distinct from that of an empty queue, and leaves
  // the order alone.
  EXPECT_EQ(HXL_getMsgQueue(&out, &none, nullptr, &q), NBX_ERR_QUEUENOTFOUND);
  EXPECT_EQ(contents(q), (std::vector<int>{3, 7}));
  ASSERT_EQ(HXL_getMsgQueue(&out, &key, nullptr, &q), 0);  // takes the tail
  EXPECT_EQ(q.tail, q.head);
  // The previous get removed the tail. Had tail not moved back to 3, this 5 would be linked behind
  // the removed node and be missing from the list.
  int x = 5;
  HXL_putMsgQueue(&x, &q);
  EXPECT_EQ(contents(q), (std::vector<int>{3, 5}));

  // drop test without a dispose function is refused
  ASSERT_EQ(HXL_setMsgQueueDropFunc(dropNegative, &q), 0);
  EXPECT_EQ(HXL_getMsgQueue(&out, &key, nullptr, &q), NBX_ERR_ILLEGAL_PARAM);
  ASSERT_EQ(HXL_setMsgQueueDropObj(disposeInt, &q), 0);
  int m1 = -1, m2 = -2;
  HXL_putMsgQueue(&m1, &q);
  HXL_putMsgQueue(&m2, &q);
  disposed.clear();
  // The search for 9 passes 3 and 5 and then drops -1 and -2 at the end. It still reports no
  // match, and tail must have moved back to 5.
  EXPECT_EQ(HXL_getMsgQueue(&out, &none, nullptr, &q), NBX_ERR_QUEUENOTFOUND);
  EXPECT_EQ(disposed, (std::vector<int>{-1, -2}));  // dropped on the way stay dropped
  EXPECT_EQ(contents(q), (std::vector<int>{3, 5}));
  EXPECT_EQ(q.tail->element, &x);
  EXPECT_EQ(HXL_setMsgQueueCmpFunc(nullptr, &q), NBX_ERR_ILLEGAL_PARAM);
  // With a compare function set, the get needs a key; clearing the fields by hand returns the
  // queue to plain first-in, first-out.
  q.compare = nullptr;  // back to FIFO to drain
  q.drop = nullptr;
  while (HXL_getMsgQueue(&out, nullptr, nullptr, &q) == 0) {
  }
}

TEST(HxlThread, CreateAliveAndNullFunction) {
  clearErrStack();
  pthread_t t;
  EXPECT_EQ(HXL_thread_create(nullptr, nullptr, &t), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(getTopErrorCode(), NBX_ERR_ILLEGAL_PARAM);

  // Static, because the thread function is a lambda without captures. The thread sets phase to 1,
  // the test answers with 2, both under the event's lock.
  static HXL_event ev;
  static int phase = 0;
  ASSERT_EQ(HXL_event_init(&ev), 0);
  ASSERT_EQ(HXL_thread_create(
                [](void*) -> void* {
                  HXL_event_lock(&ev);
                  phase = 1;
                  HXL_event_wakeup_unlock(&ev);
                  // The wake-up released the lock, so it must be taken again before phase is read.
                  // The same holds after a wait, which is why the loops lock again after waiting.
                  HXL_event_lock(&ev);
                  while (phase != 2) HXL_event_wait_unlock(&ev, 5), HXL_event_lock(&ev);
                  HXL_event_wakeup_unlock(&ev);
                  HXL_thread_exit();
                  return nullptr;
                },
                nullptr, &t),
            0);
  HXL_event_lock(&ev);
  while (phase != 1) HXL_event_wait_unlock(&ev, 5), HXL_event_lock(&ev);
  // Certain to be alive: the thread cannot get past its loop before phase is 2.
  EXPECT_EQ(HXL_isThreadAlive(t), 1);
  phase = 2;
  HXL_event_wakeup_unlock(&ev);
  // The thread needs a moment to end after its last wake-up, so its state is polled for up to 5 s.
  auto t0 = Clock::now();
  while (HXL_isThreadAlive(t) && secondsSince(t0) < 5) std::this_thread::yield();
  EXPECT_EQ(HXL_isThreadAlive(t), 0);
  EXPECT_EQ(HXL_isThreadAlive(HXL_thread_self()), 1);
}

TEST(HxlTimedMutex, SecondLockerWaitsForUnlockOrTimeout) {
  static HXL_timed_mutex tm;
  ASSERT_EQ(HXL_timed_mutex_init(&tm), 0);
  // A limit of 0 times out even though nobody holds the mutex.
  EXPECT_EQ(HXL_timed_mutex_lock(&tm, 0), NBX_ERR_TIMEOUT);
  EXPECT_EQ(HXL_timed_mutex_lock(&tm, 50000001), NBX_ERR_ILLEGAL_PARAM);
  auto t0 = Clock::now();
  ASSERT_EQ(HXL_timed_mutex_lock(&tm, 1), 0);
  EXPECT_LT(secondsSince(t0), 0.5);
  // Ownership is kept as state beside the inner mutex, which is locked only briefly; a second
  // locker can therefore wait with a time limit.
  EXPECT_TRUE(mutexIsFree(&tm.mutex));  // held without holding the inner mutex

  std::atomic<int> rc{1};
  std::thread other([&] { rc = HXL_timed_mutex_lock(&tm, 1); });
  other.join();
  EXPECT_EQ(rc.load(), NBX_ERR_TIMEOUT);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    if (HXL_timed_mutex_lock(&tm, 10) == 0) got = true;
  });
  // Gives the waiter time to reach its wait; it must not have got the lock while this thread holds
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  ASSERT_EQ(HXL_timed_mutex_unlock(&tm), 0);
  waiter.join();
  EXPECT_TRUE(got.load());
  // Gives back the lock that the waiter thread took and never released.
  HXL_timed_mutex_unlock(&tm);
  EXPECT_EQ(HXL_timed_mutex_destroy(&tm), 0);
}

TEST(HxlEvent, WaitTimesOutAndOutOfRangeKeepsTheLock) {
  HXL_event ev;
  ASSERT_EQ(HXL_event_init(&ev), 0);
  ASSERT_EQ(HXL_event_lock(&ev), 0);
  // A limit out of range leaves the caller holding the lock, while a time-out, even one of 0
  // seconds, releases it. Callers must tell the two codes apart before they unlock.
  EXPECT_EQ(HXL_event_wait_unlock(&ev, 50000001), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_FALSE(mutexIsFree(&ev.mutex));  // still held
  EXPECT_EQ(HXL_event_wait_unlock(&ev, 0), NBX_ERR_TIMEOUT);
  EXPECT_TRUE(mutexIsFree(&ev.mutex));
  ASSERT_EQ(HXL_event_lock(&ev), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(HXL_event_wait_unlock(&ev, 1), NBX_ERR_TIMEOUT);
  EXPECT_LE(secondsSince(t0), 1.5);
  EXPECT_TRUE(mutexIsFree(&ev.mutex));
  EXPECT_EQ(HXL_event_destroy(&ev), 0);
  EXPECT_EQ(HXL_event_lock(nullptr), NBX_ERR_ILLEGAL_PARAM);
}

TEST(HxlPlainMutex, NullIsRefused) {
  EXPECT_EQ(HXL_mutex_init(nullptr), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(HXL_mutex_lock(nullptr), NBX_ERR_ILLEGAL_PARAM);
  pthread_mutex_t m;
  ASSERT_EQ(HXL_mutex_init(&m), 0);
  ASSERT_EQ(HXL_mutex_lock(&m), 0);
  EXPECT_EQ(HXL_mutex_unlock(&m), 0);
  EXPECT_EQ(HXL_mutex_destroy(&m), 0);
}

// Several producers and consumers through a counter-guarded FIFO: every item
// arrives exactly once.
TEST(HxlStress, ProducersAndConsumersLoseAndDuplicateNothing) {
  // As many consumers as producers, with equal shares, so each consumer knows when to stop without
  // an end marker.
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = KIVO_STRESS_ITEMS;
  struct Shared {
    HXL_timed_pv pv;
    HXL_msg_queue q;
    std::vector<std::vector<int>> got{kConsumers};
    std::vector<int> items;
  } sh;
  // Far fewer places than items, so producers meet a full counter and consumers an empty one.
  ASSERT_EQ(HXL_timed_pv_init(&sh.pv, 16, 0), 0);
  sh.q.dispose = nullptr;
  HXL_initMsgQueue(&sh.q);
  // Filled before the threads start and not resized afterwards, since the queue carries pointers
  // into it.
  sh.items.resize(kProducers * kPerProducer);
  for (size_t i = 0; i < sh.items.size(); ++i) sh.items[i] = int(i);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The lock is held until p_unlock, and the queue is touched only in between; the counter's
        // mutex is what protects it.
        ASSERT_EQ(HXL_timed_pv_p_lock(&sh.pv, 30), 0);
        ASSERT_EQ(HXL_putMsgQueue(&sh.items[p * kPerProducer + i], &sh.q), 0);
        HXL_timed_pv_p_unlock(&sh.pv);
      }
    });
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_EQ(HXL_timed_pv_v_lock(&sh.pv, 30), 0);
        void* e = nullptr;
        ASSERT_EQ(HXL_getMsgQueue(&e, nullptr, nullptr, &sh.q), 0);
        HXL_timed_pv_v_unlock(&sh.pv);
        // Done after the unlock, as no other thread writes to this consumer's vector.
        sh.got[c].push_back(*static_cast<int*>(e));
      }
    });
  for (auto& t : threads) t.join();
  std::set<int> all;
  size_t total = 0;
  for (auto& v : sh.got) {
    total += v.size();
    all.insert(v.begin(), v.end());
  }
  // Both sizes are needed: one item lost and another delivered twice would leave the total right
  // but the set one short.
  EXPECT_EQ(total, sh.items.size());
  EXPECT_EQ(all.size(), sh.items.size());
  EXPECT_EQ(sh.pv.cur_size, 0);
  HXL_timed_pv_destroy(&sh.pv);
}

// Searching consumers each take only the items addressed to them while the
// producers keep putting.
TEST(HxlStress, SearchingConsumersFindTheirOwnItems) {
  // With the default of 2000 this gives 510 items for each of the 3 consumers, 1530 in all.
  constexpr int kConsumers = 3, kPerConsumer = KIVO_STRESS_ITEMS / 4 + 10;
  struct Item {
    int to;
    int seq;
  };
  static HXL_timed_pv pv;
  static HXL_msg_queue q;
  ASSERT_EQ(HXL_timed_pv_r_init(&pv, 8, 0), 0);
  q.dispose = nullptr;
  HXL_initMsgQueue(&q);
  HXL_setMsgQueueCmpFunc([](void* e, void* key) { return static_cast<Item*>(e)->to == *static_cast<int*>(key) ? 1 : 0; },
                         &q);
  // Addressed in turn to 0, 1, 2, 0 and so on, so a consumer often finds other consumers' items
  // ahead of its own.
  std::vector<Item> items;
  for (int i = 0; i < kPerConsumer; ++i)
    for (int c = 0; c < kConsumers; ++c) items.push_back({c, i});

  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> threads;
  // A single producer puts the items in sequence; the order check at the end depends on that.
  threads.emplace_back([&] {
    for (Item& it : items) {
      ASSERT_EQ(HXL_timed_pv_rp_lock(&pv, 30), 0);
      HXL_putMsgQueue(&it, &q);
      HXL_timed_pv_rp_unlock(&pv);
    }
  });
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      int key = c;
      while (int(got[c].size()) < kPerConsumer) {
        // Gives the mutex without promising an item for this consumer; the search decides which
        // unlock call follows.
        ASSERT_EQ(HXL_timed_pv_rv_lock(&pv, 30), 0);
        void* e = nullptr;
        if (HXL_getMsgQueue(&e, &key, nullptr, &q) == 0) {
          // An item was taken, so this form also counts it off and frees a place for the producer.
          HXL_timed_pv_rv_unlock(&pv);
          got[c].push_back(static_cast<Item*>(e)->seq);
        } else {
          // Nothing was taken: this form leaves the count alone, releases the mutex and waits up
          // to 1 s for a change. A time-out is no failure here, the consumer just searches again.
          int rc = HXL_timed_pv_rv2_unlock(&pv, 1);
          ASSERT_TRUE(rc == 0 || rc == NBX_ERR_TIMEOUT);
        }
      }
    });
  for (auto& t : threads) t.join();
  for (int c = 0; c < kConsumers; ++c) {
    ASSERT_EQ(int(got[c].size()), kPerConsumer);
    // A search takes the first match from the head, so each consumer must see 0, 1, 2 and so on
    // without a gap.
    for (int i = 0; i < kPerConsumer; ++i) EXPECT_EQ(got[c][i], i);  // in order, none lost
  }
  HXL_timed_pv_r_destroy(&pv);
}

}  // namespace
