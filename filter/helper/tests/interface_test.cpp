// The helper interface: status-word conventions, policies built and saved
// through it, text conversion, and what it writes to "VxFltx.ini".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fxh/fx_helpr_filters.h"
#include "test_util.h"

namespace {
// Status words with the top bit set are negative as int32_t, which is how a call recognises an
// earlier error. This one reports a bad argument.
const int32_t kBad = int32_t(0x81D10008u);
}

TEST(HelperInterface, ArgumentChecksComeBeforeAnEarlierError) {
  tagFxSGlobalSettingInfo global{};
  // The word already holds an error. That kBad replaces it shows that the arguments are looked at
  // before the earlier word.
  int32_t st = int32_t(0x81D10005u);
  vxfx_hf_staticInit(&st, &global, nullptr, 0, nullptr, nullptr, "/x", nullptr);
  EXPECT_EQ(st, kBad);
  st = 0;
  // An imported rule source needs a path. The spam filter composed in the next test passes null
  // too, but its source reads no path.
  EXPECT_EQ(vxfx_hf_composeSpamFilter(&st, "us-ascii", "s", FX_SPAM_IMPORTED, nullptr), nullptr);
  EXPECT_EQ(st, kBad);
  st = int32_t(0x81D10005u);
  EXPECT_EQ(vxfx_hf_allocScanOption(&st, "us-ascii", "p"), nullptr);  // a negative word stops the call
  // With good arguments the earlier error wins: nothing is allocated and the word stays as it was.
  EXPECT_EQ(st, int32_t(0x81D10005u));
  vxfx_hf_freeScanOption(&st, nullptr);
  st = 0;
  vxfx_hf_freeScanOption(&st, nullptr);
  EXPECT_EQ(st, 0);
  vxfx_hf_staticCleanup(&st);
  int32_t neg = int32_t(0x81D10018u);
  // Cleanup must leave an earlier error in place and not overwrite it with success.
  vxfx_hf_staticCleanup(&neg);
  EXPECT_EQ(neg, int32_t(0x81D10018u));

  int v[4] = {0, 0, 0, 0};
  libfx_helpr(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[1], 22);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 1032);
  // The four outputs may be null.
  libfx_helpr(nullptr, nullptr, nullptr, nullptr);
}

