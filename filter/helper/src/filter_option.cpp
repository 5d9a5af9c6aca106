#include "fxh/filter_option.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "fx/fx_charset.h"
#include "fx/fx_debug.h"
#include "fx/fx_error.h"
#include "fx/fx_filetype.h"
#include "fxh/reg_ini.h"

uint32_t CFilterOption::m_ui32Index = 0;
const char* const CFilterOption::m_szExpSep = "\t";
const char* const CFilterOption::m_szDateSep = ":";
const char* const CFilterOption::m_szTimeSep = ",";
const char* const CFilterOption::m_szPeriodSep = "-";
const char* const CFilterOption::m_szAllOn = "ALLON";
const char* const CFilterOption::m_szAllOff = "ALLOFF";
const char* const CFilterOption::m_szDateTable[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

namespace {

const char kFilterOption[] = "FilterOption";
// Appended to the separators of a filter reading From, To or Cc.
const char kAddressSeparators[] = ",;<>\"";

uint32_t widen(char c) { return uint32_t(int32_t(static_cast<signed char>(c))); }

const char* orEmpty(const char* s) { return s ? s : ""; }

// New copies of the texts into the outputs: every output is allocated
// before any is filled; when one allocation fails, those made are released,
// every output is null, and CFxError 5 is thrown.
void giveCopies(std::initializer_list<std::pair<char**, const char*>> list) {
  for (const auto& p : list) *p.first = nullptr;
  for (const auto& p : list) {
    char* s = new (std::nothrow) char[std::strlen(p.second) + 1];
    if (!s) {
      for (const auto& q : list) {
        delete[] *q.first;
        *q.first = nullptr;
      }
      throw CFxError(FXERR_NO_MEMORY, kFilterOption, __LINE__);
    }
    *p.first = s;
  }
  for (const auto& p : list) std::strcpy(*p.first, p.second);
}

char* copyOrNull(const char* text) {
  char* s = new (std::nothrow) char[std::strlen(text) + 1];
  if (s) std::strcpy(s, text);
  return s;
}

void releaseCopies(std::initializer_list<char**> list) {
  for (char** p : list) {
    delete[] *p;
    *p = nullptr;
  }
}

// Each piece between tabs, empty ones included.
std::vector<cString> splitTabs(const char* text) {
  std::vector<cString> out;
  const char* p = text;
  for (;;) {
    const char* t = std::strchr(p, '\t');
    if (!t) {
      out.emplace_back(p);
      break;
    }
    out.emplace_back(p, size_t(t - p));
    p = t + 1;
  }
  return out;
}

cString joinTabs(const std::vector<cString>& items) {
  cString out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "\t";
    out += items[i];
  }
  return out;
}

CVecSz vecSz(const char* name, uint32_t enable, std::initializer_list<const char*> items = {}) {
  CVecSz v(enable);
  v.szVecName = name;
  for (const char* i : items) v.m_vecItems.emplace_back(i);
  return v;
}

const tagFxSFolder* basicInfoWith(const tagFxSFolder* folder, uint32_t kind) {
  for (const tagFxSFolder* f = folder; f; f = f->next)
    for (const tagFxUReg* c : f->child) {
      if (!c || c->kind != FX_NODE_FOLDER) continue;
      auto* sub = reinterpret_cast<const tagFxSFolder*>(c);
      if (!sub->name || std::strcmp(sub->name, "fBasicInfo") != 0) continue;
      for (const tagFxSFolder* g = sub; g; g = g->next)
        for (const tagFxUReg* v : g->child)
          if (v && v->kind == kind) return reinterpret_cast<const tagFxSFolder*>(v);
    }
  return nullptr;
}

}  // namespace

// ---- construction and identity

CFilterOption::CFilterOption() : m_uiIndex(0), m_pFolder(nullptr), m_uiKind(FXH_KIND_NONE) {}

CFilterOption::CFilterOption(tagFxSFolder* folder, const tagFxNameInfo& name)
    : m_strName(name.name), m_strCharset(name.charset), m_uiIndex(0), m_uuid{}, m_pFolder(folder),
      m_uiKind(FXH_KIND_NONE) {
  GetSFolderUuid(folder, m_uuid);
  switch (GetSFolderFilterType(folder)) {
    case 1: m_uiKind = FXH_KIND_CONTENT; break;
    case 2: m_uiKind = FXH_KIND_ATTACHMENT; break;
    case 3: m_uiKind = FXH_KIND_STANDARD; break;
    case 4: m_uiKind = FXH_KIND_SIZE; break;
    case 5: m_uiKind = FXH_KIND_DISCLAIMER; break;
    case 6: m_uiKind = FXH_KIND_SPAM; break;
    default: break;
  }
}

