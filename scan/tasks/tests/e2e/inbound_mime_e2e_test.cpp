// Inbound internet mail through the SMTP port of domsim serve (sent by
// swaks), scanned by vxmscan behind the hook; every delivered mail is read
// back by python3's email package.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "../encodings.h"
#include "../rt_util.h"

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// Same length and shape, no signature in it.
const std::string kClean = "Y5O!P%@AP[4\\PZX54(P^)7CC)7}$CLEAN-STANDARD-HARMLESS-TEST-FILE!!$H+H*";

using enc::base64;

std::string quotedPrintable(const std::string& data) {
  std::string out;
  size_t col = 0;
  for (unsigned char c : data) {
    std::string piece;
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
      piece = std::string(1, static_cast<char>(c));
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "=%02X", c);
      piece = b;
    }
    if (col + piece.size() > 72) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out;
}

// One way of carrying the file in a mail.
struct Form {
  const char* name;
  const char* headers;  // of the part
  std::function<std::string(const std::string&)> encode;
  bool closed;  // closing boundary present
};

const std::string kOctet = "Content-Type: application/octet-stream; name=\"f.com\"\r\n";

std::vector<Form> forms() {
  auto b64 = [](const std::string& d) { return base64(d); };
  return {
      {"nodisp", "Content-Transfer-Encoding: base64", b64, true},
      {"attachment", "Content-Disposition: attachment; filename=\"f.com\"\r\nContent-Transfer-Encoding: base64", b64,
       true},
      {"inline", "Content-Disposition: inline; filename=\"f.com\"\r\nContent-Transfer-Encoding: base64", b64, true},
      {"four", "Content-Transfer-Encoding: base64", [](const std::string& d) { return base64(d, 4); }, true},
      {"blanks", "Content-Transfer-Encoding: base64", [](const std::string& d) { return base64(d, 10, " "); }, true},
      {"crlfinside", "Content-Transfer-Encoding: base64",
       [](const std::string& d) { return base64(d, 20, " \r\n\t"); }, true},
      {"nopadding", "Content-Transfer-Encoding: base64",
       [](const std::string& d) { return base64(d, 76, "\r\n", false); }, true},
      {"onelongline", "Content-Transfer-Encoding: base64", [](const std::string& d) { return base64(d, 100000); },
       true},
      {"upper", "Content-Transfer-Encoding: BASE64", b64, true},
      {"mixedcase", "content-transfer-encoding: Base64", b64, true},
      {"quoted", "Content-Transfer-Encoding: quoted-printable", quotedPrintable, true},
      // the first of two transfer encoding headers is the one a mail program decodes by
      {"twoencodings", "Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: 7bit", b64, true},
      {"unclosed", "Content-Transfer-Encoding: base64", b64, false},
  };
}

std::string mail(const std::string& subject, const std::string& partHeaders, const std::string& body, bool closed) {
  std::string m = "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_b1\"\r\n\r\n"
                  "--=_b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nhello bob\r\n"
                  "--=_b1\r\n" +
                  partHeaders + "\r\n\r\n" + body + "\r\n";
  if (closed) m += "--=_b1--\r\n";
  return m;
}


// A PDF-like file of the given size (bytes of every value, so any decoding
// slip changes it).
std::string pdfLike(size_t size) {
  std::string d = "%PDF-1.4\n";
  for (size_t i = 0; d.size() < size - 7; ++i) d += static_cast<char>(i * 7 % 256);
  return d + "\n%%EOF\n";
}

std::string attachmentPart(const std::string& boundary, const std::string& type, const std::string& name,
                           const std::string& data) {
  return "--" + boundary + "\r\nContent-Type: " + type + "; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(data) + "\r\n";
}

// Text, a clean PDF-like file and the test virus.
std::string threeParts(const std::string& subject, const std::string& pdf, const std::string& boundary = "=_3p") {
  return "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" +
         boundary + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nhello bob, three parts\r\n" +
         attachmentPart(boundary, "application/pdf", "report.pdf", pdf) +
         attachmentPart(boundary, "application/octet-stream", "eicar.com", kEicar) + "--" + boundary + "--\r\n";
}

// A forwarded mail: the three-part mail inside a message/rfc822 part.
std::string forwarded(const std::string& subject, const std::string& pdf) {
  return "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_out\"\r\n\r\n"
         "--=_out\r\nContent-Type: text/plain\r\n\r\nsee the forwarded mail\r\n"
         "--=_out\r\nContent-Type: message/rfc822\r\n\r\n" +
         threeParts("inner", pdf, "=_in") + "\r\n--=_out--\r\n";
}


std::string uuencode(const std::string& data) { return "begin 644 v.com\r\n" + enc::uuLines(data); }

using enc::binhex;

std::string messageText(int number) {
  std::ifstream in(rt::srcDir() + "/scan/tasks/kvinstall/defaults/kvmsg.txt");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#' && std::atoi(line.c_str()) == number) return line.substr(line.find('\t') + 1);
  return "";
}

struct Part {
  std::string type, name, sha;
  size_t size = 0;
};
struct Delivered {
  std::string subject, text;
  std::vector<Part> parts;
};

std::string sha256(const std::string& data, const std::string& dir) {
  std::string p = dir + "/sha.in";
  rt::writeFile(p, data);
  std::string out = rt::capture({"/usr/bin/sha256sum", p});
  return out.substr(0, 64);
}

