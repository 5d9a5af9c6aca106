// domsim serve, console, mail, router and extension managers through real processes.
#include <gtest/gtest.h>

#include "notes_addin.h"
#include "notes_rich.h"
#include "notes_mq.h"
#include "notes_stat.h"
#include "server_fixture.h"

using namespace srvtest;

namespace {

// Reads the file anew on each call, so it can be polled inside eventually() while the server is
// still writing.
std::string log_of(const std::string& dir, const char* name) { return read_file(dir + "/" + name); }

// Puts a memo into a mailbox directly, without the mail command, and returns its note ID, or 0 if
// the mailbox cannot be opened. With hold set the router leaves it alone until RoutingState is
// removed.
NOTEID deposit(const std::string& box, const std::string& to, const std::string& subject, bool hold) {
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen(box.c_str(), &db) != NOERROR) return 0;
  NOTEHANDLE n = NULLHANDLE;
  NSFNoteCreate(db, &n);
  set_text(n, "Form", "Memo");
  set_text(n, "From", "CN=John Roe/O=Acme");
  set_text(n, "Subject", subject);
  set_text_list(n, "Recipients", {to});
  if (hold) set_text(n, "RoutingState", "HOLD");
  NSFNoteUpdate(n, 0);
  NOTEID id = 0;
  // Asked for after the update, because a new note gets its ID when it is first saved.
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  NSFDbClose(db);
  return id;
}

}  // namespace

TEST(DomsimServe, LoadTellShowAndQuitReachTheAddIn) {
  DataDir d("serve");
  make_server_dir(d.path());
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  std::string out = srv.console("load srvtest_addin one two");
  EXPECT_NE(std::string::npos, out.find("SRVTEST_ADDIN")) << out;
  ASSERT_TRUE(eventually([&] { return log_of(d.path(), "addin.log").find("started") != std::string::npos; }));
  // Waits until the add-in reports that it is waiting for commands; a tell sent while it is still
  // starting would test something else.
  ASSERT_TRUE(eventually([&] { return srv.console("show tasks").find("Waiting for commands") != std::string::npos; }));
  std::string tasks = srv.console("show tasks");
  EXPECT_NE(std::string::npos, tasks.find("srvtest_addin")) << tasks;
  EXPECT_NE(std::string::npos, tasks.find("Router")) << tasks;

  srv.console("tell srvtest_addin hello there");
  // The upper-case name must reach the same task, as "Last command: count" and the log show
  // further down.
  srv.console("tell SRVTEST_ADDIN count");
  srv.console("tell srvtest_addin count");
  ASSERT_TRUE(eventually([&] { return log_of(d.path(), "addin.log").find("got: hello there") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return srv.console("show stat SrvTest").find("SrvTest.Commands = 2") != std::string::npos; }));

  // NSFRemoteConsole reaches the same console.
  DHANDLE h = NULLHANDLE;
  ASSERT_EQ(NOERROR, NSFRemoteConsole(nullptr, "show tasks", &h));
  // The answer comes as a memory handle that the caller owns: lock it to read, copy the text,
  // unlock it, then free it.
  std::string remote = static_cast<const char*>(OSLockObject(h));
  OSUnlockObject(h);
  OSMemFree(h);
  EXPECT_NE(std::string::npos, remote.find("Last command: count")) << remote;
  ASSERT_EQ(NOERROR, NSFRemoteConsole("Srv/Acme", "show stat SrvTest", &h));
  OSMemFree(h);
  // "Srv/Acme" above names this server; any other name is answered as a server that does not
  // respond, not by the local console.
  EXPECT_EQ(ERR_SERVER_NOT_RESPONDING, NSFRemoteConsole("CN=Other/O=Acme", "show tasks", &h));
  // The fault switch: the command runs, its answer is the status set.
  OSSetEnvironmentVariable("DomsimConsoleStatus", "2483");
  // Reset because the handle from before is freed; after a call that returns an error, h alone
  // tells whether there is something to free.
  h = NULLHANDLE;
  EXPECT_EQ(2483, NSFRemoteConsole(nullptr, "show tasks", &h));
  if (h) OSMemFree(h);
  OSSetEnvironmentVariable("DomsimConsoleStatus", "");
  // Without a place for the answer the command still runs and succeeds.
  EXPECT_EQ(NOERROR, NSFRemoteConsole(nullptr, "show tasks", nullptr));

  srv.console("tell srvtest_addin quit");
  ASSERT_TRUE(eventually([&] { return log_of(d.path(), "addin.log").find("quit pending, idle says stop") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return log_of(d.path(), "console.log").find("SRVTEST_ADDIN ended (exit code 0)") != std::string::npos; }));
  // The ended task must also leave the task list, not just be logged as ended.
  EXPECT_EQ(std::string::npos, srv.console("show tasks").find("srvtest_addin"));

  // quit stops the server and a task that still runs.
  srv.console("load srvtest_addin");
  ASSERT_TRUE(eventually([&] { return srv.console("show tasks").find("srvtest_addin") != std::string::npos; }));
  EXPECT_EQ(0, srv.stop());
  std::string console = log_of(d.path(), "console.log");
  EXPECT_NE(std::string::npos, console.find("Server shutdown complete")) << console;
  std::string alog = log_of(d.path(), "addin.log");
  // Both runs write to the same addin.log, so it holds one "quit pending" from the tell and one
  // from the shutdown.
  size_t quits = 0;
  for (size_t p = 0; (p = alog.find("quit pending", p)) != std::string::npos; ++p) ++quits;
  EXPECT_EQ(2u, quits) << alog;
}

