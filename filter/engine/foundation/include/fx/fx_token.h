// Word tokenizer over a text block: words are split at the separator
// characters (UTF-8 characters) and at line ends.
#ifndef FX_TOKEN_H
#define FX_TOKEN_H

#include <cstddef>
#include <string>
#include <vector>

#include "fx/fx_file.h"
#include "fx/fx_string.h"

class CTokenParser {
 public:
  // With addDefaults set, tab, CR and space are added to the separators
  // (only CR when crOnly is set); with both false none are added.
  CTokenParser(const char* text, size_t len, const char* separators, bool crOnly, bool addDefaults);

  // New content; resetCount starts the word count again.
  void ResetContent(const char* text, size_t len, bool resetCount = true);
  // The read buffer's current block.
  void ResetContent(CReadBufferBase& buffer, bool resetCount = true);
  void ResetSeparator(const char* separators);
  bool FindFirstToken(cString& token);
  bool GetNextToken(cString& token);
  // The next token in place: its first byte and length; false at the end.
  bool NextTokenSpan(const char*& token, size_t& length);
  unsigned GetCurrentWords() const { return m_words; }
  // Each distinct separator character once, in ascending byte order, joined.
  cString GetSortedSeparator() const;
  // The next UTF-8 character at the position (1 to 4 bytes, never past the
  // end; a cut or invalid sequence gives its first byte); false at the end.
  bool GetOneUTF8(cString& ch);

 private:
  size_t charLen(size_t pos) const;
  bool isSeparator(size_t pos, size_t len) const;

  const char* m_text = nullptr;
  size_t m_len = 0;
  size_t m_pos = 0;
  unsigned m_words = 0;
  bool m_single[256] = {};
  std::vector<std::string> m_multi;  // separators of more than one byte
};

#endif
