// Attachments: database objects, $File items, and the Huffman code of compressed objects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <new>
#include <cstdio>
#include <queue>
#include <random>

#include "internal.h"
#include "sim_internal.h"

namespace notes {

// ---- Huffman ----

std::string huffman_compress(std::string_view in) {
  uint64_t freq[257] = {};
  for (unsigned char c : in) ++freq[c];
  freq[256] = 1;  // the end-of-data code
  // Tree nodes: leaves 0..256, internal nodes from 257 on.
  struct N {
    uint64_t f;
    int sym;  // >= 0 leaf symbol, else -1
    int one = -1, zero = -1;
  };
  std::vector<N> nodes;
  using QE = std::pair<uint64_t, int>;
  std::priority_queue<QE, std::vector<QE>, std::greater<QE>> q;
  for (int s = 0; s < 257; ++s)
    if (freq[s]) {
      nodes.push_back({freq[s], s});
      q.push({freq[s] * 1024 + static_cast<uint64_t>(nodes.size()), static_cast<int>(nodes.size() - 1)});
    }
  if (nodes.size() < 2) {
    nodes.push_back({0, 0});
    q.push({0, static_cast<int>(nodes.size() - 1)});
  }
  while (q.size() > 1) {
    int a = q.top().second;
    q.pop();
    int b = q.top().second;
    q.pop();
    nodes.push_back({nodes[a].f + nodes[b].f, -1, a, b});
    q.push({(nodes[a].f + nodes[b].f) * 1024 + static_cast<uint64_t>(nodes.size()), static_cast<int>(nodes.size() - 1)});
  }
  int root = q.top().second;
  // Number the internal nodes: root 0, the others 1..k in breadth-first order.
  std::vector<int> order{root};
  std::vector<int> number(nodes.size(), -1);
  number[root] = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    for (int ch : {nodes[order[i]].one, nodes[order[i]].zero})
      if (nodes[ch].sym < 0) {
        number[ch] = static_cast<int>(order.size());
        order.push_back(ch);
      }
  }
  // Codes by walking from the root.
  std::vector<std::string> code(257);
  std::vector<std::pair<int, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [n, c] = stack.back();
    stack.pop_back();
    if (nodes[n].sym >= 0) {
      code[nodes[n].sym] = c;
      continue;
    }
    stack.push_back({nodes[n].one, c + '1'});
    stack.push_back({nodes[n].zero, c + '0'});
  }
  auto child = [&](int ch) -> int16_t {
    return nodes[ch].sym >= 0 ? static_cast<int16_t>(nodes[ch].sym) : static_cast<int16_t>(-number[ch]);
  };
  std::string out;
  put32(out, static_cast<DWORD>(in.size()));
  put16(out, static_cast<WORD>(order.size() * 4));
  for (int n : order) {
    put16(out, static_cast<WORD>(child(nodes[n].one)));
    put16(out, static_cast<WORD>(child(nodes[n].zero)));
  }
  unsigned char cur = 0;
  int bits = 0;
  auto emit = [&](const std::string& c) {
    for (char b : c) {
      cur = static_cast<unsigned char>((cur << 1) | (b == '1'));
      if (++bits == 8) {
        out.push_back(static_cast<char>(cur));
        cur = 0;
        bits = 0;
      }
    }
  };
  for (unsigned char c : in) emit(code[c]);
  emit(code[256]);
  if (bits) out.push_back(static_cast<char>(cur << (8 - bits)));
  return out;
}