int CFilterOption::GetSFolderFilterType(const tagFxSFolder* folder) {
  auto* d = reinterpret_cast<const tagFxSDword*>(basicInfoWith(folder, FX_NODE_DWORD));
  return d ? int(d->value) : 0;
}

void CFilterOption::GetSFolderUuid(const tagFxSFolder* folder, tagFxUuidStruc& uuid) {
  auto* u = reinterpret_cast<const tagFxSUuid*>(basicInfoWith(folder, FX_NODE_UUID));
  if (u) std::memcpy(uuid.bytes, u->bytes, 16);
}

cString CFilterOption::GetFilterUtf8Name() const {
  cString out;
  CUtf8Converter conv(m_strCharset.c_str());
  if (!conv.toUTF8(m_strName.c_str(), out, 0)) out.clear();
  return out;
}

void CFilterOption::DeleteFilterFolder() {
  if (m_pFolder) deleteFilterFolder(reinterpret_cast<tagFxUReg*>(m_pFolder));
  m_pFolder = nullptr;
}

tagFxSFolder* CFilterOption::beginCompose(const char* stem) {
  if (m_pFolder) return nullptr;
  uint32_t n = m_ui32Index++;
  cString name;
  name.format("%s_%05u", stem, unsigned(n));
  tagFxSFolder* f = createFilterFolder(name.c_str());
  if (!f) FX_TRACE(FXDBG_ERROR, "filter folder [%s] could not be made", name.c_str());
  return f;
}

void CFilterOption::finishCompose(tagFxSFolder* folder, CFilterSettingBase& record, uint32_t engineType,
                                  uint32_t kind, const char* charset, const char* name) {
  record.fBasicInfo.eFilterType = engineType;
  CGenUuid::CreateUuid(m_uuid);
  record.fBasicInfo.eUUID = m_uuid;
  record.fBasicInfo.strSignature = "Fltx";
  try {
    record.GenNativeSetting(folder);
  } catch (...) {
    deleteFilterFolder(reinterpret_cast<tagFxUReg*>(folder));
    throw;
  }
  m_pFolder = folder;
  m_strCharset = orEmpty(charset);
  m_strName = orEmpty(name);
  m_uiKind = kind;
  FX_TRACE(FXDBG_CALL, "filter folder [%s] composed, kind %u", folder->name, unsigned(kind));
}

// ---- size and anti-spam filters

bool CFilterOption::GenSizeFilterOption(const char* charset, const char* name, uint16_t sizeOptions,
                                        const char* helpTime, uint16_t compare, uint32_t threshold, char strip) {
  tagFxSFolder* f = beginCompose("SIZE FILTER");
  if (!f) return false;
  CSizeFilterInfo rec(sizeOptions, widen(strip));
  rec.strTimeRestriction = ConvertHelpTime2NativeTime(orEmpty(helpTime));
  rec.fSizeThreshold = CSizeThreshold(1, compare, threshold);
  finishCompose(f, rec, 4, FXH_KIND_SIZE, charset, name);
  return true;
}

bool CFilterOption::ExtractSizeFilterOption(char** charset, char** name, uint16_t* sizeOptions, char** helpTime,
                                            uint16_t* compare, uint32_t* threshold, char* strip) const {
  if (!m_pFolder) return false;
  CSizeFilterInfo rec;
  rec + *m_pFolder;
  *sizeOptions = uint16_t(rec.eSizeOptions);
  *compare = uint16_t(rec.fSizeThreshold.eCompare);
  *threshold = rec.fSizeThreshold.uiThreshold;
  *strip = char(rec.bStripWhenTrigger);
  cString help = ConvertNativeTime2HelpTime(rec.strTimeRestriction.c_str());
  giveCopies({{charset, m_strCharset.c_str()}, {name, m_strName.c_str()}, {helpTime, help.c_str()}});
  return true;
}

