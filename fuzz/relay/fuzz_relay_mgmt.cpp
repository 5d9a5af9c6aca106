// Fuzz target: mutated payloads of the entities' and hosts' notices and of
// the hosts' answers, fed to their handlers. The first byte picks the
// handler; the rest is the payload. The registry holds one registered host
// and one entity; whatever the input, the handlers must give a clear error
// or an answer, never read past the payload, and leave no slot checked out.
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
  std::filesystem::create_directories("fuzz_relay_mgmt.d");
  if (chdir("fuzz_relay_mgmt.d") != 0) return false;
  self_hostID = strdup("127.0.0.1:47100");
  _token_in self{};
  self.type = 1;
  self.magic = HXL_TOKEN_MAGIC;
  self.host_id = self_hostID;
  if (HXL_Token2Str(&self, &self_token_str) != 0) return false;
  // The host's answers are not awaited here: a request gives up at once.
  sys_default_timeout = 0;
  self_state = 1;
  return HXL_initMsgTable() == 0 && HXL_initSLqueue() == 0 && HXL_initRegistry() == 0 &&
         HXL_event_init(&hxl_hb_ptr) == 0 && HXL_event_init(&hxl_workhour_ptr) == 0 &&
         HXL_event_init(&en_hb_ptr) == 0;
}

void seed() {
  server_entry *s = server[0];
  if (!s->host_id) {
    HXL_setServerTexts(s, "10.0.0.1:80", "10.0.0.2:80");
    s->host_active = 1;
    s->entity_reg_num = 2;
  }
  entity_entry *e = entity[0];
  if (memcmp(e->guid, "FUZZENTITY000001", 16) != 0) {
    memcpy(e->guid, "FUZZENTITY000001", 16);
    HXL_setBindingTexts(e, 0, "10.0.0.1:80", "10.0.0.2:80");
    e->bind[0].reg_count = 2;
    e->host_num = 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setUp();
  if (!ready || size < 1 || size > 4096) return 0;
  seed();
  // Exactly the payload's bytes, as the connection thread hands them over.
  const size_t n = size > 1 ? size - 1 : 1;
  void *copy = vx_mp_malloc(static_cast<uint32_t>(n));
  if (!copy) return 0;
  memcpy(copy, size > 1 ? data + 1 : data, n);
  MsgbufDesc *req = nullptr, *reply = nullptr;
  if (NBX_attachMsgbufDesc(&req, copy, static_cast<uint32_t>(n)) != 0 || NBX_allocMsgbuf(&reply, 64) != 0) {
    vx_mp_free(copy);
    return 0;
  }
  if (size == 1) NBX_skipBuf(1, req);
  switch (data[0] % 16) {
    case 0: HXL_receiveEntityRegistrationNotify(0, req, reply); break;
    case 1: HXL_receiveEntityUnregistrationNotify(0, req, nullptr); break;
    case 2: HXL_receiveEntityLogonNotify(0, "010609000000000000", req, reply); break;
    case 3: HXL_receiveEntityLogoffNotify(0, "", req, reply); break;
    case 4: HXL_receiveEntityUnregistrationNotify(0, req, reply); break;
    case 5: HXL_receiveEntityHeartbeatSetting(0, req, reply); break;
    case 6: HXL_receiveEntitySlaveHostQuery(req, reply); break;
    case 7: HXL_receiveEntityRelogonNotify(0, req, reply); break;
    case 8: HXL_receiveEntityPurgedNotify(0, req, reply); break;
    case 9: HXL_receiveDMHeartbeatSetting(req, reply); break;
    case 10: HXL_receiveDMqueryEntityStatus(req, reply); break;
    case 11: HXL_FT_receive_state(req, reply); break;
    case 12: HXL_receiveSlaveHostQuery(req, reply); break;
    default: HXL_receiveAttachNotify(0, req, reply); break;
  }
  clearErrStack();
  for (uint16_t i = 0; i < HXL_serverCount(); ++i)
    if (server[i]->busy) __builtin_trap();  // a slot left checked out
  NBX_freeMsgbuf(req);
  NBX_freeMsgbuf(reply);
  return 0;
}