// A task that ends before the server has noted it as started is still
// reported ended, and quit does not wait for it.  The switch holds the note
// back until the task has been reaped, as a loaded machine may.
TEST(DomsimServe, ATaskThatEndsAtOnceIsReportedEnded) {
  DataDir d("serve");
  // The second argument adds lines to the server's settings; here it turns on the delay described
  // above.
  make_server_dir(d.path(), "DomsimRecordTaskLate=1\n");
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  srv.console("load srvtest_addin end");
  EXPECT_TRUE(eventually([&] { return log_of(d.path(), "console.log").find("SRVTEST_ADDIN ended (exit code 1)") != std::string::npos; }))
      << log_of(d.path(), "console.log");
  EXPECT_EQ(0, srv.stop());
  // The server logs this text for a task that outlasts the shutdown. A task that is already gone
  // must not be waited for and then reported this way.
  EXPECT_EQ(std::string::npos, log_of(d.path(), "console.log").find("did not stop"));
}

TEST(DomsimServe, ConsoleReportsBadCommandsAndAMissingServer) {
  DataDir d("serve");
  make_server_dir(d.path());
  std::string out;
  // No server is running on the directory yet, so the console command has to fail with a nonzero
  // exit code and not wait for one.
  EXPECT_NE(0, run({bin("domsim"), "console", "--data", d.path(), "show tasks"}, &out));
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  EXPECT_NE(std::string::npos, srv.console("frobnicate now").find("Unknown command"));
  EXPECT_NE(std::string::npos, srv.console("load no_such_program").find("program not found"));
  // A path that leads out of the program directory gets the same answer as an unknown name.
  EXPECT_NE(std::string::npos, srv.console("load ../../bin/sh").find("program not found"));
  EXPECT_NE(std::string::npos, srv.console("tell nobody hi").find("not running"));
  // A second server on the same directory is refused.
  EXPECT_EQ(1, run({bin("domsim"), "serve", "--data", d.path()}, &out));
  // The refused second server has not disturbed the first, which still stops with exit code 0.
  EXPECT_EQ(0, srv.stop());
}

