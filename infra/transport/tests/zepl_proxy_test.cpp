// Tunnels through SOCKS and HTTP proxies: real ones (dante, tinyproxy,
// squid) and scripted ones that misbehave on purpose.
#include "zepl_test_util.h"

#include "../src/zepl_internal.h"

using zt::Echo;
using zt::Peer;
using zt::Proc;
using zt::ZeplTest;

namespace {

ZEPL_PROXY_INFO proxyInfo(int type, int port, const char* user = nullptr, const char* pass = nullptr) {
  ZEPL_PROXY_INFO p{};
  p.type = uint32_t(type);
  std::snprintf(p.host, sizeof p.host, "127.0.0.1");
  p.port = uint32_t(port);
  p.user = const_cast<char*>(user);
  p.password = const_cast<char*>(pass);
  return p;
}

// Connects a fresh client handle through the proxy; returns the result and the handle.
int viaProxy(ZEPL_PROXY_INFO* proxy, int destPort, ZEPL_CONN_HANDLE** h, const char* host = "127.0.0.1") {
  if (ZEPL_Socket_Initiate(1, 0, h) != 0) return -9999;
  ZEPL_REMOTE_ADDR a = zt::addr(host, destPort);
  return ZEPL_Socket_Connect(&a, proxy, *h);
}

// The version that worked is remembered for the process: tunnels of earlier
// tests must not decide which one a test sees tried first.
void forgetSocksVersion() { zepl::g_socks_ver = 0; }

struct Dante {
  int port = 0;
  std::unique_ptr<Proc> proc;
  explicit Dante(const zt::TempDir& dir) : proc(zt::dante(dir, "connect udpassociate udpreply bindreply", &port)) {}
  bool ready() { return port != 0; }
};

TEST_F(ZeplTest, SocksThroughDante) {
  if (!zt::have("danted")) GTEST_SKIP() << "dante-server is not installed (scripts/deps)";
  forgetSocksVersion();
  Dante d(dir);
  ASSERT_TRUE(d.ready()) << d.proc->output();
  Echo echo;
  ZEPL_PROXY_INFO p = proxyInfo(2, d.port);
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(viaProxy(&p, echo.port, &h), 0);
  EXPECT_EQ(h->state, ZEPL_STATE_PLAIN);
  EXPECT_EQ(zt::roundTrip(h, "through socks 5"), "through socks 5");
  ZEPL_Close(h);
  EXPECT_NE(log().find("Try SOCKS 5 Proxy First"), std::string::npos);
  EXPECT_NE(log().find("Connect to SOCKS 5 Proxy Success"), std::string::npos);
  // SOCKS4 straight through dante.
  ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &h), 0);
  unsigned char wrong = 0;
  ZEPL_REMOTE_ADDR a = zt::addr("127.0.0.1", echo.port);
  ASSERT_EQ(socks4_connect(h, &p, &a, &wrong), 0);
  h->state = ZEPL_STATE_PLAIN;
  EXPECT_EQ(zt::roundTrip(h, "through socks 4"), "through socks 4");
  ZEPL_Close(h);
  // A destination the proxy cannot reach is a refused request.
  const kivotest::DeadPort nobody;
  EXPECT_EQ(viaProxy(&p, nobody.port(), &h), -1013);
  ZEPL_Close(h);
}

