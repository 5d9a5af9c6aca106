/*
 * Loads each kind of filter record from a settings folder, writes it back, checks it, and answers
 * how much of an attachment the filter must read, whether extracted text is needed and which spam
 * checks apply. A constructor puts an unset marker or a given value in the plain fields, operator+
 * overwrites them from the folder, and IsWellFormed and the questions are meant to be asked after
 * that. Most answers rest on the record's own keyword analyses and size threshold. The anti-spam
 * record instead draws on shared rule lists and four global figures, or on a rule database that it
 * imports while loading.
 */
#include "fx_filter_setting.h"

#include <cstring>

#include "fx_spam.h"

#include "fx/fx_debug.h"
#include "fx_lock.h"
#include "fx_setting_util.h"

using namespace fxset;

// All four start at zero, so an anti-spam filter using the shared lists asks for no attachment
// scan until they are filled in.
uint32_t g_spamAttachNeedToBeScanned = 0;
uint32_t g_spamScanSize = 0;
uint32_t g_contentAttachNeedToBeScanned = 0;
uint32_t g_contentScanSize = 0;

namespace {

// Asks for the whole attachment. It is the largest uint32_t, so no finite size compares greater;
// kbForThreshold peaks at 4294967 + 10 = 4294977 and cannot produce it by accident.
const uint32_t kAll = 0xFFFFFFFFu;

// A search threshold of zero switches the analysis off, whatever its scan flags say.
bool on(const CLexAnalysis& a) { return a.uiSearchThreshold != 0; }

// Content and disclaimer filters read attachments through one analysis.
int analysisNeed(const CLexAnalysis& a, uint32_t& scanKB, bool& skipContent) {
  scanKB = 0;
  if (!on(a)) return 0;
  // The full scan is tested before the head information because it covers more; with both flags
  // set the answer must be kAll, not 1. Only this branch clears skipContent; otherwise the
  // caller's value stays.
  if (a.fScanPart.bScanAttachment) {
    skipContent = false;
    scanKB = kAll;
    return 1;
  }
  if (a.fScanPart.bScanAttachHeadInfo) {
    scanKB = 1;
    return 1;
  }
  return 0;
}

bool analysisText(const CLexAnalysis& a) { return on(a) && a.fScanPart.bScanAttachment; }

// Turns a size threshold into an amount to read. With eCompare 1 and a threshold within
// smallLimit, 1 is enough; otherwise it is the threshold divided by 1000, rounded down, plus a
// margin of 10. With a limit of 1000, a threshold of 800 gives 1 under eCompare 1 but 0 + 10 = 10
// under another comparison, and 5000 gives 15 either way.
uint32_t kbForThreshold(const CSizeThreshold& t, uint32_t smallLimit) {
  return t.eCompare == 1 && t.uiThreshold <= smallLimit ? 1 : t.uiThreshold / 1000 + 10;
}

}  // namespace

// The default for filters that are not anti-spam: all three flags are cleared, so the caller never
// reads stale values, and the return value is still true.
bool CFilterSettingBase::IfSpamEnabled(bool& useProvided, bool& useContentScan, bool& useImport) const {
  useProvided = useContentScan = useImport = false;
  return true;
}

// ---- CContentFilterInfo

CContentFilterInfo::CContentFilterInfo() : CFilterSettingBase(FX_ST_CONTENT_FILTER), bStripWhenTrigger(m_uiIvalid) {}
// Starts with the caller's value instead of the unset marker, so the field counts as filled even
// before a folder is loaded.
CContentFilterInfo::CContentFilterInfo(uint32_t strip) : CFilterSettingBase(FX_ST_CONTENT_FILTER), bStripWhenTrigger(strip) {}

// Fills this record in place and returns it; no new record is made. Each node is offered to the
// readers in turn, and || stops at the first one that takes it, so node order in the folder does
// not matter and unknown nodes are passed over.
CSettingBase* CContentFilterInfo::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    sub(n, "fBasicInfo", fBasicInfo) || sub(n, "fLexAnalysis", fLexAnalysis) ||
        dword(n, "bStripWhenTrigger", bStripWhenTrigger);
  });
  return this;
}