TEST(DomsimServe, TermSignalShutsDownLikeQuit) {
  DataDir d("serve");
  // ServerTasks starts the add-in with the server, so the test needs no console command before the
  // signal.
  make_server_dir(d.path(), "ServerTasks=srvtest_addin\n");
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  ASSERT_TRUE(eventually([&] { return log_of(d.path(), "addin.log").find("started") != std::string::npos; }));
  kill(srv.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return log_of(d.path(), "console.log").find("Server shutdown complete") != std::string::npos; }));
  // The signal must reach the tasks as a quit request: the add-in ended by its own choice and was
  // not just cut off.
  EXPECT_NE(std::string::npos, log_of(d.path(), "addin.log").find("quit pending"));
}

TEST(DomsimServe, ServerTasksAreStartedAndStdinTakesCommands) {
  DataDir d("serve");
  make_server_dir(d.path(), "ServerTasks=Router,srvtest_addin\n");
  std::string out;
  // With commands on stdin the server runs them, down to quit.
  int rc = run({bin("domsim"), "serve", "--data", d.path()}, &out, "show tasks\nquit\n");
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos, out.find("SRVTEST_ADDIN started")) << out;
  EXPECT_NE(std::string::npos, out.find("Server shutdown complete")) << out;
}

TEST(ExtensionManager, LibraryInEveryProcessSeesDomsimMailAndCanChangeTheNote) {
  DataDir d("em");
  make_server_dir(d.path(), "EXTMGR_ADDINS=srvtest_em\n");
  std::string out;
  // No server runs here. The mail command loads the library itself, and the deposited note stays
  // in mail.box to be looked at.
  ASSERT_EQ(0, run({bin("domsim"), "mail", "--data", d.path(), "--from", "John Roe/Acme", "--to", "Jane Doe/Acme",
                    "--subject", "EM check", "--body", "text"},
                   &out))
      << out;
  std::string em = log_of(d.path(), "em.log");
  EXPECT_NE(std::string::npos, em.find("before pid=")) << em;
  EXPECT_NE(std::string::npos, em.find("after pid=")) << em;
  EXPECT_NE(std::string::npos, em.find("db=mail.box subject=EM check")) << em;
  // The log is checked before this process makes an update of its own below, which would add its
  // pid.
  EXPECT_EQ(std::string::npos, em.find("pid=" + std::to_string(getpid()))) << "the update ran in domsim mail";
  std::vector<NOTEID> ids = docs("mail.box");
  ASSERT_EQ(1u, ids.size());
  // The before-handler sets EMSeen on the note in memory, so finding it in the stored note shows
  // that the change was made ahead of the save.
  EXPECT_EQ("yes", item_text("mail.box", ids[0], "EMSeen"));
  EXPECT_EQ("EM check", item_text("mail.box", ids[0], "Subject"));

  // A before-handler's failure stops the update and is the call's status.
  ASSERT_EQ(NOERROR, NotesInit());
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NOERROR, NSFDbOpen("mail.box", &db));
  NOTEHANDLE n = NULLHANDLE;
  NSFNoteCreate(db, &n);
  set_text(n, "Subject", "refuse me");
  // The test library refuses this subject, and its status comes back unchanged as the result of
  // the update.
  EXPECT_EQ(ERR_BAD_PARAM, NSFNoteUpdate(n, 0));
  NSFNoteClose(n);
  NSFDbClose(db);
  EXPECT_EQ(1u, docs("mail.box").size());
}

