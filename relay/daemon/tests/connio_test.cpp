// One message over an entry's connection: receive steps, the first header
// of an accepted link, and the writer's send with reconnection; and the
// probe's send and receive through real processes.
#include <gtest/gtest.h>

#include "hxl/hxl_rml.h"
#include "link_test_util.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_msgbuf.h"

namespace {

using linktest::LinkServer;
using linktest::LinkTest;

std::string message(const char *source, const char *dest, uint16_t sec, uint32_t len) {
  linktest::ownId(source);
  MsgbufDesc *d = nullptr;
  EXPECT_EQ(buildRMLHeader(len, 1, sec, dest, &d), 0);
  std::string payload(len, 'p');
  NBX_putBufStringL(payload.data(), len, d);
  void *b = nullptr;
  uint32_t l = 0;
  NBX_detachMsgbufDesc(d, &b, &l);
  std::string m(static_cast<char *>(b), l);
  vx_mp_free(b);
  return m;
}

// An entry taken for a new accepted connection, as a reader does.
ConnEntry *freshEntry(uint16_t reader = 0) {
  ConnEntry *e = nullptr;
  EXPECT_EQ(takeIdleEntry(reader, &e), 0);
  e->inRing = 0;
  return e;
}

TEST_F(LinkTest, PrefixInPiecesNothingBehindRead) {
  zt::RawPair p;
  ASSERT_TRUE(zt::makeRawPair(&p));
  ZEPL_Conn_Set_Timeout(0, p.server);
  const std::string m = message("127.0.0.1:5000", "127.0.0.2:5000", 0, 40);
  std::thread dribble([&] {
    zt::sendAll(p.raw, m.substr(0, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    zt::sendAll(p.raw, m.substr(3));
  });
  ConnEntry *e = freshEntry();
  ASSERT_EQ(HXL_ZEPL_Recv_Hdr(p.server, e), 0);
  dribble.join();
  const uint32_t hdr = m.size() - 40;
  EXPECT_EQ(e->recvLen, hdr) << "the header only, the payload stays in the connection";
  EXPECT_EQ(e->recvLeft, 40u);
  EXPECT_STREQ(e->hostID, "127.0.0.1:5000");
  EXPECT_EQ(e->bucket, HXL_NO_BUCKET) << "a plain link proves nothing";
  EXPECT_EQ(e->security, 0);
  while (e->recvLeft) ASSERT_EQ(recvOnConn(p.server, e, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(e->recvBuf), e->recvLen), m);
  RMLHeader h{};
  uint32_t off = 0;
  EXPECT_EQ(checkRMLMessage(e->recvBuf, e->recvLen, &h, &off), 0);
  freeRMLHeaderTexts(&h);
  vx_mp_free(e->recvBuf);
  e->recvBuf = nullptr;
  e->recvLen = 0;
  e->conn = nullptr;  // the pair closes it
  // Nothing to read: 0 and nothing changed.
  e->conn = p.server;
  e->reader = 0;
  EXPECT_EQ(recvOnConn(p.server, e, 0), 0);
  EXPECT_EQ(e->recvBuf, nullptr);
  EXPECT_EQ(e->conn, p.server);
  e->conn = nullptr;
}

TEST_F(LinkTest, HalfPrefixThenSilence) {
  zt::RawPair p;
  ASSERT_TRUE(zt::makeRawPair(&p));
  ZEPL_Conn_Set_Timeout(0, p.server);
  zt::sendAll(p.raw, std::string("\0\0\0", 3));
  ConnEntry *e = freshEntry();
  e->conn = p.server;
  e->reader = 0;
  e->writer = 0;  // keeps the entry: the pair owns the handle
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(recvOnConn(p.server, e, 0), -388);
  const double s = zt::secondsSince(t0);
  // Two one-second waits, and the receive limit grown on each time-out.
  EXPECT_GT(s, 1.5);
  EXPECT_LT(s, 7.0);
  EXPECT_EQ(e->reader, -1);
  EXPECT_EQ(e->recvBuf, nullptr);
  e->conn = nullptr;
}

TEST_F(LinkTest, BadPrefixesDropTheConnection) {
  struct Case {
    const char *name;
    std::string prefix;
  } cases[] = {
      {"total 0", std::string("\0\0\0\0\0\x18\0\0\0\0", 10)},
      {"total not header+payload", std::string("\0\0\0\x30\0\x18\0\0\0\x10", 10)},
      {"above the bound", std::string("\x05\0\0\x18\0\x18\x05\0\0\0", 10)},
  };
  for (const Case &c : cases) {
    // recvOnConn: the entry is freed and its connection closed.
    zt::RawPair p;
    ASSERT_TRUE(zt::makeRawPair(&p));
    ZEPL_Conn_Set_Timeout(0, p.server);
    zt::sendAll(p.raw, c.prefix);
    ConnEntry *e = freshEntry(1);
    e->conn = p.server;
    e->hostID = linktest::mp("127.0.0.9:1");
    e->reader = 1;
    EXPECT_EQ(recvOnConn(p.server, e, 1), -381) << c.name;
    EXPECT_EQ(e->conn, nullptr) << c.name;
    EXPECT_EQ(e->hostID, nullptr) << c.name;
    EXPECT_EQ(e->inRing, 1u);
    p.server = nullptr;  // closed by recvOnConn
    char b;
    EXPECT_EQ(recv(p.raw, &b, 1, 0), 0) << c.name << ": the peer sees the close";
    // First header: refused, the new connection left to the caller.
    zt::RawPair q;
    ASSERT_TRUE(zt::makeRawPair(&q));
    ZEPL_Conn_Set_Timeout(0, q.server);
    zt::sendAll(q.raw, c.prefix);
    ConnEntry *f = freshEntry(2);
    EXPECT_EQ(HXL_ZEPL_Recv_Hdr(q.server, f), -381) << c.name;
    EXPECT_EQ(f->conn, nullptr);
  }
}

TEST_F(LinkTest, AdaptiveReceiveLimit) {
  zt::RawPair p;
  ASSERT_TRUE(zt::makeRawPair(&p));
  ZEPL_Conn_Set_Timeout(0, p.server);
  const std::string m = message("127.0.0.1:5000", "127.0.0.2:5000", 0, 10);
  zt::sendAll(p.raw, m.substr(0, m.size() - 5));
  ConnEntry *e = freshEntry();
  e->conn = p.server;
  e->reader = 0;
  e->writer = 0;
  int t = -5;
  ASSERT_EQ(recvOnConn(p.server, e, 0), 0);  // prefix and what followed
  ZEPL_Conn_Get_Timeout(&t, p.server);
  EXPECT_EQ(t, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nothing more: the time-outs raise the limit 1, 2, 4.
  for (int want : {1, 2, 4}) {
    ASSERT_EQ(recvOnConn(p.server, e, 0), 0);
    ZEPL_Conn_Get_Timeout(&t, p.server);
    EXPECT_EQ(t, want);
  }
  zt::sendAll(p.raw, m.substr(m.size() - 5, 2));
  ASSERT_EQ(recvOnConn(p.server, e, 0), 0);
  ZEPL_Conn_Get_Timeout(&t, p.server);
  EXPECT_EQ(t, 3) << "data lowers it by one";
  vx_mp_free(e->recvBuf);
  e->recvBuf = nullptr;
  e->conn = nullptr;
}

TEST_F(LinkTest, FirstHeaderLinkLevels) {
  // A level-2 message first on a plain link: refused, the entry keeps its peer and connection.
  zt::RawPair p;
  ASSERT_TRUE(zt::makeRawPair(&p));
  ZEPL_Conn_Set_Timeout(0, p.server);
  zt::sendAll(p.raw, message("127.0.0.1:5000", "127.0.0.2:5000", 5, 4));
  ConnEntry *e = freshEntry();
  ZEPL_CONN_HANDLE keep{};
  e->conn = &keep;
  e->hostID = linktest::mp("127.0.0.7:7");
  e->security = 1;
  ASSERT_EQ(hashConnKey(e->hostID, 1, &e->bucket), 0);
  EXPECT_EQ(HXL_ZEPL_Recv_Hdr(p.server, e), -1);
  EXPECT_EQ(e->conn, &keep);
  EXPECT_STREQ(e->hostID, "127.0.0.7:7");
  EXPECT_EQ(e->security, 1);
  ConnEntry *g = nullptr;
  uint32_t found = 0;
  findConnEntry("127.0.0.7:7", 1, &g, &found);
  EXPECT_EQ(g, e) << "put back in its bucket";
  pthread_mutex_lock(&connBuckets[e->bucket].mutex);
  unhashConnEntry(e);
  pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
  e->conn = nullptr;
  // Level 0 on a mutual TLS link: accepted, the stronger level kept, and the
  // peer's certificate names the source, so writers can find the entry.
  LinkServer srv(true);
  ZEPL_CONN_HANDLE *c = nullptr;
  ASSERT_EQ(connectPeer(2, srv.hop().c_str(), &c), 0);
  const std::string m = message("127.0.0.1:5000", "127.0.0.2:5000", 0, 4);
  ASSERT_EQ(ZEPL_Send(c, m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
  ASSERT_TRUE(relaytest::waitUntil([&] { return srv.seen().size() == 1; }));
  ZEPL_CONN_HANDLE *accepted = nullptr;
  {
    std::lock_guard<std::mutex> lk(srv.m);
    accepted = srv.conns[0];
    srv.conns.clear();
  }
  ZEPL_Conn_Set_Timeout(0, accepted);
  ConnEntry *f = freshEntry(1);
  ASSERT_EQ(HXL_ZEPL_Recv_Hdr(accepted, f), 0);
  EXPECT_EQ(f->security, 2);
  EXPECT_NE(f->bucket, HXL_NO_BUCKET);
  pthread_mutex_lock(&connBuckets[f->bucket].mutex);
  hashConnEntry(f, 1);
  pthread_mutex_unlock(&connBuckets[f->bucket].mutex);
  findConnEntry("127.0.0.1:5000", 2, &g, &found);
  EXPECT_EQ(g, f);
  ZEPL_Close(c);
  ZEPL_Close(accepted);
  f->conn = nullptr;
}

std::string probe() { return std::string(std::getenv("KIVO_BIN")) + "/hxlprobe"; }

// NBX.cfg of a probe daemon with the test certificates.
std::string tlsCfg(const std::string &hostId, const std::string &cert, const std::string &key) {
  char kv[2048];
  EXPECT_EQ(MR_composeSSLPrivateKey(zt::certs(key).c_str(), "", kv, sizeof kv), 0);
  return "HostID=" + hostId + "\nOuterPort=1\nSSLCertificate=" + zt::certs(cert) + "\nSSLPrivateKey=" + kv +
         "\nSSLCACertificate=" + zt::certs("ca.pem") + "\n";
}

// hxlprobe recv, listening itself on a port chosen free (started again on
// another when that one was taken first).
struct ProbeRecv {
  relaytest::CfgDir cfg;
  int port = 0;
  std::unique_ptr<zt::Proc> proc;
  explicit ProbeRecv(const std::string &c) : cfg(c) {
    proc = zt::listening(
        [&](int p) {
          return std::make_unique<zt::Proc>(std::vector<std::string>{
              "env", "NBX_CFG_PATH=" + cfg.path, "NBX_CFG_HINT_FILE=" + cfg.path + "/hint", "timeout", "30",
              probe(), "recv", std::to_string(p)});
        },
        &port, "", 10, "listen failed (-1004)");
  }
};

std::string probeSend(const relaytest::CfgDir &cfg, int sec, const std::string &hop, int len, int count = 1) {
  const std::string cmd = "env NBX_CFG_PATH=" + relaytest::shq(cfg.path) +
                          " NBX_CFG_HINT_FILE=" + relaytest::shq(cfg.path + "/hint") + " timeout 30 " +
                          relaytest::shq(probe()) + " send " + std::to_string(sec) + " " + relaytest::shq(hop) +
                          " 127.0.0.1:9 " + std::to_string(len) + " " + std::to_string(count) + " 2>&1";
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  char b[256];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  pclose(f);
  return out;
}

TEST(ProbeLink, LevelsProofAndMessages) {
  struct Case {
    int sec;
    std::string senderCert, senderKey, want, source = "127.0.0.1";
  } cases[] = {
      {0, "server.pem", "server.key", "0 unproved"},
      {4, "server.pem", "server.key", "1 unproved"},
      {2, "server.pem", "server.key", "2 proved"},
      {2, "server.pem", "server.key", "2 proved", "relay-a.test"},
      // A certificate of the CA naming another host than the source: refused.
      {5, "client.pem", "client.key", "-1"},
      // Its common name, beside DNS alternative names, names nobody.
      {2, "server.pem", "server.key", "-1", "relay-a"},
      // A name holding the separator of host alternatives names neither part.
      {2, "barred.pem", "barred.key", "-1", "127.0.0.3"},
      {2, "barreddns.pem", "barreddns.key", "-1", "127.0.0.4"},
  };
  for (const Case &c : cases) {
    ProbeRecv r(tlsCfg("127.0.0.1:7000", "server.pem", "server.key"));
    ASSERT_NE(r.port, 0) << r.proc->output();
    relaytest::CfgDir s(tlsCfg(c.source + ":7001", c.senderCert, c.senderKey));
    const std::string out = probeSend(s, c.sec, "127.0.0.1:" + std::to_string(r.port), 100, 3);
    r.proc->wait(10);
    const std::string got = r.proc->output();
    EXPECT_NE(got.find("LISTENING\n" + c.want + "\n"), std::string::npos) << c.sec << ": " << got;
    if (c.want[0] != '-') {
      EXPECT_EQ(out, "0\n") << c.sec;
      EXPECT_EQ(zt::countOf(got, " 100 32 1 " + std::to_string(c.sec) + " 127.0.0.1:9 " + c.source + ":7001\n"), 3)
          << c.sec << ": " << got;
    }
  }
}

// The level-2 probe reaches a TLS server of another make that demands a
// client certificate of the CA and speaks only AEAD suites.
TEST(ProbeLink, MutualTlsWithAnOutsidePeer) {
  zt::TempDir dir;
  const std::string py = dir / "peer.py";
  zt::writeFile(py, R"(import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
ctx.load_verify_locations(sys.argv[3])
ctx.verify_mode = ssl.CERT_REQUIRED
ctx.set_ciphers("ECDHE+AESGCM:ECDHE+CHACHA20")
s = socket.socket()
s.bind(("127.0.0.1", 0)); s.listen(1)
print("READY", s.getsockname()[1], flush=True)
c, _ = s.accept()
hdr = b""
while not hdr.endswith(b"\r\n\r\n"):
    hdr += c.recv(1)
t = ctx.wrap_socket(c, server_side=True)
seen = (t.cipher()[0], t.getpeercert()["subjectAltName"][0][1])
data = b""
while True:
    d = t.recv(65536)
    if not d: break
    data += d
print(hdr.decode().strip(), seen[0], seen[1], len(data), flush=True)
)");
  zt::Proc peer({"timeout", "30", "python3", py, zt::certs("server.pem"), zt::certs("server.key"),
                 zt::certs("ca.pem")});
  ASSERT_TRUE(peer.waitFor("\n", 10)) << peer.output();
  const size_t ready = peer.output().find("READY ");
  const int port = ready == std::string::npos ? 0 : std::atoi(peer.output().c_str() + ready + 6);
  ASSERT_GT(port, 0) << peer.output();
  relaytest::CfgDir s(tlsCfg("127.0.0.2:7001", "client.pem", "client.key"));
  EXPECT_EQ(probeSend(s, 2, "127.0.0.1:" + std::to_string(port), 50), "0\n");
  peer.wait(10);
  const std::string out = peer.output();
  EXPECT_NE(out.find("SSL HEADER"), std::string::npos) << out;
  EXPECT_TRUE(out.find("GCM") != std::string::npos || out.find("CHACHA20") != std::string::npos) << out;
  EXPECT_NE(out.find("client.test"), std::string::npos) << out;
}

time_t fakeNow = 0;
time_t fakeClock() { return fakeNow; }

// A bound writer's entry on a real link.
ConnEntry *boundEntry(const std::string &hop) {
  ConnEntry *e = freshEntry(0);
  e->hostID = linktest::mp(hop);
  e->security = 0;
  e->writer = 0;
  EXPECT_EQ(hashConnKey(e->hostID, 0, &e->bucket), 0);
  EXPECT_EQ(hashConnEntry(e, 0), 0);
  EXPECT_EQ(connectPeer(0, hop.c_str(), &e->conn), 0);
  return e;
}

TEST_F(LinkTest, SendReconnectRules) {
  hxl_rsc_clock = fakeClock;
  fakeNow = 100000;
  LinkServer srv(true);
  // Accepts are counted by the server's thread: wait for them.
  auto acceptedIs = [&](int n) {
    return relaytest::waitUntil([&] { return srv.accepted.load() == n; }, 3000) &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(50)), srv.accepted.load() == n);
  };
  const std::string m = message("127.0.0.1:5000", "127.0.0.2:5000", 0, 20);
  ConnEntry *e = boundEntry(srv.hop());
  ASSERT_EQ(sendOnConn(m.data(), m.size(), e->conn, e, srv.hop().c_str()), 0);
  EXPECT_TRUE(acceptedIs(1));
  // Each message on a new connection.
  close_before_send = 1;
  ZEPL_CONN_HANDLE *before = e->conn;
  ASSERT_EQ(sendOnConn(m.data(), m.size(), e->conn, e, srv.hop().c_str()), 0);
  EXPECT_NE(e->conn, before);
  ASSERT_EQ(sendOnConn(m.data(), m.size(), e->conn, e, srv.hop().c_str()), 0);
  EXPECT_TRUE(acceptedIs(3));
  close_before_send = 0;
  // Idle longer than MAX_IDLE_TIME: a new connection first; exactly that long: not.
  close_idle_conn = 1;
  e->lastUsed = static_cast<uint32_t>(fakeNow - 300);
  ASSERT_EQ(sendOnConn(m.data(), m.size(), e->conn, e, srv.hop().c_str()), 0);
  EXPECT_TRUE(acceptedIs(3));
  EXPECT_EQ(e->lastUsed, static_cast<uint32_t>(fakeNow));
  e->lastUsed = static_cast<uint32_t>(fakeNow - 301);
  ASSERT_EQ(sendOnConn(m.data(), m.size(), e->conn, e, srv.hop().c_str()), 0);
  EXPECT_TRUE(acceptedIs(4));
  close_idle_conn = 0;
  EXPECT_NE(log().find("UNUSUAL: Try to reconnect because of send fail"), std::string::npos);
  ZEPL_Close(e->conn);
  e->conn = nullptr;
}

TEST_F(LinkTest, SendWaitsForASlowPeerOnTheSameConnection) {
  // The peer reads nothing for 3 s: sends time out after 1 s each, the writer
  // waits until the connection is writable again and finishes on it.
  LinkServer srv(true);
  ConnEntry *e = boundEntry(srv.hop());
  ASSERT_TRUE(relaytest::waitUntil([&] { return srv.seen().size() == 1; }));
  ZEPL_Conn_Set_Timeout(1, e->conn);
  const std::string m(32u << 20, 'z');  // far more than the socket buffers hold
  std::atomic<size_t> got{0};
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ZEPL_CONN_HANDLE *c = nullptr;
    {
      std::lock_guard<std::mutex> g(srv.m);
      c = srv.conns[0];
    }
    ZEPL_Conn_Set_Timeout(10, c);
    std::vector<char> b(1 << 20);
    while (got < m.size()) {
      const int n = ZEPL_Recv(c, b.data(), static_cast<int>(b.size()));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  ZEPL_CONN_HANDLE *held = e->conn;
  EXPECT_EQ(sendOnConn(m.data(), static_cast<uint32_t>(m.size()), e->conn, e, srv.hop().c_str()), 0);
  peer.join();
  EXPECT_EQ(got.load(), m.size()) << "the whole message on the first connection";
  EXPECT_EQ(e->conn, held);
  EXPECT_EQ(srv.accepted.load(), 1);
  EXPECT_NE(log().find("EXCEPTION: ZEPL_Send timeout: 2"), std::string::npos) << "the peer really stalled";
  EXPECT_EQ(log().find("UNUSUAL: Try to reconnect because of send fail"), std::string::npos);
  ZEPL_Close(e->conn);
  e->conn = nullptr;
}

TEST_F(LinkTest, PeerClosesWhileAWriterHoldsTheEntry) {
  LinkServer srv(true);
  ConnEntry *e = boundEntry(srv.hop());
  ASSERT_TRUE(relaytest::waitUntil([&] { return srv.seen().size() == 1; }));
  {
    std::lock_guard<std::mutex> g(srv.m);
    ZEPL_Close(srv.conns[0]);
    srv.conns.clear();
  }
  ZEPL_CONN_HANDLE *held = e->conn;
  e->reader = 0;
  int rc = 0;
  for (int i = 0; i < 5 && rc == 0; ++i) rc = recvOnConn(e->conn, e, 0);
  EXPECT_EQ(rc, -103);
  EXPECT_EQ(e->reader, -1);
  EXPECT_EQ(e->conn, held) << "the writer's entry keeps its connection";
  EXPECT_NE(e->hostID, nullptr);
  // The writer's next send fails on it and reconnects.
  const std::string m = message("127.0.0.1:5000", "127.0.0.2:5000", 0, 20);
  rc = 0;
  // The first write after the peer's close may still be taken by the kernel.
  for (int i = 0; i < 5 && rc == 0; ++i) {
    rc = sendOnConn(m.data(), m.size(), e->conn, e, srv.hop().c_str());
    if (relaytest::waitUntil([&] { return srv.accepted.load() == 2; }, 200)) break;
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(srv.accepted.load(), 2);
  EXPECT_NE(e->conn, held);
  ZEPL_Close(e->conn);
  e->conn = nullptr;
}

}  // namespace
