/*
 * Builds a read-write lock from a mutex and two condition variables, and wraps it and a plain
 * mutex in heap handles and then in classes. The my_rwlock functions return errno values, the tc
 * functions reduce these to small status codes, and the classes add ok_, which is false if
 * creation failed. In the lock, holders is the number of readers, 0 when free and -1 for a writer;
 * once set up, it and the other counters change only under the mutex. Readers and writers take
 * turns under contention, so neither side is shut out by a steady stream of the other.
 */
#include "vx_lock.h"

#include <cerrno>
#include <mutex>
#include <new>

static const unsigned RW_VALID = 0x52574c4bu;
// Once this many reads have been granted since the counter was last reset, a waiting writer holds
// back new readers.
static const int MAX_READER_GRANTS = 10;

int my_rwlock_init(my_rwlock_t* rw)
{
    if (!rw)
        return EINVAL;
    int rc = pthread_mutex_init(&rw->mutex, nullptr);
    if (rc)
        return rc;
    if ((rc = pthread_cond_init(&rw->readers_cond, nullptr)) != 0) {
        // Each failure undoes what was set up before it, so nothing is left to destroy.
        pthread_mutex_destroy(&rw->mutex);
        return rc;
    }
    if ((rc = pthread_cond_init(&rw->writers_cond, nullptr)) != 0) {
        pthread_cond_destroy(&rw->readers_cond);
        pthread_mutex_destroy(&rw->mutex);
        return rc;
    }
    rw->waiting_readers = rw->waiting_writers = rw->holders = rw->reader_grants = 0;
    // Set last, so only a fully built lock passes the checks in the other functions.
    rw->valid = RW_VALID;
    return 0;
}

// Refuses with EBUSY while the lock is held or waited for.
int my_rwlock_destroy(my_rwlock_t* rw)
{
    if (!rw || rw->valid != RW_VALID)
        return EINVAL;
    int rc = pthread_mutex_lock(&rw->mutex);
    if (rc)
        return rc;
    if (rw->holders != 0 || rw->waiting_readers > 0 || rw->waiting_writers > 0) {
        pthread_mutex_unlock(&rw->mutex);
        return EBUSY;
    }
    // Cleared under the mutex; later calls that still find the record get EINVAL.
    rw->valid = 0;
    pthread_mutex_unlock(&rw->mutex);
    pthread_mutex_destroy(&rw->mutex);
    pthread_cond_destroy(&rw->readers_cond);
    pthread_cond_destroy(&rw->writers_cond);
    return 0;
}

int my_rwlock_rdlock(my_rwlock_t* rw)
{
    if (!rw || rw->valid != RW_VALID)
        return EINVAL;
    int rc = pthread_mutex_lock(&rw->mutex);
    if (rc)
        return rc;
    // A reader enters at once unless a writer holds the lock, or one waits and the grants are used
    // up. With a writer waiting and reader_grants at 10, the next reader has to queue.
    bool at_once = rw->holders >= 0 && (rw->waiting_writers == 0 || rw->reader_grants < MAX_READER_GRANTS);
    if (!at_once) {
        rw->waiting_readers++;
        // Waits before testing, because a reader held back by the grant limit may find holders at
        // 0 or more already. After waking, only an active writer keeps it waiting; the limit is
        // not applied again.
        do {
            rc = pthread_cond_wait(&rw->readers_cond, &rw->mutex);
        } while (rc == 0 && rw->holders < 0);
        rw->waiting_readers--;
        if (rc) {
            pthread_mutex_unlock(&rw->mutex);
            return rc;
        }
    }
    rw->holders++;
    rw->reader_grants++;
    pthread_mutex_unlock(&rw->mutex);
    return 0;
}

