// Relay tokens: text form, parse bounds, makers.
#include <gtest/gtest.h>

#include <string>

#include "hxl/hxl_token.h"
#include "nbx/vx_mem.h"

namespace {

TEST(RelayToken, MakersTextsAndParse) {
  _token_in *t = nullptr;
  ASSERT_EQ(HXL_getDMToken("h", &t), 0);
  char *text = nullptr;
  ASSERT_EQ(HXL_Token2Str(t, &text), 0);
  EXPECT_STREQ(text, "010609-00001-0000001h");
  HXL_freeToken(t);
  ASSERT_EQ(HXL_Str2Token(text, &t), 0);
  EXPECT_EQ(t->id, -1);
  EXPECT_EQ(t->pid, -1);
  EXPECT_STREQ(t->host_id, "h");
  HXL_freeToken(t);
  vx_mp_free(text);

  ASSERT_EQ(HXL_getPLToken("pl:1", &t), 0);
  ASSERT_EQ(HXL_Token2Str(t, &text), 0);
  EXPECT_STREQ(text, "010609-00002-0000002pl:1");
  vx_mp_free(text);
  HXL_freeToken(t);

  char self[] = "10.0.0.1:5001";
  self_hostID = self;
  for (const char *name : {"localhost", "LocalHost", "LOCALHOST"}) {
    ASSERT_EQ(HXL_getHXLToken(name, &t), 0);
    EXPECT_STREQ(t->host_id, self);
    EXPECT_EQ(t->id, 0);
    HXL_freeToken(t);
  }
  ASSERT_EQ(HXL_getHXLToken("localhost2", &t), 0);
  EXPECT_STREQ(t->host_id, "localhost2");
  HXL_freeToken(t);
  self_hostID = nullptr;

  ASSERT_EQ(HXL_Str2Token("01060900004200000007host rest", &t), 0);
  EXPECT_STREQ(t->host_id, "host");  // the host id ends at the first blank
  EXPECT_EQ(t->id, 42);
  EXPECT_EQ(t->pid, 7);
  HXL_freeToken(t);
}

TEST(RelayToken, Refusals) {
  _token_in *t = nullptr;
  for (const char *bad : {"01060", "010610000000000000000h", "01x609000000000000000h", "0106090000a0000000000h",
                          "01060900000000000-00h", "0106090000000000000", "zz0609000000000000000h"}) {
    EXPECT_EQ(HXL_Str2Token(bad, &t), -101) << bad;
  }
  EXPECT_EQ(HXL_Str2Token(nullptr, &t), -101);
  const std::string h254(254, 'h'), h255(255, 'h');
  ASSERT_EQ(HXL_getDMToken(h254.c_str(), &t), 0);
  char *text = nullptr;
  ASSERT_EQ(HXL_Token2Str(t, &text), 0);
  HXL_freeToken(t);
  ASSERT_EQ(HXL_Str2Token(text, &t), 0);
  EXPECT_EQ(std::string(t->host_id), h254);
  HXL_freeToken(t);
  vx_mp_free(text);
  EXPECT_EQ(HXL_getDMToken(h255.c_str(), &t), -101);
  const std::string long255 = "010609-00001-0000001" + h255;
  EXPECT_EQ(HXL_Str2Token(long255.c_str(), &t), -101);

  _token_in fake{1, 0x1234, 0, 0, nullptr};
  EXPECT_EQ(HXL_freeToken(&fake), -101);
  EXPECT_EQ(HXL_Token2Str(&fake, &text), -101);
  EXPECT_EQ(HXL_strcasecmp("AbC", "abc"), 0);
  EXPECT_EQ(HXL_strcasecmp("abc", "abd"), -1);
  EXPECT_EQ(HXL_strcasecmp("abd", "abc"), 1);
}

}  // namespace
