/*
 * Checks the log cursors against real files in a temporary directory, laid down by the fixture or
 * produced by the library's own writers. A test puts its file in place, opens a cursor on a
 * directory and name prefix or on a single file, and drains it with Next, which returns false once
 * no complete record is left. Some tests then append to the file and call Next on the same cursor,
 * so its position has to survive a false return. Definitions are loaded during set-up because
 * records and entries refer to them by id.
 */
#include "jdefs.h"
#include "jtest.h"
#include "jwtest.h"
#include "vx_exception.h"
#include "vx_log_reader.h"
#include "vx_log_writer.h"

#include <gtest/gtest.h>
#include <string>

// GoogleTest builds a new fixture object for each test, so dir starts afresh and names such as
// p.20021128.0001 can be reused between tests.
class Cursor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // File names and day limits are calendar dates, so the zone is fixed to give the same
        // dates on every machine.
        jtest::pin_tz("UTC");
        jtest::load_standard_definitions(dir.path());
        vx_LOG_LogConfig::SetICUEnabled(false);
    }
    // Builds one record: KEY=value lines closed by a line holding only "=". The text goes in
    // unescaped, so a line feed in it would start a new line of the record.
    static std::string record(const std::string& text, unsigned id = 4)
    {
        return "ENTRY_ID=" + std::to_string(id) + "\nLOG_LEVEL=1\nEVENT_LOCAL_DATE=2002/11/28\n"
               "EVENT_LOCAL_TIME=09:05:08\nTEXT=" + text + "\n=\n";
    }
    // Mode "w" replaces the file and "a" extends it. The file is closed before returning, so a
    // cursor that is already open can see the new bytes.
    void write(const std::string& name, const std::string& body, const char* mode = "w")
    {
        FILE* f = fopen(dir.file(name).c_str(), mode);
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
    }
    // Reads from wherever the cursor stands and does not reset it, so a second call yields only
    // what was added since. Each text is copied into out before the next Next refills the entry.
    static std::vector<std::string> texts(vx_LOG_TextLogCursor& c)
    {
        std::vector<std::string> out;
        vx_LOG_LogEntry e;
        while (c.Next(e))
            out.push_back(e.GetAttribStr("TEXT"));
        return out;
    }
    vx_Time day(int y, int m, int d) { return vx_Time(static_cast<short>(y), static_cast<short>(m), static_cast<short>(d), 12, 0, 0, 0, false); }
    jtest::TempDir dir;
};

TEST_F(Cursor, FilesInOrderBothWaysOtherNamesNeverRead)
{
    write("p.20021128.0001", record("a1") + record("a2"));
    write("p.20021128.0002", record("b"));
    write("p.20021129.0001", record("c"));
    // Names that must not match: another prefix, a date of seven digits, and a suffix after the
    // sequence number.
    write("q.20021129.0001", record("q"));
    write("p.2002112.0001", record("bad1"));
    write("p.20021128.0001.bak", record("bad2"));
    vx_LOG_TextLogCursor fwd(dir.path().c_str(), "p", day(2002, 11, 28), day(2002, 11, 29), false);
    EXPECT_EQ(texts(fwd), (std::vector<std::string>{"a1", "a2", "b", "c"}));
    // Reverse order applies to the files and also within each file, so a2 comes before a1.
    vx_LOG_TextLogCursor rev(dir.path().c_str(), "p", day(2002, 11, 28), day(2002, 11, 29), true);
    EXPECT_EQ(texts(rev), (std::vector<std::string>{"c", "b", "a2", "a1"}));
    // The date in the file name decides: the record in this file carries 2002/11/28 and is still
    // returned for the 29th.
    vx_LOG_TextLogCursor one_day(dir.path().c_str(), "p", day(2002, 11, 29), day(2002, 11, 29), false);
    EXPECT_EQ(texts(one_day), (std::vector<std::string>{"c"}));
}