// Applies the same entry rule as my_rwlock_rdlock but returns EBUSY instead of waiting, and does
// not add to reader_grants.
int my_rwlock_tryrdlock(my_rwlock_t* rw)
{
    if (!rw || rw->valid != RW_VALID)
        return EINVAL;
    int rc = pthread_mutex_lock(&rw->mutex);
    if (rc)
        return rc;
    if (rw->holders < 0 || (rw->waiting_writers > 0 && rw->reader_grants >= MAX_READER_GRANTS))
        rc = EBUSY;
    else
        rw->holders++;
    pthread_mutex_unlock(&rw->mutex);
    return rc;
}

int my_rwlock_wrlock(my_rwlock_t* rw)
{
    if (!rw || rw->valid != RW_VALID)
        return EINVAL;
    int rc = pthread_mutex_lock(&rw->mutex);
    if (rc)
        return rc;
    // Announced before waiting, so that new readers see the writer and the last holder knows to
    // signal it.
    rw->waiting_writers++;
    // Tested again after each wakeup: wakeups can be spurious, and another thread may have taken
    // the lock first.
    while (rw->holders != 0) {
        rc = pthread_cond_wait(&rw->writers_cond, &rw->mutex);
        if (rc)
            break;
    }
    rw->waiting_writers--;
    if (rc == 0) {
        // Gives the readers a fresh allowance after this writer.
        rw->reader_grants = 0;
        rw->holders = -1;
    }
    pthread_mutex_unlock(&rw->mutex);
    return rc;
}

int my_rwlock_trywrlock(my_rwlock_t* rw)
{
    if (!rw || rw->valid != RW_VALID)
        return EINVAL;
    int rc = pthread_mutex_lock(&rw->mutex);
    if (rc)
        return rc;
    if (rw->holders != 0)
        rc = EBUSY;
    else
        rw->holders = -1;
    pthread_mutex_unlock(&rw->mutex);
    return rc;
}

// Serves both kinds of holder; the sign of holders tells which one is leaving. Only the last
// reader wakes others, and it prefers a writer, while a leaving writer prefers readers. That
// preference makes the two sides alternate. One writer is signalled because only one can enter,
// but all readers are woken together.
int my_rwlock_unlock(my_rwlock_t* rw)
{
    if (!rw || rw->valid != RW_VALID)
        return EINVAL;
    int rc = pthread_mutex_lock(&rw->mutex);
    if (rc)
        return rc;
    if (rw->holders > 0) {
        if (--rw->holders == 0) {
            if (rw->waiting_writers > 0)
                rc = pthread_cond_signal(&rw->writers_cond);
            else if (rw->waiting_readers > 0)
                rc = pthread_cond_broadcast(&rw->readers_cond);
        }
    } else if (rw->holders == -1) {
        rw->holders = 0;
        if (rw->waiting_readers > 0)
            rc = pthread_cond_broadcast(&rw->readers_cond);
        else if (rw->waiting_writers > 0)
            rc = pthread_cond_signal(&rw->writers_cond);
    } else {
        // Nobody holds the lock.
        rc = EDEADLK;
    }
    pthread_mutex_unlock(&rw->mutex);
    return rc;
}

// Returns 0 on success, 3 for a null argument, 4 for lack of memory and 2 if pthread refuses. The
// handle is written only on success, and tc_cs_destroy frees it.
unsigned tc_cs_initial(pthread_mutex_t** handle)
{
    if (!handle)
        return 3;
    pthread_mutex_t* m = new (std::nothrow) pthread_mutex_t;
    if (!m)
        return 4;
    if (pthread_mutex_init(m, nullptr) != 0) {
        delete m;
        return 2;
    }
    *handle = m;
    return 0;
}

unsigned tc_cs_destroy(pthread_mutex_t** handle)
{
    if (!handle)
        return 3;
    if (!*handle)
        return 1;
    int rc = pthread_mutex_destroy(*handle);
    delete *handle;
    *handle = nullptr;
    return rc ? 2 : 0;
}

unsigned tc_cs_enter(pthread_mutex_t* handle)
{
    if (!handle)
        return 1;
    return pthread_mutex_lock(handle) ? 2 : 0;
}

unsigned tc_cs_leave(pthread_mutex_t* handle)
{
    if (!handle)
        return 1;
    return pthread_mutex_unlock(handle) ? 2 : 0;
}

