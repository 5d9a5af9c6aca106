// Ini files of the helper library: parsing, folding, canonical writing,
// locking between processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fxh/f_ini.h"
#include "test_util.h"

namespace {

// Collects what the enumeration callbacks see.
class Collect : public f_ini_mem {
 public:
  // The enumeration can start here because the members are built before the constructor body runs
  // and virtual calls already reach the overrides of this class.
  Collect(const char* text, size_t len) : f_ini_mem(text, len) { enum_section(nullptr); }
  void do_with_section(const char* section, void*) override {
    order.push_back(section);
    // The section must be pushed before its items are enumerated, since do_with_item files each
    // pair under order.back(). A section without keys appears in order but gets no entry in items.
    enum_item(section, nullptr);
  }
  void do_with_item(const char* key, const char* value, void*) override {
    items[order.back()][key] = value;
  }
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, std::string>> items;
};

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(HelperIni, LinesParseAsTheSyntaxSays) {
  // One ini text and one lookup in it. A null want means that the key must not be found, which
  // differs from a key with an empty value.
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* want;  // null: absent
  } cases[] = {
      {"[A]\nk=1\nk=2\n", "A", "k", "1"},                 // first of two wins
      {"[s]\n ;x=1\n", "s", ";x", "1"},                   // only column 1 comments
      {";x=1\n", "", ";x", nullptr},                      // a comment
      {"[a]b]\nk=v\n", "a]b", "k", "v"},                  // the last ']' closes
      {"[s]\n=v\n", "s", "", "v"},                        // empty key
      {"[s]\na = b c \n", "s", "a", "b c"},               // blanks trimmed, inner kept
      {"x=1\n[b]\n", "", "x", "1"},                       // before any section
      {"[s]\n[t\nk=v\n", "s", "k", "v"},                  // no ']': section stays
      {"[s]\nnoequals\n", "s", "noequals", nullptr},
      {"[s]\nq=\"a=b\"\n", "s", "q", "\"a=b\""},          // '=' in a value, quotes plain
      {"[ s ]\r\nk=v\r\n", "s", "k", "v"},
  };
  for (const Case& c : cases) {
    f_ini_mem ini(c.text, std::strlen(c.text));
    // The default is null, so a null result can only mean that the key is absent.
    const char* got = ini.read_str(c.section, c.key, nullptr);
    if (!c.want)
      EXPECT_EQ(got, nullptr) << c.text;
    else
      EXPECT_STREQ(got, c.want) << c.text;
  }
}

