// Shared by the transport tests: a store with the debug log on, loopback
// handle pairs, child processes (peers) and network-namespace children.
#ifndef ZEPL_TEST_UTIL_H
#define ZEPL_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../../testing/free_port.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zepl/zepl.h"

extern char** environ;

namespace zt {

using kivotest::freePort;

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A service name of squid's own per instance: its shared segments are named
// after it, and two at once (or one left by another user's run) under the
// default name make the next one fail to start.
inline std::string squidService() {
  static int n = 0;
  return "zt" + std::to_string(getpid()) + "n" + std::to_string(++n);
}

// A path as one value of a squid.conf that starts with
// "configuration_includes_quoted_values on" (a path may hold spaces).
inline std::string squidQuoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// A directory under the build tree (or TMPDIR), removed with the object.
struct TempDir {
  std::string path;
  TempDir() {
    const char* bin = std::getenv("KIVO_BIN");
    std::string base = bin ? std::string(bin) + "/../tmp" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::filesystem::create_directories(base);
    std::string tmpl = base + "/zeplXXXXXX";
    if (mkdtemp(tmpl.data())) path = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline std::string certs(const std::string& name) { return std::string(ZEPL_TEST_CERTS) + "/" + name; }

// One store per process (the store is located once), with the debug log in
// its directory; each test starts it afresh.
class ZeplTest : public ::testing::Test {
 protected:
  static TempDir& storeDir() {
    static TempDir* d = new TempDir;
    return *d;
  }
  TempDir& dir = storeDir();
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(storeDir().path, ec);
  }
  void SetUp() override {
    std::filesystem::create_directories(dir.path);
    std::filesystem::remove(dir / "SCM_error.log");
    setenv("NBX_CFG_HINT_FILE", (dir / "hint").c_str(), 1);
    setenv("NBX_CFG_PATH", dir.path.c_str(), 1);
    writeFile(dir / "NBX.cfg", "CFG_SCM_DEBUG_LOG_ON=1\nDebugLogPath=" + dir.path + "\n");
    int rc = ZEPL_Lib_Initiate(1);
    ASSERT_TRUE(rc == 0 || rc == -1053);
    ZEPL_Set_Debug_File("SCM_error.log");
    ZEPL_Lib_Set_Connect_Timeout(-1);
  }
  void TearDown() override { ZEPL_Set_Debug_File("none"); }
  std::string log() { return readFile(dir / "SCM_error.log"); }
};

// A TCP listener on a free loopback port.
inline ZEPL_CONN_HANDLE* listener(int* port) {
  for (int tries = 0; tries < 50; ++tries) {
    const int p = freePort();
    ZEPL_CONN_HANDLE* h = nullptr;
    if (ZEPL_Socket_Initiate(1, p, &h) == 0) {
      *port = p;
      return h;
    }
  }
  return nullptr;
}

inline ZEPL_REMOTE_ADDR addr(const char* host, int port) {
  ZEPL_REMOTE_ADDR a{};
  std::snprintf(a.host, sizeof a.host, "%s", host);
  a.port = uint32_t(port);
  return a;
}

// A connected pair: client (state 4) and the accepted server side.
struct Pair {
  ZEPL_CONN_HANDLE* client = nullptr;
  ZEPL_CONN_HANDLE* server = nullptr;
  ~Pair() {
    if (client) ZEPL_Close(client);
    if (server) ZEPL_Close(server);
  }
};

inline bool makePair(Pair* p) {
  int port = 0;
  ZEPL_CONN_HANDLE* l = listener(&port);
  if (!l) return false;
  ZEPL_REMOTE_ADDR a = addr("127.0.0.1", port);
  bool ok = ZEPL_Socket_Initiate(1, 0, &p->client) == 0 && ZEPL_Socket_Connect(&a, nullptr, p->client) == 0;
  ZEPL_REMOTE_ADDR peer{};
  ok = ok && ZEPL_Socket_Accept(l, &peer, &p->server) == 0;
  ZEPL_Close(l);
  return ok;
}

// A raw socket connected to a fresh listener, and the accepted handle.
struct RawPair {
  int raw = -1;
  ZEPL_CONN_HANDLE* server = nullptr;
  ~RawPair() {
    if (raw >= 0) close(raw);
    if (server) ZEPL_Close(server);
  }
};

inline bool makeRawPair(RawPair* p) {
  int port = 0;
  ZEPL_CONN_HANDLE* l = listener(&port);
  if (!l) return false;
  p->raw = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  bool ok = connect(p->raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ZEPL_REMOTE_ADDR peer{};
  ok = ok && ZEPL_Socket_Accept(l, &peer, &p->server) == 0;
  ZEPL_Close(l);
  return ok;
}

inline void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return;
    off += size_t(r);
  }
}

// A child process with stdin and merged stdout/stderr on pipes.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A group of its own, so that daemons that fork end with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Proc() {
    closeInput();
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    } else if (group_ > 0) {
      kill(-group_, SIGKILL);
    }
    if (out_ >= 0) close(out_);
  }
  bool ok() const { return pid_ > 0; }
  void write(const std::string& s) { sendAllFd(in_, s); }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Reads until the output holds text (or the process ends, or the time runs out).
  bool waitFor(const std::string& text, double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (output_.find(text) == std::string::npos) {
      if (secondsSince(t0) > seconds) return false;
      if (!pump(100)) return output_.find(text) != std::string::npos;
    }
    return true;
  }
  // Waits for the process to end; returns its exit status or -1.
  int wait(double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (secondsSince(t0) < seconds) {
      pump(50);
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        group_ = pid_;
        pid_ = -1;
        while (pump(10)) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return -1;
  }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }
  // Whether it still runs (its output read meanwhile).
  bool running() { return pid_ > 0 && wait(0.05) == -1; }

 private:
  static void sendAllFd(int fd, const std::string& s) {
    size_t off = 0;
    while (fd >= 0 && off < s.size()) {
      ssize_t r = ::write(fd, s.data() + off, s.size() - off);
      if (r <= 0) return;
      off += size_t(r);
    }
  }
  // false at end of output
  bool pump(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, size_t(n));
      return true;
    }
    return n < 0 && errno == EAGAIN;
  }
  pid_t pid_ = -1, group_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
};

