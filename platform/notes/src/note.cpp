// Notes: open, create, update (one transaction each), delete, info.
#include "em_bridge.h"
#include "internal.h"
#include "sim_internal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace notes {

Note::~Note() {
  for (Item& it : items)
    if (it.value) handle_take(it.value);
}

Note* note_get(DHANDLE h) { return handle_as<Note>(h, Kind::Note); }

namespace {

// Fault switch for tests, read only here: NOTESSIM_FAIL_NOTE holds entries
// "open:COUNT:STATUS[:NOTEID[:FILE]]", "check:...", "update:...", "delete:..."
// or "create:COUNT:STATUS[:0[:FILE]]", separated by ',', that make the next
// COUNT opens, checks, updates, deletions or creations of that note (of any
// note without a note id, always for creations; only in the database whose
// path ends with "/FILE" when one is named) fail with STATUS (decimal or 0x
// hex). The counts are this process's own and start again whenever the text
// changes.
struct Fault {
  std::string op;
  unsigned long left = 0;
  STATUS status = 0;
  NOTEID id = 0;
  std::string file;
};

bool fault_in(const Fault& f, const Db* db) {
  if (f.file.empty()) return true;
  if (!db) return false;
  const std::string& p = db->full_path;
  const std::string tail = "/" + f.file;
  return p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0;
}

STATUS fault_hit(const char* op, NOTEID id, const Db* db) {
  static std::mutex mu;
  static std::string seen;
  static std::vector<Fault> faults;
  const char* env = std::getenv("NOTESSIM_FAIL_NOTE");
  std::lock_guard<std::mutex> g(mu);
  std::string text = env ? env : "";
  if (text != seen) {
    seen = text;
    faults.clear();
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(',', at);
      if (end == std::string::npos) end = text.size();
      std::string e = text.substr(at, end - at);
      at = end + 1;
      Fault f;
      size_t c1 = e.find(':'), c2 = c1 == std::string::npos ? c1 : e.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      f.op = e.substr(0, c1);
      f.left = std::strtoul(e.c_str() + c1 + 1, nullptr, 10);
      char* rest = nullptr;
      f.status = static_cast<STATUS>(std::strtoul(e.c_str() + c2 + 1, &rest, 0));
      if (rest && *rest == ':') {
        char* more = nullptr;
        f.id = static_cast<NOTEID>(std::strtoul(rest + 1, &more, 0));
        if (more && *more == ':') f.file = more + 1;
      }
      faults.push_back(f);
    }
  }
  for (Fault& f : faults) {
    if (f.left == 0 || f.op != op || (f.id != 0 && f.id != id) || !fault_in(f, db)) continue;
    --f.left;
    return f.status;
  }
  return NOERROR;
}

// Fault switch for tests, read only here: NOTESSIM_HOLD_OPEN "FILE:NOTEID:DIR"
// makes this process's first open of that note in the database whose path
// ends with "/FILE" wait, once the note is read and with DIR/held created,
// until DIR/go exists (a minute at most), so that a test can write the note
// between a program's reading of it and its update.
void hold_open(NOTEID id, const Db* db) {
  static std::mutex mu;
  static std::string seen;
  static bool done = false;
  const char* env = std::getenv("NOTESSIM_HOLD_OPEN");
  if (!env || !*env || !db) return;
  const std::string text = env;
  size_t c1 = text.find(':'), c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
  if (c2 == std::string::npos) return;
  Fault where;
  where.file = text.substr(0, c1);
  if (std::strtoul(text.c_str() + c1 + 1, nullptr, 0) != id || !fault_in(where, db)) return;
  {
    std::lock_guard<std::mutex> g(mu);
    if (text != seen) {
      seen = text;
      done = false;
    }
    if (done) return;
    done = true;
  }
  const std::string dir = text.substr(c2 + 1), held = dir + "/held", go = dir + "/go";
  if (FILE* f = std::fopen(held.c_str(), "w")) std::fclose(f);
  for (int i = 0; i < 6000 && access(go.c_str(), F_OK) != 0; ++i) usleep(10000);
}

}  // namespace

const char* item_value(const Item& it) {
  if (!it.value) return it.raw;
  MemBlock* m = mem_get(it.value);
  return m ? m->data : nullptr;
}

char* item_data(Item& it) { return const_cast<char*>(item_value(it)); }

