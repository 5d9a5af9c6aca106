// Proxy and server authentication lines: Basic, Digest and NTLM, with the
// Base64, MD5 and MD4 they need.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <unistd.h>

#include <openssl/des.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zepl_internal.h"

// ---- growable buffer ----

extern "C" {

void BufferInit(ZEPL_BUFFER* b) {
  b->ptr = nullptr;
  b->size = 0;
}

int BufferResize(ZEPL_BUFFER* b, int new_size) {
  if (new_size <= b->size) return 1;
  char* p = static_cast<char*>(std::calloc(size_t(new_size), 1));
  if (!p) return 0;
  if (b->ptr) {
    std::memcpy(p, b->ptr, size_t(b->size));
    std::free(b->ptr);
  }
  b->ptr = p;
  b->size = new_size;
  return 1;
}

char* BufferQueryPtr(ZEPL_BUFFER* b) { return b->ptr; }

void BufferTerminate(ZEPL_BUFFER* b) {
  std::free(b->ptr);
  BufferInit(b);
}

// ---- Base64 ----

static const char six2pr[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int pr2six(unsigned char c) {
  const char* p = c ? std::strchr(six2pr, c) : nullptr;
  return p ? int(p - six2pr) : -1;
}

int uuencode(const unsigned char* data, int count, ZEPL_BUFFER* out) {
  if (count < 0 || (!data && count > 0)) return 0;
  int groups = (count + 2) / 3;
  if (!BufferResize(out, groups * 4 + 1)) return 0;
  char* o = out->ptr;
  for (int i = 0; i < count; i += 3) {
    unsigned b0 = data[i], b1 = i + 1 < count ? data[i + 1] : 0, b2 = i + 2 < count ? data[i + 2] : 0;
    *o++ = six2pr[b0 >> 2];
    *o++ = six2pr[((b0 & 3) << 4) | (b1 >> 4)];
    *o++ = i + 1 < count ? six2pr[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    *o++ = i + 2 < count ? six2pr[b2 & 63] : '=';
  }
  *o = 0;
  return 1;
}

int uudecode(const char* text, ZEPL_BUFFER* out, int* count) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  int n = 0;
  while (pr2six((unsigned char)text[n]) >= 0) ++n;
  int groups = (n + 3) / 4;
  if (!BufferResize(out, groups * 3 + 1)) return 0;
  std::memset(out->ptr, 0, size_t(groups * 3 + 1));
  unsigned char* o = reinterpret_cast<unsigned char*>(out->ptr);
  for (int i = 0; i < n; i += 4) {
    int c[4];
    for (int k = 0; k < 4; ++k) c[k] = i + k < n ? pr2six((unsigned char)text[i + k]) : 0;
    *o++ = (unsigned char)((c[0] << 2) | (c[1] >> 4));
    *o++ = (unsigned char)(((c[1] & 15) << 4) | (c[2] >> 2));
    *o++ = (unsigned char)(((c[2] & 3) << 6) | c[3]);
  }
  *o = 0;
  if (count) *count = groups * 3;
  return 1;
}

}  // extern "C"

// ---- MD5 (RFC 1321) and MD4 (RFC 1320) ----

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void encodeLE(unsigned char* out, const uint32_t* in, unsigned len) {
  for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
    out[j] = (unsigned char)(in[i] & 0xff);
    out[j + 1] = (unsigned char)((in[i] >> 8) & 0xff);
    out[j + 2] = (unsigned char)((in[i] >> 16) & 0xff);
    out[j + 3] = (unsigned char)((in[i] >> 24) & 0xff);
  }
}

void decodeLE(uint32_t* out, const unsigned char* in, unsigned len) {
  for (unsigned i = 0, j = 0; j < len; ++i, j += 4)
    out[i] = uint32_t(in[j]) | (uint32_t(in[j + 1]) << 8) | (uint32_t(in[j + 2]) << 16) | (uint32_t(in[j + 3]) << 24);
}

