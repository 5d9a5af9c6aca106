/* Debug log of the scan tasks: one line per call, written to two rotating
 * files per task instance in DATA/kvlog, only when the task was started with
 * a first argument such as "-debug". */
#ifndef KVDEBUG_H
#define KVDEBUG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size after which the current debug file is left for the other one. */
#define KV_DEBUG_FILE_LIMIT 1400000L

typedef void (*KvDebugWriter)(const char* format, va_list args);

extern KvDebugWriter debug_or_not;   /* LOG_DEBUG or NO_LOG_DEBUG */
extern char KvLogFilePath[256];      /* folder and base name, e.g. DATA/kvlog/vxmscan */
extern int logfilenr;                /* current file, 0 or 1 */
extern int MailSlot;                 /* instance number used in the file name */

/* Decides whether the log is on (argv[1] is "?debug", any case) and where it goes. */
void LOG_DEBUG_INIT(int argc, char** argv, int instance);

void Debug_log(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

void LOG_DEBUG(const char* format, va_list args);
void NO_LOG_DEBUG(const char* format, va_list args);

/* 1 and the instance number when the log is on, else 0 and 0. */
int isDebug_on(int* instance);

/* Bytes of a text as "0x%x " groups, twelve to a line. */
void Debug_log_one_string_hex(const char* text);
/* An LMBCS text as native text and as bytes. */
void Debug_log_one_lmbstring(const char* label, const char* lmbcs);

/* Current debug file name (for tests and diagnostics). */
void kvDebugFileName(char* dest, int size, int fileNr);

#ifdef __cplusplus
}
#endif

#endif
