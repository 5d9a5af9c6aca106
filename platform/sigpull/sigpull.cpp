// Stand-in pattern-update task ("load sigpull"): reads the PatternUpdate
// settings of kvconf.nsf, runs one update request through the update
// library's entry table, installs what came atomically and records the new
// versions in kvency.nsf. Holds MQSIGPULL_QUEUE while it runs.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "notesapi.h"
#include "qore.h"

namespace {

// AddInMain drives one run: it reads the settings, loads the update library, lets that library's
// entry function fill a table of function pointers, and then handles virus pattern, anti-spam
// rules and scan engine in turn. Each part finds the installed version on disk, hands it to the
// library, asks for a download, and installs and records what arrived. A part that fails makes the
// whole task report failure but does not stop the parts after it. The function types here give the
// table's untyped slots their signatures, so each must match the slot it is cast onto.
typedef void (*CleanInfo)();
typedef uint32_t (*SetPattern)(uint32_t, const char *);
typedef uint32_t (*SetEnginestr)(uint32_t, const char *);
typedef int (*Activate)(const char *, const char *, const char *, const char *);
typedef int (*NoArg)();
typedef int (*Load)(char *, int, int);
typedef double (*LoadEngine)(char *, int, int);
typedef int (*RLInint)(const char *);

constexpr uint32_t kPatternType = 1;
// Used both as the id given to the update library and, in decimal (131072), as the name of the
// engine's download folder.
constexpr uint32_t kEngineLinux = 0x20000;

// The anti-spam rule files of DATA/kivo/scanengine, by pattern type.
struct RuleFile {
  // Also the name of the download folder: type 8 arrives under /3/8/.
  uint32_t type;
  // The file name up to its number. The order of the entries matters, because AddInMain takes the
  // first one for the body rules, whose number is recorded.
  const char *base;
} const kRuleFiles[] = {{8, "VX_AntiSpam."}, {16, "VX_Orvane$SE."}};

struct Settings {
  // False unless a settings document lists the component, so an empty list updates nothing.
  bool pattern = false, engine = false, spam = false;
  std::string location, os;
};

std::string dataDir() {
  char d[MAXPATH] = "";
  OSGetDataDirectory(d);
  return d;
}

STATUS LNPUBLIC readSettings(void *ctx, SEARCH_MATCH *m, void *) {
  SEARCH_MATCH match;
  memcpy(&match, m, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  // Holds the open database, needed to open the matching note, and the settings gathered so far.
  // With several matching documents the components add up, while location and OS come from the
  // last one read.
  auto *s = static_cast<std::pair<DBHANDLE, Settings> *>(ctx);
  NOTEHANDLE h = 0;
  // A note that cannot be opened is passed over; returning its error could end the search.
  if (NSFNoteOpen(s->first, match.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
  WORD n = NSFItemGetTextListEntries(h, "Components");
  for (WORD i = 0; i < n; i++) {
    char e[16] = "";
    NSFItemGetTextListEntry(h, "Components", i, e, sizeof e);
    if (!strcmp(e, "1")) s->second.pattern = true;
    if (!strcmp(e, "2")) s->second.engine = true;
    if (!strcmp(e, "3")) s->second.spam = true;
  }
  char buf[1024] = "";
  NSFItemGetText(h, "RLEdit", buf, sizeof buf);
  s->second.location = buf;
  // Cleared so that the location cannot be taken for the OS when that item is absent.
  buf[0] = 0;
  NSFItemGetText(h, "OS", buf, sizeof buf);
  s->second.os = buf;
  NSFNoteClose(h);
  return NOERROR;
}

bool loadSettings(Settings &out) {
  DBHANDLE db = 0;
  if (NSFDbOpen("kvconf.nsf", &db) != NOERROR) return false;
  const char f[] = "Form = \"PatternUpdate\"";
  FORMULAHANDLE hf = 0;
  WORD len = 0, l = 0, c = 0, o = 0, n = 0;
  STATUS e = 0;
  std::pair<DBHANDLE, Settings> ctx{db, Settings{}};
  // The length leaves out the terminating zero of the array.
  bool ok = NSFFormulaCompile(nullptr, 0, f, sizeof f - 1, &hf, &len, &e, &l, &c, &o, &n) == NOERROR;
  if (ok) {
    NSFSearch(db, hf, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, readSettings, &ctx, nullptr);
    OSMemFree(hf);
  }
  // Closed only after the search, because readSettings opens notes through this handle.
  NSFDbClose(db);
  out = ctx.second;
  // Settings without a download location count as none.
  return ok && !out.location.empty();
}

// The newest <base><n> of a directory.
int currentNumber(const std::string &dir, const char *base) {
  // Numbers are compared as numbers, so 1200 beats 450 although it sorts before it as text. The
  // answer is 0 when nothing matches or the folder cannot be read, which makes any offer newer.
  int best = 0;
  size_t n = strlen(base);
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *ent = readdir(d))
      if (!strncmp(ent->d_name, base, n)) best = std::max(best, atoi(ent->d_name + n));
    closedir(d);
  }
  return best;
}

// The version text of the engine library there, "" when none loads.
std::string engineVersion(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::string();
  auto init = reinterpret_cast<int (*)(int32_t, const char *, int32_t, QRHANDLE *)>(dlsym(h, "QRInit"));
  auto get = reinterpret_cast<int (*)(QRCInfo *)>(dlsym(h, "QRGetQRCInfo"));
  auto quit = reinterpret_cast<int (*)(QRHANDLE)>(dlsym(h, "QRQuit"));
  std::string out;
  QRHANDLE qr = 0;
  // quit belongs to a successful init and is skipped otherwise. The version text is copied into
  // out before the library is unloaded.
  if (init && get && quit && init(0, "sigpull", 0, &qr) == QR_OK) {
    QRCInfo info{};
    info.handle = qr;
    // strnlen bounds the copy in case the text fills the array without a terminating zero.
    if (get(&info) == QR_OK) out.assign(info.engineVersion, strnlen(info.engineVersion, sizeof info.engineVersion));
    quit(qr);
  }
  dlclose(h);
  return out;
}

// The version text of a downloaded engine library, "" when it does not load.
// Asked in a child process: a library cut short maps pages past its end and
// the loader dies of a bus error on them.
std::string downloadedEngineVersion(const std::string &path) {
  // The child loads the library and sends its version through this pipe, so a crash in the loader
  // ends only the child.
  int fd[2];
  if (pipe2(fd, O_CLOEXEC) != 0) return std::string();
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    std::string v = engineVersion(path);
    ssize_t n = write(fd[1], v.data(), v.size());
    // _exit leaves out the exit handlers and buffered output inherited from the parent. Status 0
    // says the whole text was written.
    _exit(n == static_cast<ssize_t>(v.size()) ? 0 : 1);
  }
  // The parent's copy of the write end has to go first, or the read loop would never see the end
  // of the stream.
  close(fd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  // Reads to the end before waiting, so the child cannot block on a full pipe while the parent
  // waits for it.
  while (pid > 0 && (n = read(fd[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd[0]);
  int status = 0;
  if (pid < 0) return std::string();
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal did not exit normally, so whatever it sent is dropped.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// What the engine in place says of a pattern file: QR_OK or its error, 1
// when there is no engine to ask.
int checkPattern(const std::string &engine, const std::string &file) {
  void *h = dlopen(engine.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return 1;
  auto check = reinterpret_cast<int (*)(const char *)>(dlsym(h, "QRCheckPatternFile"));
  // A library without this function answers like a missing engine; the caller accepts 1, so a
  // pattern can be installed before any engine is.
  int rc = check ? check(file.c_str()) : 1;
  dlclose(h);
  return rc;
}

// Removes the regular files of a directory: what an earlier run left there
// (a download cut by a crash among them) is never taken for a new one.
void clearFiles(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *ent = readdir(d)) {
      std::string p = dir + "/" + ent->d_name;
      struct stat st;
      // lstat looks at the entry itself, so symbolic links are left alone, as are subfolders.
      if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(p.c_str());
    }
    closedir(d);
  }
}

// Copies to a temporary name beside the target, of this process's own,
// synced, then renamed over it and the folder synced: the file is in place
// for good before its number is recorded.
bool installFile(const std::string &from, const std::string &to) {
  // Opened before the temporary file is made, so a missing download leaves nothing behind.
  FILE *in = fopen(from.c_str(), "rb");
  if (!in) return false;
  std::string tmp = to + ".sigpull." + std::to_string(getpid());
  FILE *out = fopen(tmp.c_str(), "wbe");
  if (!out) {
    fclose(in);
    return false;
  }
  char buf[65536];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) ok = ok && fwrite(buf, 1, n, out) == n;
  ok = ok && !ferror(in);
  fclose(in);
  // fflush hands the buffered bytes to the system and fsync puts them on disk, in that order. ok
  // stands last here and at fclose so that both steps run even after a failed copy.
  ok = fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
  ok = fclose(out) == 0 && ok;
  // Replaces the folder entry instead of writing into the old file, so a process that has the old
  // engine library mapped keeps its intact copy.
  if (ok) ok = rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  size_t slash = to.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  int d = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, but false keeps its number from being recorded.
  if (d < 0) return false;
  ok = fsync(d) == 0;
  close(d);
  return ok;
}

// One document of kvency.nsf per form, replaced.
STATUS record(const char *form, const std::vector<std::pair<const char *, std::string>> &items) {
  DBHANDLE db = 0;
  // The database is created on first use and then opened like an existing one.
  if (NSFDbOpen("kvency.nsf", &db) != NOERROR) {
    STATUS s = NSFDbCreate("kvency.nsf", DBCLASS_NOTEFILE, FALSE);
    if (s != NOERROR) return s;
    if ((s = NSFDbOpen("kvency.nsf", &db)) != NOERROR) return s;
  }
  std::string f = std::string("Form = \"") + form + "\"";
  FORMULAHANDLE hf = 0;
  WORD len = 0, l = 0, c = 0, o = 0, n = 0;
  STATUS e = 0;
  // Ids are only collected during the search; the note is opened and changed once it is over.
  std::vector<NOTEID> old;
  if (NSFFormulaCompile(nullptr, 0, f.c_str(), static_cast<WORD>(f.size()), &hf, &len, &e, &l, &c, &o, &n) == NOERROR) {
    NSFSearch(
        db, hf, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
        [](void *ctx, SEARCH_MATCH *m, void *) -> STATUS {
          SEARCH_MATCH match;
          memcpy(&match, m, sizeof match);
          if (match.SERetFlags & SE_FMATCH) static_cast<std::vector<NOTEID> *>(ctx)->push_back(match.ID.NoteID);
          return NOERROR;
        },
        &old, nullptr);
    OSMemFree(hf);
  }
  NOTEHANDLE h = 0;
  // The first matching note is updated in place, so items not named in this call keep their
  // values; without a match a new note is made.
  STATUS s = old.empty() ? NSFNoteCreate(db, &h) : NSFNoteOpen(db, old.front(), 0, &h);
  if (s == NOERROR) {
    // MAXWORD as the length means the text ends at its terminating zero.
    NSFItemSetText(h, "Form", form, MAXWORD);
    for (const auto &it : items) NSFItemSetText(h, it.first, it.second.c_str(), MAXWORD);
    s = NSFNoteUpdate(h, 0);
    NSFNoteClose(h);
  }
  NSFDbClose(db);
  return s;
}

// The newest regular file of a directory.
std::string newestFile(const std::string &dir) {
  std::string best;
  time_t when = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *ent = readdir(d)) {
      std::string p = dir + "/" + ent->d_name;
      struct stat st;
      // With equal times, which are compared in whole seconds, the entry read last wins. An empty
      // or missing folder gives "".
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime >= when) {
        when = st.st_mtime;
        best = p;
      }
    }
    closedir(d);
  }
  return best;
}

std::string libraryDir(void *symbol) {
  Dl_info info;
  // Finds the file that the loader mapped the symbol from; "" when it is unknown or its path has
  // no slash.
  if (symbol && dladdr(symbol, &info) && info.dli_fname) {
    std::string p = info.dli_fname;
    size_t s = p.rfind('/');
    if (s != std::string::npos) return p.substr(0, s);
  }
  return std::string();
}

}  // namespace

