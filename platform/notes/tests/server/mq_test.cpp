// Message queues between processes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "../../src/server/shm.h"
#include "notes_mq.h"
#include "server_test_util.h"

using srvtest::DataDir;

namespace {

// Takes one entry with a buffer of the largest entry size, so it never fails for lack of room. A
// failure and an empty entry both come back as "", so a caller that must tell them apart passes
// st.
std::string get(MQHANDLE q, DWORD opts = 0, DWORD timeout = 0, STATUS* st = nullptr) {
  std::vector<char> buf(MQ_MAX_MSGSIZE);
  WORD len = 0;
  STATUS s = MQGet(q, buf.data(), MQ_MAX_MSGSIZE, opts, timeout, &len);
  if (st) *st = s;
  return s == NOERROR ? std::string(buf.data(), len) : std::string();
}

// Lower numbers leave the queue first, so the default 1 goes ahead of 100 and 65535. The size is
// narrowed to a WORD, so s must not be longer than 65535 bytes.
STATUS put(MQHANDLE q, const std::string& s, WORD prio = 1) {
  return MQPut(q, prio, s.data(), static_cast<WORD>(s.size()), 0);
}

// MQCreate gives no handle, so an open follows it. The checks are EXPECT because ASSERT can be
// used only in functions returning void.
MQHANDLE open_or_die(const char* name) {
  EXPECT_EQ(NOERROR, MQCreate(name, 0, 0));
  MQHANDLE h = 0;
  EXPECT_EQ(NOERROR, MQOpen(name, 0, &h));
  return h;
}

}  // namespace

TEST(MessageQueue, WaiterInOtherProcessWakesPromptlyWithTheEntry) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("WAKE_Q");
  // One pipe carries two messages from the child: a byte once it has the queue open, then the time
  // at which it woke.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // Each way to fail has an exit code of its own, so the value wait_exit reports names the step
  // that went wrong.
  pid_t child = srvtest::spawn([&] {
    MQHANDLE h = 0;
    if (MQOpen("WAKE_Q", 0, &h) != NOERROR) return 2;
    const char ready = 'r';
    if (write(fds[1], &ready, 1) != 1) return 3;
    STATUS s;
    std::string e = get(h, MQ_WAIT_FOR_MSG, 5000, &s);
    // Read straight after the wait, so the checks below do not count towards the wake-up time. The
    // parent subtracts its own mono_ns reading from it, which needs one clock for both processes.
    int64_t t = srvtest::mono_ns();
    if (s != NOERROR || e != "hello from parent") return 4;
    if (write(fds[1], &t, sizeof t) != sizeof t) return 5;
    MQClose(h, 0);
    return 0;
  });
  char c;
  ASSERT_EQ(1, read(fds[0], &c, 1));
  usleep(100000);  // let the child block in MQGet
  int64_t t0 = srvtest::mono_ns();
  ASSERT_EQ(NOERROR, put(q, "hello from parent"));
  int64_t t1 = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof t1), read(fds[0], &t1, sizeof t1));
  EXPECT_EQ(0, srvtest::wait_exit(child));
  // The limit is 50 ms, far below the 5000 ms the child may wait, so a waiter that comes back only
  // when its wait runs out fails here.
  EXPECT_LT(t1 - t0, 50LL * 1000000) << "waiter took " << (t1 - t0) / 1000 << " us";
  MQClose(q, 0);
}

