// Sealing of ids and passwords, sealed digests and the server key file.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cfg_internal.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_seal.h"

#ifndef NBX_SEAL_KEY_FILE
#define NBX_SEAL_KEY_FILE "/etc/nbxseal.key"
#endif

namespace {

constexpr size_t kMaxTmpStr = 1024;  // the largest key file

struct SealKeys {
  unsigned char k1[8], k2[8], k3[8], iv3[8];
  std::string digestPassword;
};

// Built-in defaults: every party that seals or unseals without a key file
// uses these, so values sealed before a key file existed stay readable.
const SealKeys kDefaults = {
    {0x3a, 0x91, 0x5c, 0x07, 0xe4, 0x28, 0xb6, 0x4f},
    {0x71, 0x0d, 0xa3, 0x9e, 0x52, 0xc8, 0x16, 0xbb},
    {0xd5, 0x62, 0x2f, 0x84, 0x19, 0xf0, 0x7a, 0x43},
    {0x8c, 0x35, 0xe1, 0x56, 0x0b, 0xa7, 0x6d, 0x92},
    "nbx.keyfile-digest.pass#2026",
};

// Guards the three variables below. They describe one load together, so they are read and written
// under a single lock.
std::mutex g_keyMutex;
bool g_loaded = false;
bool g_bad = false;  // a key file that exists but cannot be used
// kDefaults is defined earlier in this file and is therefore initialised first; this copy depends
// on that order.
SealKeys g_keys = kDefaults;

// Gives 0 to 15 for a digit in either case and -1 for any other character, which hex2bin uses to
// refuse the text.
int h2b(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes two digits per byte, high half first, and an end, so out needs 2 * n + 1 bytes.
int bin2hex(const unsigned char* in, size_t n, char* out) {
  if (!in || !out) return -1;
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0xF];
  }
  out[2 * n] = 0;
  return 0;
}

