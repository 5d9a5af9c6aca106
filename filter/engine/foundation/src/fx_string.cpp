/*
 * Keeps a length-counted, zero-terminated byte string in an inline buffer while it is short and in
 * a malloc block once it outgrows that, with formatting, case change, trimming and number
 * conversion on top. Growth goes through reserve, and both kinds of move go through steal. Text
 * passed to assign or append may be a piece of the string being changed. Lengths are explicit, so
 * zero bytes inside the text survive copying and comparing.
 */
#include "fx/fx_string.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// m_p equal to m_buf marks inline storage, and the destructor frees only when they differ. m_cap
// leaves out the terminator, so the buffer holds m_cap + 1 bytes.
fxString::fxString() : m_p(m_buf), m_len(0), m_cap(kInline - 1) { m_buf[0] = 0; }

fxString::fxString(const char* text) : fxString() {
  if (text) assign(text, std::strlen(text));
}

fxString::fxString(const char* text, size_t len) : fxString() {
  if (text) assign(text, len);
}

fxString::fxString(const fxString& o) : fxString() { assign(o.m_p, o.m_len); }

fxString::fxString(fxString&& o) noexcept : fxString() { steal(o); }

// The receiver must already be on its inline buffer with m_cap reset, as both callers arrange; a
// heap block still held here would leak. Inline bytes are copied because a taken pointer would
// refer into the other object. The source ends up empty and usable.
void fxString::steal(fxString& o) noexcept {
  if (o.m_p == o.m_buf) {
    std::memcpy(m_buf, o.m_buf, o.m_len + 1);
    m_len = o.m_len;
  } else {
    m_p = o.m_p;
    m_len = o.m_len;
    m_cap = o.m_cap;
    o.m_p = o.m_buf;
    o.m_cap = kInline - 1;
  }
  o.m_len = 0;
  o.m_buf[0] = 0;
}

fxString::~fxString() {
  if (m_p != m_buf) std::free(m_p);
}

void fxString::reserve(size_t cap) {
  if (cap <= m_cap) return;
  // At least doubling keeps repeated appends cheap: from a capacity of 100, a request for 101
  // gives 200 and one for 500 gives 500.
  size_t want = m_cap * 2 > cap ? m_cap * 2 : cap;
  char* p = static_cast<char*>(std::malloc(want + 1));
  // The old block is still untouched here, so a failed allocation leaves the string as it was.
  if (!p) throw std::bad_alloc();
  std::memcpy(p, m_p, m_len + 1);
  if (m_p != m_buf) std::free(m_p);
  m_p = p;
  m_cap = want;
}

// The length is set before the bytes exist: the caller must fill them, and those past the old
// length are indeterminate until then.
char* fxString::resize_for_write(size_t len) {
  reserve(len);
  m_len = len;
  m_p[len] = 0;
  return m_p;
}

fxString& fxString::assign(const char* text, size_t len) {
  if (!text) len = 0;
  // Growing could free the block that text points into, and memcpy must not get overlapping
  // ranges, so the piece is copied out first.
  if (text >= m_p && text <= m_p + m_len) {  // a piece of ourselves
    fxString tmp(text, len);
    return *this = std::move(tmp);
  }
  reserve(len);
  if (len) std::memcpy(m_p, text, len);
  m_len = len;
  m_p[len] = 0;
  return *this;
}

fxString& fxString::operator=(const char* text) { return assign(text, text ? std::strlen(text) : 0); }

fxString& fxString::operator=(const fxString& o) {
  if (this != &o) assign(o.m_p, o.m_len);
  return *this;
}

fxString& fxString::operator=(fxString&& o) noexcept {
  if (this == &o) return *this;
  if (m_p != m_buf) std::free(m_p);
  m_p = m_buf;
  m_cap = kInline - 1;
  steal(o);
  return *this;
}

