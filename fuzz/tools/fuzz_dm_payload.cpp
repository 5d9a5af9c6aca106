// The DM server's request payload readers over random bytes: the first byte
// picks the request, the rest is its payload.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dmlite/dm_payload.h"
#include "nbx/nbx_msgbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // A copy of exactly the payload, so that a read past it is a read past the allocation.
  std::vector<unsigned char> body(data + 1, data + size);
  MsgbufDesc* b = nullptr;
  if (NBX_attachMsgbufDesc(&b, body.data(), static_cast<uint32_t>(body.size())) != 0) return 0;
  switch (data[0] % 6) {
    case 0: {
      DmAttachRequest r;
      if (dm_readAttach(b, &r) && (std::strlen(r.name) > 41 || std::strlen(r.id) > 32 || std::strlen(r.password) > 100))
        __builtin_trap();
      break;
    }
    case 1:
    case 2: {
      char name[42];
      if (dm_readName(b, name) && std::strlen(name) > 41) __builtin_trap();
      break;
    }
    case 3: {
      char token[513];
      if (dm_readDeadToken(b, token) && std::strlen(token) > 512) __builtin_trap();
      break;
    }
    case 4: {
      DmCredentials c;
      char name[42];
      if (dm_readCredentials(b, &c)) dm_readName(b, name);
      break;
    }
    default: {
      DmDebugRequest r;
      dm_readDebugSwitch(b, &r);
    }
  }
  void* addr = nullptr;
  uint32_t len = 0;
  NBX_detachMsgbufDesc(b, &addr, &len);
  return 0;
}
