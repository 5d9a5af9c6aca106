// Client library round trips through one running hxl: 8 threads of one
// process wait on one connection for the replies to their 64-byte requests,
// which a second process, declared the host's DM, answers with 64 bytes.
// Beside it the same exchange spoken in raw frames through the same daemon
// (one connection, a reader thread handing each reply to its thread), and a
// loopback TCP ping-pong of 64 bytes on 8 connections.
//   bench_relay_client [TRIPS [ROUNDS]]  (round trips per thread in a round,
//                                        default 3000; rounds, default 5)
#include "../common/bench_load.h"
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxlclient/hxl_roles.h"
#include "local_frames.h"

namespace {

using namespace localframes;
using Clock = std::chrono::steady_clock;
constexpr int kThreads = 8;
constexpr size_t kPayload = 64;

double rate(long trips, Clock::time_point t0) {
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return s > 0 ? trips / s : 0;
}

// The DM side through the library: answers every request with 64 bytes.
int responder(int port) {
  if (MR_connect("localhost", static_cast<uint16_t>(port)) != 0) return 1;
  int32_t result = -1;
  if (NBX_DM_declareDM(&result) != 0 || result != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  MsgbufDesc *out = nullptr;
  NBX_allocMsgbuf(&out, 128);
  for (size_t i = 0; i < kPayload; ++i) NBX_putBufUchar1('r', out);
  for (;;) {
    uint16_t type = 0, ver = 0, sec = 0;
    MsgbufDesc *b = nullptr;
    _token_in *src = nullptr;
    _vx_handle_in *h = nullptr;
    const int rc = MR_receive(-1, &type, &ver, &b, &src, &sec, &h);
    if (rc == NBX_ERR_CONNECTION_BROKEN) return 0;
    if (rc != 0) continue;
    if (h) MR_reply(h, static_cast<uint16_t>(type + 1), 1, out, 1, 1);
    if (src) MR_freeToken(src);
    NBX_freeMsgbuf(b);
  }
}

// 8 threads, one connection, through the library.
double throughLibrary(int port, int rounds) {
  if (MR_connect("localhost", static_cast<uint16_t>(port)) != 0) return 0;
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      _token_in *dm = nullptr;
      MR_getDMToken("localhost", &dm);
      MsgbufDesc *req = nullptr;
      NBX_allocMsgbuf(&req, 128);
      for (size_t k = 0; k < kPayload; ++k) NBX_putBufUchar1('q', req);
      for (int k = 0; k < rounds && !failed; ++k) {
        uint16_t rs = 0, rt = 0, rv = 0;
        MsgbufDesc *reply = nullptr;
        if (MR_request(dm, 1000, 1, req, 1, 1, 30, &rs, &rt, &rv, &reply) != 0 || rt != 1001) failed = true;
        if (reply) NBX_freeMsgbuf(reply);
      }
      NBX_freeMsgbuf(req);
      MR_freeToken(dm);
    });
  for (auto &t : ts) t.join();
  const double r = failed ? 0 : rate(static_cast<long>(kThreads) * rounds, t0);
  int32_t res = 0;
  MR_disconnect(&res);
  return r;
}

