// Embedded OLE objects stored as the stand-in stores them: an $OLEOBJINFO
// naming a storage attachment that lists the object's stream attachments.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kvengine_util.h"
#include "kvmimescan.h"
#include "kvpipeline.h"
#include "kvtext.h"
#include "notesapi.h"

namespace {

// Without KIVO_SRC the path is taken relative to the current directory.
std::string fixture(const char* name) {
  return std::string(getenv("KIVO_SRC") ? getenv("KIVO_SRC") : ".") + "/platform/qore/tests/fixtures/" + name;
}

// The objects are attached to an unsaved note in mail.box, and KC_finde_ole and strip_ole work on
// that open handle. Findings and counters come back through globals, which is why SetUp resets
// them.
class Ole : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::installEngine(dir);
    engine = std::make_unique<kvtest::Engine>(true, 1);
    ASSERT_EQ(engine->init, 0);
    rec = engine->rec;
    std::string tmp = dir.file("tmp/");
    std::filesystem::create_directories(tmp);
    kvCopy(rec->TempDirBuffer, tmp.c_str(), sizeof rec->TempDirBuffer);
    std::strcpy(rec->OleScanBuffer, "1");
    std::strcpy(rec->ActionOnVirusBuffer, "D");
    std::strcpy(rec->ActionOnNonCleanBuffer, "D");
    std::strcpy(rec->ErrorLogBuffer, "kvvlog.nsf");
    for (const char* db : {"kvvlog.nsf", "mail.box"}) kvtest::ensureDb(db);
    ASSERT_EQ(NSFDbOpen("mail.box", &hDb), NOERROR);
    ASSERT_EQ(NSFNoteCreate(hDb, &hNote), NOERROR);
    NSFItemSetText(hNote, "From", "alice@kivo.test", MAXWORD);
    // These globals keep their values from one test to the next, and the tests check them against
    // zero or against an exact number of entries.
    virus_in_OLE = 0;
    viruscount = 0;
    schon_kreiert = 0;
    for (auto& f : Fn_Vn_A) std::memset(&f, 0, sizeof f);
  }
  void TearDown() override {
    free_oleinfo();
    NSFNoteClose(hNote);
    NSFDbClose(hDb);
    // The engine goes last because rec points into it.
    engine.reset();
  }
  void attach(const std::string& name, const std::string& data) {
    BLOCKID b;
    ASSERT_EQ(NSFNoteAttachMemory(hNote, "$File", 5, data.data(), static_cast<DWORD>(data.size()), name.c_str(), 0, &b),
              NOERROR);
  }
  // One object: the storage lists the streams, which hold the document in pieces.
  void object(const std::string& storage, const std::string& doc, bool withStorage = true) {
    // The info record is 80 bytes, zero except for the eight bytes of the storage name, which has
    // no terminator of its own. A longer name would be cut.
    std::string info(80, '\0');
    std::memcpy(&info[OLEOBJINFO_STORAGE_OFFSET], storage.data(), std::min<size_t>(storage.size(), 8));
    ASSERT_EQ(NSFItemAppend(hNote, 0, "$OLEOBJINFO", 11, TYPE_COMPOSITE, info.data(), 80), NOERROR);
    std::string s1 = storage + "a", s2 = storage + "b";
    // Stream names start after 32 leading bytes and end with nulls. For STG00001 the first takes 9
    // bytes and 3 nulls, so the second starts at 32 + 12 = 44.
    std::string list = std::string(32, '\x01') + s1 + std::string(3, '\0') + s2 + std::string(1, '\0');
    if (withStorage) attach(storage, list);
    // An odd byte goes to the second stream. The eight bytes of "anything" become "anyt" and
    // "hing".
    size_t half = doc.size() / 2;
    attach(s1, doc.substr(0, half));
    attach(s2, doc.substr(half));
  }
  std::string content(const std::string& name) {
    // Attachments are numbered from 0 without gaps, so the first index that gives no information
    // ends the walk. Both failures return a marker text that no test uses as real content.
    for (WORD i = 0;; ++i) {
      BLOCKID item;
      char n[257];
      DWORD size;
      WORD a, h;
      TIMEDATE c, m;
      if (!MailGetMessageAttachmentInfo(hNote, i, &item, n, &size, &a, &h, &c, &m)) return "<missing>";
      if (name != n) continue;
      std::string p = dir.file("check.bin");
      char lmb[1024];
      // The extraction call expects its path in LMBCS, while readFile takes the native one.
      kvToLmbcs(p.c_str(), lmb, sizeof lmb);
      if (NSFNoteExtractFile(hNote, item, lmb, nullptr) != NOERROR) return "<unreadable>";
      return kvtest::readFile(p);
    }
  }
  int attachmentCount() {
    int n = 0;
    for (WORD i = 0;; ++i) {
      BLOCKID item;
      char nm[257];
      DWORD size;
      WORD a, h;
      TIMEDATE c, m;
      if (!MailGetMessageAttachmentInfo(hNote, i, &item, nm, &size, &a, &h, &c, &m)) return n;
      ++n;
    }
  }

  kvtest::DataDir dir;
  std::unique_ptr<kvtest::Engine> engine;
  KonfigFelder* rec = nullptr;
  DBHANDLE hDb = 0;
  NOTEHANDLE hNote = 0;
};

