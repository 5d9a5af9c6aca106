// Helpers shared by the libnotes tests: temporary data directories and programs.
#pragma once

#include <string>
#include <vector>

#include "notesapi.h"

namespace notes_test {

// A fresh data directory, removed with the object; libnotes points at it.
class DataDir {
 public:
  DataDir();
  ~DataDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

std::string bin_dir();
// Runs a program from the build's bin directory; returns its exit status and stdout.
int run(const std::vector<std::string>& args, std::string* out = nullptr);
std::string hex(const void* p, size_t n);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace notes_test
