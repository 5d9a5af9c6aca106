/*
 * Runs both wrapper classes against a real text log in a temporary directory and reads the file
 * back to see what was written. The fixture loads the shared definitions, opens the log, attaches
 * it to a writer and makes that the process-wide writer. The debug switches and the writer pointer
 * are static and outlast a single test, so each test sets the state it depends on.
 */
#include "jdefs.h"
#include "jtest.h"
#include "vx_int_log.h"
#include "vx_log_wrapper.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

class Wrapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The definitions come first, since they declare the entry ids that the wrappers write.
        jtest::load_standard_definitions(dir.path());
        vx_LOG_LogConfig::SetICUEnabled(false);
        dev = vx_LOG_LogDevice::GetReadableTextLog(dir.path().c_str(), "wrap", true, nullptr, nullptr, true);
        writer.reset(new vx_LOG_LogWriter("w"));
        writer->AddLogDevice(dev);
        // The writer is set anew for every test, because each fixture owns its own writer object.
        VxIntLog::setLogWriter(writer.get());
    }
    void TearDown() override
    {
        // The device is detached before it is released, so the writer does not keep a pointer to a
        // released log.
        writer->RemoveLogDevice(dev);
        vx_LOG_LogDevice::ReleaseLog(dev);
    }
    // Returns the message part of each log line, cutting through the first tab. Later tabs stay,
    // which is why "B\tA" can be compared whole. In a line without a tab, npos + 1 wraps to 0 and
    // the whole line is kept.
    std::vector<std::string> lines()
    {
        std::ifstream in(dev->GetActiveLogPath());
        std::vector<std::string> out;
        std::string l;
        while (std::getline(in, l))
            out.push_back(l.substr(l.find('\t') + 1));
        return out;
    }
    // Members are destroyed in reverse order, so the directory is removed only after the writer is
    // gone.
    jtest::TempDir dir;
    vx_LOG_ReadableTextLog* dev = nullptr;
    std::unique_ptr<vx_LOG_LogWriter> writer;
};

TEST_F(Wrapper, DebugEntriesOnlyAfterEnable)
{
    VxLogWrapper& w = getDefaultLogWrapper();
    // Switch 209 is still off, so the call returns 0 and leaves the log empty.
    EXPECT_EQ(w.writeDebugEntry(209, 1, "f.c", "fn", 12, "one", nullptr, 0), 0);
    EXPECT_TRUE(lines().empty());
    VxLogWrapper::enableDebugMode(209);
    EXPECT_EQ(w.writeDebugEntry(209, 1, "f.c", "fn", 12, "two", nullptr, 0), 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"f.c:12 two"}));
    VxIntLog::disableDebugMode(209);
    // The switch is off again, yet the entry is written, because VxIntLog does not consult it.
    EXPECT_EQ(grGetLog().writeDebugEntry(209, 1, "g.c", "fn", 3, "three", "id", 1), 1);
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(VxLogWrapper::isEnabled(300), 0);
    // 300 is outside the 256 switches, so enabling it has no effect.
    VxLogWrapper::enableDebugMode(300);
    EXPECT_EQ(VxLogWrapper::isEnabled(300), 0);
}

TEST_F(Wrapper, WarnErrorEntriesAndFailures)
{
    VxIntLog& log = grGetLog();
    EXPECT_EQ(log.writeWarnErrorEntry(3, 2, "A", "B"), 1);
    EXPECT_EQ(log.writeWarnErrorEntry(3, 2, "A", nullptr), 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"B\tA", "A"}));
    EXPECT_EQ(log.writeWarnErrorEntry(10, 2, "A", nullptr), 0);  // level 10: caught, reported
    vx_LOG_LogEntry e(1, 1);
    e.AddAttribStr("DIR", "/x");
    // Module 209 plays no part here; an entry the caller built itself goes straight to the writer.
    EXPECT_EQ(log.writeEntry(209, e), 1);
    // With no writer the same entry gives 0 instead of an error. The writer is put back
    // afterwards.
    VxIntLog::setLogWriter(nullptr);
    EXPECT_EQ(log.writeEntry(209, e), 0);
    VxIntLog::setLogWriter(writer.get());
    EXPECT_STREQ(GetLogWrapperVersion(), "1.0.0.1015");
}

TEST_F(Wrapper, DebugConfigText)
{
    VxLogWrapper& w = getDefaultLogWrapper();
    w.setModules(4);
    // With a count of 4 the text covers modules 252 to 255, so turning on the first and last gives
    // "1001".
    VxLogWrapper::enableDebugMode(252);
    VxLogWrapper::enableDebugMode(255);
    EXPECT_STREQ(w.getDebugConfig(), "1001");
    w.setDebugConfig("0110");
    EXPECT_EQ(VxLogWrapper::isEnabled(0), 0);
    EXPECT_EQ(VxLogWrapper::isEnabled(1), 1);
    EXPECT_EQ(VxLogWrapper::isEnabled(2), 1);
    // The text "0110" has four characters, so modules 0 to 3 are turned on and module 4 stays off.
    VxLogWrapper::enableDebugModes();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(VxLogWrapper::isEnabled(i), 1);
    EXPECT_EQ(VxLogWrapper::isEnabled(4), 0);
    w.setLogLevel(VxLogLevel_3);
    // The level was set through the default wrapper and is read through the other object, which
    // shows that they share it.
    EXPECT_EQ(grGetLog().getLogLevel(), VxLogLevel_3);
}
