// The relay daemon's own RSA key (encrypted PEM, traditional form) and its
// self-signed certificate, made during a fresh installation.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nbx_setup.h"

namespace nbx {

namespace {

const int kKeyBits = 3072;
const int kPassDigits = 40;
const long kValidDays = 10000;  // 864,000,000 seconds

// Uniform decimal digits from the system's generator.
bool randomDigits(std::string& out, int n) {
  out.clear();
  while (int(out.size()) < n) {
    unsigned char b[64];
    if (RAND_bytes(b, sizeof b) != 1) return false;
    for (unsigned char c : b) {
      // 256 is no multiple of 10, so bytes from 250 up are thrown away: the remaining 250 values
      // give each digit exactly 25 times. Keeping them would favour the digits 0 to 5. If too few
      // bytes qualify, the outer loop draws another 64.
      if (c < 250 && int(out.size()) < n) out += char('0' + c % 10);
    }
    // The pass phrase can be worked out from these bytes, so they are wiped in a way the compiler
    // may not drop.
    OPENSSL_cleanse(b, sizeof b);
  }
  return true;
}

// A file only its owner can read, truncated, as a BIO.
BIO* privateFile(const char* path, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return nullptr;
  // The mode given to open counts only for a new file and is reduced by the umask. fchmod sets it
  // exactly, for an existing file too, before any content is written.
  if (fchmod(fd, mode) != 0) {
    close(fd);
    return nullptr;
  }
  // BIO_CLOSE makes the BIO own the descriptor; it is closed by hand only when no BIO came about.
  BIO* b = BIO_new_fd(fd, BIO_CLOSE);
  if (!b) close(fd);
  return b;
}

bool addField(X509_NAME* name, const char* field, const char* value) {
  int nid = OBJ_ln2nid(field);
  if (nid == NID_undef) {
    NBXLOG("nid error!");
    return false;
  }
  // Length -1 takes the value up to its terminator, and location -1 appends, so the name keeps the
  // order of the calls.
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                 0) != 1) {
    NBXLOG("name add error!");
    return false;
  }
  return true;
}

bool randomSerial(X509* x) {
  unsigned char b[8];
  do {
    if (RAND_bytes(b, sizeof b) != 1) return false;
    // Clearing the top bit keeps the serial below 2^63, so it is positive and fits 8 bytes. An
    // all-zero draw is repeated.
    b[0] &= 0x7f;
  } while ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7]) == 0);
  BIGNUM* bn = BN_bin2bn(b, sizeof b, nullptr);
  ASN1_INTEGER* s = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  bool ok = s && X509_set_serialNumber(x, s) == 1;
  ASN1_INTEGER_free(s);
  BN_free(bn);
  return ok;
}

}  // namespace

// pubFile and certFile may be null, and then those files are not made. The caller must keep pass,
// because the key file cannot be decrypted without it.
int createSSLFiles(const char* keyFile, const char* pubFile, const char* certFile, std::string& pass) {
  if (!keyFile) {
    NBXLOG("Illegal parameters!");
    return -1;
  }
  if (!randomDigits(pass, kPassDigits)) {
    NBXLOG("RSA general error!\n");
    return -1;
  }
  int result = -1;
  EVP_PKEY* pkey = nullptr;
  BIO* out = nullptr;
  BIO* pub = nullptr;
  BIO* cert = nullptr;
  X509* x = nullptr;
  do {
    pkey = EVP_RSA_gen(kKeyBits);
    if (!pkey) {
      NBXLOG("RSA general error!\n");
      break;
    }
    out = privateFile(keyFile, 0600);
    if (!out) {
      NBXLOGA("BIO_write_filename", keyFile);
      break;
    }
    if (PEM_write_bio_PrivateKey_traditional(out, pkey, EVP_des_ede3_cbc(),
                                             reinterpret_cast<const unsigned char*>(pass.data()), int(pass.size()),
                                             nullptr, nullptr) != 1 ||
        BIO_flush(out) != 1) {
      NBXLOG("PEM write private key error!\n");
      break;
    }
    if (pubFile) {
      pub = privateFile(pubFile, 0644);
      if (!pub) {
        NBXLOGA("BIO_write_filename", pubFile);
        break;
      }
      if (PEM_write_bio_PUBKEY(pub, pkey) != 1 || BIO_flush(pub) != 1) {
        NBXLOG("PEM write public key error!\n");
        break;
      }
    }
    if (!certFile) {
      result = 0;
      break;
    }
    cert = privateFile(certFile, 0644);
    if (!cert) {
      NBXLOGA("BIO_write_filename", certFile);
      break;
    }
    x = X509_new();
    if (!x) {
      NBXLOG("X509_new error!");
      break;
    }
    // The field counts from zero: 2 stands for X.509 version 3.
    if (X509_set_version(x, 2) != 1) {
      NBXLOG("X509_set_version error!");
      break;
    }
    // name points into x and is freed with it, so addField changes the certificate directly.
    X509_NAME* name = X509_get_subject_name(x);
    if (!addField(name, "countryName", "US") || !addField(name, "stateOrProvinceName", "CA") ||
        !addField(name, "organizationName", "Orvane") || !addField(name, "organizationalUnitName", "NBX") ||
        !addField(name, "commonName", "ZEPL"))
      break;
    time_t now = time(nullptr);
    // Using the subject as issuer and signing with the same key makes the certificate self-signed.
    // X509_sign has to come last, since the signature covers the serial number, names, dates and
    // public key set before it.
    if (!randomSerial(x) || X509_set_issuer_name(x, name) != 1 ||
        !X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(x), int(kValidDays), 0, &now) || X509_set_pubkey(x, pkey) != 1 ||
        X509_sign(x, pkey, EVP_sha256()) <= 0) {
      NBXLOG("X509_sign error!");
      break;
    }
    // The readable dump comes first in the file; PEM readers skip text ahead of the BEGIN line.
    if (X509_print(cert, x) != 1 || PEM_write_bio_X509(cert, x) != 1 || BIO_flush(cert) != 1) {
      NBXLOG("PEM_write_bio_X509");
      break;
    }
    result = 0;
  } while (false);
  // These calls accept null, so every exit from the block can share them. Freeing a BIO also
  // closes its file.
  X509_free(x);
  BIO_free_all(cert);
  BIO_free_all(pub);
  BIO_free_all(out);
  EVP_PKEY_free(pkey);
  return result;
}

}  // namespace nbx
