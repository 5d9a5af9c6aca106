// Fuzz target: arbitrary bytes as Entity.cfg, opened, read and rewritten.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entconf.h"

// Each input replaces Entity.cfg in a directory made on the first call and reused after that.
// Return codes only decide whether to go on, so a finding here is a crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "./fuzzcfg.XXXXXX";
    if (!mkdtemp(tmpl)) return 0;
    dir = tmpl;
    // dir is static, so the handler needs no capture. The file goes first because rmdir removes
    // only an empty directory.
    std::atexit([] {
      std::remove((dir + "/Entity.cfg").c_str());
      rmdir(dir.c_str());
    });
  }
  const std::string path = dir + "/Entity.cfg";
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (EN_openConfigFile(path.c_str()) == 0) {
    char *v = nullptr;
    EN_getConfigData("GUID", &v);
    if (v) (void)std::strlen(v);
    EN_setConfigData("GUID", "00000000-0000-0000-0000-000000000000");
    EN_setConfigData("NewKey", "v");
    EN_getConfigData("", &v);
    EN_closeConfigFile();
  }
  return 0;
}
