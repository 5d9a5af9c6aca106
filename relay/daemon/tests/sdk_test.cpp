// The listener and the list of local connections, in process: records of
// each handshake version, frames to the DM's socket, and remote connections
// closed when remote connects are switched off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "hxl/hxl_global.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_errtrace.h"
#include "relay_test_util.h"

namespace {

bool readAll(int fd, void *p, size_t n) {
  char *c = static_cast<char *>(p);
  while (n) {
    const ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Connects (from `source`) and runs the client's part of the handshake;
// the socket, or -1 when no reply frame came.
int client(const char *source, uint16_t version, int32_t pid, std::string *reply) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(hxl_inner_port);
  for (int i = 0; i < 200 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::send(fd, "NBXSDK", 7, 0);
  char word[7];
  std::string body("\0\x65", 2);
  body += static_cast<char>(version >> 8);
  body += static_cast<char>(version);
  body.append("NBXSDK", 7);
  for (int s = 24; s >= 0; s -= 8) body += static_cast<char>(pid >> s);
  const uint32_t n = htonl(static_cast<uint32_t>(body.size()));
  ::send(fd, &n, 4, 0);
  ::send(fd, body.data(), body.size(), 0);
  uint32_t len = 0;
  if (!readAll(fd, word, 7) || !readAll(fd, &len, 4)) {
    ::close(fd);
    return -1;
  }
  reply->resize(ntohl(len));
  if (!readAll(fd, &(*reply)[0], reply->size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Seconds until the peer closes (at most `limit`), -1 when it does not.
double closesWithin(int fd, double limit) {
  timeval tv{static_cast<time_t>(limit), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto t0 = std::chrono::steady_clock::now();
  char b[256];
  for (;;) {
    const ssize_t r = ::recv(fd, b, sizeof b, 0);
    if (r == 0) break;
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t listSize() {
  pthread_mutex_lock(&sockfd_list_mutex);
  size_t n = 0;
  for (LocalConn *c = sockfd_list; c; c = c->next) ++n;
  pthread_mutex_unlock(&sockfd_list_mutex);
  return n;
}

TEST(LocalConnections, RecordsFramesAndRemoteSwitchOff) {
  relaytest::CfgDir d("DebugLogPath=.\n");
  self_hostID = strdup("127.0.0.1:45001");
  // The listener ends the process when its bind fails: its port is kept for
  // it from the choice on.
  const kivotest::ReservedPort inner;
  hxl_inner_port = static_cast<uint16_t>(inner.port());
  enable_remote_connect = 1;
  pthread_t t;
  ASSERT_EQ(HXL_thread_create(HXL_listenIn_thr, nullptr, &t), 0);

  std::string r1, r2, rr;
  const int v1 = client("127.0.0.1", 1, 0, &r1);
  const int v2 = client("127.0.0.1", 2, 31337, &r2);
  const int remote = client("127.0.0.2", 2, 5, &rr);
  ASSERT_GE(v1, 0);
  ASSERT_GE(v2, 0);
  ASSERT_GE(remote, 0);
  ASSERT_TRUE(relaytest::waitUntil([] { return listSize() == 3; }));
  pthread_mutex_lock(&sockfd_list_mutex);
  LocalConn *a = sockfd_list, *b = a->next, *c = b->next;
  EXPECT_EQ(a->token, nullptr);  // version 1: no token kept
  ASSERT_NE(b->token, nullptr);
  EXPECT_EQ(b->token->pid, 31337);
  EXPECT_EQ(b->token->id, b->sockfd);
  EXPECT_STREQ(b->token->host_id, "127.0.0.1:45001");
  EXPECT_EQ(a->remote, 0);
  EXPECT_EQ(c->remote, 1);
  const int bSock = b->sockfd;
  pthread_mutex_unlock(&sockfd_list_mutex);

  // frames to -1 go to the connection that declared itself the DM
  EXPECT_EQ(HXL_SL_sendMsg(-1, 3, "abc"), NBX_ERROR);
  DM_sockfd = bSock;
  EXPECT_EQ(HXL_SL_sendMsg(-1, 3, "abc"), 0);
  uint32_t len = 0;
  char got[3];
  ASSERT_TRUE(readAll(v2, &len, 4));
  EXPECT_EQ(ntohl(len), 3u);
  ASSERT_TRUE(readAll(v2, got, 3));
  EXPECT_EQ(std::string(got, 3), "abc");
  EXPECT_EQ(HXL_SL_sendMsg(9999, 3, "abc"), NBX_ERROR);
  DM_sockfd = 0;
  clearErrStack();

  // switching remote connects off closes the remote one at once, not the others
  setRemoteConnectEnableFlag(0);
  const double w = closesWithin(remote, 3);
  EXPECT_GE(w, 0);
  EXPECT_LT(w, 1.5);
  EXPECT_EQ(closesWithin(v2, 1), -1);
  ASSERT_TRUE(relaytest::waitUntil([] { return listSize() == 2; }));
  // a client that leaves is removed from the list
  ::close(v1);
  EXPECT_TRUE(relaytest::waitUntil([] { return listSize() == 1; }));
  EXPECT_EQ(HXL_removeLocalConn(123456), NBX_ERROR);
  clearErrStack();
  ::close(v2);
  ::close(remote);
}

}  // namespace
