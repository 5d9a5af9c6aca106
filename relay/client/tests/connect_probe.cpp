// Connects through the client library and reports the client state, one
// "key=value" line each, for the connection tests to read.
//   hxlc_connect HOST|- PORT [twice|break]
// twice: a second MR_connect on the same process; break: waits for the
// daemon to go away (the test kills it), reports the reset state, then
// connects again to PORT2 given on standard input.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "hxlclient/hxl_client.h"

namespace {

int load(const int &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

// Read under the locks the library changes them under: the receive thread
// may be resetting the state right now.
void state(const char *tag, int rc) {
  const int fd = load(sockfd);
  HXL_mutex_lock(&global_var_mutex);
  HXL_mutex_lock(&hxl_token_mutex);
  HXL_mutex_lock(&self_token_mutex);
  printf("%s rc=%d sockfd=%d connected=%d pid=%d self=%s hxl=%s guid=", tag, rc, fd, load(connected_flag),
         static_cast<int>(getpid()), self_token_str ? self_token_str : "-", hxl_token_str ? hxl_token_str : "-");
  HXL_mutex_unlock(&self_token_mutex);
  HXL_mutex_unlock(&hxl_token_mutex);
  for (int i = 0; i < 16; ++i) printf("%02x", hxl_guid[i]);
  printf(" selfguid=");
  for (int i = 0; i < 16; ++i) printf("%02x", self_guid[i]);
  int empty = 1;
  for (auto &h : magnt_host) {
    HXL_mutex_lock(&h.mutex);
    if (h.main_host || h.logged_on || !h.main_active || h.standby_active || h.workhour_flag != 1) empty = 0;
    HXL_mutex_unlock(&h.mutex);
  }
  int nodelay = 0;
  socklen_t n = sizeof nodelay;
  if (fd <= 0 || getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &n) != 0) nodelay = -1;
  printf(" flags=%d%d%d hb=%d/%d hosts=%d empty=%d nodelay=%d\n", load(dm_flag), load(pl_flag), load(sc_flag), hb_mode,
         hb_interval, magnt_host_count, empty, nodelay < 0 ? -1 : nodelay ? 1 : 0);
  HXL_mutex_unlock(&global_var_mutex);
  fflush(stdout);
}

// Number of broken-connection notices in the client queue.
int notices() {
  HXL_timed_pv_rv_lock(&SDKqueue_pv_r, 5);
  int n = 0;
  for (HXL_msg_node *p = SDKqueue.head; p; p = p->next)
    if (static_cast<SDK_queue_elem *>(p->element)->type == AP_CONNECTION_BROKEN_TO_HXL) ++n;
  HXL_timed_pv_rv2_unlock(&SDKqueue_pv_r, 0);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const char *host = strcmp(argv[1], "-") == 0 ? nullptr : argv[1];
  const auto port = static_cast<uint16_t>(atoi(argv[2]));
  const std::string mode = argc > 3 ? argv[3] : "";
  state("first", MR_connect(host, port));
  if (mode == "twice") state("second", MR_connect(host, port));
  if (mode == "break") {
    for (int i = 0; i < 1000 && load(connected_flag) == 1; ++i) usleep(10000);
    usleep(200000);
    printf("notices=%d\n", notices());
    state("broken", 0);
    std::string line;
    if (std::getline(std::cin, line)) {
      state("again", MR_connect(host, static_cast<uint16_t>(atoi(line.c_str()))));
      printf("notices=%d\n", notices());
      fflush(stdout);
    }
  }
  return 0;
}
