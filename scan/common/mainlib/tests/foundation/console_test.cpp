// Console lines by output level and the ProgramStatus document.
#include "kvconsole.h"
#include "kvmsg.h"
#include "kvtest_util.h"

using kvtest::Item;

// Drives the console and product-information code and reads back what it leaves: console text,
// documents in kvvlog.nsf or a filled buffer. The configuration is a KonfigFelder from calloc, so
// a field that a test doesn't set is zero or empty. sample() fills in the fields from which the
// status document and the product text are built, and its callers free the result. The cases with
// a database or console output need their kvtest::DataDir before the first call, because the
// output is read from that directory.
TEST(Console, OutputLevels) {
  kvtest::DataDir dir;
  KonfigFelder* r = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  r->OutputLevel = 2;
  Log_Message_Info("info-line", r);
  Log_Message_InfoVerbose("verbose-line", r);
  Log_Message_Virusinfo("virus-line", r);
  Log_Message_Allways("always 100% line");  // a per cent sign is text, not a format
  Log_Message_QANat("qa-line", r);
  // The same call that printed nothing at level 2 has to print at level 11, so the level is read
  // on each call.
  r->OutputLevel = 11;
  Log_Message_QANat("qa-line-11", r);
  std::string c = dir.console();
  EXPECT_NE(c.find("info-line"), std::string::npos);
  EXPECT_EQ(c.find("verbose-line"), std::string::npos);
  EXPECT_NE(c.find("virus-line"), std::string::npos);
  EXPECT_NE(c.find("always 100% line"), std::string::npos);
  // The line end belongs to the search text: a bare "qa-line" would also match the expected
  // "qa-line-11".
  EXPECT_EQ(c.find("qa-line\n"), std::string::npos);
  EXPECT_NE(c.find("qa-line-11"), std::string::npos);
  free(r);
}

TEST(Console, DottedPatternNumbers) {
  char b[32];
  // The last two digits and the three before them form fixed groups, and the rest leads: 123456
  // splits into 1, 234 and 56.
  kvPatternDotted(123456, b, sizeof b);
  EXPECT_STREQ(b, "1.234.56");
  // A number with too few digits is padded on the left, so the leading group becomes 0.
  kvPatternDotted(12345, b, sizeof b);
  EXPECT_STREQ(b, "0.123.45");
  // Zeros inside a group must survive: 100100 splits into 1, 001 and 00.
  kvPatternDotted(100100, b, sizeof b);
  EXPECT_STREQ(b, "1.001.00");
  kvPatternDotted(42, b, sizeof b);
  EXPECT_STREQ(b, "0.000.42");
}

namespace {
// Returns a zeroed configuration for a mail task with scanning on. The caller owns it and must
// release it with free, as it comes from calloc.
KonfigFelder* sample() {
  auto* r = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  r->OutputLevel = 2;
  r->ScanEnable = 1;
  r->Engine.messageBase = KV_TASK_MAIL;
  strcpy(r->Engine.engineVersion, "6.510.1001");
  strcpy(r->Engine.patternVersion, "400");
  // In dotted form this is 1.400.00, whose middle group agrees with the patternVersion "400"
  // above.
  r->Engine.patternInternalVersion = 140000;
  strcpy(r->FiltrixVersion, "3.1");
  strcpy(r->SpamDbNumber, "12");
  return r;
}
}  // namespace

