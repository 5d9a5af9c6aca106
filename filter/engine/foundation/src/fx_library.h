// Opening the engine's outside libraries (scan engine, text interface).
#ifndef FX_LIBRARY_H
#define FX_LIBRARY_H

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

// dlopen with RTLD_NOW | RTLD_LOCAL; a bare name that is not on the search
// path is tried beside this library, then beside the program. Null where
// none opens.
inline void* fxOpenLibrary(const char* name) {
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib || std::strchr(name, '/')) return lib;
  // A bare name is looked up by the run path of dlopen's caller, which an
  // interposed dlopen (a sanitizer's) is: the library's own directory is not.
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&fxOpenLibrary), &self) && self.dli_fname &&
      std::strchr(self.dli_fname, '/')) {
    std::string own(self.dli_fname);
    own = own.substr(0, own.find_last_of('/') + 1) + name;
    lib = dlopen(own.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib) return lib;
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  exe[n] = 0;
  std::string beside(exe);
  beside = beside.substr(0, beside.find_last_of('/') + 1) + name;
  return dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
}

#endif
