// The set-up tools' parsers of outside input: the first byte picks the
// proxy value, the firewall value, the address list (against a fixed local
// list) or the key download's reply (read into a file that is removed).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entsetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    // A password field "@-" reads standard input: never wait on it here.
    return std::freopen("/dev/null", "r", stdin) != nullptr;
  }();
  (void)once;
  if (size < 1) return 0;
  const int pick = data[0] % 4;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick) {
    case 0: {
      _ProxyInfo p;
      if (splitOptionToProxyInfo(text.c_str(), &p) == 0) {
        if (strnlen(p.host, sizeof p.host) == sizeof p.host || strnlen(p.user, sizeof p.user) == sizeof p.user ||
            p.port == 0 || (p.type != 0 && p.type != 2))
          std::abort();
      }
      break;
    }
    case 1: {
      _ConnectInfo c;
      if (splitOptionToConnectInfo(text.c_str(), &c) == 0 && (c.port == 0 || strnlen(c.host, sizeof c.host) == sizeof c.host))
        std::abort();
      break;
    }
    case 2: {
      _IPAddrList local{}, chosen{};
      for (unsigned i = 0; i < 64; ++i) local.addr[local.count++] = htonl(0x0a000001u + i);
      std::string t = text;
      if (checkIPAddrList(&local, t.data(), &chosen) == 0 && (chosen.count == 0 || chosen.count > 64)) std::abort();
      break;
    }
    default: {
      char path[] = "/tmp/fuzzkeyXXXXXX";
      int fd = mkstemp(path);
      if (fd < 0) return 0;
      close(fd);
      readKeyReply(text.data(), text.size(), path);
      unlink(path);
      break;
    }
  }
  return 0;
}
