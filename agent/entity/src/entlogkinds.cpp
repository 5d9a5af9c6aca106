// The log kinds: one complete MSG of each kind, its parameters in the
// protocol's fixed order, then the caller's own through a callback.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include <string>

#include "entconf.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "keywords.h"

namespace {

// Numbers as wide text, one buffer per operation; each number is copied
// into the document before the next is written.
class fmt {
 public:
  fmt() { memset(buf_, 0, sizeof buf_); }
  const wchar_t *Format(const char *format, int value) {
    wchar_t wformat[16];
    size_t i = 0;
    for (; format[i] && i + 1 < sizeof wformat / sizeof wformat[0]; i++)
      wformat[i] = static_cast<unsigned char>(format[i]);
    wformat[i] = 0;
    swprintf(buf_, sizeof buf_ / sizeof buf_[0], wformat, value);
    return buf_;
  }

 private:
  wchar_t buf_[20];
};

const wchar_t *kw(const wchar_t *s) { return s ? s : L""; }

// The common frame: the count check, one more log, the message itself.
int begin(__plgl_handle *h, const wchar_t *type) {
  if (!h) return -1000;
  if (h->m_iLogCount >= 200) return -1017;
  h->m_iLogCount++;
  EN_AddLogType(h, type);
  return 0;
}

int finish(__plgl_handle *h, EN_LogCallback cb, void *arg) {
  if (cb)
    while (cb(h, arg) != 0) {
    }
  return 0;
}

void P(__plgl_handle *h, const wchar_t *name, const wchar_t *value) { EN_AddLogParameter(h, name, value); }

void common(__plgl_handle *h, fmt &f, const wchar_t *computerName, const wchar_t *productVersion, int platformCode,
            int languageCode, const wchar_t *logTime, int timeZone, int daylightSaving) {
  P(h, L"CLF_ComputerName", computerName);
  P(h, L"CLF_ProductVersion", productVersion);
  P(h, L"CLF_ProductPlatformCode", kw(wgetIDString_PlatformCode(platformCode)));
  P(h, L"CLF_ProductLanguageCode", kw(wgetIDString_ProductLanguage(languageCode)));
  P(h, L"CLF_LogGenerationTime", logTime);
  P(h, L"CLF_LogGenerationTimeZone", f.Format("%d", timeZone));
  P(h, L"CLF_IsDayLightSaving", kw(wgetIDString_DaylightSaving(daylightSaving)));
}

const wchar_t *component(int code) { return code == 0 ? L"" : kw(wgetIDString_ComponentCode(code)); }

// The severity, component and reason rows that most kinds carry after the common frame.
void codeRows(__plgl_handle *h, int severityCode, int componentCode, const wchar_t *reasonCode, int reasonCodeSource) {
  P(h, L"CLF_SeverityCode", kw(wgetIDString_SeverityCode(severityCode)));
  P(h, L"CLF_ComponentCode", component(componentCode));
  P(h, L"CLF_ReasonCode", reasonCode);
  P(h, L"CLF_ReasonCodeSource", kw(wgetIDString_ComponentCode(reasonCodeSource)));
}

void eventRows(__plgl_handle *h, fmt &f, int severityCode, int componentCode, const wchar_t *reasonCode,
               int reasonCodeSource, int eventType, const wchar_t *errorDescription) {
  codeRows(h, severityCode, componentCode, reasonCode, reasonCodeSource);
  P(h, L"ELF_EventType", f.Format("0x%08x", eventType));
  P(h, L"ELF_ErrorDescription", errorDescription);
}

}  // namespace

