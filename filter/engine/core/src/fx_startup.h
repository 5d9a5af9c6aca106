// Engine start-up, reset and clean-up: the process-wide objects built from
// the host's global settings, the engine INI file and the extra settings.
#ifndef FX_STARTUP_H
#define FX_STARTUP_H

#include "fx_core.h"

// Under lock 0 held exclusively; failures are thrown as CFxError.
bool varInitializeGlobalSettingInfo(const tagFxSGlobalSettingInfo* global, tagFxSRoot* extra);
bool varUninitializeGlobalSettingInfo();

#endif
