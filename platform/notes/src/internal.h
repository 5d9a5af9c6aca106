// Internal state of libnotes: the handle table and the objects behind handles.
#pragma once

#include "notesapi.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <initializer_list>
#include <vector>

namespace notes {

enum class Kind { Free, Mem, Db, Note, Formula, IdTable, Acl, Composite, Other };

struct HandleObj {
  virtual ~HandleObj() = default;
  virtual Kind kind() const = 0;
};

// The address ranges of live memory blocks, so that readers of records
// (ODSReadMemory) can refuse to read past the block a pointer lies in.
void mem_track(const char* p, size_t n);
void mem_untrack(const char* p);
// The end of the live block that holds p, or nullptr when p is in none.
const char* mem_block_end(const void* p);

struct MemBlock : HandleObj {
  char* data = nullptr;
  DWORD size = 0;
  int locks = 0;
  ~MemBlock() override {
    mem_untrack(data);
    std::free(data);
  }
  Kind kind() const override { return Kind::Mem; }
};

// Registers obj and returns its handle (0 when the table is full).
DHANDLE handle_add(std::unique_ptr<HandleObj> obj);
HandleObj* handle_get(DHANDLE h);
template <class T>
T* handle_as(DHANDLE h, Kind k) {
  HandleObj* o = handle_get(h);
  return (o && o->kind() == k) ? static_cast<T*>(o) : nullptr;
}
// Takes the object out of the table; the caller owns it.
std::unique_ptr<HandleObj> handle_take(DHANDLE h);

// A memory block with a copy of data; 0 on failure.
DHANDLE mem_new(const void* data, size_t len);
MemBlock* mem_get(DHANDLE h);

// ---- process ----
void ensure_init();
std::string data_dir();
// Moves on whenever the data directory is set (data_dir may name another).
unsigned data_dir_changes();
std::string ini_get(std::string_view key, bool* found = nullptr);
// Several values from one read of the settings, in the order of the keys.
std::vector<std::string> ini_get_each(std::initializer_list<std::string_view> keys);
// The crash tests' kill points (crash.cpp): a step of this process on a
// database (its full path) or a queue (its name); a test may pause it there
// (and at a step of one note, by its id).
void crash_point(const char* step, const std::string& where, unsigned long noteId = 0);
// A file read again only when it changed: the same file, size and times as
// when it was read (stat before and after the read) ...
bool same_file_state(const struct stat& a, const struct stat& b);
// ... and last changed before `since` (change_clock() taken before the read)
// by more than the file's times can tell apart: a change made in the same
// step of its file system's clock would leave the same times on the file.
struct timespec change_clock();
bool settled_before(const struct stat& st, const struct timespec& since);
// The data directory's own notes.ini, also when the process runs under a
// settings file of its own (the server's identity and the stand-in's switches).
std::string data_ini_get(std::string_view key, bool* found = nullptr);
// The canonical name of the data directory's server (its ID file, else ServerName).
std::string data_server_name();
// NotesTerm: the ID switched to is no longer in effect.
void forget_switched_id();
std::string local_server_name();
// Puts `content` in place of `path`'s: written to a temporary file of this
// process's own beside it ("<path>.tmp.<pid>") with `mode` (exactly so with
// exact_mode, else as the umask leaves it), synced, renamed over `path`, and
// the folder synced.  False: not replaced (no temporary file left), or
// replaced but the folder's sync failed.
bool replace_file(const std::string& path, std::string_view content, mode_t mode, bool exact_mode);
// Syncs a folder: the entries made in it (a file, a folder) are on disk.
bool sync_folder(const std::string& folder);
// The folder a path names its file in ("." for a bare name).
std::string folder_of(const std::string& path);
// One step of the above in the tests' trace of them (files.cpp).
void file_sync_trace(const char* step, const std::string& a, const std::string& b = {});

// ---- databases ----
// The file a path names, the index of its log beside it, and what changes
// when the file is written.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  dev_t index_dev = 0;
  ino_t index_ino = 0;
};

