// The entity services without a relay: start-up from Entity.cfg, versions,
// time, texts, the parse-error handler and the command store.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "../test_dir.h"
#include "entconf.h"
#include "entlogger.h"
#include "entutil.h"
#include "fx/dm_crypt.h"
#include "nbx/vx_mem.h"

namespace {

// Entity.cfg and the debug log in a private directory.
class Env {
 public:
  // The file must be written before it is opened, and the log path is set before the level. The
  // configuration and the logger are reached through free functions and so shared by the whole
  // process; two Env objects must not overlap.
  explicit Env(const std::string &cfg) {
    writeFile(dir.file("Entity.cfg"), cfg);
    EXPECT_EQ(EN_openConfigFile(dir.file("Entity.cfg").c_str()), 0);
    EN_Logger_setLogPath(dir.file("entity.log").c_str());
    EN_Logger_setLogLevel(EN_LOG_DEBUG);
  }
  // Runs before dir is destroyed, so the configuration is closed while its directory object still
  // exists.
  ~Env() { EN_closeConfigFile(); }
  std::string log() const { return readFile(dir.file("entity.log")); }
  TestDir dir;
};

TEST(EntityStart, LoginFromDMActivate) {
  {
    Env e("OTHER=1\n");
    EXPECT_EQ(EN_Internal_Initial(), -1);
    EXPECT_NE(e.log().find("Cannot load conf item: DM_Activate"), std::string::npos);
    // A missing item leaves the login empty as well as failing the start.
    EXPECT_STREQ(g_DM_login, "");
  }
  {
    // Unmarked: taken as it stands, not emptied by the decryption.
    Env e("DM_Activate=plain-login-42\n");
    EXPECT_EQ(EN_Internal_Initial(), 0);
    EXPECT_STREQ(g_DM_login, "plain-login-42");
    // The login is usable but must not show up in the debug log, even at debug level.
    EXPECT_EQ(e.log().find("plain-login-42"), std::string::npos);
  }
  {
    TestDir keys;
    // The key has to be loaded before the text is sealed and stay loaded until EN_Internal_Initial
    // has opened it; it is cleared only at the end, so that later tests start without it.
    ASSERT_EQ(dm_createCryptKeyFile(keys.file("key").c_str()), 0);
    ASSERT_EQ(dm_loadCryptKey(keys.file("key").c_str()), 0);
    char sealed[512];
    ASSERT_GT(dm_encryptString("sealed-login-7", sealed, sizeof sealed), 0);
    Env e(std::string("DM_Activate=") + sealed + "\n");
    EXPECT_EQ(EN_Internal_Initial(), 0);
    EXPECT_STREQ(g_DM_login, "sealed-login-7");
    EXPECT_EQ(e.log().find("sealed-login-7"), std::string::npos);
    dm_clearCryptKey();
  }
}

TEST(EntityHelpers, TimeAndVersions) {
  char buf[128];
  // One short of the 80 required: the call fails but stores 80 in len, which is what lets the last
  // call succeed unchanged.
  int len = 79;
  EXPECT_EQ(EN_GetCurrentTime(buf, &len), -1009);
  EXPECT_EQ(len, 80);
  EXPECT_EQ(EN_GetCurrentTime(nullptr, &len), -1016);
  EXPECT_EQ(EN_GetCurrentTime(buf, &len), 0);
  int y, mo, d, h, mi, s;
  EXPECT_EQ(sscanf(buf, "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s), 6) << buf;
  // Ten characters of date, a blank and eight of time.
  EXPECT_EQ(strlen(buf), 19u);

  EXPECT_EQ(EN_SetCurrVer(nullptr, "1"), -1);
  EXPECT_EQ(EN_SetCurrVer("2.1", "123456789012345"), 0);
  char menu[16] = "x", prod[16] = "y";
  // Both buffers need 11 bytes whatever the text's length: ten characters and the terminator. A
  // menu length of 10 therefore fails for the three-character "2.1", and both lengths come back as
  // 11.
  int ml = 10, pl = 16;
  EXPECT_EQ(EN_GetCurrVer(menu, &ml, prod, &pl), 11);
  EXPECT_EQ(ml, 11);
  EXPECT_EQ(pl, 11);
  EXPECT_STREQ(menu, "x");  // nothing copied
  ml = 16;
  pl = 11;
  EXPECT_EQ(EN_GetCurrVer(menu, &ml, prod, &pl), 16);
  EXPECT_STREQ(menu, "2.1");
  // The fifteen-character version is cut to ten, which just fits the 11 bytes offered.
  EXPECT_STREQ(prod, "1234567890");
}

TEST(EntityHelpers, EscapesAndErrorTexts) {
  EXPECT_EQ(__utility_tranchar("a<b&c"), "a&lt;b&amp;c");
  EXPECT_EQ(__utility_tranchar("'"), "&apos;");
  EXPECT_EQ(__utility_tranchar("\">"), "&quot;&gt;");
  EXPECT_EQ(__utility_tranchar(""), "");
  EXPECT_EQ(__utility_tranchar(nullptr), "");
  {
    Env e("A=1\n");
    // Nothing in this configuration names a message, so the built-in texts are returned.
    EXPECT_STREQ(getRegisterErrorCodeString(-1), "Server registration error");
    EXPECT_STREQ(getRegisterErrorCodeString(-506), "check id/password failed");
    EXPECT_STREQ(getRegisterErrorCodeString(-532), "reigtser to more than 4 VXS");
  }
  {
    Env e("MSG_DM_ERR_UNKNOWN=unbekannt\nMSG_NBX_ERR_TIMEOUT=zu lange\n");
    EXPECT_STREQ(getRegisterErrorCodeString(-1), "unbekannt");
    EXPECT_STREQ(getRegisterErrorCodeString(-100), "zu lange");
    // This code has no entry in the configuration, so its built-in text remains while the other
    // two are replaced.
    EXPECT_STREQ(getRegisterErrorCodeString(-299), "can't find agent guid of this entity");
  }
}

// Malformed input does not make the parse throw here; it is reported through h. The parser does
// not own the handler, so the caller can still query it after the parser is gone. Flags are not
// reset first, so errors from an earlier parse with the same handler would still count.
bool parseFlags(const char *xml, XMLParseHandler *h) {
  xercesc::XercesDOMParser p;
  p.setErrorHandler(h);
  p.setDoNamespaces(false);
  xercesc::MemBufInputSource src(reinterpret_cast<const XMLByte *>(xml), strlen(xml), "t");
  p.parse(src);
  return h->isErrorOccured();
}

TEST(EntityHelpers, ParseHandlerFlag) {
  xercesc::XMLPlatformUtils::Initialize();
  Env e("A=1\n");
  {
    XMLParseHandler h;
    EXPECT_FALSE(h.isErrorOccured());
    EXPECT_TRUE(parseFlags("<a><b></a>", &h));
    EXPECT_TRUE(h.isErrorOccured());
    // The flag stays set until this call, not merely until it has been read.
    h.resetErrors();
    EXPECT_FALSE(h.isErrorOccured());
    EXPECT_NE(e.log().find("line [1]"), std::string::npos) << e.log();
  }
  {
    // Warnings alone leave the document good.
    XMLParseHandler h;
    XMLCh *text = xercesc::XMLString::transcode("w");
    xercesc::SAXParseException w(text, nullptr, nullptr, 3, 1);
    // The exception holds its own copy of the message, so the transcoded text can be released
    // before the handler sees it.
    xercesc::XMLString::release(&text);
    h.warning(w);
    EXPECT_FALSE(h.isErrorOccured());
    EXPECT_FALSE(parseFlags("<a><b/></a>", &h));
  }
  // Xerces objects must be gone before this call; those above live in the inner blocks or inside
  // parseFlags.
  xercesc::XMLPlatformUtils::Terminate();
}

// Writes size as given instead of computing it, so a case can claim a false one. A null argument
// omits its field altogether, and anything after it would move up, so nulls belong at the end. The
// caller frees the buffer.
MsgbufDesc *payload(uint32_t size, const char *a, const char *b, const char *doc) {
  MsgbufDesc *m = nullptr;
  EXPECT_EQ(NBX_allocMsgbuf(&m, 4096), 0);
  NBX_putBufUint4(size, m);
  if (a) NBX_putBufString(a, m);
  if (b) NBX_putBufString(b, m);
  if (doc) NBX_putBufString(doc, m);
  // As received: the buffer ends where the data ends.
  void *addr = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(NBX_detachMsgbufDesc(m, &addr, &len), 0);
  EXPECT_EQ(NBX_attachMsgbufDesc(&m, addr, len), 0);
  return m;
}

TEST(CommandStore, SaveGetErase) {
  Env e("A=1\n");
  const std::string doc(100, 'd');
  ASSERT_EQ(EN_SaveCommandXML("T1", doc.c_str()), 0);
  char buf[256];
  // The length goes in as the buffer's capacity and comes back as the size needed: 100 characters
  // plus the terminator make 101, and the second call then passes with that value.
  uint32_t len = 0;
  EXPECT_EQ(EN_GetCommandXML("T1", buf, &len), -2301);
  EXPECT_EQ(len, 101u);
  EXPECT_EQ(EN_GetCommandXML("T1", buf, &len), 0);
  EXPECT_EQ(std::string(buf), doc);

  len = 7;
  EXPECT_EQ(EN_GetCommandXML("never", buf, &len), -1);
  // An unknown id, unlike a short buffer, leaves the length alone.
  EXPECT_EQ(len, 7u);

  EXPECT_EQ(EN_SaveCommandXML("T2", "first"), 0);
  // Saving under an existing id replaces the text.
  EXPECT_EQ(EN_SaveCommandXML("T2", "second"), 0);
  len = sizeof buf;
  EXPECT_EQ(EN_GetCommandXML("T2", buf, &len), 0);
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(EN_EraseCommandXML("T2"), 0);
  EXPECT_EQ(EN_GetCommandXML("T2", buf, &len), -1);
  // Erasing an id that was never stored succeeds; only a null id is an error.
  EXPECT_EQ(EN_EraseCommandXML("unknown"), 0);
  EXPECT_EQ(EN_SaveCommandXML(nullptr, "x"), -1);
  EXPECT_EQ(EN_SaveCommandXML("x", nullptr), -1);
  EXPECT_EQ(EN_GetCommandXML(nullptr, buf, &len), -1);
  EXPECT_EQ(EN_EraseCommandXML(nullptr), -1);
  // The store outlives the test, so its entry is removed here.
  EN_EraseCommandXML("T1");
}

TEST(CommandStore, FromMessage) {
  Env e("A=1\n");
  // len is the capacity passed in and wantLen the value expected afterwards. "<MSG/>" needs 7
  // bytes with its terminator, so 6 fails and comes back as 7; success and the -1 cases leave 64
  // as it was.
  struct Case {
    uint32_t size;
    const char *a, *b, *doc;
    uint32_t len;
    int want;
    uint32_t wantLen;
  } cases[] = {
      {40, "SLF_PRODUCT_QUAV", "GUID", "<MSG/>", 64, 0, 64},
      {40, "SLF_PRODUCT_QUAV", "GUID", "<MSG/>", 6, -2301, 7},
      {0, "SLF_PRODUCT_QUAV", "GUID", "<MSG/>", 64, -1, 64},    // size field 0
      {40, "SLF_PRODUCT_QUAV", "GUID", nullptr, 64, -1, 64},    // no document
      {40, "SLF_PRODUCT_QUAV", nullptr, nullptr, 64, -1, 64},   // cut short
  };
  for (const Case &c : cases) {
    en_message_t msg{};
    msg.type = 1234;
    msg.recv_buf = payload(c.size, c.a, c.b, c.doc);
    uint16_t type = 0;
    char buf[64] = "";
    uint32_t len = c.len;
    EXPECT_EQ(EN_getCommandFromMsgBuf(&type, buf, &len, &msg), c.want) << c.size << " " << c.len;
    // The type is set even when the document cannot be delivered; only the null message further
    // down leaves it untouched.
    EXPECT_EQ(type, 1234);
    EXPECT_EQ(len, c.wantLen);
    if (c.want == 0) {
      EXPECT_STREQ(buf, c.doc);
    }
    NBX_freeMsgbuf(msg.recv_buf);
  }
  uint16_t type = 9;
  uint32_t len = 10;
  char buf[10];
  EXPECT_EQ(EN_getCommandFromMsgBuf(&type, buf, &len, nullptr), -1);
  EXPECT_EQ(type, 9);
}

// The product reads a stored command whole, but its passwords never reach
// the debug log, neither from the store nor from a received message.
TEST(CommandStore, PasswordsStayOutOfTheLog) {
  Env e("A=1\n");
  const std::string doc =
      "<Document><MSG Type='MU_CMD_DEPLOY_AV_PATTERN_REQUEST'><P Name='ProxyPassword' Value='s3cr3t-pw'/>"
      "<P Name='PackageUrl' Value='http://h/p'/></MSG></Document>";
  ASSERT_EQ(EN_SaveCommandXML("T3", doc.c_str()), 0);
  char buf[512] = "";
  uint32_t len = sizeof buf;
  EXPECT_EQ(EN_GetCommandXML("T3", buf, &len), 0);
  EXPECT_EQ(std::string(buf), doc);
  EN_EraseCommandXML("T3");

  en_message_t msg{};
  msg.type = 1101;
  msg.recv_buf = payload(400, "SLF_PRODUCT_QUAV", "GUID", doc.c_str());
  uint16_t type = 0;
  // Restores the full capacity, and the next line empties buf so that the comparison cannot pass
  // on the text left by the store.
  len = sizeof buf;
  buf[0] = 0;
  EXPECT_EQ(EN_getCommandFromMsgBuf(&type, buf, &len, &msg), 0);
  EXPECT_EQ(std::string(buf), doc);
  NBX_freeMsgbuf(msg.recv_buf);

  const std::string log = e.log();
  // Shows that the command was logged at all; without this, a silent log would satisfy the
  // password check below.
  EXPECT_NE(log.find("PackageUrl"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos) << log;
}

}  // namespace
