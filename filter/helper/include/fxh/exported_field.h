// The header fields handed with a message part to the engine's scan calls:
// blocks of ten fields, each with its value and its parameter list, built
// from tab-joined name/value texts.
#ifndef FXH_EXPORTED_FIELD_H
#define FXH_EXPORTED_FIELD_H

#include <utility>
#include <vector>

#include "fx/fx_string.h"
#include "fx/fx_tree.h"

class CExportedField {
 public:
  static const char* const m_szNameValueSep;

  // A new empty list, null when memory ran out.
  static tagFxSStr2PairLink* AllocExportedField();
  // field: name TAB value; params: name TAB value TAB name TAB value ...
  // true when added or when there was nothing to add; false when memory ran out.
  static bool AddHeaderField(tagFxSStr2PairLink* list, const char* field, const char* params);
  static void FreeExportedField(tagFxSStr2PairLink* list);
  static void ParseNameValue(const char* text, std::vector<std::pair<cString, cString>>& pairs);
};

#endif
