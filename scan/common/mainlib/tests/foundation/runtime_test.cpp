// Instance slots and the held-notes list on the stand-in's message queues.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "kvruntime.h"
#include "kvtest_util.h"
#include "kvtext.h"

// Uses message queues as lists shared between tasks, then checks the file and path helpers. On the
// block queue SetOID puts an entry made of note id and path, CheckForOID looks for it and
// RemoveOID takes it out. The slot queues hand out instance numbers, which have to be given back
// to become free again. The tests keep their own queue handle open while they count entries, since
// a queue is gone once its last user has closed it.
TEST(HeldNotes, EntriesAreExactAndRemovalIgnoresSlashKind) {
  kvtest::DataDir dir;
  MQHANDLE q = create_block_queue();
  ASSERT_NE(q, 0u);
  EXPECT_EQ(SetOID(4711, "mail\\box.nsf"), 0);
  EXPECT_EQ(CheckForOID(4711, "mail\\box.nsf"), 1);
  EXPECT_EQ(CheckForOID(4711, "mail/box.nsf"), 0);
  EXPECT_EQ(CheckForOID(4712, "mail\\box.nsf"), 0);
  // Lookup compares the path as it was stored, but removal treats both slashes alike, so this
  // takes out the entry put with a backslash.
  RemoveOID(4711, "mail/box.nsf");
  EXPECT_EQ(CheckForOID(4711, "mail\\box.nsf"), 0);
  EXPECT_EQ(MQGetCount(q), 0);
  // Note id 0 puts nothing.
  EXPECT_EQ(SetOID(0, "mail.box"), 0);
  EXPECT_EQ(MQGetCount(q), 0);
  EXPECT_EQ(CheckForOID(0, "mail.box"), 0);
  // Every equal entry goes.
  SetOID(9, "mail.box");
  SetOID(9, "mail.box");
  SetOID(10, "mail.box");
  RemoveOID(9, "mail.box");
  EXPECT_EQ(MQGetCount(q), 1);
  EXPECT_EQ(CheckForOID(10, "mail.box"), 1);
  MQClose(q, 0);
}

// Held open for a stretch (nested), the list takes and drops entries as it
// does note by note, also from another thread; the last release closes it,
// so the list is gone once the task closes its own handle too.
TEST(HeldNotes, AListHeldForAStretchIsTheSameListAndIsLetGoAfter) {
  kvtest::DataDir dir;
  MQHANDLE q = create_block_queue();
  ASSERT_NE(q, 0u);
  kvHoldBlockQueue();
  // Holds are counted: after two of them the first release below still leaves the list open.
  kvHoldBlockQueue();
  EXPECT_EQ(SetOID(7, "db.nsf"), 0);
  kvReleaseBlockQueue();
  EXPECT_EQ(CheckForOID(7, "db.nsf"), 1);
  EXPECT_EQ(MQGetCount(q), 1);
  std::thread other([] {
    EXPECT_EQ(CheckForOID(7, "db.nsf"), 1);
    SetOID(8, "db.nsf");
  });
  // Joining first makes sure entry 8 is in the list before it is removed below.
  other.join();
  RemoveOID(7, "db.nsf");
  RemoveOID(8, "db.nsf");
  EXPECT_EQ(MQGetCount(q), 0);
  kvReleaseBlockQueue();
  kvReleaseBlockQueue();  // one release too many changes nothing
  // Without a hold the call still reaches the same list, which q keeps alive.
  EXPECT_EQ(SetOID(9, "db.nsf"), 0);
  EXPECT_EQ(MQGetCount(q), 1);
  RemoveOID(9, "db.nsf");
  MQClose(q, 0);
  char name[64];
  kvToLmbcs(KIVO_BLOCK_QUEUE, name, sizeof name);
  MQHANDLE again = 0;
  // The open is tried without asking for creation, so this error shows that no forgotten handle
  // kept the queue in being.
  EXPECT_EQ(ERR(MQOpen(name, 0, &again)), ERR_NO_SUCH_MQ);
}

TEST(HeldNotes, LongPathIsCutNotOverrun) {
  kvtest::DataDir dir;
  MQHANDLE q = create_block_queue();
  std::string path(1000, 'p');
  // Cutting the path is not reported as an error; the call still returns 0.
  EXPECT_EQ(SetOID(1, path.c_str()), 0);
  char buf[400];
  WORD len = 0;
  ASSERT_EQ(MQGet(q, buf, sizeof buf, 0, 0, &len), NOERROR);
  // The stored entry stops one byte short of KV_BLOCK_ENTRY_MAX.
  EXPECT_EQ(len, KV_BLOCK_ENTRY_MAX - 1);
  MQClose(q, 0);
}

