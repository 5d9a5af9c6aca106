// The helper library's single-row file-type lookups and file calls.
#include <gtest/gtest.h>

#include <cstring>

#include "fx/fx_filetype.h"
#include "fxh/vx_file.h"
#include "test_util.h"

TEST(HelperFileTypes, SingleRowLookups) {
  // A sub-type of -1 asks for the type itself. Type 9 has such a row and answers "PDF", but has
  // none for sub-type 0.
  EXPECT_EQ(CFileTypeInfo::getVecSubFormatByQoreID(12, -1), nullptr);  // type 12 has sub-types only
  EXPECT_STREQ(CFileTypeInfo::getVecSubFormatByQoreID(12, 5), "TIFF");
  EXPECT_STREQ(CFileTypeInfo::getVecSubFormatByQoreID(9, -1), "PDF");
  EXPECT_EQ(CFileTypeInfo::getVecSubFormatByQoreID(9, 0), nullptr);

  int type = 99, sub = 99;
  // Names match in any case: "zip" and "Pdf" are both found.
  EXPECT_TRUE(CFileTypeInfo::getVecQoreIdBySubFormat(type, sub, "zip"));
  EXPECT_EQ(type, 7);
  EXPECT_EQ(sub, 10);
  EXPECT_TRUE(CFileTypeInfo::getVecQoreIdBySubFormat(type, sub, "Pdf"));
  EXPECT_EQ(type, 9);
  EXPECT_EQ(sub, -1);
  // Set to 99 again so that the checks below show a failed lookup leaving both outputs untouched.
  type = sub = 99;
  EXPECT_FALSE(CFileTypeInfo::getVecQoreIdBySubFormat(type, sub, "NOSUCH"));
  EXPECT_FALSE(CFileTypeInfo::getVecQoreIdBySubFormat(type, sub, nullptr));
  EXPECT_EQ(type, 99);
  EXPECT_EQ(sub, 99);
}

TEST(HelperFiles, WrappersForwardResults) {
  TempDir d;
  std::string p = d.file("f.txt");
  FILE* f = vx_fopen(p.c_str(), "w+");
  ASSERT_TRUE(f);
  EXPECT_GE(vx_fputs("one\n", f), 0);
  EXPECT_EQ(vx_fwrite("two\n", 1, 4, f), 4u);
  EXPECT_EQ(vx_fflush(f), 0);
  // Two lines of 4 bytes put the position at 8, so the seek to 4 lands on the second line.
  EXPECT_EQ(vx_ftell(f), 8);
  EXPECT_EQ(vx_fseek(f, 4, SEEK_SET), 0);
  char buf[16];
  ASSERT_TRUE(vx_fgets(buf, sizeof buf, f));
  EXPECT_STREQ(buf, "two\n");
  // The end-of-file mark is set by a read that finds nothing, so this read has to come before
  // vx_feof.
  EXPECT_EQ(vx_fread(buf, 1, 1, f), 0u);
  EXPECT_NE(vx_feof(f), 0);
  EXPECT_EQ(vx_fclose(f), 0);
  // The directory "none" doesn't exist, and the null from the failed open is passed on.
  EXPECT_EQ(vx_fopen(d.file("none/x").c_str(), "r"), nullptr);
}
