// Authentication lines and their tools: Base64, MD5, MD4, Digest and NTLM.
#include "zepl_test_util.h"

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string md5(const std::string& s) {
  ZEPL_MD5_CTX c;
  unsigned char d[16];
  MD5Init(&c);
  // Fed in uneven pieces so the buffering across blocks is used.
  size_t off = 0, step = 1;
  while (off < s.size()) {
    size_t n = std::min(step, s.size() - off);
    MD5Update(&c, reinterpret_cast<const unsigned char*>(s.data() + off), unsigned(n));
    off += n;
    step = step * 3 + 1;
  }
  MD5Final(d, &c);
  return hex(d, 16);
}

std::string md4(const std::string& s) {
  ZEPL_MD4_CTX c;
  unsigned char d[16];
  MD4Init(&c);
  MD4Update(&c, reinterpret_cast<const unsigned char*>(s.data()), unsigned(s.size()));
  MD4Final(d, &c);
  return hex(d, 16);
}

const char kDigits[] = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

TEST(ZeplDigests, Md5AndMd4PassTheirSuites) {
  struct Case {
    std::string in, md5, md4;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
       "043f8582f241db351ce627e153e7f0e4"},
      {kDigits, "57edf4a22be3c955ac49da2e2107b67a", "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(md5(c.in), c.md5) << c.in;
    EXPECT_EQ(md4(c.in), c.md4) << c.in;
  }
}

TEST(ZeplDigests, DigestResponseOfTheRfcExample) {
  HASHHEX ha1, resp, entity = {0};
  DigestCalcHA1("md5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                "0a4f113b", ha1);
  DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                     "/dir/index.html", entity, resp);
  EXPECT_STREQ(resp, "6629fae49393a05397450978507c4ef1");

  // Without qop the response is over HA1, nonce and HA2 only.
  DigestCalcResponse(ha1, "abc", "00000001", "0a4f113b", "", "GET", "/x", entity, resp);
  std::string ha2 = md5("GET:/x");
  EXPECT_EQ(std::string(resp), md5(std::string(ha1) + ":abc:" + ha2));

  // md5-sess folds the binary HA1 with nonce and cnonce.
  HASHHEX sess;
  DigestCalcHA1("MD5-sess", "u", "r", "p", "n", "c", sess);
  ZEPL_MD5_CTX c;
  unsigned char bin[16], out[16];
  MD5Init(&c);
  MD5Update(&c, reinterpret_cast<const unsigned char*>("u:r:p"), 5);
  MD5Final(bin, &c);
  MD5Init(&c);
  MD5Update(&c, bin, 16);
  MD5Update(&c, reinterpret_cast<const unsigned char*>(":n:c"), 4);
  MD5Final(out, &c);
  EXPECT_EQ(std::string(sess), hex(out, 16));
}

std::string b64(const std::string& s) {
  ZEPL_BUFFER b;
  BufferInit(&b);
  EXPECT_EQ(uuencode(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), &b), 1);
  std::string out = b.ptr ? b.ptr : "";
  BufferTerminate(&b);
  return out;
}

TEST(ZeplBase64, PaddingAndDecoding) {
  EXPECT_EQ(b64("a"), "YQ==");
  EXPECT_EQ(b64("ab"), "YWI=");
  EXPECT_EQ(b64("abc"), "YWJj");
  EXPECT_EQ(b64("u:p"), "dTpw");
  ZEPL_BUFFER b;
  BufferInit(&b);
  int n = 0;
  ASSERT_EQ(uudecode(" \tYWJjZA==", &b, &n), 1);
  EXPECT_STREQ(b.ptr, "abcd");
  EXPECT_EQ(n, 6);
  std::string bin;
  for (int i = 0; i < 256; ++i) bin += char(i);
  ASSERT_EQ(uudecode(b64(bin).c_str(), &b, &n), 1);
  EXPECT_EQ(std::string(b.ptr, 256), bin);
  BufferTerminate(&b);
}

TEST(ZeplNtlm, ResponsesOfThePublishedExample) {
  const unsigned char challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  unsigned char out[48];
  Create_response("SecREt01", challenge, out);
  EXPECT_EQ(hex(out, 24), "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56");
  EXPECT_EQ(hex(out + 24, 24), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");

  unsigned char longer[48], first14[48];
  Create_response("ABCDEFGHIJKLMNO", challenge, longer);
  Create_response("ABCDEFGHIJKLMN", challenge, first14);
  EXPECT_EQ(hex(longer, 24), hex(first14, 24));
  EXPECT_NE(hex(longer + 24, 24), hex(first14 + 24, 24));
}

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) { return uint32_t(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24)); }

TEST(ZeplNtlm, NegotiateMessageLayout) {
  unsigned char* m = nullptr;
  int len = 0;
  ASSERT_EQ(Generate_NTLM_Msg1("ws", "D", &m, &len), 1);
  ASSERT_EQ(len, 35);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m), 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(le32(m + 8), 1u);
  EXPECT_EQ(le32(m + 12), 0xB203u);
  EXPECT_EQ(le16(m + 16), 1);  // domain
  EXPECT_EQ(le32(m + 20), 34u);
  EXPECT_EQ(le16(m + 24), 2);  // host
  EXPECT_EQ(le32(m + 28), 32u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m + 32), 3), "wsD");
  std::free(m);
}

