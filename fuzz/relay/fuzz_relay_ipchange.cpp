// Fuzz target: the host-id derivation over mutated host ids and address
// lists. The first byte is the number of addresses (at most 32), followed by
// that many 4-byte addresses; the rest is the host id.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "hxl/hxl_mgmt.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t n = data[0] % 33;
  if (size < 1 + 4 * n) return 0;
  uint32_t list[32];
  std::memcpy(list, data + 1, 4 * n);
  const std::string id(reinterpret_cast<const char *>(data + 1 + 4 * n), size - 1 - 4 * n);
  char *out = nullptr;
  int changed = -1;
  if (HXL_deriveHostID(id.c_str(), list, static_cast<uint16_t>(n), &out, &changed) == 0 && out) {
    // Only address parts change: the text before the address list stays.
    const size_t sign = std::string(id.c_str()).find_last_of(">~&*");
    if (sign != std::string::npos && std::strncmp(out, id.c_str(), sign + 1) != 0) __builtin_trap();
    vx_mp_free(out);
  }
  clearErrStack();
  return 0;
}
