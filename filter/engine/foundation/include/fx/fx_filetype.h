// True file types: the 86-row table (engine type and sub-type, type code,
// name, has-text flag, description), its lookups, the plain-text test, and
// the engine's file-name lists read by that test.
#ifndef FX_FILETYPE_H
#define FX_FILETYPE_H

#include <cstdint>
#include <vector>

#include "fx/fx_string.h"

struct tagFxFileTypeRow {
  int16_t qoreType;
  int16_t qoreSubType;  // -1 when the type has no sub-types
  int16_t typeCode;     // 0 other, 1 archive, 2 office, 3 executable, 4 image, 5 text, 6 media
  const char* name;
  bool hasText;
  const char* description;
};

// Skip list and include list of plain-text member names ([fx_core] of the engine INI file).
struct tagFxSFileList {
  bool bEnabled = false;
  int nReserved = 256;
  std::vector<cString> vecNames;
};

extern tagFxSFileList* pGlobalSkippedAsciiFileList;
extern tagFxSFileList* pGlobalSkippedAsciiFileListEx;
extern bool g_bUseInclude;

class CFileTypeInfo {
 public:
  static constexpr int kRows = 86;
  static const tagFxFileTypeRow* row(int id);  // null out of range
  // The id (row index) of the row named so, ignoring case; -1 when none.
  static int getFileTypeId(const char* name);
  // The row's description, "unknown type" for an id not in the table.
  static const char* getFileTypeDescript(int id);
  // An engine pair's row, else its type's row without sub-type, else the "?" row.
  static int getTrueFileTypeId(int qoreType, int qoreSubType);
  static int getVecSubFormatByQoreID(std::vector<cString>& names, int qoreType);
  static int getVecQoreIdBySubFormat(std::vector<int>& ids, const char* name);
  // Single-row forms, defined in the helper library only: the name of the
  // row with that type and sub-type (null when none); the first row named so
  // (any case), false and the outputs untouched when none.
  static const char* getVecSubFormatByQoreID(int qoreType, int qoreSubType);
  static bool getVecQoreIdBySubFormat(int& qoreType, int& qoreSubType, const char* name);
  // Whether a member of that row (named name, e.g. its extension) is plain text.
  static bool isTextFile(int id, const char* name);
};

#endif