bool huffman_expand(std::string_view in, std::string* out) {
  out->clear();
  if (in.size() < 6) return false;
  DWORD want = rd32(in.data());
  WORD n = rd16(in.data() + 4);
  if (n == 0 || n > 1028 || n > in.size() - 6) return false;
  size_t count = n / 4;
  if (count == 0) return false;
  std::vector<int16_t> tree(count * 2);
  for (size_t i = 0; i < count * 2; ++i) {
    tree[i] = static_cast<int16_t>(rd16(in.data() + 6 + i * 2));
    if (tree[i] < -256 || tree[i] > 256) return false;
  }
  out->reserve(want);
  size_t node = 0;
  for (size_t p = 6 + n; p < in.size(); ++p) {
    unsigned char b = static_cast<unsigned char>(in[p]);
    for (int k = 7; k >= 0; --k) {
      int16_t ch = tree[node * 2 + (((b >> k) & 1) ? 0 : 1)];
      if (ch == 256) return out->size() == want;
      if (ch >= 0) {
        out->push_back(static_cast<char>(ch));
        if (out->size() > want) return false;
        node = 0;
      } else {
        node = static_cast<size_t>(-ch);
        if (node >= count) return false;
      }
    }
  }
  return out->size() == want;
}

// ---- objects ----

STATUS object_create(Db* db, std::string_view data, DWORD* id) {
  std::lock_guard<std::recursive_mutex> g(db->mu);
  Stmt ins(db->conn, "INSERT INTO objects(note, data) VALUES(0, ?)");
  if (!ins.ok()) return sql_status(ins.rc);
  ins.bind_blob(1, data.data(), data.size());
  if (ins.step() != SQLITE_DONE) return sql_status(ins.rc);
  sqlite3_int64 r = sqlite3_last_insert_rowid(db->conn);
  if (r <= 0 || r > 0x7FFFFFFF) return ERR_DBCORRUPT;
  *id = static_cast<DWORD>(r);
  return NOERROR;
}

STATUS object_read(Db* db, DWORD id, std::string* out) {
  std::lock_guard<std::recursive_mutex> g(db->mu);
  // Read from its pages straight into the caller's buffer (whose room is
  // used again): a column's value is first copied whole into one of
  // SQLite's own.  What cannot be read that way (no such row, a value that
  // is not bytes) is asked for as a column, which tells which.
  held_read_check(db->conn);
  sqlite3_blob* b = nullptr;
  if (sqlite3_blob_open(db->conn, "main", "objects", "data", id, 0, &b) == SQLITE_OK) {
    const int size = sqlite3_blob_bytes(b);
    out->resize(static_cast<size_t>(size));
    const int rc = size > 0 ? sqlite3_blob_read(b, out->data(), size, 0) : SQLITE_OK;
    sqlite3_blob_close(b);
    if (rc == SQLITE_OK) return NOERROR;
    out->clear();
    return sql_status(rc);
  }
  sqlite3_blob_close(b);
  Stmt q(db->conn, "SELECT data FROM objects WHERE id=?");
  if (!q.ok()) return sql_status(q.rc);
  q.bind(1, id);
  int rc = q.step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERR_NO_OBJECT : sql_status(rc);
  *out = q.col_blob(0);
  return NOERROR;
}

bool file_object(const Item& it, FILEOBJECT* fo, std::string* name) {
  if (it.deleted || it.len < 2u + ODSLength(_FILEOBJECT)) return false;
  const char* v = item_value(it);
  if (!v || rd16(v) != TYPE_OBJECT) return false;
  const void* p = v + 2;
  ODSReadMemory(&p, _FILEOBJECT, fo, 1);
  if (fo->Header.ObjectType != OBJECT_FILE) return false;
  size_t avail = it.len - 2 - ODSLength(_FILEOBJECT);
  size_t nl = fo->FileNameLength < avail ? fo->FileNameLength : avail;
  if (name) name->assign(static_cast<const char*>(p), nl);
  return true;
}

