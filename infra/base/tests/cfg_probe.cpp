// Drives the store from its own process for the tests:
//   get KEY | set KEY VALUE | setmany PREFIX COUNT
// prints "rc=<code>" and, for a get, " value=<value>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nbx/nbx_config.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "get") == 0) {
    char buf[1025] = "";
    unsigned short len = sizeof buf;
    int rc = NBX_getCfgData(argv[2], buf, &len);
    std::printf("rc=%d value=%s\n", rc, buf);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "set") == 0) {
    std::printf("rc=%d\n", NBX_setCfgData(argv[2], argv[3]));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "setmany") == 0) {
    int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      std::string k = std::string(argv[2]) + std::to_string(i);
      int rc = NBX_setCfgData(k.c_str(), std::to_string(i).c_str());
      if (rc != 0) {
        std::printf("rc=%d\n", rc);
        return 1;
      }
    }
    std::printf("rc=0\n");
    return 0;
  }
  std::fprintf(stderr, "usage: get KEY | set KEY VALUE | setmany PREFIX COUNT\n");
  return 2;
}