DHANDLE item_handle(Item& it) {
  if (!it.value && it.raw) {
    it.value = mem_new(it.raw, it.len);
    if (it.value) it.raw = nullptr;
  }
  return it.value;
}

int note_find(Note* n, const char* name, WORD namelen, size_t start) {
  std::string_view want;
  if (name) want = std::string_view(name, namelen ? namelen : std::strlen(name));
  for (size_t i = start; i < n->items.size(); ++i) {
    const Item& it = n->items[i];
    if (it.deleted) continue;
    if (!name || name_eq(it.name, want)) return static_cast<int>(i);
  }
  return -1;
}

namespace {
STATUS item_may_be_added(const Note* n, std::string_view name, size_t len) {
  if (name.empty() || name.size() > MAXITEMNAME) return ERR_BAD_PARAM;
  if (len < 2) return ERR_INVALID_ITEMLEN;
  if (n->items.size() >= 0xFFFE) return ERR_MEMORY;
  if (len > 0xFFFFFFF0u) return ERR_MEMORY;
  return NOERROR;
}
}  // namespace

STATUS note_add_item(Note* n, std::string_view name, WORD flags, const void* value, size_t len, BLOCKID* ret) {
  if (STATUS s = item_may_be_added(n, name, len)) return s;
  DHANDLE h = mem_new(value, len);
  if (!h) return ERR_MEMORY;
  Item it;
  it.name.assign(name);
  it.flags = flags;
  it.value = h;
  it.len = static_cast<DWORD>(len);
  n->items.push_back(std::move(it));
  if (ret) {
    ret->pool = 0;
    ret->block = static_cast<WORD>(n->items.size());
  }
  return NOERROR;
}

UNID note_unid(const Note* n) {
  UNID u;
  u.File = n->oid.File;
  u.Note = n->oid.Note;
  return u;
}