// Uses the same names as operator+, which must stay in step or a written folder will not load
// back. A null folder is ignored.
void CContentFilterInfo::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addSub(folder, "fBasicInfo", fBasicInfo);
  addSub(folder, "fLexAnalysis", fLexAnalysis);
  addDword(folder, "bStripWhenTrigger", "%u", bStripWhenTrigger);
}

bool CContentFilterInfo::IsWellFormed() const {
  bool ok = present(bStripWhenTrigger, "bStripWhenTrigger");
  // The &= is deliberate: unlike &&, it runs every check even after a failure, so one pass covers
  // all the bad fields.
  ok &= wellFormed(fLexAnalysis, "fLexAnalysis", "error occurs in [%s]");
  ok &= wellFormed(fBasicInfo, "fBasicInfo", "error occurs in [%s]");
  return ok;
}

int CContentFilterInfo::IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const {
  return analysisNeed(fLexAnalysis, scanKB, skipContent);
}

// Assigns and returns in one step, so the result and need always agree.
bool CContentFilterInfo::IfExtractTxtIsNeeded(bool& need) const { return need = analysisText(fLexAnalysis); }

// ---- CAttachFilterInfo

CAttachFilterInfo::CAttachFilterInfo()
    : CFilterSettingBase(FX_ST_ATTACH_FILTER), eDetectOptions(m_uiIvalid), bStripWhenTrigger(m_uiIvalid) {}
CAttachFilterInfo::CAttachFilterInfo(uint32_t detect, uint32_t strip)
    : CFilterSettingBase(FX_ST_ATTACH_FILTER), eDetectOptions(detect), bStripWhenTrigger(strip) {}

CSettingBase* CAttachFilterInfo::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    sub(n, "fBasicInfo", fBasicInfo) || dword(n, "eDetectOptions", eDetectOptions) ||
        sub(n, "fLexAnalysis", fLexAnalysis) || sub(n, "fDataTypeConfig", fDataTypeConfig) ||
        dword(n, "bStripWhenTrigger", bStripWhenTrigger);
  });
  return this;
}

void CAttachFilterInfo::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addSub(folder, "fBasicInfo", fBasicInfo);
  addDword(folder, "eDetectOptions", "%u", eDetectOptions);
  addSub(folder, "fLexAnalysis", fLexAnalysis);
  addSub(folder, "fDataTypeConfig", fDataTypeConfig);
  addDword(folder, "bStripWhenTrigger", "%u", bStripWhenTrigger);
}

bool CAttachFilterInfo::IsWellFormed() const {
  bool ok = present(eDetectOptions, "eDetectOptions");
  ok &= present(bStripWhenTrigger, "bStripWhenTrigger");
  ok &= wellFormed(fLexAnalysis, "fLexAnalysis", "error occurs in [%s]");
  ok &= wellFormed(fDataTypeConfig, "fDataTypeConfig", "error occurs in [%s]");
  ok &= wellFormed(fBasicInfo, "fBasicInfo", "error occurs in [%s]");
  return ok;
}

// Differs from analysisNeed: an enabled analysis here always asks for at least 1, even when
// bScanAttachHeadInfo is not set.
int CAttachFilterInfo::IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const {
  if (!on(fLexAnalysis)) return 0;
  if (fLexAnalysis.fScanPart.bScanAttachment) {
    skipContent = false;
    scanKB = kAll;
  } else {
    scanKB = 1;
  }
  return 1;
}

bool CAttachFilterInfo::IfExtractTxtIsNeeded(bool& need) const { return need = analysisText(fLexAnalysis); }

// ---- CStandardFilterInfo

CStandardFilterInfo::CStandardFilterInfo() : CFilterSettingBase(FX_ST_STANDARD_FILTER) {}

// Each of the three analyses is loaded under its own node name, so a folder may hold them in any
// order.
CSettingBase* CStandardFilterInfo::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    sub(n, "fBasicInfo", fBasicInfo) || sub(n, "fSubjectAnalysis", fSubjectAnalysis) ||
        sub(n, "fContentAnalysis", fContentAnalysis) || sub(n, "fAttachAnalysis", fAttachAnalysis) ||
        sub(n, "fSizeThreshold", fSizeThreshold);
  });
  return this;
}

