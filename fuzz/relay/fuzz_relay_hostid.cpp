// Fuzz target: arbitrary text through every host-id parse and check.
#include <cstdint>
#include <string>

#include "hxl/hxl_parser.h"
#include "nbx/vx_mem.h"

namespace {
// Accepts null, for a part that a successful parse left unset.
void drop(char *p) {
  if (p) vx_mp_free(p);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  // The parsers see the text only up to its first zero byte.
  const char *t = text.c_str();
  HXL_isHostID(t);
  HXL_isOutboundPath(t);
  HXL_isArticulationPoint(t);
  HXL_isIPDN(t);
  char *a = nullptr, *b = nullptr, *c = nullptr, sign = 0;
  // The parts are freed only after a return of 0: a and b still hold freed pointers from earlier
  // parses when a later one fails.
  if (HXL_parseCompoundHost(t, &a, &b) == 0) {
    drop(a);
    drop(b);
  }
  if (HXL_parseProxyHost(t, &a, &b, &c, &sign) == 0) {
    drop(a);
    drop(b);
    drop(c);
  }
  if (HXL_parseNextHop(t, &a, &b) == 0) {
    drop(a);
    drop(b);
  }
  if (HXL_parseOutboundPath(t, &a, &b) == 0) {
    drop(a);
    drop(b);
  }
  if (HXL_parseArticulationPoint(t, &a, &b) == 0) {
    drop(a);
    drop(b);
  }
  // The last two calls take a writable buffer, so they work on a copy; of their results only a is
  // freed.
  std::string copy = text;
  char *rest = nullptr;
  if (HXL_parseHostID(copy.data(), &a, &rest) == 0) drop(a);
  char *next = nullptr;
  HXL_extractToken(copy.data(), ".>|", &next);
  return 0;
}
