// Replies of a SOCKS proxy, through a socket pair, into each reply reader.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "zepl/zepl.h"

namespace {

// Gives the same input to four reply readers, each on a fresh socket pair that already holds the
// whole reply. feed returns the reading end and passes the other back through peer; the caller
// closes both.
int feed(const uint8_t* data, size_t size, int* peer) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  size_t off = 0;
  while (off < size) {
    ssize_t w = write(sv[1], data + off, size - off);
    if (w <= 0) break;
    off += size_t(w);
  }
  // A reader that wants more bytes now sees end of file instead of waiting. Only the write side is
  // shut, so the requests the readers send still have an open peer.
  shutdown(sv[1], SHUT_WR);
  *peer = sv[1];
  return sv[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  for (int reader = 0; reader < 4; ++reader) {
    int peer;
    int fd = feed(data, size, &peer);
    unsigned char rep = 0, ver = 0, chosen = 0;
    sockaddr_in bound;
    const unsigned char methods[2] = {0, 2};
    const unsigned char ip[4] = {127, 0, 0, 1};
    switch (reader) {
      case 0:
        socks5_do_method(fd, methods, 2, &chosen);
        break;
      case 1:
        socks5_auth_user(fd, "user", "password");
        break;
      case 2:
        socks5_do_request(fd, 1, 3, "example.test", 80, &rep, &bound);
        // Uses the same fd as the request above, so its reply begins where that one stopped
        // reading.
        socks5_do_request(fd, 3, 1, ip, 80, &rep, &bound);
        break;
      default:
        socks4_do_request(fd, 1, 1, "127.0.0.1", 80, &rep, &bound, "id", &ver);
        break;
    }
    close(fd);
    close(peer);
  }
  return 0;
}
