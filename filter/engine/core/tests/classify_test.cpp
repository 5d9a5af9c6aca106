// Message handles, the per-message record's queries and the notification
// templates, driven directly with hand-made results.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fx_classify.h"
#include "fx_core.h"
#include "fx_filters.h"
#include "fx_globals.h"
#include "fx_msgtml.h"
#include "fx_policy_cache.h"
#include "fx/fx_error.h"
#include "fx/fx_qore.h"
#include "policy_util.h"
#include "../../foundation/tests/test_util.h"

using namespace fxtest;

namespace {

// Record with every template set and the fields not named here zero or null. Each template has its
// own wording, so an expected string shows which one was used. The limit of 100 MB is what the
// size tests lean on: 100,000,000 bytes count as too large and 99,999,999 do not.
tagFxSGlobalSettingInfo templates() {
  tagFxSGlobalSettingInfo g{};
  g.szDefaultCharset = "utf-8";
  g.uiMaxFrontEndScanSizeMB = 100;
  g.szNotifyCharset = "utf-8";
  g.szNotifyContentFilter = "content[%detected%] by %filter_type% %action%";
  g.szNotifyAttachFilter = "attach[%detected%] by %filter_type% %action%";
  g.szNotifyStandardFilter = "standard[%detected%] by %filter_type%";
  g.szNotifySizeFilter = "size[%detected%] by %filter_type% %action%";
  g.szNotifyMsgSize = "(msg %msg_size%)";
  g.szNotifyAttachSize = "(%attachment% is %attach_size%)";
  g.szNotifyAttachNum = "(count %attach_count%)";
  g.szNotifyRealFileType = "(%attachment% type %file_type%)";
  g.szNotifyExpression = "(%expr% in %entity%)";
  return g;
}

// Points the engine's global record at a local one, so a test can change env.g and have the code
// under test see it at once. Lock calls are recorded from here on, and earlier records are thrown
// away. The destructor undoes all of it, the cache included, so that no test inherits state or a
// pointer to a dead record.
struct Globals {
  tagFxSGlobalSettingInfo g = templates();
  Globals() {
    pGlobalSettingInfo = &g;
    g_fLockOp = recordLock;
    takeLockCalls();
  }
  ~Globals() {
    pGlobalSettingInfo = nullptr;
    g_fLockOp = nullptr;
    g_bUseCache = false;
    g_cachePolicy.ClearPolicyCache();
  }
};

// Number of filled name slots in each block of a result list. An empty result gives {0}, one block
// without names, not an empty vector.
std::vector<size_t> blockSizes(const tagFxSPairLink* b) {
  std::vector<size_t> sizes;
  for (; b; b = b->next) {
    size_t n = 0;
    for (int i = 0; i < FX_PAIR_SLOTS; ++i)
      if (b->name[i]) ++n;
    sizes.push_back(n);
  }
  return sizes;
}

}  // namespace

