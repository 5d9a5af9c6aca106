// Setting extraction.
#include "fx_extractor.h"

#include <cstring>

#include "fx/fx_debug.h"
#include "fx/fx_error.h"

// The list holds raw owning pointers, so the records are deleted here; a second copy of the pair
// would delete them twice.
InfoIdMapPair::~InfoIdMapPair() { CSettingExtractor::DeleteSettingVect(first); }

// The keys match the ids from ConvertSettingId2FilterId, and the values point at this object's own
// members. Without the spam factory, a record of kind 6 ends in a malformed-text throw.
CSettingExtractor::CSettingExtractor(bool withoutSpamFilter) {
  m_factories[1] = &m_content;
  m_factories[2] = &m_attach;
  m_factories[3] = &m_standard;
  m_factories[4] = &m_size;
  m_factories[5] = &m_dmgr;
  if (!withoutSpamFilter) m_factories[6] = &m_spam;
}

// The content type gives 1 and later types count up from it. Anything outside the range gives 0,
// an id under which no factory is registered.
int CSettingExtractor::ConvertSettingId2FilterId(uint32_t settingType) {
  return settingType >= FX_ST_CONTENT_FILTER && settingType <= FX_ST_SPAM_FILTER
             ? int(settingType - FX_ST_CONTENT_FILTER + 1)
             : 0;
}

// The first empty slot ends the walk, and the node kind is tested before the cast to a folder. On
// failure filterType is 0 and uuid keeps its old value.
bool CSettingExtractor::GetFilterAttr(tagFxSFolder& folder, uint32_t& filterType, tagFxUuidStruc& uuid) {
  for (int i = 0; i < FX_FOLDER_SLOTS && folder.child[i]; ++i) {
    tagFxUReg* n = folder.child[i];
    if (n->kind != FX_NODE_FOLDER) continue;
    tagFxSFolder* f = reinterpret_cast<tagFxSFolder*>(n);
    if (!f->name || std::strcmp(f->name, "fBasicInfo") != 0) continue;
    CBasicInfo info;
    info + *f;
    filterType = info.eFilterType;
    uuid = info.eUUID;
    return true;
  }
  filterType = 0;
  return false;
}

CSettingBase* CSettingExtractor::ExtractSetting(tagFxUReg& node) {
  if (node.kind != FX_NODE_FOLDER) return nullptr;
  tagFxSFolder& folder = reinterpret_cast<tagFxSFolder&>(node);
  uint32_t type = 0;
  tagFxUuidStruc uuid{};
  // The result can be ignored: without basic info the type is 0, which fails the lookup below and
  // throws.
  GetFilterAttr(folder, type, uuid);
  auto it = m_factories.find(int(type));
  if (type > 0x7FFFFFFFu || it == m_factories.end()) {
    FX_TRACE(FXDBG_SETTING, "missing [%u]", unsigned(type));
    FX_THROW(FXERR_MALFORMED_TEXT);
  }
  CSettingBase* record = *it->second + folder;
  if (!record) return nullptr;
  // An ill-formed record is freed and reported as null, which GetSettingList turns into a throw.
  if (record->IsWellFormed()) return record;
  delete record;
  return nullptr;
}

// The records already in the list are deleted first, even when the root is then refused. A throw
// leaves the list empty, not half filled.
bool CSettingExtractor::GetSettingList(tagFxSRoot* root, std::vector<CSettingBase*>& list) {
  DeleteSettingVect(list);
  if (!root) return false;
  if (root->kind != FX_NODE_ROOT || std::strcmp(root->name, "fxreg") != 0) {
    FX_TRACE(FXDBG_SETTING, "error occurs in [%s]", "fxreg");
    return false;
  }
  if (!root->top) return false;
  try {
    for (tagFxSFolder* f = root->top; f; f = f->next)
      for (int i = 0; i < FX_FOLDER_SLOTS && f->child[i]; ++i) {
        CSettingBase* r = ExtractSetting(*f->child[i]);
        if (!r) FX_THROW(FXERR_MALFORMED_TEXT);
        try {
          list.push_back(r);
        } catch (...) {
          // The list does not own the record until push_back succeeds, so the outer handler would
          // miss it.
          delete r;
          throw;
        }
      }
  } catch (...) {
    DeleteSettingVect(list);
    throw;
  }
  return true;
}

void CSettingExtractor::DeleteSettingVect(std::vector<CSettingBase*>& list) {
  for (CSettingBase* r : list) delete r;
  list.clear();
}

CExtractBase& CSettingExtractor::factoryOf(const CSettingBase* record) {
  int kind = record ? ConvertSettingId2FilterId(record->m_eSettingType) : 0;
  auto it = m_factories.find(kind);
  if (it == m_factories.end()) {
    auto basic = dynamic_cast<const CBasicBase*>(record);
    FX_TRACE(FXDBG_SETTING, "missing [%u]", basic ? unsigned(basic->GetFilterType()) : 0u);
    FX_THROW(FXERR_MALFORMED_TEXT);
  }
  return *it->second;
}

// Ids are dense and follow first appearance, because a name already present uses up no number: a,
// b, a, c gives a=0, b=1, c=2.
bool CSettingExtractor::GetIdMapPair(const std::vector<CSettingBase*>& list, FxIdMapPair& maps) {
  maps.first.clear();
  maps.second.clear();
  uint32_t seps = 0, fields = 0;
  std::vector<cString> names;
  for (const CSettingBase* r : list) {
    CExtractBase& f = factoryOf(r);
    if (f.GetFilterLexSepVect(r, names))
      for (const cString& s : names)
        if (maps.first.emplace(s, seps).second) ++seps;
    // A kind that keeps the default answers true without touching names, so leftovers would be
    // numbered as its own.
    names.clear();
    if (f.GetExportedFieldVect(r, names))
      for (const cString& s : names)
        if (maps.second.emplace(s, fields).second) ++fields;
    names.clear();
  }
  return true;
}

// The position in the list becomes the setting number in the hash keys, so the list must keep its
// order while the hash is in use. A false return leaves the hash partly filled.
bool CSettingExtractor::MakeHashTable(const InfoIdMapPair& bundle, CKeywordHash& hash) {
  hash.clearHash();
  for (size_t i = 0; i < bundle.first.size(); ++i)
    if (!factoryOf(bundle.first[i]).AddElement2Hash(bundle.first[i], bundle.second, int(i), hash)) return false;
  return true;
}

// Uses the same list positions as MakeHashTable, so a key from the hash addresses the right result
// cell.
bool CSettingExtractor::GenLexResultMap(const std::vector<CSettingBase*>& list, CLexResultMap& map, uint32_t part) {
  for (size_t i = 0; i < list.size(); ++i)
    if (!factoryOf(list[i]).GenResultMap(list[i], int(i), map, part)) return false;
  return true;
}

bool CSettingExtractor::AddCriteria2Map(const std::vector<CSettingBase*>& list, FxCriteriaMap& criteria) {
  for (const CSettingBase* r : list)
    if (!factoryOf(r).AddCriteria2Map(r, criteria)) return false;
  return true;
}