TEST_F(Cursor, AgeZeroMeansToday)
{
    vx_Time now;
    now.get_current_time();
    vx_Time tomorrow = now + 1u, yesterday = now - 1u;
    auto name = [](const vx_Time& t) {
        char buf[64];
        snprintf(buf, sizeof buf, "p.%04u%02u%02u.0001", t.get_year(), t.get_month(), t.get_day());
        return std::string(buf);
    };
    write(name(now), record("today"));
    write(name(tomorrow), record("tomorrow"));
    write(name(yesterday), record("yesterday"));
    // The number counts days back from today and the range ends today, so 0 gives one day, 1 gives
    // two, and tomorrow's file stays out of both.
    vx_LOG_TextLogCursor c(dir.path().c_str(), "p", 0, false);
    EXPECT_EQ(texts(c), (std::vector<std::string>{"today"}));
    vx_LOG_TextLogCursor c1(dir.path().c_str(), "p", 1, false);
    EXPECT_EQ(texts(c1), (std::vector<std::string>{"yesterday", "today"}));
}

TEST_F(Cursor, BookmarksRestoreCurrent)
{
    write("p.20021128.0001", record("first") + record("second") + record("third"));
    vx_LOG_TextLogCursor c(dir.path().c_str(), "p", day(2002, 11, 28), day(2002, 11, 28), false);
    EXPECT_STREQ(c.getBookmark(), "");
    vx_LOG_LogEntry e;
    ASSERT_TRUE(c.Next(e));
    // A bookmark is sixteen digits, a dot and the file name. The number is still zero after the
    // first Next, so it marks the record just read and not the one that follows.
    EXPECT_STREQ(c.getBookmark(), "0000000000000000.p.20021128.0001");
    ASSERT_TRUE(c.Next(e));
    std::string mark = c.getBookmark();
    ASSERT_TRUE(c.Next(e));
    EXPECT_STREQ(e.GetAttribStr("TEXT"), "third");
    // Going back to the mark makes the second record current again without consuming the third:
    // Current returns "second" and the following Next returns "third".
    ASSERT_TRUE(c.setBookmark(mark.c_str()));
    vx_LOG_LogEntry cur;
    ASSERT_TRUE(c.Current(cur));
    EXPECT_STREQ(cur.GetAttribStr("TEXT"), "second");
    ASSERT_TRUE(c.Next(e));
    EXPECT_STREQ(e.GetAttribStr("TEXT"), "third");

    // Malformed marks are refused with false: too short, a non-digit in the number, or a name that
    // leads out of the directory or into a subdirectory. An empty mark throws instead, and so does
    // a well-formed one on a reverse cursor.
    EXPECT_FALSE(c.setBookmark("12345"));
    EXPECT_FALSE(c.setBookmark("00000000000000x0.p.20021128.0001"));
    EXPECT_FALSE(c.setBookmark("0000000000000000.../../etc/passwd"));
    EXPECT_FALSE(c.setBookmark("0000000000000000.sub/p.20021128.0001"));
    EXPECT_THROW(c.setBookmark(""), VXX_logging_illegal_argument);
    vx_LOG_TextLogCursor rev(dir.path().c_str(), "p", day(2002, 11, 28), day(2002, 11, 28), true);
    EXPECT_THROW(rev.setBookmark(mark.c_str()), VXX_logging_misc);

    c.Reset();
    EXPECT_EQ(texts(c).size(), 3u);
}

TEST_F(Cursor, HalfWrittenRecordWaits)
{
    std::string full = record("whole");
    // Cuts off the last two bytes, "=" and the line feed, so all the fields are present but the
    // closing line is not.
    write("p.20021128.0001", record("done") + full.substr(0, full.size() - 2));
    vx_LOG_TextLogCursor c(dir.file("p.20021128.0001").c_str(), false);
    EXPECT_EQ(texts(c), (std::vector<std::string>{"done"}));
    write("p.20021128.0001", full.substr(full.size() - 2), "a");
    // The cursor must have stayed at the start of the unfinished record. Had it moved past the
    // partial text, the two appended bytes alone could not give "whole".
    EXPECT_EQ(texts(c), (std::vector<std::string>{"whole"}));
}

