/* The connection table shared by readers and writers, with its buckets,
 * idle rings, queues and the loopback channels that wake the readers. */
#ifndef HXL_CONNTABLE_H
#define HXL_CONNTABLE_H

#include <pthread.h>
#include <stdint.h>

#include "zepl/zepl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXL_NO_BUCKET 65535u
#define HXL_NO_CONNECTOR 65535u

/* nextHop (owned, may be null) and security let a message whose holder
 * could not deliver it be parked on the ConnQueue again; parked counts how
 * often that happened to it. */
typedef struct WriteQueueNode {
  unsigned char *buf;
  uint32_t len;
  struct WriteQueueNode *next, *prev;
  char *nextHop;
  uint16_t security;
  uint16_t parked;
} WriteQueueNode;

typedef struct ConnEntry {
  uint16_t index;
  unsigned char *recvBuf;
  uint32_t recvLen;
  uint32_t recvLeft;
  struct ConnEntry *ringNext, *ringPrev;
  uint32_t inRing;
  struct ConnEntry *hashNext, *hashPrev;
  uint32_t pinned;
  pthread_mutex_t lock;
  char *hostID;
  uint16_t security;
  uint16_t bucket;
  ZEPL_CONN_HANDLE *conn;
  int16_t reader;
  int16_t writer;
  WriteQueueNode *writeQueue;
  uint32_t lastUsed;
} ConnEntry;

typedef struct ConnBucket {
  ConnEntry *first;
  pthread_mutex_t mutex;
} ConnBucket;

typedef struct IdleRing {
  ConnEntry *first;
  pthread_mutex_t mutex;
} IdleRing;

typedef struct ConnQueueNode {
  unsigned char *buf;
  uint32_t len;
  char *nextHop;
  uint32_t security;
  struct ConnQueueNode *next, *prev;
  uint16_t parked;
} ConnQueueNode;

/* How often a message handed to another writer is parked again after that
 * writer failed to deliver it; past this it is dropped and logged. */
#define HXL_MAX_PARKED 3u

typedef struct ConnQueue {
  ConnQueueNode *first;
  pthread_mutex_t mutex;
} ConnQueue;

typedef struct NotifyNode {
  ZEPL_CONN_HANDLE *conn;
  struct NotifyNode *prev, *next;
} NotifyNode;

typedef struct NotifySet {
  NotifyNode *first;
  pthread_mutex_t mutex;
} NotifySet;

typedef struct NotifyChannel {
  ZEPL_CONN_HANDLE *sendConn;
  ZEPL_CONN_HANDLE *recvConn;
  uint16_t pending;
  pthread_mutex_t mutex;
} NotifyChannel;

extern ConnEntry *ConnTable;
extern uint16_t conn_table_size;
extern ConnBucket *connBuckets;
extern IdleRing *idleRings;
extern ConnQueue connQueue;
extern NotifySet *notifySets;
extern NotifyChannel *notifyChannels;
extern uint16_t connector_owner;

int initConnTable(void);
int initConnBuckets(void);
int initIdleRings(void);
int hashConnKey(const char *hostID, uint16_t security, uint16_t *bucket);
int findConnEntry(const char *hostID, uint16_t security, ConnEntry **entry, uint32_t *found);
int hashConnEntry(ConnEntry *entry, uint16_t atTail);
int unhashConnEntry(ConnEntry *entry);
int ringConnEntry(ConnEntry *entry, uint16_t atTail);
int unringConnEntry(ConnEntry *entry);
int takeIdleEntry(uint16_t reader, ConnEntry **entry);

int initConnector(void);
int claimConnector(uint16_t writer);
void releaseConnector(uint16_t writer);

int initConnQueue(void);
int putConnQueue(void *buf, uint32_t len, char *nextHop, uint16_t security);
int getConnQueue(ConnQueueNode **node);
int putWriteQueue(ConnEntry *entry, void *buf, uint32_t len);
int getWriteQueue(ConnEntry *entry, WriteQueueNode **node);
int cleanWriteQueue(ConnEntry *entry);
/* putConnQueue / putWriteQueue for a message that keeps its next-hop text
 * (taken over) and the number of times it was parked. */
int putConnQueueParked(void *buf, uint32_t len, char *nextHop, uint16_t security, uint16_t parked);
int putWriteQueueHop(ConnEntry *entry, void *buf, uint32_t len, char *nextHop, uint16_t security, uint16_t parked);
/* Parks one queued message on the ConnQueue when it has a next hop and
 * parks left, else frees it; takes the node in both cases. 1 when parked. */
int parkWriteQueueNode(WriteQueueNode *node);
/* Empties an entry's WriteQueue whose holder could not deliver it: each
 * message is parked on the ConnQueue (parkWriteQueueNode) and the counts
 * are logged. Caller holds the entry's lock. */
int parkWriteQueue(ConnEntry *entry, int place);
int initNotifySet(void);
int putNotifySet(uint16_t reader, ZEPL_CONN_HANDLE *conn);
int getNotifySet(uint16_t reader, NotifyNode **node);

int getInnerPort(uint16_t *port);
int initNotifyChannels(void);
int notifyReader(uint16_t reader);
int drainNotifyChannel(uint16_t reader);
/* The listener port a search candidate stands for, or -1 when the candidate
 * is passed over. */
int notifyListenPort(uint16_t candidate, uint16_t innerPort, uint16_t outerPort);
/* Test hook: called with the temporary listener's port before the readers'
 * client ends connect. */
extern void (*hxl_notify_listen_hook)(uint16_t port);

#ifdef __cplusplus
}
#endif

#endif
