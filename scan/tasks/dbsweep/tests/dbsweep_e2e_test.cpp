// dbsweep, psweep and replguard as real programs on an installed data
// directory: what they do with infected documents, their history, the
// router mailbox branch, sealed documents and documents written by other
// processes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "../../../../testing/compound_file.h"
#include "cdbuild.h"
#include "dbscan_util.h"

namespace {

using dbt::attachmentNames;
using dbt::attachments;
using dbt::configure;
using dbt::countEicar;
using dbt::deposit;
using dbt::eicar;

class Dbsweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, d_.installRc()) << d_.installOut();
    tmp_ = d_.path() + "/../t";
    std::filesystem::create_directories(tmp_);
  }
  int sweep(const std::vector<std::string>& dbs, const char* program = "dbsweep") {
    std::vector<std::string> args{rt::binDir() + "/" + program};
    for (auto& db : dbs) args.push_back(db);
    int rc = -1;
    out_ = rt::capture(args, &rc);
    return rc;
  }
  size_t count(const std::string& db, const std::string& formula) { return rt::search(db, formula).size(); }
  std::string item(const std::string& db, NOTEID id, const char* name) {
    DBHANDLE h = 0;
    std::string v;
    if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return v;
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) == NOERROR) {
      v = rt::itemText(n, name);
      NSFNoteClose(n);
    }
    NSFDbClose(h);
    return v;
  }
  rt::Installed d_;
  std::string tmp_;
  std::string out_;
};

// A warning mail with the virus-warning subject waits in mail.box.
size_t warnings(const std::string& subjectPart) {
  size_t n = 0;
  for (auto& s : rt::texts("mail.box", "@All", "Subject"))
    if (s.find(subjectPart) != std::string::npos) ++n;
  return n;
}

// The owner mail goes to the one the document's Owner item names.
void ownerByItem() {
  DBHANDLE conf = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen("kvconf.nsf", &conf));
  NOTEHANDLE a = 0;
  ASSERT_EQ(NOERROR, NSFNoteCreate(conf, &a));
  WORD cls = NOTE_CLASS_FILTER;
  NSFNoteSetInfo(a, _NOTE_CLASS, &cls);
  NSFItemSetText(a, "$TITLE", "GetProfName", 11);
  NSFItemSetText(a, "$Formula", "Owner", 5);
  ASSERT_EQ(NOERROR, NSFNoteUpdate(a, 0));
  NSFNoteClose(a);
  NSFDbClose(conf);
}

TEST_F(Dbsweep, ActsOnInfectedDocumentsNotifiesAndEnds) {
  dbt::createDb("mail/user1.nsf");
  NOTEID clean = deposit("mail/user1.nsf", tmp_, "clean", {{"notes.txt", "nothing here"}});
  NOTEID bad = deposit("mail/user1.nsf", tmp_, "bad", {{"eicar.com", eicar()}, {"readme.txt", "fine"}});
  ASSERT_TRUE(clean && bad);
  configure("OnDemand", {{"ActionOnVirus", "D"}, {"AdminYN", "1"}, {"MessagesUserGroup", "Kivo Admin"},
                         {"MessagesAdmin", "A virus was found"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;

  auto files = attachments("mail/user1.nsf", bad, tmp_);
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(0, countEicar(files));
  EXPECT_NE(files.end(), std::find(files.begin(), files.end(), "fine"));
  EXPECT_EQ((std::vector<std::string>{"nothing here"}), attachments("mail/user1.nsf", clean, tmp_));
  EXPECT_EQ(1u, count("kvvlog.nsf", "Form = \"Events\""));
  EXPECT_EQ(1u, warnings("virus warning")) << out_;
  EXPECT_NE(std::string::npos, out_.find("'mail/user1.nsf'")) << out_;
}

// The console reads as text: a blank between a message and the name or number
// after it, and a failure on one line with the task, the database and why.
TEST_F(Dbsweep, ConsoleLinesNameTaskDatabaseAndReason) {
  dbt::createDb("mail/user1.nsf");
  ASSERT_TRUE(deposit("mail/user1.nsf", tmp_, "clean", {{"notes.txt", "nothing here"}}));
  // A database cut short: its first pages are there, the rest is not.
  std::filesystem::copy_file(d_.file("names.nsf"), d_.file("cut.nsf"));
  std::filesystem::resize_file(d_.file("cut.nsf"), std::filesystem::file_size(d_.file("cut.nsf")) / 3);
  configure("OnDemand", {{"ActionOnVirus", "D"}});
  sweep({"mail/user1.nsf", "cut.nsf"});
  EXPECT_NE(std::string::npos, out_.find("Kivo Database Scanner: pattern files, version 6.510.1001\n")) << out_;
  EXPECT_NE(std::string::npos, out_.find("Kivo Database Scanner: scanning database 'mail/user1.nsf'\n")) << out_;
  EXPECT_TRUE(std::regex_search(out_, std::regex("Kivo Database Scanner: [^\n]* 'cut\\.nsf': Database is damaged\n")))
      << out_;
  EXPECT_EQ(std::string::npos, out_.find(" cut.nsf\n")) << out_;
  EXPECT_EQ(std::string::npos, out_.find("Cannot allocate space")) << out_;
}

TEST_F(Dbsweep, LoadedByTheServerEndsByItself) {
  dbt::createDb("mail/user1.nsf");
  NOTEID bad = deposit("mail/user1.nsf", tmp_, "bad", {{"eicar.com", eicar()}});
  configure("OnDemand", {{"ActionOnVirus", "Q"}});
  std::string out = d_.path() + "/serve.out";
  pid_t pid = rt::spawnTied({rt::binDir() + "/domsim", "serve", "--data", d_.path()}, out, false);
  ASSERT_GT(pid, 0);
  auto console = [&](const std::string& cmd) { return rt::capture({rt::binDir() + "/domsim", "console", "--data", d_.path(), cmd}); };
  ASSERT_TRUE(rt::waitFor([&] {
    MQHANDLE q = 0;
    if (MQOpen("DOMSIM$CONSOLE", 0, &q) != NOERROR) return false;
    MQClose(q, 0);
    return true;
  }));
  console("load dbsweep mail/user1.nsf");
  bool ended = rt::waitFor([&] { return dbt::consoleLog(d_).find("DBSWEEP ended") != std::string::npos; }, 20000);
  console("quit");
  int st = 0;
  rt::waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20000);
  ASSERT_TRUE(ended) << dbt::consoleLog(d_);
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", bad, tmp_)));
  EXPECT_EQ(1u, count("kvquar.nsf", "@All"));
}

TEST_F(Dbsweep, OwnerMailGoesToTheUserTheAgentNames) {
  {
    DBHANDLE conf = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("kvconf.nsf", &conf));
    NOTEHANDLE a = 0;
    ASSERT_EQ(NOERROR, NSFNoteCreate(conf, &a));
    WORD cls = NOTE_CLASS_FILTER;
    NSFNoteSetInfo(a, _NOTE_CLASS, &cls);
    NSFItemSetText(a, "$TITLE", "GetProfName", 11);
    NSFItemSetText(a, "$Formula", "Owner", 5);
    ASSERT_EQ(NOERROR, NSFNoteUpdate(a, 0));
    NSFNoteClose(a);
    NSFDbClose(conf);
  }
  NOTEID bad = deposit("mail/aadams.nsf", tmp_, "bad", {{"eicar.com", eicar()}});
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("mail/aadams.nsf", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteOpen(h, bad, 0, &n));
    NSFItemSetText(n, "Owner", "Alice Adams", 11);
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  configure("OnDemand", {{"ActionOnVirus", "D"}, {"RecepientYN", "1"}, {"MessagesRecepientIntern", "Your database"}});
  ASSERT_EQ(0, sweep({"mail/aadams.nsf"})) << out_;
  bool toAlice = false;
  for (auto& s : rt::texts("mail.box", "@All", "SendTo"))
    if (s.find("Alice") != std::string::npos) toAlice = true;
  EXPECT_TRUE(toAlice) << out_;
}

TEST_F(Dbsweep, TwoInfectedAttachmentsQuarantinedOnce) {
  dbt::createDb("mail/user1.nsf");
  NOTEID bad = deposit("mail/user1.nsf", tmp_, "two", {{"a.com", eicar()}, {"b.com", eicar()}});
  configure("OnDemand", {{"ActionOnVirus", "Q"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  auto files = attachments("mail/user1.nsf", bad, tmp_);
  EXPECT_EQ(2u, files.size());
  EXPECT_EQ(0, countEicar(files));
  EXPECT_EQ(1u, count("kvquar.nsf", "@All"));
  EXPECT_EQ(2u, count("kvvlog.nsf", "Form = \"Events\""));
}

// The clean action on an infected attachment: the file goes back cleaned
// only when the cleaner reports it clean; otherwise ActionOnNonClean decides.
TEST_F(Dbsweep, CleanActionKeepsOnlyWhatTheCleanerReportsClean) {
  const std::string cleanable = "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer";
  struct Case {
    const char* name;
    std::string content;
    const char* failOpen;  // the engine's file opens fail: the file cannot be classified (it is scanned in memory)
    const char* code;
    int message;
    bool stillInfected;
  } cases[] = {
      {"cleaned", cleanable, "", "AA", 104, false},
      {"not cleanable", eicar(), "", "AP", 100, true},
      {"not classified", cleanable, "0:-97", "AP", 100, true},
  };
  size_t before = 0;
  std::map<std::string, int> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/clean" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = deposit(db, tmp_, "to clean", {{"payload.com", c.content}});
    configure("OnDemand", {{"ActionOnVirus", "A"},
                           {"ActionOnNonClean", "P"},
                           {"ZipCleaningYN", "Y"},
                           {"MailNotInfected", "cleaned"}});
    if (*c.failOpen) setenv("QORE_FAIL_OPEN", c.failOpen, 1);
    ASSERT_EQ(0, sweep({db})) << out_;
    unsetenv("QORE_FAIL_OPEN");
    auto files = attachments(db, id, tmp_);
    ASSERT_EQ(1u, files.size());
    if (c.stillInfected) {
      EXPECT_EQ(c.content, files[0]);
    } else {
      EXPECT_EQ(std::string::npos, files[0].find("KIVO-TEST-VIRUS-CLEANABLE")) << files[0];
      EXPECT_NE(std::string::npos, dbt::consoleLog(d_).find(dbt::msgText(4010)));
    }
    EXPECT_EQ(1u, attachmentNames(db, id).size());
    EXPECT_EQ("payload.com", attachmentNames(db, id)[0]);
    auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
    auto texts = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Aktion");
    // The event log is shared by the cases: the counts add up.
    ASSERT_EQ(before + 1, codes.size()) << out_;
    int same = ++seen[c.code];
    EXPECT_EQ(same, std::count(codes.begin(), codes.end(), c.code));
    EXPECT_EQ(same, std::count(texts.begin(), texts.end(), dbt::msgText(c.message)));
    before = codes.size();
  }
}

// An attachment whose name is longer than the 254 bytes kept of it is named
// by whole characters wherever that name goes: the warning picture put in its
// place, its event document and the notification.
TEST_F(Dbsweep, ALongAttachmentNameIsCutBetweenCharacters) {
  dbt::createDb("mail/user1.nsf");
  std::string name;
  for (int i = 0; i < 85; ++i) name += "日";  // 255 bytes, and three bytes a character in LMBCS too
  NOTEID id = deposit("mail/user1.nsf", tmp_, "long name", {{name, eicar()}});
  ASSERT_TRUE(id);
  configure("OnDemand", {{"ActionOnVirus", "D"}, {"AdminYN", "1"}, {"MessagesUserGroup", "Kivo Admin"},
                         {"MessagesAdmin", "A virus was found"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  std::string kept;
  for (int i = 0; i < 84; ++i) kept += rt::lmbcs("日");
  EXPECT_EQ(attachmentNames("mail/user1.nsf", id), std::vector<std::string>{kept});
  EXPECT_EQ(rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Infectfilename"), std::vector<std::string>{kept});
  size_t told = 0;
  for (const std::string& body : dbt::bodies("mail.box")) {
    size_t at = body.find(kept);
    if (at == std::string::npos) continue;
    ++told;
    EXPECT_EQ(body[at + kept.size()], ' ');
  }
  EXPECT_EQ(told, 1u);
}

// A macro virus that stripping removes is cleaned quietly: the document is
// stripped, no event document is written and the group gets no mail.
TEST_F(Dbsweep, StrippedMacroVirusIsCleanedWithoutEventOrWarning) {
  std::string doc = rt::readFile(rt::srcDir() + "/platform/qore/tests/fixtures/macro.doc");
  ASSERT_FALSE(doc.empty());
  dbt::createDb("mail/macro.nsf");
  NOTEID id = deposit("mail/macro.nsf", tmp_, "macro", {{"report.doc", doc}});
  configure("OnDemand", {{"ActionOnVirus", "A"},
                         {"ActionOnNonClean", "P"},
                         {"MacroStrip", "1"},
                         {"AdminYN", "1"},
                         {"MessagesUserGroup", "Kivo Admin"},
                         {"MessagesAdmin", "A virus was found"}});
  ASSERT_EQ(0, sweep({"mail/macro.nsf"})) << out_;
  auto files = attachments("mail/macro.nsf", id, tmp_);
  ASSERT_EQ(1u, files.size());
  EXPECT_NE(doc, files[0]);
  EXPECT_EQ(0u, count("kvvlog.nsf", "Form = \"Events\"")) << out_;
  EXPECT_EQ(0u, warnings("virus warning")) << out_;
  // Scanned again as it is now, the stripped document is clean.
  dbt::createDb("mail/again.nsf");
  deposit("mail/again.nsf", tmp_, "again", {{"report.doc", files[0]}});
  configure("OnDemand", {{"ActionOnVirus", "P"}, {"MacroStrip", ""}});
  ASSERT_EQ(0, sweep({"mail/again.nsf"})) << out_;
  EXPECT_EQ(0u, count("kvvlog.nsf", "Form = \"Events\"")) << out_;
}

// A memo with one embedded OLE object (a storage attachment listing a single
// stream that holds the whole macro document) next to a plain infected file.
NOTEID oleMemo(const std::string& db, const std::string& doc) {
  DBHANDLE h = 0;
  NOTEID id = 0;
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return 0;
  NOTEHANDLE n = 0;
  if (NSFNoteCreate(h, &n) == NOERROR) {
    NSFItemSetText(n, "Form", "Memo", 4);
    std::string info(80, '\0');
    std::memcpy(&info[OLEOBJINFO_STORAGE_OFFSET], "STG00001", 8);
    NSFItemAppend(n, 0, "$OLEOBJINFO", 11, TYPE_COMPOSITE, info.data(), 80);
    auto attach = [&](const std::string& name, const std::string& data) {
      BLOCKID b;
      NSFNoteAttachMemory(n, "$File", 5, data.data(), static_cast<DWORD>(data.size()), name.c_str(), 0, &b);
    };
    attach("STG00001", std::string(32, '\x01') + "STG00001a" + std::string(1, '\0'));
    attach("STG00001a", doc);
    attach("eicar.com", eicar());
    if (NSFNoteUpdate(n, 0) == NOERROR) NSFNoteGetInfo(n, _NOTE_ID, &id);
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return id;
}

// The object is judged as one document; its stream is not scanned again as an
// attachment, the plain attachment still is.
TEST_F(Dbsweep, EmbeddedOleObjectIsScannedOnceAsAnObject) {
  std::string doc = rt::readFile(rt::srcDir() + "/platform/qore/tests/fixtures/macro.doc");
  ASSERT_FALSE(doc.empty());
  struct Case {
    const char* action;
    bool streamKept;
  };
  for (const Case& c : {Case{"P", true}, Case{"D", false}}) {
    SCOPED_TRACE(c.action);
    // The event log is shared by the cases: its counts add up.
    std::string db = std::string("mail/ole") + c.action + ".nsf";
    dbt::createDb(db);
    NOTEID id = oleMemo(db, doc);
    ASSERT_NE(0u, id);
    size_t before = count("kvvlog.nsf", "Form = \"Events\"");
    configure("OnDemand", {{"ActionOnVirus", c.action}, {"OleScan", "1"}, {"MacroStrip", ""}});
    ASSERT_EQ(0, sweep({db})) << out_;
    // One event for the object, one for eicar.com: the stream is not a third.
    EXPECT_EQ(before + 2, count("kvvlog.nsf", "Form = \"Events\"")) << out_;
    auto names = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Infectfilename");
    EXPECT_EQ(c.streamKept ? 1 : 2, std::count(names.begin(), names.end(), "eicar.com"));
    EXPECT_EQ(0, std::count(names.begin(), names.end(), "STG00001a")) << "the stream is judged as part of its object";
    auto files = attachments(db, id, tmp_);
    EXPECT_EQ(c.streamKept, std::find(files.begin(), files.end(), doc) != files.end());
    EXPECT_EQ(c.streamKept ? 1 : 0, countEicar(files));
  }
}

// An object the engine could not scan as one document is not clean: its
// streams are judged as attachments, unscannable with the group's action.
TEST_F(Dbsweep, EmbeddedOleObjectTheEngineCouldNotScanIsUnscannableNotClean) {
  std::string doc = rt::readFile(rt::srcDir() + "/platform/qore/tests/fixtures/macro.doc");
  ASSERT_FALSE(doc.empty());
  struct Case {
    const char* action;
    const char* code;
    bool streamKept;
  };
  for (const Case& c : {Case{"P", "UP", true}, Case{"D", "UD", false}}) {
    SCOPED_TRACE(c.action);
    std::string db = std::string("mail/oleu") + c.action + ".nsf";
    dbt::createDb(db);
    NOTEID id = oleMemo(db, doc);
    ASSERT_NE(0u, id);
    configure("OnDemand", {{"ActionOnVirus", "P"}, {"OleScan", "1"}, {"MacroStrip", ""}, {"KVSCANMEM#", "0"},
                           {"USOtherYN", "Y"}, {"USActionOther", c.action}});
    setenv("QORE_FAIL_OPEN", "0:-94", 1);  // read by the engine only
    int rc = sweep({db});
    unsetenv("QORE_FAIL_OPEN");
    ASSERT_EQ(0, rc) << out_;
    auto names = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Infectfilename");
    auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
    ASSERT_EQ(names.size(), codes.size());
    // The event log is shared by the cases; their action codes differ.
    size_t told = 0;
    for (size_t i = 0; i < names.size(); ++i) told += names[i] == "STG00001a" && codes[i] == c.code;
    EXPECT_EQ(1u, told) << out_;
    auto files = attachments(db, id, tmp_);
    EXPECT_EQ(c.streamKept, std::find(files.begin(), files.end(), doc) != files.end());
  }
}

// A memo with one embedded object whose document lies in three streams, cut
// where no stream alone holds a virus; seals: $SealData items of its own;
// missing: a stream its storage names after them that the memo lacks.
struct SplitObject {
  NOTEID id = 0;
  std::string pieces[3];
};
SplitObject splitObjectMemo(const std::string& db, const std::string& doc, int seals = 0,
                            const char* missing = nullptr) {
  SplitObject o;
  size_t half = 4 + (doc.size() - 4) / 2;
  o.pieces[0] = doc.substr(0, 4);
  o.pieces[1] = doc.substr(4, half - 4);
  o.pieces[2] = doc.substr(half);
  DBHANDLE h = 0;
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return o;
  NOTEHANDLE n = 0;
  if (NSFNoteCreate(h, &n) == NOERROR) {
    NSFItemSetText(n, "Form", "Memo", 4);
    std::string info(80, '\0');
    std::memcpy(&info[OLEOBJINFO_STORAGE_OFFSET], "STG00001", 8);
    NSFItemAppend(n, 0, "$OLEOBJINFO", 11, TYPE_COMPOSITE, info.data(), 80);
    for (int i = 0; i < seals; ++i) NSFItemAppend(n, 0, "$SealData", 9, TYPE_TEXT, "seal", 4);
    auto attach = [&](const std::string& name, const std::string& data) {
      BLOCKID b;
      NSFNoteAttachMemory(n, "$File", 5, data.data(), static_cast<DWORD>(data.size()), name.c_str(), 0, &b);
    };
    std::string list = std::string(32, '\x01');
    for (const char* s : {"STG00001a", "STG00001b", "STG00001c"}) list += std::string(s) + std::string(1, '\0');
    if (missing) list += std::string(missing) + std::string(1, '\0');
    attach("STG00001", list);
    attach("STG00001a", o.pieces[0]);
    attach("STG00001b", o.pieces[1]);
    attach("STG00001c", o.pieces[2]);
    if (NSFNoteUpdate(n, 0) == NOERROR) NSFNoteGetInfo(n, _NOTE_ID, &o.id);
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return o;
}

// How many of the object's streams the document still holds as they were.
size_t piecesKept(const std::vector<std::string>& files, const SplitObject& o) {
  size_t kept = 0;
  for (int i = 1; i < 3; ++i) kept += std::count(files.begin(), files.end(), o.pieces[i]) > 0;
  return kept;
}

// An infected object the engine cannot judge whole (its document damaged,
// each stream alone clean), or beside two $SealData items on a document that
// is not sealed: it ends found or unscannable, never kept as clean.
TEST_F(Dbsweep, EmbeddedObjectThatSlipsByItsScanIsNeverKeptAsClean) {
  std::string infected = kvtest::compoundFile({{"Contents", eicar()}});
  struct Case {
    const char* what;
    std::string doc;
    int seals;
    const char* codes;  // of its events, in order
    const char* missing = nullptr;
    const char* blocked = nullptr;  // a file of the task that cannot be written: a folder stands there
  };
  const std::vector<Case> cases = {
      {"whole", infected, 0, "DD"},
      {"cut short", infected.substr(0, 512 * 5), 0, "UDUDUD"},
      {"beside two $SealData items", infected, 2, "DD"},
      {"named with a stream it lacks", infected, 0, "UDUDUD", "STG00001d"},
      {"a stream not written to the task's folder", infected, 0, "UDUDUD", nullptr, "kvole2"},
      {"its storage not written to the task's folder", infected, 0, "UDUDUD", nullptr, "kvole0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string db = "mail/slip" + std::to_string(&c - &cases[0]) + ".nsf";
    dbt::createDb(db);
    SplitObject o = splitObjectMemo(db, c.doc, c.seals, c.missing);
    ASSERT_NE(0u, o.id);
    // A folder where the task would write the file; the task's own folder
    // below the configured one is that of its instance.
    std::vector<std::string> planted;
    for (const char* slot : {"", "0/", "1/", "2/"}) {
      if (!c.blocked) break;
      planted.push_back(d_.path() + "/kvtemp/" + slot + c.blocked);
      std::filesystem::remove_all(planted.back());
      std::filesystem::create_directories(planted.back());
    }
    size_t before = count("kvvlog.nsf", "Form = \"Events\"");
    configure("OnDemand", {{"ActionOnVirus", "D"}, {"OleScan", "1"}, {"MacroStrip", ""}, {"USOtherYN", "Y"},
                           {"USActionOther", "D"}});
    ASSERT_EQ(0, sweep({db})) << out_;
    EXPECT_EQ(0u, piecesKept(attachments(db, o.id, tmp_), o)) << out_;
    auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
    std::string told;
    for (size_t i = before; i < codes.size(); ++i) told += codes[i];
    EXPECT_EQ(c.codes, told) << out_;
    for (const std::string& p : planted) std::filesystem::remove_all(p);
  }
}

// An infected object whose streams cannot be taken out stays in its document
// as stored, its event does not tell it removed, and the failure keeps the
// history: the next scan, the streams detachable again, takes them out.
TEST_F(Dbsweep, EmbeddedObjectWhoseStreamsCannotBeTakenOutKeepsTheHistory) {
  struct Case {
    const char* onVirus;
    const char* onNonClean;
  };
  for (const Case& c : {Case{"D", "P"}, Case{"Q", "P"}, Case{"A", "D"}, Case{"A", "Q"}}) {
    std::string name = std::string(c.onVirus) + c.onNonClean;
    SCOPED_TRACE(name);
    std::string db = "mail/stuck" + name + ".nsf";
    dbt::createDb(db);
    SplitObject o = splitObjectMemo(db, kvtest::compoundFile({{"Contents", eicar()}}));
    ASSERT_NE(0u, o.id);
    configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", c.onVirus}, {"ActionOnNonClean", c.onNonClean},
                           {"OleScan", "1"}, {"MacroStrip", ""}});
    auto history = [] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size(); };
    size_t scanned = history();
    size_t before = count("kvvlog.nsf", "Form = \"Events\"");
    setenv("NOTESSIM_FAIL_DETACH", "546", 1);  // read by the stand-in only
    int rc = sweep({db});
    unsetenv("NOTESSIM_FAIL_DETACH");
    EXPECT_NE(0, rc) << out_;
    EXPECT_EQ(2u, piecesKept(attachments(db, o.id, tmp_), o));
    auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
    ASSERT_EQ(before + 1, codes.size()) << out_;
    EXPECT_EQ('P', codes.back()[1]) << codes.back();
    EXPECT_EQ(scanned, history());

    ASSERT_EQ(0, sweep({db})) << out_;
    EXPECT_EQ(0u, piecesKept(attachments(db, o.id, tmp_), o));
    EXPECT_EQ(scanned + 1, history());
  }
}

// An infected object to be quarantined stays in its document as stored when
// its quarantine copy cannot be stored: taken out, it would be gone for
// good. The failure keeps the history; the next scan, with the quarantine
// database back, quarantines it.
TEST_F(Dbsweep, EmbeddedObjectWithoutItsQuarantineCopyStaysInTheDocument) {
  struct Case {
    const char* onVirus;
    const char* onNonClean;
    const char* code;  // of its event while the copy cannot be stored
  };
  const std::string quar = d_.file("kvquar.nsf");
  auto history = [] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size(); };
  for (const Case& c : {Case{"Q", "P", "QP"}, Case{"A", "Q", "AP"}}) {
    SCOPED_TRACE(c.code);
    std::string db = std::string("mail/oleq") + c.onVirus + ".nsf";
    dbt::createDb(db);
    SplitObject o = splitObjectMemo(db, kvtest::compoundFile({{"Contents", eicar()}}));
    ASSERT_NE(0u, o.id);
    configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", c.onVirus}, {"ActionOnNonClean", c.onNonClean},
                           {"OleScan", "1"}, {"MacroStrip", ""}});
    size_t scanned = history();
    for (const char* ext : {"", "-wal", "-shm"}) std::remove((quar + ext).c_str());
    rt::writeFile(quar, std::string(8192, 'x'));
    EXPECT_NE(0, sweep({db})) << out_;
    EXPECT_EQ(2u, piecesKept(attachments(db, o.id, tmp_), o));
    auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(c.code, codes.back());
    EXPECT_EQ(scanned, history());

    for (const char* ext : {"", "-wal", "-shm"}) std::remove((quar + ext).c_str());
    ASSERT_EQ(NOERROR, NSFDbCreate("kvquar.nsf", DBCLASS_NOTEFILE, FALSE));
    ASSERT_EQ(0, sweep({db})) << out_;
    EXPECT_EQ(0u, piecesKept(attachments(db, o.id, tmp_), o));
    EXPECT_EQ(1u, count("kvquar.nsf", "@All"));
    EXPECT_EQ(scanned + 1, history());
  }
}

// A document whose infected object was taken out but that could not be
// saved still holds the object: the failure keeps the history, and the next
// scan takes it out.
TEST_F(Dbsweep, EmbeddedObjectOfADocumentThatCouldNotBeSavedKeepsTheHistory) {
  dbt::createDb("mail/olesave.nsf");
  SplitObject o = splitObjectMemo("mail/olesave.nsf", kvtest::compoundFile({{"Contents", eicar()}}));
  ASSERT_NE(0u, o.id);
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}, {"OleScan", "1"}, {"MacroStrip", ""}});
  auto history = [] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size(); };
  std::string fault = "update:1:0x0226:" + std::to_string(o.id) + ":mail/olesave.nsf";
  setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);  // read by the stand-in only
  int rc = sweep({"mail/olesave.nsf"});
  unsetenv("NOTESSIM_FAIL_NOTE");
  EXPECT_NE(0, rc) << out_;
  EXPECT_EQ(2u, piecesKept(attachments("mail/olesave.nsf", o.id, tmp_), o));
  EXPECT_EQ(0u, history());

  ASSERT_EQ(0, sweep({"mail/olesave.nsf"})) << out_;
  EXPECT_EQ(0u, piecesKept(attachments("mail/olesave.nsf", o.id, tmp_), o));
  EXPECT_EQ(1u, history());
}

