// Host-id grammar. Parse outputs are vx_mp_malloc copies (rest pointers point
// into the input); on failure every output is reset and nothing stays allocated.
#include <ctype.h>

#include <cstring>

#include "hxl/hxl_parser.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

bool isProxySign(char c) { return c == '&' || c == '~' || c == '*'; }

int fail(int code) {
  NBX_ERR_INITIAL(code);
  return code;
}

bool tooLong(const char *t) { return std::strlen(t) > HXL_ELEMENT_MAX; }

char *copyRange(const char *s, size_t n) {
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
  if (!c) return nullptr;
  std::memcpy(c, s, n);
  c[n] = 0;
  return c;
}

void release(char **p) {
  if (p && *p) {
    vx_mp_free(*p);
    *p = nullptr;
  }
}

// Position of the last proxy sign at or after `from`, or -1.
long lastProxySign(const char *t, size_t len, size_t from) {
  for (size_t i = len; i-- > from;)
    if (isProxySign(t[i])) return static_cast<long>(i);
  return -1;
}

// Splits off the head before the first `sep`; rest points into the text.
int splitAt(char *text, char sep, char **head, char **rest) {
  if (head) *head = nullptr;
  if (rest) *rest = nullptr;
  if (!text || !head || !rest) return fail(NBX_ERR_ILLEGAL_PARAM);
  if (tooLong(text)) return fail(NBX_ERR_ILLEGAL_PARAM);
  char *s = std::strchr(text, sep);
  const size_t n = s ? static_cast<size_t>(s - text) : std::strlen(text);
  *head = copyRange(text, n);
  if (!*head) return fail(NBX_ERR_MEM_ALLOC_FAILED);
  *rest = s ? s + 1 : nullptr;
  return 0;
}

bool allDigits(const char *t) {
  if (!*t) return false;
  for (; *t; ++t)
    if (!isdigit(static_cast<unsigned char>(*t))) return false;
  return true;
}

// Walks `sep`-separated elements; every one must pass `check`.
bool everyElement(const char *text, char sep, int (*check)(const char *)) {
  const size_t len = std::strlen(text);
  size_t start = 0;
  for (;;) {
    const char *s = std::strchr(text + start, sep);
    const size_t end = s ? static_cast<size_t>(s - text) : len;
    char *el = copyRange(text + start, end - start);
    if (!el) {
      NBX_ERR_INITIAL(NBX_ERR_MEM_ALLOC_FAILED);
      return false;
    }
    const int ok = check(el);
    vx_mp_free(el);
    if (!ok) return false;
    if (!s) return true;
    start = end + 1;
  }
}

}  // namespace

extern "C" char *findChar(char *text, char ch) {
  if (!text) return nullptr;
  char *p = std::strchr(text, ch);
  return p ? p : text + std::strlen(text);
}

extern "C" char *HXL_strtok(char *text, const char *delimiters, char **next) {
  if (!text) return nullptr;
  if (!next) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return nullptr;
  }
  const size_t i = std::strcspn(text, delimiters ? delimiters : "");
  if (text[i] == 0) {
    *next = nullptr;
    return text;
  }
  const bool last = text[i + 1] == 0;
  text[i] = 0;
  *next = last ? nullptr : text + i + 1;
  return text;
}

extern "C" char *HXL_extractToken(char *text, const char *delimiters, char **next) {
  return HXL_strtok(text, delimiters, next);
}

extern "C" int HXL_substString(char **text, const char *oldText, const char *newText) {
  if (!newText) return 0;
  if (!text || !*text || !oldText) return fail(NBX_ERR_ILLEGAL_PARAM);
  const char *at = std::strstr(*text, oldText);
  if (!at) return fail(NBX_ERR_ILLEGAL_PARAM);
  const size_t before = static_cast<size_t>(at - *text), ol = std::strlen(oldText), nl = std::strlen(newText);
  const size_t total = std::strlen(*text) - ol + nl;
  char *r = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(total + 1)));
  if (!r) return fail(NBX_ERR_MEM_ALLOC_FAILED);
  std::memcpy(r, *text, before);
  std::memcpy(r + before, newText, nl);
  std::strcpy(r + before + nl, at + ol);
  vx_mp_free(*text);
  *text = r;
  return 0;
}

extern "C" int HXL_parseHostID(char *text, char **head, char **rest) { return splitAt(text, '>', head, rest); }

extern "C" int HXL_parseAltHost(char *text, char **first, char **rest) { return splitAt(text, '|', first, rest); }

extern "C" int HXL_parseCompoundHost(const char *text, char **proxies, char **relays) {
  if (proxies) *proxies = nullptr;
  if (relays) *relays = nullptr;
  if (!text || !proxies || !relays || tooLong(text)) return fail(NBX_ERR_ILLEGAL_PARAM);
  const size_t len = std::strlen(text);
  if (len == 0) return fail(NBX_ERROR);
  const long p = lastProxySign(text, len, 1);
  if (p >= 0) {
    *proxies = copyRange(text, static_cast<size_t>(p + 1));
    if (!*proxies) return fail(NBX_ERR_MEM_ALLOC_FAILED);
  }
  const size_t from = p >= 0 ? static_cast<size_t>(p + 1) : 0;
  *relays = copyRange(text + from, len - from);
  if (!*relays) {
    release(proxies);
    return fail(NBX_ERR_MEM_ALLOC_FAILED);
  }
  return 0;
}

