/* Routines of the MIME-scanner and notification modules that the mail pipeline calls. Until those modules are in the
 * library, kvmailpending.cpp gives each a neutral body that claims nothing
 * (no MIME handled, no mail sent); a module that brings its
 * own definition removes that body. */
#ifndef KVMAILPENDING_H
#define KVMAILPENDING_H

#include <stdint.h>

#include "kvconfig.h"
#include "kvmailsvc.h"
#include "kvrules.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record handed to createnotify. */
typedef struct {
  KonfigFelder* rec;
  int32_t allClean;
  int32_t count;
  char sender[1024];
  void* items; /* FoundItem entries or a VirusArrEntry list */
} NotifyRecord;

int32_t MimeScanner(NOTEHANDLE hNote, const char* path, int32_t* found, KonfigFelder* rec, EventLinkRecord* link,
                    int32_t* counter, int32_t* engineReported, WORD* picture, int32_t* blockState,
                    int32_t* mailFlag, char* blockCode, char* ruleActionCode, int32_t attachmentFlag,
                    WORD* filterAction, int32_t engineArg, int32_t depth);
int32_t createnotify(NOTEHANDLE hNote, int32_t count, int32_t blocked, EventLinkRecord* link, NotifyRecord* record);

#ifdef __cplusplus
}
#endif

#endif
