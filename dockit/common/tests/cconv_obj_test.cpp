// Engine records and helpers: charset numbers, hexadecimal and path helpers,
// pointer arrays, the context layout the filters rely on, and the process
// registry's life.
#include "dxcomm/cconv_engine.h"

#include "cconv_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

namespace {

// Pins down the engine's small helpers and its registry: number parsing, path splitting, pointer
// and range arrays, byte order and structure offsets. The helper tests need no engine and release
// what they create with the matching term call or DMC_free. The registry test does need one, and
// shows that startProcess and endProcess are counted: the charsets stay registered while a nested
// start is still open.
TEST(CconvHelpers, CharsetNumbers) {
    struct {
        const char *name;
        uint32_t number;
    } cases[] = {{"AB", 4000 + 65 * 1 + 66 * 2}, {"", 4000},         {"Shift_JIS", 1001}, {"WINDOWS31J", 1002},
                 {"UTF-8", 1006},               {"KoreanKSC", 5002}, {"\xFF", 4255},     {"ab", 4000 + 97 + 98 * 2}};
    // Names outside the fixed list get 4000 plus the sum of their bytes, each times its one-based
    // position, so AB gives 4000 + 65 + 132 = 4197. Bytes count as unsigned: 0xFF adds 255 where a
    // signed char would subtract 1.
    for (auto &c : cases) EXPECT_EQ(TheCreateNo(c.name), c.number) << c.name;
    EXPECT_NE(TheCreateNo("shift_jis"), 1001u);  // names match exactly
}

TEST(CconvHelpers, NumbersAndText) {
    EXPECT_EQ(xatoi("  1f"), 0x1Fu);
    EXPECT_EQ(xatoi("\t 8140 3000"), 0x8140u);
    // Parsing stops at the first character that is no hexadecimal digit, here the x, so a 0x
    // prefix yields zero.
    EXPECT_EQ(xatoi("0x10"), 0u);
    EXPECT_EQ(xatoi("123456789"), 0x23456789u);  // wraps: the last eight digits count
    char buf[16];
    EXPECT_STREQ(itoHex(0x3013, buf), "3013");
    EXPECT_STREQ(itoHex(0x20B9F, buf), "20B9F");
    EXPECT_STREQ(itoHex(0, buf), "");
    EXPECT_STREQ(itoDec(134047, buf), "134047");
    EXPECT_STREQ(itoDec(0, buf), "");
    const char *s = "a/b/";
    EXPECT_EQ(_right(s, '/'), s + 3);
    EXPECT_EQ(_right("abc", '/'), nullptr);
    EXPECT_EQ(_right("", '/'), nullptr);
    char low[] = "ISO8859-1.XML";
    // The return value points at the terminator, 13 characters in, and not at the start of the
    // text.
    EXPECT_EQ(byteLow(low), low + 13);
    EXPECT_STREQ(low, "iso8859-1.xml");
    uint32_t *u = ASCIItoUCS4("ab", 2);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u[0], 'a');
    EXPECT_EQ(u[2], 0u);
    char *back = UCS4toASCII(u, 2);
    EXPECT_STREQ(back, "ab");
    DMC_free(u);
    DMC_free(back);
}

TEST(CconvHelpers, SplitAndMergePaths) {
    struct {
        const char *path, *root, *dir, *base, *ext;
    } cases[] = {
        {"/opt/cs/euc-jp.xml", "/", "opt/cs/", "euc-jp", ".xml"},
        {"euc-jp.xml", "", "", "euc-jp", ".xml"},
        {"tables/a.b.tbl", "", "tables/", "a.b", ".tbl"},
        {"noext", "", "", "", "noext"},
        {"dir/.hidden", "", "dir/", "", ".hidden"},
        {"C:\\cs\\x.xml", "C:", "\\cs\\", "x", ".xml"},
    };
    // The four parts join back into the path with nothing added, so separators have to stay with
    // their part: the slash with the directory, the dot with the extension. A name without a dot
    // goes wholly into the extension.
    for (auto &c : cases) {
        cconvPathParts p;
        splitPath(c.path, &p);
        EXPECT_STREQ(p.root, c.root) << c.path;
        EXPECT_STREQ(p.dir, c.dir) << c.path;
        EXPECT_STREQ(p.base, c.base) << c.path;
        EXPECT_STREQ(p.ext, c.ext) << c.path;
        char merged[4 * CCONV_NAME_LEN];
        EXPECT_STREQ(mergePath(merged, &p), c.path);
    }
}

TEST(CconvHelpers, PointerArrays) {
    cconvArray *a = initArray();
    ASSERT_NE(a, nullptr);
    int x = 0, y = 0;
    EXPECT_EQ(addArray(a, nullptr), 0);
    EXPECT_EQ(addArray(a, &x), 1);
    EXPECT_EQ(getArray(a, 0), &x);
    EXPECT_EQ(getArray(a, 1), nullptr);
    EXPECT_EQ(getArray(a, -1), nullptr);
    EXPECT_EQ(delArray(a, 1), 0);
    EXPECT_EQ(delArray(a, 0), 1);
    EXPECT_EQ(sizeArray(a), 0);
    EXPECT_EQ(a->items, nullptr);
    for (unsigned i = 0; i < CCONV_ARRAY_MAX; ++i) ASSERT_EQ(addArray(a, &x), static_cast<int>(i + 1));
    EXPECT_EQ(addArray(a, &y), 0);  // 65,535 items: full
    EXPECT_EQ(sizeArray(a), CCONV_ARRAY_MAX);
    EXPECT_EQ(delArray(a, 0), 1);
    EXPECT_EQ(addArray(a, &y), static_cast<int>(CCONV_ARRAY_MAX));
    // Removing index 0 moved the others down, so the new item sits in the last slot.
    EXPECT_EQ(getArray(a, CCONV_ARRAY_MAX - 1), &y);
    // Frees the array and not its items, which here are locals.
    termArray(a);
    EXPECT_EQ(sizeArray(nullptr), 0);
}

