// The services that write notes, against stand-in databases in a fresh data
// directory made by the stand-in server's own init command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvruntime.h"
#include "kvtext.h"
#include "notesapi.h"
#include "../../../../../testing/shell_quote.h"

namespace {

// The string is built from the returned length, not up to the first zero byte, so zero bytes
// inside a value survive the comparison. At most 4095 bytes are read, which is enough for the
// longest subjects tested here.
std::string text(NOTEHANDLE h, const char* item) {
  char buf[4096] = "";
  WORD n = NSFItemGetText(h, item, buf, sizeof buf - 1);
  return std::string(buf, n);
}

std::vector<std::string> list(NOTEHANDLE h, const char* item) {
  std::vector<std::string> r;
  WORD n = NSFItemGetTextListEntries(h, item);
  for (WORD i = 0; i < n; ++i) {
    char buf[1024];
    WORD l = NSFItemGetTextListEntry(h, item, i, buf, sizeof buf - 1);
    r.emplace_back(buf, l);
  }
  return r;
}

// One word for sh: the build and temporary paths may hold spaces.
using kivotest::shq;

// The path is already quoted for the shell. Callers append the subcommand and quote their own
// paths.
std::string domsim() {
  const char* bin = getenv("KIVO_BIN");
  return shq(std::string(bin ? bin : ".") + "/domsim");
}

bool has(NOTEHANDLE h, const char* item) { return NSFItemIsPresent(h, item, static_cast<WORD>(strlen(item))); }

// The first value creates the list and the rest are appended with duplicates allowed; the trimming
// test depends on repeated addresses reaching the note. An empty vector leaves the note as it was.
void setList(NOTEHANDLE h, const char* item, const std::vector<std::string>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == 0)
      NSFItemCreateTextList(h, item, v[i].c_str(), static_cast<WORD>(v[i].size()));
    else
      NSFItemAppendTextList(h, item, v[i].c_str(), static_cast<WORD>(v[i].size()), TRUE);
  }
}

// Gives each test a fresh data directory, a configuration record and reset globals. The services
// take the record as an argument but also pass results through globals such as error, GlobalNoteId
// and szServer, so a test has to look at both. Handles put into dbs and notes are closed in
// TearDown.
class MailServices : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvmailsvc.XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir = tmpl;
    // The init command supplies what the tests use without creating it: mail.box, the directory
    // with its users, and their mail files. It has to run before the API is pointed at the
    // directory.
    std::string cmd = domsim() + " init --data " + shq(dir) + " >/dev/null";
    ASSERT_EQ(0, system(cmd.c_str()));
    ASSERT_EQ(NOERROR, NotesInitDataDirectory(dir.c_str()));
    // mail1.box serves the test with two mailboxes, where SendMail deposits there instead of in
    // mail.box.
    for (const char* db : {"kvquar.nsf", "kvvlog.nsf", "kvconf.nsf", "mail1.box"}) ASSERT_EQ(NOERROR, NSFDbCreate(db, 0, TRUE));
    addView("kvquar.nsf", "AllDocs");
    addView("kvvlog.nsf", "Alle");
    rec = std::make_unique<KonfigFelder>();
    // The services read many fields of this record. Zeroing it means that a feature is off unless
    // the setup below or the test itself turns it on.
    memset(rec.get(), 0, sizeof(KonfigFelder));
    rec->ScanEnable = 1;
    // This build number is above 165, so check_relay does no rewriting by default; the relay tests
    // lower it to 150.
    rec->NotesBuildVersion = 200;
    // The mail task. It decides, among other things, how many digits I_UNID gets: 8 here, 32 when
    // the quarantine test changes it to 4000.
    rec->TaskKind = 2000;
    strcpy(rec->QuarantineDbBuffer, "kvquar.nsf");
    strcpy(rec->ErrorLogBuffer, "kvvlog.nsf");
    rec->Mail_Number_Of_Mailboxes = 1;
    // These globals outlive a test, so they are set again here. Otherwise a note id or the
    // encryption flag of an earlier test would steer the next one.
    NotesOpenProc = r4open;
    SECKFMGetUserName(szServer);
    GlobalNoteId = 0;
    IsEncryted = 0;
    virInfo = nullptr;
  }
  void TearDown() override {
    // Notes are closed before the databases they were opened from.
    for (auto h : notes) NSFNoteClose(h);
    for (auto d : dbs) NSFDbClose(d);
    std::string cmd = "rm -rf " + shq(dir);
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
  }
  // Lines are appended after SetUp has initialised the directory, so the tests count on the
  // services seeing settings added later. Call it before the service that reads the setting.
  void ini(const std::string& line) {
    std::ofstream f(dir + "/notes.ini", std::ios::app);
    f << line << "\n";
  }
  // The handle is recorded for TearDown, so tests do not close it themselves.
  DBHANDLE open(const char* db) {
    DBHANDLE h = 0;
    EXPECT_EQ(NOERROR, NSFDbOpen(db, &h));
    dbs.push_back(h);
    return h;
  }
  void addView(const char* db, const char* title) {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen(db, &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
    NSFNoteSetInfo(n, _NOTE_CLASS, nullptr);
    // A view is stored as a note of class view that carries its name in $TITLE; both must be set
    // before the update that saves it.
    WORD cls = NOTE_CLASS_VIEW;
    NSFNoteSetInfo(n, _NOTE_CLASS, &cls);
    NSFItemSetText(n, "$TITLE", title, static_cast<WORD>(strlen(title)));
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  // A memo in the router mailbox, held for the scanner.
  NOTEHANDLE mail(DBHANDLE db, const std::string& from, const std::vector<std::string>& recipients) {
    NOTEHANDLE n = 0;
    EXPECT_EQ(NOERROR, NSFNoteCreate(db, &n));
    NSFItemSetText(n, "Form", "Memo", 4);
    NSFItemSetText(n, "From", from.c_str(), static_cast<WORD>(from.size()));
    setList(n, "Recipients", recipients);
    setList(n, "SendTo", recipients);
    NSFItemSetText(n, "Subject", "hello", 5);
    NSFItemSetText(n, "RoutingState", "HOLD", 4);
    NSFItemSetText(n, "MB_OtherServices", "kivo", 4);
    // The byte pair is a record with signature 0x81 and length 2. An untouched mail therefore
    // reads as the single record 0x81 in lastBodyRecords, which is how the tests recognise that
    // nothing was added.
    std::vector<unsigned char> para = {0x81, 0x02};  // an empty paragraph as the body
    NSFItemAppend(n, 0, "Body", 4, TYPE_COMPOSITE, para.data(), static_cast<DWORD>(para.size()));
    EXPECT_EQ(NOERROR, NSFNoteUpdate(n, 0));
    return n;
  }
  // Opens the stored note a second time, so the checks see what a service really saved and not
  // what merely changed in the open handle. The note must have been saved before.
  NOTEHANDLE reopen(DBHANDLE db, NOTEHANDLE n) {
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    NOTEHANDLE r = 0;
    EXPECT_EQ(NOERROR, NSFNoteOpen(db, id, 0, &r));
    notes.push_back(r);
    return r;
  }
  std::string dir;
  std::unique_ptr<KonfigFelder> rec;
  std::vector<DBHANDLE> dbs;
  std::vector<NOTEHANDLE> notes;
};

// CD records of the last Body item: the signature words in order.
std::vector<unsigned> lastBodyRecords(NOTEHANDLE h, std::vector<std::string>* texts = nullptr) {
  BLOCKID bi, bv, last{};
  WORD type = 0;
  DWORD len = 0, lastLen = 0;
  STATUS s = NSFItemInfo(h, "Body", 4, &bi, &type, &bv, &len);
  while (s == NOERROR) {
    last = bv;
    lastLen = len;
    s = NSFItemInfoNext(h, bi, "Body", 4, &bi, &type, &bv, &len);
  }
  std::vector<unsigned> sigs;
  const unsigned char* p = static_cast<const unsigned char*>(OSLockBlockPtr(last));
  if (!p) return sigs;
  // The value begins with its two-byte type word, so the first record is at offset 2.
  size_t off = 2;
  while (off + 2 <= lastLen) {
    unsigned w = p[off] | (p[off + 1] << 8);
    size_t rl;
    // A high byte of 0xFF marks a record whose signature is a whole word, with the length in the
    // next word. Otherwise the signature is the low byte and the high byte is the length: the
    // bytes 81 02 give signature 0x81 and length 2.
    if ((w & 0xFF00) == 0xFF00) {
      rl = p[off + 2] | (p[off + 3] << 8);
    } else {
      rl = p[off + 1];
      w = p[off];
    }
    sigs.push_back(w);
    WORD th = ODSLength(_CDTEXT);
    // Text follows the fixed header of a text record. What comes after the header is taken whole,
    // including zero bytes and possible padding, which is why the tests compare prefixes.
    if (w == 0xFF85 && texts && rl >= th) texts->emplace_back(reinterpret_cast<const char*>(p + off + th), rl - th);
    // A record of length 0 would keep the loop at the same offset for ever.
    if (rl == 0) break;
    // Records start at even offsets, so one of length 33 is followed by the next 34 bytes on.
    off += rl + (rl & 1);
  }
  return sigs;
}

}  // namespace

