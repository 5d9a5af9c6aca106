/* The configuration record of a scan task and its reader. */
#ifndef KVCONFIG_H
#define KVCONFIG_H

#include <stdint.h>

#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_MAX_LIST 1024
#define KV_TASK_MAIL 2000
#define KV_TASK_REPL 3000
#define KV_TASK_DBSCAN 4000

struct KvFileType;
struct ScriptScanContext;

/* The engine as the task holds it: the normal instance and the versions. */
typedef struct {
  uint32_t hQR;                     /* normal "KIVO" instance; 0 = none */
  char engineVersion[64];           /* engine version text */
  char patternVersion[64];          /* loaded pattern version (file extension); empty = none */
  uint32_t patternInternalVersion;  /* 0 = unknown */
  char engineFile[256];             /* versioned engine library in use */
  uint16_t messageBase;             /* TaskKind as message offset */
} KvEngineContext;

typedef struct KonfigFelder {
  int32_t ScanEnable;
  int32_t KonfigRead;
  char RecipientSubjectBuffer[1024];
  char RecipientBodyBuffer[10];
  char ScannerFileBuffer[10];
  char ScanParameterBuffer[10];
  char TempDirBuffer[1024];
  char MailDBFileBuffer[256];
  char ErrorLogBuffer[256];
  char QuarantineDbBuffer[256];
  char MessageStringBuffer[512];
  char DisclaimerYNBuffer[10];
  char* Disclaimer;
  char DeleteDocBuffer[10];
  char MessagesUserGroupBuffer[4096];
  char OnlyNotifyNonCleanYNBuffer[2];
  char MessagesAdminBuffer[4096];
  char MessagesAttachSenderBuffer[4096];
  char* pMessagesSender;
  char MessagesSenderBuffer[4096];
  char MessagesSenderInternBuffer[4096];
  char* pMessagesRecepient;
  char MessagesRecepientBuffer[4096];
  char MessagesRecepientInternBuffer[4096];
  char MessagesNotInfectedBuffer[512];
  char MessagesEncryptBuffer[512];
  char MailInOutUserGroupBuffer[10];
  char MailInOutSenderBuffer[10];
  char MailInOutRecepientBuffer[10];
  char MailNotInfectedBuffer[10];
  char MailSaveInFileBuffer[10];
  char MailLogFindVirusBuffer[10];
  char ScanParameterAdditionalBuffer[10];
  char ScanParameterRepairBuffer[10];
  char ScanDatabaseBuffer[4096];
  char ScanDatabaseDirectoriesBuffer[4096];
  char ScanDirectoryBuffer[4096];
  char ScanDirsRecursiveBuffer[10];
  char FileTypeBuffer[10];
  char FileExtensionsBuffer[1536];
  char ExcludeDatabaseDirectoriesBuffer[4098];
  struct KvFileType* RealTypeExclude;
  char UserFileTypeBuffer[4096];
  char UserFileTypeLmbcsBuffer[4096];
  int32_t FBlockingExcludeCount;
  char** FBlockingExclude;
  char AdminYNBuffer[10];
  char BlockAttachAdminYNBuffer[10];
  char BlockAttachSenderYNBuffer[10];
  char SenderYNBuffer[10];
  char BlockAttachRecepientYNBuffer[10];
  char RecepientYNBuffer[10];
  char FurtherYNBuffer[10];
  char MessagesYNBuffer[10];
  char EncryptYNBuffer[10];
  char LogOnEncryptedBuffer[10];
  char ActionOnVirusBuffer[10];
  char ActionOnNonCleanBuffer[10];
  char ActionOnInfectedFileBuffer[10];
  char Filter_RulesYNBuffer[2];
  char BlockMessageYNBuffer[2];
  int32_t MacroStripYN;
  char MessagesMacroStripBuffer[512];
  char* pBlockMessageText;
  char BlockMessageTextBuffer[4096];
  char BlockMessageTextInternBuffer[4096];
  char MessagesAttachAdminBuffer[4096];
  char* pMessagesAttachSender;
  char MessagesAttachSenderBuffer2[4096];
  char FurtherAttachSenderBuffer[4096];
  char* pMessagesAttachRecepient;
  char MessagesAttachRecepientExternBuffer[4096];
  char MessagesAttachRecepientBuffer[4096];
  int32_t BlockedSubjectCount;
  char* BlockedSubjectLines[KV_MAX_LIST];
  int32_t AttachRecipientSubject;
  char AttachBlockMessageBuffer[4096];
  int32_t EMessage;
  char ERecipientSubjectBuffer[4096];
  int32_t AMessage;
  char ARecipientSubjectBuffer[4096];
  char ReturnUserAdressBuffer[256];
  char SelectReplicationBuffer[2];
  int32_t DBSelectCount;
  char* DBSelectLmbcs[KV_MAX_LIST];
  char* DBSelectNative[KV_MAX_LIST];
  char IncScanYNBuffer[2];
  int32_t ZipCleaningYN;
  int32_t MailBodyScan;
  int32_t MacroStrip;
  int32_t FoundCount;        /* findings of the current mail */
  int32_t GroupCount;        /* result groups met in the current mail */
  char OleScanBuffer[2];
  double ScannedDocuments;
  int32_t CompressedScan;
  KvEngineContext Engine;
  char FiltrixVersion[256];
  char SpamDbNumber[256];
  uint16_t NotesBuildVersion;
  uint16_t TaskKind;
  int32_t scanmemsize;       /* KB */
  int32_t scanmemlength;     /* bytes in use */
  int32_t scanmemrealloc;    /* 1 = allocate again before use */
  char* scanmembuf;
  NOTEID ConfigNoteID;
  int32_t FilterCount;       /* filter rules, owned by the rule reader */
  void* FilterRules;
  int32_t testblockrules;
  void* FilterRuleExtra;
  int32_t TrustedServerCount;
  char* TrustedServerList[KV_MAX_LIST];
  int32_t OutputLevel;
  struct ScriptScanContext* SScan_Info;
  int32_t SScan_Mode;
  char ScriptscanningBuffer[2];
  int32_t Mail_Number_Of_Mailboxes;
  int32_t NativeMime;
  char UseRTFYNBuffer[2];
  NOTEID RichTextTemplateID;
  char USActionMaxExtractBuffer[2];
  char USActionPasswordBuffer[2];
  char USActionEncryptedBuffer[2];
  char USActionMaxCompressedBuffer[2];
  char USActionOtherBuffer[2];
  char USAdminYNBuffer[2];
  char USSenderYNBuffer[2];
  char USRecipientYNBuffer[2];
  char USMessagesAdminBuffer[4096];
  char USMessagesSenderBuffer[4096];
  char USMessagesRecipientBuffer[4096];
  char USCollectedTexts[4096];   /* messages of the result groups met in the current item */
  char USLastGroupText[1026];    /* message of the last group met */
  double USMaxFileSize;
  double USMaxCompressionlevel;
  char USOtherYNBuffer[2];
  char USMaxCompressedYNBuffer[2];
  char USEncryptedYNBuffer[2];
  char USPasswordYNBuffer[2];
  char USMaxExtractYNBuffer[2];
  char FileExtensions3Buffer[4096];
  char FileTypeSetBuffer[10];
  char TrojanYNBuffer[2];
  char JokeYNBuffer[2];
  char MassMailingYNBuffer[2];
  char actionvirustypewormBuffer[2];
  char actionvirustypejokeBuffer[2];
  char actionvirustypemassmailingBuffer[2];
} KonfigFelder;

