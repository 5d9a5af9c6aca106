// Test tool: entconf_probe CFG KEY VALUE sets one key; entconf_probe --log PATH
// writes one debug-log line (the caller chooses the umask).
#include <cstdio>
#include <cstring>

#include "entconf.h"
#include "entlogger.h"

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--log") == 0) {
    EN_Logger_setLogPath(argv[2]);
    return EN_Logger(EN_LOG_FATAL, __FILE__, __LINE__, "main", "probe", 0) == 0 ? 0 : 1;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: entconf_probe CFG KEY VALUE | entconf_probe --log PATH\n");
    return 2;
  }
  if (EN_openConfigFile(argv[1]) != 0) return 1;
  const int r = EN_setConfigData(argv[2], argv[3]);
  EN_closeConfigFile();
  return r == 0 ? 0 : 1;
}
