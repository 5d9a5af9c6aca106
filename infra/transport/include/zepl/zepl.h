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
/* The name (IPv4 or IPv6 text, or DNS name) the server's certificate must carry,
 * checked by the next client handshake; null or "" clears it. */
int ZEPL_Set_Peer_Name(const char* name, ZEPL_CONN_HANDLE* conn_handle);
/* 1 and the names the certificate proves, '|'-joined (its common name only
 * when it has no DNS alternative name), when the peer showed a certificate
 * verified against the trusted authorities; else 0. */
int ZEPL_Get_Peer_Names(char* buf, int buf_len, ZEPL_CONN_HANDLE* conn_handle);
int verify_callback(int ok, struct x509_store_ctx_st* store);

/* ---- proxies ---- */

struct sockaddr_in;

/* {code, text} pairs of the SOCKS reply lookups; the first pair is the default */
typedef struct ZEPL_REPLY_TEXT {
  unsigned char code;
  const char* text;
} ZEPL_REPLY_TEXT;
extern const ZEPL_REPLY_TEXT socks4_rep_strings[5];
extern const ZEPL_REPLY_TEXT socks5_method_strings[5];
extern const ZEPL_REPLY_TEXT socks5_rep_strings[10];
const char* socks4_rep_string(int code);
const char* socks5_method_string(int code);
const char* socks5_rep_string(int code);

/* The state of one HTTP exchange, filled by Check_HTTP_Response. */
typedef struct ZEPL_HTTP_STATE {
  int32_t status;            /* -(2000 + HTTP status) of the last response; 0 before one */
  int32_t chunked;
  int32_t content_length;    /* -1 when absent */
  int32_t keep_alive;
  int32_t local_file;        /* the download target exists */
  char etag[1024];
  char last_modified[64];
  int32_t challenge_origin;  /* 0 none, 1 server (401), 2 proxy (407) */
  char challenges[4096];     /* NUL-terminated entries, ended by an empty one */
  char ntlm_challenge[4096]; /* Base64 of the NTLM challenge message */
  int32_t scheme;            /* in use: 0 none, 1 NTLM, 2 Basic, 3 Digest */
  int32_t via_proxy;         /* requests go to an HTTP proxy in absolute form */
  char saved_auth[2048];     /* last server authorization line sent */
  char location[2048];
  char* header_copy;         /* when set, a 4,096-byte text each header line is appended to */
} ZEPL_HTTP_STATE;

int socks4_connect(ZEPL_CONN_HANDLE* conn_handle, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote,
                   unsigned char* wrong_version);
int socks4_do_request(int fd, int cmd, int atyp, const char* host, int port, unsigned char* rep,
                      struct sockaddr_in* bound, const char* user, unsigned char* version);
int socks5_connect(ZEPL_CONN_HANDLE* conn_handle, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote);
int socks5_do_method(int fd, const unsigned char* methods, int nmethods, unsigned char* chosen);
int socks5_auth_user(int fd, const char* user, const char* password);
int socks5_do_request(int fd, int cmd, int atyp, const void* addr, int port, unsigned char* rep,
                      struct sockaddr_in* bound);
int http_connect(ZEPL_CONN_HANDLE* conn_handle, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote);
int Connect_HTTP_Proxy(ZEPL_CONN_HANDLE* conn_handle, ZEPL_PROXY_INFO* proxy, ZEPL_REMOTE_ADDR* remote,
                       ZEPL_HTTP_STATE* http_state);
int Check_HTTP_Response(char* buf, int len, ZEPL_HTTP_STATE* http_state);
int CheckHeader(const char* buf, int len);
void HTTP_Init(ZEPL_HTTP_STATE* http_state);
void SkipWhite(char** p);
void SkipNonWhite(char** p);

/* ---- proxy authentication ---- */

typedef struct ZEPL_BUFFER {
  char* ptr;
  int32_t size;
} ZEPL_BUFFER;
void BufferInit(ZEPL_BUFFER* b);
int BufferResize(ZEPL_BUFFER* b, int new_size);
char* BufferQueryPtr(ZEPL_BUFFER* b);
void BufferTerminate(ZEPL_BUFFER* b);

/* Digest challenge fields; each points into the challenge text, "" when absent. */
typedef struct ZEPL_DIGEST_DATA {
  char* nonce;
  char* realm;
  char* algorithm;
  char* qop;
  char* opaque;
} ZEPL_DIGEST_DATA;

