// The process-wide handle table and memory blocks.
#include "internal.h"

#include <cstdlib>
#include <map>
#include <vector>

namespace notes {
namespace {

struct Table {
  std::mutex mu;
  std::vector<std::unique_ptr<HandleObj>> slots = std::vector<std::unique_ptr<HandleObj>>(1);
  std::vector<DHANDLE> free_list;
};

Table& table() {
  static Table* t = new Table;  // outlives static destructors of callers
  return *t;
}

struct Ranges {
  std::mutex mu;
  std::map<const char*, size_t> live;  // start -> length
  // Nodes of untracked blocks, reused by the next ones: a note's items
  // come and go by the dozen.
  std::vector<std::map<const char*, size_t>::node_type> spare;
};

Ranges& ranges() {
  static Ranges* r = new Ranges;
  return *r;
}

}  // namespace

void mem_track(const char* p, size_t n) {
  if (!p) return;
  Ranges& r = ranges();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.spare.empty()) {
    r.live[p] = n;
    return;
  }
  auto node = std::move(r.spare.back());
  r.spare.pop_back();
  node.key() = p;
  node.mapped() = n;
  auto res = r.live.insert(std::move(node));
  if (!res.inserted) res.position->second = n;
}

void mem_untrack(const char* p) {
  if (!p) return;
  Ranges& r = ranges();
  std::lock_guard<std::mutex> g(r.mu);
  auto node = r.live.extract(p);
  if (node && r.spare.size() < 256) r.spare.push_back(std::move(node));
}

const char* mem_block_end(const void* p) {
  const char* c = static_cast<const char*>(p);
  Ranges& r = ranges();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.live.upper_bound(c);
  if (it == r.live.begin()) return nullptr;
  --it;
  const char* end = it->first + it->second;
  return c < end || (c == end && it->second == 0) ? end : nullptr;
}

DHANDLE handle_add(std::unique_ptr<HandleObj> obj) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  if (!t.free_list.empty()) {
    DHANDLE h = t.free_list.back();
    t.free_list.pop_back();
    t.slots[h] = std::move(obj);
    return h;
  }
  if (t.slots.size() >= 0xFFFF) return 0;
  t.slots.push_back(std::move(obj));
  return static_cast<DHANDLE>(t.slots.size() - 1);
}

HandleObj* handle_get(DHANDLE h) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  if (h == 0 || h >= t.slots.size()) return nullptr;
  return t.slots[h].get();
}

std::unique_ptr<HandleObj> handle_take(DHANDLE h) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  if (h == 0 || h >= t.slots.size() || !t.slots[h]) return nullptr;
  std::unique_ptr<HandleObj> o = std::move(t.slots[h]);
  t.free_list.push_back(h);
  return o;
}

DHANDLE mem_new(const void* data, size_t len) {
  if (len > 0xFFFFFFF0u) return 0;
  auto m = std::make_unique<MemBlock>();
  m->data = static_cast<char*>(std::malloc(len ? len : 1));
  if (!m->data) return 0;
  if (data && len) std::memcpy(m->data, data, len);
  m->size = static_cast<DWORD>(len);
  mem_track(m->data, len);
  return handle_add(std::move(m));
}

MemBlock* mem_get(DHANDLE h) { return handle_as<MemBlock>(h, Kind::Mem); }

WORD copy_out(std::string_view s, char* buf, size_t n) {
  if (!buf || n == 0) return 0;
  size_t k = s.size() < n - 1 ? s.size() : n - 1;
  if (k > 0xFFFE) k = 0xFFFE;
  std::memcpy(buf, s.data(), k);
  buf[k] = 0;
  return static_cast<WORD>(k);
}

}  // namespace notes

using namespace notes;

extern "C" {

STATUS OSMemAlloc(WORD, DWORD dwSize, DHANDLE* retHandle) {
  if (!retHandle) return ERR_BAD_PARAM;
  *retHandle = 0;
  DHANDLE h = mem_new(nullptr, dwSize);
  if (!h) return ERR_MEMORY;
  std::memset(mem_get(h)->data, 0, dwSize ? dwSize : 1);
  *retHandle = h;
  return NOERROR;
}

STATUS OSMemRealloc(DHANDLE Handle, DWORD NewSize) {
  MemBlock* m = mem_get(Handle);
  if (!m) return ERR_INVALID_HANDLE;
  mem_untrack(m->data);
  char* p = static_cast<char*>(std::realloc(m->data, NewSize ? NewSize : 1));
  if (!p) {
    mem_track(m->data, m->size);
    return ERR_MEMORY;
  }
  if (NewSize > m->size) std::memset(p + m->size, 0, NewSize - m->size);
  m->data = p;
  m->size = NewSize;
  mem_track(p, NewSize);
  return NOERROR;
}

STATUS OSMemFree(DHANDLE Handle) {
  HandleObj* o = handle_get(Handle);
  if (!o) return ERR_INVALID_HANDLE;
  // Tables and lists handed out as handles are freed the same way.
  if (o->kind() == Kind::Db || o->kind() == Kind::Note) return ERR_INVALID_HANDLE;
  handle_take(Handle);
  return NOERROR;
}

STATUS OSMemGetSize(DHANDLE Handle, DWORD* retSize) {
  MemBlock* m = mem_get(Handle);
  if (!m) return ERR_INVALID_HANDLE;
  if (retSize) *retSize = m->size;
  return NOERROR;
}

void* OSLockObject(DHANDLE Handle) {
  MemBlock* m = mem_get(Handle);
  if (!m) return nullptr;
  ++m->locks;
  return m->data;
}

BOOL OSUnlockObject(DHANDLE Handle) {
  MemBlock* m = mem_get(Handle);
  if (!m) return FALSE;
  if (m->locks > 0) --m->locks;
  return TRUE;
}

void* OSLockBlockPtr(BLOCKID bid) {
  MemBlock* m = mem_get(bid.pool);
  if (!m || bid.block > m->size) return nullptr;
  ++m->locks;
  return m->data + bid.block;
}

}  // extern "C"