TEST_F(Cursor, RecordContents)
{
    // The record with id 77 is passed over. In the next one the value splits at the first "=",
    // giving "a=b", while the unknown key, the line without "=", the blank line and the empty
    // COUNT do not spoil the record.
    std::string body = record("skipped", 77) + "ENTRY_ID=4\nLOG_LEVEL=2\nEVENT_LOCAL_DATE=2002/11/28\n"
                       "EVENT_LOCAL_TIME=09:05:08\nTEXT=a=b\nunknown=1\nno equals here\n\nCOUNT=\n=\n" +
                       record("x") + "ENTRY_ID=3\nLOG_LEVEL=7\nNAME=z\n=\n";
    write("p.20021128.0001", body);
    vx_LOG_TextLogCursor c(dir.file("p.20021128.0001").c_str(), false);
    vx_LOG_LogEntry e;
    ASSERT_TRUE(c.Next(e));
    EXPECT_STREQ(e.GetAttribStr("TEXT"), "a=b");
    EXPECT_EQ(e.GetLogLevel(), 2u);
    unsigned short h, m, s;
    e.GetEventLocalTime(h, m, s);
    EXPECT_EQ(h, 9);
    EXPECT_EQ(m, 5);
    // The highest level comes before the lowest. The filter takes effect from the next read,
    // without a Reset.
    c.SetFilterParams(0xFFFFFFFF, 5, 1);
    ASSERT_TRUE(c.Next(e));
    EXPECT_STREQ(e.GetAttribStr("TEXT"), "x");
    EXPECT_FALSE(c.Next(e));  // level 7 is outside 1..5
    EXPECT_THROW(c.SetFilterParams(0xFFFFFFFF, 10, 1), VXX_logging_invalid_log_level);
    c.ResetFilterParams();
    c.SetCallback([](unsigned, unsigned, unsigned, const vx_LOG_LogEntry&, void*) { return false; }, nullptr);
    // Without the Reset the cursor would still be at the end of the file, and the false below
    // would not show that the callback turned the records down.
    c.Reset();
    EXPECT_FALSE(c.Next(e));
}

TEST_F(Cursor, ReverseReader)
{
    std::string big(9000, 'B');
    // A record starts only where ENTRY_ID begins a line: the leading garbage is not returned, and
    // the same word inside a text does not split its record.
    std::string body = "garbage before\n" + record("one") + record(big) + record("has ENTRY_ID= inside") + record("three");
    write("r.log", body);
    FILE* f = fopen(dir.file("r.log").c_str(), "rb");
    _reverse_read_entry r(f);
    std::vector<std::string> got;
    // Blocks come last record first, and null ends the loop. The caller owns each block and must
    // free it with delete[].
    while (char* t = r.read_one_entry()) {
        got.push_back(t);
        delete[] t;
    }
    fclose(f);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[0].find("TEXT=three"), std::string::npos);
    EXPECT_NE(got[1].find("TEXT=has ENTRY_ID= inside"), std::string::npos);
    EXPECT_NE(got[2].find(big), std::string::npos);
    EXPECT_NE(got[3].find("TEXT=one"), std::string::npos);
    for (auto& t : got) {
        // A block runs from ENTRY_ID to the closing "=", without the line feed after it.
        EXPECT_EQ(t.rfind("ENTRY_ID", 0), 0u);
        EXPECT_EQ(t.back(), '=');
    }
    char text[] = "ENTRY_ID=1\n=";
    char* cur = text;
    char line[64];
    // getline moves cur forward and keeps the line feed. It returns 0 for a line that has one, 1
    // for a last line without one, and -1 when nothing is left.
    EXPECT_EQ(_reverse_read_entry::getline(cur, line, sizeof line), 0);
    EXPECT_STREQ(line, "ENTRY_ID=1\n");
    EXPECT_EQ(_reverse_read_entry::getline(cur, line, sizeof line), 1);
    EXPECT_STREQ(line, "=");
    EXPECT_EQ(_reverse_read_entry::getline(cur, line, sizeof line), -1);

    vx_LOG_TextLogCursor c(dir.file("r.log").c_str(), true);
    // The 9,000-character value is over its type's limit: that record is skipped.
    std::vector<std::string> t = texts(c);
    EXPECT_EQ(t, (std::vector<std::string>{"three", "has ENTRY_ID= inside", "one"}));
    vx_LOG_LogEntry last;
    // Running off the end keeps the last record returned as the current one.
    ASSERT_TRUE(c.Current(last));
    EXPECT_STREQ(last.GetAttribStr("TEXT"), "one");
}

