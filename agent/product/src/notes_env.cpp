// The per-thread Notes environment of the adapter's threads, and the stop
// flag through which any worker asks the agent program to stop.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "entlogger.h"
#include "entproduct.h"
#include "entthread.h"
#include "notesapi.h"

namespace {
// The first count entries of ids are in use, without gaps. The mutex guards both and is usable
// only between initThreadPool and destroyThreadPool.
struct {
  pthread_mutex_t mutex;
  // Whole thread ids: cut to 32 bits, two threads could look alike.
  pthread_t ids[64];
  int count;
} poolInfo;

// Set by the stop paths, read by every worker thread.
std::atomic<int> EntityStop{0};

void logLine(int level, const char *func, const char *text, int code) {
  EN_Logger(level, __FILE__, __LINE__, func, text, code);
}
}  // namespace

// Must run before any other pool function. It enters the calling thread too, so InitNotesAPIEnv
// finds that thread present and does not call NotesInitThread for it.
extern "C" int initThreadPool(void) {
  int r = EN_mutex_init(&poolInfo.mutex);
  if (r != 0) {
    logLine(EN_LOG_FATAL, __func__, "Failed to init pool access mutex", r);
    return r;
  }
  poolInfo.count = 0;
  for (pthread_t &id : poolInfo.ids) id = 0;
  _vx_bool found = 0;
  r = addThreadIDToPool(EN_thread_self(), &found);
  if (r != 0) {
    EN_mutex_destroy(&poolInfo.mutex);
    logLine(EN_LOG_FATAL, __func__, "Failed to add main thread id to pool", r);
    return r;
  }
  logLine(EN_LOG_DEBUG, __func__, "Threads pool has been created successfully", 0);
  return 0;
}

extern "C" void destroyThreadPool(void) {
  EN_mutex_destroy(&poolInfo.mutex);
  logLine(EN_LOG_DEBUG, __func__, "Threads pool has been destroyed successfully", 0);
}

// Adding a thread twice is harmless: the second call changes nothing and reports it through found,
// which may be null.
extern "C" int addThreadIDToPool(pthread_t id, _vx_bool *found) {
  int r = EN_mutex_lock(&poolInfo.mutex);
  if (r != 0) return r;
  bool present = false;
  for (int i = 0; i < poolInfo.count; i++)
    if (pthread_equal(poolInfo.ids[i], id)) present = true;
  int result = 0;
  if (!present) {
    if (poolInfo.count < 64)
      poolInfo.ids[poolInfo.count++] = id;
    else
      result = EN_POOL_FULL;  // nothing is written past the 64 ids
  }
  if (found) *found = present ? 1 : 0;
  EN_mutex_unlock(&poolInfo.mutex);
  return result;
}

extern "C" int removeThreadIDFromPool(pthread_t id, _vx_bool *found) {
  int r = EN_mutex_lock(&poolInfo.mutex);
  if (r != 0) return r;
  bool present = false;
  for (int i = 0; i < poolInfo.count; i++) {
    if (!pthread_equal(poolInfo.ids[i], id)) continue;
    present = true;
    poolInfo.count--;
    // The last id fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
    poolInfo.ids[i] = poolInfo.ids[poolInfo.count];
    poolInfo.ids[poolInfo.count] = 0;
    break;
  }
  if (found) *found = present ? 1 : 0;
  EN_mutex_unlock(&poolInfo.mutex);
  return 0;
}

// Sets initialised to 1 only if this very call started the Notes environment; a thread already in
// the pool gets 0 with a successful return.
extern "C" int InitNotesAPIEnv(_vx_bool *initialised) {
  if (initialised) *initialised = 0;
  pthread_t self = EN_thread_self();
  _vx_bool found = 0;
  int r = addThreadIDToPool(self, &found);
  if (r != 0) {
    logLine(EN_LOG_FATAL, __func__, "Cannot enter the thread in the Notes threads pool", r);
    return r;
  }
  if (found) return 0;
  STATUS s = NotesInitThread();
  if (s != NOERROR) {
    // Without this the thread would pass for initialised at its next call.
    removeThreadIDFromPool(self, &found);
    // The offset marks a Notes status: 0x0103 comes back as 0x70000103.
    return static_cast<int>(0x70000000u + s);
  }
  if (initialised) *initialised = 1;
  return 0;
}

extern "C" void TermNotesAPIEnv(void) {
  _vx_bool found = 0;
  removeThreadIDFromPool(EN_thread_self(), &found);
  // A second call, or one from a thread outside the pool, finds no entry and ends nothing.
  if (found) NotesTermThread();
}

extern "C" _vx_bool ShouldStopEntity(void) { return EntityStop; }

void enSetEntityStop() { EntityStop = 1; }

extern "C" void DoStopEntity(void) {
  // The exchange lets one caller through to create the file. If enSetEntityStop has already set
  // the flag, no file is made.
  if (EntityStop.exchange(1)) return;
  int fd = open("STOP_Entity.cmd", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}
