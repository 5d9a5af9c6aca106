/* Process set-up, memory handles, notes.ini, character sets, paths and texts. */
#ifndef NOTES_OS_H
#define NOTES_OS_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

/* Process set-up.  The data directory is, in this order: "=DIR" or
   "--data=DIR"/"--data DIR" among the arguments, env NOTES_DATA, the
   directory of env NOTES_INI (path of notes.ini), the current directory. */
NOTESAPI STATUS NotesInit(void);
NOTESAPI STATUS NotesInitExtended(int argc, char** argv);
NOTESAPI void NotesTerm(void);
/* Per-thread set-up of a thread other than the one that called NotesInit. */
NOTESAPI STATUS NotesInitThread(void);
NOTESAPI void NotesTermThread(void);
/* Re-targets the process to another data directory (tests, tools). */
NOTESAPI STATUS NotesInitDataDirectory(const char* dir);

/* Memory blocks addressed by handle.  OSLockObject gives the block's
   address; a block stays where it is until OSMemFree. */
#define MEM_SHARE 0x8000
#define MEM_GROWABLE 0x4000
#define BLK_MEM_ALLOC 1
NOTESAPI STATUS OSMemAlloc(WORD BlkType, DWORD dwSize, DHANDLE* retHandle);
NOTESAPI STATUS OSMemRealloc(DHANDLE Handle, DWORD NewSize);
NOTESAPI STATUS OSMemFree(DHANDLE Handle);
NOTESAPI STATUS OSMemGetSize(DHANDLE Handle, DWORD* retSize);
NOTESAPI void* OSLockObject(DHANDLE Handle);
NOTESAPI BOOL OSUnlockObject(DHANDLE Handle);
NOTESAPI void* OSLockBlockPtr(BLOCKID bid);
#define OSLock(type, h) ((type*)OSLockObject(h))
#define OSUnlock(h) OSUnlockObject(h)
#define OSLockBlock(type, bid) ((type*)OSLockBlockPtr(bid))
#define OSUnlockBlock(bid) OSUnlockObject((bid).pool)

/* Status texts: a text for every status, looked up by ERR(status). */
NOTESAPI WORD OSLoadString(HMODULE hModule, STATUS StringCode, char* retBuffer, WORD BufferLength);

/* notes.ini in the data directory. */
NOTESAPI BOOL OSGetEnvironmentString(const char* VariableName, char* retValueBuffer, WORD BufferLength);
NOTESAPI long OSGetEnvironmentLong(const char* VariableName);
NOTESAPI void OSSetEnvironmentVariable(const char* VariableName, const char* Value);
NOTESAPI void OSSetEnvironmentInt(const char* VariableName, int Value);

/* Paths. */
NOTESAPI WORD OSGetDataDirectory(char* retPathName);
NOTESAPI WORD OSGetExecutableDirectory(char* retPathName);
NOTESAPI STATUS OSPathNetConstruct(const char* PortName, const char* ServerName, const char* FileName,
                                   char* retPathName);
NOTESAPI STATUS OSPathNetParse(const char* PathName, char* retPortName, char* retServerName, char* retFileName);

/* Character sets.  Native text is UTF-8; Notes text is LMBCS. */
#define OS_TRANSLATE_NATIVE_TO_LMBCS 0
#define OS_TRANSLATE_LMBCS_TO_NATIVE 1
#define OS_TRANSLATE_LOWER_TO_UPPER 3
#define OS_TRANSLATE_UPPER_TO_LOWER 4
#define OS_TRANSLATE_UNACCENT 5
#define OS_TRANSLATE_LMBCS_TO_ASCII 13
#define OS_TRANSLATE_LMBCS_TO_UNICODE 20 /* 16-bit units, host byte order */
#define OS_TRANSLATE_UNICODE_TO_LMBCS 21
#define OS_TRANSLATE_LMBCS_TO_UTF8 22
#define OS_TRANSLATE_UTF8_TO_LMBCS 23
/* Returns the output length; the output is cut to OutLength, and NUL
   terminated when there is room. */
NOTESAPI WORD OSTranslate(WORD TranslateMode, const char* In, WORD InLength, char* Out, WORD OutLength);
NOTESAPI DWORD OSTranslate32(WORD TranslateMode, const char* In, DWORD InLength, char* Out, DWORD OutLength);

/* National language services over LMBCS text. */
typedef struct NLS_INFO_s* NLS_PINFO;
typedef WORD NLS_STATUS;
#define NLS_SUCCESS 0
#define NLS_BADPARM 0x0101
#define NLS_ENDOFSTRING 0x0102
#define NLS_CHARSSTRIPPED 0x0103
#define NLS_INVALIDDATA 0x0104
#define NLS_NULLTERM ((WORD)0xFFFF)
NOTESAPI NLS_PINFO OSGetLMBCSCLS(void);
NOTESAPI NLS_STATUS NLS_string_bytes(const BYTE* pString, WORD NumChars, WORD* retBytes, NLS_PINFO pInfo);
NOTESAPI NLS_STATUS NLS_string_chars(const BYTE* pString, WORD NumBytes, WORD* retChars, NLS_PINFO pInfo);
NOTESAPI NLS_STATUS NLS_goto_next(BYTE** ppString, WORD NumBytes, NLS_PINFO pInfo);
NOTESAPI NLS_STATUS NLS_goto_prev(BYTE** ppString, const BYTE* pStrStart, NLS_PINFO pInfo);
NOTESAPI NLS_STATUS NLS_put_term(BYTE** ppString, NLS_PINFO pInfo);
NOTESAPI NLS_STATUS NLS_find(BYTE** ppString, WORD NumBytes, const BYTE* pChar, NLS_PINFO pInfo);
NOTESAPI NLS_STATUS NLS_find_substr(BYTE** ppString, WORD StrBytes, const BYTE* pSubstr, WORD SubstrBytes,
                                    NLS_PINFO pInfo);
NOTESAPI BOOL NLS_isalpha(const BYTE* pChar, NLS_PINFO pInfo);
NOTESAPI BOOL NLS_isdigit(const BYTE* pChar, NLS_PINFO pInfo);
NOTESAPI BOOL NLS_isspace(const BYTE* pChar, NLS_PINFO pInfo);
NOTESAPI BOOL NLS_isupper(const BYTE* pChar, NLS_PINFO pInfo);
NOTESAPI BOOL NLS_islower(const BYTE* pChar, NLS_PINFO pInfo);
NOTESAPI WORD NLS_char_size(const BYTE* pChar, NLS_PINFO pInfo);
/* Bytes of the LMBCS character at p (1 to 3). */
#define LMBCSCharSizeBytes(p) NLS_char_size((const BYTE*)(p), OSGetLMBCSCLS())

/* Text comparison of LMBCS texts: 0 equal, <0, >0. */
#define INTL_ACCENT_SENSITIVE 0x0001
#define INTL_CASE_SENSITIVE 0x0002
NOTESAPI int IntlTextCompare(const void* String1, WORD String1Len, const void* String2, WORD String2Len,
                             DWORD dwFlags);

NOTES_EXTERN_C_END

#endif
