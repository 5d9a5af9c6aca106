// The out-proxy list (most recently used first) and the conversion of hop
// texts into the transport's receiver and proxy records.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hxl/hxl_global.h"
#include "hxl/hxl_parser.h"
#include "hxl/hxl_rscmgnt.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_seal.h"
#include "nbx/vx_mem.h"

ProxyInfoRecord *outProxyList = nullptr;
pthread_mutex_t proxyInfoLock = PTHREAD_MUTEX_INITIALIZER;
time_t (*hxl_rsc_clock)(void) = nullptr;

namespace {

int failAt(int code, int line) {
  NBX_recordError(1, code, 0, __FILE_NAME__, line);
  return code;
}
#define FAIL(c) failAt((c), __LINE__)

char *copyText(const char *s) {
  if (!s) return nullptr;
  const size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (p) std::memcpy(p, s, n);
  return p;
}

// A decimal port of 1 to 65535, else 0.
uint32_t portOf(const char *s) {
  if (!s || !*s) return 0;
  unsigned long v = 0;
  for (const char *p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > 65535) return 0;
  }
  return static_cast<uint32_t>(v);
}

bool isName(const char *h) {
  for (; *h; ++h)
    if (std::isalpha(static_cast<unsigned char>(*h)) || *h == '_' || *h == '-') return true;
  return false;
}

bool halfLinked(const ProxyInfoRecord *r) {
  return (r->next == r) != (r->prev == r) || !r->next || !r->prev;
}

void wipeFree(char *s) {
  if (!s) return;
  std::memset(s, 0, std::strlen(s));
  vx_mp_free(s);
}

}  // namespace

extern "C" {

uint32_t hxl_rsc_now(void) { return static_cast<uint32_t>(hxl_rsc_clock ? hxl_rsc_clock() : std::time(nullptr)); }

int HXL_initRscMgntUtils(void) {
  // The lock is made statically so that the list can be built before the
  // transport's other parts exist; nothing more is needed here.
  return 0;
}

int resolveHostAddrs(const char *name, char **out) {
  if (!name || !out) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *out = nullptr;
  char text[1024];
  text[0] = 0;
  pthread_mutex_lock(&gethostbyname_mutex);
  const hostent *h = gethostbyname(name);
  if (h && h->h_addrtype == AF_INET && h->h_addr_list && h->h_addr_list[0]) {
    size_t used = 0;
    for (int i = 0; h->h_addr_list[i] && used < 992; ++i) {
      in_addr a;
      std::memcpy(&a, h->h_addr_list[i], sizeof a);
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, ip, sizeof ip);
      const int n = std::snprintf(text + used, sizeof text - used, "%s%s", i ? "|" : "", ip);
      if (n < 0 || static_cast<size_t>(n) >= sizeof text - used) break;
      used += static_cast<size_t>(n);
    }
  }
  pthread_mutex_unlock(&gethostbyname_mutex);
  if (!text[0]) return FAIL(NBX_ERR_NAME_RESOLVE_FAILED);
  *out = copyText(text);
  if (!*out) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  return 0;
}

int freeProxyInfoRecord(ProxyInfoRecord *r) {
  if (!r) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  vx_mp_free(r->host);
  wipeFree(r->user);
  wipeFree(r->password);
  vx_mp_free(r);
  return 0;
}

int makeProxyInfoRecord(const char *host, uint32_t port, char sign, const char *user, const char *password,
                        ProxyInfoRecord **out) {
  if (!host || !out || !*host) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *out = nullptr;
  auto *r = static_cast<ProxyInfoRecord *>(vx_mp_malloc(sizeof(ProxyInfoRecord)));
  if (!r) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  std::memset(r, 0, sizeof *r);
  if (isName(host)) {
    const int rc = resolveHostAddrs(host, &r->host);
    if (rc != 0) {
      vx_mp_free(r);
      NBX_ERR_INHERENT(rc);
      return rc;
    }
  } else {
    r->host = copyText(host);
  }
  if (user && *user) r->user = copyText(user);
  if (password && *password) r->password = copyText(password);
  if (!r->host || (user && *user && !r->user) || (password && *password && !r->password)) {
    freeProxyInfoRecord(r);
    return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  }
  r->port = port;
  r->sign = sign;
  *out = r;
  return 0;
}

