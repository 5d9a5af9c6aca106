// The daemon's logs: paths, dated files across midnight, ranges, compression.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "hxl/hxl_global.h"
#include "relay_test_util.h"

using relaytest::CfgDir;
using relaytest::readFile;
using relaytest::shq;
using relaytest::writeFile;

namespace {

// Settable time behind fakeClock: a test assigns it and the log code sees the new time at its next
// reading, with no waiting.
time_t g_fake = 0;
time_t fakeClock() { return g_fake; }

// Builds a time_t from local calendar values: struct tm counts years from 1900 and months from 0,
// so 2026 and 3 are stored as 126 and 2. With tm_isdst at -1, mktime works out daylight saving
// itself, so the expected names and stamps hold in whatever zone the test runs.
time_t at(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Runs the body with the working directory inside the test's directory.
struct InDir {
  // Read before the constructor body changes directory, so the destructor can return to it even
  // when a failed ASSERT leaves the scope early.
  std::string old;
  explicit InDir(const std::string &p) : old(std::filesystem::current_path()) { std::filesystem::current_path(p); }
  ~InDir() { std::filesystem::current_path(old); }
};

TEST(DaemonLogs, DatedInfoLogMovesAtMidnight) {
  CfgDir d;
  d.set("DebugLogPath=" + d.path + "\n");
  // Must be installed before the name is built, because the date in the file name comes from this
  // clock too.
  hxl_log_clock = fakeClock;
  g_fake = at(2026, 3, 4, 23, 59, 58);
  char name[64];
  ASSERT_NE(addCurrentDateToFilename(name, sizeof name, "HXL_info.log"), nullptr);
  EXPECT_STREQ(name, "20260304-HXL_info.log");
  ASSERT_EQ(HXL_openInfoLog(name), 0);
  HXL_logInfoIn("before midnight", "unit.cpp", 7);
  // Five seconds pass over midnight and nothing is reopened here: the write itself has to move to
  // the file of the new day.
  g_fake = at(2026, 3, 5, 0, 0, 3);
  HXL_logInfoIn("after midnight", "unit.cpp", 8);
  HXL_closeInfoLog();
  // The hook is global; the other tests work with real dates.
  hxl_log_clock = nullptr;
  const std::string a = readFile(d / "20260304-HXL_info.log"), b = readFile(d / "20260305-HXL_info.log");
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(03-04 23:59:58,\d{5,}:\d{5,},\[Info\],before midnight, \[unit\.cpp\(7\)\]\n)"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex(R"(03-05 00:00:03,\d{5,}:\d{5,},\[Info\],after midnight, \[unit\.cpp\(8\)\]\n)"))) << b;
  HXL_logInfoIn("closed", "unit.cpp", 9);  // nothing happens
}

TEST(DaemonLogs, PathsRangesAndDefaults) {
  CfgDir d;
  for (const std::string &dir : {d.path, d.path + "/"}) {
    d.set("DebugLogPath=" + dir + "\n");
    // Both rounds use the same file, so without the removal the second could pass on the line the
    // first one wrote.
    std::filesystem::remove(d / "HXL_warning.log");
    ASSERT_EQ(HXL_openWarningLog("HXL_warning.log"), 0);
    HXL_logWarningIn("w", "f", 1);
    HXL_closeWarningLog();
    EXPECT_NE(readFile(d / "HXL_warning.log").find("[Warning],w, [f(1)]"), std::string::npos) << dir;
  }
  EXPECT_EQ(HXL_openInfoLog(std::string(1023, 'n').c_str()), -101);
  EXPECT_EQ(HXL_setMsgLogRange(200, 100), -101);
  {
    // Without DebugLogPath the logs go to "debuglog" (made 0700) in the working directory.
    InDir in(d.path);
    // The message range is reversed (200 to 100), so only the info log comes into being: the
    // message 150 below leaves no file behind.
    d.set("HXL_LogInfo=1\nHXL_LogMsg=1\nHXL_LogMsg_Begin=200\nHXL_LogMsg_End=100\n");
    HXL_openConfiguredLogs();
    HXL_logMsgIn(1, 150, 1, "a", "b", 2, "f", 1);
    HXL_closeInfoLog();
    HXL_closeMsgLog();
    struct stat st;
    ASSERT_EQ(::stat("debuglog", &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char name[64];
    addCurrentDateToFilename(name, sizeof name, "HXL_info.log");
    EXPECT_NE(readFile(std::string("debuglog/") + name).find("HXL starting"), std::string::npos);
    addCurrentDateToFilename(name, sizeof name, "HXL_msg.log");
    EXPECT_FALSE(std::filesystem::exists(std::string("debuglog/") + name));
  }
  d.set("DebugLogPath=" + d.path + "\n");
  ASSERT_EQ(HXL_setMsgLogRange(100, 200), 0);
  char msgName[64];
  addCurrentDateToFilename(msgName, sizeof msgName, "HXL_msg.log");
  ASSERT_EQ(HXL_openMsgLog(msgName), 0);
  // Number 150 lies within 100 to 200 and is written. The first argument 1 yields "Send", and the
  // bracket shows 150, then 3, then 2.
  HXL_logMsgIn(1, 150, 3, "010609000000000000000a", "010609-00001-0000001b", 2, "f.cpp", 5);
  HXL_logMsgIn(0, 250, 3, "x", "y", 2, "f.cpp", 6);
  HXL_closeMsgLog();
  const std::string m = readFile(d / msgName);
  EXPECT_NE(m.find(",[Info],Send (150,3,2)(from 010609000000000000000a)(to 010609-00001-0000001b),[f.cpp(5)]\n"),
            std::string::npos)
      << m;
  EXPECT_EQ(m.find("(250,"), std::string::npos);  // outside the range: not written
  // The range outlives the closed log, so it is set back for later tests.
  HXL_setMsgLogRange(0, 0);
}

TEST(DaemonLogs, YesterdaysFilesAreCompressed) {
  ASSERT_EQ(std::system("command -v compress >/dev/null"), 0) << "compress comes with scripts/deps.d/relay.list";
  CfgDir d;
  d.set("DebugLogPath=" + d.path + "\n");
  char info[64], msg[64], today[64];
  addDateToFilename(info, sizeof info, -1, "HXL_info.log");
  addDateToFilename(msg, sizeof msg, -1, "HXL_msg.log");
  std::string body;
  // Repeated lines shrink well, so compress does replace this file.
  for (int i = 0; i < 500; ++i) body += "01-01 00:00:00,00001:00001,[Info],a line of the log, [x(1)]\n";
  writeFile(d / info, body);
  writeFile(d / msg, "x");  // too small to shrink: compress leaves it
  addCurrentDateToFilename(today, sizeof today, "HXL_info.log");
  // Today's log is open during the run because the compressor reports into it, as the second run
  // below shows.
  ASSERT_EQ(HXL_openInfoLog(today), 0);
  HXL_zipLogsOnce();
  HXL_closeInfoLog();
  EXPECT_FALSE(std::filesystem::exists(d / info));
  ASSERT_TRUE(std::filesystem::exists(d / info + ".Z"));
  const std::string out = d / "back.txt";
  // gzip can unpack the .Z format, which proves the content survived whole.
  ASSERT_EQ(std::system(("gzip -dc " + shq(d / info + ".Z") + " > " + shq(out)).c_str()), 0);
  EXPECT_EQ(readFile(out), body);
  EXPECT_EQ(readFile(d / msg), "x");
  // With the info log already turned into .Z, this leaves neither of yesterday's files under its
  // plain name, so the second run has to report a skip.
  std::filesystem::remove(d / msg);
  ASSERT_EQ(HXL_openInfoLog(today), 0);
  HXL_zipLogsOnce();
  HXL_closeInfoLog();
  EXPECT_NE(readFile(d / today).find("[LogCompresser] log file does not exist, skip"), std::string::npos);
}

// Text after a # is masked with one x per character up to the next separator: 0a1b before &
// becomes xxxx, ff before ~ becomes xx. Parts without a # stay readable.
TEST(DaemonLogs, MaskedHostIds) {
  char out[128];
  HXL_maskHostID("p:80#0a1b&relay:5001>q:1#ff~r:2", out, sizeof out);
  EXPECT_STREQ(out, "p:80#xxxx&relay:5001>q:1#xx~r:2");
}

}  // namespace
