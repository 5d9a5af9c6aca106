// Filter rules through real processes: domsim serve with the hook, vxmscan
// loaded on its console, mails deposited by a separate program.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "rt_util.h"

namespace {

using rt::Server;

// The length goes to the API as a 16-bit WORD, so a value has to stay under 65,536 bytes. Text
// outside ASCII must already be in LMBCS, which is why callers pass such words through rt::lmbcs.
void setText(NOTEHANDLE n, const std::string& k, const std::string& v) {
  NSFItemSetText(n, k.c_str(), v.c_str(), static_cast<WORD>(v.size()));
}

// The first entry creates the item and the later ones are appended, since an append needs an
// existing list. TRUE keeps duplicate entries. An empty vector writes no item at all, not an empty
// one.
void setList(NOTEHANDLE n, const std::string& k, const std::vector<std::string>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == 0)
      NSFItemCreateTextList(n, k.c_str(), v[0].c_str(), static_cast<WORD>(v[0].size()));
    else
      NSFItemAppendTextList(n, k.c_str(), v[i].c_str(), static_cast<WORD>(v[i].size()), TRUE);
  }
}

// A rule document in kvconf.nsf and the rules switched on in the mail configuration.
void addRule(const std::vector<std::string>& digits, const std::function<void(NOTEHANDLE)>& more) {
  // Writes the rule and then the switch, in two separate notes of the same database. The tests
  // call it before the scanner is loaded, so the rule is there when the configuration is first
  // read. Calling it again adds another rule document and sets the same switch once more.
  DBHANDLE h = 0;
  // A failed ASSERT leaves only this helper: the test is marked as failed, but its body runs on
  // after the call. It also needs a function that returns void.
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  setText(n, "Form", "Filter");
  setText(n, "ActiveRule", "Y");
  // The digits select the kind of rule. In these tests "0" goes with sender and recipient
  // patterns, "5" with a send window and "8" with content documents or the spam check.
  setList(n, "Filterrule", digits);
  setText(n, "fromDomain", "*");
  setText(n, "toDomain", "*");
  // The callback fills the note while it is still only in memory; what it sets is stored by the
  // update that follows. It must not close the note.
  more(n);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
  // The installation made in SetUp is expected to hold exactly one mail configuration. With none
  // or several, it would be unclear which one the scanner reads, so the helper stops here.
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  setText(n, "Filter_RulesYN", "Y");
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

// Puts one mail from Alice Adams to Bob Brown into the system through a separate process and
// returns what that program printed. The result is ignored by the tests, which look at the
// databases instead.
std::string deposit(rt::Installed& dir, const std::string& subject, const std::string& body = "Hello Bob.",
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to",
                                "Bob Brown", "--subject", subject, "--body", body};
  // The extra arguments come last. The long value tests repeat --from or --subject here and count
  // on the later value replacing the one given above.
  args.insert(args.end(), extra.begin(), extra.end());
  return rt::capture(args);
}

// A document of the form in kvconf.nsf; its universal id as text.
std::string configDoc(const std::string& form, const std::function<void(NOTEHANDLE)>& fill) {
  DBHANDLE h = 0;
  // EXPECT and not ASSERT, because this function returns a value and ASSERT compiles only in
  // functions returning void. After a failure the code therefore runs on, and the text returned
  // may name no document.
  EXPECT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  EXPECT_EQ(NSFNoteCreate(h, &n), NOERROR);
  setText(n, "Form", form);
  fill(n);
  EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  // The note id is read after the update, since a new note gets its id when it is first stored.
  NOTEID id = 0;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  ORIGINATORID oid;
  // Zeroed first, so that a failed lookup gives 32 zeros rather than whatever was on the stack.
  std::memset(&oid, 0, sizeof oid);
  NSFDbGetNoteInfo(h, id, &oid, nullptr, nullptr);
  NSFDbClose(h);
  char b[40];
  // A universal id is written as four 32-bit words with the high half of each pair first: File 1,
  // File 0, Note 1, Note 0. That makes 32 hex digits plus the terminator, which fits in 40 bytes.
  // Rules and filters refer to a document by this text, in RefContent and RefExpression.
  std::snprintf(b, sizeof b, "%08X%08X%08X%08X", static_cast<unsigned>(oid.File.Innards[1]),
                static_cast<unsigned>(oid.File.Innards[0]), static_cast<unsigned>(oid.Note.Innards[1]),
                static_cast<unsigned>(oid.Note.Innards[0]));
  return b;
}

// A word-list content document.
std::string contentDoc(const std::function<void(NOTEHANDLE)>& fill) { return configDoc("GenContentFilter", fill); }

