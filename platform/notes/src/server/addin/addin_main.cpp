// main of an add-in program: initialise the API, run AddInMain, clean up.
#include "notes_addin.h"
#include "notes_os.h"

int main(int argc, char** argv) {
  STATUS s = NotesInitExtended(argc, argv);
  if (s != NOERROR) {
    AddInLogMessageText("%s: unable to initialise the API", s, argc > 0 ? argv[0] : "addin");
    return 1;
  }
  AddInTaskStart(argc > 0 ? argv[0] : "addin");
  s = AddInMain(nullptr, argc, argv);
  AddInTaskEnd();
  NotesTerm();
  return s == NOERROR ? 0 : 1;
}