// An embedded object whose event cannot be written stays in its document as
// stored, as an attachment does: taken out, it would be gone with no record
// of it. The failure keeps the history; the next scan acts on it and writes
// its event once.
TEST_F(Dbsweep, EmbeddedObjectWhoseEventCannotBeWrittenStaysInItsDocument) {
  struct Case {
    const char* onVirus;
    const char* code;  // of the one event the next scan writes
    size_t kept;       // streams of the object left after it
  };
  auto history = [] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size(); };
  auto codes = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action"); };
  // A first run writes the task's status document into the event log, so
  // that the failing creation below is that of the event.
  dbt::createDb("mail/first.nsf");
  ASSERT_EQ(0, sweep({"mail/first.nsf"})) << out_;
  for (const Case& c : {Case{"D", "DD", 0}, Case{"P", "PP", 2}}) {
    SCOPED_TRACE(c.onVirus);
    std::string db = std::string("mail/olevent") + c.onVirus + ".nsf";
    dbt::createDb(db);
    SplitObject o = splitObjectMemo(db, kvtest::compoundFile({{"Contents", eicar()}}));
    ASSERT_NE(0u, o.id);
    configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", c.onVirus}, {"OleScan", "1"}, {"MacroStrip", ""}});
    auto before = codes();
    size_t scanned = history();
    setenv("NOTESSIM_FAIL_NOTE", "create:1:0x0226:0:kvvlog.nsf", 1);  // read by the stand-in only
    int rc = sweep({db});
    unsetenv("NOTESSIM_FAIL_NOTE");
    EXPECT_NE(0, rc) << out_;
    EXPECT_EQ(2u, piecesKept(attachments(db, o.id, tmp_), o)) << out_;
    EXPECT_EQ(before, codes()) << out_;
    EXPECT_EQ(scanned, history());

    ASSERT_EQ(0, sweep({db})) << out_;
    EXPECT_EQ(c.kept, piecesKept(attachments(db, o.id, tmp_), o));
    auto after = codes();
    ASSERT_EQ(before.size() + 1, after.size()) << out_;
    EXPECT_EQ(c.code, after.back());
    EXPECT_EQ(scanned + 1, history());
  }
}

// The block actions of a database scan: a database scan cannot block a mail,
// so an infected embedded object stays in its document as an infected
// attachment does under the same settings, its event telling so.
struct BlockCase {
  const char* onVirus;
  const char* onNonClean;
  const char* code;
  int message;
};
const BlockCase kBlockCases[] = {{"B", "P", "BB", 101}, {"A", "B", "AB", 100}};

TEST_F(Dbsweep, BlockedObjectStaysInItsDocumentAsABlockedAttachmentDoes) {
  for (const BlockCase& c : kBlockCases) {
    for (bool object : {false, true}) {
      std::string name = std::string(c.onVirus) + c.onNonClean + (object ? " object" : " attachment");
      SCOPED_TRACE(name);
      std::string db = "mail/block" + std::string(c.onVirus) + c.onNonClean + (object ? "o" : "a") + ".nsf";
      dbt::createDb(db);
      SplitObject o;
      NOTEID id = 0;
      if (object) {
        o = splitObjectMemo(db, kvtest::compoundFile({{"Contents", eicar()}}));
        id = o.id;
      } else {
        id = deposit(db, tmp_, "blocked", {{"eicar.com", eicar()}});
      }
      ASSERT_NE(0u, id);
      configure("OnDemand", {{"ActionOnVirus", c.onVirus}, {"ActionOnNonClean", c.onNonClean}, {"OleScan", "1"},
                             {"MacroStrip", ""}});
      // The event log is shared by the cases: the new event is the last.
      const size_t before = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action").size();
      ASSERT_EQ(0, sweep({db})) << out_;
      auto files = attachments(db, id, tmp_);
      if (object) {
        EXPECT_EQ(2u, piecesKept(files, o)) << out_;
      } else {
        EXPECT_EQ(1, countEicar(files)) << out_;
      }
      auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
      auto texts = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Aktion");
      ASSERT_EQ(before + 1, codes.size()) << out_;
      ASSERT_EQ(codes.size(), texts.size());
      EXPECT_EQ(c.code, codes.back());
      EXPECT_EQ(dbt::msgText(c.message), texts.back());
    }
  }
}