TEST(Router, DeliversOnceHonoursRoutingStateAndRecordsUnknownRecipients) {
  DataDir d("router");
  make_server_dir(d.path());
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  std::string out;
  // Two recipients with a mail file and one that cannot be resolved, in a single mail: the failure
  // of one must not hold up the others.
  ASSERT_EQ(0, run({bin("domsim"), "mail", "--data", d.path(), "--from", "John Roe/Acme", "--to",
                    "Jane Doe/Acme,jroe", "--cc", "nobody@nowhere.example", "--subject", "Hello"},
                   &out))
      << out;
  ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 1 && docs("mail/jroe.nsf").size() == 1; }));
  // The mail leaves the mailbox although one recipient failed; otherwise the router would try it
  // again and again.
  ASSERT_TRUE(eventually([] { return docs("mail.box").empty(); }));
  EXPECT_EQ("Hello", item_text("mail/jdoe.nsf", docs("mail/jdoe.nsf")[0], "Subject"));
  ASSERT_TRUE(eventually([&] {
    return log_of(d.path(), "console.log").find("to nobody@nowhere.example") != std::string::npos;
  }));

  // Held mail stays until the hold goes, then arrives once.
  NOTEID held = deposit("mail.box", "jane@acme.example", "Held", true);
  ASSERT_NE(0u, held);
  // Nothing is expected to happen, so there is no event to wait for. The pause gives the router
  // time to deliver wrongly before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(1u, docs("mail.box").size());
  EXPECT_EQ(1u, docs("mail/jdoe.nsf").size());
  DBHANDLE db = NULLHANDLE;
  ASSERT_EQ(NOERROR, NSFDbOpen("mail.box", &db));
  NOTEHANDLE n = NULLHANDLE;
  ASSERT_EQ(NOERROR, NSFNoteOpen(db, held, 0, &n));
  // 12 is the length of the name "RoutingState", without a terminator.
  NSFItemDelete(n, "RoutingState", 12);
  ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
  NSFNoteClose(n);
  NSFDbClose(db);
  ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 2 && docs("mail.box").empty(); }));
  // Time for a second copy to turn up, which the wait above would not notice because it ends at
  // the first match.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(2u, docs("mail/jdoe.nsf").size());
  // "Hello" went to two mail files and "Held" to one, which makes 3; the unknown recipient is not
  // counted.
  EXPECT_NE(std::string::npos, srv.console("show stat Mail").find("Mail.Delivered = 3"));
}

// The router's copies into a mail file are committed together; an
// extension manager is told of each copy (and a task it tells may look for
// it) only once that commit is on disk, never while another connection
// cannot find the copy yet.
TEST(Router, TheHookHearsOfADeliveredCopyOnlyOnceItIsCommitted) {
  DataDir d("router");
  make_server_dir(d.path(), "EXTMGR_ADDINS=srvtest_em\n");
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  const int n = 6;
  // Odd numbers go to jdoe and even ones to jroe, so the 6 mails make 3 copies in each file.
  for (int i = 0; i < n; ++i) ASSERT_NE(0u, deposit("mail.box", i % 2 ? "Jane Doe/Acme" : "jroe", "d" + std::to_string(i), false));
  ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 3 && docs("mail/jroe.nsf").size() == 3; }));
  ASSERT_TRUE(eventually([] { return docs("mail.box").empty(); }));
  // The after-stage lines of the copies, as the router's process wrote them.
  std::vector<std::string> told;
  auto copies_told = [&] {
    const std::string em = log_of(d.path(), "em.log");
    // The poll reads the whole log again each time, so the lines of the last try must go or they
    // would be counted twice.
    told.clear();
    for (size_t at = 0; (at = em.find("after ", at)) != std::string::npos; ++at) {
      // If the last line has no newline yet, the length is larger than what is left and substr
      // takes the rest of the text.
      const std::string line = em.substr(at, em.find('\n', at) - at);
      // The library also logs the updates in mail.box; just those in the two mail files are
      // copies.
      if (line.find("db=jdoe.nsf") != std::string::npos || line.find("db=jroe.nsf") != std::string::npos)
        told.push_back(line);
    }
    return told.size() >= static_cast<size_t>(n);
  };
  ASSERT_TRUE(eventually(copies_told));
  // The wait ends with at least 6 lines; this makes it exactly 6, so no copy was told twice.
  EXPECT_EQ(static_cast<size_t>(n), told.size());
  for (const std::string& line : told) EXPECT_NE(std::string::npos, line.find(" seen=1")) << line;
}

