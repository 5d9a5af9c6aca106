// File transfer between two daemons over a veth link, beside socat: the
// script does the work (namespaces, daemons, the scripted local programs).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main() {
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  setenv("KIVO_BIN", bin.c_str(), 0);
  setenv("RELAY_TESTS", RELAY_TESTS_DIR, 1);
  execlp("python3", "python3", RELAY_FILES_BENCH_SCRIPT, static_cast<char *>(nullptr));
  return 127;
}
