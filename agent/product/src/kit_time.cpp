// Events, queues, deadline timers, time values and time texts of the
// adapter's workers. Absolute times are the real-time clock.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "entproduct.h"
#include "entthread.h"

namespace {
constexpr int32_t kNano = 1000000000;

en_timespec_t now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return en_timespec_t{static_cast<int32_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

en_timespec_t fromMs(int ms) { return en_timespec_t{ms / 1000, (ms % 1000) * 1000000}; }

void sleepFor(en_timespec_t d) {
  if (d.tv_sec < 0 || (d.tv_sec == 0 && d.tv_nsec <= 0)) return;
  struct timespec ts = {d.tv_sec, d.tv_nsec};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
}  // namespace

en_timespec_t operator+(const en_timespec_t &a, const en_timespec_t &b) {
  int64_t s = static_cast<int64_t>(a.tv_sec) + b.tv_sec;
  int64_t n = static_cast<int64_t>(a.tv_nsec) + b.tv_nsec;
  if (s > 0 && n < 0) {
    s -= 1;
    n += kNano;
  } else if (s < 0 && n > 0) {
    s += 1;
    n -= kNano;
  }
  if (n >= kNano) {
    s += 1;
    n -= kNano;
  } else if (n <= -kNano) {
    s -= 1;
    n += kNano;
  }
  return en_timespec_t{static_cast<int32_t>(s), static_cast<int32_t>(n)};
}

en_timespec_t operator-(const en_timespec_t &a, const en_timespec_t &b) {
  return a + en_timespec_t{-b.tv_sec, -b.tv_nsec};
}
bool operator==(const en_timespec_t &a, const en_timespec_t &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool operator!=(const en_timespec_t &a, const en_timespec_t &b) { return !(a == b); }
bool operator<(const en_timespec_t &a, const en_timespec_t &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
bool operator<=(const en_timespec_t &a, const en_timespec_t &b) { return !(b < a); }
bool operator>(const en_timespec_t &a, const en_timespec_t &b) { return b < a; }
bool operator>=(const en_timespec_t &a, const en_timespec_t &b) { return !(a < b); }

// ---------------------------------------------------------------------------
extern "C" int EN_event_init(en_event_t *ev, int flags) {
  if (!ev) return EN_ERR_NULL;
  ev->flags = static_cast<uint32_t>(flags);
  ev->signalled = 0;
  int r = pthread_cond_init(&ev->cond, nullptr);
  if (r) return r;
  r = pthread_mutex_init(&ev->mutex, nullptr);
  if (r) pthread_cond_destroy(&ev->cond);
  return r;
}

extern "C" int EN_event_destroy(en_event_t *ev) {
  if (!ev) return EN_ERR_NULL;
  int r = pthread_mutex_destroy(&ev->mutex);
  int c = pthread_cond_destroy(&ev->cond);
  return r ? r : c;
}

extern "C" int EN_event_set(en_event_t *ev) {
  if (!ev) return EN_ERR_NULL;
  int r = pthread_mutex_lock(&ev->mutex);
  if (r) return r;
  ev->signalled = 1;
  pthread_cond_signal(&ev->cond);
  return pthread_mutex_unlock(&ev->mutex);
}

extern "C" int EN_event_reset(en_event_t *ev) {
  if (!ev) return EN_ERR_NULL;
  int r = pthread_mutex_lock(&ev->mutex);
  if (r) return r;
  ev->signalled = 0;
  return pthread_mutex_unlock(&ev->mutex);
}

extern "C" int EN_event_wait(en_event_t *ev, int timeoutMs) {
  if (!ev) return EN_ERR_NULL;
  int r = pthread_mutex_lock(&ev->mutex);
  if (r) return r;
  en_timespec_t deadline = now() + fromMs(timeoutMs < 0 ? 0 : timeoutMs);
  struct timespec dl = {deadline.tv_sec, deadline.tv_nsec};
  while (!ev->signalled && r == 0) {
    // A wake-up without the event set waits again for the rest of the time.
    r = timeoutMs == -1 ? pthread_cond_wait(&ev->cond, &ev->mutex) : pthread_cond_timedwait(&ev->cond, &ev->mutex, &dl);
  }
  if (ev->signalled) {
    r = 0;
    if (ev->flags & EN_EVENT_AUTO_RESET) ev->signalled = 0;
  } else if (r == ETIMEDOUT) {
    r = EN_ERR_TIMEOUT;
  }
  pthread_mutex_unlock(&ev->mutex);
  return r;
}

extern "C" void EN_thread_sleep(int ms) { sleepFor(fromMs(ms)); }

// ---------------------------------------------------------------------------
extern "C" int EN_queue_init(en_queue_t *q, int) {
  if (!q) return EN_ERR_NULL;
  q->head = q->tail = nullptr;
  if (EN_mutex_init(&q->mutex) != 0) return -1;
  if (EN_event_init(&q->event, 0) != 0) {
    EN_mutex_destroy(&q->mutex);
    return -1;
  }
  return 0;
}

extern "C" int EN_queue_put_msg(en_queue_t *q, int type, void *msg) {
  if (!q) return EN_ERR_NULL;
  en_queue_node_t *n = static_cast<en_queue_node_t *>(malloc(sizeof *n));
  if (!n) return -1;
  n->next = nullptr;
  n->type = type;
  n->msg = msg;
  if (EN_mutex_lock(&q->mutex) != 0) {
    free(n);
    return -1;
  }
  bool wasEmpty = q->head == nullptr;
  if (q->tail)
    q->tail->next = n;
  else
    q->head = n;
  q->tail = n;
  // Lock order: the queue's mutex before its event's.
  if (wasEmpty) EN_event_set(&q->event);
  EN_mutex_unlock(&q->mutex);
  return 0;
}

extern "C" int EN_queue_get_msg(en_queue_t *q, int timeoutMs, int *type, void **msg) {
  if (type) *type = 0;
  if (msg) *msg = nullptr;
  if (!q) return EN_ERR_NULL;
  for (;;) {
    int r = EN_event_wait(&q->event, timeoutMs);
    if (r == EN_ERR_TIMEOUT) return EN_ERR_TIMEOUT;
    if (r != 0) return -1;
    if (EN_mutex_lock(&q->mutex) != 0) return -1;
    en_queue_node_t *n = q->head;
    if (!n) {
      // Another consumer took it between the wait and the lock.
      EN_event_reset(&q->event);
      EN_mutex_unlock(&q->mutex);
      continue;
    }
    q->head = n->next;
    if (!q->head) {
      q->tail = nullptr;
      EN_event_reset(&q->event);
    }
    EN_mutex_unlock(&q->mutex);
    if (type) *type = n->type;
    if (msg) *msg = n->msg;
    free(n);
    return 0;
  }
}

extern "C" int EN_queue_destroy(en_queue_t *q) {
  if (!q) return EN_ERR_NULL;
  EN_mutex_lock(&q->mutex);
  for (en_queue_node_t *n = q->head; n;) {
    en_queue_node_t *next = n->next;
    free(n->msg);
    free(n);
    n = next;
  }
  q->head = q->tail = nullptr;
  EN_event_reset(&q->event);
  EN_event_destroy(&q->event);
  EN_mutex_unlock(&q->mutex);
  EN_mutex_destroy(&q->mutex);
  return 0;
}

// ---------------------------------------------------------------------------
// A timer has one owner that waits on it, but another thread may move its due
// time meanwhile: the fields are read and written under one lock shared by
// all timers, and a wait looks at the expiry again every few milliseconds.
namespace {
pthread_mutex_t g_timerLock = PTHREAD_MUTEX_INITIALIZER;

struct TimerLock {
  TimerLock() { pthread_mutex_lock(&g_timerLock); }
  ~TimerLock() { pthread_mutex_unlock(&g_timerLock); }
};

void computeNext(en_timer_t *t) {
  en_timespec_t n = now();
  t->next = t->duetime ? en_timespec_t{t->duetime, 0} : n;
  if (t->interval != en_timespec_t{0, 0})
    while (n >= t->next) t->next = t->next + t->interval;
}
}  // namespace

extern "C" int EN_timer_init(en_timer_t *t, long duetime, int intervalMs, int flags) {
  if (!t || (duetime == 0 && intervalMs == 0)) return EN_ERR_NULL;
  TimerLock lock;
  t->interval = fromMs(intervalMs);
  t->duetime = static_cast<int32_t>(duetime);
  t->flags = static_cast<uint32_t>(flags);
  t->running = 0;
  t->next = en_timespec_t{0, 0};
  if (flags & EN_TIMER_START) {
    t->next = duetime ? en_timespec_t{static_cast<int32_t>(duetime), 0} : now();
    t->running = 1;
  }
  return 0;
}

extern "C" int EN_timer_start(en_timer_t *t) {
  if (!t) return EN_ERR_NULL;
  TimerLock lock;
  if (t->running) return 0;
  computeNext(t);
  t->running = 1;
  return 0;
}

extern "C" int EN_timer_stop(en_timer_t *t) {
  if (!t) return EN_ERR_NULL;
  TimerLock lock;
  t->running = 0;
  return 0;
}

extern "C" int EN_timer_set_duetime(en_timer_t *t, long duetime) {
  if (!t) return EN_ERR_NULL;
  TimerLock lock;
  t->duetime = static_cast<int32_t>(duetime);
  if (t->running) computeNext(t);
  return 0;
}

extern "C" int EN_timer_set_interval(en_timer_t *t, int intervalMs) {
  if (!t) return EN_ERR_NULL;
  TimerLock lock;
  t->interval = fromMs(intervalMs);
  if (t->running) computeNext(t);
  return 0;
}

extern "C" int EN_timer_wait(en_timer_t *t, int timeoutMs) {
  if (!t) return EN_ERR_NULL;
  const en_timespec_t before = now();
  const en_timespec_t timeoutAt = before + fromMs(timeoutMs < 0 ? 0 : timeoutMs);
  const en_timespec_t slice = fromMs(5);
  for (;;) {
    en_timespec_t next;
    {
      TimerLock lock;
      next = t->next;
    }
    en_timespec_t n = now();
    if (n >= next) break;  // the expiry came
    if (timeoutAt <= next && n >= timeoutAt) return EN_ERR_TIMEOUT;
    en_timespec_t until = timeoutAt < next ? timeoutAt : next;
    en_timespec_t rest = until - n;
    sleepFor(rest < slice ? rest : slice);
  }
  TimerLock lock;
  // Missed deadlines are skipped, not run one after another.
  if (t->interval != en_timespec_t{0, 0})
    while (t->next <= before) t->next = t->next + t->interval;
  return 0;
}

extern "C" int EN_timer_destroy(en_timer_t *t) {
  if (!t) return EN_ERR_NULL;
  t->flags = 0;
  t->running = 0;
  t->interval = en_timespec_t{0, 0};
  t->duetime = 0;
  return 0;
}

// ---------------------------------------------------------------------------
extern "C" int convertTimeStrToTimeObj(const wchar_t *text, long *time) {
  char narrow[32] = {0};
  if (text) {
    wchar_t part[32];
    wcsncpy(part, text, 31);
    part[31] = 0;
    if (wcstombs(narrow, part, sizeof narrow - 1) == static_cast<size_t>(-1)) narrow[0] = 0;
  }
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  sscanf(narrow, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
  tm.tm_mon -= 1;
  tm.tm_year -= 1900;
  // The C library's conversion: no time-zone state, safe beside other threads.
  if (time) *time = static_cast<long>(timegm(&tm));
  return 0;
}

extern "C" int getSystemTimeAsTimeObj(long *time) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  if (time) *time = static_cast<long>(ts.tv_sec);
  return 0;
}

extern "C" int GetCurrentTimeInfo(TimeInfo *info, int mask) {
  if (!info) return 0;
  time_t t = ::time(nullptr);
  info->now = static_cast<int32_t>(t);
  gmtime_r(&t, &info->utc);
  localtime_r(&t, &info->local);
  if (mask & 0x1) {
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &info->local);
    buf[n] = 0;
    size_t w = mbstowcs(info->localText, buf, 32);
    info->localText[w == static_cast<size_t>(-1) ? 0 : (w > 32 ? 32 : w)] = 0;
  }
  if (mask & 0x2) info->dst = info->local.tm_isdst > 0 ? 1 : 0;
  if (mask & 0x4) info->tzMinutes = static_cast<int>(-info->local.tm_gmtoff / 60);
  return 0;
}

extern "C" const wchar_t *GetLocalTimeText(TimeInfo *info) {
  if (!info || !info->localText[0]) return nullptr;
  return info->localText;
}