STATUS attachment_content(Note* n, const Item& it, std::string* out) {
  FILEOBJECT fo;
  if (!file_object(it, &fo, nullptr)) return ERR_NOT_ATTACHMENT;
  Db* db = db_get(n->db);
  if (!db) return ERR_INVALID_HANDLE;
  std::string stored;
  auto pend = n->pending_objects.find(fo.Header.RRV);
  if (pend != n->pending_objects.end()) stored = pend->second;
  else if (STATUS s = object_read(db, fo.Header.RRV, &stored)) return s;
  if ((fo.CompressionType & COMPRESS_MASK) == COMPRESS_HUFF) {
    if (!huffman_expand(stored, out)) return ERR_BAD_OBJECT;
  } else if ((fo.CompressionType & COMPRESS_MASK) == COMPRESS_NONE) {
    *out = std::move(stored);
  } else {
    return ERR_ENCODING;
  }
  if (out->size() != fo.FileSize) return ERR_OBJECT_TRUNCATED;
  return NOERROR;
}

// Test switch, read only here: an extraction breaks off (the file system
// fills up, the storage fails) once that many bytes are written or handed on.
long long extract_room() {
  if (const char* f = std::getenv("NOTESSIM_FAIL_EXTRACT_AT"); f && *f) return std::atoll(f);
  return -1;
}

// The pieces an object is read or handed on in.
constexpr int kExtractPiece = 256 * 1024;

// An uncompressed stored object of a $File item, open to be read in pieces
// under its database's lock.
struct StoredObject {
  std::unique_lock<std::recursive_mutex> lock;
  sqlite3_blob* blob = nullptr;
  int size = 0;
  ~StoredObject() { close(); }
  void close() {
    if (blob) sqlite3_blob_close(blob);
    blob = nullptr;
  }
};

// 1: opened; 0: not such an object, or it cannot be opened that way (the
// caller reads it whole, which reports any fault); -1: its stored size is
// not the item's.
int open_stored(Note* n, const Item& it, StoredObject* o) {
  FILEOBJECT fo;
  if (!file_object(it, &fo, nullptr)) return 0;
  if ((fo.CompressionType & COMPRESS_MASK) != COMPRESS_NONE) return 0;
  if (n->pending_objects.count(fo.Header.RRV)) return 0;
  Db* db = db_get(n->db);
  if (!db) return 0;
  o->lock = std::unique_lock<std::recursive_mutex>(db->mu);
  held_read_check(db->conn);
  if (sqlite3_blob_open(db->conn, "main", "objects", "data", fo.Header.RRV, 0, &o->blob) != SQLITE_OK) {
    o->close();
    return 0;
  }
  o->size = sqlite3_blob_bytes(o->blob);
  return o->size >= 0 && static_cast<DWORD>(o->size) == fo.FileSize ? 1 : -1;
}

// An uncompressed stored object goes to the file in pieces, never held
// whole in memory. False when it is not such an object: the caller then
// reads it whole.
bool extract_stored(Note* n, const Item& it, const char* fname, STATUS* result) {
  StoredObject o;
  const int opened = open_stored(n, it, &o);
  if (opened == 0) return false;
  if (opened < 0) {
    *result = ERR_OBJECT_TRUNCATED;
    return true;
  }
  const int size = o.size;
  // An existing file is written over and cut to the object's size: its
  // pages are used again instead of fresh ones the kernel must clear.
  int fd = ::open(fname, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    *result = ERR_FILE_IO;
    return true;
  }
  struct stat had {};
  const bool regular = fstat(fd, &had) == 0 && S_ISREG(had.st_mode);
  // Its blocks taken at once rather than page by page as it is written
  // (where the file system cannot, it is written as it comes).
  if (size > 0 && regular && had.st_size < size) (void)fallocate(fd, 0, 0, size);
  thread_local std::vector<char> piece(kExtractPiece);
  bool ok = true;
  STATUS st = NOERROR;
  int at = 0;  // written so far
  const long long room = extract_room();
  while (ok && at < size) {
    int len = std::min<int>(static_cast<int>(piece.size()), size - at);
    int rc = sqlite3_blob_read(o.blob, piece.data(), len, at);
    if (rc != SQLITE_OK) {
      st = sql_status(rc);
      break;
    }
    for (int done = 0; ok && done < len;) {
      size_t want = static_cast<size_t>(len - done);
      if (room >= 0 && static_cast<long long>(at) + static_cast<long long>(want) > room)
        want = room > at ? static_cast<size_t>(room - at) : 0;
      ssize_t w = want ? ::write(fd, piece.data() + done, want) : -1;
      if (w < 0 && errno == EINTR && want) continue;
      ok = w > 0;
      if (ok) {
        done += static_cast<int>(w);
        at += static_cast<int>(w);
      }
    }
  }
  o.close();
  if (!ok) (void)ftruncate(fd, at);  // what was written, not the blocks taken
  else if (!st && regular && had.st_size > size && ftruncate(fd, size) != 0)
    ok = false;  // an older content's tail would pass for part of this one
  ok = (::close(fd) == 0) && ok;
  if (st) std::remove(fname);  // read whole first, it would not have been made
  *result = st ? st : ok ? NOERROR : ERR_FILE_IO;
  return true;
}