TEST_F(Dbsweep, IncrementalScanKeepsHistory) {
  dbt::createDb("mail/user1.nsf");
  deposit("mail/user1.nsf", tmp_, "one", {{"a.txt", "a"}});
  deposit("mail/user1.nsf", tmp_, "two", {{"b.txt", "b"}});
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  auto actual = [&] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs"); };
  auto all = [&] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Alldocs"); };
  ASSERT_EQ((std::vector<double>{2}), actual());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  NOTEID bad = deposit("mail/user1.nsf", tmp_, "three", {{"eicar.com", eicar()}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ((std::vector<double>{1}), actual());
  EXPECT_EQ((std::vector<double>{3}), all());
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", bad, tmp_)));
}

// Two scans of one database ending at once: each adds its documents to the
// database's history, the one that writes last included; neither count is
// lost to the other.
TEST_F(Dbsweep, HistoryOfTwoScansEndingAtOnceCountsBoth) {
  dbt::createDb("mail/user1.nsf");
  deposit("mail/user1.nsf", tmp_, "one", {{"a.txt", "a"}});
  deposit("mail/user1.nsf", tmp_, "two", {{"b.txt", "b"}});
  configure("OnDemand", {{"IncScanYNBuf", "0"}});
  configure("PrescheduledConfiguration", {{"IncScanYNBuf", "0"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  auto histories = rt::search("kvvlog.nsf", "Form = \"DBHistory\"");
  ASSERT_EQ(1u, histories.size());
  auto all = [&] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Alldocs"); };
  ASSERT_EQ((std::vector<double>{2}), all());

  // psweep reads the history and waits; dbsweep scans and writes it meanwhile.
  const std::string hold = tmp_ + "/hold";
  std::filesystem::create_directories(hold);
  const std::string at = "kvvlog.nsf:" + std::to_string(histories[0]) + ":" + hold;
  setenv("NOTESSIM_HOLD_OPEN", at.c_str(), 1);  // read by the stand-in only
  const std::string psweepOut = tmp_ + "/psweep.out";
  pid_t first = rt::spawnTied({rt::binDir() + "/psweep", "mail/user1.nsf"}, psweepOut, true);
  unsetenv("NOTESSIM_HOLD_OPEN");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(rt::waitFor([&] { return std::filesystem::exists(hold + "/held"); }, 30000)) << rt::readFile(psweepOut);
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  ASSERT_EQ((std::vector<double>{4}), all());
  rt::writeFile(hold + "/go", "");
  int st = 0;
  ASSERT_TRUE(rt::waitFor([&] { return waitpid(first, &st, WNOHANG) == first; }, 60000));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << rt::readFile(psweepOut);
  EXPECT_EQ((std::vector<double>{6}), all()) << rt::readFile(psweepOut);
}

// A database file put in place of another under the same path is a file
// of its own: the history of the file it replaced does not pass over its
// documents, however long ago they were changed.
TEST_F(Dbsweep, DatabaseReplacedUnderItsPathIsScannedWhole) {
  // Made first: its document was changed before the scan below.
  dbt::createDb("mail/spare.nsf");
  NOTEID bad = deposit("mail/spare.nsf", tmp_, "old", {{"eicar.com", eicar()}});
  dbt::createDb("mail/user1.nsf");
  deposit("mail/user1.nsf", tmp_, "one", {{"a.txt", "a"}});
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;

  ASSERT_EQ(NOERROR, NSFDbDelete(rt::lmbcs("mail/user1.nsf").c_str()));
  for (const char* tail : {"", "-wal"}) {
    const std::string from = d_.file("mail/spare.nsf") + tail;
    if (!std::filesystem::exists(from)) continue;
    std::error_code ec;
    std::filesystem::copy_file(from, d_.file("mail/user1.nsf") + tail, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  ASSERT_EQ(1, countEicar(attachments("mail/user1.nsf", bad, tmp_)));
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", bad, tmp_)));
}

TEST_F(Dbsweep, OverQuotaWarnsAndSkips) {
  dbt::createDb("mail/big.nsf");
  NOTEID bad = deposit("mail/big.nsf", tmp_, "big", {{"eicar.com", eicar()}, {"pad.bin", std::string(200000, 'x')}});
  ASSERT_EQ(NOERROR, NSFDbQuotaSet("mail/big.nsf", 0, 1));
  configure("OnDemand", {{"ActionOnVirus", "D"}, {"AdminYN", "1"}, {"MessagesUserGroup", "Kivo Admin"}});
  ASSERT_EQ(0, sweep({"mail/big.nsf"})) << out_;
  EXPECT_NE(std::string::npos, out_.find("over its quota: mail/big.nsf")) << out_;
  EXPECT_EQ(1u, warnings("database over its quota"));
  EXPECT_EQ(1, countEicar(attachments("mail/big.nsf", bad, tmp_)));
}

TEST_F(Dbsweep, RouterMailboxDocumentGoesThroughTheMailPipeline) {
  dbt::createDb("mail2.box");
  dbt::createDb("mail/user1.nsf");
  NOTEID mail = deposit("mail2.box", tmp_, "held", {{"eicar.com", eicar()}});
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("mail2.box", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteOpen(h, mail, 0, &n));
    NSFItemSetText(n, "RoutingState", "KIVO", 4);
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  NOTEID doc = deposit("mail/user1.nsf", tmp_, "doc", {{"eicar.com", eicar()}});
  // The mail configuration quarantines, the database scan deletes.
  configure("MailConfiguration", {{"ActionOnVirus", "Q"}});
  configure("OnDemand", {{"ActionOnVirus", "D"}});
  ASSERT_EQ(0, sweep({"mail2.box", "mail/user1.nsf"})) << out_;
  EXPECT_EQ("", item("mail2.box", mail, "RoutingState")) << out_;
  EXPECT_EQ(0, countEicar(attachments("mail2.box", mail, tmp_)));
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", doc, tmp_)));
  // Only the mail was quarantined: the document after it had the database
  // scan's own configuration again.
  EXPECT_EQ(1u, count("kvquar.nsf", "@All")) << out_;
}

// Without the mail configuration a router mailbox document is not scanned
// as a mail by defaults that pass everything: it stays held as it is, and
// the database is not done.
TEST_F(Dbsweep, RouterMailboxDocumentWithoutTheMailConfigurationStaysHeld) {
  dbt::createDb("mail2.box");
  dbt::createDb("mail/user1.nsf");
  NOTEID mail = deposit("mail2.box", tmp_, "held", {{"eicar.com", eicar()}});
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("mail2.box", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteOpen(h, mail, 0, &n));
    NSFItemSetText(n, "RoutingState", "KIVO", 4);
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  NOTEID doc = deposit("mail/user1.nsf", tmp_, "doc", {{"eicar.com", eicar()}});
  configure("OnDemand", {{"ActionOnVirus", "D"}});
  {
    auto ids = rt::search("kvconf.nsf", "Form = \"MailConfiguration\"");
    ASSERT_EQ(1u, ids.size());
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("kvconf.nsf", &h));
    ASSERT_EQ(NOERROR, NSFNoteDelete(h, ids[0], 0));
    NSFDbClose(h);
  }
  EXPECT_NE(0, sweep({"mail2.box", "mail/user1.nsf"})) << out_;
  EXPECT_EQ("KIVO", item("mail2.box", mail, "RoutingState")) << out_;
  EXPECT_EQ(1, countEicar(attachments("mail2.box", mail, tmp_)));
  // The databases after it are scanned by the task's own configuration.
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", doc, tmp_))) << out_;
}

TEST_F(Dbsweep, SealedDocumentIsOnlyReported) {
  dbt::createDb("mail/user1.nsf");
  NOTEID sealed = deposit("mail/user1.nsf", tmp_, "sealed", {{"eicar.com", eicar()}});
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("mail/user1.nsf", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteOpen(h, sealed, 0, &n));
    NSFItemSetText(n, "$Seal", "x", 1);
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  configure("OnDemand", {{"ActionOnVirus", "D"}, {"LogOnEncrypted", "N"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_NE(std::string::npos, out_.find("An encrypted document is found in database mail/user1.nsf")) << out_;
  EXPECT_EQ(1, countEicar(attachments("mail/user1.nsf", sealed, tmp_)));
  EXPECT_EQ(0u, count("kvvlog.nsf", "Form = \"Events\""));
  EXPECT_EQ(0u, count("kvquar.nsf", "@All"));

  configure("OnDemand", {{"LogOnEncrypted", "Y"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ(1u, count("kvquar.nsf", "@All"));
  EXPECT_EQ(1u, count("kvvlog.nsf", "Form = \"Events\""));
}

// A sealed document whose event cannot be written is not passed over: the
// history stays, and the next scan reports it.
TEST_F(Dbsweep, SealedDocumentWhoseEventCannotBeWrittenKeepsTheHistory) {
  // A first run writes the task's status document into the event log, so
  // that the failing creation below is that of the event.
  dbt::createDb("mail/first.nsf");
  ASSERT_EQ(0, sweep({"mail/first.nsf"})) << out_;
  dbt::createDb("mail/user1.nsf");
  NOTEID sealed = deposit("mail/user1.nsf", tmp_, "sealed", {{"eicar.com", eicar()}});
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("mail/user1.nsf", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteOpen(h, sealed, 0, &n));
    NSFItemSetText(n, "$Seal", "x", 1);
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}, {"LogOnEncrypted", "Y"}});
  auto history = [] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size(); };
  size_t scanned = history();
  setenv("NOTESSIM_FAIL_NOTE", "create:1:0x0226:0:kvvlog.nsf", 1);  // read by the stand-in only
  int rc = sweep({"mail/user1.nsf"});
  unsetenv("NOTESSIM_FAIL_NOTE");
  EXPECT_NE(0, rc) << out_;
  EXPECT_NE(std::string::npos, out_.find(dbt::msgText(4044))) << out_;
  EXPECT_EQ(0u, count("kvvlog.nsf", "Form = \"Events\""));
  EXPECT_EQ(scanned, history());

  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ(1u, count("kvvlog.nsf", "Form = \"Events\""));
  EXPECT_EQ(1, countEicar(attachments("mail/user1.nsf", sealed, tmp_)));
  EXPECT_EQ(scanned + 1, history());
}

TEST_F(Dbsweep, FailedExtractionIsUnscannableNotClean) {
  dbt::createDb("mail/user1.nsf");
  // Too large for the memory scan, and no directory to write it to.
  NOTEID doc = deposit("mail/user1.nsf", tmp_, "big", {{"big.bin", std::string(100000, 'y')}});
  rt::writeFile(d_.file("notadir"), "x");
  configure("OnDemand", {{"ScanDirectory", d_.file("notadir") + "/tmp/"}, {"KVSCANMEM#", "0"}, {"USOtherYN", "Y"}, {"USActionOther", "Q"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ(1u, count("kvvlog.nsf", "Form = \"Events\"")) << out_;
  EXPECT_EQ(1u, count("kvquar.nsf", "@All")) << out_;
  // The failure is one line naming the task and the database.
  EXPECT_TRUE(std::regex_search(out_, std::regex("Kivo Database Scanner: 'mail/user1\\.nsf': [^\n]+\n"))) << out_;
  (void)doc;
}

// An attachment the engine could not scan is no clean attachment: it is
// handled as unscannable content, as a file that could not be written is.
TEST_F(Dbsweep, AttachmentTheEngineCouldNotScanIsUnscannableNotClean) {
  dbt::createDb("mail/user1.nsf");
  NOTEID doc = deposit("mail/user1.nsf", tmp_, "unread", {{"eicar.com", eicar()}});
  // Scanned on disk, and the engine cannot open the file it is given.
  configure("OnDemand", {{"KVSCANMEM#", "0"}, {"USOtherYN", "Y"}, {"USActionOther", "Q"}, {"ActionOnVirus", "P"}});
  setenv("QORE_FAIL_OPEN", "0:-94", 1);  // read by the engine only
  int rc = sweep({"mail/user1.nsf"});
  unsetenv("QORE_FAIL_OPEN");
  ASSERT_EQ(0, rc) << out_;
  EXPECT_EQ((std::vector<std::string>{"UQ"}), rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action")) << out_;
  EXPECT_EQ(1u, count("kvquar.nsf", "@All")) << out_;
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", doc, tmp_)));
}

// A document whose attachments cannot all be reached is not scanned to its
// end: the database's history stays where it was, and the next scan reads
// the document again and finds what it holds. The damaged item is met while
// the attachments are counted, or only while they are scanned.
class DbsweepDamagedItem : public Dbsweep, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Walks, DbsweepDamagedItem,
                         ::testing::Values("530",     // every step to the next attachment fails
                                           "530@2"),  // only the scan's step from the first one
                         [](const auto& i) { return i.index == 0 ? "WhileCounted" : "WhileScanned"; });

TEST_P(DbsweepDamagedItem, DocumentWhoseAttachmentsCannotBeReachedKeepsTheHistory) {
  dbt::createDb("mail/user1.nsf");
  NOTEID doc = deposit("mail/user1.nsf", tmp_, "damaged", {{"readme.txt", "fine"}, {"eicar.com", eicar()}});
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}});
  auto history = [&] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs"); };
  setenv("NOTESSIM_FAULT_ITEMINFONEXT", GetParam(), 1);  // read by the stand-in only
  int rc = sweep({"mail/user1.nsf"});
  unsetenv("NOTESSIM_FAULT_ITEMINFONEXT");
  EXPECT_NE(0, rc) << out_;
  EXPECT_TRUE(history().empty()) << out_;
  EXPECT_TRUE(std::regex_search(out_, std::regex("Kivo Database Scanner: 'mail/user1\\.nsf': [^\n]+\n"))) << out_;

  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ((std::vector<double>{1}), history());
  EXPECT_EQ(1u, count("kvvlog.nsf", "Form = \"Events\"")) << out_;
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", doc, tmp_)));
}

// A document whose cleaned form could not be saved still holds its virus:
// the database's history stays where it was, and the next scan acts on it.
TEST_F(Dbsweep, DocumentThatCouldNotBeSavedKeepsTheHistory) {
  dbt::createDb("mail/user1.nsf");
  {
    // Fillers, so that the document's note id is one no other note the task
    // updates has.
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("mail/user1.nsf", &h));
    for (int i = 0; i < 300; ++i) {
      NOTEHANDLE n = 0;
      ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
      NSFItemSetText(n, "Form", "Memo", 4);
      ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
      NSFNoteClose(n);
    }
    NSFDbClose(h);
  }
  NOTEID doc = deposit("mail/user1.nsf", tmp_, "bad", {{"eicar.com", eicar()}});
  ASSERT_GT(doc, 300u);
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}});
  auto history = [&] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs"); };
  std::string fault = "update:1:0x0226:" + std::to_string(doc);
  setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);  // read by the stand-in only
  int rc = sweep({"mail/user1.nsf"});
  unsetenv("NOTESSIM_FAIL_NOTE");
  EXPECT_NE(0, rc) << out_;
  ASSERT_EQ(1, countEicar(attachments("mail/user1.nsf", doc, tmp_)));
  EXPECT_TRUE(history().empty()) << out_;

  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", doc, tmp_)));
  EXPECT_EQ(1u, history().size());
}

// A document whose changes could not be saved still holds what was found in
// it: none of its events tells a file deleted, quarantined or cleaned, each
// tells it was passed on. The next scan acts on the files and tells so once.
TEST_F(Dbsweep, EventsOfADocumentThatWasNotSavedTellTheFilesPassedOn) {
  const std::string cleanable = "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer";
  struct Told {
    const char* code;
    int message;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::vector<std::pair<std::string, std::string>> files;  // none: one embedded object
    const char* fault;         // "update": the document's save fails; "create": its first event cannot be written
    std::vector<Told> told;    // the events of the scan that could not save
    const char* next;          // the codes of the next scan's events
  };
  const std::vector<Case> cases = {
      {"deleted", {{"ActionOnVirus", "D"}}, {{"payload.com", eicar()}}, "update", {{"DP", 101}}, "DD"},
      {"quarantined", {{"ActionOnVirus", "Q"}}, {{"payload.com", eicar()}}, "update", {{"QP", 101}}, "QQ"},
      {"cleaned", {{"ActionOnVirus", "A"}, {"ActionOnNonClean", "P"}}, {{"payload.com", cleanable}}, "update",
       {{"AP", 100}}, "AA"},
      {"object deleted", {{"ActionOnVirus", "D"}, {"OleScan", "1"}, {"MacroStrip", ""}}, {}, "update", {{"DP", 101}},
       "DD"},
      {"deleted beside a file without its event",
       {{"ActionOnVirus", "D"}},
       {{"first.com", eicar()}, {"second.com", eicar()}},
       "create",
       {{"DP", 101}},
       "DDDD"},
  };
  auto codes = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action"); };
  auto texts = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Aktion"); };
  // A first run writes the task's status document into the event log, so
  // that a failing creation below is that of an event.
  dbt::createDb("mail/first.nsf");
  ASSERT_EQ(0, sweep({"mail/first.nsf"})) << out_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/unsaved" + std::to_string(&c - &cases[0]) + ".nsf";
    dbt::createDb(db);
    NOTEID id = c.files.empty() ? splitObjectMemo(db, kvtest::compoundFile({{"Contents", eicar()}})).id
                                : deposit(db, tmp_, "not saved", c.files);
    ASSERT_NE(0u, id);
    auto settings = c.settings;
    settings["IncScanYNBuf"] = "1";
    configure("OnDemand", settings);
    // The event log is shared by the cases: the new events are the last.
    const size_t before = codes().size();
    std::string fault = std::string(c.fault) == "update" ? "update:1:0x0226:" + std::to_string(id) + ":" + db
                                                         : std::string("create:1:0x0226:0:kvvlog.nsf");
    setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);  // read by the stand-in only
    int rc = sweep({db});
    unsetenv("NOTESSIM_FAIL_NOTE");
    EXPECT_NE(0, rc) << out_;
    auto after = codes();
    auto afterTexts = texts();
    ASSERT_EQ(after.size(), afterTexts.size());
    ASSERT_EQ(before + c.told.size(), after.size()) << out_;
    for (size_t i = 0; i < c.told.size(); ++i) {
      EXPECT_EQ(c.told[i].code, after[before + i]);
      EXPECT_EQ(dbt::msgText(c.told[i].message), afterTexts[before + i]);
    }

    ASSERT_EQ(0, sweep({db})) << out_;
    auto last = codes();
    std::string next;
    for (size_t i = after.size(); i < last.size(); ++i) next += last[i];
    EXPECT_EQ(c.next, next) << out_;
  }
}

// The notifications of a document whose changes were not saved tell what
// was done: its files passed on, not deleted, quarantined or cleaned. Those
// of the next scan, which saves, tell the change.
TEST_F(Dbsweep, NotificationsOfADocumentThatWasNotSavedTellTheFilesPassedOn) {
  const std::string cleanable = "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer";
  struct Case {
    const char* name;
    const char* program;
    std::map<std::string, std::string> settings;
    std::vector<std::pair<std::string, std::string>> files;  // none: one embedded object
    const char* fault;  // "update": the document's save fails; "create": its first event cannot be written
    int told;           // the action the notifications of the scan that could not save tell
    int done;           // the action the next scan's tell
    const char* failOpen = "";  // the engine cannot open the file: unscannable content
  };
  const std::vector<Case> cases = {
      {"deleted", "dbsweep", {{"ActionOnVirus", "D"}}, {{"payload.com", eicar()}}, "update", 101, 102},
      {"quarantined", "psweep", {{"ActionOnVirus", "Q"}}, {{"payload.com", eicar()}}, "update", 101, 103},
      {"cleaned", "dbsweep", {{"ActionOnVirus", "A"}, {"ActionOnNonClean", "P"}}, {{"payload.com", cleanable}},
       "update", 100, 104},
      {"object deleted", "dbsweep", {{"ActionOnVirus", "D"}, {"OleScan", "1"}, {"MacroStrip", ""}}, {}, "update", 101,
       102},
      {"deleted beside a file without its event", "psweep", {{"ActionOnVirus", "D"}},
       {{"first.com", eicar()}, {"second.com", eicar()}}, "create", 101, 102},
      {"unscannable content deleted", "dbsweep",
       {{"ActionOnVirus", "P"}, {"USOtherYN", "Y"}, {"USActionOther", "D"}, {"KVSCANMEM#", "0"}},
       {{"payload.com", eicar()}}, "update", 152, 153, "0:-94"},
  };
  // The group's mail and the owner's, told apart by their opening texts.
  const std::vector<std::string> openings = {"Group: a virus was found", "Owner: a virus was found"};
  auto mails = [&](size_t from) {
    std::vector<std::string> got = dbt::bodies("mail.box");
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(from, got.size())));
    return got;
  };
  auto expectTold = [&](const std::vector<std::string>& got, int told, int notTold, size_t files) {
    for (const std::string& opening : openings) {
      size_t n = 0;
      for (const std::string& body : got) {
        if (body.find(opening) != 0) continue;
        ++n;
        size_t times = 0;
        for (size_t at = body.find(dbt::msgText(told)); at != std::string::npos;
             at = body.find(dbt::msgText(told), at + 1)) {
          ++times;
        }
        EXPECT_EQ(files, times) << body;
        EXPECT_EQ(std::string::npos, body.find(dbt::msgText(notTold))) << body;
      }
      EXPECT_EQ(1u, n) << opening;
    }
  };
  ASSERT_NO_FATAL_FAILURE(ownerByItem());
  dbt::createDb("mail/first.nsf");
  ASSERT_EQ(0, sweep({"mail/first.nsf"})) << out_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/unsaved" + std::to_string(&c - &cases[0]) + ".nsf";
    dbt::createDb(db);
    NOTEID id = c.files.empty() ? splitObjectMemo(db, kvtest::compoundFile({{"Contents", eicar()}})).id
                                : deposit(db, tmp_, "not saved", c.files);
    ASSERT_NE(0u, id);
    {
      DBHANDLE h = 0;
      ASSERT_EQ(NOERROR, NSFDbOpen(db.c_str(), &h));
      NOTEHANDLE n = 0;
      ASSERT_EQ(NOERROR, NSFNoteOpen(h, id, 0, &n));
      NSFItemSetText(n, "Owner", "Alice Adams", 11);
      EXPECT_EQ(NOERROR, NSFNoteUpdate(n, 0));
      NSFNoteClose(n);
      NSFDbClose(h);
    }
    auto settings = c.settings;
    settings["IncScanYNBuf"] = "1";
    settings["AdminYN"] = "1";
    settings["MessagesUserGroup"] = "Kivo Admin";
    settings["MessagesAdmin"] = openings[0];
    settings["RecepientYN"] = "1";
    settings["MessagesRecepientIntern"] = openings[1];
    configure(std::string(c.program) == "psweep" ? "PrescheduledConfiguration" : "OnDemand", settings);
    const size_t files = c.files.empty() ? 1 : c.files.size();
    const size_t before = dbt::bodies("mail.box").size();
    std::string fault = std::string(c.fault) == "update" ? "update:1:0x0226:" + std::to_string(id) + ":" + db
                                                         : std::string("create:1:0x0226:0:kvvlog.nsf");
    if (*c.failOpen) setenv("QORE_FAIL_OPEN", c.failOpen, 1);  // read by the engine only
    setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);  // read by the stand-in only
    int rc = sweep({db}, c.program);
    unsetenv("NOTESSIM_FAIL_NOTE");
    EXPECT_NE(0, rc) << out_;
    auto failed = mails(before);
    expectTold(failed, c.told, c.done, files);

    rc = sweep({db}, c.program);
    unsetenv("QORE_FAIL_OPEN");
    ASSERT_EQ(0, rc) << out_;
    expectTold(mails(before + failed.size()), c.done, c.told, files);
  }
}

// Another writer changes an infected document while dbsweep has it open:
// the save of the version dbsweep read is refused, and the version stored
// is scanned again. Only the scan whose save was kept tells the file
// deleted; the one before tells it passed on.
TEST_F(Dbsweep, FileOfADocumentChangedWhileScannedIsToldDeletedOnce) {
  dbt::createDb("apps/edited.nsf");
  NOTEID w = deposit("apps/edited.nsf", tmp_, "w", {{"eicar.com", eicar()}});
  ASSERT_TRUE(w);
  configure("OnDemand", {{"ActionOnVirus", "D"}});
  const std::string hold = tmp_ + "/hold";
  std::filesystem::create_directories(hold);
  setenv("QORE_HOLD_SCAN", hold.c_str(), 1);  // read by the stand-in only
  const std::string sweepOut = tmp_ + "/dbsweep.out";
  pid_t sweeper = rt::spawnTied({rt::binDir() + "/dbsweep", "apps/edited.nsf"}, sweepOut, true);
  unsetenv("QORE_HOLD_SCAN");
  ASSERT_GT(sweeper, 0);
  ASSERT_TRUE(rt::waitFor([&] { return std::filesystem::exists(hold + "/held"); }, 30000)) << rt::readFile(sweepOut);
  std::string f = tmp_ + "/plain.txt";
  rt::writeFile(f, "nothing to see");
  ASSERT_EQ(0, rt::run({rt::binDir() + "/kvdeposit", "--data", d_.path(), "--box", "apps/edited.nsf", "--from",
                        "Bob Brown", "--to", "Alice Adams", "--subject", "w", "--attach", f, "--item", "Edited=yes",
                        "--note", std::to_string(w)}));
  rt::writeFile(hold + "/go", "");
  int st = 0;
  ASSERT_TRUE(rt::waitFor([&] { return waitpid(sweeper, &st, WNOHANG) == sweeper; }, 60000));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << rt::readFile(sweepOut);
  EXPECT_EQ(0, countEicar(attachments("apps/edited.nsf", w, tmp_)));
  EXPECT_EQ("yes", item("apps/edited.nsf", w, "Edited"));
  const std::string ofFile = "Form = \"Events\" & I_Infectfilename = \"eicar.com\"";
  EXPECT_EQ((std::vector<std::string>{"DP", "DD"}), rt::texts("kvvlog.nsf", ofFile, "I_Actual_Action"))
      << rt::readFile(sweepOut);
  EXPECT_EQ((std::vector<std::string>{dbt::msgText(101), dbt::msgText(102)}),
            rt::texts("kvvlog.nsf", ofFile, "I_Aktion"));
}

