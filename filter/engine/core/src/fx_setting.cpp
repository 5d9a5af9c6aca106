#include "fx_setting.h"

#include <cstdio>
#include <cstring>

#include "fx/fx_debug.h"
#include "fx/fx_token.h"
#include "fx_setting_util.h"

uint32_t CSettingBase::m_uiIvalid = 0xFFFFFFFFu;
const char* const FX_UNSET_TEXT = ">>~%^_^%~<<";

namespace fxset {

const char* nodeName(const tagFxUReg* n) {
  switch (n->kind) {
    case FX_NODE_FOLDER: return reinterpret_cast<const tagFxSFolder*>(n)->name;
    case FX_NODE_DWORD: return reinterpret_cast<const tagFxSDword*>(n)->name;
    case FX_NODE_STRING: return reinterpret_cast<const tagFxSString*>(n)->name;
    default: return nullptr;
  }
}

bool named(const tagFxUReg* n, uint32_t kind, const char* key) {
  if (n->kind != kind) return false;
  const char* name = nodeName(n);
  return name && std::strcmp(name, key) == 0;
}

bool dword(const tagFxUReg* n, const char* key, uint32_t& field) {
  if (!named(n, FX_NODE_DWORD, key)) return false;
  field = reinterpret_cast<const tagFxSDword*>(n)->value;
  return true;
}

bool text(const tagFxUReg* n, const char* key, cString& field) {
  if (!named(n, FX_NODE_STRING, key)) return false;
  const char* t = reinterpret_cast<const tagFxSString*>(n)->text;
  field = t ? t : "";
  return true;
}

bool sub(const tagFxUReg* n, const char* key, CSettingBase& record) {
  if (!named(n, FX_NODE_FOLDER, key)) return false;
  record + *const_cast<tagFxSFolder*>(reinterpret_cast<const tagFxSFolder*>(n));
  return true;
}

void addDword(tagFxSFolder* f, const char* key, const char* fmt, uint32_t v) {
  // The tree reads every dword text as hexadecimal: a decimal text of 10 or
  // more (a strip flag of -1, a size option of 16) would come back changed.
  (void)fmt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", unsigned(v));
  fxAddAnUint(f, key, buf);
}

void addText(tagFxSFolder* f, const char* key, const cString& v) { fxAddAString(f, key, v.c_str()); }

void addSub(tagFxSFolder* f, const char* key, const CSettingBase& record) {
  tagFxSFolder* s = fxAddAFolder(f, key);
  if (s) record.GenNativeSetting(s);
}

bool present(uint32_t v, const char* key) {
  if (v != CSettingBase::m_uiIvalid) return true;
  FX_TRACE(FXDBG_SETTING, "missing [%s]", key);
  return false;
}

bool present(const cString& v, const char* key) {
  if (!(v == FX_UNSET_TEXT)) return true;
  FX_TRACE(FXDBG_SETTING, "missing [%s]", key);
  return false;
}

bool wellFormed(const CSettingBase& r, const char* key, const char* msg) {
  if (r.IsWellFormed()) return true;
  FX_TRACE(FXDBG_SETTING, msg, key);
  return false;
}

}  // namespace fxset

using namespace fxset;

bool operator==(const tagFxUuidStruc& a, const tagFxUuidStruc& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

bool operator<(const tagFxUuidStruc& a, const tagFxUuidStruc& b) {
  auto be = [](const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  };
  uint32_t a1 = be(a.bytes, 4), b1 = be(b.bytes, 4);
  if (a1 != b1) return a1 > b1;  // Data1 descending
  uint32_t a2 = be(a.bytes + 4, 2), b2 = be(b.bytes + 4, 2);
  if (a2 != b2) return a2 < b2;
  uint32_t a3 = be(a.bytes + 6, 2), b3 = be(b.bytes + 6, 2);
  if (a3 != b3) return a3 < b3;
  return std::memcmp(a.bytes + 8, b.bytes + 8, 8) < 0;
}

// ---- CBasicInfo

CBasicInfo::CBasicInfo() : CSettingBase(FX_ST_BASIC_INFO), eFilterType(m_uiIvalid), eUUID{}, strSignature(FX_UNSET_TEXT) {}

CSettingBase* CBasicInfo::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    if (n->kind == FX_NODE_UUID) {
      std::memcpy(eUUID.bytes, reinterpret_cast<const tagFxSUuid*>(n)->bytes, 16);
      return;
    }
    dword(n, "eFilterType", eFilterType) || text(n, "strSignature", strSignature);
  });
  return this;
}

