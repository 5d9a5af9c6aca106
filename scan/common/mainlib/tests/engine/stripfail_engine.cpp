// An engine in front of the stand-in engine whose macro-strip instance finds
// no pattern: every other call goes to the real engine behind it.
#include <dlfcn.h>

#include <cstring>

#include "qore.h"

namespace {
QRHANDLE stripHandle = 0;
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" QR_API int QRInit(int32_t reserved, const char* name, int32_t flags, QRHANDLE* handle) {
  int r = next<int (*)(int32_t, const char*, int32_t, QRHANDLE*)>("QRInit")(reserved, name, flags, handle);
  if (r == 0 && name && std::strcmp(name, "KIVO_STRIP") == 0) stripHandle = *handle;
  return r;
}

extern "C" QR_API int QRReadVirusPattern(QRHANDLE handle, int32_t source, const char* baseName, int32_t flags) {
  if (handle == stripHandle && stripHandle != 0) return QR_ERR_NO_PATTERN;
  return next<int (*)(QRHANDLE, int32_t, const char*, int32_t)>("QRReadVirusPattern")(handle, source, baseName,
                                                                                      flags);
}
