// Log records, the log queue and its sender, the virus log parser over
// kvvlog.nsf documents (written here with the tasks' item types, and by the
// real vxmscan), and the environment monitor. The entity services' log
// operations are the recording ones of recording_sender.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../../scan/tasks/tests/rt_util.h"
#include "entinfo.h"
#include "entlog.h"
#include "entconf.h"
#include "entlogger.h"
#include "entsettings.h"
#include "keywords.h"
#include "recording_sender.h"

// The parser's way to end a sender it started when its own start fails.
void stopLogSenderOnItsOwn();

namespace {

// The same name goes into the product record and into the server item of each document written
// here, so the two sides agree as long as both take it from this constant.
const char kServer[] = "CN=mail1/O=Kivo";

// A keyword as the document carries it (no keyword: an empty value).
std::string K(const wchar_t *w) { return w ? std::string(w, w + wcslen(w)) : ""; }
// These are compared with the type of a recorded document, which tells the four kinds of log
// request apart in the tests.
const char kEvent[] = "SC_LOG_EVENT_REQUEST", kVirus[] = "SC_LOG_VIRUS_REQUEST",
           kSecurity[] = "SC_LOG_SECURITY_REQUEST", kStatus[] = "SC_LOG_STATUS_REQUEST",
           kTracking[] = "SC_LOG_EVENT_TRACKING_ID_REQUEST";

// Cuts the name at its first dot: "mail1.example" gives "mail1", and a name without a dot stays
// whole because find returns npos. gethostname gets one byte less than the zeroed buffer, so the
// text is terminated even when it is cut short. Callers compare only this prefix with
// CLF_ComputerName, so a short or a full name in the log passes.
std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

// Returns as soon as at least n records are out, so it says nothing about surplus ones. Tests that
// need an exact count pause a little afterwards and then check the size.
bool waitSent(size_t n, int ms = 5000) {
  return rt::waitFor([&] { return rec::sent().size() >= n; }, ms);
}

// A scratch directory as the working directory (the stop request is a file
// there), the debug log in it, the message texts loaded, a product record.
class Logs : public ::testing::Test {
 protected:
  // The order matters: the working directory is changed before anything can write a stop request,
  // the package file and its environment variable are in place before the string table is loaded,
  // and Entity.cfg is written before it is opened. The recorder is cleared last, so that each test
  // counts its own records from zero.
  void SetUp() override {
    char tmpl[] = "logsXXXXXX";
    std::string t = (std::filesystem::temp_directory_path() / tmpl).string();
    // mkdtemp replaces the X characters in the string itself, so t holds the real directory name
    // only after this call.
    ASSERT_NE(nullptr, mkdtemp(&t[0]));
    scratch = t;
    ASSERT_EQ(0, chdir(scratch.c_str()));
    EN_Logger_setLogPath((scratch + "/debug.log").c_str());
    EN_Logger_setLogLevel(0);
    rt::writeFile(scratch + "/plagentpkg", "plagentdir=" + rt::binDir() + "\n");
    setenv("KIVO_PLAGENTPKG", (scratch + "/plagentpkg").c_str(), 1);
    ASSERT_EQ(0, loadStringTable());
    rt::writeFile(scratch + "/Entity.cfg", "ENTITY_guid=G-1\nENTITY_version=3.0\nENTITY_build=1\n");
    ASSERT_EQ(0, EN_openConfigFile((scratch + "/Entity.cfg").c_str()));
    publish();
    rec::clear();
  }
  // The process must leave the scratch directory before it is removed. If the change to "/" fails,
  // the directory is kept. The error code overload keeps remove_all from throwing during the
  // teardown.
  void TearDown() override {
    destroyStringTable();
    EN_closeConfigFile();
    if (chdir("/") != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  // Reads the current record, changes some fields and publishes the whole again, so fields not
  // named here keep their values. Without an argument the data directory stays as it was. The
  // versions set here come back in the expectations: pattern "600", engine "6.510" and engine type
  // 0x20000.
  void publish(const std::string &data = "") {
    ProductInfo info;
    ProductInfoRead(&info);
    snprintf(info.serverName, sizeof info.serverName, "%s", kServer);
    if (!data.empty()) snprintf(info.dataDirectory, sizeof info.dataDirectory, "%s", data.c_str());
    wcscpy(info.productVersion, L"2.6");
    wcscpy(info.engineVersionText, L"6.510");
    wcscpy(info.patternVersion, L"600");
    info.engineType = 0x20000;
    ProductInfoPublish(&info);
  }
  std::string debugLog() const { return rt::readFile(scratch + "/debug.log"); }
  std::string scratch;
};

TEST_F(Logs, RecordsAreRefusedOutsideTheQueueAndKeepNullTexts) {
  // No queue yet: refused with a code, the record freed by its producer.
  EXPECT_EQ(EN_ERR_LOG_CLOSED, sendEventLog(0x0400000C, 0, 1, nullptr, 0, L"early"));
  ASSERT_EQ(0, initLogSender());
  // Here the queue is open and the kind itself is refused, which gives another code than a closed
  // queue. The size check further down shows that nothing of it was queued.
  EXPECT_EQ(EN_ERR_LOG_KIND,
            putLogInQueue(6, 2, L"host", L"2.6", 8, 1, L"now", 0, 0, 1, 2, nullptr, 0, 5, L"never"));
  // The second argument comes out as the component code 3, the null text as an empty
  // CLF_ReasonCode and the 2 as the reason code's source. Those two codes go through the string
  // table before they are sent.
  EXPECT_EQ(0, sendEventLog(0x0400000C, 3, 1, nullptr, 2, L"first"));
  ASSERT_TRUE(waitSent(1));
  rec::Doc d = rec::sent()[0];
  EXPECT_EQ(kEvent, d.type);
  EXPECT_EQ("", d.at("CLF_ReasonCode")) << d.xml;  // a null text stays null
  // The type is printed with eight hexadecimal digits in lower case, so 0x0400000C is expected as
  // "0x0400000c".
  EXPECT_EQ("0x0400000c", d.at("ELF_EventType"));
  EXPECT_EQ(K(wgetIDString_ComponentCode(3)), d.at("CLF_ComponentCode"));
  EXPECT_EQ(K(wgetIDString_ComponentCode(2)), d.at("CLF_ReasonCodeSource"));
  EXPECT_EQ("first", d.at("ELF_ErrorDescription"));
  EXPECT_EQ("CTS_Success", d.at("ELF_CommandStatusCode"));
  EXPECT_EQ("2.6", d.at("CLF_ProductVersion"));
  EXPECT_EQ(hostName(), d.at("CLF_ComputerName").substr(0, hostName().size()));
  EXPECT_EQ(1u, rec::sent().size());  // kind 6 queued nothing

  // The stop request comes before terminateLogSender here, as in most tests of this fixture; the
  // sender ends on that request.
  DoStopEntity();
  terminateLogSender();
  // After the queue is gone: refused again, nothing leaks.
  EXPECT_EQ(EN_ERR_LOG_CLOSED, sendEventLog(0x0400000D, 0, 1, nullptr, 0, L"late"));
  EXPECT_EQ(EN_ERR_LOG_CLOSED, sendStatusLog());
}

TEST_F(Logs, TrackingLogsTakeTheirIdentifierAndStatus) {
  ASSERT_EQ(0, initLogSender());
  // Eighty characters, to show that an identifier taken from the message arrives without being
  // cut.
  const std::string longId(80, '7');
  auto xml = [](const std::string &id) {
    return "<?xml version=\"1.0\"?><Document><MSG Type=\"EN_CMD_START_REALTIME_SCAN_REQUEST\" ID=\"1\">"
           "<P Name=\"ELF_TrackingID\" Value=\"" +
           id + "\"/></MSG></Document>";
  };
  // With neither an identifier nor a message to take one from, the call fails and queues nothing.
  // The exact count of 7 below would show it otherwise.
  EXPECT_EQ(-1, sendTrackingLog(nullptr, 1005, 3, 1, 9, nullptr, 10, L"d", nullptr));
  // Each status selects a severity and a status keyword: 1 gives severity 3 and CTS_Failure, 2 to
  // 5 give severity 1 with a keyword each. Status 7 is outside the known ones and gives severity 0
  // and an empty keyword, yet the record is still sent.
  struct Case {
    int status, severity;
    const char *cts;
  } cases[] = {{1, 3, "CTS_Failure"},         {2, 1, "CTS_Not_Supported"}, {3, 1, "CTS_Success"},
               {4, 1, "CTS_In_Progress_Min"}, {5, 1, "CTS_Skip"},          {7, 0, nullptr}};
  // Both sources are given here, and the argument wins: "T-given" is expected, not the "other"
  // inside the message. The message still supplies ELF_OriginalMessage from its Type attribute.
  for (const Case &c : cases) EXPECT_EQ(0, sendTrackingLog("T-given", 1005, c.status, 1, 9, nullptr, 10, L"d", xml("other").c_str()));
  // A null identifier makes the call read ELF_TrackingID from the message. With the six cases
  // above this is the seventh record, at index 6.
  ASSERT_EQ(0, sendTrackingLog(nullptr, 1005, 3, 1, 9, nullptr, 10, L"d", xml(longId).c_str()));
  ASSERT_TRUE(waitSent(7));
  auto docs = rec::sent();
  ASSERT_EQ(7u, docs.size());
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(cases[i].status);
    EXPECT_EQ(kTracking, docs[i].type);
    EXPECT_EQ("T-given", docs[i].at("ELF_TrackingID"));
    EXPECT_EQ(K(wgetIDString_SeverityCode(cases[i].severity)), docs[i].at("CLF_SeverityCode"));
    EXPECT_EQ(cases[i].cts ? cases[i].cts : "", docs[i].at("ELF_CommandStatusCode")) << docs[i].xml;
    EXPECT_EQ("EN_CMD_START_REALTIME_SCAN_REQUEST", docs[i].at("ELF_OriginalMessage"));
  }
  EXPECT_EQ(longId, docs[6].at("ELF_TrackingID"));
  DoStopEntity();
  terminateLogSender();
}

TEST_F(Logs, OffHoursHoldTheHeadRecordAndKeepTheOrder) {
  // The script is set before the sender starts, so the first three attempts are sure to meet it.
  // Attempts after the script's end succeed.
  rec::script({EN_LOG_OFFHOURS, EN_LOG_OFFHOURS, EN_LOG_OFFHOURS});
  ASSERT_EQ(0, initLogSender());
  ASSERT_EQ(0, sendEventLog(1, 0, 1, nullptr, 0, L"A"));
  ASSERT_EQ(0, sendEventLog(1, 0, 1, nullptr, 0, L"B"));
  // Three refusals cost about three seconds before A gets through, hence a longer limit than the
  // default.
  ASSERT_TRUE(waitSent(2, 8000)) << debugLog();
  auto docs = rec::sent();
  EXPECT_EQ("A", docs[0].at("ELF_ErrorDescription"));
  EXPECT_EQ("B", docs[1].at("ELF_ErrorDescription"));
  std::vector<rec::Attempt> attempts = rec::attempts();
  // Three refused attempts for A, a fourth that delivers it and one for B make five. B is not
  // tried while A is held, which is what keeps the order.
  ASSERT_EQ(5u, attempts.size());
  for (int i = 0; i < 4; i++) EXPECT_EQ("A", attempts[i].description);
  EXPECT_EQ("B", attempts[4].description);
  // Four attempts for A leave three gaps to measure. The step to B is left out, because no wait is
  // due after a success.
  for (int i = 1; i < 4; i++) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i].when - attempts[i - 1].when).count();
    EXPECT_GE(gap, 900);
    EXPECT_LE(gap, 2500);  // a second, with room for a loaded machine
  }
  // Off hours count as a delay and not as a failure, so they must not lead to a stop request.
  EXPECT_FALSE(ShouldStopEntity());
  DoStopEntity();
  terminateLogSender();
}

