// Outbreak alerts and their rule sets on an attached adapter, and the start
// and stop of the adapter's workers around the agent's logon.
#include <dirent.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "agent_fixture.h"
#include "entalert.h"
#include "entscan.h"
#include "entutil.h"

using namespace agentfx;

namespace {

std::string kvconfOf(const rt::Installed &d) { return d.file("kvconf.nsf"); }

// A UTC time text some seconds from now ("%d-%d-%d %d:%d:%d").
std::string utc(long offsetSeconds) {
  // Numbers carry no leading zeros, so March is written 3 and not 03. A negative offset gives an
  // issue time in the past.
  time_t t = time(nullptr) + offsetSeconds;
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[64];
  snprintf(b, sizeof b, "%d-%d-%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return b;
}

// An empty argument leaves its element out, which is how tests send an alert without id, issue
// time or duration. The tracking id is "T-" and the alert id, or "T-none". Values are inserted
// unescaped, so they must hold no XML special characters.
std::string alertXml(const std::string &id, const std::string &issue, const std::string &duration,
                     const std::string &durationName = "MaxOutbreakDuration",
                     const std::vector<std::pair<std::string, std::string>> &group = {}) {
  std::string x = "<?xml version=\"1.0\"?><Document SrcType=\"SLF_PRODUCT_QUAV\" DstType=\"SLF_PRODUCT_BRISEL_LN\">"
                  "<MSG Type=\"EN_CMD_START_RED_ALERT_REQUEST\" ID=\"1\"><P Name=\"ELF_TrackingID\" Value=\"T-" +
                  (id.empty() ? std::string("none") : id) + "\"/>";
  if (!id.empty()) x += "<P Name=\"RedAlertID\" Value=\"" + id + "\"/>";
  if (!issue.empty()) x += "<P Name=\"IssueTime\" Value=\"" + issue + "\"/>";
  if (!duration.empty()) x += "<P Name=\"" + durationName + "\" Value=\"" + duration + "\"/>";
  if (!group.empty()) {
    x += "<Group Type=\"SLF_PRODUCT_BRISEL_LN\">";
    for (auto &kv : group) x += "<P Name=\"" + kv.first + "\" Value=\"" + kv.second + "\"/>";
    x += "</Group>";
  }
  return x + "</MSG></Document>";
}

// Linux lists one directory entry per thread of the process here; the names that start with a dot
// are not threads.
int threads() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// Attaches the adapter and starts the log sender, but leaves the alert list to startList, so that
// a test can first store rule sets for it to find.
class Alerts : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    // A failed ASSERT in the base SetUp returns only from there; without this check the set-up
    // would go on with a half-built directory.
    if (HasFatalFailure()) return;
    EN_setLogTimesForTest(0, 50, 0);
    ASSERT_EQ(1, EN_processAttach());
    ASSERT_EQ(0, initLogSender());
    sender = true;
    // The scan tasks' configuration queue, as a running mail task holds it.
    ASSERT_EQ(NOERROR, MQCreate(EN_QUEUE_CONFIG_UPDATE, 0, 0));
    ASSERT_EQ(NOERROR, MQOpen(EN_QUEUE_CONFIG_UPDATE, 0, &configQueue));
  }
  void TearDown() override {
    // The stop flag comes first so that running sessions end, then the list that owns them, then
    // the sender. The flags and the handle limit this to what the test really started.
    DoStopEntity();
    if (list) destroyAlertList();
    if (configQueue) MQClose(configQueue, 0);
    if (sender) terminateLogSender();
    Agent::TearDown();
  }
  void startList() {
    ASSERT_EQ(0, initAlertList());
    list = true;
  }
  // Ordinary mail filters use the same form, so the second condition is what marks an outbreak
  // rule set.
  std::vector<NOTEID> ruleSets() { return rt::search(kvconfOf(dir), "Form='Filter' & OPP='OPP'"); }
  std::vector<NOTEID> filters() { return rt::search(kvconfOf(dir), "Form='GenContentFilter'"); }
  std::string switchText() {
    auto v = rt::texts(kvconfOf(dir), "Form='MailConfiguration'", "Filter_RulesYN");
    return v.size() == 1 ? v[0] : "<none>";
  }
  // Reads an item as a list and keeps three cases apart: "<absent>" for a missing item, one empty
  // string for an item without entries, and otherwise its entries. An empty result means the
  // document could not be opened.
  std::vector<std::string> items(NOTEID id, const char *item) {
    std::vector<std::string> out;
    DBHANDLE h = 0;
    if (NSFDbOpen(kvconfOf(dir).c_str(), &h) != NOERROR) return out;
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) == NOERROR) {
      if (!NSFItemIsPresent(n, item, static_cast<WORD>(strlen(item)))) {
        out.push_back("<absent>");
      } else {
        WORD c = NSFItemGetTextListEntries(n, item);
        for (WORD i = 0; i < c; i++) {
          char b[256] = {0};
          WORD l = NSFItemGetTextListEntry(n, item, i, b, sizeof b - 1);
          out.emplace_back(b, l);
        }
        if (c == 0) out.push_back("");
      }
      NSFNoteClose(n);
    }
    NSFDbClose(h);
    return out;
  }
  // Counts the waiting messages without taking them out, so it can be asked repeatedly.
  WORD configMessages() { return MQGetCount(configQueue); }
  bool sender = false, list = false;
  MQHANDLE configQueue = 0;
};

