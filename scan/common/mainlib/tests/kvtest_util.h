// Test helpers: a private stand-in data directory, documents written through
// the Notes API, and the console log of the stand-in server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "notesapi.h"

extern char** environ;

namespace kvtest {

// Without KIVO_BIN the build is looked for in the current directory.
inline std::string binDir() {
  const char* b = std::getenv("KIVO_BIN");
  return b ? b : ".";
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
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

inline std::string lmbcs(const std::string& native) {
  // Three output bytes are reserved for one input byte, plus a little room for short strings. Both
  // sizes are passed as 16-bit WORDs, so the input must stay below about 21800 bytes.
  std::vector<char> out(native.size() * 3 + 8);
  WORD n = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, native.data(), static_cast<WORD>(native.size()), out.data(),
                       static_cast<WORD>(out.size()));
  return std::string(out.data(), n);
}

// A fresh data directory with notes.ini; the process is pointed at it.
class DataDir {
 public:
  explicit DataDir(const std::string& server = "CN=KvTest/O=Kivo") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvscanXXXXXX").string();
    // mkdtemp replaces the X characters in place and needs a terminated, writable buffer, hence
    // the copy with a zero added.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    char* d = mkdtemp(buf.data());
    if (!d) throw std::runtime_error("mkdtemp");
    path_ = d;
    // notes.ini has to exist before NotesInitDataDirectory is pointed at the directory.
    writeFile(path_ + "/notes.ini", "[Notes]\nServerName=" + server + "\nDomain=KivoDom\n");
    // The environment variable is inherited by programs started later with run or Server. It is
    // one setting for the whole process, so the DataDir built last is the one in effect.
    setenv("NOTES_DATA", path_.c_str(), 1);
    NotesInitDataDirectory(path_.c_str());
  }
  ~DataDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  std::string console() const { return readFile(path_ + "/console.log"); }
  void ini(const std::string& key, const std::string& value) const {
    OSSetEnvironmentVariable(key.c_str(), value.c_str());
  }

 private:
  std::string path_;
};

// One item value of a test document.
struct Item {
  // Text uses values[0], List uses the whole vector and Number uses the number field; addDoc picks
  // the field by kind, so build items with the factories below.
  enum Kind { Text, List, Number } kind;
  std::string name;
  std::vector<std::string> values;
  double number = 0;
  static Item text(std::string n, std::string v) { return {Text, std::move(n), {std::move(v)}, 0}; }
  static Item list(std::string n, std::vector<std::string> v) { return {List, std::move(n), std::move(v), 0}; }
  static Item num(std::string n, double v) { return {Number, std::move(n), {}, v}; }
};

inline void ensureDb(const std::string& name) {
  DBHANDLE h = 0;
  if (NSFDbOpen(name.c_str(), &h) == NOERROR) {
    NSFDbClose(h);
    return;
  }
  // ASSERT_EQ leaves this function but not its caller, so addDoc goes on after a failed create and
  // reports its own failures as well.
  ASSERT_EQ(NSFDbCreate(name.c_str(), DBCLASS_NOTEFILE, FALSE), NOERROR) << name;
}

// Writes one document; returns its note id.
inline NOTEID addDoc(const std::string& db, const std::vector<Item>& items) {
  // The database is created on first use. The checks below are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  ensureDb(db);
  DBHANDLE hDb = 0;
  EXPECT_EQ(NSFDbOpen(db.c_str(), &hDb), NOERROR);
  NOTEHANDLE h = 0;
  EXPECT_EQ(NSFNoteCreate(hDb, &h), NOERROR);
  for (const Item& it : items) {
    switch (it.kind) {
      case Item::Text:
        EXPECT_EQ(NSFItemSetText(h, it.name.c_str(), it.values[0].c_str(), static_cast<WORD>(it.values[0].size())),
                  NOERROR);
        break;
      case Item::List:
        // The first value creates the item and the others are appended, with TRUE to allow
        // duplicates. An empty list writes no item.
        for (size_t i = 0; i < it.values.size(); ++i) {
          if (i == 0)
            EXPECT_EQ(NSFItemCreateTextList(h, it.name.c_str(), it.values[0].c_str(),
                                            static_cast<WORD>(it.values[0].size())),
                      NOERROR);
          else
            EXPECT_EQ(NSFItemAppendTextList(h, it.name.c_str(), it.values[i].c_str(),
                                            static_cast<WORD>(it.values[i].size()), TRUE),
                      NOERROR);
        }
        break;
      case Item::Number:
        EXPECT_EQ(NSFItemSetNumber(h, it.name.c_str(), &it.number), NOERROR);
        break;
    }
  }
  EXPECT_EQ(NSFNoteUpdate(h, 0), NOERROR);
  // The id is read after the update, since a new note gets its id when it is first saved.
  NOTEID id = 0;
  NSFNoteGetInfo(h, _NOTE_ID, &id);
  NSFNoteClose(h);
  NSFDbClose(hDb);
  return id;
}

