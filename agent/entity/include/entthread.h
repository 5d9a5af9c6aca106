// Thread and mutex wrappers of the agent side, and the scoped lock built on them.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_t EN_thread_t;
typedef void *(*EN_thread_func)(void *);

#define EN_ERR_NULL_ARG (-101)
#define EN_ERR_THREAD_CREATE (-106)
#define EN_ERR_MUTEX_INIT (-481)
#define EN_ERR_MUTEX_LOCK (-482)
#define EN_ERR_MUTEX_UNLOCK (-483)
#define EN_ERR_MUTEX_DESTROY (-484)

int32_t EN_thread_create(EN_thread_func fn, void *arg, EN_thread_t *id);
void EN_thread_exit(int32_t status);
EN_thread_t EN_thread_self(void);
// 1 while a thread started by EN_thread_create (or the caller itself) runs, else 0.
int32_t EN_thread_isAlive(EN_thread_t id);
int32_t EN_mutex_init(pthread_mutex_t *m);
int32_t EN_mutex_lock(pthread_mutex_t *m);
int32_t EN_mutex_unlock(pthread_mutex_t *m);
int32_t EN_mutex_destroy(pthread_mutex_t *m);
int32_t EN_getSysErrCode(int32_t code);

#ifdef __cplusplus
}

// Locks on construction; unlocks once, at unlock() or at the end of its scope.
class mtx_sentry {
 public:
  explicit mtx_sentry(pthread_mutex_t *m) : released_(0), mutex_(m) { EN_mutex_lock(mutex_); }
  ~mtx_sentry() { unlock(); }
  void unlock() {
    if (released_ == 0) {
      released_ = 1;
      EN_mutex_unlock(mutex_);
    }
  }
  mtx_sentry(const mtx_sentry &) = delete;
  mtx_sentry &operator=(const mtx_sentry &) = delete;

 private:
  int32_t released_;
  pthread_mutex_t *mutex_;
};
#endif