TEST(CconvHelpers, RangesAndWords) {
    cconvRangeList *r = initLimitArray();
    ASSERT_TRUE(addLimitArray(r, initLimit(0x20, 0x7E)));
    // Both ends of a range belong to it, so a single code is a range with equal ends.
    ASSERT_TRUE(addLimitArray(r, initLimit(0xA1, 0xA1)));
    EXPECT_EQ(findLimitArray(r, 0x1F), nullptr);
    ASSERT_NE(findLimitArray(r, 0x41), nullptr);
    EXPECT_EQ(findLimitArray(r, 0xA1)->first, 0xA1u);
    EXPECT_EQ(findLimitArray(r, 0x80), nullptr);
    termLimitArray(r);
    cconvArray *list = initArray();
    cconvRW *rw = initRW(7, 1, 2, 3);
    addArray(list, rw);
    EXPECT_EQ(findRWArray(list, 7), rw);
    // The lookup goes by the first number given to initRW; the 1 stored as another field does not
    // match.
    EXPECT_EQ(findRWArray(list, 1), nullptr);
    termRW(rw);
    termArray(list);
    uint32_t v;
    EXPECT_EQ(getFile(0, &v, 4), 0);  // no work file: the paged store moves nothing
    EXPECT_EQ(putFile(0, 1, 4), 0);
}

TEST(CconvHelpers, ByteOrder) {
    unsigned char b[4];
    putEndian(1, b, 0x12345678, 4);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(getEndian(0, b, 4), 0x78563412u);
    putEndian(0, b, 0xABCD, 2);
    EXPECT_EQ(b[0], 0xCD);
    // getMem reads big-endian: the bytes CD AB become 0xCDAB, although the value stored was
    // 0xABCD.
    EXPECT_EQ(getMem(b, 2), 0xCDABu);
}

// Filters keep the context on their stack and compile against this layout.
TEST(CconvLayout, OptionBlocksAndContext) {
    EXPECT_EQ(sizeof(cconvSrcOption), 12u);
    EXPECT_EQ(sizeof(cconvDstOption), 288u);
    EXPECT_EQ(offsetof(cconvDstOption, language), 16u);
    EXPECT_EQ(offsetof(cconvDstOption, charRef), 284u);
    // The offsets assume eight-byte pointers, which is why inputPos follows input at 8 and
    // outputPos follows output at 32.
    EXPECT_EQ(offsetof(cconvContext, input), 0u);
    EXPECT_EQ(offsetof(cconvContext, inputPos), 8u);
    EXPECT_EQ(offsetof(cconvContext, inputLen), 12u);
    EXPECT_EQ(offsetof(cconvContext, inputChars), 16u);
    EXPECT_EQ(offsetof(cconvContext, output), 24u);
    EXPECT_EQ(offsetof(cconvContext, outputPos), 32u);
    EXPECT_EQ(offsetof(cconvContext, outputCap), 36u);
    EXPECT_EQ(offsetof(cconvContext, state), 44u);
}

TEST(CconvRegistry, EnumeratesAndOutlivesNestedStarts) {
    cconvtest::Engine engine;  // the build's charsets
    ASSERT_EQ(engine.loaded(), 1);
    std::set<std::string> names;
    char name[CCONV_NAME_LEN];
    int i = 0;
    while (cconvEnumGroup(i, name)) {
        names.insert(name);
        ++i;
    }
    // The enumeration ends at the first 0, so i is now the number of registered charsets.
    EXPECT_EQ(i, sizeArray(TheGroupArray()));
    for (const char *want : {"ISO8859-1", "ISO-8859-1", "ISO-646IRV", "ISO-10646-UCS-2", "ISO-10646-UCS-4", "UTF-16",
                             "UTF-8"})
        EXPECT_EQ(names.count(want), 1u) << want;
    EXPECT_EQ(cconvEnumGroup(i, name), 0);
    EXPECT_EQ(cconvEnumGroup(-1, name), 0);
    EXPECT_EQ(cconvEnumGroup(0, nullptr), 0);
    // The two Latin-1 names share one basic set.
    EXPECT_EQ(TheGroup(TheCreateNo("ISO8859-1"))->members->items[0],
              TheGroup(TheCreateNo("ISO-8859-1"))->members->items[0]);
    ASSERT_EQ(startProcess(), 1);
    ASSERT_EQ(startProcess(), 1);
    endProcess();
    // Two starts stand against one end here; the second end comes at the close of the test.
    EXPECT_EQ(cconvEnumGroup(0, name), 1);  // still registered
    EXPECT_EQ(cconvLoadRule(), 1);          // again: nothing new, no harm
    EXPECT_EQ(sizeArray(TheGroupArray()), i);
    endProcess();
}

}  // namespace
