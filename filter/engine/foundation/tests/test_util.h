// Helpers of the foundation tests: private directories under the build
// tree, commands, child processes.
#ifndef FX_TEST_UTIL_H
#define FX_TEST_UTIL_H

#include <functional>
#include <string>
#include "../../../../testing/shell_quote.h"

// A fresh directory under the working directory (the build tree), removed
// with everything in it when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Runs a shell command; its exit status, standard output in out.
int runCommand(const std::string& cmd, std::string* out = nullptr);
// s as one shell word (single quotes, ' as '\''): paths of the build
// tree may hold blanks.
using kivotest::shq;
bool haveCommand(const char* name);
// Runs fn in a child process; true when the child exited 0 (fn returned
// true and no test assertion failed there).
bool inChild(const std::function<bool()>& fn);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
std::string hex(const unsigned char* p, size_t n);
// Offset of the named stream's directory entry in a compound file held in
// memory (ASCII names only), npos when not found: for damaging documents.
size_t compoundEntry(const std::string& file, const std::string& name);

#endif
