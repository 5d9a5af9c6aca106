// Message handles and the per-message record.
#include "fx_classify.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "fx_globals.h"
#include "fx_lock.h"
#include "fx_msgtml.h"
#include "fx_spam.h"
#include "fx/fx_charset.h"
#include "fx/fx_debug.h"
#include "fx/fx_error.h"

// ---- CEventDetail

CEventDetail::CEventDetail() : eOutcome(0), iSettingIdx(-1), szPart(nullptr), szDetail(nullptr) {}

// The pointers are taken from this object's own strings, not from the arguments, so they do not
// depend on how long the caller's text lives.
CEventDetail::CEventDetail(uint32_t outcome, int32_t index, const char* part, const char* detail)
    : eOutcome(outcome), iSettingIdx(index), strPart(part), strDetail(detail) {
  szPart = strPart.c_str();
  szDetail = strDetail.c_str();
}

// Copying the pointers as they stand would leave the copy reading the source's strings. They are
// rebuilt from the copied strings, and a null pointer stays null, so an event without text remains
// distinct from one with an empty text.
CEventDetail::CEventDetail(const CEventDetail& o)
    : eOutcome(o.eOutcome), iSettingIdx(o.iSettingIdx), strPart(o.strPart), strDetail(o.strDetail) {
  szPart = o.szPart ? strPart.c_str() : nullptr;
  szDetail = o.szDetail ? strDetail.c_str() : nullptr;
}

CEventDetail& CEventDetail::operator=(const CEventDetail& o) {
  if (this == &o) return *this;
  eOutcome = o.eOutcome;
  iSettingIdx = o.iSettingIdx;
  strPart = o.strPart;
  strDetail = o.strDetail;
  // Assigning the strings may move their storage, so the pointers are refreshed only after both
  // assignments.
  szPart = o.szPart ? strPart.c_str() : nullptr;
  szDetail = o.szDetail ? strDetail.c_str() : nullptr;
  return *this;
}

// ---- CClassifyInfo

CClassifyInfo::CClassifyInfo(const tagFxSGlobalMsgInfo* msg, tagFxSPairLink*, uint32_t count)
    : m_uiPolicyCount(count) {
  // An allocation that fails in here leaves as a thrown bool, which PublishHandle turns into
  // FXERR_NO_MEMORY.
  try {
    if (msg) m_pMsgInfo.reset(new tagFxSGlobalMsgInfo(*msg));
    // The words start at zero, and a count of 0 still gets one word, so the pointer is never null.
    m_pOutcome.reset(new uint32_t[count ? count : 1]());
    auto own = std::make_shared<FxRuleTables>();
    // Both pointers share ownership of one FxRuleTables: as long as either is held, the settings
    // and the hash built over them stay alive together.
    m_pSettingBundle = std::shared_ptr<InfoIdMapPair>(own, &own->pair);
    m_pKeywordHash = std::shared_ptr<CKeywordHash>(own, &own->hash);
  } catch (const std::bad_alloc&) {
    throw false;
  }
}

// The body runs before the members are destroyed, so the match set is freed while m_pMatchOwner
// still holds the automaton it came from. m_ppAnnotation and m_ppEventDetail are arrays of
// borrowed pointers; only the arrays are deleted here.
CClassifyInfo::~CClassifyInfo() {
  FreeResultMemoryList();
  FreeAnnotationInfoMap();
  delete[] m_ppAnnotation;
  delete[] m_ppEventDetail;
  if (m_pMatchSet) CAhoCorasickImp::FreeKeywordMatchSet(m_pMatchSet);
}

// Each step reads what the one before filled: the settings list, then the id maps, then the hash
// over both. A false return can leave the tables partly filled, and fxAssignPolicy then stops with
// FXERR_MALFORMED_TEXT.
bool CClassifyInfo::ExtractSetting(tagFxSRoot* root) {
  if (!pGlobalSettingExt) return false;
  if (!pGlobalSettingExt->GetSettingList(root, m_pSettingBundle->first)) return false;
  if (!pGlobalSettingExt->GetIdMapPair(m_pSettingBundle->first, m_pSettingBundle->second)) return false;
  if (!pGlobalSettingExt->MakeHashTable(*m_pSettingBundle, *m_pKeywordHash)) return false;
  m_pKeywordHash->dump();
  return pGlobalSettingExt->AddCriteria2Map(m_pSettingBundle->first, m_mapCriteria);
}

