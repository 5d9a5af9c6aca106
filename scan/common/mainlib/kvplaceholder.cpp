// Placeholder names in message texts, replaced by their current values.
// The text is LMBCS: it is walked character by character so that a byte
// inside a multi-byte character is never taken for a '%'.
#include "kvplaceholder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvtext.h"

namespace {
// Expands percent-delimited names in a text buffer in place, using a table of slots that pairs
// each name with a heap copy of its current value. init_placeholder fills in the names and the
// character-set handle, and change_placeholder swaps single values. placeholder() then searches
// slot by slot with NLS_find_substr_charwise and splices each hit with replace_placeholder. The
// tables are shared by all callers, and until init_placeholder has run, placeholder() only copies
// the text.
char placeholders_ucase[KV_PLACEHOLDER_SLOTS][32];
char placeholders_lcase[KV_PLACEHOLDER_SLOTS][32];
// Owned malloc copies; a null entry is expanded as empty text.
char* replace_str[KV_PLACEHOLDER_SLOTS];
NLS_PINFO nlspinfo = nullptr;
// Outlives init_placeholder, which frees the replace_str entries and then sets slots 0 to 2 again
// from here.
std::string engineValues[3];

// Returns 0 only at the terminating NUL, so loops that step by it always advance. If 3 bytes are
// reported but p[2] is NUL, the result is 2.
size_t charSize(const char* p) {
  if (!*p) return 0;
  WORD n = NLS_char_size(reinterpret_cast<const BYTE*>(p), nlspinfo);
  if (n == 0) n = 1;
  // Never step over the terminating NUL of a damaged text.
  for (WORD i = 1; i < n; ++i)
    if (!p[i]) return i;
  return n;
}

char* findPercent(char* p) {
  while (*p) {
    size_t n = charSize(p);
    if (n == 1 && *p == '%') return p;
    p += n;
  }
  return nullptr;
}

// Appends characters of src to work (capacity cap bytes with its NUL) while they fit.
void appendChars(char* work, size_t cap, const char* src, bool all) {
  size_t w = std::strlen(work);
  while (*src) {
    size_t n = charSize(src);
    // A character goes in whole or not at all: with cap 10 and 8 bytes present, a 2-byte character
    // is left out, while a 1-byte one still fits before the NUL.
    if (!all && w + n > cap - 1) break;  // the work text stays below cap bytes with its NUL
    if (w + n + 1 > cap) break;
    std::memcpy(work + w, src, n);
    w += n;
    src += n;
  }
  work[w] = 0;
}
}  // namespace

STATUS init_placeholder(void) {
  nlspinfo = OSGetLMBCSCLS();
  for (int i = 0; i < KV_PLACEHOLDER_SLOTS; ++i) {
    std::memset(placeholders_ucase[i], 0, 32);
    std::memset(placeholders_lcase[i], 0, 32);
    std::free(replace_str[i]);
    replace_str[i] = nullptr;
  }
  // Names omit the leading percent, which the search has already found, but include the closing
  // one. Slot 10 therefore turns a doubled percent into a single one.
  static const struct {
    int slot;
    const char* upper;
    const char* lower;
  } names[] = {{0, "PATTERN%", "pattern%"}, {1, "ENGINE%", "engine%"}, {2, "OS%", "os%"},
               {3, "CAUSE%", "cause%"},     {10, "%", "%"}};
  for (const auto& n : names) {
    kvToLmbcs(n.upper, placeholders_ucase[n.slot], 31);
    kvToLmbcs(n.lower, placeholders_lcase[n.slot], 31);
  }
  replace_str[KV_PH_PERCENT] = static_cast<char*>(std::malloc(2));
  if (!replace_str[KV_PH_PERCENT]) return ERR_MEMORY;
  std::strcpy(replace_str[KV_PH_PERCENT], "%");
  for (int i = 0; i < 3; ++i)
    if (!engineValues[i].empty()) change_placeholder(i, engineValues[i].c_str());
  return NOERROR;
}

void kvSetEnginePlaceholders(const char* pattern, const char* engine, const char* os) {
  const char* v[3] = {pattern, engine, os};
  for (int i = 0; i < 3; ++i) {
    engineValues[i] = v[i] ? v[i] : "";
    change_placeholder(i, engineValues[i].c_str());
  }
}

