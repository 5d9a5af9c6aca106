// domsim serve and domsim console: the stand-in server's console, tasks,
// router and SMTP listener on one data directory.
#include "domsim.h"
#include "domsim_server.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>

#include "../src/server/console_proto.h"
#include "notes_addin.h"
#include "notes_mq.h"
#include "notes_names.h"
#include "notes_nsf.h"
#include "notes_os.h"
#include "notes_stat.h"

// POSIX leaves it to the program to declare this. cmd_load copies it to build the environment of a
// task.
extern char** environ;

namespace domsim_srv {

// Takes the first --data in either form. The result is "" when there is none, or when a final
// "--data" has no value, so callers need just one test for empty.
std::string arg_data(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (!argv[i]) continue;
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) return argv[i + 1];
    if (a.rfind("--data=", 0) == 0) return a.substr(7);
  }
  return "";
}

// Must succeed before other API calls are made. Each failure is explained on stderr under prog, so
// callers only have to choose an exit code.
bool init_api(const std::string& dir, const char* prog) {
  struct stat st;
  if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: --data DIR must name an existing data directory\n", prog);
    return false;
  }
  // Overwrites an inherited value, so this process works on the directory given on the command
  // line.
  setenv("NOTES_DATA", dir.c_str(), 1);
  if (NotesInitDataDirectory(dir.c_str()) != NOERROR) {
    fprintf(stderr, "%s: cannot use data directory %s\n", prog, dir.c_str());
    return false;
  }
  // The API takes an argument starting with "=" as the place of the ini file: "/srv/d" becomes
  // "=/srv/d". The string must be a writable local that outlives the call, because args points
  // into it.
  std::string eq = "=" + dir;
  char* args[] = {const_cast<char*>(prog), eq.data(), nullptr};
  if (NotesInitExtended(2, args) != NOERROR) {
    fprintf(stderr, "%s: cannot initialise the API\n", prog);
    return false;
  }
  return true;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  // A string of nothing but blanks finds no first character and returns early; otherwise last -
  // first + 1 keeps both ends, so " ab " gives a = 1, b = 2 and a length of 2.
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// An unset key and an empty one both come back as "", so callers treat them alike.
std::string ini(const char* key) {
  char buf[MAXENVVALUE + 1] = {0};
  if (!OSGetEnvironmentString(key, buf, MAXENVVALUE)) return "";
  return buf;
}

std::string server_name() {
  char buf[MAXUSERNAME + 1] = {0};
  SECKFMGetUserName(buf);
  return buf;
}

std::string server_abbrev() {
  std::string n = server_name();
  char out[MAXUSERNAME + 1] = {0};
  WORD len = 0;
  // If the name cannot be abbreviated the full form is used, so the start message still has a
  // name.
  if (DNAbbreviate(0, nullptr, n.c_str(), out, sizeof out - 1, &len) == NOERROR) return out;
  return n;
}