STATUS LNPUBLIC AddInMain(HMODULE, int, char **) {
  // The queue tells others that the task runs.
  MQHANDLE q = 0;
  // If the queue cannot be created or opened, the task ends here, before it reads settings or
  // downloads anything.
  STATUS s = MQCreate("MQSIGPULL_QUEUE", 0, 0);
  if (s == NOERROR) s = MQOpen("MQSIGPULL_QUEUE", 0, &q);
  if (s != NOERROR) {
    AddInLogMessageText("SigPull: cannot create its queue", s);
    return s;
  }
  // Stays 1 until the update client is loaded, then becomes 0, and any part that fails sets it
  // back to 1.
  int rc = 1;
  Settings set;
  HMODULE lib = 0;
  void *entry = nullptr;
  if (!loadSettings(set)) {
    AddInLogMessageText("SigPull: no PatternUpdate settings with a download location", NOERROR);
  } else if ((s = OSLoadLibrary("kivoaupdate", 0, &lib, &entry)) != NOERROR || !entry) {
    AddInLogMessageText("SigPull: cannot load the update library", s);
  } else {
    // Filled by the library's entry function. Slots are picked by fixed index, 19 being the
    // highest used here.
    void *t[20];
    reinterpret_cast<void **(*)(void **)>(entry)(t);
    // The environment setting wins; without it the client is expected beside the update library.
    // The same folder is the root under which the downloads are looked for below.
    char clientDir[MAXENVVALUE + 1] = "";
    if (!OSGetEnvironmentString("KIVOPATH_RENEWLINK", clientDir, MAXENVVALUE) || !clientDir[0])
      snprintf(clientDir, sizeof clientDir, "%s", libraryDir(entry).c_str());
    reinterpret_cast<CleanInfo>(t[0])();
    if (!reinterpret_cast<RLInint>(t[18])(clientDir)) {
      AddInLogMessageText("SigPull: cannot load the update client from %s", NOERROR, clientDir);
    } else {
      reinterpret_cast<Activate>(t[15])(set.location.c_str(), nullptr, nullptr, nullptr);
      reinterpret_cast<NoArg>(t[14])();
      std::string data = dataDir();
      char err[256] = "";
      rc = 0;
      if (set.pattern) {
        int cur = currentNumber(data, "qpat$sig.");
        // The library is told the installed number first, so that the load call can tell what is
        // newer. That call answers above 0 with the new number, 0 for nothing newer, and below 0
        // for a failure described in err.
        reinterpret_cast<SetPattern>(t[1])(kPatternType, std::to_string(cur).c_str());
        int got = reinterpret_cast<Load>(t[9])(err, sizeof err, 0);
        if (got > 0) {
          std::string name = "qpat$sig." + std::to_string(got);
          // Pattern 1200 is expected at clientDir/3/1/qpat$sig.1200.
          std::string from = std::string(clientDir) + "/3/" + std::to_string(kPatternType) + "/" + name;
          int check = checkPattern(data + "/kivo/scanengine/libqore.so", from);
          // The order matters: the file is checked where it was downloaded, then installed, and
          // its number is recorded only once it is in place.
          if ((check == QR_OK || check == 1) && installFile(from, data + "/" + name) && record("Patternfile", {{"patternnumber", std::to_string(got)}}) == NOERROR) {
            AddInLogMessageText("SigPull: pattern %d installed", NOERROR, got);
          } else {
            AddInLogMessageText("SigPull: pattern %d could not be installed", NOERROR, got);
            rc = 1;
          }
        } else if (got == 0) {
          AddInLogMessageText("SigPull: no newer pattern than %d", NOERROR, cur);
        } else {
          AddInLogMessageText("SigPull: pattern update failed: %s", NOERROR, err);
          rc = 1;
        }
      }
      if (set.spam) {
        std::string dir = data + "/kivo/scanengine";
        for (const RuleFile &f : kRuleFiles) {
          int cur = currentNumber(dir, f.base);
          reinterpret_cast<SetPattern>(t[1])(f.type, std::to_string(cur).c_str());
          int got = reinterpret_cast<Load>(t[9])(err, sizeof err, 0);
          // Built before the sign of got is known, but used only when got is above 0.
          std::string name = f.base + std::to_string(got);
          if (got > 0) {
            std::string from = std::string(clientDir) + "/3/" + std::to_string(f.type) + "/" + name;
            // The body rules' number is the rule number of the download area.
            if (installFile(from, dir + "/" + name) &&
                (f.type != kRuleFiles[0].type || record("SpamDB", {{"spamdbnumber", std::to_string(got)}}) == NOERROR)) {
              AddInLogMessageText("SigPull: anti-spam rules %s installed", NOERROR, name.c_str());
            } else {
              AddInLogMessageText("SigPull: anti-spam rules %s could not be installed", NOERROR, name.c_str());
              rc = 1;
            }
          } else if (got == 0) {
            AddInLogMessageText("SigPull: no newer anti-spam rules than %s%d", NOERROR, f.base, cur);
          } else {
            AddInLogMessageText("SigPull: anti-spam rules update failed: %s", NOERROR, err);
            rc = 1;
          }
        }
      }
      if (set.engine) {
        std::string engine = data + "/kivo/scanengine/libqore.so";
        // The version of the engine in place; without one any offered engine is newer.
        std::string ver = engineVersion(engine);
        reinterpret_cast<SetEnginestr>(t[3])(kEngineLinux, ver.empty() ? "0.0" : ver.c_str());
        std::string folder = std::string(clientDir) + "/2/" + std::to_string(kEngineLinux);
        // Must come before the download: newestFile goes by modification time alone and could
        // otherwise pick a leftover of an earlier run.
        clearFiles(folder);
        double got = reinterpret_cast<LoadEngine>(t[10])(err, sizeof err, 0);
        if (got > 0) {
          char text[32];
          snprintf(text, sizeof text, "%.3f", got);
          std::string from = newestFile(folder);
          // Only an engine that loads and tells the version offered.
          std::string offered = from.empty() ? std::string() : downloadedEngineVersion(from);
          // strtod stops at a second dot, so "9.750.1010" reads as 9.75 and the build number takes
          // no part in the comparison. The small tolerance absorbs rounding between the two
          // doubles.
          bool whole = !offered.empty() && std::fabs(strtod(offered.c_str(), nullptr) - got) < 1e-6;
          if (whole && installFile(from, engine) &&
              record("ScanEngine", {{"OS", set.os.empty() ? "6" : set.os}, {"SEVersion", text}}) == NOERROR) {
            AddInLogMessageText("SigPull: scan engine %s installed", NOERROR, text);
          } else {
            AddInLogMessageText("SigPull: scan engine %s could not be installed", NOERROR, text);
            rc = 1;
          }
        } else if (got == 0.0) {
          AddInLogMessageText("SigPull: no newer scan engine", NOERROR);
        } else {
          AddInLogMessageText("SigPull: scan engine update failed: %s", NOERROR, err);
          rc = 1;
        }
      }
      // The same slot is called before the client is loaded and after the work. These calls have
      // to come before OSFreeLibrary, which makes the pointers in t unusable.
      reinterpret_cast<CleanInfo>(t[0])();
      reinterpret_cast<NoArg>(t[19])();
    }
    OSFreeLibrary(lib);
  }
  // Closed last, so the queue stays open for as long as the task has work to do.
  MQClose(q, 0);
  return rc == 0 ? NOERROR : 1;
}
