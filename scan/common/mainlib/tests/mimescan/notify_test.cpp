// Notification mails of a scanned mail, read back from the router mailbox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kvtest_util.h"
#include "kvconsole.h"
#include "kvdbscan.h"
#include "kvmailpending.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvtext.h"
#include "notesapi.h"

namespace {

// The first value creates the item and the later ones are appended, with TRUE keeping duplicates
// in the list. An empty vector makes no call at all, so an item that should become empty has to be
// deleted by the caller.
void setList(NOTEHANDLE h, const char* item, const std::vector<std::string>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == 0)
      NSFItemCreateTextList(h, item, v[i].c_str(), static_cast<WORD>(v[i].size()));
    else
      NSFItemAppendTextList(h, item, v[i].c_str(), static_cast<WORD>(v[i].size()), TRUE);
  }
}

// Each test works on a note in scan.nsf that plays the scanned mail and is never saved;
// createnotify reads its items through the open handle. Findings travel through the global array
// Fn_Vn_A and settings through rec, while the results are read back from mail.box.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* db : {"mail.box", "scan.nsf", "kvvlog.nsf"}) kvtest::ensureDb(db);
    rec = std::make_unique<KonfigFelder>();
    // Switches not set below stay empty or zero. That leaves the recipients' notification as the
    // one turned on, and a test that wants mails to the sender or the administrator sets those
    // switches and texts itself.
    std::memset(rec.get(), 0, sizeof(KonfigFelder));
    rec->TaskKind = 2000;
    rec->Mail_Number_Of_Mailboxes = 1;
    std::strcpy(rec->RecepientYNBuffer, "1");
    std::strcpy(rec->MessagesRecepientBuffer, "A virus was removed.");
    std::strcpy(rec->MessagesRecepientInternBuffer, "A virus was removed.");
    SECKFMGetUserName(szServer);
    ASSERT_EQ(NSFDbOpen("scan.nsf", &hDb), NOERROR);
    ASSERT_EQ(NSFNoteCreate(hDb, &hNote), NOERROR);
    // MAXWORD as the length makes the API take the text up to its terminating null.
    NSFItemSetText(hNote, "From", "Alice <alice@kivo.test>", MAXWORD);
    NSFItemSetText(hNote, "Subject", "Hello", MAXWORD);
    setList(hNote, "Recipients", {"bob@kivo.test", " Carl <carl@kivo.test> ", "dora@kivo.test"});
    setList(hNote, "SendTo", {"bob@kivo.test"});
    // The array is global and outlives the test, so findings of an earlier test would otherwise
    // show up in this one's mails.
    for (int i = 0; i < KV_FOUND_ITEMS; ++i) std::memset(&Fn_Vn_A[i], 0, sizeof Fn_Vn_A[i]);
  }
  void TearDown() override {
    NSFNoteClose(hNote);
    NSFDbClose(hDb);
  }
  // Fills one slot of the global array. The strings are copied without a length check, so callers
  // keep them shorter than the entry's fields. A finding counts only if the n given to notify()
  // covers its slot.
  void finding(int i, const char* file, const char* virus) {
    std::strcpy(Fn_Vn_A[i].fileName, file);
    std::strcpy(Fn_Vn_A[i].virusNames, virus);
    std::strcpy(Fn_Vn_A[i].virusNamesNative, virus);
    std::strcpy(Fn_Vn_A[i].actionText, "deleted");
  }
  // Runs createnotify on the mail and hands back the kind it returns. The number of findings goes
  // in twice, as an argument and in the record, and both must agree.
  int32_t notify(int32_t n, int32_t blocked = 0) {
    NotifyRecord nr{};
    nr.rec = rec.get();
    nr.items = Fn_Vn_A;
    nr.count = n;
    return createnotify(hNote, n, blocked, nullptr, &nr);
  }
  // The whole bodies of the notifications sent.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    DBHANDLE box = 0;
    if (NSFDbOpen("mail.box", &box) != NOERROR) return out;
    for (NOTEID id : ids(box)) {
      NOTEHANDLE h = 0;
      if (NSFNoteOpen(box, id, 0, &h) != NOERROR) continue;
      // 0xFFFF bytes is the most that the WORD length of the call can state, so the buffer is as
      // large as one conversion can use.
      std::vector<char> buf(0xFFFF);
      WORD n = NSFItemConvertToText(h, "Body", buf.data(), static_cast<WORD>(buf.size()), ';');
      // The string is built from the returned length and does not depend on a terminating null.
      out.emplace_back(buf.data(), n);
      NSFNoteClose(h);
    }
    NSFDbClose(box);
    return out;
  }
  // Collects the ids of all documents in the box. No formula is given, so the search selects by
  // note class alone.
  std::vector<NOTEID> ids(DBHANDLE box) {
    std::vector<NOTEID> found;
    NSFSearch(
        box, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
        [](void* ctx, SEARCH_MATCH* m, void*) -> STATUS {
          SEARCH_MATCH sm;
          // The search hands over a pointer into its own packed buffer, so the record is copied to
          // an aligned local before its fields are read.
          std::memcpy(&sm, m, sizeof sm);
          // A search can also report notes that do not match, and the flag tells them apart.
          if (sm.SERetFlags & SE_FMATCH) static_cast<std::vector<NOTEID>*>(ctx)->push_back(sm.ID.NoteID);
          return NOERROR;
        },
        &found, nullptr);
    return found;
  }
  // The notifications sent so far are removed.
  void clearBox() {
    DBHANDLE box = 0;
    ASSERT_EQ(NSFDbOpen("mail.box", &box), NOERROR);
    // ids() has finished its search before the first note is deleted, so the box does not change
    // under a running search.
    for (NOTEID id : ids(box)) NSFNoteDelete(box, id, 0);
    NSFDbClose(box);
  }
  // Gives the listed items as rows, which is enough for most checks. Where a body has to be
  // compared beyond a very long sender name, bodies() reads the full text instead.
  std::vector<kvtest::Row> sent() {
    return kvtest::docs("mail.box", "Memo", {"Recipients", "BlindCopyTo", "SendTo", "Subject", "Body", "KIVOnotify"});
  }

  // Declared first and therefore destroyed last. TearDown has closed the note and the database by
  // then, so nothing is open in the directory when it goes.
  kvtest::DataDir dir;
  std::unique_ptr<KonfigFelder> rec;
  DBHANDLE hDb = 0;
  NOTEHANDLE hNote = 0;
};

