// Library start, debug log, handles, negotiation headers, timed I/O and sets.
#include <regex>

#include "zepl_test_util.h"

using zt::Pair;
using zt::RawPair;
using zt::ZeplTest;

namespace {

int countFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

ZEPL_CONN_HANDLE fakeHandle(int fd) {
  ZEPL_CONN_HANDLE h{};
  h.fd = fd;
  h.proxy_fd = -1;
  h.state = ZEPL_STATE_PLAIN;
  return h;
}

TEST_F(ZeplTest, SecondStartIsRefusedAndTheLibraryWorksOn) {
  EXPECT_EQ(ZEPL_Lib_Initiate(1), -1053);
  EXPECT_NE(log().find("ZEPL_Lib_Initiate() had been called before:-1053"), std::string::npos);
  Pair p;
  ASSERT_TRUE(zt::makePair(&p));
  EXPECT_EQ(ZEPL_Lib_Free(), 0);
  EXPECT_EQ(ZEPL_Lib_Free(), -1055);
  EXPECT_NE(log().find("ZEPL_Lib_Free: ZEPL library doesn't initiate:-1055"), std::string::npos);
  EXPECT_EQ(ZEPL_Lib_Initiate(1), 0);
}

TEST_F(ZeplTest, DebugLogPlaceAndSwitch) {
  zt::TempDir logs, cwd;
  std::string saved = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path);
  struct Case {
    std::string cfg;
    std::string where;  // directory that must hold the log, "" for none
  } cases[] = {
      {"CFG_SCM_DEBUG_LOG_ON=1\nDebugLogPath=" + logs.path + "\n", logs.path},
      {"CFG_SCM_DEBUG_LOG_ON=1\nDebugLogPath=" + logs.path + "/\n", logs.path},
      {"CFG_SCM_DEBUG_LOG_ON=1on\nDebugLogPath=" + logs.path + "\n", logs.path},
      {"CFG_SCM_DEBUG_LOG_ON=1\n", cwd.path},
      {"CFG_SCM_DEBUG_LOG_ON=0\nDebugLogPath=" + logs.path + "\n", ""},
      {"CFG_SCM_DEBUG_LOG_ON= 1\nDebugLogPath=" + logs.path + "\n", ""},
      {"DebugLogPath=" + logs.path + "\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    std::filesystem::remove(logs / "SCM_error.log");
    std::filesystem::remove(cwd / "SCM_error.log");
    zt::writeFile(dir / "NBX.cfg", c.cfg);
    EXPECT_EQ(ZEPL_Set_Debug_File("SCM_error.log"), 0);
    SCM_logger("here.cpp", 42, "with code", -1063);
    SCM_logger("here.cpp", 43, "without code", 0);
    ZEPL_Set_Debug_File("none");
    bool inLogs = std::filesystem::exists(logs / "SCM_error.log");
    bool inCwd = std::filesystem::exists(cwd / "SCM_error.log");
    EXPECT_EQ(inLogs, c.where == logs.path);
    EXPECT_EQ(inCwd, c.where == cwd.path);
    if (!c.where.empty()) {
      std::string text = zt::readFile(c.where + "/SCM_error.log");
      std::regex line1(R"(\d\d-\d\d \d\d:\d\d:\d\d,\d{5}:-,\[Error\],with code:-1063, \[here\.cpp\(42\)\]\n)");
      std::regex line2(R"(\d\d-\d\d \d\d:\d\d:\d\d,\d{5}:-,\[Error\],without code, \[here\.cpp\(43\)\]\n)");
      EXPECT_TRUE(std::regex_search(text, line1)) << text;
      EXPECT_TRUE(std::regex_search(text, line2)) << text;
    }
  }
  zt::writeFile(dir / "NBX.cfg", "CFG_SCM_DEBUG_LOG_ON=1\nDebugLogPath=" + zt::TempDir().path + "/missing\n");
  EXPECT_EQ(ZEPL_Set_Debug_File("SCM_error.log"), -1);
  std::filesystem::current_path(saved);
}

TEST_F(ZeplTest, CreationChecksComeBeforeAnySocket) {
  ZEPL_CONN_HANDLE* h = reinterpret_cast<ZEPL_CONN_HANDLE*>(0x1);
  int before = countFds();
  struct Case {
    int type, port, opt, value, rc;
  } cases[] = {
      {3, 0, 2, 1, -1001}, {1, -1, 2, 1, -1002}, {1, 0, 10, 1, -1071},
      {1, 0, 0, 1, -1071}, {2, 0, 5, -5, -1072}, {1, 0, 2, -5, -1072},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ZEPL_Socket_Initiate_WithOpt(c.type, c.port, &h, c.opt, c.value), c.rc);
    EXPECT_EQ(countFds(), before);
  }
  EXPECT_EQ(ZEPL_Socket_Initiate(1, 0, nullptr), -1014);
}

