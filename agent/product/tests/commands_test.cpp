// The product command entries on an attached adapter: plain answers, the
// configuration image in and out, the real-time scan commands through the
// command queue against a serving domsim with the real scan tasks, and the
// update requests through the update handler.
#include "agent_fixture.h"
#include "entconfig.h"
#include "entscan.h"

using namespace agentfx;

namespace {

// The tests call the product entries on an attached adapter and compare the tracks that reach the
// server with the expected list, in order. An entry's return value tells only part of the result:
// an unsupported command returns 0 and a queued one returns before its work is done, so the
// outcome is read from the tracks. These arrive later from other threads, which is why
// waitTracks() comes before each comparison. Attached starts the log sender for every test, while
// the command queue is started only by the tests that need it.
const char kStart[] = "EN_CMD_START_REALTIME_SCAN_REQUEST";

// Attached, with the log sender running; the workers the test starts are
// ended (and the stop file removed) when it ends.
class Attached : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function only. Without this check
    // the attach would run on a half-made fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, EN_processAttach());
    ASSERT_EQ(0, initLogSender());
    sender = true;
  }
  // This runs even if SetUp failed, so each worker is ended only if its flag says it started. The
  // sender was started first and ends last, so it is still there while the queue and update
  // workers finish. The base fixture is taken down after all of them.
  void TearDown() override {
    DoStopEntity();
    if (queue) destroyMessageQueue();
    if (updates) terminateUpdateHandler();
    if (sender) terminateLogSender();
    Agent::TearDown();
  }
  // A failed ASSERT leaves only this helper, with queue still false, so TearDown does not destroy
  // a queue that was never made.
  void startQueue() {
    ASSERT_EQ(0, initMessageQueue());
    queue = true;
  }
  void startUpdates() {
    ASSERT_EQ(0, initUpdateHandler());
    updates = true;
  }
  std::string kvconf() const { return dir.file("kvconf.nsf"); }
  // Each flag is set only after its init call returned 0. A test that ends a worker itself must
  // reset the flag, or TearDown would end it a second time.
  bool queue = false, updates = false, sender = false;
};

// EN_setData_Request has no parameter for the tracking ID, so the ID travels in this XML. It is
// inserted without escaping and must not contain quotes, ampersands or angle brackets.
std::string xmlWithId(const std::string &id) {
  return "<?xml version=\"1.0\"?><Document><MSG Type=\"EN_CMD_SET_DATA_REQUEST\" ID=\"1\">"
         "<P Name=\"ELF_TrackingID\" Value=\"" + id + "\"/></MSG></Document>";
}