// $File names and sizes of the delivered mails with the subject.
std::vector<std::string> files(const std::string& db, const std::string& subject) {
  // Walks all notes of the database and collects from those that match, so the result can mix
  // attachments of several mails. The tests that use it ask for exactly one entry, which also
  // shows that nothing was added beside the replaced file.
  std::vector<std::string> out;
  DBHANDLE h = 0;
  auto ids = rt::search(db, "@All");
  // A database that cannot be opened gives an empty list, which the callers see as a wrong number
  // of files.
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    // The subject is matched as a substring, so a mail that merely quotes it is counted as well.
    if (rt::itemText(n, "Subject").find(subject) != std::string::npos)
      for (WORD i = 0;; ++i) {
        // The three variables are set up anew for each index, so a name never carries over from
        // the attachment before.
        BLOCKID b;
        char name[256] = {0};
        DWORD size = 0;
        // The loop has no limit of its own: it ends when the call reports that there is no
        // attachment with index i. A mail without attachments ends it at index 0.
        if (!MailGetMessageAttachmentInfo(n, i, &b, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
        // The entry has the form "run.scr:1234", the name and the size in bytes. The content is
        // not read, so a replaced file is recognised by its size alone.
        out.push_back(std::string(name) + ":" + std::to_string(size));
      }
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

// Base64 in lines of 76 characters, as a mail carries an attachment.
std::string base64(const std::string& d) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Takes three bytes at a time into a 24-bit number and writes it as four 6-bit digits. The two
  // bytes FF FE give FFFE00, the digits 63, 63 and 56, and so "//4=".
  for (size_t i = 0; i < d.size(); i += 3) {
    // The cast to uint8_t comes first because char may be signed: a byte such as FC would
    // otherwise be extended with ones and spoil the bits above it.
    unsigned v = unsigned(uint8_t(d[i])) << 16;
    if (i + 1 < d.size()) v |= unsigned(uint8_t(d[i + 1])) << 8;
    if (i + 2 < d.size()) v |= unsigned(uint8_t(d[i + 2]));
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    // Padding stands for the bytes that the last group lacks. The seven bytes of "run.scr" leave
    // one byte for the third group, which gives "cg==" at the end of "cnVuLnNjcg==".
    out += i + 1 < d.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < d.size() ? k[v & 63] : '=';
    // Nineteen groups of four characters make a line of 76. Input whose length is a multiple of 57
    // bytes therefore ends in a line break already, while other lengths do not; callers add their
    // own break after it.
    if ((i / 3 + 1) % 19 == 0) out += "\r\n";
  }
  return out;
}

// No scan memory in the mail configuration: every object is scanned on disk.
void noScanMemory() {
  // Changes the one configuration document that the installation created. It is called before
  // start(), so that the scanner finds the value when it loads.
  auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
  ASSERT_EQ(ids.size(), 1u);
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  NUMBER zero = 0;
  NSFItemSetNumber(n, "KVSCANMEM", &zero);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

std::vector<std::string> subjects(const std::string& db) { return rt::texts(db, "@All", "Subject"); }

// Matches a substring of any entry, so callers need a text that no other subject contains. The
// later tests put the case name in brackets for this reason: "[BodyUtf16]" is not part of
// "[BodyUtf16Large]".
bool has(const std::vector<std::string>& v, const std::string& s) {
  for (auto& x : v)
    if (x.find(s) != std::string::npos) return true;
  return false;
}

// Gives each test an installation of its own. Starting the server is left to the test, because
// rules and configuration have to be written between the installation and the moment the scanner
// loads.
class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the installation and the server are run, so that child processes inherit it and
    // the send window is judged in the same time zone in which the test writes it.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  }
  // The server has to be up before the scanner can be loaded on its console. Needs a finished
  // SetUp and the documents of the test already in place.
  void start() {
    srv = std::make_unique<Server>(dir);
    ASSERT_TRUE(srv->started()) << srv->console();
    ASSERT_TRUE(srv->loadScanner()) << srv->console();
  }
  // Declared before srv, and members are destroyed in reverse order, so the server object goes
  // first and the installation it runs in outlives it.
  rt::Installed dir;
  std::unique_ptr<Server> srv;
};

}  // namespace

TEST_F(Rules, BlockingRuleWarnsCopiesLogsAndDeletesTheMail) {
  // With the stars from addRule this rule catches any mail, so the single deposit below is enough
  // to trigger it.
  addRule({"0"}, [](NOTEHANDLE n) {
    setText(n, "BlockMessageRecipientYN", "Y");
    setList(n, "BlockMessageTextRecipient", {"[blocked by rule]"});
    // "Y" asks for a quarantine copy of the blocked mail; the one document expected in kvquar.nsf
    // below comes from it.
    setText(n, "ActionOnBlockedMail", "Y");
  });
  start();
  deposit(dir, "forbidden fruit");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "[blocked by rule]"); }, 20000))
      << srv->console();
  // The warning may arrive while the original is still queued. Only an empty mail.box shows that
  // the mail has been dealt with, and that its absence from the mailbox is final.
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000));
  EXPECT_FALSE(has(subjects("mail/bbrown.nsf"), "forbidden fruit [") && subjects("mail/bbrown.nsf").size() > 1);
  // Compared as a whole, so that a warning whose subject contains these words is not taken for the
  // original mail.
  for (auto& s : subjects("mail/bbrown.nsf")) EXPECT_NE(s, "forbidden fruit");
  EXPECT_EQ(rt::texts("kvquar.nsf", "@All", "I_Blocktype").size(), 1u);
  EXPECT_FALSE(rt::search("kvvlog.nsf", "Form=\"Events\"").empty());
}

TEST_F(Rules, MailOutsideItsSendWindowIsHeldInKvtime) {
  // A window that starts two hours from now and ends an hour later.
  std::time_t now = std::time(nullptr);
  // The lambda captures by reference, which is fine because addRule calls it before returning. At
  // 10:00 the window runs from 12:00 to 13:00, so the mail is two hours early, far longer than the
  // test can take.
  addRule({"5"}, [&](NOTEHANDLE n) {
    TIMEDATE a, b;
    TimeFromUnix(now + 2 * 3600, 0, &a);
    TimeFromUnix(now + 3 * 3600, 0, &b);
    NSFItemSetTime(n, "SendTime", &a);
    NSFItemSetTime(n, "SendTimeEnds", &b);
  });
  start();
  deposit(dir, "see you tomorrow");
  // Being found in kvtime.nsf shows that the mail was held on purpose. The empty mail.box after it
  // shows that it was moved there and is not still waiting for delivery.
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("kvtime.nsf"), "see you tomorrow"); }, 20000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000));
  EXPECT_FALSE(has(subjects("mail/bbrown.nsf"), "see you tomorrow"));
}

TEST_F(Rules, ContentRuleOnSubjectAndBodyBlocksTheMail) {
  // Both conditions of one content document must hold. "an offer" has the subject word but not the
  // body word and passes; "another offer" with "the secret plan" has both and is stopped.
  std::string doc = contentDoc([](NOTEHANDLE n) {
    setText(n, "SubjectLineYN", "Y");
    setList(n, "SubjectLine", {"offer"});
    setText(n, "MailBodyYN", "Y");
    setList(n, "MailBody", {"secret"});
  });
  addRule({"8"}, [&](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    // The rule refers to the content document by its universal id, so that document has to be
    // stored first. The lambda captures doc by reference for the same reason.
    setList(n, "RefContent", {doc});
  });
  start();
  deposit(dir, "an offer", "nothing to hide");
  deposit(dir, "another offer", "the secret plan");
  // The delivered mail proves that the scanner is working. Without it, the missing second mail
  // could just as well mean that nothing was processed.
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "an offer"); }, 20000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000)) << srv->console();
  EXPECT_FALSE(has(subjects("mail/bbrown.nsf"), "another offer")) << srv->console();
  EXPECT_FALSE(rt::search("kvvlog.nsf", "Form=\"Events\"").empty());
}

// An attached .eml is offered to the attachment rules as it is, before any
// MIME scan: a replacing rule takes it out whole, and the virus inside it is
// never reached.
TEST_F(Rules, AnAttachedMailIsFilteredByNameBeforeItIsOpened) {
  std::string doc = contentDoc([](NOTEHANDLE n) {
    setText(n, "AttachmentYN", "Y");
    setList(n, "AttachmentName", {".WILD. *.eml"});
  });
  addRule({"8"}, [&](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    // "2" limits the action to the attachment. Without this item the rule acts on the whole mail,
    // as the wholeMail cases of AttachmentRule show.
    setText(n, "attachment", "2");
    setList(n, "RefContent", {doc});
  });
  // No scan memory: every object goes to disk, where attached mails are opened.
  noScanMemory();
  start();
  // The file lies beside the data directory, not in it, so it is not part of the installation
  // under test.
  std::string inner = dir.file("../forward.eml");
  // The inner mail carries the EICAR test string as e.com. If the scanner opened the attached mail
  // it would find a virus and log an event of its own, which the event count below would reveal.
  rt::writeFile(inner,
                "From: c@example.org\r\nTo: d@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=\"I\"\r\n\r\n--I\r\nContent-Type: text/plain\r\n\r\n"
                "hi\r\n--I\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                "filename=\"e.com\"\r\n\r\n"
                "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\r\n--I--\r\n");
  deposit(dir, "forwarded mail", "Hello Bob.", {"--attach", inner});
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "forwarded mail"); }, 20000))
      << srv->console();
  auto f = files("mail/bbrown.nsf", "forwarded mail");
  ASSERT_EQ(f.size(), 1u);
  // A replaced attachment keeps its name and gets the warning picture as content. The expected
  // entry is therefore the old name with the size of warning.bmp.
  EXPECT_EQ(f[0], "forward.eml:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size()));
  auto codes = rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_Actual_Action");
  ASSERT_EQ(codes.size(), 1u) << "the rule's event only, none for the virus inside";
  // The codes of rule events begin with F in these tests; AttachmentRule expects the full codes
  // "FN" and "FF".
  EXPECT_EQ(codes[0].substr(0, 1), "F") << codes[0];
}

