// String helpers with truncation reports, and the double-byte rules of the
// current code page.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "vxupdate_kit.h"

namespace {
unsigned s_chartype = 0;

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
int fold(signed char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
}  // namespace

unsigned GetCurrentCharType() { return s_chartype; }
void SetCurrentCharType(unsigned codePage) { s_chartype = codePage; }

bool IsLeadingByteOfDBC(unsigned char c) {
  switch (s_chartype) {
    case 932:
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950:
      return c >= 0x81 && c <= 0xFE;
    default:
      return false;
  }
}

bool IsTrailingByteOfDBC(const char *text, const char *position) {
  if (!text || !position || position < text || s_chartype == 0) return false;
  if (static_cast<unsigned char>(*position) < 0x40) return false;
  size_t length = strlen(text), consumed = 0;
  const char *q = text;
  while (consumed < length) {
    if (q == position) return false;
    if (IsLeadingByteOfDBC(static_cast<unsigned char>(*q))) {
      if (q + 1 == position) return true;
      q += 2;
      consumed += 2;
    } else {
      q += 1;
      consumed += 1;
    }
  }
  return false;
}

int Str_Comp(const char *a, const char *b, bool caseSensitive) {
  size_t i = 0;
  for (; a[i] && b[i]; i++) {
    signed char x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
    if (x == y) continue;
    if (caseSensitive) break;
    if (fold(x) == fold(y) && ((x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z'))) continue;
    break;
  }
  signed char x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
  return caseSensitive ? x - y : fold(x) - fold(y);
}

bool Str_Equal(const char *a, const char *b, bool caseSensitive) { return Str_Comp(a, b, caseSensitive) == 0; }

void Str_TrimAll(std::string &s) {
  size_t first = 0;
  while (first < s.size() && isSpace(s[first])) first++;
  if (first == s.size()) {
    s.clear();
    return;
  }
  size_t last = s.size() - 1;
  while (isSpace(s[last])) last--;
  s = s.substr(first, last - first + 1);
}

void Str_TrimAll(char *s) {
  size_t len = strlen(s);
  if (len == 0) return;
  size_t first = 0;
  while (first < len && isSpace(s[first])) first++;
  if (first == len) {
    memset(s, 0, len);
    return;
  }
  size_t last = len - 1;
  while (isSpace(s[last])) last--;
  std::string keep(s + first, last - first + 1);
  memset(s, 0, len);
  memcpy(s, keep.data(), keep.size());
}

void Str_ToUpper(char *s) {
  if (!s) return;
  for (; *s; s++) *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
}

extern "C" char *Strncpy(char *dst, const char *src, unsigned n) {
  dst[n - 1] = 0;
  strncpy(dst, src, n);
  return dst[n - 1] ? nullptr : dst;
}

extern "C" char *Strncat(char *dst, const char *src, unsigned n) {
  size_t have = strlen(dst);
  if (have + 1 >= n) return nullptr;
  size_t add = strlen(src);
  if (have + add + 1 <= n) {
    memcpy(dst + have, src, add + 1);
    return dst;
  }
  // As much as fits, no terminator: nothing at or beyond byte n.
  memcpy(dst + have, src, n - have);
  return nullptr;
}

extern "C" int Vsnprintf(char *buf, unsigned n, const char *format, va_list ap) {
  int r = vsnprintf(buf, n, format, ap);
  if (r <= 0 || static_cast<unsigned>(r) >= n) return 0;
  return r;
}

extern "C" int Snprintf(char *buf, unsigned n, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = Vsnprintf(buf, n, format, ap);
  va_end(ap);
  return r;
}