TEST_F(Logs, StopEndsTheSenderWhileItRetries) {
  // At one attempt a second, a hundred refusals would outlast the test by far, so only the stop
  // request can end the sender in time.
  rec::script(std::vector<int>(100, EN_LOG_OFFHOURS));
  ASSERT_EQ(0, initLogSender());
  ASSERT_EQ(0, sendEventLog(1, 0, 1, nullptr, 0, L"held"));
  // Long enough for the first attempt and at least one retry, so that the stop meets a sender that
  // is already holding a record.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  DoStopEntity();
  auto t0 = std::chrono::steady_clock::now();
  terminateLogSender();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The limit allows for the one second pause between attempts to run out, but not for the rest of
  // the script. The held record is given up and not sent at the end.
  EXPECT_LE(took, 2500);
  EXPECT_TRUE(rec::sent().empty());
}

TEST_F(Logs, ARecordWithoutALogHandleIsDropped) {
  ASSERT_EQ(0, initLogSender());
  // The kind is valid, so putLogInQueue accepts the record and returns 0. The number 99999 has no
  // log handle, and that is found only when the sender takes the record from the queue.
  ASSERT_EQ(0, putLogInQueue(EN_LOG_EVENT, 99999, L"h", L"v", 8, 1, L"t", 0, 0, 1, 0,
                             static_cast<const wchar_t *>(nullptr), 0, 5, L"nobody takes this",
                             static_cast<const wchar_t *>(nullptr)));
  // The second record shows that the queue moves on behind the dropped one, and that the drop does
  // not stop the entity.
  ASSERT_EQ(0, sendEventLog(1, 0, 1, nullptr, 0, L"after"));
  ASSERT_TRUE(waitSent(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto docs = rec::sent();
  ASSERT_EQ(1u, docs.size());
  EXPECT_EQ("after", docs[0].at("ELF_ErrorDescription"));
  EXPECT_FALSE(ShouldStopEntity()) << debugLog();
  DoStopEntity();
  terminateLogSender();
}

TEST_F(Logs, AnotherSendFailureStopsTheEntity) {
  // A result that is neither success nor EN_LOG_OFFHOURS is final: the sender does not retry but
  // asks the whole entity to stop.
  rec::script({-5});
  ASSERT_EQ(0, initLogSender());
  ASSERT_EQ(0, sendEventLog(1, 0, 1, nullptr, 0, L"refused"));
  ASSERT_TRUE(rt::waitFor([] { return ShouldStopEntity() != 0; }, 3000)) << debugLog();
  // No DoStopEntity is needed before this, because the sender has already made the request itself.
  terminateLogSender();
  EXPECT_NE(std::string::npos, debugLog().find("Failed to send log"));
  // The request is a file in the working directory, which SetUp made the scratch directory, so it
  // can be looked up there.
  EXPECT_TRUE(std::filesystem::exists(scratch + "/STOP_Entity.cmd"));
}

TEST_F(Logs, ASenderEndsOnItsOwnStopRequestWithoutStoppingTheEntity) {
  ASSERT_EQ(0, initLogSender());
  ASSERT_EQ(0, sendEventLog(1, 0, 1, nullptr, 0, L"sent before"));
  ASSERT_TRUE(waitSent(1));
  // Ends only the sender's thread. The checks below look at both signs of an entity stop, the flag
  // and the file, and neither may appear. terminateLogSender still has to be called to finish the
  // sender before a new start.
  stopLogSenderOnItsOwn();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, terminateLogSender());
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
            2500);
  EXPECT_FALSE(ShouldStopEntity());
  EXPECT_FALSE(std::filesystem::exists(scratch + "/STOP_Entity.cmd"));
  // And it can be started again.
  ASSERT_EQ(0, initLogSender());
  ASSERT_EQ(0, sendEventLog(1, 0, 1, nullptr, 0, L"sent after"));
  // The recorder was not cleared, so the record from the first run counts too: one before the
  // restart and one after it make two.
  ASSERT_TRUE(waitSent(2));
  stopLogSenderOnItsOwn();
  terminateLogSender();
}

