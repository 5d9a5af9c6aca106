// The scan-option text import, then the imported policy asked for its
// filters and written out again when it can be.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fx/fx_error.h"
#include "fxh/scan_option.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CScanOption opt(true);
  try {
    if (!opt.ImportScanOptionString(text.c_str())) return 0;
  } catch (const CFxError&) {
    return 0;
  }
  uint32_t kind;
  for (uint32_t i = 0; i < 30; ++i) {
    opt.GetFilterByIndex(i);
    opt.GetFilterUtf8NameByIndex(i, &kind);
  }
  tagFxUuidStruc* ids = nullptr;
  opt.GetUuidArray(&ids);
  delete[] ids;
  return 0;
}
