// Header fields for the scan calls and scan options with their text form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "fx/fx_error.h"
#include "fxh/exported_field.h"
#include "fxh/scan_option.h"
#include "option_util.h"
#include "test_util.h"

namespace {

// Covers the linked blocks that hold header fields, and the scan option with its text form.
// Filters made by sizeFilter are added to a CScanOption, which composes them into a settings tree
// and writes a text that a second option imports and must reproduce. The text starts with a
// 16-digit length, followed by the policy line, one line per filter and then the tree in ini form.
// Broken texts and clashing identifiers are expected to raise CFxError with one common code.
int fieldCount(const tagFxSStr2PairLink* l, std::vector<int>* perBlock = nullptr) {
  int n = 0;
  for (; l; l = l->next) {
    int b = 0;
    // Slots are filled from the front, so the first null name ends the block. The bound is tested
    // first because a full block has no null to stop at.
    for (int i = 0; i < FX_PAIR_SLOTS && l->name[i]; ++i) ++b;
    if (perBlock) perBlock->push_back(b);
    n += b;
  }
  return n;
}

// A filter handle with a composed size filter, for AddFilter.
tagFxData* sizeFilter(const char* name) {
  auto* o = new CFilterOption;
  // EXPECT is used here because the ASSERT macros return without a value, which a function
  // returning a pointer can't do.
  EXPECT_TRUE(o->GenSizeFilterOption("us-ascii", name, 1, "ALLON", 2, 100, 0));
  return new tagFxData{FXH_DATA_FILTER_OPTION, o};
}

// Counts a single block and doesn't follow next, so the tests can see how filters are spread over
// the blocks. Folders named "." are left out of the count.
int foldersIn(const tagFxSFolder* f) {
  int n = 0;
  for (const tagFxUReg* c : f->child) n += c && c->kind == FX_NODE_FOLDER && std::strcmp(nodeName(c), ".") != 0;
  return n;
}

}  // namespace

TEST(HeaderFields, BlocksOfTenInOrder) {
  tagFxSStr2PairLink* list = CExportedField::AllocExportedField();
  ASSERT_TRUE(list);
  for (int i = 0; i < 25; ++i) {
    std::string f = "X-Field-" + std::to_string(i) + "\tv" + std::to_string(i);
    ASSERT_TRUE(CExportedField::AddHeaderField(list, f.c_str(), ""));
  }
  std::vector<int> blocks;
  EXPECT_EQ(fieldCount(list, &blocks), 25);
  // 25 fields at ten per block give 10, 10 and 5, so X-Field-24 sits in the third block at slot 24
  // - 20 = 4.
  EXPECT_EQ(blocks, (std::vector<int>{10, 10, 5}));
  EXPECT_STREQ(list->next->next->name[4], "X-Field-24");
  EXPECT_STREQ(list->next->value[0], "v10");
  EXPECT_EQ(list->param[0], nullptr);

  std::string params;
  // Parameters are names and values in turn, each ended by a tab. Twelve pairs split into 10 and
  // 2, which puts q11 at slot 1 of the second block.
  for (int i = 0; i < 12; ++i) params += "p" + std::to_string(i) + "\tq" + std::to_string(i) + "\t";
  params += "dangling";
  // Only the first two parts of the field text count; the "x" and "y" after the value are ignored.
  ASSERT_TRUE(CExportedField::AddHeaderField(list, "Content-Type\ttext/plain\tx\ty", params.c_str()));
  const tagFxSStr2PairLink* last = list->next->next;
  EXPECT_STREQ(last->name[5], "Content-Type");
  EXPECT_STREQ(last->value[5], "text/plain");
  EXPECT_EQ(last->name[6], nullptr);
  const tagFxSPairLink* p = last->param[5];
  ASSERT_TRUE(p && p->next);
  EXPECT_STREQ(p->name[9], "p9");
  EXPECT_STREQ(p->next->value[1], "q11");
  EXPECT_EQ(p->next->name[2], nullptr);  // the name without a value is dropped
  EXPECT_EQ(p->next->next, nullptr);

  // A field text without a tab is accepted but adds nothing, parameters included. The total stays
  // at 26: the 25 fields and Content-Type.
  EXPECT_TRUE(CExportedField::AddHeaderField(list, "no tab here", "a\tb"));
  EXPECT_TRUE(CExportedField::AddHeaderField(list, "", nullptr));
  EXPECT_EQ(fieldCount(list), 26);
  CExportedField::FreeExportedField(list);
  CExportedField::FreeExportedField(nullptr);

  std::vector<std::pair<cString, cString>> pairs;
  // The tab after the name is what makes a pair, so "a\t" counts with an empty value. The second
  // call appends to the same vector: its two tabs end an empty name and an empty value, which
  // makes one more pair.
  CExportedField::ParseNameValue("a\t", pairs);
  CExportedField::ParseNameValue("\t\t", pairs);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_STREQ(pairs[0].second.c_str(), "");
  EXPECT_STREQ(pairs[1].first.c_str(), "");
}

