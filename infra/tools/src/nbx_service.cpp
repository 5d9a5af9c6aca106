// nbx_service start | stop | version: starts the installed infrastructure
// (its host program PL) or stops it through the stop request to PL. Reports
// into DebugLogPath/nbx_service.log and through its exit status only.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "hxlclient/hxl_client.h"
#include "nbx_shared.h"

namespace {

FILE* g_stdlog = nullptr;
int g_pid = 0;

// Drops the line while no log file is open. A null arg picks the format without the colon and the
// second text.
void logLine(int place, const char* msg, const char* arg) {
  if (!g_stdlog) return;
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  if (arg)
    fprintf(g_stdlog, "%02d-%02d\t%02d:%02d:%02d,%05d,[Info],%s:%s, [%s(%d)]\n", t.tm_mon + 1, t.tm_mday, t.tm_hour,
            t.tm_min, t.tm_sec, g_pid, msg, arg, "nbx_service", place);
  else
    fprintf(g_stdlog, "%02d-%02d\t%02d:%02d:%02d,%05d,[Info],%s, [%s(%d)]\n", t.tm_mon + 1, t.tm_mday, t.tm_hour,
            t.tm_min, t.tm_sec, g_pid, msg, "nbx_service", place);
  // Flushed line by line, so the log stays complete up to the last message even if the process
  // ends abruptly.
  fflush(g_stdlog);
}

// A null name returns 0 and leaves an open log alone. On -1 the program goes on without a log,
// since main does not look at the result.
int loggerInit(const char* name) {
  if (!name) return 0;
  if (g_stdlog) fclose(g_stdlog);
  g_stdlog = nullptr;
  std::string dir;
  if (!nbxs::cfgGet("DebugLogPath", dir)) return -1;
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';
  dir += name;
  // "a" keeps the lines of earlier runs; "e" closes the descriptor on exec, so PL does not inherit
  // the log file.
  g_stdlog = fopen(dir.c_str(), "ae");
  return g_stdlog ? 0 : -1;
}

int checkPrivilege() {
  std::string v;
  if (!nbxs::cfgGet("HXL_Process_ID", v)) {
    NBXLOG("NBX_getCfgData failed to get HXL_Process_ID data!");
    return 25;
  }
  long pid = atol(v.c_str());
  // kill() treats 0 and negative numbers as process groups, so only a positive value that fits
  // pid_t may reach it.
  if (pid <= 0 || pid > 0x7fffffffL) {
    NBXLOG("NBX_getCfgData get HXL_Process_ID ==0!");
    return -1;
  }
  // SIGCHLD is ignored by default: it only shows whether the process may be signalled.
  if (kill(pid_t(pid), SIGCHLD) == 0) return 0;
  NBXLOGA("Doesn't have enough privilege to send signal to hxl! hxl pid=", v.c_str());
  return -1;
}

int stopNBX() {
  if (checkPrivilege() != 0) {
    NBXLOG("Doesn't have enough privilege to stop NBX!");
    return 28;
  }
  uint16_t port = 0;
  // daemonPort must run before MR_connect, because it also hands the security level to the relay
  // client.
  if (int rc = nbxs::daemonPort(port)) return rc;
  // Without a daemon to connect to there is nothing to stop, so stop counts as successful.
  if (MR_connect("localhost", port) != 0) return 0;
  NBXLOG("connect ok!");
  int r = nbxs::sendStopRequest(0);
  if (r == 0) sleep(5);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  g_pid = int(getpid());
  nbxs::setLogger(logLine);
  loggerInit("nbx_service.log");
  if (argc != 2) {
    NBXLOG("Usage: ./nbx_service { start | stop | version }");
    // The shell sees -1 as exit status 255.
    return -1;
  }
  if (strcmp(argv[1], "start") == 0) {
    // The host program inherits this environment as it is.
    if (nbxs::startPL(022, "Failed to fork process to start PL") != 0) {
      NBXLOG("Failed to start nbx");
      return -1;
    }
    NBXLOG("nbx start ok!");
    return 0;
  }
  if (strcmp(argv[1], "stop") == 0) {
    if (stopNBX() != 0) {
      NBXLOG("Failed to stop nbx");
      return -1;
    }
    NBXLOG("nbx stop ok!");
    return 0;
  }
  if (strcmp(argv[1], "version") == 0) {
    NBXLOGA(NBX_VERSION_TEXT, NBX_BUILD_TEXT);
    return 0;
  }
  NBXLOG("Usage: ./nbx_service { start | stop | version }");
  return -1;
}
