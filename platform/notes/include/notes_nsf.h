/* Databases, notes, items, formulas, searches, ID tables, design notes, ACL and names. */
#ifndef NOTES_NSF_H
#define NOTES_NSF_H

#include "notes_types.h"
#include "notes_time.h"

NOTES_EXTERN_C_BEGIN

/* ---- databases ---- */
/* Path: relative to the data directory, absolute, or "server!!path" for the
   local server. */
NOTESAPI STATUS NSFDbOpen(const char* PathName, DBHANDLE* rethDB);
NOTESAPI STATUS NSFDbOpenExtended(const char* PathName, WORD Options, DHANDLE hNames, TIMEDATE* ModifiedTime,
                                  DBHANDLE* rethDB, TIMEDATE* retDataModified, TIMEDATE* retNonDataModified);
NOTESAPI STATUS NSFDbClose(DBHANDLE hDB);
NOTESAPI STATUS NSFDbCloseSession(DBHANDLE hDB);
#define DBCLASS_NOTEFILE 0xFF00
#define DBCLASS_DESKTOP 0xFF01
#define DBCLASS_NOTECLIPBOARD 0xFF02
#define DBCLASS_TEMPLATEFILE 0xFF03
#define DBCLASS_GIANTNOTEFILE 0xFF04
#define DBCLASS_BY_EXTENSION 0
NOTESAPI STATUS NSFDbCreate(const char* PathName, USHORT DbClass, BOOL ForceCreation);
NOTESAPI STATUS NSFDbDelete(const char* PathName);
/* canonical: the path relative to the data directory (or absolute when
   outside it); expanded: the full file path.  Either may be NULL. */
NOTESAPI STATUS NSFDbPathGet(DBHANDLE hDB, char* retCanonicalPathName, char* retExpandedPathName);
NOTESAPI STATUS NSFDbModifiedTime(DBHANDLE hDB, TIMEDATE* retDataModified, TIMEDATE* retNonDataModified);
typedef struct {
  DWORD WarningThreshold; /* KB */
  DWORD SizeLimit;        /* KB, 0 none */
  DWORD CurrentDbSize;    /* KB */
  DWORD MaxDbSize;        /* KB */
} DBQUOTAINFO;
NOTESAPI STATUS NSFDbQuotaGet(const char* Filename, DBQUOTAINFO* retQuotaInfo);
NOTESAPI STATUS NSFDbQuotaSet(const char* Filename, DWORD WarningThreshold, DWORD SizeLimit);
typedef struct {
  TIMEDATE ID;
  WORD Flags;
  WORD CutoffInterval;
  TIMEDATE Cutoff;
} DBREPLICAINFO;
NOTESAPI STATUS NSFDbReplicaInfoGet(DBHANDLE hDB, DBREPLICAINFO* retReplicationInfo);
NOTESAPI STATUS NSFDbIDGet(DBHANDLE hDB, DBID* retDbID);
/* Build version of the server: notes.ini "NotesBuildVersion", default 166. */
NOTESAPI STATUS NSFDbGetBuildVersion(DBHANDLE hDB, WORD* retVersion);
NOTESAPI STATUS NSFDbInfoGet(DBHANDLE hDB, char* retBuffer);
NOTESAPI STATUS NSFDbInfoSet(DBHANDLE hDB, const char* Buffer);
NOTESAPI STATUS NSFDbCopyNote(DBHANDLE hSrcDB, DBID* SrcDbID, DBID* SrcReplicaID, NOTEID SrcNoteID,
                              DBHANDLE hDstDB, DBID* DstDbID, DBID* DstReplicaID, NOTEID* retDstNoteID,
                              WORD* retNoteClass);
NOTESAPI STATUS NSFDbGetNoteInfo(DBHANDLE hDb, NOTEID NoteID, ORIGINATORID* retNoteOID, TIMEDATE* retModified,
                                 WORD* retNoteClass);
NOTESAPI STATUS NSFDbGetNoteInfoByUNID(DBHANDLE hDB, const UNID* pUNID, NOTEID* retNoteID,
                                       ORIGINATORID* retOID, TIMEDATE* retModTime, WORD* retClass);
#define SPECIAL_ID_NOTE 0x8000
NOTESAPI STATUS NSFDbGetSpecialNoteID(DBHANDLE hDB, WORD Index, NOTEID* retNoteID);
NOTESAPI STATUS NSFDbSetSpecialNoteID(DBHANDLE hDB, WORD Index, NOTEID NoteID);