// A peer program on a port chosen free, returned once the program itself (or
// a child of it) listens there; make(port) starts it. One that ended saying
// its port was in use (in its output, or in what it added to logFile; inUse
// for a program that does not give the system's message) is started again on
// another port. port is 0 when it never listened.
inline std::unique_ptr<Proc> listening(const std::function<std::unique_ptr<Proc>(int)>& make, int* port,
                                       const std::string& logFile = "", double seconds = 30,
                                       const std::string& inUse = "") {
  std::unique_ptr<Proc> proc;
  int trying = 0;
  size_t logFrom = 0;
  *port = kivotest::startOnFreePort(
      [&](int p) {
        proc.reset();
        trying = p;
        logFrom = logFile.empty() ? 0 : readFile(logFile).size();
        proc = make(p);
      },
      [&] {
        if (proc->ok() && kivotest::treeListens(proc->pid(), trying)) return kivotest::Listen::listening;
        if (proc->running()) return kivotest::Listen::starting;
        const std::string log = logFile.empty() ? "" : readFile(logFile);
        const std::string said = proc->output() + log.substr(std::min(logFrom, log.size()));
        return kivotest::saysPortInUse(said) || (!inUse.empty() && said.find(inUse) != std::string::npos)
                   ? kivotest::Listen::taken
                   : kivotest::Listen::failed;
      },
      static_cast<int>(seconds * 1000));
  return proc;
}

// danted without logins on a port chosen free, passing the SOCKS commands
// named; its configuration, log and pid file in dir. Run through timeout
// when a limit in seconds is given.
inline std::unique_ptr<Proc> dante(const TempDir& dir, const std::string& commands, int* port, int limit = 0) {
  return listening(
      [&](int p) {
        writeFile(dir / "sockd.conf", "logoutput: " + (dir / "danted.log") + "\ninternal: 127.0.0.1 port = " +
                                          std::to_string(p) +
                                          "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n" +
                                          // Only root can switch to those; another user runs it as itself.
                                          std::string(geteuid() == 0 ? "user.privileged: root\n"
                                                                       "user.unprivileged: nobody\n"
                                                                     : "") +
                                          "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                          "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: " +
                                          commands + " }\n");
        std::vector<std::string> argv;
        if (limit > 0) argv = {"timeout", std::to_string(limit)};
        for (const std::string& a : {std::string("danted"), std::string("-f"), dir / "sockd.conf", std::string("-p"),
                                     dir / "danted.pid", std::string("-N"), std::string("1")})
          argv.push_back(a);
        return std::make_unique<Proc>(argv);
      },
      port, dir / "danted.log", 10);
}

// What tinyproxy says when it cannot listen, a port in use among the causes
// (it names none).
inline const std::string kTinyproxyCannotListen = "Could not create listening sockets";

inline bool isRoot() { return geteuid() == 0; }

// Runs body in a forked child inside a fresh network namespace (loopback up);
// returns the child's exit status, or -1 when the namespace cannot be made.
inline int inNetns(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(99);
    if (std::system("ip link set lo up") != 0) _exit(98);
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

inline int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

}  // namespace zt

#endif

namespace zt {

inline bool waitListening(int port, double seconds) {
  auto t0 = std::chrono::steady_clock::now();
  while (secondsSince(t0) < seconds) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A scripted peer of peers.py; its log lines go to PEER_LOG.
struct Peer {
  std::unique_ptr<Proc> proc;
  int port = 0;
  std::string logFile;
  Peer(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    static int n = 0;
    logFile = dir / ("peer" + std::to_string(++n) + ".log");
    std::vector<std::string> argv = {"env", "PEER_LOG=" + logFile};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("python3");
    argv.push_back(std::string(ZEPL_TEST_SRC) + "/peers.py");
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<Proc>(argv);
    if (proc->waitFor("\n", 10)) {
      auto p = proc->output().find("PORT ");
      if (p != std::string::npos) port = std::atoi(proc->output().c_str() + p + 5);
    }
  }
  std::string log() const { return readFile(logFile); }
};

// A TCP echo server on a free port, served by a thread of its own.
struct Echo {
  int fd = -1, port = 0;
  std::thread t;
  Echo() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 16);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    port = ntohs(sa.sin_port);
    t = std::thread([this] {
      while (true) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char b[4096];
          ssize_t n;
          while ((n = recv(c, b, sizeof b, 0)) > 0) send(c, b, size_t(n), MSG_NOSIGNAL);
          close(c);
        }).detach();
      }
    });
  }
  ~Echo() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    t.join();
  }
};

// Sends text over a connected handle and reads the same amount back.
inline std::string roundTrip(ZEPL_CONN_HANDLE* h, const std::string& text) {
  if (ZEPL_Send(h, text.data(), int(text.size())) != int(text.size())) return "send failed";
  std::string got;
  ZEPL_Conn_Set_Timeout(5, h);
  while (got.size() < text.size()) {
    char b[256];
    int n = ZEPL_Recv(h, b, sizeof b);
    if (n <= 0) break;
    got.append(b, size_t(n));
  }
  return got;
}

inline int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace zt