class InboundMime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
    ASSERT_EQ(access("/usr/bin/swaks", X_OK), 0) << "swaks missing: scripts/deps installs it";
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0);
    work = dir.file("../work");
    std::filesystem::create_directories(work);
  }

  // Changes items of the installed mail configuration before the task starts.
  void configure(const std::vector<std::pair<std::string, std::string>>& items) {
    auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
    ASSERT_EQ(ids.size(), 1u);
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
    NOTEHANDLE n = 0;
    ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
    for (auto& [k, v] : items) NSFItemSetText(n, k.c_str(), v.c_str(), static_cast<WORD>(v.size()));
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
    NSFDbClose(h);
  }

  // Sends every mail through the SMTP port, waits until the router mailbox
  // is empty and reads each delivered mail back with python3.
  void send(const std::map<std::string, std::string>& mails) {
    rt::Server server(dir, rt::Server::Smtp{});
    ASSERT_TRUE(server.started()) << server.output();
    ASSERT_TRUE(server.loadScanner()) << server.console();
    for (auto& [subject, text] : mails) {
      std::string path = work + "/" + subject + ".in.eml";
      rt::writeFile(path, text);
      int rc = rt::run({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(server.smtpPort()), "--from",
                        "carol@example.org", "--to", "bbrown@kivo.test", "--data", path},
                       work + "/swaks.log");
      ASSERT_EQ(rc, 0) << subject << "\n" << rt::readFile(work + "/swaks.log");
    }
    bool done = rt::waitFor(
        [&] {
          return rt::search("mail.box", "@All").empty() &&
                 rt::search("mail/bbrown.nsf", "@All").size() + events().size() >= mails.size();
        },
        60000, 50);
    ASSERT_TRUE(done) << "mail.box still holds " << rt::search("mail.box", "@All").size() << "\n"
                      << server.console();
    console = server.console();
    readBack();
  }

  void readBack() {
    delivered.clear();
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("mail/bbrown.nsf", &h), NOERROR);
    std::vector<std::string> files{"/usr/bin/python3", rt::srcDir() + "/scan/tasks/tests/e2e/mailparts.py"};
    std::map<std::string, std::string> texts, subjects;
    for (NOTEID id : rt::search("mail/bbrown.nsf", "@All")) {
      NOTEHANDLE n = 0;
      ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
      std::string subject = rt::itemText(n, "Subject");
      DHANDLE ht = 0;
      DWORD len = 0;
      ASSERT_EQ(NotesSimExportMime(n, &ht, &len), NOERROR) << subject;
      std::string text(OSLock(char, ht), len);
      OSUnlock(ht);
      OSMemFree(ht);
      NSFNoteClose(n);
      std::string path = work + "/delivered" + std::to_string(files.size()) + ".eml";
      rt::writeFile(path, text);
      files.push_back(path);
      texts[path] = text;
      subjects[path] = subject;
    }
    NSFDbClose(h);
    std::string out = rt::capture(files);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string tag;
      l >> tag;
      if (tag == "MAIL") {
        // "MAIL <path> defects=<n>": the path may hold spaces.
        std::string path = line.substr(std::min(line.size(), tag.size() + 1));
        path = path.substr(0, path.rfind(" defects="));
        Delivered d;
        d.text = texts[path];
        d.subject = subjects[path];
        delivered.push_back(d);
      } else if (tag == "PART" && !delivered.empty()) {
        Part p;
        l >> p.type >> p.name >> p.sha >> p.size;
        delivered.back().parts.push_back(p);
      }
    }
    ASSERT_EQ(delivered.size(), files.size() - 2) << out;
  }

  const Delivered* find(const std::string& subject) const {
    for (auto& d : delivered)
      if (d.subject == subject) return &d;
    return nullptr;
  }

  std::vector<std::string> events(const char* item = "I_Actual_Action") {
    return rt::texts("kvvlog.nsf", "Form=\"Events\"", item);
  }

  rt::Installed dir;
  std::string work, console;
  std::vector<Delivered> delivered;
};

TEST_F(InboundMime, EveryEncodingOfTheTestVirusIsCaughtAndEveryCleanTwinArrivesUnchanged) {
  std::map<std::string, std::string> mails;
  for (const Form& f : forms()) {
    mails[std::string("virus-") + f.name] = mail(std::string("virus-") + f.name, kOctet + f.headers,
                                                 f.encode(kEicar), f.closed);
    mails[std::string("clean-") + f.name] = mail(std::string("clean-") + f.name, kOctet + f.headers,
                                                 f.encode(kClean), f.closed);
  }
  // A text part in base64 is decoded as well.
  mails["virus-textpart"] = mail("virus-textpart", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64",
                                 base64(kEicar), true);
  mails["clean-textpart"] = mail("clean-textpart", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64",
                                 base64(kClean), true);
  send(mails);
  const std::string virusSha = sha256(kEicar, work), cleanSha = sha256(kClean, work);
  size_t viruses = 0;
  for (auto& [subject, text] : mails) {
    SCOPED_TRACE(subject);
    const Delivered* d = find(subject);
    if (subject.rfind("virus-", 0) == 0) {
      ++viruses;
      if (!d) continue;
      EXPECT_EQ(d->text.find("EICAR-STANDARD"), std::string::npos);
      for (const Part& p : d->parts) EXPECT_NE(p.sha, virusSha) << p.type << " " << p.name;
      continue;
    }
    ASSERT_NE(d, nullptr) << "clean mail not delivered\n" << console;
    bool found = false;
    for (const Part& p : d->parts)
      if (p.sha == cleanSha && p.size == kClean.size()) found = true;
    EXPECT_TRUE(found) << d->text;
  }
  // Each virus gave an event; no clean mail did.
  EXPECT_EQ(events().size(), viruses);
}


struct ActionCase {
  const char* action;  // ActionOnVirus ("" keeps the installed default)
  const char* code;    // I_Actual_Action of the event
  bool quarantined;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << (*c.action ? c.action : "default") << "->" << c.code; }

