// Converters: the first line names the charset, the rest is converted both ways.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fx/fx_charset.h"

// Splits the input into a charset name and a body, then tries the body through toUTF8 in three
// modes, sending each accepted result back through fromUTF8. Detection and lower-casing get the
// raw body, whatever the name was.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const void* nl = std::memchr(p, '\n', size);
  // Without a newline the name takes up to 16 bytes: 20 bytes split into 16 and 4, while 10 bytes
  // leave the body empty.
  size_t n = nl ? size_t(static_cast<const char*>(nl) - p) : (size < 16 ? size : 16);
  std::string name(p, n);
  std::string body(p + (nl ? n + 1 : n), size - (nl ? n + 1 : n));
  int conv, tok;
  CUtf8Converter::IfNeedToConvert(name.c_str(), conv, tok);
  CUtf8Converter c(name.c_str());
  cString out;
  for (int mode : {0, 1, 2}) {
    if (c.toUTF8(body.data(), body.size(), out, mode)) {
      cString back(out);
      c.fromUTF8(back);
    }
  }
  fx_kanji_AutoDetect(body.data(), body.size());
  cString low;
  fx_utf8_lower(body.data(), body.size(), low);
  return 0;
}
