// One mail from its opening to its release to the router or its deletion.
#include "kvpipeline.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvbodywalk.h"
#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailpending.h"
#include "kvmsg.h"
#include "kvplaceholder.h"
#include "kvrules.h"
#include "kvruntime.h"
#include "kvstats.h"
#include "kvtext.h"
#include "../mime/kvmime.h"

FoundItem Fn_Vn_A[KV_FOUND_ITEMS];
int32_t viruscount = 0;
int32_t virus_in_OLE = 0;
NOTEID TheNoteID = 0;
NOTEHANDLE GlobalNoteHandle = 0;
char* LMBCSRecipientsBuffer = nullptr;
char ErrorMessageBuffer[1024];
char ErrFileName[4];
char TempHelpBuffer[2048];
char ProgName[64] = "Orvane Database Scanner";

static void realSleep(unsigned s) { sleep(s); }
KvSleepProc kvPipelineSleep = realSleep;

namespace {

const STATUS kOpenRetryAtOnce = 0x0225;

void closeNote(KvMail& m) {
  if (m.hNote) NSFNoteClose(m.hNote);
  m.hNote = 0;
  GlobalNoteHandle = 0;
}

void debugStatus(const KvMail& m, STATUS s) {
  char text[256];
  kvErrorText(s, text, sizeof text);
  Debug_log("For %s:", m.pathNative);
  Debug_log_one_lmbstring("   ", text);
}

}  // namespace

namespace {

struct TallyPass {
  std::vector<uint32_t> files;  // the size of each file counted
  long infected = 0;
  long macros = 0;
};

struct TallyFile {
  bool scanned = false;
  uint32_t bytes = 0;
  bool infected = false;
  bool macros = false;
};

struct Tally {
  bool open = false;  // a mail is in hand
  int depth = 0;      // of the file scopes
  TallyFile file;
  TallyPass pass, best;
  bool infectedMail = false;
} tally;

void keepBest() {
  TallyPass& b = tally.best;
  const TallyPass& p = tally.pass;
  if (p.files.size() > b.files.size()) b.files = p.files;
  if (p.infected > b.infected) b.infected = p.infected;
  if (p.macros > b.macros) b.macros = p.macros;
  tally.pass = TallyPass{};
}

}  // namespace

KvMailTally::KvMailTally(uint32_t mailBytes) : bytes_(mailBytes) {
  tally = Tally{};
  tally.open = true;
  KIVO_Stats_Add_all_mailsize(bytes_);
}

KvMailTally::~KvMailTally() {
  keepBest();
  for (uint32_t b : tally.best.files) {
    KIVO_Stats_Add_file();
    KIVO_Stats_Add_file_size(b);
  }
  for (long i = 0; i < tally.best.infected; ++i) KIVO_Stats_Add_infected_file();
  for (long i = 0; i < tally.best.macros; ++i) KIVO_Stats_Add_macrostrip();
  if (tally.infectedMail) KIVO_Stats_Add_infected_mail();
  tally = Tally{};
}

void KvMailTally::scanned() {
  if (scanned_) return;
  scanned_ = true;
  KIVO_Stats_Add_mailsize(bytes_);
}

KvFileScope::KvFileScope() {
  if (tally.depth++ == 0) tally.file = TallyFile{};
}

KvFileScope::~KvFileScope() {
  if (--tally.depth != 0 || !tally.open) return;
  const TallyFile& f = tally.file;
  if (f.scanned) {
    tally.pass.files.push_back(f.bytes);
    tally.pass.infected += f.infected;
    tally.pass.macros += f.macros;
  }
  tally.file = TallyFile{};
}

void kvTallyFileScanned(uint32_t bytes) {
  if (tally.depth != 1 || tally.file.scanned) return;
  tally.file.scanned = true;
  tally.file.bytes = bytes;
}

void kvTallyInfected() {
  tally.infectedMail = true;
  tally.file.infected = true;
}

void kvTallyMacrosRemoved() { tally.file.macros = true; }

void kvTallyNewPass() { keepBest(); }

