// The registry tables server, entity and sc: free values, look-ups, slot
// allocation, growth and the checkout of server slots.
#include <pthread.h>
#include <string.h>

#include <cstdlib>
#include <new>

#include "hxl/hxl_global.h"
#include "hxl/hxl_services.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

server_entry *server[65536];
entity_entry *entity[65536];
sc_entry *sc[65536];
uint16_t max_host_num = 0, max_en_num = 0, max_sc_num = 0;
int DM_sockfd = 0, PL_sockfd = 0;
HXL_timed_pv server_pv;
pthread_mutex_t entity_count_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

const unsigned char kFreeGuid[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                                     '0', '0', '0', '0', '0', '0', '0', '0'};
pthread_mutex_t sc_count_mutex = PTHREAD_MUTEX_INITIALIZER;

int fail(int code) {
  NBX_ERR_INITIAL(code);
  return code;
}

uint16_t loadCount(const uint16_t *c) { return __atomic_load_n(c, __ATOMIC_ACQUIRE); }
void storeCount(uint16_t *c, uint16_t v) { __atomic_store_n(c, v, __ATOMIC_RELEASE); }

char *copyText(const char *s) {
  if (!s) return nullptr;
  const size_t n = strlen(s);
  char *c = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n + 1)));
  if (c) memcpy(c, s, n + 1);
  return c;
}

void freeText(char **t) {
  if (*t) vx_mp_free(*t);
  *t = nullptr;
}

size_t textLen(const char *t) { return t && *t ? strlen(t) : 6; /* "(null)" */ }

bool sameText(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

void clearEntity(entity_entry *e) {
  e->sockfd = 0;
  e->token_str = nullptr;
  memcpy(e->guid, kFreeGuid, 16);
  e->host_num = 0;
  for (int j = 0; j < 4; ++j) {
    e->bind[j] = host_binding{0, nullptr, nullptr, 0, 0};
    e->logon[j] = 0;
  }
  e->hb_mode = 0;
  e->hb_interval = 0;
  e->last_hb_time = 0;
  e->status = -1;
  e->status_changed = 0;
}

// Appends slots from the current count up to `target`; nothing changes
// unless every new record could be made.
template <typename T, typename Init>
int growTable(T **table, uint16_t *count, uint32_t target, Init init) {
  const uint16_t cur = loadCount(count);
  if (target <= cur) return 0;
  if (target > 65535) return fail(NBX_ERR_RES_UNAVAILABLE);
  for (uint32_t i = cur; i < target; ++i) {
    if (table[i]) continue;  // left by an earlier attempt
    T *r = new (std::nothrow) T();
    if (!r || !init(r)) {
      delete r;
      return fail(NBX_ERR_RES_UNAVAILABLE);
    }
    table[i] = r;
  }
  storeCount(count, static_cast<uint16_t>(target));
  return 0;
}

bool initServer(server_entry *e) {
  HXL_clearServerEntry(e);
  return true;
}
bool initEntity(entity_entry *e) {
  clearEntity(e);
  return pthread_mutex_init(&e->mutex, nullptr) == 0;
}
bool initSC(sc_entry *e) {
  e->sockfd = 0;
  e->sc_name = nullptr;
  return pthread_mutex_init(&e->mutex, nullptr) == 0;
}

uint32_t stepTarget(uint16_t cur, uint16_t want, uint16_t step) {
  return want > cur ? want : static_cast<uint32_t>(cur) + step;
}

bool ownedByCaller(const server_entry *e) { return e->busy && pthread_equal(e->owner, pthread_self()); }

// Finds (or allocates) the slot and waits while it is checked out by another
// thread. Returns the index with the table mutex held, or a code with it
// released.
int lockSlot(const char *hostId, int hostIdOnly, int alloc) {
  // One deadline for all the waits: a wake-up for another slot's check-in
  // must not restart or shorten it.
  const struct timespec deadline = HXL_monotonicDeadline(sys_default_timeout);
  if (HXL_serverLock() != 0) return NBX_ERR_TIMEOUT;
  for (;;) {
    int i = HXL_findServer(hostId, hostIdOnly);
    if (i < 0 && alloc) {
      if (!HXL_textStorable(hostId)) {
        HXL_serverUnlock();
        return fail(NBX_ERR_ILLEGAL_PARAM);
      }
      i = HXL_allocServerSlot();
      if (i < 0) {
        HXL_serverUnlock();
        return i;
      }
      if (HXL_setServerTexts(server[i], hostId, nullptr) != 0) {
        HXL_serverUnlock();
        return NBX_ERR_RES_UNAVAILABLE;
      }
    }
    if (i < 0) {
      HXL_serverUnlock();
      return NBX_ERR_ILLEGAL_HOST;
    }
    server_entry *e = server[i];
    if (!e->busy || ownedByCaller(e)) return i;
    // Sleeps until a slot is checked in (or the time runs out), dropping the
    // mutex; then everything is looked up again.
    if (HXL_timed_pv_rv2_unlock_until(&server_pv, &deadline) != 0) return NBX_ERR_TIMEOUT;
    if (HXL_serverLock() != 0) return NBX_ERR_TIMEOUT;
  }
}

}  // namespace

