// An engine library that lacks most entry points, for the binding tests.
#include <cstdint>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int QRInit(int32_t, const char*, int32_t, uint32_t* h) {
  *h = 7;
  return 0;
}
extern "C" __attribute__((visibility("default"))) int QRQuit(uint32_t) { return 0; }
