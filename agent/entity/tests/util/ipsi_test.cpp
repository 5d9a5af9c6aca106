// Header checks, the integer parser, simple replies and clean requests,
// without a relay.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "../test_dir.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "entutil.h"

namespace {

std::string docOf(__plgl_handle *h) {
  char *d = __utility_RetrieveXMLMsgFromHandle(h);
  std::string s = d ? d : "";
  __utility_FreeXMLMsg(d);
  return s;
}

TEST(EntityChecks, SecurityTypeVersion) {
  EN_utility_setMaxSecurity(3);
  struct {
    uint16_t expected, actual;
    int want;
  } cases[] = {{5, 3, 0}, {3, 5, -2003}, {2, 2, 0}, {5, 5, -2003}, {2, 3, -2003}, {3, 3, 0}};
  for (auto &c : cases)
    EXPECT_EQ(EN_checkSecurityLevel(c.actual, c.expected, EN_LOG_DEBUG), c.want) << c.expected << "/" << c.actual;
  EN_utility_setMaxSecurity(5);
  EXPECT_EQ(EN_checkMessageType(668, 668, EN_LOG_DEBUG), 0);
  EXPECT_EQ(EN_checkMessageType(8, 668, EN_LOG_DEBUG), -2002);
  EXPECT_EQ(EN_checkMessageVersion(2, 1, EN_LOG_DEBUG), -2004);
  EXPECT_EQ(EN_checkMessageVersion(1, 1, EN_LOG_DEBUG), 0);
}

TEST(EntityChecks, Watoi) {
  struct {
    const wchar_t *text;
    int want, value;
  } cases[] = {{L"0x1", -1, 99}, {L"", -1, 99}, {L"12ab", 0, 12}, {L"-7", 0, -7}, {L"0", 0, 0}, {L" 42", 0, 42}};
  for (auto &c : cases) {
    int v = 99;
    EXPECT_EQ(EN_watoi(c.text, &v), c.want);
    EXPECT_EQ(v, c.value);
  }
  int v = 0;
  EXPECT_EQ(EN_watoi(nullptr, &v), -2103);
  wchar_t w[4];
  EXPECT_EQ(myCharToWchar("abcdef", w, 4), 0);
  EXPECT_EQ(std::wstring(w), L"abc");
  EXPECT_EQ(myCharToWchar(nullptr, w, 4), -2103);
}

TEST(EntityReplies, SimpleReplyAndCleanRequest) {
  TestDir dir;
  EN_Logger_setLogPath(dir.file("e.log").c_str());
  __plgl_handle *h = EN_CreateHandlerWithGuid(2, "GUID-1");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(EN_generateSimpleXMLReplyWithHandle(h, 1702, 0, L"ignored"), 0);
  std::string d = docOf(h);
  EXPECT_NE(d.find("ReturnCode"), std::string::npos) << d;
  EXPECT_EQ(d.find("ErrorDescription"), std::string::npos) << d;
  EN_FreeHandler(h);

  h = EN_CreateHandlerWithGuid(2, "GUID-1");
  ASSERT_EQ(EN_generateSimpleXMLReplyWithHandle(h, 1702, -5, L"broken"), 0);
  d = docOf(h);
  EXPECT_NE(d.find("ErrorDescription"), std::string::npos) << d;
  EXPECT_NE(d.find("-5"), std::string::npos) << d;
  EXPECT_EQ(EN_generateSimpleXMLReplyWithHandle(h, 4242, 0, nullptr), -1);
  EN_FreeHandler(h);

  h = EN_CreateHandlerWithGuid(2, "GUID-1");
  const std::string before = docOf(h);
  char id[40];
  int len = 36;
  EXPECT_EQ(EN_generateGLTCleanRequestWithHandle(h, 5, L"10.0.0.1", L"EICAR", L"1", id, &len, nullptr, nullptr),
            -2301);
  EXPECT_EQ(len, 37);
  EXPECT_EQ(docOf(h), before);
  len = 40;
  ASSERT_EQ(EN_generateGLTCleanRequestWithHandle(h, 5, L"10.0.0.1", L"EICAR", L"1", id, &len, nullptr, nullptr), 0);
  d = docOf(h);
  EXPECT_EQ(strlen(id), 36u);
  EXPECT_NE(d.find(id), std::string::npos) << d;
  EXPECT_NE(d.find("SC_CMD_GLT_CLEAN_REQUEST"), std::string::npos) << d;
  EN_FreeHandler(h);

  EXPECT_EQ(EN_getGLTCleanResultRequestHandler(), nullptr);
}

TEST(EntityReplies, ReplyCheck) {
  TestDir dir;
  EN_Logger_setLogPath(dir.file("e.log").c_str());
  const std::string head = "<Document><MSG Type='MU_LOG_STATUS_REPLY'>";
  struct {
    std::string doc;
    int want;
  } cases[] = {
      {head + "<P Name='ReturnCode' Value='0'/></MSG></Document>", 0},
      {head + "<Group Type='G'><P Name='ReturnCode' Value='00'/></Group></MSG></Document>", -2204},
      {head + "<P Name='Other' Value='1'/></MSG></Document>", 0},
      {head + "<P Name='ReturnCode' Value='0'/><P Name='ReturnCode' Value='-3'/></MSG></Document>", -2204},
      {"<Document><MSG Type='MU_LOG_EVENT_REPLY'/></Document>", -2204},
      {"<Document><X/></Document>", -2204},
      {head + "<P Name='ReturnCode' Value='0'/></MSG>", -2204},
  };
  for (auto &c : cases) EXPECT_EQ(EN_CheckSendLogReturnMsg(c.doc.c_str(), 1702), c.want) << c.doc;
  EXPECT_EQ(EN_CheckSendLogReturnMsg(nullptr, 1702), 0);

  // An outside entity is never read: were it, its "0" would pass the check.
  writeFile(dir.file("zero"), "0");
  std::string ext = "<!DOCTYPE Document [<!ENTITY x SYSTEM 'file://" + dir.file("zero") + "'>]>" + head +
                    "<P Name='ReturnCode' Value='&x;'/></MSG></Document>";
  EXPECT_EQ(EN_CheckSendLogReturnMsg(ext.c_str(), 1702), -2204);
}

}  // namespace
