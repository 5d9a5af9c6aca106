// GUID text forms: parse, and when accepted, print and parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fx/dm_guid.h"

// Text that parses must print and parse back to the same 16 bytes; rejected text ends the case, so
// g is not read then.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tagVX_GUID g, h;
  if (dm_transStringToGuid(&g, text.c_str()) == 1) {
    // 36 characters of the dashed form plus the closing zero.
    char buf[37];
    if (dm_transGuidToString(&g, buf, sizeof buf) != 1) std::abort();
    if (dm_transStringToGuid(&h, buf) != 1 || std::memcmp(&g, &h, 16) != 0) std::abort();
    int type;
    unsigned char hw[6];
    dm_parseGuid(&g, &type, hw, nullptr, nullptr, nullptr, nullptr);
  }
  return 0;
}
