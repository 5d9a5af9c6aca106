// The scan of one database document outside the router: router mailboxes go
// to the mail pipeline, sealed documents are only recorded, every attachment
// (of internet mail: every file in its MIME parts) is scanned with the engine
// and acted on.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "kvconsole.h"
#include "kvdbscan.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvmailsvc.h"
#include "kvmime.h"
#include "kvmimescan.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvruntime.h"
#include "kvscript.h"
#include "kvtext.h"
#include "qorebind.h"

DBHANDLE dbhandle = 0;
int32_t num_fields = 0;
int32_t kvDocScanned = 0;
DWORD kvDocScannedSequence = 0;
char kvOwnConfigForm[128];

namespace {

const STATUS kItemNotFound = 0x0222;
const STATUS kNoteMissing = 0x021C;
const STATUS kNoteDeleted = 0x0225;

bool quitPending() { return mq_to_tell_command && MQIsQuitPending(mq_to_tell_command); }

// One console line: the task, the database and why.
void consoleStatus(STATUS s, const KonfigFelder* rec) {
  char t[256];
  kvErrorText(s, t, sizeof t);
  std::string line = std::string(ReadErrorString(rec->TaskKind + 9)) + ": '" + szDBName + "': " + t;
  Log_Message_Allways(line.c_str());
}

int scannerNumber(uint16_t kind) {
  switch (kind) {
    case KV_TASK_MAIL: return 1;
    case KV_TASK_REPL: return 2;
    case KV_TASK_DBSCAN: return 3;
    default: return 0;
  }
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string baseName(const std::string& p) {
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

void addTempFile(KvFileNode** list, const char* path) {
  KvFileNode* n = static_cast<KvFileNode*>(std::calloc(1, sizeof(KvFileNode)));
  if (!n) return;
  n->path = strdup(path);
  n->next = *list;
  *list = n;
}

// A router mailbox document is a mail: the mail pipeline scans it under the
// mail configuration; the task's own configuration and kind come back after.
// Without the mail configuration the mail is left as it is (its defaults
// would pass it), and the failure is returned.
STATUS scanAsMail(DocScanContext* ctx, DWORD noteId) {
  KonfigFelder* rec = ctx->rec;
  const uint16_t ownKind = rec->TaskKind;
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFDbGetNoteInfo(ctx->hDb, noteId, &oid, nullptr, nullptr);
  UNID unid;
  unid.File = oid.File;
  unid.Note = oid.Note;
  rec->TaskKind = KV_TASK_MAIL;
  char form[64];
  kvToLmbcs("Form=\"MailConfiguration\"", form, sizeof form);
  const STATUS configured = ReadConfigDokument(form, rec, kvDbScanSlot, 0);
  if (configured == NOERROR) {
    if (setKVTempDir(0, rec->TempDirBuffer) == 0 && rec->Engine.hQR)
      QRCALL(QRSetTempPath, rec->Engine.hQR, rec->TempDirBuffer);
    rec->TaskKind = KV_TASK_MAIL;
    char lmb[MAXPATH + 1] = {0};
    NSFDbPathGet(ctx->hDb, lmb, nullptr);
    char nat[1024];
    kvToNative(lmb, nat, sizeof nat);
    rec->Mail_Number_Of_Mailboxes = strcasecmp(baseName(nat).c_str(), "mail.box") == 0 ? 1 : 2;
    KC_ScanStart(&unid, lmb, nat, rec);
  }

  rec->TaskKind = ownKind;
  if (kvOwnConfigForm[0]) {
    ReadConfigDokument(kvOwnConfigForm, rec, kvDbScanSlot, 0);
    rec->TaskKind = ownKind;
    if (setKVTempDir(0, rec->TempDirBuffer) == 0 && rec->Engine.hQR)
      QRCALL(QRSetTempPath, rec->Engine.hQR, rec->TempDirBuffer);
  }
  return configured;
}

// What the finding handler will do with an infected attachment.
char plannedAction(KonfigFelder* rec, int32_t fileType) {
  char a = rec->ActionOnVirusBuffer[0];
  if (virInfo && IsOfficeDocument(fileType) && IsOfficeStripVirus(virInfo->nativeName, rec)) return 'A';
  if (!IsOfficeDocument(fileType)) a = GetActionForActiveAction(virInfo, rec->Engine.hQR, rec, a);
  return a;
}

struct DocScan {
  DocScanContext* ctx;
  KonfigFelder* rec;
  NOTEHANDLE hNote = 0;
  NOTEID noteId = 0;
  KvFileNode* temps = nullptr;
  KvDocState st{};
  EventLinkRecord link{};
  // Set when content that was to be quarantined stayed in the document.
  STATUS notQuarantined = NOERROR;
};

void noteScannedVersion(NOTEHANDLE h) {
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(h, _NOTE_OID, &oid);
  kvDocScannedSequence = oid.Sequence;
  kvDocScanned = 1;
}

}  // namespace

// The scan's own save is in the version it read.
int kvDocChangedSinceScanned(DBHANDLE hDb, NOTEID noteId) {
  if (!kvDocScanned) return 0;
  ORIGINATORID now;
  std::memset(&now, 0, sizeof now);
  return NSFDbGetNoteInfo(hDb, noteId, &now, nullptr, nullptr) == NOERROR && now.Sequence != kvDocScannedSequence;
}

namespace {

// Returns the status of the save: a document whose changes were not saved
// still holds what was found in it.
STATUS saveDoc(DocScan& d, bool save) {
  // Saved while still held, so that the hook does not hand the task its own
  // change as a new one.
  STATUS saved = NOERROR;
  if (save) {
    saved = NSFNoteUpdate(d.hNote, 0x0100);
    if (saved != NOERROR) consoleStatus(saved, d.rec);
  }
  // Events and notifications of changes the document does not hold would
  // tell what was not done.
  if (save && saved == NOERROR)
    kvDocChangesSaved();
  else
    kvDocChangesNotSaved(d.rec);
  return saved;
}

void releaseDoc(DocScan& d) {
  noteScannedVersion(d.hNote);
  RemoveOID(d.noteId, szDBName);
  NSFNoteClose(d.hNote);
  GlobalNoteHandle = 0;
  MyDeleteFilesOnDisk(d.temps);
  d.temps = nullptr;
  free_virus_info(virInfo);
  virInfo = nullptr;
  free_oleinfo();
}

STATUS closeDoc(DocScan& d, bool save) {
  STATUS saved = saveDoc(d, save);
  releaseDoc(d);
  return saved;
}

// An attachment whose file could not be written for the engine, or that the
// engine could not scan: it is not known to be clean, so it is handled as
// unscannable content of the engine's result group. Content that nothing can
// take out (fixed) is passed: retrying could never carry out the action.
void unscannable(DocScan& d, const std::function<STATUS()>& toPicture, int32_t group, bool fixed = false) {
  KonfigFelder* rec = d.rec;
  d.st.notify = 1;
  char letter = kivoActionOnQoreReturn(group, rec);
  if (!letter || fixed) letter = 'P';
  ++viruscount;
  int32_t s = d.st.script ? 1 : 0;
  int32_t index = virus_in_OLE + viruscount + s - 1;
  int msgNo = 152;
  if (letter == 'Q' && !schon_kreiert) {
    CopyVirusToErrorLog(dbhandle, d.noteId, nullptr, d.hNote, rec);
    schon_kreiert = 1;
  }
  if (letter == 'Q' && kvQuarantineCopyFailed) {
    // Without its copy the content stays where it is: it may be all there is
    // of it. The document is not done, so the next scan tries again.
    d.notQuarantined = ERR_CANCELLED;
    letter = 'P';
  }
  bool changed = false;
  if (letter == 'D' || letter == 'Q') {
    d.st.modified = 1;
    STATUS ds = toPicture();
    msgNo = letter == 'D' ? 153 : 154;
    changed = ds == NOERROR;
    if (ds != NOERROR) {
      // Without the picture in its place the content stays as it is stored.
      consoleStatus(ds, d.rec);
      kvKeepFirstFailure(&d.st, ERR(ds));
      letter = 'P';
      msgNo = 152;
    }
  }
  kvCopy(ErrorMessageBuffer, ReadErrorString(msgNo), sizeof ErrorMessageBuffer);
  const char* cause = ReadErrorString(150);
  if (index >= 0 && index < KV_FOUND_ITEMS) {
    FoundItem& e = Fn_Vn_A[index];
    kvCopy(e.fileName, AttachmentNameBuffer1, sizeof e.fileName);
    kvCopy(e.virusNames, cause, sizeof e.virusNames);
    kvToNative(cause, e.virusNamesNative, sizeof e.virusNamesNative);
    kvCopy(e.actionText, ErrorMessageBuffer, sizeof e.actionText);
    if (changed) kvDocFindingOfChange(index, 152);
    char code[4] = {'U', letter, 0, 0};
    STATUS es = CreateErrorDokument(AttachmentNameBuffer1, d.st.canonicalPath, d.st.canonicalPath,
                                    ErrorMessageBuffer, d.hNote, rec, &d.link, code, schon_kreiert);
    // Without its event the content is not acted on: the note stays as it is stored.
    kvKeepFirstFailure(&d.st, ERR(es));
    if (es == NOERROR && changed) kvDocEventOfChange(152);
  }
}

// What the walk over a MIME mail file came to.
enum class MimeWalk {
  NotMail,  // no mail of parts: the file is scanned as it is
  Walked,   // every part was scanned and acted on
};

// The files in the parts of a MIME mail file, decoded, scanned and acted on
// as attachments of the document are; a part that is a mail of its own is
// walked in turn. *changed: a part was replaced, and the file written anew
// with it; a file that could not be written anew leaves the document as it
// is stored.
MimeWalk walkMimeFile(DocScan& d, const char* path, int depth, bool* changed) {
  KonfigFelder* rec = d.rec;
  *changed = false;
  const int mode = KV_IS_SMTPMail(path, nullptr, 0);
  if (mode == 0) return MimeWalk::NotMail;
  KV_MAILFILE* h = KV_bOpen(path, mode);
  if (!h) return MimeWalk::NotMail;
  // A mail of one part is walked too: the note's own items hold that part
  // still in its transfer encoding, so nothing else would decode it.
  const int count = KV_nCountAttachments(h);
  if (count == 0) {
    KV_bClose(h);
    return MimeWalk::NotMail;
  }
  long maxDepth = OSGetEnvironmentLong("KIVO_MIME_MAX_RECURSION");
  if (maxDepth == 0) maxDepth = 50;
  char picture[1024];
  kvToNative(warningfilename, picture, sizeof picture);
  for (int n = 0; n < count; ++n) {
    char lmb[12288] = "", nat[4096] = "";
    KV_GetFileName(h, n, lmb, nat);
    if (!lmb[0]) {
      kvCopy(lmb, ReadErrorString(162), sizeof lmb);
      kvToNative(lmb, nat, sizeof nat);
    }
    KvDocFile file;
    file.names = [&] {
      kvCopy(AttachmentNameBuffer, nat, sizeof AttachmentNameBuffer);
      kvCopy(AttachmentNameBuffer1, lmb, sizeof AttachmentNameBuffer1);
    };
    file.toPicture = [&]() -> STATUS {
      if (!KV_bReplace(h, 1, n, picture)) return ERR_CANCELLED;
      *changed = true;
      return NOERROR;
    };
    file.toCleaned = [&](const char* cleaned) -> STATUS {
      std::string moved = std::string(cleaned) + "_n";
      if (std::rename(cleaned, moved.c_str()) != 0) return ERR_CANCELLED;
      int ok = KV_bReplace(h, 0, n, moved.c_str());
      unlink(moved.c_str());
      if (!ok) return ERR_CANCELLED;
      *changed = true;
      return NOERROR;
    };
    file.names();
    ++num_fields;
    char part[256] = {0};
    MyBildeNativeDateiNamen(rec->TempDirBuffer, num_fields, part);
    addTempFile(&d.temps, part);
    char charset[64] = "";
    if (!KV_bExtract(h, n, part, charset)) {
      // A part that cannot be had whole is not known to be clean.
      unscannable(d, file.toPicture, KIVO_GROUP_OTHER);
      continue;
    }
    const bool isBody = KV_IsBody(h, n) != 0;
    if (depth < maxDepth) {
      bool innerChanged = false;
      MimeWalk inner = walkMimeFile(d, part, depth + 1, &innerChanged);
      if (inner == MimeWalk::Walked) {
        // The attached mail goes back with what was done to its parts.
        if (innerChanged) {
          STATUS rs = file.toCleaned(part);
          if (rs != NOERROR) {
            consoleStatus(rs, rec);
            kvKeepFirstFailure(&d.st, rs);
          }
        }
        continue;
      }
    } else if (KV_IS_SMTPMail(part, nullptr, 0)) {
      // Mails nested deeper are not decoded: not scanned is not clean.
      unscannable(d, file.toPicture, KIVO_GROUP_OTHER);
      continue;
    }
    if (isBody && rec->MailBodyScan <= 0) continue;
    if (bSkipByFileToSkip(AttachmentNameBuffer1, rec)) {
      Debug_log("File will not scanned, because of extension excludedlist matches");
      continue;
    }
    {
      char natMsg[512];
      kvToNative(ReadErrorString(rec->TaskKind + 12), natMsg, sizeof natMsg);
      char line[1024];
      std::snprintf(line, sizeof line, "%s %s from noteid NT%8.8X\n", natMsg, AttachmentNameBuffer,
                    static_cast<unsigned>(d.noteId));
      char lmbLine[2048];
      kvToLmbcs(line, lmbLine, sizeof lmbLine);
      Log_Message_InfoVerbose(lmbLine, rec);
    }
    free_virus_info(virInfo);
    virInfo = nullptr;
    int group = 0;
    int32_t fileType = -1, fileSubtype = -1;
    std::string scanned = part;
    int result = Scanfile_intern(part, &virInfo, rec, &group, &fileType, &fileSubtype, 1);
    // The other fork of a BinHex part is a file of its own.
    const char* fork = KV_GetOtherFork(h, n);
    if (result == 0 && !group && fork) {
      free_virus_info(virInfo);
      virInfo = nullptr;
      result = Scanfile_intern(fork, &virInfo, rec, &group, &fileType, &fileSubtype, 1);
      scanned = fork;
    }
    if (result < 0) {
      // The engine could not scan it: not scanned is not clean.
      unscannable(d, file.toPicture, group < 0 ? group : KIVO_GROUP_OTHER);
      continue;
    }
    if (group) kivoActionOnQoreReturn(group, rec);
    if (result == 0 && !KV_IsDecodedWhole(h, n)) {
      // Only part of the file could be decoded: nothing found in that part
      // does not make the file clean.
      unscannable(d, file.toPicture, KIVO_GROUP_OTHER);
      continue;
    }
    if (result > 0) kvDocFileFinding(&d.st, file, scanned.c_str(), fileType);
  }
  if (*changed) {
    ++num_fields;
    char assembled[256] = {0};
    MyBildeNativeDateiNamen(rec->TempDirBuffer, num_fields, assembled);
    addTempFile(&d.temps, assembled);
    if (!KV_bAssemble(h, assembled) || std::rename(assembled, path) != 0) {
      // The mail still holds what was to be replaced: the document stays as
      // it is stored.
      unlink(assembled);
      consoleStatus(ERR_CANCELLED, rec);
      kvKeepFirstFailure(&d.st, ERR_CANCELLED);
      *changed = false;
    }
  }
  KV_bClose(h);
  return MimeWalk::Walked;
}

// A native MIME document: the files are in its MIME parts, small ones in the
// part items, large ones in $File objects still in their transfer encoding;
// they are decoded and scanned there. False when the document's MIME text
// cannot be had whole: its $File items are then scanned as they are stored.
// *others: the note holds $File objects of no part too, for the caller to scan.
// Parts that cannot be read are not known to be clean; the rest is scanned,
// and the mail, which could not be written back whole, stays as it is stored.
bool scanMimeParts(DocScan& d, bool* others) {
  KonfigFelder* rec = d.rec;
  std::string text;
  bool damaged = false;
  const bool exported = kvExportMimeText(d.hNote, rec, &num_fields, &text, others, &damaged);
  if (damaged) {
    kvCopy(AttachmentNameBuffer1, ReadErrorString(162), sizeof AttachmentNameBuffer1);
    kvToNative(AttachmentNameBuffer1, AttachmentNameBuffer, sizeof AttachmentNameBuffer);
    unscannable(d, [] { return static_cast<STATUS>(ERR_CANCELLED); }, KIVO_GROUP_OTHER, true);
  }
  if (!exported) {
    Debug_log("MIME text of the document not complete");
    return false;
  }
  if (KV_IS_SMTPMail(nullptr, text.data(), static_cast<long>(text.size())) == 0) return false;
  AttachmentNameBuffer1[0] = 0;
  ++num_fields;
  char mail[256] = {0};
  MyBildeNativeDateiNamen(rec->TempDirBuffer, num_fields, mail);
  addTempFile(&d.temps, mail);
  if (!kvWriteWholeFile(mail, text)) {
    // Not scanned is not clean; nothing can take the place of the whole mail.
    kvCopy(AttachmentNameBuffer1, ReadErrorString(162), sizeof AttachmentNameBuffer1);
    kvToNative(AttachmentNameBuffer1, AttachmentNameBuffer, sizeof AttachmentNameBuffer);
    unscannable(d, [] { return static_cast<STATUS>(ERR_CANCELLED); }, KIVO_GROUP_OTHER);
    return true;
  }
  bool changed = false;
  if (walkMimeFile(d, mail, 0, &changed) != MimeWalk::Walked) return false;
  if (!changed) return true;
  if (damaged) {
    consoleStatus(ERR_CANCELLED, rec);
    kvKeepFirstFailure(&d.st, ERR_CANCELLED);
    return true;
  }
  std::string data;
  if (!kvReadWholeFile(mail, &data) || !kvWriteBackMimeText(d.hNote, data)) {
    // Saved half changed, the document could lose what it holds.
    consoleStatus(ERR_CANCELLED, rec);
    kvKeepFirstFailure(&d.st, ERR_CANCELLED);
  }
  return true;
}

STATUS finishDoc(DocScan& d, BOOL isSigned, STATUS unreached);

// Every reader takes a finding's fields as strings, so emptying each string
// clears the table as zeroing it did, without writing 3.5 MB per document.
void clearFindings() {
  for (FoundItem& e : Fn_Vn_A) {
    e.code[0] = 0;
    e.fileName[0] = 0;
    e.virusNames[0] = 0;
    e.virusNamesNative[0] = 0;
    e.actionText[0] = 0;
  }
}

}  // namespace

STATUS ChangeCategory(DocScanContext* ctx, DWORD noteId) {
  KonfigFelder* rec = ctx->rec;
  Debug_log("Messagebase = %d", static_cast<int>(rec->TaskKind));
  DocScan d;
  d.ctx = ctx;
  d.rec = rec;
  d.noteId = noteId;
  virInfo = nullptr;
  IsEncryted = 0;
  kvDocScanned = 0;
  if (quitPending()) return NOERROR;
  schon_kreiert = 0;
  kvQuarantineCopyFailed = 0;
  viruscount = 0;
  num_fields = 0;
  virus_in_OLE = 0;
  dbhandle = ctx->hDb;

  // Names.
  char canonical[MAXPATH + 1] = {0};
  std::string upperPath;
  bool named = NSFDbPathGet(ctx->hDb, canonical, nullptr) == NOERROR;
  if (named) {
    // Every document of a database has its name: converted once.
    thread_local std::string lastCanonical, lastNative, lastUpper;
    if (lastCanonical != canonical || lastNative.empty()) {
      char nat[1024];
      kvToNative(canonical, nat, sizeof nat);
      for (char* p = nat; *p; ++p)
        if (*p == '\\') *p = '/';
      lastCanonical = canonical;
      lastNative = nat;
      lastUpper = upper(nat);
    }
    kvCopy(szDBName, lastNative.c_str(), sizeof szDBName);
    upperPath = lastUpper;

    if (rec->TaskKind == KV_TASK_REPL) {
      char fname[256] = {0}, ext[256] = {0};
      _splitpath(upperPath.c_str(), nullptr, nullptr, fname, ext);
      std::string file = std::string(fname) + ext;
      char lname[256] = {0};
      lmb_splitpath(canonical, nullptr, nullptr, lname, nullptr);
      if (!FileMayBeScanned(file.c_str(), rec, 0) || !FileMayBeScanned(lname, rec, 1)) return NOERROR;
    }
    std::string b = baseName(upperPath);
    if (b.size() >= 7 && b.compare(0, 4, "MAIL") == 0 && b.compare(b.size() - 3, 3, "BOX") == 0) {
      return scanAsMail(ctx, noteId);
    }
  }
  kvCopy(d.st.canonicalPath, canonical, sizeof d.st.canonicalPath);

  // Open.
  NoteOpenRecord open;
  std::memset(&open, 0, sizeof open);
  open.hDb = ctx->hDb;
  open.noteId = noteId;
  Debug_log("dbsweep b22 NSFNoteOpen");
  STATUS s = NotesOpenProc ? NotesOpenProc(&open) : r4open(&open);
  if (s != NOERROR) {
    Debug_log("dbsweep a22.1 NSFNoteOpen");
    if (ERR(s) == kNoteMissing) return ERR(s);
    if (ERR(s) == kNoteDeleted)
      Log_Message_InfoVerbose(ReadErrorString(rec->TaskKind + 30), rec);
    else
      Log_Message_Allways(ReadErrorString(rec->TaskKind + 30));
    return ERR(s);
  }
  Debug_log("dbsweep a22.2 NSFNoteOpen");
  d.hNote = open.hNote;
  SetOID(noteId, szDBName);
  // Another task scanning the document acts on it: scanned here too, the
  // same version would be acted on twice and one of the two saves refused.
  // It is left to that task; the caller comes back to it.
  if (HeldByAnotherTask(noteId, szDBName)) {
    Debug_log("Held by another task: NT%8.8X", static_cast<unsigned>(noteId));
    RemoveOwnOID(noteId, szDBName);
    NSFNoteClose(d.hNote);
    return KV_DOC_HELD_ELSEWHERE;
  }
  rec->ScannedDocuments += 1.0;
  noteScannedVersion(d.hNote);
  if (int instance = 0; isDebug_on(&instance)) {
    char natName[4096];
    kvToNative(DbNameString, natName, sizeof natName);
    Debug_log("dbsweep server=%s  db=%s   NoteID=NT%8.8X", Servername ? Servername : "local", natName,
              static_cast<unsigned>(noteId));
  }

  // Sealed documents cannot be scanned.
  BOOL isSigned = FALSE, sealed = FALSE;
  NSFNoteIsSignedOrSealed(d.hNote, &isSigned, &sealed);
  if (sealed) {
    char line[1024];
    std::snprintf(line, sizeof line, "An encrypted document is found in database %s at noteid NT%8.8X\n", szDBName,
                  static_cast<unsigned>(noteId));
    char lmb[2048];
    kvToLmbcs(line, lmb, sizeof lmb);
    Log_Message_Allways(lmb);
    STATUS logged = NOERROR;
    if (rec->LogOnEncryptedBuffer[0] != 'N') {
      if (!schon_kreiert) {
        NOTEID id = 0;
        NSFNoteGetInfo(d.hNote, _NOTE_ID, &id);
        CopyVirusToErrorLog(dbhandle, id, nullptr, d.hNote, rec);
        schon_kreiert = 1;
      }
      setze_felder(1, rec, scannerNumber(rec->TaskKind), "EB");
      IsEncryted = 1;
      logged = CreateErrorDokument(ReadErrorString(94), canonical, canonical, ReadErrorString(152), d.hNote, rec,
                                   &d.link, "UP", schon_kreiert);
    }
    RemoveOID(noteId, szDBName);
    NSFNoteClose(d.hNote);
    // Not reported, the document is not done: the next scan reports it.
    return ERR(logged);
  }

  NSFNoteCheck(d.hNote);
  GlobalNoteId = noteId;
  GlobalNoteHandle = d.hNote;
  clearFindings();
  d.st.ctx = ctx;
  d.st.hNote = d.hNote;
  d.st.noteId = noteId;
  d.st.link = &d.link;

  // Scripts.
  if (rec->ScriptscanningBuffer[0] == 'Y' && rec->SScan_Info) {
    ScriptScanContext* ss = rec->SScan_Info;
    if (ss->result) ss->result->count = 0;
    ss->hNote = d.hNote;
    FreeErrRec(ss);
    ctx->expandedPath[0] = 0;
    NSFDbPathGet(ctx->hDb, nullptr, ctx->expandedPath);
    for (char* p = ctx->expandedPath; *p; ++p)
      if (*p == '\\') *p = '/';
    if (script_scan(ss) > 0) {
      Log_Message_Virusinfo(ReadErrorString(1007), rec);
      Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 7), rec);
      Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 8), rec);
      Log_Message_Virusinfo(ReadErrorString(1007), rec);
      kvLastEventId = 0;
      script_log(ctx->expandedPath, rec->TaskKind == KV_TASK_REPL ? 2 : 3, ss, DbNameString, rec);
      d.st.notify = d.st.modified = d.st.script = 1;
      int cleaned = script_clean(ss);
      if (cleaned > 0) {
        kvDocEventOfChange(101);
        STATUS us = NSFNoteUpdate(d.hNote, 0x0100);
        if (us != NOERROR) {
          script_error(ss);
          closeDoc(d, false);
          return 0xFFFF;
        }
        kvDocChangesSaved();
      }
      ConvErrRecToFn_Rec(&Fn_Vn_A[0], ss);
      // A cleaning that failed saved nothing: the document is as it was.
      if (cleaned < 0) kvCopy(Fn_Vn_A[0].actionText, ReadErrorString(101), sizeof Fn_Vn_A[0].actionText);
      FreeErrRec(ss);
    }
  }

  // OLE objects: their streams are scanned as one document, and are left out
  // of the attachment scan below.
  {
    int32_t notScanned = 0;
    char blockCode[128] = {0};
    if (KC_finde_ole(d.hNote, rec, &notScanned, blockCode) == 0) free_oleinfo();
    // An object that stayed in the document: nothing is saved, the next scan tries again.
    kvKeepFirstFailure(&d.st, kvOleNotDone);
    if (notScanned) kivoActionOnQoreReturn(notScanned, rec);
  }

  // The files of internet mail are in its MIME parts; a file attached to it
  // outside them is scanned below as an attachment.
  bool partsScanned = false, others = false;
  if (kvItemExists(d.hNote, "$NoteHasNativeMIME") && scanMimeParts(d, &others)) {
    if (!others) return finishDoc(d, isSigned, NOERROR);
    partsScanned = true;
  }
  auto skipped = [&](BLOCKID i) { return partsScanned && kvIsMimePartObject(d.hNote, i); };

  // Count the attachments first: the actions add items that are not scanned.
  int total = 0;
  BLOCKID item, value;
  WORD type = 0;
  DWORD length = 0;
  s = NSFItemInfo(d.hNote, "$File", 5, &item, &type, &value, &length);
  while (s == NOERROR) {
    if (!skipped(item)) ++total;
    s = NSFItemInfoNext(d.hNote, item, "$File", 5, &item, &type, &value, &length);
  }
  // Attachments past a damaged item are not reached: the document is not
  // scanned to its end, which its caller is told.
  const STATUS unreached = ERR(s) != kItemNotFound ? ERR(s) : NOERROR;
  if (unreached != NOERROR) consoleStatus(unreached, rec);
  if (total == 0 && partsScanned) return finishDoc(d, isSigned, unreached);
  if (total == 0) {
    // Only a script finding: reported; the script stage saved what it changed.
    saveDoc(d, false);
    if (d.st.script) kvDocReport(&d.st);
    releaseDoc(d);
    return unreached;
  }

  s = NSFItemInfo(d.hNote, "$File", 5, &item, &type, &value, &length);
  int visited = 0;
  while (s == NOERROR && visited < total) {
    if (skipped(item)) {
      s = NSFItemInfoNext(d.hNote, item, "$File", 5, &item, &type, &value, &length);
      continue;
    }
    ++visited;
    ++num_fields;
    uint32_t mem[2] = {0, 0};
    GetAttachmentName(d.hNote, &item, type, &value, length, mem, rec);
    char temp[256] = {0};
    if (kvOleAttachmentFile(AttachmentNameBuffer1, temp, sizeof temp) < 0)
      MyBildeEindeutigenDateiNamen(rec->TempDirBuffer, num_fields, temp);
    if (temp[0]) addTempFile(&d.temps, temp);
    bool infected = false;
    bool unscannableFile = false;
    int unscannableGroup = -4;
    int32_t fileType = -1, fileSubtype = -1;
    if (!temp[0]) {
      Debug_log("FileName[0] == '\\0'");
    } else if (bSkipByFileToSkip(AttachmentNameBuffer1, rec)) {
      Debug_log("File will not scanned, because of extension excludedlist matches");
    } else {
      free_virus_info(virInfo);
  virInfo = nullptr;
      if (visited == 1 || rec->TaskKind != KV_TASK_REPL) {
        char natMsg[512];
        kvToNative(ReadErrorString(rec->TaskKind + 12), natMsg, sizeof natMsg);
        char line[1024];
        std::snprintf(line, sizeof line, "%s %s from noteid NT%8.8X\n", natMsg, AttachmentNameBuffer,
                      static_cast<unsigned>(noteId));
        char lmb[2048];
        kvToLmbcs(line, lmb, sizeof lmb);
        Log_Message_InfoVerbose(lmb, rec);
      }
      int group = 0;
      int result = 0;
      bool needFile = true, scanFile = true;
      if (mem[0]) {
        KvObjectDesc obj{mem[0], static_cast<WORD>(mem[1])};
        KvObjectView view;
        if (Obj2MemView(ctx->hDb, &obj, rec, &view) != NOERROR) {
          Debug_log("Could not extract into memory");
        } else {
          result = ScanmemAt(view.data, temp, &virInfo, rec, &group, view.length, &fileType, &fileSubtype, 1);
          kvObjectViewFree(&view);
          scanFile = false;
          // Cleaning and quarantine need the file itself.
          char a = result > 0 ? plannedAction(rec, fileType) : 0;
          needFile = a == 'A' || a == 'Q';
        }
      }
      if (needFile) {
        char native[256] = {0};
        MyBildeNativeDateiNamen(rec->TempDirBuffer, num_fields, native);
        char lmbName[512];
        kvToLmbcs(native, lmbName, sizeof lmbName);
        addTempFile(&d.temps, native);
        kvCopy(temp, native, sizeof temp);
        STATUS es = KIVO_NSFNoteExtractFile(d.hNote, &item, lmbName, nullptr);
        if (es != NOERROR) {
          consoleStatus(es, rec);
          // Not scanned is not clean.
          if (scanFile) unscannableFile = true;
        } else if (scanFile) {
          result = Scanfile_intern(native, &virInfo, rec, &group, &fileType, &fileSubtype, 1);
        }
      }
      if (result < 0) {
        // The engine could not scan it: not scanned is not clean.
        unscannableFile = true;
        if (group < 0) unscannableGroup = group;
      } else if (group) {
        kivoActionOnQoreReturn(group, rec);
      }
      infected = result > 0;
      // A stream of an object the engine could not judge whole: clean alone
      // says nothing of the object.
      if (!infected && !unscannableFile) {
        if (int32_t g = kvOleUnjudgedGroup(AttachmentNameBuffer1)) {
          unscannableFile = true;
          unscannableGroup = g;
        }
      }
    }
    BLOCKID cur = item;
    WORD curType = type;
    BLOCKID curValue = value;
    DWORD curLength = length;
    s = NSFItemInfoNext(d.hNote, item, "$File", 5, &item, &type, &value, &length);
    if (unscannableFile) {
      unscannable(
          d,
          [&] {
            STATUS ds = NSFNoteDetachFile(d.hNote, cur);
            if (ds == NOERROR)
              ds = kivo_Attach_Warning_BMP(d.hNote, "$File", 5, warningfilename, AttachmentNameBuffer1, 0, nullptr, 0);
            return ds;
          },
          unscannableGroup);
    }
    if (infected) kvDocFinding(&d.st, &cur, curType, &curValue, curLength, temp, fileType);
  }
  if (s != NOERROR && ERR(s) != kItemNotFound && visited < total) {
    // The rest of the attachments was not scanned: the document is not done.
    consoleStatus(ERR(s), rec);
    closeDoc(d, false);
    return ERR(s);
  }

  return finishDoc(d, isSigned, unreached);
}

