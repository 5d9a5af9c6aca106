/*
 * Gives the tests private directories, shell commands, child processes, small file helpers and a
 * search in compound files. Failures mostly come back as values, such as -1, false or an empty
 * string, and the calling test has to check them.
 */
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

TempDir::TempDir() {
  std::string tmpl = std::filesystem::current_path().string() + "/fxtest.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy with a terminating
  // zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) std::abort();
  m_path = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights from its directory, which would stop the removal. Errors go to
  // ec, because a destructor must not throw.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(m_path, ec);
}

int runCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) data.append(buf, n);
  int st = pclose(p);
  if (out) *out = data;
  // A command ended by a signal has no exit status and gives -1, like a failed popen.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool haveCommand(const char* name) {
  return runCommand(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

bool inChild(const std::function<bool()>& fn) {
  // Output still buffered would be copied by fork and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Assertions that fail in the child are unknown to the parent, so they are folded into the
    // exit status. Failures from before the fork are inherited and count too.
    bool ok = fn() && !::testing::Test::HasFailure();
    fflush(nullptr);
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

size_t compoundEntry(const std::string& file, const std::string& name) {
  // Reads n bytes, low byte first; bytes past the end of the file count as zero.
  auto le = [&](size_t at, int n) -> uint32_t {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | (at + i < file.size() ? uint8_t(file[at + i]) : 0);
    return v;
  };
  if (file.size() < 512) return std::string::npos;
  // The header holds the sector size as a power of two: 9 gives 512 bytes, and so 128 four-byte
  // entries in a table sector.
  const size_t sector = size_t(1) << le(30, 2), perFat = sector / 4;
  // Finds where the number of the sector after s is stored. The + 1 skips the header, which takes
  // the place of one sector. With 512-byte sectors, s = 130 uses the second table sector, named at
  // offset 80, and its entry 2.
  auto fatEntry = [&](uint32_t s) { return (size_t(le(76 + 4 * (s / perFat), 4)) + 1) * sector + 4 * (s % perFat); };
  uint32_t s = le(48, 4);
  // Numbers from 0xFFFFFFF0 up end the chain; the guard ends one that runs in a circle.
  for (int guard = 0; s < 0xFFFFFFF0u && guard < 10000; ++guard, s = le(fatEntry(s), 4)) {
    for (size_t e = 0; e < sector / 128; ++e) {
      size_t at = (size_t(s) + 1) * sector + e * 128;
      if (at + 128 > file.size()) return std::string::npos;
      uint32_t bytes = le(at + 64, 2);
      // The stored length counts two bytes a character and the closing zero: a name of four
      // letters has 10.
      if (bytes != 2 * (name.size() + 1)) continue;
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i) same = le(at + 2 * i, 2) == uint8_t(name[i]);
      if (same) return at;
    }
  }
  return std::string::npos;
}
