// The conversion loop, the generic table codec and the Unicode codecs, over
// the build's charsets and over small charsets made for a test.
#include "dxcomm/cconv_engine.h"

#include "cconv_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using cconvtest::convert;
using cconvtest::hex;
using cconvtest::Options;
using cconvtest::unhex;
using namespace std::string_literals;

namespace {

// Base for the tests that use the build's own charsets. gtest makes a new fixture object for each
// test, so engine_ is created and torn down per test and a group added by one test does not stay
// in its fixture for the next. SetUp stops the test at once if the charsets did not load, because
// later lookups by name would fail in confusing ways.
class Shipped : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(engine_.loaded(), 1); }
    cconvtest::Engine engine_;
};

// UTF-8 text in, the named destination out.
std::string to(const std::string &dst, const std::string &utf8, Options opt = {}) {
    opt.dst.bigEndian = opt.dst.bigEndian ? 1 : 0;
    return convert("UTF-8", dst, utf8, opt).out;
}

TEST_F(Shipped, LineBreaksNormaliseToOneBreakInTheChosenStyle) {
    // Five kinds of break separate six letters: CR LF, LF, CR, U+2028 and U+2029. The literal is
    // split after \xA8 and \xA9 because the following e and f are hex digits and would be read as
    // part of the escape.
    const std::string text = "a\r\nb\nc\rd\xE2\x80\xA8" "e\xE2\x80\xA9" "f";
    struct {
        int style;
        const char *wide;    // UTF-16LE units of one break
        // Latin-1 has no code for U+2028 or U+2029, so styles 4 and 5 come out there as CR LF.
        // Style 0 gives the same bytes as style 1 in both columns.
        const char *narrow;  // ISO8859-1 bytes of one break
    } cases[] = {{1, "0D 00 0A 00", "0D 0A"}, {2, "0D 00", "0D"},        {3, "0A 00", "0A"},
                 {4, "28 20", "0D 0A"},       {5, "29 20", "0D 0A"},     {0, "0D 00 0A 00", "0D 0A"}};
    for (auto &c : cases) {
        Options opt;
        opt.dst.lineBreaks = 1;
        opt.dst.lineBreakStyle = c.style;
        std::string wide, narrow;
        for (char letter : std::string("abcdef")) {
            // The break goes before each letter but the first, so six letters get five breaks. For
            // style 3 the wide text starts "61 00 0A 00 62 00". CR LF in the input counting as two
            // breaks would make the comparison fail.
            if (!wide.empty()) {
                wide += " " + std::string(c.wide) + " ";
                narrow += " " + std::string(c.narrow) + " ";
            }
            wide += hex(std::string(1, letter)) + " 00";
            narrow += hex(std::string(1, letter));
        }
        EXPECT_EQ(hex(to("UTF-16", text, opt)), wide) << c.style;
        // Options is made anew for each case, so the UTF-16 call above still ran with the
        // little-endian default; this setting reaches just the ISO8859-1 call.
        opt.dst.bigEndian = 1;
        EXPECT_EQ(hex(to("ISO8859-1", text, opt)), narrow) << c.style;
    }
    // Off: every break passes as it came.
    EXPECT_EQ(to("ISO8859-1", "a\r\nb\n", {}), "a\r\nb\n");
}

// Shows the resume protocol: on CCONV_FULL the caller takes outputPos bytes, sets outputPos back
// to 0 and calls again with the same context. The character that did not fit is kept in the
// context and comes out first in the next call.
TEST_F(Shipped, FullOutputKeepsOneBytePendingCharacterWrittenNextCall) {
    std::string in = "AB\xC3\xA9";
    cconvContext ctx{};
    unsigned char out[4];
    cconvtest::attach(ctx, in.data(), int32_t(in.size()), out, 4);
    // cconvInitConvert selects the destination and cconvChgCharset then selects the source, so the
    // charset names appear in the opposite order to the helper's arguments.
    ASSERT_EQ(cconvInitConvert(&ctx, nullptr, "UTF-16"), 0);
    ASSERT_EQ(cconvChgCharset(&ctx, nullptr, "UTF-8"), 0);
    std::string got;
    int calls = 0;
    // rc starts as CCONV_FULL so that the body runs at least once. Any later result other than
    // CCONV_FULL ends the loop and has to be CCONV_OK.
    for (int rc = CCONV_FULL; rc == CCONV_FULL; ++calls) {
        rc = cconvConvert(&ctx);
        EXPECT_LE(ctx.outputPos, 3u);  // one byte stays free
        got.append(reinterpret_cast<char *>(out), ctx.outputPos);
        ctx.outputPos = 0;
        if (rc != CCONV_FULL) {
            EXPECT_EQ(rc, CCONV_OK);
        }
    }
    // With 4 bytes of room and one kept free, one 2-byte unit fits per call: A then full, B then
    // full, and U+00E9 with CCONV_OK, which makes three calls.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(hex(got), "41 00 42 00 E9 00");
    EXPECT_EQ(cconvTermConvert(&ctx), 0);
}

