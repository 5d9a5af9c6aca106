// Instance numbers of the scan tasks, kept on Notes message queues.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvdebug.h"
#include "kvruntime.h"
#include "kvtext.h"

MQHANDLE mq_dbsweep_slot_handle = 0;
int32_t UsedDbsweepSlot = -1;

namespace {
void noteError(STATUS st) {
  char text[256];
  kvErrorText(st, text, sizeof text);
  Debug_log("Queue error: %s", text);
}

int32_t takeCountAsSlot(MQHANDLE q) {
  if (!q) return -1;
  int32_t n = static_cast<int32_t>(MQGetCount(q));
  char buf[16];
  int len = std::snprintf(buf, sizeof buf, "%d", n);
  STATUS st = MQPut(q, 1, buf, static_cast<WORD>(len), 0);
  if (st != NOERROR) {
    noteError(st);
    return -1;
  }
  return n;
}
}  // namespace

// Created and opened in one call (an existing queue is fine): a queue lives
// while someone holds it, and one created by a call of its own was gone
// again where another process opened and closed it before the open (one
// waiting for it to exist, or the hook posting an entry, lost with it).
MQHANDLE kvCreateAndOpenQueue(const char* name) {
  char lmb[128];
  kvToLmbcs(name, lmb, sizeof lmb);
  MQHANDLE h = 0;
  STATUS st = MQOpen(lmb, MQ_OPEN_CREATE, &h);
  if (st != NOERROR) {
    noteError(st);
    return 0;
  }
  return h;
}

int32_t GetFreeMailSlot(MQHANDLE slotQueue) { return takeCountAsSlot(slotQueue); }
int32_t GetFreeReplguardSlot(MQHANDLE slotQueue) { return takeCountAsSlot(slotQueue); }
void ClearMailSlot(MQHANDLE slotQueue) {
  if (slotQueue) MQClose(slotQueue, 0);
}
void ClearReplguardSlot(MQHANDLE slotQueue) {
  if (slotQueue) MQClose(slotQueue, 0);
}

MQHANDLE OpenDbsweepSlot(void) {
  mq_dbsweep_slot_handle = kvCreateAndOpenQueue(MQ_DBSWEEP_SLOT_QUEUE);
  return mq_dbsweep_slot_handle;
}

void CloseDbsweepSlot(void) {
  if (mq_dbsweep_slot_handle) MQClose(mq_dbsweep_slot_handle, 0);
  mq_dbsweep_slot_handle = 0;
}

int32_t GetFreeDbsweepSlot(void) {
  MQHANDLE q = mq_dbsweep_slot_handle ? mq_dbsweep_slot_handle : OpenDbsweepSlot();
  if (!q) return -1;
  int32_t n = static_cast<int32_t>(MQGetCount(q));
  int32_t candidate = 0;
  while (candidate < n) {
    bool taken = false;
    // Take each entry and put it straight back: the queue rotates and keeps its contents.
    for (int32_t i = 0; i < n && !taken; ++i) {
      char buf[256];
      WORD len = 0;
      STATUS st = MQGet(q, buf, sizeof buf - 1, MQ_WAIT_FOR_MSG, 100, &len);
      if (ERR(st) == ERR_MQ_TIMEOUT) continue;
      if (st != NOERROR) {
        noteError(st);
        return -1;
      }
      st = MQPut(q, 65535, buf, len, 0);
      if (st != NOERROR) {
        noteError(st);
        return -1;
      }
      buf[len] = 0;
      if (std::atoi(buf) == candidate) taken = true;
    }
    if (!taken) break;
    ++candidate;
  }
  char out[16];
  int len = std::snprintf(out, sizeof out, "%d", candidate);
  STATUS st = MQPut(q, 65535, out, static_cast<WORD>(len), 0);
  if (st != NOERROR) {
    noteError(st);
    return -1;
  }
  UsedDbsweepSlot = candidate;
  return candidate;
}

void RemoveDbsweepSlotFromMQ(void) {
  char lmb[128];
  kvToLmbcs(MQ_DBSWEEP_SLOT_QUEUE, lmb, sizeof lmb);
  MQHANDLE q = 0;
  if (MQOpen(lmb, 0, &q) != NOERROR) return;
  for (int i = 0; i < 100; ++i) {
    char buf[256];
    WORD len = 0;
    STATUS st = MQGet(q, buf, sizeof buf - 1, MQ_WAIT_FOR_MSG, 100, &len);
    if (st != NOERROR) break;  // empty, quitting, time-out or any other error
    if (len == 0) continue;
    buf[len] = 0;
    if (std::atoi(buf) == UsedDbsweepSlot) break;
    if (MQPut(q, 65535, buf, len, 0) != NOERROR) break;
  }
  MQClose(q, 0);
}
