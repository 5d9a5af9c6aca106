#include "dmlite/dm_os.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <new>

struct tc_cs_rec {
  pthread_mutex_t m;
};
struct tc_rw_rec {
  pthread_rwlock_t l;
};
struct tc_sem_rec {
  pthread_mutex_t m;
  pthread_cond_t c;
  unsigned maximum;
  unsigned count;
};
struct tc_event_rec {
  pthread_mutex_t m;
  pthread_cond_t c;
  bool manual;
  bool signalled;
  unsigned long generation;
};
struct tc_thread_rec {
  pthread_t sys;
  pthread_t self;
  long attr[4];
  tc_thread_routine routine;
  void* arg;
  void* result;
  volatile int state;  // 0 created, 1 running, 2 ended
  tc_event_t started;
  tc_event_t ended;
};
struct tc_tls_rec {
  pthread_key_t key;
};

namespace {

// A new record for *h: 3 without h, 4 without memory, 2 when init (which
// undoes its own part on failure) does not return true.
template <class Rec, class Init>
int newRecord(Rec** h, Init init) {
  if (!h) return 3;
  Rec* r = new (std::nothrow) Rec;
  if (!r) return 4;
  if (!init(r)) {
    delete r;
    return 2;
  }
  *h = r;
  return 0;
}

// The record of *h released after fini: 3 without h, 1 without a record.
template <class Rec, class Fini>
int deleteRecord(Rec** h, Fini fini) {
  if (!h) return 3;
  if (!*h) return 1;
  fini(*h);
  delete *h;
  *h = nullptr;
  return 0;
}

// A mutex and a condition variable, both or neither.
bool initPair(pthread_mutex_t* m, pthread_cond_t* c, const pthread_condattr_t* ca) {
  if (pthread_mutex_init(m, nullptr) != 0) return false;
  if (pthread_cond_init(c, ca) != 0) {
    pthread_mutex_destroy(m);
    return false;
  }
  return true;
}

template <class Rec>
void destroyPair(Rec* r) {
  pthread_cond_destroy(&r->c);
  pthread_mutex_destroy(&r->m);
}

}  // namespace

// ---- critical sections and reader-writer locks ----

int tc_cs_initial(tc_cs_t* h) {
  return newRecord(h, [](tc_cs_rec* r) { return pthread_mutex_init(&r->m, nullptr) == 0; });
}
int tc_cs_destroy(tc_cs_t* h) {
  return deleteRecord(h, [](tc_cs_rec* r) { pthread_mutex_destroy(&r->m); });
}
int tc_cs_enter(tc_cs_t h) {
  if (!h) return 1;
  return pthread_mutex_lock(&h->m) == 0 ? 0 : 2;
}
int tc_cs_leave(tc_cs_t h) {
  if (!h) return 1;
  return pthread_mutex_unlock(&h->m) == 0 ? 0 : 2;
}

int tc_rwlock_initial(tc_rwlock_t* h, int) {
  return newRecord(h, [](tc_rw_rec* r) { return pthread_rwlock_init(&r->l, nullptr) == 0; });
}
int tc_rwlock_destroy(tc_rwlock_t* h) {
  return deleteRecord(h, [](tc_rw_rec* r) { pthread_rwlock_destroy(&r->l); });
}
#define RW_OP(name, call)                 \
  int name(tc_rwlock_t h) {               \
    if (!h) return 3;                     \
    return call(&h->l) == 0 ? 0 : 2;      \
  }
RW_OP(tc_rwlock_rdlock, pthread_rwlock_rdlock)
RW_OP(tc_rwlock_tryrdlock, pthread_rwlock_tryrdlock)
RW_OP(tc_rwlock_unrdlock, pthread_rwlock_unlock)
RW_OP(tc_rwlock_wrlock, pthread_rwlock_wrlock)
RW_OP(tc_rwlock_trywrlock, pthread_rwlock_trywrlock)
RW_OP(tc_rwlock_unwrlock, pthread_rwlock_unlock)
#undef RW_OP

// ---- semaphores ----