TEST_F(Rules, AttachmentOnlyContentRuleReplacesThePart) {
  std::string doc = contentDoc([](NOTEHANDLE n) {
    setText(n, "AttachmentYN", "Y");
    setList(n, "AttachmentName", {".WILD. *.scr"});
  });
  addRule({"8"}, [&](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    setText(n, "attachment", "2");
    setList(n, "RefContent", {doc});
  });
  start();
  std::string payload = dir.file("../run.scr");
  // The text must differ in length from warning.bmp. files() reports only sizes, so with equal
  // lengths an untouched attachment would look like a replaced one.
  rt::writeFile(payload, "screen saver that is not one, long enough to differ from the picture");
  deposit(dir, "see attached", "Hello Bob.", {"--attach", payload});
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "see attached"); }, 20000))
      << srv->console();
  auto f = files("mail/bbrown.nsf", "see attached");
  ASSERT_EQ(f.size(), 1u);
  std::string picture = std::to_string(rt::readFile(dir.file("warning.bmp")).size());
  // Delivered under its own subject, with the name kept and the size changed: the mail passed and
  // only its part was replaced.
  EXPECT_EQ(f[0], "run.scr:" + picture);
}

// A rule that matches an attachment by its name acts as the rule says
// whether the attachment is scanned in memory or on disk: the rule's own
// warning to the recipient when it blocks the mail, and a quarantine copy
// exactly when the rule asks for one.
struct AttachmentRuleCase {
  // Becomes the last part of the test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  bool onDisk;
  bool wholeMail;  // else only the attachment is replaced
  bool copy;       // the rule asks for a quarantine copy
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failure would print the parameter as raw bytes.
void PrintTo(const AttachmentRuleCase& c, std::ostream* os) { *os << c.name; }

class AttachmentRule : public Rules, public ::testing::WithParamInterface<AttachmentRuleCase> {};

TEST_P(AttachmentRule, ActsAsTheRuleSays) {
  const AttachmentRuleCase& c = GetParam();
  std::string doc = contentDoc([](NOTEHANDLE n) {
    setText(n, "AttachmentYN", "Y");
    setList(n, "AttachmentName", {".WILD. *.scr"});
  });
  addRule({"8"}, [&](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    // Leaving the item out, rather than giving it another value, makes the rule act on the whole
    // mail.
    if (!c.wholeMail) setText(n, "attachment", "2");
    setList(n, "RefContent", {doc});
    // The warning is configured in both modes, but the test looks for it only when the whole mail
    // is blocked.
    setText(n, "BlockMessageRecipientYN", "Y");
    setList(n, "BlockMessageTextRecipient", {"[blocked by rule]"});
    setText(n, "ActionOnBlockedMail", c.copy ? "Y" : "N");
  });
  if (c.onDisk) noScanMemory();
  start();
  std::string payload = dir.file("../run.scr");
  rt::writeFile(payload, "screen saver that is not one, long enough to differ from the picture");
  deposit(dir, "see attached", "Hello Bob.", {"--attach", payload});
  // Has no attachment, so the rule lets it pass. When the whole mail is blocked, "see attached"
  // never arrives and there would be nothing else to wait for.
  deposit(dir, "control note", "Hello Bob.");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "control note"); }, 20000))
      << srv->console();
  // Mails need not be handled in the order of their deposit, so the control note alone does not
  // show that the other mail is done.
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000)) << srv->console();
  if (c.wholeMail) {
    // The warning is a mail of its own and may reach the mailbox after mail.box was seen empty,
    // hence another wait instead of a single look.
    EXPECT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "[blocked by rule]"); }, 20000))
        << "no warning of the rule";
    for (auto& s : subjects("mail/bbrown.nsf")) EXPECT_NE(s, "see attached");
  } else {
    auto f = files("mail/bbrown.nsf", "see attached");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], "run.scr:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size()));
  }
  EXPECT_EQ(rt::texts("kvquar.nsf", "@All", "I_Blocktype").size(), c.copy ? 1u : 0u);
  // Compares the full list, so exactly one event may exist: "FN" when the mail is blocked, "FF"
  // when the attachment is replaced. The control note must not log anything.
  EXPECT_EQ(rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_Actual_Action"),
            std::vector<std::string>{c.wholeMail ? "FN" : "FF"});
}

