/* The relay daemon's global state, system parameters, configuration getters
 * and logs. */
#ifndef HXL_GLOBAL_H
#define HXL_GLOBAL_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "hxl/hxl_token.h"
#include "nbx/nbx_errtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXL_VERSION "1.11"
#define HXL_BUILD "1031"
#define HXL_CFG_BUF 1024
/* The longest message the daemon accepts from a peer or a client. */
#define HXL_MAX_MSG_LEN (64u * 1024u * 1024u)

/* identity and policy (the daemon's own identity: below, outside the C names) */
extern char *slave_hostID;
extern _token_in slavehxl_token;
extern char *slavehxl_token_str;
extern char *hxl_outbound_path;
extern uint16_t hxl_outer_port;
extern uint16_t hxl_inner_port;
extern uint16_t hxl_min_security;
extern int hxl_allow_udp;
extern char *hxl_articulation_point;
extern char *save_file_path;
extern pthread_mutex_t save_file_path_mutex;
extern int enable_ip_transparency;
extern int enable_remote_connect;
extern int32_t sys_default_timeout;
extern int32_t monitor_ip_period;
extern int SockFD;
extern pthread_mutex_t gethostbyname_mutex;
extern int32_t self_state;

/* system parameters kept for the lower layers */
extern uint16_t reader_count, writer_count, hash_count, reader_conn_count, udp_table_size;
extern int standalone_nbx, close_idle_conn, close_before_send;
extern int32_t max_idle_time;
extern uint16_t fl_seg_size, fl_window_size, fl_max_retry_times;
extern int32_t fl_default_timeout;
extern int fl_ack_flag;
extern uint16_t e2e_thread_count;
extern uint16_t ft_pkt_size, ft_window_size, ft_max_retry_times;
extern int32_t ft_default_timeout;

void setReaderCount(uint16_t v);
void setWriterCount(uint16_t v);
void setHashCount(uint16_t v);
void setReaderConnCount(uint16_t v);
void setUDPTableSize(uint16_t v);
void setStandaloneNBX(int v);
void setMaxIdleTime(int32_t v);
void setCloseIdleConn(int v);
void setCloseBeforeSend(int v);
void setFLSegmentSize(uint16_t v);
void setFLWindowSize(uint16_t v);
void setFLDefaultTimeout(int32_t v);
void setFLMaxRetryTimes(uint16_t v);
void setFLAckFlag(int v);
void setE2EThreadCount(uint16_t v);
void setFTPacketSize(uint16_t v);
void setFTWindowSize(uint16_t v);
void setFTDefaultTimeout(int32_t v);
void setFTMaxRetryTimes(uint16_t v);
void setSysDefaultTimeout(int32_t v);
void setMonitorIPPeriod(int32_t v);

/* Follow-ups of the layers that own them; each is filled when its layer is
 * built. Unset, the key is stored and nothing more happens. */
extern int (*hxl_hook_switchNeighborhood)(void);
extern int (*hxl_hook_switchHostID)(const char *newHostId);
extern int (*hxl_hook_switchIPTransparency)(void);
extern void (*hxl_hook_setRemoteConnectEnableFlag)(int flag);
extern int (*hxl_hook_getCfgProxy)(void);

/* End-to-end key lists as read from the configuration. */
typedef struct HXLKeyEntry {
  int isPublic;
  int isSlave;
  char *keyFile;
  char *hostId;
  unsigned char guid[16];
  char *pass; /* private keys: the unsealed pass phrase */
  struct HXLKeyEntry *next;
} HXLKeyEntry;
extern HXLKeyEntry *hxl_public_keys;
extern HXLKeyEntry *hxl_private_keys;
extern int (*hxl_hook_switchAsymKeyList)(int isPublic, HXLKeyEntry *list);

int HXL_initSysParam(void);
int HXL_initGlobal(void);
int HXL_recordProcessID(void);
int HXL_recordThreadID(void);
uint32_t getIPAddr(void);
int HXL_getIPList(uint16_t max, uint32_t *addresses, uint16_t *count);

int HXL_getCfgHostID(void);
int HXL_getCfgGUID(void);
int HXL_getCfgOutbound(int startup);
int HXL_getCfgOuterPort(void);
int HXL_getCfgInnerPort(void);
int HXL_getCfgMinSecurity(int startup);
int HXL_getCfgMaxSecurity(int startup);
int HXL_getCfgAllowUDP(int startup);
int HXL_getCfgArticulationPoint(int startup);
int HXL_getCfgPubKey(void);
int HXL_getCfgPriKey(void);
int HXL_getCfgProxy(void);
int HXL_getCfgSaveFilePath(int startup);
int HXL_getCfgEnableIPTransparency(int startup);
int HXL_getCfgEnableRemoteConnect(int startup);
int HXL_getCfgSysDefaultTimeout(int startup);
int HXL_getCfgMonitorIPPeriod(int startup);
/* Reloads one key by name (a local client's reload request); -101 for a key
 * that cannot be reloaded. */
int HXL_reloadCfgKey(const char *key);

/* logs */
int HXL_openInfoLog(const char *name);
int HXL_openWarningLog(const char *name);
int HXL_openMsgLog(const char *name);
int HXL_closeInfoLog(void);
int HXL_closeWarningLog(void);
int HXL_closeMsgLog(void);
int HXL_openErrLog(const char *name);
int HXL_closeErrLog(void);
int HXL_setMsgLogRange(uint16_t begin, uint16_t end);
void HXL_logInfoIn(const char *text, const char *file, int line);
/* 1 while the info log is open: callers skip formatting lines nobody reads. */
int HXL_infoLogOpen(void);
void HXL_logWarningIn(const char *text, const char *file, int line);
void HXL_logMsgIn(int direction, uint16_t type, uint16_t version, const char *from, const char *to,
                  uint16_t security, const char *file, int line);
char *addDateToFilename(char *buf, size_t size, int dayOffset, const char *name);
char *addCurrentDateToFilename(char *buf, size_t size, const char *name);
/* Opens the logs the configuration switches on (start of the daemon). */
void HXL_openConfiguredLogs(void);
void HXL_logBanner(const char *step1, const char *step2);
void *HXL_zipLogs_thr(void *);
/* One round of the compression thread. */
void HXL_zipLogsOnce(void);
/* A host id as it may appear in a log: proxy credentials after '#' masked. */
void HXL_maskHostID(const char *hostId, char *out, size_t cap);
/* Test hook: the clock of the log lines (default time(2)). */
extern time_t (*hxl_log_clock)(void);

#define HXL_LOGINFO(text) HXL_logInfoIn((text), __FILE_NAME__, __LINE__)
#define HXL_LOGWARN(text) HXL_logWarningIn((text), __FILE_NAME__, __LINE__)

#ifdef __cplusplus
}

/* The daemon's own identity. The client library that the daemon also links
 * exports the same names for the client's identity; these keep their names
 * in the daemon's code and link apart from the library's. */
namespace hxld {
extern unsigned char self_guid[16];
extern _token_in self_token;
extern char *self_token_str;
}  // namespace hxld
using hxld::self_guid;
using hxld::self_token;
using hxld::self_token_str;
#endif

#endif
