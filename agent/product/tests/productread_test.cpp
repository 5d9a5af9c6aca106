// The product record read from an installed data directory, and the task
// checks and configuration update against a serving domsim.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "../../../scan/tasks/tests/rt_util.h"
#include "entinfo.h"
#include "entscan.h"
#include "notes_docs.h"

namespace {

// Serves both as the published server name and as the OnServer value of the status documents,
// which have to agree for a document to be used.
const char kServer[] = "CN=mail1/O=Kivo";

// Starts from a zeroed record, unlike setServer, which keeps the other fields. What a test finds
// filled in afterwards was therefore put there by the calls it made.
void publish(const char *server, const std::string &data) {
  ProductInfo info;
  memset(&info, 0, sizeof info);
  snprintf(info.serverName, sizeof info.serverName, "%s", server);
  snprintf(info.dataDirectory, sizeof info.dataDirectory, "%s", data.c_str());
  ProductInfoPublish(&info);
}

ProductInfo current() {
  ProductInfo info;
  ProductInfoRead(&info);
  return info;
}

// Narrows character by character, which is right for the ASCII values compared here.
std::string narrow(const wchar_t *w) { return std::string(w, w + wcslen(w)); }

void makeNote(const std::string &db, WORD cls, const notesdocs::TextItems &items) {
  notesdocs::makeNote(db, items, cls);
}

// Needs exactly one document with the form Server. Items not named in a call keep their values, so
// changes add up within a test.
void setServerDoc(const std::string &names, const notesdocs::TextItems &items,
                  const std::vector<std::string> &drop = {}) {
  notesdocs::setItems(names, "Server", items, drop);
}

class Info : public ::testing::Test {
 protected:
  // The record is published anew for each test, so nothing read by an earlier one is left in it.
  void SetUp() override {
    ASSERT_EQ(0, dir.initRc());
    ASSERT_EQ(0, dir.installRc()) << dir.installOut();
    publish(kServer, dir.path());
  }
  rt::Installed dir;
};

TEST_F(Info, IdentityLanguageAndWebAddress) {
  EXPECT_EQ(0, GetKIVOInfo(0x01 | 0x04 | 0x08));
  ProductInfo info = current();
  EXPECT_EQ(2, info.productType);
  EXPECT_EQ(8, info.platform);
  EXPECT_EQ(0x20000, info.engineType);

  // The help note of kvconf.nsf names the language.
  std::string kvconf = dir.file("kvconf.nsf");
  int code = 0;
  int rc = getProductLanguage(&code);
  // The installed database may have no help note to read. One without a language item is then
  // added, and the same English code is expected either way.
  if (rc != 0) {
    makeNote(kvconf, NOTE_CLASS_HELP, {{"$TITLE", "Help"}});
    ASSERT_EQ(0, getProductLanguage(&code));
  }
  EXPECT_EQ(0x656E0348, code);
  EXPECT_EQ(0, GetKIVOInfo(0x02));
  EXPECT_EQ(0x656E0348, current().productLanguage);

  setServerDoc(dir.file("names.nsf"), {{"HTTP_Port", "8080"}, {"HTTP_BindToHostName", "1"}, {"HTTP_HostName", "h"}});
  EXPECT_EQ(0, GetKIVOInfo(0x20));
  EXPECT_EQ("http://h:8080/kvconf.nsf?OpenDatabase", narrow(current().consoleURL));
  // Port 80 is left out of the address, while 8080 is written as ":8080". The host name is still
  // the one set by the call before.
  setServerDoc(dir.file("names.nsf"), {{"HTTP_Port", "80"}});
  EXPECT_EQ(0, GetKIVOInfo(0x20));
  EXPECT_EQ("http://h/kvconf.nsf?OpenDatabase", narrow(current().consoleURL));
  setServerDoc(dir.file("names.nsf"), {}, {"HTTP_Port"});
  // The missing port item is reported as its status, 784, added to 0x70000000, while the port in
  // the record reads 80.
  EXPECT_EQ(0x70000000 + 784, GetKIVOInfo(0x20));
  EXPECT_EQ(80, current().webPort);

  // The server name compares without case.
  publish("cn=MAIL1/o=kivo", dir.path());
  setServerDoc(dir.file("names.nsf"), {{"HTTP_Port", "81"}});
  EXPECT_EQ(0, GetKIVOInfo(0x20));
  EXPECT_EQ(81, current().webPort);

  // Without a server name each of these parts fails with -1, but the identity part asked for in
  // the same call is still filled in: the product type is 2 although publish has just zeroed it.
  for (int mask : {0x02, 0x20, 0x40, 0x80, 0x10}) {
    publish("", dir.path());
    EXPECT_EQ(-1, GetKIVOInfo(mask | 0x01)) << mask;
    EXPECT_EQ(2, current().productType);
  }
  // A name with a single quote in it gets the same -1 as an empty one.
  publish("CN=mail1'/O=Kivo", dir.path());
  EXPECT_EQ(-1, GetKIVOInfo(0x20));
}

TEST_F(Info, JapaneseAndChineseHelpNotes) {
  std::string kvconf = dir.file("kvconf.nsf");
  // A language other than the two known here, such as de-DE, falls back to the English code.
  struct Case {
    const char *language;
    int code;
  } cases[] = {{"ja-JP", 0x6A610188}, {"zh-CN", 0x7A73009C}, {"de-DE", 0x656E0348}};
  for (const Case &c : cases) {
    // Only the first help note counts: a fresh database for each case.
    ASSERT_EQ(NOERROR, NSFDbCreate("lang.nsf", DBCLASS_NOTEFILE, TRUE));
    makeNote(dir.file("lang.nsf"), NOTE_CLASS_HELP, {{"$Language", c.language}});
    // The rename replaces the database of the case before and leaves the name lang.nsf free for
    // the next one.
    std::filesystem::rename(dir.file("lang.nsf"), kvconf);
    int code = 0;
    ASSERT_EQ(0, getProductLanguage(&code)) << c.language;
    EXPECT_EQ(c.code, code) << c.language;
  }
}

TEST_F(Info, VersionsFromTheStatusDocumentAndTheFiles) {
  std::string vlog = dir.file("kvvlog.nsf");
  std::string engine = dir.file("kivo/scanengine/libqore.so");
  // Checked first because the last part removes this file and expects a failure; without it that
  // step would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(engine));
  rt::writeFile(dir.file("qpat$sig.600"), "pattern");
  // The spam body version needs this file as well as the number 321 in the status document. The
  // header version 45 has no such file, so it stays empty below.
  rt::writeFile(dir.file("kivo/scanengine/VX_AntiSpam.321"), "rules");
  makeNote(vlog, 0,
           {{"Form", "ProgramStatus"}, {"OnServer", kServer}, {"kivo_version", "2.6 SP1 Feb  5 2004"},
            {"buildnumber", "1527"}, {"internalPVer", "160000"}, {"qore_version", "6.510"},
            {"spam_version", "321"}, {"spam_header_version", "45"}});
  // A second status document from another server: its 170000 must not replace the 160000 of this
  // one.
  makeNote(vlog, 0, {{"Form", "ProgramStatus"}, {"OnServer", "CN=other/O=Kivo"}, {"internalPVer", "170000"}});
  EXPECT_EQ(0, GetKIVOInfo(0x40));
  ProductInfo info = current();
  EXPECT_EQ(600, info.patternNumber);
  EXPECT_EQ("600", narrow(info.patternVersion));
  EXPECT_EQ("160000", narrow(info.internalPatternVersion));
  EXPECT_EQ(1527, info.buildNumber);
  // The build date that follows in kivo_version is cut off.
  EXPECT_EQ("2.6 SP1", narrow(info.productVersion));
  EXPECT_EQ("6.510", narrow(info.engineVersionText));
  EXPECT_EQ("VX_AntiSpam.321", narrow(info.spamBodyVersion));
  EXPECT_EQ(0, info.spamHeaderNumber);  // no header rule file
  EXPECT_EQ("", narrow(info.spamHeaderVersion));
  // The times depend on when the test runs, so just their form is checked, such as 2001-02-03
  // 04:05:06, over the whole text.
  std::regex stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
  EXPECT_TRUE(std::regex_match(narrow(info.patternLastUpdate), stamp)) << narrow(info.patternLastUpdate);
  EXPECT_TRUE(std::regex_match(narrow(info.engineLastUpdate), stamp));
  EXPECT_TRUE(std::regex_match(narrow(info.setupTime), stamp)) << narrow(info.setupTime);

  // No pattern file: numbers 0 and texts empty, still 0 with the engine there.
  std::filesystem::remove(dir.file("qpat$sig.600"));
  // The status document still says 160000, but without the pattern file its numbers are not taken
  // over.
  EXPECT_EQ(0, GetKIVOInfo(0x40));
  info = current();
  EXPECT_EQ(0, info.patternNumber);
  EXPECT_EQ(0, info.internalPatternNumber);
  EXPECT_EQ("", narrow(info.patternVersion));
  EXPECT_EQ("", narrow(info.internalPatternVersion));
  EXPECT_EQ("", narrow(info.patternLastUpdate));

  // No engine library: 0x70020002 and version 0.
  std::filesystem::remove(engine);
  // The failure does not leave the old values standing: the engine version in the record is
  // cleared too.
  EXPECT_EQ(0x70020002, GetKIVOInfo(0x40));
  info = current();
  EXPECT_EQ(0.0, info.engineVersion);
  EXPECT_EQ("", narrow(info.engineVersionText));
}

TEST_F(Info, SwitchesAreRead) {
  // The record was zeroed in SetUp, so the 1 comes from the stored configuration. After
  // DisableScan it is read again to bring the change into the record.
  EXPECT_EQ(0, GetKIVOInfo(0x80));
  EXPECT_EQ(1, current().mailScanEnabled);
  EXPECT_EQ(0, DisableScan(1));
  EXPECT_EQ(0, GetKIVOInfo(0x80));
  EXPECT_EQ(0, current().mailScanEnabled);
  // The 7 shows whether the call writes at all: type 4 returns 0 but leaves the variable alone,
  // while type 3 sets it to 1.
  int enabled = 7;
  EXPECT_EQ(0, IsScanEnabled(4, &enabled));
  EXPECT_EQ(7, enabled);
  EXPECT_EQ(0, IsScanEnabled(3, &enabled));
  EXPECT_EQ(1, enabled);
}

TEST_F(Info, ConfigUpdateLeavesOneEntry) {
  MQHANDLE q = 0;
  ASSERT_EQ(NOERROR, MQOpen(EN_QUEUE_CONFIG_UPDATE, MQ_OPEN_CREATE, &q));
  // Old entries wait in the queue before the first round. putConfigUpdateMsg must clear them,
  // since the first MQGet has to return its own message and the second has to find the queue
  // empty.
  for (const char *old : {"a", "b", "c"}) MQPut(q, 1, old, 1, 0);
  std::vector<std::string> texts;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(0, putConfigUpdateMsg());
    char buf[256];
    WORD len = 0;
    ASSERT_EQ(NOERROR, MQGet(q, buf, sizeof buf, 0, 0, &len));
    texts.emplace_back(buf, len);
    EXPECT_EQ(ERR_MQ_EMPTY, MQGet(q, buf, sizeof buf, 0, 0, &len)) << "exactly one entry";
    // Put after the check for an empty queue, so that the second round again starts with an entry
    // to clear.
    MQPut(q, 1, "stale", 5, 0);
  }
  EXPECT_TRUE(std::regex_match(texts[0], std::regex("\\d\\d:\\d\\d:\\d\\d \\d+"))) << texts[0];
  // Both calls can fall in the same second, and then the number after the time has to tell the
  // messages apart.
  EXPECT_NE(texts[0], texts[1]);
  MQClose(q, 0);
}

