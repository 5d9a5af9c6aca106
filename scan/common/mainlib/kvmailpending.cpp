// Neutral bodies of routines whose modules are not in the library yet.
// Each says so in the debug log and claims no work it did not do.
// (MimeScanner and createnotify now come from kvmimescan.cpp and kvnotify.cpp.)
#include "kvmailpending.h"
