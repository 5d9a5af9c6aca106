// Filter options: composing folders from plain arguments, reading them
// back, and the engine's records loading what was composed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fx_filter_setting.h"
#include "fxh/filter_option.h"
#include "option_util.h"
#include "test_util.h"

namespace {

// Deletes the composed folder at the end of a test.
struct Option : CFilterOption {
  // The base class leaves its folder behind when destroyed, so without this every composed folder
  // in these tests would leak.
  ~Option() { DeleteFilterFolder(); }
};

// Copies an extracted text and releases it with delete[]. The pointer is set to null so the same
// variable can serve the next extraction, and a null text becomes "<null>" to keep it apart from
// an empty one.
std::string take(char*& s) {
  std::string v = s ? s : "<null>";
  delete[] s;
  s = nullptr;
  return v;
}

// The record loads the folder through its operator+, used here for its effect on r and not for its
// result. Only after that does IsWellFormed say something about the folder.
template <typename Record>
bool engineAccepts(tagFxSFolder* f) {
  Record r;
  r + *f;
  return r.IsWellFormed();
}

}  // namespace

TEST(TimeForms, HelpTextToWeekAndBack) {
  // A week is 7 days of 24 hours, or 21 bytes, and each byte is written as two letters from A (0)
  // to P (15). That makes 42 letters: all A is no hour, all P is every hour.
  const std::string allA(42, 'A'), allP(42, 'P');
  EXPECT_EQ(std::string(CFilterOption::ConvertHelpTime2NativeTime("ALLON").c_str()), allP);
  EXPECT_EQ(std::string(CFilterOption::ConvertHelpTime2NativeTime("allon").c_str()), allP);
  EXPECT_EQ(std::string(CFilterOption::ConvertHelpTime2NativeTime("ALLOFF").c_str()), allA);
  EXPECT_EQ(std::string(CFilterOption::ConvertHelpTime2NativeTime("").c_str()), allA);
  EXPECT_EQ(std::string(CFilterOption::ConvertHelpTime2NativeTime("\t").c_str()), allA);

  // Help text and what it looks like after going to the native form and back. Null stands for a
  // refused entry, which leaves the week empty and so renders as "ALLOFF".
  struct Case {
    const char* help;
    const char* rendered;  // null: adds nothing
  } cases[] = {
      {"MON:8-17", "MON:8-17"},
      {"SAT:20-23", "SAT:20-23"},
      {"SUN:0-23", "SUN:0-23"},
      {"MON:24", nullptr},
      {"MON:17-8", nullptr},
      {"MON:8-", nullptr},
      {"MON:", "MON:0"},
      {"MON:x", "MON:0"},
      {"MON:-5", "MON:0-5"},
      {"mon:9", "MON:9"},
      {"MONDAY:8", nullptr},
      {"no colon", nullptr},
      {"MON:8\tMON:9", "MON:8-9"},
      {"FRI:9\tMON:8-12,14-17", "MON:8-12,14-17\tFRI:9"},
      {"TUE:7,8", "TUE:7-8"},
  };
  // The table shows how far parsing forgives: a missing or unreadable start counts as hour 0,
  // while hour 24, a reversed range, an open end or an unknown day adds nothing. Neighbouring
  // hours merge, so "TUE:7,8" becomes "TUE:7-8", and days come out in week order.
  for (const Case& c : cases) {
    cString native = CFilterOption::ConvertHelpTime2NativeTime(c.help);
    EXPECT_EQ(native.length(), 42u);
    cString back = CFilterOption::ConvertNativeTime2HelpTime(native.c_str());
    EXPECT_STREQ(back.c_str(), c.rendered ? c.rendered : "ALLOFF") << c.help;
  }
  // Monday 8-17: bytes 00 FF 03 at 3..5.
  cString native = CFilterOption::ConvertHelpTime2NativeTime("MON:8-17");
  // Sunday takes the first 6 letters, so Monday starts at 6. Hour h is bit h % 8 of byte h / 8 of
  // its day: hours 8 to 15 fill the second byte, PP, and 16 and 17 set the two lowest bits of the
  // third, AD.
  EXPECT_EQ(std::string(native.c_str() + 6, 6), "AAPPAD");
  // Every hour but one renders day by day.
  std::string oneOff = allP;
  // The second letter is the low half of the first byte. Going from P (15) to O (14) clears bit 0,
  // which is hour 0.
  oneOff[1] = 'O';  // Sunday hour 0 cleared
  EXPECT_STREQ(CFilterOption::ConvertNativeTime2HelpTime(oneOff.c_str()).c_str(),
               "SUN:1-23\tMON:0-23\tTUE:0-23\tWED:0-23\tTHU:0-23\tFRI:0-23\tSAT:0-23");
  // Too long a native text is not decoded at all.
  EXPECT_STREQ(CFilterOption::ConvertNativeTime2HelpTime((allP + "PP").c_str()).c_str(), "ALLOFF");
}

