// String and double-byte helpers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "vxupdate_kit.h"

TEST(UpdateStrings, DoubleByteTrailingBytes) {
  const char sjis[] = "\x95\x5c";
  SetCurrentCharType(932);
  EXPECT_TRUE(IsTrailingByteOfDBC(sjis, sjis + 1));
  EXPECT_FALSE(IsTrailingByteOfDBC(sjis, sjis));
  const char slash[] = "\x95/";
  EXPECT_FALSE(IsTrailingByteOfDBC(slash, slash + 1));  // '/' is never a trailing byte
  SetCurrentCharType(0);
  EXPECT_FALSE(IsTrailingByteOfDBC(sjis, sjis + 1));

  const char gbk[] = "\x81\x81\x81\x40";
  SetCurrentCharType(936);
  EXPECT_TRUE(IsTrailingByteOfDBC(gbk, gbk + 1));
  EXPECT_FALSE(IsTrailingByteOfDBC(gbk, gbk + 2));
  EXPECT_TRUE(IsTrailingByteOfDBC(gbk, gbk + 3));
  SetCurrentCharType(1252);
  EXPECT_FALSE(IsTrailingByteOfDBC(gbk, gbk + 1));
  EXPECT_FALSE(IsTrailingByteOfDBC(nullptr, gbk));
  SetCurrentCharType(0);
  EXPECT_EQ(GetCurrentCharType(), 0u);
}

TEST(UpdateStrings, Compare) {
  EXPECT_LT(Str_Comp("abc", "ABD", false), 0);
  EXPECT_EQ(Str_Comp("abc", "ABC", false), 0);
  EXPECT_EQ(Str_Comp("abc", "ABC", true), 32);
  EXPECT_EQ(Str_Comp("", "x", true), -120);
  EXPECT_LT(Str_Comp("\xe4", "a", true), 0);
  EXPECT_LT(Str_Comp("\xe4", "a", false), 0);
  EXPECT_TRUE(Str_Equal("Lib.SO", "lib.so", false));
  EXPECT_FALSE(Str_Equal("Lib.SO", "lib.so", true));
}

TEST(UpdateStrings, TrimAndUpper) {
  std::string vt = "\vab\v";
  Str_TrimAll(vt);
  EXPECT_EQ(vt, "\vab\v");
  char vb[] = "\vab\v";
  Str_TrimAll(vb);
  EXPECT_STREQ(vb, "\vab\v");
  std::string s = "  ab\r\n";
  Str_TrimAll(s);
  EXPECT_EQ(s, "ab");
  char b[] = "  ab  ";
  Str_TrimAll(b);
  EXPECT_STREQ(b, "ab");
  for (int i = 2; i < 6; i++) EXPECT_EQ(b[i], 0) << i;
  char w[] = " \t ";
  Str_TrimAll(w);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[2], 0);
  std::string ws = " \t ";
  Str_TrimAll(ws);
  EXPECT_EQ(ws, "");
  char u[] = "abc1";
  Str_ToUpper(u);
  EXPECT_STREQ(u, "ABC1");
  Str_ToUpper(nullptr);
}

TEST(UpdateStrings, BoundedCopies) {
  char d[4];
  EXPECT_EQ(Strncpy(d, "abc", 4), d);
  EXPECT_STREQ(d, "abc");
  EXPECT_EQ(Strncpy(d, "abcd", 4), nullptr);

  char c[6] = "abc";
  EXPECT_EQ(Strncat(c, "de", 6), c);
  EXPECT_STREQ(c, "abcde");
  char c2[8] = "abc";
  EXPECT_EQ(Strncat(c2, "def", 6), nullptr);
  EXPECT_EQ(memcmp(c2, "abcdef", 6), 0);
  EXPECT_EQ(c2[6], 0);  // nothing at or beyond byte n
  char c3[6] = "abcde";
  EXPECT_EQ(Strncat(c3, "", 6), nullptr);

  char f[8];
  EXPECT_EQ(Snprintf(f, 8, "%d", 1234567), 7);
  EXPECT_STREQ(f, "1234567");
  EXPECT_EQ(Snprintf(f, 8, "%d", 12345678), 0);
  EXPECT_EQ(Snprintf(f, 8, "%s", ""), 0);
}
