// The fuzz input as a received message payload, for the agent's readers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nbx/nbx_msgbuf.h"

namespace agentfuzz {

// As received: the buffer is exactly the payload (kept, with a trailing
// zero, in keep while the descriptor is in use).
inline MsgbufDesc *received(const uint8_t *data, size_t size, std::vector<uint8_t> &keep) {
  keep.assign(data, data + size);
  keep.push_back(0);
  MsgbufDesc *m = nullptr;
  if (NBX_attachMsgbufDesc(&m, keep.data(), static_cast<uint32_t>(size ? size : 1)) != 0) return nullptr;
  return m;
}

// Lets go of the descriptor; the bytes stay keep's.
inline void detach(MsgbufDesc *m) {
  void *addr = nullptr;
  uint32_t len = 0;
  if (m) NBX_detachMsgbufDesc(m, &addr, &len);
}

}  // namespace agentfuzz
