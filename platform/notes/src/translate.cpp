// LMBCS <-> UTF-8 through ICU's LMBCS-1 converter, and the NLS functions.
#include "internal.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace notes {
namespace {

// Translates text between LMBCS, UTF-8 and UTF-16, and steps through, searches, classifies and
// compares LMBCS strings. Conversions pivot on UTF-16 through an ICU converter that each thread
// opens on first use and closes when it ends; if it can't be opened, text that needs it converts
// to an empty string. The exported translation calls convert the full input first, then cut the
// result at a character boundary to fit the caller's buffer. NLS_char_size holds the rules for
// character length, and the other NLS functions and the cutting rely on it.
struct Conv {
  UConverter* c = nullptr;
  Conv() {
    UErrorCode e = U_ZERO_ERROR;
    c = ucnv_open("LMBCS-1", &e);
    if (U_FAILURE(e)) c = nullptr;
  }
  ~Conv() {
    if (c) ucnv_close(c);
  }
};

// The converter stays owned by the thread's Conv, so callers must not close it or hand it to
// another thread. The reset drops state left by an earlier conversion. Null means that opening
// failed.
UConverter* lmbcs() {
  thread_local Conv conv;
  if (conv.c) ucnv_reset(conv.c);
  return conv.c;
}

std::u16string lmbcs_to_u16(std::string_view in) {
  UConverter* c = lmbcs();
  if (!c || in.empty()) return std::u16string();
  std::u16string out(in.size() * 2 + 2, u'\0');
  UErrorCode e = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(c, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), in.data(),
                            static_cast<int32_t>(in.size()), &e);
  // A failed conversion gives an empty string, which callers can't tell from empty input.
  if (U_FAILURE(e)) return std::u16string();
  out.resize(n);
  return out;
}

std::string u16_to_lmbcs(const std::u16string& in) {
  UConverter* c = lmbcs();
  if (!c || in.empty()) return std::string();
  // NLS_char_size allows at most three bytes for a character, which sets the room per UTF-16 unit.
  std::string out(in.size() * 3 + 4, '\0');
  UErrorCode e = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()),
                              reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), &e);
  if (U_FAILURE(e)) return std::string();
  out.resize(n);
  return out;
}

std::u16string utf8_to_u16(std::string_view in) {
  // A UTF-8 sequence never yields more UTF-16 units than it has bytes, so one unit per byte is
  // enough.
  std::u16string out(in.size() + 1, u'\0');
  UErrorCode e = U_ZERO_ERROR;
  int32_t n = 0;
  // Malformed UTF-8 turns into U+FFFD instead of failing the whole string.
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &n, in.data(),
                       static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &e);
  if (U_FAILURE(e)) return std::u16string();
  out.resize(n);
  return out;
}

std::string u16_to_utf8(const std::u16string& in) {
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
  // units, so this always suffices.
  std::string out(in.size() * 3 + 1, '\0');
  UErrorCode e = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, reinterpret_cast<const UChar*>(in.data()),
                     static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &e);
  if (U_FAILURE(e)) return std::string();
  out.resize(n);
  return out;
}

std::u16string case_map(const std::u16string& in, bool upper) {
  // Case mapping can lengthen text, as when a sharp s becomes SS, so the output can't be sized
  // like the input.
  std::u16string out(in.size() * 2 + 2, u'\0');
  UErrorCode e = U_ZERO_ERROR;
  int32_t n = upper ? u_strToUpper(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                   reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &e)
                    : u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                   reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &e);
  if (U_FAILURE(e)) return in;
  out.resize(n);
  return out;
}

// Length of the complete characters of s that fit into n bytes.
size_t fit_lmbcs(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size()) {
    size_t k = NLS_char_size(reinterpret_cast<const BYTE*>(s.data() + i), nullptr);
    // Guards against an endless loop should a size of 0 ever come back.
    if (k == 0) k = 1;
    // Stops before a character that would be split: with two-byte characters and n = 5, the result
    // is 4. Sizing looks at bytes after the current one, so s must be followed by a NUL, as the
    // std::string results passed in are.
    if (i + k > n) break;
    i += k;
  }
  return i < s.size() ? i : s.size();
}

