// The held-notes list: notes a task is working on, which the hook leaves alone.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "kvdebug.h"
#include "kvruntime.h"
#include "kvtext.h"

namespace {
void makeEntry(char* dest, uint32_t noteId, const char* dbPath) {
  std::snprintf(dest, KV_BLOCK_ENTRY_MAX, "%lu:%s", static_cast<unsigned long>(noteId), dbPath ? dbPath : "");
}

void slashes(char* s) {
  for (; *s; ++s)
    if (*s == '\\') *s = '/';
}

MQHANDLE openBlockQueue() {
  static const std::string lmb = [] {
    char t[64];
    kvToLmbcs(KIVO_BLOCK_QUEUE, t, sizeof t);
    return std::string(t);
  }();
  MQHANDLE q = 0;
  STATUS st = MQOpen(lmb.c_str(), 0, &q);
  if (st != NOERROR) {
    char text[256];
    kvErrorText(st, text, sizeof text);
    Debug_log("KIVO_BLOCK_QUEUE: %s", text);
    return 0;
  }
  return q;
}

// Held open by a thread for a stretch of its work (a database's documents),
// so that each note's entry does not open and close the list again.
thread_local MQHANDLE t_list = 0;
thread_local int t_listHolds = 0;

// The list for one call: the held one, or one opened for it (*opened set).
MQHANDLE useList(bool* opened) {
  *opened = false;
  if (t_list) return t_list;
  MQHANDLE q = openBlockQueue();
  *opened = q != 0;
  return q;
}

void doneWith(MQHANDLE q, bool opened) {
  if (opened) MQClose(q, 0);
}

void copyEntry(char* dest, const char* entry, WORD length) {
  size_t n = length < KV_BLOCK_ENTRY_MAX - 1 ? length : KV_BLOCK_ENTRY_MAX - 1;
  std::memcpy(dest, entry, n);
  dest[n] = 0;
}

// An entry's priority names the process that holds the note, so that the
// entries of a task that was killed can be told from those of a live one
// (the list outlives a task while anyone else has it open).  Priority 1 is
// an owner that cannot be named this way; its entries are never cleared.
const WORD kUnknownOwner = 1;

WORD ownerPriority() {
  long pid = static_cast<long>(kvSelfPid());
  return pid > kUnknownOwner && pid < 65535 ? static_cast<WORD>(pid) : kUnknownOwner;
}

// Gone, or a zombie: such a process holds nothing any more.  A reused pid
// counts as alive, which only keeps an entry.
bool ownerAlive(WORD pid) {
  if (pid <= kUnknownOwner || pid == 65535) return true;
  if (static_cast<int>(pid) == kvSelfPid()) return true;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return true;
  char line[512] = {0};
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = 0;
  const char* close = std::strrchr(line, ')');
  return !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

STATUS clearEnded(const char*, WORD, WORD priority, void* ctx) {
  auto& alive = *static_cast<std::map<WORD, bool>*>(ctx);
  auto it = alive.find(priority);
  if (it == alive.end()) it = alive.emplace(priority, ownerAlive(priority)).first;
  return it->second ? NOERROR : KV_MQ_SCAN_DELETE;
}
}  // namespace

MQHANDLE create_block_queue(void) {
  MQHANDLE q = kvCreateAndOpenQueue(KIVO_BLOCK_QUEUE);
  if (q) ClearHeldNotesOfEndedTasks();
  return q;
}

void ClearHeldNotesOfEndedTasks(void) {
  bool opened = false;
  MQHANDLE q = useList(&opened);
  if (!q) return;
  std::map<WORD, bool> alive;
  char buf[KV_BLOCK_ENTRY_MAX];
  WORD len = 0;
  MQScan(q, buf, sizeof buf, 0, clearEnded, &alive, &len);
  doneWith(q, opened);
  for (auto& [pid, live] : alive)
    if (!live) Debug_log("KIVO_BLOCK_QUEUE: notes held by ended task %u cleared", static_cast<unsigned>(pid));
}

int SetOID(uint32_t noteId, const char* dbPath) {
  if (noteId == 0) return 0;
  bool opened = false;
  MQHANDLE q = useList(&opened);
  if (!q) return 0;
  char entry[KV_BLOCK_ENTRY_MAX];
  makeEntry(entry, noteId, dbPath);
  STATUS st = MQPut(q, ownerPriority(), entry, static_cast<WORD>(std::strlen(entry)), 0);
  doneWith(q, opened);
  return st == NOERROR ? 0 : 1;
}

STATUS MQ_ActionRoutine_search(const char* entry, WORD length, WORD, void* key) {
  char text[KV_BLOCK_ENTRY_MAX];
  copyEntry(text, entry, length);
  return std::strcmp(text, static_cast<const char*>(key)) == 0 ? KV_MQ_SCAN_ABORT : NOERROR;
}

STATUS MQ_ActionRoutine_destroy(const char* entry, WORD length, WORD, void* key) {
  char text[KV_BLOCK_ENTRY_MAX];
  copyEntry(text, entry, length);
  slashes(text);
  return std::strcmp(text, static_cast<const char*>(key)) == 0 ? KV_MQ_SCAN_DELETE : NOERROR;
}

int CheckForOID(uint32_t noteId, const char* dbPath) {
  if (noteId == 0) return 0;
  bool opened = false;
  MQHANDLE q = useList(&opened);
  if (!q) return 0;
  char key[KV_BLOCK_ENTRY_MAX];
  makeEntry(key, noteId, dbPath);
  char buf[KV_BLOCK_ENTRY_MAX];
  WORD len = 0;
  STATUS st = MQScan(q, buf, sizeof buf, 0, MQ_ActionRoutine_search, key, &len);
  doneWith(q, opened);
  return ERR(st) == KV_MQ_SCAN_ABORT ? 1 : 0;
}

namespace {
struct HolderSearch {
  const char* key;
  WORD self;
  bool other;
  WORD lowest = 0;
};

// Another task, known by its process and still running, holds the note.
// Entries of an owner that cannot be named are left out: they may be this
// task's own.
STATUS findOtherHolder(const char* entry, WORD length, WORD priority, void* ctx) {
  auto* s = static_cast<HolderSearch*>(ctx);
  char text[KV_BLOCK_ENTRY_MAX];
  copyEntry(text, entry, length);
  slashes(text);
  if (std::strcmp(text, s->key) != 0 || priority <= kUnknownOwner || priority == s->self || !ownerAlive(priority))
    return NOERROR;
  s->other = true;
  return KV_MQ_SCAN_ABORT;
}

// The lowest process number of the other running tasks that hold the note.
STATUS findLowestOtherHolder(const char* entry, WORD length, WORD priority, void* ctx) {
  auto* s = static_cast<HolderSearch*>(ctx);
  char text[KV_BLOCK_ENTRY_MAX];
  copyEntry(text, entry, length);
  slashes(text);
  if (std::strcmp(text, s->key) != 0 || priority <= kUnknownOwner || priority == s->self || !ownerAlive(priority))
    return NOERROR;
  if (!s->other || priority < s->lowest) s->lowest = priority;
  s->other = true;
  return NOERROR;
}

STATUS destroyOwn(const char* entry, WORD length, WORD priority, void* ctx) {
  auto* s = static_cast<HolderSearch*>(ctx);
  if (priority != s->self) return NOERROR;
  return MQ_ActionRoutine_destroy(entry, length, priority, const_cast<char*>(s->key));
}
}  // namespace

int HeldByAnotherTask(uint32_t noteId, const char* dbPath) {
  if (noteId == 0) return 0;
  bool opened = false;
  MQHANDLE q = useList(&opened);
  if (!q) return 0;
  char key[KV_BLOCK_ENTRY_MAX];
  makeEntry(key, noteId, dbPath);
  slashes(key);
  HolderSearch s{key, ownerPriority(), false};
  char buf[KV_BLOCK_ENTRY_MAX];
  WORD len = 0;
  MQScan(q, buf, sizeof buf, 0, findOtherHolder, &s, &len);
  doneWith(q, opened);
  return s.other ? 1 : 0;
}

int KeepNoteHeldByTwo(uint32_t noteId, const char* dbPath) {
  const WORD self = ownerPriority();
  // An entry of an owner that cannot be named is not seen by the others.
  if (noteId == 0 || self <= kUnknownOwner) return 0;
  char key[KV_BLOCK_ENTRY_MAX];
  makeEntry(key, noteId, dbPath);
  slashes(key);
  // A task scanning the note holds it far longer than the other one of a
  // pair that put it there at once takes to leave it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool opened = false;
    MQHANDLE q = useList(&opened);
    if (!q) return 0;
    HolderSearch s{key, self, false};
    char buf[KV_BLOCK_ENTRY_MAX];
    WORD len = 0;
    MQScan(q, buf, sizeof buf, 0, findLowestOtherHolder, &s, &len);
    doneWith(q, opened);
    if (!s.other) return 1;
    if (s.lowest < self || std::chrono::steady_clock::now() >= until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RemoveOwnOID(uint32_t noteId, const char* dbPath) {
  bool opened = false;
  MQHANDLE q = useList(&opened);
  if (!q) return;
  char key[KV_BLOCK_ENTRY_MAX];
  makeEntry(key, noteId, dbPath);
  slashes(key);
  HolderSearch s{key, ownerPriority(), false};
  char buf[KV_BLOCK_ENTRY_MAX];
  WORD len = 0;
  MQScan(q, buf, sizeof buf, 0, destroyOwn, &s, &len);
  doneWith(q, opened);
}

void kvHoldBlockQueue(void) {
  if (t_listHolds++ == 0) t_list = openBlockQueue();
}

void kvReleaseBlockQueue(void) {
  if (t_listHolds == 0 || --t_listHolds > 0) return;
  if (t_list) MQClose(t_list, 0);
  t_list = 0;
}

void RemoveOID(uint32_t noteId, const char* dbPath) {
  bool opened = false;
  MQHANDLE q = useList(&opened);
  if (!q) return;
  char key[KV_BLOCK_ENTRY_MAX];
  makeEntry(key, noteId, dbPath);
  slashes(key);
  char buf[KV_BLOCK_ENTRY_MAX];
  WORD len = 0;
  MQScan(q, buf, sizeof buf, 0, MQ_ActionRoutine_destroy, key, &len);
  doneWith(q, opened);
}
