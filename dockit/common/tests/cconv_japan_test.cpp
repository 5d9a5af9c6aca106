// The Japanese codecs over the build's charsets, and the OASYS rules over a
// small definition made for the test.
#include "dxcomm/cconv_engine.h"

#include "cconv_support.h"

#include <gtest/gtest.h>

#include <string>

using cconvtest::convert;
using cconvtest::hex;
using cconvtest::Options;
using cconvtest::unhex;

namespace {

// Checks the Japanese codecs from three sides: the arithmetic between Shift_JIS and JIS codes, the
// set number and code that a decoder leaves in the context, and the bytes that come out of a whole
// conversion. Whole conversions go through the convert helper; classify and the cut-input test
// drive a context by hand, in the order attach, cconvInitConvert, cconvChgCharset, then decode.
// The fixture needs the build's charsets loaded, while the last test uses small definitions
// written to a directory before its engine starts.
TEST(CconvJapan, ShiftJisArithmetic) {
    struct {
        uint32_t sjis, jis;
    } cases[] = {{0x8140, 0x2121}, {0x889F, 0x3021}, {0xEAA4, 0x7426}, {0xF040, 0x7F21}, {0x82A0, 0x2422},
                 {0x9FFC, 0x5E7E}, {0xE040, 0x5F21}, {0xFC4B, 0x972C}, {0x41, 0x41}};
    // One Shift_JIS lead covers two JIS rows. For 0x889F, (0x88 - 0x81) * 2 + 0x21 is 0x2F; a
    // trail from 0x9F up takes the next row, 0x30, with cell 0x9F - 0x7E = 0x21. Leads from 0xE0
    // subtract 0xC1 instead, so 0xF040 lands in row 0x7F, past the JIS range.
    for (auto &c : cases) {
        EXPECT_EQ(SJIStoJISex(c.sjis), c.jis) << std::hex << c.sjis;
        EXPECT_EQ(JIStoSJISex(c.jis), c.sjis) << std::hex << c.jis;
    }
    // Zero is the refusal value. These fail for trail 0x7F, a trail below 0x40, a lead below 0x81,
    // a lead above 0xFC and a trail above 0xFC.
    for (uint32_t bad : {0x817Fu, 0x8130u, 0x80A0u, 0xFD40u, 0x81FDu}) EXPECT_EQ(SJIStoJISex(bad), 0u) << std::hex << bad;
    for (uint32_t bad : {0x2120u, 0x987Fu, 0x9921u, 0x217Fu}) EXPECT_EQ(JIStoSJISex(bad), 0u) << std::hex << bad;
    // Every two-byte code maps back to itself.
    for (uint32_t lead = 0x81; lead <= 0xFC; ++lead) {
        // These are no lead bytes; half-width kana sit at 0xA1 to 0xDF as single bytes. The JIS
        // rows go on without a gap: 0x9F ends at row 0x5E and 0xE0 starts at 0x5F.
        if (lead >= 0xA0 && lead < 0xE0) continue;
        for (uint32_t trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F) continue;
            uint32_t code = (lead << 8) | trail;
            ASSERT_EQ(JIStoSJISex(SJIStoJISex(code)), code) << std::hex << code;
        }
    }
}

class Japanese : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(engine_.loaded(), 1); }
    // Decodes one character and reports its set and code.
    std::pair<uint32_t, uint32_t> classify(const char *charset, const std::string &bytes) {
        cconvContext ctx{};
        unsigned char out[16];
        cconvtest::attach(ctx, bytes.data(), int32_t(bytes.size()), out, 16);
        EXPECT_EQ(cconvInitConvert(&ctx, nullptr, "UTF-8"), 0);
        EXPECT_EQ(cconvChgCharset(&ctx, nullptr, charset), 0);
        // Runs the decoder rule once, without the writing step, so the context still holds the set
        // and code of the source character.
        ctx.decoder->rule(&ctx);
        EXPECT_EQ(ctx.state, CCONV_DECODED) << charset << " " << hex(bytes);
        return {ctx.srcSetNumber, ctx.sourceCode};
    }
    cconvtest::Engine engine_;
};