STATUS note_load(Db* db, DBHANDLE hdb, NOTEID id, DWORD, NOTEHANDLE* ret, const UNID* unid) {
  auto n = std::make_unique<Note>();
  {
    std::lock_guard<std::recursive_mutex> g(db->mu);
    HeldReadScope held(db, hdb);
    // The note's row and its items belong to the one read of the database,
    // with no transaction begun and ended around them: outside a walk's
    // held read the row stays under its statement while the items are read.
    struct Row {
      Note* n;
      bool found = false;
    } head{n.get()};
    auto take = [](void* p, sqlite3_stmt* s, int first) -> STATUS {
      auto* r = static_cast<Row*>(p);
      Note* n = r->n;
      auto blob = [&](int i) {
        const void* b = sqlite3_column_blob(s, first + i);
        int len = sqlite3_column_bytes(s, first + i);
        return b ? std::string(static_cast<const char*>(b), static_cast<size_t>(len)) : std::string();
      };
      std::string u = blob(0);
      if (u.size() == sizeof(UNID)) std::memcpy(&n->oid, u.data(), sizeof(UNID));
      n->cls = static_cast<WORD>(sqlite3_column_int64(s, first + 1));
      n->note_flags = static_cast<WORD>(sqlite3_column_int64(s, first + 2));
      n->oid.Sequence = static_cast<DWORD>(sqlite3_column_int64(s, first + 3));
      n->oid.SequenceTime = td_from_blob(blob(4));
      n->modified = td_from_blob(blob(5));
      n->added = td_from_blob(blob(6));
      n->revision = sqlite3_column_int64(s, first + 7);
      r->found = true;
      return NOERROR;
    };
    int rc = SQLITE_OK;
    STATUS got = NOERROR;
    std::optional<Stmt> st;
    if (unid) {
      // The row found by its universal id: one lookup gives the id too.
      st.emplace(db->conn,
                 "SELECT unid, class, flags, seq, seqtime, modified, added, revision, id FROM notes WHERE unid=?");
      if (!st->ok()) return sql_status(st->rc);
      st->bind_blob(1, unid, sizeof(UNID));
      rc = st->step();
      if (rc == SQLITE_ROW) {
        id = static_cast<NOTEID>(st->col_int(8));
        if ((got = fault_hit("open", id, db))) return got;
        got = take(&head, st->s, 0);
      } else if (rc != SQLITE_DONE) {
        got = sql_status(rc);
      }
    } else if (!held_rows(db->conn, HeldRows::Notes, id, take, &head, &got)) {
      st.emplace(db->conn, "SELECT unid, class, flags, seq, seqtime, modified, added, revision FROM notes WHERE id=?");
      if (!st->ok()) return sql_status(st->rc);
      st->bind(1, id);
      rc = st->step();
      if (rc == SQLITE_ROW) got = take(&head, st->s, 0);
      else if (rc != SQLITE_DONE) got = sql_status(rc);
    }
    if (got) return got;
    if (!head.found) return ERR_NOTE_NOT_FOUND;
    n->id = id;
    n->db = hdb;
    n->items.reserve(16);
    n->loaded.reserve(512);
    // Each value starts on a 16-byte boundary of the note's block, as a
    // block of its own would.
    struct Reading {
      Note* n;
      std::vector<size_t> at;
      bool exact = true;  // every row became an item, in ord 0, 1, 2 ...
    } r{n.get(), {}};
    r.at.reserve(16);
    n->stored.rows.reserve(16);
    n->stored.bytes.reserve(512);
    auto add = [](void* p, sqlite3_stmt* s, int first) -> STATUS {
      auto* r = static_cast<Reading*>(p);
      const void* v = sqlite3_column_blob(s, first + 2);
      size_t len = static_cast<size_t>(sqlite3_column_bytes(s, first + 2));
      Note::StoredItems& was = r->n->stored;
      // Only rows an update would write again as they are can be left by it.
      if (r->exact &&
          (sqlite3_column_type(s, first) != SQLITE_TEXT || sqlite3_column_type(s, first + 1) != SQLITE_INTEGER ||
           sqlite3_column_type(s, first + 2) != SQLITE_BLOB || sqlite3_column_type(s, first + 3) != SQLITE_INTEGER ||
           sqlite3_column_int64(s, first + 3) != static_cast<sqlite3_int64>(was.rows.size())))
        r->exact = false;
      if (!v || len < 2) {
        r->exact = false;
        return NOERROR;
      }
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(s, first));
      std::string_view nm(name ? name : "");
      if (STATUS e = item_may_be_added(r->n, nm, len)) return e;
      if (r->exact) {
        const std::string_view stored_name(name ? name : "", static_cast<size_t>(sqlite3_column_bytes(s, first)));
        was.add(stored_name, sqlite3_column_int64(s, first + 1), v, len);
      }
      size_t off = (r->n->loaded.size() + 15) & ~static_cast<size_t>(15);
      r->n->loaded.resize(off + len);
      std::memcpy(r->n->loaded.data() + off, v, len);
      Item item;
      item.name.assign(nm);
      item.flags = static_cast<WORD>(sqlite3_column_int64(s, first + 1));
      item.len = static_cast<DWORD>(len);
      r->n->items.push_back(std::move(item));
      r->at.push_back(off);
      return NOERROR;
    };
    STATUS read = NOERROR;
    if (!held_rows(db->conn, HeldRows::Items, id, add, &r, &read)) {
      Stmt it(db->conn, "SELECT name, flags, value, ord FROM items WHERE note=? ORDER BY ord");
      if (!it.ok()) return sql_status(it.rc);
      it.bind(1, id);
      while ((rc = it.step()) == SQLITE_ROW)
        if ((read = add(&r, it.s, 0))) break;
      if (!read && rc != SQLITE_DONE) read = sql_status(rc);
    }
    if (read) return read;
    for (size_t i = 0; i < r.at.size(); ++i) n->items[i].raw = n->loaded.data() + r.at[i];
    if (r.exact) {
      n->stored.db = db->serial;
      n->stored.id = id;
      n->stored.revision = n->revision;
    } else {
      n->stored.forget();
    }
  }
  OSCurrentTIMEDATE(&n->accessed);
  DHANDLE h = handle_add(std::move(n));
  if (!h) return ERR_NO_MORE_HANDLES;
  *ret = h;
  return NOERROR;
}

// What an update changes on the handle itself, as it is now.
Note::BatchUndo::State handle_state(const Note* n) { return {n->id, n->revision, n->oid, n->modified, n->added}; }

// Gives the handle back what its updates inside the batch changed on it.
void undo_batch_updates(Note* n) {
  Note::BatchUndo& u = n->undo;
  n->id = u.was.id;
  n->revision = u.was.revision;
  n->oid = u.was.oid;
  n->modified = u.was.modified;
  n->added = u.was.added;
  n->stored.forget();
  objects_batch_undone(n);
  u.batch = 0;
}

