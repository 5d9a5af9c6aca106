/* The mail API: messages made in a mail file or the router mailbox. */
#ifndef NOTES_MAIL_H
#define NOTES_MAIL_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

#define MAXDOMAINNAME 31

#define ERR_NO_DOMAIN_NAME 1175
#define ERR_MAIL_BAD_ITEM_CODE 1176

/* Header item numbers. */
#define MAIL_SENDTO_ITEM_NUM 0
#define MAIL_COPYTO_ITEM_NUM 1
#define MAIL_FROM_ITEM_NUM 2
#define MAIL_SUBJECT_ITEM_NUM 3
#define MAIL_COMPOSEDDATE_ITEM_NUM 4 /* TIMEDATE values */
#define MAIL_POSTEDDATE_ITEM_NUM 5
#define MAIL_BODY_ITEM_NUM 6
#define MAIL_INTENDEDRECIPIENT_ITEM_NUM 7
#define MAIL_FAILUREREASON_ITEM_NUM 8
#define MAIL_RECIPIENTS_ITEM_NUM 9
#define MAIL_ROUTINGSTATE_ITEM_NUM 10
#define MAIL_FORM_ITEM_NUM 11
#define MAIL_SAVED_FORM_ITEM_NUM 12
#define MAIL_BLINDCOPYTO_ITEM_NUM 13
#define MAIL_DELIVERYPRIORITY_ITEM_NUM 14
#define MAIL_DELIVERYREPORT_ITEM_NUM 15
#define MAIL_DELIVEREDDATE_ITEM_NUM 16
#define MAIL_DELIVERYDATE_ITEM_NUM 17
#define MAIL_CATEGORIES_ITEM_NUM 18
#define MAIL_FROMDOMAIN_ITEM_NUM 19
#define MAIL_SENDTODOMAIN_ITEM_NUM 20
#define MAIL_RECIPIENTSDOMAIN_ITEM_NUM 21
#define MAIL_PRINCIPAL_ITEM_NUM 22
#define MAIL_RETURNRECEIPT_ITEM_NUM 23

/* Opens a mail file by path ("server!!path" for the local server too); a
   null or empty name opens the router mailbox. */
NOTESAPI STATUS MailOpenMessageFile(const char* FileName, DBHANDLE* rethFile);
NOTESAPI STATUS MailCloseMessageFile(DBHANDLE hFile);
NOTESAPI STATUS MailCreateMessage(DBHANDLE hFile, NOTEHANDLE* rethMsg);
/* Sets a header item (text, or a TIMEDATE for the date items), replacing
   one of the same name. */
NOTESAPI STATUS MailAddHeaderItem(NOTEHANDLE hMsg, WORD ItemCode, const char* Value, WORD ValueLength);
/* hValue holds a value with its type word in front (a ListAllocate list
   made with the data-type prefix); the handle stays the caller's. */
NOTESAPI STATUS MailAddHeaderItemByHandle(NOTEHANDLE hMsg, WORD ItemCode, DHANDLE hValue, WORD ValueLength,
                                          WORD ItemFlags);
/* Sets Recipients from a list with the data-type prefix; on success the
   handle belongs to the message (it is freed here). */
NOTESAPI STATUS MailAddRecipientsItem(NOTEHANDLE hMsg, DHANDLE hRecipientsItem, WORD RecipientsLength);
/* Deposits the message in the router mailbox: saved there when it was made
   there, copied there otherwise. */
NOTESAPI STATUS MailTransferMessageLocal(NOTEHANDLE hMsg);
NOTESAPI STATUS MailCloseMessage(NOTEHANDLE hMsg);
/* The header item as text (lists joined with ", "); FALSE when missing. */
NOTESAPI BOOL MailGetMessageItem(NOTEHANDLE hMsg, WORD ItemCode, char* retString, WORD StringSize,
                                 WORD* retStringLength);
/* notes.ini Domain; the buffer holds MAXDOMAINNAME + 1 bytes. */
NOTESAPI STATUS MailGetDomainName(char* retDomainName);
/* The canonical full name of the directory user that Address names. */
NOTESAPI STATUS MailLookupAddress(const char* Address, char* retFullName, WORD FullNameSize);

NOTES_EXTERN_C_END

#endif
