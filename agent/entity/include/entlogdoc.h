// Log and command documents of the management protocol: the builder handle,
// the log kinds, and the readers of single values. C linkage throughout;
// wide texts are 32-bit wchar_t.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <wchar.h>

#include <string>

#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/util/XercesDefs.hpp>

class CXMLObject;

// One document of the protocol and the builder's place in it; the caller
// owns it (EN_FreeHandler).
struct __plgl_handle {
  int32_t m_iProductCode;
  int32_t m_iLogCount;  // log messages added by the log kinds, at most 200
  uint8_t m_bHasXMLDecl;
  CXMLObject *m_pXMLObject;
  xercesc::DOMElement *m_pCurrMsg;    // null until the first MSG
  xercesc::DOMElement *m_pCurrGroup;  // null until a group is chosen
  std::string *m_pMsgText;            // the last serialisation
};

extern "C" {

// Adds product-specific parameters to the current message; called again while
// it answers non-zero.
typedef int (*EN_LogCallback)(__plgl_handle *handle, void *arg);

// Guards the first read of the entity GUID (and, with the entity services,
// the server token); ready when the library is loaded.
extern pthread_mutex_t g_token_lock;

// Wide (32-bit) and XML (16-bit) texts: at most n units are written and then
// the terminator; characters above U+FFFF travel as surrogate pairs.
int wchar2XMLCh(const wchar_t *src, XMLCh *dst, int n);
int XMLCh2wchar(const XMLCh *src, wchar_t *dst, int n);

// Builder.
__plgl_handle *EN_CreateHandler(int productCode);
__plgl_handle *EN_CreateHandlerWithGuid(int productCode, const char *guid);
int EN_FreeHandler(__plgl_handle *h);
int EN_CleanHandlerData(__plgl_handle *h);
int EN_GetMessageSize(__plgl_handle *h);
int EN_RetrieveMessage(__plgl_handle *h, char *dst, int size);
int EN_AddLogType(__plgl_handle *h, const wchar_t *type);
int EN_AddLogParameter(__plgl_handle *h, const wchar_t *name, const wchar_t *value);
int EN_AddLogGroupParameter(__plgl_handle *h, const wchar_t *groupType, const wchar_t *name, const wchar_t *value);
int EN_AddEngineInfo(__plgl_handle *h, const wchar_t *name, const wchar_t *version, const wchar_t *lastUpdate);
int EN_AddRegistrationInfo(__plgl_handle *h, const wchar_t *name, const wchar_t *value);
int EN_AddPrivateAttribute(__plgl_handle *h, const wchar_t *name, const wchar_t *value);
int EN_AddCmdID(__plgl_handle *h, const wchar_t *id);
int EN_AddCmdGroupType(__plgl_handle *h, const wchar_t *groupType);
int EN_AddCmdParameter(__plgl_handle *h, const wchar_t *name, const wchar_t *value);

// Log kinds.
int EN_generateRegMsgEX(__plgl_handle *h, const wchar_t *msgType, const wchar_t *productVersion,
                        const wchar_t *menuVersion, int languageCode, const wchar_t *serialNumber,
                        const wchar_t *setupTime, const wchar_t *uploadProfile, const wchar_t *consoleURL,
                        const wchar_t *authID, const wchar_t *authPassword, EN_LogCallback cb, void *arg);
int EN_generateGenericLogEX(__plgl_handle *h, const wchar_t *msgType, const wchar_t *computerName,
                            const wchar_t *productVersion, int platformCode, int languageCode,
                            const wchar_t *logTime, int timeZone, int daylightSaving, EN_LogCallback cb, void *arg);
int EN_generateStatusLogEX(__plgl_handle *h, const wchar_t *computerName, const wchar_t *productVersion,
                           int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                           int daylightSaving, int realtimeScanState, const wchar_t *patternNumber,
                           int totalVirusCount, int unhandledVirusCount, const wchar_t *recordedSince,
                           const wchar_t *osName, const wchar_t *osVersion, const wchar_t *osServicePack,
                           int osLanguageCode, int osCountryCode, const wchar_t *ipAddressList,
                           const wchar_t *macAddressList, const wchar_t *domainName, int buildNumber,
                           const wchar_t *lastStartupTime, const wchar_t *registrationLastUpdate,
                           const wchar_t *patternLastUpdate, int spamRuleNumber, const wchar_t *spamRuleLastUpdate,
                           EN_LogCallback cb, void *arg);
int EN_generateEventLogEX(__plgl_handle *h, const wchar_t *computerName, const wchar_t *productVersion,
                          int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                          int daylightSaving, int severityCode, int componentCode, const wchar_t *reasonCode,
                          int reasonCodeSource, int eventType, const wchar_t *errorDescription, EN_LogCallback cb,
                          void *arg);
int EN_generateEventTrackingLogEX(__plgl_handle *h, const wchar_t *computerName, const wchar_t *productVersion,
                                  int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                                  int daylightSaving, int severityCode, int componentCode,
                                  const wchar_t *reasonCode, int reasonCodeSource, int eventType,
                                  const wchar_t *errorDescription, const wchar_t *trackingID,
                                  const wchar_t *originalMessage, const wchar_t *commandStatusCode,
                                  EN_LogCallback cb, void *arg);
int EN_generateVirusLogEX(__plgl_handle *h, const wchar_t *computerName, const wchar_t *productVersion,
                          int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                          int daylightSaving, int severityCode, int componentCode, const wchar_t *reasonCode,
                          int reasonCodeSource, int functionCode, int virusLogType, const wchar_t *virusName,
                          int moreThanOneVirus, int firstAction, int firstActionResult, int secondAction,
                          int secondActionResult, const wchar_t *fileName, const wchar_t *filePath,
                          const wchar_t *fileNameInCompressed, const wchar_t *infectionSource,
                          const wchar_t *infectionDestination, int engineType, const wchar_t *engineVersion,
                          const wchar_t *patternNumber, EN_LogCallback cb, void *arg);
int EN_generateSecurityLogEX(__plgl_handle *h, const wchar_t *computerName, const wchar_t *productVersion,
                             int platformCode, int languageCode, const wchar_t *logTime, int timeZone,
                             int daylightSaving, int severityCode, int componentCode, const wchar_t *reasonCode,
                             int reasonCodeSource, int filterAction, int filterActionResult, int messageAction,
                             const wchar_t *fileName, const wchar_t *sender, const wchar_t *recipient,
                             const wchar_t *subject, const wchar_t *qAreaPathName, const wchar_t *qAreaEntityName,
                             const wchar_t *policyName, const wchar_t *policyContent, int filterType,
                             const wchar_t *filterName, const wchar_t *filterContent,
                             const wchar_t *violationDescription, const wchar_t *protocolName,
                             int deliveryTimeSeconds, const wchar_t *mailID, const wchar_t *quarantineAreaName,
                             EN_LogCallback cb, void *arg);
int EN_generateWebSecurityLogEX(__plgl_handle *h, const wchar_t *logMinorVersion, const wchar_t *computerName,
                                const wchar_t *productVersion, int platformCode, int languageCode,
                                const wchar_t *logTime, int timeZone, int daylightSaving, int severityCode,
                                int componentCode, const wchar_t *reasonCode, int reasonCodeSource,
                                const wchar_t *reasonCodeSymbol, const wchar_t *reasonCodeDescription,
                                const wchar_t *redAlertID, const wchar_t *objectNameURL, const wchar_t *clientIP,
                                const wchar_t *fileName, int blockingType, const wchar_t *blockingRule,
                                EN_LogCallback cb, void *arg);
int isFormatCorrect(const char *mask, const wchar_t *value);

// Readers.
CXMLObject *EN_CreateXMLObject(const char *text);
void EN_FreeXMLObject(CXMLObject *obj);
int EN_LookUpParameterWithAttEx(CXMLObject *obj, const wchar_t *keyAttr, const wchar_t *keyValue,
                                const wchar_t *valueAttr, wchar_t *buf, unsigned int *cap);
int EN_LookUpParameterEx(CXMLObject *obj, const wchar_t *name, wchar_t *buf, unsigned int *cap);
int EN_LookUpParameterWithAtt(const char *text, const wchar_t *keyAttr, const wchar_t *keyValue,
                              const wchar_t *valueAttr, wchar_t *buf, unsigned int *cap);
int EN_LookUpParameter(const char *text, const wchar_t *name, wchar_t *buf, unsigned int *cap);
int EN_LookUpGroupParameterWithAttEx(CXMLObject *obj, const wchar_t *keyAttr, const wchar_t *keyValue,
                                     const wchar_t *valueAttr, wchar_t *buf, unsigned int *cap);
int EN_LookUpGroupParameterEx(CXMLObject *obj, const wchar_t *name, wchar_t *buf, unsigned int *cap);
int EN_LookUpGroupParameterWithAtt(const char *text, const wchar_t *keyAttr, const wchar_t *keyValue,
                                   const wchar_t *valueAttr, wchar_t *buf, unsigned int *cap);
int EN_LookUpGroupParameter(const char *text, const wchar_t *name, wchar_t *buf, unsigned int *cap);
int EN_Get_ELF_TrackingIDW(const char *text, wchar_t *buf, unsigned int *cap);
int EN_Get_ELF_TrackingIDWEx(CXMLObject *obj, wchar_t *buf, unsigned int *cap);
int EN_Get_ELF_TrackingID(const char *text, char *buf, unsigned int *cap);
int EN_Get_ELF_TrackingIDEx(CXMLObject *obj, char *buf, unsigned int *cap);
int EN_Get_CommandIDW(const char *text, wchar_t *buf, unsigned int *cap);
int EN_Get_CommandIDWEx(CXMLObject *obj, wchar_t *buf, unsigned int *cap);
int EN_Get_CommandID(const char *text, char *buf, unsigned int *cap);
int EN_Get_CommandIDEx(CXMLObject *obj, char *buf, unsigned int *cap);
int EN_Get_Msg_AttW(const char *text, const wchar_t *attr, wchar_t *buf, unsigned int *cap);
int EN_Get_Msg_AttWEx(CXMLObject *obj, const wchar_t *attr, wchar_t *buf, unsigned int *cap);
int EN_Get_Msg_Att(const char *text, const wchar_t *attr, char *buf, unsigned int *cap);
int EN_Get_Msg_AttEx(CXMLObject *obj, const wchar_t *attr, char *buf, unsigned int *cap);
}
