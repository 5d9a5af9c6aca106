// The configuration image: one packed block with the scan settings of the
// four scan tasks, the pattern update and notification settings and the four
// filter rule lists of kvconf.nsf, read from and written back into its
// documents. The block is shared with the management server byte for byte.
#pragma once

#include "entnotes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EN_IMAGE_VERSION 0x71
#define EN_IMAGE_FIXED 141135
#define EN_IMAGE_TASK_RECORD 33260
#define EN_IMAGE_UPDATE_RECORD 6814
#define EN_IMAGE_NOTIFY_RECORD 1280
#define EN_IMAGE_UPDATE_OFFSET 133041
#define EN_IMAGE_NOTIFY_OFFSET 139855
#define EN_IMAGE_EMPTY (EN_IMAGE_FIXED + 16)

#define EN_RULESET_RECORD 15089
#define EN_ADVFILTER_RECORD 14016
#define EN_GENFILTER_RECORD 7473
#define EN_EXPRESSION_RECORD 4646

#define EN_ERR_IMAGE_VERSION 0x70010003    // another version of the image
#define EN_ERR_IMAGE_MALFORMED 0x70010011  // too short, or a list running past its end
#define EN_ERR_NO_MEMORY 0x70020001

// Block byte order conversions.
void repackInteger(int *value);
void repackDouble(double *value);
void repackTime(TIMEDATE *value);

// Value converters: getters return the value in block byte order, setters
// take it so.
char grpGetLogicalItemValue(NOTEHANDLE note, const char *item);
STATUS grpSetLogicalItemValue(NOTEHANDLE note, const char *item, char flag, int style);
int grpGetScanActionItemValue(NOTEHANDLE note, const char *item);
STATUS grpSetScanActionItemValue(NOTEHANDLE note, const char *item, int action);
int grpGetFilesToScanSelectorItemValue(NOTEHANDLE note, const char *item);
STATUS grpSetFilesToScanSelectorItemValue(NOTEHANDLE note, const char *item, int selector);
int grpGetSizeMeasureItemValue(NOTEHANDLE note, const char *item);
STATUS grpSetSizeMeasureItemValue(NOTEHANDLE note, const char *item, int measure);
int grpGetIntegerItemValue(NOTEHANDLE note, const char *item);
STATUS grpSetIntegerItemValue(NOTEHANDLE note, const char *item, int value);
int grpGetIntFromTextItemValue(NOTEHANDLE note, const char *item);
STATUS grpSetIntAsTextItemValue(NOTEHANDLE note, const char *item, int value);
int grpGetBitFieldItemValue(NOTEHANDLE note, const char *item);
STATUS grpSetBitFieldItemValue(NOTEHANDLE note, const char *item, int bits);
double grpGetFloatItemValue(NOTEHANDLE note, const char *item);
STATUS grpSetFloatItemValue(NOTEHANDLE note, const char *item, double value);
TIMEDATE grpGetTimeItemValue(NOTEHANDLE note, const char *item);
STATUS grpSetTimeItemValue(NOTEHANDLE note, const char *item, TIMEDATE value);

// Document procedures of the search service; the user pointer of the search
// context is the start of the record in the block.
STATUS readScanConfigDocProc(void *searchContext, DWORD noteId);
STATUS writeScanConfigDocProc(void *searchContext, DWORD noteId);
STATUS readScriptBombScanConfigDocProc(void *searchContext, DWORD noteId);
STATUS writeScriptBombScanConfigDocProc(void *searchContext, DWORD noteId);
STATUS readUpdateConfigDocProc(void *searchContext, DWORD noteId);
STATUS writeUpdateConfigDocProc(void *searchContext, DWORD noteId);
STATUS readRichTextNotificationDocProc(void *searchContext, DWORD noteId);
STATUS writeRichTextNotificationDocProc(void *searchContext, DWORD noteId);

int readKIVOConfig(void **block, int *length);
int writeKIVOConfig(void *block, int length);

// The filter rule lists.
typedef struct _DocListNode {
  struct _DocListNode *next;
  int reserved;  // always 0
  char *record;
} _DocListNode;

typedef struct _DocListInfo {
  int count;
  int recordSize;
  _DocListNode *first;
} _DocListInfo;

typedef struct _FilteringDocEntry {
  char id[36];  // the new identifier; empty while not created
  int type;     // 1 rule set, 2 advanced, 3 general content filter, 4 expression
  const char *record;
  NOTEHANDLE note;  // open between creation and save
} _FilteringDocEntry;

typedef struct _FilteringDocArrayInfo {
  int count;
  _FilteringDocEntry *entries;
} _FilteringDocArrayInfo;

int readDocsToList(_DocListInfo *list, const char *form, int recordSize, EN_DOCPROC procedure);
STATUS readRuleSetProc(void *searchContext, DWORD noteId);
STATUS readAdvancedFilterProc(void *searchContext, DWORD noteId);
STATUS readGeneralFilterProc(void *searchContext, DWORD noteId);
STATUS readExpressionProc(void *searchContext, DWORD noteId);
char *copyListInBuffer(char *to, _DocListInfo *list);
void freeList(_DocListInfo *list);
int recreateBlockingStructure(const char *lists);
int removeBlockingStructure(unsigned short database);
const char *getDocId(unsigned short database, _FilteringDocArrayInfo *array, const char *oldId);
char *strtokEx(char *text, const char *delimiters, char **position);
int isCharOneOfSet(char c, const char *set);
void convertUNIDToString(const UNIVERSALNOTEID *unid, char *text);
void convertStringToUNID(const char *text, UNIVERSALNOTEID *unid);

#ifdef __cplusplus
}
#endif
