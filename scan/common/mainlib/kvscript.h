/* Script scanning of notes: stored forms, formula and LotusScript hotspots,
 * the cleaning of what was found and the event document that reports it. */
#ifndef KVSCRIPT_H
#define KVSCRIPT_H

#include <stdint.h>

#include "kvconfig.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The script flag of a hotspot as stored forms and rich text carry it. */
#define KV_HOTSPOT_SCRIPT 0x100
#define KV_HOTSPOT_FORMULA 0x10
#define KV_SCRIPT_AREA_FORM 1
#define KV_SCRIPT_AREA_RICH 2
#define KV_SCRIPT_KEYWORDS 256
#define KV_SCRIPT_LABELS 2048
/* Largest rich-text value the cleaner and the event document write. */
#define KV_SCRIPT_CD_BUFFER 65406

typedef struct {
  char StoredFormType[10];
  char RichTextType[10];
  char SPopWarningYN[10];
  char ActionOnStoredForm[10];
  char ActionOnRichText[10];
  char FormulaList[2048];
  char CommandList[2048];
  char URLList[2048];
  char ScriptList[2048];
  char MessageScript[200];
  char SBSMessagesAdmin[1024];
  char SBSMessagesSender[1024];
  char SBSMessagesRecipient[1024];
  char SBSSubject[1024];
  char SBSBody[1024];
} SSConfig;

typedef struct {
  int32_t count;
  char infoFlag[2];
  char scriptName[256];
  char launchOnCreate[2];
  char launchOnEdit[2];
  char launchOnRead[2];
  int32_t labelWanted;
} ScriptScanResult;

typedef struct ScriptErrRec {
  char name[128];
  uint8_t area;
  BLOCKID item;
  BLOCKID value;
  DWORD valueLength;
  int32_t index;
  char kind;   /* '0' stored-form $BODY, '1' rich text */
  char action;
  struct ScriptErrRec* next;
} ScriptErrRec;

typedef struct ScriptScanContext {
  DBHANDLE hConfigDb;
  NOTEHANDLE hNote;
  SSConfig* config;
  ScriptScanResult* result;
  ScriptErrRec* work;
  char richKeywords[KV_SCRIPT_KEYWORDS];
  char formKeywords[KV_SCRIPT_KEYWORDS];
  char richLabels[KV_SCRIPT_LABELS];
  char formLabels[KV_SCRIPT_LABELS];
  uint8_t foundAreas;
  uint8_t currentArea;
  int32_t kind;
  char* eventId;
  int32_t searched;
  int32_t nativeMime;
  int32_t unreadable; /* a rich-text item with a damaged record was met */
  void* itemsSeen;    /* during the rich-text search: items met so far, by name */
} ScriptScanContext;

/* One entry of the found-items table as the notifications list it. */
typedef struct {
  char code[8];
  char fileName[513];
  char virusNames[8192];
  char virusNamesNative[8192];
  char actionText[515];
} KvFoundEntry;

ScriptScanContext* script_init(ScriptScanContext* previous);
/* Frees a context script_init made, with its settings and records. */
void script_free(ScriptScanContext* ctx);
STATUS ReadSSConfig(ScriptScanContext* ctx, int kind);
STATUS LNPUBLIC ReadSSConfig_fields(void* ctx, SEARCH_MATCH* match, void* summary);
int script_scan(ScriptScanContext* ctx);
int script_error(ScriptScanContext* ctx);
void FreeErrRec(ScriptScanContext* ctx);
void ScriptScanCleanErrRec(ScriptScanContext* ctx);
int ScriptScanMode(const ScriptScanContext* ctx);
/* Fills one found-items entry (KvFoundEntry layout); returns 1. */
int ConvErrRecToFn_Rec(void* entry, ScriptScanContext* ctx);

/* Walks CD records of a value (after its type word), calling the routine for
 * hotspot begins and collecting button labels. */
typedef STATUS (*KvCDRoutine)(const char* record, WORD signature, DWORD length, ScriptScanContext* ctx);
STATUS ScanCompositeBuffer(const char* records, DWORD length, KvCDRoutine routine, ScriptScanContext* ctx);
STATUS ScanCDHotspotbegin(const char* record, WORD signature, DWORD length, ScriptScanContext* ctx);
STATUS ScanAutolaunch(const char* record, WORD signature, DWORD length, ScriptScanContext* ctx);
STATUS LNPUBLIC DumpOneItem(WORD spare, WORD itemFlags, char* name, WORD nameLength, void* value, DWORD valueLength,
                            void* ctx);

int ScanFormula(const char* formula, WORD length, ScriptScanContext* ctx);
int ScanText(char* text, DWORD length, ScriptScanContext* ctx);
int ScanRemarks(char* piece, DWORD length, ScriptScanContext* ctx);
int ScanContent(char* piece, DWORD length, ScriptScanContext* ctx);
int ScanTextCmd(const char* statement, ScriptScanContext* ctx);
int ScanTextFml(const char* statement, ScriptScanContext* ctx);
int ScanTextURL(const char* statement, ScriptScanContext* ctx);
int ScanScript(const char* script, DWORD length, ScriptScanContext* ctx);
int ScanScriptRemarks(const char* piece);
int ScanScriptHotspots(const char* piece, DWORD length, ScriptScanContext* ctx);
int MatchOneToken(const char* list, DWORD listLength, const char* text);
void AddNewErrRec(ScriptScanContext* ctx);

/* Cleaning. */
int script_clean(ScriptScanContext* ctx);
STATUS LoopRT_fields(ScriptScanContext* ctx);
STATUS CleanCompositeBID(NOTEHANDLE hNote, const char* itemName, void* unused, BLOCKID value, DWORD valueLength,
                         ScriptScanContext* ctx);
STATUS CleanCompositeCNT(NOTEHANDLE hNote, const char* itemName, void* unused, int32_t index, ScriptScanContext* ctx);
void DeleteRtn(ScriptScanContext* ctx);
/* The replacement formula put into a cleaned hotspot ("" when none). */
void kvScriptReplacement(const ScriptScanContext* ctx, char* dest, int size);

/* Event document. scannerKind: 1 mail, 2 replication, 3 database scan. */
int script_log(const char* sender, int scannerKind, ScriptScanContext* ctx, const char* recipients, KonfigFelder* rec);
STATUS CreateScriptDocument(const char* sender, const char* recipients, int scannerKind, ScriptScanContext* ctx,
                            const char* dbName, KonfigFelder* rec, DBHANDLE hDb);
STATUS Field_Desc(NOTEHANDLE hScanned, NOTEHANDLE hEvent, ScriptErrRec* work, void* unused, char* dump);

#ifdef __cplusplus
}
#endif

#endif
