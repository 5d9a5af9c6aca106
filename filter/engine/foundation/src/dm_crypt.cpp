#include "fx/dm_crypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const size_t kNonce = 12, kTag = 16, kMarkLen = sizeof(DM_CRYPT_MARK) - 1;
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::mutex g_mu;
bool g_tried = false;
bool g_haveKey = false;
unsigned char g_key[32];

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int loadLocked(const char* path) {
  g_tried = true;
  g_haveKey = false;
  OPENSSL_cleanse(g_key, sizeof g_key);
  int fd = open(path ? path : FX_CRYPT_KEY_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  char buf[130] = {};
  ssize_t n = -1;
  // A key others can read or change is no key.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 64) return -1;
  size_t len = size_t(n);
  while (len > 64 && (buf[len - 1] == '\n' || buf[len - 1] == '\r' || buf[len - 1] == ' ')) --len;
  if (len != 64) return -1;
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) {
    int hi = hexVal(buf[2 * i]), lo = hexVal(buf[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  std::memcpy(g_key, key, 32);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(buf, sizeof buf);
  g_haveKey = true;
  return 0;
}

bool currentKey(unsigned char out[32]) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_tried) loadLocked(nullptr);
  if (!g_haveKey) return false;
  std::memcpy(out, g_key, 32);
  return true;
}

size_t b64Len(size_t n) { return (n * 4 + 2) / 3; }

void b64Encode(const unsigned char* p, size_t n, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out[o++] = kB64[v >> 18 & 63];
    out[o++] = kB64[v >> 12 & 63];
    if (i + 1 < n) out[o++] = kB64[v >> 6 & 63];
    if (i + 2 < n) out[o++] = kB64[v & 63];
  }
  out[o] = 0;
}

bool b64Decode(const char* s, size_t len, std::vector<unsigned char>& out) {
  if (len % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const char* hit = s[i] ? std::strchr(kB64, s[i]) : nullptr;
    if (!hit) return false;
    acc = acc << 6 | uint32_t(hit - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
    }
  }
  // Left-over bits must be zero, so one text has one meaning.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace

extern "C" {

int dm_loadCryptKey(const char* path) {
  std::lock_guard<std::mutex> lk(g_mu);
  return loadLocked(path);
}

void dm_clearCryptKey(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  OPENSSL_cleanse(g_key, sizeof g_key);
  g_haveKey = false;
  g_tried = true;
}

int dm_createCryptKeyFile(const char* path) {
  if (!path || !*path) return -1;
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) return -1;
  char text[66];
  for (int i = 0; i < 32; ++i) {
    text[2 * i] = "0123456789abcdef"[key[i] >> 4];
    text[2 * i + 1] = "0123456789abcdef"[key[i] & 15];
  }
  text[64] = '\n';
  OPENSSL_cleanse(key, sizeof key);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  bool ok = fchmod(fd, 0600) == 0 && write(fd, text, 65) == 65 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  OPENSSL_cleanse(text, sizeof text);
  if (!ok) unlink(path);
  return ok ? 0 : -1;
}

int dm_encryptString(const char* plain, char* out, int outSize) {
  if (!plain || !out || outSize <= 0) return 0;
  size_t n = std::strlen(plain);
  if (n > (1u << 24)) return 0;
  size_t blob = kNonce + n + kTag;
  size_t need = kMarkLen + b64Len(blob) + 1;
  if (size_t(outSize) < need) return -int(need);
  unsigned char key[32];
  if (!currentKey(key)) return 0;
  std::vector<unsigned char> buf(blob);
  int ok = RAND_bytes(buf.data(), int(kNonce)) == 1;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  ok = ok && ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonce), nullptr) == 1 &&
       EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, buf.data()) == 1 &&
       EVP_EncryptUpdate(ctx, buf.data() + kNonce, &len, reinterpret_cast<const unsigned char*>(plain), int(n)) == 1 &&
       EVP_EncryptFinal_ex(ctx, buf.data() + kNonce + len, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTag), buf.data() + kNonce + n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return 0;
  std::memcpy(out, DM_CRYPT_MARK, kMarkLen);
  b64Encode(buf.data(), blob, out + kMarkLen);
  return int(need - 1);
}

int dm_decryptString(char* text) {
  if (!text) return -1;
  if (std::strncmp(text, DM_CRYPT_MARK, kMarkLen) != 0) {
    text[0] = 0;
    return 0;
  }
  std::vector<unsigned char> blob;
  const char* body = text + kMarkLen;
  int rc = 1;
  unsigned char key[32];
  if (b64Decode(body, std::strlen(body), blob) && blob.size() >= kNonce + kTag && currentKey(key)) {
    size_t n = blob.size() - kNonce - kTag;
    std::vector<unsigned char> plain(n + 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonce), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, blob.data()) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &len, blob.data() + kNonce, int(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), blob.data() + kNonce + n) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    // A zero byte inside would cut the text short: such a text was not ours.
    if (ok && !std::memchr(plain.data(), 0, n)) {
      std::memcpy(text, plain.data(), n);
      text[n] = 0;
      rc = 0;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
  }
  if (rc) text[0] = 0;
  return rc;
}

}  // extern "C"
