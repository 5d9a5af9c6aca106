// The six filters judging settings on message parts, with hand-made keyword
// results and an injected clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fx_classify.h"
#include "fx_extractor.h"
#include "fx_filters.h"
#include "fx_globals.h"
#include "fx_spam.h"
#include "fx/fx_error.h"
#include "fx/fx_filetype.h"
#include "policy_util.h"
#include "../../foundation/tests/test_util.h"

using namespace fxtest;

namespace {

// Takes the place of a file type number when the part judged is the message body. Attachment calls
// pass a number such as 6, 31 or the one looked up for DOC.
const int kBody = -2;
// The masks differ only in the bit of value 2: 13 is 8 + 4 + 1 and 15 is 8 + 4 + 2 + 1. Body calls
// use the first, attachment calls the second.
const int kBodyMask = 13, kAttachMask = 15;

// Each template has its own letter or bracket text, so a notice shows which ones built it. A
// message size hit puts "(msg 5000000<<<GT>>> 4000000)" in place of %detected% in the Z template.
// The S template has no %action%, so standard filter notices end at the filter type.
tagFxSGlobalSettingInfo templates() {
  tagFxSGlobalSettingInfo g{};
  g.uiMaxFrontEndScanSizeMB = 200;
  g.szNotifyCharset = "utf-8";
  g.szNotifyContentFilter = "C[%detected%]%filter_type%/%action%";
  g.szNotifyAttachFilter = "A[%detected%]%filter_type%/%action%";
  g.szNotifyStandardFilter = "S[%detected%]%filter_type%";
  g.szNotifySizeFilter = "Z[%detected%]%filter_type%/%action%";
  g.szNotifyMsgSize = "(msg %msg_size%)";
  g.szNotifyAttachSize = "(%attachment% %attach_size%)";
  g.szNotifyAttachNum = "(count %attach_count%)";
  g.szNotifyRealFileType = "(%attachment% %file_type%)";
  g.szNotifyExpression = "(%expr% in %entity%)";
  return g;
}

// One message with a policy compiled as the engine compiles it.
struct Message {
  tagFxSGlobalSettingInfo g = templates();
  CSettingExtractor ex{false};
  // Must stay declared above info: members are initialised in declaration order, and info is built
  // from the address of msg.
  tagFxSGlobalMsgInfo msg;
  CClassifyInfo info;
  LexResultPair results;

  // Points the globals at this object before the policy is compiled, then works out the anti-spam
  // flags and makes the result groups, which the spam test fetches straight after construction. It
  // ends on the body part, so a test can judge the body without calling part() first.
  Message(Policy& p, uint32_t size = 1000, uint32_t attachments = 2)
      : msg{size, attachments}, info(&msg, nullptr, 8) {
    pGlobalSettingInfo = &g;
    pGlobalSettingExt = &ex;
    // EXPECT and not ASSERT, because the fatal gtest macros return an expression, which a
    // constructor may not do. A failed extraction is therefore reported and the test runs on.
    EXPECT_TRUE(info.ExtractSetting(p.root));
    bool rules, content, own;
    fxPolicySpamEnabled(info.Settings(), rules, content, own, info.m_vecSpamSettingIdx);
    info.m_bSpamDbRules = rules;
    info.m_bSpamDbContent = content;
    info.m_bSpamOwnRules = own;
    info.GenResultMapGroup();
    part("MAILBODY");
  }
  // The globals go to null, not back to an earlier Message. With two alive, as m and n in the
  // standard filter test, the newer one holds them, and after it is gone the older one should not
  // be used to evaluate anything.
  ~Message() {
    pGlobalSettingInfo = nullptr;
    pGlobalSettingExt = nullptr;
  }
  // A new part: fresh result cells.
  void part(const char* name, uint32_t size = 0) {
    info.m_strPartName = name;
    info.m_uiAttachSize = size;
    // The new pair drops the old cells with their hits, so both maps are generated again here and
    // a test must call hit() after part(), not before. The spam groups and the match set live in
    // info and are not touched.
    results = LexResultPair();
    ex.GenLexResultMap(info.Settings(), results.first, FX_PART_HEADER);
    ex.GenLexResultMap(info.Settings(), results.second, FX_PART_BODY);
  }
  // Marks expression e of lexical type t in setting s as found: (0, 0, 1) on the body map is
  // "beta" in the first test. The cell must already exist. If it does not, the ASSERT leaves only
  // this helper, and the calling test goes on with a failure noted.
  static void hit(CLexResultMap& m, uint32_t s, uint32_t t, uint32_t e, uint32_t group = 0, int word = 1) {
    CKwordOccrVect* cell = m.GetResultEntity(s, t, e);
    ASSERT_NE(cell, nullptr) << s << "/" << t << "/" << e;
    cell->AddKwordOccrInfo({group, 0}, tagMatchInfo{1, word});
  }
  // As the pipeline applies every setting to a part.
  char apply(CFilterBase& f, int setting, int fileType, int mask, uint32_t need, char isMessage, char* strip = nullptr) {
    char s = 0;
    // Set on every call, so a test that needs the flag clear has to call Evaluate itself.
    info.m_bKeywordSeen = 1;
    char r = f.Evaluate(info, s, info.Settings()[size_t(setting)], setting, results, need, mask, fileType,
                        fxString("utf-8"), true, isMessage);
    // Runs whether or not the filter triggered, between judging and post-processing. The value
    // returned to the test is the one Evaluate gave, taken before this step.
    info.WriteOutComeIndex2Tml(uint32_t(setting));
    f.PostProcess(info, s, fxString("utf-8"));
    if (strip) *strip = s;
    return r;
  }
  // Flattens each event to "outcome|setting|part|detail", for example
  // "2|0|a.doc:CONTENT|<<<EXPSN>>>beta". The list grows over all apply calls on one Message, so
  // tests look at back() or compare sizes before and after.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const CEventDetail& e : info.m_vecEventDetail)
      out.push_back(std::to_string(e.eOutcome) + "|" + std::to_string(e.iSettingIdx) + "|" + e.szPart + "|" +
                    e.szDetail);
    return out;
  }
  // Gives "setting index=message" for each notice, oldest first. It grows over the life of the
  // Message in the same way as the events.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const CResultDetail& d : info.m_vecResultDetail)
      out.push_back(std::string(d.strIndex.c_str()) + "=" + d.strMessage.c_str());
    return out;
  }
};

