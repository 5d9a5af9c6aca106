// Connecting a client handle, directly or through a proxy.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "zepl_internal.h"

namespace {

int trySocks(int version, ZEPL_CONN_HANDLE* h, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote) {
  unsigned char wrong = 0;
  return version == 4 ? socks4_connect(h, proxy, remote, &wrong) : socks5_connect(h, proxy, remote);
}

int socksConnect(ZEPL_CONN_HANDLE* h, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote) {
  short remembered = zepl::g_socks_ver.load(std::memory_order_relaxed);
  int first = remembered == 4 ? 4 : 5, second = first == 4 ? 5 : 4;
  ZLOG(remembered == 4 ? "Previous Proxy = SOCKS 4"
                       : remembered == 5 ? "Previous Proxy = SOCKS 5" : "Try SOCKS 5 Proxy First",
       0);
  int rc = trySocks(first, h, proxy, remote);
  if (rc == 0) {
    ZLOG(first == 4 ? "Connect to SOCKS 4 Proxy Success" : "Connect to SOCKS 5 Proxy Success", 0);
    zepl::g_socks_ver.store(short(first), std::memory_order_relaxed);
    h->state = ZEPL_STATE_PLAIN;
    return 0;
  }
  ZLOG(remembered == 4   ? "Connect SOCKS 4 Failed, Colse Connection"
       : remembered == 5 ? "Connect SOCKS 5 Failed, Colse Connection"
                         : "Connect SOCKS 5 Proxy Failed, Close Connection",
       0);
  if (close(h->fd) != 0) {
    h->fd = -1;
    ZLOG("ZEPLSocket_Connect:ZEPL_Close", -1023);
    return -1023;
  }
  h->fd = zepl::newSocket(SOCK_STREAM);
  if (h->fd < 0) {
    ZLOG("ZEPLSocket_Connect:ZEPL_Socket_Initiate", -1003);
    return -1003;
  }
  ZLOG("Reinitial socket connection", 0);
  ZLOG(second == 5 ? "Try SOCKS 5 Proxy" : "Try SOCKS 4 Proxy", 0);
  rc = trySocks(second, h, proxy, remote);
  if (rc == 0) {
    ZLOG(second == 4 ? "Connect to SOCKS 4 Proxy Success" : "Connect to SOCKS 5 Proxy Success", 0);
    zepl::g_socks_ver.store(short(second), std::memory_order_relaxed);
    h->state = ZEPL_STATE_PLAIN;
    return 0;
  }
  ZLOG(second == 4 ? "Connect SOCKS 4 Failed, Colse Connection" : "Connect SOCKS 5 Failed, Colse Connection", rc);
  return rc;
}

}  // namespace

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
  if (proxy && proxy->type == 2) return socksConnect(conn_handle, proxy, remote);
  if (proxy && proxy->type == 1) {
    int rc = http_connect(conn_handle, proxy, remote);
    if (rc != 0) {
      ZLOG("ZEPLSocket_Connect: http_connect failed", rc);
      return rc;
    }
    conn_handle->state = ZEPL_STATE_PLAIN;
    return 0;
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
