/* Relay client library: the one connection of a process to its local relay
 * daemon, the framing of the local protocol and the synchronisation handle
 * that ties a reply to the thread waiting for it. */
#ifndef HXLCLIENT_HXL_CLIENT_H
#define HXLCLIENT_HXL_CLIENT_H
#include <pthread.h>
#include <stdint.h>

#include "hxl/hxl_token.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MR_CONNECT_REQUEST 101
#define AP_CONNECT_REPLY 102
#define AP_CONNECTION_BROKEN_TO_HXL 371
#define MU_DESTINATION_ERROR 3
#define MU_MESSAGE_SECURITY_NOT_MATCH 8
#define MR_DISCONNECT_REQUEST 103
#define AP_DISCONNECT_REPLY 104
#define EN_WORK_HOUR_SETTING_NOTIFY 120
#define AP_SELFHOSTID_CHANGED_REQUEST 123
#define MR_SELFHOSTID_CHANGED_REPLY 124
#define AG_HOST_UNREACHABLE_NOTIFY 129
#define AP_HOSTID_CHANGED_REQUEST 138
#define MR_HOSTID_CHANGED_REPLY 139
#define HXL_SDK_ERROR_REPORT 140
#define DM_QUERY_TOKEN_REQUEST 234
#define MU_QUERY_TOKEN_REPLY 235
#define MU_HOSTID_CHANGED_REQUEST 308
#define MU_HOSTID_CHANGED_REPLY 309
#define MR_SEND_FILE 125
#define AP_FILE_RECEIVED_NOTIFY 351
#define AP_FILE_SENT_STATUS 352
#define EN_SET_WORK_HOUR_NOTIFY 372
#define EN_MSGFILTER_SETTING_NOTIFY 373
#define SC_MSGFILTER_SETTING_REPLY 374
#define MU_SELFHOSTID_CHANGED_NOTIFY 375
#define MU_HOSTID_CHANGED_NOTIFY 376
#define EN_MSGFILTER_SETTING_REQUEST 401
#define HXL_CLIENT_WORD "NBXSDK"
#define HXL_DAEMON_WORD "NBXHXL"
#define HXL_SDK_VERSION 2
#define HXL_DEFAULT_INNER_PORT 1234
/* A frame length above this (or of 0) ends the connection before any allocation. */
#define HXL_CLIENT_MAX_FRAME (64u * 1024u * 1024u)

#define HXL_KIND_REQUEST 0
#define HXL_KIND_REPLY 1
#define HXL_KIND_ONEWAY 2

/* Synchronisation handle. On the wire: handle_ver, expire_time, thread_id,
 * send_time (14 bytes); the text and the digest stay in memory. */
typedef struct _vx_handle_in {
  uint16_t handle_ver;
  int32_t expire_time;
  int32_t thread_id;
  uint32_t send_time;
  char *src_token_str;
  unsigned char digest[16];
} _vx_handle_in;

/* One management host the entity logs on to. */
typedef struct _magnt_host_in {
  char *main_host;
  char *standby_host;
  int main_active;
  int standby_active;
  char *certificate;
  int logged_on;
  uint16_t ui2WorkHourPolicy[6];
  int workhour_flag;
  uint16_t ui2EmergencyMsgList[100];
  uint16_t ui2NormalMsgList[100];
  pthread_mutex_t mutex;
} _magnt_host_in;

#define HXL_MAGNT_HOST_MAX 4

/* One received message in the client queue. */
typedef struct SDK_queue_elem {
  _token_in *source;
  uint16_t security;
  uint16_t kind;
  uint16_t type;
  uint16_t version;
  MsgbufDesc *buffer;
  _vx_handle_in *handle;
} SDK_queue_elem;

/* The local header as a reader sees it. */
typedef struct HXL_SLHeader {
  uint16_t header_len;
  uint16_t header_ver;
  char *dst_token_str;
  char *src_token_str;
  uint16_t priority;
  uint16_t security;
  uint16_t kind;
} HXL_SLHeader;

