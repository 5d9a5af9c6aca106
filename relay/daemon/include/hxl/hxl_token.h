/* Relay tokens: the record naming one program a daemon serves, and its text form. */
#ifndef HXL_TOKEN_H
#define HXL_TOKEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HXL_TOKEN_MAGIC 0x0609
#define HXL_TOKEN_HOSTID_MAX 254

typedef struct _token_in {
  uint16_t type;
  uint16_t magic;
  int32_t id;
  int32_t pid;
  char *host_id;
} _token_in;

/* The daemon's own host id; the token makers give it for "localhost". */
extern char *self_hostID;

int HXL_Str2Token(const char *text, _token_in **token);
int HXL_Token2Str(const _token_in *token, char **text);
int HXL_freeToken(_token_in *token);
int HXL_getDMToken(const char *hostId, _token_in **token);
int HXL_getHXLToken(const char *hostId, _token_in **token);
int HXL_getPLToken(const char *hostId, _token_in **token);
int HXL_strcasecmp(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