TEST_F(Shipped, LanguageChangeAfterFullOutputKeepsThePendingCharacter) {
    std::string in = "AB";
    cconvContext ctx{};
    unsigned char out[2];
    cconvtest::attach(ctx, in.data(), 2, out, 2);
    ASSERT_EQ(cconvInitConvert(&ctx, nullptr, "ISO8859-1"), 0);
    ASSERT_EQ(cconvChgCharset(&ctx, nullptr, "UTF-8"), 0);
    ASSERT_EQ(cconvConvert(&ctx), CCONV_FULL);
    // Two bytes of room less the free one hold just A, so B has been read but not written when the
    // language changes.
    EXPECT_EQ(ctx.outputPos, 1u);
    ctx.outputPos = 0;
    // The language change comes between reading B and writing it. If it reset the conversion
    // state, B would be lost and the last call would return no text.
    EXPECT_EQ(cconvChgLang(&ctx, "en"), 0);
    EXPECT_EQ(cconvConvert(&ctx), CCONV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), ctx.outputPos), "B");
}

TEST_F(Shipped, EmptyInputWritesNothingButAPendingMark) {
    auto r = convert("UTF-8", "UTF-16", "");
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(r.term, 0);
    EXPECT_EQ(r.out, "");
    // With writeBom set the mark is owed even if no character follows. It reaches the output for
    // empty input, conversion returns 0, and the closing result is CCONV_UNMAPPABLE; once a
    // character has been converted, as in the last case, the closing result is 0.
    Options opt;
    opt.dst.writeBom = 1;
    r = convert("UTF-8", "UTF-16", "", opt);
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(r.term, CCONV_UNMAPPABLE);
    EXPECT_EQ(hex(r.out), "FF FE");
    // The s suffix keeps the NUL, so the input is the two bytes 41 00, one little-endian unit.
    // From a plain literal the string would end after A.
    r = convert("UTF-16", "UTF-8", "A\0"s, opt);
    EXPECT_EQ(hex(r.out), "EF BB BF 41");
    EXPECT_EQ(r.term, 0);
}

TEST_F(Shipped, UnknownCharsetsAndSubstitutes) {
    cconvContext ctx{};
    EXPECT_EQ(cconvInitConvert(&ctx, nullptr, "NO-SUCH"), CCONV_UNKNOWN);
    // A failed cconvInitConvert leaves the context in a state where converting reports
    // CCONV_UNKNOWN again. The same context can be initialised afresh, as the next line does, and
    // then fails in the same way for an unknown source.
    EXPECT_EQ(cconvConvert(&ctx), CCONV_UNKNOWN);
    EXPECT_EQ(cconvInitConvert(&ctx, nullptr, "UTF-8"), 0);
    EXPECT_EQ(cconvChgCharset(&ctx, nullptr, "NO-SUCH"), CCONV_UNKNOWN);
    EXPECT_EQ(cconvConvert(&ctx), CCONV_UNKNOWN);
    // Beyond Latin-1: substituted with "?", never written as its low byte.
    Options opt;
    opt.dst.bigEndian = 1;
    opt.dst.substitute = 1;
    opt.dst.singleSubstitute = opt.dst.doubleSubstitute = '?';
    // U+4E00 has the low byte 00, so cutting it to 8 bits would put a NUL between a and b. U+00E9
    // is in Latin-1 and passes as E9, which shows that substitution touches just what the charset
    // lacks.
    EXPECT_EQ(to("ISO8859-1", "a\xE4\xB8\x80" "b\xC3\xA9", opt), "a?b\xE9");
    // Without substitution the character is dropped and reported. The helper goes on calling after
    // such a result, so out holds the text of all the calls, and states.front() is where the first
    // problem shows.
    auto r = convert("UTF-8", "ISO-646IRV", "\xC3\xA9z", {});
    EXPECT_EQ(r.out, "z");
    EXPECT_EQ(r.states.front(), CCONV_UNMAPPABLE);
}

