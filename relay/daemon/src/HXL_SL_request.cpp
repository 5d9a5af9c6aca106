// The daemon's own requests to local clients and other daemons wait for
// their replies in SLqueue. Each outstanding request is registered here
// (requesting thread, request time, destination host) so that only a reply
// some request waits for, from the host it asked, enters the queue.
#include <pthread.h>
#include <string.h>

#include <string>
#include <vector>

#include "hxl/hxl_sl_request.h"
#include "hxl/hxl_token.h"

namespace {

struct Outstanding {
  int32_t thread_id;
  uint32_t request_time;
  std::string host;
};

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
std::vector<Outstanding> *g_out = nullptr;  // never freed: threads use it to the end

}  // namespace

extern "C" {

int HXL_SL_registerRequest(int32_t thread_id, uint32_t request_time, const char *destHost) {
  pthread_mutex_lock(&g_mu);
  if (!g_out) g_out = new std::vector<Outstanding>();
  g_out->push_back(Outstanding{thread_id, request_time, destHost ? destHost : ""});
  pthread_mutex_unlock(&g_mu);
  return 0;
}

void HXL_SL_withdrawRequest(int32_t thread_id, uint32_t request_time) {
  pthread_mutex_lock(&g_mu);
  if (g_out)
    for (size_t i = 0; i < g_out->size(); i++)
      if ((*g_out)[i].thread_id == thread_id && (*g_out)[i].request_time == request_time) {
        g_out->erase(g_out->begin() + static_cast<long>(i));
        break;
      }
  pthread_mutex_unlock(&g_mu);
}

int HXL_SL_replyExpected(int32_t thread_id, uint32_t request_time, const char *srcHost) {
  int ok = 0;
  pthread_mutex_lock(&g_mu);
  if (g_out && srcHost)
    for (const Outstanding &o : *g_out)
      if (o.thread_id == thread_id && o.request_time == request_time) {
        ok = HXL_strcasecmp(o.host.c_str(), srcHost) == 0 ? 1 : 0;
        break;
      }
  pthread_mutex_unlock(&g_mu);
  return ok;
}

}  // extern "C"
