// Databases: one SQLite file each, below the data directory.
#include "internal.h"
#include "notes_sim.h"
#include "sim_internal.h"
#include "server/shm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace notes {

namespace {

constexpr int kBusyMs = 30000;                   // a connection waits this long for a lock
constexpr long long kLogLimit = 64LL << 20;      // a log is cut back to this size

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS dbinfo(key TEXT PRIMARY KEY, value BLOB);"
    "CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, unid BLOB NOT NULL UNIQUE, class INTEGER NOT NULL,"
    " flags INTEGER NOT NULL DEFAULT 0, seq INTEGER NOT NULL, seqtime BLOB, modified BLOB, modkey INTEGER,"
    " added BLOB, revision INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS notes_modkey ON notes(modkey);"
    "CREATE TABLE IF NOT EXISTS items(note INTEGER NOT NULL, ord INTEGER NOT NULL, name TEXT NOT NULL,"
    " flags INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY(note, ord)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS objects(id INTEGER PRIMARY KEY, note INTEGER NOT NULL DEFAULT 0, data BLOB NOT NULL);"
    // A note's objects are found by its id (every update looks for those it
    // no longer names), not by reading every object's row; a file made
    // before gets it at its first open that may write (add_objects_index).
    "CREATE INDEX IF NOT EXISTS objects_note ON objects(note);"
    "CREATE TABLE IF NOT EXISTS acl(name TEXT PRIMARY KEY COLLATE NOCASE, level INTEGER, flags INTEGER);"
    "CREATE TABLE IF NOT EXISTS special(idx INTEGER PRIMARY KEY, note INTEGER);";

std::mt19937_64& rng() {
  thread_local std::mt19937_64 r(std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32));
  return r;
}

bool file_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Resolves "server!!path" and relative paths; empty on a path we refuse.
STATUS resolve(const char* in, std::string& full, std::string& canon) {
  if (!in || !*in) return ERR_BAD_PARAM;
  std::string p = in;
  size_t k = p.find("!!");
  if (k != std::string::npos) {
    std::string server = p.substr(0, k);
    p = p.substr(k + 2);
    size_t port = server.find("!!!");
    (void)port;
    std::string local = local_server_name();
    if (!server.empty() && !local.empty()) {
      char a[MAXUSERNAME], b[MAXUSERNAME];
      DNAbbreviate(0, nullptr, server.c_str(), a, sizeof a, nullptr);
      DNAbbreviate(0, nullptr, local.c_str(), b, sizeof b, nullptr);
      if (!name_eq(a, b)) return ERR_NOEXIST;  // only the local server is reachable
    }
  }
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty()) return ERR_BAD_PARAM;
  std::string dd = data_dir();
  if (p[0] == '/') {
    full = p;
    if (p.size() > dd.size() + 1 && p.compare(0, dd.size(), dd) == 0 && p[dd.size()] == '/')
      canon = p.substr(dd.size() + 1);
    else
      canon = p;
  } else {
    full = dd + "/" + p;
    canon = p;
  }
  if (full.size() >= MAXPATH) return ERR_PATH_TOO_LONG;
  return NOERROR;
}

// Waits for a lock another connection holds, trying again in short steps
// (50 us growing to 1 ms) for up to kBusyMs.  The platform's own wait
// sleeps 1, 2, 5, 10 ... 100 ms between tries: a writer that finds the lock
// taken by a process committing mail after mail sleeps through many of its
// commits, each far shorter than the sleep, and the two do not take turns.
// For the log's write lock a step ends early, at the lock's release (see
// the file layer); so the bound is counted on the clock, not in steps.
int wait_for_lock(void* conn, int tries) {
  constexpr long kSteps[] = {50, 100, 200, 500};  // microseconds, then 1000 each
  constexpr int kRamp = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) since = now;
  if (now - since >= std::chrono::milliseconds(kBusyMs)) return 0;
  const long step = tries < kRamp ? kSteps[tries] : 1000;
  if (!notes_vfs_wait_for_write_lock(static_cast<sqlite3*>(conn), step)) usleep(static_cast<useconds_t>(step));
  return 1;
}

void wait_for_locks(sqlite3* c) { sqlite3_busy_handler(c, wait_for_lock, c); }

// The short wait of a log's start again for the readers still in it:
// 100 us steps for up to kRestartWaitUs of time (a sleep on a busy machine
// can last much longer than asked); none for another writer, who is
// appending to it.
constexpr long kRestartWaitUs = 3000;
int wait_for_readers(void*, int tries) {
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) since = now;
  if (notes_vfs_write_lock_was_busy() ||
      std::chrono::duration_cast<std::chrono::microseconds>(now - since).count() >= kRestartWaitUs)
    return 0;
  usleep(100);
  return 1;
}

STATUS open_conn(const std::string& full, bool create, sqlite3** out) {
  *out = nullptr;
  if (!create && !file_exists(full)) return ERR_NOEXIST;
  sqlite3* c = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(full.c_str(), &c, flags, notes_vfs_name());
  if (rc != SQLITE_OK) {
    sqlite3_close(c);
    return create ? ERR_FILE_IO : ERR_NOT_NSF;
  }
  wait_for_locks(c);
  sqlite3_exec(c, "PRAGMA mmap_size=2147483648", nullptr, nullptr, nullptr);
  // A log kept at close (below) is cut to nothing through the connection's
  // own descriptor once its content is in the database.
  sqlite3_exec(c, ("PRAGMA journal_size_limit=" + std::to_string(kLogLimit)).c_str(), nullptr, nullptr, nullptr);
  // Deleted content is cleared where its page is written anyway; a deleted
  // attachment's own pages are freed, not written over with zeros as well.
  sqlite3_exec(c, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr);
  // A page read from the log is copied into the cache; the mapped file's
  // are not.  An object's read passes through hundreds of pages once each,
  // which a large cache allocates one by one and frees again at the next
  // read after another process wrote (and the heap gives back to the
  // system and takes again, a fault a page); a small one uses its few
  // pages over and over, still in the processor's cache.  A transaction's
  // changed pages go to the log before its commit only past the size they
  // did with the large cache.
  sqlite3_exec(c, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
  sqlite3_exec(c, "PRAGMA cache_spill=-1800", nullptr, nullptr, nullptr);
  sqlite3_extended_result_codes(c, 0);
  *out = c;
  return NOERROR;
}

bool file_id(const std::string& p, FileId* id) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  *id = FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, 0, 0};
  if (::stat((p + "-shm").c_str(), &st) == 0) {
    id->index_dev = st.st_dev;
    id->index_ino = st.st_ino;
  }
  return true;
}

