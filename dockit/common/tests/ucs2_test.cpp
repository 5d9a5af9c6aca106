// Shift_JIS <-> UCS-2 tables, character classes and UCS-2 strings.
#include "dxcomm/dmc_ucs2.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pairs that hold in both directions. The half-width katakana ends, 0xA1 and 0xDF, lie the same
// 0xFEC0 below their Unicode values.
TEST(SjisTables, MappingCases) {
    struct Case {
        unsigned sjis, ucs;
    } both[] = {
        {0x20, 0x20},     {0x5C, 0x5C},     {0x7E, 0x7E},     {0xA1, 0xFF61},   {0xDF, 0xFF9F},
        {0x8140, 0x3000}, {0x815C, 0x2015}, {0x815F, 0xFF3C}, {0x8160, 0xFF5E}, {0x8161, 0x2225},
        {0x817C, 0xFF0D}, {0x8191, 0xFFE0}, {0x8192, 0xFFE1}, {0x81CA, 0xFFE2}, {0x82A0, 0x3042},
        {0x889F, 0x4E9C}, {0xEAA4, 0x7199},
    };
    for (const Case &c : both) {
        EXPECT_EQ(DMC_sjistounicode(c.sjis), c.ucs) << std::hex << c.sjis;
        EXPECT_EQ(DMC_unicodetosjis(c.ucs), c.sjis) << std::hex << c.ucs;
    }
}

TEST(SjisTables, UnmappedAndOneWayCodes) {
    // Control codes, single bytes outside the two ranges, the NEC and IBM
    // rows and the user-defined area have no Unicode value.
    for (unsigned code : {0x00u, 0x05u, 0x1Fu, 0x7Fu, 0x80u, 0xA0u, 0xE0u, 0xFFu, 0x8740u, 0x879Cu, 0xED40u,
                          0xEEFCu, 0xFA40u, 0xFC4Bu, 0xF040u, 0xF9FCu})
        EXPECT_EQ(DMC_sjistounicode(code), 0) << std::hex << code;
    // Several of these are look-alikes of characters that do have a code. 0x8160 pairs with
    // 0xFF5E, so 0x301C gets none, and likewise 0x2212 beside 0xFF0D and 0x2016 beside 0x2225.
    for (unsigned ucs : {0x00u, 0x05u, 0x1Fu, 0xA5u, 0x2016u, 0x2212u, 0x301Cu, 0xE000u, 0xF8FFu})
        EXPECT_EQ(DMC_unicodetosjis(ucs), 0) << std::hex << ucs;
    // These convert in one direction. 0x203E gives 0x7E, but 0x7E goes back to 0x7E, so a round
    // trip can change the character.
    EXPECT_EQ(DMC_unicodetosjis(0x00AD), 0x2D);
    EXPECT_EQ(DMC_unicodetosjis(0x00B7), 0x8145);
    EXPECT_EQ(DMC_unicodetosjis(0x203E), 0x7E);
    EXPECT_EQ(DMC_sjistounicode(0x7E), 0x7E);
    // Only the low 16 bits of an argument count.
    EXPECT_EQ(DMC_unicodetosjis(0x13042), 0x82A0);
}

// Both tables are indexed by code less 0x20, so 0x82A0 sits at index 0x8280, and an entry of 0
// means no counterpart.
TEST(SjisTables, CountsAndInverse) {
    int j = 0, u = 0;
    for (int i = 0; i < DMC_CODE_TABLE_SIZE; ++i) {
        if (JmsToUcs[i]) {
            // The inverse check also proves that no two Shift_JIS codes share a Unicode value. The
            // Unicode side has three more entries, as many as the one-way codes tested above.
            ++j;
            EXPECT_EQ(UcsToJms[JmsToUcs[i] - 0x20], i + 0x20) << std::hex << i + 0x20;
        }
        if (UcsToJms[i]) ++u;
    }
    EXPECT_EQ(j, 7037);
    EXPECT_EQ(u, 7040);
}

// These tests return the code itself for a match and 0 otherwise, so a caller must not compare the
// result with 1.
TEST(CharClasses, ShiftJisSide) {
    EXPECT_EQ(DMC_isjis(0x8140), 0x8140);
    EXPECT_EQ(DMC_isjis(0x41), 0);
    EXPECT_EQ(DMC_isjis(0x8740), 0);
    EXPECT_EQ(DMC_isjis(0x81AD), 0);  // gap between ranges
    EXPECT_EQ(DMC_isjis(0xEAA4), 0xEAA4);
    EXPECT_EQ(DMC_isjis(0x9020), 0);  // low byte below 0x30
    // 0xA0 belongs to the single-byte class although DMC_sjistounicode has no value for it, so
    // class and mapping have to be asked separately.
    EXPECT_EQ(DMC_isank(0xA0), 0xA0);
    EXPECT_EQ(DMC_isank(0x20), 0x20);
    EXPECT_EQ(DMC_isank(0x7F), 0);
    EXPECT_EQ(DMC_isank(0xE0), 0);
}

