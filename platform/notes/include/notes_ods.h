/* Canonical (on-disk, little-endian, packed) records and their host forms.
   Read with ODSReadMemory, write with ODSWriteMemory, size with ODSLength.
   The host structs below are ordinary aligned C structs; only the canonical
   byte image is packed. */
#ifndef NOTES_ODS_H
#define NOTES_ODS_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

/* Record type codes for the ODS functions. */
#define _WORD 0
#define _DWORD 1
#define _TIMEDATE 10
#define _NUMBER 11
#define _UNID 12
#define _BSIG 20
#define _WSIG 21
#define _LSIG 22
#define _OBJECT_DESCRIPTOR 57
#define _FILEOBJECT 58
#define _MIME_PART 149
#define _CDPARAGRAPH 109
#define _CDPABDEFINITION 110
#define _CDPABREFERENCE 111
#define _CDTEXT 112
#define _CDHOTSPOTBEGIN 113
#define _CDHOTSPOTEND 114
#define _CDBUTTON 115
#define _CDDOCAUTOLAUNCH 116
#define _CDLINKEXPORT2 117
#define _CDOLEBEGIN 118
#define _CDOLEEND 119
#define _CDPABHIDE 120
#define _NOTELINK 121
#define _OLEOBJINFO 122

/* Reads Count records of Type at *ppSrc into pDest (host form) and moves
   *ppSrc past them. */
NOTESAPI void ODSReadMemory(const void** ppSrc, WORD Type, void* pDest, WORD Count);
/* Writes Count records of Type from pSrc (host form) at *ppDest and moves
   *ppDest past them. */
NOTESAPI void ODSWriteMemory(void** ppDest, WORD Type, const void* pSrc, WORD Count);
/* Canonical size of one record of Type (0 for an unknown type). */
NOTESAPI WORD ODSLength(WORD Type);

/* ---- record headers of CD records ----
   The first word of a record tells its header: high byte 0xFF, a WSIG
   (word length follows); high byte 0x00, an LSIG (dword length follows);
   else a BSIG (low byte signature, high byte length).  Lengths count the
   header; records start at even offsets (an odd record is followed by one
   pad byte that its length does not count). */
typedef struct {
  BYTE Signature;
  BYTE Length;
} BSIG;
typedef struct {
  WORD Signature;
  WORD Length;
} WSIG;
typedef struct {
  WORD Signature;
  DWORD Length;
} LSIG;

#define SIG_CD_PARAGRAPH 0x0081
#define SIG_CD_PABDEFINITION 0xFF82
#define SIG_CD_PABREFERENCE 0x0083
#define SIG_CD_TEXT 0xFF85
#define SIG_CD_HEADER 0xFF8E
#define SIG_CD_LINKEXPORT2 0xFF97
#define SIG_CD_PABHIDE 0xFFA0
#define SIG_CD_HOTSPOTBEGIN 0xFFA9
#define SIG_CD_HOTSPOTEND 0x00AA
#define SIG_CD_BUTTON 0xFFAB
#define SIG_CD_V4HOTSPOTBEGIN 0xFFAD
#define SIG_CD_V4HOTSPOTEND 0x00AE
#define SIG_CD_DOCAUTOLAUNCH 0xFFBF
#define SIG_CD_OLEBEGIN 0xFFC0
#define SIG_CD_OLEEND 0x00C1

typedef DWORD FONTID;
/* FONTID: face in the low byte, attribute bits, point size in the high byte. */
#define FONT_FACE_ROMAN 0
#define FONT_FACE_SWISS 1
#define FONT_FACE_TYPEWRITER 4
#define ISBOLD 0x01
#define ISITALIC 0x02
#define ISUNDERLINE 0x04
#define MAKE_FONTID(face, attrib, color, size)                                                             \
  ((FONTID)(((DWORD)(face)&0xFF) | (((DWORD)(attrib)&0xFF) << 8) | (((DWORD)(color)&0xFF) << 16) | \
            (((DWORD)(size)&0xFF) << 24)))
#define DEFAULT_FONT_ID MAKE_FONTID(FONT_FACE_SWISS, 0, 0, 10)