TEST_F(Logs, StatusLogCarriesTheRecordAndTheExtraGroups) {
  ProductInfo info;
  ProductInfoRead(&info);
  wcscpy(info.patternLastUpdate, L"2026-12-01 10:00:00");
  wcscpy(info.serialNumber, L"SN-1");
  wcscpy(info.setupTime, L"2026-01-02 03:04:05");
  wcscpy(info.spamBodyVersion, L"VX_AntiSpam.7");
  wcscpy(info.internalPatternVersion, L"160000");
  info.buildNumber = -1;
  info.spamBodyNumber = -1;
  // info is only a local copy. sendStatusLog works from the published record, so a change here has
  // no effect until it is published.
  ProductInfoPublish(&info);
  ASSERT_EQ(0, initLogSender());
  ASSERT_EQ(0, sendStatusLog());
  ASSERT_TRUE(waitSent(1));
  rec::Doc d = rec::sent()[0];
  EXPECT_EQ(kStatus, d.type);
  EXPECT_EQ("600", d.at("SLF_PatternNumber"));
  EXPECT_EQ("2026-12-01 10:00:00", d.at("SLF_PatternLastUpdateTime"));
  EXPECT_FALSE(d.has("SLF_OSCountryCode")) << d.xml;  // -1: left out
  EXPECT_FALSE(d.has("SLF_ProductBuildNumber"));
  EXPECT_FALSE(d.has("SLF_SPAMRuleNumber"));
  // Items inside a group of the document are looked up with the group's name and a dot in front of
  // their own.
  EXPECT_EQ("true", d.at("RegistrationInfo.EI_UploadProfile"));
  EXPECT_EQ("SN-1", d.at("RegistrationInfo.EI_SerialNumber"));
  ASSERT_NE(nullptr, wgetIDString_EngineType(0x20000));
  EXPECT_NE(std::string::npos, d.xml.find(K(wgetIDString_EngineType(0x20000)))) << d.xml;
  EXPECT_NE(std::string::npos, d.xml.find("6.510"));
  EXPECT_EQ("VX_AntiSpam.7", d.at("SLF_SPAMRuleFilename1"));
  EXPECT_EQ("160000", d.at("SLF_InternalPatternNumber"));
  EXPECT_FALSE(d.has("SLF_SPAMRuleFilename2"));
  // Without the pattern's update time no pattern number goes out.
  rec::clear();
  // Only the time is emptied while patternVersion still holds "600", so the missing number below
  // is due to the time alone.
  info.patternLastUpdate[0] = 0;
  ProductInfoPublish(&info);
  ASSERT_EQ(0, sendStatusLog());
  ASSERT_TRUE(waitSent(1));
  EXPECT_FALSE(rec::sent()[0].has("SLF_PatternNumber"));
  DoStopEntity();
  terminateLogSender();
}