// dante with the user name method, checking a user that exists only in the
// private passwd and shadow files of its own mount namespace.
TEST_F(ZeplTest, SocksLoginThroughDante) {
  if (!zt::have("danted") || !zt::have("unshare")) GTEST_SKIP() << "dante-server or unshare is not installed";
  if (!zt::isRoot()) GTEST_SKIP() << "a private passwd file needs root";
  std::string hash = [] {
    FILE* p = popen("openssl passwd -6 pa55word", "r");
    char b[256] = {0};
    if (p) {
      if (!std::fgets(b, sizeof b, p)) b[0] = 0;
      pclose(p);
    }
    std::string h = b;
    while (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
  }();
  ASSERT_FALSE(hash.empty());
  zt::writeFile(dir / "passwd", zt::readFile("/etc/passwd") + "zepltest:x:64999:64999::/nonexistent:/usr/sbin/nologin\n");
  zt::writeFile(dir / "shadow", zt::readFile("/etc/shadow") + "zepltest:" + hash + ":19000:0:99999:7:::\n");
  chmod((dir / "shadow").c_str(), 0640);
  int port = 0;
  std::string conf = dir / "sockd-user.conf";
  auto d = zt::listening(
      [&](int p) {
        zt::writeFile(conf, "logoutput: " + (dir / "danted-user.log") + "\ninternal: 127.0.0.1 port = " +
                                std::to_string(p) +
                                "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: username\n"
                                "user.privileged: root\nuser.unprivileged: nobody\n"
                                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect }\n");
        return std::make_unique<Proc>(std::vector<std::string>{
            "unshare", "-m", "--propagation", "private", "sh", "-c",
            "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && exec danted -f \"$3\" -p \"$4\" -N 1",
            "sh", dir / "passwd", dir / "shadow", conf, dir / "danted-user.pid"});
      },
      &port, dir / "danted-user.log", 10);
  ASSERT_NE(port, 0) << d->output();
  Echo echo;
  struct Case {
    const char *user, *pass;
    int rc;
  } cases[] = {{"zepltest", "pa55word", 0}, {"zepltest", "wrong", -1013}, {nullptr, nullptr, -1013}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.pass ? c.pass : "none");
    ZEPL_PROXY_INFO p = proxyInfo(2, port, c.user, c.pass);
    ZEPL_CONN_HANDLE* h = nullptr;
    EXPECT_EQ(viaProxy(&p, echo.port, &h), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(zt::roundTrip(h, "logged in"), "logged in");
    }
    ZEPL_Close(h);
  }
  EXPECT_NE(log().find("socks5_connect: failed to login socks5 proxy"), std::string::npos);
  EXPECT_NE(log().find("server has no acceptable methods"), std::string::npos);
  EXPECT_EQ(log().find("pa55word"), std::string::npos);
}

TEST_F(ZeplTest, SocksFallsBackToVersion4AndRemembersIt) {
  forgetSocksVersion();
  Peer s4(dir, {"socks4only"});
  ASSERT_GT(s4.port, 0);
  Echo echo;
  ZEPL_PROXY_INFO p = proxyInfo(2, s4.port, "alice");
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(viaProxy(&p, echo.port, &h), 0);
  EXPECT_EQ(h->state, ZEPL_STATE_PLAIN);
  EXPECT_EQ(zt::roundTrip(h, "fallback"), "fallback");
  ZEPL_Close(h);
  std::string first = log();
  size_t a = first.find("Try SOCKS 5 Proxy First"), b = first.find("Connect SOCKS 5 Proxy Failed, Close Connection"),
         c = first.find("Reinitial socket connection"), d = first.find("Connect to SOCKS 4 Proxy Success");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(d, std::string::npos);
  EXPECT_TRUE(a < b && b < c && c < d) << first;
  EXPECT_NE(s4.log().find("socks4 127.0.0.1 " + std::to_string(echo.port) + " alice"), std::string::npos);
  ASSERT_EQ(viaProxy(&p, echo.port, &h), 0);
  ZEPL_Close(h);
  EXPECT_NE(log().substr(first.size()).find("Previous Proxy = SOCKS 4"), std::string::npos);
}

