// Registration, logon, unregistration and status of the product entity,
// and the GUID texts of the entity services.
#include <stdio.h>
#include <string.h>

#include <string>

#include "entconf.h"
#include "entholders.h"
#include "entlogger.h"
#include "entthread.h"
#include "entutil.h"
#include "entutil_replies.h"
#include "hxlclient/hxl_roles.h"
#include "entlogdoc.h"
#include "keywords.h"
#include "nbx/vx_mem.h"

extern pthread_mutex_t g_token_lock;

#define LOG(level, msg, code) EN_Logger(level, __FILE__, __LINE__, __func__, msg, code)

namespace {

const char kMgmtProduct[] = "SLF_PRODUCT_QUAV";
uint16_t u2SeqNo = 0;

std::string cfgText(const char *key, int *rc = nullptr) {
  char *v = nullptr;
  int r = EN_getConfigData(key, &v);
  if (rc) *rc = r;
  return r == 0 && v ? std::string(v) : std::string();
}

bool readGuid(const std::string &text, tagVX_GUID *g) { return dm_transStringToGuid(g, text.c_str()) == 1; }

void setRegResult(int code) { EN_setConfigData("EN_reg_result", code ? getRegisterErrorCodeString(code) : ""); }

void stampTime(const char *key, const char *failText) {
  char now[80];
  int len = sizeof now;
  if (EN_GetCurrentTime(now, &len) != 0 || EN_setConfigData(key, now) != 0) LOG(EN_LOG_DEBUG, failText, -1);
}

std::string unregDocument(const char *guid) {
  return std::string("<?xml version='1.0' encoding='UTF-8'?>\n") +
         "<Document SrcType='SLF_PRODUCT_GENERIC' SrcID='" + guid + "' DstType='" + kMgmtProduct +
         "' DstID='' Version='2.0'>\n<MSG Type='DM_ENTITY_UNREG_REQUEST'/>\n</Document>\n";
}

}  // namespace

extern "C" void updated_last_registration_time(void) {
  stampTime("ENTITY_last_registration_time", "Updated the last registration time fail.");
}

extern "C" void updated_last_querytoken_time(void) {
  stampTime("ENTITY_last_querytoken_time", "Updated the last query token time fail.");
}

extern "C" int EN_createGUID(char *buf, int *len) {
  if (buf == nullptr || len == nullptr) return -2103;
  if (*len < 37) {
    *len = 37;
    return EN_ERR_BUFFER_TOO_SMALL;
  }
  uint16_t sn;
  {
    mtx_sentry lock(&g_token_lock);
    sn = ++u2SeqNo;
  }
  tagVX_GUID g;
  if (dm_createGuidWithSN(&g, sn) != 1) {
    LOG(EN_LOG_FATAL, "Generate GUID error", -1);
    return -1;
  }
  if (dm_transGuidToString(&g, buf, 37) != 1) {
    LOG(EN_LOG_FATAL, "Translate GUID to string error", -1);
    return -1;
  }
  LOG(EN_LOG_DEBUG, buf, 0);
  return 0;
}

