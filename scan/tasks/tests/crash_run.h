// One crash run of the mail road: mails deposited while domsim serve (with
// the hook and vxmscan) is killed with SIGKILL as a whole process group and
// started again; afterwards every mail must have been delivered exactly
// once, no infected content delivered, nothing left held, and one event
// written per finding.  Used by the crash test and the crash stress program.
#pragma once

#include <atomic>
#include <map>
#include <set>

#include "rt_util.h"

namespace crash {

inline std::string eicar() { return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"; }

struct Options {
  int mails = 200;
  int infectedEvery = 10;   // every n-th mail carries EICAR
  int killAfterMs = 500;    // after the first deposit
  int restartAfterMs = 0;   // after the kill
  int settleSeconds = 60;   // time allowed for the mailbox to empty after the restart
};

struct Result {
  bool ok = false;
  std::string problems;  // one line per problem
  double recoverySeconds = 0;
};

// domsim serve as the leader of its own process group, so that the whole
// server, its tasks included, can be killed at once.
class GroupServer {
 public:
  explicit GroupServer(const std::string& data) : data_(data) {}
  bool start() {
    pid_ = rt::spawnTied({rt::binDir() + "/domsim", "serve", "--data", data_}, data_ + "/../serve.log", true, true,
                         true);
    if (pid_ == 0) pid_ = -1;
    return pid_ > 0;
  }
  // The whole group at once; the server is reaped later, so that a restart
  // meets it as a zombie.
  void killGroup() {
    if (pid_ > 0) kill(-pid_, SIGKILL);
    // kill() returns before the server is dead; wait for it to become a
    // zombie (WNOWAIT leaves it unreaped), else a restart may still meet a
    // live server and refuse to start.
    siginfo_t info{};
    if (pid_ > 0) waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    zombies_.push_back(pid_);
    pid_ = -1;
  }
  void reap() {
    for (pid_t z : zombies_) waitpid(z, nullptr, 0);
    zombies_.clear();
  }
  void quit() {
    if (pid_ <= 0) return;
    rt::capture({rt::binDir() + "/domsim", "console", "--data", data_, "quit"});
    bool gone = rt::waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 15000);
    if (!gone) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  ~GroupServer() {
    quit();
    reap();
  }
  pid_t pid() const { return pid_; }

 private:
  std::string data_;
  pid_t pid_ = -1;
  std::vector<pid_t> zombies_;
};

struct Delivered {
  std::string subject;
  std::vector<std::string> contents;  // of its attachments
};

inline std::vector<Delivered> delivered(const std::string& db, const std::string& tmp) {
  std::vector<Delivered> out;
  DBHANDLE h = 0;
  auto ids = rt::search(db, "@All");
  if (NSFDbOpen(rt::lmbcs(db).c_str(), &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    Delivered d;
    d.subject = rt::itemText(n, "Subject");
    for (WORD i = 0;; ++i) {
      BLOCKID b;
      char name[256] = {0};
      if (!MailGetMessageAttachmentInfo(n, i, &b, name, nullptr, nullptr, nullptr, nullptr, nullptr)) break;
      std::remove(tmp.c_str());
      if (NSFNoteExtractFile(n, b, tmp.c_str(), nullptr) == NOERROR) d.contents.push_back(rt::readFile(tmp));
    }
    NSFNoteClose(n);
    out.push_back(d);
  }
  NSFDbClose(h);
  std::remove(tmp.c_str());
  return out;
}

// Runs on an installed data directory whose server is not running.
inline Result run(rt::Installed& dir, const Options& o) {
  Result r;
  auto problem = [&](const std::string& p) { r.problems += p + "\n"; };
  OSSetEnvironmentVariable("ServerTasks", "Router,vxmscan");
  std::string clean = dir.file("../clean.txt"), bad = dir.file("../bad.com");
  rt::writeFile(clean, "quarterly figures\n");
  rt::writeFile(bad, eicar());
  auto console = [&] { return rt::readFile(dir.file("console.log")); };
  auto readyCount = [&] {
    std::string c = console();
    size_t n = 0;
    for (size_t p = c.find("configuration read"); p != std::string::npos; p = c.find("configuration read", p + 1)) ++n;
    return n;
  };

  GroupServer srv(dir.path());
  if (!srv.start() || !rt::waitFor([&] { return readyCount() >= 1; }, 15000)) {
    problem("the server did not start");
    return r;
  }
  std::atomic<int> deposited{0};
  std::thread depositor([&] {
    for (int i = 0; i < o.mails; ++i) {
      bool infected = o.infectedEvery > 0 && i % o.infectedEvery == o.infectedEvery - 1;
      std::string subject = (infected ? "v" : "c") + std::to_string(i);
      rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
                   "--subject", subject, "--body", "mail " + subject, "--attach", infected ? bad : clean});
      deposited = i + 1;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(o.killAfterMs));
  srv.killGroup();
  std::this_thread::sleep_for(std::chrono::milliseconds(o.restartAfterMs));
  auto restarted = std::chrono::steady_clock::now();
  size_t before = readyCount();
  if (!srv.start() || !rt::waitFor([&] { return readyCount() > before; }, 15000))
    problem("the server did not start again after the kill:\n" + rt::readFile(dir.file("../serve.log")));
  srv.reap();
  depositor.join();
  bool settled = rt::waitFor(
      [&] {
        return rt::search("mail.box", "@All").empty() &&
               rt::search("mail/bbrown.nsf", "@All").size() >= static_cast<size_t>(o.mails);
      },
      o.settleSeconds * 1000, 50);
  r.recoverySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  if (!settled) {
    auto held = rt::texts("mail.box", "@All", "Subject");
    std::string list;
    for (auto& s : held) list += " " + s;
    problem("after " + std::to_string(o.settleSeconds) + " s " + std::to_string(held.size()) +
            " mails are still in mail.box:" + list);
  }
  std::map<std::string, int> seen;
  for (auto& d : delivered("mail/bbrown.nsf", dir.file("../extract.tmp"))) {
    ++seen[d.subject.substr(0, d.subject.find(' '))];
    for (auto& c : d.contents)
      if (c.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") != std::string::npos)
        problem("infected content delivered in " + d.subject);
  }
  // One infected file per infected mail: its events are counted by the
  // mail's universal id.
  auto eventUnids = rt::texts("kvvlog.nsf", "Form=\"Events\"", "I_UNID");
  std::map<std::string, int> perMail;
  for (auto& u : eventUnids) ++perMail[u];
  for (int i = 0; i < o.mails; ++i) {
    bool infected = o.infectedEvery > 0 && i % o.infectedEvery == o.infectedEvery - 1;
    std::string subject = (infected ? "v" : "c") + std::to_string(i);
    if (seen[subject] != 1) problem(subject + " delivered " + std::to_string(seen[subject]) + " times");
  }
  int infectedCount = o.infectedEvery > 0 ? o.mails / o.infectedEvery : 0;
  if (static_cast<int>(perMail.size()) != infectedCount)
    problem(std::to_string(perMail.size()) + " mails with events, expected " + std::to_string(infectedCount));
  for (auto& [unid, n] : perMail)
    if (n != 1) problem("mail " + unid + " has " + std::to_string(n) + " event documents");
  srv.quit();
  r.ok = r.problems.empty();
  return r;
}

}  // namespace crash
