// Filter rules through real processes: domsim serve with the hook, vxmscan
// loaded on its console, mails deposited by a separate program.
#include <chrono>
#include <ctime>
#include <thread>

#include "rt_util.h"

namespace {

using rt::Server;

void setText(NOTEHANDLE n, const std::string& k, const std::string& v) {
  NSFItemSetText(n, k.c_str(), v.c_str(), static_cast<WORD>(v.size()));
}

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
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  setText(n, "Form", "Filter");
  setText(n, "ActiveRule", "Y");
  setList(n, "Filterrule", digits);
  setText(n, "fromDomain", "*");
  setText(n, "toDomain", "*");
  more(n);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  setText(n, "Filter_RulesYN", "Y");
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

std::string deposit(rt::Installed& dir, const std::string& subject, const std::string& body = "Hello Bob.",
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to",
                                "Bob Brown", "--subject", subject, "--body", body};
  args.insert(args.end(), extra.begin(), extra.end());
  return rt::capture(args);
}

// A document of the form in kvconf.nsf; its universal id as text.
std::string configDoc(const std::string& form, const std::function<void(NOTEHANDLE)>& fill) {
  DBHANDLE h = 0;
  EXPECT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  EXPECT_EQ(NSFNoteCreate(h, &n), NOERROR);
  setText(n, "Form", form);
  fill(n);
  EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID id = 0;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFDbGetNoteInfo(h, id, &oid, nullptr, nullptr);
  NSFDbClose(h);
  char b[40];
  std::snprintf(b, sizeof b, "%08X%08X%08X%08X", static_cast<unsigned>(oid.File.Innards[1]),
                static_cast<unsigned>(oid.File.Innards[0]), static_cast<unsigned>(oid.Note.Innards[1]),
                static_cast<unsigned>(oid.Note.Innards[0]));
  return b;
}

// A word-list content document.
std::string contentDoc(const std::function<void(NOTEHANDLE)>& fill) { return configDoc("GenContentFilter", fill); }

// $File names and sizes of the delivered mails with the subject.
std::vector<std::string> files(const std::string& db, const std::string& subject) {
  std::vector<std::string> out;
  DBHANDLE h = 0;
  auto ids = rt::search(db, "@All");
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    if (rt::itemText(n, "Subject").find(subject) != std::string::npos)
      for (WORD i = 0;; ++i) {
        BLOCKID b;
        char name[256] = {0};
        DWORD size = 0;
        if (!MailGetMessageAttachmentInfo(n, i, &b, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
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
  for (size_t i = 0; i < d.size(); i += 3) {
    unsigned v = unsigned(uint8_t(d[i])) << 16;
    if (i + 1 < d.size()) v |= unsigned(uint8_t(d[i + 1])) << 8;
    if (i + 2 < d.size()) v |= unsigned(uint8_t(d[i + 2]));
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < d.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < d.size() ? k[v & 63] : '=';
    if ((i / 3 + 1) % 19 == 0) out += "\r\n";
  }
  return out;
}

// No scan memory in the mail configuration: every object is scanned on disk.
void noScanMemory() {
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

bool has(const std::vector<std::string>& v, const std::string& s) {
  for (auto& x : v)
    if (x.find(s) != std::string::npos) return true;
  return false;
}

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  }
  void start() {
    srv = std::make_unique<Server>(dir);
    ASSERT_TRUE(srv->started()) << srv->console();
    ASSERT_TRUE(srv->loadScanner()) << srv->console();
  }
  rt::Installed dir;
  std::unique_ptr<Server> srv;
};

}  // namespace

TEST_F(Rules, BlockingRuleWarnsCopiesLogsAndDeletesTheMail) {
  addRule({"0"}, [](NOTEHANDLE n) {
    setText(n, "BlockMessageRecipientYN", "Y");
    setList(n, "BlockMessageTextRecipient", {"[blocked by rule]"});
    setText(n, "ActionOnBlockedMail", "Y");
  });
  start();
  deposit(dir, "forbidden fruit");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "[blocked by rule]"); }, 20000))
      << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000));
  EXPECT_FALSE(has(subjects("mail/bbrown.nsf"), "forbidden fruit [") && subjects("mail/bbrown.nsf").size() > 1);
  for (auto& s : subjects("mail/bbrown.nsf")) EXPECT_NE(s, "forbidden fruit");
  EXPECT_EQ(rt::texts("kvquar.nsf", "@All", "I_Blocktype").size(), 1u);
  EXPECT_FALSE(rt::search("kvvlog.nsf", "Form=\"Events\"").empty());
}