TEST(MessageHandles, NumbersCacheStatesSizesAndClose) {
  Globals env;
  CHandlFltx mgr;
  tagFxSGlobalMsgInfo msg{100000000u, 2};
  tagFxUuidStruc ids[3] = {uuid(1), uuid(2), uuid(3)};
  // Preset to 9, a value publishing does not write, so the zeros expected below must come from
  // PublishHandle.
  unsigned char states[3] = {9, 9, 9};
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    int h = -5;
    ASSERT_TRUE(mgr.PublishHandle(h, &msg, nullptr, ids, 3, states));
    got.push_back(h);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(std::string(states, states + 3), std::string(3, '\0'));  // caching off
  EXPECT_EQ(mgr.GetClassifyInfoByHandle(1)->m_bTooLarge, 1);
  msg.uiMsgSize = 99999999u;
  int h = 0;
  // Jumps the counter to its end so that the wrap can be tested without opening two thousand
  // million messages: after INT_MAX comes INT_MIN, and the count then climbs through the negative
  // numbers to -1.
  mgr.SetNextHandle(INT_MAX);
  ASSERT_TRUE(mgr.PublishHandle(h, &msg, nullptr, ids, 3, states));
  EXPECT_EQ(h, INT_MAX);
  EXPECT_EQ(mgr.GetClassifyInfoByHandle(INT_MAX)->m_bTooLarge, 0);
  ASSERT_TRUE(mgr.PublishHandle(h, &msg, nullptr, ids, 3, states));
  EXPECT_EQ(h, INT_MIN);
  mgr.SetNextHandle(-1);
  ASSERT_TRUE(mgr.PublishHandle(h, &msg, nullptr, ids, 3, states));
  EXPECT_EQ(h, -1);
  ASSERT_TRUE(mgr.PublishHandle(h, &msg, nullptr, ids, 3, states));
  EXPECT_EQ(h, 4);  // 0 is skipped, and 1 to 3 are still open
  EXPECT_EQ(mgr.GetClassifyInfoByHandle(0), nullptr);

  // Closing copies as many outcome words as the caller has room for.
  CClassifyInfo* info = mgr.GetClassifyInfoByHandle(2);
  ASSERT_NE(info, nullptr);
  info->SetOutcome(0);
  info->SetOutcome(2);
  info->SetOutcome(3);  // beyond the count: ignored
  // Room for two words while the message has three filters: words 0 and 1 arrive, and the outcome
  // set for filter 2 is dropped.
  uint32_t two[2] = {7, 7};
  EXPECT_TRUE(mgr.AbandonHandle(2, two, 2, nullptr));
  EXPECT_EQ(two[0], 1u);
  EXPECT_EQ(two[1], 0u);
  mgr.GetClassifyInfoByHandle(3)->SetOutcome(2);
  // Room for more words than there are filters: the surplus words are written as 0, not left at 7.
  uint32_t five[5] = {7, 7, 7, 7, 7};
  EXPECT_TRUE(mgr.AbandonHandle(3, five, 5, nullptr));
  EXPECT_EQ(std::vector<uint32_t>(five, five + 5), (std::vector<uint32_t>{0, 0, 1, 0, 0}));
  // A handle can be closed once; the second close reports failure, and the lookup finds nothing.
  EXPECT_FALSE(mgr.AbandonHandle(2, five, 5, nullptr));
  EXPECT_EQ(mgr.GetClassifyInfoByHandle(2), nullptr);

  // A cached policy: all three state bytes 1; publishing and closing hold
  // the handle lock with the cache lock inside it.
  g_bUseCache = true;
  tagFxCacheKey key;
  ASSERT_TRUE(CPolicyCache::CalCacheKey(ids, 3, key));
  tagFxPolicyCacheItem item;
  auto tables = std::make_shared<FxRuleTables>();
  // Both pointers share ownership of the one table object while pointing at different members, so
  // the map and the keyword hash live and die together.
  item.pBundle = std::shared_ptr<InfoIdMapPair>(tables, &tables->pair);
  item.pHash = std::shared_ptr<CKeywordHash>(tables, &tables->hash);
  item.uiScanKB = 42;
  ASSERT_NE(g_cachePolicy.AddCacheItem(key, item), nullptr);
  takeLockCalls();
  ASSERT_TRUE(mgr.PublishHandle(h, &msg, nullptr, ids, 3, states));
  // The middle number of a triple is the lock and the last one the operation. Lock 2, the cache's,
  // is taken and released between the two calls for lock 1, the handles'; a change of this nesting
  // could let two threads wait for each other.
  EXPECT_EQ(takeLockCalls(), "(1,1,4)(1,2,4)(1,2,5)(1,1,5)");
  EXPECT_EQ(std::string(states, states + 3), std::string(3, '\1'));
  CClassifyInfo* cached = mgr.GetClassifyInfoByHandle(h);
  // Drained before LoadCacheItem and not after it, so the four calls expected after the close also
  // show that loading the cached item takes no lock.
  takeLockCalls();
  cached->LoadCacheItem();
  EXPECT_EQ(cached->m_uiAttachKbNeeded, 42u);
  // The message uses the very object that was put into the cache, not a rebuilt one.
  EXPECT_EQ(cached->m_pSettingBundle.get(), &tables->pair);
  ASSERT_TRUE(mgr.AbandonHandle(h, five, 5, nullptr));
  EXPECT_EQ(takeLockCalls(), "(1,1,4)(1,2,4)(1,2,5)(1,1,5)");
  unsigned char one = 9;
  ASSERT_TRUE(mgr.PublishHandle(h, &msg, nullptr, &ids[0], 1, &one));
  EXPECT_EQ(one, 0);  // another identifier list, another key
}

