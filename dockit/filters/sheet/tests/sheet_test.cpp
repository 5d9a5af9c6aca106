// The spreadsheet filter through the kit's text interface and its own entry
// points, on workbooks built here record by record.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfb_writer.h"
#include "filter_lib_test.h"
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxtxif.h"
#include "sheet_builder.h"

namespace {

using namespace sheettest;

// Runs the spreadsheet filter library on workbooks built in memory and compares return codes and
// output bytes. A test joins records from the builder into a stream, the fixture wraps it in a
// compound file in the temporary directory, a conversion runs, and the output is read back. The
// helper run goes through DMC_GetText_V3, run2 hands an open compound file to GetText2, and other
// tests call the looked-up entry points themselves where they need their own paths or options. A
// counter in the fixture keeps the file names of the two helpers apart within one test.
typedef int (*GetTextFn)(const char *, const char *, DMC_TXOPTIONS *, uint16_t *);
typedef int (*GetPageTextFn)(const char *, const char *, DMC_TXOPTIONS *, int32_t *, uint16_t *);
typedef int (*GetText2Fn)(DMC_2OLEHANDLE *, intptr_t, DMC_TXOPTIONS *, uint16_t *, DMC_TXCONTEXT *);

// The entry points are looked up anew for each test and stay null until SetUp has run, so they may
// be used in test bodies but not in a constructor.
class Sheet : public cfbtest::FilterLibTest {
protected:
    Sheet() : FilterLibTest("libdxsheet.so") {}
    void SetUp() override {
        FilterLibTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so without this
        // check the lookups would go on with a library that may not be loaded.
        if (HasFatalFailure()) return;
        getText_ = entry<GetTextFn>("GetText");
        getPage_ = entry<GetPageTextFn>("GetPageText");
        getText2_ = entry<GetText2Fn>("GetText2");
        ASSERT_TRUE(getText_ && getPage_ && getText2_);
    }
    // The default stream name is the one of newer workbooks; BookStreamAndPages passes Book and
    // Outcomes a name the filter does not look for.
    std::string compound(const std::string &stream, const char16_t *name = u"Workbook") {
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, name, stream);
        return w.build();
    }
    // GetText through the text interface; the output's bytes in out.
    int run(const std::string &stream, std::string &out, uint32_t flags = 0, const char *charset = "UTF-8",
            int32_t limit = 0, int32_t separator = 0) {
        std::string in = put("in" + std::to_string(++n_) + ".xls", compound(stream));
        std::string o = dir_ + "/out" + std::to_string(n_) + ".txt";
        DMC_TXOPTIONS opt{charset, "", 0, flags, 0, limit, separator};
        uint16_t formats[4] = {0, 0, 0, 0};
        int rc = DMC_GetText_V3(in.c_str(), o.c_str(), &opt, formats);
        out = exists(o) ? slurp(o) : std::string("<none>");
        // The first conversion of a call starts with the byte-order mark.
        if (!std::strcmp(charset, "UTF-8") && out != "<none>") {
            EXPECT_EQ(out.substr(0, 3), "\xEF\xBB\xBF");
            // The mark is checked once here and removed, so expected UTF-8 texts leave it out;
            // tests that read the output file themselves must include it, and other charsets keep
            // their first bytes.
            out.erase(0, 3);
        }
        return rc;
    }
    // GetText2 into a handle of ours; the bytes written in out.
    int run2(const std::string &image, std::string &out, uint32_t flags = 0x4000, uint32_t *count = nullptr) {
        // The argument is a whole compound file, so callers pass the result of compound, while run
        // does the wrapping itself.
        std::string in = put("e" + std::to_string(++n_) + ".xls", image);
        std::string o = dir_ + "/e" + std::to_string(n_) + ".txt";
        DMC_2OLEHANDLE *h = DMC_2OLEopen(in.c_str());
        EXPECT_TRUE(h);
        if (!h) return -1;
        intptr_t f = DMC_FileOpen(o.c_str(), "wb");
        DMC_TXOPTIONS opt{"ISO-10646-UCS-2", "", 0, flags, 0, 0, 0};
        DMC_TXCONTEXT ctx{};
        // A start value other than zero shows whether GetText2 adds to the caller's count or
        // overwrites it.
        ctx.written = 5;
        uint16_t formats[4] = {0, 0, 0, 0};
        int rc = getText2_(h, f, &opt, formats, &ctx);
        // The output is closed before it is read back, so that buffered bytes have reached the
        // file.
        DMC_FileClose(f);
        DMC_2OLEclose(h);
        if (count) *count = ctx.written;
        out = slurp(o);
        return rc;
    }
    GetTextFn getText_ = nullptr;
    GetPageTextFn getPage_ = nullptr;
    GetText2Fn getText2_ = nullptr;
    int n_ = 0;
};

