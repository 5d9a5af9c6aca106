// Text of ASCII, Latin-1, CJK and astral characters converted between the
// Unicode forms and Latin-1 byte for byte as glibc's iconv and Python's
// codecs (Debian's python3) convert it.
#include "dxcomm/cconv.h"

#include "cconv_support.h"
#include "cfb_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares the engine with iconv and Python by converting the same text with each and checking the
// bytes for equality. Seeded random text is built as UTF-8, saved in a temporary directory for the
// two programs and handed to the engine in memory; their output is read back as strings and also
// serves as input for the way back. The last test builds UTF-16 units by hand to place NULs where
// skipping a single byte would lose alignment. Running all this takes a shell, iconv and
// /usr/bin/python3.
std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// About `bytes` of UTF-8; latin1Only keeps to U+0001..U+00FF.
std::string sample(size_t bytes, bool latin1Only, unsigned seed) {
    // A fixed seed gives the same text on every run, so a mismatch can be repeated.
    std::mt19937 rng(seed);
    struct Range {
        uint32_t lo, hi;
    };
    // NUL and the surrogates U+D800 to U+DFFF are left out: the engine skips the one, and the
    // peers refuse the others. Ranges are picked evenly whatever their size, so the lone newline
    // is about one draw in ten.
    const Range all[] = {{0x20, 0x7E}, {0x0A, 0x0A}, {0xA0, 0xFF}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},
                         {0x3040, 0x30FF}, {0xFF01, 0xFF60}, {0x1F300, 0x1F64F}, {0x20000, 0x2A6DF}, {0x01, 0x1F}};
    const Range latin[] = {{0x20, 0x7E}, {0x0A, 0x0A}, {0x0D, 0x0D}, {0xA0, 0xFF}, {0x80, 0x9F}, {0x01, 0x1F}};
    std::string s;
    while (s.size() < bytes) {
        // The divisors 6 and 10 must match the lengths of the two tables above.
        const Range &r = latin1Only ? latin[rng() % 6] : all[rng() % 10];
        // The + 1 makes hi reachable. The loop ends on a whole character, up to three bytes past
        // the size asked for.
        s += utf8(r.lo + rng() % (r.hi - r.lo + 1));
    }
    return s;
}

class Peers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = cfbtest::makeTempDir() + "/";
        ASSERT_EQ(engine_.loaded(), 1);
    }
    // Runs even when the check in SetUp fails, so the directory is removed then too.
    void TearDown() override { cfbtest::removeTree(dir_); }
    void save(const std::string &name, const std::string &data) {
        // The temporary stream closes at the end of the statement, so the data is written out
        // before a command opens the file.
        std::ofstream(dir_ + name, std::ios::binary) << data;
    }
    std::string iconv(const std::string &from, const std::string &to, const std::string &file) {
        std::string out = dir_ + "iconv.out";
        std::string cmd = "iconv -f " + from + " -t " + to + " '" + dir_ + file + "' > '" + out + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return cfbtest::readFile(out);
    }
    std::string python(const std::string &from, const std::string &to, const std::string &file) {
        std::string out = dir_ + "python.out";
        // With -c, argv[0] is the option itself, so the file, the two codecs and the output path
        // are argv[1] to argv[4]. The script uses double quotes inside because the shell holds it
        // in single quotes.
        std::string cmd = "/usr/bin/python3 -c 'import sys; d=open(sys.argv[1],\"rb\").read().decode(sys.argv[2]);"
                          " open(sys.argv[4],\"wb\").write(d.encode(sys.argv[3]))' '" +
                          dir_ + file + "' " + from + " " + to + " '" + out + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return cfbtest::readFile(out);
    }
    std::string ours(const std::string &from, bool srcBig, const std::string &to, bool dstBig, const std::string &in) {
        cconvtest::Options opt;
        opt.src.bigEndian = srcBig;
        opt.dst.bigEndian = dstBig;
        opt.capacity = 1 << 20;
        auto r = cconvtest::convert(from, to, in, opt);
        EXPECT_EQ(r.state, 0) << from << " -> " << to;
        return r.out;
    }
    std::string dir_;
    cconvtest::Engine engine_;
};

// One encoding in the terms of the three converters. The engine takes the byte order as a flag,
// while the others carry it in the codec name.
struct Form {
    const char *ours;
    bool big;
    const char *iconv;
    const char *python;
};

// The byte order is spelled out for the peers, since their plain UTF-16 would write a byte order
// mark. UCS-2 has no row because the sample holds characters beyond U+FFFF.
const Form kForms[] = {
    {"UTF-16", false, "UTF-16LE", "utf-16-le"},
    {"UTF-16", true, "UTF-16BE", "utf-16-be"},
    {"ISO-10646-UCS-4", true, "UCS-4BE", "utf-32-be"},
    {"ISO-10646-UCS-4", false, "UCS-4LE", "utf-32-le"},
};

