// The Notes settings file of the adapter's own Notes session, and the
// message texts of strmsg.dat beside the agent program.
#pragma once

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives the adapter its Notes settings file and its message texts, two services that share no
// declared state. The texts are global wide-character pointers, reached through a table that pairs
// a name with the address of each pointer. loadStringTable has to run before any text is used, and
// destroyStringTable ends their use.
#define EN_ERR_STRING_MISSING 0x70010010  // a text of the table has no line
#define EN_ERR_STRING_MEMORY 0x70020001
// Equals the number of text pointers declared below, so a text added or removed there changes this
// count too.
#define EN_STRING_COUNT 62

typedef struct EN_StringItem {
  const wchar_t *name;
  // Points to the global pointer and not to the text, so that a loader can fill the variable
  // through the table: with text set to &wUnknown, writing *text sets wUnknown.
  wchar_t **text;
} EN_StringItem;

int initNotesAPICfgFile(const char *settingsFile);
int loadStringTable(void);
void destroyStringTable(void);
// Has the signature that qsort and bsearch expect. A binary search works only on a table already
// sorted by the same comparison.
int stringTableItemCmp(const void *a, const void *b);

// The texts, null until loadStringTable.
extern wchar_t *wInProgressResultCode;
// The texts are wchar_t strings, so writing one into a Notes item needs EN_XLATE_WIDE_TO_LMBCS.
// The pointers are not const, but they are shared by the whole program, so treat the texts as
// read-only.
extern wchar_t *wSuccessResultCode;
extern wchar_t *wFailResultCode;
extern wchar_t *wSkippedResultCode;
extern wchar_t *wUpdateEngineCmdAcceptedLogText;
extern wchar_t *wUpdateEngineCmdNotAcceptedLogText;
extern wchar_t *wEngineUpdatedLogText;
extern wchar_t *wEngineNotUpdatedLogText;
extern wchar_t *wEngineIsCurrentLogText;
extern wchar_t *wEnginePlatformNotSupportedLogText;
extern wchar_t *wUpdatePatternCmdAcceptedLogText;
extern wchar_t *wUpdatePatternCmdNotAcceptedLogText;
extern wchar_t *wPatternUpdatedLogText;
extern wchar_t *wPatternNotUpdatedLogText;
extern wchar_t *wPatternIsCurrentLogText;
extern wchar_t *wConfigCopiedLogText;
extern wchar_t *wConfigNotCopiedLogText;
extern wchar_t *wUnsupportedVersionLogText;
extern wchar_t *wFailedToModifyUpdateSettingsLogText;
extern wchar_t *wFailedToStartUpdateTaskLogText;
extern wchar_t *wRedAlertStartedLogText;
extern wchar_t *wFailedToStartRedAlertLogText;
extern wchar_t *wRedAlertTerminatedLogText;
extern wchar_t *wFailedToTerminateRedAlertLogText;
extern wchar_t *wBlockingConfigChangedLogText;
extern wchar_t *wFailedToChangeBlockingConfigLogText;
extern wchar_t *wEnableRealtimeScanCmdAcceptedLogText;
extern wchar_t *wEnableRealtimeScanCmdNotAcceptedLogText;
extern wchar_t *wDisableRealtimeScanCmdAcceptedLogText;
extern wchar_t *wDisableRealtimeScanCmdNotAcceptedLogText;
// Real-time scan has texts for the whole and, further down, separate ones for mail scan and the
// replication guard, so a partial failure can name the part concerned.
extern wchar_t *wRealtimeScanEnabledLogText;
extern wchar_t *wFailedToEnableRealtimeScanLogText;
extern wchar_t *wRealtimeScanDisabledLogText;
extern wchar_t *wFailedToDisableRealtimeScanLogText;
extern wchar_t *wMailScanEnabledLogText;
extern wchar_t *wFailedToEnableMailScanLogText;
extern wchar_t *wMailScanDisabledLogText;
extern wchar_t *wFailedToDisableMailScanLogText;
extern wchar_t *wReplGuardEnabledLogText;
extern wchar_t *wFailedToEnableReplGuardLogText;
extern wchar_t *wReplGuardDisabledLogText;
extern wchar_t *wFailedToDisableReplGuardLogText;
extern wchar_t *wMailScanStartedLogText;
extern wchar_t *wFailedToStartMailScanLogText;
extern wchar_t *wReplGuardStartedLogText;
extern wchar_t *wFailedToStartReplGuardLogText;
extern wchar_t *wFailedToNotifyScanProgramsLogText;
extern wchar_t *wUnknown;
// These event texts are variables of their own, apart from the similar log texts above: changing
// one leaves the other as it was. Unlike those, they also cover a scan that has stopped.
extern wchar_t *wEventMsgMailScanEnabled;
extern wchar_t *wEventMsgMailScanDisabled;
extern wchar_t *wEventMsgReplGuardEnabled;
extern wchar_t *wEventMsgReplGuardDisabled;
extern wchar_t *wEventMsgMailScanStarted;
extern wchar_t *wEventMsgMailScanStopped;
extern wchar_t *wEventMsgReplGuardStarted;
extern wchar_t *wEventMsgReplGuardStopped;
extern wchar_t *wEventMsgPatternUpdated;
extern wchar_t *wEventMsgEngineUpdated;
extern wchar_t *wEventMsgSPAMDbUpdated;
// By their names these last three are document names and not messages, yet they are loaded the
// same way and are null just as long.
extern wchar_t *wOPPSubjectFilterDocName;
extern wchar_t *wOPPBodyFilterDocName;
extern wchar_t *wOPPAttachmentFilterDocName;

#ifdef __cplusplus
}
#endif