// dlsym on a library handle also searches the libraries it depends on, so the second list would
// fail if one of those exported such a name.
TEST_F(Sheet, OnlyTheEntryPointsAreExported) {
    for (const char *name : {"GetText", "GetText2", "GetPageText", "GetProperty"}) EXPECT_TRUE(dlsym(lib_, name)) << name;
    for (const char *name : {"FormatString", "ismblead", "PPTGetWord", "DxLimitedWrite", "GetArtWord"})
        EXPECT_FALSE(dlsym(lib_, name)) << name;
}

// Rows and columns are reached by writing line breaks and commas: a first cell at row 3, column 2
// gives three empty lines and then ",,2". The output cannot go back, so a cell of row 0 after one
// of row 2 joins the current line. Flag 0x200000 drops the commas of skipped columns but keeps the
// empty lines. The embedded chart has its own BOF and EOF inside the sheet, and the sheet's cells
// must go on after it.
TEST_F(Sheet, SheetAndCellLayout) {
    struct Case {
        const char *name;
        std::string stream;
        uint32_t flags;
        std::string want;
    } cases[] = {
        {"only sheet empty", book({"Sheet1"}, {""}), 0, "\"Sheet1\"\r\n"},
        {"second sheet at row 3 column 2", book({"A", "B"}, {number(0, 0, 1), number(3, 2, 2)}), 0,
         "\"A\"\r\n1\r\n\r\n\"B\"\r\n\r\n\r\n\r\n,,2\r\n"},
        {"a lower row stays on the line", book({"S"}, {number(2, 0, 1) + number(0, 1, 2)}), 0,
         "\"S\"\r\n\r\n\r\n1,2\r\n"},
        {"columns padded", book({"S"}, {number(0, 3, 1) + number(0, 5, 2) + number(2, 1, 3)}), 0,
         "\"S\"\r\n,,,1,,2\r\n\r\n,3\r\n"},
        {"compact", book({"S"}, {number(0, 3, 1) + number(0, 5, 2) + number(2, 1, 3)}), 0x200000,
         "\"S\"\r\n1,2\r\n\r\n3\r\n"},
        {"no names", book({"A", "B"}, {number(0, 0, 1), number(0, 1, 2)}), 0x100000, "\r\n1\r\n\r\n,2\r\n"},
        {"line feeds", book({"S"}, {number(0, 0, 1) + number(1, 0, 2)}), 0x20, "\"S\"\n1\n2\n"},
        {"embedded chart adds nothing",
         book({"S"}, {number(0, 0, 1) + bof(0x20) + number(5, 5, 9) + eof() + number(1, 0, 2)}), 0,
         "\"S\"\r\n1\r\n2\r\n"},
        {"chart sheet gets its heading", book({"S", "Chart"}, {number(0, 0, 1), number(1, 1, 7)}, "", {0x10, 0x20}), 0,
         "\"S\"\r\n1\r\n\r\n\"Chart\"\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run(c.stream, out, c.flags), 0);
        EXPECT_EQ(out, c.want);
    }
}

TEST_F(Sheet, SheetTagsCountFromOne) {
    std::vector<std::string> names, sheets;
    for (int i = 1; i <= 100; ++i) {
        names.push_back("N" + std::to_string(i));
        sheets.push_back("");
    }
    std::string out;
    ASSERT_EQ(run(book(names, sheets), out, 0x40000), 0);
    // Sheet 9 is written 09 and sheet 10 stays as it is, but sheet 100 becomes 0100, so the number
    // is not simply padded to two digits.
    EXPECT_NE(out.find("\r\n\r\n\"<Sheet09:N9>\"\r\n\r\n\"<Sheet10:N10>\""), std::string::npos);
    EXPECT_NE(out.find("\"<Sheet0100:N100>\"\r\n"), std::string::npos);
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test.
    EXPECT_EQ(out.rfind("\"<Sheet01:N1>\"", 0), 0u);
}

TEST_F(Sheet, QuotingSeparatorsAndCharsets) {
    std::string s = book({"S"}, {sst(0, 0, 0) + number(0, 1, 2.5) + sst(0, 2, 1)},
                         sstRecord({u"say \"hi\"\nthere", u"caf\u00e9 \u65e5"}));
    std::string out;
    EXPECT_EQ(run(s, out), 0);
    // The line feed inside the string becomes a space, so a cell cannot break its line, and inner
    // quotes get a backslash.
    EXPECT_EQ(out, "\"S\"\r\n\"say \\\"hi\\\" there\",2.5,\"caf\u00e9 \u65e5\"\r\n");
    // Flag 0x1000000 leaves out the enclosing quotes, yet the inner ones are still escaped.
    EXPECT_EQ(run(s, out, 0x1000000), 0);
    EXPECT_EQ(out, "S\r\nsay \\\"hi\\\" there,2.5,caf\u00e9 \u65e5\r\n");
    // With flag 0x2000000 the last option is the separator's character code: 9 is a tab, while 200
    // is refused with 3000 before any output is left.
    EXPECT_EQ(run(s, out, 0x2000000, "UTF-8", 0, 9), 0);
    EXPECT_EQ(out, "\"S\"\r\n\"say \\\"hi\\\" there\"\t2.5\t\"caf\u00e9 \u65e5\"\r\n");
    EXPECT_EQ(run(s, out, 0x2000000, "UTF-8", 0, 200), 3000);
    EXPECT_EQ(out, "<none>");
    // A NUL character in a string is dropped, the rest intact.
    std::u16string withNul = u"a";
    // The zero is appended by hand because a string built from a literal would end at it.
    withNul.push_back(0);
    withNul += u"b \"q\"";
    EXPECT_EQ(run(book({"S"}, {sst(0, 0, 0) + number(0, 1, 5)}, sstRecord({withNul})), out), 0);
    EXPECT_EQ(out, "\"S\"\r\n\"ab \\\"q\\\"\",5\r\n");
    EXPECT_EQ(run(s, out, 0, "ISO8859-1"), 0);
    // A character the target charset has becomes one byte, and the other one becomes a question
    // mark.
    EXPECT_EQ(out, "\"S\"\r\n\"say \\\"hi\\\" there\",2.5,\"caf\xe9 ?\"\r\n");
}

TEST_F(Sheet, ByteOrderMarkAndSizeLimit) {
    std::string s = book({"S"}, {sst(0, 0, 0)}, sstRecord({u"\u65e5\u672c\u8a9e text"}));
    std::string out;
    ASSERT_EQ(run(s, out, 0, "ISO-10646-UCS-2"), 0);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(0, 4), std::string("\xFF\xFE\x22\x00", 4));
    // Whole characters up to the limit, the output kept.
    std::string whole = out;
    // Each character takes two bytes here, so a limit of 11 or 13 cannot be met exactly; the
    // checks allow up to three bytes less but no odd length.
    for (int32_t limit : {10, 11, 13}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(run(s, out, 0x400000, "ISO-10646-UCS-2", limit), 3005);
        EXPECT_LE(out.size(), size_t(limit));
        EXPECT_GE(out.size(), size_t(limit) - 3);
        EXPECT_EQ(out.size() % 2, 0u);
        // The cut output must be a plain prefix of the full one, with its byte-order mark.
        EXPECT_EQ(out, whole.substr(0, out.size()));
    }
    // GetText2 writes no mark and carries the caller's byte count.
    uint32_t count = 0;
    ASSERT_EQ(run2(compound(s), out, 0x4000, &count), 0);
    EXPECT_EQ(out.substr(0, 2), std::string("\x22\x00", 2));
    EXPECT_EQ(count, 5 + out.size());
}

