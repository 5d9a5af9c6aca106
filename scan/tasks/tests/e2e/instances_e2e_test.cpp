// Several vxmscan instances at once on several router mailboxes: a few
// hundred mixed mails deposited by concurrent programs must come out as one
// instance makes them come out, each once, with the statistics of all
// instances adding up in the server and in the day's document.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "../rt_util.h"

namespace {

using rt::Server;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kCleanable[] = "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer";
const std::vector<std::string> kBoxes = {"mail.box", "mail1.box", "mail2.box"};

void setText(NOTEHANDLE n, const std::string& k, const std::string& v) {
  NSFItemSetText(n, k.c_str(), v.c_str(), static_cast<WORD>(v.size()));
}

void setList(NOTEHANDLE n, const std::string& k, const std::vector<std::string>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == 0) {
      NSFItemCreateTextList(n, k.c_str(), v[0].c_str(), static_cast<WORD>(v[0].size()));
    } else {
      NSFItemAppendTextList(n, k.c_str(), v[i].c_str(), static_cast<WORD>(v[i].size()), TRUE);
    }
  }
}

// A document of kvconf.nsf; its universal id as text.
std::string configDoc(const std::function<void(NOTEHANDLE)>& fill) {
  DBHANDLE h = 0;
  EXPECT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  EXPECT_EQ(NSFNoteCreate(h, &n), NOERROR);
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

// Two rules: mail to Carol is blocked, a *.scr attachment of any mail is
// replaced by the warning picture.
void addRules() {
  std::string scr = configDoc([](NOTEHANDLE n) {
    setText(n, "Form", "GenContentFilter");
    setText(n, "AttachmentYN", "Y");
    setList(n, "AttachmentName", {".WILD. *.scr"});
  });
  configDoc([](NOTEHANDLE n) {
    setText(n, "Form", "Filter");
    setText(n, "ActiveRule", "Y");
    setList(n, "Filterrule", {"0"});
    setText(n, "fromDomain", "nobody-at-all");
    setText(n, "toDomain", "*Carol*");
  });
  configDoc([&](NOTEHANDLE n) {
    setText(n, "Form", "Filter");
    setText(n, "ActiveRule", "Y");
    setList(n, "Filterrule", {"8"});
    setText(n, "fromDomain", "*");
    setText(n, "toDomain", "*");
    setText(n, "Select5", "8");
    setText(n, "attachment", "2");
    setList(n, "RefContent", {scr});
  });
  auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
  ASSERT_EQ(ids.size(), 1u);
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  setText(n, "Filter_RulesYN", "Y");
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

// One kind of mail and what the scan makes of it (the installed
// configuration: clean, else quarantine).
struct Kind {
  const char* name;
  const char* to;
  const char* extension;  // of the one attachment
  std::string content;    // "" = a zip holding the test virus
  bool delivered;
  bool picture;  // delivered with the warning picture in place of the attachment
  int events;
  int copies;  // in kvquar.nsf
  // Counters: KIVOBlockedMails, KIVOQuarantinedFiles, KIVOUnCleanedFiles, KIVODeletedFiles.
  int blocked, quarantined, uncleaned, deleted;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"clean", "Bob Brown", "txt", "quarterly figures\n", true, false, 0, 0, 0, 0, 0, 0},
      {"infected", "Bob Brown", "com", kEicar, true, true, 1, 1, 0, 1, 1, 0},
      {"zipped", "Bob Brown", "zip", "", true, true, 1, 1, 0, 1, 1, 0},
      {"cleanable", "Bob Brown", "bin", kCleanable, true, false, 1, 0, 0, 0, 0, 0},
      {"filtered", "Bob Brown", "scr", "a screen saver that is not one, longer than nothing", true, true, 1, 0, 0, 0,
       0, 1},
      {"blocked", "Carol Clark", "txt", "nothing wrong with it\n", false, false, 1, 0, 1, 0, 0, 0},
  };
  return k;
}

struct Mail {
  const Kind* kind;
  std::string tag;  // subject and attachment base name: unique
  std::string box;
};

// The notes of a database: the subject and the $File names with sizes.
struct Doc {
  std::string subject;
  std::vector<std::string> files;
  std::map<std::string, std::string> items;
};

