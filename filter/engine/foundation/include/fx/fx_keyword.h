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
  bool lookupOne(uint16_t sep, uint8_t field, char kind, const char* w, size_t n, std::vector<SLookupKey>& keys) const;

  std::unordered_map<std::string, std::vector<SLookupKey>> m_build;
  std::unordered_map<uint32_t, std::vector<Pattern>> m_patterns;  // (separator << 8) | field
  bool m_flat = false;
  std::vector<Slot> m_slots;  // open addressing, power of two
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