TEST_F(Shipped, Utf16MarksAndSurrogates) {
    Options detect;
    detect.src.detectBom = 1;
    cconvContext ctx{};
    std::string in = unhex("FF FE 41 00");
    unsigned char out[16];
    cconvtest::attach(ctx, in.data(), 4, out, 16);
    cconvSrcOption src{1, 1, 0};  // big-endian until the mark says otherwise
    ASSERT_EQ(cconvInitConvert(&ctx, nullptr, "UTF-8"), 0);
    ASSERT_EQ(cconvChgCharset(&ctx, &src, "UTF-16"), 0);
    EXPECT_EQ(cconvConvert(&ctx), 0);
    // Reading FF FE rewrites the options held in the context: the byte order flips to
    // little-endian and detection is switched off. The mark is not counted in inputChars, so just
    // A counts.
    EXPECT_EQ(ctx.srcOption.bigEndian, 0);
    EXPECT_EQ(ctx.srcOption.detectBom, 0);
    EXPECT_EQ(ctx.inputChars, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), ctx.outputPos), "A");
    // A first byte of FE alone is not a mark. The bytes 00FE and 0041, read little-endian, are
    // ordinary characters and give C3 BE and 41.
    EXPECT_EQ(hex(convert("UTF-16", "UTF-8", unhex("FE 00 41 00"), detect).out), "C3 BE 41");
    struct {
        const char *in;
        const char *out;
        // Result of the first call. The pair D83D DE00 is 10000 + (3D << 10) + 200 = U+1F600 in
        // hex, and the reversed pair gives the same. After a lone surrogate the next unit is read
        // again, which is why 41 survives; a high surrogate or half a unit at the end of the input
        // is short, not invalid.
        int first;
    } be[] = {
        {"D8 3D DE 00", "F0 9F 98 80", 0},
        {"DE 00 D8 3D", "F0 9F 98 80", 0},  // reversed pair
        {"D8 3D 00 41", "41", CCONV_INVALID},
        {"DE 00 DE 00 00 41", "41", CCONV_INVALID},
        {"00 41 D8 3D", "41", CCONV_SHORT},
        {"00 41 00", "41", CCONV_SHORT},
    };
    for (auto &c : be) {
        Options opt;
        opt.src.bigEndian = 1;
        auto r = convert("UTF-16", "UTF-8", unhex(c.in), opt);
        EXPECT_EQ(hex(r.out), c.out) << c.in;
        EXPECT_EQ(r.states.front(), c.first) << c.in;
    }
}

TEST_F(Shipped, Utf8InputIsChecked) {
    struct {
        const char *in;
        // Skipping drops the bad lead byte without eating what follows: in E3 41 42 the 41 is no
        // continuation byte, so it is read again as A. The value checks need the decoded number,
        // as in F4 90 80 80, which is (4 << 18) + (10 << 12) = 110000 in hex, one past the limit.
        // U+FFFF is accepted.
        const char *skipped;  // UTF-16LE with skip-invalid
        int plain;            // first result without it
    } cases[] = {
        {"E3 41 42", "41 00 42 00", CCONV_INVALID},
        {"C0 80 41", "41 00", CCONV_INVALID},            // overlong
        {"E0 80 80 41", "41 00", CCONV_INVALID},         // overlong
        {"ED A0 80 41", "41 00", CCONV_INVALID},         // surrogate
        {"F4 90 80 80 41", "41 00", CCONV_INVALID},      // above U+10FFFF
        {"80 41", "41 00", CCONV_INVALID},               // stray continuation
        {"F8 88 80 80 80 41", "41 00", CCONV_INVALID},   // five bytes
        {"41 E3 81", "41 00", CCONV_SHORT},              // cut
        {"F0 9F 98 80", "3D D8 00 DE", CCONV_OK},
        {"EF BF BF", "FF FF", CCONV_OK},
        {"FE FF 41", "41 00", CCONV_OK},                 // FE and FF are passed over
    };
    for (auto &c : cases) {
        Options skip;
        skip.src.skipInvalid = 1;
        auto r = convert("UTF-8", "UTF-16", unhex(c.in), skip);
        EXPECT_EQ(hex(r.out), c.skipped) << c.in;
        auto plain = convert("UTF-8", "UTF-16", unhex(c.in));
        EXPECT_EQ(plain.states.front(), c.plain) << c.in;
    }
    // A cut character leaves the position at its first byte.
    std::string in = unhex("41 E3 81");
    cconvContext ctx{};
    unsigned char out[16];
    cconvtest::attach(ctx, in.data(), 3, out, 16);
    cconvInitConvert(&ctx, nullptr, "UTF-16");
    cconvChgCharset(&ctx, nullptr, "UTF-8");
    EXPECT_EQ(cconvConvert(&ctx), CCONV_SHORT);
    // A has been consumed and E3 81 has not, so a caller that gets CCONV_SHORT can keep the bytes
    // from inputPos on and put the rest of the character behind them.
    EXPECT_EQ(ctx.inputPos, 1u);
}

TEST_F(Shipped, Utf8MarkDetection) {
    Options detect;
    detect.src.detectBom = 1;
    // A mark with nothing after it is complete input: it is consumed, no text comes out and the
    // state is 0, not CCONV_SHORT.
    auto r = convert("UTF-8", "UTF-16", unhex("EF BB BF"), detect);
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(hex(convert("UTF-8", "UTF-16", unhex("EF BB BF 41"), detect).out), "41 00");
    // Short text that cannot begin a mark is not held back.
    EXPECT_EQ(hex(convert("UTF-8", "UTF-16", "A", detect).out), "41 00");
    // EF BB could still become a mark, so it is held back. A above is also shorter than a mark,
    // but its first byte already rules one out.
    EXPECT_EQ(convert("UTF-8", "UTF-16", unhex("EF BB"), detect).state, CCONV_SHORT);
}

