// Throughput of the daemon's transport beside a plain TCP stream (iperf3)
// over the same loopback as the ceiling. First the link alone: the probe
// (the sending side's link code) sends framed messages to a running hxl,
// plain and over mutual TLS, addressed to that daemon. Then the whole road
// through two daemons: a local program on A sends one-way messages to a
// local program on B (A's end-to-end layer, window and link, B's reader,
// reassembly and dispatch), timed until the last one has arrived at B's
// program; level 2 is measured both ways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>

#include "nbx/nbx_codec.h"

namespace {

std::string sh(const std::string &cmd) {
  std::string out;
  FILE *f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char b[512];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  pclose(f);
  return out;
}

int freePort(int from) {
  for (int p = from; p < from + 500; ++p)
    if (sh("ss -ltnu | grep -c ':" + std::to_string(p) + " '").rfind("0", 0) == 0) return p;
  return from;
}

double timed(const std::string &cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  sh(cmd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void put16(std::string *o, uint16_t v) {
  o->push_back(static_cast<char>(v >> 8));
  o->push_back(static_cast<char>(v));
}
void put32(std::string *o, uint32_t v) {
  put16(o, static_cast<uint16_t>(v >> 16));
  put16(o, static_cast<uint16_t>(v));
}

bool writeAll(int fd, const char *p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, char *p, size_t n) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool readFrame(int fd, std::string *body) {
  unsigned char len[4];
  if (!readAll(fd, reinterpret_cast<char *>(len), 4)) return false;
  body->resize((uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3]);
  return body->empty() || readAll(fd, &(*body)[0], body->size());
}

// A local program of a daemon: admitted by the handshake, with its token.
struct Local {
  int fd = -1;
  std::string token;
  bool open(int port, int32_t pid) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0; ++i) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char hello[7];
    if (!writeAll(fd, "NBXSDK", 7) || !readAll(fd, hello, 7)) return false;
    std::string body;
    put16(&body, 101);
    put16(&body, 2);
    body.append("NBXSDK", 7);
    put32(&body, static_cast<uint32_t>(pid));
    std::string f;
    put32(&f, static_cast<uint32_t>(body.size()));
    f += body;
    std::string r;
    if (!writeAll(fd, f.data(), f.size()) || !readFrame(fd, &r)) return false;
    // type, version, the daemon's word, status, then the token text
    const size_t word = r.find('\0', 4);
    if (word == std::string::npos || word + 3 > r.size()) return false;
    const size_t end = r.find('\0', word + 3);
    token = r.substr(word + 3, end == std::string::npos ? std::string::npos : end - word - 3);
    return !token.empty();
  }
  // One-way message frame to dest at the given level.
  std::string oneway(const std::string &dest, uint16_t security, size_t len) const {
    std::string h;
    put16(&h, 0);
    put16(&h, 1);
    h += dest;
    h.push_back(0);
    h += token;
    h.push_back(0);
    put16(&h, 0);
    put16(&h, security);
    put16(&h, 2);
    h[0] = static_cast<char>(h.size() >> 8);
    h[1] = static_cast<char>(h.size());
    put16(&h, 900);
    put16(&h, 1);
    h.append(len, 'x');
    std::string f;
    put32(&f, static_cast<uint32_t>(h.size()));
    return f + h;
  }
};

// Seconds from the first send on A's program to the count-th arrival at B's
// program; negative when they do not all arrive within the bound.
double road(int innerFrom, int innerTo, const std::string &destHost, uint16_t security, size_t len, int count) {
  Local from, to;
  if (!from.open(innerFrom, 5101) || !to.open(innerTo, 5102)) return -1;
  // the receiving program's token under the host id of its daemon
  const std::string dest = to.token.substr(0, 20) + destHost;
  const std::string frame = from.oneway(dest, security, len);
  std::atomic<int> got{0};
  std::thread sink([&] {
    std::string body;
    while (got < count && readFrame(to.fd, &body)) ++got;
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    if (!writeAll(from.fd, frame.data(), frame.size())) break;
  const auto bound = t0 + std::chrono::seconds(120);
  while (got < count && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const bool all = got >= count;
  ::shutdown(to.fd, SHUT_RDWR);
  sink.join();
  ::close(from.fd);
  ::close(to.fd);
  return all ? t : -1;
}

pid_t startDaemon(const std::string &binDir, const std::string &dir) {
  const pid_t d = fork();
  if (d == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("NBX_CFG_PATH", dir.c_str(), 1);
    setenv("NBX_CFG_HINT_FILE", (dir + "/hint").c_str(), 1);
    freopen("/dev/null", "w", stdout);
    execl((binDir + "/hxl").c_str(), "hxl", static_cast<char *>(nullptr));
    _exit(127);
  }
  return d;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string binDir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::string dir = std::filesystem::temp_directory_path().string() + "/relaybench.XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  sh("sh " + std::string(RELAY_BENCH_CERTS_SCRIPT) + " " + dir + "/certs");
  char kv[2048];
  MR_composeSSLPrivateKey((dir + "/certs/server.key").c_str(), "", kv, sizeof kv);
  const std::string tls = "SSLCertificate=" + dir + "/certs/server.pem\nSSLPrivateKey=" + kv +
                          "\nSSLCACertificate=" + dir + "/certs/ca.pem\n";
  const int outer = freePort(46100), inner = freePort(46700);
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_directories(dir + "/s");
  std::ofstream(dir + "/a/NBX.cfg") << "InnerPort=" << inner << "\nHostID=127.0.0.1:" << outer
                                    << "\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\nOuterPort=" << outer << "\n"
                                    << tls;
  std::ofstream(dir + "/s/NBX.cfg") << "HostID=127.0.0.1:" << outer + 1 << "\nOuterPort=" << outer + 1 << "\n"
                                    << tls;
  const pid_t d = startDaemon(binDir, dir + "/a");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string env = "env NBX_CFG_PATH=" + dir + "/s NBX_CFG_HINT_FILE=" + dir + "/s/hint ";
  auto probe = [&](int sec, int len, int count) {
    return timed(env + binDir + "/hxlprobe send " + std::to_string(sec) + " 127.0.0.1:" + std::to_string(outer) +
                 " 127.0.0.1:" + std::to_string(outer) + " " + std::to_string(len) + " " + std::to_string(count));
  };
  const int small = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int big = 100;
  const double tSmall = probe(0, 100, small);
  const double t0 = probe(0, 1 << 20, big);
  const double t2 = probe(2, 1 << 20, big);
  // The ceiling: the same bytes as one plain TCP stream (iperf3).
  const int sp = freePort(47100);
  const pid_t sink = fork();
  if (sink == 0) {
    freopen("/dev/null", "w", stdout);
    execlp("iperf3", "iperf3", "-s", "-1", "-p", std::to_string(sp).c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string j = sh("iperf3 -J -c 127.0.0.1 -p " + std::to_string(sp) + " -n " + std::to_string(big) + "M");
  waitpid(sink, nullptr, 0);
  double bps = 0;
  const size_t at = j.find("\"sum_received\"");
  if (at != std::string::npos) {
    const size_t k = j.find("\"bits_per_second\":", at);
    if (k != std::string::npos) bps = std::atof(j.c_str() + k + 18);
  }

  // Through two daemons: B beside A, a local program on each.
  const int outerB = freePort(outer + 2), innerB = freePort(inner + 1);
  std::filesystem::create_directories(dir + "/b");
  std::ofstream(dir + "/b/NBX.cfg") << "InnerPort=" << innerB << "\nHostID=127.0.0.1:" << outerB
                                    << "\nGUID=00112233-4455-6677-8899-AABBCCDDEE0B\nOuterPort=" << outerB << "\n"
                                    << tls;
  const pid_t db = startDaemon(binDir, dir + "/b");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string hostA = "127.0.0.1:" + std::to_string(outer), hostB = "127.0.0.1:" + std::to_string(outerB);
  const int roadSmall = small / 10, roadBig = 50;
  const double rSmall = road(inner, innerB, hostB, 0, 100, roadSmall);
  const double r0 = road(inner, innerB, hostB, 0, 1 << 20, roadBig);
  const double r2 = road(inner, innerB, hostB, 2, 1 << 20, roadBig);
  const double r2back = road(innerB, inner, hostA, 2, 1 << 20, roadBig);
  kill(db, SIGKILL);
  waitpid(db, nullptr, 0);
  kill(d, SIGKILL);
  waitpid(d, nullptr, 0);
  const double ceiling = bps / 8 / (1 << 20);  // MB/s
  const double msgs = small / tSmall;
  const double mb0 = big / t0, mb2 = big / t2;
  std::printf("100-byte messages, level 0: ours %.0f msg/s (%.1f MB/s), target 20000 msg/s, ratio to the TCP ceiling %.3f\n",
              msgs, msgs * 148 / 1e6, msgs * 148 / 1e6 / ceiling);
  std::printf("1 MB messages, level 0: ours %.0f MB/s, target 50 MB/s, TCP ceiling %.0f MB/s, ratio %.2f\n", mb0,
              ceiling, mb0 / ceiling);
  std::printf("1 MB messages, level 2: ours %.0f MB/s, level 0 %.0f MB/s, ratio %.2f (target at least 0.5)\n", mb2,
              mb0, mb2 / mb0);
  auto rate = [](double t, double n) { return t > 0 ? n / t : 0.0; };
  const double m2 = rate(rSmall, roadSmall), q0 = rate(r0, roadBig), q2 = rate(r2, roadBig),
               q2b = rate(r2back, roadBig);
  std::printf("two daemons, program to program, 100-byte messages, level 0: ours %.0f msg/s, target 20000 msg/s%s\n",
              m2, rSmall < 0 ? " (not all arrived)" : "");
  std::printf("two daemons, 1 MB messages, level 0: ours %.0f MB/s, target 50 MB/s, TCP ceiling %.0f MB/s, ratio %.2f%s\n",
              q0, ceiling, ceiling > 0 ? q0 / ceiling : 0.0, r0 < 0 ? " (not all arrived)" : "");
  std::printf("two daemons, 1 MB messages, level 2: A to B %.0f MB/s, B to A %.0f MB/s, ratio to level 0 %.2f and %.2f "
              "(target at least 0.5)%s\n",
              q2, q2b, q0 > 0 ? q2 / q0 : 0.0, q0 > 0 ? q2b / q0 : 0.0, r2 < 0 || r2back < 0 ? " (not all arrived)" : "");
  std::filesystem::remove_all(dir);
  return 0;
}
