// Rule evaluation and blocking of real mails in a stand-in mail.box, with
// the mail services writing warnings, event documents and quarantine copies.
#include "kvpipeline.h"
#include "kvmailsvc.h"
#include "rules_util.h"

using rt::Env;

namespace {

struct Mail {
  std::string subject, sendTo, recipients, copyTo, bcc, body;
};

// Mails the task sent (they carry KIVOnotify).
std::vector<Mail> sent() {
  std::vector<Mail> out;
  for (auto& row : kvtest::docs("mail.box", "Memo", {"KIVOnotify", "Subject", "SendTo", "Recipients", "CopyTo",
                                                    "BlindCopyTo", "Body"})) {
    // The mail under test lies in the same box with the same form, but it has no KIVOnotify item
    // and is left out.
    if (kvtest::get(row, "KIVOnotify").empty()) continue;
    out.push_back({kvtest::get(row, "Subject"), kvtest::get(row, "SendTo"), kvtest::get(row, "Recipients"),
                   kvtest::get(row, "CopyTo"), kvtest::get(row, "BlindCopyTo"), kvtest::get(row, "Body")});
  }
  return out;
}

// A database that cannot be opened counts as 0, the same as an empty one.
int count(const char* db) {
  DBHANDLE h = 0;
  if (NSFDbOpen(db, &h) != NOERROR) return 0;
  int n = 0;
  NSFSearch(
      h, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
      [](void* p, SEARCH_MATCH* m, void*) -> STATUS {
        SEARCH_MATCH sm;
        // The record is copied to an aligned local first, because the search passes a pointer into
        // packed data.
        std::memcpy(&sm, m, sizeof sm);
        if (sm.SERetFlags & SE_FMATCH) ++*static_cast<int*>(p);
        return NOERROR;
      },
      &n, nullptr);
  NSFDbClose(h);
  return n;
}

// Builds a rule that matches every sender and recipient domain, with the digits choosing what it
// does. Each of the three warnings has its own tag in the subject, by which the tests tell the
// mails apart. Extra items are appended for tests that need limits or exceptions.
std::vector<Item> blockRule(std::vector<std::string> digits, std::vector<Item> extra = {}) {
  std::vector<Item> r{Item::text("ActiveRule", "Y"), Item::list("Filterrule", digits), Item::text("toDomain", "*"),
                      Item::text("fromDomain", "*"), Item::text("BlockMessageSenderYN", "Y"),
                      Item::list("BlockMessageTextSender", {"[blocked: sender]"}),
                      Item::text("BlockMessageRecipientYN", "Y"),
                      Item::list("BlockMessageTextRecipient", {"[blocked: recipient]"}),
                      Item::text("BlockMessageAdministratorYN", "Y"),
                      Item::list("BlockMessageTextAdministrator", {"[blocked: admin]"}),
                      Item::list("Description", {"no mail today"})};
  for (auto& i : extra) r.push_back(i);
  return r;
}

// An open mail of mail.box.
struct OpenMail {
  DBHANDLE hDb = 0;
  NOTEHANDLE h = 0;
  NOTEID id = 0;
  // The mail is saved first and then opened by its id. The blocking stage takes the id as well as
  // the handle, so an unsaved note would not do.
  explicit OpenMail(const std::vector<Item>& items) {
    kvtest::ensureDb("mail.box");
    id = kvtest::addDoc("mail.box", items);
    EXPECT_EQ(NSFDbOpen("mail.box", &hDb), NOERROR);
    EXPECT_EQ(NSFNoteOpen(hDb, id, 0, &h), NOERROR);
  }
  // The note is closed before its database, also when a failed ASSERT ends the test early.
  ~OpenMail() {
    NSFNoteClose(h);
    NSFDbClose(hDb);
  }
};

// Has to run before e.read(), with the rule documents added to kvconf.nsf in between: a rule added
// after the reading would not be in the record.
void prepare(Env& e) {
  kvCopy(e.rec->Filter_RulesYNBuffer, "Y", sizeof e.rec->Filter_RulesYNBuffer);
  kvCopy(e.rec->MessagesUserGroupBuffer, "Admin One/Kivo", sizeof e.rec->MessagesUserGroupBuffer);
  // Decides who counts as local. Addresses at kivo.example are inside, those at evil.example or
  // outside.example are not, and the warnings differ accordingly.
  e.dir.ini("KVINTERNET_LOCALDOMAIN", "kivo.example");
  kvtest::ensureDb("kvvlog.nsf");
  kvtest::ensureDb("kvquar.nsf");
  // A global that would otherwise carry its value over from the test before.
  schon_kreiert = 0;
}

}  // namespace

