// replguard: scans documents as they are replicated or changed in the
// databases its configuration selects.  The hook posts every changed
// document of a database other than a router mailbox.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "taskcommon.h"

namespace {

const char kForm[] = "Form=\"ReplicationConfiguration\"";
char g_lastConfigEntry[512];

// Read again for every entry, not only when the task reads its
// configuration again (every ten seconds at most, and only while its queue
// is idle): an entry of a database just added to the selection would be
// passed over for good.  Cheap while kvconf.nsf is unchanged.
void readSelection() { initialize(); }

// "%lu;%lu;%lu;%lu;%s": the universal id's four words and the database.
bool parseEntry(const char* e, UNID* unid, std::string* path) {
  unsigned long w[4];
  int used = 0;
  if (std::sscanf(e, "%lu;%lu;%lu;%lu;%n", &w[0], &w[1], &w[2], &w[3], &used) != 4 || used == 0) return false;
  unid->File.Innards[0] = static_cast<DWORD>(w[0]);
  unid->File.Innards[1] = static_cast<DWORD>(w[1]);
  unid->Note.Innards[0] = static_cast<DWORD>(w[2]);
  unid->Note.Innards[1] = static_cast<DWORD>(w[3]);
  *path = e + used;
  return !path->empty();
}

STATUS firstEntry(const char* entry, WORD length, WORD, void* dest) {
  size_t n = length < 511 ? length : 511;
  std::memcpy(dest, entry, n);
  static_cast<char*>(dest)[n] = 0;
  return KV_MQ_SCAN_ABORT;
}

// A configuration that can no longer be read ends the task: its defaults
// would scan nothing.
STATUS reread(KonfigFelder* rec, MQHANDLE configQueue) {
  if (!configQueue) return NOERROR;
  char entry[512] = {0}, buf[512];
  WORD len = 0;
  MQScan(configQueue, buf, sizeof buf, 0, firstEntry, entry, &len);
  if (!entry[0] || std::strcmp(entry, g_lastConfigEntry) == 0) return NOERROR;
  kvCopy(g_lastConfigEntry, entry, sizeof g_lastConfigEntry);
  STATUS s = kvtask::readConfig(rec, KV_TASK_REPL, kForm, ReplguardSlot);
  if (s != NOERROR) return s;
  kvtask::tempDir(rec);
  readSelection();
  return NOERROR;
}

bool gone(STATUS s) { return ERR(s) == ERR_NOTE_NOT_FOUND || ERR(s) == ERR_NOTE_DELETED; }

// False when the document could not be scanned now (its database or the
// document could not be opened, or its scan failed) but may be later.
bool scanEntry(KonfigFelder* rec, const std::string& pathNative, UNID* unid) {
  readSelection();
  if (!test_for_scan(pathNative.c_str())) return true;
  char lmb[1024];
  kvToLmbcs(pathNative.c_str(), lmb, sizeof lmb);
  DBHANDLE hDb = 0;
  if (NSFDbOpen(lmb, &hDb) != NOERROR) {
    Log_Message_Allways(ReadErrorString(KV_TASK_REPL));
    return false;
  }
  NOTEID id = 0;
  bool done = true;
  STATUS found = NSFDbGetNoteInfoByUNID(hDb, unid, &id, nullptr, nullptr, nullptr);
  if (found != NOERROR && !gone(found)) done = false;
  if (found == NOERROR && id) {
    kvCopy(DbNameString, lmb, sizeof DbNameString);
    rec->MessagesAttachSenderBuffer[0] = 0;
    DocScanContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.rec = rec;
    ctx.hDb = hDb;
    rec->TaskKind = KV_TASK_REPL;
    STATUS s = ChangeCategory(&ctx, id);
    Debug_log("Ret: %d = ChangeCategory(%s, NT%8.8X)", static_cast<int>(s), pathNative.c_str(),
              static_cast<unsigned>(id));
    if (s != NOERROR && !gone(s)) done = false;
    // While the scan holds the document the hook posts none of its changes,
    // another writer's included: a document stored now in another version
    // than the one scanned is scanned again.
    if (done && kvDocChangedSinceScanned(hDb, id)) {
      Debug_log("Changed while scanned: %.200s NT%8.8X", pathNative.c_str(), static_cast<unsigned>(id));
      done = false;
    }
  }
  NSFDbClose(hDb);
  return done;
}

// Entries whose document could not be scanned, tried again while the queue
// is idle, a few seconds apart and a few times at most; those still not
// scanned then wait for the next start of the task.
struct Retry {
  UNID unid;
  std::string path;
  int tries;
  std::chrono::steady_clock::time_point due;
};
constexpr int kTries = 5;
constexpr size_t kMaxRetries = 1000;
constexpr std::chrono::seconds kRetryAfter(2);
std::deque<Retry> g_retries;
std::deque<Retry> g_nextRun;

void keepForRetry(const UNID& unid, const std::string& path, int tries,
                  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now() + kRetryAfter) {
  if (g_retries.size() + g_nextRun.size() >= kMaxRetries) {
    Debug_log("Not scanned: %.200s", path.c_str());
    return;
  }
  if (tries >= kTries) {
    Debug_log("Not scanned in this run: %.200s", path.c_str());
    g_nextRun.push_back({unid, path, tries, due});
    return;
  }
  g_retries.push_back({unid, path, tries, due});
}

// The entries not scanned outlive the run: the hook posts a document once,
// when it changes, so one forgotten here would never be scanned.  They are
// kept beside the server's data, one entry a line, appended to what another
// instance may have left, and taken up by the next start.
std::string pendingFile() {
  char data[1024];
  kvDataDirectory(data, sizeof data);
  return std::string(data) + "/replguard.pending";
}

// The text written to the file (mode as fopen's) and synced: true when all of it is on disk.
bool writeSynced(const std::string& file, const char* mode, const std::string& text) {
  FILE* f = std::fopen(file.c_str(), mode);
  bool done = f && std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
              fsync(fileno(f)) == 0;
  if (f) done = std::fclose(f) == 0 && done;
  return done;
}

// One entry a line, as the queue holds it.
std::string entryLine(const UNID& unid, const std::string& path) {
  char head[64];
  std::snprintf(head, sizeof head, "%lu;%lu;%lu;%lu;", static_cast<unsigned long>(unid.File.Innards[0]),
                static_cast<unsigned long>(unid.File.Innards[1]), static_cast<unsigned long>(unid.Note.Innards[0]),
                static_cast<unsigned long>(unid.Note.Innards[1]));
  return head + path + "\n";
}

// The entries still to be tried, one a line.
std::string retryLines() {
  std::string text;
  for (const std::deque<Retry>* list : {&g_retries, &g_nextRun})
    for (const Retry& r : *list)
      if (r.path.find('\n') == std::string::npos) text += entryLine(r.unid, r.path);
  return text;
}

// An entry in both an instance's file and its next version is tried once.
bool alreadyKept(const UNID& unid, const std::string& path) {
  for (const std::deque<Retry>* list : {&g_retries, &g_nextRun})
    for (const Retry& r : *list)
      if (std::memcmp(&r.unid, &unid, sizeof unid) == 0 && r.path == path) return true;
  return false;
}

// The entries of a file taken over (renamed first, so that one instance
// takes it) are tried again at once.  A last line without its end was cut
// off by a kill while the file was written.
size_t takeUp(const std::string& file) {
  const std::string taken = pendingFile() + "." + std::to_string(static_cast<long>(getpid()));
  if (std::rename(file.c_str(), taken.c_str()) != 0) return 0;
  std::ifstream in(taken);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line) && !in.eof()) {
    UNID unid{};
    std::string path;
    if (!parseEntry(line.c_str(), &unid, &path) || alreadyKept(unid, path)) continue;
    keepForRetry(unid, path, 0, std::chrono::steady_clock::now());
    ++n;
  }
  in.close();
  std::remove(taken.c_str());
  return n;
}