TEST(Console, ProgramStatusOfThisServerOnly) {
  kvtest::DataDir dir("CN=Mine/O=Kivo");
  // Two documents for our own server, one with an old version and one without, show that
  // duplicates end up as a single current one.
  kvtest::addDoc("kvvlog.nsf", {Item::text("Form", "ProgramStatus"), Item::text("OnServer", "CN=Mine/O=Kivo"),
                                Item::text("qore_version", "old")});
  kvtest::addDoc("kvvlog.nsf", {Item::text("Form", "ProgramStatus"), Item::text("OnServer", "CN=Mine/O=Kivo")});
  // Names that merely contain ours belong to other servers.
  kvtest::addDoc("kvvlog.nsf", {Item::text("Form", "ProgramStatus"), Item::text("OnServer", "CN=Mine/O=Kivo2"),
                                Item::text("qore_version", "theirs")});
  // Same server but another form: it must survive, so the server name alone may not decide which
  // documents are replaced.
  kvtest::addDoc("kvvlog.nsf", {Item::text("Form", "Events"), Item::text("OnServer", "CN=Mine/O=Kivo")});
  KonfigFelder* r = sample();
  ASSERT_EQ(gen_prodinfoNote(r), 0);
  auto rows = kvtest::docs("kvvlog.nsf", "ProgramStatus",
                           {"OnServer", "kivo_version", "buildnumber", "qore_version", "pattern_version_dot",
                            "internalPVer", "pattern_version_curr", "fltx_version", "spam_version", "OS",
                            "mailscan_enabled", "replguard_enabled"});
  // Three ProgramStatus documents went in; our two become one and the one of Kivo2 stays, which
  // makes two.
  ASSERT_EQ(rows.size(), 2u);
  int mine = 0;
  for (auto& row : rows) {
    if (kvtest::get(row, "OnServer") == "CN=Mine/O=Kivo2") {
      EXPECT_EQ(kvtest::get(row, "qore_version"), "theirs");
      continue;
    }
    ++mine;
    EXPECT_EQ(kvtest::get(row, "kivo_version"), "2.6 SP1 Feb  5 2004");
    EXPECT_EQ(kvtest::get(row, "buildnumber"), "1527");
    EXPECT_EQ(kvtest::get(row, "qore_version"), "6.510.1001");
    // Derived from the internal number 140000, while pattern_version_curr below carries the short
    // text "400" unchanged.
    EXPECT_EQ(kvtest::get(row, "pattern_version_dot"), "1.400.00");
    EXPECT_EQ(kvtest::get(row, "internalPVer"), "140000");
    EXPECT_EQ(kvtest::get(row, "pattern_version_curr"), "400");
    EXPECT_EQ(kvtest::get(row, "fltx_version"), "3.1");
    EXPECT_EQ(kvtest::get(row, "spam_version"), "12");
    EXPECT_EQ(kvtest::get(row, "OS"), "2");
    EXPECT_EQ(kvtest::get(row, "mailscan_enabled"), "1");
    // For the mail task this item reads as empty, not as "0".
    EXPECT_EQ(kvtest::get(row, "replguard_enabled"), "");
  }
  EXPECT_EQ(mine, 1);
  EXPECT_EQ(kvtest::docs("kvvlog.nsf", "Events", {"OnServer"}).size(), 1u);
  free(r);
}

TEST(Console, ProgramStatusWithoutPatternKeepsOldPatternItems) {
  kvtest::DataDir dir("CN=Mine/O=Kivo");
  kvtest::addDoc("kvvlog.nsf", {Item::text("Form", "ProgramStatus"), Item::text("OnServer", "CN=Mine/O=Kivo"),
                                Item::text("pattern_version_curr", "900")});
  KonfigFelder* r = sample();
  // Both the text and the number are cleared, so the configuration carries no pattern at all.
  r->Engine.patternVersion[0] = 0;
  r->Engine.patternInternalVersion = 0;
  ASSERT_EQ(gen_prodinfoNote(r), 0);
  auto rows = kvtest::docs("kvvlog.nsf", "ProgramStatus", {"pattern_version_curr", "internalPVer"});
  ASSERT_EQ(rows.size(), 1u);
  // The stored 900 outlives the update, as an unknown pattern must not blank a known one.
  EXPECT_EQ(kvtest::get(rows[0], "pattern_version_curr"), "900");
  // The old document had no such item, and the zero number must not be written as "0".
  EXPECT_EQ(kvtest::get(rows[0], "internalPVer"), "");
  free(r);
}

TEST(Console, ProductInformationText) {
  kvtest::DataDir dir;
  KonfigFelder* r = sample();
  char buf[512] = "";
  gen_prodinfo(buf, sizeof buf, r);
  // Lines are parted by a bare carriage return, and the pattern appears in its dotted form, not as
  // "400".
  EXPECT_STREQ(buf, "\r \rScanned by Brisel for Lotus Notes 2.6 SP1\rwith scanengine 6.510.1001\r"
                    "and pattern version 1.400.00");
  free(r);
}

TEST(Console, PlainNoteOpenerSetsTheNativeMimeFlag) {
  kvtest::DataDir dir;
  NOTEID plain = kvtest::addDoc("mail.box", {Item::text("Form", "Memo")});
  NOTEID mime = kvtest::addDoc("mail.box", {Item::text("Form", "Memo"), Item::text("$NoteHasNativeMIME", "1")});
  DBHANDLE hDb = 0;
  ASSERT_EQ(NSFDbOpen("mail.box", &hDb), NOERROR);
  // Each note id is paired with the flag expected for it: 0 without the $NoteHasNativeMIME item, 1
  // with it.
  for (auto [id, flag] : {std::pair<NOTEID, DWORD>{plain, 0}, {mime, 1}}) {
    // The record carries both directions: the caller sets hDb and noteId, and the opener fills in
    // hNote and nativeMime.
    NoteOpenRecord rec{};
    rec.hDb = hDb;
    rec.noteId = id;
    ASSERT_EQ(NotesOpenProc(&rec), NOERROR);
    EXPECT_NE(rec.hNote, 0);
    EXPECT_EQ(rec.nativeMime, flag);
    // The opener leaves the note open, so its user closes it, and does so before the database is
    // closed.
    NSFNoteClose(rec.hNote);
  }
  NSFDbClose(hDb);
}