// A number of its own for every database opened in this process.
inline std::uint64_t db_serial_next() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct Db : HandleObj {
  const std::uint64_t serial = db_serial_next();
  sqlite3* conn = nullptr;
  std::string full_path;
  std::string canonical;
  FileId file;  // the file the connection was opened on, as it was then
  bool opened = false;  // on a database of ours: may be kept for the next open
  bool indexed = false;  // its file has the objects index, as every file made here
  // An object read piece by piece: each read of a piece on its own would
  // walk the object's pages from its start again.
  struct ObjectWindow {
    DWORD id = 0;
    DWORD start = 0;
    DWORD size = 0;  // the whole object's
    sqlite3_int64 version = -1, changes = -1;  // the database as it was read
    std::unique_ptr<char[]> bytes;
    DWORD capacity = 0;  // of bytes, kept from one object to the next
    DWORD length = 0;
  } window;
  std::recursive_mutex mu;
  // Notes updated inside a batch, as written, with their update's flags:
  // the after-stage of such an update comes once the batch has ended, when
  // what it tells of is on disk and found by other connections (or undone).
  std::vector<std::pair<std::unique_ptr<HandleObj>, WORD>> after_batch;
  // The batch open on it: a number of its own (0: none), and the note
  // handles updated inside it.
  std::uint64_t batch = 0;
  std::vector<NOTEHANDLE> batch_notes;
  ~Db() override;
  Kind kind() const override { return Kind::Db; }
};
Db* db_get(DHANDLE h);
// Raises the after-stage of the updates made inside hDB's batch, with
// `status` (NOERROR: the batch was committed); where it was not, gives the
// note handles updated inside it back what those updates changed on them.
void notes_after_batch(DBHANDLE hDB, STATUS status);
// A number of its own for every batch begun in this process.
inline std::uint64_t batch_serial_next() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
// Closes the connections kept from closed databases (NotesTerm).
void db_idle_close_all();

// Prepared statements are kept per connection and reused: preparing costs
// more than running the small queries of a note open. A statement in use is
// taken out of the cache, so nested uses of the same text get their own.
sqlite3_stmt* stmt_take(sqlite3* c, const char* sql, int* rc);
void stmt_give_back(sqlite3* c, const char* sql, sqlite3_stmt* s);
// Finalises the connection's idle statements; called before it closes.
void stmt_drop_all(sqlite3* c);

