/*
 * Finds configured keywords in text in two ways. The hash answers whether one given word is a
 * keyword for a separator and field: entries are collected in a map, then flattened into an
 * open-addressed table with a bit filter in front, while leaves of other kinds are tried one after
 * another. The Aho-Corasick part scans a whole text for many patterns in one pass; its exact and
 * case-free automata are built at the first search that needs them and dropped when a pattern is
 * added. Its matches form a linked list that the caller must free.
 */
#include "fx/fx_keyword.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "fx/fx_charset.h"
#include "fx/fx_debug.h"
#include "fx/fx_error.h"

CAhoCorasickImp* g_pAhoScan = nullptr;

// ---- keyword hash ----------------------------------------------------------

uint64_t CKeywordHash::hashOf(uint16_t sep, uint8_t field, char kind, const char* w, size_t n) {
  // Separator, field and kind take separate bits of the seed, so equal words of different fields
  // start from different values.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (uint64_t(sep) << 24 | uint64_t(field) << 8 | uint64_t(uint8_t(kind)));
  h ^= uint64_t(n) * 0xff51afd7ed558ccdull;
  uint64_t tail;
  if (n >= 8) {
    size_t i = 0;
    // Stops while one to eight bytes remain, which the tail then covers. For n = 20 it mixes bytes
    // 0-7 and 8-15, and the tail reads 12-19; for n = 8 it does not run at all.
    for (; i + 8 < n; i += 8) {
      uint64_t v;
      std::memcpy(&v, w + i, 8);
      h = (h ^ v) * 0x9fb21c651e98df25ull;
      h ^= h >> 29;
    }
    std::memcpy(&tail, w + n - 8, 8);  // the last eight bytes, overlapping
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, w, 4);
    std::memcpy(&b, w + n - 4, 4);
    tail = uint64_t(a) << 32 | b;
  } else if (n > 0) {
    // Covers one to three bytes without a loop: for n = 2 it takes bytes 0, 1 and 1, for n = 1
    // byte 0 three times. The length mixed in above tells "a" from "aa".
    tail = uint64_t(uint8_t(w[0])) << 16 | uint64_t(uint8_t(w[n >> 1])) << 8 | uint8_t(w[n - 1]);
  } else {
    tail = 0;
  }
  h = (h ^ tail) * 0x9fb21c651e98df25ull;
  h ^= h >> 32;
  return h;
}

namespace {
// The key is four header bytes followed by the word. shrinkKeywordHash, lookupOne and dump rely on
// that offset of 4, and the header may hold zero bytes, so the length must travel with the key.
std::string buildKey(uint16_t sep, uint8_t field, char kind, const char* w, size_t n) {
  std::string k;
  k.reserve(n + 4);
  k += char(sep >> 8);
  k += char(sep & 0xff);
  k += char(field);
  k += kind;
  k.append(w, n);
  return k;
}
}  // namespace

void CKeywordHash::clearHash() {
  m_build.clear();
  m_patterns.clear();
  m_slots.clear();
  m_texts.clear();
  m_keys.clear();
  m_filter.clear();
  m_flat = false;
  m_haveExact = m_haveFolded = false;
  m_count = 0;
}

// Keyword text is copied into the map, but other leaves are kept by pointer and must outlive their
// use here. Keywords that ignore case are stored in lower case, so "Abc" and "ABC" share one entry
// that holds both lookup keys.
void CKeywordHash::insertEntity(uint16_t separator, uint8_t field, const CLeafBase* leaf, const SLookupKey& key) {
  if (!leaf) return;
  ++m_count;
  if (leaf->GetKind() != FX_LEAF_KEYWORD) {
    m_patterns[uint32_t(separator) << 8 | field].push_back({leaf, key});
    return;
  }
  const char* t = leaf->GetText();
  if (leaf->IsCaseSensitive()) {
    m_build[buildKey(separator, field, 'S', t, std::strlen(t))].push_back(key);
    m_haveExact = true;
  } else {
    cString lower;
    fx_utf8_lower(t, std::strlen(t), lower);
    m_build[buildKey(separator, field, 'I', lower.c_str(), lower.length())].push_back(key);
    m_haveFolded = true;
  }
  // The flat table no longer matches m_build, so lookups use the map until shrinkKeywordHash runs
  // again. Patterns are not part of that table and need no such reset.
  m_flat = false;
}

