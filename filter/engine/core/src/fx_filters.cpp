// The six filter objects and their job workers.
#include "fx_filters.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fx_globals.h"
#include "fx_spam.h"
#include "fx/fx_error.h"
#include "fx/fx_filetype.h"

namespace {

// Short alias for the TML_ keys under which template values are stored.
typedef CClassifyInfo C;

// Takes a pointer to member so that one null check covers each notification template. Without
// global settings the answer is null, and callers have to cope with that.
const char* tml(const char* tagFxSGlobalSettingInfo::*field) {
  return pGlobalSettingInfo ? pGlobalSettingInfo->*field : nullptr;
}

// Type -2 stands for the message itself. Any other value, -1 included, counts as an attachment.
bool isAttachment(int fileType) { return fileType != -2; }

cString unsignedText(uint32_t v) {
  cString s;
  s.format("%u", unsigned(v));
  return s;
}

// Wraps time() because s_clock points to a function without parameters.
time_t systemClock() { return time(nullptr); }

// Records the content keyword hits of a setting with one lexical analysis.
template <class Info>
char contentPreProcess(const CSettingBase* record, int setting, CLexResultMap& map, const SLookupKey& key,
                       const tagMatchInfo& match, uint32_t part, bool isMessage) {
  // A record of another setting type, or a null one, casts to null and leaves the map untouched.
  auto r = dynamic_cast<const Info*>(record);
  if (!r) return 0;
  return CLexJobWorker::AddResultByLexAnalysis(uint32_t(setting), r->fLexAnalysis, FX_LEX_CONTENT, map, key, match,
                                               part, isMessage);
}

// A setting's verdict on the part: the strip where the filter may, the outcome
// and the filter's own notification around the reasons.
char settle(CMsgTmlBase& filter, CClassifyInfo& info, char& strip, bool hit, bool mayStrip, int setting,
            bool recordOutcome) {
  // Called after the filter has judged, with m_vecReason holding this setting's reasons. The strip
  // flag is only raised here and never cleared, so a strip decided by an earlier setting survives
  // a later one that doesn't trigger.
  uint32_t outcome = FX_OUTCOME_NONE;
  if (hit) {
    outcome = FX_OUTCOME_TRIGGERED;
    if (mayStrip) {
      strip = 1;
      outcome = FX_OUTCOME_STRIP;
      // Replaces the "NOT MODIFY" that Evaluate put in beforehand. It has to happen before the
      // notification is formatted a few lines below.
      info.SetMsgTmlValue(C::TML_ACTION, "STRIP");
    }
    // recordOutcome is false when the spam filter runs its rules through here. The index is then a
    // position in a rule list, and ReApplySettings records the spam setting's own index instead.
    if (recordOutcome) info.SetOutcome(uint32_t(setting));
    if (!info.m_vecReason.empty()) filter.FormatIndividualMsgTemplate(info);
    info.m_bTriggered = 1;
  }
  // Written on a miss as well, as FX_OUTCOME_NONE, so a judged setting leaves its mark in the
  // event data either way.
  if (recordOutcome) info.WriteOutcomeSettingIdx2EventVect(outcome, setting);
  return hit ? 1 : 0;
}

}  // namespace

// ---- keyword weight

