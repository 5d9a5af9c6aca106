// Keyword matching: the keyword hash of a policy (keywords stored under a
// separator set and a field byte with their lookup keys) and the
// Aho-Corasick automaton of keyword pattern files.
#ifndef FX_KEYWORD_H
#define FX_KEYWORD_H

#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fx/fx_exptree.h"

// What the hash stores with a keyword and hands back on a hit, unchanged.
struct SLookupKey {
  uint32_t uiSettingIdx;
  uint32_t uiLexType;
  uint32_t uiExpIdx;
  uint32_t uiGroupIdx;
  uint32_t uiReserved;
};

class CKeywordHash {
 public:
  CKeywordHash() = default;
  ~CKeywordHash() = default;
  CKeywordHash(const CKeywordHash&) = delete;
  CKeywordHash& operator=(const CKeywordHash&) = delete;

  void clearHash();
  // field: scan part in the top two bits, field id in the low six. The leaf
  // must outlive the hash (it belongs to its expression tree).
  void insertEntity(uint16_t separator, uint8_t field, const CLeafBase* leaf, const SLookupKey& key);
  // Compacts the hash after insertions; answers stay the same.
  void shrinkKeywordHash();
  // True when the word is a keyword for that separator set and field; the
  // keys of every matching keyword are appended. lower: the word's
  // lower-case form, of lowerLen bytes.
  bool lookupEntity(uint16_t separator, uint8_t field, const char* word, const char* lower,
                    std::vector<SLookupKey>& keys, size_t lowerLen) const;
  // The same for a word that need not end in a zero byte: it is read up to
  // its first zero byte within wordAvail bytes, as lookupEntity reads it.
  bool lookupEntityN(uint16_t separator, uint8_t field, const char* word, size_t wordAvail, const char* lower,
                     std::vector<SLookupKey>& keys, size_t lowerLen) const;
  void dump() const;
  size_t size() const { return m_count; }

 private:
  struct Pattern {
    const CLeafBase* leaf;
    SLookupKey key;
  };
  struct Slot {
    uint64_t hash;
    uint32_t textOff, textLen;
    uint32_t keyOff, keyCount;
  };
  static uint64_t hashOf(uint16_t sep, uint8_t field, char kind, const char* w, size_t n);
  // A bit per (separator, field, length, first and last byte) of every
  // keyword text: most words of a text are rejected without hashing them.
  static size_t filterBit(uint16_t sep, uint8_t field, size_t n, uint32_t first, uint32_t last) {
    uint32_t v = (uint32_t(sep) * 0x9E3779B1u) ^ (uint32_t(field) * 0x85EBCA77u) ^ (uint32_t(n) * 0xC2B2AE3Du) ^
                 (first * 0x27D4EB2Fu) ^ (last * 0x165667B1u);
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    v ^= v >> 16;
    return v & 0xFFFF;
  }
  static size_t filterBit(uint16_t sep, uint8_t field, const char* w, size_t n) {
    return filterBit(sep, field, n, n ? uint8_t(w[0]) : 0, n ? uint8_t(w[n - 1]) : 0);
  }
  bool hasBit(size_t b) const { return (m_filter[b >> 6] >> (b & 63)) & 1; }
  bool mayHold(uint16_t sep, uint8_t field, const char* w, size_t n) const {
    return hasBit(filterBit(sep, field, w, n));
  }

 public:
  // False only when lookupEntityN of this word (n bytes of 7-bit characters
  // without a zero byte, lower-cased as ASCII) can find nothing: a scan
  // skips most words without making their lower-case form.
  bool mayHoldAscii(uint16_t sep, uint8_t field, const char* w, size_t n) const {
    if (!m_flat || !m_patterns.empty()) return true;
    if (n == 0) return (m_haveExact || m_haveFolded) && hasBit(filterBit(sep, field, 0, 0, 0));
    uint32_t f = uint8_t(w[0]), l = uint8_t(w[n - 1]);
    if (m_haveExact && hasBit(filterBit(sep, field, n, f, l))) return true;
    if (!m_haveFolded) return false;
    auto lower = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return hasBit(filterBit(sep, field, n, lower(f), lower(l)));
  }

 private:
  bool lookupOne(uint16_t sep, uint8_t field, char kind, const char* w, size_t n, std::vector<SLookupKey>& keys) const;

  std::unordered_map<std::string, std::vector<SLookupKey>> m_build;
  std::unordered_map<uint32_t, std::vector<Pattern>> m_patterns;  // (separator << 8) | field
  bool m_flat = false;
  std::vector<Slot> m_slots;  // open addressing, power of two
  std::vector<uint64_t> m_filter;  // 65,536 bits once flat
  std::string m_texts;
  std::vector<SLookupKey> m_keys;
  bool m_haveExact = false, m_haveFolded = false;
  size_t m_count = 0;
};

// Keywords matched by the automaton, in the order first found; each text a copy.
struct KEYWORD_MATCH_SET {
  char* pKeyword;
  KEYWORD_MATCH_SET* pNext;
};

class CAhoCorasickImp {
 public:
  CAhoCorasickImp();
  ~CAhoCorasickImp();
  CAhoCorasickImp(const CAhoCorasickImp&) = delete;
  CAhoCorasickImp& operator=(const CAhoCorasickImp&) = delete;

  // Adds the patterns of a UTF-8 file (one keyword a line). 0x01D10000, or
  // 0x81D10018 when the file cannot be opened.
  int32_t BuildKeywordTree(const char* path, bool caseSensitive);
  // Adds one pattern.
  void AddPattern(const char* keyword, size_t len);
  // Appends to *set every keyword found in the text that it does not hold
  // yet. exactMatch: only whole words count (in scripts written without
  // spaces each character is a word).
  void AhoCorasickStringSearch(const char* text, size_t len, bool caseSensitive, bool exactMatch,
                               KEYWORD_MATCH_SET** set) const;
  void AhoCorasickStringSearch(const char* text, bool caseSensitive, bool exactMatch, KEYWORD_MATCH_SET** set) const;
  static void FreeKeywordMatchSet(KEYWORD_MATCH_SET* set);
  size_t PatternCount() const { return m_patterns.size(); }

 private:
  struct Automaton;
  const Automaton* automaton(bool folded) const;

  std::vector<std::string> m_patterns;
  mutable std::mutex m_mu;
  mutable std::unique_ptr<Automaton> m_exact, m_folded;
};

// The engine's spam content-list automaton.
extern CAhoCorasickImp* g_pAhoScan;

#endif
