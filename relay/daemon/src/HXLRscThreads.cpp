// The transport's threads and start: the accept thread, the readers that
// bind and serve the connections of their blocks, the writers that send
// queued messages, the idle-connection closer, and the start-up itself.
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxl/hxl_global.h"
#include "hxl/hxl_parser.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_rml.h"
#include "hxl/hxl_routing.h"
#include "hxl/hxl_rscmgnt.h"
#include "hxl_rsc_util.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"

using hxlrsc::shown;

int32_t hxl_connect_timeout = -1;

namespace {

void flushErrors() {
  printErrStack();
  clearErrStack();
}

uint16_t readerOf(const ConnEntry *e) { return static_cast<uint16_t>(e->index / reader_conn_count); }

// Into its reader's idle ring, at the head or the tail, under the ring's
// mutex; with onlyOut only when it is out of the ring, with onlyFree also only
// while no writer holds it.
void ringIn(ConnEntry *e, uint16_t atTail, bool onlyOut, bool onlyFree) {
  IdleRing &r = idleRings[readerOf(e)];
  pthread_mutex_lock(&r.mutex);
  if ((!onlyOut || e->inRing == 0) && (!onlyFree || e->writer == -1)) {
    ringConnEntry(e, atTail);
    e->inRing = 1;
  }
  pthread_mutex_unlock(&r.mutex);
}
void ringLast(ConnEntry *e) { ringIn(e, 1, false, false); }
void ringFirst(ConnEntry *e) { ringIn(e, 0, false, false); }
void unring(ConnEntry *e) {
  IdleRing &r = idleRings[readerOf(e)];
  pthread_mutex_lock(&r.mutex);
  if (e->inRing == 1) {
    unringConnEntry(e);
    e->inRing = 0;
  }
  pthread_mutex_unlock(&r.mutex);
}
// With the entry lock held. inRing is tested under the ring's mutex, where
// writers take entries out of the ring before they get the entry lock.
void ringFirstIfFree(ConnEntry *e) { ringIn(e, 0, true, true); }
void ringLastIfOut(ConnEntry *e) { ringIn(e, 1, true, false); }
void hashFirst(ConnEntry *e) {
  if (e->bucket >= hash_count) return;
  pthread_mutex_lock(&connBuckets[e->bucket].mutex);
  hashConnEntry(e, 0);
  pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
}
void unhash(ConnEntry *e) {
  if (e->bucket >= hash_count) return;
  pthread_mutex_lock(&connBuckets[e->bucket].mutex);
  unhashConnEntry(e);
  pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
}

[[noreturn]] void endProcess(int code) {
  flushErrors();
  std::fflush(stdout);
  std::exit(code);
}

int16_t threadArg(void *arg) { return static_cast<int16_t>(reinterpret_cast<intptr_t>(arg)); }

// The listener on OuterPort, or null.
ZEPL_CONN_HANDLE *openListener() {
  ZEPL_CONN_HANDLE *l = nullptr;
  if (ZEPL_Socket_Initiate(1, hxl_outer_port, &l) != 0) return nullptr;
  return l;
}

}  // namespace

