// The engine version; the build compiles this file once per engine copy.
#include "engine.h"

#ifndef QORE_ENGINE_VERSION
#error QORE_ENGINE_VERSION must be defined
#endif

namespace qore {
const char* engineVersion() { return QORE_ENGINE_VERSION; }
}  // namespace qore
