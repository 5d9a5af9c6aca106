// Deciphering of protected files of any length and count byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fx/fx_des.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One scratch directory for the run, removed at exit.
  static struct Scratch {
    std::string dir;
    Scratch() {
      const char* t = std::getenv("TMPDIR");
      dir = std::string(t && *t ? t : "/tmp") + "/fxdes.XXXXXX";
      if (!mkdtemp(&dir[0])) std::abort();
    }
    ~Scratch() { rmdir(dir.c_str()); }
  } scratch;
  const std::string& dir = scratch.dir;
  std::string in = dir + "/in", out = dir + "/out";
  FILE* f = std::fopen(in.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  static const unsigned char key[8] = {'K', 'i', 'v', 'o', 'S', 'p', 'D', 'b'};
  fxDesEncrypt(in.c_str(), out.c_str(), key, true);
  unlink(out.c_str());
  unlink(in.c_str());
  return 0;
}
