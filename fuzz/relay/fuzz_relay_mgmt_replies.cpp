// Fuzz target: mutated host answers (202, 204, 311) to the daemon's own
// registration, unregistration and presence requests. An in-process DM on a
// socket pair answers every request with the input as payload; an entity then
// registers, unregisters and purges through the daemon's own host id.
// Whatever the answers: a clear error or a result, no read past the payload,
// no slot left checked out.
#include <arpa/inet.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"

namespace {

int g_dm = -1;  // the DM's end of the pair
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
std::string g_answer;
std::string g_dmToken;

bool readAll(int fd, void *p, size_t n) {
  char *c = static_cast<char *>(p);
  while (n) {
    const ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void put16(std::string &s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

// Answers every request frame with the current input as payload.
void *dmThread(void *) {
  for (;;) {
    uint32_t n = 0;
    if (!readAll(g_dm, &n, 4)) return nullptr;
    std::string body(ntohl(n), '\0');
    if (!readAll(g_dm, &body[0], body.size())) return nullptr;
    const size_t hl = (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]);
    if (hl + 4 + 14 > body.size()) continue;
    const char *dest = body.c_str() + 4;
    const char *src = dest + strlen(dest) + 1;
    const uint16_t sec = (static_cast<uint8_t>(body[hl - 4]) << 8) | static_cast<uint8_t>(body[hl - 3]);
    const uint16_t kind = (static_cast<uint8_t>(body[hl - 2]) << 8) | static_cast<uint8_t>(body[hl - 1]);
    const uint16_t type = (static_cast<uint8_t>(body[hl]) << 8) | static_cast<uint8_t>(body[hl + 1]);
    if (kind != 0) continue;
    const uint16_t rtype = type == 201 ? 202 : type == 203 ? 204 : type == 237 ? 311 : type == 59 ? 60 : 0;
    if (!rtype) continue;
    std::string h;
    put16(h, 0);
    put16(h, 1);
    h += std::string(src) + '\0' + g_dmToken + '\0';
    put16(h, 0);
    put16(h, sec);
    put16(h, 1);
    h[0] = static_cast<char>(h.size() >> 8);
    h[1] = static_cast<char>(h.size());
    put16(h, rtype);
    put16(h, 1);
    h += body.substr(hl + 4, 14);
    pthread_mutex_lock(&g_mu);
    h += g_answer;
    pthread_mutex_unlock(&g_mu);
    const uint32_t len = htonl(static_cast<uint32_t>(h.size()));
    std::string f(reinterpret_cast<const char *>(&len), 4);
    f += h;
    if (::send(g_dm, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return nullptr;
  }
}

bool setUp() {
  std::filesystem::create_directories("fuzz_relay_mgmt_replies.d");
  if (chdir("fuzz_relay_mgmt_replies.d") != 0) return false;
  self_hostID = strdup("127.0.0.1:47300");
  _token_in self{};
  self.type = 1;
  self.magic = HXL_TOKEN_MAGIC;
  self.host_id = self_hostID;
  if (HXL_Token2Str(&self, &self_token_str) != 0) return false;
  sys_default_timeout = 1;
  self_state = 1;
  if (HXL_initMsgTable() != 0 || HXL_initSLqueue() != 0 || HXL_initRegistry() != 0 ||
      HXL_event_init(&hxl_hb_ptr) != 0 || HXL_event_init(&hxl_workhour_ptr) != 0 || HXL_event_init(&en_hb_ptr) != 0)
    return false;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  g_dm = sv[1];
  _token_in t{};
  t.type = 1;
  t.magic = HXL_TOKEN_MAGIC;
  t.id = -1;
  t.pid = -1;
  t.host_id = self_hostID;
  char *text = nullptr;
  if (HXL_Token2Str(&t, &text) != 0) return false;
  g_dmToken = text;
  vx_mp_free(text);
  _token_in *own = nullptr;
  HXL_getDMToken(self_hostID, &own);
  pthread_mutex_lock(&sockfd_list_mutex);
  HXL_addLocalConn(sv[0], 0, own);
  pthread_mutex_unlock(&sockfd_list_mutex);
  DM_sockfd = sv[0];
  pthread_t a, b;
  return HXL_thread_create(conn_handling_thr, reinterpret_cast<void *>(static_cast<intptr_t>(sv[0])), &a) == 0 &&
         HXL_thread_create(dmThread, nullptr, &b) == 0;
}

int call(int (*fn)(int, MsgbufDesc *, MsgbufDesc *), const std::string &req) {
  void *copy = vx_mp_malloc(static_cast<uint32_t>(req.size()));
  memcpy(copy, req.data(), req.size());
  MsgbufDesc *in = nullptr, *out = nullptr;
  NBX_attachMsgbufDesc(&in, copy, static_cast<uint32_t>(req.size()));
  NBX_allocMsgbuf(&out, 64);
  const int rc = fn(0, in, out);
  NBX_freeMsgbuf(in);
  NBX_freeMsgbuf(out);
  clearErrStack();
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setUp();
  if (!ready || size > 512) return 0;
  pthread_mutex_lock(&g_mu);
  g_answer.assign(reinterpret_cast<const char *>(data), size);
  pthread_mutex_unlock(&g_mu);
  const std::string req = std::string("FUZZREPLIES00001") + self_hostID + '\0';
  const std::string reg = std::string("FUZZREPLIES00001") + "tok" + '\0' + self_hostID + '\0';
  call(HXL_receiveEntityRegistrationNotify, reg);
  call(HXL_receiveEntityPurgedNotify, req);
  call(HXL_receiveEntityRegistrationNotify, reg);
  call(HXL_receiveEntityUnregistrationNotify, req);
  for (uint16_t i = 0; i < HXL_serverCount(); ++i)
    if (server[i]->busy) __builtin_trap();  // a slot left checked out
  return 0;
}
