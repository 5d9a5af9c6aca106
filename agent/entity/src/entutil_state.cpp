// Process state of the entity services: DM host and login, the cached
// server token, versions, and the small shared helpers.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "entconf.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "entthread.h"
#include "entutil.h"
#include "nbx/nbx_config.h"
#include "nbx/vx_mem.h"

// Bound at load to the copy the agent program exports; weak, so that this
// library never takes in a copy of its own from the static foundation.
extern "C" int dm_decryptString(char *text) __attribute__((weak));

extern "C" {
char g_DM_host[1025] = "";
char g_DM_login[1024] = "";
int32_t g_MAX_SECURITY_LEVEL = 5;
}

static _token_in *g_KORVA_token = nullptr;
static char g_szCurrMenuVer[11] = "";
static char g_szCurrProdVer[11] = "";
// g_token_lock: entlogdoc.cpp (it also guards the GUID sequence).
pthread_mutex_t g_command_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_version_lock = PTHREAD_MUTEX_INITIALIZER;

#define LOG(level, msg, code) EN_Logger(level, __FILE__, __LINE__, __func__, msg, code)

static const char kCryptMark[] = "!CRYPT!";

extern "C" int EN_Internal_Initial(void) {
  LOG(EN_LOG_INFO, "step in.", 0);
  char *stored = nullptr;
  int r = EN_getConfigData("DM_Activate", &stored);
  if (r != 0 || stored == nullptr) {
    LOG(EN_LOG_FATAL, "Cannot load conf item: DM_Activate", r);
    return -1;
  }
  memset(g_DM_login, 0, sizeof g_DM_login);
  strncpy(g_DM_login, stored, sizeof g_DM_login - 1);
  // An unmarked value is the login as it stands (decrypting would empty it).
  if (strncmp(g_DM_login, kCryptMark, sizeof kCryptMark - 1) == 0) {
    if (dm_decryptString == nullptr || dm_decryptString(g_DM_login) != 0) {
      memset(g_DM_login, 0, sizeof g_DM_login);
      LOG(EN_LOG_FATAL, "Cannot decrypt conf item: DM_Activate", -1);
    }
  }
  LOG(EN_LOG_INFO, "step out.", 0);
  return 0;
}

extern "C" int EN_Internal_Deinitial(void) {
  LOG(EN_LOG_INFO, "step in.", 0);
  EN_mutex_destroy(&g_token_lock);
  EN_mutex_destroy(&g_command_lock);
  return EN_mutex_destroy(&g_version_lock);
}

extern "C" int EN_utility_Initial(void) { return 0; }
extern "C" int EN_utility_Deinitial(void) { return 0; }

extern "C" void EN_utility_setMaxSecurity(int level) { g_MAX_SECURITY_LEVEL = level; }

extern "C" void EN_utility_setDMhost(const char *host) {
  if (host == nullptr) return;
  strncpy(g_DM_host, host, sizeof g_DM_host - 1);
  g_DM_host[sizeof g_DM_host - 1] = '\0';
}


extern "C" int EN_utility_queryKORVA(void) {
  int ret = 0;
  int32_t result = 0;
  std::string oldText;
  bool hadOld = false;
  {
    mtx_sentry lock(&g_token_lock);
    if (g_KORVA_token != nullptr) {
      MR_freeToken(g_KORVA_token);
      g_KORVA_token = nullptr;
    }
    bool cfgFailed = false;
    if (g_DM_host[0] == '\0') {
      unsigned short len = 1024;
      int c = NBX_getCfgData("HostID", g_DM_host, &len);
      if (c != 0) {
        g_DM_host[0] = '\0';
        ret = c;
        cfgFailed = true;
      }
    }
    char *stored = nullptr;
    if (EN_getConfigData("ENTITY_msg_token", &stored) == 0 && stored != nullptr) {
      oldText = stored;
      hadOld = true;
    }
    char line[1100];
    snprintf(line, sizeof line, "host=%s", g_DM_host);
    LOG(EN_LOG_INFO, line, 0);
    if (!cfgFailed) ret = MR_queryToken(g_DM_host, "SLF_PRODUCT_QUAV", 90, &result, &g_KORVA_token);
  }
  char line[256];
  if (ret == -533 || result == -533) {
    LOG(EN_LOG_FATAL, "Entity be purged, force stop! Will re-register when next start", ret);
  } else if (ret != 0 || result != 0) {
    snprintf(line, sizeof line, "MR_queryToken(QUAV_SC_ID) failed,ret=[%d]. result_code=[%d]", ret, result);
    LOG(EN_LOG_FATAL, line, ret);
  }
  // The text form is taken under the lock: another query may replace the token.
  char *text = nullptr;
  {
    mtx_sentry lock(&g_token_lock);
    if (g_KORVA_token != nullptr && MR_Token2Str(g_KORVA_token, &text) != 0) text = nullptr;
  }
  if (text != nullptr) {
    if (!hadOld || oldText != text) {
      updated_last_querytoken_time();
      EN_setConfigData("ENTITY_last_msg_token", hadOld ? oldText.c_str() : text);
      EN_setConfigData("ENTITY_msg_token", text);
    }
    std::string dbg = "ret=" + std::to_string(ret) + ", result_code=" + std::to_string(result) +
                      ", g_KORVA_token=" + text + ", pOldTknStr=" + (hadOld ? oldText : std::string());
    LOG(EN_LOG_DEBUG, dbg.c_str(), 0);
    vx_mp_free(text);
  }
  snprintf(line, sizeof line, "MR_queryToken status, ret=[%d]. result_code=[%d].", ret, result);
  EN_setConfigData("ENTITY_last_querytoken_sts", line);
  return ret != 0 ? ret : result;
}

