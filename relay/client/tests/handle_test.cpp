// Synchronisation handle stamps, the MD5 they rest on, the token check and
// the error-stack switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"

namespace {

std::string md5hex(const std::string &s) {
  MD5_CTX c;
  MD5Init(&c);
  // Fed in two pieces: the context carries a partial block across updates.
  const size_t half = s.size() / 2;
  MD5Update(&c, reinterpret_cast<const unsigned char *>(s.data()), static_cast<unsigned>(half));
  MD5Update(&c, reinterpret_cast<const unsigned char *>(s.data()) + half, static_cast<unsigned>(s.size() - half));
  unsigned char d[16];
  MD5Final(d, &c);
  char out[33];
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

TEST(ClientMd5, Rfc1321Vectors) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) EXPECT_EQ(md5hex(c.in), c.out) << c.in;
}

struct HandleFixture : ::testing::Test {
  char text[64] = "0106090000070000123412.0.0.1:4000";
  _vx_handle_in h{};
  void SetUp() override {
    h.handle_ver = 1;
    h.expire_time = 1700000060;
    h.thread_id = 42;
    h.send_time = 1700000000;
    h.src_token_str = text;
    ASSERT_EQ(HXL_packHandleMd5(&h), 1);
  }
};

TEST_F(HandleFixture, StampThenCheck) { EXPECT_EQ(HXL_chkHandleMd5(&h), 1); }

TEST_F(HandleFixture, EveryStampedByteCounts) {
  // Each of the 14 field bytes and the first 10 text characters is stamped.
  for (size_t i = 0; i < 14; ++i) {
    _vx_handle_in c = h;
    unsigned char *p = i < 2    ? reinterpret_cast<unsigned char *>(&c.handle_ver) + i
                       : i < 6  ? reinterpret_cast<unsigned char *>(&c.expire_time) + (i - 2)
                       : i < 10 ? reinterpret_cast<unsigned char *>(&c.thread_id) + (i - 6)
                                : reinterpret_cast<unsigned char *>(&c.send_time) + (i - 10);
    *p ^= 0x01;
    EXPECT_EQ(HXL_chkHandleMd5(&c), 0) << "field byte " << i;
  }
  for (size_t i = 0; i < 10; ++i) {
    char copy[64];
    std::memcpy(copy, text, sizeof copy);
    copy[i] ^= 0x01;
    _vx_handle_in c = h;
    c.src_token_str = copy;
    EXPECT_EQ(HXL_chkHandleMd5(&c), 0) << "text character " << i;
  }
  char later[64];
  std::memcpy(later, text, sizeof later);
  later[10] = 'X';
  later[20] = 'Y';
  _vx_handle_in c = h;
  c.src_token_str = later;
  EXPECT_EQ(HXL_chkHandleMd5(&c), 1);
  c = h;
  c.digest[15] ^= 0x80;
  EXPECT_EQ(HXL_chkHandleMd5(&c), 0) << "a changed digest";
}

TEST_F(HandleFixture, NoTextNoHandle) {
  _vx_handle_in c = h;
  c.src_token_str = nullptr;
  EXPECT_EQ(HXL_chkHandleMd5(&c), 0);
  EXPECT_EQ(HXL_chkHandleMd5(nullptr), 0);
  // A short text (no real token) is stamped and checked without reading past it.
  char shortText[] = "0106";
  c.src_token_str = shortText;
  EXPECT_EQ(HXL_packHandleMd5(&c), 1);
  EXPECT_EQ(HXL_chkHandleMd5(&c), 1);
}

TEST(ClientToken, Check) {
  char good[] = "127.0.0.1:4000";
  char bad[] = "not a host id !";
  const struct {
    uint16_t magic;
    char *host;
    int want;
  } cases[] = {{0x0609, good, 1}, {0x0608, good, 0}, {0x0609, bad, 0}, {0x0609, nullptr, 0}};
  for (const auto &c : cases) {
    _token_in t{1, c.magic, 5, 77, c.host};
    EXPECT_EQ(HXL_chkToken(&t), c.want) << c.magic << " " << (c.host ? c.host : "(null)");
  }
  EXPECT_EQ(HXL_chkToken(nullptr), 0);
}

TEST(ClientErrStack, KeepFlag) {
  clearErrStack();
  setInitialError(-101, "[here(1)]");
  HXL_set_keep_errstack_flag(1);
  HXL_clearErrStack();
  EXPECT_EQ(getTopErrorCode(), -101);
  HXL_set_keep_errstack_flag(0);
  HXL_clearErrStack();
  EXPECT_EQ(getTopError(), nullptr);
}

}  // namespace