void CClassifyInfo::LoadCacheItem() {
  if (!m_pCacheItem || !m_cacheCopy.pBundle) return;
  const tagFxPolicyCacheItem& item = m_cacheCopy;
  // Taking these shared pointers drops the tables made in the constructor and keeps the cached
  // ones alive for this message, even if the cache lets go of them.
  m_pSettingBundle = item.pBundle;
  m_pKeywordHash = item.pHash;
  m_bSpamDbRules = item.bUseProvided;
  m_bSpamDbContent = item.bUseContentScan;
  m_bSpamOwnRules = item.bUseImport;
  m_uiAttachKbNeeded = item.uiScanKB;
  m_bAttachNeeded = item.bAttachNeeded;
  m_bSkipAttachContent = item.bSkipAttachContent;
  m_vecSpamSettingIdx = item.vecSpamIndex;
  m_bExtractText = fxExtractTextFlag(item.bSkipAttachContent != 0, m_pSettingBundle->first);
  // The criteria are not part of the cache item, so they are built again from the cached settings.
  m_mapCriteria.clear();
  if (pGlobalSettingExt && m_pSettingBundle) pGlobalSettingExt->AddCriteria2Map(m_pSettingBundle->first, m_mapCriteria);
}

int CClassifyInfo::slotOf(uint32_t type) {
  // Type 0 goes to slot 7 and TML_MSG_SIZE (5) to slot 0; each slot is used once. A type of 8 or
  // more gives -1, which the setter ignores and the getter answers with the TML_ENTITY value.
  static const int kSlot[8] = {7, 1, 5, 4, 6, 0, 2, 3};
  return type < 8 ? kSlot[type] : -1;
}

void CClassifyInfo::SetMsgTmlValue(uint32_t type, const fxString& text) {
  int s = slotOf(type);
  if (s >= 0) m_strTmlValue[s] = text;
}

const fxString& CClassifyInfo::GetMsgTmlValue(uint32_t type) const {
  int s = slotOf(type);
  return m_strTmlValue[s >= 0 ? s : slotOf(TML_ENTITY)];
}

bool CClassifyInfo::AddEventDetail(const CEventDetail& detail) {
  m_vecEventDetail.push_back(detail);
  return true;
}

// Marks only the events added since the last call. With three events marked and two added since,
// entries 3 and 4 get the outcome and the mark moves to 5.
void CClassifyInfo::WriteOutcomeSettingIdx2EventVect(uint32_t outcome, int index) {
  for (size_t i = m_uiNextEventToMark; i < m_vecEventDetail.size(); ++i) {
    m_vecEventDetail[i].eOutcome = outcome;
    m_vecEventDetail[i].iSettingIdx = index;
  }
  m_uiNextEventToMark = uint32_t(m_vecEventDetail.size());
}

// Stamps the setting index on the result details from m_uiPostedDetails on. That mark is not moved
// here, so until it advances another call overwrites the same details.
void CClassifyInfo::WriteOutComeIndex2Tml(uint32_t index) {
  cString text;
  text.format("%d", int(index));
  for (size_t i = m_uiPostedDetails; i < m_vecResultDetail.size(); ++i) m_vecResultDetail[i].strIndex = text;
}

void CClassifyInfo::SetOutcome(uint32_t index) {
  if (index < m_uiPolicyCount) m_pOutcome[index] = 1;
}

