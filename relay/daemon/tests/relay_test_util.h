// Per-test NBX.cfg directories and a daemon run as a child process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "../../../testing/free_port.h"
#include "../../../testing/shell_quote.h"

namespace relaytest {

inline std::string readFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const std::string &p, const std::string &bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// One word for sh: s in single quotes, a quote in it as '\''. Paths of the
// build may hold spaces.
using kivotest::shq;

// A directory under the test's working directory with its own NBX.cfg; this
// process's store points at it while it lives.
struct CfgDir {
  std::string path;
  explicit CfgDir(const std::string &cfg = "") {
    char tmpl[] = "./relaytest.XXXXXX";
    path = std::filesystem::absolute(mkdtemp(tmpl)).string();
    writeFile(path + "/NBX.cfg", cfg);
    setenv("NBX_CFG_PATH", path.c_str(), 1);
    setenv("NBX_CFG_HINT_FILE", (path + "/hint").c_str(), 1);
  }
  ~CfgDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string &n) const { return path + "/" + n; }
  void set(const std::string &cfg) const { writeFile(path + "/NBX.cfg", cfg); }
};

// A valid daemon configuration (ports free enough for a daemon that never listens).
inline std::string baseCfg(const std::string &extra = "") {
  return "InnerPort=41234\nHostID=127.0.0.1:45001\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\nOuterPort=45001\n" +
         extra;
}

using kivotest::freePort;
using kivotest::listenerFd;

// A configuration for a daemon that runs: its listener and transport on free ports.
inline std::string daemonCfg(const std::string &extra = "") {
  const std::string outer = std::to_string(freePort());
  return "InnerPort=" + std::to_string(freePort()) + "\nHostID=127.0.0.1:" + outer +
         "\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\nOuterPort=" + outer + "\n" + extra;
}

struct RunResult {
  int status;
  std::string out;
};

// Runs hxl in the directory to its end (bounded); stdout and stderr captured.
inline RunResult runDaemon(const CfgDir &d, const std::string &args = "") {
  const std::string cmd = "cd " + shq(d.path) + " && env NBX_CFG_PATH=" + shq(d.path) +
                          " NBX_CFG_HINT_FILE=" + shq(d.path + "/hint") + " timeout -s KILL 20 " +
                          shq(std::string(std::getenv("KIVO_BIN")) + "/hxl") + " " + args + " 2>&1";
  RunResult r{-1, ""};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A daemon left running; ended with SIGKILL (it blocks SIGTERM).
struct Daemon {
  pid_t pid = -1;
  explicit Daemon(const CfgDir &d) {
    pid = fork();
    if (pid == 0) {
      // a test that dies without its destructors must not leave the daemon behind
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (chdir(d.path.c_str()) != 0) _exit(127);
      setenv("NBX_CFG_PATH", d.path.c_str(), 1);
      setenv("NBX_CFG_HINT_FILE", (d.path + "/hint").c_str(), 1);
      const std::string bin = std::string(std::getenv("KIVO_BIN")) + "/hxl";
      execl(bin.c_str(), "hxl", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool alive() {
    if (pid <= 0) return false;
    if (waitpid(pid, nullptr, WNOHANG) == 0) return true;
    pid = -1;  // reaped: its number may belong to another process by now
    return false;
  }
};

template <typename F>
bool waitUntil(F cond, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// hxl started in d, returned once ready(pid) holds, or null. A port the test
// chose free can be taken by another test's socket before hxl binds it, and
// hxl then ends: reconfigure() writes new ports into d for the next of at most
// tries starts. A daemon that runs but is not ready within ms is not retried.
template <typename Ready, typename Reconfigure>
std::unique_ptr<Daemon> startDaemon(const CfgDir &d, Ready ready, Reconfigure reconfigure, int ms = 20000,
                                    int tries = 3) {
  for (int t = 0; t < tries; ++t) {
    if (t > 0) reconfigure();
    auto hxl = std::make_unique<Daemon>(d);
    bool ended = false;
    if (waitUntil([&] { return (ended = !hxl->alive()) || ready(hxl->pid); }, ms) && !ended) return hxl;
    if (!ended) return nullptr;
    std::fprintf(stderr, "hxl in %s ended before it was ready (a port taken?): started again on new ports\n",
                 d.path.c_str());
  }
  return nullptr;
}

// The port that key names in d's NBX.cfg, or 0.
inline int cfgPort(const CfgDir &d, const std::string &key) {
  const std::string cfg = "\n" + readFile(d / "NBX.cfg");
  const size_t at = cfg.find("\n" + key + "=");
  return at == std::string::npos ? 0 : std::atoi(cfg.c_str() + at + key.size() + 2);
}

// hxl started in d, whose NBX.cfg is daemonCfg(extra), once it listens
// itself on both its ports; one that ended first (a port taken) starts again
// with daemonCfg(extra) on new ports, its logs removed.
inline std::unique_ptr<Daemon> startRunning(const CfgDir &d, const std::string &extra) {
  return startDaemon(
      d,
      [&](pid_t pid) {
        return listenerFd(pid, cfgPort(d, "InnerPort")) >= 0 && listenerFd(pid, cfgPort(d, "OuterPort")) >= 0;
      },
      [&] {
        std::filesystem::remove_all(d / "debuglog");
        d.set(daemonCfg(extra));
      });
}

}  // namespace relaytest
