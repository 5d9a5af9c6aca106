// The priority queue: levels, promotion, waiting and many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hxl/hxl_pqueue.h"
#include "nbx/vx_mem.h"

namespace {

void *bytes(const std::string &s) {
  void *p = vx_mp_malloc(static_cast<uint32_t>(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int put(const std::string &name, uint16_t prio) {
  return HXL_enqueue("hop", "dst", 1, 1, prio, 1, 0, -1, bytes(name), static_cast<uint32_t>(name.size() + 1));
}

std::string take() {
  QNode *n = nullptr;
  EXPECT_EQ(0, HXL_dequeue(&n));
  if (!n) return "";
  std::string s(reinterpret_cast<char *>(n->buf));
  HXL_freeQNode(n);
  return s;
}

std::vector<std::string> level(int lv) {
  std::vector<std::string> out;
  for (QNode *n = pqueue[lv].head; n; n = n->next) out.emplace_back(reinterpret_cast<char *>(n->buf));
  return out;
}

class PriQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, HXL_initPriQueue()); }
  void TearDown() override {
    QNode *n;
    for (int lv = 0; lv < HXL_PQ_LEVELS; ++lv)
      while (deleteQN(static_cast<uint16_t>(lv), &n) == 0 && n) HXL_freeQNode(n);
  }
};

TEST_F(PriQueue, LevelsAndPromotion) {
  ASSERT_EQ(0, put("P9", 9));
  EXPECT_EQ(std::vector<std::string>{"P9"}, level(5));
  EXPECT_EQ(1, pqueueCounter.cur_size);
  EXPECT_EQ("P9", take());
  EXPECT_EQ(0, pqueueCounter.cur_size);

  ASSERT_EQ(0, put("X", 5));
  ASSERT_EQ(0, put("Y", 5));
  ASSERT_EQ(0, put("Z", 0));
  EXPECT_EQ("Z", take());
  EXPECT_EQ(std::vector<std::string>{"X"}, level(4));
  EXPECT_EQ(std::vector<std::string>{"Y"}, level(5));
  EXPECT_EQ("X", take());
  EXPECT_EQ(std::vector<std::string>{"Y"}, level(4));
  EXPECT_EQ("Y", take());

  ASSERT_EQ(0, put("A", 1));
  ASSERT_EQ(0, put("B", 5));
  EXPECT_EQ("A", take());
  EXPECT_EQ(std::vector<std::string>{"B"}, level(4));
  EXPECT_TRUE(level(5).empty());
  EXPECT_EQ(1, pqueueCounter.cur_size);
}

TEST_F(PriQueue, FiveReachesOneAfterFourDequeuesAndOneIsNeverPromoted) {
  ASSERT_EQ(0, put("low", 5));
  ASSERT_EQ(0, put("one", 1));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, put("hi" + std::to_string(i), 0));
  for (int i = 0; i < 4; ++i) EXPECT_EQ("hi" + std::to_string(i), take());
  EXPECT_EQ((std::vector<std::string>{"one", "low"}), level(1));
  EXPECT_EQ("one", take());
  EXPECT_EQ("low", take());
}

TEST_F(PriQueue, ArgumentsAndBrokenLevels) {
  void *b = bytes("b");
  EXPECT_EQ(-101, HXL_enqueue(nullptr, "d", 0, 1, 0, 1, 0, -1, b, 2));
  EXPECT_EQ(-101, HXL_enqueue("h", nullptr, 0, 1, 0, 1, 0, -1, b, 2));
  EXPECT_EQ(-101, HXL_enqueue("h", "d", 0, 1, 0, 1, 0, -1, nullptr, 2));
  EXPECT_EQ(-101, HXL_dequeue(nullptr));
  EXPECT_EQ(-101, insertQN(nullptr, 0));
  EXPECT_EQ(-101, deleteQN(0, nullptr));
  QNode *n = reinterpret_cast<QNode *>(1);
  EXPECT_EQ(0, deleteQN(7, &n));
  EXPECT_EQ(nullptr, n);
  // a level whose head and tail disagree refuses the message; the buffer stays the caller's
  QNode stray{};
  pqueue[3].head = &stray;
  EXPECT_EQ(-360, HXL_enqueue("h", "d", 0, 1, 3, 1, 0, -1, b, 2));
  EXPECT_EQ(0, pqueueCounter.cur_size);
  pqueue[3].head = nullptr;
  EXPECT_STREQ("b", static_cast<char *>(b));
  vx_mp_free(b);
}

TEST_F(PriQueue, PromotionIntoABrokenLevelKeepsTheMessage) {
  ASSERT_EQ(0, put("first", 0));
  ASSERT_EQ(0, put("kept", 4));
  QNode stray{};
  pqueue[3].tail = &stray;  // head null, tail set
  EXPECT_EQ("first", take());
  pqueue[3].tail = nullptr;
  EXPECT_EQ(std::vector<std::string>{"kept"}, level(4));
  EXPECT_EQ(1, pqueueCounter.cur_size);
  EXPECT_EQ("kept", take());
}

