// The configuration record read from a real kvconf.nsf of a stand-in data directory.
#include <sys/stat.h>

#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
// Writes configuration documents into the kvconf.nsf of a temporary data directory, reads them
// with ReadConfigDokument and compares the fields of the record. The DataDir comes first in a
// test, since both the documents and the reading depend on it; Reader then owns the record and
// hands it to the reading. A reading also sets the globals Mime_Temp_path, scan and scan_all,
// which some tests check beside the record. The memory test compares heap sizes, taken from this
// function under the address sanitizer and from mallinfo2 otherwise.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);  // the address sanitizer's allocator
#else
#include <malloc.h>
#endif

#include "kvconfig.h"
#include "kvdebug.h"
#include "kvtest_util.h"

using kvtest::Item;

namespace {
const char kMailForm[] = "Form=\"MailConfiguration\"";

// Owns one record for the length of a test. The zeroed memory matters: the first reading and
// free_KonfigFelder both find null pointers and counts of 0 in it.
struct Reader {
  KonfigFelder* rec = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  // Two steps in this order: first what the readings have allocated inside the record, then the
  // record itself. The other way round the inner pointers would be read from freed memory.
  ~Reader() {
    free_KonfigFelder(rec);
    free(rec);
  }
  // Sets the task kind before the call, because the reading takes it from the record. The slot
  // becomes the last folder of the temporary path, 2 giving "/2/", and -1 adds none.
  STATUS read(uint16_t kind, int slot, const char* formula = kMailForm) {
    rec->TaskKind = kind;
    return ReadConfigDokument(formula, rec, slot, 0);
  }
};
}  // namespace

TEST(Config, ItemsAndDefaultsOfTheMailForm) {
  kvtest::DataDir dir;
  std::string scanDir = dir.file("scan");  // stands for /tmp/scan
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "MailConfiguration"), Item::text("DetachTemp", scanDir),
                                Item::num("KVSCANMEM", 5), Item::list("FileExtensions", {"exe", "com"}),
                                Item::text("ScanEnable", "1"), Item::text("LogOnEncrypted", "y"),
                                Item::text("Filter_RulesYN", "0"), Item::list("Disclaimer", {"A", "B"}),
                                Item::list("MessagesAdmin", {"one", "two"}),
                                Item::list("FBlockingExclude", {"a.exe", "", "b.exe"}),
                                Item::text("FBlockingControl", "1")});
  // Another task's form is not read.
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "OnDemand"), Item::text("ScanEnable", "7")});
  Reader r;
  ASSERT_EQ(r.read(KV_TASK_MAIL, 2), 0);
  KonfigFelder& k = *r.rec;
  EXPECT_EQ(std::string(k.TempDirBuffer), scanDir + "/2/");
  EXPECT_EQ(std::string(Mime_Temp_path), scanDir + "/2/");
  // The item counts megabytes and the field kilobytes: 5 * 1024 = 5120.
  EXPECT_EQ(k.scanmemsize, 5120);
  EXPECT_STREQ(k.FileExtensionsBuffer, "exe|com");
  EXPECT_EQ(k.ScanEnable, 1);
  // These settings are recoded and not copied: the stored "y" comes out as "N", and the "0" of the
  // next one as "Y".
  EXPECT_STREQ(k.LogOnEncryptedBuffer, "N");
  EXPECT_STREQ(k.Filter_RulesYNBuffer, "Y");
  // Lists become one text in different ways: the extensions are joined by a bar, the disclaimer
  // gets a lead of blanks and returns, and the admin message has a return after each entry, the
  // last one included.
  EXPECT_STREQ(k.Disclaimer, " \r \rA\rB");
  EXPECT_STREQ(k.MessagesAdminBuffer, "one\rtwo\r");
  // Three entries were stored. The empty one is dropped and does not leave a gap, so "b.exe" moves
  // up to index 1.
  ASSERT_EQ(k.FBlockingExcludeCount, 2);
  EXPECT_STREQ(k.FBlockingExclude[0], "a.exe");
  EXPECT_STREQ(k.FBlockingExclude[1], "b.exe");
  // Defaults of items the document lacks.
  EXPECT_STREQ(k.ActionOnVirusBuffer, "P");
  EXPECT_STREQ(k.ActionOnInfectedFileBuffer, "N");
  EXPECT_STREQ(k.ErrorLogBuffer, "kvvlog.nsf");
  EXPECT_STREQ(k.QuarantineDbBuffer, "kvquar.nsf");
  EXPECT_STREQ(k.USActionPasswordBuffer, "");  // a missing group setting leaves the group unhandled
  EXPECT_STREQ(k.MessagesYNBuffer, "");
  EXPECT_EQ(k.OutputLevel, 2);
  EXPECT_EQ(k.KonfigRead, 1);
  EXPECT_EQ(k.TaskKind, KV_TASK_MAIL);
  EXPECT_NE(k.ConfigNoteID, 0u);
}

