// Document properties read from property sets made by the test's own
// compound-file writer, and from office files, against python3-olefile.
#include "dxcomm/dmc_prop.h"

#include "cconv_support.h"
#include "cfb_writer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds property sets byte by byte, wraps them in compound files and checks the record that
// SummaryInfo fills from them. The small helpers each encode one typed value, propertySet() joins
// them into a stream, and the fixture's file() and read() carry that stream through a file on disk
// into rec_. Later tests damage single words of a good set, or compare real office files with what
// a Python script reports. Conversion needs a running engine, so the fixture holds one for the
// length of each test. Each read() overwrites rec_, so its fields must be checked before the next
// call.
const char kSummary[16] = {'\xE0', '\x85', '\x9F', '\xF2', '\xF9', '\x4F', '\x68', '\x10',
                           '\xAB', '\x91', '\x08', '\x00', '\x2B', '\x27', '\xB3', '\xD9'};
const char kDocSummary[16] = {'\x02', '\xD5', '\xCD', '\xD5', '\x9C', '\x2E', '\x1B', '\x10',
                              '\x93', '\x97', '\x08', '\x00', '\x2B', '\x2C', '\xF9', '\xAE'};

// Shifting puts the low byte first whatever the byte order of the host: 0x00020006 becomes 06 00
// 02 00.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

struct Prop {
    uint32_t id;
    std::string value;  // type word, padding and data
};

// The stored length counts the terminator but not the padding. "Title" gives 4 bytes of type, 4 of
// length (value 6) and 6 of text, 14 in all, padded to 16. The padding matters because
// propertySet() joins values without gaps and the next one must start on a multiple of four.
Prop text(uint32_t id, const std::string &s) {
    std::string v = le32(30) + le32(static_cast<uint32_t>(s.size() + 1)) + s + '\0';
    while (v.size() % 4) v += '\0';
    return {id, v};
}
// The code page takes the low 16 bits and the upper two bytes are zero padding. 65001 does not fit
// a signed 16-bit number, so a reader has to take the value as unsigned.
Prop codePage(uint16_t cp) { return {1, le32(2) + le32(cp)}; }
Prop number(uint32_t id, uint32_t n) { return {id, le32(3) + le32(n)}; }
// The 64-bit count of 100 ns ticks since 1601 is stored as two words, the low half first.
Prop fileTime(uint32_t id, uint64_t ticks) {
    return {id, le32(64) + le32(static_cast<uint32_t>(ticks)) + le32(static_cast<uint32_t>(ticks >> 32))};
}

// Lays out a 48-byte head and one section: size, property count, a table of id and offset pairs,
// then the values. Offsets count from the start of the section. With a code page and the text
// "Title" the table ends at 8 + 2 * 8 = 24, so the values start at 24 and 32 and the section is 48
// bytes long.
std::string propertySet(const char *fmtid, const std::vector<Prop> &props) {
    std::string section = le32(0) + le32(static_cast<uint32_t>(props.size()));
    std::string values;
    uint32_t offset = 8 + 8 * static_cast<uint32_t>(props.size());
    for (const Prop &p : props) {
        section += le32(p.id) + le32(offset + static_cast<uint32_t>(values.size()));
        values += p.value;
    }
    section += values;
    // The size covers the whole section, its own word included, so it can be filled in only after
    // the values are appended. Replacing four bytes with four leaves the offsets valid.
    section.replace(0, 4, le32(static_cast<uint32_t>(section.size())));
    // The explicit lengths are needed because these pieces contain zero bytes. The last word is
    // the section's offset: 4 + 4 + 16 + 4 + 16 + 4 = 48, so it must change if the head grows.
    std::string head = std::string("\xFE\xFF\0\0", 4) + le32(0x00020006) + std::string(16, '\0') + le32(1) +
                       std::string(fmtid, 16) + le32(48);
    return head + section;
}

