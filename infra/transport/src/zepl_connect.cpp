// Connecting a client handle, directly or through a proxy.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "zepl_internal.h"

extern "C" {

int ZEPL_Socket_Connect(ZEPL_REMOTE_ADDR* remote, ZEPL_PROXY_INFO* proxy, ZEPL_CONN_HANDLE* conn_handle) {
  if (!conn_handle) {
    ZLOG("ZEPL_Socket_Connect: invalid conn_handle", -1014);
    return -1014;
  }
  if (conn_handle->state != ZEPL_STATE_TCP_CLIENT || !remote) {
    ZLOG("ZEPL_Socket_Connect: Invalid conn_handle", -1014);
    return -1014;
  }
  if (proxy && proxy->type != 0) {
    ZLOG("ZEPLSocket_Connect: Unknown Proxy Type", -1013);
    return -1013;
  }
  char host[sizeof remote->host];
  std::memcpy(host, remote->host, sizeof host);
  host[sizeof host - 1] = 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!zepl::resolveIPv4(host, &sa.sin_addr)) {
    ZLOG("ZEPLSocket_Connect: Host IP error", 0);
    ZLOG(host, 0);
    return -1058;
  }
  sa.sin_port = htons(uint16_t(remote->port & 0xFFFF));
  if (connect_nonb(conn_handle->fd, &sa, sizeof sa) == -1) {
    ZLOG("ZEPL_Socket_Connect: SOCKETCONNECT", -1011);
    return -1011;
  }
  conn_handle->state = ZEPL_STATE_PLAIN;
  return 0;
}

}  // extern "C"
