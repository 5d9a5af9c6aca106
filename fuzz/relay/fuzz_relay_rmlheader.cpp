// Fuzz target: arbitrary bytes as a received message through the reader's
// checks, the header parse and the forwarding rewrite.
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "hxl/hxl_global.h"
#include "hxl/hxl_rml.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  if (!self_hostID) {
    self_hostID = strdup("fuzz>me");
    getPostfix();
  }
  RMLHeader h{};
  uint32_t off = 0;
  if (checkRMLMessage(data, static_cast<uint32_t>(size), &h, &off) == 0) freeRMLHeaderTexts(&h);
  MsgbufDesc *d = nullptr;
  if (NBX_attachMsgbufDesc(&d, const_cast<uint8_t *>(data), static_cast<uint32_t>(size)) == 0) {
    uint32_t t, pl;
    uint16_t hl, r, ttl, tr, s;
    unsigned char cs[2];
    char *dest = nullptr, *src = nullptr;
    if (parseRMLHeader(d, &t, &hl, &pl, &r, &ttl, &tr, &s, cs, &dest, &src) == 0) {
      vx_mp_free(dest);
      vx_mp_free(src);
    }
    void *a;
    uint32_t l;
    NBX_detachMsgbufDesc(d, &a, &l);
  }
  void *buf = vx_mp_malloc(static_cast<uint32_t>(size));
  std::memcpy(buf, data, size);
  auto len = static_cast<uint32_t>(size);
  replaceRMLHeader(&buf, &len);
  vx_mp_free(buf);
  clearErrStack();
  return 0;
}
