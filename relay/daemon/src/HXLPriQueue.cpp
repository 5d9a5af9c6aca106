// The priority queue: six FIFO levels under one timed bounded counter.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

PQLevel pqueue[HXL_PQ_LEVELS];
HXL_timed_pv pqueueCounter;

namespace {

constexpr int32_t kWait = NBX_MAX_WAIT_SECONDS;

// The queue's counter is locked here rather than through the generic timed
// counter calls: the critical sections are a few pointer moves, so the mutex
// spins briefly before it sleeps, and a put or a take wakes one waiter of the
// other side, only when one waits, instead of every waiter.
int g_takers = 0, g_putters = 0;  // waiting in HXL_dequeue / HXL_enqueue; under the counter's mutex

int sysFail(int code, int rc, int line) {
  NBX_recordError(1, code, rc, __FILE_NAME__, line);
  return code;
}

struct timespec deadline() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // the counter's conditions run on this clock
  ts.tv_sec += kWait;
  ts.tv_nsec = 0;
  return ts;
}

// Locks the counter's mutex once `ready` holds, waiting on `cond` meanwhile.
template <typename Ready>
int lockWhen(pthread_cond_t *cond, int *waiters, Ready ready) {
  int rc = pthread_mutex_lock(&pqueueCounter.mutex);
  if (rc != 0) return sysFail(NBX_ERR_MUTEX_LOCK, rc, __LINE__);
  if (ready()) return 0;
  const struct timespec dl = deadline();
  while (!ready()) {
    ++*waiters;
    rc = pthread_cond_timedwait(cond, &pqueueCounter.mutex, &dl);
    --*waiters;
    if (rc != 0 && !ready()) {
      pthread_mutex_unlock(&pqueueCounter.mutex);
      return rc == ETIMEDOUT ? sysFail(NBX_ERR_TIMEOUT, 0, __LINE__) : sysFail(NBX_ERR_PV_LOCK, rc, __LINE__);
    }
  }
  return 0;
}

// Unlocks, then wakes one waiter of `cond` if there is one.
int unlockWaking(pthread_cond_t *cond, int waiters) {
  int rc = pthread_mutex_unlock(&pqueueCounter.mutex);
  if (rc != 0) return sysFail(NBX_ERR_PV_UNLOCK, rc, __LINE__);
  if (waiters > 0 && (rc = pthread_cond_signal(cond)) != 0) return sysFail(NBX_ERR_PV_UNLOCK, rc, __LINE__);
  return 0;
}

char *copyText(const char *s) {
  const size_t n = std::strlen(s) + 1;
  if (n > 0xFFFFFFFFu) return nullptr;
  auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (p) std::memcpy(p, s, n);
  return p;
}

char *destInNode(QNode *n) { return reinterpret_cast<char *>(n + 1); }

void logRet(int rc) {
  char line[64];
  std::snprintf(line, sizeof line, "[ErrAt PriQueueLayer] (ret=%d)", rc);
  HXL_LOGINFO(line);
}

// Puts a node back at the head of its level (promotion that could not append).
void pushFront(QNode *n, uint16_t level) {
  n->next = pqueue[level].head;
  pqueue[level].head = n;
  if (!pqueue[level].tail) pqueue[level].tail = n;
}

}  // namespace