TEST(MessageQueue, PriorityOrderAndFifoWithinPriority) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("PRIO_Q");
  // The puts are mixed so that arrival order cannot pass for priority order: "low-1" goes in first
  // and must come out fourth.
  ASSERT_EQ(NOERROR, put(q, "low-1", 65535));
  ASSERT_EQ(NOERROR, put(q, "high-1", 1));
  ASSERT_EQ(NOERROR, put(q, "low-2", 65535));
  ASSERT_EQ(NOERROR, put(q, "high-2", 1));
  ASSERT_EQ(NOERROR, put(q, "mid", 100));
  EXPECT_EQ(5, MQGetCount(q));
  for (const char* want : {"high-1", "high-2", "mid", "low-1", "low-2"}) EXPECT_EQ(want, get(q));
  STATUS s;
  get(q, 0, 0, &s);
  EXPECT_EQ(ERR_MQ_EMPTY, s);
  // Taking an entry and putting it back at the lowest priority rotates the queue.
  for (const char* e : {"0", "1", "2"}) put(q, e, 65535);
  // The queue 0, 1, 2 becomes 1, 2, 0: the entry goes behind its equals of priority 65535, so the
  // next get returns "1".
  put(q, get(q), 65535);
  EXPECT_EQ("1", get(q));
  MQClose(q, 0);
}

TEST(MessageQueue, ScanDeleteRemovesExactlyTheMatchesForEveryProcess) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("SCAN_Q");
  for (const char* e : {"4711:mail.box", "12:mail.box", "4711:mail.box", "13:names.nsf"}) put(q, e);
  // The child opens the queue by name and deletes there; the parent's count afterwards shows that
  // the change reached its own handle too.
  pid_t child = srvtest::spawn([] {
    MQHANDLE h = 0;
    if (MQOpen("SCAN_Q", 0, &h) != NOERROR) return 2;
    char buf[320];
    WORD len = 0;
    const char* key = "4711:mail.box";
    STATUS s = MQScan(
        h, buf, sizeof buf, 0,
        [](const char* p, WORD l, WORD, void* ctx) -> STATUS {
          // The entry is compared by its given length l, not as a terminated string. The delete
          // code removes this entry and lets the scan go on, so both copies of the key go in one
          // pass.
          return std::string(p, l) == static_cast<const char*>(ctx) ? ERR_MQSCAN_DELETE : NOERROR;
        },
        const_cast<char*>(key), &len);
    MQClose(h, 0);
    return s == NOERROR ? 0 : 3;
  });
  ASSERT_EQ(0, srvtest::wait_exit(child));
  EXPECT_EQ(2, MQGetCount(q));
  // Abort stops and reports 1120; a routine that keeps everything leaves the queue alone.
  const char* key = "13:names.nsf";
  char buf[320];
  WORD len;
  // Stops at the first match, so the scan's status answers whether the key is queued: the abort
  // code for found, NOERROR for not found.
  auto search = [](const char* p, WORD l, WORD, void* ctx) -> STATUS {
    return std::string(p, l) == static_cast<const char*>(ctx) ? ERR_MQSCAN_ABORT : NOERROR;
  };
  EXPECT_EQ(ERR_MQSCAN_ABORT, MQScan(q, buf, sizeof buf, 0, search, const_cast<char*>(key), &len));
  const char* missing = "99:x";
  EXPECT_EQ(NOERROR, MQScan(q, buf, sizeof buf, 0, search, const_cast<char*>(missing), &len));
  // Both remaining entries come out in their old order, so neither the aborted nor the completed
  // search took anything.
  EXPECT_EQ("12:mail.box", get(q));
  EXPECT_EQ("13:names.nsf", get(q));
  // On an empty queue the scan reports ERR_MQ_EMPTY, not the NOERROR of a search without a match.
  EXPECT_EQ(ERR_MQ_EMPTY, MQScan(q, buf, sizeof buf, 0, search, const_cast<char*>(missing), &len));
  MQClose(q, 0);
}

TEST(MessageQueue, ScanDequeueHandsTheEntryBack) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("DEQ_Q");
  put(q, "a");
  put(q, "b");
  char buf[16];
  WORD len = 0;
  // The dequeue code ends the scan with this entry taken out and copied to the caller's buffer.
  // Unlike an abort, MQScan then returns NOERROR, and "a", which was passed over, stays queued.
  auto pick_b = [](const char* p, WORD l, WORD, void*) -> STATUS {
    return l == 1 && p[0] == 'b' ? ERR_MQSCAN_DEQUEUE : NOERROR;
  };
  ASSERT_EQ(NOERROR, MQScan(q, buf, sizeof buf, 0, pick_b, nullptr, &len));
  EXPECT_EQ("b", std::string(buf, len));
  EXPECT_EQ(1, MQGetCount(q));
  MQClose(q, 0);
}

