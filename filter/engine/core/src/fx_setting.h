// Setting records: the folders of a policy's settings tree read into typed
// records, written back, and checked for completeness. Key names, node
// kinds and value forms are shared with the helper library that writes them.
#ifndef FX_SETTING_H
#define FX_SETTING_H

#include <cstdint>
#include <memory>
#include <vector>

#include "fx/fx_exptree.h"
#include "fx/fx_string.h"
#include "fx/fx_tree.h"

enum tagSettingType {
  FX_ST_BASIC_INFO = 1,
  FX_ST_VEC_SZ = 2,
  FX_ST_MAP_SZ = 3,
  FX_ST_SCAN_PART = 4,
  FX_ST_EXPRESSION = 5,
  FX_ST_VEC_EXP = 6,
  FX_ST_LEX_ANALYSIS = 7,
  FX_ST_DATA_TYPE_CONFIG = 8,
  FX_ST_SIZE_THRESHOLD = 9,
  FX_ST_ANNOTATION = 10,
  FX_ST_CONTENT_FILTER = 11,
  FX_ST_ATTACH_FILTER = 12,
  FX_ST_STANDARD_FILTER = 13,
  FX_ST_SIZE_FILTER = 14,
  FX_ST_DMGR = 15,
  FX_ST_SPAM_FILTER = 16,
};

// Text of a value that was never set.
extern const char* const FX_UNSET_TEXT;

bool operator==(const tagFxUuidStruc& a, const tagFxUuidStruc& b);
bool operator<(const tagFxUuidStruc& a, const tagFxUuidStruc& b);

class CSettingBase {
 public:
  static uint32_t m_uiIvalid;  // every number of a default-made record

  explicit CSettingBase(uint32_t type) : m_eSettingType(type) {}
  virtual ~CSettingBase() = default;
  virtual CSettingBase* operator+(tagFxSFolder& folder) = 0;
  virtual void GenNativeSetting(tagFxSFolder* folder) const = 0;
  virtual bool IsWellFormed() const = 0;

  uint32_t m_eSettingType;
};

class CBasicInfo : public CSettingBase {
 public:
  CBasicInfo();
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;

  uint32_t eFilterType;
  tagFxUuidStruc eUUID;
  cString strSignature;
};

class CAnnotation : public CSettingBase {
 public:
  CAnnotation();
  explicit CAnnotation(uint32_t appendAtStart);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;

  cString tok_wtrRichAnnotation;
  cString strCharset;
  uint32_t bAppendAtStart;
};

class CSizeThreshold : public CSettingBase {
 public:
  CSizeThreshold();
  CSizeThreshold(uint32_t enable, uint32_t compare, uint32_t threshold);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;

  uint32_t bEnableThreshold;
  uint32_t eCompare;
  uint32_t uiThreshold;
};

class CVecSz : public CSettingBase {
 public:
  CVecSz();
  explicit CVecSz(uint32_t enableVecName);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  void GetFieldVect(std::vector<cString>& out) const;

  std::vector<cString> m_vecItems;
  cString szVecName;
  uint32_t bEnableVecName;
};

class CMapSz : public CSettingBase {
 public:
  CMapSz();
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  void GetFieldVect(std::vector<cString>& out) const;

  std::vector<CVecSz> m_vecItems;
};

class CDataTypeConfig : public CSettingBase {
 public:
  CDataTypeConfig();
  explicit CDataTypeConfig(uint32_t apply);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;

  uint32_t eApply2Data;
  CVecSz vec_strSubformat;
};

class CExpression : public CSettingBase {
 public:
  CExpression();
  CExpression(uint32_t enable, uint32_t caseSensitive, uint32_t enableSynonym, uint32_t weight);
  // A copy compiles its own tree; assignment copies the values only.
  CExpression(const CExpression& o);
  CExpression(CExpression&& o) noexcept;
  CExpression& operator=(const CExpression& o);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  void InstanciateExp();
  CExpTree* GetTree() const { return m_pTree.get(); }

  uint32_t bEnable;
  uint32_t bCaseSensitive;
  uint32_t bEnableSynonym;
  uint32_t uiWeight;
  cString op_wtrExpression;

 private:
  std::unique_ptr<CExpTree> m_pTree;
};

class CVecExp : public CSettingBase {
 public:
  CVecExp();
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;

  std::vector<CExpression> m_vecItems;
  bool bHasNotOperator;
};

class CScanPart : public CSettingBase {
 public:
  CScanPart();
  CScanPart(uint32_t header, uint32_t body, uint32_t attachHeadInfo, uint32_t attachment);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  void GetFieldVect(std::vector<cString>& out) const;

  uint32_t bScanHeader;
  uint32_t bScanBody;
  uint32_t bScanAttachHeadInfo;
  uint32_t bScanAttachment;
  CMapSz f_map_strExportedFields;
  CMapSz f_map_strAttachFields;
};

class CLexAnalysis : public CSettingBase {
 public:
  CLexAnalysis();
  CLexAnalysis(uint32_t threshold, uint32_t nearness, uint32_t occurrence, const char* separator);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  void InstanciateSynonym();

  uint32_t uiSearchThreshold;
  uint32_t uiNearness;
  uint32_t uiOccurrence;
  cString wtrSeparator;
  CVecExp f_vecExpression;
  CScanPart fScanPart;
  CMapSz f_map_wtrSynonyms;
};

class CSimpleEncoder {
 public:
  static bool toEncodedString(const unsigned char* bytes, uint32_t count, cString& out);
  static uint32_t fromEncodedString(const cString& text, unsigned char* out, uint32_t capacity);
};

#endif
