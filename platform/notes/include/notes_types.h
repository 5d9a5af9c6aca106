/* Basic types, handles, item types and status codes of the Notes API stand-in. */
#ifndef NOTES_TYPES_H
#define NOTES_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define NOTES_EXTERN_C_BEGIN extern "C" {
#define NOTES_EXTERN_C_END }
#else
#define NOTES_EXTERN_C_BEGIN
#define NOTES_EXTERN_C_END
#endif

#define LNPUBLIC
#define NOTESAPI __attribute__((visibility("default")))

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef uint16_t USHORT;
typedef double NUMBER;
typedef WORD STATUS;
typedef WORD DHANDLE;     /* handles are 16-bit, 0 is "no handle" */
typedef DHANDLE HANDLE;
typedef DHANDLE DBHANDLE;
typedef DHANDLE NOTEHANDLE;
typedef DHANDLE FORMULAHANDLE;
typedef DWORD NOTEID;
typedef void* HMODULE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define NULLHANDLE ((DHANDLE)0)
#define NOERROR ((STATUS)0)
#define MAXWORD 0xFFFFu
#define MAXDWORD 0xFFFFFFFFu
#define MAXPATH 256
#define MAXUSERNAME 256
#define MAXSPRINTF 256
#define MAXENVVALUE 256
#define MAXITEMNAME 256

/* The status number without its flag bits; compare and look up texts with it. */
#define ERR(s) ((STATUS)((s) & 0x3FFF))
#define ERR_MASK 0x3FFF

/* Canonical time: Innards[0] = hundredths since midnight GMT, Innards[1] =
   Julian day in the low 24 bits, zone and daylight flag above. */
typedef struct {
  DWORD Innards[2];
} TIMEDATE;

typedef struct {
  TIMEDATE Lower;
  TIMEDATE Upper;
} TIMEDATE_PAIR;

typedef TIMEDATE DBID;

typedef struct {
  TIMEDATE File; /* the database's part */
  TIMEDATE Note; /* the note's part: its creation time */
} UNIVERSALNOTEID, UNID;

typedef struct {
  TIMEDATE File;
  TIMEDATE Note;
  DWORD Sequence;
  TIMEDATE SequenceTime;
} ORIGINATORID, OID;

/* A block inside a memory pool: lock with OSLockBlock. */
typedef struct {
  DHANDLE pool;
  WORD block;
} BLOCKID;
#define NULLBLOCKID {0, 0}
#define ISNULLBLOCKID(b) ((b).pool == 0)

/* Item value types (the 16-bit word in front of every stored value). */
#define TYPE_ERROR 0x0000
#define TYPE_INVALID_OR_UNKNOWN 0x0000
#define TYPE_COMPOSITE 0x0001
#define TYPE_COLLATION 0x0002
#define TYPE_OBJECT 0x0003
#define TYPE_NOTEREF_LIST 0x0004
#define TYPE_VIEW_FORMAT 0x0005
#define TYPE_ICON 0x0006
#define TYPE_NOTELINK_LIST 0x0007
#define TYPE_SIGNATURE 0x0008
#define TYPE_SEAL 0x0009
#define TYPE_SEALDATA 0x000A
#define TYPE_SEAL_LIST 0x000B
#define TYPE_HIGHLIGHTS 0x000C
#define TYPE_WORKSHEET_DATA 0x000D
#define TYPE_USERDATA 0x000E
#define TYPE_QUERY 0x000F
#define TYPE_ACTION 0x0010
#define TYPE_ASSISTANT_INFO 0x0011
#define TYPE_HTML 0x0015
#define TYPE_MIME_PART 0x0019
#define TYPE_UNAVAILABLE 0x0200
#define TYPE_NUMBER 0x0300
#define TYPE_NUMBER_RANGE 0x0301
#define TYPE_TIME 0x0400
#define TYPE_TIME_RANGE 0x0401
#define TYPE_TEXT 0x0500
#define TYPE_TEXT_LIST 0x0501
#define TYPE_RFC822_TEXT 0x0502
#define TYPE_FORMULA 0x0600
#define TYPE_USERID 0x0700

/* Item flags. */
#define ITEM_SIGN 0x0001
#define ITEM_SEAL 0x0002
#define ITEM_SUMMARY 0x0004
#define ITEM_READWRITERS 0x0020
#define ITEM_NAMES 0x0040
#define ITEM_PLACEHOLDER 0x0100
#define ITEM_PROTECTED 0x0200
#define ITEM_READERS 0x0400
#define ITEM_UNCHANGED 0x1000

