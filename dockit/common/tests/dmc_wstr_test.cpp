// Whole UCS-2 strings to and from Windows-31J, and opens by UCS-2 path.
#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_ucs2.h"

#include "cconv_support.h"
#include "cfb_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

// Checks the whole-string converters between UCS-2 and Windows-31J and the file opens built on
// such names. The first test runs without an Engine and expects 0 from both calls; the others keep
// one alive, because a wide path must be converted before the file can be found.
TEST(WholeStrings, NeedTheEngine) {
    std::u16string name = u"\u65E5\u672C";
    char out[16];
    EXPECT_EQ(DMC_ucs2sjisstr(out, reinterpret_cast<const uint16_t *>(name.c_str())), 0);
    EXPECT_EQ(DMC_FileWOpen(reinterpret_cast<const uint16_t *>(u"/tmp"), reinterpret_cast<const uint16_t *>(u"r")), 0);
}

TEST(WholeStrings, RoundTripWithTerminator) {
    cconvtest::Engine engine;
    ASSERT_EQ(engine.loaded(), 1);
    std::u16string text = u"\u65E5\u672C\u8A9E\u306E\u6587\u66F8 ABC \uFF71";
    size_t n = text.size();
    // Two bytes per character plus a terminator is the largest possible result. The 0x7F fill
    // shows how far the call wrote: 18 bytes of text, the terminator at 18, and index 19
    // untouched.
    std::string sjis(2 * n + 1, '\x7F');
    ASSERT_EQ(DMC_ucs2sjisstr(&sjis[0], reinterpret_cast<const uint16_t *>(text.c_str())), 1);
    EXPECT_EQ(std::strlen(sjis.c_str()), 18u);
    EXPECT_EQ(cconvtest::hex(sjis.substr(0, 18)), "93 FA 96 7B 8C EA 82 CC 95 B6 8F 91 20 41 42 43 20 B1");
    EXPECT_EQ(sjis[19], '\x7F');  // nothing beyond the terminator and the room
    std::u16string back(std::strlen(sjis.c_str()) + 1, u'\x7F');
    ASSERT_EQ(DMC_sjis2ucsstr(reinterpret_cast<uint16_t *>(&back[0]), sjis.c_str()), 1);
    // Building from c_str() stops at the written terminator and drops the unused fill behind it.
    EXPECT_EQ(std::u16string(back.c_str()), text);
    // Empty strings convert to their terminator.
    char empty[1] = {'x'};
    // The buffer has room for the terminator alone.
    EXPECT_EQ(DMC_ucs2sjisstr(empty, reinterpret_cast<const uint16_t *>(u"")), 1);
    EXPECT_EQ(empty[0], '\0');
}

TEST(WholeStrings, OpenByJapaneseName) {
    cconvtest::Engine engine;
    std::string dir = cfbtest::makeTempDir();
    std::string sjisName = dir + "/\x93\xFA\x96\x7B.txt";
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // the file is opened below.
    std::ofstream(sjisName) << "contents";
    std::u16string path;
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a
    // different code unit.
    for (char c : dir) path += static_cast<char16_t>(static_cast<unsigned char>(c));
    path += u"/\u65E5\u672C.txt";
    intptr_t f = DMC_FileWOpen(reinterpret_cast<const uint16_t *>(path.c_str()), reinterpret_cast<const uint16_t *>(u"rb"));
    ASSERT_NE(f, 0);
    char buf[16] = {};
    EXPECT_EQ(DMC_FileRead(buf, 1, 8, f), 8u);
    EXPECT_STREQ(buf, "contents");
    DMC_FileClose(f);
    DMC_XFILE *xf = DMC_X_FileWOpen(reinterpret_cast<const uint16_t *>(path.c_str()),
                                    reinterpret_cast<const uint16_t *>(u"rb"), 1);
    ASSERT_NE(xf, nullptr);
    EXPECT_EQ(xf->swap, 1);
    DMC_X_FileClose(xf);
    // A path of more than 255 bytes, or a mode of more than 7, is refused.
    std::u16string longPath = path.substr(0, path.rfind(u'/') + 1) + std::u16string(250, u'a');
    EXPECT_EQ(DMC_FileWOpen(reinterpret_cast<const uint16_t *>(longPath.c_str()), reinterpret_cast<const uint16_t *>(u"r")), 0);
    // The path is the good one from above, so the eight-character mode alone causes the refusal.
    EXPECT_EQ(DMC_FileWOpen(reinterpret_cast<const uint16_t *>(path.c_str()), reinterpret_cast<const uint16_t *>(u"rbbbbbbb")), 0);
    EXPECT_EQ(DMC_X_FileWOpen(reinterpret_cast<const uint16_t *>(longPath.c_str()), reinterpret_cast<const uint16_t *>(u"r"), 0), nullptr);
    cfbtest::removeTree(dir);
}

}  // namespace