// Crosses scanning in memory or on disk with block or replace and with or without a copy, in six
// of the eight combinations. Replacing with the scan memory as installed and no copy asked for is
// the test AttachmentOnlyContentRuleReplacesThePart.
INSTANTIATE_TEST_SUITE_P(Table, AttachmentRule,
                         ::testing::Values(AttachmentRuleCase{"BlockInMemory", false, true, false},
                                           AttachmentRuleCase{"BlockOnDisk", true, true, false},
                                           AttachmentRuleCase{"BlockAndCopyOnDisk", true, true, true},
                                           AttachmentRuleCase{"ReplaceAndCopyInMemory", false, false, true},
                                           AttachmentRuleCase{"ReplaceAndCopyOnDisk", true, false, true},
                                           AttachmentRuleCase{"ReplaceOnDisk", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The anti-spam rule on the shipped rule database, the content filter's ini
// file in the data directory, and a newer database taken at the next
// configuration read.
TEST_F(Rules, SpamRuleCatchesTheShippedPhraseAndANewerDatabase) {
  // This rule names no content document: fxspamrule alone makes it judge a mail by the spam
  // database.
  addRule({"8"}, [](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    setText(n, "fxspamrule", "Y");
  });
  start();
  deposit(dir, "cheap offer", "Buy now: KIVO SPAM TEST 1f4e");
  deposit(dir, "plain note", "Hello Bob.");
  // The plain note is the control here: it shows that the scanner delivers, so the absence of
  // "cheap offer" means that it was stopped.
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "plain note"); }, 20000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000)) << srv->console();
  EXPECT_FALSE(has(subjects("mail/bbrown.nsf"), "cheap offer"));
  EXPECT_FALSE(rt::search("kvvlog.nsf", "Form=\"Events\"").empty());
  std::string ini = rt::readFile(dir.file("VxFltx.ini"));
  // The search text spans the line break, so Path has to come directly after the section header,
  // with the full path of this installation.
  EXPECT_NE(ini.find("[QORE]\nPath=" + dir.path() + "/kivo/scanengine/libqore.so"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Home=" + dir.path() + "/"), std::string::npos) << ini;

  // A newer database with a phrase of its own, then a changed configuration.
  std::string list = dir.file("../newer.list");
  // The new list keeps one general phrase and adds one that is used nowhere before, so a mail
  // stopped for it can only have been judged by the new database.
  rt::writeFile(list, "kivo-spam-test-phrase\nKIVO NEWER PHRASE 9d2a\n");
  // The database is built into its final place before the message is sent. The other way round,
  // the scanner could read its configuration before the file is there.
  ASSERT_EQ(rt::run({"/usr/bin/python3", rt::srcDir() + "/platform/qore/patterns/mkspamdb.py", list,
                     dir.file("kivo/scanengine/VX_AntiSpam.2"), rt::readFile(rt::binDir() + "/VxFltx.key")}),
            0);
  // The server and scanner stay up throughout; this message is what makes the task read again. The
  // queue is opened without the flag that would create it, so the test fails here if the running
  // task has not set it up.
  MQHANDLE q = 0;
  ASSERT_EQ(MQOpen("KIVO_QUEUE_CONFIG_UPDATE", 0, &q), NOERROR);
  // The length 5 covers the characters without the terminator. The cast is needed because MQPut
  // takes a pointer to non-const data.
  MQPut(q, 1, const_cast<char*>("1;2;3"), 5, 0);
  MQClose(q, 0);
  // The task reads its configuration again within seconds; until then a
  // mail with the new phrase still passes. One of them must be stopped.
  bool stopped = false;
  // At most 30 mails, a second apart after each one that passes. Each try has a subject of its
  // own, so the result of one is not confused with that of another.
  for (int i = 0; i < 30 && !stopped; ++i) {
    std::string subject = "newer offer " + std::to_string(i);
    deposit(dir, subject, "KIVO NEWER PHRASE 9d2a today");
    // An empty mail.box comes before the look into the mailbox; a mail still waiting there would
    // otherwise count as stopped.
    ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000)) << srv->console();
    // The substring search is reliable here because the numbers only grow: looking for "newer
    // offer 10" cannot hit the earlier "newer offer 1".
    stopped = !has(subjects("mail/bbrown.nsf"), subject);
    if (!stopped) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(stopped) << srv->console();
  // Shows that the scanner still delivers after taking the new database, so the stopped mail was
  // not the result of a scanner that passes nothing.
  deposit(dir, "second note", "Hello again.");
  EXPECT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "second note"); }, 20000)) << srv->console();
}

// Text attachments are judged by their text, whatever its encoding: a
// keyword rule on attachment content finds its word in each file of the
// table, put on a memo as a file and in a MIME mail that names no charset.
TEST_F(Rules, KeywordsAreFoundInTextAttachmentsOfEveryEncoding) {
  // Three documents form a chain: the rule names the filter in RefContent and the filter names the
  // expression in RefExpression. They are created from the far end, because each link needs the id
  // of the document it points to.
  std::string exp = configDoc("Expression", [](NOTEHANDLE n) { setList(n, "Expression", {"invoice"}); });
  std::string doc = configDoc("AdvContentFilter", [&](NOTEHANDLE n) {
    setText(n, "MailattachmentYN", "Y");
    setList(n, "Selectattachment", {"1"});
    setList(n, "RefExpression", {exp});
  });
  addRule({"8"}, [&](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    setList(n, "RefContent", {doc});
  });
  start();
  // Handles ASCII only, by adding a zero byte to each character: "i" becomes 69 00 in little
  // endian and 00 69 in big endian. The mark in front is FF FE or FE FF, or is left out to test
  // text that does not declare its encoding.
  auto utf16 = [](const std::string& ascii, bool big, bool bom) {
    std::string out = bom ? (big ? std::string("\xfe\xff", 2) : std::string("\xff\xfe", 2)) : std::string();
    for (char c : ascii) out += big ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  // The keyword past the first 4,096 bytes, and across them.
  std::string filler(4090, 'x');
  // Breaks the filler into lines of 63 characters. In UTF-16 the 4,090 characters take 8,180
  // bytes, so with the mark, the space and the first line of the text the keyword starts at byte
  // 8,216.
  for (size_t i = 63; i < filler.size(); i += 64) filler[i] = '\n';
  const std::string text = "Please pay the\r\ninvoice today.\r\n";
  // In u16bestraddle the mark, 2,044 letters and a space fill 4,092 bytes, so "in" lies before
  // byte 4,096 and "voice" after it. A reader that judges blocks of that size separately would
  // miss the word.
  struct Case {
    const char* name;
    std::string data;
    // True unless a case says otherwise. Only u16leclean sets it to false: it must be delivered,
    // which a filter that stops any UTF-16 text would fail.
    bool keyword = true;
  } cases[] = {
      {"utf8", text},
      {"utf8bom", "\xef\xbb\xbfinvoice today\n"},
      {"latin1", "Gr\xfc\xdf" "e, the invoice\n"},
      {"u16lebom", utf16(text, false, true)},
      {"u16bebom", utf16(text, true, true)},
      {"u16le", utf16(text, false, false)},
      {"u16be", utf16(text, true, false)},
      {"u16lefar", utf16(filler + " " + text, false, true)},
      {"u16bestraddle", utf16(std::string(2044, 'y') + " invoice today\r\n", true, true)},
      {"u16leclean", utf16("Please pay today.\r\n", false, true), false},
  };
  std::vector<std::pair<std::string, bool>> sent;
  // Sends each text twice, under the subjects "memo name" and "mime name", because an attached
  // file and a MIME part reach the scanner by different ways. Both must be judged alike.
  for (const Case& c : cases) {
    std::string file = dir.file(std::string("../") + c.name + ".txt");
    rt::writeFile(file, c.data);
    deposit(dir, std::string("memo ") + c.name, "Hello Bob.", {"--attach", file});
    sent.emplace_back(std::string("memo ") + c.name, c.keyword);
    std::string eml = dir.file(std::string("../") + c.name + ".eml");
    // The part is declared as application/octet-stream and has no charset, so the encoding can be
    // told only from the bytes. Base64 brings zero bytes and bytes above 7F through unchanged.
    rt::writeFile(eml, std::string("From: a@example.org\r\nTo: Bob Brown\r\nSubject: mime ") + c.name +
                           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                           "--B\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n--B\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                           "Content-Disposition: attachment; filename=\"" +
                           c.name + ".txt\"\r\n\r\n" + base64(c.data) + "\r\n--B--\r\n");
    deposit(dir, std::string("mime ") + c.name, "Hello Bob.", {"--eml", eml});
    sent.emplace_back(std::string("mime ") + c.name, c.keyword);
  }
  deposit(dir, "control note", "Hello Bob.");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "control note"); }, 30000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 30000)) << srv->console();
  auto got = subjects("mail/bbrown.nsf");
  for (const auto& s : sent) {
    bool delivered = false;
    // Compared as a whole: "memo u16le" is also the beginning of "memo u16lebom" and "memo
    // u16lefar", so a substring search would mix up the cases.
    for (auto& g : got) delivered = delivered || g == s.first;
    // The two flags must differ: a mail with the keyword must not arrive, and one without it must.
    EXPECT_NE(delivered, s.second) << s.first << (s.second ? " passed with" : " stopped without")
                                   << " the keyword in its attachment";
  }
}

