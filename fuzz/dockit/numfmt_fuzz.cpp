// Fuzz target: arbitrary format codes, values and code pages through the
// number-format renderer. Input: 8 bytes of double, 1 byte code-page choice,
// 1 byte flags, then the format code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dxsheet/numfmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 10) return 0;
  double v;
  std::memcpy(&v, data, sizeof v);
  static const int32_t pages[] = {932, 936, 949, 950, 1252};
  const int32_t cp = pages[data[8] % 5];
  const uint32_t flags = (data[9] & 1) ? DXSHEET_DOCFLAG_BOF4 : 0;
  std::string fmt(reinterpret_cast<const char *>(data + 10), size - 10);
  char out[DXSHEET_FORMAT_OUT_MAX];
  FormatString(fmt.c_str(), out, v, flags, cp);
  if (std::memchr(out, 0, sizeof out) == nullptr) __builtin_trap();
  return 0;
}
