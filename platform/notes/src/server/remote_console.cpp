// NSFRemoteConsole: one command to the running server, its output back.
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "console_proto.h"
#include "internal.h"
#include "notes_addin.h"
#include "notes_mq.h"
#include "notes_names.h"
#include "notes_nsf.h"
#include "notes_os.h"

extern "C" STATUS NSFRemoteConsole(const char* ServerName, const char* ConsoleCommand, DHANDLE* hResponseText) {
  static std::atomic<unsigned> counter{0};
  if (hResponseText) *hResponseText = NULLHANDLE;
  if (!ConsoleCommand) return ERR_BAD_PARAM;
  // Only this data directory's server can be reached.
  if (ServerName && *ServerName) {
    std::string mine = notes::data_server_name();
    char theirs[MAXUSERNAME + 1] = {0};
    WORD len = 0;
    if (DNCanonicalize(0, nullptr, ServerName, theirs, MAXUSERNAME, &len) != NOERROR ||
        strcasecmp(mine.c_str(), theirs) != 0)
      return ERR_SERVER_NOT_RESPONDING;
  }
  MQHANDLE server = 0;
  if (MQOpen(DOMSIM_CONSOLE_QUEUE, 0, &server) != NOERROR) return ERR_SERVER_NOT_RESPONDING;
  std::string reply_name = DOMSIM_REPLY_PREFIX + std::to_string(getpid()) + "$" + std::to_string(counter++);
  MQHANDLE reply = 0;
  STATUS s = MQOpen(reply_name.c_str(), MQ_OPEN_CREATE, &reply);
  if (s != NOERROR) {
    MQClose(server, 0);
    return s;
  }
  std::string request = reply_name + "\n" + ConsoleCommand;
  if (request.size() > MQ_MAX_MSGSIZE) {
    MQClose(reply, 0);
    MQClose(server, 0);
    return ERR_CONSOLE_COMMAND;
  }
  s = MQPut(server, 1, request.data(), static_cast<WORD>(request.size()), 0);
  MQClose(server, 0);
  std::string out;
  bool refused = false;
  std::string chunk(MQ_MAX_MSGSIZE + 1, '\0');
  int waited_ms = 0;
  while (s == NOERROR) {
    WORD len = 0;
    // A long command (quit waits for its tasks) may take a while; give up
    // when the server is gone or silent for a minute.
    s = MQGet(reply, chunk.data(), MQ_MAX_MSGSIZE, MQ_WAIT_FOR_MSG, 250, &len);
    if (s == ERR_MQ_TIMEOUT) {
      waited_ms += 250;
      MQHANDLE probe = 0;
      if (waited_ms >= 60000 || MQOpen(DOMSIM_CONSOLE_QUEUE, 0, &probe) != NOERROR) {
        s = ERR_SERVER_NOT_RESPONDING;
        break;
      }
      MQClose(probe, 0);
      s = NOERROR;
      continue;
    }
    if (s != NOERROR || len == 0) break;
    out.append(chunk.data() + 1, len - 1);
    if (chunk[0] == DOMSIM_CHUNK_END) break;
    if (chunk[0] == DOMSIM_CHUNK_REFUSED) {
      refused = true;
      break;
    }
  }
  MQClose(reply, 0);
  if (s != NOERROR) return s;
  // Fault switch of the stand-in: the command ran, the answer is this status.
  STATUS forced = static_cast<STATUS>(std::strtoul(notes::data_ini_get("DomsimConsoleStatus").c_str(), nullptr, 10));
  if (hResponseText) {
    DHANDLE h = NULLHANDLE;
    s = OSMemAlloc(0, static_cast<DWORD>(out.size() + 1), &h);
    if (s != NOERROR) return s;
    char* p = static_cast<char*>(OSLockObject(h));
    memcpy(p, out.data(), out.size());
    p[out.size()] = 0;
    OSUnlockObject(h);
    *hResponseText = h;
  }
  if (refused) return ERR_CONSOLE_COMMAND;
  return forced;
}