bool CClassifyInfo::AddAnnotation(const tagFxUuidStruc& id, const CAnnotation& annotation, uint32_t index,
                                  bool matched, uint32_t when) {
  auto it = m_mapAnnotation.find(id);
  if (it != m_mapAnnotation.end()) {
    tagAnnotationState& st = it->second.second;
    // One annotation can be asked for by several settings, and the first request fixes its text.
    // For append mode 2 a later match still sets bMatched and nothing clears it, which makes
    // QueryAnnotation leave the annotation out.
    if (st.eWhenAppend == 2 && st.bMatched == 0) st.bMatched = matched ? 1 : 0;
    return true;
  }
  CUtf8Converter conv(annotation.strCharset.c_str());
  if (!conv.IsUsable()) FX_THROW(0x1307);
  cString text(annotation.tok_wtrRichAnnotation);
  // The line break mark is replaced while the text is still UTF-8, so the line feed is converted
  // to the target charset with the rest.
  CMsgTmlBase::SubstituteMsgTemplat(text, "%CRLF%", "\n");
  if (!conv.fromUTF8(text, 0)) FX_THROW(0x1307);
  std::unique_ptr<tagFxSAnnotation> rec(new (std::nothrow) tagFxSAnnotation());
  if (!rec) FX_THROW(FXERR_NO_MEMORY);
  // The text comes from malloc because FreeAnnotationInfoMap releases it with free; the two must
  // stay paired.
  rec->szAnnotation = static_cast<char*>(std::malloc(text.size() + 1));
  if (!rec->szAnnotation) FX_THROW(FXERR_NO_MEMORY);
  std::memcpy(rec->szAnnotation, text.c_str(), text.size() + 1);
  rec->bAppendAtStart = annotation.bAppendAtStart;
  rec->uiSettingIdx = index;
  // This pointer is borrowed from the setting's string, so it is valid only while the settings
  // live.
  rec->szCharset = annotation.strCharset.c_str();
  try {
    m_mapAnnotation.emplace(id, std::make_pair(rec.get(), tagAnnotationState{char(matched ? 1 : 0), when}));
  } catch (...) {
    // The unique_ptr frees the record but not the text it points to.
    std::free(rec->szAnnotation);
    throw;
  }
  rec.release();
  return true;
}

bool CClassifyInfo::AllocResultMemory(tagFxSPairLink** out) {
  *out = static_cast<tagFxSPairLink*>(std::calloc(1, sizeof(tagFxSPairLink)));
  if (!*out) FX_THROW(FXERR_NO_MEMORY);
  return true;
}

void CClassifyInfo::FreeResultMemoryList() {
  while (m_pResultMemory) {
    tagFxSPairLink* next = m_pResultMemory->next;
    std::free(m_pResultMemory);
    m_pResultMemory = next;
  }
}

void CClassifyInfo::FreeAnnotationInfoMap() {
  for (auto& e : m_mapAnnotation) {
    std::free(e.second.first->szAnnotation);
    delete e.second.first;
  }
  m_mapAnnotation.clear();
}

bool CClassifyInfo::QueryScanResult(tagFxSPairLink** out) {
  // The list handed out by the previous query ends here. The first block is made even without
  // results, so the host gets a zeroed block rather than null.
  FreeResultMemoryList();
  AllocResultMemory(&m_pResultMemory);
  tagFxSPairLink* block = m_pResultMemory;
  for (size_t k = 0; k < m_vecResultDetail.size(); ++k) {
    // Result FX_PAIR_SLOTS opens the second block and lands in its slot 0. Slots left over stay
    // null, because blocks are allocated zeroed.
    if (k && k % FX_PAIR_SLOTS == 0) {
      AllocResultMemory(&block->next);
      block = block->next;
    }
    // The host reads the texts; they stay the record's.
    block->name[k % FX_PAIR_SLOTS] = const_cast<char*>(m_vecResultDetail[k].strIndex.c_str());
    block->value[k % FX_PAIR_SLOTS] = const_cast<char*>(m_vecResultDetail[k].strMessage.c_str());
  }
  *out = m_pResultMemory;
  return true;
}

