// Routing: next hops and the name cache, with an injected resolver and clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxl/hxl_global.h"
#include "hxl/hxl_routing.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

std::mutex g_mu;
std::map<std::string, std::vector<std::string>> g_names;
std::map<std::string, int> g_calls;
std::atomic<time_t> g_now{1000000};

int resolver(const char *name, uint32_t *out, int max, int *count) {
  std::lock_guard<std::mutex> lk(g_mu);
  ++g_calls[name];
  auto it = g_names.find(name);
  if (it == g_names.end()) {
    // any other name of the form nN resolves to 10.1.x.y
    if (name[0] == 'n' && std::isdigit(static_cast<unsigned char>(name[1]))) {
      const int n = std::atoi(name + 1);
      out[0] = htonl(0x0A010000u | static_cast<uint32_t>(n));
      *count = 1;
      return 0;
    }
    return -1;
  }
  *count = 0;
  for (const std::string &a : it->second) {
    if (*count == max) break;
    inet_pton(AF_INET, a.c_str(), &out[(*count)++]);
  }
  return 0;
}

int calls(const std::string &n) {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_calls[n];
}

struct Routing : ::testing::Test {
  void SetUp() override {
    hxl_route_resolve = resolver;
    hxl_route_clock = [] { return g_now.load(); };
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_names = {{"gw", {"10.0.0.1", "10.0.0.2"}}, {"p", {"192.168.1.8"}}, {"dmz", {"172.16.0.5"}},
                 {"peer", {"172.16.0.7"}}, {"b", {"10.2.0.2"}}, {"q", {"10.3.0.3"}}};
      g_calls.clear();
    }
    self_hostID = nullptr;
    hxl_articulation_point = nullptr;
    ASSERT_EQ(HXL_initRouting(), 0);
  }
  void TearDown() override {
    hxl_route_resolve = nullptr;
    hxl_route_clock = nullptr;
    clearErrStack();
  }
};

std::string hop(const char *own, const char *dest, const char *outbound, const char *ap, int *rc = nullptr) {
  self_hostID = const_cast<char *>(own);
  hxl_articulation_point = const_cast<char *>(ap);
  char *old = nullptr;
  switchNeighborhood(&old);
  if (old) vx_mp_free(old);  // no other thread reads it here
  int local = 0;
  char *next = nullptr;
  const int r = getNextHop(own, dest, outbound, HXL_getNeighborhood(), &local, &next);
  if (rc) *rc = r;
  std::string out = r != 0 ? "error" : local ? "local" : next ? next : "none";
  if (next) vx_mp_free(next);
  self_hostID = nullptr;
  hxl_articulation_point = nullptr;
  return out;
}

TEST_F(Routing, NextHops) {
  struct Case {
    const char *own, *dest, *outbound, *ap, *want;
  } cases[] = {
      {"a:1", "a:1", nullptr, nullptr, "local"},
      {"a:1", "a:1>b:2>c:3", "gw:9>", nullptr, "10.2.0.2:2"},
      {"a:1", "x:1>y:2", "gw:9>", nullptr, "10.0.0.1:9|10.0.0.2:9"},
      {"a:1", "x:1", "p:8080&", nullptr, "192.168.1.8:8080&x:1"},
      {"a:1", "q:3128&x:1", "p:8080&", nullptr, "none"},
      {"a:1", "p:8080&x:1", "p:8080&", nullptr, "192.168.1.8:8080&x:1"},
      {"dmz:5>me:6", "dmz:5>peer:7", nullptr, "dmz:5>", "172.16.0.7:7+172.16.0.5:5"},
      {"dmz:5>me:6", "10.7.7.7:7", nullptr, "dmz:5>", "10.7.7.7:7"},
      {"a:1", "gw:5001|10.0.0.9:5001", nullptr, nullptr, "10.0.0.1:5001|10.0.0.2:5001|10.0.0.9:5001"},
      {"a:1", "10.0.0.9:5001>z:1", "", nullptr, "10.0.0.9:5001"},
  };
  for (const Case &c : cases) EXPECT_EQ(hop(c.own, c.dest, c.outbound, c.ap), c.want) << c.dest;
  // the outbound path plays no part behind this daemon
  EXPECT_EQ(calls("gw"), 1);
  int rc = 0;
  EXPECT_EQ(hop("a:1", "unknown:1", nullptr, nullptr, &rc), "error");
  EXPECT_EQ(rc, NBX_ERR_NAME_RESOLVE_FAILED);
}