TEST_F(Cursor, ReadableLines)
{
    std::string longline(70000, 'L');
    // The 70,000-character line and the blank line are both passed over, so "second" directly
    // follows "first".
    write("p.20021128.0001", "first\n" + longline + "\nsecond\n\nthird");
    vx_LOG_ReadableTextLogCursor c(dir.file("p.20021128.0001").c_str());
    char buf[64];
    ASSERT_TRUE(c.Next(buf, sizeof buf));
    EXPECT_STREQ(buf, "first");
    ASSERT_TRUE(c.Next(buf, sizeof buf));
    EXPECT_STREQ(buf, "second");
    EXPECT_FALSE(c.Next(buf, sizeof buf));  // "third" has no line end yet
    write("p.20021128.0001", " line\n", "a");
    char small[4];
    // Filled with 'z' so that the terminator has to come from Next: four bytes hold "thi" and a
    // zero.
    memset(small, 'z', sizeof small);
    ASSERT_TRUE(c.Next(small, sizeof small));
    EXPECT_STREQ(small, "thi");
    // The cut affects only the caller's buffer; Current still gives the whole line.
    ASSERT_TRUE(c.Current(buf, sizeof buf));
    EXPECT_STREQ(buf, "third line");
}

TEST_F(Cursor, CsvSplitting)
{
    // The first line covers a separator inside quotes, an empty field and a doubled quote that
    // stands for one.
    write("c.csv", "a,\"b,c\",,\"d\"\"e\"\nx\tcomma,here\n\"q\",\"open\n");
    vx_LOG_CSVTextLogCursor c(dir.file("c.csv").c_str(), false, ',');
    vx_LOG_CSVLine l;
    ASSERT_TRUE(c.Next(l));
    ASSERT_EQ(l.GetValueCount(), 4u);
    EXPECT_STREQ(l.GetValue(0), "a");
    EXPECT_STREQ(l.GetValue(1), "b,c");
    EXPECT_STREQ(l.GetValue(2), "");
    EXPECT_STREQ(l.GetValue(3), "d\"e");
    // An index past the last value gives an empty string, not null.
    EXPECT_STREQ(l.GetValue(4), "");
    EXPECT_STREQ(l.GetValue(256), "");
    ASSERT_TRUE(c.Next(l));
    ASSERT_EQ(l.GetValueCount(), 2u);  // a tab is an ordinary character here
    EXPECT_STREQ(l.GetValue(0), "x\tcomma");
    EXPECT_FALSE(c.Next(l));  // an open quote waits for the rest of its field

    std::string many;
    for (int i = 0; i < 300; ++i)
        many += std::to_string(i) + "\t";
    write("t.csv", many + "\n");
    vx_LOG_CSVTextLogCursor t(dir.file("t.csv").c_str(), false, '\t');
    ASSERT_TRUE(t.Next(l));
    // Of the 300 values on the line the first 256 are kept, so the last index is 255.
    EXPECT_EQ(l.GetValueCount(), 256u);
    EXPECT_STREQ(l.GetValue(255), "255");
}

TEST_F(Cursor, CsvWrittenByWriterReadsBack)
{
    auto* dev = vx_LOG_LogDevice::GetCSVTextLog(dir.path().c_str(), "w", true, ',', nullptr, nullptr, true);
    dev->SetCSVOutput(3, "NAME,AMOUNT");
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(dev);
    std::vector<std::string> values = {"plain", "a,b", "say \"hi\"", "two\nlines", "cr\rhere", "\"quoted\"", ""};
    for (const auto& v : values) {
        vx_LOG_LogEntry e(3, 1);
        e._imp()->add_attrib_str("NAME", v.c_str(), false);
        e.AddAttrib4("AMOUNT", 42);
        w.WriteEntry(e);
    }
    // The device is still attached here, so the lines must be readable from the file before it is
    // released.
    vx_LOG_CSVTextLogCursor c(dev->GetActiveLogPath(), false, ',');
    vx_LOG_CSVLine l;
    for (const auto& v : values) {
        ASSERT_TRUE(c.Next(l)) << v;
        // Two attributes were named but each line has three values; NAME and AMOUNT are at indexes
        // 1 and 2.
        ASSERT_EQ(l.GetValueCount(), 3u) << v;
        EXPECT_EQ(std::string(l.GetValue(1)), v);
        EXPECT_STREQ(l.GetValue(2), "42");
    }
    EXPECT_FALSE(c.Next(l));
    w.RemoveLogDevice(dev);
    vx_LOG_LogDevice::ReleaseLog(dev);
}

