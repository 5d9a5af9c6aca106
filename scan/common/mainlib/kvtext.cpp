/*
 * Copies and cuts strings within a given buffer size, translates text between LMBCS and the native
 * character set, and reads text items of notes. Both directions of translation go through one
 * function that keeps the 16-bit lengths of OSTranslate in range and terminates the result. Items
 * are read into a buffer of the largest size first and cut afterwards, at a character boundary
 * where the caller has a fixed buffer.
 */
#include "kvtext.h"

#include <cstring>
#include <vector>

// A null src counts as empty. The cut is made by bytes, so "abcdef" with size 4 becomes "abc";
// kvCopyWhole is the one that respects multi-byte characters.
void kvCopy(char* dest, const char* src, size_t size) {
  if (!dest || size == 0) return;
  if (!src) src = "";
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dest, src, n);
  dest[n] = 0;
}

int kvAppend(char* dest, const char* src, size_t size) {
  size_t have = std::strlen(dest), add = std::strlen(src);
  // All or nothing, with size being the whole of dest: 5 bytes there and 4 to add need 10 with the
  // terminator, and with size 9 dest stays as it was and 0 is returned.
  if (have + add + 1 > size) return 0;
  std::memcpy(dest + have, src, add + 1);
  return 1;
}

static void translate(WORD mode, const char* in, char* dest, size_t size) {
  if (!dest || size == 0) return;
  if (!in) in = "";
  size_t inLen = std::strlen(in);
  // OSTranslate takes a WORD, and without this limit a length of 0x10000 would become 0 in the
  // cast.
  if (inLen > 0xFFFE) inLen = 0xFFFE;
  WORD cap = static_cast<WORD>(size > 0xFFFF ? 0xFFFF : size);
  WORD n = OSTranslate(mode, in, static_cast<WORD>(inLen), dest, cap);
  // A result that fills the buffer leaves no place for the terminator, so its last byte is given
  // up.
  if (n >= size) n = static_cast<WORD>(size - 1);
  dest[n] = 0;
}

void kvToNative(const char* lmbcs, char* dest, size_t size) {
  // Translated in place, the output could overwrite input not yet read, so the input is copied
  // first, which limits it to 4095 bytes in this case.
  if (lmbcs == dest) {
    char tmp[4096];
    kvCopy(tmp, lmbcs, sizeof tmp);
    translate(OS_TRANSLATE_LMBCS_TO_NATIVE, tmp, dest, size);
    return;
  }
  translate(OS_TRANSLATE_LMBCS_TO_NATIVE, lmbcs, dest, size);
}

void kvToLmbcs(const char* native, char* dest, size_t size) {
  if (native == dest) {
    char tmp[4096];
    kvCopy(tmp, native, sizeof tmp);
    translate(OS_TRANSLATE_NATIVE_TO_LMBCS, tmp, dest, size);
    return;
  }
  translate(OS_TRANSLATE_NATIVE_TO_LMBCS, native, dest, size);
}

void kvErrorText(STATUS status, char* dest, size_t size) {
  if (!dest || size == 0) return;
  dest[0] = 0;
  WORD cap = static_cast<WORD>(size > 0xFFFF ? 0xFFFF : size);
  OSLoadString(nullptr, ERR(status), dest, cap);
  dest[size - 1] = 0;
}

void kvDataDirectory(char* dest, size_t size) {
  char raw[MAXPATH + 1] = {0};
  OSGetDataDirectory(raw);
  raw[MAXPATH] = 0;
  kvToNative(raw, dest, size);
  // Trailing slashes go, so that callers can add "/name"; the test n > 1 keeps a lone "/".
  size_t n = std::strlen(dest);
  while (n > 1 && dest[n - 1] == '/') dest[--n] = 0;
}

int kvItemExists(NOTEHANDLE hNote, const char* item) {
  BLOCKID bItem, bValue;
  WORD type = 0;
  DWORD len = 0;
  return NSFItemInfo(hNote, item, static_cast<WORD>(std::strlen(item)), &bItem, &type, &bValue, &len) == NOERROR;
}

void kvCopyWhole(char* dest, const char* src, size_t size) {
  if (!dest || size == 0) return;
  if (!src) src = "";
  size_t n = std::strlen(src), used = 0;
  NLS_PINFO cls = OSGetLMBCSCLS();
  while (used < n) {
    size_t k = NLS_char_size(reinterpret_cast<const BYTE*>(src + used), cls);
    // A size of 0 would keep the loop on the same byte forever.
    if (k == 0) k = 1;
    // Stops before a character that does not fit whole: with size 4 and two-byte characters, one
    // is kept and not one and a half. A last character whose bytes run past the end of src is left
    // out too.
    if (used + k > n || used + k > size - 1) break;
    used += k;
  }
  std::memcpy(dest, src, used);
  dest[used] = 0;
}

namespace {
// A text item's largest value and its end.
constexpr size_t kItemTextMax = 0xFFFF;
}  // namespace

std::string kvItemText(NOTEHANDLE hNote, const char* item) {
  std::vector<char> all(kItemTextMax);
  WORD n = NSFItemGetText(hNote, item, all.data(), static_cast<WORD>(all.size()));
  // The length is limited to the buffer, and the text ends at the first zero byte within it.
  return std::string(all.data(), strnlen(all.data(), n < all.size() ? n : all.size()));
}

std::vector<std::string> kvItemEntries(NOTEHANDLE hNote, const char* item) {
  std::vector<std::string> out;
  const WORD count = NSFItemGetTextListEntries(hNote, item);
  std::vector<char> buf(kItemTextMax);
  for (WORD i = 0; i < count; ++i) {
    WORD n = NSFItemGetTextListEntry(hNote, item, i, buf.data(), static_cast<WORD>(buf.size() - 1));
    out.emplace_back(buf.data(), strnlen(buf.data(), n < buf.size() - 1 ? n : buf.size() - 1));
  }
  return out;
}

WORD kvItemTextWhole(NOTEHANDLE hNote, const char* item, char* dest, WORD size) {
  if (!dest || size == 0) return 0;
  // Read whole, so that the size of the character at the cut is known.
  kvCopyWhole(dest, kvItemText(hNote, item).c_str(), size);
  return static_cast<WORD>(std::strlen(dest));
}