class InboundMimeAction : public InboundMime, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(InboundMimeAction, InfectedPartIsReplacedAndTheOtherPartsArriveUnchanged) {
  const ActionCase& c = GetParam();
  if (*c.action) configure({{"ActionOnVirus", c.action}});
  const std::string small = pdfLike(3000), large = pdfLike(20000);
  send({{"three", threeParts("three", small)},
        {"threelarge", threeParts("threelarge", large)},
        {"forwarded", forwarded("forwarded", small)}});
  const std::string virusSha = sha256(kEicar, work);
  const std::string pictureSha = sha256(rt::readFile(dir.file("warning2.bmp")), work);
  ASSERT_FALSE(rt::readFile(dir.file("warning2.bmp")).empty());
  for (auto& [subject, pdf] : std::vector<std::pair<std::string, std::string>>{
           {"three", small}, {"threelarge", large}, {"forwarded", small}}) {
    SCOPED_TRACE(subject);
    const Delivered* d = nullptr;
    for (auto& x : delivered)
      if (x.subject.rfind(subject + " ", 0) == 0 || x.subject == subject) d = &x;
    ASSERT_NE(d, nullptr) << console;
    EXPECT_EQ(d->text.find("EICAR-STANDARD"), std::string::npos);
    const std::string pdfSha = sha256(pdf, work);
    int text = 0, report = 0, picture = 0;
    for (const Part& p : d->parts) {
      EXPECT_NE(p.sha, virusSha);
      if (p.type == "text/plain") ++text;
      if (p.name == "report.pdf" && p.sha == pdfSha) ++report;
      if (p.sha == pictureSha) ++picture;
    }
    EXPECT_EQ(text, subject == "forwarded" ? 2 : 1) << d->text.substr(0, 3000);
    EXPECT_EQ(report, 1) << d->text.substr(0, 3000);
    EXPECT_EQ(picture, 1) << d->text.substr(0, 3000);
  }
  auto codes = events();
  EXPECT_EQ(codes, std::vector<std::string>(3, c.code));
  EXPECT_EQ(rt::search("kvquar.nsf", "@All").size(), c.quarantined ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Actions, InboundMimeAction,
                         ::testing::Values(ActionCase{"D", "DD", false}, ActionCase{"Q", "QQ", true},
                                           ActionCase{"", "AQ", true}),
                         [](const ::testing::TestParamInfo<ActionCase>& i) {
                           return std::string(*i.param.action ? i.param.action : "Default");
                         });

TEST_F(InboundMime, MailTooLargeForOneBodyIsRewrittenInParts) {
  // Rewritten, the text no longer fits one body: it goes back in parts.
  const std::string pdf = pdfLike(60000);
  send({{"huge", threeParts("huge", pdf)}});
  const Delivered* d = nullptr;
  for (auto& x : delivered)
    if (x.subject.rfind("huge", 0) == 0) d = &x;
  ASSERT_NE(d, nullptr) << console;
  EXPECT_EQ(d->text.find("EICAR-STANDARD"), std::string::npos);
  const std::string pdfSha = sha256(pdf, work), pictureSha = sha256(rt::readFile(dir.file("warning2.bmp")), work);
  int report = 0, picture = 0;
  for (const Part& p : d->parts) {
    if (p.name == "report.pdf" && p.sha == pdfSha) ++report;
    if (p.sha == pictureSha) ++picture;
  }
  EXPECT_EQ(report, 1);
  EXPECT_EQ(picture, 1);
  EXPECT_EQ(events(), std::vector<std::string>{"AQ"});
}

TEST_F(InboundMime, MailThatCannotBeRewrittenIsDeletedWithItsOwnMessage) {
  // The stand-in refuses the rewritten text: the infected part must not go on.
  setenv("NOTESSIM_FAIL_MIME_ITEMIZE", "1", 1);
  send({{"refused", threeParts("refused", pdfLike(60000))}});
  unsetenv("NOTESSIM_FAIL_MIME_ITEMIZE");
  EXPECT_TRUE(delivered.empty());
  auto codes = events();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), "BB");
  auto actions = events("I_Aktion");
  EXPECT_NE(std::find(actions.begin(), actions.end(), messageText(98)), actions.end());
}


// Every way the test virus comes in, under every action: the event's code,
// its text and what happens to the mail come from one decision.
struct Fate {
  const char* action;
  const char* code;
  int message;       // text of the event
  bool delivered;    // with the file replaced by the warning picture
  bool quarantined;  // a copy of the original in kvquar.nsf
};
void PrintTo(const Fate& f, std::ostream* os) { *os << f.action; }

class ActionTable : public InboundMime, public ::testing::WithParamInterface<Fate> {};


TEST_P(ActionTable, CodeTextAndFateAgreeForEveryEncoding) {
  const Fate& f = GetParam();
  configure({{"ActionOnVirus", f.action}, {"ActionOnNonClean", "Q"}});
  const std::string head = "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: ";
  const std::string multi = "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_t\"\r\n\r\n"
                            "--=_t\r\nContent-Type: text/plain\r\n\r\nhello\r\n--=_t\r\n";
  std::map<std::string, std::string> mails{
      {"base64", mail("base64", kOctet + "Content-Transfer-Encoding: base64", base64(kEicar), true)},
      {"quoted", mail("quoted", kOctet + "Content-Transfer-Encoding: quoted-printable", quotedPrintable(kEicar), true)},
      {"uuplain", head + "uuplain\r\n\r\nsee the file\r\n\r\n" + uuencode(kEicar)},
      {"uupart", head + "uupart" + multi + "Content-Type: text/plain\r\n\r\nsee\r\n\r\n" + uuencode(kEicar) +
                     "\r\n--=_t--\r\n"},
      {"binhexplain", head + "binhexplain\r\n\r\nsee the file\r\n\r\n" + binhex("v.com", kEicar)},
      {"binhexpart", head + "binhexpart" + multi + "Content-Type: application/mac-binhex40; name=\"v.hqx\"\r\n\r\n" +
                         binhex("v.com", kEicar) + "\r\n--=_t--\r\n"},
  };
  send(mails);
  const std::string virusSha = sha256(kEicar, work);
  const std::string pictureSha = sha256(rt::readFile(dir.file("warning2.bmp")), work);
  auto codes = events();
  auto texts = events("I_Aktion");
  auto names = events("I_Subject");
  EXPECT_EQ(codes, std::vector<std::string>(mails.size(), f.code)) << console;
  EXPECT_EQ(texts, std::vector<std::string>(mails.size(), messageText(f.message)));
  EXPECT_EQ(events("EVENTS"), std::vector<std::string>(mails.size(), messageText(95)));
  EXPECT_EQ(rt::search("kvquar.nsf", "@All").size(), f.quarantined ? mails.size() : 0u);
  for (auto& [subject, text] : mails) {
    SCOPED_TRACE(subject);
    const Delivered* d = nullptr;
    for (auto& x : delivered)
      if (x.subject.rfind(subject, 0) == 0) d = &x;
    EXPECT_EQ(d != nullptr, f.delivered);
    if (!d) continue;
    EXPECT_EQ(d->text.find("EICAR-STANDARD"), std::string::npos);
    bool picture = false;
    for (const Part& p : d->parts) {
      EXPECT_NE(p.sha, virusSha);
      if (p.sha == pictureSha) picture = true;
    }
    if (subject.rfind("binhex", 0) == 0) {
      // No BinHex reader to check with: the file is gone and a larger one,
      // in the same encoding, stands in its place.
      EXPECT_EQ(d->text.find(binhex("v.com", kEicar).substr(50, 40)), std::string::npos);
      size_t at = d->text.find("(This file must be converted with BinHex 4.0)");
      ASSERT_NE(at, std::string::npos) << d->text;
      EXPECT_GT(d->text.find(':', d->text.find(':', at) + 1) - at, 500u) << d->text;
      continue;
    }
    EXPECT_TRUE(picture) << d->text;
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, ActionTable,
                         ::testing::Values(Fate{"A", "AQ", 106, true, true}, Fate{"D", "DD", 102, true, false},
                                           Fate{"Q", "QQ", 103, true, true}, Fate{"B", "BB", 98, false, false}),
                         [](const ::testing::TestParamInfo<Fate>& i) { return std::string(i.param.action); });

}  // namespace