TEST_F(Attached, PlainEntriesAnswerFromTheProductRecord) {
  int type = 0;
  EXPECT_EQ(0, EN_getProductName(&type));
  EXPECT_EQ(2, type);
  // The buffer is filled beforehand so that a missing terminator shows: the text would then read
  // "2.1xxxx" and not "2.1".
  char menu[8] = "xxxxxxx";
  EXPECT_EQ(0, EN_getCurrentMenuVersion(menu));
  EXPECT_STREQ("2.1", menu);
  // serial starts with text in it, so the empty string expected below proves that the call wrote
  // to it.
  char version[256], serial[256] = "junk", setup[256];
  int language = 0;
  // Reset, or the 2 from EN_getProductName would satisfy the next check even if EN_getStatusInfo
  // left the type alone.
  type = 0;
  EXPECT_EQ(0, EN_getStatusInfo(&type, version, &language, serial, setup));
  EXPECT_EQ(2, type);
  EXPECT_STREQ("2.6 SP1", version);
  EXPECT_EQ(0x656E0348, language);
  EXPECT_STREQ("", serial);
  // Only the length is checked, as the time itself varies: 10 characters of date, a space and 8 of
  // time make 19.
  EXPECT_EQ(19u, strlen(setup)) << setup;  // "YYYY-MM-DD hh:mm:ss"
  char url[2048] = "junk", id[64] = "junk", password[64] = "junk";
  EXPECT_EQ(0, EN_getConfigURL(url, id, password));
  ProductInfo record;
  ProductInfoRead(&record);
  EXPECT_EQ(K(record.consoleURL), url);
  EXPECT_EQ(0u, std::string(url).find("http://")) << url;
  EXPECT_STREQ("", id);
  EXPECT_STREQ("", password);
  EXPECT_EQ(0, EN_isCommandSupported(1005));
  EXPECT_EQ(-1, EN_dealPrivateCommandMessage(nullptr));
  EXPECT_EQ(0, EN_handleGenericCommand("<Document/>"));
  EXPECT_EQ(1, EN_unRegisterProduct());
  EXPECT_EQ(1, EN_initialProduct());
  EXPECT_EQ(-3, EN_stopProduct(-3));
  EXPECT_EQ(1, EN_entityStatuChanged());

  // Real-time scanning counts as on while a task runs with its switch on.
  ProductInfo info;
  ProductInfoRead(&info);
  // Mail is switched on but stopped, replication runs but is switched off. One switch and one task
  // are on, yet they belong to different scans, so the answer is -1 until the mail task runs as
  // well.
  info.mailScanEnabled = 1;
  info.mailTaskRunning = 0;
  info.replicationScanEnabled = 0;
  info.replicationTaskRunning = 1;
  ProductInfoPublish(&info);
  EXPECT_EQ(-1, EN_getProductServiceStatus());
  info.mailTaskRunning = 1;
  ProductInfoPublish(&info);
  EXPECT_EQ(0, EN_getProductServiceStatus());

  // Commands the product does not support.
  EXPECT_EQ(0, EN_upgradeProduct(10, "3.0", "http://x/", "T-1105"));
  EXPECT_EQ(0, EN_startScanNow(10, "srv", "T-1001"));
  EXPECT_EQ(0, EN_stopScanNow(10, "srv", "T-1003"));
  ConfInfo pair = {"a", "b"};
  EXPECT_EQ(0, EN_setScanNowConfPair(10, 1, &pair, "T-1011"));
  EXPECT_EQ(0, EN_setRealTimeConfPair(10, 1, &pair, "T-1013"));
  // All five calls returned 0 although nothing was carried out. The refusal shows only in the
  // tracks, one for each call.
  ASSERT_TRUE(waitTracks(5));
  std::vector<Track> expected;
  // The commands stand in the order of the calls above, and each ID is built from its number: 1105
  // gives "T-1105", the ID passed to EN_upgradeProduct.
  for (int command : {1105, 1001, 1003, 1011, 1013})
    expected.push_back(want("T-" + std::to_string(command), command, 2, 0, 10, nullptr, nullptr));
  EXPECT_EQ(expected, tracks());
}

TEST_F(Attached, TheConfigurationImageGoesOutAndComesBack) {
  // reply starts as a non-null dummy, so finding it null afterwards proves that the entry cleared
  // it.
  unsigned int length = 0;
  char *blob = nullptr, *reply = reinterpret_cast<char *>(1);
  ASSERT_EQ(0, EN_getData_Request("data", &length, &reply, &blob));
  EXPECT_EQ(nullptr, reply);
  ASSERT_NE(nullptr, blob);
  ASSERT_EQ(static_cast<unsigned>(EN_IMAGE_EMPTY), length);
  // The first byte carries the image version. The foreign image below differs from the accepted
  // one only here, with 0x72 for 0x71.
  EXPECT_EQ(0x71, static_cast<unsigned char>(blob[0]));
  EXPECT_NE(std::string::npos, debugLog().find(std::to_string(length) + " bytes of configuration settings has been read"));

  // One action changed: ActionOnVirus of the mail task to "D" (2).
  std::vector<char> image(blob, blob + length);
  // The entry allocated the image, so it goes back through EN_freeBuf and not free or delete. The
  // copy made above is what the test changes and sends.
  EN_freeBuf(blob);
  const size_t kAction = 12309;
  // The old value is checked before it is overwritten. If the image layout moved, the test would
  // stop here and not change some other setting.
  ASSERT_EQ(4, image[kAction]);
  image[kAction] = 2;
  EXPECT_EQ(0, EN_setData_Request("data", length, xmlWithId("T-good").c_str(), image.data()));
  auto actions = rt::texts(kvconf(), "Form='MailConfiguration'", "ActionOnVirus");
  ASSERT_EQ(1u, actions.size());
  EXPECT_EQ("D", actions[0]);

  // A foreign version, no image, a short image: refused, nothing written.
  TIMEDATE before = modified(kvconf(), "MailConfiguration");
  std::vector<char> foreign = image;
  foreign[0] = 0x72;
  EXPECT_EQ(EN_ERR_IMAGE_VERSION, EN_setData_Request("data", length, xmlWithId("T-foreign").c_str(), foreign.data()));
  EXPECT_EQ(EN_ERR_IMAGE_MALFORMED, EN_setData_Request("data", length, xmlWithId("T-null").c_str(), nullptr));
  // The buffer still holds the whole image; only the stated length is short, and that alone has it
  // refused.
  EXPECT_EQ(EN_ERR_IMAGE_MALFORMED, EN_setData_Request("data", 100, xmlWithId("T-short").c_str(), image.data()));
  TIMEDATE after = modified(kvconf(), "MailConfiguration");
  EXPECT_EQ(0, memcmp(&before, &after, sizeof before));
  // Each write request leaves one track, refused or not, while the read at the start leaves none.
  ASSERT_TRUE(waitTracks(4));
  EXPECT_EQ((std::vector<Track>{
                want("T-good", 2107, 3, 0x04000010, 10, wSuccessResultCode, wConfigCopiedLogText),
                want("T-foreign", 2107, 1, 0x04000010, 10, wFailResultCode, wUnsupportedVersionLogText),
                want("T-null", 2107, 1, 0x04000010, 10, wFailResultCode, wConfigNotCopiedLogText),
                want("T-short", 2107, 1, 0x04000010, 10, wFailResultCode, wConfigNotCopiedLogText),
            }),
            tracks());
}