TEST(ScanOptions, TextFormOfOnePolicy) {
  CScanOption opt(false);
  opt.SetScanOptionName("Global Policy", "us-ascii");
  EXPECT_EQ(opt.GenScanOptionString(), nullptr);  // no filter yet
  EXPECT_FALSE(opt.DumpScanOptionString(nullptr));
  // A pointer that isn't null on entry shows that the call itself resets it when there is nothing
  // to return.
  tagFxUuidStruc* ids = reinterpret_cast<tagFxUuidStruc*>(1);
  EXPECT_EQ(opt.GetUuidArray(&ids), 0);
  EXPECT_EQ(ids, nullptr);

  tagFxData* h = sizeFilter("Rule 1");
  ASSERT_TRUE(opt.AddFilter(h));
  EXPECT_TRUE(opt.AddFilter(h));  // the same handle again changes nothing
  EXPECT_EQ(opt.GetFilterCount(), 1u);
  EXPECT_STREQ(opt.GetSettingRoot()->top->name, "Filtrix");
  // The text is an array the caller has to release with delete[], hence the array form of
  // unique_ptr.
  std::unique_ptr<char[]> text(opt.GenScanOptionString());
  ASSERT_TRUE(text);
  std::string t = text.get();
  // The number is the offset at which the ini part begins: 16 digits, 24 characters of policy line
  // and 47 + 24 of filter line make 111.
  EXPECT_EQ(t.substr(0, 16), "0000000000000111");
  EXPECT_EQ(t.substr(16, 24), "Global Policy\tus-ascii\r\n");
  EXPECT_EQ(t.substr(40 + 47, 24), "\tRule 1\tus-ascii\t00001\r\n");
  EXPECT_EQ(t.substr(111, 49), "; Written by Filtrix Configuration Standard v5.0\n");

  CScanOption back(true);
  ASSERT_TRUE(back.ImportScanOptionString(text.get()));
  EXPECT_STREQ(back.GetScanOptionName().name.c_str(), "Global Policy");
  EXPECT_EQ(back.GetFilterCount(), 1u);
  uint32_t kind = 0;
  EXPECT_STREQ(back.GetFilterUtf8NameByIndex(0, &kind).c_str(), "Rule 1");
  EXPECT_EQ(kind, 1u);
  tagFxData* f = back.GetFilterByIndex(0);
  ASSERT_TRUE(f);
  auto* fo = static_cast<CFilterOption*>(f->object);
  EXPECT_EQ(std::memcmp(fo->m_uuid.bytes, static_cast<CFilterOption*>(h->object)->m_uuid.bytes, 16), 0);
  EXPECT_EQ(back.GetFilterByIndex(1), nullptr);
  // Writing the imported option again must give the same bytes, so nothing may be lost or
  // reordered on the way in.
  std::unique_ptr<char[]> again(back.GenScanOptionString());
  EXPECT_STREQ(again.get(), text.get());
}

