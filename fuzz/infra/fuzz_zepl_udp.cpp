// A datagram from a SOCKS5 relay (header and data) into the relayed receive,
// peeked and then taken, with a small and a large buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "zepl/zepl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) std::abort();
  if (send(sv[1], data, size, 0) < 0 || send(sv[1], data, size, 0) < 0) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  auto* h = static_cast<ZEPL_CONN_HANDLE*>(std::calloc(1, sizeof(ZEPL_CONN_HANDLE)));
  h->fd = sv[0];
  h->proxy_fd = -1;
  h->state = ZEPL_STATE_UDP_RELAYED;
  h->timeout = -1;
  ZEPL_REMOTE_ADDR from;
  static char small[8], large[65536];
  ZEPL_UDP_Recvfrom_PEEK(h, &from, small, sizeof small);
  ZEPL_UDP_Recvfrom(h, &from, small, sizeof small);
  ZEPL_UDP_Recvfrom(h, &from, large, sizeof large);
  ZEPL_Close(h);
  close(sv[1]);
  return 0;
}