// A BinHex file has two forks, and the test virus may sit in either: each
// non-empty fork is scanned, and the action takes the whole file.
TEST_F(InboundMime, EveryForkOfABinHexFileIsScanned) {
  const std::string head = "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: ";
  auto part = [&](const std::string& subject, const std::string& bh) {
    return head + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_t\"\r\n\r\n"
           "--=_t\r\nContent-Type: text/plain\r\n\r\nhello\r\n--=_t\r\n"
           "Content-Type: application/mac-binhex40; name=\"v.hqx\"\r\n\r\n" +
           bh + "\r\n--=_t--\r\n";
  };
  struct Case {
    const char* subject;
    std::string bh;
    bool plain, virus;
  };
  const Case cases[] = {
      {"datafork-plain", binhex("v.com", kEicar, "R"), true, true},
      {"datafork-part", binhex("v.com", kEicar, "R"), false, true},
      {"rsrcfork-part", binhex("v.com", kClean, kEicar), false, true},
      {"clean-part", binhex("v.com", kClean, "R"), false, false},
  };
  std::map<std::string, std::string> mails;
  for (const Case& c : cases)
    mails[c.subject] = c.plain ? head + c.subject + "\r\n\r\nsee the file\r\n\r\n" + c.bh : part(c.subject, c.bh);
  send(mails);
  EXPECT_EQ(events().size(), 3u) << console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const Delivered* d = find(c.subject);
    if (!c.virus) {
      ASSERT_NE(d, nullptr) << console;
      EXPECT_NE(d->text.find(c.bh.substr(49)), std::string::npos) << d->text;
      continue;
    }
    if (!d) continue;
    // The encoded forks are gone from the mail, both of them.
    EXPECT_EQ(d->text.find(c.bh.substr(90, 20)), std::string::npos) << d->text;
    EXPECT_EQ(d->text.find(c.bh.substr(c.bh.size() - 40, 20)), std::string::npos) << d->text;
  }
}

// A BinHex text whose data stops after `keep` encoded characters, closed
// there: the forks are shorter than the header says.
std::string cutBinHex(const std::string& bh, size_t keep) {
  size_t a = bh.find(':');
  std::string enc;
  for (size_t i = a + 1; i < bh.size() && bh[i] != ':'; ++i)
    if (bh[i] != '\r' && bh[i] != '\n') enc += bh[i];
  std::string text = ":" + enc.substr(0, keep) + ":";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\r\n";
  return bh.substr(0, a) + out;
}

// A block that does not decode whole is scanned for what did decode; when
// that holds nothing, the part is unscannable and never passes as clean.
struct CutCase {
  const char* subject;
  const char* code;  // of the mail's one event, null for none
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.subject; }

class CutBlock : public InboundMime, public ::testing::WithParamInterface<CutCase> {};

std::string cutMail(const std::string& subject) {
  const std::string head = "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject;
  auto inPart = [&](const std::string& name, const std::string& block) {
    return head +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_t\"\r\n\r\n"
           "--=_t\r\nContent-Type: text/plain\r\n\r\nhello\r\n--=_t\r\n"
           "Content-Type: application/mac-binhex40; name=\"" +
           name + "\"\r\n\r\n" + block + "\r\n--=_t--\r\n";
  };
  auto plain = [&](const std::string& block) { return head + "\r\n\r\nsee the file\r\n\r\n" + block; };
  auto uu = [](const std::string& name, const std::string& data) {
    std::string t = uuencode(data);
    return "begin 644 " + name + t.substr(t.find("\r\n"));
  };
  // a base64 part whose text is given as it stands
  auto b64Part = [&](const std::string& type, const std::string& name, const std::string& text) {
    return head +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_t\"\r\n\r\n"
           "--=_t\r\nContent-Type: text/plain\r\n\r\nhello\r\n--=_t\r\n"
           "Content-Type: " +
           type + "; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + text + "\r\n--=_t--\r\n";
  };
  // the base64 text of data, cut after `keep` characters
  auto cutB64 = [](const std::string& data, size_t keep) {
    std::string t = base64(data, 100000).substr(0, keep);
    std::string out;
    for (size_t i = 0; i < t.size(); i += 76) out += (i ? "\r\n" : "") + t.substr(i, 76);
    return out;
  };
  const std::string rsrc(300, 'R');
  const std::string bigClean = kClean + std::string(400, 'c');
  const std::string innerMail = "To: dave@example.org\r\nSubject: inner\r\n\r\n" + bigClean + "\r\n";
  // a mail of its own in what did decode
  if (subject == "uu-no-end-mail") {
    std::string t = uu("inner.eml", innerMail);
    return plain(t.erase(t.find("`\r\nend")));
  }
  if (subject == "uu-whole-mail") return plain(uu("inner.eml", innerMail));
  if (subject == "b64-cut-mail") return b64Part("message/rfc822", "inner.eml", cutB64(innerMail, 201));
  // one character of a group left over
  if (subject == "b64-cut-clean") return b64Part("application/octet-stream", "c.com", cutB64(bigClean, 401));
  // three characters of a group, their last bits not the zero fill of an end
  if (subject == "b64-cut-in-group") return b64Part("application/octet-stream", "g.com", cutB64(bigClean, 403));
  if (subject == "b64-cut-virus") return b64Part("application/octet-stream", "v.com", cutB64(kEicar + bigClean, 401));
  // the rest of the line after an "=" is never decoded
  if (subject == "b64-after-pad")
    return b64Part("application/octet-stream", "p.com", "=" + base64(kEicar, 100000));
  // the test virus in the data fork, the resource fork cut short
  if (subject == "rsrc-cut") return inPart("rc.hqx", cutBinHex(binhex("rc.com", kEicar, rsrc), 250));
  // the test virus in the part of the data fork that did decode
  if (subject == "data-cut-virus") return inPart("dv.hqx", cutBinHex(binhex("dv.com", kEicar + bigClean), 140));
  if (subject == "data-cut-clean") return inPart("dc.hqx", cutBinHex(binhex("dc.com", bigClean), 140));
  if (subject == "rsrc-cut-clean") return plain(cutBinHex(binhex("pc.com", kClean, rsrc), 250));
  if (subject == "uu-short-line") {
    std::string t = uu("short.com", bigClean);
    size_t firstData = t.find("\r\n") + 2;
    return plain(t.erase(t.find("\r\n", firstData) - 8, 8));  // a data line loses bytes
  }
  if (subject == "uu-no-end") {
    std::string t = uu("noend.com", bigClean);
    return plain(t.erase(t.find("`\r\nend")));
  }
  if (subject == "whole-clean") return inPart("wc.hqx", binhex("wc.com", bigClean));
  return plain(uu("whole.com", bigClean));
}

