// Scan switches on an installed kvconf.nsf, and the status and server
// document readers.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "../../../scan/tasks/tests/rt_util.h"
#include "entscan.h"
#include "notes_docs.h"

namespace {

using notesdocs::setServer;

using Items = std::map<std::string, std::string>;

// Names in drop are items to take off the document, which is how the tests get one without
// FileType or ScanEnable.
void setItems(const std::string &db, const char *form, const Items &items, const std::vector<std::string> &drop = {}) {
  notesdocs::setItems(db, form, items, drop);
}

struct Doc {
  std::string scanEnable, fileType;
  TIMEDATE modified;
};

Doc readDoc(const std::string &db, const char *form) {
  Doc d{};
  auto ids = rt::search(db, std::string("Form='") + form + "'");
  DBHANDLE h = 0;
  // Anything but exactly one matching document gives an empty Doc, so a lost or doubled document
  // shows up as a failed comparison in the test.
  if (ids.size() != 1 || NSFDbOpen(db.c_str(), &h) != NOERROR) return d;
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(h, ids[0], 0, &n) == NOERROR) {
    d.scanEnable = rt::itemText(n, "ScanEnable");
    d.fileType = rt::itemText(n, "FileType");
    NSFNoteGetInfo(n, _NOTE_MODIFIED, &d.modified);
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return d;
}

class Switches : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, dir.initRc());
    ASSERT_EQ(0, dir.installRc()) << dir.installOut();
    // The switches work only through the session's server, as the end of the first test shows, so
    // it has to be named before any of them is called.
    setServer("CN=mail1/O=Kivo");
    kvconf = dir.file("kvconf.nsf");
  }
  rt::Installed dir;
  std::string kvconf;
};

TEST_F(Switches, OnAndOffWriteTheTaskDocument) {
  // Each row gives the items before the call, then the expected result, ScanEnable, FileType and
  // whether the document was saved. Switching on takes FileType from FileTypeSet: "Att" gives 1,
  // "ALL" gives 0, and "xyz" is refused with the document untouched. Switching off sets FileType
  // to 2. A document already in the wanted state is not saved, so its FileType stays as it was.
  struct Case {
    int task;
    const char *form;
    bool on;
    Items before;
    int result;
    const char *scanEnable, *fileType;
    bool saved;
  } cases[] = {
      {1, "MailConfiguration", true, {{"ScanEnable", "0"}, {"FileType", "2"}, {"FileTypeSet", "Att"}}, 0, "1", "1", true},
      {2, "ReplicationConfiguration", true, {{"ScanEnable", "0"}, {"FileType", "2"}, {"FileTypeSet", "ALL"}}, 0, "1", "0", true},
      {3, "OnDemand", true, {{"ScanEnable", "1"}, {"FileType", "2"}, {"FileTypeSet", "Att"}}, 0, "1", "2", false},
      {1, "MailConfiguration", false, {{"ScanEnable", "1"}, {"FileType", "2"}, {"FileTypeSet", "All"}}, 0, "0", "2", true},
      {1, "MailConfiguration", false, {{"ScanEnable", "1"}, {"FileType", "0"}, {"FileTypeSet", "All"}}, 0, "0", "2", true},
      {1, "MailConfiguration", true, {{"ScanEnable", "0"}, {"FileType", "2"}, {"FileTypeSet", "xyz"}}, 0x70000385, "0", "2", false},
      // "Y" reads as 0: switching off leaves it.
      {2, "ReplicationConfiguration", false, {{"ScanEnable", "Y"}, {"FileType", "1"}, {"FileTypeSet", "All"}}, 0, "Y", "1", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.form) + (c.on ? " on " : " off ") + c.before.at("FileTypeSet"));
    setItems(kvconf, c.form, c.before);
    Doc before = readDoc(kvconf, c.form);
    // TIMEDATE counts in hundredths of a second, so 30 ms puts a save on a later tick than the one
    // read into before.
    usleep(30000);  // a save shows in the modified time
    EXPECT_EQ(c.result, c.on ? EnableScan(c.task) : DisableScan(c.task));
    Doc after = readDoc(kvconf, c.form);
    EXPECT_EQ(c.scanEnable, after.scanEnable);
    EXPECT_EQ(c.fileType, after.fileType);
    // The items alone cannot tell an unchanged document from one saved again with the same values;
    // the modified time can.
    EXPECT_EQ(c.saved, memcmp(&before.modified, &after.modified, sizeof(TIMEDATE)) != 0);
  }
  // Tasks 1 to 3 have a document; the numbers just outside that range, 0 and 4, are rejected with
  // -1.
  EXPECT_EQ(-1, DisableScan(4));
  EXPECT_EQ(-1, EnableScan(0));

  // A missing FileType: the failure comes back, nothing is saved.
  setItems(kvconf, "MailConfiguration", {{"ScanEnable", "0"}, {"FileTypeSet", "All"}}, {"FileType"});
  EXPECT_EQ(0x70000000 + 784, EnableScan(1));
  EXPECT_EQ("0", readDoc(kvconf, "MailConfiguration").scanEnable);

  // Only through the session's server; no document at all.
  setServer("CN=other/O=Else");
  // The mask keeps bits 16 to 30, so this checks the kind of failure and leaves the code in the
  // low 16 bits open.
  EXPECT_EQ(0x70000000, EnableScan(1) & 0x7FFF0000);
  // The right server is put back first; otherwise the last EnableScan would fail for the server
  // and not for the deleted document.
  setServer("CN=mail1/O=Kivo");
  auto ids = rt::search(kvconf, "Form='OnDemand'");
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen(kvconf.c_str(), &h));
  // at() throws when the search found nothing, which fails the test instead of reading past an
  // empty vector.
  ASSERT_EQ(NOERROR, NSFNoteDelete(h, ids.at(0), 0));
  NSFDbClose(h);
  EXPECT_EQ(0x70010002, EnableScan(3));
}

