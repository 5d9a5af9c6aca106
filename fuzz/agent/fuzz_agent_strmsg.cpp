// Fuzz target: arbitrary bytes as the message text file, loaded and freed.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "entsettings.h"

// Each input is written as strmsg.dat, loaded and freed again, so no table is carried over to the
// next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "./fuzzstrmsg.XXXXXX";
    if (!mkdtemp(tmpl)) return 0;
    dir = tmpl;
    std::string pkg = dir + "/plagentpkg";
    FILE *p = fopen(pkg.c_str(), "w");
    if (!p) return 0;
    fprintf(p, "plagentdir=%s\n", dir.c_str());
    fclose(p);
    // The variable names a file whose plagentdir line gives dir, the same directory that receives
    // strmsg.dat below.
    setenv("KIVO_PLAGENTPKG", pkg.c_str(), 1);
  }
  const std::string path = dir + "/strmsg.dat";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  loadStringTable();
  destroyStringTable();
  return 0;
}