TEST(Router, CopyLeftByACrashIsNotDeliveredAgain) {
  DataDir d("router");
  make_server_dir(d.path());
  // The state a crash between copy and removal leaves: the copy is in the
  // mail file, the original still in mail.box.
  NOTEID id = deposit("mail.box", "Jane Doe/Acme", "Crash", false);
  DBHANDLE box = NULLHANDLE, mf = NULLHANDLE;
  ASSERT_EQ(NOERROR, NSFDbOpen("mail.box", &box));
  ASSERT_EQ(NOERROR, NSFDbOpen("mail/jdoe.nsf", &mf));
  NOTEHANDLE n = NULLHANDLE, c = NULLHANDLE;
  ASSERT_EQ(NOERROR, NSFNoteOpen(box, id, 0, &n));
  // The copy keeps the original's originator ID, which marks it as the same mail for the router.
  ASSERT_EQ(NOERROR, NSFNoteCopy(n, &c));
  NOTEID zero = 0;
  NSFNoteSetInfo(c, _NOTE_DB, &mf);
  // With the database changed and the note ID set to 0, the update stores a new note in the mail
  // file instead of addressing one by the mailbox's ID.
  NSFNoteSetInfo(c, _NOTE_ID, &zero);
  ASSERT_EQ(NOERROR, NSFNoteUpdate(c, 0));
  NSFNoteClose(c);
  NSFNoteClose(n);
  NSFDbClose(mf);
  NSFDbClose(box);
  ASSERT_EQ(1u, docs("mail/jdoe.nsf").size());
  // The server starts after the crash state is complete, so the router meets it as it would after
  // a restart.
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  ASSERT_TRUE(eventually([] { return docs("mail.box").empty(); }));
  // The router removed the leftover from the mailbox without adding a second copy.
  EXPECT_EQ(1u, docs("mail/jdoe.nsf").size());
}

