// The transport started in this process (its threads never end, hence a
// binary of its own): writers sending queued messages to a real hxl
// daemon, hand-over between writers, the connector queue, the idle closer
// and closing every connection.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <poll.h>

#include <list>
#include <mutex>

#include "hxl/hxl_fl.h"
#include "hxl/hxl_pqueue.h"
#include "link_test_util.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_msgbuf.h"

namespace {

std::string tlsKeys(const std::string &pem = zt::certs("server.pem"),
                    const std::string &key = zt::certs("server.key")) {
  char kv[2048];
  EXPECT_EQ(MR_composeSSLPrivateKey(key.c_str(), "", kv, sizeof kv), 0);
  return "SSLCertificate=" + pem + "\nSSLPrivateKey=" + kv + "\nSSLCACertificate=" + zt::certs("ca.pem") + "\n";
}

std::string nodeCfg(const std::string &dir, int outer, int inner, const std::string &extra,
                    const std::string &addr = "127.0.0.1", const std::string &tls = tlsKeys()) {
  return "InnerPort=" + std::to_string(inner) + "\nHostID=" + addr + ":" + std::to_string(outer) +
         "\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\nOuterPort=" + std::to_string(outer) + "\nDebugLogPath=" + dir +
         "\nHXL_LogInfo=1\nHXL_LogWarning=1\n" + tls + extra;
}

// A daemon certificate of the test CA naming addr, made in dir.
std::string addressCert(const std::string &dir, const std::string &addr) {
  const std::string base = dir + "/" + addr;
  using relaytest::shq;
  const std::string cmd = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                          shq(base + ".key") + " -out " + shq(base + ".csr") + " -subj /CN=" + addr +
                          " 2>/dev/null && printf 'subjectAltName=IP:" + addr + "\\nbasicConstraints=CA:FALSE\\n' > " +
                          shq(base + ".ext") + " && openssl x509 -req -in " + shq(base + ".csr") + " -CA " +
                          shq(zt::certs("ca.pem")) + " -CAkey " + shq(zt::certs("ca.key")) + " -CAcreateserial -CAserial " +
                          shq(base + ".srl") + " -days 2 -extfile " + shq(base + ".ext") + " -out " + shq(base + ".pem") +
                          " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return tlsKeys(base + ".pem", base + ".key");
}

std::string logName() {
  char name[64];
  addCurrentDateToFilename(name, sizeof name, "HXL_info.log");
  return name;
}

std::string datedLog(const std::string &dir) { return relaytest::readFile(dir + "/" + logName()); }

// The receiving daemon; on an address other than 127.0.0.1 with a
// certificate naming it.
struct Peer {
  relaytest::CfgDir dir;
  int outer = zt::freePort(), inner = zt::freePort();
  std::string addr;
  std::unique_ptr<relaytest::Daemon> d;
  // Started and listening itself on both ports (null if it never did).
  explicit Peer(const std::string &address = "127.0.0.1") : addr(address) {
    const std::string tls = addr == "127.0.0.1" ? tlsKeys() : addressCert(dir.path, addr);
    dir.set(nodeCfg(dir.path, outer, inner, "", addr, tls));
    d = relaytest::startDaemon(
        dir,
        [&](pid_t pid) { return relaytest::listenerFd(pid, outer) >= 0 && relaytest::listenerFd(pid, inner) >= 0; },
        [&] {
          std::filesystem::remove(dir / logName());
          std::filesystem::remove(dir / "HXL_warning.log");
          outer = zt::freePort();
          inner = zt::freePort();
          dir.set(nodeCfg(dir.path, outer, inner, "", addr, tls));
        });
  }
  std::string hop() const { return addr + ":" + std::to_string(outer); }
  std::string log() const { return datedLog(dir.path); }
  bool wait(const std::string &text, int count = 1, int ms = 10000) const {
    return relaytest::waitUntil([&] { return zt::countOf(log(), text) >= count; }, ms);
  }
};

// This process's transport, started once.
struct Local {
  std::string path;
  int outer = 0;
  std::string log() const { return datedLog(path); }
  bool wait(const std::string &text, int count = 1, int ms = 10000) const {
    return relaytest::waitUntil([&] { return zt::countOf(log(), text) >= count; }, ms);
  }
};

// extra: settings read at the start (the first call's only; a key given
// there replaces the default).
Local &local(const std::string &extra = "") {
  static Local l;
  static std::once_flag once;
  std::call_once(once, [&extra] {
    // The transport's threads run on while the process exits: the TLS
    // library must not tear its locks down under them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    static relaytest::CfgDir dir;  // lives to the end of the process
    // The transport cannot be started again in this process: its listener's
    // port is kept from the choice on, for the listener alone.
    static kivotest::ReservedPort outer;
    l.path = dir.path;
    l.outer = outer.port();
    std::string settings = extra;
    for (const char *d : {"READER_COUNT=2", "READER_CONN_COUNT=4", "WRITER_COUNT=2", "CLOSE_IDLE_CONN=1", "MAX_IDLE_TIME=3"}) {
      const std::string key = std::string(d).substr(0, std::string(d).find('=') + 1);
      if (("\n" + extra).find("\n" + key) == std::string::npos) settings += std::string(d) + "\n";
    }
    dir.set(nodeCfg(dir.path, l.outer, zt::freePort(), settings));
    ASSERT_EQ(HXL_initSysParam(), 0);
    ASSERT_EQ(HXL_initGlobal(), 0);
    HXL_openConfiguredLogs();
    ASSERT_EQ(HXL_initFragmentation(), 0);
    ASSERT_EQ(HXL_initPriQueue(), 0);
    ASSERT_EQ(HXL_initRscMgnt(), 0);
    ASSERT_TRUE(relaytest::waitUntil([] { return relaytest::listenerFd(getpid(), l.outer) >= 0; }));
  });
  return l;
}

void enqueue(const std::string &hop, uint16_t sec, uint32_t len, uint16_t transport = 1, uint32_t start = 0,
             int32_t timeout = -1, uint32_t newHeader = 1, const std::string &bytes = "") {
  const std::string b = bytes.empty() ? std::string(len, 'w') : bytes;
  void *buf = linktest::mp(b);
  ASSERT_EQ(HXL_enqueue(hop.c_str(), "127.0.0.9:1", sec, newHeader, 1, transport, start, timeout, buf,
                        static_cast<uint32_t>(b.size())),
            0);
}

// Addresses where nothing answers, for as long as the test that asked for
// them runs (its writers may try one after the call that named it).
struct DeadPeers {
  std::list<kivotest::DeadPort> held;
  std::string operator()() { return held.emplace_back().address(); }
};

TEST(Writers, SendWithMinSecurity) {
  // Levels 0 and 1 with MinSecurity 2: a level-2 link, the headers still saying 0 and 1.
  Local &me = local("MinSecurity=2\n");
  Peer b;
  ASSERT_TRUE(b.wait("HXL Initialization Complete"));
  ASSERT_TRUE(zt::waitListening(b.outer, 10));
  const std::string src = "127.0.0.1:" + std::to_string(me.outer);
  enqueue(b.hop(), 0, 40);
  ASSERT_TRUE(b.wait(", 40, 0, 32, 1, 0, ")) << me.log();
  EXPECT_NE(b.log().find(src + ")"), std::string::npos);
  enqueue(b.hop(), 1, 41);
  ASSERT_TRUE(b.wait(", 41, 0, 32, 1, 1, ")) << me.log();
  EXPECT_NE(b.log().find("UNUSUAL: Recv a message header (entry: 0, 2, " + src + ")"), std::string::npos)
      << "a level-2 link, proved: " << b.log();
  EXPECT_EQ(zt::countOf(b.log(), "UNUSUAL: Recv a message header"), 1) << "one link for both";
  EXPECT_NE(me.log().find("UNUSUAL: Connect to " + b.hop() + " with security 2"), std::string::npos);
}

TEST(Writers, CandidatesDatagramsAndDrops) {
  Local &me = local();
  DeadPeers dead;
  Peer b;
  ASSERT_TRUE(b.wait("HXL Initialization Complete"));
  ASSERT_TRUE(zt::waitListening(b.outer, 10));
  // "a+b": b only when a fails.
  const std::string d1 = dead();
  enqueue(d1 + "+" + b.hop(), 0, 50);
  ASSERT_TRUE(b.wait(", 50, 0, 32, 1, 0, ")) << b.log();
  const std::string d2 = dead();
  enqueue(b.hop() + "+" + d2, 0, 51);
  ASSERT_TRUE(b.wait(", 51, 0, 32, 1, 0, ")) << b.log();
  EXPECT_EQ(me.log().find(d2), me.log().rfind(d2)) << "the second candidate appears only in the hop line";
  // A failed connect leaves the entry free and first in its ring.
  bool freeFirst = false;
  for (uint16_t r = 0; r < reader_count; ++r) {
    pthread_mutex_lock(&idleRings[r].mutex);
    ConnEntry *f = idleRings[r].first;
    pthread_mutex_unlock(&idleRings[r].mutex);
    if (!f) continue;
    pthread_mutex_lock(&f->lock);
    if (!f->hostID) freeFirst = true;
    pthread_mutex_unlock(&f->lock);
  }
  EXPECT_TRUE(freeFirst);
  // Transport 2 with AllowUDP: a plain hop gets a datagram; a protected level goes over TCP.
  hxl_allow_udp = 1;
  enqueue(b.hop(), 0, 52, 2);
  ASSERT_TRUE(b.wait("NORMAL: Recv a UDP message from")) << me.log();
  EXPECT_TRUE(me.wait("NORMAL: Send a UDP message to " + b.hop()));
  enqueue(b.hop(), 2, 53, 2);
  ASSERT_TRUE(b.wait(", 53, 0, 32, 2, 2, ")) << b.log();
  EXPECT_EQ(zt::countOf(b.log(), "NORMAL: Recv a UDP message from"), 1);
  // The datagram to the first candidate fails: it is tried over TCP.
  std::string toolong(70000, 'x');
  enqueue(b.hop() + "+" + dead(), 0, 0, 2, 0, -1, 1, toolong);
  ASSERT_TRUE(b.wait(", 70000, 0, 32, 2, 0, ")) << b.log();
  // The datagram to the second candidate fails: dropped, no TCP attempt.
  std::string toolong2(70001, 'y');
  enqueue(dead() + "+" + b.hop(), 0, 0, 2, 0, -1, 1, toolong2);
  ASSERT_TRUE(me.wait("(ret=-387)")) << me.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.log().find("(70049, "), std::string::npos) << "not sent over TCP";
  // Expired and TTL-0 messages are dropped.
  enqueue(b.hop(), 0, 54, 1, 1000, 1);
  ASSERT_TRUE(me.wait("EXCEPTION: Message timeout: "));
  EXPECT_TRUE(me.wait("Message timeout"));
  EXPECT_NE(me.log().find("[AbortAt Writer("), std::string::npos);
  MsgbufDesc *d = nullptr;
  ASSERT_EQ(buildRMLHeader(5, 1, 0, "127.0.0.9:1", &d), 0);
  NBX_putBufStringL("12345", 5, d);
  void *m = nullptr;
  uint32_t ml = 0;
  NBX_detachMsgbufDesc(d, &m, &ml);
  std::string fwd(static_cast<char *>(m), ml);
  vx_mp_free(m);
  fwd[12] = fwd[13] = 0;  // TTL 0
  enqueue(b.hop(), 0, 0, 1, 0, -1, 0, fwd);
  ASSERT_TRUE(me.wait("(ret=-107)")) << me.log();
  EXPECT_NE(me.log().find("[ErrAt Writer("), std::string::npos);
}