TEST(HelperInterface, PolicyThroughTheInterface) {
  int32_t st = 0;
  tagFxData* so = vxfx_hf_allocScanOption(&st, "us-ascii", "Global Policy");
  ASSERT_TRUE(so);
  tagFxSGlobalMsgInfo msg{};
  // The policy has no filter yet. The call returns 0 and gives the reason in the status word.
  EXPECT_EQ(vxfx_hf_prepareScanSection(&st, so, &msg), 0);
  EXPECT_EQ(uint32_t(st), 0x81D11306u);
  st = 0;
  // A non-null start value proves that the call itself sets null. Saving an empty policy gives no
  // text, yet the word stays 0.
  char* text = reinterpret_cast<char*>(1);
  vxfx_hf_saveScanOptionToString(&st, so, &text);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(st, 0);

  tagFxData* spam = vxfx_hf_composeSpamFilter(&st, "us-ascii", "Spam", FX_SPAM_PROVIDED_AND_CONTENT, nullptr);
  ASSERT_TRUE(spam);
  tagFxData* std = vxfx_hf_composeStandardFilter(&st, "us-ascii", "Rule 1", 0, 0, 0, 0, "alpha", 1, 0, "beta", 1, 0,
                                                 "", 0);
  ASSERT_TRUE(std);
  EXPECT_EQ(vxfx_hf_getFilterType(&st, std), 4u);
  char *cs, *name, *help;
  uint16_t a, b;
  uint32_t c;
  char d;
  vxfx_hf_extractSizeFilter(&st, std, &cs, &name, &a, &help, &b, &c, &d);  // not a size filter
  EXPECT_EQ(st, kBad);
  st = 0;
  // The order of adding decides the index: spam becomes 0 and the standard filter 1, which the
  // lookups below rely on. Neither is released separately afterwards; only the policy is.
  vxfx_hf_addFiltertoScanOption(&st, so, spam);
  vxfx_hf_addFiltertoScanOption(&st, so, std);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(vxfx_hf_getFilterNo(&st, so), 2);

  char buf[64];
  // The size includes the terminator and the result does not: size 1 leaves room for an empty
  // string, and size 7 cuts "Global Policy" to the 6 characters of "Global".
  EXPECT_EQ(vxfx_hf_getScanOptionUtf8Name(&st, so, buf, 1), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(vxfx_hf_getScanOptionUtf8Name(&st, so, buf, 7), 6);
  EXPECT_STREQ(buf, "Global");
  // Starts at 9 so that both the 4 and the later 0 must come from the call.
  uint32_t kind = 9;
  EXPECT_EQ(vxfx_hf_getFilterUtf8NameByIndex(&st, so, 1, buf, sizeof buf, &kind), 6);
  EXPECT_STREQ(buf, "Rule 1");
  EXPECT_EQ(kind, 4u);
  // Index 2 is one past the end. This lookup answers with an empty name and type 0 and leaves the
  // word alone, while getFilterByIndex treats the same index as a bad argument.
  EXPECT_EQ(vxfx_hf_getFilterUtf8NameByIndex(&st, so, 2, buf, sizeof buf, &kind), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(vxfx_hf_getFilterByIndex(&st, so, 2), nullptr);
  EXPECT_EQ(st, kBad);
  st = 0;
  // The value 2 is refused even with a text, and a null text is refused even with the value 0.
  vxfx_hf_dumpScanOption(&st, so, 2, "x");
  EXPECT_EQ(st, kBad);
  st = 0;
  vxfx_hf_dumpScanOption(&st, so, 0, nullptr);
  EXPECT_EQ(st, kBad);
  st = 0;

  vxfx_hf_saveScanOptionToString(&st, so, &text);
  ASSERT_TRUE(text);
  tagFxData* back = vxfx_hf_importScanOptionFromString(&st, text);
  ASSERT_TRUE(back);
  EXPECT_EQ(vxfx_hf_getFilterNo(&st, back), 2);
  // Index 1 is again the standard filter, so the filters keep their order through saving and
  // importing.
  tagFxData* again = vxfx_hf_getFilterByIndex(&st, back, 1);
  ASSERT_TRUE(again);
  char *subj, *body, *att;
  uint16_t sw, cmp;
  uint32_t thr;
  char sc, ss, bc, bs, ac, as;
  vxfx_hf_extractStandardFilter(&st, again, &cs, &name, &sw, &cmp, &thr, &sc, &subj, &ss, &bc, &body, &bs, &ac, &att,
                                &as);
  EXPECT_EQ(st, 0);
  EXPECT_STREQ(subj, "alpha");
  EXPECT_STREQ(body, "beta");
  // The extracted texts belong to the caller and go back through the interface, one call for each.
  for (char* p : {cs, name, subj, body, att}) vxfx_hf_freePrimitiveTypeData(&st, p);
  vxfx_hf_freePrimitiveTypeData(&st, text);

  // The second line has none of the tabs that separate fields, so the whole import fails and no
  // partial policy is returned.
  std::string broken = "0000000000000040P\tus-ascii\r\nno tabs here\r\n";
  EXPECT_EQ(vxfx_hf_importScanOptionFromString(&st, broken.c_str()), nullptr);
  EXPECT_EQ(uint32_t(st), 0x81D11305u);
  st = 0;
  vxfx_hf_freeScanOption(&st, back);
  vxfx_hf_freeScanOption(&st, so);
  EXPECT_EQ(st, 0);
}

TEST(HelperInterface, ContentFilterAndSynonymsThroughTheInterface) {
  int32_t st = 0;
  char text[] = "cat";
  // The third value switches synonyms on and the fourth is the weight. The text is a writable
  // array because the field takes a char pointer.
  tagFxExpParm item{0, 1, 1, 1, text};
  tagFxExpVecParm exps{1, &item};
  // Null is passed for the separators here, while the accepted call below passes an empty text.
  EXPECT_EQ(vxfx_hf_composeContentFilter(&st, "us-ascii", "c", 1, nullptr, 0, nullptr, &exps, 1, 1, 1, 0), nullptr);
  EXPECT_EQ(st, kBad);
  st = 0;
  tagFxData* cf = vxfx_hf_composeContentFilter(&st, "us-ascii", "c", 0x4, nullptr, 0, "", &exps, 1, 1, 1, 0);
  ASSERT_TRUE(cf);
  vxfx_hf_addSynonymToContentFilter(&st, cf, "cat", "kitty");
  char* syn = nullptr;
  EXPECT_EQ(vxfx_hf_querySynonymFromContentFilter(&st, cf, "cat", &syn), 1);
  EXPECT_STREQ(syn, "kitty");
  vxfx_hf_freePrimitiveTypeData(&st, syn);
  char *cs, *name, *custom, *sep;
  tagFxExpVecParm* out = nullptr;
  uint32_t hf, af, n, o, t;
  char strip;
  vxfx_hf_extractContentFilter(&st, cf, &cs, &name, &hf, &custom, &af, &sep, &out, &n, &o, &t, &strip);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(hf, 0x4u);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->count, 1);
  // The expressions have their own release call because the vector owns nested items and texts,
  // unlike the plain strings after it.
  vxfx_hf_freeFxExpVecParm(&st, out);
  for (char* p : {cs, name, custom, sep}) vxfx_hf_freePrimitiveTypeData(&st, p);
  char* tokens = nullptr;
  // Of the three words in the text, the result counts 2.
  EXPECT_EQ(vxfx_hf_parseExpTokens(&st, "a .AND. b", &tokens), 2);
  vxfx_hf_freePrimitiveTypeData(&st, tokens);
  // This filter was not added to a policy, so the test releases it in three steps. The folder goes
  // first, because destroying the option doesn't release it. The object is then deleted through
  // its real type so that its destructor runs, and the outer record goes last.
  static_cast<CFilterOption*>(cf->object)->DeleteFilterFolder();
  delete static_cast<CFilterOption*>(cf->object);
  delete cf;
}

TEST(HelperInterface, LmbcsToUtf8) {
  int32_t st = 0;
  char out[16];
  // Filled with 'x' so that the zero after "Hello" can only come from the call.
  std::memset(out, 'x', sizeof out);
  // The size leaves out the terminator, unlike in the name lookups: with 5 the call writes five
  // characters and a zero in the sixth byte, so the buffer must hold one byte more than the size.
  EXPECT_EQ(vxfx_hf_transLMBCStoUTF8(&st, "Hello", "LMBCS-1", out, 5), 5);
  EXPECT_EQ(std::string(out, 6), std::string("Hello\0", 6));
  EXPECT_EQ(vxfx_hf_transLMBCStoUTF8(&st, "Hello", "LMBCS-1", out, 3), 3);
  EXPECT_STREQ(out, "Hel");
  EXPECT_EQ(st, 0);
  // An unknown converter name gives 0 bytes and its own status word, while a size of 0 below
  // counts as a bad argument.
  EXPECT_EQ(vxfx_hf_transLMBCStoUTF8(&st, "Hello", "no-such-converter", out, 3), 0);
  EXPECT_EQ(uint32_t(st), 0x81D11301u);
  st = 0;
  EXPECT_EQ(vxfx_hf_transLMBCStoUTF8(&st, "Hello", "LMBCS-1", out, 0), 0);
  EXPECT_EQ(st, kBad);
}

TEST(HelperInterface, StartWritesTheEnginePathAndTraceSettings) {
  TempDir d;
  // "VxFltx.ini" is looked for in the working directory, so the body moves into the temporary one
  // first.
  EXPECT_TRUE(inChild([&] {
    if (chdir(d.path().c_str()) != 0) return false;
    tagFxSGlobalSettingInfo global{};
    const char* lists[] = {"/none/VX_AntiSpam.1"};
    int32_t st = 0;
    vxfx_hf_staticInit(&st, &global, lists, 1, nullptr, nullptr, nullptr, nullptr);
    std::string ini = readFile("VxFltx.ini");
    EXPECT_NE(ini.find("[QORE]\nPath=\n"), std::string::npos) << ini;
    // A fresh word is used because st isn't checked after the start and may hold an error that
    // would stop the next call.
    int32_t s2 = 0;
    vxfx_hf_staticCleanup(&s2);
    int32_t s3 = 0;
    vxfx_hf_debugFlag(&s3, 1, 50, (d.path() + "/trace.log").c_str(), nullptr, nullptr);
    ini = readFile("VxFltx.ini");
    EXPECT_NE(ini.find("[debug]\nlog_path=" + d.path() + "/trace.log\nremain_days=1\n"), std::string::npos) << ini;
    EXPECT_EQ(s3, 0);  // the word is not written
    return true;
  }));
}
