// Frames and the local header: what writers put out and what readers accept.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../src/hxlc_internal.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

std::vector<unsigned char> bytesOf(MsgbufDesc *b) {
  void *a = nullptr;
  uint32_t n = 0;
  NBX_getBufAddr(b, &a);
  NBX_getBufLen(b, &n);
  auto *p = static_cast<unsigned char *>(a);
  return {p, p + n};
}

MsgbufDesc *readable(const std::vector<unsigned char> &v) {
  void *copy = vx_mp_malloc(static_cast<uint32_t>(v.size()));
  std::memcpy(copy, v.data(), v.size());
  MsgbufDesc *d = nullptr;
  EXPECT_EQ(NBX_attachMsgbufDesc(&d, copy, static_cast<uint32_t>(v.size())), 0);
  return d;
}

uint16_t be16(const std::vector<unsigned char> &v, size_t at) { return static_cast<uint16_t>(v[at] << 8 | v[at + 1]); }

TEST(ClientFrames, HeaderWriterTable) {
  const struct {
    const char *dst, *src;
    uint16_t security, max, kind, wantSecurity;
  } cases[] = {
      {"0106090000070000000010.0.0.1:9", "01060900000800000001h:1", 5, 3, 0, 3},
      {"0106090000070000000010.0.0.1:9", "s", 2, 5, 1, 2},
      {"", "", 0, 0, 2, 0},
      {"d", "0106090000080000000110.0.0.2:9", 4, 4, 2, 4},
  };
  for (const auto &c : cases) {
    hxlc::max_security = c.max;
    MsgbufDesc *b = nullptr;
    ASSERT_EQ(NBX_allocMsgbuf(&b, 0), 0);
    ASSERT_EQ(HXL_SDK_putHeader(b, c.dst, c.src, 1, c.security, c.kind), 0);
    NBX_putBufUint2(300, b);
    const auto v = bytesOf(b);
    const size_t want = 2 + 2 + std::strlen(c.dst) + 1 + std::strlen(c.src) + 1 + 6;
    EXPECT_EQ(be16(v, 0), want) << c.dst;
    EXPECT_EQ(be16(v, 2), 1);
    EXPECT_EQ(be16(v, want - 4), c.wantSecurity);
    EXPECT_EQ(be16(v, want - 2), c.kind);
    MsgbufDesc *r = readable(v);
    HXL_SLHeader h;
    ASSERT_EQ(HXL_SDK_getHeader(r, &h), 0);
    EXPECT_STREQ(h.dst_token_str, c.dst);
    EXPECT_STREQ(h.src_token_str, c.src);
    EXPECT_EQ(h.security, c.wantSecurity);
    EXPECT_EQ(h.kind, c.kind);
    uint16_t type = 0;
    EXPECT_EQ(NBX_getBufUint2(&type, r), 0);
    EXPECT_EQ(type, 300);
    vx_mp_free(h.dst_token_str);
    vx_mp_free(h.src_token_str);
    NBX_freeMsgbuf(r);
    NBX_freeMsgbuf(b);
  }
  hxlc::max_security = 5;
}

TEST(ClientFrames, HandleOnTheWire) {
  MsgbufDesc *b = nullptr;
  ASSERT_EQ(NBX_allocMsgbuf(&b, 0), 0);
  _vx_handle_in h{1, -1, 0x01020304, 0xA0B0C0D0u, nullptr, {0}};
  ASSERT_EQ(HXL_SDK_putHandle(b, &h), 0);
  const std::vector<unsigned char> want = {0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(bytesOf(b), want);
  NBX_freeMsgbuf(b);
}

// A header as a peer might send it: the given length field, then the fields.
std::vector<unsigned char> rawHeader(uint16_t len, const std::string &dst, const std::string &src, size_t extra) {
  std::vector<unsigned char> v = {static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len), 0, 1};
  v.insert(v.end(), dst.begin(), dst.end());
  v.push_back(0);
  v.insert(v.end(), src.begin(), src.end());
  v.push_back(0);
  const unsigned char tail[] = {0, 2, 0, 3, 0, 2};
  v.insert(v.end(), tail, tail + 6);
  v.insert(v.end(), extra, 0xEE);
  v.push_back(0x01);  // type 0x012C follows
  v.push_back(0x2C);
  return v;
}