TEST_F(Japanese, DecodersNameTheSetAndJisCode) {
    struct {
        const char *charset, *bytes;
        uint32_t set, code;
    } cases[] = {
        {"EUC-JP", "A4 A2", 2006, 0x2422},   {"EUC-JP", "8E B1", 2003, 0xB1},
        {"EUC-JP", "8F B0 A1", 2007, 0x3021}, {"EUC-JP", "41", 2001, 0x41},
        {"Shift_JIS", "82 A0", 2006, 0x2422}, {"WINDOWS31J", "87 40", 2008, 0x2D21},
        {"WINDOWS31J", "FA 40", 2009, 0x9321}, {"WINDOWS31J", "B1", 2003, 0xB1},
        {"EUC-JP-FIX", "A4 A2", 2006, 0x2422}, {"EUC-JP-FIX", "00 41", 2001, 0x41},
        {"EUC-JP-FIX", "B0 21", 2007, 0x3021}, {"EUC-JP-FIX", "00 B1", 2003, 0xB1},
        {"ISO-2022-JP", "1B 24 42 24 22 1B 28 42", 2006, 0x2422},
    };
    // EUC-JP codes lose their high bits: A4 A2 gives 0x2422. The fixed form tells the two kanji
    // sets apart by the second byte, B0 21 being set 2007 where A4 A2 is 2006. The ISO-2022-JP row
    // shows that one decoder call takes in the escape together with the character after it.
    for (auto &c : cases) {
        auto [set, code] = classify(c.charset, unhex(c.bytes));
        EXPECT_EQ(set, c.set) << c.charset << " " << c.bytes;
        EXPECT_EQ(code, c.code) << c.charset << " " << c.bytes;
    }
    // In two-byte mode a TAB is ASCII.
    auto r = convert("ISO-2022-JP", "UTF-8", unhex("1B 24 42 24 22 09 24 24 1B 28 42 41"));
    // The TAB takes one byte and leaves the mode alone, so 24 24 after it is still read as a pair,
    // U+3044.
    EXPECT_EQ(hex(r.out), "E3 81 82 09 E3 81 84 41");
}

TEST_F(Japanese, CutAndInvalidInput) {
    struct {
        const char *charset, *bytes;
        int first;
        uint32_t pos;
    } cases[] = {
        {"Shift_JIS", "41 82", CCONV_SHORT, 1},        {"WINDOWS31J", "82", CCONV_SHORT, 0},
        {"EUC-JP", "A4", CCONV_SHORT, 0},              {"EUC-JP", "8F B0", CCONV_SHORT, 0},
        {"EUC-JP-FIX", "A4", CCONV_SHORT, 0},          {"ISO-2022-JP", "1B 24", CCONV_SHORT, 0},
        {"ISO-2022-JP", "1B 24 42 24", CCONV_SHORT, 3}, {"Shift_JIS", "81 7F", CCONV_INVALID, 2},
        {"EUC-JP", "A4 41", CCONV_INVALID, 1},         {"EUC-JP", "85", CCONV_INVALID, 1},
        {"ISO-2022-JP", "1B 28 49 41", CCONV_INVALID, 3},  // unknown escape: invalid, not "more input"
        {"WINDOWS31J", "87 9F", CCONV_INVALID, 2},     // unassigned NEC code
    };
    for (auto &c : cases) {
        std::string in = unhex(c.bytes);
        cconvContext ctx{};
        unsigned char out[16];
        cconvtest::attach(ctx, in.data(), int32_t(in.size()), out, 16);
        cconvInitConvert(&ctx, nullptr, "UTF-8");
        cconvChgCharset(&ctx, nullptr, c.charset);
        // A cut character leaves inputPos at its own first byte, so 41 82 stops at 1. Invalid
        // input is already stepped over, by as much as was judged wrong: 81 7F stops at 2, but A4
        // 41 at 1, with the 41 still to be read. A complete escape counts as consumed even when
        // the character after it is cut, hence 3 for 1B 24 42 24.
        EXPECT_EQ(cconvConvert(&ctx), c.first) << c.charset << " " << c.bytes;
        EXPECT_EQ(ctx.inputPos, c.pos) << c.charset << " " << c.bytes;
    }
    Options skip;
    skip.src.skipInvalid = 1;
    // The unknown escape is dropped as a unit of three bytes; its final byte 49 does not come out
    // as the letter I.
    EXPECT_EQ(convert("ISO-2022-JP", "UTF-8", unhex("1B 28 49 41"), skip).out, "A");
}

TEST_F(Japanese, Iso2022JpDesignations) {
    auto r = convert("UTF-8", "ISO-2022-JP", "A");
    EXPECT_EQ(hex(r.out), "1B 28 42 41");
    EXPECT_EQ(r.term, 0);
    r = convert("UTF-8", "ISO-2022-JP", "\xE3\x81\x82");
    EXPECT_EQ(hex(r.out), "1B 24 42 24 22 1B 28 42");
    r = convert("UTF-8", "ISO-2022-JP", "\xE3\x81\x82" "A\xE3\x81\x84");
    // An escape is written where the set changes, and text that ends in two-byte mode is closed
    // with a return to ASCII.
    EXPECT_EQ(hex(r.out), "1B 24 42 24 22 1B 28 42 41 1B 24 42 24 24 1B 28 42");
    // Characters outside JIS X 0208 are not representable.
    r = convert("UTF-8", "ISO-2022-JP", "\xE2\x85\xA0");  // ROMAN NUMERAL ONE, NEC row 13
    EXPECT_EQ(r.states.front(), CCONV_UNMAPPABLE);
}

