// The mail road killed at chosen steps: the scan task at its n-th note update
// or queue take (the stand-in's NotesSimCrash switch), the server at its
// router's commits (DomsimRouterCrash), a depositing program between storing
// its mail and telling the task of it.  Each is started again and the road
// must end as if nothing happened: no infected content in a mail file, every
// stored mail delivered once, nothing left in mail.box, events for the
// infected ones.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "../crash_run.h"
#include "kvruntime.h"

namespace {

const char kCleanable[] = "report KIVO-TEST-VIRUS-CLEANABLE-7F3A91 end\n";
const char kCleanableSignature[] = "KIVO-TEST-VIRUS-CLEANABLE-7F3A91";

size_t occurrences(const std::string& text, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t p = text.find(what, from); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The server in a process group of its own, with the router only: the scan
// task is loaded by the test, so that each of its runs starts with the
// switch the test set for it.
class Road {
 public:
  explicit Road(rt::Installed& dir) : dir_(dir) {}
  ~Road() { stop(); }
  std::string console() const { return rt::readFile(dir_.file("console.log")); }
  std::string command(const std::string& c) {
    return rt::capture({rt::binDir() + "/domsim", "console", "--data", dir_.path(), c});
  }
  bool start() {
    size_t before = occurrences(console(), " started on ");
    pid_ = rt::spawnTied({rt::binDir() + "/domsim", "serve", "--data", dir_.path()}, dir_.file("../serve.log"), true,
                         true, true);
    if (pid_ == 0) pid_ = -1;
    return pid_ > 0 && rt::waitFor([&] { return occurrences(console(), " started on ") > before || !alive(); }, 20000) &&
           alive();
  }
  bool alive() {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // The rest of the server's group (its tasks) with it, as a power cut would.
  void killAll() {
    if (pid_ <= 0) return;
    std::vector<pid_t> group = members();
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Its tasks are dead too before the server is started again.
    rt::waitFor(
        [&] {
          return std::all_of(group.begin(), group.end(), [](pid_t p) {
            std::string st = rt::readFile("/proc/" + std::to_string(p) + "/stat");
            size_t close = st.rfind(')');
            return close == std::string::npos || close + 2 >= st.size() || st[close + 2] == 'Z';
          });
        },
        10000);
    pid_ = -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    command("quit");
    if (!rt::waitFor([&] { return !alive(); }, 15000)) kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The processes of the server's group (the server and its tasks).
  std::vector<pid_t> members() const {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::string st = rt::readFile(e.path().string() + "/stat");
      size_t close = st.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(st.substr(close + 2));
      char state = 0;
      long ppid = 0, pgrp = 0;
      if (in >> state >> ppid >> pgrp && pgrp == pid_) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }
  size_t scannerEnds() { return occurrences(console(), "Task VXMSCAN ended"); }
  bool loadScanner() {
    size_t before = occurrences(console(), "Kivo Mail Scanner: configuration read");
    size_t ends = scannerEnds();
    command("load vxmscan");
    return rt::waitFor(
        [&] { return occurrences(console(), "Kivo Mail Scanner: configuration read") > before || scannerEnds() > ends; },
        20000);
  }

 private:
  rt::Installed& dir_;
  pid_t pid_ = -1;
};

struct Kind {
  char letter;
  bool infected;
  std::string file;  // attached, or the MIME message for kind 'm', or the folder of an object
  bool quarantined = false;  // a copy is kept: nothing of it can be cleaned
  bool object = false;       // an embedded object made of the files in the folder
  std::string virus;         // of an object: its events all name the object by one text
};

// The installed message text an event of an embedded object names its file by.
const char kObjectEventFile[] = "Embedded object";

// An embedded object as a client stores it: an $OLEOBJINFO naming a storage
// attachment that lists the stream attachments, which hold the object's
// document in two pieces (neither of them the whole document).
const char kStorage[] = "STG00001";
void writeObject(const std::string& folder, const std::string& doc) {
  std::filesystem::create_directories(folder);
  std::string a = std::string(kStorage) + "a", b = std::string(kStorage) + "b";
  rt::writeFile(folder + "/" + kStorage, std::string(32, '\x01') + a + std::string(3, '\0') + b + std::string(1, '\0'));
  rt::writeFile(folder + "/" + a, doc.substr(0, doc.size() / 2));
  rt::writeFile(folder + "/" + b, doc.substr(doc.size() / 2));
}
std::string objectInfoHex() {
  std::string info(80, '\0');
  std::memcpy(&info[OLEOBJINFO_STORAGE_OFFSET], kStorage, 8);
  std::string hex;
  char two[3];
  for (unsigned char c : info) {
    std::snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  return hex;
}

// A native MIME mail with EICAR in a base64 attachment.
std::string mimeMail(const std::string& subject) {
  return "From: alice@kivo.test\r\nTo: Bob Brown\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"v.com\"\r\n"
         "Content-Disposition: attachment; filename=\"v.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNU\r\nLUZJTEUhJEgrSCo=\r\n"
         "--b1--\r\n";
}
const char kEicarBase64[] = "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJE";

// The values of a note's Body items (MIME parts or rich text), joined.
std::string bodies(NOTEHANDLE n) {
  std::string out;
  BLOCKID item{}, value{};
  WORD type = 0;
  DWORD len = 0;
  for (STATUS s = NSFItemInfo(n, "Body", 4, &item, &type, &value, &len); s == NOERROR;
       s = NSFItemInfoNext(n, item, "Body", 4, &item, &type, &value, &len)) {
    const char* v = OSLockBlock(const char, value);
    if (v) out.append(v, len);
    OSUnlockBlock(value);
  }
  return out;
}

class KillPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir_.installRc(), 0) << dir_.installOut();
    OSSetEnvironmentVariable("ServerTasks", "Router");
    std::string clean = dir_.file("../figures.txt"), bad = dir_.file("../bad.com"), zip = dir_.file("../bad.zip"),
                cleanable = dir_.file("../report.doc");
    rt::writeFile(clean, "quarterly figures\n");
    rt::writeFile(bad, crash::eicar());
    rt::zipOf(zip, {{"inner/bad.com", crash::eicar()}});
    rt::writeFile(cleanable, kCleanable);
    kinds_ = {{'c', false, clean},
              {'v', true, bad, true},
              {'z', true, zip, true},
              {'k', true, cleanable},
              {'m', true, dir_.file("../mime.eml"), true}};
    infectedZip_ = rt::readFile(zip);
    ASSERT_FALSE(infectedZip_.empty());
  }

  // One mail of each kind; true when the depositing program ended normally.
  bool deposit(const Kind& k) {
    std::string subject = k.letter + std::to_string(next_++);
    int rc = -1;
    if (k.letter == 'm') {
      rt::writeFile(k.file, mimeMail(subject));
      rt::capture({rt::binDir() + "/domsim", "mail", "--data", dir_.path(), "--eml", k.file}, &rc);
    } else if (k.object) {
      std::string f = k.file + "/" + kStorage;
      rt::capture({rt::binDir() + "/kvdeposit", "--data", dir_.path(), "--from", "Alice Adams", "--to", "Bob Brown",
                   "--subject", subject, "--body", "mail " + subject, "--attach", f, "--attach", f + "a", "--attach",
                   f + "b", "--rich", "$OLEOBJINFO=" + objectInfoHex()},
                  &rc);
    } else {
      rt::capture({rt::binDir() + "/kvdeposit", "--data", dir_.path(), "--from", "Alice Adams", "--to", "Bob Brown",
                   "--subject", subject, "--body", "mail " + subject, "--attach", k.file},
                  &rc);
    }
    sent_.push_back({subject, k.infected});
    if (rc == 0) stored_.insert(subject);
    return rc == 0;
  }
  void depositEach() {
    for (const Kind& k : kinds_) deposit(k);
  }

  static bool switchFired(const char* key) {
    char v[256] = {0};
    return !OSGetEnvironmentString(key, v, sizeof v - 1) || !v[0];
  }

  // Every mail stored in mail.box, delivered once, clean, with its events.
  void expectRoadWhole(Road& road) {
    auto mailboxEmpty = [] { return rt::search("mail.box", "@All").empty(); };
    bool settled = rt::waitFor(mailboxEmpty, 30000, 50);
    if (!settled) {
      std::string left;
      for (auto& s : rt::texts("mail.box", "@All", "Subject")) left += " " + s;
      ADD_FAILURE() << "still in mail.box after 30 s:" << left << "\n" << road.console();
    }
    // The router's removal after its copies: wait for the last copies too.
    rt::waitFor([&] { return rt::search("mail/bbrown.nsf", "@All").size() >= stored_.size(); }, 10000, 50);
    std::map<std::string, int> seen;
    std::map<std::string, std::string> unidOf;
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("mail/bbrown.nsf", &h), NOERROR);
    for (NOTEID id : rt::search("mail/bbrown.nsf", "@All")) {
      NOTEHANDLE n = 0;
      if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
      std::string subject = rt::itemText(n, "Subject");
      subject = subject.substr(0, subject.find(' '));
      ++seen[subject];
      OID oid{};
      NSFNoteGetInfo(n, _NOTE_OID, &oid);
      char unid[16];
      std::snprintf(unid, sizeof unid, "%08lx", static_cast<unsigned long>(oid.Note.Innards[0]));
      unidOf[subject] = unid;
      std::string body = bodies(n);
      EXPECT_EQ(body.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << subject;
      EXPECT_EQ(body.find(kEicarBase64), std::string::npos) << subject;
      std::string tmp = dir_.file("../extract.tmp");
      std::string all;  // the attachments in their order: an object's streams follow each other
      for (WORD i = 0;; ++i) {
        BLOCKID b;
        char name[256] = {0};
        if (!MailGetMessageAttachmentInfo(n, i, &b, name, nullptr, nullptr, nullptr, nullptr, nullptr)) break;
        std::remove(tmp.c_str());
        if (NSFNoteExtractFile(n, b, tmp.c_str(), nullptr) != NOERROR) continue;
        std::string c = rt::readFile(tmp);
        all += c;
        EXPECT_EQ(c.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << subject << " " << name;
        EXPECT_EQ(c.find("KIVO-TEST-VIRUS-CLEANABLE"), std::string::npos) << subject << " " << name;
        EXPECT_NE(c, infectedZip_) << subject << " " << name;
      }
      EXPECT_EQ(all.find(crash::eicar()), std::string::npos) << subject << ": in its embedded object";
      EXPECT_EQ(all.find(kCleanableSignature), std::string::npos) << subject << ": in its embedded object";
      NSFNoteClose(n);
    }
    NSFDbClose(h);
    // An event names the mail by the low word of its id, which mails made in
    // the same tick share: told apart by the file, one name per kind.
    std::map<std::string, int> events;
    {
      auto unids = rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_UNID");
      auto files = rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_Infectfilename");
      auto viruses = rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_VirusName");
      for (size_t i = 0; i < unids.size() && i < files.size() && i < viruses.size(); ++i) {
        ++events[unids[i] + " " + files[i] + (files[i] == kObjectEventFile ? " " + viruses[i] : "")];
      }
    }
    // The mails whose whole attachment is infected are quarantined: one
    // copy each, with its quarantine items.
    std::map<std::string, int> copies, complete;
    {
      DBHANDLE q = 0;
      ASSERT_EQ(NSFDbOpen("kvquar.nsf", &q), NOERROR);
      for (NOTEID id : rt::search("kvquar.nsf", "@All")) {
        NOTEHANDLE n = 0;
        if (NSFNoteOpen(q, id, 0, &n) != NOERROR) continue;
        std::string subject = rt::itemText(n, "Subject");
        ++copies[subject];
        if (!rt::itemText(n, "I_Blocktype").empty() && NSFItemIsPresent(n, "QuarantineTime", 14)) ++complete[subject];
        NSFNoteClose(n);
      }
      NSFDbClose(q);
    }
    for (const auto& [subject, infected] : sent_) {
      if (!stored_.count(subject) || !kindOf(subject[0]).quarantined) continue;
      EXPECT_EQ(copies[subject], 1) << subject << " has " << copies[subject] << " quarantine copies";
      EXPECT_EQ(complete[subject], 1) << subject << ": its quarantine copy lacks its quarantine items";
    }
    for (const auto& [subject, infected] : sent_) {
      if (!stored_.count(subject)) {
        EXPECT_EQ(seen[subject], 0) << subject << " was never stored, yet delivered";
        continue;
      }
      EXPECT_EQ(seen[subject], 1) << subject << " delivered " << seen[subject] << " times";
      if (infected && seen[subject]) {
        std::string key = unidOf[subject] + " " + fileOf(subject[0]);
        EXPECT_EQ(events[key], 1) << subject << " has " << events[key] << " events";
      }
    }
  }

  std::string fileOf(char kind) const {
    if (kind == 'm') return "v.com";
    if (kindOf(kind).object) return kObjectEventFile + (" " + kindOf(kind).virus);
    for (const Kind& k : kinds_) {
      if (k.letter == kind) return k.file.substr(k.file.rfind('/') + 1);
    }
    return "";
  }
  Kind kindOf(char letter) const {
    for (const Kind& k : kinds_) {
      if (k.letter == letter) return k;
    }
    return {};
  }

  // The scan task killed at each point over a mail of each kind, held while
  // no task ran, and more that arrive while it runs; started again each time
  // with the next point chosen; at last the whole road is looked at.
  void killAtEach(Road& road, const std::vector<std::string>& points) {
    std::string unreached;
    for (const std::string& p : points) {
      OSSetEnvironmentVariable("NotesSimCrash", p.c_str());
      depositEach();
      noteStored();
      size_t ends = road.scannerEnds();
      ASSERT_TRUE(road.loadScanner()) << p << "\n" << road.console();
      depositEach();  // while the task runs: the hook tells it of these
      bool died = rt::waitFor([&] { return road.scannerEnds() > ends; }, 20000, 20);
      if (!died) {
        unreached += " [" + p + "]";
        OSSetEnvironmentVariable("NotesSimCrash", "");
        road.command("tell vxmscan quit");
        ASSERT_TRUE(rt::waitFor([&] { return road.scannerEnds() > ends; }, 20000)) << road.console();
      }
      EXPECT_TRUE(switchFired("NotesSimCrash")) << p;
    }
    OSSetEnvironmentVariable("NotesSimCrash", "");
    ASSERT_TRUE(road.loadScanner()) << road.console();
    expectRoadWhole(road);
    EXPECT_EQ(unreached, "") << "kill points never reached";
  }

  // Items of the mail task's configuration document set to these texts.
  static void configure(const std::vector<std::pair<const char*, const char*>>& items) {
    auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
    ASSERT_EQ(ids.size(), 1u);
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
    NOTEHANDLE n = 0;
    ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
    for (auto [item, value] : items) NSFItemSetText(n, item, value, static_cast<WORD>(std::strlen(value)));
    EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
    NSFDbClose(h);
  }

  // The subjects in mail.box now (stored by a program killed after its
  // update), added to those that must arrive.
  void noteStored() {
    for (auto& s : rt::texts("mail.box", "@All", "Subject")) stored_.insert(s);
  }

  rt::Installed dir_;
  std::vector<Kind> kinds_;
  std::string infectedZip_;
  int next_ = 0;
  std::vector<std::pair<std::string, bool>> sent_;
  std::set<std::string> stored_;
};

// The scan task killed at each of its steps over a mail of each kind, held
// while no task ran, and more that arrive while it runs; started again each
// time with the next step chosen.
TEST_F(KillPoints, ScanTaskKilledAtEachStepLosesNothingAndPassesNothingInfected) {
  std::vector<std::string> points = {
      {"vxmscan taken 1 MQ_BRISEL_EVENT_QUEUE"},  // a request taken, nothing done yet
      {"vxmscan taken 3 MQ_BRISEL_EVENT_QUEUE"},
      {"vxmscan update 3 kvquar.nsf"},  // the copy's quarantine items not yet written
  };
  // Each step of the quarantine copies (the copy, its origin, its items:
  // three for each of the three quarantined mails of a round), the events
  // (the first three of a run are the task's own status) and the releases.
  struct Steps {
    const char* step;
    int first, last;
    const char* file;
  };
  for (const Steps& st : {Steps{"updated", 1, 9, "kvquar.nsf"}, Steps{"updated", 4, 7, "kvvlog.nsf"},
                          Steps{"update", 1, 5, "mail.box"}, Steps{"updated", 1, 5, "mail.box"}}) {
    for (int n = st.first; n <= st.last; ++n) {
      points.push_back(std::string("vxmscan ") + st.step + " " + std::to_string(n) + " " + st.file);
    }
  }
  Road road(dir_);
  ASSERT_TRUE(road.start()) << road.console();
  killAtEach(road, points);
}

// Mails with an embedded object (infected, clean, cleanable), the task
// killed at each step of the object scan and of what follows it: the object's
// change of the held mail, the copy, the event and the release.
TEST_F(KillPoints, ScanTaskKilledAtEachStepOfAnEmbeddedObjectPassesNothingInfected) {
  configure({{"OleScan", "1"}});
  std::string folder = dir_.file("../objects/");
  writeObject(folder + "o", crash::eicar());
  writeObject(folder + "p", "quarterly figures, embedded\n");
  writeObject(folder + "l", kCleanable);
  kinds_ = {{'o', true, folder + "o", true, true, "Eicar_test_file"},
            {'p', false, folder + "p", false, true},
            {'l', true, folder + "l", false, true, "KVTest.Clean"}};
  std::vector<std::string> points;
  struct Steps {
    const char* step;
    int first, last;
    const char* file;
  };
  for (const Steps& st : {Steps{"update", 1, 4, "mail.box"}, Steps{"updated", 1, 4, "mail.box"},
                          Steps{"updated", 1, 3, "kvquar.nsf"}, Steps{"updated", 4, 5, "kvvlog.nsf"}}) {
    for (int n = st.first; n <= st.last; ++n) {
      points.push_back(std::string("vxmscan ") + st.step + " " + std::to_string(n) + " " + st.file);
    }
  }
  Road road(dir_);
  ASSERT_TRUE(road.start()) << road.console();
  killAtEach(road, points);
}

// The server (router and task) killed right after the router committed a
// group's copies or its removal from the mailbox, started again at once.
TEST_F(KillPoints, ServerKilledAtTheRoutersCommitsDeliversEachMailOnce) {
  const std::vector<const char*> points = {"copied 1", "removed 1", "copied 2"};
  Road road(dir_);
  for (const char* p : points) {
    OSSetEnvironmentVariable("DomsimRouterCrash", p);
    ASSERT_TRUE(road.start()) << road.console();
    ASSERT_TRUE(road.loadScanner()) << road.console();
    depositEach();
    noteStored();
    bool died = rt::waitFor([&] { return !road.alive(); }, 20000, 20);
    EXPECT_TRUE(died) << p << " never reached\n" << road.console();
    road.killAll();
    OSSetEnvironmentVariable("DomsimRouterCrash", "");
  }
  ASSERT_TRUE(road.start()) << road.console();
  ASSERT_TRUE(road.loadScanner()) << road.console();
  expectRoadWhole(road);
}

// The depositing program, with the hook in it, killed as its mail update
// begins (nothing stored) and once it is committed but before the hook's
// after-stage told the task of the mail.
TEST_F(KillPoints, DepositorKilledAroundItsUpdateLeavesNoMailBehind) {
  const std::vector<const char*> points = {"kvdeposit update 1", "kvdeposit updated 1"};
  Road road(dir_);
  ASSERT_TRUE(road.start()) << road.console();
  for (const char* p : points) {
    OSSetEnvironmentVariable("NotesSimCrash", p);
    for (const Kind& k : kinds_) {
      if (k.letter == 'm') continue;  // deposited by domsim, the server's own program name
      EXPECT_FALSE(deposit(k)) << p;  // killed
      OSSetEnvironmentVariable("NotesSimCrash", p);
    }
    OSSetEnvironmentVariable("NotesSimCrash", "");
    noteStored();
  }
  depositEach();
  noteStored();
  ASSERT_TRUE(road.loadScanner()) << road.console();
  expectRoadWhole(road);
}

}  // namespace

// A mail blocked for its virus with a copy kept: the task killed as it
// begins the copy's items and once the mail is removed.  The mail must not
// arrive, and its copy must be whole.
TEST_F(KillPoints, BlockedMailKeepsAWholeCopyWhenTheTaskIsKilledAroundItsRemoval) {
  {
    auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
    ASSERT_EQ(ids.size(), 1u);
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
    NOTEHANDLE n = 0;
    ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
    for (auto [item, value] : {std::pair<const char*, const char*>{"ActionOnVirus", "B"},
                               {"ActionOnInfectedFile", "K"},
                               {"OleScan", "1"}})
      NSFItemSetText(n, item, value, static_cast<WORD>(std::strlen(value)));
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  Road road(dir_);
  ASSERT_TRUE(road.start()) << road.console();
  std::vector<std::string> blocked;
  // An infected file, and an infected embedded object, whose block blocks the mail too.
  writeObject(dir_.file("../objects/o"), crash::eicar());
  const Kind object{'o', true, dir_.file("../objects/o"), true, true, "Eicar_test_file"};
  for (const Kind& k : {kinds_[1], object}) {
    for (const char* p : {"vxmscan update 3 kvquar.nsf", "vxmscan deleted 1 mail.box"}) {
      OSSetEnvironmentVariable("NotesSimCrash", p);
      deposit(k);
      blocked.push_back(sent_.back().first);
      size_t ends = road.scannerEnds();
      ASSERT_TRUE(road.loadScanner()) << p << "\n" << road.console();
      EXPECT_TRUE(rt::waitFor([&] { return road.scannerEnds() > ends; }, 20000, 20)) << p << " never reached";
    }
  }
  OSSetEnvironmentVariable("NotesSimCrash", "");
  ASSERT_TRUE(road.loadScanner()) << road.console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 30000, 50)) << road.console();
  EXPECT_TRUE(rt::search("mail/bbrown.nsf", "@All").empty());
  std::map<std::string, std::string> blockType;  // of each copy, by the mail's subject
  DBHANDLE q = 0;
  ASSERT_EQ(NSFDbOpen("kvquar.nsf", &q), NOERROR);
  for (NOTEID id : rt::search("kvquar.nsf", "@All")) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(q, id, 0, &n) != NOERROR) continue;
    blockType[rt::itemText(n, "Subject")] += rt::itemText(n, "I_Blocktype") + ";";
    NSFNoteClose(n);
  }
  NSFDbClose(q);
  for (const std::string& subject : blocked) {
    EXPECT_EQ(blockType[subject], "CB;") << subject << ": one copy with its block type";
  }
}