TEST_F(Sheet, CellValues) {
    // Cells name their format by position in this list: index 1 is the percent format 200, 2 and 3
    // are the built-in formats 31 and 32, and 4 is format 14. Moving an xf would change what the
    // cells below show.
    std::string globals = country(86) + format(200, u"0.00%") + xf(0) + xf(200) + xf(31) + xf(32) + xf(14);
    // A value shown through a format such as a percent or a date is quoted, while a plain number
    // stays bare. The packed RK values cover the three forms: 12345 * 4 | 3 is an integer in
    // hundredths, 123.45; -7 has the integer bit alone; and 0x3FF80000 is the upper half of the
    // double 1.5. The rows expecting 3002 hold an unknown error code and an index past the
    // one-string table, and must leave no output file.
    struct Case {
        const char *name;
        std::string cells;
        std::string want;
        int rc;
    } cases[] = {
        {"rk hundredths", rk(0, 0, 0, 12345u * 4 | 3), "123.45", 0},
        {"rk integer", rk(0, 0, 0, uint32_t(-7) << 2 | 2), "-7", 0},
        {"rk double", rk(0, 0, 0, 0x3FF80000u), "1.5", 0},
        {"percent quoted", number(0, 0, 0.1234, 1), "\"12.34%\"", 0},
        {"plain number bare", number(0, 0, -1234.5), "-1234.5", 0},
        {"country 86 date", number(0, 0, 45000, 2), "\"2023\u5e743\u670815\u65e5\"", 0},
        {"country 86 time", number(0, 0, 0.5, 3), "\"12\u65f600\u5206\"", 0},
        {"mulrk", mulrk(0, 1, {uint32_t(1) << 2 | 2, uint32_t(2) << 2 | 2}), ",1,2", 0},
        {"booleans and errors", boolerr(0, 0, 1, 0) + boolerr(0, 1, 0, 0) + boolerr(0, 2, 0x2A, 1) + boolerr(0, 3, 7, 1),
         "\"TRUE\",\"FALSE\",\"#N/A\",\"#DIV/0!\"", 0},
        {"unknown error", boolerr(0, 0, 5, 1), "", 3002},
        {"formula string result", formulaString(0, 1) + stringRec(u"abc"), ",\"abc\"", 0},
        {"formula number and boolean", formulaNumber(0, 0, 2.25) + formulaBool(0, 1, 1), "2.25,\"TRUE\"", 0},
        {"compressed string of a formula", formulaString(0, 0) + stringRec8("caf\xe9"), "\"caf\u00e9\"", 0},
        {"label sst past the table", sst(0, 0, 1), "", 3002},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        int rc = run(book({"S"}, {c.cells}, globals + sstRecord({u"only"})), out);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) EXPECT_EQ(out, "\"S\"\r\n" + c.want + "\r\n");
        else EXPECT_EQ(out, "<none>");
    }
    // Without the country the Japanese built-in form stands.
    std::string out;
    // The same cell and format position as in the country 86 time row, so the changed text comes
    // from the country record alone.
    ASSERT_EQ(run(book({"S"}, {number(0, 0, 0.5, 3)}, country(81) + format(200, u"0") + xf(0) + xf(200) + xf(31) + xf(32)), out), 0);
    EXPECT_EQ(out, "\"S\"\r\n\"12\u664200\u5206\"\r\n");
}

