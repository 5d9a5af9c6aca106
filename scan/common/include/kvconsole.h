/* Console messages by output level, product information, the ProgramStatus
 * document and the plain note opener. */
#ifndef KVCONSOLE_H
#define KVCONSOLE_H

#include "kvconfig.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_PRODUCT_VERSION "2.6 SP1"
#define KIVO_BUILD_DATE "Feb  5 2004"
#define KIVO_BUILD_NUMBER "1527"
#define KIVO_PRODUCT_NAME "Brisel for Lotus Notes"
#define KIVO_OS_CODE "2"

/* The record handed to NotesOpenProc; callers zero it before filling it. */
typedef struct {
  DBHANDLE hDb;       /* in */
  UNID* pUnid;        /* in; null when noteId is given */
  NOTEID noteId;      /* in; 0 = find by universal id (filled in) */
  DWORD reserved[4];  /* left zero */
  NOTEHANDLE hNote;   /* out */
  DWORD nativeMime;   /* out: 1 when the note has $NoteHasNativeMIME */
} NoteOpenRecord;

typedef STATUS (*NoteOpenProc)(NoteOpenRecord* rec);
extern NoteOpenProc NotesOpenProc;

extern char szServer[MAXUSERNAME];

void Log_Message_Allways(const char* lmbcs);
void Log_Message_Virusinfo(const char* lmbcs, const KonfigFelder* rec);
void Log_Message_Info(const char* lmbcs, const KonfigFelder* rec);
void Log_Message_InfoVerbose(const char* lmbcs, const KonfigFelder* rec);
void Log_Message_InfoVerboseNat(const char* native, const KonfigFelder* rec);
void Log_Message_QANat(const char* native, const KonfigFelder* rec);

/* Appends the product information text (LMBCS) to buf (bufSize bytes). */
void gen_prodinfo(char* buf, int bufSize, const KonfigFelder* rec);
/* Creates or refreshes this server's ProgramStatus document in kvvlog.nsf. */
STATUS gen_prodinfoNote(const KonfigFelder* rec);
/* Dotted form of an internal pattern number: 123456 -> 1.234.56. */
void kvPatternDotted(uint32_t number, char* dest, int size);
void DumpConfiguration(uint32_t hQR);
char* strupper(char* text);
STATUS r4open(NoteOpenRecord* rec);

#ifdef __cplusplus
}
#endif

#endif