// What the server learns when the configuration documents fail underneath:
// no image read in part, and no write reported as copied.
TEST_F(Attached, AConfigurationNotReadOrNotWrittenWholeIsReportedFailed) {
  // A filter document makes the image longer than EN_IMAGE_EMPTY. Without it the image would hold
  // no rule set, and the write below would have no document to create.
  notesdocs::makeNote(kvconf(), {{"Form", "Filter"}, {"DocID", "R1"}});
  unsigned int length = 0;
  char *blob = nullptr, *reply = nullptr;
  ASSERT_EQ(0, EN_getData_Request("data", &length, &reply, &blob));
  ASSERT_NE(nullptr, blob);
  std::vector<char> image(blob, blob + length);
  EN_freeBuf(blob);
  ASSERT_GT(length, static_cast<unsigned>(EN_IMAGE_EMPTY));

  const auto mail = rt::search(kvconf(), "Form='MailConfiguration'");
  ASSERT_EQ(1u, mail.size());
  // The fault carries the note ID of the mail document, so the read fails at that document with
  // status 0x0226.
  const std::string fault = "open:1:0x0226:" + std::to_string(mail[0]);
  setenv("NOTESSIM_FAIL_NOTE", fault.c_str(), 1);
  // Both outputs get values that a failed call must replace: length goes from 7 to 0 and blob from
  // the dummy to null.
  length = 7;
  blob = reinterpret_cast<char *>(1);
  const int got = EN_getData_Request("data", &length, &reply, &blob);
  // The fault is lifted before the result is checked, so that it cannot disturb the calls that
  // follow.
  unsetenv("NOTESSIM_FAIL_NOTE");
  // A Notes status is returned added to EN_NOTES_FAILURE, so the caller can still tell which error
  // it was.
  EXPECT_EQ(static_cast<int>(EN_NOTES_FAILURE + 0x0226), got);
  EXPECT_EQ(nullptr, blob);
  EXPECT_EQ(0u, length);
  // Freed only if the call returned a real buffer. The dummy address 1 was never allocated and
  // must not reach EN_freeBuf.
  if (blob && blob != reinterpret_cast<char *>(1)) EN_freeBuf(blob);
  EXPECT_NE(std::string::npos, debugLog().find("Failed to read configuration settings"));

  // The rule set's document cannot be created: the old one is gone, so the
  // configuration was not copied.
  setenv("NOTESSIM_FAIL_NOTE", "create:1:0x0226:0:kvconf.nsf", 1);
  const int put = EN_setData_Request("data", static_cast<unsigned>(image.size()), xmlWithId("T-lost").c_str(),
                                     image.data());
  unsetenv("NOTESSIM_FAIL_NOTE");
  EXPECT_EQ(static_cast<int>(EN_NOTES_FAILURE + 0x0226), put);
  // One track is all there is: the failed read reports through its return value and the log, and
  // only the write sends a track.
  ASSERT_TRUE(waitTracks(1));
  EXPECT_EQ((std::vector<Track>{want("T-lost", 2107, 1, 0x04000010, 10, wFailResultCode, wConfigNotCopiedLogText)}),
            tracks());
  EXPECT_NE(std::string::npos, debugLog().find("Failed to write configuration settings"));
}

