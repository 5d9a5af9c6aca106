// Pipeline stages of scripts, native MIME bodies and the findings at the end.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailpending.h"
#include "kvmime.h"
#include "kvmimescan.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvscript.h"
#include "kvstats.h"
#include "kvtext.h"

namespace {

// The script finding of the mail in hand, merged into the table at the end.
FoundItem scriptEntry;

void writeSubject(KvMail& m, const char* text) {
  STATUS s = NSFItemSetText(m.hNote, "Subject", text, static_cast<WORD>(std::strlen(text)));
  if (s != NOERROR) {
    char t[256];
    kvErrorText(s, t, sizeof t);
    char line[600];
    std::snprintf(line, sizeof line, "%s %s", t, m.pathLmbcs ? m.pathLmbcs : "");
    Log_Message_Allways(line);
  }
}

}  // namespace

// Stage 4: script scanning and cleaning.
void kvStageScriptScan(KvMail& m) {
  KonfigFelder* rec = m.rec;
  ScriptScanContext* ctx = rec->SScan_Info;
  Debug_log("Script Scanning");
  if (!ctx) return;
  char eventId[42];
  eventId[0] = 0;
  ctx->result->count = 0;
  ctx->hNote = m.hNote;
  ctx->nativeMime = rec->NativeMime;
  ctx->searched = 0;
  ctx->unreadable = 0;
  m.notifySender[0] = 0;
  NSFItemGetText(m.hNote, "From", m.notifySender, 1024);
  // A scan that failed (-1) released the mail already; it is no finding.
  int found = script_scan(ctx);
  // Rich text that could not be read is not free of scripts.
  if (ctx->unreadable) m.unreadable = 1;
  if (found != 1) {
    FreeErrRec(ctx);
    return;
  }
  Debug_log("Script Virus found");
  ctx->eventId = eventId;
  script_log(m.notifySender, 1, ctx, nullptr, rec);
  std::memset(&scriptEntry, 0, sizeof scriptEntry);
  static_assert(sizeof(FoundItem) == sizeof(KvFoundEntry), "one layout of a found item");
  ConvErrRecToFn_Rec(&scriptEntry, ctx);
  m.scriptEntries = 1;
  // A cleaning that could not be made leaves the scripts in the mail: it is
  // handled as a mail that cannot be scanned, never released as cleaned.
  if (script_clean(ctx) < 0) m.unreadable = 1;
  if (rec->RecipientBodyBuffer[0] == 'Y') WriteScriptErrorInBody(m.hNote, ctx, rec);
  Log_Message_Virusinfo(ReadErrorString(1007), rec);
  Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 7), rec);
  Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 8), rec);
  Log_Message_Virusinfo(ReadErrorString(1007), rec);
  FreeErrRec(ctx);
  ctx->eventId = nullptr;
  m.found = 1;
}

// Stage 5: embedded OLE objects, removed unscanned or rebuilt and scanned.
void kvStageOleObjects(KvMail& m) {
  KonfigFelder* rec = m.rec;
  m.oleResult = 0;
  int32_t n = 0;
  if (m.oleCheck) n = strip_ole(m.hNote, rec, Fn_Vn_A);
  if (n < 0) {
    virus_in_OLE += -n;
    m.deletedCounter++;
    rec->FoundCount = virus_in_OLE;
    m.found = 1;
    if (!schon_kreiert) {
      Debug_log("CopyVirusToErrorLog");
      CopyVirusToErrorLog(m.hDb, m.noteId, AbsenderBuffer, m.hNote, rec);
      setze_felder(1, rec, 1, "FB");
      schon_kreiert = 1;
    }
    VirusArrEntry* temp = nullptr;
    if (!virInfo) {
      temp = static_cast<VirusArrEntry*>(Alloc_VirusArr(nullptr, 0));
      if (temp) {
        std::memcpy(temp->name, Fn_Vn_A[0].virusNames, sizeof temp->name);
        std::memcpy(temp->nativeName, Fn_Vn_A[0].virusNamesNative, sizeof temp->nativeName);
        temp->name[sizeof temp->name - 1] = temp->nativeName[sizeof temp->nativeName - 1] = 0;
        virInfo = temp;
      }
    }
    for (int i = 0; i < -n && i < KV_FOUND_ITEMS; ++i)
      CreateErrorDokument(Fn_Vn_A[i].fileName, AbsenderBuffer, LMBCSRecipientsBuffer, Fn_Vn_A[i].actionText, m.hNote,
                          rec, nullptr, "FF", schon_kreiert);
    if (temp) {
      free_virus_info(temp);
      virInfo = nullptr;
    }
  } else if (n == 0) {
    int32_t reported = 0;
    m.oleResult = KC_finde_ole(m.hNote, rec, &reported, m.blockCode);
    m.oleBlocks = kvOleBlocksMail;
    if (kvOleItemsUnread) m.unreadable = 1;
    if (reported) {
      Debug_log("set fNotScan");
      m.engineReported = reported;
      m.skip = 1;
      kivoActionOnQoreReturn(reported, rec);
    }
  }
  free_oleinfo();
}