int addProxyInfo(ProxyInfoRecord **list, const char *host, uint32_t port, char sign, const char *user,
                 const char *password) {
  if (!list || !host || !user || !password) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  ProxyInfoRecord *r;
  const int rc = makeProxyInfoRecord(host, port, sign, user, password, &r);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  ProxyInfoRecord *f = *list;
  if (!f) {
    r->next = r->prev = r;
  } else {
    ProxyInfoRecord *last = f->prev;
    r->next = f;
    r->prev = last;
    last->next = r;
    f->prev = r;
  }
  *list = r;
  return 0;
}

int switchProxyInfoList(ProxyInfoRecord **list) {
  if (!list) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  ProxyInfoRecord *old = outProxyList;
  outProxyList = *list;
  *list = old;
  return 0;
}

int freeProxyInfoList(ProxyInfoRecord **list) {
  if (!list) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  ProxyInfoRecord *f = *list;
  if (!f) return 0;
  // Check the whole ring first, so a broken one is left as it was.
  ProxyInfoRecord *r = f;
  size_t steps = 0;
  do {
    if (halfLinked(r) || r->next->prev != r) return FAIL(NBX_ERROR);
    r = r->next;
    if (++steps > 1000000) return FAIL(NBX_ERROR);
  } while (r != f);
  r = f;
  do {
    ProxyInfoRecord *n = r->next;
    freeProxyInfoRecord(r);
    r = n;
  } while (r != f);
  *list = nullptr;
  return 0;
}

int insertProxyInfoRecord(ProxyInfoRecord *r, uint16_t atTail) {
  if (!r) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  ProxyInfoRecord *f = outProxyList;
  if (!f) {
    r->next = r->prev = r;
    outProxyList = r;
    return 0;
  }
  if (halfLinked(f)) return FAIL(NBX_ERROR);
  ProxyInfoRecord *last = f->prev;
  r->next = f;
  r->prev = last;
  last->next = r;
  f->prev = r;
  if (!atTail) outProxyList = r;
  return 0;
}

int findProxyInfoRecord(const char *host, uint32_t port, char sign, ProxyInfoRecord **out, uint32_t *found) {
  if (!host || !out || !found) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *out = nullptr;
  *found = 0;
  ProxyInfoRecord *f = outProxyList;
  if (!f) return 0;
  const size_t hl = std::strlen(host);
  ProxyInfoRecord *r = f;
  do {
    if (r->port == port && r->sign == sign && r->host) {
      for (const char *p = r->host; *p;) {
        const char *bar = std::strchr(p, '|');
        const size_t n = bar ? static_cast<size_t>(bar - p) : std::strlen(p);
        if (n == hl && std::strncmp(p, host, n) == 0) {
          *out = r;
          *found = 1;
          return 0;
        }
        if (!bar) break;
        p = bar + 1;
      }
    }
    if (!r->next) break;
    r = r->next;
  } while (r != f);
  return 0;
}

int removeProxyInfoRecord(ProxyInfoRecord *r) {
  if (!r) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (halfLinked(r) || r->next->prev != r || r->prev->next != r) return FAIL(NBX_ERROR);
  if (r->next == r) {
    if (outProxyList == r) outProxyList = nullptr;
  } else {
    r->prev->next = r->next;
    r->next->prev = r->prev;
    if (outProxyList == r) outProxyList = r->next;
  }
  r->next = r->prev = nullptr;
  return 0;
}

int HXL_buildCfgProxy(void) {
  char value[HXL_CFG_BUF + 1];
  unsigned short len = sizeof value;
  ProxyInfoRecord *list = nullptr;
  int rc = NBX_getCfgData("ProxyInfo", value, &len);
  const bool have = rc == 0 && len > 0 && value[0];
  if (have) {
    value[len < sizeof value ? len : sizeof value - 1] = 0;
    const int count = MR_queryOutProxyNo(value);
    rc = count < 0 ? count : 0;
    for (int i = 1; rc == 0 && i <= count; ++i) {
      char host[HXL_CFG_BUF + 1], user[NBX_SEAL_MAX_FIELD + 1], pw[NBX_SEAL_MAX_FIELD + 1];
      unsigned short port = 0, type = 0;
      rc = MR_queryOutProxy(static_cast<unsigned short>(i), host, sizeof host, &port, &type, user, sizeof user, pw,
                            sizeof pw, value);
      if (rc != 0) break;
      const char sign = type == 0 ? '&' : type == 1 ? '~' : type == 2 ? '*' : 0;
      if (!sign)
        rc = NBX_ERROR;
      else
        rc = addProxyInfo(&list, host, port, sign, user, pw);
      std::memset(user, 0, sizeof user);
      std::memset(pw, 0, sizeof pw);
    }
    if (rc != 0) {
      freeProxyInfoList(&list);
      setInitialError(NBX_ERROR, "HXL_initRscMgnt: PROXY error, [" __FILE_NAME__ "]");
      return NBX_ERROR;
    }
  }
  pthread_mutex_lock(&proxyInfoLock);
  switchProxyInfoList(&list);
  pthread_mutex_unlock(&proxyInfoLock);
  if (freeProxyInfoList(&list) != 0) {
    setInherentError(NBX_ERROR, "HXL_initRscMgnt: switch PROXY error, [" __FILE_NAME__ "]");
    return NBX_ERROR;
  }
  return 0;
}