extern "C" {

void setConnectTimeout(int32_t v) { hxl_connect_timeout = v < 0 ? 20 : v; }

/* ---- accept thread ---- */

void *HXL_accept_thr(void *arg) {
  if (threadArg(arg) != -2) {
    FAIL(NBX_ERR_ILLEGAL_PARAM);
    endProcess(NBX_ERR_ILLEGAL_PARAM);
  }
  ZEPL_CONN_HANDLE *listener = openListener();
  if (!listener) {
    FAIL(NBX_ERR_SOCKET_INIT_FAILED);
    endProcess(NBX_ERR_SOCKET_INIT_FAILED);
  }
  ZEPL_CONN_HANDLE_SET *wait = nullptr;
  if (ZEPL_CONN_INIT(&wait) != 0) endProcess(NBX_ERR_MEM_ALLOC_FAILED);
  for (;;) {
    ZEPL_CONN_ZERO(wait);
    ZEPL_CONN_SET(listener, wait);
    int rc = ZEPL_Select(wait, nullptr, nullptr, nullptr);
    ZEPL_CONN_HANDLE *conn = nullptr;
    bool reopen = false;
    ZEPL_REMOTE_ADDR peer{};
    if (rc < 0) {
      FAIL(NBX_ERR_SOCKET_SELECT_FAILED);
      reopen = true;
    } else if (!ZEPL_CONN_ISSET(listener, wait)) {
      continue;
    } else if (ZEPL_Socket_Accept(listener, &peer, &conn) != 0) {
      conn = nullptr;
      FAIL(NBX_ERR_SOCKET_ACCEPT_FAILED);
      reopen = true;
    }
    if (!reopen) {
      if (standalone_nbx == 1) {
        if (ZEPL_Close(conn) != 0) {
          FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
          flushErrors();
        }
        continue;
      }
      // A bad or silent peer costs only its own connection.
      int type = 5;
      rc = 0;
      if (ZEPL_Conn_Set_Timeout(5, conn) != 0) rc = FAIL(NBX_ERR_SOCKET_INIT_FAILED);
      if (rc == 0 && ZEPL_Nego_Recv(serverSSLContext, &type, conn) != 0) rc = FAIL(NBX_ERR_NEGO_RECV_FAILED);
      if (rc == 0 && ZEPL_Conn_Set_Timeout(0, conn) != 0) rc = FAIL(NBX_ERR_SOCKET_INIT_FAILED);
      int r = 0;
      if (rc == 0) {
        r = nextReader();
        if (r < 0) rc = PASS(r);
      }
      if (rc == 0) {
        rc = putNotifySet(static_cast<uint16_t>(r), conn);
        if (rc != 0) PASS(rc);
      }
      if (rc == 0) {
        conn = nullptr;  // the reader's set owns it now
        if (notifyReader(static_cast<uint16_t>(r)) != 0) {
          PASS(NBX_ERROR);
          flushErrors();
        }
        RINFO("UNUSUAL: Pass connection from %s:%d to reader %d", peer.host, static_cast<int>(peer.port), r);
        continue;
      }
      flushErrors();
      if (conn) {
        if (ZEPL_Close(conn) != 0) {
          FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
          flushErrors();
        } else {
          RINFO("UNUSUAL: Close newly accepted connection (%d)", __LINE__);
        }
      }
      continue;
    }
    // Waiting on or accepting from the listener failed: open it again.
    flushErrors();
    if (conn) ZEPL_Close(conn);
    ZEPL_CONN_FREE(wait);
    wait = nullptr;
    while (ZEPL_CONN_INIT(&wait) != 0) sleep(1);
    if (ZEPL_Close(listener) != 0) {
      FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
      flushErrors();
    } else {
      RINFO("UNUSUAL: Close handle for accepting (%d)", __LINE__);
    }
    for (;;) {
      listener = openListener();
      if (listener) break;
      // Never stop accepting: try again every second.
      FAIL(NBX_ERR_SOCKET_INIT_FAILED);
      flushErrors();
      RINFO("UNUSUAL: Fail to initiate handle for accepting (%d)", __LINE__);
      sleep(1);
    }
    RINFO("UNUSUAL: Initiate handle for accepting (%d)", __LINE__);
  }
}

/* ---- readers ---- */

int HXL_readMessage(ConnEntry *e, uint16_t level, int16_t r) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  MsgbufDesc *d = nullptr;
  RMLHeader h{};
  uint32_t off = 0;
  unsigned char *bytes = e->recvBuf;
  const uint32_t len = e->recvLen;
  e->recvBuf = nullptr;
  e->recvLen = e->recvLeft = 0;
  int rc = bytes ? checkRMLMessage(bytes, len, &h, &off) : NBX_ERROR;
  if (rc != 0) PASS(rc);
  if (rc == 0 && level % 3 < h.security % 3) {
    HXL_LOGWARN("RML reader: security level mismatch");
    rc = FAIL(NBX_ERROR);
  }
  if (rc == 0) {
    rc = NBX_attachMsgbufDesc(&d, bytes, len);
    if (rc != 0) {
      PASS(rc);
    } else {
      bytes = nullptr;
      d->cursor = d->base + off;
    }
  }
  if (rc == 0) {
    RINFO("[Reader(%d)] Call HXL_route", r);
    RINFO("[UpOut RscMgntLayer] [Reader(%d)]", r);
    rc = HXL_route(h.dest, h.security, 0, 0, 0, 1, h.transport, 0, -1, d);
    d = nullptr;
    if (rc == 0)
      RINFO("NORMAL: HXL_route returned: %d", rc);
    else
      PASS(rc);
  }
  if (d) NBX_freeMsgbuf(d);
  if (bytes) {
    vx_mp_free(bytes);
    char hb[600];
    RINFO("UNEXPECTED: Clear read buffer (entry: %d, %d, %s): %d", e->index, e->security,
          shown(e->hostID, hb, sizeof hb), __LINE__);
  }
  freeRMLHeaderTexts(&h);
  // A dropped message is written to the error log once, here.
  if (rc != 0) flushErrors();
  return 0;
}