TEST(Config, DirectoriesAndSlots) {
  kvtest::DataDir dir;
  std::string scanDir = dir.file("scan/");
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "MailConfiguration"), Item::text("DetachTemp", scanDir)});
  Reader r;
  ASSERT_EQ(r.read(KV_TASK_MAIL, -1), 0);
  EXPECT_EQ(std::string(r.rec->TempDirBuffer), scanDir);  // no second separator, no instance
}

TEST(Config, EmptyTempDirectoryIsAPrivateFolderOfTheDataDirectory) {
  kvtest::DataDir dir;
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "MailConfiguration"), Item::text("DetachTemp", "")});
  Reader r;
  ASSERT_EQ(r.read(KV_TASK_MAIL, 1), 0);
  std::string expect = dir.path() + "/kvtemp/1/";
  EXPECT_EQ(std::string(r.rec->TempDirBuffer), expect);
  struct stat st;
  // Shows that the reading has created the folder and not just composed its name.
  ASSERT_EQ(stat(expect.c_str(), &st), 0);
  // The mask leaves the nine permission bits; 0700 gives access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Config, DatabaseSelectionList) {
  kvtest::DataDir dir;
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "ReplicationConfiguration"), Item::text("SelectReplication", "2"),
                                Item::list("DBSelectList", {"mail/user.nsf- [User]", "mail\\other.nsf- [Other]"}),
                                Item::text("RepDetachTemp", dir.file("rep"))});
  Reader r;
  ASSERT_EQ(r.read(KV_TASK_REPL, 0, "Form=\"ReplicationConfiguration\""), 0);
  ASSERT_EQ(r.rec->DBSelectCount, 2);
  // The entry "mail/user.nsf- [User]" is cut in front of "- [", which leaves the path. In the
  // second entry the backslash is turned into a slash as well.
  EXPECT_STREQ(r.rec->DBSelectNative[0], "mail/user.nsf");
  EXPECT_STREQ(r.rec->DBSelectLmbcs[0], "mail/user.nsf");
  EXPECT_STREQ(r.rec->DBSelectNative[1], "mail/other.nsf");
  // The choice "2" means the listed databases: scan is 1 and scan_all 0. With "1", in the next
  // test, both are 1 and the list is not looked at.
  EXPECT_EQ(scan, 1);
  EXPECT_EQ(scan_all, 0);
  EXPECT_EQ(std::string(r.rec->TempDirBuffer), dir.file("rep/0/"));
}

TEST(Config, SelectReplicationAllDoesNotReadTheList) {
  kvtest::DataDir dir;
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "ReplicationConfiguration"), Item::text("SelectReplication", "1"),
                                Item::list("DBSelectList", {"mail/user.nsf- [User]"})});
  Reader r;
  ASSERT_EQ(r.read(KV_TASK_REPL, 0, "Form=\"ReplicationConfiguration\""), 0);
  EXPECT_EQ(r.rec->DBSelectCount, 0);
  EXPECT_EQ(scan, 1);
  EXPECT_EQ(scan_all, 1);
}