// Pairs a code point with its exact bytes in each destination. U+1F600 becomes the pair D83D DE00
// in UTF-16 and the single unit 0001F600 in UCS-4.
TEST_F(Shipped, WritersOfTheFourForms) {
    Options be;
    be.dst.bigEndian = 1;
    struct {
        const char *dst;
        const char *utf8;
        const char *out;
        bool big;
    } cases[] = {
        {"UTF-8", "C3 A9", "C3 A9", false},
        {"UTF-8", "F0 9F 98 80", "F0 9F 98 80", false},
        {"UTF-16", "F0 9F 98 80", "D8 3D DE 00", true},
        {"ISO-10646-UCS-4", "F0 9F 98 80", "00 01 F6 00", true},
        {"ISO-10646-UCS-4", "41", "41 00 00 00", false},
        {"ISO-10646-UCS-2", "E4 B8 80", "4E 00", true},
    };
    for (auto &c : cases) {
        Options opt;
        opt.dst.bigEndian = c.big;
        EXPECT_EQ(hex(convert("UTF-8", c.dst, unhex(c.utf8), opt).out), c.out) << c.dst << " " << c.utf8;
    }
    // Beyond U+10FFFF nothing is written.
    Options ucs4;
    ucs4.src.bigEndian = 1;
    for (const char *dst : {"UTF-8", "UTF-16", "ISO-10646-UCS-4"}) {
        auto r = convert("ISO-10646-UCS-4", dst, unhex("00 11 00 00 00 00 00 41"), ucs4);
        EXPECT_EQ(r.states.front(), CCONV_UNMAPPABLE) << dst;
        // The input is 110000 hex followed by A. Only A may come out, so the size must equal one
        // character's width in the destination: 1, 2 or 4 bytes. More would mean that the bad
        // value had left bytes behind.
        EXPECT_EQ(r.out.size(), std::string(dst) == "UTF-8" ? 1u : std::string(dst) == "UTF-16" ? 2u : 4u) << dst;
    }
    // The UCS-2 set holds the BMP only: an astral character is not cut to 16 bits.
    auto r = convert("UTF-8", "ISO-10646-UCS-2", unhex("F0 A0 AE 9F 41"));
    EXPECT_EQ(r.states.front(), CCONV_UNMAPPABLE);
    EXPECT_EQ(hex(r.out), "41 00");
}

TEST_F(Shipped, Ucs2CharacterReferences) {
    // charRef 1 writes the code point in hex and 2 in decimal: 20B9F hex is 134047. The reference
    // replaces the character that would otherwise be unmappable here, spelled out as ordinary
    // UCS-2 units.
    for (int mode : {1, 2}) {
        Options opt;
        opt.dst.charRef = mode;
        auto r = convert("UTF-8", "ISO-10646-UCS-2", unhex("F0 A0 AE 9F"), opt);
        EXPECT_EQ(r.out, cconvtest::utf16le(mode == 1 ? "&#x20B9F;" : "&#134047;"));
    }
    // A reference that does not fit waits whole for room.
    cconvContext ctx{};
    std::string in = unhex("F0 A0 AE 9F");
    unsigned char out[32];
    cconvtest::attach(ctx, in.data(), 4, out, 18);  // 9 units need 18 bytes and one free
    cconvDstOption dst{};
    dst.charRef = 1;
    cconvInitConvert(&ctx, &dst, "ISO-10646-UCS-2");
    cconvChgCharset(&ctx, nullptr, "UTF-8");
    EXPECT_EQ(cconvConvert(&ctx), CCONV_FULL);
    EXPECT_EQ(ctx.outputPos, 0u);
    // Raising outputCap on the same context is enough to go on. At 18 the free byte is missing, so
    // not even the first unit was written; at 19 all 9 units go out in one call.
    ctx.outputCap = 19;
    EXPECT_EQ(cconvConvert(&ctx), 0);
    EXPECT_EQ(ctx.outputPos, 18u);
}

// Walks one context through the default language, another language and back. The tag is written in
// front of the first character after a change, so it appears with text and not at the time of
// cconvChgLang.
TEST_F(Shipped, LanguageTagsFollowTheCurrentLanguage) {
    std::string in = "AB";
    cconvContext ctx{};
    unsigned char out[64];
    ctx.output = out;
    ctx.outputCap = 64;
    cconvDstOption dst{};
    std::strcpy(dst.language, "ja");
    ASSERT_EQ(cconvInitConvert(&ctx, &dst, "UTF-8"), 0);
    ASSERT_EQ(cconvChgCharset(&ctx, nullptr, "UTF-8"), 0);
    ctx.input = reinterpret_cast<const unsigned char *>(in.data());
    ctx.inputLen = 1;
    EXPECT_EQ(cconvConvert(&ctx), 0);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out), ctx.outputPos)), "41");  // default: no tag
    cconvChgLang(&ctx, "en");
    // The buffer is unchanged and inputPos is still 1, so raising the length to 2 exposes just B.
    // The tag before it is U+E0001, U+E0065 and U+E006E, the tag forms of "en".
    ctx.inputLen = 2;
    ctx.outputPos = 0;
    EXPECT_EQ(cconvConvert(&ctx), 0);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out), ctx.outputPos)),
              "F3 A0 80 81 F3 A0 81 A5 F3 A0 81 AE 42");
    // Going back to the default language writes no "ja" tag but U+E0001 with U+E007F, the cancel
    // tag, and then C. A new input buffer is set here, so inputPos has to go back to 0.
    cconvChgLang(&ctx, "ja");
    ctx.input = reinterpret_cast<const unsigned char *>("C");
    ctx.inputPos = 0;
    ctx.inputLen = 1;
    ctx.outputPos = 0;
    EXPECT_EQ(cconvConvert(&ctx), 0);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out), ctx.outputPos)), "F3 A0 80 81 F3 A0 81 BF 43");
    // A tag that does not fit is written whole with its character later.
    cconvChgLang(&ctx, "en");
    ctx.inputPos = 0;
    ctx.outputPos = 0;
    ctx.outputCap = 6;
    EXPECT_EQ(cconvConvert(&ctx), CCONV_FULL);
    EXPECT_EQ(ctx.outputPos, 0u);
    ctx.outputCap = 64;
    EXPECT_EQ(cconvConvert(&ctx), 0);
    // Three tag characters of 4 bytes each and C make 13 bytes. With room for 6 the first tag
    // character would have fitted, but a tag is not split between calls.
    EXPECT_EQ(ctx.outputPos, 13u);
}

