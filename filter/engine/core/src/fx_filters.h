// The six filter objects: each records its settings' keyword hits, judges a
// setting on one message part and finishes the notification texts.
#ifndef FX_FILTERS_H
#define FX_FILTERS_H

#include <ctime>
#include <map>
#include <vector>

#include "fx_classify.h"
#include "fx_filter_base.h"
#include "fx_msgtml.h"

// Common interface through which CSpamFilter drives the other filters. PreProcess files keyword
// hits in a map, Evaluate later reads them to judge a setting on one part, and PostProcess
// completes the details. Hits must be filed under the same setting index that Evaluate receives.
class CFilterBase {
 public:
  virtual ~CFilterBase() = default;
  virtual char PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t target,
                          const SLookupKey& key, const tagMatchInfo& match, uint32_t part, bool isMessage) = 0;
  // Returns 1 when the setting triggers and 0 otherwise. The filters here only ever raise strip,
  // so the caller has to initialise it. With recordOutcome false, the five filters that serve as
  // spam rules write no outcome for the index.
  virtual char Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting,
                        LexResultPair& results, uint32_t need, int mask, const int fileType, const fxString& charset,
                        const bool recordOutcome, char isMessage) = 0;
  virtual bool PostProcess(CClassifyInfo& info, const char strip, const fxString& charset) = 0;
};

// The single tests a filter can build its verdict from. The default bodies answer 0, meaning not
// triggered, so a filter overrides only the tests it uses.
class CParserBase {
 public:
  virtual ~CParserBase() = default;
  virtual uint32_t LexicalParse(CClassifyInfo&, const CLexAnalysis&, LexResultPair&, uint32_t, int, int, char) {
    return 0;
  }
  virtual char DataTypeParse(CClassifyInfo&, const CDataTypeConfig&, const int) { return 0; }
  virtual char SizeParse(CClassifyInfo&, const CSizeThreshold&, const fxString&, const uint32_t) { return 0; }
  virtual char AnnotationParse(CClassifyInfo&, const tagFxUuidStruc&, const CAnnotation&, const uint32_t, const bool,
                               const uint32_t) {
    return 0;
  }
};

// 21 bytes, three a weekday from Sunday: bit h%8 of byte 3*day + h/8 is hour h.
struct tagFxUWeek {
  // 21 bytes of 8 bits give the 168 hours of a week.
  unsigned char bytes[21];
};

// Stateless helpers for the file type test. The id list from the first is handed to the second
// together with the mode.
class CDataTypeJobWorker {
 public:
  static void GetTypeIdList(const CDataTypeConfig& config, std::vector<int>& ids);
  static bool IsFileTypeTriggered(CClassifyInfo& info, int fileType, const std::vector<int>& ids, uint32_t mode);
};

// Helpers for size comparison and week schedule. Their only shared state is the clock pointer.
class CSizeJobWorker {
 public:
  static void TransformString2FxUWeek(const cString& text, tagFxUWeek& week);
  static void TransformTimeStruc2CharStream(const struct tm& t, tagFxUWeek& week);
  // Turns both the text and the given time into week bitmaps and looks for a common bit.
  static bool IsTimeRestricted(const struct tm& t, const cString& text);
  // Writes the event detail and queues a reason as a side effect, so call it once for each setting
  // and part.
  static bool IsSizeTriggered(CClassifyInfo& info, uint32_t option, const CSizeThreshold& threshold);
  // The clock the week schedule reads (local time of its answer).
  static time_t (*s_clock)();
};

// The lexical parse of every keyword kind.
class CLexParser : public CParserBase {
 public:
  // The result is a weight to be compared with the setting's threshold, not a yes or no. Reasons
  // are queued even if the weight turns out too low.
  uint32_t LexicalParse(CClassifyInfo& info, const CLexAnalysis& analysis, LexResultPair& results, uint32_t need,
                        int setting, int lexType, char isMessage) override;
};

// Judges by keyword weight alone. It has no fields, and everything it learns about a message is
// kept in CClassifyInfo.
class CContentFilter : public CFilterBase, public CLexParser, public CMsgTmlBase {
 public:
  char PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t target, const SLookupKey& key,
                  const tagMatchInfo& match, uint32_t part, bool isMessage) override;
  char Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting, LexResultPair& results,
                uint32_t need, int mask, const int fileType, const fxString& charset, const bool recordOutcome,
                char isMessage) override;
  bool PostProcess(CClassifyInfo& info, const char strip, const fxString& charset) override;
  void FormatIndividualMsgTemplate(CClassifyInfo& info) override;
};

// Judges attachments by keywords, by file type or by a combination of both, as the setting's
// detect option says.
class CAttachmentFilter : public CFilterBase, public CLexParser, public CMsgTmlBase {
 public:
  char PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t target, const SLookupKey& key,
                  const tagMatchInfo& match, uint32_t part, bool isMessage) override;
  char Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting, LexResultPair& results,
                uint32_t need, int mask, const int fileType, const fxString& charset, const bool recordOutcome,
                char isMessage) override;
  bool PostProcess(CClassifyInfo& info, const char strip, const fxString& charset) override;
  // Answers 1 if the file type meets the configured list and mode, and queues the reason in that
  // case.
  char DataTypeParse(CClassifyInfo& info, const CDataTypeConfig& config, const int fileType) override;
  void FormatIndividualMsgTemplate(CClassifyInfo& info) override;
};

