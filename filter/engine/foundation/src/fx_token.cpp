/*
 * Splits a text into tokens at a configurable set of separator characters, which may be multi-byte
 * UTF-8. The parser keeps a pointer to the caller's text instead of a copy, so that text must
 * outlive the parsing and any span handed out. A single position is shared by token and character
 * reading, and each call continues where the last one stopped. Separators are split into a byte
 * table and a list of longer sequences, so plain ASCII text needs only a table look-up.
 */
#include "fx/fx_token.h"

#include <algorithm>
#include <cstring>

CTokenParser::CTokenParser(const char* text, size_t len, const char* separators, bool crOnly, bool addDefaults) {
  std::string seps = separators ? separators : "";
  if (addDefaults) seps += crOnly ? "\r" : "\t\r ";
  ResetSeparator(seps.c_str());
  ResetContent(text, len, true);
}

// Passing false for resetCount lets the word count run on over several buffers. Separators stay as
// they are.
void CTokenParser::ResetContent(const char* text, size_t len, bool resetCount) {
  m_text = text;
  m_len = text ? len : 0;
  m_pos = 0;
  if (resetCount) m_words = 0;
}

void CTokenParser::ResetContent(CReadBufferBase& buffer, bool resetCount) {
  ResetContent(buffer.GetBlockBegin(), buffer.GetBlockDataSize(), resetCount);
}

namespace {
// Bytes of the UTF-8 character at pos; 1 for a cut or invalid sequence.
size_t utf8CharLen(const char* text, size_t len, size_t pos) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  unsigned c = p[pos];
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3. A
  // stray continuation byte falls through to 1, so callers still advance.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (pos + n > len) return 1;
  for (size_t i = 1; i < n; ++i)
    if ((p[pos + i] & 0xc0) != 0x80) return 1;
  return n;
}
}  // namespace

size_t CTokenParser::charLen(size_t pos) const { return utf8CharLen(m_text, m_len, pos); }

// Replaces the whole set. An invalid byte from 0x80 up goes into the table as a single character,
// and repeated sequences are stored once.
void CTokenParser::ResetSeparator(const char* separators) {
  std::memset(m_single, 0, sizeof m_single);
  m_multi.clear();
  if (!separators) return;
  size_t len = std::strlen(separators);
  for (size_t pos = 0; pos < len;) {
    size_t n = utf8CharLen(separators, len, pos);
    if (n == 1)
      m_single[static_cast<unsigned char>(separators[pos])] = true;
    else if (std::find(m_multi.begin(), m_multi.end(), std::string(separators + pos, n)) == m_multi.end())
      m_multi.emplace_back(separators + pos, n);
    pos += n;
  }
}

bool CTokenParser::isSeparator(size_t pos, size_t len) const {
  // Line feed separates even when it is not in the set.
  if (len == 1) return m_single[static_cast<unsigned char>(m_text[pos])] || m_text[pos] == '\n';
  for (const std::string& s : m_multi)
    if (s.size() == len && std::memcmp(s.data(), m_text + pos, len) == 0) return true;
  return false;
}

bool CTokenParser::GetOneUTF8(cString& ch) {
  ch.clear();
  if (m_pos >= m_len) return false;
  size_t n = charLen(m_pos);
  ch.assign(m_text + m_pos, n);
  m_pos += n;
  return true;
}

// Rewinds the position but not the word count, so words read again are counted again.
bool CTokenParser::FindFirstToken(cString& token) {
  m_pos = 0;
  return GetNextToken(token);
}

bool CTokenParser::GetNextToken(cString& token) {
  token.clear();
  const char* p = nullptr;
  size_t n = 0;
  if (!NextTokenSpan(p, n)) return false;
  token.assign(p, n);
  return true;
}

// Runs of separators collapse, so no empty token is returned: with a comma as separator, ",,ab,c"
// gives "ab" and then "c". The position is left on the separator that ended the token, and the
// next call skips it.
bool CTokenParser::NextTokenSpan(const char*& token, size_t& length) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(m_text);
  // A byte below 0x80 is a character of its own: one table look-up.
  auto separatorAt = [&](size_t& n) {
    unsigned char c = u[m_pos];
    if (c < 0x80) {
      n = 1;
      return m_single[c] || c == '\n';
    }
    n = charLen(m_pos);
    // A length of 1 here means an invalid byte, which the table may still hold; longer characters
    // need checking only if the list has entries.
    return (n == 1 || !m_multi.empty()) && isSeparator(m_pos, n);
  };
  // Skip separators.
  size_t n = 0;
  while (m_pos < m_len) {
    if (!separatorAt(n)) break;
    m_pos += n;
  }
  if (m_pos >= m_len) return false;
  size_t start = m_pos;
  while (m_pos < m_len) {
    if (separatorAt(n)) break;
    m_pos += n;
  }
  token = m_text + start;
  length = m_pos - start;
  ++m_words;
  return true;
}

// Gives the same string for the same set, whatever order it was supplied in. Unsigned comparison
// puts multi-byte characters after ASCII. The implicit line feed appears only if it was set
// explicitly.
cString CTokenParser::GetSortedSeparator() const {
  std::vector<std::string> all = m_multi;
  for (int c = 0; c < 256; ++c)
    if (m_single[c]) all.emplace_back(1, char(c));
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  cString out;
  for (const std::string& s : all) out.append(s.data(), s.size());
  return out;
}