TEST(RulesBlock, Digit0BlocksWarnsLogsAndCopies) {
  Env e;
  prepare(e);
  kvtest::addDoc("kvconf.nsf", blockRule({"0"}, {Item::text("ActionOnBlockedMail", "Y")}));
  e.read();
  OpenMail m({Item::text("Form", "Memo"), Item::text("From", "CN=Joe Doe/O=Kivo"), Item::text("Subject", "hello"),
              Item::list("Recipients", {"ann@kivo.example"}), Item::list("SendTo", {"ann@kivo.example"})});
  char blockCode[8] = "", action[8] = "";
  int32_t ole = 0;
  // The pipeline's recipient text is what the event document names.
  LMBCSRecipientsBuffer = strdup("ann@kivo.example\r");
  int state = KC_BlockingStage(m.hDb, m.id, m.h, e.rec, &ole, blockCode, action);
  std::free(LMBCSRecipientsBuffer);
  LMBCSRecipientsBuffer = nullptr;
  EXPECT_EQ(state, 1);
  EXPECT_STREQ(blockCode, "FB");
  EXPECT_STREQ(action, "FA");
  auto events = kvtest::docs("kvvlog.nsf", "Events", {"I_Empfaenger"});
  ASSERT_EQ(events.size(), 1u);
  // The recipient text is written as it stands, with the carriage return at its end.
  EXPECT_EQ(kvtest::get(events[0], "I_Empfaenger"), "ann@kivo.example\r");
  auto mails = sent();
  ASSERT_EQ(mails.size(), 3u);
  // Each kind of warning sets its own bit, and 1 + 2 + 4 = 7 needs all three. With exactly three
  // mails in the box, none can have come twice.
  int seen = 0;
  for (auto& s : mails) {
    if (s.subject == "hello [blocked: sender]") {
      EXPECT_EQ(s.sendTo, "CN=Joe Doe/O=Kivo");
      // A local sender is told who the mail was for.
      EXPECT_NE(s.body.find("ann@kivo.example"), std::string::npos) << s.body;
      seen |= 1;
    } else if (s.subject == "hello [blocked: recipient]") {
      EXPECT_EQ(s.sendTo, "ann@kivo.example");
      seen |= 2;
    } else if (s.subject == "hello [blocked: admin]") {
      EXPECT_EQ(s.sendTo, "Admin One/Kivo");
      seen |= 4;
    }
  }
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(count("kvvlog.nsf"), 1);
  EXPECT_EQ(count("kvquar.nsf"), 1);
  // Of the three values tried, 1 alone gives 1.
  EXPECT_EQ(blockcopycreate(1, e.rec), 1);
  EXPECT_EQ(blockcopycreate(0, e.rec), 0);
  EXPECT_EQ(blockcopycreate(2, e.rec), 0);
}

TEST(RulesBlock, Digit6OnlySetsLowPriority) {
  Env e;
  prepare(e);
  kvtest::addDoc("kvconf.nsf", blockRule({"6"}));
  e.read();
  OpenMail m({Item::text("Form", "Memo"), Item::text("From", "CN=Joe Doe/O=Kivo"),
              Item::list("Recipients", {"ann@kivo.example"})});
  uint16_t flags = 0;
  int32_t real = 0;
  char t[8] = "", s[8] = "";
  // The rule applies and changes the mail, yet 0 is returned: the mail is not blocked, no code is
  // set, and no warning goes out although the rule has all three switched on.
  EXPECT_EQ(Block(m.h, e.rec, &flags, &real, t, s), 0);
  char v[8] = {0};
  NSFItemGetText(m.h, "DeliveryPriority", v, sizeof v);
  EXPECT_STREQ(v, "L");
  EXPECT_TRUE(sent().empty());
  EXPECT_STREQ(t, "");
}

