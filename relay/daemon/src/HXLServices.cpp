// The service-layer start: host facts, the registry's data files and the
// objects and threads of the service layer.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hxl/hxl_global.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

char *host_name = nullptr;
char *code_page = nullptr;
char *agent_fqdn = nullptr;
int32_t time_zone = 0, dst_flag = 0, dst_value = 0;
uint32_t os_type = 0;
uint16_t os_majver = 0, os_minver = 0, platform_id = 0;
uint16_t agent_majver = 0, agent_minver = 0;
uint16_t ip_count = 0;
MsgbufDesc *ip_list = nullptr;

pthread_mutex_t hxl_serverfile_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t hxl_entityfile_mutex = PTHREAD_MUTEX_INITIALIZER;
HXL_event en_hb_ptr, hxl_hb_ptr, hxl_workhour_ptr, cfg_changed_ptr;
HXL_msg_queue SLqueue;
HXL_timed_pv SLqueue_pv_r;

time_t (*hxl_sl_clock)(void) = nullptr;
char *(*hxl_sl_resolve)(const char *, char *, size_t) = nullptr;
void (*hxl_record_step_hook)(int, int) = nullptr;

// Threads and layers of other modules; one not linked in is skipped.
extern "C" {
void *HXL_hb_thr(void *);
void *HXL_checkEntityStatus_thr(void *);
void *HXL_checkWorkhour_thr(void *);
void *HXL_monitor_IP_thr(void *);
void *HXL_FT_query_thr(void *);
int HXL_initFileTransfer(void) __attribute__((weak));
void HXL_FT_removeStaleParts(void) __attribute__((weak));
}