void CStandardFilterInfo::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addSub(folder, "fBasicInfo", fBasicInfo);
  addSub(folder, "fSubjectAnalysis", fSubjectAnalysis);
  addSub(folder, "fContentAnalysis", fContentAnalysis);
  addSub(folder, "fAttachAnalysis", fAttachAnalysis);
  addSub(folder, "fSizeThreshold", fSizeThreshold);
}

bool CStandardFilterInfo::IsWellFormed() const {
  bool ok = wellFormed(fSubjectAnalysis, "fSubjectAnalysis", "error occurs in [%s]");
  ok &= wellFormed(fContentAnalysis, "fContentAnalysis", "error occurs in [%s]");
  ok &= wellFormed(fAttachAnalysis, "fAttachAnalysis", "error occurs in [%s]");
  ok &= wellFormed(fSizeThreshold, "fSizeThreshold", "error occurs in [%s]");
  ok &= wellFormed(fBasicInfo, "fBasicInfo", "error occurs in [%s]");
  return ok;
}

// Decides in order of cost: nothing when all three analyses are off, the whole attachment as soon
// as one asks for it, and otherwise a limited amount for the size threshold or head information.
int CStandardFilterInfo::IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const {
  scanKB = 0;
  const CLexAnalysis* all[] = {&fSubjectAnalysis, &fContentAnalysis, &fAttachAnalysis};
  if (!on(fSubjectAnalysis) && !on(fContentAnalysis) && !on(fAttachAnalysis)) return 0;
  for (const CLexAnalysis* a : all)
    if (a->fScanPart.bScanAttachment) {
      skipContent = false;
      scanKB = kAll;
      return 1;
    }
  bool headInfo = false;
  for (const CLexAnalysis* a : all) headInfo = headInfo || a->fScanPart.bScanAttachHeadInfo;
  if (fSizeThreshold.bEnableThreshold == 0 && !headInfo) return 0;
  // Small thresholds are those up to 1000 here: with eCompare 1, 1000 gives 1, while 1001 gives 1
  // + 10 = 11.
  scanKB = kbForThreshold(fSizeThreshold, 1000);
  return 1;
}

bool CStandardFilterInfo::IfExtractTxtIsNeeded(bool& need) const {
  // One enabled analysis that scans attachments is enough; one that is off does not count, even
  // with its scan flag set.
  return need = analysisText(fSubjectAnalysis) || analysisText(fContentAnalysis) || analysisText(fAttachAnalysis);
}

// ---- CSizeFilterInfo

CSizeFilterInfo::CSizeFilterInfo()
    : CFilterSettingBase(FX_ST_SIZE_FILTER), eSizeOptions(m_uiIvalid), strTimeRestriction(FX_UNSET_TEXT),
      bStripWhenTrigger(m_uiIvalid) {}
CSizeFilterInfo::CSizeFilterInfo(uint32_t sizeOptions, uint32_t strip)
    : CFilterSettingBase(FX_ST_SIZE_FILTER), eSizeOptions(sizeOptions), bStripWhenTrigger(strip) {}

CSettingBase* CSizeFilterInfo::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    sub(n, "fBasicInfo", fBasicInfo) || dword(n, "eSizeOptions", eSizeOptions) ||
        text(n, "strTimeRestriction", strTimeRestriction) || sub(n, "fSizeThreshold", fSizeThreshold) ||
        dword(n, "bStripWhenTrigger", bStripWhenTrigger);
  });
  return this;
}

void CSizeFilterInfo::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addSub(folder, "fBasicInfo", fBasicInfo);
  addDword(folder, "eSizeOptions", "%u", eSizeOptions);
  addText(folder, "strTimeRestriction", strTimeRestriction);
  addSub(folder, "fSizeThreshold", fSizeThreshold);
  addDword(folder, "bStripWhenTrigger", "%u", bStripWhenTrigger);
}

bool CSizeFilterInfo::IsWellFormed() const {
  bool ok = present(eSizeOptions, "eSizeOptions");
  ok &= present(strTimeRestriction, "strTimeRestriction");
  // Traces the field's name and carries on, so the checks below still run.
  if (bStripWhenTrigger == m_uiIvalid) {
    FX_TRACE(FXDBG_SETTING, "error occurs in [%s]", "bStripWhenTrigger");
    ok = false;
  }
  ok &= wellFormed(fSizeThreshold, "fSizeThreshold", "error occurs in [%s]");
  ok &= wellFormed(fBasicInfo, "fBasicInfo", "error occurs in [%s]");
  return ok;
}

