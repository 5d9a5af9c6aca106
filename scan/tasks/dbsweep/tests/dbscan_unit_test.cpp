// The database-scan routines inside the test process: exclusion rule,
// replication selection, scan history, and a database whose document
// cannot be opened.
#include <thread>

#include "dbscan_util.h"
#include "kvconfig.h"
#include "kvconsole.h"
#include "kvdbscan.h"
#include "kvtext.h"

namespace {

// The record comes back zero-filled, so its text buffers start as empty strings and a test sets
// just the fields it needs. The caller releases it with std::free.
KonfigFelder* newRecord() { return static_cast<KonfigFelder*>(std::calloc(1, sizeof(KonfigFelder))); }

TEST(FileMayBeScanned, ProductDatabasesAndDirectoryEntries) {
  rt::Installed d(false);
  KonfigFelder* rec = newRecord();
  struct Case {
    const char* name;
    const char* excluded;  // ExcludeDatabaseDirectories
    int expect;
  } cases[] = {
      {"kvconf.nsf", "", 0},           {"KVVLOG.NSF", "", 0},          {"mail/kvconf.nsf", "", 1},
      {"mailobj.nsf", "", 0},          {"", "", 1},                    {"mail/a.nsf", "mail;archive/", 0},
      {"archive/x.nsf", "mail;archive/", 0}, {"mailbox.nsf", "mail;archive/", 1}, {"mail/sub/b.nsf", "mail", 0},
      {"other.nsf", "mail;archive/", 1}, {"old1.nsf", "old*.nsf", 0},
  };
  for (const Case& c : cases) {
    kvCopy(rec->ExcludeDatabaseDirectoriesBuffer, c.excluded, sizeof rec->ExcludeDatabaseDirectoriesBuffer);
    EXPECT_EQ(c.expect, FileMayBeScanned(c.name, rec, 0)) << c.name << " / " << c.excluded << " native";
    std::string lmb = rt::lmbcs(c.name);
    // The list has to be in the same character set as the name it is compared with, so the buffer
    // is written again before the LMBCS call.
    kvToLmbcs(c.excluded, rec->ExcludeDatabaseDirectoriesBuffer, sizeof rec->ExcludeDatabaseDirectoriesBuffer);
    EXPECT_EQ(c.expect, FileMayBeScanned(lmb.c_str(), rec, 1)) << c.name << " / " << c.excluded << " lmbcs";
  }
  // An absolute entry is matched against the full name.
  std::string abs = d.path() + "/secret";
  kvCopy(rec->ExcludeDatabaseDirectoriesBuffer, abs.c_str(), sizeof rec->ExcludeDatabaseDirectoriesBuffer);
  // The name passed in is relative; the entry matches once the data directory is put in front of
  // it.
  EXPECT_EQ(0, FileMayBeScanned("secret/a.nsf", rec, 0));
  EXPECT_EQ(1, FileMayBeScanned("public/a.nsf", rec, 0));
  std::free(rec);
}

// A TIMEDATE counts hundredths of a second, so 30 ms puts about three ticks between saving a
// configuration and the reading that follows it.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(ReplicationSelection, ModesListAndRereadOnlyOnChange) {
  rt::Installed d;
  ASSERT_EQ(0, d.installRc()) << d.installOut();
  // The time of the last reading is a global that outlives a test. Set to the earliest time, it
  // makes the stored configuration count as changed, so the first initialize() reads it.
  TimeConstant(TIMEDATE_MINIMUM, &data_td_dst_last);

  // Mode 2 scans the listed databases only. The line break makes two list entries, and the "-
  // [User]" after the first path is not part of the name compared.
  dbt::configure("ReplicationConfiguration", {{"SelectReplication", "2"}, {"DBSelectList", "mail/user.nsf- [User]\nother.nsf"}});
  settle();
  ASSERT_EQ(NOERROR, initialize());
  EXPECT_EQ(2u, Anzahl_Datenbanken);
  EXPECT_EQ(1, test_for_scan("mail/user.nsf"));
  EXPECT_EQ(1, test_for_scan("MAIL/USER.NSF"));
  EXPECT_EQ(1, test_for_scan("Other.nsf"));
  // Names are compared whole: neither a longer name nor the listed one without its extension
  // matches.
  EXPECT_EQ(0, test_for_scan("mail/user2.nsf"));
  EXPECT_EQ(0, test_for_scan("mail/user"));

