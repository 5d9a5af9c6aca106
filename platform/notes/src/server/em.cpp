// Extension manager: handlers registered in this process, and the
// libraries of EXTMGR_ADDINS loaded when the process initialises the API.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../em_bridge.h"
#include "notes_addin.h"
#include "notes_em.h"
#include "notes_mq.h"
#include "notes_nsf.h"
#include "notes_os.h"
#include "shm.h"

namespace notes_srv {

// Keeps the note-update handlers registered in this process, calls them around each update and
// loads the add-in libraries that register them. notes_em_process_init runs each library's entry
// point, which can call EMRegister; notes_em_note_update then raises the before and after stages.
// After a successful update it also wakes the router if the database is a router mailbox. The
// registration table is shared by all threads under one mutex, while the record of running
// handlers is kept per thread.
bool router_mailbox(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* bang = strstr(base, "!!");
  if (bang) base = bang + 2;
  size_t n = strlen(base);
  // Eight characters is the length of "mail.box", the shortest name accepted. Whatever stands
  // between "mail" and ".box" must be digits, so "mail12.box" passes and "mailold.box" does not.
  if (n < 8 || strncasecmp(base, "mail", 4) != 0 || strcasecmp(base + n - 4, ".box") != 0) return false;
  for (size_t i = 4; i + 4 < n; ++i)
    if (!isdigit(static_cast<unsigned char>(base[i]))) return false;
  return true;
}

}  // namespace notes_srv

namespace {

struct Registration {
  EID eid;
  DWORD flags;
  EMHANDLER proc;
  WORD recursion;
  // Cleared by EMDeregister in place of erasing the entry: a handle is the index plus one, and
  // erasing would shift the handles behind it.
  bool used;
};

// Guards g_regs and g_next_recursion; it is not held while a handler runs.
std::mutex g_em_mutex;
std::vector<Registration> g_regs;
WORD g_next_recursion = 1;
// Recursion ids of the handlers now running on this thread, innermost last.
thread_local std::vector<WORD> t_active;

std::vector<Registration> handlers_for(EID eid, DWORD stage) {
  std::lock_guard<std::mutex> g(g_em_mutex);
  // Returns copies, so handlers run without the mutex and may register or deregister themselves.
  // One deregistered after the copy can still be called in this round.
  std::vector<Registration> out;
  for (auto& r : g_regs)
    if (r.used && r.eid == eid && (r.flags & stage)) out.push_back(r);
  return out;
}

bool active(WORD id) {
  for (WORD w : t_active)
    if (w == id) return true;
  return false;
}

// Calls the handlers of one stage; a before-handler's failure ends the call.
STATUS raise(EID eid, DWORD stage, STATUS status, const std::vector<uint64_t>& args) {
  for (auto& r : handlers_for(eid, stage)) {
    // A handler that updates a note would be called again for its own update; its recursion id
    // stops that on the same thread. Id 0 asks for no such guard.
    if (r.recursion && active(r.recursion)) continue;
    EMARGS a{};
    a.count = static_cast<DWORD>(args.size());
    for (size_t i = 0; i < args.size() && i < 8; ++i) a.slot[i] = args[i];
    EMRECORD rec{};
    rec.EId = eid;
    rec.NotificationType = stage;
    rec.Status = status;
    rec.Ap = &a;
    if (r.recursion) t_active.push_back(r.recursion);
    STATUS s = r.proc(&rec);
    if (r.recursion) t_active.pop_back();
    // Only the before stage can veto the operation; results of after-handlers are dropped.
    if (stage == EM_BEFORE && s != ERR_EM_CONTINUE && s != NOERROR) return s;
  }
  return NOERROR;
}

// A deposit in a router mailbox, in any process, wakes the server's router.
void wake_router(DBHANDLE hDB) {
  char canonical[MAXPATH + 1] = {0}, expanded[MAXPATH + 1] = {0};
  if (NSFDbPathGet(hDB, canonical, expanded) != NOERROR || !notes_srv::router_mailbox(canonical)) return;
  notes_srv::wake_queue("DOMSIM$ROUTER", 1, "w", 1);
}

}  // namespace

