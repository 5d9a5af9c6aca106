// The end-to-end layer: envelopes (digest, seal, body), the RSA key rings,
// the send path and the receive threads.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/bio.h>
#include <openssl/des.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_routing.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_seal.h"
#include "nbx/vx_mem.h"

#ifndef NBX_SEAL_KEY_FILE
#define NBX_SEAL_KEY_FILE "/etc/nbxseal.key"
#endif

AsymKeyEntry *hxl_pubkey_ring = nullptr;
AsymKeyEntry *hxl_prikey_ring = nullptr;
uint16_t hxl_e2e_threads_started = 0;

// Dispatch lives in its own module; without it a message for this daemon is
// dropped.
#pragma weak HXL_dispatch

namespace {

const unsigned char kBodyIV[8] = {0x5a, 0x3c, 0x9e, 0x17, 0xb2, 0xd4, 0xf8, 0x06};
// Used when the seal key file names no digest keys: every daemon of a site
// must agree, so they are fixed.
const unsigned char kDefaultDigestKeys[3][8] = {{0x3b, 0x8f, 0x61, 0xd2, 0x07, 0xae, 0x54, 0xc9},
                                                {0xe4, 0x1a, 0x97, 0x2c, 0x6d, 0xb0, 0x38, 0xf5},
                                                {0x82, 0x5e, 0xc3, 0x19, 0xfa, 0x46, 0x0d, 0x7b}};
const char kPoolText[] = "relay end-to-end random pool text, fed to the generator before sealing 75ch";
static_assert(sizeof kPoolText == 76, "75 characters and the terminating zero");

unsigned char g_digestKeys[3][8];
bool g_digestKeysLoaded = false;
pthread_mutex_t g_digestMutex = PTHREAD_MUTEX_INITIALIZER;

HXL_msg_queue g_queue;
HXL_timed_pv g_queuePv;

struct E2EItem {
  MsgbufDesc *msg;
  uint16_t security;
};

int failAt(int code, int line) {
  NBX_recordError(1, code, 0, __FILE_NAME__, line);
  return code;
}
#define FAIL(code) failAt((code), __LINE__)
#define PASS(code) (NBX_recordError(0, (code), 0, __FILE_NAME__, __LINE__), (code))

void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) {
  if (!HXL_infoLogOpen()) return;  // nothing to format for
  char line[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  HXL_LOGINFO(line);
}

char *copyText(const char *s) {
  const size_t n = strlen(s);
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
  if (c) memcpy(c, s, n + 1);
  return c;
}

uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::vector<unsigned char> *o, uint16_t v) {
  o->push_back(static_cast<unsigned char>(v >> 8));
  o->push_back(static_cast<unsigned char>(v));
}
void put32(std::vector<unsigned char> *o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o->push_back(static_cast<unsigned char>(v >> s));
}

void cleanse(std::vector<unsigned char> *v) {
  if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
}

