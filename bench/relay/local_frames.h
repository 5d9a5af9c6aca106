// Raw frames of the daemon's local protocol for the benchmarks that speak it
// directly: loopback sockets, the handshake, local messages, and a daemon
// started on free ports in a directory of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace localframes {

inline int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback connection without Nagle's delay; -1 after 10 s of refusals.
inline int dial(int port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

inline bool readAll(int fd, void *p, size_t n) {
  auto *c = static_cast<char *>(p);
  while (n) {
    const ssize_t r = recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool writeAll(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

inline void u16(std::string &s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}
inline void u32(std::string &s, uint32_t v) {
  for (int k = 24; k >= 0; k -= 8) s += static_cast<char>(v >> k);
}

inline std::string framed(const std::string &body) {
  std::string f;
  u32(f, static_cast<uint32_t>(body.size()));
  return f + body;
}

inline bool readFrame(int fd, std::string *body) {
  unsigned char h[4];
  if (!readAll(fd, h, 4)) return false;
  const uint32_t n = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
  body->resize(n);
  return n == 0 || readAll(fd, &(*body)[0], n);
}

// Handshake version 2; the client's token text, or "" on failure.
inline std::string admit(int fd, int32_t pid) {
  if (!writeAll(fd, std::string("NBXSDK\0", 7))) return "";
  char word[7];
  if (!readAll(fd, word, 7)) return "";
  std::string b;
  u16(b, 101);
  u16(b, 2);
  b.append("NBXSDK\0", 7);
  u32(b, static_cast<uint32_t>(pid));
  std::string r;
  if (!writeAll(fd, framed(b)) || !readFrame(fd, &r)) return "";
  const size_t w = r.find('\0', 4);
  if (w == std::string::npos || w + 3 > r.size()) return "";
  const size_t t = r.find('\0', w + 3);
  return t == std::string::npos ? "" : r.substr(w + 3, t - (w + 3));
}

// A local message: header, type, the sync handle (thread and time), the payload.
inline std::string message(const std::string &dest, const std::string &src, uint16_t type, uint16_t priority,
                           uint16_t security, uint16_t kind, int32_t thread, uint32_t time,
                           const std::string &payload) {
  std::string h;
  u16(h, 0);
  u16(h, 1);
  h += dest;
  h += '\0';
  h += src;
  h += '\0';
  u16(h, priority);
  u16(h, security);
  u16(h, kind);
  h[0] = static_cast<char>(h.size() >> 8);
  h[1] = static_cast<char>(h.size());
  u16(h, type);
  u16(h, 1);
  u16(h, 1);
  u32(h, 0xFFFFFFFFu);  // no deadline
  u32(h, static_cast<uint32_t>(thread));
  u32(h, time);
  return framed(h + payload);
}

// hxl from binDir on the given inner port and a free outer one, its NBX.cfg
// (with extraCfg lines) in dir; returns once the inner port answers.
inline pid_t startDaemon(const std::string &binDir, const std::string &dir, int inner, const std::string &extraCfg) {
  const int outer = freePort();
  std::ofstream(dir + "/NBX.cfg") << "InnerPort=" << inner << "\nHostID=127.0.0.1:" << outer
                                  << "\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\nOuterPort=" << outer << "\n"
                                  << extraCfg;
  const pid_t d = fork();
  if (d == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("NBX_CFG_PATH", dir.c_str(), 1);
    setenv("NBX_CFG_HINT_FILE", (dir + "/hint").c_str(), 1);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execl((binDir + "/hxl").c_str(), "hxl", static_cast<char *>(nullptr));
    _exit(127);
  }
  const int probe = dial(inner);
  if (probe >= 0) close(probe);
  return d;
}

}  // namespace localframes
