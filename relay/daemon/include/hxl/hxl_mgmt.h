/* The daemon's dialogue with its management hosts: host registration and
 * presence, the entities' registration and logon notices, service
 * components, and the host-state module. */
#ifndef HXL_MGMT_H
#define HXL_MGMT_H

#include <stdint.h>

#include "hxl/hxl_services.h"
#include "hxl/hxl_token.h"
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

/* The host facts as registration (201) and the start-up notice (214) carry
 * them, the time field the current time. */
int HXL_putHostFacts(MsgbufDesc *payload);
/* A copy of the active name of server slot `index` (table mutex or checkout
 * held by the caller). */
char *HXL_slotActiveName(int index);

/* ---- heartbeats and entity liveness */
uint32_t count_min(uint32_t a, uint32_t b);
void *HXL_hb_thr(void *arg);
void *HXL_checkEntityStatus_thr(void *arg);
int HXL_sendHeartbeat(const char *hostId);
int HXL_sendHeartbeatwithStatus(const char *hostId, int32_t *result);
/* For a thread that owns the host's slot `index`: an answer -299 forgets the
 * host on that slot at once. */
int HXL_sendHeartbeatwithStatusOwned(const char *hostId, int index, int32_t *result);
int HXL_sendStatusChangedEvent(const char *hostId, const unsigned char guid[16], int32_t *result);
int HXL_sendSCDeadEvent(const char *hostId, const char *scName, int32_t *result);
int HXL_brokenIPCSocketHandler(int sockfd);
int HXL_receiveHeartbeatACK(MsgbufDesc *payload);
/* One pass of each thread at the given time (the threads' bodies). */
void HXL_hbStartupPass(void);
void HXL_hbCycle(void);
uint32_t HXL_livenessCycle(void);

/* ---- work hours */
int HXL_applyWorkhourSetting(const char *hostId, int skipSockfd);
void *HXL_receiveWorkhourSetting(void *payload);
void *HXL_checkWorkhour_thr(void *arg);
int HXL_receiveStartupACK(MsgbufDesc *payload, const char *hostId);
/* The thread's parts, for a given time of day t (seconds after midnight). */
void HXL_workhourStartup(void);
int32_t HXL_workhourWait(int32_t t, int announcing);
/* One regular pass; returns 1 when an announcement is still outstanding. */
int HXL_workhourCycle(int32_t t);

/* ---- the host's addresses and its host id */
extern uint32_t monitor_ip_list[32];
extern uint16_t monitor_ip_count;
/* 1 for 10/8, 172.16/12 and 192.168/16 (network byte order; text that is no
 * address is not private). */
int isPrivateIP(uint32_t address);
int isPrivateIP_s(const char *text);
/* The host id with each address part that is not among the host's addresses
 * replaced, where it stands, by a free address of its class. *changed is 1
 * when a part was gone, 0 for a name-based id or classes that do not match
 * (left alone otherwise); *newId is a copy, null on those early exits. */
int HXL_deriveHostID(const char *hostId, const uint32_t *addresses, uint16_t count, char **newId, int *changed);
int isIPAddress(char **newId, int *changed);
/* Replaces the first occurrence of oldText in the heap text; -101 when it
 * does not occur. */
int substhostID(char **text, const char *oldText, const char *newText);
/* The daemon before the host id's last '>' (none without one) and the
 * address text after it, without its port. */
int getRelayToken(_token_in **token, char **address);

/* The monitor thread: rereads the addresses every MONITOR_IP_PERIOD seconds
 * (a day with IP transparency off) and carries out host-id changes. */
extern int hostid_switch_flag;
void *HXL_monitor_IP_thr(void *arg);
/* 1 when the list could not be read or holds the same addresses; else the
 * new list is kept and 0 returned. */
int compareIPList(void);
/* Reload hooks: a HostID reread (kept for the next cycle when a cycle
 * runs) and a changed EnableIPTransparency. */
int switchHostID(void);
int switchIPTransparency(void);
/* 123 (old, new) to the local DM: waits at most SYS_DEFAULT_TIMEOUT for one
 * to connect and tries the send three times. */
int notifyLocalDM(const char *oldId, const char *newId);
/* Mode 1: the own id changed (HostID, PREVIOUS_HOSTID, the own key entry);
 * mode 2: another host's id (its public-key records and ring entries).
 * Always 0; failures are printed. */
int modifyConfigData(int mode, const char *oldId, const char *newId);
/* 308 (a host's id changed) and 53 (re-resolve an address). */
int HXL_receiveIPChangedEvent(uint16_t type, MsgbufDesc *req, MsgbufDesc *reply);

#ifdef __cplusplus
}
#endif

#endif
