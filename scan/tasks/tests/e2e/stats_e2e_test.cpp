// The server statistics of the mail task after a fixed set of mails, through
// domsim serve, the hook and vxmscan: every counter of the facility in the
// server and in the day's statistics document of kvvlog.nsf.
#include <ctime>
#include <map>

#include "../encodings.h"
#include "../rt_util.h"

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kCleanable[] = "aaaa KIVO-TEST-VIRUS-CLEANABLE-7F3A91 zzzz";

const char* const kCounters[] = {
    "KIVOProcessedMails", "KIVOScannedFiles",     "KIVOScannedAmount", "KIVOInfectedMails",     "KIVOInfectedFiles",
    "KIVOUnCleanedFiles", "KIVOUnCleanableMails", "KIVOCleanedMails",  "KIVOBlockedMails",      "KIVOQuarantinedFiles",
    "KIVODeletedFiles",   "KIVORemovedMacrosFiles", "KIVOTotalScanned", "KIVOAmountMails"};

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

size_t boxCount() { return rt::search("mail.box", "@All").size(); }

// A mail's size as it waits in the box: the bytes of its items, an attached
// file's by the file's own size.
std::map<std::string, long> boxSizes() {
  std::map<std::string, long> out;
  DBHANDLE h = 0;
  auto ids = rt::search("mail.box", "@All");
  if (NSFDbOpen("mail.box", &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    long size = 0;
    NSFItemScan(
        n,
        [](WORD, WORD, char*, WORD, void* value, DWORD length, void* p) -> STATUS {
          WORD type = 0;
          if (length >= sizeof type) std::memcpy(&type, value, sizeof type);
          if (type != TYPE_OBJECT) *static_cast<long*>(p) += static_cast<long>(length);
          return NOERROR;
        },
        &size);
    for (WORD i = 0;; ++i) {
      BLOCKID b;
      char name[256] = {0};
      DWORD fileSize = 0;
      if (!MailGetMessageAttachmentInfo(n, i, &b, name, &fileSize, nullptr, nullptr, nullptr, nullptr)) break;
      size += static_cast<long>(fileSize);
    }
    out[rt::itemText(n, "Subject")] = size;
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

std::map<std::string, long> liveStats(rt::Server& srv) {
  std::map<std::string, long> out;
  std::istringstream in(srv.command("show stat Mail"));
  std::string line;
  while (std::getline(in, line)) {
    size_t p = line.find("Mail.KIVO"), eq = line.find(" = ");
    if (p == std::string::npos || eq == std::string::npos) continue;
    out[line.substr(p + 5, eq - p - 5)] = std::atol(line.c_str() + eq + 3);
  }
  return out;
}

std::vector<std::map<std::string, long>> statDocs() {
  std::vector<std::map<std::string, long>> out;
  auto ids = rt::search("kvvlog.nsf", "Form=\"KIVOSTATS\"");
  DBHANDLE h = 0;
  if (NSFDbOpen("kvvlog.nsf", &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    std::map<std::string, long> d;
    for (const char* name : kCounters)
      if (NSFItemIsPresent(n, name, static_cast<WORD>(std::strlen(name))))
        d[name] = static_cast<long>(NSFItemGetLong(n, name, 0));
    NSFNoteClose(n);
    out.push_back(d);
  }
  NSFDbClose(h);
  return out;
}

// One mail of the set and what it adds to the counters besides the mail
// counters (ProcessedMails, TotalScanned, AmountMails).
struct MailCase {
  const char* subject;
  std::vector<std::pair<std::string, std::string>> files;  // attachments: name, content
  std::vector<std::string> extra;                          // further kvdeposit arguments
  bool scanned;  // the mail is scanned, not passed over
  bool delivered;
  std::map<std::string, long> adds;  // KIVO... without the prefix
};

class MailStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir.file("../" + name);
    rt::writeFile(p, content);
    return p;
  }
  rt::Installed dir;
};

// Each file counts once per mail, whatever looks at it again (the rescan of
// a cleaning, the MIME scan of the part); an archive is one file, as its
// event names it; an infected mail counts once; a sealed mail is counted as
// a mail but not as a scanned one.
TEST_F(MailStatistics, EveryCounterAfterAFixedSetOfMails) {
  configure({{"ActionOnVirus", "A"}, {"ActionOnNonClean", "Q"}, {"MacroStrip", "1"}});
  const std::string doc = rt::readFile(rt::srcDir() + "/platform/qore/tests/fixtures/macro.doc");
  ASSERT_FALSE(doc.empty());
  const std::string zip = rt::readFile(
      rt::zipOf(dir.file("../pack.zip.src"), {{"eicar.com", kEicar}, {"readme.txt", "read me first\n"}}));
  ASSERT_FALSE(zip.empty());
  // Internet mail as the server stores it: a text body and two attached files.
  const std::string notes = "minutes of the meeting\n";
  const std::string mime = file("mime.eml",
                                "From: Ext Sender <ext@outside.example>\r\nTo: bbrown@kivo.test\r\nSubject: mime\r\n"
                                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                                "Content-Type: text/plain\r\n\r\nsee the files\r\n--b1\r\n"
                                "Content-Type: text/plain; name=\"notes.txt\"\r\n"
                                "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\n" +
                                    enc::base64(notes) +
                                    "\r\n--b1\r\n"
                                    "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                                    "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
                                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                                    enc::base64(kEicar) + "\r\n--b1--\r\n");
  // A mail attached to a memo: its parts are scanned as parts of the one file.
  const std::string forwarded =
      "From: Ext Sender <ext@outside.example>\r\nTo: bbrown@kivo.test\r\nSubject: inner\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n--b2\r\n"
      "Content-Type: text/plain\r\n\r\nhere it is\r\n--b2\r\n"
      "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
      "Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" +
      std::string(kEicar) + "\r\n--b2--\r\n";
  const long eicar = static_cast<long>(std::strlen(kEicar));
  const long cleanable = static_cast<long>(std::strlen(kCleanable));
  const std::vector<MailCase> cases = {
      {"clean small", {}, {}, true, true, {}},
      {"two files",
       {{"figures.txt", "quarterly figures\n"}, {"table.csv", "1,2,3\n4,5,6\n"}},
       {},
       true,
       true,
       {{"ScannedFiles", 2}, {"ScannedAmount", 18 + 12}}},
      {"two viruses",
       {{"one.com", kEicar}, {"two.com", kEicar}},
       {},
       true,
       true,
       {{"ScannedFiles", 2},
        {"ScannedAmount", 2 * eicar},
        {"InfectedMails", 1},
        {"InfectedFiles", 2},
        {"UnCleanedFiles", 2},
        {"QuarantinedFiles", 2}}},
      {"zipped",
       {{"pack.zip", zip}},
       {},
       true,
       true,
       {{"ScannedFiles", 1},
        {"ScannedAmount", static_cast<long>(zip.size())},
        {"InfectedMails", 1},
        {"InfectedFiles", 1},
        {"UnCleanedFiles", 1},
        {"QuarantinedFiles", 1}}},
      {"macros",
       {{"report.doc", doc}},
       {},
       true,
       true,
       {{"ScannedFiles", 1}, {"ScannedAmount", static_cast<long>(doc.size())}, {"RemovedMacrosFiles", 1}}},
      {"cleaned",
       {{"tool.bin", kCleanable}},
       {},
       true,
       true,
       {{"ScannedFiles", 1}, {"ScannedAmount", cleanable}, {"InfectedMails", 1}, {"InfectedFiles", 1}}},
      {"mime",
       {},
       {"--eml", mime},
       true,
       true,
       {{"ScannedFiles", 2},
        {"ScannedAmount", static_cast<long>(notes.size()) + eicar},
        {"InfectedMails", 1},
        {"InfectedFiles", 1},
        {"UnCleanedFiles", 1},
        {"QuarantinedFiles", 1}}},
      {"forwarded",
       {{"fwd.eml", forwarded}},
       {},
       true,
       true,
       {{"ScannedFiles", 1},
        {"ScannedAmount", static_cast<long>(forwarded.size())},
        {"InfectedMails", 1},
        {"InfectedFiles", 1},
        {"UnCleanedFiles", 1},
        {"QuarantinedFiles", 1}}},
      {"sealed", {{"secret.com", kEicar}}, {"--seal"}, false, false, {}},
  };
  rt::Server srv(dir);
  ASSERT_TRUE(srv.started()) << srv.console();
  // Deposited before the task is loaded: they wait held in the box, where
  // their sizes are read.
  for (const MailCase& c : cases) {
    std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams",
                                  "--to", "Bob Brown", "--subject", c.subject, "--body", "hello"};
    for (auto& [name, content] : c.files) {
      args.push_back("--attach");
      args.push_back(file(name, content));
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    int rc = 0;
    std::string out = rt::capture(args, &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  ASSERT_EQ(boxCount(), cases.size());
  const auto sizes = boxSizes();
  ASSERT_EQ(sizes.size(), cases.size());
  std::map<std::string, long> want;
  for (const char* name : kCounters) want[name] = 0;
  size_t deliveries = 0;
  for (const MailCase& c : cases) {
    const long size = sizes.at(c.subject);
    want["KIVOProcessedMails"] += 1;
    want["KIVOAmountMails"] += size;
    if (c.scanned) want["KIVOTotalScanned"] += size;
    for (auto& [name, value] : c.adds) want["KIVO" + name] += value;
    deliveries += c.delivered;
  }
  ASSERT_TRUE(srv.loadScanner()) << srv.console();
  ASSERT_TRUE(rt::waitFor(
      [&] { return boxCount() == 0 && rt::search("mail/bbrown.nsf", "@All").size() >= deliveries; }, 60000))
      << srv.console();
  srv.command("tell vxmscan quit");
  ASSERT_TRUE(rt::waitFor([&] { return srv.console().find("Task VXMSCAN ended (") != std::string::npos; }, 30000))
      << srv.console();
  const auto live = liveStats(srv);
  const auto docs = statDocs();
  ASSERT_EQ(docs.size(), 1u);
  for (const char* name : kCounters) {
    EXPECT_EQ(live.count(name) ? live.at(name) : -1, want[name]) << name << "\n" << srv.command("show stat Mail");
    EXPECT_EQ(docs[0].count(name) ? docs[0].at(name) : -1, want[name]) << name << " in the document";
  }
}

}  // namespace

namespace {

size_t ended(rt::Server& srv) {
  const std::string c = srv.console();
  size_t n = 0;
  for (size_t p = c.find("Task VXMSCAN ended ("); p != std::string::npos; p = c.find("Task VXMSCAN ended (", p + 1)) ++n;
  return n;
}

// The next local midnight after the time given.
time_t nextMidnight(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  lt.tm_mday += 1;
  lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
  lt.tm_isdst = -1;
  return mktime(&lt);
}

}  // namespace

// An instance that has run since before midnight counts a mail while a
// second one, started after midnight, gives the counts since the last write
// to yesterday's document in its first write of the day (paused there by the
// stand-in's NotesSimPause); the first one ends meanwhile, its own last
// write being the first of the day too. The mail is counted in today's
// document, neither overwritten in yesterday's by the second instance's
// write nor reset away by its start of the day.
TEST_F(MailStatistics, AMailCountedWhileAnotherInstanceStartsTheDayIsKept) {
  // The server's clock (and this test's) some seconds before a midnight,
  // enough for the server and the first instance to start.
  const int margin = 30;
  const time_t real = time(nullptr), midnight = nextMidnight(real + margin);
  const long shift = static_cast<long>(midnight - margin - real);
  setenv("NOTESSIM_CLOCK_SHIFT", std::to_string(shift).c_str(), 1);
  struct Unshift {
    ~Unshift() { unsetenv("NOTESSIM_CLOCK_SHIFT"); }
  } unshift;
  auto shifted = [&] { return time(nullptr) + shift; };
  rt::Server srv(dir);
  ASSERT_TRUE(srv.started()) << srv.console();
  ASSERT_TRUE(srv.loadScanner()) << srv.console();
  const auto first = rt::search("kvvlog.nsf", "Form=\"KIVOSTATS\"");
  ASSERT_EQ(first.size(), 1u);
  const NOTEID yesterday = first[0];
  ASSERT_LT(shifted(), midnight) << "the first instance started after midnight";
  ASSERT_TRUE(rt::waitFor([&] { return shifted() > midnight; }, (margin + 5) * 1000));
  const rt::Pause dayStart(dir.file("../day-start"));
  OSSetEnvironmentVariable(
      "NotesSimPause", ("vxmscan update 1 " + dayStart.dir() + " kvvlog.nsf " + std::to_string(yesterday)).c_str());
  srv.command("load vxmscan");
  ASSERT_TRUE(dayStart.reached(1)) << srv.console();
  OSSetEnvironmentVariable("NotesSimPause", "");
  int rc = 0;
  const std::string out = rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams",
                                       "--to", "Bob Brown", "--subject", "after midnight", "--body", "hello"},
                                      &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(rt::waitFor([&] { return boxCount() == 0 && rt::search("mail/bbrown.nsf", "@All").size() == 1; }, 60000))
      << srv.console();
  srv.command("tell vxmscan quit");
  ASSERT_TRUE(rt::waitFor([&] { return ended(srv) >= 1; }, 30000)) << srv.console();
  dayStart.release();
  ASSERT_TRUE(rt::waitFor([&] { return ended(srv) >= 2; }, 30000)) << srv.console();
  EXPECT_EQ(liveStats(srv)["KIVOProcessedMails"], 1) << srv.command("show stat Mail");
  const auto ids = rt::search("kvvlog.nsf", "Form=\"KIVOSTATS\"");
  const auto docs = statDocs();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(docs.size(), 2u);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i] == yesterday ? "yesterday's document" : "today's document");
    EXPECT_EQ(docs[i].count("KIVOProcessedMails") ? docs[i].at("KIVOProcessedMails") : -1, ids[i] == yesterday ? 0 : 1);
  }
}
