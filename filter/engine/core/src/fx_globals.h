// The engine's process-wide objects, made by start-up and destroyed by clean-up.
#ifndef FX_GLOBALS_H
#define FX_GLOBALS_H

#include <cstdint>

#include "fx_core.h"

class CHandlFltx;
class CSettingExtractor;
class CFilterDispatcher;

extern CHandlFltx* pGlobalHandleMgr;
extern CSettingExtractor* pGlobalSettingExt;
extern CFilterDispatcher* pGlobalDisp;
// The engine's copy of the host's global settings (null until a start-up).
extern tagFxSGlobalSettingInfo* pGlobalSettingInfo;
// Set by a start-up or reset that succeeded, cleared by a failed one and by clean-up.
extern bool g_bEngineStarted;

// Filter-kind table: id, name, version.
struct FxFilterKind {
  uint16_t id;
  const char* name;
  const char* version;
};
extern const FxFilterKind g_fxFilterKinds[6];

#endif
