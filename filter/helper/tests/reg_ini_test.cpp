// The settings tree's ini text form: writing, reading into a tree and a
// list, refusals, identifiers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include "fxh/reg_ini.h"
#include "test_util.h"

namespace {

// Builds small settings trees in memory, writes them through c_reg_2_ini and compares the
// resulting file text byte for byte or by fragments. That text, or one typed in by hand, then goes
// through the tree reader or the list reader, and the lookup helpers check what arrived. Trees
// made with fxCreateARoot belong to the test and are released with fxDeleteARoot once the text has
// been copied out. Each test that writes does so in its own TempDir, so no sections from another
// test can be merged in.
const char* kHeader = "; Written by Filtrix Configuration Standard v5.0";

// Folder "Filtrix" > "A" {uuid 00..0f, s="on", x=31, folder B {y=1}}.
tagFxSRoot* exampleTree() {
  tagFxSRoot* r = fxCreateARoot();
  tagFxSFolder* top = fxGetTheFolder(r, "Filtrix");
  tagFxSFolder* a = fxAddAFolder(top, "A");
  fxAddAnUuid(a, "", "00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f");
  fxAddAString(a, "s", "on");
  // Numbers are passed as hexadecimal text without a prefix, so "1f" is stored as 31.
  fxAddAnUint(a, "x", "1f");
  fxAddAnUint(fxAddAFolder(a, "B"), "y", "1");
  return r;
}

std::string writeTree(tagFxSRoot* r, const std::string& path, bool* ok = nullptr) {
  // The constructor does the writing. The file is read back while w is still alive, so the text
  // has to be complete on disk before the destructor runs.
  c_reg_2_ini w(r, path.c_str(), kHeader, false);
  if (ok) *ok = w.ok();
  return readFile(path);
}

// Finds a direct child by kind and name, going through the continuation blocks but not into
// sub-folders. The kind is compared first, so a folder and a value of the same name don't hide
// each other. The result points into the tree and is good only as long as the tree is.
const tagFxUReg* childNamed(const tagFxSFolder* f, uint32_t kind, const char* name) {
  for (; f; f = f->next)
    for (const tagFxUReg* c : f->child) {
      // An empty slot is skipped and doesn't end the search.
      if (!c || c->kind != kind) continue;
      const char* n = kind == FX_NODE_FOLDER   ? reinterpret_cast<const tagFxSFolder*>(c)->name
                      : kind == FX_NODE_DWORD  ? reinterpret_cast<const tagFxSDword*>(c)->name
                      : kind == FX_NODE_STRING ? reinterpret_cast<const tagFxSString*>(c)->name
                                               : "";
      if (std::strcmp(n, name) == 0) return c;
    }
  return nullptr;
}

// A null folder gives null, because the loop in childNamed then never starts. This lets calls be
// nested, as in folder(folder(top, "A"), "B").
const tagFxSFolder* folder(const tagFxSFolder* f, const char* name) {
  return reinterpret_cast<const tagFxSFolder*>(childNamed(f, FX_NODE_FOLDER, name));
}

std::string textOf(const tagFxSFolder* f, const char* name) {
  auto* s = reinterpret_cast<const tagFxSString*>(childNamed(f, FX_NODE_STRING, name));
  return s ? s->text : "<none>";
}

}  // namespace

