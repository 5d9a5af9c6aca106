// Filter setting records: one per filter folder of a policy, answering what
// the filter needs of attachments, extracted text and spam checks.
#ifndef FX_FILTER_SETTING_H
#define FX_FILTER_SETTING_H

#include <memory>

#include "fx_setting.h"

// A declaration is enough for the shared_ptr below; code that reaches into the tables needs the
// full definition.
struct FxRuleTables;

// The questions asked of a filter whatever its kind. It is kept apart from CSettingBase, so code
// holding a CSettingBase pointer gets here by dynamic_cast and must expect null.
class CBasicBase {
 public:
  virtual ~CBasicBase() = default;
  // This and GetFilterType return references into the record, so they must not outlive it.
  virtual const tagFxUuidStruc& GetUUID() const = 0;
  virtual const uint32_t& GetFilterType() const = 0;
  // Returns 1 when attachments must be read and 0 when not; scanKB matters only with 1. The
  // records built on CFilterSettingBase clear skipContent for a full scan and never set it, so the
  // caller must give it a starting value.
  virtual int IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const = 0;
  // Set need to false before the call: CSpamFilterInfoEx returns false without writing it.
  virtual bool IfExtractTxtIsNeeded(bool& need) const = 0;
  // The answer lies in the three flags; the return value is true in every record here.
  virtual bool IfSpamEnabled(bool& useProvided, bool& useContentScan, bool& useImport) const = 0;
};

// What the global spam-rule and content-scan lists need of attachments;
// set when the spam rule databases load, zero until then.
extern uint32_t g_spamAttachNeedToBeScanned;
extern uint32_t g_spamScanSize;
extern uint32_t g_contentAttachNeedToBeScanned;
extern uint32_t g_contentScanSize;

// The common part of the six filter records: their basic information.
class CFilterSettingBase : public CSettingBase, public CBasicBase {
 public:
  explicit CFilterSettingBase(uint32_t type) : CSettingBase(type) {}
  const tagFxUuidStruc& GetUUID() const override { return fBasicInfo.eUUID; }
  // Read from the loaded basic information, not from the constant given to the constructor, so it
  // is meaningful only once the folder is loaded.
  const uint32_t& GetFilterType() const override { return fBasicInfo.eFilterType; }
  bool IfSpamEnabled(bool& useProvided, bool& useContentScan, bool& useImport) const override;

  CBasicInfo fBasicInfo;
};

// One keyword analysis decides both the attachment and the text answers; the strip flag plays no
// part in them.
class CContentFilterInfo : public CFilterSettingBase {
 public:
  CContentFilterInfo();
  explicit CContentFilterInfo(uint32_t strip);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  int IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const override;
  bool IfExtractTxtIsNeeded(bool& need) const override;

  CLexAnalysis fLexAnalysis;
  // Not a bool, because it must also be able to hold m_uiIvalid until a value is loaded.
  uint32_t bStripWhenTrigger;
};

class CAttachFilterInfo : public CFilterSettingBase {
 public:
  CAttachFilterInfo();
  CAttachFilterInfo(uint32_t detect, uint32_t strip);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  int IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const override;
  bool IfExtractTxtIsNeeded(bool& need) const override;

  // Loaded, checked and written back, but not consulted when deciding what to scan.
  uint32_t eDetectOptions;
  CLexAnalysis fLexAnalysis;
  CDataTypeConfig fDataTypeConfig;
  uint32_t bStripWhenTrigger;
};

// Combines three independent analyses with a size threshold. Unlike its neighbours it has no plain
// number or text of its own, so its constructor sets no unset markers.
class CStandardFilterInfo : public CFilterSettingBase {
 public:
  CStandardFilterInfo();
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  int IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const override;
  bool IfExtractTxtIsNeeded(bool& need) const override;

  CLexAnalysis fSubjectAnalysis;
  CLexAnalysis fContentAnalysis;
  CLexAnalysis fAttachAnalysis;
  CSizeThreshold fSizeThreshold;
};

// The only record built on CFilterSettingBase that has no keyword analysis, so it never asks for
// extracted text.
class CSizeFilterInfo : public CFilterSettingBase {
 public:
  CSizeFilterInfo();
  CSizeFilterInfo(uint32_t sizeOptions, uint32_t strip);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  int IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const override;
  bool IfExtractTxtIsNeeded(bool& need) const override;

  // Must be 1 for the size threshold to call for attachments.
  uint32_t eSizeOptions;
  // Begins as FX_UNSET_TEXT only in the default constructor; the other one leaves it
  // default-constructed.
  cString strTimeRestriction;
  CSizeThreshold fSizeThreshold;
  uint32_t bStripWhenTrigger;
};

class CDMgrInfo : public CFilterSettingBase {
 public:
  CDMgrInfo();
  explicit CDMgrInfo(uint32_t whenAppend);
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  int IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const override;
  bool IfExtractTxtIsNeeded(bool& need) const override;

  uint32_t eWhenAppend;
  CLexAnalysis fLexAnalysis;
  CAnnotation fAnnotation;
};

// The stored settings of an anti-spam filter, without the rules they refer to. CSpamFilterInfo
// wraps it and adds the imported database.
class CSpamFilterInfoEx : public CFilterSettingBase {
 public:
  CSpamFilterInfoEx();
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  int IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const override;
  bool IfExtractTxtIsNeeded(bool& need) const override;
  bool IfSpamEnabled(bool& useProvided, bool& useContentScan, bool& useImport) const override;

  // Nonzero selects the shared rule lists, and strImportPath is then ignored.
  uint32_t bEnableOrvaneProvided;
  // Has an effect only while the provided rules are in use.
  uint32_t bEnableContentScan;
  cString strImportPath;
};

// Holds its settings in m_info instead of deriving from CFilterSettingBase, and forwards identity,
// type and spam flags to it. Attachment and text needs are worked out here, because they depend on
// the rule lists as well as the settings.
class CSpamFilterInfo : public CSettingBase, public CBasicBase {
 public:
  CSpamFilterInfo();
  CSettingBase* operator+(tagFxSFolder& folder) override;
  void GenNativeSetting(tagFxSFolder* folder) const override;
  bool IsWellFormed() const override;
  const tagFxUuidStruc& GetUUID() const override { return m_info.GetUUID(); }
  const uint32_t& GetFilterType() const override { return m_info.GetFilterType(); }
  int IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const override;
  bool IfExtractTxtIsNeeded(bool& need) const override;
  bool IfSpamEnabled(bool& useProvided, bool& useContentScan, bool& useImport) const override {
    return m_info.IfSpamEnabled(useProvided, useContentScan, useImport);
  }

  CSpamFilterInfoEx m_info;
  // The imported rule database, shared with the import cache; none unless imported.
  std::shared_ptr<FxRuleTables> m_import;
};

#endif