typedef char HASHHEX[33];

/* where has room bytes (its NUL included); 1 appended or none needed, 0 no line can
 * be made, -1 the line would not fit the room (nothing written past it) */
int AddAuthorizationHeader(char* where, int room, char* challenges, const char* ntlm_challenge, const char* user,
                           const char* password, const char* method, const char* target, const char* header_name,
                           int32_t* scheme);
int ValidateAuthenticationMethods(char* challenges);
int SetDigestAuthData(char* challenge, ZEPL_DIGEST_DATA* out);
int AuthConverse(const char* ntlm_challenge, ZEPL_BUFFER* out, const char* user, const char* password);
int CrackUserAndDomain(char* user_text, char** user, char** domain);
/* challenge_len: the bytes of the decoded challenge message (0 for none) */
int Create_NTLM_Auth(const unsigned char* challenge, int challenge_len, const char* domain, const char* user,
                     const char* password, unsigned char** message, int* message_len);
int Generate_NTLM_Msg1(const char* host, const char* domain, unsigned char** message, int* message_len);
void Create_response(const char* password, const unsigned char* challenge, unsigned char* out48);
void calc_resp(const unsigned char* key21, const unsigned char* challenge, unsigned char* out24);
void setup_des_key(const unsigned char* key7, void* schedule);
void assign_int_to_char(uint16_t value, unsigned char* out);
int uuencode(const unsigned char* data, int count, ZEPL_BUFFER* out);
int uudecode(const char* text, ZEPL_BUFFER* out, int* count);
void CvtHex(const unsigned char* digest16, HASHHEX out);
void DigestCalcHA1(const char* alg, const char* user, const char* realm, const char* password, const char* nonce,
                   const char* cnonce, HASHHEX session_key);
void DigestCalcResponse(const HASHHEX ha1, const char* nonce, const char* nonce_count, const char* cnonce,
                        const char* qop, const char* method, const char* digest_uri, const HASHHEX h_entity,
                        HASHHEX response);

typedef struct ZEPL_MD5_CTX {
  uint32_t state[4];
  uint32_t count[2];
  unsigned char buffer[64];
} ZEPL_MD5_CTX;
void MD5Init(ZEPL_MD5_CTX* ctx);
void MD5Update(ZEPL_MD5_CTX* ctx, const unsigned char* input, unsigned int len);
void MD5Final(unsigned char digest[16], ZEPL_MD5_CTX* ctx);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);

typedef struct ZEPL_MD4_CTX {
  uint32_t state[4];
  uint32_t count[2];
  unsigned char buffer[64];
} ZEPL_MD4_CTX;
void MD4Init(ZEPL_MD4_CTX* ctx);
void MD4Update(ZEPL_MD4_CTX* ctx, const unsigned char* input, unsigned int len);
void MD4Final(unsigned char digest[16], ZEPL_MD4_CTX* ctx);
void MD4Transform(uint32_t state[4], const unsigned char block[64]);

/* ---- datagrams ---- */

int ZEPL_UDP_Sendto(ZEPL_CONN_HANDLE* conn_handle, ZEPL_REMOTE_ADDR* remote, ZEPL_PROXY_INFO* proxy, const void* data,
                    int data_len);
int ZEPL_UDP_Recvfrom(ZEPL_CONN_HANDLE* conn_handle, ZEPL_REMOTE_ADDR* sender, void* buf, int buf_len);
int ZEPL_UDP_Recvfrom_PEEK(ZEPL_CONN_HANDLE* conn_handle, ZEPL_REMOTE_ADDR* sender, void* buf, int buf_len);
int ZEPL_UDP_Connect_Proxy(ZEPL_PROXY_INFO* proxy, ZEPL_CONN_HANDLE* conn_handle);
int socks5_udp_connect(ZEPL_CONN_HANDLE* conn_handle, ZEPL_PROXY_INFO* proxy);
int ZEPL_UDPProxy_Monitor(ZEPL_PROXYCONN_HANDLE_SET* set, int* timeout);
int ZEPL_PROXYCONN_INIT(ZEPL_PROXYCONN_HANDLE_SET** set);
int ZEPL_PROXYCONN_FREE(ZEPL_PROXYCONN_HANDLE_SET* set);
int ZEPL_PROXYCONN_COPY(ZEPL_PROXYCONN_HANDLE_SET* dst, const ZEPL_PROXYCONN_HANDLE_SET* src);
void ZEPL_PROXYCONN_ZERO(ZEPL_PROXYCONN_HANDLE_SET* set);
void ZEPL_PROXYCONN_SET(ZEPL_CONN_HANDLE* conn_handle, ZEPL_PROXYCONN_HANDLE_SET* set);
void ZEPL_PROXYCONN_CLR(ZEPL_CONN_HANDLE* conn_handle, ZEPL_PROXYCONN_HANDLE_SET* set);
int ZEPL_PROXYCONN_ISSET(ZEPL_CONN_HANDLE* conn_handle, ZEPL_PROXYCONN_HANDLE_SET* set);

