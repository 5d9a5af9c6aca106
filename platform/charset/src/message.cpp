// Charset detection for the content-filter bridge: the best match of ICU's
// detector, or none.
#include <unicode/ucsdet.h>

#include <cstring>

#define MSG_EXPORT extern "C" __attribute__((visibility("default")))

typedef int (*VxMsgDetector)(const char* text, long length, const char* contentType, const char** charset);

// Sets *charset to the name of the text's most likely charset (valid until
// the thread's next call), or leaves it null. 1 when a name was found.
MSG_EXPORT int VxMsg_CharsetDetector(const char* text, long length, const char* contentType, const char** charset) {
  if (!charset) return 0;
  *charset = nullptr;
  if (!text || length <= 0 || length > 0x7fffffff) return 0;
  thread_local char name[64];
  UErrorCode err = U_ZERO_ERROR;
  UCharsetDetector* det = ucsdet_open(&err);
  if (U_FAILURE(err)) return 0;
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
  ucsdet_close(det);
  return found;
}

// The loader's entry point: hands out the detector through the slot given.
MSG_EXPORT int MainEntryPoint(void* slot) {
  if (slot) *static_cast<VxMsgDetector*>(slot) = VxMsg_CharsetDetector;
  return 0;
}