TEST(RulesBlock, ExemptSenderAndMailsThatDoNotApply) {
  Env e;
  prepare(e);
  // The exception is written in the abbreviated form and still matches the From item, which holds
  // the canonical name with CN= and O=.
  kvtest::addDoc("kvconf.nsf", blockRule({"0"}, {Item::list("Exception", {"Joe Doe/Kivo"})}));
  kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"0"}),
                                Item::text("toDomain", "*@other.example"), Item::text("fromDomain", "nobody")});
  e.read();
  OpenMail m({Item::text("Form", "Memo"), Item::text("From", "CN=Joe Doe/O=Kivo"),
              Item::list("Recipients", {"ann@kivo.example"})});
  uint16_t flags = 0;
  int32_t real = 0;
  char t[8] = "", s[8] = "";
  EXPECT_EQ(Block(m.h, e.rec, &flags, &real, t, s), 0);
  EXPECT_TRUE(sent().empty());
  // Two of three recipients exempt: the rule still applies.
  EXPECT_EQ(isexception(m.h, 0, e.rec), 1);
}

TEST(RulesBlock, ResentMailSkipsTheRulesOnlyWithItsQuarantineCopy) {
  Env e;
  prepare(e);
  kvtest::addDoc("kvconf.nsf", blockRule({"0"}));
  e.read();
  NOTEID copy = kvtest::addDoc("kvquar.nsf", {Item::text("Form", "Quarantine")});
  // The reference is NT and the note id as eight hex digits, padded with zeros: id 8F6 becomes
  // NT000008F6. With its null it takes 11 of the 16 bytes.
  char org[16];
  std::snprintf(org, sizeof org, "NT%8.8X", static_cast<unsigned>(copy));
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("kvquar.nsf", &h), NOERROR);
    NOTEHANDLE n = 0;
    ASSERT_EQ(NSFNoteOpen(h, copy, 0, &n), NOERROR);
    // The id is known only after the document was saved, so the reference is added in a second
    // step and has to be saved again before Block can find it.
    NSFItemSetText(n, "I_OrgNoteId", org, static_cast<WORD>(std::strlen(org)));
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  uint16_t flags = 0;
  int32_t real = 0;
  char t[8] = "", s[8] = "";
  {
    // I_Count and a reference to an existing quarantine document together let the mail pass,
    // although the rule matches it.
    OpenMail resent({Item::text("Form", "Memo"), Item::text("From", "CN=Joe Doe/O=Kivo"),
                     Item::list("Recipients", {"ann@kivo.example"}), Item::text("I_Count", "1"),
                     Item::text("I_OrgNoteId", org)});
    EXPECT_EQ(Block(resent.h, e.rec, &flags, &real, t, s), 0);
  }
  // The same mail except for the reference, which leads to no quarantine document. The rule then
  // applies as to any other mail.
  OpenMail forged({Item::text("Form", "Memo"), Item::text("From", "CN=Joe Doe/O=Kivo"),
                   Item::list("Recipients", {"ann@kivo.example"}), Item::text("I_Count", "1"),
                   Item::text("I_OrgNoteId", "NT0000FFFF")});
  EXPECT_EQ(Block(forged.h, e.rec, &flags, &real, t, s), 1);
}