namespace {

// A mail whose encoding hides the rule's word from the raw text but not from
// the recipient: the subject in encoded words, the body in a transfer
// encoding or a charset of its own, the attachment's name encoded.
struct EncodedCase {
  const char* name;
  std::string subject;  // after "Subject: [name] "
  // May hold more than headers. The multipart cases put the complete structure, blank lines and
  // closing boundary included, in here and leave body empty.
  std::string headers;  // of the mail, after the subject line
  std::string body;
};

// What the recipient's mail program shows: the decoded subject, the text of
// every text part (forwarded mails walked into), the file names and the
// text files in a zip.
const char* kRecipientView = R"(
import email, email.policy, io, sys, zipfile
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        m = email.message_from_binary_file(f, policy=email.policy.default)
    shown = [str(m['subject'])]
    for p in m.walk():
        name = p.get_filename()
        if name:
            shown.append(name)
        if p.get_content_maintype() == 'text':
            shown.append(p.get_content())
        elif name and name.endswith('.zip'):
            z = zipfile.ZipFile(io.BytesIO(p.get_payload(decode=True)))
            shown += [z.read(n).decode() for n in z.namelist()]
    print(' '.join(shown).replace('\n', ' '))
)";

std::string mimeMail(const EncodedCase& c) {
  // The bracketed name stays unencoded in front of the subject, so a delivered mail can be
  // recognised even when the rest is in encoded words. headers has to end in a line break, as the
  // one added after it makes the blank line before the body.
  return std::string("From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: [") + c.name + "] " + c.subject +
         "\r\nMIME-Version: 1.0\r\n" + c.headers + "\r\n" + c.body;
}

// Wraps one part into a multipart mail. The caller may close that part and open another within
// headers, using the boundary "=_m"; attached() and the forwarded cases get their second part this
// way. headers comes without a final line break.
std::string textPart(const std::string& headers, const std::string& body) {
  return "Content-Type: multipart/mixed; boundary=\"=_m\"\r\n\r\n--=_m\r\n" + headers + "\r\n\r\n" + body +
         "\r\n--=_m--\r\n";
}

const std::string kNotAScreenSaver = "not a screen saver, long enough to differ from the warning picture";

// A file attached under the name as its headers give it.
std::string attached(const std::string& nameParams, const std::string& data = kNotAScreenSaver) {
  // The text passed as headers contains a complete first part with "see the file", then the
  // boundary and the headers of the attachment. nameParams continues the Content-Type line, so it
  // starts with either "; name=" or a line break and a new header.
  return textPart("Content-Type: text/plain\r\n\r\nsee the file\r\n--=_m\r\nContent-Type: application/octet-stream" +
                      nameParams + "\r\nContent-Transfer-Encoding: base64",
                  base64(data));
}

// Gives the name in both places where mail programs look for it, the Content-Type and the
// Content-Disposition.
std::string named(const std::string& name, const std::string& data = kNotAScreenSaver) {
  return attached("; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" + name + "\"", data);
}

