/*
 * Tests charset lookup, conversion to and from UTF-8, case folding and Japanese encoding
 * detection. The first two tests use fixed expectations; the other two take iconv and nkf as
 * independent references, writing a UTF-8 sample to a file, encoding it with the tool and
 * converting the bytes back. Both tools must be installed, since their absence fails the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "fx/fx_charset.h"
#include "test_util.h"

// In these rows a conversion is needed exactly where conv is 2. The tok value is separate: utf-8
// has 2 there with conv 0. Names are matched in mixed case, and unknown or empty ones get the same
// values as US-ASCII.
TEST(Charset, TableKinds) {
  struct Case {
    const char* name;
    bool need;
    int conv, tok;
  } cases[] = {
      {"iso-2022-jp", true, 2, 2}, {"ISO-8859-1", false, 1, 1}, {"x-unknown", false, 0, 1}, {"US-ASCII", false, 0, 1},
      {"utf-8", false, 0, 2},      {"Shift_JIS", true, 2, 2},   {"windows-1252", false, 1, 1}, {"KOI8-R", false, 1, 1},
      {"euc-kr", true, 2, 2},      {"GB2312", true, 2, 2},      {"big5", true, 2, 2},          {"", false, 0, 1},
  };
  for (const Case& c : cases) {
    // Starting from -1, which no row expects, shows up an output that was not written.
    int conv = -1, tok = -1;
    EXPECT_EQ(CUtf8Converter::IfNeedToConvert(c.name, conv, tok), c.need) << c.name;
    EXPECT_EQ(conv, c.conv) << c.name;
    EXPECT_EQ(tok, c.tok) << c.name;
  }
  int conv, tok;
  EXPECT_FALSE(CUtf8Converter::IfNeedToConvert(nullptr, conv, tok));
  // Shift_JIS is mapped to the wider Windows variant, which is why the iconv comparison uses CP932
  // for it.
  EXPECT_STREQ(fxLookupCharset("SHIFT_JIS")->icuName, "windows-31j");
}

TEST(Charset, CaseAndSubstitutes) {
  CUtf8Converter latin("ISO-8859-1");
  ASSERT_TRUE(latin.IsUsable());
  // The literal is split because B and C are hex digits and would otherwise be read as part of the
  // \x escape.
  cString t("\xC4" "BC");
  ASSERT_TRUE(latin.toUTF8(t, FX_CASE_LOWER));
  EXPECT_STREQ(t.c_str(), "äbc");
  cString u;
  ASSERT_TRUE(latin.toUTF8("\xC4" "bc", u, FX_CASE_UPPER));
  EXPECT_STREQ(u.c_str(), "ÄBC");
  ASSERT_TRUE(latin.toUTF8("\xC4" "bc", u, FX_CASE_KEEP));
  EXPECT_STREQ(u.c_str(), "Äbc");
  cString back("Äbc€");
  ASSERT_TRUE(latin.fromUTF8(back));
  // Only three bytes are compared, since the value of the substitute in fourth place is left open.
  EXPECT_EQ(std::string(back.c_str(), 3), "\xC4" "bc");
  EXPECT_EQ(back.length(), 4u);  // the euro sign has no byte there: a substitute

  CUtf8Converter utf8("utf-8");
  // The lone 0xFF and the unfinished pair 0xE6 0x97 each become one U+FFFD, and the letters around
  // them survive.
  ASSERT_TRUE(utf8.toUTF8(std::string("a\xff" "b\xe6\x97").c_str(), u, FX_CASE_KEEP));
  EXPECT_EQ(std::string(u.c_str()), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");  // invalid and cut sequences

  CUtf8Converter none("x-unknown");
  EXPECT_FALSE(none.IsUsable());
  EXPECT_FALSE(none.toUTF8("x", u, 0));
  // An object made with an unknown name is not lost: a later valid charset makes it usable.
  EXPECT_TRUE(none.SetCharsetBaseOn("koi8-r"));
  EXPECT_TRUE(none.IsUsable());
  CUtf8Converter lmbcs("LMBCS-1");
  EXPECT_TRUE(lmbcs.IsUsable());
  cString low;
  // Lowercasing works on characters, not bytes, so Ä becomes ä while ß stays as it is.
  fx_utf8_lower("ÄPFEL Straße", strlen("ÄPFEL Straße"), low);
  EXPECT_STREQ(low.c_str(), "äpfel straße");
}

namespace {
struct Sample {
  const char* charset;  // ours
  const char* peer;     // iconv's name
  const char* text;     // UTF-8
};
// Each text must be fully expressible in its charset, or neither iconv nor the way back would
// reproduce it.
const Sample kSamples[] = {
    {"iso-8859-1", "ISO-8859-1", "Grüße aus Köln, ça va? Ñandú 123"},
    {"iso-8859-2", "ISO-8859-2", "Zażółć gęślą jaźń; Příliš žluťoučký kůň"},
    {"iso-8859-5", "ISO-8859-5", "Съешь же ещё этих мягких французских булок"},
    {"iso-8859-7", "ISO-8859-7", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία"},
    {"iso-8859-15", "ISO-8859-15", "Le cœur déçu mais l'âme plutôt naïve, 5 €"},
    {"windows-1250", "CP1250", "Zażółć gęślą jaźń; Příliš žluťoučký kůň"},
    {"windows-1251", "CP1251", "Съешь же ещё этих мягких французских булок"},
    {"windows-1252", "CP1252", "“Quotes” – dash … 5 € œ"},
    {"koi8-r", "KOI8-R", "Съешь же ещё этих мягких французских булок"},
    {"euc-jp", "EUC-JP", "私は東京に住んでいます。日本語のテキストです。カタカナもあります。"},
    {"iso-2022-jp", "ISO-2022-JP", "私は東京に住んでいます。日本語のテキストです。カタカナもあります。"},
    {"shift_jis", "CP932", "私は東京に住んでいます。日本語のテキストです。カタカナもあります。"},
    {"gbk", "GBK", "我能吞下玻璃而不伤身体。"},
    {"big5", "BIG5", "我能吞下玻璃而不傷身體。"},
    {"euc-kr", "EUC-KR", "나는 유리를 먹을 수 있어요."},
};
}  // namespace

TEST(Charset, SetsAgreeWithIconv) {
  ASSERT_TRUE(haveCommand("iconv"));
  TempDir dir;
  for (const Sample& s : kSamples) {
    writeFile(dir.file("in"), s.text);
    std::string bytes;
    ASSERT_EQ(runCommand("iconv -f UTF-8 -t " + std::string(s.peer) + " " + shq(dir.file("in")), &bytes), 0) << s.charset;
    CUtf8Converter conv(s.charset);
    ASSERT_TRUE(conv.IsUsable()) << s.charset;
    cString out;
    ASSERT_TRUE(conv.toUTF8(bytes.data(), bytes.size(), out, FX_CASE_KEEP));
    // Both directions are compared exactly, here the text and below the encoded bytes, which for
    // ISO-2022-JP include the escape sequences.
    EXPECT_EQ(std::string(out.c_str(), out.length()), s.text) << s.charset;
    cString back(s.text);
    ASSERT_TRUE(conv.fromUTF8(back));
    EXPECT_EQ(std::string(back.c_str(), back.length()), bytes) << s.charset;
  }
}

TEST(Charset, JapaneseAgreesWithNkf) {
  if (!haveCommand("nkf")) GTEST_FAIL() << "nkf missing (scripts/deps installs it)";
  TempDir dir;
  const char* texts[] = {"私は東京に住んでいます。日本語のテキストです。",
                         "カタカナとひらがな、漢字の混ざった文章をテストします。ABC 123",
                         "ｶﾀｶﾅ は半角です"};
  // The expected detector results are 1 for ISO-2022-JP, 2 for Shift_JIS and 3 for EUC-JP.
  struct Enc {
    const char* flag;
    const char* ours;
    int expect;
    const char* guess;
  } encs[] = {{"-j", "iso-2022-jp", 1, "ISO-2022-JP"}, {"-s", "shift_jis", 2, "Shift_JIS"}, {"-e", "euc-jp", 3, "EUC-JP"}};
  for (const char* t : texts) {
    writeFile(dir.file("in"), t);
    for (const Enc& e : encs) {
      std::string bytes, guess;
      // -W declares the input as UTF-8, and -x keeps nkf from widening half-width kana, which the
      // third text depends on.
      ASSERT_EQ(runCommand(std::string("nkf -W -x ") + e.flag + " " + shq(dir.file("in")), &bytes), 0);
      writeFile(dir.file("enc"), bytes);
      ASSERT_EQ(runCommand("nkf --guess " + shq(dir.file("enc")), &guess), 0);
      int ours = fx_kanji_AutoDetect(bytes.c_str());
      EXPECT_EQ(ours, e.expect) << e.ours << " " << t;
      // nkf's own guess is checked too, so the sample is known to be recognizable and a wrong
      // result can be put down to one side.
      EXPECT_NE(guess.find(e.guess), std::string::npos) << guess;
      CUtf8Converter conv(e.ours);
      cString out;
      ASSERT_TRUE(conv.toUTF8(bytes.data(), bytes.size(), out, FX_CASE_KEEP));
      // The half-width text is left out of the comparison for this encoding only; its detection is
      // still tested above.
      if (e.expect != 1 || std::string(t).find("ｶ") == std::string::npos) {  // ISO-2022-JP has no half-width kana
        EXPECT_EQ(std::string(out.c_str(), out.length()), t) << e.ours;
      }
    }
  }
  // Zero means no Japanese encoding was recognized: for plain ASCII, for null and for Latin text
  // with high bytes.
  EXPECT_EQ(fx_kanji_AutoDetect("plain ascii text"), 0);
  EXPECT_EQ(fx_kanji_AutoDetect(nullptr), 0);
  EXPECT_EQ(fx_kanji_AutoDetect("Gr\xfc\xdf" "e \x80"), 0);
}
