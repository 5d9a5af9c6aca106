// Response headers and chunk-size lines from a server: the completeness test,
// the parser (twice, as a second response of one exchange) and the size reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zepl/zepl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string buf(reinterpret_cast<const char*>(data), size);
  CheckHeader(buf.data(), int(buf.size()));
  static ZEPL_HTTP_STATE st;
  static char copy[4096];
  HTTP_Init(&st);
  st.header_copy = copy;
  st.via_proxy = size & 1;
  std::string work = buf;
  Check_HTTP_Response(work.data(), int(work.size()), &st);
  work = buf;
  Check_HTTP_Response(work.data(), int(work.size()), &st);
  char line[1100];
  size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
  std::memcpy(line, data, n);
  line[n] = 0;
  GetChunkedSize(line);
  FromHttpTime(line);
  return 0;
}
