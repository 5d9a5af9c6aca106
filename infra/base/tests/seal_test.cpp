/*
 * Checks the sealing of an id and password into hex text, the encrypted digests, the server key
 * file that carries one, and the CBCM cipher. The fixture keeps one temporary directory for the
 * suite, points the store at it and reloads the default keys before each test, because a key load
 * changes process-wide state that later seal and unseal calls use. Results are compared with
 * pinned texts, with plain OpenSSL DES or by a round trip. The macro must precede the OpenSSL
 * include to silence deprecation warnings for the low-level DES calls.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <string>
#include <vector>

#include "nbx/nbx_config.h"
#include "nbx/nbx_seal.h"
#include "test_util.h"

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

namespace {

class SealTest : public ::testing::Test {
 protected:
  // A pointer, so that the suite hooks decide when the directory is made and removed, not static
  // initialisation.
  static TempDir* dir;
  static void SetUpTestSuite() {
    dir = new TempDir;
    // This and the NBX.cfg below must be in place before the first library call, which SetUp
    // already makes for the first test.
    testutil::useStoreIn(*dir);
    // The debug log is set up by the first store call of the process.
    writeFile(*dir / "NBX.cfg", "CFG_CFG_DEBUG_LOG_ON=1\nDebugLogPath=" + dir->path + "\n");
  }
  static void TearDownTestSuite() { delete dir; }
  // A key file that does not exist is no error: the load returns 0 and the default keys are in
  // force. This undoes whatever keys an earlier test left loaded, so the pinned texts hold in any
  // test order.
  void SetUp() override { ASSERT_EQ(PL_loadSealKeys((*dir / "no-key-file").c_str()), 0); }

  static std::string seal(const std::string& id, const std::string& pw) {
    char out[2048];
    EXPECT_EQ(PL_encryptIDPW(id.c_str(), pw.c_str(), out, sizeof out), 0);
    return out;
  }
  // Returns the library's code and fills id and pw only on success. The capacities are passed on
  // as given, so a test can ask for buffers that are too small.
  static int unseal(const std::string& s, std::string* id = nullptr, std::string* pw = nullptr, size_t idCap = 256,
                    size_t pwCap = 256) {
    // At least one byte is allocated, so data() points at real storage even for a capacity of 0.
    std::vector<char> i(idCap ? idCap : 1), p(pwCap ? pwCap : 1);
    int rc = PL_decryptIDPW(s.c_str(), i.data(), idCap, p.data(), pwCap);
    if (rc == 0 && id) *id = i.data();
    if (rc == 0 && pw) *pw = p.data();
    return rc;
  }
};
TempDir* SealTest::dir = nullptr;

TEST_F(SealTest, RoundTripsAndLengths) {
  struct Case {
    std::string id, pw;
    // Digits expected: the record is both lengths plus 4 bytes, rounded up to a multiple of 8,
    // with two digits a byte. "abcdef" and "123456" give 6 + 6 + 4 = 16 bytes and 32 digits, so a
    // record that already fits gets no extra block; 255 + 2 + 4 = 261 goes up to 264.
    size_t hexLen;
  };
  const std::vector<Case> cases = {
      {"", "", 16},
      {"a", "", 16},
      {"abcdef", "123456", 32},
      {"abc", "defg", 32},  // 11-byte record padded to 16
      {std::string(255, 'i'), "pw", 2 * 264},
      {std::string(255, 'i'), std::string(255, 'p'), 2 * 520},
      {"user name", "p@ss word;PL;|#&~*", 64},
  };
  for (const Case& c : cases) {
    std::string s = seal(c.id, c.pw);
    EXPECT_EQ(s.size(), c.hexLen) << c.id.size() << "/" << c.pw.size();
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string id, pw;
    ASSERT_EQ(unseal(s, &id, &pw), 0);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(pw, c.pw);
  }
}

TEST_F(SealTest, OutputIsPinnedAndDeterministic) {
  // Sealed texts outlive the process that made them, so a change of record layout, default keys or
  // cipher must show up here; a round trip alone would still pass.
  EXPECT_EQ(seal("abc", "defg"), "828aaba89f32cf7182a16ba9d25a52aa");
  EXPECT_EQ(seal("abc", "defg"), seal("abc", "defg"));
  EXPECT_EQ(seal("", ""), "e86c260d32528c20");
  EXPECT_EQ(seal("proxyuser", "s3cret!"), "f9f8cf21b3e435b45ad0c7d26ed8a25aba404d0995e01160");
}

TEST_F(SealTest, RefusedTextsAndCapacities) {
  std::string good = seal("abc", "defg");
  std::string upper = good;
  for (char& c : upper) c = char(std::toupper(c));
  std::string id, pw;
  // Hex digits are read in either case, though sealing writes lower case.
  ASSERT_EQ(unseal(upper, &id, &pw), 0);
  EXPECT_EQ(id, "abc");
  // Two odd lengths, an empty text, a digit outside hex, and a well-formed text whose first digit
  // is changed. The last one can be refused only after decryption, by what the record holds.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"15 digits", good.substr(0, 15)},
      {"17 digits", good + "0"},
      {"empty", ""},
      {"not hex", good.substr(0, 31) + "g"},
      {"flipped byte", (good[0] == '0' ? "1" : "0") + good.substr(1)},
  };
  for (auto& [name, s] : bad) EXPECT_EQ(unseal(s), -1) << name;
  EXPECT_EQ(unseal(good, nullptr, nullptr, 3, 5), -1);  // id needs 4 bytes
  EXPECT_EQ(unseal(good, nullptr, nullptr, 4, 4), -1);  // password needs 5
  EXPECT_EQ(unseal(good, nullptr, nullptr, 4, 5), 0);

  char out[64];
  // The 16-byte record takes 32 digits and the closing NUL, so 33 is the smallest capacity that
  // works.
  EXPECT_EQ(PL_encryptIDPW("abc", "defg", out, 32), -1);  // 2 x P exactly
  EXPECT_EQ(PL_encryptIDPW("abc", "defg", out, 33), 0);
  // One character past the longest id and password that RoundTripsAndLengths seals; either one
  // alone is enough for a refusal.
  std::string over(256, 'x');
  char big[1024];
  EXPECT_EQ(PL_encryptIDPW(over.c_str(), "p", big, sizeof big), -1);
  EXPECT_EQ(PL_encryptIDPW("u", over.c_str(), big, sizeof big), -1);
  EXPECT_EQ(PL_encryptIDPW(nullptr, "p", big, sizeof big), -1);
}

// With a first mask of zero (iv1 = D_k3(0)) the first CBCM block is plain
// two-key EDE of the input chained with iv2.
TEST_F(SealTest, CbcmFirstBlockMatchesEde) {
  const unsigned char k1[8] = {1, 2, 3, 4, 5, 6, 7, 8}, k2[8] = {9, 10, 11, 12, 13, 14, 15, 16},
                      k3[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  DES_key_schedule s1, s2, s3;
  DES_cblock kb;
  std::memcpy(kb, k1, 8);
  // The unchecked setter is needed because these simple key bytes ignore DES parity: 3, for
  // example, has an even number of set bits.
  DES_set_key_unchecked(&kb, &s1);
  std::memcpy(kb, k2, 8);
  DES_set_key_unchecked(&kb, &s2);
  std::memcpy(kb, k3, 8);
  DES_set_key_unchecked(&kb, &s3);
  DES_cblock zero = {0}, iv1;
  // The mask of a block is its predecessor encrypted under k3, so starting from the decryption of
  // zero makes the first mask zero and its XORs drop out.
  DES_ecb_encrypt(&zero, &iv1, &s3, DES_DECRYPT);
  unsigned char iv2[8] = {0xA5, 0x5A, 1, 2, 3, 4, 5, 6};
  const unsigned char in[8] = {'p', 'l', 'a', 'i', 'n', 't', 'x', 't'};
  unsigned char out[8], ivA[8], ivB[8];
  // The cipher updates both chaining values in place, so it gets copies and iv2 stays available
  // for the reference calculation.
  std::memcpy(ivA, iv1, 8);
  std::memcpy(ivB, iv2, 8);
  NBX_des_ede3_cbcm_encrypt(in, out, 8, k1, k2, k3, ivA, ivB, 1);
  DES_cblock x, ref;
  for (int i = 0; i < 8; ++i) x[i] = in[i] ^ iv2[i];
  // Key order s1, s2, s1: k3 takes part only in the mask, not in the three DES steps.
  DES_ecb3_encrypt(&x, &ref, &s1, &s2, &s1, DES_ENCRYPT);
  EXPECT_EQ(std::memcmp(out, ref, 8), 0);
  EXPECT_EQ(std::memcmp(ivB, out, 8), 0);  // chaining carries on from the last block

  const unsigned char data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Encryption and decryption each need their own pair of chaining values with the same start,
  // since the first call has already moved a1 and a2 on.
  unsigned char enc[16], dec[16], a1[8] = {0}, a2[8] = {0}, b1[8] = {0}, b2[8] = {0};
  NBX_des_ede3_cbcm_encrypt(data, enc, 16, k1, k2, k3, a1, a2, 1);
  char hex[33];
  // Size 3 leaves room for two digits and a NUL; the next round overwrites that NUL, and the last
  // one lands in hex[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", enc[i]);
  EXPECT_STREQ(hex, "863e03cf034766c42b68696d7c7250b1");
  NBX_des_ede3_cbcm_encrypt(enc, dec, 16, k1, k2, k3, b1, b2, 0);
  EXPECT_EQ(std::memcmp(dec, data, 16), 0);
}

TEST_F(SealTest, KeyFileReplacesTheDefaults) {
  std::string defaultSealed = seal("abc", "defg");
  std::string keyFile = *dir / "seal.key";
  writeFile(keyFile, "# seal keys\nK1=0011223344556677\nK2=8899aabbccddeeff\nK3=0123456789ABCDEF\n"
                     "IV3=fedcba9876543210\nDigestPassword=another-digest-password-28ch\n");
  ASSERT_EQ(PL_loadSealKeys(keyFile.c_str()), 0);
  std::string other = seal("abc", "defg");
  EXPECT_NE(other, defaultSealed);
  std::string id, pw;
  ASSERT_EQ(unseal(other, &id, &pw), 0);
  EXPECT_EQ(pw, "defg");
  EXPECT_EQ(unseal(defaultSealed), -1);  // sealed under other keys

  // Missing entries keep their defaults.
  writeFile(keyFile, "IV3=fedcba9876543210\n");
  // The new load starts again from the defaults, with only IV3 replaced; that one value is enough
  // to change the sealed text.
  ASSERT_EQ(PL_loadSealKeys(keyFile.c_str()), 0);
  EXPECT_NE(seal("abc", "defg"), defaultSealed);

  // A malformed key file stops sealing rather than falling back silently.
  writeFile(keyFile, "K1=0011\n");
  // Four digits where a key takes sixteen. After the failed load both sealing and unsealing
  // refuse, until a later load succeeds.
  EXPECT_EQ(PL_loadSealKeys(keyFile.c_str()), -1);
  char out[64];
  EXPECT_EQ(PL_encryptIDPW("a", "b", out, sizeof out), -1);
  EXPECT_EQ(unseal(defaultSealed), -1);

  // The store names the key file.
  writeFile(keyFile, "K1=0011223344556677\nK2=8899aabbccddeeff\nK3=0123456789ABCDEF\nIV3=fedcba9876543210\n");
  ASSERT_EQ(NBX_setCfgData("SealKeyFile", keyFile.c_str()), 0);
  // A null path makes the load take the file name from the store's SealKeyFile entry.
  ASSERT_EQ(PL_loadSealKeys(nullptr), 0);
  // Equal to the earlier text although this file has no DigestPassword: that entry plays no part
  // in sealing an id and password.
  EXPECT_EQ(seal("abc", "defg"), other);
  ASSERT_EQ(NBX_setCfgData("SealKeyFile", ""), 0);
  ASSERT_EQ(PL_loadSealKeys(nullptr), 0);  // back to the build's default path, absent here
  EXPECT_EQ(seal("abc", "defg"), defaultSealed);
}

TEST_F(SealTest, DigestsVerifyOnlyTheirText) {
  char d[1024];
  ASSERT_EQ(PL_encryptDigest("some text\n", d, sizeof d), 0);
  EXPECT_EQ(PL_checkEncryptDigest("some text\n", d), 0);
  EXPECT_EQ(PL_checkEncryptDigest("some text!", d), -1);
  char sealedOther[1024];
  // A text sealed under the current keys is not a digest for that reason alone: this one holds the
  // checked text itself as id, but another password, and is refused.
  ASSERT_EQ(PL_encryptIDPW("x", "not the digest password", sealedOther, sizeof sealedOther), 0);
  EXPECT_EQ(PL_checkEncryptDigest("x", sealedOther), -1);
}

TEST_F(SealTest, ServerKeyFileExportImport) {
  std::string pem = *dir / "pub.pem", keyFile = *dir / "server.key", outPem = *dir / "imported.pem";
  // The closing newline matters: export copies the text as it is, and the next section header must
  // start a line.
  const std::string pemText = "-----BEGIN PUBLIC KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAK\n-----END PUBLIC KEY-----\n";
  writeFile(pem, pemText);
  ASSERT_EQ(NBX_exportServerE2EData("10.0.0.1:5000", "0011-2233", pem.c_str(), "3", keyFile.c_str()), 0);
  std::string file = readFile(keyFile);
  // rfind with position 0 tests for a prefix. The digest follows the last header and is left out
  // of the comparison.
  EXPECT_EQ(file.rfind("10.0.0.1:5000 0011-2233 3\n[E2EPublicKey]\n" + pemText + "[EncryptedDigest]\n", 0), 0u);

  char host[256] = "", guid[256] = "", level[8] = "";
  // An array and not a constant path, because import also writes to it: it comes back empty when
  // the file holds no public key.
  char pubPath[1024];
  std::snprintf(pubPath, sizeof pubPath, "%s", outPem.c_str());
  ASSERT_EQ(NBX_importServerE2EData(host, sizeof host, guid, sizeof guid, pubPath, level, sizeof level,
                                    keyFile.c_str()),
            0);
  EXPECT_STREQ(host, "10.0.0.1:5000");
  EXPECT_STREQ(guid, "0011-2233");
  EXPECT_STREQ(level, "3");
  EXPECT_EQ(readFile(outPem), pemText);

  // One changed character of the identity or of the key fails the digest.
  for (size_t at : {size_t(3), file.find("MFww") + 2}) {
    std::string tampered = file;
    tampered[at] = tampered[at] == '1' ? '2' : '1';
    writeFile(keyFile, tampered);
    // The successful import above left this file, and it has to go before its absence can prove
    // that a failed import writes no key.
    std::filesystem::remove(outPem);
    EXPECT_EQ(NBX_importServerE2EData(host, sizeof host, guid, sizeof guid, pubPath, level, sizeof level,
                                      keyFile.c_str()),
              -1);
    EXPECT_FALSE(std::filesystem::exists(outPem));
  }
  EXPECT_NE(readFile(*dir / "CFG_error.log").find("PL_checkEncryptDigest error!"), std::string::npos);

  // Without a level and without a public key.
  ASSERT_EQ(NBX_exportServerE2EData("h", "g", nullptr, nullptr, keyFile.c_str()), 0);
  // A null level is written as the word None, and import turns it back into an empty string.
  EXPECT_EQ(readFile(keyFile).rfind("h g None\n[EncryptedDigest]\n", 0), 0u);
  ASSERT_EQ(NBX_importServerE2EData(host, sizeof host, guid, sizeof guid, pubPath, level, sizeof level,
                                    keyFile.c_str()),
            0);
  EXPECT_STREQ(level, "");
  EXPECT_STREQ(pubPath, "");

  // Three failures of export with different codes: a level of two characters, a key file that does
  // not exist, and one of 1025 bytes.
  EXPECT_EQ(NBX_exportServerE2EData("h", "g", nullptr, "12", keyFile.c_str()), NBX_CFG_ILLEGAL_PARAM);
  EXPECT_EQ(NBX_exportServerE2EData("h", "g", (*dir / "nope").c_str(), "1", keyFile.c_str()), NBX_CFG_NO_SUCH_COPY);
  writeFile(*dir / "big.pem", std::string(1025, 'x'));
  EXPECT_EQ(NBX_exportServerE2EData("h", "g", (*dir / "big.pem").c_str(), "1", keyFile.c_str()), -1);
  // A good first line is not enough; the expected sections must follow it.
  writeFile(keyFile, "h g 1\n[Other]\n");
  EXPECT_EQ(NBX_importServerE2EData(host, sizeof host, guid, sizeof guid, pubPath, level, sizeof level,
                                    keyFile.c_str()),
            -1);
  // Room for one character and the NUL: a host that does not fit fails the import instead of being
  // cut short.
  char tiny[2];
  ASSERT_EQ(NBX_exportServerE2EData("longhost", "g", nullptr, nullptr, keyFile.c_str()), 0);
  EXPECT_EQ(NBX_importServerE2EData(tiny, sizeof tiny, guid, sizeof guid, pubPath, level, sizeof level,
                                    keyFile.c_str()),
            -1);
}

}  // namespace
