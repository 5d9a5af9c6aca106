// Notes settings copied from the server's notes.ini, and the message texts.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "entconf.h"
#include "entlogger.h"
#include "entproduct.h"
#include "entsettings.h"
#include "fx/dm_crypt.h"

extern "C" {
wchar_t *wInProgressResultCode = nullptr;
wchar_t *wSuccessResultCode = nullptr;
wchar_t *wFailResultCode = nullptr;
wchar_t *wSkippedResultCode = nullptr;
wchar_t *wUpdateEngineCmdAcceptedLogText = nullptr;
wchar_t *wUpdateEngineCmdNotAcceptedLogText = nullptr;
wchar_t *wEngineUpdatedLogText = nullptr;
wchar_t *wEngineNotUpdatedLogText = nullptr;
wchar_t *wEngineIsCurrentLogText = nullptr;
wchar_t *wEnginePlatformNotSupportedLogText = nullptr;
wchar_t *wUpdatePatternCmdAcceptedLogText = nullptr;
wchar_t *wUpdatePatternCmdNotAcceptedLogText = nullptr;
wchar_t *wPatternUpdatedLogText = nullptr;
wchar_t *wPatternNotUpdatedLogText = nullptr;
wchar_t *wPatternIsCurrentLogText = nullptr;
wchar_t *wConfigCopiedLogText = nullptr;
wchar_t *wConfigNotCopiedLogText = nullptr;
wchar_t *wUnsupportedVersionLogText = nullptr;
wchar_t *wFailedToModifyUpdateSettingsLogText = nullptr;
wchar_t *wFailedToStartUpdateTaskLogText = nullptr;
wchar_t *wRedAlertStartedLogText = nullptr;
wchar_t *wFailedToStartRedAlertLogText = nullptr;
wchar_t *wRedAlertTerminatedLogText = nullptr;
wchar_t *wFailedToTerminateRedAlertLogText = nullptr;
wchar_t *wBlockingConfigChangedLogText = nullptr;
wchar_t *wFailedToChangeBlockingConfigLogText = nullptr;
wchar_t *wEnableRealtimeScanCmdAcceptedLogText = nullptr;
wchar_t *wEnableRealtimeScanCmdNotAcceptedLogText = nullptr;
wchar_t *wDisableRealtimeScanCmdAcceptedLogText = nullptr;
wchar_t *wDisableRealtimeScanCmdNotAcceptedLogText = nullptr;
wchar_t *wRealtimeScanEnabledLogText = nullptr;
wchar_t *wFailedToEnableRealtimeScanLogText = nullptr;
wchar_t *wRealtimeScanDisabledLogText = nullptr;
wchar_t *wFailedToDisableRealtimeScanLogText = nullptr;
wchar_t *wMailScanEnabledLogText = nullptr;
wchar_t *wFailedToEnableMailScanLogText = nullptr;
wchar_t *wMailScanDisabledLogText = nullptr;
wchar_t *wFailedToDisableMailScanLogText = nullptr;
wchar_t *wReplGuardEnabledLogText = nullptr;
wchar_t *wFailedToEnableReplGuardLogText = nullptr;
wchar_t *wReplGuardDisabledLogText = nullptr;
wchar_t *wFailedToDisableReplGuardLogText = nullptr;
wchar_t *wMailScanStartedLogText = nullptr;
wchar_t *wFailedToStartMailScanLogText = nullptr;
wchar_t *wReplGuardStartedLogText = nullptr;
wchar_t *wFailedToStartReplGuardLogText = nullptr;
wchar_t *wFailedToNotifyScanProgramsLogText = nullptr;
wchar_t *wUnknown = nullptr;
wchar_t *wEventMsgMailScanEnabled = nullptr;
wchar_t *wEventMsgMailScanDisabled = nullptr;
wchar_t *wEventMsgReplGuardEnabled = nullptr;
wchar_t *wEventMsgReplGuardDisabled = nullptr;
wchar_t *wEventMsgMailScanStarted = nullptr;
wchar_t *wEventMsgMailScanStopped = nullptr;
wchar_t *wEventMsgReplGuardStarted = nullptr;
wchar_t *wEventMsgReplGuardStopped = nullptr;
wchar_t *wEventMsgPatternUpdated = nullptr;
wchar_t *wEventMsgEngineUpdated = nullptr;
wchar_t *wEventMsgSPAMDbUpdated = nullptr;
wchar_t *wOPPSubjectFilterDocName = nullptr;
wchar_t *wOPPBodyFilterDocName = nullptr;
wchar_t *wOPPAttachmentFilterDocName = nullptr;
}