/* ---- notes ---- */
#define OPEN_SUMMARY 0x0001
#define OPEN_NOVERIFYDEFAULT 0x0002
#define OPEN_EXPAND 0x0004
#define OPEN_NOOBJECTS 0x0008
#define OPEN_SHARE 0x0020
#define OPEN_CANONICAL 0x0040
#define OPEN_MARK_READ 0x0100
#define OPEN_ABSTRACT 0x0200
#define OPEN_RESPONSE_ID_TABLE 0x1000
#define OPEN_WITH_FOLDERS 0x00020000
#define OPEN_RAW_RFC822_TEXT 0x01000000
#define OPEN_RAW_MIME_PART 0x02000000
#define OPEN_RAW_MIME (OPEN_RAW_RFC822_TEXT | OPEN_RAW_MIME_PART)

#define UPDATE_FORCE 0x0001
#define UPDATE_NAME_KEY_WARNING 0x0002
#define UPDATE_NOCOMMIT 0x0004
#define UPDATE_NOREVISION 0x0100
#define UPDATE_NOSTUB 0x0200
#define UPDATE_DELETED 0x0020

#define _NOTE_DB 0
#define _NOTE_ID 1
#define _NOTE_OID 2
#define _NOTE_CLASS 3
#define _NOTE_MODIFIED 4
#define _NOTE_PRIVILEGES 5
#define _NOTE_FLAGS 7
#define _NOTE_ACCESSED 8
#define _NOTE_PARENT_NOTEID 10
#define _NOTE_RESPONSE_COUNT 11
#define _NOTE_RESPONSES 12
#define _NOTE_ADDED_TO_FILE 13
#define _NOTE_OBJSTORE_DB 14

NOTESAPI STATUS NSFNoteCreate(DBHANDLE hDB, NOTEHANDLE* rethNote);
NOTESAPI STATUS NSFNoteOpen(DBHANDLE hDB, NOTEID NoteID, WORD OpenFlags, NOTEHANDLE* rethNote);
NOTESAPI STATUS NSFNoteOpenExt(DBHANDLE hDB, NOTEID NoteID, DWORD flags, NOTEHANDLE* rethNote);
NOTESAPI STATUS NSFNoteOpenByUNID(DBHANDLE hDB, const UNID* pUNID, WORD flags, NOTEHANDLE* rethNote);
NOTESAPI STATUS NSFNoteOpenByUNIDExtended(DBHANDLE hDB, const UNID* pUNID, DWORD flags, NOTEHANDLE* rethNote);
/* One transaction; flags 0 fails with ERR_CONFLICT when another update came
   in since the note was opened, UPDATE_FORCE overwrites. */
NOTESAPI STATUS NSFNoteUpdate(NOTEHANDLE hNote, WORD UpdateFlags);
NOTESAPI STATUS NSFNoteUpdateExtended(NOTEHANDLE hNote, DWORD UpdateFlags);
NOTESAPI STATUS NSFNoteClose(NOTEHANDLE hNote);
NOTESAPI STATUS NSFNoteDelete(DBHANDLE hDB, NOTEID NoteID, WORD UpdateFlags);
NOTESAPI STATUS NSFNoteCheck(NOTEHANDLE hNote);
NOTESAPI void NSFNoteGetInfo(NOTEHANDLE hNote, WORD Type, void* retValue);
NOTESAPI void NSFNoteSetInfo(NOTEHANDLE hNote, WORD Type, const void* Value);
NOTESAPI BOOL NSFNoteIsSignedOrSealed(NOTEHANDLE hNote, BOOL* retfSigned, BOOL* retfSealed);
NOTESAPI STATUS NSFNoteSign(NOTEHANDLE hNote);
NOTESAPI STATUS NSFNoteCopy(NOTEHANDLE hSrcNote, NOTEHANDLE* rethDstNote);

/* ---- items ---- */
/* Value block ids point at the 16-bit type word; value lengths count it. */
NOTESAPI STATUS NSFItemInfo(NOTEHANDLE hNote, const char* ItemName, WORD NameLength, BLOCKID* retbhItem,
                            WORD* retDataType, BLOCKID* retbhValue, DWORD* retValueLength);
NOTESAPI STATUS NSFItemInfoNext(NOTEHANDLE hNote, BLOCKID NextItem, const char* ItemName, WORD NameLength,
                                BLOCKID* retbhItem, WORD* retDataType, BLOCKID* retbhValue,
                                DWORD* retValueLength);
