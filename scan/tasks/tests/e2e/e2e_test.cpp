// The road of one mail through real processes: domsim serve with the hook,
// vxmscan loaded on its console, mails deposited by a separate program, the
// outcome read back from the databases.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "../../../../testing/compound_file.h"
#include "../rt_util.h"

namespace {

struct Msg {
  std::string subject;
  std::vector<std::string> files;  // $File names
  std::vector<std::pair<std::string, std::string>> items;
};

using rt::Server;

std::string deposit(rt::Installed& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams",
                                "--to", "Bob Brown"};
  args.insert(args.end(), extra.begin(), extra.end());
  return rt::capture(args);
}

std::string eicar() { return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"; }

// The notes of a database with a subject, their items and $File names.
std::vector<Msg> notes(const std::string& db) {
  std::vector<Msg> out;
  DBHANDLE h = 0;
  auto ids = rt::search(db, "@All");
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    Msg m;
    m.subject = rt::itemText(n, "Subject");
    for (WORD i = 0;; ++i) {
      BLOCKID b;
      char name[256] = {0};
      DWORD size = 0;
      if (!MailGetMessageAttachmentInfo(n, i, &b, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
      m.files.push_back(std::string(name) + ":" + std::to_string(size));
    }
    for (const char* item : {"RoutingState", "$$$StopEMHANDLER", "scanned", "I_Actual_Action", "I_Aktion",
                             "I_Blocktype", "I_Infectfilename", "I_VirusName", "Form"})
      if (NSFItemIsPresent(n, item, static_cast<WORD>(std::strlen(item))))
        m.items.emplace_back(item, rt::itemText(n, item));
    NSFNoteClose(n);
    out.push_back(m);
  }
  NSFDbClose(h);
  return out;
}

std::string item(const Msg& m, const std::string& name) {
  for (auto& i : m.items)
    if (i.first == name) return i.second;
  return "<none>";
}

std::vector<Msg> events(rt::Installed&) {
  std::vector<Msg> out;
  for (auto& m : notes("kvvlog.nsf"))
    if (item(m, "Form") == "Events") out.push_back(m);
  return out;
}

std::string msgText(int number) {
  std::ifstream in(rt::srcDir() + "/scan/tasks/kvinstall/defaults/kvmsg.txt");
  std::string line;
  while (std::getline(in, line))
    if (std::atoi(line.c_str()) == number && !line.empty() && line[0] != '#') {
      size_t t = line.find('\t');
      return line.substr(t + 1);
    }
  return "";
}

// Changes items of the installed mail configuration before the task starts.
void configure(const std::vector<std::pair<std::string, std::string>>& items) {
  auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
  ASSERT_EQ(ids.size(), 1u);
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  for (auto& [k, v] : items) {
    // A name ending in '#' is a number item.
    if (!k.empty() && k.back() == '#') {
      NUMBER x = std::atof(v.c_str());
      NSFItemSetNumber(n, k.substr(0, k.size() - 1).c_str(), &x);
    } else {
      NSFItemSetText(n, k.c_str(), v.c_str(), static_cast<WORD>(v.size()));
    }
  }
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

bool events_empty() {
  for (auto& m : notes("kvvlog.nsf"))
    if (item(m, "Form") == "Events") return false;
  return true;
}

size_t boxCount() { return rt::search("mail.box", "@All").size(); }

std::vector<Msg> delivered() { return notes("mail/bbrown.nsf"); }

bool deliveredSubject(const std::string& s) {
  for (auto& m : delivered())
    if (m.subject.find(s) != std::string::npos) return true;
  return false;
}

long stat(Server& srv, const std::string& name) {
  std::string out = srv.command("show stat Mail");
  size_t p = out.find(name);
  if (p == std::string::npos) return -1;
  p = out.find_first_of("0123456789", p + name.size());
  return p == std::string::npos ? -1 : std::atol(out.c_str() + p);
}

class RealTime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  }
  void start(int instances = 1) {
    srv = std::make_unique<Server>(dir);
    ASSERT_TRUE(srv->started()) << srv->console();
    for (int i = 1; i <= instances; ++i) ASSERT_TRUE(srv->loadScanner(i)) << srv->console();
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir.file("../" + name);
    rt::writeFile(p, content);
    return p;
  }
  rt::Installed dir;
  std::unique_ptr<Server> srv;
};

TEST_F(RealTime, CleanMemoWithAttachmentIsScannedReleasedAndDeliveredOnce) {
  start();
  deposit(dir, {"--subject", "clean memo", "--body", "Hello Bob, the report is attached.", "--attach",
                file("report.txt", "quarterly figures\n")});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("clean memo"); })) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0; }));
  auto d = delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].subject, "clean memo");
  EXPECT_EQ(item(d[0], "RoutingState"), "<none>");
  EXPECT_EQ(item(d[0], "$$$StopEMHANDLER"), "<none>");
  EXPECT_NE(item(d[0], "scanned"), "<none>");
  EXPECT_EQ(d[0].files, std::vector<std::string>{"report.txt:18"});
  EXPECT_TRUE(events(dir).empty());
  EXPECT_GE(stat(*srv, "KIVOProcessedMails"), 1) << srv->command("show stat Mail");
  // Nothing stays on the held-notes list: a later change of the delivered
  // copy is no scan request, and the mailbox stays empty.
  EXPECT_EQ(boxCount(), 0u);
}

// With FileType 2 nothing is scanned: an infected mail is counted, held and
// released as it came, and no finding is logged.
TEST_F(RealTime, FileTypeTwoReleasesAnInfectedMailUnscanned) {
  configure({{"FileType", "2"}});
  start();
  deposit(dir, {"--subject", "not scanned", "--body", "see attachment", "--attach", file("payload.com", eicar())});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("not scanned"); })) << srv->console();
  auto d = delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].subject, "not scanned");
  EXPECT_EQ(d[0].files, std::vector<std::string>{"payload.com:" + std::to_string(eicar().size())});
  EXPECT_EQ(item(d[0], "RoutingState"), "<none>");
  EXPECT_TRUE(events_empty());
  EXPECT_EQ(stat(*srv, "KIVOProcessedMails"), 1) << srv->command("show stat Mail");
}

// Findings go to kvvlog.nsf even when the configuration names another log.
TEST_F(RealTime, FindingsAreLoggedInKvvlogWhateverErrorLogSays) {
  configure({{"ErrorLog", "otherlog.nsf"}, {"ActionOnVirus", "D"}});
  start();
  deposit(dir, {"--subject", "logged", "--body", "see attachment", "--attach", file("payload.com", eicar())});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Infectfilename"), "payload.com");
  EXPECT_FALSE(std::filesystem::exists(dir.file("otherlog.nsf")));
}

// The subject a mail is delivered with, compared whole: the texts added for
// an infected, a cleaned and a clean mail, and the mails left as they came.
TEST_F(RealTime, DeliveredSubjectsCarryTheTextsOfTheirFindings) {
  configure({{"ActionOnVirus", "A"},
             {"ActionOnNonClean", "D"},
             {"RecipientSubject", "[virus found]"},
             {"MessagesYN", "1"},
             {"MessagesNotInfected", " [no virus]"},
             {"SubjectLineControl", "1"},
             {"BlockedSubjectLines", "*lottery*"}});
  start();
  struct Case {
    std::string subject;
    std::vector<std::string> extra;
    std::string delivered;  // "" = not delivered
  };
  std::vector<Case> cases = {
      {"clean one", {}, "clean one [no virus]"},
      {"clean two [no virus]", {}, "clean two [no virus]"},
      {"seen before", {"--item", "scanned=scanned"}, "seen before"},
      {"infected", {"--attach", file("eicar.com", eicar())}, "infected [virus found]"},
      {"cleanable",
       {"--attach", file("report.txt", "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer")},
       "cleanable [virus found]"},
      {"sealed twice", {"--append", "$SealData=a", "--append", "$SealData=b"}, "sealed twice"},
      {"you won the lottery", {}, ""},
  };
  for (auto& c : cases) {
    std::vector<std::string> args{"--subject", c.subject, "--body", "hello"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    deposit(dir, args);
  }
  ASSERT_TRUE(rt::waitFor([&] {
    if (boxCount() != 0) return false;
    size_t want = 0, got = 0;
    for (auto& c : cases) want += !c.delivered.empty();
    for (auto& m : delivered())
      for (auto& c : cases) got += !c.delivered.empty() && m.subject == c.delivered;
    return got == want;
  })) << srv->console();
  auto d = delivered();
  for (auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto it = std::find_if(d.begin(), d.end(), [&](const Msg& m) {
      return m.subject == c.delivered || m.subject.rfind(c.subject, 0) == 0;
    });
    if (c.delivered.empty()) {
      EXPECT_EQ(it, d.end()) << it->subject;
      continue;
    }
    ASSERT_NE(it, d.end());
    EXPECT_EQ(it->subject, c.delivered);
    // Released through the router's mark, which names the server.
    EXPECT_NE(item(*it, "scanned"), "<none>");
    EXPECT_NE(item(*it, "scanned"), "scanned");
  }
  // The blocked subject line deleted its mail without a finding.
  for (auto& e : events(dir)) EXPECT_NE(item(e, "I_Infectfilename"), "") << "only the two attachments are findings";
  EXPECT_EQ(events(dir).size(), 2u);
}

struct ActionCase {
  const char* name;
  const char* actionOnVirus;
  const char* actionOnNonClean;
  const char* content;  // 0: EICAR
  const char* code;     // event action code, "" = none expected
  int message;
  bool deliveredExpected;
  bool pictureExpected;
  bool quarantineExpected;
};

class Actions : public RealTime, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(Actions, InfectedAttachment) {
  const ActionCase& c = GetParam();
  configure({{"ActionOnVirus", c.actionOnVirus}, {"ActionOnNonClean", c.actionOnNonClean}});
  start();
  std::string content = c.content ? c.content : eicar();
  deposit(dir, {"--subject", "infected memo", "--body", "see attachment", "--attach", file("payload.com", content)});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), c.code);
  EXPECT_EQ(item(ev[0], "I_Aktion"), msgText(c.message));
  EXPECT_EQ(item(ev[0], "I_Infectfilename"), "payload.com");
  if (c.deliveredExpected) {
    ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("infected memo"); }));
    auto d = delivered();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].files.size(), 1u);
    std::string picture = "payload.com:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size());
    if (c.pictureExpected)
      EXPECT_EQ(d[0].files[0], picture);
    else
      EXPECT_NE(d[0].files[0], picture);
    EXPECT_NE(d[0].subject.find("[virus found]"), std::string::npos) << d[0].subject;
  } else {
    EXPECT_TRUE(delivered().empty());
  }
  auto quar = notes("kvquar.nsf");
  EXPECT_EQ(quar.size(), c.quarantineExpected ? 1u : 0u);
  if (c.quarantineExpected) {
    EXPECT_EQ(item(quar[0], "I_Blocktype"), "CB");
  }
  if (std::string(c.code) == "DD") {
    EXPECT_EQ(stat(*srv, "KIVODeletedFiles"), 1) << srv->command("show stat Mail");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Actions,
    ::testing::Values(ActionCase{"Delete", "D", "D", nullptr, "DD", 102, true, true, false},
                      ActionCase{"Quarantine", "Q", "D", nullptr, "QQ", 103, true, true, true},
                      ActionCase{"CleanCleanable", "A", "B", "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer", "AA",
                                 104, true, false, false},
                      ActionCase{"CleanFailsBlock", "A", "B", nullptr, "AB", 99, false, false, false}),
    [](const ::testing::TestParamInfo<ActionCase>& i) { return std::string(i.param.name); });

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  for (size_t i = 0; i < in.size(); i += 3) {
    if (i && i % 57 == 0) o += "\r\n";
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    o += t[(v >> 18) & 63];
    o += t[(v >> 12) & 63];
    o += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    o += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return o;
}

