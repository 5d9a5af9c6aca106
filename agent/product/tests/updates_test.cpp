// Update requests on an attached adapter: answered at once when nothing is
// to be done, else carried out by the update handler, which writes the
// update task's settings, starts the task and reads back the download area.
#include <chrono>
#include <thread>

#include "agent_fixture.h"
#include "entscan.h"

using namespace agentfx;

namespace {

// The three flags record how far SetUp got and what a test has already ended, because googletest
// runs TearDown even after a fatal failure in SetUp. Only what was started, and is still running,
// is then terminated.
class Updates : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    // A failed ASSERT in Agent::SetUp returns only from that function, so without this check the
    // adapter would be attached to a broken installation.
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, EN_processAttach());
    ASSERT_EQ(0, initLogSender());
    sender = true;
    ASSERT_EQ(0, initUpdateHandler());
    handler = true;
    // The settings document as an administrator left it, with a proxy.
    editDoc(kvconf(), "PatternUpdate",
            {{"ProxyTyp", "1"}, {"ProxyIPNumber", "10.0.0.1"}, {"ProxyPort", "8080"}, {"ProxyIUserName", "u"},
             {"ProxyPassword1", "p"}, {"ProxyPassword", "p"}, {"RLEdit", "old"}});
  }
  void TearDown() override {
    // The stop flag comes first, since a handler waiting for a running update task would otherwise
    // hold up its termination. The handler then ends before the sender because it still queues its
    // outcomes there.
    DoStopEntity();
    if (handler && !ended) terminateUpdateHandler();
    if (sender) terminateLogSender();
    Agent::TearDown();
  }
  std::string kvconf() const { return dir.file("kvconf.nsf"); }
  std::string item(const char *name) {
    auto v = rt::texts(kvconf(), "Form='PatternUpdate'", name);
    // The marker differs from every value the tests expect, so a missing or doubled settings
    // document cannot pass as an empty item.
    return v.size() == 1 ? v[0] : "<no document>";
  }
  std::vector<std::string> list(const char *name) {
    std::vector<std::string> out;
    auto ids = rt::search(kvconf(), "Form='PatternUpdate'");
    DBHANDLE h = 0;
    if (ids.size() != 1 || NSFDbOpen(kvconf().c_str(), &h) != NOERROR) return out;
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(h, ids[0], 0, &n) == NOERROR) {
      WORD count = NSFItemGetTextListEntries(n, name);
      for (WORD i = 0; i < count; i++) {
        char buf[64] = {0};
        WORD len = NSFItemGetTextListEntry(n, name, i, buf, sizeof buf - 1);
        out.emplace_back(buf, len);
      }
      // An item with no entries and an item that is not there both give a count of 0; the marker
      // tells them apart, and the proxy checks depend on it.
      if (!NSFItemIsPresent(n, name, static_cast<WORD>(strlen(name)))) out.push_back("<absent>");
      NSFNoteClose(n);
    }
    NSFDbClose(h);
    return out;
  }
  bool ended = false, sender = false, handler = false;
};

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping occurrences would be counted
  // too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST_F(Updates, EngineRequestsWithNothingToDoAreAnsweredAtOnce) {
  // Neither 4 nor 65536 is the entry used for this platform, which is 0x20000 (131072), so the
  // request fails as not supported. The second request does have that entry, but with 6.51, the
  // version already in place, and is skipped; the 9.000 listed for 4 plays no part.
  EngineInfo others[] = {{4, "7.000"}, {65536, "7.000"}};
  EXPECT_EQ(0, EN_updateScanEngine(10, 2, others, "http://127.0.0.1:1/", "T-other"));
  EngineInfo same[] = {{4, "9.000"}, {0x20000, "6.51"}};
  EXPECT_EQ(0, EN_updateScanEngine(10, 2, same, "http://127.0.0.1:1/", "T-same"));
  ASSERT_TRUE(waitTracks(2));
  EXPECT_EQ((std::vector<Track>{
                want("T-other", 1103, 1, 0x04000001, 1, wFailResultCode, wEnginePlatformNotSupportedLogText),
                want("T-same", 1103, 5, 0x04000001, 1, wSkippedResultCode, wEngineIsCurrentLogText),
            }),
            tracks());
  std::string log = debugLog();
  EXPECT_NE(std::string::npos, log.find("ET_QORE32_LINUX_X86, 6.51")) << log;
  EXPECT_EQ(std::string::npos, log.find("Request has been queued")) << "nothing queued";
  // The settings document still holds the administrator's location, so neither request reached the
  // step that rewrites it.
  EXPECT_EQ("old", item("RLEdit"));
}