// While it runs, the task keeps the entry it scans and those it is to try
// again in a file of its own: killed, it would lose them with its memory.
// The file is left behind by an instance that did not end, and so is the
// next version of it that a kill kept from replacing it; a start takes up
// those of instances no longer running.
const char kRunning[] = ".running.";
const char kNext[] = ".new";
std::string runningFile(long pid) { return pendingFile() + kRunning + std::to_string(pid); }

bool running(long pid) {
  return pid != static_cast<long>(getpid()) && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::string g_kept;  // what the file of this instance holds

void keepRunning(const UNID* unid = nullptr, const std::string* path = nullptr) {
  std::string text;
  if (unid && path && path->find('\n') == std::string::npos) text = entryLine(*unid, *path);
  text += retryLines();
  if (text == g_kept) return;
  const std::string file = runningFile(static_cast<long>(getpid()));
  if (text.empty()) {
    std::remove(file.c_str());
    g_kept.clear();
    return;
  }
  // Written whole beside it and renamed over it: a kill leaves the one or the other.
  const std::string next = file + kNext;
  bool kept = writeSynced(next, "w", text) && std::rename(next.c_str(), file.c_str()) == 0;
  if (kept) {
    g_kept = text;
  } else {
    std::remove(next.c_str());
    AddInLogMessageText("replguard: documents not scanned could not be kept in %s", NOERROR, file.c_str());
  }
}

void loadPending() {
  size_t n = takeUp(pendingFile());
  const std::string dir = pendingFile().substr(0, pendingFile().rfind('/') + 1);
  const std::string prefix = pendingFile().substr(dir.size()) + kRunning;
  if (DIR* d = opendir(dir.empty() ? "." : dir.c_str())) {
    std::vector<std::string> left;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      char* end = nullptr;
      long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
      if (pid <= 0 || !end || (*end && std::strcmp(end, kNext) != 0) || running(pid)) continue;
      left.push_back(dir + name);
    }
    closedir(d);
    for (const std::string& f : left) n += takeUp(f);
  }
  keepRunning();
  Debug_log("%lu entries of the last run to scan", static_cast<unsigned long>(n));
}

