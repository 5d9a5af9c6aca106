// The extension-manager hook: every note update in a router mailbox comes
// through here.  A new mail is held (RoutingState) so that the router waits,
// and its universal id is posted to the mail scan task.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "notesapi.h"

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kScanQueue[] = "MQ_BRISEL_EVENT_QUEUE";
const char kRepQueue[] = "MQ_REP_EVENT_QUEUE";
const char kBlockQueue[] = "KIVO_BLOCK_QUEUE";
const char kRouterQueue[] = "KIVO_ROUTER_QUEUE";
const char kConfigQueue[] = "KIVO_QUEUE_CONFIG_UPDATE";
const char kStopItem[] = "$$$StopEMHANDLER";
const char kHoldItem[] = "RoutingState";
const char kHoldValue[] = "KIVO";
const STATUS kScanAbort = 1120;

WORD g_recursion = 0;
HEMREGISTRATION g_before = 0, g_after = 0;

// Notes of the update in flight whose $$$StopEMHANDLER was taken away on
// an existing note: the after-stage then leaves them alone.  The server
// runs updates on several threads, so this is per thread.
thread_local NOTEHANDLE t_released = 0;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string baseName(const std::string& p) {
  size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

// mail.box, or one of the numbered router mailboxes mail1.box, mail2.box ...
bool isMailbox(const std::string& path) {
  std::string b = lower(baseName(path));
  if (b == "mail.box") return true;
  if (b.size() < 9 || b.compare(0, 4, "mail") != 0 || b.compare(b.size() - 4, 4, ".box") != 0) return false;
  for (size_t i = 4; i < b.size() - 4; ++i)
    if (!std::isdigit(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string dbPath(DBHANDLE hDb) {
  char canonical[MAXPATH + 1] = {0};
  if (NSFDbPathGet(hDb, canonical, nullptr) != NOERROR) return "";
  char native[MAXPATH * 2 + 1] = {0};
  OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, canonical, static_cast<WORD>(std::strlen(canonical)), native,
              sizeof native - 1);
  return native;
}

bool hasItem(NOTEHANDLE h, const char* name) {
  return NSFItemIsPresent(h, name, static_cast<WORD>(std::strlen(name))) != 0;
}

std::string iniText(const char* key) {
  char v[1024] = {0};
  if (!OSGetEnvironmentString(key, v, sizeof v - 1)) return "";
  return v;
}

// The held-notes list of the tasks: "%lu:%s", note id and database.
STATUS findEntry(const char* entry, WORD length, WORD, void* key) {
  const std::string* k = static_cast<const std::string*>(key);
  return k->size() == length && std::memcmp(entry, k->data(), length) == 0 ? kScanAbort : NOERROR;
}

int CheckForOID(NOTEID noteId, const std::string& path) {
  if (noteId == 0) return 0;
  MQHANDLE q = 0;
  if (MQOpen(kBlockQueue, 0, &q) != NOERROR) return 0;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%lu:%s", static_cast<unsigned long>(noteId), path.c_str());
  std::string key = buf;
  for (char& c : key)
    if (c == '\\') c = '/';
  WORD len = 0;
  STATUS s = MQScan(q, buf, sizeof buf, 0, findEntry, &key, &len);
  MQClose(q, 0);
  return ERR(s) == kScanAbort ? 1 : 0;
}

// A changed document of any other database, for the replication scan task:
// the universal id's four words and the database, no kind letter.
void postReplicated(NOTEHANDLE hNote, const std::string& path) {
  MQHANDLE q = 0;
  if (MQOpen(kRepQueue, 0, &q) != NOERROR) return;  // no replication task running
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(hNote, _NOTE_OID, &oid);
  char entry[600];
  int n = std::snprintf(entry, sizeof entry, "%lu;%lu;%lu;%lu;%s", static_cast<unsigned long>(oid.File.Innards[0]),
                        static_cast<unsigned long>(oid.File.Innards[1]),
                        static_cast<unsigned long>(oid.Note.Innards[0]),
                        static_cast<unsigned long>(oid.Note.Innards[1]), path.c_str());
  if (n > 0 && n < static_cast<int>(sizeof entry)) MQPut(q, 1, entry, static_cast<WORD>(n), 0);
  MQClose(q, 0);
}

void postScan(NOTEHANDLE hNote, const std::string& path) {
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(hNote, _NOTE_OID, &oid);
  char entry[600];
  int n = std::snprintf(entry, sizeof entry, "m%lu;%lu;%lu;%lu;%s", static_cast<unsigned long>(oid.File.Innards[0]),
                        static_cast<unsigned long>(oid.File.Innards[1]),
                        static_cast<unsigned long>(oid.Note.Innards[0]),
                        static_cast<unsigned long>(oid.Note.Innards[1]), path.c_str());
  if (n <= 0 || n >= static_cast<int>(sizeof entry)) return;
  MQHANDLE q = 0;
  // No task has the queue open: the mail stays held and the task finds it
  // when it starts.
  if (MQOpen(kScanQueue, 0, &q) != NOERROR) return;
  MQPut(q, 1, entry, static_cast<WORD>(n), 0);
  MQClose(q, 0);
}

// Inbound SMTP mail of the work queue: the envelope recipients go to the
// mail task, the mail itself to the relay user.
void readdressInbound(NOTEHANDLE hNote) {
  std::string relay = iniText("KVRELAY_USER");
  std::string domain = lower(iniText("KVINTERNET_LOCALDOMAIN"));
  if (relay.empty() || domain.empty()) return;
  WORD count = NSFItemGetTextListEntries(hNote, "WQSRecip0");
  if (count == 0) return;
  std::string msg;
  std::vector<std::string> entries;
  for (WORD i = 0; i < count; ++i) {
    char buf[1024] = {0};
    WORD n = NSFItemGetTextListEntry(hNote, "WQSRecip0", i, buf, sizeof buf - 1);
    std::string e(buf, n);
    size_t at = e.rfind('@');
    if (at != std::string::npos && lower(e.substr(at + 1)) == domain) e.resize(at);
    msg += e + ";";
  }
  if (msg.size() > MQ_MAX_MSGSIZE) return;
  MQHANDLE q = 0;
  if (MQOpen(kRouterQueue, 0, &q) != NOERROR) return;
  STATUS s = MQPut(q, 1, msg.data(), static_cast<WORD>(msg.size()), 0);
  MQClose(q, 0);
  if (s != NOERROR) return;
  std::string r = relay;
  NSFItemCreateTextList(hNote, "WQSRecip0", r.c_str(), static_cast<WORD>(r.size()));
  for (WORD i = 1; i < count; ++i)
    NSFItemAppendTextList(hNote, "WQSRecip0", r.c_str(), static_cast<WORD>(r.size()), TRUE);
}

STATUS dropEntry(const char*, WORD, WORD, void*) { return ERR_MQSCAN_DELETE; }

// Mail the router gave up on keeps its hold item with the text "DEAD": it
// was scanned before and waits for the administrator, not for a task.
bool deadMail(NOTEHANDLE hNote) {
  char v[16] = {0};
  WORD n = NSFItemGetText(hNote, kHoldItem, v, sizeof v - 1);
  return n == 4 && std::memcmp(v, "DEAD", 4) == 0;
}

// A changed configuration document: the running tasks read it again when the
// one entry of the update queue changes.
void configChanged(NOTEID id) {
  MQHANDLE q = 0;
  if (MQOpen(kConfigQueue, 0, &q) != NOERROR) return;
  char buf[64];
  WORD len = 0;
  MQScan(q, buf, sizeof buf, 0, dropEntry, nullptr, &len);
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  int n = std::snprintf(buf, sizeof buf, "%lu;%lu;%lu", static_cast<unsigned long>(id),
                        static_cast<unsigned long>(now.Innards[1]), static_cast<unsigned long>(now.Innards[0]));
  MQPut(q, 1, buf, static_cast<WORD>(n), 0);
  MQClose(q, 0);
}

STATUS onUpdate(EMRECORD* rec) {
  if (!rec || !rec->Ap) return ERR_EM_CONTINUE;
  EMARGS args = *rec->Ap;  // read without moving the server's cursor
  args.next = 0;
  NOTEHANDLE hNote = VARARG_GET(&args, NOTEHANDLE);
  (void)VARARG_GET(&args, WORD);
  DBHANDLE hDb = VARARG_GET(&args, DBHANDLE);
  if (!hNote) return ERR_EM_CONTINUE;
  if (!hDb) NSFNoteGetInfo(hNote, _NOTE_DB, &hDb);
  std::string path = dbPath(hDb);
  if (path.empty()) return ERR_EM_CONTINUE;
  NOTEID id = 0;
  NSFNoteGetInfo(hNote, _NOTE_ID, &id);

  if (rec->NotificationType == EM_BEFORE) {
    if (lower(baseName(path)) == "smtpibwq.nsf") {
      if (id == 0) readdressInbound(hNote);
      return ERR_EM_CONTINUE;
    }
    if (!isMailbox(path)) return ERR_EM_CONTINUE;
    t_released = 0;
    if (hasItem(hNote, kStopItem)) {
      NSFItemDelete(hNote, kStopItem, static_cast<WORD>(std::strlen(kStopItem)));
      // Only a task's release of a mail already in the box counts; a new
      // mail that arrives carrying the item is scanned like any other.
      if (id != 0) {
        t_released = hNote;
        return ERR_EM_CONTINUE;
      }
    }
    if (id == 0 && !hasItem(hNote, kHoldItem))
      NSFItemSetText(hNote, kHoldItem, kHoldValue, static_cast<WORD>(std::strlen(kHoldValue)));
    return ERR_EM_CONTINUE;
  }

  // After the update: the note has its id and universal id now.
  if (lower(baseName(path)) == "kvconf.nsf") {
    if (rec->Status == NOERROR) configChanged(id);
    return ERR_EM_CONTINUE;
  }
  if (!isMailbox(path)) {
    // A task holding the note (scanning it) is not told of its own update.
    if (rec->Status == NOERROR && !CheckForOID(id, path)) postReplicated(hNote, path);
    return ERR_EM_CONTINUE;
  }
  if (t_released == hNote) {
    t_released = 0;
    return ERR_EM_CONTINUE;
  }
  if (rec->Status != NOERROR) return ERR_EM_CONTINUE;
  if (!hasItem(hNote, kHoldItem)) return ERR_EM_CONTINUE;  // not waiting for the router
  if (deadMail(hNote)) return ERR_EM_CONTINUE;             // given up by the router
  if (CheckForOID(id, path)) return ERR_EM_CONTINUE;       // a task is working on it
  postScan(hNote, path);
  return ERR_EM_CONTINUE;
}

}  // namespace

KV_EXPORT STATUS MainEntryPoint(void) {
  STATUS s = EMCreateRecursionID(&g_recursion);
  if (s == NOERROR) s = EMRegister(EM_NSFNOTEUPDATE, EM_REG_BEFORE, onUpdate, g_recursion, &g_before);
  if (s == NOERROR) s = EMRegister(EM_NSFNOTEUPDATE, EM_REG_AFTER, onUpdate, g_recursion, &g_after);
  return s;
}
