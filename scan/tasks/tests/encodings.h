// Encoders of the mail tests: files as a mail program writes them into a
// mail's text.
#pragma once

#include <string>

namespace enc {

// Base64 in lines of width, joined by sep (no separator after the last).
inline std::string base64(const std::string& data, size_t width = 76, const std::string& sep = "\r\n", bool pad = true) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    s += a[(v >> 18) & 63];
    s += a[(v >> 12) & 63];
    // The test is on the position, not on the byte, so a real zero byte still encodes as A and
    // only bytes past the end become =. Four bytes of data give eight characters, the last two of
    // them =.
    s += i + 1 < data.size() ? a[(v >> 6) & 63] : '=';
    s += i + 2 < data.size() ? a[v & 63] : '=';
  }
  // Dropped before the split into lines, so the padding takes no room in them: 58 bytes give lines
  // of 76 and 2 characters instead of 76 and 4.
  if (!pad)
    while (!s.empty() && s.back() == '=') s.pop_back();
  std::string out;
  // The width must not be zero, or the loop never advances. Empty data gives an empty string
  // without a separator.
  for (size_t i = 0; i < s.size(); i += width) out += (i ? sep : "") + s.substr(i, width);
  return out;
}

// The lines of a uuencoded block after its "begin" line, to its "end".
inline std::string uuLines(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 45) {
    std::string chunk = data.substr(i, 45);
    // The count is of data bytes, not characters, which lets a decoder drop the zero fill of the
    // last group. 46 bytes give a line starting with M (32 + 45) and one starting with ! (32 + 1)
    // that still carries four characters.
    out.push_back(static_cast<char>(32 + chunk.size()));
    for (size_t j = 0; j < chunk.size(); j += 3) {
      unsigned char a = chunk[j], b = j + 1 < chunk.size() ? chunk[j + 1] : 0, c = j + 2 < chunk.size() ? chunk[j + 2] : 0;
      unsigned v[4] = {static_cast<unsigned>(a >> 2), static_cast<unsigned>(((a & 3) << 4) | (b >> 4)),
                       static_cast<unsigned>(((b & 15) << 2) | (c >> 6)), static_cast<unsigned>(c & 63)};
      // Zero is written as a backquote because 32 + 0 would be a blank, which is easily lost at
      // the end of a mail line.
      for (unsigned x : v) out.push_back(x ? static_cast<char>(32 + x) : '`');
    }
    out += "\r\n";
  }
  return out + "`\r\nend\r\n";
}

// BinHex 4.0 of a data fork and a resource fork (no run-length runs in the test files).
inline std::string binhex(const std::string& name, const std::string& data, const std::string& rsrc = "") {
  auto crc = [](const std::string& b) {
    unsigned c = 0;
    for (unsigned char ch : b) {
      for (int i = 0; i < 8; ++i) {
        bool top = c & 0x8000;
        c = ((c << 1) | ((ch >> (7 - i)) & 1)) & 0xFFFF;
        if (top) c ^= 0x1021;
      }
    }
    // The data bits enter at the low end, so sixteen zero bits must follow to push the last of
    // them through the polynomial. An empty fork gives two zero bytes.
    for (int k = 0; k < 16; ++k) {
      bool top = c & 0x8000;
      c = (c << 1) & 0xFFFF;
      if (top) c ^= 0x1021;
    }
    return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
  };
  auto be32 = [](size_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  };
  // The length of the name goes into a single byte, so a name has to stay below 256 bytes.
  std::string header = std::string(1, static_cast<char>(name.size())) + name + std::string(1, '\0') + "BINA" +
                       "????" + std::string(2, '\0') + be32(data.size()) + be32(rsrc.size());
  std::string raw = header + crc(header) + data + crc(data) + rsrc + crc(rsrc);
  static const char a[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string enc;
  for (size_t i = 0; i < raw.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    size_t n = raw.size() - i;
    if (n > 1) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(raw[i + 2]);
    enc += a[(v >> 18) & 63];
    enc += a[(v >> 12) & 63];
    // A short last group is not padded: one byte left gives two characters, two give three, and
    // the closing colon marks the end.
    if (n > 1) enc += a[(v >> 6) & 63];
    if (n > 2) enc += a[v & 63];
  }
  std::string text = ":" + enc + ":";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\r\n";
  return "(This file must be converted with BinHex 4.0)\r\n\r\n" + out;
}

}  // namespace enc