size_t fit_utf8(std::string_view s, size_t n) {
  if (s.size() <= n) return s.size();
  // s[n] is the first byte that doesn't fit. If it continues a character, the cut moves back to
  // that character's lead byte: for 61 C3 A9 and n = 2 the result is 1.
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::u16string char_u16(const BYTE* p) {
  WORD k = NLS_char_size(p, nullptr);
  return lmbcs_to_u16(std::string_view(reinterpret_cast<const char*>(p), k));
}

UChar32 first_cp(const std::u16string& s) {
  // Code point 0 belongs to none of the classes tested below, so a character that can't be
  // converted fails each test.
  if (s.empty()) return 0;
  UChar32 c;
  size_t i = 0;
  // Joins a surrogate pair into one code point, so characters beyond U+FFFF are classified
  // correctly.
  U16_NEXT(s.data(), i, s.size(), c);
  return c;
}

}  // namespace

// Printable ASCII is the same bytes in LMBCS and in UTF-8; most texts
// translated (paths, item names, settings) are nothing else.
bool printable_ascii(std::string_view in) {
  // Bytes below 0x20 must be refused because LMBCS uses some of them as group prefixes. Empty
  // input passes.
  for (unsigned char c : in)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string lmbcs_to_utf8(std::string_view in) {
  // This shortcut also works when no converter could be opened.
  if (printable_ascii(in)) return std::string(in);
  return u16_to_utf8(lmbcs_to_u16(in));
}
std::string utf8_to_lmbcs(std::string_view in) {
  if (printable_ascii(in)) return std::string(in);
  return u16_to_lmbcs(utf8_to_u16(in));
}

}  // namespace notes

using namespace notes;

struct NLS_INFO_s {
  int dummy;
};

