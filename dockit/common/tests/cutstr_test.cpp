// Cutting converted text at the size limit on character boundaries.
#include "dxcomm/dmc_cutstr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks CutStr by the byte count it returns for a text, its length, a limit and a charset name. A
// table fixes single results across charset families, then a sweep over the limits of one mixed
// UTF-8 string checks the boundary rule itself. The tests share no state, and the length travels
// apart from the pointer, so rows may hold zero bytes.
struct Case {
    const char *what;
    std::string text;
    int limit;
    const char *charset;
    int expect;
};

TEST(CutStr, CasesTable) {
    // With limit 5 the cut would fall between the CR at index 4 and the LF at 5, so the expected
    // result drops back to 4. Text that ends in the CR keeps it. In the "utf-16 cr lf" row limit 7
    // first rounds down to 6, then the two-byte CR goes too, which gives 4.
    const std::string crlf = std::string("abcd\r\nef");
    const Case cases[] = {
        {"sjis two-byte char across the limit", "\x61\x62\x82\xA0", 3, "Shift_JIS", 2},
        {"sjis fits whole", "\x61\x62\x82\xA0", 4, "WINDOWS31J", 4},
        {"sjis half-width kana is one byte", "\xB1\xB2\xB3", 2, "Shift_JIS", 2},
        {"utf-8 three bytes, limit 2", "\xE3\x81\x82", 2, "UTF-8", 0},
        {"utf-8 after ascii", "a\xE3\x81\x82", 3, "UTF-8", 1},
        {"utf-8 lead FE is one byte", "\xFE\xFE", 1, "UTF-8", 1},
        {"euc-jp three-byte", "\x8F\xA2\xAF", 2, "EUC-JP", 0},
        {"euc-jp 8F then non-kana is two bytes", "\x8F\x41x", 2, "EUC-JP", 2},
        {"euc-jp kana 8E", "a\x8E\xB1", 2, "EUC-JP", 1},
        {"cr at 4, lf at 5, limit 5", crlf, 5, "Shift_JIS", 4},
        {"cr lf in single-byte", crlf, 5, "ISO8859-1", 4},
        {"cr lf with gbk", crlf, 5, "ChineseGBK", 4},
        {"cr lf at the very end stays", "abcd\r", 5, "UTF-8", 5},
        {"big5 by ten characters", "a\xA4\x40", 2, "ChineseBIG5x", 1},
        {"ksc", "\xB0\xA1\xB0\xA1", 3, "KoreanKSC", 2},
        {"utf-16 limit 7", std::string("a\0b\0c\0d\0", 8), 7, "UTF-16", 6},
        {"utf-16 cr lf", std::string("a\0b\0\r\0\n\0", 8), 7, "UTF-16", 4},
        {"utf-16 be cr lf", std::string("\0a\0b\0\r\0\n", 8), 6, "UTF-16BE", 4},
        {"ucs-2", std::string(10, 'x'), 5, "ISO-10646-UCS-2", 4},
        {"euc-jp-fix is 2-byte units", std::string(10, 'x'), 5, "EUC-JP-FIX", 4},
        {"ucs-4 units", std::string(12, 'x'), 11, "ISO-10646-UCS-4", 8},
        {"ucs-4 cr lf", std::string("\r\0\0\0\n\0\0\0", 8), 7, "ISO-10646-UCS-4", 0},
        {"ucs-4 cr lf dropped", std::string("abcd\r\0\0\0\n\0\0\0", 12), 8, "ISO-10646-UCS-4", 4},
        {"limit above length", "abc", 10, "Shift_JIS", 3},
        {"limit 0", "abc", 0, "Shift_JIS", 0},
        {"unknown charset keeps all", "abcdef", 2, "KOI8-R", 6},
        {"ascii 2022 cut like single-byte", "abcdef", 4, "ISO-2022-JP", 4},
        {"2022 escape that does not fit is cut whole", "ab\x1b$B\x30\x21", 5, "ISO-2022-JP", 2},
        {"2022 double-byte pairs", "\x1b$B\x30\x21\x30\x22", 6, "ISO-2022-JP", 5},
        {"2022 ascii return then cr lf", "\x1b$B\x30\x21\x1b(B\r\nx", 9, "ISO-2022-JP", 5},
        {"2022 plain cr lf", "ab\r\ncd", 3, "ISO-2022-JP", 2},
        {"2022 bad escape stops", "ab\x1bXYZW", 6, "ISO-2022-JP", 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CutStr(c.text.data(), int(c.text.size()), c.limit, c.charset), c.expect) << c.what;
    }
}

TEST(CutStr, NullCharsetAndNegativeLimit) {
    // A null charset is treated like the unknown name in the table: the limit has no effect and
    // all 3 bytes stay. A negative limit acts as 0.
    EXPECT_EQ(CutStr("abc", 3, 1, nullptr), 3);
    EXPECT_EQ(CutStr("abc", 3, -5, "UTF-8"), 0);
}

// Whatever the text, the cut never exceeds the limit or the length and
// never ends inside a UTF-8 character.
TEST(CutStr, Utf8CutsAreBoundaries) {
    std::string text;
    // Characters of three, two and one byte alternate, 101 bytes in all, so the sweep meets limits
    // inside both multi-byte forms.
    for (int i = 0; i < 50; ++i) text += (i % 3 == 0) ? "\xE3\x81\x82" : (i % 3 == 1 ? "\xC3\xA9" : "a");
    for (int limit = 0; limit <= int(text.size()) + 2; ++limit) {
        int q = CutStr(text.data(), int(text.size()), limit, "UTF-8");
        ASSERT_LE(q, limit);
        ASSERT_LE(q, int(text.size()));
        // Where q equals the length there is no next byte to test. Elsewhere a byte of the form
        // 10xxxxxx at q would mean that its character was split.
        if (q < int(text.size())) {
            ASSERT_NE(uint8_t(text[q]) & 0xC0, 0x80) << limit;
        }
    }
}

}  // namespace
