// The daemon's global state: system parameters and configuration getters
// read from NBX.cfg, its own token, and the host's interface addresses.
#include "hxl/hxl_global.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fx/dm_guid.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_parser.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/vx_mem.h"

namespace hxld {
unsigned char self_guid[16];
_token_in self_token;
char *self_token_str = nullptr;
}  // namespace hxld

extern "C" {
char *slave_hostID = nullptr;
_token_in slavehxl_token;
char *slavehxl_token_str = nullptr;
char *hxl_outbound_path = nullptr;
uint16_t hxl_outer_port = 0;
uint16_t hxl_inner_port = 0;
uint16_t hxl_min_security = 0;
int hxl_allow_udp = 1;
char *hxl_articulation_point = nullptr;
char *save_file_path = nullptr;
pthread_mutex_t save_file_path_mutex = PTHREAD_MUTEX_INITIALIZER;
int enable_ip_transparency = 1;
int enable_remote_connect = 0;
int32_t sys_default_timeout = 90;
int32_t monitor_ip_period = 90;
int SockFD = -1;
pthread_mutex_t gethostbyname_mutex = PTHREAD_MUTEX_INITIALIZER;
int32_t self_state = 0;

uint16_t reader_count = 0, writer_count = 0, hash_count = 0, reader_conn_count = 0, udp_table_size = 0;
int standalone_nbx = 0, close_idle_conn = 0, close_before_send = 0;
int32_t max_idle_time = 0;
uint16_t fl_seg_size = 4096, fl_window_size = 3, fl_max_retry_times = 3;
int32_t fl_default_timeout = 90;
int fl_ack_flag = 1;
uint16_t e2e_thread_count = 0;
uint16_t ft_pkt_size = 4096, ft_window_size = 3, ft_max_retry_times = 3;
int32_t ft_default_timeout = 90;

int (*hxl_hook_switchNeighborhood)(void) = nullptr;
int (*hxl_hook_switchHostID)(const char *) = nullptr;
int (*hxl_hook_switchIPTransparency)(void) = nullptr;
void (*hxl_hook_setRemoteConnectEnableFlag)(int) = nullptr;
int (*hxl_hook_getCfgProxy)(void) = nullptr;
int (*hxl_hook_switchAsymKeyList)(int, HXLKeyEntry *) = nullptr;
HXLKeyEntry *hxl_public_keys = nullptr;
HXLKeyEntry *hxl_private_keys = nullptr;

void setReaderCount(uint16_t v) { reader_count = v; }
void setWriterCount(uint16_t v) { writer_count = v; }
void setHashCount(uint16_t v) { hash_count = v; }
void setReaderConnCount(uint16_t v) { reader_conn_count = v; }
void setUDPTableSize(uint16_t v) { udp_table_size = v; }
void setStandaloneNBX(int v) { standalone_nbx = v; }
void setMaxIdleTime(int32_t v) { max_idle_time = v > 0 ? v : 300; }
void setCloseIdleConn(int v) { close_idle_conn = v; }
void setCloseBeforeSend(int v) { close_before_send = v; }
void setFLSegmentSize(uint16_t v) { if (v) fl_seg_size = v; }
void setFLWindowSize(uint16_t v) { if (v) fl_window_size = v; }
void setFLDefaultTimeout(int32_t v) { if (v) fl_default_timeout = v; }
void setFLMaxRetryTimes(uint16_t v) { if (v) fl_max_retry_times = v; }
void setFLAckFlag(int v) { if (v == 0) fl_ack_flag = 0; }
void setE2EThreadCount(uint16_t v) { e2e_thread_count = v; }
void setFTPacketSize(uint16_t v) { if (v) ft_pkt_size = v; }
void setFTWindowSize(uint16_t v) { if (v) ft_window_size = v; }
void setFTDefaultTimeout(int32_t v) { if (v) ft_default_timeout = v; }
void setFTMaxRetryTimes(uint16_t v) { if (v) ft_max_retry_times = v; }
void setSysDefaultTimeout(int32_t v) { if (v) sys_default_timeout = v; }
void setMonitorIPPeriod(int32_t v) { if (v) monitor_ip_period = v; }
}

namespace {

// Reads a key; false when absent or empty.
bool readKey(const char *key, char *buf) {
  unsigned short len = HXL_CFG_BUF;
  buf[0] = 0;
  if (NBX_getCfgData(key, buf, &len) != 0) return false;
  buf[HXL_CFG_BUF - 1] = 0;
  return buf[0] != 0;
}

// Decimal as strtol reads it (blanks, sign, stops at a non-digit); false
// outside the 32-bit range.
bool decimal32(const char *s, long *out) {
  errno = 0;
  const long v = std::strtol(s, nullptr, 10);
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return false;
  *out = v;
  return true;
}

int fail(int code) {
  NBX_ERR_INITIAL(code);
  return code;
}

char *copyText(const char *s) {
  const size_t n = std::strlen(s);
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
  if (c) std::memcpy(c, s, n + 1);
  return c;
}

// Texts other threads read without a lock are replaced by a new pointer and
// the old one is kept alive.
int storeText(char **var, const char *value) {
  if (!value) {
    *var = nullptr;
    return 0;
  }
  char *c = copyText(value);
  if (!c) return fail(NBX_ERR_RES_UNAVAILABLE);
  *var = c;
  return 0;
}

// "1" or "0"; -1 for anything else. Absent keys keep the start value, or take
// the reload default.
int flagKey(const char *key, int *var, int startup, int reloadDefault) {
  char buf[HXL_CFG_BUF];
  if (!readKey(key, buf)) {
    if (!startup) *var = reloadDefault;
    return 0;
  }
  if (std::strcmp(buf, "1") == 0) *var = 1;
  else if (std::strcmp(buf, "0") == 0) *var = 0;
  else return fail(NBX_ERROR);
  return 0;
}

void freeKeys(HXLKeyEntry *k) {
  while (k) {
    HXLKeyEntry *n = k->next;
    vx_mp_free(k->keyFile);
    vx_mp_free(k->hostId);
    if (k->pass) {
      std::memset(k->pass, 0, std::strlen(k->pass));
      vx_mp_free(k->pass);
    }
    vx_mp_free(k);
    k = n;
  }
}

HXLKeyEntry *newKey(int isPublic, int isSlave, const char *file, const char *host, const unsigned char *guid,
                    const char *pass) {
  auto *k = static_cast<HXLKeyEntry *>(vx_mp_malloc(sizeof(HXLKeyEntry)));
  if (!k) return nullptr;
  std::memset(k, 0, sizeof *k);
  k->isPublic = isPublic;
  k->isSlave = isSlave;
  k->keyFile = copyText(file);
  k->hostId = copyText(host);
  std::memcpy(k->guid, guid, 16);
  k->pass = pass ? copyText(pass) : nullptr;
  if (!k->keyFile || !k->hostId || (pass && !k->pass)) {
    freeKeys(k);
    return nullptr;
  }
  return k;
}

int installKeys(int isPublic, HXLKeyEntry *list) {
  if (hxl_hook_switchAsymKeyList) {
    const int r = hxl_hook_switchAsymKeyList(isPublic, list);
    if (r != 0) return r;
  }
  HXLKeyEntry *&slot = isPublic ? hxl_public_keys : hxl_private_keys;
  freeKeys(slot);
  slot = list;
  return 0;
}

struct ParamRow {
  const char *key;
  int kind;
  void (*set16)(uint16_t);
  void (*set32)(int32_t);
  void (*setFlag)(int);
};

const ParamRow kParams[] = {
    {"READER_COUNT", 1, setReaderCount, nullptr, nullptr},
    {"WRITER_COUNT", 1, setWriterCount, nullptr, nullptr},
    {"HASH_COUNT", 1, setHashCount, nullptr, nullptr},
    {"READER_CONN_COUNT", 1, setReaderConnCount, nullptr, nullptr},
    {"UDP_TABLE_SIZE", 1, setUDPTableSize, nullptr, nullptr},
    {"StandaloneNBX", 3, nullptr, nullptr, setStandaloneNBX},
    {"MAX_IDLE_TIME", 4, nullptr, setMaxIdleTime, nullptr},
    {"CLOSE_IDLE_CONN", 3, nullptr, nullptr, setCloseIdleConn},
    {"CLOSE_BEFORE_SEND", 3, nullptr, nullptr, setCloseBeforeSend},
    {"FL_SEG_SIZE", 1, setFLSegmentSize, nullptr, nullptr},
    {"FL_WINDOW_SIZE", 1, setFLWindowSize, nullptr, nullptr},
    {"FL_DEFAULT_TIMEOUT", 2, nullptr, setFLDefaultTimeout, nullptr},
    {"FL_MAX_RETRY_TIMES", 1, setFLMaxRetryTimes, nullptr, nullptr},
    {"FL_ACK_FLAG", 3, nullptr, nullptr, setFLAckFlag},
    {"E2E_THREAD_COUNT", 1, setE2EThreadCount, nullptr, nullptr},
    {"FT_PKT_SIZE", 1, setFTPacketSize, nullptr, nullptr},
    {"FT_WINDOW_SIZE", 1, setFTWindowSize, nullptr, nullptr},
    {"FT_DEFAULT_TIMEOUT", 2, nullptr, setFTDefaultTimeout, nullptr},
    {"FT_MAX_RETRY_TIMES", 1, setFTMaxRetryTimes, nullptr, nullptr},
    {"SYS_DEFAULT_TIMEOUT", 2, nullptr, setSysDefaultTimeout, nullptr},
    {"MONITOR_IP_PERIOD", 2, nullptr, setMonitorIPPeriod, nullptr},
};

int32_t threadNumber() { return static_cast<int32_t>(static_cast<unsigned long>(pthread_self())); }

}  // namespace

extern "C" int HXL_initSysParam(void) {
  char buf[HXL_CFG_BUF];
  for (const ParamRow &r : kParams) {
    if (!readKey(r.key, buf)) continue;
    long v = 0;
    bool ok = true;
    if (r.kind == 3) {
      ok = std::strcmp(buf, "1") == 0 || std::strcmp(buf, "0") == 0;
      v = buf[0] == '1';
    } else {
      ok = decimal32(buf, &v);
    }
    // The transport's counts are 16-bit signed: a value that leaves no room fails the start.
    if (ok && r.set16 && std::strncmp(r.key, "FL_", 3) != 0 && std::strncmp(r.key, "FT_", 3) != 0 &&
        std::strcmp(r.key, "E2E_THREAD_COUNT") != 0 && (v < 0 || v > INT16_MAX))
      ok = false;
    if (ok && std::strcmp(r.key, "READER_CONN_COUNT") == 0 &&
        (reader_count ? reader_count : 8L) * (v ? v : 16L) >= 65536L)
      ok = false;
    if (!ok) {
      std::printf("%s error\n", r.key);
      std::fflush(stdout);
      char loc[256];
      std::snprintf(loc, sizeof loc, "%s error, [%s(%d)]", r.key, __FILE_NAME__, __LINE__);
      clearErrStack();
      setInitialError(NBX_ERROR, loc);
      return -1;
    }
    if (r.set16) r.set16(static_cast<uint16_t>(v));
    if (r.set32) r.set32(static_cast<int32_t>(v));
    if (r.setFlag) r.setFlag(static_cast<int>(v));
  }
  return 0;
}

extern "C" int HXL_getCfgHostID(void) {
  char buf[HXL_CFG_BUF];
  if (!readKey("HostID", buf)) return fail(NBX_ERROR);
  if (!HXL_isHostID(buf)) return fail(NBX_ERROR);
  if (self_hostID) {
    // Also an unchanged id: the monitor then runs a full change to itself.
    if (!hxl_hook_switchHostID) return fail(NBX_ERROR);  // the host-id change is not part of this build
    return hxl_hook_switchHostID(buf);
  }
  return storeText(&self_hostID, buf);
}

extern "C" int HXL_getCfgGUID(void) {
  char buf[HXL_CFG_BUF];
  if (!readKey("GUID", buf)) return fail(NBX_ERROR);
  tagVX_GUID g;
  if (dm_transStringToGuid(&g, buf) != 1) return fail(NBX_ERROR);
  std::memcpy(self_guid, &g, 16);
  return 0;
}

extern "C" int HXL_getCfgOutbound(int startup) {
  char buf[HXL_CFG_BUF];
  if (!readKey("OutboundPath", buf)) {
    if (!startup) hxl_outbound_path = nullptr;
    return 0;
  }
  return storeText(&hxl_outbound_path, buf);
}

extern "C" int HXL_getCfgOuterPort(void) {
  char buf[HXL_CFG_BUF];
  long v;
  if (!readKey("OuterPort", buf)) return fail(NBX_ERROR);
  if (!decimal32(buf, &v) || v < 0 || v > 65535) return fail(NBX_ERROR);
  hxl_outer_port = static_cast<uint16_t>(v);
  return 0;
}

extern "C" int HXL_getCfgInnerPort(void) {
  char buf[HXL_CFG_BUF];
  long v;
  if (!readKey("InnerPort", buf)) return fail(NBX_ERROR);
  if (!decimal32(buf, &v)) return fail(NBX_ERROR);
  hxl_inner_port = static_cast<uint16_t>(v);
  return 0;
}

extern "C" int HXL_getCfgMinSecurity(int startup) {
  char buf[HXL_CFG_BUF];
  long v;
  if (!readKey("MinSecurity", buf)) {
    if (!startup) hxl_min_security = 0;
    return 0;
  }
  if (!decimal32(buf, &v)) return fail(NBX_ERROR);
  const uint16_t s = static_cast<uint16_t>(v);
  if (s > 5) return fail(NBX_ERROR);
  hxl_min_security = s;
  return 0;
}

extern "C" int HXL_getCfgMaxSecurity(int startup) {
  char buf[HXL_CFG_BUF];
  long v;
  uint16_t s = 5;
  if (readKey("MaxSecurity", buf)) {
    if (!decimal32(buf, &v)) return fail(NBX_ERROR);
    s = static_cast<uint16_t>(v);
  } else if (startup) {
    return 0;
  }
  if (s < hxl_min_security) return fail(NBX_ERROR);
  const int r = HXL_setMsgMaxSecurity(s);
  if (r != 0) NBX_ERR_INHERENT(r);
  return r;
}

extern "C" int HXL_getCfgAllowUDP(int startup) { return flagKey("AllowUDP", &hxl_allow_udp, startup, 1); }

extern "C" int HXL_getCfgArticulationPoint(int startup) {
  char buf[HXL_CFG_BUF];
  int r;
  if (!readKey("ArticulationPoint", buf)) {
    if (startup) return 0;
    hxl_articulation_point = nullptr;
    r = 0;
  } else {
    r = storeText(&hxl_articulation_point, buf);
  }
  if (r == 0 && hxl_hook_switchNeighborhood) r = hxl_hook_switchNeighborhood();
  return r;
}

extern "C" int HXL_getCfgPubKey(void) {
  HXLKeyEntry *list = nullptr, **tail = &list;
  const char *keys[2] = {"E2EPublicKey", "E2ESlavePublicKey"};
  for (int slave = 0; slave < 2; ++slave) {
    char buf[HXL_CFG_BUF];
    if (!readKey(keys[slave], buf)) continue;
    const int n = MR_queryE2EPublicKeyNo(buf);
    if (n < 0) {
      freeKeys(list);
      return fail(NBX_ERROR);
    }
    for (int i = 1; i <= n; ++i) {
      char host[HXL_CFG_BUF], guidText[HXL_CFG_BUF], file[HXL_CFG_BUF];
      tagVX_GUID g;
      if (MR_queryE2EPublicKey(static_cast<unsigned short>(i), host, sizeof host, guidText, sizeof guidText, file,
                               sizeof file, buf) != 0 ||
          dm_transStringToGuid(&g, guidText) != 1) {
        freeKeys(list);
        return fail(NBX_ERROR);
      }
      HXLKeyEntry *k = newKey(1, slave, file, host, reinterpret_cast<unsigned char *>(&g), nullptr);
      if (!k) {
        freeKeys(list);
        return fail(NBX_ERR_RES_UNAVAILABLE);
      }
      *tail = k;
      tail = &k->next;
    }
  }
  const int r = installKeys(1, list);
  if (r != 0) {
    freeKeys(list);
    NBX_ERR_INHERENT(r);
  }
  return r;
}

extern "C" int HXL_getCfgPriKey(void) {
  HXLKeyEntry *list = nullptr, **tail = &list;
  const char *keys[2] = {"E2EPrivateKey", "E2ESlavePrivateKey"};
  static const unsigned char zero[16] = {};
  for (int slave = 0; slave < 2; ++slave) {
    char buf[HXL_CFG_BUF];
    if (!readKey(keys[slave], buf)) continue;
    char file[HXL_CFG_BUF], pass[HXL_CFG_BUF];
    if (MR_decomposeE2EPrivateKey(file, sizeof file, pass, sizeof pass, buf) != 0 || !self_hostID ||
        std::memcmp(self_guid, zero, 16) == 0) {
      freeKeys(list);
      return fail(NBX_ERROR);
    }
    HXLKeyEntry *k = newKey(0, slave, file, self_hostID, self_guid, pass);
    std::memset(pass, 0, sizeof pass);
    if (!k) {
      freeKeys(list);
      return fail(NBX_ERR_RES_UNAVAILABLE);
    }
    *tail = k;
    tail = &k->next;
  }
  const int r = installKeys(0, list);
  if (r != 0) {
    freeKeys(list);
    NBX_ERR_INHERENT(r);
  }
  return r;
}

extern "C" int HXL_getCfgProxy(void) { return hxl_hook_getCfgProxy ? hxl_hook_getCfgProxy() : 0; }

extern "C" int HXL_getCfgSaveFilePath(int startup) {
  char buf[HXL_CFG_BUF];
  char *next = nullptr;
  if (readKey("SaveFilePath", buf)) {
    next = copyText(buf);
    if (!next) return fail(NBX_ERR_RES_UNAVAILABLE);
  } else if (startup) {
    return 0;
  }
  pthread_mutex_lock(&save_file_path_mutex);
  char *old = save_file_path;
  save_file_path = next;
  pthread_mutex_unlock(&save_file_path_mutex);
  if (old) vx_mp_free(old);
  return 0;
}

extern "C" int HXL_getCfgEnableIPTransparency(int startup) {
  int r = flagKey("EnableIPTransparency", &enable_ip_transparency, startup, 1);
  if (r == 0 && !startup && hxl_hook_switchIPTransparency) r = hxl_hook_switchIPTransparency();
  return r;
}

extern "C" int HXL_getCfgEnableRemoteConnect(int startup) {
  const int r = flagKey("EnableRemoteConnect", &enable_remote_connect, startup, 0);
  if (r == 0 && hxl_hook_setRemoteConnectEnableFlag) hxl_hook_setRemoteConnectEnableFlag(enable_remote_connect);
  return r;
}

static int timeKey(const char *key, void (*set)(int32_t), int32_t *var, int startup) {
  char buf[HXL_CFG_BUF];
  long v;
  if (!readKey(key, buf)) {
    if (!startup) *var = 90;
    return 0;
  }
  if (!decimal32(buf, &v)) return fail(NBX_ERROR);
  set(static_cast<int32_t>(v));
  return 0;
}

extern "C" int HXL_getCfgSysDefaultTimeout(int startup) {
  return timeKey("SYS_DEFAULT_TIMEOUT", setSysDefaultTimeout, &sys_default_timeout, startup);
}

extern "C" int HXL_getCfgMonitorIPPeriod(int startup) {
  return timeKey("MONITOR_IP_PERIOD", setMonitorIPPeriod, &monitor_ip_period, startup);
}

extern "C" int HXL_reloadCfgKey(const char *key) {
  struct Reload {
    const char *key;
    int (*flagged)(int);
    int (*plain)(void);
  };
  static const Reload table[16] = {
      {"HostID", nullptr, HXL_getCfgHostID},
      {"OutboundPath", HXL_getCfgOutbound, nullptr},
      {"MinSecurity", HXL_getCfgMinSecurity, nullptr},
      {"MaxSecurity", HXL_getCfgMaxSecurity, nullptr},
      {"AllowUDP", HXL_getCfgAllowUDP, nullptr},
      {"ArticulationPoint", HXL_getCfgArticulationPoint, nullptr},
      {"E2EPublicKey", nullptr, HXL_getCfgPubKey},
      {"E2ESlavePublicKey", nullptr, HXL_getCfgPubKey},
      {"E2EPrivateKey", nullptr, HXL_getCfgPriKey},
      {"E2ESlavePrivateKey", nullptr, HXL_getCfgPriKey},
      {"ProxyInfo", nullptr, HXL_getCfgProxy},
      {"SaveFilePath", HXL_getCfgSaveFilePath, nullptr},
      {"EnableIPTransparency", HXL_getCfgEnableIPTransparency, nullptr},
      {"EnableRemoteConnect", HXL_getCfgEnableRemoteConnect, nullptr},
      {"SYS_DEFAULT_TIMEOUT", HXL_getCfgSysDefaultTimeout, nullptr},
      {"MONITOR_IP_PERIOD", HXL_getCfgMonitorIPPeriod, nullptr},
  };
  if (!key) return fail(NBX_ERR_ILLEGAL_PARAM);
  for (const Reload &r : table)
    if (std::strcmp(r.key, key) == 0) return r.flagged ? r.flagged(0) : r.plain();
  return fail(NBX_ERR_ILLEGAL_PARAM);
}

extern "C" int HXL_initGlobal(void) {
  struct Step {
    int (*plain)(void);
    int (*flagged)(int);
    const char *what;
  };
  const Step steps[] = {
      {HXL_getCfgHostID, nullptr, "HOSTID"},
      {HXL_getCfgGUID, nullptr, "GUID"},
      {nullptr, HXL_getCfgOutbound, "Outbound"},
      {HXL_getCfgOuterPort, nullptr, "Outer port"},
      {nullptr, HXL_getCfgMinSecurity, "Min security"},
      {nullptr, HXL_getCfgMaxSecurity, "Max security"},
      {nullptr, HXL_getCfgAllowUDP, "AllowUDP"},
      {nullptr, HXL_getCfgArticulationPoint, "Articulation point"},
      {HXL_getCfgPubKey, nullptr, "E2E PUBKEY (primary or slave)"},
      {HXL_getCfgPriKey, nullptr, "E2E PRIKEY (primary or slave)"},
  };
  std::memset(self_guid, 0, sizeof self_guid);
  auto failStep = [](const char *what, int line) {
    std::printf("HXL_initGlobal: %s error\n", what);
    std::fflush(stdout);
    char loc[256];
    std::snprintf(loc, sizeof loc, "HXL_initGlobal: %s error, [%s(%d)]", what, __FILE_NAME__, line);
    setInherentError(NBX_ERROR, loc);
    return -1;
  };
  for (const Step &s : steps) {
    const int r = s.plain ? s.plain() : s.flagged(1);
    if (r != 0) return failStep(s.what, __LINE__);
  }
  // gethostbyname_mutex is initialised statically: the interface queries may run before this.
  self_token.type = 1;
  self_token.magic = HXL_TOKEN_MAGIC;
  self_token.id = 0;
  self_token.pid = 0;
  self_token.host_id = copyText(self_hostID);
  if (!self_token.host_id || HXL_Token2Str(&self_token, &self_token_str) != 0) return failStep("HOSTID", __LINE__);
  if (slave_hostID && *slave_hostID) {
    slavehxl_token = self_token;
    slavehxl_token.host_id = copyText(slave_hostID);
    if (!slavehxl_token.host_id || HXL_Token2Str(&slavehxl_token, &slavehxl_token_str) != 0)
      return failStep("HOSTID", __LINE__);
  }
  char masked[HXL_CFG_BUF], line[HXL_CFG_BUF + 32];
  HXL_maskHostID(self_hostID, masked, sizeof masked);
  std::snprintf(line, sizeof line, "HXL host id=%s", masked);
  HXL_LOGINFO(line);
  return 0;
}

extern "C" int HXL_recordProcessID(void) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, "%d", static_cast<int>(getpid()));
  if (n < 0 || n >= static_cast<int>(sizeof buf)) {
    setInitialError(NBX_ERROR, "[FATAL] PID too large");
    return -1;
  }
  const int r = NBX_setCfgData("HXL_Process_ID", buf);
  if (r != 0) {
    setInitialError(r, "[FATAL] Cannot set config data");
    return r;
  }
  char line[160];
  std::snprintf(line, sizeof line, "HXL process id=%s", buf);
  HXL_LOGINFO(line);
  return 0;
}

extern "C" int HXL_recordThreadID(void) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, "%d", threadNumber());
  if (n < 0 || n >= static_cast<int>(sizeof buf)) {
    setInitialError(NBX_ERROR, "[FATAL] HXL ThreadID too large");
    return -1;
  }
  const int r = NBX_setCfgData("HXL_Thread_ID", buf);
  if (r != 0) {
    setInitialError(r, "[FATAL] Cannot set config data");
    return r;
  }
  char line[160];
  std::snprintf(line, sizeof line, "HXL main thread id=%d", threadNumber());
  HXL_LOGINFO(line);
  return 0;
}

namespace {

// Usable IPv4 interfaces (not loopback, not point-to-point), in list order.
int usableInterfaces(struct ifreq *out, int max, int *count) {
  char buf[1024];
  struct ifconf ifc;
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (SockFD < 0 || ::ioctl(SockFD, SIOCGIFCONF, &ifc) < 0) {
    NBX_ERR_INITIAL_SYS(NBX_ERROR, errno);
    return -1;
  }
  *count = 0;
  const int n = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  auto *reqs = reinterpret_cast<struct ifreq *>(buf);
  for (int i = 0; i < n; ++i) {
    if (reqs[i].ifr_addr.sa_family != AF_INET) continue;
    struct ifreq f = reqs[i];
    if (::ioctl(SockFD, SIOCGIFFLAGS, &f) < 0) continue;
    if (f.ifr_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) continue;
    if (*count < max) out[*count] = reqs[i];
    ++*count;
  }
  return 0;
}

}  // namespace

extern "C" uint32_t getIPAddr(void) {
  pthread_mutex_lock(&gethostbyname_mutex);
  struct ifreq reqs[32];
  int count = 0;
  uint32_t addr = 0;
  if (usableInterfaces(reqs, 32, &count) == 0 && count > 0 && ::ioctl(SockFD, SIOCGIFADDR, &reqs[0]) == 0)
    addr = reinterpret_cast<struct sockaddr_in *>(&reqs[0].ifr_addr)->sin_addr.s_addr;
  pthread_mutex_unlock(&gethostbyname_mutex);
  return addr;
}

extern "C" int HXL_getIPList(uint16_t max, uint32_t *addresses, uint16_t *count) {
  if (!addresses || !count) return fail(NBX_ERR_ILLEGAL_PARAM);
  pthread_mutex_lock(&gethostbyname_mutex);
  struct ifreq reqs[32];
  int n = 0;
  int result = 0;
  *count = 0;
  if (usableInterfaces(reqs, 32, &n) != 0) {
    result = -1;
  } else {
    for (int i = 0; i < n && i < 32; ++i) {
      if (*count == max) {
        char line[160];
        std::snprintf(line, sizeof line, "More than %d IP found: %s, %d", max, __FILE_NAME__, __LINE__);
        HXL_LOGWARN(line);
        break;
      }
      // The entry's own address: asking by interface name gives only the
      // interface's first address, once for each of its addresses.
      addresses[(*count)++] = reinterpret_cast<struct sockaddr_in *>(&reqs[i].ifr_addr)->sin_addr.s_addr;
    }
  }
  pthread_mutex_unlock(&gethostbyname_mutex);
  return result;
}
