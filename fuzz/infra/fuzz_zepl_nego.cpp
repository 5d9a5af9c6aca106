// Arbitrary bytes from a peer through a socket pair into the negotiation
// header reader, under each mask and the two no-header forms.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "zepl/zepl.h"

namespace {

// Plays a peer that sends the input and stops, and runs the negotiation reader on the other end
// once per mode. serverCtx initialises the library and one SSL handle on first use and shares it
// between calls. Each mode gets a fresh socket pair and a zeroed connection handle filled in by
// hand.
ZEPL_SSL_HANDLE* serverCtx() {
  static ZEPL_SSL_HANDLE* h = [] {
    ZEPL_Lib_Initiate(1);
    ZEPL_SSL_HANDLE* s = nullptr;
    ZEPL_SSL_Initiate(&s);
    return s;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  ZEPL_SSL_HANDLE* ctx = serverCtx();
  static const int kModes[] = {1, 2, 3, 4, 7, -1, -2};
  for (int mode : kModes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    // The input is written before anything reads it, in the same thread, so a full buffer would
    // block for good.
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t off = 0;
    while (off < size) {
      ssize_t w = write(sv[1], data + off, size - off);
      if (w <= 0) break;
      off += size_t(w);
    }
    shutdown(sv[1], SHUT_WR);
    auto* h = static_cast<ZEPL_CONN_HANDLE*>(std::calloc(1, sizeof(ZEPL_CONN_HANDLE)));
    h->fd = sv[0];
    h->proxy_fd = -1;
    h->state = ZEPL_STATE_PLAIN;
    h->timeout = 0;
    int kind = mode;
    // Modes 4, 7, -1 and -2 get the SSL handle; 1, 2 and 3 get null.
    ZEPL_Nego_Recv(mode < 0 || (mode & 4) ? ctx : nullptr, &kind, h);
    char buf[256];
    if (h->state >= ZEPL_STATE_PLAIN && h->state <= ZEPL_STATE_SSL_HTTP) ZEPL_Recv(h, buf, sizeof buf);
    ZEPL_Close(h);
    close(sv[1]);
  }
  return 0;
}
