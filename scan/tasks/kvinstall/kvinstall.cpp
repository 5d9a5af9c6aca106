// kvinstall: the product's default installation in a data directory.
//   kvinstall --data DIR [--defaults DIR] [--engine DIR] [--no-hook]
// Makes kvconf.nsf, kvmsg.nsf and the empty log, quarantine and held-mail
// databases from the text files of the defaults directory, writes the
// warning pictures, copies the engine with its pattern files and spam rule
// databases, the content filter's key and libraries, and names the hook in
// notes.ini.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "notesapi.h"

namespace {

struct Item {
  enum Kind { Text, List, Number } kind = Text;
  std::string name;
  std::vector<std::string> values;
};

struct Document {
  std::string database;
  std::string form;  // empty: the file only makes the database
  std::vector<Item> items;
};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string substitute(std::string v, const std::string& data) {
  for (size_t p; (p = v.find("${DATA}")) != std::string::npos;) v.replace(p, 7, data);
  return v;
}

std::string lmbcs(const std::string& native) {
  std::vector<char> out(native.size() * 3 + 16);
  WORD n = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, native.c_str(), static_cast<WORD>(native.size()), out.data(),
                       static_cast<WORD>(out.size() - 1));
  return std::string(out.data(), n);
}

bool parseConf(const std::string& path, const std::string& data, Document& doc, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("form ", 0) == 0 || t.rfind("database ", 0) == 0) {
      std::istringstream w(t);
      std::string kw;
      w >> kw >> doc.database;
      if (kw == "form") w >> doc.form;
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      err = path + ":" + std::to_string(no) + ": expected Item = value";
      return false;
    }
    std::string name = trim(t.substr(0, eq));
    std::string value = substitute(trim(t.substr(eq + 1)), data);
    Item::Kind kind = Item::Text;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0) {
      kind = Item::List;
      name.resize(name.size() - 2);
    } else if (!name.empty() && name.back() == '#') {
      kind = Item::Number;
      name.pop_back();
    }
    if (name.empty()) {
      err = path + ":" + std::to_string(no) + ": empty item name";
      return false;
    }
    auto it = std::find_if(doc.items.begin(), doc.items.end(), [&](const Item& i) { return i.name == name; });
    if (it != doc.items.end() && kind == Item::List && it->kind == Item::List) {
      it->values.push_back(value);
    } else if (it != doc.items.end()) {
      err = path + ":" + std::to_string(no) + ": " + name + " given twice";
      return false;
    } else {
      doc.items.push_back(Item{kind, name, {value}});
    }
  }
  if (doc.database.empty()) {
    err = path + ": no form or database line";
    return false;
  }
  return true;
}

STATUS ensureDb(const std::string& name) {
  std::string l = lmbcs(name);
  DBHANDLE h = 0;
  if (NSFDbOpen(l.c_str(), &h) == NOERROR) return NSFDbClose(h);
  return NSFDbCreate(l.c_str(), DBCLASS_NOTEFILE, FALSE);
}

// Replaces the documents of the form by the one of the file, so that a
// second run leaves one default document, not two.
STATUS removeForm(DBHANDLE hDb, const std::string& form) {
  std::string formula = "Form=\"" + form + "\"";
  FORMULAHANDLE hf = 0;
  WORD len = 0, errLine = 0, errCol = 0, errOff = 0, errLen = 0;
  STATUS errCode = 0;
  STATUS s = NSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<WORD>(formula.size()), &hf, &len, &errCode,
                               &errLine, &errCol, &errOff, &errLen);
  if (s != NOERROR) return s;
  std::vector<NOTEID> ids;
  auto cb = [](void* ctx, SEARCH_MATCH* m, void*) -> STATUS {
    SEARCH_MATCH match;
    std::memcpy(&match, m, sizeof match);
    if (match.SERetFlags & SE_FMATCH) static_cast<std::vector<NOTEID>*>(ctx)->push_back(match.ID.NoteID);
    return NOERROR;
  };
  s = NSFSearch(hDb, hf, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, cb, &ids, nullptr);
  OSMemFree(hf);
  if (s != NOERROR) return s;
  for (NOTEID id : ids) {
    s = NSFNoteDelete(hDb, id, 0);
    if (s != NOERROR) return s;
  }
  return NOERROR;
}