extern "C" {

uint16_t HXL_serverCount(void) { return loadCount(&max_host_num); }
uint16_t HXL_entityCount(void) { return loadCount(&max_en_num); }
uint16_t HXL_scCount(void) { return loadCount(&max_sc_num); }

void HXL_clearServerEntry(server_entry *e) {
  freeText(&e->host_id);
  freeText(&e->alt_host_id);
  const pthread_t owner = e->owner;
  const uint32_t busy = e->busy;
  *e = server_entry{};
  e->startup_acked = 1;
  // A checked-out slot stays its owner's until checked in.
  e->busy = busy;
  e->owner = owner;
}

int HXL_initRegistry(void) {
  static bool lockMade = false;
  if (!lockMade) {
    if (HXL_timed_pv_r_init(&server_pv, 4, 4) != 0) return NBX_ERROR;
    lockMade = true;
  }
  int r = growTable(server, &max_host_num, HXL_SERVER_STEP, initServer);
  if (r == 0) r = growTable(entity, &max_en_num, HXL_ENTITY_STEP, initEntity);
  if (r == 0) r = growTable(sc, &max_sc_num, HXL_SC_STEP, initSC);
  return r;
}

int HXL_growServer(uint16_t count) {
  return growTable(server, &max_host_num, stepTarget(loadCount(&max_host_num), count, HXL_SERVER_STEP), initServer);
}

int HXL_growEntity(uint16_t count) {
  pthread_mutex_lock(&entity_count_mutex);
  const int r =
      growTable(entity, &max_en_num, stepTarget(loadCount(&max_en_num), count, HXL_ENTITY_STEP), initEntity);
  pthread_mutex_unlock(&entity_count_mutex);
  return r;
}

int HXL_growSC(uint16_t count) {
  pthread_mutex_lock(&sc_count_mutex);
  const int r = growTable(sc, &max_sc_num, stepTarget(loadCount(&max_sc_num), count, HXL_SC_STEP), initSC);
  pthread_mutex_unlock(&sc_count_mutex);
  return r;
}

int HXL_textStorable(const char *text) {
  if (!text) return 1;
  const size_t n = strlen(text);
  return n <= HXL_TEXT_MAX && memchr(text, '\n', n) == nullptr;
}

size_t HXL_serverRecordSize(const server_entry *e) {
  return 32 + textLen(e->host_id) + textLen(e->alt_host_id);
}

size_t HXL_entityRecordSize(const entity_entry *e) {
  size_t n = 72;
  for (const host_binding &b : e->bind) n += textLen(b.host_id) + textLen(b.alt_host_id);
  return n;
}

int HXL_setServerTexts(server_entry *e, const char *hostId, const char *altHostId) {
  if (!HXL_textStorable(hostId) || !HXL_textStorable(altHostId) ||
      32 + textLen(hostId) + textLen(altHostId) > HXL_SLOT_SIZE)
    return fail(NBX_ERR_ILLEGAL_PARAM);
  char *h = copyText(hostId);
  char *a = copyText(altHostId);
  if ((hostId && !h) || (altHostId && !a)) {
    if (h) vx_mp_free(h);
    if (a) vx_mp_free(a);
    return fail(NBX_ERR_RES_UNAVAILABLE);
  }
  freeText(&e->host_id);
  freeText(&e->alt_host_id);
  e->host_id = h;
  e->alt_host_id = a;
  return 0;
}

int HXL_setBindingTexts(entity_entry *e, int j, const char *hostId, const char *altHostId) {
  if (j < 0 || j > 3 || !HXL_textStorable(hostId) || !HXL_textStorable(altHostId))
    return fail(NBX_ERR_ILLEGAL_PARAM);
  host_binding &b = e->bind[j];
  const size_t size = HXL_entityRecordSize(e) - textLen(b.host_id) - textLen(b.alt_host_id) + textLen(hostId) +
                      textLen(altHostId);
  if (size > HXL_SLOT_SIZE) return fail(NBX_ERR_ILLEGAL_PARAM);
  char *h = copyText(hostId);
  char *a = copyText(altHostId);
  if ((hostId && !h) || (altHostId && !a)) {
    if (h) vx_mp_free(h);
    if (a) vx_mp_free(a);
    return fail(NBX_ERR_RES_UNAVAILABLE);
  }
  freeText(&b.host_id);
  freeText(&b.alt_host_id);
  b.host_id = h;
  b.alt_host_id = a;
  return 0;
}

int HXL_findServer(const char *hostId, int hostIdOnly) {
  if (!hostId) return -1;
  const uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i) {
    const server_entry *e = server[i];
    if (sameText(e->host_id, hostId)) return i;
    if (!hostIdOnly && sameText(e->alt_host_id, hostId)) return i;
  }
  return -1;
}