TEST(MessageQueue, HolderKilledWhileHoldingTheLockDoesNotBlockPut) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("LOCK_Q");
  put(q, "before");
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::string dir = d.path();
  pid_t child = srvtest::spawn([&] {
    // The region is found by data directory, so the child works on the same shared memory as the
    // parent's queue.
    notes_srv::Region* r = notes_srv::region_for(dir);
    if (!r) return 2;
    // The lock stays held until the process dies: pause() does not return before the kill, and
    // SIGKILL runs no destructors.
    notes_srv::Lock l(r);
    // Leave the queue half changed, as a crash inside a put would.
    r->queues[0].count += 7;
    const char c = 'l';
    // Sent after the lock is taken and the count changed, so a parent that has read the byte is
    // sure to kill a process in exactly that state.
    if (write(fds[1], &c, 1) != 1) return 3;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(1, read(fds[0], &c, 1));
  kill(child, SIGKILL);
  srvtest::wait_exit(child);
  int64_t t0 = srvtest::mono_ns();
  ASSERT_EQ(NOERROR, put(q, "after"));
  // The limit is one second: taking over the dead holder's lock and repairing the queue must both
  // fit into this put.
  EXPECT_LT(srvtest::mono_ns() - t0, 1000LL * 1000000);
  // The damage made the count 1 + 7 = 8. The recount brings it back to 1 and the put makes it 2;
  // without the repair it would be 9.
  EXPECT_EQ(2, MQGetCount(q));  // the repair recounted the queue
  EXPECT_EQ("before", get(q));
  EXPECT_EQ("after", get(q));
  MQClose(q, 0);
}

TEST(MessageQueue, WaiterKilledInGetLeavesPutsAndLaterWaitersWorking) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("DEAD_WAITER_Q");
  // Three waiters die one after the other, so that leftovers of each would add up before the put
  // below.
  for (int round = 0; round < 3; ++round) {
    pid_t victim = srvtest::spawn([] {
      MQHANDLE h = 0;
      if (MQOpen("DEAD_WAITER_Q", 0, &h) != NOERROR) return 2;
      get(h, MQ_WAIT_FOR_MSG, 0);  // waits without limit
      return 3;
    });
    usleep(100000);
    kill(victim, SIGKILL);
    srvtest::wait_exit(victim);
  }
  int64_t t0 = srvtest::mono_ns();
  ASSERT_EQ(NOERROR, put(q, "after the dead waiters"));
  EXPECT_LT(srvtest::mono_ns() - t0, 1000LL * 1000000);
  // The entry is still there to take: no dead waiter was handed it.
  EXPECT_EQ("after the dead waiters", get(q));
  // A live waiter must still be woken after the dead ones; a wake-up spent on one of them would
  // leave this child waiting until its timeout and exit code 4.
  pid_t waiter = srvtest::spawn([] {
    MQHANDLE h = 0;
    if (MQOpen("DEAD_WAITER_Q", 0, &h) != NOERROR) return 2;
    STATUS s;
    return get(h, MQ_WAIT_FOR_MSG, 5000, &s) == "wake" ? 0 : 4;
  });
  usleep(100000);
  ASSERT_EQ(NOERROR, put(q, "wake"));
  EXPECT_EQ(0, srvtest::wait_exit(waiter));
  MQClose(q, 0);
}