/* 0x81, 2 bytes: a new paragraph. */
typedef struct {
  BSIG Header;
} CDPARAGRAPH;

/* 0xFF82: a paragraph style. */
#define MAXTABS 20
typedef struct {
  WSIG Header;
  WORD PABID;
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
  DWORD TabTypes;
  WORD Flags2;
} CDPABDEFINITION;

/* 0x83: the paragraph style used from here on. */
typedef struct {
  BSIG Header;
  WORD PABID;
} CDPABREFERENCE;

/* 0xFF85: a text run; the LMBCS text follows (Header.Length - ODSLength(_CDTEXT) bytes). */
typedef struct {
  WSIG Header;
  FONTID FontID;
} CDTEXT;

/* 0xFFA9 / 0xFFAD: hotspot begin; DataLength bytes of data follow (file
   hotspot: "internal name\0display name\0"; formula hotspots: the formula
   as compiled, which holds its source text). */
#define HOTSPOTREC_TYPE_POPUP 1
#define HOTSPOTREC_TYPE_HOTREGION 2
#define HOTSPOTREC_TYPE_BUTTON 3
#define HOTSPOTREC_TYPE_FILE 4
#define HOTSPOTREC_TYPE_SECTION 7
#define HOTSPOTREC_TYPE_ANY 8
#define HOTSPOTREC_TYPE_HOTLINK 11
#define HOTSPOTREC_TYPE_BUNDLE 12
#define HOTSPOTREC_TYPE_V4_SECTION 13
#define HOTSPOTREC_TYPE_SUBFORM 14
#define HOTSPOTREC_TYPE_ACTIVEOBJECT 15
#define HOTSPOTREC_TYPE_OLERICHTEXT 18
#define HOTSPOTREC_TYPE_EMBEDDEDVIEW 19
#define HOTSPOTREC_RUNFLAG_BEGIN 0x00000001
#define HOTSPOTREC_RUNFLAG_END 0x00000002
#define HOTSPOTREC_RUNFLAG_BOX 0x00000004
#define HOTSPOTREC_RUNFLAG_NOBORDER 0x00000008
#define HOTSPOTREC_RUNFLAG_FORMULA 0x00000010
#define HOTSPOTREC_RUNFLAG_MOVIE 0x00000020
#define HOTSPOTREC_RUNFLAG_ACTION 0x00000040
#define HOTSPOTREC_RUNFLAG_SCRIPT 0x00000080
typedef struct {
  WSIG Header;
  WORD Type;
  DWORD Flags;
  WORD DataLength;
} CDHOTSPOTBEGIN;

/* 0xAA / 0xAE: hotspot end. */
typedef struct {
  BSIG Header;
} CDHOTSPOTEND;

/* 0xFFAB: a button; its LMBCS label follows. */
#define BUTTON_UNUSED 0x0000
#define BUTTON_RUNFLAG_SCRIPT 0x0001
#define BUTTON_EDITABLE 0x0004
typedef struct {
  WSIG Header;
  WORD Flags;
  WORD Width;
  WORD Height;
  WORD Lines;
  FONTID FontID;
} CDBUTTON;