// Hands `data` (bytes `at` on of an object) to the callback, cut where the
// test switch's room ends; ERR_FILE_IO once cut.
STATUS hand_on(const char* data, size_t length, size_t at, long long room, NOTEEXTRACTCALLBACK cb, void* param) {
  const bool cut = room >= 0 && static_cast<long long>(at + length) > room;
  if (cut) length = room > static_cast<long long>(at) ? static_cast<size_t>(room - static_cast<long long>(at)) : 0;
  if (length > 0)
    if (STATUS s = cb(reinterpret_cast<const BYTE*>(data), static_cast<DWORD>(length), param)) return s;
  return cut ? ERR_FILE_IO : NOERROR;
}

// An uncompressed stored object handed on in pieces as it is read, never
// held whole in memory. False when it is not such an object: the caller
// then reads it whole.
bool stream_stored(Note* n, const Item& it, NOTEEXTRACTCALLBACK cb, void* param, STATUS* result) {
  StoredObject o;
  const int opened = open_stored(n, it, &o);
  if (opened == 0) return false;
  if (opened < 0) {
    *result = ERR_OBJECT_TRUNCATED;
    return true;
  }
  thread_local std::vector<char> piece(kExtractPiece);
  const long long room = extract_room();
  STATUS st = NOERROR;
  for (int at = 0; !st && at < o.size; at += kExtractPiece) {
    const int len = std::min<int>(kExtractPiece, o.size - at);
    int rc = sqlite3_blob_read(o.blob, piece.data(), len, at);
    st = rc != SQLITE_OK ? sql_status(rc) : hand_on(piece.data(), static_cast<size_t>(len), static_cast<size_t>(at), room, cb, param);
  }
  *result = st;
  return true;
}

STATUS note_rehome_objects(NOTEHANDLE hNote, DBHANDLE src, DBHANDLE dst) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  Db* d = db_get(dst);
  if (!d) return ERR_INVALID_HANDLE;
  Db* s = nullptr;
  for (Item& it : n->items) {
    if (it.deleted || it.len < 8) continue;
    char* v = item_data(it);
    if (!v || rd16(v) != TYPE_OBJECT) continue;
    DWORD rrv = rd32(v + 4);
    if (n->pending_objects.count(rrv)) continue;
    // Only a note that names stored objects needs its old database.
    if (!s && !(s = db_get(src))) return ERR_INVALID_HANDLE;
    if (s == d) return NOERROR;
    std::string data = object_buffer();
    if (STATUS e = object_read(s, rrv, &data)) return e;
    DWORD id = kPendingObject | ++n->next_pending;
    n->pending_objects[id] = std::move(data);
    wr32(v + 4, id);
  }
  return NOERROR;
}

