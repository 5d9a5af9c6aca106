// The priority queue: six FIFO levels under one timed bounded counter.
#include <cstdio>
#include <cstring>

#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

PQLevel pqueue[HXL_PQ_LEVELS];
HXL_timed_pv pqueueCounter;

namespace {

constexpr int32_t kWait = 50000000;

char *copyText(const char *s) {
  const size_t n = std::strlen(s) + 1;
  if (n > 0xFFFFFFFFu) return nullptr;
  auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (p) std::memcpy(p, s, n);
  return p;
}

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
  vx_mp_free(n->dest);
  vx_mp_free(n->buf);
  vx_mp_free(n);
}

int HXL_initPriQueue(void) {
  HXL_LOGINFO("HXL_initPriQueue: initialize PriQueue");
  std::memset(pqueue, 0, sizeof pqueue);
  const int rc = HXL_timed_pv_init(&pqueueCounter, HXL_PQ_CAPACITY, 0);
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    return rc;
  }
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
  auto *n = static_cast<QNode *>(vx_mp_malloc(sizeof(QNode)));
  if (n) std::memset(n, 0, sizeof *n);
  if (n) n->nextHop = copyText(nextHop);
  if (n && n->nextHop) n->dest = copyText(dest);
  if (!n || !n->nextHop || !n->dest) {
    if (n) {
      vx_mp_free(n->nextHop);
      vx_mp_free(n);
    }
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
  int rc = HXL_timed_pv_p_lock(&pqueueCounter, kWait);
  if (rc == 0) {
    HXL_LOGINFO("HXL_enqueue: putting a message into PriQueue");
    rc = insertQN(n, priority);
    if (rc == 0) {
      rc = HXL_timed_pv_p_unlock(&pqueueCounter);
      if (rc == 0) {
        HXL_LOGINFO("HXL_enqueue: put a message into PriQueue (ok)");
        HXL_LOGINFO("[EndAt PriQueueLayer]");
        return 0;
      }
      // The node is linked but the count could not follow: nothing to undo safely here.
      NBX_ERR_INHERENT(rc);
      return rc;
    }
    HXL_timed_pv_p2_unlock(&pqueueCounter);
  }
  logRet(rc);
  NBX_ERR_INHERENT(rc);
  vx_mp_free(n->nextHop);
  vx_mp_free(n->dest);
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
  int rc = HXL_timed_pv_v_lock(&pqueueCounter, kWait);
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
    rc = HXL_timed_pv_v_unlock(&pqueueCounter);
  } else {
    rc = HXL_timed_pv_v2_unlock(&pqueueCounter);
  }
  if (rc != 0) NBX_ERR_INHERENT(rc);
  HXL_LOGINFO("HXL_dequeue: got a message from PriQueue (ok)");
  *node = got;
  return 0;
}

}  // extern "C"
