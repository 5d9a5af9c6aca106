/* File transfer between daemons: the file window (segments carried as type
 * 51 messages through the end-to-end layer), its two lists and threads, the
 * local request and the notices to the two programs. */
#ifndef HXL_FT_H
#define HXL_FT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "nbx/hxl_thread.h"
#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FT_SEG_HEADER_LEN 26u
#define HXL_MR_SEND_FILE 125
#define HXL_MR_SEND_FILE_MSG 51
#define HXL_AP_FILE_RECEIVED_NOTIFY 351
#define HXL_AP_FILE_SENT_STATUS 352

/* A sending window's position: its length and how often it was resent. */
typedef struct FTSlot {
  uint16_t retries;
  uint16_t length;
} FTSlot;

/* A receiving window's positions written so far, as runs of positions. */
struct FTReceived;

typedef struct FTEvent {
  uint16_t format;
  uint16_t type;
  uint32_t ipv4, counter, time; /* window id: address, transfer id, time */
  uint32_t sequence;
  uint32_t count;
  MsgbufDesc *buf; /* the bytes after the header, or none */
} FTEvent;

typedef struct FTWindow {
  char *senderToken;
  char *receiverToken;
  char *peerToken; /* the other daemon's relay token */
  char *peerHost;
  uint16_t security;
  MsgbufDesc *userData;
  char *path;
  int fd; /* sender: open for reading; receiver: for writing; -1 none */
  uint32_t ipv4, counter, time;
  uint16_t packetSize;
  uint32_t timeout;
  uint16_t windowSize;
  uint32_t count;
  uint32_t windowStart, windowEnd;
  uint32_t nextExpected;
  uint32_t highestStored; /* receiver: the highest position written, 0 none */
  uint16_t state;
  uint32_t deadline;
  uint32_t currentTimeout;
  uint16_t retries;
  FTSlot *slots; /* sender: one per position of the file */
  /* receiver: what has come, kept as it comes (a peer's BEGIN may announce
   * billions of positions), and the retries of the gap at gapAt */
  struct FTReceived *received;
  uint32_t gapAt;
  uint16_t gapRetries;
  struct FTWindow *next;
} FTWindow;

int HXL_FT_send(FTWindow *w, const FTEvent *event, int32_t *result);
int HXL_FT_receive(FTWindow *w, const FTEvent *event, int32_t *result);

extern FTWindow *ftSendWindows, *ftRecvWindows;
extern pthread_mutex_t ftSendWindows_mutex, ftRecvWindows_mutex;
extern HXL_msg_queue FTqueue_send, FTqueue_recv;
extern HXL_timed_pv FTqueue_send_pv, FTqueue_recv_pv;
extern uint32_t ft_transfer_counter;
/* Test hook: the module's clock (default time(2)). */
extern time_t (*hxl_ft_clock)(void);

int HXL_initFileTransfer(void);
/* MR_SEND_FILE from the local client on sockfd whose (checked) source token
 * is srcToken; the buffer stands behind type and version. */
int HXL_receiveSendFile(MsgbufDesc *msg, uint16_t security, int sockfd, const char *srcToken);
/* 352 with the status, for a request that cannot be served at all. */
int HXL_FT_refuseSendFile(const char *senderToken, int32_t status);
int HXL_receiveFileTransferMsg(MsgbufDesc *msg);
void *HXL_fileTransferSend_thr(void *arg);
void *HXL_fileTransferRecv_thr(void *arg);
/* One pass of each thread over one event. */
int FT_sendPass(FTEvent *e);
int FT_receivePass(FTEvent *e);
void FT_nearestDeadline(FTWindow *const *head, pthread_mutex_t *m, int skipZero, uint32_t now, uint32_t *deadline,
                        uint32_t key[3]);
int HXL_FT_copyLocal(FTWindow *w);
int HXL_FT_copyFile(int from, int to);
int HXL_FT_makeRecvFileName(FTWindow *w, char **name);
/* At start: removes the part files of the receive directory that no daemon
 * holds (left by one stopped while it received them). */
void HXL_FT_removeStaleParts(void);
int HXL_FT_notifyReceived(FTWindow *w, const char *path);
int HXL_FT_reportSent(FTWindow *w, int32_t status);
/* A window of count positions; a sending window's slots are its sender's. */
int allocFTWindow(uint32_t count, FTWindow **w);
void freeFTWindow(FTWindow *w);
void HXL_FT_freeReceived(FTWindow *w);

#ifdef __cplusplus
}
#endif

#endif
