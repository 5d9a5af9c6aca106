// Reading the product record from the server and the product databases,
// task and switch checks, and the configuration update to the scan tasks.
#pragma once

#include <time.h>

#include "entnotes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EN_TASK_SIGPULL 5
// Queues a running task has created (the scan tasks' own names).
#define EN_MQ_MAIL_SLOT_QUEUE "MQ_MAIL_SLOT_QUEUE"
#define EN_MQ_REP_SLOT_QUEUE "MQ_REP_SLOT_QUEUE"
#define EN_MQ_DBSWEEP_SLOT_QUEUE "MQ_DBSWEEP_SLOT_QUEUE"
#define EN_MQSIGPULL_QUEUE "MQSIGPULL_QUEUE"
#define EN_QUEUE_CONFIG_UPDATE "KIVO_QUEUE_CONFIG_UPDATE"

#define EN_PLATFORM_LINUX 8           // SLF_PLATFORM_LINUX
#define EN_ENGINE_TYPE_LINUX 0x20000
#define EN_ERR_FILE_TIME 0x70020002  // a file that cannot be examined

// Parts of GetKIVOInfo.
#define EN_INFO_PRODUCT_TYPE 0x01
#define EN_INFO_LANGUAGE 0x02
#define EN_INFO_PLATFORM 0x04
#define EN_INFO_ENGINE_TYPE 0x08
#define EN_INFO_WEB 0x20
#define EN_INFO_VERSIONS 0x40
#define EN_INFO_SWITCHES 0x80

int GetKIVOInfo(int mask);
int IsScanEnabled(int task, int *enabled);
_vx_bool IsTaskRunning(int task);
int putConfigUpdateMsg(void);
int getProductLanguage(int *code);
int getFileWriteTime(const char *path, struct tm *when);

#ifdef __cplusplus
}
#endif