extern "C" int EN_DebugLogonResultData(MsgbufDesc *data) {
  if (data == nullptr) return -2103;
  auto line = [](const std::string &s) {
    EN_Logger(EN_LOG_INFO, __FILE__, __LINE__, "debug_logon_result_data", s.c_str(), 0);
  };
  char t[96];
  uint16_t mode = 0;
  uint32_t interval = 0;
  if (NBX_getBufUint2(&mode, data) != 0 || NBX_getBufUint4(&interval, data) != 0) return -1;
  snprintf(t, sizeof t, "ui2HBMode=%d", mode);
  line(t);
  snprintf(t, sizeof t, "ui4HBInterval=%d", static_cast<int>(interval));
  line(t);
  for (int i = 0; i < 6; ++i) {
    uint16_t v = 0;
    if (NBX_getBufUint2(&v, data) != 0) return -1;
    snprintf(t, sizeof t, "ui2WorkHourPolicy[%d]=%d", i, v);
    line(t);
  }
  const char *names[2][3] = {{"ui2EmergencyMsgNum=%d", "ui2EmergencyMsgList[%d]=%d", "ui2EmergencyMsgList is null list"},
                             {"ui2NormalMsgNum=%d", "ui2NormalMsgList[%d]=%d", "ui2NormalMsgList is null list"}};
  for (auto &n : names) {
    uint16_t skip = 0, count = 0;
    if (NBX_getBufUint2(&skip, data) != 0 || NBX_getBufUint2(&count, data) != 0) return -1;
    snprintf(t, sizeof t, n[0], count);
    line(t);
    if (count >= 1000) {
      line(n[2]);
      return 0;
    }
    for (int i = 0; i < count; ++i) {
      uint16_t v = 0;
      if (NBX_getBufUint2(&v, data) != 0) return -1;
      snprintf(t, sizeof t, n[1], i, v);
      line(t);
    }
  }
  return 0;
}

extern "C" int EN_unregisterEntity(void) {
  std::string text = cfgText("ENTITY_guid");
  tagVX_GUID g;
  if (!readGuid(text, &g)) {
    LOG(EN_LOG_INFO, "Translate String to GUID error, cannot continue unregister", -1);
    return -1;
  }
  std::string doc = unregDocument(text.c_str());
  if (doc.size() > 40959) doc.resize(40959);
  LOG(EN_LOG_DEBUG, doc.c_str(), 0);
  int32_t result = 0;
  NBX_EN_unregisterEntity(g_DM_host, g_DM_login, "", kMgmtProduct, g.data, doc.c_str(), 15, &result);
  result = 0;
  return NBX_EN_unregisterEntity(g_DM_host, g_DM_login, "", kMgmtProduct, g.data, doc.c_str(), 15, &result);
}