TEST(RulesBlock, WarningsToOutsideAddressesNameNobodyElse) {
  Env e;
  prepare(e);
  kvtest::addDoc("kvconf.nsf", blockRule({"0"}));
  e.read();
  // From names a local user, but SMTPOriginator holds an outside address. That address is taken as
  // the sender, which AbsenderBuffer confirms below.
  OpenMail m({Item::text("Form", "Memo"), Item::text("From", "CN=Joe Doe/O=Kivo"),
              Item::text("SMTPOriginator", "Mallory <mallory@evil.example>"), Item::text("Subject", "s"),
              Item::list("Recipients", {"ann@kivo.example", "bob@kivo.example", "eve@outside.example"}),
              Item::list("SendTo", {"ann@kivo.example", "eve@outside.example"}),
              Item::list("BlindCopyTo", {"bob@kivo.example"})});
  EXPECT_EQ(KIVO_SendBlockWarning(m.h, e.rec, 0), 0);
  EXPECT_STREQ(AbsenderBuffer, "mallory@evil.example");
  bool senderSeen = false, outsideSeen = false;
  for (auto& s : sent()) {
    // All address items are joined, so a name is noticed in whichever of them it appears.
    std::string all = s.sendTo + ";" + s.recipients + ";" + s.copyTo + ";" + s.bcc;
    if (s.subject == "s [blocked: sender]") {
      senderSeen = true;
      EXPECT_EQ(s.sendTo, "mallory@evil.example");
      EXPECT_NE(s.body.find("no mail today"), std::string::npos) << s.body;
      // The sender is outside, so the text gives the reason for the block but neither the shown
      // nor the blind recipients.
      EXPECT_EQ(s.body.find("bob@"), std::string::npos) << s.body;
      EXPECT_EQ(s.body.find("ann@"), std::string::npos) << s.body;
    }
    if (all.find("eve@outside.example") != std::string::npos) {
      outsideSeen = true;
      // Eve gets a mail addressed to her alone; sharing one with ann and bob would show her their
      // addresses.
      EXPECT_EQ(s.sendTo, "eve@outside.example");
      EXPECT_EQ(all.find("bob@"), std::string::npos) << all;
      EXPECT_EQ(all.find("ann@"), std::string::npos) << all;
    }
  }
  EXPECT_TRUE(senderSeen);
  EXPECT_TRUE(outsideSeen);
}

