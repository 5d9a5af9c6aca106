// The handlers of the management server's commands and notices.
#include <cstdio>

#include "agenthandlers.h"
#include "agentmain.h"
#include "entlogger.h"

#define AG_UNIT "handleMessage"

extern "C" int dealUnknownMessage(en_message_t *msg) {
  MsgbufDesc *empty = nullptr;
  int rc = NBX_allocMsgbuf(&empty, 0);
  if (rc == 0) rc = MR_reply(msg->handle, 1, 1, empty, 1, 1);
  if (empty) NBX_freeMsgbuf(empty);
  if (rc != 0) {
    char line[1024];
    std::snprintf(line, sizeof line, "Can not MR_reply(msg_type=%d) to sender", msg->type);
    AG_LOG(EN_LOG_INFO, "dealUnknownMessage", line, rc);
  }
  return 1;
}

// Not handled yet: answered as a type nobody handles.
#define AG_AS_UNKNOWN(name) \
  extern "C" int name(en_message_t *msg) { return dealUnknownMessage(msg); }
AG_AS_UNKNOWN(dealHandleTurnOnDebugRequest)
AG_AS_UNKNOWN(dealHandleTurnOffDebugRequest)
AG_AS_UNKNOWN(dealFileSentResultNotify)
AG_AS_UNKNOWN(dealServerHostIDChangeNotify)
AG_AS_UNKNOWN(dealHandleDMEntityUpdateStatusRequest)
AG_AS_UNKNOWN(dealStartScanNowRequest)
AG_AS_UNKNOWN(dealStopScanNowRequest)
AG_AS_UNKNOWN(dealStartRealtimeScanRequest)
AG_AS_UNKNOWN(dealStopRealtimeScanRequest)
AG_AS_UNKNOWN(dealBlockConfRequest)
AG_AS_UNKNOWN(dealScanNowConfRequest)
AG_AS_UNKNOWN(dealRealTimeScanConfRequest)
AG_AS_UNKNOWN(dealGetDebugFileRequest)
AG_AS_UNKNOWN(dealUpdatePatternRequest)
AG_AS_UNKNOWN(dealUpdateEngineRequest)
AG_AS_UNKNOWN(dealUpdateProductRequest)
AG_AS_UNKNOWN(dealUploadProfileRequest)
AG_AS_UNKNOWN(dealGetDataRequest)
AG_AS_UNKNOWN(dealSetDataRequest)
AG_AS_UNKNOWN(dealHandleGenericCommandRequest)
AG_AS_UNKNOWN(dealHandleStartRedAlert)
AG_AS_UNKNOWN(dealHandleStopRedAlert)
AG_AS_UNKNOWN(dealHandleGLTCleanResultRequest)
