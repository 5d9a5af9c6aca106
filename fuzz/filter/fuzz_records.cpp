// Settings text into a tree, then every folder of it read by every kind of
// setting record and checked.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fx/fx_ini.h"
#include "fx_filter_setting.h"
#include "fx_setting.h"

namespace {

// Turns the input into a settings tree and loads each folder it reaches as sixteen kinds of
// record. The entry point builds and frees the tree, visit walks it, and readAs makes a fresh
// record, fills it from the folder and runs its check. The check's result is ignored, so only a
// crash or a sanitizer report counts as a finding.
template <typename R>
void readAs(tagFxSFolder& f) {
  std::unique_ptr<R> r(new R);
  *r + f;
  r->IsWellFormed();
}

void visit(tagFxSFolder* folder, int depth) {
  // The top folder has depth 0, so levels 0 to 64 are read and deeper nesting is cut off, which
  // bounds the recursion.
  if (!folder || depth > 64) return;
  readAs<CBasicInfo>(*folder);
  readAs<CAnnotation>(*folder);
  readAs<CSizeThreshold>(*folder);
  readAs<CVecSz>(*folder);
  readAs<CMapSz>(*folder);
  readAs<CDataTypeConfig>(*folder);
  readAs<CExpression>(*folder);
  readAs<CVecExp>(*folder);
  readAs<CScanPart>(*folder);
  readAs<CLexAnalysis>(*folder);
  readAs<CContentFilterInfo>(*folder);
  readAs<CAttachFilterInfo>(*folder);
  readAs<CStandardFilterInfo>(*folder);
  readAs<CSizeFilterInfo>(*folder);
  readAs<CDMgrInfo>(*folder);
  readAs<CSpamFilterInfo>(*folder);
  // Child slots come in blocks chained by next, and the first null slot ends a block. Only the
  // head block is given to readAs.
  for (tagFxSFolder* f = folder; f; f = f->next)
    for (int i = 0; i < FX_FOLDER_SLOTS && f->child[i]; ++i)
      if (f->child[i]->kind == FX_NODE_FOLDER) visit(reinterpret_cast<tagFxSFolder*>(f->child[i]), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CFxIni ini(reinterpret_cast<const char*>(data), size);
  tagFxSRoot* root = fxCreateARoot();
  c_ini_2_reg::fill(root, ini);
  visit(root->top, 0);
  fxDeleteARoot(root);
  return 0;
}
