// The entity's standing with the management server at start: log on with the
// stored GUID and certificate, or register again (under the stored GUID or a
// new one) when the product changed or the server refused the logon.
#include <cstdio>
#include <cstring>
#include <string>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "agentmain.h"
#include "agentproduct.h"
#include "entconf.h"
#include "entholders.h"
#include "entlogger.h"
#include "entthread.h"
#include "fx/dm_guid.h"
#include "hxlclient/hxl_roles.h"
#include "keywords.h"
#include "nbx/nbx_errcodes.h"

#define AG_UNIT "agentlogon"

namespace {

std::string cfgText(const char *key, bool *present = nullptr) {
  char *v = nullptr;
  const bool ok = EN_getConfigData(key, &v) == 0 && v;
  if (present) *present = ok;
  return ok ? std::string(v) : std::string();
}

int getNewGUID(std::string &out) {
  const char *func = "getNewGUID";
  tagVX_GUID g;
  if (dm_createGuid(&g) != 1) {
    AG_LOG(EN_LOG_FATAL, func, "Generate GUID error", -1);
    return -1;
  }
  char text[37];
  std::memset(text, 0, sizeof text);
  if (dm_transGuidToString(&g, text, sizeof text) != 1) {
    AG_LOG(EN_LOG_FATAL, func, "Translate GUID to string error", -1);
    return -1;
  }
  out = text;
  return 0;
}

// Registers under the given GUID and stores the product values afterwards.
int registerAs(const std::string &guid, const std::string &ver, const std::string &lang, const std::string &menu) {
  const char *func = "initialEntity";
  char line[2048];
  int rc = EN_setConfigData("ENTITY_guid", guid.c_str());
  if (rc != 0) {
    AG_LOG(EN_LOG_FATAL, func, "saved guid error.", rc);
    return rc;
  }
  std::snprintf(line, sizeof line, "[Current ENTITY GUID %s=%s, check the Entity.cfg]", "ENTITY_guid",
                guid.empty() ? "empty" : guid.c_str());
  AG_LOG(EN_LOG_INFO, func, line, 0);
  if ((rc = internalRegisterAndLogon()) != 0) {
    AG_LOG(EN_LOG_FATAL, func, "entity register error", rc);
    return rc;
  }
  std::snprintf(line, sizeof line, "[CfgPrdVer=%s, CfgPrdLanPtr2=%s, CfgMnuVer=%s]", ver.c_str(), lang.c_str(),
                menu.c_str());
  AG_LOG(EN_LOG_INFO, func, line, 0);
  const int a = EN_setConfigData("PRODUCT_VER", ver.c_str());
  const int b = EN_setConfigData("PRODUCT_LANGUAGE", lang.c_str());
  const int c = EN_setConfigData("PRODUCT_MENU_VER", menu.c_str());
  if (a != 0 || b != 0 || c != 0) {
    AG_LOG(EN_LOG_FATAL, func, "save current product version, language code and menu version fail.", a + b + c);
    return a + b + c;
  }
  return 0;
}

int registerNew(const std::string &ver, const std::string &lang, const std::string &menu) {
  const char *func = "initialEntity";
  std::string guid;
  const int rc = getNewGUID(guid);
  if (rc != 0) {
    AG_LOG(EN_LOG_FATAL, func, "Get new guid error.", rc);
    return rc;
  }
  char line[256];
  std::snprintf(line, sizeof line, "create new GUID[%s].", guid.c_str());
  AG_LOG(EN_LOG_INFO, func, line, 0);
  return registerAs(guid, ver, lang, menu);
}

}  // namespace