uint32_t CLexJobWorker::GetLexTriggeredWeight(CClassifyInfo& info, const CLexAnalysis& a, uint32_t setting,
                                              uint32_t lexType, LexResultPair& results, uint32_t need, bool reasons,
                                              bool isMessage) {
  // With no keyword seen, only a list holding a NOT operator is worth evaluating, since such an
  // expression can be true because a word is absent.
  if (!info.m_bKeywordSeen && !a.f_vecExpression.bHasNotOperator) return 0;
  const CScanPart& s = a.fScanPart;
  // A place is scanned only if the caller needs it and the setting enables it for this kind of
  // part. FX_NEED_BODY on an attachment with bScanAttachment set gives header false and body true.
  bool header = (need == FX_NEED_HEADER || need == FX_NEED_BOTH) &&
                ((s.bScanHeader && isMessage) || (s.bScanAttachHeadInfo && !isMessage));
  bool body = (need == FX_NEED_BODY || need == FX_NEED_BOTH) &&
              ((s.bScanBody && isMessage) || (s.bScanAttachment && !isMessage));
  if (!header && !body) return 0;
  uint32_t weight = 0;
  // Pass 0 reads the header hits in results.first, pass 1 the content hits in results.second. An
  // expression of weight 5 that holds in both passes adds 10.
  for (int m = 0; m < 2; ++m) {
    if (!(m == 0 ? header : body)) continue;
    const CLexResultMap& map = m == 0 ? results.first : results.second;
    const auto& exps = a.f_vecExpression.m_vecItems;
    for (size_t e = 0; e < exps.size(); ++e) {
      const CExpTree* tree = exps[e].GetTree();
      if (!tree) continue;
      // Hits are filed by the expression's position in the full list, so the skipped items above
      // must still count in e.
      const CKwordOccrVect* cell = map.GetResultEntity(setting, lexType, uint32_t(e));
      // Without a cell the expression adds nothing, even if its tree could hold on no hits.
      if (!cell || !tree->EvaluateTree(*cell, a.uiOccurrence, a.uiNearness, 1)) continue;
      fxString part = info.m_strPartName;
      part += m == 0 ? ":HEADER" : ":CONTENT";
      fxString detail = fxString("<<<EXPSN>>>") + exps[e].op_wtrExpression;
      info.AddEventDetail(CEventDetail(0, 0, part.c_str(), detail.c_str()));
      // These two values are overwritten by the next matching expression, so the reason has to be
      // queued inside the loop, straight after they are set.
      info.SetMsgTmlValue(C::TML_EXPRESSION, exps[e].op_wtrExpression);
      info.SetMsgTmlValue(C::TML_ENTITY, part);
      if (reasons) CMsgTmlBase::AddFormatedMessage2ReasonQueue(info, C::TML_EXPRESSION);
      weight += exps[e].uiWeight;
    }
  }
  return weight;
}

// Returns the summed weight and leaves the decision to the caller. Callers first rule out a search
// threshold of 0, which a weight of 0 would already reach.
uint32_t CLexParser::LexicalParse(CClassifyInfo& info, const CLexAnalysis& analysis, LexResultPair& results,
                                  uint32_t need, int setting, int lexType, char isMessage) {
  return CLexJobWorker::GetLexTriggeredWeight(info, analysis, uint32_t(setting), uint32_t(lexType), results, need,
                                              true, isMessage != 0);
}

// ---- true file type

void CDataTypeJobWorker::GetTypeIdList(const CDataTypeConfig& config, std::vector<int>& ids) {
  // A disabled list comes back empty just like an empty one. In IsFileTypeTriggered mode 1 then
  // never triggers, while mode 2 triggers on every type.
  ids.clear();
  if (config.vec_strSubformat.bEnableVecName == 0) return;
  for (const cString& name : config.vec_strSubformat.m_vecItems) ids.push_back(CFileTypeInfo::getFileTypeId(name.c_str()));
}

// Mode 0 accepts every type, mode 2 the types outside the list, and other modes the types inside
// it. With ids 5 and 9 and file type 7, mode 1 says no and mode 2 says yes. Details, template
// values and reasons are written only on a trigger.
bool CDataTypeJobWorker::IsFileTypeTriggered(CClassifyInfo& info, int fileType, const std::vector<int>& ids,
                                             uint32_t mode) {
  bool in = mode == 0;
  if (!in)
    for (int id : ids)
      if (id == fileType) in = true;
  bool triggered = mode == 2 ? !in : in;
  if (!triggered) return false;
  fxString text = fxString("<<<FTYPE>>>") + CFileTypeInfo::getFileTypeDescript(fileType);
  if (mode == 0) text += "<<<ALWAYS>>>";
  else if (mode == 1) text += "<<<IN SELECT>>>";
  else if (mode == 2) text += "<<<NOT IN SELECT>>>";
  info.AddEventDetail(CEventDetail(0, 0, info.m_strPartName.c_str(), text.c_str()));
  // Cuts off the 11 characters of the <<<FTYPE>>> marker, so the template shows only the
  // description and the mode text. The number must follow any change to the marker.
  info.SetMsgTmlValue(C::TML_FILE_TYPE, text.substr(11));
  // Has to be set before the reason is queued on the next line.
  info.SetMsgTmlValue(C::TML_ATTACH_NAME, info.m_strPartName);
  CMsgTmlBase::AddFormatedMessage2ReasonQueue(info, C::TML_FILE_TYPE);
  return true;
}

// ---- sizes and the week schedule

time_t (*CSizeJobWorker::s_clock)() = systemClock;

