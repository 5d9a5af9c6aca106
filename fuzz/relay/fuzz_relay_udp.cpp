// Fuzz target: one arbitrary datagram through a round of the datagram
// reader (peek, bound, receive, header checks).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "hxl/hxl_global.h"
#include "hxl/hxl_rscmgnt.h"
#include "nbx/nbx_errtrace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int port = 0;
  static int tx = -1;
  static ZEPL_CONN_HANDLE *rx = [] {
    ZEPL_CONN_HANDLE *h = nullptr;
    for (int p = 47000; p < 47400 && !h; ++p)
      if (ZEPL_Socket_Initiate(2, p, &h) == 0) port = p;
      else h = nullptr;
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    return h;
  }();
  if (!rx || tx < 0 || size > HXL_MAX_UDP_LEN) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Only a datagram that was sent is waited for.
  if (sendto(tx, data, size, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != static_cast<ssize_t>(size)) return 0;
  // The reader binds its port shared: another program on this machine that
  // binds the same port can be handed the datagram, which then never comes.
  pollfd p{rx->fd, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return 0;
  HXL_UDPReaderRound(rx, -3);
  clearErrStack();
  return 0;
}
