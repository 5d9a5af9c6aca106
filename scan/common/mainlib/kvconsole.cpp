// Console lines by output level, product information and the ProgramStatus document.
#include "kvconsole.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvengine.h"
#include "kvmsg.h"
#include "kvtext.h"

// Starts out pointing at r4open, so an open made through this pointer also fills in nativeMime in
// the caller's record.
NoteOpenProc NotesOpenProc = r4open;
char szServer[MAXUSERNAME];

namespace {
// A missing record and a stored level of 0 both count as 2, so Virusinfo and Info lines appear by
// default while the verbose ones stay off.
int level(const KonfigFelder* r) {
  int l = r ? r->OutputLevel : 2;
  return l == 0 ? 2 : l;
}
// The text is passed as an argument to "%s", so a percent sign inside a message is printed and not
// read as a format.
void put(const char* lmbcs) { AddInLogMessageText("%s", NOERROR, lmbcs); }
void putNative(const char* native) {
  char lmb[4096];
  kvToLmbcs(native, lmb, sizeof lmb);
  put(lmb);
}
}  // namespace

void Log_Message_Allways(const char* t) { put(t); }
void Log_Message_Virusinfo(const char* t, const KonfigFelder* r) {
  if (level(r) >= 1) put(t);
}
void Log_Message_Info(const char* t, const KonfigFelder* r) {
  if (level(r) >= 2) put(t);
}
void Log_Message_InfoVerbose(const char* t, const KonfigFelder* r) {
  if (level(r) >= 3) put(t);
}
void Log_Message_InfoVerboseNat(const char* t, const KonfigFelder* r) {
  if (level(r) >= 3) putNative(t);
}
// Level 11 is well above the 3 that the verbose lines need, so raising the output to verbose does
// not bring these lines up.
void Log_Message_QANat(const char* t, const KonfigFelder* r) {
  if (level(r) >= 11) putNative(t);
}

// Splits a number into head, three digits and two digits: 1234567 becomes "12.345.67", and 345 is
// padded to "00345" and becomes "0.003.45".
void kvPatternDotted(uint32_t number, char* dest, int size) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", number);
  size_t n = std::strlen(digits);
  // Short numbers are padded so that the last five digits are always there.
  char padded[16];
  if (n < 5) {
    std::snprintf(padded, sizeof padded, "%05u", number);
  } else {
    kvCopy(padded, digits, sizeof padded);
  }
  // The length is taken again because padding may have changed it. From here n is at least 5, so
  // the n - 5 and n - 2 offsets below cannot wrap around.
  n = std::strlen(padded);
  char head[16], mid[4], tail[3];
  if (n == 5) {
    kvCopy(head, "0", sizeof head);
  } else {
    std::memcpy(head, padded, n - 5);
    head[n - 5] = 0;
  }
  std::memcpy(mid, padded + n - 5, 3);
  mid[3] = 0;
  std::memcpy(tail, padded + n - 2, 2);
  tail[2] = 0;
  std::snprintf(dest, static_cast<size_t>(size), "%s.%s.%s", head, mid, tail);
}

// Builds the text by appending only and never resets buf, so the caller must pass a buffer that
// already holds a terminated string. The carriage returns separate the lines of the text.
void gen_prodinfo(char* buf, int bufSize, const KonfigFelder* r) {
  size_t size = static_cast<size_t>(bufSize);
  auto addNative = [&](const char* native) {
    char lmb[1024];
    kvToLmbcs(native, lmb, sizeof lmb);
    kvAppend(buf, lmb, size);
  };
  addNative("\r");
  addNative(" ");
  addNative("\r");
  addNative("Scanned by ");
  const char* name = ReadErrorString(200);
  char n200[16];
  kvToLmbcs("200", n200, sizeof n200);
  // A message text equal to its own number, "200", is taken to mean that there is no text for it,
  // and the built-in product name is used. The number is converted first so that both sides are
  // compared in LMBCS.
  if (std::strcmp(name, n200) == 0)
    addNative(KIVO_PRODUCT_NAME);
  else
    kvAppend(buf, name, size);
  addNative(" ");
  addNative(KIVO_PRODUCT_VERSION);
  addNative("\r");
  addNative("with scanengine ");
  addNative(r->Engine.engineVersion);
  addNative("\r");
  addNative("and pattern version ");
  // An internal number of 0 would come out as "0.000.00", so in that case the engine's own version
  // string is shown.
  if (r->Engine.patternInternalVersion != 0) {
    char dotted[32];
    kvPatternDotted(r->Engine.patternInternalVersion, dotted, sizeof dotted);
    addNative(dotted);
  } else {
    addNative(r->Engine.patternVersion);
  }
}