// The same file with the same log index: a connection kept on it shares
// what every new connection would see.
bool same_file(const FileId& a, const FileId& b) {
  return a.dev == b.dev && a.ino == b.ino && a.index_dev == b.index_dev && a.index_ino == b.index_ino;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool unchanged(const FileId& a, const FileId& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime);
}

// Connections of closed databases, kept for the next open of the same file:
// opening a connection and preparing its statements again cost more than
// most calls made on a database.  One is handed out again only while its
// path still names the file it was opened on; and none of them ever removes
// a file by its path when it closes, since by then the path may name
// another database whose log that would be.
struct Idle {
  std::string path;
  FileId id;
  sqlite3* conn;
  bool indexed;  // its file had the objects index (Db::indexed)
};
constexpr size_t kIdleConns = 8;

struct IdleSet {
  std::mutex mu;
  std::vector<Idle> conns;  // oldest first
  pid_t owner = 0;
  // A copy of the process made by fork must not use its parent's
  // connections: they are left alone, never closed, there.
  void check_owner() {
    const pid_t me = notes_srv::self_pid();
    if (owner == me) return;
    conns.clear();
    owner = me;
  }
};

IdleSet& idle() {
  static IdleSet* s = new IdleSet;  // outlives every handle, also at exit
  return *s;
}

