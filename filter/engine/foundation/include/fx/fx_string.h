// The engine's strings: fxString (text with its length, 511 characters kept
// inline, longer texts on the heap) and cString (working string with
// formatting, case and trimming), plus the small C-text helpers.
#ifndef FX_STRING_H
#define FX_STRING_H

#include <cstdarg>
#include <cstddef>

class fxString {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr size_t kInline = 512;  // bytes, the terminating zero included

  fxString();
  fxString(const char* text);  // null gives the empty text
  fxString(const char* text, size_t len);
  fxString(const fxString& other);
  fxString(fxString&& other) noexcept;
  ~fxString();

  fxString& operator=(const char* text);
  fxString& operator=(const fxString& other);
  fxString& operator=(fxString&& other) noexcept;
  fxString& operator+=(const char* text);
  fxString& operator+=(char c);
  fxString& operator+=(const fxString& other);

  const char* c_str() const { return m_p; }
  operator const char*() const { return m_p; }
  size_t length() const { return m_len; }
  size_t size() const { return m_len; }
  bool empty() const { return m_len == 0; }
  char operator[](size_t i) const { return m_p[i]; }
  // True while the text lives in the object's own buffer.
  bool is_inline() const { return m_p == m_buf; }

  size_t find(const char* text, size_t start = 0) const;
  size_t find(char c, size_t start = 0) const;
  size_t find_first_of(const char* chars, size_t start = 0) const;
  size_t find_last_of(const char* chars) const;
  fxString& assign(const fxString& other, size_t start, size_t count = npos);
  fxString& assign(const char* text, size_t len);
  fxString substr(size_t start, size_t count = npos) const;
  fxString& erase(size_t start = 0, size_t count = npos);
  fxString& replace(size_t start, size_t count, const char* text);
  fxString& append(const char* text, size_t len);
  void clear();
  // Room for at least cap characters; the content is kept.
  void reserve(size_t cap);

  int compare(const fxString& o) const;
  bool operator==(const fxString& o) const;
  bool operator!=(const fxString& o) const { return !(*this == o); }
  bool operator<(const fxString& o) const { return compare(o) < 0; }
  bool operator==(const char* t) const;

 protected:
  // Writable buffer of exactly len characters (content beyond the old length undefined).
  char* resize_for_write(size_t len);
  // Takes o's text into this empty inline string; o is left empty.
  void steal(fxString& o) noexcept;

  char* m_p;
  size_t m_len;
  size_t m_cap;  // usable characters, the terminating zero not counted
  char m_buf[kInline];
};

fxString operator+(const char* text, const fxString& s);
fxString operator+(const fxString& s, const char* text);
fxString operator+(const fxString& a, const fxString& b);

class cString : public fxString {
 public:
  cString() = default;
  cString(const char* text) : fxString(text) {}
  cString(const char* text, size_t len) : fxString(text, len) {}
  cString(const cString& o) : fxString(o) {}
  cString(const fxString& o) : fxString(o) {}
  cString& operator=(const char* t) { fxString::operator=(t); return *this; }
  cString& operator=(const cString& o) { fxString::operator=(o); return *this; }
  cString& operator=(const fxString& o) { fxString::operator=(o); return *this; }

  // printf-style; replaces the content and returns its length.
  int format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int format_v(const char* fmt, va_list ap);
  // Bytes the formatted result needs, the terminating zero included.
  static size_t guess__buffer_size(const char* fmt, va_list ap);

  void make_lower();
  void make_upper();
  // Strip blank, tab, LF, CR and the given characters at that end.
  void trim_left(const char* chars = nullptr);
  void trim_right(const char* chars = nullptr);
  long str_to_l(int base = 10) const;
};

// 0 when equal ignoring ASCII letter case; otherwise the sign of the difference.
int fx_stricmp(const char* a, const char* b);
// value written in radix (2..36) into buf; returns buf.
char* fx_itoa(long value, char* buf, int radix);

#endif