extern char HelpOutputString[1024];
extern char Mime_Temp_path[1024];
extern int32_t MailScanSlot;
extern int32_t ReplguardSlot;
extern int32_t DbsweepSlot;
extern int32_t scan;
extern int32_t scan_all;

/* Reads the task's configuration document; returns 0 or the status & 0x3FFF. */
STATUS ReadConfigDokument(const char* formulaLmbcs, KonfigFelder* rec, int32_t slot, int32_t scriptKind);
void init_KonfigFelder(KonfigFelder* rec);
/* Frees what reading the configuration allocated (lists, texts, rules, the
 * script-scan context, the scan buffer), when the task that owns the record
 * ends; the record itself stays the caller's. */
void free_KonfigFelder(KonfigFelder* rec);
STATUS LNPUBLIC print_fields(void* ctx, SEARCH_MATCH* match, void* summary);
void Init_or_ReInitScanMem(int32_t sizeKB, KonfigFelder* rec);
STATUS Readfilter_SEPath(KonfigFelder* rec);
STATUS enableDetachagent(DBHANDLE hDb);

/* One text item of a configuration note; the result is the characters delivered. */
int kivoReadTextfield(NOTEHANDLE hNote, const char* itemNative, char* dest, int size);
int kivoReadTextfield_nn(NOTEHANDLE hNote, const char* itemNative, char* dest, int size);

/* Writes every member of the record to the debug log. */
void kvDumpKonfigFelder(const KonfigFelder* rec);

#ifdef __cplusplus
}
#endif

#endif
