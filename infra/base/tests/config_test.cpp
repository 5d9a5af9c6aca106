#include <gtest/gtest.h>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nbx/nbx_config.h"
#include "test_util.h"

using testutil::probe;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

namespace {

// One store per test process; every test resets its content.
class StoreTest : public ::testing::Test {
 protected:
  static TempDir* dir;
  static std::string cfg;
  static void SetUpTestSuite() {
    dir = new TempDir;
    testutil::useStoreIn(*dir);
    cfg = *dir / "NBX.cfg";
  }
  static void TearDownTestSuite() { delete dir; }
  void SetUp() override { writeFile(cfg, ""); }

  static std::pair<int, std::string> get(const char* key, unsigned short cap = 1025) {
    std::string buf(cap ? cap : 1, '\x7f');
    unsigned short len = cap;
    int rc = NBX_getCfgData(key, buf.data(), &len);
    return {rc, rc == 0 || rc == NBX_CFG_BUFFER_TOO_SMALL ? std::string(buf.c_str()) : std::string()};
  }
};
TempDir* StoreTest::dir = nullptr;
std::string StoreTest::cfg;

TEST_F(StoreTest, ReadRules) {
  writeFile(cfg,
            "# comment\n"
            "   spaced=lead\r\n"
            "\tTabKey=tab\n"
            "a = b\n"
            "trail=value \t \n"
            "multi=x=y=z\n"
            "no equals here\n"
            "  # indented comment=1\n"
            "\n"
            "last=nolf");
  struct Case {
    const char* key;
    int rc;
    const char* value;
  };
  const Case cases[] = {
      {"spaced", 0, "lead"},          // leading spaces skipped, CR LF removed
      {"\tTabKey", 0, "tab"},         // a leading tab belongs to the key
      {"a ", 0, " b"},                // blanks around '=' belong to key and value
      {"a", NBX_CFG_KEY_MISSING, ""},
      {"trail", 0, "value"},          // trailing blanks and tabs removed
      {"multi", 0, "x=y=z"},
      {"no equals here", NBX_CFG_KEY_MISSING, ""},
      {"# comment", NBX_CFG_KEY_MISSING, ""},
      {"  # indented comment", NBX_CFG_KEY_MISSING, ""},
      {"last", 0, "nolf"},
  };
  for (const Case& c : cases) {
    auto [rc, v] = get(c.key);
    EXPECT_EQ(rc, c.rc) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
}

TEST_F(StoreTest, CapacityAndIllegalParameters) {
  writeFile(cfg, "k=12345678\n");
  auto [rc, v] = get("k", 5);
  EXPECT_EQ(rc, NBX_CFG_BUFFER_TOO_SMALL);
  EXPECT_EQ(v, "1234");
  char buf[16];
  unsigned short len = 5;
  NBX_getCfgData("k", buf, &len);
  EXPECT_EQ(len, 4);
  len = 9;
  EXPECT_EQ(NBX_getCfgData("k", buf, &len), 0);
  EXPECT_EQ(len, 8);
  len = 0;
  EXPECT_EQ(NBX_getCfgData("k", buf, &len), NBX_CFG_ILLEGAL_PARAM);
  EXPECT_EQ(NBX_getCfgData(nullptr, buf, &len), NBX_CFG_ILLEGAL_PARAM);

  std::string before = readFile(cfg);
  const std::string k1025(1025, 'k'), v1025(1025, 'v');
  const std::pair<const char*, const char*> bad[] = {
      {"a=b", "v"}, {"a", "line\nbreak"}, {"a", "cr\r"}, {"a\n", "v"}, {" lead", "v"}, {"#x", "v"},
      {k1025.c_str(), "v"}, {"a", v1025.c_str()}, {nullptr, "v"}, {"a", nullptr},
  };
  for (auto& [k, val] : bad) EXPECT_EQ(NBX_setCfgData(k, val), NBX_CFG_ILLEGAL_PARAM) << (k ? k : "null");
  EXPECT_EQ(readFile(cfg), before);
  const std::string k1024(1024, 'k'), v1024(1024, 'v');
  EXPECT_EQ(NBX_setCfgData(k1024.c_str(), v1024.c_str()), 0);
  EXPECT_EQ(get(k1024.c_str()).second, v1024);
}

TEST_F(StoreTest, DuplicateOrOverlongKeysMakeEveryCallFail) {
  const std::string longKey(1025, 'x');
  const std::string longLine = "k=" + std::string(2100, 'v') + "\n";
  const std::string longValue = "k=" + std::string(1025, 'v') + "\n";
  const std::vector<std::pair<const char*, std::string>> files = {
      {"duplicate", "k=1\nother=2\nk=3\n"},
      {"key of 1,025", longKey + "=1\nk=2\n"},
      {"line over 2,049", longLine + "other=1\n"},
      {"value over 1,024", longValue},
  };
  for (auto& [name, content] : files) {
    writeFile(cfg, content);
    EXPECT_EQ(get("k").first, NBX_CFG_FILE_ERROR) << name;
    EXPECT_EQ(get("other").first, NBX_CFG_FILE_ERROR) << name;
    EXPECT_EQ(NBX_setCfgData("new", "1"), NBX_CFG_FILE_ERROR) << name;
    EXPECT_EQ(readFile(cfg), content) << name;
  }
  // A line of 2,049 characters (CR LF aside) still loads.
  writeFile(cfg, "k=" + std::string(1024, 'v') + "\r\n" + std::string(2045, ' ') + "o=1\n");
  EXPECT_EQ(get("o").first, 0);
}

TEST_F(StoreTest, SetAppendsRewritesAndKeepsOtherLines) {
  writeFile(cfg, "# head\r\n  keep=1  \n\nnoeq\nchange=old\n   # indented\nlast=x");
  ASSERT_EQ(NBX_setCfgData("new", "v"), 0);
  EXPECT_EQ(readFile(cfg), "# head\r\n  keep=1  \n\nnoeq\nchange=old\n   # indented\nlast=x\nnew=v\n");
  ASSERT_EQ(NBX_setCfgData("change", "new value"), 0);
  EXPECT_EQ(readFile(cfg), "# head\n  keep=1  \n\nnoeq\nchange=new value\n   # indented\nlast=x\nnew=v\n");
  writeFile(cfg, "  spaced=old\nother=1\n");
  ASSERT_EQ(NBX_setCfgData("spaced", "new"), 0);
  EXPECT_EQ(readFile(cfg), "spaced=new\nother=1\n");  // the changed line loses its leading spaces
  writeFile(cfg, "t=v  \n");
  ASSERT_EQ(NBX_setCfgData("t", "v"), 0);  // trailing blanks count: rewritten
  EXPECT_EQ(readFile(cfg), "t=v\n");
  EXPECT_EQ(get("new").first, NBX_CFG_KEY_MISSING);
}

TEST_F(StoreTest, SameValueLeavesTheFileUntouched) {
  writeFile(cfg, "k=v\n");
  struct stat before, after;
  ASSERT_EQ(stat(cfg.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(NBX_setCfgData("k", "v"), 0);
  ASSERT_EQ(stat(cfg.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(StoreTest, RewriteIsAtomicAndKeepsTheMode) {
  writeFile(cfg, "a=1\n");
  chmod(cfg.c_str(), 0640);
  ASSERT_EQ(NBX_setCfgData("a", "2"), 0);
  EXPECT_EQ(testutil::modeOf(cfg), 0640u);
  for (auto& e : std::filesystem::directory_iterator(dir->path))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  chmod(cfg.c_str(), 0600);
}

TEST_F(StoreTest, ThreadsOfOneProcessSerialise) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        std::string k = "t" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_EQ(NBX_setCfgData(k.c_str(), "1"), 0);
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 25; ++i)
      EXPECT_EQ(get(("t" + std::to_string(t) + "_" + std::to_string(i)).c_str()).first, 0);
}

TEST_F(StoreTest, LockSemaphoreIsOwnerOnly) {
  // The lock's key is the same machine-wide: in a namespace of its own the
  // test sees the set this process makes, not one another program (a set-up
  // tool that shares the store with a group) changed meanwhile.
  if (unshare(CLONE_NEWIPC) != 0) {
    // Without one (not root) the machine's set is checked, but only if this
    // process makes it: one made before may have been shared since.
    if (semget(NBX_CFG_SEM_KEY, 1, 0) >= 0)
      GTEST_SKIP() << "no IPC namespace of its own, and the machine's lock set exists already";
  }
  ASSERT_EQ(NBX_setCfgData("k", "v"), 0);
  int id = semget(NBX_CFG_SEM_KEY, 1, 0);
  ASSERT_GE(id, 0);
  struct semid_ds ds;
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
}

TEST_F(StoreTest, ExFormsWorkOnOtherFiles) {
  std::string other = *dir / "tool.cfg";
  char buf[64];
  unsigned short len = sizeof buf;
  EXPECT_EQ(NBX_getCfgDataEx(other.c_str(), "k", buf, &len), NBX_CFG_FILE_ERROR);  // missing
  ASSERT_EQ(NBX_setCfgDataEx(other.c_str(), "k", "v"), 0);
  EXPECT_EQ(readFile(other), "\nk=v\n");
  EXPECT_EQ(testutil::modeOf(other), 0600u);
  len = sizeof buf;
  ASSERT_EQ(NBX_getCfgDataEx(other.c_str(), "k", buf, &len), 0);
  EXPECT_STREQ(buf, "v");
  EXPECT_EQ(NBX_getCfgDataEx(dir->path.c_str(), "k", buf, &len), NBX_CFG_FILE_ERROR);  // not a file
  EXPECT_EQ(NBX_setCfgDataEx(nullptr, "k", "v"), NBX_CFG_ILLEGAL_PARAM);
}

TEST_F(StoreTest, MakeDir) {
  std::string deep = *dir / "one/two/three";
  ASSERT_EQ(make_dir(deep.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(make_dir((deep + "/").c_str()), 0);
  EXPECT_EQ(make_dir(cfg.c_str()), -1);  // an existing regular file
  EXPECT_EQ(make_dir((cfg + "/below").c_str()), -1);
}

TEST_F(StoreTest, FileCopyCopiesInPieces) {
  std::string src = *dir / "src", dst = *dir / "dst";
  std::string data(2049 * 3 + 5, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  writeFile(src, data);
  FILE* s = std::fopen(src.c_str(), "rb");
  FILE* d = std::fopen(dst.c_str(), "wb");
  EXPECT_EQ(filecopy(s, d), 0);
  std::fclose(s);
  std::fclose(d);
  EXPECT_EQ(readFile(dst), data);
}

// ---- through real processes, each finding the store afresh

class StoreLocationTest : public ::testing::Test {
 protected:
  TempDir d;
  std::string env() const { return "NBX_CFG_HINT_FILE=" + (d / "hint"); }
};

TEST_F(StoreLocationTest, HintFileBeatsTheEnvironment) {
  std::string hinted = d / "hinted", envDir = d / "env";
  std::filesystem::create_directories(hinted);
  std::filesystem::create_directories(envDir);
  writeFile(hinted + "/NBX.cfg", "k=from hint\n");
  writeFile(envDir + "/NBX.cfg", "k=from env\n");
  struct Case {
    const char* name;
    std::string hint;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"usable hint", "other=1\nNBX_CFG_PATH=\"" + hinted + "\" trailing\n", "rc=0 value=from hint"},
      {"three quotes", "NBX_CFG_PATH=\"" + hinted + "\"\"\n", "rc=0 value=from env"},
      {"empty quotes", "NBX_CFG_PATH=\"\"\n", "rc=0 value=from env"},
      {"one quote", "NBX_CFG_PATH=\"" + hinted + "\n", "rc=0 value=from env"},
      {"not at line start", " NBX_CFG_PATH=\"" + hinted + "\"\n", "rc=0 value=from env"},
  };
  for (const Case& c : cases) {
    writeFile(d / "hint", c.hint);
    EXPECT_EQ(probe({env(), "NBX_CFG_PATH=" + envDir}, {"get", "k"}), c.expect) << c.name;
  }
  std::filesystem::remove(d / "hint");
  EXPECT_EQ(probe({env(), "NBX_CFG_PATH=" + envDir}, {"get", "k"}), "rc=0 value=from env");
  EXPECT_EQ(probe({env()}, {"get", "k"}), "rc=-2019 value=");
  EXPECT_EQ(probe({env()}, {"set", "k", "v"}), "rc=-2019");
}

TEST_F(StoreLocationTest, MissingStoreIsCreatedBySetOnly) {
  std::vector<std::string> e = {env(), "NBX_CFG_PATH=" + d.path};
  EXPECT_EQ(probe(e, {"get", "k"}), "rc=-2019 value=");
  EXPECT_FALSE(std::filesystem::exists(d / "NBX.cfg"));
  EXPECT_EQ(probe(e, {"set", "k", "v"}), "rc=0");
  EXPECT_EQ(readFile(d / "NBX.cfg"), "\nk=v\n");
  EXPECT_EQ(testutil::modeOf(d / "NBX.cfg"), 0600u);
  EXPECT_EQ(probe(e, {"get", "k"}), "rc=0 value=v");

  std::string missingDir = d / "a/b";
  EXPECT_EQ(probe({env(), "NBX_CFG_PATH=" + missingDir}, {"get", "k"}), "rc=-2019 value=");
  EXPECT_EQ(probe({env(), "NBX_CFG_PATH=" + missingDir}, {"set", "k", "v"}), "rc=0");
  EXPECT_TRUE(std::filesystem::exists(missingDir + "/NBX.cfg"));
  std::filesystem::create_directories(d / "c/NBX.cfg");
  EXPECT_EQ(probe({env(), "NBX_CFG_PATH=" + (d / "c")}, {"get", "k"}), "rc=-2019 value=");
}

TEST_F(StoreLocationTest, TwoProcessesSettingAtOnceLoseNothing) {
  std::vector<std::string> e = {env(), "NBX_CFG_PATH=" + d.path};
  std::string out1, out2;
  std::thread a([&] { out1 = probe(e, {"setmany", "a", "200"}); });
  std::thread b([&] { out2 = probe(e, {"setmany", "b", "200"}); });
  a.join();
  b.join();
  EXPECT_EQ(out1, "rc=0");
  EXPECT_EQ(out2, "rc=0");
  std::string content = readFile(d / "NBX.cfg");
  std::set<std::string> lines;
  size_t pos = 0, lf;
  while ((lf = content.find('\n', pos)) != std::string::npos) {
    if (lf > pos) lines.insert(content.substr(pos, lf - pos));
    pos = lf + 1;
  }
  EXPECT_EQ(lines.size(), 400u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(lines.count("a" + std::to_string(i) + "=" + std::to_string(i))) << i;
    EXPECT_TRUE(lines.count("b" + std::to_string(i) + "=" + std::to_string(i))) << i;
  }
}

TEST_F(StoreLocationTest, DebugLogRecordsFailuresWhenSwitchedOn) {
  std::string logDir = d / "logs";
  std::filesystem::create_directories(logDir);
  writeFile(d / "NBX.cfg", "CFG_CFG_DEBUG_LOG_ON=1\nDebugLogPath=" + logDir + "\n");
  std::vector<std::string> e = {env(), "NBX_CFG_PATH=" + d.path};
  EXPECT_EQ(probe(e, {"get", "missing"}), "rc=-2010 value=");
  std::string log = readFile(logDir + "/CFG_error.log");
  EXPECT_NE(log.find(",[Error],getConfigData error!:missing, ["), std::string::npos) << log;
  writeFile(d / "NBX.cfg", "CFG_CFG_DEBUG_LOG_ON=0\nDebugLogPath=" + logDir + "\n");
  std::filesystem::remove(logDir + "/CFG_error.log");
  EXPECT_EQ(probe(e, {"get", "missing"}), "rc=-2010 value=");
  EXPECT_FALSE(std::filesystem::exists(logDir + "/CFG_error.log"));
}

}  // namespace
