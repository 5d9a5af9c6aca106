// Attachment objects read into the scan buffer, plain and Huffman-coded, as
// the stand-in's NSFNoteAttachFile stores them.
#include <cstring>
#include <random>
#include <string>

#include "kvengine.h"
#include "kvhuffman.h"
#include "kvtest_util.h"

namespace {
// What Obj2Mem needs to find an object again, with the file size that the attachment states.
struct Attached {
  KvObjectDesc desc{};
  DWORD size = 0;
};

// Stores the file on a new note and reads the object's descriptor from the $File item. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value.
Attached attach(DBHANDLE hDb, const std::string& file, WORD encoding) {
  NOTEHANDLE h = 0;
  EXPECT_EQ(NSFNoteCreate(hDb, &h), NOERROR);
  EXPECT_EQ(NSFNoteAttachFile(h, "$File", 5, file.c_str(), "data.bin", encoding), NOERROR);
  // The note is saved before it is closed, since the object is later read through the database by
  // its id and no longer through the note.
  EXPECT_EQ(NSFNoteUpdate(h, 0), NOERROR);
  BLOCKID bItem, bValue;
  WORD type = 0;
  DWORD len = 0;
  EXPECT_EQ(NSFItemInfo(h, "$File", 5, &bItem, &type, &bValue, &len), NOERROR);
  // An item value starts with a WORD holding its data type, and the file object follows it in
  // on-disk layout. ODSReadMemory converts that into the host's structure.
  const void* p = static_cast<const char*>(OSLockBlockPtr(bValue)) + sizeof(WORD);
  FILEOBJECT fo{};
  ODSReadMemory(&p, _FILEOBJECT, &fo, 1);
  OSUnlockBlock(bValue);
  NSFNoteClose(h);
  Attached a;
  a.desc.objectId = fo.Header.RRV;
  a.desc.compression = fo.CompressionType;
  a.size = fo.FileSize;
  return a;
}

// Six bytes of seven are letters from a to f, and every seventh can have any value, null included.
// Huffman coding thus finds something to shorten while binary data is covered too. The constant
// seed gives the same bytes on each run.
std::string sample(size_t n) {
  std::mt19937 rng(3);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i % 7 ? 'a' + rng() % 6 : rng() % 256);
  return s;
}
}  // namespace

TEST(Obj2Mem, HuffmanAndPlainObjectsByteForByte) {
  kvtest::DataDir dir;
  kvtest::ensureDb("mail.box");
  std::string data = sample(300000);
  std::string file = dir.file("data.bin");
  kvtest::writeFile(file, data);
  DBHANDLE hDb = 0;
  ASSERT_EQ(NSFDbOpen("mail.box", &hDb), NOERROR);
  // The record starts out zeroed, so there is no scan buffer until Obj2Mem is called; the test
  // frees the buffer and then the record.
  KonfigFelder* r = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  // The size is in kilobytes. scanmemrealloc is set again whenever the size changes, so that the
  // buffer follows the new value.
  r->scanmemsize = 1024;
  r->scanmemrealloc = 1;
  for (WORD enc : {static_cast<WORD>(COMPRESS_HUFF), static_cast<WORD>(COMPRESS_NONE)}) {
    Attached a = attach(hDb, file, enc);
    // If the file had been stored plain after all, the Huffman round would prove nothing.
    ASSERT_EQ(a.desc.compression, enc);
    ASSERT_EQ(Obj2Mem(hDb, &a.desc, r), 0) << enc;
    ASSERT_EQ(r->scanmemlength, static_cast<int32_t>(data.size()));
    EXPECT_EQ(std::string(r->scanmembuf, data.size()), data) << enc;
  }
  // Larger than one read: in pieces, each where it belongs.
  std::string large = sample(9 << 20);
  // 9 MB stays below the limit of 10 << 10 kilobytes, which is 10 MB.
  kvtest::writeFile(file, large);
  r->scanmemsize = 10 << 10;
  r->scanmemrealloc = 1;
  {
    Attached a = attach(hDb, file, COMPRESS_NONE);
    ASSERT_EQ(Obj2Mem(hDb, &a.desc, r), 0);
    ASSERT_EQ(r->scanmemlength, static_cast<int32_t>(large.size()));
    // Compared inside EXPECT_TRUE, so a failure does not print megabytes of data.
    EXPECT_TRUE(std::string(r->scanmembuf, large.size()) == large);
  }
  kvtest::writeFile(file, data);
  // Larger than the buffer: refused, nothing written past it.
  r->scanmemsize = 64;
  r->scanmemrealloc = 1;
  for (WORD enc : {static_cast<WORD>(COMPRESS_HUFF), static_cast<WORD>(COMPRESS_NONE)}) {
    Attached a = attach(hDb, file, enc);
    // 300,000 bytes do not fit into 64 KB, which is 65,536, and both encodings are refused with
    // the same status.
    EXPECT_EQ(Obj2Mem(hDb, &a.desc, r), 65535) << enc;
  }
  free(r->scanmembuf);
  free(r);
  NSFDbClose(hDb);
}