std::vector<Doc> docs(const std::string& db, const std::vector<const char*>& items = {}) {
  std::vector<Doc> out;
  auto ids = rt::search(db, "@All");
  DBHANDLE h = 0;
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    Doc d;
    d.subject = rt::itemText(n, "Subject");
    for (WORD i = 0;; ++i) {
      BLOCKID b;
      char name[256] = {0};
      DWORD size = 0;
      if (!MailGetMessageAttachmentInfo(n, i, &b, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
      d.files.push_back(std::string(name) + ":" + std::to_string(size));
    }
    for (const char* item : items)
      if (NSFItemIsPresent(n, item, static_cast<WORD>(std::strlen(item)))) d.items[item] = rt::itemText(n, item);
    NSFNoteClose(n);
    out.push_back(d);
  }
  NSFDbClose(h);
  return out;
}

// The tag a subject begins with ("infected-17 [virus found]" -> "infected-17").
std::string tagOf(const std::string& subject) { return subject.substr(0, subject.find(' ')); }

size_t inBoxes() {
  size_t n = 0;
  for (auto& b : kBoxes) n += rt::search(b, "@All").size();
  return n;
}

// The values of the Mail statistics in the server.
std::map<std::string, long> liveStats(Server& srv) {
  std::map<std::string, long> out;
  std::istringstream in(srv.command("show stat Mail"));
  std::string line;
  while (std::getline(in, line)) {
    size_t p = line.find("Mail.KIVO");
    size_t eq = line.find(" = ");
    if (p == std::string::npos || eq == std::string::npos) continue;
    out[line.substr(p + 5, eq - p - 5)] = std::atol(line.c_str() + eq + 3);
  }
  return out;
}

// The statistics documents of kvvlog.nsf, each as its counters.
std::vector<std::map<std::string, long>> statDocs() {
  std::vector<std::map<std::string, long>> out;
  auto ids = rt::search("kvvlog.nsf", "Form=\"KIVOSTATS\"");
  DBHANDLE h = 0;
  if (NSFDbOpen("kvvlog.nsf", &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    std::map<std::string, long> d;
    for (const char* name : {"KIVOProcessedMails", "KIVOBlockedMails", "KIVOQuarantinedFiles", "KIVOUnCleanedFiles",
                             "KIVODeletedFiles", "KIVOTotalScanned", "KIVOAmountMails"})
      if (NSFItemIsPresent(n, name, static_cast<WORD>(std::strlen(name))))
        d[name] = static_cast<long>(NSFItemGetLong(n, name, 0));
    NSFNoteClose(n);
    out.push_back(d);
  }
  NSFDbClose(h);
  return out;
}

// Entries on the held-notes list (while a task holds it open).
size_t heldNotes() {
  MQHANDLE q = 0;
  if (MQOpen("KIVO_BLOCK_QUEUE", 0, &q) != NOERROR) return 0;
  size_t n = MQGetCount(q);
  MQClose(q, 0);
  return n;
}

class Instances : public ::testing::Test {
 protected:
  Instances() : dir(true, {"MAILBOXES=2"}) {}
  void SetUp() override {
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
    for (const char* b : {"mail1.box", "mail2.box"}) ASSERT_EQ(NSFDbCreate(b, DBCLASS_NOTEFILE, FALSE), NOERROR);
    addRules();
    std::string zipDir = dir.file("../zips");
    std::filesystem::create_directories(zipDir);
  }
  void start(int instances) {
    srv = std::make_unique<Server>(dir);
    ASSERT_TRUE(srv->started()) << srv->console();
    for (int i = 1; i <= instances; ++i) ASSERT_TRUE(srv->loadScanner(i)) << srv->console();
  }
  // perKind mails of every kind, spread over the boxes, in mixed order.
  std::vector<Mail> plan(int perKind) {
    std::vector<Mail> out;
    for (int i = 0; i < perKind; ++i)
      for (auto& k : kinds()) {
        Mail m{&k, std::string(k.name) + "-" + std::to_string(i), kBoxes[out.size() % kBoxes.size()]};
        out.push_back(m);
      }
    return out;
  }
  std::string attachment(const Mail& m) {
    std::string p = dir.file("../zips/" + m.tag + "." + m.kind->extension);
    if (m.kind->content.empty()) {
      rt::zipOf(p, {{m.tag + ".com", kEicar}});
    } else {
      rt::writeFile(p, m.kind->content);
    }
    return p;
  }
  // Deposits the mails from `programs` depositing programs at once.
  void send(const std::vector<Mail>& mails, int programs) {
    std::vector<std::string> files;
    for (auto& m : mails) files.push_back(attachment(m));
    std::atomic<size_t> next{0};
    std::vector<std::thread> t;
    for (int p = 0; p < programs; ++p)
      t.emplace_back([&] {
        for (size_t i = next++; i < mails.size(); i = next++) {
          const Mail& m = mails[i];
          rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--box", m.box, "--from", "Alice Adams",
                       "--to", m.kind->to, "--subject", m.tag, "--body", "see the attachment", "--attach", files[i]});
        }
      });
    for (auto& th : t) th.join();
  }
  // Every mail out of the boxes and each delivered one in its mail file.
  bool settled(const std::vector<Mail>& mails) {
    size_t want = 0;
    for (auto& m : mails) want += m.kind->delivered;
    return inBoxes() == 0 && docs("mail/bbrown.nsf").size() >= want;
  }
  // What the task made of each mail, against its kind.
  void check(const std::vector<Mail>& mails) {
    std::string picture = std::to_string(rt::readFile(dir.file("warning.bmp")).size());
    std::map<std::string, std::vector<Doc>> delivered, copies;
    for (const char* db : {"mail/bbrown.nsf", "mail/cclark.nsf"})
      for (auto& d : docs(db)) delivered[tagOf(d.subject)].push_back(d);
    for (auto& d : docs("kvquar.nsf")) copies[tagOf(d.subject)].push_back(d);
    std::map<std::string, int> events;
    for (auto& d : docs("kvvlog.nsf", {"Form", "I_Infectfilename", "I_Actual_Action"})) {
      if (d.items["Form"] != "Events") continue;
      std::string f = d.items["I_Infectfilename"];
      events[f.substr(0, f.find('.'))]++;
    }
    int blockedEvents = 0;
    for (auto& m : mails) {
      SCOPED_TRACE(m.tag + " in " + m.box);
      const Kind& k = *m.kind;
      auto& d = delivered[m.tag];
      ASSERT_EQ(d.size(), k.delivered ? 1u : 0u);
      if (k.delivered) {
        ASSERT_EQ(d[0].files.size(), 1u);
        std::string name = m.tag + "." + k.extension;
        if (k.picture) {
          EXPECT_EQ(d[0].files[0], name + ":" + picture);
        } else {
          EXPECT_EQ(d[0].files[0].substr(0, name.size() + 1), name + ":");
          EXPECT_NE(d[0].files[0], name + ":" + picture);
        }
      }
      EXPECT_EQ(copies[m.tag].size(), static_cast<size_t>(k.copies));
      if (k.delivered) {
        EXPECT_EQ(events[m.tag], k.events);
      } else {
        blockedEvents += k.events;
      }
    }
    EXPECT_EQ(events[""], blockedEvents) << "events of whole mails";
  }
  // The counters every instance added to, in the server and in the day's
  // one document of this server.
  void checkStats(const std::vector<Mail>& mails) {
    std::map<std::string, long> want;
    want["KIVOProcessedMails"] = static_cast<long>(mails.size());
    for (auto& m : mails) {
      want["KIVOBlockedMails"] += m.kind->blocked;
      want["KIVOQuarantinedFiles"] += m.kind->quarantined;
      want["KIVOUnCleanedFiles"] += m.kind->uncleaned;
      want["KIVODeletedFiles"] += m.kind->deleted;
    }
    auto live = liveStats(*srv);
    for (auto& [name, value] : want) EXPECT_EQ(live[name], value) << name << "\n" << srv->command("show stat Mail");
    auto docsNow = statDocs();
    ASSERT_EQ(docsNow.size(), 1u);
    for (auto& [name, value] : want) EXPECT_EQ(docsNow[0][name], value) << name;
    for (const char* name : {"KIVOTotalScanned", "KIVOAmountMails"}) EXPECT_EQ(docsNow[0][name], live[name]) << name;
  }
  // Stops every instance; each writes the statistics as it ends.
  void quitScanners(int loaded) {
    srv->command("tell vxmscan quit");
    ASSERT_TRUE(rt::waitFor(
        [&] {
          std::string c = srv->console();
          int ended = 0;
          for (size_t p = c.find("Task VXMSCAN ended ("); p != std::string::npos;
               p = c.find("Task VXMSCAN ended (", p + 1))
            ++ended;
          return ended >= loaded;
        },
        30000))
        << srv->console();
  }
  rt::Installed dir;
  std::unique_ptr<Server> srv;
};

