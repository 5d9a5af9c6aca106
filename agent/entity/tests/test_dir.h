// A private directory under the test's working directory, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "../../../testing/shell_quote.h"

class TestDir {
 public:
  TestDir() {
    char tmpl[] = "./enttest.XXXXXX";
    path_ = std::filesystem::absolute(mkdtemp(tmpl)).string();
  }
  ~TestDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline void writeFile(const std::string &p, const std::string &bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string readFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One word for sh: single quotes, with ' written as '\''.
using kivotest::shq;