TEST(ScanOptions, TwentyFiveFiltersSpanContinuationFolders) {
  CScanOption opt(false);
  opt.SetScanOptionName("Big", "us-ascii");
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(opt.AddFilter(sizeFilter(("F" + std::to_string(i)).c_str())));
  const tagFxSFolder* top = opt.GetSettingRoot()->top;
  ASSERT_TRUE(top->next && top->next->next);
  EXPECT_STREQ(top->next->name, ".");
  // The top folder holds one folder per filter, so 25 of them fill two blocks and leave 5 for the
  // third.
  EXPECT_EQ(foldersIn(top), 10);
  EXPECT_EQ(foldersIn(top->next), 10);
  EXPECT_EQ(foldersIn(top->next->next), 5);
  std::unique_ptr<char[]> text(opt.GenScanOptionString());
  CScanOption back(true);
  ASSERT_TRUE(back.ImportScanOptionString(text.get()));
  EXPECT_EQ(back.GetFilterCount(), 25u);
  tagFxUuidStruc *a = nullptr, *b = nullptr;
  // Each call hands out a new array that the test frees. Comparing all 25 * 16 bytes at once also
  // checks that the order of the filters survives.
  ASSERT_EQ(opt.GetUuidArray(&a), 25);
  ASSERT_EQ(back.GetUuidArray(&b), 25);
  EXPECT_EQ(std::memcmp(a, b, 25 * 16), 0);
  delete[] a;
  delete[] b;
  uint32_t kind;
  EXPECT_STREQ(back.GetFilterUtf8NameByIndex(24, &kind).c_str(), "F24");
}

TEST(ScanOptions, AnotherFilterUnderAKnownIdentifierIsRefused) {
  CScanOption opt(false);
  tagFxData* h = sizeFilter("one");
  ASSERT_TRUE(opt.AddFilter(h));
  tagFxData* twin = sizeFilter("twin");
  auto* t = static_cast<CFilterOption*>(twin->object);
  // Two separate filters now carry the same identifier. Adding the same handle twice is harmless,
  // but a different one under a known identifier is an error.
  t->m_uuid = static_cast<CFilterOption*>(h->object)->m_uuid;
  try {
    opt.AddFilter(twin);
    ADD_FAILURE() << "no refusal";
  } catch (const CFxError& e) {
    // The cast compares the code as unsigned, because its top bit is set.
    EXPECT_EQ(uint32_t(e.GetErrorCode()), 0x81D11305u);
  }
  EXPECT_EQ(opt.GetFilterCount(), 1u);
  // A refused filter stays with the caller, which releases the folder first, while the filter
  // still points to it, then the filter and its handle.
  t->DeleteFilterFolder();
  delete t;
  delete twin;
}