fxString& fxString::append(const char* text, size_t len) {
  if (!text || !len) return *this;
  if (text >= m_p && text <= m_p + m_len) {
    fxString tmp(text, len);
    return append(tmp.m_p, tmp.m_len);
  }
  reserve(m_len + len);
  std::memcpy(m_p + m_len, text, len);
  m_len += len;
  m_p[m_len] = 0;
  return *this;
}

fxString& fxString::operator+=(const char* text) { return append(text, text ? std::strlen(text) : 0); }
fxString& fxString::operator+=(char c) { return append(&c, 1); }
fxString& fxString::operator+=(const fxString& o) { return append(o.m_p, o.m_len); }

// Keeps the current buffer and capacity for reuse.
void fxString::clear() {
  m_len = 0;
  m_p[0] = 0;
}

// An empty text matches at start, even when start equals the length. The check on start comes
// first so that m_len - start cannot wrap.
size_t fxString::find(const char* text, size_t start) const {
  if (!text || start > m_len) return npos;
  size_t n = std::strlen(text);
  if (n == 0) return start;
  if (n > m_len - start) return npos;
  const char* hit = static_cast<const char*>(memmem(m_p + start, m_len - start, text, n));
  return hit ? size_t(hit - m_p) : npos;
}

size_t fxString::find(char c, size_t start) const {
  if (start >= m_len) return npos;
  const void* hit = std::memchr(m_p + start, c, m_len - start);
  return hit ? size_t(static_cast<const char*>(hit) - m_p) : npos;
}

size_t fxString::find_first_of(const char* chars, size_t start) const {
  if (!chars) return npos;
  // strchr also finds the terminator of chars, so a zero byte in the string has to be ruled out
  // before the call.
  for (size_t i = start; i < m_len; ++i)
    if (m_p[i] && std::strchr(chars, m_p[i])) return i;
  return npos;
}

size_t fxString::find_last_of(const char* chars) const {
  if (!chars) return npos;
  for (size_t i = m_len; i-- > 0;)
    if (m_p[i] && std::strchr(chars, m_p[i])) return i;
  return npos;
}

// Clamps the range to the source: from "abcdef", start 4 and count 10 give "ef". Passing the
// string itself works through the overlap branch of the other assign.
fxString& fxString::assign(const fxString& o, size_t start, size_t count) {
  if (start > o.m_len) start = o.m_len;
  if (count > o.m_len - start) count = o.m_len - start;
  return assign(o.m_p + start, count);
}

fxString fxString::substr(size_t start, size_t count) const {
  fxString r;
  r.assign(*this, start, count);
  return r;
}

fxString& fxString::erase(size_t start, size_t count) {
  if (start >= m_len) return *this;
  if (count > m_len - start) count = m_len - start;
  // The extra byte carries the terminator along: erasing 2 at 1 from "abcdef" moves the 4 bytes of
  // "def" and its zero, giving "adef".
  std::memmove(m_p + start, m_p + start + count, m_len - start - count + 1);
  m_len -= count;
  return *this;
}

// The result is built in a separate string, so text may point into this one. A start past the end
// appends, and a null text just removes the range.
fxString& fxString::replace(size_t start, size_t count, const char* text) {
  if (start > m_len) start = m_len;
  if (count > m_len - start) count = m_len - start;
  fxString r(m_p, start);
  r += text;
  r.append(m_p + start + count, m_len - start - count);
  return *this = std::move(r);
}

// Bytes compare as unsigned, and a string that is a prefix of the other sorts first: "ab" against
// "abc" gives -1.
int fxString::compare(const fxString& o) const {
  size_t n = m_len < o.m_len ? m_len : o.m_len;
  int c = std::memcmp(m_p, o.m_p, n);
  if (c) return c;
  return m_len < o.m_len ? -1 : (m_len > o.m_len ? 1 : 0);
}

bool fxString::operator==(const fxString& o) const {
  return m_len == o.m_len && std::memcmp(m_p, o.m_p, m_len) == 0;
}

// Null counts as equal to the empty string.
bool fxString::operator==(const char* t) const {
  if (!t) return m_len == 0;
  size_t n = std::strlen(t);
  return n == m_len && std::memcmp(m_p, t, n) == 0;
}

