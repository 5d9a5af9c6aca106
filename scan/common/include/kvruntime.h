/* Run-time services of the scan tasks: instance slots, the held-notes list,
 * the tell queue and small utilities. */
#ifndef KVRUNTIME_H
#define KVRUNTIME_H

#include <stdint.h>

#include "kvconfig.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_BLOCK_QUEUE "KIVO_BLOCK_QUEUE"
#define MQ_MAIL_SLOT_QUEUE "MQ_MAIL_SLOT_QUEUE"
#define MQ_REP_SLOT_QUEUE "MQ_REP_SLOT_QUEUE"
#define MQ_DBSWEEP_SLOT_QUEUE "MQ_DBSWEEP_SLOT_QUEUE"
#define MQ_BRISEL_EVENT_QUEUE "MQ_BRISEL_EVENT_QUEUE"
#define MQ_REP_EVENT_QUEUE "MQ_REP_EVENT_QUEUE"
#define KIVO_QUEUE_CONFIG_UPDATE "KIVO_QUEUE_CONFIG_UPDATE"
#define KIVO_ROUTER_QUEUE "KIVO_ROUTER_QUEUE"

/* Queue statuses the services test by number. */
#define KV_MQ_SCAN_ABORT 1120
#define KV_MQ_EMPTY 1124
#define KV_MQ_QUITTING 1126
#define KV_MQ_SCAN_DELETE 1130

#define KV_BLOCK_ENTRY_MAX 320   /* "%lu:%s", at most 319 bytes */
#define KV_TELL_COMMAND_SIZE 263 /* smallest command buffer of ActionForTellCommand */
#define KV_ENGINE_VERSION_MAX 32 /* longest version word of "RELOAD <version>" */

struct QoreCallRecord;

extern MQHANDLE mq_to_tell_command;
extern MQHANDLE kivo_router_queue;
extern MQHANDLE mq_dbsweep_slot_handle;
extern int32_t UsedDbsweepSlot;

/* Tell queue. */
STATUS kvCreateTellQueueToTask(char** argv, MQHANDLE* queue);
STATUS ReloadCallBack(const char* entry, WORD length, WORD priority, void* dest512);
/* command: writable, at least KV_TELL_COMMAND_SIZE bytes. 0 done, 1 patterns failed, 2 engine failed. */
int ActionForTellCommand(char* command, MQHANDLE queue, struct QoreCallRecord* call, KonfigFelder* rec);
/* 1 when text is a version word: digits and dots, 1 to 32 characters. */
int kvIsEngineVersionText(const char* text);

/* Instance slots. */
int32_t GetFreeMailSlot(MQHANDLE slotQueue);
int32_t GetFreeReplguardSlot(MQHANDLE slotQueue);
void ClearMailSlot(MQHANDLE slotQueue);
void ClearReplguardSlot(MQHANDLE slotQueue);
int32_t GetFreeDbsweepSlot(void);
MQHANDLE OpenDbsweepSlot(void);
void CloseDbsweepSlot(void);
void RemoveDbsweepSlotFromMQ(void);
/* Creates (an existing queue is no error) and opens a queue; 0 on failure. */
MQHANDLE kvCreateAndOpenQueue(const char* name);

/* Held-notes list. */
MQHANDLE create_block_queue(void);
int SetOID(uint32_t noteId, const char* dbPath);
int CheckForOID(uint32_t noteId, const char* dbPath);
void RemoveOID(uint32_t noteId, const char* dbPath);
/* 1 when another running task holds the note; this task's own entries and
   those of an owner that cannot be named do not count. */
int HeldByAnotherTask(uint32_t noteId, const char* dbPath);
/* Removes only this task's entries for the note. */
void RemoveOwnOID(uint32_t noteId, const char* dbPath);
/* Once this task has put the note on the list and found another running task
   holding it too: 1 when this task is to keep it.  Two tasks that put it there
   at the same moment both find the other; the one of the lower process number
   keeps it once the other has taken its entry away (a few seconds at most),
   the other one leaves it. */
int KeepNoteHeldByTwo(uint32_t noteId, const char* dbPath);
/* Drops the entries of tasks that have ended without removing them. */
void ClearHeldNotesOfEndedTasks(void);
/* Keeps the list open for the calling thread from its first hold to its
 * last release, for a stretch of notes such as a database's documents. */
void kvHoldBlockQueue(void);
void kvReleaseBlockQueue(void);
STATUS MQ_ActionRoutine_search(const char* entry, WORD length, WORD priority, void* key);
STATUS MQ_ActionRoutine_destroy(const char* entry, WORD length, WORD priority, void* key);

/* Debug helpers that read notes. */
void KIVO_MailHeaderInfo_Log(NOTEHANDLE hNote);

/* Utilities. */
int PrintOid(NOTEHANDLE hNote, char* dest33, int taskKind);
int getProgrammNameNative(char* dest, int size, char** argv);
/* This process's id, asked of the system once (again in a forked child):
 * temporary names and the held-notes list name the process on every mail. */
int kvSelfPid(void);
int make_directory(const char* path);
int FileExists(const char* path);
long getFileSize(const char* path);
int isAbsolutePath(const char* path);
void ConsoleOutputBuildDate(const char* program);
char* _strtime(char* dest);
void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext);
char* _strupr(char* text);

/* Temporary directory (created 0700) and a new temporary file in it
 * (O_EXCL, 0600). The file's path is written to path (size bytes); the
 * result is an open descriptor or -1. */
int kvEnsureTempDir(const char* dir);
int kvCreateTempFile(const char* dir, const char* prefix, const char* suffix, char* path, int size);

#ifdef __cplusplus
}
#endif

#endif