// The same exchange in raw frames: one requesting connection shared by 8
// threads, a reader handing each reply to the thread its handle names.
double throughRawFrames(int port, int rounds) {
  const int y = dial(port);
  const std::string ty = admit(y, 7001);
  if (ty.empty()) return 0;
  // Declared DM through the daemon's own request.
  std::string daemon = "01060900000000000000" + ty.substr(20);
  if (!writeAll(y, message(daemon, ty, 105, 1, 2, 0, 1, 1, ""))) return 0;
  std::string r;
  if (!readFrame(y, &r)) return 0;
  const std::string dmTok = "010609-00001-0000001" + ty.substr(20);
  const int x = dial(port);
  const std::string tx = admit(x, 7002);
  if (tx.empty()) return 0;
  std::atomic<bool> failed{false};
  std::thread answer([&] {
    std::string req;
    const std::string payload(kPayload, 'r');
    for (long k = 0; k < static_cast<long>(kThreads) * rounds; ++k) {
      if (!readFrame(y, &req)) {
        failed = true;
        return;
      }
      const uint32_t hl = (uint32_t(uint8_t(req[0])) << 8) | uint8_t(req[1]);
      std::string rep = message(tx, dmTok, 1001, 1, 1, 1, 0, 0, payload);
      const uint32_t rhl = (uint32_t(uint8_t(rep[4])) << 8) | uint8_t(rep[5]);
      rep.replace(4 + rhl + 4, 14, req.substr(hl + 4, 14));
      if (!writeAll(y, rep)) {
        failed = true;
        return;
      }
    }
  });
  std::mutex wm, m;
  std::condition_variable cv;
  std::vector<int> got(kThreads, 0);
  std::thread reader([&] {
    std::string rep;
    for (long k = 0; k < static_cast<long>(kThreads) * rounds; ++k) {
      if (!readFrame(x, &rep)) {
        failed = true;
        cv.notify_all();
        return;
      }
      const uint32_t hl = (uint32_t(uint8_t(rep[0])) << 8) | uint8_t(rep[1]);
      const size_t at = hl + 4 + 6;
      const int id = (uint8_t(rep[at]) << 24) | (uint8_t(rep[at + 1]) << 16) | (uint8_t(rep[at + 2]) << 8) |
                     uint8_t(rep[at + 3]);
      std::lock_guard<std::mutex> lk(m);
      if (id >= 0 && id < kThreads) ++got[static_cast<size_t>(id)];
      cv.notify_all();
    }
  });
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  const std::string payload(kPayload, 'q');
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < rounds && !failed; ++k) {
        {
          std::lock_guard<std::mutex> lk(wm);
          if (!writeAll(x, message(dmTok, tx, 1000, 1, 1, 0, i, static_cast<uint32_t>(k), payload))) failed = true;
        }
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return got[static_cast<size_t>(i)] > k || failed; });
      }
    });
  for (auto &t : ts) t.join();
  const double rt = failed ? 0 : rate(static_cast<long>(kThreads) * rounds, t0);
  reader.join();
  answer.join();
  close(x);
  close(y);
  return rt;
}

// 64-byte ping-pong on 8 loopback TCP connections to an echo thread each.
double tcpPingPong(int rounds) {
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(ls, 16);
  getsockname(ls, reinterpret_cast<sockaddr *>(&a), &n);
  const int port = ntohs(a.sin_port);
  std::vector<std::thread> echoes, ts;
  std::vector<int> cs;
  for (int i = 0; i < kThreads; ++i) {
    cs.push_back(dial(port));
    const int s = accept(ls, nullptr, nullptr);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    echoes.emplace_back([s, rounds] {
      char b[kPayload];
      for (int k = 0; k < rounds && readAll(s, b, kPayload); ++k)
        if (!writeAll(s, std::string(b, kPayload))) break;
      close(s);
    });
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      const std::string p(kPayload, 'p');
      char b[kPayload];
      for (int k = 0; k < rounds; ++k)
        if (!writeAll(cs[static_cast<size_t>(i)], p) || !readAll(cs[static_cast<size_t>(i)], b, kPayload)) return;
    });
  for (auto &t : ts) t.join();
  const double r = rate(static_cast<long>(kThreads) * rounds, t0);
  for (int c : cs) close(c);
  for (auto &t : echoes) t.join();
  close(ls);
  return r;
}

// Starts this program as the DM side; waits for its "ready".
pid_t startResponder(int inner) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  const pid_t p = fork();
  if (p == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    execl("/proc/self/exe", "bench_relay_client", "--responder", std::to_string(inner).c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  char buf[16] = {0};
  const ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  if (n <= 0 || std::strncmp(buf, "ready", 5) != 0) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
    return -1;
  }
  return p;
}


// One library round: a fresh daemon with the DM side connected to it.
double libraryRound(const std::string &binDir, const std::string &dir, int rounds) {
  const int inner = freePort();
  const pid_t d = startDaemon(binDir, dir, inner, "MaxSecurity=5\n");
  const pid_t resp = startResponder(inner);
  const double r = resp > 0 ? throughLibrary(inner, rounds) : 0;
  if (resp > 0) {
    kill(resp, SIGKILL);
    waitpid(resp, nullptr, 0);
  }
  kill(d, SIGKILL);
  waitpid(d, nullptr, 0);
  return r;
}

