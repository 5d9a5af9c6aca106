#include "shm.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "notes_os.h"

namespace notes_srv {

namespace {

constexpr uint32_t kMagic = 0x4D535244;  // set last, after the region is ready
constexpr uint32_t kVersion = 4;

std::mutex g_map_mutex;
std::map<std::string, Region*>& maps() {
  static std::map<std::string, Region*> m;
  return m;
}

void init_region(Region* r) {
  memset(static_cast<void*>(r), 0, offsetof(Region, queues));
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&r->lock, &ma);
  pthread_mutexattr_destroy(&ma);
  for (auto& q : r->queues) memset(static_cast<void*>(&q), 0, sizeof q);
  for (auto& s : r->stats) s.used = 0;
  for (auto& l : r->lines) l.used = 0;
  // Block 0 stands for "none"; the others are handed out fresh, so pages
  // of the file are touched only when they are used.
  r->free_head = 0;
  r->fresh = 1;
  r->free_count = kBlocks - 1;
  r->seq = 1;
  r->line_id = 1;
  r->version = kVersion;
  r->size = sizeof(Region);
  __atomic_store_n(&r->magic, kMagic, __ATOMIC_RELEASE);
}

Region* map_region(const std::string& dir) {
  std::string path = dir + "/.domsim.shm";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    return nullptr;
  }
  struct stat st;
  bool fresh = fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != sizeof(Region);
  if (fresh && ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(Region)) != 0) {
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  auto* r = static_cast<Region*>(p);
  if (fresh || r->magic != kMagic || r->version != kVersion || r->size != sizeof(Region)) init_region(r);
  flock(fd, LOCK_UN);
  close(fd);
  return r;
}

}  // namespace

std::string data_directory() {
  char buf[1024] = {0};
  OSGetDataDirectory(buf);
  size_t n = strnlen(buf, sizeof buf - 1);
  while (n > 1 && buf[n - 1] == '/') --n;
  if (n == 0) return std::string(1, '.');
  return std::string(buf, n);
}

Region* region_for(const std::string& datadir) {
  // An absolute directory as named is remembered too: resolving it costs a
  // path walk per component, and every call of a scan asks for the region.
  static std::map<std::string, Region*> by_name;
  bool absolute = !datadir.empty() && datadir[0] == '/';
  if (absolute) {
    std::lock_guard<std::mutex> g(g_map_mutex);
    auto named = by_name.find(datadir);
    if (named != by_name.end()) return named->second;
  }
  char real[PATH_MAX];
  std::string key = realpath(datadir.c_str(), real) ? std::string(real) : datadir;
  std::lock_guard<std::mutex> g(g_map_mutex);
  auto it = maps().find(key);
  if (it != maps().end()) {
    if (absolute) by_name[datadir] = it->second;
    return it->second;
  }
  Region* r = map_region(key);
  if (r) {
    maps()[key] = r;
    if (absolute) by_name[datadir] = r;
  }
  return r;
}

Region* region() { return region_for(data_directory()); }

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {

// The state letter and the start time (field 22) of a process, from its
// /proc entry; false when there is no such process.
bool proc_stat(pid_t pid, char* state, uint64_t* start) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // Fields are counted after the command name in parentheses, which may
  // itself hold blanks.
  const char* p = strrchr(buf, ')');
  if (!p || p[1] != ' ' || !p[2]) return false;
  *state = p[2];
  int field = 2;
  for (; *p && field < 22; ++p)
    if (*p == ' ') ++field;
  *start = strtoull(p, nullptr, 10);
  return true;
}

}  // namespace

uint64_t start_time_of(pid_t pid) {
  char state = 0;
  uint64_t start = 0;
  return proc_stat(pid, &state, &start) ? start : 0;
}

pid_t self_pid() {
  static std::atomic<pid_t> cached{0};
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { cached.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  pid_t p = cached.load(std::memory_order_relaxed);
  if (p == 0) {
    p = getpid();
    cached.store(p, std::memory_order_relaxed);
  }
  return p;
}

uint64_t self_start_time() {
  static pid_t cached_pid = 0;
  static uint64_t cached = 0;
  pid_t me = self_pid();
  if (cached_pid != me) {
    cached = start_time_of(me);
    cached_pid = me;
  }
  return cached;
}

// A killed process stays a zombie until its parent reaps it: it holds
// nothing any more and counts as dead, as does a reused pid.
bool process_alive(int32_t pid, uint64_t start) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = 0;
  uint64_t now = 0;
  if (!proc_stat(pid, &state, &now)) return true;  // no /proc: the signal test is all there is
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  return start == 0 || now == 0 || now == start;
}