/* 0xFFBF: launch an object when the document opens; FieldNameLength bytes follow. */
#define AUTOLAUNCH_OBJTYPE_NONE 0
#define AUTOLAUNCH_OBJTYPE_OLE_CLASS 1
#define AUTOLAUNCH_OBJTYPE_OLEOBJ 2
#define AUTOLAUNCH_OBJTYPE_DOCLINK 3
#define AUTOLAUNCH_OBJTYPE_ATTACH 4
#define AUTOLAUNCH_OBJTYPE_URL 5
#define LAUNCH_WHEN_CREATE 0x00000001
#define LAUNCH_WHEN_EDIT 0x00000002
#define LAUNCH_WHEN_READ 0x00000004
typedef struct {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID_ODS;
typedef struct {
  WSIG Header;
  BYTE ObjectType;
  BYTE HideWhenFlags;
  DWORD LaunchWhenFlags;
  DWORD OleFlags;
  DWORD CopyToFieldFlags;
  DWORD Spare1;
  DWORD Spare2;
  WORD FieldNameLength;
  GUID_ODS OleObjClass;
} CDDOCAUTOLAUNCH;

/* A link to a note: the database replica id, the view and the note. */
typedef struct {
  TIMEDATE File; /* replica id */
  UNID View;
  UNID Note;
} NOTELINK;

/* 0xFF97: a document link; its LMBCS comment follows. */
typedef struct {
  WSIG Header;
  NOTELINK NoteLink;
  BYTE Reserved[16];
} CDLINKEXPORT2;

/* $OLEOBJINFO value (after the type word): 80 bytes; bytes 50..57 hold the
   storage attachment's name. */
#define OLEOBJINFO_STORAGE_OFFSET 50
#define OLEOBJINFO_STORAGE_LEN 8
typedef struct {
  BYTE Data[80];
} OLEOBJINFO;

/* ---- objects of $File items (item type TYPE_OBJECT) ---- */
#define OBJECT_FILE 0
#define OBJECT_FILTER_LEFTTODO 3
#define OBJECT_ASSIST_RUNDATA 8
#define OBJECT_UNKNOWN 0xFFFF
typedef struct {
  WORD ObjectType;
  DWORD RRV; /* the object id */
} OBJECT_DESCRIPTOR;

#define HOST_MASK 0x0F00
#define HOST_MSDOS 0x0000
#define HOST_OLE 0x0100
#define HOST_MAC 0x0200
#define HOST_UNKNOWN 0x0300
#define HOST_HPFS 0x0400
#define HOST_OLELIB 0x0500
#define HOST_BYTEARRAY_EXT 0x0600
#define HOST_BYTEARRAY_PAGE 0x0700
#define HOST_CDSTORAGE 0x0800
#define HOST_STREAM 0x0900
#define HOST_LINK 0x0A00
#define HOST_LOCAL 0x0F00
#define COMPRESS_MASK 0x000F
#define COMPRESS_NONE 0
#define COMPRESS_HUFF 1
#define ATTRIB_READONLY 0x0001
#define ATTRIB_PRIVATE 0x0002
#define FILEFLAG_SIGN 0x0001
#define FILEFLAG_INGRAPH 0x0002
#define FILEFLAG_INGRAPH2 0x0004
#define FILEFLAG_INDOC 0x0008

/* Followed by FileNameLength bytes of the (internal) file name. */
typedef struct {
  OBJECT_DESCRIPTOR Header;
  WORD FileNameLength;
  WORD HostType;        /* HOST_xxx */
  WORD CompressionType; /* COMPRESS_NONE or COMPRESS_HUFF */
  WORD FileAttributes;
  WORD Flags;
  DWORD FileSize; /* uncompressed */
  TIMEDATE FileCreated;
  TIMEDATE FileModified;
} FILEOBJECT;

/* ---- native MIME: value of a TYPE_MIME_PART item (after the type word) ----
   Followed by the boundary (wBoundaryLen), the headers (wHeadersLen) and
   the body data; wByteCount counts all three.  With MIME_PART_BODY_IN_DBOBJECT
   the body data is the name of the $File object that holds the body. */
#define MIME_PART_VERSION 2
#define MIME_PART_HAS_BOUNDARY 0x00000001
#define MIME_PART_HAS_HEADERS 0x00000002
#define MIME_PART_BODY_IN_DBOBJECT 0x00000004
#define MIME_PART_SHARED_DBOBJECT 0x00000008
#define MIME_PART_SKIP_FOR_CONVERSION 0x00000010
#define MIME_PART_PROLOG 1
#define MIME_PART_BODY 2
#define MIME_PART_EPILOG 3
#define MIME_PART_RETRIEVE_INFO 4
#define MIME_PART_MESSAGE 5
typedef struct {
  WORD wVersion;
  DWORD dwFlags;
  BYTE cPartType;
  BYTE cSpare;
  WORD wByteCount;
  WORD wBoundaryLen;
  WORD wHeadersLen;
  WORD wSpare;
  DWORD dwSpare;
} MIME_PART;

NOTES_EXTERN_C_END

#endif
