// The word-processor filter through its own entry points and through the
// kit's text interface, on documents built here byte by byte and on the
// kit's sample document.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cfb_writer.h"
#include "filter_lib_test.h"
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_ole2.h"
#include "dxtxif.h"

namespace {

// The tests build word-processor documents in memory, hand them to entry points loaded from the
// filter library, and compare the result code and the output file with expected values. A Doc
// holds pieces of text and optional tables; image() lays these out as a document stream and a
// table stream, swaps them when asked, and wraps them in a compound file. The fixture writes each
// image under a numbered name in a temporary directory, so a Doc must have its fields set before
// image() or run() is called. Helpers below Doc make the binary parts, such as property pages and
// drawing records, that a test assigns to those fields. Later tests use documents on disk and
// compare the output with that of catdoc, antiword and iconv.
typedef int (*GetTextFn)(const char *, const char *, DMC_TXOPTIONS *, uint16_t *);
// The second argument is an open output file, or 0 when the options ask for a file named through
// the context. The tests close both the handle and the file themselves after the call.
typedef int (*GetText2Fn)(DMC_2OLEHANDLE *, intptr_t, DMC_TXOPTIONS *, uint16_t *, DMC_TXCONTEXT *);
typedef int (*GetPageTextFn)(void);

// Shifts fix the byte order whatever the host's is: 0x600 gives the bytes 00 06 00 00.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
    return s;
}
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
// Four bytes replace four, so the string keeps its length as long as at + 4 lies within it.
// std::string throws when at is past the end.
void put32(std::string &s, size_t at, uint32_t v) { s.replace(at, 4, le32(v)); }
void put16(std::string &s, size_t at, uint16_t v) { s.replace(at, 2, le16(v)); }
// Each code unit becomes two bytes, low byte first, with no byte order mark; a surrogate pair
// passes through as its two units.
std::string utf16(const std::u16string &t) {
    std::string d;
    for (char16_t c : t) d += le16(uint16_t(c));
    return d;
}

// Where build() starts the text: byte 1536, three blocks of 512. The last header value it writes
// ends at byte 562, so header and text can't overlap.
const uint32_t kTextAt = 0x600;

// One piece of a document: its text bytes (16-bit little-endian, or 8-bit)
// and where they go in the document stream.
struct Piece {
    std::string bytes;
    bool wide = true;
    uint32_t at = 0;  // 0: after the previous piece
    // Characters, not bytes, since piece table positions and story lengths count characters:
    // u"abc" is 6 bytes and 3 characters, the 8-bit "abc" is 3 and 3.
    uint32_t cps() const { return uint32_t(wide ? bytes.size() / 2 : bytes.size()); }
};

// A 97+ document: pieces, story lengths, tables and extra streams.
struct Doc {
    std::vector<Piece> pieces;
    // Index 1 holds the footnotes, 2 the headers and footers, 3 the macro length and 4 the
    // annotations. A document with any of these must set index 0 too, or the main story would
    // claim the characters of all pieces.
    uint32_t ccp[8] = {};  // 0 main: the sum of the pieces when left 0
    // Stored at byte 10 of the header. Bit 0x0200 makes image() name the table stream "1Table";
    // tests add 0x0004 for a fast-saved document and 0x0100 for an encrypted one.
    uint16_t flags = 0x0200;
    // Character positions as consecutive 32-bit values, counted from the start of the header story
    // rather than of the document. When empty, its offset and length in the header stay 0.
    std::string headerTable;
    std::string dgg;
    std::string chpxPage;  // one 512-byte page, placed after the text
    bool noTable = false;
    bool bigEndian = false;
    // Stands in for the whole piece table block, type byte included. The text and the story
    // lengths still come from the pieces, so a test can pair sound text with a malformed table.
    std::string clxOverride;
    std::vector<std::pair<std::u16string, std::string>> streams;
    // Storages under "ObjectPool": name and its streams.
    std::vector<std::pair<std::u16string, std::vector<std::pair<std::u16string, std::string>>>> objects;

    static Doc text(const std::u16string &t) {
        Doc d;
        d.pieces.push_back({utf16(t), true, 0});
        return d;
    }
    static Doc bytes(const std::string &t) {
        Doc d;
        d.pieces.push_back({t, false, 0});
        return d;
    }