// Makes the flat table at most half full, with a size that is a power of two so a mask can replace
// the modulo: 20 entries give 64 slots (16, 32, 64). The empty slots that remain are what ends a
// failed probe in lookupOne. m_build is kept, so more keywords can be added and the table built
// again.
void CKeywordHash::shrinkKeywordHash() {
  size_t cap = 16;
  while (cap < m_build.size() * 2) cap <<= 1;
  m_slots.assign(cap, Slot{0, 0, 0, 0, 0});
  m_texts.clear();
  m_keys.clear();
  m_filter.assign(65536 / 64, 0);
  for (const auto& e : m_build) {
    const std::string& k = e.first;
    uint16_t sep = uint16_t(uint8_t(k[0]) << 8 | uint8_t(k[1]));
    uint8_t field = uint8_t(k[2]);
    char kind = k[3];
    // The filter leaves out the kind, so one bit serves both spellings. Bit 200 is bit 8 of word
    // 3. A set bit only means the word may be present; lookupOne decides.
    size_t bit = filterBit(sep, field, k.data() + 4, k.size() - 4);
    m_filter[bit >> 6] |= uint64_t(1) << (bit & 63);
    uint64_t h = hashOf(sep, field, kind, k.data() + 4, k.size() - 4);
    size_t i = h & (cap - 1);
    while (m_slots[i].keyCount) i = (i + 1) & (cap - 1);
    Slot& s = m_slots[i];
    s.hash = h;
    s.textOff = uint32_t(m_texts.size());
    s.textLen = uint32_t(k.size());
    m_texts += k;
    s.keyOff = uint32_t(m_keys.size());
    s.keyCount = uint32_t(e.second.size());
    m_keys.insert(m_keys.end(), e.second.begin(), e.second.end());
  }
  for (auto& p : m_patterns) p.second.shrink_to_fit();
  m_flat = true;
}

// Appends the keys of one entry to keys without clearing it. In the flat table it probes from the
// hash slot onward until the entry or an empty slot (keyCount 0) turns up. The full header and
// word are compared, since different words can share a hash.
bool CKeywordHash::lookupOne(uint16_t sep, uint8_t field, char kind, const char* w, size_t n,
                             std::vector<SLookupKey>& keys) const {
  if (m_flat) {
    if (m_slots.empty()) return false;
    uint64_t h = hashOf(sep, field, kind, w, n);
    size_t mask = m_slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = m_slots[i];
      if (!s.keyCount) return false;
      if (s.hash == h && s.textLen == n + 4) {
        const char* t = m_texts.data() + s.textOff;
        if (uint8_t(t[0]) == (sep >> 8) && uint8_t(t[1]) == (sep & 0xff) && uint8_t(t[2]) == field && t[3] == kind &&
            std::memcmp(t + 4, w, n) == 0) {
          keys.insert(keys.end(), m_keys.begin() + s.keyOff, m_keys.begin() + s.keyOff + s.keyCount);
          return true;
        }
      }
    }
  }
  auto it = m_build.find(buildKey(sep, field, kind, w, n));
  if (it == m_build.end()) return false;
  keys.insert(keys.end(), it->second.begin(), it->second.end());
  return true;
}

bool CKeywordHash::lookupEntity(uint16_t separator, uint8_t field, const char* word, const char* lower,
                                std::vector<SLookupKey>& keys, size_t lowerLen) const {
  return lookupEntityN(separator, field, word, SIZE_MAX, lower, keys, lowerLen);
}

