// Fuzz target: a data command's payload as it arrives from the management
// server. The first byte picks the reader (the data id alone or the whole
// set-data request); the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../agent/main/src/en_message_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool whole = data[0] & 1;
  // Exactly the payload, so a read past it is a read past the allocation.
  std::vector<uint8_t> keep(data + 1, data + size);
  if (keep.empty()) return 0;
  MsgbufDesc *m = nullptr;
  if (NBX_attachMsgbufDesc(&m, keep.data(), static_cast<uint32_t>(keep.size())) != 0) return 0;
  std::string id, xml;
  if (whole) {
    uint32_t len = 0;
    OS::CAutoPtr<unsigned char> blob;
    if (EN_CopyBlobFromMsgBuf(m, id, xml, len, blob) == 0 && blob.get() && len > keep.size()) abort();
  } else {
    EN_CopyDataIDFromMsgBuf(m, id);
  }
  if (id.size() > keep.size()) abort();
  void *addr = nullptr;
  uint32_t n = 0;
  NBX_detachMsgbufDesc(m, &addr, &n);
  return 0;
}
