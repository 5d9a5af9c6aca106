// Opening links to peers (plain, TLS, mutual TLS; alternatives and proxies),
// closing an entry's connection and the reader choice.
#include <gtest/gtest.h>

#include <set>

#include "link_test_util.h"

namespace {

using linktest::LinkServer;
using linktest::LinkTest;

TEST_F(LinkTest, SecurityLevelsOpenTheirLinks) {
  LinkServer srv;
  for (uint16_t sec = 0; sec <= 5; ++sec) {
    ZEPL_CONN_HANDLE *c = nullptr;
    ASSERT_EQ(connectPeer(sec, srv.hop().c_str(), &c), 0) << sec;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->timeout, 0);
    ZEPL_Close(c);
  }
  ASSERT_TRUE(relaytest::waitUntil([&] { return srv.seen().size() == 6; }));
  EXPECT_EQ(srv.seen(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_NE(log().find("UNUSUAL: Connect to " + srv.hop() + " with security 5"), std::string::npos);
  ZEPL_CONN_HANDLE *c = reinterpret_cast<ZEPL_CONN_HANDLE *>(1);
  EXPECT_EQ(connectPeer(6, srv.hop().c_str(), &c), -101);
}

TEST_F(LinkTest, AddressAlternativesInOrder) {
  LinkServer srv;
  const kivotest::DeadPort d1, d2;
  const std::string dead1 = d1.address(), dead2 = d2.address();
  ZEPL_CONN_HANDLE *c = nullptr;
  ASSERT_EQ(connectPeer(0, (dead1 + "|" + srv.hop()).c_str(), &c), 0);
  ZEPL_Close(c);
  ASSERT_TRUE(relaytest::waitUntil([&] { return srv.seen().size() == 1; }));
  const int before = linktest::openFds();
  c = reinterpret_cast<ZEPL_CONN_HANDLE *>(1);
  EXPECT_EQ(connectPeer(0, (dead1 + "|" + dead2).c_str(), &c), -383);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(linktest::openFds(), before);
  // Bad alternatives are refused as texts, not tried.
  EXPECT_NE(connectPeer(0, (dead1 + "|").c_str(), &c), 0);
  EXPECT_NE(connectPeer(0, "127.0.0.1", &c), 0);
  EXPECT_EQ(linktest::openFds(), before);
}

// A peer that takes the TCP connection and then fails the handshake: no
// further address is tried.
TEST_F(LinkTest, FailedHandshakeStopsTheTries) {
  int port = 0;
  ZEPL_CONN_HANDLE *l = zt::listener(&port);
  std::thread junk([&] {
    ZEPL_REMOTE_ADDR peer{};
    ZEPL_CONN_HANDLE *c = nullptr;
    if (ZEPL_Socket_Accept(l, &peer, &c) == 0) {
      char b[64];
      ZEPL_Conn_Set_Timeout(5, c);
      ZEPL_Recv(c, b, sizeof b);
      ZEPL_Send(c, "HTTP/1.0 400 no\r\n\r\n", 19);
      ZEPL_Close(c);
    }
  });
  LinkServer second;
  const int before = linktest::openFds();
  ZEPL_CONN_HANDLE *c = nullptr;
  EXPECT_EQ(connectPeer(1, ("127.0.0.1:" + std::to_string(port) + "|" + second.hop()).c_str(), &c), -384);
  junk.join();
  ZEPL_Close(l);
  EXPECT_EQ(second.accepted.load(), 0);
  EXPECT_EQ(linktest::openFds(), before - 1);  // the listener is gone too
  EXPECT_NE(log().find("UNUSUAL: Close connection ("), std::string::npos);
}

// A level-2 peer must show a certificate naming the address dialled.
TEST_F(LinkTest, MutualLinkChecksThePeerName) {
  LinkServer srv;
  ZEPL_CONN_HANDLE *c = nullptr;
  // 127.0.0.1 is named by the server certificate, "localhost" is not.
  EXPECT_EQ(connectPeer(2, ("localhost:" + std::to_string(srv.port)).c_str(), &c), -384);
  EXPECT_EQ(connectPeer(1, ("localhost:" + std::to_string(srv.port)).c_str(), &c), 0);
  ZEPL_Close(c);
}

struct ProxyPeers {
  zt::TempDir dir;
  int tinyPort = 0, dantePort = 0;
  std::unique_ptr<zt::Proc> tiny, dante;
  std::string tinyLog;
  ProxyPeers() {
    chmod(dir.path.c_str(), 0777);
    tinyLog = dir / "tinyproxy.log";
    tiny = zt::listening(
        [&](int p) {
          zt::writeFile(dir / "tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(p) +
                                                    "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + tinyLog +
                                                    "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n");
          return std::make_unique<zt::Proc>(
              std::vector<std::string>{"timeout", "60", "tinyproxy", "-d", "-c", dir / "tinyproxy.conf"});
        },
        &tinyPort, tinyLog, 10, zt::kTinyproxyCannotListen);
    dante = zt::dante(dir, "connect", &dantePort, 60);
  }
  bool ready() { return tinyPort != 0 && dantePort != 0; }
};

TEST_F(LinkTest, ProxyAndAddressPairsInOrder) {
  if (!zt::have("tinyproxy") || !zt::have("danted")) GTEST_SKIP() << "tinyproxy or dante-server missing (scripts/deps)";
  ProxyPeers px;
  ASSERT_TRUE(px.ready());
  LinkServer srv;
  const kivotest::DeadPort proxyHeld, addrHeld;
  const std::string deadProxy = proxyHeld.address(), deadAddr = addrHeld.address();
  // (a1,p1) refused, (a1,p2) the proxy cannot reach a1, (a2,p1) refused, (a2,p2) connects.
  const std::string hop = deadProxy + "~|127.0.0.1:" + std::to_string(px.tinyPort) + "~" + deadAddr + "|" + srv.hop();
  ZEPL_CONN_HANDLE *c = nullptr;
  ASSERT_EQ(connectPeer(2, hop.c_str(), &c), 0);
  ZEPL_Close(c);
  ASSERT_TRUE(relaytest::waitUntil([&] { return srv.seen().size() == 1; }));
  EXPECT_EQ(srv.seen()[0], 2);
  const std::string tl = zt::readFile(px.tinyLog);
  const size_t a1 = tl.find(deadAddr.substr(10)), a2 = tl.find(std::to_string(srv.port));
  ASSERT_NE(a1, std::string::npos) << tl;
  ASSERT_NE(a2, std::string::npos) << tl;
  EXPECT_LT(a1, a2);
  // SOCKS: the same through dante.
  ASSERT_EQ(connectPeer(0, ("127.0.0.1:" + std::to_string(px.dantePort) + "&" + srv.hop()).c_str(), &c), 0);
  ZEPL_Close(c);
  ASSERT_TRUE(relaytest::waitUntil([&] { return srv.seen().size() == 2; }));
  EXPECT_EQ(srv.seen()[1], 0);
}

TEST_F(LinkTest, NoOuterPortNoContexts) {
  const uint16_t keep = hxl_outer_port;
  hxl_outer_port = 0;
  EXPECT_EQ(initSSLContexts(), -1);
  hxl_outer_port = keep;
}

TEST_F(LinkTest, NextReaderRoundRobinAcrossThreads) {
  nextReaderCounter = 0;
  std::vector<int> got;
  std::mutex m;
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&] {
      std::lock_guard<std::mutex> g(m);  // order the callers, not the counter
      got.push_back(nextReader());
    });
    ts.back().join();
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0, 1}));
  std::atomic<int> counts[3] = {};
  ts.clear();
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 100; ++k) ++counts[nextReader()];
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 600);
  EXPECT_EQ(counts[0].load(), 200);
}