TEST_F(Notify, EachBlindCopyGetsAMailOfItsOwn) {
  finding(0, "virus.com", "EICAR-Test");
  // Kind 4 is what a plain finding gives while FoundCount and GroupCount are zero;
  // KindsFollowTheCounters covers the others.
  EXPECT_EQ(notify(1), 4);
  auto mails = sent();
  // Three recipients, one of them shown: one mail for bob and one each for carl and dora make 1 +
  // 2 = 3.
  ASSERT_EQ(mails.size(), 3u);
  std::string subject = std::string(ReadErrorString(113)) + " --> Hello";
  int blindMails = 0;
  for (auto& m : mails) {
    EXPECT_EQ(kvtest::get(m, "Subject"), subject);
    // SendTo shows bob even in the blind copies' mails. Who really gets a mail is decided by
    // Recipients, which is checked separately below.
    EXPECT_EQ(kvtest::get(m, "SendTo"), "bob@kivo.test");
    EXPECT_EQ(kvtest::get(m, "KIVOnotify"), "KIVOnotify");
    std::string body = kvtest::get(m, "Body");
    EXPECT_NE(body.find("EICAR-Test"), std::string::npos) << body;
    std::string bcc = kvtest::get(m, "BlindCopyTo");
    if (bcc.empty()) {
      EXPECT_EQ(kvtest::get(m, "Recipients"), "bob@kivo.test");
      EXPECT_EQ(body.find("carl@"), std::string::npos) << "a blind copy is never shown";
      continue;
    }
    ++blindMails;
    EXPECT_EQ(kvtest::get(m, "Recipients"), bcc);
    std::string other = bcc == "carl@kivo.test" ? "dora@kivo.test" : "carl@kivo.test";
    EXPECT_NE(body.find(bcc), std::string::npos);
    EXPECT_EQ(body.find(other), std::string::npos) << body;
  }
  EXPECT_EQ(blindMails, 2);
}