extern "C" int EN_generateRegMsgEX(__plgl_handle *h, const wchar_t *msgType, const wchar_t *productVersion,
                                   const wchar_t *menuVersion, int languageCode, const wchar_t *serialNumber,
                                   const wchar_t *setupTime, const wchar_t *uploadProfile, const wchar_t *consoleURL,
                                   const wchar_t *authID, const wchar_t *authPassword, EN_LogCallback cb, void *arg) {
  EN_Logger(EN_LOG_INFO, __FILE__, __LINE__, __func__, "call-in", 0);
  if (int r = begin(h, msgType)) return r;
  P(h, L"EI_ProductVersion", productVersion);
  P(h, L"EI_MenuVersion", menuVersion);
  P(h, L"EI_ProductLanguage", kw(wgetIDString_ProductLanguage(languageCode)));
  P(h, L"EI_SerialNumber", serialNumber);
  P(h, L"EI_SetupTime", setupTime);
  P(h, L"EI_UploadProfile", uploadProfile);
  EN_AddLogGroupParameter(h, L"EI_QUAV1X_WebUI", L"EI_QUAV1X_ConfigurationURL", consoleURL);
  EN_AddLogGroupParameter(h, L"EI_QUAV1X_WebUI", L"EI_QUAV1X_AuthID", authID);
  EN_AddLogGroupParameter(h, L"EI_QUAV1X_WebUI", L"EI_QUAV1X_AuthPassword", authPassword);
  return finish(h, cb, arg);
}

extern "C" int EN_generateGenericLogEX(__plgl_handle *h, const wchar_t *msgType, const wchar_t *computerName,
                                       const wchar_t *productVersion, int platformCode, int languageCode,
                                       const wchar_t *logTime, int timeZone, int daylightSaving, EN_LogCallback cb,
                                       void *arg) {
  if (int r = begin(h, msgType)) return r;
  fmt f;
  common(h, f, computerName, productVersion, platformCode, languageCode, logTime, timeZone, daylightSaving);
  return finish(h, cb, arg);
}

extern "C" int EN_generateStatusLogEX(__plgl_handle *h, const wchar_t *computerName, const wchar_t *productVersion,
                                      int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                                      int daylightSaving, int realtimeScanState, const wchar_t *patternNumber,
                                      int totalVirusCount, int unhandledVirusCount, const wchar_t *recordedSince,
                                      const wchar_t *osName, const wchar_t *osVersion, const wchar_t *osServicePack,
                                      int osLanguageCode, int osCountryCode, const wchar_t *ipAddressList,
                                      const wchar_t *macAddressList, const wchar_t *domainName, int buildNumber,
                                      const wchar_t *lastStartupTime, const wchar_t *registrationLastUpdate,
                                      const wchar_t *patternLastUpdate, int spamRuleNumber,
                                      const wchar_t *spamRuleLastUpdate, EN_LogCallback cb, void *arg) {
  char *version = nullptr, *build = nullptr;
  bool haveVersion = EN_getConfigData("ENTITY_version", &version) == 0 && version;
  bool haveBuild = haveVersion && EN_getConfigData("ENTITY_build", &build) == 0 && build;
  if (!haveVersion || !haveBuild)
    EN_Logger(EN_LOG_FATAL, __FILE__, __LINE__, __func__, "Cannot load ENTITY_version or ENTITY_build's values!",
              -1010);
  // Copied at once: the store's texts may be replaced by another thread.
  std::string versionText = haveVersion ? version : "";
  std::string buildText = haveBuild && *build ? build : "0000";

  if (int r = begin(h, L"SC_LOG_STATUS_REQUEST")) return r;
  fmt f;
  P(h, L"CLF_ComputerName", computerName);
  P(h, L"SLF_ProductName", kw(wgetIDString_ProductType(h->m_iProductCode)));
  P(h, L"SLF_ProductVersion", productVersion);
  P(h, L"CLF_ProductPlatformCode", kw(wgetIDString_PlatformCode(platformCode)));
  P(h, L"CLF_ProductLanguageCode", kw(wgetIDString_ProductLanguage(languageCode)));
  P(h, L"CLF_LogGenerationTime", logTime);
  P(h, L"SLF_LogGenerationTimeZone", f.Format("%d", timeZone));
  P(h, L"SLF_IsDayLightSaving", kw(wgetIDString_DaylightSaving(daylightSaving)));
  P(h, L"SLF_RealtimeScan", kw(wgetIDString_RealtimeScanState(realtimeScanState)));
  P(h, L"SLF_TotalVirusCount", f.Format("%d", totalVirusCount));
  P(h, L"SLF_UnhandledVirusCount", f.Format("%d", unhandledVirusCount));
  P(h, L"SLF_RecordedSince", recordedSince);
  P(h, L"SLF_OSName", osName);
  P(h, L"SLF_OSVersion", osVersion);
  P(h, L"SLF_OSServicePackVersion", osServicePack);
  if (osLanguageCode != -1) P(h, L"SLF_OSLanguage", kw(wgetIDString_ProductLanguage(osLanguageCode)));
  if (osCountryCode != -1) P(h, L"SLF_OSCountryCode", f.Format("%d", osCountryCode));
  P(h, L"SLF_IPAddressList", ipAddressList);
  P(h, L"SLF_MACAddressList", macAddressList);
  P(h, L"SLF_DomainName", domainName);
  if (buildNumber != -1) P(h, L"SLF_ProductBuildNumber", f.Format("%d", buildNumber));
  P(h, L"SLF_LastStartupTime", lastStartupTime);
  P(h, L"SLF_RegistrationLastUpdateTime", registrationLastUpdate);
  if (patternLastUpdate) {
    P(h, L"SLF_PatternNumber", patternNumber);
    P(h, L"SLF_PatternLastUpdateTime", patternLastUpdate);
  }
  if (spamRuleLastUpdate) {
    if (spamRuleNumber != -1) P(h, L"SLF_SPAMRuleNumber", f.Format("%d", spamRuleNumber));
    P(h, L"SLF_SPAMRuleLastUpdateTime", spamRuleLastUpdate);
  }
  if (haveVersion && !versionText.empty()) {
    char area[20];
    snprintf(area, sizeof area, "%s.%s", versionText.c_str(), buildText.c_str());
    area[18] = 0;  // at most 18 characters
    wchar_t wide[20];
    size_t n = mbstowcs(wide, area, sizeof wide / sizeof wide[0] - 1);
    if (n != static_cast<size_t>(-1)) {
      wide[n] = 0;
      P(h, L"SLF_AgentVersion", wide);
    }
  }
  return finish(h, cb, arg);
}