// Each CONTINUE opens with a flags byte of its own, so the character width can change in the
// middle of a string. A reader that took that byte for text, or kept the old width, would garble
// what follows.
TEST_F(Sheet, LongSharedStringOverContinues) {
    std::u16string big;
    for (int i = 0; i < 10000; ++i) big.push_back(char16_t(u'a' + i % 26));
    // 10,000 UTF-16 characters: 4,000 in the SST, 3,000 in the first
    // CONTINUE, the rest in the second as 8-bit characters.
    std::string head = le32(1) + le32(1) + le16(10000) + std::string(1, '\x01');
    std::string part1 = utf16(big.substr(0, 4000));
    std::string part2 = std::string(1, '\x01') + utf16(big.substr(4000, 3000));
    std::string part3 = std::string(1, '\x00');
    for (char16_t c : big.substr(7000)) part3.push_back(char(c));
    std::string globals = rec(0xFC, head + part1) + rec(0x3C, part2) + rec(0x3C, part3);
    std::string out;
    ASSERT_EQ(run(book({"S"}, {sst(0, 0, 0)}, globals), out), 0);
    std::string want = "\"S\"\r\n\"";
    for (char16_t c : big) want.push_back(char(c));
    EXPECT_EQ(out, want + "\"\r\n");
}

TEST_F(Sheet, SharedStringSpoolIsRemoved) {
    // With option word 4 the spool is named beside the output.
    std::string sub = dir_ + "/spool";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string in = put("spool.xls", compound(book({"S"}, {sst(0, 0, 0)}, sstRecord({u"kept"}))));
    // Both settings of the option must clean up, as the directory checked below is the output's
    // own.
    for (int32_t word4 : {0, 1}) {
        SCOPED_TRACE(word4);
        std::string o = sub + "/out.txt";
        DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, word4, 0, 0};
        uint16_t formats[4] = {0, 0, 0, 0};
        ASSERT_EQ(getText_(in.c_str(), o.c_str(), &opt, formats), 0);
        EXPECT_EQ(slurp(o), "\xEF\xBB\xBF\"S\"\r\n\"kept\"\r\n");
        // The output goes first, so that anything still in the directory must be the filter's
        // leftover.
        ASSERT_EQ(unlink(o.c_str()), 0);
        // A failing walk removes it too.
        std::string bad = put("spool-bad.xls", compound(book({"S"}, {sst(0, 0, 0) + sst(0, 1, 7)}, sstRecord({u"kept"}))));
        EXPECT_EQ(getText_(bad.c_str(), o.c_str(), &opt, formats), 3002);
        // rmdir succeeds on an empty directory alone, which makes it the check; the directory is
        // then made again for the next round.
        EXPECT_EQ(rmdir(sub.c_str()), 0) << "something was left in the output directory";
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    }
}