/* Process-wide client state, linked by name from the role libraries. */
extern int connected_flag;
extern int sockfd;
extern _token_in *self_token;
extern char *self_token_str;
extern _token_in *hxl_token;
extern char *hxl_token_str;
extern unsigned char self_guid[17];
extern unsigned char hxl_guid[17];
extern uint16_t hb_mode;
extern int hb_interval;
extern int dm_flag;
extern int pl_flag;
extern int sc_flag;
extern _magnt_host_in magnt_host[HXL_MAGNT_HOST_MAX];
extern uint16_t magnt_host_count;
extern pthread_mutex_t global_var_mutex;
extern pthread_mutex_t hxl_token_mutex;
extern pthread_mutex_t self_token_mutex;
extern HXL_msg_queue SDKqueue;
extern HXL_timed_pv SDKqueue_pv_r;

/* connection */
int MR_connect(const char *host, uint16_t port);
int brokenSocketHandler(void);
int HXL_initSDK(void);
void cleanupSockfd(void);
int conn_to_hxl(const void *address); /* a struct sockaddr_in */
void *SDK_receive_thr(void *unused);
int insertBrokenSocketMsg(void);

/* client queue functions */
int SDKqueue_cmpfunc(void *element, void *key);
int SDKqueue_dropfunc(void *element, void *unused);
void SDKqueue_dropobj(void *element);
int SDKqueue_dropbroken(void *element, void *key);

/* frames: the whole frame under the write lock; 0, or -103 after which the
 * connection is reset. The header writer caps the security level at the
 * library's maximum. */
int HXL_SDK_writeFrame(MsgbufDesc *body);
int HXL_SDK_putHeader(MsgbufDesc *body, const char *dst, const char *src, uint16_t priority,
                      uint16_t security, uint16_t kind);
int HXL_SDK_putHandle(MsgbufDesc *body, const _vx_handle_in *handle);
/* Reads the header of a body in read mode and leaves the cursor after it
 * (extra header bytes skipped). 0, or -101 for a header shorter than its
 * fields or reaching past the body; texts are freed with vx_mp_free. */
int HXL_SDK_getHeader(MsgbufDesc *body, HXL_SLHeader *header);
/* Reads one frame body: 0, -103 on a failed read or a length of 0 or above the limit. */
int HXL_SDK_readFrame(int fd, MsgbufDesc **body);

/* requests, replies, one-way messages; the public forms refuse the
 * library's reserved types and priority 0 */
int MR_requestIn(_token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *req, uint16_t priority,
                 uint16_t security, int32_t timeout, uint16_t *replySecurity, uint16_t *replyType,
                 uint16_t *replyVersion, MsgbufDesc **replyBuf);
int MR_request(_token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *req, uint16_t priority,
               uint16_t security, int32_t timeout, uint16_t *replySecurity, uint16_t *replyType,
               uint16_t *replyVersion, MsgbufDesc **replyBuf);
int MR_replyIn(_vx_handle_in *handle, uint16_t type, uint16_t version, MsgbufDesc *buf, uint16_t priority,
               uint16_t security);
int MR_reply(_vx_handle_in *handle, uint16_t type, uint16_t version, MsgbufDesc *buf, uint16_t priority,
             uint16_t security);
int MR_sendMessageIn(_token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *buf, uint16_t priority,
                     uint16_t security);
int MR_sendMessage(_token_in *dest, uint16_t type, uint16_t version, MsgbufDesc *buf, uint16_t priority,
                   uint16_t security);
int MR_receive(int32_t timeout, uint16_t *type, uint16_t *version, MsgbufDesc **buf, _token_in **source,
               uint16_t *security, _vx_handle_in **handle);
/* Asks the own daemon to carry a file to the destination; returns once the
 * request is written (the outcome comes later as a 352). */
int MR_sendFile(_token_in *dest, const char *path, uint16_t type, uint16_t version, MsgbufDesc *buf,
                uint16_t security);