class Properties : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = cfbtest::makeTempDir();
        ASSERT_EQ(engine_.loaded(), 1);
    }
    void TearDown() override { cfbtest::removeTree(dir_); }
    // An empty argument leaves that stream out of the file instead of writing an empty one. The
    // counter gives every call its own path, so earlier files of the same test stay intact.
    std::string file(const std::string &summary, const std::string &docSummary = "") {
        cfbtest::Writer w;
        if (!summary.empty()) w.addStream(cfbtest::Writer::kRoot, u"\u0005SummaryInformation", summary);
        if (!docSummary.empty()) w.addStream(cfbtest::Writer::kRoot, u"\u0005DocumentSummaryInformation", docSummary);
        w.addStream(cfbtest::Writer::kRoot, u"WordDocument", std::string(600, 'w'));
        return cfbtest::writeFile(dir_, "p" + std::to_string(++n_) + ".doc", w.build());
    }
    int read(const std::string &path, const char *charset, uint16_t format, uint16_t cp = 0,
             const char *language = "English") {
        DMC_TXOPTIONS opt{charset, language, 1, 0, 0, 0, 0};
        uint16_t formats[3] = {format, 0, cp};
        // The fill makes sure that an empty field in a later check was cleared by this call and is
        // not a leftover of the one before.
        std::memset(&rec_, 0xAA, sizeof rec_);
        return SummaryInfo(path.c_str(), &opt, &rec_, formats);
    }
    // Bounded by the field's width, so a field filled to its last byte without a terminator is not
    // read past its end.
    static std::string field(const char *f, size_t width) { return std::string(f, strnlen(f, width)); }
    std::string dir_;
    int n_ = 0;
    DMC_PROPERTYINFO rec_;
    cconvtest::Engine engine_;
};

TEST_F(Properties, RecordLayout) {
    // These numbers pin the binary layout: a member added, removed or resized shifts those behind
    // it. They hold for 64-bit builds, where bigEndian at 16 comes after two 8-byte pointers.
    EXPECT_EQ(sizeof(DMC_PROPERTYINFO), 26964u);
    EXPECT_EQ(offsetof(DMC_PROPERTYINFO, createTime), 8224u);
    EXPECT_EQ(offsetof(DMC_PROPERTYINFO, lastAuthor), 9508u);
    EXPECT_EQ(offsetof(DMC_PROPERTYINFO, slideCount), 13392u);
    EXPECT_EQ(offsetof(DMC_PROPERTYINFO, presentationTarget), 14416u);
    EXPECT_EQ(offsetof(DMC_PROPERTYINFO, lastSavedTime), 15700u);
    EXPECT_EQ(offsetof(DMC_PROPERTYINFO, appName), 15956u);
    EXPECT_EQ(sizeof(DMC_TXCONTEXT), 280u);
    EXPECT_EQ(offsetof(DMC_TXCONTEXT, written), 268u);
    EXPECT_EQ(offsetof(DMC_TXCONTEXT, logHandle), 272u);
    EXPECT_EQ(offsetof(DMC_TXOPTIONS, bigEndian), 16u);
    EXPECT_EQ(offsetof(DMC_TXOPTIONS, separator), 32u);
}

TEST_F(Properties, MissingSetsAndForeignFiles) {
    std::string plain = cfbtest::writeFile(dir_, "plain.txt", "not a compound file");
    EXPECT_EQ(read(plain, "UTF-8", 5000), 22);
    // The failed call must still clear the whole record, since read() had filled it with 0xAA.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&rec_), sizeof rec_), std::string(sizeof rec_, '\0'));
    EXPECT_EQ(read(dir_ + "/nothing.doc", "UTF-8", 5000), 22);
    std::string doc = propertySet(kDocSummary, {codePage(1252), text(14, "Boss")});
    // The summary set is required, so a file with just the other set gives 3003. The next check
    // shows the reverse case succeeding.
    EXPECT_EQ(read(file("", doc), "UTF-8", 7000), 3003);
    EXPECT_EQ(read(file(propertySet(kSummary, {codePage(1252), text(2, "T")})), "UTF-8", 7000), 0);
    EXPECT_EQ(field(rec_.title, 1028), "T");
    // Both sets, every field of format 7000.
    std::string sum = propertySet(kSummary, {codePage(1252), text(2, "Title"), text(3, "Subject"), text(4, "Author"),
                                             text(5, "Keys"), text(6, "Notes"), text(8, "Last"), text(9, "7"),
                                             text(18, "App"), fileTime(12, 125911584000000000ull)});
    // The properties are deliberately not in id order here; each is found through the offset in
    // its table entry.
    doc = propertySet(kDocSummary, {codePage(1252), text(2, "Cat"), text(14, "Boss"), text(15, "Firm"),
                                    number(7, 12), number(4, 0xFFFFFFFFu), text(3, "Screen")});
    ASSERT_EQ(read(file(sum, doc), "UTF-8", 7000), 0);
    EXPECT_EQ(field(rec_.title, 1028), "Title");
    EXPECT_EQ(field(rec_.subject, 1028), "Subject");
    EXPECT_EQ(field(rec_.author, 1028), "Author");
    EXPECT_EQ(field(rec_.keywords, 1028), "Keys");
    EXPECT_EQ(field(rec_.comments, 1028), "Notes");
    EXPECT_EQ(field(rec_.lastAuthor, 1028), "Last");
    EXPECT_EQ(field(rec_.revision, 1028), "7");
    EXPECT_EQ(field(rec_.category, 1028), "Cat");
    EXPECT_EQ(field(rec_.manager, 1028), "Boss");
    EXPECT_EQ(field(rec_.company, 1028), "Firm");
    EXPECT_EQ(field(rec_.slideCount, 256), "12");
    // 0xFFFFFFFF is more than a signed 32-bit number holds, and the expected text is the largest
    // such number, not -1.
    EXPECT_EQ(field(rec_.byteCount, 256), "2147483647");
    EXPECT_EQ(field(rec_.presentationTarget, 256), "Screen");
    EXPECT_EQ(field(rec_.createTime, 1028), "");  // not read for 7000
    EXPECT_EQ(field(rec_.appName, 1028), "");
    // Another format code fills nothing.
    ASSERT_EQ(read(file(sum, doc), "UTF-8", 1234), 0);
    EXPECT_EQ(field(rec_.title, 1028), "");
}

