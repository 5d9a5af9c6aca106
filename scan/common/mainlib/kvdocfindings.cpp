// What the document scan does with an infected attachment (clean, delete,
// quarantine, event documents, the findings table) and the two
// notification mails of a document: to the group and to the owner.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kvconsole.h"
#include "kvdbscan.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvscript.h"
#include "kvtext.h"

char DocSubject[2048];
char DocMailText[26576];

namespace {

char g_body[26576];

void consoleStatus(STATUS s) {
  char t[256];
  kvErrorText(s, t, sizeof t);
  Log_Message_Allways(t);
}

// Takes the file out and puts the warning picture in its place. Without the
// picture the note is left as it is stored: saved, it would hold neither the
// file nor a word of it. The event then tells the file was passed on.
bool warningPicture(KvDocState* st, const KvDocFile& file) {
  STATUS s = file.toPicture();
  if (s == NOERROR) return true;
  consoleStatus(s);
  kvKeepFirstFailure(st, ERR(s));
  st->actionCode[1] = 'P';
  kvCopy(ErrorMessageBuffer, ReadErrorString(100), sizeof ErrorMessageBuffer);
  return false;
}

// True when the note has its quarantine copy. Without it the file to be
// quarantined stays where it is, and the note as it is stored: taken out,
// the file would be gone for good. The event tells it was passed on, and the
// document's failure makes the next scan try again.
bool quarantineCopy(KvDocState* st, KonfigFelder* rec) {
  if (!schon_kreiert) {
    CopyVirusToErrorLog(dbhandle, st->noteId, nullptr, st->hNote, rec);
    schon_kreiert = 1;
  }
  if (!kvQuarantineCopyFailed) return true;
  kvKeepFirstFailure(st, ERR_CANCELLED);
  st->actionCode[1] = 'P';
  return false;
}

// Appends text when the result stays below the limit.
void addLimited(std::string& body, const char* text, size_t limit) {
  size_t n = std::strlen(text);
  if (n + body.size() + 1 < limit) {
    body += text;
    body += " ";
  }
}

int g_entries = 0;

// The events written for changes of the document in hand not saved yet: one
// for each finding the document's table holds, and one for each of its objects.
struct EventOfChange {
  NOTEID event;
  int message;
};
EventOfChange g_unsavedEvents[2 * KV_FOUND_ITEMS];
size_t g_unsavedCount = 0;
// For each finding of the table that tells a change not saved yet, the text
// it takes should the change not be saved; 0 for the others.
int g_unsavedFindings[KV_FOUND_ITEMS];

}  // namespace

void kvDocEventOfChange(int message) {
  if (kvLastEventId && g_unsavedCount < sizeof g_unsavedEvents / sizeof g_unsavedEvents[0])
    g_unsavedEvents[g_unsavedCount++] = {kvLastEventId, message};
}

void kvDocFindingOfChange(int32_t index, int message) {
  if (index >= 0 && index < KV_FOUND_ITEMS) g_unsavedFindings[index] = message;
}

void kvDocChangesSaved(void) {
  g_unsavedCount = 0;
  std::memset(g_unsavedFindings, 0, sizeof g_unsavedFindings);
}

void kvDocChangesNotSaved(KonfigFelder* rec) {
  // The notifications are made from the findings after this.
  for (int i = 0; i < KV_FOUND_ITEMS; ++i) {
    if (!g_unsavedFindings[i]) continue;
    kvCopy(Fn_Vn_A[i].actionText, ReadErrorString(g_unsavedFindings[i]), sizeof Fn_Vn_A[i].actionText);
    g_unsavedFindings[i] = 0;
  }
  if (g_unsavedCount == 0) return;
  DBHANDLE hDb = 0;
  STATUS s = NSFDbOpen(rec->ErrorLogBuffer[0] ? rec->ErrorLogBuffer : "kvvlog.nsf", &hDb);
  for (size_t i = 0; i < g_unsavedCount && s == NOERROR; ++i) {
    const EventOfChange& e = g_unsavedEvents[i];
    NOTEHANDLE h = 0;
    s = NSFNoteOpen(hDb, e.event, 0, &h);
    if (s != NOERROR) break;
    // The action asked for stays; what was done with the file is told anew.
    char code[4] = {0};
    NSFItemGetText(h, "I_Actual_Action", code, sizeof code);
    code[1] = 'P';
    code[2] = 0;
    const char* text = ReadErrorString(e.message);
    if (code[0]) s = NSFItemSetText(h, "I_Actual_Action", code, static_cast<WORD>(std::strlen(code)));
    if (s == NOERROR) s = NSFItemSetText(h, "I_Aktion", text, static_cast<WORD>(std::strlen(text)));
    // A script event tells the actions on the rich text and the stored form apart too.
    for (const char* item : {"I_Action_RTF", "I_Action_StoredForm"})
      if (s == NOERROR && NSFItemIsPresent(h, item, static_cast<WORD>(std::strlen(item))))
        s = NSFItemSetText(h, item, text, static_cast<WORD>(std::strlen(text)));
    if (s == NOERROR) s = NSFNoteUpdate(h, UPDATE_FORCE);
    NSFNoteClose(h);
  }
  if (s != NOERROR) consoleStatus(s);
  if (hDb) NSFDbClose(hDb);
  g_unsavedCount = 0;
}