bool CClassifyInfo::QueryAnnotation(tagFxSAnnotation*** out, uint32_t* count) {
  delete[] m_ppAnnotation;
  m_ppAnnotation = nullptr;
  *count = 0;
  // The array is sized by this count and filled by the second loop, so both must use the same
  // test. With nothing to hand out, count is 0 and out is not written.
  uint32_t n = 0;
  for (const auto& e : m_mapAnnotation)
    if (!(e.second.second.eWhenAppend == 2 && e.second.second.bMatched)) ++n;
  if (n == 0) return true;
  m_ppAnnotation = new (std::nothrow) tagFxSAnnotation*[n];
  if (!m_ppAnnotation) {
    *out = nullptr;
    FX_THROW(FXERR_NO_MEMORY);
  }
  uint32_t i = 0;
  for (const auto& e : m_mapAnnotation)
    if (!(e.second.second.eWhenAppend == 2 && e.second.second.bMatched)) m_ppAnnotation[i++] = e.second.first;
  *out = m_ppAnnotation;
  *count = n;
  return true;
}

bool CClassifyInfo::QueryEventDetail(tagFxSActionInfo*** out, uint32_t* count) {
  delete[] m_ppEventDetail;
  m_ppEventDetail = nullptr;
  *count = 0;
  size_t n = m_vecEventDetail.size();
  m_ppEventDetail = new (std::nothrow) tagFxSActionInfo*[n ? n : 1];
  if (!m_ppEventDetail) {
    *out = nullptr;
    FX_THROW(FXERR_NO_MEMORY);
  }
  // The cast relies on the first four fields of CEventDetail matching tagFxSActionInfo; adding or
  // moving a field ahead of them breaks the host's view.
  for (size_t i = 0; i < n; ++i) m_ppEventDetail[i] = reinterpret_cast<tagFxSActionInfo*>(&m_vecEventDetail[i]);
  *out = m_ppEventDetail;
  *count = uint32_t(n);
  return true;
}

void CClassifyInfo::GenResultMapGroup() {
  if (!m_bSpamDbRules && !m_bSpamOwnRules) return;
  // The message keeps its own references to the global spam tables, so replacing the globals later
  // does not change the rules its keys point into.
  m_pSpamRules = g_pairSpamInfoIdMap;
  m_pSpamHash = g_hashSpamInfo;
  m_pContentRules = g_pairContentInfoIdMap;
  CSettingExtractor ex(true);
  for (const CSettingBase* s : m_pSettingBundle->first) {
    auto spam = dynamic_cast<const CSpamFilterInfo*>(s);
    if (!spam || spam->GetFilterType() != 6 || m_mapResultMapGroup.count(s)) continue;
    tagFxResultMapPairGroup& g = m_mapResultMapGroup[s];
    auto fill = [&](const std::vector<CSettingBase*>& rules, LexResultPair& pair) {
      ex.GenLexResultMap(rules, pair.first, FX_PART_HEADER);
      ex.GenLexResultMap(rules, pair.second, FX_PART_BODY);
    };
    // A setting uses either the database rules, with the content-scan records as an extra, or its
    // own imported rules, never both.
    if (spam->m_info.bEnableOrvaneProvided) {
      if (m_pSpamRules) fill(m_pSpamRules->first, g.pairs[0]);
      if (spam->m_info.bEnableContentScan && m_pContentRules) fill(m_pContentRules->first, g.pairs[1]);
    } else if (spam->m_import) {
      fill(spam->m_import->pair.first, g.pairs[2]);
    }
  }
}

tagFxResultMapPairGroup* CClassifyInfo::GetResultMapGroupItem(const CSettingBase* key) {
  auto it = m_mapResultMapGroup.find(key);
  return it == m_mapResultMapGroup.end() ? nullptr : &it->second;
}

bool fxPolicyNeedsText(const std::vector<CSettingBase*>& settings) {
  for (const CSettingBase* s : settings) {
    auto b = dynamic_cast<const CBasicBase*>(s);
    bool need = false;
    if (b && b->IfExtractTxtIsNeeded(need)) return true;
  }
  return false;
}

