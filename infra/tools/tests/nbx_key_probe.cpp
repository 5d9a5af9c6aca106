// Makes a server key file for the tests, through the store's own export:
//   nbx_key_probe OUT HOSTID GUID LEVEL PUBKEYFILE
#include <cstdio>

#include "nbx/nbx_seal.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: nbx_key_probe OUT HOSTID GUID LEVEL PUBKEYFILE\n");
    return 2;
  }
  int rc = NBX_exportServerE2EData(argv[2], argv[3], argv[5], argv[4], argv[1]);
  std::printf("rc=%d\n", rc);
  return rc == 0 ? 0 : 1;
}
