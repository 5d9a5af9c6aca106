// Catalogue look-ups, the thread/lock layer and the directory helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "dmlite/dm_catalog.h"
#include "dmlite/dm_os.h"
#include "dmlite/dm_util.h"

namespace {

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a change of the system time cannot distort the measured waits.
long msSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(DmCatalog, MessageNames) {
  char buf[64];
  // The filler shows whether a call wrote to the buffer at all, and whether it ended its text.
  std::memset(buf, 'z', sizeof buf);
  // Seven characters and the terminator fill the 8 bytes exactly.
  EXPECT_TRUE(dm_getMessageTypeString(228, buf, 8));
  EXPECT_STREQ(buf, "DM_SC_A");
  std::memset(buf, 'z', sizeof buf);
  EXPECT_FALSE(dm_getMessageTypeString(228, buf, 0));
  EXPECT_EQ(buf[0], 'z');
  EXPECT_FALSE(dm_getMessageTypeString(228, nullptr, 8));
  // An unknown type returns false but still leaves a printable text.
  EXPECT_FALSE(dm_getMessageTypeString(9999, buf, sizeof buf));
  EXPECT_STREQ(buf, "Unknown message type");
  EXPECT_TRUE(dm_getMessageTypeString(696, buf, sizeof buf));
  EXPECT_STREQ(buf, "MU_TURN_ON_TURN_OFF_DM_DEBUG_REPLY");
  // One byte holds only the terminator. The result is still true: it tells that the type is known,
  // not that the whole name fitted.
  EXPECT_TRUE(dm_getMessageTypeString(630, buf, 1));
  EXPECT_STREQ(buf, "");
}

TEST(DmCatalog, SecurityLevels) {
  // The adjusted level is the smaller of maximum and original: 234 has 5 and drops to 3 under a
  // maximum of 3, while 228 stays at 2 under 5. The unknown type 9999 gives 0 for both.
  struct {
    uint16_t type, maximum, adjusted, original;
  } rows[] = {
      {234, 3, 3, 5}, {234, 5, 5, 5}, {228, 5, 2, 2}, {9999, 5, 0, 0},
      {126, 5, 0, 0}, {1, 0, 0, 1},   {208, 2, 2, 3}, {602, 4, 4, 5},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(dm_getAdjustSecurityLevel(r.type, r.maximum), r.adjusted) << r.type;
    EXPECT_EQ(dm_getOriginalMsgSecurityLevel(r.type), r.original) << r.type;
  }
  EXPECT_EQ(dm_checkAllSecurityLevel(), -1);
}

TEST(DmCatalog, ErrorNames) {
  struct {
    int code;
    bool found;
    const char* name;
  } rows[] = {
      {-506, true, "DM_ERR_CHECK_ID_PASSWORD_FAILED"},
      {-300, true, "NBX_ERR_MSGQUEUE_BASE"},
      {-499, true, "NBX_ERR_THREAD_END"},
      {-564, true, "DM_ERR_WRONG_PLATFORM_VALUE"},
      {-298, true, "DM_ERR_ENTITY_NOT_EXIST"},
      {0, false, "Unknown error code"},
      {-1, false, "Unknown error code"},
      // Compared as 16-bit codes: a value that only matches after truncation is unknown.
      {-506 + 65536, false, "Unknown error code"},
  };
  char buf[64];
  // The last row's code is 65030, whose low 16 bits equal those of -506.
  for (const auto& r : rows) {
    EXPECT_EQ(dm_getErrorString(r.code, buf, sizeof buf), r.found) << r.code;
    EXPECT_STREQ(buf, r.name) << r.code;
  }
  EXPECT_FALSE(dm_getErrorString(-506, buf, 0));
}

TEST(DmOs, Semaphore) {
  tc_sem_t s = nullptr;
  ASSERT_EQ(tc_sem_initial(&s, 0, 3, "x"), 0);
  EXPECT_EQ(tc_sem_trywait(s), 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tc_sem_post(s), 0);
  // The count is at its maximum of 3, so a fourth post fails with 12. It must not add to the count
  // either: exactly three trywaits succeed afterwards.
  EXPECT_EQ(tc_sem_post(s), 12);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tc_sem_trywait(s), 0);
  EXPECT_EQ(tc_sem_trywait(s), 2);
  EXPECT_EQ(tc_sem_destroy(&s), 0);
  // A second destroy through the same handle has to report 1 instead of releasing anything again.
  EXPECT_EQ(tc_sem_destroy(&s), 1);
  tc_sem_t bad = nullptr;
  // Refused in turn: a start count above the maximum, a maximum of 0, and no place for the handle.
  EXPECT_EQ(tc_sem_initial(&bad, 4, 3, nullptr), 3);
  EXPECT_EQ(tc_sem_initial(&bad, 0, 0, nullptr), 3);
  EXPECT_EQ(tc_sem_initial(nullptr, 0, 1, nullptr), 3);

