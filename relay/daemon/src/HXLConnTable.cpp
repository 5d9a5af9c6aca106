// The connection table: entries, bucket chains, idle rings, the connector
// role, the connection, write and notify queues, and the notify channels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxl/hxl_conntable.h"
#include "hxl/hxl_global.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

// One flat array cut into a block of reader_conn_count entries per reader. An entry's index
// therefore names its reader, and the entries stay in place while chains and rings link them.
ConnEntry *ConnTable = nullptr;
uint16_t conn_table_size = 0;
// One chain per hash value, each with its own mutex, for finding an entry by host id and security
// level.
ConnBucket *connBuckets = nullptr;
// One ring per reader, holding only entries of that reader's own block.
IdleRing *idleRings = nullptr;
ConnQueue connQueue;
NotifySet *notifySets = nullptr;
NotifyChannel *notifyChannels = nullptr;
// The writer that currently holds the connector role; claimConnector and releaseConnector change
// it under connector_mutex.
uint16_t connector_owner = HXL_NO_CONNECTOR;
// Told the listening port before the first notify channel connects to it.
void (*hxl_notify_listen_hook)(uint16_t port) = nullptr;

namespace {

pthread_mutex_t connector_mutex = PTHREAD_MUTEX_INITIALIZER;

// Records the error and gives the code back, so callers can write it in a return statement. FAIL
// adds the line, which makes the record point at the place that failed.
int fail(int code, int line) {
  NBX_recordError(1, code, 0, __FILE_NAME__, line);
  return code;
}
#define FAIL(c) fail((c), __LINE__)

// Logs a list whose links don't fit together; place tells the call sites apart. Repairing the list
// is left to the caller.
void collapse(const char *what, int place) {
  char line[96];
  std::snprintf(line, sizeof line, "UNEXPECTED: %s collapsed: %d", what, place);
  HXL_LOGINFO(line);
}

// Queue family: circular doubly linked through next/prev.
template <typename N>
void queuePut(N *&first, N *n, const char *what, int place) {
  // The head's prev is the tail, so appending needs no walk. The function takes no lock, so the
  // queue must be guarded by its caller. A lone node points at itself in both directions, which
  // queueGet relies on.
  if (!first) {
    n->next = n->prev = n;
    first = n;
  } else if (first->prev) {
    N *last = first->prev;
    last->next = n;
    n->prev = last;
    n->next = first;
    first->prev = n;
  } else {
    // Without a tail link there is nothing to append to, so the queue starts again with n as its
    // only node.
    collapse(what, place);
    n->next = n->prev = n;
    first = n;
  }
}

// Takes the oldest node off the queue. An empty queue also gives 0, with *out null, so callers
// have to test the node as well as the return code.
template <typename N>
int queueGet(N *&first, N **out, const char *what, int place) {
  *out = nullptr;
  N *f = first;
  if (!f) return 0;
  // The last node points at itself both ways; removing it empties the queue.
  if (f->next == f && f->prev == f) {
    first = nullptr;
  } else if (f->next != f && f->prev != f) {
    first = f->next;
    if (!f->next || !f->prev)
      collapse(what, place);
    else {
      f->prev->next = f->next;
      f->next->prev = f->prev;
    }
  } else {
    // Only one of the two links points back at the node, which no valid queue has; the node is
    // left in place and nothing is given out.
    return FAIL(NBX_ERROR);
  }
  // The cleared links keep the caller from reaching the queue through a node it now owns.
  f->next = f->prev = nullptr;
  *out = f;
  return 0;
}

// Integer division by the block size: with 16 entries per reader, indexes 32 to 47 give reader 2.
uint16_t readerOf(const ConnEntry *e) { return static_cast<uint16_t>(e->index / reader_conn_count); }

// Rebuilds a reader's ring from its whole block, first entry first.
void rebuildRing(uint16_t reader) {
  // For reader 2 with 16 entries, b is 32 and the ring runs 32, 33, up to 47 and back to 32.
  // Adding n before subtracting 1 keeps the unsigned index from wrapping at i = 0, whose
  // predecessor is 47.
  const uint32_t b = uint32_t(reader) * reader_conn_count;
  const uint32_t n = reader_conn_count;
  for (uint32_t i = 0; i < n; ++i) {
    ConnEntry *e = &ConnTable[b + i];
    e->ringNext = &ConnTable[b + (i + 1) % n];
    e->ringPrev = &ConnTable[b + (i + n - 1) % n];
    e->inRing = 1;
  }
  idleRings[reader].first = &ConnTable[b];
}

// Expects both links to be set and the ring's mutex to be held. It changes the links only; the
// inRing mark is left to the callers.
int unlinkRing(IdleRing &r, ConnEntry *e) {
  if (e->ringNext == e && e->ringPrev == e) {
    r.first = nullptr;
  } else if (e->ringNext != e && e->ringPrev != e) {
    // The head moves on first, so that r.first doesn't keep pointing at an entry outside the ring.
    if (r.first == e) r.first = e->ringNext;
    e->ringPrev->ringNext = e->ringNext;
    e->ringNext->ringPrev = e->ringPrev;
  } else {
    return FAIL(NBX_ERROR);
  }
  e->ringNext = e->ringPrev = nullptr;
  return 0;
}

// Turns the pthread result into the daemon's own error code.
int mutexInit(pthread_mutex_t *m) {
  const int rc = pthread_mutex_init(m, nullptr);
  return rc == 0 ? 0 : FAIL(NBX_ERR_MUTEX_INIT);
}

// n zeroed elements (at least one allocated), each with its mutex ready.
template <class T>
int allocLocked(uint16_t n, T **out) {
  // At least one element is requested because calloc may return null for a size of zero, which
  // would look like a lack of memory. The zero fill also leaves the list heads empty.
  auto *a = static_cast<T *>(std::calloc(n ? n : 1, sizeof(T)));
  if (!a) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  for (uint16_t i = 0; i < n; ++i)
    if (mutexInit(&a[i].mutex) != 0) {
      // *out is not yet set here, so the caller's global keeps its former value.
      std::free(a);
      return NBX_ERR_MUTEX_INIT;
    }
  *out = a;
  return 0;
}

// Links e into the circular list that starts at first, at its head or its
// tail; false, with e left out, when the list's first entry is unlinked.
template <ConnEntry *ConnEntry::*Next, ConnEntry *ConnEntry::*Prev>
bool linkCircular(ConnEntry *&first, ConnEntry *e, uint16_t atTail) {
  // The member pointers let one routine serve both the bucket chains and the idle rings, which run
  // through different links of the same entry.
  if (!first) {
    e->*Next = e->*Prev = e;
    first = e;
    return true;
  }
  // Nothing has been changed at this point, so the caller can repair the list in its own way.
  if (!(first->*Prev)) return false;
  ConnEntry *f = first, *last = f->*Prev;
  last->*Next = e;
  e->*Prev = last;
  e->*Next = f;
  f->*Prev = e;
  // Head and tail insertion make the same splice between last and first; only the start differs.
  // Adding C to A, B gives the circle A, B, C, and starting it at C turns that into C, A, B.
  if (!atTail) first = e;
  return true;
}

}  // namespace

