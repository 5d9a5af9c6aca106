// Items of an open note: typed values, text lists, duplicates, block ids.
#include "internal.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>

using namespace notes;

namespace {

// MAXWORD as the length means the text ends at its NUL. The search stops at 0xFFFE bytes, so a
// measured length fits a WORD and cannot be MAXWORD itself. Null text counts as empty whatever len
// says.
WORD tlen(const char* t, WORD len) {
  if (!t) return 0;
  return len == MAXWORD ? static_cast<WORD>(strnlen(t, 0xFFFE)) : len;
}

// An item's id is its index in Note::items plus one, under the note's handle: index 0 becomes
// block 1, which leaves block 0 to mean no item. Deleting in this file only sets a flag, so the
// indexes, and the ids already handed out, do not shift.
BLOCKID item_bid(NOTEHANDLE h, int idx) {
  BLOCKID b;
  b.pool = h;
  b.block = static_cast<WORD>(idx + 1);
  return b;
}

// Asking for this id gives the item a memory block of its own if it still lies in the note's
// loaded bytes. Block 0 here is a byte offset, the value's type word, unlike the one-based index
// of an item id.
BLOCKID value_bid(Item& it) {
  BLOCKID b;
  b.pool = item_handle(it);
  b.block = 0;
  return b;
}

// Null outputs are skipped, which matters for `value`: a caller that wants only the type or length
// does not make item_handle create a block. The length includes the two bytes of the type word.
void fill(NOTEHANDLE h, Note* n, int idx, BLOCKID* item, WORD* type, BLOCKID* value, DWORD* len) {
  Item& it = n->items[idx];
  if (item) *item = item_bid(h, idx);
  if (type) *type = rd16(item_value(it));
  if (value) *value = value_bid(it);
  if (len) *len = it.len;
}

// Text list entries of a value (type word first); false when it is not text.
bool list_entries(const char* v, size_t len, std::vector<std::string_view>& out) {
  // The views point into v, so they last only as long as the value does. After a false return
  // `out` may still hold the entries before the damaged one, so it must not be used.
  out.clear();
  if (len < 2) return false;
  WORD type = rd16(v);
  // Plain text reads as a list of one entry, so callers need no case for it. An empty text still
  // gives one entry, of length 0.
  if (type == TYPE_TEXT) {
    out.emplace_back(v + 2, len - 2);
    return true;
  }
  if (type != TYPE_TEXT_LIST || len < 4) return false;
  WORD n = rd16(v + 2);
  // The texts start behind the type word, the count and one length word per entry. For "a" and
  // "bc", n is 2 and pos starts at 8; the entries lie at 8 and 9, and the value is 11 bytes long.
  size_t pos = 4 + static_cast<size_t>(n) * 2;
  if (pos > len) return false;
  for (WORD i = 0; i < n; ++i) {
    WORD l = rd16(v + 4 + i * 2);
    if (pos + l > len) return false;
    out.emplace_back(v + pos, l);
    pos += l;
  }
  return true;
}

// The inverse of list_entries. All lengths come before the first text, hence two passes. Count and
// lengths are stored as words, so the caller has to keep both within 0xFFFF.
std::string make_list(const std::vector<std::string_view>& e) {
  std::string v;
  put16(v, TYPE_TEXT_LIST);
  put16(v, static_cast<WORD>(e.size()));
  for (auto& s : e) put16(v, static_cast<WORD>(s.size()));
  for (auto& s : e) v.append(s);
  return v;
}

// The new block is made before the old one is let go, so when memory runs out the item keeps its
// value. Name, flags and index stay, so the item's id remains good, but a value id taken earlier
// names a block that is gone.
STATUS replace_value(Note* n, int idx, const std::string& v) {
  DHANDLE h = mem_new(v.data(), v.size());
  if (!h) return ERR_MEMORY;
  Item& it = n->items[idx];
  if (it.value) handle_take(it.value);
  it.value = h;
  // The value now lives in its block; the pointer into the note's loaded bytes would name the old
  // one.
  it.raw = nullptr;
  it.len = static_cast<DWORD>(v.size());
  return NOERROR;
}

// Passing i + 1 goes on behind each hit, so duplicates are flagged as well. Finding none is not an
// error here, which lets the setters use it on a note without the item.
void delete_all(Note* n, const char* name) {
  for (int i = note_find(n, name, 0); i >= 0; i = note_find(n, name, 0, i + 1)) n->items[i].deleted = true;
}

std::string fmt_number(double d) {
  char b[64];
  // Whole numbers below 1e15 print in full, others with up to 15 significant digits: 3.0 gives
  // "3", 0.1 gives "0.1" and 1e15 gives "1e+15". Infinities and NaN fail the first test and take
  // the second form.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
    std::snprintf(b, sizeof b, "%.0f", d);
  else
    std::snprintf(b, sizeof b, "%.15g", d);
  return b;
}

std::string fmt_time(const TIMEDATE& t) {
  char b[80];
  WORD l = 0;
  // A time that cannot be converted becomes empty text; in a range its separators still appear.
  if (ConvertTIMEDATEToText(nullptr, nullptr, &t, b, sizeof b, &l)) return std::string();
  return std::string(b, l);
}

// The entries of a number or time range (a count, then 8-byte entries), as
// text between separators; entries past the value's end are not read.
template <typename T, typename Format>
std::string range_text(const char* d, size_t dl, std::string_view sep, Format format) {
  static_assert(sizeof(T) == 8, "range entries are 8 bytes");
  if (dl < 4) return std::string();
  WORD n = rd16(d);
  std::string out;
  // Entries start 4 bytes in; the word after the count is skipped. The count is not relied on
  // alone: with n = 3 and dl = 20, the entries ending at 12 and 20 are read, and the third, ending
  // at 28, is left out.
  for (WORD i = 0; i < n && 4 + (i + 1) * 8u <= dl; ++i) {
    T x;
    // Copied rather than cast, since an entry behind these headers need not be aligned for T.
    std::memcpy(&x, d + 4 + i * 8, 8);
    if (i) out.append(sep);
    out += format(x);
  }
  return out;
}

}  // namespace