TEST(Writers, HandOverAndConnectorQueue) {
  Local &me = local();
  Peer b;
  ASSERT_TRUE(b.wait("HXL Initialization Complete"));
  ASSERT_TRUE(zt::waitListening(b.outer, 10));
  // An entry bound to b that writer 1 holds: writer 0 hands its message over.
  enqueue(b.hop(), 0, 60);
  ASSERT_TRUE(b.wait(", 60, 0, 32, 1, 0, ")) << b.log();
  ConnEntry *e = nullptr;
  ASSERT_TRUE(relaytest::waitUntil([&] {
    int16_t writer = 0;
    e = linktest::findLocked(b.hop(), 0, &writer);
    return e && writer == -1;
  }));
  pthread_mutex_lock(&e->lock);
  e->writer = 1;
  pthread_mutex_unlock(&e->lock);
  auto framed = [](uint32_t len) {
    MsgbufDesc *d = nullptr;
    buildRMLHeader(len, 1, 0, "127.0.0.9:1", &d);
    std::string p(len, 'h');
    NBX_putBufStringL(p.data(), len, d);
    void *m = nullptr;
    uint32_t ml = 0;
    NBX_detachMsgbufDesc(d, &m, &ml);
    return std::make_pair(m, ml);
  };
  auto [m1, l1] = framed(71);
  char *cand = linktest::mp(b.hop()), *hop = linktest::mp(b.hop());
  ASSERT_EQ(HXL_connWriter(0, &m1, l1, &cand, &hop, 0), 0);
  EXPECT_EQ(m1, nullptr);
  EXPECT_TRUE(me.wait("Delegate msg to entry(" + std::to_string(e->index) + ")'s Writer(1)"));
  pthread_mutex_lock(&e->lock);
  e->writer = -1;
  pthread_mutex_unlock(&e->lock);
  auto [m2, l2] = framed(72);
  cand = linktest::mp(b.hop());
  hop = linktest::mp(b.hop());
  ASSERT_EQ(HXL_connWriter(1, &m2, l2, &cand, &hop, 0), 0);
  ASSERT_TRUE(b.wait(", 71, 0, 32, 1, 0, ")) << b.log();
  const std::string bl = b.log();
  EXPECT_LT(bl.find(", 72, 0, 32, 1, 0, "), bl.find(", 71, 0, 32, 1, 0, ")) << "the holder's own message first";
  // Another writer holds the connector role: a message to a new hop is parked.
  ASSERT_EQ(claimConnector(1), 1);
  Peer c;
  ASSERT_TRUE(c.wait("HXL Initialization Complete"));
  ASSERT_TRUE(zt::waitListening(c.outer, 10));
  auto [m3, l3] = framed(73);
  cand = linktest::mp(c.hop());
  hop = linktest::mp(c.hop());
  ASSERT_EQ(HXL_connWriter(0, &m3, l3, &cand, &hop, 0), 0);
  EXPECT_EQ(hop, nullptr);
  EXPECT_TRUE(me.wait("UNUSUAL: Put msg to ConnQueue: "));
  releaseConnector(1);
  enqueue(b.hop(), 0, 61);  // wakes a writer, which then takes the role and the parked message
  ASSERT_TRUE(c.wait(", 73, 0, 32, 1, 0, ")) << c.log();
  EXPECT_TRUE(me.wait("UNUSUAL: Got a msg from ConnQueue: "));
}

