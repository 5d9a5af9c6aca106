// Outbreak alerts: one session per alert with a thread waiting for its end,
// and the outbreak-prevention rule sets the sessions put into kvconf.nsf for
// the mail scanner.
#pragma once

#include <wchar.h>

#include "entcommands.h"
#include "entnotes.h"

#ifdef __cplusplus
extern "C" {
#endif

// One rule set under construction, and each of its filter documents.
typedef struct _OPP {
  DBHANDLE database;
  NOTEHANDLE note;
  NOTEID noteId;
  struct _OPP *next;
  int kind;  // 0 the rule set, 8000 subject, 8001 body, 8002 attachment names
} _OPP;

#define OPP_ACTIVE 1
#define OPP_FROM_DOMAIN 2
#define OPP_TO_DOMAIN 3
#define OPP_ACTION 4
#define OPP_REAL_TYPES 5
#define OPP_FILE_NAMES 6
#define OPP_BACKUP 7
#define OPP_BODY 8
#define OPP_SUBJECT 9
#define OPP_ATTACHMENT_NAMES 10
#define OPP_EXPIRATION 11
#define OPP_ALERT_ID 12

STATUS startnewOPPRuleset(_OPP **handle, NOTEID *noteId);
STATUS startchangeOPPRuleset(_OPP **handle, NOTEID noteId);
STATUS changeOPPvalue(_OPP *handle, int id, const void *value);
STATUS endOPPRuleset(_OPP *handle);
STATUS abortOPPRuleset(_OPP *handle);
STATUS removeOPPRuleset(NOTEID noteId);
int createExpressionDoc(void);

// Alert sessions.
typedef struct _ConfInfoEx {
  const char *name;
  wchar_t *value;
} _ConfInfoEx;

typedef struct _AlertSessionInfo _AlertSessionInfo;

int EN_startRedAlert(int waitingTime, const char *commandXml);
int EN_stopRedAlert(int waitingTime, const char *commandXml);
int EN_setBlockConfPair(int waitingTime, int count, const ConfInfo *pairs, const char *trackingId);
int initAlertList(void);
void destroyAlertList(void);
int addAlertInfo(const wchar_t *alertId, const wchar_t *issueTime, int duration, _AlertSessionInfo **session);
int removeAlertInfo(_AlertSessionInfo *session);
int stopAlert(const wchar_t *alertId);
int setAlertBlocking(const wchar_t *alertId, const wchar_t *issueTime, int duration, int count,
                     const _ConfInfoEx *attributes);
int getConfInfoExValue(const char *commandXml, _ConfInfoEx *entry);
void freeConfInfoExList(int count, _ConfInfoEx *list);
int AttrCompare(const void *a, const void *b);
// The number of sessions in the list.
int alertSessionCount(void);

// Worker start after logon and stop before logoff.
int EN_processAttachAfterLogon(void);
int EN_processDetachBeforeLogoff(void);
// Test setting: the worker start that is to fail (0 none; 5 the update handler).
void EN_failWorkerStartForTest(int step);

#ifdef __cplusplus
}
#endif
