/* The process-wide priority queue between the fragmentation layer and the
 * writer threads: six levels, 0 served first, with promotion of waiting
 * low-priority messages. */
#ifndef HXL_PQUEUE_H
#define HXL_PQUEUE_H

#include <stdint.h>

#include "nbx/hxl_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXL_PQ_LEVELS 6
#define HXL_PQ_CAPACITY 0xFFFFFF

typedef struct QNode {
  char *nextHop;
  char *dest;
  uint16_t security;
  uint32_t newHeader;
  uint16_t transport;
  uint32_t start;
  int32_t timeout;
  unsigned char *buf; /* owned by the node once queued (vx_mp_free) */
  uint32_t len;
  struct QNode *next;
} QNode;

typedef struct PQLevel {
  QNode *head;
  QNode *tail;
} PQLevel;

/* Guarded by pqueueCounter's mutex; its cur_size changes atomically, so it
 * may be read without the mutex with __atomic_load_n. */
extern PQLevel pqueue[HXL_PQ_LEVELS];
extern HXL_timed_pv pqueueCounter;

int HXL_initPriQueue(void);
/* Takes buf over only when it returns 0. */
int HXL_enqueue(const char *nextHop, const char *dest, uint16_t security, uint32_t newHeader, uint16_t priority,
                uint16_t transport, uint32_t start, int32_t timeout, void *buf, uint32_t len);
/* The node and all it holds go to the caller (HXL_freeQNode). */
int HXL_dequeue(QNode **node);
int insertQN(QNode *node, uint16_t level);
int deleteQN(uint16_t level, QNode **node);
void HXL_freeQNode(QNode *node);

#ifdef __cplusplus
}
#endif

#endif