extern "C" {

// Fills in defaults for settings that are 0, then builds entries, buckets and rings. With all
// defaults that is 8 readers of 16 entries, so 128 entries. It must run before the functions that
// index the table or its buckets and rings, since these use the counts fixed here.
int initConnTable(void) {
  if (reader_count == 0) reader_count = 8;
  if (reader_conn_count == 0) reader_conn_count = 16;
  if (hash_count == 0) hash_count = 32;
  if (writer_count == 0) writer_count = 4;
  if (max_idle_time == 0) max_idle_time = 300;
  // Multiplied in 32 bits, so that the test below sees the true size and not one cut to 16 bits.
  const uint32_t n = uint32_t(reader_count) * reader_conn_count;
  // Entry numbers and the table size are 16-bit; a larger table cannot be addressed.
  if (n > 0xFFFFu) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  auto *t = static_cast<ConnEntry *>(std::calloc(n, sizeof(ConnEntry)));
  if (!t) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  for (uint32_t i = 0; i < n; ++i) {
    ConnEntry &e = t[i];
    e.index = static_cast<uint16_t>(i);
    // Matches initIdleRings, which links the whole table into the rings.
    e.inRing = 1;
    e.bucket = HXL_NO_BUCKET;
    // -1 means that no reader and no writer holds the entry.
    e.reader = e.writer = -1;
    if (mutexInit(&e.lock) != 0) {
      std::free(t);
      return NBX_ERR_MUTEX_INIT;
    }
  }
  // The table has to be in place before initIdleRings, because rebuildRing writes the ring links
  // into ConnTable.
  ConnTable = t;
  conn_table_size = static_cast<uint16_t>(n);
  int rc = initConnBuckets();
  if (rc == 0) rc = initIdleRings();
  if (rc != 0) {
    NBX_ERR_INHERENT(rc);
    std::free(t);
    ConnTable = nullptr;
    conn_table_size = 0;
  }
  return rc;
}

int initConnBuckets(void) {
  return allocLocked(hash_count, &connBuckets);
}

// Needs ConnTable to exist, since the rings are linked through its entries; at the start each ring
// holds its reader's full block.
int initIdleRings(void) {
  const int rc = allocLocked(reader_count, &idleRings);
  if (rc != 0) return rc;
  for (uint16_t i = 0; i < reader_count; ++i) rebuildRing(i);
  return 0;
}

// XORs the last 64 bytes of the id, or all of a shorter one, into 0xFFFF, then adds the level. For
// "AB" at level 1 with 32 buckets: 0xFFFF becomes 0xFFBE, then 0xFFFC, plus 1 is 0xFFFD, which
// gives bucket 29. XOR ignores order, so "BA" lands there too, and lookups must compare the full
// id.
int hashConnKey(const char *hostID, uint16_t security, uint16_t *bucket) {
  if (!hostID || !bucket || security > 5 || hash_count == 0) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  uint16_t h = 0xFFFF;
  const size_t len = std::strlen(hostID);
  const size_t n = len < 64 ? len : 64;
  for (size_t i = len - n; i < len; ++i)
    h = static_cast<uint16_t>(h ^ static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(hostID[i]))));
  // Levels three apart share a bucket, in step with the % 3 comparison in findConnEntry; changing
  // only one of the two would make entries impossible to find. The cast lets the sum wrap at 16
  // bits.
  h = static_cast<uint16_t>(h + security % 3);
  *bucket = static_cast<uint16_t>(h % hash_count);
  return 0;
}

