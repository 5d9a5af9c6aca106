/* The local client protocol: the listener on the inner port, the handshake,
 * the list of admitted local connections and the frames on them. */
#ifndef HXL_SDK_H
#define HXL_SDK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "hxl/hxl_msgfilter.h" /* sock_readn, sock_writen */
#include "hxl/hxl_token.h"
#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXL_MR_CONNECT_REQUEST 101
#define HXL_AP_CONNECT_REPLY 102
/* How long a client has for its part of the handshake. */
#define HXL_HANDSHAKE_SECONDS 5
/* A remote client refused: the daemon waits this long before closing. */
#define HXL_REJECT_SECONDS 10

typedef struct LocalConn {
  int sockfd;
  int remote;
  _token_in *token; /* none for handshake version 1 */
  pthread_mutex_t wlock;
  struct LocalConn *next;
} LocalConn;

extern LocalConn *sockfd_list;
extern pthread_mutex_t sockfd_list_mutex;
extern int block_conn_flag;

void *HXL_listenIn_thr(void *arg);
int HXL_SL_sendMsg(int sockfd, uint32_t length, const void *bytes);
/* To the program of dest only: not to another that took its socket number since. */
int HXL_SL_sendMsgTo(const _token_in *dest, uint32_t length, const void *bytes);
int HXL_SL_recvMsg(int sockfd, MsgbufDesc **msg);
int HXL_addLocalConn(int sockfd, int remote, _token_in *token);
int HXL_removeLocalConn(int sockfd);
int HXL_killRemoteConnection(void);
void setRemoteConnectEnableFlag(int flag);

/* Start-up probe through the client library: 1 when another daemon answers
 * on the local port (its connection is closed again). */
int HXL_probeRunningDaemon(uint16_t port);
/* The client library's security cap for what the probe sends. */
int HXL_setClientMaxSecurity(long level);
/* The local port bound, not listening, before the probe and anything else
 * of the daemon's connects: no connection then draws it as its source port
 * (an inner port inside the ephemeral range). The socket, or -1 when the
 * port cannot be bound. */
int HXL_holdInnerPort(uint16_t port);
/* That socket until the listener listens (-1 when none). */
extern int hxl_inner_port_hold;

/* The connection thread of an admitted client (its own module). */
void *conn_handling_thr(void *arg);

/* The port the listener is bound to, once it listens (0 before). */
extern int hxl_listen_port;

#ifdef __cplusplus
}
#endif

#endif