void notes_after_batch(DBHANDLE hDB, STATUS status) {
  Db* db = db_get(hDB);
  if (!db) return;
  std::vector<std::pair<std::unique_ptr<HandleObj>, WORD>> told;
  std::vector<NOTEHANDLE> updated;
  std::uint64_t batch;
  {
    std::lock_guard<std::recursive_mutex> g(db->mu);
    told.swap(db->after_batch);
    updated.swap(db->batch_notes);
    batch = db->batch;
    db->batch = 0;
  }
  // Only handles still open on this database whose record is this batch's
  // (a handle's number may have been given to another note since).
  for (NOTEHANDLE h : updated) {
    Note* n = note_get(h);
    if (!n || !batch || n->undo.batch != batch || n->db != hDB) continue;
    if (status) {
      undo_batch_updates(n);
    } else {
      objects_batch_kept(n);
      n->undo.batch = 0;
    }
  }
  for (auto& [note, flags] : told) {
    const NOTEHANDLE h = handle_add(std::move(note));
    if (!h) continue;
    STATUS s = status;
    notes_em_note_update(1, hDB, h, flags, &s);
    handle_take(h);
  }
}

}  // namespace notes

using namespace notes;

namespace {

// A new note (no id) with s's database, identity, times and live items;
// objects attached but not yet written go with it.
STATUS copy_note(const Note& s, Note* n) {
  n->db = s.db;
  n->id = 0;
  n->oid = s.oid;
  n->cls = s.cls;
  n->note_flags = s.note_flags;
  n->modified = s.modified;
  n->added = s.added;
  n->pending_objects = s.pending_objects;
  n->next_pending = s.next_pending;
  n->move_error = s.move_error;
  for (const Item& it : s.items) {
    if (it.deleted) continue;
    const char* v = item_value(it);
    if (!v) continue;
    if (STATUS e = note_add_item(n, it.name, it.flags, v, it.len)) return e;
  }
  return NOERROR;
}

bool same_row(const Note::StoredItems& was, size_t k, const Item& it, const char* v) {
  if (k >= was.rows.size()) return false;
  const Note::StoredItems::Row& r = was.rows[k];
  return r.flags == (it.flags & ~ITEM_UNCHANGED) && r.value_len == it.len && r.name_len == it.name.size() &&
         std::memcmp(was.bytes.data() + r.name_at, it.name.data(), r.name_len) == 0 &&
         std::memcmp(was.bytes.data() + r.value_at, v, r.value_len) == 0;
}

// Writes the note's item rows (ord order is the item order): with `was`,
// the rows the database holds, only those that differ from them; without,
// all of them after deleting whatever is stored.  *differ: the database
// did not hold the rows `was` tells of (nothing is written right then).
STATUS write_items(Db* db, Note* n, NOTEID id, const Note::StoredItems* was, bool* differ) {
  *differ = false;
  if (!was) {
    Stmt d(db->conn, "DELETE FROM items WHERE note=?");
    if (!d.ok()) return sql_status(d.rc);
    d.bind(1, id);
    if (d.step() != SQLITE_DONE) return sql_status(d.rc);
  }
  std::optional<Stmt> ins, upd;
  sqlite3_int64 ord = 0;
  for (const Item& it : n->items) {
    if (it.deleted) continue;
    const char* v = item_value(it);
    if (!v) return ERR_INVALID_HANDLE;
    const sqlite3_int64 k = ord++;
    if (was && same_row(*was, static_cast<size_t>(k), it, v)) continue;
    const bool there = was && static_cast<size_t>(k) < was->rows.size();
    std::optional<Stmt>& w = there ? upd : ins;
    if (!w) {
      w.emplace(db->conn, there ? "UPDATE items SET name=?3, flags=?4, value=?5 WHERE note=?1 AND ord=?2"
                                : "INSERT INTO items(note, ord, name, flags, value) VALUES(?,?,?,?,?)");
      if (!w->ok()) return sql_status(w->rc);
    }
    sqlite3_reset(w->s);
    w->bind(1, id).bind(2, k).bind_text(3, it.name).bind(4, it.flags & ~ITEM_UNCHANGED).bind_blob(5, v, it.len);
    const int rc = w->step();
    if (was && (rc == SQLITE_CONSTRAINT || (rc == SQLITE_DONE && there && sqlite3_changes(db->conn) != 1))) {
      *differ = true;
      return NOERROR;
    }
    if (rc != SQLITE_DONE) return sql_status(rc);
  }
  if (was && static_cast<size_t>(ord) < was->rows.size()) {
    Stmt d(db->conn, "DELETE FROM items WHERE note=? AND ord>=?");
    if (!d.ok()) return sql_status(d.rc);
    d.bind(1, id).bind(2, ord);
    if (d.step() != SQLITE_DONE) return sql_status(d.rc);
    if (static_cast<size_t>(sqlite3_changes(db->conn)) != was->rows.size() - static_cast<size_t>(ord)) *differ = true;
  }
  return NOERROR;
}

// The rows just written for the note: its live items, in their order.
void remember_items(Note* n, const Db* db, NOTEID id, sqlite3_int64 revision) {
  Note::StoredItems& st = n->stored;
  st.forget();
  for (const Item& it : n->items) {
    if (it.deleted) continue;
    st.add(it.name, it.flags & ~ITEM_UNCHANGED, item_value(it), it.len);
  }
  st.db = db->serial;
  st.id = id;
  st.revision = revision;
}

STATUS write_note(Db* db, Note* n, WORD flags, bool* first_in_batch) {
  *first_in_batch = false;
  // A batch a failure undid under its updates of this handle.
  if (n->undo.batch && n->undo.batch == db->batch && sqlite3_get_autocommit(db->conn)) undo_batch_updates(n);
  const Note::BatchUndo::State before = handle_state(n);
  Txn txn(db);
  STATUS s = txn.begin(true);
  if (s) return s;
  auto fail = [&](STATUS e) {
    txn.rollback();
    return e;
  };
  sqlite3_int64 revision = 0;
  NOTEID id = n->id;
  const UNID unid = note_unid(n);
  bool same_unid = false;  // the note's row is there under the universal id it keeps
  if (id == 0) {
    // A note copied in with a universal id the database knows replaces that note.
    Stmt q(db->conn, "SELECT id, revision FROM notes WHERE unid=?");
    if (!q.ok()) return fail(sql_status(q.rc));
    q.bind_blob(1, &unid, sizeof unid);
    if (q.step() == SQLITE_ROW) {
      id = static_cast<NOTEID>(q.col_int(0));
      revision = q.col_int(1);
      same_unid = true;
    }
  } else {
    Stmt q(db->conn, "SELECT revision, unid FROM notes WHERE id=?");
    if (!q.ok()) return fail(sql_status(q.rc));
    q.bind(1, id);
    int rc = q.step();
    if (rc != SQLITE_ROW) return fail(rc == SQLITE_DONE ? ERR_NOTE_DELETED : sql_status(rc));
    revision = q.col_int(0);
    if (revision != n->revision && !(flags & UPDATE_FORCE)) return fail(ERR_CONFLICT);
    const std::string stored = q.col_blob(1);
    same_unid = stored.size() == sizeof unid && std::memcmp(stored.data(), &unid, sizeof unid) == 0;
  }
  bool fresh = id == 0;
  if (fresh) {
    long next = std::atol(db_info_get(db, "nextid").c_str());
    if (next < 4) next = 4;
    id = static_cast<NOTEID>(next);
    if ((s = db_info_set(db, "nextid", std::to_string(next + 4)))) return fail(s);
  }
  TIMEDATE mod = db_next_modified(db);
  if (fresh || revision == 0) n->added = mod;
  ORIGINATORID oid = n->oid;
  oid.Sequence = oid.Sequence + 1;
  oid.SequenceTime = mod;
  {
    // A note that keeps its row and universal id is changed in place: the
    // universal id's index is not written (replacing the row wrote it on
    // every update).
    Stmt w(db->conn, same_unid ? "UPDATE notes SET class=?3, flags=?4, seq=?5, seqtime=?6, modified=?7,"
                                 " modkey=?8, added=?9, revision=?10 WHERE id=?1"
                               : "INSERT OR REPLACE INTO notes(id, unid, class, flags, seq, seqtime, modified, modkey,"
                                 " added, revision) VALUES(?,?,?,?,?,?,?,?,?,?)");
    if (!w.ok()) return fail(sql_status(w.rc));
    std::string st = td_blob(oid.SequenceTime), md = td_blob(mod), ad = td_blob(n->added);
    w.bind(1, id).bind_blob(2, &unid, sizeof unid).bind(3, n->cls).bind(4, n->note_flags).bind(5, oid.Sequence);
    w.bind_blob(6, st.data(), st.size()).bind_blob(7, md.data(), md.size()).bind(8, td_pack(mod));
    w.bind_blob(9, ad.data(), ad.size()).bind(10, revision + 1);
    int rc = w.step();
    if (rc != SQLITE_DONE) return fail(sql_status(rc));
    if (same_unid && sqlite3_changes(db->conn) != 1) return fail(ERR_NOTE_DELETED);
  }
  std::vector<std::pair<DWORD, DWORD>> moved;
  if ((s = objects_store_pending(db, n, id, &moved))) {
    objects_undo_pending(n, moved);
    return fail(s);
  }
  auto fail_moved = [&](STATUS e) {
    objects_undo_pending(n, moved);
    return fail(e);
  };
  // The rows the database holds for the note are known when they are the
  // ones it was read with or last wrote, at the revision found now: only
  // rows that differ from them are written (rows are keyed by the item's
  // place, so an item inserted or deleted moves every row after it).
  // Unknown rows are all deleted and every item written.
  const Note::StoredItems& was = n->stored;
  const bool known = !fresh && same_unid && n->id == id && was.db == db->serial && was.id == id &&
                     was.revision == revision;
  bool differ = false;
  s = write_items(db, n, id, known ? &was : nullptr, &differ);
  if (!s && differ) s = write_items(db, n, id, nullptr, &differ);
  if (s) return fail_moved(s);
  NOTEID old = n->id;
  n->id = id;
  if ((s = objects_sync(db, n))) {
    n->id = old;
    return fail_moved(s);
  }
  if ((s = txn.commit())) {
    n->id = old;
    return fail_moved(s);
  }
  n->oid = oid;
  n->modified = mod;
  n->revision = revision + 1;
  // Inside a batch, what the update changed on the handle is kept until
  // the batch ends, for its undoing: the handle as it was before the
  // batch's first update of it, and the objects stored.
  if (txn.nested && db->batch) {
    Note::BatchUndo& u = n->undo;
    if (u.batch != db->batch) {
      objects_batch_kept(n);
      u.batch = db->batch;
      u.was = before;
      *first_in_batch = true;
    }
    for (const auto& [pending, row] : moved) {
      auto it = n->pending_objects.find(pending);
      if (it == n->pending_objects.end()) continue;
      u.objects.push_back({pending, row, std::move(it->second)});
      n->pending_objects.erase(it);
    }
  } else if (n->undo.batch) {
    // Written outside the batch its record is of: the handle holds what
    // is on disk now.
    objects_batch_kept(n);
    n->undo.batch = 0;
  }
  objects_written(n);
  // Inside a batch the rows are only the batch's until it commits: it may
  // yet be undone.
  if (txn.nested) n->stored.forget();
  else remember_items(n, db, id, n->revision);
  return NOERROR;
}

}  // namespace