// An unknown id is no error: the function gives 0 with *found 0 and a null entry. It doesn't take
// the bucket's mutex, so the caller must keep the chain from changing during the walk and while it
// claims the result.
int findConnEntry(const char *hostID, uint16_t security, ConnEntry **entry, uint32_t *found) {
  if (!hostID || !entry || !found || security > 5) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *entry = nullptr;
  *found = 0;
  uint16_t b;
  int rc = hashConnKey(hostID, security, &b);
  if (rc != 0) return rc;
  ConnEntry *first = connBuckets[b].first;
  ConnEntry *e = first;
  while (e) {
    if (e->security % 3 == security % 3 && e->hostID && std::strcmp(e->hostID, hostID) == 0) {
      *entry = e;
      *found = 1;
      return 0;
    }
    e = e->hashNext;
    // The chain is circular, so coming back to the first entry ends the search; the loop condition
    // covers a missing link.
    if (e == first) break;
  }
  return 0;
}

// Links the entry into the chain named by e->bucket, with the bucket's mutex held by the caller.
// An entry without a bucket or one already linked is left alone with 0, so a repeated call does no
// harm.
int hashConnEntry(ConnEntry *e, uint16_t atTail) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (e->bucket == HXL_NO_BUCKET || e->bucket >= hash_count) return 0;
  if (e->hashNext && e->hashPrev) return 0;
  // One link without the other can't come from a proper insert or removal, so it is reported
  // instead of being overwritten.
  if ((e->hashNext == nullptr) != (e->hashPrev == nullptr)) return FAIL(NBX_ERROR);
  ConnBucket &b = connBuckets[e->bucket];
  // If the chain's head has lost its links, the chain starts again with this entry alone.
  if (!linkCircular<&ConnEntry::hashNext, &ConnEntry::hashPrev>(b.first, e, atTail)) {
    collapse("ConnTable", 1);
    e->hashNext = e->hashPrev = e;
    b.first = e;
  }
  return 0;
}

