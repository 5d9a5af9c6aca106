/* Local client connections and the dispatcher: the local message header,
 * delivery to local clients, the daemon's answers and error reports. */
#ifndef HXL_DISPATCH_H
#define HXL_DISPATCH_H

#include <stdint.h>

#include "hxl/hxl_services.h" /* _vx_handle_in */
#include "hxl/hxl_token.h"
#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXL_MU_DESTINATION_ERROR 3
#define HXL_MR_DISCONNECT_REQUEST 103
#define HXL_AP_DISCONNECT_REPLY 104
#define HXL_MR_DECLARE_DM_REQUEST 105
#define HXL_MR_DECLARE_PL_REQUEST 121
#define HXL_AP_ERROR_REPLY 140

/* The local header and type words that start every message after the
 * handshake; the texts are owned by the record. */
typedef struct LocalMsgHeader {
  uint16_t header_length;
  uint16_t header_version;
  char *dest;
  char *src;
  uint16_t priority;
  uint16_t security;
  uint16_t kind; /* 0 request, 1 reply, 2 one-way */
  uint16_t msg_type;
  uint16_t msg_version;
} LocalMsgHeader;

/* Reads the header from the buffer's cursor, skipping fields this daemon
 * does not know; 0 or the buffer's error. HXL_freeLocalHeader releases the
 * record, also after a failure. */
int HXL_readLocalHeader(MsgbufDesc *msg, LocalMsgHeader *h);
void HXL_freeLocalHeader(LocalMsgHeader *h);
/* The sync handle as it travels (u16, i32, i32, u32) into a zeroed record,
 * which the caller frees also after a failure. */
int HXL_readSyncHandle(MsgbufDesc *msg, _vx_handle_in **handle);
int HXL_putSyncHandle(MsgbufDesc *msg, const _vx_handle_in *h);
/* A new buffer holding a local header and the type words (version 1). */
int HXL_buildLocalHeader(MsgbufDesc **out, const char *dest, const char *src, uint16_t type, uint16_t kind);
int HXL_buildLocalHeaderEx(MsgbufDesc **out, const char *dest, const char *src, uint16_t type, uint16_t version,
                           uint16_t kind, uint16_t priority, uint16_t security);

/* AP_ERROR_REPLY with the code and the request's sync handle. */
int MR_reportErrorToClient(int code, const _vx_handle_in *handle, const char *clientToken, int sockfd);
int HXL_disconnectHandler(int sockfd);

#ifdef __cplusplus
}
#endif

#endif