TEST(ClientFrames, HeaderReaderTable) {
  const size_t fields = 2 + 2 + 2 + 2 + 6;  // "a", "b" with their zeros
  const struct {
    const char *what;
    std::vector<unsigned char> bytes;
    int want;
  } cases[] = {
      {"exact", rawHeader(fields, "a", "b", 0), 0},
      {"extra header bytes skipped", rawHeader(fields + 3, "a", "b", 3), 0},
      {"length shorter than its fields", rawHeader(fields - 1, "a", "b", 0), NBX_ERR_ILLEGAL_PARAM},
      {"length past the frame", rawHeader(200, "a", "b", 0), NBX_ERR_ILLEGAL_PARAM},
      {"frame ends inside the kind", {0, 14, 0, 1, 'a', 0, 'b', 0, 0, 2, 0, 3, 0}, NBX_ERR_ILLEGAL_PARAM},
      {"text without its zero", {0, 14, 0, 1, 'a', 'b', 'c'}, NBX_ERR_ILLEGAL_PARAM},
  };
  for (const auto &c : cases) {
    MsgbufDesc *r = readable(c.bytes);
    HXL_SLHeader h;
    EXPECT_EQ(HXL_SDK_getHeader(r, &h), c.want) << c.what;
    if (c.want == 0) {
      uint16_t type = 0;
      EXPECT_EQ(NBX_getBufUint2(&type, r), 0);
      EXPECT_EQ(type, 0x012C) << c.what;
      EXPECT_EQ(h.kind, 2);
      vx_mp_free(h.dst_token_str);
      vx_mp_free(h.src_token_str);
    } else {
      EXPECT_EQ(h.dst_token_str, nullptr) << c.what;
    }
    NBX_freeMsgbuf(r);
  }
  clearErrStack();
}

