// Datagrams, directly or relayed through a SOCKS5 UDP association.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zepl_internal.h"

namespace {

// Grows a working buffer to the 256-byte multiple the sizes call for.
bool ensure(char** buf, int32_t* size, int need, int alloc) {
  if (*size >= need && *buf) return true;
  std::free(*buf);
  *buf = static_cast<char*>(std::malloc(size_t(alloc)));
  *size = *buf ? alloc : 0;
  return *buf != nullptr;
}

int recvFrom(ZEPL_CONN_HANDLE* h, ZEPL_REMOTE_ADDR* sender, void* buf, int buf_len, bool peek) {
  const char* who = peek ? "ZEPL_UDP_Recvfrom_PEEK: " : "ZEPL_UDP_Recvfrom: ";
  auto fail = [&](const char* what, int code) {
    std::string m = std::string(who) + what;
    ZLOG(m.c_str(), code);
    return code;
  };
  if (!h || (h->state != ZEPL_STATE_UDP && h->state != ZEPL_STATE_UDP_RELAYED))
    return fail("Invalid conn_handle", -1014);
  if (!buf) return fail("Invalide buf", -1050);
  if (buf_len < 0) return fail("Invalide buf_len", -1051);
  int flags = peek ? MSG_PEEK : 0;
  if (h->state == ZEPL_STATE_UDP) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n;
    do n = recvfrom(h->fd, buf, size_t(buf_len), flags, reinterpret_cast<sockaddr*>(&from), &fl);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail("Fail to receive data", -1027);
    if (sender) {
      inet_ntop(AF_INET, &from.sin_addr, sender->host, sizeof sender->host);
      sender->port = ntohs(from.sin_port);
    }
    return int(n);
  }
  if (!ensure(&h->recv_buf, &h->recv_buf_size, buf_len + 262, ((buf_len + 517) / 256) * 256)) {
    ZLOG("ZEPL_UDP_Recvfrom: malloc", -1047);
    return -1047;
  }
  ssize_t n;
  do n = recvfrom(h->fd, h->recv_buf, size_t(h->recv_buf_size), flags, nullptr, nullptr);
  while (n < 0 && errno == EINTR);
  if (n < 10) {
    ZLOG(peek ? "ZEPL_Socket_Recvfrom_PEEK: SOCKETRECV" : "ZEPL_Socket_Recvfrom: SOCKETRECVFROM", -1027);
    return -1027;
  }
  const unsigned char* d = reinterpret_cast<unsigned char*>(h->recv_buf);
  int count = int(n);
  int dataAt;
  if (d[3] == 1) {
    if (sender) {
      inet_ntop(AF_INET, d + 4, sender->host, sizeof sender->host);
      sender->port = (uint32_t(d[8]) << 8) | d[9];
    }
    dataAt = 10;
  } else if (d[3] == 3) {
    int nameLen = d[4];
    // The name and its port must lie inside what was received.
    if (7 + nameLen > count) {
      ZLOG(peek ? "ZEPL_Socket_Recvfrom_PEEK: short datagram from proxy" : "ZEPL_Socket_Recvfrom: short datagram from proxy",
           -1027);
      return -1027;
    }
    if (sender) {
      std::memcpy(sender->host, d + 5, size_t(nameLen));
      sender->host[nameLen] = 0;
      sender->port = (uint32_t(d[5 + nameLen]) << 8) | d[6 + nameLen];
    }
    dataAt = 7 + nameLen;
  } else {
    ZLOG(peek ? "ZEPL_Socket_Recvfrom_PEEK: unknown address type from proxy"
              : "ZEPL_Socket_Recvfrom: unknown address type from proxy",
         -1027);
    return -1027;
  }
  int take = count - dataAt < buf_len ? count - dataAt : buf_len;
  std::memcpy(buf, d + dataAt, size_t(take));
  return take;
}

}  // namespace

