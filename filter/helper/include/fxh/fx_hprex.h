// The helper log writer: the engine's events of one message written as
// entries of the definition-driven log ("./slf2.ldf", entry 6) through a
// readable-text device. Status-word convention of the helper interface; no
// exception leaves these calls.
#ifndef FXH_FX_HPREX_H
#define FXH_FX_HPREX_H

#include <stdint.h>

#include "fxh/fx_helpr.h"

// The message's identifying texts.
struct tagFxSMsgLogInfo {
  char szMessageId[64];
  char szSender[256];
  char szRecipient[256];
  char szSubject[256];
  const char* pszMessageAction;  // "DELIVER", "DELETE", "QUARNTINE", ...
  char szQuarantineArea[256];
};

FXH_EXPORT void libfx_hprex(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision);
FXH_EXPORT void vxfx_hfx_initLogWriter(int32_t* st, const char* dir, const char* prefix, uint32_t country);
FXH_EXPORT void fx_hfx_initLogWriter(int32_t* st, const char* dir, const char* prefix, uint32_t country);
FXH_EXPORT void vxfx_hfx_writeLog(int32_t* st, tagFxData* scanOption, const tagFxSMsgLogInfo* msg,
                                  tagFxSActionInfo** events, uint32_t count);
FXH_EXPORT void fx_hfx_writeLog(int32_t* st, tagFxData* scanOption, const tagFxSMsgLogInfo* msg,
                                tagFxSActionInfo** events, uint32_t count);
FXH_EXPORT void vxfx_hfx_uninitLogWriter(int32_t* st);
FXH_EXPORT void fx_hfx_uninitLogWriter(int32_t* st);

// The engine's marker tokens replaced by readable text.
FXH_EXPORT void fx_hfx_localizeEventText(const char* text, char* out, uint32_t size);

#endif
