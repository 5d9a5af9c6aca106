// The wildcard matcher for names, addresses, subjects and file patterns over
// LMBCS text: "*" any run of bytes, "?" one byte, letters without case, LMBCS
// multibyte characters compared whole. Backtracking over the stars is driven
// by an explicit stack and a table of star positions already known to fail,
// so hostile subjects cannot make it exponential.
#include <cctype>
#include <cstring>
#include <unordered_set>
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

// Bytes of the multibyte character that starts with the group byte at s,
// never past the text's end.
size_t groupCharLength(const unsigned char* s) {
  if (!s[1]) return 1;
  size_t n = 1 + static_cast<size_t>(LMBCSCharSizeBytes(s[1], s[0]));
  for (size_t i = 1; i < n; ++i)
    if (!s[i]) return i;
  return n;
}

struct Matcher {
  const unsigned char* upper;
  const unsigned char* t;
  const unsigned char* p;
  size_t n;  // text length
  std::vector<size_t> starIndex;  // pattern position -> star number
  size_t stars = 0;
  std::vector<bool> failed;       // star number x text position
  std::unordered_set<unsigned long long> failedBig;
  bool big = false;

  bool isFailed(size_t ti, size_t pi) const {
    size_t k = starIndex[pi];
    if (big) return failedBig.count((static_cast<unsigned long long>(k) << 40) | ti) != 0;
    return failed[k * (n + 1) + ti];
  }
  void setFailed(size_t ti, size_t pi) {
    size_t k = starIndex[pi];
    if (big)
      failedBig.insert((static_cast<unsigned long long>(k) << 40) | ti);
    else
      failed[k * (n + 1) + ti] = true;
  }

  // Rule for an exhausted text or pattern.
  bool terminal(size_t ti, size_t pi) const {
    if (!p[pi]) return !t[ti];
    if (p[pi] != '*') return false;
    for (size_t i = pi; p[i]; ++i)
      if (p[i] != '*') return false;
    return !t[ti];
  }

  enum Kind { kTrue, kFalse, kStar };
  // Steps from (ti, pi) until the outcome is decided or a star with more
  // pattern after it is reached (then ti, pi name that star state).
  Kind run(size_t& ti, size_t& pi) const {
    for (;;) {
      if (!t[ti] || !p[pi]) return terminal(ti, pi) ? kTrue : kFalse;
      unsigned char pc = p[pi];
      if (pc == '*') {
        if (!p[pi + 1]) return kTrue;
        return kStar;
      }
      if (pc == '?') {
        ++ti;
        ++pi;
        continue;
      }
      unsigned char tc = t[ti];
      if (upper[tc] != upper[pc]) return kFalse;
      bool tg = IsLMBCSMultibyteGroup(tc), pg = IsLMBCSMultibyteGroup(pc);
      if (tg && pg) {
        size_t tl = groupCharLength(t + ti), pl = groupCharLength(p + pi);
        if (tl != pl || std::memcmp(t + ti, p + pi, tl) != 0) return kFalse;
        ti += tl;
        pi += pl;
      } else if (tg || pg) {
        return kFalse;
      } else {
        ++ti;
        ++pi;
      }
    }
  }

  // A star state (t, p) fails when the rest after the star fails at t and
  // the state (t + 1, p) fails; a frame walks that chain and, when it gives
  // up, marks every state of it, so no state is tried twice.
  bool solve() {
    struct Frame {
      size_t pi;     // the star
      size_t start;  // first text position of the chain
      size_t cur;    // text position being tried
    };
    std::vector<Frame> stack;
    size_t ti = 0, pi = 0;
    Kind k = run(ti, pi);
    for (;;) {
      if (k == kTrue) return true;
      if (k == kStar && !isFailed(ti, pi)) {
        stack.push_back(Frame{pi, ti, ti});
        pi = pi + 1;
        k = run(ti, pi);
        continue;
      }
      for (;;) {
        if (stack.empty()) return false;
        Frame& f = stack.back();
        size_t next = f.cur + 1;
        if (next < n && !isFailed(next, f.pi)) {
          f.cur = next;
          ti = next;
          pi = f.pi + 1;
          break;
        }
        for (size_t t = f.start; t <= f.cur; ++t) setFailed(t, f.pi);
        stack.pop_back();
      }
      k = run(ti, pi);
    }
  }
};

}  // namespace

unsigned char blocktoupper(unsigned char c) {
  if (c == 0) return c;
  BYTE b = c;
  if (!NLS_isalpha(&b, OSGetLMBCSCLS())) return c;
  if (c < 0x80) return static_cast<unsigned char>(std::toupper(c));
  char nat[8] = {0};
  char in[2] = {static_cast<char>(c), 0};
  WORD n = OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, in, 1, nat, sizeof nat - 1);
  if (n != 1) return c;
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
  m.n = std::strlen(text);
  size_t pl = std::strlen(pattern);
  m.starIndex.assign(pl + 1, 0);
  for (size_t i = 0; i < pl; ++i)
    if (pattern[i] == '*') m.starIndex[i] = m.stars++;
  if (m.stars) {
    unsigned long long cells = static_cast<unsigned long long>(m.stars) * (m.n + 1);
    if (cells > (1ull << 26))
      m.big = true;
    else
      m.failed.assign(static_cast<size_t>(cells), false);
  }
  return m.solve() ? -1 : 0;
}