// A charset directory with small sets for the table codec.
class Tables : public ::testing::Test {
protected:
    // Writes every table, set and charset file before the engine is made. That is why engine_ is a
    // pointer: a member object would be constructed before SetUp had written anything.
    void SetUp() override {
        using cconvtest::charsetXml;
        using cconvtest::subsetXml;
        // One-byte set for 0x20-0x7E and CR, LF; two-byte set for a few codes.
        std::string narrow = "<one>\n", wide = "<two>\n";
        for (int c = 0x20; c <= 0x7E; ++c) narrow += hexPair(c, c);
        narrow += hexPair(0x0D, 0x0D) + hexPair(0x0A, 0x0A);
        // Each table line holds the charset's code and then the Unicode value, so B0A1 stands for
        // U+4E00. CR, LF, "?" and U+2028 are two-byte codes here, which the line break and
        // substitute tests rely on.
        wide += hexPair(0xB0A1, 0x4E00) + hexPair(0xB0A2, 0x4E8C) + hexPair(0x000D, 0x000D) +
                hexPair(0x000A, 0x000A) + hexPair(0x3F, 0x3F) + hexPair(0x2028, 0x2028);
        dir_.write("one.tbl", narrow, false);
        dir_.write("two.tbl", wide, false);
        // One code of 8 hex digits for U+00C4: the four bytes 00 41 03 08, which are written as
        // two units of the two-byte charset.
        dir_.write("seq.tbl", "00410308 00C4\n", false);
        dir_.write("one.set", subsetXml("ONE", 1, "onetbl", "20-7E"));
        dir_.write("two.set", subsetXml("TWO", 2, "twotbl"));
        dir_.write("ucs.set", subsetXml("UCSALL", 4));
        dir_.write("mixed.xml", charsetXml("MIXED", "SAME", {"one", "two"}));
        dir_.write("wide.xml", charsetXml("WIDE", "SAME", {"two"}));
        dir_.write("narrow.xml", charsetXml("NARROW", "SAME", {"one"}));
        dir_.write("u8.xml", charsetXml("UTF-8", "UTF-8", {"ucs"}));
        // WIDESEQ: the two-byte set and a four-byte sequence for U+00C4.
        std::string seq = cconvtest::charsetXml("WIDESEQ", "SAME", {"two"}, "<!ENTITY seqtbl SYSTEM \"seq.tbl\">\n");
        // Adds the four-byte table inside the base set element that charsetXml produced. If that
        // text were not there, find would give npos and replace would throw, so a changed layout
        // fails in SetUp instead of testing WIDE under another name.
        seq.replace(seq.find("<baseset>&twoset;</baseset>"), std::string("<baseset>&twoset;</baseset>").size(),
                    "<baseset>&twoset;<dstable bytenum=\"4\">&seqtbl;</dstable></baseset>");
        dir_.write("wideseq.xml", seq);
        engine_ = new cconvtest::Engine;
        ASSERT_EQ(engine_->loaded(), 1);
    }
    // TearDown runs before the fixture's members are destroyed, so the engine goes while dir_
    // still exists. When SetUp stops before the engine is made, the pointer is null and delete
    // does nothing.
    void TearDown() override { delete engine_; }
    static std::string hexPair(unsigned a, unsigned b) {
        // Two values of at most 8 hex digits, a space, a newline and the end mark need 19 bytes,
        // so 32 is enough for any pair.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%X %X\n", a, b);
        return buf;
    }
    cconvtest::CharsetDir dir_;
    cconvtest::Engine *engine_ = nullptr;
};