// A hop in front of a peer: the first connection it accepts stays silent
// (a TLS handshake on it times out), every later one is relayed byte for
// byte to the peer.
struct SilentFirstHop {
  int lfd = -1, port = 0, to = 0;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread t;
  std::vector<std::thread> pumps;
  explicit SilentFirstHop(int peerPort) : to(peerPort) {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(lfd, 8), 0);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &al);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      for (;;) {
        const int c = accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        if (accepted++ == 0) {
          pumps.emplace_back([this, c] {
            char b[4096];
            while (!stop && recv(c, b, sizeof b, 0) > 0) {
            }
            close(c);
          });
          continue;
        }
        const int u = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in pa{};
        pa.sin_family = AF_INET;
        pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        pa.sin_port = htons(static_cast<uint16_t>(to));
        if (connect(u, reinterpret_cast<sockaddr *>(&pa), sizeof pa) != 0) {
          close(u);
          close(c);
          continue;
        }
        pumps.emplace_back([this, c, u] {
          pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
          char b[16384];
          while (!stop && poll(p, 2, 200) >= 0) {
            bool end = false;
            for (int i = 0; i < 2 && !end; ++i) {
              if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
              const ssize_t n = recv(p[i].fd, b, sizeof b, 0);
              end = n <= 0 || send(p[1 - i].fd, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (end) break;
          }
          close(c);
          close(u);
        });
      }
    });
  }
  ~SilentFirstHop() {
    stop = true;
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    t.join();
    for (auto &p : pumps) p.join();
  }
  std::string hop() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(Writers, MessagesQueuedBehindAFailedConnectAreSentLater) {
  // Writer A binds an entry and connects at level 2; the peer stays silent,
  // so the handshake fails after 5 s. Writer B's message for the same hop,
  // queued on A's entry meanwhile, is parked again and goes out on the next
  // connection, which the hop relays to the real peer.
  Local &me = local();
  Peer b;
  ASSERT_TRUE(b.wait("HXL Initialization Complete"));
  ASSERT_TRUE(zt::waitListening(b.outer, 10));
  SilentFirstHop f(b.outer);
  enqueue(f.hop(), 2, 90);
  ASSERT_TRUE(relaytest::waitUntil([&] { return f.accepted.load() == 1; }, 5000));
  int16_t holder = -1;
  ConnEntry *e = linktest::findLocked(f.hop(), 2, &holder);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(holder, -1) << "the connecting writer holds the entry";
  const std::string delegated = "Delegate msg to entry(" + std::to_string(e->index) + ")'s Writer(" + std::to_string(holder) + ")";
  enqueue(f.hop(), 2, 91);
  ASSERT_TRUE(me.wait(delegated)) << me.log();
  ASSERT_TRUE(b.wait(", 91, 0, 32, 1, 2, ", 1, 20000)) << me.log();
  EXPECT_TRUE(me.wait("UNUSUAL: Park 1 msgs of entry " + std::to_string(e->index) + "'s WriteQueue on ConnQueue: "));
  EXPECT_EQ(me.log().find("UNEXPECTED: clean WriteQueue"), std::string::npos) << me.log();
  EXPECT_GE(f.accepted.load(), 2);
}

