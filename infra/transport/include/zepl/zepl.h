/* libzepl: connection handles over TCP and UDP, plain or over TLS, directly
 * or through SOCKS and HTTP proxies, with a short negotiation header that
 * tells a listening side which kind of link follows. Every operation returns
 * 0 (or a byte count) on success and a negative code on failure. */
#ifndef ZEPL_ZEPL_H
#define ZEPL_ZEPL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;

/* Handle states. */
#define ZEPL_STATE_TCP_CLIENT   1
#define ZEPL_STATE_TCP_LISTEN   2
#define ZEPL_STATE_UDP          3
#define ZEPL_STATE_PLAIN        4
#define ZEPL_STATE_SSL          5
#define ZEPL_STATE_HTTP         6
#define ZEPL_STATE_SSL_HTTP     7
#define ZEPL_STATE_UDP_RELAYED  8

/* The connection handle; owned by its user, freed only by ZEPL_Close. */
typedef struct ZEPL_CONN_HANDLE {
  int32_t state;
  int32_t fd;
  int32_t proxy_fd;        /* control connection of a relayed UDP association, else -1 */
  struct ssl_st* ssl;      /* null while the link is plain */
  int32_t local_port;
  int32_t timeout;         /* seconds per wait; -1 blocking */
  int32_t content_length;  /* of an HTTP POST header received in negotiation */
  int32_t recv_buf_size;
  int32_t send_buf_size;
  char* recv_buf;
  char* send_buf;
  char peer_name[256];     /* name the server's certificate must carry; empty for none */
} ZEPL_CONN_HANDLE;

/* One bit per descriptor 0-1023 (bit d%32 of word d/32), then the highest member. */
typedef struct ZEPL_CONN_HANDLE_SET {
  uint32_t bits[32];
  int32_t max_fd;
} ZEPL_CONN_HANDLE_SET;

typedef ZEPL_CONN_HANDLE_SET ZEPL_PROXYCONN_HANDLE_SET;

typedef struct ZEPL_REMOTE_ADDR {
  char host[256];
  uint32_t port;
} ZEPL_REMOTE_ADDR;

/* type: 0 none, 1 HTTP, 2 SOCKS */
typedef struct ZEPL_PROXY_INFO {
  uint32_t type;
  char host[256];
  uint32_t port;
  char* user;
  char* password;
} ZEPL_PROXY_INFO;

typedef struct ZEPL_SSL_HANDLE {
  struct ssl_ctx_st* ctx;
} ZEPL_SSL_HANDLE;

/* library and debug log */
int ZEPL_Lib_Initiate(int secure);
int ZEPL_Lib_Free(void);
int ZEPL_Set_Debug_File(const char* name);
void SCM_logger(const char* file, int line, const char* msg, int code);
void ZEPL_Lib_Set_Connect_Timeout(int seconds);
int connect_nonb(int sockfd, const void* addr, int addrlen);
int ZEPL_Gethostbyname(const char* host, char (*ip_addr_buf)[256], int ip_addr_buf_num);
void pthreads_locking_callback(int mode, int type, const char* file, int line);
unsigned long pthreads_thread_id(void);

/* handles */
int ZEPL_Socket_Initiate_WithOpt(int conn_type, int local_port, ZEPL_CONN_HANDLE** conn_handle,
                                 int opt_name, int opt_value);
