// The content-filter bridge loaded the way the scan tasks load it: its table
// from MainEntryPoint, the engine started with the build's scan engine and
// spam rule databases, parts scanned through slot 5. The program lives in a
// directory of its own, so the detection library "Message" is found only
// when notes.ini's NotesProgram names the build's bin directory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fxh/fx_helpr.h"
#include "kvfltxbridge.h"
#include "notesapi.h"
#include "test_util.h"

extern "C" typedef int (*HtmlCharsetFn)(const char*, int, const char**);

namespace {

std::string binDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  std::string p = buf;
  p = p.substr(0, p.rfind('/'));     // bin/bridgetest
  return p.substr(0, p.rfind('/'));  // bin
}

std::string iconv(const std::string& text, const char* to) {
  TempDir d;
  writeFile(d.file("in"), text);
  std::string out;
  runCommand(std::string("iconv -f UTF-8 -t ") + to + " " + shq(d.file("in")), &out);
  return out;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getcwd(m_cwd, sizeof m_cwd) == nullptr) m_cwd[0] = 0;
    m_home = std::make_unique<TempDir>();
    setenv("NOTES_DATA", m_home->path().c_str(), 1);
    writeFile(m_home->file("notes.ini"), "");
    writeFile(m_home->file("VxFltx.key"), readFile(binDir() + "/VxFltx.key"));
    chmod(m_home->file("VxFltx.key").c_str(), 0600);
    ASSERT_EQ(chdir(m_home->path().c_str()), 0);
    m_lib = dlopen((binDir() + "/libkivofltx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_lib, nullptr) << dlerror();
    auto entry = reinterpret_cast<FltxMainEntryPoint>(dlsym(m_lib, "MainEntryPoint"));
    ASSERT_NE(entry, nullptr);
    std::memset(&t, 0, sizeof t);
    entry(&t);
  }
  void TearDown() override {
    if (m_policy) t.freepol(m_policy);
    if (t.kivoinitfiltrix) t.kivoinitfiltrix(nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
    if (m_cwd[0] && chdir(m_cwd) != 0) ADD_FAILURE() << "cannot return to " << m_cwd;
    m_home.reset();
  }
  void withDetector() { writeFile(m_home->file("notes.ini"), "NotesProgram=" + binDir() + "\n"); }
  int start(const std::string& engine = binDir() + "/libqore.so") {
    m_spam[0] = m_spamPath[0] = binDir() + "/VX_AntiSpam.1";
    m_spam[1] = m_spamPath[1] = binDir() + "/VX_Orvane$SE.1";
    const char* lists[2] = {m_spam[0].c_str(), m_spam[1].c_str()};
    std::memset(version, 0, sizeof version);
    return t.kivoinitfiltrix(engine.c_str(), lists, 2, m_home->path().c_str(), version, sizeof version, "");
  }
  void* policy() {
    if (!m_policy) m_policy = t.allocpol();
    return m_policy;
  }
  int filters() {
    int32_t st = 0;
    return vxfx_hf_getFilterNo(&st, static_cast<tagFxData*>(policy()));
  }
  // Slot 5 over an in-memory part; the flags come back in match.
  int scan(const std::string& content, const char* name, int isBody, const MailHeaderFields& h) {
    match.assign(16, 0xEE);
    std::memset(reason, 0, sizeof reason);
    return t.filtrix_scanfunc(policy(), isBody, uint32_t(content.size()), content.c_str(), name, &h, reason,
                              sizeof reason, match.data());
  }

  FltxBridgeTable t;
  char version[256];
  char reason[256];
  std::vector<unsigned char> match;
  std::unique_ptr<TempDir> m_home;

 private:
  char m_cwd[4096];
  void* m_lib = nullptr;
  void* m_policy = nullptr;
  std::string m_spam[2], m_spamPath[2];
};

const MailHeaderFields kPlain{"a@example.com", "b@example.com", nullptr, "hello", "us-ascii"};

TEST_F(Bridge, StartStopAndVersion) {
  // A stop request before any start, and the version before any start.
  EXPECT_EQ(t.kivoinitfiltrix(nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr), 0);
  std::memset(version, 'x', sizeof version);
  EXPECT_EQ(t.filtrix_version(0, "", version, 16), 0);
  EXPECT_EQ(std::string(version, 16), std::string(16, '\0'));
  EXPECT_EQ(version[16], 'x');

  ASSERT_EQ(start(), 1) << version;
  EXPECT_STREQ(version, "5.200.0.1199");
  char small[4];
  EXPECT_EQ(t.filtrix_version(0, "", small, sizeof small), 0);
  EXPECT_STREQ(small, "5.2");
  // The engine's home is the data directory the task hands over.
  std::string ini = readFile(m_home->file("VxFltx.ini"));
  EXPECT_NE(ini.find("Path=" + binDir() + "/libqore.so"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Home=" + m_home->path()), std::string::npos) << ini;
  // Reloading the spam rule databases.
  const char* one[1] = {nullptr};
  std::string db = binDir() + "/VX_AntiSpam.1";
  one[0] = db.c_str();
  EXPECT_EQ(t.relod_spamdb(one, 1), 0);
  EXPECT_EQ(t.kivoinitfiltrix(nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr), 0);
}

// As installed: the engine library in an engine folder, its pattern files
// in the data directory (the home); the spam rule databases still unpack.
TEST_F(Bridge, StartsWithTheEngineApartFromItsPatterns) {
  ASSERT_EQ(runCommand("mkdir -p " + shq(m_home->file("kivo/scanengine")) + " && cp " +
                       shq(binDir() + "/libqore.so") + " " + shq(m_home->file("kivo/scanengine/")) + " && cp " +
                       shq(binDir()) + "/qpat\\$sig.* " + shq(m_home->path())),
            0);
  EXPECT_EQ(start(m_home->file("kivo/scanengine/libqore.so")), 1) << version;
  ASSERT_EQ(t.generalfilter(policy(), 0, "spam", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(scan("KIVO SPAM TEST 1f4e\n", nullptr, 1, kPlain), 1);
}

TEST_F(Bridge, AnEngineThatDoesNotLoadGivesTheStatus) {
  ASSERT_EQ(start(m_home->file("no-such-engine.so")), -1);
  EXPECT_EQ(std::string(version).substr(0, 3), "0x8") << version;
  EXPECT_EQ(std::strtoul(version, nullptr, 16) & 0xFFFF0000u, 0x81D10000u) << version;
}

TEST_F(Bridge, StandardFiltersGiveOneFlagPerFilter) {
  ASSERT_EQ(start(), 1) << version;
  EXPECT_EQ(t.generalfilter(policy(), 0, nullptr, "x", nullptr, nullptr), 0);
  EXPECT_EQ(filters(), 0);
  ASSERT_EQ(t.generalfilter(policy(), 0, "subject rule", "alpha", nullptr, nullptr), 0);
  ASSERT_EQ(t.generalfilter(policy(), 0, "body rule", nullptr, "beta", nullptr), 0);
  ASSERT_EQ(t.generalfilter(policy(), 0, "other rule", nullptr, "gamma", nullptr), 0);
  EXPECT_EQ(filters(), 3);

  EXPECT_EQ(scan("we test beta today\n", nullptr, 1, kPlain), 3);
  EXPECT_EQ(std::vector<unsigned char>(match.begin(), match.begin() + 4), (std::vector<unsigned char>{0, 1, 0, 0xEE}));
  std::string full = reason;
  EXPECT_FALSE(full.empty());
  // The reason cut to the caller's buffer.
  char cut[6];
  std::memset(cut, 'x', sizeof cut);
  EXPECT_EQ(t.filtrix_scanfunc(policy(), 1, 19, "we test beta today\n", nullptr, &kPlain, cut, sizeof cut,
                               match.data()),
            3);
  EXPECT_EQ(std::string(cut), full.substr(0, 5));

  EXPECT_EQ(scan("nothing here\n", nullptr, 1, kPlain), 0);
  MailHeaderFields subj = kPlain;
  subj.subject = "alpha and omega";
  EXPECT_EQ(scan("nothing here\n", nullptr, 1, subj), 3);
  EXPECT_EQ(match[0], 1);
  EXPECT_EQ(match[1], 0);
  // No flag array: the outcomes cannot be handed back.
  EXPECT_EQ(t.filtrix_scanfunc(policy(), 1, 5, "beta\n", nullptr, &kPlain, reason, sizeof reason, nullptr), -8);
}

// Attachment names reach a standard filter through the part's own header
// fields, in memory and as a file.
TEST_F(Bridge, AttachmentNamesOfAStandardFilter) {
  ASSERT_EQ(start(), 1) << version;
  // The list is used only with rule flag 0x4.
  ASSERT_EQ(t.generalfilter(policy(), 0x4, "names", "", "", ".WILD. *.scr"), 0);
  ASSERT_EQ(t.generalfilter(policy(), 0, "unused", "", "", "run.scr"), 0);
  EXPECT_EQ(scan("screen saver\n", "run.scr", 0, kPlain), 2);
  EXPECT_EQ(std::vector<unsigned char>(match.begin(), match.begin() + 2), (std::vector<unsigned char>{1, 0}));
  EXPECT_EQ(scan("screen saver\n", "run.txt", 0, kPlain), 0);
  std::string p = m_home->file("run.scr");
  writeFile(p, "screen saver\n");
  match.assign(4, 0);
  EXPECT_EQ(t.filtrix_scanfunc(policy(), 0, 0, p.c_str(), "run.scr", &kPlain, reason, sizeof reason, match.data()),
            2);
  // The message's own fields are no attachment's.
  MailHeaderFields named = kPlain;
  named.subject = "run.scr";
  EXPECT_EQ(scan("screen saver\n", nullptr, 1, named), 0);
}

TEST_F(Bridge, TheAntiSpamFilterCatchesTheShippedPhrase) {
  ASSERT_EQ(start(), 1) << version;
  ASSERT_EQ(t.generalfilter(policy(), 0, "whatever", nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(filters(), 1);
  char name[16];
  uint32_t kind = 0;
  int32_t st = 0;
  vxfx_hf_getFilterUtf8NameByIndex(&st, static_cast<tagFxData*>(policy()), 0, name, sizeof name, &kind);
  EXPECT_STREQ(name, "SPAM");
  EXPECT_EQ(scan("Buy now: KIVO SPAM TEST 1f4e\n", nullptr, 1, kPlain), 1);
  EXPECT_EQ(match[0], 1);
  EXPECT_EQ(scan("a quiet letter\n", nullptr, 1, kPlain), 0);
}

TEST_F(Bridge, ContentFilterScopesAndMailAttachments) {
  ASSERT_EQ(start(), 1) << version;
  const char* exprs[] = {"invoice"};
  int cases[] = {0};
  FltxProximity prox{5, 1};
  // Subject and attachment content.
  ASSERT_EQ(t.advcontentfilter(policy(), 0x1 | 0x80, "content", 0, 1, 1, exprs, cases, &prox), 0);
  ASSERT_EQ(filters(), 1);
  MailHeaderFields subj = kPlain;
  subj.subject = "your invoice";
  EXPECT_EQ(scan("hello\n", nullptr, 1, subj), 1);
  EXPECT_EQ(scan("the invoice\n", nullptr, 1, kPlain), 0) << "the body is not in scope";
  EXPECT_EQ(scan("the invoice\n", "bill.txt", 0, kPlain), 1) << "attachment content is";
  // An attached mail held in memory is read as a body, one named ".eml" is not.
  EXPECT_EQ(scan("the invoice\n", "mail.EML", 0, kPlain), 0);
  EXPECT_EQ(scan("the invoice\n", ".eml", 0, kPlain), 1);
}

// An office document's words are judged through the document kit; one the
// kit cannot read (cut short) fails the scan, in memory and as a file part,
// rather than passing as a document without the word.
TEST_F(Bridge, AnOfficeDocumentTheKitCannotReadFailsTheScan) {
  const char* src = std::getenv("KIVO_SRC");
  ASSERT_TRUE(src);
  ASSERT_EQ(start(), 1) << version;
  const char* exprs[] = {"quarterly"};
  int cases[] = {0};
  ASSERT_EQ(t.advcontentfilter(policy(), 0x80, "content", 0, 1, 1, exprs, cases, nullptr), 0);
  const std::string doc = readFile(std::string(src) + "/dockit/common/tests/fixtures/sample.doc");
  const std::string cut = doc.substr(0, doc.size() / 2);
  EXPECT_EQ(scan(doc, "letter.doc", 0, kPlain), 1);
  EXPECT_LT(scan(cut, "cut.doc", 0, kPlain), 0);
  writeFile(m_home->file("cut.doc"), cut);
  std::string p = m_home->file("cut.doc");
  match.assign(4, 0);
  EXPECT_LT(t.filtrix_scanfunc(policy(), 0, 0, p.c_str(), "cut.doc", &kPlain, reason, sizeof reason, match.data()),
            0);
}

TEST_F(Bridge, BodyOnlyContentFilterAndFileParts) {
  ASSERT_EQ(start(), 1) << version;
  const char* exprs[] = {"invoice"};
  int cases[] = {0};
  ASSERT_EQ(t.advcontentfilter(policy(), 0x2, "content", 0, 1, 1, exprs, cases, nullptr), 0);
  EXPECT_EQ(scan("the invoice\n", "mail.EML", 0, kPlain), 1);
  EXPECT_EQ(scan("the invoice\n", "bill.txt", 0, kPlain), 0);
  // A file part is an attachment, its blank body part carries the body flag.
  writeFile(m_home->file("part.txt"), "the invoice\n");
  std::string p = m_home->file("part.txt");
  match.assign(4, 0);
  EXPECT_EQ(t.filtrix_scanfunc(policy(), 1, 0, p.c_str(), "part.txt", &kPlain, reason, sizeof reason,
                               match.data()),
            1);
}

TEST_F(Bridge, AFailedScanLeavesTheEngineNoHandle) {
  ASSERT_EQ(start(), 1) << version;
  ASSERT_EQ(t.generalfilter(policy(), 0, "body rule", nullptr, "beta", nullptr), 0);
  tagFxSGlobalMsgInfo msg{10, 0};
  int32_t st = 0;
  int h = vxfx_hf_prepareScanSection(&st, static_cast<tagFxData*>(policy()), &msg);
  ASSERT_GE(st, 0);
  uint32_t out[1];
  vxfx_hf_closeScanSection(&st, h, out, 1, nullptr);
  ASSERT_GE(st, 0);
  std::string missing = m_home->file("gone.txt");
  match.assign(4, 0);
  EXPECT_EQ(t.filtrix_scanfunc(policy(), 0, 0, missing.c_str(), "gone.txt", &kPlain, reason, sizeof reason,
                               match.data()),
            -3);
  // The bridge's section was the next handle; it is closed already.
  st = 0;
  vxfx_hf_closeScanSection(&st, h + 1, out, 1, nullptr);
  EXPECT_EQ(uint32_t(st), 0x81D1000Bu);
  // A policy without filters.
  void* empty = t.allocpol();
  EXPECT_EQ(t.filtrix_scanfunc(empty, 1, 5, "beta\n", nullptr, &kPlain, reason, sizeof reason, match.data()), -1);
  t.freepol(empty);
}

// The charset of a part as the bridge names it, seen through a Japanese
// keyword that only matches when the part is read in its own charset.
class BridgeCharset : public Bridge {
 protected:
  void rule() {
    ASSERT_EQ(start(), 1) << version;
    static const char* exprs[] = {"請求書"};
    static int cases[] = {0};
    ASSERT_EQ(t.advcontentfilter(policy(), 0x2, "jp", 0, 1, 1, exprs, cases, nullptr), 0);
  }
  std::string sjis() {
    std::string line = "今月分の 請求書 をお送りします。ご確認のほど、よろしくお願いいたします。\n";
    std::string text;
    for (int i = 0; i < 6; ++i) text += line;
    return iconv(text, "SHIFT_JIS");
  }
  int body(const std::string& text, const char* charset) {
    MailHeaderFields h = kPlain;
    h.charset = charset;
    return scan(text, nullptr, 1, h);
  }
};

TEST_F(BridgeCharset, WithoutTheDetectorOnlyTheHeaderCharsetCounts) {
  rule();
  std::string s = sjis();
  ASSERT_FALSE(s.empty());
  // UTF-8 is read in the token form, which splits words at blanks too.
  EXPECT_EQ(body("a \xe8\xab\x8b\xe6\xb1\x82\xe6\x9b\xb8 b\n", "utf-8"), 1);
  EXPECT_EQ(body(s, "shift_jis"), 1);
  EXPECT_EQ(body(s, "LMBCS-1"), 0) << "read as us-ascii";
  EXPECT_EQ(body(s, nullptr), 0);
  // The meta element is not looked at without the detector either.
  EXPECT_EQ(body("<html><meta content=\"text/html; charset=shift_jis\">" + s, "us-ascii"), 0);
}

TEST_F(BridgeCharset, TheDetectorNamesAPartWithoutAUsableCharset) {
  withDetector();
  rule();
  std::string s = sjis();
  EXPECT_EQ(body(s, "LMBCS-1"), 1);
  EXPECT_EQ(body(s, ""), 1);
  EXPECT_EQ(body(s, nullptr), 1);
  EXPECT_EQ(body(s, "iso-8859-1"), 0) << "a usable header charset is not second-guessed";
  // The meta element decides over the detector, but only after "<html>".
  std::string meta = "<meta content=\"text/html; charset=iso-8859-1\">";
  EXPECT_EQ(body("<html>" + meta + s, "us-ascii"), 0);
  EXPECT_EQ(body("<HTML>" + meta + s, "us-ascii"), 1);
  // A file part's first 4096 bytes.
  writeFile(m_home->file("jp.txt"), s);
  std::string p = m_home->file("jp.txt");
  static const char* exprs[] = {"請求書"};
  static int cases[] = {0};
  void* att = t.allocpol();
  ASSERT_EQ(t.advcontentfilter(att, 0x80, "jp", 0, 1, 1, exprs, cases, nullptr), 0);
  MailHeaderFields h = kPlain;
  h.charset = "LMBCS-1";
  match.assign(4, 0);
  EXPECT_EQ(t.filtrix_scanfunc(att, 0, 0, p.c_str(), "jp.txt", &h, reason, sizeof reason, match.data()), 1);
  t.freepol(att);
}

const char kNulInside[] = "<html>\0<meta content=\"text/html; charset=utf-8\">";

TEST(BridgeText, HtmlCharsetSniffing) {
  void* lib = dlopen((binDir() + "/libkivofltx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto sniff = reinterpret_cast<HtmlCharsetFn>(dlsym(lib, "getHtmlCharset"));
  ASSERT_NE(sniff, nullptr);
  struct Case {
    std::string text;
    const char* want;  // null: nothing found
  } cases[] = {
      {"<html><meta http-equiv=x content=\"text/html; charset=iso-8859-1\">", "iso-8859-1"},
      {"<html>\n<head><meta content=\"text/html; charset=utf-8\"></head>", "utf-8"},
      {"<HTML><meta content=\"text/html; charset=iso-8859-1\">", nullptr},
      {"<meta content=\"text/html; charset=iso-8859-1\"><html>", nullptr},
      {"<html><meta content=text/html; charset=iso-8859-1>", nullptr},
      {"<html><meta content=\"text/html; charset=iso-8859-1>", nullptr},
      {"<html><meta content=\"text/html\">", nullptr},
      {std::string(520, ' ') + "<html><meta content=\"text/html; charset=utf-8\">", nullptr},
      {std::string(kNulInside, sizeof kNulInside - 1), nullptr},
  };
  for (const Case& c : cases) {
    const char* got = nullptr;
    int r = sniff(c.text.data(), int(c.text.size()), &got);
    if (c.want) {
      EXPECT_EQ(r, 0) << c.text;
      EXPECT_STREQ(got, c.want) << c.text;
    } else {
      EXPECT_EQ(r, -1) << c.text;
    }
  }
  const char* got = nullptr;
  EXPECT_EQ(sniff(nullptr, 4, &got), -1);
  EXPECT_EQ(sniff("<html>", 6, nullptr), -1);
  dlclose(lib);
}

TEST_F(Bridge, TextConversionCutsOnCharacters) {
  char out[16];
  EXPECT_EQ(t.transLMBCStoUTF8("Hello", "LMBCS-1", out, 3), 0);
  EXPECT_STREQ(out, "Hel");
  EXPECT_EQ(t.transLMBCStoUTF8("Hello", "no-such-converter", out, 5), 1);
  // "aé" is three bytes of UTF-8: two allowed keep the "a" only.
  char l[16] = {0};
  OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, "a\xC3\xA9", 3, l, sizeof l - 1);
  EXPECT_EQ(t.transLMBCStoUTF8(l, "LMBCS-1", out, 2), 0);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(t.transLMBCStoUTF8(l, "LMBCS-1", out, 3), 0);
  EXPECT_STREQ(out, "a\xC3\xA9");
}

}  // namespace