void CBasicInfo::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  fxAddAString(folder, "strSignature", "Fltx");
  addDword(folder, "eFilterType", "%u", eFilterType);
  char hex[16 * 3 + 1];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + i * 3, 4, "%02x,", eUUID.bytes[i]);
  hex[16 * 3 - 1] = 0;
  fxAddAnUuid(folder, "eUUID", hex);
}

bool CBasicInfo::IsWellFormed() const {
  bool ok = true;
  if (strSignature == FX_UNSET_TEXT) {
    FX_TRACE(FXDBG_SETTING, "missing [%s]", "Fltx");
    ok = false;
  }
  if (!(strSignature == "Fltx")) {
    FX_TRACE(FXDBG_SETTING, "error occurs in [%s]", "Fltx");
    ok = false;
  }
  ok &= present(eFilterType, "eFilterType");
  static const tagFxUuidStruc nil{};
  if (eUUID == nil) {
    FX_TRACE(FXDBG_SETTING, "error occurs in [%s]", "eUUID");
    ok = false;
  }
  return ok;
}

// ---- CAnnotation

CAnnotation::CAnnotation()
    : CSettingBase(FX_ST_ANNOTATION), tok_wtrRichAnnotation(FX_UNSET_TEXT), strCharset(FX_UNSET_TEXT),
      bAppendAtStart(m_uiIvalid) {}
CAnnotation::CAnnotation(uint32_t appendAtStart) : CSettingBase(FX_ST_ANNOTATION), bAppendAtStart(appendAtStart) {}

CSettingBase* CAnnotation::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    text(n, "tok_wtrRichAnnotation", tok_wtrRichAnnotation) || text(n, "strCharset", strCharset) ||
        dword(n, "bAppendAtStart", bAppendAtStart);
  });
  return this;
}

void CAnnotation::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addText(folder, "tok_wtrRichAnnotation", tok_wtrRichAnnotation);
  addText(folder, "strCharset", strCharset);
  addDword(folder, "bAppendAtStart", "%u", bAppendAtStart);
}

bool CAnnotation::IsWellFormed() const {
  bool ok = present(tok_wtrRichAnnotation, "tok_wtrRichAnnotation");
  ok &= present(strCharset, "strCharset");
  ok &= present(bAppendAtStart, "bAppendAtStart");
  return ok;
}

// ---- CSizeThreshold

CSizeThreshold::CSizeThreshold()
    : CSettingBase(FX_ST_SIZE_THRESHOLD), bEnableThreshold(m_uiIvalid), eCompare(m_uiIvalid), uiThreshold(m_uiIvalid) {}
CSizeThreshold::CSizeThreshold(uint32_t enable, uint32_t compare, uint32_t threshold)
    : CSettingBase(FX_ST_SIZE_THRESHOLD), bEnableThreshold(enable), eCompare(compare), uiThreshold(threshold) {}

CSettingBase* CSizeThreshold::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    dword(n, "bEnableThreshold", bEnableThreshold) || dword(n, "eCompare", eCompare) ||
        dword(n, "uiThreshold", uiThreshold);
  });
  return this;
}

void CSizeThreshold::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addDword(folder, "bEnableThreshold", "%u", bEnableThreshold);
  addDword(folder, "eCompare", "%u", eCompare);
  addDword(folder, "uiThreshold", "%x", uiThreshold);
}

