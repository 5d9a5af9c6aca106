/* Routing: the next hop of a message and the name cache in front of the
 * system resolver. */
#ifndef HXL_ROUTING_H
#define HXL_ROUTING_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXL_NAME_CACHE_SIZE 128
#define HXL_NAME_CACHE_CHAINS 32
#define HXL_NAME_CACHE_TTL 600
#define HXL_NAME_CACHE_HITS 1024

typedef struct NameCacheEntry {
  int16_t bucket;
  char *name;
  char *addresses;
  struct NameCacheEntry *cprev, *cnext;
  struct NameCacheEntry *lprev, *lnext;
  int32_t expiry;
  uint32_t hits;
} NameCacheEntry;

int HXL_initRouting(void);
/* Takes msg on every return: handed to HXL_assemble or HXL_disassemble, or
 * freed. */
int HXL_route(const char *dest, uint16_t security, int split, int wrap, int origin, uint16_t priority,
              uint16_t transport, uint32_t sendTime, int32_t timeout, MsgbufDesc *msg);
int switchNeighborhood(char **oldNeighborhood);
int refreshNameCacheEntry(const char *name);

int getNextHop(const char *ownId, const char *dest, const char *outbound, const char *neighborhood, int *local,
               char **nextHop);
int lookupNameCache(const char *name, char **addresses);
int resolveHostList(char **list);
int hashName(const char *name);
/* The current neighbourhood (replaced texts stay alive). */
const char *HXL_getNeighborhood(void);

/* Test hooks: the resolver (IPv4 addresses in network order; 0 or -1) and
 * the clock of the cache. */
extern int (*hxl_route_resolve)(const char *name, uint32_t *addresses, int max, int *count);
extern time_t (*hxl_route_clock)(void);

#ifdef __cplusplus
}
#endif

#endif
