/* Add-in programs, the server console, and the library loader. */
#ifndef NOTES_ADDIN_H
#define NOTES_ADDIN_H

#include <stdarg.h>

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

#define ERR_LIBRARY_NOT_FOUND 1150
#define ERR_LIBRARY_NO_ENTRY 1151
#define ERR_LIBRARY_BAD_NAME 1152
#define ERR_SERVER_NOT_RESPONDING 1153
#define ERR_CONSOLE_COMMAND 1154

/* Loads lib<LibraryName>.so (LMBCS base name, no path) from the program's
   own directory, the notes.ini NotesProgram directory or the data
   directory, and gives its MainEntryPoint (null when it has none). */
NOTESAPI STATUS OSLoadLibrary(const char* LibraryName, DWORD Flags, HMODULE* retModule, void** retEntryPoint);
NOTESAPI void OSFreeLibrary(HMODULE hModule);
/* A symbol of a module that OSLoadLibrary loaded. */
NOTESAPI void* GetProcAddress(HMODULE hModule, const char* ProcName);

/* The add-in program's own entry, called by the add-in main after the API
   is initialised; its status is the program's exit code (0 success). */
STATUS LNPUBLIC AddInMain(HMODULE hModule, int argc, char* argv[]);

/* A console line: printf-style text (LMBCS), with ": " and the text of
   AdditionalErrorCode when it is not 0.  Goes to standard output and to
   console.log in the data directory.  The code is taken as a DWORD before
   the variable arguments: va_start after a promoted type is undefined. */
NOTESAPI void AddInLogMessageText(const char* String, DWORD AdditionalErrorCode, ...);
NOTESAPI void AddInLogMessageTextV(const char* String, STATUS AdditionalErrorCode, va_list ap);
NOTESAPI void AddInLogErrorText(const char* String, DWORD AdditionalErrorCode, ...);

/* TRUE when the server (or "tell PROGRAM quit") asked the task to stop. */
NOTESAPI BOOL AddInIdle(void);
/* TRUE each time the given interval has passed since it last said TRUE for
   that interval (the first interval counts from the first call). */
NOTESAPI BOOL AddInSecondsHaveElapsed(DWORD Seconds);
NOTESAPI BOOL AddInMinutesHaveElapsed(DWORD Minutes);
NOTESAPI BOOL AddInDayHasElapsed(void);

/* Status lines shown by "show tasks". */
NOTESAPI HANDLE AddInCreateStatusLine(const char* TaskName);
NOTESAPI void AddInDeleteStatusLine(HANDLE hStatusLine);
NOTESAPI void AddInSetStatusLine(HANDLE hStatusLine, const char* String);
/* The task's default line, made by the add-in main under the program name. */
NOTESAPI void AddInSetStatusText(const char* String);
NOTESAPI HANDLE AddInQueryDefaultStatusLine(void);

/* Runs one console command on the (local) server and gives its console
   output as a memory handle (text, NUL ended; free with OSMemFree). */
NOTESAPI STATUS NSFRemoteConsole(const char* ServerName, const char* ConsoleCommand, DHANDLE* hResponseText);

/* Used by the add-in main: registers the task (tell queue "MQ$NAME",
   default status line) and undoes it at the end. */
NOTESAPI STATUS AddInTaskStart(const char* ProgramName);
NOTESAPI void AddInTaskEnd(void);

/* Used by the server: console lines of the calling thread also go to Sink
   (null stops it); status lines of every running task. */
typedef void (*ADDINCONSOLESINK)(void* Context, const char* Line);
NOTESAPI void AddInSetConsoleCapture(ADDINCONSOLESINK Sink, void* Context);
typedef STATUS (*ADDINSTATUSPROC)(void* Context, DWORD ProcessId, const char* TaskName, const char* Text);
NOTESAPI STATUS AddInEnumStatusLines(ADDINSTATUSPROC Routine, void* Context);

NOTES_EXTERN_C_END

#endif