// Works on the rule set functions directly, without an alert list, and follows the document, its
// filters and the switch through end, removal, change and abort.
TEST_F(Alerts, RuleSetsAreBuiltValueByValueAndRemovedWithTheirFilters) {
  ASSERT_EQ("", switchText());
  // Domains and the active flag only: no filter document.
  _OPP *h = nullptr;
  // startnewOPPRuleset fills both: the handle takes the values until end or abort, and the note id
  // finds the document afterwards.
  NOTEID id = 0;
  ASSERT_EQ(NOERROR, startnewOPPRuleset(&h, &id));
  int on = 1, action3 = 3;
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_ACTIVE, &on));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_FROM_DOMAIN, L"evil.example"));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_ACTION, &action3));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, 13, &on));
  ASSERT_EQ(NOERROR, endOPPRuleset(h));
  EXPECT_EQ((std::vector<std::string>{"Filter"}), items(id, "Form"));
  EXPECT_EQ((std::vector<std::string>{"OPP"}), items(id, "OPP"));
  EXPECT_EQ((std::vector<std::string>{"Y"}), items(id, "ActiveRule"));
  EXPECT_EQ((std::vector<std::string>{"evil.example"}), items(id, "FromDomain"));
  EXPECT_EQ((std::vector<std::string>{"*"}), items(id, "ToDomain"));
  EXPECT_EQ((std::vector<std::string>{"<absent>"}), items(id, "attachment")) << "action 3 writes nothing";
  EXPECT_EQ((std::vector<std::string>{"<absent>"}), items(id, "Select5"));
  EXPECT_EQ((std::vector<std::string>{"<absent>"}), items(id, "RefContent"));
  EXPECT_TRUE(filters().empty());
  // Ending the rule set turns the switch on. The previous text, empty here, is kept in the rule
  // set itself, which is where the removal gets it back from.
  EXPECT_EQ("1", switchText());
  EXPECT_EQ((std::vector<std::string>{""}), items(id, "Filter_RulesYN")) << "the old switch, kept";
  ASSERT_EQ(NOERROR, removeOPPRuleset(id));
  EXPECT_TRUE(ruleSets().empty());
  EXPECT_EQ("", switchText()) << "the old text again";

  // Keywords: one body filter for both settings, linked both ways.
  ASSERT_EQ(NOERROR, startnewOPPRuleset(&h, &id));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_BODY, L"w1;w2"));
  // A second value for the same setting replaces the first: the filter below holds w3 and w4 but
  // not w1, and there is still one filter document.
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_BODY, L"w3;w4"));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_FILE_NAMES, L"*.vbs;*.scr"));
  ASSERT_EQ(NOERROR, endOPPRuleset(h));
  auto f = filters();
  ASSERT_EQ(1u, f.size());
  EXPECT_EQ((std::vector<std::string>{"w3", "w4"}), items(f[0], "MailBody"));
  EXPECT_EQ((std::vector<std::string>{"Y"}), items(f[0], "MailBodyYN"));
  EXPECT_EQ((std::vector<std::string>{"2"}), items(f[0], "MailBodySelect"));
  EXPECT_EQ((std::vector<std::string>{K(wOPPBodyFilterDocName)}), items(id, "ContentFilterSelect"));
  EXPECT_EQ((std::vector<std::string>{"8"}), items(id, "Select5"));
  EXPECT_EQ((std::vector<std::string>{"2", "8"}), items(id, "FilterRule"));
  EXPECT_EQ((std::vector<std::string>{"*.vbs", "*.scr"}), items(id, "UserFileType"));
  auto ref = items(id, "RefContent");
  // The link is stored on both sides, a 32-character reference in the rule set and one in the
  // filter, so the removal can find the filter.
  ASSERT_EQ(1u, ref.size());
  EXPECT_EQ(32u, ref[0].size());
  auto back = items(f[0], "RefFilter");
  ASSERT_EQ(1u, back.size());
  EXPECT_EQ(32u, back[0].size());
  EXPECT_EQ((std::vector<std::string>{"0"}), items(f[0], "FilPriority"));
  // Opened for change, the filter is found again.
  ASSERT_EQ(NOERROR, startchangeOPPRuleset(&h, id));
  // The existing filter hangs on the handle's list after reopening, which shows that it was found
  // through its reference.
  ASSERT_NE(nullptr, h->next);
  EXPECT_EQ(8001, h->next->kind);
  EXPECT_EQ(NOERROR, abortOPPRuleset(h));
  ASSERT_EQ(NOERROR, removeOPPRuleset(id));
  EXPECT_TRUE(filters().empty());
  EXPECT_TRUE(ruleSets().empty());

  // Not an outbreak rule set: nothing deleted. An aborted one stays bare.
  makeNote(kvconfOf(dir), {{"Form", "Filter"}, {"ActiveRule", "Y"}});
  // With the outbreak rule set gone, this search can match only the plain filter just made.
  auto plain = rt::search(kvconfOf(dir), "Form='Filter'");
  ASSERT_EQ(1u, plain.size());
  EXPECT_EQ(NOERROR, removeOPPRuleset(plain[0]));
  EXPECT_EQ(1u, rt::search(kvconfOf(dir), "Form='Filter'").size());
  ASSERT_EQ(NOERROR, startnewOPPRuleset(&h, &id));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_SUBJECT, L"urgent"));
  EXPECT_EQ(NOERROR, abortOPPRuleset(h));
  // The document exists from startnewOPPRuleset on, so an abort leaves it behind, but without the
  // filter for the subject or a reference to one.
  EXPECT_EQ(1u, ruleSets().size());
  EXPECT_EQ((std::vector<std::string>{"<absent>"}), items(id, "RefContent"));
  EXPECT_TRUE(filters().empty());
}

