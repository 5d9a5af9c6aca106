// A data directory with a server, users and mail files, and a running
// "domsim serve" on it, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "notes_mq.h"
#include "notes_nsf.h"
#include "notes_os.h"
#include "server_test_util.h"
#include "../../../../testing/free_port.h"

// Builds a data directory through the Notes C API, starts the server program on it as a child
// process, and lets a test look at the result from outside. make_server_dir comes first, because
// it writes the notes.ini and creates the databases that the child then works on. Server spawns
// that child and follows it through one process id, while docs and item_text open the database
// afresh on each call. Mail is delivered in the other process, at a time the test can't know, so
// such reads belong inside eventually. Database names are relative, so they depend on the data
// directory set by NotesInitDataDirectory.
extern char** environ;

namespace srvtest {

struct User {
  std::string full;  // canonical
  std::string abbrev;
  std::string shortname;
  std::string internet;
  std::string mailfile;
};

inline std::vector<User> default_users() {
  return {{"CN=Jane Doe/O=Acme", "Jane Doe/Acme", "jdoe", "jane@acme.example", "mail/jdoe.nsf"},
          {"CN=John Roe/O=Acme", "John Roe/Acme", "jroe", "john@acme.example", "mail/jroe.nsf"}};
}

inline std::string bin(const char* name) {
  // Without KIVO_BIN the current directory is used, so "domsim" becomes "./domsim". The result
  // needs its slash, because posix_spawn does not search PATH.
  const char* b = getenv("KIVO_BIN");
  return std::string(b ? b : ".") + "/" + name;
}

// The first value creates the item and the later ones append to it, so an empty vector leaves the
// note without the item.
inline void set_text_list(NOTEHANDLE n, const char* item, const std::vector<std::string>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == 0)
      NSFItemCreateTextList(n, item, v[i].data(), static_cast<WORD>(v[i].size()));
    else
      NSFItemAppendTextList(n, item, v[i].data(), static_cast<WORD>(v[i].size()), TRUE);
  }
}

inline void set_text(NOTEHANDLE n, const char* item, const std::string& v) {
  NSFItemSetText(n, item, v.data(), static_cast<WORD>(v.size()));
}

// notes.ini, names.nsf with a Server and the Person documents, mail files, mail.box.
inline void make_server_dir(const std::string& dir, const std::string& extra_ini = "",
                            const std::vector<User>& users = default_users()) {
  write_file(dir + "/notes.ini", "ServerName=CN=Srv/O=Acme\nDomain=AcmeDom\n" + extra_ini);
  // Must come before the creates below, whose names are relative to this directory.
  NotesInitDataDirectory(dir.c_str());
  NSFDbCreate("names.nsf", DBCLASS_NOTEFILE, FALSE);
  NSFDbCreate("mail.box", DBCLASS_NOTEFILE, FALSE);
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen("names.nsf", &db) != NOERROR) return;
  NOTEHANDLE n = NULLHANDLE;
  NSFNoteCreate(db, &n);
  set_text(n, "Form", "Server");
  set_text(n, "ServerName", "CN=Srv/O=Acme");
  NSFNoteUpdate(n, 0);
  NSFNoteClose(n);
  for (const auto& u : users) {
    NSFNoteCreate(db, &n);
    set_text(n, "Form", "Person");
    // Both name forms go into one list: for Jane, CN=Jane Doe/O=Acme and then Jane Doe/Acme.
    set_text_list(n, "FullName", {u.full, u.abbrev});
    set_text(n, "ShortName", u.shortname);
    set_text(n, "InternetAddress", u.internet);
    set_text(n, "MailFile", u.mailfile);
    // Has to equal ServerName in notes.ini, so that this server is the home of the user's mail
    // file.
    set_text(n, "MailServer", "CN=Srv/O=Acme");
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
    NSFDbCreate(u.mailfile.c_str(), DBCLASS_NOTEFILE, FALSE);
  }
  NSFDbClose(db);
}

// Search callback of docs, whose vector arrives as p. The match is copied out first because the
// API's buffer need not be aligned for the struct. Entries without SE_FMATCH are passed over, and
// NOERROR lets the search go on.
inline STATUS LNPUBLIC count_doc(void* p, SEARCH_MATCH* m, void*) {
  SEARCH_MATCH sm;
  memcpy(&sm, m, sizeof sm);
  if (sm.SERetFlags & SE_FMATCH) static_cast<std::vector<NOTEID>*>(p)->push_back(sm.ID.NoteID);
  return NOERROR;
}

// An empty result stands for a database that can't be opened as well as for one without documents.
inline std::vector<NOTEID> docs(const std::string& db_path) {
  std::vector<NOTEID> ids;
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen(db_path.c_str(), &db) != NOERROR) return ids;
  NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, count_doc, &ids, nullptr);
  NSFDbClose(db);
  return ids;
}

// Values of a list are joined with ';', and at most 4095 bytes are returned. A database or note
// that can't be opened gives an empty string.
inline std::string item_text(const std::string& db_path, NOTEID id, const char* item) {
  DBHANDLE db = NULLHANDLE;
  if (NSFDbOpen(db_path.c_str(), &db) != NOERROR) return "";
  NOTEHANDLE n = NULLHANDLE;
  std::string out;
  if (NSFNoteOpen(db, id, 0, &n) == NOERROR) {
    char buf[4096] = {0};
    WORD len = NSFItemConvertToText(n, item, buf, sizeof buf - 1, ';');
    out.assign(buf, len);
    NSFNoteClose(n);
  }
  NSFDbClose(db);
  return out;
}

