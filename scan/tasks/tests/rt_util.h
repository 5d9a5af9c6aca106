// Helpers of the task tests: a data directory made by domsim init and the
// installer, programs run as child processes, and databases read back.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notesapi.h"
#include "../../../testing/free_port.h"

extern char** environ;

namespace rt {

inline std::string binDir() {
  const char* b = std::getenv("KIVO_BIN");
  return b ? b : ".";
}
inline std::string srcDir() {
  const char* s = std::getenv("KIVO_SRC");
  return s ? s : ".";
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Runs a program to its end; its output goes to outFile when given.
inline int run(const std::vector<std::string>& args, const std::string& outFile = "") {
  std::vector<char*> av;
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!outFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string capture(const std::vector<std::string>& args, int* rc = nullptr) {
  std::string path = (std::filesystem::temp_directory_path() / "rtoutXXXXXX").string();
  char* tmpl = path.data();
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  int r = run(args, tmpl);
  if (rc) *rc = r;
  std::string out = readFile(tmpl);
  unlink(tmpl);
  return out;
}

// Polls until the condition holds or the time is up.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000, int stepMs = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return cond();
}

inline std::string lmbcs(const std::string& native) {
  std::vector<char> out(native.size() * 3 + 8);
  WORD n = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, native.data(), static_cast<WORD>(native.size()), out.data(),
                       static_cast<WORD>(out.size()));
  return std::string(out.data(), n);
}

// Starts a program that is sent SIGTERM when the test process ends, however
// it ends: a test killed by its time-out leaves no server (and, as the server
// stops its tasks on SIGTERM, no task) behind. Standard input is /dev/null;
// standard output goes to out (appended to or truncated), standard error
// too when errToOut. 0 when the program could not be started.
inline pid_t spawnTied(const std::vector<std::string>& args, const std::string& out, bool errToOut, bool append = false,
                       bool ownGroup = false) {
  std::vector<char*> av;
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  const pid_t parent = getpid();
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe after fork() in a threaded process.
    if (ownGroup) setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), flags, 0644);
    if (in < 0 || o < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || (errToOut && dup2(o, 2) < 0)) _exit(127);
    execve(av[0], av.data(), environ);
    int e = errno;
    (void)!write(ready[1], &e, sizeof e);
    _exit(127);
  }
  close(ready[1]);
  int e = 0;
  ssize_t n = pid > 0 ? read(ready[0], &e, sizeof e) : -1;
  close(ready[0]);
  if (pid > 0 && n > 0) {  // exec failed
    waitpid(pid, nullptr, 0);
    return 0;
  }
  return pid > 0 ? pid : 0;
}

// A zip written by Python's zipfile; members named with a trailing "!" are
// marked as encrypted, those with a trailing "?" get a compression method
// no reader knows (97).
inline std::string zipOf(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string script =
      "import sys,struct,zipfile\n"
      "p=sys.argv[1];a=sys.argv[2:]\n"
      "z=zipfile.ZipFile(p,'w',zipfile.ZIP_DEFLATED)\n"
      "marks={}\n"
      "for i in range(0,len(a),2):\n"
      "  n=a[i];m=n[-1:] if n[-1:] in '!?' else ''\n"
      "  n=n[:-1] if m else n;marks[n]=m\n"
      "  z.writestr(n,open(a[i+1],'rb').read())\n"
      "z.close();d=bytearray(open(p,'rb').read())\n"
      "for sig,flag,meth,name in ((b'PK\\x03\\x04',6,8,30),(b'PK\\x01\\x02',8,10,46)):\n"
      "  i=d.find(sig)\n"
      "  while i>=0:\n"
      "    ln=struct.unpack_from('<H',d,i+name-4 if sig[2]==3 else i+28)[0]\n"
      "    n=d[i+name:i+name+ln].decode()\n"
      "    if marks.get(n)=='!': d[i+flag]|=1\n"
      "    if marks.get(n)=='?': struct.pack_into('<H',d,i+meth,97)\n"
      "    i=d.find(sig,i+4)\n"
      "open(p,'wb').write(d)\n";
  std::vector<std::string> args{"/usr/bin/python3", "-c", script, path};
  for (size_t i = 0; i < members.size(); ++i) {
    std::string f = path + ".m" + std::to_string(i);
    writeFile(f, members[i].second);
    args.push_back(members[i].first);
    args.push_back(f);
  }
  capture(args);
  return path;
}

// The folder of one of the stand-in's pauses (notes.ini NotesSimPause): the
// processes that wait there, and their release.
class Pause {
 public:
  explicit Pause(const std::string& dir) : dir_(dir) { std::filesystem::create_directories(dir_); }
  const std::string& dir() const { return dir_; }
  size_t waiting() const {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_, ec))
      if (e.path().filename() != "go") ++n;
    return n;
  }
  bool reached(size_t processes, int timeoutMs = 30000) const {
    return waitFor([&] { return waiting() >= processes; }, timeoutMs);
  }
  void release() const { writeFile(dir_ + "/go", ""); }

 private:
  std::string dir_;
};

