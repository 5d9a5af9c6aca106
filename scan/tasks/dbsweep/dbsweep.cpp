// dbsweep: scans databases on demand, those named on its command line or
// every database of the data directory, and ends when it is done.  Started
// as psweep it runs the prescheduled configuration.
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "taskcommon.h"

namespace {

// Walks one directory and those below it.  A directory that cannot be
// read, or whose listing breaks off, leaves the walk incomplete; the walk
// goes on with the rest.  Links to directories are not followed.
void walkDirectory(const std::filesystem::path& dir, const std::filesystem::path& root, std::vector<std::string>* out,
                   bool* complete) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec) && !it->is_symlink(tec)) {
      walkDirectory(it->path(), root, out, complete);
      continue;
    }
    if (!it->is_regular_file(tec)) continue;
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext != ".nsf") continue;
    out->push_back(fs::relative(it->path(), root, tec).string());
  }
  if (ec) {
    *complete = false;
    std::string line = std::string(ReadErrorString(KV_TASK_DBSCAN + 46)) + " " + dir.string() + " (" + ec.message() + ")";
    char lmb[2048];
    kvToLmbcs(line.c_str(), lmb, sizeof lmb);
    Log_Message_Allways(lmb);
  }
}

// Every database of the data directory; false when a directory of it could
// not be read, so that databases may be missing.
bool allDatabases(std::vector<std::string>* out) {
  char data[1024];
  kvDataDirectory(data, sizeof data);
  bool complete = true;
  walkDirectory(std::filesystem::path(data), std::filesystem::path(data), out, &complete);
  std::sort(out->begin(), out->end());
  return complete;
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

  char program[256];
  getProgrammNameNative(program, sizeof program, argv);
  const bool prescheduled = strcasecmp(program, "psweep") == 0;
  const char* form = prescheduled ? "Form=\"PrescheduledConfiguration\"" : "Form=\"OnDemand\"";

  DbsweepSlot = GetFreeDbsweepSlot();
  LOG_DEBUG_INIT(argc, argv, DbsweepSlot);
  Debug_log("Call: AddInMain %s, slot %d", program, static_cast<int>(DbsweepSlot));
  kvCreateTellQueueToTask(argv, &mq_to_tell_command);
  kvtask::serverName(nullptr);
  MQHANDLE blockQueue = create_block_queue();

  // The configuration database stays open while the task runs: it is read
  // again before the databases named and for every mailbox document, each
  // time without opening the file anew.
  DBHANDLE confDb = 0;
  {
    char lmb[64];
    kvToLmbcs("kvconf.nsf", lmb, sizeof lmb);
    if (NSFDbOpen(lmb, &confDb) != NOERROR) confDb = 0;
  }
  // Without its configuration the task scans nothing (its defaults would
  // pass every finding); the reader has told the console why.
  STATUS result = kvtask::readConfig(rec, KV_TASK_DBSCAN, form, DbsweepSlot);
  std::vector<std::string> named;
  for (int i = 1; i < argc; ++i)
    if (argv[i] && argv[i][0] && argv[i][0] != '-' && argv[i][0] != '=') named.push_back(argv[i]);
  // The log database stays open while the task runs: its status and scan
  // history documents are written through it without opening the file anew.
  DBHANDLE logDb = 0;
  if (result == NOERROR) {
    char lmb[64];
    kvToLmbcs("kvvlog.nsf", lmb, sizeof lmb);
    if (NSFDbOpen(lmb, &logDb) != NOERROR) logDb = 0;
  }
  if (result == NOERROR) {
    kvtask::useR5Layer(rec);
    // An engine that cannot scan would pass every document as clean.
    if (!kvtask::startEngine(rec, &call)) {
      Log_Message_Allways(ReadErrorString(KV_TASK_DBSCAN + 45));
      result = ERR_CANCELLED;
    }
    if (result == NOERROR && !named.empty()) result = kvtask::readConfig(rec, KV_TASK_DBSCAN, form, DbsweepSlot);
    kvtask::tempDir(rec);
  }
  std::vector<std::string> databases;
  // A walk that could not see every database scans those it saw and ends
  // with a failure.
  bool walkComplete = true;
  if (result == NOERROR) {
    if (named.empty()) walkComplete = allDatabases(&databases);
    else databases = named;
  }

  for (const std::string& db : databases) {
    // Stopped before the last database: the job is not done.
    if (kvtask::quitPending()) {
      if (result == NOERROR) result = ERR_CANCELLED;
      break;
    }
    char lmb[1024];
    kvToLmbcs(db.c_str(), lmb, sizeof lmb);
    if (!FileMayBeScanned(db.c_str(), rec, 0) || !FileMayBeScanned(lmb, rec, 1)) {
      Debug_log("%s is not scanned", db.c_str());
      continue;
    }
    DBName = lmb;
    Servername = nullptr;
    rec->TaskKind = KV_TASK_DBSCAN;
    STATUS s = KC_DB_SCAN_Main(rec, DbsweepSlot);
    Debug_log("Ret: %d = KC_DB_SCAN_Main(%s)", static_cast<int>(s), db.c_str());
    // A database that could not be opened, or a document of it that could
    // not be scanned, is a job not done.
    if (result == NOERROR && s != NOERROR) result = s;
    if (result == NOERROR && kvDbScanIncomplete) result = ERR_CANCELLED;
  }
  if (result == NOERROR && !walkComplete) result = ERR_CANCELLED;
  DBName = nullptr;
  if (logDb) NSFDbClose(logDb);
  if (confDb) NSFDbClose(confDb);

  Debug_log("%s ends", program);
  kvtask::stopEngine(rec, &call);
  if (blockQueue) MQClose(blockQueue, 0);
  if (mq_to_tell_command) MQClose(mq_to_tell_command, 0);
  RemoveDbsweepSlotFromMQ();
  CloseDbsweepSlot();
  kvtask::freeRecord(rec);
  return result;
}