extern "C" int EN_registerEntity(const char *configUrl, const char *authId, const char *authPassword,
                                 const char *menuVer, int productType, const char *productVer, int productLang,
                                 const char *serial, const char *setupTime) {
  if (!configUrl || !authId || !authPassword || !menuVer || !productVer || !serial || !setupTime) {
    LOG(EN_LOG_FATAL, "Invalid parameter for EN_registerEntity.", -1);
    return -1;
  }
  std::string dbg = "productType=" + std::to_string(productType) + ", productVer=" + productVer +
                    ", serial=" + serial + ", setupTime=" + setupTime;
  LOG(EN_LOG_DEBUG, dbg.c_str(), 0);

  int rc = 0;
  std::string guidText = cfgText("ENTITY_guid", &rc);
  if (rc != 0 || guidText.empty()) {
    LOG(EN_LOG_FATAL, "Get ENTITY_GUID fail, please verify Entity.cfg", rc);
    return rc != 0 ? rc : -1;
  }
  tagVX_GUID g;
  if (!readGuid(guidText, &g)) {
    LOG(EN_LOG_FATAL, "Translate String to GUID error", -1);
    return -1;
  }
  LOG(EN_LOG_INFO, "Get guid successful.", 0);

  const char *kw = getIDString_ProductType(productType);
  const char *prodKw = kw ? kw : "";
  std::string name = cfgText("ENTITY_name");
  if (name.empty()) name = prodKw;
  std::string codepage = cfgText("ENTITY_name_codepage");
  if (codepage.empty()) {
    LOG(EN_LOG_INFO, "cannot find token of ENTITY_name_codepage, replace with 'en_US'!!!", 0);
    codepage = "en_US";
  }
  EN_SetCurrVer(menuVer, productVer);

  CHxlMsgBuf regData, regMsg;
  if (regData.allocate(1024) != 0) {
    LOG(EN_LOG_FATAL, "cannot alloc messagebuf", -1);
    return -1;
  }
  MsgbufDesc *rd = static_cast<MsgbufDesc *>(*regData);
  unsigned char zero[16] = {0};
  NBX_putBufInt2(1, rd);
  NBX_putBufStringL(zero, 16, rd);
  NBX_putBufString(name.c_str(), rd);
  NBX_putBufString(productVer, rd);
  NBX_putBufString(menuVer, rd);
  NBX_putBufInt4(1, rd);
  NBX_putBufString(codepage.c_str(), rd);
  NBX_putBufString("", rd);

  const char *langKw = getIDString_ProductLanguage(productLang);
  auto head = std::string("<?xml version='1.0' encoding='UTF-8'?>\n") + "<Document SrcType='" + prodKw +
              "' SrcID='" + guidText + "' DstType='" + kMgmtProduct + "' DstID='' Version='2.0'>\n" +
              "<MSG Type='SC_ENTITY_REG_VXS_REQUEST'>\n" + "<P Name='EI_ProductVersion' Value='" +
              __utility_tranchar(productVer) + "'/>\n" + "<P Name='EI_ProductLanguage' Value='" +
              (langKw ? langKw : "") + "'/>\n" + "<P Name='EI_SerialNumber' Value='" + __utility_tranchar(serial) +
              "'/>\n" + "<P Name='EI_SetupTime' Value='" + __utility_tranchar(setupTime) + "'/>\n" +
              "<P Name='EI_MenuVersion' Value='" + menuVer + "'/>\n" + "<Group Type='EI_QUAV1X_WebUI'>\n" +
              "<P Name='EI_QUAV1X_ConfigurationURL' Value='" + __utility_tranchar(configUrl) + "'/>\n" +
              "<P Name='EI_QUAV1X_AuthID' Value='" + __utility_tranchar(authId) + "'/>\n";
  const std::string tail = "</Group>\n</MSG>\n</Document>\n";
  std::string doc = head + "<P Name='EI_QUAV1X_AuthPassword' Value='" + __utility_tranchar(authPassword) +
                    "'/>\n" + tail;
  if (doc.size() > 40959) doc.resize(40959);
  // The password stays out of the log.
  LOG(EN_LOG_DEBUG, (head + tail).c_str(), 0);
  int br = regMsg.allocate(static_cast<unsigned>(doc.size() + 64));
  if (br != 0) {
    LOG(EN_LOG_FATAL, "cannot alloc messagebuf", br);
    return br;
  }
  NBX_putBufString(doc.c_str(), static_cast<MsgbufDesc *>(*regMsg));

  CHxlCertificate cert;
  int ret = 0;
  int32_t result = 0;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    char *c = nullptr;
    MsgbufDesc *reply = nullptr;
    result = 0;
    ret = NBX_EN_registerEntity(g_DM_host, g_DM_login, "", kMgmtProduct, prodKw, g.data, rd,
                                static_cast<MsgbufDesc *>(*regMsg), 300, &c, &result, &reply);
    cert.set(c);
    char line[200];
    snprintf(line, sizeof line,
             "[current retry time=%d], [API return codes, ret=%d], [Server side result codes, result_code=%d]",
             attempt, ret, result);
    LOG(EN_LOG_DEBUG, line, ret);
    if (reply) NBX_freeMsgbuf(reply);
    if (ret == 0 && result == 0) break;
    if (ret == -298 || result == -298 || result == -299) ret = EN_unregisterEntity();
  }
  if (ret != 0) setRegResult(ret);
  else if (result != 0) setRegResult(result);
  updated_last_registration_time();
  if (ret == 0 && result == 0) LOG(EN_LOG_DEBUG, "EN_REGISTER_SUCCESS", 0);
  else LOG(EN_LOG_FATAL, "EN_REGISTER_ERROR", ret ? ret : result);
  std::string line = "ENTITY_guid=" + guidText + ", result_code=" + std::to_string(result);
  LOG(EN_LOG_DEBUG, line.c_str(), result);
  if (ret != 0 || result != 0) {
    LOG(EN_LOG_FATAL, "NBX_EN_registerEntity failed", ret ? ret : result);
    return ret != 0 ? ret : result;
  }
  if (*cert == nullptr || EN_setConfigData("ENTITY_certificate", *cert) != 0) {
    LOG(EN_LOG_INFO, "cannot save certificate", -1);
    return -1;
  }

  CHxlMsgBuf logon;
  MsgbufDesc *ld = nullptr;
  result = 0;
  ret = NBX_EN_logonEntity(g_DM_host, *cert, 90, g.data, &result, &ld);
  logon.set(ld);
  if (ret == 0 && result == 0) LOG(EN_LOG_DEBUG, "EN_LOGON_SUCCESS", 0);
  else LOG(EN_LOG_FATAL, "EN_LOGON_ERROR", ret ? ret : result);
  if (ret == 0 && result == 0) {
    if (ld) EN_DebugLogonResultData(ld);
    int32_t hb = -1;
    ret = MR_EN_setHeartbeatMode(g.data, 1, 0, &hb);
    // A mode the daemon refused leaves the entity unwatched: not registered.
    if (ret == 0) ret = hb;
    LOG(EN_LOG_DEBUG, "logon successful", ret);
  } else if (ret == -298 || result == -298 || result == -299) {
    ret = EN_unregisterEntity();
  }
  setRegResult(ret != 0 ? ret : result);
  return ret != 0 ? ret : result;
}