time_t fakeNow = 0;
time_t fakeClock() { return fakeNow; }

TEST_F(LinkTest, CloseConnEntry) {
  hxl_rsc_clock = fakeClock;
  fakeNow = 10000;
  LinkServer srv;
  ConnEntry *e = nullptr;
  ASSERT_EQ(takeIdleEntry(1, &e), 0);
  e->inRing = 0;
  e->hostID = linktest::mp(srv.hop());
  e->security = 0;
  ASSERT_EQ(hashConnKey(e->hostID, 0, &e->bucket), 0);
  ASSERT_EQ(hashConnEntry(e, 0), 0);
  ASSERT_EQ(connectPeer(0, e->hostID, &e->conn), 0);
  ASSERT_EQ(addReaderConn(1, e->conn), 0);
  // Mode 1: never used (lastUsed 0) or used recently is not idle.
  EXPECT_EQ(closeConnEntry(e, 1), 0);
  e->lastUsed = fakeNow - 299;
  EXPECT_EQ(closeConnEntry(e, 1), 0);
  ConnEntry *f = nullptr;
  uint32_t found = 0;
  ASSERT_EQ(findConnEntry(srv.hop().c_str(), 0, &f, &found), 0);
  EXPECT_EQ(found, 1u);
  EXPECT_NE(e->conn, nullptr);
  // Mode 0 while a writer holds it: unhashed at once, closed once let go.
  e->writer = 0;
  std::atomic<bool> done{false};
  std::thread closer([&] {
    EXPECT_EQ(closeConnEntry(e, 0), 0);
    done = true;
  });
  ASSERT_TRUE(relaytest::waitUntil([&] { return linktest::findLocked(srv.hop(), 0) == nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  pthread_mutex_lock(&e->lock);
  EXPECT_NE(e->conn, nullptr);
  pthread_mutex_unlock(&e->lock);
  pthread_mutex_lock(&e->lock);
  e->writer = -1;
  pthread_mutex_unlock(&e->lock);
  closer.join();
  EXPECT_EQ(e->conn, nullptr);
  EXPECT_EQ(e->hostID, nullptr);
  EXPECT_EQ(e->bucket, HXL_NO_BUCKET);
  EXPECT_EQ(idleRings[1].first->ringPrev, e);  // rung in last
  ZEPL_CONN_HANDLE_SET *s = nullptr;
  ZEPL_CONN_INIT(&s);
  copyReaderConnSet(1, s);
  EXPECT_EQ(s->max_fd < 0 || s->bits[0] == 0, true);
  ZEPL_CONN_FREE(s);
  EXPECT_NE(log().find("UNUSUAL: Close connection of entry " + std::to_string(e->index)), std::string::npos);
}

TEST_F(LinkTest, ReaderSetArguments) {
  ZEPL_CONN_HANDLE h{};
  h.fd = 5;
  EXPECT_EQ(addReaderConn(-1, &h), -101);
  EXPECT_EQ(addReaderConn(3, &h), -101);
  EXPECT_EQ(addReaderConn(0, nullptr), -101);
  EXPECT_EQ(addReaderConn(2, &h), 0);
  ZEPL_CONN_HANDLE_SET *s = nullptr;
  ZEPL_CONN_INIT(&s);
  ASSERT_EQ(copyReaderConnSet(2, s), 0);
  EXPECT_TRUE(ZEPL_CONN_ISSET(&h, s));
  ASSERT_EQ(removeReaderConn(2, &h), 0);
  ASSERT_EQ(copyReaderConnSet(2, s), 0);
  EXPECT_FALSE(ZEPL_CONN_ISSET(&h, s));
  ZEPL_CONN_FREE(s);
}

}  // namespace
