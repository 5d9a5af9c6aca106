/* The service layer: host facts, the registry of management hosts, entities
 * and service components, its data files, and the service-layer start. */
#ifndef HXL_SERVICES_H
#define HXL_SERVICES_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "nbx/hxl_thread.h"
#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sync handle of a request; only its first four members travel. */
typedef struct _vx_handle_in {
  uint16_t handle_kind;
  int32_t deadline; /* absolute seconds; -1 = none */
  int32_t thread_id;
  uint32_t request_time;
  char *text;
  unsigned char stamp[16];
} _vx_handle_in;

typedef struct SLReplyEntry {
  uint16_t security;
  uint16_t kind;
  uint16_t msg_type;
  uint16_t msg_version;
  MsgbufDesc *payload;
  _vx_handle_in *handle;
} SLReplyEntry;

/* ---- host facts */
extern char *host_name;
extern char *code_page;
extern char *agent_fqdn;
extern int32_t time_zone, dst_flag, dst_value;
extern uint32_t os_type;
extern uint16_t os_majver, os_minver, platform_id;
extern uint16_t agent_majver, agent_minver;
extern uint16_t ip_count;
extern MsgbufDesc *ip_list;

/* Test hooks: the clock of the host facts, and the resolver of the host's
 * official name (null result: not resolved). */
extern time_t (*hxl_sl_clock)(void);
extern char *(*hxl_sl_resolve)(const char *name, char *out, size_t cap);

/* "1.25" gives 1 and 250; a text without a "." piece leaves minor alone. */
void HXL_parseVersion(const char *text, uint16_t *major, uint16_t *minor);
int HXL_recordHostFacts(void);

/* ---- registry */
#define HXL_TEXT_MAX 253
#define HXL_SLOT_SIZE 512
#define HXL_SERVER_STEP 4
#define HXL_ENTITY_STEP 20
#define HXL_SC_STEP 10

typedef struct server_entry {
  char *host_id;
  char *alt_host_id;
  uint32_t host_active;
  uint32_t alt_active;
  uint16_t entity_reg_num;
  int32_t agent_index;
  uint32_t hb_interval;
  uint16_t workhour[6];
  uint32_t workhour_flag;
  uint32_t next_hb_time;
  uint32_t last_ack_time;
  uint32_t status_reported;
  uint32_t busy;
  uint32_t startup_acked;
  pthread_t owner; /* the thread that checked the slot out, while busy */
} server_entry;

typedef struct host_binding {
  uint16_t reg_count;
  char *host_id;
  char *alt_host_id;
  uint32_t host_active;
  uint32_t alt_active;
} host_binding;

typedef struct entity_entry {
  int32_t sockfd;
  char *token_str;
  unsigned char guid[16];
  uint16_t host_num;
  host_binding bind[4];
  uint32_t logon[4];
  uint16_t hb_mode;
  uint32_t hb_interval;
  uint32_t last_hb_time;
  int32_t status;
  uint32_t status_changed;
  pthread_mutex_t mutex;
} entity_entry;

typedef struct sc_entry {
  int32_t sockfd;
  char *sc_name;
  pthread_mutex_t mutex;
} sc_entry;

/* Records never move: a table is an array of record pointers with room for
 * every slot count a u16 can name, so growth only appends. */
extern server_entry *server[65536];
extern entity_entry *entity[65536];
extern sc_entry *sc[65536];
extern uint16_t max_host_num, max_en_num, max_sc_num;
extern int DM_sockfd, PL_sockfd;

extern HXL_timed_pv server_pv;
extern pthread_mutex_t entity_count_mutex;
extern pthread_mutex_t hxl_serverfile_mutex, hxl_entityfile_mutex;
extern HXL_event en_hb_ptr, hxl_hb_ptr, hxl_workhour_ptr, cfg_changed_ptr;
extern HXL_msg_queue SLqueue;
extern HXL_timed_pv SLqueue_pv_r;

/* Slot counts as another thread may read them while a table grows. */
uint16_t HXL_serverCount(void);
uint16_t HXL_entityCount(void);
uint16_t HXL_scCount(void);