// The sender of a long From is the address at its end: the warning goes
// there, and a sender outside is not told who else got the mail.
TEST(RulesBlock, WarningToTheSenderOfALongFrom) {
  // Grows to 158 x 7 = 1,106 bytes, which puts the address behind the first kilobyte of the item.
  std::string name;
  while (name.size() < 1100) name += "member ";
  struct {
    const char* name;
    std::string from, address;
    bool toldRecipients;
  } cases[] = {
      {"outside", name + "<mallory@evil.example>", "mallory@evil.example", false},
      {"local", name + "<joe@kivo.example>", "joe@kivo.example", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so the sender's warning found below belongs to this case.
    Env e;
    prepare(e);
    kvtest::addDoc("kvconf.nsf", blockRule({"0"}));
    e.read();
    OpenMail m({Item::text("Form", "Memo"), Item::text("From", c.from), Item::text("Subject", "s"),
                Item::list("Recipients", {"ann@kivo.example"}), Item::list("SendTo", {"ann@kivo.example"})});
    EXPECT_EQ(KIVO_SendBlockWarning(m.h, e.rec, 0), 0);
    EXPECT_EQ(std::string(AbsenderBuffer), c.address);
    bool senderSeen = false;
    for (auto& s : sent()) {
      if (s.subject != "s [blocked: sender]") continue;
      senderSeen = true;
      EXPECT_EQ(s.sendTo, c.address);
      // The two truth values must agree: the local sender is told about ann, the outside one is
      // not.
      EXPECT_EQ(s.body.find("ann@") != std::string::npos, c.toldRecipients) << s.body;
    }
    EXPECT_TRUE(senderSeen);
  }
}

// A long recipient outside is told on its own, like a short one.
TEST(RulesBlock, WarningToALongRecipientOutsideNamesNobodyElse) {
  Env e;
  prepare(e);
  kvtest::addDoc("kvconf.nsf", blockRule({"0"}));
  e.read();
  // The same 1,106 bytes as above, this time in front of a recipient's address.
  std::string name;
  while (name.size() < 1100) name += "member ";
  const std::string eve = name + "<eve@outside.example>";
  OpenMail m({Item::text("Form", "Memo"), Item::text("From", "CN=Joe Doe/O=Kivo"), Item::text("Subject", "s"),
              Item::list("Recipients", {"ann@kivo.example", eve}), Item::list("SendTo", {"ann@kivo.example", eve})});
  EXPECT_EQ(KIVO_SendBlockWarning(m.h, e.rec, 0), 0);
  std::vector<std::string> to;
  for (auto& s : sent()) {
    if (s.subject == "s [blocked: recipient]") to.push_back(s.sendTo);
  }
  // One mail for the local addressee, one for the outside one alone (the
  // helper shows its first kilobyte).
  std::sort(to.begin(), to.end());
  // Sorting puts ann before the long name, so both places can be checked whatever the order in the
  // box.
  ASSERT_EQ(to.size(), 2u);
  EXPECT_EQ(to[0], "ann@kivo.example");
  // Compared as a beginning of the full recipient. An empty or very short text would pass this as
  // well, so its length is checked next.
  EXPECT_EQ(eve.compare(0, to[1].size(), to[1]), 0) << to[1];
  EXPECT_GT(to[1].size(), 1000u);
}

TEST(RulesBlock, SizeAndAttachmentNameRules) {
  Env e;
  prepare(e);
  kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"2"}),
                                Item::text("toDomain", "*"), Item::list("UserFileType", {"*.exe"}),
                                Item::text("attachment", "2"), Item::text("AttbySizeYN", "Y"),
                                Item::num("AttLimits", 1000), Item::text("AttSelect", "1"),
                                Item::text("AttCompare", "2")});
  e.read();
  OpenMail m({Item::text("Form", "Memo"), Item::list("Recipients", {"ann@kivo.example"})});
  uint16_t flags = 0;
  int32_t real = 0;
  char t[8] = "", s[8] = "";
  // Block has no attachments at hand. It returns 0 and sets bit 0x0004, and the decision is made
  // later, when FilterRuleAnalyseMatches is called for each attachment.
  ASSERT_EQ(Block(m.h, e.rec, &flags, &real, t, s), 0);
  EXPECT_EQ(flags & 0x0004, 0x0004);
  uint16_t action = 0;
  std::string big(1000, 'x');
  // Exactly 1,000 bytes at a limit of 1,000, with a name that does not fit *.exe, so neither part
  // of the rule applies.
  FilterRuleTarget exact{big.c_str(), 2, 1000, "notes.txt", nullptr};
  EXPECT_EQ(FilterRuleAnalyseMatches(m.h, 2, &exact, &action, e.rec, t, s), 0);  // not above the limit
  // Just 10 bytes, so the name alone triggers the rule. SETUP.EXE fits *.exe, which shows that
  // case is ignored.
  FilterRuleTarget exe{big.c_str(), 2, 10, "SETUP.EXE", nullptr};
  EXPECT_EQ(FilterRuleAnalyseMatches(m.h, 2, &exe, &action, e.rec, t, s), 1);
  EXPECT_EQ(action, 2);
  EXPECT_STREQ(t, "AB");
  EXPECT_STREQ(s, "FF");
}