TEST(Config, SecondReadingStartsFromDefaultsAndFreesTheScanBuffer) {
  kvtest::DataDir dir;
  // The id is kept so that the same document can be opened and changed between the two readings.
  NOTEID id = kvtest::addDoc("kvconf.nsf", {Item::text("Form", "MailConfiguration"), Item::num("KVSCANMEM", 2),
                                            Item::text("ActionOnVirus", "Q"), Item::text("ERecipientSubject", "x")});
  Reader r;
  ASSERT_EQ(r.read(KV_TASK_MAIL, 0), 0);
  EXPECT_EQ(r.rec->scanmemsize, 2048);
  EXPECT_STREQ(r.rec->ActionOnVirusBuffer, "Q");
  // Takes the place of a task's scan buffer of 2048 kilobytes. It comes from malloc because the
  // next reading is to release it.
  r.rec->scanmembuf = static_cast<char*>(malloc(2048 * 1024));
  // Set to 0 so that the 1 expected below can only come from the second reading.
  r.rec->scanmemrealloc = 0;
  // The document loses its items: the next reading gives the defaults.
  DBHANDLE hDb = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &hDb), NOERROR);
  NOTEHANDLE h = 0;
  ASSERT_EQ(NSFNoteOpen(hDb, id, 0, &h), NOERROR);
  // The name's length is given without a closing null: "KVSCANMEM" has 9 characters,
  // "ActionOnVirus" 13.
  NSFItemDelete(h, "KVSCANMEM", 9);
  NSFItemDelete(h, "ActionOnVirus", 13);
  // The deletions are in the open note only until it is written back; without this the second
  // reading would still find the old items.
  ASSERT_EQ(NSFNoteUpdate(h, UPDATE_FORCE), NOERROR);
  NSFNoteClose(h);
  NSFDbClose(hDb);
  ASSERT_EQ(r.read(KV_TASK_MAIL, 0), 0);
  EXPECT_EQ(r.rec->scanmemsize, 0);
  EXPECT_EQ(r.rec->scanmembuf, nullptr);
  EXPECT_EQ(r.rec->scanmemrealloc, 1);
  EXPECT_STREQ(r.rec->ActionOnVirusBuffer, "P");
}

namespace {
// Bytes the process holds on the heap now.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer replaces malloc, so the figures of the C library would not show these blocks.
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  // Large blocks are mapped on their own and are missing from uordblks; hblkhd adds them, so a big
  // buffer that is lost shows up too.
  return m.uordblks + m.hblkhd;
#endif
}
}  // namespace

