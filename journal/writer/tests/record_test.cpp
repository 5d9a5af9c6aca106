/*
 * Checks what the text, readable and CSV devices write, and how a writer reports a full disk, a
 * lost directory or a failed write. Most tests get a device in a temporary directory, attach it to
 * a writer, write entries and read the active log file back. Tests that depend on the zone pin it
 * before the first write. A device is removed from its writer before it is released. Expected
 * number texts come from snprintf, so the C library is the reference.
 */
#include "jdefs.h"
#include "jtest.h"
#include "jwtest.h"
#include "vx_exception.h"
#include "vx_log_counter.h"
#include "vx_log_devmgr.h"
#include "vx_log_writer.h"

#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>

// GoogleTest builds a new fixture object for each test, so each one has its own directory and
// cannot see the files of another.
class Record : public ::testing::Test {
protected:
    void SetUp() override
    {
        jtest::load_standard_definitions(dir.path());
        vx_LOG_LogConfig::SetICUEnabled(false);
    }
    jtest::TempDir dir;
};

TEST_F(Record, TextRecordLines)
{
    jtest::pin_tz("UTC");
    auto* dev = vx_LOG_LogDevice::GetTextLog(dir.path().c_str(), "t", true, nullptr, nullptr, true);
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(dev);
    vx_LOG_LogEntry e(3, 3);
    e.AddAttribStr("NAME", "delete");
    w.WriteEntry(e);
    vx_LOG_LogEntry bare(3, 2);
    w.WriteEntry(bare);
    auto lines = jtest::lines_of(jtest::read_all(dev->GetActiveLogPath()));
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "ENTRY_ID=3");
    EXPECT_EQ(lines[1], "LOG_LEVEL=3");
    EXPECT_EQ(lines[2].substr(0, 17), "EVENT_LOCAL_DATE=");
    // 17 characters of key and 10 of date, as in 2003/07/01, make 27.
    EXPECT_EQ(lines[2].size(), 27u);
    EXPECT_EQ(lines[3].substr(0, 17), "EVENT_LOCAL_TIME=");
    std::vector<std::string> attrs(lines.begin() + 4, lines.begin() + 7);
    std::sort(attrs.begin(), attrs.end());
    EXPECT_EQ(attrs, (std::vector<std::string>{"DAYLIGHT_SAVING_ACTIVE=0", "NAME=delete", "TIMEZONE_DIFFERENCE=0"}));
    EXPECT_EQ(lines[7], "=");
    // A fresh entry without attributes still carries the stamped zone fields.
    EXPECT_EQ(lines[8], "ENTRY_ID=3");
    EXPECT_EQ(lines.back(), "=");
    w.RemoveLogDevice(dev);
    vx_LOG_LogDevice::ReleaseLog(dev);
}

TEST_F(Record, ReadableTextZone)
{
    // POSIX counts zone offsets westwards, so JST-9 lies nine hours ahead of GMT and is written as
    // GMT+09:00.
    jtest::pin_tz("JST-9");
    auto* dev = vx_LOG_LogDevice::GetReadableTextLog(dir.path().c_str(), "r", true, nullptr, nullptr, true);
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(dev);
    vx_LOG_LogEntry e(1, 1);
    e.AddAttribStr("DIR", "/var");
    w.WriteEntry(e);
    std::string line = jtest::lines_of(jtest::read_all(dev->GetActiveLogPath()))[0];
    // The first 19 characters are the date and time of the write, which change from run to run, so
    // the comparison starts behind them.
    EXPECT_EQ(line.substr(19), " GMT+09:00\tDisk /var is 100% full");
    w.RemoveLogDevice(dev);
    vx_LOG_LogDevice::ReleaseLog(dev);
}

TEST_F(Record, ZoneTextWestWithSummerTime)
{
    // Five hours behind GMT in winter, four between the second Sunday in March and the first in
    // November. The first of July must therefore show -04:00.
    jtest::pin_tz("EST5EDT,M3.2.0,M11.1.0");
    // The entry and the device are used directly, because a writer would replace the fixed time
    // with the current one.
    _vx_LOG_log_entry_imp e(1, 1);
    e.set_timestamp(vx_Time(2003, 7, 1, 12, 0, 0, 0, false), false);
    _vx_LOG_IO_device_readable_text_file dev(true);
    std::string path = dir.file("zone.log");
    dev.open_file(path.c_str());
    dev.write_log_entry(e);
    dev.close_file();
    // 19 characters of date and time, a space, 9 of zone and the tab make 30.
    EXPECT_EQ(jtest::read_all(path).substr(0, 30), "2003/07/01 12:00:00 GMT-04:00\t");
}

