/* Outstanding requests of the daemon's own threads, and the check a reply
 * must pass before it enters SLqueue. */
#ifndef HXL_SL_REQUEST_H
#define HXL_SL_REQUEST_H

#include <stdint.h>

#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

int HXL_SL_registerRequest(int32_t thread_id, uint32_t request_time, const char *destHost);
void HXL_SL_withdrawRequest(int32_t thread_id, uint32_t request_time);
/* 1 when a registered request has this handle and asked srcHost, else 0. */
int HXL_SL_replyExpected(int32_t thread_id, uint32_t request_time, const char *srcHost);

/* The daemon's own requests of types 9 and 11 (open or close its logs) and
 * 13 (reload settings): read the request, write the reply's payload. */
int HXL_switchDebugLogs(uint16_t type, MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveConfigChange(MsgbufDesc *req, MsgbufDesc *reply);

#ifdef __cplusplus
}
#endif

#endif