// The counterpart of hashConnEntry, also under the bucket's mutex. It needs e->bucket unchanged
// since the insert, so callers reset the bucket only afterwards.
int unhashConnEntry(ConnEntry *e) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (e->bucket == HXL_NO_BUCKET || e->bucket >= hash_count) return 0;
  if (!e->hashNext && !e->hashPrev) return 0;
  if (!e->hashNext || !e->hashPrev) return FAIL(NBX_ERROR);
  ConnBucket &b = connBuckets[e->bucket];
  if (!b.first) {
    collapse("ConnTable", 2);
    return 0;
  }
  if (e->hashNext == e && e->hashPrev == e) {
    if (b.first != e) collapse("ConnTable", 3);
    b.first = nullptr;
  } else if (e->hashNext != e && e->hashPrev != e) {
    // Removing the head makes its successor the new head: A, B, C without A becomes B, C.
    if (b.first == e) b.first = e->hashNext;
    e->hashPrev->hashNext = e->hashNext;
    e->hashNext->hashPrev = e->hashPrev;
  } else {
    return FAIL(NBX_ERROR);
  }
  e->hashNext = e->hashPrev = nullptr;
  return 0;
}

// Links the entry into its own reader's ring, at the head when atTail is 0. The ring's mutex must
// be held, and the caller sets inRing itself. An entry already in a ring stays where it is.
int ringConnEntry(ConnEntry *e, uint16_t atTail) {
  if (!e || !idleRings) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (e->ringNext && e->ringPrev) return 0;
  if ((e->ringNext == nullptr) != (e->ringPrev == nullptr)) return FAIL(NBX_ERROR);
  const uint16_t rd = readerOf(e);
  IdleRing &r = idleRings[rd];
  if (!linkCircular<&ConnEntry::ringNext, &ConnEntry::ringPrev>(r.first, e, atTail)) {
    collapse("ConnTable", 4);
    // The rebuilt ring covers the whole block, this entry included, so it needs no separate
    // insert.
    rebuildRing(rd);
  }
  return 0;
}

int unringConnEntry(ConnEntry *e) {
  if (!e || !idleRings) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (!e->ringNext && !e->ringPrev) return 0;
  if (!e->ringNext || !e->ringPrev) return FAIL(NBX_ERROR);
  const uint16_t rd = readerOf(e);
  IdleRing &r = idleRings[rd];
  // The entry has links, yet the ring is empty, or the entry forms a circle of its own that the
  // ring doesn't start with. The rebuild gives it proper neighbours, from which unlinkRing can
  // then remove it.
  if (!r.first || (e->ringNext == e && e->ringPrev == e && r.first != e)) {
    collapse("ConnTable", 5);
    rebuildRing(rd);
  }
  return unlinkRing(r, e);
}

// Takes the head of the reader's ring; the caller holds the ring's mutex. Entries freed to the
// head come out first, those freed to the tail last.
int takeIdleEntry(uint16_t reader, ConnEntry **entry) {
  if (!entry || reader >= reader_count || !idleRings) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *entry = nullptr;
  IdleRing &r = idleRings[reader];
  ConnEntry *f = r.first;
  // An empty ring is handled like a damaged one: the block is linked again as a whole and its
  // first entry is given out. Membership after a rebuild says nothing about use, so the entry's
  // own reader and writer fields are what tells whether it is free.
  if (!f || !f->ringNext || !f->ringPrev) {
    collapse("ConnTable", 6);
    rebuildRing(reader);
    f = r.first;
  }
  const int rc = unlinkRing(r, f);
  if (rc != 0) return rc;
  *entry = f;
  return 0;
}

int initConnector(void) {
  pthread_mutex_lock(&connector_mutex);
  connector_owner = HXL_NO_CONNECTOR;
  pthread_mutex_unlock(&connector_mutex);
  return 0;
}

