// Quarantine copies: the copy of a note in the quarantine database, its
// quarantine items, and the recognition of mails sent on from there.
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvruntime.h"
#include "kvtext.h"
#include "notesapi.h"

// Stores a copy of a mail note in a quarantine database, tags it with items and later tells
// whether a mail was sent on from such a copy. CopyVirusToErrorLog has to run first: it leaves the
// ID of the stored copy in GlobalNoteId and its success or failure in kvQuarantineCopyFailed.
// setze_felder reads both globals to find the copy again and add the scan result.
// kvQuarantineOutcome uses the flag to correct the texts, document_resent checks a mail against
// the copy it names, and removequarfields strips the tags.
NOTEID DestNoteID;
NOTEID GlobalNoteId;
int32_t schon_kreiert;
// Set anew by each CopyVirusToErrorLog call. GlobalNoteId is not cleared when a copy fails, so
// this flag is what keeps setze_felder from tagging the copy of an earlier mail.
int32_t kvQuarantineCopyFailed;

namespace {

const char kQuarantineDefault[] = "kvquar.nsf";

// The result points into rec or to the constant, so it must not be freed and lives no longer than
// rec. A null rec or an empty name gives the default database.
const char* quarantineFile(const KonfigFelder* rec) {
  return rec && rec->QuarantineDbBuffer[0] ? rec->QuarantineDbBuffer : kQuarantineDefault;
}

void console(const char* lmbcs) { AddInLogMessageText("%s", NOERROR, lmbcs); }

const char* message(const KonfigFelder* rec, int offset) {
  // Message numbers are relative to the task: a TaskKind of 1000 and an offset of 42 read message
  // 1042. A missing text becomes an empty string, so callers can print it with %s.
  const char* t = ReadErrorString(static_cast<int32_t>((rec ? rec->TaskKind : 0) + offset));
  return t ? t : "";
}

// One console line: what failed (a message of the task), the quarantine
// database and the Notes error text.
void consoleStatus(const KonfigFelder* rec, int offset, STATUS s) {
  char text[256];
  kvErrorText(s, text, sizeof text);
  char line[700];
  std::snprintf(line, sizeof line, "%s %.255s: %s", message(rec, offset), quarantineFile(rec), text);
  console(line);
}

// The quarantine database on the server the task runs on.
STATUS quarantinePath(const KonfigFelder* rec, char* path) {
  // path is written without a size, so callers pass a buffer of MAXPATH * 2 bytes.
  char server[MAXUSERNAME + 1] = "";
  STATUS s = SECKFMGetUserName(server);
  if (s != NOERROR) return ERR(s);
  char abbr[256] = "";
  WORD len = 0;
  DNAbbreviate(0, nullptr, server, abbr, sizeof abbr - 1, &len);
  // The reported length is checked before it is used as an index, so the terminator lands inside
  // abbr for any value.
  abbr[len < sizeof abbr ? len : sizeof abbr - 1] = 0;
  s = OSPathNetConstruct(nullptr, abbr, quarantineFile(rec), path);
  return s == NOERROR ? NOERROR : ERR(s);
}

// Keeps only the first error in *first, so a caller can write several items in a row and test once
// at the end. *first must start as NOERROR.
void setText(NOTEHANDLE h, const char* item, const char* value, STATUS* first) {
  STATUS s = NSFItemSetText(h, item, value, static_cast<WORD>(std::strlen(value)));
  if (s != NOERROR && first && *first == NOERROR) *first = s;
}

}  // namespace