void keep_log_files(sqlite3* c) {
  int on = 1;
  sqlite3_file_control(c, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
}

// The log is copied into the database once this many of its frames are
// not yet copied, by a large commit, so that whoever appends the pages
// pays for copying them: a small update (a scanner's release of a mail)
// after large deposits does not copy the deposits, also where its few
// frames take the log across the mark.  Only where the log holds twice as
// many not copied, and so no large commit came, does any commit copy it.
// A copy held up by a reader is tried again at that connection's next
// commits until it is whole.
constexpr int kCheckpointFrames = 4096;
constexpr int kLargeCommitFrames = 32;
constexpr int kCatchUpPasses = 5;
// In a router mailbox, where every mail deposited is read right after (by
// the scanner, by the router), a commit of an object's worth of frames
// also copies, right after it, what the log holds not yet copied, its own
// pages with it, so that they are in the database by the time a reader
// comes for them: a page the log's index counts as copied is read from the
// database file, which is mapped and used in place, while a page still in
// the log is copied into the reader's cache first and then again into its
// buffer.  The writer that appended the pages pays for it.  No start of the
// log again and no wait for readers comes with it (the next writer starts
// the log again itself once all of it is copied and no reader is in it); a
// copy held up by a reader is tried a few times a moment apart, for its
// own frames only.  Elsewhere (a mail file the router delivers to, read
// later if at all) each such copy would be a sync of the database for no
// reader.
constexpr int kObjectCommitFrames = 128;
int g_mailbox_tag;  // the log hook's argument on a router mailbox's connections

std::mutex g_checkpoint_mu;
std::set<sqlite3*> g_checkpoint_due;

// The last frame committed to the connection's log, -1 where unknown.
long long log_end(sqlite3* c) {
  unsigned char h[kLogHeaderBytes];
  if (!notes_vfs_log_header(c, h)) return -1;
  uint32_t frames = 0;
  std::memcpy(&frames, h + 16, sizeof frames);
  return frames;
}

int checkpoint_on_commit(void* mailbox, sqlite3* c, const char* name, int frames) {
  const long long mine = notes_vfs_take_log_frames();
  // Still inside the commit's call: it returns with the error of a log
  // write-out that failed.
  if (int failed = notes_vfs_commit_done(c, name)) return failed;
  bool retry;
  {
    std::lock_guard<std::mutex> g(g_checkpoint_mu);
    retry = g_checkpoint_due.count(c) != 0;
  }
  // Where the index tells nothing, the commit that took the log across a
  // multiple of the mark copies it.
  const long long copied_before = notes_vfs_log_copied(c);
  const long long before = frames > mine ? frames - mine : 0;
  const long long behind_by = copied_before < 0 ? -1 : std::max(0LL, frames - copied_before);
  const bool starts =
      behind_by < 0 ? frames >= kCheckpointFrames && before / kCheckpointFrames != frames / kCheckpointFrames
                    : !retry && behind_by >= (mine >= kLargeCommitFrames ? 1LL : 2LL) * kCheckpointFrames;
  const bool object = mailbox && mine >= kObjectCommitFrames && copied_before >= 0 && copied_before < frames;
  if (!starts && !retry && !object) return SQLITE_OK;
  // The copy runs beside other writers, without their lock; it stops short
  // of the end where a reader still reads an older version, or where others
  // appended while it ran: at the commit that starts it a few more passes
  // a moment apart catch up (each copies only what is left), at the
  // later commits of a copy still short one each.
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(c, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  auto behind = [&] { return copied < log || log_end(c) > log; };
  for (int pass = 0; starts && rc == SQLITE_OK && behind() && pass < kCatchUpPasses; ++pass) {
    usleep(200);
    rc = sqlite3_wal_checkpoint_v2(c, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  }
  // A log shorter than this commit left it was started again: all of it copied.
  auto own_behind = [&] { return copied < std::min(frames, log); };
  for (int pass = 0; !starts && object && rc == SQLITE_OK && own_behind() && pass < kCatchUpPasses; ++pass) {
    usleep(200);
    rc = sqlite3_wal_checkpoint_v2(c, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  }
  if (!starts && !retry) return SQLITE_OK;
  // Once all of it is in the database the next writer starts the log again
  // at its head, over blocks it already has, but only if no reader still
  // reads frames of it then.  Readers of a large log come and go all the
  // time (a scanner reading an object); the next commit appends instead,
  // and the log grows on to the next copy, each commit extending the file,
  // whose sync then writes its new size and blocks too.  So the writer that
  // copied it holds off other writers a moment and waits for the readers
  // in the log to finish (new ones read the database alone), unless
  // another writer is appending already.  A log grown past its limit is cut
  // by the writer that grew it, rather than by whichever writer starts it
  // again next: cutting it frees every page past the limit.
  if (rc == SQLITE_OK && !behind() && log > 0) {
    struct stat st {};
    const char* file = sqlite3_db_filename(c, name);
    const bool over = file && stat((std::string(file) + "-wal").c_str(), &st) == 0 && st.st_size > kLogLimit;
    sqlite3_busy_handler(c, wait_for_readers, nullptr);
    rc = sqlite3_wal_checkpoint_v2(c, name, over ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART, &log,
                                   &copied);
    wait_for_locks(c);
  }
  std::lock_guard<std::mutex> g(g_checkpoint_mu);
  if (rc == SQLITE_OK && copied >= log) g_checkpoint_due.erase(c);
  else g_checkpoint_due.insert(c);
  return SQLITE_OK;
}

void close_conn(sqlite3* c) {
  held_read_end(c);
  {
    std::lock_guard<std::mutex> g(g_checkpoint_mu);
    g_checkpoint_due.erase(c);
  }
  stmt_drop_all(c);
  sqlite3_close_v2(c);
}

// Takes out a kept connection to the file `id` describes; closes those kept
// for that path that are on another file (or another log index).  The file may have been written
// since, through the log (the connection notices that itself) or around it:
// then the pages it holds are dropped and read again.
sqlite3* idle_take(const std::string& path, const FileId* id, bool* indexed = nullptr) {
  sqlite3* found = nullptr;
  bool changed = false;
  std::vector<sqlite3*> stale;
  {
    IdleSet& s = idle();
    std::lock_guard<std::mutex> g(s.mu);
    s.check_owner();
    for (size_t i = s.conns.size(); i-- > 0;) {
      Idle& e = s.conns[i];
      if (e.path != path) continue;
      if (!found && id && same_file(e.id, *id)) {
        found = e.conn;
        if (indexed) *indexed = e.indexed;
        changed = !unchanged(e.id, *id);
      } else {
        stale.push_back(e.conn);
      }
      s.conns.erase(s.conns.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (sqlite3* c : stale) close_conn(c);
  if (found && changed) sqlite3_db_release_memory(found);
  return found;
}

// Whether the connection's log holds no page: the file alone is whole.
bool log_empty(sqlite3* c) {
  unsigned char h[kLogHeaderBytes];
  if (!notes_vfs_log_header(c, h)) return false;
  uint32_t frames = 0;
  std::memcpy(&frames, h + 16, sizeof frames);  // the header's last valid frame
  return frames == 0;
}

// Puts a closed database's connection aside while another connection has
// the file open (closing would not fold the log into the file then
// either), else closes it: a database closed by all is whole in its file.
// One whose log is empty is also kept: the file is whole already, and a
// database only read (a lookup per mail) is opened again without a new
// connection, its schema read and its log and index made and removed; but
// not one on a file still without the objects index, which only a new
// connection's open adds.
// It is kept with the file as it was when the database was opened (`file`):
// the next open hands it out only while the path names that file and its
// index, and drops its pages where the file changed since; a path that
// names another file by then closes it there.  Only a connection closed
// now looks whether the path still names its file: closing removes a log
// by its path.
void idle_put(const std::string& path, const FileId& file, sqlite3* c, bool indexed) {
  if (path.empty() || !sqlite3_get_autocommit(c)) return close_conn(c);
  // One kept per path: one kept before must not count as another user.
  idle_take(path, nullptr);
  const int shared = notes_vfs_shared(c);
  if (shared != 1 && !(shared == 0 && indexed && log_empty(c))) {
    FileId now;
    if (!file_id(path, &now) || now.dev != file.dev || now.ino != file.ino)
      keep_log_files(c);  // the path names another file now
    return close_conn(c);
  }
  keep_log_files(c);
  sqlite3* evicted = nullptr;
  {
    IdleSet& s = idle();
    std::lock_guard<std::mutex> g(s.mu);
    s.check_owner();
    if (s.conns.size() >= kIdleConns) {
      evicted = s.conns.front().conn;
      s.conns.erase(s.conns.begin());
    }
    s.conns.push_back(Idle{path, file, c, indexed});
  }
  if (evicted) close_conn(evicted);
}

}  // namespace

namespace {
constexpr size_t kStmtsPerConn = 64;
// Looked up by the statement's text without copying it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
};
// A connection's prepared statements by their text; one in use is kept
// with its entry, so taking and giving it back allocates nothing.
struct Prepared {
  sqlite3_stmt* s = nullptr;
  bool busy = false;
};
using StmtMap = std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>>;
std::mutex g_stmt_mu;
std::unordered_map<sqlite3*, StmtMap> g_stmts;
}  // namespace

// ---- reads held from one note open to the next ----
//
// Each read of its own takes the log's read lock and lets it go again (two
// lock calls and a size check).  While a thread walks a list of notes, one
// read is kept from a note open to the next for as long as it sees what a
// read begun anew would see: the log index's header is the same as when it
// began, so that nothing was committed since, by anyone.  Anything else
// done on the connection ends it first, unless it only reads and nothing
// was committed since; so does the end of the walk, so that no read is
// left held while the thread is busy elsewhere or waits.
namespace {
struct Held {
  unsigned char header[kLogHeaderBytes];
  std::thread::id owner;
  DBHANDLE db;
  // The notes and the items read in this read (held_rows): each statement
  // stands on the first row of a note after `from` (row) or has none left;
  // no note in between has a row there.
  struct Rows {
    sqlite3_stmt* s = nullptr;
    sqlite3_int64 from = -1;  // -1: nothing read yet
    bool row = false;
  } rows[2];
};
constexpr const char* kHeldRows[2] = {
    "SELECT id, unid, class, flags, seq, seqtime, modified, added, revision FROM notes WHERE id>=? ORDER BY id",
    "SELECT note, name, flags, value, ord FROM items WHERE note>=? ORDER BY note, ord"};
std::mutex g_held_mu;
std::unordered_map<sqlite3*, Held> g_held;
std::atomic<int> g_held_count{0};
thread_local int t_walks = 0;          // depth of the walks this thread is in
thread_local bool t_note_open = false; // inside note_load's reads
thread_local std::vector<sqlite3*> t_held;  // held by this thread's walk

bool held_current(const Held& h, sqlite3* c) {
  unsigned char now[kLogHeaderBytes];
  return h.owner == std::this_thread::get_id() && notes_vfs_log_header(c, now) &&
         std::memcmp(now, h.header, sizeof now) == 0;
}

// Ends the held read on c: all, or only when it is no longer current.
void held_end(sqlite3* c, bool unless_current) {
  if (g_held_count.load(std::memory_order_relaxed) == 0) return;
  sqlite3_stmt* rows[2] = {nullptr, nullptr};
  {
    std::lock_guard<std::mutex> g(g_held_mu);
    auto it = g_held.find(c);
    if (it == g_held.end()) return;
    if (unless_current && held_current(it->second, c)) return;
    for (int i = 0; i < 2; ++i) rows[i] = it->second.rows[i].s;
    g_held.erase(it);
    g_held_count.fetch_sub(1, std::memory_order_relaxed);
  }
  // Its statements first: one still reading would keep the read.
  for (int i = 0; i < 2; ++i)
    if (rows[i]) stmt_give_back(c, kHeldRows[i], rows[i]);
  // A read alone: its end cannot fail, and statements still reading (none
  // are, between calls) would keep their own read to their end.
  sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
}
}  // namespace

void held_read_end(sqlite3* c) { held_end(c, false); }

bool held_rows(sqlite3* c, HeldRows which, NOTEID id, HeldRow row, void* ctx, STATUS* status) {
  *status = NOERROR;
  if (g_held_count.load(std::memory_order_relaxed) == 0) return false;
  Held* held = nullptr;
  {
    std::lock_guard<std::mutex> g(g_held_mu);
    auto it = g_held.find(c);
    if (it == g_held.end() || it->second.owner != std::this_thread::get_id()) return false;
    // Stays where it is: only this thread, under the database's lock, ends it.
    held = &it->second;
  }
  const int k = which == HeldRows::Notes ? 0 : 1;
  Held::Rows* h = &held->rows[k];
  if (!h->s) {
    int rc = SQLITE_OK;
    h->s = stmt_take(c, kHeldRows[k], &rc);
    if (!h->s) return false;
    h->row = false;
    h->from = -1;
  }
  sqlite3_stmt* s = h->s;
  const sqlite3_int64 want = id;
  auto forget = [&]() {
    sqlite3_reset(s);
    h->row = false;
    h->from = -1;
  };
  bool known = h->from >= 0 && want >= h->from && (!h->row || want <= sqlite3_column_int64(s, 0));
  if (!known) {
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, want);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      forget();
      *status = sql_status(rc);
      return true;
    }
    h->row = rc == SQLITE_ROW;
    h->from = want;
  }
  while (h->row && sqlite3_column_int64(s, 0) == want) {
    if (STATUS e = row(ctx, s, 1)) {
      // The rest of this note's rows are not read: the next open searches.
      forget();
      *status = e;
      return true;
    }
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      forget();
      *status = sql_status(rc);
      return true;
    }
    h->row = rc == SQLITE_ROW;
  }
  h->from = want + 1;
  return true;
}
void held_read_check(sqlite3* c) { held_end(c, true); }

HeldReadScope::HeldReadScope(Db* db, DBHANDLE h) : conn(db->conn) {
  held_end(conn, true);
  t_note_open = true;
  if (t_walks == 0 || !sqlite3_get_autocommit(conn)) return;  // kept, or the caller's own transaction
  // A statement of the caller still on its row (a lookup by universal id)
  // began its read before the header below: held, that older view would
  // pass for the newer one.
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn, nullptr); s; s = sqlite3_next_stmt(conn, s))
    if (sqlite3_stmt_busy(s)) return;
  Held held{};
  // Taken before the read begins: a commit in between makes it differ
  // from the read's own view, which ends the read at the next check.
  if (!notes_vfs_log_header(conn, held.header)) return;
  if (sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  held.owner = std::this_thread::get_id();
  held.db = h;
  {
    std::lock_guard<std::mutex> g(g_held_mu);
    g_held[conn] = held;
    g_held_count.fetch_add(1, std::memory_order_relaxed);
  }
  t_held.push_back(conn);
}

HeldReadScope::~HeldReadScope() { t_note_open = false; }

NoteWalk::NoteWalk() { ++t_walks; }

NoteWalk::~NoteWalk() {
  if (--t_walks > 0) return;
  std::vector<sqlite3*> held;
  held.swap(t_held);
  for (sqlite3* c : held) {
    DBHANDLE h = 0;
    {
      std::lock_guard<std::mutex> g(g_held_mu);
      auto it = g_held.find(c);
      if (it == g_held.end() || it->second.owner != std::this_thread::get_id()) continue;
      h = it->second.db;
    }
    // Ended under its database's lock: another thread may use it.
    Db* db = db_get(h);
    if (!db || db->conn != c) continue;
    std::lock_guard<std::recursive_mutex> g(db->mu);
    held_end(c, false);
  }
}

namespace {
sqlite3_stmt* stmt_find(sqlite3* c, const char* sql, int* rc) {
  {
    std::lock_guard<std::mutex> g(g_stmt_mu);
    auto conn = g_stmts.find(c);
    if (conn != g_stmts.end()) {
      auto it = conn->second.find(std::string_view(sql));
      if (it != conn->second.end() && !it->second.busy) {
        it->second.busy = true;
        *rc = SQLITE_OK;
        return it->second.s;
      }
    }
  }
  sqlite3_stmt* s = nullptr;
  *rc = sqlite3_prepare_v3(c, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (s) {
    std::lock_guard<std::mutex> g(g_stmt_mu);
    g_stmts.try_emplace(c);  // known from now on, until the connection closes
  }
  return s;
}
}  // namespace

sqlite3_stmt* stmt_take(sqlite3* c, const char* sql, int* rc) {
  sqlite3_stmt* s = stmt_find(c, sql, rc);
  // A held read serves what only reads while nothing was committed since;
  // a write ends it, or it would be left inside that read's transaction.
  if (!t_note_open && g_held_count.load(std::memory_order_relaxed) != 0)
    held_end(c, !s || sqlite3_stmt_readonly(s));
  return s;
}

void stmt_give_back(sqlite3* c, const char* sql, sqlite3_stmt* s) {
  if (!s) return;
  // A reset ends the statement's read of the database at once, as finalising did.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  {
    std::lock_guard<std::mutex> g(g_stmt_mu);
    auto conn = g_stmts.find(c);
    if (conn == g_stmts.end()) {
      // Its connection was closed while it ran: nothing may keep it.
    } else if (auto it = conn->second.find(std::string_view(sql)); it != conn->second.end()) {
      if (it->second.s == s) {
        it->second.busy = false;
        return;
      }
      // A second one of the same text, prepared while the first was in use.
    } else if (conn->second.size() < kStmtsPerConn) {
      conn->second.emplace(sql, Prepared{s, false});
      return;
    }
  }
  sqlite3_finalize(s);
}

void stmt_drop_all(sqlite3* c) {
  StmtMap known;
  {
    std::lock_guard<std::mutex> g(g_stmt_mu);
    auto it = g_stmts.find(c);
    if (it == g_stmts.end()) return;
    known.swap(it->second);
    g_stmts.erase(it);
  }
  // One still in use is finalised by its user, as one not yet given back.
  for (auto& [sql, p] : known)
    if (!p.busy) sqlite3_finalize(p.s);
}

Db::~Db() {
  if (conn) held_read_end(conn);
  if (conn && opened)
    idle_put(full_path, file, conn, indexed);
  else if (conn)
    close_conn(conn);
}

void db_idle_close_all() {
  std::vector<Idle> all;
  {
    IdleSet& s = idle();
    std::lock_guard<std::mutex> g(s.mu);
    s.check_owner();
    all.swap(s.conns);
  }
  for (Idle& e : all) close_conn(e.conn);
}

Db* db_get(DHANDLE h) { return handle_as<Db>(h, Kind::Db); }

STATUS sql_status(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return NOERROR;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERR_DB_BUSY;
    case SQLITE_NOMEM:
      return ERR_MEMORY;
    case SQLITE_NOTADB:
      return ERR_NOT_NSF;
    case SQLITE_CORRUPT:
      return ERR_DBCORRUPT;
    case SQLITE_READONLY:
      return ERR_READONLY;
    case SQLITE_CANTOPEN:
      return ERR_NOEXIST;
    case SQLITE_FULL:
    case SQLITE_IOERR:
      return ERR_FILE_IO;
    default:
      return ERR_DBCORRUPT;
  }
}