// Mails released together are delivered in groups; a server killed at any
// point of that leaves every mail delivered exactly once after a restart.
// The stand-in's fault switch kills it right after a group's copies, or its
// removal from the mailbox, are on disk; 150 mails take at least five groups.
TEST(Router, KilledWhileDeliveringManyMailsLosesAndDoublesNone) {
  const int n = 150;
  // Each crash text names a stage and its occurrence: "removed 2" stops the server after the
  // second group's removal from the mailbox.
  struct Case {
    const char* crash;
    bool copied;  // the group's mails both copied and still in the mailbox
  } cases[] = {{"copied 1", true}, {"removed 2", false}, {"copied 4", true}};
  auto delivered = [] { return docs("mail/jdoe.nsf").size() + docs("mail/jroe.nsf").size(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    DataDir d("router");
    make_server_dir(d.path());
    std::vector<NOTEID> ids;
    // All mails go in on hold and are released below while the server runs, so it finds many of
    // them ready at once.
    for (int i = 0; i < n; ++i)
      ids.push_back(deposit("mail.box", i % 2 ? "Jane Doe/Acme" : "jroe", "m" + std::to_string(i), true));
    OSSetEnvironmentVariable("DomsimRouterCrash", c.crash);
    {
      Server srv(d.path());
      ASSERT_TRUE(srv.up());
      DBHANDLE db = NULLHANDLE;
      ASSERT_EQ(NOERROR, NSFDbOpen("mail.box", &db));
      for (NOTEID id : ids) {
        NOTEHANDLE note = NULLHANDLE;
        ASSERT_EQ(NOERROR, NSFNoteOpen(db, id, 0, &note));
        NSFItemDelete(note, "RoutingState", 12);
        ASSERT_EQ(NOERROR, NSFNoteUpdate(note, 0));
        NSFNoteClose(note);
      }
      NSFDbClose(db);
      // The switch, not the test, has to end the server; if the crash point is never reached, this
      // fails.
      ASSERT_TRUE(srv.ends_killed());
    }
    OSSetEnvironmentVariable("DomsimRouterCrash", "");
    // Each mail has one recipient: a copied group's mails are counted twice.
    const size_t left = docs("mail.box").size(), copies = delivered();
    EXPECT_GT(left, 0u) << "the crash came after the delivery";
    // With a group of 10 mails, say, copied but not yet removed, the sum would be 150 + 10 = 160.
    // Once that group is removed the sum is 150 again.
    if (c.copied)
      EXPECT_GT(left + copies, static_cast<size_t>(n));
    else
      EXPECT_EQ(left + copies, static_cast<size_t>(n));
    Server again(d.path());
    ASSERT_TRUE(again.up());
    // A longer limit than elsewhere, because most of the 150 mails may still be waiting.
    ASSERT_TRUE(eventually([] { return docs("mail.box").empty(); }, 60000));
    std::map<std::string, int> seen;
    for (const char* file : {"mail/jdoe.nsf", "mail/jroe.nsf"})
      for (NOTEID id : docs(file)) seen[item_text(file, id, "Subject")]++;
    EXPECT_EQ(static_cast<size_t>(n), seen.size());
    for (const auto& [subject, times] : seen) EXPECT_EQ(1, times) << subject;
    // The size check alone says that some mail is missing; this names which one.
    for (int i = 0; i < n; ++i) EXPECT_EQ(1u, seen.count("m" + std::to_string(i))) << i;
  }
}

// Delivered mails wait in the mailbox a moment to leave it together with
// those delivered after them (the fault switch makes the moment long here):
// a server stopped meanwhile removes them before it ends, one killed leaves
// them to be recognised as delivered, and never delivered twice; a group's
// worth leaves at once, whatever the wait.
TEST(Router, DeliveredMailsWaitingToLeaveTheMailboxLeaveAtStopOrOnceAfterAKill) {
  // The wait is set before the server starts and is so long that it does not run out during the
  // test. Whatever leaves the mailbox leaves for another reason.
  auto make = [](DataDir& d, int n) {
    make_server_dir(d.path());
    OSSetEnvironmentVariable("DomsimRouterRemovalWait", "600000");
    for (int i = 0; i < n; ++i) deposit("mail.box", "Jane Doe/Acme", "w" + std::to_string(i), false);
  };
  auto subjects = [] {
    std::map<std::string, int> seen;
    for (NOTEID id : docs("mail/jdoe.nsf")) seen[item_text("mail/jdoe.nsf", id, "Subject")]++;
    return seen;
  };
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    DataDir d("router");
    make(d, 5);
    {
      Server srv(d.path());
      ASSERT_TRUE(srv.up());
      // Waiting for the copies comes first, so the 5 notes still in mail.box are known to be
      // delivered and not just pending.
      ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 5; }));
      EXPECT_EQ(5u, docs("mail.box").size()) << "delivered mails wait to leave together";
      if (killed) {
        srv.crash();
        // A kill leaves no time for the removal, so the restarted server finds 5 mails that are
        // both delivered and still in the mailbox.
        EXPECT_EQ(5u, docs("mail.box").size());
      } else {
        EXPECT_EQ(0, srv.stop());
        EXPECT_TRUE(docs("mail.box").empty());
      }
    }
    if (killed) {
      // Ends the long wait before the restart; with it the recognised mails might stay in the
      // mailbox longer than the test waits.
      OSSetEnvironmentVariable("DomsimRouterRemovalWait", "");
      Server again(d.path());
      ASSERT_TRUE(again.up());
      ASSERT_TRUE(eventually([] { return docs("mail.box").empty(); }));
    }
    auto seen = subjects();
    EXPECT_EQ(5u, seen.size());
    for (const auto& [subject, times] : seen) EXPECT_EQ(1, times) << subject;
  }
  {
    SCOPED_TRACE("a group's worth");
    DataDir d("router");
    make(d, 40);
    Server srv(d.path());
    ASSERT_TRUE(srv.up());
    ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 40; }));
    // At most 8 of the 40 may stay behind, so at least 32 must have left while the long wait was
    // still running.
    EXPECT_TRUE(eventually([] { return docs("mail.box").size() <= 8; })) << docs("mail.box").size();
  }
  OSSetEnvironmentVariable("DomsimRouterRemovalWait", "");
}