  // A waiter blocks until a post.
  OS::CSemaphore sem(0, 1);
  ASSERT_TRUE(sem.Ok());
  std::atomic<bool> got{false};
  std::thread t([&] {
    sem.Wait();
    got = true;
  });
  // Gives the thread time to reach Wait; had Wait not blocked, got would most likely be true by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  EXPECT_EQ(sem.Post(), 0);
  t.join();
  EXPECT_TRUE(got);
  // A constructor has no return value, so a refused start count shows in Ok(), and later calls
  // report 1.
  OS::CSemaphore broken(4, 3);
  EXPECT_FALSE(broken.Ok());
  EXPECT_EQ(broken.Post(), 1);
}

TEST(DmOs, EventWaitAndPulse) {
  tc_event_t e = nullptr;
  ASSERT_EQ(tc_event_initial(&e, true, true), 0);
  auto t0 = Clock::now();
  // 5 is the result of a wait that timed out.
  EXPECT_EQ(tc_event_wait(e, 200), 5);
  long took = msSince(t0);
  // The lower bound leaves 10 ms for timer rounding, the upper one is wide enough for a busy
  // machine.
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 2000);

  // A pulse wakes the waiter although the event stays not signalled.
  std::atomic<int> rc{-1};
  std::thread w([&] { rc = tc_event_wait(e, 5000); });
  // Pulse until the waiter is woken: a pulse before it waits is lost.
  for (int i = 0; i < 200 && rc == -1; ++i) {
    // At most 200 pulses, 10 ms apart, take about 2 seconds, well within the waiter's 5. If none
    // reached it, rc would become 5 and the check after the join would fail.
    tc_event_pulse(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  w.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(tc_event_wait(e, 50), 5);

  tc_event_set(e);
  EXPECT_EQ(tc_event_wait(e, 50), 0);
  tc_event_reset(e);
  EXPECT_EQ(tc_event_wait(e, 50), 5);
  EXPECT_EQ(tc_event_destroy(&e), 0);
}

TEST(DmOs, RwLockTryFailsWhileHeld) {
  OS::CRWLock l;
  ASSERT_TRUE(l.Ok());
  std::atomic<int> tryWrite{-1}, tryRead{-1};
  {
    OS::CReaderSentry r(l);
    // The attempt comes from a second thread because this one holds the lock. Joining inside the
    // scope makes sure that it runs while the sentry is still alive.
    std::thread([&] { tryWrite = l.TryWriting(); }).join();
  }
  EXPECT_EQ(tryWrite, 2);
  {
    OS::CWriterSentry w(l);
    std::thread([&] { tryRead = l.TryReading(); }).join();
  }
  EXPECT_EQ(tryRead, 2);
  // Both sentries are gone, so the lock is free again. A successful try takes it and needs its own
  // EndWriting.
  EXPECT_EQ(l.TryWriting(), 0);
  EXPECT_EQ(l.EndWriting(), 0);
}

std::atomic<bool> gRelease{false};
// Kept outside Worker, so that the test can read it after the object has been destroyed.
std::atomic<bool> gFinished{false};

class Worker : public OS::CThread {
 public:
  // As every subclass must: Run may not outlive the derived part.
  ~Worker() override { JoinBeforeDestroy(); }
  int Run() override {
    while (!gRelease) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Keeps Run busy for a while after the release, so a destructor that did not wait would be
    // caught with gFinished still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gFinished = true;
    return 42;
  }
};

TEST(DmOs, ThreadCreateJoinAndDestroyWaits) {
  {
    Worker w;
    EXPECT_EQ(w.QueryState(), 1);
    ASSERT_EQ(w.CreateThread(4, 9, 0, 0), 0);
    // Run is held in its loop until gRelease is set, so the thread is certain to be alive here and
    // a second create is refused.
    EXPECT_EQ(w.CreateThread(), 7);
    EXPECT_EQ(w.QueryState(), 7);
    gRelease = true;
    int result = 0;
    EXPECT_EQ(w.WaitForThreadExit(5000, &result), 0);
    EXPECT_EQ(result, 42);
    // A successful wait uses up the thread: the object is no longer Ok, and waiting again gives 1.
    EXPECT_FALSE(w.Ok());
    EXPECT_EQ(w.WaitForThreadExit(0, nullptr), 1);
  }
  // Both flags are still true from the first part. Without the reset, Run would pass its loop at
  // once and the last check would prove nothing.
  gRelease = false;
  gFinished = false;
  {
    Worker w;
    ASSERT_EQ(w.CreateThread(), 0);
    int result = 0;
    // A timed-out wait must leave the thread attached, so Ok() stays true and the destructor can
    // still join it.
    EXPECT_EQ(w.WaitForThreadExit(100, &result), 5);
    EXPECT_TRUE(w.Ok());
    gRelease = true;
  }  // the destructor waits for Run to end
  EXPECT_TRUE(gFinished);
}

TEST(DmOs, FunctionLayerParameters) {
  EXPECT_EQ(tc_cs_initial(nullptr), 3);
  tc_cs_t cs = nullptr;
  EXPECT_EQ(tc_cs_enter(cs), 1);
  EXPECT_EQ(tc_cs_destroy(&cs), 1);
  EXPECT_EQ(tc_thread_create(nullptr, nullptr, nullptr, nullptr), 3);
  tc_thread_t th = nullptr;
  EXPECT_EQ(tc_thread_join(&th, 0, nullptr), 1);
  EXPECT_EQ(tc_thread_state(nullptr), 3);
  EXPECT_EQ(tc_thread_msleep(10), 0);
  EXPECT_EQ(tc_thread_owner_pid(), getpid());
  EXPECT_EQ(tc_thread_library_initial(), 0);
  OS::CTLS tls;
  int v = 5;
  void* got = nullptr;
  EXPECT_EQ(tls.Set(&v), 0);
  EXPECT_EQ(tls.Get(&got), 0);
  EXPECT_EQ(got, &v);
  std::thread([&] {
    // Starts out non-null, so a null afterwards proves that Get wrote it and that the value set by
    // the main thread is not visible here.
    void* other = &v;
    tls.Get(&other);
    EXPECT_EQ(other, nullptr);
  }).join();
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/dmcoreXXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable string. On failure the path
    // stays empty and the destructor removes nothing.
    path_ = mkdtemp(&tmpl[0]) ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void touch(const std::string& p) { std::ofstream(p) << "x"; }

TEST(DmUtil, ProfileScans) {
  TempDir d;
  ASSERT_FALSE(d.path().empty());
  // Three of the five files count as profiles. VXS_x has no dot and VXS_2.b has a letter after it,
  // while "PR_7." passes with nothing after the dot. DM_9.9 below has a fitting name but is a
  // directory.
  for (const char* n : {"VXS_1.20", "PR_7.", "DM_a.1", "VXS_x", "VXS_2.b"}) touch(d.path() + "/" + n);
  ASSERT_EQ(mkdir((d.path() + "/DM_9.9").c_str(), 0755), 0);
  // Starting at -1 shows that the scan sets the counters itself.
  int vxs = -1, pr = -1, dm = -1;
  EXPECT_EQ(dm_getProfileNoOfDirectory(d.path().c_str(), &vxs, &pr, &dm), 3);
  EXPECT_EQ(vxs, 1);
  EXPECT_EQ(pr, 1);
  EXPECT_EQ(dm, 1);
  // A trailing '/' gives the same paths.
  EXPECT_EQ(dm_getProfileNoOfDirectory((d.path() + "/").c_str(), &vxs, &pr, &dm), 3);
  // Counts all five files whatever their names, but not the directory.
  EXPECT_EQ(dm_countFile(d.path().c_str()), 5);
  static DmNameRow names[8];
  EXPECT_EQ(dm_getFileNameOfDirectory(d.path().c_str(), names), 3);
  std::string all;
  for (int i = 0; i < 3; ++i) all += std::string(names[i]) + ",";
  // The order of directory entries is not fixed, so each name is searched for in the joined text.
  // The comma makes sure that a name ends where expected.
  for (const char* n : {"VXS_1.20,", "PR_7.,", "DM_a.1,"}) EXPECT_NE(all.find(n), std::string::npos) << all;
  EXPECT_EQ(dm_displayFile(d.path().c_str(), names), 5);
  EXPECT_EQ(dm_countFile((d.path() + "/missing").c_str()), 0);
  EXPECT_EQ(dm_countFile(nullptr), 0);
  // One missing counter is enough to make the scan return 0.
  EXPECT_EQ(dm_getProfileNoOfDirectory(d.path().c_str(), nullptr, &pr, &dm), 0);
  EXPECT_EQ(dm_displayFile(d.path().c_str(), nullptr), 0);
}

TEST(DmUtil, FilesTimeAndStrings) {
  TempDir d;
  std::string sub = d.path() + "/logs";
  EXPECT_EQ(dm_mkDir(sub.c_str()), 0);
  struct stat st;
  EXPECT_EQ(stat(sub.c_str(), &st), 0);
  // A directory that already exists is reported as a failure.
  EXPECT_NE(dm_mkDir(sub.c_str()), 0);
  std::string f = sub + "/a";
  touch(f);
  EXPECT_TRUE(dm_deleteFile(f.c_str()));
  EXPECT_FALSE(dm_deleteFile(f.c_str()));
  EXPECT_FALSE(dm_deleteFile(nullptr));

  double t = 0;
  dm_ftime(&t);
  double now = static_cast<double>(time(nullptr));
  EXPECT_NEAR(t, now, 2.0);
  double ms = (t - static_cast<double>(static_cast<long long>(t))) * 1000.0;
  // The time must carry whole milliseconds: a fraction of .250 gives 250.0, which has to lie
  // within 0.01 of an integer. The tolerance absorbs the rounding of a double of this size.
  EXPECT_NEAR(ms, static_cast<double>(static_cast<long long>(ms + 0.5)), 0.01);
  dm_ftime(nullptr);

  EXPECT_EQ(dm_stricmp("Abc", "aBC"), 0);
  EXPECT_LT(dm_stricmp("abc", "abd"), 0);
  // Only the first three characters are compared here; with four, x against y makes the
  // difference.
  EXPECT_EQ(dm_strnicmp("ABCx", "abcy", 3), 0);
  EXPECT_NE(dm_strnicmp("ABCx", "abcy", 4), 0);
  char cwd[512];
  EXPECT_NE(dm_getcwd(cwd, sizeof cwd), nullptr);
  void* p = dm_allocMem(16);
  EXPECT_NE(p, nullptr);
  dm_freeMem(p);
  // Freeing null has to be harmless, as with free().
  dm_freeMem(nullptr);
}

}  // namespace