unsigned tc_rwlock_initial(my_rwlock_t** handle)
{
    if (!handle)
        return 3;
    my_rwlock_t* rw = new (std::nothrow) my_rwlock_t;
    if (!rw)
        return 4;
    if (my_rwlock_init(rw) != 0) {
        delete rw;
        return 2;
    }
    *handle = rw;
    return 0;
}

unsigned tc_rwlock_destroy(my_rwlock_t** handle)
{
    if (!handle || !*handle)
        return 3;
    int rc = my_rwlock_destroy(*handle);
    delete *handle;
    *handle = nullptr;
    return rc ? 2 : 0;
}

// Reduces any errno value to 2, so a try call that finds the lock busy gives the same code as a
// real failure.
static unsigned status_of(my_rwlock_t* h, int (*op)(my_rwlock_t*))
{
    if (!h)
        return 3;
    return op(h) ? 2 : 0;
}

unsigned tc_rwlock_rdlock(my_rwlock_t* h) { return status_of(h, my_rwlock_rdlock); }
unsigned tc_rwlock_tryrdlock(my_rwlock_t* h) { return status_of(h, my_rwlock_tryrdlock); }
unsigned tc_rwlock_unrdlock(my_rwlock_t* h) { return status_of(h, my_rwlock_unlock); }
unsigned tc_rwlock_wrlock(my_rwlock_t* h) { return status_of(h, my_rwlock_wrlock); }
unsigned tc_rwlock_trywrlock(my_rwlock_t* h) { return status_of(h, my_rwlock_trywrlock); }
unsigned tc_rwlock_unwrlock(my_rwlock_t* h) { return status_of(h, my_rwlock_unlock); }

// If creation fails, ok_ stays false and Enter and Leave return 1 without locking, so callers that
// need exclusion must check the result.
vx_LOG_CCriticalSection::vx_LOG_CCriticalSection() : ok_(false), mutex_(nullptr)
{
    ok_ = tc_cs_initial(&mutex_) == 0;
}

vx_LOG_CCriticalSection::~vx_LOG_CCriticalSection()
{
    if (ok_)
        tc_cs_destroy(&mutex_);
}

unsigned vx_LOG_CCriticalSection::Enter() { return ok_ ? tc_cs_enter(mutex_) : 1; }
unsigned vx_LOG_CCriticalSection::Leave() { return ok_ ? tc_cs_leave(mutex_) : 1; }

// The argument is ignored.
vx_LOG_CRWLock::vx_LOG_CRWLock(void*) : ok_(false), record_(nullptr)
{
    ok_ = tc_rwlock_initial(&record_) == 0;
}

vx_LOG_CRWLock::~vx_LOG_CRWLock()
{
    if (ok_)
        tc_rwlock_destroy(&record_);
}

unsigned vx_LOG_CRWLock::StartReading() { return ok_ ? tc_rwlock_rdlock(record_) : 1; }
unsigned vx_LOG_CRWLock::TryReading() { return ok_ ? tc_rwlock_tryrdlock(record_) : 1; }
unsigned vx_LOG_CRWLock::EndReading() { return ok_ ? tc_rwlock_unrdlock(record_) : 1; }
unsigned vx_LOG_CRWLock::StartWriting() { return ok_ ? tc_rwlock_wrlock(record_) : 1; }
unsigned vx_LOG_CRWLock::TryWriting() { return ok_ ? tc_rwlock_trywrlock(record_) : 1; }
unsigned vx_LOG_CRWLock::EndWriting() { return ok_ ? tc_rwlock_unwrlock(record_) : 1; }

// The first call creates the region; initialisation of a function's static runs once even when
// threads arrive together.
vx_LOG_CCriticalSection& _get_global_critical_region()
{
    // Never destroyed: exit handlers of other libraries may still log.
    static vx_LOG_CCriticalSection* region = new vx_LOG_CCriticalSection;
    return *region;
}
