// The script scanner's walk over the records of a rich-text value: record,
// hotspot and label lengths come from the note and must not be trusted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptScanContext* ctx = [] {
    ScriptScanContext* c = script_init(nullptr);
    std::strcpy(c->config->CommandList, "[TOOLSRUNMACRO]");
    std::strcpy(c->config->FormulaList, "MAILSEND");
    std::strcpy(c->config->URLList, "EVIL");
    std::strcpy(c->config->ScriptList, "Shell; Kill");
    return c;
  }();
  // A copy of exactly the input's size, so that reads past it are caught.
  std::vector<char> buf(data, data + size);
  ctx->result->count = 0;
  ctx->result->labelWanted = 1;
  ctx->richKeywords[0] = ctx->formKeywords[0] = 0;
  ctx->richLabels[0] = ctx->formLabels[0] = 0;
  ctx->currentArea = KV_SCRIPT_AREA_RICH;
  ScanCompositeBuffer(buf.data(), static_cast<DWORD>(buf.size()), ScanCDHotspotbegin, ctx);
  // The same bytes as one record handed to the stored-form routine.
  if (size >= 2) {
    WORD sig = static_cast<WORD>(data[0] | (data[1] << 8));
    ScanCDHotspotbegin(buf.data(), sig, static_cast<DWORD>(size), ctx);
    ScanAutolaunch(buf.data(), sig, static_cast<DWORD>(size), ctx);
  }
  FreeErrRec(ctx);
  return 0;
}
