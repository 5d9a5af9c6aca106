// Product adapter base kit: events, queues, timers and time values; key=value,
// profile and UTF-16 line files; the agent information file; the Notes thread
// environment and stop flag; operating-system facts; the product information
// record. C linkage throughout (the time-value operators excepted).
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares what the rest of the adapter builds on: waiting and timing, settings files, the list of
// agent entities, the Notes thread environment, and two information records. Events are the base
// of the waiting code, since a queue embeds one to wake its readers. The calls come in pairs that
// bracket the use of an object, such as init and destroy or read and free. Facts about the product
// are shared between threads through one record, which is published and read as a whole. Plain C
// code can include all of it except the time operators.
typedef int _vx_bool;

// ---------------------------------------------------------------------------
// Time values, events, queues, timers.
typedef struct en_timespec_t {
  // Both parts are 32 bits wide, unlike struct timespec on 64-bit Linux, so a value must be
  // converted field by field and not cast for a pthread call. As an example, 1,500 ms is 1 s and
  // 500,000,000 ns.
  int32_t tv_sec;
  int32_t tv_nsec;
} en_timespec_t;

// An event without this flag is manual reset: once set it stays set, and lets every waiter
// through, until EN_event_reset.
#define EN_EVENT_AUTO_RESET 0x1
// A condition variable does not remember a signal, so signalled holds the state: a set that comes
// before the wait is then not lost, and a spurious wake-up can be recognised. The mutex and the
// condition must not be copied, so an event is initialised where it will live.
typedef struct en_event_t {
  uint32_t flags;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint32_t signalled;
} en_event_t;

// A node holds a bare pointer and no length, so the queue can only hand the pointer on. What msg
// points to has to stay valid until the receiver has finished with it; type tells the receiver how
// to read it.
typedef struct en_queue_node_t {
  struct en_queue_node_t *next;
  int type;
  void *msg;
} en_queue_node_t;

// The event has its own mutex besides the queue's. As it stays set while messages remain, one
// message can wake several readers, and a reader must look at head again under the queue mutex
// before taking a node. Putting into an empty queue and taking the last node both have to change
// the event, or readers would sleep on a full queue or spin on an empty one.
typedef struct en_queue_t {
  en_queue_node_t *head;
  en_queue_node_t *tail;
  pthread_mutex_t mutex;
  en_event_t event;  // manual reset, set while the queue is not empty
} en_queue_t;

#define EN_TIMER_START 0x1
typedef struct en_timer_t {
  uint32_t flags;
  uint32_t running;
  en_timespec_t interval;
  // Holds 32 bits, although EN_timer_init and EN_timer_set_duetime take a long; values above
  // 2,147,483,647 do not fit.
  int32_t duetime;
  en_timespec_t next;
} en_timer_t;

typedef struct TimeInfo {
  int32_t now;
  struct tm utc;
  struct tm local;
  wchar_t localText[33];
  int dst;
  // The sign is the reverse of the usual UTC offset: UTC+1 gives -60 and UTC-5 gives 300.
  int tzMinutes;  // minutes west of UTC
} TimeInfo;

// These codes are negative, while the 0x7001.... and 0x7002.... codes of the adapter are positive
// as an int. A test for a result below zero would therefore miss the latter.
#define EN_ERR_TIMEOUT (-100)
#define EN_ERR_NULL (-101)

int EN_event_init(en_event_t *ev, int flags);
int EN_event_destroy(en_event_t *ev);
int EN_event_set(en_event_t *ev);
int EN_event_reset(en_event_t *ev);
int EN_event_wait(en_event_t *ev, int timeoutMs);
void EN_thread_sleep(int ms);

int EN_queue_init(en_queue_t *q, int unused);
int EN_queue_put_msg(en_queue_t *q, int type, void *msg);
int EN_queue_get_msg(en_queue_t *q, int timeoutMs, int *type, void **msg);
int EN_queue_destroy(en_queue_t *q);

int EN_timer_init(en_timer_t *t, long duetime, int intervalMs, int flags);
int EN_timer_start(en_timer_t *t);
int EN_timer_stop(en_timer_t *t);
int EN_timer_set_duetime(en_timer_t *t, long duetime);
int EN_timer_set_interval(en_timer_t *t, int intervalMs);
int EN_timer_wait(en_timer_t *t, int timeoutMs);
int EN_timer_destroy(en_timer_t *t);

int convertTimeStrToTimeObj(const wchar_t *text, long *time);
int getSystemTimeAsTimeObj(long *time);
int GetCurrentTimeInfo(TimeInfo *info, int mask);
const wchar_t *GetLocalTimeText(TimeInfo *info);