TEST_P(CutBlock, IsNeverPassedAsClean) {
  const CutCase& c = GetParam();
  configure({{"USOtherYN", "Y"}, {"USActionOther", "D"}});
  const std::string text = cutMail(c.subject);
  send({{c.subject, text}});
  EXPECT_EQ(events(), c.code ? std::vector<std::string>{c.code} : std::vector<std::string>{}) << console;
  // with the part replaced by the warning picture the mail goes on (its subject may tell of it)
  const Delivered* got = nullptr;
  for (const Delivered& d : delivered)
    if (d.subject.rfind(c.subject, 0) == 0) got = &d;
  ASSERT_NE(got, nullptr) << console;
  // the block's first data line, as it was sent
  size_t at = text.find("base64\r\n\r\n");
  if (at != std::string::npos) at += 8;
  if (at == std::string::npos) at = text.find("\r\n:");
  if (at == std::string::npos) at = text.find("\r\n", text.find("begin 644"));
  const std::string line = text.substr(at + 2, 40);
  EXPECT_EQ(got->text.find(line) == std::string::npos, c.code != nullptr) << got->text;
}

INSTANTIATE_TEST_SUITE_P(Blocks, CutBlock,
                         ::testing::Values(CutCase{"rsrc-cut", "AQ"}, CutCase{"data-cut-virus", "AQ"},
                                           CutCase{"data-cut-clean", "UD"}, CutCase{"rsrc-cut-clean", "UD"},
                                           CutCase{"uu-short-line", "UD"}, CutCase{"uu-no-end", "UD"},
                                           CutCase{"whole-clean", nullptr}, CutCase{"uu-whole-clean", nullptr},
                                           CutCase{"uu-no-end-mail", "UD"}, CutCase{"uu-whole-mail", nullptr},
                                           CutCase{"b64-cut-mail", "UD"}, CutCase{"b64-cut-clean", "UD"},
                                           CutCase{"b64-cut-in-group", "UD"}, CutCase{"b64-cut-virus", "AQ"},
                                           CutCase{"b64-after-pad", "UD"}),
                         [](const ::testing::TestParamInfo<CutCase>& i) {
                           std::string n = i.param.subject;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// A part without a type is plain text to the recipient: its text is scanned
// as such, and a uuencoded or BinHex block in it as the file it holds.
TEST_F(InboundMime, APartWithoutATypeIsScannedAsText) {
  auto mailWith = [](const std::string& subject, const std::string& partHeaders, const std::string& body) {
    return "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_u\"\r\n\r\n"
           "--=_u\r\nContent-Type: text/plain\r\n\r\nhello\r\n--=_u\r\n" +
           partHeaders + "\r\n" + body + "\r\n--=_u--\r\n";
  };
  const std::string disp = "Content-Disposition: attachment; filename=\"u.com\"\r\n";
  const std::map<std::string, std::string> mails = {
      {"virus-disposition-only", mailWith("virus-disposition-only", disp, kEicar)},
      {"virus-no-header", mailWith("virus-no-header", "", kEicar)},
      {"virus-uu-in-it", mailWith("virus-uu-in-it", disp, "see below\r\n" + uuencode(kEicar))},
      {"virus-binhex-in-it", mailWith("virus-binhex-in-it", "", binhex("b.com", kEicar))},
      {"clean-disposition-only", mailWith("clean-disposition-only", disp, kClean)},
      {"clean-no-header", mailWith("clean-no-header", "", kClean)},
  };
  send(mails);
  size_t viruses = 0;
  for (auto& [subject, text] : mails) {
    SCOPED_TRACE(subject);
    const Delivered* d = nullptr;
    for (const Delivered& x : delivered)
      if (x.subject.rfind(subject, 0) == 0) d = &x;
    if (subject.rfind("virus-", 0) == 0) {
      ++viruses;
      if (d) {
        EXPECT_EQ(d->text.find("EICAR-STANDARD"), std::string::npos) << d->text;
      }
      continue;
    }
    ASSERT_NE(d, nullptr) << console;
    EXPECT_NE(d->text.find(kClean), std::string::npos) << d->text;
  }
  EXPECT_EQ(events().size(), viruses) << console;
}

// A mail attached as a part of the text (no file object) whose parts the MIME
// scan replaces cannot take its rewritten form back: with the whole text out
// of reach (the big file's object cannot be read) the walk over the objects
// meets it. The original, test virus and all, must not go on.
TEST_F(InboundMime, AnAttachedMailThatCannotTakeItsRewrittenFormBlocksTheMail) {
  const std::string m = "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: attached\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"=_o\"\r\n\r\n"
                        "--=_o\r\nContent-Type: text/plain\r\n\r\nsee the attached mail\r\n" +
                        attachmentPart("=_o", "application/pdf", "big.pdf", pdfLike(40000)) +
                        "--=_o\r\nContent-Type: application/octet-stream; name=\"fwd.eml\"\r\n"
                        "Content-Transfer-Encoding: 7bit\r\n\r\n" +
                        threeParts("inner", pdfLike(3000), "=_in") + "\r\n--=_o--\r\n";
  // Every part is unscannable and to be deleted: the attached mail's parts
  // are replaced by the MIME scan.
  configure({{"USOtherYN", "Y"}, {"USActionOther", "D"}});
  setenv("NOTESSIM_FAIL_EXTRACT_AT", "1000", 1);
  setenv("QORE_FAIL_OPEN", "0:-3", 1);  // read by the stand-in engine only
  send({{"attached", m}});
  unsetenv("QORE_FAIL_OPEN");
  unsetenv("NOTESSIM_FAIL_EXTRACT_AT");
  for (const Delivered& d : delivered)
    EXPECT_EQ(d.text.find(base64(kEicar).substr(0, 40)), std::string::npos) << d.subject;
  EXPECT_TRUE(delivered.empty());
  auto codes = events();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), "BB");
  auto actions = events("I_Aktion");
  EXPECT_EQ(actions.back(), messageText(98));
}

// A warning picture that cannot be read gives the infected part no new
// form: the mail is blocked as not cleaned, never delivered with an empty
// part in the virus's place and told as deleted.
TEST_F(InboundMime, AWarningPictureThatCannotBeReadBlocksTheMail) {
  configure({{"ActionOnVirus", "D"}});
  for (const char* picture : {"warning.bmp", "warning2.bmp"}) {
    std::filesystem::remove(dir.file(picture));
    std::filesystem::create_directories(dir.file(picture));
  }
  send({{"no picture", threeParts("no picture", pdfLike(3000))}});
  EXPECT_TRUE(delivered.empty());
  auto codes = events();
  ASSERT_FALSE(codes.empty()) << console;
  EXPECT_EQ(codes.back(), "BB");
  EXPECT_EQ(events("I_Aktion").back(), messageText(98));
}

