/*
 * Splits text with CTokenParser and checks which separators it uses, which tokens come out and
 * that cut UTF-8 does not lead it past the end of its block. A pass starts with FindFirstToken and
 * goes on with GetNextToken until that fails; separators and content can be replaced between
 * passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fx/fx_token.h"

namespace {
std::vector<std::string> tokens(CTokenParser& p) {
  std::vector<std::string> out;
  cString t;
  for (bool ok = p.FindFirstToken(t); ok; ok = p.GetNextToken(t)) out.emplace_back(t.c_str(), t.length());
  return out;
}
}  // namespace

TEST(TokenParser, SeparatorsAndTokens) {
  // Separators are sorted by byte value and kept once: blank 0x20, comma 0x2c, semicolon 0x3b.
  CTokenParser sorted(nullptr, 0, ";, ;", false, false);
  EXPECT_STREQ(sorted.GetSortedSeparator().c_str(), " ,;");
  // The last argument adds tab, carriage return and blank to the given separators; if the one
  // before it is true as well, just the carriage return is added.
  CTokenParser defaults(nullptr, 0, ";", false, true);
  EXPECT_STREQ(defaults.GetSortedSeparator().c_str(), "\t\r ;");
  CTokenParser crOnly(nullptr, 0, ";", true, true);
  EXPECT_STREQ(crOnly.GetSortedSeparator().c_str(), "\r;");
  CTokenParser none(nullptr, 0, "", false, false);
  EXPECT_STREQ(none.GetSortedSeparator().c_str(), "");
  CTokenParser multi(nullptr, 0, "、。,、", false, false);
  // Multi-byte separators are sorted as whole characters, not torn into bytes.
  EXPECT_STREQ(multi.GetSortedSeparator().c_str(), ",、。");

  const char text[] = "alpha, beta;;gamma\r\n\ndelta、東京。end";
  CTokenParser p(text, sizeof text - 1, ",;、。", false, true);
  // Separators in a row give no empty token between them.
  EXPECT_EQ(tokens(p), (std::vector<std::string>{"alpha", "beta", "gamma", "delta", "東京", "end"}));
  EXPECT_EQ(p.GetCurrentWords(), 6u);
  cString t;
  EXPECT_FALSE(p.GetNextToken(t));
  p.ResetSeparator(" ");
  EXPECT_EQ(tokens(p).size(), 3u);  // line ends always split: "alpha," "beta;;gamma\r" and the rest
  CTokenParser empty("", 0, " ", false, false);
  EXPECT_FALSE(empty.FindFirstToken(t));
  CTokenParser blanks("   \n\n ", 6, " ", false, false);
  EXPECT_FALSE(blanks.FindFirstToken(t));

  CMemReadBuffer buf("one two", 7);
  CTokenParser fromBuffer(nullptr, 0, " ", false, false);
  // New content leaves the separators from the constructor in place.
  fromBuffer.ResetContent(buf);
  EXPECT_EQ(tokens(fromBuffer), (std::vector<std::string>{"one", "two"}));
}

TEST(TokenParser, CutUtf8NotReadPast) {
  // The block ends inside a three-byte character; the buffer is exactly that long.
  std::string s = "ab \xe6\x9d";
  // The vector has no zero behind its last byte, so a parser that relies on one would read outside
  // the block.
  std::vector<char> exact(s.begin(), s.end());
  CTokenParser p(exact.data(), exact.size(), " ", false, false);
  EXPECT_EQ(tokens(p), (std::vector<std::string>{"ab", "\xe6\x9d"}));
  CTokenParser chars(exact.data(), exact.size(), "", false, false);
  cString c;
  std::vector<std::string> got;
  while (chars.GetOneUTF8(c)) got.emplace_back(c.c_str(), c.length());
  // The last two bytes do not make up a whole character, so they come out one by one.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", " ", "\xe6", "\x9d"}));
  // A separator that is a multi-byte character is not matched by its first byte alone.
  std::string t = "x\xe3\x80y";
  CTokenParser q(t.data(), t.size(), "、", false, false);
  // "、" is e3 80 81. The text holds its first two bytes followed by "y", so it stays one token.
  EXPECT_EQ(tokens(q).size(), 1u);
}
