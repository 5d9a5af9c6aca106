// Library loader: LMBCS base names to lib<name>.so.
#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "notes_addin.h"
#include "notes_os.h"
#include "shm.h"

namespace {

// Finds a library by its base name in a fixed list of directories and opens it with the system's
// dynamic loader. OSLoadLibrary checks the name, tries the directories in turn and hands back the
// module with its MainEntryPoint, if it has one. GetProcAddress looks up further symbols in that
// module, and OSFreeLibrary gives back one load of it.
std::string exe_dir() {
  char buf[PATH_MAX];
  // readlink writes no NUL, so one byte is kept free for the one added below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  std::string p = buf;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

// Plain file names only: a name must not reach outside the search path.
bool safe_base_name(const std::string& n) {
  if (n.empty() || n.size() > 200) return false;
  for (char c : n)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '+')) return false;
  // Single dots are allowed, so "a.b" passes, but two in a row are refused.
  return n.find("..") == std::string::npos;
}

}  // namespace

extern "C" {

STATUS OSLoadLibrary(const char* LibraryName, DWORD Flags, HMODULE* retModule, void** retEntryPoint) {
  if (retModule) *retModule = nullptr;
  if (retEntryPoint) *retEntryPoint = nullptr;
  if (!LibraryName) return ERR_LIBRARY_BAD_NAME;
  char native[512];
  OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, LibraryName, static_cast<WORD>(strnlen(LibraryName, 400)), native,
              sizeof native - 1);
  native[sizeof native - 1] = 0;
  std::string base = native;
  if (!safe_base_name(base)) return ERR_LIBRARY_BAD_NAME;
  std::string file = "lib" + base + ".so";
  // The order decides which copy wins: the program's own directory, then NotesProgram, then the
  // data directory.
  std::vector<std::string> dirs;
  dirs.push_back(exe_dir());
  char prog[MAXENVVALUE + 1] = {0};
  if (OSGetEnvironmentString("NotesProgram", prog, MAXENVVALUE) && prog[0]) dirs.push_back(prog);
  dirs.push_back(notes_srv::data_directory());
  void* h = nullptr;
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    std::string path = d + "/" + file;
    if (access(path.c_str(), R_OK) != 0) continue;
    // RTLD_NOW makes a library with unresolved functions fail here and not at a later call;
    // RTLD_LOCAL keeps its symbols from serving other libraries. A file that fails to load does
    // not end the search.
    h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) break;
  }
  if (!h) return ERR_LIBRARY_NOT_FOUND;
  if (retModule) *retModule = h;
  // A library without this symbol still counts as loaded; the entry is then null and the caller
  // has to test it.
  if (retEntryPoint) *retEntryPoint = dlsym(h, "MainEntryPoint");
  return NOERROR;
}

void OSFreeLibrary(HMODULE hModule) {
  if (hModule) dlclose(hModule);
}

void* GetProcAddress(HMODULE hModule, const char* ProcName) {
  if (!hModule || !ProcName) return nullptr;
  return dlsym(hModule, ProcName);
}

}  // extern "C"