// A filter document that cannot be saved is left out of the rule set, and
// the end of the rule set says so.
TEST_F(Alerts, AFilterNotSavedFailsTheEndOfTheRuleSet) {
  _OPP *h = nullptr;
  NOTEID id = 0;
  ASSERT_EQ(NOERROR, startnewOPPRuleset(&h, &id));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_BODY, L"w1"));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_SUBJECT, L"urgent"));
  // Makes one note update fail with 0x0226, so that of the two filters, body and subject, only one
  // is saved.
  setenv("NOTESSIM_FAIL_NOTE", "update:1:0x0226", 1);
  const STATUS s = endOPPRuleset(h);
  // Cleared before the checks go on, so the removal below runs without the injected failure.
  unsetenv("NOTESSIM_FAIL_NOTE");
  // The status of the failed save is handed out unchanged, although the rest of the rule set was
  // written.
  EXPECT_EQ(0x0226, s);
  EXPECT_EQ(1u, filters().size());
  EXPECT_EQ(1u, items(id, "RefContent").size()) << "the filter saved is still linked";
  EXPECT_EQ(NOERROR, removeOPPRuleset(id));
  EXPECT_TRUE(filters().empty());
}

TEST_F(Alerts, SessionsEndAtTheirTimeOrWhenStopped) {
  startList();
  // No duration: 2,880 minutes after the issue time.
  ASSERT_EQ(0, EN_startRedAlert(10, alertXml("A-soon", utc(-2880 * 60 + 2), "").c_str()));
  // Issued 2,870 minutes ago with the default of 2,880, this one has 10 minutes left and outlives
  // the test.
  ASSERT_EQ(0, EN_startRedAlert(10, alertXml("A-later", utc(-2870 * 60), "").c_str()));
  // Issued an hour ago for 30 minutes, so it ended half an hour ago. The start is still reported
  // as a success, but its session is gone by the first count.
  ASSERT_EQ(0, EN_startRedAlert(10, alertXml("A-past", utc(-3600), "30").c_str()));
  ASSERT_EQ(0, EN_startRedAlert(10, alertXml("A-twice", "", "60").c_str()));
  // The same id again makes a second session of its own; it does not replace the first.
  ASSERT_EQ(0, EN_startRedAlert(10, alertXml("A-twice", "", "60").c_str()));
  EXPECT_EQ(-1, EN_startRedAlert(10, alertXml("", "", "60").c_str()));
  EXPECT_NE(std::string::npos, debugLog().find("AlertID not found in original XML message"));
  // Five starts succeeded and A-past is already over, which leaves A-soon, A-later and A-twice two
  // times. A-soon has about two seconds, so this count has to be seen before it ends.
  EXPECT_TRUE(rt::waitFor([] { return alertSessionCount() == 4; }, 3000)) << alertSessionCount();
  EXPECT_TRUE(rt::waitFor([] { return alertSessionCount() == 3; }, 6000)) << "A-soon ends";
  EXPECT_EQ(3, alertSessionCount());
  // Stopping: the first session of the id; an unknown id still succeeds.
  EXPECT_EQ(0, EN_stopRedAlert(10, alertXml("A-twice", "", "").c_str()));
  // Three sessions become two: a stop ends one of the two A-twice sessions and leaves the other.
  EXPECT_TRUE(rt::waitFor([] { return alertSessionCount() == 2; }, 3000));
  EXPECT_EQ(0, EN_stopRedAlert(10, alertXml("A-ghost", "", "").c_str()));
  EXPECT_NE(std::string::npos, debugLog().find("Failed to terminate Red Alert"));
  EXPECT_EQ(-1, EN_stopRedAlert(10, alertXml("", "", "").c_str()));
  // Six start requests and three stop requests, each with one log, whether it succeeded or failed.
  ASSERT_TRUE(waitTracks(9));
  auto t = tracks();
  // Every row of this test shares the event and component; only id, command, status and texts
  // differ.
  auto row = [](const std::string &id, int command, int status, const wchar_t *reason, const wchar_t *desc) {
    return want(id, command, status, 0x04000011, 21, reason, desc);
  };
  EXPECT_EQ((std::vector<Track>{
                row("T-A-soon", 2111, 3, wSuccessResultCode, wRedAlertStartedLogText),
                row("T-A-later", 2111, 3, wSuccessResultCode, wRedAlertStartedLogText),
                row("T-A-past", 2111, 3, wSuccessResultCode, wRedAlertStartedLogText),
                row("T-A-twice", 2111, 3, wSuccessResultCode, wRedAlertStartedLogText),
                row("T-A-twice", 2111, 3, wSuccessResultCode, wRedAlertStartedLogText),
                row("T-none", 2111, 1, wFailResultCode, wFailedToStartRedAlertLogText),
                row("T-A-twice", 2113, 3, wSuccessResultCode, wRedAlertTerminatedLogText),
                row("T-A-ghost", 2113, 3, wSuccessResultCode, wRedAlertTerminatedLogText),
                row("T-none", 2113, 1, wFailResultCode, wFailedToTerminateRedAlertLogText),
            }),
            t);
}

