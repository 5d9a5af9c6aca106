// Triple DES in CBC mode with output feedback masking, built on the single
// DES block cipher since current releases of the crypto library dropped it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

#include "nbx/nbx_seal.h"

namespace {

void ecb(const unsigned char* in, unsigned char* out, DES_key_schedule* ks, int enc) {
  DES_cblock i, o;
  std::memcpy(i, in, 8);
  DES_ecb_encrypt(&i, &o, ks, enc);
  std::memcpy(out, o, 8);
}

void xor8(unsigned char* a, const unsigned char* b) {
  for (int i = 0; i < 8; ++i) a[i] ^= b[i];
}

}  // namespace

extern "C" void NBX_des_ede3_cbcm_encrypt(const unsigned char* in, unsigned char* out, long length,
                                          const unsigned char k1[8], const unsigned char k2[8],
                                          const unsigned char k3[8], unsigned char iv1[8],
                                          unsigned char iv2[8], int enc) {
  DES_key_schedule ks1, ks2, ks3;
  DES_cblock kb;
  std::memcpy(kb, k1, 8);
  DES_set_key_unchecked(&kb, &ks1);
  std::memcpy(kb, k2, 8);
  DES_set_key_unchecked(&kb, &ks2);
  std::memcpy(kb, k3, 8);
  DES_set_key_unchecked(&kb, &ks3);

  unsigned char mask[8], chain[8], block[8];
  std::memcpy(mask, iv1, 8);
  std::memcpy(chain, iv2, 8);
  for (long off = 0; off < length; off += 8) {
    long n = length - off < 8 ? length - off : 8;
    ecb(mask, mask, &ks3, DES_ENCRYPT);  // next mask of the feedback stream
    std::memset(block, 0, 8);
    std::memcpy(block, in + off, size_t(n));
    if (enc) {
      xor8(block, chain);
      ecb(block, block, &ks1, DES_ENCRYPT);
      xor8(block, mask);
      ecb(block, block, &ks2, DES_DECRYPT);
      xor8(block, mask);
      ecb(block, block, &ks1, DES_ENCRYPT);
      std::memcpy(out + off, block, 8);
      std::memcpy(chain, block, 8);
    } else {
      unsigned char cipher[8];
      std::memcpy(cipher, block, 8);
      ecb(block, block, &ks1, DES_DECRYPT);
      xor8(block, mask);
      ecb(block, block, &ks2, DES_ENCRYPT);
      xor8(block, mask);
      ecb(block, block, &ks1, DES_DECRYPT);
      xor8(block, chain);
      std::memcpy(out + off, block, size_t(n));
      std::memcpy(chain, cipher, 8);
    }
  }
  std::memcpy(iv1, mask, 8);
  std::memcpy(iv2, chain, 8);
  OPENSSL_cleanse(&ks1, sizeof ks1);
  OPENSSL_cleanse(&ks2, sizeof ks2);
  OPENSSL_cleanse(&ks3, sizeof ks3);
}