// RemoveDeadMailMark returns nothing to test; its outcome is in the global error and in the stored
// note. The release must take off both marks that held the mail and leave the server name in the
// item scanned.
TEST_F(MailServices, ReleaseRemovesTheHoldAndAddsTheDisclaimer) {
  DBHANDLE box = open("mail.box");
  char disclaimer[] = "Scanned for viruses.\rSecond line";
  rec->Disclaimer = disclaimer;
  strcpy(rec->DisclaimerYNBuffer, "1");
  NOTEHANDLE m = mail(box, "CN=Alice Adams/O=Kivo", {"Bob Brown/Kivo"});
  RemoveDeadMailMark(m, rec.get());
  EXPECT_EQ(NOERROR, error);
  NOTEHANDLE r = reopen(box, m);
  EXPECT_FALSE(has(r, "RoutingState"));
  EXPECT_FALSE(has(r, "MB_OtherServices"));
  EXPECT_EQ(std::string(szServer), text(r, "scanned"));
  EXPECT_TRUE(has(r, "$$$StopEMHANDLER"));
  std::vector<std::string> texts;
  auto sigs = lastBodyRecords(r, &texts);
  // The last Body item holds just the added text, without the mail's own single 0x81 record. One
  // added paragraph takes these four records, a count the later tests build on.
  EXPECT_EQ((std::vector<unsigned>{0xFF82, 0x81, 0x83, 0xFF85}), sigs);
  ASSERT_EQ(1u, texts.size());
  // The carriage return of the disclaimer is stored as a zero byte: 20 bytes, the zero and 11 more
  // make 32. The length must be given, or the expected string would end at that zero.
  EXPECT_EQ(std::string("Scanned for viruses.\0Second line", 32), texts[0].substr(0, 32));
}

// Two mails that must not get the disclaimer although it is switched on: one that carries a
// Received item and one marked KIVOnotify. With the ini line and the ADVSRV item together,
// RoutingState stays on the mail while MB_OtherServices is still removed.
TEST_F(MailServices, ReleaseKeepsRoutingStateForTheMailWatcherAndSkipsDisclaimers) {
  ini("KV_HAS_MAILWATCHER=1");
  DBHANDLE box = open("mail.box");
  char disclaimer[] = "odd";
  rec->Disclaimer = disclaimer;
  strcpy(rec->DisclaimerYNBuffer, "1");
  NOTEHANDLE m = mail(box, "a@example.com", {"Bob Brown/Kivo"});
  NSFItemSetText(m, "ADVSRV", "1", 1);
  NSFItemSetText(m, "Received", "from elsewhere", 14);
  RemoveDeadMailMark(m, rec.get());
  NOTEHANDLE r = reopen(box, m);
  EXPECT_TRUE(has(r, "RoutingState"));
  EXPECT_FALSE(has(r, "MB_OtherServices"));
  EXPECT_EQ((std::vector<unsigned>{0x81}), lastBodyRecords(r));  // no disclaimer after Received

  NOTEHANDLE own = mail(box, "a@example.com", {"Bob Brown/Kivo"});
  // The same mark that SendMail puts on its notifications, so the program's own mails are released
  // without an added text.
  NSFItemSetText(own, "KIVOnotify", "KIVOnotify", 10);
  RemoveDeadMailMark(own, rec.get());
  EXPECT_EQ((std::vector<unsigned>{0x81}), lastBodyRecords(reopen(box, own)));
}

TEST_F(MailServices, WarningParagraphsLeaveOutEmptyTexts) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "a@example.com", {"b"});
  // Three of the four texts are empty and leave no records behind, so only the four records of the
  // last one are written.
  ASSERT_EQ(NOERROR, WriteErrorInBody(m, "", "", "", "action\rdone", rec.get()));
  std::vector<std::string> texts;
  EXPECT_EQ((std::vector<unsigned>{0xFF82, 0x81, 0x83, 0xFF85}), lastBodyRecords(m, &texts));
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(std::string("action\0done", 11), texts[0].substr(0, 11));
  ASSERT_EQ(NOERROR, WriteErrorInBody(m, "one", "two", "three", "four", rec.get()));
  // Four texts at four records each. Had the second call extended the item of the first, there
  // would be 20.
  EXPECT_EQ(16u, lastBodyRecords(m).size());
  // With the flag set AppendDisclaimer still reports success but adds nothing, so the last item
  // keeps its 16 records.
  rec->NativeMime = 1;
  EXPECT_EQ(NOERROR, AppendDisclaimer(m, "x", rec.get()));
  EXPECT_EQ(16u, lastBodyRecords(m).size());  // native MIME mails are left alone
}

// The two calls belong together: CopyVirusToErrorLog stores the copy and leaves its id in
// GlobalNoteId, and setze_felder then tags a copy without being given an id. Copying another mail
// in between would change which copy that global names.
TEST_F(MailServices, QuarantineCopyIsTagged) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "a@example.com", {"b"});
  NSFItemSetText(m, "Activate", "1", 1);
  // Saved so that the stored mail has the Activate item too; its absence from the copy then shows
  // that it was removed.
  NSFNoteUpdate(m, UPDATE_FORCE);
  NOTEID id = 0;
  NSFNoteGetInfo(m, _NOTE_ID, &id);
  ASSERT_EQ(NOERROR, CopyVirusToErrorLog(box, id, "", m, rec.get()));
  ASSERT_NE(0u, GlobalNoteId);
  EXPECT_EQ(1, setze_felder(1, rec.get(), 1, "CB"));
  DBHANDLE quar = open("kvquar.nsf");
  NOTEHANDLE c = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(quar, GlobalNoteId, 0, &c));
  notes.push_back(c);
  EXPECT_EQ(8u, text(c, "I_UNID").size());
  char org[16];
  // The tag holds the copy's own note id as NT and eight hex digits, so id 0x8F6 becomes
  // NT000008F6. That is ten characters plus the terminator, which fits the buffer.
  snprintf(org, sizeof org, "NT%8.8X", static_cast<unsigned>(GlobalNoteId));
  EXPECT_EQ(org, text(c, "I_OrgNoteId"));
  NUMBER n = 0;
  EXPECT_TRUE(NSFItemGetNumber(c, "I_Count", &n));
  EXPECT_EQ(1.0, n);
  EXPECT_EQ("CB", text(c, "I_Blocktype"));
  EXPECT_EQ("1", text(c, "I_Scanner"));
  EXPECT_FALSE(has(c, "Activate"));
  EXPECT_EQ("hello", text(c, "Subject"));

  // count 0: a copy without tags; the database tasks print 32 digits
  rec->TaskKind = 4000;
  ASSERT_EQ(NOERROR, CopyVirusToErrorLog(box, id, "", m, rec.get()));
  // With a count of 0 the function returns 0 and I_Count is left off, while the I_UNID of the copy
  // is still there.
  EXPECT_EQ(0, setze_felder(0, rec.get(), 3, "CB"));
  NOTEHANDLE c2 = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(quar, GlobalNoteId, 0, &c2));
  notes.push_back(c2);
  EXPECT_EQ(32u, text(c2, "I_UNID").size());
  EXPECT_FALSE(has(c2, "I_Count"));
}

