/* Preloaded into dmlited by its test: creating a shared segment fails as on
 * a host whose segment limit is reached; everything else is the real call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

int shmget(key_t key, size_t size, int flags) {
  if (flags & IPC_CREAT) {
    errno = ENOSPC;
    return -1;
  }
  int (*real)(key_t, size_t, int) = (int (*)(key_t, size_t, int))dlsym(RTLD_NEXT, "shmget");
  return real ? real(key, size, flags) : -1;
}