int initialEntity() {
  const char *func = "initialEntity";
  try {
    xercesc::XMLPlatformUtils::Initialize();
  } catch (const xercesc::XMLException &e) {
    char *m = xercesc::XMLString::transcode(e.getMessage());
    AG_LOG(EN_LOG_FATAL, func, m ? m : "XML platform", -1);
    xercesc::XMLString::release(&m);
    return -1;
  }
  char line[4096];
  std::snprintf(line, sizeof line, "Starting MR_connect() to %s:%d", HXL_host.c_str(), HXL_port);
  AG_LOG(EN_LOG_DEBUG, func, line, 0);
  int rc = MR_connect(HXL_host.c_str(), static_cast<uint16_t>(HXL_port));
  if (rc != 0) {
    AG_LOG(EN_LOG_FATAL, func, "MR_connect() error", rc);
    return rc;
  }
  std::snprintf(line, sizeof line, "g_strWorkingPath = %s, g_stragentmainPath=%s", g_strWorkingPath.c_str(),
                g_stragentmainPath.c_str());
  AG_LOG(EN_LOG_DEBUG, func, line, 0);

  int32_t type = 0, lang = 0;
  char ver[256] = "", serial[256] = "", setup[256] = "";
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_getStatusInfo]", 0);
  rc = EN_getStatusInfo(&type, ver, &lang, serial, setup);
  AG_LOG(EN_LOG_INFO, func, "[After product api:EN_getStatusInfo]", rc);
  if (rc != 0) return rc;
  ver[sizeof ver - 1] = 0;
  const char *langKw = getIDString_ProductLanguage(lang);
  const std::string langText = langKw ? langKw : "";
  char menu[12] = "";
  const bool menuOk = EN_getCurrentMenuVersion(menu) == 0;
  if (!menuOk) std::snprintf(menu, sizeof menu, "1.0");
  menu[sizeof menu - 1] = 0;

  bool hasVer = false, hasLang = false, hasMenu = false, hasGuid = false, hasCert = false;
  const std::string cfgVer = cfgText("PRODUCT_VER", &hasVer), cfgLang = cfgText("PRODUCT_LANGUAGE", &hasLang),
                    cfgMenu = cfgText("PRODUCT_MENU_VER", &hasMenu);
  const bool changed = !menuOk || !hasVer || !hasLang || !hasMenu || cfgVer != ver || cfgMenu != menu ||
                       cfgLang != langText;
  if (changed) {
    std::snprintf(line, sizeof line,
                  "product ver, language and menu ver don't match the orignal setting[Detail][CfgPrdVer=%s, "
                  "ProductVersion=%s, CfgMnuVer=%s, CurrMenuBuf=%s, CfgPrdLanPtr2=%s, ProductLanguage=%s]",
                  cfgVer.c_str(), ver, cfgMenu.c_str(), menu, cfgLang.c_str(), langText.c_str());
    AG_LOG(EN_LOG_INFO, func, line, 0);
  }
  // What is stored after a registration: the product's current values.
  const std::string newVer = ver, newLang = langText, newMenu = menu;
  EN_SetCurrVer(menu, ver);

  const std::string guidText = cfgText("ENTITY_guid", &hasGuid);
  const std::string cert = cfgText("ENTITY_certificate", &hasCert);
  if (changed) {
    if (!hasGuid || guidText.empty()) return registerNew(newVer, newLang, newMenu);
    return registerAs(guidText, newVer, newLang, newMenu);
  }
  if (!hasGuid || !hasCert || guidText.empty()) return registerNew(newVer, newLang, newMenu);
  tagVX_GUID guid;
  std::memset(&guid, 0, sizeof guid);
  if (dm_transStringToGuid(&guid, guidText.c_str()) != 1) {
    std::snprintf(line, sizeof line, "Translate String[%s] to GUID format error, please check Entity.cfg.",
                  guidText.c_str());
    AG_LOG(EN_LOG_FATAL, func, line, -1);
    AG_LOG(EN_LOG_FATAL, func, "wrong guid data, instead it with new one.", NBX_ERR_ILLEGAL_GUID);
    EN_setConfigData("ENTITY_guid", "");
    return registerNew(newVer, newLang, newMenu);
  }

  int32_t reason = -1;
  CHxlMsgBuf data;
  MsgbufDesc *d = nullptr;
  rc = NBX_EN_logonEntity(DM_host, cert.c_str(), 90, guid.data, &reason, &d);
  data.set(d);
  if (rc == 0 && reason == 0) AG_LOG(EN_LOG_DEBUG, func, "EN_LOGON_SUCCESS", 0);
  else AG_LOG(EN_LOG_FATAL, func, "EN_LOGON_ERROR", rc != 0 ? rc : reason);
  if (rc == 0 && reason == 0) {
    EN_DebugLogonResultData(static_cast<MsgbufDesc *>(*data));
    int32_t reply = -1;
    MR_EN_setHeartbeatMode(guid.data, 1, 0, &reply);
    AG_LOG(EN_LOG_DEBUG, func, "logon successful", reply);
    return reply;
  }
  // A -101 with reason 0 is the DM's acceptance followed by a spent time
  // budget, not a refused GUID: the GUID is kept and the next start retries.
  if (rc == NBX_ERR_ILLEGAL_GUID || (rc == NBX_ERR_ILLEGAL_PARAM && reason != 0)) {
    AG_LOG(EN_LOG_FATAL, func, "wrong guid data, instead it with new one.", rc);
    EN_setConfigData("ENTITY_guid", "");
    return registerNew(newVer, newLang, newMenu);
  }
  if (rc == DM_ERR_ENTITY_NOT_EXIST || (rc == 0 && (reason == DM_ERR_ENTITY_NOT_EXIST || reason == DM_ERR_AGENT_NOT_EXIST))) {
    AG_LOG(EN_LOG_FATAL, func, "entity been purged, register with previous guid.", rc != 0 ? rc : reason);
    EN_unregisterEntity();
    return registerAs(guidText, newVer, newLang, newMenu);
  }
  if (rc == 0 && reason == DM_ERR_CERTIFICATION) {
    AG_LOG(EN_LOG_INFO, func, "wrong certification datas, re-register again.", reason);
    return registerAs(guidText, newVer, newLang, newMenu);
  }
  AG_LOG(EN_LOG_FATAL, func, "cannot log-on successful", rc != 0 ? rc : reason);
  return rc != 0 ? rc : reason;
}

