// Encoding detection over buffers of known text.
#include "dxcomm/cconv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copy of what detection reported. The name is a std::string, so comparisons look at the text and
// not at a pointer.
struct Seen {
    std::string name;
    int rc, xml, bom, big, sep, cls;
};

// The end field is an offset into the whole buffer, not a length counted from position. Detection
// must leave position as it was, which is checked here for all the tests.
Seen detect(const std::string &bytes, int position = 0) {
    cconvEncodeInfo info{};
    info.buffer = reinterpret_cast<const unsigned char *>(bytes.data());
    info.position = position;
    info.end = static_cast<int32_t>(bytes.size());
    int rc = cconvChkEncode(&info);
    EXPECT_EQ(info.position, position);
    return {info.name, rc, info.xml, info.bom, info.bigEndian, info.separator, info.textClass};
}

// Adds a zero high byte to each character. One extra NUL in front turns such text into big-endian:
// 3C 00 3F 00 becomes 00 3C 00 3F, as in the named big-endian case.
std::string le16(const std::string &ascii) {
    std::string s;
    for (char c : ascii) s += c, s += '\0';
    return s;
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

TEST(CconvDetect, MarksDeclarationsAndScores) {
    struct {
        const char *what;
        // Holds its length, because some of the samples contain NUL bytes and one starts with
        // them.
        std::string bytes;
        const char *name;
        // In these cases sep is 1 for CR LF, 2 for CR, 3 for LF, 4 for U+2028 and 0 for text with
        // no break. cls is 1 for the byte encodings and 4098 for UTF-16 and UCS-4.
        int xml, bom, big, sep, cls;
    } cases[] = {
        {"utf-8 mark", "\xEF\xBB\xBFline one\nline two\n", "UTF-8", 0, 1, 1, 3, 1},
        {"utf-16le mark", "\xFF\xFE" + le16("a\r\nb\r\n"), "UTF-16", 0, 1, 0, 1, 4098},
        {"ucs-4be mark", std::string("\0\0\xFE\xFF\0\0\0A", 8), "ISO-10646-UCS-4", 0, 1, 1, 0, 4098},
        {"ascii crlf", repeat("Plain text.\r\n", 20), "ISO-646IRV", 0, 0, 1, 1, 1},
        {"ascii lone cr", repeat("Plain text.\r", 20), "ISO-646IRV", 0, 0, 1, 2, 1},
        {"sjis", repeat("\x82\xA0\x82\xA2\x82\xA4 ", 30), "WINDOWS31J", 0, 0, 1, 0, 1},
        {"euc-jp", repeat("\xA4\xA2\xA4\xF3\xA4\xB7 ", 30), "EUC-JP", 0, 0, 1, 0, 1},
        {"euc-jp as kana", repeat("\xA4\xA2\xA4\xB7\xB0\xA1", 30), "ISO-8859-1", 0, 0, 1, 0, 1},
        {"xml shift_jis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<a/>", "Shift_JIS", 1, 0, 1, 3, 1},
        {"xml utf-16le", le16("<?xml version=\"1.0\"?>\r\n<a/>"), "UTF-16", 1, 0, 0, 1, 4098},
        {"xml utf-16be named", '\0' + le16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>").substr(0, 87),
         "UTF-16", 1, 0, 1, 0, 4098},
        {"utf-8 text", repeat("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC ", 30), "UTF-8", 0, 0, 1, 0, 1},
        {"one fc sequence", repeat("letters ", 40) + "\xFC\x80\x80\x80\x80\x80" + repeat("more ", 10), "ISO-646IRV",
         0, 0, 1, 0, 1},
        {"iso-2022-jp", repeat("\x1B$B$\"$$$&\x1B(B abc\n", 10), "ISO-2022-JP", 0, 0, 1, 3, 1},
        {"line separator", repeat("x\xE2\x80\xA8", 10), "UTF-8", 0, 0, 1, 4, 1},
    };
    for (auto &c : cases) {
        Seen s = detect(c.bytes);
        EXPECT_EQ(s.name, c.name) << c.what;
        EXPECT_EQ(s.rc, 1) << c.what;
        EXPECT_EQ(s.xml, c.xml) << c.what;
        EXPECT_EQ(s.bom, c.bom) << c.what;
        EXPECT_EQ(s.big, c.big) << c.what;
        EXPECT_EQ(s.sep, c.sep) << c.what;
        EXPECT_EQ(s.cls, c.cls) << c.what;
    }
}

TEST(CconvDetect, UnknownNulAndSpan) {
    Seen s = detect("");
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.name, "unknown");
    // A NUL rules out UTF-8, EUC-JP and Shift_JIS.
    s = detect(repeat("abc", 10) + std::string(1, '\0') + repeat("abc", 10));
    // Just the excluded names are checked; which name is reported instead is left open.
    for (const char *ruled : {"UTF-8", "EUC-JP", "WINDOWS31J", "ISO-646IRV", "ISO-8859-1"}) EXPECT_NE(s.name, ruled);
    // Only 2,048 bytes from the position count: Japanese after them changes nothing.
    std::string head = repeat("0123456789abcdef", 128);
    s = detect(head + repeat("\x82\xA0", 4000));
    EXPECT_EQ(s.name, "ISO-646IRV");
    // Starts past "xx", so the double-byte text is seen from its first lead byte.
    s = detect("xx" + repeat("\x82\xA0", 40), 2);
    EXPECT_EQ(s.name, "WINDOWS31J");
    EXPECT_EQ(cconvIsEndianAware("UTF-16"), 1);
    EXPECT_EQ(cconvIsEndianAware("ISO-10646-UCS-4"), 1);
    EXPECT_EQ(cconvIsEndianAware("UTF-8"), 0);
    // A null name is allowed and counts as not endian-aware.
    EXPECT_EQ(cconvIsEndianAware(nullptr), 0);
}

}  // namespace