// I_Count alone does not make a mail count as resent, since a sender could set it: I_OrgNoteId
// must also name a copy that exists in the quarantine database. Both a made-up id and a missing
// one give 0.
TEST_F(MailServices, ResentOnlyWithARealQuarantineCopy) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "a@example.com", {"b"});
  NOTEID id = 0;
  NSFNoteGetInfo(m, _NOTE_ID, &id);
  ASSERT_EQ(NOERROR, CopyVirusToErrorLog(box, id, "", m, rec.get()));
  setze_felder(1, rec.get(), 1, "AB");
  // a forged I_Count naming no copy
  NOTEHANDLE forged = mail(box, "x@example.com", {"b"});
  NUMBER one = 1;
  NSFItemSetNumber(forged, "I_Count", &one);
  NSFItemSetText(forged, "I_OrgNoteId", "NT7FFFFFF0", 10);
  EXPECT_EQ(0, document_resent(forged));
  NSFItemDelete(forged, "I_OrgNoteId", 11);
  EXPECT_EQ(0, document_resent(forged));
  // the copy itself, sent on: it names itself
  DBHANDLE quar = open("kvquar.nsf");
  NOTEHANDLE c = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(quar, GlobalNoteId, 0, &c));
  notes.push_back(c);
  // The tagged copy carries its own id in I_OrgNoteId, so it passes the lookup.
  EXPECT_EQ(1, document_resent(c));
  // Removing the quarantine fields ends the resent state, because I_Count is among them.
  removequarfields(c);
  for (const char* item : {"I_Count", "I_Archive", "I_Blocktype", "QuarantineTime", "I_Scanner", "Activate"})
    EXPECT_FALSE(has(c, item)) << item;
  EXPECT_EQ(0, document_resent(c));
}

// A released mail's subject longer than the 511 bytes taken of it gets its
// tag after whole characters, never after half of one.
TEST_F(MailServices, ReleasedSubjectIsCutBetweenCharactersBeforeItsTag) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE held = mail(box, "a@example.com", {"b"});
  NOTEID id = 0;
  NSFNoteGetInfo(held, _NOTE_ID, &id);
  ASSERT_EQ(NOERROR, CopyVirusToErrorLog(box, id, "", held, rec.get()));
  setze_felder(1, rec.get(), 1, "CB");
  // All cases refer to this one real copy, as document_resent would otherwise return 0 and the
  // subject would get no tag.
  char org[16];
  snprintf(org, sizeof org, "NT%8.8X", static_cast<unsigned>(GlobalNoteId));
  // Two pairs of switch and tag text: block type CB takes the first text and AB the second, as the
  // table below expects.
  rec->EMessage = 1;
  strcpy(rec->ERecipientSubjectBuffer, "[released]");
  rec->AMessage = 1;
  strcpy(rec->ARecipientSubjectBuffer, "[attachment released]");
  char wide[16];
  kvToLmbcs("\xE6\x97\xA5\xE6\x9C\xAC", wide, sizeof wide);  // two characters of three bytes each
  // The cases depend on this width. If the translation gave another length, the byte counts in the
  // table would be wrong.
  ASSERT_EQ(6u, strlen(wide));
  struct {
    size_t ascii;  // bytes before the wide characters
    size_t kept;   // bytes of them within the 511
    const char* block;
    const char* tag;
  } cases[] = {{508, 3, "CB", "[released]"},
               {509, 0, "CB", "[released]"},
               {510, 0, "AB", "[attachment released]"},
               {505, 6, "AB", "[attachment released]"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.ascii);
    NOTEHANDLE m = mail(box, "a@example.com", {"b"});
    std::string subject = std::string(c.ascii, 's') + wide + "tail";
    NSFItemSetText(m, "Subject", subject.c_str(), static_cast<WORD>(subject.size()));
    NUMBER one = 1;
    NSFItemSetNumber(m, "I_Count", &one);
    NSFItemSetText(m, "I_OrgNoteId", org, static_cast<WORD>(strlen(org)));
    NSFItemSetText(m, "I_BlockType", c.block, static_cast<WORD>(strlen(c.block)));
    // Checked first, so that a missing tag further down cannot come from a mail not recognised as
    // resent.
    ASSERT_EQ(1, document_resent(m));
    RemoveDeadMailMark(m, rec.get());
    EXPECT_EQ(NOERROR, error);
    EXPECT_EQ(std::string(c.ascii, 's') + std::string(wide, c.kept) + " " + c.tag, text(reopen(box, m), "Subject"));
  }
}

// The action code picks the event text by message number and is also stored in I_Actual_Action. A
// null code is allowed: it gets the text of number 96 and is stored as LL.
TEST_F(MailServices, EventDocuments) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "a@example.com", {"b"});
  NOTEID mid = 0;
  NSFNoteGetInfo(m, _NOTE_ID, &mid);
  ASSERT_EQ(NOERROR, CopyVirusToErrorLog(box, mid, "", m, rec.get()));
  struct Case {
    const char* code;
    int events;
    const char* actual;
  } cases[] = {{"Q", 95, "Q"}, {"A", 95, "A"}, {"U", 95, "U"}, {"C", 96, "C"}, {"FF", 96, "FF"}, {nullptr, 96, "LL"}};
  DBHANDLE log = open("kvvlog.nsf");
  for (const auto& c : cases) {
    // The link record is an output that is filled when the last argument of CreateErrorDokument is
    // 1. It is the way the test finds the new event note.
    EventLinkRecord link{};
    ASSERT_EQ(NOERROR, CreateErrorDokument("virus.exe", "a@example.com", "b", "deleted", m, rec.get(), &link, c.code, 1));
    ASSERT_NE(0u, link.noteId);
    EXPECT_STREQ("kvvlog.nsf", link.dbPath);
    NOTEHANDLE e = 0;
    ASSERT_EQ(NOERROR, NSFNoteOpen(log, link.noteId, 0, &e));
    notes.push_back(e);
    EXPECT_EQ("Events", text(e, "Form"));
    // ReadErrorString may return null, in which case an empty event text is expected.
    const char* want = ReadErrorString(c.events);
    EXPECT_EQ(want ? want : "", text(e, "EVENTS")) << (c.code ? c.code : "none");
    EXPECT_EQ(c.actual, text(e, "I_Actual_Action"));
    EXPECT_EQ("virus.exe", text(e, "I_Infectfilename"));
    EXPECT_EQ("1", text(e, "scanner"));
    EXPECT_EQ(8u, text(e, "I_UNID").size());
    EXPECT_TRUE(has(e, "LinkedUnidCopy"));
    EXPECT_FALSE(has(e, "LinkedUnidOrg"));  // never in the mail task
  }
  // For an encrypted mail the event text is number 94 despite the code Q, and the file name is
  // left out of the document.
  IsEncryted = 1;
  EventLinkRecord link{};
  ASSERT_EQ(NOERROR, CreateErrorDokument("secret.doc", "a", nullptr, "blocked", m, rec.get(), &link, "Q", 1));
  NOTEHANDLE e = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(log, link.noteId, 0, &e));
  notes.push_back(e);
  const char* t94 = ReadErrorString(94);
  EXPECT_EQ(t94 ? t94 : "", text(e, "EVENTS"));
  EXPECT_EQ("", text(e, "I_Infectfilename"));
  // Cleared first, so that a note id of 0 afterwards proves that the call wrote nothing into it.
  link = EventLinkRecord{};
  ASSERT_EQ(NOERROR, CreateErrorDokument("f", "a", nullptr, "x", m, rec.get(), &link, "Q", 0));
  EXPECT_EQ(0u, link.noteId);  // no link asked: no record
}