// The shared buffering of both digests.
template <typename Ctx, void (*Transform)(uint32_t*, const unsigned char*)>
void digestUpdate(Ctx* ctx, const unsigned char* input, unsigned len) {
  unsigned index = (ctx->count[0] >> 3) & 0x3F;
  if ((ctx->count[0] += len << 3) < (len << 3)) ctx->count[1]++;
  ctx->count[1] += len >> 29;
  unsigned partLen = 64 - index, i = 0;
  if (len >= partLen) {
    std::memcpy(&ctx->buffer[index], input, partLen);
    Transform(ctx->state, ctx->buffer);
    for (i = partLen; i + 63 < len; i += 64) Transform(ctx->state, &input[i]);
    index = 0;
  }
  if (len > i) std::memcpy(&ctx->buffer[index], &input[i], len - i);
}

template <typename Ctx, void (*Update)(Ctx*, const unsigned char*, unsigned)>
void digestFinal(unsigned char digest[16], Ctx* ctx) {
  static const unsigned char padding[64] = {0x80};
  unsigned char bits[8];
  encodeLE(bits, ctx->count, 8);
  unsigned index = (ctx->count[0] >> 3) & 0x3f;
  unsigned padLen = index < 56 ? 56 - index : 120 - index;
  Update(ctx, padding, padLen);
  Update(ctx, bits, 8);
  encodeLE(digest, ctx->state, 16);
  std::memset(ctx, 0, sizeof *ctx);
}

}  // namespace

