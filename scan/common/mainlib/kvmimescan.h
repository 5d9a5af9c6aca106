/* MIME mail scanning, embedded OLE objects and notification mails. */
#ifndef KVMIMESCAN_H
#define KVMIMESCAN_H

#include <stddef.h>
#include <stdint.h>

#include "kvconfig.h"
#include "kvmailsvc.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scans the mail file at path; see the result and out-arguments in the
 * pipeline's stage of native MIME bodies. mailFlag: 1 a rule blocks the
 * mail, 2 the mail cannot be written anew (it is blocked as not cleaned),
 * 3 the mail is encrypted. */
int32_t MimeScanner(NOTEHANDLE hNote, const char* path, int32_t* found, KonfigFelder* rec, EventLinkRecord* link,
                    int32_t* counter, int32_t* engineReported, WORD* picture, int32_t* blockState,
                    int32_t* mailFlag, char* blockCode, char* ruleActionCode, int32_t attachmentFlag,
                    WORD* filterAction, int32_t engineArg, int32_t depth);

/* Embedded OLE objects. KC_finde_ole: 0 nothing handled, 1 handled, 2 handled
 * and the last infected object held only a strippable macro. strip_ole:
 * minus the number of objects removed; their entries fill firstFree. */
int32_t KC_finde_ole(NOTEHANDLE hNote, KonfigFelder* rec, int32_t* notScanned, char* blockCode);
/* Set by KC_finde_ole in the mail task when an object's action blocks the
 * whole mail (reset by each call). */
extern int32_t kvOleBlocksMail;
/* Set by KC_finde_ole in the mail task when an object item of the note could
 * not be reached: its object was not scanned (reset by each call). */
extern int32_t kvOleItemsUnread;
/* Set by KC_finde_ole in the document scans when an object could not be
 * acted on or the note not saved: the document is not done. */
extern STATUS kvOleNotDone;
int32_t strip_ole(NOTEHANDLE hNote, KonfigFelder* rec, void* firstFree);
int create_complete_file(const char* storage, const char* output, int object, KonfigFelder* rec);
void wieder_anhaengen(NOTEHANDLE hNote, int repaired, KonfigFelder* rec);
STATUS myNSFNoteDeleteOLE2Object(NOTEHANDLE hNote, const char* storage, WORD unused1, WORD passOn, WORD unused2,
                                 KonfigFelder* rec);
void free_oleinfo(void);
/* The extracted file of the note's attachment `name` (LMBCS) when it belongs
 * to no OLE object: 1 with its path, 0 when there is none (an object's stream
 * is not scanned again), -1 when KC_finde_ole left no attachment table. */
int32_t kvOleAttachmentFile(const char* name, char* path, size_t size);
/* The engine group of the object whose stream the attachment `name` is, when
 * that object could not be judged whole (its streams went to the attachment
 * scan); 0 otherwise. */
int32_t kvOleUnjudgedGroup(const char* name);

#ifdef __cplusplus
}

#include <string>

/* The whole MIME text of a native MIME note as the server hands it out: every
 * MIME part of its Body items in order, the bodies kept in $File objects read
 * from them (temporary files numbered from *counter on). False when a part
 * cannot be read or a $File object belongs to no part; with others, such
 * objects are left out and *others tells of them; with damaged, parts that
 * cannot be read are left out and *damaged tells of them. */
bool kvExportMimeText(NOTEHANDLE hNote, KonfigFelder* rec, int32_t* counter, std::string* out,
                      bool* others = nullptr, bool* damaged = nullptr);
/* Whether the $File item is the object of one of the note's MIME parts. */
bool kvIsMimePartObject(NOTEHANDLE hNote, BLOCKID item);
/* A rewritten MIME text stored as the note's Body, the $File objects of the
 * old parts taken out; false when the note could not be changed whole. */
bool kvWriteBackMimeText(NOTEHANDLE hNote, const std::string& text);
/* A temporary file's whole content; false when it could not be read or
 * written whole. */
bool kvReadWholeFile(const char* path, std::string* out);
bool kvWriteWholeFile(const char* path, const std::string& text);
#endif

#endif