    // The document stream and the table stream (little-endian; see
    // swapped() for the big-endian form).
    void build(std::string &word, std::string &table) const {
        // Zero-filling the header means every field not set below reads as 0, which is how a table
        // is shown to be absent.
        word.assign(kTextAt, '\0');
        word[0] = char(0xEC);
        word[1] = char(0xA5);
        std::vector<uint32_t> fcs;
        for (const Piece &p : pieces) {
            // A gap before an explicit position is filled with zeros, and a position inside
            // existing data overwrites it.
            uint32_t at = p.at ? p.at : uint32_t(word.size());
            if (word.size() < at + p.bytes.size()) word.resize(at + p.bytes.size(), '\0');
            word.replace(at, p.bytes.size(), p.bytes);
            // An 8-bit piece stores its offset doubled with bit 30 set, a 16-bit one as it is.
            // Text at 0x600 is thus named 0x40000C00 when 8-bit and 0x600 when 16-bit.
            fcs.push_back(p.wide ? at : (at * 2) | 0x40000000u);
        }
        uint32_t chpxPn = 0;
        if (!chpxPage.empty()) {
            // The page is referred to by its number, offset / 512, so it has to start on a
            // multiple of 512. Text that ends at byte 1548 is padded to 2048, which makes the page
            // number 4.
            word.resize((word.size() + 511) / 512 * 512, '\0');
            chpxPn = uint32_t(word.size() / 512);
            word += chpxPage;
        }
        uint32_t total = 0;
        // A table of n pieces has n + 1 positions, from 0 to the total, followed by n entries of 8
        // bytes with the offset at byte 2 of each. Pieces of 3 and 2 characters give the positions
        // 0, 3, 5.
        std::string cps = le32(0), pcds;
        for (size_t i = 0; i < pieces.size(); ++i) {
            total += pieces[i].cps();
            cps += le32(total);
            pcds += le16(0) + le32(fcs[i]) + le16(0);
        }
        // The block is a type byte of 2, a 32-bit length and the table. The length leaves out
        // those first five bytes: for one piece it is 2 x 4 + 8 = 16.
        std::string clx = clxOverride.empty() ? std::string(1, '\2') + le32(uint32_t(cps.size() + pcds.size())) + cps + pcds
                                              : clxOverride;
        table.clear();
        // Takes the offset before appending, so the header names the place where the part begins.
        auto place = [&](const std::string &part, size_t fcAt, size_t lcbAt) {
            put32(word, fcAt, uint32_t(table.size()));
            put32(word, lcbAt, uint32_t(part.size()));
            table += part;
        };
        // The piece table must go first. swapped() and the property group test rely on it starting
        // at byte 0 of the table stream.
        place(clx, 418, 422);
        if (!headerTable.empty()) place(headerTable, 242, 246);
        if (!dgg.empty()) place(dgg, 554, 558);
        if (!chpxPage.empty()) {
            uint32_t first = le32at(chpxPage, 0);
            // The last position is at 4 x the run count. The cast keeps a count of 255 from
            // turning negative where char is signed, and the limit of 504 keeps the read inside
            // the page, since 4 x 255 = 1020 would lie beyond its 512 bytes.
            uint32_t last = le32at(chpxPage, std::min<size_t>(4 * uint8_t(chpxPage[511]), 504));
            // An index with a single entry: the first and last text offsets the page covers, then
            // the page number.
            place(le32(first) + le32(last) + le32(chpxPn), 250, 254);
        }
        put16(word, 10, flags);
        put32(word, 24, kTextAt);
        put32(word, 28, kTextAt + total * 2);
        uint32_t c[8];
        // A copy, because build() is const and must leave the Doc as the test set it up; the same
        // Doc can then be built more than once.
        std::copy(ccp, ccp + 8, c);
        if (!c[0]) c[0] = total;
        for (int i = 0; i < 8; ++i) put32(word, 76 + 4 * size_t(i), c[i]);
    }
    // The big-endian form of a document of one 16-bit piece and no other
    // tables: identifier, header values, piece table and text swapped.
    void swapped(std::string &word, std::string &table) const {
        auto sw16 = [](std::string &s, size_t at) { std::swap(s[at], s[at + 1]); };
        auto sw32 = [](std::string &s, size_t at) {
            std::swap(s[at], s[at + 3]);
            std::swap(s[at + 1], s[at + 2]);
        };
        sw16(word, 0);
        sw16(word, 10);
        // The text's start and end, and the offset and length of the piece table. Offsets of other
        // tables are left alone, which is why such a document may not have them.
        for (size_t at : {24, 28, 418, 422}) sw32(word, at);
        for (int i = 0; i < 8; ++i) sw32(word, 76 + 4 * size_t(i));
        uint32_t n = uint32_t(pieces.size());
        // Byte 0 is the type and has no byte order. After the length at 1 come the n + 1 positions
        // from byte 5, then the entries. With one piece the positions are at 5 and 9 and the text
        // offset at 5 + 8 + 2 = 15.
        sw32(table, 1);
        for (uint32_t i = 0; i <= n; ++i) sw32(table, 5 + 4 * size_t(i));
        for (uint32_t i = 0; i < n; ++i) sw32(table, 5 + 4 * size_t(n + 1) + 8 * size_t(i) + 2);
        // Covers the first piece only and expects it at kTextAt, so that piece must be 16-bit and
        // have no explicit position.
        for (size_t at = kTextAt; at + 1 < kTextAt + pieces[0].bytes.size(); at += 2) sw16(word, at);
    }
    // Each byte goes through uint8_t first; a negative char would otherwise spread its sign over
    // the higher bytes.
    static uint32_t le32at(const std::string &s, size_t at) {
        return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
               uint32_t(uint8_t(s[at + 3])) << 24;
    }
    std::string image() const {
        std::string word, table;
        build(word, table);
        // Swapping comes after the whole build, as it reaches the values through the offsets
        // build() has just laid out.
        if (bigEndian) swapped(word, table);
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, u"WordDocument", word);
        // The name follows the same flag that is written into the header, so clearing 0x0200 moves
        // the table and the reference to it together.
        if (!noTable) w.addStream(cfbtest::Writer::kRoot, (flags & 0x0200) ? u"1Table" : u"0Table", table);
        for (const auto &s : streams) w.addStream(cfbtest::Writer::kRoot, s.first, s.second);
        if (!objects.empty()) {
            int pool = w.addStorage(cfbtest::Writer::kRoot, u"ObjectPool");
            for (const auto &o : objects) {
                int st = w.addStorage(pool, o.first);
                for (const auto &s : o.second) w.addStream(st, s.first, s.second);
            }
        }
        return w.build();
    }
};

// A character-property page of runs [fc(k), fc(k+1)) with property lists.
std::string chpxPage(const std::vector<uint32_t> &fcs, const std::vector<std::string> &props) {
    // The text offsets stand at the front, one more than there are runs, then one byte per run
    // that locates its property list. The lists fill the page from the back, and the last byte
    // holds the run count.
    std::string page(512, '\0');
    size_t runs = props.size();
    for (size_t k = 0; k < fcs.size(); ++k) put32(page, 4 * k, fcs[k]);
    size_t free = 511;
    for (size_t k = 0; k < runs; ++k) {
        // A run without properties keeps a 0 in its locating byte.
        if (props[k].empty()) continue;
        std::string list = std::string(1, char(props[k].size())) + props[k];
        // The locating byte holds half the position, so a list has to start on an even byte. A
        // property list of 3 bytes takes 4 with its length byte: 511 - 4 = 507 is rounded down to
        // 506 and stored as 253.
        free = (free - list.size()) & ~size_t(1);
        page.replace(free, list.size(), list);
        page[4 * (runs + 1) + k] = char(free / 2);
    }
    page[511] = char(runs);
    return page;
}

// A drawing group: a first container, then per drawing a label byte and a
// container of a shape record and a property record carrying text.
std::string record(uint16_t verInst, uint16_t type, const std::string &body) {
    // The length counts the body alone, not the 8 bytes of the record header.
    return le16(verInst) + le16(type) + le32(uint32_t(body.size())) + body;
}
std::string shapeWithText(const std::string &text) {
    // One property entry of 6 bytes: number 192, whose value is the length of the text in bytes.
    // Sixteen-bit "short" gives 10, and the record body is then 6 + 10 = 16 bytes.
    std::string props = le16(192) + le32(uint32_t(text.size()));
    // The first value of the second record is 0x13: the bits above the low four give the number of
    // properties, here 1. artWord() gets the count with the same shift and looks for the text
    // right behind that many entries.
    return record(0x0002, 0xF00A, std::string(8, '\0')) + record(uint16_t(0x3 | 1 << 4), 0xF00B, props + text);
}
std::string drawingGroup(const std::vector<std::string> &texts) {
    std::string g = record(0xF, 0xF000, std::string(16, '\0'));
    for (const std::string &t : texts) g += std::string(1, '\0') + record(0xF, 0xF002, shapeWithText(t));
    return g + std::string(40, '\0');
}

