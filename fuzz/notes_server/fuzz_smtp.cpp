// The inbound SMTP conversation over arbitrary client bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "domsim_server_smtp_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t stored = 0;
  domsim_srv::SmtpProtocol proto("fuzz.example", 4096,
                                 [&](const std::string&, const std::vector<std::string>& rcpts, const std::string& d,
                                     std::string*) {
                                   stored += d.size() + rcpts.size();
                                   return true;
                                 });
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= in.size() && !proto.closed()) {
    size_t nl = in.find('\n', start);
    size_t end = nl == std::string::npos ? in.size() : nl;
    std::string line = in.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string reply = proto.on_line(line);
    // Every reply is one or more lines that start with a 3-digit code.
    if (!reply.empty() && (reply.size() < 3 || reply[0] < '2' || reply[0] > '5')) __builtin_trap();
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return stored > (1u << 30) ? 1 : 0;
}