// A challenge message with the given flag bytes and server challenge.
std::string challengeMsg(unsigned char f0, unsigned char f1) {
  std::string c(48, '\0');
  std::memcpy(c.data(), "NTLMSSP", 8);
  c[8] = 2;
  c[20] = char(f0);
  c[21] = char(f1);
  for (int i = 0; i < 8; ++i) c[24 + i] = char(0x11 * (i + 1));
  return c;
}

TEST(ZeplNtlm, AuthenticateMessageLayout) {
  char host[257] = {0};
  gethostname(host, 256);
  size_t hl = std::strlen(host);
  struct Case {
    std::string domain, user;
    unsigned char f0, f1;
    bool eightBit;
  } cases[] = {
      {"DOMAIN0123", "user012345", 0x05, 0x82, false},
      {std::string(100, 'd'), std::string(90, 'u'), 0x05, 0x82, false},
      {"DOM", "usr", 0x06, 0x82, true},
  };
  for (auto& c : cases) {
    std::string ch = challengeMsg(c.f0, c.f1);
    unsigned char* m = nullptr;
    int len = 0;
    ASSERT_EQ(Create_NTLM_Auth(reinterpret_cast<const unsigned char*>(ch.data()), int(ch.size()), c.domain.c_str(),
                               c.user.c_str(), "pw", &m, &len),
              1);
    size_t k = c.eightBit ? 1 : 2;
    size_t dl = c.domain.size() * k, ul = c.user.size() * k, h = hl * k;
    size_t total = 112 + dl + ul + h;
    ASSERT_EQ(size_t(len), total);
    EXPECT_EQ(le32(m + 8), 3u);
    EXPECT_EQ(le16(m + 12), 24);
    EXPECT_EQ(le32(m + 16), total - 48);
    EXPECT_EQ(le32(m + 24), total - 24);
    EXPECT_EQ(le16(m + 28), dl);
    EXPECT_EQ(le32(m + 32), 64u);
    EXPECT_EQ(le16(m + 36), ul);
    EXPECT_EQ(le32(m + 40), 64 + dl);
    EXPECT_EQ(le16(m + 44), h);
    EXPECT_EQ(le32(m + 48), 64 + dl + ul);
    EXPECT_EQ(le32(m + 56), total);
    EXPECT_EQ(m[60], c.f0);
    EXPECT_EQ(m[61], c.f1);
    EXPECT_EQ(m[64 + dl], c.user[0]);
    if (!c.eightBit) {
      EXPECT_EQ(m[64 + dl + 1], 0);
    }
    unsigned char resp[48];
    Create_response("pw", reinterpret_cast<const unsigned char*>(ch.data()) + 24, resp);
    EXPECT_EQ(hex(m + total - 48, 48), hex(resp, 48));
    std::free(m);
  }
}