bool CFilterOption::GenSpamFilterOption(const char* charset, const char* name, FxSpamDBOption source,
                                        const char* importPath) {
  tagFxSFolder* f = beginCompose("SPAM FILTER");
  if (!f) return false;
  CSpamFilterInfoEx rec;
  rec.bEnableOrvaneProvided = (source == FX_SPAM_PROVIDED || source == FX_SPAM_PROVIDED_AND_CONTENT) ? 1 : 0;
  rec.bEnableContentScan = source == FX_SPAM_PROVIDED_AND_CONTENT ? 1 : 0;
  rec.strImportPath = source == FX_SPAM_IMPORTED ? orEmpty(importPath) : "";
  finishCompose(f, rec, 6, FXH_KIND_SPAM, charset, name);
  return true;
}

bool CFilterOption::ExtractSpamFilterOption(char** charset, char** name, FxSpamDBOption* source,
                                            char** importPath) const {
  if (!m_pFolder) return false;
  CSpamFilterInfoEx rec;
  rec + *m_pFolder;
  *source = rec.bEnableOrvaneProvided == 0 ? FX_SPAM_IMPORTED
            : rec.bEnableContentScan      ? FX_SPAM_PROVIDED_AND_CONTENT
                                          : FX_SPAM_PROVIDED;
  giveCopies({{charset, m_strCharset.c_str()}, {name, m_strName.c_str()}, {importPath, rec.strImportPath.c_str()}});
  return true;
}

// ---- expression lists and scan parts

void CFilterOption::GenVecExp(CVecExp& vec, char caseFlag, const char* list) {
  if (!list || !*list) return;
  std::vector<CExpression> items;
  for (const cString& piece : splitTabs(list)) {
    CExpression e(1, widen(caseFlag), 0, 1);
    e.op_wtrExpression = piece;
    items.push_back(e);
  }
  vec.m_vecItems = std::move(items);
}

void CFilterOption::ConvertVecExp(const CVecExp& vec, char& caseFlag, cString& list) {
  caseFlag = 0;
  list.clear();
  if (vec.m_vecItems.empty()) return;
  caseFlag = char(vec.m_vecItems[0].bCaseSensitive);
  std::vector<cString> texts;
  for (const CExpression& e : vec.m_vecItems) texts.push_back(e.op_wtrExpression);
  list = joinTabs(texts);
}

void CFilterOption::GenAttachmentScanPart(CScanPart& part, char names, char contentType) {
  part.bScanHeader = 0;
  part.bScanBody = 0;
  part.bScanAttachHeadInfo = 1;
  part.bScanAttachment = 0;
  part.f_map_strExportedFields.m_vecItems.clear();
  part.f_map_strAttachFields.m_vecItems.clear();
  CVecSz type = vecSz("content-type", contentType ? 1 : 0);
  CVecSz disposition = vecSz("content-disposition", 0);
  if (names) {
    type.m_vecItems.emplace_back("name");
    disposition.m_vecItems.emplace_back("filename");
  }
  part.f_map_strAttachFields.m_vecItems.push_back(type);
  part.f_map_strAttachFields.m_vecItems.push_back(disposition);
}

// ---- standard filter

namespace {
void standardLex(CLexAnalysis& lex, char caseFlag, const char* list, char on) {
  CFilterOption::GenVecExp(lex.f_vecExpression, caseFlag, list);
  lex.uiSearchThreshold = on ? 1 : 0;
  lex.uiNearness = 10;
  lex.wtrSeparator = "";
  lex.uiOccurrence = 5;
  lex.f_map_wtrSynonyms.m_vecItems.clear();
}
}  // namespace

void CFilterOption::GenStandardFilterSubjectLex(CLexAnalysis& lex, char caseFlag, const char* list, char on) {
  lex.fScanPart = CScanPart(1, 0, 0, 0);
  lex.fScanPart.f_map_strExportedFields.m_vecItems.push_back(vecSz("Subject", 1));
  standardLex(lex, caseFlag, list, on);
}

void CFilterOption::GenStandardFilterBodyLex(CLexAnalysis& lex, char caseFlag, const char* list, char on) {
  lex.fScanPart = CScanPart(0, 1, 0, 0);
  standardLex(lex, caseFlag, list, on);
}

void CFilterOption::GenStandardFilterAttachLex(CLexAnalysis& lex, char caseFlag, const char* list, char on) {
  GenAttachmentScanPart(lex.fScanPart, 1, 0);
  standardLex(lex, caseFlag, list, on);
}

