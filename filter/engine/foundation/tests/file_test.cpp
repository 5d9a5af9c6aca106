/*
 * Checks temporary files, line and block readers, bounded writers and the objects that delete a
 * scanned file or memory block. File and memory readers share a base class and must behave alike,
 * so one set of checks runs over both. Failures are reported in different ways: the readers throw
 * CFxError when the file cannot be opened, while makeTemp returns an empty string and the writers
 * return false. The temporary path is a static member shared by the process, so the test that
 * changes it puts it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "test_util.h"

TEST(FileHandler, TempFiles) {
  TempDir dir;
  fxString saved = CFileHandler::m_strTempPath;
  EXPECT_STREQ(saved.c_str(), "./temp");
  // The directory does not exist yet; makeTemp has to create it, and the mode check below looks at
  // the result.
  CFileHandler::m_strTempPath = (dir.path() + "/t").c_str();
  fxString a = CFileHandler::makeTemp("dct");
  fxString b = CFileHandler::makeTemp("dct");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(std::string(a.c_str()), std::string(b.c_str()));
  for (const fxString* f : {&a, &b}) {
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of the file would fail the next
    // check.
    ASSERT_EQ(lstat(f->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The name is not merely reserved: the file already exists, and only its owner can read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string name = f->c_str();
    EXPECT_EQ(name.rfind(dir.path() + "/t/", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.rfind('/') + 1, 3), "dct");
    std::string parent = name.substr(0, name.rfind('/'));
    ASSERT_EQ(stat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fxString named = CBinWriteBuffer::getTempFileName("pre", "txt");
  std::string n = named.c_str();
  EXPECT_EQ(n.substr(n.size() - 4), ".txt");
  EXPECT_EQ(n.substr(n.rfind('/') + 1, 3), "pre");
  // This call creates its file as well, so the caller has to remove it.
  EXPECT_EQ(access(n.c_str(), F_OK), 0);
  EXPECT_TRUE(CFileHandler::CheckIfPathExist(dir.path().c_str()));
  // The path exists but is a plain file, so the function answers for directories only.
  EXPECT_FALSE(CFileHandler::CheckIfPathExist(a.c_str()));
  writeFile(a.c_str(), "12345");
  EXPECT_EQ(CFileHandler::getTextFileSize(a.c_str()), 5);
  unlink(a.c_str());
  unlink(b.c_str());
  unlink(n.c_str());

  // A directory that cannot hold files (below a plain file).
  writeFile(dir.file("plain"), "x");
  CFileHandler::m_strTempPath = (dir.file("plain") + "/sub").c_str();
  EXPECT_TRUE(CFileHandler::makeTemp("dct").empty());
  // Later tests in the same process would otherwise get a temporary path that cannot work.
  CFileHandler::m_strTempPath = saved;
}

TEST(ReadBuffers, Lines) {
  TempDir dir;
  try {
    CFileReadBuffer missing(dir.file("none").c_str());
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "file open error");
  }
  try {
    CFileReadBuffer missing(dir.file("none").c_str());
  } catch (const CFxError& e) {
    // The code has its top bit set, so it is compared as an unsigned value.
    EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), 0x81D10018u);
  }

  // A 5,000-byte line across the 4,096-byte block boundary.
  std::string longLine(5000, 'x');
  // One byte that differs, close after the block boundary: the line starts at offset 6, so this is
  // offset 4101. Among equal bytes, a piece lost or doubled at the join would move it.
  longLine[4095] = 'B';
  std::string content = "first\n" + longLine + "\n\nlast";
  std::string path = dir.file("lines.txt");
  writeFile(path, content);
  CFileReadBuffer fb(path.c_str());
  EXPECT_FALSE(fb.IsWholeInMemory());
  // Reads the same bytes from memory, so any difference between the two readers is theirs and not
  // the data's.
  CMemReadBuffer mb(content.data(), content.size());
  EXPECT_TRUE(mb.IsWholeInMemory());
  for (CReadBufferBase* b : {static_cast<CReadBufferBase*>(&fb), static_cast<CReadBufferBase*>(&mb)}) {
    cString line;
    ASSERT_TRUE(b->GetLine(line));
    EXPECT_STREQ(line.c_str(), "first");
    ASSERT_TRUE(b->GetLine(line));
    EXPECT_EQ(std::string(line.c_str(), line.length()), longLine);
    ASSERT_TRUE(b->GetLine(line));
    // An empty line is still a line: the result is true with length 0, and only false means the
    // end.
    EXPECT_EQ(line.length(), 0u);
    ASSERT_TRUE(b->GetLine(line));
    // The last line needs no newline to be returned.
    EXPECT_STREQ(line.c_str(), "last");
    EXPECT_TRUE(b->IsEOC());
    EXPECT_FALSE(b->GetLine(line));
    // Seeking also works after the end was reached. From offset 2, ReadData takes "rst" and the
    // newline, since it does not stop at line ends.
    ASSERT_TRUE(b->SeekTo(2, SEEK_SET));
    cString data;
    EXPECT_EQ(b->ReadData(data, 4), 4u);
    EXPECT_STREQ(data.c_str(), "rst\n");
    ASSERT_TRUE(b->SeekTo(-4, SEEK_END));
    // Asking for more than is left gives what there is, here 4 of 100 bytes.
    EXPECT_EQ(b->ReadData(data, 100), 4u);
    EXPECT_STREQ(data.c_str(), "last");
    EXPECT_FALSE(b->SeekTo(1, SEEK_END));
  }
}

TEST(ReadBuffers, MemoryNeverReadPast) {
  // The bytes right after the buffer are poisoned by the sanitizer build:
  // an exact-size heap block.
  char* p = static_cast<char*>(std::malloc(7));
  // No terminator is copied, so "cdef" must be ended by the given size; a search for a zero byte
  // would leave the block.
  std::memcpy(p, "ab\ncdef", 7);
  CMemReadBuffer b(p, 7);
  cString line;
  ASSERT_TRUE(b.GetLine(line));
  EXPECT_STREQ(line.c_str(), "ab");
  ASSERT_TRUE(b.GetLine(line));
  EXPECT_STREQ(line.c_str(), "cdef");
  EXPECT_FALSE(b.GetLine(line));
  cString data;
  b.SeekTo(0, SEEK_SET);
  EXPECT_EQ(b.ReadData(data, 100), 7u);
  std::free(p);
  // A null pointer counts as empty, whatever size comes with it.
  CMemReadBuffer none(nullptr, 50);
  EXPECT_FALSE(none.GetLine(line));
}

TEST(WriteBuffer, KeepsOneByteFree) {
  char buf[10];
  std::memset(buf, '#', sizeof buf);
  CMemWriteBuffer w(buf, sizeof buf);
  EXPECT_TRUE(w.WriteLine("abc", true));      // 5 used
  // 5 + 5 would reach the full 10, so the line is refused as a whole; the '#' at index 5 shows
  // that no part of it was written.
  EXPECT_FALSE(w.WriteLine("abcde", false));  // would fill all 10
  EXPECT_EQ(buf[5], '#');
  EXPECT_TRUE(w.WriteLine("abc", false));     // 8 used
  // With its line end "a" takes 3 bytes, and 8 + 3 is too many; without it the same text fits.
  EXPECT_FALSE(w.WriteLine("a", true));
  EXPECT_TRUE(w.WriteLine("a", false));       // 9 used, one free
  EXPECT_EQ(std::string(buf, 9), "abc\r\nabca");
  EXPECT_EQ(buf[9], '#');
  EXPECT_EQ(w.GetDataSize(), 9u);
  EXPECT_TRUE(w.SeekTo(0));
  // A position beyond the capacity of 10 is refused.
  EXPECT_FALSE(w.SeekTo(11));
}

TEST(Media, SentryConverts) {
  TempDir dir;
  std::string path = dir.file("m.bin");
  writeFile(path, "12345");
  {
    // The second argument says whether the medium is destroyed along with the sentry. The braces
    // matter: the file can only be checked after the sentry has gone out of scope.
    CMediaSentry s(new CFileMedia(path.c_str()), false);
    EXPECT_EQ(s.get()->GetMediaType(), 2);
    EXPECT_EQ(s.get()->GetMediaSize(), 5u);
    EXPECT_STREQ(s.get()->GetMediaName(), path.c_str());
  }
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  { CMediaSentry s(new CFileMedia(path.c_str()), true); }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  void* mem = std::malloc(32);
  {
    // The test must not free the block itself, as that would release it twice.
    CMediaSentry s(new CMemoryMedia(mem, 32), true);  // frees mem (checked by the sanitizer build)
    EXPECT_EQ(s.get()->GetMediaType(), 1);
    EXPECT_EQ(s.get()->GetMediaSize(), 32u);
    // For memory the "name" is the address of the block, not a text.
    EXPECT_EQ(static_cast<const void*>(s.get()->GetMediaName()), mem);
  }
}

TEST(BinaryBuffers, RoundTrip) {
  TempDir dir;
  std::string path = dir.file("b.bin");
  {
    // The inner scope ends the writer before the file is read back.
    CBinWriteBuffer w(path.c_str());
    ASSERT_TRUE(w.IsOpen());
    // Starts with a zero byte, so the length has to come from the argument.
    EXPECT_TRUE(w.Write("\0\1\2", 3));
  }
  CBinReadBuffer r(path.c_str());
  unsigned char got[8];
  EXPECT_EQ(r.Read(got, sizeof got), 3u);
  EXPECT_EQ(got[2], 2);
  // Without a path the data is collected in memory, and successive writes are appended.
  CBinWriteBuffer m;
  m.Write("ab", 2);
  m.Write("cd", 2);
  EXPECT_EQ(m.GetSize(), 4u);
  CBinReadBuffer mr(m.GetData(), m.GetSize());
  EXPECT_EQ(mr.Read(got, 3), 3u);
  // Three of the four bytes are gone, so a request for 3 returns the last one.
  EXPECT_EQ(mr.Read(got, 3), 1u);
  EXPECT_THROW(CBinReadBuffer(dir.file("none").c_str()), CFxError);
  {
    f_write_text_file t(dir.file("t.txt").c_str());
    EXPECT_TRUE(t.write("line\n"));
  }
  EXPECT_EQ(readFile(dir.file("t.txt")), "line\n");
  f_write_text_file bad((dir.file("none") + "/x").c_str());
  // The text writer does not throw for a path it cannot open; the failure shows at the first
  // write.
  EXPECT_FALSE(bad.write("x"));
}