bool CSizeThreshold::IsWellFormed() const {
  bool ok = present(bEnableThreshold, "bEnableThreshold");
  ok &= present(eCompare, "eCompare");
  ok &= present(uiThreshold, "uiThreshold");
  return ok;
}

// ---- CVecSz

CVecSz::CVecSz() : CSettingBase(FX_ST_VEC_SZ), szVecName(FX_UNSET_TEXT), bEnableVecName(m_uiIvalid) {}
CVecSz::CVecSz(uint32_t enableVecName) : CSettingBase(FX_ST_VEC_SZ), bEnableVecName(enableVecName) {}

CSettingBase* CVecSz::operator+(tagFxSFolder& folder) {
  m_vecItems.clear();
  forEachNode(folder, [&](const tagFxUReg* n) {
    if (dword(n, "bEnableVecName", bEnableVecName) || text(n, "szVecName", szVecName)) return;
    if (n->kind == FX_NODE_STRING) {
      const char* t = reinterpret_cast<const tagFxSString*>(n)->text;
      m_vecItems.emplace_back(t ? t : "");
    }
  });
  return this;
}

void CVecSz::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addText(folder, "szVecName", szVecName);
  addDword(folder, "bEnableVecName", "%u", bEnableVecName);
  char key[16];
  for (size_t i = 0; i < m_vecItems.size(); ++i) {
    std::snprintf(key, sizeof key, "sz_%03d", int(i));
    addText(folder, key, m_vecItems[i]);
  }
}

bool CVecSz::IsWellFormed() const {
  bool ok = true;
  char key[16];
  for (size_t i = 0; i < m_vecItems.size(); ++i) {
    std::snprintf(key, sizeof key, "sz_%03d", int(i));
    ok &= present(m_vecItems[i], key);
  }
  ok &= present(szVecName, "szVecName");
  ok &= present(bEnableVecName, "bEnableVecName");
  return ok;
}

void CVecSz::GetFieldVect(std::vector<cString>& out) const {
  out.clear();
  cString prefix(szVecName);
  prefix.make_lower();
  if (bEnableVecName) out.push_back(prefix);
  for (const cString& item : m_vecItems) {
    if (item.size() == 0) continue;
    cString lower(item);
    lower.make_lower();
    cString name(prefix);
    name += "/";
    name += lower;
    out.push_back(name);
  }
}

// ---- CMapSz

CMapSz::CMapSz() : CSettingBase(FX_ST_MAP_SZ) {}

CSettingBase* CMapSz::operator+(tagFxSFolder& folder) {
  m_vecItems.clear();
  forEachNode(folder, [&](const tagFxUReg* n) {
    if (n->kind != FX_NODE_FOLDER) return;
    CVecSz v;
    v + *const_cast<tagFxSFolder*>(reinterpret_cast<const tagFxSFolder*>(n));
    m_vecItems.push_back(v);
  });
  return this;
}

void CMapSz::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  char key[16];
  for (size_t i = 0; i < m_vecItems.size(); ++i) {
    std::snprintf(key, sizeof key, "vec_%03d", int(i));
    addSub(folder, key, m_vecItems[i]);
  }
}

bool CMapSz::IsWellFormed() const {
  for (const CVecSz& v : m_vecItems)
    if (!wellFormed(v, "f_map_sz", "error occurs in [%s]")) return false;
  return true;
}

void CMapSz::GetFieldVect(std::vector<cString>& out) const {
  out.clear();
  std::vector<cString> part;
  for (const CVecSz& v : m_vecItems) {
    v.GetFieldVect(part);
    out.insert(out.end(), part.begin(), part.end());
  }
}

// ---- CDataTypeConfig

CDataTypeConfig::CDataTypeConfig() : CSettingBase(FX_ST_DATA_TYPE_CONFIG), eApply2Data(m_uiIvalid) {}
CDataTypeConfig::CDataTypeConfig(uint32_t apply) : CSettingBase(FX_ST_DATA_TYPE_CONFIG), eApply2Data(apply) {}