namespace {

// The text goes in as an argument to "%s", not as the format, because it can hold what a user
// typed, percent signs included.
void log(const std::string& text) { AddInLogMessageText("%s", 0, text.c_str()); }

// One started child process. An entry is added by cmd_load and removed by the reaper once the
// process has been waited for.
struct Task {
  pid_t pid;
  std::string name;  // upper case, as "tell" and "show tasks" name it
  std::string command;
};

std::string exe_dir() {
  char buf[PATH_MAX];
  // readlink adds no terminator, hence the byte held back and the zero written at n. Without a
  // readable /proc the current directory is used.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p = buf;
  return p.substr(0, p.rfind('/'));
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Commands reach execute() from the console queue, standard input, the signal thread and start-up,
// and run one at a time. The reaper works beside them and shares just the task list. Where both
// locks are needed, cmd_mutex_ is taken before tasks_mutex_; the reverse order could deadlock.
class Server {
 public:
  explicit Server(std::string dir) : dir_(std::move(dir)) {}
  int run();

 private:
  void console_queue_loop();
  void stdin_loop();
  void reaper_loop();
  // Runs one console command; its console lines go to out when set.
  // False when the console refused the command (nothing to load, no such task).
  bool execute(const std::string& command, std::vector<std::string>* out);
  // Result of the command in progress: execute() clears it, the cmd_ methods set it, and execute()
  // reads it back, all under cmd_mutex_.
  bool refused_ = false;
  void dispatch(const std::string& command);
  void cmd_load(const std::string& args);
  void cmd_tell(const std::string& args);
  void cmd_show(const std::string& args);
  void cmd_quit();
  std::string find_program(const std::string& name);
  std::vector<std::string> program_dirs();

  std::string dir_;
  MQHANDLE console_q_ = 0;
  // Held for a whole command, so a long one such as quit keeps later commands waiting.
  std::mutex cmd_mutex_;
  // Guards tasks_. The reaper needs it to drop an ended task, so cmd_quit must not hold it while
  // it sleeps.
  std::mutex tasks_mutex_;
  std::vector<Task> tasks_;
  // Set as shutdown begins, which makes execute() turn away other commands. done_ follows once
  // cmd_quit has finished, and that is what ends the loops.
  std::atomic<bool> quitting_{false};
  std::atomic<bool> done_{false};
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  Router router_;
  SmtpListener smtp_;
  bool smtp_on_ = false;
  HANDLE status_ = 0;
};

// In order of preference: the configured program directory, then the one this executable lies in.
// find_program searches them before PATH, and cmd_load puts them at the front of a task's PATH.
std::vector<std::string> Server::program_dirs() {
  std::vector<std::string> dirs;
  std::string prog = ini("NotesProgram");
  if (!prog.empty()) dirs.push_back(prog);
  dirs.push_back(exe_dir());
  return dirs;
}

std::string Server::find_program(const std::string& name) {
  // A program is named, not given as a path: the console loads only what
  // lies in the program directories or on the search path.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return "";
  std::vector<std::string> dirs = program_dirs();
  const char* path = getenv("PATH");
  if (path) {
    std::string p = path;
    size_t pos = 0;
    // Walks the colon-separated list and skips empty parts: "/a::/b" adds "/a" and "/b". Stepping
    // to end + 1 takes pos past the size after the last part, which ends the loop.
    while (pos <= p.size()) {
      size_t end = p.find(':', pos);
      if (end == std::string::npos) end = p.size();
      if (end > pos) dirs.push_back(p.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  for (const auto& d : dirs) {
    // Tries the name as typed and then in lower case within one directory before going on to the
    // next, so an earlier directory wins over a closer spelling.
    for (const std::string& n : {name, lower(name)}) {
      std::string f = d + "/" + n;
      struct stat st;
      if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(f.c_str(), X_OK) == 0) return f;
    }
  }
  return "";
}

// Finds the program, builds its environment and arguments, spawns it and records it in tasks_.
// Every path that starts nothing sets refused_ and says why on the console.
void Server::cmd_load(const std::string& args) {
  std::vector<std::string> words = split_words(args);
  if (words.empty()) {
    log("Usage: load PROGRAM [ARGUMENTS]");
    refused_ = true;
    return;
  }
  std::string path = find_program(words[0]);
  if (path.empty()) {
    log("Unable to load " + words[0] + ": program not found");
    refused_ = true;
    return;
  }
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    // These two are written anew below; copying them as well would leave two entries of the same
    // name in the task's environment.
    if (strncmp(*e, "NOTES_DATA=", 11) == 0 || strncmp(*e, "PATH=", 5) == 0) continue;
    env_store.push_back(*e);
  }
  env_store.push_back("NOTES_DATA=" + dir_);
  std::string pathvar = "PATH=";
  // The result reads "PATH=program directory:executable's directory:old path", so a task finds its
  // companion programs before others of the same name.
  for (const auto& d : program_dirs()) pathvar += d + ":";
  const char* old_path = getenv("PATH");
  pathvar += old_path ? old_path : "/usr/bin:/bin";
  env_store.push_back(pathvar);
  std::vector<char*> envp;
  // Pointers are taken only now that env_store is complete, because a further push_back could move
  // the strings. Both arrays end in a null pointer, as posix_spawn requires.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = words;
  // The program sees its resolved path as argv[0], not the name typed on the console.
  argv_store[0] = path;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The task starts with the signal handling of a fresh program, not the
  // server's (which blocks the stop signals for its own signal thread).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and run() ignores SIGPIPE, so the default has to
  // be asked for by name.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only with their flags given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // Held until the task is on the list: the reaper may reap a task that
  // ends at once before then, and looks it up under this lock.
  std::unique_lock<std::mutex> listed(tasks_mutex_);
  // posix_spawn returns the error number itself, which is why rc and not errno goes to strerror.
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    listed.unlock();
    log("Unable to load " + words[0] + ": " + strerror(rc));
    refused_ = true;
    return;
  }
  // Fault switch for the tests: note the task only once it has ended and
  // been reaped, as a loaded machine may let a task that ends at once do.
  if (OSGetEnvironmentLong("DomsimRecordTaskLate") > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A zombie still answers kill(pid, 0), so ESRCH means the reaper has already waited for it.
    // The reaper then stands at tasks_mutex_, held here, until the entry exists. Ten seconds is
    // the upper limit.
    while (!(kill(pid, 0) != 0 && errno == ESRCH) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The name comes from the file found, not from what was typed: "/opt/bin/mytask" is listed as
  // "MYTASK". cmd_quit builds the queue name from it.
  std::string base = path.substr(path.rfind('/') + 1);
  tasks_.push_back(Task{pid, upper(base), args});
  // Before the reaper can tell of its end.
  log("Task " + upper(base) + " started (process " + std::to_string(pid) + ")");
}

// Sends text to a program through its message queue. It looks for the queue and not in tasks_, so
// a program started outside this console can be told as well.
void Server::cmd_tell(const std::string& args) {
  std::string a = trim(args);
  size_t sp = a.find_first_of(" \t");
  if (a.empty() || sp == std::string::npos) {
    log("Usage: tell PROGRAM TEXT");
    refused_ = true;
    return;
  }
  std::string prog = upper(a.substr(0, sp));
  std::string text = trim(a.substr(sp));
  std::string qname = "MQ$" + prog;
  MQHANDLE q = 0;
  // Opened without the create flag, so a missing queue is an error, and that is read as the task
  // not running.
  if (MQOpen(qname.c_str(), 0, &q) != NOERROR) {
    log("Task " + prog + " is not running");
    refused_ = true;
    return;
  }
  // These words go out as the queue's quit message and not as text, so the receiver learns of them
  // through the queue's own quit state.
  if (lower(text) == "quit" || lower(text) == "exit") {
    MQPutQuitMsg(q);
    log("Told " + prog + " to quit");
  } else {
    char lmbcs[MQ_MAX_MSGSIZE];
    WORD n = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, text.data(),
                         static_cast<WORD>(std::min<size_t>(text.size(), 60000)), lmbcs, sizeof lmbcs);
    STATUS s = MQPut(q, 1, lmbcs, n, 0);
    if (s != NOERROR) AddInLogMessageText("Unable to tell %s", s, prog.c_str());
  }
  MQClose(q, 0);
}

struct StatLines {
  std::vector<std::string> lines;
};

// Callback for StatTraverse: formats one statistic and adds it to the StatLines behind ctx. Values
// are copied out with memcpy because the untyped pointer promises no alignment. Lines longer than
// 511 characters are cut by snprintf.
STATUS stat_line(void* ctx, char* facility, char* name, WORD type, void* value) {
  auto* out = static_cast<StatLines*>(ctx);
  char buf[512];
  switch (type) {
    case VT_LONG: {
      LONG v;
      memcpy(&v, value, sizeof v);
      snprintf(buf, sizeof buf, "  %s.%s = %d", facility, name, static_cast<int>(v));
      break;
    }
    case VT_NUMBER: {
      double v;
      memcpy(&v, value, sizeof v);
      snprintf(buf, sizeof buf, "  %s.%s = %g", facility, name, v);
      break;
    }
    case VT_TEXT:
      snprintf(buf, sizeof buf, "  %s.%s = %s", facility, name, static_cast<const char*>(value));
      break;
    default: {
      // Other types are shown as eight raw bytes in hex, second word first: words {1, 2} print as
      // 0000000200000001.
      DWORD t[2];
      memcpy(t, value, sizeof t);
      snprintf(buf, sizeof buf, "  %s.%s = %08x%08x", facility, name, t[1], t[0]);
    }
  }
  out->lines.push_back(buf);
  return NOERROR;
}

struct LineList {
  std::vector<std::pair<DWORD, std::pair<std::string, std::string>>> lines;
};

// Callback for AddInEnumStatusLines. It copies both texts into strings, and keeps the process id
// so that cmd_show can tell which tasks have spoken for themselves.
STATUS status_line(void* ctx, DWORD pid, const char* task, const char* text) {
  static_cast<LineList*>(ctx)->lines.push_back({pid, {task, text}});
  return NOERROR;
}

void Server::cmd_show(const std::string& args) {
  std::vector<std::string> w = split_words(args);
  std::string what = w.empty() ? "" : lower(w[0]);
  if (what == "tasks" || what == "task") {
    LineList ll;
    AddInEnumStatusLines(status_line, &ll);
    log("Task                   Description");
    // Process ids that already have a status line. A task may own several lines, and they are all
    // printed; the second loop then adds just the loaded tasks that have none, as "Running".
    std::vector<DWORD> shown;
    for (auto& l : ll.lines) {
      char buf[256];
      snprintf(buf, sizeof buf, "%-22s %s", l.second.first.c_str(), l.second.second.c_str());
      log(buf);
      shown.push_back(l.first);
    }
    std::lock_guard<std::mutex> g(tasks_mutex_);
    for (auto& t : tasks_) {
      if (std::find(shown.begin(), shown.end(), static_cast<DWORD>(t.pid)) != shown.end()) continue;
      char buf[256];
      snprintf(buf, sizeof buf, "%-22s %s", t.name.c_str(), "Running");
      log(buf);
    }
    return;
  }
  if (what == "stat" || what == "statistics" || what == "stats") {
    std::string facility, name;
    if (w.size() > 1) {
      std::string f = w[1];
      if (f != "*" && !f.empty()) {
        size_t dot = f.find('.');
        // "Mail.Dead" splits into facility "Mail" and name "Dead". "Mail" and "Mail.*" leave the
        // name empty, and "*" leaves both empty; an empty part is passed as null, which puts no
        // limit on the search.
        facility = f.substr(0, dot);
        if (dot != std::string::npos) name = f.substr(dot + 1);
        if (name == "*") name.clear();
      }
    }
    StatLines sl;
    StatTraverse(facility.empty() ? nullptr : facility.c_str(), name.empty() ? nullptr : name.c_str(), stat_line,
                 &sl);
    // w[1] is read only when facility is set, and that happens only when a second word was given.
    if (sl.lines.empty()) log("No statistics" + (facility.empty() ? std::string() : " for " + w[1]));
    for (auto& l : sl.lines) log(l);
    return;
  }
  log("Usage: show tasks | show stat [FACILITY]");
}

// Asks the tasks to stop, waits for the reaper to empty the list, and then stops the built-in
// router and SMTP listener. It needs the reaper thread running, since nothing else removes
// entries.
void Server::cmd_quit() {
  // exchange sets the flag and tells whether it was set before, so a second quit returns at once
  // instead of repeating the shutdown.
  if (quitting_.exchange(true)) return;
  log("Server shutdown in progress");
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> g(tasks_mutex_);
    // A copy, so that the queue calls below run without the lock and the reaper can go on removing
    // tasks.
    tasks = tasks_;
  }
  for (auto& t : tasks) {
    MQHANDLE q = 0;
    std::string qname = "MQ$" + t.name;
    if (MQOpen(qname.c_str(), 0, &q) == NOERROR) {
      MQPutQuitMsg(q);
      MQClose(q, 0);
    } else {
      kill(t.pid, SIGTERM);  // no tell queue: ask it the plain way
    }
  }
  long wait_s = OSGetEnvironmentLong("ServerTaskQuitWait");
  // Unset, zero and negative values all mean 20 seconds.
  if (wait_s <= 0) wait_s = 20;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(tasks_mutex_);
      if (tasks_.empty()) break;
      // Past the deadline the remaining tasks are killed, but the loop still goes round until the
      // reaper has collected them. A task that is slow to vanish can be named and signalled again
      // on each 20 ms pass.
      if (std::chrono::steady_clock::now() >= deadline) {
        for (auto& t : tasks_) {
          log("Task " + t.name + " did not stop; ending it");
          kill(t.pid, SIGKILL);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  router_.stop();
  if (smtp_on_) smtp_.stop();
  log("Server shutdown complete");
}

// Splits off the first word, in any letter case, and leaves the rest trimmed but otherwise as
// typed: " LOAD  Foo -x " calls cmd_load with "Foo -x". A blank line does nothing and is not a
// refusal.
void Server::dispatch(const std::string& command) {
  std::string c = trim(command);
  if (c.empty()) return;
  size_t sp = c.find_first_of(" \t");
  std::string verb = lower(c.substr(0, sp));
  std::string rest = sp == std::string::npos ? "" : trim(c.substr(sp));
  if (verb == "load")
    cmd_load(rest);
  else if (verb == "tell")
    cmd_tell(rest);
  else if (verb == "show" || verb == "sh")
    cmd_show(rest);
  else if (verb == "quit" || verb == "exit")
    cmd_quit();
  else {
    log("Unknown command: " + c);
    refused_ = true;
  }
}

void sink(void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }

// The one way in for commands. With out set, console lines are captured for the caller while the
// command runs; the capture must be taken off again before out goes away.
bool Server::execute(const std::string& command, std::vector<std::string>* out) {
  std::lock_guard<std::mutex> g(cmd_mutex_);
  // A repeated quit is let through and ends at once in cmd_quit, so asking twice is not an error.
  if (quitting_ && lower(trim(command)) != "quit") {
    log("Server is shutting down");
    return false;
  }
  refused_ = false;
  if (out) AddInSetConsoleCapture(sink, out);
  dispatch(command);
  if (out) AddInSetConsoleCapture(nullptr, nullptr);
  if (quitting_) {
    done_ = true;
    done_cv_.notify_all();
  }
  return !refused_;
}

void Server::console_queue_loop() {
  std::string buf(MQ_MAX_MSGSIZE + 1, '\0');
  while (!done_) {
    WORD len = 0;
    // The wait of 200 ms bounds how long the loop takes to notice done_, since nothing wakes it at
    // shutdown.
    STATUS s = MQGet(console_q_, buf.data(), MQ_MAX_MSGSIZE, MQ_WAIT_FOR_MSG, 200, &len);
    if (s == ERR_MQ_TIMEOUT) continue;
    if (s != NOERROR) break;
    std::string req(buf.data(), len);
    // A request is the reply queue's name, a newline and the command. Only the first newline
    // splits, and a message without one is ignored.
    size_t nl = req.find('\n');
    if (nl == std::string::npos) continue;
    std::string reply_q = req.substr(0, nl);
    std::string command = req.substr(nl + 1);
    // Only reply queues of console clients; anything else is dropped.
    if (reply_q.rfind(DOMSIM_REPLY_PREFIX, 0) != 0) continue;
    std::vector<std::string> lines;
    bool accepted = execute(command, &lines);
    std::string text;
    for (auto& l : lines) text += l + "\n";
    MQHANDLE rq = 0;
    // The command has already run by now. If the client has gone, its answer is dropped and the
    // server carries on.
    if (MQOpen(reply_q.c_str(), 0, &rq) != NOERROR) continue;
    size_t pos = 0;
    // One byte of each message is kept for the marker in front of the text.
    const size_t chunk = MQ_MAX_MSGSIZE - 1;
    // Runs at least once, so a command that printed nothing still gets its closing marker. If
    // chunk were 100, 250 bytes of text would go out as 100, 100 and 50, the first two marked as
    // having more to follow and the last telling whether the command was accepted.
    do {
      size_t n = std::min(chunk, text.size() - pos);
      char last = accepted ? DOMSIM_CHUNK_END : DOMSIM_CHUNK_REFUSED;
      std::string e(1, pos + n >= text.size() ? last : DOMSIM_CHUNK_MORE);
      e.append(text, pos, n);
      if (MQPut(rq, 1, e.data(), static_cast<WORD>(e.size()), 0) != NOERROR) break;
      pos += n;
    } while (pos < text.size());
    MQClose(rq, 0);
  }
}

void Server::stdin_loop() {
  std::string line;
  // End of input ends just this loop. A server started without a terminal keeps running and takes
  // its commands from the queue.
  while (std::getline(std::cin, line)) {
    if (done_) return;
    execute(line, nullptr);
    if (done_) return;
  }
}

void Server::reaper_loop() {
  while (!done_) {
    int st = 0;
    // Waits for any child of the process, without blocking, and looks again after 20 ms. Other
    // code here must not rely on waiting for its own children, as this loop may collect them
    // first.
    pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::string name;
    {
      std::lock_guard<std::mutex> g(tasks_mutex_);
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->pid != pid) continue;
        // Copied before the erase that destroys the entry. A child that is not on the list leaves
        // the name empty and is collected without a message.
        name = it->name;
        tasks_.erase(it);
        break;
      }
    }
    if (!name.empty()) {
      // A task that returned 3 shows "exit code 3"; one ended by SIGKILL shows "signal 9".
      std::string how = WIFEXITED(st) ? "exit code " + std::to_string(WEXITSTATUS(st))
                                      : "signal " + std::to_string(WTERMSIG(st));
      log("Task " + name + " ended (" + how + ")");
    }
  }
}

// Claims the console queue, sets up signals, starts the built-in services and the reaper, loads
// the configured tasks, and then opens the console to commands. It returns after quit has
// completed and both joined threads have ended.
int Server::run() {
  MQHANDLE probe = 0;
  // Opening without the create flag succeeds only if the queue exists, which is taken as another
  // server at work on this directory.
  if (MQOpen(DOMSIM_CONSOLE_QUEUE, 0, &probe) == NOERROR) {
    MQClose(probe, 0);
    fprintf(stderr, "domsim serve: a server is already running on %s\n", dir_.c_str());
    return 1;
  }
  STATUS s = MQOpen(DOMSIM_CONSOLE_QUEUE, MQ_OPEN_CREATE, &console_q_);
  if (s != NOERROR) {
    fprintf(stderr, "domsim serve: cannot open the console queue (status %u)\n", s);
    return 1;
  }
  // A write to a closed connection or pipe then fails with an error instead of ending the whole
  // server.
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT shut the server down like "quit".
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Must come before any thread is started here: new threads inherit the mask, and a thread with
  // these signals unblocked could take one and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread signals([this, stop_signals] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) == 0 && !done_) execute("quit", nullptr);
  });
  // sigwait may not return if the server is stopped by a console command, so this thread cannot be
  // joined.
  signals.detach();
  status_ = AddInCreateStatusLine("Database Server");
  AddInSetStatusLine(status_, "Idle");
  log("Server " + server_abbrev() + " started on " + dir_);
  router_.start();
  // Without this key there is no SMTP listener, and smtp_on_ stays false so that cmd_quit leaves
  // smtp_ alone.
  std::string port_text = ini("SMTPListenerPort");
  if (!port_text.empty()) {
    int port = atoi(port_text.c_str());
    long max_kb = OSGetEnvironmentLong("SMTPMaxMessageSizeKB");
    // The setting is in units of 1024 bytes: 2048 gives 2097152. Unset, zero or negative falls
    // back to 64 MiB.
    size_t max = max_kb > 0 ? static_cast<size_t>(max_kb) * 1024 : 64u * 1024 * 1024;
    // atoi gives 0 for text that is not a number, so such a value falls outside 1 to 65535 and is
    // reported below.
    if (port > 0 && port < 65536) smtp_on_ = smtp_.start(port, max);
    else log("SMTPListenerPort " + port_text + " is not a port number; SMTP is off");
  }
  // Started before the tasks are loaded, so that one which ends at once is collected while the
  // others are still starting.
  std::thread reaper(&Server::reaper_loop, this);
  std::string tasks = ini("ServerTasks");
  // Commas count as blanks, so "Router,Foo" gives two names. Each word is loaded by itself, which
  // means an entry cannot carry arguments.
  for (auto& t : split_words([&] {
         std::string x = tasks;
         std::replace(x.begin(), x.end(), ',', ' ');
         return x;
       }())) {
    std::string l = lower(t);
    if (l == "router" || l == "smtp") continue;  // built in
    execute("load " + t, nullptr);
  }
  // Started after the configured tasks, so commands sent in the meantime wait in the queue and
  // then find those tasks loaded.
  std::thread console(&Server::console_queue_loop, this);
  std::thread input(&Server::stdin_loop, this);
  input.detach();  // blocks in read; the process ends without it
  {
    std::unique_lock<std::mutex> lk(done_mutex_);
    done_cv_.wait(lk, [&] { return done_.load(); });
  }
  // Joined before the queue is closed, because this thread reads console_q_ until it sees done_.
  console.join();
  reaper.join();
  AddInDeleteStatusLine(status_);
  MQClose(console_q_, 0);
  fflush(stdout);
  return 0;
}

}  // namespace

}  // namespace domsim_srv