TEST(TreeText, ExampleTreeGivesExactlyItsLinesAndReadsBack) {
  TempDir d;
  tagFxSRoot* r = exampleTree();
  std::string out = writeTree(r, d.file("t.ini"));
  // The tree can go before the comparison, since out holds its own copy of the file text.
  fxDeleteARoot(r);
  EXPECT_EQ(out,
            "; Written by Filtrix Configuration Standard v5.0\n"
            "[Filtrix\\A]\n"
            "\"eUUID\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f\n"
            "\"s\"=\"on\"\n"
            "\"x\"=dword:0000001f\n"
            "[Filtrix\\A\\B]\n"
            "\"y\"=dword:00000001\n");

  c_ini_2_reg_mem back(out.data(), out.size(), true);
  ASSERT_TRUE(back.m_pRoot && back.m_pRoot->top);
  const tagFxSFolder* top = back.m_pRoot->top;
  EXPECT_STREQ(top->name, "Filtrix");
  const tagFxSFolder* a = folder(top, "A");
  ASSERT_TRUE(a);
  // Values first in name order, then the sub-folder.
  ASSERT_TRUE(a->child[0] && a->child[0]->kind == FX_NODE_UUID);
  auto* u = reinterpret_cast<const tagFxSUuid*>(a->child[0]);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(u->bytes[i], i);
  EXPECT_EQ(textOf(a, "s"), "on");
  auto* x = reinterpret_cast<const tagFxSDword*>(childNamed(a, FX_NODE_DWORD, "x"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->value, 31u);
  // The uuid, "s" and "x" take slots 0 to 2, which leaves slot 3 for the sub-folder.
  ASSERT_TRUE(a->child[3] && a->child[3]->kind == FX_NODE_FOLDER);
  const tagFxSFolder* b = folder(a, "B");
  ASSERT_TRUE(b);
  EXPECT_EQ(reinterpret_cast<const tagFxSDword*>(childNamed(b, FX_NODE_DWORD, "y"))->value, 1u);
}

TEST(TreeText, ValuesSurviveTheRoundTrip) {
  TempDir d;
  tagFxSRoot* r = fxCreateARoot();
  tagFxSFolder* f = fxAddAFolder(fxGetTheFolder(r, "Filtrix"), "V");
  fxAddAnUint(f, "zero", "0");
  fxAddAnUint(f, "full", "ffffffff");
  // Blanks at the edges, quotes and '=' are the characters a line-based reader could trim or split
  // at. The written form has to keep them apart from its own syntax.
  fxAddAString(f, "blanks", "  edge  ");
  fxAddAString(f, "empty", "");
  fxAddAString(f, "quote", "say \"hi\"");
  fxAddAString(f, "eq", "a=b");
  fxAddAnUuid(f, "", "01");
  fxAddAnUuid(f, "", "02");  // the later uuid wins
  std::string out = writeTree(r, d.file("v.ini"));
  fxDeleteARoot(r);
  EXPECT_NE(out.find("\"zero\"=dword:00000000\n"), std::string::npos);
  EXPECT_NE(out.find("\"full\"=dword:ffffffff\n"), std::string::npos);
  size_t first = out.find("eUUID");
  // Only one uuid line may exist: the second fxAddAnUuid replaces the first value and doesn't add
  // another entry.
  EXPECT_EQ(out.find("eUUID", first + 1), std::string::npos);
  // A short uuid text fills the leading bytes and the rest are zero, so "02" is written as 02,00
  // and so on.
  EXPECT_NE(out.find("\"eUUID\"=hex:02,00,"), std::string::npos);

  c_ini_2_reg_mem back(out.data(), out.size(), true);
  const tagFxSFolder* v = folder(back.m_pRoot->top, "V");
  ASSERT_TRUE(v);
  EXPECT_EQ(reinterpret_cast<const tagFxSDword*>(childNamed(v, FX_NODE_DWORD, "full"))->value, 0xffffffffu);
  EXPECT_EQ(reinterpret_cast<const tagFxSDword*>(childNamed(v, FX_NODE_DWORD, "zero"))->value, 0u);
  EXPECT_EQ(textOf(v, "blanks"), "  edge  ");
  EXPECT_EQ(textOf(v, "empty"), "");
  EXPECT_EQ(textOf(v, "quote"), "say \"hi\"");
  EXPECT_EQ(textOf(v, "eq"), "a=b");
}

TEST(TreeText, ContinuationFoldersWriteUnderTheFolderTheyContinue) {
  TempDir d;
  tagFxSRoot* r = fxCreateARoot();
  tagFxSFolder* top = fxGetTheFolder(r, "Filtrix");
  tagFxSFolder* big = fxAddAFolder(top, "Big");
  char name[16];
  // 23 values don't fit into one block or two: with ten slots each they fill 10, 10 and 3, which
  // is why two continuations are expected below.
  for (int i = 0; i < 23; ++i) {
    std::snprintf(name, sizeof name, "v%02d", i);
    fxAddAnUint(big, name, "1");
  }
  fxAddAnUint(fxAddAFolder(big, "Sub"), "z", "2");  // lands in a continuation
  ASSERT_TRUE(big->next && big->next->next);
  std::string out = writeTree(r, d.file("c.ini"));
  fxDeleteARoot(r);
  EXPECT_NE(out.find("[Filtrix\\Big]\n\"v00\"=dword:00000001\n"), std::string::npos);
  // The section for Sub follows v22 directly. The blocks in between leave no section line of their
  // own and add no component to the path, which stays Big\Sub.
  EXPECT_NE(out.find("\"v22\"=dword:00000001\n[Filtrix\\Big\\Sub]\n\"z\"=dword:00000002\n"), std::string::npos);
  EXPECT_EQ(out.find("[Filtrix]"), std::string::npos);  // holds folders only
}

TEST(TreeText, EmptyTreeWritesNoFileAndExistingSectionsStay) {
  TempDir d;
  tagFxSRoot* r = fxCreateARoot();
  fxAddAFolder(fxGetTheFolder(r, "Filtrix"), "Empty");
  // The inner scope destroys the writer before stat looks, so a file created as late as the
  // destructor would be noticed too.
  std::string p = d.file("none.ini");
  { c_reg_2_ini w(r, p.c_str(), kHeader, false); }
  struct stat st;
  // A folder without values yields no section, and without a section the file isn't even created.
  EXPECT_NE(stat(p.c_str(), &st), 0);
  fxDeleteARoot(r);

  std::string q = d.file("old.ini");
  writeFile(q, "; old comment\n[Other]\n\"k\"=\"v\"\n");
  r = exampleTree();
  std::string out = writeTree(r, q);
  fxDeleteARoot(r);
  // An existing file is merged by sections: [Other] is carried over with its value, while the old
  // comment line is lost.
  EXPECT_EQ(out.find("old comment"), std::string::npos);
  EXPECT_NE(out.find("[Other]\n\"k\"=\"v\"\n"), std::string::npos);
  EXPECT_NE(out.find("[Filtrix\\A\\B]"), std::string::npos);
}

TEST(TreeText, TreesThatWouldInjectLinesAreRefused) {
  TempDir d;
  // Line breaks are refused in folder names, value names and values, and '=' in a value name.
  // Written out raw, "line\n[Evil]" would put "[Evil]" on a line of its own, where it reads as a
  // section. A '=' inside a value is fine, as the round trip test shows.
  struct Case {
    const char* folderName;
    const char* valueName;
    const char* value;
  } cases[] = {
      {"A\nB", "k", "v"}, {"A", "k\r", "v"}, {"A", "k=x", "v"}, {"A", "k", "line\n[Evil]"}, {"A", "k", "cr\r"},
  };
  for (const Case& c : cases) {
    tagFxSRoot* r = fxCreateARoot();
    fxAddAString(fxAddAFolder(fxGetTheFolder(r, "Filtrix"), c.folderName), c.valueName, c.value);
    // The cases share one path. This works because none of them may create the file; one left
    // behind would also fail the cases after it.
    std::string p = d.file("refused.ini");
    bool ok = true;
    {
      c_reg_2_ini w(r, p.c_str(), kHeader, false);
      ok = w.ok();
    }
    EXPECT_FALSE(ok) << c.folderName << "/" << c.valueName;
    struct stat st;
    EXPECT_NE(stat(p.c_str(), &st), 0) << "nothing may be written";
    fxDeleteARoot(r);
  }
  // An ordinary tree must still pass, otherwise a writer that refuses everything would satisfy the
  // loop above.
  tagFxSRoot* r = exampleTree();
  bool ok = false;
  writeTree(r, d.file("fine.ini"), &ok);
  EXPECT_TRUE(ok);
  fxDeleteARoot(r);
}

TEST(TreeText, ReaderBuildsMissingFoldersAndSkipsOddItems) {
  // The odd items are a line ahead of any section, an empty section name, a dword without a colon
  // and an unknown type prefix. Each is dropped alone, and reading goes on with the next line.
  std::string text =
      "x=1\n"
      "[]\n\"lost\"=\"v\"\n"
      "[Filtrix\\A\\B]\n\"k\"=\"v\"\n\"nocolon\"=dword\n\"other\"=sz:12\n\"d\"=dword:10\n"
      "[Second\\C]\n\"c\"=\"1\"\n";
  c_ini_2_reg_mem r(text.data(), text.size(), true);
  const tagFxSFolder* top = r.m_pRoot->top;
  ASSERT_TRUE(top);
  EXPECT_STREQ(top->name, "Filtrix");
  EXPECT_EQ(childNamed(top, FX_NODE_STRING, "lost"), nullptr);
  EXPECT_EQ(childNamed(top, FX_NODE_DWORD, "x"), nullptr);
  const tagFxSFolder* b = folder(folder(top, "A"), "B");
  ASSERT_TRUE(b);
  EXPECT_EQ(textOf(b, "k"), "v");
  EXPECT_EQ(childNamed(b, FX_NODE_DWORD, "nocolon"), nullptr);
  EXPECT_EQ(childNamed(b, FX_NODE_STRING, "other"), nullptr);
  // The digits after "dword:" are hexadecimal and needn't be padded: 10 is read as 16.
  EXPECT_EQ(reinterpret_cast<const tagFxSDword*>(childNamed(b, FX_NODE_DWORD, "d"))->value, 16u);
  // A later, different first component reaches the same top folder.
  EXPECT_EQ(textOf(folder(top, "C"), "c"), "1");
}

TEST(TreeText, ListReaderKeepsStringsAndDwordsPerSection) {
  std::string text =
      "; header\n[Filtrix\\A]\n\"eUUID\"=hex:01,02\n\"s\"=\"on\"\n\"x\"=dword:0000001f\n[Filtrix\\A\\B]\n\"y\"=dword:1\n";
  // Sections and their pairs lie in parallel arrays: name[i] is the full section path and param[i]
  // its values. Nested sections stay flat, so B is an entry beside A and not below it.
  c_ini_2_map_mem m(text.data(), text.size());
  ASSERT_TRUE(m.m_pList);
  EXPECT_STREQ(m.m_pList->name[0], "Filtrix\\A");
  EXPECT_STREQ(m.m_pList->name[1], "Filtrix\\A\\B");
  tagFxSPairLink* p = m.m_pList->param[0];
  ASSERT_TRUE(p);
  EXPECT_STREQ(p->name[0], "s");
  EXPECT_STREQ(p->value[0], "on");
  EXPECT_STREQ(p->name[1], "x");
  // Dwords keep their digits as text, without the prefix and without conversion, so "0000001f"
  // stays padded and the "1" of section B stays short.
  EXPECT_STREQ(p->value[1], "0000001f");
  EXPECT_EQ(p->name[2], nullptr);  // the uuid is not listed
  EXPECT_STREQ(m.m_pList->param[1]->value[0], "1");
}

TEST(TreeText, Hex2DecReadsUpToTheFirstOtherCharacter) {
  // Reading stops at a character that isn't a hex digit, but that character still moves the value
  // up one place: "1G2" gives 0x10, which is 16, and the 2 isn't read. With more than eight digits
  // the leading ones fall out, so "123456789" gives 0x23456789.
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {{"ff", 255}, {"FF", 255}, {"", 0}, {"1G2", 16}, {"G", 0}, {"123456789", 0x23456789}, {"0a", 10}};
  for (const Case& c : cases) EXPECT_EQ(CGenUuid::Hex2Dec(c.text), c.want) << c.text;
  EXPECT_EQ(CGenUuid::Hex2Dec(nullptr), 0u);
}

TEST(Identifiers, UuidsAreNeverZeroAndDiffer) {
  std::set<std::string> seen;
  static const unsigned char zero[16] = {};
  for (int i = 0; i < 50; ++i) {
    tagFxUuidStruc u;
    CGenUuid::CreateUuid(u);
    EXPECT_NE(std::memcmp(u.bytes, zero, 16), 0);
    // The bytes go into the set as text, so a repeated identifier would leave it with fewer than
    // 50 members.
    seen.insert(hex(u.bytes, 16));
  }
  EXPECT_EQ(seen.size(), 50u);
}
