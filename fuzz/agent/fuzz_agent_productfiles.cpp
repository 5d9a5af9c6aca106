// Fuzz target: arbitrary bytes as a key=value file, a profile file and a
// UTF-16 line file, read and rewritten by the adapter's file kit.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "entproduct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "./fuzzkit.XXXXXX";
    if (!mkdtemp(tmpl)) return 0;
    dir = tmpl;
  }
  const std::string path = dir + "/input";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  char value[64];
  getConfigValue(path.c_str(), "ENTITY_guid", value, sizeof value);
  getProfileValue("Notes", "Directory", "none", value, sizeof value, path.c_str());
  setConfigValue(path.c_str(), "k", "v");
  setProfileValue("Notes", "Directory", "/data", path.c_str());
  getProfileValue("Notes", "Directory", nullptr, value, sizeof value, path.c_str());

  f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  wchar_t line[128];
  for (int i = 0; i < 4096 && getUnicodeString(line, 127, f); i++) {
  }
  fclose(f);
  unlink(path.c_str());
  return 0;
}
