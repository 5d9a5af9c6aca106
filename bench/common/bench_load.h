// The one-minute load average, printed beside each benchmark figure.
#pragma once

#include <cstdio>

inline double benchLoadAverage() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "re")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}