TEST(ClientFrames, ReadFrameLimits) {
  const struct {
    const char *what;
    std::vector<unsigned char> bytes;
    int want;
  } cases[] = {
      {"good", {0, 0, 0, 3, 'x', 'y', 'z'}, 0},
      {"length 0", {0, 0, 0, 0, 'x'}, NBX_ERR_CONNECTION_BROKEN},
      {"64 MiB + 1", {0x04, 0, 0, 1, 'x'}, NBX_ERR_CONNECTION_BROKEN},
      {"4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 'x'}, NBX_ERR_CONNECTION_BROKEN},
      {"body cut short", {0, 0, 0, 9, 'x', 'y'}, NBX_ERR_CONNECTION_BROKEN},
      {"length cut short", {0, 0}, NBX_ERR_CONNECTION_BROKEN},
  };
  // The plain reader and the receive thread's buffered one alike.
  for (const bool buffered : {false, true})
    for (const auto &c : cases) {
      int sp[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
      ASSERT_EQ(write(sp[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
      close(sp[1]);
      MsgbufDesc *body = nullptr;
      auto reader = std::make_unique<hxlc::FrameReader>(sp[0]);
      EXPECT_EQ(buffered ? reader->next(&body) : HXL_SDK_readFrame(sp[0], &body), c.want)
          << c.what << (buffered ? " (buffered)" : "");
      if (c.want == 0) {
        EXPECT_EQ(bytesOf(body), std::vector<unsigned char>(c.bytes.begin() + 4, c.bytes.end()));
        NBX_freeMsgbuf(body);
      } else {
        EXPECT_EQ(body, nullptr);
      }
      close(sp[0]);
    }
  clearErrStack();
}

// Frames of every size from one byte to past the buffer arrive in pieces
// that cut lengths and bodies anywhere, and several at once: the buffered
// reader hands out each whole and in order, and says when one is whole.
TEST(ClientFrames, BufferedReaderSplitsAndJoins) {
  std::vector<unsigned char> stream;
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i < 400; ++i) {
    const uint32_t n = i % 5 == 4 ? 7000 + i * 97 : 1 + (i * 37) % 300;
    sizes.push_back(n);
    for (int k = 24; k >= 0; k -= 8) stream.push_back(static_cast<unsigned char>(n >> k));
    for (uint32_t j = 0; j < n; ++j) stream.push_back(static_cast<unsigned char>(i * 13 + j));
  }
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  std::thread writer([&] {
    size_t off = 0;
    for (size_t piece = 1; off < stream.size(); piece = piece * 7 % 9973 + 1) {
      const size_t n = std::min(piece, stream.size() - off);
      if (write(sp[1], stream.data() + off, n) != static_cast<ssize_t>(n)) break;
      off += n;
      if (piece % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    close(sp[1]);
  });
  auto in = std::make_unique<hxlc::FrameReader>(sp[0]);
  size_t good = 0, wholeSeen = 0;
  for (uint32_t i = 0; i < sizes.size(); ++i) {
    if (in->whole()) ++wholeSeen;
    MsgbufDesc *body = nullptr;
    ASSERT_EQ(in->next(&body), 0) << "frame " << i;
    const auto v = bytesOf(body);
    NBX_freeMsgbuf(body);
    bool same = v.size() == sizes[i];
    for (uint32_t j = 0; same && j < v.size(); ++j) same = v[j] == static_cast<unsigned char>(i * 13 + j);
    EXPECT_TRUE(same) << "frame " << i << " of " << v.size() << " bytes, sent " << sizes[i];
    good += same;
  }
  writer.join();
  EXPECT_EQ(good, sizes.size());
  EXPECT_GT(wholeSeen, 0u);
  MsgbufDesc *body = nullptr;
  EXPECT_FALSE(in->whole());
  EXPECT_EQ(in->next(&body), NBX_ERR_CONNECTION_BROKEN);
  close(sp[0]);
  clearErrStack();
}

TEST(ClientFrames, WriteFrameAndBrokenPeer) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  sockfd = sp[0];
  connected_flag = 1;
  MsgbufDesc *b = nullptr;
  ASSERT_EQ(NBX_allocMsgbuf(&b, 0), 0);
  NBX_putBufString("hello", b);
  ASSERT_EQ(HXL_SDK_writeFrame(b), 0);
  unsigned char got[10];
  ASSERT_EQ(read(sp[1], got, sizeof got), 10);
  const unsigned char want[10] = {0, 0, 0, 6, 'h', 'e', 'l', 'l', 'o', 0};
  EXPECT_EQ(std::memcmp(got, want, 10), 0);
  // A failed write resets the client: no socket, not connected.
  close(sp[1]);
  EXPECT_EQ(HXL_SDK_writeFrame(b), NBX_ERR_CONNECTION_BROKEN);
  EXPECT_EQ(connected_flag, 0);
  EXPECT_EQ(sockfd, 0);
  EXPECT_EQ(HXL_SDK_writeFrame(b), NBX_ERR_NOT_CONNECTED);
  NBX_freeMsgbuf(b);
  clearErrStack();
}

std::atomic<int> signals_seen{0};
void countSignal(int) { signals_seen.fetch_add(1, std::memory_order_relaxed); }

unsigned char patternByte(unsigned writer, uint32_t seq, size_t i) {
  return static_cast<unsigned char>(writer * 31u + seq * 7u + i);
}

// Several threads write frames larger than the socket's buffers while
// signals keep cutting their writes short: the reader must see every frame
// whole, each writer's in order, none interleaved with another's.
TEST(ClientFrames, WholeAndInOrderUnderShortWrites) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(sp[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = countSignal;  // no SA_RESTART: writes return short or with EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  sockfd = sp[0];
  connected_flag = 1;
  signals_seen = 0;

  constexpr unsigned kWriters = 4;
  constexpr uint32_t kFrames = 40;
  auto sizeOf = [](unsigned w, uint32_t seq) -> size_t { return 9 + (seq * 7919u + w * 104729u) % 150000u; };
  std::atomic<unsigned> finished{0};
  std::atomic<int> writeErrors{0};
  std::vector<std::thread> writers;
  for (unsigned w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (uint32_t seq = 0; seq < kFrames; ++seq) {
        const size_t n = sizeOf(w, seq);
        MsgbufDesc *b = nullptr;
        if (NBX_allocMsgbuf(&b, static_cast<uint32_t>(n)) != 0) {
          ++writeErrors;
          break;
        }
        NBX_putBufUchar1(static_cast<uint8_t>(w), b);
        NBX_putBufUint4(seq, b);
        NBX_putBufUint4(static_cast<uint32_t>(n), b);
        for (size_t i = 9; i < n; ++i) NBX_putBufUchar1(patternByte(w, seq, i), b);
        if (HXL_SDK_writeFrame(b) != 0) ++writeErrors;
        NBX_freeMsgbuf(b);
      }
      ++finished;
    });
  std::thread signaller([&] {
    while (finished.load() < kWriters) {
      for (auto &t : writers) pthread_kill(t.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<uint32_t> next(kWriters, 0);
  int bad = 0;
  for (uint32_t k = 0; k < kWriters * kFrames && bad == 0; ++k) {
    MsgbufDesc *body = nullptr;
    if (HXL_SDK_readFrame(sp[1], &body) != 0) {
      ADD_FAILURE() << "frame " << k << " unreadable";
      ++bad;
      break;
    }
    const auto v = bytesOf(body);
    NBX_freeMsgbuf(body);
    if (v.size() < 9) {
      ADD_FAILURE() << "frame " << k << " of " << v.size() << " bytes";
      ++bad;
      break;
    }
    const unsigned w = v[0];
    const uint32_t seq = uint32_t{v[1]} << 24 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 8 | v[4];
    const uint32_t n = uint32_t{v[5]} << 24 | uint32_t{v[6]} << 16 | uint32_t{v[7]} << 8 | v[8];
    if (w >= kWriters || seq != next[w] || n != v.size() || n != sizeOf(w, seq)) {
      ADD_FAILURE() << "frame " << k << ": writer " << w << " seq " << seq << " size " << v.size();
      ++bad;
      break;
    }
    for (size_t i = 9; i < v.size(); ++i)
      if (v[i] != patternByte(w, seq, i)) {
        ADD_FAILURE() << "frame " << k << " differs at byte " << i;
        ++bad;
        break;
      }
    ++next[w];
  }
  if (bad) close(sp[1]);  // lets blocked writers fail instead of hanging
  signaller.join();
  for (auto &t : writers) t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(writeErrors.load(), 0);
  EXPECT_GT(signals_seen.load(), 0);
  for (unsigned w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kFrames) << "writer " << w;
  // Nothing after the last frame.
  unsigned char extra;
  EXPECT_EQ(recv(sp[1], &extra, 1, MSG_DONTWAIT), -1);
  // A failed write has closed the socket already.
  if (sockfd == sp[0]) close(sp[0]);
  sockfd = 0;
  connected_flag = 0;
  if (!bad) close(sp[1]);
  clearErrStack();
}

}  // namespace
