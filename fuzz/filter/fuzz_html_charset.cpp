// The content-filter bridge's sniffing of an HTML part's charset over any
// bytes: a found name lies within the copy it made and ends in a zero byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int getHtmlCharset(const char* text, int length, const char** charset);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* found = nullptr;
  int length = size > 100000 ? 100000 : int(size);
  if (getHtmlCharset(reinterpret_cast<const char*>(data), length, &found) == 0) {
    if (!found) __builtin_trap();
    size_t n = std::strlen(found);
    if (n > 511) __builtin_trap();
  }
  return 0;
}