// Gives 1 when the writer holds the role afterwards and 0 otherwise, errors included, so the
// result can't be read as an error code. Claiming again while holding the role succeeds but isn't
// counted: one release gives it up.
int claimConnector(uint16_t writer) {
  if (writer >= writer_count) {
    FAIL(NBX_ERR_ILLEGAL_PARAM);
    return 0;
  }
  if (pthread_mutex_lock(&connector_mutex) != 0) return 0;
  int got = 0;
  if (connector_owner == HXL_NO_CONNECTOR || connector_owner == writer) {
    connector_owner = writer;
    got = 1;
  }
  pthread_mutex_unlock(&connector_mutex);
  return got;
}

void releaseConnector(uint16_t writer) {
  if (writer >= writer_count) {
    FAIL(NBX_ERR_ILLEGAL_PARAM);
    return;
  }
  if (pthread_mutex_lock(&connector_mutex) != 0) return;
  // Only the holder can give the role up; a call from another writer changes nothing.
  if (connector_owner == writer) connector_owner = HXL_NO_CONNECTOR;
  pthread_mutex_unlock(&connector_mutex);
}

int initConnQueue(void) {
  connQueue.first = nullptr;
  return mutexInit(&connQueue.mutex);
}

// A new message starts with a parked count of 0.
int putConnQueue(void *buf, uint32_t len, char *nextHop, uint16_t security) {
  return putConnQueueParked(buf, len, nextHop, security, 0);
}

// On success the queue owns buf and nextHop. On any failure both still belong to the caller, and
// parkWriteQueueNode relies on that when it frees them itself.
int putConnQueueParked(void *buf, uint32_t len, char *nextHop, uint16_t security, uint16_t parked) {
  if (!buf || !nextHop || security > 5) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  // The node is allocated and filled before the lock is taken, so the mutex covers only the
  // linking.
  auto *n = static_cast<ConnQueueNode *>(std::calloc(1, sizeof(ConnQueueNode)));
  if (!n) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  n->buf = static_cast<unsigned char *>(buf);
  n->len = len;
  n->nextHop = nextHop;
  n->security = security;
  n->parked = parked;
  pthread_mutex_lock(&connQueue.mutex);
  queuePut(connQueue.first, n, "ConnQueue", 1);
  pthread_mutex_unlock(&connQueue.mutex);
  return 0;
}

// The node given out belongs to the caller, together with its buffer and next hop. An empty queue
// gives 0 and a null node.
int getConnQueue(ConnQueueNode **node) {
  if (!node) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  pthread_mutex_lock(&connQueue.mutex);
  const int rc = queueGet(connQueue.first, node, "ConnQueue", 2);
  pthread_mutex_unlock(&connQueue.mutex);
  return rc;
}

// Without a next hop the message can't be parked later; if the entry is freed, parkWriteQueueNode
// drops it.
int putWriteQueue(ConnEntry *e, void *buf, uint32_t len) { return putWriteQueueHop(e, buf, len, nullptr, 0, 0); }

// Takes no lock of its own, unlike the connection queue, so the caller must guard the entry's
// queue. Ownership of buf and nextHop passes to the node only on success.
int putWriteQueueHop(ConnEntry *e, void *buf, uint32_t len, char *nextHop, uint16_t security, uint16_t parked) {
  if (!e || !buf) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  auto *n = static_cast<WriteQueueNode *>(std::calloc(1, sizeof(WriteQueueNode)));
  if (!n) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  n->buf = static_cast<unsigned char *>(buf);
  n->len = len;
  n->nextHop = nextHop;
  n->security = security;
  n->parked = parked;
  queuePut(e->writeQueue, n, "WriteQueue", 1);
  return 0;
}

int getWriteQueue(ConnEntry *e, WriteQueueNode **node) {
  if (!e || !node) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  return queueGet(e->writeQueue, node, "WriteQueue", 2);
}

// Frees the queued messages without sending them; parkWriteQueue is the variant that tries to save
// them.
int cleanWriteQueue(ConnEntry *e) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int count = 0;
  WriteQueueNode *n = nullptr;
  // The loop ends on an empty queue, which gives 0 with a null node, or on a queue shape that
  // queueGet refuses.
  while (queueGet(e->writeQueue, &n, "WriteQueue", 3) == 0 && n) {
    vx_mp_free(n->buf);
    vx_mp_free(n->nextHop);
    std::free(n);
    ++count;
  }
  // a shape the walk refuses is dropped from the entry rather than kept
  e->writeQueue = nullptr;
  char line[96];
  std::snprintf(line, sizeof line, "UNEXPECTED: clean WriteQueue, %d msgs : %d", count, 1);
  HXL_LOGINFO(line);
  return 0;
}