using namespace domsim_srv;

// Checks every argument first and then lets arg_data pick the directory out. Exit code 2 means the
// directory or the API could not be used; run() supplies the code otherwise.
int domsim_serve(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (domsim_wants_help(argv[i])) return domsim_help("serve");
    if (a == "--data" && i + 1 < argc) ++i;
    else if (a.rfind("--data=", 0) != 0) return domsim_bad_argument("serve", argv[i]);
  }
  std::string dir = arg_data(argc, argv);
  if (dir.empty()) return domsim_bad_argument("serve", nullptr);
  if (!init_api(dir, "domsim serve")) return 2;
  // The running server's mark: a write lock on ~notes.lck, held until exit.
  std::string lck = dir + "/~notes.lck";
  // The descriptor is deliberately not closed: the lock belongs to the process, and closing any
  // descriptor it has on this file would drop it. O_CLOEXEC keeps the descriptor out of the tasks
  // the server starts.
  int lfd = ::open(lck.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // The zeroed start and length, counted from the beginning, cover the whole file whatever its
  // size.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (lfd < 0 || ::fcntl(lfd, F_SETLK, &fl) != 0)
    fprintf(stderr, "domsim serve: cannot lock %s: %s\n", lck.c_str(), strerror(errno));
  // Never destroyed: the detached input and signal threads may still be in
  // it (its command lock) when run() returns and the process ends.
  Server& server = *new Server(dir);
  return server.run();
}

