// The body walk and the pipeline frame in one process, on notes made here.
#include <set>

#include "kvbodywalk.h"
#include "kvconfig.h"
#include "kvpipeline.h"
#include "kvruntime.h"
#include "rt_util.h"

namespace {

struct Walked {
  uint16_t kind;
  uint16_t inRam;
  std::string temp;
  std::string intern;
  uint32_t size;
};

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = static_cast<KonfigFelder*>(std::calloc(1, sizeof(KonfigFelder)));
    rec->TaskKind = KV_TASK_MAIL;
    rec->scanmemsize = 4;  // KB
    std::snprintf(rec->TempDirBuffer, sizeof rec->TempDirBuffer, "%s/kvtemp/", dir.path().c_str());
    std::filesystem::create_directories(rec->TempDirBuffer);
    ASSERT_EQ(NSFDbOpen("mail.box", &hDb), NOERROR);
  }
  void TearDown() override {
    vxCleanUpR5MailStructureHandling();
    if (hNote) NSFNoteClose(hNote);
    NSFDbClose(hDb);
    std::free(rec->scanmembuf);
    std::free(rec);
  }
  // Every object of the note, as the object walk meets them.
  std::vector<Walked> walk(int32_t* error) {
    std::vector<Walked> out;
    *error = vxInitR5MailStructure(hNote, rec);
    vxSetR5MailStructScriptScanSmtpBodyFlag(1);
    if (*error == 0) *error = vxInitAndFillUpR5DFileStructList(hNote);
    if (*error == 0) *error = vxInitAndFillUpR5FirstBodyStruct(hNote);
    int counter = 0;
    for (int guard = 0; *error == 0 && guard < 50; ++guard) {
      if (!vxGetSearchForRemainingDFileObjectsFlag()) {
        *error = vxR5SearchScanObject(hNote);
        if (*error) break;
      }
      if (vxGetSearchForRemainingDFileObjectsFlag()) {
        uint16_t done = 0;
        *error = vxGetRemainingDFileObject(&done);
        if (*error || done) break;
      }
      *error = vxGetR5MailObjectAndInfo(hDb, hNote, rec, ++counter);
      if (*error) break;
      const char* t = vxGetR5MailStructTempFileNameNat();
      const char* in = vxGetR5MailStructInternDFileNameLMB();
      out.push_back(Walked{vxGetR5MailStructKindOfMailObject(), vxGetR5MailStructObjectInRamFlag(), t ? t : "",
                           in ? in : "", vxGetR5MailStructsizeOfCurrentObject()});
      // What is not in memory is on disk, whole.
      if (!out.back().inRam && out.back().kind == VX_R5_OBJECT_IS_ATTACHMENT) {
        EXPECT_EQ(std::filesystem::file_size(out.back().temp), out.back().size) << out.back().intern;
      }
      vxResetFilterR5NotesBody();
    }
    return out;
  }
  void newNote() {
    if (hNote) NSFNoteClose(hNote);
    ASSERT_EQ(NSFNoteCreate(hDb, &hNote), NOERROR);
  }
  void mime(const std::string& message) {
    newNote();
    ASSERT_EQ(NotesSimMimeToNote(hNote, message.data(), static_cast<DWORD>(message.size()), nullptr, nullptr, 0),
              NOERROR);
    ASSERT_EQ(NSFNoteUpdate(hNote, 0), NOERROR);
  }
  void memo(const std::vector<std::string>& files, const std::string& body = "hello") {
    newNote();
    std::vector<const char*> at;
    for (auto& f : files) at.push_back(f.c_str());
    const char* to[] = {"Bob Brown"};
    NOTESSIM_MEMO m{};
    m.From = "Alice Adams";
    m.SendTo = to;
    m.SendToCount = 1;
    m.Subject = "walk";
    m.BodyText = body.c_str();
    m.AttachPaths = at.data();
    m.AttachCount = static_cast<WORD>(at.size());
    ASSERT_EQ(NotesSimMemoToNote(hNote, &m), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(hNote, 0), NOERROR);
  }
  std::string file(const std::string& name, size_t size) {
    std::string p = dir.file(name);
    rt::writeFile(p, std::string(size, 'a'));
    return p;
  }
  rt::Installed dir{false};
  KonfigFelder* rec = nullptr;
  DBHANDLE hDb = 0;
  NOTEHANDLE hNote = 0;
};

