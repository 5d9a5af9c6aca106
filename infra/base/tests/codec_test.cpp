#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_seal.h"
#include "test_util.h"

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

namespace {

class CodecTest : public ::testing::Test {
 protected:
  static TempDir* dir;
  static void SetUpTestSuite() {
    dir = new TempDir;
    testutil::useStoreIn(*dir);
  }
  static void TearDownTestSuite() { delete dir; }
};
TempDir* CodecTest::dir = nullptr;

TEST_F(CodecTest, AddressListsAddRemoveAndQuery) {
  char list[256] = "";
  EXPECT_EQ(MR_queryAddrNo(list), 0);
  ASSERT_EQ(MR_addAddrToHost("10.0.0.1", 80, list, sizeof list), 0);
  EXPECT_STREQ(list, "10.0.0.1:80");
  ASSERT_EQ(MR_addAddrToHost("10.0.0.1", 80, list, sizeof list), 0);
  EXPECT_STREQ(list, "10.0.0.1:80");
  ASSERT_EQ(MR_addAddrToHost("10.0.0.2", 80, list, sizeof list), 0);
  ASSERT_EQ(MR_addAddrToHost("10.0.0.3", 8080, list, sizeof list), 0);
  EXPECT_STREQ(list, "10.0.0.1:80|10.0.0.2:80|10.0.0.3:8080");
  EXPECT_EQ(MR_queryAddrNo(list), 3);
  char addr[64];
  unsigned short port = 0;
  ASSERT_EQ(MR_queryAddr(3, addr, sizeof addr, &port, list), 0);
  EXPECT_STREQ(addr, "10.0.0.3");
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(MR_queryAddr(4, addr, sizeof addr, &port, list), NBX_CFG_NO_SUCH_ELEMENT);
  EXPECT_EQ(MR_queryAddr(0, addr, sizeof addr, &port, list), NBX_CFG_ILLEGAL_PARAM);
  EXPECT_EQ(MR_queryAddr(1, addr, sizeof addr, &port, ""), NBX_CFG_ILLEGAL_PARAM);
  EXPECT_EQ(MR_queryAddr(1, addr, 4, &port, list), -1);  // does not fit
  EXPECT_EQ(MR_queryAddr(1, addr, sizeof addr, &port, "host:0"), NBX_CFG_NO_SUCH_ELEMENT);
  EXPECT_EQ(MR_queryAddr(1, addr, sizeof addr, &port, "hostonly"), NBX_CFG_NO_SUCH_ELEMENT);

  struct Case {
    const char* before;
    const char* addr;
    unsigned short port;
    int rc;
    const char* after;
  };
  const Case removals[] = {
      {"a:1|b:2|c:3", "a", 1, 0, "b:2|c:3"},
      {"a:1|b:2|c:3", "b", 2, 0, "a:1|c:3"},
      {"a:1|b:2|c:3", "c", 3, 0, "a:1|b:2"},
      {"a:1", "a", 1, 0, ""},
      {"host:8080", "host", 80, NBX_CFG_NO_SUCH_ELEMENT, "host:8080"},
      {"", "a", 1, NBX_CFG_NO_SUCH_ELEMENT, ""},
  };
  for (const Case& c : removals) {
    char l[64];
    std::strcpy(l, c.before);
    EXPECT_EQ(MR_removeAddrFromHost(c.addr, c.port, l), c.rc) << c.before;
    EXPECT_STREQ(l, c.after) << c.before;
  }
  char small[12] = "a:1";
  EXPECT_EQ(MR_addAddrToHost("bbbbbb", 2, small, sizeof small), -1);
  EXPECT_STREQ(small, "a:1");  // left as it was
  EXPECT_EQ(MR_addAddrToHost(nullptr, 2, small, sizeof small), NBX_CFG_ILLEGAL_PARAM);
}

TEST_F(CodecTest, ProxyListsCarrySealedCredentials) {
  char list[1024] = "";
  ASSERT_EQ(MR_addProxyToProxyHost("p1", 3128, 1, "user", "secret", list, sizeof list), 0);
  ASSERT_EQ(MR_addProxyToProxyHost("p2", 1080, 0, nullptr, nullptr, list, sizeof list), 0);
  EXPECT_EQ(std::string(list).find("secret"), std::string::npos);
  EXPECT_EQ(MR_queryProxyNo(list), 2);
  EXPECT_STREQ(std::strchr(list, '|'), "|p2:1080&");
  char host[64], uid[64] = "untouched", pw[64] = "untouched";
  unsigned short port;
  int type;
  ASSERT_EQ(MR_queryProxy(2, host, sizeof host, &port, &type, uid, sizeof uid, pw, sizeof pw, list), 0);
  EXPECT_STREQ(host, "p2");
  EXPECT_EQ(port, 1080);
  EXPECT_EQ(type, 0);
  EXPECT_STREQ(uid, "untouched");  // no credentials
  ASSERT_EQ(MR_queryProxy(1, host, sizeof host, &port, &type, uid, sizeof uid, pw, sizeof pw, list), 0);
  EXPECT_STREQ(host, "p1");
  EXPECT_EQ(port, 3128);
  EXPECT_EQ(type, 1);
  EXPECT_STREQ(uid, "user");
  EXPECT_STREQ(pw, "secret");
  EXPECT_EQ(MR_queryProxy(1, host, sizeof host, &port, &type, uid, sizeof uid, pw, 3, list), -1);

  // Same host and port: replaced where it stands.
  ASSERT_EQ(MR_addProxyToProxyHost("p1", 3128, 2, nullptr, nullptr, list, sizeof list), 0);
  EXPECT_STREQ(list, "p1:3128*|p2:1080&");
  EXPECT_EQ(MR_queryProxy(3, host, sizeof host, &port, &type, uid, sizeof uid, pw, sizeof pw, list),
            NBX_CFG_NO_SUCH_ELEMENT);
  EXPECT_EQ(MR_queryProxy(1, host, sizeof host, &port, &type, uid, sizeof uid, pw, sizeof pw, ""),
            NBX_CFG_NO_SUCH_ELEMENT);
  EXPECT_EQ(MR_queryProxy(1, host, sizeof host, &port, &type, uid, sizeof uid, pw, sizeof pw, "p:80"), -1);
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 3, nullptr, nullptr, list, sizeof list), NBX_CFG_ILLEGAL_PARAM);
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 0, "u", nullptr, list, sizeof list), NBX_CFG_ILLEGAL_PARAM);
  ASSERT_EQ(MR_removeProxyFromProxyHost("p1", 3128, list), 0);
  EXPECT_STREQ(list, "p2:1080&");
}

