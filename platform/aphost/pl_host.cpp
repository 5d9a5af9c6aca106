// aphost run as <home>/PL: the host of an installation. Starts the relay
// daemon (HXL_PL.so), the DM server (DM_PL.so) and the registered products
// through their plug-ins, holds the host's management-server role and
// answers the stop request of the installer and the service tool: the right
// UpgradeAuthStr stops every service and ends the host; a wrong one (or the
// test switch APHOST_REFUSE_STOP=text) is answered with a refusal.
// Reports into DebugLogPath/PL.log.
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/vx_mem.h"

namespace {

const uint16_t kStopRequest = 481, kStopReply = 482;
const int kAlive = -2001, kDone = -1001;

using Export = int (*)(const char*);

struct Service {
  std::string name, lib, param;
  void* handle = nullptr;
  Export start = nullptr, stop = nullptr, status = nullptr;
  int last = 0;
};

FILE* g_log = nullptr;
std::mutex g_logMu;
std::atomic<bool> g_stopAll{false};
volatile sig_atomic_t g_signal = 0;

void onSignal(int) { g_signal = 1; }

void logf(const char* fmt, ...) {
  std::lock_guard<std::mutex> lk(g_logMu);
  if (!g_log) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_log, fmt, ap);
  va_end(ap);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

std::string key(const char* k) {
  char buf[4096];
  unsigned short len = sizeof buf;
  if (NBX_getCfgData(k, buf, &len) != 0) return "";
  return buf;
}

bool load(Service& s) {
  s.handle = dlopen(s.lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!s.handle) {
    logf("load %s failed: %s", s.name.c_str(), dlerror());
    return false;
  }
  s.start = reinterpret_cast<Export>(dlsym(s.handle, "AP_PL_startService"));
  s.stop = reinterpret_cast<Export>(dlsym(s.handle, "AP_PL_stopService"));
  s.status = reinterpret_cast<Export>(dlsym(s.handle, "AP_PL_getServiceStatus"));
  if (!s.start || !s.stop || !s.status) {
    logf("load %s failed: no service-control exports", s.name.c_str());
    dlclose(s.handle);
    s.handle = nullptr;
    return false;
  }
  return true;
}

void poll(Service& s) {
  int st = s.status(s.param.c_str());
  if (st != s.last) logf("status %s %d", s.name.c_str(), st);
  s.last = st;
}

bool waitAlive(Service& s, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until && !g_signal) {
    poll(s);
    if (s.last == kAlive) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

void reply(_vx_handle_in* h, int32_t a, const char* text) {
  MsgbufDesc* r = nullptr;
  if (NBX_allocMsgbuf(&r, NBX_MSGBUF_DEFAULT_SIZE) != 0) return;
  NBX_putBufInt4(a, r);
  NBX_putBufInt4(0, r);
  NBX_putBufString(text, r);
  int rc = MR_reply(h, kStopReply, 1, r, 1, 2);
  logf("stop refused: %s (reply %d)", text, rc);
  NBX_freeMsgbuf(r);
}

void handleStop(MsgbufDesc* b, _vx_handle_in* h) {
  char* auth = nullptr;
  int32_t job = 0;
  bool ok = NBX_getBufString(&auth, b) == 0 && auth && NBX_getBufInt4(&job, b) == 0;
  const std::string given = ok ? auth : "";
  vx_mp_free(auth);
  const std::string want = key("UpgradeAuthStr");
  const char* refuse = std::getenv("APHOST_REFUSE_STOP");
  logf("stop request job %d", job);
  if (refuse && *refuse) {
    reply(h, 1, refuse);
  } else if (!ok || want.empty() || given != want) {
    reply(h, -1, "UpgradeAuthStr does not match");
  } else {
    // No reply: the daemon's end breaks the requester's connection.
    g_stopAll = true;
  }
}

// Holds the management-server role while the host runs: declares it on the
// process's connection to the daemon, again whenever that connection was
// replaced (a plug-in's probe reconnects after a break), and answers the
// stop request.
void receiver() {
  while (!g_stopAll) {
    int port = std::atoi(key("InnerPort").c_str());
    int crc = MR_connect("localhost", static_cast<uint16_t>(port));
    int32_t result = -1;
    int drc = (crc == 0 || crc == NBX_ERR_MULTI_CONNECTED) ? NBX_PL_declarePL(&result) : crc;
    if (drc != 0 || result != 0) {
      static int lastLogged = 1;
      if (drc * 1000 + result != lastLogged) logf("declaring PL: %d %d %d", crc, drc, result);
      lastLogged = drc * 1000 + result;
      // A half-done declaration may stay bound to this connection: start afresh.
      int32_t ignored = 0;
      if (crc == 0 || crc == NBX_ERR_MULTI_CONNECTED) MR_disconnect(&ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    logf("declared PL");
    for (;;) {
      uint16_t type = 0, ver = 0, sec = 0;
      MsgbufDesc* b = nullptr;
      _token_in* src = nullptr;
      _vx_handle_in* h = nullptr;
      int rc = MR_receive(1, &type, &ver, &b, &src, &sec, &h);
      if (rc == NBX_ERR_CONNECTION_BROKEN || rc == NBX_ERR_NOT_CONNECTED) {
        logf("connection to hxl broken");
        break;
      }
      if (rc == 0 && type == kStopRequest && h) handleStop(b, h);
      if (src) MR_freeToken(src);
      if (b) NBX_freeMsgbuf(b);
      if (g_stopAll) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

bool aphostIsPL(const char* argv0) {
  const char* base = std::strrchr(argv0, '/');
  return std::strcmp(base ? base + 1 : argv0, "PL") == 0;
}

int aphostRunAsPL() {
  char first[1024], second[1024];
  const std::string info = key("NBXInfo");
  if (PL_decomposeNBXInfo(first, sizeof first, second, sizeof second, info.c_str()) != 0 || !first[0]) {
    std::fprintf(stderr, "PL: no NBXInfo\n");
    return 2;
  }
  const std::string home = first;
  if (chdir(home.c_str()) != 0) return 2;
  std::string dbg = key("DebugLogPath");
  if (!dbg.empty()) g_log = std::fopen((dbg + "/PL.log").c_str(), "ae");
  logf("serving %s pid %d", home.c_str(), int(getpid()));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::vector<Service> services(2);
  services[0].name = "hxl";
  services[0].lib = home + "/HXL_PL.so";
  services[1].name = "dm";
  services[1].lib = home + "/DM_PL.so";
  services[0].param = services[1].param = home;
  const std::string products = key("ProductInfo");
  int n = PL_queryProductNo(products.c_str());
  for (int i = 1; i <= n; ++i) {
    char name[1024], param[2048], lib[2048];
    if (PL_queryProduct(static_cast<unsigned short>(i), name, sizeof name, param, sizeof param, lib, sizeof lib,
                        products.c_str()) != 0)
      continue;
    Service s;
    s.name = name;
    s.lib = lib;
    s.param = param;
    services.push_back(s);
  }
  for (Service& s : services) {
    if (!load(s)) continue;
    int rc = s.start(s.param.c_str());
    logf("start %s %d", s.name.c_str(), rc);
    if (&s == &services[0] && (rc != kDone || !waitAlive(s, 60))) logf("hxl does not come up");
  }
  // A started program's child may take the inherited connection down before
  // it runs its own program: the role is declared once the services are up.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (bool up = false; !up && !g_signal && std::chrono::steady_clock::now() < until;) {
    up = true;
    for (Service& s : services) {
      if (!s.handle) continue;
      poll(s);
      if (s.last != kAlive) up = false;
    }
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::thread(receiver).detach();
  auto lastPoll = std::chrono::steady_clock::now();
  while (!g_signal && !g_stopAll) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastPoll >= std::chrono::seconds(1)) {
      lastPoll = now;
      for (Service& s : services)
        if (s.handle) poll(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Products first, the daemon last.
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    if (!it->handle) continue;
    logf("stop %s %d", it->name.c_str(), it->stop(it->param.c_str()));
  }
  logf("ended");
  if (g_log) std::fclose(g_log);
  // Plug-ins keep threads and mappings of their own; leave without unloading them.
  _exit(0);
}
