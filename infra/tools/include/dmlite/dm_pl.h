// Service-control plug-in of the DM server: the four exports the host calls
// and the plug-in's own helpers.
#pragma once

#include "dmlite/dm_pl_shm.h"

extern "C" {
int AP_PL_startService(const char* home);
int AP_PL_stopService(const char* unused);
int AP_PL_getServiceStatus(const char* unused);
int AP_PL_forceStopService(const char* unused);

void DM_PL_showErrMsg(int level, const char* src, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int dm_pl_setDMID(int pid);
int dm_pl_getDMID(int* pid);
}

enum { NBXPL_DONE = -1001, NBXPL_FAILED = -1002 };