TEST_F(Ole, GenericMacroObjectIsCleanedInPlaceWithoutFinding) {
  std::string doc = kvtest::readFile(fixture("macro.doc"));
  if (doc.empty()) GTEST_SKIP() << "no macro document fixture";
  object("STG00001", doc);
  int32_t notScanned = 0;
  char code[4] = "";
  std::string before = dir.console();
  // The 2 tells that an object was cleaned; the tests in which nothing is replaced get 1.
  EXPECT_EQ(KC_finde_ole(hNote, rec, &notScanned, code), 2);
  EXPECT_EQ(virus_in_OLE, 0);
  EXPECT_EQ(Fn_Vn_A[0].fileName[0], 0) << "no findings entry";
  EXPECT_EQ(dir.console(), before) << "no console line";
  std::string cleaned = content("STG00001a") + content("STG00001b");
  // Each stream has to keep its length, because the storage that lists them is left as it is. The
  // content must differ all the same, or nothing was removed.
  EXPECT_EQ(cleaned.size(), doc.size());
  EXPECT_NE(cleaned, doc) << "the streams were replaced";
  // The rebuilt object scans clean now.
  std::string f = dir.file("again.doc");
  kvtest::writeFile(f, cleaned);
  // The scan allocates this list, and the test has to give it back with free_virus_info.
  VirusArrEntry* list = nullptr;
  int group = 0;
  int32_t t, s;
  EXPECT_EQ(Scanfile_intern(f.c_str(), &list, rec, &group, &t, &s, 1), 0);
  free_virus_info(list);
}

TEST_F(Ole, StripRemovesEveryObjectAndListsIt) {
  for (const char* s : {"STG00001", "STG00002", "STG00003"}) object(s, "plain content of " + std::string(s));
  attach("other.txt", "kept");
  // The count of removed objects comes back negative, and each object gets one findings entry.
  EXPECT_EQ(strip_ole(hNote, rec, Fn_Vn_A), -3);
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(Fn_Vn_A[i].code, "FF") << i;
  EXPECT_EQ(Fn_Vn_A[3].code[0], 0);
  // Each object consists of three attachments, the storage and two streams. Of 3 x 3 + 1 = 10 just
  // the ordinary file is left.
  EXPECT_EQ(attachmentCount(), 1);
  EXPECT_EQ(content("other.txt"), "kept");
}

TEST_F(Ole, MissingStorageSkipsTheObject) {
  // Without the storage there is no list of streams. The object is passed over with result 1, and
  // its two stream attachments stay untouched.
  object("STG00009", "anything", false);
  int32_t notScanned = 0;
  char code[4] = "";
  EXPECT_EQ(KC_finde_ole(hNote, rec, &notScanned, code), 1);
  EXPECT_EQ(attachmentCount(), 2);
  EXPECT_EQ(content("STG00009a"), "anyt");
}

TEST_F(Ole, SecondSealDataLeavesTheCallersNoteOpen) {
  object("STG00001", "x1x2");
  NSFItemSetText(hNote, "$SealData", "a", 1);
  // Appending never replaces an item of the same name, so the note now holds two $SealData items.
  NSFItemAppend(hNote, 0, "$SealData", 9, TYPE_TEXT, "b", 1);
  int32_t notScanned = 0;
  char code[4] = "";
  EXPECT_EQ(KC_finde_ole(hNote, rec, &notScanned, code), 1);
  EXPECT_TRUE(NSFItemIsPresent(hNote, "From", 4)) << "the note is still usable";
}

TEST_F(Ole, StreamNamesFromTheNoteNeverBecomePaths) {
  // The name would climb out of the temporary directory if it were joined to it as it stands.
  std::string evil = "../../escape";
  std::string info(80, '\0');
  std::memcpy(&info[OLEOBJINFO_STORAGE_OFFSET], "STG00001", 8);
  NSFItemAppend(hNote, 0, "$OLEOBJINFO", 11, TYPE_COMPOSITE, info.data(), 80);
  attach("STG00001", std::string(32, '\0') + evil + std::string(1, '\0'));
  // The attachment really exists under that name, so the entry in the storage list leads to data
  // that could be written.
  attach(evil, "payload");
  int32_t notScanned = 0;
  char code[4] = "";
  KC_finde_ole(hNote, rec, &notScanned, code);
  // One check looks in the data directory, the other at the place the joined path would reach.
  EXPECT_FALSE(std::filesystem::exists(dir.file("escape")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(rec->TempDirBuffer) / evil));
}

}  // namespace
