// Local client round trips through one running hxl: 8 pairs of clients (raw
// frames over the local protocol), each asking its partner with 1 KB
// requests that the partner answers with 1 KB replies; beside it the same
// frames bounced off a socat echo on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "local_frames.h"

namespace {

using namespace localframes;
using Clock = std::chrono::steady_clock;

struct Result {
  double perSecond = 0, medianMs = 0;
  bool ok = false;
};

Result summarise(std::vector<std::vector<double>> &lat, double seconds) {
  std::vector<double> all;
  for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
  Result r;
  if (all.empty() || seconds <= 0) return r;
  std::sort(all.begin(), all.end());
  r.perSecond = all.size() / seconds;
  r.medianMs = all[all.size() / 2] * 1000;
  r.ok = true;
  return r;
}

Result throughDaemon(int port, int pairs, int rounds) {
  struct Pair {
    int x = -1, y = -1;
    std::string tx, ty;
  };
  std::vector<Pair> ps(static_cast<size_t>(pairs));
  for (int i = 0; i < pairs; ++i) {
    Pair &p = ps[static_cast<size_t>(i)];
    p.x = dial(port);
    p.y = dial(port);
    p.tx = admit(p.x, 3000 + 2 * i);
    p.ty = admit(p.y, 3001 + 2 * i);
    if (p.tx.empty() || p.ty.empty()) return {};
  }
  const std::string payload(1024, 'q');
  std::vector<std::vector<double>> lat(static_cast<size_t>(pairs));
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    Pair &p = ps[static_cast<size_t>(i)];
    // Y answers each request with a reply carrying its handle.
    ts.emplace_back([&p, &payload, rounds, &failed] {
      std::string req;
      for (int k = 0; k < rounds; ++k) {
        if (!readFrame(p.y, &req)) {
          failed = true;
          return;
        }
        const uint32_t hl = (uint32_t(uint8_t(req[0])) << 8) | uint8_t(req[1]);
        const std::string handle = req.substr(hl + 4, 14);
        std::string rep = message(p.tx, p.ty, 57, 0, 0, 1, 0, 0, payload);
        rep.replace(4 + hl + 4, 14, handle);  // the same header length both ways
        if (!writeAll(p.y, rep)) {
          failed = true;
          return;
        }
      }
    });
    ts.emplace_back([&p, &payload, rounds, i, &lat, &failed] {
      std::string rep;
      auto &mine = lat[static_cast<size_t>(i)];
      for (int k = 0; k < rounds; ++k) {
        const auto s = Clock::now();
        if (!writeAll(p.x, message(p.ty, p.tx, 56, 0, 0, 0, 100 + i, static_cast<uint32_t>(k + 1), payload)) ||
            !readFrame(p.x, &rep)) {
          failed = true;
          return;
        }
        mine.push_back(std::chrono::duration<double>(Clock::now() - s).count());
      }
    });
  }
  for (auto &t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto &p : ps) {
    close(p.x);
    close(p.y);
  }
  if (failed) return {};
  return summarise(lat, secs);
}

// The same frames (request size out, reply size back) bounced off socat.
Result throughEcho(int port, int pairs, int rounds, size_t frameLen) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(pairs));
  std::atomic<bool> failed{false};
  std::vector<int> fds;
  for (int i = 0; i < pairs; ++i) fds.push_back(dial(port));
  const std::string f(frameLen, 'e');
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int i = 0; i < pairs; ++i)
    ts.emplace_back([&, i] {
      std::string back(frameLen, 0);
      for (int k = 0; k < rounds; ++k) {
        const auto s = Clock::now();
        if (!writeAll(fds[static_cast<size_t>(i)], f) || !readAll(fds[static_cast<size_t>(i)], &back[0], frameLen)) {
          failed = true;
          return;
        }
        lat[static_cast<size_t>(i)].push_back(std::chrono::duration<double>(Clock::now() - s).count());
      }
    });
  for (auto &t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) close(fd);
  if (failed) return {};
  return summarise(lat, secs);
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int pairs = 8;
  const std::string binDir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::string dir = std::filesystem::temp_directory_path().string() + "/relaylocal.XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  const int inner = freePort();
  const pid_t d = startDaemon(binDir, dir, inner, "");
  const Result ours = throughDaemon(inner, pairs, rounds);
  kill(d, SIGKILL);
  waitpid(d, nullptr, 0);

  const int ep = freePort();
  const pid_t echo = fork();
  if (echo == 0) {
    if (!freopen("/dev/null", "w", stderr)) _exit(127);
    const std::string listen = "TCP-LISTEN:" + std::to_string(ep) + ",bind=127.0.0.1,reuseaddr,fork,nodelay";
    execlp("socat", "socat", listen.c_str(), "PIPE", static_cast<char *>(nullptr));
    _exit(127);
  }
  // One request frame as it travels from a client: about 1 KB behind the header.
  const Result peer = throughEcho(ep, pairs, rounds, 4 + 90 + 1024);
  kill(echo, SIGKILL);
  waitpid(echo, nullptr, 0);
  std::filesystem::remove_all(dir);
  if (!ours.ok || !peer.ok) {
    std::printf("bench_relay_local: a run failed (daemon %s, echo %s)\n", ours.ok ? "ok" : "failed",
                peer.ok ? "ok" : "failed");
    return 1;
  }
  std::printf("1 KB request/reply, 8 client pairs through one hxl: ours %.0f round trips/s, median %.3f ms "
              "(target 10000/s, median under 1 ms)\n",
              ours.perSecond, ours.medianMs);
  std::printf("same frames through a socat echo: peer %.0f round trips/s, median %.3f ms\n", peer.perSecond,
              peer.medianMs);
  std::printf("ratio ours/peer: %.2f round trips, %.2f median\n", ours.perSecond / peer.perSecond,
              peer.medianMs > 0 ? ours.medianMs / peer.medianMs : 0.0);
  return 0;
}