void CSizeJobWorker::TransformString2FxUWeek(const cString& text, tagFxUWeek& week) {
  // Clearing first means that a text which fails to decode gives a week without any allowed hour,
  // and a short one leaves the remaining hours off.
  std::memset(week.bytes, 0, sizeof week.bytes);
  // Two characters make one byte, so a complete schedule of 21 bytes takes 42 characters.
  size_t n = text.size() / 2;
  // At least one byte is requested even for a text too short to hold one. The nothrow form lets a
  // failed allocation leave as the engine's own FXERR_NO_MEMORY.
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[n ? n : 1]);
  if (!buf) FX_THROW(FXERR_NO_MEMORY);
  uint32_t got = CSimpleEncoder::fromEncodedString(text, buf.get(), uint32_t(n));
  // This value signals a failed decode and must be caught before it is used as a length.
  if (got == 0xFFFFFFFFu) return;
  // Bytes past the 21 of a week are dropped.
  std::memcpy(week.bytes, buf.get(), got < 21 ? got : 21);
}

// Sets the single bit of the given hour. Tuesday 13:00 has tm_wday 2, so it lands in byte 3*2 +
// 13/8 = 7 at bit 13%8 = 5, which is 0x20.
void CSizeJobWorker::TransformTimeStruc2CharStream(const struct tm& t, tagFxUWeek& week) {
  std::memset(week.bytes, 0, sizeof week.bytes);
  // A day or hour out of range would index outside the week, so it leaves all bits clear and
  // matches no schedule.
  if (t.tm_wday < 0 || t.tm_wday > 6 || t.tm_hour < 0 || t.tm_hour > 23) return;
  week.bytes[3 * t.tm_wday + t.tm_hour / 8] = static_cast<unsigned char>(1u << (t.tm_hour % 8));
}

// True means that the given time falls inside the schedule and the size check may go on.
bool CSizeJobWorker::IsTimeRestricted(const struct tm& t, const cString& text) {
  // No text means no schedule, so every hour is allowed. A text that can't be decoded does the
  // opposite and allows none.
  if (text.size() == 0) return true;
  tagFxUWeek allowed, now;
  TransformString2FxUWeek(text, allowed);
  TransformTimeStruc2CharStream(t, now);
  // At most one bit is set in now, so one common bit settles the question.
  for (int i = 0; i < 21; ++i)
    if (allowed.bytes[i] & now.bytes[i]) return true;
  return false;
}

// Option 1 compares the attachment's size, option 0 the number of attachments, and any other
// option the message size. Marker and template key are chosen together with the value so that the
// shared tail can report all three.
bool CSizeJobWorker::IsSizeTriggered(CClassifyInfo& info, uint32_t option, const CSizeThreshold& t) {
  if (!t.bEnableThreshold || !info.m_pMsgInfo) return false;
  uint32_t value, type;
  const char* marker;
  if (option == 1) {
    value = info.m_uiAttachSize;
    marker = "<<<ATTSZ>>>";
    type = C::TML_ATTACH_SIZE;
    info.SetMsgTmlValue(C::TML_ATTACH_NAME, info.m_strPartName);
  } else if (option == 0) {
    // Count and message size belong to the whole message, so they are compared only until
    // m_bMessagePassDone is set. Attachment sizes above have no such limit.
    if (info.m_bMessagePassDone) return false;
    value = info.m_pMsgInfo->uiAttachNum;
    marker = "<<<ATTNM>>>";
    type = C::TML_ATTACH_COUNT;
  } else {
    if (info.m_bMessagePassDone) return false;
    value = info.m_pMsgInfo->uiMsgSize;
    marker = "<<<MSGSZ>>>";
    type = C::TML_MSG_SIZE;
  }
  bool holds;
  const char* cmp;
  // Codes 1 to 3 are less, equal and not equal, and everything else is greater. The comparison is
  // strict: with code 0 and threshold 10, a value of 10 doesn't trigger and 11 does.
  switch (t.eCompare) {
    case 1: holds = value < t.uiThreshold; cmp = "<<<LT>>> "; break;
    case 2: holds = value == t.uiThreshold; cmp = "<<<ET>>> "; break;
    case 3: holds = value != t.uiThreshold; cmp = "<<<NE>>> "; break;
    default: holds = value > t.uiThreshold; cmp = "<<<GT>>> "; break;
  }
  if (!holds) return false;
  // Sizes are unsigned: 3,000,000,000 bytes read as such.
  fxString text = unsignedText(value);
  text += cmp;
  text += unsignedText(t.uiThreshold);
  // Only the event detail carries the marker. A message size of 12 over a threshold of 10 is
  // logged as <<<MSGSZ>>>12<<<GT>>> 10, while the template gets 12<<<GT>>> 10.
  info.AddEventDetail(CEventDetail(0, 0, info.m_strPartName.c_str(), (fxString(marker) + text).c_str()));
  info.SetMsgTmlValue(type, text);
  CMsgTmlBase::AddFormatedMessage2ReasonQueue(info, type);
  return true;
}

// ---- content

