// Files made or replaced outside the databases (the settings file, ID
// files, a new database's folders): each is on disk, under its name, by the
// time the call that made it returns, so that a power cut cannot take it
// back or leave an empty file under the name.  A file is replaced by a
// temporary one beside it, written and synced first, then renamed over it,
// and the folder synced (the rename is only an entry in the folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"

namespace notes {

namespace {

// Test switches, read here only and at each call (these writes are rare):
// NOTESSIM_TRACE_FILE_SYNC=<file> appends one line per step to that file
// ("write <file>", "sync <file>", "rename <from> <to>", "syncdir <folder>",
// and what the callers add); NOTESSIM_FAIL_FILE_SYNC=file or =folder fails
// every sync of a file, or of a folder, made here.
bool fail_sync(const char* kind) {
  const char* v = std::getenv("NOTESSIM_FAIL_FILE_SYNC");
  return v && std::strcmp(v, kind) == 0;
}

int sync_fd(int fd, const char* kind) {
  if (fail_sync(kind)) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string folder_of(const std::string& p) {
  const size_t k = p.find_last_of('/');
  if (k == std::string::npos) return ".";
  return k == 0 ? std::string("/") : p.substr(0, k);
}

void file_sync_trace(const char* step, const std::string& a, const std::string& b) {
  const char* to = std::getenv("NOTESSIM_TRACE_FILE_SYNC");
  if (!to || !*to) return;
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  FILE* f = std::fopen(to, "ae");
  if (!f) return;
  std::fprintf(f, "%s %s%s%s\n", step, a.c_str(), b.empty() ? "" : " ", b.c_str());
  std::fclose(f);
}

bool sync_folder(const std::string& folder) {
  file_sync_trace("syncdir", folder);
  const int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  const bool ok = sync_fd(d, "folder") == 0;
  ::close(d);
  return ok;
}

bool replace_file(const std::string& path, std::string_view content, mode_t mode, bool exact_mode) {
  // This process's own: two processes replacing one file at once would
  // otherwise write into one temporary file and rename it in turn.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  file_sync_trace("write", tmp);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write_all(fd, content.data(), content.size());
  if (ok && exact_mode) ok = ::fchmod(fd, mode) == 0;
  if (ok) {
    file_sync_trace("sync", tmp);
    ok = sync_fd(fd, "file") == 0;
  }
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    file_sync_trace("rename", tmp, path);
    ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  return sync_folder(folder_of(path));
}

}  // namespace notes