// Needs attachments only when the threshold is enabled and eSizeOptions is 1. No text is searched,
// so skipContent is left alone.
int CSizeFilterInfo::IfAttachNeedToScan(uint32_t& scanKB, bool&) const {
  scanKB = 0;
  if (fSizeThreshold.bEnableThreshold == 0 || eSizeOptions != 1) return 0;
  // The small limit is 100 here, not the 1000 of the standard filter: with eCompare 1, a threshold
  // of 100 gives 1 and 101 gives 0 + 10 = 10.
  scanKB = kbForThreshold(fSizeThreshold, 100);
  return 1;
}

bool CSizeFilterInfo::IfExtractTxtIsNeeded(bool& need) const { return need = false; }

// ---- CDMgrInfo

CDMgrInfo::CDMgrInfo() : CFilterSettingBase(FX_ST_DMGR), eWhenAppend(m_uiIvalid) {}
CDMgrInfo::CDMgrInfo(uint32_t whenAppend) : CFilterSettingBase(FX_ST_DMGR), eWhenAppend(whenAppend) {}

CSettingBase* CDMgrInfo::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    sub(n, "fBasicInfo", fBasicInfo) || dword(n, "eWhenAppend", eWhenAppend) ||
        sub(n, "fLexAnalysis", fLexAnalysis) || sub(n, "fAnnotation", fAnnotation);
  });
  return this;
}

void CDMgrInfo::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addSub(folder, "fBasicInfo", fBasicInfo);
  addDword(folder, "eWhenAppend", "%u", eWhenAppend);
  addSub(folder, "fLexAnalysis", fLexAnalysis);
  addSub(folder, "fAnnotation", fAnnotation);
}

bool CDMgrInfo::IsWellFormed() const {
  bool ok = present(eWhenAppend, "eWhenAppend");
  ok &= wellFormed(fLexAnalysis, "fLexAnalysis", "error occurs in [%s]");
  ok &= wellFormed(fAnnotation, "fAnnotation", "error occurs in [%s]");
  ok &= wellFormed(fBasicInfo, "fBasicInfo", "error occurs in [%s]");
  return ok;
}

// Follows the same rules as the content filter: off gives 0, a full scan gives kAll, head
// information alone gives 1.
int CDMgrInfo::IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const {
  return analysisNeed(fLexAnalysis, scanKB, skipContent);
}

bool CDMgrInfo::IfExtractTxtIsNeeded(bool& need) const { return need = analysisText(fLexAnalysis); }

// ---- CSpamFilterInfoEx

CSpamFilterInfoEx::CSpamFilterInfoEx()
    : CFilterSettingBase(FX_ST_SPAM_FILTER), bEnableOrvaneProvided(m_uiIvalid), bEnableContentScan(m_uiIvalid),
      strImportPath(FX_UNSET_TEXT) {}

CSettingBase* CSpamFilterInfoEx::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    sub(n, "fBasicInfo", fBasicInfo) || dword(n, "bEnableOrvaneProvided", bEnableOrvaneProvided) ||
        dword(n, "bEnableContentScan", bEnableContentScan) || text(n, "strImportPath", strImportPath);
  });
  return this;
}

void CSpamFilterInfoEx::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addSub(folder, "fBasicInfo", fBasicInfo);
  addDword(folder, "bEnableOrvaneProvided", "%u", bEnableOrvaneProvided);
  addDword(folder, "bEnableContentScan", "%u", bEnableContentScan);
  addText(folder, "strImportPath", strImportPath);
}

bool CSpamFilterInfoEx::IsWellFormed() const {
  bool ok = wellFormed(fBasicInfo, "fBasicInfo", "error occurs in [%s]");
  ok &= present(strImportPath, "strImportPath");
  ok &= present(bEnableOrvaneProvided, "bEnableOrvaneProvided");
  ok &= present(bEnableContentScan, "bEnableContentScan");
  return ok;
}

// Holds settings only and touches neither output; CSpamFilterInfo works out the real answer from
// the rule lists.
int CSpamFilterInfoEx::IfAttachNeedToScan(uint32_t&, bool&) const { return 0; }