namespace {
// One entity data request (667) for one entity; logon variants read the
// per-entity results.
int setStatus(const char *guidText, uint32_t status, const char *icon, bool perEntity) {
  tagVX_GUID g;
  if (guidText == nullptr || !readGuid(guidText, &g)) {
    LOG(EN_LOG_FATAL, "Translate String to GUID error", -1);
    return -1;
  }
  CHxlTknBuf dm;
  dm(g_DM_host);
  CHxlMsgBuf req;
  if (req.allocate(256) != 0) {
    LOG(EN_LOG_FATAL, "NBX_allocMsgbuf() failed", -2205);
    return -2205;
  }
  MsgbufDesc *b = static_cast<MsgbufDesc *>(*req);
  NBX_putBufUint4(icon ? 49152u : 16384u, b);
  NBX_putBufUint4(1, b);
  NBX_putBufStringL(g.data, 16, b);
  NBX_putBufUint4(status, b);
  if (icon) NBX_putBufString(icon, b);
  uint16_t rsec = 0, rtype = 0, rver = 0;
  MsgbufDesc *reply = nullptr;
  int ret = MR_request(static_cast<_token_in *>(*dm), 667, 1, b, 1, 2, 60, &rsec, &rtype, &rver, &reply);
  CHxlMsgBuf rb;
  rb.set(reply);
  if (ret != 0) {
    LOG(EN_LOG_FATAL, "MR_request() failed.", ret);
    return ret;
  }
  if (rtype != 668 || reply == nullptr) {
    LOG(EN_LOG_FATAL, "Wrong Message Type.", -1);
    return -1;
  }
  return entutil::readEntityDataReply(reply, guidText, status, perEntity);
}
}  // namespace

