// Mail is never released unscanned or lost when something around the scan
// fails: the configuration cannot be read, a database the tasks write to
// cannot be opened.  Real processes: domsim serve with the hook, the tasks
// loaded on its console, mails deposited by a separate program.
#include <sys/stat.h>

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

}  // namespace