TEST(Router, EveryRouterMailboxIsServed) {
  DataDir d("router");
  make_server_dir(d.path(), "MAILBOXES=2\n");
  // The mailboxes are made before the server starts, so the router can open both from the
  // beginning.
  NSFDbCreate("mail1.box", DBCLASS_NOTEFILE, FALSE);
  NSFDbCreate("mail2.box", DBCLASS_NOTEFILE, FALSE);
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  deposit("mail2.box", "Jane Doe/Acme", "second box", false);
  deposit("mail1.box", "jroe", "first box", false);
  ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 1 && docs("mail/jroe.nsf").size() == 1; }));
  EXPECT_TRUE(eventually([] { return docs("mail1.box").empty() && docs("mail2.box").empty(); }));
  // With several mailboxes the mail API deposits in mail1.box.
  std::string out;
  ASSERT_EQ(0, run({bin("domsim"), "mail", "--data", d.path(), "--from", "x", "--to", "jroe", "--subject", "via api"},
                   &out))
      << out;
  ASSERT_TRUE(eventually([] { return docs("mail/jroe.nsf").size() == 2; }));
}

// The delivered copies hold attachments of their own: each extracts byte
// for byte after the mailbox copy is gone.
TEST(Router, DeliveredAttachmentsExtractFromEveryMailFile) {
  DataDir d("router");
  make_server_dir(d.path());
  std::string content(200000, '\0');
  // The shifted part changes every 512 bytes, so neighbouring stretches differ: byte 0 is 0, byte
  // 512 is 1. Swapped or repeated blocks therefore do not go unnoticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  write_file(d.path() + "/data.bin", content);
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  std::string out;
  ASSERT_EQ(0, run({bin("domsim"), "mail", "--data", d.path(), "--from", "John Roe/Acme", "--to", "Jane Doe/Acme,jroe",
                    "--subject", "Files", "--attach", d.path() + "/data.bin"},
                   &out))
      << out;
  ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 1 && docs("mail/jroe.nsf").size() == 1; }));
  // The mailbox note must be gone first, otherwise a copy that still leaned on its attachment
  // would extract without complaint.
  ASSERT_TRUE(eventually([] { return docs("mail.box").empty(); }));
  for (const char* mf : {"mail/jdoe.nsf", "mail/jroe.nsf"}) {
    DBHANDLE db = NULLHANDLE;
    ASSERT_EQ(NOERROR, NSFDbOpen(mf, &db));
    NOTEHANDLE n = NULLHANDLE;
    ASSERT_EQ(NOERROR, NSFNoteOpen(db, docs(mf)[0], 0, &n));
    BLOCKID b;
    char name[256] = {0};
    DWORD size = 0;
    ASSERT_TRUE(MailGetMessageAttachmentInfo(n, 0, &b, name, &size, nullptr, nullptr, nullptr, nullptr)) << mf;
    EXPECT_STREQ("data.bin", name);
    std::string file = d.path() + "/extracted.bin";
    EXPECT_EQ(NOERROR, NSFNoteExtractFile(n, b, file.c_str(), nullptr)) << mf;
    // Compared as a truth value so that a mismatch does not print 200000 bytes twice.
    EXPECT_TRUE(read_file(file) == content) << mf;
    NSFNoteClose(n);
    NSFDbClose(db);
  }
}

TEST(Router, MissingPersonDocumentGivesNonDeliveryNotACrash) {
  DataDir d("router");
  // The empty third argument leaves out the person documents, so a name that other tests deliver
  // to jdoe.nsf cannot be looked up.
  make_server_dir(d.path(), "", {});
  Server srv(d.path());
  ASSERT_TRUE(srv.up());
  deposit("mail.box", "Jane Doe/Acme", "Nobody home", false);
  ASSERT_TRUE(eventually([&] {
    return log_of(d.path(), "console.log").find("Unable to deliver message from John Roe/Acme to Jane Doe/Acme") !=
           std::string::npos;
  }));
  // The mail is taken out of the mailbox after the report, so it is not tried again on every pass.
  EXPECT_TRUE(eventually([] { return docs("mail.box").empty(); }));
  // A clean exit code shows that the failed lookup did not bring the server down.
  EXPECT_EQ(0, srv.stop());
}