NOTESAPI STATUS NSFItemInfoPrev(NOTEHANDLE hNote, BLOCKID CurrItem, const char* ItemName, WORD NameLength,
                                BLOCKID* retbhItem, WORD* retDataType, BLOCKID* retbhValue,
                                DWORD* retValueLength);
NOTESAPI void NSFItemQuery(NOTEHANDLE hNote, BLOCKID bhItem, char* retItemName, WORD ItemNameBufferLength,
                           WORD* retItemNameLength, WORD* retItemFlags, WORD* retDataType, BLOCKID* retbhValue,
                           DWORD* retValueLength);
NOTESAPI STATUS NSFItemQueryEx(NOTEHANDLE hNote, BLOCKID bhItem, char* retItemName, WORD ItemNameBufferLength,
                               WORD* retItemNameLength, WORD* retItemFlags, WORD* retDataType,
                               BLOCKID* retbhValue, DWORD* retValueLength, BYTE* retSeqByte,
                               BYTE* retDupItemID);
NOTESAPI BOOL NSFItemIsPresent(NOTEHANDLE hNote, const char* ItemName, WORD NameLength);
/* Value without the type word (DataType gives it). */
NOTESAPI STATUS NSFItemAppend(NOTEHANDLE hNote, WORD ItemFlags, const char* ItemName, WORD NameLength,
                              WORD DataType, const void* Value, DWORD ValueLength);
/* bhValue: a block holding the type word and the data, ValueLength counting both. */
NOTESAPI STATUS NSFItemAppendByBLOCKID(NOTEHANDLE hNote, WORD ItemFlags, const char* ItemName, WORD NameLength,
                                       BLOCKID bhValue, DWORD ValueLength, BLOCKID* retbhItem);
NOTESAPI STATUS NSFItemDelete(NOTEHANDLE hNote, const char* ItemName, WORD NameLength);
NOTESAPI STATUS NSFItemDeleteByBLOCKID(NOTEHANDLE hNote, BLOCKID bhItem);
NOTESAPI STATUS NSFItemSetText(NOTEHANDLE hNote, const char* ItemName, const char* Text, WORD TextLength);
NOTESAPI STATUS NSFItemSetTextSummary(NOTEHANDLE hNote, const char* ItemName, const char* Text,
                                      WORD TextLength, BOOL Summary);
NOTESAPI WORD NSFItemGetText(NOTEHANDLE hNote, const char* ItemName, char* retBuffer, WORD BufferLength);
NOTESAPI STATUS NSFItemCreateTextList(NOTEHANDLE hNote, const char* ItemName, const char* Text,
                                      WORD TextLength);
NOTESAPI STATUS NSFItemAppendTextList(NOTEHANDLE hNote, const char* ItemName, const char* Text, WORD TextLength,
                                      BOOL fAllowDuplicates);
NOTESAPI WORD NSFItemGetTextListEntries(NOTEHANDLE hNote, const char* ItemName);
NOTESAPI WORD NSFItemGetTextListEntry(NOTEHANDLE hNote, const char* ItemName, WORD EntryPos, char* retBuffer,
                                      WORD BufferLength);
NOTESAPI BOOL NSFItemTextEqual(NOTEHANDLE hNote, const char* ItemName, const char* Text, WORD TextLength,
                               BOOL fCaseSensitive);
NOTESAPI STATUS NSFItemSetNumber(NOTEHANDLE hNote, const char* ItemName, const NUMBER* Number);
NOTESAPI BOOL NSFItemGetNumber(NOTEHANDLE hNote, const char* ItemName, NUMBER* retNumber);
NOTESAPI long NSFItemGetLong(NOTEHANDLE hNote, const char* ItemName, long DefaultNumber);
NOTESAPI STATUS NSFItemSetTime(NOTEHANDLE hNote, const char* ItemName, const TIMEDATE* Time);
NOTESAPI BOOL NSFItemGetTime(NOTEHANDLE hNote, const char* ItemName, TIMEDATE* retTime);
/* Text of any item; text lists joined by the separator. */
NOTESAPI WORD NSFItemConvertToText(NOTEHANDLE hNote, const char* ItemName, char* retBuffer, WORD BufferLength,
                                   char ListSeparator);
NOTESAPI WORD NSFItemConvertValueToText(WORD ValueType, BLOCKID bhValue, DWORD ValueLength, char* retBuffer,
                                        WORD BufferLength, char ListSeparator);
/* Value points at the type word.  A routine's non-zero status ends the
   scan and is returned. */
typedef STATUS(LNPUBLIC* NSFITEMSCANPROC)(WORD Spare, WORD ItemFlags, char* Name, WORD NameLength, void* Value,
                                          DWORD ValueLength, void* RoutineParameter);