TEST_F(Tables, MembersAreTriedInOrderByByteCount) {
    Options opt;
    opt.src.bigEndian = 1;
    // 41 is found in the one-byte member. B0 is not, so the two-byte member reads B0 A1 as the
    // code B0A1, with the high byte first because the source is big-endian; then 42 is one byte
    // again.
    auto r = convert("MIXED", "UTF-8", unhex("41 B0 A1 42"), opt);
    EXPECT_EQ(hex(r.out), "41 E4 B8 80 42");
    EXPECT_EQ(r.state, 0);
    // Unknown input: 13 stops without skipping; with skip-invalid the two
    // bytes read go, a lone final byte goes alone.
    struct {
        const char *in;
        const char *out;
        uint32_t skippedTo;
    } cases[] = {{"80 80 41", "41", 2}, {"41 80", "41", 2}, {"B0 A1 B0", "E4 B8 80", 3}};
    for (auto &c : cases) {
        std::string in = unhex(c.in);
        cconvContext ctx{};
        unsigned char out[64];
        cconvtest::attach(ctx, in.data(), int32_t(in.size()), out, 64);
        cconvSrcOption src{1, 0, 0};
        cconvInitConvert(&ctx, nullptr, "UTF-8");
        cconvChgCharset(&ctx, &src, "MIXED");
        int rc = cconvConvert(&ctx);
        if (std::string(c.in) == "80 80 41") {
            EXPECT_EQ(rc, CCONV_INVALID);
            EXPECT_EQ(ctx.inputPos, 0u);
        }
        // opt lives outside the loop, so skipping stays on for the later cases and for the NUL
        // check after it. A lone last byte is skipped too and the state is 0: it is not reported
        // as short.
        opt.src.skipInvalid = 1;
        r = convert("MIXED", "UTF-8", in, opt);
        EXPECT_EQ(hex(r.out), c.out) << c.in;
        EXPECT_EQ(r.state, 0) << c.in;
    }
    // A NUL byte is accepted by no table-driven set.
    EXPECT_EQ(convert("MIXED", "UTF-8", std::string("A\0", 2), opt).out, "A");
}

TEST_F(Tables, LineBreakStylesByCodeWidth) {
    Options opt;
    opt.dst.bigEndian = 1;
    opt.dst.lineBreaks = 1;
    opt.dst.lineBreakStyle = 3;
    EXPECT_EQ(hex(convert("UTF-8", "WIDE", "\r\n", opt).out), "00 0A");
    // Style 4 asks for U+2028. NARROW has no code for it and falls back to CR LF, while WIDE has
    // it in its table and writes 20 28.
    opt.dst.lineBreakStyle = 4;
    EXPECT_EQ(hex(convert("UTF-8", "NARROW", "\r", opt).out), "0D 0A");
    EXPECT_EQ(hex(convert("UTF-8", "WIDE", "\n", opt).out), "20 28");
    // CR LF whose LF does not fit: nothing of it is written.
    opt.dst.lineBreakStyle = 1;
    // CR and LF need 2 bytes and one more must stay free, so room for 2 is too little. Writing CR
    // alone would leave half a break for the caller.
    opt.capacity = 2;
    auto r = convert("UTF-8", "NARROW", "\n", opt);
    EXPECT_EQ(r.states.front(), CCONV_FULL);
    EXPECT_EQ(r.states.size(), 1u);  // no room will ever come: the helper gives up after draining
}

TEST_F(Tables, SequenceTablesWriteUnitsTogether) {
    Options opt;
    opt.dst.bigEndian = 1;
    EXPECT_EQ(hex(convert("UTF-8", "WIDESEQ", "\xC3\x84", opt).out), "00 41 03 08");
    cconvContext ctx{};
    std::string in = "\xC3\x84";
    unsigned char out[8];
    cconvtest::attach(ctx, in.data(), 2, out, 4);  // room for one unit only
    cconvDstOption dst{};
    dst.bigEndian = 1;
    cconvInitConvert(&ctx, &dst, "WIDESEQ");
    cconvChgCharset(&ctx, nullptr, "UTF-8");
    EXPECT_EQ(cconvConvert(&ctx), CCONV_FULL);
    // The first unit would have fitted, yet neither outputPos nor outputChars moves, because the
    // base letter without its second unit would be a different text. Four bytes and the free one
    // make 5, which is the room given next.
    EXPECT_EQ(ctx.outputPos, 0u);
    EXPECT_EQ(ctx.outputChars, 0u);
    ctx.outputCap = 5;
    EXPECT_EQ(cconvConvert(&ctx), 0);
    EXPECT_EQ(ctx.outputPos, 4u);
}

