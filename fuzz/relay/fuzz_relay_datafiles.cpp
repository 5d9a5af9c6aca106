// Fuzz target: the start-up reading of the registry's data files. The first
// byte picks the server or the entity file; the rest is the file.
#include <cstdint>
#include <cstddef>

#include "hxl/hxl_services.h"
#include "nbx/nbx_errtrace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = HXL_initRegistry() == 0;
  if (!ready || size < 1 || size > (1u << 20)) return 0;
  if (data[0] & 1) HXL_readEntityImage(data + 1, size - 1);
  else HXL_readServerImage(data + 1, size - 1);
  clearErrStack();
  return 0;
}
