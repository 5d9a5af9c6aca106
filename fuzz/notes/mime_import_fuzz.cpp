// Stores arbitrary bytes as a native MIME note and writes it back out.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "notesapi.h"

namespace {

DBHANDLE g_db = 0;
std::string g_dir;

void removeScratch() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

DBHANDLE database() {
  if (g_db) return g_db;
  std::string tmpl = (std::filesystem::temp_directory_path() / "notes-fuzz-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) abort();
  g_dir = tmpl;
  atexit(removeScratch);
  NotesInitDataDirectory(tmpl.c_str());
  if (NSFDbCreate("fuzz.nsf", DBCLASS_NOTEFILE, TRUE) || NSFDbOpen("fuzz.nsf", &g_db)) abort();
  return g_db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 22)) return 0;
  NOTEHANDLE n;
  if (NSFNoteCreate(database(), &n)) return 0;
  STATUS s = NotesSimMimeToNote(n, reinterpret_cast<const char*>(data), static_cast<DWORD>(size), nullptr, nullptr, 0);
  if (!s) {
    DHANDLE out;
    DWORD len;
    if (!NotesSimExportMime(n, &out, &len)) {
      // Whatever was stored comes back as the same text, line ends aside.
      std::string in;
      for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) in += '\r';
        in += static_cast<char>(data[i]);
      }
      std::string got(static_cast<const char*>(OSLockObject(out)), len);
      OSUnlockObject(out);
      OSMemFree(out);
      // Bodies moved into objects are kept as they came: the text comes back exactly.
      if (got != in) abort();
    }
  }
  NSFNoteClose(n);
  return 0;
}