  // Unchanged configuration: not read again.
  int readings = kvRepSelReadings;
  ASSERT_EQ(NOERROR, initialize());
  ASSERT_EQ(NOERROR, initialize());
  EXPECT_EQ(readings, kvRepSelReadings);

  // Only the mode changes; the list saved above stays in the document. Mode 3 turns its meaning
  // round, so mail/user.nsf is now left out and the unlisted mail/user2.nsf is scanned.
  dbt::configure("ReplicationConfiguration", {{"SelectReplication", "3"}});
  settle();
  ASSERT_EQ(NOERROR, initialize());
  EXPECT_EQ(readings + 1, kvRepSelReadings);
  EXPECT_EQ(0, test_for_scan("mail/USER.nsf"));
  EXPECT_EQ(1, test_for_scan("mail/user2.nsf"));

  dbt::configure("ReplicationConfiguration", {{"SelectReplication", "1"}});
  settle();
  ASSERT_EQ(NOERROR, initialize());
  EXPECT_EQ(1, test_for_scan("anything.nsf"));

  // Listed databases only, but no list: the scan is off.
  dbt::configure("ReplicationConfiguration", {{"SelectReplication", "2"}, {"DBSelectList", ""}});
  // The empty value deleted the item, so mode 2 meets a missing list here, not one with an empty
  // entry.
  settle();
  ASSERT_EQ(NOERROR, initialize());
  EXPECT_EQ(0, test_for_scan("mail/user.nsf"));
}

// The list holds db0 to db1499. The first 1024 entries are db0 to db1023, so db1023 is the last
// one selected and db1024 the first one dropped; the reading still returns NOERROR.
TEST(ReplicationSelection, LongListKeepsFirst1024) {
  rt::Installed d;
  ASSERT_EQ(0, d.installRc());
  TimeConstant(TIMEDATE_MINIMUM, &data_td_dst_last);
  std::string list;
  for (int i = 0; i < 1500; ++i) list += (i ? "\n" : "") + std::string("db") + std::to_string(i) + ".nsf";
  dbt::configure("ReplicationConfiguration", {{"SelectReplication", "2"}, {"DBSelectList", list}});
  settle();
  ASSERT_EQ(NOERROR, initialize());
  EXPECT_EQ(1024u, Anzahl_Datenbanken);
  EXPECT_EQ(1, test_for_scan("db1023.nsf"));
  EXPECT_EQ(0, test_for_scan("db1024.nsf"));
}

// A reading that failed half-way is no reading: the same, unchanged
// configuration is read again by the next call.
TEST(ReplicationSelection, ReadAgainAfterAFailedReading) {
  rt::Installed d;
  ASSERT_EQ(0, d.installRc());
  TimeConstant(TIMEDATE_MINIMUM, &data_td_dst_last);
  dbt::configure("ReplicationConfiguration", {{"SelectReplication", "2"}, {"DBSelectList", "apps/watched.nsf"}});
  settle();
  auto ids = rt::search("kvconf.nsf", "Form = \"ReplicationConfiguration\"");
  ASSERT_EQ(1u, ids.size());
  // The fault names the note id of the configuration document, so the reading fails at that
  // document.
  std::string fault = "open:1:0x0226:" + std::to_string(ids[0]);
  setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);  // read by the stand-in only
  EXPECT_NE(NOERROR, initialize());
  unsetenv("NOTESSIM_FAIL_NOTE");
  ASSERT_EQ(NOERROR, initialize());
  EXPECT_EQ(1, test_for_scan("apps/watched.nsf"));
  EXPECT_EQ(0, test_for_scan("apps/other.nsf"));
}

// Gives one text for each history document, so the size of the result tells how many histories
// exist.
std::vector<std::string> historyItems(const char* item) {
  return rt::texts("kvvlog.nsf", "Form = \"DBHistory\"", item);
}

