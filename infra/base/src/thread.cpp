// Thread, lock, event and queue primitives. Timeouts are whole seconds; a
// wait of n seconds lasts n seconds from the call (monotonic clock).
#include "nbx/hxl_thread.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

#define FAIL(code) (NBX_recordError(1, (code), 0, __FILE_NAME__, __LINE__), (code))
// Like FAIL, but also records the system error. HXL_getSysErrCode accepts both conventions: an
// error number returned directly, or -1 with the number in errno.
#define FAIL_SYS(code, rc) (NBX_recordError(1, (code), HXL_getSysErrCode(rc), __FILE_NAME__, __LINE__), (code))

std::mutex g_liveMutex;
std::set<pthread_t>* g_live = new std::set<pthread_t>;  // never freed: detached threads may outlive main

// Lives on the heap because HXL_thread_create may return before the new thread has read it.
struct StartArgs {
  HXL_thread_func func;
  void* arg;
};

struct LiveGuard {
  ~LiveGuard() {
    std::lock_guard<std::mutex> lk(g_liveMutex);
    g_live->erase(pthread_self());
  }
};

void* threadMain(void* p) {
  // The copy lets the block be freed before func runs, so it does not leak when func ends the
  // thread with HXL_thread_exit.
  StartArgs a = *static_cast<StartArgs*>(p);
  vx_mp_free(p);
  LiveGuard guard;  // also runs when the thread ends with HXL_thread_exit
  return a.func(a.arg);
}

// SIGALRM ends the process by default; the empty handler prevents that. It applies to the whole
// process and replaces any earlier handler, each time a timed object or event is initialised.
void ignoreAlarm() {
  struct sigaction sa = {};
  sa.sa_handler = sig_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
}

int initCond(pthread_cond_t* c) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  // Must be the same clock as in deadlineIn and passed. By default a condition measures against
  // the real-time clock, and a monotonic deadline would then mean a different moment.
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

long long nowNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The deadline keeps the fraction of the current second: cut to a whole
// second, a wait of 1 s could end at once.
struct timespec deadlineIn(int32_t seconds) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // At 10.7 s a wait of 1 s ends at 11.7 s; with the fraction cut off it would end at 11.0 s,
  // after only 0.3 s.
  ts.tv_sec += time_t(seconds);
  return ts;
}

bool passed(const struct timespec* dl) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds decide only within the same second, and a deadline reached exactly counts as
  // passed.
  return now.tv_sec > dl->tv_sec || (now.tv_sec == dl->tv_sec && now.tv_nsec >= dl->tv_nsec);
}

// Shared by the p and v waits: wait until pred holds or the deadline passes.
template <typename Pred>
int32_t timedWait(HXL_timed_pv* pv, int32_t seconds, pthread_cond_t* cond, Pred pred) {
  if (!pv || seconds > NBX_MAX_WAIT_SECONDS) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (seconds <= 0) return FAIL(NBX_ERR_TIMEOUT);
  // Fixed before the mutex is taken, so time spent waiting for the mutex counts towards the limit.
  struct timespec dl = deadlineIn(seconds);
  int rc = pthread_mutex_lock(&pv->mutex);
  if (rc != 0) return FAIL_SYS(NBX_ERR_MUTEX_LOCK, rc);
  // The condition is tested again after every wake-up, because a broadcast wakes all waiters and
  // another one may have been faster.
  while (!pred()) {
    rc = pthread_cond_timedwait(cond, &pv->mutex, &dl);
    // If the condition came true just as the time ran out, the wait still succeeds: neither error
    // branch applies and the loop ends.
    if (rc == ETIMEDOUT && !pred()) {
      pthread_mutex_unlock(&pv->mutex);
      return FAIL(NBX_ERR_TIMEOUT);
    }
    if (rc != 0 && rc != ETIMEDOUT) {
      pthread_mutex_unlock(&pv->mutex);
      return FAIL_SYS(NBX_ERR_PV_LOCK, rc);
    }
  }
  // On success the mutex stays locked. The caller works on the shared data and must then call one
  // of the matching unlock functions.
  return 0;
}

