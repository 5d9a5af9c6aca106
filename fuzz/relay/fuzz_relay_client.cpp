// Fuzz target: the bytes a daemon sends after the handshake, read by the
// client's receive thread over a socket pair. Whatever comes, nothing is
// read past a frame and the end of the stream leaves exactly one
// broken-connection notice.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

const char *kSelf = "01060900000700001234127.0.0.1:4000";
const char *kDaemon = "01060900000000000000127.0.0.1:4000";

void pretendConnected(int fd) {
  MR_Str2Token(kSelf, &self_token);
  MR_Str2Token(kDaemon, &hxl_token);
  MR_Token2Str(self_token, &self_token_str);
  MR_Token2Str(hxl_token, &hxl_token_str);
  sockfd = fd;
  connected_flag = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  signal(SIGPIPE, SIG_IGN);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  // Reaching the queue's functions sets the library up.
  brokenSocketHandler();
  pretendConnected(sv[1]);
  std::thread writer([&] {
    size_t off = 0;
    while (off < size) {
      const ssize_t n = ::send(sv[0], data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(sv[0], SHUT_WR);
  });
  std::thread drain([&] {
    char sink[4096];
    while (::read(sv[0], sink, sizeof sink) > 0) {
    }
  });
  SDK_receive_thr(reinterpret_cast<void *>(static_cast<intptr_t>(::dup(sv[1]))));
  writer.join();
  ::shutdown(sv[0], SHUT_RDWR);
  drain.join();
  ::close(sv[0]);
  int notices = 0;
  for (;;) {
    void *e = nullptr;
    HXL_setMsgQueueCmpFunc(nullptr, &SDKqueue);
    const int rc = HXL_getMsgQueue(&e, nullptr, nullptr, &SDKqueue);
    HXL_setMsgQueueCmpFunc(SDKqueue_cmpfunc, &SDKqueue);
    if (rc != 0) break;
    if (static_cast<SDK_queue_elem *>(e)->type == AP_CONNECTION_BROKEN_TO_HXL) ++notices;
    SDKqueue_dropobj(e);
  }
  SDKqueue_pv_r.cur_size = 0;
  if (notices != 1 || connected_flag != 0 || sockfd != 0) std::abort();
  clearErrStack();
  return 0;
}