// Loads the filter library and calls it as a program would, through function pointers looked up by
// name.
class Words : public cfbtest::FilterLibTest {
protected:
    Words() : FilterLibTest("libdxwords.so") {}
    void SetUp() override {
        FilterLibTest::SetUp();
        // A failed ASSERT in the base SetUp() leaves only that function, so it has to be checked
        // here before the library is used.
        if (HasFatalFailure()) return;
        getText_ = entry<GetTextFn>("GetText");
        getText2_ = entry<GetText2Fn>("GetText2");
        getPage_ = entry<GetPageTextFn>("GetPageText");
        ASSERT_TRUE(getText_ && getText2_ && getPage_);
    }
    // GetText into a fresh file: the result code and the output ("" when
    // none was left).
    int run(const Doc &d, std::string &out, uint32_t flags = 0, const char *charset = "ISO8859-1",
            int32_t limit = 0, int32_t big = 0, uint16_t lang = 1000) {
        // Defaults match a western document with no options set; tests override from the left, as
        // far as they need.
        return runImage(d.image(), out, flags, charset, limit, big, lang);
    }
    int runImage(const std::string &image, std::string &out, uint32_t flags = 0, const char *charset = "ISO8859-1",
                 int32_t limit = 0, int32_t big = 0, uint16_t lang = 1000) {
        // The input and output of one call share a number, and the counter moves on only when the
        // output name is made. No call can therefore find the output of an earlier one.
        std::string in = put("in" + std::to_string(n_) + ".doc", image);
        std::string o = dir_ + "/out" + std::to_string(n_++) + ".txt";
        // The members are set by position: charset first, then byte order third, flags fourth and
        // size limit sixth.
        DMC_TXOPTIONS opt{charset, "", big, flags, 0, limit, 0};
        // The language code is the third value. The tests pass 1000 for western and 2000 for
        // Japanese text.
        uint16_t formats[4] = {0, 0, lang, 0};
        int rc = getText_(in.c_str(), o.c_str(), &opt, formats);
        out = exists(o) ? slurp(o) : "";
        if (!exists(o)) out = "<none>";
        return rc;
    }
    GetTextFn getText_ = nullptr;
    GetText2Fn getText2_ = nullptr;
    GetPageTextFn getPage_ = nullptr;
    int n_ = 0;
};