std::string unique_internal_name(Note* n, const std::string& want) {
  auto taken = [&](const std::string& nm) {
    for (const Item& it : n->items) {
      FILEOBJECT fo;
      std::string have;
      if (file_object(it, &fo, &have) && have == nm) return true;
    }
    return false;
  };
  if (!want.empty() && !taken(want)) return want;
  std::string ext;
  size_t dot = want.rfind('.');
  if (dot != std::string::npos && want.size() - dot <= 8) ext = want.substr(dot);
  thread_local std::mt19937 rng(std::random_device{}());
  for (;;) {
    char b[16];
    std::snprintf(b, sizeof b, "ATT%05X", static_cast<unsigned>(rng() & 0xFFFFF));
    std::string nm = b + ext;
    if (!taken(nm)) return nm;
  }
}

}  // namespace notes

using namespace notes;

namespace {

int find_item(Note* n, BLOCKID bh) {
  int i = static_cast<int>(bh.block) - 1;
  if (i < 0 || i >= static_cast<int>(n->items.size()) || n->items[i].deleted) return -1;
  return i;
}

// In large reads into a buffer of the file's size (a stream read a byte at
// a time cost a depositor more than its commit of a 1 MB attachment).
bool read_whole_file(const char* path, std::string* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Only room the buffer does not hold yet is cleared first: the read
  // writes over the rest, and what it does not reach is cut off below.
  out->resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536);
  size_t got = 0;
  for (;;) {
    if (got == out->size()) out->resize(out->size() * 2);  // grew since, or not a plain file
    ssize_t n = ::read(fd, &(*out)[got], out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out->clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out->resize(got);
  return true;
}

}  // namespace

extern "C" {

STATUS NotesHuffmanCompress(const void* in, DWORD len, DHANDLE* ret, DWORD* retlen) {
  if (!ret || (!in && len)) return ERR_BAD_PARAM;
  std::string out = huffman_compress(std::string_view(static_cast<const char*>(in), len));
  *ret = mem_new(out.data(), out.size());
  if (!*ret) return ERR_MEMORY;
  if (retlen) *retlen = static_cast<DWORD>(out.size());
  return NOERROR;
}

STATUS NotesHuffmanExpand(const void* in, DWORD len, DHANDLE* ret, DWORD* retlen) {
  if (!ret || (!in && len)) return ERR_BAD_PARAM;
  std::string out;
  if (!huffman_expand(std::string_view(static_cast<const char*>(in), len), &out)) return ERR_BAD_OBJECT;
  *ret = mem_new(out.data(), out.size());
  if (!*ret) return ERR_MEMORY;
  if (retlen) *retlen = static_cast<DWORD>(out.size());
  return NOERROR;
}

STATUS NSFDbCreateObjectFromMemory(DBHANDLE hDB, const void* data, DWORD len, DWORD* id) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (!id || (!data && len)) return ERR_BAD_PARAM;
  return object_create(db, std::string_view(static_cast<const char*>(data), len), id);
}

STATUS NSFDbGetObjectSize(DBHANDLE hDB, DWORD id, WORD, DWORD* size, WORD* cls, WORD* priv) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  Stmt q(db->conn, "SELECT length(data) FROM objects WHERE id=?");
  if (!q.ok()) return sql_status(q.rc);
  q.bind(1, id);
  int rc = q.step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERR_NO_OBJECT : sql_status(rc);
  if (size) *size = static_cast<DWORD>(q.col_int(0));
  if (cls) *cls = NOTE_CLASS_DOCUMENT;
  if (priv) *priv = 0;
  return NOERROR;
}

// Pieces of a larger object are read from a window of this size.
constexpr DWORD kWindow = 4u << 20;

namespace {
// The database's data version as this connection sees it, -1 where it
// cannot tell: inside a read, that read's own.
sqlite3_int64 data_version(sqlite3* conn) {
  Stmt st(conn, "PRAGMA data_version");
  return st.ok() && st.step() == SQLITE_ROW ? st.col_int(0) : -1;
}
}  // namespace