// Moves the message to the connection queue for another try, or frees it, and gives 1 or 0
// accordingly. The node is used up either way.
int parkWriteQueueNode(WriteQueueNode *n) {
  if (!n) return 0;
  int parked = 0;
  // The parked count travels with the message and grows by one per move, so a message whose hop
  // keeps failing is dropped once it reaches HXL_MAX_PARKED instead of circling for ever. Buffer
  // and hop pass to the new node, and only the old node is freed below.
  if (n->nextHop && n->parked < HXL_MAX_PARKED && n->security <= 5 &&
      putConnQueueParked(n->buf, n->len, n->nextHop, n->security, static_cast<uint16_t>(n->parked + 1)) == 0) {
    parked = 1;
  } else {
    vx_mp_free(n->buf);
    vx_mp_free(n->nextHop);
  }
  std::free(n);
  return parked;
}

// Empties the entry's queue in order, so parked messages keep their sequence on the connection
// queue. freeEntryLocked calls this under the entry lock, and the connection queue's mutex is
// taken inside it.
int parkWriteQueue(ConnEntry *e, int place) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (!e->writeQueue) return 0;
  int parked = 0, dropped = 0;
  WriteQueueNode *n = nullptr;
  while (queueGet(e->writeQueue, &n, "WriteQueue", 4) == 0 && n) {
    if (parkWriteQueueNode(n))
      ++parked;
    else
      ++dropped;
    n = nullptr;
  }
  e->writeQueue = nullptr;
  char line[128];
  if (parked) {
    std::snprintf(line, sizeof line, "UNUSUAL: Park %d msgs of entry %d's WriteQueue on ConnQueue: %d", parked,
                  e->index, place);
    HXL_LOGINFO(line);
  }
  if (dropped) {
    std::snprintf(line, sizeof line, "UNEXPECTED: clean WriteQueue, %d msgs : %d", dropped, place);
    HXL_LOGINFO(line);
  }
  return 0;
}

int initNotifySet(void) {
  return allocLocked(reader_count, &notifySets);
}

// Only queues the handle under the set's mutex; waking the reader is a separate call to
// notifyReader.
int putNotifySet(uint16_t reader, ZEPL_CONN_HANDLE *conn) {
  if (reader >= reader_count || !conn || !notifySets) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  auto *n = static_cast<NotifyNode *>(std::calloc(1, sizeof(NotifyNode)));
  if (!n) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  n->conn = conn;
  pthread_mutex_lock(&notifySets[reader].mutex);
  queuePut(notifySets[reader].first, n, "NotifySet", 1);
  pthread_mutex_unlock(&notifySets[reader].mutex);
  return 0;
}

// As with the other queues, 0 with a null node means there is nothing left.
int getNotifySet(uint16_t reader, NotifyNode **node) {
  if (reader >= reader_count || !node || !notifySets) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  pthread_mutex_lock(&notifySets[reader].mutex);
  const int rc = queueGet(notifySets[reader].first, node, "NotifySet", 2);
  pthread_mutex_unlock(&notifySets[reader].mutex);
  return rc;
}

int getInnerPort(uint16_t *port) {
  if (!port) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  // One byte larger than the length passed on and filled with zeros, so the text ends in a null
  // byte even when the value fills all HXL_CFG_BUF bytes.
  char buf[HXL_CFG_BUF + 1] = {};
  unsigned short len = HXL_CFG_BUF;
  if (NBX_getCfgData("InnerPort", buf, &len) != 0 || buf[0] == 0) return FAIL(NBX_ERROR);
  char *end = nullptr;
  const long v = std::strtol(buf, &end, 10);
  // end equal to buf means there was no number at all. Digits followed by other text are accepted
  // up to that text, and 0 counts as a valid port.
  if (end == buf || v < 0 || v > 65535) return FAIL(NBX_ERROR);
  *port = static_cast<uint16_t>(v);
  return 0;
}