TEST_F(ZeplTest, Socks5MisbehavingProxies) {
  Echo echo;
  struct Case {
    const char* name;
    std::vector<std::string> script;
    const char* user;
    const char* pass;
    int rc;
    const char* logText;
  } cases[] = {
      {"no password offers none only", {"socks5"}, "u", nullptr, 0, nullptr},
      {"split replies", {"socks5", "split", "user=u:p"}, "u", "p", 0, nullptr},
      {"login refused", {"socks5", "user=u:other"}, "u", "p", -1013, "socks5_connect: failed to login socks5 proxy"},
      {"method 1", {"socks5", "method=1"}, nullptr, nullptr, -1013, "socks5_connect: unsupported method"},
      {"method 255", {"socks5", "method=255"}, nullptr, nullptr, -1013, "server has no acceptable methods"},
      {"version 4 reply", {"socks5", "methodver=4"}, nullptr, nullptr, -1013, "incompatable server version"},
      {"bound type 3", {"socks5", "bound=3"}, nullptr, nullptr, -1013, "unknown address type"},
      {"bound type 4", {"socks5", "bound=4"}, nullptr, nullptr, -1013, "unknown address type"},
      {"refused", {"socks5", "rep=5"}, nullptr, nullptr, -1013, "socks5_connect: request failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(dir, c.script);
    ASSERT_GT(peer.port, 0);
    ZEPL_PROXY_INFO p = proxyInfo(2, peer.port, c.user, c.pass);
    ZEPL_CONN_HANDLE* h = nullptr;
    ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &h), 0);
    ZEPL_REMOTE_ADDR a = zt::addr("127.0.0.1", echo.port);
    EXPECT_EQ(socks5_connect(h, &p, &a), c.rc);
    if (c.rc == 0) {
      h->state = ZEPL_STATE_PLAIN;
      EXPECT_EQ(zt::roundTrip(h, "x"), "x");
    }
    if (c.logText) {
      EXPECT_NE(log().find(c.logText), std::string::npos) << log();
    }
    ZEPL_Close(h);
    if (std::string(c.name) == "no password offers none only") {
      EXPECT_NE(peer.log().find("methods 00\n"), std::string::npos) << peer.log();
    }
    if (std::string(c.name) == "split replies") {
      EXPECT_NE(peer.log().find("methods 0002"), std::string::npos);
    }
  }
}

TEST_F(ZeplTest, Socks5ForcedLoginWithoutPasswordSendsItEmpty) {
  Echo echo;
  Peer peer(dir, {"socks5", "method=2"});
  ZEPL_PROXY_INFO p = proxyInfo(2, peer.port, "bob");
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &h), 0);
  ZEPL_REMOTE_ADDR a = zt::addr("127.0.0.1", echo.port);
  EXPECT_EQ(socks5_connect(h, &p, &a), 0);
  EXPECT_NE(peer.log().find("login bob \n"), std::string::npos) << peer.log();
  ZEPL_Close(h);
}

TEST_F(ZeplTest, SocksLongTextsAreRefusedBeforeSending) {
  Peer peer(dir, {"socks5"});
  std::string longUser(256, 'u');
  ZEPL_PROXY_INFO p = proxyInfo(2, peer.port, longUser.c_str(), "pw");
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &h), 0);
  ZEPL_REMOTE_ADDR a = zt::addr("127.0.0.1", 9);
  EXPECT_EQ(socks5_connect(h, &p, &a), -1013);
  ZEPL_Close(h);
  ZEPL_PROXY_INFO ok = proxyInfo(2, peer.port);
  std::string longHost(255, 'h');
  ZEPL_REMOTE_ADDR far{};
  std::memcpy(far.host, longHost.data(), 255);
  far.port = 9;
  ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &h), 0);
  EXPECT_NE(socks5_connect(h, &ok, &far), 0);
  ZEPL_Close(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The peer never saw a method request from the refused record.
  EXPECT_EQ(zt::countOf(peer.log(), "methods"), 1) << peer.log();
  EXPECT_EQ(socks5_auth_user(-1, longUser.c_str(), "p"), -1);
}

TEST_F(ZeplTest, Socks4ReplyOfAnotherVersion) {
  Peer peer(dir, {"socks4badver"});
  ZEPL_PROXY_INFO p = proxyInfo(2, peer.port);
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &h), 0);
  ZEPL_REMOTE_ADDR a = zt::addr("127.0.0.1", 9);
  unsigned char wrong = 0;
  EXPECT_EQ(socks4_connect(h, &p, &a, &wrong), -1013);
  EXPECT_EQ(wrong, 4);
  ZEPL_Close(h);
  // The request alone reports the version.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(peer.port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  unsigned char rep = 0, ver = 0;
  sockaddr_in bound;
  EXPECT_EQ(socks4_do_request(fd, 1, 1, "127.0.0.1", 9, &rep, &bound, nullptr, &ver), -1064);
  EXPECT_EQ(ver, 4);
  close(fd);
}

