// First byte: 0 the rest is "text\npattern" for the matcher; 1 the rest is
// the value of a MIME part item, 2 of a rich-text item, searched for the
// user-visible name of the attachment object "ATT1".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kvrules.h"
#include "notes_fuzz_dir.h"

namespace {
DBHANDLE g_db = 0;
std::string g_dir;

bool setup() {
  g_dir = notesfuzz::makeDataDir("kvrulesfuzz");
  if (g_dir.empty()) return false;
  if (NSFDbCreate("fuzz.nsf", DBCLASS_NOTEFILE, FALSE) != NOERROR) return false;
  return NSFDbOpen("fuzz.nsf", &g_db) == NOERROR;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > 60000) return 0;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  if (data[0] == 0) {
    std::string s(rest, n);
    size_t nl = s.find('\n');
    std::string text = s.substr(0, nl), pattern = nl == std::string::npos ? "" : s.substr(nl + 1);
    match(text.c_str(), pattern.c_str());
    return 0;
  }
  NOTEHANDLE h = 0;
  if (NSFNoteCreate(g_db, &h) != NOERROR) return 0;
  WORD type = data[0] == 1 ? TYPE_MIME_PART : TYPE_COMPOSITE;
  if (NSFItemAppend(h, 0, "Body", 4, type, rest, static_cast<DWORD>(n)) == NOERROR) {
    char out[256];
    GetExternalFileName(h, "ATT1", out, sizeof out);
  }
  NSFNoteClose(h);
  return 0;
}
