// The installer's reader of the host program's refusal (two numbers and a
// text) over any bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "nbx_shared.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> copy(data, data + size);
  MsgbufDesc* d = nullptr;
  if (NBX_attachMsgbufDesc(&d, copy.empty() ? nullptr : copy.data(), uint32_t(copy.size())) != 0 || !d) return 0;
  std::string text;
  if (nbxs::readStopReply(d, text) == 0 && text.size() > size) __builtin_trap();
  void* addr = nullptr;
  uint32_t len = 0;
  NBX_detachMsgbufDesc(d, &addr, &len);
  return 0;
}