namespace {
// Travels through NSFSearch as the callback's context. It only borrows the server pointer, so that
// buffer must live until the search has returned.
struct StatusSearch {
  DBHANDLE hDb;
  const char* server;  // LMBCS
  std::vector<NOTEID> ids;
};

// Only ProgramStatus documents whose OnServer is exactly this server are ours.
STATUS LNPUBLIC collectStatusDocs(void* pctx, SEARCH_MATCH* pMatch, void*) {
  SEARCH_MATCH match;
  // The local copy is properly aligned whatever the alignment of the search buffer behind pMatch.
  std::memcpy(&match, pMatch, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  auto* ctx = static_cast<StatusSearch*>(pctx);
  NOTEHANDLE h = 0;
  // A note that cannot be opened is skipped with NOERROR, because an error returned from here
  // would end the whole search.
  if (NSFNoteOpen(ctx->hDb, match.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
  char on[MAXUSERNAME] = {0};
  NSFItemGetText(h, "OnServer", on, sizeof on);
  NSFNoteClose(h);
  if (std::strcmp(on, ctx->server) == 0) ctx->ids.push_back(match.ID.NoteID);
  return NOERROR;
}
}  // namespace

// Searches kvvlog.nsf for this server's status documents, reduces them to one or creates the
// first, then writes the items and saves. Each exit after the open has to close the database, and
// the note too once it is open.
STATUS gen_prodinfoNote(const KonfigFelder* r) {
  Debug_log("gen_prodinfoNote");
  char dbName[64];
  kvToLmbcs("kvvlog.nsf", dbName, sizeof dbName);
  DBHANDLE hDb = 0;
  STATUS st = NSFDbOpen(dbName, &hDb);
  if (st != NOERROR) return ERR(st);
  char server[MAXUSERNAME] = {0};
  SECKFMGetUserName(server);
  char serverNat[MAXUSERNAME * 2];
  // The native form serves the debug line only; the search and the OnServer item use the LMBCS
  // name.
  kvToNative(server, serverNat, sizeof serverNat);
  Debug_log("ServerName = %s", serverNat);

  char formula[64];
  kvToLmbcs("Form = \"ProgramStatus\"", formula, sizeof formula);
  FORMULAHANDLE hF = 0;
  WORD flen = 0, line = 0, col = 0, off = 0, len = 0;
  STATUS cerr = 0;
  st = NSFFormulaCompile(nullptr, 0, formula, static_cast<WORD>(std::strlen(formula)), &hF, &flen, &cerr, &line, &col,
                         &off, &len);
  if (st != NOERROR) {
    Debug_log("NSFFormulaCompile error = %d", st);
    NSFDbClose(hDb);
    return st;
  }
  StatusSearch ctx{hDb, server, {}};
  st = NSFSearch(hDb, hF, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, collectStatusDocs, &ctx, nullptr);
  // The compiled formula is released before the status is checked, so a failed search does not
  // leak it.
  OSMemFree(hF);
  if (st != NOERROR) {
    NSFDbClose(hDb);
    return st;
  }
  NOTEHANDLE h = 0;
  if (ctx.ids.empty()) {
    Debug_log("No entries found");
    st = NSFNoteCreate(hDb, &h);
    if (st != NOERROR) {
      Debug_log("Error with NSFNoteCreate");
      NSFDbClose(hDb);
      return st;
    }
  } else {
    Debug_log("Several entries found");
    // The last document found is reused and the ones before it are deleted: of A, B and C only C
    // remains. With a single hit the loop does not run. A failed deletion does not stop the
    // update.
    for (size_t i = 0; i + 1 < ctx.ids.size(); ++i) NSFNoteDelete(hDb, ctx.ids[i], 0);
    st = NSFNoteOpen(hDb, ctx.ids.back(), 0, &h);
    if (st != NOERROR) {
      Debug_log("Error with NSFNoteOpen");
      NSFDbClose(hDb);
      return st;
    }
  }

  struct Item {
    const char* name;
    std::string value;
    // When false, the item is not touched, so a reused document keeps the value it had.
    bool write;
  };
  char kv[64];
  std::snprintf(kv, sizeof kv, "%s %s", KIVO_PRODUCT_VERSION, KIVO_BUILD_DATE);
  const KvEngineContext& e = r->Engine;
  char dotted[32] = {0}, internal[16] = {0};
  kvPatternDotted(e.patternInternalVersion, dotted, sizeof dotted);
  std::snprintf(internal, sizeof internal, "%u", e.patternInternalVersion);
  // Without a pattern version the three pattern items are left alone, so a task that has no
  // pattern loaded does not overwrite what is stored.
  bool loaded = e.patternVersion[0] != 0;
  char addon[300];
  int addonNr = findaddspamdb(addon, sizeof addon);
  char addonText[16] = {0};
  // With a result of 0 or less the text stays empty and is still written, which replaces an older
  // number in a reused document.
  if (addonNr > 0) std::snprintf(addonText, sizeof addonText, "%d", addonNr);
  // The last two entries depend on the task kind: the mail task and the replication task each
  // write their own enabled flag and leave the other's as it is.
  std::vector<Item> items = {
      {"Form", "ProgramStatus", true},
      {"OnServer", "", true},
      {"kivo_version", kv, true},
      {"buildnumber", KIVO_BUILD_NUMBER, true},
      {"qore_version", e.engineVersion, e.engineVersion[0] != 0},
      {"pattern_version_dot", dotted, loaded && e.patternInternalVersion != 0},
      {"internalPVer", internal, loaded && e.patternInternalVersion != 0},
      {"pattern_version_curr", e.patternVersion, loaded},
      {"fltx_version", r->FiltrixVersion, true},
      {"spam_version", r->SpamDbNumber, true},
      {"spam_header_version", addonText, true},
      {"OS", KIVO_OS_CODE, true},
      {"mailscan_enabled", r->ScanEnable ? "1" : "0", e.messageBase == KV_TASK_MAIL},
      {"replguard_enabled", r->ScanEnable ? "1" : "0", e.messageBase == KV_TASK_REPL},
  };
  for (const Item& it : items) {
    if (!it.write) continue;
    char value[1024];
    // The server name is already LMBCS and must not be converted a second time like the other
    // values.
    if (std::strcmp(it.name, "OnServer") == 0)
      kvCopy(value, server, sizeof value);
    else
      kvToLmbcs(it.value.c_str(), value, sizeof value);
    // MAXWORD makes the API take the length from the terminating zero.
    st = NSFItemSetText(h, it.name, value, MAXWORD);
    if (st != NOERROR) {
      // Closing without an update discards the items set so far, so the stored document keeps its
      // old contents.
      NSFNoteClose(h);
      NSFDbClose(hDb);
      return st;
    }
  }
  st = NSFNoteUpdate(h, 0);
  NSFNoteClose(h);
  NSFDbClose(hDb);
  Debug_log("end of gen_prodinfoNote");
  return st;
}

char* strupper(char* text) {
  // Null is handed back unchanged. Otherwise the text is changed in place, byte by byte; the cast
  // to unsigned char is needed because toupper is undefined for negative values.
  if (!text) return text;
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

// Opens by note ID when there is one and by UNID otherwise, so pUnid matters only when noteId is
// 0. On success the open handle is left in the record for the caller to close.
STATUS r4open(NoteOpenRecord* rec) {
  // Cleared before the open, so a record used again does not keep the flag of an earlier note when
  // this open fails.
  rec->nativeMime = 0;
  STATUS st;
  if (rec->noteId != 0)
    st = NSFNoteOpen(rec->hDb, rec->noteId, 0, &rec->hNote);
  else
    st = NSFNoteOpenByUNID(rec->hDb, rec->pUnid, 0, &rec->hNote);
  if (st != NOERROR) return st;
  if (kvItemExists(rec->hNote, "$NoteHasNativeMIME")) rec->nativeMime = 1;
  return NOERROR;
}