extern "C" int HXL_parseProxyHost(const char *text, char **address, char **port, char **credentials, char *sign) {
  if (address) *address = nullptr;
  if (port) *port = nullptr;
  if (credentials) *credentials = nullptr;
  if (sign) *sign = 0;
  if (!text || !address || !port || !credentials || !sign || tooLong(text)) return fail(NBX_ERR_ILLEGAL_PARAM);
  const size_t len = std::strlen(text);
  const char *colon = std::strchr(text, ':');
  if (!colon || len == 0 || !isProxySign(text[len - 1])) return fail(NBX_ERR_ILLEGAL_PARAM);
  const size_t c = static_cast<size_t>(colon - text);
  if (c >= len - 1) return fail(NBX_ERR_ILLEGAL_PARAM);  // the ':' is the sign's neighbour or past it
  const char *hash = std::strchr(colon + 1, '#');
  const size_t portEnd = hash ? static_cast<size_t>(hash - text) : len - 1;
  if (portEnd <= c + 1 || portEnd > len - 1) return fail(NBX_ERROR);
  if (hash && static_cast<size_t>(hash - text) + 1 == len - 1) return fail(NBX_ERROR);
  *address = copyRange(text, c);
  *port = copyRange(colon + 1, portEnd - c - 1);
  if (hash) *credentials = copyRange(hash + 1, len - 1 - static_cast<size_t>(hash - text) - 1);
  if (!*address || !*port || (hash && !*credentials)) {
    release(address);
    release(port);
    release(credentials);
    return fail(NBX_ERR_MEM_ALLOC_FAILED);
  }
  *sign = text[len - 1];
  return 0;
}

extern "C" int HXL_parseHXLHost(const char *text, char **address, char **port) {
  if (address) *address = nullptr;
  if (port) *port = nullptr;
  if (!text || !address || !port || tooLong(text)) return fail(NBX_ERR_ILLEGAL_PARAM);
  const char *colon = std::strchr(text, ':');
  if (!colon) return fail(NBX_ERR_ILLEGAL_PARAM);
  if (colon[1] == 0) return fail(NBX_ERROR);
  *address = copyRange(text, static_cast<size_t>(colon - text));
  *port = copyRange(colon + 1, std::strlen(colon + 1));
  if (!*address || !*port) {
    release(address);
    release(port);
    return fail(NBX_ERR_MEM_ALLOC_FAILED);
  }
  return 0;
}

extern "C" int HXL_parseNextHop(const char *text, char **first, char **rest) {
  if (first) *first = nullptr;
  if (rest) *rest = nullptr;
  if (!text || !first || !rest || tooLong(text)) return fail(NBX_ERR_ILLEGAL_PARAM);
  const char *plus = std::strchr(text, '+');
  if (plus) {
    *first = copyRange(text, static_cast<size_t>(plus - text));
    *rest = copyRange(plus + 1, std::strlen(plus + 1));
  } else {
    *rest = copyRange(text, std::strlen(text));
  }
  if ((plus && !*first) || !*rest) {
    release(first);
    release(rest);
    return fail(NBX_ERR_MEM_ALLOC_FAILED);
  }
  return 0;
}

extern "C" int HXL_parseOutboundPath(const char *text, char **proxies, char **relays) {
  if (proxies) *proxies = nullptr;
  if (relays) *relays = nullptr;
  if (!text || !proxies || !relays || tooLong(text)) return fail(NBX_ERR_ILLEGAL_PARAM);
  const size_t len = std::strlen(text);
  if (len == 0) return 0;
  const bool endsGt = text[len - 1] == '>';
  if (!endsGt && !isProxySign(text[len - 1])) return fail(NBX_ERROR);
  // A sign at position 0 is looked at, and likewise counts as no proxy list.
  long p = lastProxySign(text, len, 0);
  if (p == 0) p = -1;
  if (p >= 0) {
    *proxies = copyRange(text, static_cast<size_t>(p + 1));
    if (!*proxies) return fail(NBX_ERR_MEM_ALLOC_FAILED);
  }
  if (endsGt) {
    const size_t from = p >= 0 ? static_cast<size_t>(p + 1) : 0;
    if (len - 1 > from) {
      *relays = copyRange(text + from, len - 1 - from);
      if (!*relays) {
        release(proxies);
        return fail(NBX_ERR_MEM_ALLOC_FAILED);
      }
    }
  }
  return 0;
}