TEST(FilterOptions, SizeFilterRoundTrip) {
  Option o;
  ASSERT_TRUE(o.GenSizeFilterOption("us-ascii", "Big mails", 1, "ALLON", 2, 1024, 1));
  EXPECT_EQ(o.m_uiKind, 1u);
  EXPECT_EQ(textAt(o.m_pFolder, "strTimeRestriction"), std::string(42, 'P'));
  EXPECT_EQ(dwordAt(o.m_pFolder, "fSizeThreshold/uiThreshold"), 1024);
  EXPECT_EQ(dwordAt(o.m_pFolder, "fSizeThreshold/bEnableThreshold"), 1);
  // The folder numbers filter types differently from m_uiKind: a size filter is kind 1 but
  // eFilterType 4, while kind 4 is the standard filter. The two must not be compared with each
  // other.
  EXPECT_EQ(dwordAt(o.m_pFolder, "fBasicInfo/eFilterType"), 4);
  EXPECT_TRUE(engineAccepts<CSizeFilterInfo>(o.m_pFolder));
  // An option that already holds a folder refuses to compose again, so every further filter in
  // these tests needs an option of its own.
  EXPECT_FALSE(o.GenSizeFilterOption("us-ascii", "again", 1, "ALLON", 2, 1024, 0));

  char *cs, *name, *help;
  uint16_t opts, cmp;
  uint32_t thr;
  char strip;
  ASSERT_TRUE(o.ExtractSizeFilterOption(&cs, &name, &opts, &help, &cmp, &thr, &strip));
  EXPECT_EQ(take(cs), "us-ascii");
  EXPECT_EQ(take(name), "Big mails");
  EXPECT_EQ(take(help), "ALLON");
  EXPECT_EQ(opts, 1);
  EXPECT_EQ(cmp, 2);
  EXPECT_EQ(thr, 1024u);
  EXPECT_EQ(strip, 1);

  // Codes of 10 and more and a negative strip flag come back unchanged.
  Option t;
  ASSERT_TRUE(t.GenSizeFilterOption("us-ascii", "t", 16, "MON:9-17", 12, 5, -1));
  ASSERT_TRUE(t.ExtractSizeFilterOption(&cs, &name, &opts, &help, &cmp, &thr, &strip));
  take(cs);
  take(name);
  EXPECT_EQ(take(help), "MON:9-17");
  EXPECT_EQ(opts, 16);
  EXPECT_EQ(cmp, 12);
  EXPECT_EQ(strip, -1);

  Option none;
  // A marker address that is compared but not followed. A failed extraction must leave it there,
  // so callers can't take a changed pointer as a sign of success.
  cs = reinterpret_cast<char*>(1);
  EXPECT_FALSE(none.ExtractSizeFilterOption(&cs, &name, &opts, &help, &cmp, &thr, &strip));
  EXPECT_EQ(cs, reinterpret_cast<char*>(1));
}

