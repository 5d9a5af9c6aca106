// The agent's debug log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "entlogger.h"
#include "test_dir.h"

namespace {

time_t fixedClock() {
  struct tm tm = {};
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

struct LoggerFixture : ::testing::Test {
  void SetUp() override {
    EN_logger_clock_hook = fixedClock;
    EN_Logger_setLogPath(dir.file("Agent_debug.log").c_str());
  }
  void TearDown() override {
    EN_logger_clock_hook = nullptr;
    EN_Logger_setLogPath("");
    EN_Logger_setLogLevel(2);
  }
  std::string log() { return readFile(dir.file("Agent_debug.log")); }
  TestDir dir;
};

TEST_F(LoggerFixture, LineLayout) {
  EN_Logger_setLogLevel(1);
  ASSERT_EQ(EN_Logger(1, "unit.cpp", 42, "doThing", "hello", -7), 0);
  char want[256];
  std::snprintf(want, sizeof want, "03-04 05:06:07,%05d:", static_cast<int>(getpid()));
  const std::string l = log();
  EXPECT_EQ(l.rfind(want, 0), 0u) << l;
  EXPECT_TRUE(std::regex_search(l, std::regex(R"(,\[INFO  \],\[    -7\]\[doThing {23}\] hello, \[unit\.cpp\(42\)\]\n$)")))
      << l;
  EXPECT_EQ(EN_Logger_getLogPath(), EN_LOG_FILEPATH);
}

TEST_F(LoggerFixture, LevelsPathsAndNames) {
  EN_Logger_setLogLevel(1);
  EXPECT_EQ(EN_Logger(0, "f", 1, "fn", "m", 0), 0);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(EN_Logger(3, "f", 1, "fn", "m", 0), EN_ERR_LOG_LEVEL);
  EXPECT_EQ(EN_Logger(-1, "f", 1, "fn", "m", 0), EN_ERR_LOG_LEVEL);
  EN_Logger_setLogLevel(-1);
  EXPECT_EQ(EN_Logger(2, "f", 1, "fn", "m", 0), EN_ERR_LOG_LEVEL);
  EN_Logger_setLogLevel(0);
  EXPECT_EQ(EN_Logger(2, nullptr, 12, std::string(35, 'F').c_str(), "m", 0), 0);
  EXPECT_EQ(EN_Logger(0, "f", 1, "abc", "m", 0), 0);
  const std::string l = log();
  EXPECT_NE(l.find("[" + std::string(35, 'F') + "] m, [(12)]\n"), std::string::npos) << l;
  EXPECT_NE(l.find("[abc" + std::string(27, ' ') + "] m"), std::string::npos) << l;
  EXPECT_NE(l.find("[FATAL ]"), std::string::npos);
  EXPECT_NE(l.find("[DEBUG ]"), std::string::npos);
  EN_Logger_setLogPath("");
  EXPECT_EQ(EN_Logger(2, "f", 1, "fn", "m", 0), EN_ERR_LOG_OPEN);
  EXPECT_STREQ(EN_LOG_getErrTypeString(7), "UNKNOWN");
}

TEST_F(LoggerFixture, TwoThreadsWriteWholeLines) {
  EN_Logger_setLogLevel(0);
  auto work = [] {
    for (int i = 0; i < 10000; ++i) EN_Logger(1, "t.cpp", i, "worker", "a line of some length", i);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  const std::string l = log();
  size_t lines = 0, pos = 0;
  const std::regex line(R"(^\d\d-\d\d \d\d:\d\d:\d\d,\d{5,}:-?\d{5,},\[INFO  \],\[ *\d+\]\[worker {24}\] a line of some length, \[t\.cpp\(\d+\)\]$)");
  while (pos < l.size()) {
    const size_t e = l.find('\n', pos);
    ASSERT_NE(e, std::string::npos);
    ASSERT_TRUE(std::regex_match(l.substr(pos, e - pos), line)) << l.substr(pos, e - pos);
    ++lines;
    pos = e + 1;
  }
  EXPECT_EQ(lines, 20000u);
}

TEST_F(LoggerFixture, LogIsPrivateUnderAnOpenUmask) {
  const std::string p = dir.file("open.log");
  const std::string cmd = "umask 0 && " + shq(std::string(std::getenv("KIVO_BIN")) + "/entconf_probe") + " --log " + shq(p);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
