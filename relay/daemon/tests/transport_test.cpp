// The transport of real hxl processes: start-up settings, the accept
// thread's handling of bad peers, readers and their link checks.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "link_test_util.h"
#include "nbx/nbx_codec.h"

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// A TCP connection to port on this host; -1 when it is not made.
int dialLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in sa = loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return fd;
  close(fd);
  return -1;
}

using relaytest::shq;

std::string bin(const std::string &name) { return std::string(std::getenv("KIVO_BIN")) + "/" + name; }

// A daemon directory: NBX.cfg with free ports, logs switched on.
struct Node {
  relaytest::CfgDir dir;
  int outer = zt::freePort(), inner = zt::freePort();
  std::string ip, extra;
  std::unique_ptr<relaytest::Daemon> daemon;
  explicit Node(const std::string &more = "", const std::string &address = "127.0.0.1") : ip(address), extra(more) {
    dir.set(cfg(extra));
  }
  std::string hostId() const { return ip + ":" + std::to_string(outer); }
  std::string cfg(const std::string &extra) const {
    return "InnerPort=" + std::to_string(inner) + "\nHostID=" + hostId() +
           "\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\nOuterPort=" + std::to_string(outer) +
           "\nDebugLogPath=" + dir.path + "\nHXL_LogInfo=1\nHXL_LogWarning=1\n" + extra;
  }
  std::string infoLog() const {
    char name[64];
    addCurrentDateToFilename(name, sizeof name, "HXL_info.log");
    return relaytest::readFile(dir / name);
  }
  // Its daemon started, and listening itself on both ports. One that ended
  // first (a port taken) starts again on new ports, with new logs.
  bool start() {
    daemon = relaytest::startDaemon(
        dir,
        [&](pid_t pid) {
          return zt::countOf(infoLog(), "HXL Initialization Complete") > 0 && relaytest::listenerFd(pid, outer) >= 0 &&
                 relaytest::listenerFd(pid, inner) >= 0;
        },
        [&] {
          char name[64];
          addCurrentDateToFilename(name, sizeof name, "HXL_info.log");
          std::filesystem::remove(dir / name);
          std::filesystem::remove(dir / "HXL_warning.log");
          outer = zt::freePort();
          inner = zt::freePort();
          dir.set(cfg(extra));
        });
    return daemon != nullptr;
  }
  std::string warnLog() const { return relaytest::readFile(dir / "HXL_warning.log"); }
  bool waitInfo(const std::string &text, int ms = 10000, int count = 1) const {
    return relaytest::waitUntil([&] { return zt::countOf(infoLog(), text) >= count; }, ms);
  }
};

std::string tlsKeys(const std::string &cert, const std::string &key) {
  char kv[2048];
  EXPECT_EQ(MR_composeSSLPrivateKey(zt::certs(key).c_str(), "", kv, sizeof kv), 0);
  return "SSLCertificate=" + zt::certs(cert) + "\nSSLPrivateKey=" + kv + "\nSSLCACertificate=" + zt::certs("ca.pem") +
         "\n";
}

std::string run(const std::string &cmd) {
  std::string out;
  FILE *f = popen((cmd + " 2>&1").c_str(), "r");
  char b[512];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  pclose(f);
  return out;
}

// hxlprobe send from a sender directory of its own.
std::string send(const Node &from, int sec, const Node &to, const std::string &dest, int len, int count = 1) {
  // The probe's last line is its result; what comes before is the TLS set-up's report.
  std::string out = run("env NBX_CFG_PATH=" + shq(from.dir.path) + " NBX_CFG_HINT_FILE=" + shq(from.dir.path + "/hint") +
                        " timeout 30 " + shq(bin("hxlprobe")) + " send " + std::to_string(sec) + " " + to.hostId() +
                        " " + dest + " " + std::to_string(len) + " " + std::to_string(count));
  const size_t cut = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return cut == std::string::npos || cut + 1 >= out.size() ? out : out.substr(cut + 1);
}

