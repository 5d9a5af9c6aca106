// Script scanning: stored forms, hotspot formulas and LotusScript against the
// keyword lists of the script-scan settings.
#include "kvscript.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kvcdrec.h"
#include "kvdebug.h"
#include "kvmsg.h"
#include "kvtext.h"

namespace {

// Separators for list entries and formula text, empty until script_init fills them. The array
// belongs to the whole file, not to one context, so every context splits its lists the same way,
// and no matching function may run before the first script_init.
char seps[16];
// LotusScript tokens also break at the equals sign, so X=SHELL("A") gives X, SHELL and A.
const char kScriptSeps[] = " ();,\n=\t\"";

// Room for two native bytes per LMBCS byte is offered to the translation, and the string is then
// cut to the length it reports. Null or empty input gives an empty string.
std::string toNative(const char* in, size_t len) {
  if (!in || !len) return std::string();
  std::string out(len * 2 + 1, '\0');
  DWORD n = OSTranslate32(OS_TRANSLATE_LMBCS_TO_NATIVE, in, static_cast<DWORD>(len), out.data(),
                          static_cast<DWORD>(out.size() - 1));
  out.resize(n);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool eqNoCase(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// Runs of separators yield no empty pieces, so callers may read the first character of any token.
// A NUL byte inside the text separates too; it is tested on its own because strchr would otherwise
// match the terminator of delims.
std::vector<std::string> split(const std::string& text, const char* delims) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == 0 || std::strchr(delims, c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The length is bounded by the array size, so a name that fills its array without a terminator is
// still read correctly.
std::string field(const char* buf, size_t cap) { return std::string(buf, strnlen(buf, cap)); }

// The pieces of a formula or script: lines, and at most 256 characters each.
template <class F>
void pieces(const char* text, DWORD length, F each) {
  std::string cur;
  for (DWORD i = 0; i < length; ++i) {
    char c = text[i];
    if (c == 0 || c == '\n' || c == '\r' || c == '\f') {
      // A line end hands over even an empty piece, for instance between two line feeds or right
      // after a full 256-character piece. The callers therefore test for empty. A line of 300
      // characters arrives as pieces of 256 and 44.
      each(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
    if (cur.size() == 256) {
      each(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) each(cur);
}

// Appends the keyword in upper case with a semicolon to the list of the area being scanned.
// ConvErrRecToFn_Rec later takes a non-empty list as the sign that its area had a finding.
void recordKeyword(ScriptScanContext* ctx, const std::string& keyword) {
  char* text = ctx->currentArea == KV_SCRIPT_AREA_RICH ? ctx->richKeywords : ctx->formKeywords;
  std::string k = upper(keyword) + ";";
  // The strict comparison keeps one byte for the terminator: with 250 bytes used, a keyword of 4
  // letters plus its semicolon makes 255 and fits, one of 5 letters is left out whole.
  if (std::strlen(text) + k.size() < KV_SCRIPT_KEYWORDS) std::strcat(text, k.c_str());
}

// The count rises for each hotspot, while AddNewErrRec keeps one record per item: two hits in the
// same item give a count of 2 and a single record.
void recordFinding(ScriptScanContext* ctx) {
  ctx->foundAreas |= ctx->currentArea;
  ctx->result->count++;
  AddNewErrRec(ctx);
}

// Button records follow the hotspot they belong to, so a label is kept only while labelWanted is
// set, which AddNewErrRec does when it appends a record. The text starts after a 16-byte header
// and is cut at 514 bytes.
void appendLabel(ScriptScanContext* ctx, char* labels, const char* record, DWORD length) {
  if (length <= 16) return;
  DWORD n = length - 16;
  if (n > 514) n = 514;
  std::string label(record + 16, strnlen(record + 16, n));
  if (ctx->result->labelWanted) {
    if (std::strlen(labels) + label.size() + 1 < KV_SCRIPT_LABELS - 1) {
      std::strcat(labels, label.c_str());
      std::strcat(labels, ";");
    }
    // Cleared even when the label did not fit, so that a later, unrelated button is not taken for
    // the one wanted.
    ctx->result->labelWanted = 0;
  }
}

// Built byte by byte, low byte first, so the pointer needs no alignment. The unsigned casts stop
// bytes from 0x80 up from being sign-extended into the high half; 34 12 in hex reads as 0x1234.
WORD rd16(const char* p) {
  return static_cast<WORD>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
DWORD rd32(const char* p) { return static_cast<DWORD>(rd16(p)) | (static_cast<DWORD>(rd16(p + 2)) << 16); }

// EnumCompositeBuffer hands its callback a single pointer, so the routine and the context it needs
// travel together in this struct. It lives on the caller's stack and is needed only during the
// enumeration.
struct EnumBridge {
  KvCDRoutine routine;
  ScriptScanContext* ctx;
};

STATUS LNPUBLIC enumBridge(char* record, WORD type, DWORD length, void* p) {
  auto* b = static_cast<EnumBridge*>(p);
  return b->routine(record, type, length, b->ctx);
}

bool itemPresent(NOTEHANDLE hNote, const char* name) {
  return NSFItemIsPresent(hNote, name, static_cast<WORD>(std::strlen(name))) != FALSE;
}

// Checks the items a stored form leaves in a note: $INFO sets a flag, each $BODY is searched for
// hotspots, and each $AUTOLAUNCH for its launch conditions. Damage in one item is noted in
// unreadable and the loop goes on with the next.
void storedFormSearch(ScriptScanContext* ctx) {
  NOTEHANDLE hNote = ctx->hNote;
  Debug_log("infoitem = %s", "$INFO");
  if (itemPresent(hNote, "$INFO")) {
    kvCopy(ctx->result->infoFlag, "Y", sizeof ctx->result->infoFlag);
    if (itemPresent(hNote, "$$ScriptName"))
      NSFItemGetText(hNote, "$$ScriptName", ctx->result->scriptName, sizeof ctx->result->scriptName);
  }
  Debug_log("bodyitem = %s", "$BODY");
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  int index = 0;
  STATUS st = NSFItemInfo(hNote, "$BODY", 5, &item, &type, &value, &len);
  while (st == NOERROR) {
    Debug_log("test bodyitem");
    // The working record must describe this item before the enumeration starts, because
    // AddNewErrRec copies it as it stands when a hotspot is found.
    ScriptErrRec* w = ctx->work;
    kvCopy(w->name, "$BODY", sizeof w->name);
    w->item = item;
    w->value = value;
    w->valueLength = len;
    w->kind = '0';
    w->action = ctx->config->ActionOnStoredForm[0];
    // Numbers the $BODY items 0, 1, 2 in the order met, whether or not they hold a finding.
    w->index = index++;
    EnumBridge b{ScanCDHotspotbegin, ctx};
    if (EnumCompositeBuffer(value, len, enumBridge, &b) != NOERROR) ctx->unreadable = 1;
    st = NSFItemInfoNext(hNote, item, "$BODY", 5, &item, &type, &value, &len);
  }
  Debug_log("FORM_AUTOLAUNCH_ITEM");
  st = NSFItemInfo(hNote, "$AUTOLAUNCH", 11, &item, &type, &value, &len);
  while (st == NOERROR) {
    EnumBridge b{ScanAutolaunch, ctx};
    if (EnumCompositeBuffer(value, len, enumBridge, &b) != NOERROR) ctx->unreadable = 1;
    st = NSFItemInfoNext(hNote, item, "$AUTOLAUNCH", 11, &item, &type, &value, &len);
  }
  ctx->searched = 1;
}

// Lets NSFItemScan call DumpOneItem for the items of the note. DumpOneItem returns NOERROR in
// every case, so a failure here comes from the scan itself and not from the content of an item.
STATUS richTextSearch(ScriptScanContext* ctx) {
  ctx->work->name[0] = 0;
  ctx->work->index = 0;
  std::map<std::string, int32_t> seen;
  // The map is a local of this function, so the context may point to it only while the scan runs;
  // the pointer is taken back before returning.
  ctx->itemsSeen = &seen;
  Debug_log("call NSFItemScan");
  STATUS st = NSFItemScan(ctx->hNote, DumpOneItem, ctx);
  ctx->itemsSeen = nullptr;
  ctx->searched = 1;
  return ERR(st);
}

// Reads one settings field; a missing item leaves the field as it was.
void getItemData(NOTEHANDLE hNote, const char* item, char* dest, WORD cap, bool multiLine) {
  if (!itemPresent(hNote, item)) return;
  if (multiLine) {
    Debug_log("Multiline");
    dest[0] = 0;
    WORD n = NSFItemGetTextListEntries(hNote, item);
    for (WORD i = 0; i < n; ++i) {
      char entry[1025];
      WORD l = NSFItemGetTextListEntry(hNote, item, i, entry, sizeof entry);
      entry[l < sizeof entry ? l : sizeof entry - 1] = 0;
      size_t used = std::strlen(dest);
      // The 2 stands for the carriage return and the terminator. The first entry that does not fit
      // ends the list, so the field holds whole entries only.
      if (used + std::strlen(entry) + 2 > cap) break;
      std::strcat(dest, entry);
      std::strcat(dest, "\r");
    }
    Debug_log("Read multiline");
  } else {
    NSFItemGetText(hNote, item, dest, cap);
  }
  // Trailing carriage returns go, including the one the loop adds after the last entry: the
  // entries a and b end up as a, CR, b.
  size_t l = std::strlen(dest);
  while (l > 0 && dest[l - 1] == '\r') dest[--l] = 0;
}

// The converted text is built in a separate string first, since it may be longer than the
// original, and is then copied back within the capacity of the field.
void toNativeInPlace(char* buf, size_t cap) {
  std::string n = toNative(buf, std::strlen(buf));
  kvCopy(buf, n.c_str(), cap);
}

void upperInPlace(char* buf) {
  for (; *buf; ++buf) *buf = static_cast<char>(std::toupper(static_cast<unsigned char>(*buf)));
}

void resetResults(ScriptScanResult* r) {
  r->count = 0;
  kvCopy(r->infoFlag, "0", sizeof r->infoFlag);
  kvCopy(r->launchOnCreate, "0", 2);
  kvCopy(r->launchOnEdit, "0", 2);
  kvCopy(r->launchOnRead, "0", 2);
  r->labelWanted = 0;
}

// The context, its settings, results and working record are one block, so
// that whoever frees the context frees all of it.
struct ScriptBlock {
  ScriptScanContext ctx;
  SSConfig config;
  ScriptScanResult result;
  ScriptErrRec work;
};

// The found records are allocated one by one outside the block, so they are released first;
// afterwards nothing would lead to them. Null is accepted.
void freeContext(ScriptScanContext* ctx) {
  if (!ctx) return;
  FreeErrRec(ctx);
  std::free(ctx);
}

}  // namespace

extern "C" {

// Frees the previous context before allocating, so the old pointer is dead even when null comes
// back. The zeroed block makes all settings empty strings and all handles zero; the caller has to
// set hConfigDb before ReadSSConfig and hNote before script_scan.
ScriptScanContext* script_init(ScriptScanContext* previous) {
  freeContext(previous);
  static_assert(offsetof(ScriptBlock, ctx) == 0, "the context opens the block");
  auto* b = static_cast<ScriptBlock*>(std::calloc(1, sizeof(ScriptBlock)));
  if (!b) return nullptr;
  ScriptScanContext* ctx = &b->ctx;
  ctx->config = &b->config;
  ctx->result = &b->result;
  ctx->work = &b->work;
  kvCopy(seps, " ();,\n\t\"", sizeof seps);
  resetResults(ctx->result);
  return ctx;
}

void script_free(ScriptScanContext* ctx) { freeContext(ctx); }

// Finds the settings documents of one scanner kind by their Form item and lets ReadSSConfig_fields
// load them into ctx->config. Kinds 0 and 4001 choose their own form but are stored as 2000 and
// 4000, so later code sees the merged value.
STATUS ReadSSConfig(ScriptScanContext* ctx, int kind) {
  if (!ctx) return ERR_BAD_PARAM;
  Debug_log("ReadSSConfig");
  ctx->kind = kind;
  const char* form = nullptr;
  switch (kind) {
    case 0: form = "SBSAdvMailConfiguration"; ctx->kind = 2000; break;
    case 2000: form = "SBSMailConfiguration"; break;
    case 3000: form = "SBSReplicationConfiguration"; break;
    case 4000: form = "SBSOnDemand"; break;
    case 4001: form = "SBSPrescheduledConfiguration"; ctx->kind = 4000; break;
    default: break;
  }
  // The leading A only holds the place of the @ sign, which is written over it once the text is in
  // LMBCS. For kind 4000 the result is @contains(Form;"SBSOnDemand").
  std::string formula = "Acontains(Form;";
  if (form) formula += std::string("\"") + form + "\"";
  formula += ")";
  Debug_log("Formula : %s", formula.c_str());
  char lmbcs[100];
  kvToLmbcs(formula.c_str(), lmbcs, sizeof lmbcs);
  lmbcs[0] = '@';
  FORMULAHANDLE hFormula = 0;
  WORD flen = 0;
  STATUS ce = 0;
  WORD line = 0, col = 0, off = 0, elen = 0;
  STATUS st = NSFFormulaCompile(nullptr, 0, lmbcs, static_cast<WORD>(std::strlen(lmbcs)), &hFormula, &flen, &ce,
                                &line, &col, &off, &elen);
  if (st != NOERROR) {
    Debug_log("NSFFormulaCompile error %u", static_cast<unsigned>(ERR(st)));
    return ERR(st);
  }
  st = NSFSearch(ctx->hConfigDb, hFormula, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, ReadSSConfig_fields, ctx,
                 nullptr);
  // Released before the search status is looked at, so the failing path does not leak the formula.
  OSMemFree(hFormula);
  if (st != NOERROR) {
    Debug_log("NSFSearch error %u", static_cast<unsigned>(ERR(st)));
    return ERR(st);
  }
  return NOERROR;
}

// Called by NSFSearch once per note it reports. If several documents match, each overwrites the
// fields it carries, and an item it lacks keeps the value of the document before. A note that
// cannot be opened ends the search with its error.
STATUS LNPUBLIC ReadSSConfig_fields(void* p, SEARCH_MATCH* match, void*) {
  auto* ctx = static_cast<ScriptScanContext*>(p);
  SEARCH_MATCH m;
  std::memcpy(&m, match, sizeof m);
  // The search may also report notes that do not satisfy the formula; those are passed over.
  if (!(m.SERetFlags & SE_FMATCH)) return NOERROR;
  NOTEHANDLE hNote = 0;
  STATUS st = NSFNoteOpen(ctx->hConfigDb, m.ID.NoteID, 0, &hNote);
  if (st != NOERROR) return ERR(st);
  SSConfig* c = ctx->config;
  getItemData(hNote, "StoredFormType", c->StoredFormType, sizeof c->StoredFormType, false);
  getItemData(hNote, "RichTextType", c->RichTextType, sizeof c->RichTextType, false);
  toNativeInPlace(c->RichTextType, sizeof c->RichTextType);
  getItemData(hNote, "SPopWarningYN", c->SPopWarningYN, sizeof c->SPopWarningYN, false);
  toNativeInPlace(c->SPopWarningYN, sizeof c->SPopWarningYN);
  getItemData(hNote, "ActionOnStoredForm", c->ActionOnStoredForm, sizeof c->ActionOnStoredForm, false);
  toNativeInPlace(c->ActionOnStoredForm, sizeof c->ActionOnStoredForm);
  getItemData(hNote, "ActionOnRichText", c->ActionOnRichText, sizeof c->ActionOnRichText, false);
  toNativeInPlace(c->ActionOnRichText, sizeof c->ActionOnRichText);
  // The keyword lists stay in LMBCS here. The matching functions convert them with toNative each
  // time they use them, so converting them here as well would translate them twice.
  getItemData(hNote, "FormulaList", c->FormulaList, sizeof c->FormulaList, false);
  upperInPlace(c->FormulaList);
  getItemData(hNote, "CommandList", c->CommandList, sizeof c->CommandList, false);
  upperInPlace(c->CommandList);
  getItemData(hNote, "URLList", c->URLList, sizeof c->URLList, false);
  upperInPlace(c->URLList);
  getItemData(hNote, "ScriptList", c->ScriptList, sizeof c->ScriptList, false);
  getItemData(hNote, "MessageScript", c->MessageScript, sizeof c->MessageScript, false);
  getItemData(hNote, "SBSMessagesAdmin", c->SBSMessagesAdmin, sizeof c->SBSMessagesAdmin, true);
  getItemData(hNote, "SBSMessagesSender", c->SBSMessagesSender, sizeof c->SBSMessagesSender, true);
  getItemData(hNote, "SBSMessagesRecipient", c->SBSMessagesRecipient, sizeof c->SBSMessagesRecipient, true);
  getItemData(hNote, "SBSSubject", c->SBSSubject, sizeof c->SBSSubject, true);
  getItemData(hNote, "SBSBody", c->SBSBody, sizeof c->SBSBody, true);
  resetResults(ctx->result);
  NSFNoteClose(hNote);
  return NOERROR;
}

// Returns 1 when something was found, 0 when not or when both areas are switched off, and -1 when
// the rich-text search failed. The record list is not emptied here; FreeErrRec and
// ScriptScanCleanErrRec do that.
int script_scan(ScriptScanContext* ctx) {
  if (!ctx || !ctx->config) return 0;
  SSConfig* c = ctx->config;
  Debug_log("Buffer of type Stored Form = %d", c->StoredFormType[0]);
  Debug_log("Buffer of type Richtext = %d", c->RichTextType[0]);
  if (c->StoredFormType[0] != '1' && c->RichTextType[0] != '1') return 0;
  ctx->currentArea = 0;
  ctx->foundAreas = 0;
  ctx->richKeywords[0] = ctx->formKeywords[0] = 0;
  ctx->richLabels[0] = ctx->formLabels[0] = 0;
  ctx->result->count = 0;
  ctx->result->labelWanted = 0;
  if (c->StoredFormType[0] == '1') {
    // The area must be set before each search, since it decides which keyword list is filled and
    // which area a new record carries.
    ctx->currentArea = KV_SCRIPT_AREA_FORM;
    storedFormSearch(ctx);
  }
  if (c->RichTextType[0] == '1') {
    ctx->currentArea = KV_SCRIPT_AREA_RICH;
    if (richTextSearch(ctx) != NOERROR) return script_error(ctx);
  }
  return ctx->result->count > 0 ? 1 : 0;
}

// Always answers -1, so script_scan can return it directly. Only a note with a RoutingState item
// is changed, and that item itself stays when ADVSRV is present. The numbers 16 and 12 are the
// lengths of the item names.
int script_error(ScriptScanContext* ctx) {
  if (ctx && ctx->hNote && itemPresent(ctx->hNote, "RoutingState")) {
    NSFItemDelete(ctx->hNote, "MB_OtherServices", 16);
    if (!itemPresent(ctx->hNote, "ADVSRV")) NSFItemDelete(ctx->hNote, "RoutingState", 12);
  }
  return -1;
}

// The working record is the head of the list but part of the context block, so freeing begins with
// its successor. Each next pointer is read before its record is freed.
void FreeErrRec(ScriptScanContext* ctx) {
  if (!ctx || !ctx->work) return;
  ScriptErrRec* e = ctx->work->next;
  while (e) {
    ScriptErrRec* n = e->next;
    std::free(e);
    e = n;
  }
  ctx->work->next = nullptr;
}

void ScriptScanCleanErrRec(ScriptScanContext* ctx) {
  if (!ctx || !ctx->work) return;
  // The list has to go before the memset, which wipes the only pointer to it.
  FreeErrRec(ctx);
  std::memset(ctx->work, 0, sizeof *ctx->work);
}

// The value is the note handle itself, so it is nonzero exactly while a note is set.
int ScriptScanMode(const ScriptScanContext* ctx) { return ctx ? static_cast<int>(ctx->hNote) : 0; }

STATUS LNPUBLIC DumpOneItem(WORD, WORD, char* name, WORD nameLength, void* value, DWORD valueLength, void* p) {
  auto* ctx = static_cast<ScriptScanContext*>(p);
  Debug_log("DumpOneItem");
  if (!value || valueLength < 2) return NOERROR;
  const char* v = static_cast<const char*>(value);
  // An item value starts with its type word; only composite items hold the records searched here.
  if (rd16(v) != TYPE_COMPOSITE) return NOERROR;
  // Names are compared in upper case, so Body and BODY count as the same item name in the map and
  // in the list of records.
  std::string n = upper(toNative(name, nameLength));
  if (n == "$BODY" || n == "$BODY_STOREDFORM" || n == "$INFO" || n == "$AUTOLAUNCH") return NOERROR;
  ScriptErrRec* w = ctx->work;
  // The index counts every earlier item of the name, also those with an item
  // of another name between: the cleaner and the event find the item by it.
  int32_t earlier = -1;
  // The post-increment yields the number of earlier items of this name: the order Body, Memo, Body
  // gives 0, 0 and 1. Without a map, -1 remains and the name is compared with that of the previous
  // item only.
  if (ctx->itemsSeen) earlier = (*static_cast<std::map<std::string, int32_t>*>(ctx->itemsSeen))[n]++;
  bool again = earlier >= 0 ? earlier > 0 : eqNoCase(n, field(w->name, sizeof w->name));
  kvCopy(w->name, n.c_str(), sizeof w->name);
  w->kind = '1';
  w->action = ctx->config->ActionOnRichText[0];
  // The scan passes no block ids, so records of kind 1 are told apart by name and index alone.
  w->item = NULLBLOCKID;
  w->value = NULLBLOCKID;
  w->valueLength = valueLength;
  if (again) {
    w->index = earlier >= 0 ? earlier : w->index + 1;
    AddNewErrRec(ctx);
  } else {
    w->index = 0;
  }
  Debug_log("call ScanCompositeBuffer");
  // Skips the type word, as the walk expects to start at a record. The status is not passed on, so
  // the remaining items are still scanned; damage stays visible in ctx->unreadable.
  ScanCompositeBuffer(v + 2, valueLength - 2, ScanCDHotspotbegin, ctx);
  return NOERROR;
}

// Steps from record to record with kvCDNext, which reports type, length and the next position.
// Hotspot begins go to the routine, button labels to richLabels. Findings made before a damaged
// record are kept.
STATUS ScanCompositeBuffer(const char* records, DWORD length, KvCDRoutine routine, ScriptScanContext* ctx) {
  if (!records) return NOERROR;
  const unsigned char* v = reinterpret_cast<const unsigned char*>(records);
  KvCDRec r;
  for (size_t pos = 0;; pos = r.next) {
    KvCDStep step = kvCDNext(v, length, pos, &r);
    if (step == KvCDStep::End) return NOERROR;
    if (step == KvCDStep::Damaged) {
      // What follows cannot be read, so it cannot be called free of scripts.
      Debug_log("ScanCompositeBuffer: damaged record at %lu", static_cast<unsigned long>(pos));
      ctx->unreadable = 1;
      return ERR_CD_TRUNCATED;
    }
    const char* rec = records + pos;
    DWORD rl = static_cast<DWORD>(r.length);
    if (r.type == SIG_CD_HOTSPOTBEGIN || r.type == SIG_CD_V4HOTSPOTBEGIN) {
      STATUS st = routine(rec, r.type, rl, ctx);
      if (st == 1540) st = NOERROR;
      if (st != NOERROR) return st;
    } else if (r.type == SIG_CD_BUTTON) {
      appendLabel(ctx, ctx->richLabels, rec, rl);
    }
  }
}

// Tests one hotspot record. Stored forms bring their button records here too, through
// EnumCompositeBuffer, and those labels go to formLabels. The fields read are the type at offset
// 4, the flags at 6, the data length at 10 and the data from 12.
STATUS ScanCDHotspotbegin(const char* record, WORD signature, DWORD length, ScriptScanContext* ctx) {
  Debug_log("ScanCDHotspotbegin");
  if (signature == SIG_CD_BUTTON) {
    appendLabel(ctx, ctx->formLabels, record, length);
    Debug_log("SIG_CD_BUTTON");
    return NOERROR;
  }
  if (signature != SIG_CD_HOTSPOTBEGIN && signature != SIG_CD_V4HOTSPOTBEGIN) {
    Debug_log("no hotspot nor v4hotspot");
    return NOERROR;
  }
  if (length < 12) return NOERROR;
  WORD type = rd16(record + 4);
  DWORD flags = rd32(record + 6);
  WORD dataLength = rd16(record + 10);
  if (dataLength == 0) {
    Debug_log("hotspot with zero len");
    return NOERROR;
  }
  // The earlier check for 12 bytes keeps this subtraction from wrapping below zero. In a record of
  // 40 bytes, a data length of 28 is accepted and 29 is refused.
  if (dataLength > length - 12) {
    Debug_log("hotspot data of %u bytes past its record", static_cast<unsigned>(dataLength));
    return NOERROR;
  }
  const char* data = record + 12;
  if (flags & KV_HOTSPOT_SCRIPT) {
    std::string script = toNative(data, dataLength);
    Debug_log("HOTSPOTREC_RUNFLAG_SCRIPT");
    Debug_log("MatchOneToken");
    const char* list = ctx->config->ScriptList;
    // A cheap look for any listed word anywhere in the script; only then does ScanScript go
    // through it line by line and compare whole tokens.
    if (!MatchOneToken(list, static_cast<DWORD>(std::strlen(list)), script.c_str())) return NOERROR;
    Debug_log("call ScanScript");
    // ScanScript counts matching pieces, but however many there are, the hotspot is one finding.
    if (ScanScript(script.data(), static_cast<DWORD>(script.size()), ctx) > 0) recordFinding(ctx);
  } else if ((flags & KV_HOTSPOT_FORMULA) || type == HOTSPOTREC_TYPE_BUTTON) {
    Debug_log("HOTSPOTREC_RUNFLAG_FORMULA");
    if (ScanFormula(data, dataLength, ctx)) {
      Debug_log("INFECTED !!!");
      recordFinding(ctx);
    }
  }
  Debug_log("Nothing");
  return NOERROR;
}

// Each launch condition counts as a finding of its own: a record with the create and read bits set
// raises the count by 2. No keyword and no record is added. Ten bytes are required because the
// condition word occupies offsets 6 to 9.
STATUS ScanAutolaunch(const char* record, WORD signature, DWORD length, ScriptScanContext* ctx) {
  if (signature != SIG_CD_DOCAUTOLAUNCH || length < 10) return NOERROR;
  DWORD when = rd32(record + 6);
  struct {
    DWORD bit;
    char* flag;
  } flags[] = {{LAUNCH_WHEN_CREATE, ctx->result->launchOnCreate},
               {LAUNCH_WHEN_EDIT, ctx->result->launchOnEdit},
               {LAUNCH_WHEN_READ, ctx->result->launchOnRead}};
  for (auto& f : flags)
    if (when & f.bit) {
      kvCopy(f.flag, "1", 2);
      ctx->foundAreas |= ctx->currentArea;
      ctx->result->count++;
    }
  return NOERROR;
}

// Turns the compiled formula back into text and returns 1 if a statement in it uses a listed
// command, function or URL.
int ScanFormula(const char* formula, WORD length, ScriptScanContext* ctx) {
  Debug_log("ScanFormula ");
  if (!length || !formula) return 0;
  // The compiled formula carries its own length words; a copy with room
  // behind it keeps a damaged one from reading past the hotspot.
  std::vector<char> copy(static_cast<size_t>(length) + 0x10008, 0);
  std::memcpy(copy.data(), formula, length);
  DHANDLE hText = 0;
  WORD textLength = 0;
  STATUS st = NSFFormulaDecompile(copy.data(), FALSE, &hText, &textLength);
  if (st != NOERROR) {
    char err[512];
    kvErrorText(st, err, sizeof err);
    Debug_log("NSFFormulaDecompile error: %s", err);
    return 0;
  }
  std::string text = toNative(OSLock(char, hText), textLength);
  OSUnlock(hText);
  OSMemFree(hText);
  Debug_log("NSFFormulaDecompile no error");
  SSConfig* c = ctx->config;
  // Text that contains no entry of the three lists is dropped here, which spares the
  // statement-by-statement search.
  if (!MatchOneToken(c->CommandList, static_cast<DWORD>(std::strlen(c->CommandList)), text.c_str()) &&
      !MatchOneToken(c->FormulaList, static_cast<DWORD>(std::strlen(c->FormulaList)), text.c_str()) &&
      !MatchOneToken(c->URLList, static_cast<DWORD>(std::strlen(c->URLList)), text.c_str()))
    return 0;
  return ScanText(text.data(), static_cast<DWORD>(text.size()), ctx);
}

// A case-blind substring test: the entry OPEN is found in @UrlOpen. It serves as a first filter,
// and the stricter functions behind it decide. An empty list matches nothing.
int MatchOneToken(const char* list, DWORD listLength, const char* text) {
  if (!list || !text) return 0;
  DWORD n = listLength < 256 ? listLength : 256;
  std::string t = upper(text);
  for (const std::string& tok : split(toNative(list, strnlen(list, n)), seps))
    if (t.find(upper(tok)) != std::string::npos) {
      Debug_log("Token found");
      return 1;
    }
  return 0;
}

int ScanText(char* text, DWORD length, ScriptScanContext* ctx) {
  Debug_log("ScanText");
  int found = 0;
  // The search goes on after a hit, so keywords from later lines are recorded as well.
  pieces(text, length, [&](std::string& piece) {
    if (!piece.empty() && ScanRemarks(piece.data(), static_cast<DWORD>(piece.size()), ctx)) found = 1;
  });
  return found;
}

// Changes the caller's text to upper case in place, which is why the text is passed along as
// writable. A piece whose first token is REM counts as a remark.
int ScanRemarks(char* piece, DWORD length, ScriptScanContext* ctx) {
  for (DWORD i = 0; i < length; ++i) piece[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[i])));
  std::vector<std::string> toks = split(std::string(piece, length), seps);
  if (!toks.empty() && toks[0] == "REM") return 0;
  return ScanContent(piece, length, ctx);
}

// The three tests run in order and the first hit ends the piece, so one piece records at most one
// keyword.
int ScanContent(char* piece, DWORD length, ScriptScanContext* ctx) {
  for (const std::string& s : split(std::string(piece, length), ";")) {
    if (ScanTextCmd(s.c_str(), ctx) || ScanTextFml(s.c_str(), ctx) || ScanTextURL(s.c_str(), ctx)) return 1;
  }
  return 0;
}

// Takes the token after the first @Command or @PostedCommand and compares it whole.
// @Command([FileSave]) gives @COMMAND and [FILESAVE]; brackets are not separators, so a list entry
// must carry them too.
int ScanTextCmd(const char* statement, ScriptScanContext* ctx) {
  Debug_log("ScanTextCmd");
  std::vector<std::string> toks = split(upper(statement), seps);
  std::string command;
  for (size_t i = 0; i + 1 < toks.size(); ++i)
    if (toks[i] == "@COMMAND" || toks[i] == "@POSTEDCOMMAND") {
      command = toks[i + 1];
      break;
    }
  if (command.empty()) return 0;
  const char* list = ctx->config->CommandList;
  for (const std::string& e : split(toNative(list, strnlen(list, 2047)), seps))
    if (eqNoCase(e, command)) {
      recordKeyword(ctx, e);
      return 1;
    }
  return 0;
}

// Compares the text after each @ sign with the list, by prefix. X+@MAILSEND(Y) gives the segments
// + and MAILSEND(Y), and the entry MAILSEND matches the second. Segments never contain the @ sign,
// so entries have to be written without it.
int ScanTextFml(const char* statement, ScriptScanContext* ctx) {
  Debug_log("ScanTextFml");
  std::string s = upper(statement);
  const char* list = ctx->config->FormulaList;
  std::vector<std::string> entries = split(toNative(list, strnlen(list, 255)), seps);
  if (s.size() < 2 || entries.empty()) return 0;
  size_t start = 1;
  // Equality is allowed because a statement ending in @ leaves start at the size, where substr
  // still returns an empty string.
  while (start <= s.size()) {
    size_t at = s.find('@', start);
    std::string seg = s.substr(start, at == std::string::npos ? std::string::npos : at - start);
    for (const std::string& e : entries)
      if (seg.size() >= e.size() && eqNoCase(seg.substr(0, e.size()), e)) {
        recordKeyword(ctx, e);
        return 1;
      }
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return 0;
}

int ScanTextURL(const char* statement, ScriptScanContext* ctx) {
  Debug_log("ScanTextURL");
  std::string s = statement;
  std::vector<std::string> segs;
  // Searching from the second character keeps a leading @ in the first segment. Unlike in
  // ScanTextFml, segments keep their @ sign, as the comparison below includes it.
  size_t first = s.size() > 1 ? s.find('@', 1) : std::string::npos;
  segs.push_back(s.substr(0, first));
  while (first != std::string::npos) {
    size_t next = s.find('@', first + 1);
    segs.push_back(s.substr(first, next == std::string::npos ? std::string::npos : next - first));
    first = next;
  }
  for (const std::string& seg : segs) {
    if (seg.size() < 8 || !eqNoCase(seg.substr(0, 8), "@URLOPEN")) continue;
    Debug_log("URLOPEN found");
    // Everything after the first quote is the target, and an entry may stand anywhere in it. A
    // call without a quoted text has no target to compare and is passed over.
    size_t q = seg.find('"');
    if (q == std::string::npos) continue;
    std::string target = upper(seg.substr(q + 1));
    const char* list = ctx->config->URLList;
    for (const std::string& e : split(upper(toNative(list, std::strlen(list))), seps))
      if (target.find(e) != std::string::npos) {
        Debug_log("Bad URL found");
        recordKeyword(ctx, e);
        return 1;
      }
  }
  return 0;
}

// Returns the number of pieces with a listed word. ScanScriptRemarks answers 1 for a piece that is
// to be searched, so it acts as the gate in front of ScanScriptHotspots.
int ScanScript(const char* script, DWORD length, ScriptScanContext* ctx) {
  Debug_log("ScanScript");
  int found = 0;
  pieces(script, length, [&](std::string& piece) {
    if (!piece.empty() && ScanScriptRemarks(piece.c_str()) &&
        ScanScriptHotspots(piece.data(), static_cast<DWORD>(piece.size()), ctx))
      ++found;
  });
  return found;
}

// Returns 0 for a remark and 1 for anything else, a piece of separators alone included. An
// apostrophe is not a separator, so it stays at the front of the first token and is recognised
// there.
int ScanScriptRemarks(const char* piece) {
  std::vector<std::string> toks = split(upper(piece), seps);
  if (toks.empty()) return 1;
  const std::string& t = toks[0];
  if (t == "REM" || t == "%REM" || t == "%END" || t[0] == '\'') return 0;
  return 1;
}

int ScanScriptHotspots(const char* piece, DWORD length, ScriptScanContext* ctx) {
  Debug_log("ScanScriptHotSpots");
  std::vector<std::string> toks = split(upper(std::string(piece, length)), kScriptSeps);
  const char* list = ctx->config->ScriptList;
  std::vector<std::string> entries;
  // Here entries are parted by semicolons alone and lose their leading blanks, so "Shell; Kill"
  // gives Shell and Kill. An entry made of blanks only is dropped.
  for (std::string e : split(toNative(list, strnlen(list, 2047)), ";")) {
    size_t b = e.find_first_not_of(' ');
    if (b != std::string::npos) entries.push_back(e.substr(b));
  }
  for (const std::string& t : toks)
    for (const std::string& e : entries)
      if (eqNoCase(t, e)) {
        Debug_log("ScanScriptHotSpots compare");
        recordKeyword(ctx, t);
        return 1;
      }
  return 0;
}

// Appends a copy of the working record unless the list already has that item: the same name with
// the same index or, for stored forms, the same block id. If memory runs out, the record is left
// out while the count raised by recordFinding stands.
void AddNewErrRec(ScriptScanContext* ctx) {
  ScriptErrRec* w = ctx->work;
  // Starting at the working record lets the first copy be linked in the same way as later ones.
  ScriptErrRec* last = w;
  for (ScriptErrRec* e = w->next; e; e = e->next) {
    if (eqNoCase(field(e->name, sizeof e->name), field(w->name, sizeof w->name))) {
      bool sameItem = w->kind == '0' && e->item.pool == w->item.pool && e->item.block == w->item.block;
      if (sameItem || e->index == w->index) return;
    }
    last = e;
  }
  auto* copy = static_cast<ScriptErrRec*>(std::malloc(sizeof(ScriptErrRec)));
  if (!copy) return;
  *copy = *w;
  copy->area = ctx->currentArea;
  // The copy also took over the head's next pointer; left in place, it would lead back to the
  // first record and close the list into a ring.
  copy->next = nullptr;
  last->next = copy;
  if (!ctx->result->labelWanted) ctx->result->labelWanted = 1;
}

// Builds the texts of a notification entry from the two keyword lists, not from the count, so a
// finding without a keyword leaves file name and action empty.
int ConvErrRecToFn_Rec(void* entryPtr, ScriptScanContext* ctx) {
  auto* entry = static_cast<KvFoundEntry*>(entryPtr);
  kvCopy(entry->virusNames, ReadErrorString(8), sizeof entry->virusNames);
  kvToNative(entry->virusNames, entry->virusNamesNative, sizeof entry->virusNamesNative);
  entry->fileName[0] = 0;
  entry->actionText[0] = 0;
  SSConfig* c = ctx->config;
  if (ctx->formKeywords[0]) {
    kvCopy(entry->fileName, ReadErrorString(22), sizeof entry->fileName);
    if (c->ActionOnStoredForm[0] == 'D') {
      kvCopy(entry->actionText, ReadErrorString(102), sizeof entry->actionText);
      // Action D on the stored form settles the entry, so nothing about rich text is added.
      return 1;
    }
    kvCopy(entry->actionText, ReadErrorString(c->ActionOnStoredForm[0] == 'A' ? 104 : 101),
           sizeof entry->actionText);
  }
  if (ctx->richKeywords[0]) {
    // Appended rather than copied, so that a note with findings in both areas names both. This
    // relies on the two fields having been emptied above.
    kvAppend(entry->fileName, ReadErrorString(23), sizeof entry->fileName);
    kvAppend(entry->actionText, ReadErrorString(c->ActionOnRichText[0] == 'A' ? 104 : 101), sizeof entry->actionText);
  }
  return 1;
}

}  // extern "C"
