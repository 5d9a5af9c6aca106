// Expression keywords, the dictionary lookup over dictionary files made
// here, and synonyms kept in a content filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fxh/filter_option.h"
#include "fxh/synonym.h"
#include "option_util.h"
#include "test_util.h"

namespace {

// Checks keyword extraction from expressions, the synonym lookup and the synonyms stored inside a
// content filter. writeDictionary produces small index and data files, lookup queries them through
// a new CSynonym, and QuerySynonyms must give the same words joined by tabs. Calls that return
// text through a char pointer hand over an array, which take copies, frees and resets to null, so
// the same variable can serve the next call.
std::string take(char*& s) {
  std::string v = s ? s : "<null>";
  delete[] s;
  s = nullptr;
  return v;
}

// Writes "<dir>/<pos>.idx" and ".dat": one data record per sense (its words
// with blanks written as '_'), the index sorted, after a header line.
void writeDictionary(const std::string& prefix, const std::string& pos,
                     const std::map<std::string, std::vector<std::vector<std::string>>>& words,
                     const std::string& extraIndexLine = "") {
  std::string dat = "  1 This data file is made by the tests\n";
  std::vector<std::string> lines;
  for (const auto& w : words) {
    std::string offsets;
    for (const auto& sense : w.second) {
      // The offset is taken before the record is appended, so it names the record's first byte.
      // The header line is 40 bytes long, so the first record starts at 40.
      offsets += " " + std::to_string(dat.size());
      dat += "00001740 03 n " + std::to_string(sense.size());
      for (const std::string& s : sense) dat += " " + s + " 0";
      dat += " 001 @ 00001234 n 0000 | a gloss\n";
    }
    // The number of senses appears twice and is followed by one offset per sense. For "car" with
    // two senses the line is "car n 2 1 @ 2" and then two offsets.
    lines.push_back(w.first + " n " + std::to_string(w.second.size()) + " 1 @ " + std::to_string(w.second.size()) +
                    offsets);
  }
  if (!extraIndexLine.empty()) lines.push_back(extraIndexLine);
  // Sorting after the extra line has joined puts it where its word belongs, for example "mmm"
  // between "bbb" and "zzz".
  std::sort(lines.begin(), lines.end());
  std::string idx = "  1 This index file is made by the tests\n";
  for (const std::string& l : lines) idx += l + "\n";
  writeFile(prefix + pos + ".idx", idx);
  writeFile(prefix + pos + ".dat", dat);
}

// The prefix goes straight in front of the file names, so a directory needs its trailing slash.
// The words are copied into std::string to let whole lists be compared.
std::vector<std::string> lookup(const std::string& prefix, const char* word) {
  CSynonym s(prefix.c_str(), "US-ASCII");
  std::vector<cString> got;
  s.getSynonym(word, got);
  std::vector<std::string> out;
  for (const cString& g : got) out.emplace_back(g.c_str());
  return out;
}

}  // namespace

