/*
 * Checks two ways of finding keywords: a hash that looks up one word at a time and a pattern
 * search through running text. For the hash, CExpTree parses an expression, insertTree enters its
 * keywords under a separator number and a field, and look returns the hits as plain numbers.
 * Lookups are repeated after shrinking, which must not change an answer. The pattern search
 * collects its matches in a linked list that the caller starts as null and frees, and random texts
 * are compared with a simple search.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "fx/fx_charset.h"
#include "fx/fx_error.h"
#include "fx/fx_keyword.h"
#include "test_util.h"

namespace {

// The lookup takes the word both as written and in lower case, since case-sensitive and
// case-insensitive keywords share one hash. A hit is packed as setting * 1000 + group, so 2000 is
// setting 2, group 0 and 1003 is setting 1, group 3.
std::vector<uint32_t> look(const CKeywordHash& h, uint16_t sep, uint8_t field, const std::string& word) {
  cString lower;
  fx_utf8_lower(word.data(), word.size(), lower);
  std::vector<SLookupKey> keys;
  h.lookupEntity(sep, field, word.c_str(), lower.c_str(), keys, lower.length());
  std::vector<uint32_t> out;
  for (const SLookupKey& k : keys) out.push_back(k.uiSettingIdx * 1000 + k.uiGroupIdx);
  return out;
}

// The index in m_vecKeyword becomes the group number, which tells the alternatives of an .OR.
// expression apart. The hash is given leaf pointers; the tests declare their trees before the
// hash, so the leaves outlive it.
void insertTree(CKeywordHash& h, CExpTree& t, uint16_t sep, uint8_t field, uint32_t setting) {
  for (size_t g = 0; g < t.m_vecKeyword.size(); ++g)
    for (CLeafBase* leaf : t.m_vecKeyword[g]) h.insertEntity(sep, field, leaf, SLookupKey{setting, 0, 0, uint32_t(g), 0});
}

std::vector<std::string> matches(KEYWORD_MATCH_SET* s) {
  std::vector<std::string> out;
  for (; s; s = s->pNext) out.push_back(s->pKeyword);
  return out;
}

}  // namespace

TEST(KeywordHash, FieldsCaseWildAndRegular) {
  // Groups count from 0 in the order written: "word" is 0, the wildcard 1, the regular expression
  // 2 and "Straße" 3.
  CExpTree ci("word .OR. .WILD. inv*ce .OR. .REG. ^[0-9]{16}$ .OR. Straße", false);
  CExpTree cs("ABC .OR. .WILD. X?Z", true);
  CExpTree bomb(".REG. (a+)+$", true);
  ASSERT_EQ(ci.GetError(), 0);
  ASSERT_EQ(cs.GetError(), 0);
  ASSERT_EQ(bomb.GetError(), 0);
  CKeywordHash h;
  insertTree(h, ci, 1, 0x01, 1);
  insertTree(h, ci, 1, 0x41, 2);  // the same keywords under another field
  insertTree(h, cs, 1, 0x41, 3);
  insertTree(h, bomb, 2, 0x41, 4);
  // The first round asks the hash as it was filled, the second after shrinking. The shrink at the
  // end of the second round also meets an already shrunk hash.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after shrinking" : "before shrinking");
    EXPECT_EQ(look(h, 1, 0x01, "WORD"), (std::vector<uint32_t>{1000}));
    EXPECT_EQ(look(h, 1, 0x41, "Word"), (std::vector<uint32_t>{2000}));
    // Neither another field nor another separator number finds the keyword, though the word is the
    // same.
    EXPECT_TRUE(look(h, 1, 0x02, "word").empty());
    EXPECT_TRUE(look(h, 2, 0x01, "word").empty());
    EXPECT_EQ(look(h, 1, 0x41, "ABC"), (std::vector<uint32_t>{3000}));
    EXPECT_TRUE(look(h, 1, 0x41, "abc").empty());
    EXPECT_TRUE(look(h, 1, 0x41, "Abc").empty());
    EXPECT_EQ(look(h, 1, 0x01, "invoice"), (std::vector<uint32_t>{1001}));
    EXPECT_EQ(look(h, 1, 0x01, "INVOICE"), (std::vector<uint32_t>{1001}));
    // A wildcard has to cover the whole word: "inv*ce" needs "ce" at the very end.
    EXPECT_TRUE(look(h, 1, 0x01, "invoices").empty());
    EXPECT_EQ(look(h, 1, 0x01, "1234567812345678"), (std::vector<uint32_t>{1002}));
    EXPECT_TRUE(look(h, 1, 0x01, "123456781234567").empty());
    EXPECT_EQ(look(h, 1, 0x01, "STRASSE").size(), 0u);  // lower case, not case folding
    EXPECT_EQ(look(h, 1, 0x01, "straße"), (std::vector<uint32_t>{1003}));
    EXPECT_EQ(look(h, 1, 0x41, "XYZ"), (std::vector<uint32_t>{3001}));
    EXPECT_EQ(look(h, 1, 0x41, "X東Z"), (std::vector<uint32_t>{3001}));  // ? is one character
    EXPECT_TRUE(look(h, 1, 0x41, "xyz").empty());
    // A pattern that backtracks without end stops at the match limit: no hit, no hang.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(look(h, 2, 0x41, std::string(10000, 'a') + "b").empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The same pattern still hits a text that fits it, so the miss above does not come from a
    // pattern that matches nothing.
    EXPECT_EQ(look(h, 2, 0x41, "aaa"), (std::vector<uint32_t>{4000}));
    h.shrinkKeywordHash();
  }
  h.clearHash();
  EXPECT_TRUE(look(h, 1, 0x01, "word").empty());
}

TEST(KeywordHash, ManyKeywords) {
  std::string expr;
  for (int i = 0; i < 1000; ++i) expr += (i ? " .OR. kw" : "kw") + std::to_string(i);
  CExpTree t(expr.c_str(), false);
  ASSERT_EQ(t.GetError(), 0);
  ASSERT_EQ(t.m_vecKeyword.size(), 1000u);
  CKeywordHash h;
  insertTree(h, t, 7, 0x40, 0);
  h.shrinkKeywordHash();
  // The setting is 0, so the packed result is the keyword's own index. A step of 37 samples 28 of
  // the 1000 keywords.
  for (int i = 0; i < 1000; i += 37) EXPECT_EQ(look(h, 7, 0x40, "KW" + std::to_string(i)), (std::vector<uint32_t>{uint32_t(i)}));
  // "kw1000" begins with the keyword "kw100" but is no keyword itself.
  EXPECT_TRUE(look(h, 7, 0x40, "kw1000").empty());
}

// The compact hash with its bit table answers as the hash it was built
// from, and a word the table rejects is never a keyword.
TEST(KeywordHash, TheBitTableRejectsNoKeyword) {
  // A fixed seed gives the same words in each run, so a failure can be repeated.
  std::mt19937 rng(34);
  // One letter in four becomes upper case on average: coin gives 0 to 3, and for 0 the letter is
  // moved down by 32, from 'a' to 'A'.
  std::uniform_int_distribution<int> len(1, 12), ch('a', 'z'), coin(0, 3);
  auto word = [&] {
    std::string w;
    for (int i = len(rng); i > 0; --i) w += char(coin(rng) == 0 ? ch(rng) - 32 : ch(rng));
    return w;
  };
  std::vector<std::string> kws;
  for (int i = 0; i < 300; ++i) kws.push_back(word());
  // Non-ASCII keywords, one whose lower-case form is ASCII (KELVIN SIGN).
  for (const char* k : {"Stra\xc3\x9f" "e", "\xe2\x84\xaa" "ey", "\xe8\xab\x8b\xe6\xb1\x82"}) kws.push_back(k);
  std::string ci, cs;
  // The random words take indexes 0 to 299, which puts the KELVIN SIGN keyword at 301. As 301 % 3
  // is 1, it goes to the case-insensitive expression, as the last check of this test needs.
  for (size_t i = 0; i < kws.size(); ++i) {
    std::string& e = i % 3 ? ci : cs;  // a third case-sensitive
    e += (e.empty() ? "" : " .OR. ") + kws[i];
  }
  CExpTree tci(ci.c_str(), false), tcs(cs.c_str(), true);
  ASSERT_EQ(tci.GetError(), 0);
  ASSERT_EQ(tcs.GetError(), 0);
  // Both hashes get the same entries in the same order, but just flat is shrunk; plain gives the
  // answers to compare with.
  CKeywordHash flat, plain;
  for (CKeywordHash* h : {&flat, &plain})
    for (uint8_t field : {uint8_t(0x40), uint8_t(0x01)}) {
      insertTree(*h, tci, 0, field, 1);
      insertTree(*h, tcs, 3, field, 2);
    }
  flat.shrinkKeywordHash();
  std::vector<std::string> words;
  for (const std::string& k : kws) {
    std::string up = k, low = k;
    for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Besides the spellings, near misses are tried: one letter more and one byte less. Cutting the
    // first byte leaves an empty word from a one-letter keyword and broken UTF-8 from one that
    // starts with a multi-byte character.
    for (const std::string& w : {k, up, low, k + "s", k.substr(1), std::string("KEY")}) words.push_back(w);
  }
  for (int i = 0; i < 20000; ++i) words.push_back(word());
  // A zero byte inside the word shows that lookupEntityN goes by the given length and does not
  // stop at the zero.
  words.push_back(std::string("ab\0cd", 5));
  size_t hits = 0;
  for (const std::string& w : words)
    for (uint16_t sep : {uint16_t(0), uint16_t(3)})
      for (uint8_t field : {uint8_t(0x40), uint8_t(0x01), uint8_t(0x02)}) {
        cString lower;
        fx_utf8_lower(w.data(), w.size(), lower);
        std::vector<SLookupKey> a, b;
        bool ha = flat.lookupEntityN(sep, field, w.data(), w.size(), lower.c_str(), a, lower.length());
        bool hb = plain.lookupEntityN(sep, field, w.data(), w.size(), lower.c_str(), b, lower.length());
        ASSERT_EQ(ha, hb) << w;
        ASSERT_EQ(a.size(), b.size()) << w;
        hits += ha;
        // Both tests are needed because char may be signed or not: c > 0 drops high bytes where it
        // is signed and the zero byte in both cases, the cast drops high bytes where it is
        // unsigned.
        bool ascii = std::all_of(w.begin(), w.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
        // The table may let a word through that is no keyword, so just a refusal is checked: it
        // has to mean that the full lookup found nothing.
        if (ascii && !flat.mayHoldAscii(sep, field, w.data(), w.size())) {
          ASSERT_FALSE(ha) << w;
        }
      }
  // Keeps the comparison from passing on misses alone. The 303 keywords in their own spelling hit
  // under two fields, which already makes 606.
  EXPECT_GT(hits, 600u);
  std::vector<SLookupKey> k;
  // The lower-case form of the KELVIN SIGN is a plain "k", so an ASCII word can hit a keyword that
  // is not ASCII. The bit table has to be built with this in mind.
  EXPECT_TRUE(flat.lookupEntityN(0, 0x40, "KEY", 3, "key", k, 3)) << "the KELVIN SIGN keyword";
}

TEST(AhoCorasick, PatternFilesAndModes) {
  TempDir dir;
  writeFile(dir.file("p.txt"), "he\r\nshe\nhers\n\näpfel\n東京\nfree money\n");
  CAhoCorasickImp ac;
  EXPECT_EQ(static_cast<uint32_t>(ac.BuildKeywordTree(dir.file("missing").c_str(), true)), 0x81D10018u);
  ASSERT_EQ(ac.BuildKeywordTree(dir.file("p.txt").c_str(), true), FX_STATUS_OK);
  // The empty line adds no pattern and the "\r" of a line end is not part of one, which leaves
  // six.
  EXPECT_EQ(ac.PatternCount(), 6u);
  // cs asks for equal case, exact for whole words. Matches are listed once, ordered by where they
  // first end: in "ushers", "she" and "he" end at the same letter, "hers" two letters later.
  // Japanese neighbours do not keep "東京" from being a whole word.
  struct Case {
    const char* text;
    bool cs, exact;
    std::vector<std::string> want;
  } cases[] = {
      {"ushers", true, false, {"she", "he", "hers"}},
      {"he said", true, true, {"he"}},
      {"the", true, true, {}},
      {"the", true, false, {"he"}},
      {"ÄPFEL", false, false, {"äpfel"}},
      {"ÄPFEL", true, false, {}},
      {"私は東京に住む", true, true, {"東京"}},
      {"get FREE MONEY now", false, true, {"free money"}},
      {"freemoney", false, true, {}},
      {"he he he she", true, true, {"he", "she"}},
  };
  for (const Case& c : cases) {
    KEYWORD_MATCH_SET* set = nullptr;
    ac.AhoCorasickStringSearch(c.text, c.cs, c.exact, &set);
    EXPECT_EQ(matches(set), c.want) << c.text;
    CAhoCorasickImp::FreeKeywordMatchSet(set);
  }
  // A second search adds only what the set does not hold yet.
  KEYWORD_MATCH_SET* set = nullptr;
  // The set is handed on from one search to the next without being freed, so "she" and "he" are
  // there already when "ushers" finds them again.
  ac.AhoCorasickStringSearch("she", true, false, &set);
  ac.AhoCorasickStringSearch("ushers", true, false, &set);
  EXPECT_EQ(matches(set), (std::vector<std::string>{"she", "he", "hers"}));
  CAhoCorasickImp::FreeKeywordMatchSet(set);
  CAhoCorasickImp empty;
  set = nullptr;
  empty.AhoCorasickStringSearch("anything", true, false, &set);
  EXPECT_EQ(set, nullptr);
}

// Long texts are searched in parts side by side: matches across the part
// boundaries are found, and the set keeps the order of the text (first end).
TEST(AhoCorasick, LongTextAgreesWithPlainSearch) {
  std::mt19937 rng(5);
  std::vector<std::string> pats;
  CAhoCorasickImp ac;
  for (int i = 0; i < 60; ++i) {
    std::string p;
    // Lengths run from 3 to 11. Six letters make it likely that patterns overlap and share
    // beginnings.
    for (int k = 0; k < 3 + i % 9; ++k) p += char('a' + rng() % 6);
    pats.push_back(p);
    ac.AddPattern(p.data(), p.size());
  }
  for (size_t len : {size_t(20000), size_t(65537), size_t(200003)}) {
    std::string text;
    while (text.size() < len) text += char(rng() % 7 ? 'a' + rng() % 26 : ' ');
    // Plant keywords right across the four part boundaries.
    for (int k = 1; k < 4; ++k) {
      const std::string& p = pats[size_t(k) * 7 % pats.size()];
      // Half of the keyword goes before the boundary. With 20000 characters and k = 1, the ten
      // letters of pattern 7 fill 4995 to 5004, around 5000. The length of the text stays the
      // same.
      text.replace(len / 4 * size_t(k) - p.size() / 2, p.size(), p);
    }
    for (bool cs : {true, false}) {
      // Expected matches are taken from the lower-case text. For the search without case, every
      // third character is raised, which must not change the result.
      std::string searched = text;
      if (!cs)
        for (size_t i = 0; i < searched.size(); i += 3) searched[i] = char(toupper(searched[i]));
      std::vector<std::pair<size_t, std::string>> want;
      for (const std::string& p : pats) {
        // The first occurrence is enough, since the set holds a keyword once and is ordered by its
        // first end.
        size_t pos = text.find(p);
        if (pos != std::string::npos) want.push_back({pos + p.size(), p});
      }
      std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      KEYWORD_MATCH_SET* set = nullptr;
      ac.AhoCorasickStringSearch(searched.data(), searched.size(), cs, false, &set);
      std::vector<std::string> got = matches(set);
      CAhoCorasickImp::FreeKeywordMatchSet(set);
      // Stops the test on a different count, so that want[i] below stays within its range.
      ASSERT_EQ(got.size(), want.size()) << len << " " << cs;
      for (size_t i = 0; i < got.size(); ++i) {
        // Keywords ending at the same place may come in either order; their end must agree.
        size_t end = searched.size();
        for (const auto& w : want)
          if (w.second == got[i]) end = w.first;
        EXPECT_EQ(end, want[i].first) << got[i];
      }
    }
  }
}