char CContentFilter::PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t,
                                const SLookupKey& key, const tagMatchInfo& match, uint32_t part, bool isMessage) {
  return contentPreProcess<CContentFilterInfo>(record, setting, map, key, match, part, isMessage);
}

// Sums the weight of the matching expressions on this part and lets settle turn the verdict into
// strip flag, outcome and notification.
char CContentFilter::Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting,
                              LexResultPair& results, uint32_t need, int mask, const int fileType, const fxString&,
                              const bool recordOutcome, char isMessage) {
  // Bit 1 of the mask admits keyword judging. Without it the setting is passed over and no outcome
  // is written.
  if (!(mask & 1)) return 0;
  auto r = dynamic_cast<const CContentFilterInfo*>(record);
  // A threshold of 0 switches the setting off. It must be tested here because a weight of 0 would
  // otherwise count as a hit.
  if (!r || r->fLexAnalysis.uiSearchThreshold == 0) return 0;
  // Drops the reasons left by the previously judged setting, so that the notification lists only
  // this one's.
  info.m_vecReason.clear();
  info.SetMsgTmlValue(C::TML_ACTION, "NOT MODIFY");
  uint32_t weight = LexicalParse(info, r->fLexAnalysis, results, need, setting, FX_LEX_CONTENT, isMessage);
  bool hit = weight >= r->fLexAnalysis.uiSearchThreshold;
  // The message itself is never stripped, whatever the setting says.
  return settle(*this, info, strip, hit, r->bStripWhenTrigger && isAttachment(fileType), setting, recordOutcome);
}

bool CContentFilter::PostProcess(CClassifyInfo& info, const char, const fxString&) {
  return PostProcessDetails(info, "Advanced Content Filter");
}

void CContentFilter::FormatIndividualMsgTemplate(CClassifyInfo& info) {
  AddReasonFormatedMsgTml(info, tml(&tagFxSGlobalSettingInfo::szNotifyContentFilter));
}

// ---- attachment

char CAttachmentFilter::PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t,
                                   const SLookupKey& key, const tagMatchInfo& match, uint32_t part, bool isMessage) {
  return contentPreProcess<CAttachFilterInfo>(record, setting, map, key, match, part, isMessage);
}

char CAttachmentFilter::DataTypeParse(CClassifyInfo& info, const CDataTypeConfig& config, const int fileType) {
  // The configured names are turned into ids anew on each call, and nothing is cached between
  // parts.
  std::vector<int> ids;
  CDataTypeJobWorker::GetTypeIdList(config, ids);
  return CDataTypeJobWorker::IsFileTypeTriggered(info, fileType, ids, config.eApply2Data) ? 1 : 0;
}

char CAttachmentFilter::Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting,
                                 LexResultPair& results, uint32_t need, int mask, const int fileType, const fxString&,
                                 const bool recordOutcome, char isMessage) {
  // Both mask bits are required even when the setting looks at only one of keywords or type.
  if (!isAttachment(fileType) || !(mask & 1) || !(mask & 2)) return 0;
  auto r = dynamic_cast<const CAttachFilterInfo*>(record);
  if (!r) return 0;
  info.m_vecReason.clear();
  info.SetMsgTmlValue(C::TML_ACTION, "NOT MODIFY");
  // An unknown option falls back to 0, which judges by keywords alone.
  uint32_t option = r->eDetectOptions <= 3 ? r->eDetectOptions : 0;
  bool keywords = false, type = false;
  // A threshold of 0 leaves keywords false. Option 3 can then never hit, and option 2 rests on the
  // file type alone.
  if (option != 1 && r->fLexAnalysis.uiSearchThreshold != 0)
    keywords = LexicalParse(info, r->fLexAnalysis, results, need, setting, FX_LEX_CONTENT, isMessage) >=
               r->fLexAnalysis.uiSearchThreshold;
  if (option != 0) type = DataTypeParse(info, r->fDataTypeConfig, fileType) != 0;
  // For options 2 and 3 both tests have already run, so the reasons of each are queued even where
  // one would decide. With a matching type and too little keyword weight, option 2 hits and option
  // 3 doesn't.
  bool hit = option == 1 ? type : option == 2 ? (type || keywords) : option == 3 ? (type && keywords) : keywords;
  // No attachment test is needed for the strip, since the message itself was turned away at the
  // top.
  return settle(*this, info, strip, hit, r->bStripWhenTrigger, setting, recordOutcome);
}

bool CAttachmentFilter::PostProcess(CClassifyInfo& info, const char, const fxString&) {
  return PostProcessDetails(info, "Message Attachment Filter");
}

