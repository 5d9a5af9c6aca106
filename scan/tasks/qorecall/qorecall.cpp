// The engine call library: opens the engine library and looks its functions
// up by name for the scan tasks, which never link the engine themselves.
#include <dlfcn.h>
#include <strings.h>

#include "qorebind.h"

extern "C" __attribute__((visibility("default"))) int32_t MainEntryPoint(QoreCallRecord* rec) {
  if (!rec) return 1;
  if (strcasecmp(rec->command, "QORE_CALL_INIT") == 0) {
    rec->libraryPath[sizeof rec->libraryPath - 1] = 0;
    rec->libraryHandle = dlopen(rec->libraryPath, RTLD_LAZY);
    rec->result = nullptr;
    return rec->libraryHandle ? 0 : 1;
  }
  if (strcasecmp(rec->command, "QORE_UNLOAD") == 0) {
    if (rec->libraryHandle) dlclose(rec->libraryHandle);
    rec->libraryHandle = nullptr;
    return 0;
  }
  if (!rec->libraryHandle) return 1;
  rec->command[sizeof rec->command - 1] = 0;
  rec->result = dlsym(rec->libraryHandle, rec->command);
  return 0;
}
