// Item, database, search and console helpers over the Notes C API. No state
// of their own: the server is the one of the published product record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "entnotes.h"

namespace {

// Notes takes lengths as 16-bit values. The text must not be null, so functions that accept a null
// item name test it before coming here.
WORD nameLen(const char *item) { return static_cast<WORD>(strlen(item)); }

// The length is bounded by the field size, so a name that fills the whole field without a
// terminator is still read correctly.
std::string sessionServer() {
  ProductInfo info;
  ProductInfoRead(&info);
  return std::string(info.serverName, strnlen(info.serverName, sizeof info.serverName));
}

// The text to be written, converted by the selector; `out` holds it unless
// there is no conversion, when the caller's own text is used.
const char *convertForWrite(const void *text, WORD length, WORD translate, char *out, WORD *outLength) {
  if (translate == EN_XLATE_NONE) {
    *outLength = length;
    return static_cast<const char *>(text);
  }
  if (translate == EN_XLATE_WIDE_TO_LMBCS) {
    // The length is in bytes and a wide character has four of them: 40 bytes make 10 units, passed
    // on as 20 bytes of 16-bit text.
    size_t units = length / 4;
    if (units > EN_ITEM_BUFFER) units = EN_ITEM_BUFFER;
    std::vector<uint16_t> u16(units);
    const unsigned char *p = static_cast<const unsigned char *>(text);
    for (size_t i = 0; i < units; i++) {
      uint32_t w;
      memcpy(&w, p + i * 4, 4);
      u16[i] = static_cast<uint16_t>(w & 0xFFFF);
    }
    *outLength = OSTranslate(OS_TRANSLATE_UNICODE_TO_LMBCS, reinterpret_cast<const char *>(u16.data()),
                             static_cast<WORD>(units * 2), out, EN_ITEM_BUFFER);
    return out;
  }
  *outLength = OSTranslate(translate, static_cast<const char *>(text), length, out, EN_ITEM_BUFFER);
  return out;
}

// Reads an item as host text into a small buffer; false when missing.
bool hostText(NOTEHANDLE note, const char *item, char *buf, WORD size, char separator = ';') {
  return GetItemValue(note, item, buf, size, separator, OS_TRANSLATE_LMBCS_TO_NATIVE) == NOERROR;
}

}  // namespace