STATUS db_exec(Db* db, const char* sql) {
  held_read_end(db->conn);
  char* err = nullptr;
  int rc = sqlite3_exec(db->conn, sql, nullptr, nullptr, &err);
  sqlite3_free(err);
  return sql_status(rc);
}

namespace {
// One statement of a transaction's frame, prepared once per connection.
STATUS run_once(Db* db, const char* sql) {
  Stmt st(db->conn, sql);
  if (!st.ok()) return db_exec(db, sql);
  return sql_status(st.step());
}
}  // namespace

STATUS Txn::begin(bool immediate) {
  held_read_end(db->conn);
  nested = !sqlite3_get_autocommit(db->conn);
  return run_once(db, nested ? "SAVEPOINT api_call" : immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

STATUS Txn::commit() { return run_once(db, nested ? "RELEASE api_call" : "COMMIT"); }

void Txn::rollback() {
  if (nested) {
    db_exec(db, "ROLLBACK TO api_call");
    db_exec(db, "RELEASE api_call");
  } else {
    db_exec(db, "ROLLBACK");
  }
}

std::string db_info_get(Db* db, const char* key, bool* found) {
  if (found) *found = false;
  Stmt st(db->conn, "SELECT value FROM dbinfo WHERE key=?");
  if (!st.ok()) return std::string();
  st.bind_text(1, key);
  if (st.step() == SQLITE_ROW) {
    if (found) *found = true;
    return st.col_blob(0);
  }
  return std::string();
}

STATUS db_info_set(Db* db, const char* key, std::string_view value) {
  // A key already there keeps its row: its value changes in place, and the
  // key's index is not written (replacing the row wrote both, on every
  // note update: the modified time).
  Stmt st(db->conn, "INSERT INTO dbinfo(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!st.ok()) return sql_status(st.rc);
  st.bind_text(1, key).bind_blob(2, value.data(), value.size());
  return sql_status(st.step());
}

TIMEDATE db_next_modified(Db* db) {
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  bool found = false;
  TIMEDATE last = td_from_blob(db_info_get(db, "modified", &found));
  if (found && TimeDateCollate(&now, &last) <= 0) {
    now = last;
    TimeDateAdjust(&now, 0, 0, 0, 0, 0, 0);
    now.Innards[0] += 1;  // one hundredth later
    if (now.Innards[0] >= TICKS_IN_DAY) {
      now.Innards[0] = 0;
      now.Innards[1] += 1;
    }
  }
  db_info_set(db, "modified", td_blob(now));
  return now;
}

// A new database's id: its creation time, one tick past the last id this
// process gave, so that databases made in one tick are still told apart.
TIMEDATE new_db_id() {
  static std::mutex mu;
  static TIMEDATE last{};
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  std::lock_guard<std::mutex> g(mu);
  if (now.Innards[1] == last.Innards[1] && now.Innards[0] <= last.Innards[0] && last.Innards[0] + 1 < 8640000u)
    now.Innards[0] = last.Innards[0] + 1;
  last = now;
  return now;
}

TIMEDATE random_td() {
  TIMEDATE t;
  uint64_t r = rng()();
  t.Innards[0] = static_cast<DWORD>(r);
  t.Innards[1] = static_cast<DWORD>(r >> 32);
  return t;
}

}  // namespace notes

using namespace notes;

namespace {

// Why an existing file's first read failed: a database file shorter than its
// header says it is (cut short) is a damaged database; any other is taken
// as no database at all.
STATUS unreadable(Db* db, int rc, STATUS otherwise) {
  rc &= 0xFF;
  if (rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB) return otherwise;
  const char* path = sqlite3_db_filename(db->conn, "main");
  unsigned char head[100] = {0};
  size_t n = 0;
  struct stat st {};
  if (FILE* f = path ? std::fopen(path, "rb") : nullptr) {
    n = std::fread(head, 1, sizeof head, f);
    if (fstat(fileno(f), &st) != 0) n = 0;
    std::fclose(f);
  }
  if (n != sizeof head || std::memcmp(head, "SQLite format 3", 16) != 0) return otherwise;
  auto be32 = [&](int at) {
    return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8 | head[at + 3];
  };
  uint32_t page = uint32_t(head[16]) << 8 | head[17];
  if (page == 1) page = 65536;
  bool pageValid = page >= 512 && (page & (page - 1)) == 0;
  // The size in pages counts only while the change counter matches.
  uint32_t pages = be32(24) == be32(92) ? be32(28) : 0;
  if (pageValid && pages && uint64_t(pages) * page > uint64_t(st.st_size)) return ERR_DBCORRUPT;
  return otherwise;
}

// Every update of a note looks for the objects the note owns: without an
// index on their note that is a search of the whole objects table.  A file
// made before the index gets it at its first open that may write; one this
// process may not write, or whose write lock another connection holds just
// then, opens without it (its searches are only slower) and gets it at a
// later open.  True when the file has it.
bool add_objects_index(Db* db) {
  if (sqlite3_db_readonly(db->conn, "main") != 0) return false;
  int missing = 0;
  auto count = [](void* p, int, char** v, char**) {
    *static_cast<int*>(p) = v[0] && std::strcmp(v[0], "0") == 0;
    return 0;
  };
  if (sqlite3_exec(db->conn, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='objects_note'", count,
                   &missing, nullptr) != SQLITE_OK)
    return false;
  if (!missing) return true;
  sqlite3_busy_handler(db->conn, nullptr, nullptr);  // no wait for another writer
  bool added = false;
  if (db_exec(db, "BEGIN IMMEDIATE") == NOERROR) {
    added = db_exec(db, "CREATE INDEX IF NOT EXISTS objects_note ON objects(note)") == NOERROR &&
            db_exec(db, "COMMIT") == NOERROR;
    if (!added && !sqlite3_get_autocommit(db->conn)) db_exec(db, "ROLLBACK");
  }
  wait_for_locks(db->conn);
  return added;
}

STATUS init_schema(Db* db, bool fresh) {
  if (!fresh) {
    // An existing file must be one of ours before anything is written to
    // it: setting the journal mode turns an empty file into a database.
    Stmt st(db->conn, "SELECT value FROM dbinfo WHERE key='replica'");
    if (!st.ok()) return unreadable(db, sqlite3_errcode(db->conn), ERR_NOT_NSF);
    int rc = st.step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERR_NOT_NSF : unreadable(db, rc, sql_status(rc));
  }
  STATUS s = db_exec(db, "PRAGMA journal_mode=WAL");
  if (s) return s;
  db_exec(db, "PRAGMA synchronous=FULL");
  notes_vfs_take_log_frames();  // what this thread wrote before is not this connection's
  const char* file = sqlite3_db_filename(db->conn, "main");
  sqlite3_wal_hook(db->conn, checkpoint_on_commit, file && notes_srv::router_mailbox(file) ? &g_mailbox_tag : nullptr);
  if (fresh) {
    if ((s = db_exec(db, "BEGIN IMMEDIATE"))) return s;
    if ((s = db_exec(db, kSchema))) {
      db_exec(db, "ROLLBACK");
      return s;
    }
    TIMEDATE now;
    OSCurrentTIMEDATE(&now);
    TIMEDATE rid = random_td();
    rid.Innards[1] = (rid.Innards[1] & 0x00FFFFFF) | 0x80000000u;
    db_info_set(db, "replica", td_blob(rid));
    db_info_set(db, "dbid", td_blob(new_db_id()));
    db_info_set(db, "modified", td_blob(now));
    db_info_set(db, "nonmodified", td_blob(now));
    db_info_set(db, "nextid", "4");
    if ((s = db_exec(db, "COMMIT"))) {
      db_exec(db, "ROLLBACK");
      return s;
    }
    db->indexed = true;
    return NOERROR;
  }
  db->indexed = add_objects_index(db);
  return NOERROR;
}

}  // namespace

extern "C" {

STATUS NSFDbOpen(const char* PathName, DBHANDLE* rethDB) {
  if (!rethDB) return ERR_BAD_PARAM;
  *rethDB = 0;
  ensure_init();
  std::string full, canon;
  STATUS s = resolve(PathName, full, canon);
  if (s) return s;
  auto db = std::make_unique<Db>();
  db->full_path = full;
  db->canonical = canon;
  FileId id;
  if (!file_id(full, &id)) {
    idle_take(full, nullptr);
    return ERR_NOEXIST;
  }
  db->file = id;
  db->conn = idle_take(full, &id, &db->indexed);
  if (!db->conn) {
    if ((s = open_conn(full, false, &db->conn))) return s;
    if ((s = init_schema(db.get(), false))) return s;
  }
  db->opened = true;
  DHANDLE h = handle_add(std::move(db));
  if (!h) return ERR_NO_MORE_HANDLES;
  *rethDB = h;
  return NOERROR;
}

STATUS NSFDbOpenExtended(const char* PathName, WORD, DHANDLE, TIMEDATE*, DBHANDLE* rethDB, TIMEDATE* retData,
                         TIMEDATE* retNonData) {
  STATUS s = NSFDbOpen(PathName, rethDB);
  if (s) return s;
  return NSFDbModifiedTime(*rethDB, retData, retNonData);
}

STATUS NSFDbClose(DBHANDLE hDB) {
  if (!db_get(hDB)) return ERR_INVALID_HANDLE;
  notes_after_batch(hDB, ERR_CANCELLED);  // a batch left open is undone
  handle_take(hDB);
  return NOERROR;
}

STATUS NSFDbCloseSession(DBHANDLE hDB) { return NSFDbClose(hDB); }

STATUS NotesSimDbBatchBegin(DBHANDLE hDB) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  held_read_end(db->conn);
  if (!sqlite3_get_autocommit(db->conn)) return ERR_BAD_PARAM;
  const STATUS s = db_exec(db, "BEGIN IMMEDIATE");
  if (!s) {
    db->batch = batch_serial_next();
    db->batch_notes.clear();
  }
  return s;
}

STATUS NotesSimDbBatchEnd(DBHANDLE hDB, BOOL Commit) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  STATUS s;
  {
    std::lock_guard<std::recursive_mutex> g(db->mu);
    // No transaction: none begun, or one a failure inside it undid.
    if (sqlite3_get_autocommit(db->conn)) {
      s = ERR_BAD_PARAM;
    } else {
      s = Commit ? db_exec(db, "COMMIT") : db_exec(db, "ROLLBACK");
      if (s && !sqlite3_get_autocommit(db->conn)) db_exec(db, "ROLLBACK");
    }
  }
  // The batch's updates are told as done only once they are on disk.
  notes_after_batch(hDB, Commit && !s ? NOERROR : s && s != ERR_BAD_PARAM ? s : ERR_CANCELLED);
  return s;
}

STATUS NSFDbCreate(const char* PathName, USHORT, BOOL ForceCreation) {
  ensure_init();
  std::string full, canon;
  STATUS s = resolve(PathName, full, canon);
  if (s) return s;
  if (file_exists(full)) {
    if (!ForceCreation) return ERR_EXISTS;
    idle_take(full, nullptr);
    ::unlink(full.c_str());
    ::unlink((full + "-wal").c_str());
    ::unlink((full + "-shm").c_str());
  }
  // Folders on the way are made as the server does, each on disk (its
  // entry in the folder above) before anything goes into it.
  std::string folder;
  for (size_t k = full.find('/', 1); k != std::string::npos; k = full.find('/', k + 1)) {
    std::string made = full.substr(0, k);
    if (::mkdir(made.c_str(), 0755) == 0 && !sync_folder(folder.empty() ? "/" : folder)) return ERR_FILE_IO;
    folder = std::move(made);
  }
  Db db;
  if ((s = open_conn(full, true, &db.conn))) return s;
  FileId id;
  if (file_id(full, &id)) {
    db.full_path = full;
    db.file = id;
  }
  s = init_schema(&db, true);
  db.opened = s == NOERROR;
  // The new file and its log are found after a power cut once their
  // entries in the folder are on disk: a mail put into the database right
  // after depends on it.
  file_sync_trace("created", full);
  if (!s && !sync_folder(folder.empty() ? "/" : folder)) s = ERR_FILE_IO;
  return s;
}

STATUS NSFDbDelete(const char* PathName) {
  std::string full, canon;
  STATUS s = resolve(PathName, full, canon);
  if (s) return s;
  idle_take(full, nullptr);
  if (::unlink(full.c_str()) != 0) return ERR_NOEXIST;
  ::unlink((full + "-wal").c_str());
  ::unlink((full + "-shm").c_str());
  // Until the folder is on disk a power cut can bring the database back.
  return sync_folder(folder_of(full)) ? NOERROR : ERR_FILE_IO;
}

STATUS NSFDbPathGet(DBHANDLE hDB, char* retCanonical, char* retExpanded) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (retCanonical) copy_out(db->canonical, retCanonical, MAXPATH);
  if (retExpanded) copy_out(db->full_path, retExpanded, MAXPATH);
  return NOERROR;
}