void kvDocFinding(KvDocState* st, BLOCKID* item, WORD valueType, BLOCKID* valueBlock, DWORD valueLength,
                  const char* tempFile, int32_t fileType) {
  KonfigFelder* rec = st->ctx->rec;
  KvDocFile file;
  file.names = [&] {
    uint32_t mem[2] = {0, 0};
    GetAttachmentName(st->hNote, item, valueType, valueBlock, valueLength, mem, rec);
  };
  file.toPicture = [&] {
    STATUS s = NSFNoteDetachFile(st->hNote, *item);
    if (s == NOERROR)
      s = kivo_Attach_Warning_BMP(st->hNote, "$File", 5, warningfilename, AttachmentNameBuffer1, 0, nullptr, 0);
    return s;
  };
  file.toCleaned = [&](const char* cleaned) {
    STATUS s = NSFNoteDetachFile(st->hNote, *item);
    if (s == NOERROR)
      s = kivo_NSFNoteAttachFile(st->hNote, "$File", 5, cleaned, AttachmentNameBuffer1, nullptr, nullptr, 0);
    return s;
  };
  kvDocFileFinding(st, file, tempFile, fileType);
}

void kvDocFileFinding(KvDocState* st, const KvDocFile& file, const char* tempFile, int32_t fileType) {
  KonfigFelder* rec = st->ctx->rec;
  st->notify = 1;
  bool strip = virInfo && IsOfficeStripVirus(virInfo->nativeName, rec);
  if (!schon_kreiert && !strip && rec->ActionOnInfectedFileBuffer[0] == 'K') {
    CopyVirusToErrorLog(dbhandle, st->noteId, nullptr, st->hNote, rec);
    schon_kreiert = 1;
  }
  char action = rec->ActionOnVirusBuffer[0];
  if (!IsOfficeDocument(fileType)) action = GetActionForActiveAction(virInfo, rec->Engine.hQR, rec, action);
  if (strip) action = 'A';
  kvCopy(ErrorMessageBuffer, ReadErrorString(101), sizeof ErrorMessageBuffer);
  file.names();
  ++viruscount;
  if (action == 'P') {
    kvCopy(st->actionCode, "PP", sizeof st->actionCode);
  } else {
    st->actionCode[0] = st->actionCode[1] = rec->ActionOnVirusBuffer[0];
    st->actionCode[2] = 0;
  }
  Debug_log("I_Actual_Action = %c ", action ? action : ' ');
  Debug_log("ActionOnVirusBuffer = %s", rec->ActionOnVirusBuffer);

  // The file was changed in the note, which is not saved yet.
  bool changed = false;
  if (action == 'D') {
    st->modified = 1;
    kvCopy(st->actionCode, "DD", sizeof st->actionCode);
    kvCopy(ErrorMessageBuffer, ReadErrorString(102), sizeof ErrorMessageBuffer);
    changed = warningPicture(st, file);
  } else if (action == 'Q') {
    st->modified = 1;
    kvCopy(st->actionCode, "QQ", sizeof st->actionCode);
    kvCopy(ErrorMessageBuffer, ReadErrorString(103), sizeof ErrorMessageBuffer);
    if (quarantineCopy(st, rec))
      changed = warningPicture(st, file);
    else
      kvCopy(ErrorMessageBuffer, ReadErrorString(101), sizeof ErrorMessageBuffer);
  } else if (action == 'A') {
    st->modified = 1;
    bool cleanable = virInfo && virInfo->followUpStatus != 4 && access(tempFile, R_OK) == 0;
    // Only a file the cleaner reports clean goes back as cleaned; a file it
    // could not even classify is as infected as one it refused.
    bool cleaned = cleanable && CleanInfectedFile(tempFile, nullptr, nullptr, rec, &virInfo, 1) == 0;
    if (cleaned) {
      kvCopy(GlobalFileName, tempFile, sizeof GlobalFileName);
      if (rec->MailNotInfectedBuffer[0]) Log_Message_Allways(ReadErrorString(rec->TaskKind + 10));
      file.names();
      STATUS s = file.toCleaned(tempFile);
      if (s != NOERROR) {
        char t[256];
        kvErrorText(s, t, sizeof t);
        Log_Message_Allways(ReadErrorString(rec->TaskKind + 11));
        Log_Message_Allways(t);
        std::printf("%s %s.\n", ReadErrorString(rec->TaskKind + 11), t);
        // The file is not back in the note: saved now, the document would
        // lose it. It stays as it is stored, and as infected as it was.
        kvKeepFirstFailure(st, ERR(s));
        kvCopy(st->actionCode, "AP", sizeof st->actionCode);
      }
      changed = s == NOERROR;
      unlink(tempFile);
      kvCopy(ErrorMessageBuffer, ReadErrorString(s == NOERROR ? 104 : 100), sizeof ErrorMessageBuffer);
    } else {
      char nonClean = rec->ActionOnNonCleanBuffer[0];
      st->actionCode[0] = 'A';
      st->actionCode[1] = nonClean;
      st->actionCode[2] = 0;
      strip = false;
      if (nonClean == 'D') {
        std::string f = std::string(rec->TempDirBuffer) + AttachmentNameBuffer1;
        unlink(f.c_str());
        kvCopy(ErrorMessageBuffer, ReadErrorString(105), sizeof ErrorMessageBuffer);
        changed = warningPicture(st, file);
      } else if (nonClean == 'Q') {
        kvCopy(ErrorMessageBuffer, ReadErrorString(106), sizeof ErrorMessageBuffer);
        if (quarantineCopy(st, rec))
          changed = warningPicture(st, file);
        else
          kvCopy(ErrorMessageBuffer, ReadErrorString(100), sizeof ErrorMessageBuffer);
      } else {
        kvCopy(ErrorMessageBuffer, ReadErrorString(100), sizeof ErrorMessageBuffer);
      }
    }
  }

  VirusNameBuffer[0] = 0;
  bool named = false;
  for (VirusArrEntry* v = virInfo; v; v = v->next) {
    if (!v->nativeName[0] || IsOfficeStripVirus(v->nativeName, rec)) continue;
    if (std::strlen(v->name) + std::strlen(VirusNameBuffer) < 8190) {
      std::strcat(VirusNameBuffer, v->name);
      std::strcat(VirusNameBuffer, " ");
      named = true;
    }
  }
  if (named) {
    Log_Message_Virusinfo(ReadErrorString(1007), rec);
    Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 7), rec);
    Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 8), rec);
    Log_Message_Virusinfo(ReadErrorString(1007), rec);
  }

  int32_t index = virus_in_OLE + viruscount + (st->script ? 1 : 0) - 1;
  if (index >= 0 && index < KV_FOUND_ITEMS) {
    FoundItem& e = Fn_Vn_A[index];
    kvCopy(e.fileName, AttachmentNameBuffer1, sizeof e.fileName);
    kvCopy(e.virusNames, VirusNameBuffer, sizeof e.virusNames);
    kvToNative(VirusNameBuffer, e.virusNamesNative, sizeof e.virusNamesNative);
    kvCopy(e.actionText, ErrorMessageBuffer, sizeof e.actionText);
    if (changed) kvDocFindingOfChange(index, action == 'A' ? 100 : 101);
    if (!strip) {
      STATUS es = CreateErrorDokument(AttachmentNameBuffer1, st->canonicalPath, st->canonicalPath, ErrorMessageBuffer,
                                      st->hNote, rec, static_cast<EventLinkRecord*>(st->link), st->actionCode,
                                      schon_kreiert);
      // Saved without its event, the file would be gone with no record of
      // it: the note stays as it is stored, for the next scan.
      kvKeepFirstFailure(st, ERR(es));
      if (es == NOERROR && changed) kvDocEventOfChange(action == 'A' ? 100 : 101);
    }
  }
}