int tc_sem_initial(tc_sem_t* h, unsigned initial, unsigned maximum, const char*) {
  if (maximum == 0 || initial > maximum) return 3;
  return newRecord(h, [&](tc_sem_rec* r) {
    r->maximum = maximum;
    r->count = initial;
    return initPair(&r->m, &r->c, nullptr);
  });
}
int tc_sem_destroy(tc_sem_t* h) { return deleteRecord(h, destroyPair<tc_sem_rec>); }
int tc_sem_post(tc_sem_t h) {
  if (!h) return 3;
  pthread_mutex_lock(&h->m);
  int rc = 12;
  if (h->count < h->maximum) {
    ++h->count;
    pthread_cond_signal(&h->c);
    rc = 0;
  }
  pthread_mutex_unlock(&h->m);
  return rc;
}
int tc_sem_wait(tc_sem_t h) {
  if (!h) return 3;
  pthread_mutex_lock(&h->m);
  while (h->count == 0) pthread_cond_wait(&h->c, &h->m);
  --h->count;
  pthread_mutex_unlock(&h->m);
  return 0;
}
int tc_sem_trywait(tc_sem_t h) {
  if (!h) return 3;
  pthread_mutex_lock(&h->m);
  int rc = 2;
  if (h->count > 0) {
    --h->count;
    rc = 0;
  }
  pthread_mutex_unlock(&h->m);
  return rc;
}

// ---- events ----

int tc_event_initial(tc_event_t* h, bool manualReset, bool) {
  return newRecord(h, [&](tc_event_rec* r) {
    // Timed waits count on the monotonic clock.
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    const bool ok = initPair(&r->m, &r->c, &ca);
    pthread_condattr_destroy(&ca);
    r->manual = manualReset;
    r->signalled = false;
    r->generation = 0;
    return ok;
  });
}
int tc_event_destroy(tc_event_t* h) { return deleteRecord(h, destroyPair<tc_event_rec>); }
int tc_event_set(tc_event_t h) {
  if (!h) return 3;
  pthread_mutex_lock(&h->m);
  ++h->generation;
  if (h->manual) {
    h->signalled = true;
    pthread_cond_broadcast(&h->c);
  } else {
    pthread_cond_signal(&h->c);
  }
  pthread_mutex_unlock(&h->m);
  return 0;
}
int tc_event_pulse(tc_event_t h) {
  if (!h) return 3;
  pthread_mutex_lock(&h->m);
  ++h->generation;
  h->signalled = false;
  if (h->manual)
    pthread_cond_broadcast(&h->c);
  else
    pthread_cond_signal(&h->c);
  pthread_mutex_unlock(&h->m);
  return 0;
}
int tc_event_reset(tc_event_t h) {
  if (!h) return 3;
  pthread_mutex_lock(&h->m);
  h->signalled = false;
  pthread_mutex_unlock(&h->m);
  return 0;
}
int tc_event_wait(tc_event_t h, long milliseconds) {
  if (!h) return 3;
  struct timespec until;
  if (milliseconds > 0) {
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      ++until.tv_sec;
      until.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&h->m);
  unsigned long gen = h->generation;
  int rc = 0;
  while (!h->signalled && h->generation == gen) {
    int w = milliseconds > 0 ? pthread_cond_timedwait(&h->c, &h->m, &until)
                             : pthread_cond_wait(&h->c, &h->m);
    if (w == ETIMEDOUT) {
      rc = 5;
      break;
    }
    rc = w == 0 ? 0 : 2;
  }
  if (rc == 2 && (h->signalled || h->generation != gen)) rc = 0;
  pthread_mutex_unlock(&h->m);
  return rc;
}

// ---- threads ----

namespace {
pthread_mutex_t gLibLock = PTHREAD_MUTEX_INITIALIZER;
bool gLibDone = false;
int gLibResult = 0;

void* startUp(void* p) {
  tc_thread_rec* r = static_cast<tc_thread_rec*>(p);
  __atomic_store_n(&r->state, 1, __ATOMIC_SEQ_CST);
  r->self = pthread_self();
  tc_event_set(r->started);
  r->result = r->routine(r->arg);
  __atomic_store_n(&r->state, 2, __ATOMIC_SEQ_CST);
  tc_event_set(r->ended);
  return nullptr;
}
}  // namespace