extern "C" {

STATUS NSFNoteCreate(DBHANDLE hDB, NOTEHANDLE* ret) {
  if (!ret) return ERR_BAD_PARAM;
  *ret = 0;
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (STATUS f = fault_hit("create", 0, db)) return f;
  auto n = std::make_unique<Note>();
  n->db = hDB;
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  n->oid.File = random_td();
  n->oid.Note = now;
  n->oid.Sequence = 0;
  n->modified = now;
  n->added = now;
  DHANDLE h = handle_add(std::move(n));
  if (!h) return ERR_NO_MORE_HANDLES;
  *ret = h;
  return NOERROR;
}

STATUS NSFNoteOpenExt(DBHANDLE hDB, NOTEID NoteID, DWORD flags, NOTEHANDLE* ret) {
  if (!ret) return ERR_BAD_PARAM;
  *ret = 0;
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (STATUS f = fault_hit("open", NoteID, db)) return f;
  // Items are kept as stored, so raw MIME and plain opens give the same items.
  STATUS s = note_load(db, hDB, NoteID, flags, ret);
  if (s == NOERROR) hold_open(NoteID, db);
  return s;
}

STATUS NSFNoteOpen(DBHANDLE hDB, NOTEID NoteID, WORD flags, NOTEHANDLE* ret) {
  return NSFNoteOpenExt(hDB, NoteID, flags, ret);
}

STATUS NSFNoteOpenByUNIDExtended(DBHANDLE hDB, const UNID* pUNID, DWORD flags, NOTEHANDLE* ret) {
  if (!ret) return ERR_BAD_PARAM;
  *ret = 0;
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (!pUNID) return ERR_BAD_PARAM;
  // The note's row and its items come from one read of the database.
  return note_load(db, hDB, 0, flags, ret, pUNID);
}

STATUS NSFNoteOpenByUNID(DBHANDLE hDB, const UNID* pUNID, WORD flags, NOTEHANDLE* ret) {
  return NSFNoteOpenByUNIDExtended(hDB, pUNID, flags, ret);
}

STATUS NSFNoteUpdateExtended(NOTEHANDLE hNote, DWORD flags) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  Db* db = db_get(n->db);
  if (!db) return ERR_INVALID_HANDLE;
  if (n->move_error) return n->move_error;
  crash_point("update", db->full_path, n->id);
  if (STATUS f = fault_hit("update", n->id, db)) return f;
  STATUS hook = NOERROR;
  notes_em_note_update(0, n->db, hNote, static_cast<WORD>(flags), &hook);
  if (hook) return hook;
  n = note_get(hNote);  // the hook may have changed the note's items
  if (!n) return ERR_INVALID_HANDLE;
  STATUS s;
  {
    std::lock_guard<std::recursive_mutex> g(db->mu);
    bool first_in_batch = false;
    s = write_note(db, n, static_cast<WORD>(flags), &first_in_batch);
    if (first_in_batch) db->batch_notes.push_back(hNote);
    // Inside a batch the update is on disk, and found by other connections,
    // only once the batch is committed: a task the after-stage tells of it
    // would look for it in vain before.
    if (!s && !sqlite3_get_autocommit(db->conn)) {
      auto written = std::make_unique<Note>();
      if (copy_note(*n, written.get()) == NOERROR) {
        written->id = n->id;
        written->revision = n->revision;
        written->accessed = n->accessed;
        db->after_batch.emplace_back(std::move(written), static_cast<WORD>(flags));
        return NOERROR;
      }
    }
  }
  if (s) return s;
  crash_point("updated", db->full_path, n->id);
  STATUS after = NOERROR;
  notes_em_note_update(1, n->db, hNote, static_cast<WORD>(flags), &after);
  return NOERROR;
}

