// Exact-length socket reads and writes of the local protocol.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hxl/hxl_msgfilter.h"

extern "C" int sock_readn(int sock, void *buf, uint32_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    const ssize_t r = ::read(sock, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<uint32_t>(r);
  }
  return 0;
}

extern "C" int sock_writen(int sock, const void *buf, uint32_t n) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    // A peer that went away gives an error here, never a signal.
    const ssize_t r = ::send(sock, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 1) return -1;
    p += r;
    n -= static_cast<uint32_t>(r);
  }
  return 0;
}
