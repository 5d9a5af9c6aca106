// The filter framework: result tables, the six extractors and the recording
// of a keyword hit.
#include "fx_filter_base.h"

#include <new>

#include "fx_extractor.h"
#include "fx_spam.h"
#include "fx/fx_debug.h"
#include "fx/fx_error.h"

// ---- CLexResultMap

bool CLexResultMap::CreateResultEntity(uint32_t setting, uint32_t lexType, uint32_t expression) {
  // Each level grows just far enough: on an empty map, setting 2, type 1, expression 0 gives three
  // settings, two types under the last and one cell. The index is widened before adding 1 so that
  // it cannot wrap to zero.
  try {
    if (m_map.size() <= setting) m_map.resize(size_t(setting) + 1);
    auto& types = m_map[setting];
    if (types.size() <= lexType) types.resize(size_t(lexType) + 1);
    auto& exps = types[lexType];
    if (exps.size() <= expression) exps.resize(size_t(expression) + 1);
    // An existing cell is kept with its hits, so asking twice for the same one is harmless.
    if (!exps[expression]) exps[expression].reset(new CKwordOccrVect);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Null means that no cell was created for this combination; the levels are ragged, so each index
// is checked against its own vector.
CKwordOccrVect* CLexResultMap::GetResultEntity(uint32_t setting, uint32_t lexType, uint32_t expression) const {
  if (setting >= m_map.size()) return nullptr;
  const auto& types = m_map[setting];
  if (lexType >= types.size()) return nullptr;
  const auto& exps = types[lexType];
  if (expression >= exps.size()) return nullptr;
  return exps[expression].get();
}

// Empties the cells but keeps them allocated, so the map can take another run without being built
// again.
void CLexResultMap::ClearResult() {
  for (auto& types : m_map)
    for (auto& exps : types)
      for (auto& cell : exps)
        if (cell) cell->clear();
}

// ---- CExtractBase: what a kind does not implement answers true.

bool CExtractBase::GetFilterLexSepVect(const CSettingBase*, std::vector<cString>&) { return true; }
bool CExtractBase::GetExportedFieldVect(const CSettingBase*, std::vector<cString>&) { return true; }
bool CExtractBase::AddElement2Hash(const CSettingBase*, const FxIdMapPair&, int, CKeywordHash&) { return true; }
bool CExtractBase::GenResultMap(const CSettingBase*, int, CLexResultMap&, uint32_t) { return true; }
bool CExtractBase::AddCriteria2Map(const CSettingBase*, FxCriteriaMap&) { return true; }

namespace {

// Creates the record of one kind and lets it read its fields from the folder. The caller owns the
// result; if reading throws, the half-read record is freed before the exception goes on.
template <typename R>
CSettingBase* makeRecord(tagFxSFolder& folder) {
  R* r = new (std::nothrow) R;
  if (!r) FX_THROW(FXERR_NO_MEMORY);
  try {
    *r + folder;
  } catch (...) {
    delete r;
    throw;
  }
  return r;
}

// Deliberately broad: message and attachment switches count alike, since one hash serves both.
// AddResultByLexAnalysis later tells them apart through isMessage. An unknown part is not wanted.
bool wantsPart(const CLexAnalysis& a, uint32_t part) {
  const CScanPart& s = a.fScanPart;
  if (part == FX_PART_BODY) return s.bScanBody || s.bScanAttachment;
  if (part == FX_PART_HEADER) return s.bScanHeader || s.bScanAttachHeadInfo;
  return false;
}

void insertAnalysis(const CLexAnalysis& a, uint16_t sep, uint32_t part, uint32_t field, uint32_t setting,
                    uint32_t lexType, CKeywordHash& hash) {
  // A zero threshold switches the analysis off, so none of its keywords reach the hash.
  if (a.uiSearchThreshold == 0 || !wantsPart(a, part)) return;
  // The part takes the top two bits and the field id the lower six, so one byte tells equal
  // keywords in different places apart. Part 2 with field 5 gives 0x85.
  uint8_t fieldByte = uint8_t(((part & 3) << 6) | (field & 63));
  const auto& exps = a.f_vecExpression.m_vecItems;
  for (size_t e = 0; e < exps.size(); ++e) {
    const CExpTree* tree = exps[e].GetTree();
    // An expression without a tree adds no keywords but still uses up its index, which keeps e in
    // step with the cells made by GenResultMap.
    if (!tree) continue;
    for (size_t g = 0; g < tree->m_vecKeyword.size(); ++g)
      for (const CLeafBase* leaf : tree->m_vecKeyword[g])
        hash.insertEntity(sep, fieldByte, leaf, SLookupKey{setting, lexType, uint32_t(e), uint32_t(g), 0});
  }
  hash.shrinkKeywordHash();
}

}  // namespace

// ---- keyword kinds

bool CExLexBase::GetFilterLexSepVect(const CSettingBase* record, std::vector<cString>& out) {
  std::vector<FxAnalysisRef> list;
  // The order given here decides which separator set gets the lower id in GetIdMapPair. On failure
  // out is left untouched.
  if (!separatorOrder(record, list)) return false;
  out.clear();
  for (const FxAnalysisRef& a : list) out.push_back(a.analysis->wtrSeparator);
  return true;
}

// Joins the field names of all the record's analyses and may repeat a name; GetIdMapPair drops the
// repeats when it numbers them.
bool CExLexBase::GetExportedFieldVect(const CSettingBase* record, std::vector<cString>& out) {
  std::vector<FxAnalysisRef> list;
  if (!fieldOrder(record, list)) return false;
  out.clear();
  std::vector<cString> fields;
  for (const FxAnalysisRef& a : list) {
    a.analysis->fScanPart.GetFieldVect(fields);
    out.insert(out.end(), fields.begin(), fields.end());
  }
  return true;
}

// The maps must come from GetIdMapPair over a list holding this record. A separator set without an
// id fails the call, while a field without one is merely skipped.
bool CExLexBase::AddElement2Hash(const CSettingBase* record, const FxIdMapPair& maps, int setting,
                                 CKeywordHash& hash) {
  std::vector<FxAnalysisRef> list;
  if (!analyses(record, list)) return false;
  for (const FxAnalysisRef& a : list) {
    auto sep = maps.first.find(a.analysis->wtrSeparator);
    if (sep == maps.first.end()) return false;
    uint16_t sepId = uint16_t(sep->second);
    // Body text has no field, so its entries use field 0; header entries below are added once for
    // each field name.
    insertAnalysis(*a.analysis, sepId, FX_PART_BODY, 0, uint32_t(setting), a.lexType, hash);
    std::vector<cString> fields;
    GetExportedFieldVect(record, fields);
    for (const cString& name : fields) {
      auto f = maps.second.find(name);
      if (f == maps.second.end()) continue;
      insertAnalysis(*a.analysis, sepId, FX_PART_HEADER, f->second, uint32_t(setting), a.lexType, hash);
    }
  }
  return true;
}

// False means a record of the wrong kind; running out of memory throws instead, so the two cannot
// be confused.
bool CExLexBase::GenResultMap(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t part) {
  std::vector<FxAnalysisRef> list;
  if (!analyses(record, list)) return false;
  for (const FxAnalysisRef& a : list) {
    size_t n = a.analysis->f_vecExpression.m_vecItems.size();
    // The threshold is not looked at here. An analysis with threshold 0 may get cells, but they
    // stay empty because its keywords are not hashed and its hits are not recorded.
    if (n == 0 || !wantsPart(*a.analysis, part)) continue;
    for (size_t e = 0; e < n; ++e)
      if (!map.CreateResultEntity(uint32_t(setting), a.lexType, uint32_t(e))) FX_THROW(FXERR_NO_MEMORY);
  }
  return true;
}

CSettingBase* CExContentFilter::operator+(tagFxSFolder& folder) { return makeRecord<CContentFilterInfo>(folder); }
// Hands out a pointer into the record, so the result is valid only as long as the record lives. A
// record of another kind gives false.
bool CExContentFilter::analyses(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const {
  auto r = dynamic_cast<const CContentFilterInfo*>(record);
  if (!r) return false;
  out = {{&r->fLexAnalysis, FX_LEX_CONTENT}};
  return true;
}

CSettingBase* CExAttachFilter::operator+(tagFxSFolder& folder) { return makeRecord<CAttachFilterInfo>(folder); }
bool CExAttachFilter::analyses(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const {
  auto r = dynamic_cast<const CAttachFilterInfo*>(record);
  if (!r) return false;
  out = {{&r->fLexAnalysis, FX_LEX_CONTENT}};
  return true;
}

CSettingBase* CExDMgrInfo::operator+(tagFxSFolder& folder) { return makeRecord<CDMgrInfo>(folder); }
bool CExDMgrInfo::analyses(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const {
  auto r = dynamic_cast<const CDMgrInfo*>(record);
  if (!r) return false;
  out = {{&r->fLexAnalysis, FX_LEX_CONTENT}};
  return true;
}

CSettingBase* CExStandardFilter::operator+(tagFxSFolder& folder) { return makeRecord<CStandardFilterInfo>(folder); }
// The three analyses share one setting number, and the lex type keeps their hits in separate
// cells.
bool CExStandardFilter::analyses(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const {
  auto r = dynamic_cast<const CStandardFilterInfo*>(record);
  if (!r) return false;
  out = {{&r->fContentAnalysis, FX_LEX_CONTENT}, {&r->fSubjectAnalysis, FX_LEX_SUBJECT},
         {&r->fAttachAnalysis, FX_LEX_ATTACH}};
  return true;
}
// Subject comes first here, unlike in analyses, which affects only the numbering. With subject set
// b and content and attachment set a, a lone record gives b=0 and a=1. Later lookups go by name,
// so the two orders need not agree.
bool CExStandardFilter::separatorOrder(const CSettingBase* record, std::vector<FxAnalysisRef>& out) const {
  auto r = dynamic_cast<const CStandardFilterInfo*>(record);
  if (!r) return false;
  out = {{&r->fSubjectAnalysis, FX_LEX_SUBJECT}, {&r->fContentAnalysis, FX_LEX_CONTENT},
         {&r->fAttachAnalysis, FX_LEX_ATTACH}};
  return true;
}

// Criteria are keyed by the record's address, and a record that already has an entry causes a
// throw instead of being overwritten.
void CExStandardFilter::InsertCriteria(const CSettingBase* record, FxCriteriaMap& criteria) {
  if (!criteria.emplace(record, CStandFilterCriteria()).second) FX_THROW(0x130F);
}

bool CExStandardFilter::AddCriteria2Map(const CSettingBase* record, FxCriteriaMap& criteria) {
  if (!dynamic_cast<const CStandardFilterInfo*>(record)) return false;
  InsertCriteria(record, criteria);
  return true;
}

CSettingBase* CExSizeFilter::operator+(tagFxSFolder& folder) { return makeRecord<CSizeFilterInfo>(folder); }

CSettingBase* CExSpamFilter::operator+(tagFxSFolder& folder) { return makeRecord<CSpamFilterInfo>(folder); }

// A spam setting has no criteria of its own here; it adds those of the standard filter records in
// the rule lists it refers to.
bool CExSpamFilter::AddCriteria2Map(const CSettingBase* record, FxCriteriaMap& criteria) {
  auto r = dynamic_cast<const CSpamFilterInfo*>(record);
  if (!r) return false;
  // Kind 3 is the standard filter, as registered in CSettingExtractor. Null entries and other
  // kinds are passed over.
  auto addStandard = [&](const std::vector<CSettingBase*>& list) {
    for (const CSettingBase* s : list)
      if (s && CSettingExtractor::ConvertSettingId2FilterId(s->m_eSettingType) == 3)
        CExStandardFilter::InsertCriteria(s, criteria);
  };
  // The provided lists take precedence, and imported rules are considered only when those are
  // disabled. A list that is not loaded adds nothing and is not an error.
  if (r->m_info.bEnableOrvaneProvided) {
    if (auto spam = g_pairSpamInfoIdMap) addStandard(spam->first);
    if (r->m_info.bEnableContentScan)
      if (auto content = g_pairContentInfoIdMap) addStandard(content->first);
  } else if (r->m_import) {
    addStandard(r->m_import->pair.first);
  }
  return true;
}

// ---- keyword hits

char CLexJobWorker::AddResultByLexAnalysis(uint32_t setting, const CLexAnalysis& analysis, uint32_t lexType,
                                           CLexResultMap& map, const SLookupKey& key, const tagMatchInfo& match,
                                           uint32_t part, bool isMessage) {
  // The answer 1 also covers hits that do not concern this analysis; 0 is kept for an unknown part
  // or a missing cell.
  if (analysis.uiSearchThreshold == 0) return 1;
  if (key.uiLexType != lexType) return 1;
  const CScanPart& s = analysis.fScanPart;
  if (part == FX_PART_HEADER) {
    // The hash holds keywords wanted by either side, so the choice is made here. With only
    // bScanAttachHeadInfo set, a hit in the message's own header returns 1 and records nothing.
    if (!(isMessage ? s.bScanHeader : s.bScanAttachHeadInfo)) return 1;
  } else if (part == FX_PART_BODY) {
    if (!(isMessage ? s.bScanBody : s.bScanAttachment)) return 1;
  } else {
    return 0;
  }
  CKwordOccrVect* cell = map.GetResultEntity(setting, lexType, key.uiExpIdx);
  // The cell exists only if GenResultMap ran on this map for the part and setting beforehand.
  if (!cell) return 0;
  // The group index is stored with the position, so hits from different keyword groups of one
  // expression stay distinguishable within the shared cell.
  cell->AddKwordOccrInfo(std::make_pair(key.uiGroupIdx, key.uiReserved), match);
  return 1;
}
