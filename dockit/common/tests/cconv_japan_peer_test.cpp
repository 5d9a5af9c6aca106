// The Japanese, Chinese and Korean charsets against Python's codecs, glibc's
// iconv and nkf, code by code.
#include "dxcomm/cconv.h"

#include "cconv_support.h"
#include "cfb_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string srcDir() {
    const char *s = std::getenv("KIVO_SRC");
    return s && *s ? s : DXCOMM_SOURCE_ROOT;
}

// The six JIS X 0208 codes that Windows-31J maps to other characters than
// JIS does (the kit follows Windows-31J), in Shift_JIS and EUC-JP form.
const char *kSjisDiffers = "8160,8161,817C,8191,8192,81CA";
const char *kEucDiffers = "A1C1,A1C2,A1DD,A1F1,A1F2,A2CC";

class CjkPeers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = cfbtest::makeTempDir() + "/";
        ASSERT_EQ(engine_.loaded(), 1);
    }
    void TearDown() override { cfbtest::removeTree(dir_); }
    // Runs a shell command on a file of ours; its output.
    std::string run(const std::string &cmd, const std::string &in) {
        std::ofstream(dir_ + "in", std::ios::binary) << in;
        std::string full = cmd + " < '" + dir_ + "in' > '" + dir_ + "out'";
        EXPECT_EQ(std::system(full.c_str()), 0) << full;
        return cfbtest::readFile(dir_ + "out");
    }
    std::string codes(const std::string &codec, const std::string &skip, long *count, const std::string &agree = "") {
        std::string cmd = "/usr/bin/python3 '" + srcDir() + "/dockit/common/tests/peer/cjk_codes.py' " + codec + " '" +
                          dir_ + "codes' '" + skip + "' " + agree + " > '" + dir_ + "count'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        *count = std::atol(cfbtest::readFile(dir_ + "count").c_str());
        return cfbtest::readFile(dir_ + "codes");
    }
    std::string python(const std::string &from, const std::string &to, const std::string &in) {
        return run("/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode(\"" + from +
                       "\").encode(\"" + to + "\"))'",
                   in);
    }
    std::string ours(const std::string &from, const std::string &to, const std::string &in) {
        cconvtest::Options opt;
        opt.src.bigEndian = 1;
        opt.dst.bigEndian = 1;
        opt.capacity = 1 << 20;
        auto r = cconvtest::convert(from, to, in, opt);
        EXPECT_EQ(r.state, 0) << from << " -> " << to;
        return r.out;
    }
    std::string dir_;
    cconvtest::Engine engine_;
};

TEST_F(CjkPeers, Windows31JAsCp932IconvAndNkf) {
    long count = 0;
    std::string sjis = codes("cp932", "", &count);
    EXPECT_EQ(count, 7724);
    std::string utf8 = ours("WINDOWS31J", "UTF-8", sjis);
    EXPECT_TRUE(utf8 == python("cp932", "utf-8", sjis));
    EXPECT_TRUE(utf8 == run("iconv -f CP932 -t UTF-8", sjis));
    EXPECT_TRUE(utf8 == run("nkf -S -w --cp932", sjis));
    // Back as iconv and nkf write it: a character of both the NEC-selected and
    // the IBM rows gets its IBM code (Python's cp932 keeps the NEC-selected one).
    std::string back = ours("UTF-8", "WINDOWS31J", utf8);
    EXPECT_TRUE(back == run("iconv -f UTF-8 -t CP932", utf8));
    EXPECT_TRUE(back == run("nkf -W -s --cp932", utf8));
    EXPECT_TRUE(python("cp932", "utf-8", back) == utf8);
}

TEST_F(CjkPeers, ShiftJisAsIconv) {
    long count = 0;
    // JIS X 0201 Roman puts yen and overline at 5C and 7E in iconv's table.
    std::string sjis = codes("shift_jis", std::string(kSjisDiffers) + ",5C,7E", &count);
    EXPECT_GT(count, 6800);
    std::string utf8 = ours("Shift_JIS", "UTF-8", sjis);
    EXPECT_TRUE(utf8 == run("iconv -f SHIFT_JIS -t UTF-8", sjis));
    EXPECT_TRUE(ours("UTF-8", "Shift_JIS", utf8) == sjis);
}

TEST_F(CjkPeers, EucJpAsPythonAndIconv) {
    long count = 0;
    std::string euc = codes("euc_jp", kEucDiffers, &count);
    EXPECT_GT(count, 12800);  // JIS X 0208, half-width kana and JIS X 0212
    std::string utf8 = ours("EUC-JP", "UTF-8", euc);
    EXPECT_TRUE(utf8 == python("euc_jp", "utf-8", euc));
    euc = codes("euc_jp", std::string(kEucDiffers) + ",8FA2B7", &count);
    EXPECT_TRUE(ours("EUC-JP", "UTF-8", euc) == run("iconv -f EUC-JP -t UTF-8", euc));
    // Fixed-width form: the same characters back and forth.
    std::string fix = ours("UTF-8", "EUC-JP-FIX", ours("EUC-JP", "UTF-8", euc));
    EXPECT_EQ(fix.size() % 2, 0u);
    EXPECT_TRUE(ours("EUC-JP-FIX", "EUC-JP", fix) == euc);
}

TEST_F(CjkPeers, Iso2022JpDecodesWithNkfAndIconv) {
    long count = 0;
    std::string text = codes("iso2022_jp", "", &count);
    EXPECT_GT(count, 6800);
    std::string jis = ours("UTF-8", "ISO-2022-JP", text);
    EXPECT_TRUE(run("iconv -f ISO-2022-JP -t UTF-8", jis) == text);
    // nkf reads three JIS codes as other characters (overline, em dash, yen);
    // the kit reads six others as Windows-31J does.
    text = codes("iso2022_jp", "2131,213D,216F", &count);
    jis = ours("UTF-8", "ISO-2022-JP", text);
    EXPECT_TRUE(run("nkf -J -w", jis) == text);
    text = codes("iso2022_jp", "2141,2142,215D,2171,2172,224C", &count);
    EXPECT_TRUE(ours("ISO-2022-JP", "UTF-8", ours("UTF-8", "ISO-2022-JP", text)) == text);
}

TEST_F(CjkPeers, ChineseAndKoreanAsIconv) {
    struct {
        const char *ours, *python, *iconv;
        long min;
    } cases[] = {{"ChineseGBK", "gbk", "GBK", 21000}, {"KoreanKSC", "cp949", "CP949", 17000}};
    for (auto &c : cases) {
        long count = 0;
        std::string bytes = codes(c.python, "", &count);
        EXPECT_GT(count, c.min) << c.ours;
        std::string utf8 = ours(c.ours, "UTF-8", bytes);
        EXPECT_TRUE(utf8 == run(std::string("iconv -f ") + c.iconv + " -t UTF-8", bytes)) << c.ours;
        EXPECT_TRUE(ours("UTF-8", c.ours, utf8) == bytes) << c.ours;
    }
    // Big5: where iconv and Python agree (they differ on 260 codes).
    long all = 0, count = 0;
    codes("big5", "", &all);
    std::string agreed = codes("big5", "", &count, "BIG5");
    EXPECT_EQ(all - count, 260);
    std::string utf8 = ours("ChineseBIG5", "UTF-8", agreed);
    EXPECT_TRUE(utf8 == run("iconv -f BIG5 -t UTF-8", agreed));
    EXPECT_TRUE(utf8 == python("big5", "utf-8", agreed));
}

}  // namespace