// A subject longer than the 511 bytes taken from it is cut before a whole
// character, never inside one: the notification shows no broken character.
TEST_F(Notify, ALongSubjectIsCutBetweenCharacters) {
  finding(0, "virus.com", "EICAR-Test");
  const std::string wide = kvtest::lmbcs("日本");  // two characters of three bytes each
  // The case table counts on three bytes for each character in LMBCS, so a different encoding must
  // stop the test here.
  ASSERT_EQ(wide.size(), 6u);
  // With 508 letters the first wide character ends at byte 511 and is kept; with 509 it would end
  // at 512 and is dropped whole. With 505 letters both fit, as 505 + 6 = 511, and the tail is cut
  // off.
  struct {
    char fill;
    size_t ascii;  // bytes before the wide characters
    size_t kept;   // bytes of them within the 511
  } cases[] = {{'a', 508, 3}, {'b', 509, 0}, {'c', 510, 0}, {'d', 505, 6}};
  // The mails are read once after all cases have run, in no particular order. Each case therefore
  // has its own fill letter, by which a mail finds its expected text.
  std::map<char, std::string> want;  // the end of the subject shown, by its fill
  for (auto& c : cases) {
    std::string subject = std::string(c.ascii, c.fill) + wide + "tail";
    NSFItemSetText(hNote, "Subject", subject.c_str(), static_cast<WORD>(subject.size()));
    EXPECT_EQ(notify(1), 4);
    // Four fill letters in front of the kept characters are enough: a stray byte of a half
    // character would stand between them and the end and spoil the comparison.
    want[c.fill] = std::string(4, c.fill) + wide.substr(0, c.kept);
  }
  const std::string prefix = std::string(ReadErrorString(113)) + " --> ";
  std::map<char, size_t> mails;
  for (auto& m : sent()) {
    std::string s = kvtest::get(m, "Subject");
    // Searching backwards from position 0 can match at the start alone, so this is a test for the
    // prefix.
    ASSERT_EQ(s.rfind(prefix, 0), 0u) << s;
    std::string shown = s.substr(prefix.size());
    ASSERT_FALSE(shown.empty());
    char fill = shown[0];
    ++mails[fill];
    const std::string& end = want[fill];
    ASSERT_GE(shown.size(), end.size());
    EXPECT_EQ(shown.substr(shown.size() - end.size()), end) << fill;
    // The details block shows the same, up to its line end.
    std::string body = kvtest::get(m, "Body"), line = std::string(ReadErrorString(121)) + ":  " + shown;
    size_t at = body.find(line);
    ASSERT_NE(at, std::string::npos) << fill;
    // The byte after the subject must be the line end. A leftover piece of a cut character would
    // sit exactly here, where the search for the line alone would not notice it.
    EXPECT_TRUE(body[at + line.size()] == '\r' || body[at + line.size()] == '\n') << fill;
  }
  // Each of the four runs sends three mails, one to bob and two to blind copies, and the box is
  // not emptied in between.
  EXPECT_EQ(mails, (std::map<char, size_t>{{'a', 3}, {'b', 3}, {'c', 3}, {'d', 3}}));
}

// So is a sender's name longer than the 1,023 bytes taken from it.
TEST_F(Notify, ALongSenderIsCutBetweenCharacters) {
  finding(0, "virus.com", "EICAR-Test");
  const std::string wide = kvtest::lmbcs("日本");
  // The same arithmetic with a limit of 1,023: 1020 + 3 just fits, while 1021 + 3 and 1022 + 3 go
  // over it and lose the character whole.
  struct {
    char fill;
    size_t ascii, kept;
  } cases[] = {{'a', 1020, 3}, {'b', 1021, 0}, {'c', 1022, 0}};
  std::map<char, std::string> want;
  for (auto& c : cases) {
    std::string from = std::string(c.ascii, c.fill) + wide + "tail";
    NSFItemSetText(hNote, "From", from.c_str(), static_cast<WORD>(from.size()));
    EXPECT_EQ(notify(1), 4);
    // Here the complete sender is kept, not just its end, because it is compared from the label
    // onwards.
    want[c.fill] = std::string(c.ascii, c.fill) + wide.substr(0, c.kept);
  }
  const std::string label = std::string(ReadErrorString(110)) + ":\t";
  std::map<char, size_t> mails;
  // The sender line alone can run past a thousand bytes, so the whole bodies are needed to see
  // what follows it.
  for (const std::string& body : bodies()) {
    size_t at = body.find(label);
    ASSERT_NE(at, std::string::npos);
    char fill = body[at + label.size()];
    ++mails[fill];
    const std::string& sender = want[fill];
    EXPECT_EQ(body.compare(at + label.size(), sender.size(), sender), 0) << fill;
    // Anything but a line end here means that bytes beyond the expected cut were taken over.
    char after = body[at + label.size() + sender.size()];
    EXPECT_TRUE(after == '\r' || after == '\n') << fill << " " << static_cast<int>(after);
  }
  EXPECT_EQ(mails, (std::map<char, size_t>{{'a', 3}, {'b', 3}, {'c', 3}}));
}

