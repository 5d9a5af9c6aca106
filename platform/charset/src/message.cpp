// Charset detection for the content-filter bridge: the best match of ICU's
// detector, or none.
#include <unicode/ucsdet.h>

#include <cstdint>
#include <cstring>

#define MSG_EXPORT extern "C" __attribute__((visibility("default")))

typedef int (*VxMsgDetector)(const char* text, long length, const char* contentType, const char** charset);

namespace {
// No byte of 0x80 or more and no ESC (0x1B), eight bytes at a time.
bool sevenBitPlain(const char* text, size_t n) {
  const uint64_t high = 0x8080808080808080ull, ones = 0x0101010101010101ull, esc = 0x1B1B1B1B1B1B1B1Bull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, text + i, 8);
    uint64_t x = v ^ esc;  // a zero byte where v holds ESC
    if ((v & high) || ((x - ones) & ~x & high)) return false;
  }
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || c == 0x1B) return false;
  }
  return true;
}
}  // namespace

// Sets *charset to the name of the text's most likely charset (valid until
// the thread's next call), or leaves it null (also for 7-bit text without
// escape sequences). 1 when a name was found.
MSG_EXPORT int VxMsg_CharsetDetector(const char* text, long length, const char* contentType, const char** charset) {
  if (!charset) return 0;
  *charset = nullptr;
  if (!text || length <= 0 || length > 0x7fffffff) return 0;
  // Seven-bit text without escape sequences reads the same in every charset
  // the detector could name: nothing to detect (and the statistics are slow).
  if (sevenBitPlain(text, size_t(length))) return 0;
  thread_local char name[64];
  // Opening a detector makes all its recognisers: once per thread.
  struct Detector {
    UCharsetDetector* det = nullptr;
    ~Detector() {
      if (det) ucsdet_close(det);
    }
  };
  thread_local Detector d;
  UErrorCode err = U_ZERO_ERROR;
  if (!d.det) {
    d.det = ucsdet_open(&err);
    if (U_FAILURE(err)) {
      d.det = nullptr;
      return 0;
    }
  }
  UCharsetDetector* det = d.det;
  ucsdet_setText(det, text, int32_t(length), &err);
  // Markup tags would only mislead the statistics of a plain part.
  ucsdet_enableInputFilter(det, contentType && std::strstr(contentType, "html") != nullptr);
  const UCharsetMatch* m = U_SUCCESS(err) ? ucsdet_detect(det, &err) : nullptr;
  const char* n = m && U_SUCCESS(err) ? ucsdet_getName(m, &err) : nullptr;
  int found = 0;
  if (n && U_SUCCESS(err) && std::strlen(n) < sizeof name) {
    std::strcpy(name, n);
    *charset = name;
    found = 1;
  }
  // The detector keeps no pointer into the text past the next setText.
  return found;
}

// The loader's entry point: hands out the detector through the slot given.
MSG_EXPORT int MainEntryPoint(void* slot) {
  if (slot) *static_cast<VxMsgDetector*>(slot) = VxMsg_CharsetDetector;
  return 0;
}