TEST(RulesBlock, ContentOfHeaderBodyAndAttachments) {
  Env e;
  prepare(e);
  // The conditions are in documents of their own, which the rules name by their ids in RefContent.
  // This one looks at subject and body, the next at attachment names.
  NOTEID doc = kvtest::addDoc("kvconf.nsf", {Item::text("Form", "GenContentFilter"), Item::text("SubjectLineYN", "Y"),
                                             Item::list("SubjectLine", {"offer"}), Item::text("MailBodyYN", "Y"),
                                             Item::list("MailBody", {"secret"})});
  NOTEID att = kvtest::addDoc("kvconf.nsf", {Item::text("Form", "GenContentFilter"), Item::text("AttachmentYN", "Y"),
                                             Item::list("AttachmentName", {"*.scr"})});
  kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"8"}),
                                Item::text("toDomain", "*"), Item::text("Select5", "8"), Item::num("Priority", 1),
                                Item::list("RefContent", {rt::unidText("kvconf.nsf", doc)})});
  kvtest::addDoc("kvconf.nsf", {Item::text("ActiveRule", "Y"), Item::list("Filterrule", {"8"}),
                                Item::text("toDomain", "*"), Item::text("Select5", "8"), Item::num("Priority", 2),
                                Item::text("attachment", "2"),
                                Item::list("RefContent", {rt::unidText("kvconf.nsf", att)})});
  e.read();
  // Both rules must have been read; the results 1 and 2 further down follow their order.
  ASSERT_EQ(e.rec->FilterCount, 2);
  OpenMail m({Item::text("Form", "Memo"), Item::text("From", "CN=Joe Doe/O=Kivo"),
              Item::text("Subject", kvtest::lmbcs("special offer \xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9")),
              Item::list("Recipients", {"ann@kivo.example"})});
  uint16_t flags = 0;
  int32_t real = 0;
  char t[8] = "", s[8] = "";
  ASSERT_EQ(Block(m.h, e.rec, &flags, &real, t, s), 0);
  // One bit for each kind of content still to be looked at. As with the size rule, Block itself
  // lets the mail pass for now.
  EXPECT_EQ(flags & 0x0003, 0x0003);
  EXPECT_EQ(FilterPendingCount, 2);
  // The subject reached the filter as UTF-8, with the one trailing blank.
  auto scans = rt::calls(e.dir, "scan");
  ASSERT_FALSE(scans.empty());
  // The subject is stored as LMBCS, so getting the UTF-8 bytes back proves the conversion for wide
  // and accented characters alike.
  EXPECT_EQ(scans[0][8], "special offer \xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9 ");
  EXPECT_EQ(scans[0][6], "ann@kivo.example\n");

  uint16_t action = 0;
  std::string scr = "MZ payload";
  FilterRuleTarget a{scr.c_str(), 2, static_cast<uint32_t>(scr.size()), "run.scr", nullptr};
  // The name run.scr fits the second rule and gives 2. The body text further down contains
  // "secret", fits the first rule and gives 1.
  EXPECT_EQ(FilterRuleAnalyseMatches(m.h, 2, &a, &action, e.rec, t, s), 2);
  EXPECT_EQ(action, 2);
  EXPECT_STREQ(t, "FB");
  EXPECT_STREQ(s, "FE");

  std::string body = kvtest::lmbcs("the secret plan");
  // The body is passed like an attachment, with 1 in place of 2 as the second argument and this
  // text as its name.
  FilterRuleTarget b{body.c_str(), 2, static_cast<uint32_t>(body.size()), "Notes Mail Body", nullptr};
  EXPECT_EQ(FilterRuleAnalyseMatches(m.h, 1, &b, &action, e.rec, t, s), 1);
  EXPECT_EQ(action, 1);
  EXPECT_STREQ(t, "FB");
  EXPECT_STREQ(s, "FN");
}

TEST(RulesBlock, ExternalNameOfAMimeAttachment) {
  Env e;
  OpenMail m({Item::text("Form", "Memo")});
  // Appends one MIME part to Body. The fixed header comes first, then boundary, headers and object
  // text, whose three lengths add up to wByteCount.
  auto part = [&](const std::string& headers, const std::string& object) {
    std::string boundary = "--b\r\n";
    MIME_PART mp;
    std::memset(&mp, 0, sizeof mp);
    mp.wVersion = MIME_PART_VERSION;
    // With the body in a database object, the text after the headers is not the content but the
    // internal name of the attachment.
    mp.dwFlags = MIME_PART_HAS_BOUNDARY | MIME_PART_HAS_HEADERS | MIME_PART_BODY_IN_DBOBJECT;
    mp.cPartType = MIME_PART_BODY;
    mp.wBoundaryLen = static_cast<WORD>(boundary.size());
    mp.wHeadersLen = static_cast<WORD>(headers.size());
    mp.wByteCount = static_cast<WORD>(boundary.size() + headers.size() + object.size());
    // The header's size comes from ODSLength, since its on-disk form can differ from the structure
    // in memory. ODSWriteMemory moves p behind it, to where the text belongs.
    std::vector<char> v(ODSLength(_MIME_PART) + mp.wByteCount);
    void* p = v.data();
    ODSWriteMemory(&p, _MIME_PART, &mp, 1);
    std::memcpy(static_cast<char*>(p), (boundary + headers + object).data(), mp.wByteCount);
    ASSERT_EQ(NSFItemAppend(m.h, 0, "Body", 4, TYPE_MIME_PART, v.data(), v.size()), NOERROR);
  };
  part("Content-Type: application/octet-stream; name=\"Report 2026.pdf\"\r\n\r\n", "ATT1X2Y3");
  part("Content-Type: application/octet-stream\r\n\r\n", "ATT9");
  char out[256];
  // Asked for in lower case and found all the same. The rich-text lookup in the next test does
  // distinguish case.
  GetExternalFileName(m.h, "att1x2y3", out, sizeof out);
  EXPECT_STREQ(out, "Report 2026.pdf");
  // A part whose headers give no name returns the internal one, while an attachment that no part
  // mentions returns an empty text.
  GetExternalFileName(m.h, "ATT9", out, sizeof out);
  EXPECT_STREQ(out, "ATT9");
  GetExternalFileName(m.h, "missing", out, sizeof out);
  EXPECT_STREQ(out, "");
}