STATUS NSFDbModifiedTime(DBHANDLE hDB, TIMEDATE* retData, TIMEDATE* retNonData) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  if (retData) *retData = td_from_blob(db_info_get(db, "modified"));
  if (retNonData) *retNonData = td_from_blob(db_info_get(db, "nonmodified"));
  return NOERROR;
}

STATUS NSFDbQuotaGet(const char* Filename, DBQUOTAINFO* q) {
  if (!q) return ERR_BAD_PARAM;
  DBHANDLE h;
  STATUS s = NSFDbOpen(Filename, &h);
  if (s) return s;
  Db* db = db_get(h);
  std::memset(q, 0, sizeof *q);
  {
    std::lock_guard<std::recursive_mutex> g(db->mu);
    q->WarningThreshold = static_cast<DWORD>(std::atol(db_info_get(db, "quota_warn").c_str()));
    q->SizeLimit = static_cast<DWORD>(std::atol(db_info_get(db, "quota_limit").c_str()));
    struct stat st;
    uint64_t size = 0;
    if (::stat(db->full_path.c_str(), &st) == 0) size += st.st_size;
    if (::stat((db->full_path + "-wal").c_str(), &st) == 0) size += st.st_size;
    q->CurrentDbSize = static_cast<DWORD>((size + 1023) / 1024);
    q->MaxDbSize = 64u * 1024 * 1024;
  }
  NSFDbClose(h);
  return NOERROR;
}