TEST_F(Properties, LengthsAndTimes) {
    std::string sjis;
    for (int i = 0; i < 200; ++i) sjis += "\x82\xA0";
    std::string sum = propertySet(kSummary, {codePage(932), text(2, std::string(300, 't')), text(3, sjis),
                                             text(4, std::string(40, 'a')), fileTime(12, 125911584000000000ull),
                                             fileTime(13, 125911584000000000ull + 452960000000ull)});
    // This format has its own limit per field: 300 bytes of title are cut to 256, 400 of subject
    // to 16 and 40 of author to 30.
    ASSERT_EQ(read(file(sum), "WINDOWS31J", 10002, 0), 0);
    EXPECT_EQ(field(rec_.title, 1028), std::string(256, 't'));
    EXPECT_EQ(field(rec_.subject, 1028), sjis.substr(0, 16));  // limit 16 for this format
    EXPECT_EQ(field(rec_.author, 1028), std::string(30, 'a'));
    EXPECT_EQ(field(rec_.createTime, 1028), "2000-01-01 00:00:00");
    // The second time lies 452960000000 ticks after the first, which is 45296 seconds or 12 h 34
    // min 56 s.
    EXPECT_EQ(field(rec_.lastSavedTime, 256), "2000-01-01 12:34:56");
    ASSERT_EQ(read(file(sum), "WINDOWS31J", 5000), 0);
    EXPECT_EQ(field(rec_.subject, 1028), sjis.substr(0, 256));  // cut between characters
    // Before 30 December 1899 the time stays empty; that day itself prints.
    const uint64_t day = 864000000000ull;
    // Day 109205 counted from 1 January 1601 is 30 December 1899, so the two values sit on either
    // side of the limit.
    sum = propertySet(kSummary, {fileTime(12, 109204 * day), fileTime(13, 109205 * day)});
    ASSERT_EQ(read(file(sum), "UTF-8", 10002), 0);
    EXPECT_EQ(field(rec_.createTime, 1028), "");
    EXPECT_EQ(field(rec_.lastSavedTime, 256), "1899-12-30 00:00:00");
}

TEST_F(Properties, CodePagesAndOutputCharsets) {
    // The literal is split because "A" directly after \x7B would be read as one more hex digit.
    std::string sum932 = propertySet(kSummary, {codePage(932), text(2, "\x93\xFA\x96\x7B" "A")});
    ASSERT_EQ(read(file(sum932), "WINDOWS31J", 5000), 0);
    EXPECT_EQ(field(rec_.title, 1028), "\x93\xFA\x96\x7B" "A");
    ASSERT_EQ(read(file(sum932), "UTF-8", 5000), 0);
    EXPECT_EQ(field(rec_.title, 1028), "\xE6\x97\xA5\xE6\x9C\xAC" "A");
    ASSERT_EQ(read(file(sum932), "ISO8859-1", 5000), 0);
    // Each character that the target charset lacks becomes one question mark, so four source bytes
    // give two.
    EXPECT_EQ(field(rec_.title, 1028), "??A");
    std::string sum1252 = propertySet(kSummary, {codePage(1252), text(2, "caf\xE9")});
    ASSERT_EQ(read(file(sum1252), "UTF-8", 5000, 0, "English"), 0);
    EXPECT_EQ(field(rec_.title, 1028), "caf\xC3\xA9");
    std::string sum65001 = propertySet(kSummary, {codePage(65001), text(2, "\xE6\x97\xA5\xE6\x9C\xAC")});
    ASSERT_EQ(read(file(sum65001), "WINDOWS31J", 5000), 0);
    EXPECT_EQ(field(rec_.title, 1028), "\x93\xFA\x96\x7B");
    // Without a code page property, the caller's one, then the language.
    std::string bare = propertySet(kSummary, {text(2, "\x93\xFA")});
    ASSERT_EQ(read(file(bare), "UTF-8", 5000, 932), 0);
    EXPECT_EQ(field(rec_.title, 1028), "\xE6\x97\xA5");
    // The caller's 1252 does not win here: with the language "Japanese" the bytes are still read
    // as Japanese text.
    ASSERT_EQ(read(file(bare), "UTF-8", 5000, 1252, "Japanese"), 0);
    EXPECT_EQ(field(rec_.title, 1028), "\xE6\x97\xA5");
}