TEST_F(CodecTest, CompoundValues) {
  char ob[64] = "", px[64] = "", ad[64] = "", out[128];
  ASSERT_EQ(MR_decomposeHostID(ob, sizeof ob, px, sizeof px, ad, sizeof ad, "gw>p:3128~a:1|b:2"), 0);
  EXPECT_STREQ(ob, "gw");
  EXPECT_STREQ(px, "p:3128~");
  EXPECT_STREQ(ad, "a:1|b:2");
  ASSERT_EQ(MR_composeHostID(ob, px, ad, out, sizeof out), 0);
  EXPECT_STREQ(out, "gw>p:3128~a:1|b:2");
  ASSERT_EQ(MR_composeHostID(nullptr, "", "a:1", out, sizeof out), 0);
  EXPECT_STREQ(out, "a:1");
  EXPECT_EQ(MR_composeHostID("gw", nullptr, "a:1", out, 6), -1);
  EXPECT_EQ(MR_composeHostID("gw", nullptr, nullptr, out, sizeof out), NBX_CFG_ILLEGAL_PARAM);
  char ob2[8] = "keep", px2[8] = "keep", ad2[8];
  ASSERT_EQ(MR_decomposeHostID(ob2, sizeof ob2, px2, sizeof px2, ad2, sizeof ad2, "a:1"), 0);
  EXPECT_STREQ(ob2, "keep");  // absent parts are not written
  EXPECT_STREQ(px2, "keep");
  EXPECT_STREQ(ad2, "a:1");

  char v[64] = "p:3128~gw>";
  ASSERT_EQ(MR_decomposeOutboundPath(px, sizeof px, ob, sizeof ob, v), 0);
  EXPECT_STREQ(px, "p:3128~");
  EXPECT_STREQ(ob, "gw");
  std::strcpy(v, "p:3128~gw");
  EXPECT_EQ(MR_decomposeOutboundPath(px, sizeof px, ob, sizeof ob, v), -1);
  ASSERT_EQ(MR_composeOutboundPath("p:3128~", "gw", out, sizeof out), 0);
  EXPECT_STREQ(out, "p:3128~gw>");
  EXPECT_EQ(MR_composeOutboundPath(nullptr, nullptr, out, sizeof out), NBX_CFG_ILLEGAL_PARAM);

  char plain[32] = "", gt[32] = "";
  std::strcpy(v, "hub>");
  ASSERT_EQ(MR_decomposeArticulationPoint(plain, sizeof plain, gt, sizeof gt, v), 0);
  EXPECT_STREQ(gt, "hub");
  EXPECT_STREQ(plain, "");
  std::strcpy(v, "hub");
  ASSERT_EQ(MR_decomposeArticulationPoint(plain, sizeof plain, gt, sizeof gt, v), 0);
  EXPECT_STREQ(plain, "hub");
  EXPECT_EQ(MR_composeArticulationPoint("a", "b", out, sizeof out), NBX_CFG_ILLEGAL_PARAM);
  ASSERT_EQ(MR_composeArticulationPoint(nullptr, "hub", out, sizeof out), 0);
  EXPECT_STREQ(out, "hub>");
}

