// Built with a one-second lock wait: a holder that keeps the store's lock
// makes other callers fail with -2017 instead of hanging.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdio>

#include "nbx/nbx_config.h"
#include "test_util.h"

TEST(StoreLockWait, HeldLockTimesOutWithLockFailure) {
  // The lock's key is the same machine-wide: held in the machine's own set,
  // every program reading its settings meanwhile would wait a second.
  if (unshare(CLONE_NEWIPC) != 0) std::fprintf(stderr, "no IPC namespace of its own: the shared lock is held\n");
  testutil::TempDir d;
  testutil::useStoreIn(d);
  ASSERT_EQ(NBX_setCfgData("k", "v"), 0);
  int held = -1;
  ASSERT_EQ(lockConfigFile(&held), 0);
  auto t0 = std::chrono::steady_clock::now();
  char buf[16];
  unsigned short len = sizeof buf;
  EXPECT_EQ(NBX_getCfgData("k", buf, &len), NBX_CFG_LOCK_FAILED);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 5);
  ASSERT_EQ(unlockConfigFile(&held), 0);
  len = sizeof buf;
  EXPECT_EQ(NBX_getCfgData("k", buf, &len), 0);
}