namespace {

const char kSection[] = "Notes";
const char kSource[] = "./notes.ini";

EN_StringItem stringTable[EN_STRING_COUNT] = {
    {L"InProgressResultCode", &wInProgressResultCode},
    {L"SuccessResultCode", &wSuccessResultCode},
    {L"FailResultCode", &wFailResultCode},
    {L"SkippedResultCode", &wSkippedResultCode},
    {L"UpdateEngineCmdAcceptedLogText", &wUpdateEngineCmdAcceptedLogText},
    {L"UpdateEngineCmdNotAcceptedLogText", &wUpdateEngineCmdNotAcceptedLogText},
    {L"EngineUpdatedLogText", &wEngineUpdatedLogText},
    {L"EngineNotUpdatedLogText", &wEngineNotUpdatedLogText},
    {L"EngineIsCurrentLogText", &wEngineIsCurrentLogText},
    {L"EnginePlatformNotSupportedLogText", &wEnginePlatformNotSupportedLogText},
    {L"UpdatePatternCmdAcceptedLogText", &wUpdatePatternCmdAcceptedLogText},
    {L"UpdatePatternCmdNotAcceptedLogText", &wUpdatePatternCmdNotAcceptedLogText},
    {L"PatternUpdatedLogText", &wPatternUpdatedLogText},
    {L"PatternNotUpdatedLogText", &wPatternNotUpdatedLogText},
    {L"PatternIsCurrentLogText", &wPatternIsCurrentLogText},
    {L"ConfigCopiedLogText", &wConfigCopiedLogText},
    {L"ConfigNotCopiedLogText", &wConfigNotCopiedLogText},
    {L"UnsupportedVersionLogText", &wUnsupportedVersionLogText},
    {L"FailedToModifyUpdateSettingsLogText", &wFailedToModifyUpdateSettingsLogText},
    {L"FailedToStartUpdateTaskLogText", &wFailedToStartUpdateTaskLogText},
    {L"RedAlertStartedLogText", &wRedAlertStartedLogText},
    {L"FailedToStartRedAlertLogText", &wFailedToStartRedAlertLogText},
    {L"RedAlertTerminatedLogText", &wRedAlertTerminatedLogText},
    {L"FailedToTerminateRedAlertLogText", &wFailedToTerminateRedAlertLogText},
    {L"BlockingConfigChangedLogText", &wBlockingConfigChangedLogText},
    {L"FailedToChangeBlockingConfigLogText", &wFailedToChangeBlockingConfigLogText},
    {L"EnableRealtimeScanCmdAcceptedLogText", &wEnableRealtimeScanCmdAcceptedLogText},
    {L"EnableRealtimeScanCmdNotAcceptedLogText", &wEnableRealtimeScanCmdNotAcceptedLogText},
    {L"DisableRealtimeScanCmdAcceptedLogText", &wDisableRealtimeScanCmdAcceptedLogText},
    {L"DisableRealtimeScanCmdNotAcceptedLogText", &wDisableRealtimeScanCmdNotAcceptedLogText},
    {L"RealtimeScanEnabledLogText", &wRealtimeScanEnabledLogText},
    {L"FailedToEnableRealtimeScanLogText", &wFailedToEnableRealtimeScanLogText},
    {L"RealtimeScanDisabledLogText", &wRealtimeScanDisabledLogText},
    {L"FailedToDisableRealtimeScanLogText", &wFailedToDisableRealtimeScanLogText},
    {L"MailScanEnabledLogText", &wMailScanEnabledLogText},
    {L"FailedToEnableMailScanLogText", &wFailedToEnableMailScanLogText},
    {L"MailScanDisabledLogText", &wMailScanDisabledLogText},
    {L"FailedToDisableMailScanLogText", &wFailedToDisableMailScanLogText},
    {L"ReplGuardEnabledLogText", &wReplGuardEnabledLogText},
    {L"FailedToEnableReplGuardLogText", &wFailedToEnableReplGuardLogText},
    {L"ReplGuardDisabledLogText", &wReplGuardDisabledLogText},
    {L"FailedToDisableReplGuardLogText", &wFailedToDisableReplGuardLogText},
    {L"MailScanStartedLogText", &wMailScanStartedLogText},
    {L"FailedToStartMailScanLogText", &wFailedToStartMailScanLogText},
    {L"ReplGuardStartedLogText", &wReplGuardStartedLogText},
    {L"FailedToStartReplGuardLogText", &wFailedToStartReplGuardLogText},
    {L"FailedToNotifyScanProgramsLogText", &wFailedToNotifyScanProgramsLogText},
    {L"Unknown", &wUnknown},
    {L"EventMsgMailScanEnabled", &wEventMsgMailScanEnabled},
    {L"EventMsgMailScanDisabled", &wEventMsgMailScanDisabled},
    {L"EventMsgReplGuardEnabled", &wEventMsgReplGuardEnabled},
    {L"EventMsgReplGuardDisabled", &wEventMsgReplGuardDisabled},
    {L"EventMsgMailScanStarted", &wEventMsgMailScanStarted},
    {L"EventMsgMailScanStopped", &wEventMsgMailScanStopped},
    {L"EventMsgReplGuardStarted", &wEventMsgReplGuardStarted},
    {L"EventMsgReplGuardStopped", &wEventMsgReplGuardStopped},
    {L"EventMsgPatternUpdated", &wEventMsgPatternUpdated},
    {L"EventMsgEngineUpdated", &wEventMsgEngineUpdated},
    {L"EventMsgSPAMDbUpdated", &wEventMsgSPAMDbUpdated},
    {L"OPPSubjectFilterDocName", &wOPPSubjectFilterDocName},
    {L"OPPBodyFilterDocName", &wOPPBodyFilterDocName},
    {L"OPPAttachmentFilterDocName", &wOPPAttachmentFilterDocName},
};

// A key counts as present only with a non-empty value.
bool readKey(const char *key, char *value, unsigned size) {
  return getProfileValue(kSection, key, "", value, size, kSource) > 0;
}

void copyCut(char *out, size_t size, const char *text) {
  size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(out, text, n);
  out[n] = 0;
}

void fatal(const std::string &msg, int code) { EN_Logger(EN_LOG_FATAL, __FILE__, __LINE__, "loadStringTable", msg.c_str(), code); }

}  // namespace

