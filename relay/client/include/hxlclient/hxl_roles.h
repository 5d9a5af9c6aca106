/* Role libraries over the relay client library: the entity (libHXL_Entity),
 * the DM (libHXL_DM), the service component (libHXL_AP) and the
 * management-server client (libHXL_PL). Each keeps no state of its own. A function's
 * result out-parameter carries the daemon's or DM's verdict; the return
 * value says whether the exchange worked. */
#ifndef HXLCLIENT_HXL_ROLES_H
#define HXLCLIENT_HXL_ROLES_H
#include <stdint.h>

#include "fx/dm_guid.h"
#include "hxlclient/hxl_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXL_LIST_EMERGENCY 65001
#define HXL_LIST_NORMAL 65002
#define HXL_LIST_MAX 100

/* entity role */
int NBX_EN_registerEntity(const char *host, const char *loginId, const char *password, const char *mgmtProductType,
                          const char *entityProductType, const unsigned char *guid, MsgbufDesc *regData,
                          MsgbufDesc *regMsg, int32_t timeout, char **certificate, int32_t *result,
                          MsgbufDesc **replyData);
int NBX_EN_unregisterEntity(const char *host, const char *loginId, const char *password,
                            const char *mgmtProductType, const unsigned char *guid, const char *unregMsg,
                            int32_t timeout, int32_t *result);
int NBX_EN_logonEntity(const char *host, const char *certificate, int32_t timeout, const unsigned char *guid,
                       int32_t *result, MsgbufDesc **logonData);
int NBX_EN_logoffEntity(const char *host, const char *certificate, int32_t timeout, const unsigned char *guid,
                        int32_t *result);
int HXL_queryAGSlaveHost(const char *host, int32_t timeout, char **counterpart, int32_t *active);
int MR_EN_setHeartbeatMode(const unsigned char *guid, uint16_t mode, int32_t interval, int32_t *result);
int MR_EN_sendHeartbeat(void);
int NBX_EN_queryManagementSystem(const char *host, int32_t timeout, uint16_t *count, MsgbufDesc **list);
/* Reads the logon result data of a 225 reply into a record the caller holds locked. */
int HXL_EN_readLogonData(MsgbufDesc *reply, _magnt_host_in *rec, const char *certificate, uint16_t *mode,
                         uint32_t *interval, uint16_t bounds[6]);

/* DM role */
int NBX_DM_declareDM(int32_t *result);
int NBX_DM_queryEntityStatus(const _token_in *token, int32_t timeout, uint16_t *count, MsgbufDesc **list);
int NBX_DM_setHeartbeatFrequency(const _token_in *token, uint32_t interval, int32_t agentIndex, int32_t timeout,
                                 int32_t *result);
int NBX_DM_replyHostRegistration(_vx_handle_in *handle, int32_t result, uint32_t interval, MsgbufDesc *a,
                                 MsgbufDesc *b, MsgbufDesc *c);
int NBX_DM_replyHostUnregistration(_vx_handle_in *handle, int32_t result);
int NBX_DM_replyEntityRegistration(_vx_handle_in *handle, const char *certificate, int32_t result,
                                   MsgbufDesc *data);
int NBX_DM_replyEntityUnregistration(_vx_handle_in *handle, int32_t result);
int NBX_DM_replyEntityLogon(_vx_handle_in *handle, int32_t result, MsgbufDesc *data);
int NBX_DM_replyEntityLogoff(_vx_handle_in *handle, int32_t result);
int NBX_DM_replyAttachment(_vx_handle_in *handle, int32_t result);
int NBX_DM_replyDetachment(_vx_handle_in *handle, int32_t result);
int NBX_DM_replyManagementSystemQuery(_vx_handle_in *handle, uint16_t count, MsgbufDesc *list);
int NBX_DM_replyTokenQuery(_vx_handle_in *handle, int32_t result, const _token_in *token);

/* service-component role */
int NBX_AP_attach(const char *id, uint16_t type, const char *user, const char *password, int32_t timeout,
                  int32_t *result);
int NBX_AP_detach(const char *id, int32_t timeout, int32_t *result);
int NBX_AP_request(const char *host, const char *id, uint16_t type, uint16_t version, MsgbufDesc *req,
                   uint16_t priority, uint16_t security, int32_t timeout, uint16_t *replySecurity,
                   uint16_t *replyType, uint16_t *replyVersion, MsgbufDesc **replyBuf);

/* management-server client role */
int NBX_PL_declarePL(int32_t *result);
int NBX_PL_getPLToken(const char *host, _token_in **token);
int NBX_PL_checkPLToken(const _token_in *token, int32_t *answer);
int NBX_PL_checkLocalToken(const _token_in *token, int32_t *answer);

#ifdef __cplusplus
}
#endif
#endif