TEST_F(ZeplTest, OptionsAreAppliedToTheSocket) {
  ZEPL_CONN_HANDLE* h = nullptr;
  ASSERT_EQ(ZEPL_Socket_Initiate_WithOpt(1, 0, &h, 2, 0), 0);
  EXPECT_EQ(h->state, ZEPL_STATE_TCP_CLIENT);
  EXPECT_EQ(h->timeout, -1);
  EXPECT_EQ(h->proxy_fd, -1);
  EXPECT_EQ(h->ssl, nullptr);
  int v = 7;
  socklen_t sl = sizeof v;
  getsockopt(h->fd, SOL_SOCKET, SO_REUSEADDR, &v, &sl);
  EXPECT_EQ(v, 0);
  ZEPL_Close(h);

  struct Case {
    int opt, sockopt, value;
  } cases[] = {{4, SO_BROADCAST, 1}, {7, SO_KEEPALIVE, 1}, {8, SO_OOBINLINE, 1}, {2, SO_REUSEADDR, 1}};
  for (auto& c : cases) {
    ASSERT_EQ(ZEPL_Socket_Initiate_WithOpt(2, 0, &h, c.opt, c.value), 0);
    v = -1;
    sl = sizeof v;
    getsockopt(h->fd, SOL_SOCKET, c.sockopt, &v, &sl);
    // A UDP socket bound by the port search does not get the reuse option.
    EXPECT_EQ(v, c.opt == 2 ? 0 : c.value) << c.opt;
    ZEPL_Close(h);
  }
  ASSERT_EQ(ZEPL_Socket_Initiate_WithOpt(1, 0, &h, 9, 3), 0);
  linger lg{};
  sl = sizeof lg;
  getsockopt(h->fd, SOL_SOCKET, SO_LINGER, &lg, &sl);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 3);
  ZEPL_Close(h);
}