STATUS writeDocument(const Document& doc) {
  STATUS s = ensureDb(doc.database);
  if (s != NOERROR || doc.form.empty()) return s;
  DBHANDLE hDb = 0;
  s = NSFDbOpen(lmbcs(doc.database).c_str(), &hDb);
  if (s != NOERROR) return s;
  s = removeForm(hDb, doc.form);
  NOTEHANDLE hNote = 0;
  if (s == NOERROR) s = NSFNoteCreate(hDb, &hNote);
  if (s == NOERROR) {
    std::string f = lmbcs(doc.form);
    s = NSFItemSetText(hNote, "Form", f.c_str(), static_cast<WORD>(f.size()));
  }
  for (const Item& it : doc.items) {
    if (s != NOERROR) break;
    std::string name = lmbcs(it.name);
    if (it.kind == Item::Number) {
      NUMBER n = std::strtod(it.values[0].c_str(), nullptr);
      s = NSFItemSetNumber(hNote, name.c_str(), &n);
    } else if (it.kind == Item::List) {
      for (size_t i = 0; i < it.values.size() && s == NOERROR; ++i) {
        std::string v = lmbcs(it.values[i]);
        s = i == 0 ? NSFItemCreateTextList(hNote, name.c_str(), v.c_str(), static_cast<WORD>(v.size()))
                   : NSFItemAppendTextList(hNote, name.c_str(), v.c_str(), static_cast<WORD>(v.size()), TRUE);
      }
    } else {
      std::string v = lmbcs(it.values[0]);
      s = NSFItemSetText(hNote, name.c_str(), v.c_str(), static_cast<WORD>(v.size()));
    }
  }
  if (s == NOERROR) s = NSFNoteUpdate(hNote, 0);
  if (hNote) NSFNoteClose(hNote);
  STATUS c = NSFDbClose(hDb);
  return s != NOERROR ? s : c;
}

// The help document of kvconf.nsf, as the product's database carries one
// (its language is read from it); a second run keeps the first.
STATUS writeHelpNote() {
  DBHANDLE h = 0;
  STATUS s = NSFDbOpen("kvconf.nsf", &h);
  if (s != NOERROR) return s;
  NOTEID id = 0;
  if (NSFDbGetSpecialNoteID(h, SPECIAL_ID_NOTE | NOTE_CLASS_HELP, &id) != NOERROR || id == 0) {
    NOTEHANDLE n = 0;
    s = NSFNoteCreate(h, &n);
    WORD cls = NOTE_CLASS_HELP;
    if (s == NOERROR) NSFNoteSetInfo(n, _NOTE_CLASS, &cls);
    if (s == NOERROR) s = NSFItemSetText(n, "$TITLE", "Help", 4);
    if (s == NOERROR) s = NSFNoteUpdate(n, 0);
    if (n) NSFNoteClose(n);
  }
  STATUS c = NSFDbClose(h);
  return s != NOERROR ? s : c;
}

// kvmsg.nsf: one document per message, the old ones replaced.
STATUS writeMessages(const std::string& path, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return ERR_FILE_IO;
  }
  std::vector<std::pair<int, std::string>> msgs;
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const char* start = line.c_str() + line.find_first_not_of(" \t");
    char* end = nullptr;
    long n = std::strtol(start, &end, 10);
    if (end == start) {
      err = path + ":" + std::to_string(no) + ": a message line starts with its number";
      return ERR_BAD_PARAM;
    }
    // The text runs to the end of the line: a trailing blank separates it from
    // the name or number the task appends.
    std::string text = end;
    text.erase(0, text.find_first_not_of(" \t"));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    msgs.emplace_back(static_cast<int>(n), text);
  }
  STATUS s = ensureDb("kvmsg.nsf");
  if (s != NOERROR) return s;
  DBHANDLE hDb = 0;
  s = NSFDbOpen(lmbcs("kvmsg.nsf").c_str(), &hDb);
  if (s != NOERROR) return s;
  s = removeForm(hDb, "Message");
  for (const auto& m : msgs) {
    if (s != NOERROR) break;
    NOTEHANDLE hNote = 0;
    s = NSFNoteCreate(hDb, &hNote);
    if (s != NOERROR) break;
    NUMBER num = m.first;
    std::string text = lmbcs(m.second);
    s = NSFItemSetText(hNote, "Form", "Message", 7);
    if (s == NOERROR) s = NSFItemSetNumber(hNote, "NUMBER", &num);
    if (s == NOERROR) s = NSFItemSetText(hNote, "Errormessage", text.c_str(), static_cast<WORD>(text.size()));
    if (s == NOERROR) s = NSFNoteUpdate(hNote, 0);
    NSFNoteClose(hNote);
  }
  STATUS c = NSFDbClose(hDb);
  return s != NOERROR ? s : c;
}