extern "C" {

int initNotesAPICfgFile(const char *settingsFile) {
  if (!settingsFile) return -1;
  char directory[1024], key[1024], value[1024];
  if (!readKey("Directory", directory, sizeof directory)) return -1;
  ProductInfo info;
  ProductInfoRead(&info);
  copyCut(info.dataDirectory, sizeof info.dataDirectory, directory);
  setProfileValue(kSection, "Directory", directory, settingsFile);

  int result = 0;
  if (!readKey("ServerKeyFilename", key, sizeof key) && !readKey("KeyFilename", key, sizeof key)) {
    result = -1;
  } else {
    char keyFile[1023];
    std::string path = strchr(key, '/') ? std::string(key) : std::string(directory) + "/" + key;
    copyCut(keyFile, sizeof keyFile, path.c_str());
    setProfileValue(kSection, "KeyFilename", keyFile, settingsFile);

    char *configured = nullptr;
    if (EN_getConfigData("UserKeyFileName", &configured) == 0 && configured)
      copyCut(info.userIdFile, sizeof info.userIdFile, configured);
    else
      copyCut(info.userIdFile, sizeof info.userIdFile, keyFile);
    char *secret = nullptr;
    if (EN_getConfigData("UserKeyFilePsw", &secret) == 0 && secret) {
      copyCut(info.userIdPassword, sizeof info.userIdPassword, secret);
      if (dm_decryptString(info.userIdPassword) != 0) info.userIdPassword[0] = 0;
    } else {
      info.userIdPassword[0] = 0;
    }
  }
  ProductInfoPublish(&info);
  memset(info.userIdPassword, 0, sizeof info.userIdPassword);
  if (result != 0) return result;

  char ports[1024];
  if (!readKey("Ports", ports, sizeof ports)) return -1;
  setProfileValue(kSection, "Ports", ports, settingsFile);
  char *save = nullptr;
  for (char *port = strtok_r(ports, ",", &save); port; port = strtok_r(nullptr, ",", &save)) {
    if (!readKey(port, value, sizeof value)) {
      result = -1;
      break;
    }
    setProfileValue(kSection, port, value, settingsFile);
  }
  static const char *const optional[] = {"DateOrder", "ClockType", "DateSeparator", "TimeSeparator",
                                         "TimeZone",  "DST",       "DSTlaw"};
  for (const char *k : optional)
    if (readKey(k, value, sizeof value)) setProfileValue(kSection, k, value, settingsFile);
  return result;
}

int stringTableItemCmp(const void *a, const void *b) {
  return wcscasecmp(static_cast<const EN_StringItem *>(a)->name, static_cast<const EN_StringItem *>(b)->name);
}

void destroyStringTable(void) {
  for (EN_StringItem &item : stringTable) {
    free(*item.text);
    *item.text = nullptr;
  }
}

int loadStringTable(void) {
  char dir[1024];
  int rc = getProgramPath(dir, sizeof dir);
  if (rc != 0) {
    fatal("Failed to find PL Agent program location", rc);
    return rc;
  }
  std::string path = std::string(dir) + "/strmsg.dat";
  qsort(stringTable, EN_STRING_COUNT, sizeof stringTable[0], stringTableItemCmp);
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    int e = errno ? errno : ENOENT;
    fatal("Failed to open file <" + path + ">", e);
    return e;
  }
  wchar_t line[1024];
  int result = 0;
  while (getUnicodeString(line, 1023, f)) {
    if (wchar_t *lf = wcschr(line, L'\n')) *lf = 0;
    wchar_t *eq = wcschr(line, L'=');
    if (!eq) continue;
    *eq = 0;
    EN_StringItem key = {line, nullptr};
    EN_StringItem *found = static_cast<EN_StringItem *>(
        bsearch(&key, stringTable, EN_STRING_COUNT, sizeof stringTable[0], stringTableItemCmp));
    if (!found) continue;
    size_t n = wcslen(eq + 1);
    wchar_t *text = static_cast<wchar_t *>(malloc((n + 1) * sizeof(wchar_t)));
    if (!text) {
      result = EN_ERR_STRING_MEMORY;
      break;
    }
    wmemcpy(text, eq + 1, n + 1);
    free(*found->text);  // a later line of the same name wins
    *found->text = text;
  }
  if (result == 0 && ferror(f)) {
    result = errno ? errno : EIO;
    fatal("Error reading file <" + path + ">", result);
  }
  fclose(f);
  if (result != 0) {
    destroyStringTable();
    return result;
  }
  for (const EN_StringItem &item : stringTable) {
    if (*item.text) continue;
    char name[128];
    wcstombs(name, item.name, sizeof name - 1);
    name[sizeof name - 1] = 0;
    fatal(std::string("Failed to load string item ") + name + " from <" + path + ">", EN_ERR_STRING_MISSING);
    destroyStringTable();
    return EN_ERR_STRING_MISSING;
  }
  return 0;
}

}  // extern "C"