NOTESAPI STATUS NSFItemScan(NOTEHANDLE hNote, NSFITEMSCANPROC ActionRoutine, void* RoutineParameter);

/* Text lists in memory: ListAllocate makes a block of LIST + lengths + texts. */
NOTESAPI STATUS ListAllocate(WORD ListEntries, WORD TextSize, BOOL fPrefixDataType, DHANDLE* rethList,
                             void** retpList, WORD* retListSize);
NOTESAPI STATUS ListAddEntry(DHANDLE hList, BOOL fPrefixDataType, WORD* pListSize, WORD EntryNumber,
                             const char* Text, WORD TextSize);
NOTESAPI STATUS ListGetText(const void* pList, BOOL fPrefixDataType, WORD EntryNumber, char** retTextPointer,
                            WORD* retTextLength);
NOTESAPI WORD ListGetNumEntries(const void* vList, BOOL NoteItem);

/* ---- formulas and searches ---- */
/* On a compile error: the status, retCompileError (same number), the
   column of the error (retErrorOffset) and its length. */
NOTESAPI STATUS NSFFormulaCompile(const char* FormulaName, WORD FormulaNameLength, const char* FormulaText,
                                  WORD FormulaTextLength, FORMULAHANDLE* rethFormula, WORD* retFormulaLength,
                                  STATUS* retCompileError, WORD* retCompileErrorLine,
                                  WORD* retCompileErrorColumn, WORD* retCompileErrorOffset,
                                  WORD* retCompileErrorLength);
NOTESAPI STATUS NSFFormulaDecompile(const char* pFormulaBuffer, BOOL fSelectionFormula,
                                    DHANDLE* rethFormulaText, WORD* retFormulaTextLength);
NOTESAPI STATUS NSFFormulaGetSize(FORMULAHANDLE hFormula, WORD* retFormulaLength);

typedef struct {
  TIMEDATE File;
  TIMEDATE Note;
  NOTEID NoteID;
} GLOBALINSTANCEID;
typedef struct {
  GLOBALINSTANCEID ID;       /* ID.NoteID is the note id */
  ORIGINATORID OriginatorID;
  WORD NoteClass;
  BYTE SERetFlags;           /* SE_FMATCH when the note matches the formula */
  BYTE Privileges;
  WORD SummaryLength;
} SEARCH_MATCH;
#define SE_FNOMATCH 0x00
#define SE_FMATCH 0x01
#define SE_FTRUNCATED 0x02
#define SE_FPURGED 0x04
#define SE_FNOACCESS 0x08
#define SE_FTRUNCATT 0x10
#define SE_FNOSUMMARY 0x20
#define SE_FERROR 0x40

#define SEARCH_ALL_VERSIONS 0x0001
#define SEARCH_SUMMARY 0x0002
#define SEARCH_FILETYPE 0x0004
#define SEARCH_NOTIFYDELETIONS 0x0010
#define SEARCH_ALLPRIVS 0x0040
#define SEARCH_SESSION_USERNAME 0x0400
#define SEARCH_NOPRIVCHECK 0x0800

/* SearchMatch points at a SEARCH_MATCH (copy it, it is not aligned for
   you); SummaryBuffer holds the summary items when SEARCH_SUMMARY. */
typedef STATUS(LNPUBLIC* NSFSEARCHPROC)(void* EnumRoutineParameter, SEARCH_MATCH* SearchMatch,
                                        void* SummaryBuffer);
/* Since NULL: every note.  retUntil: the time to pass as Since next time.
   Notes that do not match the formula are reported only when Since is
   given, with MatchesFormula clear. */
NOTESAPI STATUS NSFSearch(DBHANDLE hDB, FORMULAHANDLE hFormula, const char* ViewTitle, WORD SearchFlags,
                          WORD NoteClassMask, const TIMEDATE* Since, NSFSEARCHPROC EnumRoutine,
                          void* EnumRoutineParameter, TIMEDATE* retUntil);
/* Evaluates a compiled selection formula on an open note (also used by the agents). */
NOTESAPI STATUS NSFFormulaEvaluateNote(FORMULAHANDLE hFormula, NOTEHANDLE hNote, BOOL* retMatches);
/* Evaluates a compiled formula on an open note into text (the value of the
   last expression, lists joined with ";"). */
NOTESAPI STATUS NSFFormulaEvaluateText(FORMULAHANDLE hFormula, NOTEHANDLE hNote, char* retText, WORD BufferLength);