namespace {

struct MimeFile {
  BLOCKID item{};
  std::string name;
  bool used = false;
};

}  // namespace

bool kvReadWholeFile(const char* path, std::string* out) {
  FILE* in = std::fopen(path, "rb");
  if (!in) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out->append(buf, n);
  const bool ok = !std::ferror(in);
  std::fclose(in);
  return ok;
}

bool kvWriteWholeFile(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

// The mail's whole MIME text as the server hands it out: every MIME part of
// its Body items in order (boundary, headers, body), the bodies kept in
// $File objects read from them. False when a part cannot be read, or a $File
// object belongs to no part (the text would not hold all of the mail), unless
// the caller takes such objects on itself (others), or takes a text without
// the parts that cannot be read (damaged).
bool kvExportMimeText(NOTEHANDLE hNote, KonfigFelder* rec, int32_t* counter, std::string* out, bool* others,
                      bool* damaged) {
  if (others) *others = false;
  if (damaged) *damaged = false;
  std::vector<MimeFile> files;
  for (WORD n = 0;; ++n) {
    MimeFile f;
    char name[256] = {0};
    DWORD size = 0;
    if (!MailGetMessageAttachmentInfo(hNote, n, &f.item, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
    f.name = name;
    files.push_back(f);
  }
  out->clear();
  BLOCKID item{}, value{};
  WORD type = 0;
  DWORD len = 0;
  bool any = false;
  for (STATUS s = NSFItemInfo(hNote, "Body", 4, &item, &type, &value, &len); s == NOERROR;
       s = NSFItemInfoNext(hNote, item, "Body", 4, &item, &type, &value, &len)) {
    if (type != TYPE_MIME_PART) return false;
    const unsigned char* v = static_cast<const unsigned char*>(OSLockBlockPtr(value));
    DWORD head = 2 + ODSLength(_MIME_PART);
    bool readable = v && len >= head;
    MIME_PART mp{};
    if (readable) {
      const void* p = v + 2;
      ODSReadMemory(&p, _MIME_PART, &mp, 1);
      readable = mp.wVersion == MIME_PART_VERSION && head + mp.wByteCount <= len &&
                 static_cast<DWORD>(mp.wBoundaryLen) + mp.wHeadersLen <= mp.wByteCount;
    }
    if (!readable) {
      if (!damaged) return false;
      *damaged = true;
      continue;
    }
    const char* t = reinterpret_cast<const char*>(v + head);
    size_t bh = static_cast<size_t>(mp.wBoundaryLen) + mp.wHeadersLen;
    std::string body(t + bh, mp.wByteCount - bh);
    if (!(mp.dwFlags & MIME_PART_BODY_IN_DBOBJECT)) {
      any = true;
      out->append(t, bh);
      out->append(body);
      continue;
    }
    MimeFile* f = nullptr;
    for (MimeFile& c : files)
      if (c.name == body) f = &c;
    std::string content;
    bool ok = f != nullptr;
    if (ok) {
      f->used = true;
      char path[1024];
      MyBildeNativeDateiNamen(rec->TempDirBuffer, ++*counter, path);
      char lmb[256];
      kvToLmbcs(path, lmb, sizeof lmb);
      unlink(path);
      ok = KIVO_NSFNoteExtractFile(hNote, &f->item, lmb, nullptr) == NOERROR && kvReadWholeFile(path, &content);
      unlink(path);
    }
    if (!ok) {
      if (!damaged) return false;
      *damaged = true;
      continue;
    }
    any = true;
    out->append(t, bh);
    out->append(content);
  }
  if (!any) return false;
  for (const MimeFile& f : files) {
    if (f.used) continue;
    if (!others) return false;
    *others = true;
  }
  return true;
}

namespace {

// The names of the $File objects the note's MIME parts keep their bodies in.
std::vector<std::string> mimePartObjectNames(NOTEHANDLE hNote) {
  std::vector<std::string> names;
  BLOCKID item{}, value{};
  WORD type = 0;
  DWORD len = 0;
  for (STATUS s = NSFItemInfo(hNote, "Body", 4, &item, &type, &value, &len); s == NOERROR;
       s = NSFItemInfoNext(hNote, item, "Body", 4, &item, &type, &value, &len)) {
    if (type != TYPE_MIME_PART) continue;
    const unsigned char* v = static_cast<const unsigned char*>(OSLockBlockPtr(value));
    DWORD head = 2 + ODSLength(_MIME_PART);
    if (!v || len < head) continue;
    const void* p = v + 2;
    MIME_PART mp{};
    ODSReadMemory(&p, _MIME_PART, &mp, 1);
    size_t bh = static_cast<size_t>(mp.wBoundaryLen) + mp.wHeadersLen;
    if (!(mp.dwFlags & MIME_PART_BODY_IN_DBOBJECT) || head + mp.wByteCount > len || bh > mp.wByteCount) continue;
    names.emplace_back(reinterpret_cast<const char*>(v + head) + bh, mp.wByteCount - bh);
  }
  return names;
}

}  // namespace

bool kvIsMimePartObject(NOTEHANDLE hNote, BLOCKID item) {
  const std::vector<std::string> names = mimePartObjectNames(hNote);
  for (WORD n = 0;; ++n) {
    BLOCKID f{};
    char name[256] = {0};
    DWORD size = 0;
    if (!MailGetMessageAttachmentInfo(hNote, n, &f, name, &size, nullptr, nullptr, nullptr, nullptr)) return false;
    if (f.pool != item.pool || f.block != item.block) continue;
    return std::find(names.begin(), names.end(), std::string(name)) != names.end();
  }
}

namespace {

// The rewritten MIME text as the server stores MIME: its parts as part
// items again, large ones in $File objects.
bool itemizeMimeText(NOTEHANDLE hNote, const std::string& text) {
  HMIMESTREAM h = nullptr;
  if (MIMEStreamOpen(hNote, "Body", 4, MIME_STREAM_OPEN_WRITE, &h) != NOERROR) return false;
  bool ok = MIMEStreamWrite(text.data(), static_cast<DWORD>(text.size()), h) == MIME_STREAM_SUCCESS &&
            MIMEStreamItemize(h, MIME_STREAM_ITEMIZE_BODY) == NOERROR;
  MIMEStreamClose(h);
  return ok;
}

}  // namespace

// The rewritten MIME text becomes the mail's one Body; the $File objects of
// the old parts go with them (their contents are in the text now); a file
// attached to the note outside its parts stays. A text too long for one body
// is stored in parts.
bool kvWriteBackMimeText(NOTEHANDLE hNote, const std::string& text) {
  if (text.empty() || text.size() > 0xFFFFFFFFu) return false;
  if (text.size() > 0xFFFFu - 22u) return itemizeMimeText(hNote, text);
  const std::vector<std::string> old = mimePartObjectNames(hNote);
  if (ReplaceBodyInsideMailwithOneBodyField(hNote, text.data(), static_cast<DWORD>(text.size())) != 0) return false;
  for (WORD n = 0;;) {
    BLOCKID fileItem{};
    char name[256] = {0};
    DWORD size = 0;
    if (!MailGetMessageAttachmentInfo(hNote, n, &fileItem, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
    if (std::find(old.begin(), old.end(), std::string(name)) == old.end()) {
      ++n;
      continue;
    }
    if (NSFNoteDetachFile(hNote, fileItem) != NOERROR) return false;
  }
  return true;
}

// Stage 6: a native MIME mail handed to the MIME scanner as a whole.
KvStage kvStageNativeMime(KvMail& m, int32_t* handled) {
  KonfigFelder* rec = m.rec;
  *handled = 0;
  Debug_log("NoteHasNativeMIME");
  std::string text;
  if (!kvExportMimeText(m.hNote, rec, &m.objectNumber, &text)) {
    Debug_log("MIME text of the mail not complete");
    return KvStage::Continue;
  }
  int r = KV_IS_SMTPMail(nullptr, text.data(), static_cast<long>(text.size()));
  Debug_log("KC_ScanStart: KV_IS_SMTPMail detection in RAM=%d", r);
  if (r == 0) return KvStage::Continue;
  *handled = 1;
  Debug_log("Mime found in body");
  m.objectNumber++;
  char file[1024];
  MyBildeNativeDateiNamen(rec->TempDirBuffer, m.objectNumber, file);
  if (!kvWriteWholeFile(file, text)) {
    unlink(file);
    *handled = 0;
    return KvStage::Continue;
  }
  WORD picture = 1;
  WORD filterAction = 0;
  int32_t engineReported = 0;
  r = MimeScanner(m.hNote, file, &m.found, rec, &m.link, &m.objectNumber, &engineReported, &picture, &m.blockState,
                  &m.mailFlag, m.blockCode, m.ruleActionCode, 0, &filterAction, 1, 0);
  if (engineReported) {
    m.engineReported = engineReported;
    *handled = 0;
    kvTallyNewPass();  // the walk scans the mail again
  }
  if (r == 1 && m.mailFlag != 0) {
    unlink(file);
    KIVO_Stats_Add_blocked_mails();
    rec->testblockrules = 0;
    // No rule blocked a mail that could not be written anew.
    bool notRewritten = m.mailFlag == 2;
    kvCopy(ErrorMessageBuffer, ReadErrorString(notRewritten ? 98 : 97), sizeof ErrorMessageBuffer);
    virInfo = static_cast<VirusArrEntry*>(Alloc_VirusArr(nullptr, 0));
    if (virInfo) kvCopy(virInfo->name, ReadErrorString(50), sizeof virInfo->name);
    CreateErrorDokument("", AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, 0, rec, nullptr,
                        notRewritten ? "BB" : m.ruleActionCode, schon_kreiert);
    free_virus_info(virInfo);
    virInfo = nullptr;
    Debug_log("RemoveOID 470 for %s", m.pathNative ? m.pathNative : "");
    kvDeleteMail(m);
    return KvStage::Done;
  }
  picture = 0;
  if (r == 0 || r == 20) {
    unlink(file);
    *handled = 0;
    kvTallyNewPass();
    return KvStage::Continue;
  }
  if (r == 1) {
    unlink(file);
    return KvStage::Continue;
  }
  // r == 2: the mail was changed; its text goes back as the one body.
  std::string data;
  bool readOk = kvReadWholeFile(file, &data);
  unlink(file);
  m.found = 1;
  if (!readOk || !kvWriteBackMimeText(m.hNote, data)) {
    // The infected part is still in the mail: it cannot go on.
    Debug_log("Error in ReplaceBodyInsideMailwithOneBodyField");
    m.blockState = -1;
    m.allClean = 0;
    kvCopy(ErrorMessageBuffer, ReadErrorString(98), sizeof ErrorMessageBuffer);
    virInfo = static_cast<VirusArrEntry*>(Alloc_VirusArr(nullptr, 0));
    if (virInfo) kvCopy(virInfo->name, ReadErrorString(50), sizeof virInfo->name);
    CreateErrorDokument("", AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, m.hNote, rec, &m.link, "BB",
                        schon_kreiert);
    free_virus_info(virInfo);
    virInfo = nullptr;
    KIVO_Stats_Add_blocked_mails();
    *handled = 1;
  }
  return KvStage::Continue;
}

// Stage 8: the findings are told and the script subject text is added.
void kvStageFindings(KvMail& m) {
  KonfigFelder* rec = m.rec;
  if (!kvItemExists(m.hNote, "From")) return;
  NotifyRecord nr{};
  nr.rec = rec;
  if (m.scriptEntries) {
    int idx = virus_in_OLE + viruscount;
    if (idx < KV_FOUND_ITEMS - 1) Fn_Vn_A[idx] = scriptEntry;
  }
  nr.items = Fn_Vn_A;
  nr.allClean = m.allClean;
  nr.count = viruscount;
  kvCopy(nr.sender, m.notifySender, sizeof nr.sender);
  int32_t total = virus_in_OLE + m.scriptEntries + viruscount;
  // The whole count goes on: above 200 the notification lists no entries.
  m.notifyKind = createnotify(m.hNote, total, m.blockState != 0 ? 1 : 0, &m.link, &nr);
  ScriptScanContext* ctx = rec->SScan_Info;
  if (ctx && ctx->config->SBSSubject[0] && m.scriptEntries) {
    Debug_log("SBSSubjectBuffer = %s", ctx->config->SBSSubject);
    char subject[2048] = "";
    if (kvItemExists(m.hNote, "Subject")) {
      kvItemTextWhole(m.hNote, "Subject", subject, 512);
      kvAppend(subject, " ", sizeof subject);
    }
    kvAppend(subject, ctx->config->SBSSubject, sizeof subject);
    Debug_log("SubjectBuffer 3 = %s", subject);
    writeSubject(m, subject);
  }
}
