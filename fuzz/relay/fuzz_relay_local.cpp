// Fuzz target: a local client's byte stream (frames, local headers, sync
// handles, payloads) read by the daemon's connection thread, with whatever
// it executes, queues or dispatches. The first byte says who the client is:
// bit 0 a version-2 client (pid 4242) rather than version 1, bit 1 the
// declared DM, bit 2 the declared management-server client, bit 3 a remote
// connection. The client's socket is always descriptor 900, so seeds can
// carry its token.
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hxl/hxl_global.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "hxl/hxl_token.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

constexpr int kClientFd = 900;
std::string workDir;

void removeWorkDir() {
  if (workDir.empty()) return;
  nftw(
      workDir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

bool setUp() {
  const char *tmp = std::getenv("TMPDIR");
  std::string tpl = std::string(tmp && *tmp ? tmp : ".") + "/fuzzlocal.XXXXXX";
  if (!mkdtemp(tpl.data())) return false;
  workDir = tpl;
  std::atexit(removeWorkDir);
  FILE *f = std::fopen((workDir + "/NBX.cfg").c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "InnerPort=41999\nHostID=127.0.0.1:45001\nDebugLogPath=%s\n", workDir.c_str());
  std::fclose(f);
  setenv("NBX_CFG_PATH", workDir.c_str(), 1);
  setenv("NBX_CFG_HINT_FILE", (workDir + "/hint").c_str(), 1);
  self_hostID = strdup("127.0.0.1:45001");
  _token_in *own = nullptr;
  if (HXL_getHXLToken(self_hostID, &own) != 0) return false;
  char *text = nullptr;
  HXL_Token2Str(own, &text);
  HXL_freeToken(own);
  self_token_str = strdup(text);
  vx_mp_free(text);
  return HXL_initSLqueue() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setUp();
  if (!ready || size < 1 || size > (32u << 10)) return 0;
  const uint8_t who = data[0];
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  if (dup2(sv[1], kClientFd) != kClientFd) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  close(sv[1]);
  // Answers stay unread until the end: room for all of them.
  int big = 1 << 20;
  setsockopt(kClientFd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t off = 1;
  while (off < size) {
    const ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);

  _token_in *tok = nullptr;
  if (who & 1) {
    tok = static_cast<_token_in *>(vx_mp_malloc(sizeof(_token_in)));
    tok->type = 1;
    tok->magic = HXL_TOKEN_MAGIC;
    tok->id = kClientFd;
    tok->pid = 4242;
    tok->host_id = strdup(self_hostID);
  }
  pthread_mutex_lock(&sockfd_list_mutex);
  const int added = HXL_addLocalConn(kClientFd, (who & 8) ? 1 : 0, tok);
  pthread_mutex_unlock(&sockfd_list_mutex);
  if (added != 0) {
    if (tok) HXL_freeToken(tok);
    close(kClientFd);
    close(sv[0]);
    clearErrStack();
    return 0;
  }
  if (who & 2) DM_sockfd = kClientFd;
  if (who & 4) PL_sockfd = kClientFd;
  // Runs until the stream ends, then removes the record and closes the socket.
  conn_handling_thr(reinterpret_cast<void *>(static_cast<intptr_t>(kClientFd)));
  DM_sockfd = PL_sockfd = 0;
  close(sv[0]);
  clearErrStack();
  return 0;
}
