// Script cleaning: the stored form is removed, or every listed rich-text
// item is rewritten without the code of its dangerous hotspots.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvmsg.h"
#include "kvscript.h"
#include "kvtext.h"

namespace {

WORD rd16(const char* p) {
  return static_cast<WORD>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
DWORD rd32(const char* p) { return static_cast<DWORD>(rd16(p)) | (static_cast<DWORD>(rd16(p + 2)) << 16); }
void wr16(char* p, WORD v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
void wr32(char* p, DWORD v) {
  wr16(p, static_cast<WORD>(v & 0xFFFF));
  wr16(p + 2, static_cast<WORD>(v >> 16));
}

// Bytes in front of a hotspot's data: signature at 0, record length at 2, type at 4, flags at 6
// and data length at 10, so 2+2+2+4+2 = 12.
constexpr DWORD kHotspotSize = 12;

struct CopyContext {
  ScriptScanContext* ctx;
  std::vector<char> buf;
  DWORD written = 0;
  bool full = false;  // a record did not fit: the copy is not whole
};

// Must come before each write: it moves written up to an even offset (13 becomes 14) and then
// checks the space for n bytes. The first comparison keeps the subtraction from wrapping. Once
// full is set nothing clears it, so one lost record spoils the whole copy.
bool fits(CopyContext& c, DWORD n) {
  c.written = (c.written + 1) & ~static_cast<DWORD>(1);
  if (c.written <= KV_SCRIPT_CD_BUFFER && n <= KV_SCRIPT_CD_BUFFER - c.written) return true;
  c.full = true;
  return false;
}

// Expects that fits() has accepted n at this position. An odd end is filled with a zero byte: 13
// bytes written at 0 leave written at 14.
void put(CopyContext& c, const char* data, DWORD n) {
  std::memcpy(c.buf.data() + c.written, data, n);
  c.written += n;
  if ((c.written & 1) && c.written < KV_SCRIPT_CD_BUFFER) c.buf[c.written++] = 0;
}

bool compile(const std::string& text, std::string* out) {
  if (text.empty()) return false;
  FORMULAHANDLE h = 0;
  WORD len = 0;
  STATUS ce = 0;
  WORD l = 0, col = 0, off = 0, el = 0;
  if (NSFFormulaCompile(nullptr, 0, text.c_str(), static_cast<WORD>(text.size()), &h, &len, &ce, &l, &col, &off,
                        &el) != NOERROR)
    return false;
  out->assign(OSLock(char, h), len);
  OSUnlock(h);
  OSMemFree(h);
  return true;
}

// A hotspot that keeps its place but gets the replacement formula (or no code).
void writeReplacement(CopyContext& c, const char* record, DWORD flags) {
  char text[256];
  kvScriptReplacement(c.ctx, text, sizeof text);
  std::string code, t = text;
  if (!compile(t, &code)) {
    Debug_log("error NSFFormulaCompile");
    // The first ";" with its quotes ends the title and opens the message. In
    // @Prompt([Ok];"T";"bad"); q is 15, and the 18 characters kept end with the message's opening
    // quote, to which message 7011 and a fresh closing are joined. A second failure leaves the
    // hotspot without code.
    size_t q = t.find("\";\"");
    code.clear();
    if (q != std::string::npos) {
      t = t.substr(0, q + 3) + ReadErrorString(7011) + "\");";
      if (!compile(t, &code)) code.clear();
    }
  }
  DWORD total = kHotspotSize + static_cast<DWORD>(code.size());
  if (!fits(c, total)) return;
  char head[kHotspotSize];
  std::memcpy(head, record, 4);
  wr16(head + 2, static_cast<WORD>(total));
  wr16(head + 4, rd16(record + 4));
  wr32(head + 6, flags);
  wr16(head + 10, static_cast<WORD>(code.size()));
  std::memcpy(c.buf.data() + c.written, head, kHotspotSize);
  c.written += kHotspotSize;
  put(c, code.data(), static_cast<DWORD>(code.size()));
}

// Returns NOERROR even when a record does not fit, so the enumeration runs on and copyItem learns
// of the loss from full.
STATUS LNPUBLIC CopyCDRecord(char* record, WORD signature, DWORD length, void* p) {
  auto& c = *static_cast<CopyContext*>(p);
  Debug_log("CopyCDRecord");
  if (signature != SIG_CD_HOTSPOTBEGIN && signature != SIG_CD_V4HOTSPOTBEGIN) {
    if (fits(c, length)) put(c, record, length);
    return NOERROR;
  }
  // The head is read up to offset 11, so a record under 12 bytes is left before any field is
  // touched; this also keeps length - kHotspotSize from wrapping.
  if (!fits(c, kHotspotSize) || length < kHotspotSize) return NOERROR;
  WORD type = rd16(record + 4);
  DWORD flags = rd32(record + 6);
  WORD dataLength = rd16(record + 10);
  if (dataLength > length - kHotspotSize) dataLength = 0;  // damaged: no code to judge
  const char* data = record + kHotspotSize;
  bool dangerous = false;
  if (dataLength && (flags & KV_HOTSPOT_SCRIPT)) {
    // Room for two native bytes for each LMBCS byte, plus one. The call is told one byte less than
    // the size, so 100 bytes of data get a 201-byte string and a limit of 200. The string is then
    // cut to the length returned.
    std::string script(dataLength * 2 + 1, '\0');
    DWORD n = OSTranslate32(OS_TRANSLATE_LMBCS_TO_NATIVE, data, dataLength, script.data(),
                            static_cast<DWORD>(script.size() - 1));
    script.resize(n);
    if (ScanScript(script.data(), n, c.ctx) > 0) {
      dangerous = true;
      flags -= 0xF0;
      Debug_log("before NSFFormulaCompile 1");
    }
  } else if (dataLength && ((flags & KV_HOTSPOT_FORMULA) || type == HOTSPOTREC_TYPE_BUTTON)) {
    if (ScanFormula(data, dataLength, c.ctx)) {
      dangerous = true;
      Debug_log("before NSFFormulaCompile 2");
    }
  }
  if (dangerous)
    writeReplacement(c, record, flags);
  else if (fits(c, length))
    put(c, record, length);
  return NOERROR;
}

// The clean version is added as a further item of the same name; the old one is left for
// DeleteRtn. Nothing is appended unless the whole value was enumerated and fitted, so an error
// return means that this item has no copy in the note.
STATUS copyItem(NOTEHANDLE hNote, const char* itemName, BLOCKID value, DWORD valueLength, ScriptScanContext* ctx) {
  CopyContext c;
  c.ctx = ctx;
  try {
    c.buf.assign(KV_SCRIPT_CD_BUFFER + 2, 0);
  } catch (...) {
    return ERR_MEMORY;
  }
  STATUS st = EnumCompositeBuffer(value, valueLength, CopyCDRecord, &c);
  if (st != NOERROR) return ERR(st);
  // Records left out would be text of the mail lost.
  if (c.full) {
    Debug_log("rewritten %s does not fit %u bytes", itemName, static_cast<unsigned>(KV_SCRIPT_CD_BUFFER));
    return ERR_MEMORY;
  }
  st = NSFItemAppend(hNote, 0, itemName, static_cast<WORD>(std::strlen(itemName)), TYPE_COMPOSITE, c.buf.data(),
                     c.written);
  Debug_log("Append field");
  return ERR(st);
}

// The item of the name with the given index, or the last one when fewer exist.
STATUS findIndexed(NOTEHANDLE hNote, const char* name, int32_t index, BLOCKID* item, BLOCKID* value, DWORD* len) {
  WORD type = 0;
  WORD nl = static_cast<WORD>(std::strlen(name));
  STATUS st = NSFItemInfo(hNote, name, nl, item, &type, value, len);
  if (st != NOERROR) return ERR(st);
  // Index 0 is the item already found. Index 3 with two items steps once, then ends on not found
  // and keeps the second, since *item, *value and *len change only after a successful step.
  for (int32_t i = 0; i < index; ++i) {
    BLOCKID ni, nv;
    DWORD nlen = 0;
    st = NSFItemInfoNext(hNote, *item, name, nl, &ni, &type, &nv, &nlen);
    if (ERR(st) == ERR_ITEM_NOT_FOUND) break;
    if (st != NOERROR) return ERR(st);
    *item = ni;
    *value = nv;
    *len = nlen;
  }
  return NOERROR;
}

// Removes the copy appended last under the name: the last item of the name.
void dropLastCopy(NOTEHANDLE hNote, const char* name) {
  WORD nl = static_cast<WORD>(std::strlen(name));
  BLOCKID item, value, next;
  WORD type = 0;
  DWORD len = 0;
  if (NSFItemInfo(hNote, name, nl, &item, &type, &value, &len) != NOERROR) return;
  STATUS st;
  while ((st = NSFItemInfoNext(hNote, item, name, nl, &next, &type, &value, &len)) == NOERROR) item = next;
  // Only the end of the items is the copy; a walk that failed on the way is not.
  if (ERR(st) == ERR_ITEM_NOT_FOUND) NSFItemDeleteByBLOCKID(hNote, item);
}

// Absence counts as success, so script_clean can name items that the mail may not have.
STATUS deleteIfPresent(NOTEHANDLE hNote, const char* name) {
  WORD nl = static_cast<WORD>(std::strlen(name));
  if (!NSFItemIsPresent(hNote, name, nl)) return NOERROR;
  return NSFItemDelete(hNote, name, nl);
}

}  // namespace

extern "C" {

void kvScriptReplacement(const ScriptScanContext* ctx, char* dest, int size) {
  if (size <= 0) return;
  dest[0] = 0;
  const SSConfig* c = ctx->config;
  if (c->SPopWarningYN[0] != '1' || !c->MessageScript[0]) return;
  std::string t = "@Prompt([Ok];\"";
  t += ReadErrorString(7009);
  t += "\";\"";
  t += c->MessageScript;
  t += "\");";
  // The cut can take away the closing quote and bracket: 14 characters up to the title, a title of
  // 10, 3 between, a message of 240 and 3 at the end make 270. Such a text no longer compiles, and
  // writeReplacement then turns to its fixed message.
  if (t.size() > 255) t.resize(255);
  kvCopy(dest, t.c_str(), static_cast<size_t>(size));
}

STATUS CleanCompositeBID(NOTEHANDLE hNote, const char* itemName, void*, BLOCKID value, DWORD valueLength,
                         ScriptScanContext* ctx) {
  Debug_log("CleanCompositeBID");
  return copyItem(hNote, itemName, value, valueLength, ctx);
}

STATUS CleanCompositeCNT(NOTEHANDLE hNote, const char* itemName, void*, int32_t index, ScriptScanContext* ctx) {
  Debug_log("CleanCompositeCNT");
  BLOCKID item, value;
  DWORD len = 0;
  STATUS st = findIndexed(hNote, itemName, index, &item, &value, &len);
  if (st != NOERROR) return st;
  return copyItem(hNote, itemName, value, len, ctx);
}

// Runs after all copies are in place and takes out the originals from the same list. 'P' entries
// got no copy in LoopRT_fields, so their items must stay.
void DeleteRtn(ScriptScanContext* ctx) {
  NOTEHANDLE hNote = ctx->hNote;
  std::string lastName;
  BLOCKID cursor = NULLBLOCKID;
  int32_t cursorIndex = -1;
  for (ScriptErrRec* e = ctx->work->next; e; e = e->next) {
    if (e->action == 'P') continue;
    if (e->kind == '0') {
      if (e->item.pool == 0 && e->item.block == 0) continue;
      if (NSFItemDeleteByBLOCKID(hNote, e->item) != NOERROR) {
        std::printf("NSFITEMdeleteByblockid ERROR!\n");
        return;
      }
      continue;
    }
    // Items of one name are walked once: the copies appended behind them are
    // never reached because the walk stops at the recorded index.
    WORD nl = static_cast<WORD>(strnlen(e->name, sizeof e->name));
    WORD type = 0;
    BLOCKID item, value;
    DWORD len = 0;
    if (lastName != std::string(e->name, nl) || cursorIndex < 0 || e->index < cursorIndex) {
      if (NSFItemInfo(hNote, e->name, nl, &item, &type, &value, &len) != NOERROR) continue;
      cursor = item;
      cursorIndex = 0;
      lastName.assign(e->name, nl);
    }
    bool ok = true;
    while (cursorIndex < e->index) {
      BLOCKID ni;
      if (NSFItemInfoNext(hNote, cursor, e->name, nl, &ni, &type, &value, &len) != NOERROR) {
        ok = false;
        break;
      }
      cursor = ni;
      ++cursorIndex;
    }
    if (!ok) continue;
    BLOCKID victim = cursor;
    // Step past the deleted item so that the next entry of the name goes on from here.
    BLOCKID ni;
    bool more = NSFItemInfoNext(hNote, victim, e->name, nl, &ni, &type, &value, &len) == NOERROR;
    NSFItemDeleteByBLOCKID(hNote, victim);
    // cursorIndex keeps counting as if nothing had been deleted. For entries 0 and 2 of one name,
    // item 0 goes, the cursor rests on the next with index 1, one step makes 2, and the item
    // recorded as 2 is found although it is now the second.
    if (more) {
      cursor = ni;
      ++cursorIndex;
    } else {
      cursorIndex = -1;
    }
  }
}

// Every entry gets its clean copy before DeleteRtn removes a single original, so a failure half
// way can be undone by dropping copies alone.
STATUS LoopRT_fields(ScriptScanContext* ctx) {
  Debug_log("LoopRT_fields");
  NOTEHANDLE hNote = ctx->hNote;
  // One name for each copy made, repeats included. Two copies of Body stand here twice, and the
  // rollback, going backwards, drops the last Body two times.
  std::vector<std::string> appended;
  for (ScriptErrRec* e = ctx->work->next; e; e = e->next) {
    ctx->currentArea = e->area;
    WORD nl = static_cast<WORD>(strnlen(e->name, sizeof e->name));
    if (!NSFItemIsPresent(hNote, e->name, nl) || e->action == 'P') continue;
    STATUS st = NOERROR;
    if (e->kind == '0')
      st = CleanCompositeBID(hNote, e->name, nullptr, e->value, e->valueLength, ctx);
    else if (e->kind == '1')
      st = CleanCompositeCNT(hNote, e->name, nullptr, e->index, ctx);
    else
      continue;
    if (st != NOERROR) {
      // The note is left as it came, not with some items twice.
      for (auto a = appended.rbegin(); a != appended.rend(); ++a) dropLastCopy(hNote, a->c_str());
      return st;
    }
    appended.emplace_back(e->name, nl);
  }
  DeleteRtn(ctx);
  return NOERROR;
}

int script_clean(ScriptScanContext* ctx) {
  if (!ctx || !ctx->result || ctx->result->count < 1) return 0;
  const SSConfig* c = ctx->config;
  bool formFound = ctx->foundAreas & KV_SCRIPT_AREA_FORM;
  bool richFound = ctx->foundAreas & KV_SCRIPT_AREA_RICH;
  if (c->ActionOnStoredForm[0] == 'P' && std::strcmp(ctx->result->infoFlag, "Y") == 0 &&
      c->ActionOnRichText[0] == 'P' && richFound)
    return 0;
  NOTEHANDLE hNote = ctx->hNote;
  // This branch and the deletion of the stored form below can both run, for example with 'A' for
  // rich text and 'D' for the form. $$SCRIPT_O is then asked for twice, and the second time
  // deleteIfPresent passes over it.
  if ((formFound && c->ActionOnStoredForm[0] == 'A') || (richFound && c->ActionOnRichText[0] == 'A')) {
    if (deleteIfPresent(hNote, "$SIG$Form") != NOERROR || LoopRT_fields(ctx) != NOERROR ||
        deleteIfPresent(hNote, "$$SCRIPT_O") != NOERROR)
      return script_error(ctx);
  }
  if (!formFound || (c->ActionOnStoredForm[0] != 'D' && c->ActionOnStoredForm[0] != 'Q')) return 1;
  for (const char* item : {"$AUTOLAUNCH", "$TITLE", "$BODY", "$ACTIONS", "$$SCRIPT_O"})
    if (deleteIfPresent(hNote, item) != NOERROR) return script_error(ctx);
  return 1;
}

}  // extern "C"