// Follows one alert through two policies and then gives a policy to an id that has no session yet.
TEST_F(Alerts, APolicyReplacesTheRuleSetAndMovesTheEnd) {
  startList();
  ASSERT_EQ(0, EN_startRedAlert(10, alertXml("A-1", "", "60").c_str()));
  // The pairs carry names only, their values are null. The values come from the command document
  // saved under the tracking id.
  ConfInfo pairs[] = {{const_cast<char *>("Active"), nullptr},
                      {const_cast<char *>("ContentFilter_Body"), nullptr},
                      {const_cast<char *>("EnableFilterRules"), nullptr},
                      {const_cast<char *>("NoSuchThing"), nullptr}};
  std::string first = alertXml("A-1", utc(0), "60", "MaxOutbreakPreventionPolicyDuration",
                               {{"Active", "TRUE"}, {"ContentFilter_Body", "w1;w2"}, {"EnableFilterRules", "x"},
                                {"NoSuchThing", "y"}});
  // The document must be saved first, because EN_setBlockConfPair gets only the tracking id.
  // T-unknown below fails for want of a saved document.
  ASSERT_EQ(0, EN_SaveCommandXML("T-p1", first.c_str()));
  ASSERT_EQ(0, EN_setBlockConfPair(10, 4, pairs, "T-p1"));
  // The policy joined the running session A-1, so there is still one.
  EXPECT_EQ(1, alertSessionCount());
  auto sets = ruleSets();
  ASSERT_EQ(1u, sets.size());
  EXPECT_EQ(1u, filters().size());
  EXPECT_EQ((std::vector<std::string>{"A-1"}), items(sets[0], "OppAlertId"));
  EXPECT_EQ("1", switchText());
  EXPECT_EQ(1, configMessages()) << "the mail task is told";

  // Again with a short end and a long document: the rule set is replaced,
  // the session ends then and takes its rule set with it.
  std::string filler(40000, 'x');
  // Issued 60 minutes less 3 seconds ago for 60 minutes, so the end lies about 3 seconds ahead.
  std::string second = alertXml("A-1", utc(-60 * 60 + 3), "60", "MaxOutbreakPreventionPolicyDuration",
                                {{"Active", "yes"}, {"NoSuchThing", filler}});
  // Guards the test itself: the document has to be longer than 32,768 bytes, or the long case
  // would not be covered.
  ASSERT_GT(second.size(), 32768u);
  ASSERT_EQ(0, EN_SaveCommandXML("T-p2", second.c_str()));
  ConfInfo active[] = {{const_cast<char *>("Active"), nullptr}};
  ASSERT_EQ(0, EN_setBlockConfPair(10, 1, active, "T-p2"));
  auto now = ruleSets();
  ASSERT_EQ(1u, now.size());
  // A different note id shows that the rule set was made anew and not edited in place.
  EXPECT_NE(sets[0], now[0]);
  EXPECT_TRUE(filters().empty()) << "the old rule set's filter went with it";
  // The first policy would have let the session run for an hour, so an end within 8 seconds proves
  // that the second one moved it.
  EXPECT_TRUE(rt::waitFor([] { return alertSessionCount() == 0; }, 8000));
  EXPECT_TRUE(rt::waitFor([&] { return ruleSets().empty(); }, 3000));
  EXPECT_EQ("", switchText());

  // A policy for an unknown id makes its session.
  std::string third = alertXml("A-new", "", "60", "MaxOutbreakPreventionPolicyDuration", {{"Active", "1"}});
  ASSERT_EQ(0, EN_SaveCommandXML("T-p3", third.c_str()));
  ASSERT_EQ(0, EN_setBlockConfPair(10, 1, active, "T-p3"));
  EXPECT_EQ(1, alertSessionCount());
  EXPECT_EQ(-1, EN_setBlockConfPair(10, 1, active, "T-unknown"));
  // One log for the alert's start, three for the policies that worked and one for the unknown
  // tracking id.
  ASSERT_TRUE(waitTracks(5));
  auto row = [](const std::string &id, int status, const wchar_t *reason, const wchar_t *desc) {
    return want(id, 1009, status, 0x04000010, 21, reason, desc);
  };
  EXPECT_EQ((std::vector<Track>{
                want("T-A-1", 2111, 3, 0x04000011, 21, wSuccessResultCode, wRedAlertStartedLogText),
                row("T-p1", 3, wSuccessResultCode, wBlockingConfigChangedLogText),
                row("T-p2", 3, wSuccessResultCode, wBlockingConfigChangedLogText),
                row("T-p3", 3, wSuccessResultCode, wBlockingConfigChangedLogText),
                row("T-unknown", 1, wFailResultCode, wFailedToChangeBlockingConfigLogText),
            }),
            tracks());
}

