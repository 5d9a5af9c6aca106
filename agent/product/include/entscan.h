// Scan switches of the task documents and the readers of the product status
// and server documents into the product record.
#pragma once

#include "entnotes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EN_TASK_MAIL 1
#define EN_TASK_REPLICATION 2
#define EN_TASK_ONDEMAND 3
#define EN_KVCONF_DB "kvconf.nsf"
#define EN_ERR_FILETYPESET 901  // switched on with a FileTypeSet other than All or Att

int EnableScan(int task);
int DisableScan(int task);
STATUS ScanCfgSetEnableFlag(void *searchContext, DWORD noteId);
STATUS ScanCfgGetEnableFlag(void *searchContext, DWORD noteId);
STATUS ProgramStatusDocReadProc(void *searchContext, DWORD noteId);
STATUS HTTPServerConfReadProc(void *searchContext, DWORD noteId);
void splitProgramVersion(wchar_t *out, unsigned int outSize, wchar_t *version);

#ifdef __cplusplus
}
#endif