// The message text of a stored native MIME note.
std::string exported(const std::string& db) {
  auto ids = rt::search(db, "@All");
  DBHANDLE h = 0;
  if (ids.size() != 1 || NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return "";
  NOTEHANDLE n = 0;
  std::string out;
  if (NSFNoteOpen(h, ids[0], 0, &n) == NOERROR) {
    DHANDLE m = 0;
    DWORD len = 0;
    if (NotesSimExportMime(n, &m, &len) == NOERROR) {
      out.assign(static_cast<const char*>(OSLockObject(m)), len);
      OSUnlockObject(m);
      OSMemFree(m);
    }
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

// Internet mail arrives as native MIME; a base64 attachment above the size
// the server keeps in the part (its body then lies in a $File object) is
// found as surely as a small one; either is quarantined and replaced.
struct MimeCase {
  const char* name;
  size_t size;
  const char* code;
  bool delivered;
};
void PrintTo(const MimeCase& c, std::ostream* os) { *os << c.name; }

class MimeSizes : public RealTime, public ::testing::WithParamInterface<MimeCase> {};

TEST_P(MimeSizes, InfectedBase64AttachmentIsFound) {
  const MimeCase& c = GetParam();
  configure({{"ActionOnVirus", "Q"}});
  start();
  std::string payload = eicar();
  for (size_t i = 0; payload.size() < c.size; ++i) payload += static_cast<char>('a' + i % 26);
  std::string encoded = base64(payload);
  std::string eml = file("virus.eml",
                         "From: Ext Sender <ext@outside.example>\r\nTo: bbrown@kivo.test\r\nSubject: mime virus\r\n"
                         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                         "Content-Type: text/plain\r\n\r\nsee the file\r\n--b1\r\n"
                         "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                         "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" +
                             encoded + "\r\n--b1--\r\n");
  int rc = 0;
  std::string out = rt::capture(
      {rt::binDir() + "/domsim", "mail", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown", "--eml", eml},
      &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), c.code);
  if (!c.delivered) {
    EXPECT_TRUE(delivered().empty());
    return;
  }
  EXPECT_EQ(item(ev[0], "I_Infectfilename"), "eicar.com");
  EXPECT_EQ(notes("kvquar.nsf").size(), 1u);
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("mime virus"); })) << srv->console();
  // The part delivered no longer holds the virus.
  std::string text = exported("mail/bbrown.nsf");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("see the file"), std::string::npos);
  EXPECT_EQ(text.find(encoded.substr(0, 76)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MimeSizes,
                         ::testing::Values(MimeCase{"InObject", 100000, "QQ", true},
                                           MimeCase{"InPart", 2000, "QQ", true}),
                         [](const ::testing::TestParamInfo<MimeCase>& i) { return std::string(i.param.name); });

TEST_F(RealTime, CleanedAttachmentNoLongerHoldsTheVirus) {
  configure({{"ActionOnVirus", "A"}});
  start();
  deposit(dir, {"--subject", "cleanable", "--attach", file("tool.bin", "aaaa KIVO-TEST-VIRUS-CLEANABLE-7F3A91 zzzz")});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("cleanable"); })) << srv->console();
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("mail/bbrown.nsf", &h), NOERROR);
  auto ids = rt::search("mail/bbrown.nsf", "@All");
  ASSERT_EQ(ids.size(), 1u);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  BLOCKID b;
  char name[256];
  ASSERT_TRUE(MailGetMessageAttachmentInfo(n, 0, &b, name, nullptr, nullptr, nullptr, nullptr, nullptr));
  std::string out = dir.file("../extracted.bin");
  ASSERT_EQ(NSFNoteExtractFile(n, b, out.c_str(), nullptr), NOERROR);
  std::string content = rt::readFile(out);
  EXPECT_EQ(content.find("KIVO-TEST-VIRUS-CLEANABLE-7F3A91"), std::string::npos) << content;
  EXPECT_EQ(std::string(name), "tool.bin");
  NSFNoteClose(n);
  NSFDbClose(h);
}

TEST_F(RealTime, InfectedBodyBlocksTheMail) {
  configure({{"ActionOnVirus", "D"}, {"MailBodyScan", "1"}});
  start();
  deposit(dir, {"--subject", "body virus", "--body", eicar(), "--attach", file("fine.txt", "fine\n")});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "BB");
  EXPECT_EQ(item(ev[0], "I_Aktion"), msgText(98));
  // The walk stopped at the body: the mail is gone and was not delivered.
  EXPECT_TRUE(delivered().empty());
}

TEST_F(RealTime, SealedMailIsQuarantinedUnscanned) {
  start();  // defaults: USEncryptedYN Y, USActionEncrypted Q
  deposit(dir, {"--subject", "sealed", "--body", "secret", "--seal"});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "UQ");
  auto quar = notes("kvquar.nsf");
  ASSERT_EQ(quar.size(), 1u);
  EXPECT_EQ(item(quar[0], "I_Blocktype"), "EB");
  EXPECT_TRUE(delivered().empty());
}

TEST_F(RealTime, SealedMailWithoutLoggingIsReleasedWithTheEncryptedText) {
  configure({{"LogOnEncrypted", "N"}, {"USEncryptedYN", "N"}});
  start();
  deposit(dir, {"--subject", "sealed", "--body", "secret", "--seal"});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("sealed"); })) << srv->console();
  EXPECT_EQ(delivered()[0].subject, "sealed [encrypted, not scanned]");
  EXPECT_TRUE(events_empty());
  EXPECT_TRUE(notes("kvquar.nsf").empty());
}

TEST_F(RealTime, TwoInstancesShareTheQueueWithoutScanningTwice) {
  start(2);
  const int n = 12;
  for (int i = 0; i < n; ++i)
    deposit(dir, {"--subject", "m" + std::to_string(i), "--attach", file("a" + std::to_string(i) + ".txt", "x")});
  ASSERT_TRUE(rt::waitFor([&] { return delivered().size() >= static_cast<size_t>(n) && boxCount() == 0; }, 20000))
      << srv->console();
  std::set<std::string> subjects;
  for (auto& m : delivered()) subjects.insert(m.subject);
  EXPECT_EQ(subjects.size(), static_cast<size_t>(n));
  EXPECT_EQ(delivered().size(), static_cast<size_t>(n));
  EXPECT_EQ(stat(*srv, "KIVOProcessedMails"), n);
}

TEST_F(RealTime, QuitEndsTheTaskAndHeldMailsAreScannedAfterTheNextLoad) {
  start();
  srv->command("tell vxmscan quit");
  ASSERT_TRUE(rt::waitFor([&] { return !srv->scannerRunning(); })) << srv->console();
  // A clean end: with the leak checker on, memory the task left unfreed
  // would give it another exit code.
  ASSERT_TRUE(rt::waitFor([&] { return srv->console().find("Task VXMSCAN ended (") != std::string::npos; }));
  EXPECT_NE(srv->console().find("Task VXMSCAN ended (exit code 0)"), std::string::npos) << srv->console();
  deposit(dir, {"--subject", "while down", "--attach", file("late.com", eicar())});
  // Held for the scanner: the router leaves it alone.
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(boxCount(), 1u);
  EXPECT_TRUE(delivered().empty());
  ASSERT_TRUE(srv->loadScanner(2)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("while down"); })) << srv->console();
  EXPECT_EQ(events(dir).size(), 1u);
}