// A document deleted after the scan listed it and before it came to it is
// gone, not a document that could not be scanned: the run ends done, with
// its history, and reports nothing about it.
TEST_F(Dbsweep, DocumentDeletedBeforeItsTurnIsNotAFailure) {
  dbt::createDb("mail/user1.nsf");
  NOTEID first = deposit("mail/user1.nsf", tmp_, "first", {{"a.txt", "nothing here"}});
  NOTEID gone = deposit("mail/user1.nsf", tmp_, "gone", {{"eicar.com", eicar()}});
  ASSERT_TRUE(first && gone);
  ASSERT_LT(first, gone);
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}});
  const std::string hold = tmp_ + "/hold";
  std::filesystem::create_directories(hold);
  setenv("QORE_HOLD_SCAN", hold.c_str(), 1);  // read by the stand-in only
  const std::string sweepOut = tmp_ + "/dbsweep.out";
  pid_t sweeper = rt::spawnTied({rt::binDir() + "/dbsweep", "mail/user1.nsf"}, sweepOut, true);
  unsetenv("QORE_HOLD_SCAN");
  ASSERT_GT(sweeper, 0);
  ASSERT_TRUE(rt::waitFor([&] { return std::filesystem::exists(hold + "/held"); }, 30000)) << rt::readFile(sweepOut);
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("mail/user1.nsf", &h));
    EXPECT_EQ(NOERROR, NSFNoteDelete(h, gone, 0));
    NSFDbClose(h);
  }
  rt::writeFile(hold + "/go", "");
  int st = 0;
  ASSERT_TRUE(rt::waitFor([&] { return waitpid(sweeper, &st, WNOHANG) == sweeper; }, 60000));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << rt::readFile(sweepOut);
  EXPECT_EQ(1u, dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size()) << rt::readFile(sweepOut);
  EXPECT_EQ(0u, count("kvvlog.nsf", "Form = \"Events\""));
}

// A document that could not be put on the list of those to scan was not
// scanned: the database's history stays where it was, and the next scan
// takes the document.
TEST_F(Dbsweep, DocumentThatCouldNotBeListedKeepsTheHistory) {
  dbt::createDb("mail/user1.nsf");
  deposit("mail/user1.nsf", tmp_, "one", {{"a.txt", "a"}});
  NOTEID doc = deposit("mail/user1.nsf", tmp_, "bad", {{"eicar.com", eicar()}});
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}});
  auto history = [&] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs"); };
  setenv("NOTESSIM_FAIL_IDINSERT", std::to_string(doc).c_str(), 1);  // read by the stand-in only
  int rc = sweep({"mail/user1.nsf"});
  unsetenv("NOTESSIM_FAIL_IDINSERT");
  EXPECT_NE(0, rc) << out_;
  ASSERT_EQ(1, countEicar(attachments("mail/user1.nsf", doc, tmp_)));
  EXPECT_TRUE(history().empty()) << out_;

  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", doc, tmp_)));
  EXPECT_EQ(1u, history().size());
}

// Unscannable content that is to be quarantined stays in its document when
// the quarantine copy cannot be stored: it may be all there is of it. The
// next scan, with the quarantine database back, quarantines it.
TEST_F(Dbsweep, UnscannableContentWithoutItsQuarantineCopyStaysInTheDocument) {
  dbt::createDb("mail/user1.nsf");
  NOTEID doc = deposit("mail/user1.nsf", tmp_, "unread", {{"plans.bin", "the only copy of the plans"}});
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"KVSCANMEM#", "0"}, {"USOtherYN", "Y"}, {"USActionOther", "Q"}});
  std::string quar = d_.file("kvquar.nsf");
  for (const char* ext : {"", "-wal", "-shm"}) std::remove((quar + ext).c_str());
  rt::writeFile(quar, std::string(8192, 'x'));
  setenv("QORE_FAIL_OPEN", "0:-94", 1);  // read by the engine only
  int rc = sweep({"mail/user1.nsf"});
  EXPECT_NE(0, rc) << out_;
  auto kept = attachments("mail/user1.nsf", doc, tmp_);
  EXPECT_EQ(1u, kept.size());
  EXPECT_EQ(1, std::count(kept.begin(), kept.end(), "the only copy of the plans")) << out_;
  auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
  EXPECT_EQ(0, std::count(codes.begin(), codes.end(), "UQ")) << out_;
  EXPECT_EQ(0, std::count(codes.begin(), codes.end(), "UX")) << out_;
  EXPECT_TRUE(dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").empty());

  for (const char* ext : {"", "-wal", "-shm"}) std::remove((quar + ext).c_str());
  ASSERT_EQ(NOERROR, NSFDbCreate("kvquar.nsf", DBCLASS_NOTEFILE, FALSE));
  rc = sweep({"mail/user1.nsf"});
  unsetenv("QORE_FAIL_OPEN");
  ASSERT_EQ(0, rc) << out_;
  EXPECT_EQ(1u, count("kvquar.nsf", "@All")) << out_;
  auto after = attachments("mail/user1.nsf", doc, tmp_);
  EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), "the only copy of the plans"));
}

// An infected file to be quarantined stays in its document, as it is
// stored, when the quarantine copy cannot be stored: taken out, it would be
// gone for good. The failure is told and the history stays, so that the
// next scan, with the quarantine database back, quarantines it. The same for
// a file in a MIME part of internet mail.
TEST_F(Dbsweep, InfectedFileWithoutItsQuarantineCopyStaysInTheDocument) {
  const std::string large = eicar() + std::string(30000, ' ');
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    bool mime;
    std::string content;
    const char* code;  // of the event while the copy cannot be stored
    int message;
    const char* fault;  // the copy cannot be saved; "": the database cannot be opened
  } cases[] = {
      {"attachment", {{"ActionOnVirus", "Q"}}, false, eicar(), "QP", 101, ""},
      {"attachment, copy not saved", {{"ActionOnVirus", "Q"}}, false, eicar(), "QP", 101, "update:1:0x0226:0:kvquar.nsf"},
      {"uncleaned attachment", {{"ActionOnVirus", "A"}, {"ActionOnNonClean", "Q"}}, false, eicar(), "AP", 100, ""},
      {"inline MIME part", {{"ActionOnVirus", "Q"}}, true, eicar(), "QP", 101, ""},
      {"MIME part in an object", {{"ActionOnVirus", "Q"}}, true, large, "QP", 101, ""},
      {"uncleaned MIME part", {{"ActionOnVirus", "A"}, {"ActionOnNonClean", "Q"}}, true, eicar(), "AP", 100, ""},
  };
  const std::string quar = d_.file("kvquar.nsf");
  auto dropQuarantine = [&] {
    for (const char* ext : {"", "-wal", "-shm"}) std::remove((quar + ext).c_str());
  };
  auto history = [] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size(); };
  auto codes = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action"); };
  auto texts = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Aktion"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/quar" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = c.mime ? dbt::depositMime(db, dbt::mimeMail("internet mail", "payload.com", c.content))
                       : deposit(db, tmp_, "to quarantine", {{"payload.com", c.content}});
    ASSERT_TRUE(id);
    const std::string file = dbt::base64(c.content).substr(0, 76);
    const std::string stored = c.mime ? dbt::mimeText(db, id) : "";
    auto settings = c.settings;
    settings["IncScanYNBuf"] = "1";
    configure("OnDemand", settings);
    dropQuarantine();
    if (*c.fault) {
      ASSERT_EQ(NOERROR, NSFDbCreate("kvquar.nsf", DBCLASS_NOTEFILE, FALSE));
    } else {
      // A quarantine database that cannot be opened.
      rt::writeFile(quar, std::string(8192, 'x'));
    }
    // The event log is shared by the cases: the counts add up.
    auto before = codes();
    auto beforeTexts = texts();
    size_t scanned = history();
    if (*c.fault) setenv("NOTESSIM_FAIL_NOTE", c.fault, 1);  // read by the stand-in only
    EXPECT_NE(0, sweep({db})) << out_;
    unsetenv("NOTESSIM_FAIL_NOTE");
    if (c.mime) {
      EXPECT_EQ(stored, dbt::mimeText(db, id));
    } else {
      EXPECT_EQ((std::vector<std::string>{c.content}), attachments(db, id, tmp_)) << out_;
      EXPECT_EQ((std::vector<std::string>{"payload.com"}), attachmentNames(db, id));
    }
    EXPECT_NE(std::string::npos, out_.find(dbt::msgText(4042))) << out_;
    auto after = codes();
    auto afterTexts = texts();
    ASSERT_EQ(before.size() + 1, after.size()) << out_;
    EXPECT_EQ(std::count(before.begin(), before.end(), c.code) + 1, std::count(after.begin(), after.end(), c.code))
        << out_;
    std::string text = dbt::msgText(c.message);
    EXPECT_EQ(std::count(beforeTexts.begin(), beforeTexts.end(), text) + 1,
              std::count(afterTexts.begin(), afterTexts.end(), text));
    EXPECT_EQ(scanned, history());

    dropQuarantine();
    ASSERT_EQ(NOERROR, NSFDbCreate("kvquar.nsf", DBCLASS_NOTEFILE, FALSE));
    ASSERT_EQ(0, sweep({db})) << out_;
    EXPECT_EQ(1u, count("kvquar.nsf", "@All")) << out_;
    if (c.mime) {
      EXPECT_EQ(std::string::npos, dbt::mimeText(db, id).find(file));
    } else {
      EXPECT_EQ(0, countEicar(attachments(db, id, tmp_)));
    }
    EXPECT_EQ(scanned + 1, history());
  }
}

// A finding whose event document cannot be written leaves its document as
// it is stored: acted on, the file would be gone with no record of it. The
// failure is told and the history stays; the next scan acts on the file and
// writes its event once.
TEST_F(Dbsweep, FindingWhoseEventCannotBeWrittenLeavesTheDocumentAsItWas) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    bool mime;
    const char* failOpen;  // the engine cannot open the file: unscannable content
    const char* code;      // of the one event the next scan writes
    bool removed;
  } cases[] = {
      {"attachment deleted", {{"ActionOnVirus", "D"}}, false, "", "DD", true},
      {"attachment passed", {{"ActionOnVirus", "P"}}, false, "", "PP", false},
      {"MIME part deleted", {{"ActionOnVirus", "D"}}, true, "", "DD", true},
      {"unscannable content deleted",
       {{"ActionOnVirus", "P"}, {"USOtherYN", "Y"}, {"USActionOther", "D"}, {"KVSCANMEM#", "0"}},
       false, "0:-94", "UD", true},
  };
  auto history = [] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size(); };
  auto codes = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action"); };
  // A first run writes the task's status document into the event log, so
  // that the failing creation below is that of the event.
  dbt::createDb("mail/first.nsf");
  ASSERT_EQ(0, sweep({"mail/first.nsf"})) << out_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/event" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = c.mime ? dbt::depositMime(db, dbt::mimeMail("internet mail", "payload.com", eicar()))
                       : deposit(db, tmp_, "no event", {{"payload.com", eicar()}});
    ASSERT_TRUE(id);
    const std::string file = dbt::base64(eicar()).substr(0, 76);
    const std::string stored = c.mime ? dbt::mimeText(db, id) : "";
    auto settings = c.settings;
    settings["IncScanYNBuf"] = "1";
    configure("OnDemand", settings);
    // The event log is shared by the cases: the counts add up.
    auto before = codes();
    size_t scanned = history();
    if (*c.failOpen) setenv("QORE_FAIL_OPEN", c.failOpen, 1);  // read by the engine only
    setenv("NOTESSIM_FAIL_NOTE", "create:1:0x0226:0:kvvlog.nsf", 1);  // read by the stand-in only
    int rc = sweep({db});
    unsetenv("NOTESSIM_FAIL_NOTE");
    EXPECT_NE(0, rc) << out_;
    if (c.mime) {
      EXPECT_EQ(stored, dbt::mimeText(db, id));
    } else {
      EXPECT_EQ((std::vector<std::string>{eicar()}), attachments(db, id, tmp_)) << out_;
    }
    EXPECT_NE(std::string::npos, out_.find(dbt::msgText(4044))) << out_;
    EXPECT_EQ(before, codes()) << out_;
    EXPECT_EQ(scanned, history());

    rc = sweep({db});
    unsetenv("QORE_FAIL_OPEN");
    ASSERT_EQ(0, rc) << out_;
    if (c.mime) {
      EXPECT_EQ(c.removed, dbt::mimeText(db, id).find(file) == std::string::npos);
    } else {
      EXPECT_EQ(c.removed ? 0 : 1, countEicar(attachments(db, id, tmp_)));
    }
    auto after = codes();
    EXPECT_EQ(before.size() + 1, after.size()) << out_;
    EXPECT_EQ(std::count(before.begin(), before.end(), c.code) + 1, std::count(after.begin(), after.end(), c.code));
    EXPECT_EQ(scanned + 1, history());
  }
}

// Without a ready engine (here: no pattern file) nothing is scanned, so
// nothing is counted as scanned: no database gets a history and the exit
// code tells that the job was not done.
TEST_F(Dbsweep, WithoutAReadyEngineNoDatabaseIsScanned) {
  dbt::createDb("mail/user1.nsf");
  NOTEID bad = deposit("mail/user1.nsf", tmp_, "bad", {{"eicar.com", eicar()}});
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}});
  std::vector<std::filesystem::path> patterns;
  for (auto& e : std::filesystem::directory_iterator(d_.path()))
    if (e.path().filename().string().rfind("qpat$sig.", 0) == 0) patterns.push_back(e.path());
  ASSERT_FALSE(patterns.empty());
  std::string aside = tmp_ + "/patterns";
  std::filesystem::create_directories(aside);
  for (auto& p : patterns) std::filesystem::rename(p, aside + "/" + p.filename().string());
  EXPECT_NE(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_NE(std::string::npos, out_.find(dbt::msgText(4045))) << out_;
  EXPECT_TRUE(dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").empty()) << out_;
  EXPECT_EQ(0u, count("kvvlog.nsf", "Form = \"Events\"")) << out_;

  // With its pattern back the engine finds the virus.
  for (auto& p : patterns) std::filesystem::rename(aside + "/" + p.filename().string(), p);
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", bad, tmp_)));
  EXPECT_EQ(1u, dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size());
}

// A cleaned file that cannot be put back leaves the document as it was:
// the file is not lost, nothing claims it was cleaned, and the history
// stays so that the next scan cleans it.
TEST_F(Dbsweep, CleanedFileThatCannotBePutBackLeavesTheDocumentAsItWas) {
  const std::string cleanable = "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer";
  dbt::createDb("mail/user1.nsf");
  NOTEID id = deposit("mail/user1.nsf", tmp_, "to clean", {{"payload.com", cleanable}});
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "A"}, {"ActionOnNonClean", "P"}});
  setenv("NOTESSIM_FAIL_ATTACH_FILE", "0x0226", 1);  // read by the stand-in only
  int rc = sweep({"mail/user1.nsf"});
  unsetenv("NOTESSIM_FAIL_ATTACH_FILE");
  EXPECT_NE(0, rc) << out_;
  EXPECT_EQ((std::vector<std::string>{cleanable}), attachments("mail/user1.nsf", id, tmp_)) << out_;
  auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
  EXPECT_EQ(0, std::count(codes.begin(), codes.end(), "AA")) << out_;
  EXPECT_TRUE(dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").empty());

  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  auto files = attachments("mail/user1.nsf", id, tmp_);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(std::string::npos, files[0].find("KIVO-TEST-VIRUS-CLEANABLE")) << files[0];
  EXPECT_EQ((std::vector<std::string>{"payload.com"}), attachmentNames("mail/user1.nsf", id));
}

// A file to be taken out whose warning picture cannot be read (a directory
// at its path) stays in its document: saved without both, the document
// would hold neither the file nor a word of it while the event told it was
// replaced. The history stays so that the next scan acts on it.
TEST_F(Dbsweep, FileWhoseWarningPictureCannotBeAttachedStaysInTheDocument) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    const char* failOpen;  // the engine cannot open the file: unscannable content
    const char* code;
    int message;
  } cases[] = {
      {"delete", {{"ActionOnVirus", "D"}}, "", "DP", 100},
      {"quarantine", {{"ActionOnVirus", "Q"}}, "", "QP", 100},
      {"uncleaned delete", {{"ActionOnVirus", "A"}, {"ActionOnNonClean", "D"}}, "", "AP", 100},
      {"uncleaned quarantine", {{"ActionOnVirus", "A"}, {"ActionOnNonClean", "Q"}}, "", "AP", 100},
      {"unscannable delete", {{"ActionOnVirus", "P"}, {"USOtherYN", "Y"}, {"USActionOther", "D"}}, "0:-94", "UP", 152},
      {"unscannable quarantine", {{"ActionOnVirus", "P"}, {"USOtherYN", "Y"}, {"USActionOther", "Q"}}, "0:-94", "UP", 152},
  };
  const std::string picture = d_.file("warning.bmp");
  auto history = [] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size(); };
  auto codes = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action"); };
  auto texts = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Aktion"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/pic" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = deposit(db, tmp_, "no picture", {{"payload.com", eicar()}});
    auto settings = c.settings;
    settings["IncScanYNBuf"] = "1";
    settings["KVSCANMEM#"] = "0";
    configure("OnDemand", settings);
    std::filesystem::remove(picture);
    std::filesystem::create_directories(picture);
    if (*c.failOpen) setenv("QORE_FAIL_OPEN", c.failOpen, 1);  // read by the engine only
    // The event log is shared by the cases: the counts add up.
    auto before = codes();
    auto beforeTexts = texts();
    size_t scanned = history();
    int rc = sweep({db});
    EXPECT_NE(0, rc) << out_;
    EXPECT_EQ((std::vector<std::string>{eicar()}), attachments(db, id, tmp_)) << out_;
    EXPECT_EQ((std::vector<std::string>{"payload.com"}), attachmentNames(db, id));
    auto after = codes();
    auto afterTexts = texts();
    ASSERT_EQ(before.size() + 1, after.size()) << out_;
    EXPECT_EQ(std::count(before.begin(), before.end(), c.code) + 1, std::count(after.begin(), after.end(), c.code))
        << out_;
    std::string text = dbt::msgText(c.message);
    EXPECT_EQ(std::count(beforeTexts.begin(), beforeTexts.end(), text) + 1,
              std::count(afterTexts.begin(), afterTexts.end(), text));
    EXPECT_EQ(scanned, history());

    std::filesystem::remove(picture);
    rc = sweep({db});
    unsetenv("QORE_FAIL_OPEN");
    ASSERT_EQ(0, rc) << out_;
    EXPECT_EQ(0, countEicar(attachments(db, id, tmp_))) << out_;
    EXPECT_EQ(1u, attachmentNames(db, id).size());
  }
}

