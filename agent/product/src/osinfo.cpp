// Facts about the host for the status and virus logs.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "entproduct.h"

namespace {

template <size_t N>
void putWide(wchar_t (&dst)[N], const char *src, size_t maxIn) {
  std::string s(src ? src : "");
  if (s.size() > maxIn) s.resize(maxIn);
  size_t n = mbstowcs(dst, s.c_str(), N - 1);
  if (n == static_cast<size_t>(-1)) {
    // Not in the locale's charset: byte for byte.
    n = 0;
    for (; n < s.size() && n < N - 1; n++) dst[n] = static_cast<unsigned char>(s[n]);
  }
  dst[n < N ? n : N - 1] = 0;
}

const char *timezoneFile() {
  const char *p = secure_getenv("KIVO_TIMEZONE_FILE");
  return p && *p ? p : "/etc/TIMEZONE";
}

int languageCode(const char *lang) {
  struct Row {
    const char *prefix;
    const char *letters;
    int country;
  };
  static const Row rows[] = {
      {"en_CA", "en", 124}, {"en_GB", "en", 826}, {"en_US", "en", 840}, {"es_ES", "es", 724},
      {"es_MX", "es", 484}, {"de_DE", "de", 276}, {"fr_FR", "fr", 250}, {"fr_CA", "fr", 124},
      {"it_IT", "it", 380}, {"ja_JP", "ja", 392}, {"ko_KR", "ko", 410}, {"zh_TW", "zs", 158},
      {"zh_CN", "zs", 156},
  };
  if (!lang || !*lang) return 0;
  int languageOnly = 0;
  for (const Row &r : rows) {
    if (strncasecmp(lang, r.prefix, strlen(r.prefix)) == 0)
      return (r.letters[0] << 24) | (r.letters[1] << 16) | r.country;
    if (!languageOnly && strncasecmp(lang, r.prefix, 2) == 0) languageOnly = (r.letters[0] << 24) | (r.letters[1] << 16);
  }
  return languageOnly;
}

}  // namespace

extern "C" int GetOperatingSystemInfo(OperatingSystemInfo *info, int mask) {
  if (!info) return -101;
  int result = 0;
  if (mask & 0x03) {
    struct utsname u;
    if (uname(&u) == 0) {
      putWide(info->osName, u.sysname, 255);
      putWide(info->osVersion, u.release, 127);
      info->osServicePack[0] = 0;
    } else {
      result = errno;
    }
  }
  if (mask & 0x04) {
    char lang[11] = "";
    std::string value;
    if (getConfigValue(timezoneFile(), "LANG", lang, sizeof lang) == 0) {
      value = lang;
      if (!value.empty() && value.front() == '"') value.erase(0, 1);
      if (!value.empty() && value.back() == '"') value.pop_back();
    } else if (const char *env = getenv("LANG")) {
      value = env;
    }
    info->language = languageCode(value.c_str());
  }
  if (mask & 0x10) {
    char host[257];
    if (gethostname(host, 256) != 0) {
      result = errno;
    } else {
      host[256] = 0;
      struct addrinfo hints {};
      hints.ai_flags = AI_CANONNAME;
      struct addrinfo *res = nullptr;
      int g = getaddrinfo(host, nullptr, &hints, &res);
      std::string official = g == 0 && res && res->ai_canonname ? res->ai_canonname : "";
      if (res) freeaddrinfo(res);
      if (!official.empty()) {
        size_t dot = official.find('.');
        putWide(info->hostName, official.substr(0, dot).c_str(), 255);
        putWide(info->domainName, dot == std::string::npos ? "" : official.substr(dot + 1).c_str(), 1023);
      } else {
        // Not resolvable: the name as the kernel has it, split the same way.
        std::string h = host;
        size_t dot = h.find('.');
        putWide(info->hostName, h.substr(0, dot).c_str(), 255);
        if (dot != std::string::npos) putWide(info->domainName, h.substr(dot + 1).c_str(), 1023);
        result = g;
      }
    }
  }
  if (mask & 0x60) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string ips, macs;
    std::vector<std::string> seen;
    if (s >= 0) {
      char buf[1024];
      struct ifconf ifc {};
      ifc.ifc_len = sizeof buf;
      ifc.ifc_buf = buf;
      if (ioctl(s, SIOCGIFCONF, &ifc) == 0) {
        int n = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
        for (int i = 0; i < n; i++) {
          struct ifreq *r = &ifc.ifc_req[i];
          if (strncmp(r->ifr_name, "lo", 2) == 0 || r->ifr_addr.sa_family != AF_INET) continue;
          if (mask & 0x20) {
            char a[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&r->ifr_addr)->sin_addr, a, sizeof a);
            ips += std::string(a) + ";";
          }
          if (mask & 0x40) {
            // The interface's own hardware address: the host keeps no ARP
            // entry for its own addresses.
            struct ifreq hw {};
            memcpy(hw.ifr_name, r->ifr_name, IFNAMSIZ);
            if (ioctl(s, SIOCGIFHWADDR, &hw) == 0) {
              const unsigned char *m = reinterpret_cast<const unsigned char *>(hw.ifr_hwaddr.sa_data);
              char t[24];
              snprintf(t, sizeof t, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
              bool dup = false;
              for (const std::string &x : seen) dup = dup || x == t;
              if (!dup) {
                seen.push_back(t);
                macs += std::string(t) + ";";
              }
            }
          }
        }
      }
      close(s);
    }
    if (!ips.empty()) ips.pop_back();
    if (!macs.empty()) macs.pop_back();
    if (mask & 0x20) putWide(info->ipAddresses, ips.c_str(), 1023);
    if (mask & 0x40) putWide(info->macAddresses, macs.c_str(), 1023);
  }
  return result;
}

namespace {
const wchar_t *orNull(const wchar_t *s) { return s && *s ? s : nullptr; }
}  // namespace

extern "C" const wchar_t *GetOSName(OperatingSystemInfo *i) { return i ? orNull(i->osName) : nullptr; }
extern "C" const wchar_t *GetOSVersion(OperatingSystemInfo *i) { return i ? orNull(i->osVersion) : nullptr; }
extern "C" const wchar_t *GetOSServicePack(OperatingSystemInfo *i) { return i ? orNull(i->osServicePack) : nullptr; }
extern "C" const wchar_t *GetHostName(OperatingSystemInfo *i) { return i ? orNull(i->hostName) : nullptr; }
extern "C" const wchar_t *GetDomainName(OperatingSystemInfo *i) { return i ? orNull(i->domainName) : nullptr; }
extern "C" const wchar_t *GetIPAddressesList(OperatingSystemInfo *i) { return i ? orNull(i->ipAddresses) : nullptr; }
extern "C" const wchar_t *GetMACAddressesList(OperatingSystemInfo *i) { return i ? orNull(i->macAddresses) : nullptr; }