namespace {

std::string base64Decode(const std::string& s) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : s) {
    int d = c >= 'A' && c <= 'Z' ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62
            : c == '/' ? 63
                       : -1;
    if (d < 0) continue;
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xFF));
    }
  }
  return out;
}

std::string qpDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
    } else if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
      i += 2;
    }
  }
  return out;
}

// Whether the text carries the file at any depth: as it is, uuencoded, in
// BinHex, or inside any run of base64 lines or quoted-printable text,
// decoded again and again.
bool carries(const std::string& text, const std::string& file, int depth = 0) {
  if (text.find(file) != std::string::npos) return true;
  if (text.find(uuencode(file).substr(18, 40)) != std::string::npos) return true;
  if (text.find(binhex("v.com", file).substr(50, 40)) != std::string::npos) return true;
  if (depth > 6) return false;
  if ((text.find("=3D") != std::string::npos || text.find("=\r\n") != std::string::npos) &&
      carries(qpDecode(text), file, depth + 1))
    return true;
  std::istringstream in(text);
  std::string line, run;
  auto flush = [&] {
    bool hit = run.size() >= 16 && carries(base64Decode(run), file, depth + 1);
    run.clear();
    return hit;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool b64 = line.size() >= 8 && line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                          "0123456789+/=") == std::string::npos;
    if (b64) {
      run += line;
    } else if (flush()) {
      return true;
    }
  }
  return flush();
}

std::string innerMail(const std::string& subject, const std::string& file, const std::string& form) {
  const std::string head = "From: dave@example.org\r\nTo: carol@example.org\r\nSubject: " + subject + "\r\n";
  if (form == "uuencode") return head + "\r\nthe file, uuencoded\r\n\r\n" + uuencode(file);
  if (form == "twotypes")
    return head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_t1\"\r\n"
                  "Content-Type: multipart/mixed; boundary=\"=_t2\"\r\n\r\n--=_t1\r\nContent-Type: text/plain\r\n\r\n"
                  "the file, attached\r\n" +
           attachmentPart("=_t1", "application/octet-stream", "eicar.com", file) + "--=_t1--\r\n";
  if (form == "single")
    return head + "MIME-Version: 1.0\r\nContent-Type: application/octet-stream; name=\"v.com\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n" + base64(file) + "\r\n";
  // a transfer encoding and no type: a text in that encoding, to mail programs
  if (form == "encodingonly") return "Content-Transfer-Encoding: base64\r\n\r\n" + base64(file) + "\r\n";
  if (form == "encodingonlyqp") {
    // broken by a soft line end: only the decoded text holds the file whole
    std::string qp = quotedPrintable(file);
    return head + "MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp.substr(0, 40) +
           "=\r\n" + qp.substr(40) + "\r\n";
  }
  // header lines a strict reading refuses and mail programs read: 8-bit text,
  // a line of more than 998 characters, a mailbox's "From " line first
  if (form == "8bitheader" || form == "longheader" || form == "mailboxfrom") {
    std::string h = head;
    if (form == "8bitheader") h.insert(h.find("Subject: ") + 9, "Gr\xc3\xbc\xc3\x9f" "e ");
    if (form == "longheader") {
      std::string refs = "References:";
      for (int i = 0; i < 60; ++i) refs += " <m" + std::to_string(i) + "@example.org>";
      h.insert(h.find("Subject: "), refs + "\r\n");
    }
    if (form == "mailboxfrom") h = "From dave@example.org Mon Jan  1 00:00:00 2026\r\n" + h;
    return h + "MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64(file) + "\r\n";
  }
  if (form == "encodingfirst")
    return head + "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n"
                  "Content-Type: application/octet-stream; name=\"v.com\"\r\n\r\n" + base64(file) + "\r\n";
  if (form == "binhex")
    return head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_bh\"\r\n\r\n"
                  "--=_bh\r\nContent-Type: text/plain\r\n\r\nthe file, in BinHex\r\n"
                  "--=_bh\r\nContent-Type: application/mac-binhex40; name=\"v.hqx\"\r\n\r\n" +
           binhex("v.com", file) + "\r\n--=_bh--\r\n";
  return head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_i" + subject +
         "\"\r\n\r\n--=_i" + subject + "\r\nContent-Type: text/plain\r\n\r\nthe file, attached\r\n" +
         attachmentPart("=_i" + subject, "application/octet-stream", "eicar.com", file) + "--=_i" + subject +
         "--\r\n";
}

// The outer mail carries the inner one as a part with the given headers,
// in the encoding they name.
std::string wrapped(const std::string& subject, const std::string& inner, const std::string& headers) {
  std::string body = headers.find("quoted-printable") != std::string::npos ? quotedPrintable(inner)
                     : headers.find("base64") != std::string::npos         ? base64(inner)
                                                                           : inner;
  return "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_w" + subject + "\"\r\n\r\n--=_w" +
         subject + "\r\nContent-Type: text/plain\r\n\r\nsee the mail inside\r\n--=_w" + subject + "\r\n" + headers +
         "\r\n\r\n" + body + "\r\n--=_w" + subject + "--\r\n";
}

// The mail is the attached one alone: a single part with the given headers.
std::string alone(const std::string& subject, const std::string& inner, const std::string& headers) {
  std::string body = headers.find("quoted-printable") != std::string::npos ? quotedPrintable(inner)
                     : headers.find("base64") != std::string::npos         ? base64(inner)
                                                                           : inner;
  return "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject + "\r\nMIME-Version: 1.0\r\n" +
         headers + "\r\n\r\n" + body + "\r\n";
}

const std::string kRfc822B64 = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64";

struct Nest {
  const char* name;
  const char* form;     // of the file in the innermost mail
  const char* headers;  // of the part that carries a mail, at every level
  int levels;  // 0: the mail is the attached one alone
};

