/*
 * Checks the table of file types and the decision whether a file is scanned as text. An id is an
 * index into the table, and getTrueFileTypeId leads from an engine type and subtype to it, ending
 * at the "?" row when nothing fits. Name lookups ignore case. isTextFile combines the row with the
 * file extension and, for the plain-text row, with global lists that the test sets and resets.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fx/fx_filetype.h"

TEST(FileTypes, TableAndLookups) {
  EXPECT_EQ(CFileTypeInfo::kRows, 86);
  // 86 rows end at index 85, and the "?" row has to be that last one; index 86 already gives null.
  const tagFxFileTypeRow* last = CFileTypeInfo::row(85);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->qoreType, -1);
  EXPECT_STREQ(last->name, "?");
  EXPECT_EQ(CFileTypeInfo::row(86), nullptr);
  std::set<std::string> names;
  for (int i = 0; i < 86; ++i) names.insert(CFileTypeInfo::row(i)->name);
  // The set drops duplicates, so a full count means that a name leads to one row only.
  EXPECT_EQ(names.size(), 86u);  // every name once

  EXPECT_GE(CFileTypeInfo::getFileTypeId("ZIP"), 0);
  EXPECT_EQ(CFileTypeInfo::getFileTypeId("zip"), CFileTypeInfo::getFileTypeId("ZIP"));
  EXPECT_EQ(CFileTypeInfo::getFileTypeId("nonesuch"), -1);
  EXPECT_EQ(CFileTypeInfo::getFileTypeId(nullptr), -1);
  // An id outside the table gets a fixed text rather than null, so callers can print the result
  // directly.
  EXPECT_STREQ(CFileTypeInfo::getFileTypeDescript(9999), "unknown type");
  EXPECT_STREQ(CFileTypeInfo::getFileTypeDescript(-1), "unknown type");
  EXPECT_STREQ(CFileTypeInfo::getFileTypeDescript(CFileTypeInfo::getFileTypeId("bmp")), "Windows bitmap");

  // The subtype matters: 5 with 1 is UUE, but 5 with 0 is UNKNOWN. A known type with an unlisted
  // subtype, such as 7 with 99, falls through to "?" and not to another row of type 7.
  struct Pair {
    int type, sub;
    const char* name;
  } pairs[] = {{7, 10, "ZIP"},  {12, 1, "BMP"}, {12, 5, "TIFF"}, {1, 0, "DOC"},  {3, 0, "EXE"}, {18, 0, "TEXT"},
               {2, 0, "XLS"},   {4, 0, "PPT"},  {26, 0, "OLE2"}, {15, 0, "RAR"}, {5, 1, "UUE"}, {5, 0, "UNKNOWN"},
               {7, 99, "?"},    {999, 0, "?"},  {-1, -1, "?"}};
  for (const Pair& p : pairs)
    EXPECT_STREQ(CFileTypeInfo::row(CFileTypeInfo::getTrueFileTypeId(p.type, p.sub))->name, p.name) << p.type;
  // The office and archive types of the scan tasks are all in the table.
  for (int t : {1, 2, 4, 26, 15, 20, 25, 2000, 2003, 4003, 4030}) {
    std::vector<cString> n;
    EXPECT_GE(CFileTypeInfo::getVecSubFormatByQoreID(n, t), 1) << t;
  }
  std::vector<cString> subs;
  // One engine type can cover several rows; the count is returned and the names come in table
  // order, BMP first.
  EXPECT_EQ(CFileTypeInfo::getVecSubFormatByQoreID(subs, 12), 6);
  EXPECT_STREQ(subs[0].c_str(), "BMP");
  std::vector<int> ids;
  EXPECT_EQ(CFileTypeInfo::getVecQoreIdBySubFormat(ids, "tiff"), 1);
  EXPECT_EQ(ids[0], 12);
  EXPECT_EQ(CFileTypeInfo::getVecQoreIdBySubFormat(ids, "none"), 0);
  // A lookup without a match empties the vector, which still held 12 from the call before.
  EXPECT_TRUE(ids.empty());
}

TEST(FileTypes, TextFiles) {
  int unknown = CFileTypeInfo::getTrueFileTypeId(5, 0);
  int text = CFileTypeInfo::getTrueFileTypeId(18, 0);
  int exe = CFileTypeInfo::getFileTypeId("EXE");
  // For an unidentified file the extension decides, in either case; an id outside the table is
  // treated the same way below.
  EXPECT_TRUE(CFileTypeInfo::isTextFile(unknown, "txt"));
  EXPECT_TRUE(CFileTypeInfo::isTextFile(unknown, "HTML"));
  EXPECT_FALSE(CFileTypeInfo::isTextFile(unknown, "exe"));
  EXPECT_TRUE(CFileTypeInfo::isTextFile(9999, "ini"));
  // Content that was recognised outweighs the extension: a renamed program is not text.
  EXPECT_FALSE(CFileTypeInfo::isTextFile(exe, "txt"));
  EXPECT_TRUE(CFileTypeInfo::isTextFile(text, "log"));

  tagFxSFileList skip, include;
  skip.vecNames = {cString("log")};
  include.vecNames = {cString("txt"), cString("csv")};
  // The switch selects the list. When it is off, extensions in the first list are not text and the
  // rest are; when it is on, only those in the second list are.
  pGlobalSkippedAsciiFileList = &skip;
  pGlobalSkippedAsciiFileListEx = &include;
  g_bUseInclude = false;
  EXPECT_FALSE(CFileTypeInfo::isTextFile(text, "log"));
  EXPECT_FALSE(CFileTypeInfo::isTextFile(text, "LOG"));
  EXPECT_TRUE(CFileTypeInfo::isTextFile(text, "txt"));
  g_bUseInclude = true;
  EXPECT_TRUE(CFileTypeInfo::isTextFile(text, "txt"));
  // A closing bracket after the extension does not prevent the match with "txt".
  EXPECT_TRUE(CFileTypeInfo::isTextFile(text, "txt)"));
  EXPECT_TRUE(CFileTypeInfo::isTextFile(text, "CSV"));
  EXPECT_FALSE(CFileTypeInfo::isTextFile(text, "log"));
  EXPECT_FALSE(CFileTypeInfo::isTextFile(text, "dat"));
  EXPECT_TRUE(CFileTypeInfo::isTextFile(unknown, "txt"));  // only the plain-text row reads the lists
  // The globals point at local objects, so they must be reset before the test returns or later
  // calls would follow dangling pointers.
  pGlobalSkippedAsciiFileList = nullptr;
  pGlobalSkippedAsciiFileListEx = nullptr;
  g_bUseInclude = false;
}
