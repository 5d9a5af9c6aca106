#include "fx/dm_guid.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::mutex g_mu;
bool g_haveId = false;
unsigned char g_id[6];
std::string g_idFile = FX_HWID_FILE;
bool g_useInterfaces = true;

bool allZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The address of the first (by name) non-loopback interface with one.
bool interfaceAddress(unsigned char out[6]) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::string best;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6 || allZero(ll->sll_addr, 6)) continue;
    if (best.empty() || best > a->ifa_name) {
      best = a->ifa_name;
      std::memcpy(out, ll->sll_addr, 6);
    }
  }
  freeifaddrs(list);
  return !best.empty();
}

bool parseId(const char* text, unsigned char out[6]) {
  for (int i = 0; i < 6; ++i) {
    unsigned v;
    if (!std::isxdigit(static_cast<unsigned char>(text[2 * i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[2 * i + 1])) || std::sscanf(text + 2 * i, "%2x", &v) != 1)
      return false;
    out[i] = static_cast<unsigned char>(v);
  }
  return !allZero(out, 6);
}

bool readKeptId(const std::string& path, unsigned char out[6]) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[32] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n >= 12 && parseId(buf, out);
}

void makeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

// The kept id, made (random, never zero) when the file does not exist yet.
// Several processes may race: the file appears whole through link().
bool keptId(const std::string& path, unsigned char out[6]) {
  if (readKeptId(path, out)) return true;
  unsigned char id[6];
  do {
    if (RAND_bytes(id, 6) != 1) return false;
  } while (allZero(id, 6));
  id[0] |= 0x02;  // locally administered, never a vendor's address
  id[0] &= 0xfe;
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x\n", id[0], id[1], id[2], id[3], id[4], id[5]);
  makeParents(path);
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && write(fd, text, 13) == 13 && fsync(fd) == 0;
  close(fd);
  if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  unlink(tmp.c_str());
  return ok && readKeptId(path, out);
}

void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t get32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t get16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

void dm_setHardwareIdFile(const char* path) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_idFile = path && *path ? path : FX_HWID_FILE;
  g_haveId = false;
}

void dm_setUseInterfaceAddress(int use) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_useInterfaces = use != 0;
  g_haveId = false;
}

int dm_guidHardwareAddress(unsigned char out[6]) {
  if (!out) return 0;
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_haveId) {
    if (!(g_useInterfaces && interfaceAddress(g_id)) && !keptId(g_idFile, g_id)) return 0;
    g_haveId = true;
  }
  std::memcpy(out, g_id, 6);
  return 1;
}

int dm_createGuid(tagVX_GUID* guid) {
  if (!guid) return 0;
  unsigned char* g = guid->data;
  if (!dm_guidHardwareAddress(g)) return 0;
  put32(g + 6, uint32_t(time(nullptr)));
  if (RAND_bytes(g + 10, 6) != 1) return 0;
  return 1;
}

int dm_createGuidWithSN(tagVX_GUID* guid, unsigned short sn) {
  if (!dm_createGuid(guid)) return 0;
  guid->data[14] = static_cast<unsigned char>(sn >> 8);
  guid->data[15] = static_cast<unsigned char>(sn);
  return 1;
}

int dm_transGuidToString(const tagVX_GUID* guid, char* text, int size) {
  if (!guid || !text || size < DM_GUID_TEXT_LEN + 1) return 0;
  const unsigned char* g = guid->data;
  std::snprintf(text, size_t(size), "%02X%02X%02X%02X%02X%02X-%08X-%04X-%04X-%04X", g[0], g[1], g[2], g[3], g[4],
                g[5], unsigned(get32(g + 6)), unsigned(get16(g + 10)), unsigned(get16(g + 12)),
                unsigned(get16(g + 14)));
  return 1;
}

int dm_transStringToGuid(tagVX_GUID* guid, const char* text) {
  if (!guid || !text) return 0;
  size_t len = strnlen(text, DM_GUID_TEXT_LEN + 1);
  if (len > DM_GUID_TEXT_LEN) return 0;
  unsigned char bytes[16];
  int digits = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == '-') continue;
    int v = hexVal(text[i]);
    if (v < 0 || digits >= 32) return 0;
    if (digits % 2 == 0)
      bytes[digits / 2] = static_cast<unsigned char>(v << 4);
    else
      bytes[digits / 2] = static_cast<unsigned char>(bytes[digits / 2] | v);
    ++digits;
  }
  if (digits != 32) return 0;
  std::memcpy(guid->data, bytes, 16);
  return 1;
}

int dm_parseGuid(const tagVX_GUID* guid, int* hwType, unsigned char hwId[6], uint32_t* t, uint16_t* part1,
                 uint16_t* part2, uint16_t* part3) {
  if (!guid) return 0;
  tagVX_GUID copy = *guid;
  const unsigned char* g = copy.data;
  if (hwType) {
    if (g[0] == 'S' && g[1] == 'O')
      *hwType = 2;
    else if (g[0] == 'T' && g[1] == 'Z')
      *hwType = 3;
    else
      *hwType = 1;
  }
  if (hwId) std::memcpy(hwId, g, 6);
  if (t) *t = get32(g + 6);
  if (part1) *part1 = get16(g + 10);
  if (part2) *part2 = get16(g + 12);
  if (part3) *part3 = get16(g + 14);
  return 1;
}

// The same id that begins this host's GUIDs, so a GUID made here passes
// the comparison with it; its type as dm_parseGuid reads it.
int dm_getHardwareID(int* hwType, unsigned char hwId[6]) {
  if (!hwType && !hwId) return 0;
  unsigned char id[6];
  if (!dm_guidHardwareAddress(id)) return 0;
  if (hwType) {
    tagVX_GUID g{};
    std::memcpy(g.data, id, 6);
    dm_parseGuid(&g, hwType, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (hwId) std::memcpy(hwId, id, 6);
  return 1;
}

char dm_getPathChar(char* out) {
  if (out) *out = '/';
  return '/';
}

}  // extern "C"