void copy_name(char* dst, size_t cap, const char* src) {
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

uint32_t take_block(Region* r) {
  uint32_t b;
  if (r->free_head) {
    b = r->free_head;
    r->free_head = r->blocks[b].next_block;
  } else {
    b = r->fresh++;
  }
  r->free_count--;
  r->blocks[b].next_block = 0;
  return b;
}

void give_block(Region* r, uint32_t b) {
  r->blocks[b].next_block = r->free_head;
  r->free_head = b;
  r->free_count++;
}

void free_queue(Region* r, Queue& q) {
  uint32_t e = q.head;
  uint32_t guard = 0;
  while (e && guard++ < kBlocks) {
    uint32_t next_e = r->blocks[e].next_entry;
    uint32_t b = e;
    while (b && guard++ < kBlocks) {
      uint32_t nb = r->blocks[b].next_block;
      give_block(r, b);
      b = nb;
    }
    e = next_e;
  }
  q.head = q.tail = q.count = 0;
  q.used = 0;
  q.quit = 0;
  q.gen++;
  memset(q.holders, 0, sizeof q.holders);
  wake_all(q);
}

void wake_all(Queue& q) {
  __atomic_add_fetch(&q.wake_seq, 1, __ATOMIC_SEQ_CST);
  if (q.waiters) syscall(SYS_futex, &q.wake_seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void repair(Region* r) {
  // A holder died inside a change: keep every entry that is whole, drop the
  // rest, and rebuild the free list from what is in use.
  std::vector<uint8_t> mark(kBlocks, 0);
  mark[0] = 1;
  for (auto& q : r->queues) {
    if (!q.used) continue;
    uint32_t prev = 0, count = 0;
    uint32_t e = q.head;
    while (e) {
      bool ok = e < r->fresh && !mark[e] && r->blocks[e].len <= 65534;
      std::vector<uint32_t> chain;
      if (ok) {
        uint32_t need = r->blocks[e].len == 0 ? 1 : (r->blocks[e].len + kBlockData - 1) / kBlockData;
        uint32_t b = e;
        while (b && ok) {
          if (b >= r->fresh || mark[b] || chain.size() >= need) {
            ok = false;
            break;
          }
          chain.push_back(b);
          mark[b] = 1;
          b = r->blocks[b].next_block;
        }
        if (ok && chain.size() != need) ok = false;
      }
      if (!ok) {
        for (uint32_t b : chain) mark[b] = 0;
        if (prev)
          r->blocks[prev].next_entry = 0;
        else
          q.head = 0;
        break;
      }
      prev = e;
      count++;
      e = r->blocks[e].next_entry;
    }
    q.tail = prev;
    q.count = count;
  }
  if (r->fresh < 1 || r->fresh > kBlocks) r->fresh = kBlocks;
  r->free_head = 0;
  r->free_count = kBlocks - r->fresh;
  for (uint32_t i = r->fresh - 1; i >= 1; --i)
    if (!mark[i]) give_block(r, i);
  sweep(r);
}

void sweep(Region* r) {
  // Each process is looked at once per sweep (a signal and a read of its
  // /proc entry), however many queues and lines name it; this process
  // itself is alive without a look.
  struct Seen {
    int32_t pid;
    uint64_t start;
    bool alive;
  } seen[32];
  size_t known = 0;
  auto alive = [&](int32_t pid, uint64_t start) {
    if (pid > 0 && pid == self_pid() && (start == 0 || start == self_start_time())) return true;
    for (size_t i = 0; i < known; ++i)
      if (seen[i].pid == pid && seen[i].start == start) return seen[i].alive;
    const bool a = process_alive(pid, start);
    if (known < sizeof seen / sizeof seen[0]) seen[known++] = Seen{pid, start, a};
    return a;
  };
  for (auto& q : r->queues) {
    if (!q.used) continue;
    bool removed = false, any = false;
    for (auto& h : q.holders) {
      if (!h.pid) continue;
      if (!alive(h.pid, h.start)) {
        h = Holder{};
        removed = true;
      } else {
        any = true;
      }
    }
    if (!any && (removed || !alive(q.creator_pid, q.creator_start))) free_queue(r, q);
  }
  for (auto& l : r->lines)
    if (l.used && !alive(l.pid, l.start)) l.used = 0;
}

Lock::Lock(Region* r) : r_(r) {
  int rc = pthread_mutex_lock(&r_->lock);
  if (rc == EOWNERDEAD) {
    repair(r_);
    pthread_mutex_consistent(&r_->lock);
  }
}

Lock::~Lock() { pthread_mutex_unlock(&r_->lock); }

bool Lock::wait(uint32_t* seq, uint32_t seen, int64_t deadline_ns) {
  pthread_mutex_unlock(&r_->lock);
  bool timed_out = false;
  if (__atomic_load_n(seq, __ATOMIC_SEQ_CST) == seen) {
    struct timespec ts;
    ts.tv_sec = deadline_ns / 1000000000LL;
    ts.tv_nsec = deadline_ns % 1000000000LL;
    // Absolute CLOCK_MONOTONIC deadline; a shared futex, as the word lies
    // in a file mapped by every process.
    long rc = syscall(SYS_futex, seq, FUTEX_WAIT_BITSET, seen, deadline_ns ? &ts : nullptr, nullptr,
                      FUTEX_BITSET_MATCH_ANY);
    timed_out = rc != 0 && errno == ETIMEDOUT;
  }
  int rc = pthread_mutex_lock(&r_->lock);
  if (rc == EOWNERDEAD) {
    repair(r_);
    pthread_mutex_consistent(&r_->lock);
  }
  return !timed_out;
}

}  // namespace notes_srv