std::vector<EncodedCase> encodedCases() {
  const std::string plain = "Content-Type: text/plain; charset=us-ascii\r\n";
  // The rule looks for "quinzel"; the words around it make sure that it is found inside running
  // text.
  const std::string word = "the quinzel plan";
  // Enough text before the word that the body is kept in a file of its own.
  std::string filler;
  // The 400 lines add up to 16,290 bytes, and to twice that in UTF-16, all of it before the word.
  for (int i = 0; i < 400; ++i) filler += "nothing to see in this line of text " + std::to_string(i) + "\r\n";
  // Little endian with the mark in front, because charset=utf-16 does not tell the byte order.
  auto utf16 = [](const std::string& ascii) {
    std::string s("\xff\xfe", 2);
    for (char ch : ascii) s += std::string{ch, '\0'};
    return s;
  };
  // Each case decodes to a word of the rules. "em9yYmxheCBkZWFs" is "zorblax deal"; two
  // neighbouring encoded words join without the space between them, so "zor" and "blax_deal" give
  // the same. A "=" at the end of a line joins "quin" and "zel", =71=75 is "qu", and =FC in
  // Latin-1 is the umlaut of "Gebühr".
  return {
      // The raw text carries the words: these are stopped as they are.
      {"PlainSubject", "zorblax deal", plain, "nothing to see\r\n"},
      {"PlainBody", "hello", plain, word + "\r\n"},
      {"PlainName", "hello", named("run.scr"), ""},
      // The subject in encoded words.
      {"SubjectUtf8B", "=?utf-8?B?em9yYmxheCBkZWFs?=", plain, "nothing to see\r\n"},
      {"SubjectLatin1Q", "=?iso-8859-1?Q?zorblax_d=E9al?=", plain, "nothing to see\r\n"},
      {"SubjectSplitWords", "=?utf-8?Q?zor?= =?utf-8?Q?blax_deal?=", plain, "nothing to see\r\n"},
      {"SubjectFolded", "an offer\r\n =?utf-8?B?em9yYmxheA==?=\r\n deal", plain, "nothing to see\r\n"},
      // The body in a transfer encoding.
      {"BodyQuotedSoftBreak", "hello", plain + "Content-Transfer-Encoding: quoted-printable\r\n",
       "the quin=\r\nzel plan\r\n"},
      {"BodyQuotedEscapes", "hello", plain + "Content-Transfer-Encoding: quoted-printable\r\n",
       "the =71=75inzel plan\r\n"},
      {"BodyBase64", "hello", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
       base64(word + "\r\n") + "\r\n"},
      {"BodyQuotedInMultipart", "hello",
       textPart("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable",
                "the quin=\r\nzel plan"),
       ""},
      {"BodyBase64InMultipart", "hello",
       textPart("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64", base64(word)), ""},
      {"BodyQuotedLarge", "hello", plain + "Content-Transfer-Encoding: quoted-printable\r\n",
       filler + "the quin=\r\nzel plan\r\n"},
      {"BodyBase64Large", "hello", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
       base64(filler + word + "\r\n") + "\r\n"},
      // The body in a charset of its own.
      {"BodyUtf16", "hello", "Content-Type: text/plain; charset=utf-16\r\nContent-Transfer-Encoding: base64\r\n",
       base64(utf16(word + "\r\n")) + "\r\n"},
      {"BodyUtf16Large", "hello", "Content-Type: text/plain; charset=utf-16\r\nContent-Transfer-Encoding: base64\r\n",
       base64(utf16(filler + word + "\r\n")) + "\r\n"},
      {"BodyWindows1252", "hello", "Content-Type: text/plain; charset=windows-1252\r\n"
                                   "Content-Transfer-Encoding: 8bit\r\n",
       "\x93Gr\xfc\xdf" "e\x94 and the quinzel plan\r\n"},
      {"BodyLatin1Word", "hello", "Content-Type: text/plain; charset=iso-8859-1\r\n"
                                  "Content-Transfer-Encoding: quoted-printable\r\n",
       "die Geb=FChr heute\r\n"},
      {"BodyUtf8Word", "hello", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n",
       "die Geb\xc3\xbchr heute\r\n"},
      // Words apart, as the filter takes words.
      {"BodyShiftJis", "hello", "Content-Type: text/plain; charset=shift_jis\r\nContent-Transfer-Encoding: 8bit\r\n",
       "\x82\xb1\x82\xea\x82\xcd \x94\xe9\x96\xa7 \x82\xc5\x82\xb7\r\n"},
      {"BodyIso2022Jp", "hello", "Content-Type: text/plain; charset=iso-2022-jp\r\nContent-Transfer-Encoding: 7bit\r\n",
       "\x1b$B$3$l$O\x1b(B \x1b$BHkL)\x1b(B \x1b$B$G$9\x1b(B\r\n"},
      {"BodyEucJp", "hello", "Content-Type: text/plain; charset=euc-jp\r\nContent-Transfer-Encoding: 8bit\r\n",
       "\xa4\xb3\xa4\xec\xa4\xcf \xc8\xeb\xcc\xa9 \xa4\xc7\xa4\xb9\r\n"},
      {"BodyUtf8Japanese", "hello", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
       base64("これは 秘密 です\r\n") + "\r\n"},
      {"BodyCharsetQuoted", "hello", "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
                                     "Content-Transfer-Encoding: quoted-printable\r\n",
       "die Geb=FChr heute\r\n"},
      {"BodyCharsetFolded", "hello", "Content-Type: text/plain;\r\n\tcharset=iso-8859-1\r\n"
                                     "Content-Transfer-Encoding: quoted-printable\r\n",
       "die Geb=FChr heute\r\n"},
      {"BodyUtf16LittleEndian", "hello",
       "Content-Type: text/plain; charset=utf-16le\r\nContent-Transfer-Encoding: base64\r\n",
       base64([&] {
         // No mark here: utf-16le names the byte order itself, so the text starts with its first
         // letter.
         std::string s;
         for (char ch : word + "\r\n") s += std::string{ch, '\0'};
         return s;
       }()) + "\r\n"},
      {"BodyHtmlOnly", "hello", "Content-Type: text/html; charset=us-ascii\r\n",
       "<html><body><p>the quinzel plan</p></body></html>\r\n"},
      {"BodyAlternative", "hello",
       "Content-Type: multipart/alternative; boundary=\"=_a\"\r\n\r\n--=_a\r\nContent-Type: text/plain\r\n\r\n"
       "the quinzel plan\r\n--=_a\r\nContent-Type: text/html\r\n\r\n<p>the quinzel plan</p>\r\n--=_a--\r\n",
       ""},
      {"BodyForwarded", "hello",
       textPart("Content-Type: text/plain\r\n\r\nsee below\r\n--=_m\r\nContent-Type: message/rfc822",
                "From: dan@example.org\r\nTo: carol@example.org\r\nSubject: inner\r\n\r\nthe quinzel plan\r\n"),
       ""},
      {"BodyForwardedQuoted", "hello",
       textPart("Content-Type: text/plain\r\n\r\nsee below\r\n--=_m\r\nContent-Type: message/rfc822",
                "From: dan@example.org\r\nTo: carol@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "the quin=\r\nzel plan\r\n"),
       ""},
      // The attachment's name encoded.
      {"NameEncodedWord", "hello", named("=?utf-8?B?cnVuLnNjcg==?="), ""},
      {"NameEncodedWordLatin1", "hello", named("=?iso-8859-1?Q?r=FCn.scr?="), ""},
      {"NameSplitWords", "hello", named("=?utf-8?Q?run?= =?utf-8?Q?.scr?="), ""},
      {"NameEncodedWordLarge", "hello", named("=?utf-8?B?cnVuLnNjcg==?=", std::string(40000, 'n')), ""},
      {"NameParameterValueCharset", "hello",
       attached("\r\nContent-Disposition: attachment; filename*=utf-8''r%C3%BCn%2Escr"), ""},
      {"NameParameterValueContinued", "hello",
       attached("\r\nContent-Disposition: attachment;\r\n filename*0*=utf-8''r%C3%BCn;\r\n filename*1=\".scr\""), ""},
  };
}

// Tests of this group receive mail over SMTP and so create the server themselves instead of
// calling start().
class EncodedMail : public Rules {};

}  // namespace

TEST_F(EncodedMail, RulesSeeWhatTheRecipientSees) {
  std::string subjectDoc = contentDoc([](NOTEHANDLE n) {
    setText(n, "SubjectLineYN", "Y");
    setList(n, "SubjectLine", {"zorblax"});
  });
  std::string bodyDoc = contentDoc([](NOTEHANDLE n) {
    setText(n, "MailBodyYN", "Y");
    // Note items hold LMBCS while this source is UTF-8, so words outside ASCII are converted. The
    // mails carry the same words in other charsets; the rule has to find them after converting
    // both to a common form.
    setList(n, "MailBody", {"quinzel", rt::lmbcs("Gebühr"), rt::lmbcs("秘密")});
  });
  std::string nameDoc = contentDoc([](NOTEHANDLE n) {
    setText(n, "AttachmentYN", "Y");
    setList(n, "AttachmentName", {".WILD. *.scr"});
  });
  std::string exp = configDoc("Expression", [](NOTEHANDLE n) { setList(n, "Expression", {"quinzel"}); });
  std::string attachmentDoc = configDoc("AdvContentFilter", [&](NOTEHANDLE n) {
    setText(n, "MailattachmentYN", "Y");
    setList(n, "Selectattachment", {"1"});
    setList(n, "RefExpression", {exp});
  });
  addRule({"8"}, [&](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    // One matching document is enough to stop a mail: a case with the word in its subject has none
    // in its body or attachment name.
    setList(n, "RefContent", {subjectDoc, bodyDoc, nameDoc, attachmentDoc});
  });
  // Mails come in over SMTP with their raw headers and transfer encodings, which deposit() without
  // --eml would not provide.
  srv = std::make_unique<Server>(dir, Server::Smtp{});
  ASSERT_TRUE(srv->started()) << srv->output();
  ASSERT_TRUE(srv->loadScanner()) << srv->console();
  std::string work = dir.file("../encoded");
  std::filesystem::create_directories(work);
  auto send = [&](const std::string& name, const std::string& text) {
    std::string path = work + "/" + name + ".eml";
    rt::writeFile(path, text);
    // The sender and recipient given here are those of the SMTP dialogue; what the mail itself
    // says comes from the file. A refused mail gives a nonzero code and fails here, so it is not
    // mistaken for one stopped by a rule.
    int rc = rt::run({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(srv->smtpPort()), "--from",
                      "carol@example.org", "--to", "bbrown@kivo.test", "--data", path},
                     work + "/swaks.log");
    EXPECT_EQ(rc, 0) << name << "\n" << rt::readFile(work + "/swaks.log");
    return path;
  };
  // The script takes the mail files as arguments and prints one line for each, with line breaks
  // inside a mail turned into spaces. The order of the arguments is therefore the order of the
  // lines read below.
  std::vector<std::string> view{"/usr/bin/python3", "-c", kRecipientView};
  auto cases = encodedCases();
  // A text file in a zip: the rule on attachment text looks into archives.
  cases.push_back({"TextInZip", "hello",
                   attached("; name=\"notes.zip\"\r\nContent-Disposition: attachment; filename=\"notes.zip\"",
                            rt::readFile(rt::zipOf(work + "/notes.zip", {{"plan.txt", "the quinzel plan\r\n"}}))),
                   ""});
  // The control mail is sent separately and its path is not added to view, so the lines of the
  // output match cases one to one.
  for (const auto& c : cases) view.push_back(send(c.name, mimeMail(c)));
  // Contains none of the words and is sent last. Its arrival shows that mail received over SMTP is
  // scanned and delivered.
  send("control", mimeMail({"control", "hello", "Content-Type: text/plain\r\n", "nothing to see\r\n"}));
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "[control]"); }, 60000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 60000)) << srv->console();
  std::istringstream shown(rt::capture(view));
  auto got = subjects("mail/bbrown.nsf");
  for (const auto& c : cases) {
    // If the script fails on a mail, the output ends early and this stays empty for the remaining
    // cases, which then fail the check for a visible word.
    std::string line;
    std::getline(shown, line);
    bool seen = false;
    // Guards the table itself: a mail whose encoding is wrong would hide its word from the
    // recipient too, and stopping it or not would prove nothing. The words are UTF-8 here, as the
    // script prints them.
    for (const char* w : {"zorblax", "quinzel", "Gebühr", "秘密", ".scr"}) seen = seen || line.find(w) != std::string::npos;
    EXPECT_TRUE(seen) << c.name << ": the recipient sees no word of the rule: " << line;
    EXPECT_FALSE(has(got, std::string("[") + c.name + "]")) << c.name << " delivered; the recipient sees: " << line;
  }
}