// 0 means an empty queue or one that cannot be opened. A test that has to tell these apart opens
// the queue itself.
WORD configMessages() {
  MQHANDLE q = 0;
  if (MQOpen(EN_QUEUE_CONFIG_UPDATE, 0, &q) != NOERROR) return 0;
  WORD n = MQGetCount(q);
  MQClose(q, 0);
  return n;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search moves on by one character, not by the length of what, so overlapping matches count
  // too: "aa" is found twice in "aaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST_F(Attached, StartAndStopRealtimeScanThroughTheConsoleAndTheScanTasks) {
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  EN_setCommandWaitsForTest(4000, 0);
  startQueue();
  // Scanning off, both tasks stopped.
  ASSERT_EQ(0, DisableScan(EN_TASK_MAIL));
  ASSERT_EQ(0, DisableScan(EN_TASK_REPLICATION));
  ASSERT_EQ(0, GetKIVOInfo(EN_INFO_SWITCHES));
  // The console's "already running" answer counts as success.
  std::string ini = rt::readFile(dir.file("notes.ini"));
  rt::writeFile(dir.file("notes.ini"), ini + "DomsimConsoleStatus=2483\n");

  // The ID is cut to 63 characters on its way through the queue. The acceptance track still
  // carries all 70, and the tracks of the steps that follow carry 63.
  const std::string longId(70, 'L'), id(63, 'L');
  ASSERT_EQ(0, EN_startRealtimeScan(10, longId.c_str()));
  // One track for the acceptance, two for each scan (enabled, then started) and one for the whole
  // command make six. Replication is dealt with before mail.
  ASSERT_TRUE(waitTracks(6, 60000)) << tracks().size();
  EXPECT_EQ((std::vector<Track>{
                want(longId, 1005, 4, 0x0400000E, 9, wInProgressResultCode, wEnableRealtimeScanCmdAcceptedLogText),
                want(id, 1005, 4, 0x0400000E, 9, wSuccessResultCode, wReplGuardEnabledLogText),
                want(id, 1005, 4, 0x0400000C, 9, wSuccessResultCode, wReplGuardStartedLogText),
                want(id, 1005, 4, 0x0400000E, 9, wSuccessResultCode, wMailScanEnabledLogText),
                want(id, 1005, 4, 0x0400000C, 9, wSuccessResultCode, wMailScanStartedLogText),
                want(id, 1005, 3, 0x0400000E, 9, wSuccessResultCode, wRealtimeScanEnabledLogText),
            }),
            tracks());
  EXPECT_TRUE(IsTaskRunning(EN_TASK_MAIL));
  EXPECT_TRUE(IsTaskRunning(EN_TASK_REPLICATION));
  std::string console = server.console();
  EXPECT_EQ(1u, count(console, "Task REPLGUARD started")) << console;
  EXPECT_EQ(1u, count(console, "Task VXMSCAN started")) << console;
  EXPECT_LT(console.find("Task REPLGUARD started"), console.find("Task VXMSCAN started"));
  EXPECT_EQ(0, configMessages()) << "freshly started tasks read their configuration themselves";
  auto flags = rt::texts(kvconf(), "Form='MailConfiguration' | Form='ReplicationConfiguration'", "ScanEnable");
  EXPECT_EQ((std::vector<std::string>{"1", "1"}), flags);
  // The console answer is taken out again so that it affects only the first start.
  rt::writeFile(dir.file("notes.ini"), ini);

  // Both running and enabled: nothing enabled or started, one message.
  ASSERT_EQ(0, GetKIVOInfo(EN_INFO_SWITCHES));
  // Only the recorded tracks are emptied. The console text goes on growing, so the count of 1
  // below means that no second task was started.
  rec::clear();
  ASSERT_EQ(0, EN_startRealtimeScan(10, "T-again"));
  ASSERT_TRUE(waitTracks(2, 30000));
  EXPECT_EQ((std::vector<Track>{
                want("T-again", 1005, 4, 0x0400000E, 9, wInProgressResultCode, wEnableRealtimeScanCmdAcceptedLogText),
                want("T-again", 1005, 3, 0x0400000E, 9, wSuccessResultCode, wRealtimeScanEnabledLogText),
            }),
            tracks());
  // Tasks that already run do not read their configuration by themselves, so here a message is
  // posted, unlike after the first start.
  EXPECT_EQ(1, configMessages());
  EXPECT_EQ(1u, count(server.console(), "Task VXMSCAN started"));

  // Stop: the switches go off, the running tasks are told, nothing loaded.
  rec::clear();
  ASSERT_EQ(0, EN_stopRealtimeScan(10, "T-stop"));
  // Four tracks and not six: both scans are reported as disabled, but no task is reported as
  // stopped, since the tasks go on running.
  ASSERT_TRUE(waitTracks(4, 30000));
  EXPECT_EQ((std::vector<Track>{
                want("T-stop", 1007, 4, 0x0400000F, 9, wInProgressResultCode, wDisableRealtimeScanCmdAcceptedLogText),
                want("T-stop", 1007, 4, 0x0400000F, 9, wSuccessResultCode, wReplGuardDisabledLogText),
                want("T-stop", 1007, 4, 0x0400000F, 9, wSuccessResultCode, wMailScanDisabledLogText),
                want("T-stop", 1007, 3, 0x0400000F, 9, wSuccessResultCode, wRealtimeScanDisabledLogText),
            }),
            tracks());
  flags = rt::texts(kvconf(), "Form='MailConfiguration' | Form='ReplicationConfiguration'", "ScanEnable");
  EXPECT_EQ((std::vector<std::string>{"0", "0"}), flags);
  EXPECT_EQ(1, configMessages()) << "the earlier message was replaced";
  // The two starts are those of the first command; neither the repeated start nor the stop added
  // one.
  EXPECT_EQ(2u, count(server.console(), " started (process"));
  EXPECT_FALSE(exists("STOP_Entity.cmd"));
}

