/*
 * Checks which trace lines reach the log and how old or large logs are cleared away. Each child
 * first moves into its own temporary directory, since the ini file and the default log path are
 * relative. It then writes an ini file, calls InitDebug, sends traces and reads the log back as
 * text. Before InitDebug, tracing and SetFlag are harmless calls without effect; afterwards the
 * switch and level, or a callback, decide.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "fx/fx_debug.h"
#include "fx/fx_ini.h"
#include "test_util.h"

// The trace log exists once per process: each case runs in its own child.

TEST(TraceLog, DefaultsAndLevels) {
  TempDir dir;
  EXPECT_TRUE(inChild([&] {
    if (chdir(dir.path().c_str()) != 0) return false;
    EXPECT_FALSE(IsEnable(0));
    TraceA(__FILE__, __LINE__, 0, "before %d", 1);  // nothing, no failure
    SetFlag(1, 99);                                  // nothing before the log exists
    // A section without keys, so the settings read back below are the defaults.
    writeFile("VxFltx.ini", "[debug]\n");
    EXPECT_TRUE(InitDebug("./VxFltx.ini"));
    FxDebugSettings s;
    EXPECT_TRUE(GetDebugSettings(&s));
    EXPECT_STREQ(s.logPath, "./VxFltx.log");
    EXPECT_EQ(s.remainDays, 0);
    EXPECT_EQ(s.purgeSize, 0);
    EXPECT_EQ(s.level, 50);
    EXPECT_FALSE(s.on);
    std::string log = readFile("VxFltx.log");
    EXPECT_NE(log.find("[status]: vxdbg initialized, use [./VxFltx.log], compiled at "), std::string::npos) << log;
    // The log starts switched off, which stops level 50 although the limit is 50. Level 0 passes
    // regardless, hence "zero while off" is found in the log later.
    EXPECT_FALSE(IsEnable(50));
    EXPECT_TRUE(IsEnable(0));
    TraceA("/src/x/off.cpp", 1, 50, "off line");
    TraceA("/src/x/zero.cpp", 2, 0, "zero while off");
    // The first argument is the switch, the second the highest level written: 50 itself passes, 60
    // does not.
    SetFlag(1, 50);
    EXPECT_TRUE(IsEnable(50));
    EXPECT_FALSE(IsEnable(60));
    TraceA("/src/x/on.cpp", 3, 50, "fifty %s", "written");
    TraceA("/src/x/on.cpp", 4, 60, "sixty not written");
    TraceA("/src/x/on.cpp", 5, 50, "%s", "");
    // Backslashes count as path separators too. The check below looks for a space before win.cpp,
    // which would be a backslash if the path were kept.
    TraceA("a\\b\\win.cpp", 6, 20, "cut name");
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i);
    // 20 bytes fill one row of 16 and start a second at offset 0x10, whose first bytes are 10 11
    // 12 13.
    DumpA(__FILE__, __LINE__, 50, sizeof bytes, bytes);
    log = readFile("VxFltx.log");
    EXPECT_EQ(log.find("off line"), std::string::npos);
    EXPECT_NE(log.find("zero.cpp(2): zero while off"), std::string::npos) << log;
    EXPECT_NE(log.find("on.cpp(3): fifty written"), std::string::npos) << log;
    EXPECT_EQ(log.find("sixty"), std::string::npos);
    EXPECT_NE(log.find(" win.cpp(6): cut name"), std::string::npos) << log;
    EXPECT_EQ(log.find("/src/x/"), std::string::npos);
    EXPECT_NE(log.find("00000010: 10 11 12 13"), std::string::npos) << log;
    // A second InitDebug changes nothing.
    writeFile("VxFltx.ini", "[debug]\nlog_path=./other.log\n");
    // It still returns true, but the first log path stays although the ini file now names another.
    EXPECT_TRUE(InitDebug("./VxFltx.ini"));
    EXPECT_TRUE(GetDebugSettings(&s));
    EXPECT_STREQ(s.logPath, "./VxFltx.log");
    SetFlag(0, 50);
    EXPECT_FALSE(IsEnable(50));
    return true;
  }));
}

namespace {
// Stands in for the level test: ctx is the pointer given to InitDebug, here a call counter, and a
// non-zero result lets the line through.
int onlyOdd(void* ctx, int level) {
  ++*static_cast<int*>(ctx);
  return level % 2;
}
}  // namespace

TEST(TraceLog, CallbackDecides) {
  TempDir dir;
  EXPECT_TRUE(inChild([&] {
    if (chdir(dir.path().c_str()) != 0) return false;
    int calls = 0;
    // A missing ini file is no failure; the log goes to the default path.
    EXPECT_TRUE(InitDebug("./missing.ini", onlyOdd, &calls));
    // 61 is above the default limit of 50 and the log was not switched on, so the callback
    // outranks both.
    EXPECT_TRUE(IsEnable(61));
    EXPECT_FALSE(IsEnable(60));
    EXPECT_GE(calls, 2);
    TraceA(__FILE__, __LINE__, 61, "odd one");
    EXPECT_NE(readFile("VxFltx.log").find("odd one"), std::string::npos);
    return true;
  }));
}

TEST(TraceLog, LimitsAndPurging) {
  TempDir dir;
  EXPECT_TRUE(inChild([&] {
    if (chdir(dir.path().c_str()) != 0) return false;
    // Both values exceed their limits and are cut down: 400 days to 366, 99999999 bytes to
    // 10000000.
    writeFile("VxFltx.ini", "[debug]\nlog_path=./t.log\nremain_days=400\npurge_size=99999999\n");
    // Rotated logs 380 and 300 days old, and an unrelated old file.
    auto aged = [](const std::string& name, int days) {
      writeFile(name, "old\n");
      // The age is set after the write, because writing would renew the modification time.
      struct utimbuf t;
      t.actime = t.modtime = time(nullptr) - time_t(days) * 86400;
      utime(name.c_str(), &t);
    };
    // 380 days lie between the cut-down 366 and the configured 400, so by file age this log goes
    // only if the cut-down value is applied. The 300-day log is within the limit, and the third
    // file does not carry the log's name.
    aged("t.log.20240101000000", 380);
    aged("t.log.20250101000000", 300);
    aged("unrelated.20240101000000", 380);
    EXPECT_TRUE(InitDebug("./VxFltx.ini"));
    FxDebugSettings s;
    EXPECT_TRUE(GetDebugSettings(&s));
    EXPECT_EQ(s.remainDays, 366);
    EXPECT_EQ(s.purgeSize, 10000000);
    // No trace was sent yet, so the purge is part of InitDebug.
    EXPECT_NE(access("t.log.20240101000000", F_OK), 0);
    EXPECT_EQ(access("t.log.20250101000000", F_OK), 0);
    EXPECT_EQ(access("unrelated.20240101000000", F_OK), 0);
    EXPECT_NE(readFile("t.log").find("use [./t.log]"), std::string::npos);
    return true;
  }));
  // A new child and directory, because the settings of a process cannot be loaded a second time.
  TempDir dir2;
  EXPECT_TRUE(inChild([&] {
    if (chdir(dir2.path().c_str()) != 0) return false;
    // Negative days become 0, while 2000 bytes is a purge size small enough to reach here.
    writeFile("VxFltx.ini", "[debug]\nremain_days=-5\npurge_size=2000\n");
    EXPECT_TRUE(InitDebug("./VxFltx.ini"));
    FxDebugSettings s;
    EXPECT_TRUE(GetDebugSettings(&s));
    EXPECT_EQ(s.remainDays, 0);
    SetFlag(1, 80);
    // The message text alone is 21 bytes, so 100 lines make at least 2100 and pass the purge size
    // at least once.
    for (int i = 0; i < 100; ++i) TraceA(__FILE__, __LINE__, 50, "line %03d of the trace", i);
    struct stat st;
    EXPECT_EQ(stat("VxFltx.log", &st), 0);
    // The margin of 200 bytes leaves room for the line that crosses the limit.
    EXPECT_LT(st.st_size, 2200);  // started again once past the purge size
    std::string all;
    // Lines moved to a rotated log still count: the first and the last must both be found, so
    // starting again must not drop the old content.
    runCommand("cat VxFltx.log.* VxFltx.log", &all);
    EXPECT_NE(all.find("line 000"), std::string::npos);
    EXPECT_NE(all.find("line 099"), std::string::npos);
    return true;
  }));
}
