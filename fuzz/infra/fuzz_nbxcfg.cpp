// The NBX.cfg loader and rewriter over arbitrary file content: load, look up
// keys taken from the input, change one and load the result again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nbx/nbx_config.h"

namespace {

// Writes the input as a configuration file, opens it, looks up and sets keys, then closes and
// reopens it to read back an appended key. storePath makes a private directory once and returns
// the same path each time, so each input replaces the file left by the last. A failed open is
// followed by closeConfigFile too.
std::string storePath() {
  static std::string path = [] {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fuzzcfgXXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    // The exit handler captures nothing, so it needs a static copy; being built before atexit is
    // called, the copy outlives the handler.
    static std::string dir = tmpl;
    std::atexit([] {
      std::remove((dir + "/NBX.cfg").c_str());
      rmdir(dir.c_str());
    });
    return tmpl + "/NBX.cfg";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = storePath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (openConfigFile(path.c_str()) != 0) {
    closeConfigFile();
    return 0;
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t eq = text.find('=');
  // The key is the text before the first '=', less its leading spaces: "  port=1" gives "port".
  std::string key = eq == std::string::npos ? "k" : text.substr(0, eq);
  size_t start = key.find_first_not_of(' ');
  key = start == std::string::npos ? "" : key.substr(start);
  char* value = nullptr;
  getConfigData(key.c_str(), &value);
  getConfigData("missing", &value);
  setConfigData(key.c_str(), "fuzzed value");
  setConfigData("appended", "x");
  closeConfigFile();
  if (openConfigFile(path.c_str()) == 0) getConfigData("appended", &value);
  closeConfigFile();
  return 0;
}