// Content that must be read turns extraction on. If it may be skipped, text is extracted only when
// one of the two scan flags is set and a setting needs it.
char fxExtractTextFlag(bool skipContent, const std::vector<CSettingBase*>& settings) {
  if (!skipContent) return 1;
  return (g_contentAttachNeedToBeScanned || g_spamAttachNeedToBeScanned) && fxPolicyNeedsText(settings) ? 1 : 0;
}

int32_t fxAssignPolicy(int handle, tagFxSRoot* root) {
  CClassifyInfo* info = pGlobalHandleMgr ? pGlobalHandleMgr->GetClassifyInfoByHandle(handle) : nullptr;
  if (!info) return FX_STATUS(0x0B);
  // An oversized message gets no settings and still reports success; DoFiltering tests the same
  // flag and returns early.
  if (info->m_bTooLarge) {
    FX_TRACE(FXDBG_EVENT, "Too large size message");
    return FX_STATUS_OK;
  }
  if (info->m_pCacheItem) {
    info->LoadCacheItem();
  } else {
    if (!info->ExtractSetting(root)) return FX_STATUS(FXERR_MALFORMED_TEXT);
    const std::vector<CSettingBase*>& settings = info->Settings();
    bool skip = true;
    uint32_t kb = 0;
    info->m_bAttachNeeded = CSpamFileProcessor::QueryAttachNeedToBeScanned(settings, kb, skip) ? 1 : 0;
    info->m_uiAttachKbNeeded = kb;
    info->m_bSkipAttachContent = skip ? 1 : 0;
    info->m_bExtractText = fxExtractTextFlag(skip, settings);
    bool rules, content, own;
    fxPolicySpamEnabled(settings, rules, content, own, info->m_vecSpamSettingIdx);
    info->m_bSpamDbRules = rules;
    info->m_bSpamDbContent = content;
    info->m_bSpamOwnRules = own;
    // The item shares this message's tables instead of duplicating them. If the cache returns
    // null, the message carries on with its own tables and has no entry to release.
    if (g_bUseCache) {
      tagFxPolicyCacheItem item;
      item.pBundle = info->m_pSettingBundle;
      item.pHash = info->m_pKeywordHash;
      item.bNeedAttachContent = skip ? 0 : 1;
      item.bUseProvided = info->m_bSpamDbRules;
      item.bUseContentScan = info->m_bSpamDbContent;
      item.bUseImport = info->m_bSpamOwnRules;
      item.uiScanKB = kb;
      item.bAttachNeeded = info->m_bAttachNeeded;
      item.bSkipAttachContent = info->m_bSkipAttachContent;
      item.vecSpamIndex = info->m_vecSpamSettingIdx;
      item.nRefCount = 1;
      tagFxPolicyCacheItem copy;
      if (tagFxPolicyCacheItem* stored = g_cachePolicy.AddCacheItem(info->m_cacheKey, item, &copy)) {
        info->m_pCacheItem = stored;
        info->m_cacheCopy = copy;
        info->m_uiCacheSerial = copy.uiSerial;
      }
    }
  }
  // This comes last because it reads the settings and the spam flags that both branches above have
  // set.
  info->GenResultMapGroup();
  return FX_STATUS_OK;
}

void fxPolicySpamEnabled(const std::vector<CSettingBase*>& settings, bool& rules, bool& content, bool& own,
                         std::vector<int>& indexes) {
  rules = content = own = false;
  indexes.clear();
  for (size_t i = 0; i < settings.size(); ++i) {
    auto b = dynamic_cast<const CBasicBase*>(settings[i]);
    if (!b) continue;
    // The index is recorded for each setting of type 6, whether or not its spam checks are on.
    if (b->GetFilterType() == 6) indexes.push_back(int(i));
    bool p = false, c = false, o = false;
    b->IfSpamEnabled(p, c, o);
    rules |= p;
    content |= c;
    own |= o;
  }
}

// ---- CHandlFltx

CHandlFltx::~CHandlFltx() {
  for (auto& e : m_map) delete e.second;
}

