// Setting extraction: a policy's settings tree into its filter records, and
// from a record list the separator and field numbering, the keyword hash,
// the result cells of a part and the standard-filter criteria.
#ifndef FX_EXTRACTOR_H
#define FX_EXTRACTOR_H

#include <map>
#include <vector>

#include "fx_filter_base.h"

// The records of one policy or rule database (owned) with their index maps.
struct InfoIdMapPair {
  InfoIdMapPair() = default;
  ~InfoIdMapPair();
  InfoIdMapPair(const InfoIdMapPair&) = delete;
  InfoIdMapPair& operator=(const InfoIdMapPair&) = delete;

  std::vector<CSettingBase*> first;
  FxIdMapPair second;
};

// A record list with the keyword hash built from it; the hash's leaves live
// in the records' expression trees, so it goes first.
struct FxRuleTables {
  InfoIdMapPair pair;
  CKeywordHash hash;
};

class CSettingExtractor {
 public:
  explicit CSettingExtractor(bool withoutSpamFilter);
  ~CSettingExtractor() = default;
  CSettingExtractor(const CSettingExtractor&) = delete;
  CSettingExtractor& operator=(const CSettingExtractor&) = delete;

  static int ConvertSettingId2FilterId(uint32_t settingType);
  bool GetFilterAttr(tagFxSFolder& folder, uint32_t& filterType, tagFxUuidStruc& uuid);
  CSettingBase* ExtractSetting(tagFxUReg& node);
  bool GetSettingList(tagFxSRoot* root, std::vector<CSettingBase*>& list);
  static void DeleteSettingVect(std::vector<CSettingBase*>& list);
  bool GetIdMapPair(const std::vector<CSettingBase*>& list, FxIdMapPair& maps);
  bool MakeHashTable(const InfoIdMapPair& bundle, CKeywordHash& hash);
  bool GenLexResultMap(const std::vector<CSettingBase*>& list, CLexResultMap& map, uint32_t part);
  bool AddCriteria2Map(const std::vector<CSettingBase*>& list, FxCriteriaMap& criteria);

 private:
  // The factory of the record's kind; traces and throws 0x1305 when none.
  CExtractBase& factoryOf(const CSettingBase* record);

  CExContentFilter m_content;
  CExAttachFilter m_attach;
  CExStandardFilter m_standard;
  CExSizeFilter m_size;
  CExDMgrInfo m_dmgr;
  CExSpamFilter m_spam;
  std::map<int, CExtractBase*> m_factories;
};

#endif
