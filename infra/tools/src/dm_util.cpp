/*
 * Wraps C library and POSIX calls for memory, text comparison, directories and time, and adds
 * directory scans. The scans share scanPlain, which walks the entries and hands each accepted name
 * to a callback; profileKind sorts names by prefix and copyRow stores them. The functions that
 * fetch names take no row limit, so the caller must provide enough rows, for instance by counting
 * first.
 */
#include "dmlite/dm_util.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

void* dm_allocMem(size_t size) { return std::malloc(size); }
void dm_freeMem(void* p) {
  if (p) std::free(p);
}
int dm_stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
int dm_strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
char* dm_getcwd(char* buffer, size_t size) { return getcwd(buffer, size); }

// The new directory takes its mode from the current working directory, less the umask: 0775 with a
// umask of 022 gives 0755. Parent directories are not created, and an existing path gives -1.
int dm_mkDir(const char* path) {
  char cwd[256];
  if (!getcwd(cwd, sizeof cwd)) return -1;
  struct stat st;
  if (stat(cwd, &st) != 0) return -1;
  return mkdir(path, st.st_mode & 07777);
}

bool dm_deleteFile(const char* path) { return path && unlink(path) == 0; }

void dm_ftime(double* out) {
  if (!out) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Milliseconds of the current second, as the clock's callers expect.
  *out = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec / 1000) / 1000.0;
}

namespace {
// Calls fn for each plain (non-directory) entry whose status can be read.
int scanPlain(const char* directory, const std::function<void(const char*)>& fn) {
  if (!directory) return 0;
  DIR* d = opendir(directory);
  if (!d) return 0;
  std::string base = directory;
  if (base.empty() || base.back() != '/') base += '/';
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct stat st;
    // The entry name is relative to the scanned directory, hence the joined path. stat follows
    // links, so a link to a directory is skipped, and so is a dangling link.
    if (stat((base + e->d_name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    fn(e->d_name);
    ++n;
  }
  closedir(d);
  return n;
}

// 0 none, 1 VXS_, 2 PR_, 3 DM_.
int profileKind(const char* name) {
  // Everything after the first dot must be digits: "DM_x.12" gives 3, but "DM_x.12.log" gives 0.
  const char* dot = std::strchr(name, '.');
  if (!dot) return 0;
  for (const char* p = dot + 1; *p; ++p)
    if (*p < '0' || *p > '9') return 0;
  if (!std::strncmp(name, "VXS_", 4)) return 1;
  if (!std::strncmp(name, "PR_", 3)) return 2;
  if (!std::strncmp(name, "DM_", 3)) return 3;
  return 0;
}

void copyRow(DmNameRow& row, const char* name) {
  std::strncpy(row, name, sizeof(DmNameRow) - 1);
  row[sizeof(DmNameRow) - 1] = '\0';
}
}  // namespace

int dm_countFile(const char* directory) {
  return scanPlain(directory, [](const char*) {});
}

int dm_displayFile(const char* directory, DmNameRow* names) {
  if (!names) return 0;
  int i = 0;
  scanPlain(directory, [&](const char* name) { copyRow(names[i++], name); });
  return i;
}

int dm_getProfileNoOfDirectory(const char* directory, int* vxs, int* pr, int* dm) {
  // The counters are cleared before the scan, so a directory that cannot be opened reports three
  // zeros.
  if (!vxs || !pr || !dm) return 0;
  *vxs = *pr = *dm = 0;
  scanPlain(directory, [&](const char* name) {
    switch (profileKind(name)) {
      case 1: ++*vxs; break;
      case 2: ++*pr; break;
      case 3: ++*dm; break;
      default: break;
    }
  });
  return *vxs + *pr + *dm;
}

int dm_getFileNameOfDirectory(const char* directory, DmNameRow* names) {
  if (!names) return 0;
  int i = 0;
  scanPlain(directory, [&](const char* name) {
    if (profileKind(name)) copyRow(names[i++], name);
  });
  return i;
}
