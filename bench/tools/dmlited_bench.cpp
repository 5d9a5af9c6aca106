// Token queries to dmlited through hxl with four workers, beside the
// daemon's own request round trip in the same run: the script does the work.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main() {
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  setenv("KIVO_BIN", bin.c_str(), 0);
  setenv("KIVO_SRC", KIVO_SOURCE_DIR, 0);
  execlp("python3", "python3", DMLITED_BENCH_SCRIPT, static_cast<char *>(nullptr));
  return 127;
}