bool CFilterOption::GenStandardFilterOption(const char* charset, const char* name, uint16_t sizeSwitch,
                                            uint16_t compare, uint32_t threshold, char subjectCase,
                                            const char* subjectList, char subjectSwitch, char bodyCase,
                                            const char* bodyList, char bodySwitch, char attachCase,
                                            const char* attachList, char attachSwitch) {
  tagFxSFolder* f = beginCompose("STANDARD FILTER");
  if (!f) return false;
  CStandardFilterInfo rec;
  rec.fSizeThreshold = CSizeThreshold(sizeSwitch, compare, threshold);
  GenStandardFilterSubjectLex(rec.fSubjectAnalysis, subjectCase, subjectList, subjectSwitch);
  GenStandardFilterBodyLex(rec.fContentAnalysis, bodyCase, bodyList, bodySwitch);
  GenStandardFilterAttachLex(rec.fAttachAnalysis, attachCase, attachList, attachSwitch);
  finishCompose(f, rec, 3, FXH_KIND_STANDARD, charset, name);
  return true;
}

bool CFilterOption::ExtractStandardFilterOption(char** charset, char** name, uint16_t* sizeSwitch,
                                                uint16_t* compare, uint32_t* threshold, char* subjectCase,
                                                char** subjectList, char* subjectSwitch, char* bodyCase,
                                                char** bodyList, char* bodySwitch, char* attachCase,
                                                char** attachList, char* attachSwitch) const {
  if (!m_pFolder) return false;
  CStandardFilterInfo rec;
  rec + *m_pFolder;
  *sizeSwitch = uint16_t(rec.fSizeThreshold.bEnableThreshold);
  *compare = uint16_t(rec.fSizeThreshold.eCompare);
  *threshold = rec.fSizeThreshold.uiThreshold;
  cString subject, body, attach;
  ConvertVecExp(rec.fSubjectAnalysis.f_vecExpression, *subjectCase, subject);
  *subjectSwitch = rec.fSubjectAnalysis.uiSearchThreshold ? 1 : 0;
  ConvertVecExp(rec.fContentAnalysis.f_vecExpression, *bodyCase, body);
  *bodySwitch = rec.fContentAnalysis.uiSearchThreshold ? 1 : 0;
  ConvertVecExp(rec.fAttachAnalysis.f_vecExpression, *attachCase, attach);
  *attachSwitch = rec.fAttachAnalysis.uiSearchThreshold ? 1 : 0;
  giveCopies({{charset, m_strCharset.c_str()},
              {name, m_strName.c_str()},
              {subjectList, subject.c_str()},
              {bodyList, body.c_str()},
              {attachList, attach.c_str()}});
  return true;
}

// ---- attachment filter

void CFilterOption::GenAttachmentFilterDataType(CDataTypeConfig& config, uint16_t apply, const int* ids, int count) {
  config.eApply2Data = apply;
  config.vec_strSubformat = vecSz("Extension Type", 1);
  std::vector<cString> names;
  for (int i = 0; ids && i < count; ++i) {
    CFileTypeInfo::getVecSubFormatByQoreID(names, ids[i]);
    for (const cString& n : names) config.vec_strSubformat.m_vecItems.push_back(n);
  }
}

void CFilterOption::GenAttachmentFilterDataType(CDataTypeConfig& config, uint16_t apply, const tagFxFileType* types,
                                                int count) {
  config.eApply2Data = apply;
  config.vec_strSubformat = vecSz("Extension Type", 1);
  for (int i = 0; types && i < count; ++i) {
    const char* n = CFileTypeInfo::getVecSubFormatByQoreID(types[i].qoreType, types[i].qoreSubType);
    if (n) config.vec_strSubformat.m_vecItems.emplace_back(n);
  }
}

int CFilterOption::ConvertAttachmentFilterDataType(const CDataTypeConfig& config, uint16_t& apply,
                                                   std::vector<int>& ids) {
  apply = uint16_t(config.eApply2Data);
  ids.clear();
  std::vector<int> found;
  for (const cString& n : config.vec_strSubformat.m_vecItems) {
    CFileTypeInfo::getVecQoreIdBySubFormat(found, n.c_str());
    ids.insert(ids.end(), found.begin(), found.end());
  }
  return int(ids.size());
}

int CFilterOption::ConvertAttachmentFilterDataType(const CDataTypeConfig& config, uint16_t& apply,
                                                   std::vector<tagFxFileType>& types) {
  apply = uint16_t(config.eApply2Data);
  types.clear();
  for (const cString& n : config.vec_strSubformat.m_vecItems) {
    int t = 0, s = 0;
    if (CFileTypeInfo::getVecQoreIdBySubFormat(t, s, n.c_str())) types.push_back({t, s});
  }
  return int(types.size());
}

namespace {

void attachmentRecord(CAttachFilterInfo& rec, uint16_t detect, char nameCheck, const char* list, char strip) {
  CFilterOption::GenVecExp(rec.fLexAnalysis.f_vecExpression, 0, list);
  CFilterOption::GenAttachmentScanPart(rec.fLexAnalysis.fScanPart, 1, nameCheck);
  rec.fLexAnalysis.uiSearchThreshold = rec.fLexAnalysis.f_vecExpression.m_vecItems.empty() ? 0 : 1;
  rec.fLexAnalysis.uiNearness = 10;
  rec.fLexAnalysis.uiOccurrence = 5;
  rec.fLexAnalysis.wtrSeparator = "";
  rec.fLexAnalysis.f_map_wtrSynonyms.m_vecItems.clear();
  rec.bStripWhenTrigger = widen(strip);
  rec.eDetectOptions = detect;
}

char nameCheckOf(const CAttachFilterInfo& rec) {
  for (const CVecSz& v : rec.fLexAnalysis.fScanPart.f_map_strAttachFields.m_vecItems)
    if (v.szVecName == "content-type") return char(v.bEnableVecName);
  return 0;
}

// Strings first, then the array; on a failed allocation everything made is
// released and CFxError 5 thrown.
template <typename T>
void giveAttachment(char** charset, const char* cs, char** name, const char* nm, char** list, const char* text,
                    T** array, const std::vector<T>& items) {
  *array = nullptr;
  giveCopies({{charset, cs}, {name, nm}, {list, text}});
  if (items.empty()) return;
  T* a = new (std::nothrow) T[items.size()];
  if (!a) {
    releaseCopies({charset, name, list});
    throw CFxError(FXERR_NO_MEMORY, kFilterOption, __LINE__);
  }
  for (size_t i = 0; i < items.size(); ++i) a[i] = items[i];
  *array = a;
}

// The attachment record read back, its file types given as T (ids or pairs).
template <typename T>
bool extractAttachment(const CFilterOption& o, char** charset, char** name, uint16_t* detect, uint16_t* apply,
                       T** array, int* count, char* nameCheck, char** list, char* strip) {
  if (!o.m_pFolder) return false;
  CAttachFilterInfo rec;
  rec + *o.m_pFolder;
  *strip = char(rec.bStripWhenTrigger);
  *detect = uint16_t(rec.eDetectOptions);
  std::vector<T> found;
  *count = CFilterOption::ConvertAttachmentFilterDataType(rec.fDataTypeConfig, *apply, found);
  *nameCheck = nameCheckOf(rec);
  char caseFlag;
  cString text;
  CFilterOption::ConvertVecExp(rec.fLexAnalysis.f_vecExpression, caseFlag, text);
  giveAttachment(charset, o.m_strCharset.c_str(), name, o.m_strName.c_str(), list, text.c_str(), array, found);
  return true;
}

}  // namespace

template <typename T>
bool CFilterOption::genAttachment(const char* charset, const char* name, uint16_t detect, uint16_t apply,
                                  const T* types, int count, char nameCheck, const char* list, char strip) {
  tagFxSFolder* f = beginCompose("ATTACHMENT FILTER");
  if (!f) return false;
  CAttachFilterInfo rec;
  GenAttachmentFilterDataType(rec.fDataTypeConfig, apply, types, count);
  attachmentRecord(rec, detect, nameCheck, list, strip);
  finishCompose(f, rec, 2, FXH_KIND_ATTACHMENT, charset, name);
  return true;
}

bool CFilterOption::GenAttachmentFilterOption(const char* charset, const char* name, uint16_t detect,
                                              uint16_t apply, const int* ids, int count, char nameCheck,
                                              const char* list, char strip) {
  return genAttachment(charset, name, detect, apply, ids, count, nameCheck, list, strip);
}

bool CFilterOption::GenAttachmentFilterOption(const char* charset, const char* name, uint16_t detect,
                                              uint16_t apply, const tagFxFileType* types, int count, char nameCheck,
                                              const char* list, char strip) {
  return genAttachment(charset, name, detect, apply, types, count, nameCheck, list, strip);
}

bool CFilterOption::ExtractAttachmentFilterOption(char** charset, char** name, uint16_t* detect, uint16_t* apply,
                                                  int** ids, int* count, char* nameCheck, char** list,
                                                  char* strip) const {
  return extractAttachment(*this, charset, name, detect, apply, ids, count, nameCheck, list, strip);
}

bool CFilterOption::ExtractAttachmentFilterOption(char** charset, char** name, uint16_t* detect, uint16_t* apply,
                                                  tagFxFileType** types, int* count, char* nameCheck, char** list,
                                                  char* strip) const {
  return extractAttachment(*this, charset, name, detect, apply, types, count, nameCheck, list, strip);
}

// ---- advanced content filter

bool CFilterOption::GenContentScanPart(CScanPart& part, uint32_t headerFlags, const char* customHeaders,
                                       uint32_t attachFlags) {
  const uint32_t anyHeader = 0x2 | 0x4 | 0x8 | 0x10 | 0x80000000u;
  part.bScanHeader = (headerFlags & anyHeader) ? 1 : 0;
  part.bScanBody = (headerFlags & 0x1) ? 1 : 0;
  part.bScanAttachHeadInfo = (attachFlags & 0x2) ? 1 : 0;
  part.bScanAttachment = (attachFlags & 0x1) ? 1 : 0;
  part.f_map_strExportedFields.m_vecItems.clear();
  part.f_map_strAttachFields.m_vecItems.clear();
  static const struct {
    uint32_t bit;
    const char* name;
  } fields[] = {{0x2, "Subject"}, {0x4, "From"}, {0x8, "To"}, {0x10, "Cc"}};
  for (const auto& fl : fields)
    if (headerFlags & fl.bit) part.f_map_strExportedFields.m_vecItems.push_back(vecSz(fl.name, 1));
  if ((headerFlags & 0x80000000u) && customHeaders && *customHeaders)
    for (const cString& n : splitTabs(customHeaders)) part.f_map_strExportedFields.m_vecItems.push_back(vecSz(n, 1));
  if (attachFlags & 0x2) {
    part.f_map_strAttachFields.m_vecItems.push_back(vecSz("content-type", 0, {"name"}));
    part.f_map_strAttachFields.m_vecItems.push_back(vecSz("content-disposition", 0, {"filename"}));
  }
  return (headerFlags & (0x4 | 0x8 | 0x10)) != 0;
}

cString CFilterOption::GetContentFilterScanPartFlag(const CScanPart& part, uint32_t& headerFlags,
                                                    uint32_t& attachFlags) {
  headerFlags = 0;
  attachFlags = 0;
  if (part.bScanBody) headerFlags |= 0x1;
  if (part.bScanAttachHeadInfo) attachFlags |= 0x2;
  if (part.bScanAttachment) attachFlags |= 0x1;
  std::vector<cString> custom;
  for (const CVecSz& v : part.f_map_strExportedFields.m_vecItems) {
    const char* n = v.szVecName.c_str();
    if (fx_stricmp(n, "Subject") == 0)
      headerFlags |= 0x2;
    else if (fx_stricmp(n, "From") == 0)
      headerFlags |= 0x4;
    else if (fx_stricmp(n, "To") == 0)
      headerFlags |= 0x8;
    else if (fx_stricmp(n, "Cc") == 0)
      headerFlags |= 0x10;
    else {
      headerFlags |= 0x80000000u;
      custom.push_back(v.szVecName);
    }
  }
  return joinTabs(custom);
}

void CFilterOption::GenVecExp(CVecExp& vec, const tagFxExpVecParm* exps) {
  std::vector<CExpression> items;
  for (int32_t i = 0; exps && exps->items && i < exps->count; ++i) {
    const tagFxExpParm& p = exps->items[i];
    CExpression e(widen(p.bEnable), widen(p.bCaseSensitive), widen(p.bEnableSynonym), p.uiWeight);
    e.op_wtrExpression = orEmpty(p.szExpression);
    items.push_back(e);
  }
  vec.m_vecItems = std::move(items);
}