TEST_F(Tables, SubstitutesFallBack) {
    struct {
        const char *charset;
        uint16_t single, dbl;
        int rc;
        // Substitutes are kept as codes of the destination charset, not as Unicode: asking for
        // U+4E8C in WIDE gives B0A2. NARROW has Z and keeps it, but lacks all the double-width
        // choices, so initialising reports CCONV_UNMAPPABLE although the single substitute is set.
        uint32_t singleCode, doubleCode;
    } cases[] = {
        {"WIDE", 0x4E8C, 0x4E00, 0, 0xB0A2, 0xB0A1},  // as asked
        {"WIDE", 'Z', 0x2605, CCONV_UNMAPPABLE, '?', 0},  // "?" but neither U+3013 nor U+FF1D
        {"NARROW", 'Z', 0x2605, CCONV_UNMAPPABLE, 'Z', 0},
        {"UTF-8", 'Z', 0x2605, 0, 'Z', 0x2605},
    };
    for (auto &c : cases) {
        cconvContext ctx{};
        cconvDstOption dst{};
        dst.substitute = 1;
        dst.singleSubstitute = c.single;
        dst.doubleSubstitute = c.dbl;
        EXPECT_EQ(cconvInitConvert(&ctx, &dst, c.charset), c.rc) << c.charset;
        EXPECT_EQ(ctx.singleSub.code, c.singleCode) << c.charset;
        // The double code is compared just where initialising succeeded, so the 0 in the failing
        // rows is no expectation.
        if (c.rc == 0) {
            EXPECT_EQ(ctx.doubleSub.code, c.doubleCode) << c.charset;
        }
    }
    // A substituted character takes the width of its source code.
    Options opt;
    opt.dst.bigEndian = 1;
    opt.dst.substitute = 1;
    opt.dst.singleSubstitute = '?';
    opt.dst.doubleSubstitute = 0x4E00;
    // U+00E9 takes two bytes in UTF-8 and gets the single substitute, U+4E09 takes three and gets
    // the double one. The single "?" is still written as 00 3F because WIDE has nothing but
    // two-byte codes.
    EXPECT_EQ(hex(convert("UTF-8", "WIDE", "\xC3\xA9\xE4\xB8\x89", opt).out), "00 3F B0 A1");
}

TEST(CconvFallback, SubstitutesFallBackToGetaThenFullWidthEquals) {
    cconvtest::CharsetDir dir;
    dir.write("geta.tbl", "3F 3F\n41 41\n3013 3013\n", false);
    dir.write("eq.tbl", "3F 3F\nFF1D FF1D\n", false);
    dir.write("geta.set", cconvtest::subsetXml("GETASET", 2, "getatbl"));
    dir.write("eq.set", cconvtest::subsetXml("EQSET", 2, "eqtbl"));
    dir.write("geta.xml", cconvtest::charsetXml("GETA", "SAME", {"geta"}));
    dir.write("eq.xml", cconvtest::charsetXml("EQ", "SAME", {"eq"}));
    cconvtest::Engine engine;
    // Neither table has Z, so the single substitute falls back to 3F. The double one is left at 0
    // and is looked for as U+3013 first; EQ lacks that too and ends at U+FF1D. Both tables map
    // codes to themselves, so the codes equal the Unicode values.
    for (auto [name, dbl] : {std::pair<const char *, uint32_t>{"GETA", 0x3013}, {"EQ", 0xFF1D}}) {
        cconvContext ctx{};
        cconvDstOption dst{};
        dst.substitute = 1;
        dst.singleSubstitute = 'Z';
        EXPECT_EQ(cconvInitConvert(&ctx, &dst, name), 0) << name;
        EXPECT_EQ(ctx.singleSub.code, 0x3Fu) << name;
        EXPECT_EQ(ctx.doubleSub.code, dbl) << name;
    }
}

TEST(CconvUserSets, UserDefinedCharactersArriveAsGeta) {
    cconvtest::CharsetDir dir;
    dir.write("a.tbl", "41 41\n", false);
    dir.write("a.set", cconvtest::subsetXml("ASET", 1, "atbl"));
    dir.write("u.set",
              "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<name>USR</name>\n<codec bytenum=\"2\"/>\n"
              "<range>x</range>\n<defrange start=\"F040\" number=\"BC\"/>\n");
    std::string xml = cconvtest::charsetXml("WITHUSR", "SAME", {"a"}, "<!ENTITY uset SYSTEM \"u.set\">\n");
    // Puts the user-defined set in front of the closing tag; 10 is the length of "</charset>".
    xml.replace(xml.find("</charset>"), 10, "<eudcset>&uset;</eudcset>\n</charset>");
    dir.write("usr.xml", xml);
    dir.write("ucs.set", cconvtest::subsetXml("UCSALL", 4));
    dir.write("u8.xml", cconvtest::charsetXml("UTF-8", "UTF-8", {"ucs"}));
    cconvtest::Engine engine;
    cconvGroup *g = TheGroup(TheCreateNo("WITHUSR"));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(sizeArray(g->members), 2);
    // The static_cast checks nothing, so the member count is asserted first. The base set comes
    // first and the user-defined set second, and kind then confirms which one this is.
    auto *usr = static_cast<cconvBasic *>(g->members->items[1]);
    EXPECT_EQ(usr->kind, CCONV_SET_USER);
    EXPECT_EQ(usr->userStart, 0xF040);
    EXPECT_EQ(usr->userCount, 0xBC);
    Options opt;
    opt.src.bigEndian = 1;
    // F0 41 lies in the area F040 to F0FB and becomes U+3013. Its second byte is also the code of
    // A, so the pair has to be consumed whole; otherwise an extra A would appear.
    EXPECT_EQ(hex(convert("WITHUSR", "UTF-8", unhex("41 F0 41 41"), opt).out), "41 E3 80 93 41");
    // Past its area the code is nobody's.
    auto r = convert("WITHUSR", "UTF-8", unhex("F0 FC"), opt);
    // F040 plus BC hex codes ends at F0FB, so F0FC is the first code outside the area.
    EXPECT_EQ(r.states.front(), CCONV_INVALID);
}

}  // namespace