TEST(FilterOptions, SpamSourcesWriteTheirFlags) {
  // The path passed in and the path stored are separate columns because only the imported source
  // keeps its path. back is the source read from the folder afterwards.
  struct Case {
    FxSpamDBOption source;
    const char* path;
    long provided, content;
    const char* storedPath;
    FxSpamDBOption back;
  } cases[] = {
      {FX_SPAM_PROVIDED, "/ignored", 1, 0, "", FX_SPAM_PROVIDED},
      {FX_SPAM_PROVIDED_AND_CONTENT, nullptr, 1, 1, "", FX_SPAM_PROVIDED_AND_CONTENT},
      {FX_SPAM_IMPORTED, "/rules/file", 0, 0, "/rules/file", FX_SPAM_IMPORTED},
      {FxSpamDBOption(9), "/x", 0, 0, "", FX_SPAM_IMPORTED},
  };
  for (const Case& c : cases) {
    Option o;
    ASSERT_TRUE(o.GenSpamFilterOption("us-ascii", "spam", c.source, c.path));
    EXPECT_EQ(o.m_uiKind, 2u);
    EXPECT_EQ(dwordAt(o.m_pFolder, "bEnableOrvaneProvided"), c.provided);
    EXPECT_EQ(dwordAt(o.m_pFolder, "bEnableContentScan"), c.content);
    EXPECT_EQ(textAt(o.m_pFolder, "strImportPath"), c.storedPath);
    EXPECT_TRUE(engineAccepts<CSpamFilterInfoEx>(o.m_pFolder));
    char *cs, *name, *path;
    FxSpamDBOption src;
    ASSERT_TRUE(o.ExtractSpamFilterOption(&cs, &name, &src, &path));
    take(cs);
    take(name);
    EXPECT_EQ(take(path), c.storedPath);
    // The source isn't stored as such but worked out from the two flags: 1 and 0 mean provided, 1
    // and 1 provided with content scan, and a cleared first flag imported. That is why the unknown
    // value 9 comes back as FX_SPAM_IMPORTED.
    EXPECT_EQ(src, c.back);
  }
}

TEST(FilterOptions, StandardFilterAnalyses) {
  Option o;
  // The arguments stand in the same order as the outputs of the extraction below: a case flag, a
  // text and a strip switch for subject, body and attachment in turn. A tab separates expressions,
  // so the subject has two.
  ASSERT_TRUE(o.GenStandardFilterOption("us-ascii", "std", 1, 2, 300, 1, "a\tb", 1, 1, "", 1, 0, "x.exe", 2));
  EXPECT_EQ(o.m_uiKind, 4u);
  const tagFxSFolder* f = o.m_pFolder;
  // The one case flag given for the subject is repeated on both of its expressions.
  for (const char* e : {"f_exp_000", "f_exp_001"}) {
    std::string p = std::string("fSubjectAnalysis/f_vecExpression/") + e + "/";
    EXPECT_EQ(dwordAt(f, p + "bCaseSensitive"), 1);
    EXPECT_EQ(dwordAt(f, p + "bEnable"), 1);
    EXPECT_EQ(dwordAt(f, p + "bEnableSynonym"), 0);
    EXPECT_EQ(dwordAt(f, p + "uiWeight"), 1);
  }
  EXPECT_EQ(textAt(f, "fSubjectAnalysis/f_vecExpression/f_exp_001/op_wtrExpression"), "b");
  EXPECT_EQ(dwordAt(f, "fSubjectAnalysis/uiSearchThreshold"), 1);
  EXPECT_EQ(textAt(f, "fSubjectAnalysis/fScanPart/f_map_strExportedFields/vec_000/szVecName"), "Subject");
  EXPECT_EQ(dwordAt(f, "fContentAnalysis/fScanPart/bScanBody"), 1);
  // An empty text still turns the body scan on but leaves the list of expressions empty.
  EXPECT_EQ(entries(reinterpret_cast<const tagFxSFolder*>(nodeAt(f, "fContentAnalysis/f_vecExpression"))), 0);
  EXPECT_EQ(textAt(f, "fAttachAnalysis/fScanPart/f_map_strAttachFields/vec_000/sz_000"), "name");
  EXPECT_EQ(textAt(f, "fAttachAnalysis/fScanPart/f_map_strAttachFields/vec_001/sz_000"), "filename");
  EXPECT_EQ(dwordAt(f, "fAttachAnalysis/fScanPart/f_map_strAttachFields/vec_001/bEnableVecName"), 0);
  EXPECT_EQ(dwordAt(f, "fAttachAnalysis/uiNearness"), 10);
  EXPECT_EQ(dwordAt(f, "fAttachAnalysis/uiOccurrence"), 5);
  EXPECT_TRUE(engineAccepts<CStandardFilterInfo>(o.m_pFolder));

  char *cs, *name, *subj, *body, *att;
  uint16_t sw, cmp;
  uint32_t thr;
  char sc, ss, bc, bs, ac, as;
  ASSERT_TRUE(o.ExtractStandardFilterOption(&cs, &name, &sw, &cmp, &thr, &sc, &subj, &ss, &bc, &body, &bs, &ac, &att,
                                            &as));
  EXPECT_EQ(take(cs), "us-ascii");
  EXPECT_EQ(take(name), "std");
  EXPECT_EQ(take(subj), "a\tb");
  EXPECT_EQ(take(body), "");
  EXPECT_EQ(take(att), "x.exe");
  EXPECT_EQ(sw, 1);
  EXPECT_EQ(cmp, 2);
  EXPECT_EQ(thr, 300u);
  EXPECT_EQ(sc, 1);
  EXPECT_EQ(ss, 1);
  // The flag passed in was 1. It is stored on the expressions themselves, so with an empty body
  // there is nowhere to keep it.
  EXPECT_EQ(bc, 0);  // no expression: no flag
  EXPECT_EQ(bs, 1);
  EXPECT_EQ(as, 1);  // any non-zero switch reads back as 1
}

