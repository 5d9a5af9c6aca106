// A recording product adapter for the agent program's tests, loaded in
// place of libentproduct.so. Every entry appends "NAME(ARGS) = RESULT" (texts
// quoted) to the file in ENTPRODUCT_REC_TRACE. Answers come from the file in
// ENTPRODUCT_REC_CONTROL, read at every call:
//   NAME=RESULT      the result of NAME
//   block=NAME       calls of NAME wait while the line stays (each writes
//                    "> NAME(ARGS) inside=N" when it starts waiting)
//   claim=TYPE       EN_isCommandSupported answers 1 for TYPE
//   version=TEXT     the product version EN_getStatusInfo gives
//   language=CODE    its language code
// ENTPRODUCT_REC_KEY names the key file of the sealed DM login; it is loaded
// when the library is, before the program reads its configuration.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "../src/agentproduct.h"
#include "entsendlog.h"
#include "entutil.h"


namespace {

std::mutex g_traceMutex;
std::map<std::string, int> g_inside;
std::mutex g_insideMutex;

__attribute__((constructor)) void loadKey() {
  // The program's own copy of the key loader, found by name.
  typedef int (*Loader)(const char *);
  const char *k = getenv("ENTPRODUCT_REC_KEY");
  Loader load = k ? reinterpret_cast<Loader>(dlsym(RTLD_DEFAULT, "dm_loadCryptKey")) : nullptr;
  if (load) load(k);
}

struct Control {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> blocks;
  std::map<int, bool> claims;
};

Control readControl() {
  Control c;
  const char *path = getenv("ENTPRODUCT_REC_CONTROL");
  if (!path) return c;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "block") c.blocks[v] = true;
    else if (k == "claim") c.claims[atoi(v.c_str())] = true;
    else c.values[k] = v;
  }
  return c;
}

void writeTrace(const std::string &text) {
  const char *path = getenv("ENTPRODUCT_REC_TRACE");
  if (!path) return;
  std::lock_guard<std::mutex> lk(g_traceMutex);
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = text + "\n";
  if (write(fd, line.data(), line.size()) < 0) {
    // A lost trace line shows as a failed check.
  }
  close(fd);
}

// A quoted text on one line.
std::string q(const char *s) {
  if (!s) return "null";
  std::string r = "\"";
  for (; *s; ++s) r += *s == '\n' ? std::string("\\n") : std::string(1, *s);
  return r + "\"";
}

// One call: waits while it is blocked, gives the scripted result or the default.
class Call {
 public:
  Call(const char *name, std::string args) : name_(name), args_(std::move(args)) {
    Control c = readControl();
    if (c.blocks.count(name_)) {
      int n;
      {
        std::lock_guard<std::mutex> lk(g_insideMutex);
        n = ++g_inside[name_];
      }
      writeTrace("> " + name_ + "(" + args_ + ") inside=" + std::to_string(n));
      while (readControl().blocks.count(name_)) usleep(50 * 1000);
      std::lock_guard<std::mutex> lk(g_insideMutex);
      --g_inside[name_];
    }
  }
  int result(int dflt) {
    Control c = readControl();
    auto it = c.values.find(name_);
    return it == c.values.end() ? dflt : atoi(it->second.c_str());
  }
  int done(int r) {
    writeTrace(name_ + "(" + args_ + ") = " + std::to_string(r));
    return r;
  }

 private:
  std::string name_, args_;
};

std::string value(const char *key, const char *dflt) {
  Control c = readControl();
  auto it = c.values.find(key);
  return it == c.values.end() ? dflt : it->second;
}

std::string inStore(const std::string &trackingId) {
  std::string buf(65536, '\0');
  uint32_t len = static_cast<uint32_t>(buf.size());
  return EN_GetCommandXML(trackingId.c_str(), &buf[0], &len) == 0 ? "stored" : "not stored";
}

// Whether the command of a tracking id is in the command store during the
// call; the store's answer for the previous such call's id goes to the trace
// as "> earlier ID STATE" (its call has ended by now).
std::string stored(const char *trackingId) {
  static std::mutex m;
  static std::string previous;
  const std::string id = trackingId ? trackingId : "";
  std::string before;
  {
    std::lock_guard<std::mutex> lk(m);
    before.swap(previous);
    previous = id;
  }
  if (!before.empty() && before != id) writeTrace("> earlier " + q(before.c_str()) + " " + inStore(before));
  return inStore(id);
}

