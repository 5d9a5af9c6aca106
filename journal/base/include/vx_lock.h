// In-process locks: critical section, reader-writer lock with a bounded
// preference for writers, their scope guards and the process-wide global lock.
// Results: 0 done, 1 not usable, 2 platform failure or busy, 3 bad argument,
// 4 out of memory.
#ifndef VX_LOCK_H
#define VX_LOCK_H

#include <pthread.h>

// Builds locks in layers: a reader-writer record made of one mutex and two conditions, functions
// that take handles and return status codes, and classes whose guards lock on construction and
// unlock on destruction. Separate conditions let waiting readers and waiting writers be woken
// apart. The guards test Ok() before they lock or unlock, so on an unusable lock the guarded scope
// runs without exclusion.
struct my_rwlock_t {
    pthread_mutex_t mutex;
    pthread_cond_t readers_cond;
    pthread_cond_t writers_cond;
    unsigned valid;
    int waiting_readers;
    int waiting_writers;
    int holders;
    int reader_grants;
};

int my_rwlock_init(my_rwlock_t* rw);
int my_rwlock_destroy(my_rwlock_t* rw);
int my_rwlock_rdlock(my_rwlock_t* rw);
int my_rwlock_tryrdlock(my_rwlock_t* rw);
int my_rwlock_wrlock(my_rwlock_t* rw);
int my_rwlock_trywrlock(my_rwlock_t* rw);
// Takes no mode, unlike the two tc_ unlock calls: whether a reader or a writer is leaving has to
// come from the record.
int my_rwlock_unlock(my_rwlock_t* rw);

// The double pointer lets the call set the caller's handle; calls that only use the lock take the
// plain pointer.
unsigned tc_cs_initial(pthread_mutex_t** handle);
unsigned tc_cs_destroy(pthread_mutex_t** handle);
unsigned tc_cs_enter(pthread_mutex_t* handle);
unsigned tc_cs_leave(pthread_mutex_t* handle);

unsigned tc_rwlock_initial(my_rwlock_t** handle);
unsigned tc_rwlock_destroy(my_rwlock_t** handle);
unsigned tc_rwlock_rdlock(my_rwlock_t* handle);
// Status 2 stands for a busy lock as well as a platform failure, so the code alone does not tell
// them apart.
unsigned tc_rwlock_tryrdlock(my_rwlock_t* handle);
unsigned tc_rwlock_unrdlock(my_rwlock_t* handle);
unsigned tc_rwlock_wrlock(my_rwlock_t* handle);
unsigned tc_rwlock_trywrlock(my_rwlock_t* handle);
unsigned tc_rwlock_unwrlock(my_rwlock_t* handle);

class vx_LOG_CCriticalSection {
public:
    vx_LOG_CCriticalSection();
    ~vx_LOG_CCriticalSection();
    vx_LOG_CCriticalSection(const vx_LOG_CCriticalSection&) = delete;
    vx_LOG_CCriticalSection& operator=(const vx_LOG_CCriticalSection&) = delete;
    unsigned Enter();
    unsigned Leave();
    bool Ok() const { return ok_; }

private:
    bool ok_;
    pthread_mutex_t* mutex_;
};

class vx_LOG_CRWLock {
public:
    explicit vx_LOG_CRWLock(void* attributes = nullptr);
    ~vx_LOG_CRWLock();
    vx_LOG_CRWLock(const vx_LOG_CRWLock&) = delete;
    vx_LOG_CRWLock& operator=(const vx_LOG_CRWLock&) = delete;
    unsigned StartReading();
    unsigned TryReading();
    unsigned EndReading();
    unsigned StartWriting();
    unsigned TryWriting();
    unsigned EndWriting();
    bool Ok() const { return ok_; }

private:
    bool ok_;
    my_rwlock_t* record_;
};

class vx_LOG_CCriticalSectionSentry {
public:
    explicit vx_LOG_CCriticalSectionSentry(vx_LOG_CCriticalSection& cs) : cs_(cs) { if (cs_.Ok()) cs_.Enter(); }
    ~vx_LOG_CCriticalSectionSentry() { if (cs_.Ok()) cs_.Leave(); }
    vx_LOG_CCriticalSectionSentry(const vx_LOG_CCriticalSectionSentry&) = delete;
    vx_LOG_CCriticalSectionSentry& operator=(const vx_LOG_CCriticalSectionSentry&) = delete;

private:
    // Held by reference, so the lock must outlive the guard.
    vx_LOG_CCriticalSection& cs_;
};

class vx_LOG_CReaderSentry {
public:
    explicit vx_LOG_CReaderSentry(vx_LOG_CRWLock& l) : l_(l) { if (l_.Ok()) l_.StartReading(); }
    ~vx_LOG_CReaderSentry() { if (l_.Ok()) l_.EndReading(); }
    vx_LOG_CReaderSentry(const vx_LOG_CReaderSentry&) = delete;
    vx_LOG_CReaderSentry& operator=(const vx_LOG_CReaderSentry&) = delete;

private:
    vx_LOG_CRWLock& l_;
};

class vx_LOG_CWriterSentry {
public:
    // A thread must end its own reader guard on the same lock first: writing waits for the readers
    // to leave, itself included.
    explicit vx_LOG_CWriterSentry(vx_LOG_CRWLock& l) : l_(l) { if (l_.Ok()) l_.StartWriting(); }
    ~vx_LOG_CWriterSentry() { if (l_.Ok()) l_.EndWriting(); }
    vx_LOG_CWriterSentry(const vx_LOG_CWriterSentry&) = delete;
    vx_LOG_CWriterSentry& operator=(const vx_LOG_CWriterSentry&) = delete;

private:
    vx_LOG_CRWLock& l_;
};

// Every call must give the same region, or two holders of the global lock would not exclude each
// other.
vx_LOG_CCriticalSection& _get_global_critical_region();

class vx_THREAD_global_lock : public vx_LOG_CCriticalSectionSentry {
public:
    // Give the guard a name: an unnamed temporary is destroyed at the end of its statement and
    // unlocks there.
    vx_THREAD_global_lock() : vx_LOG_CCriticalSectionSentry(_get_global_critical_region()) {}
};

#endif