int ZEPL_Socket_Initiate(int conn_type, int local_port, ZEPL_CONN_HANDLE** conn_handle);
int ZEPL_Socket_Connect(ZEPL_REMOTE_ADDR* remote, ZEPL_PROXY_INFO* proxy, ZEPL_CONN_HANDLE* conn_handle);
int ZEPL_Socket_Accept(ZEPL_CONN_HANDLE* listener, ZEPL_REMOTE_ADDR* sender_addr, ZEPL_CONN_HANDLE** new_handle);
int ZEPL_Nego_Send(ZEPL_SSL_HANDLE* ssl_handle, int header_type, ZEPL_CONN_HANDLE* conn_handle);
int ZEPL_Nego_Recv(ZEPL_SSL_HANDLE* ssl_handle, int* header_type, ZEPL_CONN_HANDLE* conn_handle);
int ZEPL_Send(ZEPL_CONN_HANDLE* conn_handle, const void* data, int data_len);
int ZEPL_Recv(ZEPL_CONN_HANDLE* conn_handle, void* buf, int buf_len);
int SOCKETSEND_WITH_TIMEOUT(int fd, int timeout, const void* data, int data_len);
int SOCKETRECV_WITH_TIMEOUT(int fd, int timeout, void* buf, int buf_len);
int SSLSEND_WITH_TIMEOUT(int fd, struct ssl_st* ssl, int timeout, const void* data, int data_len);
int SSLRECV_WITH_TIMEOUT(int fd, struct ssl_st* ssl, int timeout, void* buf, int buf_len);
int ZEPL_NBX_HTTP_Reply(ZEPL_CONN_HANDLE* conn_handle, int content_length);
int ZEPL_NBX_GetLength(ZEPL_CONN_HANDLE* conn_handle);
int ZEPL_Close(ZEPL_CONN_HANDLE* conn_handle);
int ZEPL_Conn_Set_Timeout(int seconds, ZEPL_CONN_HANDLE* conn_handle);
int ZEPL_Conn_Get_Timeout(int* seconds, ZEPL_CONN_HANDLE* conn_handle);
int ZEPL_Set_SockBlocking(int blocking_tag, ZEPL_CONN_HANDLE* conn_handle);

/* descriptor sets */
int ZEPL_Select(ZEPL_CONN_HANDLE_SET* rset, ZEPL_CONN_HANDLE_SET* wset, ZEPL_CONN_HANDLE_SET* eset, int* timeout);
int ZEPL_CONN_INIT(ZEPL_CONN_HANDLE_SET** set);
int ZEPL_CONN_FREE(ZEPL_CONN_HANDLE_SET* set);
int ZEPL_CONN_COPY(ZEPL_CONN_HANDLE_SET* dst, const ZEPL_CONN_HANDLE_SET* src);
void ZEPL_CONN_ZERO(ZEPL_CONN_HANDLE_SET* set);
void ZEPL_CONN_SET(ZEPL_CONN_HANDLE* conn_handle, ZEPL_CONN_HANDLE_SET* set);
void ZEPL_CONN_CLR(ZEPL_CONN_HANDLE* conn_handle, ZEPL_CONN_HANDLE_SET* set);
int ZEPL_CONN_ISSET(ZEPL_CONN_HANDLE* conn_handle, ZEPL_CONN_HANDLE_SET* set);

/* TLS contexts */
int ZEPL_SSL_Initiate(ZEPL_SSL_HANDLE** ssl_handle);
int ZEPL_SSL_Handle_Free(ZEPL_SSL_HANDLE* ssl_handle);
int ZEPL_Set_Cipher_List(const char* cipher_list, ZEPL_SSL_HANDLE* ssl_handle);
int ZEPL_Use_Certificate_File(const char* file_name, ZEPL_SSL_HANDLE* ssl_handle);
int ZEPL_Use_Private_Key_File(const char* file_name, const char* pass_phrase, ZEPL_SSL_HANDLE* ssl_handle);
int ZEPL_Set_Trusted_CA(const char* file_name, ZEPL_SSL_HANDLE* ssl_handle);
int ZEPL_Set_Verify_CN(const char* common_name, ZEPL_SSL_HANDLE* ssl_handle);
int ZEPL_Get_Cipher(char* buf, int buf_len, ZEPL_CONN_HANDLE* conn_handle);
/* The name (IPv4 text or DNS name) the server's certificate must carry,
 * checked by the next client handshake; null or "" clears it. */
int ZEPL_Set_Peer_Name(const char* name, ZEPL_CONN_HANDLE* conn_handle);
/* 1 and the certificate's names, '|'-joined, when the peer showed a
 * certificate verified against the trusted authorities; else 0. */
int ZEPL_Get_Peer_Names(char* buf, int buf_len, ZEPL_CONN_HANDLE* conn_handle);
int verify_callback(int ok, struct x509_store_ctx_st* store);

#ifdef __cplusplus
}
#endif

#endif