// There is no capacity parameter: out must hold half the length of the text, and callers limit
// that length before the call. "1E" gives 1 << 4 | 14 = 30. After a failure out may be partly
// written and n is unchanged.
int hex2bin(const char* in, unsigned char* out, size_t* n) {
  if (!in || !out || !n) return -1;
  size_t len = std::strlen(in);
  if (len % 2) return -1;
  for (size_t i = 0; i < len; i += 2) {
    int hi = h2b(in[i]), lo = h2b(in[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  *n = len / 2;
  return 0;
}

// Decodes into a local array first, so that out keeps its previous value when the text is not
// exactly 16 hex digits.
bool parseKey8(const std::string& hex, unsigned char* out) {
  if (hex.size() != 16) return false;
  unsigned char tmp[8];
  size_t n;
  if (hex2bin(hex.c_str(), tmp, &n) != 0) return false;
  std::memcpy(out, tmp, 8);
  return true;
}

// Reads the key file with the store's own rules; a missing file means the defaults.
int loadKeysFrom(const std::string& path, SealKeys& keys) {
  // Starting from the defaults lets a file replace single items; whatever it does not name keeps
  // its default.
  keys = kDefaults;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  struct Item {
    const char* key;
    unsigned char* out;
  };
  // The out pointers lead into keys itself, so each parsed item lands in the result at once. A
  // later failure can leave a mixture there, which PL_loadSealKeys discards.
  const Item items[] = {{"K1", keys.k1}, {"K2", keys.k2}, {"K3", keys.k3}, {"IV3", keys.iv3}};
  char buf[1025];
  for (const Item& it : items) {
    // len goes in by address with the buffer size and may come back changed, so it is set afresh
    // for each item.
    unsigned short len = sizeof buf;
    int rc = NBX_getCfgDataEx(path.c_str(), it.key, buf, &len);
    if (rc == NBX_CFG_KEY_MISSING) continue;
    if (rc != 0 || !parseKey8(buf, it.out)) {
      CFG_LOG("Bad seal key file:", path.c_str());
      return -1;
    }
  }
  unsigned short len = sizeof buf;
  int rc = NBX_getCfgDataEx(path.c_str(), "DigestPassword", buf, &len);
  // An entry that is present but empty or too long falls through to the branch below and makes the
  // whole file bad. The length limit matters because sealWith refuses a longer field.
  if (rc == 0 && len > 0 && len <= NBX_SEAL_MAX_FIELD) {
    keys.digestPassword = buf;
  } else if (rc != NBX_CFG_KEY_MISSING) {
    CFG_LOG("Bad seal key file:", path.c_str());
    return -1;
  }
  return 0;
}

std::string defaultKeyFile() {
  char buf[1025];
  unsigned short len = sizeof buf;
  // A configured, non-empty name takes precedence; otherwise the path fixed at build time is used.
  if (NBX_getCfgData("SealKeyFile", buf, &len) == 0 && buf[0]) return buf;
  return NBX_SEAL_KEY_FILE;
}

// The process's key material, or false when its key file is unusable.
bool currentKeys(SealKeys& out) {
  {
    // The inner scope ends before PL_loadSealKeys is called. That function locks the same mutex,
    // and std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lk(g_keyMutex);
    if (g_loaded) {
      out = g_keys;
      return !g_bad;
    }
  }
  // Two threads can both reach this on first use and both load the file. Each then reads, under
  // the lock, whatever was stored last.
  PL_loadSealKeys(nullptr);
  std::lock_guard<std::mutex> lk(g_keyMutex);
  // out receives keys even when the file was bad, so the return value has to be tested before they
  // are used.
  out = g_keys;
  return !g_bad;
}

int sealWith(const SealKeys& k, const unsigned char* id, size_t a, const char* pw, char* out,
             unsigned short cap) {
  size_t b = std::strlen(pw);
  if (a > NBX_SEAL_MAX_FIELD || b > NBX_SEAL_MAX_FIELD) return -1;
  // The zero fill provides the ends of both texts and the padding. The record is: length of id,
  // length of pw, id, 0, pw, 0, then zeros.
  unsigned char rec[2 * NBX_SEAL_MAX_FIELD + 16] = {};
  rec[0] = static_cast<unsigned char>(a);
  rec[1] = static_cast<unsigned char>(b);
  std::memcpy(rec + 2, id, a);
  std::memcpy(rec + 3 + a, pw, b);
  // Four bytes go to the two lengths and the two ends, and adding 7 rounds up to whole 8-byte
  // blocks. Lengths 3 and 4 need 11 bytes, so p = 18 / 8 * 8 = 16 and out needs 2 * 16 + 1 = 33
  // characters.
  size_t p = (a + b + 4 + 7) / 8 * 8;
  if (2 * p + 1 > cap) return -1;
  std::memset(out, 0, 2 * p + 1);
  unsigned char enc[sizeof rec];
  unsigned char iv1[8], iv2[8] = {};
  // Both vectors are set up anew for each call. PL_decryptIDPW must start from the same pair, or
  // the record will not come back.
  std::memcpy(iv1, k.iv3, 8);
  NBX_des_ede3_cbcm_encrypt(rec, enc, long(p), k.k1, k.k2, k.k3, iv1, iv2, 1);
  return bin2hex(enc, p, out);
}

// A SHA-1 digest has 20 bytes; the 21st stays 0, so that the callers can pass the array to strlen
// and strcmp.
bool sha1(const char* text, unsigned char digest[21]) {
  std::memset(digest, 0, 21);
  unsigned int n = 0;
  return EVP_Digest(text, std::strlen(text), digest, &n, EVP_sha1(), nullptr) == 1 && n == 20;
}

}  // namespace

extern "C" {

// Can also be called explicitly to replace the keys of the whole process; a null path selects the
// configured or built-in one.
int PL_loadSealKeys(const char* path) {
  std::string file = path ? path : defaultKeyFile();
  SealKeys keys;
  // The file is read before the lock is taken, so threads that already have keys to copy do not
  // wait for the disk.
  int rc = loadKeysFrom(file, keys);
  std::lock_guard<std::mutex> lk(g_keyMutex);
  g_loaded = true;
  g_bad = rc != 0;
  // After a failure the defaults are stored but g_bad is set, so currentKeys returns false and
  // sealing stops until a later load succeeds.
  g_keys = rc == 0 ? keys : kDefaults;
  return rc;
}

int PL_encryptIDPW(const char* id, const char* pw, char* out, unsigned short outCap) {
  if (!id || !pw || !out) return -1;
  SealKeys k;
  if (!currentKeys(k)) return -1;
  return sealWith(k, reinterpret_cast<const unsigned char*>(id), std::strlen(id), pw, out, outCap);
}

int PL_decryptIDPW(const char* sealed, char* id, size_t idCap, char* pw, size_t pwCap) {
  if (!sealed || !id || !pw) return -1;
  size_t len = std::strlen(sealed);
  size_t maxLen = 2 * ((2 * NBX_SEAL_MAX_FIELD + 4 + 7) / 8 * 8);
  // 16 hex digits stand for one 8-byte block, so any other length cannot come from sealWith. The
  // upper limit also keeps the decoded bytes within bin, as hex2bin has no limit of its own.
  if (len == 0 || len % 16 != 0 || len > maxLen) return -1;
  unsigned char bin[2 * NBX_SEAL_MAX_FIELD + 16];
  size_t n;
  if (hex2bin(sealed, bin, &n) != 0) return -1;
  SealKeys k;
  if (!currentKeys(k)) return -1;
  unsigned char rec[sizeof bin];
  unsigned char iv1[8], iv2[8] = {};
  std::memcpy(iv1, k.iv3, 8);
  NBX_des_ede3_cbcm_encrypt(bin, rec, long(n), k.k1, k.k2, k.k3, iv1, iv2, 0);
  size_t a = rec[0], b = rec[1];
  if (n < 2) return -1;
  const unsigned char* idp = rec + 2;
  const void* idEnd = std::memchr(idp, 0, n - 2);
  // The stored length and the position of the first NUL must agree. This refuses a record whose
  // contents do not have the layout that sealWith writes, as can happen with a different key.
  if (!idEnd || size_t(static_cast<const unsigned char*>(idEnd) - idp) != a) return -1;
  const unsigned char* pwp = idp + a + 1;
  // What remains after two length bytes, the id and its end. With n = 16 and a = 3 that is 10; the
  // NUL found above lies within the record, so this cannot go below 0.
  size_t left = n - 3 - a;
  const void* pwEnd = std::memchr(pwp, 0, left);
  if (!pwEnd || size_t(static_cast<const unsigned char*>(pwEnd) - pwp) != b) return -1;
  // Checked before either copy, so a buffer that is too small leaves both outputs untouched. Each
  // capacity includes the end.
  if (a + 1 > idCap || b + 1 > pwCap) return -1;
  std::memcpy(id, idp, a + 1);
  std::memcpy(pw, pwp, b + 1);
  OPENSSL_cleanse(rec, sizeof rec);
  return 0;
}

int PL_encryptDigest(const char* text, char* out, unsigned short outCap) {
  if (!text || !out) return -1;
  unsigned char d[21];
  if (!sha1(text, d)) return -1;
  SealKeys k;
  if (!currentKeys(k)) return -1;
  // The digest is taken as a NUL-terminated text.
  return sealWith(k, d, std::strlen(reinterpret_cast<char*>(d)), k.digestPassword.c_str(), out, outCap);
}

// Unseals the record, then compares both parts: the password must be the one used for digests, and
// the id must equal the digest of text computed anew. Any failure gives the same -1.
int PL_checkEncryptDigest(const char* text, const char* sealed) {
  if (!text || !sealed) return -1;
  char id[NBX_SEAL_MAX_FIELD + 1], pw[NBX_SEAL_MAX_FIELD + 1];
  if (PL_decryptIDPW(sealed, id, sizeof id, pw, sizeof pw) != 0) return -1;
  SealKeys k;
  if (!currentKeys(k)) return -1;
  if (k.digestPassword != pw) return -1;
  unsigned char d[21];
  if (!sha1(text, d)) return -1;
  return std::strcmp(id, reinterpret_cast<char*>(d)) == 0 ? 0 : -1;
}

int NBX_exportServerE2EData(const char* hostId, const char* guid, const char* pubKeyFile, const char* level,
                            const char* outFile) {
  nbxcfg::ensureDebugLog();
  if (!hostId || !*hostId || !guid || !*guid || !outFile || !*outFile || std::strlen(hostId) >= 1024 ||
      std::strlen(guid) >= 1024 || (level && std::strlen(level) > 1)) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  // This line is part of the digested text, so NBX_importServerE2EData must rebuild it with the
  // same single spaces and line end. An empty or null level is written as None to keep three words
  // on the line.
  std::string text = std::string(hostId) + " " + guid + " " + ((level && *level) ? level : "None") + "\n";
  if (pubKeyFile && *pubKeyFile) {
    struct stat st;
    if (stat(pubKeyFile, &st) != 0) {
      CFG_LOG("No such file", pubKeyFile);
      return NBX_CFG_NO_SUCH_COPY;
    }
    if (!S_ISREG(st.st_mode)) {
      CFG_LOG(pubKeyFile, "is not a file");
      return NBX_CFG_NO_SUCH_COPY;
    }
    if (size_t(st.st_size) > kMaxTmpStr) {
      CFG_LOG(pubKeyFile, "is bigger that MAX_TMP_STR");
      return -1;
    }
    FILE* f = std::fopen(pubKeyFile, "rb");
    if (!f) {
      CFG_LOG("fopen error! ", pubKeyFile);
      return NBX_CFG_OPEN_FAILED;
    }
    char buf[kMaxTmpStr + 1];
    // One byte more than allowed is requested, so a file that has grown since the stat call shows
    // up as n > kMaxTmpStr.
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    if (n > kMaxTmpStr) {
      CFG_LOG("public key file if bigger than MAX_TMP_STR!", nullptr);
      return NBX_CFG_COPY_FAILED;
    }
    text += "[E2EPublicKey]\n";
    text.append(buf, n);
  }
  char digest[1024];
  // The digest covers everything gathered in text, which is exactly what precedes the digest tag
  // in the output file.
  int rc = PL_encryptDigest(text.c_str(), digest, sizeof digest);
  if (rc != 0) {
    CFG_LOG("PL_encryptDigest error! ", nullptr);
    return rc;
  }
  FILE* out = std::fopen(outFile, "wb");
  if (!out) {
    CFG_LOG("fopen error! ", outFile);
    return NBX_CFG_OPEN_FAILED;
  }
  if (std::fprintf(out, "%s[EncryptedDigest]\n%s", text.c_str(), digest) < 0) {
    std::fclose(out);
    CFG_LOG("fprintf error! ", nullptr);
    return NBX_CFG_COPY_FAILED;
  }
  // Buffered output may reach the disk only at fclose, so a write error can first appear here.
  if (std::fclose(out) != 0) {
    CFG_LOG("fprintf error! ", nullptr);
    return NBX_CFG_COPY_FAILED;
  }
  struct stat st;
  if (stat(outFile, &st) != 0) {
    CFG_LOG("No such file", outFile);
    return NBX_CFG_NO_SUCH_COPY;
  }
  // The import refuses files above the same limit, so an export that is too large is removed again
  // and not left behind.
  if (size_t(st.st_size) > kMaxTmpStr) {
    std::remove(outFile);
    CFG_LOG(outFile, "is bigger that MAX_TMP_STR");
    return -1;
  }
  return 0;
}

int NBX_importServerE2EData(char* hostId, size_t hostIdCap, char* guid, size_t guidCap, char* pubKeyPath,
                            char* level, size_t levelCap, const char* keyFile) {
  nbxcfg::ensureDebugLog();
  if (!hostId || !guid || !level || !keyFile || !*keyFile) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  struct stat st;
  if (stat(keyFile, &st) != 0) {
    CFG_LOG("No such file", keyFile);
    return NBX_CFG_NO_SUCH_COPY;
  }
  if (!S_ISREG(st.st_mode)) {
    CFG_LOG(keyFile, "is not a file");
    return NBX_CFG_NO_SUCH_COPY;
  }
  if (size_t(st.st_size) > kMaxTmpStr) {
    CFG_LOG(keyFile, "is bigger that MAX_TMP_STR");
    return -1;
  }
  std::string data;
  // Opened and closed only to tell a file that cannot be opened from one that fails during
  // reading; the two have different return codes.
  FILE* f = std::fopen(keyFile, "rb");
  if (!f) {
    CFG_LOG("fopen error! ", keyFile);
    return NBX_CFG_OPEN_FAILED;
  }
  std::fclose(f);
  if (nbxcfg::readFile(keyFile, data, kMaxTmpStr) != 0) {
    CFG_LOG("fread error!", keyFile);
    return NBX_CFG_COPY_FAILED;
  }
  // Cuts the data at the first NUL, because the digest functions also take their text only up to
  // there.
  data = data.substr(0, std::strlen(data.c_str()));
  size_t pos = 0;
  // Skips white space and takes the characters up to the next one. pos is shared by all calls and
  // stops right after the word, which the tag handling below depends on. An empty word means the
  // data has run out.
  auto nextWord = [&](std::string& w) -> bool {
    while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    size_t start = pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    w = data.substr(start, pos - start);
    return !w.empty();
  };
  std::string w[3];
  for (std::string& word : w)
    if (!nextWord(word)) {
      CFG_LOG("fscanf error! ", nullptr);
      return NBX_CFG_COPY_FAILED;
    }
  // The capacities include the end. For level the word as stored is measured, so None asks for 5
  // characters although only an empty text is copied.
  if (w[0].size() + 1 > hostIdCap || w[1].size() + 1 > guidCap || w[2].size() + 1 > levelCap) {
    CFG_LOG("Illegal parameters", "output too small");
    return -1;
  }
  std::memcpy(hostId, w[0].c_str(), w[0].size() + 1);
  std::memcpy(guid, w[1].c_str(), w[1].size() + 1);
  std::memcpy(level, w[2] == "None" ? "" : w[2].c_str(), w[2] == "None" ? 1 : w[2].size() + 1);
  std::string text = w[0] + " " + w[1] + " " + w[2] + "\n";
  std::string tag, sealed, key;
  bool haveKey = false;
  if (!nextWord(tag)) {
    CFG_LOG("fscanf error! ", nullptr);
    return NBX_CFG_COPY_FAILED;
  }
  static const char kDigestTag[] = "[EncryptedDigest]";
  if (tag == "[E2EPublicKey]") {
    // Only a single character is skipped, since any further white space already belongs to the key
    // and counts in the digest.
    if (pos < data.size()) ++pos;  // the line end after the tag
    std::string rest = data.substr(pos);
    if (rest.size() > 1023) {
      CFG_LOG("fread error!", nullptr);
      return NBX_CFG_COPY_FAILED;
    }
    size_t t = rest.find(kDigestTag);
    if (t == std::string::npos) {
      CFG_LOG("No ENCRYPTED_DIGEST_TAG was found!", nullptr);
      return -1;
    }
    size_t lf = rest.find('\n', t);
    if (lf == std::string::npos) {
      CFG_LOG("No digest head was found!", nullptr);
      return -1;
    }
    sealed = rest.substr(lf + 1);
    // The key runs right up to the digest tag, trailing line ends included. Trimming it would
    // change the text and make the digest check fail.
    key = rest.substr(0, t);
    haveKey = true;
    text += "[E2EPublicKey]\n" + key;
  } else if (tag == kDigestTag) {
    // The empty path tells the caller that this file carries no public key.
    if (pubKeyPath) pubKeyPath[0] = 0;
    if (!nextWord(sealed)) {
      CFG_LOG("fscanf error! ", nullptr);
      return NBX_CFG_COPY_FAILED;
    }
  } else {
    CFG_LOG("Unknown data type! ", tag.c_str());
    return -1;
  }
  if (PL_checkEncryptDigest(text.c_str(), sealed.c_str()) != 0) {
    CFG_LOG("PL_checkEncryptDigest error!", nullptr);
    return -1;
  }
  // The key is written only after the digest has matched, and only if the caller supplied a
  // non-empty path.
  if (pubKeyPath && pubKeyPath[0] && haveKey) {
    FILE* out = std::fopen(pubKeyPath, "wb");
    if (!out) {
      CFG_LOG("fopen error! ", pubKeyPath);
      return NBX_CFG_OPEN_FAILED;
    }
    bool ok = std::fwrite(key.data(), 1, key.size(), out) == key.size();
    // fclose comes first in the condition, so the file is closed even when the write fell short.
    if (std::fclose(out) != 0 || !ok) {
      CFG_LOG("fprintf error! ", pubKeyPath);
      return NBX_CFG_COPY_FAILED;
    }
  }
  return 0;
}
}