// Expects the mutex to be held by the caller. Waking after the unlock lets the woken threads take
// the mutex at once. No wake-up is lost, since the counter was changed under the mutex and waiters
// test it there.
int32_t releaseAndWake(HXL_timed_pv* pv, pthread_cond_t* cond) {
  int rc = pthread_mutex_unlock(&pv->mutex);
  if (rc != 0) return FAIL_SYS(NBX_ERR_PV_UNLOCK, rc);
  rc = pthread_cond_broadcast(cond);
  if (rc != 0) return FAIL_SYS(NBX_ERR_PV_UNLOCK, rc);
  return 0;
}

}  // namespace

extern "C" {

void sig_alarm(int) {}

int HXL_getSysErrCode(int callResult) { return callResult == -1 ? errno : callResult; }

// Starts a detached thread, which cannot be joined; HXL_isThreadAlive is the way to ask whether it
// still runs. Once pthread_create succeeds the block a belongs to the new thread, and after a
// failure it is freed here.
int32_t HXL_thread_create(HXL_thread_func func, void* arg, pthread_t* id) {
  if (!func) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  auto* a = static_cast<StartArgs*>(vx_mp_malloc(sizeof(StartArgs)));
  if (!a) return FAIL(NBX_ERR_RES_UNAVAILABLE);
  a->func = func;
  a->arg = arg;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    vx_mp_free(a);
    return FAIL_SYS(NBX_ERR_RES_UNAVAILABLE, rc);
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  {
    // Held across create and insert so that the thread's own removal comes after.
    std::lock_guard<std::mutex> lk(g_liveMutex);
    rc = pthread_create(&t, &attr, threadMain, a);
    if (rc == 0) g_live->insert(t);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    vx_mp_free(a);
    return FAIL_SYS(NBX_ERR_RES_UNAVAILABLE, rc);
  }
  // The thread is already running and may even have ended when the id is stored, so func must not
  // expect to find it there.
  if (id) *id = t;
  return 0;
}

void HXL_thread_exit(void) { pthread_exit(nullptr); }

pthread_t HXL_thread_self(void) { return pthread_self(); }

int HXL_isThreadAlive(pthread_t id) {
  // Also answers for the main thread and others not started by HXL_thread_create, which are not in
  // the set but can ask about themselves.
  if (pthread_equal(id, pthread_self())) return 1;
  std::lock_guard<std::mutex> lk(g_liveMutex);
  return g_live->count(id) ? 1 : 0;
}

// ---- plain mutexes

int32_t HXL_mutex_init(pthread_mutex_t* m) {
  if (!m) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = pthread_mutex_init(m, nullptr);
  return rc ? FAIL_SYS(NBX_ERR_MUTEX_INIT, rc) : 0;
}

int32_t HXL_mutex_lock(pthread_mutex_t* m) {
  if (!m) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = pthread_mutex_lock(m);
  return rc ? FAIL_SYS(NBX_ERR_MUTEX_LOCK, rc) : 0;
}

int32_t HXL_mutex_unlock(pthread_mutex_t* m) {
  if (!m) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = pthread_mutex_unlock(m);
  return rc ? FAIL_SYS(NBX_ERR_MUTEX_UNLOCK, rc) : 0;
}

int32_t HXL_mutex_destroy(pthread_mutex_t* m) {
  if (!m) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = pthread_mutex_destroy(m);
  return rc ? FAIL_SYS(NBX_ERR_MUTEX_DESTROY, rc) : 0;
}

// ---- timed mutex

int32_t HXL_timed_mutex_init(HXL_timed_mutex* m) {
  if (!m) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  ignoreAlarm();
  int rc = pthread_mutex_init(&m->mutex, nullptr);
  if (rc != 0) return FAIL_SYS(NBX_ERR_MUTEX_INIT, rc);
  rc = initCond(&m->cond);
  if (rc != 0) {
    pthread_mutex_destroy(&m->mutex);
    return FAIL_SYS(NBX_ERR_MUTEX_INIT, rc);
  }
  // The flag is 1 while the lock is free and 0 while it is taken. The inner mutex guards only the
  // flag and is not held while a caller owns the lock.
  m->flag = 1;
  return 0;
}

int32_t HXL_timed_mutex_lock(HXL_timed_mutex* m, int32_t seconds) {
  if (!m || seconds > NBX_MAX_WAIT_SECONDS) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (seconds < 1) return FAIL(NBX_ERR_TIMEOUT);
  struct timespec dl = deadlineIn(seconds);
  int rc = pthread_mutex_lock(&m->mutex);
  if (rc != 0) return FAIL_SYS(NBX_ERR_MUTEX_LOCK, rc);
  while (m->flag == 0) {
    rc = pthread_cond_timedwait(&m->cond, &m->mutex, &dl);
    // Any error ends the wait, a timeout included. The flag is then looked at once more, so a lock
    // released at the last moment is still taken.
    if (rc != 0) break;
  }
  if (m->flag == 1) {
    m->flag = 0;
    pthread_mutex_unlock(&m->mutex);
    return 0;
  }
  pthread_mutex_unlock(&m->mutex);
  // Reached only with the flag still 0, so rc holds the error that ended the loop.
  if (rc == ETIMEDOUT) return FAIL(NBX_ERR_TIMEOUT);
  return FAIL_SYS(NBX_ERR_MUTEX_LOCK, rc);
}

// Does not check who took the lock, so another thread may release it. All waiters wake, the first
// to find the flag at 1 sets it to 0, and the others wait on.
int32_t HXL_timed_mutex_unlock(HXL_timed_mutex* m) {
  if (!m) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = pthread_mutex_lock(&m->mutex);
  if (rc != 0) return FAIL_SYS(NBX_ERR_MUTEX_LOCK, rc);
  m->flag = 1;
  rc = pthread_mutex_unlock(&m->mutex);
  if (rc != 0) return FAIL_SYS(NBX_ERR_MUTEX_UNLOCK, rc);
  rc = pthread_cond_broadcast(&m->cond);
  if (rc != 0) return FAIL_SYS(NBX_ERR_MUTEX_UNLOCK, rc);
  return 0;
}

int32_t HXL_timed_mutex_destroy(HXL_timed_mutex* m) {
  if (!m) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  // Both objects are destroyed before either result is examined, so a failure of the first does
  // not keep the second alive.
  int rc = pthread_mutex_destroy(&m->mutex);
  int rc2 = pthread_cond_destroy(&m->cond);
  m->flag = 1;
  if (rc != 0) return FAIL_SYS(NBX_ERR_MUTEX_DESTROY, rc);
  if (rc2 != 0) return FAIL_SYS(NBX_ERR_MUTEX_DESTROY, rc2);
  return 0;
}

// ---- timed P/V counter

int32_t HXL_timed_pv_init(HXL_timed_pv* pv, int32_t size, int32_t initial) {
  // size is the upper limit of the counter and initial its start. With size 5 and initial 0 a p
  // lock succeeds at once and a v lock waits; with initial 5 it is the other way round.
  if (!pv || size < 1 || initial < 0 || initial > size) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  ignoreAlarm();
  int rc = pthread_mutex_init(&pv->mutex, nullptr);
  if (rc != 0) return FAIL_SYS(NBX_ERR_PV_INIT, rc);
  rc = initCond(&pv->item);
  if (rc != 0) {
    pthread_mutex_destroy(&pv->mutex);
    return FAIL_SYS(NBX_ERR_PV_INIT, rc);
  }
  rc = initCond(&pv->room);
  // Undoes the earlier steps in reverse, so a failed init leaves nothing that would need
  // HXL_timed_pv_destroy.
  if (rc != 0) {
    pthread_cond_destroy(&pv->item);
    pthread_mutex_destroy(&pv->mutex);
    return FAIL_SYS(NBX_ERR_PV_INIT, rc);
  }
  pv->size = size;
  pv->cur_size = initial;
  return 0;
}

int32_t HXL_timed_pv_p_lock(HXL_timed_pv* pv, int32_t seconds) {
  // Waits until the counter is below size and returns with the mutex held. The null test is needed
  // here because the address of room is formed before timedWait can check pv.
  return timedWait(pv, seconds, pv ? &pv->room : nullptr, [pv] { return pv->cur_size < pv->size; });
}

int32_t HXL_timed_pv_p_unlock(HXL_timed_pv* pv) {
  if (!pv) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  // The p lock left cur_size below size and the mutex has been held since, so a properly paired
  // call cannot get here with a full counter.
  if (pv->cur_size >= pv->size) std::abort();  // unpaired unlock: a programming error
  pv->cur_size++;
  return releaseAndWake(pv, &pv->item);
}

// Ends a p lock without adding anything. The counter is unchanged, so other threads waiting for
// room are woken to try in its place.
int32_t HXL_timed_pv_p2_unlock(HXL_timed_pv* pv) {
  if (!pv) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  return releaseAndWake(pv, &pv->room);
}

int32_t HXL_timed_pv_v_lock(HXL_timed_pv* pv, int32_t seconds) {
  return timedWait(pv, seconds, pv ? &pv->item : nullptr, [pv] { return pv->cur_size > 0; });
}

int32_t HXL_timed_pv_v_unlock(HXL_timed_pv* pv) {
  if (!pv) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (pv->cur_size <= 0) std::abort();  // unpaired unlock: a programming error
  // Counts down under the mutex that HXL_timed_pv_v_lock left locked, and then wakes the threads
  // waiting for room.
  pv->cur_size--;
  return releaseAndWake(pv, &pv->room);
}

// Gives up a v lock without taking an item; the item is still counted, so other waiting takers are
// woken.
int32_t HXL_timed_pv_v2_unlock(HXL_timed_pv* pv) {
  if (!pv) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  return releaseAndWake(pv, &pv->item);
}

int32_t HXL_timed_pv_destroy(HXL_timed_pv* pv) {
  if (!pv) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = pthread_mutex_destroy(&pv->mutex);
  int rc2 = pthread_cond_destroy(&pv->item);
  int rc3 = pthread_cond_destroy(&pv->room);
  pv->size = pv->cur_size = 0;
  if (rc != 0) return FAIL_SYS(NBX_ERR_PV_DESTROY, rc);
  if (rc2 != 0) return FAIL_SYS(NBX_ERR_PV_DESTROY, rc2);
  if (rc3 != 0) return FAIL_SYS(NBX_ERR_PV_DESTROY, rc3);
  return 0;
}

// ---- searching variant

int32_t HXL_timed_pv_r_init(HXL_timed_pv* pv, int32_t size, int32_t initial) {
  return HXL_timed_pv_init(pv, size, initial);
}
int32_t HXL_timed_pv_rp_lock(HXL_timed_pv* pv, int32_t seconds) { return HXL_timed_pv_p_lock(pv, seconds); }
int32_t HXL_timed_pv_rp_unlock(HXL_timed_pv* pv) {
  if (!pv) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  return HXL_timed_pv_p_unlock(pv);
}
int32_t HXL_timed_pv_rp2_unlock(HXL_timed_pv* pv) { return HXL_timed_pv_p2_unlock(pv); }

// Does not wait for the counter to rise: it returns with the mutex held even at 0, so that the
// caller can search. HXL_timed_pv_rv_unlock then counts an item as taken, while the rv2 calls wait
// for a new one.
int32_t HXL_timed_pv_rv_lock(HXL_timed_pv* pv, int32_t seconds) {
  if (!pv || seconds > NBX_MAX_WAIT_SECONDS) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (seconds <= 0) return FAIL(NBX_ERR_TIMEOUT);
  const long long start = nowNanos();
  int rc = pthread_mutex_lock(&pv->mutex);
  if (rc != 0) return FAIL_SYS(NBX_ERR_PV_LOCK, rc);
  // pthread_mutex_lock has no time limit, so the elapsed time is checked afterwards. A lock gained
  // too late is given back and reported as a timeout.
  if (nowNanos() - start < (long long)seconds * 1000000000LL) return 0;
  pthread_mutex_unlock(&pv->mutex);
  return FAIL(NBX_ERR_TIMEOUT);
}

int32_t HXL_timed_pv_rv_unlock(HXL_timed_pv* pv) { return HXL_timed_pv_v_unlock(pv); }

int32_t HXL_timed_pv_rv2_unlock(HXL_timed_pv* pv, int32_t seconds) {
  if (!pv || seconds > NBX_MAX_WAIT_SECONDS) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (pv->cur_size < 0) std::abort();
  if (seconds <= 0) {
    pthread_mutex_unlock(&pv->mutex);
    return FAIL(NBX_ERR_TIMEOUT);
  }
  struct timespec dl = deadlineIn(seconds);
  // Releases the mutex and starts waiting in one step, so an item added after the caller's search
  // cannot slip by unnoticed. A result of 0 only means that the thread woke; the caller must lock
  // and search again.
  int rc = pthread_cond_timedwait(&pv->item, &pv->mutex, &dl);
  pthread_mutex_unlock(&pv->mutex);
  if (rc == 0) return 0;
  if (rc == ETIMEDOUT) return FAIL(NBX_ERR_TIMEOUT);
  return FAIL_SYS(NBX_ERR_PV_UNLOCK, rc);
}

struct timespec HXL_monotonicDeadline(int32_t seconds) {
  // Clamps the seconds to the range 0 to NBX_MAX_WAIT_SECONDS. A negative value gives the current
  // time, which the wait below treats as already passed.
  return deadlineIn(seconds < 0 ? 0 : seconds > NBX_MAX_WAIT_SECONDS ? NBX_MAX_WAIT_SECONDS : seconds);
}

// Takes a fixed deadline so that repeated rounds of search and wait share one limit. With 10 s in
// all, a wake-up after 4 s without a match leaves 6 s for the next round and not another 10.
int32_t HXL_timed_pv_rv2_unlock_until(HXL_timed_pv* pv, const struct timespec* deadline) {
  if (!pv || !deadline) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (pv->cur_size < 0) std::abort();
  // A deadline already behind us still releases the mutex, so the caller no longer holds it after
  // a timeout.
  if (passed(deadline)) {
    pthread_mutex_unlock(&pv->mutex);
    return FAIL(NBX_ERR_TIMEOUT);
  }
  int rc = pthread_cond_timedwait(&pv->item, &pv->mutex, deadline);
  pthread_mutex_unlock(&pv->mutex);
  if (rc == 0) return 0;
  if (rc == ETIMEDOUT) return FAIL(NBX_ERR_TIMEOUT);
  return FAIL_SYS(NBX_ERR_PV_UNLOCK, rc);
}

int32_t HXL_timed_pv_r_destroy(HXL_timed_pv* pv) { return HXL_timed_pv_destroy(pv); }

// ---- events

int32_t HXL_event_init(HXL_event* e) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  ignoreAlarm();
  int rc = pthread_mutex_init(&e->mutex, nullptr);
  if (rc != 0) return FAIL_SYS(NBX_ERR_EVENT_INIT, rc);
  rc = initCond(&e->cond);
  if (rc != 0) {
    pthread_mutex_destroy(&e->mutex);
    return FAIL_SYS(NBX_ERR_EVENT_INIT, rc);
  }
  return 0;
}

int32_t HXL_event_lock(HXL_event* e) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = pthread_mutex_lock(&e->mutex);
  return rc ? FAIL_SYS(NBX_ERR_EVENT_LOCK, rc) : 0;
}

// Needs the mutex from HXL_event_lock and gives it back on success and on timeout. An event stores
// no state, so a wake-up without a waiter is lost: callers must keep their own condition under
// this lock and test it before waiting and after each return.
int32_t HXL_event_wait_unlock(HXL_event* e, int32_t seconds) {
  if (!e || seconds > NBX_MAX_WAIT_SECONDS) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (seconds <= 0) {
    pthread_mutex_unlock(&e->mutex);
    return FAIL(NBX_ERR_TIMEOUT);
  }
  struct timespec dl = deadlineIn(seconds);
  int rc = pthread_cond_timedwait(&e->cond, &e->mutex, &dl);
  pthread_mutex_unlock(&e->mutex);
  if (rc == 0) return 0;
  if (rc == ETIMEDOUT) return FAIL(NBX_ERR_TIMEOUT);
  return FAIL_SYS(NBX_ERR_EVENT_UNLOCK, rc);
}

// The caller changes its condition under HXL_event_lock and then calls this. As the wait gives up
// the mutex only once it is waiting, a thread that saw the old condition is sure to get the
// broadcast.
int32_t HXL_event_wakeup_unlock(HXL_event* e) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = pthread_mutex_unlock(&e->mutex);
  if (rc != 0) return FAIL_SYS(NBX_ERR_EVENT_UNLOCK, rc);
  rc = pthread_cond_broadcast(&e->cond);
  return rc ? FAIL_SYS(NBX_ERR_EVENT_UNLOCK, rc) : 0;
}

int32_t HXL_event_destroy(HXL_event* e) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = pthread_mutex_destroy(&e->mutex);
  int rc2 = pthread_cond_destroy(&e->cond);
  if (rc != 0) return FAIL_SYS(NBX_ERR_EVENT_DESTROY, rc);
  if (rc2 != 0) return FAIL_SYS(NBX_ERR_EVENT_DESTROY, rc2);
  return 0;
}

// ---- message queue (failures are returned, not recorded)

int32_t HXL_initMsgQueue(HXL_msg_queue* q) {
  if (!q) return NBX_ERR_ILLEGAL_PARAM;
  q->head = q->tail = nullptr;
  q->compare = nullptr;
  q->drop = nullptr;
  return 0;
}

int32_t HXL_setMsgQueueCmpFunc(HXL_msg_cmp_func f, HXL_msg_queue* q) {
  if (!f || !q) return NBX_ERR_ILLEGAL_PARAM;
  q->compare = f;
  return 0;
}

int32_t HXL_setMsgQueueDropFunc(HXL_msg_drop_func f, HXL_msg_queue* q) {
  if (!f || !q) return NBX_ERR_ILLEGAL_PARAM;
  q->drop = f;
  return 0;
}

int32_t HXL_setMsgQueueDropObj(HXL_msg_dispose_func f, HXL_msg_queue* q) {
  if (!f || !q) return NBX_ERR_ILLEGAL_PARAM;
  q->dispose = f;
  return 0;
}

// The queue functions take no lock, so callers that share a queue must serialise them. Only the
// pointer is stored: the element itself must stay valid until it is taken out or disposed of.
int32_t HXL_putMsgQueue(void* element, HXL_msg_queue* q) {
  if (!element || !q) return NBX_ERR_ILLEGAL_PARAM;
  auto* n = static_cast<HXL_msg_node*>(vx_mp_malloc(sizeof(HXL_msg_node)));
  if (!n) return NBX_ERR_RES_UNAVAILABLE;
  n->element = element;
  n->next = nullptr;
  // A null tail means an empty queue, so the new node becomes the head as well.
  if (q->tail) q->tail->next = n; else q->head = n;
  q->tail = n;
  return 0;
}

int32_t HXL_getMsgQueue(void** element, void* key, void* dropArg, HXL_msg_queue* q) {
  // A drop function without a dispose function is refused before anything is removed, as the loop
  // below calls dispose for each dropped element.
  if (!q || !element || (q->drop && !q->dispose)) return NBX_ERR_ILLEGAL_PARAM;
  // Without a compare function this is a plain first-in, first-out queue; key, dropArg and the
  // drop function are not used.
  if (!q->compare) {
    HXL_msg_node* n = q->head;
    if (!n) return NBX_ERR_QUEUEEMPTY;
    q->head = n->next;
    // tail must not keep pointing to the node about to be freed, or the next put would write into
    // it.
    if (!q->head) q->tail = nullptr;
    *element = n->element;
    vx_mp_free(n);
    return 0;
  }
  HXL_msg_node* prev = nullptr;
  HXL_msg_node* n = q->head;
  while (n) {
    // Read now because n may be freed before the loop moves on.
    HXL_msg_node* next = n->next;
    bool take = q->compare(n->element, key) == 1;
    // Drop is asked only about elements that do not match, so the wanted one is not thrown away.
    // Elements behind the match are not looked at.
    bool drop = !take && q->drop && q->drop(n->element, dropArg) == 1;
    if (take || drop) {
      // For a queue A, B, C where A is to be dropped and C matches, head moves to B, A is disposed
      // of, B stays, and C is returned with tail set back to B.
      if (prev) prev->next = next; else q->head = next;
      if (q->tail == n) q->tail = prev;
      void* e = n->element;
      vx_mp_free(n);
      if (take) {
        *element = e;
        return 0;
      }
      q->dispose(e);
    } else {
      // prev moves only past nodes that stay, so it remains the last kept node when several in a
      // row are removed.
      prev = n;
    }
    n = next;
  }
  // Also the result for an empty queue when a compare function is set. Elements dropped on the way
  // are gone even though nothing was found.
  return NBX_ERR_QUEUENOTFOUND;
}
}
