// The file layer under the databases: the platform's own, with two changes.
// Every sync is counted (statistic Database.Syncs.<program>, where the
// server's statistics exist), and the folder
// of a write-ahead log is synced once per log file and process instead of
// once per open: SQLite syncs the folder at the first sync of every handle
// it opened with the create flag, so that a new log's name survives a power
// cut; a log whose name this process already made durable needs no second
// folder sync while it is the same file (device, inode, birth time).
//
// A commit's log sync runs where SQLite asks for it, before the commit's
// frames are published in the log index: no other process reads a commit
// that is not yet on disk.  One that did could act on it in another file
// (the router delivering a mail just deposited) and outlive it across a
// power cut, and a commit whose sync failed would still be seen.  After a
// failed sync no later sync of that log is taken as done.
//
// A log is opened and driven here, on a descriptor of this layer's own, as
// the platform layer would (same open flags, file mode and owner as its
// database, the same sync calls, no locks of its own: its locks are those
// of its index): its pages are read from a shared read-only mapping of
// that very descriptor.
//
// The writes of a log that follow one another (SQLite writes each frame as
// its header and then its page, two calls) are gathered in a buffer of the
// log's own and written with one call.  What is gathered is written out
// before anything that could depend on it: any read of the log, a sync
// (SQLite publishes a commit's frames in the log index as soon as its sync
// returns, and other processes then read them from the file), a write that
// does not follow, a cut, a size asked, a file control, the close, and,
// where a commit made no sync, the log index's barrier between the two
// copies of its header (readers take a header only once both agree).  A
// failed write-out fails the call that made it, and so the commit.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "internal.h"
#include "notes_stat.h"
#include "server/shm.h"

namespace notes {

namespace {

using Identity = std::tuple<dev_t, ino_t, long long, long long>;

std::mutex g_mu;
std::set<Identity> g_durable;  // logs whose folder entry this process synced
pid_t g_owner = 0;             // the set is this process's only

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;

// The identity of an open file, false where its birth time is unknown (then
// no folder sync is ever left out for it).
bool identity_of(int fd, Identity* out) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  if (!(sx.stx_mask & STATX_BTIME)) return false;
  *out = Identity(makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return true;
}

bool is_durable(const Identity& id) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_owner != notes_srv::self_pid()) {
    g_durable.clear();
    g_owner = notes_srv::self_pid();
  }
  return g_durable.count(id) != 0;
}

void mark_durable(const Identity& id) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_owner != notes_srv::self_pid()) {
    g_durable.clear();
    g_owner = notes_srv::self_pid();
  }
  g_durable.insert(id);
}

// Adds one to the statistic Database.<what>.<program>.
void count(const char* what) {
  static std::string program = [] {
    char comm[32] = {0};
    FILE* f = std::fopen("/proc/self/comm", "re");
    if (f) {
      if (!std::fgets(comm, sizeof comm, f)) comm[0] = 0;
      std::fclose(f);
    }
    std::string n = comm;
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
    return n.empty() ? std::string("process") : n;
  }();
  // Only into statistics that exist already: a database write alone does
  // not leave the server's shared file in a directory.  Once found it is
  // not looked for again in that directory (nothing removes it; the region
  // stays mapped), and the directory is asked for again only once it was
  // set anew.
  struct Found {
    unsigned changes = ~0u;
    std::string dir;
    notes_srv::Region* region = nullptr;
  };
  static std::mutex found_mu;
  static auto* found = new Found;  // outlives the last sync at exit
  notes_srv::Region* region;
  {
    std::lock_guard<std::mutex> g(found_mu);
    const unsigned changes = data_dir_changes();
    if (found->changes != changes) {
      found->changes = changes;
      found->dir = notes_srv::data_directory();
      found->region = nullptr;
    }
    if (!found->region) {
      if (access((found->dir + "/.domsim.shm").c_str(), F_OK) != 0) return;
      found->region = notes_srv::region_for(found->dir);
      if (!found->region) return;
    }
    region = found->region;
  }
  const std::string name = std::string(what) + "." + program;
  LONG one = 1;
  notes_srv::stat_update(region, "Database", name.c_str(), ST_ADDITIVE, VT_LONG, &one);
}

void count_sync() { count("Syncs"); }

