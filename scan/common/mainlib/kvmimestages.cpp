// Pipeline stages of scripts, native MIME bodies and the findings at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
  script_clean(ctx);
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
    if (reported) {
      Debug_log("set fNotScan");
      m.engineReported = reported;
      m.skip = 1;
      kivoActionOnQoreReturn(reported, rec);
    }
  }
  free_oleinfo();
}

// Stage 6: a native MIME body handed to the MIME scanner as a whole.
KvStage kvStageNativeMime(KvMail& m, int32_t* handled) {
  KonfigFelder* rec = m.rec;
  *handled = 0;
  Debug_log("NoteHasNativeMIME and not $File");
  auto* work = static_cast<MimeBodySearch*>(std::calloc(1, sizeof(MimeBodySearch)));
  if (!work) {
    Log_Message_Allways("Error: malloc()");
    return KvStage::Continue;
  }
  NSFItemScan(m.hNote, SearchToMimeAttInBody, work);
  if (work->count != 1) {
    Debug_log("bodycounter not equal to 1");
    std::free(work);
    return KvStage::Continue;
  }
  Debug_log("bodycounter = 1");
  DWORD len = work->byteCount < sizeof work->text ? work->byteCount : sizeof work->text;
  int r = KV_IS_SMTPMail(nullptr, work->text, static_cast<long>(len));
  Debug_log("KC_ScanStart: KV_IS_SMTPMail detection in RAM=%d", r);
  if (r == 0) {
    std::free(work);
    return KvStage::Continue;
  }
  *handled = 1;
  Debug_log("Mime found in small body");
  m.objectNumber++;
  char file[1024];
  MyBildeNativeDateiNamen(rec->TempDirBuffer, m.objectNumber, file);
  FILE* f = std::fopen(file, "wb");
  size_t wrote = 0;
  if (f) {
    wrote = std::fwrite(work->text, 1, len, f);
    std::fclose(f);
  }
  std::free(work);
  if (!f || wrote == 0) {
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
  }
  if (r == 1 && m.mailFlag != 0) {
    unlink(file);
    KIVO_Stats_Add_blocked_mails();
    rec->testblockrules = 0;
    kvCopy(ErrorMessageBuffer, ReadErrorString(97), sizeof ErrorMessageBuffer);
    virInfo = static_cast<VirusArrEntry*>(Alloc_VirusArr(nullptr, 0));
    if (virInfo) kvCopy(virInfo->name, ReadErrorString(50), sizeof virInfo->name);
    CreateErrorDokument("", AbsenderBuffer, LMBCSRecipientsBuffer, ErrorMessageBuffer, 0, rec, nullptr,
                        m.ruleActionCode, schon_kreiert);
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
    return KvStage::Continue;
  }
  if (r == 1) {
    unlink(file);
    return KvStage::Continue;
  }
  // r == 2: the mail was changed; its text goes back as the one body.
  std::string data;
  f = std::fopen(file, "rb");
  if (f) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < 65536) data.append(buf, n);
    std::fclose(f);
  }
  unlink(file);
  // The body is kept in 16 bits: a text of 64 KB or more cannot go back.
  if (!f || data.empty() || data.size() >= 65536) {
    *handled = 0;
    return KvStage::Continue;
  }
  if (ReplaceBodyInsideMailwithOneBodyField(m.hNote, data.data(), static_cast<DWORD>(data.size())) != 0) {
    Debug_log("Error in ReplaceBodyInsideMailwithOneBodyField");
    *handled = 0;
  }
  m.found = 1;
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
      NSFItemGetText(m.hNote, "Subject", subject, 512);
      kvAppend(subject, " ", sizeof subject);
    }
    kvAppend(subject, ctx->config->SBSSubject, sizeof subject);
    Debug_log("SubjectBuffer 3 = %s", subject);
    writeSubject(m, subject);
  }
}