// The mail queue, created by the task, may be opened and closed by another
// process before the task opens it: gone then, as no one held it yet.  The
// task still holds it for its run and scans the mails posted to it.
TEST_F(RealTime, QueueClosedByAnotherBeforeTheTaskOpensItStaysTheTasks) {
  setenv("NOTESSIM_MQ_PEER_CLOSE", "MQ_BRISEL_EVENT_QUEUE", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_MQ_PEER_CLOSE");
  deposit(dir, {"--subject", "clean memo", "--attach", file("report.txt", "quarterly figures\n")});
  EXPECT_TRUE(rt::waitFor([] { return deliveredSubject("clean memo"); }, 20000)) << srv->console();
  EXPECT_TRUE(rt::waitFor([] { return boxCount() == 0; })) << srv->console();
}

// Marks that only the product itself may set do not let a mail from
// outside pass unscanned.
TEST_F(RealTime, ForgedReleaseMarksAreScannedLikeAnyMail) {
  start();
  deposit(dir, {"--subject", "forged", "--attach", file("x.com", eicar()), "--item", "$$$StopEMHANDLER=1", "--item",
                "KIVOnotify=KIVOnotify", "--item", "Received=from mail1 by mail1"});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Infectfilename"), "x.com");
}

// Trusted servers are believed from the routing data of this server only.
TEST_F(RealTime, TrustedServersMatchTheRouteNotTheSendersText) {
  configure({{"TrustedServerControl", "1"}, {"TrustedServerList", "relay*"}});
  start();
  deposit(dir, {"--subject", "claims trust", "--attach", file("a.com", eicar()), "--item",
                "Received=from relay.example.org by mail1", "--item", "$AdditionalHeaders=Received: from relay"});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  EXPECT_EQ(events(dir).size(), 1u);
  deposit(dir, {"--subject", "routed by trusted", "--attach", file("b.com", eicar()), "--item",
                "RouteServers=CN=relay1/O=Kivo"});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("routed by trusted"); })) << srv->console();
  EXPECT_EQ(events(dir).size(), 1u);  // released unscanned
}

// An attachment that cannot be written out is unscannable, never clean.
TEST_F(RealTime, AFailedExtractionIsUnscannableNotClean) {
  configure({{"DetachTemp", "/proc/kivo-no-temp/"}, {"USOtherYN", "Y"}, {"USActionOther", "D"}});
  start();
  // Larger than the scan memory (2 MB), so it has to go to disk.
  deposit(dir, {"--subject", "no room", "--attach", file("big.bin", std::string(3 << 20, 'q'))});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("no room"); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "UD");
  auto d = delivered();
  ASSERT_EQ(d[0].files.size(), 1u);
  EXPECT_EQ(d[0].files[0], "big.bin:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size()));
}

// An extraction broken off part way (the file system full, the storage
// failing) leaves nothing to scan: the part written is not taken for the
// attachment.
TEST_F(RealTime, AnExtractionBrokenOffIsUnscannableNotClean) {
  configure({{"USOtherYN", "Y"}, {"USActionOther", "D"}});
  setenv("NOTESSIM_FAIL_EXTRACT_AT", "1048576", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_EXTRACT_AT");
  // The virus stands past the first megabyte, in the part never written.
  std::string data(3 << 20, 'q');
  data.replace(2 << 20, 32, "KIVO-TEST-VIRUS-PERMANENT-2C81D4");
  deposit(dir, {"--subject", "cut short", "--attach", file("cut.bin", data)});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("cut short"); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "UD");
  auto d = delivered();
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0].files.size(), 1u);
  EXPECT_EQ(d[0].files[0], "cut.bin:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size()));
}

// An attachment the engine fails on is unscannable, never clean, also when
// the engine's failure code has no group of its own (here: the size of the
// file cannot be had).
TEST_F(RealTime, AnAttachmentTheEngineFailsOnIsUnscannableNotClean) {
  configure({{"USOtherYN", "Y"}, {"USActionOther", "D"}});
  setenv("QORE_FAIL_OPEN", "0:-3", 1);  // read by the stand-in engine only
  start();
  unsetenv("QORE_FAIL_OPEN");
  // Larger than the scan memory, so the engine opens it as a file.
  std::string data(3 << 20, 'q');
  data.replace(2 << 20, 32, "KIVO-TEST-VIRUS-PERMANENT-2C81D4");
  deposit(dir, {"--subject", "engine failed", "--attach", file("failed.bin", data)});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("engine failed"); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "UD");
  auto d = delivered();
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0].files.size(), 1u);
  EXPECT_EQ(d[0].files[0], "failed.bin:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size()));
}

// Without the engine library nothing can be scanned: a mail is never let
// through as clean, it is handled as unscannable (here: deleted, the body
// being unscannable too).
TEST_F(RealTime, WithoutTheEngineLibraryAMailIsUnscannableNotClean) {
  configure({{"USOtherYN", "Y"}, {"USActionOther", "D"}});
  std::filesystem::remove(dir.file("kivo/scanengine/libqore.so"));
  start();
  deposit(dir, {"--subject", "no engine", "--attach", file("report.txt", "quarterly figures\n")});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0; })) << srv->console();
  EXPECT_TRUE(delivered().empty());
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u) << srv->console();
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "BB");
}

// An infected attachment that cannot be taken out of the mail (the detach
// of its item fails) blocks the whole mail: it is never delivered with the
// virus still in it, nor told as deleted, quarantined or cleaned.
struct DetachCase {
  const char* name;
  const char* actionOnVirus;
  const char* actionOnNonClean;
  const char* content;  // 0: EICAR, which cannot be cleaned
};
void PrintTo(const DetachCase& c, std::ostream* os) { *os << c.name; }

class DetachFails : public RealTime, public ::testing::WithParamInterface<DetachCase> {};

TEST_P(DetachFails, TheInfectedMailIsBlocked) {
  configure({{"ActionOnVirus", GetParam().actionOnVirus}, {"ActionOnNonClean", GetParam().actionOnNonClean}});
  setenv("NOTESSIM_FAIL_DETACH", "546", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_DETACH");
  std::string content = GetParam().content ? GetParam().content : eicar();
  deposit(dir, {"--subject", "stuck", "--attach", file("payload.com", content)});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  EXPECT_TRUE(delivered().empty());
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "BB");
  EXPECT_EQ(item(ev[0], "I_Aktion"), msgText(98));
  EXPECT_EQ(item(ev[0], "I_Infectfilename"), "payload.com");
}

INSTANTIATE_TEST_SUITE_P(Table, DetachFails,
                         ::testing::Values(DetachCase{"Delete", "D", "P", nullptr},
                                           DetachCase{"Quarantine", "Q", "P", nullptr},
                                           DetachCase{"Clean", "A", "P", "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer"},
                                           DetachCase{"UncleanedDelete", "A", "D", nullptr},
                                           DetachCase{"UncleanedQuarantine", "A", "Q", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same for an attached mail whose infected part the MIME scan replaced:
// the attachment cannot be swapped for the rewritten mail, so the whole mail
// is blocked rather than delivered with the infected original.
TEST_F(RealTime, AnAttachedMailThatCannotBeSwappedForItsRewriteBlocksTheMail) {
  configure({{"ActionOnVirus", "D"}});
  setenv("NOTESSIM_FAIL_DETACH", "546", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_DETACH");
  std::string eml = "From: Ext Sender <ext@outside.example>\r\nTo: bbrown@kivo.test\r\nSubject: inner\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                    "Content-Type: text/plain\r\n\r\nsee the file\r\n--b1\r\n"
                    "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                    "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" + base64(eicar()) + "\r\n--b1--\r\n";
  deposit(dir, {"--subject", "forwarded", "--attach", file("fwd.eml", eml)});
  ASSERT_TRUE(rt::waitFor([&] { return boxCount() == 0 && events(dir).size() == 2; })) << srv->console();
  EXPECT_TRUE(delivered().empty());
  auto ev = events(dir);
  std::vector<std::string> seen;
  for (auto& e : ev) seen.push_back(item(e, "I_Actual_Action") + " " + item(e, "I_Infectfilename"));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"BB fwd.eml", "DD eicar.com"}));
}

// An attachment taken out of the mail whose clean or rewritten form cannot
// be attached again (a full disk) blocks the mail: it is never delivered
// without that attachment while the event tells it was cleaned.
struct AttachCase {
  const char* name;
  const char* fileName;
  bool attachedMail;  // else the attachment holds a cleanable virus
  std::vector<std::string> events;  // action code and file name of each
};
void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }

class AttachFails : public RealTime, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(AttachFails, TheMailIsBlocked) {
  configure({{"ActionOnVirus", GetParam().attachedMail ? "D" : "A"}, {"ActionOnNonClean", "P"}});
  setenv("NOTESSIM_FAIL_ATTACH_FILE", "0x0226", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_ATTACH_FILE");
  std::string content = "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer";
  if (GetParam().attachedMail)
    content = "From: Ext Sender <ext@outside.example>\r\nTo: bbrown@kivo.test\r\nSubject: inner\r\n"
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
              "Content-Type: text/plain\r\n\r\nsee the file\r\n--b1\r\n"
              "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
              "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n" + base64(eicar()) + "\r\n--b1--\r\n";
  deposit(dir, {"--subject", "not back", "--attach", file(GetParam().fileName, content)});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  EXPECT_TRUE(delivered().empty());
  std::vector<std::string> seen;
  for (auto& e : events(dir)) seen.push_back(item(e, "I_Actual_Action") + " " + item(e, "I_Infectfilename"));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Table, AttachFails,
                         ::testing::Values(AttachCase{"Cleaned", "payload.com", false, {"BB payload.com"}},
                                           AttachCase{"RewrittenMail", "fwd.eml", true,
                                                      {"BB fwd.eml", "DD eicar.com"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The notifications of a mail, read back from the mail file of the user
// who gets them all here (as recipient and as the notification group).
std::vector<std::string> notifications() {
  return rt::texts("mail/bbrown.nsf", "KIVOnotify = \"KIVOnotify\"", "Subject");
}

// A notification that cannot be made (its note is not created in the router
// mailbox) is simply not there: the scanned mail still goes on as its action
// says, delivered without the virus or blocked, and is not kept or lost.
struct NotifyFailCase {
  const char* name;
  const char* actionOnVirus;
  const char* actionOnNonClean;
  bool fail;
  const char* code;  // of the event
  bool deliveredExpected;
};
void PrintTo(const NotifyFailCase& c, std::ostream* os) { *os << c.name; }

class NotificationFails : public RealTime, public ::testing::WithParamInterface<NotifyFailCase> {};

TEST_P(NotificationFails, TheMailStillGoesAsItsActionSays) {
  const NotifyFailCase& c = GetParam();
  configure({{"ActionOnVirus", c.actionOnVirus},
             {"ActionOnNonClean", c.actionOnNonClean},
             {"RecepientYN", "1"},
             {"MessagesRecepient", "A virus was removed."},
             {"MessagesRecepientIntern", "A virus was removed."},
             {"AdminYN", "1"},
             {"MessagesAdmin", "A virus was found."},
             {"MessagesUserGroup", "Bob Brown"}});
  if (c.fail) setenv("NOTESSIM_FAIL_NOTE", "create:1000:263:0:mail.box", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_NOTE");
  deposit(dir, {"--subject", "told or not", "--body", "see attachment", "--attach", file("payload.com", eicar())});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  if (!c.fail) {
    // Made before the mail goes on, so they are delivered by now.
    EXPECT_EQ(notifications().size(), 2u);
  } else {
    EXPECT_TRUE(notifications().empty());
  }
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), c.code);
  std::vector<Msg> mails;
  for (auto& m : delivered())
    if (m.subject.find("told or not") == 0) mails.push_back(m);
  if (!c.deliveredExpected) {
    EXPECT_TRUE(mails.empty());
    return;
  }
  ASSERT_EQ(mails.size(), 1u) << srv->console();
  std::string picture = "payload.com:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size());
  EXPECT_EQ(mails[0].files, std::vector<std::string>{picture});
  EXPECT_EQ(item(mails[0], "RoutingState"), "<none>");
}

INSTANTIATE_TEST_SUITE_P(Table, NotificationFails,
                         ::testing::Values(NotifyFailCase{"Delete", "D", "D", false, "DD", true},
                                           NotifyFailCase{"DeleteUntold", "D", "D", true, "DD", true},
                                           NotifyFailCase{"QuarantineUntold", "Q", "D", true, "QQ", true},
                                           NotifyFailCase{"BlockUntold", "A", "B", true, "AB", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mail whose change (its cleaned content, or its removal) cannot be stored
// stays held as it came and is scanned again by the next pass over held
// mails. Its findings are told once, by the scan whose change was stored: a
// scan that could not store it would tell the file taken out of a mail that
// still holds it, or the mail removed, and every later pass would tell it
// again.
struct NotStoredCase {
  const char* name;
  const char* actionOnVirus;
  const char* actionOnNonClean;
  const char* fault;  // the mail's update or deletion that fails once
  const char* code;   // of the event
  size_t told;        // notifications to Bob Brown, as recipient and as the group
  bool delivered;
};
void PrintTo(const NotStoredCase& c, std::ostream* os) { *os << c.name; }

class ChangeNotStored : public RealTime, public ::testing::WithParamInterface<NotStoredCase> {};

TEST_P(ChangeNotStored, TheFindingsAreToldOnceTheChangeIsStored) {
  const NotStoredCase& c = GetParam();
  configure({{"ActionOnVirus", c.actionOnVirus},
             {"ActionOnNonClean", c.actionOnNonClean},
             {"RecepientYN", "1"},
             {"MessagesRecepient", "A virus was removed."},
             {"MessagesRecepientIntern", "A virus was removed."},
             {"AdminYN", "1"},
             {"MessagesAdmin", "A virus was found."},
             {"MessagesUserGroup", "Bob Brown"}});
  // Held before the task runs: its note id names the one change that fails.
  std::string id = deposit(dir, {"--subject", "stored late", "--body", "see attachment", "--attach",
                                 file("payload.com", eicar())});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  ASSERT_FALSE(id.empty());
  std::string fault = std::string(c.fault) + ":1:0x0226:" + id + ":mail.box";
  setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);  // read by the stand-in only
  setenv("NOTESSIM_ADDIN_INTERVALS", "300=1", 1);  // the pass over held mails
  start();
  unsetenv("NOTESSIM_FAIL_NOTE");
  unsetenv("NOTESSIM_ADDIN_INTERVALS");
  // The mail itself, not its notifications, whose subjects end with its own.
  auto mails = [] {
    std::vector<Msg> out;
    for (auto& m : delivered())
      if (m.subject.find("stored late") == 0) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(rt::waitFor(
      [&] { return boxCount() == 0 && mails().size() == (c.delivered ? 1u : 0u) && notifications().size() >= c.told; },
      30000))
      << srv->console();
  EXPECT_NE(srv->console().find("stays in the router mailbox"), std::string::npos) << srv->console();
  // Those of the scan that stored its change, not a set for each attempt.
  EXPECT_EQ(notifications().size(), c.told) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), c.code);
  if (!c.delivered) {
    EXPECT_TRUE(mails().empty());
    return;
  }
  auto got = mails();
  ASSERT_EQ(got.size(), 1u);
  std::string picture = "payload.com:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size());
  EXPECT_EQ(got[0].files, std::vector<std::string>{picture});
}

INSTANTIATE_TEST_SUITE_P(Table, ChangeNotStored,
                         ::testing::Values(NotStoredCase{"Deleted", "D", "D", "update", "DD", 2, true},
                                           NotStoredCase{"Quarantined", "Q", "D", "update", "QQ", 2, true},
                                           NotStoredCase{"Blocked", "A", "B", "delete", "AB", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A subject longer than the 511 bytes the task takes from it loses its end
// before a whole character, never inside one: neither the subject the mail
// is delivered with nor that of its notification holds a broken character.
struct LongSubjectCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::string> extra;
  const char* tag;  // added to the delivered subject
  bool notified;
};
void PrintTo(const LongSubjectCase& c, std::ostream* os) { *os << c.name; }

class LongSubject : public RealTime, public ::testing::WithParamInterface<LongSubjectCase> {};

TEST_P(LongSubject, IsCutBetweenCharacters) {
  const LongSubjectCase& c = GetParam();
  configure(c.config);
  start();
  // 509 bytes, then characters of three bytes each in LMBCS.
  const std::string kept = "long " + std::string(504, 'a');
  std::vector<std::string> args{"--subject", kept + "日本 tail", "--body", "hello"};
  for (const std::string& e : c.extra) args.push_back(e == "EICAR" ? file("payload.com", eicar()) : e);
  deposit(dir, args);
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !delivered().empty(); })) << srv->console();
  std::vector<std::string> subjects;
  for (auto& m : delivered())
    if (m.subject.find("long ") == 0) subjects.push_back(m.subject);
  EXPECT_EQ(subjects, std::vector<std::string>{kept + " " + c.tag});
  if (c.notified) {
    EXPECT_EQ(notifications(), std::vector<std::string>{msgText(113) + " --> " + kept});
  } else {
    EXPECT_TRUE(notifications().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongSubject,
    ::testing::Values(LongSubjectCase{"Infected",
                                      {{"ActionOnVirus", "D"},
                                       {"RecepientYN", "1"},
                                       {"MessagesRecepient", "A virus was removed."},
                                       {"MessagesRecepientIntern", "A virus was removed."}},
                                      {"--attach", "EICAR"},
                                      "[virus found]",
                                      true},
                      LongSubjectCase{"Sealed",
                                      {{"LogOnEncrypted", "N"}, {"USEncryptedYN", "N"}},
                                      {"--seal"},
                                      "[encrypted, not scanned]",
                                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// The task writes each attachment over the file of the one before (kept
// owner-only in its own temporary directory): every scan sees its own
// attachment and nothing of a longer one before it, and the file goes when
// the task ends.
TEST_F(RealTime, EachAttachmentIsScannedAloneInTheFileKeptBetweenMails) {
  const std::string temp = dir.file("../scantemp/");
  configure({{"DetachTemp", temp}});
  start();
  auto spares = [&] {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(temp))
      if (e.path().filename() == ".kivospare") out.push_back(e.path().string());
    return out;
  };
  // Both above the scan memory (2 MB); the signature only whole where the
  // first one's tail stood behind the second.
  const std::string head = "KIVO-TEST-VIRUS-", tail = "PERMANENT-2C81D4";
  const size_t cut = 2500 * 1024;
  std::string longer(cut + (600 << 10), 'q'), shorter(cut - head.size(), 'q');
  longer.replace(cut, tail.size(), tail);
  shorter += head;
  deposit(dir, {"--subject", "the longer", "--attach", file("longer.bin", longer)});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("the longer"); })) << srv->console();
  auto kept = spares();
  ASSERT_EQ(kept.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  deposit(dir, {"--subject", "the shorter", "--attach", file("shorter.bin", shorter)});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("the shorter"); })) << srv->console();
  EXPECT_TRUE(events_empty());
  // The whole signature at that size is found.
  deposit(dir, {"--subject", "the whole", "--attach", file("whole.bin", shorter + tail)});
  ASSERT_TRUE(rt::waitFor([] { return !events_empty(); })) << srv->console();
  for (auto& m : delivered()) {
    if (m.subject.find("the shorter") != std::string::npos) {
      EXPECT_EQ(m.files, std::vector<std::string>{"shorter.bin:" + std::to_string(shorter.size())});
    }
  }
  srv->command("tell vxmscan quit");
  EXPECT_TRUE(rt::waitFor([&] { return !srv->scannerRunning() && spares().empty(); })) << srv->console();
}

// Below the scan memory each attachment is scanned in the block it was read
// into: the scan sees that attachment's bytes, all of them and no more, one
// mail after another.
TEST_F(RealTime, EachAttachmentScannedInMemorySeesOnlyItsOwnBytes) {
  start();
  const std::string head = "KIVO-TEST-VIRUS-", tail = "PERMANENT-2C81D4";
  const size_t cut = 1200 * 1024;  // the scan memory holds 2 MB
  std::string longer(cut + (300 << 10), 'q'), shorter(cut - head.size(), 'q');
  longer.replace(cut, tail.size(), tail);
  shorter += head;
  for (const char* subject : {"the longer", "the shorter"}) {
    deposit(dir, {"--subject", subject, "--attach",
                  file(std::string(subject).substr(4) + ".bin", subject[4] == 'l' ? longer : shorter)});
    ASSERT_TRUE(rt::waitFor([&] { return deliveredSubject(subject); })) << srv->console();
  }
  EXPECT_TRUE(events_empty());
  deposit(dir, {"--subject", "the whole", "--attach", file("whole.bin", shorter + tail)});
  ASSERT_TRUE(rt::waitFor([] { return !events_empty(); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Infectfilename"), "whole.bin");
  // and the one after it, clean, goes on clean
  deposit(dir, {"--subject", "clean again", "--attach", file("again.bin", shorter)});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("clean again"); })) << srv->console();
  EXPECT_EQ(events(dir).size(), 1u);
}

}  // namespace

namespace {

// Hex of one text record followed by one whose length reaches past the item.
std::string damagedRecords() {
  // text record "hello" (length 13, padded), then a text record claiming 0x200 bytes
  return "85ff0d0000000000" "68656c6c6f00" "85ff0002000000006162";
}

}  // namespace

// A second Body item that cannot be read makes the mail unscannable: its
// action applies, and it is never passed as clean.
TEST_F(RealTime, ADamagedSecondBodyItemIsUnscannableNotClean) {
  configure({{"USOtherYN", "Y"}, {"USActionOther", "D"}});
  start();
  deposit(dir, {"--subject", "damaged body", "--body", "first part is fine", "--rich", "Body=" + damagedRecords(),
                "--attach", file("later.com", eicar())});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "UD");
  EXPECT_FALSE(deliveredSubject("damaged body"));
  // The same mail without the damaged item is scanned and its virus found.
  deposit(dir, {"--subject", "whole body", "--body", "first part is fine", "--attach", file("later2.com", eicar())});
  ASSERT_TRUE(rt::waitFor([this] { return boxCount() == 0 && events(dir).size() == 2; })) << srv->console();
  bool found = false;
  for (auto& e : events(dir)) found |= item(e, "I_Infectfilename") == "later2.com";
  EXPECT_TRUE(found);
}

// A Body item that cannot be reached (any status but "item not found") is no
// end of the body: the mail is unscannable, its later parts never pass unseen.
TEST_F(RealTime, ABodyItemThatCannotBeReachedIsUnscannableNotClean) {
  configure({{"USOtherYN", "Y"}, {"USActionOther", "D"}});
  setenv("NOTESSIM_FAULT_ITEMINFONEXT", "530", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAULT_ITEMINFONEXT");
  deposit(dir, {"--subject", "unreachable body", "--body", "first part", "--rich",
                "Body=85ff1200000000006c617465722070617274", "--attach", file("late.com", eicar())});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "UD");
  EXPECT_FALSE(deliveredSubject("unreachable body"));
}

namespace {

// A warning picture that cannot be read cannot take the place of a file
// taken out of the mail: the mail is not delivered without either while the
// event tells the file was replaced by the warning.
class NoPicture : public RealTime, public ::testing::WithParamInterface<DetachCase> {};

TEST_P(NoPicture, TheInfectedMailIsBlocked) {
  configure({{"ActionOnVirus", GetParam().actionOnVirus}, {"ActionOnNonClean", GetParam().actionOnNonClean}});
  for (const char* picture : {"warning.bmp", "warning2.bmp"}) {
    std::filesystem::remove(dir.file(picture));
    std::filesystem::create_directories(dir.file(picture));
  }
  start();
  deposit(dir, {"--subject", "no picture", "--attach", file("payload.com", eicar())});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  EXPECT_TRUE(delivered().empty());
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "BB");
  EXPECT_EQ(item(ev[0], "I_Aktion"), msgText(98));
  EXPECT_EQ(item(ev[0], "I_Infectfilename"), "payload.com");
}

INSTANTIATE_TEST_SUITE_P(Table, NoPicture,
                         ::testing::Values(DetachCase{"Delete", "D", "P", nullptr},
                                           DetachCase{"Quarantine", "Q", "P", nullptr},
                                           DetachCase{"UncleanedDelete", "A", "D", nullptr},
                                           DetachCase{"UncleanedQuarantine", "A", "Q", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An attached mail whose parts are encrypted cannot be scanned: it is told as
// an encrypted mail and handled by the encrypted-mail action, not as a mail
// a filter rule blocked.
struct EncryptedCase {
  const char* name;
  const char* action;
  int message;
  bool delivered;
};
void PrintTo(const EncryptedCase& c, std::ostream* os) { *os << c.name; }

class EncryptedAttachedMail : public RealTime, public ::testing::WithParamInterface<EncryptedCase> {};

const std::string kEncryptedMail =
    "From: carol@kivo.test\r\nTo: bob@kivo.test\r\nSubject: sealed inside\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"enc1\"\r\n\r\n"
    "--enc1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
    "--enc1\r\nContent-Type: application/octet-stream\r\n\r\n"
    "-----BEGIN PGP MESSAGE-----\r\nhQEMA0x2b3J5c2VjcmV0AQf/\r\n-----END PGP MESSAGE-----\r\n"
    "--enc1--\r\n";

TEST_P(EncryptedAttachedMail, IsHandledAsAnEncryptedMail) {
  const std::string& inner = kEncryptedMail;
  configure({{"USEncryptedYN", "Y"}, {"USActionEncrypted", GetParam().action}});
  start();
  deposit(dir, {"--subject", "forwarded", "--body", "see the attached mail", "--attach", file("inner.eml", inner)});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  EXPECT_EQ(GetParam().delivered, deliveredSubject("forwarded")) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Aktion"), msgText(GetParam().message));
  EXPECT_EQ(item(ev[0], "I_VirusName"), msgText(5));
  auto quar = notes("kvquar.nsf");
  ASSERT_EQ(quar.size(), 1u);
  EXPECT_EQ(item(quar[0], "I_Blocktype"), "EB");
}

INSTANTIATE_TEST_SUITE_P(Table, EncryptedAttachedMail,
                         ::testing::Values(EncryptedCase{"Pass", "P", 101, true},
                                           EncryptedCase{"Delete", "D", 102, false},
                                           EncryptedCase{"Quarantine", "Q", 103, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Passing the encrypted attached mail passes that mail only: a virus in a file
// beside it, before or after it, is still acted on.
TEST_F(RealTime, PassedEncryptedAttachedMailDoesNotPassTheFilesBesideIt) {
  configure({{"USEncryptedYN", "Y"}, {"USActionEncrypted", "P"}, {"ActionOnVirus", "D"}});
  start();
  std::string inner = file("inner.eml", kEncryptedMail), virus = file("payload.com", eicar());
  deposit(dir, {"--subject", "virus first", "--attach", virus, "--attach", inner});
  deposit(dir, {"--subject", "virus last", "--attach", inner, "--attach", virus});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && delivered().size() == 2; })) << srv->console();
  std::string picture = "payload.com:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size());
  std::string kept = "inner.eml:" + std::to_string(kEncryptedMail.size());
  for (auto& m : delivered()) {
    SCOPED_TRACE(m.subject);
    std::multiset<std::string> files(m.files.begin(), m.files.end());
    EXPECT_EQ(files, (std::multiset<std::string>{picture, kept}));
  }
  // The virus's event names its file, whichever came first.
  size_t told = 0;
  for (auto& e : events(dir))
    if (item(e, "I_Actual_Action") == "DD" && item(e, "I_Infectfilename") == "payload.com") ++told;
  EXPECT_EQ(told, 2u);
}

namespace {

// A virus found in an archive is acted on as a virus also when another
// member of that archive is unscannable and its group is set to pass: the
// member that could not be scanned never lets the one known to be infected
// through.
struct UnscannableBesideVirusCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::pair<std::string, std::string>> members;  // after the virus; empty: a small zip
  const char* action = "AQ";  // the event's action
};
void PrintTo(const UnscannableBesideVirusCase& c, std::ostream* os) { *os << c.name; }

class UnscannableBesideVirus : public RealTime, public ::testing::WithParamInterface<UnscannableBesideVirusCase> {};

std::string innerZip() {
  std::string p = ::testing::TempDir() + "/kivo-inner-" + std::to_string(getpid()) + ".zip";
  rt::zipOf(p, {{"note.txt", "nothing here\n"}});
  std::string z = rt::readFile(p);
  std::remove(p.c_str());
  return z;
}

TEST_P(UnscannableBesideVirus, TheVirusIsActedOn) {
  const auto& c = GetParam();
  configure(c.config);
  start();
  std::vector<std::pair<std::string, std::string>> members{{"eicar.com", eicar()}};
  for (auto m : c.members) {
    if (m.second.empty()) m.second = innerZip();  // made here, not while the cases are listed
    members.push_back(m);
  }
  std::string zip = rt::zipOf(dir.file("../pack.zip"), members);
  deposit(dir, {"--subject", "packed", "--attach", zip});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("packed"); })) << srv->console();
  // Not cleanable: quarantined and replaced by the warning picture; or
  // deleted by the group of the member that could not be scanned, where that
  // group takes the archive out and cleaning would have kept it.
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), c.action);
  if (std::string(c.action) == "AQ") {
    EXPECT_EQ(item(ev[0], "I_VirusName"), "Eicar_test_file");
  }
  auto d = delivered();
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0].files.size(), 1u);
  EXPECT_EQ(d[0].files[0], "pack.zip:" + std::to_string(rt::readFile(dir.file("warning.bmp")).size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnscannableBesideVirus,
    ::testing::Values(
        // the installed settings pass password-protected and other unscannable content
        UnscannableBesideVirusCase{"PasswordProtectedMember", {}, {{"secret.txt!", "locked away\n"}}},
        UnscannableBesideVirusCase{"PasswordProtectedMemberToBeDeleted",
                                   {{"USActionPassword", "D"}},
                                   {{"secret.txt!", "locked away\n"}},
                                   "UD"},
        UnscannableBesideVirusCase{"UnknownCompressionMember", {}, {{"odd.bin?", std::string(300, 'o')}}},
        UnscannableBesideVirusCase{"MemberOverTheSizeLimit",
                                   {{"USMaxExtractYN", "Y"}, {"USMaxFileSize#", "1"}, {"USActionMaxExtract", "P"}},
                                   {{"big.bin", std::string(5000, 'b')}}},
        UnscannableBesideVirusCase{
            "ArchiveNestedTooDeep",
            {{"USMaxCompressedYN", "Y"}, {"USMaxCompressionlevel#", "1"}, {"USActionMaxCompressed", "P"}},
            {{"inner.zip", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The engine's own limits hold when the nesting limit of the settings is off
// (20 archive layers, an unpacked size of at most 1000 times the archive's):
// what lies past them is not scanned, so it is unscannable, handled by the
// group of other unscannable items, never delivered as clean without a word.
struct EngineLimitCase {
  const char* name;
  const char* file;
  std::string (*make)(const std::string& dir);
};
void PrintTo(const EngineLimitCase& c, std::ostream* os) { *os << c.name; }

class PastTheEngineLimits : public RealTime, public ::testing::WithParamInterface<EngineLimitCase> {};

// The test virus in a zip inside 20 more zips.
std::string nestedZips(const std::string& dir) {
  std::string z = rt::readFile(rt::zipOf(dir + "/n0.zip", {{"eicar.com", eicar()}}));
  for (int i = 1; i <= 20; ++i) z = rt::readFile(rt::zipOf(dir + "/n" + std::to_string(i) + ".zip", {{"in.zip", z}}));
  return z;
}

// The test virus after 16 MB of one letter in an xz stream of a few kilobytes.
std::string xzBomb(const std::string& dir) {
  std::string p = dir + "/bomb.xz";
  rt::capture({"/usr/bin/python3", "-c",
               "import sys,lzma\nopen(sys.argv[1],'wb').write(lzma.compress(b'A'*(16<<20)+sys.argv[2].encode()))",
               p, eicar()});
  return rt::readFile(p);
}

TEST_P(PastTheEngineLimits, IsUnscannableNotClean) {
  const auto& c = GetParam();
  configure({{"USOtherYN", "Y"}, {"USActionOther", "D"}});
  start();
  std::string data = c.make(dir.file(".."));
  ASSERT_FALSE(data.empty());
  deposit(dir, {"--subject", "deep inside", "--attach", file(c.file, data)});
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("deep inside"); })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "UD");
  auto d = delivered();
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0].files.size(), 1u);
  EXPECT_EQ(d[0].files[0], std::string(c.file) + ":" + std::to_string(rt::readFile(dir.file("warning.bmp")).size()));
}

INSTANTIATE_TEST_SUITE_P(Table, PastTheEngineLimits,
                         ::testing::Values(EngineLimitCase{"TwentyOneZipsDeep", "deep.zip", nestedZips},
                                           EngineLimitCase{"UnpacksToAThousandTimesItsSize", "bomb.xz", xzBomb}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// An attached mail with a header line longer than the MIME reader's line
// buffer (4 KB): the line is read as one, so the boundary at its end is found
// and the parts are scanned; cut in pieces, the boundary was lost, the mail
// had no parts and the test virus, base64 in it, was delivered.
TEST_F(RealTime, AnAttachedMailWithAHeaderLineLongerThanFourKilobytesIsScanned) {
  auto base64 = [](const std::string& data) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < data.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(data[i]) << 16;
      if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
      if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
      s += a[(v >> 18) & 63];
      s += a[(v >> 12) & 63];
      s += i + 1 < data.size() ? a[(v >> 6) & 63] : '=';
      s += i + 2 < data.size() ? a[v & 63] : '=';
    }
    return s;
  };
  const std::string inner =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; x-note=\"" + std::string(5000, 'n') + "\"; boundary=\"=_b\"\r\n\r\n"
      "--=_b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--=_b\r\n"
      "Content-Type: application/octet-stream; name=\"e.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base64(eicar()) + "\r\n--=_b--\r\n";
  start();
  deposit(dir, {"--subject", "long line", "--attach", file("fwd.eml", inner)});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && delivered().size() == 1; })) << srv->console();
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Infectfilename"), "e.com");
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "AQ");
}