bool CSpamFilterInfoEx::IfExtractTxtIsNeeded(bool&) const { return false; }

// The provided rules and an import exclude each other, and content scanning counts only with the
// provided rules. With provided 0, content scan 1 and a path set, the flags come out false, false,
// true; with provided 1 they are true, true, false.
bool CSpamFilterInfoEx::IfSpamEnabled(bool& useProvided, bool& useContentScan, bool& useImport) const {
  useProvided = bEnableOrvaneProvided != 0;
  useContentScan = useProvided && bEnableContentScan != 0;
  useImport = !useProvided && strImportPath.size() != 0;
  return true;
}

// ---- CSpamFilterInfo

CSpamFilterInfo::CSpamFilterInfo() : CSettingBase(FX_ST_SPAM_FILTER) {}

// An anti-spam filter that does not use the engine's databases may name a
// rule database of its own, imported once per start-up.
CSettingBase* CSpamFilterInfo::operator+(tagFxSFolder& folder) {
  // Must come first, since the import test below reads the members this fills. The returned
  // pointer is just m_info itself and can be dropped.
  m_info + folder;
  if (m_info.bEnableOrvaneProvided == 0 && m_info.strImportPath.size() != 0 &&
      std::strcmp(m_info.strImportPath.c_str(), FX_UNSET_TEXT) != 0)
    m_import = CSpamFileProcessor::ImportRules(m_info.fBasicInfo.eUUID, m_info.strImportPath.c_str());
  return this;
}

void CSpamFilterInfo::GenNativeSetting(tagFxSFolder* folder) const { m_info.GenNativeSetting(folder); }

// A null m_import does not make the record malformed; only the loaded settings are judged.
bool CSpamFilterInfo::IsWellFormed() const { return m_info.IsWellFormed(); }

int CSpamFilterInfo::IfAttachNeedToScan(uint32_t& scanKB, bool& skipContent) const {
  scanKB = 0;
  // Without the provided rules the answer comes from the imported list alone, and with no import
  // there is nothing to scan for.
  if (!m_info.bEnableOrvaneProvided) {
    if (!m_import) return 0;
    return CSpamFileProcessor::QueryAttachNeedToBeScanned(m_import->pair.first, scanKB, skipContent);
  }
  scanKB = g_spamScanSize;
  int need = g_spamAttachNeedToBeScanned ? 1 : 0;
  if (m_info.bEnableContentScan) {
    // The two lists are merged so that both are satisfied. If only one needs attachments its size
    // is used alone; if both do, the larger wins, so 15 and 40 give 40, and kAll on either side
    // gives kAll.
    if (!need) {
      scanKB = g_contentScanSize;
      need = g_contentAttachNeedToBeScanned ? 1 : 0;
    } else if (g_contentAttachNeedToBeScanned) {
      scanKB = (g_spamScanSize == kAll || g_contentScanSize == kAll) ? kAll
               : g_spamScanSize > g_contentScanSize                  ? g_spamScanSize
                                                                      : g_contentScanSize;
    }
  }
  return need;
}

namespace {

// True as soon as one record of the list needs extracted text; a null bundle counts as an empty
// list.
bool someNeedsText(const InfoIdMapPair* bundle) {
  if (!bundle) return false;
  for (const CSettingBase* r : bundle->first) {
    // The list holds CSettingBase pointers, and CBasicBase is a separate base, so a dynamic_cast
    // is needed to cross over. Records without that interface give null and are skipped.
    auto basic = dynamic_cast<const CBasicBase*>(r);
    // Reset for each record, because an implementation may return without writing it.
    bool need = false;
    if (basic && basic->IfExtractTxtIsNeeded(need) && need) return true;
  }
  return false;
}

}  // namespace

bool CSpamFilterInfo::IfExtractTxtIsNeeded(bool& need) const {
  if (m_info.bEnableOrvaneProvided) {
    need = someNeedsText(g_pairSpamInfoIdMap.get()) ||
           (m_info.bEnableContentScan && someNeedsText(g_pairContentInfoIdMap.get()));
  } else {
    // The && also guards the dereference: m_import is null when nothing was imported.
    need = m_import && someNeedsText(&m_import->pair);
  }
  return need;
}