int internalRegisterAndLogon() {
  const char *func = "internalRegisterAndLogon";
  char url[2048] = "", authId[256] = "", password[256] = "";
  EN_getConfigURL(url, authId, password);
  char menu[12] = "";
  if (EN_getCurrentMenuVersion(menu) != 0) std::snprintf(menu, sizeof menu, "1.0");
  menu[sizeof menu - 1] = 0;
  int32_t type = 0, lang = 0;
  char ver[256] = "", serial[256] = "", setup[256] = "";
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_getStatusInfo]", 0);
  int rc = EN_getStatusInfo(&type, ver, &lang, serial, setup);
  AG_LOG(EN_LOG_INFO, func, "[After product api:EN_getStatusInfo]", rc);
  // The password is the product's secret: the buffers are wiped once used.
  if (rc == 0) rc = EN_registerEntity(url, authId, password, menu, type, ver, lang, serial, setup);
  std::memset(password, 0, sizeof password);
  if (rc != 0) return rc;
  EN_thread_t tid;
  if ((rc = EN_thread_create(SendForceStatusLog, nullptr, &tid)) != 0) {
    AG_LOG(EN_LOG_FATAL, func, "cannot create SendForceStatusLog() thread", rc);
    return rc;
  }
  AG_LOG(EN_LOG_DEBUG, func, "create SendForceStatusLog() thread success", 0);
  return 0;
}

int retryHXLConnection(int code) {
  const char *func = "retryHXLConnection";
  AG_LOG(EN_LOG_DEBUG, func, "call-in", code);
  char line[2048];
  std::snprintf(line, sizeof line, "Starting MR_connect() to %s:%d", HXL_host.c_str(), HXL_port);
  AG_LOG(EN_LOG_DEBUG, func, line, 0);
  int rc = 0;
  if (code != -2207) {
    // The receive loop sees the old connection end; it must not take that
    // for the daemon's death.
    ++g_reconnect_gen;
    int32_t result = -1;
    MR_disconnect(&result);
    rc = MR_connect(HXL_host.c_str(), static_cast<uint16_t>(HXL_port));
    ++g_reconnect_gen;
    if (rc != 0) AG_LOG(EN_LOG_FATAL, func, "Re-connect[MR_connect()] error", rc);
  }
  if (rc == 0) rc = internalRegisterAndLogon();
  AG_LOG(EN_LOG_DEBUG, func, "call-out", rc);
  return rc;
}