// The items of one embedded object named storage, whose document lies in
// three streams cut where no stream alone holds a virus or looks like a
// compound document; its files are written to folder. lacking: a stream its
// storage names after them that the memo does not hold.
std::vector<std::string> objectArgs(const std::string& folder, const std::string& storage, const std::string& doc,
                                    const char* lacking = nullptr) {
  std::string info(80, '\0');
  std::memcpy(&info[OLEOBJINFO_STORAGE_OFFSET], storage.data(), storage.size());
  std::string infoHex;
  for (unsigned char c : info) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", c);
    infoHex += two;
  }
  std::filesystem::create_directories(folder);
  size_t half = 4 + (doc.size() - 4) / 2;
  const std::string pieces[3] = {doc.substr(0, 4), doc.substr(4, half - 4), doc.substr(half)};
  std::string list = std::string(32, '\x01');
  std::vector<std::string> args{"--attach", folder + "/" + storage};
  for (int i = 0; i < 3; ++i) {
    const std::string stream = storage + static_cast<char>('a' + i);
    list += stream + std::string(1, '\0');
    rt::writeFile(folder + "/" + stream, pieces[i]);
    args.push_back("--attach");
    args.push_back(folder + "/" + stream);
  }
  if (lacking) list += std::string(lacking) + std::string(1, '\0');
  rt::writeFile(folder + "/" + storage, list);
  args.push_back("--rich");
  args.push_back("$OLEOBJINFO=" + infoHex);
  return args;
}