// Without a server the task cannot start; the settings are written first.
TEST_F(Updates, RequestsRewriteTheUpdateSettingsInOrder) {
  char location[64] = "http://127.0.0.1:1/pattern/";
  ASSERT_EQ(0, EN_updatePattern(10, "600", "big", "small", location, "T-pattern"));
  // The handler uses the location after the call has returned. Overwriting the buffer shows that
  // the request keeps its own copy, as the RLEdit check below expects the first text.
  strcpy(location, "reused by the caller");
  ASSERT_TRUE(waitTracks(2));
  // An accepted request gives two tracks under one id: in progress when it is taken, then the
  // outcome. That is why the tests wait for two tracks per request.
  EXPECT_EQ((std::vector<Track>{
                want("T-pattern", 1101, 4, 0x04000001, 3, wInProgressResultCode, wUpdatePatternCmdAcceptedLogText),
                want("T-pattern", 1101, 1, 0x04000001, 3, wFailResultCode, wFailedToStartUpdateTaskLogText),
            }),
            tracks());
  EXPECT_EQ((std::vector<std::string>{"1", "3"}), list("Components"));
  EXPECT_EQ("3", item("PatternServer"));
  EXPECT_EQ("http://127.0.0.1:1/pattern/", item("RLEdit"));
  // The request carries no proxy, so the items left by the administrator must be gone altogether
  // and not merely empty.
  for (const char *proxy : {"ProxyTyp", "ProxyIPNumber", "ProxyPort", "ProxyIUserName", "ProxyPassword1", "ProxyPassword"})
    EXPECT_EQ((std::vector<std::string>{"<absent>"}), list(proxy)) << proxy;

  // Clearing the record lets the next waitTracks(2) count the engine request's tracks alone.
  rec::clear();
  EngineInfo engines[] = {{4, "7.000"}, {0x20000, "6.600"}};
  ASSERT_EQ(0, EN_updateScanEngine(10, 2, engines, "http://127.0.0.1:1/engine/", "T-engine"));
  ASSERT_TRUE(waitTracks(2));
  EXPECT_EQ((std::vector<Track>{
                want("T-engine", 1103, 4, 0x04000001, 1, wInProgressResultCode, wUpdateEngineCmdAcceptedLogText),
                want("T-engine", 1103, 1, 0x04000001, 1, wFailResultCode, wFailedToStartUpdateTaskLogText),
            }),
            tracks());
  // The list is replaced, not added to: the "1" and "3" of the pattern request are gone.
  EXPECT_EQ((std::vector<std::string>{"2"}), list("Components"));
  EXPECT_EQ("3", item("ScanEngineServer"));
  EXPECT_EQ("6", item("OS"));
  EXPECT_EQ("http://127.0.0.1:1/engine/", item("RLEdit"));
  EXPECT_FALSE(exists("STOP_Entity.cmd")) << "a task that does not start is no reason to stop";
}

TEST_F(Updates, ARunningUpdateTaskIsWaitedForAndTheStopFlagEndsTheWait) {
  // An open message queue of this name is what makes the task count as running, so the test can
  // play the task without starting it; the IsTaskRunning check confirms this.
  ASSERT_EQ(NOERROR, MQCreate(EN_MQSIGPULL_QUEUE, 0, 0));
  MQHANDLE task = 0;
  ASSERT_EQ(NOERROR, MQOpen(EN_MQSIGPULL_QUEUE, 0, &task));
  ASSERT_TRUE(IsTaskRunning(EN_TASK_SIGPULL));
  ASSERT_EQ(0, EN_updatePattern(10, "600", nullptr, nullptr, "http://127.0.0.1:1/a/", "T-wait"));
  // The pause gives the handler ample time to write the settings if it did not wait, which gives
  // the two checks below their meaning.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ("old", item("RLEdit")) << "not touched while the task runs";
  EXPECT_EQ(std::string::npos, debugLog().find("before update doc"));
  // The task ends: the request goes on.
  MQClose(task, 0);
  ASSERT_TRUE(rt::waitFor([&] { return item("RLEdit") == "http://127.0.0.1:1/a/"; }, 5000));
  // Both tracks of the first request have to arrive before the queue is created again and the
  // record cleared; otherwise its outcome could be held up or be counted with the next request.
  ASSERT_TRUE(waitTracks(2));

  // A task that never ends holds the request until the stop flag is set.
  ASSERT_EQ(NOERROR, MQCreate(EN_MQSIGPULL_QUEUE, 0, 0));
  ASSERT_EQ(NOERROR, MQOpen(EN_MQSIGPULL_QUEUE, 0, &task));
  rec::clear();
  ASSERT_EQ(0, EN_updatePattern(10, "601", nullptr, nullptr, "http://127.0.0.1:1/b/", "T-stop"));
  // This leaves time for the handler to take up the request and begin waiting, so the stop flag
  // meets a wait in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto t0 = std::chrono::steady_clock::now();
  DoStopEntity();
  terminateUpdateHandler();
  // TearDown must not terminate the handler a second time.
  ended = true;
  // The limit covers both calls, so the handler has to notice the flag during its wait; the task
  // still counts as running at this point.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // The failure is queued as the handler's last act; the sender, stopping
  // too, may be gone by then.
  EXPECT_NE(std::string::npos, debugLog().find("updateComponent has been failed"));
  // The location of the first request is still there, so the stopped one never wrote its settings.
  EXPECT_EQ("http://127.0.0.1:1/a/", item("RLEdit"));
  MQClose(task, 0);
}

}  // namespace