int my_thread_library_initial() {
  pthread_mutex_lock(&gLibLock);
  if (!gLibDone) {
    gLibResult = thread_id_initial() == 0 ? 0 : -1;
    gLibDone = true;
  }
  int rc = gLibResult;
  pthread_mutex_unlock(&gLibLock);
  return rc;
}
int my_thread_library_destroy() { return thread_id_destroy() == 0 ? 0 : -1; }
int tc_thread_library_initial() { return my_thread_library_initial() == 0 ? 0 : 2; }
int tc_thread_library_destroy() { return my_thread_library_destroy() == 0 ? 0 : 2; }
int thread_id_initial() { return 0; }
int thread_id_destroy() { return 0; }
int thread_id_set() { return 0; }
int thread_id_unset() { return 0; }
pthread_t thread_id_get() { return pthread_self(); }

int tc_thread_create(tc_thread_t* h, const long attributes[4], tc_thread_routine routine, void* arg) {
  if (!h || !routine) return 3;
  tc_thread_rec* r = new (std::nothrow) tc_thread_rec();
  if (!r) return 4;
  for (int i = 0; i < 4; ++i) r->attr[i] = attributes ? attributes[i] : 0;
  r->routine = routine;
  r->arg = arg;
  r->state = 0;
  if (my_thread_create(r) != 0) {
    delete r;
    return 2;
  }
  *h = r;
  return 0;
}

int my_thread_create(tc_thread_t r) {
  if (!r || !r->routine) return 3;
  if (my_thread_library_initial() != 0) return 9;
  if (tc_event_initial(&r->started, true, false) != 0) return 9;
  if (tc_event_initial(&r->ended, true, false) != 0) {
    tc_event_destroy(&r->started);
    return 9;
  }
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_JOINABLE);
  if (r->attr[0] > 0) pthread_attr_setstacksize(&a, static_cast<size_t>(r->attr[0]));
  int c = pthread_create(&r->sys, &a, startUp, r);
  pthread_attr_destroy(&a);
  if (c != 0) {
    tc_event_destroy(&r->started);
    tc_event_destroy(&r->ended);
    return 8;
  }
  // The started event is manual-reset: a set before the wait still counts.
  pthread_mutex_lock(&r->started->m);
  while (!r->started->signalled) pthread_cond_wait(&r->started->c, &r->started->m);
  pthread_mutex_unlock(&r->started->m);
  tc_event_destroy(&r->started);
  return 0;
}

int my_thread_join(tc_thread_t r, long milliseconds) {
  if (milliseconds > 0) {
    pthread_mutex_lock(&r->ended->m);
    bool done = r->ended->signalled;
    pthread_mutex_unlock(&r->ended->m);
    if (!done) {
      int w = tc_event_wait(r->ended, milliseconds);
      pthread_mutex_lock(&r->ended->m);
      done = r->ended->signalled;
      pthread_mutex_unlock(&r->ended->m);
      if (!done) return w == 5 ? 5 : 11;
    }
  }
  if (pthread_join(r->sys, nullptr) != 0) return 2;
  tc_event_destroy(&r->ended);
  return 0;
}

int tc_thread_join(tc_thread_t* h, long milliseconds, void** result) {
  if (!h) return 3;
  if (!*h) return 1;
  int rc = my_thread_join(*h, milliseconds);
  if (rc != 0) return rc;
  if (result) *result = (*h)->result;
  delete *h;
  *h = nullptr;
  return 0;
}

int tc_thread_state(tc_thread_t r) {
  if (!r) return 3;
  switch (__atomic_load_n(&r->state, __ATOMIC_SEQ_CST)) {
    case 0: return 1;
    case 1: return 7;
    case 2: return 0;
    default: return 2;
  }
}
int tc_thread_terminate() { return 0; }
int tc_thread_getprio() { return 2; }
int tc_thread_setprio() { return 2; }
int tc_thread_msleep(long milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = (milliseconds % 1000) * 1000000L;
  return nanosleep(&ts, nullptr) == 0 ? 0 : 2;
}
pthread_t tc_thread_id(tc_thread_t r) { return r ? r->self : pthread_self(); }
pid_t tc_thread_owner_pid() { return getpid(); }
pid_t my_thread_owner_pid() { return getpid(); }
pthread_t my_thread_id() { return pthread_self(); }

// ---- thread-local values ----

int tc_tls_create(tc_tls_t* h) {
  if (!h) return 3;
  tc_tls_rec* r = new (std::nothrow) tc_tls_rec;
  if (!r) return 4;
  if (pthread_key_create(&r->key, nullptr) != 0) {
    delete r;
    return 2;
  }
  *h = r;
  return 0;
}
int tc_tls_delete(tc_tls_t* h) {
  if (!h) return 3;
  if (!*h) return 1;
  delete *h;
  *h = nullptr;
  return 0;
}
int tc_tls_setvalue(tc_tls_t h, void* value) {
  if (!h) return 3;
  return pthread_setspecific(h->key, value) == 0 ? 0 : 2;
}
int tc_tls_getvalue(tc_tls_t h, void** value) {
  if (!h || !value) return 3;
  *value = pthread_getspecific(h->key);
  return 0;
}

// ---- classes ----

namespace OS {

CCriticalSection::CCriticalSection() { ok_ = tc_cs_initial(&h_) == 0; }
CCriticalSection::~CCriticalSection() {
  if (ok_) tc_cs_destroy(&h_);
}
int CCriticalSection::Enter() { return ok_ ? tc_cs_enter(h_) : 1; }
int CCriticalSection::Leave() { return ok_ ? tc_cs_leave(h_) : 1; }

CRWLock::CRWLock(int type) { ok_ = tc_rwlock_initial(&h_, type) == 0; }
CRWLock::~CRWLock() {
  if (ok_) tc_rwlock_destroy(&h_);
}
int CRWLock::StartReading() { return ok_ ? tc_rwlock_rdlock(h_) : 1; }
int CRWLock::TryReading() { return ok_ ? tc_rwlock_tryrdlock(h_) : 1; }
int CRWLock::EndReading() { return ok_ ? tc_rwlock_unrdlock(h_) : 1; }
int CRWLock::StartWriting() { return ok_ ? tc_rwlock_wrlock(h_) : 1; }
int CRWLock::TryWriting() { return ok_ ? tc_rwlock_trywrlock(h_) : 1; }
int CRWLock::EndWriting() { return ok_ ? tc_rwlock_unwrlock(h_) : 1; }

CSemaphore::CSemaphore(unsigned initial, unsigned maximum, const char* name) {
  ok_ = tc_sem_initial(&h_, initial, maximum, name) == 0;
}
CSemaphore::~CSemaphore() {
  if (ok_) tc_sem_destroy(&h_);
}
int CSemaphore::Post() { return ok_ ? tc_sem_post(h_) : 1; }
int CSemaphore::Wait() { return ok_ ? tc_sem_wait(h_) : 1; }
int CSemaphore::TryWait() { return ok_ ? tc_sem_trywait(h_) : 1; }

CThread::~CThread() {
  if (created_) WaitForThreadExit(0, nullptr);
}

void* CThread::StartRoutine(void* self) {
  intptr_t rc = static_cast<CThread*>(self)->Run();
  return reinterpret_cast<void*>(rc);
}

int CThread::CreateThread(int priority, int, long stackSize, long reserved) {
  if (created_) return 7;
  switch (priority) {
    case 1: case 2: case 3: case 5: case 6: case 7: break;
    default: priority = 0;
  }
  const long attr[4] = {stackSize, 0, priority, reserved};
  int rc = tc_thread_create(&h_, attr, &CThread::StartRoutine, this);
  created_ = rc == 0;
  return rc;
}

int CThread::WaitForThreadExit(long milliseconds, int* result) {
  if (!created_) return 1;
  void* r = nullptr;
  int rc = tc_thread_join(&h_, milliseconds, &r);
  if (rc == 0) {
    created_ = false;
    if (result) *result = static_cast<int>(reinterpret_cast<intptr_t>(r));
  }
  return rc;
}

int CThread::QueryState() { return created_ ? tc_thread_state(h_) : 1; }

CTLS::CTLS() { ok_ = tc_tls_create(&h_) == 0; }
CTLS::~CTLS() {
  if (ok_) tc_tls_delete(&h_);
}
int CTLS::Set(void* value) { return ok_ ? tc_tls_setvalue(h_, value) : 1; }
int CTLS::Get(void** value) { return ok_ ? tc_tls_getvalue(h_, value) : 1; }

}  // namespace OS
