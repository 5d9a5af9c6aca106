// The start-up probe: the daemon asks, as a client of the local port,
// whether another daemon already answers there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hxl/hxl_sdk.h"
#include "hxlclient/hxl_client.h"

int HXL_holdInnerPort(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The listener binds the port beside it (both reuse it, this one never listens).
  const int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int HXL_probeRunningDaemon(uint16_t port) {
  const int rc = MR_connect("localhost", port);
  if (rc != 0 && rc != NBX_ERR_MULTI_CONNECTED) return 0;
  int32_t result = 0;
  MR_disconnect(&result);
  return 1;
}

int HXL_setClientMaxSecurity(long level) { return MR_setMaxSecurityLevel(static_cast<uint16_t>(level)); }
