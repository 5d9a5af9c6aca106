// Single-datagram messages: sending through address alternatives, and the
// datagram reader's checks on what arrives.
#include <gtest/gtest.h>

#include "hxl/hxl_rml.h"
#include "link_test_util.h"
#include "nbx/nbx_msgbuf.h"

namespace {

using linktest::LinkTest;

std::string message(uint16_t sec, uint32_t len) {
  linktest::ownId("127.0.0.1:5000");
  MsgbufDesc *d = nullptr;
  EXPECT_EQ(buildRMLHeader(len, 2, sec, "127.0.0.2:5000", &d), 0);
  std::string payload(len, 'u');
  NBX_putBufStringL(payload.data(), len, d);
  void *b = nullptr;
  uint32_t l = 0;
  NBX_detachMsgbufDesc(d, &b, &l);
  std::string m(static_cast<char *>(b), l);
  vx_mp_free(b);
  return m;
}

// A datagram handle on a free loopback port.
ZEPL_CONN_HANDLE *udpOn(int *port) {
  for (int i = 0; i < 50; ++i) {
    *port = zt::freePort();
    ZEPL_CONN_HANDLE *h = nullptr;
    if (ZEPL_Socket_Initiate(2, *port, &h) == 0) return h;
  }
  return nullptr;
}

void sendRaw(int port, const std::string &bytes) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  close(s);
}

TEST_F(LinkTest, DatagramSendThroughAlternatives) {
  ASSERT_EQ(initUDP(), 0);
  int port = 0;
  ZEPL_CONN_HANDLE *rx = udpOn(&port);
  ASSERT_NE(rx, nullptr);
  const std::string m = message(0, 30);
  QNode node{};
  void *buf = linktest::mp(m);
  char *hop = linktest::mp("no-such-host.invalid:9|127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(sendUDP(3, &buf, m.size(), &hop, &node, 0), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(hop, nullptr);
  char got[200];
  ZEPL_REMOTE_ADDR from{};
  EXPECT_EQ(ZEPL_UDP_Recvfrom(rx, &from, got, sizeof got), static_cast<int>(m.size()));
  EXPECT_EQ(std::string(got, m.size()), m);
  EXPECT_EQ(zt::countOf(log(), "[Writer(3)] NORMAL: Send a UDP message to no-such-host.invalid:9|127.0.0.1:"), 1);
  // Too large for one datagram: the caller keeps buffer and text.
  const std::string big = message(0, 70000);
  buf = linktest::mp(big);
  hop = linktest::mp("127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(sendUDP(3, &buf, big.size(), &hop, &node, 0), -387);
  ASSERT_NE(buf, nullptr);
  ASSERT_NE(hop, nullptr);
  vx_mp_free(buf);
  vx_mp_free(hop);
  EXPECT_EQ(sendUDP(3, nullptr, 1, &hop, &node, 0), -101);
  ZEPL_Close(rx);
}

TEST_F(LinkTest, DatagramReaderChecks) {
  int port = 0;
  ZEPL_CONN_HANDLE *rx = udpOn(&port);
  ASSERT_NE(rx, nullptr);
  const std::string good = message(0, 12);
  std::string badSum = good;
  badSum[18] ^= 0x01;  // the checksum field
  std::string longer = good;
  longer[3] = static_cast<char>(longer[3] + 5);  // total above the datagram's size
  std::string huge = good;
  huge[0] = 0x01;  // total above any datagram
  struct Case {
    const char *name;
    std::string bytes;
    int want;
    bool routed;
  } cases[] = {
      {"2 bytes", "\0\x10", -390, false},
      {"good", good, 0, true},
      {"bad checksum", badSum, -381, false},
      {"total above the datagram", longer, -389, false},
      {"total below the datagram", good + "trailing bytes", 0, true},
      {"total above any datagram", huge, -381, false},
      {"level 2", message(2, 12), -1, false},
      {"level 5", message(5, 12), -1, false},
      {"level 3", message(3, 12), 0, true},
  };
  for (const Case &c : cases) {
    const int before = zt::countOf(log(), "Call HXL_route");
    sendRaw(port, c.bytes);
    const int rc = HXL_UDPReaderRound(rx, -3);
    if (!c.routed) {
      EXPECT_EQ(rc, c.want) << c.name;  // a routed one gets routing's code
    }
    EXPECT_EQ(zt::countOf(log(), "Call HXL_route") - before, c.routed ? 1 : 0) << c.name;
  }
  // Each bad datagram was taken off: the next one is read normally.
  const int routedBefore = zt::countOf(log(), "Call HXL_route");
  sendRaw(port, good);
  HXL_UDPReaderRound(rx, -3);
  EXPECT_EQ(zt::countOf(log(), "Call HXL_route"), routedBefore + 1);
  EXPECT_NE(log().find("NORMAL: Recv a UDP message from 127.0.0.1:"), std::string::npos);
  ZEPL_Close(rx);
}

}  // namespace