void kvCleanup(KvMail& m) {
  vxCleanUpR5MailStructureHandling();
  if (m.kept) {
    MyDeleteFilesOnDisk(m.kept);
    m.kept = nullptr;
  }
  if (m.scriptList) {
    free_virus_info(m.scriptList);
    m.scriptList = nullptr;
  }
  if (virInfo) {
    free_virus_info(virInfo);
    virInfo = nullptr;
  }
  if (LMBCSRecipientsBuffer) {
    std::free(LMBCSRecipientsBuffer);
    LMBCSRecipientsBuffer = nullptr;
  }
}

// The held-notes entry goes only once the release or deletion is stored:
// a task that found the note unheld before that would work on the mail again.
void kvReleaseMail(KvMail& m) {
  RemoveDeadMailMark(m.hNote, m.rec);
  closeNote(m);
  if (m.hDb) {
    STATUS s = NSFDbClose(m.hDb);
    m.hDb = 0;
    if (s != NOERROR) {
      kvToNative(ReadErrorString(2004), ErrorMessageBuffer, sizeof ErrorMessageBuffer);
      Debug_log("%s", ErrorMessageBuffer);
    }
  }
  Debug_log("RemoveOID 1695 for %s", m.pathNative);
  RemoveOID(m.noteId, m.pathNative);
  kvCleanup(m);
}

void kvDeleteMail(KvMail& m) {
  closeNote(m);
  STATUS s = NSFNoteDelete(m.hDb, m.noteId, 0);
  RemoveOID(m.noteId, m.pathNative);
  if (s != NOERROR) {
    char t[256];
    kvErrorText(s, t, sizeof t);
    AddInLogMessageText("%s", NOERROR, t);
  }
  s = NSFDbClose(m.hDb);
  m.hDb = 0;
  if (s != NOERROR) Log_Message_Allways(ReadErrorString(2004));
  Debug_log("Mail blocked");
  kvCleanup(m);
}

// A mail made by this server itself: no routing history, sent by the server.
static bool madeHere(NOTEHANDLE hNote) {
  if (kvItemExists(hNote, "Received") || kvItemExists(hNote, "RouteServers")) return false;
  char server[MAXUSERNAME + 1] = {0};
  if (SECKFMGetUserName(server) != NOERROR || !server[0]) return false;
  char abbrevServer[MAXUSERNAME + 1] = {0};
  WORD len = 0;
  if (DNAbbreviate(0, nullptr, server, abbrevServer, MAXUSERNAME, &len) != NOERROR) kvCopy(abbrevServer, server, sizeof abbrevServer);
  for (const char* item : {"From", "Principal"}) {
    if (!kvItemExists(hNote, item)) continue;
    char v[MAXUSERNAME + 1] = {0};
    NSFItemGetText(hNote, item, v, MAXUSERNAME);
    char av[MAXUSERNAME + 1] = {0};
    if (DNAbbreviate(0, nullptr, v, av, MAXUSERNAME, &len) != NOERROR) kvCopy(av, v, sizeof av);
    if (strcasecmp(av, abbrevServer) != 0) return false;
  }
  return kvItemExists(hNote, "From") || kvItemExists(hNote, "Principal");
}

static bool changedSinceOpened(const KvMail& m) {
  ORIGINATORID opened, stored;
  std::memset(&opened, 0, sizeof opened);
  NSFNoteGetInfo(m.hNote, _NOTE_OID, &opened);
  if (NSFDbGetNoteInfo(m.hDb, m.noteId, &stored, nullptr, nullptr) != NOERROR) return true;
  return stored.Sequence != opened.Sequence ||
         std::memcmp(&stored.SequenceTime, &opened.SequenceTime, sizeof stored.SequenceTime) != 0;
}

// The change of a mail with findings is stored before they are told: its
// walk's changes, the mail still held, or its removal. A change not stored
// leaves the mail held as it came; a later pass scans it again and tells what
// that scan does.
static bool storeChanges(KvMail& m, bool remove) {
  STATUS s = remove ? NSFNoteDelete(m.hDb, m.noteId, 0) : NSFNoteUpdate(m.hNote, UPDATE_FORCE | UPDATE_NOREVISION);
  if (s == NOERROR) return true;
  char text[600];
  OSLoadString(nullptr, ERR(s), text, 511);
  kvAppend(text, remove ? " the mail was not removed: it stays in the router mailbox"
                        : " the changed mail was not stored: it stays in the router mailbox",
           sizeof text);
  AddInLogMessageText("%s", NOERROR, text);
  RemoveOID(m.noteId, m.pathNative);
  closeNote(m);
  NSFDbClose(m.hDb);
  m.hDb = 0;
  kvCleanup(m);
  return false;
}

