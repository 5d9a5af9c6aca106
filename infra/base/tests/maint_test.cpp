#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "nbx/nbx_config.h"
#include "nbx/nbx_maint.h"
#include "test_util.h"

using testutil::probe;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

namespace {

class MaintTest : public ::testing::Test {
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
  static std::string value(const char* key) {
    char v[1025] = "";
    unsigned short len = sizeof v;
    NBX_getCfgData(key, v, &len);
    return v;
  }
};
TempDir* MaintTest::dir = nullptr;
std::string MaintTest::cfg;

TEST_F(MaintTest, RegisteredProducts) {
  ASSERT_EQ(NBX_CfgRegister("a"), 0);
  ASSERT_EQ(NBX_CfgRegister("a"), 0);
  EXPECT_EQ(value("ProductRegistered"), "a;");
  ASSERT_EQ(NBX_CfgRegister("b"), 0);
  EXPECT_EQ(value("ProductRegistered"), "a;b;");
  EXPECT_EQ(NBX_CfgProductNo(), 2);
  ASSERT_EQ(NBX_CfgUnregister("a"), 0);
  EXPECT_EQ(value("ProductRegistered"), "b;");
  EXPECT_EQ(NBX_CfgUnregister("c"), NBX_CFG_NOT_REGISTERED);
  EXPECT_EQ(NBX_CfgRegister(""), NBX_CFG_ILLEGAL_PARAM);
  writeFile(cfg, "ProductRegistered=a;b\n");
  EXPECT_EQ(NBX_CfgProductNo(), 1);
  EXPECT_EQ(NBX_CfgUnregister("b"), NBX_CFG_NOT_REGISTERED);  // text after the last ';' is no name
  writeFile(cfg, "ProductRegistered=ab;b;\n");
  ASSERT_EQ(NBX_CfgUnregister("b"), 0);
  EXPECT_EQ(value("ProductRegistered"), "ab;");
}

TEST_F(MaintTest, VersionComparisonIsNumeric) {
  struct Case {
    const char* iv;
    const char* ib;
    const char* gv;
    const char* gb;
    int expect;
  };
  const Case cases[] = {
      {"1.11", "1092", "1.11", "1093", -1}, {"1.11", "1092", "1.11", "1092", 0},
      {"1.9", "1", "1.11", "1", -1},        {"1.11", "1", "1.9", "1", 1},
      {"2.0", "1", "10.0", "1", -1},        {"1.10", "999", "1.9", "1000", 1},
      {"1.11", "1", "1.11.0", "1", 0},      {"1.2.3", "7", "1.2", "7", 1},
      {"1.02", "1", "1.2", "1", 0},         {"1.11b", "1", "1.11a", "1", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IS_CompareNbxVersion(c.iv, c.ib, c.gv, c.gb), c.expect) << c.iv << "/" << c.ib << " vs " << c.gv
                                                                       << "/" << c.gb;
}

TEST_F(MaintTest, CheckVersionAgainstTheStore) {
  writeFile(cfg, "NBXVersion=1.11\nBuildNo=1092\n");
  EXPECT_EQ(NBX_CheckNBXVersion("1.11", "1093"), 1);
  EXPECT_EQ(NBX_CheckNBXVersion("1.11", "1092"), 2);
  EXPECT_EQ(NBX_CheckNBXVersion("1.9", "2000"), 2);
  EXPECT_EQ(NBX_CheckNBXVersion("1.12", "1"), 1);
  writeFile(cfg, "NBXVersion=1.11\n");
  EXPECT_EQ(NBX_CheckNBXVersion("1.11", "1092"), 3);
  EXPECT_EQ(NBX_CheckNBXVersion("", "1092"), NBX_CFG_ILLEGAL_PARAM);
  char v[8], b[8];
  writeFile(cfg, "NBXVersion=1.11\nBuildNo=1092\n");
  ASSERT_EQ(NBX_GetCurrentNBXVersion(v, sizeof v, b, sizeof b), 0);
  EXPECT_STREQ(v, "1.11");
  EXPECT_STREQ(b, "1092");
  EXPECT_EQ(NBX_GetCurrentNBXVersion(v, 3, b, sizeof b), NBX_CFG_BUFFER_TOO_SMALL);
}

TEST_F(MaintTest, InstallResultLine) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir->path.c_str()), 0);
  struct Case {
    std::string log;
    int expect;
  };
  const std::vector<Case> cases = {
      {"NBX INSTALL/UPGRADE RESULT:5\nNBX INSTALL/UPGRADE RESULT:23\n", 23},
      {"x\nNBX INSTALL/UPGRADE RESULT:0\n", 0},
      {"NBX INSTALL/UPGRADE RESULT:23", 10},      // no LF
      {"NBX INSTALL/UPGRADE RESULT: 0\n", 10},    // a blank, then 0
      {"NBX INSTALL/UPGRADE RESULT: -7x\n", -7},
      {"NBX INSTALL/UPGRADE RESULT:abc\n", 10},
      {"nothing here\n", 10},
      {"", 10},
      {std::string(4090, '.') + "NBX INSTALL/UPGRADE RESULT:3\n", 10},  // 4,096 bytes or more
      {std::string(4000, '.') + "\nNBX INSTALL/UPGRADE RESULT:4\n", 4},
  };
  for (const Case& c : cases) {
    writeFile("NBXsetup.log", c.log);
    EXPECT_EQ(NBX_GetInstallResult(), c.expect) << c.log.substr(0, 60);
  }
  EXPECT_EQ(NBX_ResetInstallResult(), 0);
  EXPECT_FALSE(std::filesystem::exists("NBXsetup.log"));
  EXPECT_EQ(NBX_GetInstallResult(), 10);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(MaintTest, DiskSpace) {
  EXPECT_EQ(NBX_CheckDiskSpace("relative/path"), NBX_CFG_NOT_ABSOLUTE);
  EXPECT_EQ(NBX_CheckDiskSpace(""), NBX_CFG_ILLEGAL_PARAM);
  EXPECT_EQ(NBX_CheckDiskSpace("/no/such/dir/at/all"), 11);
  int rc = NBX_CheckDiskSpace(dir->path.c_str());
  EXPECT_TRUE(rc == 0 || rc == 11);
}