namespace {

TEST_F(Shipped, Ucs2InputEndingInsideAUnitWaitsForMore) {
    // The explicit length 3 keeps the NUL and cuts the second unit after B. The complete unit is
    // converted, and the odd byte gives CCONV_SHORT instead of being guessed at.
    auto r = convert("ISO-10646-UCS-2", "UTF-8", std::string("A\0B", 3));
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.state, CCONV_SHORT);
}

TEST_F(Shipped, ASubstituteTheEncoderRefusesEndsTheCharacter) {
    // An EUC-JP destination whose only set is JIS X 0201 Roman: the substitute
    // lands in that set, and the EUC writer cannot write it.
    cconvGroup *g = initGroup("EUCROMAN2", "constEUC-JP", "destEUC-JP");
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(addNameArray(g->members, 2002));
    // The group gets its member before it is registered; the conversion below then finds it by
    // name.
    ASSERT_TRUE(TheAddGroup(g));
    Options opt;
    opt.dst.substitute = 1;
    opt.dst.singleSubstitute = opt.dst.doubleSubstitute = '?';
    auto r = convert("UTF-8", "EUCROMAN2", "\xC3\xA9", opt);
    // U+00E9 is not in the set and its substitute is refused as well. The result is one unmappable
    // character with no output, not another try at substituting the substitute.
    EXPECT_EQ(r.states.front(), CCONV_UNMAPPABLE);
    EXPECT_EQ(r.out, "");
}

// A UTF-8 charset whose set leaves out the tag characters reads language tags.
TEST(CconvTags, TagsAreReadIntoTheCurrentLanguage) {
    cconvtest::CharsetDir dir;
    std::string table;
    // Maps 20 to 7F hex to themselves. A set that held the tag characters would treat them as
    // text, so the small table is what makes this charset read them as tags.
    for (unsigned c = 0x20; c < 0x80; ++c) {
        char line[32];
        std::snprintf(line, sizeof line, "%X %X\n", c, c);
        table += line;
    }
    dir.write("plain.tbl", table, false);
    dir.write("plain.set", cconvtest::subsetXml("PLAINSET", 4, "plaintbl"));
    dir.write("t8.xml", cconvtest::charsetXml("TAGGED8", "UTF-8", {"plain"}));
    dir.write("ucs.set", cconvtest::subsetXml("UCSALL", 4));
    dir.write("u16.xml", cconvtest::charsetXml("UTF-16", "UTF-16", {"ucs"}));
    cconvtest::Engine engine;
    const std::string tagEn = "\xF3\xA0\x80\x81\xF3\xA0\x81\xA5\xF3\xA0\x81\xAE";  // U+E0001 "en"
    std::string in = "A" + tagEn + "B";
    cconvContext ctx{};
    unsigned char out[64];
    cconvtest::attach(ctx, in.data(), int32_t(in.size()), out, 64);
    ASSERT_EQ(cconvInitConvert(&ctx, nullptr, "UTF-16"), 0);
    ASSERT_EQ(cconvChgCharset(&ctx, nullptr, "TAGGED8"), 0);
    EXPECT_EQ(cconvConvert(&ctx), 0);
    // The tag is taken out of the text: it sets currentLang, and just A and B reach the UTF-16
    // output.
    EXPECT_STREQ(ctx.currentLang, "en");
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out), ctx.outputPos)), "41 00 42 00");
    // A tag cut by the end of the input waits at its start.
    in = "A" + tagEn.substr(0, 8);
    ctx.input = reinterpret_cast<const unsigned char *>(in.data());
    ctx.inputLen = static_cast<int32_t>(in.size());
    ctx.inputPos = 0;
    ctx.outputPos = 0;
    EXPECT_EQ(cconvConvert(&ctx), CCONV_SHORT);
    EXPECT_EQ(ctx.inputPos, 1u);
    // Bad input inside a tag ends the tag there and moves on, so skipping
    // invalid input cannot loop.
    Options skip;
    skip.src.skipInvalid = 1;
    auto r = convert("TAGGED8", "UTF-16", "\xF3\xA0\x80\x81\xC3\xA9Z", skip);
    // The tag start is followed by U+00E9, which this set lacks. Tag start and bad character are
    // both passed over, and Z is converted normally.
    EXPECT_EQ(hex(r.out), "5A 00");
    EXPECT_EQ(r.state, 0);
    // A tag character outside a tag is invalid; a cancel tag ends with 13.
    r = convert("TAGGED8", "UTF-16", "\xF3\xA0\x81\xA5Z");
    EXPECT_EQ(r.states.front(), CCONV_INVALID);
    EXPECT_EQ(hex(r.out), "5A 00");
}

}  // namespace