void CreateMailBodyForNotify(const char* text, DocScanContext* ctx, int32_t scriptFlag, const char* timeText) {
  kvCopy(DocSubject, ReadErrorString(113), sizeof DocSubject);
  std::string body(text ? text : "");
  if (body.size() > sizeof g_body - 1) body.resize(sizeof g_body - 1);
  body += "\r \r";
  KonfigFelder* rec = ctx ? ctx->rec : nullptr;
  if (scriptFlag && rec && rec->SScan_Info && rec->SScan_Info->config) {
    // The script-scan settings' own notification text: the owner's mail
    // takes the recipients' text, the group's mail the administrators'.
    const SSConfig* c = rec->SScan_Info->config;
    body += text == rec->MessagesRecepientInternBuffer ? c->SBSMessagesRecipient : c->SBSMessagesAdmin;
    body += "\r \r";
  }
  char timeLmb[128];
  kvToLmbcs(timeText, timeLmb, sizeof timeLmb);
  body += std::string(ReadErrorString(107)) + ":\t\t" + timeLmb + "\r";
  body += std::string(ReadErrorString(118)) + ":\t" + DbNameString + "\r";
  body += std::string(ReadErrorString(108)) + ":\t\t";
  for (int i = 0; i < g_entries && i < KV_FOUND_ITEMS; ++i) addLimited(body, Fn_Vn_A[i].virusNames, 6858);
  body += "\r";
  body += std::string(ReadErrorString(109)) + ":\t\t";
  for (int i = 0; i < g_entries && i < KV_FOUND_ITEMS; ++i) addLimited(body, Fn_Vn_A[i].fileName, 15716);
  body += "\r";
  body += std::string(ReadErrorString(112)) + ":\t\t";
  for (int i = 0; i < g_entries && i < KV_FOUND_ITEMS; ++i) addLimited(body, Fn_Vn_A[i].actionText, 26576);
  body += "\r";
  if (body.size() > sizeof g_body - 1) body.resize(sizeof g_body - 1);
  kvCopy(g_body, body.c_str(), sizeof g_body);
  kvCopy(DocMailText, g_body, sizeof DocMailText);
}

