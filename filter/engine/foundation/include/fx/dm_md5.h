/* MD5 message digest (RFC 1321). */
#ifndef DM_MD5_H
#define DM_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps the running state of one MD5 digest: Init starts it, Update feeds bytes in pieces, and
   Final writes the 16-byte result. */
typedef struct {
  uint32_t state[4];
  uint64_t count; /* bytes fed */
  unsigned char buffer[64];
} DM_MD5_CTX;

void dm_MD5_Init(DM_MD5_CTX* ctx);
void dm_MD5_Update(DM_MD5_CTX* ctx, const void* data, size_t len);
void dm_MD5_Final(unsigned char digest[16], DM_MD5_CTX* ctx);

#ifdef __cplusplus
}
#endif

#endif
