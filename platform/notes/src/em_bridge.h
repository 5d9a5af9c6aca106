// Hooks that the extension manager of the server runtime provides.
#pragma once

#include "notes_types.h"

extern "C" {
// Raised by every NSFNoteUpdate: stage 0 before the write (a non-zero
// *status stops the update and is returned), stage 1 after it.
void notes_em_note_update(int stage, DBHANDLE hDB, NOTEHANDLE hNote, WORD flags, STATUS* status);
// Raised once by NotesInit/NotesInitExtended after the data directory is known.
void notes_em_process_init(void);
}
