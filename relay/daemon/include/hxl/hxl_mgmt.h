/* The daemon's dialogue with its management hosts: host registration and
 * presence, the entities' registration and logon notices, service
 * components, and the host-state module. */
#ifndef HXL_MGMT_H
#define HXL_MGMT_H

#include <stdint.h>

#include "hxl/hxl_services.h"
#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- host registration and presence */
/* The caller owns the host's slot by checkout; it is checked in on return. */
int HXL_registerHost(const char *hostId, int32_t timeout, int32_t *result);
int HXL_unregisterHost(const char *hostId, int32_t *result);
/* Checks the host's slot out itself; the caller must not own it. */
int HXL_queryPresence(const char *hostId, int32_t *presence);
/* The form for a thread that owns the host's slot `index` by checkout: an
 * answer -299 forgets the host on that slot at once; the slot stays the
 * caller's either way. */
int HXL_queryPresenceOwned(const char *hostId, int index, int32_t *presence);

/* The active name of a host's slot (a copy), as the unregistration uses it. */
char *HXL_activeSide(const char *hostId);

/* ---- entity notices (the calling connection's socket comes first) */
int HXL_receiveEntityRegistrationNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply);
/* 118 with a reply buffer, 113 without one. */
int HXL_receiveEntityUnregistrationNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveEntityPurgedNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveEntitySlaveHostQuery(MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveEntityLogonNotify(int sockfd, const char *tokenText, MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveEntityRelogonNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveEntityLogoffNotify(int sockfd, const char *tokenText, MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveEntityHeartbeatSetting(int sockfd, MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveEntityHeartbeat(int sockfd);
int HXL_receiveAttachNotify(int sockfd, MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveDetachNotify(int sockfd, MsgbufDesc *reply);
int HXL_receiveDMHeartbeatSetting(MsgbufDesc *req, MsgbufDesc *reply);
int HXL_receiveDMqueryEntityStatus(MsgbufDesc *req, MsgbufDesc *reply);

/* 1 when the entity's slot belongs to a live connection other than sockfd
 * (its socket is still admitted with the pid of its token). Entity mutex
 * held by the caller. */
int HXL_entityHeldByOther(const entity_entry *e, int sockfd);

/* ---- host-state module */
extern int32_t counterpart_state;
extern int32_t default_state;
int HXL_stateManager(int deliveryFlag);
int HXL_FT_receive_state(MsgbufDesc *req, MsgbufDesc *reply);
void *HXL_FT_query_thr(void *arg);
int HXL_FT_query_state(int deliveryFlag);
int HXL_querySlaveHost(const char *hostId, char **counterpart, int32_t *state);
int HXL_receiveSlaveHostQuery(MsgbufDesc *req, MsgbufDesc *reply);
int HXL_queryHostStatus(const char *hostId);
int HXL_replyHostStatusQuery(MsgbufDesc *reply);
int HXL_send_hb_ack(const char *tokenText);
int HXL_handleHostUnreachable(const char *hostId);

/* ---- work hours (pushed to the entities logged on at a host) */
int HXL_applyWorkhourSetting(const char *hostId, int skipSockfd);

#ifdef __cplusplus
}
#endif

#endif
