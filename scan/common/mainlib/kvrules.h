/* Filter rules: the rule table, the wildcard matcher, rule evaluation and
 * blocking, timed delivery, the content-filter calls and content documents,
 * block warnings and the per-part filter analysis. */
#ifndef KVRULES_H
#define KVRULES_H

#include <stdint.h>

#include "kvconfig.h"
#include "kvengine.h"
#include "kvfltxbridge.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*FilterRuleRoutine)(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);

#define KV_RULE_PATTERN 289
#define KV_RULE_TEXT 1024
#define KV_RULE_FILETYPES 4096

typedef struct FilterRule {
  int32_t releaseMarker;          /* 1: a held mail waits for the send window */
  char fromDomain[KV_RULE_PATTERN];
  char toDomain[KV_RULE_PATTERN];
  double MaxMailSize;
  int32_t mailSizeMode;
  double attSizeLimit;
  int32_t attSizeMode;
  int32_t attSizeScope;           /* 0 each attachment, 1 sum */
  TIMEDATE sendStart;             /* time of day, date half ANYDAY */
  TIMEDATE sendEnd;
  FilterRuleRoutine routines[10];
  int32_t digits[10];
  NOTEID noteId;
  uint16_t priority;
  KvFileType* fileTypes;
  char userFileTypesNative[KV_RULE_FILETYPES];
  char userFileTypesLmbcs[KV_RULE_FILETYPES];
  char* recipientText;
  char* senderText;
  char* adminText;
  char* description;
  int32_t senderExceptionCount;
  int32_t copyOnBlock;
  char** senderExceptions;
  int32_t recipientExceptionCount;
  char** recipientExceptions;
  int32_t contentNeedsBody;
  int32_t attachmentOnly;
  char attachBlockMessage[KV_RULE_TEXT];
  char attachSenderText[KV_RULE_TEXT];
  char attachRecipientText[KV_RULE_TEXT];
  char attachAdminText[KV_RULE_TEXT];
  void* policy;
  int32_t realType;
  int32_t contentEntryCount;
  uint8_t* contentMasks;
  uint8_t* contentMatch;
  int32_t contentTextLists;
  int32_t weekdayMask;            /* bit 0 Sunday .. bit 6 Saturday */
  int32_t filterCount;            /* filters added to the policy */
} FilterRule;

/* The rule table of a configuration record. */
#define KV_RULES(rec) ((FilterRule*)(rec)->FilterRules)

/* One mail part handed to the per-part analysis. */
typedef struct {
  const void* data;     /* data, or a file path (native) */
  WORD kind;            /* 2 data in memory, else a file */
  DWORD length;         /* 0 for a file */
  const char* name;     /* LMBCS */
  const char* charset;  /* native or null */
} FilterRuleTarget;

/* ---- per-mail state */
extern FilterRule** filtertodo;
extern int32_t FilterPendingCount;
extern int32_t attaccumulated;
extern char AbsenderBuffer[1024];
extern char* currentMailSubject;
extern char* currentMailTo;
extern char* currentMailCC;
extern char* currentMailFrom;

/* ---- rule documents */
void getfilter(NOTEHANDLE hNote, KonfigFelder* rec);
void readfilter(DBHANDLE hDb, KonfigFelder* rec);
void clearfilter(KonfigFelder* rec);
STATUS LNPUBLIC findfilter(void* ctx, SEARCH_MATCH* match, void* summary);

/* ---- matching */
/* -1 when the text matches the pattern, else 0. */
int match(const char* text, const char* pattern);
/* Bytes of the LMBCS character that starts at s (a group byte and what it
   carries); may exceed avail when the character runs on past it. */
size_t LMBCSCharLength(const unsigned char* s, size_t avail);
unsigned char blocktoupper(unsigned char c);

/* ---- evaluation */
int Block(NOTEHANDLE hNote, KonfigFelder* rec, uint16_t* flags, int32_t* realType, char* blockType,
          char* blockSubtype);