// A scan told to stop does not end as if it had scanned every database:
// it ends with success exactly when every database got its history.
TEST_F(Dbsweep, StoppedScanEndsAsDoneOnlyWhenEveryDatabaseWasScanned) {
  std::vector<std::string> args{rt::binDir() + "/dbsweep"};
  for (int i = 0; i < 30; ++i) {
    std::string db = "mail/u" + std::to_string(i) + ".nsf";
    dbt::createDb(db);
    deposit(db, tmp_, "doc", {{"a.txt", "a"}});
    args.push_back(db);
  }
  configure("OnDemand", {{"IncScanYNBuf", "1"}});
  pid_t pid = rt::spawnTied(args, tmp_ + "/sweep.out", true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(rt::waitFor([] {
    MQHANDLE q = 0;
    if (MQOpen("MQ$DBSWEEP", 0, &q) != NOERROR) return false;
    MQPutQuitMsg(q);
    MQClose(q, 0);
    return true;
  }));
  int st = 0;
  ASSERT_TRUE(rt::waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20000));
  ASSERT_TRUE(WIFEXITED(st));
  size_t scanned = dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size();
  EXPECT_EQ(WEXITSTATUS(st) == 0, scanned == args.size() - 1)
      << "exit " << WEXITSTATUS(st) << ", " << scanned << " scanned\n" << rt::readFile(tmp_ + "/sweep.out");
}

TEST_F(Dbsweep, PsweepRunsThePrescheduledConfiguration) {
  dbt::createDb("mail/user1.nsf");
  NOTEID bad = deposit("mail/user1.nsf", tmp_, "bad", {{"eicar.com", eicar()}});
  configure("OnDemand", {{"ActionOnVirus", "Q"}});
  configure("PrescheduledConfiguration", {{"ActionOnVirus", "D"}, {"IncScanYNBuf", "0"}});
  ASSERT_EQ(0, sweep({"mail/user1.nsf"}, "psweep")) << out_;
  EXPECT_EQ(0, countEicar(attachments("mail/user1.nsf", bad, tmp_)));
  EXPECT_EQ(0u, count("kvquar.nsf", "@All"));
  EXPECT_EQ(1u, count("kvvlog.nsf", "Form = \"Events\""));
}

TEST_F(Dbsweep, WithoutNamesEveryDatabaseButTheProductsOwn) {
  dbt::createDb("archive/old.nsf");
  NOTEID bad = deposit("archive/old.nsf", tmp_, "bad", {{"eicar.com", eicar()}});
  NOTEID kept = deposit("mail/bbrown.nsf", tmp_, "bad", {{"eicar.com", eicar()}});
  configure("OnDemand", {{"ActionOnVirus", "D"}, {"ExcludeDatabaseDirectories", "mail"}});
  ASSERT_EQ(0, sweep({})) << out_;
  EXPECT_EQ(0, countEicar(attachments("archive/old.nsf", bad, tmp_)));
  EXPECT_EQ(1, countEicar(attachments("mail/bbrown.nsf", kept, tmp_)));
}

// A directory of the data directory that cannot be read does not stop the
// walk: every database it saw is scanned, the directory is named on the
// console, and the run ends with a failure.
struct UnreadableDirectory {
  const char* name;
  const char* db;  // a database below the directory
  bool locked;     // its permissions deny reading it, so that database is not seen
};
void PrintTo(const UnreadableDirectory& c, std::ostream* os) { *os << c.name; }

class DbsweepWalk : public Dbsweep, public ::testing::WithParamInterface<UnreadableDirectory> {};

INSTANTIATE_TEST_SUITE_P(Walks, DbsweepWalk,
                         ::testing::Values(
                             // Nested deeper than the task may open descriptors.
                             UnreadableDirectory{"TooDeep", "deep/c.nsf", false},
                             UnreadableDirectory{"PermissionDenied", "locked/c.nsf", true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(DbsweepWalk, WalkThatCouldNotReadADirectoryScansTheRestAndFails) {
  const UnreadableDirectory& c = GetParam();
  std::vector<std::pair<std::string, NOTEID>> bad;
  for (const char* db : {"apps/a.nsf", "mail/user1.nsf", "zz/b.nsf", c.db}) {
    dbt::createDb(db);
    bad.emplace_back(db, deposit(db, tmp_, "bad", {{"eicar.com", eicar()}}));
  }
  configure("OnDemand", {{"ActionOnVirus", "D"}});
  std::vector<std::string> args;
  std::string locked = d_.path() + "/locked";
  if (c.locked) {
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // Root reads any directory; without that privilege the bits count.
    if (geteuid() == 0) args = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  } else {
    std::string deep = d_.path() + "/deep";
    for (int i = 0; i < 300; ++i) deep += "/d";
    std::filesystem::create_directories(deep);
    args = {"/usr/bin/prlimit", "--nofile=128", "--"};
  }
  args.push_back(rt::binDir() + "/dbsweep");
  int rc = -1;
  out_ = rt::capture(args, &rc);
  if (c.locked) std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  EXPECT_NE(0, rc) << out_;
  EXPECT_NE(std::string::npos, out_.find("a directory of the data directory cannot be read")) << out_;
  std::string dir = c.db;
  EXPECT_NE(std::string::npos, out_.find("/" + dir.substr(0, dir.find('/')))) << out_;
  for (auto& [db, id] : bad)
    EXPECT_EQ(db == c.db && c.locked ? 1 : 0, countEicar(attachments(db, id, tmp_))) << db << "\n" << out_;
}

TEST_F(Dbsweep, ScriptHotspotOfADocumentIsLoggedAndCleaned) {
  dbt::createDb("apps/forms.nsf");
  NOTEID id = 0;
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("apps/forms.nsf", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
    NSFItemSetText(n, "Form", "Memo", 4);
    std::string rich = cd::hotspot(HOTSPOTREC_TYPE_BUTTON, 0x10 /* formula */, cd::formula("@Command([ToolsRunMacro])")) +
                       cd::button("Run") + cd::hotspotEnd();
    ASSERT_EQ(NOERROR, NSFItemAppend(n, 0, "Body", 4, TYPE_COMPOSITE, rich.data(), static_cast<DWORD>(rich.size())));
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("kvconf.nsf", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
    auto text = [&](const char* item, const char* v) { NSFItemSetText(n, item, v, static_cast<WORD>(std::strlen(v))); };
    text("Form", "SBSOnDemand");
    text("StoredFormType", "0");
    text("RichTextType", "1");
    text("ActionOnRichText", "A");
    text("CommandList", "[toolsrunmacro]");
    text("MessageScript", "replacement formula text");
    text("SBSMessagesAdmin", "script text for administrators");
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  configure("OnDemand", {{"Scriptscanning", "Y"},
                         {"AdminYN", "1"},
                         {"MessagesUserGroup", "Kivo Admin"},
                         {"MessagesAdmin", "A script was found"}});
  ASSERT_EQ(0, sweep({"apps/forms.nsf"})) << out_;
  EXPECT_EQ(1u, count("kvvlog.nsf", "Form = \"Events\"")) << out_;
  // The group's warning carries the script scan's text for administrators,
  // not the text meant for the replacement formula.
  auto bodies = dbt::bodies("mail.box");
  ASSERT_EQ(1u, bodies.size()) << out_;
  EXPECT_EQ(0u, bodies[0].find("A script was found")) << bodies[0];
  EXPECT_NE(std::string::npos, bodies[0].find("script text for administrators")) << bodies[0];
  EXPECT_EQ(std::string::npos, bodies[0].find("replacement formula text")) << bodies[0];
  // The compiled formula is gone from the hotspot.
  std::string code = cd::formula("@Command([ToolsRunMacro])");
  ASSERT_FALSE(code.empty());
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen("apps/forms.nsf", &h));
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(h, id, 0, &n));
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  ASSERT_EQ(NOERROR, NSFItemInfo(n, "Body", 4, &item, &type, &value, &len));
  std::string body(static_cast<const char*>(OSLockBlockPtr(value)), len);
  EXPECT_EQ(std::string::npos, body.find(code));
  NSFNoteClose(n);
  NSFDbClose(h);
}

// A document whose script hotspot was cleaned but that could not be saved
// still holds the hotspot: its event tells it passed on, and the next scan
// cleans it.
TEST_F(Dbsweep, ScriptHotspotOfADocumentThatCouldNotBeSavedIsNotToldCleaned) {
  dbt::createDb("apps/forms.nsf");
  NOTEID id = 0;
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("apps/forms.nsf", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
    NSFItemSetText(n, "Form", "Memo", 4);
    std::string rich = cd::hotspot(HOTSPOTREC_TYPE_BUTTON, 0x10 /* formula */, cd::formula("@Command([ToolsRunMacro])")) +
                       cd::button("Run") + cd::hotspotEnd();
    ASSERT_EQ(NOERROR, NSFItemAppend(n, 0, "Body", 4, TYPE_COMPOSITE, rich.data(), static_cast<DWORD>(rich.size())));
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    NSFNoteClose(n);
    ASSERT_EQ(NOERROR, NSFDbOpen("kvconf.nsf", &h));
    ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
    auto text = [&](const char* item, const char* v) { NSFItemSetText(n, item, v, static_cast<WORD>(std::strlen(v))); };
    text("Form", "SBSOnDemand");
    text("StoredFormType", "0");
    text("RichTextType", "1");
    text("ActionOnRichText", "A");
    text("CommandList", "[toolsrunmacro]");
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  configure("OnDemand", {{"Scriptscanning", "Y"}});
  std::string fault = "update:1:0x0226:" + std::to_string(id) + ":apps/forms.nsf";
  setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);  // read by the stand-in only
  int rc = sweep({"apps/forms.nsf"});
  unsetenv("NOTESSIM_FAIL_NOTE");
  EXPECT_NE(0, rc) << out_;
  const std::string events = "Form = \"Events\"";
  EXPECT_EQ((std::vector<std::string>{"AP"}), rt::texts("kvvlog.nsf", events, "I_Actual_Action")) << out_;
  EXPECT_EQ((std::vector<std::string>{dbt::msgText(101)}), rt::texts("kvvlog.nsf", events, "I_Aktion"));
  EXPECT_EQ((std::vector<std::string>{dbt::msgText(101)}), rt::texts("kvvlog.nsf", events, "I_Action_RTF"));

  ASSERT_EQ(0, sweep({"apps/forms.nsf"})) << out_;
  EXPECT_EQ((std::vector<std::string>{"AP", "AA"}), rt::texts("kvvlog.nsf", events, "I_Actual_Action")) << out_;
}

// A document whose cleaned rich text would no longer fit its item (the
// replacement formula is longer than the code it replaces) is left whole,
// and the warning does not say it was cleaned.
TEST_F(Dbsweep, ScriptCleaningThatDoesNotFitLeavesTheDocumentAndSaysSo) {
  dbt::createDb("apps/big.nsf");
  std::string records = cd::hotspot(HOTSPOTREC_TYPE_BUTTON, 0x10 /* formula */, cd::formula("@Command([ToolsRunMacro])")) +
                        cd::button("Run") + cd::hotspotEnd();
  std::string sent;
  const size_t room = 65406 - 16;  // the largest value the cleaner writes, and a little less
  for (char c = 'a'; records.size() + 1008 <= room; c = c == 'z' ? 'a' : static_cast<char>(c + 1)) {
    sent += std::string(1000, c);
    records += cd::text(std::string(1000, c));
  }
  const std::string end = cd::text("THE END OF THE TEXT");
  const std::string last(room - records.size() - end.size() - 8, '.');
  sent += last + "THE END OF THE TEXT";
  records += cd::text(last) + end;
  ASSERT_EQ(records.size(), room);
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("apps/big.nsf", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
    NSFItemSetText(n, "Form", "Memo", 4);
    ASSERT_EQ(NOERROR, NSFItemAppend(n, 0, "Body", 4, TYPE_COMPOSITE, records.data(), static_cast<DWORD>(records.size())));
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
    NSFNoteClose(n);
    ASSERT_EQ(NOERROR, NSFDbOpen("kvconf.nsf", &h));
    ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
    auto text = [&](const char* item, const char* v) { NSFItemSetText(n, item, v, static_cast<WORD>(std::strlen(v))); };
    text("Form", "SBSOnDemand");
    text("RichTextType", "1");
    text("ActionOnRichText", "A");
    text("CommandList", "[toolsrunmacro]");
    text("SPopWarningYN", "1");
    text("MessageScript", "This button was removed because it ran a command that the administrator does not allow; "
                          "ask the sender for what it was meant to do.");
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  configure("OnDemand", {{"Scriptscanning", "Y"},
                         {"AdminYN", "1"},
                         {"MessagesUserGroup", "Kivo Admin"},
                         {"MessagesAdmin", "A script was found"}});
  ASSERT_EQ(0, sweep({"apps/big.nsf"})) << out_;
  EXPECT_EQ(1u, count("kvvlog.nsf", "Form = \"Events\"")) << out_;
  // The text of the document's Body items, and the code of its hotspots.
  std::string kept;
  bool code = false;
  auto ids = rt::search("apps/big.nsf", "@All");
  ASSERT_EQ(1u, ids.size());
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen("apps/big.nsf", &h));
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(h, ids[0], 0, &n));
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  for (STATUS s = NSFItemInfo(n, "Body", 4, &item, &type, &value, &len); s == NOERROR;
       s = NSFItemInfoNext(n, item, "Body", 4, &item, &type, &value, &len)) {
    std::string v(static_cast<const char*>(OSLockBlockPtr(value)), len);
    code |= v.find(cd::formula("@Command([ToolsRunMacro])")) != std::string::npos;
    for (size_t pos = 2; pos + 4 <= v.size();) {
      size_t rl = cd::rd16(&v[pos + 2]);
      if ((cd::rd16(&v[pos]) & 0xFF00) != 0xFF00) rl = static_cast<unsigned char>(v[pos + 1]);
      if (rl < 2 || rl > v.size() - pos) break;
      if (cd::rd16(&v[pos]) == SIG_CD_TEXT) kept.append(v, pos + 8, rl - 8);
      pos += rl + (rl & 1);
    }
  }
  NSFNoteClose(n);
  NSFDbClose(h);
  EXPECT_NE(std::string::npos, kept.find(sent)) << "text of the document was lost";
  auto bodies = dbt::bodies("mail.box");
  ASSERT_EQ(1u, bodies.size()) << out_;
  if (code) {
    EXPECT_EQ(std::string::npos, bodies[0].find("the file was cleaned")) << bodies[0];
    EXPECT_NE(std::string::npos, bodies[0].find("the file was passed on unchanged")) << bodies[0];
  }
}

// Internet mail stored as native MIME: a file inside a MIME part is decoded
// and scanned, small (its body in the part item) or large (its body, still
// base64, in a $File object), and acted on as an attachment of the document
// is. A clean mail, or one whose virus is passed, is left as it is stored.
TEST_F(Dbsweep, FileInAMimePartIsScannedAndActedOn) {
  const std::string large = eicar() + std::string(30000, ' ');
  const std::string cleanable = "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer";
  struct Case {
    const char* name;
    std::string content;
    const char* action;
    const char* code;  // of the one event document, "" for none
    bool removed;      // the file is no longer in the mail
    size_t quarantined;
  } cases[] = {
      {"inline delete", eicar(), "D", "DD", true, 0},
      {"object delete", large, "D", "DD", true, 0},
      {"inline quarantine", eicar(), "Q", "QQ", true, 1},
      {"object quarantine", large, "Q", "QQ", true, 1},
      {"inline clean", cleanable, "A", "AA", true, 0},
      {"inline pass", eicar(), "P", "PP", false, 0},
      {"clean file", "nothing to see here", "D", "", false, 0},
      {"large clean file", std::string(30000, 'y'), "D", "", false, 0},
  };
  auto codes = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/mime" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = dbt::depositMime(db, dbt::mimeMail("internet mail", "payload.com", c.content));
    ASSERT_TRUE(id);
    const std::string stored = dbt::mimeText(db, id);
    const DWORD storedVersion = dbt::noteSequence(db, id);
    const std::string file = dbt::base64(c.content).substr(0, 76);
    ASSERT_NE(std::string::npos, stored.find(file));
    configure("OnDemand", {{"ActionOnVirus", c.action}, {"ActionOnNonClean", "P"}, {"IncScanYNBuf", "1"}});
    // The event and quarantine databases are shared by the cases: the counts add up.
    auto before = codes();
    size_t quarantined = count("kvquar.nsf", "@All");
    ASSERT_EQ(0, sweep({db})) << out_;
    auto after = codes();
    if (*c.code) {
      EXPECT_EQ(before.size() + 1, after.size()) << out_;
      EXPECT_EQ(std::count(before.begin(), before.end(), c.code) + 1, std::count(after.begin(), after.end(), c.code));
    } else {
      EXPECT_EQ(before.size(), after.size()) << out_;
    }
    EXPECT_EQ(quarantined + c.quarantined, count("kvquar.nsf", "@All")) << out_;
    std::string now = dbt::mimeText(db, id);
    if (c.removed) {
      EXPECT_EQ(std::string::npos, now.find(file)) << now;
      EXPECT_NE(std::string::npos, now.find("see the attachment")) << now;
    } else {
      EXPECT_EQ(stored, now);
      EXPECT_EQ(storedVersion, dbt::noteSequence(db, id));
    }
    // Each case's database got its history.
    EXPECT_EQ(static_cast<size_t>(&c - cases + 1), dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size());
  }
}

// A mail attached to internet mail is walked too: the file in its part is
// taken out, and the attached mail goes back without it (scanned again, the
// document holds nothing more).
TEST_F(Dbsweep, FileInAMailAttachedToAMimeMailIsTakenOut) {
  dbt::createDb("mail/user1.nsf");
  std::string inner = dbt::mimeMail("forwarded", "eicar.com", eicar());
  NOTEID id = dbt::depositMime("mail/user1.nsf", dbt::mimeMail("internet mail", "forwarded.eml", inner));
  ASSERT_TRUE(id);
  configure("OnDemand", {{"ActionOnVirus", "D"}});
  auto codes = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action"); };
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ((std::vector<std::string>{"DD"}), codes()) << out_;
  EXPECT_NE(std::string::npos, dbt::mimeText("mail/user1.nsf", id).find("see the attachment"));
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ((std::vector<std::string>{"DD"}), codes()) << out_;
}

// A file in a MIME part whose action could not be carried out (the warning
// picture cannot be read) stays in its document, and the database's history
// stays where it was, so that the next scan acts on it.
TEST_F(Dbsweep, FileInAMimePartWhoseActionFailedKeepsTheHistory) {
  dbt::createDb("mail/user1.nsf");
  NOTEID id = dbt::depositMime("mail/user1.nsf", dbt::mimeMail("internet mail", "eicar.com", eicar()));
  ASSERT_TRUE(id);
  const std::string stored = dbt::mimeText("mail/user1.nsf", id);
  const std::string file = dbt::base64(eicar()).substr(0, 76);
  configure("OnDemand", {{"IncScanYNBuf", "1"}, {"ActionOnVirus", "D"}});
  auto history = [&] { return dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs"); };
  const std::string picture = d_.file("warning.bmp");
  std::filesystem::remove(picture);
  std::filesystem::create_directories(picture);
  EXPECT_NE(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ(stored, dbt::mimeText("mail/user1.nsf", id));
  EXPECT_TRUE(history().empty()) << out_;
  auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
  EXPECT_EQ(0, std::count(codes.begin(), codes.end(), "DD")) << out_;

  std::filesystem::remove(picture);
  ASSERT_EQ(0, sweep({"mail/user1.nsf"})) << out_;
  EXPECT_EQ(std::string::npos, dbt::mimeText("mail/user1.nsf", id).find(file));
  EXPECT_EQ(1u, history().size());
}

void wipe(const std::string& db, const std::string& formula);

// The attachments and MIME text of a quarantine copy, and whether it holds
// the quarantine items its views and its release go by.
struct QuarantineCopy {
  std::vector<std::string> files;
  bool tagged = false;
};

bool quarantineTagged(NOTEHANDLE n) {
  for (const char* item : {"I_Count", "QuarantineTime", "I_Scanner"}) {
    if (!NSFItemIsPresent(n, item, static_cast<WORD>(std::strlen(item)))) return false;
  }
  return true;
}

// The copies of the quarantine database, by subject.
std::multimap<std::string, QuarantineCopy> filesBySubject(const std::string& db, const std::string& tmp) {
  std::multimap<std::string, QuarantineCopy> out;
  for (NOTEID id : rt::search(db, "@All")) {
    DBHANDLE h = 0;
    std::string subject;
    QuarantineCopy copy;
    if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) == NOERROR) {
      NOTEHANDLE n = 0;
      if (NSFNoteOpen(h, id, 0, &n) == NOERROR) {
        subject = rt::itemText(n, "Subject");
        copy.tagged = quarantineTagged(n);
        NSFNoteClose(n);
      }
      NSFDbClose(h);
    }
    copy.files = attachments(db, id, tmp);
    copy.files.push_back(dbt::mimeText(db, id));
    out.emplace(subject, copy);
  }
  return out;
}

// replguard: documents written by another process into a watched database.
class Replguard : public Dbsweep {
 protected:
  void start() {
    std::string out = d_.path() + "/replguard.out";
    std::vector<std::string> store{rt::binDir() + "/replguard"};
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(0, posix_spawn(&pid_, store[0].c_str(), &fa, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(rt::waitFor([] {
      MQHANDLE q = 0;
      if (MQOpen("MQ_REP_EVENT_QUEUE", 0, &q) != NOERROR) return false;
      MQClose(q, 0);
      return true;
    }));
  }
  // Told to quit; true when it ended by itself.
  void tellQuit() {
    MQHANDLE q = 0;
    if (MQOpen("MQ$REPLGUARD", 0, &q) == NOERROR) {
      MQPutQuitMsg(q);
      MQClose(q, 0);
    }
  }
  bool stop() {
    if (pid_ <= 0) return true;
    // Told again while it runs: a task started just after a killed one may
    // not have its tell queue yet, and the quit then goes to the dead one's.
    int st = 0;
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    bool ended = rt::waitFor(
        [&] {
          if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(500)) {
            tellQuit();
            last = std::chrono::steady_clock::now();
          }
          return waitpid(pid_, &st, WNOHANG) == pid_;
        },
        10000);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = 0;
    return ended;
  }
  void TearDown() override { stop(); }
  std::string output() { return rt::readFile(d_.path() + "/replguard.out"); }
  // A memo written by kvdeposit, a process of its own that loads the hook.
  void depositElsewhere(const std::string& db, const std::string& subject) {
    std::string f = tmp_ + "/eicar.com";
    rt::writeFile(f, eicar());
    int rc = rt::run({rt::binDir() + "/kvdeposit", "--data", d_.path(), "--box", db, "--from", "Bob Brown", "--to",
                      "Alice Adams", "--subject", subject, "--attach", f});
    ASSERT_EQ(0, rc);
  }
  // The same with an attachment of the given name and content; into the
  // note given, which it changes, or a new one.
  void depositElsewhere(const std::string& db, const std::string& subject, const std::string& name,
                        const std::string& content, NOTEID into) {
    std::string f = tmp_ + "/" + name;
    rt::writeFile(f, content);
    std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", d_.path(), "--box", db, "--from",
                                  "Bob Brown", "--to", "Alice Adams", "--subject", subject, "--attach", f};
    if (into) {
      args.push_back("--note");
      args.push_back(std::to_string(into));
    }
    ASSERT_EQ(0, rt::run(args));
  }
  // A memo with one embedded object in three streams, written by kvdeposit.
  std::vector<std::string> depositObjectElsewhere(const std::string& db, const std::string& subject,
                                                  const std::string& doc) {
    std::string info(80, '\0');
    std::memcpy(&info[OLEOBJINFO_STORAGE_OFFSET], "STG00001", 8);
    std::string hex;
    for (unsigned char ch : info) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", ch);
      hex += two;
    }
    std::string folder = tmp_ + "/object " + subject;
    std::filesystem::create_directories(folder);
    size_t half = 4 + (doc.size() - 4) / 2;
    std::vector<std::string> pieces{doc.substr(0, 4), doc.substr(4, half - 4), doc.substr(half)};
    std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", d_.path(), "--box", db, "--from",
                                  "Bob Brown", "--to", "Alice Adams", "--subject", subject,
                                  "--attach", folder + "/STG00001"};
    std::string list(32, '\x01');
    for (int i = 0; i < 3; ++i) {
      std::string name = std::string("STG00001") + static_cast<char>('a' + i);
      list += name + std::string(1, '\0');
      rt::writeFile(folder + "/" + name, pieces[i]);
      args.push_back("--attach");
      args.push_back(folder + "/" + name);
    }
    rt::writeFile(folder + "/STG00001", list);
    args.push_back("--rich");
    args.push_back("$OLEOBJINFO=" + hex);
    EXPECT_EQ(0, rt::run(args));
    return pieces;
  }
  NOTEID bySubject(const std::string& db, const std::string& subject) {
    auto ids = rt::search(db, "Subject = \"" + subject + "\"");
    return ids.empty() ? 0 : ids[0];
  }
  pid_t pid_ = 0;
};

