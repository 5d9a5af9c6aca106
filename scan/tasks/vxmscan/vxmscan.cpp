// vxmscan: the real-time mail scan task.  Takes the scan requests the hook
// posts, scans each mail and releases or deletes it; between mails it looks
// for a new configuration, new pattern files and the statistics hour.
#include <strings.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvbodywalk.h"
#include "kvconfig.h"
#include "kvconsole.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvmailpending.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvplaceholder.h"
#include "kvruntime.h"
#include "kvstats.h"
#include "kvtext.h"
#include "notesapi.h"
#include "qorebind.h"

namespace {

const char kMailForm[] = "Form=\"MailConfiguration\"";

char g_lastConfigEntry[512];
char g_announcedPattern[64];
std::chrono::steady_clock::time_point g_lastPatternCheck = std::chrono::steady_clock::now();

std::string baseName(const std::string& p) {
  size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

int readConfig(KonfigFelder* rec) {
  rec->TaskKind = KV_TASK_MAIL;
  char lmb[64];
  kvToLmbcs(kMailForm, lmb, sizeof lmb);
  return ReadConfigDokument(lmb, rec, MailScanSlot, 0);
}

void announcePattern(KonfigFelder* rec) {
  char version[64];
  if (rec->Engine.patternInternalVersion)
    kvPatternDotted(rec->Engine.patternInternalVersion, version, sizeof version);
  else
    kvCopy(version, rec->Engine.patternVersion, sizeof version);
  if (std::strcmp(version, g_announcedPattern) == 0) return;
  char line[400];
  std::snprintf(line, sizeof line, "%s %s", ReadErrorString(4), version);
  Log_Message_Allways(line);
  kvCopy(g_announcedPattern, version, sizeof g_announcedPattern);
  gen_prodinfoNote(rec);
}

void kv_CheckPattern_check_for_new_patternfile(KonfigFelder* rec, QoreCallRecord* call) {
  long minutes = OSGetEnvironmentLong("KVPATTERNCHECK_INTERVAL");
  if (minutes < 1) minutes = 30;
  if (minutes > 1440) minutes = 1440;
  auto now = std::chrono::steady_clock::now();
  if (now - g_lastPatternCheck <= std::chrono::minutes(minutes)) return;
  g_lastPatternCheck = now;
  if (!is_new_pattern(rec)) return;
  if (rec->MacroStrip) {
    if (rec->Engine.hQR) QRCALL(QRQuit, rec->Engine.hQR);
    rec->Engine.hQR = 0;
    if (ScanInitQR(&rec->Engine.hQR, rec, call, 1) == -1) Log_Message_Allways(ReadErrorString(2009));
  } else {
    LoadPatternFile(rec);
  }
  announcePattern(rec);
}

STATUS firstEntry(const char* entry, WORD length, WORD, void* dest) {
  size_t n = length < 511 ? length : 511;
  std::memcpy(dest, entry, n);
  static_cast<char*>(dest)[n] = 0;
  return KV_MQ_SCAN_ABORT;
}

// Whether the configuration was read: without it the task takes no scan
// request, so that every mail stays held until it can be scanned.
bool g_configured = false;
STATUS g_configStatus = NOERROR;
std::chrono::steady_clock::time_point g_lastConfigTry = std::chrono::steady_clock::now();

// The entry of the update queue when it differs from the one seen last.
bool configEntryChanged(MQHANDLE configQueue) {
  if (!configQueue) return false;
  char entry[512] = {0}, buf[512];
  WORD len = 0;
  MQScan(configQueue, buf, sizeof buf, 0, firstEntry, entry, &len);
  if (!entry[0] || std::strcmp(entry, g_lastConfigEntry) == 0) return false;
  kvCopy(g_lastConfigEntry, entry, sizeof g_lastConfigEntry);
  return true;
}

bool tryConfig(KonfigFelder* rec) {
  g_lastConfigTry = std::chrono::steady_clock::now();
  g_configStatus = static_cast<STATUS>(readConfig(rec));
  g_configured = g_configStatus == NOERROR;
  return g_configured;
}

bool quitPending() { return MQIsQuitPending(mq_to_tell_command) || AddInIdle(); }

// Waits until the configuration is worth reading again: a minute has passed
// or it was changed.  False when the task is to end.
bool waitForConfig(MQHANDLE configQueue) {
  for (;;) {
    if (quitPending()) return false;
    if (configEntryChanged(configQueue)) return true;
    if (std::chrono::steady_clock::now() - g_lastConfigTry >= std::chrono::seconds(60)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void checknewconfig(KonfigFelder* rec, QoreCallRecord* call, MQHANDLE configQueue) {
  char text[512] = {0};
  WORD len = 0;
  char buf[512];
  MQScan(mq_to_tell_command, buf, sizeof buf, 0, ReloadCallBack, text, &len);
  if (text[0]) {
    char lmb[512];
    kvToLmbcs(text, lmb, sizeof lmb);
    if (ActionForTellCommand(lmb, mq_to_tell_command, call, rec) != 0) {
      Debug_log("checknewconfig error loading Scanengine");
      return;
    }
  }
  if (!configEntryChanged(configQueue)) return;
  int macroStrip = rec->MacroStrip;
  if (!tryConfig(rec)) return;
  if (rec->MacroStrip != macroStrip) {
    if (ScanInitQR(&rec->Engine.hQR, rec, call, rec->MacroStrip ? 1 : 0) == -1)
      Log_Message_Allways(ReadErrorString(2009));
  }
}

std::vector<std::string> mailboxes() {
  std::vector<std::string> out{"mail.box"};
  long n = OSGetEnvironmentLong("MAILBOXES");
  for (long i = 1; n > 1 && i <= n && i < 100; ++i) out.push_back("mail" + std::to_string(i) + ".box");
  return out;
}

bool parseEntry(const char* e, char* kind, UNID* unid, std::string* path);

// A mail's request by its universal id and mailbox, however the path was written.
std::string requestKey(const UNID& u, const std::string& path) {
  char k[64];
  std::snprintf(k, sizeof k, "%lu;%lu;%lu;%lu;", static_cast<unsigned long>(u.File.Innards[0]),
                static_cast<unsigned long>(u.File.Innards[1]), static_cast<unsigned long>(u.Note.Innards[0]),
                static_cast<unsigned long>(u.Note.Innards[1]));
  std::string box = baseName(path);
  for (char& c : box) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k + box;
}

// The scan requests waiting in the queue.
STATUS collectEntry(const char* entry, WORD length, WORD, void* ctx) {
  std::string text(entry, length);
  char kind = 0;
  UNID unid{};
  std::string path;
  if (parseEntry(text.c_str(), &kind, &unid, &path) && kind != 'd')
    static_cast<std::set<std::string>*>(ctx)->insert(requestKey(unid, path));
  return NOERROR;
}

// Mails held in a router mailbox that no task is working on: left by a task
// that ended (or crashed) before it released them, or deposited while no
// task ran.  They are queued again, unless their request still waits in the
// queue: another instance takes that one, and a second request would let two
// instances work on the mail.
void requeueHeldMails(MQHANDLE scanQueue) {
  // A task killed mid-scan leaves its entry; the mail is held by no one then.
  ClearHeldNotesOfEndedTasks();
  std::set<std::string> waiting;
  char scanBuf[1100];
  WORD scanLen = 0;
  MQScan(scanQueue, scanBuf, sizeof scanBuf, 0, collectEntry, &waiting, &scanLen);
  for (const std::string& box : mailboxes()) {
    char lmb[256];
    kvToLmbcs(box.c_str(), lmb, sizeof lmb);
    DBHANDLE hDb = 0;
    if (NSFDbOpen(lmb, &hDb) != NOERROR) continue;
    std::vector<NOTEID> ids;
    NSFSearch(
        hDb, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
        [](void* ctx, SEARCH_MATCH* m, void*) -> STATUS {
          SEARCH_MATCH match;
          std::memcpy(&match, m, sizeof match);
          static_cast<std::vector<NOTEID>*>(ctx)->push_back(match.ID.NoteID);
          return NOERROR;
        },
        &ids, nullptr);
    int queued = 0;
    for (NOTEID id : ids) {
      NOTEHANDLE h = 0;
      if (NSFNoteOpen(hDb, id, 0, &h) != NOERROR) continue;
      char state[16] = {0};
      WORD stateLen = kvItemExists(h, "RoutingState") ? NSFItemGetText(h, "RoutingState", state, sizeof state - 1) : 0;
      // Dead mail (given up by the router) is not the task's to release.
      bool dead = stateLen == 4 && std::memcmp(state, "DEAD", 4) == 0;
      bool held = kvItemExists(h, "RoutingState") && !dead && !CheckForOID(id, box.c_str());
      ORIGINATORID oid;
      std::memset(&oid, 0, sizeof oid);
      NSFNoteGetInfo(h, _NOTE_OID, &oid);
      NSFNoteClose(h);
      if (!held) continue;
      char entry[600];
      int n = std::snprintf(entry, sizeof entry, "m%lu;%lu;%lu;%lu;%s",
                            static_cast<unsigned long>(oid.File.Innards[0]),
                            static_cast<unsigned long>(oid.File.Innards[1]),
                            static_cast<unsigned long>(oid.Note.Innards[0]),
                            static_cast<unsigned long>(oid.Note.Innards[1]), box.c_str());
      UNID unid{oid.File, oid.Note};
      if (n <= 0 || n >= static_cast<int>(sizeof entry) || waiting.count(requestKey(unid, box))) continue;
      if (MQPut(scanQueue, 1, entry, static_cast<WORD>(n), 0) == NOERROR) ++queued;
    }
    NSFDbClose(hDb);
    if (queued) Debug_log("%d held mails of %s queued again", queued, box.c_str());
  }
}

// "m%lu;%lu;%lu;%lu;%s": kind, the universal id's four words, the database.
bool parseEntry(const char* e, char* kind, UNID* unid, std::string* path) {
  if (!e[0]) return false;
  *kind = e[0];
  // Each word as "%lu;" reads it (strtoul's rules), without a scanf per mail.
  unsigned long w[4];
  const char* p = e + 1;
  for (unsigned long& v : w) {
    char* end = nullptr;
    v = std::strtoul(p, &end, 10);
    if (end == p || *end != ';') return false;
    p = end + 1;
  }
  unid->File.Innards[0] = static_cast<DWORD>(w[0]);
  unid->File.Innards[1] = static_cast<DWORD>(w[1]);
  unid->Note.Innards[0] = static_cast<DWORD>(w[2]);
  unid->Note.Innards[1] = static_cast<DWORD>(w[3]);
  *path = p;
  return !path->empty();
}

void deleteNote(const std::string& path, UNID* unid) {
  char lmb[1024];
  kvToLmbcs(path.c_str(), lmb, sizeof lmb);
  DBHANDLE hDb = 0;
  if (NSFDbOpen(lmb, &hDb) != NOERROR) return;
  NOTEID id = 0;
  if (NSFDbGetNoteInfoByUNID(hDb, unid, &id, nullptr, nullptr, nullptr) == NOERROR && id) NSFNoteDelete(hDb, id, 0);
  NSFDbClose(hDb);
}

// Scanning is switched off: the mail goes on unscanned.
void releaseUnscanned(const char* lmb, UNID* unid, KonfigFelder* rec) {
  DBHANDLE hDb = 0;
  if (NSFDbOpen(lmb, &hDb) != NOERROR) return;
  NOTEHANDLE h = 0;
  if (NSFNoteOpenByUNID(hDb, unid, 0, &h) == NOERROR) {
    if (kvItemExists(h, "RoutingState")) RemoveDeadMailMark(h, rec);
    NSFNoteClose(h);
  }
  NSFDbClose(hDb);
}

// One scan request of the queue.
void takeRequest(const char* entry, KonfigFelder* rec) {
  char kind = 0;
  UNID unid{};
  std::string path;
  if (!parseEntry(entry, &kind, &unid, &path)) {
    Debug_log("Ignored scan request %.80s", entry);
    return;
  }
  if (kind == 'd') {
    deleteNote(path, &unid);
    return;
  }
  char lmb[1024];
  kvToLmbcs(path.c_str(), lmb, sizeof lmb);
  rec->Mail_Number_Of_Mailboxes = strcasecmp(baseName(path).c_str(), "mail.box") == 0 ? 1 : 2;
  if (rec->ScanEnable == 0) {
    releaseUnscanned(lmb, &unid, rec);
    return;
  }
  KC_ScanStart(&unid, lmb, path.c_str(), rec);
}

bool useR5Layer(KonfigFelder* rec) {
  if (rec->NotesBuildVersion < 166) return false;
  HMODULE mod = nullptr;
  void* entry = nullptr;
  char name[16];
  kvToLmbcs("r5layer", name, sizeof name);
  if (OSLoadLibrary(name, 0, &mod, &entry) != NOERROR || !entry) return false;
  NotesOpenProc = reinterpret_cast<NoteOpenProc>(entry);
  return true;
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

  MQHANDLE slotQueue = kvCreateAndOpenQueue(MQ_MAIL_SLOT_QUEUE);
  MailScanSlot = GetFreeMailSlot(slotQueue);
  LOG_DEBUG_INIT(argc, argv, MailScanSlot);
  Debug_log("Call: AddInMain vxmscan, slot %d", static_cast<int>(MailScanSlot));
  kvCreateTellQueueToTask(argv, &mq_to_tell_command);
  const char* named = nullptr;
  for (int i = 1; i < argc; ++i)
    if (argv[i] && argv[i][0] != '-' && argv[i][0] != '=') named = argv[i];
  if (named) {
    kvToLmbcs(named, szServer, sizeof szServer);
  } else {
    STATUS s = SECKFMGetUserName(szServer);
    if (s != NOERROR) {
      char t[256];
      kvErrorText(s, t, sizeof t);
      Log_Message_Allways(t);
    }
  }
  // The task holds these queues open for its whole run: a queue lives only
  // while someone holds it.
  MQHANDLE blockQueue = create_block_queue();
  // Each mail looks into the held-notes list several times: one handle for
  // the run instead of an open and a close of the list for each.
  kvHoldBlockQueue();
  MQHANDLE scanQueue = kvCreateAndOpenQueue(MQ_BRISEL_EVENT_QUEUE);
  MQHANDLE configQueue = kvCreateAndOpenQueue(KIVO_QUEUE_CONFIG_UPDATE);
  kivo_router_queue = kvCreateAndOpenQueue(KIVO_ROUTER_QUEUE);
  NotesOpenProc = r4open;

  // Requests that come in meanwhile stay in the queue, their mails held.
  configEntryChanged(configQueue);
  while (!tryConfig(rec))
    if (!waitForConfig(configQueue)) break;
  if (!g_configured) {
    Debug_log("vxmscan ends without a configuration");
    kvReleaseBlockQueue();
    for (MQHANDLE q : {kivo_router_queue, configQueue, scanQueue, blockQueue, mq_to_tell_command})
      if (q) MQClose(q, 0);
    ClearMailSlot(slotQueue);
    free_KonfigFelder(rec);
    std::free(rec);
    return g_configStatus;
  }
  useR5Layer(rec);
  kvKeepSpareTempFile(rec->TempDirBuffer, 1);
  init_placeholder();
  int init = ScanInitQR(&rec->Engine.hQR, rec, &call, 0);
  if (init == -1) Log_Message_Allways(ReadErrorString(2009));
  gen_prodinfoNote(rec);
  Readfilter_SEPath(rec);
  KIVO_init_vxmstats();
  announcePattern(rec);
  if (!scanQueue) Log_Message_Allways(ReadErrorString(2000));
  if (scanQueue) requeueHeldMails(scanQueue);
  AddInLogMessageText("%s", NOERROR, ReadErrorString(2038));

  char entry[1100];
  while (scanQueue) {
    if (quitPending()) break;
    if (!g_configured) {
      if (!waitForConfig(configQueue)) break;
      int macroStrip = rec->MacroStrip;
      if (!tryConfig(rec)) continue;
      if (rec->MacroStrip != macroStrip && ScanInitQR(&rec->Engine.hQR, rec, &call, rec->MacroStrip ? 1 : 0) == -1)
        Log_Message_Allways(ReadErrorString(2009));
      AddInLogMessageText("%s", NOERROR, ReadErrorString(2038));
      requeueHeldMails(scanQueue);
      continue;
    }
    WORD len = 0;
    STATUS s = MQGet(scanQueue, entry, sizeof entry - 1, MQ_WAIT_FOR_MSG, 250, &len);
    if (s == NOERROR) {
      entry[len] = 0;
      takeRequest(entry, rec);
    } else if (ERR(s) == KV_MQ_QUITTING) {
      break;
    }
    // The periodic duties whenever they are due, not only once the queue is
    // quiet: with mail every few hundred milliseconds it never is, and held
    // mails, a new configuration and the statistics would wait for good.
    if (quitPending()) break;
    if (AddInSecondsHaveElapsed(10)) checknewconfig(rec, &call, configQueue);
    kv_CheckPattern_check_for_new_patternfile(rec, &call);
    if (AddInSecondsHaveElapsed(3600)) {
      KIVO_write_stat();
      KIVO_init_vxmstats();
    }
    if (AddInSecondsHaveElapsed(300)) {
      requeueHeldMails(scanQueue);
      if (MailScanSlot == 0 && rec->Mail_Number_Of_Mailboxes > 0) KIVO_iterateKVTIME(rec);
    }
  }

  Debug_log("vxmscan ends");
  kvKeepSpareTempFile(rec->TempDirBuffer, 0);  // no mail's content stays behind
  end_fltx();
  KIVO_write_stat();
  if (qrcstrip) QRCALL(QRQuit, qrcstrip);
  qrcstrip = 0;
  if (rec->Engine.hQR) QRCALL(QRQuit, rec->Engine.hQR);
  rec->Engine.hQR = 0;
  QORE_dynamic_unload(&call);
  if (kivo_router_queue) MQClose(kivo_router_queue, 0);
  if (configQueue) MQClose(configQueue, 0);
  if (scanQueue) MQClose(scanQueue, 0);
  kvReleaseBlockQueue();
  if (blockQueue) MQClose(blockQueue, 0);
  if (mq_to_tell_command) MQClose(mq_to_tell_command, 0);
  ClearMailSlot(slotQueue);
  free_KonfigFelder(rec);
  std::free(rec);
  // Without its scan queue the task scanned nothing.
  if (!scanQueue) return ERR_NO_SUCH_MQ;
  return g_configured ? NOERROR : g_configStatus;
}
