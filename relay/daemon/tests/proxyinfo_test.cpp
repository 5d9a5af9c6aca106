// Out-proxy list and the receiver and proxy records made from hop texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hxl/hxl_global.h"
#include "hxl/hxl_rscmgnt.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_seal.h"
#include "relay_test_util.h"

namespace {

std::string listText() {
  std::string s;
  ProxyInfoRecord *f = outProxyList, *r = f;
  if (!r) return s;
  do {
    if (!s.empty()) s += ",";
    s += std::string(r->host) + ":" + std::to_string(r->port) + r->sign;
    r = r->next;
  } while (r != f);
  return s;
}

// ProxyInfo holding the given (host, port, type, user, password) records.
std::string proxyCfg(const std::vector<std::tuple<std::string, int, int, std::string, std::string>> &recs) {
  char list[1025] = "";
  for (auto &[h, p, t, u, pw] : recs)
    EXPECT_EQ(MR_addOutProxy(h.c_str(), static_cast<unsigned short>(p), static_cast<unsigned short>(t), u.c_str(),
                             pw.c_str(), list, sizeof list),
              0);
  return std::string("ProxyInfo=") + list + "\n";
}

void clearList() {
  ProxyInfoRecord *l = nullptr;
  switchProxyInfoList(&l);
  freeProxyInfoList(&l);
}

struct ProxyInfoTest : ::testing::Test {
  void TearDown() override {
    clearList();
    hxl_rsc_clock = nullptr;
  }
};

TEST_F(ProxyInfoTest, ListIsBuiltInReverseAndReorderedOnUse) {
  relaytest::CfgDir d(relaytest::baseCfg(
      proxyCfg({{"10.1.1.1", 3128, 1, "", ""}, {"10.1.1.2", 1080, 0, "", ""}, {"10.1.1.3", 8080, 2, "", ""}})));
  ASSERT_EQ(HXL_buildCfgProxy(), 0);
  // Configured A, B, C: the list is C, B, A; A stays as written (no name).
  EXPECT_EQ(listText(), "10.1.1.3:8080*,10.1.1.2:1080&,10.1.1.1:3128~");
  ZEPL_PROXY_INFO *p = nullptr;
  ASSERT_EQ(transformProxyInfo("10.1.1.1:3128~", &p), 0);
  EXPECT_EQ(p->type, 1u);
  freeProxyInfo(p);
  EXPECT_EQ(listText(), "10.1.1.1:3128~,10.1.1.3:8080*,10.1.1.2:1080&");
  // A name is kept as the list of its addresses.
  d.set(relaytest::baseCfg(proxyCfg({{"localhost", 3128, 1, "", ""}})));
  ASSERT_EQ(HXL_buildCfgProxy(), 0);
  EXPECT_EQ(listText(), "127.0.0.1:3128~");
}

TEST_F(ProxyInfoTest, BadRecordKeepsTheCurrentList) {
  relaytest::CfgDir d(relaytest::baseCfg(proxyCfg({{"10.1.1.1", 3128, 1, "", ""}})));
  ASSERT_EQ(HXL_buildCfgProxy(), 0);
  d.set(relaytest::baseCfg(proxyCfg({{"10.2.2.2", 3128, 1, "", ""}, {"10.2.2.3", 3128, 3, "", ""}})));
  EXPECT_EQ(HXL_buildCfgProxy(), -1);
  EXPECT_EQ(listText(), "10.1.1.1:3128~");
  d.set(relaytest::baseCfg(proxyCfg({{"no-such-host.invalid", 3128, 1, "", ""}})));
  EXPECT_EQ(HXL_buildCfgProxy(), -1);
  EXPECT_EQ(listText(), "10.1.1.1:3128~");
  clearErrStack();
}

TEST_F(ProxyInfoTest, ProxyTexts) {
  relaytest::CfgDir d(relaytest::baseCfg(proxyCfg({{"10.0.0.5", 8080, 1, "listuser", "listpw"}})));
  ASSERT_EQ(HXL_buildCfgProxy(), 0);
  char sealed[200];
  ASSERT_EQ(PL_encryptIDPW("alice", "s3cret", sealed, sizeof sealed), 0);
  ZEPL_PROXY_INFO *p = nullptr;
  ASSERT_EQ(transformProxyInfo(("10.0.0.5:8080#" + std::string(sealed) + "&").c_str(), &p), 0);
  EXPECT_EQ(p->type, 2u);
  EXPECT_STREQ(p->host, "10.0.0.5");
  EXPECT_EQ(p->port, 8080u);
  EXPECT_STREQ(p->user, "alice");
  EXPECT_STREQ(p->password, "s3cret");
  freeProxyInfo(p);
  // Without a sealed part the list gives the credentials, by address, port and sign.
  ASSERT_EQ(transformProxyInfo("10.0.0.5:8080~", &p), 0);
  EXPECT_EQ(p->type, 1u);
  EXPECT_STREQ(p->user, "listuser");
  EXPECT_STREQ(p->password, "listpw");
  freeProxyInfo(p);
  for (const char *other : {"10.0.0.5:8080*", "10.0.0.5:8081~", "10.0.0.6:8080~"}) {
    ASSERT_EQ(transformProxyInfo(other, &p), 0) << other;
    EXPECT_EQ(p->user, nullptr) << other;
    freeProxyInfo(p);
  }
  for (const char *bad : {"10.0.0.5:0~", "10.0.0.5~", "10.0.0.5:8080", "10.0.0.5:80x~", "10.0.0.5:8080#zz&",
                          "10.0.0.5:99999&"}) {
    p = reinterpret_cast<ZEPL_PROXY_INFO *>(1);
    EXPECT_NE(transformProxyInfo(bad, &p), 0) << bad;
    EXPECT_EQ(p, nullptr) << bad;
  }
  clearErrStack();
}

TEST_F(ProxyInfoTest, ReceiverTexts) {
  ZEPL_REMOTE_ADDR *r = nullptr;
  ASSERT_EQ(transformReceiverInfo("10.0.0.5:20001", &r), 0);
  EXPECT_STREQ(r->host, "10.0.0.5");
  EXPECT_EQ(r->port, 20001u);
  freeReceiverInfo(r);
  for (const char *bad : {"10.0.0.5", "10.0.0.5:", "10.0.0.5:0", ":20001", "10.0.0.5:2x"}) {
    EXPECT_NE(transformReceiverInfo(bad, &r), 0) << bad;
    EXPECT_EQ(r, nullptr);
  }
  const std::string longHost(256, 'a');
  EXPECT_NE(transformReceiverInfo((longHost + ":1").c_str(), &r), 0);
  clearErrStack();
}

time_t fakeNow = 0;
time_t fakeClock() { return fakeNow; }

TEST_F(ProxyInfoTest, IsTimeout) {
  hxl_rsc_clock = fakeClock;
  struct Case {
    time_t now;
    uint32_t start;
    int32_t limit;
    int want;
  } cases[] = {{1000, 1000, 60, 0}, {1060, 1000, 60, 0}, {1061, 1000, 60, 1},
               {999999, 1000, -1, 0}, {1, 0xFFFFFFF0u, 0x20, 0}};
  for (const Case &c : cases) {
    fakeNow = c.now;
    EXPECT_EQ(isTimeout(c.start, c.limit), c.want) << c.now << " " << c.start << " " << c.limit;
  }
}

TEST_F(ProxyInfoTest, HalfLinkedListIsRefused) {
  ProxyInfoRecord *l = nullptr;
  ASSERT_EQ(addProxyInfo(&l, "10.0.0.1", 1, '&', "", ""), 0);
  ASSERT_EQ(addProxyInfo(&l, "10.0.0.2", 2, '&', "", ""), 0);
  ProxyInfoRecord *second = l->next;
  second->next = second;  // half linked: next to itself, prev not
  EXPECT_EQ(freeProxyInfoList(&l), -1);
  EXPECT_NE(l, nullptr);
  second->next = l;
  EXPECT_EQ(freeProxyInfoList(&l), 0);
  EXPECT_EQ(l, nullptr);
  clearErrStack();
}

// Writers turn proxy texts into records while the list is reloaded.
TEST_F(ProxyInfoTest, ReloadWhileWritersTransform) {
  relaytest::CfgDir d(relaytest::baseCfg(
      proxyCfg({{"10.0.0.5", 8080, 1, "u1", "p1"}, {"10.0.0.6", 8080, 1, "u2", "p2"}})));
  ASSERT_EQ(HXL_buildCfgProxy(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      while (!stop) {
        ZEPL_PROXY_INFO *p = nullptr;
        if (transformProxyInfo(w % 2 ? "10.0.0.5:8080~" : "10.0.0.6:8080~", &p) != 0 || !p->user) ++bad;
        if (p) freeProxyInfo(p);
      }
    });
  for (int i = 0; i < 50; ++i) ASSERT_EQ(HXL_buildCfgProxy(), 0);
  stop = true;
  for (auto &t : writers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
