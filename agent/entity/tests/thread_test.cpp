// Thread and mutex wrappers and the scoped lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "entthread.h"

namespace {

std::atomic<int> g_runs{0};

void *countRun(void *) {
  ++g_runs;
  return nullptr;
}

void *exitEarly(void *p) {
  static_cast<std::atomic<bool> *>(p)->store(true);
  EN_thread_exit(0);
  return nullptr;
}

bool waitFor(const std::function<bool()> &cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

TEST(EntThread, CreateArgumentsAndAliveness) {
  EN_thread_t id = static_cast<EN_thread_t>(12345);
  EXPECT_EQ(EN_thread_create(nullptr, nullptr, &id), EN_ERR_NULL_ARG);
  EXPECT_EQ(id, static_cast<EN_thread_t>(12345));  // untouched

  const int before = g_runs;
  EXPECT_EQ(EN_thread_create(countRun, nullptr, nullptr), 0);
  EXPECT_TRUE(waitFor([&] { return g_runs == before + 1; }));

  EXPECT_EQ(EN_thread_create(countRun, nullptr, &id), 0);
  EXPECT_TRUE(waitFor([&] { return EN_thread_isAlive(id) == 0; }));  // ended

  std::atomic<bool> ran{false};
  EXPECT_EQ(EN_thread_create(exitEarly, &ran, &id), 0);
  EXPECT_TRUE(waitFor([&] { return ran.load() && EN_thread_isAlive(id) == 0; }));

  EXPECT_EQ(EN_thread_isAlive(EN_thread_self()), 1);
  EXPECT_EQ(EN_getSysErrCode(-77), -77);
}

TEST(EntThread, MutexNullAddressesAndSentry) {
  EXPECT_EQ(EN_mutex_init(nullptr), EN_ERR_NULL_ARG);
  EXPECT_EQ(EN_mutex_lock(nullptr), EN_ERR_NULL_ARG);
  EXPECT_EQ(EN_mutex_unlock(nullptr), EN_ERR_NULL_ARG);
  EXPECT_EQ(EN_mutex_destroy(nullptr), EN_ERR_NULL_ARG);

  pthread_mutex_t m;
  ASSERT_EQ(EN_mutex_init(&m), 0);
  {
    mtx_sentry s(&m);
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    s.unlock();
    s.unlock();  // once only
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    EXPECT_EQ(EN_mutex_unlock(&m), 0);
  }
  // An exception that leaves the scope releases the mutex exactly once.
  try {
    mtx_sentry s(&m);
    throw std::runtime_error("x");
  } catch (const std::runtime_error &) {
  }
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);
  EXPECT_EQ(EN_mutex_unlock(&m), 0);
  EXPECT_EQ(EN_mutex_destroy(&m), 0);
}

}  // namespace
