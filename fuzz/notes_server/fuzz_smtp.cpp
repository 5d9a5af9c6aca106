// The inbound SMTP conversation over arbitrary client bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "domsim_server_smtp_proto.h"

// Each input gets a new protocol object, so no session state carries over. The callback accepts
// every message and only counts its size and recipients.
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
  // start may equal in.size() after a final line end, so the empty rest can still be handled as a
  // last line.
  while (start <= in.size() && !proto.closed()) {
    size_t next = 0;
    // in_data() is asked again for every line, because the line before may have switched between
    // commands and message text.
    size_t end = domsim_srv::line_end(in, start, proto.in_data(), &next);
    bool last = end == std::string::npos;
    if (last) end = in.size();
    std::string reply = proto.on_line(in.substr(start, end - start));
    // Every reply is one or more lines that start with a 3-digit code.
    if (!reply.empty() && (reply.size() < 3 || reply[0] < '2' || reply[0] > '5')) __builtin_trap();
    if (last) break;
    start = next;
  }
  return stored > (1u << 30) ? 1 : 0;
}
