// Neutral bodies for routines of modules not yet in the library (see kvpending.h).
#include <cstdlib>
#include <cstring>

#include "kvpending.h"

struct ScriptScanContext {
  DBHANDLE hConfigDb;  // first member: the open kvconf.nsf while settings are read
  NOTEHANDLE hNote;
  int kind;
};

ScriptScanContext* script_init(ScriptScanContext* previous) {
  std::free(previous);
  return static_cast<ScriptScanContext*>(std::calloc(1, sizeof(ScriptScanContext)));
}
STATUS ReadSSConfig(ScriptScanContext* ctx, int kind) {
  if (ctx) ctx->kind = kind;
  return NOERROR;
}
void ScriptScanCleanErrRec(ScriptScanContext*) {}
int ScriptScanMode(const ScriptScanContext*) { return 0; }
