// Entity.cfg reading, appending and rewriting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "entconf.h"
#include "test_dir.h"

namespace {

// Exercises the key=value store behind Entity.cfg through its C interface: parsing, lookups,
// appending new keys and rewriting existing ones. The store is shared by the whole process and
// takes one file at a time, so the tests hold it in a scoped guard whose destructor closes it
// before the next open. A change is judged from two sides, the value the store hands back and the
// bytes on disk. One test replaces the rename hook with a failing one, and another runs
// entconf_probe under strace to see the order of its system calls.
struct Open {
  // The result is kept, not asserted, because some tests expect the open to fail.
  explicit Open(const std::string &path) : rc(EN_openConfigFile(path.c_str())) {}
  ~Open() { EN_closeConfigFile(); }
  int rc;
};

std::string get(const char *key) {
  char *v = nullptr;
  if (EN_getConfigData(key, &v) != 0) return "<none>";
  return v;
}

TEST(EntConf, ReadingTable) {
  struct Case {
    const char *text;
    int rc;
    const char *key;
    const char *want;
  };
  const std::string longKey(1025, 'k');
  const std::string longLine = "a=" + std::string(5119, 'v');  // 5,121 characters
  // The split is at the first '=', so "k=a=b" gives "a=b". Leading spaces go, but a leading tab
  // and the blanks around '=' stay: "  key = value " has the key "key " and the value " value ". A
  // repeated key fails the whole open, while a line without '=' is skipped.
  const Case cases[] = {
      {"k=a=b\n", 0, "k", "a=b"},
      {"  key = value \n", 0, "key ", " value "},
      {"\tk=v\n", 0, "\tk", "v"},
      {"k=1\nk=2\n", -1, nullptr, nullptr},
      {"# comment\n\n   \n#x=y\n", 0, "#x", "<none>"},
      {"=v\n", 0, "", "v"},
      {"a=1\r\nb=2\n", 0, "a", "1"},
      {"a=1\r\nb=2\n", 0, "b", "2"},
      {"no equals here\nz=9", 0, "z", "9"},
      {"k=v\n", 0, "missing", "<none>"},
  };
  TestDir dir;
  for (const Case &c : cases) {
    writeFile(dir.file("Entity.cfg"), c.text);
    // Lives for one pass of the loop. Were it still open on the next pass, that open would return
    // -1 whatever the file held.
    Open o(dir.file("Entity.cfg"));
    ASSERT_EQ(o.rc, c.rc) << c.text;
    if (c.key) {
      EXPECT_EQ(get(c.key), c.want) << c.text;
    }
  }
  writeFile(dir.file("Entity.cfg"), longKey + "=v\n");
  {
    Open o(dir.file("Entity.cfg"));
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(get("x"), "<none>");  // store closed
  }
  writeFile(dir.file("Entity.cfg"), longLine + "\n");
  {
    Open o(dir.file("Entity.cfg"));
    ASSERT_EQ(o.rc, 0);
    // "a=" takes 2 of the 5,120 characters, which leaves 5,118. The last 'v' falls into a line of
    // its own, has no '=' and is skipped without failing the open.
    EXPECT_EQ(get("a").size(), 5118u);  // the first 5,120 characters are one line
  }
  // A value longer than the entry's field is kept whole.
  writeFile(dir.file("Entity.cfg"), "big=" + std::string(5000, 'x') + "\n");
  {
    Open o(dir.file("Entity.cfg"));
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(get("big"), std::string(5000, 'x'));
  }
  EXPECT_EQ(EN_openConfigFile(dir.file("nothere.cfg").c_str()), -1);
  // A missing key gives -1 and a null text; a closed store leaves the pointer alone.
  writeFile(dir.file("Entity.cfg"), "k=v\n");
  char sentinel = 0;
  // Pointing at a known address tells "set to null" apart from "not touched", which a null start
  // could not.
  char *v = &sentinel;
  {
    Open o(dir.file("Entity.cfg"));
    EXPECT_EQ(EN_getConfigData("missing", &v), -1);
    EXPECT_EQ(v, nullptr);
  }
  v = &sentinel;
  EXPECT_EQ(EN_getConfigData("k", &v), -1);
  EXPECT_EQ(v, &sentinel);
}

TEST(EntConf, SecondOpenKeepsTheFirst) {
  TestDir dir;
  writeFile(dir.file("a.cfg"), "a=1\n");
  writeFile(dir.file("b.cfg"), "b=2\n");
  Open o(dir.file("a.cfg"));
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(EN_openConfigFile(dir.file("b.cfg").c_str()), -1);
  EXPECT_EQ(get("a"), "1");
  EXPECT_EQ(get("b"), "<none>");
}

TEST(EntConf, AppendingNewKeys) {
  TestDir dir;
  const std::string p = dir.file("Entity.cfg");
  // No line end here, so the append has to add one first or the file would read "a=1b=2". The
  // second half starts from "a=1\n" and must not gain an empty line.
  writeFile(p, "a=1");
  {
    Open o(p);
    ASSERT_EQ(EN_setConfigData("b", "2"), 0);
    EXPECT_EQ(readFile(p), "a=1\nb=2");
    ASSERT_EQ(EN_setConfigData("c", "3"), 0);
    EXPECT_EQ(readFile(p), "a=1\nb=2\nc=3");
    EXPECT_EQ(get("c"), "3");
  }
  writeFile(p, "a=1\n");
  {
    Open o(p);
    ASSERT_EQ(EN_setConfigData("b", "2"), 0);
    EXPECT_EQ(readFile(p), "a=1\nb=2");
    EXPECT_EQ(EN_setConfigData(std::string(1025, 'k').c_str(), "v"), -1);
    EXPECT_EQ(EN_setConfigData("k", std::string(4097, 'v').c_str()), -1);
    // 4,096 characters is the longest value accepted; one more is refused just above.
    EXPECT_EQ(EN_setConfigData("k", std::string(4096, 'v').c_str()), 0);
    EXPECT_EQ(EN_setConfigData(nullptr, "v"), -1);
  }
}

TEST(EntConf, RewritingAKey) {
  TestDir dir;
  const std::string p = dir.file("Entity.cfg");
  writeFile(p, "  a=1\r\n# note\r\nb=2\r\nc=3\r\n");
  ::chmod(p.c_str(), 0640);
  struct stat before;
  {
    Open o(p);
    ASSERT_EQ(o.rc, 0);
    char *held = nullptr;
    ASSERT_EQ(EN_getConfigData("b", &held), 0);
    ::stat(p.c_str(), &before);
    ASSERT_EQ(EN_setConfigData("b", "2"), 0);  // same value: untouched
    struct stat same;
    ::stat(p.c_str(), &same);
    EXPECT_EQ(same.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // A rewrite renames a new file over the old one, which would show as another inode.
    EXPECT_EQ(same.st_ino, before.st_ino);

    ASSERT_EQ(EN_setConfigData("b", "22"), 0);
    // Lines before the changed key are written again with a plain line end, while those after it
    // keep their bytes, hence the "\r\n" still on c.
    EXPECT_EQ(readFile(p), "  a=1\n# note\nb=22\nc=3\r\n");
    EXPECT_STREQ(held, "22");  // changed in place
    struct stat after;
    ::stat(p.c_str(), &after);
    // The temporary file is created with 0600, so the old file's mode has to be carried over.
    EXPECT_EQ(after.st_mode & 0777, 0640u);

    // The last line without a line end stays without one.
    ASSERT_EQ(EN_setConfigData("d", "4"), 0);
    ASSERT_EQ(EN_setConfigData("d", "44"), 0);
    EXPECT_EQ(readFile(p), "  a=1\n# note\nb=22\nc=3\nd=44");
    // The store keeps working on the new file; the key line loses its blanks.
    ASSERT_EQ(EN_setConfigData("a", "0"), 0);
    EXPECT_EQ(readFile(p), "a=0\n# note\nb=22\nc=3\nd=44");
  }
  // No temporary file is left behind.
  size_t n = 0;
  for (auto &e : std::filesystem::directory_iterator(dir.path())) n += e.path().filename() != "Entity.cfg";
  EXPECT_EQ(n, 0u);
}

int failRename(const char *, const char *) {
  errno = EIO;
  return -1;
}

TEST(EntConf, AFailedRenameLeavesTheOldFile) {
  TestDir dir;
  const std::string p = dir.file("Entity.cfg");
  writeFile(p, "a=1\nb=2\n");
  Open o(p);
  ASSERT_EQ(o.rc, 0);
  EN_conf_rename_hook = failRename;
  EXPECT_EQ(EN_setConfigData("a", "9"), -1);
  // The hook is global: left in place, it would fail the rewrite below and those of later tests.
  EN_conf_rename_hook = ::rename;
  EXPECT_EQ(readFile(p), "a=1\nb=2\n");
  // The value in memory may change only once the rename has succeeded, or store and file would
  // disagree.
  EXPECT_EQ(get("a"), "1");
  ASSERT_EQ(EN_setConfigData("a", "9"), 0);  // the store is still open
  EXPECT_EQ(readFile(p), "a=9\nb=2\n");
}

// The file holds one key per line: a text that would read back as other
// lines or another key (a certificate from the server, say) is refused, and
// neither the file nor the store changes.
TEST(EntConf, TextsTheFileCannotHoldAreRefused) {
  struct Case {
    const char *key;
    const char *value;
  };
  // A line end in the key or value, or '=' in the key, is refused. "2\r" is among them because
  // reading drops the '\r', so it would come back as "2".
  const Case cases[] = {
      {"cert", "CERT-1\nENTITY_guid=other"},  // appended
      {"b", "2\nENTITY_guid=other"},          // rewritten
      {"b", "2\r"},
      {"cert", "x\r\nb=3"},
      {"k\nENTITY_guid", "other"},
      {"b\r", "3"},
      {"k=ENTITY_guid", "other"},
  };
  TestDir dir;
  const std::string p = dir.file("Entity.cfg");
  for (const Case &c : cases) {
    writeFile(p, "a=1\nb=2\n");
    {
      Open o(p);
      ASSERT_EQ(o.rc, 0);
      EXPECT_EQ(EN_setConfigData(c.key, c.value), -1) << c.key << " / " << c.value;
      EXPECT_EQ(get("cert"), "<none>") << c.key << " / " << c.value;
      EXPECT_EQ(get("b"), "2") << c.key << " / " << c.value;
    }
    EXPECT_EQ(readFile(p), "a=1\nb=2\n") << c.key << " / " << c.value;
    // Reading the file again catches what the store might hide: "x\r\nb=3", if written, would make
    // b a repeated key and this open would fail.
    Open again(p);
    EXPECT_EQ(again.rc, 0) << c.key << " / " << c.value;
    EXPECT_EQ(get("ENTITY_guid"), "<none>") << c.key << " / " << c.value;
  }
}

TEST(EntConf, RewriteUnderStraceUsesAPrivateTemporaryFile) {
  ASSERT_EQ(std::system("command -v strace >/dev/null 2>&1"), 0) << "strace comes with scripts/deps.d/agent.list";
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "this machine does not allow tracing";
  TestDir dir;
  const std::string p = dir.file("Entity.cfg");
  writeFile(p, "a=1\nb=2\n");
  const std::string out = dir.file("trace.txt");
  // LeakSanitizer cannot run under ptrace.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -o " + shq(out) + " -e trace=openat,fsync,rename " +
                          shq(std::string(std::getenv("KIVO_BIN")) + "/entconf_probe") + " " + shq(p) + " a 7";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string t = readFile(out);
  const size_t open = t.find(dir.path() + "/.Entity.cfg.");
  ASSERT_NE(open, std::string::npos) << t;
  // Cuts out the whole trace line around the match. On the first line rfind gives npos, and npos +
  // 1 wraps to 0.
  const std::string line = t.substr(t.rfind('\n', open) + 1, t.find('\n', open) - t.rfind('\n', open));
  EXPECT_NE(line.find("O_EXCL"), std::string::npos) << line;
  EXPECT_NE(line.find("0600"), std::string::npos) << line;
  const size_t fs = t.find("fsync(", open);
  const size_t rn = t.find("rename(", open);
  ASSERT_NE(fs, std::string::npos);
  ASSERT_NE(rn, std::string::npos);
  // The data must reach the disk before the name moves, or a crash could leave Entity.cfg pointing
  // at an incomplete file.
  EXPECT_LT(fs, rn);
  EXPECT_NE(t.find("\"" + p + "\")", rn), std::string::npos);
  EXPECT_EQ(readFile(p), "a=7\nb=2\n");
}

}  // namespace
