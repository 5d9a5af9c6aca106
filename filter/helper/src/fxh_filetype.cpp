// The helper library's single-row lookups of the engine's file-type table.
#include "fx/fx_filetype.h"

const char* CFileTypeInfo::getVecSubFormatByQoreID(int qoreType, int qoreSubType) {
  for (int i = 0; i < kRows; ++i) {
    const tagFxFileTypeRow* r = row(i);
    if (r->qoreType == qoreType && r->qoreSubType == qoreSubType) return r->name;
  }
  return nullptr;
}

bool CFileTypeInfo::getVecQoreIdBySubFormat(int& qoreType, int& qoreSubType, const char* name) {
  if (!name) return false;
  for (int i = 0; i < kRows; ++i) {
    const tagFxFileTypeRow* r = row(i);
    if (fx_stricmp(r->name, name) == 0) {
      qoreType = r->qoreType;
      qoreSubType = r->qoreSubType;
      return true;
    }
  }
  return false;
}
