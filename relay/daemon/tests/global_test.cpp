// System parameters and configuration getters, read from a real NBX.cfg.
#include <gtest/gtest.h>

#include <string>

#include "hxl/hxl_global.h"
#include "hxl/hxl_msgfilter.h"
#include "nbx/vx_mem.h"
#include "relay_test_util.h"

using relaytest::CfgDir;

namespace {

TEST(SysParams, ConversionsAndSetters) {
  struct Case {
    const char *cfg;
    int rc;
    const char *what;
    long got;
    long want;
  };
  // One store directory per process: the store keeps the place it found first.
  CfgDir d;
  {
    d.set("READER_COUNT=abc\nFT_WINDOW_SIZE=0\nMAX_IDLE_TIME=-5\nSYS_DEFAULT_TIMEOUT=0\nFL_ACK_FLAG=1\n");
    ft_window_size = 3;
    sys_default_timeout = 90;
    reader_count = 9;
    ASSERT_EQ(HXL_initSysParam(), 0);
    EXPECT_EQ(reader_count, 0);
    EXPECT_EQ(ft_window_size, 3);
    EXPECT_EQ(max_idle_time, 300);
    EXPECT_EQ(sys_default_timeout, 90);
    EXPECT_EQ(fl_ack_flag, 1);
  }
  {
    d.set("FT_WINDOW_SIZE=65536\nFL_ACK_FLAG=0\nFL_SEG_SIZE=2048\n");
    ASSERT_EQ(HXL_initSysParam(), 0);
    EXPECT_EQ(ft_window_size, 3);
    EXPECT_EQ(fl_ack_flag, 0);
    EXPECT_EQ(fl_seg_size, 2048);
    setFLAckFlag(1);  // the flag can be cleared, never set
    EXPECT_EQ(fl_ack_flag, 0);
    fl_ack_flag = 1;
    fl_seg_size = 4096;
  }
  for (const char *bad : {"READER_COUNT=99999999999\n", "FL_ACK_FLAG=yes\n"}) {
    d.set(bad);
    testing::internal::CaptureStdout();
    EXPECT_EQ(HXL_initSysParam(), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" error\n"), std::string::npos) << out;
  }
}

TEST(CfgGetters, SecurityUdpTimeoutsAndReloads) {
  CfgDir d("MinSecurity=3\nMaxSecurity=2\n");
  hxl_min_security = 0;
  ASSERT_EQ(HXL_getCfgMinSecurity(1), 0);
  EXPECT_EQ(hxl_min_security, 3);
  EXPECT_NE(HXL_getCfgMaxSecurity(1), 0);
  d.set("MaxSecurity=9\n");
  hxl_min_security = 0;
  EXPECT_NE(HXL_getCfgMaxSecurity(1), 0);
  d.set("AllowUDP=true\n");
  EXPECT_NE(HXL_getCfgAllowUDP(1), 0);
  d.set("AllowUDP=\n");
  hxl_allow_udp = 1;
  EXPECT_EQ(HXL_getCfgAllowUDP(1), 0);
  EXPECT_EQ(hxl_allow_udp, 1);

  d.set("SYS_DEFAULT_TIMEOUT=0\n");
  sys_default_timeout = 90;
  EXPECT_EQ(HXL_getCfgSysDefaultTimeout(1), 0);
  EXPECT_EQ(sys_default_timeout, 90);
  d.set("SYS_DEFAULT_TIMEOUT=30\n");
  EXPECT_EQ(HXL_reloadCfgKey("SYS_DEFAULT_TIMEOUT"), 0);
  EXPECT_EQ(sys_default_timeout, 30);
  d.set("");
  EXPECT_EQ(HXL_reloadCfgKey("SYS_DEFAULT_TIMEOUT"), 0);  // removed: back to 90
  EXPECT_EQ(sys_default_timeout, 90);
  EXPECT_EQ(HXL_reloadCfgKey("GUID"), -101);  // start-up only

  d.set("HostID=10.0.0.1:5001\n");
  char *old = self_hostID;
  self_hostID = nullptr;
  ASSERT_EQ(HXL_getCfgHostID(), 0);
  EXPECT_STREQ(self_hostID, "10.0.0.1:5001");
  d.set("HostID=not a host id\n");
  EXPECT_EQ(HXL_reloadCfgKey("HostID"), -1);
  EXPECT_STREQ(self_hostID, "10.0.0.1:5001");
  vx_mp_free(self_hostID);
  self_hostID = old;

  d.set("GUID=00112233-4455-6677-8899-AABBCCDDEEFF\nOuterPort=70000\n");
  ASSERT_EQ(HXL_getCfgGUID(), 0);
  EXPECT_EQ(self_guid[0], 0x00);
  EXPECT_EQ(self_guid[15], 0xFF);
  EXPECT_NE(HXL_getCfgOuterPort(), 0);
  d.set("GUID=0011223344\n");
  EXPECT_NE(HXL_getCfgGUID(), 0);
  HXL_setMsgMaxSecurity(5);
}

}  // namespace