// ---------------------------------------------------------------------------
// The parser over documents written with the tasks' item types.

struct Item {
  std::string name;
  std::vector<std::string> texts;  // one value: a text item; several: a list
  double number;
  bool isNumber;
};
Item text(const std::string &n, const std::string &v) { return {n, {v}, 0, false}; }
// A list with a single value is still written as a plain text item, because addEvent goes by the
// number of values and not by the helper used. An empty list would write no item at all.
Item list(const std::string &n, const std::vector<std::string> &v) { return {n, v, 0, false}; }
Item number(const std::string &n, double v) { return {n, {}, v, true}; }

// Writes one event document into the database, with the form and server name set first and the
// given items after them. The ASSERT macros need a function that returns void, and a failure in
// them leaves this helper only, not the calling test.
void addEvent(const std::string &db, const std::vector<Item> &items) {
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen(db.c_str(), &h));
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
  NSFItemSetText(n, "Form", "Events", 6);
  NSFItemSetText(n, "I_ServerName", kServer, static_cast<WORD>(strlen(kServer)));
  for (const Item &it : items) {
    if (it.isNumber) {
      NSFItemSetNumber(n, it.name.c_str(), &it.number);
    } else if (it.texts.size() == 1) {
      NSFItemSetText(n, it.name.c_str(), it.texts[0].c_str(), static_cast<WORD>(it.texts[0].size()));
    } else {
      // TRUE allows duplicates, so equal values stay separate entries in the list.
      for (auto &v : it.texts)
        NSFItemAppendTextList(n, it.name.c_str(), v.c_str(), static_cast<WORD>(v.size()), TRUE);
    }
  }
  ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
  // The note belongs to the open database, so it is closed first.
  NSFNoteClose(n);
  NSFDbClose(h);
}

class Parser : public Logs {
 protected:
  // The installation is made first, then the base fixture publishes a record without a data
  // directory. The second publish fills in that directory, so it has to come after Logs::SetUp.
  // vlog is the database that the parser and the monitor read.
  void SetUp() override {
    ASSERT_EQ(0, dir.initRc());
    ASSERT_EQ(0, dir.installRc()) << dir.installOut();
    Logs::SetUp();
    publish(dir.path());
    vlog = dir.file("kvvlog.nsf");
  }
  rt::Installed dir;
  std::string vlog;
};

// Builds the items of a usual mail event for an action code. An entry in more replaces the item of
// the same name in its place, and a new name is appended: mailEvent("DD", {text("scanner", "3")})
// still has eleven items, with only the scanner changed.
std::vector<Item> mailEvent(const std::string &code, std::vector<Item> more = {}) {
  // The scanner item has to stay first, since one test removes it with erase(begin()). The day,
  // month and year are numbers and the time is a text; together they are expected as "2026-03-07
  // 10:11:12".
  std::vector<Item> items{text("scanner", "1"),
                          text("I_Actual_Action", code),
                          text("I_Aktion", "Deleted"),
                          text("I_UserName", "CN=Alice Adams/O=Kivo"),
                          text("I_Empfaenger", "Bob Brown/Kivo"),
                          list("I_VirusName", {"Eicar_test_file"}),
                          text("I_Infectfilename", "payload.com"),
                          text("I_Zeit", "10:11:12"),
                          number("I_Tag", 7),
                          number("I_Monat", 3),
                          number("I_Jahr", 2026)};
  for (auto &m : more) {
    bool replaced = false;
    for (auto &i : items)
      if (i.name == m.name) i = m, replaced = true;
    if (!replaced) items.push_back(m);
  }
  return items;
}