void CAttachmentFilter::FormatIndividualMsgTemplate(CClassifyInfo& info) {
  AddReasonFormatedMsgTml(info, tml(&tagFxSGlobalSettingInfo::szNotifyAttachFilter));
}

// ---- standard

char CStandardFilter::PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t,
                                 const SLookupKey& key, const tagMatchInfo& match, uint32_t part, bool isMessage) {
  // Files the three analyses under different keyword kinds, so the same expression position in
  // content, subject and attachment lists doesn't mix. Evaluate must look them up with the same
  // kinds.
  auto r = dynamic_cast<const CStandardFilterInfo*>(record);
  if (!r) return 0;
  CLexJobWorker::AddResultByLexAnalysis(uint32_t(setting), r->fContentAnalysis, FX_LEX_CONTENT, map, key, match, part,
                                        isMessage);
  CLexJobWorker::AddResultByLexAnalysis(uint32_t(setting), r->fSubjectAnalysis, FX_LEX_SUBJECT, map, key, match, part,
                                        isMessage);
  CLexJobWorker::AddResultByLexAnalysis(uint32_t(setting), r->fAttachAnalysis, FX_LEX_ATTACH, map, key, match, part,
                                        isMessage);
  return 1;
}

// The time text is ignored here because this filter has no week schedule.
char CStandardFilter::SizeParse(CClassifyInfo& info, const CSizeThreshold& threshold, const fxString&,
                                const uint32_t option) {
  if (!info.m_pMsgInfo) return 0;
  return CSizeJobWorker::IsSizeTriggered(info, option, threshold) ? 1 : 0;
}

namespace {

// Criteria that are switched off are skipped, so a setting with none enabled counts as met.
// Evaluate therefore asks anyEnabled as well.
bool allMet(const CStandardFilterInfo& r, const CStandFilterCriteria& c) {
  bool met = true;
  if (r.fContentAnalysis.uiSearchThreshold) met = met && c.bContent;
  if (r.fSubjectAnalysis.uiSearchThreshold) met = met && c.bSubject;
  if (r.fAttachAnalysis.uiSearchThreshold) met = met && c.bAttach;
  if (r.fSizeThreshold.bEnableThreshold) met = met && c.bSize;
  return met;
}

bool anyEnabled(const CStandardFilterInfo& r) {
  return r.fContentAnalysis.uiSearchThreshold || r.fSubjectAnalysis.uiSearchThreshold ||
         r.fAttachAnalysis.uiSearchThreshold || r.fSizeThreshold.bEnableThreshold;
}

}  // namespace

// Gathers criteria over several calls: content may be met on one part and size on another, and the
// setting triggers on the call that completes the set. It has no strip action.
char CStandardFilter::Evaluate(CClassifyInfo& info, char&, const CSettingBase* record, int setting,
                               LexResultPair& results, uint32_t need, int mask, const int fileType, const fxString&,
                               const bool recordOutcome, char isMessage) {
  auto r = dynamic_cast<const CStandardFilterInfo*>(record);
  if (!r) return 0;
  // Progress is kept in info under the record's address. The entry must have been made beforehand,
  // and without one the setting is not judged.
  auto it = info.m_mapCriteria.find(record);
  if (it == info.m_mapCriteria.end()) return 0;
  // A reference, so flags and reasons set below are still there for the next part. Once all
  // enabled criteria are met the check below returns early, which keeps the setting from
  // triggering twice.
  CStandFilterCriteria& c = it->second;
  // With no criterion enabled the filter never triggers.
  if (!anyEnabled(*r) || allMet(*r, c)) return 0;
  info.SetMsgTmlValue(C::TML_ACTION, "NOT MODIFY");
  // Moves the reasons of a criterion just met into the collected text, since m_vecReason is
  // cleared before the next criterion is judged.
  auto joinReasons = [&]() {
    for (const fxString& line : info.m_vecReason) c.strReason += line;
  };
  if (mask & 1) {
    // Ties each analysis to its keyword kind and to the flag it sets, so one loop serves all
    // three.
    struct {
      const CLexAnalysis* a;
      uint32_t type;
      char* flag;
    } parts[3] = {{&r->fContentAnalysis, FX_LEX_CONTENT, &c.bContent},
                  {&r->fSubjectAnalysis, FX_LEX_SUBJECT, &c.bSubject},
                  {&r->fAttachAnalysis, FX_LEX_ATTACH, &c.bAttach}};
    for (auto& p : parts) {
      // A criterion that is already met isn't judged again, which would add its reasons a second
      // time.
      if (*p.flag || p.a->uiSearchThreshold == 0) continue;
      info.m_vecReason.clear();
      // The weight must reach the threshold within one call. With a threshold of 10, two parts of
      // weight 6 each don't add up to a hit.
      if (LexicalParse(info, *p.a, results, need, setting, int(p.type), isMessage) >= p.a->uiSearchThreshold) {
        *p.flag = 1;
        joinReasons();
      }
    }
  }
  // Size is judged only on the message itself, and option 2 selects the whole message size.
  if ((mask & 4) && !isAttachment(fileType) && !c.bSize) {
    info.m_vecReason.clear();
    if (SizeParse(info, r->fSizeThreshold, fxString(), 2)) {
      c.bSize = 1;
      joinReasons();
    }
  }
  bool hit = allMet(*r, c);
  if (hit) {
    if (recordOutcome) info.SetOutcome(uint32_t(setting));
    const char* t = tml(&tagFxSGlobalSettingInfo::szNotifyStandardFilter);
    // The text comes from the collected reasons, as m_vecReason holds at most those of the last
    // criterion judged. The template is copied first, so the substitution leaves the global one
    // unchanged.
    if (!c.strReason.empty() && t) {
      CResultDetail d;
      d.strMessage = t;
      SubstituteMsgTemplat(d.strMessage, "%detected%", c.strReason.c_str());
      info.m_vecResultDetail.push_back(d);
    }
    // Set even if no notification could be built.
    info.m_bTriggered = 1;
  }
  if (recordOutcome) info.WriteOutcomeSettingIdx2EventVect(hit ? FX_OUTCOME_TRIGGERED : FX_OUTCOME_NONE, setting);
  return hit ? 1 : 0;
}

