// The scan history: one "DBHistory" document per database and server in
// kvvlog.nsf, holding the time of the last scan and the documents counted.
#include <cstring>

#include "kvdbscan.h"
#include "kvtext.h"

namespace {

// Reads and writes the scan history by walking the documents of the log database with NSFSearch.
// Getlastscantime and Setlastscantime fill a HistoryContext and pass it to a callback, gettime or
// settime, which picks out the document whose database path and server name both match. A nonzero
// status from a callback ends the search, and this value tells the caller that the history was
// dealt with. When settime finds no usable document, Setlastscantime creates one.
const STATUS kHistoryFound = 0x06D1;
// The file the history was written for: the changes the incremental scan
// goes by are times of that file, and mean nothing for another one put in
// its place under the same path.
const char kFileItem[] = "DatabaseID";

// Carries data both ways: gettime writes time, settime reads it together with count. Path and
// server are the key, and file is meaningful only when hasFile is set.
struct HistoryContext {
  TIMEDATE time;
  DBHANDLE hDb;
  double count;
  char path[256];
  char server[256];
  bool hasFile;
  DBID file;
};

// False when the item does not exist. Callers pass zeroed buffers and one byte less than their
// size.
bool textItem(NOTEHANDLE h, const char* item, char* dest, WORD size) {
  BLOCKID b, vb;
  WORD type = 0;
  DWORD len = 0;
  if (NSFItemInfo(h, item, static_cast<WORD>(std::strlen(item)), &b, &type, &vb, &len) != NOERROR) return false;
  NSFItemGetText(h, item, dest, size);
  return true;
}

// Both texts must agree exactly, including case; a document lacking either item is not a history.
bool isHistory(NOTEHANDLE h, const HistoryContext* c) {
  char db[256] = {0}, server[256] = {0};
  if (!textItem(h, "Database", db, sizeof db - 1)) return false;
  if (!textItem(h, "Server", server, sizeof server - 1)) return false;
  return std::strcmp(db, c->path) == 0 && std::strcmp(server, c->server) == 0;
}

bool hasItem(NOTEHANDLE h, const char* item) {
  BLOCKID b, vb;
  WORD type = 0;
  DWORD len = 0;
  return NSFItemInfo(h, item, static_cast<WORD>(std::strlen(item)), &b, &type, &vb, &len) == NOERROR;
}

// Leaves the time at its preset minimum when the history belongs to another file or has no
// readable scan time.
STATUS LNPUBLIC gettime(void* p, SEARCH_MATCH* m, void*) {
  HistoryContext* c = static_cast<HistoryContext*>(p);
  // Copied bytewise, so the fields can be read whatever the alignment of the search buffer.
  SEARCH_MATCH match;
  std::memcpy(&match, m, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  NOTEHANDLE h = 0;
  STATUS s = NSFNoteOpen(c->hDb, match.ID.NoteID, 0, &h);
  if (s != NOERROR) return ERR(s);
  if (!isHistory(h, c)) {
    NSFNoteClose(h);
    return NOERROR;
  }
  DBID was;
  // A history written without a file identity is still accepted. One whose identity differs or
  // cannot be read ends the search before the time is taken over.
  if (c->hasFile && hasItem(h, kFileItem) &&
      (!NSFItemGetTime(h, kFileItem, &was) || std::memcmp(&was, &c->file, sizeof was) != 0)) {
    NSFNoteClose(h);
    return kHistoryFound;
  }
  bool has = hasItem(h, "Lastscanned") && NSFItemGetTime(h, "Lastscanned", &c->time);
  NSFNoteClose(h);
  // Both values end the search; Getlastscantime looks at the time and not at the status.
  return has ? 1 : kHistoryFound;
}

// Another scan of the database may write its history between this one's
// reading and its update: written over, that scan's count would be lost. The
// update is refused then, and the history is read again and counted anew.
const int kHistoryTries = 5;

STATUS LNPUBLIC settime(void* p, SEARCH_MATCH* m, void*) {
  HistoryContext* c = static_cast<HistoryContext*>(p);
  SEARCH_MATCH match;
  std::memcpy(&match, m, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  STATUS s = NOERROR;
  for (int tries = 0; tries < kHistoryTries; ++tries) {
    NOTEHANDLE h = 0;
    // The note is opened anew on each try, so the total below includes what another scan has saved
    // meanwhile.
    s = NSFNoteOpen(c->hDb, match.ID.NoteID, 0, &h);
    if (s != NOERROR) return ERR(s);
    double all = 0;
    // A matching document without a readable total is passed over; if no other one is found, the
    // caller creates a new history.
    if (!isHistory(h, c) || !hasItem(h, "Alldocs") || !NSFItemGetNumber(h, "Alldocs", &all)) {
      NSFNoteClose(h);
      return NOERROR;
    }
    // A stored total of 1000 and 25 documents in this scan give 1025 for Alldocs and 25 for
    // Actualdocs.
    double sum = all + c->count;
    NSFItemSetNumber(h, "Alldocs", &sum);
    NSFItemSetNumber(h, "Actualdocs", &c->count);
    NSFItemSetTime(h, "Lastscanned", &c->time);
    if (c->hasFile) NSFItemSetTime(h, kFileItem, &c->file);
    // Without UPDATE_FORCE a note changed since it was opened is refused with ERR_CONFLICT, which
    // is what the retry relies on.
    s = NSFNoteUpdate(h, 0);
    NSFNoteClose(h);
    if (ERR(s) != ERR_CONFLICT) break;
  }
  // After five conflicts the error itself goes back. It ends the search, and Setlastscantime
  // returns it instead of creating a second document.
  return s != NOERROR ? ERR(s) : kHistoryFound;
}

// Clears the whole context first, so time and handle are still unset and have to be filled in
// afterwards. The server name is that of the ID the task runs under.
void fill(HistoryContext* c, const char* path, const DBID* file) {
  std::memset(c, 0, sizeof *c);
  kvCopy(c->path, path ? path : "", sizeof c->path);
  SECKFMGetUserName(c->server);
  c->hasFile = file != nullptr;
  if (file) c->file = *file;
}

bool openLog(DBHANDLE* h) {
  char lmb[64];
  kvToLmbcs("kvvlog.nsf", lmb, sizeof lmb);
  return NSFDbOpen(lmb, h) == NOERROR;
}

}  // namespace

// No error is reported: if the log cannot be opened or holds no fitting history, the result is the
// minimum time.
void Getlastscantime(TIMEDATE* out, const char* path, const DBID* file) {
  TimeConstant(TIMEDATE_MINIMUM, out);
  HistoryContext c;
  fill(&c, path, file);
  DBHANDLE h = 0;
  if (!openLog(&h)) return;
  // fill has zeroed the time, so the default must be set again for a search that finds nothing.
  TimeConstant(TIMEDATE_MINIMUM, &c.time);
  c.hDb = h;
  NSFSearch(h, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, gettime, &c, nullptr);
  *out = c.time;
  NSFDbClose(h);
}

STATUS Setlastscantime(TIMEDATE* time, const char* path, KonfigFelder* rec, const DBID* file) {
  HistoryContext c;
  fill(&c, path, file);
  char lmb[64];
  kvToLmbcs("kvvlog.nsf", lmb, sizeof lmb);
  DBHANDLE h = 0;
  STATUS s = NSFDbOpen(lmb, &h);
  // A log that cannot be opened is reported on the console but not to the caller, who gets
  // NOERROR.
  if (s != NOERROR) {
    char t[256];
    kvErrorText(s, t, sizeof t);
    AddInLogMessageText("%s", NOERROR, t);
    return NOERROR;
  }
  c.time = *time;
  c.hDb = h;
  c.count = rec->ScannedDocuments;
  s = NSFSearch(h, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, settime, &c, nullptr);
  // The existing document was updated, so none may be created.
  if (ERR(s) == kHistoryFound) {
    NSFDbClose(h);
    return NOERROR;
  }
  // A failed search does not prove that there is no history; creating one here could leave two for
  // the same database.
  if (s != NOERROR) {
    NSFDbClose(h);
    return s;
  }
  // First scan of this database on this server: total and current count start out equal. After the
  // first failing step the remaining ones are skipped, but the note is still closed.
  NOTEHANDLE n = 0;
  s = NSFNoteCreate(h, &n);
  if (s == NOERROR) s = NSFItemSetText(n, "Form", "DBHistory", static_cast<WORD>(std::strlen("DBHistory")));
  if (s == NOERROR) s = NSFItemSetText(n, "Database", c.path, static_cast<WORD>(std::strlen(c.path)));
  if (s == NOERROR) s = NSFItemSetText(n, "Server", c.server, static_cast<WORD>(std::strlen(c.server)));
  if (s == NOERROR) s = NSFItemSetTime(n, "Lastscanned", &c.time);
  if (s == NOERROR) s = NSFItemSetNumber(n, "Alldocs", &c.count);
  if (s == NOERROR) s = NSFItemSetNumber(n, "Actualdocs", &c.count);
  if (s == NOERROR && c.hasFile) s = NSFItemSetTime(n, kFileItem, &c.file);
  if (s == NOERROR) s = NSFNoteUpdate(n, UPDATE_FORCE);
  if (n) NSFNoteClose(n);
  NSFDbClose(h);
  return s;
}