TEST_F(Attached, StopWithNoTaskRunningTellsNobodyAndLoadsNothing) {
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  startQueue();
  ASSERT_EQ(0, EN_stopRealtimeScan(10, "T-stop"));
  // The number of tracks is the same as with running tasks, so the tracks cannot show the
  // difference. The console and the queue are checked for that.
  ASSERT_TRUE(waitTracks(4, 30000));
  EXPECT_EQ(want("T-stop", 1007, 3, 0x0400000F, 9, wSuccessResultCode, wRealtimeScanDisabledLogText), tracks().back());
  EXPECT_EQ(0u, count(server.console(), " started (process"));
  MQHANDLE q = 0;
  // Opened directly, because configMessages() would return 0 for an empty queue as well.
  EXPECT_NE(NOERROR, MQOpen(EN_QUEUE_CONFIG_UPDATE, 0, &q)) << "no task, no queue, nothing posted";
}

TEST_F(Attached, AFailedReplicationSwitchLeavesMailScanningAloneAndStopsTheAgent) {
  startQueue();
  // With its document gone, the replication switch cannot be set. It is the first step of the
  // command, so the mail document must keep its modification time.
  editDoc(kvconf(), "ReplicationConfiguration", {}, true);
  TIMEDATE before = modified(kvconf(), "MailConfiguration");
  ASSERT_EQ(0, EN_startRealtimeScan(10, "T-fail"));
  // Acceptance, the failed step and the failed command make three. No track for mail scanning
  // follows, as the command ends at the first failure.
  ASSERT_TRUE(waitTracks(3));
  EXPECT_EQ((std::vector<Track>{
                want("T-fail", 1005, 4, 0x0400000E, 9, wInProgressResultCode, wEnableRealtimeScanCmdAcceptedLogText),
                want("T-fail", 1005, 1, 0x0400000E, 9, wFailResultCode, wFailedToEnableReplGuardLogText),
                want("T-fail", 1005, 1, 0x0400000E, 9, wFailResultCode, wFailedToEnableRealtimeScanLogText),
            }),
            tracks());
  TIMEDATE after = modified(kvconf(), "MailConfiguration");
  EXPECT_EQ(0, memcmp(&before, &after, sizeof before));
  // 0x70010002 ends the worker and asks the agent to stop.
  ASSERT_TRUE(rt::waitFor([&] { return exists("STOP_Entity.cmd"); }, 5000));
  EXPECT_NE(std::string::npos, debugLog().find(std::string("Failed to process command: ") + kStart));
  destroyMessageQueue();
  // The queue was destroyed here, so the flag is cleared to keep TearDown from destroying it
  // again.
  queue = false;
}

}  // namespace