TEST_F(Replguard, ReplicatedInfectedDocumentIsCleanedInWatchedDatabases) {
  dbt::createDb("apps/watched.nsf");
  dbt::createDb("apps/other.nsf");
  configure("ReplicationConfiguration",
            {{"SelectReplication", "2"}, {"DBSelectList", "APPS/WATCHED.NSF"}, {"ActionOnVirus", "D"}});
  start();
  depositElsewhere("apps/other.nsf", "o");
  depositElsewhere("apps/watched.nsf", "w");
  NOTEID w = bySubject("apps/watched.nsf", "w");
  NOTEID o = bySubject("apps/other.nsf", "o");
  ASSERT_TRUE(w && o);
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }))
      << rt::readFile(d_.path() + "/replguard.out");
  EXPECT_TRUE(rt::waitFor([&] { return count("kvvlog.nsf", "Form = \"Events\"") == 1; }));
  EXPECT_EQ(1, countEicar(attachments("apps/other.nsf", o, tmp_)));
}

// A replicated document whose save failed is tried again. The notifications
// of the scan that could not save tell the file passed on; those of the
// scan that saved tell it deleted.
TEST_F(Replguard, NotificationsOfADocumentThatWasNotSavedTellTheFilePassedOn) {
  dbt::createDb("apps/watched.nsf");
  const std::vector<std::string> openings = {"Group: a virus was found", "Owner: a virus was found"};
  configure("ReplicationConfiguration", {{"SelectReplication", "1"},
                                         {"ActionOnVirus", "D"},
                                         {"AdminYN", "1"},
                                         {"MessagesUserGroup", "Kivo Admin"},
                                         {"MessagesAdmin", openings[0]},
                                         {"RecepientYN", "1"},
                                         {"MessagesRecepientIntern", openings[1]}});
  ASSERT_NO_FATAL_FAILURE(ownerByItem());
  // The first document of a new database: its first save fails.
  setenv("NOTESSIM_FAIL_NOTE", "update:1:0x0226:4:apps/watched.nsf", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_NOTE");
  std::string f = tmp_ + "/eicar.com";
  rt::writeFile(f, eicar());
  ASSERT_EQ(0, rt::run({rt::binDir() + "/kvdeposit", "--data", d_.path(), "--box", "apps/watched.nsf", "--from",
                        "Bob Brown", "--to", "Alice Adams", "--subject", "w", "--attach", f, "--item",
                        "Owner=Alice Adams"}));
  NOTEID w = bySubject("apps/watched.nsf", "w");
  ASSERT_EQ(4u, w);
  auto mails = [&](const std::string& opening) {
    std::vector<std::string> got;
    for (const std::string& body : dbt::bodies("mail.box"))
      if (body.find(opening) == 0) got.push_back(body);
    return got;
  };
  ASSERT_TRUE(rt::waitFor(
      [&] {
        return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0 && mails(openings[0]).size() == 2 &&
               mails(openings[1]).size() == 2;
      },
      20000))
      << mails(openings[0]).size() << " " << mails(openings[1]).size() << output();
  for (const std::string& opening : openings) {
    SCOPED_TRACE(opening);
    auto got = mails(opening);
    ASSERT_EQ(2u, got.size());
    EXPECT_NE(std::string::npos, got[0].find(dbt::msgText(101))) << got[0];
    EXPECT_EQ(std::string::npos, got[0].find(dbt::msgText(102))) << got[0];
    EXPECT_NE(std::string::npos, got[1].find(dbt::msgText(102))) << got[1];
  }
}

// A replicated document's infected object that the engine cannot judge
// whole (its document cut short, each stream alone clean) is unscannable,
// its streams deleted, not kept as clean.
TEST_F(Replguard, EmbeddedObjectTheEngineCannotJudgeIsUnscannableNotClean) {
  dbt::createDb("apps/watched.nsf");
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "D"}, {"OleScan", "1"},
                                         {"MacroStrip", ""}, {"USOtherYN", "Y"}, {"USActionOther", "D"}});
  start();
  std::string doc = kvtest::compoundFile({{"Contents", eicar()}}).substr(0, 512 * 5);
  std::vector<std::string> pieces = depositObjectElsewhere("apps/watched.nsf", "cut", doc);
  NOTEID w = bySubject("apps/watched.nsf", "cut");
  ASSERT_NE(0u, w);
  auto told = [] {
    std::string codes;
    for (const std::string& c : rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action")) codes += c;
    return codes;
  };
  auto kept = [&] {
    auto files = attachments("apps/watched.nsf", w, tmp_);
    size_t n = 0;
    for (int i = 1; i < 3; ++i) n += std::count(files.begin(), files.end(), pieces[i]) > 0;
    return n;
  };
  EXPECT_TRUE(rt::waitFor([&] { return told() == "UDUDUD" && kept() == 0; }, 20000))
      << told() << " " << kept() << output();
}

// A replicated infected object under a block action stays in its document
// as a replicated infected attachment does, its event telling so.
TEST_F(Replguard, BlockedObjectStaysInItsDocumentAsABlockedAttachmentDoes) {
  dbt::createDb("apps/watched.nsf");
  const std::string events = "Form = \"Events\"";
  for (const BlockCase& c : kBlockCases) {
    std::string name = std::string(c.onVirus) + c.onNonClean;
    SCOPED_TRACE(name);
    configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", c.onVirus},
                                           {"ActionOnNonClean", c.onNonClean}, {"OleScan", "1"}, {"MacroStrip", ""}});
    const size_t before = count("kvvlog.nsf", events);
    start();
    depositElsewhere("apps/watched.nsf", "attachment " + name);
    std::vector<std::string> pieces =
        depositObjectElsewhere("apps/watched.nsf", "object " + name, kvtest::compoundFile({{"Contents", eicar()}}));
    NOTEID a = bySubject("apps/watched.nsf", "attachment " + name);
    NOTEID o = bySubject("apps/watched.nsf", "object " + name);
    ASSERT_TRUE(a && o);
    ASSERT_TRUE(rt::waitFor([&] { return count("kvvlog.nsf", events) == before + 2; }, 20000)) << output();
    // Stopped, the task is done with both documents.
    ASSERT_TRUE(stop());
    EXPECT_EQ(1, countEicar(attachments("apps/watched.nsf", a, tmp_)));
    auto files = attachments("apps/watched.nsf", o, tmp_);
    EXPECT_TRUE(std::find(files.begin(), files.end(), pieces[1]) != files.end() &&
                std::find(files.begin(), files.end(), pieces[2]) != files.end())
        << output();
    auto codes = rt::texts("kvvlog.nsf", events, "I_Actual_Action");
    auto texts = rt::texts("kvvlog.nsf", events, "I_Aktion");
    ASSERT_EQ(before + 2, codes.size());
    ASSERT_EQ(codes.size(), texts.size());
    for (size_t i = before; i < codes.size(); ++i) {
      EXPECT_EQ(c.code, codes[i]);
      EXPECT_EQ(dbt::msgText(c.message), texts[i]);
    }
  }
}

// A first reading of the selection that failed (a configuration document
// could not be opened) is made again before the next entry: the task then
// keeps to the databases listed and does not scan every database for good.
TEST_F(Replguard, SelectionWhoseFirstReadingFailedIsReadAgain) {
  dbt::createDb("apps/watched.nsf");
  dbt::createDb("apps/other.nsf");
  configure("ReplicationConfiguration",
            {{"SelectReplication", "2"}, {"DBSelectList", "APPS/WATCHED.NSF"}, {"ActionOnVirus", "D"}});
  // The first document of kvconf.nsf that is not the task's own: only the
  // reading of the selection opens it, and before the task's own.
  auto ids = rt::search("kvconf.nsf", "@All");
  auto own = rt::search("kvconf.nsf", "Form = \"ReplicationConfiguration\"");
  ASSERT_EQ(1u, own.size());
  std::sort(ids.begin(), ids.end());
  ASSERT_FALSE(ids.empty());
  ASSERT_LT(ids[0], own[0]);
  setenv("NOTESSIM_FAIL_NOTE", ("open:1:0x0226:" + std::to_string(ids[0]) + ":kvconf.nsf").c_str(), 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_NOTE");
  depositElsewhere("apps/other.nsf", "o");
  depositElsewhere("apps/watched.nsf", "w");
  NOTEID w = bySubject("apps/watched.nsf", "w");
  NOTEID o = bySubject("apps/other.nsf", "o");
  ASSERT_TRUE(w && o);
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }))
      << rt::readFile(d_.path() + "/replguard.out");
  EXPECT_EQ(1, countEicar(attachments("apps/other.nsf", o, tmp_))) << rt::readFile(d_.path() + "/replguard.out");
}

// A document that cannot be opened for a moment when its entry comes is
// scanned on a later try.
TEST_F(Replguard, DocumentThatCouldNotBeOpenedIsTriedAgain) {
  dbt::createDb("apps/watched.nsf");
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "D"}});
  // The first document of a new database.
  setenv("NOTESSIM_FAIL_NOTE", "open:1:0x0226:4:apps/watched.nsf", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_NOTE");
  depositElsewhere("apps/watched.nsf", "w");
  NOTEID w = bySubject("apps/watched.nsf", "w");
  ASSERT_EQ(4u, w);
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }))
      << rt::readFile(d_.path() + "/replguard.out");
}

// A document that could not be scanned is not forgotten when the task
// stops: neither one it was still to try again nor one it had given up on
// for this run. The task started again scans it.
struct RestartCase {
  const char* name;
  int tries;  // failed tries before the stop
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class ReplguardRestart : public Replguard, public ::testing::WithParamInterface<RestartCase> {};

INSTANTIATE_TEST_SUITE_P(Stops, ReplguardRestart,
                         ::testing::Values(RestartCase{"StillToBeTriedAgain", 1}, RestartCase{"GivenUpForTheRun", 5}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(ReplguardRestart, DocumentNotScannedBeforeTheStopIsScannedAfterTheStart) {
  const RestartCase& c = GetParam();
  dbt::createDb("apps/watched.nsf");
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "D"}});
  // The first document of a new database cannot be opened while the first
  // run lasts.
  setenv("NOTESSIM_FAIL_NOTE", "open:1000:0x0226:4:apps/watched.nsf", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_FAIL_NOTE");
  depositElsewhere("apps/watched.nsf", "w");
  NOTEID w = bySubject("apps/watched.nsf", "w");
  ASSERT_EQ(4u, w);
  const std::string cannotOpen = dbt::msgText(3030);
  ASSERT_FALSE(cannotOpen.empty());
  auto tries = [&] {
    std::string out = output();
    int n = 0;
    for (size_t at = out.find(cannotOpen); at != std::string::npos; at = out.find(cannotOpen, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(rt::waitFor([&] { return tries() >= c.tries; }, 60000)) << output();
  ASSERT_TRUE(stop());
  ASSERT_EQ(1, countEicar(attachments("apps/watched.nsf", w, tmp_)));

  start();
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }, 20000))
      << output();
}

// The queue of changed documents, created by the task, may be opened and
// closed by another process (one that waits for it to exist) before the
// task opens it: gone then, as no one held it yet.  The task still holds it
// for its run and scans the documents posted to it.
TEST_F(Replguard, QueueClosedByAnotherBeforeTheTaskOpensItStaysTheTasks) {
  dbt::createDb("apps/watched.nsf");
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "D"}});
  setenv("NOTESSIM_MQ_PEER_CLOSE", "MQ_REP_EVENT_QUEUE", 1);  // read by the stand-in only
  start();
  unsetenv("NOTESSIM_MQ_PEER_CLOSE");
  depositElsewhere("apps/watched.nsf", "w");
  NOTEID w = bySubject("apps/watched.nsf", "w");
  ASSERT_TRUE(w);
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }, 20000))
      << output();
  EXPECT_TRUE(stop()) << output();
}

// A database added to the selection is watched from the change on: its
// documents changed right after it are scanned, not passed over until the
// task happens to read its configuration again.
TEST_F(Replguard, DatabaseAddedToTheSelectionIsWatchedFromTheChangeOn) {
  dbt::createDb("apps/watched.nsf");
  dbt::createDb("apps/added.nsf");
  configure("ReplicationConfiguration",
            {{"SelectReplication", "2"}, {"DBSelectList", "APPS/WATCHED.NSF"}, {"ActionOnVirus", "D"}});
  start();
  depositElsewhere("apps/watched.nsf", "w");
  NOTEID w = bySubject("apps/watched.nsf", "w");
  ASSERT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; })) << output();

  configure("ReplicationConfiguration", {{"DBSelectList", "APPS/WATCHED.NSF\nAPPS/ADDED.NSF"}});
  depositElsewhere("apps/added.nsf", "a");
  NOTEID a = bySubject("apps/added.nsf", "a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/added.nsf", a, tmp_)) == 0; }, 20000))
      << output();
}

// A document changed by another process while the task scans it is
// scanned again: the change may have brought what the scan in hand, of the
// version before it, could not see.
TEST_F(Replguard, DocumentChangedWhileItIsScannedIsScannedAgain) {
  dbt::createDb("apps/watched.nsf");
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "D"}});
  const std::string hold = tmp_ + "/hold";
  std::filesystem::create_directories(hold);
  setenv("QORE_HOLD_SCAN", hold.c_str(), 1);  // read by the stand-in only
  start();
  unsetenv("QORE_HOLD_SCAN");
  depositElsewhere("apps/watched.nsf", "w", "plain.txt", "nothing to see", 0);
  NOTEID w = bySubject("apps/watched.nsf", "w");
  ASSERT_TRUE(w);
  ASSERT_TRUE(rt::waitFor([&] { return std::filesystem::exists(hold + "/held"); }, 30000)) << output();
  depositElsewhere("apps/watched.nsf", "w", "eicar.com", eicar(), w);
  ASSERT_EQ(1, countEicar(attachments("apps/watched.nsf", w, tmp_)));
  rt::writeFile(hold + "/go", "");
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }, 20000))
      << output();
}