TEST(Writers, IdleCloserAndCloseAll) {
  Local &me = local();
  Peer b;
  ASSERT_TRUE(b.wait("HXL Initialization Complete"));
  ASSERT_TRUE(zt::waitListening(b.outer, 10));
  enqueue(b.hop(), 0, 80);
  ASSERT_TRUE(b.wait(", 80, 0, 32, 1, 0, ")) << b.log();
  // Unused for more than 3 s: closed at the next scan.
  ConnEntry *e = nullptr;
  ASSERT_TRUE(relaytest::waitUntil([&] { return (e = linktest::findLocked(b.hop(), 0)) != nullptr; }));
  const uint16_t idx = e->index;
  EXPECT_TRUE(relaytest::waitUntil([&] { return linktest::findLocked(b.hop(), 0) == nullptr; }, 9000));
  // The closer writes its line after it has let go of the entry.
  EXPECT_TRUE(me.wait("UNUSUAL: Close connection of entry " + std::to_string(idx) + " (2)")) << me.log();
  // Closing everything frees every entry.
  enqueue(b.hop(), 0, 81);
  ASSERT_TRUE(b.wait(", 81, 0, 32, 1, 0, ")) << b.log();
  ASSERT_EQ(HXL_closeAllConn(), 0);
  for (uint16_t i = 0; i < conn_table_size; ++i) {
    pthread_mutex_lock(&ConnTable[i].lock);
    EXPECT_EQ(ConnTable[i].hostID, nullptr) << i;
    EXPECT_EQ(ConnTable[i].conn, nullptr) << i;
    pthread_mutex_unlock(&ConnTable[i].lock);
  }
  enqueue(b.hop(), 0, 82);
  ASSERT_TRUE(b.wait(", 82, 0, 32, 1, 0, ")) << b.log();
}

