// Routing: next hops over the host-id grammar, and a small name cache in
// front of the system resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_parser.h"
#include "hxl/hxl_routing.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

int (*hxl_route_resolve)(const char *, uint32_t *, int, int *) = nullptr;
time_t (*hxl_route_clock)(void) = nullptr;

namespace {

NameCacheEntry g_entries[HXL_NAME_CACHE_SIZE];
NameCacheEntry *g_chains[HXL_NAME_CACHE_CHAINS];
NameCacheEntry *g_lru = nullptr;
pthread_mutex_t g_cacheMutex = PTHREAD_MUTEX_INITIALIZER;
char *g_neighborhood = nullptr;  // read without a lock; replaced texts stay alive

int fail(int code, int line) {
  NBX_recordError(1, code, 0, __FILE_NAME__, line);
  return code;
}
#define FAIL(code) fail((code), __LINE__)
#define PASS(code) (NBX_recordError(0, (code), 0, __FILE_NAME__, __LINE__), (code))

void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) {
  char line[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  HXL_LOGINFO(line);
}

time_t now() { return hxl_route_clock ? hxl_route_clock() : time(nullptr); }

char *copyText(const char *s, size_t n) {
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
  if (!c) return nullptr;
  memcpy(c, s, n);
  c[n] = 0;
  return c;
}
char *copyText(const char *s) { return copyText(s, strlen(s)); }
char *copyText(const std::string &s) { return copyText(s.data(), s.size()); }

void release(char **p) {
  if (*p) vx_mp_free(*p);
  *p = nullptr;
}

// ---- list operations (name-cache mutex held)

void rebuildLRUList() {
  for (int i = 0; i < HXL_NAME_CACHE_SIZE; ++i) {
    NameCacheEntry &e = g_entries[i];
    e.lnext = &g_entries[(i + 1) % HXL_NAME_CACHE_SIZE];
    e.lprev = &g_entries[(i + HXL_NAME_CACHE_SIZE - 1) % HXL_NAME_CACHE_SIZE];
    e.cprev = e.cnext = nullptr;
  }
  for (NameCacheEntry *&c : g_chains) c = nullptr;
  g_lru = &g_entries[0];
}

void collapsed(const char *op) {
  info("%s: Name Cache collapsed\n", op);
  rebuildLRUList();
}

bool halfLinked(const NameCacheEntry *a, const NameCacheEntry *b) { return (a == nullptr) != (b == nullptr); }

int insertHashEntry(NameCacheEntry *e) {
  if (e->bucket < 0 || e->bucket >= HXL_NAME_CACHE_CHAINS) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (e->cnext && e->cprev) return 0;
  if (halfLinked(e->cnext, e->cprev)) return FAIL(NBX_ERROR);
  NameCacheEntry *&head = g_chains[e->bucket];
  if (head && (!head->cnext || !head->cprev)) {
    collapsed("insertHashEntry");
    if (!g_chains[e->bucket]) return insertHashEntry(e);
  }
  if (!head) {
    e->cnext = e->cprev = e;
  } else {
    e->cnext = head;
    e->cprev = head->cprev;
    head->cprev->cnext = e;
    head->cprev = e;
  }
  head = e;
  return 0;
}

int extractHashEntry(NameCacheEntry *e) {
  if (!e->cnext && !e->cprev) return 0;
  if (halfLinked(e->cnext, e->cprev)) return FAIL(NBX_ERROR);
  if (e->bucket < 0 || e->bucket >= HXL_NAME_CACHE_CHAINS || !g_chains[e->bucket]) {
    collapsed("extractHashEntry");
    return 0;
  }
  NameCacheEntry *&head = g_chains[e->bucket];
  if (e->cnext == e) {
    head = nullptr;
  } else {
    e->cprev->cnext = e->cnext;
    e->cnext->cprev = e->cprev;
    if (head == e) head = e->cnext;
  }
  e->cnext = e->cprev = nullptr;
  return 0;
}

int insertLRUEntry(NameCacheEntry *e, int front) {
  if (e->lnext && e->lprev) return 0;
  if (halfLinked(e->lnext, e->lprev)) return FAIL(NBX_ERROR);
  if (g_lru && (!g_lru->lnext || !g_lru->lprev)) {
    collapsed("insertLRUEntry");
    if (e->lnext && e->lprev) {  // the rebuild took it in
      if (front) g_lru = e;
      return 0;
    }
  }
  if (!g_lru) {
    e->lnext = e->lprev = e;
    g_lru = e;
    return 0;
  }
  e->lnext = g_lru;
  e->lprev = g_lru->lprev;
  g_lru->lprev->lnext = e;
  g_lru->lprev = e;
  if (front) g_lru = e;
  return 0;
}

int extractLRUEntry(NameCacheEntry *e) {
  if (!e->lnext && !e->lprev) return 0;
  if (halfLinked(e->lnext, e->lprev)) return FAIL(NBX_ERROR);
  if (!g_lru) return FAIL(NBX_ERR_ROUTE_NAME_CACHE);
  if (!g_lru->lnext || !g_lru->lprev) {
    collapsed("extractLRUEntry");
    return extractLRUEntry(e);
  }
  if (e->lnext == e) {
    g_lru = nullptr;
  } else {
    e->lprev->lnext = e->lnext;
    e->lnext->lprev = e->lprev;
    if (g_lru == e) g_lru = e->lnext;
  }
  e->lnext = e->lprev = nullptr;
  return 0;
}

NameCacheEntry *getLRUEntry() {
  if (!g_lru || !g_lru->lnext || !g_lru->lprev) collapsed("getLRUEntry");
  NameCacheEntry *e = g_lru;
  extractLRUEntry(e);
  extractHashEntry(e);
  release(&e->name);
  release(&e->addresses);
  e->bucket = -1;
  e->expiry = -1;
  e->hits = 0;
  return e;
}

bool valid(const NameCacheEntry *e, time_t t) {
  return e->bucket >= 0 && e->expiry >= t && e->hits < HXL_NAME_CACHE_HITS;
}

// The resolver's answer as an address list, under gethostbyname_mutex.
int resolveName(const char *name, std::string *list) {
  uint32_t addrs[256];
  int count = 0;
  int rc = -1;
  pthread_mutex_lock(&gethostbyname_mutex);
  if (hxl_route_resolve) {
    rc = hxl_route_resolve(name, addrs, 256, &count);
  } else {
    struct hostent *h = gethostbyname(name);
    if (h && h->h_addrtype == AF_INET && h->h_length == 4) {
      for (char **a = h->h_addr_list; *a && count < 256; ++a) memcpy(&addrs[count++], *a, 4);
      rc = 0;
    }
  }
  pthread_mutex_unlock(&gethostbyname_mutex);
  if (rc != 0 || count <= 0) return NBX_ERR_NAME_RESOLVE_FAILED;
  list->clear();
  for (int i = 0; i < count && list->size() < 1000; ++i) {
    char dotted[INET_ADDRSTRLEN];
    struct in_addr in;
    in.s_addr = addrs[i];
    inet_ntop(AF_INET, &in, dotted, sizeof dotted);
    if (i > 0) list->append("?|");
    list->append(dotted);
  }
  list->push_back('?');
  return 0;
}

// ---- next hop

// 1 with name and port copies when the token names a host by name.
int splitHostName(const char *token, char **name, char **port) {
  const char *colon = strchr(token, ':');
  const size_t n = colon ? static_cast<size_t>(colon - token) : strlen(token);
  bool isName = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = token[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') isName = true;
  }
  if (!isName) return 0;
  *name = copyText(token, n);
  *port = colon ? copyText(colon) : nullptr;
  if (!*name || (colon && !*port)) {
    release(name);
    release(port);
    return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  }
  return 1;
}

// The first compound host of a host id, as a copy.
int firstCompound(const char *hostId, char **out) {
  *out = nullptr;
  char *text = copyText(hostId);
  if (!text) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  char *rest = nullptr;
  const int rc = HXL_parseHostID(text, out, &rest);
  vx_mp_free(text);
  return rc == 0 ? 0 : PASS(rc);
}

int resolveCompoundHost(char **hop) {
  char *proxies = nullptr, *relays = nullptr;
  int rc = HXL_parseCompoundHost(*hop, &proxies, &relays);
  if (rc != 0) return PASS(rc);
  if (!relays || !*relays) {
    release(&proxies);
    release(&relays);
    return FAIL(NBX_ERROR);
  }
  if (proxies) {
    rc = resolveHostList(&proxies);
    if (rc == 0) {
      char *joined = copyText(std::string(proxies) + relays);
      if (!joined) rc = FAIL(NBX_ERR_MEM_ALLOC_FAILED);
      else {
        release(hop);
        *hop = joined;
      }
    }
  } else {
    rc = resolveHostList(&relays);
    if (rc == 0) {
      release(hop);
      *hop = relays;
      relays = nullptr;
    }
  }
  release(&proxies);
  release(&relays);
  return rc == 0 ? 0 : PASS(rc);
}

bool sameEntry(const std::string &list, const std::string &entry) {
  size_t start = 0;
  for (;;) {
    const size_t bar = list.find('|', start);
    if (list.compare(start, bar == std::string::npos ? std::string::npos : bar - start, entry) == 0) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

int applyOutboundPath(const char *outbound, char **hop) {
  char *hp = nullptr, *hr = nullptr, *op = nullptr, *orl = nullptr;
  int rc = HXL_parseCompoundHost(*hop, &hp, &hr);
  if (rc == 0) rc = HXL_parseOutboundPath(outbound, &op, &orl);
  if (rc != 0) {
    release(&hp);
    release(&hr);
    return PASS(rc);
  }
  if (op && !orl && hp) {
    // Proxies against proxies: the hop stands only through a shared entry.
    bool shared = false;
    const std::string ops(op);
    std::string hps(hp);
    size_t start = 0;
    while (!shared) {
      const size_t bar = hps.find('|', start);
      shared = sameEntry(ops, hps.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    if (!shared) release(hop);
  } else if (*outbound) {
    char *first = nullptr;
    rc = firstCompound((std::string(outbound) + *hop).c_str(), &first);
    if (rc == 0) {
      release(hop);
      *hop = first;
    }
  }
  release(&hp);
  release(&hr);
  release(&op);
  release(&orl);
  return rc == 0 ? 0 : PASS(rc);
}

int computeNeighborhood(const char *own, const char *ap, char **out) {
  *out = nullptr;
  if (!own || !ap || !*ap) return 0;
  const char *at = strstr(own, ap);
  if (!at) return 0;
  *out = copyText(own, static_cast<size_t>(at - own) + strlen(ap));
  return *out ? 0 : FAIL(NBX_ERR_MEM_ALLOC_FAILED);
}

int matchHostPrefix(const char *own, const char *dest, const char **rest) {
  const size_t n = strlen(own);
  if (strncmp(dest, own, n) == 0 && (dest[n] == '>' || dest[n] == 0)) {
    *rest = dest[n] ? dest + n + 1 : dest + n;
    return 1;
  }
  *rest = dest;
  return 0;
}

}  // namespace

extern "C" {

int hashName(const char *name) {
  const size_t len = strlen(name);
  const size_t n = len < 64 ? len : 64;
  int16_t h = 0;
  for (size_t i = 0; i < n; ++i) h = static_cast<int16_t>(h ^ static_cast<int16_t>(static_cast<signed char>(name[len - i])));
  int r = h % HXL_NAME_CACHE_CHAINS;
  return r < 0 ? r + HXL_NAME_CACHE_CHAINS : r;
}

const char *HXL_getNeighborhood(void) { return __atomic_load_n(&g_neighborhood, __ATOMIC_ACQUIRE); }

int HXL_initRouting(void) {
  pthread_mutex_lock(&g_cacheMutex);
  for (int i = 0; i < HXL_NAME_CACHE_SIZE; ++i) {
    NameCacheEntry &e = g_entries[i];
    release(&e.name);
    release(&e.addresses);
    e.bucket = -1;
    e.expiry = -1;
    e.hits = 0;
  }
  rebuildLRUList();
  pthread_mutex_unlock(&g_cacheMutex);
  char *old = nullptr;
  const int rc = switchNeighborhood(&old);
  return rc == 0 ? 0 : PASS(rc);
}

int switchNeighborhood(char **oldNeighborhood) {
  if (!oldNeighborhood) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  char *next = nullptr;
  const int rc = computeNeighborhood(self_hostID, hxl_articulation_point, &next);
  if (rc != 0) return PASS(rc);
  *oldNeighborhood = __atomic_exchange_n(&g_neighborhood, next, __ATOMIC_ACQ_REL);
  return 0;
}

int lookupNameCache(const char *name, char **addresses) {
  if (!name || !addresses) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *addresses = nullptr;
  const int h = hashName(name);
  pthread_mutex_lock(&g_cacheMutex);
  const time_t t = now();
  NameCacheEntry *e = g_chains[h];
  NameCacheEntry *hit = nullptr;
  for (int steps = 0; e && steps < HXL_NAME_CACHE_SIZE; ++steps) {
    NameCacheEntry *next = e->cnext;
    const bool last = next == g_chains[h];
    if (valid(e, t)) {
      if (e->name && strcmp(e->name, name) == 0) {
        hit = e;
        break;
      }
    } else {
      extractHashEntry(e);
      extractLRUEntry(e);
      insertLRUEntry(e, 1);
      if (!g_chains[h]) break;
    }
    if (last || !next) break;
    e = next;
  }
  int rc = 0;
  if (hit) {
    *addresses = copyText(hit->addresses);
    if (!*addresses) rc = FAIL(NBX_ERR_MEM_ALLOC_FAILED);
    ++hit->hits;
    if (g_lru && g_lru->lprev != hit) {
      extractLRUEntry(hit);
      insertLRUEntry(hit, 0);
    }
  } else {
    NameCacheEntry *fresh = getLRUEntry();
    std::string list;
    rc = resolveName(name, &list);
    if (rc == 0) {
      fresh->name = copyText(name);
      fresh->addresses = copyText(list);
      *addresses = copyText(list);
      if (!fresh->name || !fresh->addresses || !*addresses) {
        release(&fresh->name);
        release(&fresh->addresses);
        release(addresses);
        rc = NBX_ERR_MEM_ALLOC_FAILED;
      }
    }
    if (rc == 0) {
      fresh->bucket = static_cast<int16_t>(h);
      fresh->expiry = static_cast<int32_t>(t + HXL_NAME_CACHE_TTL);
      fresh->hits = 1;
      insertHashEntry(fresh);
      insertLRUEntry(fresh, 0);
    } else {
      insertLRUEntry(fresh, 1);  // back to be reused next, empty
      FAIL(rc);
    }
  }
  pthread_mutex_unlock(&g_cacheMutex);
  return rc;
}

int refreshNameCacheEntry(const char *name) {
  if (!name) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  const int h = hashName(name);
  pthread_mutex_lock(&g_cacheMutex);
  NameCacheEntry *e = g_chains[h], *found = nullptr;
  for (int steps = 0; e && steps < HXL_NAME_CACHE_SIZE; ++steps) {
    if (e->name && strcmp(e->name, name) == 0) {
      found = e;
      break;
    }
    e = e->cnext;
    if (e == g_chains[h]) break;
  }
  int rc = 0;
  if (found) {
    extractLRUEntry(found);
    std::string list;
    rc = resolveName(name, &list);
    if (rc == 0) {
      char *c = copyText(list);
      if (!c) rc = NBX_ERR_MEM_ALLOC_FAILED;
      else {
        release(&found->addresses);
        found->addresses = c;
      }
    }
    insertLRUEntry(found, 0);
    if (rc != 0) FAIL(rc);
  }
  pthread_mutex_unlock(&g_cacheMutex);
  return rc;
}

int resolveHostList(char **list) {
  if (!list || !*list) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  for (;;) {
    char *copy = copyText(*list);
    if (!copy) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
    char *cursor = copy;
    bool changed = false;
    int rc = 0;
    while (cursor && rc == 0) {
      char *next = nullptr;
      char *token = HXL_extractToken(cursor, "|", &next);
      char *name = nullptr, *port = nullptr;
      const int isName = token ? splitHostName(token, &name, &port) : 0;
      if (isName < 0) {
        rc = isName;
      } else if (isName == 1) {
        char *answer = nullptr;
        rc = lookupNameCache(name, &answer);
        if (rc == 0) {
          std::string done;
          for (const char *p = answer; *p; ++p) {
            if (*p == '?') {
              if (port) done.append(port);
            } else {
              done.push_back(*p);
            }
          }
          vx_mp_free(answer);
          rc = HXL_substString(list, token, done.c_str());
          changed = rc == 0;
        }
        release(&name);
        release(&port);
        break;
      }
      cursor = next;
    }
    vx_mp_free(copy);
    if (rc != 0) return PASS(rc);
    if (!changed) return 0;
  }
}

int getNextHop(const char *ownId, const char *dest, const char *outbound, const char *neighborhood, int *local,
               char **nextHop) {
  if (!ownId || !dest || !local || !nextHop) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *nextHop = nullptr;
  *local = 0;
  if (strcmp(ownId, dest) == 0) {
    *local = 1;
    return 0;
  }
  const char *rest = nullptr;
  char *hop = nullptr;
  int rc;
  if (matchHostPrefix(ownId, dest, &rest) == 1) {
    rc = firstCompound(rest, &hop);
    if (rc == 0) rc = resolveCompoundHost(&hop);
    if (rc != 0) {
      release(&hop);
      return PASS(rc);
    }
    *nextHop = hop;
    return 0;
  }
  rc = firstCompound(dest, &hop);
  if (rc == 0 && outbound && *outbound) rc = applyOutboundPath(outbound, &hop);
  if (rc == 0 && hop) rc = resolveCompoundHost(&hop);
  if (rc == 0 && neighborhood && *neighborhood && strncmp(dest, neighborhood, strlen(neighborhood)) == 0) {
    char *direct = nullptr;
    rc = firstCompound(dest + strlen(neighborhood), &direct);
    if (rc == 0) rc = resolveCompoundHost(&direct);
    if (rc == 0) {
      if (hop) {
        char *both = copyText(std::string(direct) + "+" + hop);
        release(&direct);
        release(&hop);
        if (!both) rc = FAIL(NBX_ERR_MEM_ALLOC_FAILED);
        hop = both;
      } else {
        hop = direct;
        direct = nullptr;
      }
    }
    release(&direct);
  }
  if (rc != 0) {
    release(&hop);
    return PASS(rc);
  }
  *nextHop = hop;
  return 0;
}

int HXL_route(const char *dest, uint16_t security, int split, int wrap, int origin, uint16_t priority,
              uint16_t transport, uint32_t sendTime, int32_t timeout, MsgbufDesc *msg) {
  if (!dest || !msg) {
    if (msg) NBX_freeMsgbuf(msg);
    return FAIL(NBX_ERR_ILLEGAL_PARAM);
  }
  info("[Into RoutingLayer] (To=%.400s)", dest);
  const char *own = self_hostID;
  int local = 0;
  char *hop = nullptr;
  int rc = own ? getNextHop(own, dest, hxl_outbound_path, HXL_getNeighborhood(), &local, &hop)
               : FAIL(NBX_ERROR);
  if (rc != 0) {
    info("[ErrAt RoutingLayer] (ret=%d)", rc);
    NBX_freeMsgbuf(msg);
    return rc;
  }
  if (local) {
    HXL_LOGINFO("HXL_route: got a message for local, call HXL_assemble");
    HXL_LOGINFO("[UpOut RoutingLayer]");
    rc = HXL_assemble(msg, security);  // takes msg
    if (rc == 0) HXL_LOGINFO("HXL_route: got a message for local, HXL_assemble return");
    else NBX_ERR_INHERENT(rc);
    return rc;
  }
  if (!hop) {
    info("[ErrAt RoutingLayer] (ret=%d)", -1);
    NBX_freeMsgbuf(msg);
    return FAIL(NBX_ERROR);
  }
  info("HXL_route: call HXL_disassemble, next_hop = %.400s", hop);
  HXL_LOGINFO("[DownOut RoutingLayer]");
  // HXL_disassemble takes the descriptor only when it queues the bytes as
  // they stand; otherwise it copies them and the descriptor is ours to free.
  const uint32_t len = static_cast<uint32_t>(msg->end - msg->cursor);
  const uint32_t dataSize = fl_seg_size > 20 ? fl_seg_size - 20u : 0u;
  const bool taken = !wrap && !(split && dataSize > 0 && len > dataSize);
  rc = HXL_disassemble(hop, dest, security, split, wrap, static_cast<uint32_t>(origin), priority, transport, sendTime,
                       static_cast<uint32_t>(timeout), msg);
  if (!taken || rc != 0) NBX_freeMsgbuf(msg);
  vx_mp_free(hop);
  if (rc == 0) HXL_LOGINFO("HXL_route: HXL_disassemble return");
  else NBX_ERR_INHERENT(rc);
  return rc;
}

}  // extern "C"
