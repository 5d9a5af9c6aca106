/* The fragmentation layer: single segments, windowed transfers, and the
 * records shared with the segment window.
 *
 * Ownership of a message on its way up: HXL_E2Ereceive takes the descriptor
 * on every return, so neither HXL_assemble nor the receive thread frees it
 * after the call. HXL_assemble always takes the descriptor it is given.
 * HXL_disassemble takes the caller's descriptor only for a message that
 * already carries its segment header (add-header flag clear, not split);
 * otherwise, and when an argument is null, the caller keeps it. */
#ifndef HXL_FL_H
#define HXL_FL_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "nbx/hxl_thread.h"
#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FL_SEG_HEADER_LEN 22u
#define FL_SEG_FORMAT 1u

#define FL_START 100
#define FL_TIMER 101
#define FL_BEGIN 200
#define FL_BEGINACK 201
#define FL_DATA 202
#define FL_ACK 203
#define FL_NACK 204
#define FL_FINISH 205
#define FL_FINISHACK 206
#define FL_SINGLE 207

#define FL_ACTION_NONE 300
#define FL_ACTION_DEADLINE 301
#define FL_ACTION_FINISHED 302
#define FL_ACTION_GIVEN_UP 303

#define FL_FAR_FUTURE 50000000u
#define FL_QUEUE_CAPACITY 0xFFFFFF

typedef struct FLSegment {
  uint16_t format;
  uint16_t type;
  uint32_t ipv4;
  uint32_t counter;
  uint32_t time;
  uint16_t sequence;
  uint16_t count;
  uint16_t security;
  MsgbufDesc *buf; /* cursor after the segment header; null for internal events */
} FLSegment;

typedef struct FLSlot {
  uint16_t retries;
  uint16_t length;
  unsigned char *bytes;
} FLSlot;

typedef struct FLWindow {
  char *hop;
  char *peer;
  uint16_t security;
  uint16_t priority;
  uint16_t transport;
  uint32_t startTime;
  uint32_t lifetime;
  uint32_t totalLength;
  uint32_t ipv4, counter, time;
  uint16_t segmentSize;
  uint32_t timeout;
  uint32_t ackFlag;
  uint16_t windowSize;
  uint16_t transferSecurity;
  uint16_t count;
  uint16_t windowStart, windowEnd;
  uint16_t nextExpected;
  uint32_t highestStored; /* receiver: the highest position written, 0 none */
  uint16_t state;
  uint32_t deadline;
  uint32_t currentTimeout;
  uint16_t retries;
  FLSlot *slots; /* slots[i] holds sequence number i + 1 */
  struct FLWindow *next;
} FLWindow;

/* The window state machines and the end-to-end layer, as this layer calls
 * them. */
int HXL_SW_send(FLWindow *w, FLSegment *event, int32_t *action);
int HXL_SW_receive(FLWindow *w, FLSegment *event, int32_t *action);
int HXL_E2Ereceive(MsgbufDesc *desc, uint16_t security);

extern FLWindow *sendWindows;
extern FLWindow *recvWindows;
extern pthread_mutex_t sendWindows_mutex;
extern pthread_mutex_t recvWindows_mutex;
extern HXL_msg_queue notify_queue, ASMqueue;
extern HXL_timed_pv notify_queue_pv, ASMqueue_pv;
extern uint32_t fl_transfer_counter;
/* Test hook: the layer's clock (default time(2)). */
extern time_t (*hxl_fl_clock)(void);

int HXL_initFragmentation(void);
/* Part of HXL_initFragmentation: the allocator keeps the blocks of large
 * messages for the next ones instead of handing them back to the system and
 * faulting them in again (process-wide). */
void HXL_keepMessageMemory(void);
int HXL_disassemble(const char *nextHop, const char *dest, uint16_t security, int splitAllowed, int addHeader,
                    uint32_t newHeader, uint16_t priority, uint16_t transport, uint32_t startTime,
                    uint32_t lifetime, MsgbufDesc *msg);
int HXL_assemble(MsgbufDesc *msg, uint16_t security);
void *HXL_FLReceive_thr(void *arg);
void *HXL_FLSend_thr(void *arg);
int allocFLWindow(uint32_t count, FLWindow **w);
int freeFLWindow(FLWindow *w);
int unlinkFLWindow(FLWindow *w, FLWindow **head);

/* One pass of each thread over one element (the threads loop over these). */
int FL_receivePass(FLSegment *seg);
int FL_sendPass(FLSegment *seg);
/* The nearest deadline below now + FL_FAR_FUTURE of a list and its key;
 * skipZero passes over deadlines of 0. The head is read under m: other
 * threads add and drop windows. */
void FL_nearestDeadline(FLWindow *const *head, pthread_mutex_t *m, int skipZero, uint32_t now, uint32_t *deadline,
                        uint32_t key[3]);
/* Builds a segment header into a put-mode buffer. */
int FL_putSegHeader(MsgbufDesc *d, uint16_t type, uint32_t ipv4, uint32_t counter, uint32_t time,
                    uint16_t sequence, uint16_t count);

#ifdef __cplusplus
}
#endif

#endif