TEST(ScanHistory, CreatedThenAccumulated) {
  rt::Installed d;
  ASSERT_EQ(0, d.installRc());
  KonfigFelder* rec = newRecord();
  TIMEDATE t1, t2, got;
  OSCurrentTIMEDATE(&t1);
  t2 = t1;
  TimeDateAdjust(&t2, 5, 0, 0, 0, 0, 0);
  // A database without a history yields the earliest time, which no document's change can precede.
  Getlastscantime(&got, "mail/a.nsf");
  TIMEDATE minimum;
  TimeConstant(TIMEDATE_MINIMUM, &minimum);
  EXPECT_EQ(0, TimeDateCompare(&got, &minimum));

  // Two scans of 3 and 2 documents: Alldocs adds them up to 5, while Actualdocs keeps the 2 of the
  // latest scan.
  rec->ScannedDocuments = 3;
  EXPECT_EQ(NOERROR, Setlastscantime(&t1, "mail/a.nsf", rec));
  rec->ScannedDocuments = 2;
  EXPECT_EQ(NOERROR, Setlastscantime(&t2, "mail/a.nsf", rec));
  Getlastscantime(&got, "mail/a.nsf");
  EXPECT_EQ(0, TimeDateCompare(&got, &t2));
  // Another path (case counts) has its own document.
  Getlastscantime(&got, "MAIL/A.NSF");
  EXPECT_EQ(0, TimeDateCompare(&got, &minimum));

  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen("kvvlog.nsf", &h));
  auto ids = rt::search("kvvlog.nsf", "Form = \"DBHistory\"");
  ASSERT_EQ(1u, ids.size());
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(h, ids[0], 0, &n));
  NUMBER all = 0, actual = 0;
  NSFItemGetNumber(n, "Alldocs", &all);
  NSFItemGetNumber(n, "Actualdocs", &actual);
  EXPECT_EQ(5, all);
  EXPECT_EQ(2, actual);
  EXPECT_EQ("mail/a.nsf", rt::itemText(n, "Database"));
  // Without Alldocs the document is passed over and a new one made.
  NSFItemDelete(n, "Alldocs", 7);
  NSFNoteUpdate(n, UPDATE_FORCE);
  NSFNoteClose(n);
  NSFDbClose(h);
  EXPECT_EQ(NOERROR, Setlastscantime(&t1, "mail/a.nsf", rec));
  EXPECT_EQ(2u, historyItems("Database").size());
  std::free(rec);
}

// A note that cannot be opened: the others are still scanned and the
// database's history is not advanced past it.
NOTEID g_failing = 0;
// Takes the place of r4open in NotesOpenProc: the note in g_failing gets an error status, any
// other is opened as usual.
STATUS failingOpen(NoteOpenRecord* r) {
  if (r->noteId == g_failing) return 0x0226;
  return r4open(r);
}

// Runs the same three notes through KC_DB_SCAN_Main three times: with one note failing, with all
// of them readable, and with nothing changed. ScannedDocuments goes 2, 3, 0, so it is counted
// afresh in each run and not added up.
TEST(DatabaseScan, UnopenableNoteSkippedAndHistoryKept) {
  rt::Installed d;
  ASSERT_EQ(0, d.installRc());
  dbt::createDb("mail/plain.nsf");
  std::vector<NOTEID> ids;
  for (int i = 0; i < 3; ++i) {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("mail/plain.nsf", &h));
    NOTEHANDLE n = 0;
    NSFNoteCreate(h, &n);
    NSFItemSetText(n, "Form", "Memo", 4);
    NSFNoteUpdate(n, 0);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    ids.push_back(id);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  KonfigFelder* rec = newRecord();
  rec->TaskKind = KV_TASK_DBSCAN;
  kvCopy(rec->IncScanYNBuffer, "1", sizeof rec->IncScanYNBuffer);
  char name[] = "mail/plain.nsf";
  // DBName is a global pointing at this function's own array, so it has to be cleared before the
  // test returns.
  DBName = name;
  Servername = nullptr;

  g_failing = ids[0];
  NotesOpenProc = failingOpen;
  // A skipped note does not show in the return value, which stays NOERROR; kvDbScanIncomplete is
  // what reports it, and a caller has to check both, as AddInMain does.
  EXPECT_EQ(NOERROR, KC_DB_SCAN_Main(rec, -1));
  EXPECT_EQ(2, rec->ScannedDocuments);
  EXPECT_EQ(1, kvDbScanIncomplete);
  EXPECT_TRUE(historyItems("Database").empty());

  NotesOpenProc = r4open;
  // No history was written by the run before, so this incremental scan starts from the beginning
  // and takes all three notes, including the two already scanned.
  EXPECT_EQ(NOERROR, KC_DB_SCAN_Main(rec, -1));
  EXPECT_EQ(3, rec->ScannedDocuments);
  EXPECT_EQ(0, kvDbScanIncomplete);
  EXPECT_EQ(1u, historyItems("Database").size());

  // Nothing changed since: the incremental scan opens nothing.
  EXPECT_EQ(NOERROR, KC_DB_SCAN_Main(rec, -1));
  EXPECT_EQ(0, rec->ScannedDocuments);
  DBName = nullptr;
  std::free(rec);
}

}  // namespace