namespace {

// Binds one new connection of r's notify set to an entry of r's block.
// Returns 0, or a code that takes the cycle's error path (*current then
// names the entry in hand, locked when *locked).
int bindNewConn(int16_t r, NotifyNode *node, ConnEntry **current, bool *locked) {
  RINFO("[BeginAt Reader(%d) NewConn] Notification of new conn arrived", r);
  ConnEntry *e = nullptr;
  for (int tries = 0;; ++tries) {
    pthread_mutex_lock(&idleRings[r].mutex);
    const int rc = takeIdleEntry(static_cast<uint16_t>(r), &e);
    if (rc == 0 && e) e->inRing = 0;
    pthread_mutex_unlock(&idleRings[r].mutex);
    if (rc != 0 || !e || tries > reader_conn_count * 4) {
      if (e && tries > reader_conn_count * 4) ringLast(e);
      *current = nullptr;
      return FAIL(NBX_ERROR);
    }
    pthread_mutex_lock(&e->lock);
    if (e->bucket < hash_count) {
      pthread_mutex_lock(&connBuckets[e->bucket].mutex);
      if (__atomic_load_n(&e->pinned, __ATOMIC_RELAXED) || e->writer != -1) {
        // Busy: its holder rings it again when it lets go.
        pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
        pthread_mutex_unlock(&e->lock);
        continue;
      }
      unhashConnEntry(e);
      pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
    }
    break;
  }
  // Taken out of the ring before its lock was ours: a reader that failed on
  // it meanwhile may have put it back.
  unring(e);
  *current = e;
  *locked = true;
  ZEPL_CONN_HANDLE *conn = node->conn;
  int rc = HXL_ZEPL_Recv_Hdr(conn, e);
  if (rc != 0) {
    // The entry is as it was (hashed back, first in its ring).
    pthread_mutex_unlock(&e->lock);
    *locked = false;
    *current = nullptr;
    if (rc == NBX_ERR_CONNECTION_BROKEN) {
      char text[160];
      std::snprintf(text, sizeof text, "Connection broken: %s, %d", __FILE_NAME__, __LINE__);
      HXL_LOGWARN(text);
    }
    flushErrors();
    const int c = ZEPL_Close(conn);
    RINFO("[AbortAt Reader(%d) NewConn] Abort new conn for HXL_ZEPL_Recv_Hdr=%d", r, rc);
    vx_mp_free(node);
    if (c != 0) return FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
    return 0;
  }
  char hb[600];
  RINFO("[Reader(%d) NewConn] RemoteAddr=%s", r, shown(e->hostID, hb, sizeof hb));
  const uint16_t level = e->security;
  hashFirst(e);
  pthread_mutex_unlock(&e->lock);
  *locked = false;
  RINFO("[EndAt Reader(%d) NewConn]", r);
  if (e->recvLeft == 0 && e->recvBuf) {
    RINFO("[Reader(%d)] cook this message", r);
    HXL_readMessage(e, level, r);
  }
  rc = addReaderConn(r, conn);
  vx_mp_free(node);
  if (rc != 0) return PASS(rc);
  ringLast(e);
  *current = nullptr;
  return 0;
}

}  // namespace

namespace {

bool tlsBuffered(ZEPL_CONN_HANDLE *c) { return c && c->ssl && SSL_pending(c->ssl) > 0; }

}  // namespace