STATUS NSFNoteUpdate(NOTEHANDLE hNote, WORD flags) { return NSFNoteUpdateExtended(hNote, flags); }

STATUS NSFNoteClose(NOTEHANDLE hNote) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  objects_batch_kept(n);
  handle_take(hNote);
  return NOERROR;
}

STATUS NSFNoteDelete(DBHANDLE hDB, NOTEID NoteID, WORD) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (STATUS f = fault_hit("delete", NoteID, db)) return f;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  Txn txn(db);
  STATUS s = txn.begin(true);
  if (s) return s;
  Stmt d(db->conn, "DELETE FROM notes WHERE id=?");
  if (!d.ok()) {
    txn.rollback();
    return sql_status(d.rc);
  }
  d.bind(1, NoteID);
  int rc = d.step();
  if (rc != SQLITE_DONE || sqlite3_changes(db->conn) == 0) {
    txn.rollback();
    return rc == SQLITE_DONE ? ERR_NOTE_NOT_FOUND : sql_status(rc);
  }
  Stmt di(db->conn, "DELETE FROM items WHERE note=?");
  di.bind(1, NoteID);
  if (!di.ok() || di.step() != SQLITE_DONE || (s = objects_drop(db, NoteID))) {
    txn.rollback();
    return s ? s : sql_status(di.rc);
  }
  db_next_modified(db);
  if ((s = txn.commit())) txn.rollback();
  if (!s && !txn.nested) crash_point("deleted", db->full_path);
  return s;
}