// The sender of a long "name <address>" is told at the address.
TEST_F(Notify, TheSenderOfALongNameIsToldAtTheAddress) {
  std::strcpy(rec->SenderYNBuffer, "1");
  std::strcpy(rec->MessagesSenderBuffer, "Your mail carried a virus.");
  finding(0, "virus.com", "EICAR-Test");
  // The loop stops at 158 times 7 bytes, which is 1,106. The address thus begins after the 1,023
  // bytes that are shown of a sender, and a lookup in the shortened text could not find it.
  std::string name;
  while (name.size() < 1100) name += "member ";
  std::string from = name + "<alice@kivo.test>";
  NSFItemSetText(hNote, "From", from.c_str(), static_cast<WORD>(from.size()));
  notify(1);
  size_t toSender = 0;
  for (auto& m : sent()) {
    std::string to = kvtest::get(m, "Recipients");
    // The mails to the three recipients are passed over, so whatever is left must be the one to
    // the sender.
    if (to.find("bob@") != std::string::npos || to.find("carl@") != std::string::npos ||
        to.find("dora@") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(to, "alice@kivo.test");
    ++toSender;
  }
  EXPECT_EQ(toSender, 1u);
}

// The shown address lists of the scanned mail may be longer than one text
// list of the notification can hold: its recipients are told all the same,
// with as many of those addresses shown as fit.
TEST_F(Notify, ShownAddressListsTooLongForOneTextListStillLetTheRecipientsBeTold) {
  finding(0, "virus.com", "EICAR-Test");
  // 4,000 addresses of 22 bytes each make 88,000 bytes, more than a 16-bit length can count. Bob
  // comes first, so he stays among the shown addresses wherever the list is cut.
  std::vector<std::string> many{"bob@kivo.test"};
  for (int i = 0; i < 4000; ++i) many.push_back("someone" + std::to_string(10000 + i) + "@kivo.test");
  struct {
    const char* item;  // the long one
    const char* other;
  } cases[] = {{"SendTo", "CopyTo"}, {"CopyTo", "SendTo"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.item);
    // Both lists are removed before each round, since the second one finds those of the first
    // still on the note. Deleting an item that is not there does no harm here, so the status is
    // not looked at.
    NSFItemDelete(hNote, c.other, static_cast<WORD>(std::strlen(c.other)));
    NSFItemDelete(hNote, c.item, static_cast<WORD>(std::strlen(c.item)));
    setList(hNote, c.item, many);
    if (std::string(c.item) == "CopyTo") setList(hNote, "SendTo", {"bob@kivo.test"});
    EXPECT_EQ(notify(1), 4);
    std::set<std::string> to;
    for (auto& m : kvtest::docs("mail.box", "Memo", {"Recipients", c.item})) {
      to.insert(kvtest::get(m, "Recipients"));
      // The comparison covers the first two addresses and leaves open how many more fit.
      EXPECT_EQ(kvtest::get(m, c.item).rfind("bob@kivo.test;someone10000@kivo.test;", 0), 0u);
    }
    EXPECT_EQ(to, (std::set<std::string>{"bob@kivo.test", "carl@kivo.test", "dora@kivo.test"}));
    // Without this the second round would also read the mails of the first, which have no long
    // CopyTo, and fail on them.
    clearBox();
  }
}

// Although a finding is passed in, the result is kind 1, the same as for a mail without any
// finding, and the recipients hear nothing.
TEST_F(Notify, OnlyStrippedMacrosSendNothing) {
  rec->MacroStrip = 1;
  finding(0, "doc.doc", "GenericMac");
  EXPECT_EQ(notify(1), 1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Notify, MoreThanTwoHundredFindingsLeaveTheListsEmpty) {
  // Every slot is filled, so names absent from the body cannot be explained by empty entries.
  for (int i = 0; i < KV_FOUND_ITEMS; ++i) finding(i, "listed.com", "ListedVirus");
  // 201 is the first count above the limit. The mail still goes out with kind 4; just the names
  // are left out.
  EXPECT_EQ(notify(201), 4);
  auto mails = sent();
  ASSERT_FALSE(mails.empty());
  std::string body = kvtest::get(mails[0], "Body");
  EXPECT_EQ(body.find("ListedVirus"), std::string::npos);
  EXPECT_EQ(body.find("listed.com"), std::string::npos);
}

// The recipients' switch is on and there is a finding, so the blocked argument alone keeps the box
// empty.
TEST_F(Notify, BlockedMailNeverNotifiesItsRecipients) {
  finding(0, "virus.com", "EICAR-Test");
  notify(1, 1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Notify, KindsFollowTheCounters) {
  // With the recipients' switch off a plain finding still gives 4, as it does with the switch on
  // in the tests above.
  std::strcpy(rec->RecepientYNBuffer, "0");
  // One finding gives 4 with both counters at zero, 2 once FoundCount is set and 5 when GroupCount
  // is set as well. In the last case slot 0 still holds the earlier finding, and n = 0 alone turns
  // the result into 1.
  struct {
    int32_t n, found, groups, kind;
  } cases[] = {{1, 0, 0, 4}, {1, 1, 0, 2}, {1, 1, 1, 5}, {0, 0, 0, 1}};
  for (auto& c : cases) {
    rec->FoundCount = c.found;
    rec->GroupCount = c.groups;
    if (c.n) finding(0, "x.com", "V");
    EXPECT_EQ(notify(c.n), c.kind) << c.n << " " << c.found << " " << c.groups;
  }
  // A mail without a Recipients item has nobody to notify, which gives 0 in spite of the finding.
  NSFItemDelete(hNote, "Recipients", 10);
  EXPECT_EQ(notify(1), 0);
}


// The installed message texts: the labels of the details block come from them.
void installMessages() {
  // A failed ASSERT leaves this function but not the test that called it, which then goes on and
  // fails at the labels.
  const char* src = std::getenv("KIVO_SRC");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/scan/tasks/kvinstall/defaults/kvmsg.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    // A usable line is a number, a tab and the text. Blank lines, lines starting with # and lines
    // without a tab are passed over.
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // atoi stops at the tab, so the whole line can be handed to it.
    kvtest::addDoc("kvmsg.nsf", {kvtest::Item::num("NUMBER", std::atoi(line.c_str())),
                                 kvtest::Item::text("Errormessage", line.substr(tab + 1))});
  }
  kvResetErrorStrings();
}

TEST_F(Notify, EveryNotificationKindLabelsItsDetails) {
  // The labels below are compared as literal text, so the messages must be in kvmsg.nsf before the
  // first notification is built.
  installMessages();
  std::strcpy(rec->SenderYNBuffer, "1");
  std::strcpy(rec->MessagesSenderBuffer, "Your mail carried a virus.");
  std::strcpy(rec->AdminYNBuffer, "1");
  std::strcpy(rec->MessagesAdminBuffer, "A virus was found.");
  std::strcpy(rec->MessagesUserGroupBuffer, "admin@kivo.test");
  finding(0, "virus.com", "EICAR-Test");
  notify(1);
  auto mails = sent();
  std::set<std::string> kinds;
  for (auto& m : mails) {
    std::string to = kvtest::get(m, "Recipients"), body = kvtest::get(m, "Body");
    SCOPED_TRACE(to);
    kinds.insert(to);
    // The sender is expected as a bare address although From holds a display name, and the
    // recipients' line names bob in every mail, including those to the blind copies.
    for (const char* label : {"Date:\t", "Subject:  Hello", "Virus:\tEICAR-Test", "File:\tvirus.com",
                              "Sender:\talice@kivo.test", "Recipients:  \tbob@kivo.test", "Action:\tdeleted"})
      EXPECT_NE(body.find(label), std::string::npos) << label << "\n" << body;
    // A blind copy is told only its own address, under its own label.
    bool blind = to == "carl@kivo.test" || to == "dora@kivo.test";
    // Both sides are truth values: the line must be there for carl and dora and must be absent for
    // bob, the sender and the administrator.
    EXPECT_EQ(body.find("Blind copy to:  \t" + to) != std::string::npos, blind) << body;
  }
  for (const char* to : {"bob@kivo.test", "carl@kivo.test", "dora@kivo.test", "alice@kivo.test", "admin@kivo.test"})
    EXPECT_EQ(kinds.count(to), 1u) << to;

  // The notification of a document found by a database scan.
  kvCopy(DbNameString, "mail/bbrown.nsf", sizeof DbNameString);
  // No findings are passed, so the virus, file and action labels are expected without values. They
  // are followed by two tabs here, where the mails above have one.
  CreateMailBodyForNotify("A virus was found in a database.", nullptr, 0, "12/27/2026 10:00:00");
  std::string doc = DocMailText;
  for (const char* label : {"Date:\t\t12/27/2026", "Database:\tmail/bbrown.nsf", "Virus:\t\t", "File:\t\t", "Action:\t\t"})
    EXPECT_NE(doc.find(label), std::string::npos) << label << "\n" << doc;
}

}  // namespace
