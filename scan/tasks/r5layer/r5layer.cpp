// Opens a note for the scanners with its MIME parts kept raw, so the body
// walk sees native MIME as it was stored.
#include <cstring>

#include "kvconsole.h"
#include "notesapi.h"

extern "C" __attribute__((visibility("default"))) STATUS MainEntryPoint(NoteOpenRecord* rec) {
  if (!rec) return ERR_BAD_PARAM;
  rec->hNote = 0;
  rec->nativeMime = 0;
  NOTEHANDLE h = 0;
  STATUS s;
  if (rec->noteId == 0) {
    if (!rec->pUnid) return ERR_BAD_PARAM;
    // Looked up and read in one call, rather than its id first.
    s = NSFNoteOpenByUNIDExtended(rec->hDb, rec->pUnid, OPEN_RAW_MIME, &h);
    if (s == NOERROR) NSFNoteGetInfo(h, _NOTE_ID, &rec->noteId);
  } else {
    s = NSFNoteOpenExt(rec->hDb, rec->noteId, OPEN_RAW_MIME, &h);
  }
  if (s != NOERROR) return s;
  rec->hNote = h;
  rec->nativeMime = NSFItemIsPresent(h, "$NoteHasNativeMIME", 18) ? 1 : 0;
  return NOERROR;
}