/* Creates the tables with their initial slots, all free. */
int HXL_initRegistry(void);
void HXL_clearServerEntry(server_entry *e);
/* Grows a table by its step (or to at least `count` slots); -106 when the
 * memory or the u16 slot count runs out, the table unchanged. */
int HXL_growServer(uint16_t count);
int HXL_growEntity(uint16_t count);
int HXL_growSC(uint16_t count);

/* Texts a record may hold: at most 253 characters, no line end. */
int HXL_textStorable(const char *text);
/* Replace the two texts of a server slot or a binding, refusing with -101 a
 * text or a record that would not fit its data-file slot; -106 without
 * memory. The caller holds the record's lock. */
int HXL_setServerTexts(server_entry *e, const char *hostId, const char *altHostId);
int HXL_setBindingTexts(entity_entry *e, int j, const char *hostId, const char *altHostId);
size_t HXL_serverRecordSize(const server_entry *e);
size_t HXL_entityRecordSize(const entity_entry *e);

/* Server look-up (under the table mutex or a checkout): the first slot whose
 * host_id, else alt_host_id, equals the text; -1 when none. */
int HXL_findServer(const char *hostId, int hostIdOnly);
/* First free server slot, growing the table when none is (table mutex held);
 * index or -106. */
int HXL_allocServerSlot(void);

/* The table mutex of `server`, bounded by sys_default_timeout: 0 or -100. */
int HXL_serverLock(void);
void HXL_serverUnlock(void);
/* Short use: finds the host's slot (allocating one when `alloc` is set and
 * none matches), waits while another thread has it checked out, then runs
 * fn under the table mutex. A slot checked out by the calling thread itself
 * is not waited for. fn's result is returned; -111 when not found; -100 when
 * the wait runs out; -106 without room. */
typedef int (*HXL_serverFn)(int index, server_entry *e, void *arg);
int HXL_serverAccess(const char *hostId, int hostIdOnly, int alloc, HXL_serverFn fn, void *arg);
/* Checkout: as above, then marks the slot busy and releases the mutex; the
 * index is stored. 0, -111, -100 or -106. */
int HXL_serverCheckout(const char *hostId, int hostIdOnly, int alloc, int *index);
/* Checkout of slot `index` itself: 0; -111 for a free slot; -100 when it
 * stays busy beyond sys_default_timeout. */
int HXL_serverCheckoutIndex(int index);
/* The owner of a checked-out slot takes the table mutex to change it. */
int HXL_serverOwnerLock(int index);
/* With the owner lock held: clears busy, releases the mutex and wakes every
 * waiter. The one place busy is cleared. */
void HXL_serverCheckin(int index);
/* For an owner not holding the mutex (failure paths): lock, clear, wake. */
void HXL_serverRelease(int index);

/* Entity look-ups return the index with the entity's mutex held, or -1. */
int HXL_findEntityByGUID(const unsigned char guid[16]);
int HXL_findEntityBySock(int sockfd);
/* The slot of a known GUID, else the first free one (growing the table);
 * index with the mutex held, or -106. */
int HXL_allocEntity(const unsigned char guid[16]);
int HXL_findBinding(const entity_entry *e, const char *hostId);
/* The host's binding, else the first free one; -114 when all four are used. */
int HXL_allocBinding(const entity_entry *e, const char *hostId);
void HXL_freeEntityEntry(entity_entry *e);

int HXL_findSCBySock(int sockfd);
/* The socket's slot, else the first free one (growing); mutex held; the name
 * replaced. Index, -101 or -106. */
int HXL_allocSC(int sockfd, const char *name);

/* ---- data files */
void HXL_recordData(int kind, int index);
int HXL_prepareDataFiles(void);
int HXL_restoreDataFiles(void);
int HXL_readServerFile(int fd);
int HXL_readEntityFile(int fd);
/* Reads one image from memory into the table (the file readers' core). */
int HXL_readServerImage(const unsigned char *data, size_t len);
int HXL_readEntityImage(const unsigned char *data, size_t len);
/* Test hook: called after each numbered step of a write (1 to 9). */
extern void (*hxl_record_step_hook)(int kind, int step);

/* ---- service-layer start */
int HXL_initSLqueue(void);
int HXL_initSL(void);

#ifdef __cplusplus
}
#endif

#endif
