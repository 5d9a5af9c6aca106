/* MIME mail scanning, embedded OLE objects and notification mails. */
#ifndef KVMIMESCAN_H
#define KVMIMESCAN_H

#include <stdint.h>

#include "kvconfig.h"
#include "kvmailsvc.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scans the mail file at path; see the result and out-arguments in the
 * pipeline's stage of native MIME bodies. */
int32_t MimeScanner(NOTEHANDLE hNote, const char* path, int32_t* found, KonfigFelder* rec, EventLinkRecord* link,
                    int32_t* counter, int32_t* engineReported, WORD* picture, int32_t* blockState,
                    int32_t* mailFlag, char* blockCode, char* ruleActionCode, int32_t attachmentFlag,
                    WORD* filterAction, int32_t engineArg, int32_t depth);

#ifdef __cplusplus
}
#endif

#endif