TEST(FilterOptions, AttachmentFilterByIdsAndRecords) {
  Option o;
  const int ids[] = {6008};
  // One id can stand for several formats: 6008 is stored as three names, with DOCX first and PPTX
  // last.
  ASSERT_TRUE(o.GenAttachmentFilterOption("us-ascii", "att", 1, 3, ids, 1, 1, "", 0));
  EXPECT_EQ(o.m_uiKind, 5u);
  const tagFxSFolder* f = o.m_pFolder;
  EXPECT_EQ(textAt(f, "fDataTypeConfig/vec_strSubformat/szVecName"), "Extension Type");
  EXPECT_EQ(textAt(f, "fDataTypeConfig/vec_strSubformat/sz_000"), "DOCX");
  EXPECT_EQ(textAt(f, "fDataTypeConfig/vec_strSubformat/sz_002"), "PPTX");
  EXPECT_EQ(nodeAt(f, "fDataTypeConfig/vec_strSubformat/sz_003"), nullptr);
  // An empty list of name patterns gives threshold 0; the second filter below has patterns and
  // gets 1.
  EXPECT_EQ(dwordAt(f, "fLexAnalysis/uiSearchThreshold"), 0);
  EXPECT_TRUE(engineAccepts<CAttachFilterInfo>(o.m_pFolder));

  char *cs, *name, *list;
  uint16_t detect, apply;
  int* out = nullptr;
  int count = 0;
  char check, strip;
  ASSERT_TRUE(o.ExtractAttachmentFilterOption(&cs, &name, &detect, &apply, &out, &count, &check, &list, &strip));
  take(cs);
  take(name);
  EXPECT_EQ(take(list), "");
  // Reading back yields one id per stored name, so the single 6008 returns three times. The count
  // is asserted because out[2] is read next.
  ASSERT_EQ(count, 3);
  EXPECT_EQ(out[0], 6008);
  EXPECT_EQ(out[2], 6008);
  delete[] out;
  EXPECT_EQ(detect, 1);
  EXPECT_EQ(apply, 3);
  EXPECT_EQ(check, 1);

  Option r;
  // Records of type and sub-type. {12, 5} and {9, -1} have rows in the file-type table, {999, 1}
  // has none.
  const tagFxFileType types[] = {{12, 5}, {999, 1}, {9, -1}};
  ASSERT_TRUE(r.GenAttachmentFilterOption("us-ascii", "rec", 2, 0, types, 3, 0, "*.exe\t*.scr", -1));
  EXPECT_EQ(dwordAt(r.m_pFolder, "fLexAnalysis/uiSearchThreshold"), 1);
  tagFxFileType* back = nullptr;
  ASSERT_TRUE(r.ExtractAttachmentFilterOption(&cs, &name, &detect, &apply, &back, &count, &check, &list, &strip));
  take(cs);
  take(name);
  EXPECT_EQ(take(list), "*.exe\t*.scr");
  ASSERT_EQ(count, 2);  // the record without a row is gone
  // The remaining records close up: {9, -1} moves from place 2 to place 1.
  EXPECT_EQ(back[0].qoreType, 12);
  EXPECT_EQ(back[0].qoreSubType, 5);
  EXPECT_EQ(back[1].qoreType, 9);
  delete[] back;
  EXPECT_EQ(check, 0);
  EXPECT_EQ(strip, -1);

  Option empty;
  // The cast picks the overload taking ids; a bare null would fit the one taking records equally
  // well.
  ASSERT_TRUE(empty.GenAttachmentFilterOption("us-ascii", "none", 0, 0, static_cast<const int*>(nullptr), 0, 0, "", 0));
  // Starts non-null to show that an empty list sets the pointer to null.
  out = reinterpret_cast<int*>(1);
  ASSERT_TRUE(empty.ExtractAttachmentFilterOption(&cs, &name, &detect, &apply, &out, &count, &check, &list, &strip));
  take(cs);
  take(name);
  take(list);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, nullptr);
}