void put16(std::string& b, unsigned v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& b, unsigned v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A small 24-bit picture: a warning triangle on white (the second one on grey).
std::string warningPicture(bool second) {
  const int w = 32, h = 32;
  const int row = (w * 3 + 3) & ~3;
  std::string b = "BM";
  put32(b, 54 + row * h);
  put32(b, 0);
  put32(b, 54);
  put32(b, 40);
  put32(b, w);
  put32(b, h);
  put16(b, 1);
  put16(b, 24);
  put32(b, 0);
  put32(b, row * h);
  put32(b, 2835);
  put32(b, 2835);
  put32(b, 0);
  put32(b, 0);
  for (int y = 0; y < h; ++y) {
    int top = h - 1 - y;  // rows are stored bottom up
    std::string r;
    for (int x = 0; x < w; ++x) {
      int half = top / 2;
      bool inside = top >= 2 && top <= 29 && x >= 16 - half && x <= 15 + half;
      bool edge = inside && (x == 16 - half || x == 15 + half || top == 29);
      bool mark = inside && x >= 15 && x <= 16 && ((top >= 10 && top <= 22) || (top >= 25 && top <= 26));
      unsigned char rgb[3];
      if (edge || mark) {
        rgb[0] = rgb[1] = rgb[2] = 0;
      } else if (inside) {
        rgb[0] = 0x00, rgb[1] = 0xD0, rgb[2] = 0xFF;  // blue, green, red
      } else {
        rgb[0] = rgb[1] = rgb[2] = second ? 0xC0 : 0xFF;
      }
      r.append(reinterpret_cast<char*>(rgb), 3);
    }
    r.resize(row, 0);
    b += r;
  }
  return b;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!writeFile(to, ss.str())) return false;
  return chmod(to.c_str(), mode) == 0;
}

bool mkdirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) cur.push_back(path[i]);
  }
  return true;
}

std::string exeDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p = buf;
  size_t s = p.rfind('/');
  return s == std::string::npos ? "." : p.substr(0, s);
}