bool CStandardFilter::PostProcess(CClassifyInfo& info, const char, const fxString&) {
  return PostProcessDetails(info, "General Content Filter");
}

// ---- size

char CSizeFilter::SizeParse(CClassifyInfo& info, const CSizeThreshold& threshold, const fxString& time,
                            const uint32_t option) {
  if (!info.m_pMsgInfo) return 0;
  // Read through the pointer so that the time source can be replaced.
  time_t now = CSizeJobWorker::s_clock();
  struct tm local;
  // The reentrant form fills the local struct instead of a buffer shared by all threads.
  localtime_r(&now, &local);
  // Outside the schedule the setting counts as not triggered, however large the value is.
  if (!CSizeJobWorker::IsTimeRestricted(local, cString(time))) return 0;
  return CSizeJobWorker::IsSizeTriggered(info, option, threshold) ? 1 : 0;
}

char CSizeFilter::Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting, LexResultPair&,
                           uint32_t, int mask, const int fileType, const fxString&, const bool recordOutcome, char) {
  if (!(mask & 4)) return 0;
  auto r = dynamic_cast<const CSizeFilterInfo*>(record);
  if (!r) return 0;
  uint32_t option = r->eSizeOptions;
  // Option 1 goes with attachments and the other options with the message itself. An attachment
  // under option 2 and the message under option 1 both leave here.
  if (isAttachment(fileType) ? option != 1 : option == 1) return 0;
  // Leaving now means that a disabled threshold writes no outcome at all, not even
  // FX_OUTCOME_NONE.
  if (!r->fSizeThreshold.bEnableThreshold) return 0;
  info.m_vecReason.clear();
  info.SetMsgTmlValue(C::TML_ACTION, "NOT MODIFY");
  bool hit = SizeParse(info, r->fSizeThreshold, r->strTimeRestriction, option) != 0;
  return settle(*this, info, strip, hit, r->bStripWhenTrigger && option == 1 && isAttachment(fileType), setting,
                recordOutcome);
}

bool CSizeFilter::PostProcess(CClassifyInfo& info, const char, const fxString&) {
  return PostProcessDetails(info, "Message Size Filter");
}

void CSizeFilter::FormatIndividualMsgTemplate(CClassifyInfo& info) {
  AddReasonFormatedMsgTml(info, tml(&tagFxSGlobalSettingInfo::szNotifySizeFilter));
}

// ---- disclaimer

char CDMgrFilter::PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t,
                             const SLookupKey& key, const tagMatchInfo& match, uint32_t part, bool isMessage) {
  return contentPreProcess<CDMgrInfo>(record, setting, map, key, match, part, isMessage);
}

char CDMgrFilter::AnnotationParse(CClassifyInfo& info, const tagFxUuidStruc& id, const CAnnotation& annotation,
                                  const uint32_t setting, const bool matched, const uint32_t when) {
  return info.AddAnnotation(id, annotation, setting, matched, when) ? 1 : 0;
}