TEST_F(Peers, UnicodeFormsMatchIconvAndPython) {
    const std::string text = sample(2u << 20, false, 7);
    save("text.utf8", text);
    for (const Form &f : kForms) {
        std::string mine = ours("UTF-8", false, f.ours, f.big, text);
        std::string theirs = iconv("UTF-8", f.iconv, "text.utf8");
        // A different length ends the test at once; the comparisons below use EXPECT_TRUE so that
        // a mismatch does not print megabytes of text.
        ASSERT_EQ(mine.size(), theirs.size()) << f.iconv;
        EXPECT_TRUE(mine == theirs) << f.iconv;
        EXPECT_TRUE(mine == python("utf-8", f.python, "text.utf8")) << f.python;
        save("text.form", theirs);
        std::string back = ours(f.ours, f.big, "UTF-8", false, theirs);
        EXPECT_TRUE(back == text) << f.iconv << " -> UTF-8";
        EXPECT_TRUE(back == iconv(f.iconv, "UTF-8", "text.form")) << f.iconv;
        // Between two forms without UTF-8 in the middle.
        std::string le = ours(f.ours, f.big, "UTF-16", false, theirs);
        EXPECT_TRUE(le == python(f.python, "utf-16-le", "text.form")) << f.python << " -> utf-16-le";
    }
}

TEST_F(Peers, Latin1MatchesIconvAndPython) {
    const std::string text = sample(2u << 20, true, 11);
    save("latin.utf8", text);
    std::string mine = ours("UTF-8", false, "ISO8859-1", true, text);
    std::string theirs = iconv("UTF-8", "ISO-8859-1", "latin.utf8");
    EXPECT_EQ(mine.size(), theirs.size());
    EXPECT_TRUE(mine == theirs);
    EXPECT_TRUE(mine == python("utf-8", "latin-1", "latin.utf8"));
    save("latin.bin", theirs);
    EXPECT_TRUE(ours("ISO8859-1", true, "UTF-8", false, theirs) == text);
    EXPECT_TRUE(ours("ISO-8859-1", true, "UTF-16", true, theirs) == python("latin-1", "utf-16-be", "latin.bin"));
    EXPECT_TRUE(ours("ISO8859-1", true, "ISO-10646-UCS-2", false, theirs) == iconv("ISO-8859-1", "UCS-2LE", "latin.bin"));
}

// A NUL unit in UTF-16 input is no character for the engine: it is skipped
// whole, and what follows converts as iconv converts it (iconv keeps the NUL,
// so its output is compared without NUL bytes).
TEST_F(Peers, NulUnitsInUtf16InputAreSkippedWhole) {
    struct {
        const char *name;
        std::vector<uint32_t> text;
        bool latin1;  // fits Latin-1: also converted to it
        bool astral;  // needs surrogates: UTF-16 source only
    } cases[] = {
        {"inside ASCII", {'A', 0, 'B', 'C'}, true, false},
        {"leading and trailing", {0, 'x', 'y', 0}, true, false},
        {"run of three", {'a', 0, 0, 0, 'b'}, true, false},
        {"before Latin-1", {'n', 0, 0xE9, 0, 0xFF, 0xA0}, true, false},
        {"before a unit with a zero low byte", {0, 0x4E00, 0, 0x0100, 'z'}, false, false},
        {"before a unit with a zero high byte", {0x3042, 0, 0x00FC, 0, 0x2000, '.'}, false, false},
        {"only NULs", {0, 0, 0, 0}, true, false},
        {"around a surrogate pair", {'q', 0, 0x1F600, 0, 0x20000, 'r'}, false, true},
    };
    struct {
        const char *ours;
        const char *iconv;
    } dsts[] = {{"UTF-8", "UTF-8"}, {"ISO8859-1", "ISO-8859-1"}};
    for (const auto &c : cases) {
        for (bool big : {false, true}) {
            std::string in, clean;  // clean: the same text without its NULs
            for (uint32_t cp : c.text) {
                std::vector<uint32_t> units;
                if (cp > 0xFFFF) {
                    // 0x1F600 becomes 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. The low
                    // half needs no subtraction, as 0x10000 has no bits in the low ten.
                    units = {0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + (cp & 0x3FF)};
                } else {
                    units = {cp};
                }
                for (uint32_t u : units) {
                    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
                    std::string unit = big ? std::string{hi, lo} : std::string{lo, hi};
                    in += unit;
                    if (cp) clean += unit;
                }
            }
            const char *form = big ? "UTF-16BE" : "UTF-16LE";
            save("nul.in", in);
            for (const char *src : {"UTF-16", "ISO-10646-UCS-2"}) {
                if (c.astral && std::string(src) != "UTF-16") continue;
                for (const auto &d : dsts) {
                    if (!c.latin1 && std::string(d.ours) != "UTF-8") continue;
                    cconvtest::Options opt;
                    opt.src.bigEndian = big;
                    opt.src.skipInvalid = 1;
                    opt.dst.bigEndian = 1;
                    auto r = cconvtest::convert(src, d.ours, in, opt);
                    std::string where = std::string(c.name) + ": " + src + " " + form + " -> " + d.ours;
                    EXPECT_EQ(r.state, 0) << where;
                    std::string theirs = iconv(form, d.iconv, "nul.in");
                    // Dropping zero bytes is exact here: in UTF-8 and Latin-1 a zero byte comes
                    // from U+0000 and nothing else. It would not be for a UTF-16 destination.
                    theirs.erase(std::remove(theirs.begin(), theirs.end(), '\0'), theirs.end());
                    EXPECT_EQ(cconvtest::hex(r.out), cconvtest::hex(theirs)) << where;
                    // The text must convert as if the NULs had never been there. In the
                    // little-endian bytes 00 00 00 4E, dropping one byte instead of two would
                    // shift the units that follow.
                    EXPECT_EQ(r.out, cconvtest::convert(src, d.ours, clean, opt).out) << where;
                }
            }
        }
    }
}

}  // namespace