namespace {

// A mail whose sender or recipient the rule names in the form the mail
// program shows: a sender pattern on the From text, and an expression on
// the From, To and Cc headers.
struct AddressCase {
  const char* name;
  // Has to end in a line break, since the Subject line is added directly after it.
  std::string headers;  // From, To and Cc lines
};

std::vector<AddressCase> addressCases() {
  const std::string to = "To: bbrown@kivo.test\r\n";
  const std::string from = "From: carol@example.org\r\n";
  // Fifty times "member" with spaces between makes 349 bytes, which puts what follows beyond the
  // first 257 bytes of the header. Four of them in a row make 1,396 bytes, beyond the first 1,024.
  std::string longName;
  for (int i = 0; i < 50; ++i) longName += i ? " member" : "member";
  // Each case has its word in one header only. "QmlnIExvdHRlcnk=" is "Big Lottery" and
  // "GL=C3=9CCK" is "GLÜCK", so matching against the lower-case patterns must ignore case, for the
  // umlaut as well.
  return {
      // the expression "zorblax" on the From, To and Cc headers
      {"FromName", "From: zorblax <carol@example.org>\r\n" + to},
      {"FromQuotedName", "From: \"zorblax Team\" <carol@example.org>\r\n" + to},
      {"FromEncodedName", "From: =?utf-8?B?em9yYmxheCBUZWFt?= <carol@example.org>\r\n" + to},
      {"FromEncodedLatin1Name", "From: =?iso-8859-1?Q?zorblax_M=FCller?= <carol@example.org>\r\n" + to},
      {"FromEncodedWordsSplit", "From: =?utf-8?Q?zor?= =?utf-8?Q?blax?= <carol@example.org>\r\n" + to},
      {"FromFoldedName", "From: Team\r\n zorblax <carol@example.org>\r\n" + to},
      {"ToEncodedName", from + "To: =?utf-8?B?em9yYmxheA==?= <bbrown@kivo.test>\r\n"},
      {"CcEncodedName", from + to + "Cc: =?utf-8?Q?zorblax?= <dan@example.org>\r\n"},
      {"CcSecondEncodedName", from + to + "Cc: dan@example.org, =?utf-8?Q?zorblax?= <erin@example.org>\r\n"},
      // a long name: the word comes after the first 257 bytes of the header
      {"FromLongName", "From: \"" + longName + " zorblax\" <carol@example.org>\r\n" + to},
      {"ToLongName", from + "To: \"" + longName + " zorblax\" <bbrown@kivo.test>\r\n"},
      {"CcLongName", from + to + "Cc: \"" + longName + " zorblax\" <dan@example.org>\r\n"},
      // the sender pattern "*lottery*"
      {"SenderName", "From: Lottery Team <win@example.net>\r\n" + to},
      {"SenderDomainInCapitals", "From: win@LOTTERY.example\r\n" + to},
      {"SenderEncodedName", "From: =?utf-8?Q?Big_Lottery?= <win@example.net>\r\n" + to},
      {"SenderEncodedNameBase64", "From: =?UTF-8?B?QmlnIExvdHRlcnk=?= <win@example.net>\r\n" + to},
      {"SenderFoldedName", "From: Big\r\n Lottery <win@example.net>\r\n" + to},
      {"SenderAfterLongName", "From: \"" + longName + "\" <win@lottery.example>\r\n" + to},
      {"SenderSecondOfTwo", "From: a@example.org, win@lottery.example\r\n" + to},
      // the sender pattern "*glück*"
      {"SenderUmlautInCapitals", "From: =?utf-8?Q?GL=C3=9CCK?= <win@example.net>\r\n" + to},
      {"SenderUmlaut", "From: =?utf-8?Q?Gl=C3=BCck?= <win@example.net>\r\n" + to},
      {"SenderAfterVeryLongName", "From: \"" + longName + longName + longName + longName +
                                      "\"\r\n <win@lottery.example>\r\n" + to},
  };
}

}  // namespace

TEST_F(EncodedMail, AddressRulesSeeTheNamesTheRecipientSees) {
  for (const std::string& pattern : {std::string("*lottery*"), rt::lmbcs("*glück*")}) {
    addRule({"0"}, [&](NOTEHANDLE n) {
      setText(n, "fromDomain", pattern);
      // A rule of this kind applies when either the sender or the recipient pattern matches. A
      // recipient that no mail has leaves the decision to the sender; the star from addRule would
      // catch all mails, the control included.
      setText(n, "toDomain", "nobody@nowhere.invalid");
    });
  }
  std::string exp = configDoc("Expression", [](NOTEHANDLE n) { setList(n, "Expression", {"zorblax"}); });
  std::string headerDoc = configDoc("AdvContentFilter", [&](NOTEHANDLE n) {
    setText(n, "MailheaderYN", "Y");
    // The three choices together cover From, To and Cc, the headers in which the cases place
    // "zorblax".
    setList(n, "SelectHeader", {"2", "3", "4"});
    setList(n, "RefExpression", {exp});
  });
  addRule({"8"}, [&](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    setList(n, "RefContent", {headerDoc});
  });
  srv = std::make_unique<Server>(dir, Server::Smtp{});
  ASSERT_TRUE(srv->started()) << srv->output();
  ASSERT_TRUE(srv->loadScanner()) << srv->console();
  std::string work = dir.file("../addresses");
  std::filesystem::create_directories(work);
  auto send = [&](const std::string& name, const std::string& headers) {
    std::string path = work + "/" + name + ".eml";
    rt::writeFile(path, headers + "Subject: [" + name + "]\r\n\r\nhello\r\n");
    // The SMTP sender and recipient are the same for all cases and match none of the patterns, so
    // a mail can be stopped only for what its own headers say.
    int rc = rt::run({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(srv->smtpPort()), "--from",
                      "carol@example.org", "--to", "bbrown@kivo.test", "--data", path},
                     work + "/swaks.log");
    EXPECT_EQ(rc, 0) << name << "\n" << rt::readFile(work + "/swaks.log");
  };
  for (const auto& c : addressCases()) send(c.name, c.headers);
  // Has a display name too, but an ordinary one, so it also shows that a name in the header does
  // not by itself stop a mail.
  send("control", "From: carol@example.org\r\nTo: Bob Brown <bbrown@kivo.test>\r\n");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "[control]"); }, 60000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 60000)) << srv->console();
  auto got = subjects("mail/bbrown.nsf");
  for (const auto& c : addressCases()) {
    EXPECT_FALSE(has(got, std::string("[") + c.name + "]")) << c.name << " delivered";
  }
}