// Decides whether the annotation is added to the message. It always answers 0 and records
// FX_OUTCOME_NONE, so it never counts as a triggered setting.
char CDMgrFilter::Evaluate(CClassifyInfo& info, char&, const CSettingBase* record, int setting,
                           LexResultPair& results, uint32_t need, int mask, const int, const fxString&,
                           const bool recordOutcome, char isMessage) {
  if (!(mask & 1)) return 0;
  auto r = dynamic_cast<const CDMgrInfo*>(record);
  if (!r) return 0;
  bool matched = false, add;
  // Mode 0 adds the annotation without looking at keywords, so matched stays false.
  if (r->eWhenAppend == 0) {
    add = true;
  } else {
    // The other modes need a keyword threshold. Without one nothing is added, not even in mode 2.
    if (r->fLexAnalysis.uiSearchThreshold == 0) return 0;
    matched = LexicalParse(info, r->fLexAnalysis, results, need, setting, FX_LEX_CONTENT, isMessage) >=
              r->fLexAnalysis.uiSearchThreshold;
    // Mode 1 adds on a match, mode 2 in either case, and any higher mode only without a match.
    // Mode 2 still runs the parse because matched is handed on with the annotation.
    add = r->eWhenAppend == 1 ? matched : r->eWhenAppend == 2 ? true : !matched;
  }
  if (add) AnnotationParse(info, r->GetUUID(), r->fAnnotation, uint32_t(setting), matched, r->eWhenAppend);
  if (recordOutcome) info.WriteOutcomeSettingIdx2EventVect(FX_OUTCOME_NONE, setting);
  return 0;
}

// ---- spam

CSpamFilter::CSpamFilter() {
  // The keys are the values that GetFilterType returns for a rule. The spam filter itself has no
  // entry, so a rule list can't make it call itself.
  m_filters[1] = &m_content;
  m_filters[2] = &m_attach;
  m_filters[3] = &m_standard;
  m_filters[4] = &m_size;
  m_filters[5] = &m_dmgr;
}

// Records hits only for the spam rule lists, and the target tells which list the key's index
// refers to.
char CSpamFilter::PreProcess(const CSettingBase* record, int, CLexResultMap& map, uint32_t target,
                             const SLookupKey& key, const tagMatchInfo& match, uint32_t part, bool isMessage) {
  if (target == FX_TARGET_POLICY) return 0;
  auto r = dynamic_cast<const CSpamFilterInfo*>(record);
  if (!r) return 0;
  if (target == FX_TARGET_SPAMDB) {
    // The local shared pointer keeps the rule list alive through the call even if the global one
    // is replaced meanwhile.
    std::shared_ptr<InfoIdMapPair> rules = g_pairSpamInfoIdMap;
    if (r->m_info.bEnableOrvaneProvided && isMessage && rules)
      RePreProcess(map, target, rules->first, key, match, part, isMessage);
  } else if (target == FX_TARGET_IMPORT) {
    // Imported rules take hits from attachments too, unlike the provided rules above, which take
    // them from the message only.
    if (r->m_import) RePreProcess(map, target, r->m_import->pair.first, key, match, part, isMessage);
  }
  return 1;
}

char CSpamFilter::RePreProcess(CLexResultMap& map, uint32_t target, const std::vector<CSettingBase*>& rules,
                               const SLookupKey& key, const tagMatchInfo& match, uint32_t part, bool isMessage) {
  // The index comes from the matched keyword's key and must lie inside this list before it is
  // used.
  if (key.uiSettingIdx >= rules.size()) return 0;
  const CSettingBase* rule = rules[key.uiSettingIdx];
  auto basic = dynamic_cast<const CBasicBase*>(rule);
  // Also catches an empty slot in the list, because casting a null pointer gives null.
  if (!basic) return 0;
  auto f = m_filters.find(basic->GetFilterType());
  if (f == m_filters.end()) return 0;
  // Hits are filed under the rule's position in its list, the same number that ReApplySettings
  // passes to Evaluate.
  return f->second->PreProcess(rule, int(key.uiSettingIdx), map, target, key, match, part, isMessage);
}

