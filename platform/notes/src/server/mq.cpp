// Message queues in the server's shared region.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "notes_mq.h"
#include "shm.h"

using namespace notes_srv;

namespace {

// Passes prioritised messages between processes through named queues in a shared memory region. A
// handle is private to the process and names a slot in the region plus the generation it was
// opened at. Each call copies the handle under a process mutex, then takes the region's lock and
// checks that the queue still exists; the two locks are never held together. Messages are chains
// of blocks linked in priority order, and changes wake the waiting readers. A queue lives as long
// as some process holds it open and is freed with its last holder's close.
struct OpenQueue {
  Region* r = nullptr;
  uint32_t idx = 0;
  uint32_t gen = 0;
  bool open = false;
};

std::mutex g_handles_mutex;
// A handle is the index plus one, so 0 is never valid. Closed entries stay in place and are reused
// by MQOpen.
std::vector<OpenQueue> g_handles;
// Process-wide but read and written only with the region's lock held, as each caller of
// maybe_sweep has it.
int64_t g_last_sweep = 0;

bool valid_name(const char* name) {
  if (!name || !*name) return false;
  // Looks at no more than one character past the limit, so an overlong name is not read to its
  // end.
  return strnlen(name, MQ_MAX_NAMELEN + 1) <= MQ_MAX_NAMELEN;
}

Queue* find_queue(Region* r, const char* name) {
  for (auto& q : r->queues)
    if (q.used && strncmp(q.name, name, kNameLen) == 0) return &q;
  return nullptr;
}

Queue* new_queue(Region* r, const char* name, WORD quota) {
  for (auto& q : r->queues) {
    if (q.used) continue;
    uint32_t gen = q.gen;
    q.used = 1;
    // The new generation makes handles to the slot's former queue stale: one opened at 5 no longer
    // fits when the slot is at 6.
    q.gen = gen + 1;
    copy_name(q.name, kNameLen, name);
    // Block index 0 means "none" in all the links, so zeros describe an empty queue.
    q.head = q.tail = q.count = 0;
    q.quota = quota;
    q.quit = 0;
    q.waiters = 0;
    q.creator_pid = self_pid();
    q.creator_start = self_start_time();
    memset(q.holders, 0, sizeof q.holders);
    return &q;
  }
  return nullptr;
}

void maybe_sweep(Region* r) {
  int64_t now = now_ns();
  // Limits the sweep to once in 100 ms per process, so frequent opens and wake-ups do not each pay
  // for it.
  if (now - g_last_sweep < 100000000LL) return;
  g_last_sweep = now;
  sweep(r);
}

// Fault switch of the stand-in: NOTESSIM_MQ_PEER_CLOSE=<queue> makes the
// first open in this process that finds that queue held by no one find it
// as another process leaves it that opened and closed it just before: gone.
void peer_open_close(Region* r, const char* name) {
  static bool done = false;  // under the region's lock
  const char* v = std::getenv("NOTESSIM_MQ_PEER_CLOSE");
  if (done || !v || strncmp(v, name, kNameLen) != 0) return;
  Queue* q = find_queue(r, name);
  if (!q) return;
  // While anyone holds the queue, done stays false, so a later open can still trigger the switch.
  for (auto& h : q->holders)
    if (h.pid) return;
  done = true;
  free_queue(r, *q);
}

// Looks a handle up; the region's lock must not be held.
bool lookup(MQHANDLE h, OpenQueue* out) {
  std::lock_guard<std::mutex> g(g_handles_mutex);
  if (h == 0 || h > g_handles.size() || !g_handles[h - 1].open) return false;
  *out = g_handles[h - 1];
  return true;
}

// The queue behind an open handle, or null when it is gone (lock held).
Queue* live(const OpenQueue& oq) {
  Queue& q = oq.r->queues[oq.idx];
  // The slot may have been given to another queue since the open, so being in use is not enough
  // and the generation must match too.
  if (!q.used || q.gen != oq.gen) return nullptr;
  return &q;
}

void unlink_head(Region* r, Queue& q) {
  uint32_t e = q.head;
  q.head = r->blocks[e].next_entry;
  // With the last entry gone the tail must be cleared as well, or the next put would link behind a
  // freed block.
  if (!q.head) q.tail = 0;
  q.count--;
  uint32_t b = e;
  while (b) {
    // The link is read before the block is given back, since after that its fields belong to the
    // free list.
    uint32_t nb = r->blocks[b].next_block;
    give_block(r, b);
    b = nb;
  }
}

void unlink_entry(Region* r, Queue& q, uint32_t prev, uint32_t e) {
  // No predecessor means the entry is the head, and unlink_head also moves q.head.
  if (!prev) {
    unlink_head(r, q);
    return;
  }
  r->blocks[prev].next_entry = r->blocks[e].next_entry;
  // Removing the last entry makes its predecessor the new tail, which put_entry relies on when it
  // appends.
  if (q.tail == e) q.tail = prev;
  q.count--;
  uint32_t b = e;
  while (b) {
    uint32_t nb = r->blocks[b].next_block;
    give_block(r, b);
    b = nb;
  }
}

void copy_out(Region* r, uint32_t e, char* dst, uint32_t len) {
  uint32_t b = e, done = 0;
  while (b && done < len) {
    // Each block but the last is full, so the piece is the smaller of what is left and one block's
    // data.
    uint32_t n = len - done < kBlockData ? len - done : kBlockData;
    memcpy(dst + done, r->blocks[b].data, n);
    done += n;
    b = r->blocks[b].next_block;
  }
}

// Test switch, read only here: notes.ini's NotesSimRefusePut "QUEUE STATUS"
// makes every put to that queue fail with that status (1123 a full queue),
// in any process, until the key is cleared.
struct Refusal {
  std::string queue;
  // NOERROR means that no refusal is asked for; MQPut tests this before the name.
  STATUS status = NOERROR;
};

Refusal refusal_asked() {
  Refusal out;
  const std::string text = notes::ini_get("NotesSimRefusePut");
  if (text.empty()) return out;
  size_t sp = text.find(' ');
  // Text without a space has no status and so refuses nothing. "ORDERS 1123" gives queue ORDERS
  // and status 1123.
  if (sp == std::string::npos) return out;
  out.queue = text.substr(0, sp);
  out.status = static_cast<STATUS>(strtoul(text.c_str() + sp + 1, nullptr, 10));
  return out;
}

// Queues an entry (the region's lock held).
STATUS put_entry(Region* r, Queue& q, WORD Priority, const char* Buffer, WORD Length) {
  if (q.quit) return ERR_MQ_QUITTING;
  // A quota of 0 means no limit on the number of entries.
  if (q.quota && q.count >= q.quota) return ERR_MQ_EXCEEDED_QUOTA;
  // Rounds up to whole blocks: one byte more than a block holds takes two. An empty message still
  // needs one block, because length, priority and links are kept in it.
  uint32_t need = Length == 0 ? 1 : (Length + kBlockData - 1) / kBlockData;
  // Checked for the whole message before the first block is taken, so the loop cannot run out
  // halfway and leave a partial chain.
  if (r->free_count < need) return ERR_MQ_POOLFULL;
  // Build the chain off the free list first; it joins the queue in one step
  // at the end, so a crash in between loses nothing that was queued.
  uint32_t first = 0, last = 0, done = 0;
  for (uint32_t i = 0; i < need; ++i) {
    uint32_t b = take_block(r);
    Block& blk = r->blocks[b];
    uint32_t n = Length - done < kBlockData ? Length - done : kBlockData;
    if (n) memcpy(blk.data, Buffer + done, n);
    done += n;
    if (last)
      r->blocks[last].next_block = b;
    else
      first = b;
    last = b;
  }
  Block& head = r->blocks[first];
  head.len = Length;
  head.prio = Priority;
  // A number that stays with the entry. mq_scan finds entries again by it, as a block index may
  // have been reused meanwhile.
  head.seq = r->seq++;
  head.next_entry = 0;
  // Smaller numbers come first and equal ones keep their order of arrival. If the tail's priority
  // is not above the new one, the entry goes to the end without a walk.
  if (!q.tail || r->blocks[q.tail].prio <= Priority) {
    if (q.tail)
      r->blocks[q.tail].next_entry = first;
    else
      q.head = first;
    q.tail = first;
  } else {
    // The tail has a larger number here, so the walk stops at a real entry and the tail stays as
    // it is. Putting 3 into a queue of 1 and 5 stops at the 5 and gives 1, 3, 5.
    uint32_t prev = 0, e = q.head;
    while (e && r->blocks[e].prio <= Priority) {
      prev = e;
      e = r->blocks[e].next_entry;
    }
    head.next_entry = e;
    if (prev)
      r->blocks[prev].next_entry = first;
    else
      q.head = first;
  }
  q.count++;
  wake_all(q);
  return NOERROR;
}

}  // namespace

