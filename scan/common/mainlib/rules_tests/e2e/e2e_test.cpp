// Filter rules through real processes: domsim serve with the hook, vxmscan
// loaded on its console, mails deposited by a separate program.
#include <ctime>

#include "rt_util.h"

namespace {

// Starts a server process on a freshly installed data directory, lets it load the scanner and
// judges a rule by where a deposited mail ends up. A test writes its rule with addRule first, then
// calls start, so that the scanner finds the rule when it reads its configuration, and then
// deposits a mail. Server and scanner work on their own, so the tests poll console.log and the
// databases until the expected state appears or the wait runs out.
class Server {
 public:
  explicit Server(rt::Installed& dir) : dir_(dir) {
    std::string log = dir_.file("../serve.log");
    std::vector<std::string> args{rt::binDir() + "/domsim", "serve", "--data", dir_.path()};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn has returned.
    std::vector<char*> av;
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added, so standard error joins the log only because
    // descriptor 1 was opened on it before.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // When the wait runs out, started_ stays false and Rules::start fails with the console text.
    started_ = rt::waitFor([&] { return console().find("started") != std::string::npos; }, 10000);
  }
  // Asks the server to quit and collects its exit status; a server that does not end in time is
  // killed, and the blocking waitpid then keeps it from staying behind as a zombie.
  ~Server() {
    if (pid_ <= 0) return;
    command("quit");
    bool gone = rt::waitFor(
        [&] {
          int st = 0;
          // Gives 0 while the server still runs and its pid once it has ended. That call also
          // reaps the process, so no signal may be sent to the pid afterwards.
          return waitpid(pid_, &st, WNOHANG) == pid_;
        },
        10000);
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  std::string command(const std::string& c) {
    return rt::capture({rt::binDir() + "/domsim", "console", "--data", dir_.path(), c});
  }
  std::string console() const { return rt::readFile(dir_.file("console.log")); }
  // Waits for the line about the configuration and not just for the load command to return, since
  // the rules count from the moment they have been read.
  bool loadScanner() {
    command("load vxmscan");
    return rt::waitFor([&] { return console().find("Kivo Mail Scanner: configuration read") != std::string::npos; },
                       15000);
  }

 private:
  rt::Installed& dir_;
  // The destructor returns on any value not above 0; a kill with -1 would go to every process the
  // user may signal.
  pid_t pid_ = -1;
  bool started_ = false;
};

void setText(NOTEHANDLE n, const std::string& k, const std::string& v) {
  NSFItemSetText(n, k.c_str(), v.c_str(), static_cast<WORD>(v.size()));
}

// The first value creates the item and the others are appended to it, so an empty vector leaves
// the note without the item.
void setList(NOTEHANDLE n, const std::string& k, const std::vector<std::string>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == 0)
      NSFItemCreateTextList(n, k.c_str(), v[0].c_str(), static_cast<WORD>(v[0].size()));
    else
      NSFItemAppendTextList(n, k.c_str(), v[i].c_str(), static_cast<WORD>(v[i].size()), TRUE);
  }
}

// A rule document in kvconf.nsf and the rules switched on in the mail configuration.
void addRule(const std::vector<std::string>& digits, const std::function<void(NOTEHANDLE)>& more) {
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
  setText(n, "Form", "Filter");
  setText(n, "ActiveRule", "Y");
  setList(n, "Filterrule", digits);
  setText(n, "fromDomain", "*");
  setText(n, "toDomain", "*");
  // Called after the defaults, so a test can replace them, and before the update, so that its
  // items are saved with the note.
  more(n);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
  // The installation must have left exactly one configuration document; the switch is set in that
  // one.
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  setText(n, "Filter_RulesYN", "Y");
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

std::string deposit(rt::Installed& dir, const std::string& subject) {
  return rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to",
                      "Bob Brown", "--subject", subject, "--body", "Hello Bob."});
}

std::vector<std::string> subjects(const std::string& db) { return rt::texts(db, "@All", "Subject"); }

// Matches a part of the subject, as the mails looked for can carry more text around it.
bool has(const std::vector<std::string>& v, const std::string& s) {
  for (auto& x : v)
    if (x.find(s) != std::string::npos) return true;
  return false;
}

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server and the other programs are started with this environment, so they work in the
    // same zone as the test.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  }
  void start() {
    srv = std::make_unique<Server>(dir);
    ASSERT_TRUE(srv->started()) << srv->console();
    ASSERT_TRUE(srv->loadScanner()) << srv->console();
  }
  rt::Installed dir;
  // Declared after dir and so destroyed before it: the server is stopped while its data directory
  // still exists.
  std::unique_ptr<Server> srv;
};

}  // namespace

TEST_F(Rules, BlockingRuleWarnsCopiesLogsAndDeletesTheMail) {
  addRule({"0"}, [](NOTEHANDLE n) {
    setText(n, "BlockMessageRecipientYN", "Y");
    setList(n, "BlockMessageTextRecipient", {"[blocked by rule]"});
    setText(n, "ActionOnBlockedMail", "Y");
  });
  start();
  deposit(dir, "forbidden fruit");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("mail/bbrown.nsf"), "[blocked by rule]"); }, 20000))
      << srv->console();
  // The checks below look for a mail that must be absent. They mean something only after mail.box,
  // the router's queue, has been emptied.
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000));
  EXPECT_FALSE(has(subjects("mail/bbrown.nsf"), "forbidden fruit [") && subjects("mail/bbrown.nsf").size() > 1);
  // An exact match would be the original mail, delivered in spite of the rule.
  for (auto& s : subjects("mail/bbrown.nsf")) EXPECT_NE(s, "forbidden fruit");
  EXPECT_EQ(rt::texts("kvquar.nsf", "@All", "I_Blocktype").size(), 1u);
  EXPECT_FALSE(rt::search("kvvlog.nsf", "Form=\"Events\"").empty());
}

TEST_F(Rules, MailOutsideItsSendWindowIsHeldInKvtime) {
  // A window that starts two hours from now and ends an hour later.
  std::time_t now = std::time(nullptr);
  addRule({"5"}, [&](NOTEHANDLE n) {
    TIMEDATE a, b;
    // Two hours ahead keeps the window closed for the whole run, however long the waits below
    // take.
    TimeFromUnix(now + 2 * 3600, 0, &a);
    TimeFromUnix(now + 3 * 3600, 0, &b);
    NSFItemSetTime(n, "SendTime", &a);
    NSFItemSetTime(n, "SendTimeEnds", &b);
  });
  start();
  deposit(dir, "see you tomorrow");
  ASSERT_TRUE(rt::waitFor([] { return has(subjects("kvtime.nsf"), "see you tomorrow"); }, 20000)) << srv->console();
  ASSERT_TRUE(rt::waitFor([] { return rt::search("mail.box", "@All").empty(); }, 20000));
  // Read after mail.box is empty, so a missing mail was held back and is not merely late.
  EXPECT_FALSE(has(subjects("mail/bbrown.nsf"), "see you tomorrow"));
}
