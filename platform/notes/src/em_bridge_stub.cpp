// No extension manager linked in: the hooks do nothing.
#include "em_bridge.h"

extern "C" {
void notes_em_note_update(int, DBHANDLE, NOTEHANDLE, WORD, STATUS*) {}
void notes_em_process_init(void) {}
}
