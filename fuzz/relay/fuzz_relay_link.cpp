// Fuzz target: arbitrary bytes from a peer through the first header of an
// accepted link and the receive steps that follow, then the reader's checks.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hxl/hxl_global.h"
#include "hxl/hxl_rml.h"
#include "hxl/hxl_rscmgnt.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

// A plain link handle over one end of a socket pair.
ZEPL_CONN_HANDLE *handleOn(int fd) {
  auto *h = static_cast<ZEPL_CONN_HANDLE *>(std::calloc(1, sizeof(ZEPL_CONN_HANDLE)));
  h->state = ZEPL_STATE_PLAIN;
  h->fd = fd;
  h->proxy_fd = -1;
  h->timeout = 0;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return h;
}

void resetEntry(ConnEntry *e) {
  if (e->conn) ZEPL_Close(e->conn);
  e->conn = nullptr;
  vx_mp_free(e->recvBuf);
  vx_mp_free(e->hostID);
  e->recvBuf = nullptr;
  e->hostID = nullptr;
  e->recvLen = e->recvLeft = 0;
  e->bucket = HXL_NO_BUCKET;
  e->security = 0;
  e->reader = e->writer = -1;
  if (!e->ringNext) ringConnEntry(e, 0);
  e->inRing = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    reader_count = 1;
    reader_conn_count = 2;
    hash_count = 4;
    return initConnTable() == 0 && initReaderConnSets() == 0;
  }();
  if (!ready || size > (1u << 16)) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  // Everything is written and the sender's side closed, so the reads end
  // at the data's end instead of waiting.
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  size_t off = 0;
  while (off < size) {
    const ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  ZEPL_CONN_HANDLE *c = handleOn(sv[1]);
  ConnEntry *e = nullptr;
  takeIdleEntry(0, &e);
  e->inRing = 0;
  if (HXL_ZEPL_Recv_Hdr(c, e) != 0) {
    ZEPL_Close(c);
  } else {
    e->reader = 0;
    for (int i = 0; i < 64 && e->conn; ++i) {
      if (e->recvBuf && e->recvLeft == 0) {
        RMLHeader h{};
        uint32_t po = 0;
        if (checkRMLMessage(e->recvBuf, e->recvLen, &h, &po) == 0) freeRMLHeaderTexts(&h);
        vx_mp_free(e->recvBuf);
        e->recvBuf = nullptr;
        e->recvLen = 0;
      }
      if (recvOnConn(e->conn, e, 0) != 0) break;
    }
  }
  resetEntry(e);
  close(sv[0]);
  clearErrStack();
  return 0;
}