// KIVO_DistKindOfMailAddr returns a status and gives the kind through its second argument. The
// local internet domain comes from the ini line, is compared without regard to case, and is also
// found inside angle brackets after a display name.
TEST_F(MailServices, AddressKindsAndComparison) {
  ini("KVINTERNET_LOCALDOMAIN=kivo.test");
  struct Kind {
    const char* addr;
    int kind;
  } kinds[] = {{"aadams@kivo.test", local_inet},        {"\"Alice\" <aadams@KIVO.test>", local_inet},
               {"x%y@elsewhere.com", other_inet},       {"Bob Brown/Kivo@KivoDomain", local_notes},
               {"Bob Brown/Kivo", local_notes},         {"someone%OtherDomain", other_notes},
               {"someone@example.com", other_both}};
  for (const auto& k : kinds) {
    int32_t kind = 0;
    ASSERT_EQ(0, KIVO_DistKindOfMailAddr(k.addr, &kind)) << k.addr;
    EXPECT_EQ(k.kind, kind) << k.addr;
  }
  // A result of 0 means equal, as with strcmp. Case and display names do not count, and an
  // internet address equals the Notes name of the same user, which a comparison of the strings
  // alone could not find out.
  struct Cmp {
    const char* a;
    const char* b;
    bool equal;
  } cmps[] = {{"Someone@Example.com", "someone@example.com", true},
              {"someone@example.com", "someone@example.org", false},
              {"\"Some One\" <someone@example.com>", "someone@example.com", true},
              {"aadams@kivo.test", "CN=Alice Adams/O=Kivo", true},
              {"aadams@kivo.test", "bbrown@kivo.test", false},
              {"aadams@kivo.test", "aadams%OtherDomain", false}};
  for (const auto& c : cmps) EXPECT_EQ(c.equal, KIVO_ComperMailAddr(c.a, c.b) == 0) << c.a << " / " << c.b;
  // An empty address does not match a real one.
  EXPECT_NE(0, KIVO_ComperMailAddr("", "x"));
}

TEST_F(MailServices, AddressListsTrimReplaceDelete) {
  ini("KVINTERNET_LOCALDOMAIN=kivo.test");
  DBHANDLE box = open("mail.box");
  // Five entries with two distinct addresses: the third differs from the first just in case, the
  // last two are exact repeats.
  NOTEHANDLE m = mail(box, "a", {"x@example.com", "y@example.com", "X@example.com", "x@example.com", "y@example.com"});
  MailUsrElement* l = nullptr;
  ASSERT_EQ(0, KIVO_MakeMailUsrElementList(m, &l, "Recipients"));
  // The first spelling of an address stays and later ones are dropped, so the order of the list is
  // kept.
  ASSERT_EQ(0, KIVO_TrimRedundantElement(l));
  std::vector<std::string> got;
  for (auto* e = l; e; e = e->next) got.push_back(e->text);
  EXPECT_EQ((std::vector<std::string>{"x@example.com", "y@example.com"}), got);
  // The replacements are a chain on the stack that remains the test's own, whereas the list itself
  // is released by KIVO_FreeMailUsrList.
  MailUsrElement two{const_cast<char*>("q@example.com"), nullptr};
  MailUsrElement one{const_cast<char*>("p@example.com"), &two};
  ASSERT_EQ(0, KIVO_ReplaceAssignElement(&l, "X@EXAMPLE.COM", &one));
  got.clear();
  for (auto* e = l; e; e = e->next) got.push_back(e->text);
  EXPECT_EQ((std::vector<std::string>{"p@example.com", "q@example.com", "y@example.com"}), got);
  ASSERT_EQ(0, KIVO_DeleteAssElement(&l, &two));
  got.clear();
  for (auto* e = l; e; e = e->next) got.push_back(e->text);
  EXPECT_EQ((std::vector<std::string>{"p@example.com", "y@example.com"}), got);
  // Also sets the caller's pointer to null, so it cannot be used after the release.
  KIVO_FreeMailUsrList(&l);
  EXPECT_EQ(nullptr, l);
  EXPECT_EQ(-1, KIVO_MakeMailUsrElementList(m, &l, "NoSuchItem"));
}

TEST_F(MailServices, RecipientsBufferIsNotCutAt16Bits) {
  DBHANDLE box = open("mail.box");
  std::vector<std::string> many;
  // 300 addresses of 212 bytes joined by 299 commas make 63899 bytes, well beyond what a signed
  // 16-bit length can hold.
  for (int i = 0; i < 300; ++i) many.push_back(std::string(200, 'a' + i % 26) + "@example.com");
  NOTEHANDLE m = mail(box, "a", many);
  char* b = GetRecipientsBuffer(m);
  ASSERT_TRUE(b);
  EXPECT_GT(strlen(b), 60000u);
  EXPECT_EQ(0, strncmp(b, many[0].c_str(), many[0].size()));
  // The buffer belongs to the caller and is released with free.
  free(b);
  NOTEHANDLE few = mail(box, "a", {"one@example.com", "two@example.com"});
  b = GetRecipientsBuffer(few);
  EXPECT_STREQ("one@example.com,two@example.com", b);
  free(b);
}

// A queue message is the mail's id, a colon and the original addressees, each ended by a
// semicolon. check_relay looks for the message of the mail in hand and puts those addressees where
// the relay user stood. The id ties an envelope to its mail, so one mail cannot receive the
// addressees of another.
TEST_F(MailServices, RelayRestoresOnlyItsOwnEnvelope) {
  ini("KVINTERNET_LOCALDOMAIN=kivo.test");
  ini("KVRELAY_USER=kivo_router");
  // Below 166, the build from which check_relay leaves recipients alone.
  rec->NotesBuildVersion = 150;
  ASSERT_EQ(NOERROR, MQCreate("KIVO_ROUTER_QUEUE", 0, 0));
  // Opened into the global handle, because check_relay gets no queue as an argument.
  ASSERT_EQ(NOERROR, MQOpen("KIVO_ROUTER_QUEUE", 0, &kivo_router_queue));
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "x@example.com", {"KIVO_ROUTER@kivo.test"});
  // The relay user appears here without a domain and above in capitals with one; both forms have
  // to be recognised.
  setList(m, "BlindCopyTo", {"kivo_router"});
  NOTEHANDLE other = mail(box, "x@example.com", {"kivo_router@kivo.test"});
  char id[40], otherId[40];
  PrintOid(m, id, 0);
  PrintOid(other, otherId, 0);
  std::string foreign = std::string(otherId) + ":evil@example.com;";
  std::string own = std::string(id) + ":aadams;bob@example.com;";
  // The message of the other mail goes in first, so the matching one is not at the head of the
  // queue and must be searched for.
  ASSERT_EQ(NOERROR, MQPut(kivo_router_queue, 1, foreign.c_str(), static_cast<WORD>(foreign.size()), 0));
  ASSERT_EQ(NOERROR, MQPut(kivo_router_queue, 1, own.c_str(), static_cast<WORD>(own.size()), 0));
  EXPECT_EQ(1, check_relay(m, rec.get()));
  // Both lists named the relay user, so both receive the restored addressees.
  EXPECT_EQ((std::vector<std::string>{"aadams", "bob@example.com"}), list(m, "Recipients"));
  EXPECT_EQ((std::vector<std::string>{"aadams", "bob@example.com"}), list(m, "BlindCopyTo"));
  EXPECT_EQ(1, MQGetCount(kivo_router_queue));  // the other mail's message stays

  // a mail whose message is not there is not rewritten
  NOTEHANDLE lone = mail(box, "x@example.com", {"kivo_router@kivo.test"});
  // The result is 1 although nothing was rewritten. In this test it follows ScanEnable: 1 while
  // scanning is on and 0 once it is off, whatever happened to the recipients.
  EXPECT_EQ(1, check_relay(lone, rec.get()));
  EXPECT_EQ((std::vector<std::string>{"kivo_router@kivo.test"}), list(lone, "Recipients"));
  EXPECT_EQ(1, MQGetCount(kivo_router_queue));

  // from build 166 on nothing is done
  rec->NotesBuildVersion = 166;
  // This mail still has its message in the queue, so the unchanged list is due to the build number
  // alone.
  EXPECT_EQ(1, check_relay(other, rec.get()));
  EXPECT_EQ((std::vector<std::string>{"kivo_router@kivo.test"}), list(other, "Recipients"));
  rec->ScanEnable = 0;
  EXPECT_EQ(0, check_relay(other, rec.get()));
  MQClose(kivo_router_queue, 0);
}