namespace notes {

// Damaged values and types not handled here give empty text, which a caller cannot tell from a
// value that is empty.
std::string value_to_text(const char* v, size_t len, std::string_view sep) {
  if (!v || len < 2) return std::string();
  WORD type = rd16(v);
  const char* d = v + 2;
  size_t dl = len - 2;
  std::vector<std::string_view> e;
  switch (type) {
    case TYPE_TEXT:
    case TYPE_RFC822_TEXT:
      return std::string(d, dl);
    case TYPE_TEXT_LIST: {
      // list_entries wants the whole value with its type word, so it gets v and len, not d and dl.
      if (!list_entries(v, len, e)) return std::string();
      std::string out;
      for (size_t i = 0; i < e.size(); ++i) {
        if (i) out.append(sep);
        out.append(e[i]);
      }
      return out;
    }
    case TYPE_NUMBER: {
      if (dl < 8) return std::string();
      double x;
      std::memcpy(&x, d, 8);
      return fmt_number(x);
    }
    case TYPE_NUMBER_RANGE:
      return range_text<double>(d, dl, sep, fmt_number);
    case TYPE_TIME: {
      if (dl < 8) return std::string();
      TIMEDATE t;
      std::memcpy(&t, d, 8);
      return fmt_time(t);
    }
    case TYPE_TIME_RANGE:
      return range_text<TIMEDATE>(d, dl, sep, fmt_time);
    case TYPE_COMPOSITE: {
      std::string out;
      if (composite_text(d, dl, "\r\n", 0xFFFF, false, out)) out.clear();  // damaged: nothing to read
      return out;
    }
    default:
      return std::string();
  }
}

}  // namespace notes

extern "C" {

STATUS NSFItemInfo(NOTEHANDLE hNote, const char* name, WORD namelen, BLOCKID* item, WORD* type, BLOCKID* value,
                   DWORD* len) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  int i = note_find(n, name, namelen);
  if (i < 0) return ERR_ITEM_NOT_FOUND;
  fill(hNote, n, i, item, type, value, len);
  return NOERROR;
}

