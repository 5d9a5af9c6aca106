// The host's own addresses and its host id: which addresses are private,
// how a new host id is derived when an address the id names has gone, and
// the relay through which this host reaches the world.
#include <arpa/inet.h>
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl_mgmt_util.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/vx_mem.h"

using namespace hxlmgmt;

uint32_t monitor_ip_list[32];
uint16_t monitor_ip_count = 0;

namespace {

std::string dotted(uint32_t net) {
  char buf[INET_ADDRSTRLEN] = "";
  struct in_addr a;
  a.s_addr = net;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

struct Part {
  std::string host;  // the address text as it stands now
  std::string rest;  // ":port" (or nothing)
};

}  // namespace

extern "C" {

int isPrivateIP(uint32_t net) {
  const uint32_t a = ntohl(net);
  return (a >= 0x0A000000u && a <= 0x0AFFFFFFu) || (a >= 0xAC100000u && a <= 0xAC1FFFFFu) ||
         (a >= 0xC0A80000u && a <= 0xC0A8FFFFu);
}

int isPrivateIP_s(const char *text) { return text ? isPrivateIP(inet_addr(text)) : 0; }

int HXL_deriveHostID(const char *hostId, const uint32_t *list, uint16_t count, char **newId, int *changed) {
  *newId = nullptr;
  if (!hostId) return MFAIL(NBX_ERR_ILLEGAL_PARAM);
  uint16_t savedPrivate = 0, savedPublic = 0;
  for (uint16_t i = 0; i < count; ++i) (isPrivateIP(list[i]) ? savedPrivate : savedPublic)++;
  const std::string id(hostId);
  const size_t sign = id.find_last_of(">~&*");
  const size_t tailAt = sign == std::string::npos ? 0 : sign + 1;
  std::vector<Part> parts;
  size_t from = tailAt;
  for (;;) {
    const size_t bar = id.find('|', from);
    const std::string entry = id.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
    const size_t colon = entry.rfind(':');
    parts.push_back(colon == std::string::npos ? Part{entry, ""} : Part{entry.substr(0, colon), entry.substr(colon)});
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  uint16_t partPrivate = 0, partPublic = 0;
  for (const Part &p : parts) {
    for (char c : p.host)
      if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
        *changed = 0;  // a name, not addresses
        return 0;
      }
    (isPrivateIP_s(p.host.c_str()) ? partPrivate : partPublic)++;
  }
  const bool classesMatch = (partPublic == savedPublic && partPrivate == savedPrivate) ||
                            (partPublic == 0 && partPrivate == savedPrivate) ||
                            (partPrivate == 0 && partPublic == savedPublic);
  if (!classesMatch) {
    *changed = 0;
    return 0;
  }
  // Each part is replaced where it stands, never by a search for its text.
  for (Part &p : parts) {
    const uint32_t v = inet_addr(p.host.c_str());
    bool present = false;
    for (uint16_t i = 0; i < count && !present; ++i) present = list[i] == v;
    if (present) continue;
    *changed = 1;
    const int wantPrivate = isPrivateIP_s(p.host.c_str());
    for (uint16_t i = 0; i < count; ++i) {
      if (isPrivateIP(list[i]) != wantPrivate) continue;
      bool used = false;
      for (const Part &q : parts) used = used || inet_addr(q.host.c_str()) == list[i];
      if (used) continue;
      p.host = dotted(list[i]);
      break;
    }
  }
  std::string out = id.substr(0, tailAt);
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "|" : "") + parts[k].host + parts[k].rest;
  *newId = copyText(out.c_str());
  return *newId ? 0 : MFAIL(NBX_ERR_RES_UNAVAILABLE);
}

int isIPAddress(char **newId, int *changed) {
  return HXL_deriveHostID(self_hostID, monitor_ip_list, monitor_ip_count, newId, changed);
}

int substhostID(char **text, const char *oldText, const char *newText) {
  if (!text || !*text || !oldText || !newText) return MFAIL(NBX_ERR_ILLEGAL_PARAM);
  const char *at = strstr(*text, oldText);
  if (!at) return MFAIL(NBX_ERR_ILLEGAL_PARAM);
  std::string s(*text, static_cast<size_t>(at - *text));
  s += newText;
  s += at + strlen(oldText);
  char *c = copyText(s.c_str());
  if (!c) return MFAIL(NBX_ERR_RES_UNAVAILABLE);
  vx_mp_free(*text);
  *text = c;
  return 0;
}

int getRelayToken(_token_in **token, char **address) {
  *token = nullptr;
  *address = nullptr;
  const std::string id(self_hostID ? self_hostID : "");
  const size_t gt = id.rfind('>');
  std::string addr = gt == std::string::npos ? id : id.substr(gt + 1);
  const size_t colon = addr.rfind(':');
  if (colon != std::string::npos) addr.resize(colon);
  if (gt != std::string::npos) {
    const int rc = HXL_getHXLToken(id.substr(0, gt).c_str(), token);
    if (rc != 0) return MPASS(rc);
  }
  *address = copyText(addr.c_str());
  if (!*address) {
    if (*token) HXL_freeToken(*token);
    *token = nullptr;
    return MFAIL(NBX_ERR_RES_UNAVAILABLE);
  }
  return 0;
}

}  // extern "C"