struct File {
  sqlite3_file base;  // first: SQLite sees a File as a sqlite3_file
  sqlite3_file* real; // the platform layer's file; none for a log
  bool log;           // a write-ahead log
  // A log's own: its descriptor, path, chunk size, whether its folder is
  // synced at its next sync, whether a sector is written whole or not at
  // all (power-safe overwrite), and its mapping (nullptr until a page of it
  // is first read).
  int fd;
  const char* name;
  int chunk;
  bool dir_sync;
  bool psow;
  const char* map;
  sqlite3_int64 map_len;
  sqlite3_int64 known_size;  // the file's size when last looked at (or cut) here
  // A log and its connection's database, linked while both are open: the
  // database's log-index locks tell whether a log sync is a commit's.
  File* peer;
  bool header_last;   // the log's last write was its header
  bool failed;        // a sync of it failed: no later one is taken as done
  bool unreported;    // a write-out before a publication failed; its commit not yet told
  unsigned excl;      // log-index locks held exclusive (a database)
  bool folder_synced; // its folder entry is durable
  bool have_id;
  Identity id;
  int lock;           // the lock level last taken or left
  // A database's mapping, made by the platform layer at the first fetch
  // after it was dropped: the file's size then, -1 where unknown.
  bool main_db;
  bool mapped;
  sqlite3_int64 mapped_size;
  int fetched;  // pages of that mapping handed out and not yet given back
  void volatile* index;  // the first region of its log index, once mapped
  // Its last try for the log's write lock found it taken; the lock's word
  // (below) read before that try.
  bool write_busy;
  uint32_t wake_seen;
  // A log's writes gathered and not yet written: bytes at [gather_at,
  // gather_at + gathered).
  char* gather;
  int gathered;
  sqlite3_int64 gather_at;
  // A log's: the end of its last write; and what its last commit's sync
  // made durable: everything up to that end, in the log's generation of
  // that salt (false: nothing known).
  sqlite3_int64 last_end;
  bool synced_known;
  uint32_t synced_salt[2];
  sqlite3_int64 synced_end;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

constexpr unsigned kWriteLock = 1u << 0;  // log-index lock slots
constexpr unsigned kCheckpointLock = 1u << 1;
constexpr int kLogHeaderSize = 32;
// A log just opened by this thread: the next database asked for its
// device's characteristics on this thread is the one it was opened for (the
// log layer asks right after the open).
thread_local File* t_log_opened = nullptr;

// Fault switches of the tests, read only here: the variable's number N
// fails the N-th such step (1 = the first) in this process.
class NthFault {
 public:
  explicit NthFault(const char* variable) {
    const char* v = std::getenv(variable);
    at_ = v ? std::atol(v) : 0L;
  }
  bool now() { return at_ > 0 && ++seen_ == at_; }

 private:
  long at_;
  std::atomic<long> seen_{0};
};

// NOTESSIM_FAIL_LOG_SYNC: a commit's log sync.
bool fail_this_sync() {
  static NthFault f("NOTESSIM_FAIL_LOG_SYNC");
  return f.now();
}

// NOTESSIM_FAIL_LOG_WRITE: a write-out of a log's gathered writes.
bool fail_this_write_out() {
  static NthFault f("NOTESSIM_FAIL_LOG_WRITE");
  return f.now();
}

// NOTESSIM_FAIL_DB_SYNC: a sync of a database file (not of a log).
bool fail_this_db_sync() {
  static NthFault f("NOTESSIM_FAIL_DB_SYNC");
  return f.now();
}

// The most of a log's writes gathered before they are written out.
constexpr int kGatherBytes = 256 * 1024;

int log_write(File* p, const void* b, int n, sqlite3_int64 o);

// Writes out what is gathered; its failure is the caller's.
int write_out(File* p) {
  if (p->gathered == 0) return SQLITE_OK;
  const int n = p->gathered;
  p->gathered = 0;
  return fail_this_write_out() ? SQLITE_IOERR_WRITE : log_write(p, p->gather, n, p->gather_at);
}

// A log's sync, as the platform layer makes it: the file's data, then, at
// the first sync after it was created, its folder (whose failure, there
// too, is not the sync's).
int log_sync(File* p) {
  if (fdatasync(p->fd) != 0) return SQLITE_IOERR_FSYNC;
  if (p->dir_sync) {
    p->dir_sync = false;
    const char* slash = std::strrchr(p->name, '/');
    const std::string folder = !slash ? std::string(".") : slash == p->name ? std::string("/") : std::string(p->name, slash);
    const int d = open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (d >= 0) {
      (void)fdatasync(d);
      close(d);
    }
  }
  return SQLITE_OK;
}

int x_close(sqlite3_file* f) {
  File* p = reinterpret_cast<File*>(f);
  if (t_log_opened == p) t_log_opened = nullptr;
  if (p->peer) p->peer->peer = nullptr;
  p->peer = nullptr;
  if (p->log) {
    // Only frames no commit took can still be gathered here.
    (void)write_out(p);
    std::free(p->gather);
    p->gather = nullptr;
    if (p->map) munmap(const_cast<char*>(p->map), static_cast<size_t>(p->map_len));
    p->map = nullptr;
    // As the platform layer: a failed close is no failure of the database.
    (void)close(p->fd);
    p->fd = -1;
    return SQLITE_OK;
  }
  int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
  sqlite3_free(p->real);
  p->real = nullptr;
  return rc;
}

// A log's pages come from its mapping: no call and no copy by the kernel
// per page.  A reader reads only frames up to the end of its snapshot,
// which are in the file while it holds its read mark: no writer starts the
// log again or cuts it under a reader still in it.  And a page is read from
// the mapping only inside the size the file last had here, although the
// mapping reaches further (its size is free: the log's cut limit, doubled
// while the file outgrows it); so no page touched lies past the file's end.
// Being shared, it shows frames written again after a start again, by any
// process.  Anything else (a frame with its header, the log's header, a
// read past the end) is a plain read.
constexpr sqlite3_int64 kMapBytes = 64LL << 20;

int plain_read(File* p, void* b, int n, sqlite3_int64 o) {
  char* to = static_cast<char*>(b);
  int got = 0;
  while (got < n) {
    const ssize_t r = pread(p->fd, to + got, static_cast<size_t>(n - got), o + got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SQLITE_IOERR_READ;
    if (r == 0) break;
    got += static_cast<int>(r);
  }
  if (got == n) return SQLITE_OK;
  std::memset(to + got, 0, static_cast<size_t>(n - got));
  return SQLITE_IOERR_SHORT_READ;
}

// Whether [0, end) of the log is in the file and in its mapping, mapping it
// (again, larger) where the file holds that much.
bool mapped_to(File* p, sqlite3_int64 end) {
  if (end <= p->known_size && end <= p->map_len) return true;
  struct stat st;
  if (fstat(p->fd, &st) != 0) return false;
  p->known_size = st.st_size;
  if (end > p->known_size) return false;
  if (end <= p->map_len) return true;
  sqlite3_int64 len = std::max(kMapBytes, p->map_len);
  while (len < p->known_size) len *= 2;
  void* m = mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_SHARED, p->fd, 0);
  if (m == MAP_FAILED) return false;
  if (p->map) munmap(const_cast<char*>(p->map), static_cast<size_t>(p->map_len));
  p->map = static_cast<const char*>(m);
  p->map_len = len;
  return true;
}

int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  File* p = reinterpret_cast<File*>(f);
  if (!p->log) return p->real->pMethods->xRead(p->real, b, n, o);
  if (const int rc = write_out(p)) return rc;
  // Only a page (a power of two from 512 bytes to 64 KB).
  if (n < 512 || n > 65536 || (n & (n - 1)) != 0 || o < 0 || !mapped_to(p, o + n)) return plain_read(p, b, n, o);
  std::memcpy(b, p->map + o, static_cast<size_t>(n));
  return SQLITE_OK;
}
// Frames appended to a log by this thread: each begins with a header
// written on its own (a page written again within its transaction is not a
// new frame and writes no header).
thread_local long long t_log_frames = 0;