namespace {
// Owns what one extraction hands out and releases it at the end of the scope. The pointers start
// as null, and an object should be read into once, since a second read would lose the first set of
// texts.
struct ContentOut {
  char *cs = nullptr, *name = nullptr, *custom = nullptr, *sep = nullptr;
  tagFxExpVecParm* exps = nullptr;
  uint32_t header = 0, attach = 0, nearness = 0, occurrence = 0, threshold = 0;
  char strip = 0;
  bool read(const CFilterOption& o) {
    return o.ExtractContentFilterOption(&cs, &name, &header, &custom, &attach, &sep, &exps, &nearness, &occurrence,
                                        &threshold, &strip);
  }
  ~ContentOut() {
    delete[] cs;
    delete[] name;
    delete[] custom;
    delete[] sep;
    // The vector is released through its own function because its items hold texts of their own.
    CFilterOption::FreeFxExpVecParm(exps);
  }
};
}  // namespace

TEST(FilterOptions, ContentFilterRoundTripKeepsSeparatorsAsTheyWere) {
  char text[] = "money .AND. fast";
  tagFxExpParm item{1, 1, 0, 7, text};
  tagFxExpVecParm exps{1, &item};
  Option o;
  // The header flags 0x6 select Subject and From, and the attachment flag 0x2 within 0x3 brings in
  // the attachment name fields. A space is the only separator passed.
  ASSERT_TRUE(o.GenContentFilterOption("us-ascii", "cf", 0x6, nullptr, 0x3, " ", &exps, 10, 5, 3, 0));
  EXPECT_EQ(o.m_uiKind, 6u);
  const tagFxSFolder* f = o.m_pFolder;
  EXPECT_EQ(dwordAt(f, "fLexAnalysis/fScanPart/bScanHeader"), 1);
  EXPECT_EQ(textAt(f, "fLexAnalysis/fScanPart/f_map_strExportedFields/vec_000/szVecName"), "Subject");
  EXPECT_EQ(textAt(f, "fLexAnalysis/fScanPart/f_map_strExportedFields/vec_001/szVecName"), "From");
  EXPECT_EQ(textAt(f, "fLexAnalysis/fScanPart/f_map_strAttachFields/vec_001/sz_000"), "filename");
  // From holds addresses, so the address characters are appended to the given space.
  EXPECT_EQ(textAt(f, "fLexAnalysis/wtrSeparator"), " ,;<>\"");
  EXPECT_TRUE(engineAccepts<CContentFilterInfo>(o.m_pFolder));

  // Compose again from what was read, twice: the separators stay as they are.
  std::unique_ptr<Option> cur(new Option);
  ContentOut first;
  ASSERT_TRUE(first.read(o));
  ASSERT_TRUE(cur->GenContentFilterOption(first.cs, first.name, first.header, first.custom, first.attach, first.sep,
                                          first.exps, first.nearness, first.occurrence, first.threshold, first.strip));
  // The first copy already receives the extended separators. Two rounds show that composing
  // doesn't append the address characters again each time.
  for (int i = 0; i < 2; ++i) {
    ContentOut again;
    ASSERT_TRUE(again.read(*cur));
    // In byte order the set is space (32), quote (34), comma (44), semicolon (59), less-than (60)
    // and greater-than (62).
    EXPECT_STREQ(again.sep, " \",;<>");  // the engine keeps separators as a sorted set
    EXPECT_EQ(again.header, 0x6u);
    EXPECT_EQ(again.attach, 0x3u);
    ASSERT_EQ(again.exps->count, 1);
    EXPECT_STREQ(again.exps->items[0].szExpression, "money .AND. fast");
    EXPECT_EQ(again.exps->items[0].uiWeight, 7u);
    EXPECT_EQ(again.exps->items[0].bCaseSensitive, 1);
    EXPECT_EQ(again.exps->items[0].bEnable, 1);
    EXPECT_EQ(again.exps->items[0].bEnableSynonym, 0);
    EXPECT_EQ(again.threshold, 3u);
    std::unique_ptr<Option> next(new Option);
    ASSERT_TRUE(next->GenContentFilterOption(again.cs, again.name, again.header, again.custom, again.attach,
                                             again.sep, again.exps, again.nearness, again.occurrence,
                                             again.threshold, again.strip));
    // Replacing cur destroys the previous option; the texts in again are copies of their own and
    // are released separately at the end of the round.
    cur = std::move(next);
  }
}

