// Small utilities of the scan tasks: ids as text, names, directories, files.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvdebug.h"
#include "kvruntime.h"
#include "kvtext.h"

#ifndef KIVO_BUILD
#define KIVO_BUILD "1527"
#endif

// dest needs 33 bytes, for four groups of 8 hex digits and the terminator; kind 2000 gets one
// group only. Without a note the text is empty and 0 is returned.
int PrintOid(NOTEHANDLE h, char* dest, int taskKind) {
  if (!dest) return 0;
  dest[0] = 0;
  if (!h) return 0;
  OID oid{};
  NSFNoteGetInfo(h, _NOTE_OID, &oid);
  if (taskKind == 2000)
    std::snprintf(dest, 33, "%08lx", static_cast<unsigned long>(oid.Note.Innards[0]));
  else
    std::snprintf(dest, 33, "%08lx%08lx%08lx%08lx", static_cast<unsigned long>(oid.File.Innards[1]),
                  static_cast<unsigned long>(oid.File.Innards[0]), static_cast<unsigned long>(oid.Note.Innards[1]),
                  static_cast<unsigned long>(oid.Note.Innards[0]));
  return 1;
}

int getProgrammNameNative(char* dest, int size, char** argv) {
  if (!dest || size <= 0) return 1;
  dest[0] = 0;
  if (!argv || !argv[0]) return 0;
  const char* base = std::strrchr(argv[0], '/');
  base = base ? base + 1 : argv[0];
  char name[256];
  // The whole path is tested, not only its last part: "/opt/scan/tool" is copied as it is, while
  // other names are translated from LMBCS.
  if (std::strstr(argv[0], "scan"))
    kvCopy(name, base, sizeof name);
  else
    kvToNative(base, name, sizeof name);
  kvCopy(dest, name, static_cast<size_t>(size));
  // Returns 1 when the name was cut: a name of 8 characters needs size 9.
  return std::strlen(name) >= static_cast<size_t>(size) ? 1 : 0;
}

namespace {
// The process id once read, or 0 when it has to be read again.
std::atomic<pid_t> g_pid{0};
}  // namespace

int kvSelfPid(void) {
  static const bool registered = [] {
    // A forked child inherits the stored id of its parent. The handler sets it to 0 in the child,
    // which then asks for its own. The static initializer registers it once, before any id is
    // stored.
    pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); });
    return true;
  }();
  (void)registered;
  pid_t p = g_pid.load();
  if (p == 0) {
    p = getpid();
    g_pid.store(p);
  }
  return static_cast<int>(p);
}

// For "/a/b/c", "/a" is left alone and "/a/b" and "/a/b/c" are made. A failure does not stop the
// loop; the result is the errno of the last one, or 0. kvEnsureTempDir stops at the first failure
// instead.
int make_directory(const char* path) {
  if (!path || !*path) return 0;
  char p[1024];
  kvCopy(p, path, sizeof p);
  int err = 0, component = 0;
  // The first component must exist; every further one is created owner-only.
  for (char* s = p + 1;; ++s) {
    if (*s != '/' && *s != 0) continue;
    // The path is ended at this slash for mkdir and put back together afterwards; the kept
    // character also tells when the end was reached.
    char keep = *s;
    *s = 0;
    if (component++ > 0 && mkdir(p, 0700) != 0 && errno != EEXIST) err = errno;
    *s = keep;
    if (keep == 0) break;
  }
  return err;
}

int FileExists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 ? 1 : 0;
}