TEST(HelperIni, EnumerationFollowsByteOrderAndNeedsNoTerminatingZero) {
  std::string text = "[b]\nz=1\na=2\n[A]\n[a]\nk=v\ntrailing";
  // "trailing" has 8 characters, so the given length ends just after "k=v\n" and the next byte is
  // 't', not zero. A parser looking for a terminator would run on into it.
  Collect c(text.data(), text.size() - 8);  // cut inside the buffer, no NUL there
  // The text has b, A, a, but byte order gives A (65), a (97), b (98), so upper case comes first.
  EXPECT_EQ(c.order, (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_TRUE(c.items["A"].empty());
  EXPECT_EQ(c.items["b"], (std::map<std::string, std::string>{{"a", "2"}, {"z", "1"}}));
  EXPECT_EQ(c.items["a"]["k"], "v");
  EXPECT_EQ(c.items.count("trailing"), 0u);
  Collect none(nullptr, 10);
  EXPECT_TRUE(none.order.empty());
}

TEST(HelperIni, FoldingIniReadsAnyCaseAndWritesExactly) {
  TempDir d;
  std::string p = d.file("f.ini");
  writeFile(p, "[Sec]\nKey=Val\n");
  {
    // The last argument false folds names on reading. With true, as in exact below, they are
    // compared as written.
    f_ini ini(p.c_str(), false, false);
    EXPECT_STREQ(ini.read_str("SEC", "KEY", "-"), "Val");
    ini.write_str("Sec", "Key", "x");
    // Nothing is on disk yet: the changed object writes its file when it is destroyed at the end
    // of the block, so the file is read after that.
    EXPECT_TRUE(ini.dirty());
  }
  // Names read from the file were folded to [sec] and key, while write_str keeps the case it is
  // given. The two are different entries, so both are written, and 'S' sorts before 's'.
  EXPECT_EQ(readFile(p), "[Sec]\nKey=x\n[sec]\nkey=Val\n");
  f_ini exact(p.c_str(), false, true);
  EXPECT_STREQ(exact.read_str("SEC", "KEY", "-"), "-");
}

TEST(HelperIni, CanonicalWriteDropsCommentsAndSortsSections) {
  TempDir d;
  std::string p = d.file("w.ini");
  std::string longValue(5000, 'x');
  writeFile(p, "; note\n[b]\nk=1\n[A]\n[a]\nlong=" + longValue + "\n");
  {
    f_ini ini(p.c_str(), true, true);
    EXPECT_EQ(std::string(ini.read_str("a", "long", "")), longValue);
    // Without a changed value the file would not be rewritten, and the comment and the old section
    // order would remain. The empty section [A] survives the rewrite.
    ini.write_str("b", "k", "2");
  }
  EXPECT_EQ(readFile(p), "[A]\n[a]\nlong=" + longValue + "\n[b]\nk=2\n");
  {
    f_ini_ex ex(p.c_str(), false);
    ex.set_header("; head");
    ex.write_str("", "x", "1");
  }
  // The 16 characters are 7 for the header line, 3 for "[]\n", 4 for "x=1\n" and 2 for "[A". The
  // section with the empty name is written as "[]" and sorts first.
  EXPECT_EQ(readFile(p).substr(0, 16), "; head\n[]\nx=1\n[A");
  f_ini again(p.c_str(), false, true);
  EXPECT_STREQ(again.read_str("", "x", "-"), "1");
}

TEST(HelperIni, UnchangedValueWritesNothing) {
  TempDir d;
  std::string missing = d.file("missing.ini");
  {
    f_ini ini(missing.c_str(), true, true);
    EXPECT_STREQ(ini.read_str("s", "k", "def"), "def");
  }
  // Handing out a default does not store it, so reading from a missing file doesn't create the
  // file.
  EXPECT_FALSE(exists(missing));
  std::string p = d.file("same.ini");
  writeFile(p, "; keep me\n[s]\nk=v\n");
  {
    f_ini ini(p.c_str(), true, true);
    // Writing the value already there leaves the object clean. The comment line in the file is the
    // witness, because a rewrite would have dropped it.
    ini.write_str("s", "k", "v");
    EXPECT_FALSE(ini.dirty());
  }
  EXPECT_EQ(readFile(p), "; keep me\n[s]\nk=v\n");
  struct stat st;
  // The lock file lies beside the ini file and remains after the object is gone. Its mode lets
  // just the owner read and write it.
  ASSERT_EQ(stat((p + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HelperIni, UnwritableFileIsNotReportedAsWritten) {
  TempDir d;
  // The directory "nodir" doesn't exist, so the file can't be created and flush has to return
  // false.
  std::string p = d.file("nodir/x.ini");
  f_ini ini(p.c_str(), false, true);
  ini.write_str("s", "k", "v");
  EXPECT_FALSE(ini.flush());
}

TEST(HelperIni, TwoProcessesWritingAtOnceKeepEveryKey) {
  TempDir d;
  std::string p = d.file("shared.ini");
  auto writer = [&](const char* prefix) {
    // The prefix is captured by value because the parameter is gone by the time the returned
    // function runs; the path is captured by reference and outlives both.
    return [&, prefix] {
      for (int i = 0; i < 100; ++i) {
        // A new object in each round reads the file, adds one key and writes the whole file back
        // when destroyed. If the lock didn't span all of that, one process would write back a copy
        // without the key the other had just added.
        f_ini ini(p.c_str(), true, true);
        ini.write_str("keys", (std::string(prefix) + std::to_string(i)).c_str(), "1");
      }
      return true;
    };
  };
  pid_t a = fork();
  // _exit leaves without running the destructors of the forked copy, such as that of the temporary
  // directory the parent still uses.
  if (a == 0) _exit(inChild(writer("a")) ? 0 : 1);
  bool b = inChild(writer("b"));
  int st = 0;
  // The child is collected before the assertions, so a failure in this process doesn't leave it
  // behind.
  waitpid(a, &st, 0);
  ASSERT_TRUE(b);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  f_ini ini(p.c_str(), false, true);
  int found = 0;
  for (const char* prefix : {"a", "b"})
    for (int i = 0; i < 100; ++i)
      found += ini.read_str("keys", (std::string(prefix) + std::to_string(i)).c_str(), nullptr) != nullptr;
  EXPECT_EQ(found, 200);
}

TEST(HelperIni, OpeningWaitsWhileAnotherProcessHoldsTheLock) {
  TempDir d;
  std::string p = d.file("locked.ini");
  writeFile(p, "[s]\nk=old\n");
  // The child reports through ready that it holds the lock, and waits on release for permission to
  // finish.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The holder must be another process: lockf locks belong to a process, so a thread of this one
  // would not block the open below.
  pid_t holder = fork();
  if (holder == 0) {
    // Holds the lock as a writer inside flush does, and rewrites the file.
    int fd = open((p + ".lock").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || lockf(fd, F_LOCK, 0) != 0) _exit(2);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) != 1) _exit(2);
    // The file changes while the lock is held. An opener that read first and waited afterwards
    // would still see "old".
    writeFile(p, "[s]\nk=new\n");
    lockf(fd, F_ULOCK, 0);
    _exit(0);
  }
  char c;
  // Blocks until the lock is really held; otherwise the open below could win the race and not wait
  // at all.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // This thread sends the release because the main thread is by then blocked in the constructor of
  // ini.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char r = 1;
    (void)!write(release[1], &r, 1);
  });
  auto t0 = std::chrono::steady_clock::now();
  std::string seen;
  {
    f_ini ini(p.c_str(), true, true);
    seen = ini.read_str("s", "k", "");
  }
  auto waited = std::chrono::steady_clock::now() - t0;
  late.join();
  int st = 0;
  waitpid(holder, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(seen, "new");
  // The 300 ms sleep may begin slightly before t0 is taken, so the limit of 250 ms leaves some
  // room.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}
