// Fuzz target: the payloads of the daemon's notices about management hosts
// (work hours, filters, unreachable host, changed host ids) and of a
// logon answer, each to its reader, against one logged-on record. The first
// byte picks the reader. Nothing is read past a buffer; lists stay in place.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

char *text(const char *s) {
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(std::strlen(s) + 1)));
  std::strcpy(c, s);
  return c;
}

void oneRecord() {
  HXL_initSDK();
  _magnt_host_in &h = magnt_host[0];
  h.main_host = text("10.1.1.1:4000");
  h.standby_host = text("10.9.9.9:4000");
  h.certificate = text("C");
  h.logged_on = 1;
  h.ui2EmergencyMsgList[0] = 1501;
  h.ui2NormalMsgList[99] = 1600;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (!self_token) MR_Str2Token("01060900000700001234127.0.0.1:4000", &self_token);
  if (!self_token_str) MR_Token2Str(self_token, &self_token_str);
  oneRecord();
  void *copy = vx_mp_malloc(static_cast<uint32_t>(size));
  std::memcpy(copy, data + 1, size - 1);
  MsgbufDesc *b = nullptr, *reply = nullptr;
  if (NBX_attachMsgbufDesc(&b, copy, static_cast<uint32_t>(size - 1)) != 0) {
    vx_mp_free(copy);
    return 0;
  }
  NBX_allocMsgbuf(&reply, 16);
  switch (data[0] % 6) {
    case 0:
      HXL_receiveAGWorkhourSetting(b);
      break;
    case 1:
      HXL_receiveMsgFilterSetting(b, reply);
      break;
    case 2:
      HXL_receiveHostUnreachableNotify(b);  // takes the buffer
      b = nullptr;
      break;
    case 3:
      HXL_receiveHostIDChangedNotify(138, b, reply);
      break;
    case 4:
      HXL_receiveHostIDChangedNotify(308, b, reply);
      break;
    default: {
      uint16_t mode = 0, bounds[6];
      uint32_t interval = 0;
      HXL_EN_readLogonData(b, &magnt_host[0], "C", &mode, &interval, bounds);
      break;
    }
  }
  // A handler given a reply buffer answers with exactly one result.
  uint32_t n = 0;
  NBX_getBufLen(reply, &n);
  if ((data[0] % 6 == 1 || data[0] % 6 == 3 || data[0] % 6 == 4) && n != 4) std::abort();
  NBX_freeMsgbuf(reply);
  if (b) NBX_freeMsgbuf(b);
  // The own token keeps a host id a token can carry.
  if (!self_token || !self_token->host_id || std::strlen(self_token->host_id) > 254) std::abort();
  clearErrStack();
  return 0;
}