TEST_F(Instances, MixedMailsOnSeveralMailboxesComeOutAsFromOneInstance) {
  start(3);
  auto mails = plan(40);
  send(mails, 4);
  ASSERT_TRUE(rt::waitFor([&] { return settled(mails); }, 90000)) << srv->console();
  check(mails);
  EXPECT_EQ(heldNotes(), 0u);
  quitScanners(3);
  checkStats(mails);
}

// Instances come and go while mails arrive: a third one loaded beside two
// that are counting, then all told to quit with mails still coming and two
// loaded again. No count made before a load is lost, and no mail is left
// held or handled twice.
TEST_F(Instances, InstancesLoadedAndStoppedWhileMailsArriveLoseNothing) {
  start(2);
  auto mails = plan(30);
  const size_t half = mails.size() / 2;
  std::vector<Mail> first(mails.begin(), mails.begin() + half), second(mails.begin() + half, mails.end());
  std::thread sender([&] { send(first, 3); });
  // Once the first instances have counted some of them.
  ASSERT_TRUE(rt::waitFor([&] { return liveStats(*srv)["KIVOProcessedMails"] >= 20; }, 60000)) << srv->console();
  EXPECT_TRUE(srv->loadScanner(3)) << srv->console();
  sender.join();
  ASSERT_TRUE(rt::waitFor([&] { return settled(first); }, 60000)) << srv->console();
  sender = std::thread([&] { send(second, 3); });
  ASSERT_TRUE(rt::waitFor([&] { return liveStats(*srv)["KIVOProcessedMails"] >= static_cast<long>(half) + 20; },
                          60000))
      << srv->console();
  quitScanners(3);
  sender.join();
  // What came meanwhile waits held in the boxes for the next instances.
  ASSERT_TRUE(srv->loadScanner(4)) << srv->console();
  ASSERT_TRUE(srv->loadScanner(5)) << srv->console();
  ASSERT_TRUE(rt::waitFor([&] { return settled(mails); }, 60000)) << srv->console();
  check(mails);
  EXPECT_EQ(heldNotes(), 0u);
  quitScanners(5);
  checkStats(mails);
}

