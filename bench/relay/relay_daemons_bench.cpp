// Link throughput of the daemon's transport: the probe (the sending side's
// link code) sends framed messages to a running hxl over loopback, plain and
// over mutual TLS, beside a plain TCP stream (iperf3) as the ceiling. One
// hop: the messages are addressed to the receiving daemon, which reads,
// checks and routes them to itself.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  const pid_t d = fork();
  if (d == 0) {
    if (chdir((dir + "/a").c_str()) != 0) _exit(127);
    setenv("NBX_CFG_PATH", (dir + "/a").c_str(), 1);
    setenv("NBX_CFG_HINT_FILE", (dir + "/a/hint").c_str(), 1);
    freopen("/dev/null", "w", stdout);
    execl((binDir + "/hxl").c_str(), "hxl", static_cast<char *>(nullptr));
    _exit(127);
  }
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
  std::filesystem::remove_all(dir);
  return 0;
}