// Documents of a form: one map of item text per document (text items; lists joined by ';').
using Row = std::vector<std::pair<std::string, std::string>>;
inline std::vector<Row> docs(const std::string& db,
                                                                         const std::string& form,
                                                                         std::initializer_list<const char*> items) {
  std::vector<Row> out;
  DBHANDLE hDb = 0;
  // A database that cannot be opened gives no rows, the same result as one without matching
  // documents.
  if (NSFDbOpen(db.c_str(), &hDb) != NOERROR) return out;
  // The form name is pasted into the formula between double quotes, so it must not contain one.
  std::string f = "Form = \"" + form + "\"";
  FORMULAHANDLE hF = 0;
  WORD a = 0, b = 0, c = 0, d = 0, e = 0;
  STATUS ce = 0;
  EXPECT_EQ(NSFFormulaCompile(nullptr, 0, f.c_str(), static_cast<WORD>(f.size()), &hF, &a, &ce, &b, &c, &d, &e),
            NOERROR);
  // The search callback is a plain function pointer and its lambda can capture nothing, so the
  // handle, the item names and the result travel through this struct.
  struct Ctx {
    DBHANDLE hDb;
    std::vector<const char*> items;
    std::vector<Row>* rows;
  } ctx{hDb, std::vector<const char*>(items), &out};
  NSFSearch(
      hDb, hF, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
      [](void* p, SEARCH_MATCH* m, void*) -> STATUS {
        auto* c = static_cast<Ctx*>(p);
        SEARCH_MATCH sm;
        // The match record is copied out before its fields are read, so the alignment of the
        // pointer passed in does not matter.
        std::memcpy(&sm, m, sizeof sm);
        if (!(sm.SERetFlags & SE_FMATCH)) return NOERROR;
        NOTEHANDLE h = 0;
        if (NSFNoteOpen(c->hDb, sm.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
        std::vector<std::pair<std::string, std::string>> row;
        for (const char* it : c->items) {
          // The buffer starts zeroed, so an item that yields no text becomes an empty string in
          // the row. Longer values are limited to the buffer's 1024 bytes.
          char buf[1024] = {0};
          NSFItemConvertToText(h, it, buf, sizeof buf, ';');
          row.emplace_back(it, buf);
        }
        NSFNoteClose(h);
        c->rows->push_back(row);
        return NOERROR;
      },
      &ctx, nullptr);
  OSMemFree(hF);
  NSFDbClose(hDb);
  return out;
}

inline std::string get(const std::vector<std::pair<std::string, std::string>>& row, const std::string& item) {
  // The first pair with the name wins. An item missing from the row and an empty one both give an
  // empty string.
  for (auto& kv : row)
    if (kv.first == item) return kv.second;
  return "";
}

// Runs a program of the build and waits for it; its exit code.
inline int run(std::vector<std::string> args) {
  // args is taken by value because argv needs writable strings that live until the spawn.
  // posix_spawn does not search PATH, so args[0] must be a path. The result is -1 both when the
  // program cannot be started and when a signal ended it.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The stand-in server on the data directory, for console commands.
class Server {
 public:
  explicit Server(const DataDir& dir) {
    std::string domsim = binDir() + "/domsim";
    // Without an executable domsim nothing is started and available() stays false, which lets a
    // test skip instead of fail.
    if (access(domsim.c_str(), X_OK) != 0) return;
    available_ = true;
    // The arguments and the output path are built before the fork, so that the child has no memory
    // to allocate between fork and execve.
    std::vector<std::string> args = {domsim, "serve", "--data", dir.path()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = dir.path() + "/serve.out";
    const pid_t parent = getpid();
    // The server is sent SIGTERM (and stops with its tasks) when the test
    // process ends, however it ends.
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died before prctl took effect, no death signal would come any more; the
      // changed parent id reveals that case and the child leaves.
      if (getppid() != parent) _exit(127);
      int in = open("/dev/null", O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT, 0600);
      if (in < 0 || o < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0) _exit(127);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    // A failed fork returns -1, and kill with -1 would signal every process the user may reach.
    // Zero marks that there is no server.
    if (pid_ < 0) pid_ = 0;
    // The server counts as up once it answers a console command. The waits add up to 500 times 20
    // ms, so 10 seconds, after which up() stays false.
    for (int i = 0; pid_ && i < 500 && !up_; ++i) {
      DHANDLE h = 0;
      if (NSFRemoteConsole(nullptr, "show tasks", &h) == NOERROR) {
        if (h) OSMemFree(h);
        up_ = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~Server() {
    if (!pid_) return;
    DHANDLE h = 0;
    if (NSFRemoteConsole(nullptr, "quit", &h) == NOERROR && h) OSMemFree(h);
    // The server gets 250 times 20 ms, so 5 seconds, to stop after the quit command. Then it is
    // killed, and the last waitpid collects it so that no zombie is left.
    for (int i = 0; i < 250; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool available() const { return available_; }
  bool up() const { return up_; }
  std::string console(const std::string& command) {
    DHANDLE h = 0;
    STATUS s = NSFRemoteConsole(nullptr, command.c_str(), &h);
    // A rejected command may still come with a text for the caller, so ERR_CONSOLE_COMMAND is let
    // through; other errors give an empty string.
    if ((s != NOERROR && s != ERR_CONSOLE_COMMAND) || !h) return "";
    // The text is copied while the object is locked, because the pointer is no longer valid once
    // the handle is unlocked and freed.
    std::string out = static_cast<const char*>(OSLockObject(h));
    OSUnlockObject(h);
    OSMemFree(h);
    return out;
  }

 private:
  pid_t pid_ = 0;
  bool up_ = false;
  bool available_ = false;
};

}  // namespace kvtest