bool CHandlFltx::PublishHandle(int& handle, const tagFxSGlobalMsgInfo* msg, tagFxSPairLink* pairs,
                               const tagFxUuidStruc* ids, int count, unsigned char* states) {
  // A failure before the record is registered leaves the caller with 0, which is no handle.
  handle = 0;
  CClassifyInfo* info = nullptr;
  try {
    info = new CClassifyInfo(msg, pairs, count > 0 ? uint32_t(count) : 0);
  } catch (bool) {
    FX_THROW(FXERR_NO_MEMORY);
  } catch (const std::bad_alloc&) {
    FX_THROW(FXERR_NO_MEMORY);
  }
  // Owns the record until the map holds it, so a failing insert does not leak it.
  std::unique_ptr<CClassifyInfo> owned(info);
  FX_LOCK_SCOPE(lock, FX_LOCK_HANDLES, FX_LOCK_EXCLUSIVE);
  // Past the largest value the counter wraps; 0 is never a handle, and a
  // handle still open after a wrap is not given out twice.
  auto advance = [](int v) {
    // The addition is unsigned because signed overflow is undefined: 2147483647 goes to the most
    // negative value, and -1 reaches 0 and is moved on to 1.
    v = int(uint32_t(v) + 1u);
    return v == 0 ? 1 : v;
  };
  int h = m_iNextHandle;
  while (m_map.count(h)) h = advance(h);
  m_map.emplace(h, info);
  owned.release();
  handle = h;
  m_iNextHandle = advance(h);
  // The division drops the remainder: with a limit of 10, a size of 9999999 gives 9 and passes,
  // while 10000000 gives 10 and is too large.
  if (msg && pGlobalSettingInfo)
    info->m_bTooLarge = msg->uiMsgSize / 1000000u >= pGlobalSettingInfo->uiMaxFrontEndScanSizeMB ? 1 : 0;
  bool found = false;
  if (count > 0 && ids && g_bUseCache) {
    info->m_pCacheItem = g_cachePolicy.GetPolicyCacheItem(ids, count, info->m_cacheKey, &info->m_cacheCopy);
    if (info->m_pCacheItem) info->m_uiCacheSerial = info->m_cacheCopy.uiSerial;
    found = info->m_pCacheItem != nullptr;
  }
  // The cache is asked about the whole id list at once, so each id gets the same answer.
  if (states)
    for (int i = 0; i < count; ++i) states[i] = found ? 1 : 0;
  return true;
}

bool CHandlFltx::AbandonHandle(int handle, uint32_t* outcomes, uint32_t count, void*) {
  FX_LOCK_SCOPE(lock, FX_LOCK_HANDLES, FX_LOCK_EXCLUSIVE);
  auto it = m_map.find(handle);
  if (it == m_map.end()) return false;
  CClassifyInfo* info = it->second;
  // The serial is passed with the key so that the release names the very entry this message took,
  // not just its key.
  if (info->m_pCacheItem) g_cachePolicy.ReleasePolicyCacheItem(info->m_cacheKey, info->m_uiCacheSerial);
  if (outcomes) {
    // Words beyond the message's policies read as 0: with 3 policies and room for 5, the last two
    // stay zero.
    std::memset(outcomes, 0, size_t(count) * sizeof(uint32_t));
    uint32_t n = info->m_uiPolicyCount < count ? info->m_uiPolicyCount : count;
    std::memcpy(outcomes, info->m_pOutcome.get(), size_t(n) * sizeof(uint32_t));
  }
  delete info;
  m_map.erase(it);
  return true;
}

// The lock covers only the lookup. The pointer returned is valid until AbandonHandle deletes the
// record, so a handle must not be abandoned while a call is still using it.
CClassifyInfo* CHandlFltx::GetClassifyInfoByHandle(int handle) {
  FX_LOCK_SCOPE(lock, FX_LOCK_HANDLES, FX_LOCK_EXCLUSIVE);
  auto it = m_map.find(handle);
  return it == m_map.end() ? nullptr : it->second;
}