void kvDocReport(KvDocState* st) {
  KonfigFelder* rec = st->ctx->rec;
  int n = virus_in_OLE + viruscount + (st->script ? 1 : 0);
  if (n > KV_FOUND_ITEMS) n = KV_FOUND_ITEMS;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (!Fn_Vn_A[i].virusNames[0]) continue;
    if (kept != i) Fn_Vn_A[kept] = Fn_Vn_A[i];
    ++kept;
  }
  g_entries = kept;

  std::time_t now = std::time(nullptr);
  std::tm tmv;
  localtime_r(&now, &tmv);
  char timeText[64];
  std::snprintf(timeText, sizeof timeText, "%d/%d/%d %d:%d:%d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_year + 1900,
                tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  EventLinkRecord* link = static_cast<EventLinkRecord*>(st->link);

  if (rec->AdminYNBuffer[0] == '1') {
    CreateMailBodyForNotify(rec->MessagesAdminBuffer, st->ctx, st->script, timeText);
    if (!(virInfo && IsOnlyStripVirus(&virInfo, rec))) SendWarningMessageToUser(DocSubject, DocMailText, rec, link);
  }
  if (rec->RecepientYNBuffer[0] == '1') {
    char* owner = rec->MessagesAttachSenderBuffer;
    if (!owner[0]) {
      char buf[4096] = {0};
      GetUserOfDbFile(st->canonicalPath, buf, sizeof buf, rec, st->hNote);
      if (!buf[0] && !rec->MessagesRecepientBuffer[0])
        GetAdminOfDbFile(st->canonicalPath, buf, sizeof buf, nullptr, nullptr);
      if (buf[0]) kvCopy(owner, buf, sizeof rec->MessagesAttachSenderBuffer);
    }
    if (owner[0]) {
      CreateMailBodyForNotify(rec->MessagesRecepientInternBuffer, st->ctx, st->script, timeText);
      if (kept > 0) SendWarningMessageToOwner(owner, DocSubject, DocMailText, rec, link);
    }
  }
}
