// Server statistics in the shared region.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "notes_stat.h"
#include "shm.h"

using namespace notes_srv;

namespace {

bool name_match(const char* want, const char* have) { return !want || strcasecmp(want, have) == 0; }

void zero(Stat& s) { memset(&s.v, 0, sizeof s.v); }

// Where this thread last found a statistic: a process updates a few names
// again and again (a sync count at every commit), and the search reads
// every slot before the name's.  A slot is taken only while it still holds
// that name.
struct Hint {
  const Region* r = nullptr;
  uint32_t at = 0;
};
constexpr unsigned kHints = 8;
thread_local Hint t_hints[kHints];
thread_local unsigned t_next_hint = 0;

Stat* hinted(Region* r, const char* facility, const char* name) {
  for (const Hint& h : t_hints) {
    if (h.r != r) continue;
    Stat& s = r->stats[h.at];
    if (s.used && strcasecmp(s.name, name) == 0 && strcasecmp(s.facility, facility) == 0) return &s;
  }
  return nullptr;
}

void remember(Region* r, const Stat* s) {
  t_hints[t_next_hint++ % kHints] = Hint{r, static_cast<uint32_t>(s - r->stats)};
}

}  // namespace

// Its arguments checked by the caller (StatUpdate checks a caller's before
// it looks for the region).
STATUS notes_srv::stat_update(Region* r, const char* Facility, const char* StatName, WORD Flags, WORD ValueType,
                              const void* Value) {
  if (!r) return ERR_MEMORY;
  Lock l(r);
  Stat* s = hinted(r, Facility, StatName);
  Stat* free_slot = nullptr;
  for (auto& st : r->stats) {
    if (s) break;
    if (!st.used) {
      if (!free_slot) free_slot = &st;
    } else if (strcasecmp(st.facility, Facility) == 0 && strcasecmp(st.name, StatName) == 0) {
      s = &st;
      remember(r, s);
    }
  }
  if (!s) {
    if (!free_slot) return ERR_STAT_TABLE_FULL;
    s = free_slot;
    copy_name(s->facility, sizeof s->facility, Facility);
    copy_name(s->name, sizeof s->name, StatName);
    s->type = ValueType;
    zero(*s);
    s->used = 1;
    remember(r, s);
  } else if (s->type != ValueType) {
    s->type = ValueType;
    zero(*s);
  }
  bool add = (Flags & ST_ADDITIVE) && !(Flags & ST_UNIQUE);
  switch (ValueType) {
    case VT_LONG: {
      int32_t v;
      memcpy(&v, Value, sizeof v);
      s->v.l = add ? static_cast<int32_t>(static_cast<uint32_t>(s->v.l) + static_cast<uint32_t>(v)) : v;
      break;
    }
    case VT_NUMBER: {
      double v;
      memcpy(&v, Value, sizeof v);
      s->v.n = add ? s->v.n + v : v;
      break;
    }
    case VT_TIMEDATE:
      memcpy(s->v.t, Value, sizeof s->v.t);
      break;
    case VT_TEXT:
      copy_name(s->v.text, sizeof s->v.text, static_cast<const char*>(Value));
      break;
  }
  return NOERROR;
}

extern "C" {

STATUS StatUpdate(const char* Facility, const char* StatName, WORD Flags, WORD ValueType, const void* Value) {
  if (!Facility || !StatName || !Value || !*Facility || !*StatName) return ERR_BAD_PARAM;
  if (ValueType > VT_NUMBER) return ERR_STAT_BAD_TYPE;
  return stat_update(region(), Facility, StatName, Flags, ValueType, Value);
}

void StatReset(const char* Facility, const char* StatName) {
  Region* r = region();
  if (!r) return;
  Lock l(r);
  for (auto& s : r->stats)
    if (s.used && name_match(Facility, s.facility) && name_match(StatName, s.name)) zero(s);
}

void StatDelete(const char* Facility, const char* StatName) {
  Region* r = region();
  if (!r) return;
  Lock l(r);
  for (auto& s : r->stats)
    if (s.used && name_match(Facility, s.facility) && name_match(StatName, s.name)) s.used = 0;
}

STATUS StatTraverse(const char* Facility, const char* StatName, STATTRAVERSEPROC Routine, void* Context) {
  if (!Routine) return ERR_BAD_PARAM;
  Region* r = region();
  if (!r) return ERR_MEMORY;
  std::vector<Stat> copy;
  {
    Lock l(r);
    for (auto& s : r->stats)
      if (s.used && name_match(Facility, s.facility) && name_match(StatName, s.name)) copy.push_back(s);
  }
  // The routine runs on copies, without the lock.
  for (auto& s : copy) {
    STATUS st = Routine(Context, s.facility, s.name, s.type, &s.v);
    if (st != NOERROR) return st;
  }
  return NOERROR;
}

}  // extern "C"