// Gives -1 for a candidate equal to one of the daemon's own ports, otherwise a port from 10000 to
// 49999. So 30000 stays, 61000 becomes 61000 % 50000 = 11000, and 50001 becomes 1 and is raised to
// 10000.
int notifyListenPort(uint16_t candidate, uint16_t innerPort, uint16_t outerPort) {
  if (candidate == innerPort || candidate == outerPort) return -1;
  uint32_t c = candidate;
  if (c >= 50000) c %= 50000;
  if (c <= 10000) c = 10000;
  return static_cast<int>(c);
}

namespace {

// made is the number of leading channels that may hold handles. Either end can still be null after
// a partial setup, so each is checked; with made 0 only the array is freed.
void releaseChannels(uint16_t made) {
  for (uint16_t i = 0; i < made; ++i) {
    if (notifyChannels[i].sendConn) ZEPL_Close(notifyChannels[i].sendConn);
    if (notifyChannels[i].recvConn) ZEPL_Close(notifyChannels[i].recvConn);
  }
  std::free(notifyChannels);
  notifyChannels = nullptr;
}

// Accepts on the listener until the peer is this client end; any other
// connection is closed, so that no outsider becomes a wake-up channel.
int acceptOwnEnd(ZEPL_CONN_HANDLE *listener, ZEPL_CONN_HANDLE *client, ZEPL_CONN_HANDLE **out) {
  sockaddr_in local{};
  socklen_t sl = sizeof local;
  // The client's own local address is what the listener sees as the peer, which is how the
  // matching connection is recognised.
  if (getsockname(client->fd, reinterpret_cast<sockaddr *>(&local), &sl) != 0) return FAIL(NBX_ERR_SOCKET_ACCEPT_FAILED);
  char want[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, want, sizeof want);
  // The limit keeps a stream of foreign connections from holding up the start without end.
  for (int tries = 0; tries < 64; ++tries) {
    ZEPL_REMOTE_ADDR from{};
    ZEPL_CONN_HANDLE *h = nullptr;
    if (ZEPL_Socket_Accept(listener, &from, &h) != 0 || !h) return FAIL(NBX_ERR_SOCKET_ACCEPT_FAILED);
    // The port from getsockname is in network byte order and has to be converted before the
    // comparison.
    if (from.port == ntohs(local.sin_port) && std::strcmp(from.host, want) == 0) {
      *out = h;
      return 0;
    }
    HXL_LOGINFO("UNUSUAL: notify channel refused a foreign peer");
    ZEPL_Close(h);
  }
  return FAIL(NBX_ERR_SOCKET_ACCEPT_FAILED);
}

}  // namespace