// Waiters that timed out or were woken leave the count of sleepers right:
// each later put still wakes the one waiting then, at once.
TEST(MessageQueue, APutWakesTheWaiterAfterOthersTimedOutOrWereWoken) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("SLEEPERS_Q");
  // Each round has one waiter that times out after 20 ms and one that is woken. Over four rounds a
  // count that is off by one for either kind would drift further each time.
  for (int round = 0; round < 4; ++round) {
    STATUS s = NOERROR;
    get(q, MQ_WAIT_FOR_MSG, 20, &s);
    EXPECT_EQ(ERR_MQ_TIMEOUT, s);
    std::string got;
    int64_t woken = 0;
    // got and woken are written by the thread and read by the test only after join(), so they need
    // no lock.
    std::thread waiter([&] {
      STATUS ws = NOERROR;
      got = get(q, MQ_WAIT_FOR_MSG, 10000, &ws);
      woken = srvtest::mono_ns();
    });
    usleep(50000);
    int64_t t0 = srvtest::mono_ns();
    ASSERT_EQ(NOERROR, put(q, "round " + std::to_string(round)));
    waiter.join();
    EXPECT_EQ("round " + std::to_string(round), got);
    // One second against a wait of up to 10: a missed wake-up cannot pass as a slow one.
    EXPECT_LT(woken - t0, 1000LL * 1000000);
  }
  MQClose(q, 0);
}