TEST_F(ZeplTest, SilentProxiesFailWithinTheConnectTimeout) {
  Echo echo;
  ZEPL_Lib_Set_Connect_Timeout(2);
  struct Case {
    std::vector<std::string> script;
    int type, rc;
  } cases[] = {{{"socks5", "silent"}, 2, -1013}, {{"http", "silent"}, 1, -1106}};
  for (auto& c : cases) {
    Peer peer(dir, c.script);
    ZEPL_PROXY_INFO p = proxyInfo(c.type, peer.port);
    ZEPL_CONN_HANDLE* h = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(viaProxy(&p, echo.port, &h), c.rc);
    double s = zt::secondsSince(t0);
    // SOCKS tries both versions, each bounded.
    EXPECT_LT(s, c.type == 2 ? 7.0 : 4.0);
    EXPECT_GT(s, 1.5);
    ZEPL_Close(h);
  }
}

TEST_F(ZeplTest, ReplyTextLookups) {
  EXPECT_STREQ(socks4_rep_string(91), "SOCKS4_REP_FAILED: request rejected or failed");
  EXPECT_STREQ(socks4_rep_string(7), "UNKNOWN REPLY");
  EXPECT_STREQ(socks5_method_string(0), "SOCKS5_METHOD_NONE");
  EXPECT_STREQ(socks5_method_string(9), "UNKNOWN METHOD");
  EXPECT_STREQ(socks5_rep_string(0), "SOCKS5_REP_ok");
  EXPECT_STREQ(socks5_rep_string(8), "SOCKS5_REP_AYTP_UNSUPPORTED: Address type not supported");
}

// ---- HTTP CONNECT ----

TEST_F(ZeplTest, ConnectScriptedProxies) {
  Echo echo;
  {
    Peer peer(dir, {"http", "split"});
    ZEPL_PROXY_INFO p = proxyInfo(1, peer.port);
    ZEPL_CONN_HANDLE* h = nullptr;
    ASSERT_EQ(viaProxy(&p, echo.port, &h), 0);
    EXPECT_EQ(h->state, ZEPL_STATE_PLAIN);
    EXPECT_EQ(zt::roundTrip(h, "split ok"), "split ok");
    ZEPL_Close(h);
  }
  {
    Peer peer(dir, {"http", "longheader"});
    ZEPL_PROXY_INFO p = proxyInfo(1, peer.port);
    ZEPL_CONN_HANDLE* h = nullptr;
    EXPECT_EQ(viaProxy(&p, echo.port, &h), -1106);
    ZEPL_Close(h);
  }
  {
    Peer peer(dir, {"http", "pcclose"});
    ZEPL_PROXY_INFO p = proxyInfo(1, peer.port, "u", "p");
    ZEPL_CONN_HANDLE* h = nullptr;
    ASSERT_EQ(viaProxy(&p, echo.port, &h), 0);
    EXPECT_EQ(zt::roundTrip(h, "third"), "third");
    ZEPL_Close(h);
    EXPECT_EQ(zt::countOf(peer.log(), "connection "), 3) << peer.log();
  }
  ZEPL_PROXY_INFO bad = proxyInfo(1, 1);
  EXPECT_EQ(http_connect(nullptr, &bad, nullptr), -1101);
  ZEPL_CONN_HANDLE* h = nullptr;
  ZEPL_Socket_Initiate(1, 0, &h);
  ZEPL_REMOTE_ADDR a = zt::addr("127.0.0.1", 1);
  ZEPL_PROXY_INFO socks = proxyInfo(2, 1);
  EXPECT_EQ(http_connect(h, &socks, &a), -1113);
  ZEPL_Close(h);
}

