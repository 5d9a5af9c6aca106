// INI parser over arbitrary text, then every lookup of what it stored.
#include <cstddef>
#include <cstdint>

#include "fx/fx_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CFxIni ini(reinterpret_cast<const char*>(data), size);
  size_t n = 0;
  for (const auto& sec : ini.table())
    for (const auto& it : sec.second) n += ini.read_str(sec.first.c_str(), it.first.c_str(), "") != nullptr;
  return n == size_t(-1);
}