// Runs every rule on the part without stopping at the first hit, so each matching rule gets to add
// its details. The spam setting counts as triggered if any of them hit.
bool CSpamFilter::ReApplySettings(CClassifyInfo& info, const std::vector<CSettingBase*>& rules, char& ruleStrip,
                                  int spamIndex, LexResultPair& results, uint32_t need, int mask, int fileType,
                                  const fxString& charset, char isMessage) {
  bool any = false;
  // Shared by all rules of the run, so one rule that strips is enough.
  char strip = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    auto basic = dynamic_cast<const CBasicBase*>(rules[i]);
    if (!basic) continue;
    auto f = m_filters.find(basic->GetFilterType());
    if (f == m_filters.end()) continue;
    // Passes false for recordOutcome because i is a rule position and would be mistaken for a
    // setting index.
    bool hit = f->second->Evaluate(info, strip, rules[i], int(i), results, need, mask, fileType, charset, false,
                                   isMessage) != 0;
    any = any || hit;
    info.WriteOutComeIndex2Tml(uint32_t(spamIndex));
    // The spam filter's naming goes before the rule filter's own PostProcess, which passes a
    // different filter name.
    PostProcess(info, strip, charset);
    f->second->PostProcess(info, strip, charset);
  }
  if (strip && isAttachment(fileType)) ruleStrip = 1;
  // Records the spam setting once, however many rules hit.
  if (any) info.SetOutcome(uint32_t(spamIndex));
  return any;
}

// Picks one of three sources: imported rules when the provided ones are off, a ready match set for
// the message, or else the provided rules. The unnamed results parameter is not used, as the hits
// come from the group stored in info.
char CSpamFilter::Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting,
                           LexResultPair&, uint32_t need, int mask, const int fileType, const fxString& charset,
                           const bool, char isMessage) {
  auto r = dynamic_cast<const CSpamFilterInfo*>(record);
  if (!r) return 0;
  tagFxResultMapPairGroup* group = info.GetResultMapGroupItem(record);
  if (!group) return 0;
  bool result = false;
  char ruleStrip = 0;
  // Imported rules read their hits from pair 2 of the group, the provided rules further down from
  // pair 0.
  if (!r->m_info.bEnableOrvaneProvided) {
    if (r->m_import)
      result = ReApplySettings(info, r->m_import->pair.first, ruleStrip, setting, group->pairs[2], need, mask,
                               fileType, charset, isMessage);
  } else if (isMessage && r->m_info.bEnableContentScan && info.m_pMatchSet) {
    // The presence of a match set is itself the hit, and no weight or threshold is applied.
    result = true;
    info.m_vecReason.clear();
    info.SetMsgTmlValue(C::TML_ACTION, "NOT MODIFY");
    fxString part = info.m_strPartName;
    part += ":CONTENT";
    for (KEYWORD_MATCH_SET* m = info.m_pMatchSet; m; m = m->pNext) {
      // An entry without a keyword is still reported, with an empty text.
      const char* kw = m->pKeyword ? m->pKeyword : "";
      info.AddEventDetail(CEventDetail(1, setting, part.c_str(), (fxString("<<<EXPSN>>>") + kw).c_str()));
      info.SetMsgTmlValue(C::TML_EXPRESSION, kw);
      info.SetMsgTmlValue(C::TML_ENTITY, part);
      AddFormatedMessage2ReasonQueue(info, C::TML_EXPRESSION);
    }
    if (!info.m_vecReason.empty()) {
      AddReasonFormatedMsgTml(info, tml(&tagFxSGlobalSettingInfo::szNotifyContentFilter));
      info.WriteOutComeIndex2Tml(uint32_t(setting));
    }
    PostProcessDetails(info, "Anti-Spam Filter");
    info.SetOutcome(uint32_t(setting));
  } else if (isMessage && !info.m_pMatchSet) {
    // Rules attached to the message take precedence over the global ones. Holding them by shared
    // pointer keeps them valid while they are applied.
    std::shared_ptr<InfoIdMapPair> rules = info.m_pSpamRules ? info.m_pSpamRules : g_pairSpamInfoIdMap;
    if (rules)
      result = ReApplySettings(info, rules->first, ruleStrip, setting, group->pairs[0], need, mask, fileType, charset,
                               isMessage);
  }
  uint32_t outcome = FX_OUTCOME_NONE;
  if (result) {
    outcome = FX_OUTCOME_TRIGGERED;
    // ReApplySettings raises this only for attachments, so the message itself is never marked for
    // stripping.
    if (ruleStrip) {
      strip = 1;
      outcome = FX_OUTCOME_STRIP;
    }
    info.m_bTriggered = 1;
  }
  info.WriteOutcomeSettingIdx2EventVect(outcome, setting);
  // The hits belong to this part. Left in place they would count again on the next one, so all
  // pairs are emptied, including those not read above.
  for (LexResultPair& p : group->pairs) {
    p.first.ClearResult();
    p.second.ClearResult();
  }
  return result ? 1 : 0;
}

bool CSpamFilter::PostProcess(CClassifyInfo& info, const char, const fxString&) {
  NameUnfinishedDetails(info, "Anti-Spam Filter");
  return true;
}