TEST_F(Switches, TheSwitchReadsBack) {
  struct Case {
    const char *value;
    int want;
  } cases[] = {{"1", 1}, {"0", 0}, {"Y", 0}, {"2", 1}};
  for (const Case &c : cases) {
    setItems(kvconf, "MailConfiguration", {{"ScanEnable", c.value}});
    // 7 is a value the reader does not produce, so a flag that was never written cannot pass for 0
    // or 1. After the failure below, it has to be still there.
    int32_t flag = 7;
    EXPECT_EQ(0, processDocEx(&flag, ScanCfgGetEnableFlag, "kvconf.nsf", "Form='MailConfiguration'", nullptr,
                              nullptr, 1));
    EXPECT_EQ(c.want, flag) << c.value;
  }
  setItems(kvconf, "MailConfiguration", {}, {"ScanEnable"});
  int32_t flag = 7;
  EXPECT_EQ(0x70000000 + 784,
            processDocEx(&flag, ScanCfgGetEnableFlag, "kvconf.nsf", "Form='MailConfiguration'", nullptr, nullptr, 1));
  EXPECT_EQ(7, flag);
}

TEST(ProgramVersion, WordsAreKeptAndCutToTheField) {
  // The trailing month, day and year are dropped by counting words, not by recognising a date.
  // Five words leave the first two, four leave the first, and three leave nothing, so "2.6 Feb
  // 2004" gives an empty text. One or two words are kept whole, and seven still give only two.
  struct Case {
    const wchar_t *in;
    const wchar_t *want;
  } cases[] = {{L"2.6 SP1 Feb  5 2004", L"2.6 SP1"}, {L"2.6 Feb 5 2004", L"2.6"}, {L"2.6 Feb 2004", L""},
               {L"2.6 SP1", L"2.6 SP1"},           {L"  2.6  ", L"2.6"},         {L"", L""},
               {L"a b c d e f g", L"a b"}};
  for (const Case &c : cases) {
    std::wstring in = c.in;
    wchar_t out[32];
    // With the buffer full of Z, the comparison holds only if the function writes its own
    // terminator, even for an empty result.
    wmemset(out, L'Z', 32);
    splitProgramVersion(out, 32, in.data());
    EXPECT_EQ(std::wstring(c.want), std::wstring(out)) << std::string(in.begin(), in.end());
  }
  std::wstring longer(40, L'x');
  // These are five words again, so the first two would be kept, but the 40 x already overfill the
  // field: 31 characters and the terminator remain.
  longer += L" y Feb 5 2004";
  // The buffer has two elements more than the size passed, so a write just past the field would
  // replace the Z at index 32.
  wchar_t out[34];
  wmemset(out, L'Z', 34);
  splitProgramVersion(out, 32, longer.data());
  EXPECT_EQ(std::wstring(31, L'x'), std::wstring(out));
  EXPECT_EQ(L'Z', out[32]);
}

// A scratch database in the data directory with one document of items.
class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, dir.initRc());
    ASSERT_EQ(NOERROR, NSFDbCreate("status.nsf", DBCLASS_NOTEFILE, TRUE));
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test then runs on
  // and fails at its own read.
  void make(const char *form, const Items &items) {
    DBHANDLE h = 0;
    ASSERT_EQ(NOERROR, NSFDbOpen("status.nsf", &h));
    NOTEHANDLE n = 0;
    ASSERT_EQ(NOERROR, NSFNoteCreate(h, &n));
    NSFItemSetText(n, "Form", form, static_cast<WORD>(strlen(form)));
    for (auto &kv : items) NSFItemSetText(n, kv.first.c_str(), kv.second.c_str(), static_cast<WORD>(kv.second.size()));
    ASSERT_EQ(NOERROR, NSFNoteUpdate(n, 0));
    NSFNoteClose(n);
    NSFDbClose(h);
  }
  int read(const char *form, EN_DOCPROC proc, ProductInfo *info) {
    // The temporary string with the formula lives until the full expression ends, so its c_str()
    // stays valid throughout the call.
    return processDocEx(info, proc, "status.nsf", (std::string("Form='") + form + "'").c_str(), nullptr, nullptr, 0);
  }
  rt::Installed dir{false};
};

