/*
 * Looks up file types in a fixed table whose row index is the type id. The lookups go by name or
 * by type and subtype, ignoring case in names, and isTextFile also consults the global skip lists
 * and g_bUseInclude.
 */
#include "fx/fx_filetype.h"

#include <cstring>

tagFxSFileList* pGlobalSkippedAsciiFileList = nullptr;
tagFxSFileList* pGlobalSkippedAsciiFileListEx = nullptr;
bool g_bUseInclude = false;

namespace {
const tagFxFileTypeRow kTable[] = {
#include "fx_filetypes.inc"
};
static_assert(sizeof kTable / sizeof kTable[0] == CFileTypeInfo::kRows, "the file-type table has 86 rows");

bool inList(const tagFxSFileList* list, const char* name) {
  for (const cString& n : list->vecNames)
    if (fx_stricmp(n.c_str(), name) == 0) return true;
  return false;
}

bool listUsed(const tagFxSFileList* list) { return list && !list->vecNames.empty(); }
}  // namespace

const tagFxFileTypeRow* CFileTypeInfo::row(int id) { return id >= 0 && id < kRows ? &kTable[id] : nullptr; }

int CFileTypeInfo::getFileTypeId(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < kRows; ++i)
    if (fx_stricmp(kTable[i].name, name) == 0) return i;
  return -1;
}

const char* CFileTypeInfo::getFileTypeDescript(int id) {
  const tagFxFileTypeRow* r = row(id);
  return r ? r->description : "unknown type";
}

// An exact pair wins; otherwise the first row of that type with subtype -1 is taken. The last row
// is left out of the search and serves as the answer when nothing fits.
int CFileTypeInfo::getTrueFileTypeId(int qoreType, int qoreSubType) {
  int typeOnly = -1;
  for (int i = 0; i < kRows - 1; ++i) {
    if (kTable[i].qoreType != qoreType) continue;
    if (kTable[i].qoreSubType == qoreSubType) return i;
    if (kTable[i].qoreSubType == -1 && typeOnly < 0) typeOnly = i;
  }
  return typeOnly >= 0 ? typeOnly : kRows - 1;
}

int CFileTypeInfo::getVecSubFormatByQoreID(std::vector<cString>& names, int qoreType) {
  names.clear();
  for (const tagFxFileTypeRow& r : kTable)
    if (r.qoreType == qoreType) names.emplace_back(r.name);
  return int(names.size());
}

// A name can stand in several rows, and all their types are collected, whereas getFileTypeId stops
// at the first.
int CFileTypeInfo::getVecQoreIdBySubFormat(std::vector<int>& ids, const char* name) {
  ids.clear();
  if (!name) return 0;
  for (const tagFxFileTypeRow& r : kTable)
    if (fx_stricmp(r.name, name) == 0) ids.push_back(r.qoreType);
  return int(ids.size());
}

// An unknown id or one of the two type values tested first is judged by name alone; other rows
// answer with hasText.
bool CFileTypeInfo::isTextFile(int id, const char* name) {
  const char* n = name ? name : "";
  const tagFxFileTypeRow* r = row(id);
  if (!r || r->qoreType == 5 || r->qoreType == -1) {
    for (const char* t : {"txt", "html", "htm", "log", "ini"})
      if (fx_stricmp(n, t) == 0) return true;
    return false;
  }
  if (r->qoreType == 18 && (listUsed(pGlobalSkippedAsciiFileList) || listUsed(pGlobalSkippedAsciiFileListEx))) {
    // In include mode only names on the Ex list count as text, and "log)" is looked up as "log".
    // Otherwise the plain list names the types to leave out.
    if (g_bUseInclude) {
      cString bare(n);
      if (bare.length() && bare[bare.length() - 1] == ')') bare.erase(bare.length() - 1, 1);
      return pGlobalSkippedAsciiFileListEx && inList(pGlobalSkippedAsciiFileListEx, bare.c_str());
    }
    if (pGlobalSkippedAsciiFileList && inList(pGlobalSkippedAsciiFileList, n)) return false;
  }
  return r->hasText;
}