std::vector<Nest> nests() {
  return {
      {"rfc822b64", "attachment", kRfc822B64.c_str(), 1},
      {"rfc822qp", "attachment", "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable", 1},
      {"rfc822named", "attachment",
       "Content-Type: message/rfc822; name=\"fwd.eml\"\r\nContent-Disposition: attachment; filename=\"fwd.eml\"\r\n"
       "Content-Transfer-Encoding: base64",
       1},
      {"emlb64", "attachment",
       "Content-Type: application/octet-stream; name=\"fwd.eml\"\r\nContent-Disposition: attachment; "
       "filename=\"fwd.eml\"\r\nContent-Transfer-Encoding: base64",
       1},
      {"inneruu", "uuencode", kRfc822B64.c_str(), 1},
      {"innersingle", "single", "Content-Type: message/rfc822", 1},
      {"innersingleb64", "single", kRfc822B64.c_str(), 1},
      {"innersingledepth2", "single", kRfc822B64.c_str(), 2},
      {"innertwotypes", "twotypes", "Content-Type: message/rfc822", 1},
      {"innerencodingonly", "encodingonly", "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit", 1},
      {"innerencodingonlyqp", "encodingonlyqp", "Content-Type: message/rfc822", 1},
      {"innerencodingonlydepth2", "encodingonly", kRfc822B64.c_str(), 2},
      {"innerencodingfirst", "encodingfirst", "Content-Type: message/rfc822", 1},
      {"innerencodingfirstdepth3", "encodingfirst", "Content-Type: message/rfc822", 3},
      {"inner8bitheader", "8bitheader", "Content-Type: message/rfc822", 1},
      {"inner8bitheaderdepth2", "8bitheader", "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit", 2},
      {"innerlongheader", "longheader", "Content-Type: message/rfc822", 1},
      {"innermailboxfrom", "mailboxfrom", "Content-Type: message/rfc822", 1},
      {"innerbinhex", "binhex", kRfc822B64.c_str(), 1},
      {"depth2", "attachment", kRfc822B64.c_str(), 2},
      {"depth3", "attachment", kRfc822B64.c_str(), 3},
      {"emldepth3", "uuencode",
       "Content-Type: application/octet-stream; name=\"fwd.eml\"\r\nContent-Transfer-Encoding: base64", 3},
      {"alonerfc822", "attachment", kRfc822B64.c_str(), 0},
      {"aloneeml", "attachment",
       "Content-Type: application/octet-stream; name=\"fwd.eml\"\r\nContent-Disposition: attachment; "
       "filename=\"fwd.eml\"\r\nContent-Transfer-Encoding: base64",
       0},
  };
}

}  // namespace

// A mail carried encoded inside another (base64 or quoted-printable, as a
// message part or an attachment named *.eml, one to three levels deep) is
// walked like any attached mail: the file inside it never goes on, a clean
// one arrives whole.
TEST_F(InboundMime, FilesInsideEncodedAttachedMailsAreScannedAtEveryDepth) {
  configure({{"ActionOnVirus", "D"}});
  std::map<std::string, std::string> mails;
  for (const Nest& n : nests()) {
    for (const char* kind : {"virus", "clean"}) {
      std::string subject = std::string(kind) + "-" + n.name;
      std::string m = innerMail(subject + "-0", kind[0] == 'v' ? kEicar : kClean, n.form);
      for (int level = 1; level < std::max(n.levels, 1); ++level) m = wrapped(subject + "-" + std::to_string(level), m, n.headers);
      mails[subject] = n.levels ? wrapped(subject, m, n.headers) : alone(subject, m, n.headers);
      // The look below finds what it must find in the mail as sent.
      ASSERT_EQ(carries(mails[subject], kEicar), kind[0] == 'v') << subject;
      ASSERT_EQ(carries(mails[subject], kClean), kind[0] == 'c') << subject;
    }
  }
  send(mails);
  size_t passed = 0, blocked = 0;
  for (auto& [subject, text] : mails) {
    SCOPED_TRACE(subject);
    // A mail told of a virus has the subject text added.
    const Delivered* d = nullptr;
    for (const Delivered& x : delivered)
      if (x.subject == subject || x.subject.rfind(subject + " ", 0) == 0) d = &x;
    if (subject.rfind("virus-", 0) == 0) {
      ++(d ? passed : blocked);
      if (d) {
        EXPECT_FALSE(carries(d->text, kEicar)) << d->text;
      }
      continue;
    }
    ASSERT_NE(d, nullptr) << "clean mail not delivered\n" << console;
    EXPECT_TRUE(carries(d->text, kClean)) << d->text;
  }
  // A mail delivered had the file inside replaced, once; one blocked as a
  // whole (where the file cannot be taken out on its own) is told so.
  auto codes = events();
  std::string all;
  for (const std::string& c : codes) all += c + " ";
  EXPECT_EQ(static_cast<size_t>(std::count(codes.begin(), codes.end(), "DD")), passed) << all << "\n" << console;
  EXPECT_GE(static_cast<size_t>(std::count(codes.begin(), codes.end(), "BB")), blocked) << all;
  for (const std::string& c : codes) EXPECT_TRUE(c == "DD" || c == "BB") << c;
}

// A mail of one encoded part, of whatever type: the part is decoded for the
// scan, so the file never goes on and a clean one arrives whole.
TEST_F(InboundMime, TheOnePartOfASinglePartMailIsDecodedWhateverItsType) {
  configure({{"ActionOnVirus", "D"}});
  const std::vector<std::string> types = {"application/x-msdownload; name=\"v.com\"", "image/gif; name=\"v.gif\"",
                                          "text/plain", "application/octet-stream; name=\"v.com\""};
  std::map<std::string, std::string> mails;
  for (size_t i = 0; i < types.size(); ++i) {
    for (const char* kind : {"virus", "clean"}) {
      for (const char* enc : {"base64", "quoted-printable"}) {
        std::string subject = std::string(kind) + "-" + std::to_string(i) + "-" + enc;
        const std::string& file = kind[0] == 'v' ? kEicar : kClean;
        mails[subject] = "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject +
                         "\r\nMIME-Version: 1.0\r\nContent-Type: " + types[i] + "\r\nContent-Transfer-Encoding: " + enc +
                         "\r\n\r\n" + (enc[0] == 'b' ? base64(file) : quotedPrintable(file)) + "\r\n";
      }
    }
  }
  send(mails);
  size_t viruses = 0;
  for (auto& [subject, text] : mails) {
    SCOPED_TRACE(subject);
    const Delivered* d = nullptr;
    for (const Delivered& x : delivered)
      if (x.subject == subject || x.subject.rfind(subject + " ", 0) == 0) d = &x;
    if (subject.rfind("virus-", 0) == 0) {
      ++viruses;
      if (d) {
        EXPECT_FALSE(carries(d->text, kEicar)) << d->text;
      }
      continue;
    }
    ASSERT_NE(d, nullptr) << "clean mail not delivered\n" << console;
    EXPECT_TRUE(carries(d->text, kClean)) << d->text;
  }
  EXPECT_EQ(events().size(), viruses) << console;
}

