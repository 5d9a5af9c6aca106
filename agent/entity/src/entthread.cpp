// Thread and mutex wrappers. Threads started here are tracked so that asking
// whether one is alive never signals an id the system may have reused.
#include "entthread.h"

#include <mutex>
#include <set>

namespace {

// Never destroyed: detached threads may still leave the registry while the
// process runs its exit handlers.
std::mutex &registryLock() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::set<pthread_t> &registry() {
  static std::set<pthread_t> *s = new std::set<pthread_t>;
  return *s;
}

struct Start {
  EN_thread_func fn;
  void *arg;
};

// Leaves the registry however the thread ends (return or EN_thread_exit).
struct Tracked {
  ~Tracked() {
    std::lock_guard<std::mutex> g(registryLock());
    registry().erase(pthread_self());
  }
};

void *trampoline(void *p) {
  Start s = *static_cast<Start *>(p);
  delete static_cast<Start *>(p);
  { std::lock_guard<std::mutex> g(registryLock()); }  // the creator has registered us
  Tracked t;
  return s.fn(s.arg);
}

}  // namespace

extern "C" int32_t EN_thread_create(EN_thread_func fn, void *arg, EN_thread_t *id) {
  if (!fn) return EN_ERR_NULL_ARG;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return EN_ERR_THREAD_CREATE;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  Start *s = new Start{fn, arg};
  pthread_t t;
  int rc;
  {
    std::lock_guard<std::mutex> g(registryLock());
    rc = pthread_create(&t, &attr, trampoline, s);
    if (rc == 0) registry().insert(t);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    return EN_ERR_THREAD_CREATE;
  }
  if (id) *id = t;
  return 0;
}

extern "C" void EN_thread_exit(int32_t) { pthread_exit(nullptr); }

extern "C" EN_thread_t EN_thread_self(void) { return pthread_self(); }

extern "C" int32_t EN_thread_isAlive(EN_thread_t id) {
  if (pthread_equal(id, pthread_self())) return 1;
  std::lock_guard<std::mutex> g(registryLock());
  return registry().count(id) ? 1 : 0;
}

extern "C" int32_t EN_mutex_init(pthread_mutex_t *m) {
  if (!m) return EN_ERR_NULL_ARG;
  return pthread_mutex_init(m, nullptr) == 0 ? 0 : EN_ERR_MUTEX_INIT;
}

extern "C" int32_t EN_mutex_lock(pthread_mutex_t *m) {
  if (!m) return EN_ERR_NULL_ARG;
  return pthread_mutex_lock(m) == 0 ? 0 : EN_ERR_MUTEX_LOCK;
}

extern "C" int32_t EN_mutex_unlock(pthread_mutex_t *m) {
  if (!m) return EN_ERR_NULL_ARG;
  return pthread_mutex_unlock(m) == 0 ? 0 : EN_ERR_MUTEX_UNLOCK;
}

extern "C" int32_t EN_mutex_destroy(pthread_mutex_t *m) {
  if (!m) return EN_ERR_NULL_ARG;
  return pthread_mutex_destroy(m) == 0 ? 0 : EN_ERR_MUTEX_DESTROY;
}

extern "C" int32_t EN_getSysErrCode(int32_t code) { return code; }