// Joins the remaining arguments into one command line, sends it to the server and prints the
// answer. "--data d tell foo quit" becomes "tell foo quit".
int domsim_console(int argc, char** argv) {
  std::string dir = arg_data(argc, argv);
  std::string command;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    // Help is recognised only ahead of the command, so that later words can reach the server as
    // part of it.
    if (command.empty() && domsim_wants_help(argv[i])) return domsim_help("console");
    if (a == "--data") {
      ++i;
      continue;
    }
    if (a.rfind("--data=", 0) == 0) continue;
    // A leading dash is an unknown option only before the first command word; in "load foo -v" the
    // "-v" belongs to the command.
    if (command.empty() && a.size() > 1 && a[0] == '-') return domsim_bad_argument("console", argv[i]);
    if (!command.empty()) command += " ";
    command += a;
  }
  if (command.empty() || dir.empty()) return domsim_bad_argument("console", nullptr);
  if (!init_api(dir, "domsim console")) return 2;
  DHANDLE h = NULLHANDLE;
  // A null server name addresses the local server, the one on the data directory that init_api has
  // just set.
  STATUS s = NSFRemoteConsole(nullptr, command.c_str(), &h);
  // A refused command still shows what the console said about it.
  if (s != NOERROR && !(s == ERR_CONSOLE_COMMAND && h)) {
    char text[256] = {0};
    OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
    fprintf(stderr, "domsim console: %s\n", text);
    return 1;
  }
  // The answer is a memory handle that passes to the caller: lock it to read, then unlock and free
  // it. It is null when there is nothing to print.
  if (h) {
    const char* p = static_cast<const char*>(OSLockObject(h));
    fputs(p, stdout);
    OSUnlockObject(h);
    OSMemFree(h);
  }
  return 0;
}