// ---------------------------------------------------------------------------
// Key=value, profile and UTF-16 line files.
int getConfigValue(const char *file, const char *key, char *value, int size);
int setConfigValue(const char *file, const char *key, const char *value);
// The profile calls take the file last, the key=value calls above take it first. The arguments are
// all character pointers, so a mix-up compiles without an error.
unsigned getProfileValue(const char *section, const char *key, const char *def, char *out, unsigned size,
                         const char *file);
unsigned setProfileValue(const char *section, const char *key, const char *value, const char *file);
// The file has 16-bit units but wchar_t is 32 bits wide on Linux, so the units must be widened one
// by one; fgetws would decode the bytes by the locale instead.
wchar_t *getUnicodeString(wchar_t *buf, int max, FILE *stream);
void repackShortInteger(void *twoBytes);
int EN_thread_create_X(void *(*routine)(void *), void *arg, pthread_t *id);

// ---------------------------------------------------------------------------
// Agent information file and entity names.
typedef struct _EntityInfo {
  struct _EntityInfo *newer;
  struct _EntityInfo *older;
  char *entityName;
  char *regName;
  char *cfgPath;
  int number;
} _EntityInfo;

// Start at newest and follow older to visit the entities. The list hangs on pointers, so a plain
// struct copy shares it with the original, and only one of the two may go to freeProgramInfo.
typedef struct _ProgramInfo {
  int count;
  int build;
  double version;
  char path[1024];
  _EntityInfo *newest;
} _ProgramInfo;

int getProgramPath(char *out, int size);
int readProgramInfoFile(_ProgramInfo *info);
int saveProgramInfoFile(_ProgramInfo *info);
int freeProgramInfo(_ProgramInfo *info);
int addEntityInfo(_ProgramInfo *info, const _EntityInfo *entity);
int removeEntityInfo(_ProgramInfo *info, const char *regName);
int findEntityInfoByName(_ProgramInfo *info, const char *name, _EntityInfo **found);
int findEntityInfoByRegName(_ProgramInfo *info, const char *regName, _EntityInfo **found);
int findEntityInfoByPath(_ProgramInfo *info, const char *path, _EntityInfo **found);
// The general search: the comparison passed in decides which field of key counts. The four compare
// functions below have the signature it expects.
_EntityInfo *findEntityInfo(const _EntityInfo *key, _ProgramInfo *info, int (*cmp)(const void *, const void *));
int nameCompare(const void *a, const void *b);
int regNameCompare(const void *a, const void *b);
int pathCompare(const void *a, const void *b);
int numberCompare(const void *a, const void *b);
int generateEntityName(_ProgramInfo *info, char *entityName, unsigned entityNameSize, char *regName,
                       unsigned regNameSize);

// ---------------------------------------------------------------------------
// Notes thread environment and the stop flag.
int initThreadPool(void);
// The Notes C API must be initialised and terminated on each thread that uses it, by that same
// thread, which is why thread ids are tracked here.
void destroyThreadPool(void);
int addThreadIDToPool(pthread_t id, _vx_bool *found);
int removeThreadIDFromPool(pthread_t id, _vx_bool *found);
int InitNotesAPIEnv(_vx_bool *initialised);
void TermNotesAPIEnv(void);
_vx_bool ShouldStopEntity(void);
void DoStopEntity(void);
#define EN_POOL_FULL 0x70010012  // a 65th thread: the pool holds 64 ids

// ---------------------------------------------------------------------------
// Operating-system facts.
typedef struct OperatingSystemInfo {
  // The array sizes in this record count wchar_t units and not bytes, terminator included: 64
  // units hold 63 characters and take 256 bytes on Linux.
  wchar_t osName[64];
  wchar_t osVersion[32];
  wchar_t osServicePack[32];
  int language;
  wchar_t hostName[48];
  wchar_t domainName[208];
  wchar_t ipAddresses[256];
  wchar_t macAddresses[256];
} OperatingSystemInfo;

int GetOperatingSystemInfo(OperatingSystemInfo *info, int mask);
const wchar_t *GetOSName(OperatingSystemInfo *info);
const wchar_t *GetOSVersion(OperatingSystemInfo *info);
const wchar_t *GetOSServicePack(OperatingSystemInfo *info);
const wchar_t *GetHostName(OperatingSystemInfo *info);
const wchar_t *GetDomainName(OperatingSystemInfo *info);
const wchar_t *GetIPAddressesList(OperatingSystemInfo *info);
const wchar_t *GetMACAddressesList(OperatingSystemInfo *info);

