// Codecs of the structured NBX.cfg values and the product start/stop handshake.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_internal.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_seal.h"

extern char** environ;

extern "C" const char proxy_type_sign[4] = "&~*";

namespace {

constexpr size_t kSealCap = 1024;
const char kPL[] = ";PL;";

int illegal() {
  CFG_LOG("Illegal parameters!", nullptr);
  return NBX_CFG_ILLEGAL_PARAM;
}

// Copies s into a caller buffer of cap bytes; -1 (buffer untouched) when it does not fit.
int put(char* out, size_t cap, const std::string& s) {
  if (s.size() + 1 > cap) {
    CFG_LOG("Buffer too small!", nullptr);
    return -1;
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

bool isSign(char c) { return c == '&' || c == '~' || c == '*'; }

std::vector<std::string> splitBar(const std::string& list) {
  std::vector<std::string> v;
  if (list.empty()) return v;
  size_t pos = 0;
  for (;;) {
    size_t bar = list.find('|', pos);
    v.push_back(list.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
    if (bar == std::string::npos) return v;
    pos = bar + 1;
  }
}

std::string joinBar(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + v[i];
  return s;
}

// Leading decimal number of s at pos; -1 when there is none.
long number(const std::string& s, size_t pos, size_t* end) {
  size_t p = pos;
  long v = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9' && v < 1000000) v = v * 10 + (s[p++] - '0');
  if (end) *end = p;
  return p == pos ? -1 : v;
}

// host ":" port ... identity of an address or proxy element.
bool hostPort(const std::string& elem, std::string& host, long& port) {
  size_t colon = elem.find(':');
  if (colon == std::string::npos) return false;
  host = elem.substr(0, colon);
  port = number(elem, colon + 1, nullptr);
  return true;
}

bool sameHostPort(const std::string& elem, const char* host, unsigned short port) {
  std::string h;
  long p;
  return hostPort(elem, h, p) && h == host && p == port;
}

// Records of a TAB-led list, each without its TAB.
std::vector<std::string> splitTab(const std::string& list) {
  std::vector<std::string> v;
  size_t tab = list.find('\t');
  while (tab != std::string::npos) {
    size_t next = list.find('\t', tab + 1);
    v.push_back(list.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1));
    tab = next;
  }
  return v;
}

std::string prefixBeforeTab(const std::string& list) { return list.substr(0, list.find('\t')); }

std::string joinTab(const std::string& prefix, const std::vector<std::string>& v) {
  std::string s = prefix;
  for (const std::string& r : v) s += "\t" + r;
  return s;
}

int countTabs(const char* list) {
  int n = 0;
  for (const char* p = list; *p; ++p) n += *p == '\t';
  return n;
}

// Blank-separated words of an out-proxy record.
std::vector<std::string> words(const std::string& rec) {
  std::vector<std::string> w;
  size_t pos = 0;
  while (pos < rec.size()) {
    while (pos < rec.size() && (rec[pos] == ' ' || rec[pos] == '\t')) ++pos;
    size_t start = pos;
    while (pos < rec.size() && rec[pos] != ' ' && rec[pos] != '\t') ++pos;
    if (pos > start) w.push_back(rec.substr(start, pos - start));
  }
  return w;
}

std::vector<std::string> splitPL(const std::string& rec) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t p = rec.find(kPL, pos);
    if (p == std::string::npos) {
      parts.push_back(rec.substr(pos));
      return parts;
    }
    parts.push_back(rec.substr(pos, p - pos));
    pos = p + 4;
  }
}

int seal(const char* uid, const char* pw, std::string& out) {
  char buf[kSealCap];
  if (PL_encryptIDPW(uid, pw, buf, sizeof buf) != 0) {
    CFG_LOG("PL_encryptIDPW()", nullptr);
    return -1;
  }
  out = buf;
  return 0;
}

int unseal(const std::string& sealed, char* uid, size_t uidCap, char* pw, size_t pwCap) {
  if (PL_decryptIDPW(sealed.c_str(), uid, uidCap, pw, pwCap) != 0) {
    CFG_LOG("PL_decryptIDPW()", nullptr);
    return -1;
  }
  return 0;
}

// Replaces the first record matching `same` in place, or appends.
template <typename Same>
int addRecord(char* list, size_t cap, const std::string& rec, Same same) {
  std::string l = list;
  std::vector<std::string> v = splitTab(l);
  bool replaced = false;
  for (std::string& r : v)
    if (!replaced && same(r)) {
      r = rec;
      replaced = true;
    }
  if (!replaced) v.push_back(rec);
  return put(list, cap, joinTab(prefixBeforeTab(l), v));
}

template <typename Same>
int removeRecord(char* list, Same same) {
  std::string l = list;
  std::vector<std::string> v = splitTab(l);
  for (size_t i = 0; i < v.size(); ++i)
    if (same(v[i])) {
      v.erase(v.begin() + long(i));
      std::string s = joinTab(prefixBeforeTab(l), v);
      std::memcpy(list, s.c_str(), s.size() + 1);  // never longer than before
      return 0;
    }
  return NBX_CFG_NO_SUCH_ELEMENT;
}

bool outProxyIs(const std::string& rec, const char* host, unsigned short port) {
  std::vector<std::string> w = words(rec);
  return w.size() >= 2 && w[0] == host && number(w[1], 0, nullptr) == port;
}

int readOutProxy(const std::string& rec, char* host, size_t hostCap, unsigned short* port, unsigned short* type,
                 char* uid, size_t uidCap, char* pw, size_t pwCap) {
  std::vector<std::string> w = words(rec);
  size_t e1, e2;
  if (w.size() < 4) return -1;
  long p = number(w[1], 0, &e1), t = number(w[2], 0, &e2);
  if (p < 0 || t < 0 || p > 65535 || t > 65535) return -1;
  char u[256], s[256];
  if (unseal(w[3], u, sizeof u, s, sizeof s) != 0) return -1;
  if (host && w[0].size() + 1 > hostCap) return put(host, hostCap, w[0]);
  if (std::strlen(u) + 1 > uidCap || std::strlen(s) + 1 > pwCap) return put(uid, 0, u);
  if (host) put(host, hostCap, w[0]);
  if (port) *port = static_cast<unsigned short>(p);
  *type = static_cast<unsigned short>(t);
  put(uid, uidCap, u);
  put(pw, pwCap, s);
  return 0;
}

// Splits a record into up to three ";PL;" parts for the queries.
int threeParts(const std::string& rec, char* a, size_t ac, char* b, size_t bc, char* c, size_t cc) {
  return pl_sscanf3(rec.c_str(), a, ac, b, bc, c, cc) < 0 ? -1 : 0;
}

int composePrivateKey(const char* file, const char* pass, char* out, size_t cap) {
  if (!file || !pass || !out) return illegal();
  std::string sealed;
  if (seal(NBX_PRIVATE_KEY_ID, pass, sealed) != 0) return -1;
  return put(out, cap, std::string(file) + kPL + sealed);
}

int decomposePrivateKey(char* file, size_t fileCap, char* pass, size_t passCap, const char* value) {
  if (!file || !pass || !value) return illegal();
  char f[1025], sealed[1025];
  int n = pl_sscanf2(value, f, sizeof f, sealed, sizeof sealed);
  if (n != 2) return -1;
  char id[256], pw[256];
  if (unseal(sealed, id, sizeof id, pw, sizeof pw) != 0) return -1;
  if (std::strlen(f) + 1 > fileCap || std::strlen(pw) + 1 > passCap) return put(file, 0, f);
  put(file, fileCap, f);
  put(pass, passCap, pw);
  return 0;
}

int waitSeconds() {
  char buf[32];
  unsigned short len = sizeof buf;
  if (NBX_getCfgData("ProductWaitSeconds", buf, &len) == 0) {
    char* end;
    long v = std::strtol(buf, &end, 10);
    if (end != buf && *end == 0 && v > 0 && v <= 86400) return int(v);
  }
  return 120;
}

// Steps shared by start and stop after the request was prepared.
int requestAndWait(const char* requestKey, const char* resultKey, const char* name, const char* timeoutMsg,
                   const char* failedMsg) {
  if (NBX_setCfgData(resultKey, "") != 0) {
    CFG_LOG("Reset failed!", resultKey);
    return -1;
  }
  if (NBX_setCfgData(requestKey, name) != 0) {
    CFG_LOG("NBX_setCfgData() failed!", requestKey);
    return -1;
  }
  char answer[1025];
  int waits = waitSeconds();
  for (int i = 0; i < waits; ++i) {
    sleep(1);
    unsigned short len = sizeof answer;
    int rc = NBX_getCfgData(resultKey, answer, &len);
    if (rc == NBX_CFG_KEY_MISSING || (rc == 0 && answer[0] == 0)) continue;
    if (rc != 0) {
      CFG_LOG("NBX_getCfgData() failed!", resultKey);
      return -1;
    }
    if (std::strcmp(answer, "OK") == 0) {
      if (NBX_setCfgData(resultKey, "") != 0) CFG_LOG("Reset failed!", resultKey);
      return 0;
    }
    CFG_LOG(failedMsg, name);
    return -1;
  }
  CFG_LOG(timeoutMsg, name);
  return NBX_CFG_PRODUCT_TIMEOUT;
}

int checkInstalled() {
  char v[1024];
  unsigned short len = sizeof v;
  int rc = NBX_getCfgData("NBXVersion", v, &len);
  if (rc == NBX_CFG_NOT_FOUND) {
    CFG_LOG("No NBX was installed", nullptr);
    return NBX_CFG_NOT_INSTALLED;
  }
  if (rc != 0) {
    CFG_LOG("Can't read NBX version info from NBX cfg", nullptr);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

// ---- '|'-joined address lists

int MR_addAddrToHost(const char* addr, unsigned short port, char* list, size_t listCap) {
  if (!addr || !list) return illegal();
  std::vector<std::string> v = splitBar(list);
  for (const std::string& e : v)
    if (sameHostPort(e, addr, port)) return 0;
  v.push_back(std::string(addr) + ":" + std::to_string(port));
  return put(list, listCap, joinBar(v));
}

int MR_removeAddrFromHost(const char* addr, unsigned short port, char* list) {
  if (!addr || !list) return illegal();
  std::vector<std::string> v = splitBar(list);
  for (size_t i = 0; i < v.size(); ++i)
    if (sameHostPort(v[i], addr, port)) {
      v.erase(v.begin() + long(i));
      std::string s = joinBar(v);
      std::memcpy(list, s.c_str(), s.size() + 1);
      return 0;
    }
  return NBX_CFG_NO_SUCH_ELEMENT;
}

int MR_queryAddrNo(const char* list) {
  if (!list) return illegal();
  return int(splitBar(list).size());
}

int MR_queryAddr(unsigned short n, char* addr, size_t addrCap, unsigned short* port, const char* list) {
  if (n == 0 || !addr || !port || !list || !*list) return illegal();
  std::vector<std::string> v = splitBar(list);
  if (n > v.size()) return NBX_CFG_NO_SUCH_ELEMENT;
  const std::string& e = v[n - 1];
  size_t colon = e.find(':');
  if (colon == std::string::npos) return NBX_CFG_NO_SUCH_ELEMENT;
  long p = number(e, colon + 1, nullptr);
  if (p <= 0 || p > 65535) return NBX_CFG_NO_SUCH_ELEMENT;
  if (put(addr, addrCap, e.substr(0, colon)) != 0) return -1;
  *port = static_cast<unsigned short>(p);
  return 0;
}

// ---- '|'-joined proxy lists

int MR_addProxyToProxyHost(const char* host, unsigned short port, int type, const char* uid, const char* pw,
                           char* list, size_t listCap) {
  if (!host || !list || type < 0 || type > 2 || (!uid) != (!pw)) return illegal();
  std::string elem = std::string(host) + ":" + std::to_string(port);
  if (uid) {
    std::string sealed;
    if (seal(uid, pw, sealed) != 0) return -1;
    elem += "#" + sealed;
  }
  elem += proxy_type_sign[type];
  std::vector<std::string> v = splitBar(list);
  bool replaced = false;
  for (std::string& e : v)
    if (!replaced && sameHostPort(e, host, port)) {
      e = elem;
      replaced = true;
    }
  if (!replaced) v.push_back(elem);
  return put(list, listCap, joinBar(v));
}

int MR_removeProxyFromProxyHost(const char* host, unsigned short port, char* list) {
  return MR_removeAddrFromHost(host, port, list);
}

int MR_queryProxyNo(const char* list) { return MR_queryAddrNo(list); }

int MR_queryProxy(unsigned short n, char* host, size_t hostCap, unsigned short* port, int* type, char* uid,
                  size_t uidCap, char* pw, size_t pwCap, const char* list) {
  if (n == 0 || !host || !port || !type || !uid || !pw || !list) return illegal();
  std::vector<std::string> v = splitBar(list);
  if (n > v.size()) return NBX_CFG_NO_SUCH_ELEMENT;
  const std::string& e = v[n - 1];
  size_t colon = e.find(':');
  if (colon == std::string::npos) return NBX_CFG_NO_SUCH_ELEMENT;
  size_t hash = std::string::npos, sign = std::string::npos;
  for (size_t i = colon + 1; i < e.size() && i - colon <= 1024; ++i) {
    if (e[i] == '#' && hash == std::string::npos) hash = i;
    if (isSign(e[i])) {
      sign = i;
      break;
    }
  }
  if (sign == std::string::npos) {
    CFG_LOG("Error format! No '&' '~' or'*'", nullptr);
    return -1;
  }
  size_t portEnd = hash == std::string::npos ? sign : hash;
  std::string portText = e.substr(colon + 1, portEnd - colon - 1);
  size_t end;
  long p = number(portText, 0, &end);
  if (p <= 0 || p > 65535) return NBX_CFG_NO_SUCH_ELEMENT;
  std::string h = e.substr(0, colon);
  if (h.size() + 1 > hostCap) return put(host, hostCap, h);
  if (hash != std::string::npos) {
    char u[256], s[256];
    if (unseal(e.substr(hash + 1, sign - hash - 1), u, sizeof u, s, sizeof s) != 0) return -1;
    if (std::strlen(u) + 1 > uidCap || std::strlen(s) + 1 > pwCap) return put(uid, 0, u);
    put(uid, uidCap, u);
    put(pw, pwCap, s);
  }
  put(host, hostCap, h);
  *port = static_cast<unsigned short>(p);
  *type = int(std::strchr(proxy_type_sign, e[sign]) - proxy_type_sign);
  return 0;
}

// ---- host id, outbound path, articulation point

int MR_composeHostID(const char* outbound, const char* proxy, const char* addr, char* out, size_t outCap) {
  if (!addr || !out) return illegal();
  std::string s;
  if (outbound && *outbound) s = std::string(outbound) + ">";
  if (proxy && *proxy) s += proxy;
  s += addr;
  return put(out, outCap, s) == 0 ? 0 : -1;
}

int MR_decomposeHostID(char* outbound, size_t outboundCap, char* proxy, size_t proxyCap, char* addr,
                       size_t addrCap, const char* hostId) {
  if (!outbound || !proxy || !addr || !hostId) return illegal();
  std::string h = hostId;
  size_t gt = h.find('>');
  std::string ob = gt == std::string::npos ? "" : h.substr(0, gt);
  std::string rest = gt == std::string::npos ? h : h.substr(gt + 1);
  size_t last = rest.find_last_of("&~*");
  std::string px = last == std::string::npos ? "" : rest.substr(0, last + 1);
  std::string ad = last == std::string::npos ? rest : rest.substr(last + 1);
  if ((gt != std::string::npos && ob.size() + 1 > outboundCap) ||
      (last != std::string::npos && px.size() + 1 > proxyCap) || ad.size() + 1 > addrCap) {
    CFG_LOG("Buffer too small!", nullptr);
    return -1;
  }
  if (gt != std::string::npos) put(outbound, outboundCap, ob);
  if (last != std::string::npos) put(proxy, proxyCap, px);
  put(addr, addrCap, ad);
  return 0;
}

int MR_composeOutboundPath(const char* proxy, const char* outbound, char* out, size_t outCap) {
  if ((!proxy && !outbound) || !out) return illegal();
  std::string s = proxy ? proxy : "";
  if (outbound) s += std::string(outbound) + ">";
  return put(out, outCap, s);
}

int MR_decomposeOutboundPath(char* proxy, size_t proxyCap, char* outbound, size_t outboundCap, char* value) {
  if (!proxy || !outbound || !value) return illegal();
  std::string v = value;
  size_t last = v.find_last_of("&~*");
  std::string rest = v;
  if (last != std::string::npos) {
    if (put(proxy, proxyCap, v.substr(0, last + 1)) != 0) return -1;
    rest = v.substr(last + 1);
  }
  if (rest.empty()) return 0;
  size_t gt = rest.find('>');
  if (gt == std::string::npos) return -1;
  if (put(outbound, outboundCap, rest.substr(0, gt)) != 0) return -1;
  value[(last == std::string::npos ? 0 : last + 1) + gt] = 0;  // cut at the '>'
  return 0;
}

int MR_composeArticulationPoint(const char* plain, const char* gtForm, char* out, size_t outCap) {
  if ((!plain) == (!gtForm) || !out) return illegal();
  return put(out, outCap, plain ? std::string(plain) : std::string(gtForm) + ">");
}

int MR_decomposeArticulationPoint(char* plain, size_t plainCap, char* gtForm, size_t gtCap, char* value) {
  if (!plain || !gtForm || !value || !*value) return illegal();
  char* gt = std::strchr(value, '>');
  if (gt) {
    if (put(gtForm, gtCap, std::string(value, size_t(gt - value))) != 0) return -1;
    *gt = 0;
    return 0;
  }
  return put(plain, plainCap, value);
}

// ---- out-proxy records

int MR_addOutProxy(const char* host, unsigned short port, unsigned short type, const char* uid, const char* pw,
                   char* list, size_t listCap) {
  if (!host || !uid || !pw || !list) return illegal();
  std::string sealed;
  if (seal(uid, pw, sealed) != 0) return -1;
  std::string rec = std::string(host) + " " + std::to_string(port) + " " + std::to_string(type) + " " + sealed;
  return addRecord(list, listCap, rec, [&](const std::string& r) { return outProxyIs(r, host, port); });
}

int MR_removeOutProxy(const char* host, unsigned short port, char* list) {
  if (!host || !list) return illegal();
  return removeRecord(list, [&](const std::string& r) { return outProxyIs(r, host, port); });
}

int MR_queryOutProxyNo(const char* list) {
  if (!list) return illegal();
  return countTabs(list);
}

int MR_queryOutProxy(unsigned short n, char* host, size_t hostCap, unsigned short* port, unsigned short* type,
                     char* uid, size_t uidCap, char* pw, size_t pwCap, const char* list) {
  if (n == 0 || !host || !port || !type || !uid || !pw || !list) return illegal();
  std::vector<std::string> v = splitTab(list);
  if (n > v.size()) return NBX_CFG_NO_SUCH_ELEMENT;
  return readOutProxy(v[n - 1], host, hostCap, port, type, uid, uidCap, pw, pwCap);
}

int MR_findOutProxy(const char* host, unsigned short port, unsigned short* type, char* uid, size_t uidCap,
                    char* pw, size_t pwCap, const char* list) {
  if (!host || !type || !uid || !pw || !list) return illegal();
  for (const std::string& r : splitTab(list))
    if (outProxyIs(r, host, port)) return readOutProxy(r, nullptr, 0, nullptr, type, uid, uidCap, pw, pwCap);
  return NBX_CFG_NO_SUCH_ELEMENT;
}

// ---- public-key records

int MR_addE2EPublicKey(const char* hostId, const char* guid, const char* key, char* list, size_t listCap) {
  if (!hostId || !guid || !key || !list || !*hostId || !*guid || !*key) return illegal();
  std::string rec = std::string(hostId) + kPL + guid + kPL + key;
  return addRecord(list, listCap, rec, [&](const std::string& r) {
    std::vector<std::string> p = splitPL(r);
    return p.size() >= 2 && p[0] == hostId && p[1] == guid;
  });
}

int MR_removeE2EPublicKey(const char* hostId, const char* guid, char* list) {
  if (!hostId || !guid || !list) return illegal();
  return removeRecord(list, [&](const std::string& r) {
    std::vector<std::string> p = splitPL(r);
    return p.size() >= 2 && p[0] == hostId && p[1] == guid;
  });
}

int MR_queryE2EPublicKeyNo(const char* list) { return MR_queryOutProxyNo(list); }

int MR_queryE2EPublicKey(unsigned short n, char* hostId, size_t hostIdCap, char* guid, size_t guidCap,
                         char* key, size_t keyCap, const char* list) {
  if (n == 0 || !hostId || !guid || !key || !list) return illegal();
  std::vector<std::string> v = splitTab(list);
  if (n > v.size()) return NBX_CFG_NO_SUCH_ELEMENT;
  return threeParts(v[n - 1], hostId, hostIdCap, guid, guidCap, key, keyCap);
}

// ---- product records

int PL_addProductInfo(const char* name, const char* param, const char* lib, char* list, size_t listCap) {
  if (!name || !param || !lib || !list) return illegal();
  std::string rec = std::string(name) + kPL + param + kPL + lib;
  return addRecord(list, listCap, rec, [&](const std::string& r) { return splitPL(r)[0] == name; });
}

int PL_removeProductInfo(const char* name, char* list) {
  if (!name || !list) return illegal();
  return removeRecord(list, [&](const std::string& r) { return splitPL(r)[0] == name; });
}

int PL_queryProductNo(const char* list) { return MR_queryOutProxyNo(list); }

int PL_queryProduct(unsigned short n, char* name, size_t nameCap, char* param, size_t paramCap, char* lib,
                    size_t libCap, const char* list) {
  if (n == 0 || !name || !param || !lib || !list) return illegal();
  std::vector<std::string> v = splitTab(list);
  if (n > v.size()) return NBX_CFG_NO_SUCH_ELEMENT;
  return threeParts(v[n - 1], name, nameCap, param, paramCap, lib, libCap);
}

int PL_findProduct(const char* name, char* param, size_t paramCap, char* lib, size_t libCap, const char* list) {
  if (!name || !param || !lib || !list) return illegal();
  for (const std::string& r : splitTab(list)) {
    std::vector<std::string> p = splitPL(r);
    if (p[0] != name) continue;
    std::string pa = p.size() > 1 ? p[1] : "", li = p.size() > 2 ? p[2] : "";
    if (pa.size() + 1 > paramCap || li.size() + 1 > libCap) return put(param, 0, pa);
    put(param, paramCap, pa);
    put(lib, libCap, li);
    return 0;
  }
  return NBX_CFG_NO_SUCH_ELEMENT;
}

// ---- two-part values

int MR_composeE2EPrivateKey(const char* keyFile, const char* pass, char* out, size_t outCap) {
  return composePrivateKey(keyFile, pass, out, outCap);
}
int MR_decomposeE2EPrivateKey(char* keyFile, size_t keyFileCap, char* pass, size_t passCap, const char* value) {
  return decomposePrivateKey(keyFile, keyFileCap, pass, passCap, value);
}
int MR_composeSSLPrivateKey(const char* keyFile, const char* pass, char* out, size_t outCap) {
  return composePrivateKey(keyFile, pass, out, outCap);
}
int MR_decomposeSSLPrivateKey(char* keyFile, size_t keyFileCap, char* pass, size_t passCap, const char* value) {
  return decomposePrivateKey(keyFile, keyFileCap, pass, passCap, value);
}

int PL_composeNBXInfo(const char* first, const char* second, char* out, size_t outCap) {
  if (!first || !second || !out) return illegal();
  return put(out, outCap, std::string(first) + kPL + second);
}

int PL_decomposeNBXInfo(char* first, size_t firstCap, char* second, size_t secondCap, const char* value) {
  if (!first || !second || !value) return illegal();
  return pl_sscanf2(value, first, firstCap, second, secondCap) < 0 ? -1 : 0;
}

int pl_sscanf2(const char* text, char* first, size_t firstCap, char* second, size_t secondCap) {
  if (!text || !first || !second) return -1;
  const char* pl = std::strstr(text, kPL);
  if (!pl) return put(first, firstCap, text) == 0 ? 1 : -1;
  const char* rest = pl + 4;
  std::string a(text, size_t(pl - text)), b(rest, std::strcspn(rest, "\t"));
  if (a.size() + 1 > firstCap || b.size() + 1 > secondCap) return put(first, 0, a);
  put(first, firstCap, a);
  put(second, secondCap, b);
  return 2;
}

int pl_sscanf3(const char* text, char* first, size_t firstCap, char* second, size_t secondCap, char* third,
               size_t thirdCap) {
  if (!text || !first || !second || !third) return -1;
  const char* pl1 = std::strstr(text, kPL);
  if (!pl1) return put(first, firstCap, text) == 0 ? 1 : -1;
  std::string a(text, size_t(pl1 - text));
  const char* rest = pl1 + 4;
  const char* pl2 = std::strstr(rest, kPL);
  if (!pl2) {
    if (a.size() + 1 > firstCap || std::strlen(rest) + 1 > secondCap) return put(first, 0, a);
    put(first, firstCap, a);
    put(second, secondCap, rest);
    return 2;
  }
  std::string b(rest, size_t(pl2 - rest));
  const char* r3 = pl2 + 4;
  std::string c(r3, std::strcspn(r3, "\t"));
  if (a.size() + 1 > firstCap || b.size() + 1 > secondCap || c.size() + 1 > thirdCap) return put(first, 0, a);
  put(first, firstCap, a);
  put(second, secondCap, b);
  put(third, thirdCap, c);
  return 3;
}

// ---- product start and stop

int NBX_startProduct(const char* name, const char* lib, const char* param) {
  if (!name || !lib || !param) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  int rc = checkInstalled();
  if (rc != 0) return rc;
  char buf[1025];
  unsigned short len = sizeof buf;
  if (NBX_getCfgData("AddProduct", buf, &len) == 0 && buf[0]) {
    CFG_LOG("Another product is starting!", buf);
    return -1;
  }
  char list[1025] = "";
  len = 1024;
  rc = NBX_getCfgData("ProductInfo", list, &len);
  if (rc == NBX_CFG_KEY_MISSING) {
    list[0] = 0;
  } else if (rc != 0) {
    CFG_LOG("NBX_getCfgData() failed!", "ProductInfo");
    return -1;
  }
  if (PL_addProductInfo(name, param, lib, list, sizeof list) != 0) {
    CFG_LOG("PL_addProductInfo!", name);
    return -1;
  }
  if (NBX_setCfgData("ProductInfo", list) != 0) {
    CFG_LOG("NBX_setCfgData() failed!", "ProductInfo");
    return -1;
  }
  return requestAndWait("AddProduct", "AddProductResult", name, "Start porduct timeout expired",
                        "Product start failed!");
}

int NBX_stopProduct(const char* name) {
  if (!name) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  int rc = checkInstalled();
  if (rc != 0) return rc;
  char buf[1025];
  unsigned short len = sizeof buf;
  if (NBX_getCfgData("RemoveProduct", buf, &len) == 0 && buf[0]) {
    CFG_LOG("Another product is removing!", buf);
    return -1;
  }
  char list[1025] = "";
  len = 1024;
  if (NBX_getCfgData("ProductInfo", list, &len) != 0) {
    CFG_LOG("NBX_getCfgData() failed!", "ProductInfo");
    return NBX_CFG_PRODUCT_NO_RECORD;
  }
  if (PL_removeProductInfo(name, list) != 0) {
    CFG_LOG("PL_removeProductInfo!", name);
    return NBX_CFG_PRODUCT_NO_RECORD;
  }
  if (NBX_setCfgData("ProductInfo", list) != 0) {
    CFG_LOG("NBX_setCfgData() failed!", "ProductInfo");
    return -1;
  }
  return requestAndWait("RemoveProduct", "RemoveProductResult", name, "Stop porduct timeout expired",
                        "Product stop failed!");
}

int DM_CreateSQLTable(void) { return -1; }

int DM_CreateOracleTable(const char* first, const char* second) {
  if (!first || !second) {
    CFG_LOG("Illegal parameters", nullptr);
    return NBX_CFG_ILLEGAL_PARAM;
  }
  // Handed to the script directly, never through a shell.
  const char* script = "./CreateTable.sh";
  char* argv[] = {const_cast<char*>(script), const_cast<char*>(first), const_cast<char*>(second), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, script, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
}
}