namespace {

// One send-window rule for every mail; its window an hour long, closed (it
// starts in two hours) or open (it holds the present).
void setSendWindow(bool open) {
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  auto text = [](NOTEHANDLE n, const char* item, const char* v) {
    NSFItemSetText(n, item, v, static_cast<WORD>(std::strlen(v)));
  };
  NOTEHANDLE n = 0;
  auto rules = rt::search("kvconf.nsf", "Form=\"Filter\"");
  if (rules.empty()) {
    ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
    for (auto [item, value] : {std::pair<const char*, const char*>{"Form", "Filter"},
                               {"ActiveRule", "Y"},
                               {"Filterrule", "5"},
                               {"fromDomain", "*"},
                               {"toDomain", "*"}})
      text(n, item, value);
  } else {
    ASSERT_EQ(NSFNoteOpen(h, rules[0], 0, &n), NOERROR);
  }
  const std::time_t now = std::time(nullptr);
  TIMEDATE from, to;
  TimeFromUnix(open ? now - 3600 : now + 2 * 3600, 0, &from);
  TimeFromUnix(open ? now + 3600 : now + 3 * 3600, 0, &to);
  NSFItemSetTime(n, "SendTime", &from);
  NSFItemSetTime(n, "SendTimeEnds", &to);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  text(n, "Filter_RulesYN", "Y");
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

}  // namespace

// Mails held for their send window, the task killed at each step of the hold
// (the copy into kvtime.nsf, the removal from mail.box) and of the release
// (the copy back into mail.box, the removal from kvtime.nsf), started again
// each time.  Once the window is open every held mail must arrive once,
// scanned, and nothing stay held.
TEST_F(KillPoints, HeldMailsArriveOnceAndScannedWhenTheTaskIsKilledAtEachStepOfHoldAndRelease) {
  // The recipient is told of each infected mail: a mail scanned twice tells twice.
  {
    auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
    ASSERT_EQ(ids.size(), 1u);
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
    NOTEHANDLE n = 0;
    ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
    for (auto [item, value] : {std::pair<const char*, const char*>{"RecepientYN", "1"},
                               {"MessagesRecepientIntern", "A mail to you was changed"}})
      NSFItemSetText(n, item, value, static_cast<WORD>(std::strlen(value)));
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  // The release pass every second instead of every five minutes.
  setenv("NOTESSIM_ADDIN_INTERVALS", "300=1", 1);
  struct Unset {
    ~Unset() { unsetenv("NOTESSIM_ADDIN_INTERVALS"); }
  } unset;
  Road road(dir_);
  ASSERT_TRUE(road.start()) << road.console();
  std::string unreached;
  // One run of the task with the switch set, killed where it says.
  auto run = [&](const std::string& point) {
    OSSetEnvironmentVariable("NotesSimCrash", point.c_str());
    size_t ends = road.scannerEnds();
    EXPECT_TRUE(road.loadScanner()) << point << "\n" << road.console();
    bool died = rt::waitFor([&] { return road.scannerEnds() > ends; }, 15000, 20);
    if (!died) {
      unreached += " [" + point + "]";
      OSSetEnvironmentVariable("NotesSimCrash", "");
      road.command("tell vxmscan quit");
      EXPECT_TRUE(rt::waitFor([&] { return road.scannerEnds() > ends; }, 20000)) << road.console();
    }
    EXPECT_TRUE(switchFired("NotesSimCrash")) << point;
  };
  // Every mail of mail.box held in kvtime.nsf by a task that is not killed.
  auto holdAll = [&] {
    OSSetEnvironmentVariable("NotesSimCrash", "");
    size_t ends = road.scannerEnds();
    ASSERT_TRUE(road.loadScanner()) << road.console();
    EXPECT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000)) << road.console();
    road.command("tell vxmscan quit");
    ASSERT_TRUE(rt::waitFor([&] { return road.scannerEnds() > ends; }, 20000)) << road.console();
  };
  // With the window open: every held mail released and gone on to the router.
  auto releaseAll = [&] {
    OSSetEnvironmentVariable("NotesSimCrash", "");
    size_t ends = road.scannerEnds();
    ASSERT_TRUE(road.loadScanner()) << road.console();
    deposit(kinds_[0]);  // the release waits for a first mail
    noteStored();
    EXPECT_TRUE(rt::waitFor(
        [] { return rt::search("kvtime.nsf", "@All").empty() && rt::search("mail.box", "@All").empty(); }, 20000))
        << road.console();
    road.command("tell vxmscan quit");
    ASSERT_TRUE(rt::waitFor([&] { return road.scannerEnds() > ends; }, 20000)) << road.console();
  };
  struct Cycle {
    std::string hold;     // killed here while the window is closed
    bool settle;          // the rest held by a task run whole before the window opens
    std::string release;  // killed here once the window is open
  };
  // While the window is open one clean mail comes first: its release to the
  // router is mail.box update 1, and the held mails' copies the next ones.
  const std::vector<Cycle> cycles = {
      {"vxmscan update 1 kvtime.nsf", true, "vxmscan update 2 mail.box"},
      {"vxmscan updated 1 kvtime.nsf", true, "vxmscan updated 3 mail.box"},
      {"vxmscan deleted 2 mail.box", true, "vxmscan updated 4 mail.box"},
      {"vxmscan updated 3 kvtime.nsf", true, "vxmscan deleted 1 kvtime.nsf"},
      // Killed once held in kvtime.nsf but not yet taken from mail.box,
      // started again only when the window has opened.
      {"vxmscan updated 2 kvtime.nsf", false, ""},
  };
  for (const Cycle& c : cycles) {
    setSendWindow(false);
    depositEach();
    noteStored();
    run(c.hold);
    if (c.settle) holdAll();
    setSendWindow(true);
    deposit(kinds_[0]);
    noteStored();
    if (!c.release.empty()) run(c.release);
    releaseAll();
  }
  OSSetEnvironmentVariable("NotesSimCrash", "");
  deposit(kinds_[0]);
  noteStored();
  ASSERT_TRUE(road.loadScanner()) << road.console();
  EXPECT_TRUE(rt::waitFor([] { return rt::search("kvtime.nsf", "@All").empty(); }, 30000, 50))
      << rt::texts("kvtime.nsf", "@All", "Subject").size() << " mails still held\n"
      << road.console();
  expectRoadWhole(road);
  // One notice to the recipient for each infected mail: a mail released
  // again after it went on is scanned and told of twice.
  std::map<std::string, int> notices;
  for (auto& s : rt::texts("mail/bbrown.nsf", "@IsAvailable(KIVOnotify)", "Subject")) {
    ++notices[s.substr(s.rfind(' ') + 1)];
  }
  for (const auto& [subject, infected] : sent_) {
    if (infected && stored_.count(subject)) {
      EXPECT_EQ(notices[subject], 1) << subject << " told " << notices[subject] << " times";
    }
  }
  EXPECT_EQ(unreached, "") << "kill points never reached";
}
