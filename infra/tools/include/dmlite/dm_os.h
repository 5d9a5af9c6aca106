// Thread, lock, semaphore and event layer of the DM server: a function layer
// (tc_) over pthreads and small classes in namespace OS.
// Results: 0 ok, 1 not set up, 2 system call failed, 3 illegal parameter,
// 4 out of memory, 5 time-out, 7 thread running, 8 thread not created,
// 9 thread set-up failed, 11 waiting for a thread failed, 12 semaphore full.
#pragma once
#include <pthread.h>
#include <sys/types.h>

struct tc_cs_rec;
struct tc_rw_rec;
struct tc_sem_rec;
struct tc_event_rec;
struct tc_thread_rec;
struct tc_tls_rec;
typedef tc_cs_rec* tc_cs_t;
typedef tc_rw_rec* tc_rwlock_t;
typedef tc_sem_rec* tc_sem_t;
typedef tc_event_rec* tc_event_t;
typedef tc_thread_rec* tc_thread_t;
typedef tc_tls_rec* tc_tls_t;
typedef void* (*tc_thread_routine)(void*);

int tc_cs_initial(tc_cs_t* h);
int tc_cs_destroy(tc_cs_t* h);
int tc_cs_enter(tc_cs_t h);
int tc_cs_leave(tc_cs_t h);

int tc_rwlock_initial(tc_rwlock_t* h, int type);
int tc_rwlock_destroy(tc_rwlock_t* h);
int tc_rwlock_rdlock(tc_rwlock_t h);
int tc_rwlock_tryrdlock(tc_rwlock_t h);
int tc_rwlock_unrdlock(tc_rwlock_t h);
int tc_rwlock_wrlock(tc_rwlock_t h);
int tc_rwlock_trywrlock(tc_rwlock_t h);
int tc_rwlock_unwrlock(tc_rwlock_t h);

int tc_sem_initial(tc_sem_t* h, unsigned initial, unsigned maximum, const char* name);
int tc_sem_destroy(tc_sem_t* h);
int tc_sem_post(tc_sem_t h);
int tc_sem_wait(tc_sem_t h);
int tc_sem_trywait(tc_sem_t h);

int tc_event_initial(tc_event_t* h, bool manualReset, bool initialState);
int tc_event_destroy(tc_event_t* h);
int tc_event_set(tc_event_t h);
int tc_event_pulse(tc_event_t h);
int tc_event_reset(tc_event_t h);
int tc_event_wait(tc_event_t h, long milliseconds);

int tc_thread_library_initial();
int tc_thread_library_destroy();
int my_thread_library_initial();
int my_thread_library_destroy();
int thread_id_initial();
int thread_id_destroy();
int thread_id_set();
int thread_id_unset();
pthread_t thread_id_get();

// attributes: {stack size in bytes (0 default), creation mode, priority, reserved}
int tc_thread_create(tc_thread_t* h, const long attributes[4], tc_thread_routine routine, void* arg);
int my_thread_create(tc_thread_t rec);
int tc_thread_join(tc_thread_t* h, long milliseconds, void** result);
int my_thread_join(tc_thread_t rec, long milliseconds);
int tc_thread_state(tc_thread_t rec);
int tc_thread_terminate();
int tc_thread_getprio();
int tc_thread_setprio();
int tc_thread_msleep(long milliseconds);
pthread_t tc_thread_id(tc_thread_t rec);
pid_t tc_thread_owner_pid();
pid_t my_thread_owner_pid();
pthread_t my_thread_id();

int tc_tls_create(tc_tls_t* h);
int tc_tls_delete(tc_tls_t* h);
int tc_tls_setvalue(tc_tls_t h, void* value);
int tc_tls_getvalue(tc_tls_t h, void** value);