TEST_F(ZeplTest, NtlmExchangeKeepsOneConnection) {
  Echo echo;
  Peer peer(dir, {"http", "ntlm"});
  ZEPL_PROXY_INFO p = proxyInfo(1, peer.port, "DOM\\user", "SecREt01");
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(viaProxy(&p, echo.port, &h), 0);
  EXPECT_EQ(zt::roundTrip(h, "ntlm"), "ntlm");
  ZEPL_Close(h);
  std::string pl = peer.log();
  // Negotiate and authenticate travel on the second connection, one after the other.
  EXPECT_NE(pl.find("ntlm type 1 connection 2"), std::string::npos) << pl;
  EXPECT_NE(pl.find("ntlm type 3 connection 2"), std::string::npos) << pl;
  EXPECT_EQ(zt::countOf(pl, "connection "), 2 + 2) << pl;  // two connections, two ntlm lines
  unsigned char out[48];
  const unsigned char challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  Create_response("SecREt01", challenge, out);
  char hexs[49] = {0};
  for (int i = 0; i < 24; ++i) std::snprintf(hexs + 2 * i, 3, "%02x", out[24 + i]);
  EXPECT_NE(pl.find(std::string("nt response ") + hexs), std::string::npos) << pl;
  EXPECT_EQ(log().find("SecREt01"), std::string::npos);
}

struct Tinyproxy {
  int port = 0;
  std::unique_ptr<Proc> proc;
  std::string logFile;
  Tinyproxy(const zt::TempDir& dir, const std::string& extra) {
    logFile = dir / "tinyproxy.log";
    std::string conf = dir / "tinyproxy.conf";
    chmod(dir.path.c_str(), 0777);
    proc = zt::listening(
        [&](int p) {
          zt::writeFile(conf, "User nobody\nGroup nogroup\nPort " + std::to_string(p) +
                                  "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + logFile +
                                  "\"\nLogLevel Connect\nMaxClients 20\n" + extra);
          return std::make_unique<Proc>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
        },
        &port, logFile, 10, zt::kTinyproxyCannotListen);
  }
  bool ready() { return port != 0; }
};