void *HXL_reader_thr(void *arg) {
  const int16_t r = threadArg(arg);
  if (r < 0 || r >= static_cast<int>(reader_count)) {
    FAIL(NBX_ERR_ILLEGAL_PARAM);
    endProcess(NBX_ERR_ILLEGAL_PARAM);
  }
  const uint16_t base = static_cast<uint16_t>(r * reader_conn_count);
  ZEPL_CONN_HANDLE *notifyEnd = notifyChannels[r].recvConn;
  int rc = addReaderConn(r, notifyEnd);
  if (rc != 0) endProcess(rc);
  ZEPL_CONN_HANDLE_SET *work = nullptr;
  if (ZEPL_CONN_INIT(&work) != 0) endProcess(NBX_ERR_MEM_ALLOC_FAILED);
  ZEPL_CONN_ZERO(work);
  ZEPL_CONN_SET(notifyEnd, work);
  uint16_t scanStart = 0;
  RINFO("NORMAL: Reader thread %d started", r);
  for (;;) {
    ConnEntry *current = nullptr;
    bool locked = false;
    rc = 0;
    // New connections first.
    NotifyNode *node = nullptr;
    while (getNotifySet(static_cast<uint16_t>(r), &node) != 0) {
      PASS(NBX_ERROR);
      flushErrors();
      sleep(1);
    }
    while (rc == 0 && node) {
      rc = bindNewConn(r, node, &current, &locked);
      if (rc == 0) {
        rc = getNotifySet(static_cast<uint16_t>(r), &node);
        if (rc != 0) PASS(rc);
      }
    }
    if (rc == 0) {
      rc = copyReaderConnSet(r, work);
      if (rc != 0) PASS(rc);
    }
    if (rc == 0) {
      // Bytes the TLS layer has already decrypted (the rest of a record whose
      // header alone was read) never make the socket readable: such entries
      // count as ready, and select only polls.
      bool buffered = false;
      for (uint16_t i = 0; i < reader_conn_count && !buffered; ++i) {
        ConnEntry *e = &ConnTable[base + i];
        pthread_mutex_lock(&e->lock);
        buffered = tlsBuffered(e->conn);
        pthread_mutex_unlock(&e->lock);
      }
      int poll = 0;
      const int s = ZEPL_Select(work, nullptr, nullptr, buffered ? &poll : nullptr);
      if (s == -1031 && buffered)
        ZEPL_CONN_ZERO(work);
      else if (s < 0)
        rc = FAIL(NBX_ERR_SOCKET_SELECT_FAILED);
      for (uint16_t i = 0; rc == 0 && buffered && i < reader_conn_count; ++i) {
        ConnEntry *e = &ConnTable[base + i];
        pthread_mutex_lock(&e->lock);
        if (tlsBuffered(e->conn)) ZEPL_CONN_SET(e->conn, work);
        pthread_mutex_unlock(&e->lock);
      }
    }
    if (rc == 0 && ZEPL_CONN_ISSET(notifyEnd, work)) {
      rc = drainNotifyChannel(static_cast<uint16_t>(r));
      if (rc == 0) {
        RINFO("[Reader(%d)] UNUSUAL: got a notification", r);
        RINFO("[Reader(%d)] jump to receive new conn", r);
        continue;
      }
      PASS(rc);
    }
    if (rc == 0) {
      scanStart = static_cast<uint16_t>((scanStart + 1) % reader_conn_count);
      for (uint16_t i = 0; rc == 0 && i < reader_conn_count; ++i) {
        ConnEntry *e = &ConnTable[base + (scanStart + i) % reader_conn_count];
        pthread_mutex_lock(&e->lock);
        if (!e->conn || !ZEPL_CONN_ISSET(e->conn, work)) {
          pthread_mutex_unlock(&e->lock);
          continue;
        }
        current = e;
        locked = true;
        char hb[600];
        RINFO("[BeginAt Reader(%d)] receive from %s", r, shown(e->hostID, hb, sizeof hb));
        unring(e);
        ZEPL_CONN_HANDLE *conn = e->conn;
        e->reader = r;
        const uint16_t level = e->security;
        pthread_mutex_unlock(&e->lock);
        locked = false;
        rc = recvOnConn(conn, e, r);
        if (rc != 0) {
          if (rc == NBX_ERR_CONNECTION_BROKEN) {
            char text[160];
            std::snprintf(text, sizeof text, "Connection broken: %s, %d", __FILE_NAME__, __LINE__);
            HXL_LOGWARN(text);
          } else {
            PASS(rc);
          }
          break;
        }
        RINFO("[Reader(%d)] %d bytes recved", r, static_cast<int>(e->recvLen));
        if (e->recvLeft == 0 && e->recvBuf) {
          RINFO("[Reader(%d)] cook this message", r);
          HXL_readMessage(e, level, r);
        }
        pthread_mutex_lock(&e->lock);
        if (close_idle_conn == 1) e->lastUsed = hxl_rsc_now();
        e->reader = -1;
        if (e->writer == -1) ringLast(e);
        pthread_mutex_unlock(&e->lock);
        current = nullptr;
      }
    }
    if (rc == 0) continue;
    // Error path of the cycle.
    RINFO("[ErrAt Reader(%d)] ret=%d", r, rc);
    if (current) {
      if (!locked) pthread_mutex_lock(&current->lock);
      current->reader = -1;
      if (current->hostID) hashFirst(current);
      ringFirstIfFree(current);
      pthread_mutex_unlock(&current->lock);
    } else if (locked) {
      locked = false;
    }
    flushErrors();
  }
}

/* ---- writers ---- */

namespace {

bool hasProxySign(const char *s) { return std::strpbrk(s, "&*~") != nullptr; }

// How often the message this writer is sending has been parked after another
// writer failed to deliver it (0 for one fresh from the priority queue).
thread_local uint16_t sendingParked = 0;

// Sends what other writers left in the entry's queue; caller holds the entry.
void drainWriteQueue(int16_t w, ConnEntry *e, bool fromConnector) {
  pthread_mutex_lock(&e->lock);
  WriteQueueNode *n = nullptr;
  getWriteQueue(e, &n);
  while (n) {
    ZEPL_CONN_HANDLE *c = e->conn;
    pthread_mutex_unlock(&e->lock);
    if (fromConnector)
      RINFO("NORMAL: Got a msg from entry %d Write Queue: %d", e->index, __LINE__);
    else
      RINFO("[Writer(%d)] Got a msg from entry(%d)'s queue", w, e->index);
    const bool sent = c && e->hostID && sendOnConn(n->buf, n->len, c, e, e->hostID) == 0;
    if (!sent) {
      flushErrors();
      // Its own writer would have tried its other candidates: park it again.
      if (parkWriteQueueNode(n))
        RINFO("UNUSUAL: Park a msg of entry %d's WriteQueue on ConnQueue: %d", e->index, __LINE__);
      else
        RINFO("UNEXPECTED: clean WriteQueue, %d msgs : %d", 1, __LINE__);
    } else {
      vx_mp_free(n->buf);
      vx_mp_free(n->nextHop);
      vx_mp_free(n);
    }
    pthread_mutex_lock(&e->lock);
    n = nullptr;
    getWriteQueue(e, &n);
  }
  // Caller finishes with the entry still locked.
}

// After a failed send: what other writers queued behind this one goes back
// to the ConnQueue rather than waiting on an entry nobody holds.
int releaseHeld(ConnEntry *e, int rc) {
  pthread_mutex_lock(&e->lock);
  if (e->writeQueue) parkWriteQueue(e, __LINE__);
  if (e->reader == -1) ringLastIfOut(e);
  e->writer = -1;
  __atomic_store_n(&e->pinned, 0u, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&e->lock);
  return rc;
}

}  // namespace