// A frame's header, written on its own before its page.
constexpr int kFrameHeader = 24;

// A log grows in steps of this many bytes: the write that first reaches
// past its end also writes zeros up to the next step, so that the commits
// after it land in blocks the file has, and their syncs write their pages
// alone.  Appended commit by commit, each sync also wrote the file's new
// size (a write of its own, waited for) and its new blocks' allocation.
// Nothing past a log's last commit is taken for a frame: a frame counts
// only with its header's salts and checksums.
constexpr sqlite3_int64 kGrowStep = 256 * 1024;

// Zeros over [from, to), past the log's end; true once all are written.
bool grow_log(File* p, sqlite3_int64 from, sqlite3_int64 to) {
  static const char zeros[64 * 1024] = {};
  iovec v[kGrowStep / sizeof zeros + 1];
  while (from < to) {
    int k = 0;
    for (sqlite3_int64 at = from; at < to && k < static_cast<int>(sizeof v / sizeof v[0]); ++k) {
      const size_t len = static_cast<size_t>(std::min<sqlite3_int64>(to - at, sizeof zeros));
      v[k] = iovec{const_cast<char*>(zeros), len};
      at += static_cast<sqlite3_int64>(len);
    }
    const ssize_t w = pwritev(p->fd, v, k, from);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    from += w;
  }
  return true;
}