extern "C" {

void MD5Init(ZEPL_MD5_CTX* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
  static const uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                            14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t x[16];
  decodeLE(x, block, 64);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + K[i] + x[g], S[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Update(ZEPL_MD5_CTX* ctx, const unsigned char* input, unsigned int len) {
  digestUpdate<ZEPL_MD5_CTX, MD5Transform>(ctx, input, len);
}

void MD5Final(unsigned char digest[16], ZEPL_MD5_CTX* ctx) { digestFinal<ZEPL_MD5_CTX, MD5Update>(digest, ctx); }

void MD4Init(ZEPL_MD4_CTX* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void MD4Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  decodeLE(x, block, 64);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
  static const int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  uint32_t* v[4] = {&a, &b, &c, &d};
  for (int i = 0; i < 16; ++i) {
    uint32_t &A = *v[(16 - i) % 4], &B = *v[(17 - i) % 4], &C = *v[(18 - i) % 4], &D = *v[(19 - i) % 4];
    A = rotl(A + F(B, C, D) + x[i], r1[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t &A = *v[(16 - i) % 4], &B = *v[(17 - i) % 4], &C = *v[(18 - i) % 4], &D = *v[(19 - i) % 4];
    A = rotl(A + G(B, C, D) + x[o2[i]] + 0x5a827999, r2[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t &A = *v[(16 - i) % 4], &B = *v[(17 - i) % 4], &C = *v[(18 - i) % 4], &D = *v[(19 - i) % 4];
    A = rotl(A + H(B, C, D) + x[o3[i]] + 0x6ed9eba1, r3[i % 4]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD4Update(ZEPL_MD4_CTX* ctx, const unsigned char* input, unsigned int len) {
  digestUpdate<ZEPL_MD4_CTX, MD4Transform>(ctx, input, len);
}

void MD4Final(unsigned char digest[16], ZEPL_MD4_CTX* ctx) { digestFinal<ZEPL_MD4_CTX, MD4Update>(digest, ctx); }

// ---- Digest (RFC 2617) ----

void CvtHex(const unsigned char* digest16, HASHHEX out) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[i * 2] = hex[digest16[i] >> 4];
    out[i * 2 + 1] = hex[digest16[i] & 15];
  }
  out[32] = 0;
}

static void md5Str(ZEPL_MD5_CTX* c, const char* s) {
  MD5Update(c, reinterpret_cast<const unsigned char*>(s ? s : ""), unsigned(s ? std::strlen(s) : 0));
}

void DigestCalcHA1(const char* alg, const char* user, const char* realm, const char* password, const char* nonce,
                   const char* cnonce, HASHHEX session_key) {
  ZEPL_MD5_CTX c;
  unsigned char ha1[16];
  MD5Init(&c);
  md5Str(&c, user);
  md5Str(&c, ":");
  md5Str(&c, realm);
  md5Str(&c, ":");
  md5Str(&c, password);
  MD5Final(ha1, &c);
  if (alg && strcasecmp(alg, "md5-sess") == 0) {
    MD5Init(&c);
    MD5Update(&c, ha1, 16);
    md5Str(&c, ":");
    md5Str(&c, nonce);
    md5Str(&c, ":");
    md5Str(&c, cnonce);
    MD5Final(ha1, &c);
  }
  CvtHex(ha1, session_key);
}

void DigestCalcResponse(const HASHHEX ha1, const char* nonce, const char* nonce_count, const char* cnonce,
                        const char* qop, const char* method, const char* digest_uri, const HASHHEX h_entity,
                        HASHHEX response) {
  ZEPL_MD5_CTX c;
  unsigned char d[16];
  HASHHEX ha2;
  MD5Init(&c);
  md5Str(&c, method);
  md5Str(&c, ":");
  md5Str(&c, digest_uri);
  if (qop && strcasecmp(qop, "auth-int") == 0) {
    md5Str(&c, ":");
    static const unsigned char zeros[32] = {0};
    MD5Update(&c, h_entity ? reinterpret_cast<const unsigned char*>(h_entity) : zeros, 32);
  }
  MD5Final(d, &c);
  CvtHex(d, ha2);
  MD5Init(&c);
  MD5Update(&c, reinterpret_cast<const unsigned char*>(ha1), 32);
  md5Str(&c, ":");
  md5Str(&c, nonce);
  md5Str(&c, ":");
  if (qop && *qop) {
    md5Str(&c, nonce_count);
    md5Str(&c, ":");
    md5Str(&c, cnonce);
    md5Str(&c, ":");
    md5Str(&c, qop);
    md5Str(&c, ":");
  }
  MD5Update(&c, reinterpret_cast<const unsigned char*>(ha2), 32);
  MD5Final(d, &c);
  CvtHex(d, response);
}

int SetDigestAuthData(char* challenge, ZEPL_DIGEST_DATA* out) {
  static char empty[1] = {0};
  out->nonce = out->realm = out->algorithm = out->qop = out->opaque = empty;
  if (!challenge) return 1;
  // Find every field first: ending one writes into the text.
  char* realm = std::strstr(challenge, "realm=");
  char* nonce = std::strstr(challenge, "nonce=");
  char* opaque = std::strstr(challenge, "opaque=");
  char* qop = std::strstr(challenge, "qop=");
  char* alg = std::strstr(challenge, "algorithm=");
  auto quoted = [](char* at, size_t nameLen, char** dst) {
    if (!at) return;
    char* v = at + nameLen;
    if (*v) ++v;  // the opening quote
    char* end = std::strchr(v, '"');
    *dst = v;
    if (end) *end = 0;
  };
  char* algEnd = alg ? std::strchr(alg + 10, ',') : nullptr;
  quoted(realm, 6, &out->realm);
  quoted(nonce, 6, &out->nonce);
  quoted(opaque, 7, &out->opaque);
  quoted(qop, 4, &out->qop);
  if (alg) {
    out->algorithm = alg + 10;
    if (algEnd) *algEnd = 0;
  }
  return 1;
}

}  // extern "C"

// ---- NTLM ----

namespace {

// Local host name, first 16 characters, read once.
const char* defaultDomain() {
  static char name[17] = {0};
  static std::atomic<bool> done{false};
  if (!done.load()) {
    char h[257] = {0};
    if (gethostname(h, sizeof h - 1) == 0) std::snprintf(name, sizeof name, "%s", h);
    done = true;
  }
  return name;
}

void putDesc(unsigned char* at, int len, int offset) {
  assign_int_to_char(uint16_t(len), at);
  assign_int_to_char(uint16_t(len), at + 2);
  assign_int_to_char(uint16_t(offset), at + 4);
  at[6] = at[7] = 0;
}

// text as UCS-2 little-endian, or as it is
std::string wire(const char* s, bool eightBit) {
  std::string out;
  for (const char* p = s; *p; ++p) {
    out += *p;
    if (!eightBit) out += '\0';
  }
  return out;
}

}  // namespace

extern "C" {

void assign_int_to_char(uint16_t value, unsigned char* out) {
  out[0] = (unsigned char)(value & 0xff);
  out[1] = (unsigned char)(value >> 8);
}

void setup_des_key(const unsigned char* key7, void* schedule) {
  DES_cblock key;
  key[0] = key7[0];
  key[1] = (unsigned char)(((key7[0] << 7) & 0xFF) | (key7[1] >> 1));
  key[2] = (unsigned char)(((key7[1] << 6) & 0xFF) | (key7[2] >> 2));
  key[3] = (unsigned char)(((key7[2] << 5) & 0xFF) | (key7[3] >> 3));
  key[4] = (unsigned char)(((key7[3] << 4) & 0xFF) | (key7[4] >> 4));
  key[5] = (unsigned char)(((key7[4] << 3) & 0xFF) | (key7[5] >> 5));
  key[6] = (unsigned char)(((key7[5] << 2) & 0xFF) | (key7[6] >> 6));
  key[7] = (unsigned char)((key7[6] << 1) & 0xFF);
  DES_set_odd_parity(&key);
  DES_set_key_unchecked(&key, static_cast<DES_key_schedule*>(schedule));
}

void calc_resp(const unsigned char* key21, const unsigned char* challenge, unsigned char* out24) {
  DES_key_schedule ks;
  for (int i = 0; i < 3; ++i) {
    setup_des_key(key21 + 7 * i, &ks);
    DES_ecb_encrypt(reinterpret_cast<DES_cblock*>(const_cast<unsigned char*>(challenge)), reinterpret_cast<DES_cblock*>(out24 + 8 * i),
                    &ks, DES_ENCRYPT);
  }
}

void Create_response(const char* password, const unsigned char* challenge, unsigned char* out48) {
  if (!password) password = "";
  unsigned char pw[14] = {0};
  for (int i = 0; i < 14 && password[i]; ++i) pw[i] = (unsigned char)std::toupper((unsigned char)password[i]);
  static const unsigned char magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  unsigned char lmHash[21] = {0};
  DES_key_schedule ks;
  setup_des_key(pw, &ks);
  DES_ecb_encrypt(reinterpret_cast<DES_cblock*>(const_cast<unsigned char*>(magic)), reinterpret_cast<DES_cblock*>(lmHash), &ks,
                  DES_ENCRYPT);
  setup_des_key(pw + 7, &ks);
  DES_ecb_encrypt(reinterpret_cast<DES_cblock*>(const_cast<unsigned char*>(magic)), reinterpret_cast<DES_cblock*>(lmHash + 8), &ks,
                  DES_ENCRYPT);
  calc_resp(lmHash, challenge, out48);

  std::string uni = wire(password, false);
  unsigned char ntHash[21] = {0};
  ZEPL_MD4_CTX c;
  MD4Init(&c);
  MD4Update(&c, reinterpret_cast<const unsigned char*>(uni.data()), unsigned(uni.size()));
  MD4Final(ntHash, &c);
  calc_resp(ntHash, challenge, out48 + 24);
  OPENSSL_cleanse(pw, sizeof pw);
  OPENSSL_cleanse(lmHash, sizeof lmHash);
  OPENSSL_cleanse(ntHash, sizeof ntHash);
}

int Generate_NTLM_Msg1(const char* host, const char* domain, unsigned char** message, int* message_len) {
  if (!host || !domain || !message || !message_len) return 0;
  size_t hl = std::strlen(host), dl = std::strlen(domain);
  if (hl > 0xFFFF || dl > 0xFFFF) return 0;
  size_t total = 32 + hl + dl;
  auto* m = static_cast<unsigned char*>(std::calloc(total, 1));
  if (!m) return 0;
  std::memcpy(m, "NTLMSSP", 8);
  m[8] = 1;
  m[12] = 0x03;
  m[13] = 0xB2;
  if (dl) putDesc(m + 16, int(dl), int(32 + hl));
  if (hl) putDesc(m + 24, int(hl), 32);
  std::memcpy(m + 32, host, hl);
  std::memcpy(m + 32 + hl, domain, dl);
  *message = m;
  *message_len = int(total);
  return 1;
}

int Create_NTLM_Auth(const unsigned char* challenge, int challenge_len, const char* domain, const char* user,
                     const char* password, unsigned char** message, int* message_len) {
  if (!user || !message || !message_len) return 0;
  char host[257] = {0};
  if (gethostname(host, 256) != 0) return 0;
  if (!domain || !*domain) domain = host;
  if (!challenge || challenge_len < 1 || challenge[0] == 0)
    return Generate_NTLM_Msg1(host, domain, message, message_len);
  // The challenge's flags (offset 20) and server challenge (24..31) are read.
  if (challenge_len < 40) return 0;
  bool eightBit = challenge[20] == 0x06 && challenge[21] == 0x82;
  std::string d = wire(domain, eightBit), u = wire(user, eightBit), h = wire(host, eightBit);
  size_t total = 112 + d.size() + u.size() + h.size();
  if (total > 0xFFFF) return 0;
  auto* m = static_cast<unsigned char*>(std::calloc(total, 1));
  if (!m) return 0;
  std::memcpy(m, "NTLMSSP", 8);
  m[8] = 3;
  putDesc(m + 12, 24, int(total - 48));
  putDesc(m + 20, 24, int(total - 24));
  putDesc(m + 28, int(d.size()), 64);
  putDesc(m + 36, int(u.size()), int(64 + d.size()));
  putDesc(m + 44, int(h.size()), int(64 + d.size() + u.size()));
  putDesc(m + 52, 0, int(total));
  m[60] = challenge[20];
  m[61] = challenge[21];
  std::memcpy(m + 64, d.data(), d.size());
  std::memcpy(m + 64 + d.size(), u.data(), u.size());
  std::memcpy(m + 64 + d.size() + u.size(), h.data(), h.size());
  Create_response(password, challenge + 24, m + total - 48);
  *message = m;
  *message_len = int(total);
  return 1;
}

int CrackUserAndDomain(char* user_text, char** user, char** domain) {
  if (!user_text || !user || !domain) return 0;
  char* sep = std::strpbrk(user_text, "/\\");
  if (!sep) {
    *user = user_text;
    *domain = const_cast<char*>(defaultDomain());
    return *user_text ? 1 : 0;
  }
  *sep = 0;
  char* u = sep + 1;
  if (!*u || *u == '/' || *u == '\\') return 0;
  *user = u;
  *domain = user_text;
  return 1;
}

int AuthConverse(const char* ntlm_challenge, ZEPL_BUFFER* out, const char* user, const char* password) {
  if (!out || !user) return 0;
  std::string copy = user;
  char *u = nullptr, *d = nullptr;
  if (!CrackUserAndDomain(copy.data(), &u, &d)) return 0;
  ZEPL_BUFFER decoded;
  BufferInit(&decoded);
  int count = 0;
  if (ntlm_challenge && *ntlm_challenge && !uudecode(ntlm_challenge, &decoded, &count)) return 0;
  unsigned char* msg = nullptr;
  int len = 0;
  int ok = Create_NTLM_Auth(reinterpret_cast<unsigned char*>(decoded.ptr), count, d, u, password, &msg, &len);
  BufferTerminate(&decoded);
  if (!ok) return 0;
  ok = uuencode(msg, len, out);
  OPENSSL_cleanse(msg, size_t(len));
  std::free(msg);
  return ok;
}

int ValidateAuthenticationMethods(char* challenges) {
  if (!challenges) return 0;
  bool ok = (strncasecmp(challenges, "Basic", 5) == 0 || strncasecmp(challenges, "Digest", 6) == 0 ||
             strncasecmp(challenges, "NTLM", 4) == 0) &&
            strncasecmp(challenges, "Negotiate", 9) != 0;
  if (!ok) {
    challenges[0] = 0;
    challenges[1] = 0;
    return 0;
  }
  return 1;
}

}  // extern "C"

namespace {

// Appends text when it fits in room (counting the NUL); false otherwise.
struct Appender {
  char* at;
  int room;
  bool ok = true;
  Appender& operator<<(const std::string& s) {
    if (!ok) return *this;
    if (int(s.size()) >= room) {
      ok = false;
      return *this;
    }
    std::memcpy(at, s.c_str(), s.size() + 1);
    at += s.size();
    room -= int(s.size());
    return *this;
  }
};

std::string randomCnonce() {
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) return "";
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + i * 2, 3, "%02x", r[i]);
  return hex;
}

}  // namespace

extern "C" int AddAuthorizationHeader(char* where, int room, char* challenges, const char* ntlm_challenge,
                                      const char* user, const char* password, const char* method, const char* target,
                                      const char* header_name, int32_t* scheme) {
  if (!challenges || !challenges[0]) return 1;
  if (!where || room < 1 || !scheme || !header_name) return 0;
  Appender out{where, room};
  for (char* entry = challenges; *entry; entry += std::strlen(entry) + 1) {
    if (!user || !password) return 0;
    if (strncasecmp(entry, "Basic", 5) == 0) {
      if (*scheme == 2) return 0;
      std::string cred = std::string(user) + ":" + password;
      ZEPL_BUFFER b;
      BufferInit(&b);
      int ok = uuencode(reinterpret_cast<const unsigned char*>(cred.data()), int(cred.size()), &b);
      OPENSSL_cleanse(cred.data(), cred.size());
      if (!ok) return 0;
      out << std::string(header_name) + " Basic " + b.ptr + "\r\n";
      OPENSSL_cleanse(b.ptr, size_t(b.size));
      BufferTerminate(&b);
      if (!out.ok) return -1;
      *scheme = 2;
      return 1;
    }
    if (strncasecmp(entry, "Digest", 6) == 0) {
      std::string copy = entry;
      ZEPL_DIGEST_DATA dd;
      SetDigestAuthData(copy.data(), &dd);
      std::string cnonce = randomCnonce();
      if (cnonce.empty()) return 0;
      const char* nc = "00000001";
      HASHHEX ha1, resp, entity = {0};
      DigestCalcHA1(dd.algorithm, user, dd.realm, password, dd.nonce, cnonce.c_str(), ha1);
      DigestCalcResponse(ha1, dd.nonce, nc, cnonce.c_str(), dd.qop, method ? method : "", target ? target : "", entity,
                         resp);
      std::string line = std::string(header_name) + " Digest username=\"" + user + "\", realm=\"" + dd.realm +
                         "\", algorithm=\"" + (*dd.algorithm ? dd.algorithm : "MD5") + "\", uri=\"" +
                         (target ? target : "") + "\", nonce=\"" + dd.nonce + "\", nc=" + nc + ", cnonce=\"" +
                         cnonce + "\", response=\"" + resp + "\"";
      if (*dd.qop) {
        line += std::string(", qop=\"") + dd.qop + "\"";
        if (*dd.opaque) line += std::string(", opaque=\"") + dd.opaque + "\"";
      }
      out << line + "\r\n";
      if (!out.ok) return -1;
      *scheme = 3;
      continue;
    }
    if (strncasecmp(entry, "NTLM", 4) == 0) {
      const char* challenge = "";
      if (*scheme == 1) {
        if (!ntlm_challenge || !*ntlm_challenge) return 0;
        challenge = ntlm_challenge;
      }
      ZEPL_BUFFER b;
      BufferInit(&b);
      if (!AuthConverse(challenge, &b, user, password)) {
        BufferTerminate(&b);
        return 0;
      }
      out << std::string(header_name) + " NTLM " + b.ptr + "\r\n";
      BufferTerminate(&b);
      if (!out.ok) return -1;
      *scheme = 1;
      return 1;
    }
  }
  return 1;
}