TEST(TransportStart, Settings) {
  struct Case {
    std::string extra;
    int status;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"", -1,
       {"readers 8, writers 4, buckets 32, entries per reader 16, connect timeout 20, MAX_IDLE_TIME 300, idle closer off"},
       {"Idle-connection closer started"}},
      {"READER_COUNT=3\nWRITER_COUNT=2\n", -1,
       {"Reader thread 0 started", "Reader thread 2 started", "Writer thread 1 started"},
       {"Reader thread 3 started", "Writer thread 2 started"}},
      {"MAX_IDLE_TIME=-5\n", -1, {"MAX_IDLE_TIME 300"}, {}},
      {"MAX_IDLE_TIME=0\n", -1, {"MAX_IDLE_TIME 300"}, {}},
      {"CLOSE_IDLE_CONN=1\n", -1, {"Idle-connection closer started", "idle closer on"}, {}},
      {"CLOSE_IDLE_CONN=yes\n", 1, {"CLOSE_IDLE_CONN error\n"}, {}},
      {"READER_COUNT=-1\n", 1, {"READER_COUNT error\n"}, {}},
      {"READER_COUNT=4096\nREADER_CONN_COUNT=16\n", 1, {"READER_CONN_COUNT error\n"}, {}},
      {"WRITER_COUNT=70000\n", 1, {"WRITER_COUNT error\n"}, {}},
  };
  for (const Case &c : cases) {
    Node n(c.extra);
    if (c.status >= 0) {
      const auto r = relaytest::runDaemon(n.dir);
      EXPECT_EQ(r.status, c.status) << c.extra;
      for (auto &w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << c.extra << ": " << r.out;
      continue;
    }
    ASSERT_TRUE(n.start()) << c.extra << n.infoLog();
    for (auto &w : c.want) n.waitInfo(w, 3000);
    const std::string log = n.infoLog();
    for (auto &w : c.want) EXPECT_NE(log.find(w), std::string::npos) << c.extra << ": " << w;
    for (auto &w : c.absent) EXPECT_EQ(log.find(w), std::string::npos) << c.extra << ": " << w;
  }
  // OuterPort 0: the transport does not start.
  Node z;
  std::string zc = z.cfg("");
  zc.replace(zc.find("OuterPort=" + std::to_string(z.outer)), 10 + std::to_string(z.outer).size(), "OuterPort=0");
  z.dir.set(zc);
  const auto r = relaytest::runDaemon(z.dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Fail to initiate Resource Management Layer\n"), std::string::npos) << r.out;
}

// A port chosen free but bound by another socket before the daemon binds it:
// that daemon ends, and the start goes on with one on new ports.
TEST(TransportStart, APortTakenBeforeTheDaemonBindsItIsReplaced) {
  for (bool innerTaken : {true, false}) {
    Node a;
    Node s;
    const kivotest::DeadPort taken;  // the other socket's
    (innerTaken ? a.inner : a.outer) = taken.port();
    a.dir.set(a.cfg(a.extra));
    EXPECT_TRUE(a.start()) << innerTaken << a.infoLog() << a.warnLog();
    EXPECT_NE(innerTaken ? a.inner : a.outer, taken.port());
    EXPECT_EQ(send(s, 0, a, a.hostId(), 20), "0\n") << innerTaken;
  }
}

// Without TLS files: the line is printed, plain links work, TLS links are refused.
TEST(TransportStart, PlainOnlyWithoutTlsFiles) {
  Node a;
  Node s;
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  EXPECT_EQ(send(s, 0, a, a.hostId(), 20), "0\n");
  ASSERT_TRUE(a.waitInfo("NORMAL: RML header(", 5000, 2));
  s.dir.set(s.cfg(tlsKeys("client.pem", "client.key")));
  EXPECT_NE(send(s, 2, a, a.hostId(), 20), "0\n");
  EXPECT_NE(send(s, 1, a, a.hostId(), 20), "0\n");
  EXPECT_EQ(zt::countOf(a.infoLog(), "NORMAL: RML header("), 2);
  EXPECT_TRUE(a.daemon->alive());
}

TEST(TransportLinks, LevelsAndProof) {
  Node a(tlsKeys("server.pem", "server.key"));
  Node s(tlsKeys("server.pem", "server.key"));
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  for (int sec = 0; sec <= 5; ++sec) {
    EXPECT_EQ(send(s, sec, a, a.hostId(), 30, 2), "0\n") << sec;
    // The header's level is kept; the link's level is the entry's.
    ASSERT_TRUE(a.waitInfo(", 32, 1, " + std::to_string(sec) + ", ", 5000, 3)) << sec;
  }
  // The link levels the entries recorded: 0, 1 and 2, each twice.
  std::istringstream lines(a.infoLog());
  std::string line;
  int levels[3] = {0, 0, 0};
  while (std::getline(lines, line))
    if (line.find("UNUSUAL: Recv a message header (entry: ") != std::string::npos)
      for (int l = 0; l < 3; ++l)
        if (line.find(", " + std::to_string(l) + ", " + s.hostId() + ")") != std::string::npos) ++levels[l];
  EXPECT_EQ(levels[0], 2);
  EXPECT_EQ(levels[1], 2);
  EXPECT_EQ(levels[2], 2);
}

// A level-2 message on a plain link after a level-0 one: dropped with the
// warning, the connection stays and carries the next message.
TEST(TransportLinks, LevelMismatchOnAnOpenLink) {
  Node a;
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  auto build = [&](int sec) {
    return run(shq(bin("hxlprobe")) + " build 127.0.0.1:7000 " + a.hostId() + " 8 " + std::to_string(sec));
  };
  const std::string stream = "SOCKET HEADER\r\n\r\n" + build(0) + build(2) + build(3);
  int fd = dialLoopback(a.outer);
  ASSERT_GE(fd, 0);
  zt::sendAll(fd, stream);
  ASSERT_TRUE(a.waitInfo("[Reader(0)] Call HXL_route", 5000, 2));
  EXPECT_TRUE(relaytest::waitUntil([&] { return a.warnLog().find("RML reader: security level mismatch") != std::string::npos; }));
  EXPECT_EQ(a.infoLog().find("ret=-103"), std::string::npos) << "the connection stays";
  close(fd);
}

TEST(TransportAccept, BadPeersCostOnlyTheirConnection) {
  if (!zt::have("socat")) GTEST_SKIP() << "socat is not installed (scripts/deps.d/relay.list)";
  Node a;
  Node s;
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  // A silent peer, an HTTP header and junk from socat, one after the other.
  int silent = dialLoopback(a.outer);
  ASSERT_GE(silent, 0);
  const auto t0 = std::chrono::steady_clock::now();
  char b;
  EXPECT_EQ(recv(silent, &b, 1, 0), 0) << "closed by the daemon";
  const double waited = zt::secondsSince(t0);
  EXPECT_GT(waited, 4.0);
  EXPECT_LT(waited, 8.0);
  close(silent);
  const std::string port = std::to_string(a.outer);
  run("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 10 socat -t 6 - TCP:127.0.0.1:" + port);
  run("head -c 300 /dev/urandom | timeout 10 socat -t 6 - TCP:127.0.0.1:" + port);
  EXPECT_EQ(send(s, 0, a, a.hostId(), 20), "0\n");
  ASSERT_TRUE(a.waitInfo("NORMAL: RML header(", 5000, 2));
  const std::string log = a.infoLog();
  EXPECT_EQ(log.find("Close handle for accepting"), std::string::npos) << "the listener is kept";
  EXPECT_GE(zt::countOf(log, "UNUSUAL: Close newly accepted connection"), 3);
}

// The daemon's descriptor numbers: the listener on `port` and the lowest free one.
bool listenerAndLowestFree(pid_t pid, int port, int *listener, int *lowestFree) {
  *listener = relaytest::listenerFd(pid, port);
  std::set<int> used;
  for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.insert(std::atoi(e.path().filename().c_str()));
  *lowestFree = 0;
  while (used.count(*lowestFree)) ++*lowestFree;
  return *listener >= 0;
}

TEST(TransportAccept, ListenerOpenedAgainAfterAcceptFails) {
  // Out of descriptors (a limit at or below the listener's number): accepting
  // fails, the listener is closed and cannot be opened again, so the thread
  // retries every second; once descriptors are back a peer gets through.
  Node a;
  Node s;
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  EXPECT_EQ(send(s, 0, a, a.hostId(), 20), "0\n");
  ASSERT_TRUE(a.waitInfo("NORMAL: RML header(", 5000, 1));
  int listener = -1, lowest = 0;
  ASSERT_TRUE(listenerAndLowestFree(a.daemon->pid, a.outer, &listener, &lowest));
  rlimit old{};
  ASSERT_EQ(prlimit(a.daemon->pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(std::min(listener, lowest));
  ASSERT_EQ(prlimit(a.daemon->pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  const int c = dialLoopback(a.outer);
  EXPECT_GE(c, 0);
  EXPECT_TRUE(a.waitInfo("UNUSUAL: Close handle for accepting", 5000)) << a.infoLog();
  EXPECT_TRUE(a.waitInfo("UNUSUAL: Fail to initiate handle for accepting", 5000, 2)) << "retried each second";
  close(c);
  ASSERT_EQ(prlimit(a.daemon->pid, RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(a.waitInfo("UNUSUAL: Initiate handle for accepting", 5000));
  EXPECT_TRUE(zt::waitListening(a.outer, 5));
  EXPECT_EQ(send(s, 0, a, a.hostId(), 21), "0\n");
  EXPECT_TRUE(a.waitInfo("NORMAL: RML header(", 5000, 2));
  EXPECT_TRUE(a.daemon->alive());
}

TEST(TransportAccept, StandaloneClosesSilently) {
  Node a("StandaloneNBX=1\n");
  Node s;
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  int fd = dialLoopback(a.outer);
  ASSERT_GE(fd, 0);
  zt::sendAll(fd, "SOCKET HEADER\r\n\r\n" + run(shq(bin("hxlprobe")) + " build 127.0.0.1:7000 " + a.hostId() + " 8 0"));
  char b;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LE(recv(fd, &b, 1, 0), 0) << "closed at once";
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a.infoLog().find("RML header"), std::string::npos);
  EXPECT_EQ(a.infoLog().find("Pass connection"), std::string::npos);
  EXPECT_EQ(a.infoLog().find("Close newly accepted"), std::string::npos);
}

TEST(TransportAccept, ReadersInTurn) {
  Node a;
  Node s;
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  // Addressed to a itself: routing hands them up, so no onward link takes a reader.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(send(s, 0, a, a.hostId(), 10), "0\n");
  ASSERT_TRUE(a.waitInfo("UNUSUAL: Pass connection from", 5000, 9));
  const std::string log = a.infoLog();
  for (int r = 0; r < 8; ++r) EXPECT_GE(zt::countOf(log, " to reader " + std::to_string(r) + ","), 1) << r;
  EXPECT_EQ(zt::countOf(log, " to reader 0,"), 2) << log;
  // An entry without host id is never logged with an empty name.
  EXPECT_EQ(log.find("RemoteAddr=,"), std::string::npos);
}

// A full block: the least recently used entry is reclaimed and its old
// connection closed.
TEST(TransportReaders, FullBlockReclaimsTheOldest) {
  Node a("READER_COUNT=1\nREADER_CONN_COUNT=2\n");
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    int fd = dialLoopback(a.outer);
    ASSERT_GE(fd, 0);
    const std::string m =
        run(shq(bin("hxlprobe")) + " build 127.0.0.1:" + std::to_string(7000 + i) + " " + a.hostId() + " 8 0");
    zt::sendAll(fd, "SOCKET HEADER\r\n\r\n" + m);
    ASSERT_TRUE(a.waitInfo("[Reader(0)] Call HXL_route", 5000, i + 1));
    fds.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The first connection's entry was the oldest: it is closed.
  char b;
  timeval tv{5, 0};
  setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(recv(fds[0], &b, 1, 0), 0);
  EXPECT_NE(a.infoLog().find("UNUSUAL: Close connection of entry 0"), std::string::npos) << a.infoLog();
  for (int fd : fds) close(fd);
}

}  // namespace

namespace {

// The datagram reader of a running daemon: a good datagram is read and
// handed on, a short one and a level-2 one are dropped, the reader goes on.
TEST(TransportDatagrams, ReaderInTheDaemon) {
  Node a;
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  auto build = [&](int sec) {
    return run(shq(bin("hxlprobe")) + " build 127.0.0.1:7000 " + a.hostId() + " 8 " + std::to_string(sec) + " 2");
  };
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = loopback(a.outer);
  for (const std::string &g : {std::string("\0\x10", 2), build(2), build(0)})
    sendto(s, g.data(), g.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  close(s);
  ASSERT_TRUE(a.waitInfo("[UDPReader(-3)] Call HXL_route")) << a.infoLog();
  EXPECT_EQ(zt::countOf(a.infoLog(), "[UDPReader(-3)] Call HXL_route"), 1);
  EXPECT_EQ(zt::countOf(a.infoLog(), "NORMAL: Recv a UDP message from 127.0.0.1:"), 2);
  EXPECT_TRUE(relaytest::waitUntil([&] { return a.warnLog().find("security level mismatch") != std::string::npos; }));
}

}  // namespace

namespace {

// Lines of a log holding every one of the texts.
int linesWith(const std::string &log, const std::vector<std::string> &texts) {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    bool all = true;
    for (auto &t : texts) all = all && line.find(t) != std::string::npos;
    n += all;
  }
  return n;
}

// Two daemons relay the probe's messages to each other at every level, each
// on the link its level asks for; the forwarded header has one TTL less and
// the forwarding daemon as its source.
TEST(TransportLinks, BetweenDaemonsBothWays) {
  Node a(tlsKeys("server.pem", "server.key"));
  Node b(tlsKeys("server.pem", "server.key"));
  Node s(tlsKeys("server.pem", "server.key"));
  ASSERT_TRUE(a.start()) << a.infoLog() << a.warnLog();
  ASSERT_TRUE(b.start()) << b.infoLog() << b.warnLog();
  for (int sec = 0; sec <= 5; ++sec) {
    for (auto [from, to] : {std::pair<Node *, Node *>{&a, &b}, {&b, &a}}) {
      EXPECT_EQ(send(s, sec, *from, to->hostId(), 20 + sec), "0\n") << sec;
      // The relayed header: the probe's payload length, TTL 31, the level kept,
      // the forwarding daemon as source.
      const std::vector<std::string> w = {"NORMAL: RML header(",
                                          ", " + std::to_string(20 + sec) + ", 0, 31, 1, " + std::to_string(sec) + ", ",
                                          ", " + to->hostId() + ", " + from->hostId() + ")"};
      Node *dest = to;  // clang before 16 cannot capture a structured binding
      EXPECT_TRUE(relaytest::waitUntil([&] { return linesWith(dest->infoLog(), w) >= 1; }, 10000))
          << sec << "\n" << from->infoLog().substr(from->infoLog().size() > 3000 ? from->infoLog().size() - 3000 : 0);
      // A level-2 link that a's certificate proved is found by b's writers:
      // b answers over it instead of connecting.
      const bool reuses = sec == 2 && from == &b;
      if (sec < 3) {
        EXPECT_EQ(linesWith(from->infoLog(), {"UNUSUAL: Connect to " + to->hostId() + " with security " +
                                                  std::to_string(sec)}),
                  reuses ? 0 : 1)
            << sec;
      }
    }
  }
  // Levels 3 to 5 reuse the links of 0 to 2: links 0 and 1 once each way,
  // link 2 once, from a to b.
  for (Node *n : {&a, &b}) {
    const std::string other = (n == &a ? b : a).hostId();
    for (int l = 0; l < 3; ++l)
      EXPECT_EQ(linesWith(n->infoLog(), {"UNUSUAL: Recv a message header (entry: ", ", " + std::to_string(l) + ", " +
                                                                                     other + ")"}),
                l == 2 && n == &a ? 0 : 1)
          << l;
  }
}

}  // namespace