TEST_F(Rules, MailOutsideItsSendWindowIsHeldInKvtime) {
  // A window that starts two hours from now and ends an hour later.
  std::time_t now = std::time(nullptr);
  addRule({"5"}, [&](NOTEHANDLE n) {
    TIMEDATE a, b;
    TimeFromUnix(now + 2 * 3600, 0, &a);
    TimeFromUnix(now + 3 * 3600, 0, &b);
    NSFItemSetTime(n, "SendTime", &a);
    NSFItemSetTime(n, "SendTimeEnds", &b);
  });
  start();
  deposit(dir, "see you tomorrow");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("kvtime.nsf"), "see you tomorrow"); }, 20000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000));
  EXPECT_FALSE(has(subjects("mail/bbrown.nsf"), "see you tomorrow"));
}

TEST_F(Rules, ContentRuleOnSubjectAndBodyBlocksTheMail) {
  std::string doc = contentDoc([](NOTEHANDLE n) {
    setText(n, "SubjectLineYN", "Y");
    setList(n, "SubjectLine", {"offer"});
    setText(n, "MailBodyYN", "Y");
    setList(n, "MailBody", {"secret"});
  });
  addRule({"8"}, [&](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    setList(n, "RefContent", {doc});
  });
  start();
  deposit(dir, "an offer", "nothing to hide");
  deposit(dir, "another offer", "the secret plan");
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
    setText(n, "attachment", "2");
    setList(n, "RefContent", {doc});
  });
  // No scan memory: every object goes to disk, where attached mails are opened.
  noScanMemory();
  start();
  std::string inner = dir.file("../forward.eml");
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
  EXPECT_EQ(f[0], "forward.eml:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size()));
  auto codes = rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_Actual_Action");
  ASSERT_EQ(codes.size(), 1u) << "the rule's event only, none for the virus inside";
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
  rt::writeFile(payload, "screen saver that is not one, long enough to differ from the picture");
  deposit(dir, "see attached", "Hello Bob.", {"--attach", payload});
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "see attached"); }, 20000))
      << srv->console();
  auto f = files("mail/bbrown.nsf", "see attached");
  ASSERT_EQ(f.size(), 1u);
  std::string picture = std::to_string(rt::readFile(dir.file("warning.bmp")).size());
  EXPECT_EQ(f[0], "run.scr:" + picture);
}