// Collects hits from the exact keywords, the lower-case ones and the patterns, so one word can
// yield several keys. The word need not end in a zero byte if wordAvail bounds it.
bool CKeywordHash::lookupEntityN(uint16_t separator, uint8_t field, const char* word, size_t wordAvail,
                                 const char* lower, std::vector<SLookupKey>& keys, size_t lowerLen) const {
  if (!word) return false;
  // The length is measured only if something will read the word itself; with case-free keywords
  // alone and a lower form given, that scan is saved.
  bool needWord = m_haveExact || !m_patterns.empty() || !lower;
  size_t wordLen = needWord ? strnlen(word, wordAvail) : 0;
  // Without a lower form the word stands in for it, so a case-free keyword is then found only if
  // the word is already in lower case.
  if (!lower) {
    lower = word;
    lowerLen = wordLen;
  }
  bool hit = false;
  if (m_flat) {
    // Neither the word nor its lower-case form can be a keyword: no lookup.
    if (m_haveExact && mayHold(separator, field, word, wordLen))
      hit |= lookupOne(separator, field, 'S', word, wordLen, keys);
    if (m_haveFolded && mayHold(separator, field, lower, lowerLen))
      hit |= lookupOne(separator, field, 'I', lower, lowerLen, keys);
  } else {
    if (m_haveExact) hit |= lookupOne(separator, field, 'S', word, wordLen, keys);
    if (m_haveFolded) hit |= lookupOne(separator, field, 'I', lower, lowerLen, keys);
  }
  if (!m_patterns.empty()) {
    auto it = m_patterns.find(uint32_t(separator) << 8 | field);
    if (it != m_patterns.end())
      for (const Pattern& p : it->second)
        if (p.leaf->Matches(word, wordLen, lower, lowerLen)) {
          keys.push_back(p.key);
          hit = true;
        }
  }
  return hit;
}

void CKeywordHash::dump() const {
  if (!IsEnable(FXDBG_DUMP)) return;
  for (const auto& e : m_build) {
    const std::string& k = e.first;
    TraceA(__FILE__, __LINE__, FXDBG_DUMP, "hash sep %u field 0x%02x %c [%s] keys %zu",
           unsigned(uint8_t(k[0]) << 8 | uint8_t(k[1])), unsigned(uint8_t(k[2])), k[3], k.c_str() + 4, e.second.size());
  }
  for (const auto& p : m_patterns)
    for (const Pattern& q : p.second)
      TraceA(__FILE__, __LINE__, FXDBG_DUMP, "hash sep %u field 0x%02x pattern [%s]", p.first >> 8, p.first & 0xff,
             q.leaf->GetText());
}

// ---- Aho-Corasick ------------------------------------------------------------

struct CAhoCorasickImp::Automaton {
  // Starts at 1 because class 0 is reserved for bytes that occur in no pattern.
  int classes = 1;
  uint16_t cls[256] = {};
  std::vector<int32_t> delta;     // state * classes + class -> target
  std::vector<uint32_t> step;     // the same as (target * classes) << 1 | target has an output
  std::vector<int32_t> out;       // pattern ending at the state, -1 none
  std::vector<int32_t> outLink;   // next state along the failure chain with an output, -1 none
  // Length in bytes of the pattern as built, after lower-casing in the case-free automaton; the
  // search subtracts it from a match's end to get its start.
  std::vector<uint32_t> patLen;
  std::vector<uint32_t> patIndex;  // automaton pattern -> m_patterns index
};

CAhoCorasickImp::CAhoCorasickImp() = default;
CAhoCorasickImp::~CAhoCorasickImp() = default;

// Both automata are dropped and rebuilt at the next search. Patterns must not be added while a
// search runs, because the search uses the automaton and m_patterns after automaton has released
// the mutex.
void CAhoCorasickImp::AddPattern(const char* keyword, size_t len) {
  if (!keyword || !len) return;
  std::lock_guard<std::mutex> lk(m_mu);
  m_patterns.emplace_back(keyword, len);
  m_exact.reset();
  m_folded.reset();
}

// Adds one pattern per non-empty line to those already present, dropping line ends and a UTF-8
// byte order mark before the first pattern.
int32_t CAhoCorasickImp::BuildKeywordTree(const char* path, bool) {
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return FX_STATUS(FXERR_FILE_OPEN);
  std::string line;
  char buf[4096];
  std::vector<std::string> got;
  while (std::fgets(buf, sizeof buf, f)) {
    line += buf;
    // fgets returns at most 4095 bytes, so a longer line arrives in pieces that are joined until
    // its newline or the end of the file.
    if (line.empty() || line.back() != '\n') {
      if (!std::feof(f)) continue;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() >= 3 && got.empty() && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty()) got.push_back(line);
    line.clear();
  }
  if (!line.empty()) got.push_back(line);
  std::fclose(f);
  for (const std::string& p : got) AddPattern(p.data(), p.size());
  return FX_STATUS_OK;
}