TEST_F(Words, EntryPointOutcomes) {
    cfbtest::Writer other;
    other.addStream(cfbtest::Writer::kRoot, u"Other", "x");
    Doc enc = Doc::text(u"secret");
    enc.flags |= 0x0100;
    struct Case {
        const char *name;
        std::string image;
        int rc;
    } cases[] = {
        {"empty file", "", 3003},
        {"not compound", std::string(600, 'x'), 22},
        {"no WordDocument", other.build(), 3002},
        {"encrypted", enc.image(), 3001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(runImage(c.image, out), c.rc);
        EXPECT_EQ(out, "<none>");
    }
    EXPECT_EQ(getPage_(), 1002);
    // Over-long names are refused, never cut.
    std::string in = put("ok.doc", Doc::text(u"ok").image());
    // An over-long output or charset name gives 23, an over-long input name 22.
    std::string longOut = dir_ + "/" + std::string(300, 'o');
    DMC_TXOPTIONS opt{"ISO8859-1", "", 0, 0, 0, 0, 0};
    EXPECT_EQ(getText_(in.c_str(), longOut.c_str(), &opt, nullptr), 23);
    std::string longIn = dir_ + "/" + std::string(300, 'i');
    EXPECT_EQ(getText_(longIn.c_str(), (dir_ + "/o.txt").c_str(), &opt, nullptr), 22);
    std::string longCharset(40, 'X');
    DMC_TXOPTIONS bad{longCharset.c_str(), "", 0, 0, 0, 0, 0};
    EXPECT_EQ(getText_(in.c_str(), (dir_ + "/o.txt").c_str(), &bad, nullptr), 23);
    // Both calls before this named o.txt as their output, so neither may have created it.
    EXPECT_FALSE(exists(dir_ + "/o.txt"));
}

TEST_F(Words, CharactersOfPieces) {
    struct Case {
        const char *name;
        Doc doc;
        std::string want;
    } cases[] = {
        {"cell marks end a row once", Doc::text(u"A\u0007\u0007B"), "A\r\nB"},
        {"two leading cell marks", Doc::text(u"\u0007\u0007X"), "\r\n\r\nX"},
        {"paragraphs and tabs", Doc::text(u"one\ttwo\rthree\u000bfour"), "one\ttwo\r\nthree\r\nfour"},
        {"non-breaking hyphen and symbols", Doc::text(u"a\u001eb\uf041"), "a-bA"},
        {"8-bit quotes", Doc::bytes("\x93x\x94 \x91y\x92 \x96"), "\"x\" 'y' -"},
        {"8-bit 0xF0 dropped", Doc::bytes("a\xF0z"), "az"},
        {"no Latin-1 form", Doc::text(u"a\u3042b"), "a?b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // The expected texts show that marks depend on what precedes them. In A, mark, mark, B the
        // pair yields one line end, while two marks at the start yield two. Code 0xF041 comes out
        // as its low byte, 'A', and a character that Latin-1 lacks as '?'.
        EXPECT_EQ(run(c.doc, out), 0);
        EXPECT_EQ(out, c.want);
    }
}

TEST_F(Words, ByteOrderMarksAndLineEnds) {
    Doc d = Doc::text(u"A\rB");
    std::string out;
    EXPECT_EQ(run(d, out, 0, "ISO-10646-UCS-2", 0, 1), 0);
    // The explicit length is needed because the text holds zero bytes: a 2-byte mark and four
    // 16-bit characters make 10.
    EXPECT_EQ(out, std::string("\xFE\xFF\0A\0\r\0\n\0B", 10));
    EXPECT_EQ(run(d, out, 0, "ISO-10646-UCS-2", 0, 0), 0);
    // The literal is split before A because a hex escape takes in every hex digit that follows,
    // and \xFEA would not fit in a char.
    EXPECT_EQ(out, std::string("\xFF\xFE" "A\0\r\0\n\0B\0", 10));
    // A line end with nothing before it: the mark, one zero byte, the line
    // end.
    EXPECT_EQ(run(Doc::text(u"\rB"), out, 0x4000000, "ISO-10646-UCS-2", 0, 1), 0);
    EXPECT_EQ(out, std::string("\xFE\xFF\0\0\r\0\n\0B", 9));
    // With no line end flag, or with 0x8, a paragraph ends in CR LF. 0x10 gives CR, 0x20 gives LF,
    // and with both set CR wins. 0x8000000 puts a zero byte before the line end.
    struct Style {
        uint32_t flags;
        std::string want;
    } styles[] = {{0, "A\r\nB"}, {0x8, "A\r\nB"}, {0x10, "A\rB"}, {0x20, "A\nB"}, {0x30, "A\rB"},
                  {0x8000000, std::string("A\0\r\nB", 5)}};
    for (const Style &s : styles) {
        SCOPED_TRACE(s.flags);
        EXPECT_EQ(run(d, out, s.flags), 0);
        EXPECT_EQ(out, s.want);
    }
    // The Unicode line ends, in UCS-2 output.
    EXPECT_EQ(run(d, out, 0x40, "ISO-10646-UCS-2", 0, 1), 0);
    EXPECT_EQ(out, std::string("\xFE\xFF\0A\x20\x28\0B", 8));
    // 0x80 writes U+2029, the paragraph separator, where 0x40 above writes U+2028, the line
    // separator.
    EXPECT_EQ(run(d, out, 0x80, "ISO-10646-UCS-2", 0, 1), 0);
    EXPECT_EQ(out, std::string("\xFE\xFF\0A\x20\x29\0B", 8));
}

TEST_F(Words, Fields) {
    struct Case {
        const char *name;
        std::u16string text;
        std::string want;
    } cases[] = {
        {"page", u"a\u0013 PAGE \u00143\u0015b", "ab"},
        {"pageref", u"a\u0013PAGEREF x \u00147\u0015b", "ab"},
        {"date", u"\u0013DATE \\@ \"d MMMM yyyy\" \u001427 December 2026\u0015", "27 December 2026"},
        {"author", u"\u0013AUTHOR \u0014North, South (East)\u0015", "North South East"},
        {"ref", u"\u0013REF x \u0014North, South (East)\u0015", "North, South (East)"},
        {"lower-case author", u"\u0013author \u0014North\u0015", ""},
        {"lower-case filename", u"\u0013filename \u0014a.doc\u0015", ""},
        {"filename", u"\u0013FILENAME \\p \u0014C:\\dir\\a.doc\u0015", "C:\\dir\\a.doc"},
        {"eq", u"\u0013EQ \\o(a,b)\u0015", "ab"},
        {"hyperlink", u"\u0013HYPERLINK \"http://x/\" \u0014the link\u0015", "the link"},
        {"cell mark before separator", u"\u0013AUTHOR\u0007 \u0014North\u0015", ""},
        {"nested field", u"\u0013REF a \u0013PAGE \u00149\u0015 \u0014kept\u0015", "kept"},
        {"format switch", u"\u0013XYZ \\f x\u0014r\u0015", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // Whether a result survives depends on the field name, matched by case: PAGE drops its
        // result, REF keeps it unchanged, AUTHOR keeps it without commas and parentheses, and
        // lower-case author drops it. EQ has no result here, and its text is taken from the code.
        EXPECT_EQ(run(Doc::text(c.text), out), 0);
        EXPECT_EQ(out, c.want);
    }
}

TEST_F(Words, StructureOfTheDocument) {
    std::string out;
    // Tables from "0Table" when flag 0x0200 is clear; none gives 3000.
    Doc zero = Doc::text(u"zero table");
    // Clearing the flag also makes image() store the table as "0Table".
    zero.flags = 0;
    EXPECT_EQ(run(zero, out), 0);
    EXPECT_EQ(out, "zero table");
    zero.noTable = true;
    EXPECT_EQ(run(zero, out), 3000);
    EXPECT_EQ(out, "<none>");
    // Bit 30 with 0xA00: 8-bit text at byte offset 0x500.
    {
        std::string word, table;
        Doc d = Doc::bytes("xxxxx");
        d.build(word, table);
        // The real text goes into the zeroed space between the header values and 0x600. The x
        // characters stay at 0x600, so a wrongly computed offset can't yield "eight" by chance.
        word.replace(0x500, 5, "eight");
        // The piece names 0xA00 with bit 30: offset 0x500.
        std::string clx = std::string(1, '\2') + le32(16) + le32(0) + le32(5) + le16(0) + le32(0x40000A00u) + le16(0);
        // Points the header at a second piece table appended to the stream; the one that build()
        // made is still there but no longer referred to.
        put32(word, 418, uint32_t(table.size()));
        put32(word, 422, uint32_t(clx.size()));
        table += clx;
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, u"WordDocument", word);
        w.addStream(cfbtest::Writer::kRoot, u"1Table", table);
        EXPECT_EQ(runImage(w.build(), out), 0);
        EXPECT_EQ(out, "eight");
    }
    // Malformed piece tables: a type byte other than 1 and 2, CPs past the
    // table, an n whose n x 8 overflows, a piece beyond the stream.
    struct Bad {
        const char *name;
        std::string clx;
    } bad[] = {
        {"type 3", std::string("\3\0\0", 3)},
        {"CPs past the table", std::string(1, '\2') + le32(40) + le32(0) + le32(4)},
        {"n x 8 overflows", std::string(1, '\2') + le32(0xFFFFFFF0u) + le32(0) + le32(4)},
        {"piece beyond the stream", std::string(1, '\2') + le32(16) + le32(0) + le32(100000) + le16(0) + le32(kTextAt) + le16(0)},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        Doc d = Doc::text(u"text");
        d.clxOverride = b.clx;
        // Each of these has to fail before any output is left behind. The last one claims 100,000
        // 16-bit characters, 200,000 bytes, from a stream that ends soon after 0x600.
        EXPECT_EQ(run(d, out), 3002);
        EXPECT_EQ(out, "<none>");
    }
    // A property group before the piece list is passed over.
    Doc grp = Doc::text(u"grouped");
    {
        std::string word, table;
        grp.build(word, table);
        // Takes the finished piece table from the front of the table stream, with its length from
        // the header. This has to happen before clxOverride is set, since build() would return the
        // override instead.
        std::string clx = table.substr(0, Doc::le32at(word, 422));
        // A property group is a type byte of 1, a 16-bit length and that many bytes, here "zz".
        // The piece table block follows directly behind it.
        grp.clxOverride = std::string(1, '\1') + le16(2) + "zz" + clx;
    }
    EXPECT_EQ(run(grp, out), 0);
    EXPECT_EQ(out, "grouped");
}

TEST_F(Words, FastSavedStories) {
    std::string out;
    // Main text of 4 characters over two pieces of 3 and 2: the second runs
    // past the main text and is not written; the footnotes start at CP 4
    // only through a piece of their own.
    Doc d;
    d.flags |= 0x0004;
    d.pieces = {{utf16(u"abc"), true, 0}, {utf16(u"de"), true, 0}, {utf16(u"FN"), true, 0}};
    // The pieces cover characters 0 to 3, 3 to 5 and 5 to 7. The second crosses the end of the
    // main text at 4, and no piece begins at 4, where the footnotes would start, so just "abc" is
    // left.
    d.ccp[0] = 4;
    d.ccp[1] = 2;
    EXPECT_EQ(run(d, out), 0);
    EXPECT_EQ(out, "abc");
    // Stories in order; a macro length counts in no story's first CP.
    Doc s;
    s.flags |= 0x0004;
    s.pieces = {{utf16(u"main"), true, 0}, {utf16(u"note"), true, 0}, {utf16(u"ann"), true, 0}};
    s.ccp[0] = 4;
    s.ccp[1] = 4;
    // The stories begin at 0, 4 and 8, matching the three pieces. Were the macro length of 5
    // added, the annotations would begin at 13, past the last piece.
    s.ccp[3] = 5;
    s.ccp[4] = 3;
    EXPECT_EQ(run(s, out), 0);
    EXPECT_EQ(out, "mainnoteann");
}

// One section: six parts of ten characters and the closing part of three.
Doc headerDoc() {
    std::u16string main = u"Body\r";
    std::u16string parts;
    // "Part0text" and its paragraph end make ten characters, which the steps of ten in the
    // position table rely on.
    for (int i = 0; i < 6; ++i) parts += std::u16string(u"Part") + char16_t(u'0' + i) + u"text\r";
    parts += u"\r\r\r";
    Doc d = Doc::text(main + parts);
    d.ccp[0] = uint32_t(main.size());
    d.ccp[2] = uint32_t(parts.size());
    // Each pair of neighbouring positions bounds one part. Fourteen positions give thirteen parts:
    // five empty, six of ten characters, one empty and the closing one of three.
    for (uint32_t v : {0u, 0u, 0u, 0u, 0u, 0u, 10u, 20u, 30u, 40u, 50u, 60u, 60u, 63u}) d.headerTable += le32(v);
    return d;
}

TEST_F(Words, HeadersAndFooters) {
    std::string out;
    Doc d = headerDoc();
    EXPECT_EQ(run(d, out, 0x40000), 0);
    EXPECT_EQ(out,
              "Body\r\n<Header:Part0text\r\n>\r\n<Header:Part1text\r\n>\r\n<Footer:Part2text\r\n>\r\n"
              "<Footer:Part3text\r\n>\r\n<Header:Part4text\r\n>\r\n<Footer:Part5text\r\n>\r\n\r\n\r\n");
    // 0x80000 leaves out the header story. Without either flag its text is written, but untagged.
    EXPECT_EQ(run(d, out, 0x80000), 0);
    EXPECT_EQ(out, "Body\r\n");
    EXPECT_EQ(run(d, out, 0), 0);
    EXPECT_EQ(out.find('<'), std::string::npos);
    // A seventh part gets no tags at all, not even a lone closing one.
    Doc seven = headerDoc();
    seven.headerTable.clear();
    // Moving the last positions to 60, 63, 66 makes the three closing paragraph ends a seventh
    // part. All three are then written, where the closing part above lost its first and gave two.
    for (uint32_t v : {0u, 0u, 0u, 0u, 0u, 0u, 10u, 20u, 30u, 40u, 50u, 60u, 63u, 66u}) seven.headerTable += le32(v);
    EXPECT_EQ(run(seven, out, 0x40000), 0);
    EXPECT_EQ(out,
              "Body\r\n<Header:Part0text\r\n>\r\n<Header:Part1text\r\n>\r\n<Footer:Part2text\r\n>\r\n"
              "<Footer:Part3text\r\n>\r\n<Header:Part4text\r\n>\r\n<Footer:Part5text\r\n>\r\n\r\n\r\n\r\n");
    // The parts 10, 0, 15, 0, 15, 0, 10, 3 of the table 0 x 6, 10, 10, 25,
    // 25, 40, 40, 50, 53: a seventh part has no tag, the closing part of
    // three characters loses its first.
    std::u16string text = u"Main\r";
    // The letter encodes the length: 'a' + 10 is 'k' and 'a' + 15 is 'p'. The expected output can
    // thus tell the parts apart.
    for (int len : {10, 15, 15, 10}) text += std::u16string(size_t(len - 1), u'a' + char16_t(len)) + u"\r";
    text += u"xyz";
    Doc ex = Doc::text(text);
    ex.ccp[0] = 5;
    ex.ccp[2] = 53;
    for (uint32_t v : {0u, 0u, 0u, 0u, 0u, 0u, 10u, 10u, 25u, 25u, 40u, 40u, 50u, 53u}) ex.headerTable += le32(v);
    EXPECT_EQ(run(ex, out, 0x40000), 0);
    // Empty parts still take up a place in the order of tags, so the four texts are parts one,
    // three, five and seven: Header, Footer, Header and no tag.
    EXPECT_EQ(out, "Main\r\n<Header:" + std::string(9, 'k') + "\r\n>\r\n<Footer:" + std::string(14, 'p') +
                       "\r\n>\r\n<Header:" + std::string(14, 'p') + "\r\n>\r\n" + std::string(9, 'k') + "\r\nyz");
    // Fast-saved, the header story its own piece: the closing tag comes
    // before a part's last two characters, and the closing part of three is
    // left out whole.
    Doc fast = headerDoc();
    fast.flags |= 0x0004;
    std::string all = fast.pieces[0].bytes;
    // Ten bytes are the five 16-bit characters of "Body" and its paragraph end, so the split falls
    // exactly between the main text and the header story.
    fast.pieces = {{all.substr(0, 10), true, 0}, {all.substr(10), true, 0}};
    EXPECT_EQ(run(fast, out, 0x40000), 0);
    EXPECT_EQ(out,
              "Body\r\n<Header:Part0tex>\r\nt\r\n<Header:Part1tex>\r\nt\r\n<Footer:Part2tex>\r\nt\r\n"
              "<Footer:Part3tex>\r\nt\r\n<Header:Part4tex>\r\nt\r\n<Footer:Part5tex>\r\nt\r\n");
    EXPECT_EQ(run(fast, out, 0x80000), 0);
    EXPECT_EQ(out, "Body\r\n");
    // A part of two characters gets no tag.
    Doc two = Doc::text(u"B\rh\r\r\r\r");
    two.ccp[0] = 2;
    two.ccp[2] = 5;
    // The single text part runs from 0 to 2 and holds "h" and its paragraph end; the empty ones
    // follow, and the closing part covers 2 to 5.
    for (uint32_t v : {0u, 0u, 0u, 0u, 0u, 0u, 2u, 2u, 2u, 2u, 2u, 2u, 2u, 5u}) two.headerTable += le32(v);
    EXPECT_EQ(run(two, out, 0x40000), 0);
    EXPECT_EQ(out.find('<'), std::string::npos) << out;
}

TEST_F(Words, SizeLimit) {
    Doc d = Doc::text(u"First line\rSecond \u65e5\u672c line\rThird line");
    // One, two, and one or two bytes a character. In the third charset the first kanji takes bytes
    // 19 and 20, counted from 0, so a limit of 20 falls inside it and 21 just behind it.
    for (const char *cs : {"ISO8859-1", "ISO-10646-UCS-2", "WINDOWS31J"}) {
        std::string full;
        ASSERT_EQ(run(d, full, 0, cs), 0);
        for (int32_t limit : {1, 5, 13, 17, 20, 21, 26}) {
            SCOPED_TRACE(std::string(cs) + " " + std::to_string(limit));
            std::string out;
            // The limit takes effect together with flag 0x400000.
            int rc = run(d, out, 0x400000, cs, limit);
            if (size_t(limit) >= full.size()) {
                EXPECT_EQ(rc, 0);
                continue;
            }
            EXPECT_EQ(rc, 3005);
            // The output may be shorter than the limit, since no character is split: in UCS-2 a
            // limit of 5 leaves at most 4 bytes. What there is must be an exact beginning of the
            // full output.
            EXPECT_LE(out.size(), size_t(limit));
            EXPECT_EQ(full.compare(0, out.size(), out), 0);
            if (std::string(cs) == "ISO-10646-UCS-2") {
                EXPECT_EQ(out.size() % 2, 0u);
            }
        }
    }
}

TEST_F(Words, ShapeTexts) {
    std::string out;
    Doc d = Doc::text(u"body");
    // 256 characters in 16 bits are 512 bytes, the most artWord() accepts. The third text has 513
    // and is passed over without failing the document.
    d.dgg = drawingGroup({utf16(std::u16string(256, u's')), utf16(u"short"), std::string(513, 'x')});
    EXPECT_EQ(run(d, out), 0);
    EXPECT_EQ(out, "body" + std::string(256, 's') + "\r\nshort\r\n");
    // A drawing record whose length runs past the stream.
    Doc h = Doc::text(u"body");
    // The inner record announces 0xFFFFFFF0 bytes, a length that would wrap around when added to
    // an offset in 32 bits. The container's own length is correct, so the fault lies one level
    // down.
    h.dgg = record(0xF, 0xF000, "") + std::string(1, '\0') +
            record(0xF, 0xF002, le16(2) + le16(0xF00A) + le32(0xFFFFFFF0u)) + std::string(40, '\0');
    EXPECT_EQ(run(h, out), 3002);
    EXPECT_EQ(out, "<none>");
}

TEST_F(Words, CharacterPropertiesAndObjects) {
    std::string out;
    // Run 1 is special: its characters 33 to 41 are dropped.
    Doc s = Doc::text(u"(a)(b)");
    // The first run covers the six bytes of "(a)". Property 0x0855 with the value 1 marks it
    // special, so its parentheses, codes 40 and 41, are dropped while 'a' stays. The second run
    // has no properties and keeps "(b)" whole.
    s.chpxPage = chpxPage({kTextAt, kTextAt + 6, kTextAt + 12}, {le16(0x0855) + "\1", ""});
    EXPECT_EQ(run(s, out), 0);
    EXPECT_EQ(out, "a(b)");
    // A run count of 255 in a page: the runs that do not fit end the page.
    Doc h = Doc::text(u"hostile");
    h.chpxPage = chpxPage({kTextAt, kTextAt + 14}, {""});
    h.chpxPage[511] = char(255);
    EXPECT_EQ(run(h, out), 0);
    EXPECT_EQ(out, "hostile");

    // An embedded word document marked twice, and a link object.
    Doc inner = Doc::text(u"inner text");
    std::string innerWord, innerTable;
    // The object's storage holds the streams themselves, not a compound file, so build() is used
    // here and not image().
    inner.build(innerWord, innerTable);
    auto objectDoc = [&](uint32_t a, uint32_t b, bool link) {
        Doc d = Doc::text(u"outer\u0001\u0001");
        std::string mark1 = le16(0x6A03) + le32(a), mark2 = le16(0x6A03) + le32(b);
        // "outer" takes ten bytes and each 0x01 character two, so each mark has a run of its own.
        // Property 0x6A03 carries a 32-bit number, which in decimal after an underscore names the
        // object's storage.
        d.chpxPage = chpxPage({kTextAt, kTextAt + 10, kTextAt + 12, kTextAt + 14}, {"", mark1, mark2});
        d.objects.push_back({u"_" + std::u16string(u"100000001"),
                             {{u"WordDocument", innerWord}, {u"1Table", innerTable}}});
        d.objects.push_back({u"_" + std::u16string(u"100000002"),
                             {{u"WordDocument", innerWord}, {u"1Table", innerTable}}});
        // The LinkInfo stream is what makes the first object a link; its other streams are the
        // same as before.
        if (link) d.objects[0].second.push_back({u"\u0003LinkInfo", "x"});
        return d;
    };
    // Both marks name the same object, and its text is still written just once.
    EXPECT_EQ(run(objectDoc(100000001, 100000001, false), out, 0x1000), 0);
    EXPECT_EQ(out, "outerinner text");
    EXPECT_EQ(run(objectDoc(100000001, 100000001, false), out, 0), 0);
    EXPECT_EQ(out, "outer");
    // 0x2000 stops with 3004 as soon as the document has an object, where 0x1000 would extract its
    // text and no flag would ignore it.
    EXPECT_EQ(run(objectDoc(100000001, 100000001, false), out, 0x2000), 3004);
    EXPECT_EQ(out, "<none>");
    // An operand of 100000000 is no object.
    EXPECT_EQ(run(objectDoc(100000000, 100000000, false), out, 0x2000), 0);
    EXPECT_EQ(run(objectDoc(100000001, 100000002, true), out, 0x1000), 4001);
    EXPECT_EQ(out, "<none>");
    // With 0x8000 a link is passed over instead of ending the call with 4001. The text that
    // appears comes from the second object.
    EXPECT_EQ(run(objectDoc(100000001, 100000002, true), out, 0x1000 | 0x8000), 0);
    EXPECT_EQ(out, "outerinner text");
}

TEST_F(Words, EmbeddedEntryPoint) {
    std::string in = put("e.doc", Doc::text(u"embedded").image());
    std::string empty = put("empty.doc", Doc::text(u"").image());
    DMC_2OLEHANDLE *h = DMC_2OLEopen(in.c_str());
    ASSERT_TRUE(h);
    // Caller's file: no byte order mark, the count in context word 67.
    std::string path = dir_ + "/caller.txt";
    intptr_t f = DMC_FileOpen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    DMC_TXOPTIONS opt{"ISO-10646-UCS-2", "", 0, 0x1000 | 0x4000, 0, 0, 0};
    DMC_TXCONTEXT ctx{};
    // A starting value other than 0 shows that the count is added to and not overwritten: eight
    // 16-bit characters bring it from 7 to 23.
    ctx.written = 7;
    EXPECT_EQ(getText2_(h, f, &opt, nullptr, &ctx), 0);
    EXPECT_EQ(ctx.written, 7u + 16u);
    DMC_FileClose(f);
    EXPECT_EQ(slurp(path), utf16(u"embedded"));
    // 0x4000 alone: its own file, named through the context.
    DMC_TXOPTIONS own{"ISO8859-1", "", 0, 0x4000, 0, 0, 0};
    DMC_TXCONTEXT ctx2{};
    EXPECT_EQ(getText2_(h, 0, &own, nullptr, &ctx2), 0);
    // The filter chooses the name and leaves the file in place, so the caller has to remove it.
    std::string named = ctx2.outputPath;
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(slurp(named), "embedded");
    std::remove(named.c_str());
    // The caller's storage stays open and usable.
    DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, "WordDocument");
    EXPECT_TRUE(st);
    if (st) DMC_2OLEcloseStream(st);
    // Every stream the filter opened is closed again: the handle closes.
    EXPECT_EQ(DMC_2OLEclose(h), 1);
    // Nothing written: 4004, the empty file stays.
    DMC_2OLEHANDLE *e = DMC_2OLEopen(empty.c_str());
    ASSERT_TRUE(e);
    DMC_TXCONTEXT ctx3{};
    EXPECT_EQ(getText2_(e, 0, &own, nullptr, &ctx3), 4004);
    EXPECT_TRUE(exists(ctx3.outputPath));
    EXPECT_EQ(slurp(ctx3.outputPath), "");
    std::remove(ctx3.outputPath);
    DMC_2OLEclose(e);
}

TEST_F(Words, SampleDocumentThroughTheTextInterface) {
    std::string in = std::string(DXCOMM_SOURCE_ROOT) + "/dockit/common/tests/fixtures/sample.doc";
    std::string out = dir_ + "/sample.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0x20, 0, 0, 0};
    // The Japanese language code, as the document has Japanese text.
    uint16_t formats[4] = {0, 0, 2000, 0};
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), out.c_str(), &opt, formats), 0);
    std::string text = slurp(out);
    EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_NE(text.find("Paragraph 1 of the sample document. \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), std::string::npos);
    EXPECT_NE(text.find("Paragraph 60 of the sample document."), std::string::npos);
    // The blank after the number keeps "Paragraph 1 " from matching "Paragraph 10".
    EXPECT_LT(text.find("Paragraph 1 "), text.find("Paragraph 2 "));
}

// A 6/95 document: its text in the document stream from 0x600 on, saved
// whole, no tables.
std::string doc95(const std::string &ident, const std::string &text, uint32_t cps, uint16_t flags = 0,
                  const std::string &clx = "") {
    // This form has its character count at byte 52. Its piece table, referred to from bytes 352
    // and 356, lies in the document stream itself, so there is no table stream to add.
    std::string word(kTextAt, '\0');
    word.replace(0, 2, ident);
    put16(word, 10, flags);
    put32(word, 24, kTextAt);
    put32(word, 28, kTextAt + uint32_t(text.size()));
    put32(word, 52, cps);
    word += text;
    if (!clx.empty()) {
        // The offset has to be taken before the table is appended, while the stream's size is
        // still the place where it will start.
        put32(word, 352, uint32_t(word.size()));
        put32(word, 356, uint32_t(clx.size()));
        word += clx;
    }
    cfbtest::Writer w;
    w.addStream(cfbtest::Writer::kRoot, u"WordDocument", word);
    return w.build();
}

TEST_F(Words, OlderFormAndByteOrders) {
    std::string out;
    // One byte a character: cell marks, paragraph ends and fields as in the
    // newer form.
    std::string one = "Hello\x07\x07World\r\x13" "AUTHOR \x14North, South (East)\x15";
    EXPECT_EQ(runImage(doc95("\xDC\xA5", one, uint32_t(one.size())), out), 0);
    EXPECT_EQ(out, "Hello\r\nWorld\r\nNorth South East");
    // An unknown identifier with the western language code: one byte too.
    EXPECT_EQ(runImage(doc95(std::string("\0\0", 2), "plain", 5), out), 0);
    EXPECT_EQ(out, "plain");
    // Fast-saved: the pieces of its piece table, in the document stream, in
    // their order.
    std::string clx = std::string(1, '\2') + le32(28) + le32(0) + le32(3) + le32(6) + le16(0) + le32(kTextAt + 3) +
                      le16(0) + le16(0) + le32(kTextAt) + le16(0);
    // Three positions of 4 bytes and two entries of 8 make the length of 28. The first piece
    // points at byte 3 of the text, so "XYZ" comes before "abc"; the offsets of this form are
    // plain byte offsets and not doubled.
    EXPECT_EQ(runImage(doc95("\xDC\xA5", "abcXYZ", 6, 0x0004, clx), out), 0);
    EXPECT_EQ(out, "XYZabc");
    // A big-endian one-byte document.
    std::string be = doc95("\xA5\xDC", "", 0);
    {
        std::string word(kTextAt, '\0');
        word.replace(0, 2, "\xA5\xDC");
        // The text's start 0x600, its end 0x604 and the count of 4, high byte first. They are
        // written out by hand because doc95() stores its values low byte first.
        word.replace(24, 4, std::string("\0\0\x06\0", 4));
        word.replace(28, 4, std::string("\0\0\x06\x04", 4));
        word.replace(52, 4, std::string("\0\0\0\x04", 4));
        word += "big!";
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, u"WordDocument", word);
        be = w.build();
    }
    EXPECT_EQ(runImage(be, out), 0);
    EXPECT_EQ(out, "big!");
    EXPECT_EQ(runImage(doc95("\xDC\xA5", "secret", 6, 0x0100), out), 3001);
    EXPECT_EQ(out, "<none>");
    // Two bytes a character: ASCII, a Shift_JIS code, a half-width kana, the
    // special codes of the form.
    std::string two;
    // In order these come out as A, hiragana a, half-width katakana a, an ellipsis, e with acute
    // accent, a straight double quote, a line end and B. Codes of the form 0x10xx thus stand for
    // single-byte characters such as 0x85 and 0xE9.
    for (uint16_t u : {0x0041, 0x82A0, 0x20B1, 0x1085, 0x10E9, 0x1093, 0x000D, 0x0042}) two += le16(u);
    EXPECT_EQ(runImage(doc95("\x97\xA6", two, uint32_t(two.size() / 2)), out, 0, "UTF-8", 0, 0, 2000), 0);
    EXPECT_EQ(out, "\xEF\xBB\xBF" "A\xE3\x81\x82\xEF\xBD\xB1\xE2\x80\xA6\xC3\xA9\"\r\nB");
    // A big-endian document of the newer form.
    Doc big = Doc::text(u"Big end\r\u65e5");
    // image() then swaps the header, the piece table and the text, which suits this Doc as it has
    // one 16-bit piece and no other tables.
    big.bigEndian = true;
    EXPECT_EQ(run(big, out, 0, "UTF-8"), 0);
    EXPECT_EQ(out, "\xEF\xBB\xBF" "Big end\r\n\xE6\x97\xA5");
}

TEST_F(Words, LongPiecesAndTheDebugLog) {
    // A piece of 65,534 bytes is read whole (two reads of 32,767 bytes).
    std::string out;
    EXPECT_EQ(run(Doc::text(std::u16string(32767, u'x')), out), 0);
    EXPECT_EQ(out, std::string(32767, 'x'));
    // The debug log beside the output, named from it with the tag "doc".
    std::string in = put("logged.doc", Doc::text(u"logged").image());
    std::string o = dir_ + "/logged.txt";
    // 0x10000 turns the log on. Its name isn't returned, so the test derives it from the output
    // path with GetLogFileName.
    DMC_TXOPTIONS opt{"ISO8859-1", "", 0, 0x10000, 0, 0, 0};
    ASSERT_EQ(getText_(in.c_str(), o.c_str(), &opt, nullptr), 0);
    char name[160] = {0};
    GetLogFileName(o.c_str(), "doc", name);
    std::string log = slurp(name);
    EXPECT_NE(log.find("InitWordDoc completed 0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GetDocText completed 0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("close Docfile\r\n"), std::string::npos) << log;
}

// Returns what the command printed. A command that can't be run gives an empty string, which is
// why callers check that a tool is present before they compare its output.
std::string shell(const std::string &cmd) {
    std::string result;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    pclose(p);
    return result;
}

// Blanks and line ends to single spaces, a leading byte order mark dropped.
std::string normalised(std::string s) {
    if (s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
    std::string out;
    // A run of blanks is only remembered, and written as one space when a visible character
    // follows. Blanks at either end thus vanish: " a \t b " followed by a line end becomes "a b".
    bool blank = false;
    for (char ch : s) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += ch;
    }
    return out;
}

void replaceAll(std::string &s, const std::string &from, const std::string &to) {
    // The search goes on behind the inserted text, so a replacement that contains the search text
    // isn't replaced again. An empty search text would never end the loop.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

TEST_F(Words, OutputMatchesThePeers) {
    std::string src = DXCOMM_SOURCE_ROOT;
    std::string here = src + "/dockit/filters/words/tests/fixtures/";
    ASSERT_FALSE(shell("command -v catdoc").empty()) << "catdoc is missing (scripts/deps.d/dockit.list)";
    ASSERT_FALSE(shell("command -v antiword").empty()) << "antiword is missing (scripts/deps.d/dockit.list)";
    struct Case {
        std::string path;
        bool antiword;  // antiword refuses documents whose text is short
        // What catdoc shows that the filter leaves out: field codes.
        std::vector<std::pair<std::string, std::string>> catdocOnly;
    } cases[] = {
        {src + "/dockit/common/tests/fixtures/sample.doc", true, {}},
        {here + "paragraphs.doc", true, {}},
        {here + "table.doc", true, {}},
        {here + "headers.doc", false, {}},
        {here + "fields.doc", false,
         {{" PAGE 1 ", " "}, {" USERNAME ", " "}, {"HYPERLINK \"http://example.com/\" ", ""}, {" .", "."}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string ucs = dir_ + "/peer" + std::to_string(n_++) + ".ucs2";
        DMC_TXOPTIONS opt{"ISO-10646-UCS-2", "", 0, 0x20, 0, 0, 0};
        uint16_t formats[4] = {0, 0, 2000, 0};
        ASSERT_EQ(getText_(c.path.c_str(), ucs.c_str(), &opt, formats), 0);
        // The output's byte order mark tells iconv which order to read, and iconv drops it.
        std::string ours = normalised(shell("iconv -f UTF-16 -t UTF-8 '" + ucs + "'"));
        ASSERT_FALSE(ours.empty());
        std::string cat = normalised(shell("catdoc -d utf-8 '" + c.path + "' 2>/dev/null"));
        // The replacements run in list order on text that is already normalised, so their patterns
        // need single spaces. The last one closes the gap that earlier ones leave before a full
        // stop.
        for (const auto &r : c.catdocOnly) replaceAll(cat, r.first, r.second);
        EXPECT_EQ(ours, cat);
        if (c.antiword) {
            std::string anti = shell("antiword -m UTF-8.txt '" + c.path + "' 2>/dev/null");
            // antiword draws table cells with bars; they become blanks before normalising, so that
            // they count as spacing.
            replaceAll(anti, "|", " ");
            EXPECT_EQ(ours, normalised(anti));
        }
        // The Japanese charset output is the UCS-2 output turned to CP932.
        if (c.path.find("sample.doc") != std::string::npos || c.path.find("table.doc") != std::string::npos) {
            std::string sj = dir_ + "/peer" + std::to_string(n_++) + ".sjis";
            DMC_TXOPTIONS sjOpt{"WINDOWS31J", "", 0, 0x20, 0, 0, 0};
            ASSERT_EQ(getText_(c.path.c_str(), sj.c_str(), &sjOpt, formats), 0);
            std::string viaIconv = shell("iconv -f UTF-16 -t CP932 '" + ucs + "'");
            // Compared byte for byte, without normalising, so line ends and spacing must agree
            // too.
            EXPECT_EQ(slurp(sj), viaIconv);
        }
    }
}

TEST_F(Words, EmbeddedObjectOfTheFixture) {
    std::string in = std::string(DXCOMM_SOURCE_ROOT) + "/dockit/filters/words/tests/fixtures/object.doc";
    std::string o = dir_ + "/object.txt";
    DMC_TXOPTIONS opt{"ISO8859-1", "", 0, 0x1000 | 0x20, 0, 0, 0};
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), o.c_str(), &opt, nullptr), 0);
    // The object's text follows the whole text of the document, not the place where the object
    // stands.
    EXPECT_EQ(normalised(slurp(o)), "Text before the object. Text after the object. Inner document text.");
    opt.flags = 0x20;
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), o.c_str(), &opt, nullptr), 0);
    EXPECT_EQ(normalised(slurp(o)), "Text before the object. Text after the object.");
    // The size limit holds across the object's text.
    opt.flags = 0x1000 | 0x20 | 0x400000;
    // The complete output has at least 67 characters, counting single blanks, so 60 is sure to cut
    // it. In a one-byte charset the cut can fall exactly on the limit.
    opt.sizeLimit = 60;
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), o.c_str(), &opt, nullptr), 3005);
    EXPECT_EQ(slurp(o).size(), 60u);
}

