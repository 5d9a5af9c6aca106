// Test peer for the installer's and the service tool's stop request: holds
// the host's management-server role and answers NBX_STOP_REQUEST.
//   nbx_stop_peer TRACE stop|refuse [TEXT]
// stop: the right UpgradeAuthStr ends the relay daemon (HXL_Process_ID) and
// the peer; a wrong one, or refuse, gets NBX_STOP_REPLY with TEXT.
// TRACE gets "ready", then "481 <auth> <job>" per request.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_config.h"
#include "nbx/vx_mem.h"

namespace {

std::string cfg(const char* key) {
  char buf[1024] = {};
  unsigned short len = sizeof buf;
  if (NBX_getCfgData(key, buf, &len) != 0) return "";
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  FILE* trace = fopen(argv[1], "a");
  if (!trace) return 2;
  const bool stop = strcmp(argv[2], "stop") == 0;
  const std::string text = argc > 3 ? argv[3] : "stop refused";
  if (MR_connect("localhost", static_cast<uint16_t>(atoi(cfg("InnerPort").c_str()))) != 0) return 1;
  int32_t result = -1;
  if (NBX_PL_declarePL(&result) != 0 || result != 0) return 1;
  fprintf(trace, "ready\n");
  fflush(trace);
  for (;;) {
    uint16_t type = 0, ver = 0, sec = 0;
    MsgbufDesc* b = nullptr;
    _token_in* src = nullptr;
    _vx_handle_in* h = nullptr;
    int rc = MR_receive(-1, &type, &ver, &b, &src, &sec, &h);
    if (rc == NBX_ERR_CONNECTION_BROKEN) return 0;
    if (rc != 0) continue;
    if (type == 481 && h) {
      char* auth = nullptr;
      int32_t job = -1;
      NBX_getBufString(&auth, b);
      NBX_getBufInt4(&job, b);
      const std::string a = auth ? auth : "";
      vx_mp_free(auth);
      fprintf(trace, "481 %s %d\n", a.c_str(), job);
      fflush(trace);
      if (stop && !a.empty() && a == cfg("UpgradeAuthStr")) {
        long pid = atol(cfg("HXL_Process_ID").c_str());
        if (pid > 0) kill(pid_t(pid), SIGKILL);
        return 0;
      }
      MsgbufDesc* r = nullptr;
      NBX_allocMsgbuf(&r, NBX_MSGBUF_DEFAULT_SIZE);
      NBX_putBufInt4(1, r);
      NBX_putBufInt4(2, r);
      NBX_putBufString(stop ? "wrong UpgradeAuthStr" : text.c_str(), r);
      MR_reply(h, 482, 1, r, 1, 2);
      NBX_freeMsgbuf(r);
    }
    if (src) MR_freeToken(src);
    if (b) NBX_freeMsgbuf(b);
  }
}