// The copy and its quarantine items; every failure is told by the caller.
static STATUS copyNote(DBHANDLE hSrcDb, NOTEID srcNoteId, NOTEHANDLE hSrcNote, KonfigFelder* rec) {
  char path[MAXPATH * 2] = "";
  STATUS s = quarantinePath(rec, path);
  if (s != NOERROR) return s;
  Debug_log("Copy Virus enabled");
  DBHANDLE hQuar = 0;
  s = NSFDbOpen(path, &hQuar);
  // The second attempt opens the bare file name, without the server part of the path.
  if (s != NOERROR) s = NSFDbOpen(quarantineFile(rec), &hQuar);
  if (s != NOERROR) return ERR(s);
  DBREPLICAINFO ri{};
  DBID id{};
  // Only the status of these two reads counts; ri and id are not used afterwards. Both databases
  // have to answer before anything is copied. hSrcDb belongs to the caller, so hQuar alone is
  // closed here.
  for (DBHANDLE h : {hSrcDb, hQuar}) {
    if ((s = NSFDbReplicaInfoGet(h, &ri)) != NOERROR || (s = NSFDbIDGet(h, &id)) != NOERROR) {
      NSFDbClose(hQuar);
      return s;
    }
  }
  Debug_log("Copy Document to Viruslog");
  s = NSFDbCopyNote(hSrcDb, nullptr, nullptr, srcNoteId, hQuar, nullptr, nullptr, &DestNoteID, 0);
  if (s != NOERROR) {
    NSFDbClose(hQuar);
    return ERR(s);
  }
  char unid[40] = "";
  // Taken from the source note and not from the copy, so I_UNID leads back to the original mail.
  PrintOid(hSrcNote, unid, rec ? rec->TaskKind : 0);
  NoteOpenRecord r{};
  r.hDb = hQuar;
  r.noteId = DestNoteID;
  // A NotesOpenProc that is set replaces r4open; both take the same record, and the open note is
  // then read from r.hNote.
  s = NotesOpenProc ? NotesOpenProc(&r) : r4open(&r);
  if (s != NOERROR) {
    NSFDbClose(hQuar);
    return ERR(s);
  }
  char orgId[16];
  // Always ten characters: note ID 0x8F6 gives "NT000008F6". document_resent insists on that
  // length, so the two formats must change together.
  std::snprintf(orgId, sizeof orgId, "NT%8.8X", static_cast<unsigned>(DestNoteID));
  STATUS w = NOERROR;
  Debug_log("Set UNID in Logdocument");
  setText(r.hNote, "I_UNID", unid, &w);
  Debug_log("Set link to Virusdocument");
  // The copy carries its own note ID. A mail sent on from it brings this item along, and
  // document_resent compares the two.
  setText(r.hNote, "I_OrgNoteId", orgId, &w);
  setText(r.hNote, "I_ServerName", szServer, &w);
  if (w != NOERROR) {
    NSFNoteClose(r.hNote);
    NSFDbClose(hQuar);
    return ERR(w);
  }
  Debug_log("Update Logdocument");
  // The items exist only in the open note until this call writes them to the database.
  s = NSFNoteUpdate(r.hNote, UPDATE_FORCE);
  if (s != NOERROR) {
    NSFNoteClose(r.hNote);
    NSFDbClose(hQuar);
    return s;
  }
  Debug_log("Close Logdocument");
  NSFNoteClose(r.hNote);
  // Published only after the update has succeeded, so GlobalNoteId stands for a copy that has its
  // link items. DestNoteID is already set by the copy itself.
  GlobalNoteId = DestNoteID;
  Debug_log("Close Logdatabase");
  NSFDbClose(hQuar);
  return NOERROR;
}

// A copy that was not stored is told once, on one line: the task, the
// database and the Notes error text; the callers' texts then say so too.
STATUS CopyVirusToErrorLog(DBHANDLE hSrcDb, NOTEID srcNoteId, const char*, NOTEHANDLE hSrcNote, KonfigFelder* rec) {
  // Cleared before the attempt, or a failure with an earlier mail would still count for this one.
  kvQuarantineCopyFailed = 0;
  STATUS s = copyNote(hSrcDb, srcNoteId, hSrcNote, rec);
  if (s == NOERROR) return NOERROR;
  kvQuarantineCopyFailed = 1;
  consoleStatus(rec, 42, s);
  return ERR(s);
}

// Acts only after a failed copy and only on codes with Q in second place: "UQ" becomes "UX" with
// message 157, "AQ" becomes "AX" with message 156. Other codes and their texts stay as they are.
void kvQuarantineOutcome(char* code, size_t codeSize, char* text, size_t textSize) {
  if (!kvQuarantineCopyFailed || !code || codeSize < 3 || code[0] == 0 || code[1] != 'Q') return;
  code[1] = 'X';
  if (text && textSize) kvCopy(text, ReadErrorString(code[0] == 'U' ? 157 : 156), textSize);
}

