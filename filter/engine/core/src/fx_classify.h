// Message handles and the per-message record: what one message's filtering
// collects (results, notification texts, events, annotations, outcome words)
// and the queries that hand it to the host.
#ifndef FX_CLASSIFY_H
#define FX_CLASSIFY_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "fx_core.h"
#include "fx_extractor.h"
#include "fx_filter_base.h"
#include "fx_policy_cache.h"
#include "fx/fx_keyword.h"
#include "fx/fx_string.h"

enum tagFxEOutcome : uint32_t { FX_OUTCOME_NONE = 0, FX_OUTCOME_TRIGGERED = 1, FX_OUTCOME_STRIP = 2 };

// The first four words are a tagFxSActionInfo, which the event query hands out.
class CEventDetail {
 public:
  CEventDetail();
  CEventDetail(uint32_t outcome, int32_t index, const char* part, const char* detail);
  CEventDetail(const CEventDetail& o);
  CEventDetail& operator=(const CEventDetail& o);

  uint32_t eOutcome;
  int32_t iSettingIdx;
  const char* szPart;
  const char* szDetail;
  fxString strPart;
  fxString strDetail;
};

struct CResultDetail {
  fxString strIndex;
  fxString strMessage;
};

struct tagAnnotationState {
  char bMatched;
  uint32_t eWhenAppend;
};

struct tagFxResultMapPairGroup {
  LexResultPair pairs[3];  // database rules, content-scan records, own rules
};

class CClassifyInfo {
 public:
  enum tagTmlType {
    TML_ACTION = 0,
    TML_ATTACH_NAME = 1,
    TML_EXPRESSION = 2,
    TML_FILE_TYPE = 3,
    TML_ENTITY = 4,
    TML_MSG_SIZE = 5,
    TML_ATTACH_SIZE = 6,
    TML_ATTACH_COUNT = 7,
  };

  CClassifyInfo(const tagFxSGlobalMsgInfo* msg, tagFxSPairLink* pairs, uint32_t count);
  ~CClassifyInfo();
  CClassifyInfo(const CClassifyInfo&) = delete;
  CClassifyInfo& operator=(const CClassifyInfo&) = delete;

  bool ExtractSetting(tagFxSRoot* root);
  void LoadCacheItem();
  void SetMsgTmlValue(uint32_t type, const fxString& text);
  const fxString& GetMsgTmlValue(uint32_t type) const;
  bool AddEventDetail(const CEventDetail& detail);
  void WriteOutcomeSettingIdx2EventVect(uint32_t outcome, int index);
  void WriteOutComeIndex2Tml(uint32_t index);
  bool AddAnnotation(const tagFxUuidStruc& id, const CAnnotation& annotation, uint32_t index, bool matched,
                     uint32_t when);
  bool QueryScanResult(tagFxSPairLink** out);
  bool QueryAnnotation(tagFxSAnnotation*** out, uint32_t* count);
  bool QueryEventDetail(tagFxSActionInfo*** out, uint32_t* count);
  bool AllocResultMemory(tagFxSPairLink** out);
  void FreeResultMemoryList();
  void FreeAnnotationInfoMap();
  void GenResultMapGroup();
  tagFxResultMapPairGroup* GetResultMapGroupItem(const CSettingBase* key);
  // Sets outcome word i when it exists.
  void SetOutcome(uint32_t index);
  // The settings of the message (its own or the cache item's).
  const std::vector<CSettingBase*>& Settings() const { return m_pSettingBundle->first; }

