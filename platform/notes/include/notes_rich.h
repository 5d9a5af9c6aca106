/* Rich text (CD records), attachments and database objects. */
#ifndef NOTES_RICH_H
#define NOTES_RICH_H

#include "notes_ods.h"
#include "notes_types.h"
#include "notes_time.h"

NOTES_EXTERN_C_BEGIN

/* ---- walking CD records ----
   RecordType: the full signature word for WSIG records (0xFF85 ...), the
   signature byte for BSIG and LSIG records (0x0081 ...).  RecordPtr points
   at the record's canonical header; RecordLength counts it.  A routine's
   non-zero status ends the walk and is returned; a record that does not fit
   the value ends it with ERR_CD_TRUNCATED. */
typedef STATUS(LNPUBLIC* ActionRoutinePtr)(char* RecordPtr, WORD RecordType, DWORD RecordLength, void* vContext);
/* bhValue/ValueLength as NSFItemInfo gives them (type word first), or a
   buffer of records from CompoundTextClose. */
NOTESAPI STATUS EnumCompositeBuffer(BLOCKID bhValue, DWORD ValueLength, ActionRoutinePtr ActionRoutine,
                                    void* vContext);

/* Text of a composite (or text) value: paragraphs end with szLineDelim,
   lines are wrapped after wCharsPerLine characters, tabs dropped when
   fStripTabs.  The text comes back in a new memory block. */
NOTESAPI STATUS ConvertItemToText(BLOCKID bhValue, DWORD dwValueLength, const char* szLineDelim,
                                  WORD wCharsPerLine, DHANDLE* phRetBuffer, DWORD* pdwRetBufferLength,
                                  BOOL fStripTabs);
/* CD records of a text value: one paragraph per szLineDelim-separated line,
   in the font given.  The records come back in a new memory block. */
NOTESAPI STATUS ConvertItemToComposite(BLOCKID bhValue, DWORD dwValueLength, FONTID FontID,
                                       const char* szLineDelim, WORD wFlags, DHANDLE* phRetBuffer,
                                       DWORD* pdwRetBufferLength);

/* ---- compound text ---- */
typedef struct {
  WORD JustifyMode;
  WORD LineSpacing;
  WORD ParagraphSpacingBefore;
  WORD ParagraphSpacingAfter;
  WORD LeftMargin;
  WORD RightMargin;
  WORD FirstLineLeftMargin;
  WORD Tabs;
  short Tab[MAXTABS];
  WORD Flags;
} COMPOUNDSTYLE;
#define STYLE_ID_SAMEASPREV 0xFFFFFFFFu
#define COMP_PRESERVE_LINES 0x00000001
#define COMP_PARA_LINE 0x00000002
#define COMP_PARA_BLANK_LINE 0x00000004
#define COMP_SERVER_HANDLES_LINE 0x00000008
NOTESAPI void CompoundTextInitStyle(COMPOUNDSTYLE* pStyle);
/* hNote 0 with ItemName NULL: records are gathered into a buffer that
   CompoundTextClose hands back. Otherwise they become ItemName items of the
   note (composite items of at most about 40 KB each, as a long body is split). */
NOTESAPI STATUS CompoundTextCreate(NOTEHANDLE hNote, const char* ItemName, DHANDLE* phCompound);
NOTESAPI STATUS CompoundTextDefineStyle(DHANDLE hCompound, const char* StyleName, const COMPOUNDSTYLE* pDefinition,
                                        DWORD* pdwStyleID);
/* A new paragraph holding the text (line ends inside it start new paragraphs). */
NOTESAPI STATUS CompoundTextAddParagraphExt(DHANDLE hCompound, DWORD dwStyleID, FONTID FontID, const char* pchText,
                                            DWORD dwTextLen, void* pInfo);
/* Text added to the current paragraph; szLineDelim (NULL "\r\n") starts new
   paragraphs as dwFlags says. */
NOTESAPI STATUS CompoundTextAddTextExt(DHANDLE hCompound, DWORD dwStyleID, FONTID FontID, const char* pchText,
                                       DWORD dwTextLen, const char* szLineDelim, DWORD dwFlags, void* pInfo);
NOTESAPI STATUS CompoundTextAddDocLink(DHANDLE hCompound, DBID DBReplicaID, UNID ViewUNID, UNID NoteUNID,
                                       const char* pszComment, DWORD dwFlags);
