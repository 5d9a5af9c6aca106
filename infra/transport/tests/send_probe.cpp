// Records the sizes of the send calls made while a test asks for it, so a
// test can see how a body was cut into pieces; otherwise it only forwards.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "send_probe.h"

namespace {
std::atomic<bool> g_on{false};
std::mutex g_mu;
std::vector<size_t> g_sizes;
}  // namespace

void sendProbeStart() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sizes.clear();
  g_on = true;
}

std::vector<size_t> sendProbeStop() {
  g_on = false;
  std::lock_guard<std::mutex> lk(g_mu);
  return g_sizes;
}

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  using Fn = ssize_t (*)(int, const void*, size_t, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "send"));
  ssize_t r = real(fd, buf, len, flags);
  if (g_on && r > 0) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_sizes.push_back(size_t(r));
  }
  return r;
}