// A task reads its configuration again whenever it changes, for as long as the
// server runs: each reading frees what the one before allocated, and the
// task's end frees the last.
TEST(Config, ReadingAgainAndTheTasksEndFreeWhatTheReadingsAllocated) {
  kvtest::DataDir dir;
  // 40 lines of 900 characters make 36000 bytes, large enough for a lost copy to stand out from
  // the heap's normal movement.
  std::vector<std::string> disclaimer(40, std::string(900, 'd'));
  kvtest::addDoc("kvconf.nsf",
                 {Item::text("Form", "MailConfiguration"), Item::text("DetachTemp", dir.file("scan")),
                  Item::num("KVSCANMEM", 1), Item::list("Disclaimer", disclaimer),
                  Item::text("FBlockingControl", "1"), Item::list("FBlockingExclude", {"a.exe", "b.exe"}),
                  Item::text("TrustedServerControl", "1"), Item::list("TrustedServerList", {"CN=Hub/O=Kivo"}),
                  Item::text("SubjectLineControl", "1"), Item::list("BlockedSubjectLines", {"win", "free"}),
                  Item::list("RealTypeExclude", {"5,1", "7,10"}), Item::text("Filter_RulesYN", "1"),
                  Item::list("noteids", {"1"})});
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "Filter"), Item::text("ActiveRule", "Y"),
                                Item::text("Description", std::string(2000, 'r')),
                                Item::text("BlockMessageRecipientYN", "Y"),
                                Item::text("BlockMessageTextRecipient", "blocked"),
                                Item::list("Exception", {"a@kivo", "b@kivo"})});
  // What the stand-in keeps for the process (open databases, the data
  // directory's settings) is there before the measures.
  {
    Reader warm;
    // Three readings, because the filter rules are read from the second one on; a single one would
    // leave that path cold. The block ends before the measure, so this record is freed by then.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(warm.read(KV_TASK_MAIL, 0), 0);
  }
  // Taken before the record exists, so that it can be compared with the state after the record is
  // gone.
  size_t before = heapInUse();
  auto* rec = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  rec->TaskKind = KV_TASK_MAIL;
  ASSERT_EQ(ReadConfigDokument(kMailForm, rec, 0, 0), 0);
  ASSERT_NE(rec->Disclaimer, nullptr);
  ASSERT_NE(rec->SScan_Info, nullptr);
  ASSERT_EQ(rec->FBlockingExcludeCount, 2);
  ASSERT_EQ(rec->TrustedServerCount, 1);
  ASSERT_EQ(rec->BlockedSubjectCount, 2);
  ASSERT_NE(rec->RealTypeExclude, nullptr);
  // The second reading is made before the next measure, since it is the first to load the rules.
  // Otherwise their memory would look like growth.
  ASSERT_EQ(ReadConfigDokument(kMailForm, rec, 0, 0), 0);
  ASSERT_EQ(rec->FilterCount, 1);  // from the second reading on the rules themselves are read
  size_t afterTwo = heapInUse();
  // If each reading lost its disclaimer, 50 of them would add 50 * 36000 = 1.8 million bytes, far
  // beyond the 64 KB allowed below.
  const int kMore = 50;
  for (int i = 0; i < kMore; ++i) ASSERT_EQ(ReadConfigDokument(kMailForm, rec, 0, 0), 0);
  size_t afterMore = heapInUse();
  // One reading's disclaimer alone is 36 KB, its script-scan settings more.
  EXPECT_LT(afterMore, afterTwo + 64 * 1024) << "grew by " << (afterMore - afterTwo) << " in " << kMore << " readings";
  free_KonfigFelder(rec);
  // The pointers are null after the release and not just freed, so the record holds no stale
  // address for these two fields.
  EXPECT_EQ(rec->SScan_Info, nullptr);
  EXPECT_EQ(rec->Disclaimer, nullptr);
  free(rec);
  size_t atEnd = heapInUse();
  // The 16 KB leave room for small blocks that the libraries keep; one disclaimer left behind
  // would already exceed them.
  EXPECT_LT(atEnd, before + 16 * 1024) << "left " << (atEnd - before) << " after the end";
}