TEST(MessageQueue, QueueGoesAwayWithItsLastHolderEvenWhenItCrashed) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("GONE_Q");
  put(q, "x");
  // This process is the sole holder, so the close ends the queue together with the entry still in
  // it.
  ASSERT_EQ(NOERROR, MQClose(q, 0));
  MQHANDLE h = 0;
  EXPECT_EQ(ERR_NO_SUCH_MQ, MQOpen("GONE_Q", 0, &h));
  // Numbering on a slot queue starts again once every holder left.
  q = open_or_die("GONE_Q");
  // The name is free for use again, and the new queue does not inherit "x".
  EXPECT_EQ(0, MQGetCount(q));
  MQClose(q, 0);

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t child = srvtest::spawn([&] {
    MQHANDLE c = 0;
    // NOERROR is zero, so any other status of either call ends the child with code 2.
    if (MQCreate("CRASH_Q", 0, 0) || MQOpen("CRASH_Q", 0, &c)) return 2;
    put(c, "left behind");
    const char ok = 'o';
    if (write(fds[1], &ok, 1) != 1) return 3;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(1, read(fds[0], &c, 1));
  ASSERT_EQ(NOERROR, MQOpen("CRASH_Q", 0, &h));
  // The open and close are done twice: if a close dropped more than this process's own holding,
  // the second open would find no queue.
  MQClose(h, 0);  // the child still holds it
  ASSERT_EQ(NOERROR, MQOpen("CRASH_Q", 0, &h));
  MQClose(h, 0);
  kill(child, SIGKILL);
  srvtest::wait_exit(child);
  usleep(150000);  // sweeps run at most every 100 ms
  EXPECT_EQ(ERR_NO_SUCH_MQ, MQOpen("CRASH_Q", 0, &h));
}

// One sweep frees every queue of a killed holder, also queues that a live
// process holds beside it lose only the dead holder, and this process's
// own stay.
TEST(MessageQueue, OneSweepClearsEveryHoldingOfAKilledProcess) {
  DataDir d("mq");
  // Two queues with this process as first holder; the child joins both below, beside the three it
  // holds alone.
  MQHANDLE mine = open_or_die("MINE_Q");
  MQHANDLE shared = open_or_die("SHARED_Q");
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t child = srvtest::spawn([&] {
    MQHANDLE h = 0;
    for (const char* name : {"DEAD1_Q", "DEAD2_Q", "DEAD3_Q"})
      if (MQCreate(name, 0, 0) || MQOpen(name, 0, &h)) return 2;
    if (MQOpen("SHARED_Q", 0, &h) || MQOpen("MINE_Q", 0, &h)) return 2;
    const char ok = 'o';
    if (write(fds[1], &ok, 1) != 1) return 3;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(1, read(fds[0], &c, 1));
  kill(child, SIGKILL);
  srvtest::wait_exit(child);
  usleep(150000);  // sweeps run at most every 100 ms
  MQHANDLE h = 0;
  ASSERT_EQ(NOERROR, MQOpen("SHARED_Q", 0, &h));  // this open sweeps
  MQClose(h, 0);
  for (const char* name : {"DEAD1_Q", "DEAD2_Q", "DEAD3_Q"}) EXPECT_EQ(ERR_NO_SUCH_MQ, MQOpen(name, 0, &h)) << name;
  // The shared queues keep this process as their only holder now.
  ASSERT_EQ(NOERROR, put(shared, "still here"));
  EXPECT_EQ("still here", get(shared));
  ASSERT_EQ(NOERROR, MQClose(shared, 0));
  // Had the child's holding been left behind, the queue would outlive this process's close and the
  // open would succeed.
  EXPECT_EQ(ERR_NO_SUCH_MQ, MQOpen("SHARED_Q", 0, &h));
  ASSERT_EQ(NOERROR, MQClose(mine, 0));
  EXPECT_EQ(ERR_NO_SUCH_MQ, MQOpen("MINE_Q", 0, &h));
}

// A killed holder that its parent has not reaped yet is a zombie: it holds
// nothing any more.
TEST(MessageQueue, AnUnreapedKilledHolderDoesNotKeepTheQueue) {
  DataDir d("mq");
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t child = srvtest::spawn([&] {
    MQHANDLE c = 0;
    if (MQCreate("ZOMBIE_Q", 0, 0) || MQOpen("ZOMBIE_Q", 0, &c)) return 2;
    const char ok = 'o';
    if (write(fds[1], &ok, 1) != 1) return 3;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(1, read(fds[0], &c, 1));
  MQHANDLE h = 0;
  ASSERT_EQ(NOERROR, MQOpen("ZOMBIE_Q", 0, &h));
  MQClose(h, 0);
  kill(child, SIGKILL);
  std::string stat = "/proc/" + std::to_string(child) + "/stat";
  bool zombie = false;
  // Polls for up to 200 times 5 ms, about a second, until the kill has taken effect.
  for (int i = 0; i < 200 && !zombie; ++i, usleep(5000)) {
    FILE* f = fopen(stat.c_str(), "r");
    // Zero-filled, so if the file cannot be opened the text is empty, strrchr finds nothing and
    // the loop tries again.
    char buf[512] = {0};
    if (f) {
      size_t n = fread(buf, 1, sizeof buf - 1, f);
      fclose(f);
      buf[n] = 0;
    }
    // The state letter follows the command name, which stands in parentheses and may contain some
    // itself, so the search is for the last one.
    const char* p = strrchr(buf, ')');
    zombie = p && p[1] == ' ' && p[2] == 'Z';
  }
  ASSERT_TRUE(zombie);
  usleep(150000);  // sweeps run at most every 100 ms
  EXPECT_EQ(ERR_NO_SUCH_MQ, MQOpen("ZOMBIE_Q", 0, &h));
  // Reaped only now: doing it earlier would remove the zombie this test is about.
  srvtest::wait_exit(child);
}

// A wake-up by name puts one entry into a queue another process holds, none
// while it holds one, and never holds the queue itself: the queue ends with
// its holder, and a wake-up after that makes none.
TEST(MessageQueue, AWakeUpByNamePutsOneEntryAndHoldsNothing) {
  DataDir d("mq");
  // up carries the child's reports and down the parent's permission to go on, so the two take
  // turns and each check sees a settled queue.
  int up[2], down[2];
  ASSERT_EQ(0, pipe(up));
  ASSERT_EQ(0, pipe(down));
  pid_t child = srvtest::spawn([&] {
    MQHANDLE c = 0;
    if (MQCreate("WAKEME_Q", 0, 0) || MQOpen("WAKEME_Q", 0, &c)) return 2;
    const char ok = 'o';
    if (write(up[1], &ok, 1) != 1) return 3;
    char go;
    if (read(down[0], &go, 1) != 1) return 4;
    int n = 0;
    while (get(c) == "w") ++n;
    // The code carries the count: 13 would mean all three wake-ups left an entry, 10 that none
    // did.
    if (n != 1) return 10 + n;
    if (write(up[1], &ok, 1) != 1) return 5;
    if (read(down[0], &go, 1) != 1) return 6;
    MQClose(c, 0);
    return 0;
  });
  char c;
  ASSERT_EQ(1, read(up[0], &c, 1));
  // All three report success, also the two that find an entry waiting and add none.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NOERROR, notes_srv::wake_queue("WAKEME_Q", 1, "w", 1));
  notes_srv::Region* r = notes_srv::region();
  ASSERT_NE(nullptr, r);
  int holders = 0;
  {
    // Held just for this block: the child needs the queue next, and it could not take its entry
    // while the parent kept the region locked.
    notes_srv::Lock l(r);
    for (auto& q : r->queues)
      if (q.used && strcmp(q.name, "WAKEME_Q") == 0)
        for (auto& h : q.holders) holders += h.pid != 0;
  }
  EXPECT_EQ(1, holders) << "the child alone holds it";
  ASSERT_EQ(1, write(down[1], "g", 1));
  ASSERT_EQ(1, read(up[0], &c, 1));  // it took the one entry
  // The child has emptied the queue, so this wake-up adds an entry again; it goes away with the
  // queue when the child closes it.
  EXPECT_EQ(NOERROR, notes_srv::wake_queue("WAKEME_Q", 1, "w", 1));
  ASSERT_EQ(1, write(down[1], "g", 1));
  EXPECT_EQ(0, srvtest::wait_exit(child));
  EXPECT_EQ(ERR_NO_SUCH_MQ, notes_srv::wake_queue("WAKEME_Q", 1, "w", 1));
  MQHANDLE h = 0;
  // The refused wake-up has not created the queue on the side either.
  EXPECT_EQ(ERR_NO_SUCH_MQ, MQOpen("WAKEME_Q", 0, &h));
  EXPECT_EQ(ERR_MQ_BAD_NAME, notes_srv::wake_queue("", 1, "w", 1));
}

TEST(MessageQueue, SizeLimitsAndBufferChecks) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("SIZE_Q");
  std::string big(MQ_MAX_MSGSIZE, 'z');
  // The first and last bytes differ from the filling, so an entry cut short or shifted does not
  // compare equal.
  big[0] = 'a';
  big.back() = 'q';
  // The length claims more than big holds, so it has to be refused before the data is read.
  EXPECT_EQ(ERR_MQ_MSG_TOO_BIG, MQPut(q, 1, big.data(), 65535, 0));
  ASSERT_EQ(NOERROR, put(q, big));
  char small[8];
  WORD len = 0;
  EXPECT_EQ(ERR_MQ_BFR_TOO_SMALL, MQGet(q, small, sizeof small, 0, 0, &len));
  EXPECT_EQ(1, MQGetCount(q));  // still there
  EXPECT_EQ(big, get(q));
  // An entry of length 0 is valid. Its text equals that of a failed get, so the status is what
  // proves it arrived.
  ASSERT_EQ(NOERROR, put(q, ""));
  STATUS s;
  EXPECT_EQ("", get(q, 0, 0, &s));
  EXPECT_EQ(NOERROR, s);
  MQClose(q, 0);

  // The second argument is the quota in entries: two puts fit, the third is refused.
  ASSERT_EQ(NOERROR, MQCreate("QUOTA_Q", 2, 0));
  ASSERT_EQ(NOERROR, MQOpen("QUOTA_Q", 0, &q));
  EXPECT_EQ(NOERROR, put(q, "1"));
  EXPECT_EQ(NOERROR, put(q, "2"));
  EXPECT_EQ(ERR_MQ_EXCEEDED_QUOTA, put(q, "3"));
  MQClose(q, 0);
  std::string long_name(MQ_MAX_NAMELEN + 1, 'N');
  EXPECT_EQ(ERR_MQ_BAD_NAME, MQCreate(long_name.c_str(), 0, 0));
  EXPECT_EQ(ERR_MQ_BAD_HANDLE, MQPut(0xDEAD, 1, "x", 1, 0));
}

TEST(MessageQueue, FullPoolIsRefusedAndFreedBlocksAreUsedAgain) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("POOL_Q");
  std::string big(MQ_MAX_MSGSIZE, 'p');
  // Counts how many entries of the largest size fit. The rest of the test uses this measured
  // number, so it does not depend on the exact pool size.
  int n = 0;
  STATUS s;
  while ((s = put(q, big)) == NOERROR) ++n;
  EXPECT_EQ(ERR_MQ_POOLFULL, s);
  EXPECT_GT(n, 200);  // about 16 MB of entries
  // Draining and refilling with the same n twice shows that blocks are given back: a block lost on
  // the way would make a refill fail before it reaches n.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(big.size(), get(q).size());
    for (int i = 0; i < n; ++i) ASSERT_EQ(NOERROR, put(q, big)) << i;
  }
  EXPECT_EQ(ERR_MQ_POOLFULL, put(q, big));
  MQClose(q, 0);
}

TEST(MessageQueue, TimeoutAndQuitRequest) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("MQ$TASK");
  STATUS s;
  int64_t t0 = srvtest::mono_ns();
  get(q, MQ_WAIT_FOR_MSG, 100, &s);
  int64_t waited = srvtest::mono_ns() - t0;
  EXPECT_EQ(ERR_MQ_TIMEOUT, s);
  // The lower bound is 5 ms short of the 100 ms asked for, to allow for timer rounding; the upper
  // one catches a wait that overruns.
  EXPECT_GE(waited, 95LL * 1000000);
  EXPECT_LT(waited, 1000LL * 1000000);

  EXPECT_FALSE(MQIsQuitPending(q));
  // This child is blocked in a get when the quit request comes. It must return with the quit
  // status long before its 5000 ms, and see the request through its own handle.
  pid_t child = srvtest::spawn([] {
    MQHANDLE h = 0;
    if (MQOpen("MQ$TASK", 0, &h) != NOERROR) return 2;
    STATUS st;
    get(h, MQ_WAIT_FOR_MSG, 5000, &st);
    return st == ERR_MQ_QUITTING && MQIsQuitPending(h) ? 0 : 3;
  });
  usleep(50000);
  MQPutQuitMsg(q);
  EXPECT_EQ(0, srvtest::wait_exit(child));
  EXPECT_TRUE(MQIsQuitPending(q));
  // A queue told to quit takes no new entries.
  EXPECT_EQ(ERR_MQ_QUITTING, put(q, "late"));
  MQClose(q, 0);
}

TEST(MessageQueue, ManyProcessesPutAndOneTakesEverything) {
  DataDir d("mq");
  MQHANDLE q = open_or_die("MANY_Q");
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k)
    kids.push_back(srvtest::spawn([k] {
      MQHANDLE h = 0;
      if (MQOpen("MANY_Q", 0, &h) != NOERROR) return 2;
      for (int i = 0; i < 500; ++i) {
        // An entry is writer, colon, number and up to 499 dots, such as "2:3..." for entry 3 of
        // writer 2. The changing length makes the writers compete for room of different sizes.
        std::string e = std::to_string(k) + ":" + std::to_string(i) + std::string(i % 700, '.');
        if (put(h, e) != NOERROR) return 3;
      }
      MQClose(h, 0);
      return 0;
    }));
  std::vector<int> next(4, 0);
  int got = 0;
  // Four writers with 500 entries each make 2000. A lost entry ends the loop through the timeout
  // status instead of hanging the test.
  while (got < 2000) {
    STATUS s;
    std::string e = get(q, MQ_WAIT_FOR_MSG, 5000, &s);
    ASSERT_EQ(NOERROR, s);
    int k = e[0] - '0';
    // The writer is a single digit, so the number starts at index 2, and stoi stops at the first
    // dot.
    int i = std::stoi(e.substr(2));
    EXPECT_EQ(next[k], i) << "entries of one writer keep their order";
    // Set from the entry received, not counted up, so one gap is reported once and not for every
    // entry after it.
    next[k] = i + 1;
    got++;
  }
  for (pid_t p : kids) EXPECT_EQ(0, srvtest::wait_exit(p));
  MQClose(q, 0);
}
