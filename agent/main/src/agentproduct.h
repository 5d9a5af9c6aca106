// The product adapter's entries as the agent program calls them
// (libentproduct.so, linked by its name).
#pragma once
#include <stdint.h>

#include "entutil.h"

extern "C" {
// One scan engine of an engine update. The agent builds an array of these from the P elements of
// the ScanEngineInfo group, in document order, and passes its length as count.
typedef struct EngineInfo {
  int32_t type;
  // Points into a string the agent keeps alive just for the length of the call, so an adapter that
  // needs the version later must copy it.
  char *version;
} EngineInfo;
// Name and value point into strings of the caller that end with the call. An empty value arrives
// as an empty text, not as null.
typedef struct ConfInfo {
  char *name;
  char *value;
} ConfInfo;

int EN_processAttach(void);
int EN_processAttachAfterLogon(void);
int EN_processDetachBeforeLogoff(void);
int EN_processDetach(void);
int EN_getConfigURL(char *url, char *authId, char *password);
int EN_initialProduct(void);
int EN_stopProduct(int32_t value);
int EN_unRegisterProduct(void);
int EN_generateStatusLog(int32_t forced);
// Only the result 1 makes the agent pass the message on to EN_dealPrivateCommandMessage; on
// another result it sends its own reply for an unknown message.
int EN_isCommandSupported(uint16_t type);
int EN_dealPrivateCommandMessage(en_message_t *msg);
int EN_getProductName(int32_t *type);
// The agent passes 256 bytes for each of the three texts and ends them at byte 255 itself. A
// non-zero result makes the upload give up.
int EN_getStatusInfo(int32_t *type, char *version, int32_t *language, char *serial, char *setupTime);
int EN_getCurrentMenuVersion(char *menuVersion);
int EN_updatePattern(int waitingTime, const char *patternNo, const char *bigUrl, const char *smallUrl,
                     const char *packageUrl, const char *trackingId);
int EN_updateScanEngine(int waitingTime, int count, EngineInfo *engines, const char *packageUrl,
                        const char *trackingId);
int EN_upgradeProduct(int waitingTime, const char *programVersion, const char *packageUrl, const char *trackingId);
int EN_startRealtimeScan(int waitingTime, const char *trackingId);
int EN_stopRealtimeScan(int waitingTime, const char *trackingId);
int EN_startScanNow(int waitingTime, const char *serverName, const char *trackingId);
int EN_stopScanNow(int waitingTime, const char *serverName, const char *trackingId);
int EN_setScanNowConfPair(int waitingTime, int count, ConfInfo *pairs, const char *trackingId);
int EN_setRealTimeConfPair(int waitingTime, int count, ConfInfo *pairs, const char *trackingId);
int EN_setBlockConfPair(int waitingTime, int count, ConfInfo *pairs, const char *trackingId);
// Buffers handed out through replyDoc and blob stay valid until the agent returns them with
// EN_freeBuf, which it does after the reply has been sent. Either may stay null.
int EN_getData_Request(const char *dataId, uint32_t *blobLen, char **replyDoc, char **blob);
int EN_freeBuf(void *buf);
int EN_setData_Request(const char *dataId, uint32_t blobLen, const char *requestDoc, const char *blob);
int EN_handleGenericCommand(const char *doc);
int EN_startRedAlert(int waitingTime, const char *doc);
int EN_stopRedAlert(int waitingTime, const char *doc);
int EN_entityStatuChanged(void);
int EN_getProductServiceStatus(void);
}
