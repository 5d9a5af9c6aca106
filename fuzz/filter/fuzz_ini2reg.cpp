// The ini text form of a settings tree into a tree, then the tree freed.
#include <cstddef>
#include <cstdint>

#include "fx/fx_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CFxIni ini(reinterpret_cast<const char*>(data), size);
  tagFxSRoot* root = fxCreateARoot();
  c_ini_2_reg::fill(root, ini);
  fxDeleteARoot(root);
  return 0;
}
