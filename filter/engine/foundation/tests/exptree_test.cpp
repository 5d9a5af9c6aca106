/*
 * Checks how keyword expressions are parsed, evaluated and turned back into text. The constructor
 * builds a tree and sorts its keywords into numbered groups, and EvaluateTree works from recorded
 * hits for those groups instead of from any text. The tests therefore make up the hits themselves,
 * each with a group, a line and a word position. A malformed expression does not throw: GetError
 * turns negative and evaluation gives false.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fx/fx_exptree.h"

namespace {

struct Hit {
  const char* keyword;
  int line, word;
};

// Occurrences as line scanning records them: each hit under its keyword's group.
CKwordOccrVect occurrences(const CExpTree& t, const std::vector<Hit>& hits) {
  // The group index is looked up in the tree, so the cases can name keywords as text. A keyword
  // used twice has two leaves in one group and would have its hit added twice, which would distort
  // .OCCUR. counts; the cases below use each keyword once per expression.
  CKwordOccrVect v;
  for (const Hit& h : hits)
    for (size_t g = 0; g < t.m_vecKeyword.size(); ++g)
      for (const CLeafBase* leaf : t.m_vecKeyword[g])
        if (leaf->GetKind() == FX_LEAF_KEYWORD && std::string(leaf->GetText()) == h.keyword)
          v.AddKwordOccrInfo({unsigned(g), 0}, tagMatchInfo{h.line, h.word});
  return v;
}

}  // namespace

TEST(ExpTree, Evaluation) {
  // .AND. binds tighter than .OR.: in "a .OR. b .AND. c" a hit of a is enough, while b alone is
  // not. Parentheses turn that round, and then a alone fails. .NOT. applies to the next operand
  // only, so ".NOT. a .AND. b" holds with just b.
  struct Case {
    const char* expr;
    // Word positions decide the distance operators. With a nearness of 3, .NEAR. accepts words 1
    // and 4 in either order but not 1 and 5. .BEF. asks for order alone, so 1 and 7 pass, and
    // .INF. wants the very next word: 3 and 4, not 3 and 5.
    std::vector<Hit> hits;
    // occurrence is the least number of hits for .OCCUR.: four are too few for 5, and the fifth
    // may be on another line. Under parentheses the hits add up, 2 of a and 3 of b. For .NEAR.
    // after a parenthesis one close member will do: b at 40 is 2 words from c at 42, but c at 20
    // is too far from both.
    unsigned occurrence, nearness;
    // The broken expressions expect false even where their keywords were hit. Operators must be in
    // upper case, so ".and." does not join its neighbours.
    bool result;
  } cases[] = {
      {"a .OR. b .AND. c", {{"a", 0, 1}}, 1, 3, true},
      {"a .OR. b .AND. c", {{"b", 0, 1}}, 1, 3, false},
      {"a .OR. b .AND. c", {{"b", 0, 1}, {"c", 0, 2}}, 1, 3, true},
      {".(. a .OR. b .). .AND. c", {{"a", 0, 1}}, 1, 3, false},
      {".(. a .OR. b .). .AND. c", {{"b", 0, 1}, {"c", 0, 9}}, 1, 3, true},
      {".NOT. a", {}, 1, 3, true},
      {".NOT. a", {{"a", 0, 1}}, 1, 3, false},
      {".NOT. a .AND. b", {{"b", 0, 1}}, 1, 3, true},
      {"a .NEAR. b", {{"a", 0, 1}, {"b", 0, 4}}, 1, 3, true},
      {"a .NEAR. b", {{"a", 0, 1}, {"b", 0, 5}}, 1, 3, false},
      {"a .NEAR. b", {{"b", 0, 1}, {"a", 0, 4}}, 1, 3, true},
      {"a .BEF. b", {{"a", 0, 1}, {"b", 0, 7}}, 1, 3, true},
      {"a .BEF. b", {{"b", 0, 1}, {"a", 0, 7}}, 1, 3, false},
      {"a .INF. b", {{"a", 0, 3}, {"b", 0, 4}}, 1, 3, true},
      {"a .INF. b", {{"a", 0, 3}, {"b", 0, 5}}, 1, 3, false},
      {".OCCUR. a", {{"a", 0, 1}, {"a", 0, 2}, {"a", 0, 3}, {"a", 0, 4}}, 5, 3, false},
      {".OCCUR. a", {{"a", 0, 1}, {"a", 0, 2}, {"a", 0, 3}, {"a", 0, 4}, {"a", 1, 9}}, 5, 3, true},
      {".OCCUR. .(. a .OR. b .).", {{"a", 0, 1}, {"a", 0, 2}, {"b", 0, 3}, {"b", 0, 4}, {"b", 1, 9}}, 5, 3, true},
      {".(. a .AND. b .). .NEAR. c", {{"a", 0, 1}, {"b", 0, 40}, {"c", 0, 42}}, 1, 3, true},
      {".(. a .AND. b .). .NEAR. c", {{"a", 0, 1}, {"b", 0, 40}, {"c", 0, 20}}, 1, 3, false},
      {"a .AND.", {{"a", 0, 1}}, 1, 3, false},
      {".(. a", {{"a", 0, 1}}, 1, 3, false},
      {"a .and. b", {{"a", 0, 1}, {"b", 0, 2}}, 1, 3, false},
      {"a b", {{"a", 0, 1}, {"b", 0, 2}}, 1, 3, false},
      {".).", {}, 1, 3, false},
      {"", {}, 1, 3, false},
      {".REG. (unclosed", {}, 1, 3, false},
      {".WILD.", {}, 1, 3, false},
  };
  for (const Case& c : cases) {
    CExpTree t(c.expr, false);
    EXPECT_EQ(t.EvaluateTree(occurrences(t, c.hits), c.occurrence, c.nearness, 1), c.result) << c.expr;
  }
}

TEST(ExpTree, StructureAndText) {
  CExpTree t("a .OR. b .AND. c .OR. a", true);
  ASSERT_EQ(t.GetError(), 0);
  EXPECT_STREQ(t.GetOrgExpression(), "a .OR. b .AND. c .OR. a");
  ASSERT_EQ(t.m_vecKeyword.size(), 3u);  // "a" twice: one group
  // Groups are numbered by first appearance, and both leaves of "a" sit in group 0.
  EXPECT_EQ(t.m_vecKeyword[0].size(), 2u);
  EXPECT_FALSE(t.m_bHasNotOperator);
  cString text;
  CExpTree::ConcatenateExp(text, t.GetRoot());
  // The text is rebuilt from the tree with a space after each part, including the last.
  EXPECT_STREQ(text.c_str(), "a .OR. b .AND. c .OR. a ");
  cString first;
  CExpTree::GetErrorPossibleData(first, t.GetRoot());
  // Yields the text of the first leaf; in the second tree below that is the bare pattern x*y
  // without its .WILD. prefix.
  EXPECT_STREQ(first.c_str(), "a");

  CExpTree n(".NOT. .WILD. x*y .AND. .REG. ^z$", false);
  ASSERT_EQ(n.GetError(), 0);
  EXPECT_TRUE(n.m_bHasNotOperator);
  cString nt;
  CExpTree::ConcatenateExp(nt, n.GetRoot());
  EXPECT_STREQ(nt.c_str(), ".NOT. .WILD. x*y .AND. .REG. ^z$ ");
  cString nf;
  CExpTree::GetErrorPossibleData(nf, n.GetRoot());
  EXPECT_STREQ(nf.c_str(), "x*y");
  EXPECT_EQ(std::string(CExpTree::m_pOperatorTable[5].name), ".NOT.");
  // The position in the table is not the operator's id: .NOT. stands at index 5 and has id 3.
  EXPECT_EQ(CExpTree::m_pOperatorTable[5].id, 3);
  std::vector<std::string> names;
  // The table ends with an entry whose name is null; without it this loop would run on.
  for (const tagFxOperator* o = CExpTree::m_pOperatorTable; o->name; ++o) names.push_back(o->name);
  EXPECT_EQ(names, (std::vector<std::string>{".BEF.", ".INF.", ".WILD.", ".REG.", ".OCCUR.", ".NOT.", ".NEAR.", ".AND.",
                                             ".OR.", ".(.", ".)."}));
}

TEST(ExpTree, SynonymsAndHostileTexts) {
  CExpTree t("car .AND. red", false);
  t.AddSynonyms("car", {cString("auto"), cString("vehicle")});
  // Synonyms are appended to the group of their keyword, after the keyword itself, so a hit of any
  // of them counts for it.
  ASSERT_EQ(t.m_vecKeyword[0].size(), 3u);
  EXPECT_STREQ(t.m_vecKeyword[0][1]->GetText(), "auto");
  EXPECT_EQ(t.m_vecKeyword[0][2]->GetGroup(), 0u);
  CKwordOccrVect v;
  v.AddKwordOccrInfo({0, 0}, {0, 1});  // "auto" found: its group is car's
  v.AddKwordOccrInfo({1, 0}, {0, 2});
  EXPECT_TRUE(t.EvaluateTree(v, 1, 3, 1));
  CKwordOccrVect onlyRed;
  onlyRed.AddKwordOccrInfo({1, 0}, {0, 2});
  // Group 0 has no hit, so .AND. fails: synonyms widen a keyword but do not replace the need for
  // it.
  EXPECT_FALSE(t.EvaluateTree(onlyRed, 1, 3, 1));

  // Nesting of 10,000 levels, which could exhaust the stack if each level cost a recursive call.
  // The case is as much about returning at all as about the result.
  std::string open, nots, deep;
  for (int i = 0; i < 10000; ++i) open += ".(. ";
  for (int i = 0; i < 10000; ++i) nots += ".NOT. ";
  nots += "a";
  deep = open + "a";
  for (int i = 0; i < 10000; ++i) deep += " .).";
  for (const std::string& e : {open, open + "a", nots, deep}) {
    CExpTree x(e.c_str(), false);
    // With no hits, false is right whether the text is refused or evaluated: 10,000 is even, so
    // even a full run through the .NOT. chain ends at the missing "a".
    EXPECT_FALSE(x.EvaluateTree(CKwordOccrVect(), 1, 3, 1));
  }
  CExpTree balanced(deep.c_str(), false);  // parentheses alone add no depth
  EXPECT_EQ(balanced.GetError(), 0);
  CKwordOccrVect a;
  a.AddKwordOccrInfo({0, 0}, {0, 1});
  EXPECT_TRUE(balanced.EvaluateTree(a, 1, 3, 1));
  CExpTree bad("a .AND.", false);
  // The error code separates a malformed expression from one that merely did not match, as
  // evaluation gives false for both.
  EXPECT_LT(bad.GetError(), 0);
}