// A memo with one such embedded object, STG00001. The memo's rich text does
// not refer to the object.
void depositObject(rt::Installed& dir, const std::string& subject, const std::string& doc,
                   const std::vector<std::string>& extra = {}, const char* lacking = nullptr) {
  std::vector<std::string> args{"--subject", subject};
  for (const std::string& a : objectArgs(dir.file("../object " + subject), "STG00001", doc, lacking)) args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  deposit(dir, args);
}

// The object's streams in the delivered mail of that subject.
size_t streamsDelivered(const std::string& subject) {
  size_t kept = 0;
  for (const Msg& m : delivered()) {
    if (m.subject.find(subject) != 0) continue;
    for (const std::string& f : m.files) kept += f.rfind("STG00001", 0) == 0 && f.size() > 9 && f[8] != ':';
  }
  return kept;
}

// Offsets in a compound file made by kvtest::compoundFile with one stream.
const size_t kFatAt = 512, kStreamEntryAt = 1024 + 128;
using kvtest::put32;

// Embedded objects a sender made to slip by: their document damaged where
// a reader must follow it, or holding the virus one container further in.
// Each document lies in three streams cut where no stream alone holds the
// virus or looks like a compound file. Each must end found or unscannable,
// and with both actions set to delete, its streams gone and an event
// written; never delivered whole as clean.
TEST_F(RealTime, HostileEmbeddedObjectsEndFoundOrUnscannableNeverClean) {
  configure({{"OleScan", "1"}, {"ActionOnVirus", "D"}, {"USOtherYN", "Y"}, {"USActionOther", "D"}});
  start();
  using kvtest::compoundFile;
  std::string infected = compoundFile({{"Contents", eicar()}});
  auto changed = [&](size_t at, uint32_t v) {
    std::string d = infected;
    put32(d, at, v);
    return d;
  };
  auto changed16 = [&](size_t at, unsigned v) {
    std::string d = infected;
    kvtest::put16(d, at, v);
    return d;
  };
  std::string filler;
  for (uint32_t x = 1; filler.size() < 6000; x = x * 1103515245u + 12345u) filler.push_back(static_cast<char>(x >> 16));
  std::string zip = rt::readFile(rt::zipOf(dir.file("../inner.zip"), {{"eicar.com", eicar()}, {"filler.bin", filler}}));
  ASSERT_GT(zip.size(), 4096u);
  struct Case {
    const char* what;
    std::string doc;
    const char* code;  // of its event: found and deleted, or unscannable and deleted; "" none
  };
  const std::vector<Case> cases = {
      {"clean", compoundFile({{"Contents", "quarterly figures\n"}}), ""},
      {"whole", infected, "DD"},
      {"cut short", infected.substr(0, 512 * 5), "UD"},
      {"sector chain in a loop", changed(kFatAt + 4 * 5, 3), "UD"},
      {"stream larger than the file", changed(kStreamEntryAt + 120, 1u << 20), "DD"},
      {"directory entry its own sibling", changed(kStreamEntryAt + 68, 1), "UD"},
      {"sector size out of range in the header", changed16(0x1E, 30), "UD"},
      {"directory sector past the end", changed(0x30, 4000), "UD"},
      {"header without a FAT sector", changed(0x2C, 0), "UD"},
      {"header's FAT sector past the end", changed(0x4C, 4000), "UD"},
      {"object in an object", compoundFile({{"Inner", infected}}), "DD"},
      {"zip in an object", compoundFile({{"Package", zip}}), "DD"},
      {"zip as the object", zip, "DD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = events(dir).size();
    depositObject(dir, c.what, c.doc);
    ASSERT_TRUE(rt::waitFor([&] { return boxCount() == 0 && deliveredSubject(c.what); }, 20000)) << srv->console();
    EXPECT_EQ(streamsDelivered(c.what), c.code[0] ? 0u : 3u);
    auto ev = events(dir);
    std::string codes;
    for (size_t i = before; i < ev.size(); ++i) codes += item(ev[i], "I_Actual_Action");
    EXPECT_EQ(codes, c.code) << "the actions of its events";
  }
}

// A damaged object the engine cannot judge, whose group leaves it in the
// mail (switched off, or set to pass): its streams are still scanned one by
// one, and a stream that is a whole infected file is found and taken out.
TEST_F(RealTime, StreamsOfAnUnjudgedObjectLeftInTheMailAreStillScanned) {
  using kvtest::compoundFile;
  std::string doc = compoundFile({{"Contents", eicar()}}).substr(0, 512 * 5);
  const size_t half = 4 + (doc.size() - 4) / 2;  // where depositObject starts its third stream
  doc.replace(half, eicar().size(), eicar());
  struct Case {
    const char* what;
    const char* otherYN;
    const char* otherAction;
  };
  for (const Case& c : {Case{"other group off", "N", "D"}, Case{"other group passes", "Y", "P"}}) {
    SCOPED_TRACE(c.what);
    configure({{"OleScan", "1"}, {"ActionOnVirus", "D"}, {"USOtherYN", c.otherYN}, {"USActionOther", c.otherAction}});
    start();
    depositObject(dir, c.what, doc);
    ASSERT_TRUE(rt::waitFor([&] { return boxCount() == 0 && deliveredSubject(c.what); }, 20000)) << srv->console();
    std::string codes;
    for (const auto& e : events(dir)) codes += item(e, "I_Actual_Action");
    EXPECT_NE(codes.find("DD"), std::string::npos) << codes;
    for (const Msg& m : delivered()) {
      if (m.subject.find(c.what) != 0) continue;
      for (const std::string& f : m.files) EXPECT_NE(f, "STG00001c");
    }
    srv.reset();
  }
}

// An infected embedded object whose action is to block, at once or after a
// clean that failed: the mail is blocked as for any infected part, and does
// not go on with the object in it while its event says it was deleted.
TEST_F(RealTime, AnEmbeddedObjectWhoseActionBlocksBlocksTheMail) {
  struct Case {
    const char* onVirus;
    const char* onNonClean;
    const char* code;
  };
  for (const Case& c : {Case{"B", "Q", "BB"}, Case{"A", "B", "AB"}}) {
    SCOPED_TRACE(c.code);
    configure({{"OleScan", "1"}, {"ActionOnVirus", c.onVirus}, {"ActionOnNonClean", c.onNonClean}});
    start();
    size_t before = events(dir).size();
    std::string subject = std::string("blocked object ") + c.code;
    depositObject(dir, subject, kvtest::compoundFile({{"Contents", eicar()}}));
    ASSERT_TRUE(rt::waitFor([&] { return boxCount() == 0 && events(dir).size() > before; }, 20000))
        << srv->console();
    EXPECT_FALSE(deliveredSubject(subject));
    auto ev = events(dir);
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(item(ev[before], "I_Actual_Action"), c.code);
    srv.reset();
  }
}

// The same for an infected embedded object: its streams cannot be taken out,
// so the whole mail is blocked, never delivered with the object whole (or
// beside its cleaned copy) under an event that says it was removed.
TEST_P(DetachFails, TheMailOfAnInfectedEmbeddedObjectIsBlocked) {
  configure({{"OleScan", "1"},
             {"ActionOnVirus", GetParam().actionOnVirus},
             {"ActionOnNonClean", GetParam().actionOnNonClean}});
  setenv("NOTESSIM_FAIL_DETACH", "546", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_DETACH");
  depositObject(dir, "stuck object", GetParam().content ? GetParam().content : eicar());
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); })) << srv->console();
  EXPECT_TRUE(delivered().empty());
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "BB");
  EXPECT_EQ(item(ev[0], "I_Aktion"), msgText(98));
  EXPECT_EQ(item(ev[0], "I_Infectfilename"), msgText(115));
}