const int kProductType = 2;
const int kLanguage = 0x656e0000;

}  // namespace

extern "C" {

int EN_processAttach(void) {
  Call c("EN_processAttach", "");
  return c.done(c.result(1));
}
int EN_processAttachAfterLogon(void) {
  Call c("EN_processAttachAfterLogon", "");
  return c.done(c.result(1));
}
int EN_processDetachBeforeLogoff(void) {
  Call c("EN_processDetachBeforeLogoff", "");
  return c.done(c.result(1));
}
int EN_processDetach(void) {
  Call c("EN_processDetach", "");
  return c.done(c.result(1));
}
int EN_getConfigURL(char *url, char *authId, char *password) {
  Call c("EN_getConfigURL", "");
  std::snprintf(url, 2048, "%s", "https://console.example/product");
  authId[0] = 0;
  password[0] = 0;
  return c.done(c.result(0));
}
int EN_initialProduct(void) {
  Call c("EN_initialProduct", "");
  return c.done(c.result(1));
}
int EN_stopProduct(int32_t v) {
  Call c("EN_stopProduct", std::to_string(v));
  return c.done(c.result(v));
}
int EN_unRegisterProduct(void) {
  Call c("EN_unRegisterProduct", "");
  return c.done(c.result(1));
}
int EN_generateStatusLog(int32_t forced) {
  Call c("EN_generateStatusLog", std::to_string(forced));
  const std::string ver = value("version", "3.0");
  int r = EN_sendStatusLog(kProductType, "agenthost", ver.c_str(), 1, kLanguage, "2026-01-01 10:00:00", 0, 0, 1,
                           "1.400.00", 0, 0, "2026-01-01", "SN-1", "2026-01-01 09:00:00", 0, nullptr);
  return c.done(c.result(r));
}
int EN_isCommandSupported(uint16_t type) {
  Call c("EN_isCommandSupported", std::to_string(type));
  return c.done(readControl().claims.count(type) ? 1 : c.result(0));
}
int EN_dealPrivateCommandMessage(en_message_t *msg) {
  Call c("EN_dealPrivateCommandMessage", std::to_string(msg ? msg->type : -1));
  return c.done(c.result(-1));
}
int EN_getProductName(int32_t *type) {
  Call c("EN_getProductName", "");
  if (type) *type = kProductType;
  return c.done(c.result(0));
}
int EN_getStatusInfo(int32_t *type, char *version, int32_t *language, char *serial, char *setupTime) {
  Call c("EN_getStatusInfo", "");
  *type = kProductType;
  *language = atoi(value("language", std::to_string(kLanguage).c_str()).c_str());
  std::snprintf(version, 256, "%s", value("version", "3.0").c_str());
  std::snprintf(serial, 256, "%s", "SN-1");
  std::snprintf(setupTime, 256, "%s", "2026-01-01 09:00:00");
  return c.done(c.result(0));
}
int EN_getCurrentMenuVersion(char *menuVersion) {
  Call c("EN_getCurrentMenuVersion", "");
  const int r = c.result(0);
  if (r == 0) std::snprintf(menuVersion, 4, "%s", "2.1");
  return c.done(r);
}
int EN_updatePattern(int waitingTime, const char *patternNo, const char *bigUrl, const char *smallUrl,
                     const char *packageUrl, const char *trackingId) {
  Call c("EN_updatePattern", std::to_string(waitingTime) + ", " + q(patternNo) + ", " + q(bigUrl) + ", " +
                                 q(smallUrl) + ", " + q(packageUrl) + ", " + q(trackingId) + ", " +
                                 stored(trackingId));
  return c.done(c.result(0));
}
int EN_updateScanEngine(int waitingTime, int count, EngineInfo *engines, const char *packageUrl,
                        const char *trackingId) {
  std::string list;
  for (int i = 0; engines && i < count; ++i)
    list += (i ? " " : "") + std::to_string(engines[i].type) + ":" + q(engines[i].version);
  Call c("EN_updateScanEngine", std::to_string(waitingTime) + ", " + std::to_string(count) + ", [" + list + "], " +
                                    q(packageUrl) + ", " + q(trackingId));
  return c.done(c.result(0));
}
int EN_upgradeProduct(int waitingTime, const char *programVersion, const char *packageUrl, const char *trackingId) {
  Call c("EN_upgradeProduct",
         std::to_string(waitingTime) + ", " + q(programVersion) + ", " + q(packageUrl) + ", " + q(trackingId));
  return c.done(c.result(0));
}
int EN_startRealtimeScan(int waitingTime, const char *trackingId) {
  Call c("EN_startRealtimeScan", std::to_string(waitingTime) + ", " + q(trackingId));
  return c.done(c.result(0));
}
int EN_stopRealtimeScan(int waitingTime, const char *trackingId) {
  Call c("EN_stopRealtimeScan", std::to_string(waitingTime) + ", " + q(trackingId));
  return c.done(c.result(0));
}
int EN_startScanNow(int waitingTime, const char *serverName, const char *trackingId) {
  Call c("EN_startScanNow", std::to_string(waitingTime) + ", " + q(serverName) + ", " + q(trackingId));
  return c.done(c.result(0));
}
int EN_stopScanNow(int waitingTime, const char *serverName, const char *trackingId) {
  Call c("EN_stopScanNow", std::to_string(waitingTime) + ", " + q(serverName) + ", " + q(trackingId));
  return c.done(c.result(0));
}
static std::string pairs(int count, ConfInfo *p) {
  std::string list;
  for (int i = 0; p && i < count; ++i) list += (i ? " " : "") + q(p[i].name) + ":" + q(p[i].value);
  return "[" + list + "]";
}
int EN_setScanNowConfPair(int waitingTime, int count, ConfInfo *p, const char *trackingId) {
  Call c("EN_setScanNowConfPair",
         std::to_string(waitingTime) + ", " + std::to_string(count) + ", " + pairs(count, p) + ", " + q(trackingId));
  return c.done(c.result(0));
}
int EN_setRealTimeConfPair(int waitingTime, int count, ConfInfo *p, const char *trackingId) {
  Call c("EN_setRealTimeConfPair",
         std::to_string(waitingTime) + ", " + std::to_string(count) + ", " + pairs(count, p) + ", " + q(trackingId));
  return c.done(c.result(0));
}
int EN_setBlockConfPair(int waitingTime, int count, ConfInfo *p, const char *trackingId) {
  Call c("EN_setBlockConfPair", std::to_string(waitingTime) + ", " + std::to_string(count) + ", " + pairs(count, p) +
                                    ", " + q(trackingId) + ", " + stored(trackingId));
  return c.done(c.result(0));
}
int EN_getData_Request(const char *dataId, uint32_t *blobLen, char **replyDoc, char **blob) {
  Call c("EN_getData_Request", q(dataId));
  const int r = c.result(0);
  const std::string data = value("blob", "config-image");
  if (r == 0 && blob && blobLen) {
    *blob = static_cast<char *>(std::malloc(data.size()));
    if (*blob) std::memcpy(*blob, data.data(), data.size());
    *blobLen = *blob ? static_cast<uint32_t>(data.size()) : 0;
  }
  if (replyDoc) *replyDoc = nullptr;
  return c.done(r);
}
int EN_freeBuf(void *buf) {
  Call c("EN_freeBuf", buf ? "buffer" : "null");
  std::free(buf);
  return c.done(0);
}
int EN_setData_Request(const char *dataId, uint32_t blobLen, const char *requestDoc, const char *blob) {
  Call c("EN_setData_Request", q(dataId) + ", " + std::to_string(blobLen) + ", " +
                                   q(blob ? std::string(blob, blobLen).c_str() : nullptr));
  (void)requestDoc;
  return c.done(c.result(0));
}
int EN_handleGenericCommand(const char *doc) {
  Call c("EN_handleGenericCommand", q(doc));
  return c.done(c.result(0));
}
int EN_startRedAlert(int waitingTime, const char *doc) {
  Call c("EN_startRedAlert", std::to_string(waitingTime) + ", " + (doc && *doc ? "document" : "empty"));
  return c.done(c.result(0));
}
int EN_stopRedAlert(int waitingTime, const char *doc) {
  Call c("EN_stopRedAlert", std::to_string(waitingTime) + ", " + (doc && *doc ? "document" : "empty"));
  return c.done(c.result(0));
}
int EN_entityStatuChanged(void) {
  Call c("EN_entityStatuChanged", "");
  return c.done(c.result(1));
}
int EN_getProductServiceStatus(void) {
  Call c("EN_getProductServiceStatus", "");
  return c.done(c.result(0));
}

}  // extern "C"
