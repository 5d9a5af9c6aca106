/* The wire header in front of every message between relay daemons. */
#ifndef HXL_RML_H
#define HXL_RML_H

#include <stdint.h>

#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RML_FIXED_LEN 22u
#define RML_INITIAL_TTL 32u

/* A parsed header; the two texts belong to the holder (vx_mp_free). */
typedef struct RMLHeader {
  uint32_t total;
  uint16_t headerLen;
  uint32_t payloadLen;
  uint16_t reserved;
  uint16_t ttl;
  uint16_t transport;
  uint16_t security;
  unsigned char checksum[2];
  char *dest;
  char *source;
} RMLHeader;

/* The part of self_hostID after its last '>' (all of it without one). */
extern const char *self_postfix;

int getPostfix(void);
int computeRMLChecksum(const void *bytes, uint16_t len, uint16_t *sum);
int buildRMLHeader(uint32_t payloadLen, uint16_t transport, uint16_t security, const char *dest,
                   MsgbufDesc **out);
int parseRMLHeader(MsgbufDesc *desc, uint32_t *total, uint16_t *headerLen, uint32_t *payloadLen,
                   uint16_t *reserved, uint16_t *ttl, uint16_t *transport, uint16_t *security,
                   unsigned char checksum[2], char **dest, char **source);
int replaceRMLHeader(void **buf, uint32_t *len);

/* The receiver's checks of a whole message of len bytes: parse, checksum,
 * total. 0 fills hdr (texts owned by the caller, freed with
 * freeRMLHeaderTexts) and *payloadOffset; -381 for a malformed header. */
int checkRMLMessage(const void *bytes, uint32_t len, RMLHeader *hdr, uint32_t *payloadOffset);
void freeRMLHeaderTexts(RMLHeader *hdr);

#ifdef __cplusplus
}
#endif

#endif
