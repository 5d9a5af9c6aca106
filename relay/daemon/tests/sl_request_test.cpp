// The daemon's own requests to a local client, in process: the client's
// answer comes back to the requesting thread; time-outs, destination errors,
// replies at a wrong level, and forged replies that must not fill the queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "hxl/hxl_sl_request.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"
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

void put16(std::string &s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}
void put32(std::string &s, uint32_t v) {
  for (int k = 24; k >= 0; k -= 8) s += static_cast<char>(v >> k);
}

bool sendFrame(int fd, const std::string &body) {
  std::string f;
  put32(f, static_cast<uint32_t>(body.size()));
  f += body;
  return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

bool readFrame(int fd, std::string *body) {
  uint32_t n = 0;
  if (!readAll(fd, &n, 4)) return false;
  body->resize(ntohl(n));
  return readAll(fd, &(*body)[0], body->size());
}

// Handshakes; the socket and the client's token text.
int client(std::string *token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(hxl_inner_port);
  for (int i = 0; i < 300 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::send(fd, "NBXSDK", 7, 0);
  char word[7];
  std::string body;
  put16(body, 101);
  put16(body, 2);
  body.append("NBXSDK", 7);
  put32(body, 4321);
  std::string reply;
  if (!readAll(fd, word, 7) || !sendFrame(fd, body) || !readFrame(fd, &reply)) return -1;
  const size_t t = 4 + 7 + 2;
  *token = std::string(reply.c_str() + t);
  return fd;
}

// The client's answer to a request frame: same handle, the given level.
std::string answer(const std::string &req, const std::string &own, uint16_t type, uint16_t security,
                   std::string handle = std::string()) {
  const size_t hl = (static_cast<uint8_t>(req[0]) << 8) | static_cast<uint8_t>(req[1]);
  if (handle.empty()) handle = req.substr(hl + 4, 14);
  std::string h;
  put16(h, 0);
  put16(h, 1);
  h += std::string(self_token_str) + '\0' + own + '\0';
  put16(h, 0);
  put16(h, security);
  put16(h, 1);
  h[0] = static_cast<char>(h.size() >> 8);
  h[1] = static_cast<char>(h.size());
  put16(h, type);
  put16(h, 1);
  h += handle;
  put32(h, 0);
  return h;
}

int request(_token_in *to, int32_t timeout, uint16_t *rtype, MsgbufDesc **reply) {
  uint16_t rver = 0;
  MsgbufDesc *payload = nullptr;
  NBX_allocMsgbuf(&payload, 16);
  NBX_putBufInt4(7, payload);
  const int rc = HXL_SL_request(to, 123, 1, payload, HXL_getMsgPriority(123), HXL_getMsgSecurity(123), timeout,
                                rtype, &rver, reply);
  NBX_freeMsgbuf(payload);
  clearErrStack();
  return rc;
}

TEST(DaemonRequests, RepliesTimeOutsAndForgeries) {
  self_hostID = strdup("127.0.0.1:45002");
  _token_in self{};
  self.type = 1;
  self.magic = HXL_TOKEN_MAGIC;
  self.host_id = self_hostID;
  ASSERT_EQ(HXL_Token2Str(&self, &self_token_str), 0);
  self_state = 1;
  ASSERT_EQ(HXL_initSLqueue(), 0);
  // The listener ends the process when its bind fails: its port is kept for
  // it from the choice on.
  const kivotest::ReservedPort inner;
  hxl_inner_port = static_cast<uint16_t>(inner.port());
  pthread_t t;
  ASSERT_EQ(HXL_thread_create(HXL_listenIn_thr, nullptr, &t), 0);
  std::string tokText;
  const int fd = client(&tokText);
  ASSERT_GE(fd, 0);
  _token_in *tok = nullptr;
  ASSERT_EQ(HXL_Str2Token(tokText.c_str(), &tok), 0);

  // a time-out of 0 gives up at once; the request itself went out
  uint16_t rtype = 0;
  MsgbufDesc *reply = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(request(tok, 0, &rtype, &reply), NBX_ERR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  std::string req;
  ASSERT_TRUE(readFrame(fd, &req));
  // that request's late answer is not taken
  sendFrame(fd, answer(req, tokText, 124, HXL_getMsgSecurity(124)));

  // the client answers: the reply reaches the requester with its payload
  std::thread peer([&] {
    std::string r;
    if (readFrame(fd, &r)) sendFrame(fd, answer(r, tokText, 124, HXL_getMsgSecurity(124)));
  });
  EXPECT_EQ(request(tok, 5, &rtype, &reply), 0);
  peer.join();
  EXPECT_EQ(rtype, 124);
  int32_t v = -5;
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(NBX_getBufInt4(&v, reply), 0);
  EXPECT_EQ(v, 0);
  NBX_freeMsgbuf(reply);

  // a client that never answers, while replies to other requesters keep
  // waking the queue: the request waits its whole time, started in the
  // middle of a second of the calendar clock
  {
    std::atomic<bool> stop{false};
    std::thread waker([&] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_mutex_lock(&SLqueue_pv_r.mutex);
        HXL_timed_pv_v2_unlock(&SLqueue_pv_r);
      }
    });
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::this_thread::sleep_for(std::chrono::nanoseconds((1500000000L - ts.tv_nsec) % 1000000000L));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(request(tok, 2, &rtype, &reply), NBX_ERR_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - t0;
    stop = true;
    waker.join();
    EXPECT_GE(waited, std::chrono::milliseconds(1980));
    EXPECT_LT(waited, std::chrono::milliseconds(2600));
    std::string unanswered;
    ASSERT_TRUE(readFrame(fd, &unanswered));
  }

  // forged replies: unknown handles, then the right handle from the wrong level
  for (int i = 0; i < 2000; i++) {
    std::string h;
    put16(h, 1);
    put32(h, static_cast<uint32_t>(-1));
    put32(h, static_cast<uint32_t>(i));
    put32(h, static_cast<uint32_t>(i + 1));
    sendFrame(fd, answer(req, tokText, 124, HXL_getMsgSecurity(124), h));
  }
  std::thread wrong([&] {
    std::string r;
    if (readFrame(fd, &r)) sendFrame(fd, answer(r, tokText, 124, static_cast<uint16_t>(HXL_getMsgSecurity(124) + 1)));
  });
  EXPECT_EQ(request(tok, 5, &rtype, &reply), NBX_ERR_REPLY_MSG_MISMATCH);
  wrong.join();
  EXPECT_EQ(SLqueue.head, nullptr);

  // a reply left in the queue past its deadline (its requester long gone) is
  // dropped by the next request's scan, and its slot is free again
  auto *stale = static_cast<SLReplyEntry *>(vx_mp_malloc(sizeof(SLReplyEntry)));
  ASSERT_NE(stale, nullptr);
  memset(stale, 0, sizeof *stale);
  stale->handle = static_cast<_vx_handle_in *>(vx_mp_malloc(sizeof(_vx_handle_in)));
  ASSERT_NE(stale->handle, nullptr);
  memset(stale->handle, 0, sizeof *stale->handle);
  stale->handle->deadline = static_cast<int32_t>(time(nullptr)) - 10;
  stale->handle->thread_id = -7;
  ASSERT_EQ(HXL_timed_pv_rp_lock(&SLqueue_pv_r, 5), 0);
  ASSERT_EQ(HXL_putMsgQueue(stale, &SLqueue), 0);
  HXL_timed_pv_rp_unlock(&SLqueue_pv_r);
  std::thread once([&] {
    std::string r;
    if (readFrame(fd, &r)) sendFrame(fd, answer(r, tokText, 124, HXL_getMsgSecurity(124)));
  });
  EXPECT_EQ(request(tok, 5, &rtype, &reply), 0);
  once.join();
  NBX_freeMsgbuf(reply);
  EXPECT_EQ(SLqueue.head, nullptr);
  EXPECT_EQ(SLqueue_pv_r.cur_size, 0);

  // the client gone: the destination error comes back in place of the reply
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(request(tok, 5, &rtype, &reply), NBX_ERR_DESTINATION_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(SLqueue.head, nullptr);

  // an error report needs a request's handle
  EXPECT_EQ(MR_reportErrorToClient(-1, nullptr, tokText.c_str(), 5), NBX_ERR_ILLEGAL_PARAM);
  clearErrStack();
  HXL_freeToken(tok);
}

}  // namespace
