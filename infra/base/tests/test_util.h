// Temporary directories, files and store set-up shared by the store tests.
#ifndef INFRA_BASE_TEST_UTIL_H
#define INFRA_BASE_TEST_UTIL_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// Owns a fresh directory and deletes it with its contents when destroyed. A copy would delete the
// same directory, so pass it by reference.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/nbxcfgXXXXXX";
    // mkdtemp replaces the X's in the string itself; on failure path stays empty.
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A missing file reads as an empty string, just like an empty one.
inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is closed on return, so the code under test sees the complete text.
inline void writeFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Permission bits with setuid, setgid and sticky; 0 also stands for a file that cannot be
// examined.
inline mode_t modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Points this process's store at dir (no hint file unless the test writes one).
inline void useStoreIn(const TempDir& d) {
  setenv("NBX_CFG_HINT_FILE", (d / "hint").c_str(), 1);
  setenv("NBX_CFG_PATH", d.path.c_str(), 1);
}

// Runs the store probe with the given environment assignments and arguments
// (no shell, so paths with spaces pass whole); returns its output and errors.
inline std::string probe(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Inherited store settings are dropped, so the probe sees just those the caller passes in env.
    if (kv.rfind("NBX_CFG_PATH=", 0) == 0 || kv.rfind("NBX_CFG_HINT_FILE=", 0) == 0) continue;
    envs.push_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<std::string> argv = {std::string(std::getenv("KIVO_BIN") ? std::getenv("KIVO_BIN") : ".") +
                                   "/infra_cfg_probe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av, ev;
  // These pointers lead into argv and envs, which must not change until the spawn is done.
  for (std::string& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (std::string& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  int fd[2];
  if (pipe2(fd, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fd[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed, or the read loop would never reach end of file.
  close(fd[1]);
  if (rc != 0) {
    close(fd[0]);
    return "spawn failed";
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  int st;
  // Waiting comes after reading: a child blocked on a full pipe would never exit.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testutil

#endif
