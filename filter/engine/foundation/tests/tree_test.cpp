/*
 * Builds and frees settings trees, fills name and value lists and turns ini text into a tree.
 * Nodes start with a kind, by which code holding a tagFxUReg pointer decides what to cast it to. A
 * folder has ten slots and goes on in further folders linked by next, so the helpers here follow
 * that chain. Freeing is checked by running this program again under the leak checker, in a child
 * that builds the same tree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fx/fx_ini.h"
#include "fx/fx_tree.h"
#include "test_util.h"

namespace {

// Walks the folder and its continuations in slot order. Slots emptied by a deletion are skipped,
// so positions in the result are not slot numbers.
std::vector<tagFxUReg*> allChildren(tagFxSFolder* f) {
  std::vector<tagFxUReg*> out;
  for (; f; f = f->next)
    for (tagFxUReg* c : f->child)
      if (c) out.push_back(c);
  return out;
}

// Counts the slots of this one folder, not those of its continuations.
int usedSlots(tagFxSFolder* f) {
  int n = 0;
  for (tagFxUReg* c : f->child) n += c != nullptr;
  return n;
}

const char* nameOf(tagFxUReg* n) {
  switch (n->kind) {
    case FX_NODE_FOLDER:
      return reinterpret_cast<tagFxSFolder*>(n)->name;
    case FX_NODE_DWORD:
      return reinterpret_cast<tagFxSDword*>(n)->name;
    case FX_NODE_STRING:
      return reinterpret_cast<tagFxSString*>(n)->name;
    default:
      return "";
  }
}

// UUID nodes are left out because nameOf gives "" for them, and a search for a value with an empty
// name would stop at one. Folders are compared too, so a caller has to know the kind before it
// casts the result.
tagFxUReg* findValue(tagFxSFolder* f, const char* name) {
  for (tagFxUReg* c : allChildren(f))
    if (c->kind != FX_NODE_UUID && std::strcmp(nameOf(c), name) == 0) return c;
  return nullptr;
}

// Builds a tree with every kind of node and continuation chains, and frees it.
void buildAndFree() {
  // Forty folders fill the top folder and three continuations. With three values and twelve
  // sub-folders, a folder has 15 children and needs one continuation itself.
  tagFxSRoot* root = fxCreateARoot();
  tagFxSFolder* top = fxGetTheFolder(root, "Filtrix");
  for (int i = 0; i < 40; ++i) {
    tagFxSFolder* f = fxAddAFolder(top, ("f" + std::to_string(i)).c_str());
    fxAddAnUint(f, "n", "1f");
    fxAddAString(f, "s", "text");
    fxAddAnUuid(f, "", "00,01,02");
    for (int k = 0; k < 12; ++k) fxAddAFolder(f, "sub");
  }
  // This folder hangs in no tree, so deleting the root would not reach it and it has to be freed
  // by itself.
  tagFxSFolder* loose = createFilterFolder("loose");
  fxAddAString(loose, "a", "b");
  deleteFilterFolder(reinterpret_cast<tagFxUReg*>(loose));
  // Leaves an empty slot in the middle of the tree, which deleting the root then has to pass over.
  deleteFilterFolder(reinterpret_cast<tagFxUReg*>(fxFindChildFolder(top, "f3")));
  fxDeleteARoot(root);
}

}  // namespace

TEST(SettingsTree, SlotsAndContinuations) {
  tagFxSRoot* root = fxCreateARoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind, 1u);
  EXPECT_STREQ(root->name, "fxreg");
  EXPECT_EQ(root->top, nullptr);
  tagFxSFolder* top = fxGetTheFolder(root, "Filtrix");
  ASSERT_NE(top, nullptr);
  // A root holds one top folder: once it is made, another name returns the same folder and does
  // not rename it.
  EXPECT_EQ(fxGetTheFolder(root, "Other"), top);
  EXPECT_STREQ(top->name, "Filtrix");
  EXPECT_EQ(top->parent, nullptr);

  for (int i = 0; i < 25; ++i) ASSERT_NE(fxAddAFolder(top, ("c" + std::to_string(i)).c_str()), nullptr);
  // 25 children fill 10 + 10 + 5 slots of the folder and two continuations, which bear the name
  // ".".
  EXPECT_EQ(usedSlots(top), 10);
  ASSERT_NE(top->next, nullptr);
  EXPECT_STREQ(top->next->name, ".");
  EXPECT_EQ(usedSlots(top->next), 10);
  ASSERT_NE(top->next->next, nullptr);
  EXPECT_STREQ(top->next->next->name, ".");
  EXPECT_EQ(usedSlots(top->next->next), 5);
  EXPECT_EQ(top->next->next->next, nullptr);
  tagFxSFolder* c24 = fxFindChildFolder(top, "c24");
  ASSERT_NE(c24, nullptr);
  EXPECT_STREQ(c24->name, "c24");
  // c24 lies in the second continuation, but its parent is the folder itself, not the link that
  // holds it.
  EXPECT_EQ(c24->parent, top);
  EXPECT_EQ(fxFindChildFolder(top, "c25"), nullptr);
  EXPECT_EQ(fxFindChildFolder(top, "C24"), nullptr);

  // Deleting a folder frees its slot, which the next addition takes.
  ASSERT_EQ(deleteFilterFolder(reinterpret_cast<tagFxUReg*>(fxFindChildFolder(top, "c3"))), 1);
  EXPECT_EQ(top->child[3], nullptr);
  EXPECT_EQ(fxFindChildFolder(top, "c3"), nullptr);
  ASSERT_TRUE(fxAddAnUint(top, "d", "1"));
  EXPECT_EQ(top->child[3]->kind, 3u);
  EXPECT_EQ(deleteFilterFolder(top->child[3]), 0);  // a dword is not a folder
  EXPECT_NE(top->child[3], nullptr);

  EXPECT_EQ(fxAddAFolder(nullptr, "x"), nullptr);
  // The pointers here are of the wrong type on purpose: the functions look at the node's kind and
  // refuse a dword as a folder and a folder as a root.
  EXPECT_FALSE(fxAddAnUint(reinterpret_cast<tagFxSFolder*>(top->child[3]), "x", "1"));
  EXPECT_EQ(fxDeleteARoot(reinterpret_cast<tagFxSRoot*>(top)), 0);
  EXPECT_EQ(fxDeleteARoot(root), 1);
}

TEST(SettingsTree, Values) {
  tagFxSRoot* root = fxCreateARoot();
  tagFxSFolder* f = fxGetTheFolder(root, "Filtrix");
  // Text is read as hexadecimal up to the first other character, so "12g4" gives 0x12 and empty
  // text gives 0.
  struct {
    const char* text;
    uint32_t value;
  } dwords[] = {{"1a", 26}, {"1A", 26}, {"ffffffff", 0xffffffffu}, {"0", 0}, {"", 0}, {"12g4", 0x12}};
  for (auto& d : dwords) {
    ASSERT_TRUE(fxAddAnUint(f, d.text, d.text));
    auto* n = reinterpret_cast<tagFxSDword*>(findValue(f, d.text));
    ASSERT_NE(n, nullptr) << d.text;
    EXPECT_EQ(n->kind, 3u);
    EXPECT_EQ(n->value, d.value) << d.text;
  }
  ASSERT_TRUE(fxAddAString(f, "s", " spaced \"text\" "));
  EXPECT_STREQ(reinterpret_cast<tagFxSString*>(findValue(f, "s"))->text, " spaced \"text\" ");

  tagFxSFolder* u = fxAddAFolder(f, "u");
  ASSERT_TRUE(fxAddAnUuid(u, "eUUID", "00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f"));
  auto* id = reinterpret_cast<tagFxSUuid*>(u->child[0]);
  EXPECT_EQ(id->kind, 5u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(id->bytes[i], i);
  EXPECT_FALSE(fxAddAnUuid(u, "x", ""));
  EXPECT_FALSE(fxAddAnUuid(u, "x", "00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10"));
  EXPECT_FALSE(fxAddAnUuid(u, "x", "zz"));
  EXPECT_FALSE(fxAddAnUuid(u, "x", "100"));
  // None of the four refused texts, empty, 17 bytes, no hex digits and a number above ff, has left
  // a node behind.
  EXPECT_EQ(allChildren(u).size(), 1u);
  ASSERT_TRUE(fxAddAnUuid(u, "x", "ff,1"));
  auto* shortId = reinterpret_cast<tagFxSUuid*>(u->child[1]);
  // A list shorter than 16 bytes is accepted, and the rest is filled with zeros.
  EXPECT_EQ(shortId->bytes[0], 0xff);
  EXPECT_EQ(shortId->bytes[1], 1);
  EXPECT_EQ(shortId->bytes[15], 0);

  // Deleting a sub-folder with values and continuations clears its parent's slot.
  tagFxSFolder* big = fxAddAFolder(f, "big");
  for (int i = 0; i < 35; ++i) fxAddAString(big, "k", "v");
  // The slot's address is taken before the deletion, because afterwards big points to freed memory
  // and just the parent's slot may be looked at.
  tagFxUReg** slot = nullptr;
  for (tagFxSFolder* c = f; c; c = c->next)
    for (auto& s : c->child)
      if (s == reinterpret_cast<tagFxUReg*>(big)) slot = &s;
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(deleteFilterFolder(reinterpret_cast<tagFxUReg*>(big)), 1);
  EXPECT_EQ(*slot, nullptr);
  fxDeleteARoot(root);
}

TEST(SettingsTree, EveryNodeFreed) {
  buildAndFree();
#if defined(__SANITIZE_ADDRESS__)
  // CI runs with leak detection off; a child with it on checks the tree
  // alone, and a deliberately leaking child shows that the check bites.
  auto run = [](const char* mode) {
    std::string out;
    std::string cmd = std::string("FX_LEAK_CHILD=") + mode +
                      " ASAN_OPTIONS=detect_leaks=1:exitcode=23 /proc/" + std::to_string(getpid()) +
                      "/exe --gtest_filter=SettingsTreeLeak.Child 2>&1";
    int rc = runCommand(cmd, &out);
    return std::make_pair(rc, out);
  };
  auto clean = run("free");
  EXPECT_EQ(clean.first, 0) << clean.second;
  auto leaky = run("leak");
  // Where the leak checker cannot run at all, its message says so, and the check that it reports
  // the leak is left out.
  if (leaky.second.find("LeakSanitizer has encountered a fatal error") == std::string::npos) {
    EXPECT_EQ(leaky.first, 23) << leaky.second;
    EXPECT_NE(leaky.second.find("detected memory leaks"), std::string::npos);
  }
#endif
}

TEST(SettingsTreeLeak, Child) {
  const char* mode = std::getenv("FX_LEAK_CHILD");
  // In a normal run the variable is not set and this test does nothing; the test above sets it for
  // its children.
  if (!mode) return;
  if (std::strcmp(mode, "leak") == 0) {
    tagFxSRoot* root = fxCreateARoot();
    fxAddAFolder(fxGetTheFolder(root, "x"), "y");
    std::free(root);  // the folders stay behind
    return;
  }
  buildAndFree();
}

TEST(PairLists, EntriesAndParameters) {
  tagFxSStr2PairLink* list = fxCreateStr2Pair();
  ASSERT_NE(list, nullptr);
  // The returned index runs on through the linked blocks of ten, so f24 is in the third block at
  // 24 - 2 * 10 = 4.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(fxAddFirst(("f" + std::to_string(i)).c_str(), list), i);
  ASSERT_NE(list->next, nullptr);
  ASSERT_NE(list->next->next, nullptr);
  EXPECT_STREQ(list->next->next->name[4], "f24");
  EXPECT_EQ(list->next->next->name[5], nullptr);
  EXPECT_STREQ(list->value[0], "");
  // Index 21 means slot 1 of the third block. Its parameters are in blocks of ten as well, so p10
  // and p11 go to a second one.
  for (int k = 0; k < 12; ++k) EXPECT_EQ(fxAddNameValue(("p" + std::to_string(k)).c_str(), "v", 21, list), 1);
  tagFxSPairLink* p = list->next->next->param[1];
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name[9], "p9");
  ASSERT_NE(p->next, nullptr);
  EXPECT_STREQ(p->next->name[1], "p11");
  EXPECT_EQ(p->next->name[2], nullptr);
  // 25 is one past the last entry. The third block has a slot for it, but an unused slot takes no
  // parameters.
  EXPECT_EQ(fxAddNameValue("x", "y", 25, list), 0);
  EXPECT_EQ(fxAddNameValue("x", "y", -1, list), 0);
  EXPECT_EQ(fxAddNameValue("x", "y", 0, nullptr), 0);
  EXPECT_EQ(fxAddFirst("x", nullptr), -1);
  fxDeleteStr2Pair(list);
}

// The ini text form of a settings tree, read from a file.
TEST(IniToTree, ExampleFile) {
  TempDir dir;
  std::string path = dir.file("scan.ini");
  // Backslashes in a section name separate nested folders. The text after the equals sign decides
  // the kind of node: hex, quoted text or dword; an unknown type or a dword without a colon makes
  // no node.
  writeFile(path,
            "; Written by Filtrix Configuration Standard v5.0\n"
            "[Filtrix\\A]\n"
            "\"eUUID\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f\n"
            "\"s\"=\"on\"\n"
            "\"x\"=dword:0000001f\n"
            "\"all\"=dword:ffffffff\n"
            "\"nocolon\"=dword\n"
            "\"other\"=qword:12\n"
            "\"empty\"=\"\"\n"
            "[Filtrix\\A\\B]\n"
            "\"y\"=dword:00000001\n");
  c_ini_2_reg conv(path.c_str());
  tagFxSRoot* root = conv.m_pRoot;
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name, "fxreg");
  ASSERT_NE(root->top, nullptr);
  EXPECT_STREQ(root->top->name, "Filtrix");
  tagFxSFolder* a = fxFindChildFolder(root->top, "A");
  ASSERT_NE(a, nullptr);
  tagFxSFolder* b = fxFindChildFolder(a, "B");
  ASSERT_NE(b, nullptr);
  // Values after "dword:" are hexadecimal, so 0000001f further down is 31.
  EXPECT_EQ(reinterpret_cast<tagFxSDword*>(findValue(b, "y"))->value, 1u);
  EXPECT_STREQ(reinterpret_cast<tagFxSString*>(findValue(a, "s"))->text, "on");
  EXPECT_STREQ(reinterpret_cast<tagFxSString*>(findValue(a, "empty"))->text, "");
  EXPECT_EQ(reinterpret_cast<tagFxSDword*>(findValue(a, "x"))->value, 31u);
  EXPECT_EQ(reinterpret_cast<tagFxSDword*>(findValue(a, "all"))->value, 0xffffffffu);
  EXPECT_EQ(findValue(a, "nocolon"), nullptr);
  EXPECT_EQ(findValue(a, "other"), nullptr);
  int uuids = 0;
  for (tagFxUReg* c : allChildren(a))
    if (c->kind == FX_NODE_UUID) {
      ++uuids;
      EXPECT_EQ(reinterpret_cast<tagFxSUuid*>(c)->bytes[15], 15);
    }
  EXPECT_EQ(uuids, 1);
  // Values first (byte order of their names), then the sub-folder.
  EXPECT_EQ(allChildren(a).back(), reinterpret_cast<tagFxUReg*>(b));
}

TEST(IniToTree, MissingFileAndOddSections) {
  c_ini_2_reg missing("/nonexistent/dir/none.ini");
  ASSERT_NE(missing.m_pRoot, nullptr);
  // A missing file still gives a root, but one without a top folder, so top has to be checked
  // before use.
  EXPECT_EQ(missing.m_pRoot->top, nullptr);

  TempDir dir;
  std::string path = dir.file("odd.ini");
  // Items before any section and a "[]" section select no folder; a path
  // whose middle folder has no section of its own still makes it.
  writeFile(path, "\"lost\"=\"1\"\n[]\n\"lost2\"=\"2\"\n[T\\A\\B]\n\"v\"=\"w\"\n[T\\\\C]\n\"e\"=\"f\"\n");
  c_ini_2_reg conv(path.c_str());
  tagFxSFolder* top = conv.m_pRoot->top;
  ASSERT_NE(top, nullptr);
  EXPECT_STREQ(top->name, "T");
  EXPECT_EQ(findValue(top, "lost"), nullptr);
  tagFxSFolder* a = fxFindChildFolder(top, "A");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(fxFindChildFolder(a, "B"), nullptr);
  // Two backslashes in a row enclose an empty name, which becomes a folder of its own between T
  // and C.
  tagFxSFolder* empty = fxFindChildFolder(top, "");
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(fxFindChildFolder(empty, "C"), nullptr);
}