// The addressees the relay keeps are written back whole, however long.
TEST_F(MailServices, RelayKeepsLongAddresseesWhole) {
  ini("KVINTERNET_LOCALDOMAIN=kivo.test");
  ini("KVRELAY_USER=kivo_router");
  rec->NotesBuildVersion = 150;
  ASSERT_EQ(NOERROR, MQCreate("KIVO_ROUTER_QUEUE", 0, 0));
  ASSERT_EQ(NOERROR, MQOpen("KIVO_ROUTER_QUEUE", 0, &kivo_router_queue));
  // The seven-byte word is repeated 86 times to pass 600, giving 602 bytes, and the address brings
  // the whole to 621.
  std::string carol;
  while (carol.size() < 600) carol += "member ";
  carol += "<carol@example.org>";
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "x@example.com", {"KIVO_ROUTER@kivo.test", carol});
  char id[40];
  PrintOid(m, id, 0);
  std::string own = std::string(id) + ":bob@example.com;";
  ASSERT_EQ(NOERROR, MQPut(kivo_router_queue, 1, own.c_str(), static_cast<WORD>(own.size()), 0));
  EXPECT_EQ(1, check_relay(m, rec.get()));
  // The restored addressee takes the position of the relay user, and the long one after it comes
  // back byte for byte.
  EXPECT_EQ((std::vector<std::string>{"bob@example.com", carol}), list(m, "Recipients"));

  // two long addressees that differ only after their first 256 bytes are both kept
  std::string dan = carol.substr(0, carol.find('<')) + "<dan@example.org>";
  NOTEHANDLE two = mail(box, "x@example.com", {"KIVO_ROUTER@kivo.test", carol, dan});
  // The second mail has an id of its own, so the message must be built again from it.
  PrintOid(two, id, 0);
  own = std::string(id) + ":bob@example.com;";
  ASSERT_EQ(NOERROR, MQPut(kivo_router_queue, 1, own.c_str(), static_cast<WORD>(own.size()), 0));
  EXPECT_EQ(1, check_relay(two, rec.get()));
  EXPECT_EQ((std::vector<std::string>{"bob@example.com", carol, dan}), list(two, "Recipients"));
  MQClose(kivo_router_queue, 0);
}

// No ini line is added here, so the local domains come from the directory made by the init
// command. A plain user name without a domain is local as well, and case does not matter.
TEST_F(MailServices, LocalUsersAndDirection) {
  EXPECT_EQ(1, IsLocalUser("someone@KIVODOMAIN", rec.get()));
  EXPECT_EQ(1, IsLocalUser("aadams@kivo.test", rec.get()));
  EXPECT_EQ(1, IsLocalUser("Bob Brown", rec.get()));
  EXPECT_EQ(0, IsLocalUser("stranger@example.com", rec.get()));
  DBHANDLE box = open("mail.box");
  NOTEHANDLE out = mail(box, "aadams@kivo.test", {"bbrown@kivo.test", "stranger@example.com"});
  // The values expected are 3 for a local sender with local recipients, 6 for an outside sender
  // with local recipients, and 9 for a local sender as soon as one recipient is outside.
  EXPECT_EQ(9, MailDirection(out, rec.get()));
  NOTEHANDLE in = mail(box, "stranger@example.com", {"bbrown@kivo.test", "Alice Adams"});
  EXPECT_EQ(6, MailDirection(in, rec.get()));
  NOTEHANDLE internal = mail(box, "aadams@kivo.test", {"bbrown@kivo.test"});
  EXPECT_EQ(3, MailDirection(internal, rec.get()));
}

// The direction is that of the whole addresses: a long one whose first
// kilobyte ends in the local domain is still outside.
TEST_F(MailServices, DirectionOfLongAddresses) {
  const std::string local = "x@KIVODOMAIN";
  auto filler = [](size_t n) {
    std::string s;
    while (s.size() < n) s += "member ";
    return s.substr(0, n);
  };
  // The filler has 1011 bytes and the local address 12, so the local domain ends exactly at byte
  // 1023 and the outside rest follows. A copy cut to a 1024-byte buffer with its terminator would
  // look local.
  const std::string outsider = filler(1023 - local.size()) + local + ".evil.example";
  struct {
    const char* name;
    std::string from;
    std::vector<std::string> recipients;
    int direction;
  } cases[] = {
      {"outside sender", outsider, {"bbrown@kivo.test"}, 6},
      {"outside recipient", "aadams@kivo.test", {"bbrown@kivo.test", outsider}, 9},
      {"long local sender", filler(1100) + " someone@KIVODOMAIN", {"bbrown@kivo.test"}, 3},
  };
  DBHANDLE box = open("mail.box");
  for (auto& c : cases) {
    NOTEHANDLE m = mail(box, c.from, c.recipients);
    notes.push_back(m);
    EXPECT_EQ(c.direction, MailDirection(m, rec.get())) << c.name;
  }
}

TEST_F(MailServices, DatabasePersons) {
  DBHANDLE conf = open("kvconf.nsf");
  DHANDLE acl = 0;
  ASSERT_EQ(NOERROR, ACLCreate(&acl));
  // Four entries, of which two should be listed. The server group has a high level but is not
  // marked as a person, and the last person has level 1, while level 3 is enough.
  ACLAddEntry(acl, "CN=Alice Adams/O=Kivo", 6, nullptr, ACL_PERSON);
  ACLAddEntry(acl, "LocalDomainServers", 6, nullptr, 0);
  ACLAddEntry(acl, "CN=Bob Brown/O=Kivo", 3, nullptr, ACL_PERSON);
  ACLAddEntry(acl, "CN=Carol Clark/O=Kivo", 1, nullptr, ACL_PERSON);
  ASSERT_EQ(NOERROR, NSFDbStoreACL(conf, acl, 0, 0));
  OSMemFree(acl);
  char buf[256] = "";
  ASSERT_EQ(NOERROR, GetAdminOfDbFile("kvconf.nsf", buf, sizeof buf, nullptr, nullptr));
  // Names are separated by a byte of value 1. The literal is split in two because the C of the
  // next name is a hex digit and would otherwise become part of the escape.
  EXPECT_STREQ("CN=Alice Adams/O=Kivo\x01" "CN=Bob Brown/O=Kivo", buf);
  // The first name takes 21 bytes. The separator and the second name need 20 more, which 30 bytes
  // cannot hold, so the second is left out whole instead of being cut.
  char small[30] = "";
  GetAdminOfDbFile("kvconf.nsf", small, sizeof small, nullptr, nullptr);
  EXPECT_STREQ("CN=Alice Adams/O=Kivo", small);
}