TEST_F(ZeplTest, ConnectThroughTinyproxy) {
  if (!zt::have("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/deps)";
  Echo echo;
  {
    Tinyproxy t(dir, "Allow 127.0.0.1\n");
    ASSERT_TRUE(t.ready()) << t.proc->output();
    ZEPL_PROXY_INFO p = proxyInfo(1, t.port);
    ZEPL_CONN_HANDLE* h = nullptr;
    ASSERT_EQ(viaProxy(&p, echo.port, &h), 0);
    EXPECT_EQ(zt::roundTrip(h, "tiny"), "tiny");
    ZEPL_Close(h);
    EXPECT_EQ(zt::countOf(log(), "CONNECT 127.0.0.1:"), 1);
  }
  std::string before = log();
  {
    Tinyproxy t(dir, "Allow 127.0.0.1\nBasicAuth alice wonderland\n");
    ASSERT_TRUE(t.ready()) << t.proc->output();
    ZEPL_PROXY_INFO p = proxyInfo(1, t.port, "alice", "wonderland");
    ZEPL_CONN_HANDLE* h = nullptr;
    ASSERT_EQ(viaProxy(&p, echo.port, &h), 0);
    EXPECT_EQ(zt::roundTrip(h, "authed"), "authed");
    ZEPL_Close(h);
    std::string added = log().substr(before.size());
    EXPECT_EQ(zt::countOf(added, "CONNECT 127.0.0.1:"), 2) << added;
    // Refused credentials: tinyproxy answers them with 401, which ends the tries.
    ZEPL_PROXY_INFO wrong = proxyInfo(1, t.port, "alice", "looking-glass");
    EXPECT_EQ(viaProxy(&wrong, echo.port, &h), -2401);
    ZEPL_Close(h);
  }
  {
    Tinyproxy t(dir, "Allow 10.1.2.3\n");
    ASSERT_TRUE(t.ready()) << t.proc->output();
    ZEPL_PROXY_INFO p = proxyInfo(1, t.port);
    ZEPL_CONN_HANDLE* h = nullptr;
    EXPECT_EQ(viaProxy(&p, echo.port, &h), -2403);
    ZEPL_Close(h);
  }
  std::string all = log();
  EXPECT_EQ(all.find("wonderland"), std::string::npos);
  EXPECT_EQ(all.find("YWxpY2U6d29uZGVybGFuZA"), std::string::npos);  // Base64 of alice:wonderland
  EXPECT_NE(all.find("Proxy-Authorization: (hidden)"), std::string::npos);
}

struct Squid {
  int port = 0;
  std::unique_ptr<Proc> proc;
  Squid(const zt::TempDir& dir, const std::string& auth) {
    chmod(dir.path.c_str(), 0777);
    std::string conf = dir / "squid.conf";
    proc = zt::listening(
        [&](int p) {
          zt::writeFile(conf, "configuration_includes_quoted_values on\nhttp_port 127.0.0.1:" +
                                  std::to_string(p) + "\n" + auth +
                                  "acl authed proxy_auth REQUIRED\n"
                                  "acl denied dstdomain .denied.test\nhttp_access deny denied\n"
                                  "http_access allow authed\nhttp_access deny all\n"
                                  "cache deny all\ncache_mem 8 MB\nworkers 1\n"
                                  "access_log " +
                                  zt::squidQuoted(dir / "access.log") + "\ncache_log " +
                                  zt::squidQuoted(dir / "cache.log") + "\npid_filename " +
                                  zt::squidQuoted(dir / "squid.pid") + "\ncoredump_dir " + zt::squidQuoted(dir.path) +
                                  "\nshutdown_lifetime 0 seconds\nnetdb_filename none\n"
                                  "dns_nameservers 127.0.0.1\n");
          return std::make_unique<Proc>(std::vector<std::string>{"squid", "-n", zt::squidService(), "-N", "-f", conf});
        },
        &port, dir / "cache.log", 30);
  }
  bool ready() { return port != 0; }
};

TEST_F(ZeplTest, ConnectThroughSquidWithBasicAndDigest) {
  if (!zt::have("squid") || !zt::have("htpasswd")) GTEST_SKIP() << "squid or apache2-utils is not installed";
  Echo echo;
  Proc htpasswd({"htpasswd", "-b", "-c", dir / "basic.pw", "carol", "s3cret"});
  ASSERT_EQ(htpasswd.wait(30), 0) << htpasswd.output();
  zt::writeFile(dir / "digest.pw", "dave:d1gest\n");
  chmod((dir / "basic.pw").c_str(), 0644);
  chmod((dir / "digest.pw").c_str(), 0644);
  struct Case {
    std::string auth;
    const char *user, *pass;
    int rc, connects;
  } cases[] = {
      {"auth_param basic program /usr/lib/squid/basic_ncsa_auth " + zt::squidQuoted(dir / "basic.pw") + "\n", "carol",
       "s3cret", 0,
       2},
      {"auth_param basic program /usr/lib/squid/basic_ncsa_auth " + zt::squidQuoted(dir / "basic.pw") + "\n", "carol",
       "wrong",
       -2407, 2},
      {"auth_param digest program /usr/lib/squid/digest_file_auth " + zt::squidQuoted(dir / "digest.pw") +
           "\nauth_param digest realm zepl\n",
       "dave", "d1gest", 0, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.auth + c.pass);
    Squid s(dir, c.auth);
    ASSERT_TRUE(s.ready()) << s.proc->output();
    std::string before = log();
    ZEPL_PROXY_INFO p = proxyInfo(1, s.port, c.user, c.pass);
    ZEPL_CONN_HANDLE* h = nullptr;
    EXPECT_EQ(viaProxy(&p, echo.port, &h), c.rc) << log().substr(before.size());
    if (c.rc == 0) {
      EXPECT_EQ(zt::roundTrip(h, "squid"), "squid");
    }
    ZEPL_Close(h);
    EXPECT_EQ(zt::countOf(log().substr(before.size()), "CONNECT 127.0.0.1:"), c.connects);
  }
  Squid s(dir, cases[0].auth);
  ASSERT_TRUE(s.ready());
  ZEPL_PROXY_INFO p = proxyInfo(1, s.port, "carol", "s3cret");
  ZEPL_CONN_HANDLE* h = nullptr;
  EXPECT_EQ(viaProxy(&p, 443, &h, "www.denied.test"), -2403);
  ZEPL_Close(h);
  EXPECT_EQ(log().find("s3cret"), std::string::npos);
  EXPECT_EQ(log().find("Y2Fyb2w6czNjcmV0"), std::string::npos);  // Base64 of carol:s3cret
}

// ---- datagrams ----

int udpHandle(ZEPL_CONN_HANDLE** h) {
  // A port of our own choosing keeps parallel tests apart.
  for (int i = 0; i < 20; ++i) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &sl);
    close(s);
    if (ZEPL_Socket_Initiate(2, ntohs(sa.sin_port), h) == 0) return 0;
  }
  return -1;
}

