// Message-type table against the listed rows, and the security checks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "hxl/hxl_msgfilter.h"

namespace {

TEST(MsgTable, EveryListedRowAndTheRest) {
  HXL_initMsgTable();
  ASSERT_EQ(HXL_setMsgMaxSecurity(5), 0);
  std::ifstream f(RELAY_MSGTABLE_FIXTURE);
  std::map<int, std::pair<int, int>> rows;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    int t, s, p;
    in >> t >> s >> p;
    rows[t] = {s, p};
  }
  ASSERT_EQ(rows.size(), 122u);
  for (int t = 0; t < HXL_MSG_TABLE_SIZE; ++t) {
    const auto it = rows.find(t);
    const int s = it == rows.end() ? 0 : it->second.first, p = it == rows.end() ? 5 : it->second.second;
    EXPECT_EQ(HXL_getMsgSecurity(static_cast<uint16_t>(t)), s) << t;
    EXPECT_EQ(HXL_getMsgPriority(static_cast<uint16_t>(t)), p) << t;
  }
  EXPECT_STREQ(HXL_getMsgTypeName(201), "DM_HOST_REG_REQUEST");
  EXPECT_EQ(HXL_getMsgTypeName(132), nullptr);
}

TEST(MsgTable, SecurityChecksAndTheMaximum) {
  HXL_initMsgTable();
  ASSERT_EQ(HXL_setMsgMaxSecurity(5), 0);
  EXPECT_EQ(HXL_getMsgSecurity(15), 0);
  EXPECT_EQ(HXL_getMsgPriority(15), 5);
  EXPECT_EQ(HXL_chkMsgSecurity(15, 0), 1);
  EXPECT_EQ(HXL_chkMsgSecurity(15, 1), 0);
  EXPECT_EQ(HXL_chkMsgSecurity(201, 5), 1);
  ASSERT_EQ(HXL_setMsgMaxSecurity(2), 0);
  EXPECT_EQ(HXL_getMsgSecurity(201), 2);
  EXPECT_EQ(HXL_chkMsgSecurity(201, 5), 0);
  EXPECT_EQ(HXL_chkMsgSecurity(201, 2), 1);
  EXPECT_EQ(HXL_getMsgPriority(201), 0);
  EXPECT_EQ(HXL_getMsgSecurity(205), 0);
  for (uint16_t s = 0; s <= 5; ++s) {
    EXPECT_EQ(HXL_chkMsgSecurity(51, s), 1);
    EXPECT_EQ(HXL_chkMsgSecurity(125, s), 1);
    EXPECT_EQ(HXL_chkMsgSecurity(480, s), 1);
  }
  EXPECT_EQ(HXL_setMsgMaxSecurity(6), -101);
  EXPECT_EQ(HXL_getMsgSecurity(201), 2);  // kept
  ASSERT_EQ(HXL_setMsgMaxSecurity(0), 0);
  EXPECT_EQ(HXL_getMsgSecurity(57), 0);
  ASSERT_EQ(HXL_setMsgMaxSecurity(5), 0);
}

}  // namespace
