// What the test peers (fake_dm, mgmt_peer) share: their options, the
// script of scripted results, and the connection to the daemon of NBX.cfg.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "hxlclient/hxl_client.h"
#include "nbx/nbx_config.h"

namespace peer {

struct Options {
  const char *trace = nullptr;
  const char *script = nullptr;
  const char *recv = nullptr;
};

// "--trace FILE" (needed), "--script FILE", and "--recv DIR" where the peer
// takes it; false (usage printed) otherwise.
inline bool parseOptions(int argc, char **argv, const char *name, bool withRecv, Options *o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--trace") == 0) o->trace = argv[i + 1];
    else if (strcmp(argv[i], "--script") == 0) o->script = argv[i + 1];
    else if (withRecv && strcmp(argv[i], "--recv") == 0) o->recv = argv[i + 1];
  }
  if (o->trace) return true;
  fprintf(stderr, "usage: %s --trace FILE [--script FILE]%s\n", name, withRecv ? " [--recv DIR]" : "");
  return false;
}

// Script lines "TYPE CODE [options]": each line's type, code and remaining
// words go to `take`; lines without both numbers are skipped.
inline void loadScript(const char *path, const std::function<void(int, int32_t, std::istringstream &)> &take) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    int type = 0;
    int32_t code = 0;
    if (w >> type >> code) take(type, code, w);
  }
}

// The own token's text, read under the lock the library replaces it under
// (a broken connection frees it in the receive thread).
inline std::string selfToken() {
  HXL_mutex_lock(&self_token_mutex);
  std::string s = self_token_str ? self_token_str : "-";
  HXL_mutex_unlock(&self_token_mutex);
  return s;
}

// Connects to the daemon of the InnerPort in NBX.cfg. A peer that stands
// for a process of this host (hostLevels) caps its security levels at the
// host's MaxSecurity, as the daemon and the entities do, so its replies
// carry the levels they expect; one that stands for another host's program
// keeps the levels it is given.
inline int connectDaemon(bool hostLevels) {
  char buf[64] = "";
  unsigned short len = sizeof buf;
  if (NBX_getCfgData("InnerPort", buf, &len) != 0) buf[0] = 0;
  const int rc = MR_connect("localhost", static_cast<uint16_t>(atoi(buf)));
  if (rc != 0 || !hostLevels) return rc;
  char sec[64] = "";
  len = sizeof sec;
  if (NBX_getCfgData("MaxSecurity", sec, &len) == 0 && sec[0] >= '0' && sec[0] <= '5' && sec[1] == 0)
    MR_setMaxSecurityLevel(static_cast<uint16_t>(sec[0] - '0'));
  return 0;
}

}  // namespace peer
