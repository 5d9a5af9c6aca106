// Fuzz target: the host-id derivation over mutated host ids and address
// lists, and the same bytes as the payload of a host-id change (308) and of
// an address refresh (53). For the derivation the first byte is the number
// of addresses (at most 32), followed by that many 4-byte addresses; the
// rest is the host id.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_services.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"

namespace {

bool ready() {
  static const bool ok = [] {
    static char own[] = "10.0.0.1:9";
    self_hostID = own;
    sys_default_timeout = 1;
    return HXL_initMsgTable() == 0 && HXL_initRegistry() == 0;
  }();
  return ok;
}

// The handler on the bytes; a failure must leave the slot as it was and
// answer -1.
void handle(uint16_t type, const uint8_t *data, size_t size) {
  HXL_clearServerEntry(server[0]);
  if (HXL_setServerTexts(server[0], "old:1", nullptr) != 0) __builtin_trap();
  MsgbufDesc *req = nullptr, *reply = nullptr;
  if (NBX_allocMsgbuf(&req, static_cast<uint32_t>(size)) != 0 || NBX_allocMsgbuf(&reply, 16) != 0) return;
  if (size) NBX_putBufStringL(data, static_cast<uint32_t>(size), req);
  NBX_resetMsgbufDesc(req);
  const int rc = HXL_receiveIPChangedEvent(type, req, reply);
  NBX_resetMsgbufDesc(reply);
  int32_t result = 0;
  if (NBX_getBufInt4(&result, reply) != 0) __builtin_trap();
  if (rc != 0 && (result != -1 || std::strcmp(server[0]->host_id, "old:1") != 0)) __builtin_trap();
  NBX_freeMsgbuf(req);
  NBX_freeMsgbuf(reply);
  clearErrStack();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096 || !ready()) return 0;
  handle(308, data, size);
  handle(53, data, size);
  const size_t n = data[0] % 33;
  if (size < 1 + 4 * n) return 0;
  uint32_t list[32];
  std::memcpy(list, data + 1, 4 * n);
  const std::string id(reinterpret_cast<const char *>(data + 1 + 4 * n), size - 1 - 4 * n);
  char *out = nullptr;
  int changed = -1;
  if (HXL_deriveHostID(id.c_str(), list, static_cast<uint16_t>(n), &out, &changed) == 0 && out) {
    // Only address parts change: the text before the address list stays.
    const size_t sign = std::string(id.c_str()).find_last_of(">~&*");
    if (sign != std::string::npos && std::strncmp(out, id.c_str(), sign + 1) != 0) __builtin_trap();
    vx_mp_free(out);
  }
  clearErrStack();
  return 0;
}