STATUS NSFDbQuotaSet(const char* Filename, DWORD warn, DWORD limit) {
  DBHANDLE h;
  STATUS s = NSFDbOpen(Filename, &h);
  if (s) return s;
  Db* db = db_get(h);
  {
    std::lock_guard<std::recursive_mutex> g(db->mu);
    s = db_info_set(db, "quota_warn", std::to_string(warn));
    if (!s) s = db_info_set(db, "quota_limit", std::to_string(limit));
  }
  NSFDbClose(h);
  return s;
}

STATUS NSFDbReplicaInfoGet(DBHANDLE hDB, DBREPLICAINFO* r) {
  Db* db = db_get(hDB);
  if (!db || !r) return db ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  std::memset(r, 0, sizeof *r);
  r->ID = td_from_blob(db_info_get(db, "replica"));
  r->CutoffInterval = 90;
  return NOERROR;
}

STATUS NSFDbIDGet(DBHANDLE hDB, DBID* r) {
  Db* db = db_get(hDB);
  if (!db || !r) return db ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  *r = td_from_blob(db_info_get(db, "dbid"));
  return NOERROR;
}

STATUS NSFDbGetBuildVersion(DBHANDLE hDB, WORD* r) {
  if (!db_get(hDB) || !r) return db_get(hDB) ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  bool found = false;
  std::string v = data_ini_get("DomsimBuildVersion", &found);
  long b = found ? std::strtol(v.c_str(), nullptr, 10) : 0;
  *r = static_cast<WORD>(b > 0 && b < 65536 ? b : 166);
  return NOERROR;
}