STATUS NSFDbReadObject(DBHANDLE hDB, DWORD id, DWORD off, DWORD len, DHANDLE* ret) {
  Db* db = db_get(hDB);
  if (!db) return ERR_INVALID_HANDLE;
  if (!ret) return ERR_BAD_PARAM;
  *ret = 0;
  std::lock_guard<std::recursive_mutex> g(db->mu);
  // The window holds what the database held when it was read: it stands
  // while nothing was written since, by this connection or another.  Only
  // a piece it holds asks that in a read of its own; a piece past it asks
  // inside the object's read, and a whole object does not ask.
  const sqlite3_int64 changes = sqlite3_total_changes64(db->conn);
  Db::ObjectWindow& w = db->window;
  const bool inWindow = w.bytes && w.length && w.id == id && w.changes == changes && off >= w.start &&
                        len <= w.length && off - w.start <= w.length - len && w.version >= 0 &&
                        data_version(db->conn) == w.version;
  if (!inWindow) {
    w.id = 0;
    w.length = 0;
    sqlite3_blob* b = nullptr;
    held_read_check(db->conn);
    int rc = sqlite3_blob_open(db->conn, "main", "objects", "data", id, 0, &b);
    if (rc != SQLITE_OK) {
      sqlite3_blob_close(b);
      return rc == SQLITE_ERROR ? ERR_NO_OBJECT : sql_status(rc);
    }
    DWORD size = static_cast<DWORD>(sqlite3_blob_bytes(b));
    if (off > size || len > size - off) {
      sqlite3_blob_close(b);
      return ERR_OBJECT_TRUNCATED;
    }
    // Asked inside the blob's read: the version of what it reads.
    const sqlite3_int64 version = len == 0 || len == size ? -1 : data_version(db->conn);
    if (len == 0 || len == size || version < 0) {
      DHANDLE h = mem_new(nullptr, len);
      if (!h) {
        sqlite3_blob_close(b);
        return ERR_MEMORY;
      }
      rc = len ? sqlite3_blob_read(b, mem_get(h)->data, static_cast<int>(len), static_cast<int>(off)) : SQLITE_OK;
      sqlite3_blob_close(b);
      if (rc != SQLITE_OK) {
        handle_take(h);
        return sql_status(rc);
      }
      *ret = h;
      return NOERROR;
    }
    // A piece of a larger object: the pieces after it come next.
    DWORD n = std::min(size - off, std::max(len, kWindow));
    // The buffer stays for the next object: a fresh one costs a page
    // fault for every page the read fills.
    if (w.capacity < n) {
      w.bytes.reset(new (std::nothrow) char[n]);  // filled by the read, not cleared first
      w.capacity = w.bytes ? n : 0;
    }
    if (!w.bytes) {
      sqlite3_blob_close(b);
      return ERR_MEMORY;
    }
    w.length = n;
    rc = sqlite3_blob_read(b, w.bytes.get(), static_cast<int>(n), static_cast<int>(off));
    sqlite3_blob_close(b);
    if (rc != SQLITE_OK) {
      w.length = 0;
      return sql_status(rc);
    }
    w.id = id;
    w.start = off;
    w.size = size;
    w.version = version;
    w.changes = changes;
  }
  DHANDLE h = mem_new(nullptr, len);
  if (!h) return ERR_MEMORY;
  std::memcpy(mem_get(h)->data, w.bytes.get() + (off - w.start), len);
  if (off + len == w.size) {  // read to its end
    w.id = 0;
    w.length = 0;
    if (w.capacity > kWindow) {  // only a window of the usual size is kept
      w.bytes.reset();
      w.capacity = 0;
    }
  }
  *ret = h;
  return NOERROR;
}

}  // extern "C"

