/* Message texts of the product, by number, from kvmsg.nsf. */
#ifndef KVMSG_H
#define KVMSG_H

#include <stdint.h>

#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_MSG_ENTRIES 300
#define KV_MSG_TEXT 260

typedef struct {
  int32_t number;
  char text[KV_MSG_TEXT];
} KvMsgEntry;

extern KvMsgEntry FileErrorMsgArray[KV_MSG_ENTRIES];
extern int32_t NumberOfAllLines;
extern int32_t NeuStart;
extern char warningfilename[256];
extern char appPath[256];

/* The LMBCS text of the number, or the number as text (one shared buffer). */
const char* ReadErrorString(int32_t number);
STATUS FirstTimeReadErrorStrings(void);
STATUS LNPUBLIC readmessage(void* ctx, SEARCH_MATCH* match, void* summary);
/* Forgets the loaded table so that the next lookup reads the database again (tests). */
void kvResetErrorStrings(void);

#ifdef __cplusplus
}
#endif

#endif