TEST_F(MailServices, SendMailDepositsAMarkedMemo) {
  char r1[] = "Bob Brown/Kivo";
  char* to[] = {r1};
  SendMailRecipients none{};
  // Both an empty recipient structure and a null one are refused with 65535, before anything is
  // deposited.
  EXPECT_EQ(65535, SendMail(&none, "x", 1, "s", rec.get(), nullptr));
  EXPECT_EQ(65535, SendMail(nullptr, "x", 1, "s", rec.get(), nullptr));
  // With one mailbox the memo goes to mail.box, with two to mail1.box. The subject contains the
  // number, so a memo left from the first round cannot satisfy the second.
  for (int boxes : {1, 2}) {
    rec->Mail_Number_Of_Mailboxes = boxes;
    SendMailRecipients r{};
    r.recipients = r.sendTo = to;
    r.recipientCount = r.sendToCount = 1;
    std::string subject = "warning " + std::to_string(boxes);
    const char body[] = "line one\nline two\n";
    ASSERT_EQ(NOERROR, SendMail(&r, body, sizeof body - 1, subject.c_str(), rec.get(), nullptr));
    const char* boxName = boxes > 1 ? "mail1.box" : "mail.box";
    // The mailbox is read through the dump command, a way independent of the API calls under test.
    // SendMail hands back no note id that could be opened.
    std::string cmd = domsim() + " dump --data " + shq(dir) + " " + boxName + " > " + shq(dir + "/dump.txt");
    ASSERT_EQ(0, system(cmd.c_str()));
    std::ifstream f(dir + "/dump.txt");
    std::string dump((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, dump.find(subject)) << boxName;
    // RemoveDeadMailMark recognises this mark and adds no disclaimer to such mails.
    EXPECT_NE(std::string::npos, dump.find("KIVOnotify")) << boxName;
  }
}

namespace {

// Returns an empty string when the dump fails, for example because the database does not exist
// yet. Polling callers simply try again, but a count of 0 can also mean that there was no dump.
std::string dumpOf(const std::string& dir, const std::string& db) {
  std::string out = dir + "/dump.txt";
  std::string cmd = domsim() + " dump --data " + shq(dir) + " " + shq(db) + " > " + shq(out) + " 2>/dev/null";
  if (system(cmd.c_str()) != 0) return "";
  std::ifstream f(out);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Matches do not overlap. The text searched for must not be empty, or the position would stop
  // advancing.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Polls the stand-in server's databases until the condition holds (10 s at most).
template <class F>
bool eventually(F cond) {
  // The ten seconds count just the pauses. A condition that starts the dump program adds its own
  // running time in each round.
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    usleep(50 * 1000);
  }
  return false;
}

}  // namespace

// Runs the real path from held to delivered with a router in another process. Since a mail that is
// not delivered cannot be observed directly, control mails show that the router has made a pass.
TEST_F(MailServices, ReleasedMailIsDeliveredOnceByTheRouter) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE held = mail(box, "CN=Alice Adams/O=Kivo", {"Bob Brown/Kivo"});
  NSFItemSetText(held, "Subject", "held-mail-4711", 14);
  NSFNoteUpdate(held, UPDATE_FORCE);
  std::string cmd = domsim() + " serve --data " + shq(dir) + " > " + shq(dir + "/serve.log") + " 2>&1";
  // The pipe is the server's standard input, through which the quit command is sent at the end;
  // its output goes to a log file.
  FILE* server = popen(cmd.c_str(), "w");
  ASSERT_TRUE(server);
  // Deposits a mail that is not held: with RoutingState deleted the router may take it at once.
  // mail() has already saved it as held, so the forced update makes the change visible to the
  // server.
  auto control = [&](const char* subject) {
    NOTEHANDLE c = mail(box, "CN=Alice Adams/O=Kivo", {"Bob Brown/Kivo"});
    NSFItemSetText(c, "Subject", subject, static_cast<WORD>(strlen(subject)));
    NSFItemDelete(c, "RoutingState", 12);
    NSFNoteUpdate(c, UPDATE_FORCE);
  };
  // a mail deposited after the held one is delivered: the held one was seen and kept
  control("control-one");
  // Waiting for exactly one control mail comes first, as the check for the held mail means
  // something only after the router has been through the mailbox.
  EXPECT_TRUE(eventually([&] { return occurrences(dumpOf(dir, "mail/bbrown.nsf"), "control-one") == 1; }));
  EXPECT_EQ(0u, occurrences(dumpOf(dir, "mail/bbrown.nsf"), "held-mail-4711"));
  RemoveDeadMailMark(held, rec.get());
  EXPECT_EQ(NOERROR, error);
  EXPECT_TRUE(eventually([&] { return occurrences(dumpOf(dir, "mail/bbrown.nsf"), "held-mail-4711") == 1; }));
  // The second control mail shows a further router pass after the release, in which the released
  // mail could have been delivered twice.
  control("control-two");
  EXPECT_TRUE(eventually([&] { return occurrences(dumpOf(dir, "mail/bbrown.nsf"), "control-two") == 1; }));
  EXPECT_EQ(1u, occurrences(dumpOf(dir, "mail/bbrown.nsf"), "held-mail-4711"));
  // A delivered mail leaves the mailbox with those of the next passes, a
  // moment after its copy is on disk.
  EXPECT_TRUE(eventually([&] { return occurrences(dumpOf(dir, "mail.box"), "held-mail-4711") == 0; }));
  fputs("quit\n", server);
  // Without the flush the command could stay in the buffer of this process. pclose then waits
  // until the server has ended, before TearDown removes its directory.
  fflush(server);
  pclose(server);
}

namespace {
// Callback for the console capture; ctx is the vector that receives the lines.
void collect(void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }
}  // namespace

TEST_F(MailServices, FailedReleaseIsReportedOnTheConsole) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "CN=Alice Adams/O=Kivo", {"Bob Brown/Kivo"});
  NOTEID id = 0;
  NSFNoteGetInfo(m, _NOTE_ID, &id);
  // another process removed the note meanwhile: the update cannot succeed
  DBHANDLE other = open("mail.box");
  ASSERT_EQ(NOERROR, NSFNoteDelete(other, id, 0));
  std::vector<std::string> console;
  // The capture keeps a pointer to a local vector, so it is switched off again right after the
  // call and before the test ends.
  AddInSetConsoleCapture(collect, &console);
  RemoveDeadMailMark(m, rec.get());
  AddInSetConsoleCapture(nullptr, nullptr);
  // The caller learns of the failure through the global error, an administrator through a console
  // line that names the function.
  EXPECT_NE(NOERROR, error);
  bool reported = false;
  for (const auto& l : console) reported |= l.find("RemoveDeadMailMark") != std::string::npos;
  EXPECT_TRUE(reported);
}

namespace {
// Builds the value of a MIME part item: the header in its on-disk layout, directly followed by the
// data. The data length is kept in a 16-bit field, so it has to stay below 64 KB.
std::vector<unsigned char> mimePartValue(BYTE partType, DWORD flags, const std::string& data) {
  MIME_PART mp{};
  mp.wVersion = MIME_PART_VERSION;
  mp.dwFlags = flags;
  mp.cPartType = partType;
  mp.wByteCount = static_cast<WORD>(data.size());
  std::vector<unsigned char> v(ODSLength(_MIME_PART));
  void* p = v.data();
  // ODSWriteMemory moves the pointer on, hence the separate p. It is not used after this, as the
  // insert below may move the vector's memory.
  ODSWriteMemory(&p, _MIME_PART, &mp, 1);
  v.insert(v.end(), data.begin(), data.end());
  return v;
}
}  // namespace