TEST_F(PriQueue, DequeueWaitsForEnqueue) {
  std::atomic<bool> done{false};
  std::string got;
  std::thread c([&] {
    got = take();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  ASSERT_EQ(0, put("late", 2));
  c.join();
  EXPECT_EQ("late", got);
}

// Every put must reach a taker already asleep on the empty queue, however
// many sleep; a put into a full queue waits for a take to make room.
TEST_F(PriQueue, WaitingTakersAndPuttersAreEachWoken) {
  constexpr int kTakers = 4;
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kTakers; ++i)
    ts.emplace_back([&] {
      if (!take().empty()) ++got;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < kTakers; ++i) ASSERT_EQ(0, put("w" + std::to_string(i), static_cast<uint16_t>(i)));
  for (int waited = 0; got < kTakers && waited < 1000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int woken = got.load();
  for (int i = woken; i < kTakers; ++i) put("release", 0);  // lets a stuck taker end
  for (auto &t : ts) t.join();
  EXPECT_EQ(kTakers, woken);
  EXPECT_EQ(0, pqueueCounter.cur_size);

  pqueueCounter.size = 2;
  ASSERT_EQ(0, put("A", 1));
  ASSERT_EQ(0, put("B", 1));
  std::atomic<bool> done{false};
  std::thread p([&] {
    EXPECT_EQ(0, put("C", 1));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(2, pqueueCounter.cur_size);
  EXPECT_EQ("A", take());
  p.join();
  EXPECT_EQ((std::vector<std::string>{"B", "C"}), level(1));
  EXPECT_EQ(2, pqueueCounter.cur_size);
}

TEST_F(PriQueue, TheNodeKeepsItsTexts) {
  const std::string hop = "gw:5001|10.0.0.9:5001", dest(5000, 'd');
  ASSERT_EQ(0, HXL_enqueue(hop.c_str(), dest.c_str(), 2, 1, 3, 1, 7, 9, bytes("m"), 2));
  ASSERT_EQ(0, HXL_enqueue("h", "", 2, 1, 3, 1, 7, 9, bytes("n"), 2));
  QNode *n = nullptr;
  ASSERT_EQ(0, HXL_dequeue(&n));
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(hop, n->nextHop);
  EXPECT_EQ(dest, n->dest);
  EXPECT_EQ(2, n->security);
  EXPECT_EQ(7u, n->start);
  EXPECT_EQ(9, n->timeout);
  // a writer hands the hop text on and may leave the node without one
  vx_mp_free(n->nextHop);
  n->nextHop = nullptr;
  HXL_freeQNode(n);
  ASSERT_EQ(0, HXL_dequeue(&n));
  EXPECT_STREQ("", n->dest);
  HXL_freeQNode(n);
  // a node made elsewhere, texts its own
  auto *own = static_cast<QNode *>(vx_mp_malloc(sizeof(QNode)));
  std::memset(own, 0, sizeof *own);
  own->dest = static_cast<char *>(bytes("x"));
  own->nextHop = static_cast<char *>(bytes("y"));
  HXL_freeQNode(own);
}

TEST_F(PriQueue, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 8, kConsumers = 4, kEach = 2000;
  std::vector<std::thread> ts;
  std::vector<std::vector<std::string>> seen(kConsumers);
  std::atomic<bool> mismatch{false};
  for (int p = 0; p < kProducers; ++p)
    ts.emplace_back([p] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_EQ(0, put(std::to_string(p) + ":" + std::to_string(i), static_cast<uint16_t>(i % 7)));
    });
  for (int c = 0; c < kConsumers; ++c)
    ts.emplace_back([c, &seen, &mismatch] {
      for (int i = 0; i < kProducers * kEach / kConsumers; ++i) {
        seen[c].push_back(take());
        // the count must match the nodes queued whenever the lock is free to look
        pthread_mutex_lock(&pqueueCounter.mutex);
        int nodes = 0;
        for (auto &lv : pqueue)
          for (QNode *n = lv.head; n; n = n->next) ++nodes;
        if (nodes != pqueueCounter.cur_size) mismatch = true;
        pthread_mutex_unlock(&pqueueCounter.mutex);
      }
    });
  for (auto &t : ts) t.join();
  std::set<std::string> all;
  size_t total = 0;
  for (auto &v : seen) {
    total += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(size_t(kProducers * kEach), total);
  EXPECT_EQ(size_t(kProducers * kEach), all.size());
  EXPECT_FALSE(all.count(""));
  EXPECT_FALSE(mismatch.load());
  EXPECT_EQ(0, pqueueCounter.cur_size);
}

}  // namespace
