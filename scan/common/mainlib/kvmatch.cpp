// The wildcard matcher for names, addresses, subjects and file patterns over
// LMBCS text: "*" any run of bytes, "?" one byte, letters without case, LMBCS
// multibyte characters compared whole. Iterative, so hostile subjects cannot
// make it exponential.
#include <cctype>
#include <cstring>
#include <vector>

#include "kvrules.h"

#ifdef LMBCSCharSizeBytes
#undef LMBCSCharSizeBytes
#endif

namespace {

const unsigned char nLMBCSGroupSize[32] = {1, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 1, 2, 2,
                                           3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2};

bool IsLMBCSMultibyteGroup(unsigned char b) { return b >= 0x10 && b <= 0x17; }

bool IsLMBCSLeadbyte(unsigned char b, unsigned char group) {
  if (b < 0x80) return false;
  switch (group) {
    case 0x10:
      return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 0x11:
    case 0x12:
    case 0x13:
      return b >= 0x81 && b <= 0xFE;
    default:
      return true;
  }
}

int LMBCSCharSizeBytes(unsigned char b, unsigned char group) {
  if (b < 0x20) return nLMBCSGroupSize[b];
  if (b < 0x80) return 1;
  return IsLMBCSMultibyteGroup(group) && IsLMBCSLeadbyte(b, group) ? 2 : 1;
}

}  // namespace

size_t LMBCSCharLength(const unsigned char* s, size_t avail) {
  if (!avail || s[0] >= 0x20) return 1;
  size_t n = nLMBCSGroupSize[s[0]];
  if (n == 3 && avail >= 2 && s[0] <= 0x13 && !IsLMBCSLeadbyte(s[1], s[0])) n = 2;
  return n;
}

namespace {

// Bytes of the multibyte character that starts with the group byte at s,
// never past the text's end.
size_t groupCharLength(const unsigned char* s) {
  if (!s[1]) return 1;
  size_t n = 1 + static_cast<size_t>(LMBCSCharSizeBytes(s[1], s[0]));
  for (size_t i = 1; i < n; ++i)
    if (!s[i]) return i;
  return n;
}

// Every pattern step consumes as many text bytes as pattern bytes (a
// multibyte character only matches the same character), so a segment between
// two stars that matches earliest also ends earliest: only the last star
// ever needs to move on, which keeps the match within text x pattern steps.
struct Matcher {
  const unsigned char* upper;
  const unsigned char* t;
  const unsigned char* p;

  // Bytes consumed when the text at ti matches the pattern character at pi, or 0.
  size_t step(size_t ti, size_t pi) const {
    unsigned char pc = p[pi], tc = t[ti];
    if (pc == '?') return 1;
    if (upper[tc] != upper[pc]) return 0;
    bool tg = IsLMBCSMultibyteGroup(tc), pg = IsLMBCSMultibyteGroup(pc);
    if (tg && pg) {
      size_t tl = groupCharLength(t + ti), pl = groupCharLength(p + pi);
      if (tl != pl || std::memcmp(t + ti, p + pi, tl) != 0) return 0;
      return tl;
    }
    return tg || pg ? 0 : 1;
  }

  bool solve() const {
    const size_t npos = static_cast<size_t>(-1);
    size_t ti = 0, pi = 0, starP = npos, starT = 0;
    while (t[ti]) {
      if (p[pi] == '*') {
        starP = pi++;
        starT = ti;
        continue;
      }
      size_t k = p[pi] ? step(ti, pi) : 0;
      if (k) {
        ti += k;
        pi += k;
        continue;
      }
      if (starP == npos) return false;
      ti = ++starT;
      pi = starP + 1;
    }
    while (p[pi] == '*') ++pi;
    return !p[pi];
  }
};

}  // namespace

unsigned char blocktoupper(unsigned char c) {
  if (c == 0) return c;
  BYTE b[4] = {c, 0, 0, 0};  // the character routines may look past a lead byte
  if (!NLS_isalpha(b, OSGetLMBCSCLS())) return c;
  if (c < 0x80) return static_cast<unsigned char>(std::toupper(c));
  char nat[8] = {0};
  char in[2] = {static_cast<char>(c), 0};
  WORD n = OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, in, 1, nat, sizeof nat - 1);
  if (n != 1) {
    // A native character set of several bytes a letter (UTF-8) has no
    // toupper of its own: the letter is upper-cased in LMBCS instead.
    char up[8] = {0};
    n = OSTranslate(OS_TRANSLATE_LOWER_TO_UPPER, in, 1, up, sizeof up - 1);
    return n == 1 ? static_cast<unsigned char>(up[0]) : c;
  }
  unsigned char u = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(nat[0])));
  char back[8] = {0};
  char un[2] = {static_cast<char>(u), 0};
  n = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, un, 1, back, sizeof back - 1);
  return n == 1 ? static_cast<unsigned char>(back[0]) : c;
}

int match(const char* text, const char* pattern) {
  if (!text) text = "";
  if (!pattern) pattern = "";
  // The upper-case form of every byte, worked out once.
  static const std::vector<unsigned char> upper = [] {
    std::vector<unsigned char> u(256);
    for (int c = 0; c < 256; ++c) u[static_cast<size_t>(c)] = blocktoupper(static_cast<unsigned char>(c));
    return u;
  }();
  Matcher m;
  m.upper = upper.data();
  m.t = reinterpret_cast<const unsigned char*>(text);
  m.p = reinterpret_cast<const unsigned char*>(pattern);
  return m.solve() ? -1 : 0;
}
