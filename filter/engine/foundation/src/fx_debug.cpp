#include "fx/fx_debug.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "fx/fx_error.h"
#include "fx/fx_ini.h"

namespace {

struct CDebug {
  cString path;
  int remainDays = 0;
  long purgeSize = 0;
  int level = FXDBG_EVENT;
  bool on = false;
  FxTraceLevelCheck check = nullptr;
  void* checkContext = nullptr;
  void* word1 = nullptr;
  void* word2 = nullptr;
  int fd = -1;
  std::mutex mu;
};

std::mutex g_initMutex;
CDebug* g_debug = nullptr;  // made once, kept for the life of the process

long clampLong(const char* text, long lo, long hi) {
  long v = std::strtol(text ? text : "0", nullptr, 10);
  return v < lo ? lo : (v > hi ? hi : v);
}

cString dirPart(const cString& p) {
  size_t s = p.find_last_of("/");
  if (s == fxString::npos) return cString(".");
  return s == 0 ? cString("/") : cString(p.substr(0, s));
}

cString basePart(const cString& p) {
  size_t s = p.find_last_of("/");
  return s == fxString::npos ? p : cString(p.substr(s + 1));
}

void openLog(CDebug& d) {
  d.fd = open(d.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Removes rotated logs ("<name>.<14 digits>") older than remainDays.
void purgeExpired(CDebug& d) {
  if (d.remainDays <= 0) return;
  cString dir = dirPart(d.path), base = basePart(d.path);
  DIR* dp = opendir(dir.c_str());
  if (!dp) return;
  time_t limit = time(nullptr) - time_t(d.remainDays) * 86400;
  std::vector<cString> doomed;
  while (dirent* e = readdir(dp)) {
    const char* n = e->d_name;
    if (std::strncmp(n, base.c_str(), base.length()) != 0 || n[base.length()] != '.') continue;
    const char* suf = n + base.length() + 1;
    size_t digits = 0;
    while (suf[digits] >= '0' && suf[digits] <= '9') ++digits;
    if (digits < 14) continue;
    if (suf[digits] && suf[digits] != '.') continue;
    cString full = dir + "/" + n;
    struct stat st;
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < limit) doomed.push_back(full);
  }
  closedir(dp);
  for (const cString& f : doomed) unlink(f.c_str());
}

// Starts a new file when the current one reached purgeSize; the old one keeps a time stamp.
void rotateIfLarge(CDebug& d) {
  if (d.purgeSize <= 0 || d.fd < 0) return;
  struct stat st;
  if (fstat(d.fd, &st) != 0 || st.st_size < d.purgeSize) return;
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);
  cString target = d.path + "." + stamp;
  for (int i = 1; access(target.c_str(), F_OK) == 0 && i < 1000; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, ".%d", i);
    target = d.path + "." + stamp + n;
  }
  close(d.fd);
  rename(d.path.c_str(), target.c_str());
  openLog(d);
  purgeExpired(d);
}

void writeLine(CDebug& d, const char* file, int line, int level, const char* text) {
  char head[160];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  if (file && *file)
    std::snprintf(head, sizeof head, "%s [%d:%ld] %d %s(%d): ", stamp, int(getpid()), long(syscall(SYS_gettid)),
                  level, fx_base_name(file), line);
  else
    std::snprintf(head, sizeof head, "%s [%d:%ld] %d ", stamp, int(getpid()), long(syscall(SYS_gettid)), level);
  fxString out(head);
  out += text;
  if (!out.length() || out[out.length() - 1] != '\n') out += '\n';
  std::lock_guard<std::mutex> lk(d.mu);
  if (d.fd < 0) return;
  const char* p = out.c_str();
  size_t n = out.length();
  while (n) {
    ssize_t w = ::write(d.fd, p, n);
    if (w <= 0) break;
    p += w;
    n -= size_t(w);
  }
  rotateIfLarge(d);
}

CDebug* current() {
  std::lock_guard<std::mutex> lk(g_initMutex);
  return g_debug;
}

}  // namespace

bool InitDebug(const char* iniPath, FxTraceLevelCheck check, void* checkContext, void* word1, void* word2) {
  std::unique_lock<std::mutex> lk(g_initMutex);
  if (g_debug) return true;
  auto* d = new CDebug;
  {
    CFxIni ini(iniPath ? iniPath : "./VxFltx.ini", true, true);
    d->path = ini.read_str("debug", "log_path", "./VxFltx.log");
    if (d->path.empty()) d->path = "./VxFltx.log";
    d->remainDays = int(clampLong(ini.read_str("debug", "remain_days", "0"), 0, 366));
    d->purgeSize = clampLong(ini.read_str("debug", "purge_size", "0"), 0, 10000000);
  }
  d->check = check;
  d->checkContext = checkContext;
  d->word1 = word1;
  d->word2 = word2;
  openLog(*d);
  g_debug = d;
  lk.unlock();
  char text[1200];
  std::snprintf(text, sizeof text, "[status]: vxdbg initialized, use [%s], compiled at %s %s.", d->path.c_str(),
                __DATE__, __TIME__);
  writeLine(*d, nullptr, 0, 0, text);
  {
    std::lock_guard<std::mutex> g(d->mu);
    purgeExpired(*d);
  }
  return true;
}