TEST_F(Sheet, PieceLongerThanTheConversionBuffer) {
    // 30,000 CJK characters: 90,000 bytes of UTF-8 from one piece.
    std::u16string big(30000, u'\u65e5');
    std::string chars = utf16(big);
    std::string globals = rec(0xFC, le32(1) + le32(1) + le16(30000) + "\x01" + chars.substr(0, 8000));
    // The pieces are 8000 bytes, an even number, so no two-byte character is split between
    // records, and each piece needs its own flags byte.
    for (size_t at = 8000; at < chars.size(); at += 8000) globals += rec(0x3C, "\x01" + chars.substr(at, 8000));
    std::string out;
    ASSERT_EQ(run(book({"S"}, {sst(0, 0, 0)}, globals), out), 0);
    std::string want = "\"S\"\r\n\"";
    for (int i = 0; i < 30000; ++i) want += "\u65e5";
    EXPECT_EQ(out, want + "\"\r\n");
}

TEST_F(Sheet, DebugLogOnRequest) {
    std::string in = put("log.xls", compound(book({"S"}, {number(0, 0, 1)}, format(170, u"0.0") + xf(0))));
    // The log's name is the output's without its extension plus "xls.log", so logged.txt gives
    // loggedxls.log.
    std::string o = dir_ + "/logged.txt", log = dir_ + "/loggedxls.log";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    uint16_t formats[4] = {0, 0, 0, 0};
    ASSERT_EQ(getText_(in.c_str(), o.c_str(), &opt, formats), 0);
    // The first conversion runs without the flag to show that no log appears unasked; the second
    // uses the same output path.
    EXPECT_FALSE(exists(log));
    opt.flags = 0x10000;
    ASSERT_EQ(getText_(in.c_str(), o.c_str(), &opt, formats), 0);
    std::string text = slurp(log);
    for (const char *line : {"Begin At AddFormat\n", "Begin Sheet 1\n", "Initial Code for 1200\n", "Exc_Close\n",
                             "Write Text File Size=", "Close Text File \n", "Close Source File \n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(Sheet, PhoneticReadingOnRequest) {
    std::string globals = rec(0xFC, le32(1) + le32(1) + phoneticString(u"\u6f22\u5b57", u"\u304b\u3093\u3058"));
    std::string s = book({"S"}, {sst(0, 0, 0)}, globals);
    std::string out;
    ASSERT_EQ(run(s, out, 0x4), 0);
    // The reading follows its text as a second quoted piece in braces, with no separator between
    // them, so both belong to one cell.
    EXPECT_EQ(out, "\"S\"\r\n\"\u6f22\u5b57\"\"{\u304b\u3093\u3058}\"\r\n");
    ASSERT_EQ(run(s, out), 0);
    EXPECT_EQ(out, "\"S\"\r\n\"\u6f22\u5b57\"\r\n");
}

TEST_F(Sheet, HeadersAndFooters) {
    // The codes for position, font, size, page number and page count vanish but the spaces around
    // them stay, which is why "Word" is followed by two spaces. The size code's digits stand right
    // before the word and must go with it.
    std::u16string codes = u"&L&\"Arial,Bold\"&12Word &P Second &N";
    std::string out;
    ASSERT_EQ(run(book({"S"}, {header(codes) + footer(u"F")}), out), 0);
    EXPECT_EQ(out, "\"S\"\r\n\"Word  Second \"\r\n\"F\"\r\n");
    ASSERT_EQ(run(book({"S"}, {header(codes)}), out, 0x80000), 0);
    // With flag 0x80000 the header's text is left out but an empty line remains under the heading.
    EXPECT_EQ(out, "\"S\"\r\n\r\n");
    ASSERT_EQ(run(book({"A", "B", "C"}, {"", "", header(u"&CWord")}), out, 0x40000), 0);
    EXPECT_NE(out.find("\"<Sheet03:C>\"\r\n\"<Sheet03_Header:Word>\"\r\n"), std::string::npos) << out;
}

TEST_F(Sheet, TextBoxesWordArtAndObjects) {
    std::string out;
    // A text box's text in the CONTINUE after its TXO; its runs skipped.
    ASSERT_EQ(run(book({"S"}, {rec(0x1B6, std::string(10, '\0') + le16(4) + std::string(6, '\0')) +
                               rec(0x3C, std::string(1, '\0') + "Note") + rec(0x3C, std::string(16, 'x'))}),
                  out),
              0);
    EXPECT_EQ(out, "\"S\"\r\n\"Note\"\r\n");
    // A WordArt property table split over two drawing records.
    std::string fopt = artTable(u"WordArt");
    std::string shape = officeArt(0xF, 0, 0xF004, fopt);
    // The cut at 20 falls after two 8-byte headers and 4 of the 6 bytes of the property entry, so
    // the text's length value is itself split between the two records.
    ASSERT_EQ(run(book({"S"}, {rec(0xEC, shape.substr(0, 20)) + rec(0xEC, shape.substr(20))}), out), 0);
    EXPECT_EQ(out, "\"S\"\r\n\"WordArt\"\r\n");
    // A property table longer than the record buffer can hold is refused.
    {
        std::string table = officeArt(3, 1, 0xF00B, std::string(70000, 'x'));
        // Just the 8-byte container header is taken, then the table's start; its header announces
        // 70000 bytes, which arrive over several CONTINUE records.
        std::string records = rec(0xEC, officeArt(0xF, 0, 0xF004, "").substr(0, 8) + table.substr(0, 8000));
        for (size_t at = 8000; at < table.size(); at += 8000) records += rec(0x3C, table.substr(at, 8000));
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, u"Workbook", book({"S"}, {number(0, 0, 1) + records}));
        w.addStream(cfbtest::Writer::kRoot, u"Pad", std::string(100000, 'p'));
        std::string in = put("long-table.xls", w.build()), o = dir_ + "/long-table.txt";
        DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
        uint16_t formats[4] = {0, 0, 0, 0};
        EXPECT_EQ(getText_(in.c_str(), o.c_str(), &opt, formats), 3002);
        EXPECT_FALSE(exists(o));
    }
    // A picture whose storage is missing adds nothing; a comment without a
    // storage fails strict extraction only.
    std::string picture = objRecord(8, 0x12345678);
    std::string comment = objRecord(0x19, 0);
    ASSERT_EQ(run(book({"S"}, {number(0, 0, 1) + picture}), out, 0x1000), 0);
    EXPECT_EQ(out, "\"S\"\r\n1\r\n");
    // The same workbook gives four outcomes by flags: 4001 with extraction, 0 when 0x8000 is
    // added, 3004 with 0x2000, and 0 without any of them.
    EXPECT_EQ(run(book({"S"}, {number(0, 0, 1) + comment}), out, 0x1000), 4001);
    EXPECT_EQ(out, "<none>");
    EXPECT_EQ(run(book({"S"}, {number(0, 0, 1) + comment}), out, 0x1000 | 0x8000), 0);
    EXPECT_EQ(run(book({"S"}, {number(0, 0, 1) + comment}), out, 0x2000), 3004);
    EXPECT_EQ(run(book({"S"}, {number(0, 0, 1) + comment}), out), 0);
}

TEST_F(Sheet, EmbeddedPresentationThroughTheTextInterface) {
    std::string ppt = std::string(DXCOMM_SOURCE_ROOT) + "/dockit/common/tests/fixtures/sample.ppt";
    DMC_2OLEHANDLE *h = DMC_2OLEopen(ppt.c_str());
    ASSERT_TRUE(h);
    // Copies a stream into memory, so the bytes outlive the handle closed below; a missing stream
    // comes back empty.
    auto streamOf = [&](const char *name) {
        std::string data;
        DMC_2OLESTREAM *s = DMC_2OLEopenStream(h, name);
        if (!s) return data;
        data.resize(size_t(s->size));
        DMC_2OLEreadStream(s, &data[0], s->size);
        DMC_2OLEcloseStream(s);
        return data;
    };
    std::string user = streamOf("Current User"), doc = streamOf("PowerPoint Document");
    DMC_2OLEclose(h);
    ASSERT_FALSE(doc.empty());
    cfbtest::Writer w;
    w.addStream(cfbtest::Writer::kRoot, u"Workbook", book({"S"}, {number(0, 0, 1) + objRecord(8, 0xAB)}));
    // The storage's name carries the object's id as eight hexadecimal digits, so 0xAB in the
    // record leads to MBD000000AB. If the two differ, the object is not found.
    int mbd = w.addStorage(cfbtest::Writer::kRoot, u"MBD000000AB");
    w.addStream(mbd, u"Current User", user);
    w.addStream(mbd, u"PowerPoint Document", doc);
    std::string in = put("with-ppt.xls", w.build());
    std::string o = dir_ + "/with-ppt.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0x1000, 0, 0, 0};
    uint16_t formats[4] = {0, 0, 0, 0};
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), o.c_str(), &opt, formats), 0);
    std::string out = slurp(o);
    // Without the caller's handle the object's text follows at once.
    EXPECT_EQ(out.rfind("\xEF\xBB\xBF\"S\"\r\n1Slide 1 title", 0), 0u) << out;
    EXPECT_NE(out.find("Slide 1 title"), std::string::npos) << out;
    EXPECT_NE(out.find("Point two \u8981\u70b9 4"), std::string::npos) << out;
    // Without extraction the object adds nothing.
    opt.flags = 0;
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), o.c_str(), &opt, formats), 0);
    EXPECT_EQ(slurp(o), "\xEF\xBB\xBF\"S\"\r\n1\r\n");
}

