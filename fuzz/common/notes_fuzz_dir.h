// The data directory of a fuzz target on the Notes API: made under TMPDIR
// with a notes.ini naming the server, NOTES_DATA pointed at it and the API
// started on it; removed at exit.
#ifndef FUZZ_COMMON_NOTES_FUZZ_DIR_H
#define FUZZ_COMMON_NOTES_FUZZ_DIR_H

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "notesapi.h"

namespace notesfuzz {

// stem names the directory ("<stem>XXXXXX"); "" where it cannot be made or
// the API does not start on it.
inline std::string makeDataDir(const char* stem) {
  static std::string dir;
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + stem + "XXXXXX";
  if (!mkdtemp(tmpl.data())) return "";
  dir = tmpl;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  FILE* f = fopen((dir + "/notes.ini").c_str(), "w");
  if (!f) return "";
  fputs("[Notes]\nServerName=CN=Fuzz/O=Kivo\n", f);
  fclose(f);
  setenv("NOTES_DATA", dir.c_str(), 1);
  if (NotesInitDataDirectory(dir.c_str()) != NOERROR) return "";
  return dir;
}

}  // namespace notesfuzz

#endif