TEST_F(Readers, StatusDocumentFillsTheRecord) {
  // An internal number of five or more digits gives the pattern number by losing its last two
  // digits and keeping three: 1234567 becomes 12345, then 345, and 160000 becomes 600. The shorter
  // 9999 is used as it is and wins over pattern_version_curr, which counts only when internalPVer
  // is absent. Row C also shows that item names match without regard to case.
  struct Case {
    const char *form;
    Items items;
    int internal, pattern, build;
    const wchar_t *version;
    double number;
  } cases[] = {
      {"A", {{"internalPVer", "1234567"}, {"BuildNumber", "1527"}, {"kivo_version", "2.6 SP1 Feb  5 2004"}}, 1234567, 345, 1527, L"2.6 SP1", 2.6},
      {"B", {{"internalPVer", "9999"}, {"pattern_version_curr", "55"}, {"kivo_version", "3.0 Feb 2004"}}, 9999, 9999, 0, L"", 0.0},
      {"C", {{"pattern_version_curr", "600"}, {"buildnumber", "12"}}, 0, 600, 12, L"keep", 0.0},
      {"D", {{"internalPVer", "160000"}}, 160000, 600, 0, L"keep", 0.0},
      {"E", {}, 0, 0, 0, L"keep", 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form);
    // Each case uses a form of its own because the documents pile up in one database, and the
    // formula must find just one.
    make(c.form, c.items);
    ProductInfo info;
    memset(&info, 0, sizeof info);
    // Without a kivo_version item the text is left alone, so "keep" survives, while the number is
    // set to 0 even though it starts as 9.
    wcscpy(info.productVersion, L"keep");
    info.productVersionNumber = 9;
    ASSERT_EQ(0, read(c.form, ProgramStatusDocReadProc, &info));
    EXPECT_EQ(c.internal, info.internalPatternNumber);
    EXPECT_EQ(c.pattern, info.patternNumber);
    EXPECT_EQ(c.build, info.buildNumber);
    EXPECT_EQ(std::wstring(c.version), std::wstring(info.productVersion));
    EXPECT_DOUBLE_EQ(c.number, info.productVersionNumber);
  }

  make("F", {{"spam_version", "321"}, {"spam_header_version", "45"}, {"qore_version", "6.510"}});
  ProductInfo info;
  memset(&info, 0, sizeof info);
  ASSERT_EQ(0, read("F", ProgramStatusDocReadProc, &info));
  EXPECT_EQ(321, info.spamBodyNumber);
  EXPECT_EQ(45, info.spamHeaderNumber);
  EXPECT_DOUBLE_EQ(6.51, info.engineVersion);
  // The creation time: "YYYY-MM-DD HH:MM:SS".
  std::wstring setup = info.setupTime;
  ASSERT_EQ(19u, setup.size()) << std::string(setup.begin(), setup.end());
  for (size_t i = 0; i < setup.size(); i++) {
    // L'9' stands for any digit here; the other positions must hold exactly the separator named.
    wchar_t want = i == 4 || i == 7 ? L'-' : i == 10 ? L' ' : i == 13 || i == 16 ? L':' : L'9';
    if (want == L'9')
      EXPECT_TRUE(iswdigit(setup[i])) << i;
    else
      EXPECT_EQ(want, setup[i]) << i;
  }
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char year[8];
  strftime(year, sizeof year, "%Y", &tm);
  EXPECT_EQ(std::string(year), std::string(setup.begin(), setup.begin() + 4));
}

TEST_F(Readers, ServerDocumentGivesTheWebAddress) {
  OperatingSystemInfo os;
  memset(&os, 0, sizeof os);
  ASSERT_EQ(0, GetOperatingSystemInfo(&os, 0x10));
  std::wstring system = os.hostName;
  // This is the host name expected when the document names none; the dot is added only if there is
  // a domain.
  if (os.domainName[0]) system += std::wstring(L".") + os.domainName;

  // HTTP_HostName counts only when HTTP_BindToHostName is "1" and the name is not empty; S3 and S4
  // fall back to the system's name. In S2 the missing port is reported as a failure, yet port 80
  // and the host are still filled in.
  struct Case {
    const char *form;
    Items items;
    int result, port;
    std::wstring host;
  } cases[] = {
      {"S1", {{"HTTP_Port", "8080"}, {"HTTP_BindToHostName", "1"}, {"HTTP_HostName", "web.example.org"}}, 0, 8080, L"web.example.org"},
      {"S2", {{"HTTP_BindToHostName", "1"}, {"HTTP_HostName", "h"}}, 784, 80, L"h"},
      {"S3", {{"HTTP_Port", "81"}, {"HTTP_BindToHostName", "0"}, {"HTTP_HostName", "ignored"}}, 0, 81, system},
      {"S4", {{"HTTP_Port", "82"}, {"HTTP_BindToHostName", "1"}, {"HTTP_HostName", ""}}, 0, 82, system},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form);
    make(c.form, c.items);
    ProductInfo info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(c.result == 0 ? 0 : static_cast<int>(0x70000000 + c.result), read(c.form, HTTPServerConfReadProc, &info));
    EXPECT_EQ(c.port, info.webPort);
    EXPECT_EQ(c.host, std::wstring(info.webHostName));
  }
}

}  // namespace