/* Adds canonical CD records as they are (they must be whole records). */
NOTESAPI STATUS CompoundTextAddCDRecords(DHANDLE hCompound, const void* pvRecords, DWORD dwRecordsLen);
/* Buffer mode: *phReturnBuffer gets the records (no type word) and
   *pdwReturnBufferSize their length.  Note mode: the items are written. */
NOTESAPI STATUS CompoundTextClose(DHANDLE hCompound, DHANDLE* phReturnBuffer, DWORD* pdwReturnBufferSize,
                                  char* pchReturnFile, WORD wReturnFileNameSize);
NOTESAPI void CompoundTextDiscard(DHANDLE hCompound);

/* ---- attachments and objects ---- */
/* EncodingType: HOST_xxx bits (HOST_MASK) | COMPRESS_NONE or COMPRESS_HUFF.
   The file becomes a database object and an item ItemName (usually "$File")
   of type TYPE_OBJECT holding a FILEOBJECT and the name
   (OriginalPathName's last part, or PathName's). */
#define EFLAGS_MASK 0xF000
NOTESAPI STATUS NSFNoteAttachFile(NOTEHANDLE hNote, const char* ItemName, WORD ItemNameLength, const char* PathName,
                                  const char* OriginalPathName, WORD EncodingType);
/* The same from memory (the stand-in's MIME import and tools use it). */
NOTESAPI STATUS NSFNoteAttachMemory(NOTEHANDLE hNote, const char* ItemName, WORD ItemNameLength, const void* Data,
                                    DWORD DataLength, const char* FileName, WORD EncodingType, BLOCKID* retbhItem);
/* Writes the attachment's file, decompressed, to FileName. */
NOTESAPI STATUS NSFNoteExtractFile(NOTEHANDLE hNote, BLOCKID bhItem, const char* FileName, void* DecryptionKey);
/* The attachment's content, decompressed, handed to Callback piece after
   piece in order (at most 256 KB each), as it is read; a status other than
   NOERROR from the callback ends the extraction with that status.  The
   callback must not call into the attachment's database. */
typedef STATUS (*NOTEEXTRACTCALLBACK)(const BYTE* Bytes, DWORD Length, void* Param);
NOTESAPI STATUS NSFNoteExtractWithCallback(NOTEHANDLE hNote, BLOCKID bhItem, void* DecryptionKey, WORD Flags,
                                           NOTEEXTRACTCALLBACK Callback, void* Param);
/* The attachment's content, decompressed, into a new memory block. */
NOTESAPI STATUS NSFNoteExtractMemory(NOTEHANDLE hNote, BLOCKID bhItem, DHANDLE* rethBuffer, DWORD* retLength);
/* Deletes the item; its object is freed when the note is updated. */
NOTESAPI STATUS NSFNoteDetachFile(NOTEHANDLE hNote, BLOCKID bhItem);
/* Attachment Num (from 0) of the note's $File items. */
NOTESAPI BOOL MailGetMessageAttachmentInfo(NOTEHANDLE hMessage, WORD Num, BLOCKID* bhItem, char* FileName,
                                           DWORD* FileSize, WORD* FileAttributes, WORD* FileHostType,
                                           TIMEDATE* FileCreated, TIMEDATE* FileModified);
/* Size of the object as stored (compressed objects: their compressed size). */
NOTESAPI STATUS NSFDbGetObjectSize(DBHANDLE hDB, DWORD ObjectID, WORD ObjectType, DWORD* retSize, WORD* retClass,
                                   WORD* retPrivileges);
/* Length bytes (at most 65,536 a call) of the stored object from Offset. */
NOTESAPI STATUS NSFDbReadObject(DBHANDLE hDB, DWORD ObjectID, DWORD Offset, DWORD Length, DHANDLE* rethBuffer);
/* A new object from memory; its id for a FILEOBJECT. */
NOTESAPI STATUS NSFDbCreateObjectFromMemory(DBHANDLE hDB, const void* Data, DWORD Length, DWORD* retObjectID);

/* The Huffman code of compressed attachment objects: an object is the
   uncompressed length (4 bytes), the tree length N (2), N/4 nodes of two
   int16 children (1 bit, 0 bit) and the coded bits, most significant first. */
NOTESAPI STATUS NotesHuffmanCompress(const void* In, DWORD InLength, DHANDLE* rethOut, DWORD* retOutLength);
NOTESAPI STATUS NotesHuffmanExpand(const void* In, DWORD InLength, DHANDLE* rethOut, DWORD* retOutLength);

NOTES_EXTERN_C_END

#endif
