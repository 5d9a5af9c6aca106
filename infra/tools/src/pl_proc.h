// What /proc says of a process, for the service-control plug-ins.
#pragma once

#include <cstdio>
#include <cstring>

namespace plproc {

// The state letter of /proc/PID/stat ('Z': ended, not yet reaped by its
// parent, which need not be the host), '?' when the line cannot be read, or
// 0 when the process is not listed at all.
inline char state(int pid) {
  char path[64], buf[512];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The name in parentheses may hold anything; the state follows the last ')'.
  const char* close = std::strrchr(buf, ')');
  return close && close[1] == ' ' && close[2] ? close[2] : '?';
}

}  // namespace plproc