TEST_F(Info, TasksThroughTheServer) {
  // A pattern whose number these readers take from its internal number.
  std::filesystem::remove(dir.file("qpat$sig.400"));
  int rc = -1;
  // Builds a real pattern file with the internal number 160000, which is read back below as
  // pattern 600. It is in place before the server starts.
  rt::capture({rt::binDir() + "/qpatc", "--internal", "160000", "-o", dir.file("qpat$sig.600"),
               rt::srcDir() + "/platform/qore/patterns/qpat.list"},
              &rc);
  ASSERT_EQ(0, rc);
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  EXPECT_FALSE(IsTaskRunning(1));
  EXPECT_FALSE(IsTaskRunning(4));
  EXPECT_EQ(NOERROR, RunConsoleCommand("load vxmscan"));
  // The load command can return before the task is up, so its state is polled for up to 15
  // seconds. Type 1 stands for the task vxmscan, and the other types must stay off.
  EXPECT_TRUE(rt::waitFor([] { return IsTaskRunning(1) != 0; }, 15000));
  EXPECT_FALSE(IsTaskRunning(4));
  EXPECT_FALSE(IsTaskRunning(2));

  // The running task's own status document.
  ASSERT_TRUE(rt::waitFor([&] { return !rt::search(dir.file("kvvlog.nsf"), "Form='ProgramStatus'").empty(); }, 15000));
  EXPECT_EQ(0, GetKIVOInfo(0x40));
  ProductInfo info = current();
  EXPECT_EQ(1527, info.buildNumber);
  EXPECT_EQ("6.510", narrow(info.engineVersionText));
  // The text keeps its last zero, "6.510", while the number is 6.51.
  EXPECT_DOUBLE_EQ(6.51, info.engineVersion);
  EXPECT_EQ(600, info.patternNumber);
  EXPECT_EQ(160000, info.internalPatternNumber);
  EXPECT_EQ("600", narrow(info.patternVersion));
  EXPECT_TRUE(std::regex_match(narrow(info.setupTime), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << narrow(info.setupTime);

  EXPECT_EQ(NOERROR, RunConsoleCommand("tell vxmscan quit"));
  EXPECT_TRUE(rt::waitFor([] { return IsTaskRunning(1) == 0; }, 15000));

  // Commands the console refuses come back as failures.
  EXPECT_NE(NOERROR, RunConsoleCommand("load nosuchtask"));
  // Waits until the server itself no longer lists the task, so that the next tell is sure to
  // address one that is gone.
  EXPECT_TRUE(rt::waitFor([&] { return server.command("show tasks").find("VXMSCAN") == std::string::npos; }, 15000));
  EXPECT_NE(NOERROR, RunConsoleCommand("tell vxmscan quit"));
  EXPECT_NE(NOERROR, RunConsoleCommand("frobnicate"));
  // A refused command leaves no failure behind for the next one.
  EXPECT_EQ(NOERROR, RunConsoleCommand("show tasks"));
  // The console tool still shows what was said about a refused command.
  EXPECT_NE(std::string::npos, server.command("load nosuchtask").find("Unable to load nosuchtask"));
}

}  // namespace

namespace {

// The standard test string that antivirus scanners report as a finding. The doubled backslash
// stands for one character.
std::string eicar() { return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"; }

// The action codes of the Events documents, one per finding so far.
std::vector<std::string> actionCodes(rt::Installed &dir) {
  // The number of codes returned is the number of findings so far, which the waits below count on.
  return rt::texts(dir.file("kvvlog.nsf"), "Form='Events'", "I_Actual_Action");
}

TEST_F(Info, TheRunningScannerTakesAChangedActionOnTheUpdateMessage) {
  std::string kvconf = dir.file("kvconf.nsf");
  // Changes the stored configuration but does not tell a running scanner. Both actions are single
  // letters, hence the length 1. A failing ASSERT leaves this lambda, not the test.
  auto setAction = [&](const char *action) {
    auto ids = rt::search(kvconf, "Form='MailConfiguration'");
    ASSERT_EQ(1u, ids.size());
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen(kvconf.c_str(), &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteOpen(h, ids[0], 0, &n));
    NSFItemSetText(n, "ActionOnVirus", action, 1);
    NSFItemSetText(n, "ActionOnNonClean", "D", 1);
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, UPDATE_FORCE));
    NSFNoteClose(n);
    NSFDbClose(h);
  };
  // Placed beside the data directory, not in it.
  std::string payload = dir.file("../payload.com");
  rt::writeFile(payload, eicar());
  // The result of the tool is not checked here, so a mail that was not deposited shows up as a
  // wait that runs out.
  auto deposit = [&](const char *subject) {
    rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
                 "--subject", subject, "--body", "see attachment", "--attach", payload});
  };

  // Set before the scanner loads, so it starts with action D.
  setAction("D");
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.loadScanner()) << server.console();
  deposit("first");
  // The first finding must be recorded before the action changes, or the first mail could be
  // handled under the new one.
  ASSERT_TRUE(rt::waitFor([&] { return actionCodes(dir).size() == 1; }, 20000)) << server.console();
  EXPECT_EQ("DD", actionCodes(dir)[0]);

  setAction("Q");
  // Writing the document is not enough; this message makes the running task read it again.
  ASSERT_EQ(0, putConfigUpdateMsg());
  // The task looks at the update queue every ten seconds and says nothing
  // when it rereads.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  deposit("second");
  ASSERT_TRUE(rt::waitFor([&] { return actionCodes(dir).size() == 2; }, 20000)) << server.console();
  auto codes = actionCodes(dir);
  // Sorted so that the comparison does not depend on the order in which the documents are found.
  // One DD from before and one QQ show that the scanner changed over without a restart.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ((std::vector<std::string>{"DD", "QQ"}), codes);
}

}  // namespace
