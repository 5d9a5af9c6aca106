// The flat send-log interface: one call per log kind with plain texts and
// numbers, and the ready-document send with a server token of its own.
#pragma once
#include <stdint.h>

#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EN_EngineEntry {
  int engineType;
  const char *engineVersion;
} EN_EngineEntry;

void EN_SENDLOG_initial(void);
void EN_SENDLOG_destroy(void);
void EN_SENDLOG_setDMhost(const char *host);
void EN_SENDLOG_setMaxSecurity(int level);
int EN_SENDLOG_queryKORVA(void);
char *EN_SENDLOG_tranchar(char *dest, const char *src);
int EN_SENDLOG_removeXMLHeader(char *dest, MsgbufDesc *reply);

int EN_sendGenericLog(int productCode, uint16_t type, uint16_t replyType, uint16_t security, uint16_t replySecurity,
                      const char *doc, char *replyDoc);
int EN_sendStatusLog(int productCode, const char *computerName, const char *productVersion, int platformCode,
                     int languageCode, const char *logTime, int timeZone, int daylightSaving, int realtimeScan,
                     const char *patternNumber, int totalVirusCount, int unhandledVirusCount,
                     const char *recordedSince, const char *serialNumber, const char *setupTime, int engineCount,
                     const EN_EngineEntry *engines);
int EN_sendEventLog(int productCode, const char *computerName, const char *productVersion, int platformCode,
                    int languageCode, int severityCode, int componentCode, const char *logTime, int timeZone,
                    int daylightSaving, const char *reasonCode, int reasonCodeSource, int eventType,
                    const char *errorDescription);
int EN_sendTrackIDLog(int productCode, const char *computerName, const char *productVersion, int platformCode,
                      int languageCode, int severityCode, int componentCode, const char *logTime, int timeZone,
                      int daylightSaving, const char *reasonCode, int reasonCodeSource, int eventType,
                      const char *errorDescription, const char *trackingID, const char *originalMessage,
                      const char *commandStatusCode);
int EN_sendVirusLog(int productCode, const char *computerName, const char *productVersion, int platformCode,
                    int languageCode, int severityCode, int componentCode, const char *logTime, int timeZone,
                    int daylightSaving, const char *reasonCode, int reasonCodeSource, int functionCode,
                    int virusLogType, const char *virusName, int moreThanOne, int firstAction, int firstResult,
                    int secondAction, int secondResult, const char *fileName, const char *filePath,
                    const char *fileInCompressed, const char *infectionSource, const char *infectionDestination,
                    int engineType, const char *engineVersion, const char *patternNumber);
#define EN_SENDLOG_VIRUS_ARGS                                                                                 \
  int productCode, const char *computerName, const char *productVersion, int platformCode, int languageCode, \
      int severityCode, int componentCode, const char *logTime, int timeZone, int daylightSaving,            \
      const char *reasonCode, int reasonCodeSource, int functionCode, int virusLogType, const char *virusName, \
      int moreThanOne, int firstAction, int firstResult, int secondAction, int secondResult,                  \
      const char *fileName, const char *filePath, const char *fileInCompressed, const char *infectionSource,  \
      const char *infectionDestination, int engineType, const char *engineVersion, const char *patternNumber
int EN_sendMailVirusLog(EN_SENDLOG_VIRUS_ARGS, const char *protocol, const char *subject, const char *deliverTime,
                        const char *storageGroup, const char *databaseName, const char *folderName,
                        const char *messageId);
int EN_sendDirectoryVirusLog(EN_SENDLOG_VIRUS_ARGS, const char *clientIp, const char *resultCode);
int EN_sendFileVirusLog(EN_SENDLOG_VIRUS_ARGS, const char *infectTarget, const char *loginUser);
int EN_sendSecurityLog(int productCode, const char *computerName, const char *productVersion, int platformCode,
                       int languageCode, int severityCode, int componentCode, const char *logTime, int timeZone,
                       int daylightSaving, const char *reasonCode, int reasonCodeSource, int filterAction,
                       int filterResult, int messageAction, const char *fileName, const char *sender,
                       const char *recipient, const char *subject, const char *qAreaPath, const char *qAreaEntity,
                       const char *policyName, const char *policyContent, int filterType, const char *filterName,
                       const char *filterContent, const char *violation, const char *protocolName,
                       int deliverySeconds, const char *mailId, const char *qAreaName);
int EN_sendFilterLog(int productCode, const char *computerName, const char *productVersion, int platformCode,
                     int languageCode, int severityCode, int componentCode, const char *logTime, int timeZone,
                     int daylightSaving, const char *policyItem, const char *policyContent, int moreThanOne,
                     int firstAction, int firstResult, const char *fileName, const char *filePath,
                     const char *fileInCompressed, const char *infectionSource, const char *infectionDestination);

#ifdef __cplusplus
}
#endif