extern "C" {

// Returns the bytes written, without a terminator. A NUL is added only if room is left, so a
// caller whose buffer was filled must rely on the returned length.
DWORD OSTranslate32(WORD mode, const char* In, DWORD InLength, char* Out, DWORD OutLength) {
  if (!In || !Out || OutLength == 0) return 0;
  if (mode == OS_TRANSLATE_UNICODE_TO_LMBCS) {
    std::u16string u(InLength / 2, u'\0');
    // Copying the bytes avoids reading UTF-16 through a pointer that may not be aligned. An odd
    // last byte is dropped.
    std::memcpy(u.data(), In, u.size() * 2);
    size_t z = u.find(u'\0');
    if (z != std::u16string::npos) u.resize(z);
    std::string r = u16_to_lmbcs(u);
    size_t k = fit_lmbcs(r, OutLength);
    std::memcpy(Out, r.data(), k);
    if (k < OutLength) Out[k] = 0;
    return static_cast<DWORD>(k);
  }
  std::string_view in(In, strnlen(In, InLength));
  if (mode == OS_TRANSLATE_LMBCS_TO_UNICODE) {
    std::u16string u = lmbcs_to_u16(in);
    // Keeps the byte count even: 10 bytes of text with OutLength 7 gives 6.
    size_t k = u.size() * 2 < OutLength ? u.size() * 2 : OutLength & ~static_cast<DWORD>(1);
    if (k > 0 && k < u.size() * 2 && U16_IS_LEAD(u[k / 2 - 1])) k -= 2;  // no half surrogate pair
    std::memcpy(Out, u.data(), k);
    // The UTF-16 terminator takes two bytes, so both must fit or neither is written.
    if (k + 1 < OutLength) Out[k] = Out[k + 1] = 0;
    return static_cast<DWORD>(k);
  }
  std::string res;
  bool lmbcs_out = false;
  switch (mode) {
    case OS_TRANSLATE_NATIVE_TO_LMBCS:
    case OS_TRANSLATE_UTF8_TO_LMBCS:
      res = utf8_to_lmbcs(in);
      lmbcs_out = true;
      break;
    case OS_TRANSLATE_LMBCS_TO_NATIVE:
    case OS_TRANSLATE_LMBCS_TO_UTF8:
      res = lmbcs_to_utf8(in);
      break;
    case OS_TRANSLATE_LOWER_TO_UPPER:
    case OS_TRANSLATE_UPPER_TO_LOWER:
      res = u16_to_lmbcs(case_map(lmbcs_to_u16(in), mode == OS_TRANSLATE_LOWER_TO_UPPER));
      lmbcs_out = true;
      break;
    case OS_TRANSLATE_LMBCS_TO_ASCII: {
      std::u16string u = lmbcs_to_u16(in);
      // Replaces each UTF-16 unit outside ASCII, so a character stored as a surrogate pair becomes
      // two question marks.
      for (char16_t c : u) res.push_back(c < 0x80 ? static_cast<char>(c) : '?');
      break;
    }
    default:
      // An unknown mode copies the input unchanged and cuts it by LMBCS rules.
      res.assign(in);
      lmbcs_out = true;
      break;
  }
  // The cut must follow the encoding of the result, or it could leave half a character at the end.
  // ASCII output can use the UTF-8 rule, as each byte is a character.
  size_t k = lmbcs_out ? fit_lmbcs(res, OutLength) : fit_utf8(res, OutLength);
  std::memcpy(Out, res.data(), k);
  if (k < OutLength) Out[k] = 0;
  return static_cast<DWORD>(k);
}

WORD OSTranslate(WORD mode, const char* In, WORD InLength, char* Out, WORD OutLength) {
  // The result can't exceed OutLength, so narrowing to WORD loses nothing.
  return static_cast<WORD>(OSTranslate32(mode, In, InLength, Out, OutLength));
}

NLS_PINFO OSGetLMBCSCLS(void) {
  // A shared placeholder that callers can pass around; the NLS functions here ignore that
  // argument.
  static NLS_INFO_s info{1};
  return &info;
}

// Looks at p[1] only after a group byte and at p[2] only once p[1] is known to be nonzero, so a
// NUL-terminated string is not read past its end. A character cut short by the NUL gets the length
// that is really there.
WORD NLS_char_size(const BYTE* p, NLS_PINFO) {
  if (!p) return 0;
  BYTE b = p[0];
  if (b >= 0x20 || b == 0 || b == 0x09 || b == 0x0A || b == 0x0D || b == 0x19) return 1;
  if (p[1] == 0) return 1;  // a group byte at the end stands alone
  if (b == 0x14) return p[2] ? 3 : 2;
  if (b >= 0x10 && b <= 0x13) {
    BYTE l = p[1];
    // Under these prefixes, the second byte decides whether a third follows: 10 83 41 is one
    // character of three bytes, while 10 B1 is complete with two.
    bool lead = (b == 0x10) ? ((l >= 0x81 && l <= 0x9F) || (l >= 0xE0 && l <= 0xFC)) : l >= 0x81;
    return (lead && p[2]) ? 3 : 2;
  }
  return 2;
}

NLS_STATUS NLS_string_bytes(const BYTE* s, WORD NumChars, WORD* retBytes, NLS_PINFO) {
  if (!s || !retBytes) return NLS_BADPARM;
  size_t i = 0;
  // The two modes differ: NLS_NULLTERM includes the terminator in the count, while a given number
  // of characters stops before it.
  if (NumChars == NLS_NULLTERM) {
    i = std::strlen(reinterpret_cast<const char*>(s)) + 1;  // counts the NUL
  } else {
    for (WORD c = 0; c < NumChars && s[i]; ++c) i += NLS_char_size(s + i, nullptr);
  }
  *retBytes = static_cast<WORD>(i > 0xFFFF ? 0xFFFF : i);
  return NLS_SUCCESS;
}

NLS_STATUS NLS_string_chars(const BYTE* s, WORD NumBytes, WORD* retChars, NLS_PINFO) {
  if (!s || !retChars) return NLS_BADPARM;
  size_t i = 0, c = 0;
  size_t lim = NumBytes == NLS_NULLTERM ? std::strlen(reinterpret_cast<const char*>(s)) : NumBytes;
  // A character that starts before the limit counts as one even if its last byte lies beyond it.
  while (i < lim && s[i]) {
    i += NLS_char_size(s + i, nullptr);
    ++c;
  }
  *retChars = static_cast<WORD>(c);
  return NLS_SUCCESS;
}

NLS_STATUS NLS_goto_next(BYTE** pp, WORD NumBytes, NLS_PINFO) {
  if (!pp || !*pp) return NLS_BADPARM;
  if (**pp == 0) return NLS_ENDOFSTRING;
  WORD k = NLS_char_size(*pp, nullptr);
  // A character that doesn't fit the remaining bytes counts as the end, and the pointer stays
  // where it was.
  if (NumBytes != NLS_NULLTERM && k > NumBytes) return NLS_ENDOFSTRING;
  *pp += k;
  return NLS_SUCCESS;
}

NLS_STATUS NLS_goto_prev(BYTE** pp, const BYTE* start, NLS_PINFO) {
  if (!pp || !*pp || !start) return NLS_BADPARM;
  if (*pp <= start) return NLS_ENDOFSTRING;
  // Trailing bytes can look like characters of their own, so the previous one is found by walking
  // forward from start, which must be a character boundary. The cost grows with the distance.
  const BYTE* q = start;
  const BYTE* prev = start;
  while (q < *pp) {
    prev = q;
    q += NLS_char_size(q, nullptr);
  }
  *pp = const_cast<BYTE*>(prev);
  return NLS_SUCCESS;
}

NLS_STATUS NLS_put_term(BYTE** pp, NLS_PINFO) {
  // Writes at the current position without moving the pointer; the caller must own that byte.
  if (!pp || !*pp) return NLS_BADPARM;
  **pp = 0;
  return NLS_SUCCESS;
}

NLS_STATUS NLS_find(BYTE** pp, WORD NumBytes, const BYTE* ch, NLS_PINFO) {
  if (!pp || !*pp || !ch) return NLS_BADPARM;
  WORD ck = NLS_char_size(ch, nullptr);
  BYTE* p = *pp;
  size_t lim = NumBytes == NLS_NULLTERM ? std::strlen(reinterpret_cast<char*>(p)) : NumBytes;
  size_t i = 0;
  while (i < lim && p[i]) {
    WORD k = NLS_char_size(p + i, nullptr);
    // Stepping by whole characters keeps 41 from matching inside 10 83 41. *pp moves only when a
    // match is found.
    if (k == ck && std::memcmp(p + i, ch, k) == 0) {
      *pp = p + i;
      return NLS_SUCCESS;
    }
    i += k;
  }
  return NLS_ENDOFSTRING;
}

NLS_STATUS NLS_find_substr(BYTE** pp, WORD StrBytes, const BYTE* sub, WORD SubBytes, NLS_PINFO) {
  if (!pp || !*pp || !sub) return NLS_BADPARM;
  BYTE* p = *pp;
  size_t lim = StrBytes == NLS_NULLTERM ? std::strlen(reinterpret_cast<char*>(p)) : StrBytes;
  size_t sl = SubBytes == NLS_NULLTERM ? std::strlen(reinterpret_cast<const char*>(sub)) : SubBytes;
  // An empty substring matches at the current position, so *pp stays.
  if (sl == 0) return NLS_SUCCESS;
  size_t i = 0;
  // Requiring the full substring to fit keeps memcmp within the limit. Only the start of a match
  // is tied to a character boundary.
  while (i + sl <= lim && p[i]) {
    if (std::memcmp(p + i, sub, sl) == 0) {
      *pp = p + i;
      return NLS_SUCCESS;
    }
    i += NLS_char_size(p + i, nullptr);
  }
  return NLS_ENDOFSTRING;
}

// The tests for null and NUL come first, because char_u16 needs a real character to measure.
BOOL NLS_isalpha(const BYTE* c, NLS_PINFO) { return c && *c && u_isalpha(first_cp(char_u16(c))); }
BOOL NLS_isdigit(const BYTE* c, NLS_PINFO) { return c && *c && u_isdigit(first_cp(char_u16(c))); }
BOOL NLS_isspace(const BYTE* c, NLS_PINFO) { return c && *c && u_isspace(first_cp(char_u16(c))); }
BOOL NLS_isupper(const BYTE* c, NLS_PINFO) { return c && *c && u_isupper(first_cp(char_u16(c))); }
BOOL NLS_islower(const BYTE* c, NLS_PINFO) { return c && *c && u_islower(first_cp(char_u16(c))); }

// Null counts as empty text, and lengths are in bytes. Both sides are lowered unless
// INTL_CASE_SENSITIVE is set.
int IntlTextCompare(const void* s1, WORD l1, const void* s2, WORD l2, DWORD flags) {
  std::u16string a = lmbcs_to_u16(std::string_view(static_cast<const char*>(s1 ? s1 : ""), s1 ? l1 : 0));
  std::u16string b = lmbcs_to_u16(std::string_view(static_cast<const char*>(s2 ? s2 : ""), s2 ? l2 : 0));
  if (!(flags & INTL_CASE_SENSITIVE)) {
    a = case_map(a, false);
    b = case_map(b, false);
  }
  // Orders by UTF-16 code unit, not by a language's sorting rules, so an accented letter comes
  // after z.
  int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // extern "C"