// A data directory made the way an installation is made.
class Installed {
 public:
  explicit Installed(bool install = true, const std::vector<std::string>& sets = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvrtXXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    char* d = mkdtemp(buf.data());
    if (!d) throw std::runtime_error("mkdtemp");
    root_ = d;
    path_ = root_ + "/data";
    std::vector<std::string> init{binDir() + "/domsim", "init", "--data", path_};
    for (auto& s : sets) {
      init.push_back("--set");
      init.push_back(s);
    }
    initOut_ = capture(init, &initRc_);
    if (install) installOut_ = capture({binDir() + "/kvinstall", "--data", path_}, &installRc_);
    setenv("NOTES_DATA", path_.c_str(), 1);
    NotesInitDataDirectory(path_.c_str());
  }
  ~Installed() {
    if (!std::getenv("KIVO_KEEP")) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  int initRc() const { return initRc_; }
  int installRc() const { return installRc_; }
  const std::string& installOut() const { return installOut_; }

 private:
  std::string root_, path_, initOut_, installOut_;
  int initRc_ = -1, installRc_ = -1;
};

// Note ids of the documents of a database that match a formula.
inline std::vector<NOTEID> search(const std::string& db, const std::string& formula) {
  std::vector<NOTEID> ids;
  DBHANDLE h = 0;
  if (NSFDbOpen(lmbcs(db).c_str(), &h) != NOERROR) return ids;
  FORMULAHANDLE hf = 0;
  WORD len = 0, l = 0, c = 0, o = 0, n = 0;
  STATUS e = 0;
  if (NSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<WORD>(formula.size()), &hf, &len, &e, &l, &c, &o,
                        &n) == NOERROR) {
    NSFSearch(
        h, hf, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
        [](void* ctx, SEARCH_MATCH* m, void*) -> STATUS {
          SEARCH_MATCH match;
          std::memcpy(&match, m, sizeof match);
          if (match.SERetFlags & SE_FMATCH) static_cast<std::vector<NOTEID>*>(ctx)->push_back(match.ID.NoteID);
          return NOERROR;
        },
        &ids, nullptr);
    OSMemFree(hf);
  }
  NSFDbClose(h);
  return ids;
}

inline std::string itemText(NOTEHANDLE h, const char* item) {
  char buf[4096] = {0};
  WORD n = NSFItemGetText(h, item, buf, sizeof buf);
  return std::string(buf, n);
}

// Reads one text item of each matching document.
inline std::vector<std::string> texts(const std::string& db, const std::string& formula, const char* item) {
  std::vector<std::string> out;
  DBHANDLE h = 0;
  auto ids = search(db, formula);
  if (NSFDbOpen(lmbcs(db).c_str(), &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    out.push_back(itemText(n, item));
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

// domsim serve on an installed data directory as a child process, quit when
// the test ends; console commands go through domsim console.
class Server {
 public:
  explicit Server(rt::Installed& dir) : dir_(dir) { start(); }
  // With its SMTP listener on a port chosen free (notes.ini's
  // SMTPListenerPort, written before each start); started() once it listens.
  struct Smtp {};
  Server(rt::Installed& dir, Smtp) : dir_(dir) {
    smtpPort_ = kivotest::domsimSmtpOnFreePort(
        [&](int port) {
          stop();
          OSSetEnvironmentInt("SMTPListenerPort", port);
          start();
        },
        [&] { return console(); }, [&] { return running(); });
    started_ = started_ && smtpPort_ != 0;
  }
  ~Server() { stop(); }
  bool started() const { return started_; }
  int smtpPort() const { return smtpPort_; }
  // Its standard output and error.
  std::string output() const { return rt::readFile(dir_.file("../serve.log")); }
  std::string command(const std::string& c) {
    return rt::capture({rt::binDir() + "/domsim", "console", "--data", dir_.path(), c});
  }
  std::string console() const { return rt::readFile(dir_.file("console.log")); }
  // Loads the task and waits until it has read its configuration.
  bool loadScanner(int instancesExpected = 1) {
    command("load vxmscan");
    return rt::waitFor(
        [&] {
          std::string c = console();
          size_t n = 0;
          for (size_t p = c.find("Kivo Mail Scanner: configuration read"); p != std::string::npos;
               p = c.find("Kivo Mail Scanner: configuration read", p + 1))
            ++n;
          return static_cast<int>(n) >= instancesExpected;
        },
        15000);
  }
  bool scannerRunning() { return command("show tasks").find("VXMSCAN") != std::string::npos; }

 private:
  void start() {
    const size_t from = console().size();
    pid_ = spawnTied({rt::binDir() + "/domsim", "serve", "--data", dir_.path()}, dir_.file("../serve.log"), true);
    if (pid_ == 0) pid_ = -1;
    auto said = [&] { return console().find("started", from) != std::string::npos; };
    // One that ended is not waited for.
    started_ = rt::waitFor([&] { return said() || !running(); }, 10000) && said();
  }
  void stop() {
    if (pid_ <= 0) return;
    command("quit");
    bool gone = rt::waitFor(
        [&] {
          int st = 0;
          return waitpid(pid_, &st, WNOHANG) == pid_;
        },
        10000);
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;  // reaped: its number may be another process's by now
    return false;
  }

  rt::Installed& dir_;
  pid_t pid_ = -1;
  bool started_ = false;
  int smtpPort_ = 0;
};

}  // namespace rt