TEST(RulesBlock, ExternalNameOfARichTextAttachment) {
  Env e;
  OpenMail m({Item::text("Form", "Memo")});
  // The length is given because the text contains a null: 4 bytes of internal name, the null and
  // 15 bytes of external name make 20.
  std::string data("ATT2\0report 2026.doc", 20);
  CDHOTSPOTBEGIN hb;
  std::memset(&hb, 0, sizeof hb);
  hb.Header.Signature = SIG_CD_V4HOTSPOTBEGIN;
  hb.Header.Length = static_cast<WORD>(ODSLength(_CDHOTSPOTBEGIN) + data.size());
  hb.Type = 4;
  hb.DataLength = static_cast<WORD>(data.size());
  std::vector<char> v(2 + ODSLength(_CDHOTSPOTBEGIN) + data.size() + 1, 0);
  v[0] = static_cast<char>(0x81);  // a paragraph record first
  // The length of this short record, counting its signature byte. The search has to step over
  // these two bytes to reach the hotspot.
  v[1] = 2;
  void* p = v.data() + 2;
  ODSWriteMemory(&p, _CDHOTSPOTBEGIN, &hb, 1);
  std::memcpy(p, data.data(), data.size());
  // The size is rounded down to an even number. The vector has one spare byte at its end, so the
  // rounding can drop that byte but never one of the name.
  ASSERT_EQ(NSFItemAppend(m.h, 0, "Body", 4, TYPE_COMPOSITE, v.data(), v.size() & ~static_cast<size_t>(1)), NOERROR);
  char out[256];
  // The return value is the length of the external name without its null.
  EXPECT_EQ(GetExternalFileName(m.h, "ATT2", out, sizeof out), 15);
  EXPECT_STREQ(out, "report 2026.doc");
  GetExternalFileName(m.h, "att2", out, sizeof out);  // rich text compares with case
  EXPECT_STREQ(out, "");
}