extern "C" int EN_generateEventLogEX(__plgl_handle *h, const wchar_t *computerName, const wchar_t *productVersion,
                                     int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                                     int daylightSaving, int severityCode, int componentCode,
                                     const wchar_t *reasonCode, int reasonCodeSource, int eventType,
                                     const wchar_t *errorDescription, EN_LogCallback cb, void *arg) {
  if (int r = begin(h, L"SC_LOG_EVENT_REQUEST")) return r;
  fmt f;
  common(h, f, computerName, productVersion, platformCode, languageCode, logTime, timeZone, daylightSaving);
  eventRows(h, f, severityCode, componentCode, reasonCode, reasonCodeSource, eventType, errorDescription);
  return finish(h, cb, arg);
}

extern "C" int EN_generateEventTrackingLogEX(__plgl_handle *h, const wchar_t *computerName,
                                             const wchar_t *productVersion, int platformCode, int languageCode,
                                             const wchar_t *logTime, int timeZone, int daylightSaving,
                                             int severityCode, int componentCode, const wchar_t *reasonCode,
                                             int reasonCodeSource, int eventType, const wchar_t *errorDescription,
                                             const wchar_t *trackingID, const wchar_t *originalMessage,
                                             const wchar_t *commandStatusCode, EN_LogCallback cb, void *arg) {
  if (int r = begin(h, L"SC_LOG_EVENT_TRACKING_ID_REQUEST")) return r;
  fmt f;
  common(h, f, computerName, productVersion, platformCode, languageCode, logTime, timeZone, daylightSaving);
  eventRows(h, f, severityCode, componentCode, reasonCode, reasonCodeSource, eventType, errorDescription);
  P(h, L"ELF_TrackingID", trackingID);
  P(h, L"ELF_OriginalMessage", originalMessage);
  P(h, L"ELF_CommandStatusCode", commandStatusCode);
  return finish(h, cb, arg);
}

