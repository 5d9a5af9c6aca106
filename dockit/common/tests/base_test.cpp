// Kit base services: handles, byte order, swapping files, listing,
// temporary names, built-in names and the debug log.
#include "dxcomm/dmc_base.h"

#include "cfb_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include <sys/stat.h>

namespace {

// Gives each test its own temporary directory, removed with its contents in TearDown, so tests can
// reuse short file names without meeting each other's files.
class BaseTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = cfbtest::makeTempDir(); }
    void TearDown() override { cfbtest::removeTree(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(BaseTest, FileHandlesPassTheCLibraryThrough) {
    // The directory in this path does not exist, and a failed open shows as handle 0.
    EXPECT_EQ(DMC_FileOpen(path("missing/x").c_str(), "rb"), 0);
    intptr_t h = DMC_FileOpen(path("f").c_str(), "wb+");
    ASSERT_NE(h, 0);
    // Only the low byte is written: 0x1FF is read back as 0xFF further down. The word below
    // likewise keeps 0x1234 of 0xABCD1234.
    EXPECT_EQ(DMC_FilePutByte(h, 0x1FF), 1u);
    EXPECT_EQ(DMC_FilePutWord(h, 0xABCD1234u), 1u);
    EXPECT_EQ(DMC_FilePutDWord(h, 0x01020304u), 1u);
    EXPECT_EQ(DMC_FileWrite("line\nrest", 1, 9, h), 9u);
    // One byte, a 2-byte word, a 4-byte double word and 9 characters of text make 16.
    EXPECT_EQ(DMC_FileTell(h), 16);
    // Skips the single byte, so the reads below meet the word, the double word and the text in the
    // order they were written.
    EXPECT_EQ(DMC_FileSeek(h, 1, 0), 0);
    uint16_t w = 0;
    uint32_t d = 0;
    unsigned char b = 0;
    EXPECT_EQ(DMC_FileGetWord(h, &w), 1u);
    EXPECT_EQ(w, 0x1234);  // host order, as written
    EXPECT_EQ(DMC_FileGetDWord(h, &d), 1u);
    EXPECT_EQ(d, 0x01020304u);
    char line[16];
    EXPECT_EQ(DMC_FileReadLine(line, sizeof line, h), line);
    EXPECT_STREQ(line, "line\n");
    EXPECT_EQ(DMC_FileSeek(h, 0, 0), 0);
    EXPECT_EQ(DMC_FileGetByte(h, &b), 1u);
    EXPECT_EQ(b, 0xFF);
    // A seek to before the start of the file has to fail, and the handle must still close normally
    // afterwards.
    EXPECT_EQ(DMC_FileSeek(h, -100, 1), -1);
    EXPECT_EQ(DMC_FileClose(h), 0);
}

TEST_F(BaseTest, TellSizeLeavesThePositionAlone) {
    intptr_t h = DMC_FileOpen(path("s").c_str(), "wb+");
    ASSERT_NE(h, 0);
    DMC_FileWrite("0123456789", 1, 10, h);
    // Position 3 is neither the start nor the end, so a size query that failed to restore the
    // position would show up in the last check.
    DMC_FileSeek(h, 3, 0);
    EXPECT_EQ(DMC_FileTellSize(h), 10);
    EXPECT_EQ(DMC_FileTell(h), 3);
    DMC_FileClose(h);
}

TEST(ByteOrder, HelpersReverseTheBytes) {
    uint16_t w = 0x1234;
    uint32_t d = 0x12345678;
    EXPECT_EQ(DMC_GetW_x(&w), 0x3412);
    EXPECT_EQ(DMC_GetDW_x(&d), 0x78563412u);
    unsigned char buf[4];
    DMC_PutW_x(buf, 0x1234);
    uint16_t back;
    // Reading the bytes back in host order makes the expected value the same on little-endian and
    // big-endian machines.
    std::memcpy(&back, buf, 2);
    EXPECT_EQ(back, 0x3412);
    DMC_PutDW_x(buf, 0x12345678);
    std::memcpy(&d, buf, 4);
    EXPECT_EQ(d, 0x78563412u);
}

TEST_F(BaseTest, SwappingFileReversesWordsOnlyWhenAsked) {
    {
        // The length is given explicitly, so exactly these 6 bytes are written: a word 01 02 and a
        // double word 01 02 03 04. The temporary stream closes at the end of the statement, before
        // the file is opened again.
        std::ofstream(path("x"), std::ios::binary) << std::string("\x01\x02\x01\x02\x03\x04", 6);
    }
    // The checks look at raw bytes, so they don't depend on the host: unswapped reads begin with
    // 0x01, swapped ones with the last byte, 0x02 of the word and 0x04 of the double word.
    for (int swap : {0, 1}) {
        DMC_XFILE *xf = DMC_X_FileOpen(path("x").c_str(), "rb", swap);
        ASSERT_NE(xf, nullptr);
        unsigned char w[2], d[4];
        EXPECT_EQ(DMC_X_FileGetWord(xf, w), 1u);
        EXPECT_EQ(w[0], swap ? 0x02 : 0x01);
        EXPECT_EQ(DMC_X_FileGetDWord(xf, d), 1u);
        EXPECT_EQ(d[0], swap ? 0x04 : 0x01);
        EXPECT_EQ(DMC_X_FileClose(xf), 0);
    }
    EXPECT_EQ(DMC_X_FileOpen(path("none/x").c_str(), "rb", 1), nullptr);

    DMC_XFILE *xf = DMC_X_FileOpen(path("y").c_str(), "wb", 1);
    ASSERT_NE(xf, nullptr);
    DMC_X_FilePutWord(xf, 0x0102);
    DMC_X_FilePutDWord(xf, 0x01020304);
    DMC_X_FilePutByte(xf, 0x05);
    DMC_X_FileClose(xf);
    uint16_t w;
    uint32_t d;
    std::string s = cfbtest::readFile(path("y"));
    // 2 + 4 + 1 bytes, which shows that nothing is padded. The size is asserted first because the
    // copies below read from fixed offsets.
    ASSERT_EQ(s.size(), 7u);
    std::memcpy(&w, s.data(), 2);
    std::memcpy(&d, s.data() + 2, 4);
    EXPECT_EQ(w, 0x0201);
    EXPECT_EQ(d, 0x04030201u);
    EXPECT_EQ(s[6], 0x05);
}

TEST_F(BaseTest, DirectoryListingByPattern) {
    for (const char *n : {"a.xml", "b.xml", "c.txt"}) std::ofstream(path(n)) << "x";
    DMC_ASCDIR dir;
    ASSERT_EQ(DMC_ASC_opendir((dir_ + "/*.xml").c_str(), &dir), 1);
    DMC_ASCDIRENT entry;
    // A set, because the order of the listing is not part of what is tested. The names come back
    // with the directory in front.
    std::set<std::string> seen;
    while (DMC_ASC_readdir(&dir, &entry)) seen.insert(entry.name);
    DMC_ASC_closedir(&dir);
    EXPECT_EQ(seen, (std::set<std::string>{path("a.xml"), path("b.xml")}));
    // Pins the layout of the entry, so a change to the fields before name fails here.
    EXPECT_EQ(offsetof(DMC_ASCDIRENT, name), 4u);

    // A pattern without matches still opens with 1; the first read reports the end.
    ASSERT_EQ(DMC_ASC_opendir((dir_ + "/*.none").c_str(), &dir), 1);
    EXPECT_EQ(DMC_ASC_readdir(&dir, &entry), 0);
    DMC_ASC_closedir(&dir);
}

// Temporary names are files that already exist, are ours alone (0600) and
// sit in a directory nobody else can write to.
TEST_F(BaseTest, TemporaryNamesAreExclusivePrivateFiles) {
    char a[DMC_TMPNAM_LEN], b[DMC_TMPNAM_LEN];
    ASSERT_EQ(DMC_ASC_tmpnam(a), a);
    ASSERT_EQ(DMC_ASC_tmpnam(b), b);
    EXPECT_STRNE(a, b);
    struct stat st;
    // lstat does not follow links, so a symbolic link left under this name would fail the regular
    // file check.
    ASSERT_EQ(lstat(a, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Everything before the last slash, that is, the directory holding the file.
    std::string parent(a, std::strrchr(a, '/'));
    ASSERT_EQ(lstat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The callers open the name for writing and remove it afterwards.
    intptr_t h = DMC_FileOpen(a, "wb");
    ASSERT_NE(h, 0);
    DMC_FileClose(h);
    EXPECT_EQ(DMC_ASC_remove(a), 0);
    EXPECT_EQ(DMC_ASC_remove(b), 0);
    EXPECT_EQ(DMC_ASC_tmpnam(nullptr), nullptr);
}

TEST_F(BaseTest, TemporaryNameBesideAPath) {
    char out[DMC_TMPNAM_LEN];
    std::string p = dir_ + "/out.txt";
    ASSERT_EQ(DMC_ASC_tmpnam1(p.c_str(), out), out);
    std::string name(out);
    EXPECT_EQ(name.rfind(dir_ + "/", 0), 0u);
    // No further slash after the directory, so the file lies directly beside the given path and
    // not in a subdirectory.
    EXPECT_EQ(name.find('/', dir_.size() + 1), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(out, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DMC_ASC_remove(out);

    // An empty path, a null output buffer and a missing directory each return null.
    EXPECT_EQ(DMC_ASC_tmpnam1("", out), nullptr);
    EXPECT_EQ(DMC_ASC_tmpnam1(p.c_str(), nullptr), nullptr);
    EXPECT_EQ(DMC_ASC_tmpnam1((dir_ + "/no/such/dir/x").c_str(), out), nullptr);

    // Without a directory part the name is a bare base name.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The result is kept in r and bare and not asserted yet: a failed ASSERT would return with the
    // whole process still in the temporary directory.
    char *r = DMC_ASC_tmpnam1("plain.txt", out);
    std::string bare = r ? out : "";
    // The name is relative, so the file must be removed before the working directory changes back.
    if (r) DMC_ASC_remove(out);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bare.find('/'), std::string::npos);
}

TEST(Resources, BuiltInNamesAndIntegers) {
    const char *names[] = {"org", "ISO-2022-JP", "ISO-10646-UCS-2", "WINDOWS31J", "EUC-JP"};
    char buf[32];
    for (int i = 0; i < 5; ++i) {
        std::memset(buf, 0, sizeof buf);
        EXPECT_EQ(DMC_GetResouceString(i, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, names[i]);
    }
    // The fill shows that a refused index leaves the buffer untouched.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(DMC_GetResouceString(5, buf, sizeof buf), 0);
    EXPECT_EQ(DMC_GetResouceString(-1, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 'z');
    // Starting from 7 tells a stored 0 apart from a value never written; the refused index 2 must
    // leave the 7 alone.
    int32_t v = 7;
    EXPECT_EQ(DMC_GetResouceInteger(0, &v), 1);
    EXPECT_EQ(v, 0);
    v = 7;
    EXPECT_EQ(DMC_GetResouceInteger(1, &v), 1);
    EXPECT_EQ(v, 0);
    v = 7;
    EXPECT_EQ(DMC_GetResouceInteger(2, &v), 0);
    EXPECT_EQ(v, 7);
}

// The cases pin three rules: the name is cut at its last dot, a dot in first place does not count
// as an extension, and at most three characters of the tag are added, so "word" gives "wor".
TEST(LogFileName, CasesTable) {
    struct Case {
        const char *source, *tag, *expect;
    } cases[] = {
        {"/tmp/a.b/report.doc", "word", "/tmp/a.b/reportwor.log"},
        {"report", "x", "reportx.log"},
        {".hidden", "ab", ".hiddenab.log"},
        {"a.b.c", "", "a.b.log"},
        {"/x.y/noext", "sheet", "/xshe.log"},
    };
    for (const Case &c : cases) {
        char out[200];
        EXPECT_EQ(GetLogFileName(c.source, c.tag, out), 0);
        EXPECT_STREQ(out, c.expect) << c.source;
    }
    std::string longName(200, 'n');
    // The dot lies past the 150 characters kept from the source, so the length limit decides the
    // cut here and not the extension.
    longName[170] = '.';
    char out[200];
    GetLogFileName(longName.c_str(), "tag", out);
    EXPECT_EQ(std::string(out), std::string(150, 'n') + "tag.log");
}

TEST_F(BaseTest, DebugLogOnlyWhenFlagged) {
    std::string p = path("dbg.log");
    // Without the flag no handle is returned, and the check below shows that no file is created
    // either.
    EXPECT_EQ(dmc_logfopen(0, p.c_str()), 0);
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    // With the flag set but a handle of 0, printing and closing do nothing and return 0, so
    // callers need not test the handle.
    EXPECT_EQ(dmc_logfprintf(DMC_LOG_FLAG, 0, "%s", "nothing"), 0);
    EXPECT_EQ(dmc_logfclose(DMC_LOG_FLAG, 0), 0);

    intptr_t h = dmc_logfopen(DMC_LOG_FLAG | 1, p.c_str());
    ASSERT_NE(h, 0);
    EXPECT_EQ(dmc_logfprintf(DMC_LOG_FLAG, h, "open %s\r\n", "doc"), 0);
    // The flag is tested on each call: this line is missing from the file although the handle is
    // open.
    EXPECT_EQ(dmc_logfprintf(0, h, "skipped %d\r\n", 1), 0);
    EXPECT_EQ(dmc_logfprintf(DMC_LOG_FLAG, h, "n=%d\r\n", 42), 0);
    EXPECT_EQ(dmc_logfclose(DMC_LOG_FLAG, h), 0);
    EXPECT_EQ(cfbtest::readFile(p), "open doc\r\nn=42\r\n");

    // The v variants return 0 even with the flag set.
    EXPECT_EQ(dmc_vlogfopen(DMC_LOG_FLAG, p.c_str()), 0);
    EXPECT_EQ(dmc_vlogfprintf(DMC_LOG_FLAG, 1, "%d", 1), 0);
    EXPECT_EQ(dmc_vlogfclose(DMC_LOG_FLAG, 1), 0);
}

TEST(Memory, AllocatorsWork) {
    void *p = DMC_malloc(16);
    ASSERT_NE(p, nullptr);
    p = DMC_realloc(p, 64);
    ASSERT_NE(p, nullptr);
    DMC_free(p);
    auto *z = static_cast<unsigned char *>(DMC_calloc(8, 4));
    ASSERT_NE(z, nullptr);
    // 8 elements of 4 bytes are 32 bytes, each of which has to be zero.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
    DMC_free(z);
}

}  // namespace