// The entries still in the queue at the end end with it (the hook posts a
// document only when it changes): they are kept with those not scanned.
void takeWaiting(MQHANDLE q) {
  char entry[1100];
  WORD len = 0;
  while (MQGet(q, entry, sizeof entry - 1, 0, 0, &len) == NOERROR) {
    entry[len] = 0;
    UNID unid{};
    std::string path;
    if (parseEntry(entry, &unid, &path)) keepForRetry(unid, path, 0, std::chrono::steady_clock::now());
  }
}

void savePending() {
  const std::string text = retryLines();
  if (text.empty()) {
    std::remove(runningFile(static_cast<long>(getpid())).c_str());
    return;
  }
  const std::string file = pendingFile();
  if (!writeSynced(file, "a", text)) {
    AddInLogMessageText("replguard: documents not scanned could not be kept in %s", NOERROR, file.c_str());
    return;
  }
  std::remove(runningFile(static_cast<long>(getpid())).c_str());
}

void retryOne(KonfigFelder* rec) {
  if (g_retries.empty() || rec->ScanEnable == 0) return;
  if (g_retries.front().due > std::chrono::steady_clock::now()) return;
  Retry r = g_retries.front();
  g_retries.pop_front();
  keepRunning(&r.unid, &r.path);
  if (!scanEntry(rec, r.path, &r.unid)) keepForRetry(r.unid, r.path, r.tries + 1);
  keepRunning();
}

}  // namespace

STATUS LNPUBLIC AddInMain(HMODULE, int argc, char* argv[]) {
  KonfigFelder* rec = static_cast<KonfigFelder*>(std::calloc(1, sizeof(KonfigFelder)));
  if (!rec) {
    AddInLogMessageText("Error: malloc()", NOERROR);
    return 1;
  }
  QoreCallRecord call;
  std::memset(&call, 0, sizeof call);

  MQHANDLE slotQueue = kvCreateAndOpenQueue(MQ_REP_SLOT_QUEUE);
  ReplguardSlot = GetFreeReplguardSlot(slotQueue);
  LOG_DEBUG_INIT(argc, argv, ReplguardSlot);
  Debug_log("Call: AddInMain replguard, slot %d", static_cast<int>(ReplguardSlot));
  kvCreateTellQueueToTask(argv, &mq_to_tell_command);
  const char* named = nullptr;
  for (int i = 1; i < argc; ++i)
    if (argv[i] && argv[i][0] && argv[i][0] != '-' && argv[i][0] != '=') named = argv[i];
  kvtask::serverName(named);
  MQHANDLE blockQueue = create_block_queue();
  MQHANDLE configQueue = kvCreateAndOpenQueue(KIVO_QUEUE_CONFIG_UPDATE);

  STATUS result = kvtask::readConfig(rec, KV_TASK_REPL, kForm, ReplguardSlot);
  MQHANDLE repQueue = 0;
  if (result == NOERROR) {
    kvtask::useR5Layer(rec);
    kvtask::startEngine(rec, &call);
    kvtask::tempDir(rec);
    TimeConstant(TIMEDATE_MINIMUM, &data_td_dst_last);
    readSelection();
    loadPending();
    // Opened last: the hook posts only while the queue exists.
    repQueue = kvCreateAndOpenQueue(MQ_REP_EVENT_QUEUE);
    if (!repQueue) {
      Log_Message_Allways(ReadErrorString(KV_TASK_REPL));
      result = ERR_NO_SUCH_MQ;
    }
    AddInLogMessageText("%s", NOERROR, ReadErrorString(KV_TASK_REPL + 37));
  }

  char entry[1100];
  while (repQueue) {
    if (kvtask::quitPending()) break;
    WORD len = 0;
    STATUS s = MQGet(repQueue, entry, sizeof entry - 1, MQ_WAIT_FOR_MSG, 250, &len);
    if (s == NOERROR) {
      entry[len] = 0;
      UNID unid{};
      std::string path;
      if (!parseEntry(entry, &unid, &path)) {
        Debug_log("Ignored scan request %.80s", entry);
        continue;
      }
      if (rec->ScanEnable == 0) continue;
      keepRunning(&unid, &path);
      if (!scanEntry(rec, path, &unid)) keepForRetry(unid, path, 1);
      keepRunning();
      continue;
    }
    if (ERR(s) == KV_MQ_QUITTING) break;
    retryOne(rec);
    if (AddInSecondsHaveElapsed(10) && (result = reread(rec, configQueue)) != NOERROR) break;
  }

  Debug_log("replguard ends");
  if (repQueue) takeWaiting(repQueue);
  savePending();
  kvtask::stopEngine(rec, &call);
  if (repQueue) MQClose(repQueue, 0);
  if (configQueue) MQClose(configQueue, 0);
  if (blockQueue) MQClose(blockQueue, 0);
  if (mq_to_tell_command) MQClose(mq_to_tell_command, 0);
  ClearReplguardSlot(slotQueue);
  kvtask::freeRecord(rec);
  return result;
}