TEST_F(ZeplTest, DatagramsThroughDante) {
  if (!zt::have("danted")) GTEST_SKIP() << "dante-server is not installed (scripts/deps)";
  Dante d(dir);
  ASSERT_TRUE(d.ready()) << d.proc->output();
  // The far end: a plain datagram handle.
  ZEPL_CONN_HANDLE* far = nullptr;
  ASSERT_EQ(udpHandle(&far), 0);
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(udpHandle(&h), 0);
  ZEPL_PROXY_INFO p = proxyInfo(2, d.port);
  ASSERT_EQ(ZEPL_UDP_Connect_Proxy(&p, h), 0);
  EXPECT_EQ(h->state, ZEPL_STATE_UDP_RELAYED);
  EXPECT_GE(h->proxy_fd, 0);

  ZEPL_REMOTE_ADDR to = zt::addr("127.0.0.1", far->local_port);
  std::string msg(100, 'd');
  EXPECT_EQ(ZEPL_UDP_Sendto(h, &to, &p, msg.data(), 100), 100);
  EXPECT_EQ(h->send_buf_size, 256);
  char buf[2048];
  ZEPL_REMOTE_ADDR from{};
  ASSERT_EQ(ZEPL_UDP_Recvfrom(far, &from, buf, sizeof buf), 100);
  std::string big(300, 'e');
  EXPECT_EQ(ZEPL_UDP_Sendto(h, &to, &p, big.data(), 300), 300);
  EXPECT_EQ(h->send_buf_size, 512);
  ASSERT_EQ(ZEPL_UDP_Recvfrom(far, &from, buf, sizeof buf), 300);

  // Back through the relay: peek and receive give the same datagram and sender.
  ZEPL_REMOTE_ADDR back = from;
  ASSERT_EQ(ZEPL_UDP_Sendto(far, &back, nullptr, "reply datagram", 14), 14);
  ZEPL_REMOTE_ADDR s1{}, s2{};
  char a[64] = {0}, b[64] = {0};
  ASSERT_EQ(ZEPL_UDP_Recvfrom_PEEK(h, &s1, a, sizeof a), 14);
  ASSERT_EQ(ZEPL_UDP_Recvfrom(h, &s2, b, sizeof b), 14);
  EXPECT_STREQ(a, "reply datagram");
  EXPECT_STREQ(b, "reply datagram");
  EXPECT_STREQ(s1.host, "127.0.0.1");
  EXPECT_STREQ(s2.host, s1.host);
  EXPECT_EQ(s2.port, uint32_t(far->local_port));
  EXPECT_EQ(s1.port, s2.port);
  // Longer than the buffer: exactly the buffer's length.
  ASSERT_EQ(ZEPL_UDP_Sendto(far, &back, nullptr, big.data(), 300), 300);
  EXPECT_EQ(ZEPL_UDP_Recvfrom(h, &s2, buf, 50), 50);

  // The monitor: nothing while the association lives, readable when it ends.
  ZEPL_PROXYCONN_HANDLE_SET set{};
  ZEPL_PROXYCONN_SET(h, &set);
  EXPECT_NE(ZEPL_PROXYCONN_ISSET(h, &set), 0);
  ZEPL_PROXYCONN_HANDLE_SET copy{};
  ZEPL_PROXYCONN_COPY(&copy, &set);
  int timeout = 1;
  EXPECT_EQ(ZEPL_UDPProxy_Monitor(&copy, &timeout), -1031);
  d.proc.reset();  // dante goes away and its control connection with it
  ZEPL_PROXYCONN_COPY(&copy, &set);
  timeout = 5;
  EXPECT_EQ(ZEPL_UDPProxy_Monitor(&copy, &timeout), 0);
  EXPECT_NE(ZEPL_PROXYCONN_ISSET(h, &copy), 0);
  ZEPL_Close(h);
  ZEPL_Close(far);
}

