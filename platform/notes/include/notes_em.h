/* Extension manager: callbacks around API calls in every process. */
#ifndef NOTES_EM_H
#define NOTES_EM_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

typedef WORD EID;
typedef DWORD HEMREGISTRATION;

/* Notifications. */
#define EM_NSFNOTEUPDATE 17

/* EMRegister flags and the stage of a record. */
#define EM_REG_BEFORE 0x0001
#define EM_REG_AFTER 0x0002
#define EM_BEFORE EM_REG_BEFORE
#define EM_AFTER EM_REG_AFTER

/* A before-handler answers ERR_EM_CONTINUE to let the call go on; any other
   status (NOERROR too) ends the call with that status, undone.  After-
   handlers' answers are ignored. */
#define ERR_EM_CONTINUE 1160
#define ERR_EM_BAD_ID 1161
#define ERR_EM_TOO_MANY 1162
#define ERR_EM_NOT_REGISTERED 1163

/* The arguments of the call.  EM_NSFNOTEUPDATE: NOTEHANDLE hNote, WORD
   UpdateFlags, DBHANDLE hDb.  Read them in order with VARARG_GET. */
typedef struct {
  DWORD count;
  DWORD next;
  uint64_t slot[8];
} EMARGS;
typedef EMARGS* VARARG_PTR;
#define VARARG_GET(ap, type) ((type)((ap)->slot[(ap)->next < (ap)->count ? (ap)->next++ : 7]))

typedef struct {
  EID EId;
  DWORD NotificationType; /* EM_BEFORE or EM_AFTER */
  STATUS Status;          /* after: the call's status */
  VARARG_PTR Ap;
} EMRECORD;

typedef STATUS (*EMHANDLER)(EMRECORD* pExRecord);

/* While a handler runs, handlers registered with its RecursionID are not
   called again on the same thread (a handler may update notes itself). */
NOTESAPI STATUS EMCreateRecursionID(WORD* retRecursionID);
NOTESAPI STATUS EMRegister(EID EmID, DWORD Flags, EMHANDLER Proc, WORD RecursionID,
                           HEMREGISTRATION* rethRegistration);
NOTESAPI STATUS EMDeregister(HEMREGISTRATION hRegistration);

NOTES_EXTERN_C_END

#endif
