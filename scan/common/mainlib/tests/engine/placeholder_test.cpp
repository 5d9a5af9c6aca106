// Placeholders of message texts.
#include "kvplaceholder.h"
#include "kvtest_util.h"

namespace {
// Sends message texts through placeholder and compares what comes out. The values live outside the
// tests' own objects: init_placeholder prepares them, change_placeholder sets one, and later
// expansions use it, so the calls have to come in this order. The size given to placeholder
// includes the closing null.
std::string expand(const std::string& text, WORD size = 512) {
  std::vector<char> out(size);
  placeholder(text.c_str(), out.data(), size);
  return out.data();
}
}  // namespace

TEST(Placeholder, Replacements) {
  kvtest::DataDir dir;
  ASSERT_EQ(init_placeholder(), 0);
  ASSERT_EQ(change_placeholder(KV_PH_CAUSE, "the cause"), 0);
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"100%% sure", "100% sure"},
               {"%%%", "%"},
               {"%%CAUSE%", "%the cause"},
               {"[%CaUsE%]", "[the cause]"},
               {"[%PATTERN%][%pattern%]", "[][]"},
               {"%PATTERNS%", "%PATTERNS%"},
               {"no names", "no names"},
               {"%CAUSE", "%CAUSE"}};
  for (auto& c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
  EXPECT_EQ(change_placeholder(10, "x"), ERR_MEMORY);
  EXPECT_EQ(change_placeholder(3, nullptr), ERR_MEMORY);
}

TEST(Placeholder, EightyReplacementsAtMost) {
  kvtest::DataDir dir;
  ASSERT_EQ(init_placeholder(), 0);
  change_placeholder(KV_PH_CAUSE, "c");
  std::string text;
  for (int i = 0; i < 81; ++i) text += "%CAUSE%";
  // Of 81 names the last stays as text. The result needs 80 + 7 characters, so it is the count
  // that stops the work and not the 2000 byte buffer.
  EXPECT_EQ(expand(text, 2000), std::string(80, 'c') + "%CAUSE%");
}

TEST(Placeholder, TextsAreCutToTheBuffer) {
  kvtest::DataDir dir;
  ASSERT_EQ(init_placeholder(), 0);
  EXPECT_EQ(expand("abcdefghij", 5), "abcd");
  change_placeholder(KV_PH_CAUSE, std::string(100, 'v').c_str());
  std::string r = expand("x %CAUSE% tail", 20);
  EXPECT_EQ(r.size(), 19u);
  // 20 bytes hold 19 characters and the null: "x " takes 2, so 17 of the 100 letters fit.
  EXPECT_EQ(r, "x " + std::string(17, 'v'));
}

TEST(Placeholder, MultiByteCharactersAreNeverSplitOrMistaken) {
  kvtest::DataDir dir;
  ASSERT_EQ(init_placeholder(), 0);
  change_placeholder(KV_PH_CAUSE, "X");
  std::string jp = kvtest::lmbcs("日本%CAUSE%語");
  std::vector<char> out(256);
  placeholder(jp.c_str(), out.data(), 256);
  EXPECT_EQ(std::string(out.data()), kvtest::lmbcs("日本X語"));
}

TEST(Placeholder, WithoutInitTheTextStays) {
  kvtest::DataDir dir;
  EXPECT_EQ(expand("%CAUSE% %%"), "%CAUSE% %%");
}
