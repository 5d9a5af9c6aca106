// Event documents of the log database, with document links to the scanned
// document and its quarantine copy.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvruntime.h"
#include "kvtext.h"
#include "notesapi.h"

int32_t IsEncryted;
int32_t kvEventLoggedBefore;
NOTEID kvLastEventId;
VirusArrEntry* virInfo;
VirusArrEntry* lnextvirInfo;

namespace {

std::string msgText(int n) {
  const char* t = ReadErrorString(n);
  return t ? t : "";
}

std::string lmb(const char* native) {
  char out[512];
  kvToLmbcs(native, out, sizeof out);
  return out;
}

// The event was not written: the task, the log database and why.
void notWritten(const KonfigFelder* rec, STATUS s) {
  char text[256];
  kvErrorText(s, text, sizeof text);
  const char* db = rec->ErrorLogBuffer[0] ? rec->ErrorLogBuffer : "kvvlog.nsf";
  char line[700];
  std::snprintf(line, sizeof line, "%s %.255s: %s", ReadErrorString(rec->TaskKind + 44), db, text);
  AddInLogMessageText("%s", NOERROR, line);
}

// An event of this finding written already: a scan that ended (the task
// killed) after the event and before the mail's release is scanned again and
// must not log its findings twice.  Only events written since the mail was
// last changed can be its own; the search formula holds no outside text.
struct SameEvent {
  DBHANDLE hDb;
  const char* fileName;
  const char* actionCode;
  const char* orgId;
  NOTEID found;
};

NOTEID loggedBefore(DBHANDLE hDb, NOTEHANDLE hMail, const char* unid, const char* fileName, const char* actionCode) {
  TIMEDATE since{};
  if (!unid[0]) return 0;
  NSFNoteGetInfo(hMail, _NOTE_MODIFIED, &since);
  if (since.Innards[0] == 0 && since.Innards[1] == 0) return 0;
  TimeDateAdjust(&since, -60, 0, 0, 0, 0, 0);  // the databases' clocks may differ by a little
  std::string formula = "Form = \"Events\" & I_UNID = \"" + std::string(unid) + "\"";
  FORMULAHANDLE hF = 0;
  WORD flen = 0, line = 0, col = 0, off = 0, len = 0;
  STATUS cerr = 0;
  if (NSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<WORD>(formula.size()), &hF, &flen, &cerr, &line, &col,
                        &off, &len) != NOERROR)
    return 0;
  // I_UNID is the low word of the mail's id only, which mails made in the
  // same tick share: the note the event names tells them apart (the mail,
  // or its quarantine copy, which a scan again writes over in place).
  char orgId[16];
  std::snprintf(orgId, sizeof orgId, "NT%8.8X", static_cast<unsigned>(GlobalNoteId));
  SameEvent ctx{hDb, fileName, actionCode, orgId, 0};
  NSFSearch(
      hDb, hF, nullptr, 0, NOTE_CLASS_DOCUMENT, &since,
      [](void* p, SEARCH_MATCH* pm, void*) -> STATUS {
        SEARCH_MATCH m;
        std::memcpy(&m, pm, sizeof m);
        if (!(m.SERetFlags & SE_FMATCH)) return NOERROR;
        auto* c = static_cast<SameEvent*>(p);
        NOTEHANDLE h = 0;
        if (NSFNoteOpen(c->hDb, m.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
        char file[600] = {0}, code[16] = {0}, org[16] = {0};
        NSFItemGetText(h, "I_Infectfilename", file, sizeof file - 1);
        NSFItemGetText(h, "I_Actual_Action", code, sizeof code - 1);
        NSFItemGetText(h, "I_OrgNoteId", org, sizeof org - 1);
        NSFNoteClose(h);
        if (std::strcmp(file, c->fileName) != 0 || std::strcmp(code, c->actionCode) != 0) return NOERROR;
        if (org[0] && std::strcmp(org, c->orgId) != 0) return NOERROR;  // another mail's
        c->found = m.ID.NoteID;
        return ERR_CANCELLED;
      },
      &ctx, nullptr);
  OSMemFree(hF);
  return ctx.found;
}

}  // namespace

STATUS CreateErrorDokument(const char* fileName, const char* origin, const char* recipients, const char* actionText,
                           NOTEHANDLE hNote, KonfigFelder* rec, EventLinkRecord* link, const char* actionCode,
                           int32_t wantLink) {
  kvEventLoggedBefore = 0;
  kvLastEventId = 0;
  if (!rec) return ERR_BAD_PARAM;
  // A quarantine copy that could not be stored is neither claimed nor linked.
  char codeBuf[4] = {0};
  char textBuf[1024] = {0};
  if (kvQuarantineCopyFailed) {
    kvCopy(codeBuf, actionCode ? actionCode : "", sizeof codeBuf);
    kvCopy(textBuf, actionText ? actionText : "", sizeof textBuf);
    kvQuarantineOutcome(codeBuf, sizeof codeBuf, textBuf, sizeof textBuf);
    actionCode = codeBuf;
    actionText = textBuf;
    wantLink = 0;
  }
  NOTEHANDLE hBody = IsEncryted == 1 ? 0 : hNote;
  NOTEHANDLE hOid = hNote;
  int task = rec->TaskKind;

  time_t now = std::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char date[32], tod[16];
  std::snprintf(date, sizeof date, "%2d/%2d/%d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  _strtime(tod);

  // the four lines of the body text
  std::string l1 = msgText(107) + lmb(":\t") + lmb(date) + lmb(" ") + lmb(tod);
  std::string l2;
  if (rec->FoundCount == 0) {
    l2 = msgText(108) + lmb(":\t");
    for (VirusArrEntry* v = virInfo; v; v = v->next) {
      size_t nl = strnlen(v->name, sizeof v->name);
      if (!nl) continue;
      if (l2.size() + nl >= 8190) break;
      l2.append(v->name, nl);
      l2 += " ";
    }
  }
  if (IsEncryted == 1) l2 = msgText(5);
  std::string l3 = msgText(109) + lmb(":\t") + (fileName ? fileName : "");
  std::string l4 = msgText(112) + lmb(": ") + (actionText ? actionText : "") + "\r";
  if (hBody && rec->RecipientBodyBuffer[0] == 'Y') {
    Debug_log("WriteErrorToBody Y");
    if (!rec->NativeMime) {
      Debug_log("Note has no native Mime");
      WriteErrorInBody(hNote, l1.c_str(), l2.c_str(), l3.c_str(), l4.c_str(), rec);
    }
  }

  DBHANDLE hDb = 0;
  NOTEHANDLE hEv = 0;
  STATUS s = NSFDbOpen(rec->ErrorLogBuffer[0] ? rec->ErrorLogBuffer : "kvvlog.nsf", &hDb);
  if (s == NOERROR && task == 2000 && hOid) {
    char unidText[40] = "";
    PrintOid(hOid, unidText, task);
    NOTEID before = loggedBefore(hDb, hOid, unidText, IsEncryted == 1 ? "" : (fileName ? fileName : ""),
                                 actionCode && actionCode[0] ? actionCode : "LL");
    if (before) {
      kvEventLoggedBefore = 1;
      Debug_log("Event NT%8.8X of this finding was written before", static_cast<unsigned>(before));
      if (link && wantLink) {
        kvCopy(link->dbPath, rec->ErrorLogBuffer[0] ? rec->ErrorLogBuffer : "kvvlog.nsf", sizeof link->dbPath);
        link->noteId = before;
      }
      NSFDbClose(hDb);
      return NOERROR;
    }
  }
  if (s == NOERROR) s = NSFNoteCreate(hDb, &hEv);
  if (s != NOERROR) {
    notWritten(rec, s);
    if (hDb) NSFDbClose(hDb);
    return s;
  }
  auto text = [&](const char* item, const std::string& v) {
    if (s == NOERROR) s = NSFItemSetText(hEv, item, v.c_str(), static_cast<WORD>(v.size()));
  };
  auto number = [&](const char* item, double v) {
    NUMBER n = v;
    if (s == NOERROR) s = NSFItemSetNumber(hEv, item, &n);
  };
  text("Form", "Events");
  text("StartTime", date);
  text("FinishTime", date);
  text("I_Zeit", tod);
  number("I_Tag", t.tm_mday);
  number("I_Monat", t.tm_mon + 1);
  number("I_Jahr", t.tm_year + 1900);
  text("I_Infectfilename", IsEncryted == 1 ? "" : (fileName ? fileName : ""));
  text("Server", origin ? origin : "");
  text("I_UserName", origin ? origin : "");
  text("I_Aktion", actionText ? actionText : "");
  if (recipients && *recipients) text("I_Empfaenger", recipients);
  if (IsEncryted == 1) {
    text("I_VirusName", msgText(5));
  } else {
    bool first = true;
    for (lnextvirInfo = virInfo; lnextvirInfo && s == NOERROR; lnextvirInfo = lnextvirInfo->next) {
      size_t nl = strnlen(lnextvirInfo->name, sizeof lnextvirInfo->name);
      if (!nl) continue;
      s = first ? NSFItemCreateTextList(hEv, "I_VirusName", lnextvirInfo->name, static_cast<WORD>(nl))
                : NSFItemAppendTextList(hEv, "I_VirusName", lnextvirInfo->name, static_cast<WORD>(nl), TRUE);
      first = false;
    }
  }
  if (task == 2000) text("scanner", "1");
  if (task == 3000) text("scanner", "2");
  if (task == 4000) text("scanner", "3");
  text("I_Scanprog", msgText(task + 9));
  text("I_DbName", "");
  bool virusAction = actionCode && actionCode[0] && std::strchr("ABDPQU", actionCode[0]);
  text("EVENTS", msgText(virusAction ? 95 : 96));
  text("I_Actual_Action", actionCode && actionCode[0] ? actionCode : "LL");
  if (IsEncryted == 1) text("EVENTS", msgText(94));
  if (s != NOERROR) {
    notWritten(rec, s);
    NSFNoteClose(hEv);
    NSFDbClose(hDb);
    return s;
  }

  char unid[40] = "";
  NOTEID scannedId = 0;
  if (hOid) {
    PrintOid(hOid, unid, task);
    if (task != 2000) NSFNoteGetInfo(hOid, _NOTE_ID, &scannedId);
  }
  if (task != 2000 && hOid) CreateDoclink(hEv, origin ? origin : "", nullptr, scannedId, "LinkedUnidOrg", origin ? origin : "");
  if (wantLink)
    CreateDoclink(hEv, rec->QuarantineDbBuffer, "AllDocs", GlobalNoteId, "LinkedUnidCopy", rec->QuarantineDbBuffer);
  text("I_UNID", unid);
  char org[16];
  std::snprintf(org, sizeof org, "NT%8.8X", static_cast<unsigned>(GlobalNoteId));
  text("I_OrgNoteId", org);
  if (s == NOERROR) s = SECKFMGetUserName(szServer);
  text("I_ServerName", szServer);
  text("I_EventsProgramm", msgText(task + 37));
  if (s == NOERROR) s = NSFNoteUpdate(hEv, UPDATE_FORCE);
  if (s != NOERROR) {
    notWritten(rec, s);
    NSFNoteClose(hEv);
    NSFDbClose(hDb);
    return s;
  }
  NSFNoteGetInfo(hEv, _NOTE_ID, &kvLastEventId);
  if (link && wantLink) {
    kvCopy(link->dbPath, rec->ErrorLogBuffer[0] ? rec->ErrorLogBuffer : "kvvlog.nsf", sizeof link->dbPath);
    link->noteId = kvLastEventId;
  }
  NSFNoteClose(hEv);
  NSFDbClose(hDb);
  return NOERROR;
}