STATUS NSFNoteCheck(NOTEHANDLE hNote) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (STATUS f = fault_hit("check", n->id, db_get(n->db))) return f;
  for (const Item& it : n->items) {
    if (it.deleted) continue;
    if (it.len < 2 || !item_value(it)) return ERR_INVALID_NOTE;
  }
  return NOERROR;
}

void NSFNoteGetInfo(NOTEHANDLE hNote, WORD Type, void* r) {
  Note* n = note_get(hNote);
  if (!n || !r) return;
  switch (Type) {
    case _NOTE_DB: *static_cast<DBHANDLE*>(r) = n->db; break;
    case _NOTE_ID: *static_cast<NOTEID*>(r) = n->id; break;
    case _NOTE_OID: *static_cast<ORIGINATORID*>(r) = n->oid; break;
    case _NOTE_CLASS: *static_cast<WORD*>(r) = n->cls; break;
    case _NOTE_MODIFIED: *static_cast<TIMEDATE*>(r) = n->modified; break;
    case _NOTE_ACCESSED: *static_cast<TIMEDATE*>(r) = n->accessed; break;
    case _NOTE_ADDED_TO_FILE: *static_cast<TIMEDATE*>(r) = n->added; break;
    case _NOTE_FLAGS: *static_cast<WORD*>(r) = n->note_flags; break;
    case _NOTE_PRIVILEGES: *static_cast<WORD*>(r) = 0; break;
    case _NOTE_PARENT_NOTEID: *static_cast<NOTEID*>(r) = 0; break;
    case _NOTE_RESPONSE_COUNT: *static_cast<DWORD*>(r) = 0; break;
    case _NOTE_OBJSTORE_DB: *static_cast<DBHANDLE*>(r) = n->db; break;
    default: break;
  }
}