TEST(Obj2Mem, UncompressedObjectAtTheBufferLimit) {
  kvtest::DataDir dir;
  kvtest::ensureDb("mail.box");
  DBHANDLE hDb = 0;
  ASSERT_EQ(NSFDbOpen("mail.box", &hDb), NOERROR);
  KonfigFelder* r = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  r->scanmemsize = 4;
  r->scanmemrealloc = 1;
  std::string file = dir.file("edge.bin");
  // At a limit of 4 KB, 4,086 bytes are refused and 4,085 are taken: the object must be smaller
  // than the buffer less ten bytes. A change to that margin shows up in one of the two calls.
  kvtest::writeFile(file, std::string(4 * 1024 - 10, 'e'));
  Attached at = attach(hDb, file, COMPRESS_NONE);
  EXPECT_EQ(Obj2Mem(hDb, &at.desc, r), 65535);
  kvtest::writeFile(file, std::string(4 * 1024 - 11, 'e'));
  Attached below = attach(hDb, file, COMPRESS_NONE);
  EXPECT_EQ(Obj2Mem(hDb, &below.desc, r), 0);
  EXPECT_EQ(r->scanmemlength, 4 * 1024 - 11);
  free(r->scanmembuf);
  free(r);
  NSFDbClose(hDb);
}

TEST(Obj2Mem, TheStandInsCompressorDecodesWithTheTasksDecoder) {
  kvtest::DataDir dir;
  // One byte gives a code with a single symbol, and 70,000 bytes exceed what a 16-bit count can
  // hold.
  for (size_t n : {1u, 100u, 70000u}) {
    std::string data = sample(n);
    DHANDLE h = 0;
    DWORD len = 0;
    ASSERT_EQ(NotesHuffmanCompress(data.data(), static_cast<DWORD>(data.size()), &h, &len), NOERROR);
    const uint8_t* p = static_cast<const uint8_t*>(OSLockObject(h));
    std::vector<uint8_t> out(n);
    uint32_t produced = 0;
    EXPECT_EQ(KivoHuffman(p, len, out.data(), static_cast<uint32_t>(out.size()), &produced, 1), 0) << n;
    EXPECT_EQ(std::string(out.begin(), out.end()), data);
    // The compressor hands over the memory block, so the test unlocks and frees it after the last
    // use of p.
    OSUnlockObject(h);
    OSMemFree(h);
  }
}

// The view a scan reads from holds the same bytes and keeps the same limits
// as the scan buffer; a plain object read in one piece is not copied into it.
TEST(Obj2Mem, AViewHoldsWhatTheScanBufferWouldHold) {
  kvtest::DataDir dir;
  kvtest::ensureDb("mail.box");
  DBHANDLE hDb = 0;
  ASSERT_EQ(NSFDbOpen("mail.box", &hDb), NOERROR);
  KonfigFelder* r = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  std::string file = dir.file("view.bin");
  // inPlace is expected for plain objects that one read can deliver. The Huffman-coded one has to
  // be decoded and the 9 MB one is put together from pieces, so both go through the scan buffer.
  struct Case {
    size_t bytes;
    WORD enc;
    int32_t limitKb;
    bool inPlace;
  } cases[] = {
      {300000, COMPRESS_NONE, 1024, true},  {300000, COMPRESS_HUFF, 1024, false},
      {9u << 20, COMPRESS_NONE, 10 << 10, false}, {4 * 1024 - 11, COMPRESS_NONE, 4, true},
      {4 * 1024 - 10, COMPRESS_NONE, 4, false},   {300000, COMPRESS_HUFF, 64, false},
      {0, COMPRESS_NONE, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " enc " + std::to_string(c.enc) + " limit " + std::to_string(c.limitKb));
    std::string data = sample(c.bytes);
    kvtest::writeFile(file, data);
    Attached a = attach(hDb, file, c.enc);
    r->scanmemsize = c.limitKb;
    r->scanmemrealloc = 1;
    STATUS copied = Obj2Mem(hDb, &a.desc, r);
    std::string viaBuffer = copied == 0 ? std::string(r->scanmembuf, static_cast<size_t>(r->scanmemlength)) : "";
    // The first call has left the data in the buffer. Overwriting it shows whether the view brings
    // its own bytes and whether the buffer was used for them.
    std::memset(r->scanmembuf, 'x', static_cast<size_t>(c.limitKb) * 1024);
    KvObjectView v;
    STATUS viewed = Obj2MemView(hDb, &a.desc, r, &v);
    // Both ways must also refuse the same objects, such as 4,086 bytes at a limit of 4 KB.
    ASSERT_EQ(viewed, copied);
    if (viewed != 0) continue;
    // A handle in the view means that it holds the object's own memory and not a pointer into the
    // scan buffer.
    EXPECT_EQ(v.hBuf != 0, c.inPlace);
    // The length in the record is set even when nothing was copied, so code that reads it sees the
    // same value either way.
    EXPECT_EQ(r->scanmemlength, static_cast<int32_t>(v.length));
    EXPECT_TRUE(std::string(v.data, v.length) == viaBuffer);
    EXPECT_TRUE(viaBuffer == data);
    if (c.inPlace) {
      EXPECT_EQ(r->scanmembuf[0], 'x');  // not copied
    }
    // Every successful view is freed, as one read in place holds a memory handle. The pointer is
    // null afterwards.
    kvObjectViewFree(&v);
    EXPECT_EQ(v.data, nullptr);
  }
  free(r->scanmembuf);
  free(r);
  NSFDbClose(hDb);
}