/* The id a requesting thread's handles carry: unique among the process's live threads. */
int32_t HXL_SDK_threadId(void);

/* tokens, the security cap, the token query and the disconnect */
int MR_Token2Str(const _token_in *token, char **text);
int MR_Str2Token(const char *text, _token_in **token);
int MR_freeToken(_token_in *token);
int MR_getHost(const _token_in *token, char **text);
int MR_getDMToken(const char *host, _token_in **token);
int MR_getSelfToken(_token_in **token);
int MR_queryToken(const char *host, const char *name, int32_t timeout, int32_t *result, _token_in **token);
int MR_setMaxSecurityLevel(uint16_t level);
int MR_disconnect(int32_t *result);

/* management hosts */
int checkPolicy(const _token_in *dest, uint16_t type);
int checkServer(const char *host);
int chkSystemMsg(uint16_t type);
/* the daemon's notices about management hosts; those given a reply buffer
 * append an i32 result (0, or -1) */
int HXL_receiveAGWorkhourSetting(MsgbufDesc *buffer);
int HXL_receiveMsgFilterSetting(MsgbufDesc *buffer, MsgbufDesc *reply);
int HXL_receiveHostUnreachableNotify(MsgbufDesc *buffer); /* takes the buffer */
int HXL_receiveHostIDChangedNotify(uint16_t type, MsgbufDesc *buffer, MsgbufDesc *reply);
/* Logs the entity on at the other host of its management pair. */
int HXL_relogonEntity(const char *host, const char *certificate);

/* shared by the role libraries */
/* A new token of the local daemon. */
int HXL_SDK_daemonToken(_token_in **token);
/* A request of `type` at its table levels, version 1, and the check of its
 * answer: type 8 from a DM -132, another type or level -108. */
int HXL_SDK_exchange(_token_in *dest, uint16_t type, MsgbufDesc *req, int32_t timeout, uint16_t expect, int toDM,
                     MsgbufDesc **reply);
/* Declares this connection in a role: request `type`, answer `type`+1 with
 * the daemon's i32 result in `*result`. On 0 the own token takes `id` as its
 * id and pid and `*flag` is set; when that token cannot be made the error is
 * returned with `*result` -1 and the role left unset. */
int HXL_SDK_declareRole(uint16_t type, int32_t id, int *flag, int32_t *result);
/* The own token under `id` (id and pid) and its text, `*flag` set: a short
 * memory retry, any other failure returned at once with nothing changed. */
int HXL_SDK_takeRoleToken(int32_t id, int *flag);
/* Seconds left of `timeout` (-1: -1) since `start` (calendar seconds), 0 when spent. */
int32_t HXL_SDK_timeLeft(int32_t timeout, long start);
/* The bytes written into a buffer (or left to read in one being read). */
int HXL_SDK_bufferBytes(MsgbufDesc *buf, const void **bytes, uint32_t *len);
/* 1 for a handle received and not yet released. */
int HXL_SDK_isLiveHandle(const _vx_handle_in *handle);
/* Prints the calling thread's error stack and clears it (unless kept). */
void HXL_SDK_reportErrors(void);

/* the library's own message-type table */
uint16_t HXL_SDK_getMsgSecurity(uint16_t type);
uint16_t HXL_SDK_getMsgPriority(uint16_t type);
int HXL_SDK_chkMsgSecurity(uint16_t type, uint16_t security);

/* synchronisation handle and small services */
int HXL_packHandleMd5(_vx_handle_in *handle);
int HXL_chkHandleMd5(const _vx_handle_in *handle);
int HXL_chkToken(const _token_in *token);
void HXL_clearErrStack(void);
void HXL_set_keep_errstack_flag(int flag);

typedef struct MD5_CTX {
  uint32_t state[4];
  uint64_t count;
  unsigned char buffer[64];
} MD5_CTX;
void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned int len);
void MD5Final(unsigned char digest[16], MD5_CTX *ctx);

#ifdef __cplusplus
}
#endif
#endif