extern "C" int EN_utility_copyServerToken(_token_in **token) {
  if (token == nullptr) return -1;
  *token = nullptr;
  mtx_sentry lock(&g_token_lock);
  if (g_KORVA_token == nullptr) return -1;
  char *text = nullptr;
  if (MR_Token2Str(g_KORVA_token, &text) != 0 || text == nullptr) return -1;
  int r = MR_Str2Token(text, token);
  vx_mp_free(text);
  if (r != 0) {
    *token = nullptr;
    return -1;
  }
  return 0;
}

extern "C" int EN_SetCurrVer(const char *menuVer, const char *productVer) {
  if (menuVer == nullptr || productVer == nullptr) return -1;
  mtx_sentry lock(&g_version_lock);
  snprintf(g_szCurrMenuVer, sizeof g_szCurrMenuVer, "%s", menuVer);
  snprintf(g_szCurrProdVer, sizeof g_szCurrProdVer, "%s", productVer);
  return 0;
}

extern "C" int EN_GetCurrVer(char *menuVer, int *menuLen, char *productVer, int *productLen) {
  mtx_sentry lock(&g_version_lock);
  if (menuVer != nullptr && productVer != nullptr && menuLen != nullptr && productLen != nullptr &&
      *menuLen >= 11 && *productLen >= 11) {
    memcpy(menuVer, g_szCurrMenuVer, 11);
    memcpy(productVer, g_szCurrProdVer, 11);
    return *menuLen;
  }
  if (menuLen != nullptr) *menuLen = 11;
  if (productLen != nullptr) *productLen = 11;
  return 11;
}

extern "C" int EN_GetCurrentTime(char *buf, int *len) {
  if (buf == nullptr) return EN_ERR_NULL_BUFFER;
  if (len == nullptr) return EN_ERR_LENGTH;
  if (*len < 80) {
    *len = 80;
    return EN_ERR_LENGTH;
  }
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(buf, 80, "%Y-%m-%d %X", &tmv);
  return 0;
}

extern "C" void EN_NBX_Free(void *p) {
  if (p != nullptr) vx_mp_free(p);
}

namespace {
struct RegError {
  int code;
  const char *key;
  const char *text;
};
const RegError kRegErrors[] = {
    {-100, "MSG_NBX_ERR_TIMEOUT", "connection timeout"},
    {-117, "MSG_NBX_ERR_HOST_REG", "unable to establish connection between server and entity"},
    {-120, "MSG_NBX_ERR_HOST_UNREACHABLE", "unable to connect to server"},
    {-299, "MSG_DM_ERR_AGENT_NOT_EXIST", "can't find agent guid of this entity"},
    {-506, "MSG_DM_ERR_CHECK_ID_PASSWORD_FAILED", "check id/password failed"},
    {-508, "MSG_DM_ERR_VXS_REPLY_WRONG_MSG_TYPE", "VXS reply wrong message type"},
    {-510, "MSG_DM_ERR_VXS_REPLY_WRONG_SECURITY_LEVEL", "VXS reply wrong security level"},
    {-522, "MSG_DM_ERR_VXS_NOT_FOUND", "can't find VXS ID"},
    {-526, "MSG_DM_ERR_NO_PRIVILEGE", "no privilege to register a entity"},
    {-528, "MSG_DM_ERR_PRODUCT_ENTITY_NOT_EXIST", "can't find product entity of this account entity"},
    {-529, "MSG_DM_ERR_UNKNOWN_ENTITY_TYPE", "entity type is wrong, neither Product_Ent nor Account_Ent"},
    {-530, "MSG_DM_ERR_REACH_SYSTEM_CAPACITY", "DM can't accept any new entity"},
    {-532, "MSG_DM_ERR_REGISTER_TO_TOO_MANY_VXS", "reigtser to more than 4 VXS"},
    {-560, "MSG_DM_ERR_ACCESS_DATABASE", "access database error"},
    {-572, "MSG_DM_ERR_PRODUCT_ID_IS_EMPTY", "product id field is empty"},
};
const RegError kUnknown = {0, "MSG_DM_ERR_UNKNOWN", "Server registration error"};
}  // namespace

extern "C" const char *getRegisterErrorCodeString(int code) {
  const RegError *e = &kUnknown;
  for (const RegError &r : kRegErrors)
    if (r.code == code) e = &r;
  char *configured = nullptr;
  if (EN_getConfigData(e->key, &configured) == 0 && configured != nullptr) return configured;
  return e->text;
}

std::string __utility_tranchar(const char *text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char *p = text; *p; ++p) {
    switch (*p) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      default: out += *p;
    }
  }
  return out;
}

extern "C" char *__utility_RetrieveXMLMsgFromHandle(struct __plgl_handle *h) {
  int size = EN_GetMessageSize(h);
  if (size < 0) return nullptr;
  char *text = static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1));
  if (text == nullptr) return nullptr;
  EN_RetrieveMessage(h, text, size + 1);
  return text;
}

extern "C" void __utility_FreeXMLMsg(char *text) { free(text); }

void XMLParseHandler::warning(const xercesc::SAXParseException &) {}
void XMLParseHandler::error(const xercesc::SAXParseException &e) { note(e); }
void XMLParseHandler::fatalError(const xercesc::SAXParseException &e) { note(e); }

void XMLParseHandler::note(const xercesc::SAXParseException &e) {
  char *msg = xercesc::XMLString::transcode(e.getMessage());
  char line[1024];
  snprintf(line, sizeof line, "line [%d] [%s]", static_cast<int>(e.getLineNumber()), msg ? msg : "");
  xercesc::XMLString::release(&msg);
  EN_Logger(EN_LOG_INFO, __FILE__, __LINE__, "XMLParseHandler", line, 0);
  error_ = true;
}