namespace {

char *copyText(const char *s) {
  const size_t n = strlen(s);
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
  if (c) memcpy(c, s, n + 1);
  return c;
}

void replaceText(char **var, const char *value) {
  char *c = copyText(value);
  if (!c) return;
  if (*var) vx_mp_free(*var);
  *var = c;
}

// Prints the first text, records it with its place, and gives -1.
int startFail(const char *text, bool initial, int line) {
  printf("%s\n", text);
  char loc[512];
  snprintf(loc, sizeof loc, "%s, [%s(%d)]", text, __FILE_NAME__, line);
  if (initial) setInitialError(NBX_ERROR, loc);
  else setInherentError(NBX_ERROR, loc);
  return -1;
}
#define START_FAIL(text) startFail((text), false, __LINE__)
#define START_FAIL_NEW(text) startFail((text), true, __LINE__)

// A failure of a write goes to the error log; the caller goes on.
void logFailure(const char *text, int line) {
  char loc[512];
  snprintf(loc, sizeof loc, "%s, [%s(%d)]", text, __FILE_NAME__, line);
  setInitialError(NBX_ERROR, loc);
  printErrStack();
  clearErrStack();
}

// ---- data files

struct FileSet {
  const char *dat, *bak, *tmp;
  pthread_mutex_t *mutex;
  const char *name;  // "server" or "entity"
};
const FileSet kServerFiles = {"hxl_server.dat", "hxl_server.bak", "hxl_server.tmp", &hxl_serverfile_mutex, "server"};
const FileSet kEntityFiles = {"hxl_entity.dat", "hxl_entity.bak", "hxl_entity.tmp", &hxl_entityfile_mutex, "entity"};

int openRead(const char *name) { return ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

int openCreate(const char *name, int flags) {
  const int fd = ::open(name, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

void closeFd(int *fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

bool writeAt(int fd, const void *data, size_t n, off_t off) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return true;
}

bool readAll(int fd, std::vector<unsigned char> *out) {
  out->clear();
  unsigned char buf[65536];
  off_t off = 0;
  for (;;) {
    const ssize_t r = ::pread(fd, buf, sizeof buf, off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    out->insert(out->end(), buf, buf + r);
    off += r;
  }
}

// Copies the whole of `from` into `to` from offset 0, truncating `to`, and
// syncs it.
bool copyFile(int from, int to) {
  std::vector<unsigned char> bytes;
  if (!readAll(from, &bytes)) return false;
  if (::ftruncate(to, 0) != 0) return false;
  if (!bytes.empty() && !writeAt(to, bytes.data(), bytes.size(), 0)) return false;
  return ::fsync(to) == 0;
}

void syncDir() {
  const int d = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

void put16(std::string *o, uint16_t v) {
  o->push_back(static_cast<char>(v >> 8));
  o->push_back(static_cast<char>(v));
}
void put32(std::string *o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o->push_back(static_cast<char>(v >> s));
}
void putLine(std::string *o, const char *t) {
  o->append(t && *t ? t : "(null)");
  o->push_back('\n');
}

std::string encodeServer(const server_entry *e) {
  std::string o;
  putLine(&o, e->host_id);
  putLine(&o, e->alt_host_id);
  put32(&o, e->host_active);
  put32(&o, e->alt_active);
  put16(&o, e->entity_reg_num);
  put32(&o, static_cast<uint32_t>(e->agent_index));
  put32(&o, e->hb_interval);
  for (uint16_t w : e->workhour) put16(&o, w);
  return o;
}

std::string encodeEntity(const entity_entry *e) {
  std::string o(reinterpret_cast<const char *>(e->guid), 16);
  put16(&o, e->host_num);
  for (const host_binding &b : e->bind) {
    put16(&o, b.reg_count);
    putLine(&o, b.host_id);
    putLine(&o, b.alt_host_id);
    put32(&o, b.host_active);
    put32(&o, b.alt_active);
  }
  put16(&o, e->hb_mode);
  put32(&o, e->hb_interval);
  return o;
}

void step(int kind, int n) {
  if (hxl_record_step_hook) hxl_record_step_hook(kind, n);
}

// ---- reading

uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A cursor over one slot: reads never pass the slot's end or the file's.
struct SlotReader {
  const unsigned char *p, *end;
  bool fileEnd;  // the slot's end is the file's end
  enum Result { kOk, kEof, kBad };

  Result take(size_t n, const unsigned char **out) {
    if (static_cast<size_t>(end - p) < n) return fileEnd ? kEof : kBad;
    *out = p;
    p += n;
    return kOk;
  }
  // A line of at most 254 bytes with its newline; the text stops at a NUL.
  Result line(std::string *text) {
    const size_t avail = static_cast<size_t>(end - p);
    const size_t lim = avail < 254 ? avail : 254;
    const void *nl = memchr(p, '\n', lim);
    if (!nl) {
      if (lim == avail && fileEnd) return kEof;
      // A never-written slot: zero bytes where a text would be.
      if (lim > 0 && p[0] == 0) {
        text->clear();
        p += lim;
        return kOk;
      }
      return kBad;
    }
    const size_t n = static_cast<size_t>(static_cast<const unsigned char *>(nl) - p);
    text->assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
    p += n + 1;
    return kOk;
  }
};

bool isNone(const std::string &t) { return t.empty() || t == "(null)"; }

SlotReader slotAt(const unsigned char *data, size_t len, size_t i) {
  const size_t off = 8 + HXL_SLOT_SIZE * i;
  const size_t end = off + HXL_SLOT_SIZE;
  SlotReader r{data + off, data + (end < len ? end : len), end >= len};
  return r;
}

int storeTextCopy(char **var, const std::string &t) {
  char *c = nullptr;
  if (!isNone(t)) {
    c = copyText(t.c_str());
    if (!c) return NBX_ERR_RES_UNAVAILABLE;
  }
  if (*var) vx_mp_free(*var);
  *var = c;
  return 0;
}

int readFileLocked(int fd, pthread_mutex_t *m, std::vector<unsigned char> *bytes) {
  pthread_mutex_lock(m);
  const bool ok = readAll(fd, bytes);
  pthread_mutex_unlock(m);
  return ok ? 0 : -1;
}

// Reads the copy the recovery table names, then leaves data file and backup
// equal and no temporary file.
int restoreSet(const FileSet &f, int (*reader)(int)) {
  int dat = openRead(f.dat), bak = openRead(f.bak), tmp = openRead(f.tmp);
  char text[128];
  int result = 0;
  auto readFrom = [&](int fd, const char *which) {
    ::lseek(fd, 0, SEEK_SET);
    if (reader(fd) != 0) {
      snprintf(text, sizeof text, "HXL_SL_init: Can not read %s %s file", f.name, which);
      START_FAIL(text);
      return false;
    }
    return true;
  };
  auto openFail = [&](const char *which) {
    snprintf(text, sizeof text, "HXL_SL_init: Can not open %s %s file", f.name, which);
    START_FAIL_NEW(text);
    result = -1;
  };
  // Writes a missing copy under the temporary name first, so a stop midway
  // leaves a state this table still reads right.
  auto recreate = [&](int from, const char *target, const char *which) {
    const int t = openCreate(f.tmp, O_RDWR | O_TRUNC);
    if (t < 0 || !copyFile(from, t) || ::rename(f.tmp, target) != 0) {
      if (t >= 0) ::close(t);
      openFail(which);
      return;
    }
    ::close(t);
  };
  if (dat < 0 && bak >= 0) {
    if (!readFrom(bak, "backup")) result = -1;
    else recreate(bak, f.dat, "data");
  } else if (dat >= 0 && bak < 0) {
    if (!readFrom(dat, "data")) result = -1;
    else {
      ::unlink(f.tmp);
      recreate(dat, f.bak, "backup");
    }
  } else if (dat >= 0 && bak >= 0 && tmp >= 0) {
    if (!readFrom(bak, "backup")) result = -1;
    else {
      const int w = openCreate(f.dat, O_RDWR);
      if (w < 0 || !copyFile(bak, w)) openFail("data");
      else ::unlink(f.tmp);
      if (w >= 0) ::close(w);
    }
  } else if (dat >= 0 && bak >= 0) {
    if (!readFrom(dat, "data")) result = -1;
    else {
      const int w = openCreate(f.bak, O_RDWR);
      if (w < 0 || !copyFile(dat, w)) openFail("backup");
      if (w >= 0) ::close(w);
    }
  }
  closeFd(&dat);
  closeFd(&bak);
  closeFd(&tmp);
  syncDir();
  return result;
}

time_t now() { return hxl_sl_clock ? hxl_sl_clock() : time(nullptr); }

// ---- SLqueue

int slCompare(void *element, void *key) {
  const _vx_handle_in *a = static_cast<SLReplyEntry *>(element)->handle;
  const _vx_handle_in *b = static_cast<const _vx_handle_in *>(key);
  return a && b && a->thread_id == b->thread_id && a->request_time == b->request_time ? 1 : 0;
}

int slDrop(void *element, void *) {
  const _vx_handle_in *h = static_cast<SLReplyEntry *>(element)->handle;
  return h && h->deadline != -1 && static_cast<time_t>(h->deadline) < time(nullptr) ? 1 : 0;
}

// A scan drops an expired reply under the queue's lock: its slot is free
// again, or replies nobody took would at last block every new one.
void slDispose(void *element) {
  SLReplyEntry *e = static_cast<SLReplyEntry *>(element);
  if (e->payload) NBX_freeMsgbuf(e->payload);
  if (e->handle) vx_mp_free(e->handle);
  vx_mp_free(e);
  if (SLqueue_pv_r.cur_size > 0) {
    SLqueue_pv_r.cur_size--;
    pthread_cond_broadcast(&SLqueue_pv_r.room);
  }
}

void startThread(const char *name, void *(*fn)(void *)) {
  char line[128];
  if (!fn) {
    snprintf(line, sizeof line, "Start %s: skipped, not part of this build", name);
    HXL_LOGINFO(line);
    return;
  }
  pthread_t id;
  HXL_thread_create(fn, nullptr, &id);
}

}  // namespace

extern "C" {

void HXL_parseVersion(const char *text, uint16_t *major, uint16_t *minor) {
  if (!text || !*text) return;
  *major = static_cast<uint16_t>(strtoul(text, nullptr, 10));
  const char *dot = strchr(text, '.');
  if (!dot || !dot[1]) return;
  char piece[4] = {0, 0, 0, 0};
  std::string ext = std::string(dot + 1) + "000";
  memcpy(piece, ext.data(), 3);
  *minor = static_cast<uint16_t>(strtoul(piece, nullptr, 10));
}

int HXL_recordHostFacts(void) {
  struct utsname u;
  memset(&u, 0, sizeof u);
  ::uname(&u);
  if (NBX_setCfgData("Hostname", u.nodename) == 0) replaceText(&host_name, u.nodename);
  if (NBX_setCfgData("CodePage", "en_US") == 0) replaceText(&code_page, "en_US");

  const time_t t = now();
  struct tm tm;
  localtime_r(&t, &tm);
  time_zone = static_cast<int32_t>(timezone);
  dst_flag = tm.tm_isdst;
  dst_value = dst_flag >= 1 ? daylight : 0;
  char num[32];
  snprintf(num, sizeof num, "%d", time_zone);
  NBX_setCfgData("TIME_ZONE", num);
  snprintf(num, sizeof num, "%d", dst_value);
  NBX_setCfgData("DAYLIGHT_SAVING", num);

  if (strstr(u.sysname, "SunOS")) os_type = 331;
  else if (strstr(u.sysname, "Solaris")) os_type = 332;
  NBX_setCfgData("OS_TYPE", u.sysname);
  if (NBX_setCfgData("OS_VER", u.release) == 0) HXL_parseVersion(u.release, &os_majver, &os_minver);
  if (strstr(u.machine, "sparc")) platform_id = 10005;
  else if (strstr(u.machine, "86")) platform_id = 10001;
  NBX_setCfgData("PLATFORM_ID", u.machine);

  char name[256] = {0};
  ::gethostname(name, sizeof name - 1);
  char fqdn[1024] = {0};
  pthread_mutex_lock(&gethostbyname_mutex);
  if (hxl_sl_resolve) {
    if (!hxl_sl_resolve(name, fqdn, sizeof fqdn)) fqdn[0] = 0;
  } else {
    struct hostent *h = ::gethostbyname(name);
    if (h && h->h_name) snprintf(fqdn, sizeof fqdn, "%s", h->h_name);
  }
  pthread_mutex_unlock(&gethostbyname_mutex);
  if (!fqdn[0]) snprintf(fqdn, sizeof fqdn, "%s", name);
  if (NBX_setCfgData("HostFQDN", fqdn) == 0) replaceText(&agent_fqdn, fqdn);
  return 0;
}

void HXL_recordData(int kind, int index) {
  if ((kind != 1 && kind != 2) || index < 0) return;
  const FileSet &f = kind == 1 ? kServerFiles : kEntityFiles;
  if (index >= (kind == 1 ? HXL_serverCount() : HXL_entityCount())) return;
  pthread_mutex_lock(f.mutex);
  step(kind, 1);
  // The record is read under the lock its writers take, inside the file
  // mutex so that records reach the file in the order they were taken.
  // Callers never hold a record lock here.
  std::string rec;
  if (kind == 1) {
    pthread_mutex_lock(&server_pv.mutex);
    rec = encodeServer(server[index]);
    pthread_mutex_unlock(&server_pv.mutex);
  } else {
    entity_entry *e = entity[index];
    pthread_mutex_lock(&e->mutex);
    rec = encodeEntity(e);
    pthread_mutex_unlock(&e->mutex);
  }
  const uint16_t count = kind == 1 ? HXL_serverCount() : HXL_entityCount();
  char text[128];
  if (rec.size() > HXL_SLOT_SIZE) {  // the setters refuse such texts
    pthread_mutex_unlock(f.mutex);
    snprintf(text, sizeof text, "HXL_recordData: %s record %d too long for its slot", f.name, index);
    logFailure(text, __LINE__);
    return;
  }
  int bak = openCreate(f.bak, O_RDWR);
  if (bak < 0) {
    pthread_mutex_unlock(f.mutex);
    snprintf(text, sizeof text, "HXL_recordData: Can not open backup %s file", f.name);
    logFailure(text, __LINE__);
    return;
  }
  step(kind, 2);
  unsigned char head[8] = {static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count), 0, 0, 0, 0, 0, 0};
  unsigned char slot[HXL_SLOT_SIZE] = {0};
  memcpy(slot, rec.data(), rec.size());
  const off_t at = 8 + static_cast<off_t>(HXL_SLOT_SIZE) * index;
  bool ok = writeAt(bak, head, sizeof head, 0);
  step(kind, 3);
  ok = ok && writeAt(bak, slot, sizeof slot, at);
  step(kind, 4);
  ok = ok && ::fsync(bak) == 0;
  step(kind, 5);
  if (!ok) {
    ::close(bak);
    pthread_mutex_unlock(f.mutex);
    snprintf(text, sizeof text, "HXL_recordData: Can not write backup %s file", f.name);
    logFailure(text, __LINE__);
    return;
  }
  int tmp = openCreate(f.tmp, O_RDWR | O_TRUNC);
  if (tmp < 0) {
    ::close(bak);
    pthread_mutex_unlock(f.mutex);
    snprintf(text, sizeof text, "HXL_recordData: Can not open tmp %s file", f.name);
    logFailure(text, __LINE__);
    return;
  }
  step(kind, 6);
  ok = copyFile(bak, tmp);
  ok = ::close(tmp) == 0 && ok;
  ::close(bak);
  step(kind, 7);
  if (!ok) {
    ::unlink(f.tmp);
    pthread_mutex_unlock(f.mutex);
    snprintf(text, sizeof text, "HXL_recordData: Can not write tmp %s file", f.name);
    logFailure(text, __LINE__);
    return;
  }
  // The backup replaces the data file in one step; the copy becomes the
  // backup.
  if (::rename(f.bak, f.dat) != 0) ok = false;
  step(kind, 8);
  if (ok && ::rename(f.tmp, f.bak) != 0) ok = false;
  step(kind, 9);
  syncDir();
  step(kind, 10);
  pthread_mutex_unlock(f.mutex);
  if (!ok) {
    snprintf(text, sizeof text, "HXL_recordData: Can not replace %s data file", f.name);
    logFailure(text, __LINE__);
  }
}

int HXL_readServerImage(const unsigned char *data, size_t len) {
  if (len < 2) return 0;
  const uint16_t count = get16(data);
  if (count > HXL_serverCount() && HXL_growServer(count) != 0) {
    NBX_ERR_INHERENT(NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  for (size_t i = 0; i < count; ++i) {
    if (8 + HXL_SLOT_SIZE * i >= len) break;
    SlotReader r = slotAt(data, len, i);
    std::string host, alt;
    SlotReader::Result res = r.line(&host);
    if (res == SlotReader::kEof) break;
    if (res == SlotReader::kBad || host.empty()) continue;
    res = r.line(&alt);
    if (res == SlotReader::kEof) break;
    if (res == SlotReader::kBad || alt.empty()) continue;
    const unsigned char *n = nullptr;
    res = r.take(30, &n);
    if (res == SlotReader::kEof) break;
    if (res == SlotReader::kBad) continue;
    server_entry *e = server[i];
    e->host_active = get32(n);
    e->alt_active = get32(n + 4);
    e->entity_reg_num = get16(n + 8);
    e->agent_index = static_cast<int32_t>(get32(n + 10));
    e->hb_interval = get32(n + 14);
    for (int w = 0; w < 6; ++w) e->workhour[w] = get16(n + 18 + 2 * w);
    if (storeTextCopy(&e->host_id, host) != 0 || storeTextCopy(&e->alt_host_id, alt) != 0) {
      NBX_ERR_INITIAL(NBX_ERR_RES_UNAVAILABLE);
      return NBX_ERR_RES_UNAVAILABLE;
    }
  }
  return 0;
}

int HXL_readEntityImage(const unsigned char *data, size_t len) {
  if (len < 2) return 0;
  const uint16_t count = get16(data);
  if (count > HXL_entityCount() && HXL_growEntity(count) != 0) {
    NBX_ERR_INHERENT(NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  static const unsigned char kZero[16] = {0};
  for (size_t i = 0; i < count; ++i) {
    if (8 + HXL_SLOT_SIZE * i >= len) break;
    SlotReader r = slotAt(data, len, i);
    const unsigned char *guid = nullptr, *n = nullptr;
    SlotReader::Result res = r.take(16, &guid);
    if (res != SlotReader::kOk) break;
    if (memcmp(guid, kZero, 16) == 0) continue;
    struct Binding {
      uint16_t reg;
      std::string host, alt;
      uint32_t ha, aa;
    } b[4] = {};
    bool stop = false, bad = false;
    if ((res = r.take(2, &n)) != SlotReader::kOk) {
      stop = res == SlotReader::kEof;
      bad = true;
    }
    const uint16_t hostNum = bad ? 0 : get16(n);
    for (int j = 0; j < 4 && !bad; ++j) {
      if ((res = r.take(2, &n)) != SlotReader::kOk) break;
      b[j].reg = get16(n);
      if ((res = r.line(&b[j].host)) != SlotReader::kOk) break;
      if (b[j].host.empty()) continue;
      if ((res = r.line(&b[j].alt)) != SlotReader::kOk) break;
      if (b[j].alt.empty()) continue;
      if ((res = r.take(8, &n)) != SlotReader::kOk) break;
      b[j].ha = get32(n);
      b[j].aa = get32(n + 4);
    }
    if (!bad && res != SlotReader::kOk) {
      stop = res == SlotReader::kEof;
      bad = true;
    }
    const unsigned char *tail = nullptr;
    if (!bad && (res = r.take(6, &tail)) != SlotReader::kOk) {
      stop = res == SlotReader::kEof;
      bad = true;
    }
    // Bindings are indexed by host_num elsewhere: more than four is corrupt.
    if (!bad && hostNum > 4) bad = true;
    if (bad) {
      if (stop) break;
      continue;
    }
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    memcpy(e->guid, guid, 16);
    e->host_num = hostNum;
    int rc = 0;
    for (int j = 0; j < 4; ++j) {
      e->bind[j].reg_count = b[j].reg;
      e->bind[j].host_active = b[j].ha;
      e->bind[j].alt_active = b[j].aa;
      if (storeTextCopy(&e->bind[j].host_id, b[j].host) != 0 || storeTextCopy(&e->bind[j].alt_host_id, b[j].alt) != 0)
        rc = NBX_ERR_RES_UNAVAILABLE;
    }
    e->hb_mode = get16(tail);
    e->hb_interval = get32(tail + 2);
    pthread_mutex_unlock(&e->mutex);
    if (rc != 0) {
      NBX_ERR_INITIAL(rc);
      return rc;
    }
  }
  return 0;
}

int HXL_readServerFile(int fd) {
  std::vector<unsigned char> bytes;
  if (readFileLocked(fd, &hxl_serverfile_mutex, &bytes) != 0) return NBX_ERROR;
  return HXL_readServerImage(bytes.data(), bytes.size());
}

int HXL_readEntityFile(int fd) {
  std::vector<unsigned char> bytes;
  if (readFileLocked(fd, &hxl_entityfile_mutex, &bytes) != 0) return NBX_ERROR;
  return HXL_readEntityImage(bytes.data(), bytes.size());
}

int HXL_restoreDataFiles(void) {
  if (restoreSet(kServerFiles, HXL_readServerFile) != 0) return -1;
  if (restoreSet(kEntityFiles, HXL_readEntityFile) != 0) return -1;
  return 0;
}

int HXL_prepareDataFiles(void) {
  auto exists = [](const char *n) {
    const int fd = openRead(n);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  const bool serverAny = exists(kServerFiles.dat) || exists(kServerFiles.bak);
  const bool entityAny = exists(kEntityFiles.dat) || exists(kEntityFiles.bak);
  if (!serverAny || !entityAny) {
    ::unlink(kServerFiles.tmp);
    ::unlink(kEntityFiles.tmp);
    const struct {
      const char *file, *text;
    } fresh[] = {{kServerFiles.dat, "HXL_SL_init: Can not open server file"},
                 {kServerFiles.bak, "HXL_SL_init: Can not open backup server file"},
                 {kEntityFiles.dat, "HXL_SL_init: Can not open entity file"},
                 {kEntityFiles.bak, "HXL_SL_init: Can not open backup entity file"}};
    for (const auto &c : fresh) {
      const int fd = openCreate(c.file, O_WRONLY | O_TRUNC);
      if (fd < 0) {
        START_FAIL_NEW(c.text);
        printErrStack();
        clearErrStack();
        return -1;
      }
      ::close(fd);
    }
    syncDir();
    return 0;
  }
  if (HXL_restoreDataFiles() != 0) {
    START_FAIL("HXL_SL_init: Can not read data file");
    printErrStack();
    clearErrStack();
    return -1;
  }
  return 0;
}

int HXL_initSLqueue(void) {
  static bool done = false;
  if (done) return 0;
  if (HXL_initMsgQueue(&SLqueue) != 0) return -1;
  HXL_setMsgQueueCmpFunc(slCompare, &SLqueue);
  HXL_setMsgQueueDropFunc(slDrop, &SLqueue);
  HXL_setMsgQueueDropObj(slDispose, &SLqueue);
  if (HXL_timed_pv_r_init(&SLqueue_pv_r, 1000, 0) != 0) return -1;
  done = true;
  return 0;
}

int HXL_initSL(void) {
  hxl_hook_setRemoteConnectEnableFlag = setRemoteConnectEnableFlag;
  if (HXL_getCfgInnerPort() != 0) return START_FAIL("HXL_initSL: Inner port error");
  char buf[HXL_CFG_BUF];
  unsigned short len = HXL_CFG_BUF;
  buf[0] = 0;
  if (NBX_getCfgData("NBXVersion", buf, &len) == 0) {
    buf[HXL_CFG_BUF - 1] = 0;
    HXL_parseVersion(buf, &agent_majver, &agent_minver);
  }
  HXL_recordHostFacts();
  if (HXL_getCfgSaveFilePath(1) != 0) return START_FAIL("HXL_initSL: Save file path error");
  if (HXL_FT_removeStaleParts) HXL_FT_removeStaleParts();
  if (HXL_getCfgEnableIPTransparency(1) != 0) return START_FAIL("HXL_initSL: Enable IP transparency error");
  if (HXL_getCfgEnableRemoteConnect(1) != 0) return START_FAIL("HXL_initSL: Enable remote connect error");
  if (!host_name) return START_FAIL_NEW("HOST_NAME is not set");
  if (!code_page) return START_FAIL_NEW("CODE_PAGE is not set");
  if (!agent_fqdn) return START_FAIL_NEW("AGENT_FQDN is not set");

  uint32_t addrs[32];
  uint16_t n = 0;
  if (HXL_getIPList(32, addrs, &n) == 0) {
    MsgbufDesc *list = nullptr;
    if (NBX_allocMsgbuf(&list, 4u * (n ? n : 1)) == 0) {
      for (int i = n - 1; i >= 0; --i) NBX_putBufStringL(&addrs[i], 4, list);
      ip_count = n;
      ip_list = list;
    }
  } else {
    clearErrStack();
  }
  self_state = 1;

  if (HXL_initRegistry() != 0) return START_FAIL("HXL_initSL: Can not create the registry");
  if (HXL_prepareDataFiles() != 0) return -1;

  if (HXL_initSLqueue() != 0) return START_FAIL("HXL_initSL: Can not create SLqueue");
  if (HXL_event_init(&en_hb_ptr) != 0 || HXL_event_init(&hxl_hb_ptr) != 0 || HXL_event_init(&hxl_workhour_ptr) != 0 ||
      HXL_event_init(&cfg_changed_ptr) != 0)
    return START_FAIL("HXL_initSL: Can not create the events");

  if (HXL_initMsgTable() != 0) return START_FAIL("HXL_initSL: initMsgTable fail");

  startThread("HXL_listenIn_thr", HXL_listenIn_thr);
  startThread("HXL_hb_thr", HXL_hb_thr);
  startThread("HXL_checkEntityStatus_thr", HXL_checkEntityStatus_thr);
  startThread("HXL_checkWorkhour_thr", HXL_checkWorkhour_thr);
  startThread("HXL_monitor_IP_thr", HXL_monitor_IP_thr);
  if (slave_hostID && *slave_hostID) startThread("HXL_FT_query_thr", HXL_FT_query_thr);

  if (!HXL_initFileTransfer) {
    HXL_LOGINFO("Init File Transfer: skipped, not part of this build");
  } else if (HXL_initFileTransfer() != 0) {
    return START_FAIL("HXL_initSL: initFileTransfer fail");
  }
  return 0;
}

}  // extern "C"