namespace {

// A zip of the test virus and a member marked as encrypted, which the
// installed settings pass as password-protected content.
std::string lockedBesideVirus(const std::string& dir) {
  return rt::readFile(rt::zipOf(dir + "/locked.zip", {{"eicar.com", kEicar}, {"secret.txt!", "locked away\n"}}));
}

}  // namespace

// The virus in an archive is acted on as a virus when another member of the
// archive is unscannable with a group that passes: the archive is never
// delivered because a member beside the virus could not be read, whether it
// comes with the mail or inside an attached mail.
TEST_F(InboundMime, AVirusBesideAnUnscannableMemberIsActedOn) {
  const std::string zip = lockedBesideVirus(work);
  auto mail = [&](const std::string& subject, const std::string& boundary) {
    return "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
           "\r\nContent-Type: text/plain\r\n\r\nthe files\r\n" +
           attachmentPart(boundary, "application/zip", "locked.zip", zip) + "--" + boundary + "--\r\n";
  };
  const std::map<std::string, std::string> mails{
      {"attached", mail("attached", "=_a")},
      {"forwarded", "From: dave@example.org\r\nTo: bbrown@kivo.test\r\nSubject: forwarded\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"=_f\"\r\n\r\n--=_f\r\nContent-Type: text/plain\r\n\r\n"
                    "see below\r\n--=_f\r\nContent-Type: message/rfc822\r\n\r\n" +
                        mail("inner", "=_i") + "\r\n--=_f--\r\n"}};
  send(mails);
  for (const Delivered& d : delivered) EXPECT_EQ(d.text.find(base64(zip).substr(0, 60)), std::string::npos) << d.subject;
  EXPECT_EQ(events(), (std::vector<std::string>{"AQ", "AQ"})) << console;
  EXPECT_EQ(events("I_VirusName"), (std::vector<std::string>{"Eicar_test_file", "Eicar_test_file"}));
}

// Where the group of the member that could not be scanned takes the archive
// out and the virus action would clean it and keep it (the installed action),
// the group decides: the locked member may hold more than the virus found.
TEST_F(InboundMime, AGroupThatDeletesOutranksCleaningTheVirusBesideIt) {
  configure({{"USActionPassword", "D"}});
  const std::string zip = lockedBesideVirus(work);
  send({{"attached", "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: attached\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"=_a\"\r\n\r\n--=_a\r\nContent-Type: text/plain\r\n\r\n"
                     "the files\r\n" +
                         attachmentPart("=_a", "application/zip", "locked.zip", zip) + "--=_a--\r\n"}});
  for (const Delivered& d : delivered) EXPECT_EQ(d.text.find(base64(zip).substr(0, 60)), std::string::npos) << d.subject;
  EXPECT_EQ(events(), (std::vector<std::string>{"UD"})) << console;
}

// The boundary parameter of the mail's Content-Type in the forms mail
// programs read: each gives the same parts, so the file is found in each.
TEST_F(InboundMime, EveryFormOfTheBoundaryParameterCutsTheMailIntoItsParts) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"plain", "multipart/mixed; boundary=\"=_b1\""},
      {"blanksaroundequals", "multipart/mixed; boundary = \"=_b1\""},
      {"valuefolded", "multipart/mixed;\r\n\tboundary=\r\n \"=_b1\""},
      {"inpieces", "multipart/mixed; boundary*0=\"=_\"; boundary*1=\"b1\""},
      {"inpiecesfolded", "multipart/mixed;\r\n boundary*0=\"=_\";\r\n boundary*1=b1"},
      {"percentencoded", "multipart/mixed; boundary*=us-ascii''%3D_b1"},
  };
  std::map<std::string, std::string> mails;
  for (auto& [name, type] : headers) {
    for (const char* kind : {"virus", "clean"}) {
      std::string subject = std::string(kind) + "-" + name;
      std::string m = mail(subject, kOctet + "Content-Transfer-Encoding: base64",
                           base64(kind[0] == 'v' ? kEicar : kClean), true);
      const std::string usual = "multipart/mixed; boundary=\"=_b1\"";
      m.replace(m.find(usual), usual.size(), type);
      mails[subject] = m;
    }
  }
  send(mails);
  const std::string virusSha = sha256(kEicar, work), cleanSha = sha256(kClean, work);
  size_t viruses = 0;
  for (auto& [subject, text] : mails) {
    SCOPED_TRACE(subject);
    const Delivered* d = find(subject);
    if (subject.rfind("virus-", 0) == 0) {
      ++viruses;
      if (d) {
        for (const Part& p : d->parts) EXPECT_NE(p.sha, virusSha) << p.type << " " << p.name;
      }
      continue;
    }
    ASSERT_NE(d, nullptr) << "clean mail not delivered\n" << console;
    bool found = false;
    for (const Part& p : d->parts)
      if (p.sha == cleanSha && p.size == kClean.size()) found = true;
    EXPECT_TRUE(found) << d->text;
  }
  EXPECT_EQ(events().size(), viruses) << console;
}

// The parts of a digest are mails even when no Content-Type says so: the
// file inside each is found, a clean one arrives whole.
TEST_F(InboundMime, TheMailsOfADigestAreScannedWithoutATypeOfTheirOwn) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"noheader", ""},
      {"describedonly", "Content-Description: the first mail\r\n"},
      {"typed", "Content-Type: message/rfc822\r\n"},
  };
  std::map<std::string, std::string> mails;
  for (auto& [name, headers] : forms) {
    for (const char* kind : {"virus", "clean"}) {
      for (const char* form : {"single", "attachment"}) {
        std::string subject = std::string(kind) + "-" + name + "-" + form;
        std::string inner = innerMail(subject + "-0", kind[0] == 'v' ? kEicar : kClean, form);
        mails[subject] = "From: carol@example.org\r\nTo: bbrown@kivo.test\r\nSubject: " + subject +
                         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=\"=_d\"\r\n\r\n--=_d\r\n" +
                         headers + "\r\n" + inner + "\r\n--=_d--\r\n";
      }
    }
  }
  send(mails);
  size_t viruses = 0;
  for (auto& [subject, text] : mails) {
    SCOPED_TRACE(subject);
    const Delivered* d = nullptr;
    for (const Delivered& x : delivered)
      if (x.subject == subject || x.subject.rfind(subject + " ", 0) == 0) d = &x;
    if (subject.rfind("virus-", 0) == 0) {
      ++viruses;
      if (d) {
        EXPECT_FALSE(carries(d->text, kEicar)) << d->text;
      }
      continue;
    }
    ASSERT_NE(d, nullptr) << "clean mail not delivered\n" << console;
    EXPECT_TRUE(carries(d->text, kClean)) << d->text;
  }
  EXPECT_EQ(events().size(), viruses) << console;
}
