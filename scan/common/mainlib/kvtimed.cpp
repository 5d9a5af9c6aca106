// Timed delivery: mails outside a rule's send window are held in kvtime.nsf
// and moved back into the router mailbox once their window has come.
#include <cstring>
#include <vector>

#include "kvdebug.h"
#include "kvrules.h"
#include "kvtext.h"

// The window check reads the time through this pointer, so another clock can be put in its place.
void (*kvTimedClock)(TIMEDATE* now) = OSCurrentTIMEDATE;

namespace {

STATUS openKvtime(DBHANDLE* h, bool create) {
  char name[64];
  kvToLmbcs("kvtime.nsf", name, sizeof name);
  STATUS st = NSFDbOpen(name, h);
  if (st == NOERROR || !create) return st;
  // When creating fails too, the status of the first open is returned, not that of the creation.
  if (NSFDbCreate(name, 0xFF01, TRUE) != NOERROR) return st;
  return NSFDbOpen(name, h);
}

// Handed by KIVO_iterateKVTIME to delivermail for each note found. The database stays open for the
// whole search and is closed by the former.
struct DeliverCtx {
  KonfigFelder* rec;
  DBHANDLE hDb;
};

}  // namespace

// Returns 1 when the rule's window is open now and 0 otherwise, also for a rule number out of
// range.
int checktimemail(int ruleNo, KonfigFelder* rec) {
  if (!rec || ruleNo < 0 || ruleNo >= rec->FilterCount) return 0;
  const FilterRule* r = &KV_RULES(rec)[ruleNo];
  TIMEDATE now;
  kvTimedClock(&now);
  // 127 has all seven day bits set, so every day is allowed and the local weekday is not needed.
  if (r->weekdayMask != 127) {
    TIME tm;
    std::memset(&tm, 0, sizeof tm);
    tm.GM = now;
    TimeGMToLocal(&tm);
    // Weekdays count from 1, Sunday, and bits from 0: Wednesday is 4 and tests 1 << 3, that is 8.
    int bit = tm.weekday - 1;
    if (bit < 0 || bit > 6 || !(r->weekdayMask & (1 << bit))) return 0;
  }
  // The start itself is outside the window and the end inside it.
  bool afterStart = TimeDateCompare(&now, &r->sendStart) > 0;
  bool notAfterEnd = TimeDateCompare(&now, &r->sendEnd) <= 0;
  if (TimeDateCompare(&r->sendEnd, &r->sendStart) < 0) {
    // The window wraps past midnight: late evening or early morning.
    return afterStart || notAfterEnd ? 1 : 0;
  }
  return afterStart && notAfterEnd ? 1 : 0;
}

// Returns -1 when the mail is now held in kvtime.nsf and 0 when it is not, which covers both an
// open window and any failure to open or copy. The copy is made by note id from the mail's
// database, so changes made only in the open note are not in it.
int timemail(NOTEHANDLE hNote, int ruleNo, KonfigFelder* rec, int, int, int) {
  if (checktimemail(ruleNo, rec)) return 0;
  DBHANDLE hTime = 0;
  if (openKvtime(&hTime, true) != NOERROR) return 0;
  DBHANDLE hSrc = 0;
  NOTEID id = 0;
  NSFNoteGetInfo(hNote, _NOTE_DB, &hSrc);
  NSFNoteGetInfo(hNote, _NOTE_ID, &id);
  NOTEID newId = 0;
  WORD cls = 0;
  STATUS st = NSFDbCopyNote(hSrc, nullptr, nullptr, id, hTime, nullptr, nullptr, &newId, &cls);
  NSFDbClose(hTime);
  if (st != NOERROR) {
    Debug_log("timemail: copy into kvtime.nsf failed: %u", static_cast<unsigned>(ERR(st)));
    return 0;
  }
  Debug_log("timemail: mail %lu held as %lu", static_cast<unsigned long>(id), static_cast<unsigned long>(newId));
  return -1;
}

