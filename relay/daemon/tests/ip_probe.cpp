// Test tool: prints getIPAddr and HXL_getIPList(MAX) of this host's
// interfaces, with any warning the list wrote to the warning log.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "hxl/hxl_global.h"

int main(int argc, char **argv) {
  const int max = argc > 1 ? std::atoi(argv[1]) : 2;
  SockFD = ::socket(AF_INET, SOCK_DGRAM, 0);
  HXL_openWarningLog("HXL_warning.log");
  const uint32_t first = getIPAddr();
  uint32_t list[32];
  uint16_t count = 0;
  const int r = HXL_getIPList(static_cast<uint16_t>(max), list, &count);
  HXL_closeWarningLog();
  in_addr a;
  a.s_addr = first;
  std::printf("first %s\nresult %d count %d\n", first ? inet_ntoa(a) : "0", r, count);
  for (int i = 0; i < count; ++i) {
    a.s_addr = list[i];
    std::printf("addr %s\n", inet_ntoa(a));
  }
  return 0;
}