STATUS NSFItemInfoNext(NOTEHANDLE hNote, BLOCKID prev, const char* name, WORD namelen, BLOCKID* item, WORD* type,
                       BLOCKID* value, DWORD* len) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  // Block 0 names no item, so there is no place to go on from. The first item of a walk comes from
  // NSFItemInfo.
  if (prev.block == 0) return ERR_BAD_PARAM;
  // The one-based id of prev is also the index just behind it: block 3 is index 2, and the search
  // starts at 3. Nothing is read from prev itself, so a walk may delete the item it stands on and
  // still go on.
  int i = note_find(n, name, namelen, prev.block);
  if (i < 0) return ERR_ITEM_NOT_FOUND;
  // Fault switch of the stand-in: a damaged item the next call would reach
  // (NOTESSIM_FAULT_ITEMINFONEXT=<status>), as a database damaged on disk gives.
  // With <status>@<n> only the n-th call in this process that reaches an item
  // fails (1 = the first).
  if (const char* f = std::getenv("NOTESSIM_FAULT_ITEMINFONEXT"); f && *f) {
    char* end = nullptr;
    long st = std::strtol(f, &end, 10);
    bool now = true;
    if (end && *end == '@') {
      static std::atomic<long> reached{0};
      // The counter is shared by all threads and moves only for calls that found an item, and only
      // while the "@" form is set. With "@2" the first such call passes, the second fails, and
      // later ones pass again.
      now = ++reached == std::strtol(end + 1, nullptr, 10);
    }
    // ERR_ITEM_NOT_FOUND is left out because a caller would take it for the normal end of the
    // walk. Values that do not fit a WORD are ignored too.
    if (now && st > 0 && st <= 0xFFFF && st != ERR_ITEM_NOT_FOUND) return static_cast<STATUS>(st);
  }
  fill(hNote, n, i, item, type, value, len);
  return NOERROR;
}

STATUS NSFItemInfoPrev(NOTEHANDLE hNote, BLOCKID cur, const char* name, WORD namelen, BLOCKID* item, WORD* type,
                       BLOCKID* value, DWORD* len) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  int found = -1;
  // note_find only searches forward, so this walks from the start and keeps the last hit before
  // cur. With hits at indexes 0, 2 and 5 and cur.block 6, it finds 0, then 2, and stops at 5,
  // which is cur itself; the result is index 2. For cur.block 0 or 1 the loop does not run and
  // nothing is found.
  for (int i = 0; i + 1 < static_cast<int>(cur.block) && i < static_cast<int>(n->items.size()); ++i) {
    int k = note_find(n, name, namelen, i);
    if (k < 0 || k + 1 >= static_cast<int>(cur.block)) break;
    found = k;
    i = k;
  }
  if (found < 0) return ERR_ITEM_NOT_FOUND;
  fill(hNote, n, found, item, type, value, len);
  return NOERROR;
}

STATUS NSFItemQueryEx(NOTEHANDLE hNote, BLOCKID bhItem, char* retName, WORD namesize, WORD* retNameLen,
                      WORD* retFlags, WORD* retType, BLOCKID* retValue, DWORD* retLen, BYTE* retSeq, BYTE* retDup) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  int i = static_cast<int>(bhItem.block) - 1;
  if (i < 0 || i >= static_cast<int>(n->items.size()) || n->items[i].deleted) return ERR_ITEM_NOT_FOUND;
  const Item& it = n->items[i];
  // The name is NUL terminated only where there is room: five characters in a buffer of five carry
  // no NUL. The length returned is that of the full name, so a larger value than namesize tells
  // that it was cut.
  if (retName && namesize) {
    size_t k = it.name.size() < namesize ? it.name.size() : namesize;
    std::memcpy(retName, it.name.data(), k);
    if (k < namesize) retName[k] = 0;
  }
  if (retNameLen) *retNameLen = static_cast<WORD>(it.name.size());
  if (retFlags) *retFlags = it.flags;
  fill(hNote, n, i, nullptr, retType, retValue, retLen);
  if (retSeq) *retSeq = 0;
  if (retDup) *retDup = 0;
  return NOERROR;
}

// There is no status to return: for a bad handle or a deleted item the outputs stay as the caller
// left them, so set them beforehand if that case can occur.
void NSFItemQuery(NOTEHANDLE hNote, BLOCKID bhItem, char* retName, WORD namesize, WORD* retNameLen, WORD* retFlags,
                  WORD* retType, BLOCKID* retValue, DWORD* retLen) {
  NSFItemQueryEx(hNote, bhItem, retName, namesize, retNameLen, retFlags, retType, retValue, retLen, nullptr, nullptr);
}

BOOL NSFItemIsPresent(NOTEHANDLE hNote, const char* name, WORD namelen) {
  Note* n = note_get(hNote);
  return n && note_find(n, name, namelen) >= 0;
}

