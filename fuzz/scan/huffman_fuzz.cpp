// Fuzz target: the decoder of compressed attachment objects, with and without
// an output buffer, and with a buffer smaller than the object claims.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvhuffman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  uint32_t produced = 0;
  KivoHuffman(data, static_cast<uint32_t>(size), nullptr, 0, &produced, 1);
  std::vector<uint8_t> out(produced + 1);
  KivoHuffman(data, static_cast<uint32_t>(size), out.data(), static_cast<uint32_t>(out.size()), &produced, 1);
  std::vector<uint8_t> small(16);
  KivoHuffman(data, static_cast<uint32_t>(size), small.data(), static_cast<uint32_t>(small.size()), &produced, 1);
  KivoHuffman(data, static_cast<uint32_t>(size), out.data(), static_cast<uint32_t>(out.size()), &produced, 0);
  return 0;
}
