// The server's shared region: queues, statistics and status lines of every
// process on one data directory, in one mapped file guarded by one robust,
// process-shared mutex.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "notes_types.h"

namespace notes_srv {

constexpr uint32_t kMaxQueues = 256;
constexpr uint32_t kHolders = 32;
constexpr uint32_t kBlocks = 32768;
constexpr uint32_t kBlockData = 488;
constexpr uint32_t kStats = 2048;
constexpr uint32_t kLines = 256;
constexpr uint32_t kNameLen = 64;

struct Block {
  uint32_t next_block;  // 0 ends the entry
  uint32_t next_entry;  // first block only
  uint32_t len;         // first block only
  uint16_t prio;        // first block only
  uint16_t pad;
  uint64_t seq;         // first block only
  char data[kBlockData];
};
static_assert(sizeof(Block) == 512);

struct Holder {
  int32_t pid;
  uint32_t count;
  uint64_t start;
};

struct Queue {
  uint32_t used;
  uint32_t gen;
  char name[kNameLen];
  uint32_t head, tail, count, quota, quit;
  int32_t creator_pid;
  uint64_t creator_start;
  Holder holders[kHolders];
  // Bumped on every change waiters care about; they sleep on it with a
  // futex, which a waiter that dies leaves no trace in (a process-shared
  // condition variable would keep the dead waiter and hang the next wake).
  uint32_t wake_seq;
  // Waiters asleep on wake_seq, so that a change nobody waits for makes no
  // system call; one that died asleep only keeps the wakes coming.
  uint32_t waiters;
};

struct Stat {
  uint32_t used;
  uint16_t type;
  uint16_t pad;
  char facility[32];
  char name[96];
  union {
    int32_t l;
    double n;
    uint32_t t[2];
    char text[128];
  } v;
};

struct StatusLine {
  uint32_t used;
  uint32_t id;
  int32_t pid;
  uint64_t start;
  char task[32];
  char text[160];
};

struct Region {
  uint32_t magic;
  uint32_t version;
  uint64_t size;
  pthread_mutex_t lock;
  uint32_t free_head;   // blocks given back
  uint32_t free_count;  // all free blocks, fresh ones included
  uint32_t fresh;       // blocks from here on were never used
  uint64_t seq;
  uint32_t line_id;
  Queue queues[kMaxQueues];
  Block blocks[kBlocks];
  Stat stats[kStats];
  StatusLine lines[kLines];
};

// The region of the process's data directory, mapped on first use; null
// when it cannot be made.
Region* region();
// The region of one data directory (tests use several).
Region* region_for(const std::string& datadir);
// StatUpdate into the statistics of a region already found; its arguments
// are not checked again.
STATUS stat_update(Region* r, const char* Facility, const char* StatName, WORD Flags, WORD ValueType,
                   const void* Value);

// Holds the region's lock; repairs the region when a holder died with it.
class Lock {
 public:
  explicit Lock(Region* r);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Sleeps until *seq moves on from seen (or a spurious wake-up); false on
  // time-out.  deadline_ns 0 waits without limit.  The lock is held again
  // on return.
  bool wait(uint32_t* seq, uint32_t seen, int64_t deadline_ns);

 private:
  Region* r_;
};

int64_t now_ns();
// This process's id, asked of the kernel once (and again in the child of a
// fork): queue and region calls name their caller on every call.
pid_t self_pid();
uint64_t start_time_of(pid_t pid);
uint64_t self_start_time();
bool process_alive(int32_t pid, uint64_t start);
// Drops holders and status lines of dead processes (lock held).
void sweep(Region* r);
void free_queue(Region* r, Queue& q);
void repair(Region* r);
// Takes one free block (the caller checked free_count); returns it to the pool.
uint32_t take_block(Region* r);
void give_block(Region* r, uint32_t b);
void copy_name(char* dst, size_t cap, const char* src);
// Wakes every process sleeping on the queue (lock held).
void wake_all(Queue& q);
std::string data_directory();
// Puts an entry into the named queue when it holds none, without opening it
// (mq.cpp): a wake-up for a queue that another process holds.
STATUS wake_queue(const char* name, WORD priority, const char* buffer, WORD length);
// Whether a database's path names a router mailbox (mail.box, mail1.box, ...;
// after a server's "name!!", if any) (em.cpp).
bool router_mailbox(const char* path);

}  // namespace notes_srv