TEST(MessageRecord, ScanResultAnnotationAndEventQueries) {
  Globals env;
  tagFxSGlobalMsgInfo msg{10, 0};
  CClassifyInfo info(&msg, nullptr, 2);
  tagFxSPairLink* r = nullptr;
  // With no details the query still succeeds and hands out a list of one empty block.
  ASSERT_TRUE(info.QueryScanResult(&r));
  EXPECT_EQ(blockSizes(r), std::vector<size_t>{0});
  // 23 details fill two blocks of ten and three slots of a third, so detail 22 stands in block 2,
  // slot 2 (2 * 10 + 2).
  for (int i = 0; i < 23; ++i) {
    CResultDetail d;
    d.strIndex = std::to_string(i).c_str();
    d.strMessage = ("message " + std::to_string(i)).c_str();
    info.m_vecResultDetail.push_back(d);
  }
  ASSERT_TRUE(info.QueryScanResult(&r));  // frees the first query's block
  EXPECT_EQ(blockSizes(r), (std::vector<size_t>{10, 10, 3}));
  EXPECT_STREQ(r->next->next->value[2], "message 22");
  const char* kept = r->value[0];
  // Forty more entries can make the detail vector move its storage; the text handed out earlier
  // must stay where it is.
  for (int i = 0; i < 40; ++i) info.m_vecResultDetail.push_back(CResultDetail());
  EXPECT_STREQ(kept, "message 0");  // later details move nothing

  // Events: the query's pointers stay put while more events arrive.
  info.AddEventDetail(CEventDetail(0, 0, "MAILBODY:CONTENT", "<<<EXPSN>>>a"));
  tagFxSActionInfo** ev = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(info.QueryEventDetail(&ev, &n));
  ASSERT_EQ(n, 1u);
  for (int i = 0; i < 100; ++i) info.AddEventDetail(CEventDetail(0, 0, "x", "y"));
  // Written after the query, yet visible through the pointers the query returned: the caller sees
  // the live events, not a snapshot.
  info.WriteOutcomeSettingIdx2EventVect(2, 1);
  EXPECT_STREQ(ev[0]->szDetail, "<<<EXPSN>>>a");
  EXPECT_EQ(ev[0]->eOutcome, 2u);
  EXPECT_EQ(ev[0]->iSettingIdx, 1);
  // A copied event must point at its own strings. If the copy kept the source's pointers, changing
  // the source's part name would show through szPart.
  CEventDetail copy(info.m_vecEventDetail[0]);
  info.m_vecEventDetail[0].strPart = "changed";
  EXPECT_STREQ(copy.szPart, "MAILBODY:CONTENT");

  // Annotations.
  CAnnotation text(1);
  text.tok_wtrRichAnnotation = "Grüße%CRLF%Welt";
  text.strCharset = "iso-8859-1";
  CAnnotation other(0);
  other.tok_wtrRichAnnotation = "second";
  other.strCharset = "utf-8";
  EXPECT_TRUE(info.AddAnnotation(uuid(1), text, 3, false, 0));
  EXPECT_TRUE(info.AddAnnotation(uuid(1), other, 4, true, 0));  // the first text stays
  EXPECT_TRUE(info.AddAnnotation(uuid(2), other, 5, false, 2));
  EXPECT_TRUE(info.AddAnnotation(uuid(2), other, 5, true, 2));  // matched later: omitted
  EXPECT_TRUE(info.AddAnnotation(uuid(3), other, 6, true, 2));
  EXPECT_TRUE(info.AddAnnotation(uuid(3), other, 6, false, 2));  // matched first: omitted too
  EXPECT_TRUE(info.AddAnnotation(uuid(4), other, 7, true, 1));
  tagFxSAnnotation** an = nullptr;
  ASSERT_TRUE(info.QueryAnnotation(&an, &n));
  ASSERT_EQ(n, 2u);
  // Ordered by identifier: uuid(4) (first byte 4) before uuid(1).
  std::vector<uint32_t> idx{an[0]->uiSettingIdx, an[1]->uiSettingIdx};
  // Sorted here, and the entry picked by its setting index below, so the test does not depend on
  // the order of the identifiers.
  std::sort(idx.begin(), idx.end());
  EXPECT_EQ(idx, (std::vector<uint32_t>{3, 7}));
  const tagFxSAnnotation* first = an[0]->uiSettingIdx == 3 ? an[0] : an[1];
  // The text is held as UTF-8 and handed out in the annotation's own charset, with %CRLF% as a
  // single line feed. The literal is split because an "e" straight after \xdf would be read as
  // part of the hexadecimal escape.
  EXPECT_EQ(std::string(first->szAnnotation), std::string("Gr\xfc\xdf" "e\nWelt"));
  EXPECT_EQ(first->bAppendAtStart, 1u);
  EXPECT_STREQ(first->szCharset, "iso-8859-1");
  CAnnotation bad(0);
  bad.tok_wtrRichAnnotation = "x";
  bad.strCharset = "no-such-charset-here";
  // An unknown charset must end in an error, not in an annotation with unconverted text.
  try {
    info.AddAnnotation(uuid(9), bad, 1, false, 0);
    ADD_FAILURE() << "no error";
  } catch (const CFxError& e) {
    EXPECT_EQ(e.GetErrorCode(), int32_t(0x81D11307));
  }
  CClassifyInfo none(&msg, nullptr, 1);
  an = reinterpret_cast<tagFxSAnnotation**>(&n);  // left alone when there are none
  ASSERT_TRUE(none.QueryAnnotation(&an, &n));
  EXPECT_EQ(n, 0u);
}