// Adds an item even where the name exists, which is how duplicates arise. The value comes without
// its type word, which is put in front here; a namelen of 0 means a NUL-terminated name.
STATUS NSFItemAppend(NOTEHANDLE hNote, WORD flags, const char* name, WORD namelen, WORD type, const void* value,
                     DWORD len) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!name) return ERR_BAD_PARAM;
  if (len > 0 && !value) return ERR_BAD_PARAM;
  std::string v;
  v.reserve(len + 2);
  put16(v, type);
  if (len) v.append(static_cast<const char*>(value), len);
  return note_add_item(n, std::string_view(name, namelen ? namelen : std::strlen(name)), flags, v.data(), v.size());
}

// Unlike NSFItemAppend, the value in the block must already begin with its type word, and len
// counts it.
STATUS NSFItemAppendByBLOCKID(NOTEHANDLE hNote, WORD flags, const char* name, WORD namelen, BLOCKID bhValue,
                              DWORD len, BLOCKID* retItem) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  MemBlock* m = mem_get(bhValue.pool);
  if (!m || !name) return ERR_BAD_PARAM;
  // bhValue.block is a byte offset into the pool's block. The sum is made in 64 bits so that a
  // large len cannot wrap round and pass; an offset of 90 with len 20 is refused in a block of
  // 100.
  if (static_cast<uint64_t>(bhValue.block) + len > m->size || len < 2) return ERR_INVALID_ITEMLEN;
  BLOCKID b;
  STATUS s = note_add_item(n, std::string_view(name, namelen ? namelen : std::strlen(name)), flags,
                           m->data + bhValue.block, len, &b);
  if (!s && retItem) *retItem = item_bid(hNote, b.block - 1);
  return s;
}

STATUS NSFItemDelete(NOTEHANDLE hNote, const char* name, WORD namelen) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!name) return ERR_BAD_PARAM;
  int i = note_find(n, name, namelen);
  if (i < 0) return ERR_ITEM_NOT_FOUND;
  // Every item of the name goes, duplicates too.
  for (; i >= 0; i = note_find(n, name, namelen, i + 1)) n->items[i].deleted = true;
  return NOERROR;
}

// Only the item named goes; others of the same name stay. Deleting it a second time gives
// ERR_ITEM_NOT_FOUND.
STATUS NSFItemDeleteByBLOCKID(NOTEHANDLE hNote, BLOCKID bhItem) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  int i = static_cast<int>(bhItem.block) - 1;
  if (i < 0 || i >= static_cast<int>(n->items.size()) || n->items[i].deleted) return ERR_ITEM_NOT_FOUND;
  n->items[i].deleted = true;
  return NOERROR;
}

STATUS NSFItemSetTextSummary(NOTEHANDLE hNote, const char* name, const char* text, WORD len, BOOL summary) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!name) return ERR_BAD_PARAM;
  // The old items are only flagged, so text that points into one of them can still be copied
  // below. The new item gets an index of its own, and ids of the old ones do not lead to it.
  delete_all(n, name);
  WORD l = tlen(text, len);
  std::string v;
  put16(v, TYPE_TEXT);
  if (l) v.append(text, l);
  return note_add_item(n, name, summary ? ITEM_SUMMARY : 0, v.data(), v.size());
}

STATUS NSFItemSetText(NOTEHANDLE hNote, const char* name, const char* text, WORD len) {
  return NSFItemSetTextSummary(hNote, name, text, len, TRUE);
}

WORD NSFItemGetText(NOTEHANDLE hNote, const char* name, char* buf, WORD buflen) {
  // Cleared first, so that each early return leaves an empty string in the buffer.
  if (buf && buflen) buf[0] = 0;
  Note* n = note_get(hNote);
  if (!n || !name) return 0;
  int i = note_find(n, name, 0);
  if (i < 0) return 0;
  const Item& it = n->items[i];
  std::vector<std::string_view> e;
  // Of a text list only the first entry is returned. A result of 0 can mean no item, a value that
  // is not text, or an empty text.
  if (!list_entries(item_value(it), it.len, e) || e.empty()) return 0;
  return copy_out(e[0], buf, buflen);
}

// Items of the same name are not removed here. Null text makes a list with one empty entry, not a
// list with none.
STATUS NSFItemCreateTextList(NOTEHANDLE hNote, const char* name, const char* text, WORD len) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!name) return ERR_BAD_PARAM;
  WORD l = tlen(text, len);
  std::vector<std::string_view> e{std::string_view(text ? text : "", l)};
  std::string v = make_list(e);
  return note_add_item(n, name, ITEM_SUMMARY, v.data(), v.size());
}

