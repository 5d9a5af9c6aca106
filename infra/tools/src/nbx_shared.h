/* What the installer nbx and the service tool nbx_service share: the start of
 * the host program PL, the stop request to it through the local relay daemon
 * and the settings they read. Each program supplies its own log writer. */
#ifndef NBX_SHARED_H
#define NBX_SHARED_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "nbx/nbx_msgbuf.h"

namespace nbxs {

#define NBX_VERSION_TEXT "1.11"
#define NBX_BUILD_TEXT "1092"
#define NBX_STOP_REQUEST 481
#define NBX_STOP_REPLY 482

// One log line: the reporting place, the message and an optional argument.
using LogFn = void (*)(int place, const char* msg, const char* arg);
void setLogger(LogFn fn);
void logLine(int place, const char* msg, const char* arg);

#define NBXLOG(m) nbxs::logLine(__LINE__, (m), nullptr)
#define NBXLOGA(m, a) nbxs::logLine(__LINE__, (m), (a))

// NBX.cfg value into out (at most 1,023 characters); false when missing.
bool cfgGet(const char* key, std::string& out);

// Home directory, the first part of NBXInfo; 25 with its message on failure.
int homeDirectory(std::string& home);

// Starts <home>/PL and watches its first second: 0, -1, or 25.
// umaskValue is the file-creation mask the child starts under.
int startPL(mode_t umaskValue, const char* forkFailMsg);

// MaxSecurity (5 when missing or 0) handed to the relay client: 0 or its code.
int setMaxSecurityLevel();

// The local daemon's InnerPort, MaxSecurity handed to the relay client
// before connecting to it: 0; 25 without InnerPort; 33 for the port 0 or a
// level the client refused.
int daemonPort(uint16_t& port);

// After a successful connection to the daemon: 0 when the host program
// stopped everything (the connection broke), 25 without UpgradeAuthStr,
// 33 for every other outcome.
int sendStopRequest(int32_t jobId);

// Reads an NBX_STOP_REPLY body: 0 and the text (the two numbers are not
// used), or -1 for a body that is short or malformed.
int readStopReply(MsgbufDesc* reply, std::string& text);

}  // namespace nbxs

#endif