/* List header of text lists: WORD count, then count WORD lengths, then the texts. */
typedef struct {
  WORD ListEntries;
} LIST;

typedef struct {
  WORD ListEntries;
  WORD RangeEntries;
} RANGE;

/* Note classes. */
#define NOTE_CLASS_DOCUMENT 0x0001
#define NOTE_CLASS_DATA NOTE_CLASS_DOCUMENT
#define NOTE_CLASS_INFO 0x0002
#define NOTE_CLASS_FORM 0x0004
#define NOTE_CLASS_VIEW 0x0008
#define NOTE_CLASS_ICON 0x0010
#define NOTE_CLASS_DESIGN 0x0020
#define NOTE_CLASS_ACL 0x0040
#define NOTE_CLASS_HELP_INDEX 0x0080
#define NOTE_CLASS_HELP 0x0100
#define NOTE_CLASS_FILTER 0x0200
#define NOTE_CLASS_FIELD 0x0400
#define NOTE_CLASS_REPLFORMULA 0x0800
#define NOTE_CLASS_PRIVATE 0x1000
#define NOTE_CLASS_DEFAULT 0x8000
#define NOTE_CLASS_NOTIFYDELETION NOTE_CLASS_DEFAULT
#define NOTE_CLASS_ALL 0x7FFF
#define NOTE_CLASS_ALLNONDATA 0x7FFE
#define NOTE_CLASS_NONE 0x0000

#define NOTEID_RESERVED 0x80000000u
#define NOTEID_ADD_OR_REPLACE 0x80000000u
#define RRV_DELETED NOTEID_RESERVED

/* Status codes.  Numbers the system compares against are fixed; texts come
   from OSLoadString. */
#define ERR_MEMORY 263
#define ERR_NOEXIST 259
#define ERR_EXISTS 260
#define ERR_BAD_PARAM 261
#define ERR_INVALID_HANDLE 262
#define ERR_LOCKED 264
#define ERR_CANCELLED 265
#define ERR_FILE_IO 266
#define ERR_PATH_TOO_LONG 267
#define ERR_NO_MORE_HANDLES 268
#define ERR_BUFFER_TOO_SMALL 269
#define ERR_TRANSLATE 270
#define ERR_NOT_INIT 271
#define ERR_NOT_NSF 513
#define ERR_DBCORRUPT 514
#define ERR_NOTE_NOT_FOUND 515
#define ERR_NOTE_DELETED 516
#define ERR_INVALID_NOTE 517
#define ERR_CONFLICT 518
#define ERR_DB_BUSY 519
#define ERR_READONLY 520
#define ERR_NOACCESS 521
#define ERR_DB_EXISTS 522
#define ERR_INVALID_ITEMLEN 530
#define ERR_INVALID_ITEMTYPE 531
#define ERR_ITEM_NOT_FOUND 546
#define ERR_NOT_NUMBER 574
#define ERR_NOT_TEXT 575
#define ERR_NOT_TIME 576
#define ERR_ENCODING 570
#define ERR_NOTE_BADATTSIGN 609
#define ERR_NOEXTRACT_ENCRYPTED 612
#define ERR_NO_OBJECT 613
#define ERR_OBJECT_TRUNCATED 614
#define ERR_NOT_ATTACHMENT 615
#define ERR_BAD_OBJECT 616
#define ERR_FORMULA_COMPILATION 1281
#define ERR_FORMULA_SYNTAX 1282
#define ERR_FORMULA_UNKNOWN_FUNCTION 1283
#define ERR_FORMULA_UNTERMINATED 1284
#define ERR_DESIGN_NOT_FOUND 1028
#define ERR_IDTABLE_FULL 1537
#define ERR_BAD_NAME 1538
#define ERR_ODS_SHORT 1793
#define ERR_ODS_BAD_RECORD 1794
#define ERR_ODS_UNKNOWN_TYPE 1795
#define ERR_CD_TRUNCATED 1796
#define ERR_MIME_PARSE 1797
#define ERR_MIME_TOO_DEEP 1798
#define ERR_MIME_TOO_LARGE 1799
#define ERR_INI_WRITE 2049
#define ERR_INVALID_PATH 2050

#endif