CSettingBase* CDataTypeConfig::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    dword(n, "eApply2Data", eApply2Data) || sub(n, "vec_strSubformat", vec_strSubformat);
  });
  return this;
}

void CDataTypeConfig::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addDword(folder, "eApply2Data", "%u", eApply2Data);
  addSub(folder, "vec_strSubformat", vec_strSubformat);
}

bool CDataTypeConfig::IsWellFormed() const {
  bool ok = present(eApply2Data, "eApply2Data");
  ok &= wellFormed(vec_strSubformat, "vec_strSubformat", "missing [%s]");
  return ok;
}

// ---- CExpression

CExpression::CExpression()
    : CSettingBase(FX_ST_EXPRESSION), bEnable(m_uiIvalid), bCaseSensitive(m_uiIvalid), bEnableSynonym(m_uiIvalid),
      uiWeight(m_uiIvalid), op_wtrExpression(FX_UNSET_TEXT) {}
CExpression::CExpression(uint32_t enable, uint32_t caseSensitive, uint32_t enableSynonym, uint32_t weight)
    : CSettingBase(FX_ST_EXPRESSION), bEnable(enable), bCaseSensitive(caseSensitive), bEnableSynonym(enableSynonym),
      uiWeight(weight) {}

CExpression::CExpression(const CExpression& o)
    : CSettingBase(FX_ST_EXPRESSION), bEnable(o.bEnable), bCaseSensitive(o.bCaseSensitive),
      bEnableSynonym(o.bEnableSynonym), uiWeight(o.uiWeight), op_wtrExpression(o.op_wtrExpression) {
  InstanciateExp();
}

CExpression::CExpression(CExpression&& o) noexcept
    : CSettingBase(FX_ST_EXPRESSION), bEnable(o.bEnable), bCaseSensitive(o.bCaseSensitive),
      bEnableSynonym(o.bEnableSynonym), uiWeight(o.uiWeight), op_wtrExpression(o.op_wtrExpression),
      m_pTree(std::move(o.m_pTree)) {}

CExpression& CExpression::operator=(const CExpression& o) {
  bEnable = o.bEnable;
  bCaseSensitive = o.bCaseSensitive;
  bEnableSynonym = o.bEnableSynonym;
  uiWeight = o.uiWeight;
  op_wtrExpression = o.op_wtrExpression;
  return *this;
}

void CExpression::InstanciateExp() {
  if (m_pTree || !bEnable) return;
  m_pTree.reset(new CExpTree(op_wtrExpression.c_str(), bCaseSensitive != 0, false));
}

CSettingBase* CExpression::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    dword(n, "bEnable", bEnable) || dword(n, "bCaseSensitive", bCaseSensitive) ||
        dword(n, "bEnableSynonym", bEnableSynonym) || text(n, "op_wtrExpression", op_wtrExpression) ||
        dword(n, "uiWeight", uiWeight);
  });
  return this;
}

void CExpression::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addDword(folder, "bEnable", "%x", bEnable);
  addDword(folder, "bCaseSensitive", "%x", bCaseSensitive);
  addDword(folder, "bEnableSynonym", "%x", bEnableSynonym);
  addText(folder, "op_wtrExpression", op_wtrExpression);
  addDword(folder, "uiWeight", "%x", uiWeight);
}

bool CExpression::IsWellFormed() const {
  bool ok = present(bEnable, "bEnable");
  ok &= present(bCaseSensitive, "bCaseSensitive");
  ok &= present(bEnableSynonym, "bEnableSynonym");
  ok &= present(op_wtrExpression, "op_wtrExpression");
  ok &= present(uiWeight, "uiWeight");
  return ok;
}

// ---- CVecExp

CVecExp::CVecExp() : CSettingBase(FX_ST_VEC_EXP), bHasNotOperator(false) {}