namespace {

// The real update task, started on the server's console; it finds nothing at
// the location, so the download area keeps what it held.
TEST_F(Updates, TheOutcomeIsWhatTheDownloadAreaHoldsAfterTheTaskRan) {
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  EN_setCommandWaitsForTest(0, 2000);
  makeNote(dir.file("kvency.nsf"), {{"Form", "Patternfile"}, {"patternnumber", "600"}});
  makeNote(dir.file("kvency.nsf"), {{"Form", "ScanEngine"}, {"OS", "6"}, {"SEVersion", "6.600"}});
  // This entry is for another OS value than the "6" that engine requests write. Its 9.000 must not
  // satisfy the later request for 6.700, which is expected to fail.
  makeNote(dir.file("kvency.nsf"), {{"Form", "ScanEngine"}, {"OS", "1"}, {"SEVersion", "9.000"}});
  const char *nowhere = "http://127.0.0.1:1/";
  // The download area holds pattern 600, and a request succeeds if that is at least the number
  // asked for: 599 and 600 succeed, 601 fails, although the task brings nothing new for any of
  // them.
  ASSERT_EQ(0, EN_updatePattern(10, "599", nullptr, nullptr, nowhere, "T-599"));
  ASSERT_EQ(0, EN_updatePattern(10, "600", nullptr, nullptr, nowhere, "T-600"));
  ASSERT_EQ(0, EN_updatePattern(10, "601", nullptr, nullptr, nowhere, "T-601"));
  // No number to hold: only a pattern the task brought counts.
  ASSERT_EQ(0, EN_updatePattern(10, "", nullptr, nullptr, nowhere, "T-none"));
  EngineInfo current[] = {{0x20000, "6.600"}}, newer[] = {{0x20000, "6.700"}};
  ASSERT_EQ(0, EN_updateScanEngine(10, 1, current, nowhere, "T-e600"));
  ASSERT_EQ(0, EN_updateScanEngine(10, 1, newer, nowhere, "T-e700"));
  // Six requests with two tracks each make 12. The long limit allows for the update task running
  // once for each of them in turn.
  ASSERT_TRUE(waitTracks(12, 120000)) << tracks().size();
  std::vector<Track> outcomes;
  // Acceptance tracks can fall between the outcomes of earlier requests, so they are left out; the
  // outcomes alone come in the order of the requests.
  for (const Track &t : tracks())
    if (t.status != "CTS_In_Progress_Min") outcomes.push_back(t);
  EXPECT_EQ((std::vector<Track>{
                want("T-599", 1101, 3, 0x04000001, 3, wSuccessResultCode, wPatternUpdatedLogText),
                want("T-600", 1101, 3, 0x04000001, 3, wSuccessResultCode, wPatternUpdatedLogText),
                want("T-601", 1101, 1, 0x04000001, 3, wFailResultCode, wPatternNotUpdatedLogText),
                want("T-none", 1101, 1, 0x04000001, 3, wFailResultCode, wPatternNotUpdatedLogText),
                want("T-e600", 1103, 3, 0x04000001, 1, wSuccessResultCode, wEngineUpdatedLogText),
                want("T-e700", 1103, 1, 0x04000001, 1, wFailResultCode, wEngineNotUpdatedLogText),
            }),
            outcomes);
  // The task is started for every request, even for 599, which the download area could already
  // satisfy.
  EXPECT_EQ(6u, count(server.console(), "Task SIGPULL started")) << server.console();
  EXPECT_FALSE(exists("STOP_Entity.cmd"));
}

}  // namespace
