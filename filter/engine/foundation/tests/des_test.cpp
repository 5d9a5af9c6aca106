/*
 * Compares the DES file routine and the MD5 functions with published values and with command-line
 * tools. An encrypted file is one lead byte, the data length modulo 8, followed by 8-byte ECB
 * blocks, the last one filled up with zeros. Decryption uses the lead byte to cut that filling off
 * again, and refuses files whose size or lead byte cannot be right. MD5 is driven through Init,
 * any number of Update calls and Final, in that order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "fx/dm_md5.h"
#include "fx/fx_des.h"
#include "test_util.h"

namespace {
// The openssl command below spells out the same key in hex, so the two must be changed together.
const unsigned char kKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
}

TEST(Des, KnownBlockAndOpensslPeer) {
  TempDir dir;
  std::string in = dir.file("in"), out = dir.file("out"), back = dir.file("back");
  // Exactly one block, so the output is 9 bytes and the lead byte is 0.
  writeFile(in, "Now is t");
  ASSERT_TRUE(fxDesEncrypt(in.c_str(), out.c_str(), kKey, false));
  std::string enc = readFile(out);
  ASSERT_EQ(enc.size(), 9u);
  EXPECT_EQ(enc[0], 0);
  EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(enc.data() + 1), 8), "3fa40e8a984d4815");

  bool peer = haveCommand("openssl");
  // A fixed seed makes a failing length repeatable.
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 17; ++n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += char(rng());
    writeFile(in, data);
    ASSERT_TRUE(fxDesEncrypt(in.c_str(), out.c_str(), kKey, false));
    enc = readFile(out);
    // Lengths round up to whole blocks: 9 bytes give 1 + 16 = 17 and a lead byte of 1, and no data
    // gives the lead byte alone.
    ASSERT_EQ(enc.size(), 1 + (n + 7) / 8 * 8) << n;
    EXPECT_EQ(size_t(enc[0]), n % 8);
    if (peer) {
      // With -nopad openssl takes whole blocks only, so the zeros are added here: seven for n = 9,
      // none for n = 8 thanks to the outer modulo.
      std::string padded = data + std::string((8 - n % 8) % 8, '\0');
      writeFile(dir.file("padded"), padded);
      std::string theirs;
      // OpenSSL 3 keeps single DES in its legacy provider, which has to be asked for. Error output
      // is captured so that a failure can show it.
      ASSERT_EQ(runCommand("openssl enc -des-ecb -nopad -K 0123456789abcdef -provider legacy -provider default -in " +
                               shq(dir.file("padded")) + " -out " + shq(dir.file("theirs")) + " 2>&1",
                           &theirs),
                0)
          << theirs;
      EXPECT_EQ(enc.substr(1), readFile(dir.file("theirs"))) << n;
    }
    ASSERT_TRUE(fxDesEncrypt(out.c_str(), back.c_str(), kKey, true));
    EXPECT_EQ(readFile(back), data) << n;
  }
}

TEST(Des, SpamRuleDatabaseOfTheStandInEngine) {
  // The environment must name the directory that holds the built database; without it the test
  // fails instead of being skipped.
  const char* bin = std::getenv("KIVO_BIN");
  ASSERT_NE(bin, nullptr);
  std::string db = std::string(bin) + "/VX_AntiSpam.1";
  ASSERT_EQ(access(db.c_str(), R_OK), 0) << db;
  TempDir dir;
  std::string zip = dir.file("spam.zip");
  const std::string key = QORE_SPAMDB_KEY;
  // The routine takes a bare pointer to 8 key bytes, so the length has to be checked before the
  // cast.
  ASSERT_EQ(key.size(), 8u);
  ASSERT_TRUE(fxDesEncrypt(db.c_str(), zip.c_str(), reinterpret_cast<const unsigned char*>(key.data()), true));
  if (!haveCommand("unzip")) GTEST_FAIL() << "unzip missing (scripts/deps installs it)";
  std::string out;
  // Testing the archive checks the CRC of its members, so a wrong key or a badly cut end would
  // show.
  EXPECT_EQ(runCommand("unzip -t " + shq(zip) + " 2>&1", &out), 0) << out;
  std::string member;
  EXPECT_EQ(runCommand("unzip -p " + shq(zip) + " antispam.list", &member), 0);
  // The list in the source tree is the reference: after an edit to it, the database must be built
  // again or this fails.
  EXPECT_EQ(member, readFile(std::string(FX_SRC_DIR) + "/platform/qore/patterns/antispam.list"));
}

TEST(Des, MalformedProtectedFiles) {
  TempDir dir;
  std::string in = dir.file("in"), out = dir.file("out");
  // In order: a lead byte of 9 where 7 is the most a remainder can be, 7 bytes that make no whole
  // block, 9 bytes that leave one over, and a file without even a lead byte. The explicit lengths
  // keep the zero byte in the string.
  struct Case {
    std::string bytes;
  } cases[] = {{std::string("\x09", 1) + std::string(8, 'a')},
               {std::string("\x03", 1) + std::string(7, 'a')},
               {std::string("\x00", 1) + std::string(9, 'a')},
               {""}};
  for (const Case& c : cases) {
    writeFile(in, c.bytes);
    EXPECT_FALSE(fxDesEncrypt(in.c_str(), out.c_str(), kKey, true)) << c.bytes.size();
    // A refused file must leave no output behind. This works as a check because nothing has
    // created the output before.
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  EXPECT_FALSE(fxDesEncrypt(dir.file("missing").c_str(), out.c_str(), kKey, true));
  writeFile(in, std::string("\x00", 1));  // no blocks at all: nothing to write
  EXPECT_TRUE(fxDesEncrypt(in.c_str(), out.c_str(), kKey, true));
  EXPECT_EQ(readFile(out), "");
  // The input is fine here; the output's directory does not exist.
  writeFile(in, "x");
  EXPECT_FALSE(fxDesEncrypt(in.c_str(), (dir.file("none") + "/out").c_str(), kKey, false));
}

TEST(Md5, Rfc1321VectorsAndLargeInput) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    DM_MD5_CTX ctx;
    dm_MD5_Init(&ctx);
    dm_MD5_Update(&ctx, c.text, strlen(c.text));
    unsigned char d[16];
    dm_MD5_Final(d, &ctx);
    EXPECT_EQ(hex(d, 16), c.digest) << c.text;
  }

  TempDir dir;
  std::string path = dir.file("big");
  std::string data(100u << 20, '\0');
  std::mt19937_64 rng(11);
  // Filled in words of 8 bytes; 100 MiB divides evenly, so no tail is left at zero.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  writeFile(path, data);
  DM_MD5_CTX ctx;
  dm_MD5_Init(&ctx);
  size_t pos = 0, step = 1;
  while (pos < data.size()) {
    size_t n = std::min(step, data.size() - pos);
    dm_MD5_Update(&ctx, data.data() + pos, n);
    pos += n;
    // The steps run 1, 8, 57, 400, 2801 and so on, so pieces end at varying places within MD5's
    // 64-byte blocks and the remainder has to be carried between calls. The + 1 keeps the step
    // from becoming 0, which would stop the loop from advancing.
    step = step * 7 % 100003 + 1;  // odd sizes, from 1 byte to ~100 KB
  }
  unsigned char d[16];
  dm_MD5_Final(d, &ctx);
  std::string theirs;
  ASSERT_EQ(runCommand("md5sum " + shq(path), &theirs), 0);
  // md5sum prints the 32 hex digits first and the file name after them.
  EXPECT_EQ(hex(d, 16), theirs.substr(0, 32));
}