TEST_F(ZeplTest, UdpPortSearchRunsDownFrom2000) {
  if (!zt::isRoot()) GTEST_SKIP() << "a network namespace needs root";
  int rc = zt::inNetns([] {
    auto hold = [](int port) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(port));
      return bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? s : -1;
    };
    ZEPL_CONN_HANDLE* h = nullptr;
    if (ZEPL_Socket_Initiate(2, 0, &h) != 0 || h->local_port != 2000 || h->state != ZEPL_STATE_UDP) return 1;
    ZEPL_Close(h);
    if (hold(2000) < 0 || hold(1999) < 0) return 2;
    if (ZEPL_Socket_Initiate(2, 0, &h) != 0 || h->local_port != 1998) return 3;
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    getsockname(h->fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    if (ntohs(sa.sin_port) != 1998) return 4;
    ZEPL_Close(h);
    for (int p = 1998; p >= 1024; --p)
      if (hold(p) < 0) return 5;
    h = reinterpret_cast<ZEPL_CONN_HANDLE*>(0x1);
    if (ZEPL_Socket_Initiate(2, 0, &h) != -1004 || h != nullptr) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(ZeplTest, DescriptorsBeyondTheSetsAreRefused) {
  int rc = zt::inChild([] {
    rlimit rl{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &rl);
    int port = 0;
    ZEPL_CONN_HANDLE* l = zt::listener(&port);
    if (!l) return 1;
    int raw = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (connect(raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 2;
    while (true) {
      int fd = open("/dev/null", O_RDONLY);
      if (fd < 0) return 3;
      if (fd >= 1023) break;
    }
    ZEPL_CONN_HANDLE* h = reinterpret_cast<ZEPL_CONN_HANDLE*>(0x1);
    if (ZEPL_Socket_Initiate(1, 0, &h) != -1003 || h) return 4;
    if (ZEPL_Socket_Initiate(2, 0, &h) != -1003 || h) return 5;
    ZEPL_REMOTE_ADDR peer{};
    h = reinterpret_cast<ZEPL_CONN_HANDLE*>(0x1);
    if (ZEPL_Socket_Accept(l, &peer, &h) != -1016 || h) return 6;
    // The refused descriptor was closed again.
    int fd = open("/dev/null", O_RDONLY);
    return fd == 1024 ? 0 : 7;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(ZeplTest, ConnectAndAcceptErrors) {
  int port = 0;
  ZEPL_CONN_HANDLE* l = zt::listener(&port);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->state, ZEPL_STATE_TCP_LISTEN);
  ZEPL_REMOTE_ADDR a = zt::addr("127.0.0.1", port);
  EXPECT_EQ(ZEPL_Socket_Connect(&a, nullptr, l), -1014);
  EXPECT_EQ(ZEPL_Socket_Connect(&a, nullptr, nullptr), -1014);
  ZEPL_CONN_HANDLE* out = nullptr;
  EXPECT_EQ(ZEPL_Socket_Accept(l, nullptr, &out), -1007);
  ZEPL_CONN_HANDLE* c = nullptr;
  ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &c), 0);
  ZEPL_REMOTE_ADDR peer{};
  EXPECT_EQ(ZEPL_Socket_Accept(c, &peer, &out), -1014);

  ZEPL_REMOTE_ADDR bad = zt::addr("no-such-host.invalid", 80);
  std::string before = log();
  EXPECT_EQ(ZEPL_Socket_Connect(&bad, nullptr, c), -1058);
  std::string added = log().substr(before.size());
  EXPECT_NE(added.find("ZEPLSocket_Connect: Host IP error, ["), std::string::npos) << added;
  EXPECT_NE(added.find("[Error],no-such-host.invalid, ["), std::string::npos) << added;
  EXPECT_EQ(c->state, ZEPL_STATE_TCP_CLIENT);

  // A host text that fills its whole field, without an end.
  ZEPL_REMOTE_ADDR full{};
  std::memset(full.host, 'a', sizeof full.host);
  EXPECT_EQ(ZEPL_Socket_Connect(&full, nullptr, c), -1058);

  ZEPL_PROXY_INFO weird{};
  weird.type = 7;
  EXPECT_EQ(ZEPL_Socket_Connect(&a, &weird, c), -1013);

  const kivotest::DeadPort nobody;
  ZEPL_REMOTE_ADDR closed = zt::addr("127.0.0.1", nobody.port());
  EXPECT_EQ(ZEPL_Socket_Connect(&closed, nullptr, c), -1011);
  ZEPL_Close(c);

  ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &c), 0);
  ASSERT_EQ(ZEPL_Socket_Connect(&a, nullptr, c), 0);
  EXPECT_EQ(c->state, ZEPL_STATE_PLAIN);
  ASSERT_EQ(ZEPL_Socket_Accept(l, &peer, &out), 0);
  EXPECT_STREQ(peer.host, "127.0.0.1");
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  getsockname(c->fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  EXPECT_EQ(peer.port, ntohs(sa.sin_port));
  EXPECT_EQ(out->local_port, 9999);
  EXPECT_EQ(out->state, ZEPL_STATE_PLAIN);
  EXPECT_EQ(out->timeout, -1);
  ZEPL_Close(out);
  ZEPL_Close(c);
  ZEPL_Close(l);
  EXPECT_EQ(ZEPL_Close(nullptr), -1014);
}

TEST_F(ZeplTest, ConnectTimeoutEndsAConnectWhoseSynsVanish) {
  if (!zt::isRoot()) GTEST_SKIP() << "a network namespace needs root";
  int rc = zt::inNetns([] {
    if (std::system("ip link add zv0 type veth peer name zv1 && ip addr add 10.9.0.1/24 dev zv0 && "
                    "ip link set zv0 up && ip link set zv1 up && "
                    "ip neigh add 10.9.0.2 lladdr 02:00:00:00:00:02 dev zv0 nud permanent") != 0)
      return 1;
    ZEPL_Lib_Set_Connect_Timeout(5);
    ZEPL_CONN_HANDLE* h = nullptr;
    if (ZEPL_Socket_Initiate(1, 0, &h) != 0) return 2;
    ZEPL_REMOTE_ADDR a = zt::addr("10.9.0.2", 80);
    auto t0 = std::chrono::steady_clock::now();
    int r = ZEPL_Socket_Connect(&a, nullptr, h);
    double s = zt::secondsSince(t0);
    std::fprintf(stderr, "connect gave %d after %.2f s\n", r, s);
    if (r != -1011) return 3;
    if (s < 4.8 || s > 8) return 4;
    ZEPL_Close(h);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

struct NegoCase {
  const char* name;
  int mask;
  std::string bytes;
  int rc;
  int kind;   // written back
  int state;  // afterwards
  int length; // content length, -1 not checked
};

TEST_F(ZeplTest, NegotiationHeadersAreClassified) {
  NegoCase cases[] = {
      {"socket", 1, "SOCKET HEADER\r\n\r\n", 0, 1, 4, -1},
      {"socket refused", 4, "SOCKET HEADER\r\n\r\n", -1021, 1, 4, -1},
      {"ssl refused", 1, "SSL HEADER\r\n\r\n", -1021, 4, 4, -1},
      {"get", 2, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", -1021, 2, 6, -1},
      {"post lower case", 2, "post /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 0, 2, 6, 12},
      {"post blanks", 7, "POST /x HTTP/1.0\r\nContent-Length:    7\r\n\r\n", 0, 2, 6, 7},
      {"post no length", 2, "POST /x HTTP/1.1\r\nHost: y\r\n\r\n", -1021, 2, 6, -1},
      {"negative length", 2, "POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", -1021, 2, 6, -1},
      {"huge length", 2, "POST /x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", -1021, 2, 6, -1},
      {"http refused", 1, "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n", -1021, 2, 4, -1},
      {"unknown", 7, "HELLO THERE\r\n\r\n", -1021, 0, 4, -1},
      {"empty line only", 7, "\r\n\r\nX\r\n\r\n", -1021, 0, 4, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair p;
    ASSERT_TRUE(zt::makeRawPair(&p));
    zt::sendAll(p.raw, c.bytes);
    int kind = c.mask;
    EXPECT_EQ(ZEPL_Nego_Recv(nullptr, &kind, p.server), c.rc);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(p.server->state, c.state);
    if (c.length >= 0) {
      EXPECT_EQ(ZEPL_NBX_GetLength(p.server), c.length);
    }
  }
}

TEST_F(ZeplTest, NegotiationReadsOnlyTheHeader) {
  {
    RawPair p;
    ASSERT_TRUE(zt::makeRawPair(&p));
    zt::sendAll(p.raw, "SOCKET HEADER\r\n\r\nDATA BEHIND");
    int kind = 1;
    ASSERT_EQ(ZEPL_Nego_Recv(nullptr, &kind, p.server), 0);
    char buf[64] = {0};
    EXPECT_EQ(ZEPL_Recv(p.server, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "DATA BEHIND");
  }
  {
    // A header that arrives in small pieces is still read whole.
    RawPair p;
    ASSERT_TRUE(zt::makeRawPair(&p));
    std::thread t([&] {
      for (const char* piece : {"SO", "C", "KET HEADER\r", "\n\r", "\n"}) {
        zt::sendAll(p.raw, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    int kind = 1;
    ZEPL_Conn_Set_Timeout(5, p.server);
    EXPECT_EQ(ZEPL_Nego_Recv(nullptr, &kind, p.server), 0);
    t.join();
  }
  {
    RawPair p;
    ASSERT_TRUE(zt::makeRawPair(&p));
    zt::sendAll(p.raw, std::string(4096, 'A'));
    int kind = 7;
    EXPECT_EQ(ZEPL_Nego_Recv(nullptr, &kind, p.server), -1052);
  }
  {
    RawPair p;
    ASSERT_TRUE(zt::makeRawPair(&p));
    zt::sendAll(p.raw, "\r\n\r\n");
    shutdown(p.raw, SHUT_WR);
    int kind = 7;
    EXPECT_EQ(ZEPL_Nego_Recv(nullptr, &kind, p.server), -1052);
  }
}

TEST_F(ZeplTest, SilentPeerTimesOutTheHeader) {
  RawPair p;
  ASSERT_TRUE(zt::makeRawPair(&p));
  ASSERT_EQ(ZEPL_Conn_Set_Timeout(3, p.server), 0);
  int kind = 7;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZEPL_Nego_Recv(nullptr, &kind, p.server), -1063);
  double s = zt::secondsSince(t0);
  EXPECT_GT(s, 2.8);
  EXPECT_LT(s, 5.0);
}

TEST_F(ZeplTest, NegotiationSendSide) {
  Pair p;
  ASSERT_TRUE(zt::makePair(&p));
  EXPECT_EQ(ZEPL_Nego_Send(nullptr, 2, p.client), -1017);
  EXPECT_EQ(ZEPL_Nego_Send(nullptr, 4, p.client), -1015);
  EXPECT_EQ(ZEPL_Nego_Send(nullptr, 1, nullptr), -1014);
  EXPECT_EQ(ZEPL_Nego_Send(nullptr, -1, p.client), 0);
  EXPECT_EQ(ZEPL_Nego_Send(nullptr, 1, p.client), 0);
  EXPECT_EQ(p.client->state, ZEPL_STATE_PLAIN);
  char buf[64] = {0};
  ZEPL_Conn_Set_Timeout(2, p.server);
  EXPECT_EQ(ZEPL_Recv(p.server, buf, sizeof buf), 17);
  EXPECT_STREQ(buf, "SOCKET HEADER\r\n\r\n");
  EXPECT_EQ(ZEPL_Nego_Recv(nullptr, nullptr, p.server), -1020);
  EXPECT_EQ(ZEPL_Nego_Recv(nullptr, nullptr, nullptr), -1014);
  int kind = -1;
  EXPECT_EQ(ZEPL_Nego_Recv(nullptr, &kind, p.server), 0);
  EXPECT_EQ(p.server->state, ZEPL_STATE_PLAIN);
  kind = 4;
  zt::sendAll(p.client->fd, "SSL HEADER\r\n\r\n");
  EXPECT_EQ(ZEPL_Nego_Recv(nullptr, &kind, p.server), -1015);
}

TEST_F(ZeplTest, TimeoutsAndTimedIo) {
  Pair p;
  ASSERT_TRUE(zt::makePair(&p));
  EXPECT_EQ(ZEPL_Conn_Set_Timeout(-2, p.server), -1061);
  EXPECT_EQ(ZEPL_Conn_Set_Timeout(5, nullptr), -1014);
  int t = 0;
  EXPECT_EQ(ZEPL_Conn_Get_Timeout(nullptr, p.server), -1061);
  EXPECT_EQ(ZEPL_Conn_Get_Timeout(&t, nullptr), -1014);
  EXPECT_EQ(ZEPL_Conn_Get_Timeout(&t, p.server), 0);
  EXPECT_EQ(t, -1);
  ASSERT_EQ(ZEPL_Conn_Set_Timeout(0, p.server), 0);
  ASSERT_EQ(ZEPL_Conn_Get_Timeout(&t, p.server), 0);
  EXPECT_EQ(t, 0);

  char buf[65536];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZEPL_Recv(p.server, buf, sizeof buf), -1063);
  EXPECT_LT(zt::secondsSince(t0), 0.5);

  std::memset(buf, 'x', sizeof buf);
  int r;
  long total = 0;
  t0 = std::chrono::steady_clock::now();
  while ((r = ZEPL_Send(p.server, buf, sizeof buf)) > 0) total += r;
  EXPECT_EQ(r, -1062);
  EXPECT_GT(total, 0);
  EXPECT_LT(zt::secondsSince(t0), 2.0);

  EXPECT_EQ(ZEPL_Send(nullptr, buf, 1), -1014);
  EXPECT_EQ(ZEPL_Send(p.server, nullptr, 1), -1048);
  EXPECT_EQ(ZEPL_Send(p.server, buf, -1), -1049);
  EXPECT_EQ(ZEPL_Recv(p.server, nullptr, 1), -1050);
  EXPECT_EQ(ZEPL_Recv(p.server, buf, -1), -1051);
  EXPECT_EQ(ZEPL_Set_SockBlocking(2, p.server), -1009);
  EXPECT_EQ(ZEPL_Set_SockBlocking(1, nullptr), -1014);
  EXPECT_EQ(ZEPL_Set_SockBlocking(1, p.server), 0);
  EXPECT_TRUE(fcntl(p.server->fd, F_GETFL) & O_NONBLOCK);

  ZEPL_CONN_HANDLE* fresh = nullptr;
  ASSERT_EQ(ZEPL_Socket_Initiate(1, 0, &fresh), 0);
  EXPECT_EQ(ZEPL_Send(fresh, buf, 1), -1014);
  EXPECT_EQ(ZEPL_Recv(fresh, buf, 1), -1014);
  ZEPL_Close(fresh);
}

TEST_F(ZeplTest, ReceiveGivesZeroWhenThePeerCloses) {
  Pair p;
  ASSERT_TRUE(zt::makePair(&p));
  ASSERT_EQ(ZEPL_Send(p.client, "abc", 3), 3);
  ZEPL_Close(p.client);
  p.client = nullptr;
  char buf[16];
  ZEPL_Conn_Set_Timeout(3, p.server);
  EXPECT_EQ(ZEPL_Recv(p.server, buf, sizeof buf), 3);
  EXPECT_EQ(ZEPL_Recv(p.server, buf, sizeof buf), 0);
}

TEST_F(ZeplTest, HttpPostReply) {
  RawPair p;
  ASSERT_TRUE(zt::makeRawPair(&p));
  zt::sendAll(p.raw, "POST /nbx HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
  int kind = 3;
  ASSERT_EQ(ZEPL_Nego_Recv(nullptr, &kind, p.server), 0);
  char buf[64] = {0};
  ASSERT_EQ(ZEPL_Recv(p.server, buf, ZEPL_NBX_GetLength(p.server)), 4);
  EXPECT_STREQ(buf, "body");
  ZEPL_Conn_Set_Timeout(0, p.server);
  EXPECT_EQ(ZEPL_NBX_HTTP_Reply(p.server, 12), 0);
  int t = 7;
  ZEPL_Conn_Get_Timeout(&t, p.server);
  EXPECT_EQ(t, 0);
  std::string got(128, 0);
  ssize_t n = recv(p.raw, got.data(), got.size(), 0);
  got.resize(size_t(n > 0 ? n : 0));
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(ZEPL_NBX_HTTP_Reply(nullptr, 1), -1014);
  EXPECT_EQ(ZEPL_NBX_GetLength(nullptr), -1014);
}

TEST_F(ZeplTest, SetsKeepTheirHighestMember) {
  ZEPL_CONN_HANDLE_SET* s = nullptr;
  ASSERT_EQ(ZEPL_CONN_INIT(&s), 0);
  EXPECT_EQ(ZEPL_CONN_INIT(nullptr), -1060);
  ZEPL_CONN_HANDLE a = fakeHandle(5), b = fakeHandle(40), c = fakeHandle(9), zero = fakeHandle(0);
  ZEPL_CONN_SET(&a, s);
  ZEPL_CONN_SET(&b, s);
  ZEPL_CONN_SET(&c, s);
  EXPECT_EQ(s->max_fd, 40);
  EXPECT_EQ(s->bits[1], 1u << 8);
  EXPECT_NE(ZEPL_CONN_ISSET(&c, s), 0);
  ZEPL_CONN_CLR(&b, s);
  EXPECT_EQ(s->max_fd, 9);
  EXPECT_EQ(ZEPL_CONN_ISSET(&b, s), 0);
  ZEPL_CONN_CLR(&a, s);
  EXPECT_EQ(s->max_fd, 9);
  ZEPL_CONN_CLR(&c, s);
  EXPECT_EQ(s->max_fd, 0);
  ZEPL_CONN_SET(&zero, s);
  EXPECT_EQ(s->max_fd, 0);
  EXPECT_NE(ZEPL_CONN_ISSET(&zero, s), 0);
  ZEPL_CONN_HANDLE_SET copy{};
  EXPECT_EQ(ZEPL_CONN_COPY(&copy, s), 0);
  EXPECT_EQ(copy.bits[0], 1u);
  EXPECT_EQ(ZEPL_CONN_COPY(nullptr, s), -1060);
  ZEPL_CONN_ZERO(s);
  EXPECT_EQ(ZEPL_CONN_ISSET(&zero, s), 0);
  ZEPL_CONN_SET(nullptr, s);
  EXPECT_EQ(ZEPL_CONN_ISSET(nullptr, s), 0);
  EXPECT_EQ(ZEPL_CONN_FREE(s), 0);
  EXPECT_EQ(ZEPL_CONN_FREE(nullptr), -1060);
}

TEST_F(ZeplTest, SelectTimesOutAndReportsReadiness) {
  EXPECT_EQ(ZEPL_Select(nullptr, nullptr, nullptr, nullptr), -1060);
  ZEPL_CONN_HANDLE_SET empty{};
  int timeout = 2;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZEPL_Select(&empty, nullptr, nullptr, &timeout), -1031);
  double s = zt::secondsSince(t0);
  EXPECT_GT(s, 1.9);
  EXPECT_LT(s, 4.0);

  Pair p;
  ASSERT_TRUE(zt::makePair(&p));
  ZEPL_CONN_HANDLE_SET rs{};
  ZEPL_CONN_SET(p.server, &rs);
  timeout = 1;
  EXPECT_EQ(ZEPL_Select(&rs, nullptr, nullptr, &timeout), -1031);
  ZEPL_Send(p.client, "x", 1);
  ZEPL_CONN_ZERO(&rs);
  ZEPL_CONN_SET(p.server, &rs);
  timeout = 5;
  EXPECT_EQ(ZEPL_Select(&rs, nullptr, nullptr, &timeout), 0);
  EXPECT_NE(ZEPL_CONN_ISSET(p.server, &rs), 0);
  EXPECT_GE(timeout, 3);
  EXPECT_LE(timeout, 5);
}

TEST_F(ZeplTest, DescriptorZeroAloneIsAMember) {
  int rc = zt::inChild([] {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    if (dup2(sv[0], 0) != 0) return 2;
    if (write(sv[1], "x", 1) != 1) return 3;
    ZEPL_CONN_HANDLE zero = fakeHandle(0);
    ZEPL_CONN_HANDLE_SET rs{};
    ZEPL_CONN_SET(&zero, &rs);
    int timeout = 5;
    auto t0 = std::chrono::steady_clock::now();
    if (ZEPL_Select(&rs, nullptr, nullptr, &timeout) != 0) return 4;
    return zt::secondsSince(t0) < 1 ? 0 : 5;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