// The copy is made before the old value is freed, so a failed allocation keeps the old value.
// ERR_MEMORY also reports a bad slot or a null value.
STATUS change_placeholder(int slot, const char* value) {
  if (slot < 0 || slot > 9 || !value) return ERR_MEMORY;
  char* copy = static_cast<char*>(std::malloc(std::strlen(value) + 1));
  if (!copy) return ERR_MEMORY;
  std::strcpy(copy, value);
  std::free(replace_str[slot]);
  replace_str[slot] = copy;
  return NOERROR;
}

char* NLS_find_substr_charwise(char* text, WORD, int slot) {
  if (!text || slot < 0 || slot > 10 || !placeholders_ucase[slot][0]) return nullptr;
  if (!nlspinfo) nlspinfo = OSGetLMBCSCLS();
  const char* up = placeholders_ucase[slot];
  const char* lo = placeholders_lcase[slot];
  size_t formBytes = std::strlen(up) + 1;
  char* p = text;
  while ((p = findPercent(p)) != nullptr) {
    char* after = p + 1;
    // Later percent signs have even less text after them, so the search can end here instead of
    // going on.
    if (std::strlen(after) + 1 < formBytes) return nullptr;
    // Each byte may match either form, so %Os% is found as well as %OS% and %os%.
    size_t i = 0;
    while (up[i] && (after[i] == up[i] || after[i] == lo[i])) ++i;
    if (!up[i]) return p;
    // Resume right after the failed percent, because the next one may open a name: in "%x%OS%" the
    // match starts at the second percent.
    p = after;
  }
  return nullptr;
}

// position must point at the leading percent inside buffer. The result is built in a separate
// block because the tail is still read from buffer.
STATUS replace_placeholder(char* position, int slot, char* buffer, WORD size) {
  if (size == 0) return NOERROR;
  char* work = static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1));
  if (!work) return ERR_MEMORY;
  size_t before = static_cast<size_t>(position - buffer);
  std::memcpy(work, buffer, before);
  work[before] = 0;
  const char* value = replace_str[slot] ? replace_str[slot] : "";
  if (std::strlen(value) + 1 + std::strlen(work) + 1 >= size) {
    // The value does not fit: the text is cut at the buffer size.
    appendChars(work, size, value, false);
  } else {
    appendChars(work, static_cast<size_t>(size) + 1, value, true);
    // Skips the percent and the name, 1 + 3 = 4 bytes for %OS%.
    const char* rest = position + 1 + std::strlen(placeholders_ucase[slot]);
    if (std::strlen(work) + 1 + std::strlen(rest) + 1 >= size)
      appendChars(work, size, rest, false);
    else
      appendChars(work, static_cast<size_t>(size) + 1, rest, true);
  }
  // The cleared buffer supplies the final NUL, since at most size - 1 bytes are copied back.
  std::memset(buffer, 0, size);
  std::memcpy(buffer, work, std::min<size_t>(std::strlen(work), static_cast<size_t>(size) - 1));
  std::free(work);
  return NOERROR;
}

void placeholder(const char* source, char* dest, WORD size) {
  if (!dest || size == 0) return;
  std::strncpy(dest, source ? source : "", size);
  dest[size - 1] = 0;
  if (!nlspinfo) return;
  int made = 0;
  bool again = true;
  // The limit of 80 replacements ends expansions that would never settle, such as an engine value
  // that itself contains %ENGINE%.
  while (again && made < 80) {
    again = false;
    for (int slot = 0; slot < KV_PLACEHOLDER_SLOTS && made < 80; ++slot) {
      char* pos = dest;
      while (made < 80) {
        char* p = NLS_find_substr_charwise(pos, 0, slot);
        if (!p) break;
        if (replace_placeholder(p, slot, dest, size) != NOERROR) {
          // Step past a placeholder that could not be replaced, or the same one would be found
          // again without end.
          pos = p + 1;
          continue;
        }
        ++made;
        again = true;
        // Continue at the start of the inserted value, so that names inside it are expanded too.
        pos = p;
      }
    }
  }
}
