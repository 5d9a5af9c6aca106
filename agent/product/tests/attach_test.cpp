// The adapter's attach and detach as the agent program calls them, against
// an installed data directory: the wait before the Notes start, the
// settings file, the agent's version, the ID in effect and the failures
// that reach the management side through EN_reg_result.
#include <dlfcn.h>

#include "agent_fixture.h"
#include "fx/dm_crypt.h"

using namespace agentfx;

namespace {

// Most tests here write a settings text with config(), call EN_processAttach() and check its
// return value together with what it leaves behind: the debug log, the settings read back through
// cfg(), the product record and Entity.ini. current() takes a fresh copy of that record, so it is
// called after the attach whose result it should show. Detach follows, and returns 1 even where
// the attach had failed. The last test uses no fixture and looks the entries up in the built
// library.
ProductInfo current() {
  ProductInfo info;
  ProductInfoRead(&info);
  return info;
}

TEST_F(Agent, AttachWaitsAsConfiguredAndDetachKeepsTheSettingsFileOnlyAtDebugLevel) {
  // slept is in milliseconds while the setting is in seconds: 3 gives {3000}, 100 is held to a
  // minute and gives {60000}, and a missing key gives {5000}. The values -5 and abc give no wait
  // at all, not the default.
  struct Case {
    const char *keys;
    std::vector<int> slept;
    bool sleepLine, iniKept;
  } cases[] = {
      {"LOG_level=0\nNotesAPIInitTimeout=100\n", {60000}, true, true},
      {"LOG_level=1\nNotesAPIInitTimeout=-5\n", {}, false, false},
      {"LOG_level=2\nNotesAPIInitTimeout=abc\n", {}, false, false},
      {"", {5000}, true, false},  // the level stays as it was (fatal)
      {"LOG_level=0\n", {5000}, true, true},
      {"LOG_level=1\nNotesAPIInitTimeout=3\n", {3000}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keys);
    config(c.keys);
    // The recorded waits outlast a row. Without this the second row would still see the 60000 of
    // the first.
    sleeps().clear();
    // The log is searched for "Sleep " below, so a line left by an earlier row would fail the rows
    // that expect no wait. Removing a file that is not there is no error.
    std::filesystem::remove(entity + "/debug.log");
    ASSERT_EQ(1, EN_processAttach());
    EXPECT_EQ(c.slept, sleeps());
    std::string log = debugLog();
    char line[80];
    snprintf(line, sizeof line, "Sleep %d seconds before initializing Notes API", c.slept.empty() ? 0 : c.slept[0] / 1000);
    EXPECT_EQ(c.sleepLine, log.find(line) != std::string::npos);
    // The wider search catches a sleep line with some other number. In a row without a wait the
    // exact text above says 0 seconds, and alone would miss a line saying 5.
    EXPECT_EQ(c.sleepLine, log.find("Sleep ") != std::string::npos);
    EXPECT_EQ("2.5", cfg("ENTITY_version"));
    EXPECT_EQ("1142", cfg("ENTITY_build"));
    ProductInfo info = current();
    EXPECT_STREQ("CN=mail1/O=Kivo", info.serverName);
    EXPECT_STREQ("CN=mail1/O=Kivo", info.userName);  // the server's own ID
    EXPECT_EQ(dir.path(), std::string(info.dataDirectory));
    EXPECT_EQ(2, info.productType);
    EXPECT_EQ(1527, info.buildNumber);
    EXPECT_TRUE(info.mailScanEnabled);
    // The session runs under Entity.ini and reaches the data directory.
    ASSERT_TRUE(exists("Entity.ini"));
    char value[256] = {0};
    EXPECT_FALSE(OSGetEnvironmentString("ServerName", value, sizeof value - 1));
    EXPECT_EQ(1, EN_processDetach());
    EXPECT_EQ(c.iniKept, exists("Entity.ini"));
    EXPECT_NE(std::string::npos, debugLog().find("Primary Notes API termination succeed"));
    // Rows at level 0 keep the file after the detach. If it stayed, the exists check of the next
    // row could pass on the old file.
    std::filesystem::remove(entity + "/Entity.ini");
  }
  EXPECT_EQ(1, EN_processDetach()) << "a second detach does nothing";
}

TEST_F(Agent, TheUserIdOfTheEntityIsSwitchedToAndAWrongPasswordFailsTheAttach) {
  const std::string keys = entity + "/crypt.key";
  ASSERT_EQ(0, dm_createCryptKeyFile(keys.c_str()));
  // The key has to be loaded before dm_encryptString is called below, and it stays loaded for the
  // attach, which has to decrypt UserKeyFilePsw.
  ASSERT_EQ(0, dm_loadCryptKey(keys.c_str()));
  const std::string id = dir.file("agent.id");
  ASSERT_EQ(NOERROR, NotesSimCreateIDFile(id.c_str(), "Kivo Agent/Kivo", "right pass"));
  char right[256], wrong[256];
  ASSERT_GT(dm_encryptString("right pass", right, sizeof right), 0);
  // The wrong password is encrypted as properly as the right one, so the first attach gets as far
  // as the ID file and is refused there, not at decryption.
  ASSERT_GT(dm_encryptString("wrong pass", wrong, sizeof wrong), 0);

  config("LOG_level=1\nUserKeyFileName=" + id + "\nUserKeyFilePsw=" + wrong + "\n");
  EXPECT_EQ(0, EN_processAttach());
  EXPECT_NE(std::string::npos, debugLog().find("Failed to switch to user id, using id file: " + id)) << debugLog();
  EXPECT_EQ("Domino error occurred: Wrong password for the ID file", cfg("EN_reg_result"));
  EXPECT_FALSE(exists("Entity.ini")) << "removed after a failed start";
  EXPECT_EQ(1, EN_processDetach());
  // This has to be checked before the second attach, whose detach does end a session. Here none
  // was left open, so the detach returns 1 without starting a termination.
  EXPECT_EQ(std::string::npos, debugLog().find("Start Primary Notes API termination"));

  config("LOG_level=1\nUserKeyFileName=" + id + "\nUserKeyFilePsw=" + right + "\n");
  ASSERT_EQ(1, EN_processAttach());
  ProductInfo info = current();
  // Switching the ID changes only the user name. The server name stays that of the server, where
  // without a UserKeyFileName both are the same.
  EXPECT_STREQ("CN=mail1/O=Kivo", info.serverName);
  EXPECT_STREQ("CN=Kivo Agent/O=Kivo", info.userName);
  EXPECT_STREQ("", info.userIdPassword) << "the password is not kept once used";
  // Entity.ini is read while still attached, because at level 1 the detach removes it.
  EXPECT_EQ(std::string::npos, rt::readFile(entity + "/Entity.ini").find("right pass"));
  EXPECT_EQ(std::string::npos, debugLog().find("right pass"));
  EXPECT_EQ(1, EN_processDetach());
  // The loaded key belongs to the process, not to the fixture, so it is dropped here and later
  // tests start without it.
  dm_clearCryptKey();
}

TEST_F(Agent, FailedStartsReportNotesErrorsOnlyForAnEntityWithoutCertificate) {
  // The data directory named in notes.ini is gone: the Notes start fails.
  std::string ini = rt::readFile(dir.file("notes.ini"));
  std::string broken = ini;
  // 10 is the length of "Directory=", so the key and the old path are replaced together. If the
  // entry were not found, replace would throw instead of leaving notes.ini intact.
  broken.replace(broken.find("Directory=" + dir.path()), 10 + dir.path().size(), "Directory=" + dir.path() + "/gone");
  rt::writeFile(dir.file("notes.ini"), broken);
  // A missing certificate and an empty one count alike, and the error is reported. With any text
  // in it, as CERT here, the same failure leaves EN_reg_result unset, which cfg() shows as
  // "<absent>".
  struct Case {
    const char *keys;
    std::string regResult;
  } cases[] = {
      {"LOG_level=2\n", "Domino API initialization failed: 0x0103"},
      {"LOG_level=2\nENTITY_certificate=\n", "Domino API initialization failed: 0x0103"},
      {"LOG_level=2\nENTITY_certificate=CERT\n", "<absent>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keys);
    config(c.keys);
    EXPECT_EQ(0, EN_processAttach());
    EXPECT_EQ(c.regResult, cfg("EN_reg_result"));
    EXPECT_FALSE(exists("Entity.ini"));
    EXPECT_EQ(1, EN_processDetach());
  }
  // The good notes.ini is put back first, so the failures below come from their own causes and not
  // from the lost directory.
  rt::writeFile(dir.file("notes.ini"), ini);

  // No message texts: no Notes error, so nothing for the server.
  rt::writeFile(entity + "/plagentpkg", "plagentdir=" + entity + "\n");
  // No certificate is set here, so a Notes error would be reported. An absent result therefore
  // comes from the kind of failure.
  config("LOG_level=1\n");
  EXPECT_EQ(0, EN_processAttach());
  EXPECT_EQ("<absent>", cfg("EN_reg_result"));
  EXPECT_NE(std::string::npos, debugLog().find("Failed to load string table"));
  EXPECT_FALSE(exists("Entity.ini")) << "never made";
  rt::writeFile(entity + "/plagentpkg", "plagentdir=" + rt::binDir() + "\n");

  // No status document of the product: "Document not found".
  editDoc(dir.file("kvvlog.nsf"), "ProgramStatus", {}, true);
  EXPECT_EQ(0, EN_processAttach());
  EXPECT_NE(std::string::npos,
            debugLog().find("Failed to get product information; Domino error occured: Document not found"));
  EXPECT_EQ("<absent>", cfg("EN_reg_result")) << "not a Notes error";
  EXPECT_FALSE(exists("Entity.ini"));
}

TEST_F(Agent, AnEngineFileThatCannotBeExaminedStillAttaches) {
  // The engine file is only examined for its version. When that fails the version is left at 0 and
  // the attach goes on.
  std::filesystem::remove(dir.file("kivo/scanengine/libqore.so"));
  ASSERT_EQ(1, EN_processAttach());
  EXPECT_EQ(0.0, current().engineVersion);
  EXPECT_EQ(1, EN_processDetach());
}

TEST(AgentEntries, EveryEntryIsExportedUnderItsPlainName) {
  // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails this load
  // and not some later call.
  void *lib = dlopen((rt::binDir() + "/libentproduct.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  for (const char *name :
       {"EN_processAttach", "EN_initialProduct", "EN_stopProduct", "EN_entityStatuChanged", "EN_processDetach",
        "EN_getProductName", "EN_getConfigURL", "EN_getStatusInfo", "EN_getProductServiceStatus",
        "EN_generateStatusLog", "EN_updateScanEngine", "EN_updatePattern", "EN_startRealtimeScan",
        "EN_stopRealtimeScan", "EN_upgradeProduct", "EN_startScanNow", "EN_stopScanNow", "EN_setScanNowConfPair",
        "EN_setRealTimeConfPair", "EN_getData_Request", "EN_setData_Request", "EN_freeBuf", "EN_isCommandSupported",
        "EN_dealPrivateCommandMessage", "EN_handleGenericCommand", "EN_getCurrentMenuVersion",
        "EN_unRegisterProduct"})
    EXPECT_NE(nullptr, dlsym(lib, name)) << name;
  // dlsym gives an untyped address, so the cast must match the real signature; nothing checks it.
  // The call has to come before dlclose, which may unmap the code.
  auto stop = reinterpret_cast<int (*)(int)>(dlsym(lib, "EN_stopProduct"));
  ASSERT_NE(nullptr, stop);
  EXPECT_EQ(7, stop(7));
  dlclose(lib);
}

}  // namespace
