/* Preloaded into a server and its tasks by a test: every fsync, fdatasync
 * and rename is appended to the file named by SYNC_TRACE_FILE, one line
 * each ("<pid> sync <path>", "<pid> rename <from><tab><to>", absolute paths,
 * which may hold spaces), then the real call is made.  The test reads the
 * order in which a file reached disk. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void put(const char *line, size_t n) {
  const char *to = getenv("SYNC_TRACE_FILE");
  if (!to || !*to) return;
  int fd = open(to, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  /* One write per line: lines of several processes do not interleave. */
  ssize_t w = write(fd, line, n);
  (void)w;
  close(fd);
}

static void fd_path(int fd, char *out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = 0;
}

/* The absolute form of a path whose folder exists. */
static void absolute(const char *p, char *out, size_t size) {
  char folder[PATH_MAX], real[PATH_MAX];
  const char *slash = strrchr(p, '/');
  const char *name = slash ? slash + 1 : p;
  if (!slash)
    snprintf(folder, sizeof folder, ".");
  else
    snprintf(folder, sizeof folder, "%.*s", (int)(slash == p ? 1 : slash - p), p);
  if (!realpath(folder, real)) snprintf(real, sizeof real, "%s", folder);
  snprintf(out, size, "%s/%s", strcmp(real, "/") ? real : "", name);
}

static void traced_sync(int fd) {
  int saved = errno;
  char path[PATH_MAX], line[PATH_MAX + 32];
  fd_path(fd, path, sizeof path);
  int n = snprintf(line, sizeof line, "%d sync %s\n", (int)getpid(), path);
  put(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  errno = saved;
}

int fsync(int fd) {
  traced_sync(fd);
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real ? real(fd) : -1;
}

int fdatasync(int fd) {
  traced_sync(fd);
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return real ? real(fd) : -1;
}

int rename(const char *from, const char *to) {
  int saved = errno;
  char a[PATH_MAX], b[PATH_MAX], line[2 * PATH_MAX + 32];
  absolute(from, a, sizeof a);
  absolute(to, b, sizeof b);
  int n = snprintf(line, sizeof line, "%d rename %s\t%s\n", (int)getpid(), a, b);
  put(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  errno = saved;
  int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  return real ? real(from, to) : -1;
}