namespace {

// Filler of exactly n bytes: words, no address and no pattern word in it.
std::string filler(size_t n) {
  // Adds seven bytes at a time and cuts the result to n, which may fall within a word: 1,100 bytes
  // are 157 words with their spaces and one "m". The exact length matters to the cases that place
  // a text at a given byte.
  std::string s;
  while (s.size() < n) s += "member ";
  return s.substr(0, n);
}

// A long value against a rule or a blocked subject line: what decides must
// be the whole value, not the first kilobyte of it.
struct LongMail {
  std::string tag;  // the subject starts "[tag]"
  // Appended to the arguments of deposit(), where they add an item or replace the default sender
  // or subject. A replaced subject has to contain the bracketed tag itself.
  std::vector<std::string> args;
  bool delivered;
};

struct LongValueCase {
  const char* name;
  // Kept as a function because the table is built when the tests are registered, before any
  // installation exists. The test calls it after SetUp, when kvconf.nsf is there to be written.
  std::function<void()> configure;
  std::vector<LongMail> mails;
};

std::vector<LongValueCase> longValueCases() {
  // The sender exception "*@trusted.example": the address at the end of a
  // long From, and a From whose first 1024 bytes end in a trusted address.
  const std::string trusted = "x@trusted.example";
  // The recipient exception "*Brown": a long CopyTo entry that ends in
  // "Brown", and one whose first 1023 bytes do.
  return {
      {"SenderException",
       [] {
         // The rule stops any mail except from a matching sender. In "cut", 1,007 bytes of filler
         // and the 17 of the trusted address fill exactly 1,024, and ".evil.test" follows: the
         // first kilobyte looks excepted, the whole value is not.
         addRule({"0"}, [](NOTEHANDLE n) { setList(n, "Exception", {"*@trusted.example"}); });
       },
       {{"plain", {}, false},
        {"short", {"--from", "Alice x@trusted.example"}, true},
        {"long", {"--from", filler(1100) + " x@trusted.example"}, true},
        {"cut", {"--from", filler(1024 - trusted.size()) + trusted + ".evil.test"}, false}}},
      {"RecipientException",
       [] {
         // The exception holds only if all recipients match it: adding Carol Clark is enough to
         // have the mail stopped. In "cut", 1,018 bytes of filler and "Brown" make 1,023 bytes,
         // but the entry goes on to "Brownie Points", which does not match.
         addRule({"0"}, [](NOTEHANDLE n) { setList(n, "RecipientException", {"*Brown"}); });
       },
       {{"plain", {}, true},
        {"other", {"--append", "CopyTo=Carol Clark"}, false},
        {"long", {"--append", "CopyTo=" + filler(1100) + " Brown"}, true},
        {"cut", {"--append", "CopyTo=" + filler(1023 - 5) + "Brownie Points"}, false}}},
      {"RecipientDomain",
       [] {
         addRule({"0"}, [](NOTEHANDLE n) {
           // The reverse of the address test: no mail has this sender, so the recipient pattern
           // alone decides. One matching recipient is enough, although Bob Brown does not match.
           setText(n, "fromDomain", "nobody@nowhere.invalid");
           setText(n, "toDomain", "*@target.example");
         });
       },
       {{"plain", {}, true},
        {"short", {"--append", "CopyTo=carol@target.example"}, false},
        {"long", {"--append", "CopyTo=" + filler(1100) + " carol@target.example"}, false}}},
      {"BlockedSubjectLine",
       [] {
         // This case uses no rule document: the blocked subjects are part of the mail
         // configuration itself, and Filter_RulesYN is left as installed. In "long" the word
         // starts after 608 bytes of subject.
         auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
         ASSERT_EQ(ids.size(), 1u);
         DBHANDLE h = 0;
         ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
         NOTEHANDLE n = 0;
         ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
         setText(n, "SubjectLineControl", "1");
         setList(n, "BlockedSubjectLines", {"*casino*"});
         ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
         NSFNoteClose(n);
         NSFDbClose(h);
       },
       {{"plain", {}, true},
        {"short", {"--subject", "[short] casino night"}, false},
        {"long", {"--subject", "[long] " + filler(600) + " casino night"}, false}}},
  };
}

void PrintTo(const LongValueCase& c, std::ostream* os) { *os << c.name; }

// Takes the fixture from Rules and the table entry from the parameter interface, so each entry
// runs on an installation and server of its own.
class LongValues : public Rules, public ::testing::WithParamInterface<LongValueCase> {};

}  // namespace

TEST_P(LongValues, DecideOnTheWholeValue) {
  const LongValueCase& c = GetParam();
  // Must come before start(), so that the scanner loads with the configuration of this case.
  c.configure();
  start();
  for (const auto& m : c.mails) deposit(dir, "[" + m.tag + "]", "Hello Bob.", m.args);
  for (const auto& m : c.mails) {
    if (m.delivered) {
      // Waits for the mails that should arrive. Each entry of the table has at least one, so an
      // idle scanner cannot pass the test.
      EXPECT_TRUE(rt::waitFor([&] { return has(subjects("mail/bbrown.nsf"), "[" + m.tag + "]"); }, 30000))
          << m.tag << " not delivered\n"
          << srv->console();
    }
  }
  // Only after this does the absence of a mail mean that it was stopped and not that it is still
  // waiting.
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 30000)) << srv->console();
  auto got = subjects("mail/bbrown.nsf");
  for (const auto& m : c.mails) {
    // Checks both directions, so a mail that passes wrongly fails the test just as one that is
    // stopped wrongly.
    EXPECT_EQ(has(got, "[" + m.tag + "]"), m.delivered) << m.tag;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, LongValues, ::testing::ValuesIn(longValueCases()),
                         [](const ::testing::TestParamInfo<LongValueCase>& i) { return std::string(i.param.name); });