TEST_F(CodecTest, OutProxyRecords) {
  char list[1024] = "";
  ASSERT_EQ(MR_addOutProxy("proxy.a", 8080, 1, "ua", "pa", list, sizeof list), 0);
  ASSERT_EQ(MR_addOutProxy("proxy.b", 1080, 0, "ub", "pb", list, sizeof list), 0);
  EXPECT_EQ(MR_queryOutProxyNo(list), 2);
  EXPECT_EQ(std::string(list).rfind("\tproxy.a 8080 1 ", 0), 0u);
  char host[64], uid[64], pw[64];
  unsigned short port, type;
  ASSERT_EQ(MR_queryOutProxy(2, host, sizeof host, &port, &type, uid, sizeof uid, pw, sizeof pw, list), 0);
  EXPECT_STREQ(host, "proxy.b");
  EXPECT_EQ(port, 1080);
  EXPECT_EQ(type, 0);
  EXPECT_STREQ(uid, "ub");
  EXPECT_STREQ(pw, "pb");
  ASSERT_EQ(MR_findOutProxy("proxy.a", 8080, &type, uid, sizeof uid, pw, sizeof pw, list), 0);
  EXPECT_EQ(type, 1);
  EXPECT_STREQ(pw, "pa");
  EXPECT_EQ(MR_findOutProxy("proxy.a", 80, &type, uid, sizeof uid, pw, sizeof pw, list), NBX_CFG_NO_SUCH_ELEMENT);
  ASSERT_EQ(MR_addOutProxy("proxy.a", 8080, 2, "ua2", "pa2", list, sizeof list), 0);  // replaced in place
  EXPECT_EQ(MR_queryOutProxyNo(list), 2);
  ASSERT_EQ(MR_queryOutProxy(1, host, sizeof host, &port, &type, uid, sizeof uid, pw, sizeof pw, list), 0);
  EXPECT_EQ(type, 2);
  EXPECT_STREQ(uid, "ua2");
  ASSERT_EQ(MR_removeOutProxy("proxy.a", 8080, list), 0);
  EXPECT_EQ(std::string(list).rfind("\tproxy.b 1080 0 ", 0), 0u);
  EXPECT_EQ(MR_removeOutProxy("proxy.a", 8080, list), NBX_CFG_NO_SUCH_ELEMENT);
  EXPECT_EQ(MR_queryOutProxy(1, host, sizeof host, &port, &type, uid, sizeof uid, pw, sizeof pw, ""),
            NBX_CFG_NO_SUCH_ELEMENT);
  EXPECT_EQ(MR_queryOutProxy(1, host, sizeof host, &port, &type, uid, sizeof uid, pw, sizeof pw, "\thost 1"), -1);
  EXPECT_EQ(MR_addOutProxy("h", 1, 0, nullptr, "p", list, sizeof list), NBX_CFG_ILLEGAL_PARAM);
}

