// Opening the engine's outside libraries (scan engine, text interface).
#ifndef FX_LIBRARY_H
#define FX_LIBRARY_H

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

// dlopen with RTLD_NOW | RTLD_LOCAL; a bare name that is not on the search
// path is tried beside the program. Null where neither opens.
inline void* fxOpenLibrary(const char* name) {
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib || std::strchr(name, '/')) return lib;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  exe[n] = 0;
  std::string beside(exe);
  beside = beside.substr(0, beside.find_last_of('/') + 1) + name;
  return dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
}

#endif