extern "C" {

int ZEPL_UDP_Sendto(ZEPL_CONN_HANDLE* h, ZEPL_REMOTE_ADDR* remote, ZEPL_PROXY_INFO* proxy, const void* data,
                    int data_len) {
  (void)proxy;
  if (!h || (h->state != ZEPL_STATE_UDP && h->state != ZEPL_STATE_UDP_RELAYED)) {
    ZLOG("ZEPL_UDP_Sendto: Invalid conn_handle", -1014);
    return -1014;
  }
  if (!data) {
    ZLOG("ZEPL_UDP_Sendto: Invalide data", -1048);
    return -1048;
  }
  if (data_len < 0) {
    ZLOG("ZEPL_UDP_Sendto: Invalide data_len", -1049);
    return -1049;
  }
  char host[sizeof remote->host] = {0};
  if (remote) {
    std::memcpy(host, remote->host, sizeof host);
    host[sizeof host - 1] = 0;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (!remote || !zepl::resolveIPv4(host, &to.sin_addr)) {
    ZLOG("ZEPL_UDP_Sendto: remote host IP error", -1058);
    ZLOG(host, 0);
    return -1058;
  }
  to.sin_port = htons(uint16_t(remote->port & 0xFFFF));
  if (h->state == ZEPL_STATE_UDP) {
    ssize_t n = sendto(h->fd, data, size_t(data_len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < 0) {
      ZLOG("ZEPL_UDP_Sendto: SOCKETSENDTO", -1030);
      return -1030;
    }
    return int(n);
  }
  if (data_len > INT32_MAX - 265 ||
      !ensure(&h->send_buf, &h->send_buf_size, data_len + 10, ((data_len + 265) / 256) * 256)) {
    ZLOG("ZEPL_UDP_Sendto: malloc", -1047);
    return -1047;
  }
  unsigned char* b = reinterpret_cast<unsigned char*>(h->send_buf);
  b[0] = b[1] = b[2] = 0;
  b[3] = 1;
  std::memcpy(b + 4, &to.sin_addr, 4);
  std::memcpy(b + 8, &to.sin_port, 2);
  std::memcpy(b + 10, data, size_t(data_len));
  ssize_t n = send(h->fd, b, size_t(data_len) + 10, MSG_NOSIGNAL);
  if (n < 10) {
    ZLOG("ZEPL_UDP_Sendto: SOCKETSEND", -1030);
    return -1030;
  }
  return int(n) - 10;
}

int ZEPL_UDP_Recvfrom(ZEPL_CONN_HANDLE* h, ZEPL_REMOTE_ADDR* sender, void* buf, int buf_len) {
  return recvFrom(h, sender, buf, buf_len, false);
}

int ZEPL_UDP_Recvfrom_PEEK(ZEPL_CONN_HANDLE* h, ZEPL_REMOTE_ADDR* sender, void* buf, int buf_len) {
  return recvFrom(h, sender, buf, buf_len, true);
}

int socks5_udp_connect(ZEPL_CONN_HANDLE* h, ZEPL_PROXY_INFO* proxy) {
  if (!h) {
    ZLOG("socks5_udp_connect: Invalid conn_handle", -1014);
    return -1014;
  }
  if (!proxy || proxy->type == 0) return 0;
  if (proxy->type != 2) {
    ZLOG("socks5_udp_connect: proxy type not supported", -1064);
    return -1064;
  }
  if (h->state != ZEPL_STATE_UDP || h->local_port == 0) {
    ZLOG("socks5_udp_connect: Invalid conn type", -1001);
    return -1001;
  }
  if (!zepl::socksCredentialsFit(proxy)) {
    ZLOG("socks5_udp_connect: user or password too long", -1013);
    return -1013;
  }
  unsigned char methods[2] = {0x00, 0x02};
  int nmethods = proxy->user && proxy->password ? 2 : 1;
  if (h->proxy_fd != -1) close(h->proxy_fd);
  h->proxy_fd = zepl::newSocket(SOCK_STREAM);
  if (h->proxy_fd < 0) {
    ZLOG("socks5_udp_connect: SOCKETCREATE", -1003);
    return -1003;
  }
  int rc = zepl::connectProxy(h->proxy_fd, proxy, "socks5_udp_connect: Proxy IP error",
                              "socks5_udp_connect: SOCKETCONNECT");
  if (rc != 0) return rc;
  int timeout = zepl::exchangeTimeout(h);
  unsigned char chosen = 0;
  if (zepl::socks5Method(h->proxy_fd, methods, nmethods, &chosen, timeout) != 0) {
    ZLOG("socks5_udp_connect: do_method\n", -1013);
    return -1013;
  }
  if (chosen == 2) {
    const char* user = proxy->user ? proxy->user : "";
    const char* pass = proxy->user && proxy->password ? proxy->password : "";
    if (zepl::socks5Auth(h->proxy_fd, user, pass, timeout) != 0) {
      ZLOG("socks5_udp_connect: failed to login socks5 proxy", -1013);
      return -1013;
    }
  } else if (chosen == 255) {
    ZLOG("socks5_udp_connect: server has no acceptable methods", -1013);
    return -1013;
  } else if (chosen != 0) {
    ZLOG("socks5_udp_connect: unsupported method", -1013);
    return -1013;
  }
  sockaddr_in local{};
  socklen_t ll = sizeof local;
  if (getsockname(h->proxy_fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) {
    ZLOG("socks5_udp_connect: getsockname", -1013);
    return -1013;
  }
  close(h->fd);
  h->fd = zepl::newSocket(SOCK_DGRAM);
  if (h->fd < 0) {
    ZLOG("socks5_udp_connect: SOCKETCREATE", -1003);
    return -1003;
  }
  int one = 1;
  if (setsockopt(h->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    close(h->fd);
    h->fd = -1;
    ZLOG("socks5_udp_connect: setsockopt", -1004);
    return -1004;
  }
  local.sin_port = htons(uint16_t(h->local_port));
  if (bind(h->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(h->fd);
    h->fd = -1;
    ZLOG("socks5_udp_connect: SOCKETBIND", -1004);
    return -1004;
  }
  unsigned char rep = 0;
  sockaddr_in relay{};
  if (zepl::socks5Request(h->proxy_fd, 3, 1, &local.sin_addr, h->local_port, &rep, &relay, timeout) != 0) {
    ZLOG(rep != 0 ? "socks5_udp_connect: request failed" : "socks5_udp_connect: do_request", -1013);
    return -1013;
  }
  // A relay named by the unspecified address lives on the proxy's own host.
  if (relay.sin_addr.s_addr == htonl(INADDR_ANY)) {
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    if (getpeername(h->proxy_fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0) relay.sin_addr = peer.sin_addr;
  }
  if (connect_nonb(h->fd, &relay, sizeof relay) != 0) {
    close(h->fd);
    h->fd = -1;
    ZLOG("socks5_udp_connect: SOCKETCONNECT", -1011);
    return -1011;
  }
  h->state = ZEPL_STATE_UDP_RELAYED;
  return 0;
}

int ZEPL_UDP_Connect_Proxy(ZEPL_PROXY_INFO* proxy, ZEPL_CONN_HANDLE* h) { return socks5_udp_connect(h, proxy); }

int ZEPL_UDPProxy_Monitor(ZEPL_PROXYCONN_HANDLE_SET* set, int* timeout) {
  if (!set) {
    ZLOG("ZEPL_UDPProxy_Monitor: No valid conn_handle_set", -1060);
    return -1060;
  }
  return zepl::selectSets(set, nullptr, nullptr, timeout, "ZEPL_UDPProxy_Monitor: select() fail");
}

int ZEPL_PROXYCONN_INIT(ZEPL_PROXYCONN_HANDLE_SET** set) {
  if (!set) {
    ZLOG("PROXYCONN_INIT: Invalid conn_handle_set", -1060);
    return -1060;
  }
  *set = static_cast<ZEPL_PROXYCONN_HANDLE_SET*>(std::calloc(1, sizeof(ZEPL_PROXYCONN_HANDLE_SET)));
  if (!*set) {
    ZLOG("PROXYCONN_INIT:malloc", -1047);
    return -1047;
  }
  return 0;
}

int ZEPL_PROXYCONN_FREE(ZEPL_PROXYCONN_HANDLE_SET* set) { return ZEPL_CONN_FREE(set); }

int ZEPL_PROXYCONN_COPY(ZEPL_PROXYCONN_HANDLE_SET* dst, const ZEPL_PROXYCONN_HANDLE_SET* src) {
  return ZEPL_CONN_COPY(dst, src);
}

void ZEPL_PROXYCONN_ZERO(ZEPL_PROXYCONN_HANDLE_SET* set) { ZEPL_CONN_ZERO(set); }

void ZEPL_PROXYCONN_SET(ZEPL_CONN_HANDLE* h, ZEPL_PROXYCONN_HANDLE_SET* set) {
  if (h && h->state == ZEPL_STATE_UDP_RELAYED) zepl::setAdd(h->proxy_fd, set);
}

void ZEPL_PROXYCONN_CLR(ZEPL_CONN_HANDLE* h, ZEPL_PROXYCONN_HANDLE_SET* set) {
  if (h && h->state == ZEPL_STATE_UDP_RELAYED) zepl::setRemove(h->proxy_fd, set);
}

int ZEPL_PROXYCONN_ISSET(ZEPL_CONN_HANDLE* h, ZEPL_PROXYCONN_HANDLE_SET* set) {
  return h && h->state == ZEPL_STATE_UDP_RELAYED && zepl::setHas(h->proxy_fd, set) ? 1 : 0;
}

}  // extern "C"