TEST_F(Properties, MalformedSectionsAreRefused) {
    std::string good = propertySet(kSummary, {codePage(1252), text(2, "Title")});
    // Each row overwrites one word of the good set. The head puts the section's offset at 44; the
    // section starts at 48 with its size, the count is at 52 and the title's offset at 68. The
    // title's value starts at 48 + 32 = 80, so its length word is at 84. For the wrapping size, 48
    // + 0xFFFFFFFF in 32 bits is 47, which a plain end check would accept.
    struct {
        const char *what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"size beyond the stream", 48, 0x7FFFFFF0u},
        {"size that wraps", 48, 0xFFFFFFFFu},
        {"size below 8", 48, 4},
        {"property count", 52, 1000},
        {"value offset", 68, 0x10000},
        {"string length", 84, 0x7FFFFFFFu},
        {"section offset", 44, 0xFFFFFF00u},
    };
    for (auto &c : cases) {
        std::string bad = good;
        bad.replace(c.at, 4, le32(c.value));
        EXPECT_EQ(read(file(bad), "UTF-8", 5000), 3002) << c.what;
    }
}

std::string unhexLine(const std::string &h) {
    std::string out;
    // An empty line gives an empty string, so an absent property still takes its place in the
    // list. A last digit without a partner is ignored.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

TEST_F(Properties, OfficeFilesAsOlefileReadsThem) {
    const char *src = std::getenv("KIVO_SRC");
    std::string root = src && *src ? src : DXCOMM_SOURCE_ROOT;
    for (const char *name : {"sample.doc", "sample.xls", "sample.ppt"}) {
        std::string path = root + "/dockit/common/tests/fixtures/" + name;
        std::string out = dir_ + "/meta";
        std::string cmd = "/usr/bin/python3 '" + root + "/dockit/common/tests/peer/olefile_meta.py' '" + path + "' > '" + out + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::istringstream lines(cfbtest::readFile(out));
        std::vector<std::string> want;
        for (std::string l; std::getline(lines, l);) want.push_back(unhexLine(l));
        // Guards the indexes below. The script's lines come in the order title, subject, author,
        // keywords, comments.
        ASSERT_EQ(want.size(), 5u);
        ASSERT_EQ(read(path, "UTF-8", 5000), 0) << name;
        EXPECT_EQ(field(rec_.title, 1028), want[0]) << name;
        EXPECT_EQ(field(rec_.subject, 1028), want[1]) << name;
        EXPECT_EQ(field(rec_.author, 1028), want[2]) << name;
        EXPECT_EQ(field(rec_.keywords, 1028), want[3]) << name;
        EXPECT_EQ(field(rec_.comments, 1028), want[4]) << name;
        // Keeps the comparison from passing merely because both sides read nothing.
        EXPECT_FALSE(want[3].empty());
    }
}

}  // namespace

namespace {

TEST(PropertiesCjk, DoubleByteCodePagesAreReadLeadFirst) {
    cconvtest::Engine engine;
    std::string dir = cfbtest::makeTempDir();
    // The rows for 936 and 950 hold different bytes but expect the same UTF-8 text, so the code
    // page property has to decide how the title is read.
    struct {
        uint16_t cp;
        std::string title, utf8;
    } cases[] = {{936, "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
                 {949, "\xC7\xD1\xB1\xDB", "\xED\x95\x9C\xEA\xB8\x80"},
                 {950, "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"}};
    for (auto &c : cases) {
        std::string sum = propertySet(kSummary, {codePage(c.cp), text(2, c.title)});
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, u"\u0005SummaryInformation", sum);
        std::string path = cfbtest::writeFile(dir, "cjk" + std::to_string(c.cp) + ".doc", w.build());
        // The third value is bigEndian, 0 here but 1 in the fixture's read(). Either way the lead
        // byte of a pair comes first.
        DMC_TXOPTIONS opt{"UTF-8", "English", 0, 0, 0, 0, 0};
        uint16_t formats[3] = {5000, 0, 0};
        DMC_PROPERTYINFO rec;
        ASSERT_EQ(SummaryInfo(path.c_str(), &opt, &rec, formats), 0);
        EXPECT_EQ(std::string(rec.title, strnlen(rec.title, 1028)), c.utf8) << c.cp;
    }
    cfbtest::removeTree(dir);
}

}  // namespace