// Compares the two ways a session ends: at its time it takes the rule set with it, at a stop of
// the agent it leaves it stored.
TEST_F(Alerts, RuleSetsOfTheLastRunAreTakenUpAndAStopKeepsThem) {
  // A rule set left by a run that stopped, ending in 3 s.
  _OPP *h = nullptr;
  NOTEID id = 0;
  ASSERT_EQ(NOERROR, startnewOPPRuleset(&h, &id));
  TIMEDATE end;
  OSCurrentTIMEDATE(&end);
  // The first number is seconds, so the stored end is 3 seconds from now.
  TimeDateAdjust(&end, 3, 0, 0, 0, 0, 0);
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_EXPIRATION, &end));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_ALERT_ID, L"A-left"));
  ASSERT_EQ(NOERROR, endOPPRuleset(h));
  // Started only after the rule set is stored, since initAlertList looks for stored ones when it
  // starts.
  startList();
  EXPECT_NE(std::string::npos, debugLog().find("1 Alert Session(s) restarted"));
  EXPECT_EQ(1, alertSessionCount());
  // One second into the three, the session must still be running and its rule set present.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(1u, ruleSets().size()) << "kept while the session runs";
  EXPECT_TRUE(rt::waitFor([] { return alertSessionCount() == 0; }, 6000));
  EXPECT_TRUE(ruleSets().empty());
  EXPECT_EQ("", switchText());

  // A session ended by the agent's stop keeps its rule set for the next start.
  ConfInfo active[] = {{const_cast<char *>("Active"), nullptr}};
  std::string xml = alertXml("A-kept", "", "60", "MaxOutbreakPreventionPolicyDuration", {{"Active", "true"}});
  ASSERT_EQ(0, EN_SaveCommandXML("T-k", xml.c_str()));
  ASSERT_EQ(0, EN_setBlockConfPair(10, 1, active, "T-k"));
  ASSERT_EQ(1u, ruleSets().size());
  // The session had an hour left, so it ends through the stop flag and not by its time.
  DoStopEntity();
  EXPECT_TRUE(rt::waitFor([] { return alertSessionCount() == 0; }, 3000));
  EXPECT_EQ(1u, ruleSets().size());
  EXPECT_EQ("1", switchText());
}