TEST_F(Walk, MultipartMimeGivesATextObjectAndAnAttachmentObject) {
  mime(
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\npreamble\r\n"
      "--B\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\nthe body text of the mail\r\n"
      "--B\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"x.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "aGVsbG8gd29ybGQ=\r\n--B--\r\n");
  int32_t error = 0;
  auto objects = walk(&error);
  ASSERT_EQ(error, 0);
  ASSERT_GE(objects.size(), 2u);
  EXPECT_EQ(objects[0].kind, VX_R5_OBJECT_IS_MAIL_BODY);
  EXPECT_EQ(objects[1].kind, VX_R5_OBJECT_IS_ATTACHMENT);
  EXPECT_EQ(vxGetR5MailStructNativeMimeFlag(), 1);
}

TEST_F(Walk, RichTextMemoGivesItsBodyAndThenEveryAttachment) {
  memo({file("report.doc", 100), file("notes", 10)}, "a body longer than two characters");
  int32_t error = 0;
  auto objects = walk(&error);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].kind, VX_R5_OBJECT_IS_PURE_NOTES_BODY);
  EXPECT_EQ(objects[1].kind, VX_R5_OBJECT_IS_ATTACHMENT);
  EXPECT_EQ(objects[1].intern, "report.doc");
  // The temporary name keeps the extension; one without a dot gets none.
  EXPECT_EQ(objects[1].temp, std::string(rec->TempDirBuffer) + "kivo2.doc");
  EXPECT_EQ(objects[2].temp, std::string(rec->TempDirBuffer) + "kivo3");
}

// The walk sends an object below the scan buffer's size to memory; the
// reader then needs a little room to spare, and what does not load goes to disk.
TEST_F(Walk, AnObjectAsLargeAsTheScanBufferGoesToDiskSmallerOnesToMemory) {
  const size_t limit = 4 * 1024;
  memo({file("big.bin", limit), file("edge.bin", limit - 1), file("small.bin", limit - 64)}, "");
  int32_t error = 0;
  std::vector<Walked> objects;
  std::vector<bool> onDisk;
  for (auto& o : walk(&error))
    if (o.kind == VX_R5_OBJECT_IS_ATTACHMENT) objects.push_back(o);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].intern, "big.bin");
  EXPECT_EQ(objects[0].inRam, 0);
  EXPECT_EQ(objects[1].intern, "edge.bin");
  EXPECT_EQ(objects[1].inRam, 0);
  EXPECT_EQ(objects[2].intern, "small.bin");
  EXPECT_EQ(objects[2].inRam, 1);
  EXPECT_EQ(objects[2].size, limit - 64);
  EXPECT_EQ(std::memcmp(rec->scanmembuf, std::string(limit - 64, 'a').data(), limit - 64), 0);
}

TEST_F(Walk, APartNamingNoFileObjectStopsTheWalk) {
  newNote();
  // A MIME body part whose body is said to lie in a $File object that is not there.
  std::string headers = "Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n";
  std::string name = "missing.bin";
  MIME_PART mp{};
  mp.wVersion = MIME_PART_VERSION;
  mp.dwFlags = MIME_PART_HAS_HEADERS | MIME_PART_BODY_IN_DBOBJECT;
  mp.cPartType = MIME_PART_BODY;
  mp.wHeadersLen = static_cast<WORD>(headers.size());
  mp.wByteCount = static_cast<WORD>(headers.size() + name.size());
  std::string value(ODSLength(_MIME_PART), '\0');
  void* p = value.data();
  ODSWriteMemory(&p, _MIME_PART, &mp, 1);
  value += headers + name;
  ASSERT_EQ(NSFItemAppend(hNote, 0, "Body", 4, TYPE_MIME_PART, value.data(), static_cast<DWORD>(value.size())),
            NOERROR);
  int32_t error = 0;
  walk(&error);
  EXPECT_EQ(error, KIVO_R5_ERROR_NO_DFILE_STRUCT);
}