STATUS NSFDbInfoGet(DBHANDLE hDB, char* r) {
  Db* db = db_get(hDB);
  if (!db || !r) return db ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  copy_out(db_info_get(db, "title"), r, 128);
  return NOERROR;
}

STATUS NSFDbInfoSet(DBHANDLE hDB, const char* b) {
  Db* db = db_get(hDB);
  if (!db || !b) return db ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  return db_info_set(db, "title", std::string(b, strnlen(b, 128)));
}

// A note's information from the row a statement stands on: unid, seq,
// seqtime, modified and class from column `at` on.
static void note_info_from(Stmt& st, int at, ORIGINATORID* oid, TIMEDATE* mod, WORD* cls) {
  if (oid) {
    std::string u = st.col_blob(at);
    std::memset(oid, 0, sizeof *oid);
    if (u.size() == sizeof(UNID)) std::memcpy(oid, u.data(), sizeof(UNID));
    oid->Sequence = static_cast<DWORD>(st.col_int(at + 1));
    oid->SequenceTime = td_from_blob(st.col_blob(at + 2));
  }
  if (mod) *mod = td_from_blob(st.col_blob(at + 3));
  if (cls) *cls = static_cast<WORD>(st.col_int(at + 4));
}

STATUS NSFDbGetNoteInfo(DBHANDLE hDB, NOTEID id, ORIGINATORID* oid, TIMEDATE* mod, WORD* cls) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  Stmt st(db->conn, "SELECT unid, seq, seqtime, modified, class FROM notes WHERE id=?");
  if (!st.ok()) return sql_status(st.rc);
  st.bind(1, id);
  int rc = st.step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERR_NOTE_NOT_FOUND : sql_status(rc);
  note_info_from(st, 0, oid, mod, cls);
  return NOERROR;
}