void readheader(NOTEHANDLE hNote, int convert);
int isexception(NOTEHANDLE hNote, int rule, KonfigFelder* rec);
int bnamematcheswithexception(const char* name, const char* domain, char** list, int count);
int blockmail(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);
int checksizmail(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);
/* The size of a mail as the mail-size rule measures it: the bytes of its
 * items, an attached file's by its file size. 0 when it cannot be read. */
double kvMailSize(NOTEHANDLE hNote);
int checkattsum(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);
int filetype(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);
int in_encrypt(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);
int out_encrypt(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);
int lowmail(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);
int inner_encrypt(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);
int timemail(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);
int call_filtrix_rule(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int a, int b, int c);

/* Blocking rules and blocked subject lines of the mail pipeline. Returns the
 * block state: 0 go on, > 0 blocked by that rule (counted, logged, copied as
 * the rule asks), -1 held for timed delivery or blocked by a subject line.
 * A nonzero state means the caller deletes the mail. */
int KC_BlockingStage(DBHANDLE hDb, NOTEID noteId, NOTEHANDLE hNote, KonfigFelder* rec, int32_t* oleCheck,
                     char* blockCode, char* ruleActionCode);

/* ---- timed delivery */
int checktimemail(int rule, KonfigFelder* rec);
STATUS KIVO_iterateKVTIME(KonfigFelder* rec);
STATUS LNPUBLIC delivermail(void* ctx, SEARCH_MATCH* match, void* summary);
/* A mail of a router mailbox that is also in kvtime.nsf came back from there
 * (or its hold was cut short before it left the mailbox): the held copy is
 * deleted, so that the mail is not released a second time after it went on.
 * Called as the scan of the mail begins; a hold made then copies it anew. */
void kvDropHeldCopy(const UNID* unid);
/* Clock of the window tests; tests may replace it. */
extern void (*kvTimedClock)(TIMEDATE* now);

/* ---- content-filter calls */
extern FltxBridgeTable* funcs;
extern int Filtrixinitialized;
extern char dmctblpath_env[276];
extern int loadspamdb;
extern int spamdbloaded;
extern int currentspamdb;

STATUS block_initfltx(KonfigFelder* rec);
void end_fltx(void);
void* allocfiltrix(void);
int local_reload_spamdb(void);
int kivoget_filtrix_version(char* version, int versionSize, char* spamNumber, int spamSize);
int call_filtrix(NOTEHANDLE hNote, int rule, KonfigFelder* rec, int what, uint32_t length,
                 const FilterRuleTarget* part);
int checkmask(FilterRule* rule, const unsigned char* matchBytes);
WORD blockOSTranslate(WORD mode, const char* in, WORD inLength, char* out, WORD outSize, int convert);
int convertLMBCSFileToUTF8(const char* path, char* outPath, int convert);

/* ---- content documents */
STATUS readfiltrix(DBHANDLE hDb, const char* entry, KonfigFelder* rec, int rule);
STATUS readoneerule(DBHANDLE hDb, NOTEHANDLE hNote, FilterRule* rule, int convert);
char** readexpression(DBHANDLE hDb, const UNID* unid, int* count, int* caseFlag, int convert);
void notes_str_to_UNID(UNID* unid, const char* text);

/* ---- block warnings and per-part results */
int KIVO_SendBlockWarning(NOTEHANDLE hNote, KonfigFelder* rec, int rule);
int blockcopycreate(int rule, KonfigFelder* rec);
int32_t FilterRuleAnalyseMatches(NOTEHANDLE hNote, int32_t partKind, FilterRuleTarget* part, WORD* action,
                                 KonfigFelder* rec, char* blockType, char* blockSubtype);
int checkfilterft(FilterRule* rule, const FilterRuleTarget* part, double size, KonfigFelder* rec);
void copytonotify(KonfigFelder* rec, const FilterRule* rule);
/* The length of the name found (0: none, out is empty). */
int32_t GetExternalFileName(NOTEHANDLE hNote, const char* internalName, char* out, int32_t outSize);

#ifdef __cplusplus
}
#include <string>
/* LMBCS of any length to UTF-8 (through the bridge when convert is 0). */
std::string kvLmbcsToUtf8(const char* in, size_t len, int convert);
#endif

#endif
