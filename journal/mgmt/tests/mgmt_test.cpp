#include "jdefs.h"
#include "jtest.h"
#include "jwtest.h"
#include "vx_exception.h"
#include "vx_log_counter.h"
#include "vx_log_mgmt.h"
#include "vx_log_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

class Mgmt : public ::testing::Test {
protected:
    void SetUp() override
    {
        jtest::pin_tz("UTC");
        jtest::load_standard_definitions(dir.path());
        vx_LOG_LogConfig::SetICUEnabled(false);
        now.get_current_time();
    }
    std::string name(const char* prefix, const vx_Time& d, int index)
    {
        char* n = make_text_log_filename(prefix, d.get_year(), d.get_month(), d.get_day(),
                                         static_cast<unsigned short>(index), nullptr);
        std::string s = n;
        delete[] n;
        return s;
    }
    void write(const std::string& n, const std::string& body)
    {
        FILE* f = fopen(dir.file(n).c_str(), "w");
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
    }
    bool exists(const std::string& n)
    {
        struct stat st;
        return stat(dir.file(n).c_str(), &st) == 0;
    }
    static std::string record(int i)
    {
        return "ENTRY_ID=4\nLOG_LEVEL=1\nEVENT_LOCAL_DATE=2002/11/28\nEVENT_LOCAL_TIME=09:05:08\nCOUNT=" +
               std::to_string(i) + "\n=\n";
    }
    static std::string records(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += record(i);
        return s;
    }
    jtest::TempDir dir;
    vx_Time now;
};

TEST_F(Mgmt, DeleteByAge)
{
    vx_Time old = now - 5u, future = now + 3u;
    write(name("p", now, 1), "x");
    write(name("p", old, 1), "x");
    write(name("p", future, 1), "x");
    write(name("q", old, 1), "x");
    write("p.not_a_log", "x");
    EXPECT_EQ(vx_LOG_TextLogUtil::DeleteLogsByAge(dir.path().c_str(), "p", 65536), 0u);
    EXPECT_EQ(vx_LOG_TextLogUtil::DeleteLogsByAge(dir.path().c_str(), "p", 1), 1u);
    EXPECT_FALSE(exists(name("p", old, 1)));
    EXPECT_TRUE(exists(name("p", now, 1)));
    EXPECT_EQ(vx_LOG_TextLogUtil::DeleteLogsByAge(dir.path().c_str(), "p", 0), 1u);
    EXPECT_FALSE(exists(name("p", now, 1)));
    EXPECT_TRUE(exists(name("p", future, 1)));  // dated in the future: kept
    EXPECT_TRUE(exists(name("q", old, 1)));
    EXPECT_TRUE(exists("p.not_a_log"));
    EXPECT_THROW(vx_LOG_TextLogUtil::DeleteLogsByAge(nullptr, "p", 1), VXX_logging_illegal_argument);
    EXPECT_THROW(vx_LOG_TextLogUtil::DeleteLogsByAge(dir.file("none").c_str(), "p", 1),
                 VXX_logging_directory_operation_failed);
}

TEST_F(Mgmt, DeleteBySize)
{
    vx_Time d1 = now - 2u, d2 = now - 1u;
    write(name("p", now, 1), std::string(600, 'a'));
    write(name("p", d2, 1), std::string(500, 'b'));
    write(name("p", d1, 1), std::string(400, 'c'));
    EXPECT_EQ(vx_LOG_TextLogUtil::DeleteLogsBySize(dir.path().c_str(), "p", 1), 2u);
    EXPECT_TRUE(exists(name("p", now, 1)));
    EXPECT_FALSE(exists(name("p", d2, 1)));
    EXPECT_FALSE(exists(name("p", d1, 1)));
}