namespace {

// The $File item of `content`; `owned`, where given, holds those very bytes
// and is kept as the object itself (a file read for it is not copied again).
STATUS attach(NOTEHANDLE hNote, const char* item, WORD itemlen, const void* data, DWORD len, std::string* owned,
              const char* fname, WORD encoding, BLOCKID* retItem) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  Db* db = db_get(n->db);
  if (!db) return ERR_INVALID_HANDLE;
  if (!item || !fname || (!data && len)) return ERR_BAD_PARAM;
  WORD comp = encoding & COMPRESS_MASK;
  if (comp != COMPRESS_NONE && comp != COMPRESS_HUFF) return ERR_ENCODING;
  const std::string_view content(len ? static_cast<const char*>(data) : "", len);
  DWORD id = kPendingObject | ++n->next_pending;
  if (comp == COMPRESS_HUFF) n->pending_objects[id] = huffman_compress(content);
  else if (owned) n->pending_objects[id] = std::move(*owned);
  else {
    std::string copy = object_buffer();
    copy.assign(content);
    n->pending_objects[id] = std::move(copy);
  }
  STATUS s;
  std::string name = unique_internal_name(n, fname);
  if (name.size() > 0xFFFF) return ERR_BAD_PARAM;
  FILEOBJECT fo{};
  fo.Header.ObjectType = OBJECT_FILE;
  fo.Header.RRV = id;
  fo.FileNameLength = static_cast<WORD>(name.size());
  fo.HostType = encoding & HOST_MASK;
  fo.CompressionType = comp;
  fo.FileSize = len;
  OSCurrentTIMEDATE(&fo.FileCreated);
  fo.FileModified = fo.FileCreated;
  std::string v;
  put16(v, TYPE_OBJECT);
  std::string rec(ODSLength(_FILEOBJECT), '\0');
  void* p = rec.data();
  ODSWriteMemory(&p, _FILEOBJECT, &fo, 1);
  v += rec;
  v += name;
  BLOCKID b;
  s = note_add_item(n, std::string_view(item, itemlen ? itemlen : std::strlen(item)), ITEM_SUMMARY, v.data(), v.size(),
                    &b);
  if (!s && retItem) {
    retItem->pool = hNote;
    retItem->block = b.block;
  }
  return s;
}

}  // namespace

extern "C" {

STATUS NSFNoteAttachMemory(NOTEHANDLE hNote, const char* item, WORD itemlen, const void* data, DWORD len,
                           const char* fname, WORD encoding, BLOCKID* retItem) {
  return attach(hNote, item, itemlen, data, len, nullptr, fname, encoding, retItem);
}

STATUS NSFNoteAttachFile(NOTEHANDLE hNote, const char* item, WORD itemlen, const char* path, const char* orig,
                         WORD encoding) {
  if (!path || !item) return ERR_BAD_PARAM;
  // Test switch, read only here: every file attach fails with the status
  // NOTESSIM_FAIL_ATTACH_FILE holds (decimal or 0x hex), as a full disk gives.
  if (const char* f = std::getenv("NOTESSIM_FAIL_ATTACH_FILE"); f && *f) {
    unsigned long st = std::strtoul(f, nullptr, 0);
    if (st > 0 && st <= 0xFFFF) return static_cast<STATUS>(st);
  }
  std::string data = object_buffer();
  if (!read_whole_file(path, &data)) return ERR_NOEXIST;
  if (data.size() > 0xFFFFFFF0u) return ERR_MEMORY;
  std::string name = orig && *orig ? orig : path;
  size_t k = name.find_last_of("/\\");
  if (k != std::string::npos) name = name.substr(k + 1);
  return attach(hNote, item, itemlen, data.data(), static_cast<DWORD>(data.size()), &data, name.c_str(), encoding,
                nullptr);
}

STATUS NSFNoteExtractMemory(NOTEHANDLE hNote, BLOCKID bh, DHANDLE* ret, DWORD* retlen) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!ret) return ERR_BAD_PARAM;
  int i = find_item(n, bh);
  if (i < 0) return ERR_ITEM_NOT_FOUND;
  std::string data;
  if (STATUS s = attachment_content(n, n->items[i], &data)) return s;
  *ret = mem_new(data.data(), data.size());
  if (!*ret) return ERR_MEMORY;
  if (retlen) *retlen = static_cast<DWORD>(data.size());
  return NOERROR;
}