int HXL_connWriter(int16_t w, void **bytes, uint32_t len, char **candidate, char **nextHop, uint16_t security) {
  if (security > 5 || !bytes || !*bytes || !candidate || !*candidate || !nextHop || !*nextHop || w < 0 ||
      w >= static_cast<int>(writer_count))
    return FAIL(NBX_ERR_ILLEGAL_PARAM);
  for (;;) {
    uint16_t b = 0;
    int rc = hashConnKey(*candidate, security, &b);
    if (rc != 0) return PASS(rc);
    ConnBucket &bucket = connBuckets[b];
    pthread_mutex_lock(&bucket.mutex);
    ConnEntry *e = nullptr;
    uint32_t found = 0;
    findConnEntry(*candidate, security, &e, &found);
    if (found) {
      // Two writers may pin one entry at once, one under the bucket's lock and
      // one under the entry's: the flag is atomic, and the check below catches
      // an entry reclaimed in between.
      __atomic_store_n(&e->pinned, 1u, __ATOMIC_RELAXED);
      pthread_mutex_unlock(&bucket.mutex);
      pthread_mutex_lock(&e->lock);
      if (e->bucket != b || e->security % 3 != security % 3 || !e->hostID || std::strcmp(e->hostID, *candidate)) {
        RINFO("EXCEPTION: Found an obsolete entry: %d", __LINE__);
        __atomic_store_n(&e->pinned, 0u, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&e->lock);
        continue;
      }
      releaseConnector(static_cast<uint16_t>(w));
      if (e->writer != -1) {
        __atomic_store_n(&e->pinned, 0u, __ATOMIC_RELAXED);
        RINFO("[Writer(%d)] Delegate msg to entry(%d)'s Writer(%d)", w, e->index, e->writer);
        // The node keeps the next-hop text, so that the message can be parked
        // again when the holder cannot deliver it.
        rc = putWriteQueueHop(e, *bytes, len, *nextHop, security, sendingParked);
        pthread_mutex_unlock(&e->lock);
        if (rc != 0) return PASS(rc);
        *bytes = nullptr;
        vx_mp_free(*candidate);
        *candidate = nullptr;
        *nextHop = nullptr;
        return 0;
      }
      e->writer = w;
      unring(e);
      __atomic_store_n(&e->pinned, 0u, __ATOMIC_RELAXED);
      ZEPL_CONN_HANDLE *c = e->conn;
      pthread_mutex_unlock(&e->lock);
      rc = c ? sendOnConn(*bytes, len, c, e, *candidate) : FAIL(NBX_ERR_NOT_CONNECTED);
      if (rc != 0) {
        PASS(rc);
        // sendOnConn has released the entry when it gave up on it.
        pthread_mutex_lock(&e->lock);
        const bool mine = e->writer == w;
        pthread_mutex_unlock(&e->lock);
        return mine ? releaseHeld(e, rc) : rc;
      }
      vx_mp_free(*bytes);
      *bytes = nullptr;
      drainWriteQueue(w, e, false);
      e->writer = -1;
      vx_mp_free(*candidate);
      *candidate = nullptr;
      vx_mp_free(*nextHop);
      *nextHop = nullptr;
      if (e->reader == -1) ringLast(e);
      pthread_mutex_unlock(&e->lock);
      return 0;
    }
    pthread_mutex_unlock(&bucket.mutex);
    if (claimConnector(static_cast<uint16_t>(w)) != 1) {
      rc = putConnQueueParked(*bytes, len, *nextHop, security, sendingParked);
      if (rc != 0) return PASS(rc);
      *bytes = nullptr;
      *nextHop = nullptr;
      vx_mp_free(*candidate);
      *candidate = nullptr;
      RINFO("UNUSUAL: Put msg to ConnQueue: %d", __LINE__);
      return 0;
    }
    const int rr = nextReader();
    if (rr < 0) {
      releaseConnector(static_cast<uint16_t>(w));
      return PASS(rr);
    }
    const uint16_t r = static_cast<uint16_t>(rr % reader_count);
    pthread_mutex_lock(&idleRings[r].mutex);
    rc = takeIdleEntry(r, &e);
    if (rc == 0 && e) e->inRing = 0;
    pthread_mutex_unlock(&idleRings[r].mutex);
    if (rc != 0 || !e) {
      releaseConnector(static_cast<uint16_t>(w));
      return FAIL(NBX_ERROR);
    }
    pthread_mutex_lock(&e->lock);
    if (e->bucket < hash_count) {
      pthread_mutex_lock(&connBuckets[e->bucket].mutex);
      if (e->writer != -1 || e->reader != -1 || __atomic_load_n(&e->pinned, __ATOMIC_RELAXED)) {
        pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
        pthread_mutex_unlock(&e->lock);
        continue;  // its holder rings it when done
      }
      unhashConnEntry(e);
      pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
    } else if (e->reader != -1) {
      // A reader binding or reading it: leave it to the reader.
      pthread_mutex_unlock(&e->lock);
      continue;
    }
    // Taken out of the ring before its lock was ours: a reader that failed
    // on it meanwhile may have put it back.
    unring(e);
    bool closedOld = false;
    if (e->conn) {
      removeReaderConn(static_cast<int16_t>(r), e->conn);
      const int c = ZEPL_Close(e->conn);
      e->conn = nullptr;
      if (c != 0) {
        vx_mp_free(e->hostID);
        e->hostID = nullptr;
        e->bucket = HXL_NO_BUCKET;
        pthread_mutex_unlock(&e->lock);
        ringFirst(e);
        releaseConnector(static_cast<uint16_t>(w));
        return FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
      }
      closedOld = true;
      RINFO("UNUSUAL: Close connection of entry %d (%d)", e->index, __LINE__);
    }
    uint16_t nb = 0;
    hashConnKey(*candidate, security, &nb);
    vx_mp_free(e->hostID);
    e->hostID = *candidate;
    *candidate = nullptr;
    e->security = security;
    e->bucket = nb;
    e->writer = w;
    e->lastUsed = 0;
    e->recvLen = e->recvLeft = 0;
    vx_mp_free(e->recvBuf);
    e->recvBuf = nullptr;
    if (e->writeQueue) {
      cleanWriteQueue(e);
      e->writeQueue = nullptr;
    }
    pthread_mutex_unlock(&e->lock);
    if (closedOld) notifyReader(r);
    hashFirst(e);
    releaseConnector(static_cast<uint16_t>(w));
    ZEPL_CONN_HANDLE *c = nullptr;
    rc = connectPeer(security, e->hostID, &c);
    if (rc != 0) {
      PASS(rc);
      pthread_mutex_lock(&e->lock);
      unhash(e);
      *candidate = e->hostID;  // back to the caller
      e->hostID = nullptr;
      e->security = 0;
      e->bucket = HXL_NO_BUCKET;
      e->lastUsed = 0;
      e->writer = -1;
      __atomic_store_n(&e->pinned, 0u, __ATOMIC_RELAXED);
      // Messages other writers queued behind this connect were never tried
      // on their own candidates: they go back to the ConnQueue.
      if (e->writeQueue) parkWriteQueue(e, __LINE__);
      while (e->reader != -1) {
        pthread_mutex_unlock(&e->lock);
        sleep(1);
        pthread_mutex_lock(&e->lock);
      }
      ZEPL_CONN_HANDLE *old = e->conn;
      e->conn = nullptr;
      ringFirst(e);
      pthread_mutex_unlock(&e->lock);
      if (old) {
        ZEPL_Close(old);
        RINFO("UNUSUAL: Close connection of entry %d (%d)", e->index, __LINE__);
      }
      return rc;
    }
    pthread_mutex_lock(&e->lock);
    if (close_idle_conn == 1) e->lastUsed = hxl_rsc_now();
    e->conn = c;
    pthread_mutex_unlock(&e->lock);
    addReaderConn(static_cast<int16_t>(r), c);
    notifyReader(r);
    rc = sendOnConn(*bytes, len, c, e, e->hostID);
    if (rc != 0) {
      PASS(rc);
      pthread_mutex_lock(&e->lock);
      const bool mine = e->writer == w;
      pthread_mutex_unlock(&e->lock);
      return mine ? releaseHeld(e, rc) : rc;
    }
    vx_mp_free(*bytes);
    *bytes = nullptr;
    vx_mp_free(*nextHop);
    *nextHop = nullptr;
    drainWriteQueue(w, e, true);
    e->writer = -1;
    if (e->reader == -1) ringLast(e);
    pthread_mutex_unlock(&e->lock);
    return 0;
  }
}

