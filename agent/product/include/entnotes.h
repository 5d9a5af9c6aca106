// Notes item and document helpers of the product adapter: items read into
// fixed buffers (optionally converted), items written, databases opened on
// the session's server, searches that run a procedure on every document
// found, console commands, message queues and Notes status texts.
#pragma once

#include "entproduct.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Character conversion selectors.
#define EN_XLATE_NONE 0xFFFF       // stays LMBCS
#define EN_XLATE_LMBCS_TO_WIDE 20  // into 32-bit units
#define EN_XLATE_WIDE_TO_LMBCS 23  // from 32-bit units
// Anything else is an OSTranslate mode (1 LMBCS to host, 0 host to LMBCS).

#define EN_ITEM_BUFFER 4096

// Results of processDocEx.
#define EN_NOTES_FAILURE 0x70000000  // plus the Notes status
#define EN_NO_DOCUMENT 0x70010002

#define EN_ERR_ITEM_MISSING 784   // GetItemValueEx
#define EN_ERR_VALUE_MISSING 574  // numeric and time getters
#define EN_ERR_NO_PLACE 263       // a getter without a place for its value

typedef struct EN_SearchContext {
  DBHANDLE database;
  DHANDLE table;
  DWORD count;
  void *context;
} EN_SearchContext;

typedef STATUS (*EN_DOCPROC)(void *searchContext, DWORD noteId);

STATUS GetItemValueEx(NOTEHANDLE note, const char *item, void *buffer, WORD *size, char separator, WORD translate);
STATUS GetItemValue(NOTEHANDLE note, const char *item, void *buffer, WORD size, char separator, WORD translate);
STATUS GetIntegerItemValueEx(NOTEHANDLE note, const char *item, int *value);
int GetIntegerItemValue(NOTEHANDLE note, const char *item);
STATUS GetFloatItemValueEx(NOTEHANDLE note, const char *item, double *value);
double GetFloatItemValue(NOTEHANDLE note, const char *item);
int GetIntFromTextItemValue(NOTEHANDLE note, const char *item);
double GetFloatFromTextItemValue(NOTEHANDLE note, const char *item);
int GetBitFieldItemValue(NOTEHANDLE note, const char *item);
STATUS GetTimeItemValueEx(NOTEHANDLE note, const char *item, TIMEDATE *value);
TIMEDATE GetTimeItemValue(NOTEHANDLE note, const char *item);
int IsItemExist(NOTEHANDLE note, const char *item);

STATUS SetTextItemValue(NOTEHANDLE note, const char *item, const void *text, WORD length, WORD translate);
STATUS SetTextListItemValue(NOTEHANDLE note, const char *item, const void *text, WORD length, char separator,
                            WORD translate);
STATUS AppendTextListItemValue(NOTEHANDLE note, const char *item, const void *text, WORD length, WORD translate);
STATUS SetIntegerItemValue(NOTEHANDLE note, const char *item, int value);
STATUS SetFloatItemValue(NOTEHANDLE note, const char *item, double value);
STATUS SetIntAsTextItemValue(NOTEHANDLE note, const char *item, int value);
STATUS SetFloatAsTextItemValue(NOTEHANDLE note, const char *item, const char *format, double value);
STATUS SetBitFieldItemValue(NOTEHANDLE note, const char *item, int bits);
STATUS SetTimeItemValue(NOTEHANDLE note, const char *item, const TIMEDATE *value);
STATUS DeleteItem(NOTEHANDLE note, const char *item);

STATUS OpenDatabase(const char *path, int flags, DBHANDLE *database);
int processDocEx(void *context, EN_DOCPROC procedure, const char *path, const char *formula, TIMEDATE *since,
                 TIMEDATE *until, int flags);
STATUS addIDProc(void *searchContext, SEARCH_MATCH *match, void *summary);
STATUS RunConsoleCommand(const char *command);
STATUS OpenMessageQueue(const char *name, unsigned long *queue);
int LoadResourceString(HMODULE module, WORD id, char *buffer, WORD size);

#ifdef __cplusplus
}
#endif