TEST_F(Words, ThreadsGiveTheSerialOutputs) {
    std::vector<std::string> inputs, serial;
    for (int i = 0; i < 8; ++i) {
        std::u16string t = u"Document ";
        t += char16_t(u'0' + i);
        for (int k = 0; k < 200; ++k) t += u" word\r";
        inputs.push_back(put("t" + std::to_string(i) + ".doc", Doc::text(t).image()));
        std::string out;
        // The expected outputs are made one after another before any thread starts.
        ASSERT_EQ(run(Doc::text(t), out), 0);
        serial.push_back(out);
    }
    // Sized in advance, so that each thread writes its own element and the vector never moves
    // while they run.
    std::vector<int> rc(8, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // entry point is called directly, since run() would change the shared counter n_.
        threads.emplace_back([&, i] {
            DMC_TXOPTIONS opt{"ISO8859-1", "", 0, 0, 0, 0, 0};
            uint16_t formats[4] = {0, 0, 1000, 0};
            std::string o = dir_ + "/thread" + std::to_string(i) + ".txt";
            rc[size_t(i)] = getText_(inputs[size_t(i)].c_str(), o.c_str(), &opt, formats);
        });
    }
    // The results are checked after all threads have ended, when the codes and files are complete.
    for (auto &t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(rc[size_t(i)], 0);
        EXPECT_EQ(slurp(dir_ + "/thread" + std::to_string(i) + ".txt"), serial[size_t(i)]);
    }
}

}  // namespace
