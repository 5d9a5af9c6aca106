// ID tables: sets of note ids, enumerated in ascending order.
#include "internal.h"

#include <cstdlib>
#include <set>

namespace {

struct IdTable : notes::HandleObj {
  std::set<DWORD> ids;
  std::set<DWORD>::const_iterator scan;
  notes::Kind kind() const override { return notes::Kind::IdTable; }
};

IdTable* table(DHANDLE h) { return notes::handle_as<IdTable>(h, notes::Kind::IdTable); }

}  // namespace

extern "C" {

STATUS IDCreateTable(DWORD, DHANDLE* ret) {
  if (!ret) return ERR_BAD_PARAM;
  DHANDLE h = notes::handle_add(std::make_unique<IdTable>());
  if (!h) return ERR_NO_MORE_HANDLES;
  *ret = h;
  return NOERROR;
}

STATUS IDDestroyTable(DHANDLE h) {
  if (!table(h)) return ERR_INVALID_HANDLE;
  notes::handle_take(h);
  return NOERROR;
}

STATUS IDInsert(DHANDLE h, DWORD id, BOOL* inserted) {
  IdTable* t = table(h);
  if (!t) return ERR_INVALID_HANDLE;
  // Fault switch of the stand-in: NOTESSIM_FAIL_IDINSERT=<id> fails every
  // insertion of that id in this process as a table out of memory does.
  if (const char* f = std::getenv("NOTESSIM_FAIL_IDINSERT"); f && *f && std::strtoul(f, nullptr, 0) == id) {
    if (inserted) *inserted = FALSE;
    return ERR_MEMORY;
  }
  bool ins = t->ids.insert(id).second;
  if (inserted) *inserted = ins;
  return NOERROR;
}

STATUS IDDelete(DHANDLE h, DWORD id, BOOL* deleted) {
  IdTable* t = table(h);
  if (!t) return ERR_INVALID_HANDLE;
  bool del = t->ids.erase(id) > 0;
  if (deleted) *deleted = del;
  return NOERROR;
}

STATUS IDDeleteAll(DHANDLE h) {
  IdTable* t = table(h);
  if (!t) return ERR_INVALID_HANDLE;
  t->ids.clear();
  return NOERROR;
}

DWORD IDEntries(DHANDLE h) {
  IdTable* t = table(h);
  return t ? static_cast<DWORD>(t->ids.size()) : 0;
}

BOOL IDIsPresent(DHANDLE h, DWORD id) {
  IdTable* t = table(h);
  return t && t->ids.count(id);
}

BOOL IDScan(DHANDLE h, BOOL first, DWORD* ret) {
  IdTable* t = table(h);
  if (!t) return FALSE;
  if (first) t->scan = t->ids.begin();
  if (t->scan == t->ids.end()) return FALSE;
  if (ret) *ret = *t->scan;
  ++t->scan;
  return TRUE;
}

STATUS IDEnumerate(DHANDLE h, IDENUMERATEPROC routine, void* param) {
  IdTable* t = table(h);
  if (!t) return ERR_INVALID_HANDLE;
  if (!routine) return ERR_BAD_PARAM;
  // The routine may change the table; walk a copy.
  std::vector<DWORD> ids(t->ids.begin(), t->ids.end());
  notes::NoteWalk walk;
  for (DWORD id : ids)
    if (STATUS s = routine(param, id)) return s;
  return NOERROR;
}

}  // extern "C"