namespace entutil {
int readEntityDataReply(MsgbufDesc *reply, const char *guidText, uint32_t status, bool perEntity) {
  int32_t result = 0;
  if (NBX_getBufInt4(&result, reply) != 0) return -1;
  if (result != 0) LOG(EN_LOG_FATAL, "DM_SET_ENTITY_DATA_REQUEST fail.", result);
  if (perEntity) {
    uint32_t count = 0;
    if (NBX_getBufUint4(&count, reply) == 0) {
      LOG(EN_LOG_DEBUG, "DM_SET_ENTITY_DATA_REQUEST success. return count.", static_cast<int>(count));
      for (uint32_t i = 0; i < count; ++i) {
        unsigned char eg[16];
        int32_t r = 0;
        if (NBX_copyBufStringL(eg, 16, reply) != 0 || NBX_getBufInt4(&r, reply) != 0) break;
        char line[128];
        snprintf(line, sizeof line, "Set entity %s status (Ent_Active) : i4Ret = %d", guidText, r);
        LOG(EN_LOG_DEBUG, line, r);
        result = r;
      }
    }
  } else if (status == 101) {
    std::string line = std::string("AccountEntity_guid=") + guidText;
    LOG(EN_LOG_DEBUG, line.c_str(), result);
  }
  return result;
}
}  // namespace entutil

extern "C" int EN_EntityStatusUpdate(const char *guid, int status) {
  return setStatus(guid, static_cast<uint32_t>(status), nullptr, false);
}
extern "C" int EN_logonAccountEntity(const char *guid) { return setStatus(guid, 100, nullptr, true); }
extern "C" int EN_logonAccountEntityWithIconName(const char *guid, const char *icon) {
  if (icon) {
    std::string line = std::string("AccountEntity_guid=") + (guid ? guid : "") + ", szIconName=" + icon;
    LOG(EN_LOG_DEBUG, line.c_str(), 0);
  }
  return setStatus(guid, 100, icon ? icon : "", true);
}
extern "C" int EN_logoffAccountEntity(const char *guid) { return setStatus(guid, 101, nullptr, false); }