// A rule that matches an attachment by its name acts as the rule says
// whether the attachment is scanned in memory or on disk: the rule's own
// warning to the recipient when it blocks the mail, and a quarantine copy
// exactly when the rule asks for one.
struct AttachmentRuleCase {
  const char* name;
  bool onDisk;
  bool wholeMail;  // else only the attachment is replaced
  bool copy;       // the rule asks for a quarantine copy
};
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
    if (!c.wholeMail) setText(n, "attachment", "2");
    setList(n, "RefContent", {doc});
    setText(n, "BlockMessageRecipientYN", "Y");
    setList(n, "BlockMessageTextRecipient", {"[blocked by rule]"});
    setText(n, "ActionOnBlockedMail", c.copy ? "Y" : "N");
  });
  if (c.onDisk) noScanMemory();
  start();
  std::string payload = dir.file("../run.scr");
  rt::writeFile(payload, "screen saver that is not one, long enough to differ from the picture");
  deposit(dir, "see attached", "Hello Bob.", {"--attach", payload});
  deposit(dir, "control note", "Hello Bob.");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "control note"); }, 20000))
      << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000)) << srv->console();
  if (c.wholeMail) {
    EXPECT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "[blocked by rule]"); }, 20000))
        << "no warning of the rule";
    for (auto& s : subjects("mail/bbrown.nsf")) EXPECT_NE(s, "see attached");
  } else {
    auto f = files("mail/bbrown.nsf", "see attached");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], "run.scr:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size()));
  }
  EXPECT_EQ(rt::texts("kvquar.nsf", "@All", "I_Blocktype").size(), c.copy ? 1u : 0u);
  EXPECT_EQ(rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_Actual_Action"),
            std::vector<std::string>{c.wholeMail ? "FN" : "FF"});
}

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
  addRule({"8"}, [](NOTEHANDLE n) {
    setText(n, "Select5", "8");
    setText(n, "fxspamrule", "Y");
  });
  start();
  deposit(dir, "cheap offer", "Buy now: KIVO SPAM TEST 1f4e");
  deposit(dir, "plain note", "Hello Bob.");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "plain note"); }, 20000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000)) << srv->console();
  EXPECT_FALSE(has(subjects("mail/bbrown.nsf"), "cheap offer"));
  EXPECT_FALSE(rt::search("kvvlog.nsf", "Form=\"Events\"").empty());
  std::string ini = rt::readFile(dir.file("VxFltx.ini"));
  EXPECT_NE(ini.find("[QORE]\nPath=" + dir.path() + "/kivo/scanengine/libqore.so"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Home=" + dir.path() + "/"), std::string::npos) << ini;

  // A newer database with a phrase of its own, then a changed configuration.
  std::string list = dir.file("../newer.list");
  rt::writeFile(list, "kivo-spam-test-phrase\nKIVO NEWER PHRASE 9d2a\n");
  ASSERT_EQ(rt::run({"/usr/bin/python3", rt::srcDir() + "/platform/qore/patterns/mkspamdb.py", list,
                     dir.file("kivo/scanengine/VX_AntiSpam.2"), rt::readFile(rt::binDir() + "/VxFltx.key")}),
            0);
  MQHANDLE q = 0;
  ASSERT_EQ(MQOpen("KIVO_QUEUE_CONFIG_UPDATE", 0, &q), NOERROR);
  MQPut(q, 1, const_cast<char*>("1;2;3"), 5, 0);
  MQClose(q, 0);
  // The task reads its configuration again within seconds; until then a
  // mail with the new phrase still passes. One of them must be stopped.
  bool stopped = false;
  for (int i = 0; i < 30 && !stopped; ++i) {
    std::string subject = "newer offer " + std::to_string(i);
    deposit(dir, subject, "KIVO NEWER PHRASE 9d2a today");
    ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000)) << srv->console();
    stopped = !has(subjects("mail/bbrown.nsf"), subject);
    if (!stopped) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(stopped) << srv->console();
  deposit(dir, "second note", "Hello again.");
  EXPECT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "second note"); }, 20000)) << srv->console();
}

// Text attachments are judged by their text, whatever its encoding: a
// keyword rule on attachment content finds its word in each file of the
// table, put on a memo as a file and in a MIME mail that names no charset.
TEST_F(Rules, KeywordsAreFoundInTextAttachmentsOfEveryEncoding) {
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
  auto utf16 = [](const std::string& ascii, bool big, bool bom) {
    std::string out = bom ? (big ? std::string("\xfe\xff", 2) : std::string("\xff\xfe", 2)) : std::string();
    for (char c : ascii) out += big ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  // The keyword past the first 4,096 bytes, and across them.
  std::string filler(4090, 'x');
  for (size_t i = 63; i < filler.size(); i += 64) filler[i] = '\n';
  const std::string text = "Please pay the\r\ninvoice today.\r\n";
  struct Case {
    const char* name;
    std::string data;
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
  for (const Case& c : cases) {
    std::string file = dir.file(std::string("../") + c.name + ".txt");
    rt::writeFile(file, c.data);
    deposit(dir, std::string("memo ") + c.name, "Hello Bob.", {"--attach", file});
    sent.emplace_back(std::string("memo ") + c.name, c.keyword);
    std::string eml = dir.file(std::string("../") + c.name + ".eml");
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
    for (auto& g : got) delivered = delivered || g == s.first;
    EXPECT_NE(delivered, s.second) << s.first << (s.second ? " passed with" : " stopped without")
                                   << " the keyword in its attachment";
  }
}