TEST_F(MailServices, NativeMimeBodyReplacedAndCounted) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = 0;
  ASSERT_EQ(NOERROR, NSFNoteCreate(box, &m));
  notes.push_back(m);
  auto one = mimePartValue(MIME_PART_BODY, MIME_PART_HAS_HEADERS, "Content-Type: text/plain\r\n\r\nold body");
  NSFItemAppend(m, 0, "Body", 4, TYPE_MIME_PART, one.data(), static_cast<DWORD>(one.size()));
  // One structure carries the state of a scan: SearchToMimeAttInBody counts body parts in it and
  // keeps the text. It has to be cleared before another scan.
  MimeBodySearch* s = new MimeBodySearch{};
  NSFItemScan(m, SearchToMimeAttInBody, s);
  EXPECT_EQ(1, s->count);
  EXPECT_STREQ("Content-Type: text/plain\r\n\r\nold body", s->text);
  const char data[] = "Content-Type: text/plain\r\n\r\nnew body, longer than the old one";
  // The new text is longer than the old one, so it cannot just be written over the old value.
  ASSERT_EQ(0, ReplaceBodyInsideMailwithOneBodyField(m, data, sizeof data - 1));
  BLOCKID bi, bv;
  WORD type = 0;
  DWORD len = 0;
  ASSERT_EQ(NOERROR, NSFItemInfo(m, "Body", 4, &bi, &type, &bv, &len));
  EXPECT_EQ(TYPE_MIME_PART, type);
  const unsigned char* v = static_cast<const unsigned char*>(OSLockBlockPtr(bv));
  // 22 bytes come before the data: the type word of 2 and a header of 20.
  ASSERT_EQ(22u + sizeof data - 1, len);
  // The byte count sits at offset 8 of the header, low byte first. It has to match the new data,
  // since a count left from the old body would cut the text when read.
  EXPECT_EQ(sizeof data - 1, static_cast<size_t>(v[2 + 8] | (v[2 + 9] << 8)));
  EXPECT_EQ(0, memcmp(v + 22, data, sizeof data - 1));
  // a second body part: the search stops at two
  NSFItemAppend(m, 0, "Body", 4, TYPE_MIME_PART, one.data(), static_cast<DWORD>(one.size()));
  *s = MimeBodySearch{};
  NSFItemScan(m, SearchToMimeAttInBody, s);
  EXPECT_EQ(2, s->count);
  delete s;
  NOTEHANDLE none = mail(box, "a", {"b"});
  NSFItemDelete(none, "Body", 4);
  // Without a Body item there is nothing to replace, which is reported as -1.
  EXPECT_EQ(-1, ReplaceBodyInsideMailwithOneBodyField(none, "x", 1));
}

// Memory for one block only: the old body is gone and the new one cannot be
// stored, which is a failure, never the body replaced.
TEST_F(MailServices, NativeMimeBodyThatCannotBeStoredAgainIsAFailure) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = 0;
  ASSERT_EQ(NOERROR, NSFNoteCreate(box, &m));
  notes.push_back(m);
  auto one = mimePartValue(MIME_PART_BODY, MIME_PART_HAS_HEADERS, "Content-Type: text/plain\r\n\r\nold body");
  ASSERT_EQ(NOERROR, NSFItemAppend(m, 0, "Body", 4, TYPE_MIME_PART, one.data(), static_cast<DWORD>(one.size())));
  std::vector<DHANDLE> taken;
  // Takes one-byte blocks until the allocator refuses. The bound of 70000 ends the loop if it
  // never does, and the check below then stops the test because the shortage was not reached.
  for (DHANDLE h = 0; taken.size() < 70000 && OSMemAlloc(0, 1, &h) == NOERROR;) taken.push_back(h);
  ASSERT_LT(taken.size(), 70000u);
  // One block is given back, so that the replacement gets as far as its first allocation and fails
  // at a later one.
  OSMemFree(taken.back());
  taken.pop_back();
  const char data[] = "Content-Type: text/plain\r\n\r\nnew body";
  int r = ReplaceBodyInsideMailwithOneBodyField(m, data, sizeof data - 1);
  // The blocks are released before the result is checked, because reporting a failure and closing
  // the notes may need memory again.
  for (DHANDLE h : taken) OSMemFree(h);
  EXPECT_NE(0, r);
}

TEST_F(MailServices, WarningPictureAttachedEvenWhenMissing) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "a", {"b"});
  std::string pic = dir + "/warning.bmp";
  char lmb[512];
  OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, pic.c_str(), static_cast<WORD>(pic.size()), lmb, sizeof lmb - 1);
  lmb[pic.size()] = 0;
  // The picture file does not exist yet. The function creates it with two bytes, so that there is
  // something to attach and the infected file's place in the mail is not left empty.
  ASSERT_EQ(NOERROR, kivo_Attach_Warning_BMP(m, "$File", 5, lmb, "virus.exe", 0, nullptr, 0));
  std::ifstream f(pic, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(2u, bytes.size());
  EXPECT_TRUE(has(m, "$File"));
  // base64 form: a private encoded copy, removed afterwards
  ASSERT_EQ(NOERROR, kivo_Attach_Warning_BMP(m, "$File", 5, lmb, "virus2.exe", 0, nullptr, 3));
  std::string ls = "ls " + shq(dir) + " | grep -c war_enc > /dev/null";
  EXPECT_NE(0, system(ls.c_str()));  // grep found nothing
  std::string src = dir + "/clean.txt";
  std::ofstream(src) << "cleaned";
  EXPECT_EQ(NOERROR, kivo_NSFNoteAttachFile(m, "$File", 5, src.c_str(), "clean.txt", nullptr, nullptr, 0));
}

// A file to be attached in base64 form whose encoded copy the disk cuts
// short is not attached: neither the cut copy nor the file unencoded.
TEST_F(MailServices, AnEncodedCopyCutShortIsNotAttached) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "a", {"b"});
  std::string src = dir + "/cleaned.bin";
  // The source of 307200 bytes is written before the limit is set and lies below it. Base64 makes
  // four bytes out of three, at least 409600, which exceeds the limit of 358400.
  std::ofstream(src, std::ios::binary) << std::string(300 * 1024, 'c');
  STATUS s = NOERROR;
  {
    struct rlimit was {};
    getrlimit(RLIMIT_FSIZE, &was);
    // Passing the file size limit raises SIGXFSZ, which would end the test process. With the
    // signal ignored the write fails with an error instead, like one on a full disk.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    // Just the soft limit is lowered, so the old value can be restored without special rights.
    small.rlim_cur = 350 * 1024;  // the encoded copy needs about 410 KB
    setrlimit(RLIMIT_FSIZE, &small);
    s = kivo_NSFNoteAttachFile(m, "$File", 5, src.c_str(), "cleaned.bin", nullptr, nullptr, 3);
    // Limit and handler are restored before any check, as they apply to the whole process and
    // would disturb later tests.
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, oldHandler);
  }
  EXPECT_NE(NOERROR, s);
  EXPECT_FALSE(has(m, "$File"));
}

TEST_F(MailServices, UserOfAMailDatabaseFromTheConfigurationAgent) {
  DBHANDLE conf = open("kvconf.nsf");
  NOTEHANDLE a = 0;
  ASSERT_EQ(NOERROR, NSFNoteCreate(conf, &a));
  // The agent is a note of class filter that is found by its title. Its formula names the item
  // Owner, so its result is that item's value in the document passed in.
  WORD cls = NOTE_CLASS_FILTER;
  NSFNoteSetInfo(a, _NOTE_CLASS, &cls);
  NSFItemSetText(a, "$TITLE", "GetProfName", 11);
  NSFItemSetText(a, "$Formula", "Owner", 5);
  ASSERT_EQ(NOERROR, NSFNoteUpdate(a, 0));
  NSFNoteClose(a);
  DBHANDLE box = open("mail.box");
  NOTEHANDLE doc = mail(box, "a", {"b"});
  NSFItemSetText(doc, "Owner", "CN=Alice Adams/O=Kivo", 21);
  // Filled beforehand, so that a call which succeeds without writing a name is noticed.
  char user[256] = "unchanged";
  ASSERT_EQ(NOERROR, GetUserOfDbFile("mail/aadams.nsf", user, sizeof user, rec.get(), doc));
  EXPECT_STREQ("CN=Alice Adams/O=Kivo", user);
}

