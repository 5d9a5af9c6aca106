// Servers of the end-to-end tests on loopback ports chosen free. A port free
// when it is chosen can be taken by another process before the server binds
// it; such a server is started again on another port, and nothing else is
// tried again: a server that fails for any other reason fails its test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kivotest {

// A loopback TCP port no socket holds at this moment; 0 if none was had.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

// A loopback TCP port bound, and not listening, while the object lives. A
// port only chosen free can be bound by another test's socket meanwhile; a
// held one is passed by (a bind to port 0 and the source port of an outgoing
// connection never take it), and a connection to it is refused.
class HeldPort {
 public:
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // 0 if no port was had.
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  // shared: a listener that sets SO_REUSEADDR can still bind the port (and
  // then holds it itself); otherwise no other socket can.
  explicit HeldPort(bool shared) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if ((!shared || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }

 private:
  int fd_ = -1, port_ = 0;
};

// An address where nothing answers for as long as the object lives.
struct DeadPort : HeldPort {
  DeadPort() : HeldPort(false) {}
};

// A port kept for a listener of this process that binds it with
// SO_REUSEADDR and cannot be started again on another port.
struct ReservedPort : HeldPort {
  ReservedPort() : HeldPort(true) {}
};

// The descriptor by which process pid itself listens on the TCP port, or -1
// (a connect alone could reach another process's socket on that port).
inline int listenerFd(pid_t pid, int port) {
  std::set<std::string> sockets;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream row(line);
      std::string sl, local, remote, st, q, tr, rt, uid, to, inode;
      if (!(row >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> to >> inode) || st != "0A") continue;
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos && std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
        sockets.insert("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator e("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && e != end;
       e.increment(ec)) {
    std::error_code lc;
    if (sockets.count(std::filesystem::read_symlink(e->path(), lc).string()))
      return std::atoi(e->path().filename().c_str());
  }
  return -1;
}

// Whether process pid, or a process it started (and so on), listens on the
// TCP port: a program started through another (timeout, a shell) listens in
// a child.
inline bool treeListens(pid_t pid, int port) {
  std::vector<pid_t> tree{pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    if (listenerFd(tree[i], port) >= 0) return true;
    std::error_code ec;
    for (std::filesystem::directory_iterator t("/proc/" + std::to_string(tree[i]) + "/task", ec), end;
         !ec && t != end; t.increment(ec)) {
      std::ifstream in(t->path() / "children");
      for (pid_t c; in >> c;) tree.push_back(c);
    }
  }
  return false;
}

// What a server started on a port has come to.
enum class Listen {
  starting,   // not listening yet
  listening,  // on its port
  taken,      // another process had the port when it tried to bind it
  failed,     // anything else
};

// Whether a program's output says a port it wanted was in use (the
// system's message for it).
inline bool saysPortInUse(const std::string& output) {
  return output.find("Address already in use") != std::string::npos;
}

// From what a server wrote since it was started: the line it writes once it
// listens, the system's message for a port in use, or neither (then whether
// it still runs).
inline Listen fromOutput(const std::string& output, const std::string& listening, bool running) {
  if (output.find(listening) != std::string::npos) return Listen::listening;
  if (saysPortInUse(output)) return Listen::taken;
  return running ? Listen::starting : Listen::failed;
}

// Starts a server on a port chosen free; the port once it listens there, or
// 0. start(port) starts it (stopping what an earlier try started first);
// state() tells what it has come to. Only a port taken before the server
// bound it is tried again, on another port, at most tries times; a server
// that fails otherwise, or does not listen within ms, ends the tries at once.
template <typename Start, typename State>
int startOnFreePort(Start start, State state, int ms = 20000, int tries = 5) {
  for (int t = 0; t < tries; ++t) {
    const int port = freePort();
    if (port == 0) return 0;
    start(port);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Listen s;
    while ((s = state()) == Listen::starting && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (s == Listen::listening) return port;
    if (s != Listen::taken) return 0;
    std::fprintf(stderr, "port %d was taken before the server bound it: started again on another port\n", port);
  }
  return 0;
}

// domsim serve with its SMTP listener on a port chosen free; the port once
// it listens, or 0. start(port) starts the server anew (stopping an earlier
// one first) with notes.ini's SMTPListenerPort at port; consoleLog() reads
// the console.log it appends to; running() tells whether it still runs.
template <typename Start, typename ConsoleLog, typename Running>
int domsimSmtpOnFreePort(Start start, ConsoleLog consoleLog, Running running) {
  size_t from = 0;
  std::string listening;
  return startOnFreePort(
      [&](int port) {
        from = consoleLog().size();
        listening = "SMTP Server: Listening on 127.0.0.1 port " + std::to_string(port) + "\n";
        start(port);
      },
      [&] {
        const std::string log = consoleLog();
        return fromOutput(log.substr(std::min(from, log.size())), listening, running());
      });
}

}  // namespace kivotest