TEST_F(CodecTest, KeyAndProductRecords) {
  char list[1024] = "";
  ASSERT_EQ(MR_addE2EPublicKey("h1:1", "G1", "/k/1.pem", list, sizeof list), 0);
  ASSERT_EQ(MR_addE2EPublicKey("h2:2", "G2", "/k/2.pem", list, sizeof list), 0);
  ASSERT_EQ(MR_addE2EPublicKey("h1:1", "G1", "/k/1b.pem", list, sizeof list), 0);
  EXPECT_STREQ(list, "\th1:1;PL;G1;PL;/k/1b.pem\th2:2;PL;G2;PL;/k/2.pem");
  char a[64], b[64], c[64];
  ASSERT_EQ(MR_queryE2EPublicKey(2, a, sizeof a, b, sizeof b, c, sizeof c, list), 0);
  EXPECT_STREQ(a, "h2:2");
  EXPECT_STREQ(b, "G2");
  EXPECT_STREQ(c, "/k/2.pem");
  EXPECT_EQ(MR_addE2EPublicKey("", "G", "k", list, sizeof list), NBX_CFG_ILLEGAL_PARAM);
  ASSERT_EQ(MR_removeE2EPublicKey("h1:1", "G1", list), 0);
  EXPECT_EQ(MR_queryE2EPublicKeyNo(list), 1);

  char prod[1024] = "";
  ASSERT_EQ(PL_addProductInfo("kivo", "start", "/lib/a.so", prod, sizeof prod), 0);
  ASSERT_EQ(PL_addProductInfo("other", "-x", "/lib/b.so", prod, sizeof prod), 0);
  EXPECT_EQ(PL_queryProductNo(prod), 2);
  ASSERT_EQ(PL_findProduct("other", a, sizeof a, b, sizeof b, prod), 0);
  EXPECT_STREQ(a, "-x");
  EXPECT_STREQ(b, "/lib/b.so");
  ASSERT_EQ(PL_queryProduct(1, a, sizeof a, b, sizeof b, c, sizeof c, prod), 0);
  EXPECT_STREQ(a, "kivo");
  EXPECT_STREQ(c, "/lib/a.so");
  EXPECT_EQ(PL_findProduct("none", a, sizeof a, b, sizeof b, prod), NBX_CFG_NO_SUCH_ELEMENT);
  EXPECT_EQ(PL_queryProduct(3, a, sizeof a, b, sizeof b, c, sizeof c, prod), NBX_CFG_NO_SUCH_ELEMENT);
  ASSERT_EQ(PL_removeProductInfo("kivo", prod), 0);
  EXPECT_STREQ(prod, "\tother;PL;-x;PL;/lib/b.so");
  EXPECT_EQ(PL_removeProductInfo("kivo", prod), NBX_CFG_NO_SUCH_ELEMENT);
}

TEST_F(CodecTest, SplittersAndTwoPartValues) {
  char a[16] = "A", b[16] = "B", c[16] = "C";
  EXPECT_EQ(pl_sscanf2("one", a, sizeof a, b, sizeof b), 1);
  EXPECT_STREQ(a, "one");
  EXPECT_STREQ(b, "B");
  EXPECT_EQ(pl_sscanf2("x;PL;y\tz", a, sizeof a, b, sizeof b), 2);
  EXPECT_STREQ(b, "y");
  EXPECT_EQ(pl_sscanf3("1;PL;2;PL;3\tnext", a, sizeof a, b, sizeof b, c, sizeof c), 3);
  EXPECT_STREQ(c, "3");
  std::strcpy(c, "C");
  EXPECT_EQ(pl_sscanf3("1;PL;rest", a, sizeof a, b, sizeof b, c, sizeof c), 2);
  EXPECT_STREQ(b, "rest");
  EXPECT_STREQ(c, "C");
  EXPECT_EQ(pl_sscanf2("toolongforthebuffer;PL;y", a, sizeof a, b, sizeof b), -1);

  char value[1024], file[64], pass[64];
  ASSERT_EQ(MR_composeSSLPrivateKey("/k/ssl.pem", "pass phrase", value, sizeof value), 0);
  EXPECT_EQ(std::string(value).rfind("/k/ssl.pem;PL;", 0), 0u);
  EXPECT_EQ(std::string(value).find("pass phrase"), std::string::npos);
  ASSERT_EQ(MR_decomposeSSLPrivateKey(file, sizeof file, pass, sizeof pass, value), 0);
  EXPECT_STREQ(file, "/k/ssl.pem");
  EXPECT_STREQ(pass, "pass phrase");
  ASSERT_EQ(MR_composeE2EPrivateKey("/k/e2e.pem", "pp", value, sizeof value), 0);
  ASSERT_EQ(MR_decomposeE2EPrivateKey(file, sizeof file, pass, sizeof pass, value), 0);
  EXPECT_STREQ(pass, "pp");
  EXPECT_EQ(MR_decomposeE2EPrivateKey(file, sizeof file, pass, sizeof pass, "/k/no-seal.pem"), -1);
  ASSERT_EQ(PL_composeNBXInfo("first", "second", value, sizeof value), 0);
  EXPECT_STREQ(value, "first;PL;second");
  ASSERT_EQ(PL_decomposeNBXInfo(file, sizeof file, pass, sizeof pass, value), 0);
  EXPECT_STREQ(pass, "second");
}