// Returns the automaton for the wanted case mode, building it under the mutex on first use. It
// builds a trie, then fills in failure links breadth first, and finally packs the transitions for
// the scan.
const CAhoCorasickImp::Automaton* CAhoCorasickImp::automaton(bool folded) const {
  std::lock_guard<std::mutex> lk(m_mu);
  std::unique_ptr<Automaton>& slot = folded ? m_folded : m_exact;
  if (slot) return slot.get();
  auto a = std::make_unique<Automaton>();
  std::vector<std::string> pats;
  for (size_t i = 0; i < m_patterns.size(); ++i) {
    std::string p = m_patterns[i];
    if (folded) {
      cString low;
      fx_utf8_lower(p.data(), p.size(), low);
      p.assign(low.c_str(), low.length());
    }
    pats.push_back(p);
    a->patIndex.push_back(uint32_t(i));
    a->patLen.push_back(uint32_t(p.size()));
  }
  // Byte classes: each byte used by a pattern gets its own, the rest share 0.
  bool used[256] = {};
  for (const std::string& p : pats)
    for (unsigned char c : p) used[c] = true;
  // Classes keep the rows short: for the patterns "he" and "she" the bytes e, h and s get classes
  // 1, 2 and 3, so a row has 4 entries instead of 256.
  for (int c = 0; c < 256; ++c)
    if (used[c]) a->cls[c] = uint16_t(a->classes++);
  // The case-free automaton reads ASCII capitals as their small letters, so
  // ASCII text needs no lower-case copy.
  if (folded)
    for (int c = 'A'; c <= 'Z'; ++c) a->cls[c] = a->cls[c + 32];
  int C = a->classes;
  // Trie.
  std::vector<std::vector<int32_t>> next(1, std::vector<int32_t>(size_t(C), -1));
  a->out.assign(1, -1);
  for (size_t i = 0; i < pats.size(); ++i) {
    int32_t s = 0;
    for (unsigned char c : pats[i]) {
      int k = a->cls[c];
      if (next[size_t(s)][size_t(k)] < 0) {
        next[size_t(s)][size_t(k)] = int32_t(next.size());
        next.emplace_back(size_t(C), -1);
        a->out.push_back(-1);
      }
      s = next[size_t(s)][size_t(k)];
    }
    // Of patterns with equal text the first added keeps the state. In the case-free automaton
    // "Abc" and "ABC" are such a pair, and matches are reported under "Abc" if it came first.
    if (a->out[size_t(s)] < 0) a->out[size_t(s)] = int32_t(i);
  }
  size_t S = next.size();
  std::vector<int32_t> fail(S, 0);
  a->outLink.assign(S, -1);
  a->delta.assign(S * size_t(C), 0);
  std::deque<int32_t> q;
  for (int k = 0; k < C; ++k) {
    int32_t t = next[0][size_t(k)];
    if (t > 0) {
      fail[size_t(t)] = 0;
      q.push_back(t);
      a->delta[size_t(k)] = t;
    } else {
      a->delta[size_t(k)] = 0;
    }
  }
  // Breadth first order matters: a failure state is shorter than its state, so its row and outLink
  // are complete before they are read here.
  while (!q.empty()) {
    int32_t s = q.front();
    q.pop_front();
    int32_t f = fail[size_t(s)];
    // Points to the nearest shorter pattern that also ends here. With "he" and "she", the state of
    // "she" fails to that of "he" and links to it, so both are reported at the same end.
    a->outLink[size_t(s)] = a->out[size_t(f)] >= 0 ? f : a->outLink[size_t(f)];
    for (int k = 0; k < C; ++k) {
      int32_t t = next[size_t(s)][size_t(k)];
      if (t > 0) {
        fail[size_t(t)] = a->delta[size_t(f) * size_t(C) + size_t(k)];
        q.push_back(t);
        a->delta[size_t(s) * size_t(C) + size_t(k)] = t;
      } else {
        // A missing edge takes over the failure state's target, so the scan makes one step per
        // byte and never walks back.
        a->delta[size_t(s) * size_t(C) + size_t(k)] = a->delta[size_t(f) * size_t(C) + size_t(k)];
      }
    }
  }
  a->step.resize(a->delta.size());
  for (size_t i = 0; i < a->delta.size(); ++i) {
    int32_t t = a->delta[i];
    bool outs = a->out[size_t(t)] >= 0 || a->outLink[size_t(t)] >= 0;
    // Storing the row offset saves a multiplication per byte. With 4 classes, state 5 with an
    // output becomes (5 * 4) << 1 | 1 = 41; shifting right gives row 20 again. The offset must
    // therefore fit in 31 bits.
    a->step[i] = uint32_t(t) * uint32_t(C) << 1 | (outs ? 1u : 0u);
  }
  slot = std::move(a);
  return slot.get();
}

