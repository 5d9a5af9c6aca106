// The message handlers the dispatcher picks by type. Each takes the received
// record (never freeing it) and gives 1 when it handled the command, 0 when
// it refused it.
#pragma once
#include "entutil.h"

extern "C" {
int dealUnknownMessage(en_message_t *msg);
int dealHandleTurnOnDebugRequest(en_message_t *msg);
int dealHandleTurnOffDebugRequest(en_message_t *msg);
int dealFileSentResultNotify(en_message_t *msg);
int dealServerHostIDChangeNotify(en_message_t *msg);
int dealHandleDMEntityUpdateStatusRequest(en_message_t *msg);
int dealStartScanNowRequest(en_message_t *msg);
int dealStopScanNowRequest(en_message_t *msg);
int dealStartRealtimeScanRequest(en_message_t *msg);
int dealStopRealtimeScanRequest(en_message_t *msg);
int dealBlockConfRequest(en_message_t *msg);
int dealScanNowConfRequest(en_message_t *msg);
int dealRealTimeScanConfRequest(en_message_t *msg);
int dealGetDebugFileRequest(en_message_t *msg);
int dealUpdatePatternRequest(en_message_t *msg);
int dealUpdateEngineRequest(en_message_t *msg);
int dealUpdateProductRequest(en_message_t *msg);
int dealUploadProfileRequest(en_message_t *msg);
int dealGetDataRequest(en_message_t *msg);
int dealSetDataRequest(en_message_t *msg);
int dealHandleGenericCommandRequest(en_message_t *msg);
int dealHandleStartRedAlert(en_message_t *msg);
int dealHandleStopRedAlert(en_message_t *msg);
int dealHandleGLTCleanResultRequest(en_message_t *msg);
}
