// The wire header, in process and through hxlprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hxl/hxl_global.h"
#include "hxl/hxl_rml.h"
#include "relay_test_util.h"

namespace {

// Independent Internet checksum: one's-complement addition with the
// end-around carry folded at every step.
uint16_t refChecksum(const unsigned char *p, size_t n) {
  uint16_t acc = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    const unsigned w = (unsigned(p[i]) << 8) | p[i + 1];
    unsigned s = unsigned(acc) + w;
    acc = static_cast<uint16_t>((s & 0xFFFF) + (s >> 16));
  }
  return static_cast<uint16_t>(~acc);
}

void setOwn(const char *id) {
  free(self_hostID);
  self_hostID = strdup(id);
  ASSERT_EQ(0, getPostfix());
}

std::string buildMsg(const char *dest, const std::string &payload, uint16_t sec = 0, uint16_t tr = 1) {
  MsgbufDesc *d = nullptr;
  EXPECT_EQ(0, buildRMLHeader(static_cast<uint32_t>(payload.size()), tr, sec, dest, &d));
  if (!d) return "";
  EXPECT_EQ(0, NBX_putBufStringL(payload.data(), static_cast<uint32_t>(payload.size()), d));
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  std::string m(static_cast<char *>(a), l);
  vx_mp_free(a);
  return m;
}

int check(const std::string &m, RMLHeader *h, uint32_t *off) {
  return checkRMLMessage(m.data(), static_cast<uint32_t>(m.size()), h, off);
}