TEST_F(Routing, CacheLifetimeAndHitCount) {
  char *a = nullptr;
  ASSERT_EQ(lookupNameCache("gw", &a), 0);
  EXPECT_STREQ(a, "10.0.0.1?|10.0.0.2?");
  vx_mp_free(a);
  for (int i = 2; i <= 1024; ++i) {
    ASSERT_EQ(lookupNameCache("gw", &a), 0);
    vx_mp_free(a);
  }
  EXPECT_EQ(calls("gw"), 1);  // 1024 answers from one resolution
  ASSERT_EQ(lookupNameCache("gw", &a), 0);
  vx_mp_free(a);
  EXPECT_EQ(calls("gw"), 2);  // the 1025th
  g_now += 600;
  ASSERT_EQ(lookupNameCache("gw", &a), 0);
  vx_mp_free(a);
  EXPECT_EQ(calls("gw"), 2);  // still valid at expiry
  g_now += 1;
  ASSERT_EQ(lookupNameCache("gw", &a), 0);
  vx_mp_free(a);
  EXPECT_EQ(calls("gw"), 3);
  // a refresh re-resolves in place
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_names["gw"] = {"10.9.9.9"};
  }
  EXPECT_EQ(refreshNameCacheEntry("gw"), 0);
  EXPECT_EQ(refreshNameCacheEntry("never-cached"), 0);
  ASSERT_EQ(lookupNameCache("gw", &a), 0);
  EXPECT_STREQ(a, "10.9.9.9?");
  vx_mp_free(a);
  EXPECT_EQ(calls("gw"), 4);
}

TEST_F(Routing, ReuseOrderAndResolverFailure) {
  char *a = nullptr;
  for (int i = 1; i <= 129; ++i) {
    ASSERT_EQ(lookupNameCache(("n" + std::to_string(i)).c_str(), &a), 0);
    vx_mp_free(a);
  }
  // the 129th took the first one's entry; the second is still there
  for (const char *n : {"n2", "n129", "n128"}) {
    ASSERT_EQ(lookupNameCache(n, &a), 0);
    vx_mp_free(a);
    EXPECT_EQ(calls(n), 1) << n;
  }
  ASSERT_EQ(lookupNameCache("n1", &a), 0);
  vx_mp_free(a);
  EXPECT_EQ(calls("n1"), 2);

  // a failure leaves every entry usable
  EXPECT_EQ(lookupNameCache("unknown", &a), NBX_ERR_NAME_RESOLVE_FAILED);
  EXPECT_EQ(a, nullptr);
  clearErrStack();
  for (int round = 0; round < 2; ++round)
    for (int i = 1000; i < 1128; ++i) {
      ASSERT_EQ(lookupNameCache(("n" + std::to_string(i)).c_str(), &a), 0);
      vx_mp_free(a);
    }
  for (int i = 1000; i < 1128; ++i) EXPECT_EQ(calls("n" + std::to_string(i)), 1) << i;
}

TEST_F(Routing, AddressListsStayShort) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    std::vector<std::string> many;
    for (int i = 0; i < 250; ++i) many.push_back("100.200.100." + std::to_string(i));
    g_names["big"] = many;
  }
  char *a = nullptr;
  ASSERT_EQ(lookupNameCache("big", &a), 0);
  const std::string s(a);
  vx_mp_free(a);
  EXPECT_LT(s.size(), 1024u);
  EXPECT_GE(s.size(), 1000u);
  EXPECT_EQ(s.back(), '?');
  char *list = static_cast<char *>(vx_mp_malloc(16));
  std::strcpy(list, "big:1|big:2");
  ASSERT_EQ(resolveHostList(&list), 0);
  EXPECT_EQ(std::string(list).find("big"), std::string::npos);
  vx_mp_free(list);
}

TEST_F(Routing, EightThreadsShareTheCache) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t, &bad] {
      for (int i = 0; i < 400; ++i) {
        char *a = nullptr;
        const std::string n = "n" + std::to_string((i * 7 + t) % 160);
        if (lookupNameCache(n.c_str(), &a) != 0) ++bad;
        if (a) vx_mp_free(a);
        if (i % 50 == 0) refreshNameCacheEntry(n.c_str());
      }
      clearErrStack();
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(RoutingHash, ChainIndexFromTheLastCharacters) {
  // h = XOR over the characters from the terminating zero backwards
  EXPECT_EQ(hashName("a"), 0);            // only the NUL is taken
  EXPECT_EQ(hashName("ab"), 'b' % 32);    // NUL, then 'b'
  EXPECT_EQ(hashName("abc"), ('c' ^ 'b') % 32);
  const std::string longName(80, 'x');
  EXPECT_EQ(hashName(longName.c_str()), 'x' % 32);  // the NUL and 63 x
}

}  // namespace