// Two documents of the task's form: the lists of the one read last stand, as
// its other items do, and none is appended to the other's (past its array).
TEST(Config, ListsOfASecondDocumentReplaceTheFirstOnes) {
  kvtest::DataDir dir;
  // The two lists differ in length and in folder name, so the count and the first entry both tell
  // which document a list came from. Appended to each other they would give 1300 entries.
  std::vector<std::string> dbs1, dbs2;
  for (int i = 0; i < 700; ++i) dbs1.push_back("one/db" + std::to_string(i) + ".nsf- [x]");
  for (int i = 0; i < 600; ++i) dbs2.push_back("two/db" + std::to_string(i) + ".nsf- [x]");
  for (auto* d : {&dbs1, &dbs2}) {
    bool first = d == &dbs1;
    kvtest::addDoc("kvconf.nsf",
                   {Item::text("Form", "ReplicationConfiguration"), Item::text("SelectReplication", "2"),
                    Item::list("DBSelectList", *d), Item::text("RepDetachTemp", dir.file("rep")),
                    Item::text("FBlockingControl", "1"),
                    Item::list("FBlockingExclude", first ? std::vector<std::string>{"a.exe", "b.exe"}
                                                         : std::vector<std::string>{"c.exe"}),
                    Item::text("TrustedServerControl", "1"),
                    Item::list("TrustedServerList", {first ? "CN=One/O=Kivo" : "CN=Two/O=Kivo"})});
  }
  Reader r;
  ASSERT_EQ(r.read(KV_TASK_REPL, 0, "Form=\"ReplicationConfiguration\""), 0);
  ASSERT_EQ(r.rec->TrustedServerCount, 1);
  // The test does not assume which document is read last. The server name gives it away, and the
  // other lists must then belong to the same document.
  bool secondLast = std::string(r.rec->TrustedServerList[0]) == "CN=Two/O=Kivo";
  ASSERT_EQ(r.rec->DBSelectCount, secondLast ? 600 : 700);
  EXPECT_STREQ(r.rec->DBSelectNative[0], secondLast ? "two/db0.nsf" : "one/db0.nsf");
  ASSERT_EQ(r.rec->FBlockingExcludeCount, secondLast ? 1 : 2);
  EXPECT_STREQ(r.rec->FBlockingExclude[0], secondLast ? "c.exe" : "a.exe");
}

TEST(Config, MissingDatabaseGivesItsMaskedStatus) {
  kvtest::DataDir dir;
  Reader r;
  STATUS st = r.read(KV_TASK_MAIL, 0);
  EXPECT_NE(st, 0);
  // Only the lower 14 bits may be set: the two upper bits of a Notes status are flags and not part
  // of the error number.
  EXPECT_EQ(st & ~0x3FFF, 0);
  EXPECT_STREQ(r.rec->ActionOnVirusBuffer, "P");  // the defaults stand
}

TEST(Config, OutputLevelFromNotesIni) {
  kvtest::DataDir dir;
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "MailConfiguration")});
  dir.ini("KvOutputLevel", "4");
  Reader r;
  ASSERT_EQ(r.read(KV_TASK_MAIL, 0), 0);
  EXPECT_EQ(r.rec->OutputLevel, 4);
  // 0 is not taken as a level: the result is 2, the same as without any entry.
  dir.ini("KvOutputLevel", "0");
  ASSERT_EQ(r.read(KV_TASK_MAIL, 0), 0);
  EXPECT_EQ(r.rec->OutputLevel, 2);
}

TEST(Config, PrintFieldsWritesEveryFieldToTheDebugLog) {
  kvtest::DataDir dir;
  kvtest::addDoc("kvconf.nsf", {Item::text("Form", "MailConfiguration"), Item::text("DetachTemp", dir.file("scan"))});
  // Writable arrays, since argv holds plain char pointers; the null at the end is the one that
  // main's argv has too.
  char prog[] = "vxmscan", arg[] = "-debug";
  char* argv[] = {prog, arg, nullptr};
  // Has to come before the reading, because the fields are written to the log while the
  // configuration is read.
  LOG_DEBUG_INIT(2, argv, 0);
  Reader r;
  ASSERT_EQ(r.read(KV_TASK_MAIL, 0), 0);
  std::string log = kvtest::readFile(dir.file("kvlog/vxmscan_00.dbg"));
  for (const char* field : {"/scan/0/", "ActionOnVirusBuffer = P", "scanmemsize = 0",
                            "ScanEnable = 0", "TaskKind = 2000", "Regular end of read configdocument"})
    EXPECT_NE(log.find(field), std::string::npos) << field;
}