bool md5(const unsigned char *p, size_t n, unsigned char out[16]) {
  unsigned int len = 0;
  return EVP_Digest(p, n, out, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

void digestKeys(unsigned char out[3][8]) {
  pthread_mutex_lock(&g_digestMutex);
  if (!g_digestKeysLoaded) memcpy(g_digestKeys, kDefaultDigestKeys, sizeof g_digestKeys);
  memcpy(out, g_digestKeys, sizeof g_digestKeys);
  pthread_mutex_unlock(&g_digestMutex);
}

bool hex8(const char *t, unsigned char out[8]) {
  if (strlen(t) != 16) return false;
  for (int i = 0; i < 8; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = t[2 * i + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// Digest IV: the time, then 4 bytes of the CSPRNG.
bool genInitialVector(unsigned char iv[8]) {
  const uint32_t t = static_cast<uint32_t>(time(nullptr));
  iv[0] = static_cast<unsigned char>(t >> 24);
  iv[1] = static_cast<unsigned char>(t >> 16);
  iv[2] = static_cast<unsigned char>(t >> 8);
  iv[3] = static_cast<unsigned char>(t);
  return RAND_bytes(iv + 4, 4) == 1;
}

bool genDESKey(unsigned char key[8]) {
  DES_cblock k;
  if (DES_random_key(&k) != 1) return false;
  DES_set_odd_parity(&k);
  memcpy(key, k, 8);
  OPENSSL_cleanse(k, sizeof k);
  return true;
}

// DES-CBC under the message key and the body IV; `len` a multiple of 8.
void desCBC(const unsigned char key[8], const unsigned char *in, unsigned char *out, size_t len, int enc) {
  DES_cblock k, iv;
  memcpy(k, key, 8);
  memcpy(iv, kBodyIV, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  DES_ncbc_encrypt(in, out, static_cast<long>(len), &ks, &iv, enc);
  OPENSSL_cleanse(&ks, sizeof ks);
  OPENSSL_cleanse(k, sizeof k);
}

const AsymKeyEntry *findAsymKeyByHostID(const char *hostId) {
  const AsymKeyEntry *head = __atomic_load_n(&hxl_pubkey_ring, __ATOMIC_ACQUIRE);
  const AsymKeyEntry *e = head;
  if (!e) return nullptr;
  do {
    const char *h = __atomic_load_n(&e->host_id, __ATOMIC_ACQUIRE);
    if (h && strcmp(h, hostId) == 0) return e;
    e = e->next;
  } while (e && e != head);
  return nullptr;
}

// RSA with PKCS #1 v1.5 padding. op: 0 public encrypt, 1 private encrypt
// (signature padding over raw bytes), 2 private decrypt, 3 public decrypt.
int rsaOp(EVP_PKEY *key, int op, const unsigned char *in, size_t inLen, std::vector<unsigned char> *out) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return -1;
  int ok = 0;
  switch (op) {
    case 0: ok = EVP_PKEY_encrypt_init(ctx); break;
    case 1: ok = EVP_PKEY_sign_init(ctx); break;
    case 2: ok = EVP_PKEY_decrypt_init(ctx); break;
    default: ok = EVP_PKEY_verify_recover_init(ctx); break;
  }
  if (ok == 1) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
  out->assign(n, 0);
  if (ok == 1) {
    switch (op) {
      case 0: ok = EVP_PKEY_encrypt(ctx, out->data(), &n, in, inLen); break;
      case 1: ok = EVP_PKEY_sign(ctx, out->data(), &n, in, inLen); break;
      case 2: ok = EVP_PKEY_decrypt(ctx, out->data(), &n, in, inLen); break;
      default: ok = EVP_PKEY_verify_recover(ctx, out->data(), &n, in, inLen); break;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  if (ok != 1) {
    cleanse(out);
    out->clear();
    return -1;
  }
  out->resize(n);
  return 0;
}

// Opens a 48-byte seal block and checks it against the envelope: GUID and
// digest. Fills the message key on a match.
bool sealMatches(const std::vector<unsigned char> &block, const unsigned char *guid, const unsigned char digest[16],
                 unsigned char key[8]) {
  if (block.size() != 48 || memcmp(block.data() + 8, guid, 16) != 0) return false;
  unsigned char plain[16];
  if (decryptDigest(block.data() + 24, 16, block.data() + 40, plain, 16) != 0) return false;
  if (memcmp(plain, digest, 16) != 0) return false;
  memcpy(key, block.data(), 8);
  return true;
}

int newBuffer(const std::vector<unsigned char> &bytes, MsgbufDesc **out) {
  MsgbufDesc *d = nullptr;
  int rc = NBX_allocMsgbuf(&d, static_cast<uint32_t>(bytes.size() ? bytes.size() : 1));
  if (rc != 0) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  if (!bytes.empty()) rc = NBX_putBufStringL(bytes.data(), static_cast<uint32_t>(bytes.size()), d);
  if (rc == 0) rc = NBX_resetMsgbufDesc(d);
  if (rc != 0) {
    NBX_freeMsgbuf(d);
    return PASS(rc);
  }
  *out = d;
  return 0;
}

// A buffer of a copy of a then b, read from its start; no clearing and no
// copy in between, the messages can be large.
int joinedBuffer(const unsigned char *a, size_t an, const unsigned char *b, size_t bn, MsgbufDesc **out) {
  const size_t n = an + bn;
  if (n == 0) return newBuffer({}, out);
  if (n > 0x7FFFFFFFu) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  auto *p = static_cast<unsigned char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (!p) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  if (an) memcpy(p, a, an);
  if (bn) memcpy(p + an, b, bn);
  const int rc = NBX_attachMsgbufDesc(out, p, static_cast<uint32_t>(n));
  if (rc != 0) {
    vx_mp_free(p);
    return PASS(rc);
  }
  return 0;
}

// The bytes of a buffer from its cursor: the written part in put mode, the
// rest in get mode.
void bufferBytes(MsgbufDesc *d, const unsigned char **p, size_t *n) {
  void *addr = nullptr;
  uint32_t len = 0;
  NBX_getBufCurAddr(d, &addr);
  *p = static_cast<const unsigned char *>(addr);
  if (d->mode == NBX_MSGBUF_MODE_GET) {
    *n = static_cast<size_t>(d->end - d->cursor);
  } else {
    NBX_getBufLen(d, &len);
    *p = d->base;
    *n = len;
  }
}

void freeEntry(AsymKeyEntry *e) {
  if (e->key) EVP_PKEY_free(reinterpret_cast<EVP_PKEY *>(e->key));
  if (e->guid) vx_mp_free(e->guid);
  if (e->host_id) vx_mp_free(e->host_id);
  vx_mp_free(e);
}

int installFromConfig(int isPublic, HXLKeyEntry *list) {
  AsymKeyEntry *ring = nullptr;
  for (HXLKeyEntry *k = list; k; k = k->next) {
    const int rc = addAsymKey(&ring, isPublic ? 0 : 1, k->keyFile, isPublic ? nullptr : k->pass, k->hostId, k->guid,
                              16, k->isSlave ? 0 : 1);
    if (rc != 0) {
      freeAsymKeyList(&ring);
      return PASS(rc);
    }
  }
  // The replaced ring may still be read by a thread: it is kept.
  switchAsymKeyList(&ring, isPublic ? 0 : 1);
  return 0;
}

}  // namespace

extern "C" {

int HXL_loadE2EDigestKeys(void) {
  char path[1025];
  unsigned short len = sizeof path;
  if (NBX_getCfgData("SealKeyFile", path, &len) != 0 || !path[0]) snprintf(path, sizeof path, "%s", NBX_SEAL_KEY_FILE);
  unsigned char keys[3][8];
  memcpy(keys, kDefaultDigestKeys, sizeof keys);
  const char *names[3] = {"E2EDigestK1", "E2EDigestK2", "E2EDigestK3"};
  int rc = 0;
  for (int i = 0; i < 3; ++i) {
    char buf[128];
    unsigned short n = sizeof buf;
    buf[0] = 0;
    if (NBX_getCfgDataEx(path, names[i], buf, &n) != 0 || !buf[0]) continue;
    if (!hex8(buf, keys[i])) rc = FAIL(NBX_ERROR);
  }
  clearErrStack();
  if (rc != 0) memcpy(keys, kDefaultDigestKeys, sizeof keys);
  pthread_mutex_lock(&g_digestMutex);
  memcpy(g_digestKeys, keys, sizeof keys);
  g_digestKeysLoaded = true;
  pthread_mutex_unlock(&g_digestMutex);
  OPENSSL_cleanse(keys, sizeof keys);
  return rc;
}

int computeHeaderChecksum(const unsigned char *bytes, size_t len, uint16_t *sum) {
  if (!bytes || !sum || (len & 1)) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  uint32_t s = 0;
  for (size_t i = 0; i < len; i += 2) s += get16(bytes + i);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  *sum = static_cast<uint16_t>(~s);
  return 0;
}

int encryptDigest(const unsigned char *in, size_t inLen, const unsigned char iv[8], unsigned char *out,
                  size_t outLen) {
  if (!in || !iv || !out || inLen != 16 || outLen != 16) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  unsigned char k[3][8], iv1[8], iv2[8] = {0};
  digestKeys(k);
  memcpy(iv1, iv, 8);
  NBX_des_ede3_cbcm_encrypt(in, out, 16, k[0], k[1], k[2], iv1, iv2, 1);
  OPENSSL_cleanse(k, sizeof k);
  return 0;
}

int decryptDigest(const unsigned char *in, size_t inLen, const unsigned char iv[8], unsigned char *out,
                  size_t outLen) {
  if (!in || !iv || !out || inLen != 16 || outLen != 16) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  unsigned char k[3][8], iv1[8], iv2[8] = {0};
  digestKeys(k);
  memcpy(iv1, iv, 8);
  NBX_des_ede3_cbcm_encrypt(in, out, 16, k[0], k[1], k[2], iv1, iv2, 0);
  OPENSSL_cleanse(k, sizeof k);
  return 0;
}

int encryptMsg(const char *dest, uint16_t security, MsgbufDesc *msg, MsgbufDesc **envelope) {
  if (!dest || !msg || !envelope || security > 5) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *envelope = nullptr;
  if (security < hxl_min_security) {
    info("encryptMsg: upgrade security level (from %d to %d)", security, hxl_min_security);
    security = hxl_min_security;
  }
  info("encryptMsg: composing an E2E message. security = %d", security);
  const unsigned char *plain = nullptr;
  size_t plainLen = 0;
  bufferBytes(msg, &plain, &plainLen);
  if (plainLen > HXL_MAX_MSG_LEN) return FAIL(NBX_ERR_ILLEGAL_PARAM);

  std::vector<unsigned char> body, seal, block;
  uint16_t flags = 0;
  unsigned char digest[16], iv[8], encDigest[16];
  if (security <= 2) {
    info("encryptMsg: need no authentication, security = %d", security);
    flags = HXL_E2E_FLAG_NOAUTH;
    if (!md5(plain, plainLen, digest)) return FAIL(NBX_ERR_E2E_MSG_DIGEST);
    if (!genInitialVector(iv)) return FAIL(NBX_ERR_E2E_GEN_SYM_KEY);
    encryptDigest(digest, 16, iv, encDigest, 16);
    seal.assign(encDigest, encDigest + 16);
    seal.insert(seal.end(), iv, iv + 8);
  } else {
    info("encryptMsg: require authentication, security = %d ", security);
    unsigned char key[8];
    if (!genDESKey(key)) return FAIL(NBX_ERR_E2E_GEN_SYM_KEY);
    const size_t padded = (plainLen + 7) / 8 * 8;
    std::vector<unsigned char> in(plain, plain + plainLen);
    in.resize(padded, 0);
    body.resize(padded);
    if (padded) desCBC(key, in.data(), body.data(), padded, DES_ENCRYPT);
    cleanse(&in);
    if (!md5(body.data(), body.size(), digest)) {
      OPENSSL_cleanse(key, 8);
      return FAIL(NBX_ERR_E2E_MSG_DIGEST);
    }
    if (!genInitialVector(iv)) {
      OPENSSL_cleanse(key, 8);
      return FAIL(NBX_ERR_E2E_GEN_SYM_KEY);
    }
    encryptDigest(digest, 16, iv, encDigest, 16);
    block.assign(key, key + 8);
    block.insert(block.end(), self_guid, self_guid + 16);
    block.insert(block.end(), encDigest, encDigest + 16);
    block.insert(block.end(), iv, iv + 8);
    OPENSSL_cleanse(key, 8);
    const AsymKeyEntry *k = findAsymKeyByHostID(dest);
    int op;
    if (k) {
      flags = HXL_E2E_FLAG_PUBLIC;
      op = 0;
    } else if ((k = __atomic_load_n(&hxl_prikey_ring, __ATOMIC_ACQUIRE)) != nullptr) {
      flags = HXL_E2E_FLAG_PRIVATE;
      op = 1;
    } else {
      cleanse(&block);
      return FAIL(NBX_ERR_E2E_NO_ASYM_KEY);
    }
    if (!(k->kind & (HXL_E2E_KEY_PUBLIC | HXL_E2E_KEY_PRIVATE))) {
      cleanse(&block);
      return FAIL(NBX_ERROR);
    }
    RAND_seed(kPoolText, sizeof kPoolText);
    const int rc = rsaOp(reinterpret_cast<EVP_PKEY *>(k->key), op, block.data(), block.size(), &seal);
    cleanse(&block);
    if (rc != 0) return FAIL(NBX_ERR_E2E_ENCRYPT);
  }
  if (seal.size() > 0xFFFF - 31) return FAIL(NBX_ERR_E2E_ENCRYPT);
  const bool odd = seal.size() & 1;
  if (odd) flags |= HXL_E2E_FLAG_PAD;
  const uint16_t H = static_cast<uint16_t>(seal.size() + 30 + (odd ? 1 : 0));
  std::vector<unsigned char> env;
  env.reserve(H);
  put16(&env, H);
  put16(&env, 1);
  put32(&env, static_cast<uint32_t>(plainLen));
  env.insert(env.end(), self_guid, self_guid + 16);
  put16(&env, flags);
  put16(&env, static_cast<uint16_t>(seal.size()));
  env.insert(env.end(), seal.begin(), seal.end());
  if (odd) env.push_back(0);
  uint16_t sum = 0;
  computeHeaderChecksum(env.data(), env.size(), &sum);
  put16(&env, sum);
  // the body: the message itself up to level 2, else its cipher text
  const int rc = security <= 2 ? joinedBuffer(env.data(), env.size(), plain, plainLen, envelope)
                               : joinedBuffer(env.data(), env.size(), body.data(), body.size(), envelope);
  if (rc != 0) return PASS(rc);
  HXL_LOGINFO("encryptMsg: finish composing the message");
  return 0;
}

int decryptMsg(MsgbufDesc *envelope, uint16_t security, MsgbufDesc **msg) {
  if (!envelope || !msg || security > 5) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *msg = nullptr;
  HXL_LOGINFO("decryptMsg: decomposing an E2E message");
  const unsigned char *p = nullptr;
  size_t n = 0;
  bufferBytes(envelope, &p, &n);
  if (n < 28) return FAIL(NBX_ERR_BUF_LIMIT_VIOLATION);
  const uint16_t H = get16(p), version = get16(p + 2);
  const uint32_t plainLen = get32(p + 4);
  const unsigned char *guid = p + 8;
  const uint16_t flags = get16(p + 24), sealLen = get16(p + 26);
  const unsigned char *seal = p + 28;
  const size_t C = 28u + sealLen + ((flags & HXL_E2E_FLAG_PAD) ? 1 : 0) + 2;
  if (n < C) return FAIL(NBX_ERR_BUF_LIMIT_VIOLATION);
  size_t bodyAt = C;
  if (C < H) {
    if (version == 1) return FAIL(NBX_ERR_E2E_HDR_MISMATCH);
    bodyAt = H;
    if (n < bodyAt) return FAIL(NBX_ERR_BUF_LIMIT_VIOLATION);
  }
  const unsigned char *body = p + bodyAt;
  const size_t bodyLen = n - bodyAt;
  const uint64_t rounded = (uint64_t(plainLen) + 7) / 8 * 8;
  if (bodyLen != plainLen && bodyLen != rounded) return FAIL(NBX_ERR_E2E_HDR_MISMATCH);
  if ((flags & (HXL_E2E_FLAG_PUBLIC | HXL_E2E_FLAG_PRIVATE)) && (bodyLen % 8) != 0)
    return FAIL(NBX_ERR_E2E_HDR_MISMATCH);
  if (C & 1) return FAIL(NBX_ERR_E2E_HDR_MISMATCH);
  uint16_t sum = 1;
  computeHeaderChecksum(p, C, &sum);
  if (sum != 0) return FAIL(NBX_ERR_E2E_HDR_CKSUM);
  unsigned char digest[16];
  if (!md5(body, bodyLen, digest)) return FAIL(NBX_ERR_E2E_MSG_DIGEST);

  if (flags & HXL_E2E_FLAG_NOAUTH) {
    if (security >= 3 || hxl_min_security >= 3) {
      HXL_LOGWARN("E2E receive: security level mismatch");
      return FAIL(NBX_ERROR);
    }
    HXL_LOGINFO("decryptMsg: need not authenticate message");
    if (sealLen != 24) return FAIL(NBX_ERR_E2E_MSG_DIGEST);
    unsigned char plain[16];
    decryptDigest(seal, 16, seal + 16, plain, 16);
    if (memcmp(plain, digest, 16) != 0) return FAIL(NBX_ERR_E2E_MSG_DIGEST);
    const int rc = joinedBuffer(body, bodyLen, nullptr, 0, msg);
    if (rc != 0) return PASS(rc);
    HXL_LOGINFO("decryptMsg: finish decomposing the message");
    return 0;
  }
  const bool byPublic = flags & HXL_E2E_FLAG_PUBLIC;
  if (!byPublic && !(flags & HXL_E2E_FLAG_PRIVATE)) return FAIL(NBX_ERROR);
  HXL_LOGINFO(byPublic ? "decryptMsg: remote acts as a client" : "decryptMsg: remote acts as a server");
  const AsymKeyEntry *head = __atomic_load_n(byPublic ? &hxl_prikey_ring : &hxl_pubkey_ring, __ATOMIC_ACQUIRE);
  if (!head) return FAIL(NBX_ERR_E2E_NO_ASYM_KEY);
  unsigned char key[8];
  bool matched = false, tried = false, opened = false, wrongSize = false;
  const AsymKeyEntry *e = head;
  do {
    if (byPublic || (e->guid && e->guid_len == 16 && memcmp(e->guid, guid, 16) == 0)) {
      std::vector<unsigned char> block;
      tried = true;
      // A key that cannot open the seal is passed over: another may.
      if (rsaOp(reinterpret_cast<EVP_PKEY *>(e->key), byPublic ? 2 : 3, seal, sealLen, &block) == 0) {
        if (block.size() == 48) {
          opened = true;
          matched = sealMatches(block, guid, digest, key);
        } else {
          wrongSize = true;
        }
      }
      cleanse(&block);
    }
    e = e->next;
  } while (!matched && e && e != head);
  if (!matched) {
    // No key opened the seal: a decryption failure; a key opened it but
    // nothing matched the sender: no key.
    if (tried && !opened) return FAIL(wrongSize ? NBX_ERR_E2E_HDR_MISMATCH : NBX_ERR_E2E_DECRYPT);
    return FAIL(NBX_ERR_E2E_NO_ASYM_KEY);
  }
  if (rounded > bodyLen) {
    OPENSSL_cleanse(key, 8);
    return FAIL(NBX_ERR_E2E_HDR_MISMATCH);
  }
  if (plainLen == 0) {
    OPENSSL_cleanse(key, 8);
    const int rc = newBuffer({}, msg);
    if (rc != 0) return PASS(rc);
    HXL_LOGINFO("decryptMsg: finish decomposing the message");
    return 0;
  }
  // Deciphered straight into the message's own block, so no other copy of
  // the plain text is left behind; the pad bytes past its end are wiped.
  auto *out = static_cast<unsigned char *>(vx_mp_malloc(static_cast<uint32_t>(rounded)));
  if (!out) {
    OPENSSL_cleanse(key, 8);
    return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  }
  desCBC(key, body, out, rounded, DES_DECRYPT);
  OPENSSL_cleanse(key, 8);
  if (rounded > plainLen) OPENSSL_cleanse(out + plainLen, rounded - plainLen);
  const int rc = NBX_attachMsgbufDesc(msg, out, plainLen);
  if (rc != 0) {
    OPENSSL_cleanse(out, rounded);
    vx_mp_free(out);
    return PASS(rc);
  }
  HXL_LOGINFO("decryptMsg: finish decomposing the message");
  return 0;
}

int addAsymKey(AsymKeyEntry **ring, int kind, const char *keyFile, const char *pass, const char *hostId,
               const unsigned char *guid, uint32_t guidLen, int primary) {
  if (!ring || !keyFile || !hostId || !guid) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if ((kind == 1 && !pass) || (kind == 0 && pass)) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (kind != 0 && kind != 1) return FAIL(NBX_ERROR);
  BIO *bio = BIO_new_file(keyFile, "r");
  if (!bio) {
    ERR_clear_error();
    return FAIL(NBX_ERR_E2E_OPENSSL);
  }
  EVP_PKEY *key = kind == 1 ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>(pass))
                            : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_size(key) < 64) {
    if (key) EVP_PKEY_free(key);
    return FAIL(NBX_ERR_E2E_IMPORT_ASYM_KEY);
  }
  auto *e = static_cast<AsymKeyEntry *>(vx_mp_malloc(sizeof(AsymKeyEntry)));
  if (!e) {
    EVP_PKEY_free(key);
    return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  }
  memset(e, 0, sizeof *e);
  e->key = reinterpret_cast<EVP_PKEY_handle *>(key);
  e->kind = static_cast<uint32_t>(kind == 1 ? HXL_E2E_KEY_PRIVATE : HXL_E2E_KEY_PUBLIC) |
            (primary == 1 ? HXL_E2E_KEY_PRIMARY : HXL_E2E_KEY_SECONDARY);
  e->guid = static_cast<unsigned char *>(vx_mp_malloc(guidLen ? guidLen : 1));
  e->host_id = copyText(hostId);
  if (!e->guid || !e->host_id) {
    freeEntry(e);
    return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  }
  memcpy(e->guid, guid, guidLen);
  e->guid_len = guidLen;
  AsymKeyEntry *head = *ring;
  if (!head) {
    e->next = e->prev = e;
    *ring = e;
    return 0;
  }
  if (!head->next || !head->prev) {
    freeEntry(e);
    return FAIL(NBX_ERROR);
  }
  e->next = head;
  e->prev = head->prev;
  head->prev->next = e;
  head->prev = e;
  if (primary == 1) *ring = e;
  return 0;
}

int switchAsymKeyList(AsymKeyEntry **ring, int which) {
  if (!ring) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (which != 0 && which != 1) return FAIL(NBX_ERROR);
  *ring = __atomic_exchange_n(which == 1 ? &hxl_prikey_ring : &hxl_pubkey_ring, *ring, __ATOMIC_ACQ_REL);
  return 0;
}

int switchAsymKeyHostID(const char *oldHostId, const char *newHostId, int which, HostIDNode **replaced) {
  if (!oldHostId || !newHostId || !replaced) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  AsymKeyEntry *head = __atomic_load_n(which == 1 ? &hxl_prikey_ring : &hxl_pubkey_ring, __ATOMIC_ACQUIRE);
  AsymKeyEntry *e = head;
  if (!e) return 0;
  do {
    char *cur = __atomic_load_n(&e->host_id, __ATOMIC_ACQUIRE);
    if (cur && strcmp(cur, oldHostId) == 0) {
      char *c = copyText(newHostId);
      auto *node = static_cast<HostIDNode *>(vx_mp_malloc(sizeof(HostIDNode)));
      if (!c || !node) {
        if (c) vx_mp_free(c);
        if (node) vx_mp_free(node);
        return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
      }
      node->host_id = cur;
      node->next = *replaced;
      *replaced = node;
      __atomic_store_n(&e->host_id, c, __ATOMIC_RELEASE);
    }
    e = e->next;
  } while (e && e != head);
  return 0;
}

int freeAsymKeyList(AsymKeyEntry **ring) {
  if (!ring) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  while (*ring) {
    AsymKeyEntry *e = *ring;
    if (!e->next || !e->prev || (e->next == e) != (e->prev == e)) return FAIL(NBX_ERR_E2E_REMOVE_ASYM_KEY);
    if (e->next == e) {
      *ring = nullptr;
    } else {
      e->prev->next = e->next;
      e->next->prev = e->prev;
      *ring = e->next;
    }
    freeEntry(e);
  }
  return 0;
}

int freeAsymKeyHostIDList(HostIDNode **list) {
  if (!list) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  while (*list) {
    HostIDNode *n = *list;
    *list = n->next;
    if (n->host_id) vx_mp_free(n->host_id);
    vx_mp_free(n);
  }
  return 0;
}

int HXL_initE2E(void) {
  HXL_LOGINFO("HXL_initE2E: initialize E2E layer");
  if (e2e_thread_count == 0) setE2EThreadCount(5);
  int rc = HXL_initMsgQueue(&g_queue);
  if (rc == 0) rc = HXL_timed_pv_init(&g_queuePv, 0xFFFFFF, 0);
  if (rc != 0) return PASS(rc);
  // Key rings come from the configuration reader, through this hook.
  hxl_hook_switchAsymKeyList = installFromConfig;
  if (HXL_loadE2EDigestKeys() != 0) HXL_LOGWARN("HXL_initE2E: bad E2E digest key in the seal key file, built-in keys used");
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  // The pool text only adds to the generator's own seeding.
  RAND_seed(kPoolText, sizeof kPoolText);
  for (uint16_t i = 0; i < e2e_thread_count; ++i) {
    pthread_t t;
    rc = HXL_thread_create(HXL_E2Ereceive_thr, nullptr, &t);
    if (rc != 0) return PASS(rc);
    ++hxl_e2e_threads_started;
  }
  HXL_LOGINFO("HXL_initE2E: complete E2E layer initialization");
  return 0;
}

int HXL_E2Esend(const char *dest, uint16_t security, int split, int wrap, uint16_t priority, uint16_t transport,
                uint32_t sendTime, int32_t timeout, MsgbufDesc *msg) {
  if (!dest || !msg) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  info("[DownIn E2ELayer] (To=%.400s)", dest);
  const char *own = self_hostID;
  if (own && strcmp(own, dest) == 0) {
    HXL_LOGINFO("HXL_E2Esend: local message, call HXL_dispatch");
    HXL_LOGINFO("[UpOut E2ELayer]");
    if (!HXL_dispatch) return FAIL(NBX_ERR_NOT_IMPLEMENTED);
    const int rc = HXL_dispatch(msg, security, 1);
    if (rc != 0) return PASS(rc);
    HXL_LOGINFO("HXL_E2Esend: local message, HXL_dispatch return");
    return 0;
  }
  HXL_LOGINFO("HXL_E2Esend: encrypt message");
  MsgbufDesc *env = nullptr;
  int rc = encryptMsg(dest, security, msg, &env);
  if (rc != 0) {
    info("[ErrAt E2ELayer] (ret=%d)", rc);
    return PASS(rc);
  }
  HXL_LOGINFO("HXL_E2Esend: remote message, call HXL_route");
  HXL_LOGINFO("[DownOut E2ELayer]");
  rc = HXL_route(dest, security, split, wrap, 1, priority, transport, sendTime, timeout, env);  // takes env
  if (rc != 0) return PASS(rc);
  HXL_LOGINFO("HXL_E2Esend: remote message, HXL_route return");
  return 0;
}

int HXL_E2Ereceive(MsgbufDesc *msg, uint16_t security) {
  HXL_LOGINFO("[UpIn E2ELayer]");
  if (!msg || security > 5) {
    if (msg) NBX_freeMsgbuf(msg);
    info("[ErrAt E2ELayer] (ret=%d)", NBX_ERR_ILLEGAL_PARAM);
    return FAIL(NBX_ERR_ILLEGAL_PARAM);
  }
  auto *item = static_cast<E2EItem *>(vx_mp_malloc(sizeof(E2EItem)));
  if (!item) {
    NBX_freeMsgbuf(msg);
    info("[ErrAt E2ELayer] (ret=%d)", NBX_ERR_MEM_ALLOC_FAILED);
    return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  }
  item->msg = msg;
  item->security = security;
  HXL_LOGINFO("HXL_E2Ereceive: puttig a message into E2EQueue");
  int rc = HXL_timed_pv_p_lock(&g_queuePv, NBX_MAX_WAIT_SECONDS);
  if (rc != 0) {
    NBX_freeMsgbuf(msg);
    vx_mp_free(item);
    info("[ErrAt E2ELayer] (ret=%d)", rc);
    return PASS(rc);
  }
  rc = HXL_putMsgQueue(item, &g_queue);
  if (rc != 0) {
    HXL_timed_pv_p2_unlock(&g_queuePv);
    NBX_freeMsgbuf(msg);
    vx_mp_free(item);
    info("[ErrAt E2ELayer] (ret=%d)", rc);
    return PASS(rc);
  }
  HXL_timed_pv_p_unlock(&g_queuePv);
  HXL_LOGINFO("HXL_E2Ereceive: put a message into E2EQueue (ok)");
  HXL_LOGINFO("[EndAt E2ELayer]");
  return 0;
}

int HXL_E2EreceiveOnce(void) {
  HXL_LOGINFO("HXL_E2Ereceive_thr: getting a message from a MsgQueue");
  int rc = HXL_timed_pv_v_lock(&g_queuePv, NBX_MAX_WAIT_SECONDS);
  if (rc != 0) return 0;
  void *got = nullptr;
  rc = HXL_getMsgQueue(&got, nullptr, nullptr, &g_queue);
  if (rc != 0) {
    HXL_timed_pv_v2_unlock(&g_queuePv);
    printErrStack();
    clearErrStack();
    return 1;
  }
  HXL_LOGINFO("HXL_E2Ereceive_thr: got a message from a MsgQueue (ok)");
  if (HXL_timed_pv_v_unlock(&g_queuePv) != 0) return 0;
  auto *item = static_cast<E2EItem *>(got);
  MsgbufDesc *plain = nullptr;
  rc = !item->msg || item->security > 5 ? FAIL(NBX_ERROR) : decryptMsg(item->msg, item->security, &plain);
  if (rc == 0) {
    HXL_LOGINFO("HXL_E2Ereceive_thr: call HXL_dispatch");
    rc = HXL_dispatch ? HXL_dispatch(plain, item->security, 0) : FAIL(NBX_ERR_NOT_IMPLEMENTED);
    if (rc == 0) HXL_LOGINFO("HXL_E2Ereceive_thr: HXL_dispatch return");
  }
  if (plain) NBX_freeMsgbuf(plain);
  if (item->msg) NBX_freeMsgbuf(item->msg);
  vx_mp_free(item);
  if (rc != 0) {
    printErrStack();
    clearErrStack();
  }
  return 1;
}

void *HXL_E2Ereceive_thr(void *) {
  while (HXL_E2EreceiveOnce()) {
  }
  printErrStack();
  clearErrStack();
  return nullptr;
}

}  // extern "C"