TEST_F(CodecTest, OracleTableScriptGetsItsArgumentsVerbatim) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir->path.c_str()), 0);
  writeFile("CreateTable.sh", "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > args.out\n");
  chmod("CreateTable.sh", 0700);
  EXPECT_EQ(DM_CreateOracleTable("a b; touch pwned", "$(id)"), 0);
  EXPECT_EQ(readFile("args.out"), "a b; touch pwned|$(id)");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  writeFile("CreateTable.sh", "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(DM_CreateOracleTable("a", "b"), -1);
  EXPECT_EQ(DM_CreateOracleTable(nullptr, "b"), NBX_CFG_ILLEGAL_PARAM);
  EXPECT_EQ(DM_CreateSQLTable(), -1);
  ASSERT_EQ(chdir(cwd), 0);
}

// The answering side of the handshake, as the management-agent host plays it.
struct Host {
  std::atomic<bool> stop{false};
  std::thread t;
  explicit Host(const char* requestKey, const char* resultKey, const char* answer) {
    t = std::thread([=, this] {
      while (!stop) {
        char v[256];
        unsigned short len = sizeof v;
        if (NBX_getCfgData(requestKey, v, &len) == 0 && v[0]) {
          NBX_setCfgData(resultKey, answer);
          NBX_setCfgData(requestKey, "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Host() {
    stop = true;
    t.join();
  }
};

TEST_F(CodecTest, ProductStartAndStopHandshake) {
  writeFile(*dir / "NBX.cfg", "NBXVersion=1.11\nProductWaitSeconds=3\n");
  {
    Host host("AddProduct", "AddProductResult", "OK");
    EXPECT_EQ(NBX_startProduct("kivo", "/lib/kivo_pl.so", "-start"), 0);
  }
  char v[256];
  unsigned short len = sizeof v;
  ASSERT_EQ(NBX_getCfgData("AddProductResult", v, &len), 0);
  EXPECT_STREQ(v, "");
  len = sizeof v;
  ASSERT_EQ(NBX_getCfgData("ProductInfo", v, &len), 0);
  EXPECT_STREQ(v, "\tkivo;PL;-start;PL;/lib/kivo_pl.so");

  {
    Host host("AddProduct", "AddProductResult", "FAILED");
    EXPECT_EQ(NBX_startProduct("kivo", "/lib/kivo_pl.so", "-start"), -1);
  }

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(NBX_startProduct("late", "/lib/late.so", ""), NBX_CFG_PRODUCT_TIMEOUT);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The configured 3 s, not the default 120 s: each of its polls reads the
  // configuration file, which a loaded disk can hold up for a second or more.
  EXPECT_GE(waited, 2.5);
  EXPECT_LT(waited, 20);
  EXPECT_EQ(NBX_startProduct("next", "/lib/next.so", ""), -1);  // "AddProduct" still holds "late"

  EXPECT_EQ(NBX_stopProduct("unknown"), NBX_CFG_PRODUCT_NO_RECORD);
  len = sizeof v;
  EXPECT_EQ(NBX_getCfgData("RemoveProduct", v, &len), NBX_CFG_KEY_MISSING);  // no request sent
  {
    Host host("RemoveProduct", "RemoveProductResult", "OK");
    EXPECT_EQ(NBX_stopProduct("kivo"), 0);
  }
  len = sizeof v;
  ASSERT_EQ(NBX_getCfgData("ProductInfo", v, &len), 0);
  EXPECT_EQ(std::string(v).find("kivo"), std::string::npos);
  EXPECT_EQ(NBX_startProduct(nullptr, "l", "p"), NBX_CFG_ILLEGAL_PARAM);
}

}  // namespace