// Instances loaded together, as a server starts its tasks: they share one
// statistics document of the day.
TEST_F(Instances, InstancesLoadedTogetherKeepOneDocumentOfTheDay) {
  srv = std::make_unique<Server>(dir);
  ASSERT_TRUE(srv->started()) << srv->console();
  for (int i = 0; i < 3; ++i) srv->command("load vxmscan");
  ASSERT_TRUE(srv->loadScanner(4)) << srv->console();
  auto mails = plan(5);
  send(mails, 3);
  ASSERT_TRUE(rt::waitFor([&] { return settled(mails); }, 60000)) << srv->console();
  check(mails);
  quitScanners(4);
  checkStats(mails);
}

// One mail taken by two instances at the same moment: the first has taken
// the hook's request but not yet put the mail on the held-notes list when a
// second one starts, whose pass over held mails queues the mail again and
// takes that request. Both put it on the list before either looks whether
// another one holds it, and both look before either takes its entry away
// (the stand-in's NotesSimPause lines them up), so both find the other
// there. One of them scans it then: the mail does not wait for the next pass
// over held mails, five minutes away.
TEST_F(Instances, AMailTakenByTwoInstancesAtOnceIsScannedByOneOfThem) {
  const rt::Pause beforePut(dir.file("../before-put")), afterPut(dir.file("../after-put")),
      lookedUp(dir.file("../looked-up"));
  OSSetEnvironmentVariable("NotesSimPause", ("vxmscan put 1 " + beforePut.dir() + " KIVO_BLOCK_QUEUE,vxmscan queued 1 " +
                                             afterPut.dir() + " KIVO_BLOCK_QUEUE")
                                                .c_str());
  start(1);
  const std::vector<Mail> mails = {{&kinds()[0], "together-0", "mail.box"}};
  send(mails, 1);
  ASSERT_TRUE(beforePut.reached(1)) << srv->console();
  ASSERT_TRUE(srv->loadScanner(2)) << srv->console();
  ASSERT_TRUE(beforePut.reached(2)) << srv->console();
  beforePut.release();
  ASSERT_TRUE(afterPut.reached(2)) << srv->console();
  // Each one's next look through the list is the one for another holder.
  OSSetEnvironmentVariable("NotesSimPause", ("vxmscan scanned 1 " + lookedUp.dir() + " KIVO_BLOCK_QUEUE").c_str());
  afterPut.release();
  ASSERT_TRUE(lookedUp.reached(2)) << srv->console();
  OSSetEnvironmentVariable("NotesSimPause", "");
  lookedUp.release();
  ASSERT_TRUE(rt::waitFor([&] { return settled(mails); }, 60000)) << srv->console();
  check(mails);
  EXPECT_EQ(heldNotes(), 0u);
  quitScanners(2);
  checkStats(mails);
}

}  // namespace