int HXL_allocServerSlot(void) {
  uint16_t n = HXL_serverCount();
  for (uint16_t i = 0; i < n; ++i)
    if (!server[i]->host_id) return i;
  if (HXL_growServer(0) != 0) return NBX_ERR_RES_UNAVAILABLE;
  return n;
}

int HXL_serverLock(void) { return HXL_timed_pv_rv_lock(&server_pv, sys_default_timeout) == 0 ? 0 : NBX_ERR_TIMEOUT; }

void HXL_serverUnlock(void) { pthread_mutex_unlock(&server_pv.mutex); }

int HXL_serverAccess(const char *hostId, int hostIdOnly, int alloc, HXL_serverFn fn, void *arg) {
  const int i = lockSlot(hostId, hostIdOnly, alloc);
  if (i < 0) return i;
  const int r = fn ? fn(i, server[i], arg) : 0;
  HXL_serverUnlock();
  return r;
}

int HXL_serverCheckout(const char *hostId, int hostIdOnly, int alloc, int *index) {
  const int i = lockSlot(hostId, hostIdOnly, alloc);
  if (i < 0) return i;
  server_entry *e = server[i];
  if (ownedByCaller(e)) {  // nested checkouts are not counted
    HXL_serverUnlock();
    return fail(NBX_ERR_ILLEGAL_PARAM);
  }
  e->busy = 1;
  e->owner = pthread_self();
  HXL_serverUnlock();
  if (index) *index = i;
  return 0;
}

int HXL_serverCheckoutIndex(int index) {
  if (index < 0 || index >= HXL_serverCount()) return fail(NBX_ERR_ILLEGAL_PARAM);
  // One deadline for all the waits: a wake-up for another slot's check-in
  // must not restart or shorten it.
  const struct timespec deadline = HXL_monotonicDeadline(sys_default_timeout);
  if (HXL_serverLock() != 0) return NBX_ERR_TIMEOUT;
  for (;;) {
    server_entry *e = server[index];
    if (!e->host_id) {
      HXL_serverUnlock();
      return NBX_ERR_ILLEGAL_HOST;
    }
    if (ownedByCaller(e)) {
      HXL_serverUnlock();
      return fail(NBX_ERR_ILLEGAL_PARAM);
    }
    if (!e->busy) {
      e->busy = 1;
      e->owner = pthread_self();
      HXL_serverUnlock();
      return 0;
    }
    if (HXL_timed_pv_rv2_unlock_until(&server_pv, &deadline) != 0) return NBX_ERR_TIMEOUT;
    if (HXL_serverLock() != 0) return NBX_ERR_TIMEOUT;
  }
}

int HXL_serverOwnerLock(int index) {
  if (index < 0 || index >= HXL_serverCount() || !ownedByCaller(server[index])) return fail(NBX_ERR_ILLEGAL_PARAM);
  // The mutex is only ever held for short steps.
  pthread_mutex_lock(&server_pv.mutex);
  return 0;
}

void HXL_serverCheckin(int index) {
  if (index >= 0 && index < HXL_serverCount()) {
    server_entry *e = server[index];
    e->busy = 0;
    e->owner = pthread_t{};
  }
  HXL_timed_pv_v2_unlock(&server_pv);  // releases the mutex, wakes every waiter
}

void HXL_serverRelease(int index) {
  if (HXL_serverOwnerLock(index) != 0) return;
  HXL_serverCheckin(index);
}