/* ---- ID tables ---- */
NOTESAPI STATUS IDCreateTable(DWORD Alignment, DHANDLE* rethTable);
NOTESAPI STATUS IDDestroyTable(DHANDLE hTable);
NOTESAPI STATUS IDInsert(DHANDLE hTable, DWORD id, BOOL* retfInserted);
NOTESAPI STATUS IDDelete(DHANDLE hTable, DWORD id, BOOL* retfDeleted);
NOTESAPI STATUS IDDeleteAll(DHANDLE hTable);
NOTESAPI DWORD IDEntries(DHANDLE hTable);
NOTESAPI BOOL IDIsPresent(DHANDLE hTable, DWORD id);
NOTESAPI BOOL IDScan(DHANDLE hTable, BOOL fFirst, DWORD* retID);
typedef STATUS(LNPUBLIC* IDENUMERATEPROC)(void* Parameter, DWORD id);
/* Ascending; a non-zero status of the routine stops and is returned. */
NOTESAPI STATUS IDEnumerate(DHANDLE hTable, IDENUMERATEPROC Routine, void* Parameter);

/* ---- design notes ---- */
#define DESIGN_CLASS NOTE_CLASS_DESIGN
/* Finds a design note of the class by its $TITLE (any "|" alias counts),
   shared design notes before private ones. */
NOTESAPI STATUS NIFFindDesignNote(DBHANDLE hFile, const char* Name, WORD Class, NOTEID* retNoteID);
NOTESAPI STATUS NIFFindPrivateDesignNote(DBHANDLE hFile, const char* Name, WORD Class, NOTEID* retNoteID);
#define NIFFindView(hFile, Name, retID) NIFFindDesignNote(hFile, Name, NOTE_CLASS_VIEW, retID)

/* ---- names ---- */
#define DN_ABBREV_DEFAULT 0
#define DN_ABBREV 1
/* "CN=John Doe/OU=Sales/O=Acme" -> "John Doe/Sales/Acme". */
NOTESAPI STATUS DNAbbreviate(DWORD Flags, const char* TemplateName, const char* InName, char* OutName,
                             WORD OutSize, WORD* OutLength);
NOTESAPI STATUS DNCanonicalize(DWORD Flags, const char* TemplateName, const char* InName, char* OutName,
                               WORD OutSize, WORD* OutLength);

/* ---- access control lists ---- */
#define ACL_LEVEL_NOACCESS 0
#define ACL_LEVEL_DEPOSITOR 1
#define ACL_LEVEL_READER 2
#define ACL_LEVEL_AUTHOR 3
#define ACL_LEVEL_EDITOR 4
#define ACL_LEVEL_DESIGNER 5
#define ACL_LEVEL_MANAGER 6
#define ACL_LEVEL_HIGHEST 6
#define ACL_UNIQUEORGUNIT 0x0001
#define ACL_PERSON 0x0020
#define ACL_SERVERGROUP 0x0004
#define ACL_ADMIN_SERVER 0x0008
#define ACL_GROUP 0x0010
#define ACL_SERVER 0x0002
#define ACL_NOCREATEDOCS 0x0040
#define ACL_NODELETEDOCS 0x0080
#define ACL_PERSONGROUP 0x0100
#define ACL_BITPRIVCOUNT 80
#define ACL_PRIVSTRINGMAX 16
typedef struct {
  BYTE BitMask[(ACL_BITPRIVCOUNT + 7) / 8];
} ACL_PRIVILEGES;
NOTESAPI STATUS NSFDbReadACL(DBHANDLE hDB, DHANDLE* rethACL);
NOTESAPI STATUS NSFDbStoreACL(DBHANDLE hDB, DHANDLE hACL, DWORD ObjectID, WORD Method);
NOTESAPI STATUS ACLCreate(DHANDLE* rethACL);
NOTESAPI STATUS ACLAddEntry(DHANDLE hACL, const char* Name, WORD AccessLevel, const ACL_PRIVILEGES* Privileges,
                            WORD AccessFlags);
typedef void(LNPUBLIC* ACLENTRYENUMFUNC)(void* EnumFuncParam, const char* Name, WORD AccessLevel,
                                        ACL_PRIVILEGES* Privileges, WORD AccessFlags);
NOTESAPI STATUS ACLEnumEntries(DHANDLE hACL, ACLENTRYENUMFUNC EnumFunc, void* EnumFuncParam);
NOTESAPI STATUS ACLLookupAccess(DHANDLE hACL, const char* Name, WORD* retAccessLevel, WORD* retAccessFlags);

NOTES_EXTERN_C_END

#endif
