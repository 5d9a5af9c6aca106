// The Notes settings file copied from notes.ini, and the message texts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../../../scan/tasks/tests/rt_util.h"
#include "entconf.h"
#include "entlogger.h"
#include "entproduct.h"
#include "entsettings.h"
#include "fx/dm_crypt.h"

namespace {

// The process id keeps parallel test runs apart. Whatever an earlier use of the same name left
// behind is removed first, so each caller starts with an empty directory.
std::string scratch(const std::string &name) {
  const char *t = getenv("TMPDIR");
  std::string d = std::string(t ? t : "/tmp") + "/productsettings-" + std::to_string(getpid()) + "-" + name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// The stream is a temporary, closed at the end of the statement, so the text is on disk before the
// next call reads it. Binary mode keeps line ends and the zero bytes of UTF-16 as given.
void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
std::string slurp(const std::string &path) { return rt::readFile(path); }

// Runs initNotesAPICfgFile in a directory holding the given notes.ini.
struct Settings {
  // The checks here are EXPECT because googletest's fatal assertions return from the function,
  // which a constructor does not allow. A failed step is therefore reported and the rest still
  // runs.
  Settings(const std::string &name, const std::string &ini, const std::string &cfg = "") : dir(scratch(name)) {
    write(dir + "/notes.ini", ini);
    write(dir + "/Entity.cfg", cfg);
    EXPECT_EQ(0, EN_openConfigFile((dir + "/Entity.cfg").c_str()));
    char old[1024];
    EXPECT_NE(nullptr, getcwd(old, sizeof old));
    // The function gets only the path of the file to write and finds notes.ini through the current
    // directory. That directory belongs to the whole process, so it is put back right after the
    // call.
    EXPECT_EQ(0, chdir(dir.c_str()));
    rc = initNotesAPICfgFile((dir + "/Entity.ini").c_str());
    EXPECT_EQ(0, chdir(old));
    EN_closeConfigFile();
    out = slurp(dir + "/Entity.ini");
    // The information is read last, since the tests expect it to reflect the notes.ini and
    // Entity.cfg just processed.
    ProductInfoRead(&info);
  }
  ~Settings() { std::filesystem::remove_all(dir); }
  // The added newline ties the match to the end of a line, so "Ports=TCPIP" does not match
  // "Ports=TCPIP,LAN0". The start is not tied: "KeyFilename=x" would also be found inside
  // "ServerKeyFilename=x".
  bool has(const std::string &line) const { return out.find(line + "\n") != std::string::npos; }
  std::string dir, out;
  int rc;
  ProductInfo info;
};

TEST(NotesSettings, KeysAreCopiedFromNotesIni) {
  const std::string optional = "DateOrder=DMY\nClockType=24_HOUR\nDateSeparator=.\nTimeSeparator=:\nTimeZone=-1\nDST=1\nDSTlaw=3,-1,1,10,-1,1\n";
  {
    // ServerKeyFilename wins over KeyFilename, and a relative name is joined to Directory:
    // server.id is written as KeyFilename=/notesdata/server.id.
    Settings s("relative", "[Notes]\nDirectory=/notesdata\nServerKeyFilename=server.id\nKeyFilename=user.id\nPorts=TCPIP\nTCPIP=TCP, 0, 15, 0\n" + optional);
    EXPECT_EQ(0, s.rc);
    EXPECT_TRUE(s.has("Directory=/notesdata")) << s.out;
    EXPECT_TRUE(s.has("KeyFilename=/notesdata/server.id")) << s.out;
    EXPECT_TRUE(s.has("Ports=TCPIP"));
    EXPECT_TRUE(s.has("TCPIP=TCP, 0, 15, 0"));
    EXPECT_TRUE(s.has("DSTlaw=3,-1,1,10,-1,1"));
    EXPECT_TRUE(s.has("DateSeparator=."));
    // This is checked apart because has() would accept the key under its old name too.
    EXPECT_EQ(std::string::npos, s.out.find("ServerKeyFilename"));
    EXPECT_STREQ("/notesdata", s.info.dataDirectory);
    EXPECT_STREQ("/notesdata/server.id", s.info.userIdFile);
    EXPECT_STREQ("", s.info.userIdPassword);
  }
  {
    // An absolute key file name is copied unchanged. UserKeyFileName from Entity.cfg replaces it
    // in the product information only, not in the settings file.
    Settings s("absolute", "[Notes]\nDirectory=/notesdata\nKeyFilename=/ids/server.id\nPorts=TCPIP\nTCPIP=TCP\n",
               "UserKeyFileName=/ids/agent.id\n");
    EXPECT_EQ(0, s.rc);
    EXPECT_TRUE(s.has("KeyFilename=/ids/server.id")) << s.out;
    EXPECT_STREQ("/ids/agent.id", s.info.userIdFile);
    // An optional key that notes.ini lacks is left out and does not make the call fail.
    EXPECT_EQ(std::string::npos, s.out.find("DateOrder"));
  }
  {
    // The second port has no key: -1, the first copied, the optional keys still copied.
    Settings s("ports", "[Notes]\nDirectory=/d\nServerKeyFilename=s.id\nPorts=TCPIP,LAN0,SPX\nTCPIP=TCP\nSPX=x\nClockType=12_HOUR\nDST=0\n");
    EXPECT_EQ(-1, s.rc);
    EXPECT_TRUE(s.has("TCPIP=TCP")) << s.out;
    // SPX does have a key in notes.ini, so its absence shows that copying ports ends at LAN0
    // instead of skipping it.
    EXPECT_EQ(std::string::npos, s.out.find("SPX="));
    EXPECT_TRUE(s.has("ClockType=12_HOUR"));
    EXPECT_TRUE(s.has("DST=0"));
  }
  // All of these return -1; written tells how far the call got. Without a usable Directory nothing
  // is written, while a missing key file name or port list is noticed only after output has begun.
  struct Case {
    const char *name, *ini;
    bool written;
  } failing[] = {
      {"emptydir", "[Notes]\nDirectory=\nServerKeyFilename=s.id\nPorts=TCPIP\nTCPIP=TCP\n", false},
      {"nodir", "[Notes]\nServerKeyFilename=s.id\nPorts=TCPIP\nTCPIP=TCP\n", false},
      {"nokey", "[Notes]\nDirectory=/d\nPorts=TCPIP\nTCPIP=TCP\n", true},
      {"noports", "[Notes]\nDirectory=/d\nKeyFilename=k.id\nTCPIP=TCP\n", true},
      {"othersection", "[Other]\nDirectory=/d\nKeyFilename=k.id\nPorts=TCPIP\nTCPIP=TCP\n", false},
  };
  for (const Case &c : failing) {
    Settings s(c.name, c.ini);
    EXPECT_EQ(-1, s.rc) << c.name;
    EXPECT_EQ(c.written, !s.out.empty()) << c.name << ": " << s.out;
  }
}

TEST(NotesSettings, ThePasswordIsDeciphered) {
  std::string keys = scratch("key");
  ASSERT_EQ(0, dm_createCryptKeyFile((keys + "/crypt.key").c_str()));
  // The key has to be loaded before the password is sealed and stay loaded while the cases run, or
  // the sealed one could not be deciphered.
  ASSERT_EQ(0, dm_loadCryptKey((keys + "/crypt.key").c_str()));
  char sealed[256];
  ASSERT_GT(dm_encryptString("s3cret=pass", sealed, sizeof sealed), 0);
  const std::string ini = "[Notes]\nDirectory=/d\nKeyFilename=k.id\nPorts=TCPIP\nTCPIP=TCP\n";
  // Only a value sealed with the loaded key gives a password. Plain text, a damaged value and no
  // value all give an empty one, and the call still succeeds.
  struct Case {
    std::string cfg;
    const char *want;
  } cases[] = {{std::string("UserKeyFilePsw=") + sealed + "\n", "s3cret=pass"},
               {"UserKeyFilePsw=plaintext\n", ""},
               {"UserKeyFilePsw=!CRYPT!garbage\n", ""},
               {"", ""}};
  for (const Case &c : cases) {
    Settings s("psw", ini, c.cfg);
    EXPECT_EQ(0, s.rc);
    EXPECT_STREQ(c.want, s.info.userIdPassword) << c.cfg;
    EXPECT_EQ(std::string::npos, s.out.find("s3cret")) << "the password never goes to the settings file";
  }
  // The loaded key is shared by the whole process, so it is cleared for the tests that follow.
  dm_clearCryptKey();
  std::filesystem::remove_all(keys);
}

TEST(NotesSettings, DomsimNotesIniGivesACompleteSettingsFile) {
  rt::Installed dir(false);
  ASSERT_EQ(0, dir.initRc());
  Settings s("domsim", slurp(dir.file("notes.ini")));
  EXPECT_EQ(0, s.rc) << s.out;
  EXPECT_TRUE(s.has("Directory=" + dir.path())) << s.out;
  EXPECT_TRUE(s.has("KeyFilename=" + dir.path() + "/server.id")) << s.out;
  EXPECT_TRUE(s.has("Ports=TCPIP"));
  // The newline in front makes each key start a line, so "TimeZone=" inside a longer key would not
  // count. Only presence is checked, not the value.
  for (const char *k : {"TCPIP=", "DateOrder=", "ClockType=", "DateSeparator=", "TimeSeparator=", "TimeZone=",
                        "DST=", "DSTlaw="})
    EXPECT_NE(std::string::npos, s.out.find(std::string("\n") + k)) << k;
}

// --- message texts ---

std::string utf16(const std::string &ascii) {
  // The byte order mark comes first, then each character with its low byte before a zero high
  // byte, so "a=b" takes 2 + 6 = 8 bytes. This holds for ASCII input only.
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  std::istringstream in(slurp(std::string(getenv("KIVO_SRC")) + "/agent/product/strmsg.txt"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(0, line.find('=')));
  return out;
}

// A null text becomes "<null>", so a table that was not loaded gives a readable mismatch instead
// of a crash.
std::string narrow(const wchar_t *w) { return w ? std::string(w, w + wcslen(w)) : "<null>"; }

class Texts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch("texts");
    // The loader finds its directory through this package file, so plagentdir makes it read the
    // strmsg.dat that load() writes here.
    write(dir + "/plagentpkg", "plagentdir=" + dir + "\n");
    setenv("KIVO_PLAGENTPKG", (dir + "/plagentpkg").c_str(), 1);
    EN_Logger_setLogPath((dir + "/debug.log").c_str());
    // The number of lines in strmsg.txt is fixed here and has to change with it when a text is
    // added or removed.
    ASSERT_EQ(62u, names().size());
  }
  void TearDown() override {
    destroyStringTable();
    std::filesystem::remove_all(dir);
  }
  int load(const std::string &text) {
    write(dir + "/strmsg.dat", utf16(text));
    return loadStringTable();
  }
  std::string dir;
};

TEST_F(Texts, NamesMatchWithoutCaseAndTextsKeepTheirEquals) {
  std::string text;
  for (auto &n : names()) {
    std::string lower = n;
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    text += lower + "=text of " + n + "\r\n";
  }
  // A line without an equals sign and a name not in the table are passed over without failing the
  // load.
  text += "noequalsign\nNotInTheTable=zzz\nSuccessResultCode=a=b \n";
  ASSERT_EQ(0, load(text));
  EXPECT_EQ("a=b ", narrow(wSuccessResultCode));  // the later line wins, nothing trimmed
  EXPECT_EQ("text of OPPAttachmentFilterDocName", narrow(wOPPAttachmentFilterDocName));
  EXPECT_EQ("text of InProgressResultCode", narrow(wInProgressResultCode));
  EXPECT_EQ("text of Unknown", narrow(wUnknown));
  destroyStringTable();
  EXPECT_EQ(nullptr, wSuccessResultCode);
  destroyStringTable();  // twice is harmless
}

TEST_F(Texts, AMissingNameFailsAndKeepsNothing) {
  auto all = names();
  // The first, a middle and the last name are left out in turn, so stopping early or late in the
  // table makes no difference.
  for (size_t skip : {size_t(0), size_t(30), all.size() - 1}) {
    std::string text;
    for (size_t i = 0; i < all.size(); i++)
      if (i != skip) text += all[i] + "=t\n";
    // The log is emptied in each round so that a message from the round before cannot satisfy the
    // check.
    write(dir + "/debug.log", "");
    EXPECT_EQ(0x70010010, load(text)) << all[skip];
    std::string log = slurp(dir + "/debug.log");
    EXPECT_NE(std::string::npos, log.find("Failed to load string item " + all[skip] + " from <" + dir + "/strmsg.dat>"))
        << log;
    // One missing name drops the whole table: texts that were in the file are null as well.
    EXPECT_EQ(nullptr, wInProgressResultCode);
    EXPECT_EQ(nullptr, wOPPAttachmentFilterDocName);
    EXPECT_EQ(nullptr, wEventMsgPatternUpdated);
  }
  // A line longer than 1,023 characters goes on as a line of its own.
  std::string text;
  for (auto &n : all) text += n + "=t\n";
  // "Unknown=" has 8 characters, and 8 + 1015 = 1023 fills one line exactly. The rest is read as a
  // new line, FailResultCode=tail, which replaces the earlier "t".
  text += "Unknown=" + std::string(1015, 'x') + "FailResultCode=tail\n";
  ASSERT_EQ(0, load(text));
  EXPECT_EQ(1015u, wcslen(wUnknown));
  EXPECT_EQ("tail", narrow(wFailResultCode));
  destroyStringTable();

  std::filesystem::remove(dir + "/strmsg.dat");
  EXPECT_EQ(ENOENT, loadStringTable());
  EXPECT_NE(std::string::npos, slurp(dir + "/debug.log").find("Failed to open file <" + dir + "/strmsg.dat>"));
  // Now the package file itself is missing, so loading fails one step earlier, before there is a
  // directory in which to look for strmsg.dat.
  setenv("KIVO_PLAGENTPKG", (dir + "/nothere").c_str(), 1);
  EXPECT_NE(0, loadStringTable());
  EXPECT_NE(std::string::npos, slurp(dir + "/debug.log").find("Failed to find PL Agent program location"));
}

TEST_F(Texts, TheBuiltFileLoads) {
  std::string bin = getenv("KIVO_BIN");
  write(dir + "/plagentpkg", "plagentdir=" + bin + "\n");
  ASSERT_EQ(0, loadStringTable());
  EXPECT_EQ("Success", narrow(wSuccessResultCode));
  std::string built = slurp(bin + "/strmsg.dat");
  ASSERT_GE(built.size(), 2u);
  EXPECT_EQ("\xff\xfe", built.substr(0, 2));
  // iconv agrees that it is the UTF-16LE form of the readable file.
  std::string decoded = rt::capture({"/usr/bin/iconv", "-f", "UTF-16", "-t", "UTF-8", bin + "/strmsg.dat"});
  // Decoding from UTF-16 uses up the byte order mark, so the result must equal the source text
  // byte for byte, line ends included.
  EXPECT_EQ(slurp(std::string(getenv("KIVO_SRC")) + "/agent/product/strmsg.txt"), decoded);
}

}  // namespace