// Requires all enabled criteria of a setting, which may be met on different parts. It doesn't
// override FormatIndividualMsgTemplate, because Evaluate builds the notification from the reasons
// collected over those parts.
class CStandardFilter : public CFilterBase, public CLexParser, public CMsgTmlBase {
 public:
  char PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t target, const SLookupKey& key,
                  const tagMatchInfo& match, uint32_t part, bool isMessage) override;
  char Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting, LexResultPair& results,
                uint32_t need, int mask, const int fileType, const fxString& charset, const bool recordOutcome,
                char isMessage) override;
  bool PostProcess(CClassifyInfo& info, const char strip, const fxString& charset) override;
  // Same signature as the size filter's version, but without regard to the time.
  char SizeParse(CClassifyInfo& info, const CSizeThreshold& threshold, const fxString& time,
                 const uint32_t option) override;
};

// Takes CParserBase directly instead of CLexParser, since it works on numbers and has no keywords.
class CSizeFilter : public CFilterBase, public CParserBase, public CMsgTmlBase {
 public:
  char PreProcess(const CSettingBase*, int, CLexResultMap&, uint32_t, const SLookupKey&, const tagMatchInfo&, uint32_t,
                  bool) override {
    // There are no keyword hits to file, so this reports success at once.
    return 1;
  }
  char Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting, LexResultPair& results,
                uint32_t need, int mask, const int fileType, const fxString& charset, const bool recordOutcome,
                char isMessage) override;
  bool PostProcess(CClassifyInfo& info, const char strip, const fxString& charset) override;
  // Checks the week schedule first and compares the value only if the current local hour is
  // allowed.
  char SizeParse(CClassifyInfo& info, const CSizeThreshold& threshold, const fxString& time,
                 const uint32_t option) override;
  void FormatIndividualMsgTemplate(CClassifyInfo& info) override;
};

// Adds annotations instead of judging. Its Evaluate never reports a hit and never asks for a
// strip.
class CDMgrFilter : public CFilterBase, public CLexParser, public CMsgTmlBase {
 public:
  char PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t target, const SLookupKey& key,
                  const tagMatchInfo& match, uint32_t part, bool isMessage) override;
  char Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting, LexResultPair& results,
                uint32_t need, int mask, const int fileType, const fxString& charset, const bool recordOutcome,
                char isMessage) override;
  // Evaluate builds no notification, so there is nothing to finish.
  bool PostProcess(CClassifyInfo&, const char, const fxString&) override { return true; }
  char AnnotationParse(CClassifyInfo& info, const tagFxUuidStruc& id, const CAnnotation& annotation,
                       const uint32_t setting, const bool matched, const uint32_t when) override;
};

// Holds one filter of each other kind and applies whole rule lists through them, then reports the
// result as that of a single spam setting. It needs no parser overrides, as the rule filters do
// their own parsing.
class CSpamFilter : public CFilterBase, public CParserBase, public CMsgTmlBase {
 public:
  CSpamFilter();
  char PreProcess(const CSettingBase* record, int setting, CLexResultMap& map, uint32_t target, const SLookupKey& key,
                  const tagMatchInfo& match, uint32_t part, bool isMessage) override;
  // Looks up the rule by the key's index and passes the hit to the filter of that rule's type. An
  // index past the end, or a rule type without a filter, gives 0.
  char RePreProcess(CLexResultMap& map, uint32_t target, const std::vector<CSettingBase*>& rules,
                    const SLookupKey& key, const tagMatchInfo& match, uint32_t part, bool isMessage);
  char Evaluate(CClassifyInfo& info, char& strip, const CSettingBase* record, int setting, LexResultPair& results,
                uint32_t need, int mask, const int fileType, const fxString& charset, const bool recordOutcome,
                char isMessage) override;
  // The setting index given here is the spam setting's, while each rule is evaluated under its
  // position in the list. ruleStrip is only ever raised, so it must start at 0.
  bool ReApplySettings(CClassifyInfo& info, const std::vector<CSettingBase*>& rules, char& ruleStrip, int spamIndex,
                       LexResultPair& results, uint32_t need, int mask, int fileType, const fxString& charset,
                       char isMessage);
  bool PostProcess(CClassifyInfo& info, const char strip, const fxString& charset) override;

 private:
  CContentFilter m_content;
  CAttachmentFilter m_attach;
  CSizeFilter m_size;
  CStandardFilter m_standard;
  CDMgrFilter m_dmgr;
  // Points at the members above and owns nothing, so the entries are valid only as long as this
  // object. A rule whose type has no entry is skipped.
  std::map<uint32_t, CFilterBase*> m_filters;
};

#endif
