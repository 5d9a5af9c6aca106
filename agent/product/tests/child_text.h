// Runs a piece of a test in a forked child (for namespaces that must not
// touch the test process) and hands its text back through a pipe.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace childtext {

// *got: what fn returned in the child (at most 4 KB).
inline void run(const std::function<std::string()> &fn, std::string *got) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    const std::string out = fn();
    ssize_t w = write(fds[1], out.data(), out.size());
    _exit(w > 0 ? 0 : 1);
  }
  close(fds[1]);
  char buf[4096] = "";
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_GT(n, 0);
  got->assign(buf, static_cast<size_t>(n));
}

}  // namespace childtext
