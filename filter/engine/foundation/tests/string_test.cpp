/*
 * Checks the string classes: where fxString keeps its text, how it searches and edits, how cString
 * formats and trims, and how CFxError builds its code. Most checks sit at edges, such as the last
 * length kept inside the object, positions past the end, and text appended to itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "fx/fx_error.h"
#include "fx/fx_string.h"

namespace {

// Text kept inside the object has an address between the object's first and last byte; text on the
// heap lies elsewhere.
bool storedInside(const fxString& s) {
  const char* p = s.c_str();
  const char* o = reinterpret_cast<const char*>(&s);
  return p >= o && p < o + sizeof s;
}

}  // namespace

TEST(FxString, InlineUpTo511CharactersThenHeap) {
  // 511 characters and the terminating zero fill 512 bytes; one character more moves the text to
  // the heap.
  fxString a(std::string(511, 'x').c_str());
  EXPECT_TRUE(storedInside(a));
  EXPECT_EQ(a.length(), 511u);
  fxString b(a);
  b += 'y';
  EXPECT_FALSE(storedInside(b));
  EXPECT_EQ(b.length(), 512u);
  EXPECT_EQ(std::string(b.c_str()), std::string(511, 'x') + "y");
  // Growing in steps and copying keep the text whole.
  fxString c;
  for (int i = 0; i < 3000; ++i) c += char('a' + i % 26);
  fxString d = c;
  EXPECT_EQ(d.length(), 3000u);
  // 2999 % 26 is 9, so the last character is 'j'.
  EXPECT_EQ(d[2999], char('a' + 2999 % 26));
  fxString n(nullptr);
  EXPECT_EQ(n.length(), 0u);
  EXPECT_STREQ(n.c_str(), "");
}

TEST(FxString, SearchEditAndNpos) {
  fxString s("alpha beta gamma");
  EXPECT_EQ(s.find("beta", 0), 6u);
  // The search starts at 7, one past the "b" of "beta" at 6, so it finds nothing.
  EXPECT_EQ(s.find("beta", 7), fxString::npos);
  EXPECT_EQ(s.find("zeta", 0), fxString::npos);
  EXPECT_EQ(s.find_first_of("mg", 0), 11u);
  EXPECT_EQ(s.find_first_of("mg", 12), 13u);
  EXPECT_EQ(s.find_first_of("xyz", 0), fxString::npos);
  EXPECT_EQ(s.find_last_of("a"), 15u);
  EXPECT_EQ(s.find_last_of("xyz"), fxString::npos);
  EXPECT_EQ(fxString::npos, static_cast<size_t>(-1));

  fxString e("hello world");
  e.erase(5, fxString::npos);
  EXPECT_STREQ(e.c_str(), "hello");
  e.erase(1, 2);
  EXPECT_STREQ(e.c_str(), "hlo");
  e.erase(10, 1);  // beyond the end: nothing
  EXPECT_STREQ(e.c_str(), "hlo");

  fxString r("one two three");
  r.replace(4, 3, "2");
  EXPECT_STREQ(r.c_str(), "one 2 three");
  fxString part;
  // A count beyond the end is cut to what is there: from position 6 five characters remain.
  part.assign(r, 6, 100);
  EXPECT_STREQ(part.c_str(), "three");
  EXPECT_STREQ(r.substr(0, 3).c_str(), "one");
  fxString sum = "x" + r;
  EXPECT_STREQ(sum.c_str(), "xone 2 three");
  // Appending a piece of itself.
  fxString self("abc");
  // The source is the target's own text, so growing or moving the buffer must not spoil it before
  // it is copied.
  self += self;
  EXPECT_STREQ(self.c_str(), "abcabc");
  fxString bin("a\0b", 3);
  EXPECT_EQ(bin.length(), 3u);
  EXPECT_TRUE(fxString("a") < fxString("b"));
  EXPECT_TRUE(fxString("B") < fxString("a"));  // byte order
}

TEST(CString, FormatCaseAndTrim) {
  cString big;
  std::string fill(10000, 'q');
  // The result is longer than the inside buffer holds, and the return value is its full length.
  EXPECT_EQ(big.format("%s", fill.c_str()), 10000);
  EXPECT_EQ(std::string(big.c_str()), fill);
  cString f;
  // "%05.1f" pads with zeros to five characters, "003.1", so the length is 2 + 1 + 1 + 1 + 5 = 10.
  EXPECT_EQ(f.format("%d-%s-%05.1f", 42, "x", 3.14159), 10);
  EXPECT_STREQ(f.c_str(), "42-x-003.1");

  cString t("  \t;;value; \r\n;");
  // White space is trimmed along with the given characters, in whatever order they are mixed.
  t.trim_right(";");
  EXPECT_STREQ(t.c_str(), "  \t;;value");
  t.trim_left(";");
  EXPECT_STREQ(t.c_str(), "value");
  cString w(" \t\r\nabc\n");
  w.trim_left();
  w.trim_right();
  EXPECT_STREQ(w.c_str(), "abc");

  cString m("MiXeD 12");
  m.make_lower();
  EXPECT_STREQ(m.c_str(), "mixed 12");
  m.make_upper();
  EXPECT_STREQ(m.c_str(), "MIXED 12");
  EXPECT_EQ(cString("123").str_to_l(), 123);

  EXPECT_EQ(fx_stricmp("Content-Type", "content-TYPE"), 0);
  EXPECT_NE(fx_stricmp("abc", "abd"), 0);
  EXPECT_NE(fx_stricmp("abc", "ab"), 0);
  char buf[40];
  EXPECT_STREQ(fx_itoa(-1234, buf, 10), "-1234");
  EXPECT_STREQ(fx_itoa(255, buf, 16), "ff");
  EXPECT_STREQ(fx_itoa(0, buf, 10), "0");
}

TEST(FxError, CodeAndSourceName) {
  struct Case {
    const char* file;
  } cases[] = {{"a\\b\\c.cpp"}, {"/x/y/c.cpp"}, {"c.cpp"}};
  for (const Case& c : cases) {
    try {
      // The code is joined with 0x81D10000 by OR, not added: 0x12305 gives 0x81D12305, where a sum
      // would give 0x81D22305. The top bit makes it negative as a signed number. The name is cut
      // after the last slash or backslash.
      throw CFxError(0x12305, c.file, 7);
    } catch (const CFxError& e) {
      EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), 0x81D12305u);
      EXPECT_STREQ(e.GetFileName(), "c.cpp");
      EXPECT_EQ(e.GetLine(), 7);
      EXPECT_LT(e.GetErrorCode(), 0);
    }
  }
  EXPECT_EQ(static_cast<uint32_t>(CFxError(0x18, "x", 1).GetErrorCode()), 0x81D10018u);
}