extern "C" int HXL_parseArticulationPoint(const char *text, char **proxies, char **relays) {
  if (proxies) *proxies = nullptr;
  if (relays) *relays = nullptr;
  if (!text || !proxies || !relays || tooLong(text)) return fail(NBX_ERR_ILLEGAL_PARAM);
  const size_t len = std::strlen(text);
  if (len == 0) return 0;
  const char *gt = std::strchr(text, '>');
  if (!gt) {
    *proxies = copyRange(text, len);
    if (!*proxies) return fail(NBX_ERR_MEM_ALLOC_FAILED);
    return 0;
  }
  if (gt[1] != 0) return fail(NBX_ERR_ILLEGAL_PARAM);
  *relays = copyRange(text, len - 1);
  if (!*relays) return fail(NBX_ERR_MEM_ALLOC_FAILED);
  return 0;
}

extern "C" int HXL_isIP(const char *text) {
  if (!text) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return 0;
  }
  const size_t len = std::strlen(text);
  if (len == 0 || text[len - 1] == '.' || len > HXL_ELEMENT_MAX) return 0;
  for (size_t i = 0; i < len; ++i)
    if (!isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') return 0;
  int fields = 0;
  const char *p = text;
  for (;;) {
    const char *dot = std::strchr(p, '.');
    const size_t n = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
    if (n == 0) break;
    long v = 0;
    for (size_t i = 0; i < n && v <= 255; ++i) v = v * 10 + (p[i] - '0');
    if (v > 255) return 0;
    ++fields;
    if (!dot) break;
    p = dot + 1;
  }
  return fields == 4 ? 1 : 0;
}

extern "C" int HXL_isDN(const char *text) {
  if (!text) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return 0;
  }
  const size_t len = std::strlen(text);
  if (len == 0 || text[len - 1] == '.' || len > HXL_ELEMENT_MAX) return 0;
  size_t label = 0;
  for (size_t i = 0; i <= len; ++i) {
    const char c = text[i];
    if (c == '.' || c == 0) {
      if (label == 0) return 0;
      label = 0;
      continue;
    }
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return 0;
    ++label;
  }
  return 1;
}

extern "C" int HXL_isIPDN(const char *text) { return HXL_isIP(text) || HXL_isDN(text); }

extern "C" int HXL_isPort(const char *text) {
  if (!text) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return 0;
  }
  return allDigits(text) ? 1 : 0;
}

extern "C" int HXL_isIDPW(const char *text) {
  if (!text) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return 0;
  }
  for (; *text; ++text)
    if (!isxdigit(static_cast<unsigned char>(*text))) return 0;
  return 1;
}

extern "C" int HXL_isHXLHost(const char *text) {
  char *a = nullptr, *p = nullptr;
  if (HXL_parseHXLHost(text, &a, &p) != 0) return 0;
  const int ok = HXL_isIPDN(a) && HXL_isPort(p);
  vx_mp_free(a);
  vx_mp_free(p);
  return ok;
}

extern "C" int HXL_isProxyHost(const char *text) {
  char *a = nullptr, *p = nullptr, *c = nullptr, s = 0;
  if (HXL_parseProxyHost(text, &a, &p, &c, &s) != 0) return 0;
  const int ok = s != 0 && HXL_isIPDN(a) && HXL_isPort(p) && (!c || HXL_isIDPW(c));
  vx_mp_free(a);
  vx_mp_free(p);
  if (c) vx_mp_free(c);
  return ok;
}

extern "C" int HXL_isAltHXLHost(const char *text) {
  if (!text) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return 0;
  }
  return everyElement(text, '|', HXL_isHXLHost) ? 1 : 0;
}

extern "C" int HXL_isAltProxyHost(const char *text) {
  if (!text) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return 0;
  }
  return everyElement(text, '|', HXL_isProxyHost) ? 1 : 0;
}

extern "C" int HXL_isCompoundHost(const char *text) {
  char *px = nullptr, *rl = nullptr;
  if (HXL_parseCompoundHost(text, &px, &rl) != 0) return 0;
  int ok = HXL_isAltHXLHost(rl);
  if (ok && px) ok = HXL_isAltProxyHost(px);
  if (px) vx_mp_free(px);
  vx_mp_free(rl);
  return ok;
}

extern "C" int HXL_isHostID(const char *text) {
  if (!text) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return 0;
  }
  return everyElement(text, '>', HXL_isCompoundHost) ? 1 : 0;
}

extern "C" int HXL_isOutboundPath(const char *text) {
  char *px = nullptr, *rl = nullptr;
  if (HXL_parseOutboundPath(text, &px, &rl) != 0) return 0;
  int ok = 1;
  if (px) ok = HXL_isAltProxyHost(px);
  if (ok && rl) ok = HXL_isAltHXLHost(rl);
  if (px) vx_mp_free(px);
  if (rl) vx_mp_free(rl);
  return ok;
}

extern "C" int HXL_isArticulationPoint(const char *text) {
  char *px = nullptr, *rl = nullptr;
  if (HXL_parseArticulationPoint(text, &px, &rl) != 0) return 0;
  int ok = 1;
  if (rl) ok = HXL_isAltHXLHost(rl);
  else if (px) ok = HXL_isAltProxyHost(px);
  if (px) vx_mp_free(px);
  if (rl) vx_mp_free(rl);
  return ok;
}
