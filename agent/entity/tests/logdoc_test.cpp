// Log and command documents: the builder, the log kinds against fixture
// documents and two other XML readers, and the value readers.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entconf.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "entxml.h"
#include "../../../testing/shell_quote.h"

namespace {

// Tests the documents the agent exchanges, from building them to reading values back out. A handle
// is created for a product and a GUID, the add and generate calls grow its XML tree, and the text
// is fetched by asking for the size and then copying. Whole documents are compared with fixture
// files and also read by xmllint and Python, so a mistake shared by writer and reader does not
// pass unseen. The reader tests start from literal text. The config store and the debug log are
// shared by the process, so each test sets them up through AgentFiles first.
std::string tmpDir() {
  const char *t = getenv("TMPDIR");
  std::string d = std::string(t ? t : "/tmp") + "/logdoc-" + std::to_string(getpid());
  // The name holds the process id, so the tests of one run share the directory. From the second
  // call on mkdir fails because it exists, which is harmless here.
  mkdir(d.c_str(), 0700);
  return d;
}

// A file that cannot be read gives an empty string, so a missing fixture shows up as a failed
// comparison.
std::string readFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One word for sh: single quotes, with ' written as '\''.
using kivotest::shq;

void writeFile(const std::string &p, const std::string &text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Errors come back as text such as "error -1000", so a failed call appears in the comparison
// instead of stopping the test.
std::string text(__plgl_handle *h) {
  int n = EN_GetMessageSize(h);
  if (n < 0) return "error " + std::to_string(n);
  // The size does not count the terminator, so the buffer has one byte more, which is cut off
  // again below.
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  int r = EN_RetrieveMessage(h, &buf[0], n);
  if (r != n) return "error " + std::to_string(r);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Opens a fresh Entity.cfg with these lines and points the debug log into the
// test's directory.
struct AgentFiles {
  // Must stay declared before log, whose initialiser uses it.
  std::string dir = tmpDir();
  std::string log = dir + "/agent.log";
  explicit AgentFiles(const std::string &cfg) {
    // An open store refuses a second file, so whatever an earlier user left open is closed first.
    EN_closeConfigFile();
    writeFile(dir + "/Entity.cfg", cfg);
    EXPECT_EQ(EN_openConfigFile((dir + "/Entity.cfg").c_str()), 0);
    // Removes lines of earlier tests, which would otherwise satisfy a search of the log.
    unlink(log.c_str());
    EN_Logger_setLogPath(log.c_str());
    EN_Logger_setLogLevel(EN_LOG_DEBUG);
  }
  ~AgentFiles() { EN_closeConfigFile(); }
  std::string logText() const { return readFile(log); }
};

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
// The root element for product 2 and GUID "G", left without its closing bracket so that a test can
// add "/>" for an empty document or ">" and the content.
const char kRootG[] =
    "<Document DstID=\"000000000000-00000000-0000-0000-0000\" SrcID=\"G\" DstType=\"SLF_PRODUCT_QUAV\" "
    "SrcType=\"SLF_PRODUCT_BRISEL_LN\" Version=\"2.0\"";

// Parameter names and values of the first MSG in document order, as python's
// reader sees them; xmllint must accept the document too.
std::vector<std::string> peerParameters(const std::string &doc) {
  std::string dir = tmpDir();
  std::string p = dir + "/peer.xml";
  writeFile(p, doc);
  // A non-zero exit, from a parse error or from xmllint not being there, fails the check.
  EXPECT_EQ(system(("xmllint --noout " + shq(p)).c_str()), 0) << doc;
  std::string py = dir + "/peer.py";
  // iter walks the whole subtree in document order, so parameters inside groups are listed along
  // with those directly under the message.
  writeFile(py,
            "import sys, xml.etree.ElementTree as ET\n"
            "m = ET.parse(sys.argv[1]).getroot().find('MSG')\n"
            "for p in m.iter('P'):\n"
            "    print(p.get('Name') + '=' + p.get('Value'))\n");
  std::string out = dir + "/peer.out";
  EXPECT_EQ(system(("python3 " + shq(py) + " " + shq(p) + " > " + shq(out)).c_str()), 0);
  std::vector<std::string> lines;
  std::istringstream in(readFile(out));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string fixture(const char *name) {
  // Falls back to the current directory, which then has to be the source root.
  const char *src = getenv("KIVO_SRC");
  return readFile(std::string(src ? src : ".") + "/agent/entity/tests/logdoc/" + name);
}

}  // namespace

TEST(LogDocBuilder, FreshHandleAndCreationFailures) {
  AgentFiles files("ENTITY_version=3.0\n");
  __plgl_handle *h = EN_CreateHandlerWithGuid(2, "G");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(text(h), std::string(kDecl) + kRootG + "/>");
  EXPECT_EQ(EN_FreeHandler(h), 0);
  EXPECT_EQ(EN_FreeHandler(nullptr), -1000);

  // A product code without a keyword gives no handle, and neither does a null GUID.
  EXPECT_EQ(EN_CreateHandlerWithGuid(987654, "G"), nullptr);
  EXPECT_EQ(EN_CreateHandlerWithGuid(2, nullptr), nullptr);
  EXPECT_NE(files.logText().find("[Cann't create the log handle]pHandler=0"), std::string::npos);
}

// The configured GUID: read under the lock once it is there, again while it is not.
TEST(LogDocBuilder, CreateHandlerReadsTheEntityGuid) {
  AgentFiles files("ENTITY_version=3.0\n");
  // No GUID is configured yet, so there is no handle. The miss is not remembered: once the key is
  // set, the same call works without a restart.
  EXPECT_EQ(EN_CreateHandler(2), nullptr);
  ASSERT_EQ(EN_setConfigData("ENTITY_guid", "G"), 0);
  __plgl_handle *h = EN_CreateHandler(2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(text(h), std::string(kDecl) + kRootG + "/>");
  EN_FreeHandler(h);
  // Read once: a later change of the file does not move the handles' source.
  ASSERT_EQ(EN_setConfigData("ENTITY_guid", "OTHER"), 0);
  // Still "G" although the file now says "OTHER". The value stays for the life of the process, so
  // this test relies on being the first to ask; the others pass their GUID in.
  h = EN_CreateHandler(2);
  EXPECT_NE(text(h).find("SrcID=\"G\""), std::string::npos);
  EN_FreeHandler(h);
}

TEST(LogDocBuilder, Codes) {
  AgentFiles files("");
  __plgl_handle *h = EN_CreateHandlerWithGuid(2, "G");
  ASSERT_NE(h, nullptr);
  // The calls run while the array is being initialised, from top to bottom on one handle. Each row
  // depends on the state left by the rows above it, so moving one changes the expected codes: a
  // group parameter gives -1004 before the message row and 0 after it.
  struct Row {
    const char *what;
    int got, want;
  } rows[] = {
      {"no handle, type", EN_AddLogType(nullptr, L"T"), -1000},
      {"no handle, parameter", EN_AddLogParameter(nullptr, L"a", L"b"), -1000},
      {"no handle, group", EN_AddLogGroupParameter(nullptr, L"A", L"a", L"b"), -1000},
      {"no handle, command", EN_AddCmdParameter(nullptr, L"a", L"b"), -1000},
      {"no handle, size", EN_GetMessageSize(nullptr), -1000},
      {"no handle, clean", EN_CleanHandlerData(nullptr), -1000},
      {"parameter before a message", EN_AddLogParameter(h, L"a", L"b"), -1004},
      {"group before a message", EN_AddLogGroupParameter(h, L"A", L"a", L"b"), -1004},
      {"null name", EN_AddLogParameter(h, nullptr, L"b"), -1018},
      {"message", EN_AddLogType(h, L"SC_LOG_STATUS_REQUEST"), 0},
      {"command parameter before a group", EN_AddCmdParameter(h, L"a", L"b"), -1005},
      {"null value", EN_AddLogParameter(h, L"n", nullptr), 0},
      {"group A", EN_AddLogGroupParameter(h, L"A", L"a1", L"1"), 0},
      {"group B", EN_AddLogGroupParameter(h, L"B", L"b1", L"2"), 0},
      {"group A again", EN_AddLogGroupParameter(h, L"A", L"a2", L"3"), 0},
      {"engine", EN_AddEngineInfo(h, L"eng", L"9.1", L"2026-01-01"), 0},
      {"command", EN_AddCmdID(h, L"42"), 0},
      {"command parameter after a new message", EN_AddCmdParameter(h, L"c", L"d"), -1005},
      {"command group", EN_AddCmdGroupType(h, L"G1"), 0},
      {"command parameter", EN_AddCmdParameter(h, L"c", L"d"), 0},
  };
  for (const Row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  // The second parameter for group A joins the existing group instead of opening another. The
  // command id starts a new message with no current group, which is why a command parameter failed
  // with -1005 until a group was added.
  EXPECT_EQ(text(h), std::string(kDecl) + kRootG +
                         "><MSG Type=\"SC_LOG_STATUS_REQUEST\"><P Name=\"n\" Value=\"\"/>"
                         "<Group Type=\"A\"><P Name=\"a1\" Value=\"1\"/><P Name=\"a2\" Value=\"3\"/></Group>"
                         "<Group Type=\"B\"><P Name=\"b1\" Value=\"2\"/></Group>"
                         "<Group Type=\"ScanEngineInfo\"><P Name=\"eng\" Value=\"9.1\" LastUpdateTime=\"2026-01-01\"/>"
                         "</Group></MSG>"
                         "<MSG Type=\"EN_CMD_GENERIC_COMMAND_REQUEST\" ID=\"42\"><Group Type=\"G1\">"
                         "<P Name=\"c\" Value=\"d\"/></Group></MSG></Document>");
  EN_FreeHandler(h);
}

TEST(LogDocBuilder, CopyOutAndClean) {
  AgentFiles files("");
  __plgl_handle *h = EN_CreateHandlerWithGuid(2, "G");
  ASSERT_NE(h, nullptr);
  EN_AddLogType(h, L"T");
  int n = EN_GetMessageSize(h);
  ASSERT_GT(n, 0);
  std::string buf(static_cast<size_t>(n) + 1, 'x');
  // One less than the size is refused as a whole, and the untouched 'x' filling proves that no
  // partial text was written.
  EXPECT_EQ(EN_RetrieveMessage(h, &buf[0], n - 1), -1009);
  EXPECT_EQ(buf, std::string(static_cast<size_t>(n) + 1, 'x'));
  // The capacity is passed without the terminator, which is written at index n. The caller's
  // buffer must therefore hold n + 1.
  EXPECT_EQ(EN_RetrieveMessage(h, &buf[0], n), n);
  EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
  std::string first = buf.substr(0, static_cast<size_t>(n));
  std::string again(static_cast<size_t>(n) + 1, 'y');
  EXPECT_EQ(EN_RetrieveMessage(h, &again[0], n), n);  // serialised again
  EXPECT_EQ(again.substr(0, static_cast<size_t>(n)), first);

  // Cleaning drops the document but not the handle: adding then fails with -1003, and the handle
  // still has to be freed.
  EXPECT_EQ(EN_CleanHandlerData(h), 0);
  EXPECT_EQ(h->m_iProductCode, 0);
  EXPECT_EQ(h->m_iLogCount, 0);
  EXPECT_EQ(EN_AddLogType(h, L"T"), -1003);
  EXPECT_EQ(EN_AddLogParameter(h, L"a", L"b"), -1003);
  EN_FreeHandler(h);
}

namespace {
int g_calls;
// Returning 1 asks to be called again and 0 ends it, so the answers here are 1, 1, 0. g_calls must
// be reset before each use.
int threeTimes(__plgl_handle *h, void *arg) {
  g_calls++;
  EN_AddPrivateAttribute(h, L"call", static_cast<const wchar_t *>(arg));
  return g_calls < 3 ? 1 : 0;
}

// Fixes all arguments but the ones whose rows can be left out. A secondAction of 0 also passes 0
// for the value after it, so both rows go together.
int virusLog(__plgl_handle *h, int secondAction, int engineType, const wchar_t *engineVersion,
             const wchar_t *pattern) {
  return EN_generateVirusLogEX(h, L"host1", L"2.6", 1, 0, L"2026-12-27 10:00:00", -480, 1, 2, 1, L"R1", 2, 11, 2,
                               L"EICAR", 1, 2, 21, secondAction, secondAction ? 21 : 0, L"a.exe", L"/mail",
                               L"in.zip", L"alice", L"bob", engineType, engineVersion, pattern, nullptr, nullptr);
}

// Varies just the optional values: -1 leaves out a number and null leaves out a time.
int statusLog(__plgl_handle *h, int osLang, int osCountry, int build, const wchar_t *patternTime,
              const wchar_t *spamTime) {
  return EN_generateStatusLogEX(h, L"host1", L"2.6", 1, 0, L"t0", 60, 0, 1, L"1001", 5, 1, L"t-1", L"Linux",
                                L"6.1", L"SP0", osLang, osCountry, L"10.0.0.1", L"00:11", L"example.com", build,
                                L"t1", L"t2", patternTime, 7, spamTime, nullptr, nullptr);
}
}  // namespace

TEST(LogDocKinds, AgainstFixturesAndPeers) {
  AgentFiles files("ENTITY_version=3.0\nENTITY_build=1123\n");
  // The lambdas capture nothing, so they convert to plain function pointers; one that captures
  // would not compile here.
  struct Kind {
    const char *fixture;
    int (*make)(__plgl_handle *);
  } kinds[] = {
      {"status.xml", [](__plgl_handle *h) { return statusLog(h, 0x64650000, 49, 1123, L"t3", L"t4"); }},
      {"virus.xml", [](__plgl_handle *h) { return virusLog(h, 3, 1, L"9.1", L"1001"); }},
      {"event.xml",
       [](__plgl_handle *h) {
         // The description holds '<', '>', '&' and quotes, so it comes through the other readers
         // whole only if the writer escapes it.
         return EN_generateEventLogEX(h, L"host1", L"2.6", 1, 0, L"t0", -480, 1, 2, 0, L"R1", 1, 0x4000011,
                                      L"disk <full> & \"more\"", nullptr, nullptr);
       }},
      {"tracking.xml",
       [](__plgl_handle *h) {
         return EN_generateEventTrackingLogEX(h, L"host1", L"2.6", 1, 0, L"t0", 0, 0, 1, 1, L"R1", 1, 1, L"ok",
                                              L"T1", L"<cmd/>", L"0", nullptr, nullptr);
       }},
      {"security.xml",
       [](__plgl_handle *h) {
         return EN_generateSecurityLogEX(h, L"host1", L"2.6", 1, 0, L"t0", 0, 0, 2, 1, L"R1", 1, 2, 21, 2,
                                         L"f.doc", L"alice@example.com", L"bob@example.com", L"Invoice",
                                         L"/q", L"qe", L"pol", L"content", 1, L"flt", L"invoice", L"matched",
                                         L"SMTP", 3, L"id-1", L"Quarantine", nullptr, nullptr);
       }},
      {"websecurity.xml",
       [](__plgl_handle *h) {
         return EN_generateWebSecurityLogEX(h, L"1", L"host1", L"2.6", 1, 0, L"t0", 0, 0, 1, 1, L"R1", 1, L"SYM",
                                            L"desc", L"ra-1", L"http://example.com/x", L"10.0.0.2", L"x.exe", 1,
                                            L"rule", nullptr, nullptr);
       }},
      {"registration.xml",
       [](__plgl_handle *h) {
         return EN_generateRegMsgEX(h, L"EN_REGISTER_REQUEST", L"2.6", L"1.0", 0x64650000, L"SN-1", L"t0",
                                    L"profile", L"https://console.example.com/", L"admin", L"secret", nullptr,
                                    nullptr);
       }},
      {"generic.xml",
       [](__plgl_handle *h) {
         return EN_generateGenericLogEX(h, L"SC_LOG_GENERIC_REQUEST", L"host1", L"2.6", 1, 0, L"t0", 0, 1,
                                        nullptr, nullptr);
       }},
  };
  for (const Kind &k : kinds) {
    // A fresh handle for each kind, since every generate call adds its message to the document
    // already there.
    __plgl_handle *h = EN_CreateHandlerWithGuid(2, "G");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(k.make(h), 0) << k.fixture;
    std::string doc = text(h);
    std::string want = fixture(k.fixture);
    while (!want.empty() && (want.back() == '\n')) want.pop_back();
    // Compared byte for byte, so attribute order, spacing and the declaration count as well.
    EXPECT_EQ(doc, want) << k.fixture;
    // The peers read what the fixture says, in the same order.
    EXPECT_EQ(peerParameters(doc), peerParameters(want)) << k.fixture;
    EN_FreeHandler(h);
  }
}

TEST(LogDocKinds, LeftOutRowsAndForms) {
  // An empty build is not a missing one: the key exists, so the agent version row is still
  // written.
  AgentFiles files("ENTITY_version=3.0\nENTITY_build=\n");
  __plgl_handle *h = EN_CreateHandlerWithGuid(2, "G");
  ASSERT_EQ(virusLog(h, 0, 0, nullptr, nullptr), 0);
  std::vector<std::string> ps = peerParameters(text(h));
  EXPECT_EQ(ps.size(), 22u);
  // Each name ends in '=', so "VLF_SecondAction=" does not match the SecondActionResult row by
  // accident.
  for (const char *gone : {"VLF_SecondAction=", "VLF_SecondActionResult=", "VLF_EngineType=", "VLF_EngineVersion=",
                           "VLF_PatternNumber="})
    for (const std::string &p : ps) EXPECT_NE(p.rfind(gone, 0), 0u) << gone;
  EXPECT_EQ(ps[5], "CLF_LogGenerationTimeZone=-480");
  EN_FreeHandler(h);

  h = EN_CreateHandlerWithGuid(2, "G");
  // Five missing values keep seven rows out, because a pattern or spam rule number is not written
  // without its update time.
  ASSERT_EQ(statusLog(h, -1, -1, -1, nullptr, nullptr), 0);
  ps = peerParameters(text(h));
  for (const char *gone : {"SLF_OSLanguage=", "SLF_OSCountryCode=", "SLF_ProductBuildNumber=", "SLF_PatternNumber=",
                           "SLF_PatternLastUpdateTime=", "SLF_SPAMRuleNumber=", "SLF_SPAMRuleLastUpdateTime="})
    for (const std::string &p : ps) EXPECT_NE(p.rfind(gone, 0), 0u) << gone;
  // The row joins version and build with a dot and fills the build up to four digits, so "3.0" and
  // an empty build give "3.0.0000".
  EXPECT_EQ(ps.back(), "SLF_AgentVersion=3.0.0000");  // empty build
  EXPECT_EQ(ps[1], "SLF_ProductName=SLF_PRODUCT_BRISEL_LN");
  EN_FreeHandler(h);

  // A missing version: no row, and the FATAL line.
  AgentFiles noVersion("ENTITY_build=1123\n");
  h = EN_CreateHandlerWithGuid(2, "G");
  ASSERT_EQ(statusLog(h, -1, -1, -1, nullptr, nullptr), 0);
  ps = peerParameters(text(h));
  // Without a version the row is dropped, but the log itself is still generated with result 0 and
  // ends with another row.
  EXPECT_NE(ps.back().rfind("SLF_AgentVersion=", 0), 0u);
  EXPECT_NE(noVersion.logText().find("Cannot load ENTITY_version or ENTITY_build's values!"), std::string::npos);
  EN_FreeHandler(h);

  // Event type in hex, component 0 as an empty value, the callback until it answers 0.
  h = EN_CreateHandlerWithGuid(2, "G");
  // Needed because the callback counts in a global; a leftover count of 3 would end it after one
  // call.
  g_calls = 0;
  ASSERT_EQ(EN_generateEventLogEX(h, L"c", L"v", 1, 0, L"t", 0, 0, 1, 0, L"r", 1, 0x4000011, L"d", threeTimes,
                                  const_cast<wchar_t *>(L"x")),
            0);
  EXPECT_EQ(g_calls, 3);
  ps = peerParameters(text(h));
  // The type is padded to eight hex digits: 0x4000011 becomes 0x04000011.
  EXPECT_NE(std::find(ps.begin(), ps.end(), "ELF_EventType=0x04000011"), ps.end());
  EXPECT_NE(std::find(ps.begin(), ps.end(), "CLF_ComponentCode="), ps.end());
  EXPECT_EQ(std::count(ps.begin(), ps.end(), "call=x"), 3);
  EN_FreeHandler(h);
}

TEST(LogDocKinds, TwoHundredMessages) {
  AgentFiles files("");
  __plgl_handle *h = EN_CreateHandlerWithGuid(2, "G");
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(EN_generateGenericLogEX(h, L"T", L"c", L"v", 1, 0, L"t", 0, 0, nullptr, nullptr), 0);
  std::string before = text(h);
  // The 201st message is refused with -1017. The comparison that follows shows that the refused
  // call left nothing half-built in the document.
  EXPECT_EQ(EN_generateGenericLogEX(h, L"T", L"c", L"v", 1, 0, L"t", 0, 0, nullptr, nullptr), -1017);
  EXPECT_EQ(text(h), before);
  EXPECT_EQ(EN_generateGenericLogEX(nullptr, L"T", L"c", L"v", 1, 0, L"t", 0, 0, nullptr, nullptr), -1000);
  EN_FreeHandler(h);
}

TEST(LogDocKinds, FormatMask) {
  // Mask and value are compared only as far as both reach: "12-3" passes "dd-dd" and "123" passes
  // "d". "1a-34" fails at its second character, where the mask wants a digit. An empty or null
  // mask or value never matches.
  struct Case {
    const char *mask;
    const wchar_t *value;
    int want;
  } cases[] = {
      {"dd-dd", L"12-34", 1}, {"dd-dd", L"12-3", 1}, {"dd-dd", L"1a-34", 0}, {"", L"12", 0},
      {"dd", L"", 0},         {nullptr, L"1", 0},    {"d", nullptr, 0},      {"ccx", L"ab9", 1},
      {"C", L"1", 0},         {"X", L"_", 0},        {"d", L"123", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(isFormatCorrect(c.mask, c.value) != 0, c.want != 0) << (c.mask ? c.mask : "null");
}

TEST(LogDocReaders, Lookups) {
  AgentFiles files("");
  // Two messages, the first with two groups that share a parameter name, so a reader looking in
  // the wrong place returns a visibly different value.
  const char *doc =
      "<Document DstType=\"X\" SrcID=\"S1\"><MSG Type=\"t\"><P Name=\"ELF_TrackingID\" Value=\"T1\"/>"
      "<P Name=\"ID\" Value=\"C7\"/><Group Type=\"Y\"><P Name=\"g\" Value=\"fromY\"/><P Name=\"inGroup\" "
      "Value=\"1\"/></Group><Group Type=\"X\"><P Name=\"g\" Value=\"fromX\"/></Group></MSG>"
      "<MSG Type=\"t\"><P Name=\"ELF_TrackingID\" Value=\"T2\"/><P Name=\"second\" Value=\"2\"/></MSG></Document>";
  wchar_t buf[64];
  // In and out: the room in characters on the way in, the need on the way out when it is too
  // small. It is set again before most calls so that one result does not steer the next.
  unsigned cap = 64;
  EXPECT_EQ(EN_Get_ELF_TrackingIDW(doc, buf, &cap), 0);
  EXPECT_EQ(std::wstring(buf), L"T1");
  cap = 64;
  // The plain lookup reads only the parameters directly under the first message, so neither a
  // value inside a group nor one in the second message is found.
  EXPECT_EQ(EN_LookUpParameter(doc, L"inGroup", buf, &cap), -1010);
  cap = 64;
  EXPECT_EQ(EN_LookUpParameter(doc, L"second", buf, &cap), -1010);
  cap = 2;
  // "T1" needs three characters with its terminator. The call reports 3, and the retry below
  // succeeds with exactly that capacity.
  EXPECT_EQ(EN_Get_ELF_TrackingIDW(doc, buf, &cap), -1009);
  EXPECT_EQ(cap, 3u);
  EXPECT_EQ(EN_Get_ELF_TrackingIDW(doc, buf, &cap), 0);
  cap = 64;
  // The group whose type equals the root's DstType is preferred, so X answers although Y comes
  // first.
  EXPECT_EQ(EN_LookUpGroupParameter(doc, L"g", buf, &cap), 0);
  EXPECT_EQ(std::wstring(buf), L"fromX");
  cap = 64;
  // The attribute is taken from the root element, not from the MSG inside it.
  EXPECT_EQ(EN_Get_Msg_AttW(doc, L"SrcID", buf, &cap), 0);
  EXPECT_EQ(std::wstring(buf), L"S1");
  cap = 64;
  EXPECT_EQ(EN_Get_Msg_AttW(doc, L"Missing", buf, &cap), -1000);
  cap = 64;
  // A null document or buffer gives -1016, while the variants working on a parsed object answer
  // -1013 for a null object.
  EXPECT_EQ(EN_Get_Msg_AttW(nullptr, L"SrcID", buf, &cap), -1016);
  EXPECT_EQ(EN_Get_Msg_AttW(doc, L"SrcID", nullptr, &cap), -1016);
  EXPECT_EQ(EN_LookUpParameterEx(nullptr, L"ID", buf, &cap), -1013);
  EXPECT_EQ(EN_Get_Msg_AttWEx(nullptr, L"SrcID", buf, &cap), -1013);

  // Only a group of another type: that one is searched; so is the first
  // group of a root without DstType.
  cap = 64;
  EXPECT_EQ(EN_LookUpGroupParameter("<Document DstType=\"X\"><MSG><Group Type=\"Y\"><P Name=\"g\" Value=\"y\"/>"
                                    "</Group></MSG></Document>",
                                    L"g", buf, &cap),
            0);
  EXPECT_EQ(std::wstring(buf), L"y");
  cap = 64;
  EXPECT_EQ(EN_LookUpGroupParameter("<Document><MSG><Group Type=\"Y\"><P Name=\"g\" Value=\"y2\"/>"
                                    "</Group></MSG></Document>",
                                    L"g", buf, &cap),
            0);
  EXPECT_EQ(std::wstring(buf), L"y2");

  // One object, several reads.
  CXMLObject *obj = EN_CreateXMLObject(doc);
  // Parsed once and used by the Ex readers below. The caller owns it and must free it after the
  // last read.
  ASSERT_NE(obj, nullptr);
  cap = 64;
  EXPECT_EQ(EN_Get_CommandIDWEx(obj, buf, &cap), 0);
  EXPECT_EQ(std::wstring(buf), L"C7");
  char narrow[8];
  memset(narrow, 'z', sizeof narrow);
  unsigned ncap = 0;
  // A capacity of 0 returns 0 without writing, which the surviving 'z' shows. Success alone
  // therefore does not mean that the buffer holds text.
  EXPECT_EQ(EN_Get_ELF_TrackingIDEx(obj, narrow, &ncap), 0);
  EXPECT_EQ(narrow[0], 'z');
  // Identifiers are never cut: the bytes needed, then the whole id.
  memset(narrow, 'z', sizeof narrow);
  ncap = 2;
  EXPECT_EQ(EN_Get_CommandIDEx(obj, narrow, &ncap), -1009);
  EXPECT_EQ(ncap, 3u);
  EXPECT_EQ(narrow[0], 'z');
  EXPECT_EQ(EN_Get_CommandIDEx(obj, narrow, &ncap), 0);
  EXPECT_EQ(std::string(narrow), "C7");
  ncap = 2;
  EXPECT_EQ(EN_Get_ELF_TrackingIDEx(obj, narrow, &ncap), -1009);
  EXPECT_EQ(ncap, 3u);
  ncap = 8;
  EXPECT_EQ(EN_Get_Msg_AttEx(obj, L"SrcID", narrow, &ncap), 0);
  EXPECT_EQ(std::string(narrow), "S1");
  EN_FreeXMLObject(obj);
  EN_FreeXMLObject(nullptr);
  EXPECT_EQ(EN_CreateXMLObject(nullptr), nullptr);

  // Identifiers of any length: a 300-character one needs 301 bytes, the
  // caller's second read with that capacity gets it whole.
  for (const char *name : {"ID", "ELF_TrackingID"}) {
    std::string longDoc = std::string("<Document><MSG><P Name=\"") + name + "\" Value=\"" + std::string(300, 'v') +
                          "\"/></MSG></Document>";
    // Sends both names through the same steps, since each identifier has its own function.
    auto read = [&](char *b, unsigned *c) {
      return strcmp(name, "ID") == 0 ? EN_Get_CommandID(longDoc.c_str(), b, c)
                                     : EN_Get_ELF_TrackingID(longDoc.c_str(), b, c);
    };
    char small[64];
    unsigned bcap = sizeof small;
    EXPECT_EQ(read(small, &bcap), -1009) << name;
    EXPECT_EQ(bcap, 301u) << name;
    // Sized from the reported need of 301, which is 300 characters and the terminator.
    std::vector<char> big(bcap);
    EXPECT_EQ(read(big.data(), &bcap), 0) << name;
    EXPECT_EQ(std::string(big.data()), std::string(300, 'v')) << name;
  }
  // The attribute readers keep the cut, always terminated.
  ncap = 2;
  // Unlike the identifier readers, this one cuts and still returns 0: a capacity of 2 leaves room
  // for "S" and the terminator.
  EXPECT_EQ(EN_Get_Msg_Att(doc, L"SrcID", narrow, &ncap), 0);
  EXPECT_EQ(std::string(narrow), "S");

  // Not a document at all: the parts that are missing are reported.
  cap = 64;
  // Text that does not parse is not an error of its own. The parameter lookup reports its usual
  // "not found", the group lookup -1000.
  EXPECT_EQ(EN_LookUpParameter("not xml", L"ID", buf, &cap), -1010);
  EXPECT_EQ(EN_LookUpGroupParameter("not xml", L"ID", buf, &cap), -1000);
  EXPECT_EQ(EN_LookUpParameter("<a><b/></a>", L"ID", buf, &cap), -1010);
}

TEST(LogDocReaders, CharactersAboveTheBasicPlane) {
  AgentFiles files("");
  __plgl_handle *h = EN_CreateHandlerWithGuid(2, "G");
  EN_AddLogType(h, L"T");
  // U+1F600 is one wchar_t here but two XMLCh units, so it shows whether the conversions count
  // characters or units.
  EN_AddLogParameter(h, L"ELF_TrackingID", L"a\U0001F600b");
  std::string doc = text(h);
  // The literal is split because a hex escape takes in every hex digit after it, and the 'b' would
  // become part of \x80.
  EXPECT_NE(doc.find("a\xF0\x9F\x98\x80" "b"), std::string::npos);
  wchar_t buf[8];
  unsigned cap = 8;
  ASSERT_EQ(EN_Get_ELF_TrackingIDW(doc.c_str(), buf, &cap), 0);
  EXPECT_EQ(std::wstring(buf), L"a\U0001F600b");
  // Three is one short: the need is counted in wchar_t, so the pair counts once and the answer is
  // 4, not 5.
  cap = 3;
  EXPECT_EQ(EN_Get_ELF_TrackingIDW(doc.c_str(), buf, &cap), -1009);
  EXPECT_EQ(cap, 4u);  // three characters and the terminator
  EN_FreeHandler(h);

  // The conversion never writes past n units, nor half a pair.
  XMLCh out[4] = {1, 1, 1, 1};
  // With n = 2, 'x' takes the first unit and the terminator the second. The pair does not fit and
  // is dropped whole, and out[2] keeps its 1.
  EXPECT_EQ(wchar2XMLCh(L"x\U0001F600", out, 2), 0);
  EXPECT_EQ(out[0], u'x');
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 1);
  // Null input is an error, yet the buffer is still terminated, so a caller that ignores the
  // result reads an empty string.
  EXPECT_EQ(wchar2XMLCh(nullptr, out, 2), -1);
  EXPECT_EQ(out[0], 0);
}