long getFileSize(const char* path) {
  struct stat st;
  // -1 marks a file that cannot be examined, since 0 is the size of an empty one.
  if (!path || stat(path, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

int isAbsolutePath(const char* path) {
  if (!path || !path[0]) return 0;
  // path[1] can be read because path[0] is not the terminator. The colon accepts drive letters as
  // in "C:".
  return path[0] == '/' || path[1] == ':' ? 1 : 0;
}

void ConsoleOutputBuildDate(const char* program) {
  char head[32], native[256], lmb[256];
  std::snprintf(head, sizeof head, "%s:", program ? program : "");
  std::snprintf(native, sizeof native, "%-10sBuild %s %s %s", head, KIVO_BUILD, __DATE__, __TIME__);
  kvToLmbcs(native, lmb, sizeof lmb);
  AddInLogMessageText("%s", NOERROR, lmb);
}

// dest needs 9 bytes: 8 for a time such as "14:05:09" and the terminator.
char* _strtime(char* dest) {
  time_t now = std::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  std::strftime(dest, 9, "%H:%M:%S", &tmv);
  return dest;
}

void _splitpath(const char* path, char* drive, char*, char* fname, char* ext) {
  if (fname) {
    const char* s = path ? std::strrchr(path, '/') : nullptr;
    // The extension stays in the name: "/tmp/a.txt" gives "a.txt", and ext is set empty. fname
    // must have room for the whole last component.
    std::strcpy(fname, s ? s + 1 : (path ? path : ""));
  }
  if (ext) ext[0] = 0;
  if (drive) drive[0] = '0';
}

char* _strupr(char* text) {
  if (!text) return text;
  // toupper is undefined for negative values, which bytes above 127 have where char is signed.
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

int kvEnsureTempDir(const char* dir) {
  if (!dir || !*dir) return EINVAL;
  char p[1024];
  kvCopy(p, dir, sizeof p);
  size_t n = std::strlen(p);
  while (n > 1 && p[n - 1] == '/') p[--n] = 0;
  // Every missing component is created owner-only.
  for (char* s = p + 1; *s; ++s) {
    if (*s != '/') continue;
    *s = 0;
    // A directory that exists already, perhaps just made by another process, is no error.
    if (mkdir(p, 0700) != 0 && errno != EEXIST) {
      *s = '/';
      return errno;
    }
    *s = '/';
  }
  // The loop acts only at slashes, and trailing ones were removed, so the last component is made
  // here.
  if (mkdir(p, 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Returns the open descriptor, which the caller has to close, with the file's name in path, or -1.
int kvCreateTempFile(const char* dir, const char* prefix, const char* suffix, char* path, int size) {
  static unsigned counter = 0;
  if (!dir || !path || size <= 0) return -1;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The counter changes with each attempt, so a retry within the same second tries another name.
    unsigned id = (static_cast<unsigned>(kvSelfPid()) << 12) ^ (++counter) ^ static_cast<unsigned>(std::time(nullptr));
    int n = std::snprintf(path, static_cast<size_t>(size), "%s%s%s%u%s", dir,
                          (dir[0] && dir[std::strlen(dir) - 1] != '/') ? "/" : "", prefix ? prefix : "kivo", id,
                          suffix ? suffix : "");
    // A name that was cut would be a different file, so it is refused.
    if (n < 0 || n >= size) return -1;
    // O_EXCL makes the call fail when the name exists, so a file or link already there is never
    // opened. Only that failure leads to another attempt; with any other, a new name would not
    // help.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void KIVO_MailHeaderInfo_Log(NOTEHANDLE h) {
  if (!isDebug_on(nullptr) || !h) return;
  static const char* const items[] = {"Recipients", "SMTPOriginator", "From",    "Principal", "CopyTo",
                                      "BlindCopyTo", "SendTo",        "ReplyTo", "Return_Path", "Subject"};
  for (const char* item : items) {
    if (!kvItemExists(h, item)) continue;
    Debug_log("Mail Item Info: %s =", item);
    WORD n = NSFItemGetTextListEntries(h, item);
    // An item without list entries still gets one line, so that its presence shows in the log.
    if (n == 0) n = 1;
    for (WORD i = 0; i < n; ++i) {
      char raw[256] = {0}, nat[512];
      NSFItemGetTextListEntry(h, item, i, raw, sizeof raw);
      kvToNative(raw, nat, sizeof nat);
      Debug_log("     %s", nat);
    }
  }
}