// Runs each case as a pass of its own over a single new document, and compares the logs that come
// out. The expected keywords are taken from the string table by their numbers, so the cases state
// numbers and not texts.
TEST_F(Parser, DocumentsDecodeIntoVirusAndSecurityLogs) {
  ASSERT_EQ(0, initLogSender());
  struct Case {
    const char *what;
    std::vector<Item> items;
    std::vector<std::pair<std::string, std::string>> expect;  // several logs: values joined by "|"
    int logs;
  };
  auto A = [](int c) { return K(wgetIDString_VirusAction(c)); };
  auto R = [](int c) { return K(wgetIDString_VirusActionResult(c)); };
  auto FT = [](int c) { return K(wgetIDString_FilterType(c)); };
  auto MA = [](int c) { return K(wgetIDString_MessageAction(c)); };
  auto FC = [](int c) { return K(wgetIDString_FunctionCode(c)); };
  auto VT = [](int c) { return K(wgetIDString_VirusLogType(c)); };
  auto MORE = [](int c) { return K(wgetIDString_IsMoreThanOneVirus(c)); };
  const std::string unknown = "Unknown";
  // The action code is read letter by letter. In "AD" the A gives action 2 with result 121 and the
  // D a second action 3 with result 22, while "AA" gives action 2 with result 21. A leading F or U
  // makes a security log, and L or LL gives none. With "X" the text in I_Aktion decides, so
  // "Deleted it" counts as D. Three names give three logs, but "v1,v2" is one value, cut at the
  // comma. The delivery time holds 32 characters: 11 for the date and blank, then 21 nines.
  std::vector<Case> cases = {
      {"AD", mailEvent("AD"),
       {{"type", kVirus}, {"VLF_FirstAction", A(2)}, {"VLF_FirstActionResult", R(121)}, {"VLF_SecondAction", A(3)},
        {"VLF_SecondActionResult", R(22)}},
       1},
      {"AA", mailEvent("AA"), {{"VLF_FirstAction", A(2)}, {"VLF_FirstActionResult", R(21)}}, 1},
      {"FE", mailEvent("FE"),
       {{"type", kSecurity}, {"SL_FilterType", FT(1)}, {"SL_FilterAction", A(3)}, {"SL_FilterActionResult", R(22)},
        {"SL_MessageAction", MA(2)}, {"SL_Subject", unknown}, {"SL_PolicyName", unknown},
        {"SL_PolicyContent", unknown}, {"SL_FilterName", unknown}, {"SL_FilterContent", unknown},
        {"SL_ViolationDescription", unknown}, {"SL_Protocol_Name", unknown}, {"SL_Sender", "CN=Alice Adams/O=Kivo"},
        {"SL_Recipient", "Bob Brown/Kivo"}, {"SL_FileName", "payload.com"}},
       1},
      {"FS linked", mailEvent("FS", {text("LinkedUnidCopy", "link")}),
       {{"type", kSecurity}, {"SL_FilterType", FT(4)}, {"SL_FilterAction", A(4)}, {"SL_FilterActionResult", R(23)},
        {"SL_MessageAction", MA(4)}},
       1},
      {"UQ", mailEvent("UQ"),
       {{"type", kSecurity}, {"SL_FilterAction", A(4)}, {"SL_FilterActionResult", R(23)}, {"SL_MessageAction", MA(0)}},
       1},
      {"L", mailEvent("L"), {}, 0},
      {"LL", mailEvent("LL"), {}, 0},
      {"X with D", mailEvent("X", {text("I_Aktion", "Deleted it"), list("I_VirusName", {"v1,v2"})}),
       {{"VLF_VirusName", "v1"}, {"VLF_FirstAction", A(3)}, {"VLF_FirstActionResult", R(22)},
        {"VLF_IsMoreThanOneVirus", MORE(0)}},
       1},
      {"three names", mailEvent("DD", {list("I_VirusName", {"n1", "n2", "n3"})}),
       {{"VLF_VirusName", "n1|n2|n3"},
        {"VLF_IsMoreThanOneVirus", MORE(1) + "|" + MORE(1) + "|" + MORE(1)},
        {"VLF_FirstAction", A(3) + "|" + A(3) + "|" + A(3)}},
       3},
      {"no names",
       [] {
         // The item is taken out altogether and not just emptied. The event must still give one
         // log, with an empty virus name.
         auto v = mailEvent("QQ");
         v.erase(std::remove_if(v.begin(), v.end(), [](const Item &i) { return i.name == "I_VirusName"; }), v.end());
         return v;
       }(),
       {{"VLF_VirusName", ""}, {"VLF_FirstAction", A(4)}},
       1},
      {"mail scanner", mailEvent("DD"),
       {{"VLF_InfectionSource", "CN=Alice Adams/O=Kivo"},
        {"VLF_InfectionDestination", "Bob Brown/Kivo"},
        {"VLF_FunctionCode", FC(14)},
        {"VLF_VirusLogType", VT(2)},
        {"MVL_DeliverTime", "2026-03-07 10:11:12"},
        {"VLF_FileName", "payload.com"},
        {"VLF_PatternNumber", "600"},
        {"VLF_EngineVersion", "6.510"},
        {"VLF_EngineType", K(wgetIDString_EngineType(0x20000))},
        {"CLF_SeverityCode", K(wgetIDString_SeverityCode(2))},
        {"CLF_ComponentCode", K(wgetIDString_ComponentCode(9))}},
       1},
      {"database scanner", mailEvent("DD", {text("scanner", "3"), text("I_UserName", "CN=Dan Dee/O=Kivo")}),
       {{"VLF_InfectionSource", "CN=Dan Dee/O=Kivo"},
        {"VLF_InfectionDestination", "CN=Dan Dee/O=Kivo"},
        {"VLF_FunctionCode", FC(12)},
        {"VLF_VirusLogType", VT(1)}},
       1},
      {"long time text", mailEvent("DD", {text("I_Zeit", std::string(40, '9'))}),
       {{"MVL_DeliverTime", "2026-03-07 " + std::string(21, '9')}},
       1},
      {"replication scanner", mailEvent("DD", {text("scanner", "2")}),
       {{"VLF_FunctionCode", FC(15)}, {"VLF_VirusLogType", VT(1)}},
       1},
  };
  TIMEDATE since, until;
  // Start of the first window. Each pass reports the documents changed after since and returns the
  // end of its window in until.
  OSCurrentTIMEDATE(&since);
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    rec::clear();
    // Notes times count in hundredths of a second, so 20 milliseconds before and after the write
    // put the document's time clearly inside the window and not on its edge.
    usleep(20000);
    addEvent(vlog, c.items);
    usleep(20000);
    ASSERT_EQ(0, checkVirusLog(&since, &until));
    // The next window starts where this one ended, so the documents of earlier cases, which stay
    // in the database, are not reported again.
    since = until;
    if (c.logs) {
      ASSERT_TRUE(waitSent(static_cast<size_t>(c.logs)));
    }
    // Gives surplus logs time to arrive before the exact count. For a case with no logs this is
    // the only wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto docs = rec::sent();
    ASSERT_EQ(static_cast<size_t>(c.logs), docs.size());
    EXPECT_NE(std::string::npos, debugLog().find("The " + std::to_string(c.logs) + " virus log entries were found"));
    // The cases without logs have an empty list here, so docs[0] is not touched for them. Several
    // logs are joined in their order, as in "n1|n2|n3".
    for (auto &e : c.expect) {
      std::string got;
      for (size_t i = 0; i < docs.size(); i++)
        got += (i ? "|" : "") + (e.first == "type" ? docs[i].type : docs[i].at(e.first));
      EXPECT_EQ(e.second, got) << e.first << "\n" << docs[0].xml;
    }
  }
  DoStopEntity();
  terminateLogSender();
}