TEST(Slots, MailInstancesNumberFromZeroAndStartAgain) {
  kvtest::DataDir dir;
  // Two opens of one queue stand for two running instances, which get 0 and 1.
  MQHANDLE a = kvCreateAndOpenQueue(MQ_MAIL_SLOT_QUEUE);
  MQHANDLE b = kvCreateAndOpenQueue(MQ_MAIL_SLOT_QUEUE);
  EXPECT_EQ(GetFreeMailSlot(a), 0);
  EXPECT_EQ(GetFreeMailSlot(b), 1);
  ClearMailSlot(a);
  ClearMailSlot(b);
  // With both instances gone, numbering starts at 0 again instead of going on with 2.
  MQHANDLE c = kvCreateAndOpenQueue(MQ_MAIL_SLOT_QUEUE);
  EXPECT_EQ(GetFreeMailSlot(c), 0);
  ClearMailSlot(c);
  MQHANDLE r = kvCreateAndOpenQueue(MQ_REP_SLOT_QUEUE);
  EXPECT_EQ(GetFreeReplguardSlot(r), 0);
  ClearReplguardSlot(r);
}

TEST(Slots, DatabaseScannerTakesTheLowestFreeNumber) {
  kvtest::DataDir dir;
  MQHANDLE q = OpenDbsweepSlot();
  ASSERT_NE(q, 0u);
  // An entry is the number as text, one byte long without a terminator. With 0 and 2 taken, the
  // gap at 1 is the lowest free number.
  MQPut(q, 65535, "0", 1, 0);
  MQPut(q, 65535, "2", 1, 0);
  EXPECT_EQ(GetFreeDbsweepSlot(), 1);
  EXPECT_EQ(UsedDbsweepSlot, 1);
  // The call has put its own number into the queue beside the two others.
  EXPECT_EQ(MQGetCount(q), 3);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    char buf[16];
    WORD len = 0;
    ASSERT_EQ(MQGet(q, buf, sizeof buf, 0, 0, &len), NOERROR);
    seen.emplace_back(buf, len);
    // Each entry goes back at the same priority, behind those not yet read, so three rounds see
    // all three and leave the queue complete.
    MQPut(q, 65535, buf, len, 0);
  }
  // Sorted because only the set of numbers matters here, not their order in the queue.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"}));
  // Giving the number back leaves the others.
  RemoveDbsweepSlotFromMQ();
  EXPECT_EQ(MQGetCount(q), 2);
  // The returned 1 is the gap again, so it is handed out once more.
  EXPECT_EQ(GetFreeDbsweepSlot(), 1);
  CloseDbsweepSlot();
}

TEST(Slots, DatabaseScannerAfterZeroAndOneTakesTwo) {
  kvtest::DataDir dir;
  MQHANDLE q = OpenDbsweepSlot();
  MQPut(q, 65535, "0", 1, 0);
  MQPut(q, 65535, "1", 1, 0);
  // Without a gap the number after the highest one is taken.
  EXPECT_EQ(GetFreeDbsweepSlot(), 2);
  CloseDbsweepSlot();
}

TEST(Utilities, DirectoriesFilesAndNames) {
  kvtest::DataDir dir;
  std::string deep = dir.path() + "/a/b/c";
  // None of a, b and c exists yet, so the missing parents have to be made too.
  EXPECT_EQ(make_directory(deep.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory counts as existing, not just a plain file.
  EXPECT_EQ(FileExists(deep.c_str()), 1);
  kvtest::writeFile(deep + "/f", "12345");
  EXPECT_EQ(getFileSize((deep + "/f").c_str()), 5);
  // -1 keeps a missing file apart from an empty one.
  EXPECT_EQ(getFileSize((deep + "/none").c_str()), -1);
  EXPECT_EQ(isAbsolutePath("/x"), 1);
  EXPECT_EQ(isAbsolutePath("c:\\x"), 1);
  EXPECT_EQ(isAbsolutePath("x/y"), 0);
  EXPECT_EQ(isAbsolutePath(nullptr), 0);
  // Eight bytes are just enough for the seven letters of vxmscan and the terminator.
  char prog[] = "/opt/notes/vxmscan", name[8];
  char* argv[] = {prog, nullptr};
  EXPECT_EQ(getProgrammNameNative(name, sizeof name, argv), 0);
  EXPECT_STREQ(name, "vxmscan");
  char tiny[4];
  // Four bytes hold three letters and the terminator: the result is cut but still a valid string,
  // and the 1 reports the cut.
  EXPECT_EQ(getProgrammNameNative(tiny, sizeof tiny, argv), 1);
  EXPECT_STREQ(tiny, "vxm");
}

TEST(Utilities, TemporaryFilesAreExclusiveAndPrivate) {
  kvtest::DataDir dir;
  std::string tdir = dir.path() + "/tmpd/3/";
  ASSERT_EQ(kvEnsureTempDir(tdir.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(tdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char p1[512], p2[512];
  int f1 = kvCreateTempFile(tdir.c_str(), "kivo", ".tmp", p1, sizeof p1);
  // The same prefix and suffix again must give a second file and not reopen the first.
  int f2 = kvCreateTempFile(tdir.c_str(), "kivo", ".tmp", p2, sizeof p2);
  ASSERT_GE(f1, 0);
  ASSERT_GE(f2, 0);
  EXPECT_STRNE(p1, p2);
  ASSERT_EQ(stat(p1, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The function returns open descriptors, which its caller has to close.
  close(f1);
  close(f2);
}