TEST_F(Walk, WildcardsAndTemporaryNames) {
  struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {{"Setup.EXE", "*.exe", true}, {"a", "a*", true}, {"abc", "*.*", false}, {"a", "a?", false}};
  for (auto& c : cases) EXPECT_EQ(native_match(c.text, c.pattern) != 0, c.match) << c.text << " " << c.pattern;
  char name[256];
  std::strcpy(AttachmentNameBuffer1, "report.pdf");
  MyBildeNativeDateiNamen("/tmp/kv/", 7, name);
  EXPECT_STREQ(name, "/tmp/kv/kivo7.pdf");
  std::strcpy(AttachmentNameBuffer1, "report.\xC3\xA9");
  MyBildeNativeDateiNamen("/tmp/kv/", 7, name);
  EXPECT_STREQ(name, "/tmp/kv/kivo7");
  char base[64];
  lmb_splitpath("mail/user.nsf", nullptr, nullptr, base, nullptr);
  EXPECT_STREQ(base, "user");
  lmb_splitpath("x.tar.gz", nullptr, nullptr, base, nullptr);
  EXPECT_STREQ(base, "x");
  std::strcpy(rec->FileTypeSetBuffer, "Att");
  rec->FileExtensionsBuffer[0] = 0;
  EXPECT_EQ(bSkipByFileToSkip("any.exe", rec), 1);
}

// The frame: a note that is no mail waiting for the router is left alone.
TEST_F(Walk, ANoteWithoutRoutingStateIsLeftAlone) {
  memo({});
  MQHANDLE block = create_block_queue();
  ORIGINATORID oid;
  NSFNoteGetInfo(hNote, _NOTE_OID, &oid);
  NOTEID id = 0;
  NSFNoteGetInfo(hNote, _NOTE_ID, &id);
  NSFNoteClose(hNote);
  hNote = 0;
  UNID unid{oid.File, oid.Note};
  double before = rec->ScannedDocuments;
  EXPECT_EQ(KC_ScanStart(&unid, "mail.box", "mail.box", rec), 0);
  EXPECT_EQ(rec->ScannedDocuments, before);
  EXPECT_EQ(CheckForOID(id, "mail.box"), 0);
  // Still there, unchanged.
  NOTEHANDLE h = 0;
  ASSERT_EQ(NSFNoteOpen(hDb, id, 0, &h), NOERROR);
  EXPECT_FALSE(NSFItemIsPresent(h, "scanned", 7));
  NSFNoteClose(h);
  if (block) MQClose(block, 0);
}

// A note that stays unreadable: 20 checks, 19 waits, left held, result 2.
TEST_F(Walk, AnUnreadableNoteIsCheckedTwentyTimesAndLeftHeld) {
  static int waits;
  waits = 0;
  kvPipelineSleep = [](unsigned) { ++waits; };
  memo({});
  NSFItemSetText(hNote, "RoutingState", "KIVO", 4);
  // An empty value: the note check refuses it.
  NSFItemAppend(hNote, 0, "Broken", 6, TYPE_TEXT, "", 0);
  if (NSFNoteCheck(hNote) == NOERROR) {
    kvPipelineSleep = [](unsigned) {};
    GTEST_SKIP() << "the stand-in cannot hold a note that fails its check";
  }
  ASSERT_EQ(NSFNoteUpdate(hNote, 0), NOERROR);
  MQHANDLE block = create_block_queue();
  ORIGINATORID oid;
  NSFNoteGetInfo(hNote, _NOTE_OID, &oid);
  NOTEID id = 0;
  NSFNoteGetInfo(hNote, _NOTE_ID, &id);
  NSFNoteClose(hNote);
  hNote = 0;
  UNID unid{oid.File, oid.Note};
  EXPECT_EQ(KC_ScanStart(&unid, "mail.box", "mail.box", rec), 2);
  EXPECT_EQ(waits, 19);
  EXPECT_EQ(CheckForOID(id, "mail.box"), 0);
  NOTEHANDLE h = 0;
  ASSERT_EQ(NSFNoteOpen(hDb, id, 0, &h), NOERROR);
  EXPECT_TRUE(NSFItemIsPresent(h, "RoutingState", 12));
  NSFNoteClose(h);
  if (block) MQClose(block, 0);
}

}  // namespace
