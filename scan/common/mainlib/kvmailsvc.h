/* Services of the scanners that write notes: mail release and body rewriting,
 * quarantine copies, event documents, mail sending, user lookups, addresses
 * and relay detection. */
#ifndef KVMAILSVC_H
#define KVMAILSVC_H

#include <stdint.h>

#include "kvconfig.h"
#include "kvengine.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- addresses and relay detection */

typedef struct MailUsrElement {
  char* text;
  struct MailUsrElement* next;
} MailUsrElement;

enum { local_inet = 1, other_inet = 2, local_notes = 3, other_notes = 4, other_both = 5 };

extern char RecipientsBuffer[10240];
extern char MQ_RecipientList[65534];
/* The task's Notes error text and last status word. */
extern char szNotesError[256];
extern WORD error;

/* Puts the envelope recipients of a relayed mail back; returns ScanEnable. */
int32_t check_relay(NOTEHANDLE hNote, KonfigFelder* rec);
int KIVO_MakeMailUsrElementList(NOTEHANDLE hNote, MailUsrElement** head, const char* item);
void KIVO_FreeMailUsrList(MailUsrElement** head);
int KIVO_TrimRedundantElement(MailUsrElement* head);
int KIVO_ReplaceAssignElement(MailUsrElement** head, const char* address, MailUsrElement* replacement);
int KIVO_DeleteAssElement(MailUsrElement** head, MailUsrElement* other);
int32_t KIVO_ComperMailAddr(const char* a, const char* b);
int KIVO_DistKindOfMailAddr(const char* address, int32_t* kind);
/* All entries of Recipients joined by ","; the caller frees it. */
char* GetRecipientsBuffer(NOTEHANDLE hNote);

/* ---- quarantine copies */

extern NOTEID DestNoteID;
extern NOTEID GlobalNoteId;
extern int32_t schon_kreiert;

STATUS CopyVirusToErrorLog(DBHANDLE hSrcDb, NOTEID srcNoteId, const char* sender, NOTEHANDLE hSrcNote,
                           KonfigFelder* rec);
int32_t setze_felder(int32_t count, KonfigFelder* rec, int32_t scanner, const char* blockCode);
/* 1 when the last CopyVirusToErrorLog of the note in hand stored nothing;
   cleared with schon_kreiert when the scan of a note starts. */
extern int32_t kvQuarantineCopyFailed;
/* 1 when the last CreateErrorDokument found the same event written before
   (the mail scanned again after a crash or while it is kept held). */
extern int32_t kvEventLoggedBefore;
/* The event document the last CreateErrorDokument wrote; 0 when it wrote none. */
extern NOTEID kvLastEventId;
/* A quarantine action code (second letter 'Q') and its text, said again
   when the copy could not be stored: the second letter becomes 'X'. */
void kvQuarantineOutcome(char* code, size_t codeSize, char* text, size_t textSize);
/* 1 when the note is a mail sent on from the quarantine database. */
int document_resent(NOTEHANDLE hNote);
void removequarfields(NOTEHANDLE hNote);

/* ---- event documents and document links */

typedef struct {
  char dbPath[256];
  NOTEID noteId;
} EventLinkRecord;

/* State of the mail in hand, set by the mail pipeline. */
extern int32_t IsEncryted;
extern VirusArrEntry* virInfo;
extern VirusArrEntry* lnextvirInfo;

STATUS CreateErrorDokument(const char* fileName, const char* origin, const char* recipients, const char* actionText,
                           NOTEHANDLE hNote, KonfigFelder* rec, EventLinkRecord* link, const char* actionCode,
                           int32_t wantLink);
STATUS CreateDoclink(NOTEHANDLE hNote, const char* dbPath, const char* viewName, NOTEID noteId, const char* itemName,
                     const char* comment);

/* ---- mail sending */

typedef struct {
  char** recipients;
  int32_t recipientCount;
  char** blindCopyTo;
  int32_t blindCopyToCount;
  char** sendTo;
  int32_t sendToCount;
  char** copyTo;
  int32_t copyToCount;
} SendMailRecipients;

STATUS SendMail(SendMailRecipients* to, const char* body, WORD bodyLength, const char* subject, KonfigFelder* rec,
                EventLinkRecord* link);
STATUS MailCreateRTFMessage(DBHANDLE hMailFile, NOTEHANDLE* rethMsg, KonfigFelder* rec, NOTEID* retNoteId);
void SendWarningMessageToUser(const char* subject, const char* text, KonfigFelder* rec, EventLinkRecord* link);
void SendWarningMessageToOwner(const char* names, const char* subject, const char* text, KonfigFelder* rec,
                               EventLinkRecord* link);

/* ---- user lookups and mail direction */

#define INTERN_SEND 1
#define INTERN_RECEIVE 2
#define EXTERN_SEND 4
#define EXTERN_RECEIVE 8

int IsLocalUser(const char* address, KonfigFelder* rec);
WORD MailDirection(NOTEHANDLE hNote, KonfigFelder* rec);
STATUS GetUserOfDbFile(const char* dbPath, char* buffer, int32_t size, KonfigFelder* rec, NOTEHANDLE hNote);
STATUS GetAdminOfDbFile(const char* dbPath, char* buffer, WORD size, void* unused1, void* unused2);

/* ---- mail release and body rewriting */

/* Releases a scanned mail to the router; a failed update is put on the console
 * and left in `error` (the mail then stays held). */
void RemoveDeadMailMark(NOTEHANDLE hNote, KonfigFelder* rec);
STATUS AppendDisclaimer(NOTEHANDLE hNote, const char* text, KonfigFelder* rec);
STATUS WriteErrorInBody(NOTEHANDLE hNote, const char* text1, const char* text2, const char* text3, const char* text4,
                        KonfigFelder* rec);
struct ScriptScanContext;
/* The script warning of a script-scan context (built where the script scanner is). */
STATUS WriteScriptErrorInBody(NOTEHANDLE hNote, struct ScriptScanContext* ctx, KonfigFelder* rec);
STATUS kivo_NSFNoteAttachFile(NOTEHANDLE hNote, const char* itemName, WORD itemNameLength, const char* pathNative,
                              const char* attachNameLmbcs, void* unused1, void* unused2, int transferEncoding);
STATUS kivo_Attach_Warning_BMP(NOTEHANDLE hNote, const char* itemName, WORD itemNameLength, const char* pathLmbcs,
                               const char* attachNameLmbcs, WORD encodingType, void* unused, int transferEncoding);
int ReplaceBodyInsideMailwithOneBodyField(NOTEHANDLE hNote, const char* data, DWORD length);

/* Search record of SearchToMimeAttInBody (zeroed by the caller). */
typedef struct {
  WORD count;
  WORD itemFlags;
  WORD version, flags, partType;
  DWORD byteCount;
  WORD boundaryLength, headersLength;
  char text[65536];
} MimeBodySearch;
STATUS SearchToMimeAttInBody(WORD spare, WORD itemFlags, char* name, WORD nameLength, void* value,
                             DWORD valueLength, void* record);

#ifdef __cplusplus
}
#endif

#endif