void *HXL_writer_thr(void *arg) {
  const int16_t w = threadArg(arg);
  if (w < 0 || w >= static_cast<int>(writer_count)) {
    FAIL(NBX_ERR_ILLEGAL_PARAM);
    endProcess(NBX_ERR_ILLEGAL_PARAM);
  }
  RINFO("NORMAL: Writer thread %d started", w);
  for (;;) {
    QNode *q = nullptr;
    if (claimConnector(static_cast<uint16_t>(w)) == 1) {
      ConnQueueNode *cn = nullptr;
      if (getConnQueue(&cn) != 0) {
        PASS(NBX_ERROR);
        flushErrors();
        continue;
      }
      if (cn) {
        RINFO("UNUSUAL: Got a msg from ConnQueue: %d", __LINE__);
        sendingParked = cn->parked;
        uint16_t sec = static_cast<uint16_t>(cn->security);
        if (sec % 3 < hxl_min_security % 3) sec = hxl_min_security;
        char *first = nullptr, *second = nullptr;
        int rc = HXL_parseNextHop(cn->nextHop, &first, &second);
        if (rc == 0) {
          void *buf = cn->buf;
          rc = NBX_ERROR;
          if (first) rc = HXL_connWriter(w, &buf, cn->len, &first, &cn->nextHop, sec);
          if (rc != 0 && second && buf && cn->nextHop)
            rc = HXL_connWriter(w, &buf, cn->len, &second, &cn->nextHop, sec);
          cn->buf = static_cast<unsigned char *>(buf);
        }
        sendingParked = 0;
        vx_mp_free(cn->buf);
        vx_mp_free(cn->nextHop);
        vx_mp_free(cn);
        vx_mp_free(first);
        vx_mp_free(second);
        if (rc != 0) flushErrors();
        continue;
      }
      releaseConnector(static_cast<uint16_t>(w));
    }
    if (HXL_dequeue(&q) != 0 || !q) {
      flushErrors();
      continue;
    }
    RINFO("[BeginAt Writer(%d)] New meg from PriQueue", w);
    char hb[600];
    RINFO("[Writer(%d)] Dest=%s", w, q->dest ? shown(q->dest, hb, sizeof hb) : "");
    RINFO("[Writer(%d)] NextHop=%s", w, q->nextHop ? shown(q->nextHop, hb, sizeof hb) : "");
    int rc = 0;
    char *first = nullptr, *second = nullptr;
    bool done = false;
    if (isTimeout(q->start, q->timeout)) {
      RINFO("EXCEPTION: Message timeout: %d", __LINE__);
      RINFO("[AbortAt Writer(%d)] Message timeout", w);
      done = true;
    }
    if (!done) {
      if (q->newHeader == 1) {
        MsgbufDesc *d = nullptr;
        rc = buildRMLHeader(q->len, q->transport, q->security, q->dest, &d);
        if (rc == 0) rc = NBX_putBufStringL(q->buf, q->len, d);
        if (rc == 0) {
          vx_mp_free(q->buf);
          void *a = nullptr;
          uint32_t l = 0;
          NBX_detachMsgbufDesc(d, &a, &l);
          q->buf = static_cast<unsigned char *>(a);
          q->len = l;
        } else if (d) {
          NBX_freeMsgbuf(d);
        }
      } else {
        RINFO("[Writer(%d)] UNUSUAL: Send a relay message", w);
        void *b = q->buf;
        rc = replaceRMLHeader(&b, &q->len);
        q->buf = static_cast<unsigned char *>(b);
      }
      if (rc != 0) {
        PASS(rc);
        done = true;
      }
    }
    if (!done) {
      uint16_t sec = q->security;
      if (sec % 3 < hxl_min_security % 3) sec = hxl_min_security;
      RINFO("[Writer(%d)] security=%d", w, sec);
      rc = HXL_parseNextHop(q->nextHop, &first, &second);
      if (rc != 0) {
        PASS(rc);
      } else {
        // Datagrams only for plain links: a protected level goes over TCP.
        auto udpFor = [&](const char *cand) {
          return hxl_allow_udp == 1 && q->transport == 2 && sec % 3 == 0 && !hasProxySign(cand);
        };
        rc = NBX_ERROR;
        void *buf = q->buf;
        if (first) {
          bool tcp = true;
          if (udpFor(first)) {
            rc = sendUDP(w, &buf, q->len, &first, q, sec);
            tcp = rc != 0;
            if (rc != 0) PASS(rc);
          }
          if (tcp) {
            char *hop = q->nextHop;
            rc = HXL_connWriter(w, &buf, q->len, &first, &hop, sec);
            q->nextHop = hop;
          }
        }
        if (rc != 0 && second && buf) {
          if (udpFor(second)) {
            rc = sendUDP(w, &buf, q->len, &second, q, sec);
            if (rc != 0) PASS(rc);
          } else if (q->nextHop) {
            char *hop = q->nextHop;
            rc = HXL_connWriter(w, &buf, q->len, &second, &hop, sec);
            q->nextHop = hop;
          } else {
            // The hop text went with the first try; the second gets a copy of itself.
            char *hop = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(std::strlen(second) + 1)));
            if (hop) std::strcpy(hop, second);
            rc = hop ? HXL_connWriter(w, &buf, q->len, &second, &hop, sec) : NBX_ERR_MEM_ALLOC_FAILED;
            vx_mp_free(hop);
          }
        }
        q->buf = static_cast<unsigned char *>(buf);
      }
    }
    if (rc == 0)
      RINFO("[EndAt Writer(%d)]", w);
    else
      RINFO("[ErrAt Writer(%d)] (ret=%d)", w, rc);
    vx_mp_free(first);
    vx_mp_free(second);
    HXL_freeQNode(q);
    if (rc != 0) flushErrors();
  }
}

