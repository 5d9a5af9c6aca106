/* Per-thread error trace: the lowest failing call starts a stack, callers add
 * to it, the thread's top loop prints and clears it. */
#ifndef NBX_ERRTRACE_H
#define NBX_ERRTRACE_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ErrStack_Node {
  int32_t time;
  int32_t code;
  char* location;
  struct ErrStack_Node* next;
} ErrStack_Node;

/* 1 switches the whole trace off for the rest of the process. */
extern int hxl_disable_errlog;
/* 1 while writing to the error log is enabled. */
extern int hxl_errlog;

void initErrTrace(void);
/* null: standard error. 0, or -1 when the file cannot be opened. */
int openErrLog(const char* path);
int closeErrLog(void);
void setInitialError(int32_t code, const char* location);
void setInherentError(int32_t code, const char* location);
/* Copy of the calling thread's newest entry, or null; free with freeErrStackNode. */
ErrStack_Node* getTopError(void);
void freeErrStackNode(ErrStack_Node* node);
int32_t getTopErrorCode(void);
void printTopError(void);
void printErrStack(void);
void printAllErrStack(void);
void clearErrStack(void);
void printErrThrID(void);
void closeErrTrace(void);
/* Name of a code, "????????????????" when unknown. */
const char* getErrCodeString(int32_t code);

/* Recording with the location text "[file(line)]" or
 * "System_Error_Code=%d, [file(line)]". */
void NBX_recordError(int initial, int32_t code, int sysErr, const char* file, int line);

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif
#define NBX_ERR_INITIAL(code) NBX_recordError(1, (code), 0, __FILE_NAME__, __LINE__)
#define NBX_ERR_INHERENT(code) NBX_recordError(0, (code), 0, __FILE_NAME__, __LINE__)
#define NBX_ERR_INITIAL_SYS(code, sysErr) NBX_recordError(1, (code), (sysErr), __FILE_NAME__, __LINE__)
#define NBX_ERR_INHERENT_SYS(code, sysErr) NBX_recordError(0, (code), (sysErr), __FILE_NAME__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif
