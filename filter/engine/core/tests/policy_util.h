// Policies for the engine tests: filter records written into a settings
// tree the way the helper library writes them, and a lock recorder.
#ifndef FX_POLICY_UTIL_H
#define FX_POLICY_UTIL_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fx_filter_setting.h"
#include "fx_lock.h"
#include "fx_setting.h"
#include "fx/fx_tree.h"

namespace fxtest {

struct Policy {
  tagFxSRoot* root = fxCreateARoot();
  tagFxSFolder* top = fxGetTheFolder(root, "fxreg");
  Policy() = default;
  Policy(const Policy&) = delete;
  ~Policy() { fxDeleteARoot(root); }
  tagFxSFolder* add(const CSettingBase& r, const std::string& name = "filter") {
    tagFxSFolder* f = fxAddAFolder(top, name.c_str());
    r.GenNativeSetting(f);
    return f;
  }
};

// Sets the value of field i of a header field list (fxAddFirst leaves it
// empty) as the helper library does.
inline void setFieldValue(tagFxSStr2PairLink* list, int i, const char* value) {
  tagFxSStr2PairLink* chunk = list;
  int k = i;
  while (k >= FX_PAIR_SLOTS) {
    chunk = chunk->next;
    k -= FX_PAIR_SLOTS;
  }
  std::free(chunk->value[k]);
  chunk->value[k] = strdup(value);
}

inline tagFxUuidStruc uuid(unsigned char b) {
  tagFxUuidStruc u{};
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<unsigned char>(b + i);
  return u;
}

inline void basic(CBasicInfo& b, uint32_t kind, unsigned char id) {
  b.eFilterType = kind;
  b.eUUID = uuid(id);
  b.strSignature = "Fltx";
}

inline CVecSz fields(const char* name, std::initializer_list<const char*> items, uint32_t enable = 1) {
  CVecSz v(enable);
  v.szVecName = name;
  for (const char* i : items) v.m_vecItems.emplace_back(i);
  return v;
}

// One analysis: expressions with their weights, the parts it reads, and
// the exported header fields (names, each its own list).
inline CLexAnalysis analysis(std::initializer_list<std::pair<const char*, uint32_t>> exps, CScanPart scan,
                             uint32_t threshold = 1, const char* sep = " ",
                             std::initializer_list<const char*> exported = {}) {
  CLexAnalysis a(threshold, 5, 1, sep);
  for (const auto& e : exps) {
    CExpression x(1, 0, 0, e.second);
    x.op_wtrExpression = e.first;
    a.f_vecExpression.m_vecItems.push_back(x);
  }
  a.fScanPart = scan;
  for (const char* f : exported) a.fScanPart.f_map_strExportedFields.m_vecItems.push_back(fields(f, {}));
  return a;
}

inline CScanPart bodyOnly() { return CScanPart(0, 1, 0, 0); }
inline CScanPart headerOnly() { return CScanPart(1, 0, 0, 0); }
inline CScanPart everywhere() { return CScanPart(1, 1, 1, 1); }

inline CContentFilterInfo content(unsigned char id, CLexAnalysis a, uint32_t strip = 0) {
  CContentFilterInfo c(strip);
  basic(c.fBasicInfo, 1, id);
  c.fLexAnalysis = a;
  return c;
}

inline CStandardFilterInfo standard(unsigned char id, CLexAnalysis subject, CLexAnalysis body, CLexAnalysis attach,
                                    CSizeThreshold size = CSizeThreshold(0, 0, 0)) {
  CStandardFilterInfo s;
  basic(s.fBasicInfo, 3, id);
  s.fSubjectAnalysis = subject;
  s.fContentAnalysis = body;
  s.fAttachAnalysis = attach;
  s.fSizeThreshold = size;
  return s;
}

inline CSizeFilterInfo sizeFilter(unsigned char id, uint32_t option, CSizeThreshold t, uint32_t strip = 0) {
  CSizeFilterInfo s(option, strip);
  basic(s.fBasicInfo, 4, id);
  s.strTimeRestriction = "";
  s.fSizeThreshold = t;
  return s;
}

inline CSpamFilterInfoEx spamFilter(unsigned char id, uint32_t provided, uint32_t contentScan, const char* import) {
  CSpamFilterInfoEx s;
  basic(s.fBasicInfo, 6, id);
  s.bEnableOrvaneProvided = provided;
  s.bEnableContentScan = contentScan;
  s.strImportPath = import;
  return s;
}

struct LockCall {
  int cls, index, action;
};
extern std::vector<LockCall> g_lockCalls;
int recordLock(FxESync c, uint16_t i, FxELockAct a, const char* file, int line);
// The calls recorded so far as "(1,2,4)(1,2,5)", then forgotten.
std::string takeLockCalls();

}  // namespace fxtest


namespace fxtest {
// The INI text form of a settings tree, as the helper library writes it
// (plain: with its header line first).
std::string treeToIni(const tagFxSRoot* root, bool header = true);
}  // namespace fxtest

#endif