namespace OS {

class CCriticalSection {
 public:
  CCriticalSection();
  ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  int Enter();
  int Leave();
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
  tc_cs_t h_ = nullptr;
};

class CCriticalSectionSentry {
 public:
  explicit CCriticalSectionSentry(CCriticalSection& cs) : cs_(cs) {
    if (cs_.Ok()) cs_.Enter();
  }
  ~CCriticalSectionSentry() {
    if (cs_.Ok()) cs_.Leave();
  }
  CCriticalSectionSentry(const CCriticalSectionSentry&) = delete;
  CCriticalSectionSentry& operator=(const CCriticalSectionSentry&) = delete;

 private:
  CCriticalSection& cs_;
};

class CRWLock {
 public:
  explicit CRWLock(int type = 0);
  ~CRWLock();
  CRWLock(const CRWLock&) = delete;
  CRWLock& operator=(const CRWLock&) = delete;
  int StartReading();
  int TryReading();
  int EndReading();
  int StartWriting();
  int TryWriting();
  int EndWriting();
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
  tc_rwlock_t h_ = nullptr;
};

class CReaderSentry {
 public:
  explicit CReaderSentry(CRWLock& l) : l_(l) { l_.StartReading(); }
  ~CReaderSentry() { l_.EndReading(); }
  CReaderSentry(const CReaderSentry&) = delete;
  CReaderSentry& operator=(const CReaderSentry&) = delete;

 private:
  CRWLock& l_;
};

class CWriterSentry {
 public:
  explicit CWriterSentry(CRWLock& l) : l_(l) { l_.StartWriting(); }
  ~CWriterSentry() { l_.EndWriting(); }
  CWriterSentry(const CWriterSentry&) = delete;
  CWriterSentry& operator=(const CWriterSentry&) = delete;

 private:
  CRWLock& l_;
};

class CSemaphore {
 public:
  CSemaphore(unsigned initial, unsigned maximum, const char* name = nullptr);
  ~CSemaphore();
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;
  int Post();
  int Wait();
  int TryWait();
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
  tc_sem_t h_ = nullptr;
};

class CSemaphoreSentry {
 public:
  explicit CSemaphoreSentry(CSemaphore& s) : s_(s) { s_.Wait(); }
  ~CSemaphoreSentry() { s_.Post(); }
  CSemaphoreSentry(const CSemaphoreSentry&) = delete;
  CSemaphoreSentry& operator=(const CSemaphoreSentry&) = delete;

 private:
  CSemaphore& s_;
};

class CThread {
 public:
  CThread() = default;
  // Waits for a thread that is still running; never destroy from the thread itself.
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
  virtual int Run() = 0;

  int CreateThread(int priority = 0, int creationMode = 0, long stackSize = 0, long reserved = 0);
  int WaitForThreadExit(long milliseconds, int* result);
  int Terminate() { return 0; }
  int GetPriority() { return 2; }
  int SetPriority(int) { return 2; }
  int QueryState();
  static pthread_t GetThreadId() { return my_thread_id(); }
  static pthread_t GetThreadId(CThread& t) { return tc_thread_id(t.h_); }
  static pid_t GetOwnerPid() { return my_thread_owner_pid(); }
  static void Sleep(long milliseconds) { tc_thread_msleep(milliseconds); }
  static int LibraryInitial() { return tc_thread_library_initial(); }
  static int LibraryDestroy() { return tc_thread_library_destroy(); }
  bool Ok() const { return created_; }

 protected:
  // Derived destructors call this first so that Run never outlives its object.
  void JoinBeforeDestroy() {
    if (created_) WaitForThreadExit(0, nullptr);
  }

 private:
  static void* StartRoutine(void* self);
  bool created_ = false;
  tc_thread_t h_ = nullptr;
};

class CTLS {
 public:
  CTLS();
  ~CTLS();
  CTLS(const CTLS&) = delete;
  CTLS& operator=(const CTLS&) = delete;
  int Set(void* value);
  int Get(void** value);
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
  tc_tls_t h_ = nullptr;
};

}  // namespace OS