static int32_t leaveToOtherTask(KvMail& m, NOTEID id) {
  Debug_log("Note NT%8.8X is held by another task: left to it", static_cast<unsigned>(id));
  RemoveOwnOID(id, m.pathNative);
  closeNote(m);
  NSFDbClose(m.hDb);
  m.hDb = 0;
  return 0;
}

int32_t KC_ScanStart(UNID* unid, const char* dbPathLmbcs, const char* dbPathNative, KonfigFelder* rec) {
  // 1
  if (MQIsQuitPending(mq_to_tell_command)) return 0;
  // 2
  kvCopy(ProgName, "Orvane Mail Scanner", sizeof ProgName);
  // 3
  KvMail m;
  m.unid = unid;
  m.pathLmbcs = dbPathLmbcs;
  m.pathNative = dbPathNative;
  m.rec = rec;
  viruscount = 0;
  schon_kreiert = 0;
  kvQuarantineCopyFailed = 0;
  TheNoteID = 0;
  IsEncryted = 0;
  virInfo = nullptr;
  virus_in_OLE = 0;
  TempHelpBuffer[0] = 0;
  std::memset(AttachmentNameBuffer1, 0, sizeof AttachmentNameBuffer1);
  rec->FoundCount = 0;
  rec->GroupCount = 0;
  rec->USCollectedTexts[0] = 0;
  rec->USLastGroupText[0] = 0;
  change_placeholder(3, "");
  AbsenderBuffer[0] = 0;
  // 4
  if (!rec->TempDirBuffer[0]) kvCopy(rec->TempDirBuffer, "C:\\MAILTEMP\\", sizeof rec->TempDirBuffer);
  setKVTempDir(0, rec->TempDirBuffer);  // makes the folder (0700) where it is missing
  // 5
  kvToLmbcs("kvvlog.nsf", rec->ErrorLogBuffer, sizeof rec->ErrorLogBuffer);
  // 6
  Debug_log("Open MAIL.BOX");
  STATUS s = NSFDbOpen(dbPathLmbcs, &m.hDb);
  if (s != NOERROR) {
    char line[600];
    std::snprintf(line, sizeof line, "%s %s \n", ReadErrorString(rec->TaskKind + 0), rec->MailDBFileBuffer);
    std::fputs(line, stdout);
    Debug_log("%s", line);
    Log_Message_Allways(line);
    return 2;
  }
  // A note that changed between its opening and its entry on the held-notes
  // list is opened again, as it is stored now.
  NoteOpenRecord open;
  for (int look = 0;; ++look) {
    // 7
    Debug_log("Open Document");
    std::memset(&open, 0, sizeof open);
    open.hDb = m.hDb;
    open.pUnid = unid;
    s = NotesOpenProc(&open);
    NOTEID stillThere = 0;
    if (s != NOERROR && ERR(s) == ERR_NOTE_NOT_FOUND &&
        ERR(NSFDbGetNoteInfoByUNID(m.hDb, unid, &stillThere, nullptr, nullptr, nullptr)) == ERR_NOTE_NOT_FOUND) {
      // Released or deleted since it was queued (a request left from an
      // earlier run): nothing to wait for.
      debugStatus(m, s);
      NSFDbClose(m.hDb);
      return 2;
    }
    if (s != NOERROR) {
      if (ERR(s) != kOpenRetryAtOnce) kvPipelineSleep(10);
      s = NotesOpenProc(&open);
      if (s != NOERROR) {
        debugStatus(m, s);
        NSFDbClose(m.hDb);
        return 2;
      }
    }
    m.hNote = open.hNote;
    // 8
    Debug_log("========== Mail Info Before Scan (Start) ==========");
    KIVO_MailHeaderInfo_Log(m.hNote);
    Debug_log("========== Mail Info Before Scan (End)   ==========");
    // 9
    rec->NativeMime = static_cast<int32_t>(open.nativeMime);
    // 10
    if (!kvItemExists(m.hNote, "RoutingState")) {
      closeNote(m);
      if (NSFDbClose(m.hDb) != NOERROR) std::printf("%s\n", ReadErrorString(rec->TaskKind + 4));
      return 0;
    }
    // Another task already works on this note (a second request for it, queued
    // again while the first was still waiting): that task scans and releases it.
    NOTEID held = 0;
    NSFNoteGetInfo(m.hNote, _NOTE_ID, &held);
    if (HeldByAnotherTask(held, dbPathNative)) return leaveToOtherTask(m, held);
    // 11
    NSFNoteGetInfo(m.hNote, _NOTE_ID, &m.noteId);
    GlobalNoteId = m.noteId;
    Debug_log("SetMailScanOID for %s", dbPathNative);
    SetOID(m.noteId, dbPathNative);
    // Two tasks that took the note at the same moment both see the other: one
    // of them keeps it, or it would wait for the next pass over held mails.
    if (HeldByAnotherTask(m.noteId, dbPathNative) && !KeepNoteHeldByTwo(m.noteId, dbPathNative))
      return leaveToOtherTask(m, m.noteId);
    // A task that released or deleted the note after it was opened here took
    // its entry away before the one above was put: the copy in hand is stale.
    if (!changedSinceOpened(m)) break;
    RemoveOwnOID(m.noteId, dbPathNative);
    closeNote(m);
    if (look == 2) {
      NSFDbClose(m.hDb);
      m.hDb = 0;
      return 0;
    }
  }
  // Counted once it is this task's mail.
  rec->ScannedDocuments += 1.0;
  KIVO_Stats_Add_doc();
  KvMailTally counts(static_cast<uint32_t>(kvMailSize(m.hNote)));
  // A copy of this mail left in kvtime.nsf by a release or a hold that
  // ended early would be released once more after the mail went on.
  kvDropHeldCopy(unid);
  // 12
  for (int retries = 0;;) {
    if (NSFNoteCheck(m.hNote) == NOERROR) break;
    closeNote(m);
    if (retries == 19) {
      Debug_log("RemoveOID 439 for %s", dbPathNative);
      RemoveOID(m.noteId, dbPathNative);
      NSFDbClose(m.hDb);
      Debug_log("Notecheck failed");
      return 2;
    }
    ++retries;
    kvPipelineSleep(10);
    if (NSFNoteOpenByUNID(m.hDb, unid, 0, &m.hNote) != NOERROR) m.hNote = 0;
    if (m.hNote) NSFNoteGetInfo(m.hNote, _NOTE_ID, &m.noteId);
    Debug_log("SetMailScanOID for %s", dbPathNative);
    SetOID(m.noteId, dbPathNative);
  }
  // 13: the product's own notifications, when this server made them, and relay traffic.
  if (kvItemExists(m.hNote, "KIVOnotify")) {
    if (madeHere(m.hNote)) {
      kvReleaseMail(m);
      return 0;
    }
    Debug_log("KIVOnotify on a mail that did not start here: scanned");
  } else if (check_relay(m.hNote, rec) == 0) {
    kvReleaseMail(m);
    return 0;
  }
  // 14
  if (kvItemExists(m.hNote, "From")) NSFItemGetText(m.hNote, "From", AbsenderBuffer, sizeof AbsenderBuffer - 1);
  if (kvItemExists(m.hNote, "Recipients")) LMBCSRecipientsBuffer = GetRecipientsBuffer(m.hNote);
  GlobalNoteHandle = m.hNote;
  // 15
  BOOL isSigned = FALSE, isSealed = FALSE;
  NSFNoteIsSignedOrSealed(m.hNote, &isSigned, &isSealed);
  m.signedFlag = isSigned ? 1 : 0;
  m.sealed = isSealed ? 1 : 0;
  if (m.sealed) IsEncryted = 1;
  // 16
  vxInitR5MailStructure(m.hNote, rec);
  if (rec->MailBodyScan == 1) vxSetR5MailStructScriptScanSmtpBodyFlag(1);
  // 17, 18
  if (kvStageBlockingRules(m) == KvStage::Done) return 0;
  if (kvStageTrustedServers(m) == KvStage::Done) return m.result;
  // 19
  if (m.sealed) {
    kvStageSealedMail(m);
    return m.result;
  }
  // 20
  Debug_log("NSFNoteGetInfo");
  NSFNoteGetInfo(m.hNote, _NOTE_ID, &TheNoteID);
  GlobalNoteId = TheNoteID;
  if (rec->FileTypeBuffer[0] == '2') {
    Debug_log("No scanning selected");
    kvReleaseMail(m);
    return 0;
  }
  // 21-23
  counts.scanned();
  if (rec->ScriptscanningBuffer[0] == 'Y') kvStageScriptScan(m);
  kvStageOleObjects(m);
  int32_t mimeHandled = 0;
  if (kvItemExists(m.hNote, "$NoteHasNativeMIME")) {
    if (kvStageNativeMime(m, &mimeHandled) == KvStage::Done) return 0;
  }
  // 24, 25
  int32_t walkError = 0;
  if (!mimeHandled) {
    if (kvObjectWalk(m, &walkError) == KvStage::Done) return m.result;
    Debug_log("Regular End of FOR-MAINLOOP");
    if (walkError != 0) {
      kvStageUnscannable(m);
      return m.result;
    }
  }
  if (m.unreadable) {
    kvStageUnscannable(m);
    return m.result;
  }
  // 26
  // The walk keeps its own block state: an object's block is taken on here.
  if (m.oleBlocks) m.blockState = -1;
  bool copyItemsSet = false;
  if (m.found == 1 || virus_in_OLE != 0) {
    m.found = 1;
    if (m.blockState == 0) {
      // The quarantine copy gets its items before the cleaned mail is stored:
      // a task that ends after that would leave the copy without them for
      // good, as the stored mail has nothing left to find.
      if (viruscount + virus_in_OLE != 0 && schon_kreiert == 1) {
        if (!m.blockCode[0]) kvCopy(m.blockCode, "CB", sizeof m.blockCode);
        setze_felder(viruscount + virus_in_OLE, rec, 1, m.blockCode);
        copyItemsSet = true;
      }
      if (!storeChanges(m, false)) return m.result;
    }
    if (m.blockState != 0) {
      // The kept copy gets its items before the mail is removed (see 28).
      kvCopy(m.blockCode, "CB", sizeof m.blockCode);
      if (schon_kreiert == 1) setze_felder(viruscount + virus_in_OLE, rec, 1, m.blockCode);
      Debug_log("MAIL BLOCKED ");
      // Told from the note in hand once it is gone from the mailbox.
      if (!storeChanges(m, true)) return 0;
      kvStageFindings(m);
      closeNote(m);
      Debug_log("RemoveOID 470 for %s", dbPathNative);
      RemoveOID(m.noteId, dbPathNative);
      if (NSFDbClose(m.hDb) != NOERROR) Log_Message_Allways(ReadErrorString(2004));
      m.hDb = 0;
      kvCleanup(m);
      return 0;
    }
    kvStageFindings(m);
  }
  // 27
  if (kvStageSubject(m) == KvStage::Done) return m.result;
  // 28
  // The quarantine copy gets its items before the mail leaves: a task that
  // ends after the release would leave the copy without them for good, as
  // the released mail is not scanned again.
  if (!copyItemsSet && viruscount + virus_in_OLE != 0 && schon_kreiert == 1) {
    if (!m.blockCode[0]) kvCopy(m.blockCode, "CB", sizeof m.blockCode);
    setze_felder(viruscount + virus_in_OLE, rec, 1, m.blockCode);
  }
  RemoveDeadMailMark(m.hNote, rec);
  if (NSFNoteClose(m.hNote) != NOERROR) Log_Message_Allways("Error NSFNoteClose");
  m.hNote = 0;
  GlobalNoteHandle = 0;
  Log_Message_InfoVerbose(ReadErrorString(2012), rec);
  if (NSFDbClose(m.hDb) == NOERROR) {
    Debug_log("RemoveOID 1650 for %s", dbPathNative);
    RemoveOID(m.noteId, dbPathNative);
  } else {
    char nat[512];
    kvToNative(ReadErrorString(rec->TaskKind + 4), nat, sizeof nat);
    Debug_log("%s", nat);
    Debug_log("RemoveOID 1639 for %s", dbPathNative);
    RemoveOID(m.noteId, dbPathNative);
    m.result = 2;
  }
  m.hDb = 0;
  kvCleanup(m);
  return m.result;
}
