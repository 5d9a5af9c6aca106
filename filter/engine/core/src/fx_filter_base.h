// The filter framework: the keyword result tables a message part fills, the
// extractors that compile a filter folder into its record, keyword hash
// entries and result cells, and the filter objects that record keyword hits.
#ifndef FX_FILTER_BASE_H
#define FX_FILTER_BASE_H

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "fx_filter_setting.h"
#include "fx_setting.h"
#include "fx/fx_exptree.h"
#include "fx/fx_keyword.h"
#include "fx/fx_string.h"
#include "fx/fx_tree.h"

enum tagFxScanPartId : uint32_t { FX_PART_HEADER = 0, FX_PART_BODY = 1 };
enum tagFxResultNeed : uint32_t { FX_NEED_HEADER = 0, FX_NEED_BODY = 1, FX_NEED_BOTH = 2 };
enum tagLexicalType : uint32_t { FX_LEX_CONTENT = 0, FX_LEX_SUBJECT = 1, FX_LEX_ATTACH = 2 };
enum tagFxResultTarget : uint32_t { FX_TARGET_POLICY = 0, FX_TARGET_SPAMDB = 1, FX_TARGET_IMPORT = 3 };

// Occurrence vectors indexed [setting][lexical type][expression].
class CLexResultMap {
 public:
  CLexResultMap() = default;
  CLexResultMap(const CLexResultMap&) = delete;
  CLexResultMap& operator=(const CLexResultMap&) = delete;
  CLexResultMap(CLexResultMap&&) = default;
  CLexResultMap& operator=(CLexResultMap&&) = default;

  bool CreateResultEntity(uint32_t setting, uint32_t lexType, uint32_t expression);
  CKwordOccrVect* GetResultEntity(uint32_t setting, uint32_t lexType, uint32_t expression) const;
  // Empties every vector; the cells stay.
  void ClearResult();

 private:
  std::vector<std::vector<std::vector<std::unique_ptr<CKwordOccrVect>>>> m_map;
};

// Header results first, body results second.
typedef std::pair<CLexResultMap, CLexResultMap> LexResultPair;

struct CStandFilterCriteria {
  cString strReason;
  char bContent = 0;
  char bSubject = 0;
  char bAttach = 0;
  char bSize = 0;
};
// Keyed by the record itself: an address cut to an int could merge two records.
typedef std::map<const CSettingBase*, CStandFilterCriteria> FxCriteriaMap;

// Separator set text to id, exported field name to id.
typedef std::map<cString, uint32_t> FxIdMap;
typedef std::pair<FxIdMap, FxIdMap> FxIdMapPair;

class CExtractBase {
 public:
  virtual ~CExtractBase() = default;
  // A new record of the kind loaded from the folder; CFxError 5 without memory.
  virtual CSettingBase* operator+(tagFxSFolder& folder) = 0;
  virtual bool GetFilterLexSepVect(const CSettingBase* record, std::vector<cString>& out);
  virtual bool GetExportedFieldVect(const CSettingBase* record, std::vector<cString>& out);
  virtual bool AddElement2Hash(const CSettingBase* record, const FxIdMapPair& maps, int setting, CKeywordHash& hash);
  virtual bool GenResultMap(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t part);
  virtual bool AddCriteria2Map(const CSettingBase* record, FxCriteriaMap& criteria);
};

// The keyword analyses of a record with their lexical types, in the order
// the hash and the result cells take them.
struct FxAnalysisRef {
  const CLexAnalysis* analysis;
  uint32_t lexType;
};

// The common work of the kinds whose records hold keyword analyses.
class CExLexBase : public CExtractBase {
 public:
  bool GetFilterLexSepVect(const CSettingBase* record, std::vector<cString>& out) override;
  bool GetExportedFieldVect(const CSettingBase* record, std::vector<cString>& out) override;
  bool AddElement2Hash(const CSettingBase* record, const FxIdMapPair& maps, int setting, CKeywordHash& hash) override;
  bool GenResultMap(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t part) override;

 protected:
  // False for a record of another kind.
  virtual bool analyses(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const = 0;
  // Separator and exported-field order, when it differs from the above.
  virtual bool separatorOrder(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const {
    return analyses(record, out);
  }
  virtual bool fieldOrder(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const {
    return analyses(record, out);
  }
};

class CExContentFilter : public CExLexBase {
 public:
  CSettingBase* operator+(tagFxSFolder& folder) override;

 protected:
  bool analyses(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const override;
};

class CExAttachFilter : public CExLexBase {
 public:
  CSettingBase* operator+(tagFxSFolder& folder) override;

 protected:
  bool analyses(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const override;
};

class CExStandardFilter : public CExLexBase {
 public:
  CSettingBase* operator+(tagFxSFolder& folder) override;
  bool AddCriteria2Map(const CSettingBase* record, FxCriteriaMap& criteria) override;
  // Adds one record, throwing 0x130F when it is there already.
  static void InsertCriteria(const CSettingBase* record, FxCriteriaMap& criteria);

 protected:
  bool analyses(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const override;
  bool separatorOrder(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const override;
};

class CExSizeFilter : public CExtractBase {
 public:
  CSettingBase* operator+(tagFxSFolder& folder) override;
};

class CExDMgrInfo : public CExLexBase {
 public:
  CSettingBase* operator+(tagFxSFolder& folder) override;

 protected:
  bool analyses(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const override;
};

class CExSpamFilter : public CExtractBase {
 public:
  CSettingBase* operator+(tagFxSFolder& folder) override;
  bool AddCriteria2Map(const CSettingBase* record, FxCriteriaMap& criteria) override;
};

class CClassifyInfo;

class CLexJobWorker {
 public:
  // The summed weight of the expressions that hold over the part's hits;
  // each leaves an event and, with reasons, a reason line.
  static uint32_t GetLexTriggeredWeight(CClassifyInfo& info, const CLexAnalysis& analysis, uint32_t setting,
                                        uint32_t lexType, LexResultPair& results, uint32_t need, bool reasons,
                                        bool isMessage);
  // 1 when the hit was recorded or is not for this analysis, 0 when it could not be.
  static char AddResultByLexAnalysis(uint32_t setting, const CLexAnalysis& analysis, uint32_t lexType,
                                     CLexResultMap& map, const SLookupKey& key, const tagMatchInfo& match,
                                     uint32_t part, bool isMessage);
};

#endif