namespace {

// Gives the stored type of an item, or 0 if the file, the note or the item cannot be found.
// Callers can therefore test for presence by comparing with 0.
WORD item_type(const std::string& db_path, NOTEID id, const char* item) {
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen(db_path.c_str(), &db) != NOERROR) return 0;
  NOTEHANDLE n = NULLHANDLE;
  WORD type = 0;
  if (NSFNoteOpen(db, id, 0, &n) == NOERROR) {
    BLOCKID bi, bv;
    DWORD len = 0;
    // The type is set back to 0 on failure, so the result does not depend on what the call left in
    // it. The name is passed by length, without its terminator.
    if (NSFItemInfo(n, item, static_cast<WORD>(strlen(item)), &bi, &type, &bv, &len) != NOERROR) type = 0;
    NSFNoteClose(n);
  }
  NSFDbClose(db);
  return type;
}

}  // namespace

TEST(DomsimMail, AttachmentsAndMimeFilesArriveAsTheServerStoresThem) {
  DataDir d("mail");
  make_server_dir(d.path());
  write_file(d.path() + "/report.txt", "quarterly figures\n");
  std::string out;
  // No server is started in this test, so no router takes the mails and they can be read from
  // mail.box as they were deposited.
  ASSERT_EQ(0, run({bin("domsim"), "mail", "--data", d.path(), "--from", "John Roe/Acme", "--to", "Jane Doe/Acme",
                    "--bcc", "jroe", "--subject", "With file", "--body", "see attached", "--attach",
                    d.path() + "/report.txt"},
                   &out))
      << out;
  std::vector<NOTEID> ids = docs("mail.box");
  ASSERT_EQ(1u, ids.size());
  EXPECT_EQ(TYPE_COMPOSITE, item_type("mail.box", ids[0], "Body"));
  EXPECT_EQ(TYPE_OBJECT, item_type("mail.box", ids[0], "$FILE"));
  // The blind-copy recipient belongs in Recipients, since that is the list the mail is delivered
  // by.
  EXPECT_EQ("Jane Doe/Acme;jroe", item_text("mail.box", ids[0], "Recipients"));
  EXPECT_EQ(TYPE_TIME, item_type("mail.box", ids[0], "ComposedDate"));

  write_file(d.path() + "/m.eml",
             "From: Ext Sender <ext@outside.example>\r\nTo: jane@acme.example\r\nSubject: As MIME\r\n"
             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
             "Content-Type: text/plain\r\n\r\nhello\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
             "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\nxyz\r\n--b1--\r\n");
  ASSERT_EQ(0, run({bin("domsim"), "mail", "--data", d.path(), "--eml", d.path() + "/m.eml"}, &out)) << out;
  ids = docs("mail.box");
  ASSERT_EQ(2u, ids.size());
  // The order of the two notes is not relied on; the MIME mail is picked by its subject.
  NOTEID mime = item_text("mail.box", ids[0], "Subject") == "As MIME" ? ids[0] : ids[1];
  EXPECT_EQ("As MIME", item_text("mail.box", mime, "Subject"));
  EXPECT_EQ(TYPE_MIME_PART, item_type("mail.box", mime, "Body"));
  EXPECT_NE(0, item_type("mail.box", mime, "$NoteHasNativeMIME"));
  // The call named no recipient, so the address was taken from the message's To header.
  EXPECT_EQ("jane@acme.example", item_text("mail.box", mime, "Recipients"));

  EXPECT_NE(0, run({bin("domsim"), "mail", "--data", d.path(), "--eml", d.path() + "/missing.eml"}, &out));
  EXPECT_NE(0, run({bin("domsim"), "mail", "--data", d.path(), "--from", "x", "--to", "y", "--attach",
                    d.path() + "/missing.txt"},
                   &out));
  // Both failing calls must stop before they deposit anything: a mail without its missing
  // attachment would make this 3.
  EXPECT_EQ(2u, docs("mail.box").size());
}
