// The scan of one database: may it be scanned, which documents, each one
// handed to the document scan, and the time of the scan recorded.
#include "kvdbscan.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailpending.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvruntime.h"
#include "kvtext.h"

char* DBName = nullptr;
char* Servername = nullptr;
char DbNameString[4096];
char TransLate_szDBName[4096];
char TransLate_DbNameString[4096];
int32_t kvDbScanSlot = -1;
int32_t kvDbScanIncomplete = 0;

namespace {

// The product's own databases, never scanned.
const char kBuiltIn[10][20] = {"KVCONF*", "KVVLOG*", "KVENCY*", "KVTIME*", "KVQUAR*",
                               "KVHELP*", "KVMSG*",  "KVADM*",  "MAILOBJ*", "KVFTYPES*"};

// The full database name of the scan in hand (szDBName of the pipeline is
// shorter than a network path may be).
char g_dbPath[4096];

void slashes(char* s) {
  for (; *s; ++s)
    if (*s == '\\') *s = '/';
}
void slashes(std::string& s) {
  for (char& c : s)
    if (c == '\\') c = '/';
}

bool quitPending() { return mq_to_tell_command && MQIsQuitPending(mq_to_tell_command); }

std::string msg(int n) { return ReadErrorString(n); }

// One console line: what failed, on which database, and why.
void consoleFailure(int n, const char* path, STATUS s) {
  char t[256] = "";
  if (s != NOERROR) kvErrorText(s, t, sizeof t);
  std::string line = msg(n) + " '" + path + "'";
  if (t[0]) line += std::string(": ") + t;
  Log_Message_Allways(line.c_str());
}

void consoleStatus(STATUS s) {
  char t[256];
  kvErrorText(s, t, sizeof t);
  Log_Message_Allways(t);
}

// Drops a trailing ".nsf" (any case) from a text longer than four characters.
std::string withoutNsf(const char* s) {
  std::string t = s;
  if (t.size() > 4 && IntlTextCompare(t.data() + t.size() - 4, 4, ".nsf", 4, 0) == 0) t.resize(t.size() - 4);
  return t;
}

int matches(const char* text, const char* pattern, int32_t lmbcs) {
  return lmbcs ? match(text, pattern) : native_match(text, pattern);
}

}  // namespace

int FileMayBeScanned(const char* name, KonfigFelder* rec, int32_t lmbcs) {
  if (!name || !*name) return 1;
  for (const char* pat : kBuiltIn) {
    char p[64];
    if (lmbcs)
      kvToLmbcs(pat, p, sizeof p);
    else
      kvCopy(p, pat, sizeof p);
    if (matches(name, p, lmbcs)) return 0;
  }
  const char* list = rec->ExcludeDatabaseDirectoriesBuffer;
  if (!list[0]) return 1;

  char dataLmb[MAXPATH + 1] = {0};
  OSGetDataDirectory(dataLmb);
  char data[1024];
  if (lmbcs)
    kvCopy(data, dataLmb, sizeof data);
  else
    kvToNative(dataLmb, data, sizeof data);
  std::string dataDir = data;
  slashes(dataDir);
  while (dataDir.size() > 1 && dataDir.back() == '/') dataDir.pop_back();

  std::string nameCopy = name;
  slashes(nameCopy);
  std::string full = dataDir + "/" + nameCopy;

  std::string all = list;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string stored = all.substr(pos, end - pos);
    pos = end + 1;
    if (stored.empty()) {
      if (end == all.size()) break;
      continue;
    }
    std::string entry = stored;
    if (!lmbcs) {
      slashes(entry);
      char nat[2048];
      kvToNative(entry.c_str(), nat, sizeof nat);
      entry = nat;
    }
    std::string entrySlashed = entry;
    slashes(entrySlashed);
    std::string dirPattern = dataDir + "/" + entrySlashed + "/*";
    // The LMBCS form keeps the entry as stored, backslashes included.
    std::string base = lmbcs ? stored : entry;
    std::string entryPattern = (!base.empty() && base.back() == '/') ? base + "*" : base + "/*";
    if (matches(nameCopy.c_str(), entry.c_str(), lmbcs) || matches(nameCopy.c_str(), dirPattern.c_str(), lmbcs) ||
        matches(full.c_str(), dirPattern.c_str(), lmbcs) || matches(nameCopy.c_str(), entryPattern.c_str(), lmbcs) ||
        matches(full.c_str(), entryPattern.c_str(), lmbcs)) {
      Debug_log("FileMayBeScanned: %s excluded by %s", name, stored.c_str());
      return 0;
    }
    if (end == all.size()) break;
  }
  return 1;
}