// The filter's clock is a plain function pointer, which cannot hold a lambda with captures, so the
// time it reports has to sit in a variable at namespace scope.
time_t g_now;
time_t fixedClock() { return g_now; }

}  // namespace

TEST(ContentFilter, WeightsThresholdsPartsAndStrip) {
  Policy p;
  // Setting 0: weights 2 and 1, threshold 3, body and header (Subject).
  p.add(content(1, analysis({{"alpha", 2}, {"beta", 1}}, CScanPart(1, 1, 0, 1), 3, " ", {"Subject"}), 1));
  // Setting 1: header only.
  p.add(content(2, analysis({{"gamma", 1}}, headerOnly(), 1, " ", {"Subject"})));
  // Setting 2: a .NOT. expression; 3: threshold 0.
  p.add(content(3, analysis({{"x .AND. .NOT. y", 1}}, bodyOnly())));
  p.add(content(4, analysis({{"delta", 1}}, bodyOnly(), 0)));
  Message m(p);
  CContentFilter f;

  // Only the first expression holds: no trigger, its event kept with outcome 0.
  Message::hit(m.results.second, 0, 0, 0);
  // alpha weighs 2, one short of the threshold of 3.
  EXPECT_EQ(m.apply(f, 0, kBody, kBodyMask, FX_NEED_BOTH, 1), 0);
  EXPECT_EQ(m.events(), std::vector<std::string>{"0|0|MAILBODY:CONTENT|<<<EXPSN>>>alpha"});
  EXPECT_TRUE(m.notices().empty());
  EXPECT_EQ(m.info.m_pOutcome[0], 0u);

  // Both, and alpha in the header too: 2 + 2 + 1, two details for alpha.
  Message::hit(m.results.second, 0, 0, 1);
  Message::hit(m.results.first, 0, 0, 0);
  // Neither 0 nor 1, so the check for 0 below can pass only if apply wrote the flag.
  char strip = 9;
  // The first body hit on alpha is still in its cell, because part() was not called in between.
  // Only beta and the header hit had to be added to reach 5.
  EXPECT_EQ(m.apply(f, 0, kBody, kBodyMask, FX_NEED_BOTH, 1, &strip), 1);
  EXPECT_EQ(strip, 0);  // the body is never stripped
  auto ev = m.events();
  // Fatal, since ev[3] is read next. The four are the untriggered event of the first call, then
  // the header detail, then the two body details in expression order.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1], "1|0|MAILBODY:HEADER|<<<EXPSN>>>alpha");
  EXPECT_EQ(ev[2], "1|0|MAILBODY:CONTENT|<<<EXPSN>>>alpha");
  EXPECT_EQ(ev[3], "1|0|MAILBODY:CONTENT|<<<EXPSN>>>beta");
  // Each detail goes through "(%expr% in %entity%)", the results are joined without a separator,
  // and the whole replaces %detected% in the C template.
  EXPECT_EQ(m.notices(), std::vector<std::string>{
                             "0=C[(alpha in MAILBODY:HEADER)(alpha in MAILBODY:CONTENT)(beta in MAILBODY:CONTENT)]"
                             "Advanced Content Filter/NOT MODIFY"});
  EXPECT_EQ(m.info.m_pOutcome[0], 1u);
  EXPECT_EQ(m.info.m_bTriggered, 1);

  // An attachment with strip: outcome 2 and "STRIP".
  m.part("a.doc");
  Message::hit(m.results.second, 0, 0, 0);
  Message::hit(m.results.second, 0, 0, 1);
  // part() dropped the header hit, so the weight is 2 + 1 = 3. That equals the threshold, and
  // equal is enough to trigger.
  EXPECT_EQ(m.apply(f, 0, 6, kAttachMask, FX_NEED_BOTH, 0, &strip), 1);
  EXPECT_EQ(strip, 1);
  EXPECT_EQ(m.events().back(), "2|0|a.doc:CONTENT|<<<EXPSN>>>beta");
  EXPECT_NE(m.notices().back().find("/STRIP"), std::string::npos);

  // Header only, asked for an attachment with need 2: weighs nothing.
  Message::hit(m.results.first, 1, 0, 0);
  // The count is compared as well as the result, because an expression that holds below its
  // threshold would still leave an event with outcome 0, as in the first call of this test. Here
  // not even that may appear.
  size_t before = m.info.m_vecEventDetail.size();
  EXPECT_EQ(m.apply(f, 1, 6, kAttachMask, FX_NEED_BOTH, 0), 0);
  EXPECT_EQ(m.info.m_vecEventDetail.size(), before);
  // The very same header hit counts once the call is for the message itself.
  EXPECT_EQ(m.apply(f, 1, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);

  // No keyword candidate in the message: only a .NOT. list is evaluated.
  m.part("MAILBODY");
  Message::hit(m.results.second, 0, 0, 0);
  Message::hit(m.results.second, 2, 0, 0);
  char s = 0;
  m.info.m_bKeywordSeen = 0;
  EXPECT_EQ(f.Evaluate(m.info, s, m.info.Settings()[0], 0, m.results, FX_NEED_BOTH, kBodyMask, kBody, fxString(),
                       true, 1),
            0);
  // x has a hit and y has none, so the expression is true.
  EXPECT_EQ(f.Evaluate(m.info, s, m.info.Settings()[2], 2, m.results, FX_NEED_BOTH, kBodyMask, kBody, fxString(),
                       true, 1),
            1);

  // Threshold 0: nothing happens, the reason queue stays as it was.
  m.info.m_vecReason.assign(1, fxString("kept"));
  Message::hit(m.results.second, 3, 0, 0);
  // delta has a hit, and a plain comparison of 1 against 0 would trigger. Threshold 0 therefore
  // has to be handled as switched off, not as a limit that is met by anything.
  EXPECT_EQ(f.Evaluate(m.info, s, m.info.Settings()[3], 3, m.results, FX_NEED_BOTH, kBodyMask, kBody, fxString(),
                       true, 1),
            0);
  ASSERT_EQ(m.info.m_vecReason.size(), 1u);
  EXPECT_STREQ(m.info.m_vecReason[0].c_str(), "kept");

  // The record-outcome flag clear: no outcome word, no stamps.
  m.part("b.txt");
  // Setting 1 has already triggered once, so its outcome word is compared with this saved value
  // and not with 0.
  uint32_t words = m.info.m_pOutcome[1];
  m.info.m_bKeywordSeen = 1;
  Message::hit(m.results.first, 1, 0, 0);
  before = m.info.m_vecEventDetail.size();
  EXPECT_EQ(f.Evaluate(m.info, s, m.info.Settings()[1], 1, m.results, FX_NEED_BOTH, kBodyMask, kBody, fxString(),
                       false, 1),
            1);
  // The new event sits at exactly this index, still waiting for a stamp.
  EXPECT_EQ(m.info.m_uiNextEventToMark, before);
  // 0 is what an unstamped event carries. A stamped one would show setting 1.
  EXPECT_EQ(m.info.m_vecEventDetail.back().iSettingIdx, 0);
  EXPECT_EQ(m.info.m_pOutcome[1], words);
  // A keyword hit of another lexical type is not the content filter's.
  EXPECT_EQ(f.PreProcess(m.info.Settings()[0], 0, m.results.second, 0, {0, 1, 0, 0, 0}, {1, 1}, FX_PART_BODY, true), 1);
}

// Criteria met on one part are remembered in info while later parts are judged, and the filter
// triggers once all that are set have been met. standard() takes subject, content and attachment
// analyses in that order, but hits address them by lexical types 1, 0 and 2. An analysis with
// threshold 0 sets no criterion.
TEST(StandardFilter, CriteriaGatheredOverTheParts) {
  Policy p;
  p.add(standard(1, analysis({{"urgent", 1}}, headerOnly(), 1, " ", {"Subject"}), analysis({}, bodyOnly(), 0),
                 analysis({{"invoice", 1}}, CScanPart(0, 0, 0, 1))));
  p.add(standard(2, analysis({}, headerOnly(), 0), analysis({}, bodyOnly(), 0), analysis({}, bodyOnly(), 0),
                 CSizeThreshold(1, 0, 500)));
  p.add(standard(3, analysis({}, headerOnly(), 0), analysis({}, bodyOnly(), 0), analysis({}, bodyOnly(), 0)));
  Message m(p, 1000);
  CStandardFilter f;
  // Subject met on the body pass: no trigger yet.
  Message::hit(m.results.first, 0, 1, 0);
  EXPECT_EQ(m.apply(f, 0, kBody, kBodyMask, FX_NEED_BOTH, 1), 0);
  EXPECT_EQ(m.events(), std::vector<std::string>{"0|0|MAILBODY:HEADER|<<<EXPSN>>>urgent"});
  // Size only: met in the body pass.
  EXPECT_EQ(m.apply(f, 1, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);
  EXPECT_EQ(m.notices().back(), "1=S[(msg 1000<<<GT>>> 500)]General Content Filter");
  // No criterion: never.
  EXPECT_EQ(m.apply(f, 2, kBody, kBodyMask, FX_NEED_BOTH, 1), 0);
  // apply never sets this flag, so the test itself marks the end of the body pass before it turns
  // to the attachments.
  m.info.m_bMessagePassDone = 1;

  m.part("first.txt");
  EXPECT_EQ(m.apply(f, 0, 31, kAttachMask, FX_NEED_BOTH, 0), 0);
  m.part("second.txt");
  Message::hit(m.results.second, 0, 2, 0);
  EXPECT_EQ(m.apply(f, 0, 31, kAttachMask, FX_NEED_BOTH, 0), 1);
  ASSERT_EQ(m.notices().size(), 2u);
  // The detail on urgent comes from the body pass, although part() has since thrown away the hit
  // behind it. The notice can name both parts only because details are gathered as criteria are
  // met.
  EXPECT_EQ(m.notices().back(),
            "0=S[(urgent in MAILBODY:HEADER)(invoice in second.txt:CONTENT)]General Content Filter");
  EXPECT_EQ(m.info.m_pOutcome[0], 1u);
  // Triggered once: later parts give 0 and no new stamps.
  m.part("third.txt");
  Message::hit(m.results.second, 0, 2, 0);
  size_t marked = m.info.m_uiNextEventToMark;
  // invoice is hit again, so the part would qualify. The 0 comes from the setting having triggered
  // already.
  EXPECT_EQ(m.apply(f, 0, 31, kAttachMask, FX_NEED_BOTH, 0), 0);
  EXPECT_EQ(m.info.m_uiNextEventToMark, marked);
  EXPECT_EQ(m.notices().size(), 2u);
  // The size criterion is never tested on an attachment.
  Policy q;
  q.add(standard(4, analysis({}, headerOnly(), 0), analysis({}, bodyOnly(), 0), analysis({}, bodyOnly(), 0),
                 CSizeThreshold(1, 0, 10)));
  // Both the message, at 1000, and the part, at 5000, exceed the limit of 10, so the 0 below
  // cannot come from a size that is too small.
  Message n(q, 1000);
  n.part("x.bin", 5000);
  EXPECT_EQ(n.apply(f, 0, 31, kAttachMask, FX_NEED_BOTH, 0), 0);
}

TEST(AttachmentAndSizeFilters, TypesSizesAndTheWeek) {
  int doc = CFileTypeInfo::getFileTypeId("DOC"), exe = CFileTypeInfo::getFileTypeId("EXE");
  ASSERT_GE(doc, 0);
  ASSERT_GE(exe, 0);
  // apply says how the type list is read: 0 matches without a list, 1 wants the type in it, 2
  // wants it outside, as the <<<ALWAYS>>>, <<<IN SELECT>>> and <<<NOT IN SELECT>>> details show.
  // Option 1 judges the type alone, while option 3 also needs the keywords to reach their
  // threshold.
  auto attach = [](unsigned char id, uint32_t option, uint32_t apply, std::initializer_list<const char*> types,
                   CLexAnalysis a, uint32_t strip = 0) {
    CAttachFilterInfo r(option, strip);
    basic(r.fBasicInfo, 2, id);
    r.fLexAnalysis = a;
    r.fDataTypeConfig = CDataTypeConfig(apply);
    r.fDataTypeConfig.vec_strSubformat = fields("types", types);
    return r;
  };
  Policy p;
  p.add(attach(1, 1, 2, {"doc"}, analysis({}, bodyOnly(), 0), 1));
  p.add(attach(2, 1, 0, {}, analysis({}, bodyOnly(), 0)));
  p.add(attach(3, 3, 1, {"exe"}, analysis({{"macro", 1}}, CScanPart(0, 0, 0, 1), 2)));
  Message m(p);
  CAttachmentFilter f;
  char strip = 0;
  m.part("report.doc");
  EXPECT_EQ(m.apply(f, 0, doc, kAttachMask, FX_NEED_BOTH, 0, &strip), 0);
  m.part("run.exe");
  EXPECT_EQ(m.apply(f, 0, exe, kAttachMask, FX_NEED_BOTH, 0, &strip), 1);
  EXPECT_EQ(strip, 1);
  // Taken from the type table, so the expected strings do not depend on its wording.
  std::string desc = CFileTypeInfo::getFileTypeDescript(exe);
  EXPECT_EQ(m.events().back(), "2|0|run.exe|<<<FTYPE>>>" + desc + "<<<NOT IN SELECT>>>");
  EXPECT_EQ(m.notices().back(), "0=A[(run.exe " + desc + "<<<NOT IN SELECT>>>)]Message Attachment Filter/STRIP");
  // The part is still run.exe and only the type number passed has changed.
  EXPECT_EQ(m.apply(f, 1, doc, kAttachMask, FX_NEED_BOTH, 0), 1);
  EXPECT_NE(m.events().back().find("<<<ALWAYS>>>"), std::string::npos);
  // Option 3: the type holds, the keywords weigh too little.
  Message::hit(m.results.second, 2, 0, 0);
  size_t before = m.info.m_vecEventDetail.size();
  EXPECT_EQ(m.apply(f, 2, exe, kAttachMask, FX_NEED_BOTH, 0), 0);
  // macro weighs 1 against a threshold of 2. The two new events are the keyword detail and the
  // type detail, the latter last, both left with outcome 0.
  ASSERT_EQ(m.info.m_vecEventDetail.size(), before + 2);
  EXPECT_EQ(m.events().back(), "0|2|run.exe|<<<FTYPE>>>" + desc + "<<<IN SELECT>>>");
  // Never for the body.
  EXPECT_EQ(m.apply(f, 1, kBody, kBodyMask, FX_NEED_BOTH, 1), 0);

  // Sizes.
  Policy s;
  // The second argument picks what is measured: 2 the message size, 1 one attachment's size, 0 the
  // number of attachments. The middle argument of the threshold picks the comparison: 0 greater, 1
  // less, 2 equal.
  s.add(sizeFilter(1, 2, CSizeThreshold(1, 0, 4000000)));
  s.add(sizeFilter(2, 1, CSizeThreshold(1, 1, 100), 1));
  s.add(sizeFilter(3, 0, CSizeThreshold(1, 2, 2)));
  CSizeFilterInfo week = sizeFilter(4, 2, CSizeThreshold(1, 0, 10));
  // 21 bytes are 168 bits, one for each hour of a week, and only the lowest bit of the first byte
  // is set.
  unsigned char sunday0[21] = {1};
  CSimpleEncoder::toEncodedString(sunday0, 21, week.strTimeRestriction);
  s.add(week);
  s.add(sizeFilter(5, 2, CSizeThreshold(1, 0, 10)));
  Message z(s, 5000000, 2);
  CSizeFilter sf;
  EXPECT_EQ(z.apply(sf, 0, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);
  // The bare text is shared: the event puts <<<MSGSZ>>> before it, and the notice wraps it in
  // "(msg ...)".
  EXPECT_STREQ(z.info.GetMsgTmlValue(CClassifyInfo::TML_MSG_SIZE).c_str(), "5000000<<<GT>>> 4000000");
  EXPECT_EQ(z.events().back(), "1|0|MAILBODY|<<<MSGSZ>>>5000000<<<GT>>> 4000000");
  EXPECT_EQ(z.notices().back(), "0=Z[(msg 5000000<<<GT>>> 4000000)]Message Size Filter/NOT MODIFY");
  EXPECT_EQ(z.apply(sf, 2, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);  // two attachments, equal
  EXPECT_EQ(z.events().back(), "1|2|MAILBODY|<<<ATTNM>>>2<<<ET>>> 2");
  // Option 1 on the body and options 0, 2 on an attachment are never evaluated.
  size_t n = z.info.m_vecEventDetail.size();
  EXPECT_EQ(z.apply(sf, 1, kBody, kBodyMask, FX_NEED_BOTH, 1), 0);
  z.part("big.bin", 100);
  EXPECT_EQ(z.apply(sf, 0, 31, kAttachMask, FX_NEED_BOTH, 0), 0);
  EXPECT_EQ(z.apply(sf, 2, 31, kAttachMask, FX_NEED_BOTH, 0), 0);
  EXPECT_EQ(z.apply(sf, 1, 31, kAttachMask, FX_NEED_BOTH, 0), 0);  // less than at equal values
  EXPECT_EQ(z.info.m_vecEventDetail.size(), n);
  strip = 0;
  z.part("small.bin", 99);
  EXPECT_EQ(z.apply(sf, 1, 31, kAttachMask, FX_NEED_BOTH, 0, &strip), 1);
  EXPECT_EQ(strip, 1);
  EXPECT_EQ(z.notices().back(), "1=Z[(small.bin 99<<<LT>>> 100)]Message Size Filter/STRIP");

  // The week: Sunday hour 0 only, local time pinned.
  const char* tz = std::getenv("TZ");
  std::string savedTz = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again. It is repeated after the old value is put back.
  tzset();
  time_t (*saved)() = CSizeJobWorker::s_clock;
  CSizeJobWorker::s_clock = fixedClock;
  g_now = 1798329600 + 30 * 60;  // Sunday 2026-12-27 00:30 UTC
  z.part("MAILBODY");
  EXPECT_EQ(z.apply(sf, 3, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);
  // The first second past the hour, so the end of a slot is exclusive.
  g_now = 1798329600 + 60 * 60;  // 01:00
  // 5000000 is still above 10, so only the schedule can stop this one. Setting 4 is the same rule
  // without a schedule and serves as the control.
  EXPECT_EQ(z.apply(sf, 3, kBody, kBodyMask, FX_NEED_BOTH, 1), 0);
  EXPECT_EQ(z.apply(sf, 4, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);  // no schedule: any time
  // The clock pointer and the environment outlive this test. The checks since they were changed
  // are all EXPECT, which does not leave the function, so a failed check cannot skip this
  // restoring.
  CSizeJobWorker::s_clock = saved;
  // A variable that was absent is removed again, because an empty TZ does not mean the same as an
  // unset one.
  if (tz) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  // Sizes are written unsigned.
  Policy big;
  big.add(sizeFilter(1, 2, CSizeThreshold(1, 0, 4000000)));
  // Above 2147483647: as a signed 32-bit number this would be -1294967296, which would print
  // wrongly and also fail the comparison.
  Message b(big, 3000000000u, 0);
  EXPECT_EQ(b.apply(sf, 0, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);
  EXPECT_EQ(b.events().back(), "1|0|MAILBODY|<<<MSGSZ>>>3000000000<<<GT>>> 4000000");
}

TEST(DisclaimerFilter, AppendModes) {
  // The final checks show the modes: 0 adds its text without any hit, 1 needs a hit, and 2 loses
  // its text once a later part has one.
  auto dmgr = [](unsigned char id, uint32_t when, uint32_t threshold) {
    CDMgrInfo r(when);
    basic(r.fBasicInfo, 5, id);
    r.fLexAnalysis = analysis({{"secret", 1}}, CScanPart(0, 1, 0, 1), threshold);
    r.fAnnotation = CAnnotation(0);
    r.fAnnotation.tok_wtrRichAnnotation = ("disclaimer " + std::to_string(id)).c_str();
    r.fAnnotation.strCharset = "utf-8";
    return r;
  };
  Policy p;
  p.add(dmgr(1, 1, 1));
  p.add(dmgr(2, 0, 1));
  p.add(dmgr(3, 2, 1));
  p.add(dmgr(4, 1, 0));
  Message m(p);
  CDMgrFilter f;
  // The answer is 0 even for setting 1, whose text is added. This filter reports through the
  // annotations, not through its result.
  for (int s = 0; s < 4; ++s) EXPECT_EQ(m.apply(f, s, kBody, kBodyMask, FX_NEED_BOTH, 1), 0);
  m.part("first.txt");
  for (int s = 0; s < 4; ++s) m.apply(f, s, 31, kAttachMask, FX_NEED_BOTH, 0);
  m.part("second.txt");
  Message::hit(m.results.second, 2, 0, 0);
  Message::hit(m.results.second, 3, 0, 0);
  size_t marked = m.info.m_uiNextEventToMark;
  for (int s = 0; s < 4; ++s) m.apply(f, s, 31, kAttachMask, FX_NEED_BOTH, 0);
  EXPECT_GT(m.info.m_uiNextEventToMark, marked);
  tagFxSAnnotation** an = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(m.info.QueryAnnotation(&an, &n));
  ASSERT_EQ(n, 1u);  // mode 0 only: mode 1 never matched, mode 2 matched later, threshold 0 adds nothing
  EXPECT_STREQ(an[0]->szAnnotation, "disclaimer 2");
  EXPECT_EQ(m.info.m_mapAnnotation.size(), 2u);  // the mode 2 one is kept
  // Setting 3 was hit as well but leaves no event, because its threshold is 0.
  EXPECT_TRUE(m.events().size() == 1 && m.events()[0] == "0|2|second.txt:CONTENT|<<<EXPSN>>>secret");
}

TEST(SpamFilter, DatabaseRulesContentMatchesAndOwnRules) {
  TempDir dir;
  // Called at both ends of the test, because the rules below are installed in a process-wide
  // pointer.
  CSpamFileProcessor::ResetTables(false);
  // The database's rules: a content filter on "winner" in the body.
  Policy rules;
  rules.add(content(0x70, analysis({{"winner", 1}}, bodyOnly())), "Win");
  std::shared_ptr<FxRuleTables> t = std::make_shared<FxRuleTables>();
  {
    CSettingExtractor ex(true);
    ASSERT_TRUE(ex.GetSettingList(rules.root, t->pair.first));
    ASSERT_TRUE(ex.GetIdMapPair(t->pair.first, t->pair.second));
  }
  // Shares ownership of the whole of t while pointing at its pair, so the tables live as long as
  // this pointer or a copy of it does.
  g_pairSpamInfoIdMap = std::shared_ptr<InfoIdMapPair>(t, &t->pair);
  // Own rules: an attachment filter on executables with strip.
  std::string own = dir.file("own.ini");
  {
    Policy o;
    CAttachFilterInfo a(1, 1);
    basic(a.fBasicInfo, 2, 0x71);
    a.fLexAnalysis = analysis({}, bodyOnly(), 0);
    a.fDataTypeConfig = CDataTypeConfig(1);
    a.fDataTypeConfig.vec_strSubformat = fields("types", {"exe"});
    o.add(a, "Exe");
    o.add(content(0x72, analysis({{"prize", 1}}, CScanPart(0, 1, 0, 1))), "Prize");
    writeFile(own, treeToIni(o.root));
  }
  Policy p;
  p.add(content(1, analysis({{"hello", 1}}, bodyOnly())));
  p.add(spamFilter(2, 1, 1, ""));
  p.add(spamFilter(3, 0, 0, own.c_str()));
  Message m(p);
  CSpamFilter f;
  ASSERT_EQ(m.info.m_vecSpamSettingIdx, (std::vector<int>{1, 2}));
  ASSERT_NE(m.info.GetResultMapGroupItem(m.info.Settings()[1]), nullptr);

  // Two content matches in the body: events with outcome 1, one notice, the rules not evaluated.
  tagFxResultMapPairGroup* g = m.info.GetResultMapGroupItem(m.info.Settings()[1]);
  // winner is hit on purpose: its absence from the events below shows that content matches keep
  // the rules from being judged.
  Message::hit(g->pairs[0].second, 0, 0, 0);
  CAhoCorasickImp aho;
  aho.AddPattern("free money", 10);
  aho.AddPattern("act now", 7);
  aho.AhoCorasickStringSearch("free money, act now", false, false, &m.info.m_pMatchSet);
  EXPECT_EQ(m.apply(f, 1, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);
  EXPECT_EQ(m.events(), (std::vector<std::string>{"1|1|MAILBODY:CONTENT|<<<EXPSN>>>free money",
                                                   "1|1|MAILBODY:CONTENT|<<<EXPSN>>>act now"}));
  EXPECT_EQ(m.notices(), std::vector<std::string>{
                             "1=C[(free money in MAILBODY:CONTENT)(act now in MAILBODY:CONTENT)]Anti-Spam Filter/NOT MODIFY"});
  EXPECT_EQ(m.info.m_pOutcome[1], 1u);
  EXPECT_EQ(g->pairs[0].second.GetResultEntity(0, 0, 0)->size(), 0u);  // maps emptied

  // No content matches: the database's rules judge the body, not an attachment.
  CAhoCorasickImp::FreeKeywordMatchSet(m.info.m_pMatchSet);
  m.info.m_pMatchSet = nullptr;
  // Has to be recorded again, as the previous evaluation emptied the maps.
  Message::hit(g->pairs[0].second, 0, 0, 0);
  EXPECT_EQ(m.apply(f, 1, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);
  EXPECT_EQ(m.events().back(), "1|1|MAILBODY:CONTENT|<<<EXPSN>>>winner");
  EXPECT_EQ(m.notices().back(), "1=C[(winner in MAILBODY:CONTENT)]Anti-Spam Filter/NOT MODIFY");
  m.part("a.txt");
  Message::hit(g->pairs[0].second, 0, 0, 0);
  EXPECT_EQ(m.apply(f, 1, 31, kAttachMask, FX_NEED_BOTH, 0), 0);

  // Own rules, on the body and on attachments; an own attachment rule strips.
  tagFxResultMapPairGroup* go = m.info.GetResultMapGroupItem(m.info.Settings()[2]);
  ASSERT_NE(go, nullptr);
  m.part("MAILBODY");
  // pairs[2] holds the cells for the setting's own rules, as pairs[0] does for the database's. The
  // index 1 counts within the own file, where Prize comes after Exe.
  Message::hit(go->pairs[2].second, 1, 0, 0);
  EXPECT_EQ(m.apply(f, 2, kBody, kBodyMask, FX_NEED_BOTH, 1), 1);
  EXPECT_EQ(m.events().back(), "1|2|MAILBODY:CONTENT|<<<EXPSN>>>prize");
  m.part("prize.txt");
  Message::hit(go->pairs[2].second, 1, 0, 0);
  EXPECT_EQ(m.apply(f, 2, 31, kAttachMask, FX_NEED_BOTH, 0), 1);
  char strip = 0;
  m.part("setup.exe");
  EXPECT_EQ(m.apply(f, 2, CFileTypeInfo::getFileTypeId("EXE"), kAttachMask, FX_NEED_BOTH, 0, &strip), 1);
  EXPECT_EQ(strip, 1);
  // Outcome 2, then setting 2: the event carries the index of the spam filter in the policy, not
  // that of the own rule that matched.
  EXPECT_EQ(m.events().back().substr(0, 4), "2|2|");
  EXPECT_NE(m.notices().back().find("Anti-Spam Filter/STRIP"), std::string::npos);
  // Keyword hits reach the rules through the spam filter only for their targets.
  CLexResultMap& body = go->pairs[2].second;
  body.ClearResult();
  EXPECT_EQ(f.PreProcess(m.info.Settings()[2], 2, body, FX_TARGET_POLICY, {1, 0, 0, 0, 0}, {1, 1}, FX_PART_BODY, false), 0);
  EXPECT_EQ(f.PreProcess(m.info.Settings()[2], 2, body, FX_TARGET_IMPORT, {1, 0, 0, 0, 0}, {1, 1}, FX_PART_BODY, false), 1);
  // Just one entry, so the call that answered 0 recorded nothing.
  EXPECT_EQ(body.GetResultEntity(1, 0, 0)->size(), 1u);
  CSpamFileProcessor::ResetTables(false);
}
