// The helpers the office text filters share.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxslides/ppt_common.h"

namespace {

// The directory carries the process id, so two runs at the same time do not share files. The
// result of mkdir is ignored because later calls in one run find the directory already there. Only
// the path is built; the file itself is left to the caller.
std::string tempPath(const char *leaf) {
    const char *t = std::getenv("TMPDIR");
    std::string dir = std::string(t ? t : "/tmp") + "/pptcommon." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir + "/" + leaf;
}

// A path that cannot be opened gives an empty string, the same as an empty file, so a test that
// must tell the two apart checks existence as well.
std::string slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The second argument picks the byte order: 0 reads as the host does, 1 reads swapped. The
// expected values come from memcpy on this host, so the test holds on either kind of machine.
TEST(PptCommon, ByteOrderReaders) {
    const unsigned char b[4] = {0x01, 0x02, 0x03, 0x04};
    uint16_t hostW;
    uint32_t hostD;
    std::memcpy(&hostW, b, 2);
    std::memcpy(&hostD, b, 4);
    EXPECT_EQ(PPTGetWord(b, 0), hostW);
    EXPECT_EQ(PPTGetDWord(b, 0), hostD);
    // The operands widen to int, so the cast has to cut the sum back to 16 bits. On a
    // little-endian host 0x0201 gives 0x020102, which the cast makes 0x0102.
    EXPECT_EQ(PPTGetWord(b, 1), uint16_t(hostW >> 8 | hostW << 8));
    EXPECT_EQ(PPTGetDWord(b, 1), __builtin_bswap32(hostD));
    // Little-endian bytes read on this host with the host test's answer.
    EXPECT_EQ(PPTGetWord(b, IsCPUBigEndian()), 0x0201);
    // On a little-endian host the flag is 0 and the bytes are read as they lie; on a big-endian
    // host it is 1 and the swap turns 0x01020304 into the same 0x04030201.
    EXPECT_EQ(PPTGetDWord(b, IsCPUBigEndian()), 0x04030201u);
    EXPECT_EQ(IsCPUBigEndian(), __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0);
}

// Where bits compete, the lower one wins: 0x30 gives line end 2 although 0x20 alone gives 3, and
// 0x3000 sets objs but not refuse. The bits of 0xC000 count only beside 0x1000, as the rows 0xC000
// and 0xD000 show.
TEST(PptCommon, OptionWord) {
    struct Case {
        uint32_t option;
        uint32_t want[kFlagCount];
    } cases[] = {
        // tags objs refuse caller cont limit markers body bit27 lineEnd
        {0x0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {0x8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {0x30, {0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {0x20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
        {0xC0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 4}},
        {0x80, {0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
        {0x3000, {0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
        {0x2000, {0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        {0xC000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {0xD000, {0, 1, 0, 1, 1, 0, 0, 0, 0, 1}},
        {0x2 | 0x40000 | 0x80000 | 0x400000 | 0x8000000, {1, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        uint32_t f[kFlagCount];
        // The fill matches no expected value, so a word that TransOption leaves unwritten fails
        // the comparison instead of passing as a lucky 0.
        std::memset(f, 0xAB, sizeof f);
        TransOption(f, c.option);
        for (int i = 0; i < kFlagCount; ++i) EXPECT_EQ(f[i], c.want[i]) << std::hex << c.option << " word " << i;
    }
}

// Four codes are translated and others pass through as they are. 866 lies between translated codes
// and stays 866, so the mapping cannot be turned into a range.
TEST(PptCommon, OutcomeCodes) {
    const int cases[][2] = {{863, 23}, {864, 12}, {865, 3002}, {867, 3003}, {866, 866}, {0, 0}, {3005, 3005}};
    for (const auto &c : cases) EXPECT_EQ(TransErrorCode(c[0]), c[1]) << c[0];
}

// The low byte comes first whatever the host's order, because shifts and masks work on the value
// and not on memory. The braces build the string from two chars, so a zero byte is kept.
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); }

// The record is a table of 6-byte properties followed by the text. Bits 4 to 11 of the header word
// give the number of properties, so 0x23 means two of them and text from byte 12. The value of
// property 0xC0 is the text's length in bytes.
TEST(PptCommon, WordArtText) {
    auto prop = [](uint16_t id, int32_t v) { return le16(id) + le32(uint32_t(v)); };
    const std::string text = "W\0A\0\0\0";  // the terminating unit counts
    struct Case {
        const char *what;
        uint16_t header;
        std::string body;
        int rc;
        // Compared only when rc is 0; the 0 in the failing rows is a filler.
        uint32_t length;
    } cases[] = {
        {"two properties, text after them", 0x23, prop(0x4104, 7) + prop(0xC0, 6) + std::string("W\0A\0\0\0", 6), 0, 6},
        {"id counts by its low 12 bits", 0x13, prop(0x40C0, 2) + std::string("Zz", 2), 0, 2},
        {"header word 0", 0x0, prop(0xC0, 2) + "ab", 1, 0},
        {"no text property", 0x13, prop(0x181, 2) + "ab", 1, 0},
        {"negative length", 0x13, prop(0xC0, -1) + "ab", 1, 0},
        {"over 512 bytes", 0x13, prop(0xC0, 600) + std::string(600, 'x'), 1, 0},
        {"exactly 512 bytes", 0x13, prop(0xC0, 512) + std::string(512, 'x'), 0, 512},
        {"table reaches the record end", 0x23, prop(0xC0, 0) + prop(1, 0), 1, 0},
        {"text runs past the record", 0x23, prop(0xC0, 8) + prop(1, 0) + "abc", 1, 0},
    };
    for (const Case &c : cases) {
        // As large as the longest text accepted: the row with 512 bytes fills it completely and
        // the one with 600 is refused.
        unsigned char out[512];
        std::memset(out, 0xEE, sizeof out);
        // Goes in as the size of the record body and comes back as the byte length of the text.
        uint32_t len = uint32_t(c.body.size());
        int rc = GetArtWord(c.header, reinterpret_cast<const unsigned char *>(c.body.data()), out, &len);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc == 0) {
            EXPECT_EQ(len, c.length) << c.what;
            size_t n = ((c.header >> 4) & 0xFF) * 6u;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), c.body.substr(n, len)) << c.what;
        } else {
            // One byte is enough to look at, since no failing row has text that starts with 0xEE.
            EXPECT_EQ(out[0], 0xEE) << c.what << ": nothing copied";
        }
    }
}

class LimitedWrite : public ::testing::Test {
protected:
    // Runs once for the fixture, before its first test. The rules are loaded only after
    // startProcess has succeeded.
    static void SetUpTestSuite() { ASSERT_TRUE(startProcess() && cconvLoadRule()); }
};

// The limit counts bytes, but the cut falls back to the last whole character. With limit 10 and
// three-byte characters 9 bytes are kept; with limit 4 "abc" is kept, because the fourth byte
// would be a CR without its LF.
TEST_F(LimitedWrite, CutsOnCharacterBoundariesAndRefusesLaterWrites) {
    struct Case {
        const char *charset;
        std::string block;
        uint32_t limit;
        std::string kept;
    } cases[] = {
        // Eight UCS-2 characters into ten bytes: five whole characters.
        {"ISO-10646-UCS-2", std::string("\0A\0B\0C\0D\0E\0F\0G\0H", 16), 10, std::string("\0A\0B\0C\0D\0E", 10)},
        // Three-byte characters: three of them fit ten bytes.
        {"UTF-8", "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\xE3\x81\x88", 10, "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86"},
        // A CR LF pair is never split.
        {"ISO8859-1", "abc\r\ndef", 4, "abc"},
    };
    for (const Case &c : cases) {
        std::string path = tempPath("limit.out");
        // The braces zero the counters and the reached mark, which the writes below build on.
        DxLimitedOutput out{};
        out.file = DMC_FileOpen(path.c_str(), "wb");
        ASSERT_TRUE(out.file);
        out.on = 1;
        out.limit = c.limit;
        out.charset = c.charset;
        DMC_TXCONTEXT shared{};
        out.shared = &shared;
        EXPECT_EQ(DxLimitedWrite(&out, c.block.data(), 1, c.block.size()), 3005) << c.charset;
        // In the UTF-8 case 9 of 10 bytes are used and "x" would fit. It is still refused, because
        // a reached limit stays reached and later text must not appear after a gap.
        EXPECT_EQ(DxLimitedWrite(&out, "x", 1, 1), 3005) << c.charset;
        EXPECT_EQ(out.reached, 1);
        EXPECT_EQ(shared.written, uint32_t(c.kept.size()));
        // Closed before the file is read back, so that bytes still held in a buffer are not
        // missed.
        DMC_FileClose(out.file);
        EXPECT_EQ(slurp(path), c.kept) << c.charset;
        unlink(path.c_str());
    }
}

TEST_F(LimitedWrite, UnderTheLimitAndWithoutIt) {
    std::string path = tempPath("free.out");
    DxLimitedOutput out{};
    out.file = DMC_FileOpen(path.c_str(), "wb");
    ASSERT_TRUE(out.file);
    out.on = 1;
    out.limit = 6;
    out.charset = "ISO8859-1";
    EXPECT_EQ(DxLimitedWrite(&out, "abc", 1, 3), 0);
    // Size and count change places here: the length is their product, 3 * 1, which brings the
    // total to exactly 6.
    EXPECT_EQ(DxLimitedWrite(&out, "def", 3, 1), 0);
    EXPECT_EQ(out.reached, 0);
    // Full exactly: the next write is refused and marks the limit.
    EXPECT_EQ(DxLimitedWrite(&out, "g", 1, 1), 3005);
    EXPECT_EQ(out.reached, 1);
    // With the switch off neither the limit nor the reached mark holds a write back, so "hij"
    // follows "def" and only the refused "g" is absent.
    out.on = 0;
    EXPECT_EQ(DxLimitedWrite(&out, "hij", 1, 3), 0);
    DMC_FileClose(out.file);
    EXPECT_EQ(slurp(path), "abcdefhij");
    unlink(path.c_str());
}

TEST_F(LimitedWrite, ShortWriteIsAFailure) {
    // A file open for reading takes no bytes.
    std::string path = tempPath("ro.out");
    // The temporary stream closes at the end of the statement, so the file exists before it is
    // opened for reading.
    std::ofstream(path) << "x";
    // The limited and the unlimited path both have to report 24 and leave the written count at 0.
    for (int on : {0, 1}) {
        DxLimitedOutput out{};
        out.file = DMC_FileOpen(path.c_str(), "rb");
        ASSERT_TRUE(out.file);
        out.on = on;
        out.limit = 100;
        out.charset = "ISO8859-1";
        EXPECT_EQ(DxLimitedWrite(&out, "abc", 1, 3), 24) << on;
        EXPECT_EQ(out.written, 0u);
        DMC_FileClose(out.file);
    }
    unlink(path.c_str());
}

// Three results are told apart: 0 for a file with content, which stays, 1 for an empty file, which
// is removed, and -1 when there is no file, as on the second call for the same path.
TEST(PptCommon, EmptyOutputRemoval) {
    std::string full = tempPath("full.out"), empty = tempPath("empty.out");
    std::ofstream(full) << "t";
    std::ofstream(empty).close();
    EXPECT_EQ(kill0file(full.c_str()), 0);
    EXPECT_EQ(access(full.c_str(), F_OK), 0);
    EXPECT_EQ(kill0file(empty.c_str()), 1);
    EXPECT_NE(access(empty.c_str(), F_OK), 0);
    EXPECT_EQ(kill0file(empty.c_str()), -1);
    unlink(full.c_str());
}

}  // namespace