extern "C" {

STATUS MQCreate(const char* QueueName, WORD Quota, DWORD Options) {
  if (!valid_name(QueueName)) return ERR_MQ_BAD_NAME;
  Region* r = region();
  if (!r) return ERR_MQ_NO_SHARED_MEMORY;
  Lock l(r);
  maybe_sweep(r);
  // Creating a queue that exists succeeds and leaves its quota and its entries alone.
  if (find_queue(r, QueueName)) return NOERROR;
  return new_queue(r, QueueName, Quota) ? NOERROR : ERR_MQ_POOLFULL;
}

STATUS MQOpen(const char* QueueName, DWORD Options, MQHANDLE* retQueue) {
  if (retQueue) *retQueue = 0;
  if (!valid_name(QueueName) || !retQueue) return ERR_MQ_BAD_NAME;
  Region* r = region();
  if (!r) return ERR_MQ_NO_SHARED_MEMORY;
  // Filled in under the region's lock and entered into the handle table after that lock is
  // released.
  OpenQueue oq;
  {
    Lock l(r);
    maybe_sweep(r);
    peer_open_close(r, QueueName);
    Queue* q = find_queue(r, QueueName);
    if (!q && (Options & MQ_OPEN_CREATE)) q = new_queue(r, QueueName, 0);
    if (!q) return ERR_NO_SUCH_MQ;
    pid_t me = self_pid();
    Holder* slot = nullptr;
    for (auto& h : q->holders) {
      // The process's own slot wins even when a free one comes earlier, so a process never takes
      // two slots in one queue. The first free slot is only remembered while the search goes on.
      if (h.pid == me) {
        slot = &h;
        break;
      }
      if (!h.pid && !slot) slot = &h;
    }
    if (!slot) return ERR_MQ_POOLFULL;
    if (slot->pid != me) {
      slot->pid = me;
      slot->start = self_start_time();
      slot->count = 0;
    }
    // Counts this process's open handles; the slot is given up when MQClose brings it to 0.
    slot->count++;
    oq.r = r;
    oq.idx = static_cast<uint32_t>(q - r->queues);
    oq.gen = q->gen;
    oq.open = true;
  }
  std::lock_guard<std::mutex> g(g_handles_mutex);
  for (size_t i = 0; i < g_handles.size(); ++i) {
    if (!g_handles[i].open) {
      g_handles[i] = oq;
      *retQueue = static_cast<MQHANDLE>(i + 1);
      return NOERROR;
    }
  }
  g_handles.push_back(oq);
  *retQueue = static_cast<MQHANDLE>(g_handles.size());
  return NOERROR;
}

STATUS MQClose(MQHANDLE Queue, DWORD Options) {
  OpenQueue oq;
  {
    std::lock_guard<std::mutex> g(g_handles_mutex);
    if (Queue == 0 || Queue > g_handles.size() || !g_handles[Queue - 1].open) return ERR_MQ_BAD_HANDLE;
    oq = g_handles[Queue - 1];
    // Marked closed before the queue is touched, so a second close of the handle is refused and
    // cannot lower the holder count twice.
    g_handles[Queue - 1].open = false;
  }
  Lock l(oq.r);
  // The parameter named Queue hides the type of that name, hence the qualified spelling here and
  // in the calls below.
  notes_srv::Queue* q = live(oq);
  // If the queue is already gone there is nothing left to release, and the close still succeeds.
  if (!q) return NOERROR;
  pid_t me = self_pid();
  bool any = false;
  for (auto& h : q->holders) {
    // Two opens in one process need two closes: the count goes from 2 to 1 to 0, and only then is
    // the slot cleared.
    if (h.pid == me && h.count > 0 && --h.count == 0) h = Holder{};
    if (h.pid) any = true;
  }
  if (!any) free_queue(oq.r, *q);
  return NOERROR;
}

STATUS MQPut(MQHANDLE Queue, WORD Priority, const char* Buffer, WORD Length, DWORD Options) {
  OpenQueue oq;
  if (!lookup(Queue, &oq)) return ERR_MQ_BAD_HANDLE;
  if (Length > MQ_MAX_MSGSIZE) return ERR_MQ_MSG_TOO_BIG;
  if (Length && !Buffer) return ERR_BAD_PARAM;
  const Refusal refusal = refusal_asked();
  Region* r = oq.r;
  std::string name;
  {
    Lock l(r);
    notes_srv::Queue* q = live(oq);
    if (!q) return ERR_NO_SUCH_MQ;
    // The name is copied while the lock is held, since it is used below when the slot may already
    // have changed.
    name.assign(q->name, strnlen(q->name, kNameLen));
  }
  notes::crash_point("put", name);  // outside the lock of the queues
  if (!refusal.status || refusal.queue != name) {
    STATUS s;
    {
      Lock l(r);
      // The lock was let go for the crash point, so the queue is looked up anew; it may have been
      // freed in between.
      notes_srv::Queue* q = live(oq);
      s = q ? put_entry(r, *q, Priority, Buffer, Length) : ERR_NO_SUCH_MQ;
    }
    if (s == NOERROR) notes::crash_point("queued", name);
    return s;
  }
  fprintf(stderr, "NotesSimRefusePut: %s refused a put to %s (%u)\n", program_invocation_short_name, name.c_str(),
          static_cast<unsigned>(refusal.status));
  return refusal.status;
}

static STATUS mq_get(MQHANDLE Queue, char* Buffer, WORD BufLength, DWORD Options, DWORD Timeout, WORD* retMsgLength,
                     std::string* name) {
  if (retMsgLength) *retMsgLength = 0;
  OpenQueue oq;
  if (!lookup(Queue, &oq)) return ERR_MQ_BAD_HANDLE;
  Region* r = oq.r;
  int64_t deadline = 0;
  // Milliseconds become nanoseconds: 500 gives 500,000,000. A timeout of 0 leaves the deadline at
  // 0, which means waiting without limit.
  if ((Options & MQ_WAIT_FOR_MSG) && Timeout) deadline = now_ns() + static_cast<int64_t>(Timeout) * 1000000LL;
  Lock l(r);
  for (;;) {
    notes_srv::Queue* q = live(oq);
    if (!q) return ERR_NO_SUCH_MQ;
    // Quit is tested before the count, so entries still queued are no longer delivered once it is
    // set.
    if (q->quit) return ERR_MQ_QUITTING;
    if (q->count) {
      uint32_t e = q->head;
      uint32_t len = r->blocks[e].len;
      // The message stays at the head of the queue, so the caller can come back with a larger
      // buffer.
      if (len > BufLength || (len && !Buffer)) return ERR_MQ_BFR_TOO_SMALL;
      copy_out(r, e, Buffer, len);
      unlink_head(r, *q);
      name->assign(q->name, strnlen(q->name, kNameLen));
      if (retMsgLength) *retMsgLength = static_cast<WORD>(len);
      return NOERROR;
    }
    if (!(Options & MQ_WAIT_FOR_MSG)) return ERR_MQ_EMPTY;
    // Read while the lock is still held, so the value belongs to the empty queue just seen and a
    // later wake-up can be told by its change.
    uint32_t seen = __atomic_load_n(&q->wake_seq, __ATOMIC_SEQ_CST);
    ++q->waiters;  // counted under the lock the changes are made under
    bool woken = l.wait(&q->wake_seq, seen, deadline);
    q = live(oq);  // a queue freed meanwhile counts its waiters no more
    if (q && q->waiters) --q->waiters;
    if (!woken || (deadline && now_ns() >= deadline)) {
      // A message may arrive just as the time runs out. The lock is held again here, so going
      // round once more takes it instead of reporting a timeout.
      if (q && q->count && !q->quit) continue;
      if (q && q->quit) return ERR_MQ_QUITTING;
      return ERR_MQ_TIMEOUT;
    }
  }
}

STATUS MQGet(MQHANDLE Queue, char* Buffer, WORD BufLength, DWORD Options, DWORD Timeout, WORD* retMsgLength) {
  std::string name;
  STATUS s = mq_get(Queue, Buffer, BufLength, Options, Timeout, retMsgLength, &name);
  if (s == NOERROR) notes::crash_point("taken", name);  // the lock of the queues is let go by now
  return s;
}

static STATUS mq_scan(MQHANDLE Queue, char* Buffer, WORD BufLength, DWORD Options, MQ_SCAN_ROUTINE ActionRoutine,
                      void* Context, WORD* retMsgLength, std::string* name) {
  if (retMsgLength) *retMsgLength = 0;
  if (!ActionRoutine) return ERR_BAD_PARAM;
  OpenQueue oq;
  if (!lookup(Queue, &oq)) return ERR_MQ_BAD_HANDLE;
  Region* r = oq.r;
  // The entries present at the start, in order. Those put in during the scan are not visited, so a
  // routine that adds messages cannot make it endless.
  std::vector<uint64_t> seqs;
  {
    Lock l(r);
    notes_srv::Queue* q = live(oq);
    if (!q) return ERR_NO_SUCH_MQ;
    name->assign(q->name, strnlen(q->name, kNameLen));
    if (!q->count) return ERR_MQ_EMPTY;
    for (uint32_t e = q->head; e; e = r->blocks[e].next_entry) seqs.push_back(r->blocks[e].seq);
  }
  // The routine runs without the lock, so it may use the queue itself.
  std::vector<char> entry;
  for (uint64_t seq : seqs) {
    WORD len = 0, prio = 0;
    {
      Lock l(r);
      notes_srv::Queue* q = live(oq);
      if (!q) return ERR_NO_SUCH_MQ;
      uint32_t e = q->head;
      while (e && r->blocks[e].seq != seq) e = r->blocks[e].next_entry;
      if (!e) continue;  // taken meanwhile
      len = static_cast<WORD>(r->blocks[e].len);
      prio = r->blocks[e].prio;
      // One extra zero byte ends the text for the routine and gives it a valid pointer even for an
      // empty message.
      entry.assign(len + 1u, 0);
      copy_out(r, e, entry.data(), len);
    }
    STATUS s = ActionRoutine(entry.data(), len, prio, Context);
    // The routine's status steers the scan: NOERROR goes on, ERR_MQSCAN_DELETE removes the entry
    // and goes on, ERR_MQSCAN_DEQUEUE removes it and returns it in Buffer, and any other status
    // ends the scan and is returned.
    if (s == NOERROR) continue;
    if (s == ERR_MQSCAN_DELETE || s == ERR_MQSCAN_DEQUEUE) {
      // Tested before the entry is unlinked, so a message that does not fit stays in the queue.
      if (s == ERR_MQSCAN_DEQUEUE && (len > BufLength || (len && !Buffer))) return ERR_MQ_BFR_TOO_SMALL;
      Lock l(r);
      notes_srv::Queue* q = live(oq);
      if (!q) return ERR_NO_SUCH_MQ;
      // Searched for again, because other processes may have changed the links while the routine
      // ran without the lock.
      uint32_t prev = 0, e = q->head;
      while (e && r->blocks[e].seq != seq) {
        prev = e;
        e = r->blocks[e].next_entry;
      }
      if (e) unlink_entry(r, *q, prev, e);
      if (s == ERR_MQSCAN_DEQUEUE) {
        if (len) memcpy(Buffer, entry.data(), len);
        if (retMsgLength) *retMsgLength = len;
        return NOERROR;
      }
      continue;
    }
    return s;
  }
  return NOERROR;
}

STATUS MQScan(MQHANDLE Queue, char* Buffer, WORD BufLength, DWORD Options, MQ_SCAN_ROUTINE ActionRoutine,
              void* Context, WORD* retMsgLength) {
  std::string name;
  STATUS s = mq_scan(Queue, Buffer, BufLength, Options, ActionRoutine, Context, retMsgLength, &name);
  // The name is set once the queue has been found, so an early failure passes no crash point.
  if (!name.empty()) notes::crash_point("scanned", name);  // the lock of the queues is let go by now
  return s;
}

WORD MQGetCount(MQHANDLE Queue) {
  OpenQueue oq;
  if (!lookup(Queue, &oq)) return 0;
  Lock l(oq.r);
  notes_srv::Queue* q = live(oq);
  // A full WORD is the most it can report; a bad handle or a vanished queue counts as 0.
  return q ? static_cast<WORD>(q->count > 0xFFFF ? 0xFFFF : q->count) : 0;
}

void MQPutQuitMsg(MQHANDLE Queue) {
  OpenQueue oq;
  if (!lookup(Queue, &oq)) return;
  Lock l(oq.r);
  notes_srv::Queue* q = live(oq);
  if (!q) return;
  // The flag stays until the slot is set up for a new queue. From now on puts and gets return
  // ERR_MQ_QUITTING, and the wake-up lets blocked readers see it at once.
  q->quit = 1;
  wake_all(*q);
}

BOOL MQIsQuitPending(MQHANDLE Queue) {
  OpenQueue oq;
  if (!lookup(Queue, &oq)) return FALSE;
  Lock l(oq.r);
  notes_srv::Queue* q = live(oq);
  return q && q->quit ? TRUE : FALSE;
}

}  // extern "C"

namespace notes_srv {

// A wake-up put into a queue that another process holds, by its name and
// only when it holds nothing yet; the caller does not open it, so never
// holds it, not even for a moment (a queue ends with its last holder).
STATUS wake_queue(const char* QueueName, WORD Priority, const char* Buffer, WORD Length) {
  if (!valid_name(QueueName)) return ERR_MQ_BAD_NAME;
  if (Length > MQ_MAX_MSGSIZE) return ERR_MQ_MSG_TOO_BIG;
  if (Length && !Buffer) return ERR_BAD_PARAM;
  Region* r = region();
  if (!r) return ERR_MQ_NO_SHARED_MEMORY;
  Lock l(r);
  maybe_sweep(r);
  Queue* q = find_queue(r, QueueName);
  if (!q) return ERR_NO_SUCH_MQ;
  // Any entry already queued will wake the reader, so this counts as success although the given
  // text is not added.
  if (q->count) return NOERROR;
  return put_entry(r, *q, Priority, Buffer, Length);
}

}  // namespace notes_srv