// Eight writers, three daemons, hops direct and through tinyproxy and dante,
// more (hop, level) pairs than the table has entries: every message arrives
// once.
TEST(Writers, StressThroughProxiesWithAFullTable) {
  if (!zt::have("tinyproxy") || !zt::have("danted")) GTEST_SKIP() << "tinyproxy or dante-server missing (scripts/deps)";
  Local &me = local("WRITER_COUNT=8\nREADER_COUNT=2\nREADER_CONN_COUNT=2\nCLOSE_IDLE_CONN=0\n");
  zt::TempDir pdir;
  chmod(pdir.path.c_str(), 0777);
  int tp = 0, dp = 0;
  auto tiny = zt::listening(
      [&](int p) {
        zt::writeFile(pdir / "tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(p) +
                                                   "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" + (pdir / "tp.log") +
                                                   "\"\nLogLevel Connect\nMaxClients 50\nAllow 127.0.0.1\n");
        return std::make_unique<zt::Proc>(
            std::vector<std::string>{"timeout", "120", "tinyproxy", "-d", "-c", pdir / "tinyproxy.conf"});
      },
      &tp, pdir / "tp.log", 10, zt::kTinyproxyCannotListen);
  ASSERT_NE(tp, 0) << tiny->output();
  auto dante = zt::dante(pdir, "connect", &dp, 120);
  ASSERT_NE(dp, 0) << dante->output();
  // three daemons on three addresses: B on .2, C (through tinyproxy) on .3, D (through dante) on .1
  Peer b("127.0.0.2"), c("127.0.0.3"), d;
  for (Peer *p : {&b, &c, &d}) {
    ASSERT_TRUE(p->wait("HXL Initialization Complete"));
    ASSERT_TRUE(zt::waitListening(p->outer, 10));
  }
  struct Pair {
    std::string hop;
    uint16_t sec;
    Peer *to;
  } pairs[] = {
      {b.hop(), 0, &b},
      {b.hop(), 2, &b},
      {"127.0.0.1:" + std::to_string(tp) + "~" + c.hop(), 0, &c},
      {"127.0.0.1:" + std::to_string(tp) + "~" + c.hop(), 2, &c},
      {"127.0.0.1:" + std::to_string(dp) + "&" + d.hop(), 1, &d},
  };
  const int rounds = 30;
  int sent[3] = {0, 0, 0};
  for (int i = 0; i < rounds; ++i)
    for (int k = 0; k < 5; ++k) {
      enqueue(pairs[k].hop, pairs[k].sec, static_cast<uint32_t>(1000 + i * 10 + k));
      sent[pairs[k].to == &b ? 0 : pairs[k].to == &c ? 1 : 2]++;
    }
  Peer *peers[3] = {&b, &c, &d};
  for (int p = 0; p < 3; ++p)
    EXPECT_TRUE(peers[p]->wait("] Call HXL_route", sent[p], 60000))
        << p << ": " << zt::countOf(peers[p]->log(), "] Call HXL_route") << " of " << sent[p] << "\n"
        << me.log().substr(me.log().size() > 4000 ? me.log().size() - 4000 : 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(zt::countOf(peers[p]->log(), "] Call HXL_route"), sent[p]) << "duplicates";
  EXPECT_NE(me.log().find("UNUSUAL: Close connection of entry"), std::string::npos) << "entries were reclaimed";
  // the level-2 link to B's own address, its certificate naming it
  EXPECT_NE(me.log().find("UNUSUAL: Connect to " + b.hop() + " with security 2"), std::string::npos);
  for (int i = 0; i < rounds; ++i)
    for (int k = 0; k < 5; ++k)
      EXPECT_NE(pairs[k].to->log().find(", " + std::to_string(1000 + i * 10 + k) + ", 0, 32, 1, "), std::string::npos)
          << i << " " << k;
}

std::string probeBuild(const std::string &own, const std::string &dest, int len) {
  std::string out;
  const std::string cmd = relaytest::shq(std::string(std::getenv("KIVO_BIN")) + "/hxlprobe") + " build " + own + " " +
                          dest + " " + std::to_string(len) + " 0";
  FILE *f = popen(cmd.c_str(), "r");
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  pclose(f);
  return out;
}

int linkTo(int port, const std::string &first) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
  zt::sendAll(fd, "SOCKET HEADER\r\n\r\n" + first);
  return fd;
}