// Returns count unchanged on every path, so a failure to tag does not alter the scan result.
int32_t setze_felder(int32_t count, KonfigFelder* rec, int32_t scanner, const char* blockCode) {
  // Nothing to tag if the count is zero, no copy has been stored yet, or the latest copy failed.
  if (count == 0 || GlobalNoteId == 0 || kvQuarantineCopyFailed) return count;
  Debug_log("Open Logdatabase");
  char path[MAXPATH * 2] = "";
  if (quarantinePath(rec, path) != NOERROR) return count;
  DBHANDLE hQuar = 0;
  STATUS s = NSFDbOpen(path, &hQuar);
  // the same local fallback as the copy, or a copy made there would stay untagged
  if (s != NOERROR) s = NSFDbOpen(quarantineFile(rec), &hQuar);
  if (s != NOERROR) {
    consoleStatus(rec, 43, s);
    return count;
  }
  Debug_log("Open Logdocument");
  NoteOpenRecord r{};
  r.hDb = hQuar;
  r.noteId = GlobalNoteId;
  s = NotesOpenProc ? NotesOpenProc(&r) : r4open(&r);
  if (s != NOERROR) {
    consoleStatus(rec, 43, s);
    NSFDbClose(hQuar);
    return count;
  }
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  NSFItemSetTime(r.hNote, "QuarantineTime", &now);
  // Notes stores numbers as floating point and takes them by address, hence the local variables.
  NUMBER n = static_cast<NUMBER>(count), zero = 0.0;
  NSFItemSetNumber(r.hNote, "I_Count", &n);
  NSFItemSetNumber(r.hNote, "I_Archive", &zero);
  // A null blockCode means no block action, and I_Blocktype is then not written.
  if (blockCode) {
    Debug_log("%s", blockCode);
    NSFItemSetText(r.hNote, "I_Blocktype", blockCode, static_cast<WORD>(std::strlen(blockCode)));
  } else {
    Debug_log("No filteraction");
  }
  char num[16];
  std::snprintf(num, sizeof num, "%d", scanner);
  NSFItemSetText(r.hNote, "I_Scanner", num, static_cast<WORD>(std::strlen(num)));
  if (NSFItemIsPresent(r.hNote, "Activate", 8)) NSFItemDelete(r.hNote, "Activate", 8);
  s = NSFNoteUpdate(r.hNote, UPDATE_FORCE);
  if (s != NOERROR) consoleStatus(rec, 43, s);
  NSFNoteClose(r.hNote);
  Debug_log("Close Logdatabase");
  NSFDbClose(hQuar);
  return count;
}

int document_resent(NOTEHANDLE hNote) {
  // Notes compares item names without regard to case, so this finds I_Count.
  if (!NSFItemIsPresent(hNote, "I_count", 7)) {
    Debug_log("document is not from resent action");
    return 0;
  }
  // I_Count alone could be forged by any sender; the copy it names must exist.
  char org[32] = "";
  WORD n = NSFItemGetText(hNote, "I_OrgNoteId", org, sizeof org - 1);
  org[n < sizeof org ? n : sizeof org - 1] = 0;
  unsigned id = 0;
  char tail = 0;
  // The trailing %c must match nothing, so a result of 1 means the text ends after the number.
  // "NT000008F6" passes with ID 0x8F6; "NT8F6" fails on its length and "NT00000000" on the zero
  // ID.
  bool named = std::strlen(org) == 10 && std::sscanf(org, "NT%8X%c", &id, &tail) == 1 && id != 0;
  bool found = false;
  if (named) {
    DBHANDLE hQuar = 0;
    if (NSFDbOpen(kQuarantineDefault, &hQuar) == NOERROR) {
      NOTEHANDLE hCopy = 0;
      if (NSFNoteOpen(hQuar, static_cast<NOTEID>(id), 0, &hCopy) == NOERROR) {
        char own[32] = "";
        WORD m = NSFItemGetText(hCopy, "I_OrgNoteId", own, sizeof own - 1);
        own[m < sizeof own ? m : sizeof own - 1] = 0;
        // An existing note with that ID is not enough: it must also name itself in I_OrgNoteId, as
        // copyNote writes it.
        found = strcasecmp(own, org) == 0;
        NSFNoteClose(hCopy);
      }
      NSFDbClose(hQuar);
    }
  }
  if (!found) {
    Debug_log("document carries I_Count without its quarantine copy: not from resent action");
    return 0;
  }
  Debug_log("document is from resent action");
  return 1;
}

// Once I_Count is gone, document_resent answers 0 for this note, so ask it before calling this.
// I_UNID, I_OrgNoteId and I_ServerName are left on the note.
void removequarfields(NOTEHANDLE hNote) {
  for (const char* item : {"I_Count", "I_Archive", "I_Blocktype", "QuarantineTime", "I_Scanner", "Activate"}) {
    Debug_log("delete %s", item);
    NSFItemDelete(hNote, item, static_cast<WORD>(std::strlen(item)));
  }
}