// Runs a program to its end; its standard output is returned.
inline int run(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& input = "") {
  int outp[2], inp[2];
  if (pipe(outp) != 0 || pipe(inp) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  posix_spawn_file_actions_addclose(&fa, outp[0]);
  // A child that kept this write end of its own input open would never see the end of that input.
  posix_spawn_file_actions_addclose(&fa, inp[1]);
  std::vector<char*> argv;
  std::vector<std::string> store = args;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, store[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copies of the child's ends: the read loop below ends only when nobody
  // holds the write end of the output pipe.
  close(outp[1]);
  close(inp[0]);
  if (rc != 0) {
    close(outp[0]);
    close(inp[1]);
    return -1;
  }
  if (!input.empty()) {
    ssize_t w = write(inp[1], input.data(), input.size());
    (void)w;
  }
  // Gives the child end of file, also when there was no input; one that reads to the end would
  // otherwise never finish.
  close(inp[1]);
  // Output is drained before the wait, since a child facing a full pipe blocks in its write and
  // does not exit.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(outp[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(outp[0]);
  if (out) *out = text;
  return wait_exit(pid);
}

// Asks f every 20 ms and once more after the deadline, so a condition that comes true during the
// last sleep still counts. f has to bear repeated calls; after it returns true it is not called
// again.
template <typename F>
bool eventually(F f, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// "domsim serve" on a data directory, stopped (quit, then killed) at the end.
class Server {
 public:
  explicit Server(const std::string& dir) : dir_(dir) { start(); }
  // With its SMTP listener on a port chosen free (notes.ini's
  // SMTPListenerPort, written before each start); up() once it listens.
  struct Smtp {};
  Server(const std::string& dir, Smtp) : dir_(dir) {
    smtp_port_ = kivotest::domsimSmtpOnFreePort(
        [&](int port) {
          // Returns at once on the first start, when pid_ is still -1; on a further port it ends
          // the server started before.
          stop();
          OSSetEnvironmentInt("SMTPListenerPort", port);
          start();
        },
        [&] { return read_file(dir_ + "/console.log"); }, [&] { return running(); });
    // The port is 0 when no listener came up, so an open console queue alone does not count as up
    // here.
    up_ = up_ && smtp_port_ != 0;
  }
  ~Server() { stop(); }
  bool up() const { return up_; }
  pid_t pid() const { return pid_; }
  int smtp_port() const { return smtp_port_; }
  // More than a query: a child found ended is reaped here and its code kept in exit_, which a
  // later stop() then returns without sending anything.
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == 0) return true;
    pid_ = -1;  // reaped: its number may be another process's by now
    exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  // Its standard output.
  std::string output() const { return read_file(dir_ + "/serve.out"); }
  // Runs a second domsim process and waits for it to end; its exit code is dropped.
  std::string console(const std::string& cmd) {
    std::string out;
    run({bin("domsim"), "console", "--data", dir_, cmd}, &out);
    return out;
  }
  // Killed at once, as a crash or power cut would stop it.
  void crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    wait_exit(pid_);
    pid_ = -1;
    exit_ = -1;
  }
  // Waits for the server to end by itself (a fault switch's crash); true
  // when a signal ended it.
  bool ends_killed(int ms = 20000) {
    if (pid_ <= 0) return false;
    int st = 0;
    // On a timeout pid_ is kept, so the destructor can still stop the child.
    if (!eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, ms)) return false;
    pid_ = -1;
    exit_ = -1;
    return WIFSIGNALED(st);
  }
  // Sends quit; the exit code, or -1 when it had to be killed.
  int stop() {
    if (pid_ <= 0) return exit_;
    console("quit");
    bool gone = eventually(
        [&] {
          int st;
          pid_t r = waitpid(pid_, &st, WNOHANG);
          if (r == pid_) exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return r == pid_;
        },
        20000);
    if (!gone) {
      kill(pid_, SIGKILL);
      wait_exit(pid_);
      exit_ = -1;
    }
    pid_ = -1;
    return exit_;
  }

 private:
  void start() {
    std::string out = dir_ + "/serve.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncated on each start, so output() shows the latest server only.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> store{bin("domsim"), "serve", "--data", dir_};
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, store[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // One that ended is not waited for.
    up_ = eventually([&] {
      MQHANDLE q = 0;
      // Two things end the polling: the queue opens, or the child is gone. While the child runs
      // without a queue, the lambda returns false and is asked again. A child that ended makes it
      // return true at once, and the running() after the wait then sets up_ to false.
      if (!running() || MQOpen("DOMSIM$CONSOLE", 0, &q) != NOERROR) return !running();
      MQClose(q, 0);
      return true;
    }) && running();
  }

  std::string dir_;
  // Above 0 only while there is a child not yet reaped.
  pid_t pid_ = -1;
  bool up_ = false;
  int exit_ = -1;
  int smtp_port_ = 0;
};

}  // namespace srvtest
