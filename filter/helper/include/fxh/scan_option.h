// Scan options (policies): a settings tree holding one folder per filter,
// the filters' identifiers, names and positions, and the policy's text form
// (size field, name line, filter lines, the tree as ini text).
#ifndef FXH_SCAN_OPTION_H
#define FXH_SCAN_OPTION_H

#include <cstdint>
#include <list>
#include <map>

#include "fxh/filter_option.h"

// A handle of the helper interface: kind 1 a scan option, 2 a filter option.
struct tagFxData {
  uint32_t kind;
  void* object;
};
enum { FXH_DATA_SCAN_OPTION = 1, FXH_DATA_FILTER_OPTION = 2 };

// Places a filter folder into the root's top folder ("Filtrix", made when
// missing) or its continuation folders; 1 placed, 0 not.
int addFilterFolder2Root(tagFxSRoot* root, tagFxSFolder* folder);

class CScanOption {
 public:
  static const char* const m_szNameSep;
  static const char* const m_szFilterInfoSep;
  static const char* const m_szHeader;

  explicit CScanOption(bool imported);
  ~CScanOption();
  CScanOption(const CScanOption&) = delete;
  CScanOption& operator=(const CScanOption&) = delete;

  void SetScanOptionName(const char* name, const char* charset);
  const tagFxNameInfo& GetScanOptionName() const { return m_nameInfo; }
  cString GetScanOptionUtf8Name() const;
  // Takes the handle over. The same filter again: true, nothing changes.
  // Another filter with an identifier already present: CFxError 0x1305.
  bool AddFilter(tagFxData* handle);
  const std::map<tagFxUuidStruc, tagFxNameInfo>& GetMapFilterName() const { return m_mapFilterName; }
  // A new array (delete[]) of the identifiers in index order; the count.
  int GetUuidArray(tagFxUuidStruc** ids) const;
  tagFxData* GetFilterByIndex(uint32_t index);
  cString GetFilterUtf8NameByIndex(uint32_t index, uint32_t* kind) const;
  bool GetMapUuidSFolder();
  // A new text (delete[]), or null before any filter was added. CFxError
  // 0x17, 0x18, 5, or 0x1305 for a tree the text form cannot carry.
  char* GenScanOptionString() const;
  bool ImportScanOptionString(const char* text);
  bool DumpScanOptionString(const char* file) const;
  uint32_t CalcuateSize4FilterInfo() const;
  size_t GetFilterCount() const { return m_mapUuidSFolder.size(); }
  tagFxSRoot* GetSettingRoot() const { return m_pRoot; }

  static tagFxSRoot* ComposeSettingInfoPlus(const char* const* spamLists, int count);
  static void DeleteSettingInfoPlus(tagFxSRoot* root);

 private:
  // The ini text of the tree, through a private temporary file.
  cString treeText() const;
  cString filterInfoText() const;

  tagFxSRoot* m_pRoot;
  tagFxNameInfo m_nameInfo;
  std::map<tagFxUuidStruc, tagFxNameInfo> m_mapFilterName;
  std::map<uint32_t, tagFxUuidStruc> m_mapIndex;
  std::map<tagFxUuidStruc, tagFxSFolder*> m_mapUuidSFolder;
  std::list<tagFxData*> m_listHandles;
};

#endif