// The four calls in the table answer 1 or 0, while those after the loop return the character, like
// the Shift_JIS ones.
TEST(CharClasses, Ucs2Side) {
    struct Case {
        unsigned c;
        int alnum, ascii, cntrl, digit;
    } cases[] = {
        {'A', 1, 1, 0, 0}, {'z', 1, 1, 0, 0}, {'5', 1, 1, 0, 1}, {' ', 0, 1, 0, 0},
        {0x1F, 0, 1, 1, 0}, {0x7F, 0, 1, 1, 0}, {0x80, 0, 0, 0, 0}, {0x3042, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DMC_isucs2alnum(c.c), c.alnum) << c.c;
        EXPECT_EQ(DMC_isucs2ascii(c.c), c.ascii) << c.c;
        EXPECT_EQ(DMC_isucs2cntrl(c.c), c.cntrl) << c.c;
        EXPECT_EQ(DMC_isucs2digit(c.c), c.digit) << c.c;
    }
    EXPECT_EQ(DMC_isucs2jis(0x3042), 0x3042);
    EXPECT_EQ(DMC_isucs2jis('A'), 0);
    EXPECT_EQ(DMC_isucs2ank('A'), 'A');
    // Half-width katakana counts as single-width here, just as 0xA1 is one byte in Shift_JIS.
    EXPECT_EQ(DMC_isucs2ank(0xFF61), 0xFF61);
    EXPECT_EQ(DMC_isucs2ank(0x3042), 0);
    EXPECT_EQ(DMC_isucs2zenhira(0x3042), 0x3042);
    EXPECT_EQ(DMC_isucs2zenhira(0x30A2), 0);
    EXPECT_EQ(DMC_isucs2zenkata(0x30A2), 0x30A2);
    EXPECT_EQ(DMC_isucs2zenkata(0x3042), 0);
}

// Comparisons give exactly -1, 0 or 1, not a difference of units.
TEST(Ucs2Strings, CopyCompareSearch) {
    const uint16_t abcd[] = {'a', 'b', 'c', 'd', 0}, abce[] = {'a', 'b', 'c', 'e', 0}, abc[] = {'a', 'b', 'c', 0};
    EXPECT_EQ(DMC_ucs2strlen(abcd), 4u);
    EXPECT_EQ(DMC_ucs2strncmp(abcd, abce, 3), 0);
    EXPECT_EQ(DMC_ucs2strncmp(abcd, abce, 4), -1);
    EXPECT_EQ(DMC_ucs2strncmp(abce, abcd, 4), 1);
    EXPECT_EQ(DMC_ucs2strncmp(abcd, abce, 0), 0);
    // The count runs past both strings, so the terminator of abc decides: 0 is less than 'd'.
    EXPECT_EQ(DMC_ucs2strncmp(abc, abcd, 9), -1);
    EXPECT_EQ(DMC_ucs2strcmp(abcd, abcd), 0);
    EXPECT_EQ(DMC_ucs2strcmp(abcd, abc), 1);
    EXPECT_EQ(DMC_ucs2strcmp(abc, abcd), -1);
    // Taken as signed, 0xFFFF would be -1 and sort before 'A'.
    const uint16_t hi[] = {0xFFFF, 0}, lo[] = {0x0041, 0};
    EXPECT_EQ(DMC_ucs2strcmp(hi, lo), 1);  // units compare unsigned

    uint16_t buf[8];
    // The filler shows which units a copy leaves alone.
    for (auto &u : buf) u = 'x';
    // Unlike strncpy, a copy cut off by the count still gets a terminator, so the target needs
    // room for count + 1 units. Here units 0 to 2 are written and unit 3 keeps its filler.
    EXPECT_EQ(DMC_ucs2strncpy(buf, abc, 2), buf);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 'b');
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[3], 'x');
    DMC_ucs2strcpy(buf, abc);
    // Three units plus four and the terminator fill all eight units of buf.
    DMC_ucs2strcat(buf, abcd);
    EXPECT_EQ(DMC_ucs2strlen(buf), 7u);
    EXPECT_EQ(DMC_ucs2strchr(buf, 'd'), buf + 6);
    EXPECT_EQ(DMC_ucs2strchr(buf, 'q'), nullptr);
    // strchr would find the terminator, but this search does not.
    EXPECT_EQ(DMC_ucs2strchr(buf, 0), nullptr);

    // The case calls change the string in place, so it cannot be const. The kana and the digit
    // must come through unchanged.
    uint16_t mixed[] = {'A', 'b', 0x3042, 'Z', '1', 0};
    DMC_ucs2strlwr(mixed);
    EXPECT_EQ(mixed[0], 'a');
    EXPECT_EQ(mixed[2], 0x3042);
    EXPECT_EQ(mixed[3], 'z');
    DMC_ucs2strupr(mixed);
    EXPECT_EQ(mixed[1], 'B');
    EXPECT_EQ(mixed[4], '1');
}

}  // namespace
