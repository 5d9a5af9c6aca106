/*
 * Holds sections of key and value pairs and writes changes back without losing what other
 * processes stored meanwhile. Loading parses the text into a table; a write alters that table and
 * queues the change; flush rereads the file, replays the queue over it and renames the result into
 * place. The free functions share one current path under a mutex and build a short-lived object
 * per call. The last part turns a table into a tree of folders and typed values.
 */
#include "fx/fx_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fx/fx_file.h"

namespace {

// Record locks exclude other processes only; threads of this one take this.
std::recursive_mutex g_iniMutex;

const char kTrim[] = " \t\r\n";

// strchr also finds the zero that ends kTrim, so the extra test of the character keeps a zero byte
// from counting as blank.
cString trimmed(const char* p, size_t n) {
  while (n && std::strchr(kTrim, *p) && *p) ++p, --n;
  while (n && p[n - 1] && std::strchr(kTrim, p[n - 1])) --n;
  return cString(p, n);
}

cString dirOf(const cString& path) {
  size_t s = path.find_last_of("/");
  if (s == fxString::npos) return cString(".");
  if (s == 0) return cString("/");
  return cString(path.substr(0, s));
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

CFxIni::CFxIni(const char* path, bool lock, bool caseSensitive)
    : m_path(path ? path : ""), m_hasFile(true), m_caseSensitive(caseSensitive) {
  // The lock lives in a file of its own because flush replaces the ini by rename: a lock on the
  // ini itself would stay with the old inode.
  m_lockPath = m_path + ".lock";
  if (lock && !m_path.empty()) {
    m_lockFd = open(m_lockPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  std::lock_guard<std::recursive_mutex> g(g_iniMutex);
  lockFile();
  // A constructor that throws runs no destructor, so the descriptor must be closed here.
  try {
    loadFile(m_table);
  } catch (...) {
    unlockFile();
    if (m_lockFd >= 0) close(m_lockFd);
    throw;
  }
  unlockFile();
}

CFxIni::CFxIni(const char* text, size_t len) : m_hasFile(false), m_caseSensitive(true) {
  if (text) parseText(text, len, m_table);
}

CFxIni::~CFxIni() {
  if (m_hasFile && !m_pending.empty()) {
    try {
      flush();
    } catch (...) {
    }
  }
  if (m_lockFd >= 0) close(m_lockFd);
}

void CFxIni::lockFile() {
  if (m_lockFd < 0) return;
  lseek(m_lockFd, 0, SEEK_SET);
  while (lockf(m_lockFd, F_LOCK, 0) != 0 && errno == EINTR) {
  }
}

void CFxIni::unlockFile() {
  if (m_lockFd < 0) return;
  lseek(m_lockFd, 0, SEEK_SET);
  lockf(m_lockFd, F_ULOCK, 0);
}

// Returns true only if the table changed, which write_str and flush use to avoid needless queueing
// and rewriting.
bool CFxIni::storeItem(Table& t, const cString& section, const cString& key, const cString& value) {
  Items& items = t[section];
  auto it = items.find(key);
  if (it == items.end()) {
    items.emplace(key, value);
    return true;
  }
  if (it->second == value) return false;
  it->second = value;
  return true;
}

// Parses one line into the table m_into points at; section carries over from line to line. The
// last ']' closes a header, so "[a]b]" opens section "a]b". Other lines split at the first '=': "
// k = a=b " gives key "k" and value "a=b". Lines without '=' are ignored, and items before the
// first header go to the empty section.
void CFxIni::analyze_line(cString& section, const char* line) {
  if (!line || !*line) return;
  size_t n = std::strlen(line);
  if (line[0] == '[') {
    const char* close = nullptr;
    for (const char* p = line + 1; *p; ++p)
      if (*p == ']') close = p;
    if (!close) return;
    section = trimmed(line + 1, size_t(close - line - 1));
    if (!m_caseSensitive) section.make_lower();
    (*m_into)[section];
    return;
  }
  const char* eq = static_cast<const char*>(std::memchr(line, '=', n));
  if (!eq) return;
  cString key = trimmed(line, size_t(eq - line));
  cString value = trimmed(eq + 1, n - size_t(eq - line) - 1);
  if (!m_caseSensitive) key.make_lower();
  Items& items = (*m_into)[section];
  // The first of duplicate keys in a section wins.
  if (items.find(key) == items.end()) items.emplace(key, value);
}

void CFxIni::parseText(const char* text, size_t len, Table& into) const {
  CFxIni* self = const_cast<CFxIni*>(this);
  // Puts the previous m_into back on leaving, also when parsing throws, so it never keeps pointing
  // at a caller's local table.
  struct Target {
    CFxIni* o;
    Table* saved;
    ~Target() { o->m_into = saved; }
  } target{self, self->m_into};
  self->m_into = &into;
  CMemReadBuffer buf(text, len);
  cString section, line;
  while (buf.GetLine(line)) {
    if (line.length() && line[0] == ';') continue;
    // A zero byte inside a line ends it, as for any C text.
    self->analyze_line(section, line.c_str());
  }
}

bool CFxIni::loadFile(Table& into) const {
  into.clear();
  if (m_path.empty()) return false;
  int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  fxString data;
  char chunk[8192];
  for (;;) {
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data.append(chunk, size_t(r));
  }
  close(fd);
  parseText(data.c_str(), data.length(), into);
  return true;
}

void CFxIni::write_str(const char* section, const char* key, const char* value) {
  cString s(section), k(key), v(value);
  if (storeItem(m_table, s, k, v) && m_hasFile) m_pending.push_back({s, k, v});
}

// The returned pointer is either def itself or text inside m_table; a later write to that key or a
// successful flush can invalidate it.
const char* CFxIni::read_str(const char* section, const char* key, const char* def) const {
  cString s(section), k(key);
  if (!m_caseSensitive) {
    s.make_lower();
    k.make_lower();
  }
  auto st = m_table.find(s);
  if (st == m_table.end()) return def;
  auto it = st->second.find(k);
  return it == st->second.end() ? def : it->second.c_str();
}

// If this object loaded an empty file, another process then stored x=1 and y=2 is queued here, the
// file ends with both. It is rebuilt from the table, so comment lines do not survive a rewrite.
bool CFxIni::flush() {
  if (!m_hasFile || m_path.empty()) return false;
  if (m_pending.empty()) return true;
  std::lock_guard<std::recursive_mutex> g(g_iniMutex);
  lockFile();
  bool ok = false;
  try {
    Table fresh;
    bool existed = loadFile(fresh);
    bool changed = false;
    for (const Change& c : m_pending) changed |= storeItem(fresh, c.section, c.key, c.value);
    if (!changed && existed) {
      ok = true;
    } else {
      fxString out;
      if (!m_header.empty()) {
        out += m_header;
        out += "\n";
      }
      for (const auto& sec : fresh) {
        out += "[";
        out += sec.first;
        out += "]\n";
        for (const auto& it : sec.second) {
          out += it.first;
          out += "=";
          out += it.second;
          out += "\n";
        }
      }
      mode_t mode = 0600;
      struct stat st;
      if (stat(m_path.c_str(), &st) == 0) mode = st.st_mode & 07777;
      // The temporary file is made beside the ini because rename cannot cross file systems.
      cString tmpl = m_path + ".XXXXXX";
      std::vector<char> name(tmpl.c_str(), tmpl.c_str() + tmpl.length() + 1);
      int fd = mkstemp(name.data());
      if (fd >= 0) {
        // The data must reach the disk before the rename, or a crash could leave the new name on
        // an incomplete file. The close below runs even after a failure.
        bool good = fchmod(fd, mode) == 0 && writeAll(fd, out.c_str(), out.length()) && fsync(fd) == 0;
        good = (close(fd) == 0) && good;
        if (good && rename(name.data(), m_path.c_str()) == 0) {
          int dfd = open(dirOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
          }
          ok = true;
        } else {
          unlink(name.data());
        }
      }
    }
    if (ok) {
      // On success readers also see what other processes wrote. On failure the queue is kept, so a
      // later flush or the destructor tries again.
      m_table.swap(fresh);
      m_pending.clear();
    }
  } catch (...) {
    unlockFile();
    throw;
  }
  unlockFile();
  return ok;
}

namespace {
std::mutex g_currentMutex;
cString g_currentIni;
bool g_haveIni = false;
}  // namespace

bool InitializeIni(const char* path) {
  if (!path || !*path) return false;
  std::lock_guard<std::mutex> lk(g_currentMutex);
  g_currentIni = path;
  g_haveIni = true;
  return true;
}

cString ReadIniString(const char* section, const char* key, const char* def) {
  cString path;
  {
    std::lock_guard<std::mutex> lk(g_currentMutex);
    if (!g_haveIni) return cString(def);
    path = g_currentIni;
  }
  CFxIni ini(path.c_str(), true, true);
  // Copied into a string of its own because the table behind the pointer dies with ini on return.
  return cString(ini.read_str(section, key, def));
}

bool WriteIniString(const char* section, const char* key, const char* value) {
  cString path;
  {
    std::lock_guard<std::mutex> lk(g_currentMutex);
    if (!g_haveIni) return false;
    path = g_currentIni;
  }
  CFxIni ini(path.c_str(), true, true);
  ini.write_str(section ? section : "", key ? key : "", value ? value : "");
  return ini.flush();
}

void UninitiailizeIni() {
  std::lock_guard<std::mutex> lk(g_currentMutex);
  g_currentIni.clear();
  g_haveIni = false;
}

// Walks each section name as a path split at backslashes, finding or adding folders below the
// first. Section [A\B] with the item "n"=dword:5 gives folder B under A and the number n with the
// text 5. Quoted values become strings, and values with other type words are skipped.
void c_ini_2_reg::fill(tagFxSRoot* root, const CFxIni& ini) {
  if (!root) return;
  for (const auto& sec : ini.table()) {
    const cString& path = sec.first;
    if (path.empty()) continue;  // selects no folder: its items are dropped
    tagFxSFolder* cur = nullptr;
    size_t start = 0;
    bool first = true;
    for (;;) {
      size_t bs = path.find('\\', start);
      cString comp(path.substr(start, bs == fxString::npos ? fxString::npos : bs - start));
      if (first) {
        cur = fxGetTheFolder(root, comp.c_str());
        first = false;
      } else if (cur) {
        tagFxSFolder* child = fxFindChildFolder(cur, comp.c_str());
        cur = child ? child : fxAddAFolder(cur, comp.c_str());
      }
      if (!cur || bs == fxString::npos) break;
      start = bs + 1;
    }
    if (!cur) continue;
    for (const auto& it : sec.second) {
      const cString& key = it.first;
      const cString& value = it.second;
      // Cuts the first and last character, taken to be quotes, without looking at them; a
      // one-character key gives an empty name.
      cString name = key.length() >= 2 ? cString(key.substr(1, key.length() - 2)) : cString();
      if (value.length() && value[0] == '"') {
        cString text = value.length() >= 2 ? cString(value.substr(1, value.length() - 2)) : cString();
        fxAddAString(cur, name.c_str(), text.c_str());
        continue;
      }
      size_t colon = value.find(':');
      if (colon == fxString::npos) continue;
      cString type(value.substr(0, colon));
      cString data(value.substr(colon + 1));
      if (type == "dword")
        fxAddAnUint(cur, name.c_str(), data.c_str());
      else if (type == "hex")
        fxAddAnUuid(cur, name.c_str(), data.c_str());
    }
  }
}

c_ini_2_reg::c_ini_2_reg(const char* path) : m_pRoot(fxCreateARoot()) {
  CFxIni ini(path, false, true);
  fill(m_pRoot, ini);
}

c_ini_2_reg::~c_ini_2_reg() {
  if (m_pRoot) fxDeleteARoot(m_pRoot);
}