// A mail that is neither signed nor sealed but carries two $SealData items:
// its object can be read as any other, and is scanned as any other.
TEST_F(RealTime, AnEmbeddedObjectBesideTwoSealDataItemsIsScanned) {
  configure({{"OleScan", "1"}, {"ActionOnVirus", "D"}});
  start();
  depositObject(dir, "seal data twice", kvtest::compoundFile({{"Contents", eicar()}}),
                {"--append", "$SealData=a", "--append", "$SealData=b"});
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && deliveredSubject("seal data twice"); }, 20000))
      << srv->console();
  EXPECT_EQ(streamsDelivered("seal data twice"), 0u);
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "DD");
}

// An embedded object that cannot be put together from its streams: one its
// storage names is missing, the storage or a stream cannot be read whole or
// written to the task's folder, or the joined document cannot be written
// there. Its streams alone look clean; the object is unscannable, taken out
// by that group's action with an event, never delivered as clean.
TEST_F(RealTime, AnEmbeddedObjectThatCannotBePutTogetherIsUnscannableNeverClean) {
  const std::string temp = dir.file("../objtemp/");
  configure({{"OleScan", "1"}, {"ActionOnVirus", "D"}, {"USOtherYN", "Y"}, {"USActionOther", "D"},
             {"DetachTemp", temp}});
  const std::string infected = kvtest::compoundFile({{"Contents", eicar()}});
  struct Case {
    const char* what;
    const char* lacking;    // a stream named by the storage, not in the mail
    const char* blocked;    // a name in the task's folder that cannot be written: a folder stands there
    const char* extractAt;  // every extraction breaks off after that many bytes
  };
  const std::vector<Case> cases = {
      {"names a stream it lacks", "STG00001d", nullptr, nullptr},
      {"a stream not written to the folder", nullptr, "kvole2", nullptr},
      {"the storage not written to the folder", nullptr, "kvole0", nullptr},
      {"the document not written to the folder", nullptr, "Tempfile.doc", nullptr},
      {"a stream whose reading breaks off", nullptr, nullptr, "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The task's own folder below the configured one is that of its instance.
    std::vector<std::string> planted;
    for (const char* slot : {"", "0/", "1/", "2/"}) {
      if (!c.blocked) break;
      planted.push_back(temp + slot + c.blocked);
      std::filesystem::remove_all(planted.back());  // a file an earlier mail left there
      std::filesystem::create_directories(planted.back());
    }
    if (c.extractAt) setenv("NOTESSIM_FAIL_EXTRACT_AT", c.extractAt, 1);  // read by the stand-in only
    start();
    unsetenv("NOTESSIM_FAIL_EXTRACT_AT");
    size_t before = events(dir).size();
    depositObject(dir, c.what, infected, {}, c.lacking);
    ASSERT_TRUE(rt::waitFor([&] { return boxCount() == 0 && deliveredSubject(c.what); }, 20000)) << srv->console();
    EXPECT_EQ(streamsDelivered(c.what), 0u);
    auto ev = events(dir);
    std::string codes;
    for (size_t i = before; i < ev.size(); ++i) codes += item(ev[i], "I_Actual_Action");
    EXPECT_EQ(codes, "UD") << "the actions of its events";
    srv.reset();
    for (const std::string& p : planted) std::filesystem::remove_all(p);
  }
}

// A memo whose rich text breaks off in a damaged record before its embedded
// object: the object is read from its items all the same, and the mail,
// whose body could not be walked to its end, is unscannable, never
// delivered as clean, whether the object itself is clean or infected.
TEST_F(RealTime, AnEmbeddedObjectBehindADamagedRecordIsNeverDeliveredAsClean) {
  configure({{"OleScan", "1"}, {"ActionOnVirus", "D"}, {"USOtherYN", "Y"}, {"USActionOther", "D"}});
  start();
  struct Case {
    const char* what;
    std::string doc;
    const char* codes;  // of its events, in order
  };
  const std::vector<Case> cases = {
      {"clean object behind a damaged record", kvtest::compoundFile({{"Contents", "quarterly figures\n"}}), "UD"},
      {"infected object behind a damaged record", kvtest::compoundFile({{"Contents", eicar()}}), "DDUD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = events(dir).size();
    depositObject(dir, c.what, c.doc, {"--body", "first part is fine", "--rich", "Body=" + damagedRecords()});
    ASSERT_TRUE(rt::waitFor([&] { return boxCount() == 0 && events(dir).size() >= before + std::strlen(c.codes) / 2; },
                            20000))
        << srv->console();
    EXPECT_FALSE(deliveredSubject(c.what));
    auto ev = events(dir);
    std::string codes;
    for (size_t i = before; i < ev.size(); ++i) codes += item(ev[i], "I_Actual_Action");
    EXPECT_EQ(codes, c.codes) << "the actions of its events";
  }
}

// A memo with two embedded objects whose second object item cannot be
// reached (a damaged item, any status but "item not found"): that object was
// never scanned, the mail is unscannable, its streams never go on unseen.
TEST_F(RealTime, AnEmbeddedObjectWhoseItemCannotBeReachedIsUnscannableNotClean) {
  configure({{"OleScan", "1"}, {"ActionOnVirus", "D"}, {"USOtherYN", "Y"}, {"USActionOther", "D"}});
  setenv("NOTESSIM_FAULT_ITEMINFONEXT", "530", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAULT_ITEMINFONEXT");
  const std::string folder = dir.file("../two objects");
  std::vector<std::string> args{"--subject", "two objects"};
  for (const std::string& a : objectArgs(folder, "STG00001", kvtest::compoundFile({{"Contents", "figures\n"}})))
    args.push_back(a);
  for (const std::string& a : objectArgs(folder, "STG00002", kvtest::compoundFile({{"Contents", eicar()}})))
    args.push_back(a);
  deposit(dir, args);
  ASSERT_TRUE(rt::waitFor([] { return boxCount() == 0 && !events_empty(); }, 20000)) << srv->console();
  EXPECT_FALSE(deliveredSubject("two objects"));
  auto ev = events(dir);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(item(ev[0], "I_Actual_Action"), "UD");
}

namespace {

// Mail that keeps coming: a depositing program started every 100 ms from a
// thread of the test, each without waiting for the one before, so that the
// task's queue is never quiet for long.
class SteadyMail {
 public:
  explicit SteadyMail(rt::Installed& dir) : dir_(dir), thread_([this] { run(); }) {}
  ~SteadyMail() { stop(); }
  // Ends the stream; how many mails were deposited.
  size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return deposited_;
  }

 private:
  void run() {
    std::vector<pid_t> running;
    auto reap = [&](int flags) {
      for (auto p = running.begin(); p != running.end();) {
        int st = 0;
        if (waitpid(*p, &st, flags) != *p) {
          ++p;
          continue;
        }
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ++deposited_;
        p = running.erase(p);
      }
    };
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop_; ++i) {
      std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", dir_.path(), "--from", "Alice Adams",
                                    "--to", "Bob Brown", "--subject", "steady " + std::to_string(i),
                                    "--body", "more of the same"};
      std::vector<char*> av;
      for (auto& a : args) av.push_back(a.data());
      av.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      pid_t pid = 0;
      if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) == 0) running.push_back(pid);
      posix_spawn_file_actions_destroy(&fa);
      reap(WNOHANG);
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    reap(0);
  }
  rt::Installed& dir_;
  std::atomic<bool> stop_{false};
  size_t deposited_ = 0;
  std::thread thread_;
};