TEST_F(MailServices, RichTextNotificationTakesTheTemplateSubject) {
  DBHANDLE conf = open("kvconf.nsf");
  NOTEHANDLE t = 0;
  ASSERT_EQ(NOERROR, NSFNoteCreate(conf, &t));
  NSFItemSetText(t, "Form", "RichTextNotification", 20);
  NSFItemSetText(t, "Subject", "template-subject-77", 19);
  ASSERT_EQ(NOERROR, NSFNoteUpdate(t, 0));
  NSFNoteClose(t);
  char r1[] = "Bob Brown/Kivo";
  char* to[] = {r1};
  SendMailRecipients r{};
  r.recipients = r.sendTo = to;
  r.recipientCount = r.sendToCount = 1;
  // Switches on rich text notifications. SendMail then starts from the template document in
  // kvconf.nsf, and the template's subject replaces the one given by the caller.
  strcpy(rec->UseRTFYNBuffer, "1");
  ASSERT_EQ(NOERROR, SendMail(&r, "text", 4, "caller-subject", rec.get(), nullptr));
  // The id of the template found is remembered in the record.
  EXPECT_NE(0u, rec->RichTextTemplateID);
  std::string box = dumpOf(dir, "mail.box");
  EXPECT_EQ(1u, occurrences(box, "template-subject-77"));
  EXPECT_EQ(0u, occurrences(box, "caller-subject"));
  EXPECT_EQ(std::string::npos, box.find("RichTextNotification"));  // the template's form is gone
  // with findings in the mail a plain memo goes out
  rec->FoundCount = 1;
  ASSERT_EQ(NOERROR, SendMail(&r, "text", 4, "plain-subject", rec.get(), nullptr));
  EXPECT_EQ(1u, occurrences(dumpOf(dir, "mail.box"), "plain-subject"));
}

// A template subject longer than 511 bytes goes out whole: neither its end
// nor half of a character is dropped.
TEST_F(MailServices, RichTextNotificationTakesTheWholeTemplateSubject) {
  DBHANDLE conf = open("kvconf.nsf");
  NOTEHANDLE t = 0;
  ASSERT_EQ(NOERROR, NSFNoteCreate(conf, &t));
  NSFItemSetText(t, "Form", "RichTextNotification", 20);
  NSFItemSetText(t, "Subject", "first", 5);
  ASSERT_EQ(NOERROR, NSFNoteUpdate(t, 0));
  // The id is kept because each case below rewrites this same note. SendMail remembers the
  // template's id in the record, and that id stays valid this way.
  NOTEID tid = 0;
  NSFNoteGetInfo(t, _NOTE_ID, &tid);
  NSFNoteClose(t);
  char wide[16];
  kvToLmbcs("\xE6\x97\xA5\xE6\x9C\xAC", wide, sizeof wide);  // two characters of three bytes each
  ASSERT_EQ(6u, strlen(wide));
  char r1[] = "Bob Brown/Kivo";
  char* to[] = {r1};
  SendMailRecipients r{};
  r.recipients = r.sendTo = to;
  r.recipientCount = r.sendToCount = 1;
  strcpy(rec->UseRTFYNBuffer, "1");
  // Subjects of the memos in mail.box.
  auto sentSubjects = [&] {
    std::vector<std::string> out;
    std::pair<DBHANDLE, std::vector<std::string>*> ctx(open("mail.box"), &out);
    NSFSearch(
        ctx.first, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
        [](void* p, SEARCH_MATCH* m, void*) -> STATUS {
          SEARCH_MATCH sm;
          memcpy(&sm, m, sizeof sm);
          if (!(sm.SERetFlags & SE_FMATCH)) return NOERROR;
          auto* sc = static_cast<std::pair<DBHANDLE, std::vector<std::string>*>*>(p);
          NOTEHANDLE n = 0;
          if (NSFNoteOpen(sc->first, sm.ID.NoteID, 0, &n) != NOERROR) return NOERROR;
          sc->second->push_back(text(n, "Subject"));
          NSFNoteClose(n);
          return NOERROR;
        },
        &ctx, nullptr);
    return out;
  };
  struct {
    size_t ascii;  // bytes before the wide characters
  } cases[] = {{505}, {509}, {600}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.ascii);
    std::string subject = std::string(c.ascii, 's') + wide + " tail";
    ASSERT_EQ(NOERROR, NSFNoteOpen(conf, tid, 0, &t));
    NSFItemSetText(t, "Subject", subject.c_str(), static_cast<WORD>(subject.size()));
    // The template is saved and closed before SendMail runs, as it is read from the database
    // there.
    ASSERT_EQ(NOERROR, NSFNoteUpdate(t, 0));
    NSFNoteClose(t);
    ASSERT_EQ(NOERROR, SendMail(&r, "text", 4, "caller-subject", rec.get(), nullptr));
    auto got = sentSubjects();
    size_t same = 0;
    // Memos of earlier cases are still in the mailbox, but their subjects have other lengths, so
    // exactly one must match.
    for (auto& g : got) same += g == subject ? 1 : 0;
    // On failure the last subject is shown from the first wide character on. The min keeps substr
    // from throwing when the subject was cut shorter than that.
    EXPECT_EQ(1u, same) << (got.empty() ? std::string() : got.back().substr(std::min(c.ascii, got.back().size())));
  }
}

#include "kvscript.h"

TEST_F(MailServices, ScriptWarningInTheBody) {
  DBHANDLE box = open("mail.box");
  NOTEHANDLE m = mail(box, "a@example.com", {"b"});
  SSConfig cfg{};
  ScriptScanContext ctx{};
  ctx.config = &cfg;
  // Findings in two areas, each with an action of its own, so the warning has to combine two names
  // and two actions.
  ctx.foundAreas = KV_SCRIPT_AREA_FORM | KV_SCRIPT_AREA_RICH;
  strcpy(cfg.ActionOnStoredForm, "A");
  strcpy(cfg.ActionOnRichText, "Q");
  ASSERT_EQ(NOERROR, WriteScriptErrorInBody(m, &ctx, rec.get()));
  std::vector<std::string> texts;
  // Four texts at four records each, as with WriteErrorInBody.
  EXPECT_EQ(16u, lastBodyRecords(m, &texts).size());
  ASSERT_EQ(4u, texts.size());
  // Message texts are looked up by number, so the test does not depend on their wording; a missing
  // one counts as empty.
  auto m_ = [](int n) { return std::string(ReadErrorString(n) ? ReadErrorString(n) : ""); };
  // The third text names the two areas one after the other; the fourth gives the actions.
  EXPECT_NE(std::string::npos, texts[2].find(m_(22) + m_(23)));
  EXPECT_NE(std::string::npos, texts[3].find(m_(104) + m_(101)));
  // The fourth text starts with message 112, a colon and a tab, which explains the 2 in the
  // offset. After the two action messages comes a zero byte, the stored form of a line break.
  EXPECT_EQ('\0', texts[3][m_(112).size() + 2 + m_(104).size() + m_(101).size()]);  // the line break
  // a deleted stored form names only that
  strcpy(cfg.ActionOnStoredForm, "D");
  // lastBodyRecords appends to the vector, so texts of the first warning have to go first.
  texts.clear();
  ASSERT_EQ(NOERROR, WriteScriptErrorInBody(m, &ctx, rec.get()));
  lastBodyRecords(m, &texts);
  ASSERT_EQ(4u, texts.size());
  EXPECT_EQ(0u, texts[3].find(m_(112) + ":\t" + m_(102)));
  // native MIME mails get no warning
  auto bodyItems = [&] {
    // Counts the Body items instead of reading the last one, because a skipped warning would leave
    // the previous warning in last place and look like a new one.
    BLOCKID bi, bv;
    WORD type = 0;
    DWORD len = 0;
    int n = 0;
    for (STATUS s = NSFItemInfo(m, "Body", 4, &bi, &type, &bv, &len); s == NOERROR;
         s = NSFItemInfoNext(m, bi, "Body", 4, &bi, &type, &bv, &len))
      ++n;
    return n;
  };
  int before = bodyItems();
  // Here the flag is read from the scan context, whereas AppendDisclaimer takes it from the
  // configuration record. The call reports success and adds nothing.
  ctx.nativeMime = 1;
  ASSERT_EQ(NOERROR, WriteScriptErrorInBody(m, &ctx, rec.get()));
  EXPECT_EQ(before, bodyItems());
  ctx.nativeMime = 0;
  ASSERT_EQ(NOERROR, WriteScriptErrorInBody(m, &ctx, rec.get()));
  // With the flag off again the same call adds exactly one item, so the unchanged count before was
  // due to the flag.
  EXPECT_EQ(before + 1, bodyItems());
}