void NSFNoteSetInfo(NOTEHANDLE hNote, WORD Type, const void* v) {
  Note* n = note_get(hNote);
  if (!n) return;
  switch (Type) {
    case _NOTE_DB:
      if (v) {
        DBHANDLE to = *static_cast<const DBHANDLE*>(v);
        // The copy's object items must name objects of its new database.
        if (to != n->db && !n->move_error) {
          n->move_error = note_rehome_objects(hNote, n->db, to);
          // Its objects carried along in memory: no batch of the database
          // before undoes anything of it.
          objects_batch_kept(n);
          n->undo.batch = 0;
        }
        n->db = to;
      }
      // A note moved to another database is a new note there.
      n->id = n->undo.was.id = 0;
      n->revision = n->undo.was.revision = 0;
      n->stored.forget();
      break;
    // What the caller sets stays set also where a batch is undone.
    case _NOTE_ID:
      n->id = v ? *static_cast<const NOTEID*>(v) : 0;
      n->undo.was.id = n->id;
      n->stored.forget();
      break;
    case _NOTE_OID:
      if (v) n->oid = n->undo.was.oid = *static_cast<const ORIGINATORID*>(v);
      break;
    case _NOTE_CLASS: if (v) n->cls = *static_cast<const WORD*>(v); break;
    case _NOTE_MODIFIED:
      if (v) n->modified = n->undo.was.modified = *static_cast<const TIMEDATE*>(v);
      break;
    case _NOTE_ADDED_TO_FILE:
      if (v) n->added = n->undo.was.added = *static_cast<const TIMEDATE*>(v);
      break;
    case _NOTE_FLAGS: if (v) n->note_flags = *static_cast<const WORD*>(v); break;
    default: break;
  }
}

BOOL NSFNoteIsSignedOrSealed(NOTEHANDLE hNote, BOOL* retSigned, BOOL* retSealed) {
  Note* n = note_get(hNote);
  bool sig = false, seal = false;
  if (n) {
    for (const Item& it : n->items) {
      if (it.deleted) continue;
      if (name_eq(it.name, "$Signature")) sig = true;
      // Sealed is the key item or an encrypted item; a $SealData item on its
      // own (copied from another mail, say) seals nothing.
      if (name_eq(it.name, "$Seal") || (it.flags & ITEM_SEAL)) seal = true;
    }
  }
  if (retSigned) *retSigned = sig;
  if (retSealed) *retSealed = seal;
  return sig || seal;
}

STATUS NSFNoteSign(NOTEHANDLE hNote) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  NSFItemDelete(hNote, "$Signature", 10);
  std::string signer = local_server_name();
  std::string v;
  put16(v, TYPE_SIGNATURE);
  v += signer;
  return note_add_item(n, "$Signature", ITEM_SIGN, v.data(), v.size());
}

STATUS NSFNoteCopy(NOTEHANDLE hSrc, NOTEHANDLE* ret) {
  Note* s = note_get(hSrc);
  if (!s || !ret) return s ? ERR_BAD_PARAM : ERR_INVALID_HANDLE;
  auto n = std::make_unique<Note>();
  if (STATUS e = copy_note(*s, n.get())) return e;
  DHANDLE h = handle_add(std::move(n));
  if (!h) return ERR_NO_MORE_HANDLES;
  *ret = h;
  return NOERROR;
}

}  // extern "C"