extern "C" int EN_generateVirusLogEX(__plgl_handle *h, const wchar_t *computerName, const wchar_t *productVersion,
                                     int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                                     int daylightSaving, int severityCode, int componentCode,
                                     const wchar_t *reasonCode, int reasonCodeSource, int functionCode,
                                     int virusLogType, const wchar_t *virusName, int moreThanOneVirus,
                                     int firstAction, int firstActionResult, int secondAction,
                                     int secondActionResult, const wchar_t *fileName, const wchar_t *filePath,
                                     const wchar_t *fileNameInCompressed, const wchar_t *infectionSource,
                                     const wchar_t *infectionDestination, int engineType,
                                     const wchar_t *engineVersion, const wchar_t *patternNumber, EN_LogCallback cb,
                                     void *arg) {
  if (int r = begin(h, L"SC_LOG_VIRUS_REQUEST")) return r;
  fmt f;
  common(h, f, computerName, productVersion, platformCode, languageCode, logTime, timeZone, daylightSaving);
  P(h, L"CLF_SeverityCode", kw(wgetIDString_SeverityCode(severityCode)));
  P(h, L"CLF_ComponentCode", component(componentCode));
  if (reasonCode) P(h, L"CLF_ReasonCode", reasonCode);
  if (reasonCodeSource != 0) P(h, L"CLF_ReasonCodeSource", kw(wgetIDString_ComponentCode(reasonCodeSource)));
  if (functionCode != 0) P(h, L"VLF_FunctionCode", kw(wgetIDString_FunctionCode(functionCode)));
  P(h, L"VLF_VirusLogType", kw(wgetIDString_VirusLogType(virusLogType)));
  P(h, L"VLF_VirusName", virusName);
  P(h, L"VLF_IsMoreThanOneVirus", kw(wgetIDString_IsMoreThanOneVirus(moreThanOneVirus)));
  P(h, L"VLF_FirstAction", kw(wgetIDString_VirusAction(firstAction)));
  P(h, L"VLF_FirstActionResult", kw(wgetIDString_VirusActionResult(firstActionResult)));
  if (secondAction != 0) P(h, L"VLF_SecondAction", kw(wgetIDString_VirusAction(secondAction)));
  if (secondActionResult != 0) P(h, L"VLF_SecondActionResult", kw(wgetIDString_VirusActionResult(secondActionResult)));
  P(h, L"VLF_FileName", fileName);
  P(h, L"VLF_FilePath", filePath);
  P(h, L"VLF_FileNameInCompressedFile", fileNameInCompressed);
  P(h, L"VLF_InfectionSource", infectionSource);
  P(h, L"VLF_InfectionDestination", infectionDestination);
  if (engineType != 0) P(h, L"VLF_EngineType", kw(wgetIDString_EngineType(engineType)));
  if (engineVersion) P(h, L"VLF_EngineVersion", engineVersion);
  if (patternNumber) P(h, L"VLF_PatternNumber", patternNumber);
  return finish(h, cb, arg);
}