// A replicated infected file to be quarantined stays in its document while
// the quarantine copy cannot be stored, and is not forgotten: the task
// started again with the quarantine database back quarantines it.
TEST_F(Replguard, InfectedFileWithoutItsQuarantineCopyIsQuarantinedLater) {
  dbt::createDb("apps/watched.nsf");
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "Q"}});
  const std::string quar = d_.file("kvquar.nsf");
  for (const char* ext : {"", "-wal", "-shm"}) std::remove((quar + ext).c_str());
  rt::writeFile(quar, std::string(8192, 'x'));
  start();
  depositElsewhere("apps/watched.nsf", "w");
  NOTEID w = bySubject("apps/watched.nsf", "w");
  ASSERT_TRUE(w);
  const std::string notStored = dbt::msgText(3042);
  ASSERT_FALSE(notStored.empty());
  ASSERT_TRUE(rt::waitFor([&] { return output().find(notStored) != std::string::npos; }, 20000)) << output();
  ASSERT_TRUE(stop());
  EXPECT_EQ(1, countEicar(attachments("apps/watched.nsf", w, tmp_))) << output();

  for (const char* ext : {"", "-wal", "-shm"}) std::remove((quar + ext).c_str());
  ASSERT_EQ(NOERROR, NSFDbCreate("kvquar.nsf", DBCLASS_NOTEFILE, FALSE));
  start();
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }, 20000))
      << output();
  EXPECT_TRUE(rt::waitFor([&] { return count("kvquar.nsf", "@All") == 1; }, 20000)) << output();
}

// Internet mail written into a watched database: the file in its MIME
// part is found and taken out.
TEST_F(Replguard, FileInAMimePartOfAReplicatedDocumentIsTakenOut) {
  dbt::createDb("apps/watched.nsf");
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "D"}});
  start();
  std::string eml = tmp_ + "/mail.eml";
  rt::writeFile(eml, dbt::mimeMail("w", "eicar.com", eicar()));
  ASSERT_EQ(0, rt::run({rt::binDir() + "/kvdeposit", "--data", d_.path(), "--box", "apps/watched.nsf", "--eml", eml}));
  NOTEID w = bySubject("apps/watched.nsf", "w");
  ASSERT_TRUE(w);
  // Not read before the wait: the task may have taken the file out already.
  const std::string file = dbt::base64(eicar()).substr(0, 76);
  EXPECT_TRUE(rt::waitFor([&] { return dbt::mimeText("apps/watched.nsf", w).find(file) == std::string::npos; }, 20000))
      << output();
  EXPECT_TRUE(rt::waitFor([&] { return count("kvvlog.nsf", "Form = \"Events\"") == 1; }, 20000)) << output();
}

// Documents whose entries still wait in the queue when the task is told to
// stop are scanned after its next start: the queue ends with the task.
// A document another writer changes while dbsweep has it open: the hook
// does not tell replguard of a change to a note a task holds, and dbsweep's
// save of its own version is refused, so dbsweep itself scans what is
// stored once it is done with the version it read. The writer's change stays
// and no file with a virus is left in the document.
struct ChangedWhileHeldCase {
  const char* name;
  const char* before;  // the attachment dbsweep reads: a virus or not
  const char* added;   // what the other writer attaches
};

class DbsweepChangedWhileHeld : public Replguard, public ::testing::WithParamInterface<ChangedWhileHeldCase> {};

INSTANTIATE_TEST_SUITE_P(Writers, DbsweepChangedWhileHeld,
                         ::testing::Values(ChangedWhileHeldCase{"VirusAddedToACleanDocument", "plain", "eicar"},
                                           ChangedWhileHeldCase{"InfectedDocumentEditedElsewhere", "eicar", "plain"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DbsweepChangedWhileHeld, ChangeOfAnotherWriterIsKeptAndScanned) {
  const ChangedWhileHeldCase& c = GetParam();
  auto content = [](const std::string& kind) { return kind == "eicar" ? eicar() : std::string("nothing to see"); };
  dbt::createDb("apps/watched.nsf");
  NOTEID w = deposit("apps/watched.nsf", tmp_, "w", {{std::string(c.before) + ".com", content(c.before)}});
  ASSERT_TRUE(w);
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "D"}});
  configure("OnDemand", {{"ActionOnVirus", "D"}});
  start();

  const std::string hold = tmp_ + "/hold";
  std::filesystem::create_directories(hold);
  setenv("QORE_HOLD_SCAN", hold.c_str(), 1);  // read by the stand-in only
  const std::string sweepOut = tmp_ + "/dbsweep.out";
  pid_t sweeper = rt::spawnTied({rt::binDir() + "/dbsweep", "apps/watched.nsf"}, sweepOut, true);
  unsetenv("QORE_HOLD_SCAN");
  ASSERT_GT(sweeper, 0);
  ASSERT_TRUE(rt::waitFor([&] { return std::filesystem::exists(hold + "/held"); }, 30000)) << rt::readFile(sweepOut);

  std::string f = tmp_ + "/" + c.added + ".com";
  rt::writeFile(f, content(c.added));
  ASSERT_EQ(0, rt::run({rt::binDir() + "/kvdeposit", "--data", d_.path(), "--box", "apps/watched.nsf", "--from",
                        "Bob Brown", "--to", "Alice Adams", "--subject", "w", "--attach", f, "--item", "Edited=yes",
                        "--note", std::to_string(w)}));
  ASSERT_EQ(1, countEicar(attachments("apps/watched.nsf", w, tmp_)));
  rt::writeFile(hold + "/go", "");
  int st = 0;
  ASSERT_TRUE(rt::waitFor([&] { return waitpid(sweeper, &st, WNOHANG) == sweeper; }, 60000));

  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }, 20000))
      << rt::readFile(sweepOut) << output();
  EXPECT_EQ("yes", item("apps/watched.nsf", w, "Edited"));
}

// Two scans at one infected document at once: replguard, or the scheduled
// scan, has it open when the scan on demand comes to it. The document is
// acted on once (one event, one quarantine copy), the clean one beside it is
// not written, and the scan on demand ends done, with its history. Also
// where another process opened and closed the list of held notes while the
// first scan created it, before its open.
struct TwoScansCase {
  const char* name;
  bool replguardFirst;  // else psweep
  bool listClosedByAnother;
};

class TwoScansAtOnce : public Replguard, public ::testing::WithParamInterface<TwoScansCase> {};

INSTANTIATE_TEST_SUITE_P(First, TwoScansAtOnce,
                         ::testing::Values(TwoScansCase{"Replguard", true, false}, TwoScansCase{"Psweep", false, false},
                                           TwoScansCase{"ReplguardWhoseListWasClosedByAnother", true, true},
                                           TwoScansCase{"PsweepWhoseListWasClosedByAnother", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TwoScansAtOnce, InfectedDocumentIsActedOnOnce) {
  const TwoScansCase& c = GetParam();
  dbt::createDb("apps/watched.nsf");
  NOTEID clean = deposit("apps/watched.nsf", tmp_, "clean", {});
  ASSERT_TRUE(clean);
  const DWORD cleanSeq = dbt::noteSequence("apps/watched.nsf", clean);
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "Q"}});
  configure("OnDemand", {{"ActionOnVirus", "Q"}});
  configure("PrescheduledConfiguration", {{"ActionOnVirus", "Q"}, {"IncScanYNBuf", "0"}});
  const std::string first = tmp_ + "/first", second = tmp_ + "/second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  const std::string firstOut = tmp_ + "/first.out", sweepOut = tmp_ + "/dbsweep.out";

  pid_t firstPid = 0;
  NOTEID w = 0;
  setenv("QORE_HOLD_SCAN", first.c_str(), 1);  // read by the stand-in only
  if (c.listClosedByAnother) setenv("NOTESSIM_MQ_PEER_CLOSE", "KIVO_BLOCK_QUEUE", 1);  // the same
  if (c.replguardFirst) {
    start();
    unsetenv("QORE_HOLD_SCAN");
    unsetenv("NOTESSIM_MQ_PEER_CLOSE");
    depositElsewhere("apps/watched.nsf", "w");
    w = bySubject("apps/watched.nsf", "w");
  } else {
    w = deposit("apps/watched.nsf", tmp_, "w", {{"eicar.com", eicar()}});
    firstPid = rt::spawnTied({rt::binDir() + "/psweep", "apps/watched.nsf"}, firstOut, true);
    unsetenv("QORE_HOLD_SCAN");
    unsetenv("NOTESSIM_MQ_PEER_CLOSE");
    ASSERT_GT(firstPid, 0);
  }
  ASSERT_TRUE(w);
  ASSERT_TRUE(rt::waitFor([&] { return std::filesystem::exists(first + "/held"); }, 30000))
      << output() << rt::readFile(firstOut);

  setenv("QORE_HOLD_SCAN", second.c_str(), 1);  // read by the stand-in only
  pid_t sweeper = rt::spawnTied({rt::binDir() + "/dbsweep", "apps/watched.nsf"}, sweepOut, true);
  unsetenv("QORE_HOLD_SCAN");
  ASSERT_GT(sweeper, 0);
  // The scan on demand reaches the engine with the document, unless it
  // leaves the document to the scan that has it.
  rt::waitFor([&] { return std::filesystem::exists(second + "/held"); }, 5000);
  rt::writeFile(first + "/go", "");
  rt::writeFile(second + "/go", "");
  int st = 0;
  ASSERT_TRUE(rt::waitFor([&] { return waitpid(sweeper, &st, WNOHANG) == sweeper; }, 60000));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << rt::readFile(sweepOut);
  if (firstPid) {
    int fst = 0;
    ASSERT_TRUE(rt::waitFor([&] { return waitpid(firstPid, &fst, WNOHANG) == firstPid; }, 60000));
  }
  ASSERT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }, 20000))
      << rt::readFile(sweepOut) << output();
  ASSERT_TRUE(stop());

  EXPECT_EQ(1u, count("kvvlog.nsf", "Form = \"Events\"")) << rt::readFile(sweepOut) << output();
  EXPECT_EQ(1u, count("kvquar.nsf", "@All")) << rt::readFile(sweepOut) << output();
  EXPECT_EQ(cleanSeq, dbt::noteSequence("apps/watched.nsf", clean));
  EXPECT_FALSE(dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").empty()) << rt::readFile(sweepOut);
}

TEST_F(Replguard, EntriesWaitingAtTheStopAreScannedAfterTheStart) {
  dbt::createDb("apps/watched.nsf");
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "D"}});
  const std::string hold = tmp_ + "/hold";
  std::filesystem::create_directories(hold);
  setenv("QORE_HOLD_SCAN", hold.c_str(), 1);  // read by the stand-in only
  start();
  unsetenv("QORE_HOLD_SCAN");
  depositElsewhere("apps/watched.nsf", "first", "plain.txt", "nothing to see", 0);
  ASSERT_TRUE(rt::waitFor([&] { return std::filesystem::exists(hold + "/held"); }, 30000)) << output();
  depositElsewhere("apps/watched.nsf", "second");
  NOTEID second = bySubject("apps/watched.nsf", "second");
  ASSERT_TRUE(second);
  tellQuit();
  rt::writeFile(hold + "/go", "");
  ASSERT_TRUE(stop());
  ASSERT_EQ(1, countEicar(attachments("apps/watched.nsf", second, tmp_)));

  start();
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", second, tmp_)) == 0; }, 20000))
      << output();
}

// A kill between the write of the running instance's file of entries and
// its rename over the old one leaves the new file beside it, maybe cut off
// in its last line.  A start takes it up as it does the file of an instance
// no longer running: the entry only it holds is scanned, a cut-off line is
// not kept, and the file is gone.
TEST_F(Replguard, FileOfEntriesLeftHalfWrittenByAKilledTaskIsTakenUp) {
  dbt::createDb("apps/watched.nsf");
  configure("ReplicationConfiguration", {{"SelectReplication", "1"}, {"ActionOnVirus", "D"}});
  const std::string hold = tmp_ + "/hold";
  std::filesystem::create_directories(hold);
  setenv("QORE_HOLD_SCAN", hold.c_str(), 1);  // read by the stand-in only
  start();
  unsetenv("QORE_HOLD_SCAN");
  const pid_t killed = pid_;
  depositElsewhere("apps/watched.nsf", "w");
  NOTEID w = bySubject("apps/watched.nsf", "w");
  ASSERT_TRUE(w);
  ASSERT_TRUE(rt::waitFor([&] { return std::filesystem::exists(hold + "/held"); }, 30000)) << output();
  const std::string running = d_.path() + "/replguard.pending.running." + std::to_string(killed);
  const std::string entry = rt::readFile(running);
  ASSERT_FALSE(entry.empty());
  ASSERT_EQ('\n', entry.back());
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
  // The entry in the new file only, the next one cut off while written.
  const std::string cut = entry.substr(0, entry.size() / 2);
  ASSERT_EQ(0, std::rename(running.c_str(), (running + ".new").c_str()));
  rt::writeFile(running + ".new", entry + cut);
  ASSERT_EQ(1, countEicar(attachments("apps/watched.nsf", w, tmp_)));

  start();
  EXPECT_TRUE(rt::waitFor([&] { return countEicar(attachments("apps/watched.nsf", w, tmp_)) == 0; }, 20000))
      << output();
  EXPECT_FALSE(std::filesystem::exists(running + ".new"));
  ASSERT_TRUE(stop()) << output();
  std::istringstream pending(rt::readFile(d_.path() + "/replguard.pending"));
  for (std::string line; std::getline(pending, line);) {
    EXPECT_NE(cut, line) << "a cut-off entry was kept";
  }
}

