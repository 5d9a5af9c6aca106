// DES over OpenSSL's block primitive, which current releases keep only
// behind the deprecation switch.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "fx/fx_des.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fx/fx_file.h"

namespace {

// Appends the whole file to out. A read interrupted by a signal is retried and any other read
// error gives false, so a partly read file is never taken for a complete one.
bool readAll(const char* path, std::vector<unsigned char>& out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      close(fd);
      return false;
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  close(fd);
  return true;
}

bool writeAll(const char* path, const unsigned char* p, size_t n) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  return CFileHandler::writeAllAndClose(fd, p, n);
}

}  // namespace

// The encrypted form is one byte holding the input length modulo 8, then whole 8-byte blocks, each
// coded on its own. 13 bytes become 1 + 16 = 17 with a first byte of 5; decrypting finds two
// blocks and trims 16 to 8 + 5 = 13.
bool fxDesEncrypt(const char* inPath, const char* outPath, const unsigned char key[8], bool decrypt) {
  if (!inPath || !outPath || !key) return false;
  std::vector<unsigned char> in;
  if (!readAll(inPath, in)) return false;
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  std::vector<unsigned char> out;
  if (decrypt) {
    if (in.empty() || in[0] > 8 || (in.size() - 1) % 8 != 0) return false;
    size_t blocks = (in.size() - 1) / 8;
    // A first byte of 0 stands for a full last block. With no blocks after it, it stands for empty
    // content.
    size_t last = in[0] == 0 ? 8 : in[0];
    out.resize(blocks * 8);
    for (size_t b = 0; b < blocks; ++b) {
      DES_cblock i, o;
      std::memcpy(i, &in[1 + 8 * b], 8);
      DES_ecb_encrypt(&i, &o, &ks, DES_DECRYPT);
      std::memcpy(&out[8 * b], o, 8);
    }
    // With zero blocks, blocks - 1 would wrap around.
    if (blocks) out.resize((blocks - 1) * 8 + last);
  } else {
    size_t blocks = (in.size() + 7) / 8;
    out.resize(1 + blocks * 8);
    out[0] = static_cast<unsigned char>(in.size() % 8);
    for (size_t b = 0; b < blocks; ++b) {
      // The zeros fill the tail of a short last block.
      DES_cblock i = {}, o;
      size_t take = in.size() - 8 * b < 8 ? in.size() - 8 * b : 8;
      std::memcpy(i, &in[8 * b], take);
      DES_ecb_encrypt(&i, &o, &ks, DES_ENCRYPT);
      std::memcpy(&out[1 + 8 * b], o, 8);
    }
  }
  OPENSSL_cleanse(&ks, sizeof ks);
  bool ok = writeAll(outPath, out.data(), out.size());
  // The decrypted bytes are wiped only after they have been written out.
  if (decrypt) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}