// Without an issue time the alert counts from now, for its rule set too:
// the stored end is what the next start of the agent ends the session at.
TEST_F(Alerts, ARuleSetWithoutIssueTimeEndsItsDurationFromNow) {
  // The policy names no issue time and no earlier alert exists, so the end can only be counted
  // from the moment of the call.
  startList();
  ConfInfo active[] = {{const_cast<char *>("Active"), nullptr}};
  std::string xml = alertXml("A-now", "", "60", "MaxOutbreakPreventionPolicyDuration", {{"Active", "true"}});
  ASSERT_EQ(0, EN_SaveCommandXML("T-n", xml.c_str()));
  ASSERT_EQ(0, EN_setBlockConfPair(10, 1, active, "T-n"));
  auto sets = ruleSets();
  ASSERT_EQ(1u, sets.size());
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen(kvconfOf(dir).c_str(), &h));
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(h, sets[0], 0, &n));
  TIMEDATE end{}, now{};
  EXPECT_TRUE(NSFItemGetTime(n, "OppRuleExpiration", &end));
  NSFNoteClose(n);
  NSFDbClose(h);
  OSCurrentTIMEDATE(&now);
  // In seconds: 60 minutes are 3,600, which the rest cannot exceed, and the lower bound allows a
  // slow run 100 seconds.
  const long left = TimeDateDifference(&end, &now);
  EXPECT_GT(left, 3500);
  EXPECT_LE(left, 3600);
}

