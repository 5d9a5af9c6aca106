// Token parser: first byte splits the input into separators and text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fx/fx_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t n = data[0] % 16;
  if (n + 1 > size) n = size - 1;
  std::string seps(reinterpret_cast<const char*>(data) + 1, n);
  // The text lives in a buffer of exactly its size.
  std::vector<char> text(data + 1 + n, data + size);
  CTokenParser p(text.data(), text.size(), seps.c_str(), data[0] & 0x10, data[0] & 0x20);
  cString t;
  size_t total = 0;
  for (bool ok = p.FindFirstToken(t); ok; ok = p.GetNextToken(t)) total += t.length();
  if (total > text.size()) __builtin_trap();
  p.GetSortedSeparator();
  p.ResetContent(text.data(), text.size(), true);
  while (p.GetOneUTF8(t)) {
  }
  return 0;
}
