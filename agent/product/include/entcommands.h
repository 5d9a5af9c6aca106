// The adapter's entries called by the agent program (plain C names), the
// command queue of the real-time scan commands and the update requests.
#pragma once

#include "entproduct.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EngineInfo {
  int engineType;
  const char *version;
} EngineInfo;

typedef struct ConfInfo {
  const char *name;
  const char *value;
} ConfInfo;

// Life cycle.
int EN_processAttach(void);
int EN_initialProduct(void);
int EN_stopProduct(int value);
int EN_entityStatuChanged(void);
int EN_processDetach(void);
int initializeEnvironment(char *message, int size, int waitMs);
void terminateEnvironment(void);
void updateAgentVersion(void);

// Product commands.
int EN_getProductName(int *type);
int EN_getConfigURL(char *url, char *authId, char *authPassword);
int EN_getStatusInfo(int *type, char *version, int *language, char *serialNumber, char *setupTime);
int EN_getProductServiceStatus(void);
int EN_generateStatusLog(int forced);
int EN_startRealtimeScan(int waitingTime, const char *trackingId);
int EN_stopRealtimeScan(int waitingTime, const char *trackingId);
int EN_upgradeProduct(int waitingTime, const char *programVersion, const char *packageUrl, const char *trackingId);
int EN_startScanNow(int waitingTime, const char *serverName, const char *trackingId);
int EN_stopScanNow(int waitingTime, const char *serverName, const char *trackingId);
int EN_setScanNowConfPair(int waitingTime, int count, const ConfInfo *pairs, const char *trackingId);
int EN_setRealTimeConfPair(int waitingTime, int count, const ConfInfo *pairs, const char *trackingId);
// The reply document stays null; the blob is freed with EN_freeBuf.
int EN_getData_Request(const char *dataId, unsigned int *length, char **replyDocument, char **blob);
int EN_setData_Request(const char *pszDataIDBuf, unsigned int uiRequestBufLen, const char *pszRequestXml,
                       const char *apRequestDataBlob);
int EN_freeBuf(void *buffer);
int EN_isCommandSupported(unsigned short messageType);
int EN_dealPrivateCommandMessage(void *message);
int EN_handleGenericCommand(const char *commandDocument);
int EN_getCurrentMenuVersion(char *version);
int EN_unRegisterProduct(void);

// The command queue and its worker.
int initMessageQueue(void);
int destroyMessageQueue(void);
int processStartRealtimeScanCmd(int unused, const char *trackingId);
int processStopRealtimeScanCmd(int unused, const char *trackingId);

// Update requests.

int EN_updateScanEngine(int waitingTime, int count, const EngineInfo *entries, const char *location,
                        const char *trackingId);
int EN_updatePattern(int waitingTime, const char *patternNumber, const char *, const char *, const char *location,
                     const char *trackingId);
int putUpdateRequestInQueue(int argument, const char *trackingId, int command, const char *location, int countOrNumber,
                            const EngineInfo *entries);
int initUpdateHandler(void);
int terminateUpdateHandler(void);

#define EN_ERR_NO_PLATFORM 0x70010004  // an engine type without a platform code

// Test settings: the 5,000 ms waits of the scan commands and of the update
// request (0 keeps a value), and the sleep before the Notes start (null: the
// real one).
void EN_setCommandWaitsForTest(int scanWaitMs, int updateWaitMs);
void EN_setAttachSleepForTest(void (*sleeper)(int ms));

#ifdef __cplusplus
}
#endif