// A send-window rule for mail to Carol Clark only; its window from `from` to
// `to` seconds from now.
void carolsSendWindow(long from, long to) {
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  auto rules = rt::search("kvconf.nsf", "Form=\"Filter\"");
  if (rules.empty()) {
    ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
    for (auto [item, value] : {std::pair<const char*, const char*>{"Form", "Filter"},
                               {"ActiveRule", "Y"},
                               {"Filterrule", "5"},
                               {"fromDomain", "nobody@nowhere.test"},
                               {"toDomain", "*Carol Clark*"}})
      NSFItemSetText(n, item, value, static_cast<WORD>(std::strlen(value)));
  } else {
    ASSERT_EQ(NSFNoteOpen(h, rules[0], 0, &n), NOERROR);
  }
  const std::time_t now = std::time(nullptr);
  TIMEDATE start, end;
  TimeFromUnix(now + from, 0, &start);
  TimeFromUnix(now + to, 0, &end);
  NSFItemSetTime(n, "SendTime", &start);
  NSFItemSetTime(n, "SendTimeEnds", &end);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

// Whether the Body items of the mail delivered last to a mail file hold the text.
bool lastBodyHolds(const std::string& db, const std::string& text) {
  auto ids = rt::search(db, "@All");
  DBHANDLE h = 0;
  if (ids.empty() || NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return false;
  NOTEHANDLE n = 0;
  std::string body;
  if (NSFNoteOpen(h, *std::max_element(ids.begin(), ids.end()), 0, &n) == NOERROR) {
    BLOCKID item{}, value{};
    WORD type = 0;
    DWORD len = 0;
    for (STATUS s = NSFItemInfo(n, "Body", 4, &item, &type, &value, &len); s == NOERROR;
         s = NSFItemInfoNext(n, item, "Body", 4, &item, &type, &value, &len)) {
      const char* v = OSLockBlock(const char, value);
      if (v) body.append(v, len);
      OSUnlockBlock(value);
    }
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return body.find(text) != std::string::npos;
}

const char kDisclaimer[] = "Checked at the gateway 5c1e";

// The task's periodic duties while mail keeps coming: each must be done
// while the stream goes on, and every mail of the stream still delivered.
struct BusyCase {
  const char* name;
  // Before the stream and the task start (the task may be run for it).
  std::function<void(rt::Server&, rt::Installed&)> before;
  // Once the task runs amid the stream.
  std::function<void()> during;
  // The duty was done.
  std::function<bool()> done;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyQueue : public RealTime, public ::testing::WithParamInterface<BusyCase> {};

const BusyCase kBusyCases[] = {
    {"HeldMailIsReleasedWhenItsWindowOpens",
     [](rt::Server& srv, rt::Installed& dir) {
       configure({{"Filter_RulesYN", "Y"}});
       carolsSendWindow(2 * 3600, 3 * 3600);
       ASSERT_TRUE(srv.loadScanner()) << srv.console();
       rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Carol Clark",
                    "--subject", "held for its window", "--body", "later"});
       ASSERT_TRUE(rt::waitFor([] { return rt::search("kvtime.nsf", "@All").size() == 1u && boxCount() == 0; }))
           << srv.console();
       srv.command("tell vxmscan quit");
       ASSERT_TRUE(rt::waitFor([&] { return !srv.scannerRunning(); })) << srv.console();
       // Opens a few seconds into the stream.
       carolsSendWindow(3, 2 * 3600);
     },
     [] {},
     [] {
       auto s = rt::texts("mail/cclark.nsf", "@All", "Subject");
       return std::find(s.begin(), s.end(), "held for its window") != s.end();
     }},
    {"ChangedConfigurationIsApplied", [](rt::Server&, rt::Installed&) {},
     [] {
       configure({{"DisclaimerYN", "1"}, {"Disclaimer", kDisclaimer}});
       // The hook's notice of the change (this process runs no hook).
       MQHANDLE q = 0;
       ASSERT_EQ(MQOpen("KIVO_QUEUE_CONFIG_UPDATE", 0, &q), NOERROR);
       MQPut(q, 1, const_cast<char*>("1;2;3"), 5, 0);
       MQClose(q, 0);
     },
     [] { return lastBodyHolds("mail/bbrown.nsf", kDisclaimer); }},
    // The task writes the day's document as it starts, its counts still 0.
    {"HourlyStatisticsAreWritten", [](rt::Server&, rt::Installed&) {}, [] {},
     [] {
       auto ids = rt::search("kvvlog.nsf", "Form=\"KIVOSTATS\"");
       DBHANDLE h = 0;
       if (ids.empty() || NSFDbOpen("kvvlog.nsf", &h) != NOERROR) return false;
       long counted = 0;
       for (NOTEID id : ids) {
         NOTEHANDLE n = 0;
         if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
         counted += static_cast<long>(NSFItemGetLong(n, "KIVOProcessedMails", 0));
         NSFNoteClose(n);
       }
       NSFDbClose(h);
       return counted > 0;
     }},
};

}  // namespace

TEST_P(BusyQueue, PeriodicDutiesAreDoneWhileMailKeepsComing) {
  // Each duty every second or two instead of every 10, 300 or 3600 seconds
  // (read by the stand-in only).
  setenv("NOTESSIM_ADDIN_INTERVALS", "10=1,300=1,3600=2", 1);
  start(0);
  unsetenv("NOTESSIM_ADDIN_INTERVALS");
  const BusyCase& c = GetParam();
  c.before(*srv, dir);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(c.done()) << "done before the stream began";
  const size_t loads = srv->console().size();
  SteadyMail stream(dir);
  // The task starts with mail already waiting and more coming.
  ASSERT_TRUE(rt::waitFor([] { return boxCount() >= 3; })) << srv->console();
  srv->command("load vxmscan");
  ASSERT_TRUE(rt::waitFor(
      [&] { return srv->console().find("Kivo Mail Scanner: configuration read", loads) != std::string::npos; }))
      << srv->console();
  c.during();
  const bool done = rt::waitFor(c.done, 20000, 100);
  const size_t sent = stream.stop();
  EXPECT_TRUE(done) << "not done while " << sent << " mails came\n" << srv->console();
  // Nor was the stream kept waiting for it.
  EXPECT_TRUE(rt::waitFor([&] { return boxCount() == 0 && rt::search("mail/bbrown.nsf", "@All").size() >= sent; },
                          60000, 100))
      << rt::search("mail/bbrown.nsf", "@All").size() << " of " << sent << " delivered\n"
      << srv->console();
}

INSTANTIATE_TEST_SUITE_P(Table, BusyQueue, ::testing::ValuesIn(kBusyCases),
                         [](const ::testing::TestParamInfo<BusyCase>& i) { return std::string(i.param.name); });

namespace {

// The hook's hand-over of a mail refused by the scan queue (the stand-in's
// NotesSimRefusePut switch, in every process until it is cleared).
struct RefusedCase {
  const char* name;
  STATUS status;
};

class RefusedPut : public RealTime, public ::testing::WithParamInterface<RefusedCase> {};

const RefusedCase kRefusedCases[] = {
    {"QueueFull", ERR_MQ_EXCEEDED_QUOTA},
    {"NoRoomForEntries", ERR_MQ_POOLFULL},
    {"QueueGone", ERR_NO_SUCH_MQ},
    {"QueueQuitting", ERR_MQ_QUITTING},
};

}  // namespace

// The mail stays held while the queue refuses it, also to the task's pass
// over held mails, and is scanned and delivered once by the first pass
// after the queue takes requests again.
TEST_P(RefusedPut, TheMailStaysHeldUntilThePassOverHeldMailsQueuesIt) {
  // The pass every second instead of every 300 (read by the stand-in only).
  setenv("NOTESSIM_ADDIN_INTERVALS", "300=1", 1);
  start();
  unsetenv("NOTESSIM_ADDIN_INTERVALS");
  const std::string refusal = "MQ_BRISEL_EVENT_QUEUE " + std::to_string(GetParam().status);
  OSSetEnvironmentVariable("NotesSimRefusePut", refusal.c_str());
  const std::string out = deposit(dir, {"--subject", "refused", "--attach", file("late.com", eicar())});
  EXPECT_NE(out.find("NotesSimRefusePut: kvdeposit refused a put to MQ_BRISEL_EVENT_QUEUE"), std::string::npos)
      << out;
  ASSERT_TRUE(rt::waitFor([&] {
    return srv->output().find("NotesSimRefusePut: vxmscan refused a put to MQ_BRISEL_EVENT_QUEUE") != std::string::npos;
  })) << srv->output() << srv->console();
  EXPECT_EQ(rt::texts("mail.box", "@All", "RoutingState"), std::vector<std::string>{"KIVO"});
  EXPECT_TRUE(delivered().empty());
  OSSetEnvironmentVariable("NotesSimRefusePut", "");
  ASSERT_TRUE(rt::waitFor([] { return deliveredSubject("refused") && boxCount() == 0; }, 20000)) << srv->console();
  EXPECT_EQ(delivered().size(), 1u);
  EXPECT_EQ(events(dir).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedPut, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });
