// The agent program: command line, one agent per working directory, the
// configuration, start-up in order and the shut-down that undoes it.
#include "agentmain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agentproduct.h"
#include "entconf.h"
#include "entlogger.h"
#include "entsendlog.h"
#include "entthread.h"
#include "fx/dm_crypt.h"
#include "fx/dm_guid.h"
#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"

#define AG_UNIT "agentmain"


namespace {

const char *kLockName = "EN_Status.run";
const char *kCfgName = "Entity.cfg";
const char *kDefaultLog = "Agent_debug.log";
char g_cfgPath[1024] = "";

int usage() {
  std::string text;
  text += "\n";
  text += "Usage: agentmain [options].\n";
  text += "\n";
  text += "Options:\n";
  text += "    -h for this help.\n";
  text += "    -r=\"./sol 6\" The path for 'Entity.cfg' config file.\n";
  text += "or  -r=./sol6    The path for 'Entity.cfg' config file.\n";
  text += "\n";
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  return -1;
}

std::string currentDir() {
  char buf[1025];
  if (!getcwd(buf, sizeof buf - 1)) return std::string();
  return buf;
}

void getAbsPath(std::string &dir) {
  if (dir.empty()) return;
  const std::string here = currentDir();
  if (chdir(dir.c_str()) == 0) dir = currentDir();
  else dir = here;
  if (!here.empty() && chdir(here.c_str()) != 0) {
    // Nothing to go back to: the program goes on from where it is.
  }
}

// The path of a file in a directory, into at most 1,023 characters.
bool joinPath(char (&out)[1024], const char *name, const char *dir) {
  const size_t n = std::strlen(dir);
  int w;
  if (n == 0) w = std::snprintf(out, sizeof out, "%s", name);
  else if (dir[n - 1] == '/' || dir[n - 1] == '\\') w = std::snprintf(out, sizeof out, "%s%s", dir, name);
  else w = std::snprintf(out, sizeof out, "%s/%s", dir, name);
  return w >= 0 && static_cast<size_t>(w) < sizeof out;
}

int EN_lockStartProcessFile() {
  const char *func = "EN_lockStartProcessFile";
  std::string path = g_strWorkingPath.empty() ? std::string(kLockName) : g_strWorkingPath + "/" + kLockName;
  // The umask is cleared only for the creation, so the file gets exactly 0600.
  const mode_t old = umask(0);
  hLockFile = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  umask(old);
  if (hLockFile < 0) {
    hLockFile = -1;
    AG_LOG(EN_LOG_FATAL, func, "Cannot create lock file, abort execution", -1);
    return -1;
  }
  if (lockf(hLockFile, F_TLOCK, 0) != 0) {
    AG_LOG(EN_LOG_FATAL, func, "Previous instance running, abort execution", -1);
    return -1;
  }
  if (is_file_exist("STOP_Entity.cmd", g_strWorkingPath.c_str()) == 0)
    unlink_file("STOP_Entity.cmd", g_strWorkingPath.c_str());
  return 0;
}

void setEntityCurrentPath(const std::string &dir) {
  const char *d = dir.empty() ? getenv("ENTITY_PATH") : dir.c_str();
  if (d && *d && chdir(d) != 0) {
    // A directory that cannot be entered leaves the current one.
  }
}

// The text of a key of Entity.cfg, or null when it is missing.
const char *cfgValue(const char *key) {
  char *v = nullptr;
  if (EN_getConfigData(key, &v) != 0) return nullptr;
  return v;
}

int getKORVAHostIDFromE2EKey(char *out, size_t cap) {
  if (!out) return -2103;
  char list[1024];
  unsigned short len = sizeof list;
  if (NBX_getCfgData("E2EPublicKey", list, &len) != 0 || list[0] == 0) return -1;
  static char guid[1024], key[16384];
  char host[1024] = "";
  const int rc = MR_queryE2EPublicKey(1, host, sizeof host, guid, sizeof guid, key, sizeof key, list);
  if (rc != 0 || host[0] == 0) {
    AG_LOG(EN_LOG_FATAL, "getKORVAHostIDFromE2EKey", "Cannot load Server Side HostID", rc != 0 ? rc : -1);
    return rc != 0 ? rc : -1;
  }
  std::snprintf(out, cap, "%s", host);
  return 0;
}

int getKORVAHostID(char *out, size_t cap) {
  const char *func = "getKORVAHostID";
  if (!out) return -2103;
  char line[2048];
  if (const char *v = cfgValue("KORVA_HostID")) {
    std::snprintf(out, cap < 1024 ? cap : 1024, "%s", v);
    std::snprintf(line, sizeof line, "Got KORVA HostID from Entity.cfg: %s", out);
    AG_LOG(EN_LOG_INFO, func, line, 0);
    return 0;
  }
  if (getKORVAHostIDFromE2EKey(out, cap) == 0) {
    std::snprintf(line, sizeof line, "Got KORVA HostID from NBX E2EPublicKey: %s", out);
    AG_LOG(EN_LOG_INFO, func, line, 0);
    return 0;
  }
  char own[1024];
  unsigned short len = sizeof own;
  const int rc = NBX_getCfgData("HostID", own, &len);
  if (rc == 0 && own[0]) {
    std::snprintf(out, cap, "%s", own);
    std::snprintf(line, sizeof line, "DEFAULT: KORVA host ID is localhost: %s", out);
    AG_LOG(EN_LOG_INFO, func, line, 0);
    return 0;
  }
  AG_LOG(EN_LOG_FATAL, func, "Cannot get KORVA host ID", rc != 0 ? rc : -1);
  return rc != 0 ? rc : -1;
}

}  // namespace

int is_file_exist(const char *name, const char *dir) {
  if (!name && !dir) return -1;
  char path[1024];
  if (!joinPath(path, name ? name : "", dir ? dir : "")) return -1;
  struct stat st;
  return lstat(path, &st) == 0 ? 0 : -1;
}

int unlink_file(const char *name, const char *dir) {
  if (!name && !dir) return -1;
  char path[1024];
  if (!joinPath(path, name ? name : "", dir ? dir : "")) return -1;
  return unlink(path);
}

void *SendForceStatusLog(void *) {
  AG_LOG(EN_LOG_INFO, "SendForceStatusLog", "Before SendForceStatusLog(...)", 0);
  const int rc = EN_generateStatusLog(1);
  AG_LOG(EN_LOG_INFO, "SendForceStatusLog", "After SendForceStatusLog(...)", rc);
  return nullptr;
}

int initialSystemParameter(const std::string &dir) {
  const char *func = "initialSystemParameter";
  setEntityCurrentPath(dir);
  if (!joinPath(g_cfgPath, kCfgName, dir.c_str())) g_cfgPath[0] = 0;
  int rc = EN_openConfigFile(g_cfgPath);
  if (rc != 0) {
    EN_Logger_setLogPath(kDefaultLog);
    AG_LOG(EN_LOG_FATAL, func, g_cfgPath, rc);
    AG_LOG(EN_LOG_FATAL, func, "Cannot load Agent conf. Stop execution.", rc);
    return rc;
  }
  char logDir[1024];
  unsigned short len = sizeof logDir;
  if (NBX_getCfgData("DebugLogPath", logDir, &len) != 0) std::snprintf(logDir, sizeof logDir, ".");
  std::string logPath = std::string(logDir) + "/";
  const char *logName = cfgValue("LOG_filename");
  logPath += (logName && *logName) ? logName : kDefaultLog;
  EN_Logger_setLogPath(logPath.c_str());
  if (const char *lv = cfgValue("LOG_level")) EN_Logger_setLogLevel(*lv ? atoi(lv) : 3);

  char pid[32];
  std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  if ((rc = EN_setConfigData("ENTITY_pid", pid)) != 0) {
    AG_LOG(EN_LOG_FATAL, func, "Write pid to config file error", rc);
    return rc;
  }
  AG_LOG(EN_LOG_DEBUG, func, "Write pid to config file success", 0);
  char line[4096];
  std::snprintf(line, sizeof line, "[agentmainPath=%s],[%s=%s]", dir.c_str(), kCfgName, g_cfgPath);
  AG_LOG(EN_LOG_DEBUG, func, line, 0);

  if ((rc = getKORVAHostID(DM_host, sizeof DM_host)) != 0) return rc;
  EN_SENDLOG_setDMhost(DM_host);
  EN_utility_setDMhost(DM_host);

  if (!cfgValue("DM_Activate")) {
    AG_LOG(EN_LOG_FATAL, func, "Cannot load conf item: DM_Activate", -1);
    return -1;
  }
  // The installation seals the DM login with the key NBX.cfg names; without
  // the setting the built default key file applies.
  char keyFile[1024];
  len = sizeof keyFile;
  if (NBX_getCfgData("CryptKeyFile", keyFile, &len) == 0 && keyFile[0] && dm_loadCryptKey(keyFile) != 0)
    AG_LOG(EN_LOG_FATAL, func, "Cannot load the key file CryptKeyFile names", -1);
  char port[64];
  len = sizeof port;
  if ((rc = NBX_getCfgData("InnerPort", port, &len)) != 0) {
    AG_LOG(EN_LOG_FATAL, func, "Cannot load conf item: HXL_port", rc);
    return -1;
  }
  HXL_port = atoi(port);
  char sec[64];
  len = sizeof sec;
  MAX_SECURITY_LEVEL = NBX_getCfgData("MaxSecurity", sec, &len) == 0 ? atoi(sec) : 5;
  EN_SENDLOG_setMaxSecurity(MAX_SECURITY_LEVEL);
  EN_utility_setMaxSecurity(MAX_SECURITY_LEVEL);
  MR_setMaxSecurityLevel(static_cast<uint16_t>(MAX_SECURITY_LEVEL));
  if (const char *d = cfgValue("ENTITY_login_retry_delay")) {
    const int v = atoi(d);
    INIT_ERROR_DELAY = v < 30 ? 20 : v;
  }
  return 0;
}

void processDetach() {
  const char *func = "processDetach";
  const char *g = cfgValue("ENTITY_guid");
  const char *c = cfgValue("ENTITY_certificate");
  std::string guidText = g ? g : "", cert = c ? c : "";
  char line[1024];
  if (g && c) {
    std::snprintf(line, sizeof line, "ENTITY_guid=%s", guidText.c_str());
    AG_LOG(EN_LOG_INFO, func, line, 0);
  } else {
    AG_LOG(EN_LOG_INFO, func, "ENTITY_guid/ENTITY_certificate might be NULL, check the Entity.cfg", 0);
  }
  tagVX_GUID guid;
  std::memset(&guid, 0, sizeof guid);
  if (dm_transStringToGuid(&guid, guidText.c_str()) != 1)
    AG_LOG(EN_LOG_FATAL, func, "Translate String to GUID error, check Entity.cfg.", -1);
  if (g_bIsProcessAttachWithLogon) {
    AG_LOG(EN_LOG_DEBUG, func, "before call EN_processDetachBeforeLogoff", 0);
    const int rc = EN_processDetachBeforeLogoff();
    AG_LOG(EN_LOG_DEBUG, func, "after call EN_processDetachBeforeLogoff", rc);
    g_bIsProcessAttachWithLogon = 0;
  }
  AG_LOG(EN_LOG_DEBUG, func, "Log off entity", 0);
  int32_t reason = -1;
  const int rc = NBX_EN_logoffEntity(DM_host, c ? cert.c_str() : nullptr, 15, guid.data, &reason);
  if (rc == 0 && reason == 0) {
    AG_LOG(EN_LOG_DEBUG, func, "EN_LOGOFF_SUCCESS", 0);
  } else {
    AG_LOG(EN_LOG_FATAL, func, "EN_LOGOFF_ERROR", rc != 0 ? rc : reason);
    if (rc != 0 && reason != 0) AG_LOG(EN_LOG_INFO, func, "Cannot log off sucessfully", rc);
  }
  if (g_bIsProcessAttach) {
    AG_LOG(EN_LOG_DEBUG, func, "Before call EN_processDetach()", 0);
    const int d = EN_processDetach();
    AG_LOG(EN_LOG_DEBUG, func, "After call EN_processDetach()", d);
    g_bIsProcessAttach = 0;
  }
  // The logoff above went over this connection; only now is it closed.
  int32_t result = -1;
  MR_disconnect(&result);
  EN_SENDLOG_destroy();
  EN_Internal_Deinitial();
  EN_closeConfigFile();
  if (hLockFile != -1) {
    lockf(hLockFile, F_ULOCK, 0);
    hLockFile = -1;
  }
}

int real_main(const std::string &dir) {
  const char *func = "real_main";
  int result = 0;
  int rc = 0;
  EN_thread_t tid;
  do {
    if ((rc = initialSystemParameter(dir)) != 0) {
      AG_LOG(EN_LOG_FATAL, func, "cannot initail parameters", rc);
      result = -1;
      break;
    }
    EN_SENDLOG_initial();
    EN_Internal_Initial();
    char line[2048];
    std::snprintf(line, sizeof line, "[Query current working path='%s']", currentDir().c_str());
    AG_LOG(EN_LOG_DEBUG, func, line, 0);
    if (EN_processAttach() == 0) {
      result = -1;
      break;
    }
    g_bIsProcessAttach = 1;
    if ((rc = initialEntity()) != 0) {
      AG_LOG(EN_LOG_FATAL, func, "call initialEntity() error", rc);
      result = -1;
      break;
    }
    AG_LOG(EN_LOG_DEBUG, func, "Before EN_processAttachAfterLogon()", 0);
    if ((rc = EN_processAttachAfterLogon()) != 1) {
      AG_LOG(EN_LOG_FATAL, func, "call EN_processAttachAfterLogon() error", rc);
      result = -1;
      break;
    }
    g_bIsProcessAttachWithLogon = 1;
    AG_LOG(EN_LOG_DEBUG, func, "After EN_processAttachAfterLogon()", 0);
    g_service_status = EN_getProductServiceStatus();
    if (const char *g = cfgValue("ENTITY_guid")) {
      const std::string guid = g;
      AG_LOG(EN_LOG_DEBUG, func, "before EN_EntityStatusUpdate()", 0);
      EN_EntityStatusUpdate(guid.c_str(), g_service_status == 0 ? 100 : 101);
      AG_LOG(EN_LOG_DEBUG, func, "after EN_EntityStatusUpdate()", 0);
    }
    if ((rc = EN_thread_create(userCommandMonitor, nullptr, &tid)) != 0) {
      AG_LOG(EN_LOG_FATAL, func, "cannot create userCommandMonitor() thread", rc);
      result = -1;
      break;
    }
    AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_initialProduct]", 0);
    if ((rc = EN_initialProduct()) != 1) {
      AG_LOG(EN_LOG_FATAL, func, "call initialProduct() error", rc);
      result = -1;
      break;
    }
    AG_LOG(EN_LOG_INFO, func, "[After product api:EN_initialProduct]", rc);
    g_bIsProductServiceStart = 1;
    std::snprintf(line, sizeof line, "[call EN_initialProduct()], g_bIsProductServiceStart=%d",
                  static_cast<int>(g_bIsProductServiceStart));
    AG_LOG(EN_LOG_DEBUG, func, line, 0);
    if ((rc = EN_thread_create(SendForceStatusLog, nullptr, &tid)) != 0)
      AG_LOG(EN_LOG_FATAL, func, "cannot create SendForceStatusLog() thread", rc);
    receiveMessage();
  } while (false);
  processDetach();
  if (hLockFile != -1) {
    lockf(hLockFile, F_ULOCK, 0);
    hLockFile = -1;
  }
  unlink_file(kLockName, g_strWorkingPath.c_str());
  return result;
}

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    usage();
    return 1;
  }
  if (argc > 0 && argv[0]) {
    std::string prog = argv[0];
    const size_t slash = prog.rfind('/');
    if (slash != std::string::npos) {
      const std::string d = slash == 0 ? std::string("/") : prog.substr(0, slash);
      if (chdir(d.c_str()) != 0) {
        // The current directory stays the program's directory.
      }
    }
  }
  g_stragentmainPath = currentDir();
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (a[0] != '-') break;
    if (std::strncmp(a, "-r=", 3) != 0) {
      std::printf("Unknown option '%s'\n", a);
      usage();
      return 1;
    }
    if (a[3] == 0) continue;
    g_strWorkingPath.assign(a + 3, strnlen(a + 3, 1023));
    getAbsPath(g_strWorkingPath);
  }
  if (g_strWorkingPath.empty()) g_strWorkingPath = g_stragentmainPath;
  if (EN_lockStartProcessFile() != 0) return 0;
  const int rc = real_main(g_strWorkingPath);
  if (rc != 0) sleep(static_cast<unsigned>(INIT_ERROR_DELAY));
  return rc;
}
