/* The transport between daemons: proxy and receiver records, link set-up and
 * security, message send and receive on a connection, datagrams, and the
 * transport's start. */
#ifndef HXL_RSCMGNT_H
#define HXL_RSCMGNT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "hxl/hxl_conntable.h"
#include "hxl/hxl_pqueue.h"
#include "zepl/zepl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest message a single datagram can carry. */
#define HXL_MAX_UDP_LEN 65507u

/* ---- out-proxy list and receiver/proxy records ---- */

typedef struct ProxyInfoRecord {
  char *host;
  uint32_t port;
  char sign;
  char *user;
  char *password;
  struct ProxyInfoRecord *prev, *next;
} ProxyInfoRecord;

extern ProxyInfoRecord *outProxyList;
extern pthread_mutex_t proxyInfoLock;

int HXL_initRscMgntUtils(void);
/* Builds the out-proxy list from ProxyInfo and makes it current. */
int HXL_buildCfgProxy(void);
int resolveHostAddrs(const char *name, char **out);
int makeProxyInfoRecord(const char *host, uint32_t port, char sign, const char *user, const char *password,
                        ProxyInfoRecord **out);
int addProxyInfo(ProxyInfoRecord **list, const char *host, uint32_t port, char sign, const char *user,
                 const char *password);
int switchProxyInfoList(ProxyInfoRecord **list);
int freeProxyInfoList(ProxyInfoRecord **list);
int freeProxyInfoRecord(ProxyInfoRecord *rec);
int insertProxyInfoRecord(ProxyInfoRecord *rec, uint16_t atTail);
int findProxyInfoRecord(const char *host, uint32_t port, char sign, ProxyInfoRecord **out, uint32_t *found);
int removeProxyInfoRecord(ProxyInfoRecord *rec);
int transformReceiverInfo(const char *text, ZEPL_REMOTE_ADDR **out);
int transformProxyInfo(const char *text, ZEPL_PROXY_INFO **out);
int freeReceiverInfo(ZEPL_REMOTE_ADDR *rec);
int freeProxyInfo(ZEPL_PROXY_INFO *rec);
int isTimeout(uint32_t start, int32_t limit);

/* Test hook: the transport's clock (default time(2)). */
extern time_t (*hxl_rsc_clock)(void);
uint32_t hxl_rsc_now(void);

/* ---- link set-up and security ---- */

typedef struct ReaderConnSet {
  ZEPL_CONN_HANDLE_SET *set;
  pthread_mutex_t lock;
} ReaderConnSet;

extern ZEPL_SSL_HANDLE *exportSSLContext, *fullSSLContext, *serverSSLContext;
extern ReaderConnSet *readerConnSets;
extern uint16_t nextReaderCounter;
extern pthread_mutex_t nextReaderLock;
/* TLS files read at start; freed by initSSLContexts once used. */
extern char *ssl_cert_file, *ssl_key_file, *ssl_key_pass, *ssl_ca_file;

int readConfigFile(void);
int initSSLContexts(void);
int initReaderConnSets(void);
int addReaderConn(int16_t reader, ZEPL_CONN_HANDLE *conn);
int removeReaderConn(int16_t reader, ZEPL_CONN_HANDLE *conn);
int copyReaderConnSet(int16_t reader, ZEPL_CONN_HANDLE_SET *dst);
int nextReader(void);
int connectPeer(uint16_t security, const char *hostID, ZEPL_CONN_HANDLE **out);
int closeConnEntry(ConnEntry *entry, int mode);
/* The link level a negotiated connection offers: 0 plain, 1 TLS with a
 * server proof only, 2 TLS whose peer showed a certificate of our CA. */
int linkLevelOf(ZEPL_CONN_HANDLE *conn, char *names, int namesCap);

/* ---- send and receive on a connection ---- */

int sendOnConn(const void *bytes, uint32_t len, ZEPL_CONN_HANDLE *conn, ConnEntry *entry, const char *hostID);
int HXL_ZEPL_Recv_Hdr(ZEPL_CONN_HANDLE *conn, ConnEntry *entry);
int recvOnConn(ZEPL_CONN_HANDLE *conn, ConnEntry *entry, int16_t reader);

/* ---- datagrams ---- */

extern ZEPL_CONN_HANDLE *udpSendConn;
int initUDP(void);
int sendUDP(int16_t writer, void **buf, uint32_t len, char **nextHop, QNode *node, uint16_t security);
void *HXL_UDPReader_thr(void *arg);
void *HXL_UDPProxyMonitor_thr(void *arg);
/* One round of the datagram reader on its handle; the code of the round. */
int HXL_UDPReaderRound(ZEPL_CONN_HANDLE *handle, int16_t thread);

/* ---- threads and start ---- */

extern int32_t hxl_connect_timeout;
void setConnectTimeout(int32_t seconds);
int HXL_initRscMgnt(void);
int HXL_closeAllConn(void);
void *HXL_accept_thr(void *arg);
void *HXL_reader_thr(void *arg);
void *HXL_writer_thr(void *arg);
void *HXL_idleConnCloser_thr(void *arg);
int HXL_readMessage(ConnEntry *entry, uint16_t level, int16_t reader);
int HXL_connWriter(int16_t writer, void **bytes, uint32_t len, char **candidate, char **nextHop,
                   uint16_t security);

#ifdef __cplusplus
}
#endif

#endif