// ---------------------------------------------------------------------------
// Product information record.
#define SLF_LANGUAGE_ENGLISH_US 0x656E0348
// The language codes stay below 0x80000000, so they fit the int language fields without turning
// negative.
#define SLF_LANGUAGE_JAPANESE_JAPAN 0x6A610188
#define SLF_LANGUAGE_CHINESE_CHINA 0x7A73009C

// The texts are arrays inside the record, so a single assignment copies them along with the
// numbers.
typedef struct ProductInfo {
  char serverName[257];
  char userName[257];
  char dataDirectory[1024];
  char userIdFile[1024];
  char userIdPassword[128];
  int productType;
  int productLanguage;
  int platform;
  wchar_t webHostName[256];
  int webPort;
  wchar_t consoleURL[289];
  // A number cannot tell 9.1 from 9.10, so the text beside it is needed wherever the version is
  // shown.
  double productVersionNumber;
  wchar_t productVersion[32];
  int buildNumber;
  int patternNumber;
  wchar_t patternVersion[32];
  // As in any struct tm, years count from 1900 and months from 0.
  struct tm patternFileTime;
  wchar_t patternLastUpdate[32];
  int internalPatternNumber;
  wchar_t internalPatternVersion[32];
  int spamBodyNumber;
  wchar_t spamBodyVersion[32];
  struct tm spamBodyFileTime;
  wchar_t spamBodyLastUpdate[32];
  int spamHeaderNumber;
  wchar_t spamHeaderVersion[32];
  struct tm spamHeaderFileTime;
  wchar_t spamHeaderLastUpdate[32];
  int engineType;
  double engineVersion;
  wchar_t engineVersionText[32];
  struct tm engineFileTime;
  wchar_t engineLastUpdate[32];
  int reserved1;
  int reserved2;
  wchar_t recordingStartTime[32];
  wchar_t serialNumber[64];
  wchar_t setupTime[81];
  int mailScanEnabled;
  int replicationScanEnabled;
  int reserved3;
  int mailTaskRunning;
  int replicationTaskRunning;
} ProductInfo;

// The record is published whole and read as a copy, under one lock.
void ProductInfoRead(ProductInfo *out);
// Replaces the whole record, so a writer that changes a few fields starts from a ProductInfoRead
// copy. The lock covers each call by itself: of two writers doing this at once, the later publish
// overwrites the other's changes.
void ProductInfoPublish(const ProductInfo *in);

// Two of these calls in a row can fall on either side of a publish. Code that needs values
// belonging together takes one copy with ProductInfoRead.
const wchar_t *KIVOInfoGetProductVersion(void);
const wchar_t *KIVOInfoGetSerialNumber(void);
const wchar_t *KIVOInfoGetSetupTime(void);
const wchar_t *KIVOInfoGetPatternVersion(void);
const wchar_t *KIVOInfoGetPatternInternalVersion(void);
const wchar_t *KIVOInfoGetPatternLastUpdateTime(void);
const wchar_t *KIVOInfoGetSPAMDbBodyVersion(void);
const wchar_t *KIVOInfoGetSPAMDbBodyLastUpdateTime(void);
const wchar_t *KIVOInfoGetSPAMDbHeaderVersion(void);
const wchar_t *KIVOInfoGetSPAMDbHeaderLastUpdateTime(void);
const wchar_t *KIVOInfoGetEngineVersion(void);
const wchar_t *KIVOInfoGetEngineLastUpdateTime(void);
const wchar_t *KIVOInfoGetRecordingStartTime(void);
int KIVOInfoGetRealTimeScanStatus(void);

#ifdef __cplusplus
}

// Operators need C++, so they stay outside the part that C sees. Two nanosecond parts below
// 1,000,000,000 add up to at most 1,999,999,998, which still fits int32_t before the carry into
// seconds.
en_timespec_t operator+(const en_timespec_t &a, const en_timespec_t &b);
en_timespec_t operator-(const en_timespec_t &a, const en_timespec_t &b);
bool operator==(const en_timespec_t &a, const en_timespec_t &b);
bool operator!=(const en_timespec_t &a, const en_timespec_t &b);
bool operator<(const en_timespec_t &a, const en_timespec_t &b);
bool operator<=(const en_timespec_t &a, const en_timespec_t &b);
bool operator>(const en_timespec_t &a, const en_timespec_t &b);
bool operator>=(const en_timespec_t &a, const en_timespec_t &b);
#endif