namespace {

// Scripts written without spaces: each character is a word of its own.
bool isCjk(UChar32 c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0x20000 && c <= 0x2FFFF);
}

// Combining marks count as word characters, so a letter followed by a separate accent stays one
// word.
bool isWordChar(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (c < 0) return false;
  return u_isalnum(c) || u_charType(c) == U_NON_SPACING_MARK;
}

// Returns -1 at the start of the text and a negative value for malformed UTF-8; wholeWord treats
// both as a word border.
UChar32 charBefore(const char* s, size_t pos) {
  if (pos == 0) return -1;
  int32_t i = int32_t(pos);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s), 0, i, c);
  return c;
}

UChar32 charAt(const char* s, size_t pos, size_t len) {
  if (pos >= len) return -1;
  int32_t i = int32_t(pos);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s), i, int32_t(len), c);
  return c;
}

// Checks both edges of a match. "cat" is refused in "concatenate" and in "my_cat" but accepted in
// "a cat,". An edge where either neighbour is a character of a script without spaces is a border.
bool wholeWord(const char* s, size_t len, size_t start, size_t end) {
  UChar32 first = charAt(s, start, len), before = charBefore(s, start);
  if (!isCjk(first) && before >= 0 && isWordChar(before) && !isCjk(before)) return false;
  UChar32 last = charBefore(s, end), after = charAt(s, end, len);
  if (!isCjk(last) && after >= 0 && isWordChar(after) && !isCjk(after)) return false;
  return true;
}

}  // namespace

void CAhoCorasickImp::AhoCorasickStringSearch(const char* text, bool caseSensitive, bool exactMatch,
                                              KEYWORD_MATCH_SET** set) const {
  AhoCorasickStringSearch(text, text ? std::strlen(text) : 0, caseSensitive, exactMatch, set);
}