extern "C" int EN_generateSecurityLogEX(__plgl_handle *h, const wchar_t *computerName, const wchar_t *productVersion,
                                        int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                                        int daylightSaving, int severityCode, int componentCode,
                                        const wchar_t *reasonCode, int reasonCodeSource, int filterAction,
                                        int filterActionResult, int messageAction, const wchar_t *fileName,
                                        const wchar_t *sender, const wchar_t *recipient, const wchar_t *subject,
                                        const wchar_t *qAreaPathName, const wchar_t *qAreaEntityName,
                                        const wchar_t *policyName, const wchar_t *policyContent, int filterType,
                                        const wchar_t *filterName, const wchar_t *filterContent,
                                        const wchar_t *violationDescription, const wchar_t *protocolName,
                                        int deliveryTimeSeconds, const wchar_t *mailID,
                                        const wchar_t *quarantineAreaName, EN_LogCallback cb, void *arg) {
  if (int r = begin(h, L"SC_LOG_SECURITY_REQUEST")) return r;
  fmt f;
  common(h, f, computerName, productVersion, platformCode, languageCode, logTime, timeZone, daylightSaving);
  codeRows(h, severityCode, componentCode, reasonCode, reasonCodeSource);
  P(h, L"SL_FilterAction", kw(wgetIDString_VirusAction(filterAction)));
  P(h, L"SL_FilterActionResult", kw(wgetIDString_VirusActionResult(filterActionResult)));
  P(h, L"SL_MessageAction", kw(wgetIDString_MessageAction(messageAction)));
  P(h, L"SL_FileName", fileName);
  P(h, L"SL_Sender", sender);
  P(h, L"SL_Recipient", recipient);
  P(h, L"SL_Subject", subject);
  P(h, L"SL_Q_Area_PathName", qAreaPathName);
  P(h, L"SL_Q_Area_EntityName", qAreaEntityName);
  P(h, L"SL_PolicyName", policyName);
  P(h, L"SL_PolicyContent", policyContent);
  P(h, L"SL_FilterType", kw(wgetIDString_FilterType(filterType)));
  P(h, L"SL_FilterName", filterName);
  P(h, L"SL_FilterContent", filterContent);
  P(h, L"SL_ViolationDescription", violationDescription);
  P(h, L"SL_Protocol_Name", protocolName);
  P(h, L"SL_DeliveryTimeInElapsedSeconds", f.Format("%d", deliveryTimeSeconds));
  P(h, L"SL_MailID", mailID);
  P(h, L"SL_QuarantineAreaName", quarantineAreaName);
  return finish(h, cb, arg);
}

extern "C" int EN_generateWebSecurityLogEX(__plgl_handle *h, const wchar_t *logMinorVersion,
                                           const wchar_t *computerName, const wchar_t *productVersion,
                                           int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                                           int daylightSaving, int severityCode, int componentCode,
                                           const wchar_t *reasonCode, int reasonCodeSource,
                                           const wchar_t *reasonCodeSymbol, const wchar_t *reasonCodeDescription,
                                           const wchar_t *redAlertID, const wchar_t *objectNameURL,
                                           const wchar_t *clientIP, const wchar_t *fileName, int blockingType,
                                           const wchar_t *blockingRule, EN_LogCallback cb, void *arg) {
  if (int r = begin(h, L"SC_LOG_WEB_SECURITY_REQUEST")) return r;
  fmt f;
  P(h, L"CLF_LogMinorVersion", logMinorVersion);
  common(h, f, computerName, productVersion, platformCode, languageCode, logTime, timeZone, daylightSaving);
  codeRows(h, severityCode, componentCode, reasonCode, reasonCodeSource);
  P(h, L"CLF_ReasonCodeSymbol", reasonCodeSymbol);
  P(h, L"CLF_ReasonCodeDescription", reasonCodeDescription);
  P(h, L"CLF_RedAlertID", redAlertID);
  P(h, L"SLF_ObjectNameURL", objectNameURL);
  P(h, L"SLF_ClientIP", clientIP);
  P(h, L"SLF_Filename", fileName);
  P(h, L"SLF_BlockingType", kw(wgetIDString_BlockingType(blockingType)));
  P(h, L"SLF_BlockingRule", blockingRule);
  return finish(h, cb, arg);
}

extern "C" int isFormatCorrect(const char *mask, const wchar_t *value) {
  if (!mask || !value) return 0;
  int result = 0;
  for (size_t i = 0;; i++) {
    char m = mask[i];
    wchar_t v = value[i];
    if (!m || !v) return result;
    switch (m) {
      case 'c':
      case 'C':
        result = iswalpha(static_cast<wint_t>(v)) != 0;
        break;
      case 'd':
      case 'D':
        result = iswdigit(static_cast<wint_t>(v)) != 0;
        break;
      case 'x':
      case 'X':
        result = iswalnum(static_cast<wint_t>(v)) != 0;
        break;
      default:
        result = static_cast<wchar_t>(static_cast<unsigned char>(m)) == v;
    }
    if (!result) return 0;
  }
}
