// Native MIME mail through domsim serve, the hook and vxmscan: a single body
// that carries its attachment inline is scanned as a mail of its own.
#include "../encodings.h"
#include "../rt_util.h"

namespace {

// Runs one infected mail through a live server: it edits the configuration, spawns domsim, loads
// vxmscan from the console, deposits an eml file with kvdeposit and exports the delivered note as
// MIME to check its text. The steps depend on log lines, since each stage starts only once
// console.log shows the one before it is ready. The fixture's installed directory is shared by
// every program started here, through --data.
std::string uuencode(const std::string& data) { return enc::uuLines(data); }

// Changes items of the installed mail configuration before the task starts.
void configure(const std::vector<std::pair<std::string, std::string>>& items) {
  auto ids = rt::search("kvconf.nsf", "Form=\"MailConfiguration\"");
  // Exactly one document may match, which also guarantees that ids[0] exists below.
  ASSERT_EQ(ids.size(), 1u);
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteOpen(h, ids[0], 0, &n), NOERROR);
  for (auto& [k, v] : items) NSFItemSetText(n, k.c_str(), v.c_str(), static_cast<WORD>(v.size()));
  // The item changes live only in the open note until this call writes them to the database.
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

class NativeMime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir.initRc(), 0);
    ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  }
  rt::Installed dir;
};

TEST_F(NativeMime, InlineInfectedAttachmentIsReplacedAndTheMailDelivered) {
  std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  // One body without MIME headers of its own: its text is the mail the
  // MIME scanner opens, with the uuencoded file as its second part.
  std::string eml = "From: alice@kivo.test\r\nTo: Bob Brown\r\nSubject: inline uu\r\n\r\n"
                    "see attached\r\n\r\nbegin 644 v.com\r\n" +
                    uuencode(eicar);
  configure({{"ActionOnVirus", "D"}});
  std::string path = dir.file("../inline.eml");
  rt::writeFile(path, eml);
  std::string log = dir.file("../serve.log");
  pid_t pid = rt::spawnTied({rt::binDir() + "/domsim", "serve", "--data", dir.path()}, log, true);
  ASSERT_GT(pid, 0);
  auto console = [&] { return rt::readFile(dir.file("console.log")); };
  auto command = [&](const std::string& c) {
    return rt::capture({rt::binDir() + "/domsim", "console", "--data", dir.path(), c});
  };
  ASSERT_TRUE(rt::waitFor([&] { return console().find("started") != std::string::npos; }, 10000));
  command("load vxmscan");
  // The mail must not be deposited before this line appears, or the scanner might not yet be using
  // the ActionOnVirus value set above.
  ASSERT_TRUE(rt::waitFor([&] { return console().find("Kivo Mail Scanner: configuration read") != std::string::npos; },
                          15000))
      << console();
  rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
               "--eml", path});
  bool delivered = rt::waitFor(
      [&] {
        for (auto& s : rt::texts("mail/bbrown.nsf", "@All", "Subject"))
          if (s.find("inline uu") != std::string::npos) return true;
        return false;
      },
      20000);
  std::string text;
  // A timeout is not asserted here, so the server is still told to quit and reaped before the test
  // fails.
  if (delivered) {
    DBHANDLE h = 0;
    auto ids = rt::search("mail/bbrown.nsf", "@All");
    if (!ids.empty() && NSFDbOpen("mail/bbrown.nsf", &h) == NOERROR) {
      NOTEHANDLE n = 0;
      if (NSFNoteOpen(h, ids[0], 0, &n) == NOERROR) {
        DHANDLE ht = 0;
        DWORD len = 0;
        if (NotesSimExportMime(n, &ht, &len) == NOERROR) {
          // Copied by length while the handle is locked; the memory is gone after OSMemFree.
          text.assign(OSLock(char, ht), len);
          OSUnlock(ht);
          OSMemFree(ht);
        }
        NSFNoteClose(n);
      }
      NSFDbClose(h);
    }
  }
  command("quit");
  // With WNOHANG, waitpid returns 0 while the server still runs and pid once it has exited, which
  // ends the polling.
  rt::waitFor([&] {
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == pid;
  });
  // Collected up front so that a failed delivery shows where the mail stopped and which actions
  // were logged.
  std::string why = "in mail.box: " + std::to_string(rt::search("mail.box", "@All").size()) + "; events:";
  for (auto& a : rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_Actual_Action")) why += " " + a;
  for (auto& a : rt::texts("mail.box", "@All", "Subject")) why += " box:" + a;
  ASSERT_TRUE(delivered) << why << "\n" << console();
  // This also guards the next check, which an empty export would pass.
  EXPECT_NE(text.find("see attached"), std::string::npos) << text;
  // A full uuencoded line holds 45 bytes in 61 characters, so the first 40 stay within one line
  // and line endings cannot hide a match.
  EXPECT_EQ(text.find(uuencode(eicar).substr(0, 40)), std::string::npos) << text;
}

}  // namespace
