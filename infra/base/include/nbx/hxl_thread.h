/* Threads, mutexes, timed mutexes, timed bounded counters, events and the
 * unlocked message queue they guard. Every wait takes whole seconds
 * (at most NBX_MAX_WAIT_SECONDS; 0 or less times out at once with -100). */
#ifndef NBX_HXL_THREAD_H
#define NBX_HXL_THREAD_H

#include <pthread.h>
#include <stdint.h>

#include "nbx_errcodes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*HXL_thread_func)(void*);

typedef struct HXL_timed_pv {
  int32_t size;
  int32_t cur_size;
  pthread_mutex_t mutex;
  pthread_cond_t item; /* consumers wait here for cur_size > 0 */
  pthread_cond_t room; /* producers wait here for cur_size < size */
} HXL_timed_pv;

typedef struct HXL_timed_mutex {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int32_t flag; /* 1 free, 0 taken */
} HXL_timed_mutex;

typedef struct HXL_event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
} HXL_event;

typedef int (*HXL_msg_cmp_func)(void* element, void* key);
typedef int (*HXL_msg_drop_func)(void* element, void* dropArg);
typedef void (*HXL_msg_dispose_func)(void* element);

typedef struct HXL_msg_node {
  void* element;
  struct HXL_msg_node* next;
} HXL_msg_node;

typedef struct HXL_msg_queue {
  HXL_msg_node* head;
  HXL_msg_node* tail;
  HXL_msg_cmp_func compare;   /* null: plain FIFO */
  HXL_msg_drop_func drop;     /* null: nothing is dropped while searching */
  HXL_msg_dispose_func dispose;
} HXL_msg_queue;

/* threads (always detached) */
int32_t HXL_thread_create(HXL_thread_func func, void* arg, pthread_t* id);
void HXL_thread_exit(void);
pthread_t HXL_thread_self(void);
/* 1 while a thread started by HXL_thread_create (or the caller itself) runs. */
int HXL_isThreadAlive(pthread_t id);
int HXL_getSysErrCode(int callResult);

/* plain mutexes */
int32_t HXL_mutex_init(pthread_mutex_t* m);
int32_t HXL_mutex_lock(pthread_mutex_t* m);
int32_t HXL_mutex_unlock(pthread_mutex_t* m);
int32_t HXL_mutex_destroy(pthread_mutex_t* m);

/* timed mutex */
int32_t HXL_timed_mutex_init(HXL_timed_mutex* m);
int32_t HXL_timed_mutex_lock(HXL_timed_mutex* m, int32_t seconds);
int32_t HXL_timed_mutex_unlock(HXL_timed_mutex* m);
int32_t HXL_timed_mutex_destroy(HXL_timed_mutex* m);

/* timed P/V counter: p = producer, v = consumer; a lock returns holding the mutex */
int32_t HXL_timed_pv_init(HXL_timed_pv* pv, int32_t size, int32_t initial);
int32_t HXL_timed_pv_p_lock(HXL_timed_pv* pv, int32_t seconds);
int32_t HXL_timed_pv_p_unlock(HXL_timed_pv* pv);
int32_t HXL_timed_pv_p2_unlock(HXL_timed_pv* pv);
int32_t HXL_timed_pv_v_lock(HXL_timed_pv* pv, int32_t seconds);
int32_t HXL_timed_pv_v_unlock(HXL_timed_pv* pv);
int32_t HXL_timed_pv_v2_unlock(HXL_timed_pv* pv);
int32_t HXL_timed_pv_destroy(HXL_timed_pv* pv);

/* searching variant: a consumer looks for its own item */
int32_t HXL_timed_pv_r_init(HXL_timed_pv* pv, int32_t size, int32_t initial);
int32_t HXL_timed_pv_rp_lock(HXL_timed_pv* pv, int32_t seconds);
int32_t HXL_timed_pv_rp_unlock(HXL_timed_pv* pv);
int32_t HXL_timed_pv_rp2_unlock(HXL_timed_pv* pv);
int32_t HXL_timed_pv_rv_lock(HXL_timed_pv* pv, int32_t seconds);
int32_t HXL_timed_pv_rv_unlock(HXL_timed_pv* pv);
int32_t HXL_timed_pv_rv2_unlock(HXL_timed_pv* pv, int32_t seconds);
/* A search that waits more than once keeps one time limit: the deadline is
   taken once (monotonic clock, now + seconds) and every wait ends by it. */
struct timespec HXL_monotonicDeadline(int32_t seconds);
int32_t HXL_timed_pv_rv2_unlock_until(HXL_timed_pv* pv, const struct timespec* deadline);
int32_t HXL_timed_pv_r_destroy(HXL_timed_pv* pv);

/* events: no memory of their own, test your own condition under the lock */
int32_t HXL_event_init(HXL_event* e);
int32_t HXL_event_lock(HXL_event* e);
int32_t HXL_event_wait_unlock(HXL_event* e, int32_t seconds);
int32_t HXL_event_wakeup_unlock(HXL_event* e);
int32_t HXL_event_destroy(HXL_event* e);

/* message queue: no lock of its own */
int32_t HXL_initMsgQueue(HXL_msg_queue* q);
int32_t HXL_setMsgQueueCmpFunc(HXL_msg_cmp_func f, HXL_msg_queue* q);
int32_t HXL_setMsgQueueDropFunc(HXL_msg_drop_func f, HXL_msg_queue* q);
int32_t HXL_setMsgQueueDropObj(HXL_msg_dispose_func f, HXL_msg_queue* q);
int32_t HXL_putMsgQueue(void* element, HXL_msg_queue* q);
int32_t HXL_getMsgQueue(void** element, void* key, void* dropArg, HXL_msg_queue* q);

void sig_alarm(int sig);

#ifdef __cplusplus
}
#endif

#endif