TEST(FilterOptions, ContentFilterHeaderFlags) {
  // Header flags and custom names going in, and what comes back. The top bit announces custom
  // names.
  struct Case {
    uint32_t flags;
    const char* custom;
    uint32_t backFlags;
    const char* backCustom;
    long scanHeader;
  } cases[] = {
      {0x80000000u, "X-One\tX-Two", 0x80000000u, "X-One\tX-Two", 1},
      {0x80000000u, "", 0, "", 1},
      {0x80000000u, nullptr, 0, "", 1},
      {0x80000000u, "cc", 0x10, "", 1},
      {0x2, "ignored", 0x2, "", 1},
      {0x1, nullptr, 0x1, "", 0},
  };
  tagFxExpVecParm none{0, nullptr};
  // The top bit comes back only if a custom name remains: with an empty or null text the flags
  // read 0. "cc" is recognised as a standard header and returns as 0x10 with no custom text.
  // Without the top bit the custom text is ignored. Header scanning stays off just for the flag
  // 0x1.
  for (const Case& c : cases) {
    Option o;
    ASSERT_TRUE(o.GenContentFilterOption("us-ascii", "h", c.flags, c.custom, 0x1, "", &none, 1, 1, 1, 0));
    EXPECT_EQ(dwordAt(o.m_pFolder, "fLexAnalysis/fScanPart/bScanHeader"), c.scanHeader);
    // The attachment flag 0x1 by itself adds no attachment name fields, unlike 0x3 in the round
    // trip above.
    EXPECT_EQ(entries(reinterpret_cast<const tagFxSFolder*>(
                  nodeAt(o.m_pFolder, "fLexAnalysis/fScanPart/f_map_strAttachFields"))),
              0);
    ContentOut out;
    ASSERT_TRUE(out.read(o));
    EXPECT_EQ(out.header, c.backFlags) << c.flags;
    EXPECT_STREQ(out.custom, c.backCustom);
    EXPECT_STREQ(out.sep, "");  // Subject and custom names add no address separators
    EXPECT_EQ(out.exps->count, 0);
    EXPECT_EQ(out.exps->items, nullptr);
  }
}