namespace {

// The findings of a scanned document reported, its changes saved.
STATUS finishDoc(DocScan& d, BOOL isSigned, STATUS unreached) {
  KonfigFelder* rec = d.rec;
  const bool report = d.st.notify || virus_in_OLE;
  if (rec->ActionOnVirusBuffer[0] == 'D' && d.st.notify) d.st.modified = 1;
  bool save = d.st.notify && d.st.modified && d.st.unsaved == NOERROR;
  WORD seals = 0;
  {
    BLOCKID b, v;
    WORD t = 0;
    DWORD l = 0;
    STATUS x = NSFItemInfo(d.hNote, "$SealData", 9, &b, &t, &v, &l);
    while (x == NOERROR) {
      ++seals;
      x = NSFItemInfoNext(d.hNote, b, "$SealData", 9, &b, &t, &v, &l);
    }
  }
  int32_t findings = viruscount + virus_in_OLE;
  // The quarantine copy gets its items before the document is saved: once
  // the file is gone from it, the next scan finds it clean and would leave
  // a copy without them for good.
  if (!(!isSigned && seals == 2) && findings > 0 && schon_kreiert && rec->TaskKind != KV_TASK_MAIL) {
    int n = scannerNumber(rec->TaskKind);
    if (n == 2 || n == 3) setze_felder(findings, rec, n, nullptr);
  }
  // Reported once the save came to its end, so that the notifications tell
  // what was done.
  STATUS saved = saveDoc(d, save);
  if (report) kvDocReport(&d.st);
  releaseDoc(d);
  if (unreached != NOERROR) return unreached;
  if (saved != NOERROR) return ERR(saved);
  if (d.st.unsaved != NOERROR) return d.st.unsaved;
  return d.notQuarantined;
}

}  // namespace