TEST(ExpressionTokens, KeywordsWithoutOperators) {
  // Tokens are split at white space and dropped only if they match an operator exactly, upper case
  // included. So ".and." and ".(" count as keywords, and ".(.a" stays one token. An expression
  // made of operators alone gives an empty text, an empty expression gives null.
  struct Case {
    const char* exp;
    int count;
    const char* keywords;  // null: no output
  } cases[] = {
      {"a .AND. b", 2, "a\tb"},
      {".NEAR.", 0, ""},
      {"", 0, nullptr},
      {".(.a .OR. b .).", 2, ".(.a\tb"},
      {".( a .and. b .)", 5, ".(\ta\t.and.\tb\t.)"},
      {"x\t.NOT.\r\ny  z", 3, "x\ty\tz"},
      {".WILD. *.scr", 1, "*.scr"},
  };
  for (const Case& c : cases) {
    // The invalid start value shows that the call sets out in every case, null included.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(CFilterOption::ParseExpTokens(c.exp, &out), c.count) << c.exp;
    if (c.keywords)
      EXPECT_EQ(take(out), c.keywords) << c.exp;
    else
      EXPECT_EQ(out, nullptr);
  }
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(CFilterOption::ParseExpTokens(nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(CFilterOption::IsExpOperator(".OCCUR."));
  EXPECT_FALSE(CFilterOption::IsExpOperator(".occur."));
}

TEST(Synonyms, LookupOverDictionaryFiles) {
  TempDir d;
  std::string prefix = d.path() + "/";
  writeDictionary(prefix, "noun",
                  {{"ice_cream", {{"ice_cream", "frozen_dessert"}}},
                   {"car", {{"racecar", "car", "auto"}, {"car", "railcar"}}},
                   {"run", {{"run", "tally"}}}});
  writeDictionary(prefix, "verb", {{"run", {{"run", "sprint"}, {"run", "tally", "operate"}}}});
  // No adj files at all; adv holds a word of its own.
  writeDictionary(prefix, "adv", {{"fast", {{"fast", "quickly"}}}});

  // The word is put in lower case and its blank becomes '_' to match the index; in the results '_'
  // turns back into a blank.
  EXPECT_EQ(lookup(prefix, "Ice Cream"), (std::vector<std::string>{"ice cream", "frozen dessert"}));
  // Both senses contain "car", but it is listed once, where it first appears: three words from the
  // first sense and one from the second.
  EXPECT_EQ(lookup(prefix, "car"), (std::vector<std::string>{"racecar", "car", "auto", "railcar"}));
  // The noun file comes before the verb file, and repeated words are dropped across files too, so
  // the verb senses add only "sprint" and "operate".
  EXPECT_EQ(lookup(prefix, "run"), (std::vector<std::string>{"run", "tally", "sprint", "operate"}));
  // The missing adj files don't stop the lookup from reaching adv.
  EXPECT_EQ(lookup(prefix, "fast"), (std::vector<std::string>{"fast", "quickly"}));
  EXPECT_TRUE(lookup(prefix, "absent").empty());
  EXPECT_TRUE(lookup(prefix, "aaa").empty());  // sorts before every word
  EXPECT_TRUE(lookup(prefix, "\xc3\xa9t\xc3\xa9").empty());
  EXPECT_TRUE(lookup(d.path(), "car").empty());  // no trailing '/': "<dir>noun.idx"

  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(CFilterOption::QuerySynonyms("car", &out, prefix.c_str()), 4);
  EXPECT_EQ(take(out), "racecar\tcar\tauto\trailcar");
  EXPECT_EQ(CFilterOption::QuerySynonyms("absent", &out, prefix.c_str()), 0);
  EXPECT_EQ(out, nullptr);
}

TEST(Synonyms, FirstLineAndOversizedEntriesAreNotFound) {
  TempDir d;
  std::string prefix = d.path() + "/";
  std::string longWord(300, 'w');
  std::string longLine = "mmm n 1 1 @ 1 0" + std::string(1100, ' ') + "0";
  writeDictionary(prefix, "noun", {{"bbb", {{"bbb", longWord, "ok"}}}, {"zzz", {{"zzz", "end"}}}}, longLine);
  // The index's first line names a word: it is never found.
  std::string idx = readFile(prefix + "noun.idx");
  // Changing the length of the first index line does no harm, because the offsets point into the
  // data file, which stays as it was.
  writeFile(prefix + "noun.idx", "aaa n 1 1 @ 1 0\n" + idx.substr(idx.find('\n') + 1));
  EXPECT_TRUE(lookup(prefix, "aaa").empty());
  // The 300-character word is left out by itself; the words before and after it in the same record
  // are kept.
  EXPECT_EQ(lookup(prefix, "bbb"), (std::vector<std::string>{"bbb", "ok"}));
  // The search has to get past the overlong "mmm" line to find an entry sorted after it.
  EXPECT_EQ(lookup(prefix, "zzz"), (std::vector<std::string>{"zzz", "end"}));
  EXPECT_TRUE(lookup(prefix, "mmm").empty());
  EXPECT_TRUE(lookup(prefix, longWord.c_str()).empty());
}

TEST(Synonyms, ResultStaysWithinItsBuffer) {
  TempDir d;
  std::string prefix = d.path() + "/";
  std::vector<std::string> many;
  // With one separator each, the 200 words come to 2090 bytes: 10 of 9, 90 of 10 and 100 of 11.
  for (int i = 0; i < 200; ++i) many.push_back("synonym" + std::to_string(i));
  writeDictionary(prefix, "noun", {{"big", {many}}});
  std::vector<std::string> got = lookup(prefix, "big");
  size_t bytes = 0;
  for (const std::string& g : got) bytes += g.size() + 1;
  EXPECT_LT(bytes, CSynonym::kResultSize);
  EXPECT_GT(got.size(), 50u);
  EXPECT_EQ(got.front(), "synonym0");
}

TEST(Synonyms, StoredInAContentFilterOnceEach) {
  char text[] = "cat .OR. dog";
  tagFxExpParm item{0, 1, 1, 2, text};
  tagFxExpVecParm exps{1, &item};
  CFilterOption o;
  ASSERT_TRUE(o.GenContentFilterOption("us-ascii", "pets", 0x1, "", 0, "", &exps, 10, 5, 1, 0));
  // The identifier is copied before any synonym is added, for the comparison further down.
  tagFxUuidStruc before = o.m_uuid;
  o.AddSynonymToContentFilterOption("cat", "kitty\tfeline");
  const tagFxSFolder* f = o.m_pFolder;
  EXPECT_EQ(textAt(f, "fLexAnalysis/f_map_wtrSynonyms/vec_000/szVecName"), "cat");
  // Stored synonyms are numbered from zero, so the second one, "feline", is sz_001.
  EXPECT_EQ(textAt(f, "fLexAnalysis/f_map_wtrSynonyms/vec_000/sz_001"), "feline");
  // "feline" is already stored and the trailing tab adds no empty entry, so only "moggy" is new.
  // The empty text in the next call adds nothing, which leaves three.
  o.AddSynonymToContentFilterOption("cat", "feline\tmoggy\t");
  o.AddSynonymToContentFilterOption("cat", "");
  char* out = nullptr;
  EXPECT_EQ(o.QuerySynonymFromContentFilterOption("cat", &out), 3);
  EXPECT_EQ(take(out), "kitty\tfeline\tmoggy");
  // Stored keywords are matched with their case, unlike words looked up in the dictionary.
  EXPECT_EQ(o.QuerySynonymFromContentFilterOption("Cat", &out), 0);
  EXPECT_EQ(out, nullptr);
  // An empty part between two tabs does count as a synonym, so this makes three entries.
  o.AddSynonymToContentFilterOption("dog", "a\t\tb");
  EXPECT_EQ(o.QuerySynonymFromContentFilterOption("dog", &out), 3);
  EXPECT_EQ(take(out), "a\t\tb");

  tagFxUuidStruc after;
  CFilterOption::GetSFolderUuid(o.m_pFolder, after);
  // Adding synonyms changes the folder but must leave the filter's identifier, expression, weight
  // and signature as they were.
  EXPECT_EQ(std::memcmp(before.bytes, after.bytes, 16), 0);
  EXPECT_EQ(textAt(f, "fLexAnalysis/f_vecExpression/f_exp_000/op_wtrExpression"), "cat .OR. dog");
  EXPECT_EQ(dwordAt(f, "fLexAnalysis/f_vecExpression/f_exp_000/uiWeight"), 2);
  EXPECT_EQ(dwordAt(f, "fLexAnalysis/f_vecExpression/f_exp_000/bEnableSynonym"), 1);
  EXPECT_EQ(textAt(f, "fBasicInfo/strSignature"), "Fltx");
  CContentFilterInfo rec;
  // The operator is used for its effect on rec: it reads the folder into the record, which is then
  // checked.
  rec + *o.m_pFolder;
  EXPECT_TRUE(rec.IsWellFormed());
  // The folder is released by this explicit call, after the last read through f.
  o.DeleteFilterFolder();
}
