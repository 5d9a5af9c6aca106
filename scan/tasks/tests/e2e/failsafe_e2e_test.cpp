// Mail is never released unscanned or lost when something around the scan
// fails: the configuration cannot be read, a database the tasks write to
// cannot be opened.  Real processes: domsim serve with the hook, the tasks
// loaded on its console, mails deposited by a separate program.
#include <sys/stat.h>

#include <algorithm>

#include "../rt_util.h"

namespace {

using rt::Server;

std::string eicar() { return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"; }

size_t count(const std::string& db, const std::string& formula = "@All") { return rt::search(db, formula).size(); }

std::vector<std::string> subjects(const std::string& db) { return rt::texts(db, "@All", "Subject"); }

bool hasSubject(const std::string& db, const std::string& s) {
  for (auto& t : subjects(db))
    if (t.find(s) != std::string::npos) return true;
  return false;
}

// Items of the event documents.
std::vector<std::string> events(const char* item) { return rt::texts("kvvlog.nsf", "Form=\"Events\"", item); }


class Failsafe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  }
  void startServer() {
    srv = std::make_unique<Server>(dir);
    ASSERT_TRUE(srv->started()) << srv->console();
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir.file("../" + name);
    rt::writeFile(p, content);
    return p;
  }
  void deposit(const std::string& subject, const std::string& attachName, const std::string& content) {
    rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
                 "--subject", subject, "--body", "see attachment", "--attach", file(attachName, content)});
  }
  // The exit code the server logged for a task that ended, after the first
  // `from` bytes of the console log.
  std::string taskEnd(const std::string& task, size_t from = 0) {
    std::string c = srv->console();
    size_t p = c.find("Task " + task + " ended (", from);
    if (p == std::string::npos) return "";
    size_t e = c.find(')', p);
    return c.substr(p + task.size() + 13, e - p - task.size() - 13);
  }
  void install() {
    int rc = 0;
    std::string out = rt::capture({rt::binDir() + "/kvinstall", "--data", dir.path()}, &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  rt::Installed dir;
  std::unique_ptr<Server> srv;
};

void removeDb(const std::string& path) {
  for (const char* ext : {"", "-wal", "-shm"}) std::remove((path + ext).c_str());
}

void deleteForm(const std::string& db, const std::string& form) {
  auto ids = rt::search(db, "Form=\"" + form + "\"");
  ASSERT_EQ(ids.size(), 1u);
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen(db.c_str(), &h), NOERROR);
  ASSERT_EQ(NSFNoteDelete(h, ids[0], 0), NOERROR);
  NSFDbClose(h);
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

std::string msgText(int number) {
  std::ifstream in(rt::srcDir() + "/scan/tasks/kvinstall/defaults/kvmsg.txt");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#' && std::atoi(line.c_str()) == number) return line.substr(line.find('\t') + 1);
  return "";
}

// A database file that is there but is no database.
void spoil(const std::string& path) {
  removeDb(path);
  rt::writeFile(path, std::string(8192, 'x'));
}

// How the configuration database is spoiled before the task starts.
enum class Broken { Missing, Truncated, NoDocument };
struct ConfigCase {
  const char* name;
  Broken how;
  const char* reason;  // the Notes error text expected on the console line
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class UnreadableConfig : public Failsafe, public ::testing::WithParamInterface<ConfigCase> {
 protected:
  void breakConfig() {
    std::string conf = dir.file("kvconf.nsf");
    switch (GetParam().how) {
      case Broken::Missing:
        removeDb(conf);
        break;
      case Broken::Truncated: {
        struct stat st {};
        ASSERT_EQ(stat(conf.c_str(), &st), 0);
        ASSERT_EQ(truncate(conf.c_str(), st.st_size / 2), 0);
        break;
      }
      case Broken::NoDocument:
        deleteForm("kvconf.nsf", "MailConfiguration");
        break;
    }
  }
};

// Nothing is scanned and nothing released while the configuration cannot be
// read; once it is back, the mails held meanwhile are scanned.
TEST_P(UnreadableConfig, MailStaysHeldUntilTheConfigurationIsBack) {
  breakConfig();
  startServer();
  srv->command("load vxmscan");
  const std::string line = "Kivo Mail Scanner: the configuration cannot be read from kvconf.nsf: ";
  ASSERT_TRUE(rt::waitFor([&] { return srv->console().find(line) != std::string::npos; }, 15000)) << srv->console();
  std::string console = srv->console();
  EXPECT_NE(console.find(line + GetParam().reason), std::string::npos) << console;
  EXPECT_EQ(console.find("configuration read"), std::string::npos) << console;

  deposit("clean while unconfigured", "report.txt", "quarterly figures\n");
  deposit("infected while unconfigured", "payload.com", eicar());
  ASSERT_TRUE(rt::waitFor([] { return count("mail.box") == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count("mail.box"), 2u);
  EXPECT_EQ(count("mail/bbrown.nsf"), 0u);
  EXPECT_EQ(srv->console().find("Task VXMSCAN ended"), std::string::npos);

  // The installer puts the configuration back; the task sees the change.
  if (GetParam().how == Broken::Truncated) removeDb(dir.file("kvconf.nsf"));
  install();
  ASSERT_TRUE(rt::waitFor([] { return count("mail.box") == 0; }, 60000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return hasSubject("mail/bbrown.nsf", "infected while unconfigured"); }));
  EXPECT_TRUE(hasSubject("mail/bbrown.nsf", "clean while unconfigured"));
  EXPECT_EQ(count("mail/bbrown.nsf"), 2u);
  EXPECT_EQ(count("kvquar.nsf"), 1u);
  EXPECT_EQ(events("I_Infectfilename"), std::vector<std::string>{"payload.com"});
  EXPECT_NE(srv->console().find("Kivo Mail Scanner: configuration read"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableConfig,
    ::testing::Values(ConfigCase{"Missing", Broken::Missing, "File does not exist"},
                      ConfigCase{"Truncated", Broken::Truncated, ""},
                      ConfigCase{"NoDocument", Broken::NoDocument, "Document has been deleted or does not exist"}),
    [](const ::testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

// The database and replication scanners end with a failure exit and the same
// console line; the database scanner reports a database it could not open.
TEST_F(Failsafe, ScanTasksWithoutConfigurationEndWithAFailure) {
  removeDb(dir.file("kvconf.nsf"));
  startServer();
  srv->command("load dbsweep");
  srv->command("load replguard");
  ASSERT_TRUE(rt::waitFor([&] { return !taskEnd("DBSWEEP").empty() && !taskEnd("REPLGUARD").empty(); }, 15000))
      << srv->console();
  EXPECT_NE(taskEnd("DBSWEEP"), "exit code 0");
  EXPECT_NE(taskEnd("REPLGUARD"), "exit code 0");
  std::string c = srv->console();
  EXPECT_NE(c.find("Kivo Database Scanner: the configuration cannot be read from kvconf.nsf: File does not exist"),
            std::string::npos)
      << c;
  EXPECT_NE(
      c.find("Kivo Replication Scanner: the configuration cannot be read from kvconf.nsf: File does not exist"),
      std::string::npos)
      << c;
}

// A database scan that could not do its job says so by its exit code; one
// that did, does not.
TEST_F(Failsafe, DatabaseScanExitCodeTellsWhetherTheDatabaseWasScanned) {
  rt::writeFile(dir.file("broken.nsf"), std::string(4096, 'x'));
  startServer();
  srv->command("load dbsweep broken.nsf");
  ASSERT_TRUE(rt::waitFor([&] { return !taskEnd("DBSWEEP").empty(); }, 15000)) << srv->console();
  EXPECT_NE(taskEnd("DBSWEEP"), "exit code 0") << srv->console();
  size_t from = srv->console().size();
  srv->command("load dbsweep names.nsf");
  ASSERT_TRUE(rt::waitFor([&] { return !taskEnd("DBSWEEP", from).empty(); }, 15000)) << srv->console();
  EXPECT_EQ(taskEnd("DBSWEEP", from), "exit code 0") << srv->console();
}

// The infected file is still taken out of the mail, but nothing claims a
// quarantine copy that was never stored.
TEST_F(Failsafe, AQuarantineCopyThatCannotBeStoredIsNotReportedAsQuarantined) {
  configure({{"RecepientYN", "1"}, {"MessagesRecepientIntern", "A mail to you was changed"}});
  spoil(dir.file("kvquar.nsf"));
  startServer();
  ASSERT_TRUE(srv->loadScanner()) << srv->console();
  deposit("infected memo", "payload.com", eicar());
  ASSERT_TRUE(rt::waitFor([] { return count("mail.box") == 0 && count("mail/bbrown.nsf") == 2; }, 15000))
      << srv->console();
  EXPECT_EQ(events("I_Actual_Action"), std::vector<std::string>{"AX"});
  EXPECT_EQ(events("I_Aktion"), std::vector<std::string>{msgText(156)});
  EXPECT_EQ(events("I_Infectfilename"), std::vector<std::string>{"payload.com"});
  std::string c = srv->console();
  EXPECT_NE(c.find("Kivo Mail Scanner: the quarantine copy could not be stored in kvquar.nsf: File is not a database"),
            std::string::npos)
      << c;
  for (const char* internal : {"copyvirus", "setze_felder", "NSFNoteOpen"}) EXPECT_EQ(c.find(internal), std::string::npos) << c;
  // Delivered with the warning picture in place of the file, and the
  // recipient is told the truth.
  std::string dump = rt::capture({rt::binDir() + "/domsim", "dump", "--data", dir.path(), "mail/bbrown.nsf"});
  EXPECT_EQ(dump.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);
  EXPECT_NE(dump.find(msgText(156)), std::string::npos) << dump;
  EXPECT_EQ(dump.find(msgText(106)), std::string::npos) << dump;
  // The quarantine database works again: the next copy is stored and told as such.
  removeDb(dir.file("kvquar.nsf"));
  rt::capture({rt::binDir() + "/kvinstall", "--data", dir.path()});
  deposit("second infected memo", "payload2.com", eicar());
  ASSERT_TRUE(rt::waitFor([] { return events("I_Actual_Action").size() == 2 && count("mail.box") == 0; }, 15000))
      << srv->console();
  auto codes = events("I_Actual_Action");
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"AQ", "AX"}));
  EXPECT_EQ(count("kvquar.nsf"), 1u);
}

// A whole mail that its action would quarantine and remove (sealed, or
// unscannable) stays held when its copy cannot be stored, and is
// quarantined once the database is back.
struct HeldCase {
  const char* name;
  const char* fault;  // stand-in fault switch for the server and its tasks
  std::vector<std::string> mail;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class CopyNotStored : public Failsafe, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(CopyNotStored, TheWholeMailStaysHeld) {
  configure({{"USOtherYN", "Y"}, {"USActionOther", "Q"}});
  spoil(dir.file("kvquar.nsf"));
  if (GetParam().fault) setenv("NOTESSIM_FAULT_ITEMINFONEXT", GetParam().fault, 1);  // read by the stand-in only
  startServer();
  unsetenv("NOTESSIM_FAULT_ITEMINFONEXT");
  ASSERT_TRUE(srv->loadScanner()) << srv->console();
  std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams",
                                "--to", "Bob Brown", "--subject", "whole mail"};
  for (auto& a : GetParam().mail) args.push_back(a == "FILE" ? file("late.com", eicar()) : a);
  rt::capture(args);
  ASSERT_TRUE(rt::waitFor([] { return !events("I_Actual_Action").empty(); })) << srv->console();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(events("I_Actual_Action"), std::vector<std::string>{"UX"});
  EXPECT_EQ(events("I_Aktion"), std::vector<std::string>{msgText(158)});
  EXPECT_EQ(rt::texts("mail.box", "@All", "RoutingState"), std::vector<std::string>{"KIVO"});
  EXPECT_EQ(count("mail/bbrown.nsf"), 0u);
  // Back: the task's next start finds the held mail and quarantines it.
  removeDb(dir.file("kvquar.nsf"));
  ASSERT_EQ(NSFDbCreate("kvquar.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  srv->command("tell vxmscan quit");
  ASSERT_TRUE(rt::waitFor([&] { return srv->console().find("Task VXMSCAN ended") != std::string::npos; }))
      << srv->console();
  ASSERT_TRUE(srv->loadScanner(2)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return count("mail.box") == 0; })) << srv->console();
  auto codes = events("I_Actual_Action");
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"UQ", "UX"}));
  EXPECT_EQ(count("kvquar.nsf"), 1u);
  EXPECT_EQ(count("mail/bbrown.nsf"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyNotStored,
    ::testing::Values(HeldCase{"Sealed", nullptr, {"--body", "secret", "--seal"}},
                      HeldCase{"Unscannable", "530",
                               {"--body", "first part", "--rich", "Body=85ff1200000000006c617465722070617274",
                                "--attach", "FILE"}}),
    [](const ::testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

// An event that cannot be written is said to be lost; the mail is still
// handled.
TEST_F(Failsafe, AnEventDatabaseThatCannotBeOpenedIsToldOnTheConsole) {
  spoil(dir.file("kvvlog.nsf"));
  startServer();
  ASSERT_TRUE(srv->loadScanner()) << srv->console();
  deposit("infected memo", "payload.com", eicar());
  ASSERT_TRUE(rt::waitFor([] { return count("mail.box") == 0 && count("mail/bbrown.nsf") == 1; }, 15000))
      << srv->console();
  EXPECT_EQ(count("kvquar.nsf"), 1u);
  std::string c = srv->console();
  EXPECT_NE(c.find("Kivo Mail Scanner: the event was not written to kvvlog.nsf: File is not a database"),
            std::string::npos)
      << c;
}

// The router keeps a mail it cannot deliver because of an error and tries
// again; once the error is gone the mail is delivered, once.
struct RouteCase {
  const char* name;
  const char* broken;  // the database that cannot be opened for a while
  const char* reason;  // on the console's retry line
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouterErrors : public Failsafe, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouterErrors, MailStaysInTheMailboxAndIsDeliveredOnceTheErrorPasses) {
  std::string db = dir.file(GetParam().broken);
  std::string good = rt::readFile(db);
  ASSERT_FALSE(good.empty());
  startServer();
  ASSERT_TRUE(srv->loadScanner()) << srv->console();
  spoil(db);
  deposit("while broken", "report.txt", "quarterly figures\n");
  ASSERT_TRUE(rt::waitFor([&] { return srv->console().find("will retry") != std::string::npos; })) << srv->console();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(subjects("mail.box"), std::vector<std::string>{"while broken"});
  EXPECT_TRUE(rt::texts("mail.box", "@All", "RoutingState") == std::vector<std::string>{""});
  std::string c = srv->console();
  EXPECT_NE(c.find(GetParam().reason), std::string::npos) << c;
  EXPECT_EQ(c.find("Unable to deliver"), std::string::npos) << c;
  removeDb(db);
  rt::writeFile(db, good);
  ASSERT_TRUE(rt::waitFor([] { return count("mail.box") == 0; }, 15000)) << srv->console();
  EXPECT_EQ(subjects("mail/bbrown.nsf"), std::vector<std::string>{"while broken"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouterErrors,
    ::testing::Values(RouteCase{"MailFile", "mail/bbrown.nsf", "Unable to open mail file mail/bbrown.nsf: File is not a database"},
                      RouteCase{"Directory", "names.nsf", "Directory look-up failed"}),
    [](const ::testing::TestParamInfo<RouteCase>& i) { return std::string(i.param.name); });

// Past the time the router tries, the mail becomes dead mail: it stays in
// the mailbox with the reason, is shown by domsim dump, and nobody scans or
// releases it again.
TEST_F(Failsafe, UndeliverableMailBecomesDeadMailAfterTheRetryTime) {
  OSSetEnvironmentVariable("RouterDeadMailSeconds", "2");
  spoil(dir.file("mail/bbrown.nsf"));
  startServer();
  ASSERT_TRUE(srv->loadScanner()) << srv->console();
  deposit("never delivered", "payload.com", eicar());
  ASSERT_TRUE(rt::waitFor([] { return rt::texts("mail.box", "@All", "RoutingState") == std::vector<std::string>{"DEAD"}; },
                          20000))
      << srv->console();
  EXPECT_NE(rt::texts("mail.box", "@All", "DeadMailReason")[0].find("Unable to open mail file mail/bbrown.nsf"),
            std::string::npos);
  std::string dump = rt::capture({rt::binDir() + "/domsim", "dump", "--data", dir.path(), "mail.box"});
  EXPECT_NE(dump.find("DEAD"), std::string::npos) << dump;
  EXPECT_NE(dump.find("DeadMailReason"), std::string::npos) << dump;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(rt::texts("mail.box", "@All", "RoutingState"), std::vector<std::string>{"DEAD"});
  EXPECT_EQ(events("I_Infectfilename").size(), 1u);
  EXPECT_NE(srv->console().find("Router: dead mail from Alice Adams"), std::string::npos) << srv->console();
}

// The event of an infected MIME attachment names its file, as for a rich
// text attachment: the mail deposited as native MIME, and the same mail
// through the SMTP port.
TEST(MimeEvents, TheEventOfAnInfectedMimeAttachmentNamesTheFile) {
  ASSERT_EQ(access("/usr/bin/swaks", X_OK), 0) << "swaks missing: scripts/deps installs it";
  rt::Installed dir;
  ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  configure({{"ActionOnVirus", "D"}});
  rt::Server srv(dir, rt::Server::Smtp{});
  ASSERT_TRUE(srv.started()) << srv.output();
  const int port = srv.smtpPort();
  ASSERT_TRUE(srv.loadScanner()) << srv.console();
  std::string eml = dir.file("../small.eml");
  rt::writeFile(eml,
                "From: Ext Sender <ext@outside.example>\r\nTo: bbrown@kivo.test\r\nSubject: mime virus\r\n"
                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                "Content-Type: text/plain\r\n\r\nsee the file\r\n--b1\r\n"
                "Content-Type: application/octet-stream\r\n"
                "Content-Disposition: attachment; filename=e.com\r\n\r\n" +
                    eicar() + "\r\n--b1--\r\n");
  int rc = 0;
  std::string out = rt::capture(
      {rt::binDir() + "/domsim", "mail", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown", "--eml", eml},
      &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(rt::waitFor([] { return count("mail.box") == 0 && events("I_Infectfilename").size() == 1; }))
      << srv.console();
  rc = rt::run({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(port), "--from", "carol@example.org",
                "--to", "bbrown@kivo.test", "--data", eml},
               dir.file("../swaks.log"));
  ASSERT_EQ(rc, 0) << rt::readFile(dir.file("../swaks.log"));
  ASSERT_TRUE(rt::waitFor([] { return count("mail.box") == 0 && events("I_Infectfilename").size() == 2; }))
      << srv.console();
  EXPECT_EQ(events("I_Infectfilename"), (std::vector<std::string>{"e.com", "e.com"})) << srv.console();
}

}  // namespace
