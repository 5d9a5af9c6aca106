// Temporary directories, files and store set-up shared by the store tests.
#ifndef INFRA_BASE_TEST_UTIL_H
#define INFRA_BASE_TEST_UTIL_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testutil {

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/nbxcfgXXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline mode_t modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Points this process's store at dir (no hint file unless the test writes one).
inline void useStoreIn(const TempDir& d) {
  setenv("NBX_CFG_HINT_FILE", (d / "hint").c_str(), 1);
  setenv("NBX_CFG_PATH", d.path.c_str(), 1);
}

// Runs the store probe with the given environment assignments; returns its output.
inline std::string probe(const std::string& env, const std::string& args) {
  std::string cmd = "env -u NBX_CFG_PATH -u NBX_CFG_HINT_FILE " + env + " " +
                    std::string(std::getenv("KIVO_BIN") ? std::getenv("KIVO_BIN") : ".") + "/infra_cfg_probe " +
                    args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testutil

#endif
