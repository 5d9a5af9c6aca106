/* Message queues shared by every process of one data directory. */
#ifndef NOTES_MQ_H
#define NOTES_MQ_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

typedef DWORD MQHANDLE;

#define MQ_MAX_MSGSIZE 65534u /* largest entry */
#define MQ_MAX_NAMELEN 63u    /* longest queue name */

/* MQGet options. */
#define MQ_WAIT_FOR_MSG 0x00000001u
/* MQOpen options: create the queue when it does not exist yet. */
#define MQ_OPEN_CREATE 0x00000001u

/* Statuses.  The action routine of MQScan answers 0 (keep the entry and go
   on), ERR_MQSCAN_ABORT (stop; MQScan returns it), ERR_MQSCAN_DELETE (remove
   the entry and go on) or ERR_MQSCAN_DEQUEUE (remove it, copy it into the
   buffer and stop); any other status stops the scan and is returned. */
#define ERR_MQSCAN_ABORT 1120
#define ERR_MQ_POOLFULL 1121
#define ERR_MQ_TIMEOUT 1122
#define ERR_MQ_EXCEEDED_QUOTA 1123
#define ERR_MQ_EMPTY 1124
#define ERR_MQ_BFR_TOO_SMALL 1125
#define ERR_MQ_QUITTING 1126
#define ERR_NO_SUCH_MQ 1127
#define ERR_MQ_BAD_NAME 1128
#define ERR_MQSCAN_DEQUEUE 1129
#define ERR_MQSCAN_DELETE 1130
#define ERR_MQ_BAD_HANDLE 1131
#define ERR_MQ_MSG_TOO_BIG 1132
#define ERR_MQ_NO_SHARED_MEMORY 1133

typedef STATUS (*MQ_SCAN_ROUTINE)(const char* pBuffer, WORD Length, WORD Priority, void* Context);

/* Creates the queue; an existing queue is no error.  Quota is the most
   entries it may hold (0: no limit).  A queue lives while a process holds it
   open and is removed when the last holder closes it (or dies). */
NOTESAPI STATUS MQCreate(const char* QueueName, WORD Quota, DWORD Options);
NOTESAPI STATUS MQOpen(const char* QueueName, DWORD Options, MQHANDLE* retQueue);
NOTESAPI STATUS MQClose(MQHANDLE Queue, DWORD Options);
/* Lower priority numbers come out first; FIFO within one priority. */
NOTESAPI STATUS MQPut(MQHANDLE Queue, WORD Priority, const char* Buffer, WORD Length, DWORD Options);
/* Takes the first entry.  Without MQ_WAIT_FOR_MSG an empty queue gives
   ERR_MQ_EMPTY at once; with it the call waits Timeout milliseconds (0: no
   limit) and then gives ERR_MQ_TIMEOUT.  A quit request gives ERR_MQ_QUITTING. */
NOTESAPI STATUS MQGet(MQHANDLE Queue, char* Buffer, WORD BufLength, DWORD Options, DWORD Timeout,
                      WORD* retMsgLength);
NOTESAPI STATUS MQScan(MQHANDLE Queue, char* Buffer, WORD BufLength, DWORD Options, MQ_SCAN_ROUTINE ActionRoutine,
                       void* Context, WORD* retMsgLength);
NOTESAPI WORD MQGetCount(MQHANDLE Queue);
NOTESAPI void MQPutQuitMsg(MQHANDLE Queue);
NOTESAPI BOOL MQIsQuitPending(MQHANDLE Queue);

NOTES_EXTERN_C_END

#endif