TEST_F(Japanese, WritersKeepLeadBytesFirstAndRefuseForeignSets) {
    // Shift_JIS bytes come lead first whatever the output byte order.
    for (int big : {0, 1}) {
        Options opt;
        opt.dst.bigEndian = big;
        EXPECT_EQ(hex(convert("UTF-8", "WINDOWS31J", "\xE3\x81\x82" "A", opt).out), "82 A0 41");
        EXPECT_EQ(hex(convert("UTF-8", "EUC-JP", "\xE3\x81\x82\xEF\xBD\xB1", opt).out), "A4 A2 8E B1");
        EXPECT_EQ(hex(convert("UTF-8", "EUC-JP-FIX", "\xE3\x81\x82" "A", opt).out), "A4 A2 00 41");
    }
    // Shift_JIS to EUC-JP keeps the JIS code of a character.
    EXPECT_EQ(hex(convert("WINDOWS31J", "EUC-JP", unhex("88 9F B1 0D 0A")).out), "B0 A1 8E B1 0D 0A");
    // An EUC-JP destination whose chosen set is JIS X 0201 Roman cannot write it.
    cconvGroup *g = initGroup("EUCROMAN", "constEUC-JP", "destEUC-JP");
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(addNameArray(g->members, 2002));
    ASSERT_TRUE(TheAddGroup(g));
    auto r = convert("Shift_JIS", "EUCROMAN", "A");
    EXPECT_EQ(r.states.front(), CCONV_UNMAPPABLE);
    EXPECT_EQ(r.out, "");
    // A user-defined Windows-31J code arrives as U+3013.
    EXPECT_EQ(hex(convert("WINDOWS31J", "UTF-8", unhex("F0 40 F9 FC")).out), "E3 80 93 E3 80 93");
    // A2 AE is JIS 0x222E with the high bits set, the EUC-JP form of U+3013. F0 40 itself falls in
    // row 0x7F, which has no EUC-JP bytes.
    EXPECT_EQ(hex(convert("WINDOWS31J", "EUC-JP", unhex("F0 40")).out), "A2 AE");
}

TEST_F(Japanese, Ucs2ReferencesForWhatWindows31JLacks) {
    Options opt;
    opt.dst.charRef = 1;
    // Kanji and kana of Windows-31J stay characters; a Hangul syllable does not.
    auto r = convert("UTF-8", "ISO-10646-UCS-2", "\xE4\xBA\x9C\xEF\xBD\xB1\xEA\xB0\x80" "A", opt);
    // The result is little-endian: 9C 4E is U+4E9C and 71 FF is U+FF71. UCS-2 has room for U+AC00,
    // yet with charRef on it is written as a reference.
    EXPECT_EQ(r.out, std::string("\x9C\x4E\x71\xFF", 4) + cconvtest::utf16le("&#xAC00;A"));
}

TEST(CconvOasys, RulesOverATestDefinition) {
    cconvtest::CharsetDir dir;
    using cconvtest::subsetXml;
    dir.write("roman.tbl", "41 41\n0D 0D\n0A 0A\n", false);
    dir.write("kana.tbl", "B1 FF71\n", false);
    dir.write("old.tbl", "2422 3042\n", false);
    dir.write("ext.tbl", "2121 2460\n", false);
    dir.write("roman.set", subsetXml("JIS_X0201LATIN", 1, "romantbl"));
    dir.write("kana.set", subsetXml("JIS_X0201KANA", 1, "kanatbl"));
    dir.write("old.set", subsetXml("JIS_C6226-1978", 2, "oldtbl"));
    dir.write("ext.set", subsetXml("OASYS_EXTSET", 2, "exttbl"));
    dir.write("ucs.set", subsetXml("UCSALL", 4));
    dir.write("oasyswin.xml", cconvtest::charsetXml("OASYSWIN", "OASYS_WIN", {"roman", "kana", "old"}));
    dir.write("oasysonline.xml", cconvtest::charsetXml("OASYSONLINE", "OASYS_ONLINE", {"roman", "kana", "old", "ext"}));
    dir.write("u8.xml", cconvtest::charsetXml("UTF-8", "UTF-8", {"ucs"}));
    cconvtest::Engine engine;
    ASSERT_EQ(engine.loaded(), 1);
    Options opt;
    opt.src.bigEndian = 1;
    opt.dst.bigEndian = 1;
    // OASYS/Win: Shift_JIS form, members tried in order.
    EXPECT_EQ(hex(convert("OASYSWIN", "UTF-8", unhex("41 B1 82 A0"), opt).out), "41 EF BD B1 E3 81 82");
    EXPECT_EQ(hex(convert("UTF-8", "OASYSWIN", "A\xEF\xBD\xB1\xE3\x81\x82", opt).out), "41 B1 82 A0");
    // OASYS online: two bytes per character.
    EXPECT_EQ(hex(convert("OASYSONLINE", "UTF-8", unhex("00 41 00 B1 24 22 A1 21"), opt).out),
              "41 EF BD B1 E3 81 82 E2 91 A0");
    // The first byte picks the set: 00 leads to the single-byte sets, 24 to the two-byte set, and
    // A1 21, with its high bit, is looked up as 0x2121 in the extension set. 05 fits none of
    // these.
    auto r = convert("OASYSONLINE", "UTF-8", unhex("05 41"), opt);
    EXPECT_EQ(r.states.front(), CCONV_INVALID);
    EXPECT_EQ(convert("OASYSONLINE", "UTF-8", unhex("24"), opt).state, CCONV_SHORT);
}

}  // namespace