TEST_F(Record, CsvQuotingAndColumns)
{
    jtest::pin_tz("UTC");
    auto* dev = vx_LOG_LogDevice::GetCSVTextLog(dir.path().c_str(), "c", true, ',', nullptr, nullptr, true);
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(dev);
    // The closing comma adds no fourth column. Y is not set in the entries below, so its field is
    // empty and the lines end in "-5," and a newline.
    dev->SetCSVOutput(3, "NAME,AMOUNT,Y,");
    // An empty name at the start or between two commas is refused, and so is a null list.
    EXPECT_THROW(dev->SetCSVOutput(1, ",a"), VXX_logging_illegal_argument);
    EXPECT_THROW(dev->SetCSVOutput(1, "a,,b"), VXX_logging_illegal_argument);
    EXPECT_THROW(dev->SetCSVOutput(1, nullptr), VXX_logging_illegal_argument);
    // An empty list is valid: records of entry 2 then end right after the zone, as the last check
    // of this test shows.
    dev->SetCSVOutput(2, "");
    // A delimiter, a quote, a line feed or a carriage return puts the field in quotes, and quotes
    // inside it are doubled.
    struct { const char* value; const char* field; } cases[] = {
        {"plain", "plain"}, {"a,b", "\"a,b\""}, {"\"x\"", "\"\"\"x\"\"\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nfeed", "\"line\nfeed\""}, {"cr\rhere", "\"cr\rhere\""}};
    for (auto& c : cases) {
        vx_LOG_LogEntry e(3, 1);
        e._imp()->add_attrib_str("NAME", c.value, false);
        e.AddAttrib4("AMOUNT", -5);
        w.WriteEntry(e);
        std::string text = jtest::read_all(dev->GetActiveLogPath());
        // Only the end of the file is compared, since the date and time in front vary. The whole
        // field is included, so a line feed inside it does no harm.
        std::string expect = std::string(" GMT+00:00,") + c.field + ",-5,\n";
        // Without this check a short file would make the subtraction below wrap around.
        ASSERT_GE(text.size(), expect.size());
        EXPECT_EQ(text.substr(text.size() - expect.size()), expect) << c.value;
    }
    vx_LOG_LogEntry only(2, 1);
    w.WriteEntry(only);
    std::string text = jtest::read_all(dev->GetActiveLogPath());
    EXPECT_EQ(text.substr(text.size() - 11), " GMT+00:00\n");
    w.RemoveLogDevice(dev);
    vx_LOG_LogDevice::ReleaseLog(dev);
}

TEST_F(Record, FullDiskIsSeenOnTheFirstEntry)
{
    _vx_LOG_log_entry_imp e(1, 1);
    _vx_LOG_IO_device_text_file dev(true);
    // Linux opens /dev/full normally but fails writes to it with "no space left". The error must
    // come out of the write call itself, not stay in a buffer until a later flush.
    dev.open_file("/dev/full");
    EXPECT_THROW(dev.write_log_entry(e), VXX_out_of_disk_space);
    // The device must report the error again, not only the first time.
    EXPECT_THROW(dev.write_log_entry(e), VXX_out_of_disk_space);
}