TEST_F(ZeplTest, RelayedDatagramHeadersAreChecked) {
  // Replies of the scripted relay, one per datagram sent: too short, type 4,
  // type 3 whose name runs past the end, type 3 with a name, type 1.
  Peer relay(dir, {"udprelay", "000000017f000001", "0000000400000000000000000000000000000000000000", "00000003096162636465",
                   "0000000304686f7374303964617461", "000000017f00000100356f6b"});
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(udpHandle(&h), 0);
  ZEPL_PROXY_INFO p = proxyInfo(2, relay.port);
  ASSERT_EQ(ZEPL_UDP_Connect_Proxy(&p, h), 0);
  ZEPL_REMOTE_ADDR to = zt::addr("127.0.0.1", 9), from{};
  char buf[64];
  int expect[] = {-1027, -1027, -1027, 4, 2};
  for (int e : expect) {
    ASSERT_EQ(ZEPL_UDP_Sendto(h, &to, &p, "go", 2), 2);
    EXPECT_EQ(ZEPL_UDP_Recvfrom(h, &from, buf, sizeof buf), e);
  }
  EXPECT_STREQ(from.host, "127.0.0.1");
  EXPECT_EQ(from.port, 0x35u);
  ZEPL_Close(h);
}

TEST_F(ZeplTest, DatagramHandleChecks) {
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(udpHandle(&h), 0);
  ZEPL_PROXY_INFO http = proxyInfo(1, 1), none = proxyInfo(0, 1);
  EXPECT_EQ(ZEPL_UDP_Connect_Proxy(&http, h), -1064);
  EXPECT_EQ(ZEPL_UDP_Connect_Proxy(&none, h), 0);
  EXPECT_EQ(h->state, ZEPL_STATE_UDP);
  EXPECT_EQ(ZEPL_UDP_Connect_Proxy(&none, nullptr), -1014);
  ZEPL_PROXYCONN_HANDLE_SET set{};
  ZEPL_PROXYCONN_SET(h, &set);
  EXPECT_EQ(set.max_fd, 0);
  EXPECT_EQ(set.bits[0], 0u);
  ZEPL_CONN_HANDLE fake{};
  fake.state = ZEPL_STATE_UDP;
  fake.fd = -1;
  fake.proxy_fd = -1;
  ZEPL_PROXY_INFO socks = proxyInfo(2, 1);
  EXPECT_EQ(ZEPL_UDP_Connect_Proxy(&socks, &fake), -1001);
  char buf[8];
  EXPECT_EQ(ZEPL_UDP_Sendto(h, nullptr, nullptr, nullptr, 1), -1048);
  ZEPL_REMOTE_ADDR to = zt::addr("no-such-host.invalid", 9);
  EXPECT_EQ(ZEPL_UDP_Sendto(h, &to, nullptr, "x", 1), -1058);
  EXPECT_EQ(ZEPL_UDP_Sendto(h, &to, nullptr, "x", -1), -1049);
  EXPECT_EQ(ZEPL_UDP_Recvfrom(h, nullptr, nullptr, 1), -1050);
  EXPECT_EQ(ZEPL_UDP_Recvfrom_PEEK(h, nullptr, buf, -1), -1051);
  ZEPL_PROXYCONN_HANDLE_SET empty{};
  int timeout = 5;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZEPL_UDPProxy_Monitor(&empty, &timeout), -1031);
  EXPECT_GT(zt::secondsSince(t0), 4.8);
  EXPECT_EQ(ZEPL_UDPProxy_Monitor(nullptr, &timeout), -1060);
  ZEPL_Close(h);
  ZEPL_CONN_HANDLE* tcp = nullptr;
  ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &tcp), 0);
  EXPECT_EQ(ZEPL_UDP_Sendto(tcp, &to, nullptr, "x", 1), -1014);
  ZEPL_Close(tcp);
}

}  // namespace