TEST_F(Mgmt, DeleteBySizeTruncatesToWholeRecords)
{
    vx_LOG_LogConfig::EnableCountConfig(true);
    vx_Time d1 = now - 2u, d2 = now - 1u;
    std::string r = record(1);
    write(name("p", now, 1), std::string(600, 'a'));
    std::string second;
    while (second.size() + r.size() <= 500)
        second += r;
    second += std::string(500 - second.size(), 'z') + "\n=\n";
    write(name("p", d2, 1), records(12));
    write(name("p", d1, 1), std::string(400, 'c'));
    {
        _vx_LOG_EntryCounter c;
        c.OpenEntryCounterFile(dir.path().c_str(), "p");
        c.UpdateEntryCount(d2.get_year(), d2.get_month(), d2.get_day(), 1, 12);
    }
    EXPECT_EQ(vx_LOG_TextLogUtil::DeleteLogsBySize(dir.path().c_str(), "p", 1, vx_DEVICE_TEXT), 2u);
    std::string kept = jtest::read_all(dir.file(name("p", d2, 1)));
    EXPECT_LE(kept.size(), 424u);
    EXPECT_EQ(kept.rfind("ENTRY_ID=4", 0), 0u);
    EXPECT_EQ(kept.substr(kept.size() - 2), "=\n");
    size_t terminators = 0;
    for (size_t p = kept.find("\n=\n"); p != std::string::npos; p = kept.find("\n=\n", p + 1))
        ++terminators;
    EXPECT_FALSE(exists(name("p", d1, 1)));
    FILE* f = fopen(dir.file("p.cnt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    _vx_LOG_EntryCounterElement e;
    ASSERT_TRUE(_vx_LOG_read_counter_element(f, e));
    fclose(f);
    EXPECT_EQ(e.count, static_cast<int>(terminators));
    EXPECT_GT(e.count, 0);
    int k = 0;
    EXPECT_EQ(_vx_LOG_text_log_util_imp::TruncLogFile(dir.file(name("p", now, 1)).c_str(), 10000, vx_DEVICE_TEXT, &k), -1);
    EXPECT_EQ(jtest::read_all(dir.file(name("p", now, 1))).size(), 600u);
}

TEST_F(Mgmt, SizesInKilobytes)
{
    write(name("a", now, 1), std::string(511, 'x'));
    write(name("a", now, 2), std::string(1, 'x'));
    write(name("b", now, 1), std::string(511, 'x'));
    write(name("c", now, 1), std::string(1536, 'x'));
    EXPECT_EQ(vx_LOG_TextLogUtil::GetLogFilesSize(dir.path().c_str(), "a"), 1u);
    EXPECT_EQ(vx_LOG_TextLogUtil::GetLogFilesSize(dir.path().c_str(), "b"), 0u);
    EXPECT_EQ(vx_LOG_TextLogUtil::GetLogFilesSize(dir.path().c_str(), "c"), 2u);
}

TEST_F(Mgmt, EntryCountRepairsCounter)
{
    vx_LOG_LogConfig::EnableCountConfig(true);
    write(name("p", now, 1), records(5));
    write(name("p", now, 2), records(7));
    write(name("p", now, 4), records(3));
    {
        _vx_LOG_EntryCounter c;
        c.OpenEntryCounterFile(dir.path().c_str(), "p");
        c.UpdateEntryCount(now.get_year(), now.get_month(), now.get_day(), 1, 5);
        c.UpdateEntryCount(now.get_year(), now.get_month(), now.get_day(), 2, 7);
        c.UpdateEntryCount(now.get_year(), now.get_month(), now.get_day(), 3, 9);  // file gone
        c.UpdateEntryCount(99999, 1, 1, 1, 1000);  // out of range: never a file name
    }
    EXPECT_EQ(vx_LOG_TextLogUtil::GetLogEntryCnt(dir.path().c_str(), "p", vx_DEVICE_TEXT, true), 15);
    FILE* f = fopen(dir.file("p.cnt").c_str(), "rb");
    _vx_LOG_EntryCounterElement e;
    std::vector<int> indexes;
    while (_vx_LOG_read_counter_element(f, e))
        if (e.year && e.year < 10000)
            indexes.push_back(e.index);
    fclose(f);
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(vx_LOG_TextLogUtil::GetLogEntryCnt(dir.path().c_str(), "p", vx_DEVICE_TEXT, false), 15);
    EXPECT_EQ(vx_LOG_TextLogUtil::GetLogEntryCnt(dir.path().c_str(), "p", vx_DEVICE_UNIX_SYSTEM_LOG, false), 0);
}

TEST_F(Mgmt, ExportAsCsv)
{
    std::string body = "ENTRY_ID=3\nLOG_LEVEL=1\nEVENT_LOCAL_DATE=2002/11/28\nEVENT_LOCAL_TIME=09:05:08\n"
                       "NAME=a,b\nAMOUNT=-5\n=\n" + record(1);
    write(name("p", now, 1), body);
    std::string out = dir.file("out.csv");
    EXPECT_EQ(vx_LOG_TextLogUtil::ExportTextFileWithCSV(dir.path().c_str(), "p", 0, out.c_str(), ',', nullptr, 0), 0u);
    auto lines = jtest::lines_of(jtest::read_all(out));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("AMOUNT,RATIO,SIZE,Y,NAME,COMPUTER_NAME", 0), 0u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 33), "EVENT_LOCAL_DATE,EVENT_LOCAL_TIME");
    EXPECT_EQ(lines[1].rfind("-5,0,0.000000,0,\"a,b\",", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 17), ",11/28/2002,9:5:8");

    const char* cols[] = {"NAME", "AMOUNT", "", "Y"};
    vx_LOG_TextLogUtil::ExportTextFileWithCSV(dir.path().c_str(), "p", 3, out.c_str(), '\0', cols, 4);
    lines = jtest::lines_of(jtest::read_all(out));
    EXPECT_EQ(lines[0], "NAME,AMOUNT");
    EXPECT_EQ(lines[1], "\"a,b\",-5");
    const char* bad[] = {"NOPE"};
    EXPECT_THROW(vx_LOG_TextLogUtil::ExportTextFileWithCSV(dir.path().c_str(), "p", 3, out.c_str(), ',', bad, 1),
                 VXX_logging_invalid_attribute_name);
    EXPECT_THROW(vx_LOG_TextLogUtil::ExportTextFileWithCSV(dir.path().c_str(), "p", 3, nullptr, ',', bad, 1),
                 VXX_logging_illegal_argument);

    struct { const char* in; const char* out; } cases[] = {
        {"abc", "abc"}, {"a,b", "\"a,b\""}, {"say \"x\"", "\"say \"\"x\"\"\""}, {"l\nf", "\"l\nf\""}};
    for (auto& c : cases) {
        char* f = _vx_LOG_text_log_util_imp::FormatCSVString(c.in);
        EXPECT_STREQ(f, c.out);
        free(f);
    }
}