// Builds a loopback connection per reader: notifyReader writes to sendConn and drainNotifyChannel
// reads from recvConn, so a wake-up arrives as readable data on a connection. It needs the inner
// port setting and hxl_outer_port first. On failure everything opened so far is closed and
// notifyChannels is null again.
int initNotifyChannels(void) {
  uint16_t inner = 0;
  int rc = getInnerPort(&inner);
  if (rc != 0) return rc;
  if (hxl_outer_port == 0) return FAIL(NBX_ERROR);
  notifyChannels = static_cast<NotifyChannel *>(std::calloc(reader_count ? reader_count : 1, sizeof(NotifyChannel)));
  if (!notifyChannels) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  for (uint16_t i = 0; i < reader_count; ++i)
    if (mutexInit(&notifyChannels[i].mutex) != 0) {
      releaseChannels(0);
      return NBX_ERR_MUTEX_INIT;
    }
  ZEPL_CONN_HANDLE *listener = nullptr;
  int port = -1;
  uint16_t cand = static_cast<uint16_t>(hxl_outer_port + 1);
  // The search begins just above the outer port. cand has 16 bits and wraps from 65535 to 0, which
  // notifyListenPort turns into 10000.
  for (int round = 0; round < 32768 && !listener; ++round, ++cand) {
    const int p = notifyListenPort(cand, inner, hxl_outer_port);
    if (p < 0) continue;
    if (ZEPL_Socket_Initiate_WithOpt(1, p, &listener, 2, 1) == 0 && listener)
      port = p;
    else
      listener = nullptr;
  }
  if (!listener) {
    releaseChannels(0);
    return FAIL(NBX_ERROR);
  }
  if (hxl_notify_listen_hook) hxl_notify_listen_hook(static_cast<uint16_t>(port));
  rc = 0;
  uint16_t made = 0;
  for (; made < reader_count && rc == 0; ++made) {
    NotifyChannel &ch = notifyChannels[made];
    if (ZEPL_Socket_Initiate(1, 0, &ch.sendConn) != 0 || !ch.sendConn) {
      // Set to null so that releaseChannels doesn't try to close it.
      ch.sendConn = nullptr;
      rc = FAIL(NBX_ERR_SOCKET_INIT_FAILED);
      break;
    }
    ZEPL_REMOTE_ADDR to{};
    std::snprintf(to.host, sizeof to.host, "127.0.0.1");
    to.port = static_cast<uint32_t>(port);
    if (ZEPL_Socket_Connect(&to, nullptr, ch.sendConn) != 0) {
      rc = FAIL(NBX_ERR_SOCKET_CONNECT_FAILED);
      break;
    }
    rc = acceptOwnEnd(listener, ch.sendConn, &ch.recvConn);
  }
  // After a break, made is still the index of the half-built channel, so one is added to include
  // it: a failed connect on channel 2 gives 3. A failed accept has already passed the loop's
  // increment, so the count may cover one more channel, which is still zeroed and has nothing to
  // close; the cap keeps it inside the array.
  if (rc != 0) made = static_cast<uint16_t>(made + 1 > reader_count ? reader_count : made + 1);
  // The listener is needed only while the pairs are made; closing it leaves no port open to later
  // connections.
  const int crc = ZEPL_Close(listener);
  if (rc == 0 && crc != 0) rc = FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
  if (rc != 0) releaseChannels(made);
  return rc;
}

// Makes the reader's receiving end readable by sending its number as two big-endian bytes, 00 03
// for reader 3. The drain side discards the content; the arrival is the signal.
int notifyReader(uint16_t reader) {
  if (reader >= reader_count || !notifyChannels) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  NotifyChannel &ch = notifyChannels[reader];
  const unsigned char b[2] = {static_cast<unsigned char>(reader >> 8), static_cast<unsigned char>(reader & 0xFF)};
  // Sending and counting happen under one lock, so a drain sees pending equal to the bytes that
  // were sent and not yet read.
  pthread_mutex_lock(&ch.mutex);
  const int n = ZEPL_Send(ch.sendConn, b, 2);
  int rc = 0;
  if (n != 2)
    rc = FAIL(NBX_ERR_TCP_SEND_FAILED);
  else
    ch.pending = static_cast<uint16_t>(ch.pending + 2);
  pthread_mutex_unlock(&ch.mutex);
  return rc;
}

// Empties the channel so that old wake-ups don't signal again. Several notifications may be read
// at once and count as a single wake-up.
int drainNotifyChannel(uint16_t reader) {
  if (reader >= reader_count || !notifyChannels) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  NotifyChannel &ch = notifyChannels[reader];
  unsigned char buf[256];
  int rc = 0;
  pthread_mutex_lock(&ch.mutex);
  // The count decides when to stop, not the connection: a receive on an empty channel could wait
  // while the mutex is held and block notifyReader. With 300 bytes pending, full reads take 256
  // and then 44.
  while (ch.pending > 0) {
    const int n = ZEPL_Recv(ch.recvConn, buf, sizeof buf);
    if (n < 0) {
      rc = FAIL(NBX_ERR_TCP_RECV_FAILED);
      break;
    }
    if (n == 0) {
      rc = FAIL(NBX_ERR_CONNECTION_BROKEN);
      break;
    }
    // Held at 0, since the unsigned count would otherwise wrap to a large value and keep the loop
    // reading.
    ch.pending = static_cast<uint16_t>(n >= ch.pending ? 0 : ch.pending - n);
  }
  pthread_mutex_unlock(&ch.mutex);
  return rc;
}

}  // extern "C"