TEST(Config, TypedFieldReaders) {
  kvtest::DataDir dir;
  NOTEID id = kvtest::addDoc("kvconf.nsf", {Item::text("Form", "X"), Item::text("Name", kvtest::lmbcs("Grüße"))});
  DBHANDLE hDb = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &hDb), NOERROR);
  NOTEHANDLE h = 0;
  ASSERT_EQ(NSFNoteOpen(hDb, id, 0, &h), NOERROR);
  // Filled beforehand, so that the empty string after the missing item shows that the reader
  // clears the buffer.
  char buf[64] = "junk";
  EXPECT_EQ(kivoReadTextfield_nn(h, "Missing", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_GT(kivoReadTextfield_nn(h, "Name", buf, sizeof buf), 0);
  // Stored in LMBCS and returned in the native character set, so it can be compared with the
  // literal directly.
  EXPECT_STREQ(buf, "Grüße");
  char small[4];
  // Four bytes hold three characters and the null. The result is the length that was stored and
  // not that of the whole item.
  EXPECT_EQ(kivoReadTextfield(h, "Name", small, sizeof small), 3);
  NSFNoteClose(h);
  NSFDbClose(hDb);
}

namespace {
// Creates a design note with the given title, making the database first if needed. The id is asked
// for after the update, because a new note gets one when it is saved. It stays usable after the
// handles are closed, and the test opens the note again by it.
NOTEID addDesign(const char* db, const char* title) {
  kvtest::ensureDb(db);
  DBHANDLE hDb = 0;
  EXPECT_EQ(NSFDbOpen(db, &hDb), NOERROR);
  NOTEHANDLE h = 0;
  EXPECT_EQ(NSFNoteCreate(hDb, &h), NOERROR);
  WORD cls = NOTE_CLASS_FILTER;
  NSFNoteSetInfo(h, _NOTE_CLASS, &cls);
  NSFItemSetText(h, "$TITLE", title, static_cast<WORD>(strlen(title)));
  EXPECT_EQ(NSFNoteUpdate(h, 0), NOERROR);
  NOTEID id = 0;
  NSFNoteGetInfo(h, _NOTE_ID, &id);
  NSFNoteClose(h);
  NSFDbClose(hDb);
  return id;
}

// Opens the database anew, so it sees what was saved and not the state of an older handle. The
// call fills two flags; the one for sealed notes is not used.
bool isSigned(const char* db, NOTEID id) {
  DBHANDLE hDb = 0;
  NSFDbOpen(db, &hDb);
  NOTEHANDLE h = 0;
  NSFNoteOpen(hDb, id, 0, &h);
  BOOL s = FALSE, e = FALSE;
  NSFNoteIsSignedOrSealed(h, &s, &e);
  NSFNoteClose(h);
  NSFDbClose(hDb);
  return s;
}
}  // namespace

TEST(Config, UpdateAgentsAreSignedWhenThePatternUpdateDocumentAsks) {
  // Signing needs both settings: Components "1" and PatternServer "0". Each of the other rows
  // changes one of them.
  struct Case {
    const char* components;
    const char* patternServer;
    bool sign;
  } cases[] = {{"1", "0", true}, {"1", "1", false}, {"0", "0", false}};
  for (const Case& c : cases) {
    kvtest::DataDir dir;
    kvtest::addDoc("kvconf.nsf", {Item::text("Form", "MailConfiguration")});
    kvtest::addDoc("kvconf.nsf", {Item::text("Form", "PatternUpdate"), Item::text("Components", c.components),
                                  Item::text("PatternServer", c.patternServer)});
    // Both notes must exist before the reading, which does the signing. The second differs in its
    // title alone and shows that the title decides which note is signed.
    NOTEID agent = addDesign("kvency.nsf", "(ReloadEngineUNIX)");
    NOTEID other = addDesign("kvency.nsf", "SomethingElse");
    Reader r;
    ASSERT_EQ(r.read(KV_TASK_MAIL, 0), 0);
    EXPECT_EQ(isSigned("kvency.nsf", agent), c.sign) << c.components << c.patternServer;
    EXPECT_FALSE(isSigned("kvency.nsf", other));
  }
}