// The reader is held before its next wait (its watch set locked) while
// things become ready, so that they meet it at one wake-up.
struct Stall {
  explicit Stall(const Local &me) : me(me) {
    pthread_mutex_lock(&readerConnSets[0].lock);
    const int n = zt::countOf(me.log(), "[Reader(0)] UNUSUAL: got a notification");
    notifyReader(0);
    relaytest::waitUntil([&] { return zt::countOf(me.log(), "[Reader(0)] UNUSUAL: got a notification") > n; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void release() { pthread_mutex_unlock(&readerConnSets[0].lock); }
  const Local &me;
};

// Lines of the log from the given text on.
std::string after(const std::string &log, size_t from) { return from < log.size() ? log.substr(from) : ""; }

TEST(Readers, NewConnectionsFirstAndAMovingScanStart) {
  Local &me = local("READER_COUNT=1\nREADER_CONN_COUNT=2\nCLOSE_IDLE_CONN=0\n");
  // Addressed to this daemon: nothing is forwarded, no writer takes an entry of the block.
  const std::string own = "127.0.0.1:" + std::to_string(me.outer);
  const std::string m1 = probeBuild("127.0.0.1:7001", own, 10), m2 = probeBuild("127.0.0.1:7002", own, 10);
  int c1 = linkTo(me.outer, m1);
  ASSERT_GE(c1, 0);
  ASSERT_TRUE(me.wait("[Reader(0) NewConn] RemoteAddr=127.0.0.1:7001"));
  // A new connection and data on a bound one at the same wake-up: the cycle
  // binds the new one; the other is read in the next cycle.
  size_t mark = me.log().size();
  {
    Stall st(me);
    zt::sendAll(c1, m1);
    int c2 = linkTo(me.outer, m2);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(me.wait("to reader 0", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mark = me.log().size();
    st.release();
    ASSERT_TRUE(relaytest::waitUntil([&] {
      return after(me.log(), mark).find("receive from 127.0.0.1:7001") != std::string::npos;
    }));
    const std::string tail = after(me.log(), mark);
    const size_t jump = tail.find("[Reader(0)] jump to receive new conn");
    const size_t bound = tail.find("[EndAt Reader(0) NewConn]");
    const size_t read1 = tail.find("[BeginAt Reader(0)] receive from 127.0.0.1:7001");
    ASSERT_NE(jump, std::string::npos) << tail;
    EXPECT_LT(jump, bound) << tail;
    EXPECT_LT(bound, read1) << tail;
    // The scan start moves one entry on each scanning cycle: with two ready
    // entries in a block of two, the one read first alternates.
    std::vector<bool> firstIsOne;
    for (int round = 0; round < 4; ++round) {
      Stall again(me);
      zt::sendAll(c1, m1);
      zt::sendAll(c2, m2);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      mark = me.log().size();
      again.release();
      ASSERT_TRUE(relaytest::waitUntil([&] {
        const std::string t = after(me.log(), mark);
        return t.find("receive from 127.0.0.1:7001") != std::string::npos &&
               t.find("receive from 127.0.0.1:7002") != std::string::npos;
      }));
      const std::string t = after(me.log(), mark);
      firstIsOne.push_back(t.find("receive from 127.0.0.1:7001") < t.find("receive from 127.0.0.1:7002"));
    }
    EXPECT_NE(firstIsOne[0], firstIsOne[1]);
    EXPECT_NE(firstIsOne[1], firstIsOne[2]);
    EXPECT_NE(firstIsOne[2], firstIsOne[3]);
    close(c2);
  }
  close(c1);
}

}  // namespace