/* ---- idle closer ---- */

void *HXL_idleConnCloser_thr(void *arg) {
  if (threadArg(arg) != -5) {
    FAIL(NBX_ERR_ILLEGAL_PARAM);
    endProcess(NBX_ERR_ILLEGAL_PARAM);
  }
  uint16_t startAt = 0;
  RINFO("NORMAL: Idle-connection closer started");
  for (;;) {
    const uint32_t now = hxl_rsc_now();
    uint32_t next = now + static_cast<uint32_t>(max_idle_time);
    uint16_t nextStart = startAt;
    for (uint32_t k = 0; k < conn_table_size; ++k) {
      ConnEntry *e = &ConnTable[(startAt + k) % conn_table_size];
      pthread_mutex_lock(&e->lock);
      const uint32_t used = e->lastUsed;
      pthread_mutex_unlock(&e->lock);
      if (close_idle_conn != 1 || used == 0) continue;
      if (hxl_rsc_now() - used > static_cast<uint32_t>(max_idle_time)) {
        if (closeConnEntry(e, 1) != 0) flushErrors();
      } else if (used + static_cast<uint32_t>(max_idle_time) < next) {
        next = used + static_cast<uint32_t>(max_idle_time);
        nextStart = e->index;
      }
    }
    startAt = nextStart;
    const uint32_t t = hxl_rsc_now();
    const int32_t wait = static_cast<int32_t>(next - t);
    // One second past the due time, so the entry is then more than idle.
    if (wait > 0) sleep(static_cast<unsigned>(wait >= max_idle_time ? max_idle_time : wait) + 1);
  }
}

