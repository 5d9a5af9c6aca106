/* Routines of the filter-rule, content-filter and script-scan modules that the
 * configuration reader calls. */
#ifndef KVPENDING_H
#define KVPENDING_H

#include "kvconfig.h"

#ifdef __cplusplus
extern "C" {
#endif

void getfilter(NOTEHANDLE hNote, KonfigFelder* rec);
void readfilter(DBHANDLE hDb, KonfigFelder* rec);
void clearfilter(KonfigFelder* rec);
int kivoget_filtrix_version(char* version, int versionSize, char* spamNumber, int spamSize);
struct ScriptScanContext* script_init(struct ScriptScanContext* previous);
void script_free(struct ScriptScanContext* ctx);
STATUS ReadSSConfig(struct ScriptScanContext* ctx, int kind);
void ScriptScanCleanErrRec(struct ScriptScanContext* ctx);
/* The settings' mode word (SScan_Mode). */
int ScriptScanMode(const struct ScriptScanContext* ctx);

#ifdef __cplusplus
}
#endif

#endif