CSettingBase* CVecExp::operator+(tagFxSFolder& folder) {
  m_vecItems.clear();
  forEachNode(folder, [&](const tagFxUReg* n) {
    if (n->kind != FX_NODE_FOLDER) return;
    CExpression e;
    e + *const_cast<tagFxSFolder*>(reinterpret_cast<const tagFxSFolder*>(n));
    m_vecItems.push_back(CExpression(e));  // the copy compiles its tree
    const CExpTree* t = m_vecItems.back().GetTree();
    if (t && t->m_bHasNotOperator) bHasNotOperator = true;
  });
  return this;
}

void CVecExp::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  char key[16];
  for (size_t i = 0; i < m_vecItems.size(); ++i) {
    std::snprintf(key, sizeof key, "f_exp_%03d", int(i));
    addSub(folder, key, m_vecItems[i]);
  }
}

bool CVecExp::IsWellFormed() const {
  for (const CExpression& e : m_vecItems)
    if (!wellFormed(e, "f_vec_sz", "error occurs in [%s]")) return false;
  return true;
}

// ---- CScanPart

CScanPart::CScanPart()
    : CSettingBase(FX_ST_SCAN_PART), bScanHeader(m_uiIvalid), bScanBody(m_uiIvalid), bScanAttachHeadInfo(m_uiIvalid),
      bScanAttachment(m_uiIvalid) {}
CScanPart::CScanPart(uint32_t header, uint32_t body, uint32_t attachHeadInfo, uint32_t attachment)
    : CSettingBase(FX_ST_SCAN_PART), bScanHeader(header), bScanBody(body), bScanAttachHeadInfo(attachHeadInfo),
      bScanAttachment(attachment) {}

CSettingBase* CScanPart::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    dword(n, "bScanHeader", bScanHeader) || dword(n, "bScanBody", bScanBody) ||
        dword(n, "bScanAttachHeadInfo", bScanAttachHeadInfo) || dword(n, "bScanAttachment", bScanAttachment) ||
        sub(n, "f_map_strExportedFields", f_map_strExportedFields) ||
        sub(n, "f_map_strAttachFields", f_map_strAttachFields);
  });
  return this;
}

void CScanPart::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addDword(folder, "bScanHeader", "%u", bScanHeader);
  addDword(folder, "bScanBody", "%u", bScanBody);
  addDword(folder, "bScanAttachHeadInfo", "%u", bScanAttachHeadInfo);
  addDword(folder, "bScanAttachment", "%u", bScanAttachment);
  addSub(folder, "f_map_strExportedFields", f_map_strExportedFields);
  addSub(folder, "f_map_strAttachFields", f_map_strAttachFields);
}

bool CScanPart::IsWellFormed() const {
  bool ok = present(bScanHeader, "bScanHeader");
  ok &= present(bScanBody, "bScanBody");
  ok &= present(bScanAttachHeadInfo, "bScanAttachHeadInfo");
  ok &= present(bScanAttachment, "bScanAttachment");
  ok &= wellFormed(f_map_strExportedFields, "f_map_strExportedFields", "error occurs in [%s]");
  ok &= wellFormed(f_map_strAttachFields, "f_map_strAttachFields", "error occurs in [%s]");
  return ok;
}

void CScanPart::GetFieldVect(std::vector<cString>& out) const {
  out.clear();
  std::vector<cString> part;
  if (bScanHeader) {
    f_map_strExportedFields.GetFieldVect(part);
    out.insert(out.end(), part.begin(), part.end());
  }
  if (bScanAttachHeadInfo) {
    f_map_strAttachFields.GetFieldVect(part);
    out.insert(out.end(), part.begin(), part.end());
  }
}

// ---- CLexAnalysis

CLexAnalysis::CLexAnalysis()
    : CSettingBase(FX_ST_LEX_ANALYSIS), uiSearchThreshold(m_uiIvalid), uiNearness(m_uiIvalid), uiOccurrence(m_uiIvalid),
      wtrSeparator(FX_UNSET_TEXT) {}
