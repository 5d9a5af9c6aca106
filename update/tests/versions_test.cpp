// Version texts, path and address joining, fields, path rules and wildcards.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "vxupdate_kit.h"

TEST(UpdateVersions, NumbersAndTexts) {
  struct Case {
    const char *text;
    uint32_t version;
  } cases[] = {{"6", 0x00060000}, {"6.5", 0x00065000}, {"6.12345", 0x00061234}, {"6.1a", 0x00061000},
               {"6.51", 0x00065100}, {"7.100", 0x00071000}};
  for (const Case &c : cases) EXPECT_EQ(MakeVersion(c.text), c.version) << c.text;
  char buf[32];
  MakeVersionString(0x00065100, buf, sizeof buf);
  EXPECT_STREQ(buf, "6.51");
  MakeVersionString(0x00060000, buf, sizeof buf);
  EXPECT_STREQ(buf, "6.0");
  EXPECT_EQ(MakeVersionBuild("6.510.1234").build, 1234u);
  EXPECT_EQ(MakeVersionBuild("6.510-77").build, 77u);
  EXPECT_EQ(MakeVersionBuild("6.510").build, 0u);
  tag_Version none = MakeVersionBuild(nullptr);
  EXPECT_EQ(none.version, 0u);
  MakeVersionBuildString(tag_Version{0x00065100, 77, 0}, buf, sizeof buf);
  EXPECT_STREQ(buf, "6.51.77");
  MakeVersionStringByClass(3, tag_Version{600, 0, 0}, buf, sizeof buf);
  EXPECT_STREQ(buf, "600");
  EXPECT_EQ(MakeVersionByClass("600", 3).version, 600u);
  EXPECT_EQ(OldPatternVersionToNew(485), 148500u);
  EXPECT_EQ(NewPatternVersionToOld(148500), 485u);
  EXPECT_EQ(NewPatternVersionToOld(999), 999u);
  EXPECT_TRUE(isOnlyOnePatternType(0));
  EXPECT_FALSE(isOnlyOnePatternType(6));
  EXPECT_TRUE(isOnlyOnePatternType(4));
  EXPECT_STREQ(GetClassDescription(2), "Engine");
  EXPECT_STREQ(GetClassDescription(7), "");
  EXPECT_EQ(xa2ui("1aFz"), 0x1afu);
  EXPECT_EQ(xa2ui(""), 0u);
  EXPECT_NE(EngineIdToString(0x20000), nullptr);
  EXPECT_EQ(EngineIdToString(0x3), nullptr);
  tag_Version a{1, 2, 9}, b{1, 3, 0};
  EXPECT_TRUE(a < b && b > a && a <= b && !(a >= b) && a != b);
  EXPECT_TRUE((tag_Version{1, 2, 0}) == a);
}

TEST(UpdateVersions, PathsAndAddresses) {
  char buf[64];
  EXPECT_EQ(CatURIWithPath(buf, sizeof buf, "http://h/x", "\\a\\b.zip"), 0);
  EXPECT_STREQ(buf, "http://h/x/a/b.zip");
  EXPECT_EQ(CatURIWithPath(buf, sizeof buf, "http://h/x/", "a"), 0);
  EXPECT_STREQ(buf, "http://h/x/a");
  EXPECT_EQ(CatURIWithPath(buf, sizeof buf, "\\\\srv\\share", "a/b"), 0);
  EXPECT_STREQ(buf, "\\\\srv\\share\\a\\b");
  // One byte too small: the size needed, nothing written.
  std::string need = "http://h/x/a";  // 12 characters and the terminator
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(CatURIWithPath(buf, 12, "http://h/x", "a"), 13);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(CatURIWithPath(buf, 13, "http://h/x", "a"), 0);
  EXPECT_EQ(std::string(buf), need);
  EXPECT_EQ(CatPathWithPath(buf, sizeof buf, "/opt", "/lib"), 0);
  EXPECT_STREQ(buf, "/opt/lib");
  EXPECT_EQ(CatPathWithPath(buf, 8, "/opt", "lib"), 9);

  const char *p = "a/b\\c";
  EXPECT_STREQ(FindLastSplash(p), "c");
  EXPECT_EQ(FindLastSplash("name"), nullptr);

  CSV dots("1..2.", '.');
  EXPECT_EQ(dots.fields, (std::vector<std::string>{"1", "", "2"}));
  CSV none(nullptr, '.');
  EXPECT_TRUE(none.fields.empty());
}

TEST(UpdatePaths, RulesAndWildcards) {
  std::string s = "a\\b\\c";
  normalizeSeptor(s);
  EXPECT_EQ(s, "a/b/c");
  SetCurrentCharType(932);
  std::string d = "\x95\x5c";
  normalizeSeptor(d);
  EXPECT_EQ(d, "\x95\x5c");
  SetCurrentCharType(0);

  EXPECT_TRUE(VxFileOpUtil::isDirName("dir/"));
  EXPECT_FALSE(VxFileOpUtil::isDirName("dir"));
  EXPECT_FALSE(VxFileOpUtil::isDirName(""));
  EXPECT_FALSE(VxFileOpUtil::isDirName(nullptr));
  struct Split {
    const char *path, *dir, *file;
  } splits[] = {{"/opt/x/lib.so", "/opt/x/", "lib.so"}, {"dir/", "dir/", ""}, {"dir/*.tmp", "dir/", "*.tmp"},
                {"lib.so", "", "lib.so"},              {"/x", "/", "x"},    {"/", "/", ""}};
  for (const Split &c : splits) {
    EXPECT_EQ(VxFileOpUtil::getDirName(c.path), c.dir) << c.path;
    EXPECT_EQ(VxFileOpUtil::getFileName(c.path), c.file) << c.path;
  }
  EXPECT_TRUE(VxFileOpUtil::isDir("/"));
  EXPECT_TRUE(VxFileOpUtil::isDir("/tmp/"));
  EXPECT_TRUE(VxFileOpUtil::isDir("/tmp"));
  EXPECT_FALSE(VxFileOpUtil::isDir("/etc/passwd"));
  EXPECT_FALSE(VxFileOpUtil::isDir(""));
  for (const char *c : {"/a/b/", "/a/b/c", "b/"}) EXPECT_EQ(getLastDirName(c), "b/") << c;
  for (const char *c : {"/", "/b", "b"}) EXPECT_EQ(getLastDirName(c), "") << c;
  EXPECT_TRUE(isWildcardName("*.so"));
  EXPECT_TRUE(isWildcardName("a?"));
  EXPECT_FALSE(isWildcardName("lib.so"));

  struct Match {
    const char *pattern, *name;
    bool match;
  } matches[] = {
      {"*", "anything", true}, {"*", "", true},           {"*.so", "lib.so", true}, {"*.so", ".so", true},
      {"*.so", "lib.SO", false}, {"lib?.so", "lib1.so", true}, {"lib?.so", "lib.so", false},
      {"lib?.so", "lib12.so", false}, {"a*b*c", "aXbYc", true}, {"a*b*c", "abc", true}, {"[ab]", "[ab]", true},
      {"[ab]", "a", false},    {"*", "a/b", true},        {"a*", "b", false},       {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Match &m : matches) EXPECT_EQ(_fnmatch(m.pattern, m.name), m.match) << m.pattern << " " << m.name;
}