// A prepared statement, reset and handed back to its connection's cache.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  int rc = SQLITE_OK;
  sqlite3* conn = nullptr;
  const char* sql = nullptr;
  Stmt(sqlite3* c, const char* text) : conn(c), sql(text) { s = stmt_take(c, text, &rc); }
  ~Stmt() { stmt_give_back(conn, sql, s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s != nullptr && rc == SQLITE_OK; }
  Stmt& bind(int i, sqlite3_int64 v) { sqlite3_bind_int64(s, i, v); return *this; }
  Stmt& bind_blob(int i, const void* p, size_t n) {
    sqlite3_bind_blob64(s, i, p ? p : "", n, SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_text(int i, std::string_view t) {
    sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  // An error of the commit hook (its commit's log sync failed) comes back
  // from the step as a plain SQLITE_ERROR; the reset tells which.
  int step() {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ERROR) rc = sqlite3_reset(s);
    return rc;
  }
  sqlite3_int64 col_int(int i) { return sqlite3_column_int64(s, i); }
  std::string col_blob(int i) {
    const void* p = sqlite3_column_blob(s, i);
    int n = sqlite3_column_bytes(s, i);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }
  std::string col_text(int i) {
    const unsigned char* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }
};

// A read kept from one note open to the next while this thread walks a
// list of notes (db.cpp): a NoteWalk marks the walk; the read ends with it,
// before anything that writes and once anyone has committed since.
struct NoteWalk {
  NoteWalk();
  ~NoteWalk();
  NoteWalk(const NoteWalk&) = delete;
  NoteWalk& operator=(const NoteWalk&) = delete;
};
// The reads of one note open (under db->mu): inside the held read when it
// is current, else in one begun now when a walk is on.
struct HeldReadScope {
  sqlite3* conn;
  HeldReadScope(Db* db, DBHANDLE h);
  ~HeldReadScope();
  HeldReadScope(const HeldReadScope&) = delete;
  HeldReadScope& operator=(const HeldReadScope&) = delete;
};
// Inside the held read of this thread's walk on c: the row of note id
// (Notes: unid, class, flags, seq, seqtime, modified, added, revision) or
// its items in their order (Items: name, flags, value, ord), from one statement
// each that goes on from one note to the next (notes opened in the order of
// their ids cost no new search each); `row` gets each row, its columns
// from `first`.  False when no read is held for the walk: the caller reads
// them itself.
enum class HeldRows { Notes, Items };
using HeldRow = STATUS (*)(void* ctx, sqlite3_stmt* s, int first);
bool held_rows(sqlite3* c, HeldRows which, NOTEID id, HeldRow row, void* ctx, STATUS* status);
// Ends the connection's held read, if any ...
void held_read_end(sqlite3* c);
// ... or only when something was committed since it began.
void held_read_check(sqlite3* c);

STATUS sql_status(int rc);
// The file layer the databases open through (counts syncs); null: the
// platform default.
const char* notes_vfs_name();
// Whether another connection, in this process or another, has the
// connection's database open: 1 yes, 0 no, -1 unknown.  For an idle
// connection only (no transaction, no statement running).
int notes_vfs_shared(sqlite3* c);
// The header of the connection's log index (both of its copies), which
// every commit to the database changes; false when none is mapped yet or
// the copies differ (a commit is changing them).
constexpr int kLogHeaderBytes = 96;
bool notes_vfs_log_header(sqlite3* c, unsigned char out[kLogHeaderBytes]);
// Frames of the connection's log already copied into its database, as its
// log index tells; -1 where none is mapped yet.
long long notes_vfs_log_copied(sqlite3* c);
// Frames this thread appended to a write-ahead log since the last call.
long long notes_vfs_take_log_frames();
// Called by the commit hook of c's database `name`, still inside the
// commit's call: SQLITE_IOERR_FSYNC where the log's frames could not be
// written out before a commit without a sync published them and no commit
// was told yet, else SQLITE_OK.
int notes_vfs_commit_done(sqlite3* c, const char* name);
// Whether the last log-index lock this thread failed to take was a log's
// write lock (another writer is appending).
bool notes_vfs_write_lock_was_busy();
// Where c's last try for its log's write lock found it taken: waits up to
// `us` microseconds for a release (returns at once where one came since the
// try) and returns true; false where it cannot wait so (the caller sleeps).
bool notes_vfs_wait_for_write_lock(sqlite3* c, long us);
STATUS db_exec(Db* db, const char* sql);
// The transaction of one API call: its own, or a savepoint when a batch of
// the caller (NotesSimDbBatchBegin) is open on the connection.
struct Txn {
  Db* db;
  bool nested = false;
  explicit Txn(Db* d) : db(d) {}
  STATUS begin(bool immediate);
  STATUS commit();
  void rollback();
};
std::string db_info_get(Db* db, const char* key, bool* found = nullptr);
STATUS db_info_set(Db* db, const char* key, std::string_view value);
// The next modification time of the database: strictly after the last one.
TIMEDATE db_next_modified(Db* db);

// Packs a TIMEDATE into a sortable integer (date, then ticks).
inline sqlite3_int64 td_pack(const TIMEDATE& t) {
  return (static_cast<sqlite3_int64>(t.Innards[1] & 0xFFFFFF) << 32) | t.Innards[0];
}
inline std::string td_blob(const TIMEDATE& t) { return std::string(reinterpret_cast<const char*>(&t), sizeof t); }
inline TIMEDATE td_from_blob(const std::string& b) {
  TIMEDATE t{};
  if (b.size() == sizeof t) std::memcpy(&t, b.data(), sizeof t);
  return t;
}

// ---- notes ----
struct Item {
  std::string name;
  WORD flags = 0;
  DHANDLE value = 0;  // memory block: type word + data
  // A value read with the note lies in the note's own block (`loaded`)
  // until a handle to it is asked for (item_handle): most items of an
  // opened note are only read, and a block of their own each cost more than
  // reading them.
  char* raw = nullptr;
  DWORD len = 0;
  bool deleted = false;
};

struct Note : HandleObj {
  DBHANDLE db = 0;
  NOTEID id = 0;
  ORIGINATORID oid{};
  WORD cls = NOTE_CLASS_DOCUMENT;
  WORD note_flags = 0;
  TIMEDATE modified{};
  TIMEDATE added{};
  TIMEDATE accessed{};
  sqlite3_int64 revision = 0;  // the stored revision this copy came from
  std::vector<Item> items;
  std::vector<char> loaded;  // the values read with the note (Item::raw)
  // Objects attached since the note was opened: written with its next
  // update, in the same transaction.  Their ids have the high bit set.
  std::map<DWORD, std::string> pending_objects;
  DWORD next_pending = 0;
  // Set when the note was moved to another database and its objects could
  // not be carried along; the next update fails with it.
  STATUS move_error = NOERROR;
  // The note's item rows as database `db` (a Db's serial) holds them at
  // `revision`: read with the note or written by its last update.  A copy
  // apart from the items, whose values callers may change in place, so that
  // an update finds the rows that differ by comparing.  db == 0: not known,
  // and the update writes every row.
  struct StoredItems {
    std::uint64_t db = 0;
    NOTEID id = 0;
    sqlite3_int64 revision = 0;
    struct Row {
      size_t name_at;
      size_t name_len;
      size_t value_at;
      size_t value_len;
      sqlite3_int64 flags;
    };
    std::vector<Row> rows;  // rows[k] is the row of ord k
    std::vector<char> bytes;  // names and values of the rows
    void forget() {
      db = 0;
      rows.clear();
      bytes.clear();
    }
    void add(std::string_view name, sqlite3_int64 flags, const void* value, size_t len) {
      Row r{bytes.size(), name.size(), bytes.size() + name.size(), len, flags};
      bytes.insert(bytes.end(), name.begin(), name.end());
      bytes.insert(bytes.end(), static_cast<const char*>(value), static_cast<const char*>(value) + len);
      rows.push_back(r);
    }
  } stored;
  // What this handle's updates inside a batch of its database changed on
  // it, given back when the batch is undone: the handle as it was before
  // the first of them, and the objects they stored (each one's pending id,
  // the row it was given, its data).  batch == 0: none.
  struct BatchUndo {
    std::uint64_t batch = 0;  // Db::batch
    // What an update changes on the handle itself.
    struct State {
      NOTEID id = 0;
      sqlite3_int64 revision = 0;
      ORIGINATORID oid{};
      TIMEDATE modified{};
      TIMEDATE added{};
    } was;
    struct Object {
      DWORD pending;
      DWORD row;
      std::string data;
    };
    std::vector<Object> objects;
  } undo;
  ~Note() override;
  Kind kind() const override { return Kind::Note; }
};
Note* note_get(DHANDLE h);
// Live item with that name (case-insensitive) from index start; -1 when none.
int note_find(Note* n, const char* name, WORD namelen, size_t start = 0);
// Adds an item whose value (type word + data) is given.
STATUS note_add_item(Note* n, std::string_view name, WORD flags, const void* value, size_t len,
                     BLOCKID* ret = nullptr);
// Address of the value (type word first) of item i.
const char* item_value(const Item& it);
char* item_data(Item& it);
// The value's memory block, made from the note's own copy when it has none
// yet; 0 when it cannot be made.
DHANDLE item_handle(Item& it);
bool name_eq(std::string_view a, std::string_view b);
// Reads the note with the handle given; used by open and search.  With
// unid, the note of that universal id (id is not used).
STATUS note_load(Db* db, DBHANDLE hdb, NOTEID id, DWORD flags, NOTEHANDLE* ret, const UNID* unid = nullptr);
UNID note_unid(const Note* n);

TIMEDATE random_td();
// Links the objects named by the note's $File items to it and frees the
// objects of the note that no item names any more (inside the update).
STATUS objects_sync(Db* db, Note* n);
constexpr DWORD kPendingObject = 0x80000000u;
// Gives pending objects their rows and points the items at them (inside the
// update's transaction); undo_pending puts the items back when it fails.
STATUS objects_store_pending(Db* db, Note* n, NOTEID owner, std::vector<std::pair<DWORD, DWORD>>* moved);
void objects_undo_pending(Note* n, const std::vector<std::pair<DWORD, DWORD>>& moved);
// After the update that stored them: the note's pending objects are gone,
// one buffer kept for object_buffer() to hand out again (empty, its room
// kept) to the next attachment on this thread.
void objects_written(Note* n);
// A batch undone: the objects its updates stored for the note are pending
// again, its items naming them so once more.  And where the batch stays
// (committed, the handle closed or made another note), their data is let
// go as objects_written lets it go.
void objects_batch_undone(Note* n);
void objects_batch_kept(Note* n);
std::string object_buffer();
// Frees every object of a deleted note (inside its transaction).
STATUS objects_drop(Db* db, NOTEID id);

// Text of a composite (rich-text) value without its type word; a damaged
// record gives ERR_CD_TRUNCATED.
STATUS composite_text(const char* data, size_t len, std::string_view linedelim, WORD chars_per_line, bool strip_tabs,
                      std::string& out);

// ---- text ----
std::string lmbcs_to_utf8(std::string_view in);
std::string utf8_to_lmbcs(std::string_view in);
// Text of an item value (type word first), lists joined by sep.
std::string value_to_text(const char* value, size_t len, std::string_view sep);

// ---- little-endian helpers ----
inline WORD rd16(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return static_cast<WORD>(b[0] | (b[1] << 8));
}
inline DWORD rd32(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return static_cast<DWORD>(b[0]) | (static_cast<DWORD>(b[1]) << 8) | (static_cast<DWORD>(b[2]) << 16) |
         (static_cast<DWORD>(b[3]) << 24);
}
inline void wr16(void* p, WORD v) {
  unsigned char* b = static_cast<unsigned char*>(p);
  b[0] = v & 0xFF;
  b[1] = v >> 8;
}
inline void wr32(void* p, DWORD v) {
  unsigned char* b = static_cast<unsigned char*>(p);
  b[0] = v & 0xFF;
  b[1] = (v >> 8) & 0xFF;
  b[2] = (v >> 16) & 0xFF;
  b[3] = v >> 24;
}
inline void put16(std::string& s, WORD v) {
  char b[2];
  wr16(b, v);
  s.append(b, 2);
}
inline void put32(std::string& s, DWORD v) {
  char b[4];
  wr32(b, v);
  s.append(b, 4);
}

// Copies text into a caller buffer of size n (NUL terminated); returns the length copied.
WORD copy_out(std::string_view s, char* buf, size_t n);

}  // namespace notes