// An external name longer than the room given is cut before a whole
// character, whether it comes from a rich-text hotspot (LMBCS) or from the
// headers of a MIME part (native).
TEST(RulesBlock, ExternalNameIsCutBetweenCharacters) {
  Env e;
  OpenMail m({Item::text("Form", "Memo")});
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC";  // two characters of three bytes each
  const std::string wideL = kvtest::lmbcs(wide);
  ASSERT_EQ(wideL.size(), 6u);
  // The external name is 2 + 6 + 1 = 9 bytes, so even the largest size tried below, 9 with the
  // null, cannot hold all of it.
  std::string data = std::string("ATT2") + '\0' + "ab" + wideL + "c";
  CDHOTSPOTBEGIN hb;
  std::memset(&hb, 0, sizeof hb);
  hb.Header.Signature = SIG_CD_V4HOTSPOTBEGIN;
  hb.Header.Length = static_cast<WORD>(ODSLength(_CDHOTSPOTBEGIN) + data.size());
  hb.Type = 4;
  hb.DataLength = static_cast<WORD>(data.size());
  std::vector<char> v(2 + ODSLength(_CDHOTSPOTBEGIN) + data.size() + 1, 0);
  v[0] = static_cast<char>(0x81);
  v[1] = 2;
  void* p = v.data() + 2;
  ODSWriteMemory(&p, _CDHOTSPOTBEGIN, &hb, 1);
  std::memcpy(p, data.data(), data.size());
  ASSERT_EQ(NSFItemAppend(m.h, 0, "Body", 4, TYPE_COMPOSITE, v.data(), v.size() & ~static_cast<size_t>(1)), NOERROR);
  std::string headers = "Content-Type: application/octet-stream; name=\"xy" + wideL + "z\"\r\n\r\n";
  std::string boundary = "--b\r\n", object = "ATT1X2Y3";
  MIME_PART mp;
  std::memset(&mp, 0, sizeof mp);
  mp.wVersion = MIME_PART_VERSION;
  mp.dwFlags = MIME_PART_HAS_BOUNDARY | MIME_PART_HAS_HEADERS | MIME_PART_BODY_IN_DBOBJECT;
  mp.cPartType = MIME_PART_BODY;
  mp.wBoundaryLen = static_cast<WORD>(boundary.size());
  mp.wHeadersLen = static_cast<WORD>(headers.size());
  mp.wByteCount = static_cast<WORD>(boundary.size() + headers.size() + object.size());
  std::vector<char> mv(ODSLength(_MIME_PART) + mp.wByteCount);
  p = mv.data();
  ODSWriteMemory(&p, _MIME_PART, &mp, 1);
  std::memcpy(static_cast<char*>(p), (boundary + headers + object).data(), mp.wByteCount);
  ASSERT_EQ(NSFItemAppend(m.h, 0, "Body", 4, TYPE_MIME_PART, mv.data(), mv.size()), NOERROR);
  // One byte of each size goes to the null. Size 5 leaves 4 bytes, "ab" and no room for three
  // more; size 6 leaves 5 and keeps one character; size 9 leaves 8 and keeps both, dropping the
  // last letter.
  struct {
    int32_t size;
    size_t kept;  // bytes of the wide characters within size - 1
  } cases[] = {{3, 0}, {4, 0}, {5, 0}, {6, 3}, {7, 3}, {8, 3}, {9, 6}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Larger than any size passed in, so the limit comes from the argument and not from the array.
    char out[16];
    std::string rich = "ab" + wideL.substr(0, c.kept), mime = "xy" + wide.substr(0, c.kept);
    EXPECT_EQ(GetExternalFileName(m.h, "ATT2", out, c.size), static_cast<int32_t>(rich.size()));
    EXPECT_EQ(std::string(out), rich);
    EXPECT_EQ(GetExternalFileName(m.h, "ATT1X2Y3", out, c.size), static_cast<int32_t>(mime.size()));
    EXPECT_EQ(std::string(out), mime);
  }
}

TEST(RulesBlock, MailSizeModes) {
  // Mode "0" blocks mails below the limit and mode "2" those above it; "1" blocks nothing here.
  // The limits of 1 byte and 1e9 are far from the size of the small test mail, so its exact size
  // does not matter.
  struct {
    const char* compare;
    double limit;
    bool blocks;
  } cases[] = {{"0", 1e9, true}, {"0", 1, false}, {"2", 1e9, false}, {"2", 1, true}, {"1", 1, false}};
  for (auto& c : cases) {
    Env e;
    prepare(e);
    kvtest::addDoc("kvconf.nsf", blockRule({"1"}, {Item::text("Compare", c.compare), Item::num("Limits", c.limit)}));
    e.read();
    OpenMail m({Item::text("Form", "Memo"), Item::text("From", "CN=Joe Doe/O=Kivo"), Item::text("Subject", "big"),
                Item::list("Recipients", {"ann@kivo.example"})});
    uint16_t flags = 0;
    int32_t real = 0;
    char t[8] = "", s[8] = "";
    EXPECT_EQ(Block(m.h, e.rec, &flags, &real, t, s), c.blocks ? 1 : 0) << c.compare << " " << c.limit;
    if (c.blocks) {
      EXPECT_STREQ(t, "FB");
      EXPECT_STREQ(s, "FS");
    }
  }
}