/* ---- HTTP client ---- */

typedef struct ZEPL_HTTP_HANDLE {
  ZEPL_CONN_HANDLE* conn;
  int32_t status;
  const char* download_file;
  char pending[8192];
  int32_t pending_count;
  char proxy_auth[2048];
  int32_t body_ended;
  int32_t chunked;
  int32_t remaining;         /* -1: until the server closes */
  int32_t connected;
  char response_header[4096];
  char error_body[16384];
} ZEPL_HTTP_HANDLE;

/* The server of a request and its own credentials (for a 401). */
typedef struct ZEPL_HTTP_SERVER {
  ZEPL_REMOTE_ADDR addr;
  char* user;
  char* password;
} ZEPL_HTTP_SERVER;

/* request options */
#define ZEPL_HTTP_OPT_CACHE   1
#define ZEPL_HTTP_OPT_SSL     2
#define ZEPL_HTTP_OPT_SSL2    4
#define ZEPL_HTTP_OPT_RESUME  8

int ZEPL_HTTP_Initiate(ZEPL_HTTP_HANDLE** http_handle, int timeout);
int ZEPL_HTTP_SendRequest(int method, int options, ZEPL_SSL_HANDLE* ssl_handle, const char* url,
                          ZEPL_HTTP_SERVER* server, ZEPL_PROXY_INFO* proxy, const char* body, int body_len,
                          const char* extra_headers, ZEPL_HTTP_HANDLE* http_handle);
int ZEPL_HTTP_Recv(ZEPL_HTTP_HANDLE* http_handle, char* buf, int buf_len);
int ZEPL_HTTP_Close(ZEPL_HTTP_HANDLE* http_handle);
int ZEPL_HTTP_GetStatus(ZEPL_HTTP_HANDLE* http_handle);
int ZEPL_HTTP_GetLength(ZEPL_HTTP_HANDLE* http_handle);
int ZEPL_HTTP_SetResumeFileInfo(ZEPL_HTTP_HANDLE* http_handle, const char* file_name);
int ZEPL_HTTP_CallUrl(int method, const char* url, int options, ZEPL_HTTP_SERVER* server, ZEPL_PROXY_INFO* proxy,
                      const char* body, int body_len, const char* extra_headers, char* out_buf, int out_size,
                      const char* download_file, int timeout);
int ZEPL_HTTP_CallUrl_To_DynMem(int method, const char* url, int options, ZEPL_HTTP_SERVER* server,
                                ZEPL_PROXY_INFO* proxy, const char* body, int body_len, const char* extra_headers,
                                char** out_body, int step, int* out_len, int timeout);
int ZEPL_HTTP_CallUrl_To_DynMem_Ex(int method, const char* url, int options, ZEPL_HTTP_SERVER* server,
                                   ZEPL_PROXY_INFO* proxy, const char* body, int body_len, const char* extra_headers,
                                   char** out_body, int step, int* out_len, int timeout, char** out_header,
                                   int* out_header_len);
void ZEPL_HTTP_MemFree(char* body);
void ZEPL_HTTP_MemFree_Ex(char* body, char* header);
char* CheckURL(const char* url, int* options);
int GetChunkedSize(const char* line);
int StoreFileInfo(const char* modify_time, const char* etag, long length, const char* file_name);
/* out buffers: modify time and ETag of the given capacities */
int QueryETag(char* modify_time, int modify_cap, char* etag, int etag_cap, long* length, const char* file_name);
long FromHttpTime(const char* text);
int MonthFromStr(const char* name);
/* header has room bytes */
void ChangeResponseHeader(char* header, int room, int body_len);

#ifdef __cplusplus
}
#endif

#endif