bool isDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A secret file: made 0600 from the start, never readable by others on the way.
bool writeSecret(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = fchmod(fd, 0600) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// The content filter's bridge and the libraries it needs at run time, found
// by the loader in the data directory; each finds the others beside it.
const char* const kFilterLibraries[] = {
    "libkivofltx.so",   "libfx_helpr.so",  "libfx_hprex.so",  "libfx_core.so",      "libMessage.so",
    "libVxIntLog.so",   "libvxlogwpr.so",  "libjournalwriter.so", "libjournalshared.so", "libbaseport.so",
    "libvxlocale.so",   "libdxtxif.so",    "libdxcomm.so",    "libdxconf.so",       "libdxdetect.so",
    "libdxsheet.so",    "libdxslides.so",  "libdxwords.so"};

// The engine library goes to DATA/kivo/scanengine with the spam rule
// databases, its pattern files to DATA; the spam database key goes to DATA
// (the content filter's home), and the content filter's libraries too when
// the bridge was built.
bool installEngine(const std::string& from, const std::string& data, std::string& err) {
  std::string dest = data + "/kivo/scanengine";
  if (!mkdirs(dest)) {
    err = "cannot create " + dest;
    return false;
  }
  if (!copyFile(from + "/libqore.so", dest + "/libqore.so", 0755)) {
    err = "cannot copy " + from + "/libqore.so";
    return false;
  }
  DIR* d = opendir(from.c_str());
  if (!d) {
    err = "cannot list " + from;
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    std::string to;
    if (n.rfind("qpat$sig.", 0) == 0 || n.rfind("macr$gen.", 0) == 0)
      to = data + "/" + n;
    else if (n.rfind("VX_", 0) == 0)  // the anti-spam rule files stay with the engine
      to = dest + "/" + n;
    if (!to.empty() && !copyFile(from + "/" + n, to, 0644)) {
      err = "cannot copy " + n;
      ok = false;
    }
  }
  closedir(d);
  std::string key;
  if (readAll(from + "/VxFltx.key", key)) {
    if (!writeSecret(data + "/VxFltx.key", key)) {
      err = "cannot write " + data + "/VxFltx.key";
      ok = false;
    }
  }
  if (isFile(from + "/libkivofltx.so")) {
    for (const char* lib : kFilterLibraries) {
      if (!isFile(from + "/" + lib)) continue;
      if (!copyFile(from + "/" + lib, data + "/" + lib, 0755)) {
        err = std::string("cannot copy ") + lib;
        ok = false;
      }
    }
  }
  return ok;
}

void addHook(const char* name) {
  char cur[1024] = {0};
  OSGetEnvironmentString("EXTMGR_ADDINS", cur, sizeof cur - 1);
  std::string list = cur;
  std::string word;
  std::istringstream w(list);
  bool present = false;
  for (std::string tok; std::getline(w, tok, ',');)
    if (trim(tok) == name) present = true;
  if (present) return;
  if (!list.empty()) list += ",";
  list += name;
  OSSetEnvironmentVariable("EXTMGR_ADDINS", list.c_str());
}

const char kUsage[] = "usage: kvinstall --data DIR [--defaults DIR] [--engine DIR] [--no-hook]\n";

int usage(const char* bad = nullptr) {
  if (bad) std::fprintf(stderr, "kvinstall: unknown argument %s\n", bad);
  std::fputs(kUsage, stderr);
  return 2;
}

int help() {
  std::printf("%s\n"
              "Installs the product's default configuration in a stand-in server data directory:\n"
              "kvconf.nsf and kvmsg.nsf from the defaults, the empty log, quarantine and held-mail\n"
              "databases, the warning pictures, the scan engine with its pattern files and spam rule\n"
              "databases, the content filter's key and libraries, and the hook in notes.ini\n"
              "(EXTMGR_ADDINS).\n"
              "  --data DIR       the data directory (made by \"domsim init\")\n"
              "  --defaults DIR   the default documents (default: the source tree's, else kvdefaults\n"
              "                   beside the program)\n"
              "  --engine DIR     where the engine and its pattern files are (default: beside the program)\n"
              "  --no-hook        leave notes.ini's EXTMGR_ADDINS as it is\n",
              kUsage);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, defaults, engine;
  bool hook = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") return help();
    if (a == "--data") {
      if (!next(data)) return usage();
    } else if (a == "--defaults") {
      if (!next(defaults)) return usage();
    } else if (a == "--engine") {
      if (!next(engine)) return usage();
    } else if (a == "--no-hook") {
      hook = false;
    } else {
      return usage(argv[i]);
    }
  }
  if (data.empty()) return usage();
  char real[PATH_MAX];
  if (!realpath(data.c_str(), real) || !isDir(real)) {
    std::fprintf(stderr, "kvinstall: %s is not a data directory\n", data.c_str());
    return 1;
  }
  data = real;
  // The source tree's defaults while they are there (a build tree's copy can
  // lag behind them); the copy beside the program otherwise.
  if (defaults.empty()) defaults = isDir(KVINSTALL_DEFAULTS) ? KVINSTALL_DEFAULTS : exeDir() + "/kvdefaults";
  if (engine.empty()) engine = exeDir();

  STATUS s = NotesInitDataDirectory(data.c_str());
  if (s == NOERROR) s = NotesInit();
  if (s != NOERROR) {
    std::fprintf(stderr, "kvinstall: cannot use %s (status %u)\n", data.c_str(), s);
    return 1;
  }
  std::vector<std::string> confs;
  if (DIR* d = opendir(defaults.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0) confs.push_back(defaults + "/" + n);
    }
    closedir(d);
  }
  std::sort(confs.begin(), confs.end());
  if (confs.empty()) {
    std::fprintf(stderr, "kvinstall: no defaults in %s\n", defaults.c_str());
    return 1;
  }
  int rc = 0;
  std::string err;
  for (const auto& c : confs) {
    Document doc;
    if (!parseConf(c, data, doc, err)) {
      std::fprintf(stderr, "kvinstall: %s\n", err.c_str());
      return 1;
    }
    s = writeDocument(doc);
    if (s != NOERROR) {
      std::fprintf(stderr, "kvinstall: %s: status %u\n", doc.database.c_str(), s);
      rc = 1;
    } else {
      std::printf("kvinstall: %s%s%s\n", doc.database.c_str(), doc.form.empty() ? "" : " ", doc.form.c_str());
    }
  }
  s = writeHelpNote();
  if (s != NOERROR) {
    std::fprintf(stderr, "kvinstall: kvconf.nsf help document: status %u\n", s);
    rc = 1;
  }
  s = writeMessages(defaults + "/kvmsg.txt", err);
  if (s != NOERROR) {
    std::fprintf(stderr, "kvinstall: kvmsg.nsf: %s (status %u)\n", err.c_str(), s);
    rc = 1;
  } else {
    std::printf("kvinstall: kvmsg.nsf\n");
  }
  if (!writeFile(data + "/warning.bmp", warningPicture(false)) ||
      !writeFile(data + "/warning2.bmp", warningPicture(true))) {
    std::fprintf(stderr, "kvinstall: cannot write the warning pictures\n");
    rc = 1;
  }
  mkdirs(data + "/kvlog");
  if (!installEngine(engine, data, err)) {
    std::fprintf(stderr, "kvinstall: engine: %s\n", err.c_str());
    rc = 1;
  }
  if (hook) addHook("kivored");
  NotesTerm();
  return rc;
}