TEST_F(Parser, ADocumentWithoutScannerDoesNotEndThePass) {
  ASSERT_EQ(0, initLogSender());
  TIMEDATE since, until;
  OSCurrentTIMEDATE(&since);
  usleep(20000);
  // Lacking the scanner item, the document still gives a virus log, with type 0 and no infection
  // source. The second document shows that the pass goes on behind it.
  auto noScanner = mailEvent("DD", {list("I_VirusName", {"first"})});
  noScanner.erase(noScanner.begin());  // "scanner"
  addEvent(vlog, noScanner);
  addEvent(vlog, mailEvent("DD", {list("I_VirusName", {"second"})}));
  usleep(20000);
  EXPECT_EQ(0, checkVirusLog(&since, &until));
  ASSERT_TRUE(waitSent(2));
  auto docs = rec::sent();
  ASSERT_EQ(2u, docs.size());
  EXPECT_EQ("first", docs[0].at("VLF_VirusName"));
  EXPECT_EQ(K(wgetIDString_VirusLogType(0)), docs[0].at("VLF_VirusLogType"));
  EXPECT_EQ("", docs[0].at("VLF_InfectionSource"));
  EXPECT_EQ("second", docs[1].at("VLF_VirusName"));
  EXPECT_NE(std::string::npos, debugLog().find("Log document without Scanner item, note id"));
  EXPECT_FALSE(ShouldStopEntity());
  DoStopEntity();
  terminateLogSender();
}

TEST_F(Parser, TheWindowReportsEachChangeOnceAndNothingOlder) {
  // Written before the parser starts, so it lies before the first window and must not be reported.
  addEvent(vlog, mailEvent("DD", {list("I_VirusName", {"before start"})}));
  usleep(20000);
  // The first value is the time between the parser's passes in milliseconds. At 300, the 800
  // milliseconds below hold at least two passes and the later 1200 about four, enough for a
  // repeated report to show.
  EN_setLogTimesForTest(300, 0, 0);
  // This starts the sender as well, so tests of the parser need no initLogSender, and
  // terminateLogParser is their only call to end both.
  ASSERT_EQ(0, initLogParser());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // passes that find nothing
  EXPECT_TRUE(rec::sent().empty());
  addEvent(vlog, mailEvent("DD", {list("I_VirusName", {"between passes"})}));
  ASSERT_TRUE(waitSent(1, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // more passes
  auto docs = rec::sent();
  ASSERT_EQ(1u, docs.size());
  EXPECT_EQ("between passes", docs[0].at("VLF_VirusName"));
  // A pass that finds no document writes no count. The line with 0 comes from a pass whose
  // documents gave no log, such as the "L" case above.
  EXPECT_EQ(std::string::npos, debugLog().find("The 0 virus log entries were found"));
  DoStopEntity();
  EXPECT_EQ(0, terminateLogParser());
}

TEST_F(Parser, APassThatCannotReadTheLogStopsTheEntity) {
  // Without the log database a pass fails with a Notes error.
  EN_setLogTimesForTest(200, 0, 0);
  ASSERT_EQ(0, initLogParser());
  // The database is removed only after the parser has started, so the error comes from a pass and
  // not from the start. The failed pass makes the stop request, so the test does not.
  std::filesystem::remove(vlog);
  ASSERT_TRUE(rt::waitFor([] { return ShouldStopEntity() != 0; }, 3000));
  EXPECT_EQ(0, terminateLogParser());
  EXPECT_NE(std::string::npos, debugLog().find("Failed to process virus log documents"));
}

// ---------------------------------------------------------------------------
// End to end: the real vxmscan writes the documents.

std::string eicar() { return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"; }

// Changes items of the one mail configuration document and leaves its other items alone.
// UPDATE_FORCE stores the note even if another process changed it after it was opened here.
void setMail(const std::string &db, const std::vector<std::pair<std::string, std::string>> &items) {
  auto ids = rt::search(db, "Form='MailConfiguration'");
  ASSERT_EQ(1u, ids.size());
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen(db.c_str(), &h));
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteOpen(h, ids[0], 0, &n));
  for (auto &kv : items) NSFItemSetText(n, kv.first.c_str(), kv.second.c_str(), static_cast<WORD>(kv.second.size()));
  ASSERT_EQ(NOERROR, NSFNoteUpdate(n, UPDATE_FORCE));
  NSFNoteClose(n);
  NSFDbClose(h);
}

// Adds an active rule with "*" for both the sending and the receiving domain. Storing it is not
// all: the test also sets Filter_RulesYN and sends the configuration update message to the running
// scanner.
void addBlockingRule(const std::string &db) {
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen(db.c_str(), &h));
  NOTEHANDLE n = 0;
  ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
  for (auto &kv : std::vector<std::pair<const char *, const char *>>{
           {"Form", "Filter"}, {"ActiveRule", "Y"}, {"fromDomain", "*"}, {"toDomain", "*"},
           {"ActionOnBlockedMail", "Y"}, {"Filterrule", "0"}})
    NSFItemSetText(n, kv.first, kv.second, static_cast<WORD>(strlen(kv.second)));
  ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
  NSFNoteClose(n);
  NSFDbClose(h);
}