TEST_F(Alerts, AStoredRuleSetWithoutItsAlertIdFailsTheStart) {
  // A good rule set first: its session is taken up, then the search fails.
  _OPP *h = nullptr;
  NOTEID id = 0;
  ASSERT_EQ(NOERROR, startnewOPPRuleset(&h, &id));
  TIMEDATE end;
  OSCurrentTIMEDATE(&end);
  // An hour ahead, so the session cannot end by itself during the test; if it ends, the failed
  // start ended it.
  TimeDateAdjust(&end, 0, 0, 1, 0, 0, 0);
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_EXPIRATION, &end));
  EXPECT_EQ(NOERROR, changeOPPvalue(h, OPP_ALERT_ID, L"A-good"));
  ASSERT_EQ(NOERROR, endOPPRuleset(h));
  // Marked as an outbreak rule set but without an alert id, which makes reading the stored rule
  // sets fail.
  makeNote(kvconfOf(dir), {{"Form", "Filter"}, {"OPP", "OPP"}});
  auto t0 = std::chrono::steady_clock::now();
  // Called directly and not through startList, which expects success. The list flag stays false,
  // so TearDown does not destroy a list that never started.
  EXPECT_NE(0, initAlertList());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "the taken-up session ended";
  EXPECT_NE(std::string::npos, debugLog().find("Failed to read existent OPP ruleset docs"));
  EXPECT_NE(std::string::npos, debugLog().find("Red Alert has been stop sucessfully, Alert ID:A-good"));
  // The failed start sets the stop flag, but without the STOP_Entity.cmd file that would ask the
  // agent to stop.
  EXPECT_TRUE(ShouldStopEntity());
  EXPECT_FALSE(exists("STOP_Entity.cmd"));
  EXPECT_EQ(2u, ruleSets().size()) << "the stop keeps the good rule set";
}

// Attaches the adapter but starts no worker, so each test can count the threads before and after
// its own start.
class Workers : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    if (HasFatalFailure()) return;
    EN_setLogTimesForTest(100, 50, 0);
    ASSERT_EQ(1, EN_processAttach());
    // A runtime that starts a helper thread along with the first thread (a
    // sanitizer's) has it before the counts are taken.
    std::thread([] {}).join();
  }
};

TEST_F(Workers, StartAfterLogonAndStopBeforeLogoffLeaveNoThread) {
  // Without a successful start the detach returns 1 and does nothing, not even setting the stop
  // flag.
  EXPECT_EQ(1, EN_processDetachBeforeLogoff()) << "nothing started";
  // The reference for the check at the end; it has to be taken after the attach and before the
  // workers start.
  int before = threads();
  ASSERT_EQ(1, EN_processAttachAfterLogon());
  EXPECT_GE(threads(), before + 5);  // monitor, update handler, command queue, parser, sender
  std::string log = debugLog();
  EXPECT_LT(log.find("Alert List has been created"), log.find("Update handler has been started"));
  EXPECT_NE(std::string::npos, log.find("Product Library successfully started"));
  EXPECT_EQ(1, EN_processDetachBeforeLogoff());
  // Each worker's last act is its ended event; the thread itself is gone a moment later.
  EXPECT_TRUE(rt::waitFor([&] { return threads() == before; }, 2000)) << threads() << " vs " << before;
  EXPECT_NE(std::string::npos, debugLog().find("Product Library successfully terminated"));
  EXPECT_TRUE(ShouldStopEntity());
  EXPECT_FALSE(exists("STOP_Entity.cmd")) << "a stop of the workers is no stop request";
  // The first detach cleared the success flag, so a second one neither waits for nor destroys
  // anything again.
  EXPECT_EQ(1, EN_processDetachBeforeLogoff());
}

TEST_F(Workers, AFailedWorkerStartUndoesTheOthers) {
  int before = threads();
  // Step 5 stands for the update handler. By then the environment monitor and the alert list are
  // running, so both have to be ended again.
  EN_failWorkerStartForTest(5);
  EXPECT_EQ(0, EN_processAttachAfterLogon());
  EXPECT_TRUE(ShouldStopEntity());
  // The count returns to its old value only if the monitor and alert list threads ended, which the
  // stop flag makes them do.
  EXPECT_TRUE(rt::waitFor([&] { return threads() == before; }, 3000)) << threads() << " vs " << before;
  EXPECT_NE(std::string::npos, debugLog().find("Failed to init update handler"));
  EXPECT_EQ(1, EN_processDetachBeforeLogoff()) << "touches nothing";
}

}  // namespace