uint16_t be16(const std::string &m, size_t o) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[o]) << 8) | static_cast<unsigned char>(m[o + 1]));
}
void put16(std::string &m, size_t o, uint16_t v) {
  m[o] = static_cast<char>(v >> 8);
  m[o + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string &m, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[o + i] = static_cast<char>(v >> (24 - 8 * i));
}
void reseal(std::string &m) {
  put16(m, 18, 0);
  const size_t hl = std::min<size_t>(be16(m, 4), m.size());
  put16(m, 18, refChecksum(reinterpret_cast<const unsigned char *>(m.data()), hl & ~size_t(1)));
}

TEST(RmlHeader, LengthsAndChecksumCoverage) {
  struct Case {
    const char *own, *dest;
    uint16_t hl;
  } cases[] = {{"B", "A", 24}, {"Z", "AB", 25}, {"10.0.0.1>10.0.0.2", "D", 31}};
  for (const auto &c : cases) {
    setOwn(c.own);
    const std::string m = buildMsg(c.dest, "pay");
    ASSERT_EQ(c.hl, be16(m, 4)) << c.dest;
    ASSERT_EQ(c.hl + 3u, m.size());
    std::string zeroed = m;
    put16(zeroed, 18, 0);
    const auto *p = reinterpret_cast<const unsigned char *>(zeroed.data());
    EXPECT_EQ(refChecksum(p, c.hl & ~1u), be16(m, 18)) << c.dest;
    uint16_t ours = 0;
    ASSERT_EQ(0, computeRMLChecksum(m.data(), static_cast<uint16_t>(c.hl & ~1u), &ours));
    EXPECT_EQ(0, ours);
    EXPECT_EQ(32, be16(m, 12));
    EXPECT_EQ(0, be16(m, 10));
  }
}

TEST(RmlHeader, ChecksumArgumentErrors) {
  uint16_t s;
  const char b[4] = {};
  EXPECT_EQ(NBX_ERR_ILLEGAL_PARAM, computeRMLChecksum(nullptr, 2, &s));
  EXPECT_EQ(NBX_ERR_ILLEGAL_PARAM, computeRMLChecksum(b, 2, nullptr));
  EXPECT_EQ(NBX_ERR_ILLEGAL_PARAM, computeRMLChecksum(b, 3, &s));
  MsgbufDesc *d;
  EXPECT_EQ(NBX_ERR_ILLEGAL_PARAM, buildRMLHeader(1, 1, 0, nullptr, &d));
  EXPECT_EQ(NBX_ERR_ILLEGAL_PARAM, buildRMLHeader(1, 1, 0, "x", nullptr));
}

TEST(RmlHeader, PostfixOfOwnHostId) {
  struct Case {
    const char *own, *postfix;
  } cases[] = {{"10.0.0.1>10.0.0.2", "10.0.0.2"}, {"10.0.0.9", "10.0.0.9"}, {"a>b>c:1", "c:1"}, {"x>", ""}};
  for (const auto &c : cases) {
    setOwn(c.own);
    EXPECT_STREQ(c.postfix, self_postfix);
    const std::string m = buildMsg("D", "p");
    RMLHeader h{};
    uint32_t off;
    ASSERT_EQ(0, check(m, &h, &off));
    EXPECT_STREQ(c.postfix, h.source);
    freeRMLHeaderTexts(&h);
  }
  free(self_hostID);
  self_hostID = nullptr;
  EXPECT_EQ(NBX_ERROR, getPostfix());
}

TEST(RmlHeader, ReceiverChecksRefuseDamagedHeaders) {
  setOwn("S");
  const std::string good = buildMsg("DEST", "payload", 2, 2);
  RMLHeader h{};
  uint32_t off = 0;
  ASSERT_EQ(0, check(good, &h, &off));
  EXPECT_EQ(good.size(), h.total);
  EXPECT_EQ(2, h.security);
  EXPECT_EQ(2, h.transport);
  EXPECT_STREQ("DEST", h.dest);
  EXPECT_EQ("payload", good.substr(off));
  freeRMLHeaderTexts(&h);
  // every single-bit flip of the checksum field
  for (int bit = 0; bit < 16; ++bit) {
    std::string m = good;
    m[18 + bit / 8] = static_cast<char>(m[18 + bit / 8] ^ (1 << (bit % 8)));
    EXPECT_EQ(NBX_ERR_RSC_HDRFMT_ERROR, check(m, &h, &off)) << bit;
    EXPECT_EQ(nullptr, h.dest);
  }
  struct Mut {
    const char *what;
    void (*f)(std::string &);
  } muts[] = {
      {"total 0", [](std::string &m) { put32(m, 0, 0); }},
      {"total one more", [](std::string &m) { put32(m, 0, static_cast<uint32_t>(m.size() + 1)); }},
      {"payload one less", [](std::string &m) { put32(m, 6, 6); }},
      {"header length beyond the message", [](std::string &m) { put16(m, 4, 200); }},
      {"destination without NUL", [](std::string &m) { m.resize(24); put32(m, 0, 24); put16(m, 4, 24); put32(m, 6, 0); }},
      {"header length below the texts", [](std::string &m) { put16(m, 4, 22); put32(m, 0, 22 + 7); }},
  };
  for (const auto &mu : muts) {
    std::string m = good;
    mu.f(m);
    reseal(m);
    EXPECT_EQ(NBX_ERR_RSC_HDRFMT_ERROR, check(m, &h, &off)) << mu.what;
    EXPECT_EQ(nullptr, h.dest) << mu.what;
  }
}

TEST(RmlHeader, SurplusHeaderBytesAreSkipped) {
  setOwn("S");
  std::string m = buildMsg("D", "body");
  const uint16_t hl = be16(m, 4);
  m.insert(hl, "\x01\x02\x03", 3);
  put16(m, 4, static_cast<uint16_t>(hl + 3));
  put32(m, 0, static_cast<uint32_t>(m.size()));
  reseal(m);
  RMLHeader h{};
  uint32_t off = 0;
  ASSERT_EQ(0, check(m, &h, &off));
  EXPECT_EQ(hl + 3u, off);
  EXPECT_EQ("body", m.substr(off));
  freeRMLHeaderTexts(&h);
  // forwarding keeps the surplus bytes with the payload
  void *buf = vx_mp_malloc(static_cast<uint32_t>(m.size()));
  std::memcpy(buf, m.data(), m.size());
  auto len = static_cast<uint32_t>(m.size());
  setOwn("LONGER");
  ASSERT_EQ(0, replaceRMLHeader(&buf, &len));
  const std::string f(static_cast<char *>(buf), len);
  vx_mp_free(buf);
  ASSERT_EQ(0, check(f, &h, &off));
  EXPECT_STREQ("LONGER", h.source);
  EXPECT_EQ("body", f.substr(off));
  freeRMLHeaderTexts(&h);
}

TEST(RmlHeader, ParseNullArgumentsAndTextOwnership) {
  MsgbufDesc *d = nullptr;
  uint32_t t, pl;
  uint16_t hl, r, ttl, tr, s;
  unsigned char cs[2];
  char *dest = reinterpret_cast<char *>(1), *src = reinterpret_cast<char *>(1);
  EXPECT_EQ(NBX_ERR_ILLEGAL_PARAM, parseRMLHeader(nullptr, &t, &hl, &pl, &r, &ttl, &tr, &s, cs, &dest, &src));
  EXPECT_EQ(nullptr, dest);
  EXPECT_EQ(nullptr, src);
  // a source text cut by the message end: the destination already taken is freed
  std::string m = "0000000000000000000000DEST";
  m += '\0';
  m += "SRC";
  ASSERT_EQ(0, NBX_attachMsgbufDesc(&d, m.data(), static_cast<uint32_t>(m.size())));
  EXPECT_EQ(NBX_ERR_RSC_HDRFMT_ERROR, parseRMLHeader(d, &t, &hl, &pl, &r, &ttl, &tr, &s, cs, &dest, &src));
  EXPECT_EQ(nullptr, dest);
  EXPECT_EQ(nullptr, src);
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
}

TEST(RmlHeader, ForwardingRewritesSourceLengthsTtl) {
  setOwn("10.0.0.1");
  std::string payload(1000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const std::string m = buildMsg("far>away", payload, 5, 2);
  setOwn("10.0.0.1>10.0.0.22");
  void *buf = vx_mp_malloc(static_cast<uint32_t>(m.size()));
  std::memcpy(buf, m.data(), m.size());
  auto len = static_cast<uint32_t>(m.size());
  ASSERT_EQ(0, replaceRMLHeader(&buf, &len));
  const std::string f(static_cast<char *>(buf), len);
  vx_mp_free(buf);
  RMLHeader h{};
  uint32_t off;
  ASSERT_EQ(0, check(f, &h, &off));
  EXPECT_EQ(31, h.ttl);
  EXPECT_STREQ("10.0.0.22", h.source);
  EXPECT_STREQ("far>away", h.dest);
  EXPECT_EQ(5, h.security);
  EXPECT_EQ(2, h.transport);
  EXPECT_EQ(22u + 8 + 9, h.headerLen);
  EXPECT_EQ(payload, f.substr(off));
  freeRMLHeaderTexts(&h);
}

TEST(RmlHeader, ForwardingRefusesLengthsThatLie) {
  setOwn("S");
  std::string m = buildMsg("D", "abc");
  put32(m, 6, 1000);  // payload field larger than the bytes carried
  reseal(m);
  void *buf = vx_mp_malloc(static_cast<uint32_t>(m.size()));
  std::memcpy(buf, m.data(), m.size());
  auto len = static_cast<uint32_t>(m.size());
  EXPECT_EQ(NBX_ERR_RSC_HDRFMT_ERROR, replaceRMLHeader(&buf, &len));
  EXPECT_EQ(m.size(), len);
  EXPECT_EQ(0, std::memcmp(buf, m.data(), m.size()));  // caller's buffer untouched
  vx_mp_free(buf);
}

// Through the probe, as a script would: build, forward down to TTL 0, check.
TEST(RmlHeader, ProbeForwardsUntilTtlRunsOut) {
  using relaytest::shq;
  relaytest::CfgDir dir;
  const std::string probe = shq(std::string(std::getenv("KIVO_BIN")) + "/hxlprobe");
  const std::string f0 = dir / "m0";
  auto sh = [&](const std::string &c) {
    FILE *p = popen(c.c_str(), "r");
    std::string out;
    char b[256];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    const int st = pclose(p);
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, out);
  };
  ASSERT_EQ(0, sh(probe + " build '10.0.0.1>10.0.0.2' DST 5 4 2 > " + shq(f0)).first);
  EXPECT_EQ(std::make_pair(0, std::string("0 38 33 5 32 2 4 DST 10.0.0.2\n")), sh(probe + " check < " + shq(f0)));
  std::string cur = f0;
  for (int i = 1; i <= 32; ++i) {
    const std::string next = dir / ("m" + std::to_string(i));
    ASSERT_EQ(0, sh(probe + " forward H" + std::to_string(i % 10) + " < " + shq(cur) + " > " + shq(next)).first) << i;
    cur = next;
  }
  EXPECT_EQ(std::make_pair(0, std::string("0 32 27 5 0 2 4 DST H2\n")), sh(probe + " check < " + shq(cur)));
  EXPECT_EQ(std::make_pair(1, std::string("-107\n")), sh(probe + " forward X < " + shq(cur)));
  const std::string bytes = relaytest::readFile(cur);
  EXPECT_EQ("xxxxx", bytes.substr(bytes.size() - 5));
}

}  // namespace
