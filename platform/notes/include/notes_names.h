/* The server's name and look-ups in the directory (names.nsf). */
#ifndef NOTES_NAMES_H
#define NOTES_NAMES_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

#define ERR_NO_SERVER_NAME 1170
#define ERR_NAME_NOT_FOUND 1171
#define ERR_NAMES_BAD_REQUEST 1172
#define ERR_ID_BAD_PASSWORD 1177
#define ERR_ID_FILE_DAMAGED 1178

/* The name of the ID in effect in canonical form; the buffer holds
   MAXUSERNAME + 1 bytes.  The ID in effect is the one switched to, else the
   ID file named by KeyFilename, else by ServerKeyFilename (relative to the
   data directory), else, when no such file exists, notes.ini ServerName. */
NOTESAPI STATUS SECKFMGetUserName(char* retUserName);

/* Makes the ID file pIDFileName the one in effect for this process, its name
   into pUserName (at most MaxUserNameLength bytes with the NUL).  A file with
   a password refuses any other (ERR_ID_BAD_PASSWORD); one without takes any. */
NOTESAPI STATUS SECKFMSwitchToIDFile(char* pIDFileName, char* pPassword, char* pUserName, WORD MaxUserNameLength,
                                     DWORD Flags, void* pReserved);

/* NAMELookup flags (accepted; every look-up is exhaustive over the view). */
#define NAME_LOOKUP_ALL 0x0001
#define NAME_LOOKUP_NOSEARCHING 0x0002
#define NAME_LOOKUP_EXHAUSTIVE 0x0020

/* Looks names up in the name spaces (views) of names.nsf on the local
   server.  NameSpaces, Names and Items are NUL-separated lists of
   NumNameSpaces, NumNames and NumItems texts.  The view "$Users" finds
   Person documents by any FullName entry (canonical or abbreviated), its
   common name, ShortName or InternetAddress, ignoring case.  The result is
   a memory handle (OSLockObject, OSMemFree) read with the NAMELocate calls. */
NOTESAPI STATUS NAMELookup(const char* ServerName, WORD Flags, WORD NumNameSpaces, const char* NameSpaces,
                           WORD NumNames, const char* Names, WORD NumItems, const char* Items,
                           DHANDLE* rethBuffer);
/* The first (pName null) or next name of a locked result, with its count
   of matches; null after the last. */
NOTESAPI void* NAMELocateNextName(void* pLookup, void* pName, WORD* retNumMatches);
/* The first (pMatch null) or next match of a name; null after the last. */
NOTESAPI void* NAMELocateNextMatch(void* pLookup, void* pName, void* pMatch);
/* Item number Item (0-based, in the order asked) of a match: its value
   without the type word, its type and size; null when the document lacks it. */
NOTESAPI void* NAMELocateItem(void* pMatch, WORD Item, WORD* retDataType, WORD* retSize);
/* Entry Member of a text or text-list item as NUL-terminated text. */
NOTESAPI STATUS NAMEGetTextItem(void* pMatch, WORD Item, WORD Member, char* retBuffer, WORD BufLength);

NOTES_EXTERN_C_END

#endif