int HXL_findEntityByGUID(const unsigned char guid[16]) {
  const uint16_t n = HXL_entityCount();
  for (uint16_t i = 0; i < n; ++i) {
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    if (memcmp(e->guid, guid, 16) == 0) return i;
    pthread_mutex_unlock(&e->mutex);
  }
  return -1;
}

int HXL_findEntityBySock(int sockfd) {
  const uint16_t n = HXL_entityCount();
  for (uint16_t i = 0; i < n; ++i) {
    entity_entry *e = entity[i];
    pthread_mutex_lock(&e->mutex);
    if (e->sockfd == sockfd) return i;
    pthread_mutex_unlock(&e->mutex);
  }
  return -1;
}

int HXL_allocEntity(const unsigned char guid[16]) {
  if (memcmp(guid, kFreeGuid, 16) == 0) return fail(NBX_ERR_ILLEGAL_GUID);
  // One allocation at a time, so one GUID never takes two slots.
  pthread_mutex_lock(&entity_count_mutex);
  int found = HXL_findEntityByGUID(guid);
  if (found < 0) {
    const uint16_t n = HXL_entityCount();
    for (uint16_t i = 0; i < n && found < 0; ++i) {
      entity_entry *e = entity[i];
      pthread_mutex_lock(&e->mutex);
      if (memcmp(e->guid, kFreeGuid, 16) == 0) {
        memcpy(e->guid, guid, 16);
        found = i;
      } else {
        pthread_mutex_unlock(&e->mutex);
      }
    }
    if (found < 0) {
      if (growTable(entity, &max_en_num, static_cast<uint32_t>(n) + HXL_ENTITY_STEP, initEntity) != 0) {
        pthread_mutex_unlock(&entity_count_mutex);
        return NBX_ERR_RES_UNAVAILABLE;
      }
      entity_entry *e = entity[n];
      pthread_mutex_lock(&e->mutex);
      memcpy(e->guid, guid, 16);
      found = n;
    }
  }
  pthread_mutex_unlock(&entity_count_mutex);
  return found;
}

int HXL_findBinding(const entity_entry *e, const char *hostId) {
  for (int j = 0; j < 4; ++j)
    if (sameText(e->bind[j].host_id, hostId) || sameText(e->bind[j].alt_host_id, hostId)) return j;
  return -1;
}

int HXL_allocBinding(const entity_entry *e, const char *hostId) {
  const int j = HXL_findBinding(e, hostId);
  if (j >= 0) return j;
  for (int k = 0; k < 4; ++k)
    if (!e->bind[k].host_id) return k;
  return fail(NBX_ERR_TOO_MANY_MAGNT_HOSTS);
}

void HXL_freeEntityEntry(entity_entry *e) {
  memcpy(e->guid, kFreeGuid, 16);
  // The liveness thread reads the setting under the event alone.
  HXL_event_lock(&en_hb_ptr);
  e->hb_mode = 0;
  e->hb_interval = 0;
  HXL_event_wakeup_unlock(&en_hb_ptr);
  e->status = -1;
}

int HXL_findSCBySock(int sockfd) {
  const uint16_t n = HXL_scCount();
  for (uint16_t i = 0; i < n; ++i) {
    sc_entry *e = sc[i];
    pthread_mutex_lock(&e->mutex);
    if (e->sockfd == sockfd) return i;
    pthread_mutex_unlock(&e->mutex);
  }
  return -1;
}

int HXL_allocSC(int sockfd, const char *name) {
  if (sockfd <= 0) return fail(NBX_ERR_ILLEGAL_PARAM);
  char *copy = copyText(name);
  if (name && !copy) return fail(NBX_ERR_RES_UNAVAILABLE);
  pthread_mutex_lock(&sc_count_mutex);
  int found = HXL_findSCBySock(sockfd);
  if (found < 0) found = HXL_findSCBySock(0);
  if (found < 0) {
    const uint16_t n = HXL_scCount();
    if (growTable(sc, &max_sc_num, static_cast<uint32_t>(n) + HXL_SC_STEP, initSC) != 0) {
      pthread_mutex_unlock(&sc_count_mutex);
      if (copy) vx_mp_free(copy);
      return NBX_ERR_RES_UNAVAILABLE;
    }
    pthread_mutex_lock(&sc[n]->mutex);
    found = n;
  }
  pthread_mutex_unlock(&sc_count_mutex);
  sc_entry *e = sc[found];
  e->sockfd = sockfd;
  freeText(&e->sc_name);
  e->sc_name = copy;
  return found;
}

}  // extern "C"
