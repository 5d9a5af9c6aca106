/* Placeholders of message texts: %PATTERN%, %ENGINE%, %OS%, %CAUSE% and %%. */
#ifndef KVPLACEHOLDER_H
#define KVPLACEHOLDER_H

#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_PLACEHOLDER_SLOTS 11
#define KV_PH_PATTERN 0
#define KV_PH_ENGINE 1
#define KV_PH_OS 2
#define KV_PH_CAUSE 3
#define KV_PH_PERCENT 10

STATUS init_placeholder(void);
STATUS change_placeholder(int slot, const char* lmbcsValue);
void placeholder(const char* source, char* dest, WORD size);
char* NLS_find_substr_charwise(char* text, WORD length, int slot);
STATUS replace_placeholder(char* position, int slot, char* buffer, WORD size);
/* Values of %PATTERN%, %ENGINE% and %OS% from the loaded engine (LMBCS); they
 * survive a later init_placeholder. */
void kvSetEnginePlaceholders(const char* pattern, const char* engine, const char* os);

#ifdef __cplusplus
}
#endif

#endif