TEST_F(Sheet, Outcomes) {
    std::string out;
    // A 0x2F record in the globals stops the conversion with 3001 and no output.
    EXPECT_EQ(run(book({"S"}, {number(0, 0, 1)}, rec(0x2F, std::string(6, '\0'))), out), 3001);
    EXPECT_EQ(out, "<none>");
    std::string empty = bof(5) + rec(0x42, le16(1200)) + eof();
    EXPECT_EQ(run(empty, out), 3003);
    EXPECT_EQ(out, "<none>");
    // An empty workbook is 3003 through the text interface but 4004 from GetText2 itself; the file
    // opened by the test stays and is empty.
    EXPECT_EQ(run2(compound(empty), out), 4004);
    EXPECT_EQ(out, "");
    // GetText2 into a file of its own leaves none for an empty workbook.
    {
        std::string in = put("own.xls", compound(empty));
        DMC_2OLEHANDLE *h = DMC_2OLEopen(in.c_str());
        ASSERT_TRUE(h);
        DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
        DMC_TXCONTEXT ctx{};
        uint16_t formats[4] = {0, 0, 0, 0};
        // With 0 as the output handle GetText2 makes a file and puts its path in the context, so
        // the test can check that the file is gone.
        EXPECT_EQ(getText2_(h, 0, &opt, formats, &ctx), 4004);
        ASSERT_NE(ctx.outputPath[0], 0);
        EXPECT_FALSE(exists(ctx.outputPath));
        DMC_2OLEclose(h);
    }
    // The loop guard stops at the 65,536th record.
    std::string many;
    // 66000 blank cells exceed the guard's limit but are valid records. The guard works on
    // request: with flag 0x20000 the result is 3006, without it the same workbook converts.
    for (int i = 0; i < 66000; ++i) many += rec(0x201, le16(0) + le16(0) + le16(0));
    EXPECT_EQ(run(book({"S"}, {number(0, 0, 1) + many}), out, 0x20000), 3006);
    EXPECT_EQ(run(book({"S"}, {number(0, 0, 1) + many}), out), 0);
    // A record running past the stream.
    std::string cut = book({"S"}, {number(0, 0, 1)});
    // The header promises 14 bytes and three follow.
    cut += le16(0x203) + le16(14) + "abc";
    EXPECT_EQ(run(cut, out), 3000);
    EXPECT_EQ(out, "<none>");
    // Not a compound file; neither stream.
    std::string plain = put("plain.xls", "just some text, no compound file here");
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    uint16_t formats[4] = {0, 0, 0, 0};
    // Result 22 covers both a file that is no compound file and a compound file without a workbook
    // stream; 23 is for a file that does not exist.
    EXPECT_EQ(getText_(plain.c_str(), (dir_ + "/p.txt").c_str(), &opt, formats), 22);
    EXPECT_FALSE(exists(dir_ + "/p.txt"));
    std::string other = put("other.xls", compound("x", u"Other"));
    EXPECT_EQ(getText_(other.c_str(), (dir_ + "/q.txt").c_str(), &opt, formats), 22);
    EXPECT_EQ(getText_((dir_ + "/missing.xls").c_str(), (dir_ + "/q.txt").c_str(), &opt, formats), 23);
}

TEST_F(Sheet, BookStreamAndPages) {
    std::string s = book({"One", "Two", "Three"}, {number(0, 0, 1), number(0, 0, 2), number(0, 0, 3)});
    std::string in = put("book.xls", compound(s, u"Book"));
    std::string o = dir_ + "/page.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    uint16_t formats[4] = {0, 0, 0, 0};
    // Page 0 asks for the number of sheets, which comes back in the same variable; it must be set
    // again before each later call.
    int32_t page = 0;
    ASSERT_EQ(getPage_(in.c_str(), o.c_str(), &opt, &page, formats), 0);
    EXPECT_EQ(page, 3);
    page = 2;
    ASSERT_EQ(getPage_(in.c_str(), o.c_str(), &opt, &page, formats), 0);
    EXPECT_EQ(slurp(o), "\xEF\xBB\xBF\"Two\"\r\n2\r\n");
    // A page past the end still returns 0, but the file written for page 2 must be gone, so a
    // caller cannot take old text for the new page.
    page = 4;
    EXPECT_EQ(getPage_(in.c_str(), o.c_str(), &opt, &page, formats), 0);
    EXPECT_FALSE(exists(o));
}

TEST_F(Sheet, Biff5Workbook) {
    // 8-bit texts in the document code page; names without a flags byte.
    std::string globals = bof(5, 0x500) + rec(0x42, le16(932)) + country(81) + rec(0x41E, le16(170) + std::string(1, 4) + "0.0%") +
                          xf(0) + xf(170);
    std::string sheets;
    globals += rec(0x85, le32(0) + le16(0) + std::string(1, 2) + "\x95\x5c");  // 表
    globals += eof();
    // The string record follows a number and not a formula; its text is still written, as a quoted
    // piece directly behind "50.0%".
    std::string cells = bof(0x10, 0x500) + rec(0x204, le16(0) + le16(0) + le16(0) + le16(4) + "\x93\xfa\x96\x7b") +
                        number(0, 1, 0.5, 1) + rec(0x207, le16(2) + "ab") + eof();
    std::string out;
    ASSERT_EQ(run(globals + cells, out), 0);
    EXPECT_EQ(out, "\"\u8868\"\r\n\"\u65e5\u672c\",\"50.0%\"\"ab\"\r\n");
}