void SetFlag(unsigned char on, int level) {
  CDebug* d = current();
  if (!d) return;
  std::lock_guard<std::mutex> lk(d->mu);
  d->on = on != 0;
  d->level = level;
}

bool IsEnable(int level) {
  CDebug* d = current();
  if (!d) return false;
  if (d->check) return d->check(d->checkContext, level) != 0;
  if (level == 0) return true;
  std::lock_guard<std::mutex> lk(d->mu);
  return d->on && level <= d->level;
}

bool GetDebugSettings(FxDebugSettings* out) {
  CDebug* d = current();
  if (!d || !out) return false;
  std::lock_guard<std::mutex> lk(d->mu);
  out->logPath = d->path.c_str();
  out->remainDays = d->remainDays;
  out->purgeSize = d->purgeSize;
  out->level = d->level;
  out->on = d->on;
  return true;
}

void TraceA(const char* file, int line, int level, const char* fmt, ...) {
  if (!fmt || !*fmt || !IsEnable(level)) return;
  CDebug* d = current();
  cString text;
  va_list ap;
  va_start(ap, fmt);
  text.format_v(fmt, ap);
  va_end(ap);
  writeLine(*d, file, line, level, text.c_str());
}

void DumpA(const char* file, int line, int level, size_t count, const void* address) {
  if (!address || !IsEnable(level)) return;
  CDebug* d = current();
  const unsigned char* p = static_cast<const unsigned char*>(address);
  char row[100];
  for (size_t off = 0; off < count; off += 16) {
    int n = std::snprintf(row, sizeof row, "%08zx:", off);
    for (size_t i = off; i < off + 16 && i < count; ++i) n += std::snprintf(row + n, sizeof row - size_t(n), " %02x", p[i]);
    writeLine(*d, file, line, level, row);
  }
}

void dump_a_root(const tagFxSRoot* root) {
  if (!root || !IsEnable(FXDBG_CALL)) return;
  TraceA(__FILE__, __LINE__, FXDBG_CALL, "root kind %u name [%.8s]", root->kind, root->name);
  std::vector<std::pair<const tagFxSFolder*, int>> work;
  if (root->top) work.push_back({root->top, 1});
  while (!work.empty()) {
    auto [f, depth] = work.back();
    work.pop_back();
    TraceA(__FILE__, __LINE__, FXDBG_CALL, "%*sfolder [%s]", depth * 2, "", f->name ? f->name : "");
    std::vector<std::pair<const tagFxSFolder*, int>> sub;
    for (const tagFxSFolder* c = f; c; c = c->next)
      for (const tagFxUReg* n : c->child) {
        if (!n) continue;
        switch (n->kind) {
          case FX_NODE_FOLDER:
            sub.push_back({reinterpret_cast<const tagFxSFolder*>(n), depth + 1});
            break;
          case FX_NODE_DWORD: {
            auto* v = reinterpret_cast<const tagFxSDword*>(n);
            TraceA(__FILE__, __LINE__, FXDBG_CALL, "%*sdword [%s] = 0x%08x", depth * 2 + 2, "", v->name, v->value);
            break;
          }
          case FX_NODE_STRING: {
            auto* v = reinterpret_cast<const tagFxSString*>(n);
            TraceA(__FILE__, __LINE__, FXDBG_CALL, "%*sstring [%s] = [%s]", depth * 2 + 2, "", v->name, v->text);
            break;
          }
          case FX_NODE_UUID: {
            auto* v = reinterpret_cast<const tagFxSUuid*>(n);
            char hex[40] = {};
            for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", v->bytes[i]);
            TraceA(__FILE__, __LINE__, FXDBG_CALL, "%*suuid %s", depth * 2 + 2, "", hex);
            break;
          }
          default:
            break;
        }
      }
    for (auto it = sub.rbegin(); it != sub.rend(); ++it) work.push_back(*it);
  }
}

void dump_uuid_array(const tagFxUuidStruc* ids, size_t count) {
  if (!ids || !IsEnable(FXDBG_CALL)) return;
  for (size_t k = 0; k < count; ++k) {
    char hex[40] = {};
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", ids[k].bytes[i]);
    TraceA(__FILE__, __LINE__, FXDBG_CALL, "uuid[%zu] %s", k, hex);
  }
}

void dump_bool_array(const bool* flags, size_t count) {
  if (!flags || !IsEnable(FXDBG_CALL)) return;
  for (size_t k = 0; k < count; ++k) TraceA(__FILE__, __LINE__, FXDBG_CALL, "flag[%zu] %d", k, flags[k] ? 1 : 0);
}

void dump_str_2_pair(const tagFxSStr2PairLink* list) {
  if (!list || !IsEnable(FXDBG_CALL)) return;
  for (const tagFxSStr2PairLink* b = list; b; b = b->next)
    for (int i = 0; i < FX_PAIR_SLOTS && b->name[i]; ++i) {
      TraceA(__FILE__, __LINE__, FXDBG_CALL, "field [%s] = [%s]", b->name[i], b->value[i] ? b->value[i] : "");
      for (const tagFxSPairLink* p = b->param[i]; p; p = p->next)
        for (int k = 0; k < FX_PAIR_SLOTS && p->name[k]; ++k)
          TraceA(__FILE__, __LINE__, FXDBG_CALL, "  param [%s] = [%s]", p->name[k], p->value[k] ? p->value[k] : "");
    }
}
