// The decoder of compressed attachment objects.
#include <gtest/gtest.h>

#include <random>

#include "huffman_encode.h"
#include "kvhuffman.h"

namespace {
// Checks KivoHuffman on hand-made objects and on the output of huffmanObject, and exchange_bytes
// on a small array. The helper puts the same layout together from raw parts, so a test can hand in
// a tree or length that the encoder would not produce. In these tests 0 stands for a complete
// decode, 1 for a rejected header or tree and 2 for a length that the bits do not fulfil.
std::vector<uint8_t> object(uint32_t length, std::vector<int16_t> tree, std::vector<uint8_t> bits) {
  std::vector<uint8_t> o;
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(length >> (8 * i)));
  uint16_t n = static_cast<uint16_t>(tree.size() * 2);
  o.push_back(static_cast<uint8_t>(n));
  o.push_back(static_cast<uint8_t>(n >> 8));
  for (int16_t v : tree) {
    o.push_back(static_cast<uint8_t>(v & 0xFF));
    o.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  o.insert(o.end(), bits.begin(), bits.end());
  return o;
}
}  // namespace

TEST(Huffman, SingleNodeTree) {
  // One node: bit 1 leads to 65, 'A', and bit 0 to the end code. 0x80 is 10000000, so the first
  // bit gives 'A', the second ends the data and six bits are left over.
  auto o = object(1, {65, 256}, {0x80});
  uint8_t out[4] = {0};
  uint32_t produced = 99;
  EXPECT_EQ(KivoHuffman(o.data(), static_cast<uint32_t>(o.size()), out, sizeof out, &produced, 1), 0);
  EXPECT_EQ(produced, 1u);
  EXPECT_EQ(out[0], 'A');
  // The header promises 2 bytes, but the end code comes after one.
  auto two = object(2, {65, 256}, {0x80});
  EXPECT_EQ(KivoHuffman(two.data(), static_cast<uint32_t>(two.size()), out, sizeof out, &produced, 1), 2);
  // Counting only, with no output buffer.
  EXPECT_EQ(KivoHuffman(o.data(), static_cast<uint32_t>(o.size()), nullptr, 0, &produced, 1), 0);
  EXPECT_EQ(produced, 1u);
  // Bits after the end code are ignored.
  auto tail = object(1, {65, 256}, {0x80, 0xFF, 0xFF});
  EXPECT_EQ(KivoHuffman(tail.data(), static_cast<uint32_t>(tail.size()), out, sizeof out, &produced, 1), 0);
  EXPECT_EQ(produced, 1u);
}

TEST(Huffman, InvalidHeadersAndTrees) {
  uint8_t out[16];
  uint32_t produced = 5;
  auto zero = object(0, {}, {});
  EXPECT_EQ(KivoHuffman(zero.data(), static_cast<uint32_t>(zero.size()), out, sizeof out, &produced, 1), 1);
  EXPECT_EQ(produced, 0u);
  // One byte short of the header, which takes 4 bytes of length and 2 of tree size.
  uint8_t shortObj[5] = {1, 0, 0, 0, 4};
  EXPECT_EQ(KivoHuffman(shortObj, sizeof shortObj, out, sizeof out, &produced, 1), 1);
  auto bad = object(1, {300, 256}, {0x80});
  EXPECT_EQ(KivoHuffman(bad.data(), static_cast<uint32_t>(bad.size()), out, sizeof out, &produced, 1), 1);
  auto dangling = object(1, {-5, 256}, {0x80});  // node 5 does not exist
  EXPECT_EQ(KivoHuffman(dangling.data(), static_cast<uint32_t>(dangling.size()), out, sizeof out, &produced, 1), 1);
  auto longTree = object(1, {65, 256}, {});
  // Overwrites the tree size, low byte first: 4 * 256 + 5 = 1029, although only four tree bytes
  // follow.
  longTree[4] = 0x05;
  longTree[5] = 0x04;  // N = 1029
  EXPECT_EQ(KivoHuffman(longTree.data(), static_cast<uint32_t>(longTree.size()), out, sizeof out, &produced, 1), 1);
}

TEST(Huffman, OutputBeyondTheBufferIsRefused) {
  std::string text(5000, 'q');
  auto o = kvtest::huffmanObject(text);
  std::vector<uint8_t> small(100, 0xEE);
  uint32_t produced = 0;
  // The buffer is 64 bytes; the 36 bytes behind it must stay untouched.
  EXPECT_NE(KivoHuffman(o.data(), static_cast<uint32_t>(o.size()), small.data(), 64, &produced, 1), 0);
  for (size_t i = 64; i < small.size(); ++i) ASSERT_EQ(small[i], 0xEE) << i;
}

TEST(Huffman, RoundTripsOfEncodedData) {
  std::mt19937 rng(7);
  std::vector<std::string> samples = {"", "a", "hello, world", std::string(100000, 'z')};
  std::string rnd;
  for (int i = 0; i < 200000; ++i) rnd += static_cast<char>(rng() % 256);
  samples.push_back(rnd);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "the quick brown fox " + std::to_string(i % 97);
  samples.push_back(text);
  for (const std::string& s : samples) {
    auto o = kvtest::huffmanObject(s);
    // The extra byte keeps the buffer from being empty for the sample "".
    std::vector<uint8_t> out(s.size() + 1);
    uint32_t produced = 0;
    ASSERT_EQ(KivoHuffman(o.data(), static_cast<uint32_t>(o.size()), out.data(), static_cast<uint32_t>(out.size()),
                          &produced, 1),
              0)
        << s.size();
    ASSERT_EQ(produced, s.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + produced), s);
  }
}

TEST(Huffman, ByteOrderHelper) {
  uint8_t b[4] = {1, 2, 3, 4};
  exchange_bytes(b, 4, 1);
  EXPECT_EQ(b[0], 1);
  exchange_bytes(b, 4, 0);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(b[3], 1);
  // The array is now 4, 3, 2, 1; swapping two bytes makes it 3, 4, 2, 1, and the length 3 after it
  // leaves the first byte alone.
  exchange_bytes(b, 2, 0);
  EXPECT_EQ(b[0], 3);
  exchange_bytes(b, 3, 0);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(kvHostLittleEndian(), 1);
}
