// Host-id grammar: the parse operations and checks as one table each.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hxl/hxl_parser.h"
#include "nbx/vx_mem.h"

namespace {

std::string take(char *p) {
  if (!p) return "<null>";
  std::string s = p;
  vx_mp_free(p);
  return s;
}

TEST(HostIdGrammar, ParseOperations) {
  char text[] = "a:1>b:2>c:3";
  char *head = nullptr, *rest = nullptr;
  ASSERT_EQ(HXL_parseHostID(text, &head, &rest), 0);
  EXPECT_EQ(take(head), "a:1");
  EXPECT_EQ(rest, text + 4);
  char one[] = "a:1";
  ASSERT_EQ(HXL_parseHostID(one, &head, &rest), 0);
  EXPECT_EQ(take(head), "a:1");
  EXPECT_EQ(rest, nullptr);

  char *a = nullptr, *b = nullptr;
  ASSERT_EQ(HXL_parseNextHop("h1:5+h2:6", &a, &b), 0);
  EXPECT_EQ(take(a), "h1:5");
  EXPECT_EQ(take(b), "h2:6");
  ASSERT_EQ(HXL_parseNextHop("h2:6", &a, &b), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(take(b), "h2:6");

  ASSERT_EQ(HXL_parseCompoundHost("p:80&|q:81*r:1", &a, &b), 0);
  EXPECT_EQ(take(a), "p:80&|q:81*");
  EXPECT_EQ(take(b), "r:1");
  ASSERT_EQ(HXL_parseCompoundHost("p:80&", &a, &b), 0);
  EXPECT_EQ(take(a), "p:80&");
  EXPECT_EQ(take(b), "");
  EXPECT_EQ(HXL_parseCompoundHost("", &a, &b), -1);

  char *addr = nullptr, *port = nullptr, *cred = nullptr, sign = 0;
  ASSERT_EQ(HXL_parseProxyHost("p:80#0a1B~", &addr, &port, &cred, &sign), 0);
  EXPECT_EQ(take(addr), "p");
  EXPECT_EQ(take(port), "80");
  EXPECT_EQ(take(cred), "0a1B");
  EXPECT_EQ(sign, '~');
  EXPECT_EQ(HXL_parseProxyHost("p:80#~", &addr, &port, &cred, &sign), -1);
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(cred, nullptr);
  EXPECT_EQ(sign, 0);
  EXPECT_EQ(HXL_parseProxyHost("p80&", &addr, &port, &cred, &sign), -101);
  EXPECT_EQ(HXL_parseProxyHost("p:&", &addr, &port, &cred, &sign), -1);

  ASSERT_EQ(HXL_parseOutboundPath("p:8080&gw:5001>", &a, &b), 0);
  EXPECT_EQ(take(a), "p:8080&");
  EXPECT_EQ(take(b), "gw:5001");
  ASSERT_EQ(HXL_parseOutboundPath("", &a, &b), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(HXL_parseOutboundPath("gw:5001", &a, &b), -1);
  ASSERT_EQ(HXL_parseArticulationPoint("gw:5001>", &a, &b), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(take(b), "gw:5001");
  EXPECT_EQ(HXL_parseArticulationPoint("gw:5001>x", &a, &b), -101);
  EXPECT_EQ(HXL_parseHostID(nullptr, &head, &rest), -101);
  // No element may be longer than 65,535 characters.
  std::string huge(70000, 'a');
  EXPECT_EQ(HXL_parseHostID(huge.data(), &head, &rest), -101);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(HXL_isHostID((huge + ":1").c_str()), 0);
}

TEST(HostIdGrammar, Checks) {
  struct Case {
    int (*check)(const char *);
    const char *text;
    int want;
  };
  const Case cases[] = {
      {HXL_isIP, "1.2.3.4", 1},          {HXL_isIP, "1.2.3.256", 0},       {HXL_isIP, "1.2.3", 0},
      {HXL_isIP, "1.2.3.4.5", 0},        {HXL_isIP, "1..2.3", 0},          {HXL_isIP, "1.2.3.4.", 0},
      {HXL_isIPDN, "1.2.3.256", 1},      {HXL_isDN, "host_1.sub-2.example", 1},
      {HXL_isDN, ".example", 0},         {HXL_isDN, "a..b", 0},            {HXL_isDN, "a b", 0},
      {HXL_isPort, "99999", 1},          {HXL_isPort, "", 0},              {HXL_isPort, "80a", 0},
      {HXL_isIDPW, "", 1},               {HXL_isIDPW, "0a1B", 1},          {HXL_isIDPW, "0g", 0},
      {HXL_isHostID, "a:1|b:2>c:3", 1},  {HXL_isHostID, "a:1>", 0},        {HXL_isHostID, "a:1|", 0},
      {HXL_isHostID, "p:80#0a1b&relay:5001>back:5001", 1},
      {HXL_isHostID, "p:80&", 0},
      {HXL_isOutboundPath, "", 1},       {HXL_isOutboundPath, "p:8080&gw:5001>", 1},
      {HXL_isOutboundPath, "gw:5001", 0},
      {HXL_isArticulationPoint, "gw:5001>", 1}, {HXL_isArticulationPoint, "gw:5001>x", 0},
      {HXL_isArticulationPoint, "", 1},  {HXL_isAltProxyHost, "p:1&|q:2*", 1},
      {HXL_isIP, nullptr, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.check(c.text), c.want) << (c.text ? c.text : "(null)");
}

TEST(HostIdGrammar, TextUtilities) {
  char t1[] = "a.";
  char *next = t1;
  EXPECT_STREQ(HXL_extractToken(t1, ".", &next), "a");
  EXPECT_EQ(next, nullptr);
  char t2[] = ".a";
  EXPECT_STREQ(HXL_extractToken(t2, ".", &next), "");
  EXPECT_STREQ(next, "a");
  char t3[] = "";
  next = t3;
  EXPECT_STREQ(HXL_extractToken(t3, ".", &next), "");
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(HXL_extractToken(nullptr, ".", &next), nullptr);

  char *s = static_cast<char *>(vx_mp_malloc(4));
  std::strcpy(s, "?|?");
  ASSERT_EQ(HXL_substString(&s, "?", ":80"), 0);
  EXPECT_STREQ(s, ":80|?");
  EXPECT_EQ(HXL_substString(&s, "x", "y"), -101);
  EXPECT_STREQ(s, ":80|?");
  EXPECT_EQ(HXL_substString(&s, "x", nullptr), 0);
  vx_mp_free(s);
  char f[] = "abc";
  EXPECT_EQ(findChar(f, 'b'), f + 1);
  EXPECT_EQ(findChar(f, 'z'), f + 3);
}

}  // namespace