// One raw-frames round, also on a daemon of its own: no DM has been there.
double rawRound(const std::string &binDir, const std::string &dir, int rounds) {
  const int inner = freePort();
  const pid_t d = startDaemon(binDir, dir, inner, "MaxSecurity=5\n");
  const double r = throughRawFrames(inner, rounds);
  kill(d, SIGKILL);
  waitpid(d, nullptr, 0);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// The library and raw frames take turns round by round (which goes first
// alternates too), so that a burst of other work on the shared machine hits
// both alike; the best of each and the median of the per-round ratios decide.
int main(int argc, char **argv) {
  if (argc > 2 && std::strcmp(argv[1], "--responder") == 0) return responder(std::atoi(argv[2]));
  const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 3000;
  const int turns = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 5;
  const std::string binDir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::string dir = std::filesystem::temp_directory_path().string() + "/relayclient.XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  std::printf("%d rounds of %d round trips per thread, 8 threads; round trips/s, 1-min load beside each\n", turns,
              rounds);
  std::fflush(stdout);  // the daemon's child would write the buffer out again
  std::vector<double> ratios;
  double bestOurs = 0, bestRaw = 0, bestTcp = 0, loadOurs = 0, loadRaw = 0, loadTcp = 0;
  bool failed = false;
  for (int t = 0; t < turns && !failed; ++t) {
    double ours = 0, raw = 0, lo = 0, lr = 0;
    for (int half = 0; half < 2; ++half) {
      if ((half == 0) == (t % 2 == 0)) {
        lo = benchLoadAverage();
        ours = libraryRound(binDir, dir, rounds);
      } else {
        lr = benchLoadAverage();
        raw = rawRound(binDir, dir, rounds);
      }
    }
    const double lt = benchLoadAverage();
    const double tcp = tcpPingPong(rounds);
    std::printf("round %d: ours %.0f (load %.1f) | raw %.0f (load %.1f) | ratio %.2f | tcp %.0f (load %.1f)\n",
                t + 1, ours, lo, raw, lr, raw > 0 ? ours / raw : 0, tcp, lt);
    std::fflush(stdout);
    if (ours <= 0 || raw <= 0 || tcp <= 0) {
      failed = true;
      break;
    }
    ratios.push_back(ours / raw);
    if (ours > bestOurs) bestOurs = ours, loadOurs = lo;
    if (raw > bestRaw) bestRaw = raw, loadRaw = lr;
    if (tcp > bestTcp) bestTcp = tcp, loadTcp = lt;
  }
  std::filesystem::remove_all(dir);
  if (failed) {
    std::printf("bench_relay_client: a round failed\n");
    return 1;
  }
  const double med = median(ratios);
  std::printf("64-byte request/reply, 8 threads on one connection through hxl: best ours %.0f round trips/s (load %.1f)\n",
              bestOurs, loadOurs);
  std::printf("the same exchange in raw frames through hxl: best raw %.0f round trips/s (load %.1f)\n", bestRaw,
              loadRaw);
  std::printf("64-byte loopback TCP ping-pong, 8 connections: best tcp %.0f round trips/s (load %.1f)\n", bestTcp,
              loadTcp);
  std::printf("ratio of bests ours/raw: %.2f (target at least 0.80); median of round ratios %.2f (%.2f-%.2f); "
              "ours/tcp: %.2f\n",
              bestOurs / bestRaw, med, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), bestOurs / bestTcp);
  std::printf("result: round trips/s, library vs raw frames, best of %d | ours %.0f | peer %.0f | ratio %.2f | "
              "median round ratio %.2f | load %.1f/%.1f\n",
              turns, bestOurs, bestRaw, bestOurs / bestRaw, med, loadOurs, loadRaw);
  std::printf("result: round trips/s, library vs TCP ping-pong, best of %d | ours %.0f | peer %.0f | ratio %.2f | "
              "load %.1f/%.1f\n",
              turns, bestOurs, bestTcp, bestOurs / bestTcp, loadOurs, loadTcp);
  return 0;
}