// Called by NSFSearch for each note. The mail is copied to the router mailbox first and deleted
// here afterwards, so a failed copy leaves it held for the next run. An error returned ends the
// search; NOERROR goes on with the next mail.
STATUS LNPUBLIC delivermail(void* pctx, SEARCH_MATCH* pMatch, void*) {
  SEARCH_MATCH m;
  // The match may lie unaligned in memory, so it is copied before its fields are read.
  std::memcpy(&m, pMatch, sizeof m);
  if (!(m.SERetFlags & SE_FMATCH)) return NOERROR;
  auto* ctx = static_cast<DeliverCtx*>(pctx);
  KonfigFelder* rec = ctx->rec;
  NOTEHANDLE h = 0;
  if (NSFNoteOpen(ctx->hDb, m.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
  int found = -1;
  // Whole, as the rule matched it when the mail was held.
  const std::vector<std::string> recipients =
      kvItemExists(h, "Recipients") ? kvItemEntries(h, "Recipients") : std::vector<std::string>();
  // There is no early exit, so the last match wins: if the first recipient matches rule 2 and the
  // second rule 0, found is 0.
  for (const std::string& e : recipients)
    for (int32_t r = 0; r < rec->FilterCount; ++r)
      if (match(e.c_str(), KV_RULES(rec)[r].toDomain)) found = r;
  // Only a mail whose rule has the marker set and its window closed stays. One that no rule
  // matches any more is released.
  if (found >= 0 && KV_RULES(rec)[found].releaseMarker == 1 && !checktimemail(found, rec)) {
    NSFNoteClose(h);
    return NOERROR;
  }
  NSFNoteClose(h);
  char server[MAXUSERNAME + 1] = {0};
  SECKFMGetUserName(server);
  char path[MAXPATH + 1] = {0};
  const char* box = rec->Mail_Number_Of_Mailboxes > 1 ? "mail1.box" : "mail.box";
  char boxL[32];
  kvToLmbcs(box, boxL, sizeof boxL);
  // Without a network path the plain file name is used.
  if (OSPathNetConstruct(nullptr, server, boxL, path) != NOERROR) kvCopy(path, boxL, sizeof path);
  DBHANDLE hMail = 0;
  STATUS st = MailOpenMessageFile(path, &hMail);
  if (st != NOERROR) st = MailOpenMessageFile(nullptr, &hMail);
  if (st != NOERROR) {
    char t[256];
    kvErrorText(st, t, sizeof t);
    AddInLogMessageText("%s", NOERROR, t);
    return ERR(st);
  }
  NOTEID newId = 0;
  WORD cls = 0;
  st = NSFDbCopyNote(ctx->hDb, nullptr, nullptr, m.ID.NoteID, hMail, nullptr, nullptr, &newId, &cls);
  if (st != NOERROR) {
    MailCloseMessageFile(hMail);
    return ERR(st);
  }
  MailCloseMessageFile(hMail);
  st = NSFNoteDelete(ctx->hDb, m.ID.NoteID, 0);
  // Another task may have scanned the released mail already and dropped
  // the held copy itself.
  if (st != NOERROR && ERR(st) != ERR_NOTE_NOT_FOUND) return ERR(st);
  Debug_log("KIVO_iterateKVTIME: mail %lu released", static_cast<unsigned long>(m.ID.NoteID));
  return NOERROR;
}

void kvDropHeldCopy(const UNID* unid) {
  if (!unid) return;
  DBHANDLE hTime = 0;
  // Not created here: without the database there is no held copy to drop.
  if (openKvtime(&hTime, false) != NOERROR) return;
  NOTEID id = 0;
  if (NSFDbGetNoteInfoByUNID(hTime, unid, &id, nullptr, nullptr, nullptr) == NOERROR && id) {
    STATUS st = NSFNoteDelete(hTime, id, 0);
    if (st != NOERROR && ERR(st) != ERR_NOTE_NOT_FOUND) {
      char t[256];
      kvErrorText(st, t, sizeof t);
      AddInLogMessageText("%s", NOERROR, t);
    } else {
      Debug_log("kvtime.nsf: held copy %lu of a mail in the router mailbox dropped", static_cast<unsigned long>(id));
    }
  }
  NSFDbClose(hTime);
}

STATUS KIVO_iterateKVTIME(KonfigFelder* rec) {
  if (!rec) return NOERROR;
  DBHANDLE hDb = 0;
  STATUS st = openKvtime(&hDb, false);
  if (st != NOERROR) return ERR(st);
  DeliverCtx ctx{rec, hDb};
  // No formula is given, so every document is visited. An error from delivermail comes back as the
  // status of the search.
  st = NSFSearch(hDb, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, delivermail, &ctx, nullptr);
  NSFDbClose(hDb);
  return ERR(st);
}