extern "C" {

// On entry size is the room in bytes, on return the length written without its terminator. A
// missing item gives size 0 and an error. With a null buffer or no room the call only tells
// whether the item exists. Text that does not fit is cut and still terminated.
STATUS GetItemValueEx(NOTEHANDLE note, const char *item, void *buffer, WORD *size, char separator, WORD translate) {
  if (!item || !size) return ERR_BAD_PARAM;
  BLOCKID bhItem, bhValue;
  WORD type = 0;
  DWORD valueLength = 0;
  if (NSFItemInfo(note, item, nameLen(item), &bhItem, &type, &bhValue, &valueLength) != NOERROR) {
    *size = 0;
    return EN_ERR_ITEM_MISSING;
  }
  if (!buffer || *size == 0) {
    *size = 0;
    return NOERROR;
  }
  char text[EN_ITEM_BUFFER];
  WORD n = NSFItemConvertToText(note, item, text, sizeof text, separator);
  if (n >= sizeof text) n = sizeof text - 1;
  char *out = static_cast<char *>(buffer);
  if (translate == EN_XLATE_NONE) {
    // One byte is kept for the zero: with a size of 8, a text of 10 bytes is cut to 7 and size
    // becomes 7.
    WORD k = n < *size - 1 ? n : static_cast<WORD>(*size - 1);
    memcpy(out, text, k);
    out[k] = 0;
    *size = k;
    return NOERROR;
  }
  if (translate == EN_XLATE_LMBCS_TO_WIDE) {
    // The 32-bit zero behind the text needs four bytes of the caller's size.
    if (*size < 4) {
      if (*size > 0) memset(out, 0, *size);
      *size = 0;
      return NOERROR;
    }
    // The conversion yields 16-bit units, which are widened one at a time below to the four bytes
    // of a wide character.
    char wide[EN_ITEM_BUFFER * 2];
    WORD bytes = OSTranslate(OS_TRANSLATE_LMBCS_TO_UNICODE, text, n, wide, sizeof wide);
    size_t units = bytes / 2;
    // A size of 20 leaves room for 4 units: 16 bytes of text, then the four-byte zero at offset
    // 16. The check for sizes under 4 keeps this subtraction from wrapping round.
    const size_t room = *size / 4 - 1;  // whole units before the terminator
    if (units > room) units = room;
    size_t length = units * 4;
    for (size_t i = 0; i < units; i++) {
      uint16_t u;
      memcpy(&u, wide + i * 2, 2);
      uint32_t w = u;
      memcpy(out + i * 4, &w, 4);
    }
    uint32_t zero = 0;
    memcpy(out + length, &zero, 4);
    *size = static_cast<WORD>(length);
    return NOERROR;
  }
  WORD k = OSTranslate(translate, text, n, out, *size);
  // A conversion that filled the buffer gives up its last byte to the terminator.
  if (k >= *size) k = static_cast<WORD>(*size - 1);
  out[k] = 0;
  *size = k;
  return NOERROR;
}

// For callers that need just the terminated text; the length is dropped.
STATUS GetItemValue(NOTEHANDLE note, const char *item, void *buffer, WORD size, char separator, WORD translate) {
  WORD n = size;
  return GetItemValueEx(note, item, buffer, &n, separator, translate);
}

STATUS GetIntegerItemValueEx(NOTEHANDLE note, const char *item, int *value) {
  if (!value) return EN_ERR_NO_PLACE;
  // Tested first because the default of 0 passed to NSFItemGetLong could not be told from a stored
  // 0.
  if (!IsItemExist(note, item)) return EN_ERR_VALUE_MISSING;
  *value = static_cast<int>(NSFItemGetLong(note, item, 0));
  return NOERROR;
}

// Gives 0 for a missing item as well; use GetIntegerItemValueEx where the difference matters.
int GetIntegerItemValue(NOTEHANDLE note, const char *item) {
  int v = 0;
  return GetIntegerItemValueEx(note, item, &v) == NOERROR ? v : 0;
}

// The place behind value is written only on success, so a default set by the caller survives a
// missing item.
STATUS GetFloatItemValueEx(NOTEHANDLE note, const char *item, double *value) {
  if (!value) return EN_ERR_NO_PLACE;
  NUMBER n = 0;
  if (!NSFItemGetNumber(note, item, &n)) return EN_ERR_VALUE_MISSING;
  *value = n;
  return NOERROR;
}

double GetFloatItemValue(NOTEHANDLE note, const char *item) {
  double v = 0;
  return GetFloatItemValueEx(note, item, &v) == NOERROR ? v : 0.0;
}

// Reads at most 15 characters. atoi stops at the first character that is no digit, so a list
// "12;7" gives 12 and plain words give 0.
int GetIntFromTextItemValue(NOTEHANDLE note, const char *item) {
  char buf[16];
  return hostText(note, item, buf, sizeof buf) ? atoi(buf) : 0;
}

double GetFloatFromTextItemValue(NOTEHANDLE note, const char *item) {
  char buf[64];
  return hostText(note, item, buf, sizeof buf) ? atof(buf) : 0.0;
}

// The item lists bit numbers: "0;3;5" becomes 1 + 8 + 32 = 41. The full list of 32 numbers takes
// 85 characters and fits the buffer. SetBitFieldItemValue writes the same form.
int GetBitFieldItemValue(NOTEHANDLE note, const char *item) {
  char buf[256];
  if (!hostText(note, item, buf, sizeof buf) || !buf[0]) return 0;
  unsigned bits = 0;
  char *save = nullptr;
  for (char *t = strtok_r(buf, ";", &save); t; t = strtok_r(nullptr, ";", &save)) {
    long n = strtol(t, nullptr, 10);
    // The remainder keeps the shift below the width of the type; 35 would set bit 3.
    bits |= 1u << (static_cast<unsigned long>(n) % 32);
  }
  return static_cast<int>(bits);
}

STATUS GetTimeItemValueEx(NOTEHANDLE note, const char *item, TIMEDATE *value) {
  if (!value) return EN_ERR_NO_PLACE;
  if (!NSFItemGetTime(note, item, value)) return EN_ERR_VALUE_MISSING;
  return NOERROR;
}

// A missing item gives the all-zero time, which SetTimeItemValue in turn takes as an order to
// delete the item.
TIMEDATE GetTimeItemValue(NOTEHANDLE note, const char *item) {
  TIMEDATE t = {{0, 0}};
  if (GetTimeItemValueEx(note, item, &t) != NOERROR) t.Innards[0] = t.Innards[1] = 0;
  return t;
}

int IsItemExist(NOTEHANDLE note, const char *item) {
  if (!item) return 0;
  BLOCKID bhItem, bhValue;
  WORD type = 0;
  DWORD len = 0;
  return NSFItemInfo(note, item, nameLen(item), &bhItem, &type, &bhValue, &len) == NOERROR ? 1 : 0;
}

// The length is in bytes, also for wide text: three wide characters are passed as 12.
STATUS SetTextItemValue(NOTEHANDLE note, const char *item, const void *text, WORD length, WORD translate) {
  char buf[EN_ITEM_BUFFER];
  WORD n = 0;
  const char *t = convertForWrite(text, length, translate, buf, &n);
  return NSFItemSetText(note, item, t, n);
}

STATUS AppendTextListItemValue(NOTEHANDLE note, const char *item, const void *text, WORD length, WORD translate) {
  char buf[EN_ITEM_BUFFER];
  WORD n = 0;
  const char *t = convertForWrite(text, length, translate, buf, &n);
  // FALSE refuses duplicates, so an entry already in the list is not added a second time.
  return NSFItemAppendTextList(note, item, t, n, FALSE);
}

// Replaces the item by the parts of text between separators. The old item goes first because the
// parts are appended one by one; if an append fails, the parts added before it stay and the old
// value is gone.
STATUS SetTextListItemValue(NOTEHANDLE note, const char *item, const void *text, WORD length, char separator,
                            WORD translate) {
  STATUS s = DeleteItem(note, item);
  if (s == ERR_ITEM_NOT_FOUND) s = NOERROR;
  if (s != NOERROR) return s;
  const bool wide = translate == EN_XLATE_WIDE_TO_LMBCS;
  const size_t unit = wide ? 4 : 1;
  // Made unsigned so that it compares equal to the bytes read below, also for characters above
  // 127.
  uint32_t sep = static_cast<unsigned char>(separator);
  if (wide) {
    // In wide text the separator has to be compared as a wide character, so it is converted by the
    // current locale after the conversion state is reset. If that fails, its byte value is used.
    wchar_t w = 0;
    mbtowc(nullptr, nullptr, 0);
    if (mbtowc(&w, &separator, 1) == 1) sep = static_cast<uint32_t>(w);
  }
  const unsigned char *p = static_cast<const unsigned char *>(text);
  size_t units = text ? length / unit : 0;
  size_t start = 0;
  // Runs one step past the end to write the last part. For "a;b" the parts are written at i = 1
  // and i = 3; an empty text has a single pass and writes one empty entry.
  for (size_t i = 0; i <= units; i++) {
    uint32_t u = 0;
    if (i < units) {
      if (wide)
        memcpy(&u, p + i * 4, 4);
      else
        u = p[i];
    }
    if (i == units || u == sep) {
      static const char empty[4] = {0, 0, 0, 0};
      // A null text still needs a valid address for its one part of length 0.
      const void *part = p ? static_cast<const void *>(p + start * unit) : empty;
      s = AppendTextListItemValue(note, item, part, static_cast<WORD>((i - start) * unit), translate);
      if (s != NOERROR) return s;
      start = i + 1;
    }
  }
  return NOERROR;
}

STATUS SetIntegerItemValue(NOTEHANDLE note, const char *item, int value) {
  NUMBER n = value;
  return NSFItemSetNumber(note, item, &n);
}

STATUS SetFloatItemValue(NOTEHANDLE note, const char *item, double value) {
  NUMBER n = value;
  return NSFItemSetNumber(note, item, &n);
}

STATUS SetIntAsTextItemValue(NOTEHANDLE note, const char *item, int value) {
  // Room enough for the longest value, "-2147483648", which takes 11 characters and the zero.
  char buf[15];
  snprintf(buf, sizeof buf, "%d", value);
  return SetTextItemValue(note, item, buf, nameLen(buf), OS_TRANSLATE_NATIVE_TO_LMBCS);
}

// The format must take exactly one double. The result is cut to 62 characters if longer.
STATUS SetFloatAsTextItemValue(NOTEHANDLE note, const char *item, const char *format, double value) {
  char buf[63];
  snprintf(buf, sizeof buf, format ? format : "%f", value);
  return SetTextItemValue(note, item, buf, nameLen(buf), OS_TRANSLATE_NATIVE_TO_LMBCS);
}

// Writes the numbers of the set bits in rising order: 41 becomes "0;3;5". With no bit set the item
// holds one empty entry, which GetBitFieldItemValue reads back as 0.
STATUS SetBitFieldItemValue(NOTEHANDLE note, const char *item, int bits) {
  std::string list;
  bool first = true;
  for (unsigned n = 0; n < 32; n++) {
    if (!(static_cast<unsigned>(bits) & (1u << n))) continue;
    if (!first) list += ';';
    list += std::to_string(n);
    first = false;
  }
  return SetTextListItemValue(note, item, list.c_str(), static_cast<WORD>(list.size()), ';',
                              OS_TRANSLATE_NATIVE_TO_LMBCS);
}

STATUS SetTimeItemValue(NOTEHANDLE note, const char *item, const TIMEDATE *value) {
  if (!value) return ERR_BAD_PARAM;
  // The all-zero time stands for no time: the item is removed, and if there is none that counts as
  // success.
  if (value->Innards[0] == 0 && value->Innards[1] == 0) {
    if (!IsItemExist(note, item)) return NOERROR;
    return NSFItemDelete(note, item, nameLen(item));
  }
  return NSFItemSetTime(note, item, value);
}

STATUS DeleteItem(NOTEHANDLE note, const char *item) {
  // Here a missing item is an error, unlike in SetTimeItemValue; SetTextListItemValue turns it
  // back into success.
  if (!IsItemExist(note, item)) return ERR_ITEM_NOT_FOUND;
  return NSFItemDelete(note, item, nameLen(item));
}

STATUS OpenDatabase(const char *path, int flags, DBHANDLE *database) {
  if (!path || !database) return ERR_BAD_PARAM;
  // Bit 0 of flags asks for the database on the server of the product record; without it the path
  // goes to Notes as it stands.
  if (flags & 1) {
    char full[MAXPATH];
    std::string server = sessionServer();
    STATUS s = OSPathNetConstruct(nullptr, server.c_str(), path, full);
    if (s != NOERROR) return s;
    return NSFDbOpen(full, database);
  }
  return NSFDbOpen(path, database);
}

STATUS addIDProc(void *searchContext, SEARCH_MATCH *match, void *) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  SEARCH_MATCH m;
  memcpy(&m, match, sizeof m);
  // A search limited by time may also report notes that do not match the formula; these are passed
  // over.
  if (!(m.SERetFlags & SE_FMATCH)) return NOERROR;
  BOOL inserted = FALSE;
  STATUS s = IDInsert(ctx->table, m.ID.NoteID, &inserted);
  if (s != NOERROR) return s;
  // Counts distinct notes: an id already in the table is not inserted and not counted again.
  if (inserted) ctx->count++;
  return NOERROR;
}