  // Template values in the order of tagTmlType's slots of storage.
  fxString m_strTmlValue[8];
  std::vector<fxString> m_vecReason;
  uint32_t m_uiAttachSize = 0;
  std::unique_ptr<tagFxSGlobalMsgInfo> m_pMsgInfo;
  std::shared_ptr<InfoIdMapPair> m_pSettingBundle;
  uint32_t m_uiPolicyCount;
  std::unique_ptr<uint32_t[]> m_pOutcome;
  // Deques: what the queries hand out stays in place while details are added.
  std::deque<CResultDetail> m_vecResultDetail;
  uint32_t m_uiPostedDetails = 0;
  tagFxSPairLink* m_pResultMemory = nullptr;
  tagFxSAnnotation** m_ppAnnotation = nullptr;
  std::map<tagFxUuidStruc, std::pair<tagFxSAnnotation*, tagAnnotationState>> m_mapAnnotation;
  char m_bExtractText = 1;
  char m_bSpamDbRules = 0;
  char m_bSpamDbContent = 0;
  char m_bSpamOwnRules = 0;
  uint32_t m_uiNextEventToMark = 0;
  std::deque<CEventDetail> m_vecEventDetail;
  tagFxSActionInfo** m_ppEventDetail = nullptr;
  fxString m_strPartName;
  char m_bMessagePassDone = 0;
  FxCriteriaMap m_mapCriteria;
  char m_bTooLarge = 0;
  char m_bKeywordSeen = 0;
  tagFxCacheKey m_cacheKey{};
  tagFxPolicyCacheItem* m_pCacheItem = nullptr;
  // What the cache held when this message took it: read instead of the
  // entry, which a reset may free between two calls of the message.
  tagFxPolicyCacheItem m_cacheCopy;
  uint64_t m_uiCacheSerial = 0;
  std::map<const CSettingBase*, tagFxResultMapPairGroup> m_mapResultMapGroup;
  std::shared_ptr<CKeywordHash> m_pKeywordHash;
  uint32_t m_uiAttachKbNeeded = 0;
  char m_bAttachNeeded = 0;
  char m_bSkipAttachContent = 1;
  std::vector<int> m_vecSpamSettingIdx;
  KEYWORD_MATCH_SET* m_pMatchSet = nullptr;
  // The automaton the match set came from, kept while the set lives.
  std::shared_ptr<CAhoCorasickImp> m_pMatchOwner;
  // The spam tables this message was given its settings with.
  std::shared_ptr<InfoIdMapPair> m_pSpamRules;
  std::shared_ptr<CKeywordHash> m_pSpamHash;
  std::shared_ptr<InfoIdMapPair> m_pContentRules;
  char m_bTriggered = 0;

 private:
  // Template values by type (tagTmlType) to their slots of storage.
  static int slotOf(uint32_t type);
};

// What the policy asks of its messages: whether a setting needs the text of
// attachments, and which spam checks are on with the spam settings' indexes.
bool fxPolicyNeedsText(const std::vector<CSettingBase*>& settings);
// The extract-text flag of a message: the same whether its policy was
// extracted or came from the cache.
char fxExtractTextFlag(bool skipContent, const std::vector<CSettingBase*>& settings);
// The work of vxfx_assignSetting under the engine lock: the message's
// policy from the cache or extracted from the root, with its summary.
int32_t fxAssignPolicy(int handle, tagFxSRoot* root);
void fxPolicySpamEnabled(const std::vector<CSettingBase*>& settings, bool& rules, bool& content, bool& own,
                         std::vector<int>& indexes);

class CHandlFltx {
 public:
  CHandlFltx() = default;
  ~CHandlFltx();
  CHandlFltx(const CHandlFltx&) = delete;
  CHandlFltx& operator=(const CHandlFltx&) = delete;

  bool PublishHandle(int& handle, const tagFxSGlobalMsgInfo* msg, tagFxSPairLink* pairs, const tagFxUuidStruc* ids,
                     int count, unsigned char* states);
  bool AbandonHandle(int handle, uint32_t* outcomes, uint32_t count, void* reserved);
  CClassifyInfo* GetClassifyInfoByHandle(int handle);
  // Test hook: the next handle to give out.
  void SetNextHandle(int next) { m_iNextHandle = next; }

 private:
  std::map<int, CClassifyInfo*> m_map;
  int m_iNextHandle = 1;
};

#endif
