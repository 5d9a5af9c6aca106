/*
 * Starts the host program PL as a child process, and asks a running one to stop with a message
 * sent through the relay client. Both paths read their settings through cfgGet: startPL gets its
 * directory from homeDirectory, while daemonPort yields the port and passes on the security level.
 * A caller runs daemonPort, connects, and only then calls sendStopRequest. Log lines go to one
 * process-wide function, and they are dropped until setLogger has set it.
 */
#include "nbx_shared.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/vx_mem.h"

namespace nbxs {

namespace {
LogFn g_log = nullptr;
}

void setLogger(LogFn fn) { g_log = fn; }

void logLine(int place, const char* msg, const char* arg) {
  if (g_log) g_log(place, msg, arg);
}

bool cfgGet(const char* key, std::string& out) {
  char buf[1024];
  unsigned short len = sizeof buf;
  if (NBX_getCfgData(key, buf, &len) != 0) return false;
  // Forces an end inside the buffer, so assign() cannot read past it whatever the call left there.
  buf[sizeof buf - 1] = 0;
  out.assign(buf);
  return true;
}

int homeDirectory(std::string& home) {
  std::string info;
  if (!cfgGet("NBXInfo", info)) {
    NBXLOG("NBX_getCfgData failed to get CFG_NBXINFO data!");
    return 25;
  }
  char first[1024], second[1024];
  // An empty first part fails as well; otherwise startPL would build the path "/PL" in the root
  // directory.
  if (PL_decomposeNBXInfo(first, sizeof first, second, sizeof second, info.c_str()) != 0 || !first[0]) {
    NBXLOG("PL_decomposeNBXInfo  failed!");
    return 25;
  }
  home = first;
  return 0;
}

int startPL(mode_t umaskValue, const char* forkFailMsg) {
  std::string home;
  int rc = homeDirectory(home);
  if (rc != 0) return rc;
  std::string path = home + "/PL";
  // The child's mask only: the caller's own files keep theirs.
  pid_t pid = fork();
  if (pid < 0) {
    NBXLOG(forkFailMsg);
    return -1;
  }
  if (pid == 0) {
    umask(umaskValue);
    // path was built before the fork, so the child allocates no memory between fork and exec.
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(path.c_str(), argv);
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise be written twice.
    _exit(0);
  }
  sleep(1);
  int status = 0;
  // With WNOHANG a child that is still running gives 0, the good case here. WUNTRACED also reports
  // a child that was merely stopped, and that counts as dead too.
  pid_t w = waitpid(pid, &status, WNOHANG | WUNTRACED);
  if (w == pid) {
    NBXLOG("PL is dead!");
    return -1;
  }
  if (w < 0) {
    NBXLOG("waitpid error");
    return -1;
  }
  return 0;
}

int setMaxSecurityLevel() {
  std::string v;
  int level = 5;
  if (!cfgGet("MaxSecurity", v)) {
    NBXLOGA("NBX_getCfgData failed: ", "MaxSecurity");
  } else {
    level = atoi(v.c_str());
    // atoi gives 0 for text without a leading number, so "high" ends up at 5 just as "0" does.
    if (level == 0) level = 5;
  }
  int rc = MR_setMaxSecurityLevel(static_cast<uint16_t>(level));
  if (rc != 0) {
    NBXLOG("MR_setMaxSecurityLevel failed");
    return rc;
  }
  return 0;
}

int daemonPort(uint16_t& port) {
  std::string v;
  if (!cfgGet("InnerPort", v)) {
    NBXLOG("NBX_getCfgData failed to get CFG_HXL_INNERPORT data!");
    return 25;
  }
  const int n = atoi(v.c_str());
  if (n == 0) {
    NBXLOG("atoi failed!");
    return 33;
  }
  port = static_cast<uint16_t>(n);
  if (setMaxSecurityLevel() != 0) {
    NBXLOG("set_MaxSecurityLevel failed!");
    return 33;
  }
  return 0;
}

int readStopReply(MsgbufDesc* reply, std::string& text) {
  int32_t a = 0, b = 0;
  // The body is read strictly in order, two numbers and then the text; a null reply ends the test
  // before any read.
  if (!reply || NBX_getBufInt4(&a, reply) != 0 || NBX_getBufInt4(&b, reply) != 0) {
    NBXLOG("NBX_getBufInt4 failed!");
    return -1;
  }
  char* s = nullptr;
  if (NBX_getBufString(&s, reply) != 0 || !s) {
    NBXLOG("NBX_getBufString failed!");
    return -1;
  }
  text.assign(s);
  // The string belongs to the caller of NBX_getBufString, so it is copied into text and then
  // released.
  vx_mp_free(s);
  return 0;
}

int sendStopRequest(int32_t jobId) {
  _token_in* self = nullptr;
  _token_in* pl = nullptr;
  char* host = nullptr;
  MsgbufDesc* req = nullptr;
  MsgbufDesc* reply = nullptr;
  // Each failure breaks out to the shared release code below. The result starts at 33, so only the
  // branches with another outcome set it.
  int result = 33;
  do {
    if (MR_getSelfToken(&self) != 0 || !self) {
      NBXLOG("MR_getSelfToken failed!");
      break;
    }
    if (MR_getHost(self, &host) != 0 || !host) {
      NBXLOG("MR_getHost failed!");
      break;
    }
    if (NBX_PL_getPLToken(host, &pl) != 0 || !pl) {
      NBXLOG("NBX_PL_getPLToken failed!");
      break;
    }
    int32_t isPL = 0;
    if (NBX_PL_checkPLToken(pl, &isPL) != 0) {
      NBXLOG("NBX_PL_checkPLToken failed!");
      break;
    }
    if (isPL != 1) {
      NBXLOG("It is not a PL token NBX_PL_getPLToken error!");
      break;
    }
    if (NBX_allocMsgbuf(&req, NBX_MSGBUF_DEFAULT_SIZE) != 0) break;
    std::string auth;
    if (!cfgGet("UpgradeAuthStr", auth)) {
      NBXLOG("NBX_getCfgData failed!");
      result = 25;
      break;
    }
    // The authorisation text goes in before the job number; the receiver has to read them in this
    // order.
    if (NBX_putBufString(auth.c_str(), req) != 0) {
      NBXLOG("NBX_putBufString failed!");
      break;
    }
    if (NBX_putBufInt4(jobId, req) != 0) {
      NBXLOG("NBX_putBufInt4 failed!");
      break;
    }
    NBXLOG("Going to call MR_request");
    uint16_t rsec = 0, rtype = 0, rver = 0;
    int rc = MR_request(pl, NBX_STOP_REQUEST, 1, req, 1, 2, 180, &rsec, &rtype, &rver, &reply);
    NBXLOG("MR_request finished!");
    // PL takes the connection down with it when it stops, so this error is the success case. A
    // proper reply means that PL is still there to answer: its text is logged and the result stays
    // 33.
    if (rc == NBX_ERR_CONNECTION_BROKEN) {
      result = 0;
    } else if (rc == 0 && rtype == NBX_STOP_REPLY) {
      std::string text;
      if (readStopReply(reply, text) == 0) NBXLOGA("PL's reply msg:", text.c_str());
    } else if (rc == 0) {
      NBXLOG("Wrong reply message type of MR_request");
    } else {
      NBXLOG("MR_request failed!");
    }
  } while (false);
  // Pointers that were never filled are still null, so this works from whichever step broke off.
  if (reply) NBX_freeMsgbuf(reply);
  if (req) NBX_freeMsgbuf(req);
  if (host) vx_mp_free(host);
  if (pl) MR_freeToken(pl);
  if (self) MR_freeToken(self);
  return result;
}

}  // namespace nbxs
