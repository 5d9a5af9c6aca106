// Fuzz target: arbitrary text through the token parse and back.
#include <cstdint>
#include <cstring>
#include <string>

#include "hxl/hxl_token.h"
#include "nbx/vx_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  _token_in *t = nullptr;
  if (HXL_Str2Token(text.c_str(), &t) == 0) {
    char *s = nullptr;
    if (HXL_Token2Str(t, &s) == 0) {
      _token_in *again = nullptr;
      if (HXL_Str2Token(s, &again) == 0) HXL_freeToken(again);
      vx_mp_free(s);
    }
    HXL_freeToken(t);
  }
  return 0;
}
