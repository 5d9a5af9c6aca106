// The whole server killed while mails arrive and are scanned, started again
// at once while the killed server is still a zombie: nothing is lost,
// delivered twice, passed infected or left held.  The long series is
// bench/crash.
#include <algorithm>

#include "../crash_run.h"
#include "kvruntime.h"

namespace {

TEST(Crash, ServerKilledMidScanLosesNoMailAndPassesNothingInfected) {
  rt::Installed dir;
  ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  crash::Options o;
  o.mails = 40;
  o.infectedEvery = 5;
  o.killAfterMs = 600;
  o.restartAfterMs = 0;
  o.settleSeconds = 30;
  crash::Result r = crash::run(dir, o);
  EXPECT_TRUE(r.ok) << r.problems << rt::readFile(dir.file("console.log"));
}

// The state a kill leaves between the event of a finding and the release of
// the mail: the event is written, the mail still held.  Scanned again, the
// mail gets no second event.
TEST(Crash, AMailScannedAgainAfterAKillIsNotLoggedTwice) {
  rt::Installed dir;
  ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  std::string bad = dir.file("../bad.com");
  rt::writeFile(bad, crash::eicar());
  rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
               "--subject", "infected", "--attach", bad});
  auto ids = rt::search("mail.box", "@All");
  ASSERT_EQ(ids.size(), 1u);
  OID oid{};
  {
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("mail.box", &h), NOERROR);
    NOTEHANDLE n = 0;
    ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
    NSFNoteGetInfo(n, _NOTE_OID, &oid);
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  char unid[16];
  std::snprintf(unid, sizeof unid, "%08lx", static_cast<unsigned long>(oid.Note.Innards[0]));
  auto event = [&](const char* file, const char* code) {
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("kvvlog.nsf", &h), NOERROR);
    NOTEHANDLE n = 0;
    ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
    for (auto [item, value] : std::vector<std::pair<const char*, std::string>>{
             {"Form", "Events"}, {"I_UNID", unid}, {"I_Infectfilename", file}, {"I_Actual_Action", code}})
      NSFItemSetText(n, item, value.c_str(), static_cast<WORD>(value.size()));
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
    NSFDbClose(h);
  };
  event("bad.com", "AQ");    // the first scan's event
  event("other.com", "AQ");  // another finding: no match
  rt::Server srv(dir);
  ASSERT_TRUE(srv.started()) << srv.console();
  ASSERT_TRUE(srv.loadScanner()) << srv.console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); })) << srv.console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail/bbrown.nsf", "@All").size() == 1; })) << srv.console();
  auto files = rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_Infectfilename");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"bad.com", "other.com"}));
}

// Two mails made in the same tick name themselves alike in their events
// (the low word of the universal id); each infected with a file of the same
// name, each is logged: the second is no scan again of the first.
TEST(Crash, TwoMailsOfOneTickWithTheSameInfectedFileAreLoggedEach) {
  rt::Installed dir;
  ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  std::string bad = dir.file("../bad.com");
  rt::writeFile(bad, crash::eicar());
  for (const char* subject : {"first", "second"})
    rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
                 "--subject", subject, "--attach", bad});
  auto ids = rt::search("mail.box", "@All");
  ASSERT_EQ(ids.size(), 2u);
  {
    // The second made in the first one's tick.
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("mail.box", &h), NOERROR);
    NOTEHANDLE first = 0, second = 0;
    ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &first), NOERROR);
    ASSERT_EQ(NSFNoteOpen(h, ids[1], 0, &second), NOERROR);
    ORIGINATORID a{}, b{};
    NSFNoteGetInfo(first, _NOTE_OID, &a);
    NSFNoteGetInfo(second, _NOTE_OID, &b);
    b.Note = a.Note;
    NSFNoteSetInfo(second, _NOTE_OID, &b);
    ASSERT_EQ(NSFNoteUpdate(second, 0), NOERROR);
    NSFNoteClose(first);
    NSFNoteClose(second);
    NSFDbClose(h);
  }
  ASSERT_EQ(rt::texts("mail.box", "@All", "RoutingState"), (std::vector<std::string>{"KIVO", "KIVO"}));
  rt::Server srv(dir);
  ASSERT_TRUE(srv.started()) << srv.console();
  ASSERT_TRUE(srv.loadScanner()) << srv.console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); })) << srv.console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail/bbrown.nsf", "@All").size() == 2; })) << srv.console();
  auto files = rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_Infectfilename");
  EXPECT_EQ(files, (std::vector<std::string>{"bad.com", "bad.com"}));
}

// A task killed while it held a mail leaves its entry on the held-notes
// list; the list lives on while any other process has it open (the hook in
// a depositing program, another instance).  The next task must not take the
// dead task's entry for a scan in progress and leave the mail held.
TEST(Crash, AMailHeldByAKilledTaskIsScannedWhileTheHeldListLivesOn) {
  rt::Installed dir;
  ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  std::string clean = dir.file("../clean.txt");
  rt::writeFile(clean, "quarterly figures\n");
  rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
               "--subject", "held", "--attach", clean});
  auto ids = rt::search("mail.box", "@All");
  ASSERT_EQ(ids.size(), 1u);
  MQHANDLE list = create_block_queue();  // kept open to the end, as the other process does
  ASSERT_NE(list, 0u);
  NOTEID id = ids[0];
  pid_t task = fork();
  ASSERT_GE(task, 0);
  if (task == 0) {  // the task that was scanning the mail, then killed
    SetOID(id, "mail.box");
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(task, &status, 0), task);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(CheckForOID(id, "mail.box"), 1);
  // A live task's entry stays.
  ASSERT_EQ(SetOID(id + 1000, "mail.box"), 0);
  {
    rt::Server srv(dir);
    ASSERT_TRUE(srv.started()) << srv.console();
    ASSERT_TRUE(srv.loadScanner()) << srv.console();
    EXPECT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); })) << srv.console();
    EXPECT_TRUE(rt::waitFor([] { return rt::search("mail/bbrown.nsf", "@All").size() == 1; })) << srv.console();
    EXPECT_EQ(CheckForOID(id, "mail.box"), 0);
    EXPECT_EQ(CheckForOID(id + 1000, "mail.box"), 1);
  }
  RemoveOID(id + 1000, "mail.box");
  MQClose(list, 0);
}

}  // namespace