extern "C" {

void HXL_freeQNode(QNode *n) {
  if (!n) return;
  vx_mp_free(n->nextHop);
  if (n->dest != destInNode(n)) vx_mp_free(n->dest);
  vx_mp_free(n->buf);
  vx_mp_free(n);
}

int HXL_initPriQueue(void) {
  HXL_LOGINFO("HXL_initPriQueue: initialize PriQueue");
  std::memset(pqueue, 0, sizeof pqueue);
  int rc = HXL_timed_pv_init(&pqueueCounter, HXL_PQ_CAPACITY, 0);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  // Many short holds by the writers and the layers above: spin before sleeping.
  pthread_mutexattr_t attr;
  rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_destroy(&pqueueCounter.mutex);
    rc = pthread_mutex_init(&pqueueCounter.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) return sysFail(NBX_ERR_PV_INIT, rc, __LINE__);
  g_takers = g_putters = 0;
  HXL_LOGINFO("HXL_initPriQueue: complete PriQueue initialization");
  return 0;
}

int insertQN(QNode *node, uint16_t level) {
  if (!node) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  if (level > 5) level = 5;
  PQLevel &l = pqueue[level];
  if ((l.head == nullptr) != (l.tail == nullptr)) {
    NBX_ERR_INITIAL(NBX_ERR_PQUEUE_INSERTQN_FAILED);
    return NBX_ERR_PQUEUE_INSERTQN_FAILED;
  }
  node->next = nullptr;
  if (l.tail)
    l.tail->next = node;
  else
    l.head = node;
  l.tail = node;
  return 0;
}

int deleteQN(uint16_t level, QNode **node) {
  if (!node) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  *node = nullptr;
  if (level > 5) return 0;
  PQLevel &l = pqueue[level];
  QNode *n = l.head;
  if (!n) return 0;
  l.head = n->next;
  if (!l.head || n == l.tail) l.head = l.tail = nullptr;
  n->next = nullptr;
  *node = n;
  return 0;
}

int HXL_enqueue(const char *nextHop, const char *dest, uint16_t security, uint32_t newHeader, uint16_t priority,
                uint16_t transport, uint32_t start, int32_t timeout, void *buf, uint32_t len) {
  if (!nextHop || !dest || !buf) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  HXL_LOGINFO("[DownIn PriQueueLayer]");
  if (priority > 5) priority = 5;
  // The destination lives in the node's own block; the next hop is separate,
  // as the writers hand it on.
  const size_t destLen = std::strlen(dest) + 1;
  auto *n = destLen <= 0xFFFFFFFFu - sizeof(QNode)
                ? static_cast<QNode *>(vx_mp_malloc(static_cast<uint32_t>(sizeof(QNode) + destLen)))
                : nullptr;
  if (n) {
    std::memset(n, 0, sizeof *n);
    n->dest = destInNode(n);
    std::memcpy(n->dest, dest, destLen);
    n->nextHop = copyText(nextHop);
  }
  if (!n || !n->nextHop) {
    vx_mp_free(n);
    logRet(NBX_ERR_MEM_ALLOC_FAILED);
    NBX_ERR_INITIAL(NBX_ERR_MEM_ALLOC_FAILED);
    return NBX_ERR_MEM_ALLOC_FAILED;
  }
  n->security = security;
  n->newHeader = newHeader;
  n->transport = transport;
  n->start = start;
  n->timeout = timeout;
  n->buf = static_cast<unsigned char *>(buf);
  n->len = len;
  int rc = lockWhen(&pqueueCounter.room, &g_putters, [] { return pqueueCounter.cur_size < pqueueCounter.size; });
  if (rc == 0) {
    HXL_LOGINFO("HXL_enqueue: putting a message into PriQueue");
    rc = insertQN(n, priority);
    if (rc == 0) {
      __atomic_fetch_add(&pqueueCounter.cur_size, 1, __ATOMIC_RELAXED);  // peeked at without the lock
      rc = unlockWaking(&pqueueCounter.item, g_takers);
      if (rc == 0) {
        HXL_LOGINFO("HXL_enqueue: put a message into PriQueue (ok)");
        HXL_LOGINFO("[EndAt PriQueueLayer]");
        return 0;
      }
      // The node is linked and counted: it is the queue's now.
      NBX_ERR_INHERENT(rc);
      return rc;
    }
    unlockWaking(&pqueueCounter.room, g_putters);
  }
  logRet(rc);
  NBX_ERR_INHERENT(rc);
  vx_mp_free(n->nextHop);
  vx_mp_free(n);
  return rc;
}

int HXL_dequeue(QNode **node) {
  if (!node) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  *node = nullptr;
  HXL_LOGINFO("HXL_dequeue: getting a message from PriQueue");
  int rc = lockWhen(&pqueueCounter.item, &g_takers, [] { return pqueueCounter.cur_size > 0; });
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
  QNode *got = nullptr;
  for (uint16_t lv = 0; lv < HXL_PQ_LEVELS && !got; ++lv) deleteQN(lv, &got);
  if (got) {
    for (uint16_t lv = 2; lv < HXL_PQ_LEVELS; ++lv) {
      QNode *m = nullptr;
      deleteQN(lv, &m);
      if (!m) continue;
      if (insertQN(m, static_cast<uint16_t>(lv - 1)) != 0) {
        // Keep the message where it was rather than lose it and the count.
        clearErrStack();
        pushFront(m, lv);
        break;
      }
    }
    __atomic_fetch_sub(&pqueueCounter.cur_size, 1, __ATOMIC_RELAXED);
    rc = unlockWaking(&pqueueCounter.room, g_putters);
  } else {
    // counted but not found: leave the count for the next taker to see
    rc = unlockWaking(&pqueueCounter.item, g_takers);
  }
  if (rc != 0) NBX_ERR_INHERENT(rc);
  HXL_LOGINFO("HXL_dequeue: got a message from PriQueue (ok)");
  *node = got;
  return 0;
}

}  // extern "C"