TEST(ZeplNtlm, TenCharacterNamesMake172Bytes) {
  if (!zt::isRoot()) GTEST_SKIP() << "setting a host name in a namespace needs root";
  int rc = zt::inChild([] {
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("station-10", 10) != 0) return 1;
    std::string ch = challengeMsg(0x05, 0x82);
    unsigned char* m = nullptr;
    int len = 0;
    if (Create_NTLM_Auth(reinterpret_cast<const unsigned char*>(ch.data()), 48, "DOMAIN0123", "user012345", "pw", &m,
                         &len) != 1)
      return 2;
    return len == 172 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ZeplNtlm, ShortChallengeIsRefused) {
  std::string ch = challengeMsg(0x05, 0x82).substr(0, 39);
  unsigned char* m = nullptr;
  int len = 0;
  EXPECT_EQ(Create_NTLM_Auth(reinterpret_cast<const unsigned char*>(ch.data()), 39, "D", "u", "p", &m, &len), 0);
  ZEPL_BUFFER out;
  BufferInit(&out);
  EXPECT_EQ(AuthConverse(b64(ch).c_str(), &out, "D\\u", "p"), 0);
  EXPECT_EQ(AuthConverse(b64(challengeMsg(5, 0x82)).c_str(), &out, "D\\u", "p"), 1);
  BufferTerminate(&out);
}

TEST(ZeplNtlm, UserAndDomainSplit) {
  char host[257] = {0};
  gethostname(host, 256);
  std::string defaultDomain = std::string(host).substr(0, 16);
  struct Case {
    const char* text;
    int rc;
    const char* user;
    std::string domain;
  } cases[] = {
      {"dom\\user", 1, "user", "dom"}, {"dom/user", 1, "user", "dom"}, {"user", 1, "user", defaultDomain},
      {"dom\\", 0, "", ""},            {"dom\\\\user", 0, "", ""},    {"dom/\\user", 0, "", ""},
  };
  for (auto& c : cases) {
    std::string t = c.text;
    char *u = nullptr, *d = nullptr;
    EXPECT_EQ(CrackUserAndDomain(t.data(), &u, &d), c.rc) << c.text;
    if (c.rc) {
      EXPECT_STREQ(u, c.user);
      EXPECT_EQ(std::string(d), c.domain);
    }
  }
}

TEST(ZeplAuthLine, BasicOnceThenRefused) {
  char challenges[64] = "Basic realm=\"proxy\"";
  challenges[std::strlen(challenges) + 1] = 0;
  char line[256] = {0};
  int32_t scheme = 0;
  ASSERT_EQ(AddAuthorizationHeader(line, sizeof line, challenges, "", "u", "p", "CONNECT", "h:1",
                                   "Proxy-Authorization:", &scheme),
            1);
  EXPECT_STREQ(line, "Proxy-Authorization: Basic dTpw\r\n");
  EXPECT_EQ(scheme, 2);
  line[0] = 0;
  EXPECT_EQ(AddAuthorizationHeader(line, sizeof line, challenges, "", "u", "p", "CONNECT", "h:1",
                                   "Proxy-Authorization:", &scheme),
            0);
  EXPECT_STREQ(line, "");
  scheme = 0;
  EXPECT_EQ(AddAuthorizationHeader(line, 10, challenges, "", "u", "p", "CONNECT", "h:1", "Proxy-Authorization:",
                                   &scheme),
            -1);
  EXPECT_EQ(AddAuthorizationHeader(line, sizeof line, challenges, "", "u", nullptr, "CONNECT", "h:1",
                                   "Proxy-Authorization:", &scheme),
            0);
  char none[2] = {0, 0};
  EXPECT_EQ(AddAuthorizationHeader(line, sizeof line, none, "", "u", "p", "GET", "/", "Authorization:", &scheme), 1);
}

TEST(ZeplAuthLine, DigestFields) {
  struct Case {
    const char* challenge;
    bool qop, opaque;
    const char* alg;
  } cases[] = {
      {"Digest realm=\"r\", nonce=\"n1\"", false, false, "MD5"},
      {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", opaque=\"op\"", true, true, "MD5"},
      {"Digest realm=\"r\", nonce=\"n1\", opaque=\"op\"", false, false, "MD5"},
      {"Digest realm=\"r\", nonce=\"n1\", algorithm=MD5-sess, qop=\"auth\"", true, false, "MD5-sess"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    char challenges[256] = {0};
    std::snprintf(challenges, sizeof challenges, "%s", c.challenge);
    char line[1024] = {0};
    int32_t scheme = 0;
    ASSERT_EQ(AddAuthorizationHeader(line, sizeof line, challenges, "", "user", "pw", "GET", "/p",
                                     "Authorization:", &scheme),
              1);
    EXPECT_EQ(scheme, 3);
    std::string l = line;
    EXPECT_EQ(l.rfind("Authorization: Digest username=\"user\", realm=\"r\", algorithm=\"" + std::string(c.alg) +
                          "\", uri=\"/p\", nonce=\"n1\", nc=00000001, cnonce=\"",
                      0),
              0u)
        << l;
    EXPECT_EQ(l.find("qop=") != std::string::npos, c.qop) << l;
    EXPECT_EQ(l.find("opaque=") != std::string::npos, c.opaque) << l;
    // The response is computed with the cnonce the line names.
    size_t cn = l.find("cnonce=\"") + 8;
    std::string cnonce = l.substr(cn, l.find('"', cn) - cn);
    EXPECT_EQ(cnonce.size(), 16u);
    HASHHEX ha1, resp, entity = {0};
    DigestCalcHA1(c.alg, "user", "r", "pw", "n1", cnonce.c_str(), ha1);
    DigestCalcResponse(ha1, "n1", "00000001", cnonce.c_str(), c.qop ? "auth" : "", "GET", "/p", entity, resp);
    EXPECT_NE(l.find(std::string("response=\"") + resp + "\""), std::string::npos) << l;
  }
  // Two lines carry different client nonces: they come from the random source.
  char a[256] = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", b[256];
  std::memcpy(b, a, sizeof a);
  char la[1024] = {0}, lb[1024] = {0};
  int32_t s1 = 0, s2 = 0;
  AddAuthorizationHeader(la, sizeof la, a, "", "u", "p", "GET", "/", "Authorization:", &s1);
  AddAuthorizationHeader(lb, sizeof lb, b, "", "u", "p", "GET", "/", "Authorization:", &s2);
  EXPECT_STRNE(la, lb);
}

TEST(ZeplAuthLine, SupportedChallenges) {
  struct Case {
    const char* entry;
    int ok;
  } cases[] = {{"Basic realm=x", 1}, {"digest realm=x", 1}, {"NTLM", 1}, {"Negotiate abc", 0}, {"Bearer", 0}};
  for (auto& c : cases) {
    char buf[64] = {0};
    std::snprintf(buf, sizeof buf, "%s", c.entry);
    EXPECT_EQ(ValidateAuthenticationMethods(buf) != 0, c.ok != 0) << c.entry;
    if (!c.ok) {
      EXPECT_EQ(buf[0], 0);
    }
  }
}

}  // namespace
