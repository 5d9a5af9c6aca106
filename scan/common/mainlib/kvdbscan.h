/* Database and document scans outside the router: one database at a time,
 * one document at a time, the scan history and the replication selection. */
#ifndef KVDBSCAN_H
#define KVDBSCAN_H

#include <stdint.h>

#include "kvconfig.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The context of one document scan. */
typedef struct {
  KonfigFelder* rec;
  DBHANDLE hDb;
  char expandedPath[1024];
} DocScanContext;

/* Set by the task main before each database. */
extern char* DBName;
extern char* Servername;
/* Display name of the database in hand, and the two names before their
 * backslashes were replaced. */
extern char DbNameString[4096];
extern char TransLate_szDBName[4096];
extern char TransLate_DbNameString[4096];
/* The instance slot kept for the mailbox branch of the document scan. */
extern int32_t kvDbScanSlot;
/* Result of the last database scan: 1 when a document could not be scanned
 * or a quit stopped the scan, so the database's history was not advanced. */
extern int32_t kvDbScanIncomplete;
/* The task's own configuration selection (LMBCS), read again after a router
 * mailbox document was handed to the mail pipeline. */
extern char kvOwnConfigForm[128];
/* The database of the document in hand and the attachments visited. */
extern DBHANDLE dbhandle;
extern int32_t num_fields;
/* Set by the last ChangeCategory that opened its document: the sequence
 * number of the version it scanned, with its own changes saved.  The hook
 * posts no change of a document held for its scan, so a caller that scans
 * on changes compares it with the stored one. */
extern int32_t kvDocScanned;
extern DWORD kvDocScannedSequence;
/* 1 when the document stored now is another version than the one the last
 * ChangeCategory scanned: another writer saved it meanwhile. */
int kvDocChangedSinceScanned(DBHANDLE hDb, NOTEID noteId);

STATUS KC_DB_SCAN_Main(KonfigFelder* rec, int32_t slot);
int FileMayBeScanned(const char* name, KonfigFelder* rec, int32_t lmbcs);
STATUS LNPUBLIC AddIDUnique(void* table, SEARCH_MATCH* match, void* summary);
STATUS LNPUBLIC ScanScan(void* context, DWORD noteId);

/* The document scan; as an IDEnumerate routine its context is a DocScanContext. */
STATUS ChangeCategory(DocScanContext* context, DWORD noteId);
/* ChangeCategory's result for a document another running task is scanning:
 * left as it is, to be scanned once that task is done with it. */
#define KV_DOC_HELD_ELSEWHERE ERR_LOCKED

/* Scan history in kvvlog.nsf.  With the database's file id, a history
   written for another file at that path counts as none. */
void Getlastscantime(TIMEDATE* out, const char* dbPath, const DBID* file = nullptr);
STATUS Setlastscantime(TIMEDATE* time, const char* dbPath, KonfigFelder* rec, const DBID* file = nullptr);

/* Replication selection. */
extern char Replik_Flag[10];
extern uint32_t Anzahl_Datenbanken;
extern char* Daten_Banken[1024];
extern char* Daten_Banken_LMB[1024];
extern TIMEDATE data_td_dst_last;
STATUS initialize(void);
int test_for_scan(const char* dbPathNative);
/* Number of readings of the selection (tests). */
extern int32_t kvRepSelReadings;

/* Findings and notifications of one document (the second half of the
 * document scan). */
struct VirusArrEntry;
typedef struct {
  DocScanContext* ctx;
  NOTEHANDLE hNote;
  NOTEID noteId;
  char canonicalPath[257];
  int32_t notify;
  int32_t modified;
  int32_t script;
  char actionCode[4];
  void* link; /* EventLinkRecord* */
  /* A change that could not be completed: the note is left as it is stored. */
  STATUS unsaved;
} KvDocState;
/* The first change that could not be completed is the one the document
 * returns. */
inline void kvKeepFirstFailure(KvDocState* st, STATUS s) {
  if (s != NOERROR && st->unsaved == NOERROR) st->unsaved = s;
}
/* The event just written (kvLastEventId) tells a change of the document in
 * hand that is not saved yet; message: the text it takes should the change
 * not be saved. */
void kvDocEventOfChange(int message);
/* The finding at index of the document's table tells a change not saved
 * yet; message: the text it takes should the change not be saved. */
void kvDocFindingOfChange(int32_t index, int message);
/* The document's changes were saved: their events hold. */
void kvDocChangesSaved(void);
/* The document was left as it is stored: the events and findings of its
 * changes are made to tell their files passed on. */
void kvDocChangesNotSaved(KonfigFelder* rec);
void kvDocFinding(KvDocState* st, BLOCKID* itemBlock, WORD valueType, BLOCKID* valueBlock, DWORD valueLength,
                  const char* tempFile, int32_t fileType);
void kvDocReport(KvDocState* st);
void CreateMailBodyForNotify(const char* text, DocScanContext* context, int32_t scriptFlag, const char* timeText);
extern char DocSubject[2048];
extern char DocMailText[26576];

#ifdef __cplusplus
}

#include <functional>

/* The steps by which an infected file of a document is taken out or put
 * back cleaned: those of a $File attachment, or of a file in a MIME part of a
 * native MIME document. Each returns the status of the change; a failed one
 * leaves the file where it is. */
struct KvDocFile {
  /* Makes the file's names (AttachmentNameBuffer, AttachmentNameBuffer1) current. */
  std::function<void()> names;
  std::function<STATUS()> toPicture;
  std::function<STATUS(const char* cleanedFile)> toCleaned;
};
void kvDocFileFinding(KvDocState* st, const KvDocFile& file, const char* tempFile, int32_t fileType);
#endif

#endif