tagFxExpVecParm* CFilterOption::GenExpVecParm(const CVecExp& vec) {
  auto* r = new (std::nothrow) tagFxExpVecParm;
  if (!r) return nullptr;
  r->count = 0;
  r->items = nullptr;
  if (vec.m_vecItems.empty()) return r;
  size_t n = vec.m_vecItems.size();
  r->items = new (std::nothrow) tagFxExpParm[n];
  if (!r->items) {
    FreeFxExpVecParm(r);
    return nullptr;
  }
  std::memset(static_cast<void*>(r->items), 0, n * sizeof(tagFxExpParm));
  r->count = int32_t(n);
  for (size_t i = 0; i < n; ++i) {
    const CExpression& e = vec.m_vecItems[i];
    tagFxExpParm& p = r->items[i];
    p.szExpression = copyOrNull(e.op_wtrExpression.c_str());
    if (!p.szExpression) {
      FreeFxExpVecParm(r);
      return nullptr;
    }
    p.bCaseSensitive = char(e.bCaseSensitive);
    p.bEnable = char(e.bEnable);
    p.bEnableSynonym = char(e.bEnableSynonym);
    p.uiWeight = e.uiWeight;
  }
  return r;
}

void CFilterOption::FreeFxExpVecParm(tagFxExpVecParm* exps) {
  if (!exps) return;
  if (exps->items) {
    for (int32_t i = 0; i < exps->count; ++i) delete[] exps->items[i].szExpression;
    delete[] exps->items;
  }
  delete exps;
}

bool CFilterOption::GenContentFilterOption(const char* charset, const char* name, uint32_t headerFlags,
                                           const char* customHeaders, uint32_t attachFlags, const char* separators,
                                           const tagFxExpVecParm* exps, uint32_t nearness, uint32_t occurrence,
                                           uint32_t threshold, char strip) {
  tagFxSFolder* f = beginCompose("CONTENT FILTER");
  if (!f) return false;
  CContentFilterInfo rec;
  bool addresses = GenContentScanPart(rec.fLexAnalysis.fScanPart, headerFlags, customHeaders, attachFlags);
  cString sep(orEmpty(separators));
  // Only the missing ones: a compose from an extracted filter keeps its
  // separators as they were.
  if (addresses)
    for (const char* c = kAddressSeparators; *c; ++c)
      if (sep.find(*c) == fxString::npos) sep += *c;
  rec.fLexAnalysis.wtrSeparator = sep;
  GenVecExp(rec.fLexAnalysis.f_vecExpression, exps);
  rec.fLexAnalysis.uiSearchThreshold = threshold;
  rec.fLexAnalysis.uiNearness = nearness;
  rec.fLexAnalysis.uiOccurrence = occurrence;
  rec.fLexAnalysis.f_map_wtrSynonyms.m_vecItems.clear();
  rec.bStripWhenTrigger = widen(strip);
  finishCompose(f, rec, 1, FXH_KIND_CONTENT, charset, name);
  return true;
}

bool CFilterOption::ExtractContentFilterOption(char** charset, char** name, uint32_t* headerFlags,
                                               char** customHeaders, uint32_t* attachFlags, char** separators,
                                               tagFxExpVecParm** exps, uint32_t* nearness, uint32_t* occurrence,
                                               uint32_t* threshold, char* strip) const {
  if (!m_pFolder) return false;
  CContentFilterInfo rec;
  rec + *m_pFolder;
  *nearness = rec.fLexAnalysis.uiNearness;
  *occurrence = rec.fLexAnalysis.uiOccurrence;
  *threshold = rec.fLexAnalysis.uiSearchThreshold;
  *strip = char(rec.bStripWhenTrigger);
  cString custom = GetContentFilterScanPartFlag(rec.fLexAnalysis.fScanPart, *headerFlags, *attachFlags);
  *charset = *name = *customHeaders = *separators = nullptr;
  *exps = GenExpVecParm(rec.fLexAnalysis.f_vecExpression);
  if (!*exps) throw CFxError(FXERR_NO_MEMORY, kFilterOption, __LINE__);
  giveCopies({{charset, m_strCharset.c_str()},
              {name, m_strName.c_str()},
              {customHeaders, custom.c_str()},
              {separators, rec.fLexAnalysis.wtrSeparator.c_str()}});
  return true;
}