TEST(FilterOptions, IdentityOfFoldersAndOptions) {
  Option a;
  ASSERT_TRUE(a.GenSpamFilterOption("", "", FX_SPAM_PROVIDED, nullptr));
  EXPECT_EQ(textAt(a.m_pFolder, "fBasicInfo/strSignature"), "Fltx");
  tagFxNameInfo info;
  info.name = "Spam rule";
  info.charset = "us-ascii";
  info.index = 7;
  // Wrapping an existing folder takes the kind and the uuid from the folder and the name from
  // info. The index 7 in info isn't taken over: m_uiIndex is 0.
  CFilterOption wrapped(a.m_pFolder, info);
  EXPECT_EQ(wrapped.m_uiKind, 2u);
  EXPECT_EQ(wrapped.m_uiIndex, 0u);
  EXPECT_EQ(std::memcmp(wrapped.m_uuid.bytes, a.m_uuid.bytes, 16), 0);
  EXPECT_STREQ(wrapped.GetFilterUtf8Name().c_str(), "Spam rule");

  // A hand-made folder: no identity block, then one with another dword first.
  tagFxSFolder* bare = createFilterFolder("bare");
  // Placed directly under the root, where the type lookup doesn't see it: it reads inside
  // fBasicInfo, so the type stays 0 until that block exists.
  fxAddAnUint(bare, "eFilterType", "6");
  tagFxUuidStruc u;
  // A fill pattern that shows whether GetSFolderUuid wrote anything; without an identity block the
  // bytes stay as they are.
  std::memset(u.bytes, 0xAB, 16);
  CFilterOption::GetSFolderUuid(bare, u);
  EXPECT_EQ(u.bytes[0], 0xAB);
  EXPECT_EQ(CFilterOption::GetSFolderFilterType(bare), 0);
  EXPECT_EQ(CFilterOption(bare, info).m_uiKind, 0u);
  tagFxSFolder* basic = fxAddAFolder(bare, "fBasicInfo");
  fxAddAnUint(basic, "other", "1");
  fxAddAnUint(basic, "eFilterType", "6");
  EXPECT_EQ(CFilterOption::GetSFolderFilterType(bare), 1);  // the first dword, whatever its key
  EXPECT_EQ(CFilterOption::GetSFolderFilterType(nullptr), 0);
  // No Option holds this folder, and the temporary CFilterOption above left it in place, so it is
  // deleted by hand.
  deleteFilterFolder(reinterpret_cast<tagFxUReg*>(bare));

  // Destroying an option leaves its folder; DeleteFilterFolder clears it.
  tagFxSFolder* kept = nullptr;
  {
    CFilterOption o;
    ASSERT_TRUE(o.GenSizeFilterOption("us-ascii", "k", 0, "ALLOFF", 0, 1, 0));
    // The address is saved before the option goes out of scope, as nothing else refers to the
    // folder afterwards.
    kept = o.m_pFolder;
  }
  // Reading the type from the folder after its option is gone shows that the folder is still
  // alive. Ownership then passes to holder, which deletes it.
  EXPECT_EQ(CFilterOption::GetSFolderFilterType(kept), 4);
  CFilterOption holder(kept, info);
  holder.DeleteFilterFolder();
  EXPECT_EQ(holder.m_pFolder, nullptr);
  // The first call set the pointer to null, so this one has nothing left to delete.
  holder.DeleteFilterFolder();
}

TEST(FilterOptions, ComposeTakesANewNumberEachTime) {
  Option a, b;
  ASSERT_TRUE(a.GenSizeFilterOption("us-ascii", "a", 0, "", 0, 0, 0));
  // The counter is shared by all options of the process, so the test notes its present value
  // instead of assuming one.
  uint32_t next = CFilterOption::m_ui32Index;
  // A refused composition must not use up a number; the next filter to succeed gets it.
  EXPECT_FALSE(a.GenSizeFilterOption("us-ascii", "a", 0, "", 0, 0, 0));
  EXPECT_EQ(CFilterOption::m_ui32Index, next);
  ASSERT_TRUE(b.GenContentFilterOption("us-ascii", "b", 1, "", 0, "", nullptr, 0, 0, 0, 0));
  char want[32];
  // The name carries the number padded to five digits, so 7 would give "CONTENT FILTER_00007".
  std::snprintf(want, sizeof want, "CONTENT FILTER_%05u", unsigned(next));
  EXPECT_STREQ(b.m_pFolder->name, want);
}

TEST(FilterOptions, FreshProcessNumbersFromZeroAndTracesThroughTheEngineLog) {
  TempDir d;
  std::string out;
  std::string probe = std::string(getenv("KIVO_BIN") ? getenv("KIVO_BIN") : "bin") + "/fx_helpr_probe";
  // The counter lives as long as the process and the other tests have moved it on, so numbering
  // from zero can be seen only in a new process.
  ASSERT_EQ(runCommand(shq(probe) + " " + shq(d.path()), &out), 0) << out;
  // The second line shows a refused composition (0) with the counter still at 1. The spam filter
  // then gets 00001, so the kinds of filter share one sequence.
  EXPECT_EQ(out,
            "first 1 SIZE FILTER_00000\n"
            "again 0 1\n"
            "log before init 0\n"
            "second 1 SPAM FILTER_00001\n"
            "traced 1\n");
}
