/* The routine table through which the scan tasks call the content-filter
 * bridge library (base name "kivofltx"). The library's MainEntryPoint fills
 * all eleven slots of a table the task allocates. Texts are UTF-8. */
#ifndef KVFLTXBRIDGE_H
#define KVFLTXBRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Header fields handed with every scan call; null = absent. */
typedef struct {
  const char* from;
  const char* to;
  const char* cc;
  const char* subject;
  const char* charset;
} MailHeaderFields;

typedef struct {
  int32_t proximity;
  int32_t frequency;
} FltxProximity;

typedef struct FltxBridgeTable {
  /* 0: a standard filter from the lists given (or the anti-spam filter when all three are null) */
  int (*generalfilter)(void* policy, uint32_t options, const char* name, const char* subjectWords,
                       const char* bodyExpression, const char* attachmentNames);
  /* 1: a content filter of n keyword expressions */
  int (*advcontentfilter)(void* policy, uint32_t scope, const char* name, int zero, int severity, int count,
                          const char** expressions, const int* caseFlags, const FltxProximity* proximity);
  /* 2 */
  void* (*allocpol)(void);
  /* 3: start (returns 1, or -1 with "0x%x" in version); all arguments null: stop (returns 0) */
  int (*kivoinitfiltrix)(const char* enginePath, const char** spamPaths, int spamCount, const char* homeDir,
                         char* version, int versionSize, const char* defaultCharset);
  /* 4 */
  int (*relod_spamdb)(const char** spamPaths, int spamCount);
  /* 5: number of filters when one matched (match bytes set), 0 none, negative failure */
  int (*filtrix_scanfunc)(void* policy, int isBody, uint32_t length, const char* dataOrPath, const char* partName,
                          const MailHeaderFields* header, char* reason, int reasonSize, unsigned char* match);
  /* 6 */
  void (*freepol)(void* policy);
  /* 7 */
  int (*filtrix_version)(int zero, const char* unused, char* version, int versionSize);
  /* 8, 9 */
  void (*set_debug)(const char* logPath);
  void (*clear_debug)(const char* logPath);
  /* 10: 0 success, 1 failure */
  int (*transLMBCStoUTF8)(const char* input, const char* charset, char* output, int limit);
} FltxBridgeTable;

typedef void (*FltxMainEntryPoint)(FltxBridgeTable* table);

#ifdef __cplusplus
}
#endif

#endif