STATUS NSFItemAppendTextList(NOTEHANDLE hNote, const char* name, const char* text, WORD len, BOOL dups) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!name) return ERR_BAD_PARAM;
  int i = note_find(n, name, 0);
  if (i < 0) return NSFItemCreateTextList(hNote, name, text, len);
  WORD l = tlen(text, len);
  std::string_view add(text ? text : "", l);
  const Item& it = n->items[i];
  std::vector<std::string_view> e;
  if (!list_entries(item_value(it), it.len, e)) return ERR_NOT_TEXT;
  // Duplicates are compared byte by byte, so "A" and "a" are two entries. This comes before the
  // size checks: adding an entry that is already there succeeds even when the list is full.
  if (!dups)
    for (auto& s : e)
      if (s == add) return NOERROR;
  if (e.size() >= 0xFFFE) return ERR_INVALID_ITEMLEN;
  e.push_back(add);
  // The views in e point into the item's present value, so the new list must be built before
  // replace_value frees that value. A plain text item turns into a text list here.
  std::string v = make_list(e);
  if (v.size() > 0xFFFFFu) return ERR_INVALID_ITEMLEN;
  return replace_value(n, i, v);
}

WORD NSFItemGetTextListEntries(NOTEHANDLE hNote, const char* name) {
  Note* n = note_get(hNote);
  if (!n || !name) return 0;
  int i = note_find(n, name, 0);
  if (i < 0) return 0;
  const Item& it = n->items[i];
  const char* v = item_value(it);
  if (rd16(v) == TYPE_TEXT) return 1;
  std::vector<std::string_view> e;
  if (!list_entries(v, it.len, e)) return 0;
  return static_cast<WORD>(e.size());
}

// pos counts from 0. An empty entry and a position past the end both return 0;
// NSFItemGetTextListEntries tells them apart.
WORD NSFItemGetTextListEntry(NOTEHANDLE hNote, const char* name, WORD pos, char* buf, WORD buflen) {
  if (buf && buflen) buf[0] = 0;
  Note* n = note_get(hNote);
  if (!n || !name) return 0;
  int i = note_find(n, name, 0);
  if (i < 0) return 0;
  const Item& it = n->items[i];
  std::vector<std::string_view> e;
  if (!list_entries(item_value(it), it.len, e) || pos >= e.size()) return 0;
  return copy_out(e[pos], buf, buflen);
}

BOOL NSFItemTextEqual(NOTEHANDLE hNote, const char* name, const char* text, WORD len, BOOL cs) {
  // The largest length a WORD can give, so the text is not cut by the buffer; it takes 64 KB of
  // the calling thread's stack. An item that is missing or not text compares as empty text.
  char buf[65535];
  WORD l = NSFItemGetText(hNote, name, buf, sizeof buf);
  return IntlTextCompare(buf, l, text, tlen(text, len), cs ? INTL_CASE_SENSITIVE : 0) == 0;
}

namespace {

// Numbers and times are both 8-byte values behind their type word; a range
// of one holds its count in the next word and the first value after it.
STATUS set8(NOTEHANDLE hNote, const char* name, WORD type, const void* value) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!name || !value) return ERR_BAD_PARAM;
  // Only after the null checks, so a call with a bad parameter leaves the old item in place.
  delete_all(n, name);
  std::string v;
  put16(v, type);
  v.append(static_cast<const char*>(value), 8);
  return note_add_item(n, name, ITEM_SUMMARY, v.data(), v.size());
}

BOOL get8(NOTEHANDLE hNote, const char* name, WORD type, WORD rangeType, void* ret) {
  Note* n = note_get(hNote);
  if (!n || !name) return FALSE;
  int i = note_find(n, name, 0);
  if (i < 0) return FALSE;
  const Item& it = n->items[i];
  const char* v = item_value(it);
  WORD t = rd16(v);
  // A single value follows its type word at 2; in a range the first one lies at 6, so a range
  // needs at least 14 bytes. Offset 0 marks any other type: text is not converted, even when it
  // spells a number.
  size_t off = t == type ? 2 : (t == rangeType ? 6 : 0);
  if (off == 0 || it.len < off + 8) return FALSE;
  // An empty range may still have bytes behind its header; they are not a value.
  if (t == rangeType && rd16(v + 2) == 0) return FALSE;
  if (ret) std::memcpy(ret, v + off, 8);
  return TRUE;
}

}  // namespace

STATUS NSFItemSetNumber(NOTEHANDLE hNote, const char* name, const NUMBER* num) {
  return set8(hNote, name, TYPE_NUMBER, num);
}

BOOL NSFItemGetNumber(NOTEHANDLE hNote, const char* name, NUMBER* ret) {
  return get8(hNote, name, TYPE_NUMBER, TYPE_NUMBER_RANGE, ret);
}

long NSFItemGetLong(NOTEHANDLE hNote, const char* name, long def) {
  NUMBER d;
  // d is set only when the item was read, so the order of the tests matters. NaN has to be caught
  // here, as it would pass both range comparisons below.
  if (!NSFItemGetNumber(hNote, name, &d) || !std::isfinite(d)) return def;
  // The limits are those of 32 bits even where long is wider. Inside them the fraction is cut
  // towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (d > 2147483647.0 || d < -2147483648.0) return def;
  return static_cast<long>(d);
}

STATUS NSFItemSetTime(NOTEHANDLE hNote, const char* name, const TIMEDATE* t) {
  return set8(hNote, name, TYPE_TIME, t);
}

BOOL NSFItemGetTime(NOTEHANDLE hNote, const char* name, TIMEDATE* ret) {
  return get8(hNote, name, TYPE_TIME, TYPE_TIME_RANGE, ret);
}

WORD NSFItemConvertToText(NOTEHANDLE hNote, const char* name, char* buf, WORD buflen, char sep) {
  if (buf && buflen) buf[0] = 0;
  Note* n = note_get(hNote);
  if (!n || !name) return 0;
  int i = note_find(n, name, 0);
  if (i < 0) return 0;
  const Item& it = n->items[i];
  std::string s = value_to_text(item_value(it), it.len, std::string_view(&sep, 1));
  return copy_out(s, buf, buflen);
}

WORD NSFItemConvertValueToText(WORD type, BLOCKID bhValue, DWORD len, char* buf, WORD buflen, char sep) {
  if (buf && buflen) buf[0] = 0;
  MemBlock* m = mem_get(bhValue.pool);
  if (!m || static_cast<uint64_t>(bhValue.block) + len > m->size || len < 2) return 0;
  const char* v = m->data + bhValue.block;
  // The caller's type must agree with the type word stored in the block, else nothing is
  // converted.
  if (rd16(v) != type) return 0;
  return copy_out(value_to_text(v, len, std::string_view(&sep, 1)), buf, buflen);
}

STATUS NSFItemScan(NOTEHANDLE hNote, NSFITEMSCANPROC routine, void* param) {
  Note* n = note_get(hNote);
  if (!n) return ERR_INVALID_HANDLE;
  if (!routine) return ERR_BAD_PARAM;
  // The size is read again on each turn, so items the routine appends are visited too.
  for (size_t i = 0; i < n->items.size(); ++i) {
    Item& it = n->items[i];
    if (it.deleted) continue;
    // The routine gets the value in a block of its own, as every reader of
    // a block pointer expects.
    MemBlock* m = mem_get(item_handle(it));
    if (!m) continue;
    // A copy, since the routine may add items and so move the vector that holds the name.
    std::string name = it.name;
    STATUS s = routine(0, it.flags, name.data(), static_cast<WORD>(name.size()), m->data, it.len, param);
    if (s) return s;
    // The routine may have closed the note, so the handle is looked up again before its items are
    // touched.
    n = note_get(hNote);
    if (!n) return ERR_INVALID_HANDLE;
  }
  return NOERROR;
}

// ---- text lists in memory ----