namespace {

// Each mail with this subject adds "<mail>" and then its attachment names, so a mail without
// attachments can be told from no mail at all.
std::vector<std::string> attachments(const std::string &db, const std::string &subject) {
  std::vector<std::string> out;
  DBHANDLE h = 0;
  auto ids = rt::search(db, "@All");
  if (NSFDbOpen(db.c_str(), &h) != NOERROR) return out;
  for (NOTEID id : ids) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) continue;
    if (rt::itemText(n, "Subject") == subject) {
      out.push_back("<mail>");
      // The number of attachments is not known beforehand; the loop asks for index 0, 1 and so on
      // until the call finds none.
      for (WORD i = 0;; ++i) {
        BLOCKID b;
        char name[256] = {0};
        DWORD size = 0;
        if (!MailGetMessageAttachmentInfo(n, i, &b, name, &size, nullptr, nullptr, nullptr, nullptr)) break;
        out.push_back(name);
      }
    }
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return out;
}

// The policy reaches the running mail task as a rule set and leaves with
// the alert's end.
TEST_F(Alerts, ThePolicyBlocksMailAtTheRunningMailTaskUntilTheAlertEnds) {
  MQClose(configQueue, 0);  // the real task holds it
  // Zeroed so that TearDown does not close the handle a second time.
  configQueue = 0;
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  // The scanner has to be running before the policy arrives, since the test is about a task that
  // takes the change up while it works.
  ASSERT_TRUE(server.loadScanner()) << server.console();
  startList();
  const std::string payload = dir.file("../x.vbs");
  rt::writeFile(payload, "WScript.Echo \"hello\"\r\n");
  // Sends a mail with the .vbs file through the deposit program; only the subject differs, by
  // which attachments finds it again.
  auto deposit = [&](const std::string &subject) {
    rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
                 "--subject", subject, "--body", "hello", "--attach", payload});
  };
  ASSERT_EQ(0, EN_startRedAlert(10, alertXml("A-vbs", "", "60").c_str()));
  ConfInfo pairs[] = {{const_cast<char *>("Active"), nullptr},
                      {const_cast<char *>("AttachmentFilter_Filemask"), nullptr}};
  // Ends about 25 s from now.
  std::string xml = alertXml("A-vbs", utc(-60 * 60 + 25), "60", "MaxOutbreakPreventionPolicyDuration",
                             {{"Active", "true"}, {"AttachmentFilter_Filemask", "*.vbs"}});
  // The saved policy moves the end of the hour-long session to about 25 seconds from now, enough
  // for the reread and one mail while it is in force.
  ASSERT_EQ(0, EN_SaveCommandXML("T-vbs", xml.c_str()));
  ASSERT_EQ(0, EN_setBlockConfPair(10, 2, pairs, "T-vbs"));
  ASSERT_EQ(1u, ruleSets().size());
  std::this_thread::sleep_for(std::chrono::seconds(12));  // the task rereads within 10 s
  // Sent about 12 seconds into the 25, after the task has read the rule set and before the alert
  // ends.
  deposit("during the alert");
  const std::string box = dir.file("mail/bbrown.nsf");
  // The logged event shows that the task has handled the mail, so the mailbox is not looked at too
  // early.
  ASSERT_TRUE(rt::waitFor([&] { return !rt::search(dir.file("kvvlog.nsf"), "Form='Events'").empty(); }, 20000))
      << server.console();
  auto codes = rt::texts(dir.file("kvvlog.nsf"), "Form='Events'", "I_Actual_Action");
  // Stops here when there is no code, because the next line reads the first element.
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ("F", codes[0].substr(0, 1)) << codes[0];
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Checks only that the file did not arrive; the delivery of the mail itself is not required
  // here.
  for (const std::string &a : attachments(box, "during the alert")) EXPECT_NE("x.vbs", a);

  // The alert ends: rule set gone, switch back, the task told.
  ASSERT_TRUE(rt::waitFor([] { return alertSessionCount() == 0; }, 30000));
  EXPECT_TRUE(ruleSets().empty());
  EXPECT_EQ("", switchText());
  // The task needs the same time to notice that the rule set is gone, or the second mail could
  // still meet the old rule.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  deposit("after the alert");
  // Waits for two entries, the mail and its attachment.
  ASSERT_TRUE(rt::waitFor([&] { return attachments(box, "after the alert").size() >= 2; }, 20000))
      << server.console();
  // The same file now passes, so it was the alert's rule set that held it back before.
  EXPECT_EQ((std::vector<std::string>{"<mail>", "x.vbs"}), attachments(box, "after the alert"));
}

}  // namespace