TEST(NotificationTemplates, ReasonLinesSubstitutionAndPostProcessing) {
  Globals env;
  tagFxSGlobalMsgInfo msg{10, 1};
  CClassifyInfo info(&msg, nullptr, 2);
  typedef CClassifyInfo C;

  // A value holding its own placeholder is inserted once; the search goes on after it.
  fxString t("<%attachment%|%attachment%>");
  CMsgTmlBase::SubstituteMsgTemplat(t, "%attachment%", "a%attachment%");
  EXPECT_STREQ(t.c_str(), "<a%attachment%|a%attachment%>");

  // The trailing line ends belong to the reason line itself. The lines are later joined without a
  // separator, which gives "one\n\ntwo\n\n" in place of %detected%.
  env.g.szNotifyExpression = "%expr%%CRLF%%CRLF%";
  info.SetMsgTmlValue(C::TML_EXPRESSION, "one");
  CMsgTmlBase::AddFormatedMessage2ReasonQueue(info, C::TML_EXPRESSION);
  info.SetMsgTmlValue(C::TML_EXPRESSION, "two");
  CMsgTmlBase::AddFormatedMessage2ReasonQueue(info, C::TML_EXPRESSION);
  ASSERT_EQ(info.m_vecReason.size(), 2u);
  EXPECT_STREQ(info.m_vecReason[0].c_str(), "one\n\n");
  env.g.szNotifyAttachSize = nullptr;  // no template: no line
  CMsgTmlBase::AddFormatedMessage2ReasonQueue(info, C::TML_ATTACH_SIZE);
  // A type without a template is ignored just like a null template, so the queue still holds two
  // lines.
  CMsgTmlBase::AddFormatedMessage2ReasonQueue(info, 99);
  EXPECT_EQ(info.m_vecReason.size(), 2u);

  // Three calls, two details: the null template adds nothing, while the empty one adds a detail
  // with an empty text.
  CMsgTmlBase::AddReasonFormatedMsgTml(info, "[%detected%] %filter_version% %scan_engine_version% %filter_type%");
  CMsgTmlBase::AddReasonFormatedMsgTml(info, nullptr);
  CMsgTmlBase::AddReasonFormatedMsgTml(info, "");
  ASSERT_EQ(info.m_vecResultDetail.size(), 2u);
  EXPECT_STREQ(info.m_vecResultDetail[1].strMessage.c_str(), "");

  // Post-processing: common placeholders, name and action; finished details keep their name.
  ASSERT_TRUE(g_objDynamicQore.InitDynamicQore(""));
  cString version;
  g_objDynamicQore.getQoreRoot()->getVersion(version);
  EXPECT_NE(version.size(), 0u);
  info.SetMsgTmlValue(C::TML_ACTION, "STRIP");
  CContentFilter content;
  ASSERT_TRUE(content.PostProcess(info, 0, fxString("utf-8")));
  EXPECT_EQ(std::string(info.m_vecResultDetail[0].strMessage.c_str()),
            "[one\n\ntwo\n\n] 5.200.0.1199 " + std::string(version.c_str()) + " Advanced Content Filter");
  // Counts the details already finished. The size filter's PostProcess below must leave the first
  // two alone; otherwise they could get the wrong filter name.
  EXPECT_EQ(info.m_uiPostedDetails, 2u);
  info.m_vecReason.clear();
  info.m_vecReason.push_back("r");
  CMsgTmlBase::AddReasonFormatedMsgTml(info, "%filter_type%/%action%");
  CSizeFilter size;
  ASSERT_TRUE(size.PostProcess(info, 0, fxString("utf-8")));
  EXPECT_STREQ(info.m_vecResultDetail[2].strMessage.c_str(), "Message Size Filter/STRIP");
  EXPECT_NE(std::string(info.m_vecResultDetail[0].strMessage.c_str()).find("Advanced Content Filter"),
            std::string::npos);
  g_objDynamicQore.UninitDynamicQore();

  // Template values by type; an unknown type reads the entity slot.
  info.SetMsgTmlValue(C::TML_ENTITY, "entity");
  info.SetMsgTmlValue(42, "ignored");
  EXPECT_STREQ(info.GetMsgTmlValue(42).c_str(), "entity");
  // All eight values are written before any is read back; two types sharing a slot would show as a
  // wrong value.
  for (uint32_t type = 0; type < 8; ++type) info.SetMsgTmlValue(type, std::to_string(type).c_str());
  for (uint32_t type = 0; type < 8; ++type) EXPECT_STREQ(info.GetMsgTmlValue(type).c_str(), std::to_string(type).c_str());
}

