// Neutral bodies of routines whose modules are not in the library yet.
// Each says so in the debug log and claims no work it did not do.
#include "kvmailpending.h"

#include "kvdebug.h"

// 20: the file was not handled as a MIME mail, so the caller scans it as it is.
int32_t MimeScanner(NOTEHANDLE, const char*, int32_t*, KonfigFelder*, EventLinkRecord*, int32_t*, int32_t*, WORD*,
                    int32_t*, int32_t*, char*, char*, int32_t, WORD*, int32_t, int32_t) {
  Debug_log("MimeScanner: MIME scanning not available, skipped");
  return 20;
}

int32_t createnotify(NOTEHANDLE, int32_t, int32_t, EventLinkRecord*, NotifyRecord*) {
  Debug_log("createnotify: notifications not available, skipped");
  return 0;
}

