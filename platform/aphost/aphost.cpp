// The management-agent host program.
//
//   aphost PLUGIN CMD [PARAM] [CMD [PARAM] ...]
//       CMD is start, stop, force or status: calls that export of PLUGIN
//       with PARAM (absent: a null parameter) and prints its result as one
//       decimal line; "sleep MS" pauses between calls. All calls run in one
//       process, so a plug-in's own state lasts from one call to the next.
//   aphost serve HOME
//       Plays the host in HOME: answers the store's AddProduct and
//       RemoveProduct requests ("OK") by starting or stopping the named
//       product's plug-in (ProductInfo gives library and parameter) and polls
//       each running service's status at least a second apart. Ends on
//       SIGTERM or SIGINT.
//   <home>/PL (the program under the name PL, no arguments)
//       The host of the installation in NBXInfo (pl_host.cpp).
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"

namespace {

using Export = int (*)(const char*);

struct Plugin {
  void* handle = nullptr;
  Export start = nullptr, stop = nullptr, force = nullptr, status = nullptr;
};

bool load(const char* path, Plugin& p) {
  p.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!p.handle) {
    std::fprintf(stderr, "aphost: %s\n", dlerror());
    return false;
  }
  p.start = reinterpret_cast<Export>(dlsym(p.handle, "AP_PL_startService"));
  p.stop = reinterpret_cast<Export>(dlsym(p.handle, "AP_PL_stopService"));
  p.force = reinterpret_cast<Export>(dlsym(p.handle, "AP_PL_forceStopService"));
  p.status = reinterpret_cast<Export>(dlsym(p.handle, "AP_PL_getServiceStatus"));
  if (!p.start || !p.stop || !p.force || !p.status) {
    std::fprintf(stderr, "aphost: %s lacks a service-control export\n", path);
    dlclose(p.handle);
    p.handle = nullptr;
    return false;
  }
  return true;
}

int runCalls(int argc, char** argv) {
  Plugin p;
  if (!load(argv[1], p)) return 2;
  for (int i = 2; i < argc;) {
    std::string cmd = argv[i++];
    const char* param = i < argc ? argv[i++] : nullptr;
    if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(param ? std::atol(param) : 0));
      continue;
    }
    Export f = cmd == "start" ? p.start : cmd == "stop" ? p.stop : cmd == "force" ? p.force
               : cmd == "status" ? p.status : nullptr;
    if (!f) {
      std::fprintf(stderr, "aphost: unknown call %s\n", cmd.c_str());
      return 2;
    }
    std::printf("%d\n", f(param));
    std::fflush(stdout);
  }
  // The plug-in stays loaded until exit, as in the host.
  return 0;
}

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

std::string readKey(const char* key) {
  char buf[4096];
  unsigned short len = sizeof buf;
  if (NBX_getCfgData(key, buf, &len) != 0) return "";
  return buf;
}

struct Service {
  Plugin plugin;
  std::string param;
  std::chrono::steady_clock::time_point lastPoll;
};

// One request key: the named product's plug-in is started (add) or stopped
// and unloaded (remove); the result key gets "OK" or "FAILED".
void answer(std::map<std::string, Service>& running, bool add) {
  const char* reqKey = add ? "AddProduct" : "RemoveProduct";
  const char* resKey = add ? "AddProductResult" : "RemoveProductResult";
  std::string name = readKey(reqKey);
  if (name.empty()) return;
  bool ok = false;
  if (add) {
    char param[2048], lib[2048];
    std::string list = readKey("ProductInfo");
    if (PL_findProduct(name.c_str(), param, sizeof param, lib, sizeof lib, list.c_str()) == 0) {
      Service s;
      if (load(lib, s.plugin)) {
        s.param = param;
        ok = s.plugin.start(param) == -1001;
        s.lastPoll = std::chrono::steady_clock::now();
        if (ok) {
          running[name] = s;
        } else {
          dlclose(s.plugin.handle);
        }
      }
    } else {
      std::fprintf(stderr, "aphost: no product record for %s\n", name.c_str());
    }
  } else {
    auto it = running.find(name);
    if (it != running.end()) {
      ok = it->second.plugin.stop(it->second.param.c_str()) == -1001;
      running.erase(it);
    } else {
      ok = true;  // nothing runs under that name
    }
  }
  std::printf("%s %s %s\n", add ? "add" : "remove", name.c_str(), ok ? "OK" : "FAILED");
  std::fflush(stdout);
  NBX_setCfgData(reqKey, "");
  NBX_setCfgData(resKey, ok ? "OK" : "FAILED");
}

int serve(const char* home) {
  if (chdir(home) != 0) {
    std::fprintf(stderr, "aphost: %s: %s\n", home, std::strerror(errno));
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::map<std::string, Service> running;
  std::printf("serving\n");
  std::fflush(stdout);
  while (!g_stop) {
    answer(running, true);
    answer(running, false);
    auto now = std::chrono::steady_clock::now();
    for (auto& [name, s] : running) {
      if (now - s.lastPoll < std::chrono::seconds(1)) continue;
      s.lastPoll = now;
      std::printf("status %s %d\n", name.c_str(), s.plugin.status(s.param.c_str()));
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

}  // namespace

bool aphostIsPL(const char* argv0);
int aphostRunAsPL();

int main(int argc, char** argv) {
  if (argc == 1 && aphostIsPL(argv[0])) return aphostRunAsPL();
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: aphost PLUGIN start|stop|force|status [PARAM] ...\n       aphost serve HOME\n");
    return 2;
  }
  return runCalls(argc, argv);
}