STATUS NSFDbGetNoteInfoByUNID(DBHANDLE hDB, const UNID* unid, NOTEID* rid, ORIGINATORID* oid, TIMEDATE* mod,
                              WORD* cls) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (!unid) return ERR_BAD_PARAM;
  // One read of the row: the id and the rest as they stood together.
  std::lock_guard<std::recursive_mutex> g(db->mu);
  Stmt st(db->conn, "SELECT id, unid, seq, seqtime, modified, class FROM notes WHERE unid=?");
  if (!st.ok()) return sql_status(st.rc);
  st.bind_blob(1, unid, sizeof(UNID));
  int rc = st.step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERR_NOTE_NOT_FOUND : sql_status(rc);
  if (rid) *rid = static_cast<NOTEID>(st.col_int(0));
  note_info_from(st, 1, oid, mod, cls);
  return NOERROR;
}

STATUS NSFDbGetSpecialNoteID(DBHANDLE hDB, WORD Index, NOTEID* r) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (!r) return ERR_BAD_PARAM;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  WORD cls = Index & 0x7FFF;
  {
    Stmt st(db->conn, "SELECT note FROM special WHERE idx=?");
    if (!st.ok()) return sql_status(st.rc);
    st.bind(1, cls);
    if (st.step() == SQLITE_ROW) {
      *r = static_cast<NOTEID>(st.col_int(0));
      return NOERROR;
    }
  }
  // Otherwise the first note of that class.
  Stmt st(db->conn, "SELECT id FROM notes WHERE class=? ORDER BY id LIMIT 1");
  if (!st.ok()) return sql_status(st.rc);
  st.bind(1, cls);
  if (st.step() == SQLITE_ROW) {
    *r = static_cast<NOTEID>(st.col_int(0));
    return NOERROR;
  }
  return ERR_NOTE_NOT_FOUND;
}

STATUS NSFDbSetSpecialNoteID(DBHANDLE hDB, WORD Index, NOTEID id) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  Stmt st(db->conn, "INSERT OR REPLACE INTO special(idx, note) VALUES(?, ?)");
  if (!st.ok()) return sql_status(st.rc);
  st.bind(1, Index & 0x7FFF).bind(2, id);
  return sql_status(st.step());
}

STATUS NSFDbCopyNote(DBHANDLE hSrcDB, DBID*, DBID*, NOTEID SrcNoteID, DBHANDLE hDstDB, DBID*, DBID*,
                     NOTEID* retDstNoteID, WORD* retNoteClass) {
  NOTEHANDLE hn;
  STATUS s = NSFNoteOpen(hSrcDB, SrcNoteID, 0, &hn);
  if (s) return s;
  NOTEHANDLE copy;
  s = NSFNoteCopy(hn, &copy);
  NSFNoteClose(hn);
  if (s) return s;
  Note* n = note_get(copy);
  n->db = hDstDB;
  s = note_rehome_objects(copy, hSrcDB, hDstDB);
  if (!s) s = NSFNoteUpdate(copy, UPDATE_FORCE);
  if (!s) {
    if (retDstNoteID) *retDstNoteID = n->id;
    if (retNoteClass) *retNoteClass = n->cls;
  }
  NSFNoteClose(copy);
  return s;
}

}  // extern "C"
