// The agent's debug log: one line per call, appended to one file.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EN_LOG_DEBUG 0
#define EN_LOG_INFO 1
#define EN_LOG_FATAL 2
#define EN_ERR_LOG_OPEN (-2101)
#define EN_ERR_LOG_LEVEL (-2102)

extern char EN_LOG_FILEPATH[1024];
extern int32_t EN_LOG_MIN_LEVEL;

int32_t EN_Logger(int32_t level, const char *srcFile, int32_t srcLine, const char *func, const char *msg,
                  int32_t code);
void EN_Logger_setLogLevel(int32_t level);
void EN_Logger_setLogPath(const char *path);
char *EN_Logger_getLogPath(void);
const char *EN_LOG_getErrTypeString(int32_t level);

// Test hook: the clock of the line stamps (default time(2)).
extern time_t (*EN_logger_clock_hook)(void);

#ifdef __cplusplus
}
#endif