STATUS NSFNoteExtractFile(NOTEHANDLE hNote, BLOCKID bh, const char* fname, void*) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!fname) return ERR_BAD_PARAM;
  int i = find_item(n, bh);
  if (i < 0) return ERR_ITEM_NOT_FOUND;
  STATUS streamed = ERR_BAD_PARAM;
  if (extract_stored(n, n->items[i], fname, &streamed)) return streamed;
  std::string data;
  if (STATUS s = attachment_content(n, n->items[i], &data)) return s;
  FILE* f = std::fopen(fname, "wb");
  if (!f) return ERR_FILE_IO;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = (std::fclose(f) == 0) && ok;
  return ok ? NOERROR : ERR_FILE_IO;
}

STATUS NSFNoteExtractWithCallback(NOTEHANDLE hNote, BLOCKID bh, void*, WORD, NOTEEXTRACTCALLBACK cb, void* param) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!cb) return ERR_BAD_PARAM;
  int i = find_item(n, bh);
  if (i < 0) return ERR_ITEM_NOT_FOUND;
  STATUS streamed = ERR_BAD_PARAM;
  if (stream_stored(n, n->items[i], cb, param, &streamed)) return streamed;
  std::string data;
  if (STATUS s = attachment_content(n, n->items[i], &data)) return s;
  const long long room = extract_room();
  for (size_t at = 0; at < data.size(); at += kExtractPiece)
    if (STATUS s = hand_on(data.data() + at, std::min<size_t>(kExtractPiece, data.size() - at), at, room, cb, param))
      return s;
  return NOERROR;
}

STATUS NSFNoteDetachFile(NOTEHANDLE hNote, BLOCKID bh) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  // Test switch, read only here: every detach fails with this status
  // (NOTESSIM_FAIL_DETACH=<status>), the item staying in the note.
  if (const char* f = std::getenv("NOTESSIM_FAIL_DETACH"); f && *f) {
    long st = std::strtol(f, nullptr, 0);
    if (st > 0 && st <= 0xFFFF) return static_cast<STATUS>(st);
  }
  int i = find_item(n, bh);
  if (i < 0) return ERR_ITEM_NOT_FOUND;
  FILEOBJECT fo;
  if (!file_object(n->items[i], &fo, nullptr)) return ERR_NOT_ATTACHMENT;
  n->items[i].deleted = true;  // its object goes with the next update
  return NOERROR;
}

BOOL MailGetMessageAttachmentInfo(NOTEHANDLE h, WORD num, BLOCKID* bh, char* fname, DWORD* size, WORD* attrib,
                                  WORD* host, TIMEDATE* created, TIMEDATE* modified) {
  Note* n = note_get(h);
  if (!n) return FALSE;
  WORD seen = 0;
  for (size_t i = 0; i < n->items.size(); ++i) {
    const Item& it = n->items[i];
    if (!name_eq(it.name, "$File")) continue;
    FILEOBJECT fo;
    std::string name;
    if (!file_object(it, &fo, &name)) continue;
    if (seen++ != num) continue;
    if (bh) {
      bh->pool = h;
      bh->block = static_cast<WORD>(i + 1);
    }
    if (fname) copy_out(name, fname, MAXPATH);
    if (size) *size = fo.FileSize;
    if (attrib) *attrib = fo.FileAttributes;
    if (host) *host = fo.HostType;
    if (created) *created = fo.FileCreated;
    if (modified) *modified = fo.FileModified;
    return TRUE;
  }
  return FALSE;
}

}  // extern "C"
