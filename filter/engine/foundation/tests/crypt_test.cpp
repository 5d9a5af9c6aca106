/*
 * Checks password encryption against a key that the library keeps between calls. The fixture
 * writes a key file, loads it before each case and clears the key afterwards. A token is the
 * marker !CRYPT! followed by unpadded URL-safe base64 of a 12-byte nonce, the AES-GCM ciphertext
 * and its 16-byte tag. Encryption reports its length or the space it needs, while decryption
 * rewrites the caller's buffer in place and leaves it empty on failure. Python then reads and
 * writes the same format, to show that the layout is not just consistent with itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fx/dm_crypt.h"
#include "test_util.h"

namespace {

// 64 hex digits make 32 bytes, an AES-256 key. PythonPeer hands the same text to the script, so
// both sides share it.
const char kTestKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Crypt : public ::testing::Test {
 protected:
  void SetUp() override {
    keyFile = dir.file("crypt.key");
    writeFile(keyFile, std::string(kTestKey) + "\n");
    // Loading refuses a key file that others can read, so the mode has to be tightened first.
    chmod(keyFile.c_str(), 0600);
    ASSERT_EQ(dm_loadCryptKey(keyFile.c_str()), 0);
  }
  // The key outlives the fixture object, so without this it would still be loaded in the next
  // test.
  void TearDown() override { dm_clearCryptKey(); }
  TempDir dir;
  std::string keyFile;
};

// Twice the length plus 100 covers the 4/3 growth of base64 and the fixed parts: an empty text
// gives 7 + 38 characters and the terminator. On failure the result is an empty string, which the
// callers' own checks then reject.
std::string enc(const std::string& plain) {
  std::vector<char> out(plain.size() * 2 + 100);
  int n = dm_encryptString(plain.c_str(), out.data(), int(out.size()));
  EXPECT_GT(n, 0);
  return std::string(out.data(), n > 0 ? size_t(n) : 0);
}

}  // namespace

TEST_F(Crypt, RoundTripsAndSizes) {
  // The run of lengths meets each remainder modulo 3, and so each way an unpadded base64 text can
  // end.
  for (size_t n = 0; n <= 200; ++n) {
    std::string plain;
    // Stays within the printable range from space to '~', so no zero byte cuts the text short in
    // c_str().
    for (size_t i = 0; i < n; ++i) plain += char(' ' + (i * 7 + n) % 95);
    std::string e = enc(plain);
    ASSERT_EQ(e.rfind("!CRYPT!", 0), 0u);
    // The search starts at 7 because the '!' of the marker is not in the alphabet.
    EXPECT_EQ(e.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 7),
              std::string::npos);
    std::vector<char> buf(e.begin(), e.end());
    buf.push_back(0);
    ASSERT_EQ(dm_decryptString(buf.data()), 0) << n;
    EXPECT_EQ(std::string(buf.data()), plain);
  }
  EXPECT_NE(enc("same"), enc("same"));  // a fresh nonce each time

  std::string pw(40, 'p');
  char field[100];
  // 12 + 40 + 16 = 68 bytes become 91 characters, with the marker 98, so a 40-character password
  // fits a field of 100.
  int n = dm_encryptString(pw.c_str(), field, sizeof field);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 100);
  char small[20];
  int need = dm_encryptString(pw.c_str(), small, sizeof small);
  // A buffer that is too small yields the needed size as a negative number, terminator included:
  // -99 here. The next two calls pin the edge: 98 bytes fail, 99 succeed.
  EXPECT_EQ(need, -(n + 1));
  EXPECT_EQ(dm_encryptString(pw.c_str(), field, n), -(n + 1));
  EXPECT_EQ(dm_encryptString(pw.c_str(), field, n + 1), n);
  // Null arguments give 0, which a caller can tell from both a length and a needed size.
  EXPECT_EQ(dm_encryptString(nullptr, field, sizeof field), 0);
  EXPECT_EQ(dm_encryptString("x", nullptr, 10), 0);
  EXPECT_EQ(dm_decryptString(nullptr), -1);
  char plain[] = "not marked";
  // Text without the marker is no error, yet the buffer is emptied, so an unencrypted value is not
  // passed on as a password.
  EXPECT_EQ(dm_decryptString(plain), 0);
  EXPECT_STREQ(plain, "");
}

TEST_F(Crypt, TamperingAndKeys) {
  std::string e = enc("secret password");
  // Characters 8 and 20 lie in the nonce, the last one in the tag. The 43 bytes here leave just
  // two tag bits in that last character, so a change from 'A' to 'B' touches only spare bits, and
  // the decoder has to refuse that too.
  for (size_t pos : {size_t(8), size_t(20), e.size() - 1}) {
    std::string t = e;
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    EXPECT_NE(dm_decryptString(buf.data()), 0) << pos;
    EXPECT_STREQ(buf.data(), "");
  }
  // No content, content shorter than a nonce, and characters outside the alphabet.
  for (const char* bad : {"!CRYPT!", "!CRYPT!abc", "!CRYPT!@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"}) {
    std::vector<char> buf(bad, bad + strlen(bad) + 1);
    EXPECT_NE(dm_decryptString(buf.data()), 0) << bad;
    EXPECT_STREQ(buf.data(), "");
  }
  // Another key cannot read it; without a key nothing is made or read.
  std::string other = dir.file("other.key");
  ASSERT_EQ(dm_createCryptKeyFile(other.c_str()), 0);
  EXPECT_EQ(dm_createCryptKeyFile(other.c_str()), -1);  // never overwritten
  struct stat st;
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loading replaces the key in use. The token in e was made with the first key, so its tag no
  // longer matches.
  ASSERT_EQ(dm_loadCryptKey(other.c_str()), 0);
  std::vector<char> buf(e.begin(), e.end());
  buf.push_back(0);
  EXPECT_NE(dm_decryptString(buf.data()), 0);
  EXPECT_STREQ(buf.data(), "");
  dm_clearCryptKey();
  char out[200] = "untouched";
  // Without a key the result is 0 and the output buffer is not written, not even with a
  // terminator.
  EXPECT_EQ(dm_encryptString("x", out, sizeof out), 0);
  EXPECT_STREQ(out, "untouched");
  std::vector<char> buf2(e.begin(), e.end());
  buf2.push_back(0);
  EXPECT_NE(dm_decryptString(buf2.data()), 0);
  EXPECT_STREQ(buf2.data(), "");
  // A key file others can read is refused, as is a malformed one.
  chmod(keyFile.c_str(), 0644);
  // The content is still the one SetUp loaded, so only the mode can explain the refusal.
  EXPECT_EQ(dm_loadCryptKey(keyFile.c_str()), -1);
  writeFile(other, "1234\n");
  EXPECT_EQ(dm_loadCryptKey(other.c_str()), -1);
  EXPECT_EQ(dm_loadCryptKey(dir.file("missing").c_str()), -1);
}

TEST_F(Crypt, PythonPeer) {
  if (runCommand("python3 -c 'import cryptography' 2>/dev/null") != 0)
    GTEST_FAIL() << "python3-cryptography missing (scripts/deps installs it)";
  // 40 characters but 42 bytes in UTF-8, since ü and ß take two each; lengths must be counted in
  // bytes.
  std::string ours = enc("Grüße, 40 characters of a password text!");
  std::string script = dir.file("peer.py");
  // The script cuts off the 7-character marker and restores the padding Python insists on: 70
  // bytes give 94 characters, and -94 % 4 adds two '='. No associated data is used, and the C++
  // side must match that.
  writeFile(script,
            "import base64, os, sys\n"
            "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
            "key = bytes.fromhex(sys.argv[1])\n"
            "def unb(s): return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))\n"
            "if sys.argv[2] == 'dec':\n"
            "    blob = unb(sys.argv[3][7:])\n"
            "    sys.stdout.write(AESGCM(key).decrypt(blob[:12], blob[12:], None).decode())\n"
            "else:\n"
            "    n = os.urandom(12)\n"
            "    ct = AESGCM(key).encrypt(n, sys.argv[3].encode(), None)\n"
            "    sys.stdout.write('!CRYPT!' + base64.urlsafe_b64encode(n + ct).decode().rstrip('='))\n");
  std::string out;
  ASSERT_EQ(runCommand("python3 " + shq(script) + " " + kTestKey + " dec " + shq(ours), &out), 0);
  EXPECT_EQ(out, "Grüße, 40 characters of a password text!");
  ASSERT_EQ(runCommand("python3 " + shq(script) + " " + kTestKey + " enc 'from the peer'", &out), 0);
  std::vector<char> buf(out.begin(), out.end());
  buf.push_back(0);
  ASSERT_EQ(dm_decryptString(buf.data()), 0) << out;
  EXPECT_STREQ(buf.data(), "from the peer");
}