extern "C" {

STATUS EMCreateRecursionID(WORD* retRecursionID) {
  if (!retRecursionID) return ERR_BAD_PARAM;
  std::lock_guard<std::mutex> g(g_em_mutex);
  *retRecursionID = g_next_recursion++;
  // The counter is a WORD: after 65535 it wraps to 0, which means "no id", so it goes on at 1.
  if (g_next_recursion == 0) g_next_recursion = 1;
  return NOERROR;
}

STATUS EMRegister(EID EmID, DWORD Flags, EMHANDLER Proc, WORD RecursionID, HEMREGISTRATION* rethRegistration) {
  if (rethRegistration) *rethRegistration = 0;
  // A registration needs at least one of the two stages, or it could never be called.
  if (!Proc || !(Flags & (EM_REG_BEFORE | EM_REG_AFTER))) return ERR_BAD_PARAM;
  if (EmID != EM_NSFNOTEUPDATE) return ERR_EM_BAD_ID;
  std::lock_guard<std::mutex> g(g_em_mutex);
  if (g_regs.size() >= 1024) return ERR_EM_TOO_MANY;
  g_regs.push_back(Registration{EmID, Flags, Proc, RecursionID, true});
  if (rethRegistration) *rethRegistration = static_cast<HEMREGISTRATION>(g_regs.size());
  return NOERROR;
}

STATUS EMDeregister(HEMREGISTRATION hRegistration) {
  std::lock_guard<std::mutex> g(g_em_mutex);
  if (hRegistration == 0 || hRegistration > g_regs.size() || !g_regs[hRegistration - 1].used)
    return ERR_EM_NOT_REGISTERED;
  g_regs[hRegistration - 1].used = false;
  return NOERROR;
}

void notes_em_note_update(int stage, DBHANDLE hDB, NOTEHANDLE hNote, WORD flags, STATUS* status) {
  std::vector<uint64_t> args{hNote, flags, hDB};
  if (stage == 0) {
    STATUS s = raise(EM_NSFNOTEUPDATE, EM_BEFORE, NOERROR, args);
    // The status is written only on a veto, so the caller's value stands when all handlers agree.
    if (s != NOERROR && status) *status = s;
  } else {
    raise(EM_NSFNOTEUPDATE, EM_AFTER, status ? *status : NOERROR, args);
    // The router is woken only after a successful update, when there is a message for it to find.
    if (!status || *status == NOERROR) wake_router(hDB);
  }
}

void notes_em_process_init(void) {
  static std::mutex once_mutex;
  static std::set<std::string> loaded;
  // Held for the whole run, so two threads starting together do not load a library twice.
  std::lock_guard<std::mutex> g(once_mutex);
  char value[1024] = {0};
  if (!OSGetEnvironmentString("EXTMGR_ADDINS", value, sizeof value - 1)) return;
  std::string list = value;
  size_t pos = 0;
  // Separators may follow each other: "a, b" yields "a", an empty name that is skipped, and "b".
  // The walk ends once pos is past the list's length.
  while (pos <= list.size()) {
    size_t end = list.find_first_of(",; ", pos);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || loaded.count(name)) continue;
    HMODULE h = nullptr;
    void* entry = nullptr;
    STATUS s = OSLoadLibrary(name.c_str(), 0, &h, &entry);
    if (s != NOERROR) {
      AddInLogMessageText("Unable to load extension manager library %s", s, name.c_str());
      continue;
    }
    // Noted before the entry point runs: a library that loads but fails to start is not tried
    // again, while one that did not load is retried at the next call.
    loaded.insert(name);
    if (!entry) {
      AddInLogMessageText("Extension manager library %s has no MainEntryPoint", 0, name.c_str());
      continue;
    }
    auto fn = reinterpret_cast<STATUS (*)(void)>(entry);
    s = fn();
    if (s != NOERROR) AddInLogMessageText("Extension manager library %s failed to start", s, name.c_str());
  }
}

}  // extern "C"
