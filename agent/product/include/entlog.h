// Product logs for the management server: records packed by their
// producers into one queue, one sender thread that hands them in order to
// the entity services; the virus log parser over kvvlog.nsf; the
// environment monitor that turns task and product changes into logs.
#pragma once

#include "entproduct.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EN_LOG_VIRUS 1
#define EN_LOG_SECURITY 2
#define EN_LOG_EVENT 3
#define EN_LOG_STATUS 4
#define EN_LOG_TRACKING 5

#define EN_ERR_LOG_KIND 0x70010004      // a kind other than 1 to 5
#define EN_ERR_LOG_CLOSED 0x70010005    // the log queue does not exist (not yet or no more)
#define EN_ERR_LOG_MEMORY 0x70020001
#define EN_LOG_OFFHOURS (-109)          // the relay takes no logs in the entity's off-hours

// One log record: one block with the kind's fields and copies of its texts.
typedef struct _LogInfo _LogInfo;
int logInfoKind(const _LogInfo *record);
int logInfoFieldCount(const _LogInfo *record);
// Fields are numbered from 1 as the record tables number them.
long logInfoInt(const _LogInfo *record, int field);
const wchar_t *logInfoText(const _LogInfo *record, int field);

// kind, product type, computer name, product version, platform, language,
// generation time, time-zone offset, daylight saving, then the kind's fields
// 9 on (int or const wchar_t *) in record order.
int putLogInQueue(int kind, int productType, const wchar_t *computerName, const wchar_t *productVersion,
                  int platform, int language, const wchar_t *generationTime, int timeZone, _vx_bool daylight, ...);
int sendEventLog(int eventType, int component, int severity, const wchar_t *reasonCode, int reasonSource,
                 const wchar_t *description);
int sendStatusLog(void);
int sendTrackingLog(const char *trackingId, int command, int status, int eventType, int component,
                    const wchar_t *reasonCode, int reasonSource, const wchar_t *description, const char *commandXml);
int sendLog(int kind, _LogInfo *record);
int initLogSender(void);
int terminateLogSender(void);

// Extra parameters of a kind, added to the entity services' log document.
struct __plgl_handle;
int AddAdditionalVirusInfo(struct __plgl_handle *handle, void *record);
int AddAdditionalStatusInfo(struct __plgl_handle *handle, void *record);
int AddAdditionalEventInfo(struct __plgl_handle *handle, void *record);

// The virus log parser.
typedef struct _VirusLogInfoItem {
  char actualAction[8];
  char action[64];
  int logKind;  // 0 none, 1 virus, 2 security
  wchar_t user[1024];
  wchar_t sender[256];
  wchar_t recipients[256];
  int scanner;
  int functionCode;
  wchar_t virusNames[4096];
  wchar_t fileName[1024];
  int virusLogType;  // 0, 1 file, 2 e-mail
  wchar_t detectionTime[33];
} _VirusLogInfoItem;

int initLogParser(void);
int terminateLogParser(void);
int checkVirusLog(TIMEDATE *since, TIMEDATE *until);
int checkEventLog(void);
STATUS processVirusLogDocProc(void *searchContext, DWORD noteId);
const wchar_t *VirusLogGetDetectionTime(_VirusLogInfoItem *item);
const wchar_t *VirusLogGetInfectionSource(_VirusLogInfoItem *item);
const wchar_t *VirusLogGetInfectionDestination(_VirusLogInfoItem *item);

// The environment monitor.
int initEnvMonitor(void);
int terminateEnvMonitor(void);

// Test settings: the parser's pass interval (60,000 ms), the monitor's tick
// (1,000 ms) and its reread count (every 31st tick). Zero keeps a value.
void EN_setLogTimesForTest(int passMs, int tickMs, int rereadEvery);

#ifdef __cplusplus
}
#endif