TEST_F(MaintTest, BackupAndRestoreAre0600) {
  writeFile(cfg, "a=1\nb=2\n");
  std::string copy = *dir / "backup.cfg";
  writeFile(copy, "old");
  chmod(copy.c_str(), 0644);
  ASSERT_EQ(NBX_backupCfgStorage(copy.c_str()), 0);
  EXPECT_EQ(readFile(copy), "a=1\nb=2\n");
  EXPECT_EQ(testutil::modeOf(copy), 0600u);
  ASSERT_EQ(NBX_setCfgData("a", "changed"), 0);
  ASSERT_EQ(NBX_restoreCfgStorage(copy.c_str()), 0);
  EXPECT_EQ(readFile(cfg), "a=1\nb=2\n");
  EXPECT_EQ(testutil::modeOf(cfg), 0600u);
  EXPECT_EQ(value("a"), "1");
  EXPECT_EQ(NBX_restoreCfgStorage((*dir / "missing").c_str()), NBX_CFG_NO_SUCH_COPY);
  EXPECT_EQ(NBX_restoreCfgStorage(dir->path.c_str()), NBX_CFG_NO_SUCH_COPY);
  EXPECT_EQ(NBX_backupCfgStorage(""), NBX_CFG_ILLEGAL_PARAM);
  EXPECT_EQ(NBX_backupCfgStorage((*dir / "no/dir/copy").c_str()), NBX_CFG_OPEN_FAILED);
}

// Fresh processes: restore into a store directory that does not exist yet,
// and a version check with no store at all.
TEST(MaintProcessTest, RestoreCreatesTheDirectoryAndNoStoreMeansNotInstalled) {
  TempDir d;
  std::string copy = d / "copy.cfg";
  writeFile(copy, "NBXVersion=1.0\nBuildNo=7\n");
  std::string target = d / "new/store";
  setenv("NBX_CFG_HINT_FILE", (d / "hint").c_str(), 1);
  setenv("NBX_CFG_PATH", target.c_str(), 1);
  EXPECT_EQ(NBX_CheckNBXVersion("1.0", "7"), 0);  // nothing installed
  ASSERT_EQ(NBX_restoreCfgStorage(copy.c_str()), 0);
  EXPECT_EQ(readFile(target + "/NBX.cfg"), "NBXVersion=1.0\nBuildNo=7\n");
  EXPECT_EQ(testutil::modeOf(target + "/NBX.cfg"), 0600u);
  EXPECT_EQ(probe({"NBX_CFG_HINT_FILE=" + (d / "hint"), "NBX_CFG_PATH=" + target}, {"get", "BuildNo"}),
            "rc=0 value=7");
  unsetenv("NBX_CFG_PATH");
  EXPECT_EQ(NBX_backupCfgStorage(copy.c_str()), NBX_CFG_NOT_FOUND);
}

}  // namespace
