// An add-in program for the tests: records what its tell queue brings.
#include <stdio.h>
#include <string.h>

#include <string>

#include "notes_addin.h"
#include "notes_mq.h"
#include "notes_os.h"
#include "notes_stat.h"

namespace {

// Runs as a server task that opens a message queue and appends what happens to addin.log in the
// data directory, where a test can read it. AddInMain loops on the queue until a quit is pending,
// logging each message through note.
void note(const std::string& line) {
  char dir[1024] = {0};
  OSGetDataDirectory(dir);
  std::string path = std::string(dir) + "/addin.log";
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

}  // namespace

STATUS LNPUBLIC AddInMain(HMODULE, int argc, char* argv[]) {
  // Ends at once with a failure, as a task that cannot read what it needs.
  if (argc > 1 && strcmp(argv[1], "end") == 0) return 1;
  const char* name = "MQ$SRVTEST_ADDIN";
  // The status is not looked at; whether the queue can be opened decides.
  MQCreate(name, 0, 0);
  MQHANDLE q = 0;
  if (MQOpen(name, 0, &q) != NOERROR) return 1;
  AddInSetStatusText("Waiting for commands");
  AddInLogMessageText("srvtest_addin: started with %d arguments", 0, argc - 1);
  note("started");
  char buf[1024];
  for (;;) {
    WORD len = 0;
    STATUS s = MQGet(q, buf, sizeof buf - 1, MQ_WAIT_FOR_MSG, 100, &len);
    if (s == ERR_MQ_QUITTING || MQIsQuitPending(q)) {
      note(AddInIdle() ? "quit pending, idle says stop" : "quit pending");
      break;
    }
    // A wait that ends without a message comes back here, so the quit check runs again.
    if (s != NOERROR) continue;
    // Built from the length returned, so no terminating zero is needed.
    std::string text(buf, len);
    if (text == "count") {
      LONG one = 1;
      StatUpdate("SrvTest", "Commands", ST_ADDITIVE, VT_LONG, &one);
    }
    AddInSetStatusText(("Last command: " + text).c_str());
    note("got: " + text);
  }
  MQClose(q, 0);
  AddInLogMessageText("srvtest_addin: ending", 0);
  return NOERROR;
}
