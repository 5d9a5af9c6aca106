// Character sets: the charset table (MIME name to converter, conversion kind
// and tokenising kind), conversion to and from UTF-8 with case folding, and
// the Japanese encoding detector.
#ifndef FX_CHARSET_H
#define FX_CHARSET_H

#include <cstddef>

#include "fx/fx_string.h"

struct UConverter;

// Conversion kind: 0 ASCII and UTF-8, 1 single-byte sets, 2 multi-byte sets.
// Tokenising kind: 1 words separated by blanks, 2 text without word separators.
struct FxCharsetEntry {
  const char* name;     // MIME name, matched ignoring case
  const char* icuName;  // the converter behind it
  int convKind;
  int tokKind;
};

// The table entry of a name, or null when the name is not in the table.
const FxCharsetEntry* fxLookupCharset(const char* name);

enum { FX_CASE_KEEP = 0, FX_CASE_UPPER = 1, FX_CASE_LOWER = 2 };

class CUtf8Converter {
 public:
  // A table name (any case) or a converter name ("LMBCS-1", "utf-8", ...).
  explicit CUtf8Converter(const char* charset);
  ~CUtf8Converter();
  CUtf8Converter(const CUtf8Converter&) = delete;
  CUtf8Converter& operator=(const CUtf8Converter&) = delete;

  bool IsUsable() const { return m_conv != nullptr; }
  const char* GetCharset() const { return m_name.c_str(); }
  // From the converter's charset to UTF-8; bytes that are not valid in it
  // become substitution characters. false when the converter is unusable.
  bool toUTF8(cString& text, int caseOption);
  bool toUTF8(const char* text, cString& out, int caseOption);
  bool toUTF8(const char* text, size_t len, cString& out, int caseOption);
  // From UTF-8 to the converter's charset, in place.
  bool fromUTF8(cString& text, int caseOption = 0);
  // Switches the source charset; false (and unusable) when it cannot be opened.
  bool SetCharsetBaseOn(const char* charset);

  // Kinds of a charset name (a name not in the table counts as US-ASCII:
  // 0 and 1); true when the conversion kind is 2.
  static bool IfNeedToConvert(const char* charset, int& convKind, int& tokKind);

 private:
  UConverter* m_conv = nullptr;
  UConverter* m_utf8 = nullptr;
  cString m_name;
};

// Lower-case form of UTF-8 text (ASCII folded directly, the rest through
// Unicode case mapping; invalid bytes become substitution characters).
void fx_utf8_lower(const char* text, size_t len, cString& out);

enum { FX_KANJI_OTHER = 0, FX_KANJI_JIS = 1, FX_KANJI_SJIS = 2, FX_KANJI_EUC = 3 };

// 1 JIS (ISO-2022-JP), 2 Shift_JIS, 3 EUC-JP, 0 when none is detected.
int fx_kanji_AutoDetect(const char* text);
int fx_kanji_AutoDetect(const char* text, size_t len);

#endif