// Appends to *set each keyword found that is not listed yet, once, in the order of the first
// accepted occurrences. *set must be null or a valid list on entry.
void CAhoCorasickImp::AhoCorasickStringSearch(const char* text, size_t len, bool caseSensitive, bool exactMatch,
                                              KEYWORD_MATCH_SET** set) const {
  if (!text || !set || !len) return;
  const Automaton* a = automaton(!caseSensitive);
  if (a->patLen.empty()) return;
  cString folded;
  const char* s = text;
  if (!caseSensitive) {
    bool ascii = true;
    for (size_t i = 0; i < len && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
    // From here s and len describe the lower-case copy, which may differ in length from the
    // caller's text, so later offsets refer to the copy.
    if (!ascii) {
      fx_utf8_lower(text, len, folded);
      s = folded.c_str();
      len = folded.length();
    }
  }
  // Keywords already in the set are not added again.
  std::vector<char> seen(a->patLen.size(), 0);
  // Points at the link that ends the list, so new nodes are appended the same way to an empty list
  // and a filled one.
  KEYWORD_MATCH_SET** tail = set;
  size_t known = 0;
  while (*tail) {
    ++known;
    tail = &(*tail)->pNext;
  }
  if (known) {
    for (KEYWORD_MATCH_SET* m = *set; m; m = m->pNext)
      for (size_t i = 0; i < a->patIndex.size(); ++i)
        if (!seen[i] && std::strcmp(m->pKeyword, m_patterns[a->patIndex[i]].c_str()) == 0) seen[i] = 1;
  }
  const uint32_t C = uint32_t(a->classes);
  const uint32_t* step = a->step.data();
  const uint16_t* cls = a->cls;
  const int32_t* out = a->out.data();
  const int32_t* link = a->outLink.data();
  const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
  // The first end position of each keyword, and its place among keywords
  // ending there (longest first), so the set keeps the order of the text.
  const size_t none = size_t(-1);
  std::vector<size_t> firstEnd(a->patLen.size(), none);
  std::vector<uint32_t> rank(a->patLen.size(), 0);
  // Walks the patterns ending at byte i, from the state's own output along the links to shorter
  // ones. Only a smaller end replaces a stored one, as the streams do not report in text order. An
  // occurrence refused by wholeWord leaves no trace, so a later one can still count.
  auto onOutput = [&](uint32_t row, size_t i) {
    int32_t st = int32_t(row / C);
    uint32_t r = 0;
    for (int32_t o = out[st] >= 0 ? st : link[st]; o >= 0; o = link[o], ++r) {
      size_t p = size_t(out[o]);
      size_t end = i + 1;
      if (seen[p] || end >= firstEnd[p]) continue;
      size_t start = end - a->patLen[p];
      if (exactMatch && !wholeWord(s, len, start, end)) continue;
      firstEnd[p] = end;
      rank[p] = r;
    }
  };
  // Four streams over four parts of the text run side by side (their loads
  // overlap); each starts early by the longest keyword less one, so every
  // match lies whole inside some stream (one in two overlapping is kept once).
  size_t longest = 0;
  for (uint32_t l : a->patLen) longest = l > longest ? l : longest;
  const size_t K = len >= 16384 ? 4 : 1;
  size_t part = len / K;
  size_t begin[4], stop[4], own[4];
  uint32_t row[4] = {0, 0, 0, 0};
  // With 20002 bytes and a longest keyword of 5, part is 5000: stream 1 covers 4996 to 10000, and
  // the last one covers 14996 to 20002, taking the remainder of the division.
  for (size_t k = 0; k < K; ++k) {
    own[k] = k * part;
    begin[k] = k == 0 ? 0 : own[k] - (longest - 1 < own[k] ? longest - 1 : own[k]);
    stop[k] = k + 1 == K ? len : (k + 1) * part;
  }
  // The interleaved loop runs only as far as the shortest stream, 5000 steps in that example; the
  // loop after it finishes the rest of each stream.
  size_t common = none;
  for (size_t k = 0; k < K; ++k) common = stop[k] - begin[k] < common ? stop[k] - begin[k] : common;
  for (size_t j = 0; j < common; ++j) {
    for (size_t k = 0; k < K; ++k) {
      size_t i = begin[k] + j;
      uint32_t v = step[row[k] + cls[u[i]]];
      row[k] = v >> 1;
      if (__builtin_expect(v & 1, 0)) onOutput(row[k], i);
    }
  }
  for (size_t k = 0; k < K; ++k)
    for (size_t i = begin[k] + common; i < stop[k]; ++i) {
      uint32_t v = step[row[k] + cls[u[i]]];
      row[k] = v >> 1;
      if (__builtin_expect(v & 1, 0)) onOutput(row[k], i);
    }
  std::vector<size_t> found;
  for (size_t p = 0; p < firstEnd.size(); ++p)
    if (firstEnd[p] != none) found.push_back(p);
  // For "he", "she" and "hers" in "ushers" the ends are 4, 4 and 6; rank puts "she" before "he",
  // so the order is she, he, hers.
  std::sort(found.begin(), found.end(), [&](size_t x, size_t y) {
    return firstEnd[x] != firstEnd[y] ? firstEnd[x] < firstEnd[y] : rank[x] < rank[y];
  });
  // A node is linked only once its keyword is copied. If memory runs out, the list stays well
  // formed and the caller still owns the nodes added so far.
  for (size_t p : found) {
    auto* m = static_cast<KEYWORD_MATCH_SET*>(std::calloc(1, sizeof(KEYWORD_MATCH_SET)));
    if (!m) throw CFxError(FXERR_NO_MEMORY, __FILE__, __LINE__);
    const std::string& kw = m_patterns[a->patIndex[p]];
    m->pKeyword = static_cast<char*>(std::malloc(kw.size() + 1));
    if (!m->pKeyword) {
      std::free(m);
      throw CFxError(FXERR_NO_MEMORY, __FILE__, __LINE__);
    }
    std::memcpy(m->pKeyword, kw.c_str(), kw.size() + 1);
    *tail = m;
    tail = &m->pNext;
  }
}

// Uses free because the search allocates with calloc and malloc; the next pointer has to be read
// before its node is released.
void CAhoCorasickImp::FreeKeywordMatchSet(KEYWORD_MATCH_SET* set) {
  while (set) {
    KEYWORD_MATCH_SET* next = set->pNext;
    std::free(set->pKeyword);
    std::free(set);
    set = next;
  }
}