int transformReceiverInfo(const char *text, ZEPL_REMOTE_ADDR **out) {
  if (!text || !out) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *out = nullptr;
  char *host = nullptr, *port = nullptr;
  int rc = HXL_parseHXLHost(text, &host, &port);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  const uint32_t p = portOf(port);
  if (!host || !*host || std::strlen(host) > 255 || p == 0) rc = FAIL(NBX_ERROR);
  ZEPL_REMOTE_ADDR *r = nullptr;
  if (rc == 0) {
    r = static_cast<ZEPL_REMOTE_ADDR *>(vx_mp_malloc(sizeof(ZEPL_REMOTE_ADDR)));
    if (!r) rc = FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  }
  if (rc == 0) {
    std::memset(r, 0, sizeof *r);
    std::strcpy(r->host, host);
    r->port = p;
    *out = r;
  }
  vx_mp_free(host);
  vx_mp_free(port);
  return rc;
}

int freeReceiverInfo(ZEPL_REMOTE_ADDR *r) {
  if (!r) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  vx_mp_free(r);
  return 0;
}

int freeProxyInfo(ZEPL_PROXY_INFO *r) {
  if (!r) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  wipeFree(r->user);
  wipeFree(r->password);
  vx_mp_free(r);
  return 0;
}

int transformProxyInfo(const char *text, ZEPL_PROXY_INFO **out) {
  if (!text || !out) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *out = nullptr;
  auto *r = static_cast<ZEPL_PROXY_INFO *>(vx_mp_malloc(sizeof(ZEPL_PROXY_INFO)));
  if (!r) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  std::memset(r, 0, sizeof *r);
  char *host = nullptr, *port = nullptr, *sealed = nullptr;
  char sign = 0;
  int rc = HXL_parseProxyHost(text, &host, &port, &sealed, &sign);
  if (rc != 0) NBX_ERR_INHERENT(rc);
  const uint32_t p = rc == 0 ? portOf(port) : 0;
  if (rc == 0 && (!host || !*host || std::strlen(host) > 255 || p == 0)) rc = FAIL(NBX_ERROR);
  if (rc == 0) {
    std::strcpy(r->host, host);
    r->port = p;
    if (sign == '&')
      r->type = 2;
    else if (sign == '*' || sign == '~')
      r->type = 1;
    else
      rc = FAIL(NBX_ERROR);
  }
  if (rc == 0 && sealed) {
    char id[256], pw[256];
    rc = PL_decryptIDPW(sealed, id, sizeof id, pw, sizeof pw);
    if (rc != 0) {
      NBX_ERR_INITIAL(rc);
    } else {
      r->user = copyText(id);
      r->password = copyText(pw);
      if (!r->user || !r->password) rc = FAIL(NBX_ERR_MEM_ALLOC_FAILED);
    }
    std::memset(id, 0, sizeof id);
    std::memset(pw, 0, sizeof pw);
  } else if (rc == 0) {
    pthread_mutex_lock(&proxyInfoLock);
    ProxyInfoRecord *found = nullptr;
    uint32_t hit = 0;
    findProxyInfoRecord(host, p, sign, &found, &hit);
    if (hit) {
      if (outProxyList != found && removeProxyInfoRecord(found) == 0) insertProxyInfoRecord(found, 0);
      if (found->user) r->user = copyText(found->user);
      if (found->password) r->password = copyText(found->password);
      if ((found->user && !r->user) || (found->password && !r->password)) rc = FAIL(NBX_ERR_MEM_ALLOC_FAILED);
    }
    pthread_mutex_unlock(&proxyInfoLock);
  }
  vx_mp_free(host);
  vx_mp_free(port);
  wipeFree(sealed);
  if (rc != 0) {
    freeProxyInfo(r);
    return rc;
  }
  *out = r;
  return 0;
}

int isTimeout(uint32_t start, int32_t limit) {
  if (limit < 0) return 0;
  return static_cast<uint32_t>(start + static_cast<uint32_t>(limit)) < hxl_rsc_now() ? 1 : 0;
}

}  // extern "C"
