// Key=value files, profile files and UTF-16 line files.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "entproduct.h"
#include "../../../testing/shell_quote.h"

namespace {

// Set up once per process and shared by the tests here, which therefore each use file names of
// their own.
std::string dir() {
  const char *t = getenv("TMPDIR");
  static std::string d;
  if (d.empty()) {
    d = std::string(t ? t : "/tmp") + "/kitfiles-" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
  }
  return d;
}

std::string path(const char *name) { return dir() + "/" + name; }

// One word for sh: single quotes, with ' written as '\''.
using kivotest::shq;

void put(const std::string &p, const std::string &text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string get(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(KitFiles, ConfigValues) {
  std::string f = path("a.cfg");
  // Only the third line may answer for LOG_level. The first has a longer key, the second starts
  // with a space, and the fourth matches when case is ignored but comes later, so the first match
  // wins with 3.
  put(f, "LOG_levelMax=9\n LOG_level=5\nlog_level=3\nLOG_LEVEL=4\n");
  char v[16] = "untouched";
  EXPECT_EQ(getConfigValue(f.c_str(), "LOG_level", v, sizeof v), 0);
  EXPECT_STREQ(v, "3");
  strcpy(v, "untouched");
  EXPECT_EQ(getConfigValue(f.c_str(), "missing", v, sizeof v), -1);
  EXPECT_STREQ(v, "untouched");
  EXPECT_EQ(getConfigValue(path("nofile").c_str(), "k", v, sizeof v), -1);
  put(f, "k=0123456789\n");
  // A size of 5 holds four characters and the terminator. The value is cut to 0123, and the call
  // still reports success.
  EXPECT_EQ(getConfigValue(f.c_str(), "k", v, 5), 0);
  EXPECT_STREQ(v, "0123");

  // Two lines of a key: both rewritten, or both removed; other lines stay,
  // even one longer than a line may be.
  std::string longLine = "long=" + std::string(3000, 'x');
  put(f, "a=1\nk=old\nb=2\nK=older\n" + longLine + "\n");
  EXPECT_EQ(setConfigValue(f.c_str(), "k", "new"), 0);
  // Each rewritten line takes the caller's spelling of the key, so K=older becomes k=new. Both
  // lines stay in their places.
  EXPECT_EQ(get(f), "a=1\nk=new\nb=2\nk=new\n" + longLine + "\n");
  EXPECT_EQ(setConfigValue(f.c_str(), "k", nullptr), 0);
  EXPECT_EQ(get(f), "a=1\nb=2\n" + longLine + "\n");
  // A key found nowhere is added as a last line.
  EXPECT_EQ(setConfigValue(f.c_str(), "c", "3"), 0);
  EXPECT_EQ(get(f), "a=1\nb=2\n" + longLine + "\nc=3\n");

  // A missing file with a null value becomes an empty file; a new file is private.
  std::string nf = path("new.cfg");
  unlink(nf.c_str());
  EXPECT_EQ(setConfigValue(nf.c_str(), "k", nullptr), 0);
  EXPECT_EQ(get(nf), "");
  // The get helper also gives an empty text for a file that is not there, so it is this stat that
  // proves the file was made.
  struct stat st;
  ASSERT_EQ(stat(nf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KitFiles, RewriteKeepsModeOwnerAndGroupAndIsAtomic) {
  std::string f = path("owned.cfg");
  put(f, "a=1\n");
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  }
  // With no umask to hide behind, a rewrite that made a new file with default permissions would
  // show up as a mode other than 0640.
  mode_t old = umask(0);  // the agent runs with umask 0
  EXPECT_EQ(setConfigValue(f.c_str(), "a", "2"), 0);
  EXPECT_EQ(setProfileValue("s", "k", "v", f.c_str()), 4u);
  // Put back before the checks, as the umask belongs to the whole process and later tests create
  // files too.
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  } else {
    printf("not root: the owner of another user cannot be tested here\n");
  }

  // A writer killed at any moment leaves the old or the new file, never none.
  std::string big;
  for (int i = 0; i < 20000; i++) big += "key" + std::to_string(i) + "=value\n";
  std::string g = path("atomic.cfg");
  put(g, big);
  for (int round = 0; round < 20; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot run on into the test code it shares with
      // its parent. Only the kill ends it.
      for (;;) {
        setConfigValue(g.c_str(), "key5", "a");
        setConfigValue(g.c_str(), "key5", "value");
      }
    }
    // The delay grows from 1 ms to 29.5 ms over the 20 rounds, so the kill lands at different
    // points of a rewrite.
    usleep(static_cast<useconds_t>(1000 + round * 1500));
    kill(pid, SIGKILL);
    // Waiting reaps the child and makes sure the writer is gone before the file is read.
    waitpid(pid, nullptr, 0);
    std::string now = get(g);
    char v[16] = "";
    // key19999 is on the last line, so finding it shows that the end of the file is there. The
    // size may be the full one or 4 less, because "a" is 4 characters shorter than "value".
    ASSERT_EQ(getConfigValue(g.c_str(), "key19999", v, sizeof v), 0) << "round " << round;
    EXPECT_TRUE(now.size() == big.size() || now.size() == big.size() - 4) << now.size();
  }
}

TEST(KitFiles, ProfileValues) {
  std::string f = path("p.ini");
  put(f, "[One]\na=1\nb=2\n[Two]\nc=3\n");
  char out[16] = "x";
  // Section and key both match without regard to case. The result is the length of the value, here
  // 1.
  EXPECT_EQ(getProfileValue("one", "B", nullptr, out, sizeof out, f.c_str()), 1u);
  EXPECT_STREQ(out, "2");
  EXPECT_EQ(getProfileValue("One", "c", nullptr, out, sizeof out, f.c_str()), 0u);  // other section
  strcpy(out, "x");
  // A size of 1 has room for the terminator only, so the default "d" is cut to an empty text and 0
  // is returned. A size of 2 lets it through.
  EXPECT_EQ(getProfileValue("One", "none", "d", out, 1, f.c_str()), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(getProfileValue("One", "none", "d", out, 2, f.c_str()), 1u);
  EXPECT_STREQ(out, "d");
  // A missing file counts as a missing key: the default is copied and its length, 4, returned.
  EXPECT_EQ(getProfileValue("One", "none", "dflt", out, sizeof out, path("missing.ini").c_str()), 4u);

  // A missing key goes right before the next section header, or at the end of
  // the last section; a missing section is appended with its key.
  EXPECT_EQ(setProfileValue("One", "z", "9", f.c_str()), 4u);
  EXPECT_EQ(get(f), "[One]\na=1\nb=2\nz=9\n[Two]\nc=3\n");
  EXPECT_EQ(setProfileValue("Two", "y", "8", f.c_str()), 4u);
  EXPECT_EQ(get(f), "[One]\na=1\nb=2\nz=9\n[Two]\nc=3\ny=8\n");
  EXPECT_EQ(setProfileValue("Three", "x", "7", f.c_str()), 4u);
  EXPECT_EQ(get(f), "[One]\na=1\nb=2\nz=9\n[Two]\nc=3\ny=8\n[Three]\nx=7\n");
  // The results fit the length of the line written with its line feed: z=9 gives 4, A=10 gives 5,
  // and a removal gives 0. The line is replaced where it stands, with the new spelling of the key,
  // while the [One] header keeps its own.
  EXPECT_EQ(setProfileValue("one", "A", "10", f.c_str()), 5u);
  EXPECT_EQ(setProfileValue("One", "b", nullptr, f.c_str()), 0u);
  EXPECT_EQ(get(f), "[One]\nA=10\nz=9\n[Two]\nc=3\ny=8\n[Three]\nx=7\n");
  std::string nf = path("fresh.ini");
  unlink(nf.c_str());
  EXPECT_EQ(setProfileValue("S", "k", "v", nf.c_str()), 4u);
  EXPECT_EQ(get(nf), "[S]\nk=v\n");
}

TEST(KitFiles, UnicodeLines) {
  // Made with iconv: a byte-order mark, then a, CR, LF, b.
  std::string f = path("u16.txt");
  // The doubled backslashes leave \r and \n for the shell's printf to turn into the two control
  // characters.
  ASSERT_EQ(system(("printf 'a\\r\\nb' | iconv -f UTF-8 -t UTF-16 > " + shq(f)).c_str()), 0);
  FILE *in = fopen(f.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  wchar_t buf[1024];
  ASSERT_NE(getUnicodeString(buf, 1023, in), nullptr);
  // The byte-order mark and the CR are both dropped, and the line feed is kept. The last line has
  // none and comes back as plain "b", after which null marks the end.
  EXPECT_EQ(std::wstring(buf), L"a\n");
  ASSERT_NE(getUnicodeString(buf, 1023, in), nullptr);
  EXPECT_EQ(std::wstring(buf), L"b");
  EXPECT_EQ(getUnicodeString(buf, 1023, in), nullptr);
  fclose(in);

  // A 1,030-character line read with max 1,023: 1,023, then 7 and the line feed.
  std::string g = path("long16.txt");
  // FF FE marks little-endian text, so each character below is its byte followed by a zero. The
  // explicit length of 2 is needed because the zero would otherwise end the literal.
  std::string bytes = "\xff\xfe";
  for (int i = 0; i < 1030; i++) bytes += std::string("x\0", 2);
  bytes += std::string("\n\0", 2);
  put(g, bytes);
  in = fopen(g.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  wchar_t big[1024 + 1];
  ASSERT_NE(getUnicodeString(big, 1023, in), nullptr);
  // The limit counts characters without the terminator, so the buffer must hold one more than the
  // number passed. The 7 characters left of 1,030 come with the next call and are not lost.
  EXPECT_EQ(wcslen(big), 1023u);
  ASSERT_NE(getUnicodeString(big, 1023, in), nullptr);
  EXPECT_EQ(std::wstring(big), std::wstring(7, L'x') + L"\n");
  EXPECT_EQ(getUnicodeString(big, 1023, in), nullptr);
  fclose(in);

  unsigned char two[2] = {1, 2};
  // Swaps the two bytes in place.
  repackShortInteger(two);
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(two[1], 1);
}

TEST(KitFiles, ThreadStarter) {
  // Static, so that the lambda needs no capture and still converts to a plain function pointer,
  // and so that a thread starting late does not write to a dead local.
  static std::atomic<int> ran{0};
  pthread_t id;
  EXPECT_EQ(EN_thread_create_X(nullptr, nullptr, &id), -101);
  EXPECT_EQ(EN_thread_create_X(
                [](void *) -> void * {
                  ran = 1;
                  return nullptr;
                },
                nullptr, &id),
            0);
  // Nothing joins the thread here, so its effect is polled for, 200 times 5 ms or about a second
  // at most.
  for (int i = 0; i < 200 && !ran; i++) usleep(5000);
  EXPECT_EQ(ran, 1);
}