/* ---- start ---- */

int HXL_closeAllConn(void) {
  for (uint16_t i = 0; i < conn_table_size; ++i) {
    const int rc = closeConnEntry(&ConnTable[i], 0);
    if (rc != 0) return PASS(rc);
  }
  return 0;
}

int HXL_initRscMgnt(void) {
  int rc = 0;
  const int z = ZEPL_Lib_Initiate(1);
  if (z != 0 && z != -1053) rc = FAIL(NBX_ERROR);
  if (rc == 0) {
    if (hxl_connect_timeout == -1) hxl_connect_timeout = 20;
    ZEPL_Lib_Set_Connect_Timeout(hxl_connect_timeout);
    getPostfix();
    if (readConfigFile() != 0) flushErrors();
  }
  int (*const steps[])(void) = {initConnTable,      initConnector,    initConnQueue, initUDP,
                                initNotifyChannels, initNotifySet,    initSSLContexts,
                                initReaderConnSets, HXL_initRscMgntUtils};
  for (auto step : steps) {
    if (rc != 0) break;
    rc = step();
    if (rc != 0) PASS(rc);
  }
  pthread_t id;
  auto start = [&](void *(*fn)(void *), intptr_t n) {
    if (rc != 0) return;
    if (HXL_thread_create(fn, reinterpret_cast<void *>(n), &id) != 0) rc = PASS(NBX_ERROR);
  };
  start(HXL_accept_thr, -2);
  start(HXL_UDPProxyMonitor_thr, -4);
  start(HXL_UDPReader_thr, -3);
  for (intptr_t i = 0; i < reader_count; ++i) start(HXL_reader_thr, i);
  for (intptr_t i = 0; i < writer_count; ++i) start(HXL_writer_thr, i);
  if (close_idle_conn == 1) start(HXL_idleConnCloser_thr, -5);
  if (rc != 0) {
    setInherentError(NBX_ERR_RSC_INIT_FAILED, "Fail to initiate Resource Management Layer, [" __FILE_NAME__ "]");
    std::printf("Fail to initiate Resource Management Layer\n");
    std::fflush(stdout);
    return NBX_ERR_RSC_INIT_FAILED;
  }
  char line[160];
  std::snprintf(line, sizeof line,
                "NORMAL: Transport started: readers %d, writers %d, buckets %d, entries per reader %d, connect "
                "timeout %d, MAX_IDLE_TIME %d, idle closer %s",
                reader_count, writer_count, hash_count, reader_conn_count, hxl_connect_timeout, max_idle_time,
                close_idle_conn == 1 ? "on" : "off");
  HXL_LOGINFO(line);
  return 0;
}

}  // extern "C"