namespace {
// Set when a document of the search could not be put on the list: it is not
// scanned, so the history must not pass over it.
bool g_listIncomplete = false;
}  // namespace

STATUS LNPUBLIC AddIDUnique(void* table, SEARCH_MATCH* m, void*) {
  SEARCH_MATCH match;
  std::memcpy(&match, m, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  if (quitPending()) return NOERROR;
  BOOL inserted = FALSE;
  STATUS s = IDInsert(*static_cast<DHANDLE*>(table), match.ID.NoteID, &inserted);
  if (s != NOERROR) {
    consoleStatus(s);
    g_listIncomplete = true;
  }
  return NOERROR;
}

STATUS LNPUBLIC ScanScan(void* context, DWORD noteId) {
  DocScanContext* ctx = static_cast<DocScanContext*>(context);
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFDbGetNoteInfo(ctx->hDb, noteId, &oid, nullptr, nullptr);
  ctx->rec->TaskKind = KV_TASK_MAIL;
  char lmb[MAXPATH + 1] = {0};
  NSFDbPathGet(ctx->hDb, lmb, nullptr);
  char nat[1024];
  kvToNative(lmb, nat, sizeof nat);
  UNID unid;
  unid.File = oid.File;
  unid.Note = oid.Note;
  KC_ScanStart(&unid, lmb, nat, ctx->rec);
  return NOERROR;
}

namespace {

// A document changing under each of its scans is left, after a few, to the
// next run; one another task holds is waited for a minute at most.
constexpr int kRescans = 3;
constexpr int kHeldWaitSteps = 3000;
constexpr useconds_t kHeldWaitStepUs = 20000;

// The enumeration goes on past a document that failed, so that one bad note
// does not hide the rest of the database; the failure is remembered so that
// the scan history is not advanced over it.
struct EnumState {
  DocScanContext* ctx;
  STATUS firstError;
};

bool documentGone(DBHANDLE hDb, DWORD noteId) {
  return ERR(NSFDbGetNoteInfo(hDb, noteId, nullptr, nullptr, nullptr)) == ERR_NOTE_NOT_FOUND;
}

// Until the other task is done with the document, a quit or the deadline.
bool waitWhileHeldElsewhere(DWORD noteId) {
  const std::string db = szDBName;
  for (int i = 0; i < kHeldWaitSteps; ++i) {
    if (quitPending()) return false;
    if (!HeldByAnotherTask(noteId, db.c_str())) return true;
    usleep(kHeldWaitStepUs);
  }
  return false;
}

STATUS LNPUBLIC scanOne(void* p, DWORD noteId) {
  EnumState* st = static_cast<EnumState*>(p);
  if (quitPending()) return NOERROR;
  STATUS s = ChangeCategory(st->ctx, noteId);
  // The task that has the document acts on it; what it leaves is scanned
  // here after it.
  if (s == KV_DOC_HELD_ELSEWHERE && waitWhileHeldElsewhere(noteId)) s = ChangeCategory(st->ctx, noteId);
  // While the scan held the document the hook told no task of another
  // writer's change, and a save of the version read was refused: the
  // version stored now is scanned too.
  for (int again = 0; again < kRescans && kvDocChangedSinceScanned(st->ctx->hDb, noteId); ++again) {
    if (quitPending()) return NOERROR;
    Debug_log("Changed while scanned: NT%8.8X", static_cast<unsigned>(noteId));
    s = ChangeCategory(st->ctx, noteId);
  }
  if (s == NOERROR && kvDocChangedSinceScanned(st->ctx->hDb, noteId)) s = ERR_CONFLICT;
  // Deleted after it was listed: nothing of it is left to scan.
  if ((ERR(s) == ERR_NOTE_NOT_FOUND || ERR(s) == ERR_NOTE_DELETED) && documentGone(st->ctx->hDb, noteId)) s = NOERROR;
  if (s != NOERROR && st->firstError == NOERROR) st->firstError = s;
  return NOERROR;
}

// A quit ends the scan of the database before its end: not done, so its
// history stays as it was.
STATUS stopped() {
  kvDbScanIncomplete = 1;
  return NOERROR;
}

void consoleWithPath(int number, const char* path, KonfigFelder* rec) {
  std::string t = msg(number);
  if (t.size() > 255) t.resize(255);
  if (t.size() + std::strlen(path) < 255) t += std::string(" ") + path;
  Log_Message_InfoVerbose(t.c_str(), rec);
}

}  // namespace

STATUS KC_DB_SCAN_Main(KonfigFelder* rec, int32_t slot) {
  kvDbScanSlot = slot;
  kvDbScanIncomplete = 0;
  const uint16_t kind = rec->TaskKind;
  const char* db = DBName ? DBName : "";

  // Names.
  if (Servername && *Servername) {
    std::snprintf(DbNameString, sizeof DbNameString, "%s:%s", Servername, db);
    Debug_log("dbsweep b1 OSPathNetConstruct");
    STATUS s = OSPathNetConstruct(nullptr, Servername, db, g_dbPath);
    Debug_log("dbsweep a1 OSPathNetConstruct");
    if (s != NOERROR) return ERR(s) & 0x3FFF;
  } else {
    kvCopy(DbNameString, db, sizeof DbNameString);
    kvCopy(g_dbPath, db, 256);
  }
  kvCopy(TransLate_szDBName, g_dbPath, sizeof TransLate_szDBName);
  kvCopy(TransLate_DbNameString, DbNameString, sizeof TransLate_DbNameString);
  slashes(g_dbPath);
  kvCopy(szDBName, g_dbPath, sizeof szDBName);

  // All databases but the listed ones.
  if (rec->SelectReplicationBuffer[0] == '3') {
    std::string self = withoutNsf(g_dbPath);
    for (int32_t i = 0; i < rec->DBSelectCount && i < KV_MAX_LIST; ++i) {
      if (!rec->DBSelectNative[i]) continue;
      std::string e = withoutNsf(rec->DBSelectNative[i]);
      if (e.size() == self.size() &&
          IntlTextCompare(e.data(), static_cast<WORD>(e.size()), self.data(), static_cast<WORD>(self.size()), 0) == 0) {
        consoleWithPath(kind + 34, db, rec);
        return NOERROR;
      }
    }
  }

  if (rec->ExcludeDatabaseDirectoriesBuffer[0]) {
    if (!FileMayBeScanned(TransLate_szDBName, rec, 0)) return NOERROR;
    if (!FileMayBeScanned(g_dbPath, rec, 1)) return NOERROR;
  }

  // Quota.
  DBQUOTAINFO quota;
  std::memset(&quota, 0, sizeof quota);
  Debug_log("dbsweep b2 NSFDbQuotaGet");
  STATUS s = NSFDbQuotaGet(g_dbPath, &quota);
  if (s != NOERROR) {
    char t[256];
    kvErrorText(s, t, sizeof t);
    Debug_log("Error Ret: 0x%08x = NSFDbQuotaGet(%s) [%s]", static_cast<unsigned>(s), g_dbPath, t);
    consoleFailure(kind + 22, g_dbPath, s);
    return ERR(s) & 0x3FFF;
  }
  Debug_log("dbsweep a2 NSFDbQuotaGet");
  if (quota.SizeLimit != 0 && quota.CurrentDbSize > quota.SizeLimit) {
    char text[1024];
    std::snprintf(text, sizeof text, "%s %s", ReadErrorString(kind + 32), db);
    Log_Message_InfoVerbose(text, rec);
    AddInLogMessageText("%s", NOERROR, text);
    if (rec->AdminYNBuffer[0] == '1') {
      std::string subject = msg(kind + 33);
      SendWarningMessageToUser(subject.c_str(), text, rec, nullptr);
    }
    return NOERROR;
  }

  if (quitPending()) return stopped();
  {
    std::string line = msg(kind + 23) + "'" + db + "'";
    Log_Message_Info(line.c_str(), rec);
  }

  DBHANDLE hDb = 0;
  Debug_log("dbsweep b1 NSFDbOpen");
  s = NSFDbOpen(g_dbPath, &hDb);
  if (s != NOERROR) {
    Debug_log("dbsweep a1.1 NSFDbOpen");
    consoleFailure(kind, g_dbPath, s);
    return ERR(s) & 0x3FFF;
  }
  Debug_log("dbsweep a1.2 NSFDbOpen");

  char canonical[MAXPATH + 1] = {0};
  NSFDbPathGet(hDb, canonical, nullptr);
  TIMEDATE since;
  TimeConstant(TIMEDATE_MINIMUM, &since);
  DBID file;
  const DBID* fileId = NSFDbIDGet(hDb, &file) == NOERROR ? &file : nullptr;
  if (rec->IncScanYNBuffer[0] == '1') Getlastscantime(&since, canonical, fileId);
  rec->ScannedDocuments = 0;

  if (quitPending()) {
    NSFDbCloseSession(hDb);
    return stopped();
  }
  DHANDLE table = 0;
  Debug_log("dbsweep b3 IDCreateTable");
  s = IDCreateTable(sizeof(NOTEID), &table);
  Debug_log("dbsweep a3 IDCreateTable");
  if (s != NOERROR) {
    consoleFailure(kind + 26, g_dbPath, s);
    return ERR(NSFDbCloseSession(hDb)) & 0x3FFF;
  }
  if (quitPending()) {
    OSMemFree(table);
    NSFDbCloseSession(hDb);
    return stopped();
  }

  TIMEDATE until;
  TimeConstant(TIMEDATE_MAXIMUM, &until);
  Debug_log("dbsweep b4 NSFSearch");
  g_listIncomplete = false;
  s = NSFSearch(hDb, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, &since, AddIDUnique, &table, &until);
  Debug_log("dbsweep a4 NSFSearch");
  if (s != NOERROR) {
    consoleFailure(kind + 27, g_dbPath, s);
    OSMemFree(table);
    return ERR(NSFDbCloseSession(hDb)) & 0x3FFF;
  }

  DocScanContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.rec = rec;
  ctx.hDb = hDb;
  rec->MessagesAttachSenderBuffer[0] = 0;
  EnumState st{&ctx, NOERROR};
  Debug_log("dbsweep b5 IDEnumerate");
  kvHoldBlockQueue();
  IDEnumerate(table, scanOne, &st);
  kvReleaseBlockQueue();
  Debug_log("dbsweep a5 IDEnumerate");
  if (st.firstError != NOERROR || g_listIncomplete) {
    kvDbScanIncomplete = 1;
    Log_Message_InfoVerbose(ReadErrorString(kind + 28), rec);
  }

  // A quit leaves the previous time; so does a document that could not be
  // listed or scanned, so that the next incremental scan tries it again.
  if (!quitPending() && st.firstError == NOERROR && !g_listIncomplete) {
    NSFDbPathGet(hDb, canonical, nullptr);
    Setlastscantime(&until, canonical, rec, fileId);
  } else {
    kvDbScanIncomplete = 1;
  }
  OSMemFree(table);
  Debug_log("dbsweep b6 NSFDbCloseSession");
  s = NSFDbCloseSession(hDb);
  Debug_log("dbsweep a6 NSFDbCloseSession");
  return ERR(s) & 0x3FFF;
}