fxString operator+(const char* text, const fxString& s) {
  fxString r(text);
  r += s;
  return r;
}

fxString operator+(const fxString& s, const char* text) {
  fxString r(s);
  r += text;
  return r;
}

fxString operator+(const fxString& a, const fxString& b) {
  fxString r(a);
  r += b;
  return r;
}

size_t cString::guess__buffer_size(const char* fmt, va_list ap) {
  if (!fmt) return 1;
  va_list cp;
  // vsnprintf uses up the list it is given, so measuring works on a copy and format_v can still
  // read ap.
  va_copy(cp, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, cp);
  va_end(cp);
  return n < 0 ? 1 : size_t(n) + 1;
}

int cString::format_v(const char* fmt, va_list ap) {
  if (!fmt) {
    clear();
    return 0;
  }
  // The size includes the terminator: "n=%d" with 42 needs 5, the string is resized to 4, and the
  // second pass writes 4 characters and the zero.
  size_t need = guess__buffer_size(fmt, ap);
  char* p = resize_for_write(need - 1);
  va_list cp;
  va_copy(cp, ap);
  int n = std::vsnprintf(p, need, fmt, cp);
  va_end(cp);
  if (n < 0) {
    clear();
    return 0;
  }
  m_len = size_t(n) < need ? size_t(n) : need - 1;
  m_p[m_len] = 0;
  return int(m_len);
}

int cString::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format_v(fmt, ap);
  va_end(ap);
  return n;
}

void cString::make_lower() {
  // The cast matters because tolower is undefined for negative values other than EOF, which bytes
  // from 0x80 up become where char is signed.
  for (size_t i = 0; i < m_len; ++i) m_p[i] = char(std::tolower(static_cast<unsigned char>(m_p[i])));
}

void cString::make_upper() {
  for (size_t i = 0; i < m_len; ++i) m_p[i] = char(std::toupper(static_cast<unsigned char>(m_p[i])));
}

// Space, tab, line feed and carriage return are trimmed whatever chars holds; chars only adds to
// them.
static bool isTrimmed(char c, const char* chars) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  return c && chars && std::strchr(chars, c);
}

void cString::trim_left(const char* chars) {
  size_t i = 0;
  while (i < m_len && isTrimmed(m_p[i], chars)) ++i;
  // One erase for the whole run moves the remaining text once.
  if (i) erase(0, i);
}

void cString::trim_right(const char* chars) {
  size_t n = m_len;
  while (n > 0 && isTrimmed(m_p[n - 1], chars)) --n;
  m_len = n;
  m_p[n] = 0;
}

long cString::str_to_l(int base) const { return std::strtol(m_p, nullptr, base); }

int fx_stricmp(const char* a, const char* b) {
  // Two nulls are equal, and a null sorts before a string, even an empty one.
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; ++a, ++b) {
    int ca = std::tolower(static_cast<unsigned char>(*a));
    int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb || !ca) return ca - cb;
  }
}

// The caller's buffer must have room for the digits, a possible sign and the terminator. Only
// radix 10 writes a sign; other radixes show the value's unsigned bit pattern, so -1 in radix 16
// is all f digits.
char* fx_itoa(long value, char* buf, int radix) {
  if (!buf) return buf;
  if (radix < 2 || radix > 36) radix = 10;
  char tmp[72];
  size_t n = 0;
  bool neg = value < 0 && radix == 10;
  // Negating in unsigned arithmetic also works for the smallest long, whose positive value does
  // not fit in a long.
  unsigned long v = neg ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  // Digits come out lowest first and are reversed below; running the body once before the test
  // makes zero print as "0".
  do {
    unsigned d = unsigned(v % unsigned(radix));
    tmp[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
    v /= unsigned(radix);
  } while (v);
  char* o = buf;
  if (neg) *o++ = '-';
  while (n) *o++ = tmp[--n];
  *o = 0;
  return buf;
}
