// Fuzz target: mutated heartbeat acknowledgements (52), work-hour settings
// (304) and start-up acknowledgements (312) fed to their handlers against a
// seeded registry. The first byte picks the handler; the rest is the
// payload. Whatever the input: a clear error or a change, no read past the
// payload, no slot left checked out.
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_services.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"

namespace {

bool setUp() {
  std::filesystem::create_directories("fuzz_relay_hb.d");
  if (chdir("fuzz_relay_hb.d") != 0) return false;
  self_hostID = strdup("127.0.0.1:47200");
  _token_in self{};
  self.type = 1;
  self.magic = HXL_TOKEN_MAGIC;
  self.host_id = self_hostID;
  if (HXL_Token2Str(&self, &self_token_str) != 0) return false;
  sys_default_timeout = 0;  // the DM's answers are not awaited
  self_state = 1;
  return HXL_initMsgTable() == 0 && HXL_initSLqueue() == 0 && HXL_initRegistry() == 0 &&
         HXL_event_init(&hxl_hb_ptr) == 0 && HXL_event_init(&hxl_workhour_ptr) == 0 &&
         HXL_event_init(&en_hb_ptr) == 0;
}

void seed() {
  server_entry *s = server[0];
  if (!s->host_id) {
    HXL_setServerTexts(s, self_hostID, "10.0.0.2:80");
    s->host_active = 1;
    s->entity_reg_num = 1;
  }
  s->workhour_flag = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setUp();
  if (!ready || size < 1 || size > 4096) return 0;
  seed();
  const size_t n = size > 1 ? size - 1 : 1;
  void *copy = vx_mp_malloc(static_cast<uint32_t>(n));
  if (!copy) return 0;
  memcpy(copy, size > 1 ? data + 1 : data, n);
  MsgbufDesc *req = nullptr;
  if (NBX_attachMsgbufDesc(&req, copy, static_cast<uint32_t>(n)) != 0) {
    vx_mp_free(copy);
    return 0;
  }
  if (size == 1) NBX_skipBuf(1, req);
  switch (data[0] % 3) {
    case 0:
      HXL_receiveHeartbeatACK(req);
      NBX_freeMsgbuf(req);
      break;
    case 1:
      HXL_receiveStartupACK(req, self_hostID);
      NBX_freeMsgbuf(req);
      break;
    default:
      HXL_receiveWorkhourSetting(req);  // owns and frees the payload
      break;
  }
  clearErrStack();
  for (uint16_t i = 0; i < HXL_serverCount(); ++i)
    if (server[i]->busy) __builtin_trap();  // a slot left checked out
  return 0;
}