STATUS ListAllocate(WORD entries, WORD textsize, BOOL prefix, DHANDLE* ret, void** retp, WORD* retsize) {
  if (!ret) return ERR_BAD_PARAM;
  // With the prefix, 2 entries and 3 bytes of text take 2 + 2 + 4 + 3 = 11 bytes. The total must
  // fit the WORD returned in retsize.
  size_t size = (prefix ? 2 : 0) + 2 + static_cast<size_t>(entries) * 2 + textsize;
  if (size > 0xFFFF) return ERR_INVALID_ITEMLEN;
  DHANDLE h;
  STATUS s = OSMemAlloc(0, static_cast<DWORD>(size), &h);
  if (s) return s;
  char* p = static_cast<char*>(OSLockObject(h));
  size_t off = 0;
  if (prefix) {
    wr16(p, TYPE_TEXT_LIST);
    off = 2;
  }
  wr16(p + off, entries);
  *ret = h;
  // A caller that asks for the pointer gets the block still locked and has to unlock it.
  if (retp) *retp = p;
  else OSUnlockObject(h);
  if (retsize) *retsize = static_cast<WORD>(size);
  return NOERROR;
}

// *pListSize is the number of bytes in use, read on entry and updated on success. An entry equal
// to the count appends.
STATUS ListAddEntry(DHANDLE hList, BOOL prefix, WORD* pListSize, WORD entry, const char* text, WORD textsize) {
  MemBlock* m = mem_get(hList);
  if (!m || !pListSize) return ERR_BAD_PARAM;
  size_t off = prefix ? 2 : 0;
  if (m->size < off + 2) return ERR_BAD_PARAM;
  WORD count = rd16(m->data + off);
  if (entry > count) return ERR_BAD_PARAM;
  // Rebuild: entries as they are, with the new one at its place.
  std::vector<std::string> e;
  size_t pos = off + 2 + static_cast<size_t>(count) * 2;
  std::vector<WORD> lens(count);
  for (WORD i = 0; i < count; ++i) lens[i] = rd16(m->data + off + 2 + i * 2);
  // An allocated list's entries start empty; only the filled ones count.
  size_t used = *pListSize;
  for (WORD i = 0; i < count; ++i) {
    if (pos + lens[i] > used) break;
    // Copied, not viewed: the rebuilt list is written over the same block, which may also move
    // when it grows.
    e.emplace_back(m->data + pos, lens[i]);
    pos += lens[i];
  }
  if (entry > e.size()) entry = static_cast<WORD>(e.size());
  // textsize is taken as it stands; MAXWORD does not mean NUL terminated here as it does in the
  // item calls.
  e.insert(e.begin() + entry, std::string(text ? text : "", text ? textsize : 0));
  std::string v;
  if (prefix) put16(v, TYPE_TEXT_LIST);
  put16(v, static_cast<WORD>(e.size() > count ? e.size() : count));
  WORD total = e.size() > count ? static_cast<WORD>(e.size()) : count;
  for (WORD i = 0; i < total; ++i) put16(v, i < e.size() ? static_cast<WORD>(e[i].size()) : 0);
  for (auto& s : e) v += s;
  // Checked before the block is touched, so a list that would grow too long stays as it was.
  if (v.size() > 0xFFFF) return ERR_INVALID_ITEMLEN;
  if (v.size() > m->size) {
    STATUS s = OSMemRealloc(hList, static_cast<DWORD>(v.size()));
    if (s) return s;
    // Looked up again because growing the block may have changed where its data lies.
    m = mem_get(hList);
  }
  std::memcpy(m->data, v.data(), v.size());
  *pListSize = static_cast<WORD>(v.size());
  return NOERROR;
}

// The text returned lies inside the list: it has no NUL of its own and lasts only as long as the
// list's memory. There is no size to check against, so pList must be a complete list, and prefix
// must say whether it starts with a type word.
STATUS ListGetText(const void* pList, BOOL prefix, WORD entry, char** retText, WORD* retLen) {
  if (!pList) return ERR_BAD_PARAM;
  const char* p = static_cast<const char*>(pList) + (prefix ? 2 : 0);
  WORD count = rd16(p);
  if (entry >= count) return ERR_BAD_PARAM;
  size_t pos = 2 + static_cast<size_t>(count) * 2;
  // Adds up the lengths of the entries before it. For "a" and "bc" without prefix the texts start
  // at 6, so entry 1 lies at 7.
  for (WORD i = 0; i < entry; ++i) pos += rd16(p + 2 + i * 2);
  if (retText) *retText = const_cast<char*>(p + pos);
  if (retLen) *retLen = rd16(p + 2 + entry * 2);
  return NOERROR;
}

// With the wrong prefix another word would be read as the count.
WORD ListGetNumEntries(const void* vList, BOOL prefix) {
  if (!vList) return 0;
  return rd16(static_cast<const char*>(vList) + (prefix ? 2 : 0));
}

}  // extern "C"