// What an entry's text held comes back from the cursor of each writer format
// unchanged: escapes are written for backslashes too and undone exactly.
TEST_F(Cursor, TextsRoundTripThroughEveryWriterFormat)
{
    // Pairs a literal backslash-n with a real line feed, since a reader that confuses the two
    // would return the wrong text for one of them.
    const std::vector<std::string> texts = {"C:\\dir\\file", "literal \\n not a line feed", "real\nline feed",
                                            "carriage\rreturn", "tab\there", "comma, here", "say \"hi\"",
                                            "\\\\server\\share", "ends with \\", "\\r\\n\r\n\\"};
    auto* text = vx_LOG_LogDevice::GetTextLog(dir.path().c_str(), "t", true, nullptr, nullptr, true);
    auto* csv = vx_LOG_LogDevice::GetCSVTextLog(dir.path().c_str(), "c", true, ',', nullptr, nullptr, true);
    auto* readable = vx_LOG_LogDevice::GetReadableTextLog(dir.path().c_str(), "r", true, nullptr, nullptr, true);
    csv->SetCSVOutput(4, "TEXT");
    vx_LOG_LogWriter w("w");
    w.AddLogDevice(text);
    w.AddLogDevice(csv);
    w.AddLogDevice(readable);
    for (const auto& t : texts) {
        vx_LOG_LogEntry e(4, 1);
        e.AddAttribStr("TEXT", t.c_str());
        w.WriteEntry(e);
    }
    vx_LOG_TextLogCursor tc(text->GetActiveLogPath(), false);
    vx_LOG_CSVTextLogCursor cc(csv->GetActiveLogPath(), false, ',');
    vx_LOG_ReadableTextLogCursor rc(readable->GetActiveLogPath());
    vx_LOG_LogEntry e;
    vx_LOG_CSVLine l;
    char line[4096];
    for (const auto& t : texts) {
        ASSERT_TRUE(tc.Next(e)) << t;
        EXPECT_EQ(std::string(e.GetAttribStr("TEXT")), t);
        ASSERT_TRUE(cc.Next(l)) << t;
        EXPECT_EQ(std::string(l.GetValue(1)), t);
        ASSERT_TRUE(rc.Next(line, sizeof line)) << t;
        std::string shown = line;
        size_t at = shown.find("\tdebug ");
        ASSERT_NE(at, std::string::npos) << shown;
        // The text starts after the tab, "debug" and a space, which is 1 + 5 + 1 = 7 characters.
        EXPECT_EQ(shown.substr(at + 7), t);
    }
    EXPECT_FALSE(tc.Next(e));
    EXPECT_FALSE(cc.Next(l));
    EXPECT_FALSE(rc.Next(line, sizeof line));
    for (vx_LOG_LogDevice* d : std::initializer_list<vx_LOG_LogDevice*>{text, csv, readable}) {
        // A device is taken off the writer before it is released, so the writer does not keep a
        // pointer to it.
        w.RemoveLogDevice(d);
        vx_LOG_LogDevice::ReleaseLog(d);
    }
}

// Files written before backslashes were escaped read as they did.
TEST_F(Cursor, OlderFilesWithoutEscapedBackslashesReadAsBefore)
{
    // "\d" and "\a" are not escapes, so their backslashes stay, while "\n" and "\r" still turn
    // into a line feed and a carriage return.
    write("p.20021128.0001", record("C:\\dir\\a\\nb") + record("x\\ry"));
    vx_LOG_TextLogCursor c(dir.file("p.20021128.0001").c_str(), false);
    vx_LOG_LogEntry e;
    ASSERT_TRUE(c.Next(e));
    EXPECT_STREQ(e.GetAttribStr("TEXT"), "C:\\dir\\a\nb");
    ASSERT_TRUE(c.Next(e));
    EXPECT_STREQ(e.GetAttribStr("TEXT"), "x\ry");
}