// replguard killed, as a power cut would, at the n-th write of a changed
// document or of its quarantine copy, and started again: the change is scanned after the start, the
// infected file taken out with its copy kept.
TEST_F(Replguard, KilledWhileAChangeIsScannedScansItAfterTheStart) {
  configure("ReplicationConfiguration",
            {{"SelectReplication", "1"}, {"ActionOnVirus", "A"}, {"ActionOnNonClean", "Q"}});
  int run = 0;
  for (const char* step : {"update", "updated"}) {
    for (const char* where : {"changed", "kvquar.nsf"}) {
      for (int n = 1;; ++n) {
        std::string db = "apps/kill" + std::to_string(++run) + ".nsf";
        std::string file = std::string(where) == "changed" ? db.substr(5) : where;
        std::string point = std::string("replguard ") + step + " " + std::to_string(n) + " " + file;
        SCOPED_TRACE(point);
        dbt::createDb(db);
        wipe("kvquar.nsf", "@All");
        wipe("kvvlog.nsf", "Form = \"Events\"");
        OSSetEnvironmentVariable("NotesSimCrash", point.c_str());
        start();
        // Changes before the n-th are scanned by this run.
        for (int i = 1; i < n; ++i) {
          depositElsewhere(db, "before " + std::to_string(i), "plain.txt", "nothing to see", 0);
        }
        depositElsewhere(db, "w");
        NOTEID w = bySubject(db, "w");
        ASSERT_TRUE(w);
        auto scanned = [&] { return countEicar(attachments(db, w, tmp_)) == 0; };
        // Its last write: the quarantine copy told how many files it holds.
        auto done = [&] {
          return scanned() && !rt::search("kvvlog.nsf", "Form = \"Events\"").empty() &&
                 !rt::search("kvquar.nsf", "Subject = \"w\" & I_Count > 0").empty();
        };
        int st = 0;
        bool dead = false;
        rt::waitFor([&] { return (dead = waitpid(pid_, &st, WNOHANG) == pid_) || done(); }, 30000);
        if (dead) {
          pid_ = 0;
        } else {
          stop();
        }
        OSSetEnvironmentVariable("NotesSimCrash", "");
        if (output().find("NotesSimCrash: replguard killed") == std::string::npos) {
          EXPECT_TRUE(scanned()) << output();
          break;
        }
        start();
        ASSERT_TRUE(rt::waitFor(scanned, 20000)) << output();
        EXPECT_FALSE(attachmentNames(db, w).empty());
        // The copy holds the file and its quarantine items.
        auto copied = [&] {
          auto quarantined = filesBySubject("kvquar.nsf", tmp_);
          for (auto [i, e] = quarantined.equal_range("w"); i != e; ++i) {
            if (i->second.tagged && countEicar(i->second.files) > 0) return true;
          }
          return false;
        };
        EXPECT_TRUE(rt::waitFor(copied, 20000)) << "the file was taken out without a whole quarantine copy";
        ASSERT_TRUE(stop()) << output();
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace

// Internet mail of one part, the file its whole body: small (in the part
// item) or large (in a $File object), the file is found and taken out; a
// clean one, a file or a plain text, is left as it is stored.
TEST_F(Dbsweep, FileThatIsTheWholeBodyOfAMimeMailIsFound) {
  const std::string large = eicar() + std::string(30000, ' ');
  struct Case {
    const char* name;
    const char* type;
    std::string content;
    bool infected;
  } cases[] = {
      {"small file", "application/octet-stream; name=\"payload.com\"", eicar(), true},
      {"large file", "application/octet-stream; name=\"payload.com\"", large, true},
      {"clean file", "application/octet-stream; name=\"payload.com\"", std::string(30000, 'y'), false},
      {"clean text", "text/plain; charset=us-ascii", "just a note\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/single" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    std::string eml = "From: bob@kivo.test\r\nTo: alice@kivo.test\r\nSubject: one part\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: " + std::string(c.type) + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                      dbt::base64(c.content);
    NOTEID id = dbt::depositMime(db, eml);
    ASSERT_TRUE(id);
    const std::string stored = dbt::mimeText(db, id);
    configure("OnDemand", {{"ActionOnVirus", "D"}});
    auto before = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action").size();
    EXPECT_EQ(0, sweep({db})) << out_;
    EXPECT_EQ(before + (c.infected ? 1 : 0), rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action").size())
        << out_;
    if (c.infected) {
      EXPECT_EQ(std::string::npos, dbt::mimeText(db, id).find(dbt::base64(c.content).substr(0, 76)));
    } else {
      EXPECT_EQ(stored, dbt::mimeText(db, id));
    }
  }
}

// Internet mail with a file attached to it as a note attachment by another
// program ($File object of no MIME part): the files in the parts are still
// decoded and scanned, the attached file is scanned as an attachment, and
// what is not infected stays where it is.
TEST_F(Dbsweep, MimeMailWithAFileOfNoPartIsScannedWhole) {
  struct Case {
    const char* name;
    std::string inPart;
    std::string attached;
    size_t events;
  } cases[] = {
      {"virus in the part", eicar(), "nothing to see here", 1},
      {"virus in a large part", eicar() + std::string(30000, ' '), "nothing to see here", 1},
      {"virus attached", "nothing to see here", eicar(), 1},
      {"all clean", "nothing to see here", "nothing here either", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/stray" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = dbt::depositMime(db, dbt::mimeMail("internet mail", "payload.com", c.inPart));
    ASSERT_TRUE(id);
    {
      std::string file = tmp_ + "/stray" + std::to_string(&c - cases) + ".txt";
      rt::writeFile(file, c.attached);
      DBHANDLE h = 0;
      ASSERT_EQ(NOERROR, NSFDbOpen(rt::lmbcs(db).c_str(), &h));
      NOTEHANDLE n = 0;
      ASSERT_EQ(NOERROR, NSFNoteOpen(h, id, 0, &n));
      EXPECT_EQ(NOERROR, NSFNoteAttachFile(n, "$File", 5, file.c_str(), "added.txt", 0));
      EXPECT_EQ(NOERROR, NSFNoteUpdate(n, 0));
      NSFNoteClose(n);
      NSFDbClose(h);
    }
    const std::string stored = dbt::mimeText(db, id);
    const DWORD storedVersion = dbt::noteSequence(db, id);
    configure("OnDemand", {{"ActionOnVirus", "D"}});
    auto before = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action").size();
    EXPECT_EQ(0, sweep({db})) << out_;
    EXPECT_EQ(before + c.events, rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action").size()) << out_;
    const std::string now = dbt::mimeText(db, id);
    EXPECT_EQ(std::string::npos, now.find(dbt::base64(eicar()).substr(0, 40))) << now;
    EXPECT_NE(std::string::npos, now.find("see the attachment")) << now;
    auto files = attachments(db, id, tmp_);
    EXPECT_EQ(0, countEicar(files));
    if (c.attached != eicar()) {
      EXPECT_EQ(1, std::count(files.begin(), files.end(), c.attached));
    }
    if (c.events == 0) {
      EXPECT_EQ(stored, now);
      EXPECT_EQ(storedVersion, dbt::noteSequence(db, id));
    }
  }
}

// Files hidden deeper in internet mail: a uuencoded or BinHex block in a
// text part, a zip in a part, the cleanable test virus in a forwarded mail
// (its cleaned copy goes back where it was). Scanned again, by the history
// or whole, nothing more is found or changed.
TEST_F(Dbsweep, FileDeepInAMimeMailIsFoundAndActedOn) {
  auto text = [](const std::string& body) {
    return "From: bob@kivo.test\r\nTo: alice@kivo.test\r\nSubject: text\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
           "see the attachment\r\n" + body + "bye\r\n--b1--\r\n";
  };
  const std::string cleanable = "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer";
  const std::string cleaned = "header " + std::string(32, '\0') + " trailer";
  const std::string zip = rt::readFile(rt::zipOf(tmp_ + "/deep.zip", {{"eicar.com", eicar()}}));
  struct Case {
    const char* name;
    std::string eml;
    const char* action;
    const char* code;
    std::string gone;  // no longer in the mail's text
    std::string kept;  // still or now in it
  } cases[] = {
      {"uuencoded in a text part", text(dbt::uuencode("v.com", eicar())), "D", "DD",
       dbt::uuencode("v.com", eicar()).substr(20, 40), "see the attachment"},
      {"binhex in a text part", text(dbt::binhex("v.com", eicar())), "D", "DD",
       dbt::binhex("v.com", eicar()).substr(60, 40), "see the attachment"},
      {"zip in a part", dbt::mimeMail("zip", "files.zip", zip), "D", "DD", dbt::base64(zip).substr(0, 60),
       "see the attachment"},
      {"cleanable, forwarded", dbt::forwardMail("one", dbt::mimeMail("inner", "payload.com", cleanable)), "A", "AA",
       dbt::base64(cleanable).substr(0, 40), dbt::base64(cleaned).substr(0, 60)},
      {"cleanable, forwarded twice",
       dbt::forwardMail("two", dbt::forwardMail("one", dbt::mimeMail("inner", "payload.com", cleanable))), "A", "AA",
       dbt::base64(cleanable).substr(0, 40), dbt::base64(cleaned).substr(0, 60)},
  };
  auto codes = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/deep" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = dbt::depositMime(db, c.eml);
    ASSERT_TRUE(id);
    ASSERT_NE(std::string::npos, dbt::mimeText(db, id).find(c.gone));
    configure("OnDemand", {{"ActionOnVirus", c.action}, {"IncScanYNBuf", "1"}});
    auto before = codes();
    ASSERT_EQ(0, sweep({db})) << out_;
    auto after = codes();
    EXPECT_EQ(before.size() + 1, after.size()) << out_;
    EXPECT_EQ(std::count(before.begin(), before.end(), c.code) + 1, std::count(after.begin(), after.end(), c.code))
        << out_;
    const std::string now = dbt::mimeText(db, id);
    EXPECT_EQ(std::string::npos, now.find(c.gone)) << now;
    EXPECT_NE(std::string::npos, now.find(c.kept)) << now;
    // Scanned again, past the history and from the start: the document is
    // clean now.
    for (const char* incremental : {"1", "0"}) {
      SCOPED_TRACE(incremental);
      configure("OnDemand", {{"ActionOnVirus", c.action}, {"IncScanYNBuf", incremental}});
      ASSERT_EQ(0, sweep({db})) << out_;
      EXPECT_EQ(after.size(), codes().size()) << out_;
      EXPECT_EQ(now, dbt::mimeText(db, id));
    }
  }
}

// A part whose base64 is cut short is not known to be clean: that mail alone
// is reported unscannable; base64 in other line lengths, with or without
// padding, and parts in other encodings are scanned and left as stored.
TEST_F(Dbsweep, OnlyAMimePartCutShortIsUnscannable) {
  auto mail = [](const std::string& headers, const std::string& body) {
    return "From: bob@kivo.test\r\nTo: alice@kivo.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
           "see the attachment\r\n--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n" +
           headers + "\r\n" + body + "--b1--\r\n";
  };
  auto oneLine = [](std::string b) {
    b.erase(std::remove(b.begin(), b.end(), '\r'), b.end());
    b.erase(std::remove(b.begin(), b.end(), '\n'), b.end());
    return b + "\r\n";
  };
  auto lines = [&](const std::string& b, size_t width) {
    std::string flat = oneLine(b), out;
    flat.resize(flat.size() - 2);
    for (size_t i = 0; i < flat.size(); i += width) out += flat.substr(i, width) + "\r\n";
    return out;
  };
  const std::string b64 = "Content-Transfer-Encoding: base64\r\n";
  const std::string data(1000, 'q');
  std::string cutEnd = oneLine(dbt::base64(data));
  cutEnd.erase(cutEnd.size() - 5, 3);
  struct Case {
    const char* name;
    std::string eml;
    bool unscannable;
  } cases[] = {
      {"padded once", mail(b64, dbt::base64("ab")), false},
      {"padded twice", mail(b64, dbt::base64("a")), false},
      {"lines of 64", mail(b64, lines(dbt::base64(data), 64)), false},
      {"one long line", mail(b64, oneLine(dbt::base64(data))), false},
      {"quoted-printable", mail("Content-Transfer-Encoding: quoted-printable\r\n", "a=3Db\r\n"), false},
      {"7bit", mail("", "plain words\r\n"), false},
      {"base64 cut short", mail(b64, cutEnd), true},
  };
  auto events = [] { return rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/cut" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = dbt::depositMime(db, c.eml);
    ASSERT_TRUE(id);
    const std::string stored = dbt::mimeText(db, id);
    configure("OnDemand", {{"ActionOnVirus", "D"}});
    auto before = events();
    EXPECT_EQ(0, sweep({db})) << out_;
    auto after = events();
    ASSERT_EQ(before.size() + (c.unscannable ? 1 : 0), after.size()) << out_;
    if (c.unscannable) {
      EXPECT_EQ('U', after.back()[0]) << after.back();
    } else {
      EXPECT_EQ(stored, dbt::mimeText(db, id));
    }
  }
}

// Internet mail with a MIME part item that cannot be read (damaged): the
// parts that can be read are still scanned, and the mail is reported as not
// scanned whole.
TEST_F(Dbsweep, MimeMailWithADamagedPartIsScannedAsFarAsItCanBeRead) {
  struct Case {
    const char* name;
    std::string inPart;
    const char* action;
    std::vector<std::string> events;  // sorted
  } cases[] = {
      {"virus in a readable part", eicar(), "P", {"PP", "UP"}},
      {"clean readable parts", "nothing to see here", "P", {"UP"}},
      // Not written back, the file stays: its event tells it passed on.
      {"virus to delete", eicar(), "D", {"DP", "UP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/damaged" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = dbt::depositMime(db, dbt::mimeMail("internet mail", "payload.com", c.inPart));
    ASSERT_TRUE(id);
    {
      // A part item whose body is shorter than its header says.
      MIME_PART mp{};
      mp.wVersion = MIME_PART_VERSION;
      mp.cPartType = MIME_PART_BODY;
      mp.wByteCount = 4000;
      std::vector<unsigned char> v(ODSLength(_MIME_PART));
      void* p = v.data();
      ODSWriteMemory(&p, _MIME_PART, &mp, 1);
      v.insert(v.end(), {'c', 'u', 't'});
      DBHANDLE h = 0;
      ASSERT_EQ(NOERROR, NSFDbOpen(rt::lmbcs(db).c_str(), &h));
      NOTEHANDLE n = 0;
      ASSERT_EQ(NOERROR, NSFNoteOpen(h, id, 0, &n));
      EXPECT_EQ(NOERROR, NSFItemAppend(n, 0, "Body", 4, TYPE_MIME_PART, v.data(), static_cast<DWORD>(v.size())));
      EXPECT_EQ(NOERROR, NSFNoteUpdate(n, 0));
      NSFNoteClose(n);
      NSFDbClose(h);
    }
    const std::string stored = dbt::mimeText(db, id);
    configure("OnDemand", {{"ActionOnVirus", c.action}});
    auto before = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
    const int rc = sweep({db});
    auto after = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
    std::vector<std::string> added(after.begin() + static_cast<long>(before.size()), after.end());
    std::sort(added.begin(), added.end());
    EXPECT_EQ(c.events, added) << out_;
    // Without its damaged part the mail cannot be written back: it stays as
    // it is stored, and the scan says it is not done.
    EXPECT_EQ(stored, dbt::mimeText(db, id));
    EXPECT_EQ(*c.action == 'D', rc != 0) << out_;
  }
}

// Signed internet mail is scanned as a signed document is: a file in a
// multipart/signed mail is taken out, the signature part stays; a clean
// signed mail is left as it is stored.
TEST_F(Dbsweep, SignedMimeMailIsScannedAsASignedDocumentIs) {
  const std::string sig = "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwEAAKCAMIIB\r\n";
  auto signedMail = [&](const std::string& inner) {
    return "From: bob@kivo.test\r\nTo: alice@kivo.test\r\nSubject: signed\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; "
           "boundary=\"s1\"\r\n\r\n--s1\r\n" + inner.substr(inner.find("Content-Type: multipart/mixed")) +
           "\r\n--s1\r\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n" +
           sig + "\r\n--s1--\r\n";
  };
  struct Case {
    const char* name;
    std::string eml;
    size_t events;
  } cases[] = {
      {"signed, virus attached", signedMail(dbt::mimeMail("s", "eicar.com", eicar())), 1},
      {"signed, clean", signedMail(dbt::mimeMail("s", "notes.txt", "nothing to see here")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/signed" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = dbt::depositMime(db, c.eml);
    ASSERT_TRUE(id);
    const std::string stored = dbt::mimeText(db, id);
    configure("OnDemand", {{"ActionOnVirus", "D"}});
    auto before = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action").size();
    EXPECT_EQ(0, sweep({db})) << out_;
    EXPECT_EQ(before + c.events, rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action").size()) << out_;
    const std::string now = dbt::mimeText(db, id);
    if (c.events) {
      EXPECT_EQ(std::string::npos, now.find(dbt::base64(eicar()).substr(0, 40))) << now;
      EXPECT_NE(std::string::npos, now.find("smime.p7s")) << now;
    } else {
      EXPECT_EQ(stored, now);
    }
  }
}

// A clean mail of many parts, or with a large attachment, is scanned and
// left as it is stored: not saved, the same version.
TEST_F(Dbsweep, CleanMimeMailOfManyPartsOrALargeFileIsLeftAsStored) {
  std::string many = "From: bob@kivo.test\r\nTo: alice@kivo.test\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
                     "see the attachments\r\n";
  for (int i = 0; i < 200; ++i) {
    std::string name = "file" + std::to_string(i) + ".txt";
    many += "--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
            "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + dbt::base64(std::string(500 + i * 50, 'a' + i % 26));
  }
  many += "--b1--\r\n";
  std::string large(20 * 1024 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  struct Case {
    const char* name;
    std::string eml;
  } cases[] = {
      {"200 parts", many},
      {"20 MB file", dbt::mimeMail("large", "large.bin", large)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = "mail/big" + std::to_string(&c - cases) + ".nsf";
    dbt::createDb(db);
    NOTEID id = dbt::depositMime(db, c.eml);
    ASSERT_TRUE(id);
    const std::string stored = dbt::mimeText(db, id);
    const DWORD storedVersion = dbt::noteSequence(db, id);
    configure("OnDemand", {{"ActionOnVirus", "D"}});
    auto before = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action").size();
    EXPECT_EQ(0, sweep({db})) << out_;
    EXPECT_EQ(before, rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action").size()) << out_;
    EXPECT_TRUE(stored == dbt::mimeText(db, id));
    EXPECT_EQ(storedVersion, dbt::noteSequence(db, id));
  }
}

namespace {

// Every document of the database (or those the formula selects) deleted.
void wipe(const std::string& db, const std::string& formula) {
  DBHANDLE h = 0;
  auto ids = rt::search(db, formula);
  ASSERT_EQ(NOERROR, NSFDbOpen(rt::lmbcs(db).c_str(), &h));
  for (NOTEID id : ids) NSFNoteDelete(h, id, 0);
  NSFDbClose(h);
}

}  // namespace

// dbsweep killed at its n-th write of a document, quarantine copy, event or
// history, as a power cut would, then run again: in the end no infected file
// is left, what was clean is as it was stored, every file taken out for the
// quarantine has its copy there, with the copy's quarantine items, and the
// history passed no document before it was done.
TEST_F(Dbsweep, KilledAtAnyWriteAndRunAgainEndsAsIfNothingHappened) {
  const std::string objectDoc = rt::readFile(rt::srcDir() + "/platform/qore/tests/fixtures/macro.doc");
  ASSERT_FALSE(objectDoc.empty());
  const std::string cleanable = "header KIVO-TEST-VIRUS-CLEANABLE-7F3A91 trailer";
  const std::string eicarLine = dbt::base64(eicar()).substr(0, 76);
  struct Case {
    const char* name;
    const char* nonClean;  // what is done with a file the cleaner cannot clean
  } cases[] = {{"quarantine", "Q"}, {"delete", "D"}};
  auto infectedLeft = [&](const std::vector<std::string>& files) {
    for (auto& f : files) {
      if (f.find("EICAR-STANDARD") != std::string::npos || f.find("KIVO-TEST-VIRUS-CLEANABLE") != std::string::npos ||
          f.find(eicarLine) != std::string::npos || f == objectDoc) {
        return true;
      }
    }
    return false;
  };
  int run = 0;
  std::string unkilled;
  for (const Case& c : cases) {
    for (const char* step : {"update", "updated", "deleted"}) {
      for (const char* where : {"scanned", "kvquar.nsf", "kvvlog.nsf"}) {
        for (int n = 1;; ++n) {
          std::string db = "mail/kill" + std::to_string(++run) + ".nsf";
          std::string file = std::string(where) == "scanned" ? db.substr(5) : where;
          std::string point = std::string("dbsweep ") + step + " " + std::to_string(n) + " " + file;
          SCOPED_TRACE(std::string(c.name) + ": " + point);
          wipe("kvquar.nsf", "@All");
          wipe("kvvlog.nsf", "Form = \"Events\" | Form = \"DBHistory\"");
          dbt::createDb(db);
          NOTEID clean = deposit(db, tmp_, "clean", {{"notes.txt", "nothing here"}});
          NOTEID bad = deposit(db, tmp_, "bad", {{"eicar.com", eicar()}, {"readme.txt", "fine"}});
          NOTEID fixable = deposit(db, tmp_, "fixable", {{"report.doc", cleanable}, {"ok.txt", "fine too"}});
          NOTEID cleanMime = dbt::depositMime(db, dbt::mimeMail("clean mime", "plan.txt", "the plan"));
          NOTEID badMime = dbt::depositMime(db, dbt::mimeMail("bad mime", "payload.com", eicar()));
          NOTEID object = oleMemo(db, objectDoc);
          ASSERT_TRUE(clean && bad && fixable && cleanMime && badMime && object);
          const std::string cleanMimeText = dbt::mimeText(db, cleanMime);
          const std::string badMimeText = dbt::mimeText(db, badMime);
          configure("OnDemand", {{"ActionOnVirus", "A"},
                                 {"ActionOnNonClean", c.nonClean},
                                 {"ZipCleaningYN", "Y"},
                                 {"IncScanYNBuf", "1"},
                                 {"OleScan", "1"},
                                 {"MacroStrip", ""}});
          // The infected documents as stored: a file gone from one of them
          // must have its copy in the quarantine.
          const std::vector<std::pair<NOTEID, std::string>> infected = {
              {bad, "bad"}, {fixable, "fixable"}, {badMime, "bad mime"}, {object, ""}};
          auto contentOf = [&](NOTEID id) {
            return id == badMime ? std::vector<std::string>{dbt::mimeText(db, id)} : attachments(db, id, tmp_);
          };
          auto expectCopiesOfWhatIsGone = [&] {
            if (*c.nonClean != 'Q') return;
            auto quarantined = filesBySubject("kvquar.nsf", tmp_);
            for (const auto& [id, subject] : {std::pair<NOTEID, std::string>{bad, "bad"}, {badMime, "bad mime"}}) {
              if (infectedLeft(contentOf(id))) continue;
              bool copied = false;
              for (auto [i, e] = quarantined.equal_range(subject); i != e; ++i) {
                copied = copied || (infectedLeft(i->second.files) && i->second.tagged);
              }
              EXPECT_TRUE(copied) << subject << " lost its file without a whole quarantine copy";
            }
          };

          OSSetEnvironmentVariable("NotesSimCrash", point.c_str());
          sweep({db});
          OSSetEnvironmentVariable("NotesSimCrash", "");
          const bool killed = out_.find("NotesSimCrash: dbsweep killed") != std::string::npos;
          if (killed) {
            expectCopiesOfWhatIsGone();
            // A history written means every document was done.
            if (!dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").empty()) {
              for (const auto& [id, subject] : infected) {
                EXPECT_FALSE(infectedLeft(contentOf(id))) << "history written before " << subject << " was done";
              }
            }
            ASSERT_EQ(0, sweep({db})) << out_;
          }
          for (const auto& [id, subject] : infected) {
            EXPECT_FALSE(infectedLeft(contentOf(id))) << subject << "\n" << out_;
          }
          EXPECT_EQ((std::vector<std::string>{"nothing here"}), attachments(db, clean, tmp_));
          EXPECT_EQ(cleanMimeText, dbt::mimeText(db, cleanMime));
          auto badFiles = attachments(db, bad, tmp_);
          EXPECT_NE(badFiles.end(), std::find(badFiles.begin(), badFiles.end(), "fine"));
          auto fixedFiles = attachments(db, fixable, tmp_);
          EXPECT_NE(fixedFiles.end(), std::find(fixedFiles.begin(), fixedFiles.end(), "fine too"));
          EXPECT_NE(std::string::npos, dbt::mimeText(db, badMime).find("see the attachment"));
          expectCopiesOfWhatIsGone();
          // The events name infected files only; one that says a file was
          // quarantined has its copy.
          auto names = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Infectfilename");
          auto codes = rt::texts("kvvlog.nsf", "Form = \"Events\"", "I_Actual_Action");
          for (const char* name : {"notes.txt", "readme.txt", "ok.txt", "plan.txt"}) {
            EXPECT_EQ(0, std::count(names.begin(), names.end(), name)) << name;
          }
          for (const char* f : {"eicar.com", "report.doc", "payload.com"}) {
            EXPECT_LE(1, std::count(names.begin(), names.end(), f)) << f;
          }
          bool quarantineClaimed = std::any_of(codes.begin(), codes.end(),
                                               [](const std::string& code) { return code.size() > 1 && code[1] == 'Q'; });
          if (quarantineClaimed) {
            EXPECT_FALSE(rt::search("kvquar.nsf", "@All").empty());
          }
          EXPECT_EQ(1u, dbt::numbers("kvvlog.nsf", "Form = \"DBHistory\"", "Actualdocs").size());
          if (!killed) {
            if (n == 1) unkilled += " [" + point + "]";
            break;
          }
          if (HasFailure()) return;
        }
      }
    }
  }
  // Steps no run reached: the scan makes no writes of that kind there.
  std::printf("never reached:%s\n", unkilled.c_str());
}