TEST_F(Sheet, Version4WorksheetFile) {
    // This version is a bare record stream, so it is stored without a compound file around it. Its
    // formats count by position: the first xf points to format 1, "0.00", and the second to format
    // 0, General. So 3 under the first shows as 3.00 and 2.5 under the second stays 2.5.
    std::string s = rec(0x409, le16(0) + le16(0x10) + le16(0)) + rec(0x41E, le16(0) + std::string(1, 7) + "General") +
                    rec(0x41E, le16(0) + std::string(1, 4) + "0.00") + rec(0x443, std::string(1, 0) + std::string(1, 1) + std::string(10, '\0')) +
                    rec(0x443, std::string(1, 0) + std::string(1, 0) + std::string(10, '\0')) +
                    rec(0x204, le16(1) + le16(0) + le16(1) + le16(3) + "abc") + number(1, 1, 3, 0) + number(2, 0, 2.5, 1) +
                    rec(0x0A, "");
    std::string in = put("w4.xls", s);
    std::string o = dir_ + "/w4.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    uint16_t formats[4] = {6000, 0, 0, 0};
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), o.c_str(), &opt, formats), 0);
    // There is no sheet name and so no heading; the leading line break stands for the empty row 0.
    EXPECT_EQ(slurp(o), "\xEF\xBB\xBF\r\n\"abc\",3.00\r\n2.5\r\n");
    int32_t page = 0;
    EXPECT_EQ(getPage_(in.c_str(), o.c_str(), &opt, &page, formats), 0);
    EXPECT_EQ(page, 1);
    EXPECT_FALSE(exists(o));  // asking for the count writes no text
    page = 1;
    EXPECT_EQ(getPage_(in.c_str(), o.c_str(), &opt, &page, formats), 0);
    EXPECT_EQ(slurp(o), "\xEF\xBB\xBF\r\n\"abc\",3.00\r\n2.5\r\n");
    page = 2;
    // A page past the single sheet gives 3000 here, unlike the compound workbook above, where the
    // call returns 0.
    EXPECT_EQ(getPage_(in.c_str(), o.c_str(), &opt, &page, formats), 3000);
}

}  // namespace
