/* Outstanding requests of the daemon's own threads, and the check a reply
 * must pass before it enters SLqueue. */
#ifndef HXL_SL_REQUEST_H
#define HXL_SL_REQUEST_H

#include <stdint.h>

#include "hxl/hxl_token.h"
#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

int HXL_SL_registerRequest(int32_t thread_id, uint32_t request_time, const char *destHost);
void HXL_SL_withdrawRequest(int32_t thread_id, uint32_t request_time);
/* 1 when a registered request has this handle and asked srcHost, else 0. */
int HXL_SL_replyExpected(int32_t thread_id, uint32_t request_time, const char *srcHost);

/* Sends a request of the daemon's own to a token and waits for its reply
 * (time-out -1: none); on success the caller owns the reply buffer. */
int HXL_SL_request(const _token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *payload, uint16_t priority,
                   uint16_t security, int32_t timeout, uint16_t *replyType, uint16_t *replyVersion,
                   MsgbufDesc **reply);

/* The daemon's own requests of types 9 and 11 (open or close its logs) and
 * 13 (reload settings): read the request, write the reply's payload. */
int HXL_switchDebugLogs(uint16_t type, MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveConfigChange(MsgbufDesc *req, MsgbufDesc *reply);

/* A host-id notice (138 or 123) to every admitted local client but the DM;
 * with newHostId, each client that accepts has its token's host id
 * replaced. The caller holds admissions off with block_conn_flag. */
int HXL_broadcastSelfHostIDChange(uint16_t type, uint16_t replyType, MsgbufDesc *payload, const char *newHostId);

#ifdef __cplusplus
}
#endif

#endif