int log_write(File* p, const void* b, int n, sqlite3_int64 o) {
  const sqlite3_int64 end = o + n;
  bool grows = false;
  if (end > p->known_size) {
    struct stat st;
    if (fstat(p->fd, &st) == 0) {
      p->known_size = st.st_size;
      grows = end > st.st_size;
    }
  }
  const char* from = static_cast<const char*>(b);
  int done = 0;
  while (done < n) {
    const ssize_t w = pwrite(p->fd, from + done, static_cast<size_t>(n - done), o + done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 && errno != ENOSPC ? SQLITE_IOERR_WRITE : SQLITE_FULL;
    done += static_cast<int>(w);
  }
  if (grows) {
    // A failure leaves the log as long as its frames: a sync writes its size.
    const sqlite3_int64 to = (end + kGrowStep - 1) / kGrowStep * kGrowStep;
    p->known_size = grow_log(p, end, to) ? to : end;
  }
  return SQLITE_OK;
}

int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  File* p = reinterpret_cast<File*>(f);
  if (!p->log) return p->real->pMethods->xWrite(p->real, b, n, o);
  if (n == kFrameHeader) ++t_log_frames;
  p->last_end = o + n;
  p->header_last = o == 0 && n == kLogHeaderSize;
  if (p->gathered > 0 && o == p->gather_at + p->gathered && n <= kGatherBytes - p->gathered) {
    std::memcpy(p->gather + p->gathered, b, static_cast<size_t>(n));
    p->gathered += n;
    return SQLITE_OK;
  }
  if (const int rc = write_out(p)) return rc;
  if (n < kGatherBytes && (p->gather || (p->gather = static_cast<char*>(std::malloc(kGatherBytes))))) {
    std::memcpy(p->gather, b, static_cast<size_t>(n));
    p->gathered = n;
    p->gather_at = o;
    return SQLITE_OK;
  }
  return log_write(p, b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 n) {
  File* p = reinterpret_cast<File*>(f);
  if (p->log) {
    if (const int rc = write_out(p)) return rc;
    if (p->chunk > 0) n = (n + p->chunk - 1) / p->chunk * p->chunk;
    int rc;
    while ((rc = ftruncate(p->fd, static_cast<off_t>(n))) != 0 && errno == EINTR) {
    }
    p->known_size = std::min(p->known_size, n);
    return rc == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
  }
  // A cut to the size the file has (a copy of the log that reached its end
  // cuts the database to its pages) leaves every mapped page inside it:
  // the mapping stays, as at a fetch (x_unfetch).
  sqlite3_file* r = p->real;
  sqlite3_int64 before = -1, after = -2;
  if (p->mapped_size < 0 || r->pMethods->xFileSize(r, &before) != SQLITE_OK) before = -1;
  const int rc = r->pMethods->xTruncate(r, n);
  if (before < 0 || rc != SQLITE_OK || r->pMethods->xFileSize(r, &after) != SQLITE_OK || after != before)
    p->mapped_size = -1;
  return rc;
}
// Both copies of a database's log header from its index, as a reader of
// the log reads them (a writer changes them one after the other); true when
// they agree.
bool read_log_header(const File* db, unsigned char out[kLogHeaderBytes]) {
  const volatile unsigned char* h = static_cast<const volatile unsigned char*>(db->index);
  if (!h) return false;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (int i = 0; i < kLogHeaderBytes; ++i) out[i] = h[i];
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return memcmp(out, out + kLogHeaderBytes / 2, kLogHeaderBytes / 2) == 0;
}

// The salts of the log's generation and the end of its last frame, from its
// index's header (both copies agreeing); false where that cannot be told.
bool log_extent(const File* log, uint32_t salt[2], sqlite3_int64* end) {
  unsigned char c[kLogHeaderBytes];
  if (!log->peer || !read_log_header(log->peer, c) || !c[12]) return false;  // changing, or not set up
  uint16_t page16;
  uint32_t frames;
  memcpy(&page16, c + 14, sizeof page16);
  memcpy(&frames, c + 16, sizeof frames);
  memcpy(salt, c + 32, 2 * sizeof(uint32_t));
  const sqlite3_int64 page = (page16 & 0xFF00) | ((page16 & 1) << 16);
  if (page < 512) return false;
  *end = kLogHeaderSize + static_cast<sqlite3_int64>(frames) * (kFrameHeader + page);
  return true;
}

int x_sync(sqlite3_file* f, int flags) {
  File* p = reinterpret_cast<File*>(f);
  if (!p->log) {
    int rc = fail_this_db_sync() ? SQLITE_IOERR_FSYNC : p->real->pMethods->xSync(p->real, flags);
    count_sync();
    return rc;
  }
  if (const int rc = write_out(p)) return rc;
  if (p->failed) return SQLITE_IOERR_FSYNC;
  // A commit's sync: its connection holds the log's write lock and no
  // checkpoint, and the frames it wrote follow the header.
  const bool commit = p->peer && (p->peer->excl & kWriteLock) && !(p->peer->excl & kCheckpointLock) && !p->header_last;
  // A copy into the database syncs the log first, so that no page is in
  // the database whose frame is not on disk.  Every frame a commit of
  // this connection's had in the log when its sync returned is on disk:
  // where the log holds no frame past those (each writer syncs its commit
  // before publishing it, but a frame found again after a writer died may
  // not be synced), this sync would write nothing.
  if (p->peer && (p->peer->excl & kCheckpointLock) && p->synced_known) {
    uint32_t salt[2];
    sqlite3_int64 end = 0;
    if (log_extent(p, salt, &end) && memcmp(salt, p->synced_salt, sizeof salt) == 0 && end <= p->synced_end)
      return SQLITE_OK;
  }
  int rc = commit && fail_this_sync() ? SQLITE_IOERR_FSYNC : log_sync(p);
  count_sync();
  // The kernel may have dropped the pages a failed sync left unwritten.
  if (rc != SQLITE_OK) p->failed = true;
  if (commit) {
    sqlite3_int64 published = 0;
    p->synced_known = rc == SQLITE_OK && log_extent(p, p->synced_salt, &published);
    p->synced_end = p->last_end;
  }
  if (rc == SQLITE_OK && !p->folder_synced) {
    p->folder_synced = true;
    if (p->have_id) mark_durable(p->id);
  }
  return rc;
}
int x_size(sqlite3_file* f, sqlite3_int64* n) {
  File* p = reinterpret_cast<File*>(f);
  if (!p->log) return p->real->pMethods->xFileSize(p->real, n);
  if (const int rc = write_out(p)) return rc;
  struct stat st;
  if (fstat(p->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
  p->known_size = st.st_size;
  // As the platform layer: a file of one byte counts as empty.
  *n = st.st_size == 1 ? 0 : st.st_size;
  return SQLITE_OK;
}
// A log takes no locks of its own.
int x_lock(sqlite3_file* f, int l) {
  File* p = reinterpret_cast<File*>(f);
  int rc = p->log ? SQLITE_OK : p->real->pMethods->xLock(p->real, l);
  if (rc == SQLITE_OK) p->lock = l;
  return rc;
}
int x_unlock(sqlite3_file* f, int l) {
  File* p = reinterpret_cast<File*>(f);
  int rc = p->log ? SQLITE_OK : p->real->pMethods->xUnlock(p->real, l);
  if (rc == SQLITE_OK) p->lock = l;
  return rc;
}
int x_check(sqlite3_file* f, int* out) {
  File* p = reinterpret_cast<File*>(f);
  if (!p->log) return p->real->pMethods->xCheckReservedLock(p->real, out);
  *out = 0;
  return SQLITE_OK;
}
int log_control(File* p, int op, void* arg) {
  if (const int rc = write_out(p)) return rc;
  if (op == SQLITE_FCNTL_CHUNK_SIZE) {
    p->chunk = *static_cast<int*>(arg);
    return SQLITE_OK;
  }
  if (op != SQLITE_FCNTL_SIZE_HINT) return SQLITE_NOTFOUND;
  // Space for that many bytes, in whole chunks, where a chunk size is set.
  if (p->chunk <= 0) return SQLITE_OK;
  const sqlite3_int64 want = (*static_cast<sqlite3_int64*>(arg) + p->chunk - 1) / p->chunk * p->chunk;
  struct stat st;
  if (fstat(p->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
  if (want <= st.st_size) return SQLITE_OK;
  return posix_fallocate(p->fd, st.st_size, want - st.st_size) == 0 ? SQLITE_OK : SQLITE_IOERR_WRITE;
}
int x_control(sqlite3_file* f, int op, void* arg) {
  File* p = reinterpret_cast<File*>(f);
  if (p->log) return log_control(p, op, arg);
  // Either may map the file again, at another size.
  if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_MMAP_SIZE) p->mapped_size = -1;
  return p->real->pMethods->xFileControl(p->real, op, arg);
}
// The platform layer's sector on this system, for every file.
constexpr int kSectorSize = 4096;
int x_sector(sqlite3_file* f) {
  File* p = reinterpret_cast<File*>(f);
  return p->log ? kSectorSize : p->real->pMethods->xSectorSize(p->real);
}
int x_chars(sqlite3_file* f) {
  File* p = reinterpret_cast<File*>(f);
  if (p->log) return p->psow ? SQLITE_IOCAP_POWERSAFE_OVERWRITE : 0;
  if (p->main_db && t_log_opened) {
    if (p->peer) p->peer->peer = nullptr;
    p->peer = t_log_opened;
    t_log_opened->peer = p;
    t_log_opened = nullptr;
  }
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int x_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** pp) {
  int rc = real(f)->pMethods->xShmMap(real(f), i, sz, ext, pp);
  if (i == 0 && rc == SQLITE_OK && pp && *pp) reinterpret_cast<File*>(f)->index = *pp;
  return rc;
}
thread_local bool t_write_lock_busy = false;

// A writer that finds the log's write lock taken by a writer of this layer
// waits for its release on a word of the log index, which such a holder
// marks as it takes the lock and moves on as it lets go: woken then, it
// tries once, instead of waking in steps and beginning its transaction
// anew at each.  A holder that dies holding the lock leaves the mark: each
// wait on a marked lock ends after kMarkedWaitUs, and the try after it
// finds the lock free (the next holder's release clears the mark).  A lock
// taken without the mark (by another program on the file, or a moment
// before its holder marks it) is waited for in the caller's steps, as
// before.  The word is the field the index's layout leaves unused after
// its checkpoint information (not its lock bytes, which are the file's
// locks): bit 0 says that a writer waits (the holder calls the kernel only
// then), bit 1 that the lock is held and marked, the rest count releases.
constexpr size_t kWakeWord = 132;
constexpr uint32_t kWaiting = 1, kMarked = 2, kReleased = 4;
constexpr long kMarkedWaitUs = 10000;

uint32_t* wake_word(File* p) {
  return p->index ? reinterpret_cast<uint32_t*>(const_cast<char*>(static_cast<volatile char*>(p->index)) + kWakeWord)
                  : nullptr;
}

// Sets the word to what `next` makes of it; the value before.
template <typename F>
uint32_t update_word(uint32_t* w, F next) {
  uint32_t old = __atomic_load_n(w, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(w, &old, next(old), true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old;
}

void write_lock_taken(File* p) {
  if (uint32_t* w = wake_word(p)) update_word(w, [](uint32_t v) { return v | kMarked; });
}

void write_lock_released(File* p) {
  uint32_t* w = wake_word(p);
  if (!w) return;
  const uint32_t old = update_word(w, [](uint32_t v) { return (v & ~(kWaiting | kMarked)) + kReleased; });
  if (old & kWaiting) syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The log index's read marks, whose shared lock a read takes as it begins.
constexpr int kFirstReadMark = 3;
constexpr int kReadMarks = 5;

// SQLite maps a database once, at the size it has then, and reads a page
// past that mapping with a call and a copy into its cache; it maps again
// only after it dropped the mapping, at a read after another connection's
// commit.  A file another connection grew after that read began (its copy
// of the log, right after its commit, wrote an attachment past the end)
// stays mapped short: the next reads, of that very attachment, went page by
// page through such calls.  So a read that begins with none of the
// mapping's pages handed out drops a mapping of another size than the
// file's, to be mapped again at the next fetch, as SQLite's own drop does.
void read_begun(File* p) {
  if (!p->main_db || !p->mapped || p->fetched > 0 || p->mapped_size < 0) return;
  sqlite3_file* r = p->real;
  sqlite3_int64 now = -1;
  if (r->pMethods->xFileSize(r, &now) == SQLITE_OK && now == p->mapped_size) return;
  p->mapped = false;
  p->mapped_size = -1;
  r->pMethods->xUnfetch(r, 0, nullptr);
}

int x_shm_lock(sqlite3_file* f, int off, int n, int flags) {
  File* p = reinterpret_cast<File*>(f);
  // Frames still gathered as the write lock goes are a rolled back
  // transaction's, sent to the log early: they are written while the lock
  // keeps other writers from appending where they lie, not later over
  // frames another writer committed there since.
  if ((flags & SQLITE_SHM_UNLOCK) && (flags & SQLITE_SHM_EXCLUSIVE) && off == 0 && n > 0 &&
      (p->excl & kWriteLock) && p->peer && p->peer->gathered > 0)
    (void)write_out(p->peer);
  // Read before the try: a release after it moves the word on.
  const bool takes_write = (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE) && off == 0 && n > 0;
  uint32_t* const word = takes_write ? wake_word(p) : nullptr;
  const uint32_t seen = word ? __atomic_load_n(word, __ATOMIC_SEQ_CST) : 0;
  int rc = p->real->pMethods->xShmLock(p->real, off, n, flags);
  if ((rc & 0xFF) == SQLITE_BUSY) t_write_lock_busy = off == 0;
  if (rc == SQLITE_OK && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED) && off >= kFirstReadMark &&
      off < kFirstReadMark + kReadMarks)
    read_begun(p);
  if (takes_write) {
    p->write_busy = word && (rc & 0xFF) == SQLITE_BUSY;
    p->wake_seen = seen;
  }
  if (rc != SQLITE_OK || !(flags & SQLITE_SHM_EXCLUSIVE) || off < 0 || n <= 0 || off >= 32) return rc;
  const unsigned bits = static_cast<unsigned>(((1ull << std::min(n, 32 - off)) - 1) << off);
  if (flags & SQLITE_SHM_LOCK) {
    p->excl |= bits;
    if (bits & kWriteLock) write_lock_taken(p);
  } else {
    const bool released = (p->excl & kWriteLock) && (bits & kWriteLock);
    p->excl &= ~bits;
    if (released) write_lock_released(p);
  }
  return rc;
}
// A commit that made no sync publishes its frames right after this barrier:
// they are written out first.  A failure cannot stop that; it fails the
// commit (as its hook asks) and every later sync of the log.
void x_shm_barrier(sqlite3_file* f) {
  File* log = reinterpret_cast<File*>(f)->peer;
  if (log && log->gathered > 0 && write_out(log) != SQLITE_OK) log->failed = log->unreported = true;
  real(f)->pMethods->xShmBarrier(real(f));
}
int x_shm_unmap(sqlite3_file* f, int del) {
  reinterpret_cast<File*>(f)->index = nullptr;
  reinterpret_cast<File*>(f)->excl = 0;
  return real(f)->pMethods->xShmUnmap(real(f), del);
}
// SQLite drops a database's whole mapping whenever another connection
// committed since its last read, because the file may have shrunk under it;
// mapped again, every page read faults in anew. Where the file has the size
// it was mapped at, every mapped page is still inside it and the mapping
// (shared, so it shows the file as it is now) stays.
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** pp) {
  File* p = reinterpret_cast<File*>(f);
  sqlite3_file* r = p->real;
  if (!p->main_db) return r->pMethods->xFetch(r, o, n, pp);
  if (p->mapped) {
    const int rc = r->pMethods->xFetch(r, o, n, pp);
    if (rc == SQLITE_OK && *pp) ++p->fetched;
    return rc;
  }
  // The layer maps the file at the size it finds: the same before and after
  // is the size it mapped.
  sqlite3_int64 before = -1, after = -2;
  if (r->pMethods->xFileSize(r, &before) != SQLITE_OK) before = -1;
  int rc = r->pMethods->xFetch(r, o, n, pp);
  if (r->pMethods->xFileSize(r, &after) != SQLITE_OK) after = -2;
  p->mapped = rc == SQLITE_OK;
  p->mapped_size = p->mapped && before == after ? before : -1;
  if (rc == SQLITE_OK && *pp) ++p->fetched;
  return rc;
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* page) {
  File* p = reinterpret_cast<File*>(f);
  sqlite3_file* r = p->real;
  if (page && p->main_db && p->fetched > 0) --p->fetched;
  if (!page && p->main_db) {  // the whole mapping
    sqlite3_int64 now = -1;
    if (p->mapped && p->mapped_size >= 0 && r->pMethods->xFileSize(r, &now) == SQLITE_OK && now == p->mapped_size)
      return SQLITE_OK;
    p->mapped = false;
    p->mapped_size = -1;
  }
  return r->pMethods->xUnfetch(r, o, page);
}

sqlite3_io_methods methods_for(const sqlite3_io_methods* inner) {
  sqlite3_io_methods m{};
  m.iVersion = inner->iVersion;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check;
  m.xFileControl = x_control;
  m.xSectorSize = x_sector;
  m.xDeviceCharacteristics = x_chars;
  if (inner->iVersion >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (inner->iVersion >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

// One table of methods per version the platform layer hands out.
const sqlite3_io_methods* wrap_methods(const sqlite3_io_methods* inner) {
  static std::mutex mu;
  static sqlite3_io_methods tables[4];
  static const sqlite3_io_methods* seen[4] = {nullptr, nullptr, nullptr, nullptr};
  std::lock_guard<std::mutex> g(mu);
  for (int i = 0; i < 4; ++i) {
    if (seen[i] == inner) return &tables[i];
    if (!seen[i]) {
      seen[i] = inner;
      tables[i] = methods_for(inner);
      return &tables[i];
    }
  }
  return nullptr;
}

// Opens a file as the platform layer would, on a descriptor above the
// standard ones (a stray write to those must not land in a database file).
int open_above_stdio(const char* name, int oflags, mode_t mode) {
  for (;;) {
    const int fd = open(name, oflags | O_CLOEXEC, mode);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 || fd > 2) return fd;
    const int up = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    close(fd);
    errno = err;
    return up;
  }
}

// A log, opened as the platform layer opens one: read and write, made if
// missing, never through a symbolic link, with its database's permissions
// and (where this process may) owner; read-only where it cannot be written.
int open_log(File* p, sqlite3_filename name, int flags, int* out_flags) {
  const char* db = name ? sqlite3_filename_database(name) : nullptr;
  struct stat st;
  if (!db || stat(db, &st) != 0) return SQLITE_IOERR_FSTAT;
  const mode_t mode = st.st_mode & 0777;
  const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
  int oflags = O_NOFOLLOW | ((flags & SQLITE_OPEN_READWRITE) ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
  int fd = open_above_stdio(name, oflags, mode);
  if (fd < 0) {
    if (create && errno == EACCES && access(name, F_OK) != 0) return SQLITE_READONLY_DIRECTORY;
    if (errno == EISDIR || !(flags & SQLITE_OPEN_READWRITE)) return SQLITE_CANTOPEN;
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    fd = open_above_stdio(name, O_NOFOLLOW | O_RDONLY, mode);
    if (fd < 0) return SQLITE_CANTOPEN;
  }
  struct stat now;
  if (fstat(fd, &now) == 0 && now.st_size == 0 && (now.st_mode & 0777) != mode) (void)fchmod(fd, mode);
  if (geteuid() == 0) (void)fchown(fd, st.st_uid, st.st_gid);
  if (out_flags) *out_flags = flags;
  p->fd = fd;
  p->name = name;
  p->psow = sqlite3_uri_boolean(name, "psow", 1) != 0;
  // The folder is synced with the first sync, unless this process made this
  // very file's name durable already.
  p->have_id = identity_of(fd, &p->id);
  p->folder_synced = p->have_id && is_durable(p->id);
  p->dir_sync = create && !p->folder_synced;
  return SQLITE_OK;
}

// The methods of a log: no shared memory and no mapping by SQLite.
const sqlite3_io_methods* log_methods() {
  static const sqlite3_io_methods m = [] {
    sqlite3_io_methods v1{};
    v1.iVersion = 1;
    return methods_for(&v1);
  }();
  return &m;
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* p = reinterpret_cast<File*>(f);
  p->base.pMethods = nullptr;
  p->real = nullptr;
  p->log = (flags & SQLITE_OPEN_WAL) != 0;
  p->fd = -1;
  p->name = nullptr;
  p->chunk = 0;
  p->dir_sync = false;
  p->psow = false;
  p->map = nullptr;
  p->map_len = 0;
  p->known_size = 0;
  p->peer = nullptr;
  p->header_last = false;
  p->failed = false;
  p->unreported = false;
  p->excl = 0;
  p->folder_synced = false;
  p->have_id = false;
  p->lock = SQLITE_LOCK_NONE;
  p->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  p->mapped = false;
  p->mapped_size = -1;
  p->fetched = 0;
  p->index = nullptr;
  p->write_busy = false;
  p->wake_seen = 0;
  p->gather = nullptr;
  p->gathered = 0;
  p->gather_at = 0;
  p->last_end = 0;
  p->synced_known = false;
  p->synced_salt[0] = p->synced_salt[1] = 0;
  p->synced_end = 0;
  if (p->log) {
    const int rc = open_log(p, name, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    p->base.pMethods = log_methods();
    t_log_opened = p;
    return SQLITE_OK;
  }
  p->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_base->szOsFile));
  if (!p->real) return SQLITE_NOMEM;
  memset(p->real, 0, static_cast<size_t>(g_base->szOsFile));
  int rc = g_base->xOpen(g_base, name, p->real, flags, out_flags);
  const sqlite3_io_methods* m = p->real->pMethods ? wrap_methods(p->real->pMethods) : nullptr;
  if (rc != SQLITE_OK || !m) {
    if (rc == SQLITE_OK && p->real->pMethods) p->real->pMethods->xClose(p->real);
    sqlite3_free(p->real);
    p->real = nullptr;
    return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  }
  p->base.pMethods = m;
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* n, int sync_dir) { return g_base->xDelete(g_base, n, sync_dir); }
int v_access(sqlite3_vfs*, const char* n, int flags, int* out) { return g_base->xAccess(g_base, n, flags, out); }
int v_full(sqlite3_vfs*, const char* n, int size, char* out) { return g_base->xFullPathname(g_base, n, size, out); }
void* v_dlopen(sqlite3_vfs*, const char* n) { return g_base->xDlOpen(g_base, n); }
void v_dlerror(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*v_dlsym(sqlite3_vfs*, void* h, const char* s))(void) { return g_base->xDlSym(g_base, h, s); }
void v_dlclose(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int v_random(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int v_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int v_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError ? g_base->xGetLastError(g_base, n, out) : 0; }
int v_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

}  // namespace

int notes_vfs_commit_done(sqlite3* c, const char* name) {
  sqlite3_file* f = nullptr;
  // The connection's own log, as SQLite holds it: no guess about which
  // database a log belongs to.
  if (!c || sqlite3_file_control(c, name, SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->xClose != x_close)
    return SQLITE_OK;
  File* log = reinterpret_cast<File*>(f);
  if (!log->log) return SQLITE_OK;
  if (!log->unreported) return SQLITE_OK;
  log->unreported = false;
  return SQLITE_IOERR_FSYNC;
}

bool notes_vfs_write_lock_was_busy() { return t_write_lock_busy; }

bool notes_vfs_wait_for_write_lock(sqlite3* c, long us) {
  sqlite3_file* f = nullptr;
  if (!c || sqlite3_file_control(c, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->xClose != x_close)
    return false;
  File* p = reinterpret_cast<File*>(f);
  uint32_t* const w = p->write_busy ? wake_word(p) : nullptr;
  p->write_busy = false;
  if (!w) return false;
  uint32_t now = __atomic_load_n(w, __ATOMIC_SEQ_CST);
  for (;;) {
    if ((now & ~(kWaiting | kMarked)) != (p->wake_seen & ~(kWaiting | kMarked))) return true;  // let go of since
    if (now & kWaiting) break;
    if (__atomic_compare_exchange_n(w, &now, now | kWaiting, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      now |= kWaiting;
      break;
    }
  }
  // Held without the mark: the caller's step (a release by this layer
  // still ends it).
  const long wait = (now & kMarked) ? kMarkedWaitUs : us;
  const timespec bound{wait / 1000000, (wait % 1000000) * 1000};
  // Woken, timed out, or the word moved on already: the caller tries again.
  syscall(SYS_futex, w, FUTEX_WAIT, now, &bound, nullptr, 0);
  return true;
}

long long notes_vfs_take_log_frames() {
  long long n = t_log_frames;
  t_log_frames = 0;
  return n;
}

// An idle connection on a log-mode database holds a shared lock on it for
// as long as it is open; the exclusive lock is free only when no other
// connection holds one (the test its close makes before it folds the log
// into the database).
int notes_vfs_shared(sqlite3* c) {
  sqlite3_file* f = nullptr;
  if (!c || sqlite3_file_control(c, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->xClose != x_close)
    return -1;
  File* p = reinterpret_cast<File*>(f);
  if (!p->real || p->lock != SQLITE_LOCK_SHARED) return -1;
  int rc = p->real->pMethods->xLock(p->real, SQLITE_LOCK_EXCLUSIVE);
  int back = p->real->pMethods->xUnlock(p->real, SQLITE_LOCK_SHARED);
  if (back != SQLITE_OK) return -1;
  if (rc == SQLITE_OK) return 0;
  return (rc & 0xFF) == SQLITE_BUSY ? 1 : -1;
}

bool notes_vfs_log_header(sqlite3* c, unsigned char out[kLogHeaderBytes]) {
  sqlite3_file* f = nullptr;
  if (!c || sqlite3_file_control(c, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->xClose != x_close)
    return false;
  return read_log_header(reinterpret_cast<File*>(f), out);
}

long long notes_vfs_log_copied(sqlite3* c) {
  sqlite3_file* f = nullptr;
  if (!c || sqlite3_file_control(c, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->xClose != x_close)
    return -1;
  const volatile unsigned char* h = static_cast<const volatile unsigned char*>(reinterpret_cast<File*>(f)->index);
  if (!h) return -1;
  // The first field after the header's two copies, in the index's own
  // byte order; a copy under way moves it on.
  const auto* copied = reinterpret_cast<const uint32_t*>(const_cast<const unsigned char*>(h) + kLogHeaderBytes);
  return __atomic_load_n(copied, __ATOMIC_ACQUIRE);
}

const char* notes_vfs_name() {
  static std::once_flag once;
  static const char* name = nullptr;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base || g_base->iVersion < 2) return;
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(File));
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = "notes-files";
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = v_delete;
    g_vfs.xAccess = v_access;
    g_vfs.xFullPathname = v_full;
    g_vfs.xDlOpen = v_dlopen;
    g_vfs.xDlError = v_dlerror;
    g_vfs.xDlSym = v_dlsym;
    g_vfs.xDlClose = v_dlclose;
    g_vfs.xRandomness = v_random;
    g_vfs.xSleep = v_sleep;
    g_vfs.xCurrentTime = v_time;
    g_vfs.xGetLastError = v_error;
    g_vfs.xCurrentTimeInt64 = v_time64;
    if (sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK) name = g_vfs.zName;
  });
  return name;
}

}  // namespace notes