TEST(ScanOptions, MalformedTextsAreRefused) {
  CScanOption opt(false);
  opt.SetScanOptionName("P", "us-ascii");
  ASSERT_TRUE(opt.AddFilter(sizeFilter("R")));
  std::unique_ptr<char[]> text(opt.GenScanOptionString());
  std::string good = text.get();
  std::string noThirdTab = good;
  // line is the start of the filter line, just after the policy line. The last tab before that
  // line's end is the one in front of the index; with a blank in its place the line has one field
  // too few.
  size_t line = good.find("\r\n") + 2;
  size_t last = good.rfind('\t', good.find("\r\n", line));
  noThirdTab[last] = ' ';
  // The remaining cases bend the length: a character that isn't a digit, a value beyond the end of
  // the text, one smaller than the 16 digits themselves, a text too short to hold it, and one that
  // ends right after it.
  const std::string cases[] = {
      noThirdTab,
      "00000000000001x0" + good.substr(16),
      "9999999999999999" + good.substr(16),
      "0000000000000003",
      "short",
      "0000000000000016",  // no name line
  };
  for (const std::string& c : cases) {
    // Each case gets a fresh option, so nothing left by a failed import reaches the next one.
    CScanOption in(true);
    try {
      in.ImportScanOptionString(c.c_str());
      ADD_FAILURE() << "accepted: " << c.substr(0, 40);
    } catch (const CFxError& e) {
      EXPECT_EQ(uint32_t(e.GetErrorCode()), 0x81D11305u) << c.substr(0, 40);
    }
  }
  // A filter line with index 12 reads back as 12.
  std::string twelve = good;
  // The replacement is as long as the original, eight characters, so the length at the front of
  // the text still holds.
  twelve.replace(twelve.find("\t00001\r\n"), 8, "\t00012\r\n");
  CScanOption in(true);
  ASSERT_TRUE(in.ImportScanOptionString(twelve.c_str()));
  EXPECT_EQ(in.GetMapFilterName().begin()->second.index, 12u);

  // A name holding a line break cannot travel in the text form.
  CScanOption bad(false);
  tagFxData* h = sizeFilter("x");
  ASSERT_TRUE(bad.AddFilter(h));
  // The string is added after AddFilter has accepted the filter, so the refusal has to come when
  // the text is made.
  fxAddAString(static_cast<CFilterOption*>(h->object)->m_pFolder, "evil", "a\n[Injected]");
  try {
    delete[] bad.GenScanOptionString();
    ADD_FAILURE() << "written";
  } catch (const CFxError& e) {
    EXPECT_EQ(uint32_t(e.GetErrorCode()), 0x81D11305u);
  }
  EXPECT_THROW(bad.DumpScanOptionString(nullptr), CFxError);
}

TEST(ScanOptions, DumpWritesTheTextFormAndLeavesNoTemporaryFile) {
  TempDir d;
  const char* was = getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards was only
  // tells whether the variable had been set.
  std::string saved = was ? was : "";
  setenv("TMPDIR", d.path().c_str(), 1);
  CScanOption opt(false);
  opt.SetScanOptionName("P", "us-ascii");
  ASSERT_TRUE(opt.AddFilter(sizeFilter("R")));
  std::string out = d.file("dump.txt");
  ASSERT_TRUE(opt.DumpScanOptionString(out.c_str()));
  std::unique_ptr<char[]> text(opt.GenScanOptionString());
  EXPECT_EQ(readFile(out), text.get());
  std::string listing;
  runCommand("ls -A " + shq(d.path()), &listing);
  // -A lists hidden names as well, so a temporary file starting with a dot would show up too.
  EXPECT_EQ(listing, "dump.txt\n");
  EXPECT_THROW(opt.DumpScanOptionString(d.file("no/dir").c_str()), CFxError);
  // The environment belongs to the whole process, so TMPDIR is put back for the tests that run
  // later.
  if (was)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(ScanOptions, GlobalRootCarriesTheSpamLists) {
  const char* lists[] = {"/a/VX_AntiSpam.1", nullptr};
  tagFxSRoot* r = CScanOption::ComposeSettingInfoPlus(lists, 2);
  ASSERT_TRUE(r && r->top);
  EXPECT_STREQ(r->top->name, "Filtrix");
  // With 2 as the second argument the root still gets its top folder, but the lists are left out
  // and it stays empty.
  EXPECT_EQ(entries(r->top), 0);
  CScanOption::DeleteSettingInfoPlus(r);
  r = CScanOption::ComposeSettingInfoPlus(lists, 1);
  EXPECT_EQ(textAt(r->top, "f_vec_strSpamList/sz_001"), "/a/VX_AntiSpam.1");
  CScanOption::DeleteSettingInfoPlus(r);
  CScanOption::DeleteSettingInfoPlus(nullptr);
}
