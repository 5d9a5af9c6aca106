// The event document of a script scan with findings, and its rich-text
// description of the offending formulas and scripts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvruntime.h"
#include "kvscript.h"
#include "kvtext.h"

namespace {

WORD rd16(const char* p) {
  return static_cast<WORD>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
DWORD rd32(const char* p) { return static_cast<DWORD>(rd16(p)) | (static_cast<DWORD>(rd16(p + 2)) << 16); }

const FONTID kItemFont = MAKE_FONTID(1, ISBOLD, 2, 8);
const FONTID kCodeFont = MAKE_FONTID(1, 0, 4, 8);

// The buffer belongs to Field_Desc. used is the next write position, and each writer leaves it
// even, since records have to start on an even offset.
struct Dump {
  char* buf;
  DWORD used;
};

// Must run before DumpCompositeText: the paragraph definition written here carries the id 1 that
// the reference in each line points to. ODSWriteMemory moves p past the bytes it wrote, so used is
// worked out from p.
void DumpCompositeInit(Dump& d) {
  CDPABDEFINITION pab;
  std::memset(&pab, 0, sizeof pab);
  pab.Header.Signature = SIG_CD_PABDEFINITION;
  pab.Header.Length = ODSLength(_CDPABDEFINITION);
  pab.PABID = 1;
  pab.JustifyMode = 3;
  pab.LeftMargin = 1440;
  pab.RightMargin = 0;
  pab.FirstLineLeftMargin = 1440;
  pab.Tabs = 0;
  pab.Tab[0] = 720;
  void* p = d.buf + d.used;
  ODSWriteMemory(&p, _CDPABDEFINITION, &pab, 1);
  d.used = static_cast<DWORD>(static_cast<char*>(p) - d.buf);
  if (d.used & 1) d.buf[d.used++] = 0;
}

void DumpCompositeText(Dump& d, const std::string& text, FONTID font) {
  DWORD tl = static_cast<DWORD>(text.size());
  DWORD need = ODSLength(_CDPARAGRAPH) + ODSLength(_CDPABREFERENCE) + ODSLength(_CDTEXT) + tl + 4;
  // A line that does not fit is left out without an error, and a shorter one after it may still
  // get in. The text limit keeps fixed part plus text within the 16-bit record length set below.
  if (d.used + need > KV_SCRIPT_CD_BUFFER || tl > 0xFF00) return;
  void* p = d.buf + d.used;
  CDPARAGRAPH para;
  // This record and the next have a one-byte signature and a one-byte length, unlike CDTEXT with a
  // word for each, so only the low byte of the constant is stored.
  para.Header.Signature = static_cast<BYTE>(SIG_CD_PARAGRAPH & 0xFF);
  para.Header.Length = static_cast<BYTE>(ODSLength(_CDPARAGRAPH));
  ODSWriteMemory(&p, _CDPARAGRAPH, &para, 1);
  CDPABREFERENCE ref;
  ref.Header.Signature = static_cast<BYTE>(SIG_CD_PABREFERENCE & 0xFF);
  ref.Header.Length = static_cast<BYTE>(ODSLength(_CDPABREFERENCE));
  ref.PABID = 1;
  ODSWriteMemory(&p, _CDPABREFERENCE, &ref, 1);
  CDTEXT t;
  t.Header.Signature = SIG_CD_TEXT;
  t.Header.Length = static_cast<WORD>(ODSLength(_CDTEXT) + tl);
  t.FontID = font;
  ODSWriteMemory(&p, _CDTEXT, &t, 1);
  char* q = static_cast<char*>(p);
  std::memcpy(q, text.data(), tl);
  q += tl;
  d.used = static_cast<DWORD>(q - d.buf);
  if (d.used & 1) d.buf[d.used++] = 0;
}

// Lines as the scanner cuts them; every cut writes a line, empty ones too.
void PrintText(Dump& d, const char* text, DWORD length) {
  std::string cur;
  for (DWORD i = 0; i < length; ++i) {
    char c = text[i];
    // Both characters of a CR LF pair cut, so "a\r\nb" gives the lines "a", "" and "b".
    if (c == 0 || c == '\n' || c == '\r' || c == '\f') {
      DumpCompositeText(d, cur, kCodeFont);
      cur.clear();
      continue;
    }
    cur.push_back(c);
    // Long runs are split: 600 characters without a break give lines of 256, 256 and 88, the last
    // one written after the loop.
    if (cur.size() == 256) {
      DumpCompositeText(d, cur, kCodeFont);
      cur.clear();
    }
  }
  if (!cur.empty()) DumpCompositeText(d, cur, kCodeFont);
}

void Formula_desc(Dump& d, const char* data, WORD length) {
  std::vector<char> copy(static_cast<size_t>(length) + 0x10008, 0);
  std::memcpy(copy.data(), data, length);
  DHANDLE h = 0;
  WORD tl = 0;
  if (NSFFormulaDecompile(copy.data(), FALSE, &h, &tl) != NOERROR) return;
  PrintText(d, OSLock(char, h), tl);
  OSUnlock(h);
  OSMemFree(h);
}

// Returns NOERROR for a record it cannot use, so the ones behind it are still described. A script
// is printed as stored, while a formula has to be turned back into text first.
STATUS LNPUBLIC CDRecord_desc(char* record, WORD signature, DWORD length, void* p) {
  auto& d = *static_cast<Dump*>(p);
  if (signature != SIG_CD_HOTSPOTBEGIN && signature != SIG_CD_V4HOTSPOTBEGIN) return NOERROR;
  if (length < 12) return NOERROR;
  WORD type = rd16(record + 4);
  DWORD flags = rd32(record + 6);
  WORD dl = rd16(record + 10);
  // length is at least 12 here, so the subtraction cannot wrap. A record of 20 bytes that claims 9
  // bytes of data is skipped, as only 8 follow the head.
  if (!dl || dl > length - 12) return NOERROR;
  if (flags & KV_HOTSPOT_SCRIPT)
    PrintText(d, record + 12, dl);
  else if ((flags & KV_HOTSPOT_FORMULA) || type == HOTSPOTREC_TYPE_BUTTON)
    Formula_desc(d, record + 12, dl);
  return NOERROR;
}

// The index counts the items of this name from 0, and deleting an earlier one would shift it. With
// fewer items than the index asks for, the last one is described.
STATUS CompositeCNT_desc(NOTEHANDLE hNote, const ScriptErrRec* e, int32_t index, Dump& d) {
  WORD nl = static_cast<WORD>(strnlen(e->name, sizeof e->name));
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  STATUS st = NSFItemInfo(hNote, e->name, nl, &item, &type, &value, &len);
  if (st != NOERROR) return ERR(st);
  for (int32_t i = 0; i < index; ++i) {
    BLOCKID ni, nv;
    DWORD nlen = 0;
    st = NSFItemInfoNext(hNote, item, e->name, nl, &ni, &type, &nv, &nlen);
    if (ERR(st) == ERR_ITEM_NOT_FOUND) break;
    if (st != NOERROR) return ERR(st);
    item = ni;
    value = nv;
    len = nlen;
  }
  return EnumCompositeBuffer(value, len, CDRecord_desc, &d);
}

// Gives a string of its own, so two messages can be joined in one expression even if
// ReadErrorString reuses its buffer.
std::string msg(int n, size_t max = 512) {
  std::string s = ReadErrorString(n);
  if (s.size() > max) s.resize(max);
  return s;
}

// Cuts one character whatever it is: "a;b;" becomes "a;b", and an empty text stays empty.
std::string dropLast(const char* s) {
  std::string t = s;
  if (!t.empty()) t.pop_back();
  return t;
}

int actionMessage(char letter) {
  switch (letter) {
    case 'A': return 104;
    case 'B': return 98;
    case 'D': return 102;
    case 'P': return 101;
    case 'Q': return 103;
    default: return 0;
  }
}

}  // namespace

extern "C" {

// Ownership of hEvent depends on the result: on an error return the note has been closed here, on
// NOERROR it is still open. Running out of memory counts as NOERROR, so the event then goes on
// without RTF_content.
STATUS Field_Desc(NOTEHANDLE hScanned, NOTEHANDLE hEvent, ScriptErrRec* work, void*, char*) {
  std::vector<char> buf;
  try {
    buf.assign(KV_SCRIPT_CD_BUFFER + 4, 0);
  } catch (...) {
    std::printf("Error: unable to allocate %d bytes memory.\n", KV_SCRIPT_CD_BUFFER);
    return NOERROR;
  }
  Dump d{buf.data(), 0};
  DumpCompositeInit(d);
  // The first record of the list is only its head; the entries begin at next.
  for (ScriptErrRec* e = work ? work->next : nullptr; e; e = e->next) {
    WORD nl = static_cast<WORD>(strnlen(e->name, sizeof e->name));
    if (!NSFItemIsPresent(hScanned, e->name, nl)) continue;
    DumpCompositeText(d, "Item Name = " + std::string(e->name, nl), kItemFont);
    if (e->kind == '0')
      EnumCompositeBuffer(e->value, e->valueLength, CDRecord_desc, &d);
    else
      CompositeCNT_desc(hScanned, e, e->index, d);
  }
  STATUS st = NSFItemAppend(hEvent, 0, "RTF_content", 11, TYPE_COMPOSITE, d.buf, d.used);
  if (st != NOERROR) {
    std::printf("Error: unable to append rich text item to the note.\n");
    NSFNoteClose(hEvent);
    return ERR(st);
  }
  return NOERROR;
}

STATUS CreateScriptDocument(const char* sender, const char* recipients, int scannerKind, ScriptScanContext* ctx,
                            const char* dbName, KonfigFelder* rec, DBHANDLE hDb) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char date[40], tod[16];
  std::snprintf(date, sizeof date, "%02d/%02d/%04d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  _strtime(tod);
  char extra[600];
  std::snprintf(extra, sizeof extra, "%s:\t%s %s", ReadErrorString(107), date, tod);
  Debug_log("Additional Notification Message");
  const SSConfig* c = ctx->config;
  if (ctx->hNote) {
    Debug_log("Have Document");
    if (c->SBSBody[0]) {
      Debug_log("Bodybuffer not empty");
      if (ctx->nativeMime != 1) AppendDisclaimer(ctx->hNote, c->SBSBody, rec);
    }
  }
  char logDb[256];
  kvToLmbcs(rec->ErrorLogBuffer[0] ? rec->ErrorLogBuffer : "kvvlog.nsf", logDb, sizeof logDb);
  DBHANDLE hLog = 0;
  STATUS st = NSFDbOpen(logDb, &hLog);
  if (st != NOERROR) {
    char e[256];
    kvErrorText(st, e, sizeof e);
    AddInLogMessageText(e, NOERROR);
    return st;
  }
  NOTEHANDLE hEv = 0;
  st = NSFNoteCreate(hLog, &hEv);
  if (st != NOERROR) {
    NSFDbClose(hLog);
    char e[256];
    kvErrorText(st, e, sizeof e);
    std::printf("%s\n", e);
    return st;
  }
  // Ends a failed step once the event note exists, closing the note before its database. Not for
  // use after Field_Desc has failed, as that would close the note twice.
  auto fail = [&](STATUS s) {
    NSFNoteClose(hEv);
    NSFDbClose(hLog);
    return s;
  };
  auto text = [&](const char* item, const std::string& v) {
    // The length is a WORD, and 0xFFFF would mean a zero-terminated text, so 70000 characters are
    // cut to 65534.
    return NSFItemSetText(hEv, item, v.c_str(), static_cast<WORD>(v.size() > 0xFFFE ? 0xFFFE : v.size()));
  };
// Leaves CreateScriptDocument itself at the first item that fails. The do/while form makes it one
// statement, which the if/else without braces further down needs.
#define KV_SET(item, value)                   \
  do {                                        \
    STATUS s_ = text(item, value);            \
    if (s_ != NOERROR) return fail(s_);       \
  } while (0)
  auto number = [&](const char* item, int v) {
    NUMBER n = v;
    return NSFItemSetNumber(hEv, item, &n);
  };
  bool formKw = ctx->formKeywords[0] != 0, richKw = ctx->richKeywords[0] != 0;
  bool formFound = ctx->foundAreas & KV_SCRIPT_AREA_FORM, richFound = ctx->foundAreas & KV_SCRIPT_AREA_RICH;
  char scanner[8];
  std::snprintf(scanner, sizeof scanner, "%d", scannerKind);
  KV_SET("scanner", scanner);
  KV_SET("Form", "Events");
  KV_SET("StartTime", date);
  KV_SET("FinishTime", date);
  KV_SET("I_Zeit", tod);
  KV_SET("Events", "Script Bomb Scan");
  if ((st = number("I_Tag", t.tm_mday)) || (st = number("I_Monat", t.tm_mon + 1)) ||
      (st = number("I_Jahr", t.tm_year + 1900)))
    return fail(st);
  std::string infect;
  if (formKw) infect += msg(163);
  if (formKw && richKw) infect += msg(164);
  if (richKw) infect += msg(161);
  KV_SET("I_Infectfilename", infect);
  std::string virus, last;
  if (formKw) {
    virus += msg(8) + msg(20);
    last = msg(20);
  }
  // A stored form that is deleted hides the rich-text part. With both keywords and 'A' for the
  // form, virus is built from 8, 20, 8, 21 and last is 21; with 'D' it is 8, 20 and last is 20.
  if (!(formKw && c->ActionOnStoredForm[0] == 'D') && richKw) {
    virus += msg(8) + msg(21);
    last = msg(21);
  }
  KV_SET("I_VirusName", virus);
  KV_SET("I_Aktion", last.substr(0, 512));
  char dbPath[MAXPATH] = "";
  if (hDb) {
    char canonical[MAXPATH];
    NSFDbPathGet(hDb, canonical, dbPath);
  }
  if (ctx->kind == 2000)
    KV_SET("I_UserName", sender ? sender : "");
  else if (dbName)
    KV_SET("I_UserName", dbPath);
  // I_Aktion is set again here and once more under richFound. The later call replaces the earlier,
  // so with both areas found the rich-text action is what remains.
  if (formFound) {
    std::string a = msg(actionMessage(c->ActionOnStoredForm[0]));
    KV_SET("I_Aktion", a);
    KV_SET("I_Action_StoredForm", a);
    if (ctx->formLabels[0]) KV_SET("I_StoredForm", dropLast(ctx->formLabels));
  }
  if (richFound) {
    // The letter is doubled, 'D' giving "DD"; a letter without a message gives an empty text.
    char two[3] = {c->ActionOnRichText[0], c->ActionOnRichText[0], 0};
    if (!actionMessage(two[0])) two[0] = two[1] = 0;
    KV_SET("I_Actual_Action", two);
    std::string a = msg(actionMessage(c->ActionOnRichText[0]));
    KV_SET("I_Action_RTF", a);
    KV_SET("I_Aktion", a);
    KV_SET("I_RTF", dropLast(ctx->richLabels));
  }
  KV_SET("I_Empfaenger", scannerKind == 1 ? (recipients ? recipients : "") : dbPath);
  KV_SET("I_Script", "ScriptScanner");
  if (richFound && std::strcmp(ctx->result->infoFlag, "Y") == 0) KV_SET("I_storedform_title", ctx->result->scriptName);
  std::string launch;
  if (std::strcmp(ctx->result->launchOnRead, "1") == 0) launch += msg(7002) + ";";
  if (std::strcmp(ctx->result->launchOnEdit, "1") == 0) launch += msg(7003);
  if (!launch.empty()) KV_SET("I_autolaunch", launch);
  if (richKw) {
    std::string k = dropLast(ctx->richKeywords);
    if ((st = NSFItemAppendTextList(hEv, "I_RTF_Keyword", k.c_str(), static_cast<WORD>(k.size()), TRUE)))
      return fail(st);
  }
  if (formKw) {
    std::string k = dropLast(ctx->formKeywords);
    if ((st = NSFItemAppendTextList(hEv, "I_storedform_Keyword", k.c_str(), static_cast<WORD>(k.size()), TRUE)))
      return fail(st);
  }
  if (formKw || richKw) {
    st = Field_Desc(ctx->hNote, hEv, ctx->work, nullptr, nullptr);
    if (st != NOERROR) {  // Field_Desc closed the event document
      NSFDbClose(hLog);
      return st;
    }
  }
  if (scannerKind != 1) KV_SET("I_DbName", "");
  char unid[40] = "";
  if (ctx->hNote) PrintOid(ctx->hNote, unid, rec->TaskKind);
  KV_SET("I_UNID", unid);
  SECKFMGetUserName(szServer);
  KV_SET("I_ServerName", szServer);
  char localId[42] = "";
  // The caller's buffer has to hold 42 bytes. While it is empty the event is saved once ahead of
  // time, because a new note gets its id only on saving; id 0x1a2b gives "NT00001a2b". If it is
  // already filled, the id in it is kept.
  char* eventId = ctx->eventId ? ctx->eventId : localId;
  if (!eventId[0]) {
    if ((st = NSFNoteUpdate(hEv, UPDATE_FORCE))) return fail(st);
    NOTEID id = 0;
    NSFNoteGetInfo(hEv, _NOTE_ID, &id);
    std::snprintf(eventId, 42, "NT%8.8x", static_cast<unsigned>(id));
  }
  KV_SET("I_OrgNoteId", eventId);
  KV_SET("I_EventsProgramm", msg(rec->TaskKind + 37));
#undef KV_SET
  if (rec->TaskKind != 2000 && ctx->hNote) {
    NOTEID scanned = 0;
    NSFNoteGetInfo(ctx->hNote, _NOTE_ID, &scanned);
    CreateDoclink(hEv, dbPath, nullptr, scanned, "LinkedUnidOrg", dbPath);
  }
  if (schon_kreiert)
    CreateDoclink(hEv, rec->QuarantineDbBuffer, "AllDocs", GlobalNoteId, "LinkedUnidCopy", rec->QuarantineDbBuffer);
  // Also stores the items set since the early save; kvLastEventId changes only when this worked.
  st = NSFNoteUpdate(hEv, UPDATE_FORCE);
  if (st == NOERROR) NSFNoteGetInfo(hEv, _NOTE_ID, &kvLastEventId);
  NSFNoteClose(hEv);
  NSFDbClose(hLog);
  return st;
}

// Returns 0 when there is nothing to log and when the event was saved. For kind 1 the names come
// from the note; for the others the recipients argument also goes on as dbName.
int script_log(const char* sender, int scannerKind, ScriptScanContext* ctx, const char* recipients, KonfigFelder* rec) {
  if (!ctx || !ctx->result || ctx->result->count < 1) return 0;
  std::string from, to;
  DBHANDLE hDb = 0;
  if (scannerKind == 1) {
    char buf[1025] = "";
    if (ctx->hNote) NSFItemGetText(ctx->hNote, "From", buf, sizeof buf);
    from = buf;
    if (ctx->hNote && NSFItemIsPresent(ctx->hNote, "Recipients", 10)) {
      char* r = GetRecipientsBuffer(ctx->hNote);
      if (r) {
        to = r;
        std::free(r);
      }
    }
  } else {
    from = sender ? sender : "";
    to = recipients ? recipients : "";
  }
  if (ctx->hNote) NSFNoteGetInfo(ctx->hNote, _NOTE_DB, &hDb);
  // Has to come before CreateScriptDocument, which links to the quarantine copy only if
  // schon_kreiert is set. The flag also keeps a second copy from being made.
  if (!schon_kreiert && rec->ActionOnInfectedFileBuffer[0] == 'K' && ctx->hNote) {
    NOTEID id = 0;
    NSFNoteGetInfo(ctx->hNote, _NOTE_ID, &id);
    CopyVirusToErrorLog(hDb, id, from.c_str(), ctx->hNote, rec);
    schon_kreiert = 1;
  }
  if (schon_kreiert) {
    int code = rec->TaskKind == 2000 ? 1 : rec->TaskKind == 3000 ? 2 : rec->TaskKind == 4000 ? 3 : 0;
    setze_felder(1, rec, code, "");
  }
  STATUS st = CreateScriptDocument(from.c_str(), to.c_str(), scannerKind, ctx, scannerKind == 1 ? nullptr : recipients,
                                   rec, hDb);
  if (st != NOERROR) return script_error(ctx);
  return 0;
}

}  // extern "C"
