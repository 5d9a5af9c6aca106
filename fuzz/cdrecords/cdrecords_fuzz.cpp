// Every reader of rich-text records over one arbitrary item value: the API's
// record walk and text conversions, the product's record header check, the
// script scanner's walk and the attachment-name lookup of block warnings.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kvcdrec.h"
#include "kvrules.h"
#include "kvscript.h"
#include "notes_fuzz_dir.h"

namespace {
DBHANDLE g_db = 0;
std::string g_dir;
ScriptScanContext* g_ctx = nullptr;

bool setup() {
  g_dir = notesfuzz::makeDataDir("kvcdfuzz");
  if (g_dir.empty()) return false;
  if (NSFDbCreate("cd.nsf", DBCLASS_NOTEFILE, FALSE) != NOERROR) return false;
  g_ctx = script_init(nullptr);
  if (!g_ctx) return false;
  strcpy(g_ctx->config->CommandList, "[TOOLSRUNMACRO]");
  strcpy(g_ctx->config->ScriptList, "Shell");
  strcpy(g_ctx->config->ActionOnRichText, "A");
  return NSFDbOpen("cd.nsf", &g_db) == NOERROR;
}

STATUS LNPUBLIC touch(char* rec, WORD, DWORD len, void* sum) {
  for (DWORD i = 0; i < len; ++i) *static_cast<size_t*>(sum) += static_cast<unsigned char>(rec[i]);
  return NOERROR;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size > 65000) return 0;
  // The product's header check never passes a record that does not fit.
  KvCDRec r;
  for (size_t pos = 0; kvCDNext(data, size, pos, &r) == KvCDStep::Record; pos = r.next)
    if (r.next <= pos || pos + r.length > size) __builtin_trap();
  NOTEHANDLE h = 0;
  if (NSFNoteCreate(g_db, &h) != NOERROR) return 0;
  if (NSFItemAppend(h, 0, "Body", 4, TYPE_COMPOSITE, data, static_cast<DWORD>(size)) == NOERROR) {
    BLOCKID item, value;
    WORD type = 0;
    DWORD len = 0;
    if (NSFItemInfo(h, "Body", 4, &item, &type, &value, &len) == NOERROR) {
      size_t sum = 0;
      EnumCompositeBuffer(value, len, touch, &sum);
      DHANDLE t = 0;
      DWORD tl = 0;
      if (ConvertItemToText(value, len, "\n", 80, &t, &tl, TRUE) == NOERROR && t) OSMemFree(t);
      t = 0;
      if (ConvertItemToComposite(value, len, DEFAULT_FONT_ID, "\n", 0, &t, &tl) == NOERROR && t) OSMemFree(t);
      char text[512];
      NSFItemConvertToText(h, "Body", text, sizeof text, ';');
    }
    g_ctx->hNote = h;
    g_ctx->unreadable = 0;
    g_ctx->result->count = 0;
    ScanCompositeBuffer(reinterpret_cast<const char*>(data), static_cast<DWORD>(size), ScanCDHotspotbegin, g_ctx);
    FreeErrRec(g_ctx);
    char name[256];
    GetExternalFileName(h, "ATT1", name, sizeof name);
  }
  NSFNoteClose(h);
  return 0;
}