TEST_F(Parser, TheRealScannerLogsReachTheSender) {
  const std::string kvconf = dir.file("kvconf.nsf");
  // Set before the server starts, so the scanner has these actions from its first mail on.
  setMail(kvconf, {{"ActionOnVirus", "D"}, {"ActionOnNonClean", "D"}});
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.loadScanner()) << server.console();
  EN_setLogTimesForTest(500, 0, 0);
  ASSERT_EQ(0, initLogParser());
  // The payload lies beside the data directory and not in it. The log is expected to carry the
  // bare file name without the path.
  const std::string payload = dir.file("../payload.com");
  rt::writeFile(payload, eicar());
  auto deposit = [&](const std::string &subject, bool attach) {
    std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams",
                                  "--to", "Bob Brown", "--subject", subject, "--body", "hello"};
    if (attach) args.insert(args.end(), {"--attach", payload});
    rt::capture(args);
  };
  deposit("infected", true);
  ASSERT_TRUE(waitSent(1, 25000)) << server.console();
  // At 500 milliseconds between passes this is about three more passes, in which the same document
  // must not be reported again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto docs = rec::sent();
  ASSERT_EQ(1u, docs.size());
  EXPECT_EQ(kVirus, docs[0].type);
  EXPECT_EQ("Eicar_test_file", docs[0].at("VLF_VirusName"));
  EXPECT_EQ("SLF_SCAN_ACTION_DELETE", docs[0].at("VLF_FirstAction"));
  EXPECT_EQ("SLF_SCAN_ACTION_RESULT_DELETE_S", docs[0].at("VLF_FirstActionResult"));
  EXPECT_EQ("SLF_EMAIL_VIRUS", docs[0].at("VLF_VirusLogType"));
  EXPECT_EQ("payload.com", docs[0].at("VLF_FileName"));
  EXPECT_EQ(hostName(), docs[0].at("CLF_ComputerName").substr(0, hostName().size()));

  // A clean mail gives nothing.
  deposit("clean", false);
  // The infected mail was delivered without its attachment and counts as the first subject, so the
  // second one shows that the clean mail has gone through the scanner.
  ASSERT_TRUE(rt::waitFor([&] { return rt::texts(dir.file("mail/bbrown.nsf"), "@All", "Subject").size() >= 2; },
                          20000))
      << server.console();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(1u, rec::sent().size());

  // A mail stopped by a filter rule: one security log.
  addBlockingRule(kvconf);
  setMail(kvconf, {{"Filter_RulesYN", "Y"}});
  ASSERT_EQ(0, putConfigUpdateMsg());
  // There is no visible sign here that the scanner has taken up the new rule, so the test gives it
  // a fixed time before it sends the mail.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  deposit("forbidden", false);
  ASSERT_TRUE(waitSent(2, 25000)) << server.console();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  docs = rec::sent();
  ASSERT_EQ(2u, docs.size());
  EXPECT_EQ(kSecurity, docs[1].type);
  // The document has nothing for these fields, and the parser fills each with "Unknown" instead of
  // leaving it empty.
  for (const char *k : {"SL_Subject", "SL_PolicyName", "SL_PolicyContent", "SL_FilterName", "SL_FilterContent",
                        "SL_ViolationDescription", "SL_Protocol_Name"})
    EXPECT_EQ("Unknown", docs[1].at(k)) << k;
  DoStopEntity();
  EXPECT_EQ(0, terminateLogParser());
}

// ---------------------------------------------------------------------------
// The environment monitor.

void makeStatusDoc(const std::string &vlog, int internal, int spamBody, int spamHeader) {
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen(vlog.c_str(), &h));
  // Changed in place, as the mail task does: a monitor reread between a
  // delete and a create would find no record and stop the entity.
  auto ids = rt::search(vlog, "Form='ProgramStatus'");
  // The loop starts at 1: the first record is kept for the change in place and any further ones
  // go, so a reader finds a single record.
  for (size_t i = 1; i < ids.size(); ++i) NSFNoteDelete(h, ids[i], UPDATE_FORCE);
  NOTEHANDLE n = 0;
  if (ids.empty())
    ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
  else
    ASSERT_EQ(NOERROR, NSFNoteOpen(h, ids[0], 0, &n));
  // The version numbers are stored as text items, not as number items.
  std::vector<std::pair<std::string, std::string>> items{{"Form", "ProgramStatus"},
                                                         {"OnServer", kServer},
                                                         {"internalPVer", std::to_string(internal)},
                                                         {"spam_version", std::to_string(spamBody)},
                                                         {"spam_header_version", std::to_string(spamHeader)}};
  for (auto &kv : items) NSFItemSetText(n, kv.first.c_str(), kv.second.c_str(), static_cast<WORD>(kv.second.size()));
  ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
  NSFNoteClose(n);
  NSFDbClose(h);
}

