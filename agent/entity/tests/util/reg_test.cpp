// GUID texts and the logon-data dump, without a relay.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "../test_dir.h"
#include "entconf.h"
#include "entlogger.h"
#include "entutil.h"
#include "fx/dm_guid.h"

namespace {

// Checks GUID creation and the logon-data dump through their return codes, lengths and log output.
// Two GUIDs made in a row must carry consecutive sequence numbers. The dump test builds binary
// records with logonData, passes them to the dump and searches the log file for the lines it
// wrote; the caller frees each record.
TEST(EntityGuid, LengthAndSequence) {
  char buf[64];
  int len = 36;
  EXPECT_EQ(EN_createGUID(buf, &len), -2301);
  EXPECT_EQ(len, 37);
  EXPECT_EQ(EN_createGUID(nullptr, &len), -2103);
  char a[37], b[37];
  len = 37;
  ASSERT_EQ(EN_createGUID(a, &len), 0);
  ASSERT_EQ(EN_createGUID(b, &len), 0);
  EXPECT_EQ(strlen(a), 36u);
  tagVX_GUID ga, gb;
  ASSERT_EQ(dm_transStringToGuid(&ga, a), 1);
  ASSERT_EQ(dm_transStringToGuid(&gb, b), 1);
  uint16_t sa = 0, sb = 0;
  ASSERT_NE(dm_parseGuid(&ga, nullptr, nullptr, nullptr, nullptr, nullptr, &sa), 0);
  ASSERT_NE(dm_parseGuid(&gb, nullptr, nullptr, nullptr, nullptr, nullptr, &sb), 0);
  // The cast makes the comparison wrap, so 65535 followed by 0 still passes.
  EXPECT_EQ(static_cast<uint16_t>(sa + 1), sb) << a << " " << b;
}

// Writes emergency as the count but at most three list entries, so a larger value gives a record
// that promises more than it holds. From 1000 up, the 65002 part is left out as well.
MsgbufDesc *logonData(uint16_t emergency, uint16_t normal) {
  MsgbufDesc *m = nullptr;
  NBX_allocMsgbuf(&m, 8192);
  NBX_putBufUint2(1, m);
  NBX_putBufUint4(60, m);
  for (int i = 0; i < 6; ++i) NBX_putBufUint2(static_cast<uint16_t>(i * 10), m);
  NBX_putBufUint2(65001, m);
  NBX_putBufUint2(emergency, m);
  for (int i = 0; i < emergency && i < 3; ++i) NBX_putBufUint2(static_cast<uint16_t>(500 + i), m);
  if (emergency < 1000) {
    NBX_putBufUint2(65002, m);
    NBX_putBufUint2(normal, m);
    for (int i = 0; i < normal; ++i) NBX_putBufUint2(static_cast<uint16_t>(700 + i), m);
  }
  // Detaching and attaching again bounds the buffer to the bytes written, not the 8192 allocated.
  void *addr = nullptr;
  uint32_t len = 0;
  NBX_detachMsgbufDesc(m, &addr, &len);
  NBX_attachMsgbufDesc(&m, addr, len);
  return m;
}

TEST(EntityLogonData, Dump) {
  TestDir dir;
  EN_Logger_setLogPath(dir.file("e.log").c_str());
  EN_Logger_setLogLevel(EN_LOG_DEBUG);
  MsgbufDesc *m = logonData(2, 1);
  EXPECT_EQ(EN_DebugLogonResultData(m), 0);
  NBX_freeMsgbuf(m);
  std::string log = readFile(dir.file("e.log"));
  for (const char *want : {"ui2HBMode=1", "ui4HBInterval=60", "ui2WorkHourPolicy[5]=50", "ui2EmergencyMsgNum=2",
                           "ui2EmergencyMsgList[1]=501", "ui2NormalMsgNum=1", "ui2NormalMsgList[0]=700"})
    EXPECT_NE(log.find(want), std::string::npos) << want;

  // Emptied so that the absence checks below cannot hit lines from the first dump.
  writeFile(dir.file("e.log"), "");
  m = logonData(1000, 0);
  EXPECT_EQ(EN_DebugLogonResultData(m), 0);
  NBX_freeMsgbuf(m);
  log = readFile(dir.file("e.log"));
  EXPECT_NE(log.find("ui2EmergencyMsgList is null list"), std::string::npos);
  EXPECT_EQ(log.find("ui2EmergencyMsgList[0]"), std::string::npos);
  EXPECT_EQ(log.find("ui2NormalMsgNum"), std::string::npos);

  // Cut short: the dump stops, nothing is read past the data.
  m = logonData(5, 0);
  // The count says five: 500, 501 and 502 are followed by 65002 and 0, which fill the last two
  // places, and the data ends where the next part should start.
  EXPECT_EQ(EN_DebugLogonResultData(m), -1);
  NBX_freeMsgbuf(m);
}

}  // namespace
