/*
 * Compares character-set conversions byte for byte: Latin-1, Japanese text and MIME encoded words
 * go to LMBCS, and Japanese text also goes between its own encodings. One Japanese word, spelled
 * in four encodings at the top, lets the result of one direction be checked against the input of
 * the other. Strings handed back by the converters belong to the caller and pass through take,
 * which frees them. Japanese conversions need a LanguageContext that lives between
 * LanguageInitialize and LanguageFinalize. The mail test checks the same names as a part's file
 * name, and the last test steers the conversion by notes.ini.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvmime.h"
#include "mime_test_util.h"
#include "notesapi.h"

namespace {

const std::string kJis = "\x1b$BF|K\\8l\x1b(B";           // 日本語
const std::string kSjis = "\x93\xfa\x96\x7b\x8c\xea";
// EUC is the JIS byte pair with the high bit set: 46 7C becomes C6 FC.
const std::string kEuc = "\xc6\xfc\xcb\xdc\xb8\xec";
// Each Shift-JIS pair stands behind the group byte 0x10, so three characters take nine bytes.
const std::string kLmbcs = "\x10\x93\xfa\x10\x96\x7b\x10\x8c\xea";

std::string lmbcs(const std::string& text, const char* charset = "us-ascii") {
    char out[1025];
    int n = vxOsTranslateAsciiToLMBCS(charset, text.c_str(), static_cast<int>(text.size()), out,
                                      sizeof out);
    // The returned count sets the length, so the result does not depend on a closing NUL.
    return std::string(out, static_cast<size_t>(n));
}

// Copies the converter's string and frees it. A null result becomes "<null>", which equals none of
// the expected texts, so a failed conversion is a failed comparison and not a crash.
std::string take(char* s) {
    std::string r = s ? s : "<null>";
    free(s);
    return r;
}

}  // namespace

TEST(Charset, Latin1ToLmbcs) {
    EXPECT_EQ("caf\x82", lmbcs("caf\xe9"));
    EXPECT_EQ("\x8e\x80\xff", lmbcs("\xc4\xc7\xa0"));
    EXPECT_EQ("\xc4\xb3", lmbcs("\x80\x81"));
    EXPECT_EQ("plain.txt", lmbcs("plain.txt"));
    // Four bytes hold three characters and the NUL; the returned count leaves the NUL out.
    char small[4];
    EXPECT_EQ(3, conAsciiToLMBCS("abcdef", 6, small, sizeof small));
    EXPECT_STREQ("abc", small);
}

TEST(Charset, Detection) {
    // In these cases autoKind is 1 for JIS, 2 for Shift-JIS, 3 for EUC and 4 for a Japanese
    // encoded word. firstStage also knows gb2312 words, 6 for B and 7 for Q.
    struct Case {
        std::string text;
        int autoKind;
        int firstStage;
    } cases[] = {
        {"abc" + kJis, 1, 1},
        {kSjis, 2, 0},
        {kEuc, 3, 0},  // also valid Shift-JIS: EUC wins
        {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", 4, 4},
        {"=?shift_jis?B?k/qWe4zq?=", 4, 4},
        {"=?gb2312?B?1tDOxA==?=", 0, 6},
        {"=?gb2312?Q?=D6=D0?=", 0, 7},
        {"plain ascii", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.autoKind, AutoDetect(c.text.c_str())) << c.text;
        EXPECT_EQ(c.firstStage, vxAutoDetectMultiOrISO(c.text.c_str())) << c.text;
    }
}

TEST(Charset, JapaneseConversions) {
    LanguageContext ctx;
    LanguageInitialize(&ctx);
    // The last argument names the source form for toJIS, but the target form for fromJIS.
    EXPECT_EQ(kJis, take(toJIS(&ctx, kSjis.c_str(), KV_TEXT_SJIS)));
    EXPECT_EQ(kJis, take(toJIS(&ctx, kEuc.c_str(), KV_TEXT_EUC)));
    EXPECT_EQ(kSjis, take(fromJIS(&ctx, kJis.c_str(), KV_TEXT_SJIS)));
    EXPECT_EQ(kEuc, take(fromJIS(&ctx, kJis.c_str(), KV_TEXT_EUC)));
    // One question mark per byte of the three two-byte characters, hence six.
    EXPECT_EQ("??????", take(fromJIS(&ctx, kJis.c_str(), KV_TEXT_QUESTION)));
    EXPECT_EQ(kLmbcs, take(vxFromJIS(&ctx, kJis.c_str(), KV_TEXT_SJIS)));
    // half-width katakana
    EXPECT_EQ("\x1b(I\x31\x1b(B", take(toJIS(&ctx, "\xb1", KV_TEXT_SJIS)));
    // In JIS the katakana byte B1 is 31 after ESC ( I; EUC keeps B1 and puts 8E before it.
    EXPECT_EQ("\x8e\xb1", take(fromJIS(&ctx, "\x1b(I\x31\x1b(B", KV_TEXT_EUC)));
    // encoded words both ways
    std::string word = take(encode_str(&ctx, ("a" + kJis + ".txt").c_str()));
    EXPECT_EQ("a=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=.txt", word);
    EXPECT_EQ("a" + kJis + ".txt", take(decode_str(&ctx, word.c_str())));
    // The blank between two adjacent encoded words is dropped, so the decoded texts join.
    EXPECT_EQ(kJis + kJis, take(decode_str(&ctx, "=?SHIFT_JIS?B?k/qWe4zq?= =?EUC-JP?Q?=C6=FC=CB=DC=B8=EC?=")));
    LanguageFinalize(&ctx);
}

TEST(Charset, EncodedWordNamesToLmbcs) {
    EXPECT_EQ(kLmbcs, lmbcs("=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?="));
    EXPECT_EQ(kLmbcs, lmbcs(kJis));
    EXPECT_EQ("\x13\xd6\xd0\x13\xce\xc4", lmbcs("=?gb2312?B?1tDOxA==?="));
    char cs[20] = "us-ascii";
    char text[256];
    snprintf(text, sizeof text, "%s", kSjis.c_str());
    LanguageContext ctx;
    LanguageInitialize(&ctx);
    // Both buffers are rewritten in place. The text grows from 6 to 12 bytes through the escape
    // sequences, so its buffer must have room to spare.
    EXPECT_EQ(1, DoTranslation(&ctx, cs, text, sizeof text));
    EXPECT_STREQ("ISO-2022-JP", cs);
    EXPECT_EQ(kJis, std::string(text));
    // Only the bytes within the given size are read: one byte of a two-byte
    // character is no Japanese text, and a buffer without a NUL is not read past.
    std::vector<char> unterminated(kSjis.begin(), kSjis.end());
    EXPECT_EQ(0, DoTranslation(&ctx, cs, unterminated.data(), 1));
    EXPECT_EQ(kSjis, std::string(unterminated.begin(), unterminated.end()));
    LanguageFinalize(&ctx);
}

// Names in encoded words of other charsets become the text a mail program
// shows; a word that cannot be decoded leaves the name as it was.
TEST(Charset, OtherEncodedWordNamesToLmbcs) {
    // Builds the expected LMBCS from UTF-8, so that the cases can name the characters and not
    // their LMBCS bytes.
    auto fromUtf8 = [](const std::string& u) {
        char out[1025] = {0};
        WORD n = OSTranslate(OS_TRANSLATE_UTF8_TO_LMBCS, u.data(), static_cast<WORD>(u.size()), out,
                             sizeof out - 1);
        return std::string(out, n);
    };
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"utf8", "=?utf-8?B?cnVuLnNjcg==?=", fromUtf8("run.scr")},
        {"latin1", "=?ISO-8859-1?Q?r=FCn.scr?=", fromUtf8("r\xc3\xbc" "n.scr")},
        {"windows1252", "=?windows-1252?Q?=80.scr?=", fromUtf8("\xe2\x82\xac.scr")},
        {"language", "=?utf-8*de?Q?run.scr?=", fromUtf8("run.scr")},
        {"twoWords", "=?utf-8?Q?run?= =?utf-8?Q?.scr?=", fromUtf8("run.scr")},
        {"textAround", "copy of =?utf-8?B?cnVu?=.scr", fromUtf8("copy of run.scr")},
        {"unknownCharset", "=?x-none?Q?run.scr?=", "=?x-none?Q?run.scr?="},
        {"notAWord", "=?utf-8?B?cnVu.scr", "=?utf-8?B?cnVu.scr"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, lmbcs(c.text)) << c.name;
}

TEST(Charset, Base64AndQuotedPrintableHelpers) {
    size_t n = 0;
    char* b = to_base64(reinterpret_cast<const unsigned char*>("hello"), 5, &n);
    EXPECT_STREQ("aGVsbG8=", b);
    // n goes in as the encoded length and comes back as the decoded one.
    unsigned char* d = from_base64(b, n, &n);
    EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(d), n));
    free(b);
    free(d);
    d = from_qprint("a=3Db=\r\nc", 9, &n);
    ASSERT_TRUE(d);
    EXPECT_EQ("a=bc", std::string(reinterpret_cast<char*>(d), n));
    free(d);
    // A broken escape makes the whole call fail with null; no partial text is returned.
    EXPECT_EQ(nullptr, from_qprint("bad=XYtext", 10, &n));
    char s[] = "a\r\nb\nc";
    strip_crlf(s);
    EXPECT_STREQ("abc", s);
}

TEST(Charset, JapaneseNamesInMails) {
    mimetest::TempDir dir;
    setKVTempDir(0, dir.file("tmp").c_str());
    std::string m = dir.file("m.eml");
    mimetest::writeFile(m,
                        "To: x@example.com\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                        "Content-Type: application/octet-stream;\n"
                        " name=\"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=.doc\"\n"
                        "Content-Transfer-Encoding: base64\n\nQUJD\n--b--\n");
    KV_MAILFILE* h = KV_bOpen(m.c_str(), 1);
    ASSERT_EQ(1, KV_nCountAttachments(h));
    char lmb[1100], nat[600];
    KV_GetFileName(h, 0, lmb, nat);
    EXPECT_EQ(kLmbcs + ".doc", std::string(lmb));
    KV_bClose(h);
    setKVTempDir(0, "");
}

TEST(Charset, ContentLanguageJapaneseTreatsEightBitNamesAsJapanese) {
    mimetest::TempDir dir;
    mimetest::writeFile(dir.file("notes.ini"), "[Notes]\nContentLanguage=ja\n");
    ASSERT_EQ(0, NotesInitDataDirectory(dir.path().c_str()));
    EXPECT_EQ(kLmbcs, lmbcs(kSjis));
    EXPECT_EQ(kLmbcs, lmbcs(kEuc));
    // NotesInitDataDirectory is not called again: the next conversion must pick up the new
    // language from the rewritten file.
    mimetest::writeFile(dir.file("notes.ini"), "[Notes]\nContentLanguage=de\n");
    EXPECT_EQ("\xbc\xa3\xcc{\xb1\x88", lmbcs(kSjis));  // Latin-1 through code page 850
}