TEST(MessageExports, OpenAssignQueryAndCloseWithTheEnginesObjects) {
  Globals env;
  CHandlFltx mgr;
  CSettingExtractor ex(false);
  // The exports work only through these globals and refuse calls until the started flag is set.
  // The objects live on the stack, so the pointers are cleared at the end of the test and nothing
  // may delete them.
  pGlobalHandleMgr = &mgr;
  pGlobalSettingExt = &ex;
  g_bEngineStarted = true;
  g_bUseCache = true;
  Policy p;
  p.add(content(1, analysis({{"alpha", 1}}, CScanPart(0, 1, 0, 1))));
  p.add(sizeFilter(2, 1, CSizeThreshold(1, 0, 5000)));
  tagFxUuidStruc ids[2] = {uuid(1), uuid(2)};
  tagFxSGlobalMsgInfo msg{1000, 1};
  unsigned char cached[2] = {9, 9};
  int32_t st = FX_OK;
  takeLockCalls();
  int h = vxfx_openMsg(&msg, nullptr, ids, 2, cached, &st);
  ASSERT_EQ(st, FX_OK);
  EXPECT_EQ(h, 1);
  // Lock 0 is held around the whole export, with the handle lock and then the cache lock inside
  // it. Closing has to take them in the same order.
  EXPECT_EQ(takeLockCalls(), "(1,0,2)(1,1,4)(1,2,4)(1,2,5)(1,1,5)(1,0,3)");
  EXPECT_EQ(cached[0] + cached[1], 0);
  vxfx_assignSetting(h, p.root, &st);
  ASSERT_EQ(st, FX_OK);
  CClassifyInfo* info = mgr.GetClassifyInfoByHandle(h);
  EXPECT_EQ(info->m_bAttachNeeded, 1);
  EXPECT_EQ(info->m_uiAttachKbNeeded, 0xFFFFFFFFu);
  EXPECT_EQ(info->m_bExtractText, 1);
  EXPECT_NE(info->m_pCacheItem, nullptr);
  EXPECT_EQ(g_cachePolicy.size(), 1u);
  info->SetOutcome(1);
  info->AddEventDetail(CEventDetail(1, 1, "MAILBODY", "<<<MSGSZ>>>1"));

  // A second message with the same filters takes the cached policy.
  int h2 = vxfx_openMsg(&msg, nullptr, ids, 2, cached, &st);
  // Both state bytes are 1 this time. The first assignment stored the policy under the identifier
  // list, and this message uses the same list.
  EXPECT_EQ(cached[0] + cached[1], 2);
  vxfx_assignSetting(h2, p.root, &st);
  ASSERT_EQ(st, FX_OK);
  CClassifyInfo* info2 = mgr.GetClassifyInfoByHandle(h2);
  // The same object, shared by both messages and not built a second time.
  EXPECT_EQ(info2->m_pSettingBundle, info->m_pSettingBundle);
  EXPECT_EQ(info2->m_uiAttachKbNeeded, 0xFFFFFFFFu);
  EXPECT_EQ(info2->m_bExtractText, info->m_bExtractText);
  // A reset between the open and the rest of the message frees nothing it uses.
  g_cachePolicy.ClearPolicyCache();
  EXPECT_EQ(info2->Settings().size(), 2u);

  tagFxSActionInfo** ev = nullptr;
  uint32_t n = 0;
  vxfx_queryEvents(h, &ev, &n, &st, nullptr);
  ASSERT_EQ(st, FX_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(ev[0]->szDetail, "<<<MSGSZ>>>1");
  tagFxSPairLink* res = nullptr;
  vxfx_queryScanResult(h, &res, &st, nullptr);
  ASSERT_EQ(st, FX_OK);
  // No filter has reported anything, so the list is there but its first name is null.
  EXPECT_EQ(res->name[0], nullptr);
  tagFxSAnnotation** an = nullptr;
  vxfx_queryAnnotations(h, &an, &n, &st, nullptr);
  EXPECT_EQ(st, FX_OK);
  EXPECT_EQ(n, 0u);
  vxfx_queryEvents(77, &ev, &n, &st, nullptr);
  // For a handle that is not open the queries report their own error code, while assigning and
  // closing report an unknown handle.
  EXPECT_EQ(st, FX_E_QUERY);
  st = FX_OK;
  vxfx_assignSetting(77, p.root, &st);
  EXPECT_EQ(st, FX_E_UNKNOWN_HANDLE);

  uint32_t out[3] = {5, 5, 5};
  st = FX_OK;
  takeLockCalls();
  // Two filters and room for three words: filter 1 was marked above, and the surplus third word
  // comes back as 0.
  vxfx_closeMsg(h, out, 3, &st, nullptr);
  EXPECT_EQ(st, FX_OK);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 3), (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(takeLockCalls(), "(1,0,2)(1,1,4)(1,2,4)(1,2,5)(1,1,5)(1,0,3)");
  st = FX_E_BAD_ARGUMENT;  // the close runs after a failure and keeps it
  vxfx_closeMsg(h2, out, 3, &st, nullptr);
  EXPECT_EQ(st, FX_E_BAD_ARGUMENT);
  EXPECT_EQ(mgr.GetClassifyInfoByHandle(h2), nullptr);
  st = FX_OK;
  vxfx_closeMsg(h2, out, 3, &st, nullptr);
  EXPECT_EQ(st, FX_E_UNKNOWN_HANDLE);

  // Too large: the policy is not even read.
  msg.uiMsgSize = 200000000u;
  st = FX_OK;
  // Twice the limit of 100 MB. Assigning still succeeds, but the message is left without settings
  // and so nothing can match.
  int h3 = vxfx_openMsg(&msg, nullptr, ids, 1, cached, &st);
  vxfx_assignSetting(h3, nullptr == p.root ? nullptr : p.root, &st);
  EXPECT_EQ(st, FX_OK);
  EXPECT_TRUE(mgr.GetClassifyInfoByHandle(h3)->Settings().empty());
  pGlobalHandleMgr = nullptr;
  pGlobalSettingExt = nullptr;
  g_bEngineStarted = false;
}