namespace {
// Registration of an account (2) or domain (3) entity under a parent.
int registerChild(int kind, const char *what, const char *parentGuid, const char *guid, char **certificate,
                  const char *name, const char *codepage, __plgl_handle *h) {
  if (h == nullptr) {
    LOG(EN_LOG_FATAL, "Invalid log handler", -1);
    return -1;
  }
  tagVX_GUID pg, g;
  if (parentGuid == nullptr || guid == nullptr || !readGuid(parentGuid, &pg) || !readGuid(guid, &g)) {
    LOG(EN_LOG_INFO, "Translate String to GUID error", -1);
    return -1;
  }
  CHxlMsgBuf regData, regMsg;
  if (regData(1024) != 0) {
    LOG(EN_LOG_FATAL, "cannot alloc messagebuf", -1);
    return -1;
  }
  char menu[11] = "", prod[11] = "";
  int ml = 11, pl = 11;
  EN_GetCurrVer(menu, &ml, prod, &pl);
  MsgbufDesc *rd = static_cast<MsgbufDesc *>(*regData);
  NBX_putBufInt2(static_cast<int16_t>(kind), rd);
  NBX_putBufStringL(pg.data, 16, rd);
  NBX_putBufString(name ? name : "", rd);
  NBX_putBufString(prod, rd);
  NBX_putBufString(menu, rd);
  NBX_putBufInt4(1, rd);
  NBX_putBufString(codepage ? codepage : "en_US", rd);
  NBX_putBufString("", rd);
  char *doc = __utility_RetrieveXMLMsgFromHandle(h);
  LOG(EN_LOG_DEBUG, doc ? EN_maskSecrets(doc).c_str() : "", 0);
  std::string text = doc ? doc : "";
  __utility_FreeXMLMsg(doc);
  if (regMsg(static_cast<unsigned>(text.size() + 64)) != 0) {
    LOG(EN_LOG_FATAL, "cannot alloc messagebuf", -1);
    return -1;
  }
  NBX_putBufString(text.c_str(), static_cast<MsgbufDesc *>(*regMsg));
  const char *kw = getIDString_ProductType(h->m_iProductCode);
  int32_t result = 0;
  MsgbufDesc *reply = nullptr;
  if (certificate) *certificate = nullptr;
  char *cert = nullptr;
  int ret = NBX_EN_registerEntity(g_DM_host, g_DM_login, "", kMgmtProduct, kw ? kw : "", g.data, rd,
                                  static_cast<MsgbufDesc *>(*regMsg), 300, &cert, &result, &reply);
  if (reply) NBX_freeMsgbuf(reply);
  if (certificate) *certificate = cert;
  else if (cert) vx_mp_free(cert);
  if (ret == 0 && result == 0) LOG(EN_LOG_DEBUG, "EN_REGISTER_SUCCESS", 0);
  else LOG(EN_LOG_FATAL, "EN_REGISTER_ERROR", ret ? ret : result);
  if (cert) {
    std::string line = std::string("parent=") + parentGuid + ", guid=" + guid + ", name=" + (name ? name : "");
    LOG(EN_LOG_DEBUG, line.c_str(), 0);
  } else {
    LOG(EN_LOG_DEBUG, kind == 2 ? "AccountEntity_certificate might be null" : "DomainEntity_certificate might be null",
        0);
  }
  (void)what;
  if (ret != 0) {
    LOG(EN_LOG_FATAL, "NBX_EN_registerEntity failed", ret);
    setRegResult(ret);
    return ret;
  }
  if (result == -298 || result == -299) {
    LOG(EN_LOG_INFO, "entity been purged, continue re-register", result);
    setRegResult(0);
    return result;
  }
  if (result != 0) {
    LOG(EN_LOG_FATAL, "Entity Register error", result);
    setRegResult(result);
    return result;
  }
  setRegResult(0);
  return 0;
}

int unregisterChild(const char *guid, __plgl_handle *h) {
  tagVX_GUID g;
  if (guid == nullptr || !readGuid(guid, &g)) {
    LOG(EN_LOG_INFO, "Translate String to GUID error", -1);
    return -1;
  }
  std::string doc;
  if (h) {
    char *d = __utility_RetrieveXMLMsgFromHandle(h);
    if (d) doc = d;
    else LOG(EN_LOG_FATAL, "memory allocated fail for xml message.", -1);
    __utility_FreeXMLMsg(d);
  } else {
    doc = unregDocument(guid);
  }
  LOG(EN_LOG_DEBUG, EN_maskSecrets(doc.c_str()).c_str(), 0);
  int32_t result = 0;
  int ret = NBX_EN_unregisterEntity(g_DM_host, g_DM_login, "", kMgmtProduct, g.data, doc.c_str(), 300, &result);
  auto note = [&]() {
    LOG(EN_LOG_DEBUG, ret == 0 && result == 0 ? "EN_UNREGISTER_SUCCESS" : "EN_UNREGISTER_ERROR", ret);
    char line[64];
    snprintf(line, sizeof line, "iRet=%d, result_code=%d\n", ret, result);
    LOG(EN_LOG_DEBUG, line, ret);
  };
  note();
  if (ret == 0) {
    result = 0;
    ret = NBX_EN_unregisterEntity(g_DM_host, g_DM_login, "", kMgmtProduct, g.data, doc.c_str(), 300, &result);
    note();
  }
  return ret != 0 ? ret : result;
}
}  // namespace

extern "C" int EN_registerAccountEntity(const char *parentGuid, const char *guid, char **certificate,
                                        const char *name, const char *codepage, __plgl_handle *h) {
  return registerChild(2, "AccountEntity", parentGuid, guid, certificate, name, codepage, h);
}
extern "C" int EN_registerDomainEntity(const char *parentGuid, const char *guid, char **certificate,
                                       const char *name, const char *codepage, __plgl_handle *h) {
  return registerChild(3, "DomainEntity", parentGuid, guid, certificate, name, codepage, h);
}
extern "C" int EN_unregisterAccountEntity(const char *guid, __plgl_handle *h) { return unregisterChild(guid, h); }
extern "C" int EN_unregisterDomainEntity(const char *guid, __plgl_handle *h) { return unregisterChild(guid, h); }