// The version is in the file name, such as the 601 in "qpat$sig.601". The content is the same
// single letter for all of them. Missing parent directories are created first.
void touch(const std::string &path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  rt::writeFile(path, "x");
}

// Any kind other than EN_LOG_STATUS selects the event logs; the tests here ask for these two only.
std::vector<rec::Doc> ofKind(int kind) { return rec::sentOf(kind == EN_LOG_STATUS ? kStatus : kEvent); }

TEST_F(Parser, MonitorTurnsRecordChangesIntoEventsAndStatusLogs) {
  touch(dir.file("qpat$sig.600"));
  touch(dir.file("kivo/scanengine/VX_AntiSpam.5"));
  touch(dir.file("kivo/scanengine/VX_Orvane$SE.5"));
  makeStatusDoc(vlog, 160000, 5, 5);
  // Takes the present versions into the product record before the monitor starts. They are the
  // state it compares with, so the files and the status document must already exist.
  ASSERT_EQ(0, GetKIVOInfo(0xC0));
  // The monitor wakes every 100 milliseconds and rereads the record at every fifth turn, so a
  // reread comes every 500 milliseconds.
  EN_setLogTimesForTest(0, 100, 5);
  ASSERT_EQ(0, initLogSender());
  ASSERT_EQ(0, initEnvMonitor());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // three rereads of an unchanged record
  EXPECT_TRUE(rec::sent().empty());

  // The file is there before the status document names the new version, so a reread that sees
  // 160100 also finds pattern 601.
  touch(dir.file("qpat$sig.601"));
  makeStatusDoc(vlog, 160100, 5, 5);
  ASSERT_TRUE(rt::waitFor([] { return !ofKind(EN_LOG_STATUS).empty(); }, 10000));
  // Longer than one reread, so a second event or status log for the same change would be here by
  // the time of the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto events = ofKind(EN_LOG_EVENT);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(K(wEventMsgPatternUpdated), events[0].at("ELF_ErrorDescription"));
  EXPECT_EQ("0x04000001", events[0].at("ELF_EventType"));
  EXPECT_EQ(K(wgetIDString_ComponentCode(3)), events[0].at("CLF_ComponentCode"));
  EXPECT_EQ(K(wgetIDString_ComponentCode(10)), events[0].at("CLF_ReasonCodeSource"));
  EXPECT_EQ(1u, ofKind(EN_LOG_STATUS).size());

  rec::clear();
  // Two files and two version numbers change together, yet one event is expected for both.
  touch(dir.file("kivo/scanengine/VX_AntiSpam.6"));
  touch(dir.file("kivo/scanengine/VX_Orvane$SE.6"));
  makeStatusDoc(vlog, 160100, 6, 6);
  ASSERT_TRUE(rt::waitFor([] { return !ofKind(EN_LOG_STATUS).empty(); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  events = ofKind(EN_LOG_EVENT);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(K(wEventMsgSPAMDbUpdated), events[0].at("ELF_ErrorDescription"));

  // A Notes error in a reread stops the entity.
  std::filesystem::remove(vlog);
  ASSERT_TRUE(rt::waitFor([] { return ShouldStopEntity() != 0; }, 3000));
  // The monitor puts logs in the queue, so it is ended before the sender. Its failed reread has
  // already asked for the stop.
  EXPECT_EQ(0, terminateEnvMonitor());
  terminateLogSender();
}

TEST_F(Parser, MonitorSeesTheMailTaskStop) {
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.loadScanner()) << server.console();
  // Waits for the status document that the real scanner writes, since GetKIVOInfo needs it for the
  // starting state.
  ASSERT_TRUE(rt::waitFor([&] { return !rt::search(vlog, "Form='ProgramStatus'").empty(); }, 15000));
  ASSERT_EQ(0, GetKIVOInfo(0xC0));
  // With 20 turns of 100 milliseconds a reread comes only every two seconds. The status log that
  // follows the event therefore gets 4 seconds, the time of two rereads.
  EN_setLogTimesForTest(0, 100, 20);
  ASSERT_EQ(0, initLogSender());
  ASSERT_EQ(0, initEnvMonitor());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(rec::sent().empty());
  server.command("tell vxmscan quit");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt::waitFor([] { return !ofKind(EN_LOG_EVENT).empty(); }, 10000));
  auto events = ofKind(EN_LOG_EVENT);
  EXPECT_EQ("0x0400000d", events[0].at("ELF_EventType"));
  EXPECT_EQ(K(wEventMsgMailScanStopped), events[0].at("ELF_ErrorDescription"));
  // The task's queue goes when it has ended; a status log follows at the next reread.
  ASSERT_TRUE(rt::waitFor([] { return !ofKind(EN_LOG_STATUS).empty(); }, 4000));
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
            12000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The monitor keeps running after the task has ended, but the stop is reported once and not at
  // every turn.
  EXPECT_EQ(1u, ofKind(EN_LOG_EVENT).size());
  EXPECT_EQ(K(wgetIDString_RealtimeScanState(2)), ofKind(EN_LOG_STATUS)[0].at("SLF_RealtimeScan"));
  DoStopEntity();
  EXPECT_EQ(0, terminateEnvMonitor());
  terminateLogSender();
}

}  // namespace