TEST_F(Record, FailedEntryIsNotCounted)
{
    vx_LOG_LogConfig::EnableCountConfig(true);
    auto* dev = vx_LOG_LogDevice::GetTextLog(dir.path().c_str(), "big", true, nullptr, nullptr, true);
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(dev);
    vx_LOG_LogEntry small(4, 1);
    small.AddAttribStr("TEXT", "x");
    w.WriteEntry(small);
    long long size = static_cast<long long>(jtest::read_all(dev->GetActiveLogPath()).size());
    // The size limit applies to a whole process, so a child takes it and the test process can go
    // on writing files.
    pid_t pid = fork();
    if (pid == 0) {
        // Passing the limit raises SIGXFSZ, which ends a process by default. Once it is ignored,
        // the write fails with an error that the device can turn into an exception.
        signal(SIGXFSZ, SIG_IGN);
        // Leaves room for 100 more bytes, too few for the text of 2000 characters.
        struct rlimit rl = {static_cast<rlim_t>(size + 100), static_cast<rlim_t>(size + 100)};
        setrlimit(RLIMIT_FSIZE, &rl);
        vx_LOG_LogEntry large(4, 1);
        large.AddAttribStr("TEXT", std::string(2000, 'L').c_str());
        // The exit code carries the result: 0 for the expected exception, 2 for none, 3 for
        // another type. _exit skips destructors, so the child does not remove the directory that
        // the parent still needs.
        try {
            w.WriteEntry(large);
            _exit(2);
        } catch (const VXX_logging_log_device_io&) {
        } catch (...) {
            _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    FILE* f = fopen(dir.file("big.cnt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    _vx_LOG_EntryCounterElement c;
    ASSERT_TRUE(_vx_LOG_read_counter_element(f, c));
    fclose(f);
    // The small entry counts, the failed large one does not.
    EXPECT_EQ(c.count, 1);
    w.RemoveLogDevice(dev);
    vx_LOG_LogDevice::ReleaseLog(dev);
}

TEST_F(Record, DeletedFileIsCreatedAgain)
{
    auto* dev = vx_LOG_LogDevice::GetTextLog(dir.path().c_str(), "del", true, nullptr, nullptr, true);
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(dev);
    vx_LOG_LogEntry e(1, 1);
    w.WriteEntry(e);
    // The name is copied before the file goes, so the last read shows that the new file has the
    // same name.
    std::string path = dev->GetActiveLogPath();
    // An open file lives on without a name after unlink, so a device that just kept writing to it
    // would leave nothing to read at this path.
    unlink(path.c_str());
    w.WriteEntry(e);
    EXPECT_EQ(jtest::read_all(path).substr(0, 10), "ENTRY_ID=1");
    w.RemoveLogDevice(dev);
    vx_LOG_LogDevice::ReleaseLog(dev);
}

TEST_F(Record, FailedReopenIsReported)
{
    std::string sub = dir.file("gone");
    auto* dev = vx_LOG_LogDevice::GetTextLog(sub.c_str(), "g", true, nullptr, nullptr, true);
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(dev);
    vx_LOG_LogEntry e(1, 1);
    w.WriteEntry(e);
    // Removing the directory as well as the file leaves no place to create the file again, so the
    // second write has to throw.
    std::string cmd = "rm -rf '" + sub + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_THROW(w.WriteEntry(e), VXX_logging_log_device_io);
    w.RemoveLogDevice(dev);
    vx_LOG_LogDevice::ReleaseLog(dev);
}

// One entry filled again for every record, as callers do: each record has
// its own values (integers of every width of digits as printf writes them),
// and a copy taken between two records keeps the values it had.
TEST_F(Record, OneEntryRefilledForEveryRecordWritesEachRecordsValues)
{
    jtest::pin_tz("UTC");
    // The values sit on both sides of a change in the number of digits, such as 9 and 10 or 99 and
    // 100, and end at the largest 32-bit number.
    const unsigned values[] = {0, 7, 9, 10, 42, 99, 100, 101, 999, 1000, 65535, 99999, 100000, 1234567, 4294967295u};
    auto* dev = vx_LOG_LogDevice::GetTextLog(dir.path().c_str(), "refill", true, nullptr, nullptr, true);
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(dev);
    vx_LOG_LogEntry e(1, 1);
    std::vector<vx_LOG_LogEntry> copies;
    for (unsigned v : values) {
        e.AddAttrib4u("A6", v);
        // The remainder stays within int, so neither the cast nor the minus can overflow:
        // 4294967295 becomes 2147483647 and is written as -2147483647.
        e.AddAttrib4("A7", -static_cast<int>(v % 2147483648u));
        e.AddAttribBool("A1", v & 1);
        w.WriteEntry(e);
        // Copied after the write and read only at the end, when e has been refilled many times; a
        // copy sharing its values with e would show the last number.
        copies.emplace_back(e);
    }
    std::vector<std::string> a6, a7, a1;
    for (const std::string& l : jtest::lines_of(jtest::read_all(dev->GetActiveLogPath()))) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (l.rfind("A6=", 0) == 0)
            a6.push_back(l.substr(3));
        if (l.rfind("A7=", 0) == 0)
            a7.push_back(l.substr(3));
        if (l.rfind("A1=", 0) == 0)
            a1.push_back(l.substr(3));
    }
    const size_t n = sizeof values / sizeof values[0];
    // The vectors are matched to the values by position, so a missing or extra line must stop the
    // test here.
    ASSERT_EQ(a6.size(), n);
    ASSERT_EQ(a7.size(), n);
    ASSERT_EQ(a1.size(), n);
    for (size_t i = 0; i < n; ++i) {
        char want6[32], want7[32];
        snprintf(want6, sizeof want6, "%u", values[i]);
        snprintf(want7, sizeof want7, "%d", -static_cast<int>(values[i] % 2147483648u));
        EXPECT_EQ(a6[i], want6) << i;
        EXPECT_EQ(a7[i], want7) << i;
        EXPECT_EQ(a1[i], (values[i] & 1) ? "1" : "0") << i;
        EXPECT_EQ(copies[i].GetAttrib4u("A6"), values[i]) << i;
    }
    w.RemoveLogDevice(dev);
    vx_LOG_LogDevice::ReleaseLog(dev);
}

// Numbers and the stamp are written without printf; the text is printf's.
TEST_F(Record, NumbersAndStampAsPrintfWritesThem)
{
    jtest::pin_tz("UTC");
    // Covers signs, rounding and size. Negative zero and -1e-300 both print as -0.000000,
    // 0.0078125 lies exactly between two texts of six decimals, and 1e20 does not fit in 64 bits.
    const double values[] = {0.0,     -0.0,      0.5,        0.0078125, -0.0078125, 2.5e-7, 1.0 / 3,
                             123456.7, -1e-300,  1e20,       1.7976931348623157e308,   0.1234565,
                             999999.9999995,     4.35,       -2.675,     1e-6,   -5e-7,
                             4503599627.370495,  -4503599627.370496,     4294967296.5};
    auto* dev = vx_LOG_LogDevice::GetTextLog(dir.path().c_str(), "num", true, nullptr, nullptr, true);
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(dev);
    for (double v : values) {
        vx_LOG_LogEntry e(1, 1);
        e.AddAttribFloat8("A8", v);
        w.WriteEntry(e);
    }
    std::vector<std::string> got;
    for (const std::string& l : jtest::lines_of(jtest::read_all(dev->GetActiveLogPath()))) {
        if (l.rfind("A8=", 0) == 0)
            got.push_back(l.substr(3));
        if (l.rfind("EVENT_LOCAL_DATE=", 0) == 0) {
            unsigned y, m, d;
            char tail;
            // A result of 3 means that %c found nothing, so no text follows the day.
            EXPECT_EQ(sscanf(l.c_str() + 17, "%4u/%2u/%2u%c", &y, &m, &d, &tail), 3) << l;
            // sscanf would also take 2003/7/1; the fixed length shows that month and day are
            // padded with zeros.
            EXPECT_EQ(l.size(), 27u) << l;
        }
        if (l.rfind("EVENT_LOCAL_TIME=", 0) == 0) {
            unsigned h, mi, s;
            EXPECT_EQ(sscanf(l.c_str() + 17, "%2u:%2u:%2u", &h, &mi, &s), 3) << l;
            EXPECT_EQ(l.size(), 25u) << l;
            // Second 60 is let through for a leap second.
            EXPECT_TRUE(h < 24 && mi < 60 && s < 61) << l;
        }
    }
    ASSERT_EQ(got.size(), sizeof values / sizeof values[0]);
    for (size_t i = 0; i < got.size(); ++i) {
        // The largest double has 309 digits before the point, and with the point and six decimals
        // needs 316 characters.
        char want[512];
        snprintf(want, sizeof want, "%f", values[i]);
        EXPECT_EQ(got[i], want) << i;
    }
    w.RemoveLogDevice(dev);
    vx_LOG_LogDevice::ReleaseLog(dev);
}

// Every number type at its limits, in a text record and in the CSV fields of
// each delimiter, is printf's text of it.
TEST_F(Record, EveryNumberTypeAtItsLimitsInTextAndCsv)
{
    jtest::pin_tz("UTC");
    // The members stand for the attributes A1 to A8 in this order, and fill and fields have to
    // keep to it.
    struct row {
        bool b;
        unsigned char u1;
        char s1;
        unsigned short u2;
        short s2;
        unsigned u4;
        int s4;
        double f;
    };
    // 2147483648 does not fit in an int, so the smallest int is written as a subtraction.
    const row rows[] = {{false, 0, -128, 0, -32768, 0, -2147483647 - 1, -4503599627.370495},
                        {true, 255, 127, 65535, 32767, 4294967295u, 2147483647, 4503599627.370496},
                        {true, 1, -1, 1, -1, 1, -1, -0.0},
                        {false, 9, 10, 99, -100, 1000000000u, -999999999, 0.1}};
    auto fill = [](vx_LOG_LogEntry& e, const row& r) {
        e.AddAttribBool("A1", r.b);
        e.AddAttrib1u("A2", r.u1);
        e.AddAttrib1("A3", r.s1);
        e.AddAttrib2u("A4", r.u2);
        e.AddAttrib2("A5", r.s2);
        e.AddAttrib4u("A6", r.u4);
        e.AddAttrib4("A7", r.s4);
        e.AddAttribFloat8("A8", r.f);
    };
    auto fields = [](const row& r) {
        char t[8][512];
        snprintf(t[0], sizeof t[0], "%d", r.b ? 1 : 0);
        snprintf(t[1], sizeof t[1], "%u", static_cast<unsigned>(r.u1));
        // Whether plain char is signed depends on the platform; the cast makes 0x80 print as -128
        // on each of them.
        snprintf(t[2], sizeof t[2], "%d", static_cast<int>(static_cast<signed char>(r.s1)));
        snprintf(t[3], sizeof t[3], "%u", static_cast<unsigned>(r.u2));
        snprintf(t[4], sizeof t[4], "%d", static_cast<int>(r.s2));
        snprintf(t[5], sizeof t[5], "%u", r.u4);
        snprintf(t[6], sizeof t[6], "%d", r.s4);
        snprintf(t[7], sizeof t[7], "%f", r.f);
        // The texts are copied into strings before the local array goes away.
        return std::vector<std::string>(t, t + 8);
    };
    auto* text = vx_LOG_LogDevice::GetTextLog(dir.path().c_str(), "numbers", true, nullptr, nullptr, true);
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(text);
    const char delimiters[] = {',', ';', '|', '\t'};
    std::vector<vx_LOG_CSVTextLog*> csvs;
    for (char d : delimiters) {
        // Uses the number of the delimiter, such as csv44 for the comma, so that each device has
        // its own files and no tab gets into a name.
        std::string prefix = std::string("csv") + std::to_string(static_cast<int>(d));
        csvs.push_back(vx_LOG_LogDevice::GetCSVTextLog(dir.path().c_str(), prefix.c_str(), true, d, nullptr, nullptr,
                                                       true));
        // The column list is separated by commas even when the fields are separated by d.
        csvs.back()->SetCSVOutput(1, "A1,A2,A3,A4,A5,A6,A7,A8");
        w.AddLogDevice(csvs.back());
    }
    for (const row& r : rows) {
        vx_LOG_LogEntry e(1, 1);
        fill(e, r);
        w.WriteEntry(e);
    }
    // A text record lists the attributes in the table's order: compared as sets.
    std::vector<std::set<std::string>> want_text, got_text(1);
    for (const row& r : rows) {
        std::vector<std::string> f = fields(r);
        want_text.emplace_back();
        for (int i = 0; i < 8; ++i)
            want_text.back().insert("A" + std::to_string(i + 1) + "=" + f[i]);
    }
    for (const std::string& l : jtest::lines_of(jtest::read_all(text->GetActiveLogPath()))) {
        // The "=" closes a record and opens the set for the next. Lines other than A1= to A8=,
        // such as date and zone, are left out.
        if (l == "=")
            got_text.emplace_back();
        else if (l.size() > 2 && l[0] == 'A' && l[1] >= '1' && l[1] <= '8' && l[2] == '=')
            got_text.back().insert(l);
    }
    // The last "=" opened a set that no record filled.
    got_text.pop_back();
    EXPECT_EQ(got_text, want_text);
    for (size_t k = 0; k < csvs.size(); ++k) {
        char d = delimiters[k];
        std::vector<std::string> lines = jtest::lines_of(jtest::read_all(csvs[k]->GetActiveLogPath()));
        ASSERT_EQ(lines.size(), sizeof rows / sizeof rows[0]) << d;
        for (size_t i = 0; i < lines.size(); ++i) {
            // A delimiter also stands between the zone and the first field, so it goes in front of
            // each one. Numbers contain none of the four delimiters, so no quotes are expected.
            std::string want;
            for (const std::string& f : fields(rows[i]))
                want += std::string(1, d) + f;
            // The zone text is 10 characters long, and the fields start right behind it.
            size_t zone = lines[i].find(" GMT+00:00");
            ASSERT_NE(zone, std::string::npos) << lines[i];
            EXPECT_EQ(lines[i].substr(zone + 10), want) << "delimiter " << d;
        }
    }
    for (auto* c : csvs) {
        w.RemoveLogDevice(c);
        vx_LOG_LogDevice::ReleaseLog(c);
    }
    w.RemoveLogDevice(text);
    vx_LOG_LogDevice::ReleaseLog(text);
}