CLexAnalysis::CLexAnalysis(uint32_t threshold, uint32_t nearness, uint32_t occurrence, const char* separator)
    : CSettingBase(FX_ST_LEX_ANALYSIS), uiSearchThreshold(threshold), uiNearness(nearness), uiOccurrence(occurrence),
      wtrSeparator(separator ? separator : "") {}

CSettingBase* CLexAnalysis::operator+(tagFxSFolder& folder) {
  forEachNode(folder, [&](const tagFxUReg* n) {
    if (text(n, "wtrSeparator", wtrSeparator)) {
      CTokenParser parser("", 0, wtrSeparator.c_str(), false, false);
      wtrSeparator = parser.GetSortedSeparator();
      return;
    }
    dword(n, "uiSearchThreshold", uiSearchThreshold) || sub(n, "f_vecExpression", f_vecExpression) ||
        dword(n, "uiNearness", uiNearness) || dword(n, "uiOccurrence", uiOccurrence) ||
        sub(n, "fScanPart", fScanPart) || sub(n, "f_map_wtrSynonyms", f_map_wtrSynonyms);
  });
  InstanciateSynonym();
  return this;
}

void CLexAnalysis::InstanciateSynonym() {
  if (uiSearchThreshold == 0 || f_vecExpression.m_vecItems.empty()) return;
  for (CExpression& e : f_vecExpression.m_vecItems) {
    CExpTree* tree = e.GetTree();
    if (!tree || !e.bEnableSynonym) continue;
    std::vector<CVecSz> groups = f_map_wtrSynonyms.m_vecItems;
    for (const CVecSz& g : groups)
      if (g.bEnableVecName) tree->AddSynonyms(g.szVecName.c_str(), g.m_vecItems);
  }
}

void CLexAnalysis::GenNativeSetting(tagFxSFolder* folder) const {
  if (!folder) return;
  addDword(folder, "uiSearchThreshold", "%x", uiSearchThreshold);
  addSub(folder, "f_vecExpression", f_vecExpression);
  addDword(folder, "uiNearness", "%x", uiNearness);
  addDword(folder, "uiOccurrence", "%x", uiOccurrence);
  addText(folder, "wtrSeparator", wtrSeparator);
  addSub(folder, "fScanPart", fScanPart);
  addSub(folder, "f_map_wtrSynonyms", f_map_wtrSynonyms);
}

bool CLexAnalysis::IsWellFormed() const {
  bool ok = present(uiSearchThreshold, "uiSearchThreshold");
  ok &= present(uiNearness, "uiNearness");
  ok &= present(uiOccurrence, "uiOccurrence");
  ok &= present(wtrSeparator, "wtrSeparator");
  ok &= wellFormed(f_vecExpression, "f_vecExpression", "error occurs in [%s]");
  ok &= wellFormed(f_map_wtrSynonyms, "f_map_wtrSynonyms", "error occurs in [%s]");
  ok &= wellFormed(fScanPart, "fScanPart", "error occurs in [%s]");
  return ok;
}

// ---- CSimpleEncoder

bool CSimpleEncoder::toEncodedString(const unsigned char* bytes, uint32_t count, cString& out) {
  out = "";
  if (!bytes) return false;
  for (uint32_t i = 0; i < count; ++i) {
    out += char('A' + (bytes[i] >> 4));
    out += char('A' + (bytes[i] & 15));
  }
  return true;
}

uint32_t CSimpleEncoder::fromEncodedString(const cString& text, unsigned char* out, uint32_t capacity) {
  size_t half = text.size() / 2;
  if (!out || capacity < half) return 0xFFFFFFFFu;
  if (capacity > 0) out[0] = 0;  // never past a buffer of no room
  const char* t = text.c_str();
  for (size_t i = 0; i < half; ++i)
    out[i] = static_cast<unsigned char>((((t[2 * i] - 'A') & 15) << 4) | ((t[2 * i + 1] - 'A') & 15));
  return static_cast<uint32_t>(half);
}