namespace {
// IDEnumerate passes on a single pointer, so the procedure and its context travel together in this
// structure.
struct EnumArg {
  EN_DOCPROC procedure;
  EN_SearchContext *ctx;
};
STATUS LNPUBLIC enumProc(void *param, DWORD id) {
  EnumArg *a = static_cast<EnumArg *>(param);
  return a->procedure(a->ctx, id);
}
STATUS LNPUBLIC searchProc(void *param, SEARCH_MATCH *match, void *summary) {
  return addIDProc(param, match, summary);
}
}  // namespace

// Works in two steps: the search gathers the matching ids in a table, then the procedure is run
// for each id once the search is over. The procedure receives the search context, which carries
// the caller's own context. If it returns an error the enumeration stops and that status comes
// back with EN_NOTES_FAILURE added. No match gives EN_NO_DOCUMENT.
int processDocEx(void *context, EN_DOCPROC procedure, const char *path, const char *formula, TIMEDATE *since,
                 TIMEDATE *until, int flags) {
  if (!procedure || !formula) return static_cast<int>(EN_NOTES_FAILURE + ERR_BAD_PARAM);
  DBHANDLE db = NULLHANDLE;
  STATUS s = OpenDatabase(path, flags, &db);
  if (s != NOERROR) return static_cast<int>(EN_NOTES_FAILURE + s);
  FORMULAHANDLE hf = NULLHANDLE;
  WORD flen = 0, line = 0, col = 0, off = 0, elen = 0;
  STATUS cerr = 0;
  s = NSFFormulaCompile(nullptr, 0, formula, static_cast<WORD>(strlen(formula)), &hf, &flen, &cerr, &line, &col,
                        &off, &elen);
  if (s != NOERROR) {
    NSFDbClose(db);
    return static_cast<int>(EN_NOTES_FAILURE + s);
  }
  DHANDLE table = NULLHANDLE;
  s = IDCreateTable(sizeof(NOTEID), &table);
  if (s != NOERROR) {
    OSMemFree(hf);
    NSFDbClose(db);
    return static_cast<int>(EN_NOTES_FAILURE + s);
  }
  EN_SearchContext ctx = {db, table, 0, context};
  int result = 0;
  // A null since searches all documents. The time returned in until can serve as since in the next
  // call, so that it finds what changed in between.
  s = NSFSearch(db, hf, nullptr, SEARCH_SUMMARY, NOTE_CLASS_DOCUMENT, since, searchProc, &ctx, until);
  if (s != NOERROR) {
    result = static_cast<int>(EN_NOTES_FAILURE + s);
  } else if (ctx.count == 0) {
    result = EN_NO_DOCUMENT;
  } else {
    EnumArg arg = {procedure, &ctx};
    s = IDEnumerate(table, enumProc, &arg);
    if (s != NOERROR) result = static_cast<int>(EN_NOTES_FAILURE + s);
  }
  // Reached with or without a failed search, so table, formula and database are released on both
  // paths.
  IDDestroyTable(table);
  OSMemFree(hf);
  NSFDbClose(db);
  return result;
}

STATUS RunConsoleCommand(const char *command) {
  std::string server = sessionServer();
  DHANDLE reply = NULLHANDLE;
  STATUS s = NSFRemoteConsole(server.c_str(), command, &reply);
  // The reply text is not used, but its memory belongs to the caller of NSFRemoteConsole and has
  // to be freed.
  if (reply != NULLHANDLE) OSMemFree(reply);
  return s;
}

// The handle is stored only on success; after a failure the caller's variable is unchanged.
STATUS OpenMessageQueue(const char *name, unsigned long *queue) {
  if (!queue) return ERR_BAD_PARAM;
  MQHANDLE h = 0;
  STATUS s = MQOpen(name, 0, &h);
  if (s == NOERROR) *queue = h;
  return s;
}

int LoadResourceString(HMODULE module, WORD id, char *buffer, WORD size) {
  // Only the null module is served; any other gives 0, the same as no text, and leaves the buffer
  // untouched.
  if (module != nullptr || !buffer || size == 0) return 0;
  return OSLoadString(nullptr, id, buffer, size);
}

}  // extern "C"
