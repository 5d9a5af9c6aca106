// Moving one framed message over an entry's connection: the writer's send
// with reconnection, the first header of an accepted connection, and the
// reader's receive steps.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxl/hxl_global.h"
#include "hxl/hxl_parser.h"
#include "hxl/hxl_rml.h"
#include "hxl/hxl_rscmgnt.h"
#include "hxl_rsc_util.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"

using hxlrsc::shown;

namespace {

// The line passed in is the caller's, so the log shows which read met the end of the connection.
void warnBroken(int line) {
  char text[200];
  std::snprintf(text, sizeof text, "Connection broken: %s, %d", __FILE_NAME__, line);
  HXL_LOGWARN(text);
}

// The table gives each reader a block of reader_conn_count consecutive entries, so plain division
// finds the owner: with 16 per reader, entry 35 belongs to reader 2.
uint16_t readerOf(const ConnEntry *e) { return static_cast<uint16_t>(e->index / reader_conn_count); }

// Doubles the handle's receive time-out, with 1 as the floor, so repeated time-outs go 0, 1, 2, 4,
// 8. adaptOnData takes it back down one step per successful read.
void adaptOnTimeout(ZEPL_CONN_HANDLE *c) {
  int t = 0;
  ZEPL_Conn_Get_Timeout(&t, c);
  ZEPL_Conn_Set_Timeout(t > 0 ? 2 * t : 1, c);
}
// Shrinks slowly where adaptOnTimeout grows fast, and stops at 0.
void adaptOnData(ZEPL_CONN_HANDLE *c) {
  int t = 0;
  ZEPL_Conn_Get_Timeout(&t, c);
  if (t > 0) ZEPL_Conn_Set_Timeout(t - 1, c);
}

// Waits up to the given seconds for the connection to become readable
// (write = false) or writable; false on a time-out or an error.
bool waitReady(ZEPL_CONN_HANDLE *c, bool write, int seconds) {
  // The set lives only for this call: it is created, filled with the one handle and freed again,
  // while the handle stays with the caller.
  ZEPL_CONN_HANDLE_SET *s = nullptr;
  if (ZEPL_CONN_INIT(&s) != 0) return false;
  ZEPL_CONN_ZERO(s);
  ZEPL_CONN_SET(c, s);
  // ZEPL_Select takes the time-out by pointer, so it gets a local copy.
  int t = seconds;
  const int rc = write ? ZEPL_Select(nullptr, s, nullptr, &t) : ZEPL_Select(s, nullptr, nullptr, &t);
  // ZEPL_Select gives 0 when a member is ready, -1031 on a time-out.
  const bool ready = rc == 0 && ZEPL_CONN_ISSET(c, s);
  ZEPL_CONN_FREE(s);
  return ready;
}

// Reads want bytes into buf with the header read's rules; *timeouts is the
// count shared by one call. idleOk: a wait that ends without a single byte
// gives 1 (nothing to do) instead of -388.
int headerRead(ZEPL_CONN_HANDLE *c, unsigned char *buf, uint32_t want, uint32_t *got, int *timeouts, bool idleOk) {
  // A read may give fewer bytes than asked for, so the loop goes on from *got until want is
  // reached. *got is also correct after a failure, which lets the caller account for what did
  // arrive.
  while (*got < want) {
    const int n = ZEPL_Recv(c, buf + *got, static_cast<int>(want - *got));
    if (n == -1063) {
      adaptOnTimeout(c);
      // The count is tested before it is raised: the first and second time-out are tolerated and
      // the third fails, even when they are spread over the prefix and the rest of the header.
      if (*timeouts >= 2) return FAIL(NBX_ERR_TCP_RECV_FAILED);
      ++*timeouts;
      RINFO("EXCEPTION: ZEPL_Recv timeout: %d", 1);
      // A wait that ends empty counts as one of the allowed time-outs; the
      // next one without data fails.
      if (!waitReady(c, false, 1) && idleOk && *got == 0) return 1;
      continue;
    }
    // Zero bytes means the peer closed the connection, which is reported apart from a receive
    // error.
    if (n == 0) {
      warnBroken(__LINE__);
      return FAIL(NBX_ERR_CONNECTION_BROKEN);
    }
    if (n < 0) return FAIL(NBX_ERR_TCP_RECV_FAILED);
    adaptOnData(c);
    *got += static_cast<uint32_t>(n);
  }
  return 0;
}

// The prefix's total length when it is acceptable, else 0.
uint32_t prefixTotal(const unsigned char *p, uint32_t *payload) {
  // The ten bytes are big-endian: total length (4), header length (2), payload length (4). For
  // example 00 00 00 40, 00 18, 00 00 00 28 gives total 64, header 24 and payload 40, and 24 + 40
  // = 64 is accepted.
  const uint32_t total = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  const uint32_t hlen = (uint32_t(p[4]) << 8) | p[5];
  const uint32_t plen = (uint32_t(p[6]) << 24) | (uint32_t(p[7]) << 16) | (uint32_t(p[8]) << 8) | p[9];
  *payload = plen;
  // The sum is taken in 64 bits because a payload length near 2^32 would wrap and could match a
  // small total. The header length includes these ten bytes, so requiring at least 10 also keeps
  // the callers' total - 10 from going below zero.
  if (total == 0 || uint64_t(hlen) + plen != total || total > HXL_MAX_MSG_LEN || hlen < 10) return 0;
  return total;
}

// Frees an entry that no writer holds (recvOnConn, sendOnConn's release):
// caller holds the entry lock. Gives the connection taken out.
ZEPL_CONN_HANDLE *freeEntryLocked(ConnEntry *e, bool ringFirst) {
  // The handle is only detached here and given back, so that the caller can close it after
  // dropping the entry lock. The bucket and ring mutexes are taken one after the other inside the
  // entry lock; code that takes an entry lock while holding one of them could deadlock with this.
  ZEPL_CONN_HANDLE *old = e->conn;
  e->conn = nullptr;
  // Unlinking has to come before the bucket is reset below, because unhashConnEntry finds the
  // chain through e->bucket and does nothing for HXL_NO_BUCKET.
  if (e->bucket < hash_count) {
    pthread_mutex_lock(&connBuckets[e->bucket].mutex);
    unhashConnEntry(e);
    pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
  }
  __atomic_store_n(&e->pinned, 0u, __ATOMIC_RELAXED);
  vx_mp_free(e->hostID);
  e->hostID = nullptr;
  e->security = 0;
  e->bucket = HXL_NO_BUCKET;
  e->lastUsed = 0;
  // Queued messages of other writers get another try on their own hops.
  if (e->writeQueue) parkWriteQueue(e, 2);
  IdleRing &r = idleRings[readerOf(e)];
  pthread_mutex_lock(&r.mutex);
  // takeIdleEntry takes from the head, so ringFirst makes this entry the next one its reader's
  // ring gives out, while the tail makes it the last.
  ringConnEntry(e, ringFirst ? 0 : 1);
  e->inRing = 1;
  pthread_mutex_unlock(&r.mutex);
  return old;
}

// The callers run this after unlocking the entry, so a slow close holds up nobody who needs the
// lock. A null handle is a success, and site tells the callers apart in the log.
int closeOld(ConnEntry *e, ZEPL_CONN_HANDLE *old, int site) {
  if (!old) return 0;
  if (ZEPL_Close(old) != 0) return FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
  RINFO("UNUSUAL: Close connection of entry %d (%d)", e->index, site);
  return 0;
}

// Hosts of the address alternatives of a host id, each checked against the
// certificate's names.
bool provesHost(const char *names, const char *hostID) {
  // Gives true only when every address alternative of hostID matches one of the names, so a single
  // unmatched alternative refuses the whole id. An id without any address is refused as well.
  char *proxies = nullptr, *addrs = nullptr;
  if (HXL_parseCompoundHost(hostID, &proxies, &addrs) != 0) return false;
  bool ok = addrs && *addrs;
  char *rest = addrs;
  while (ok && rest) {
    char *alt = nullptr, *next = nullptr;
    if (HXL_parseAltHost(rest, &alt, &next) != 0) {
      ok = false;
      break;
    }
    rest = next;
    char *host = nullptr, *port = nullptr;
    ok = alt && HXL_parseHXLHost(alt, &host, &port) == 0 && host && *host;
    if (ok) {
      // ok is turned round here: the alternative counts as unproved until one of the names matches
      // it.
      ok = false;
      const size_t hl = std::strlen(host);
      for (const char *p = names; *p;) {
        const char *bar = std::strchr(p, '|');
        const size_t n = bar ? static_cast<size_t>(bar - p) : std::strlen(p);
        // names is a list separated by '|'. Lengths are compared first, since strncasecmp alone
        // would accept a host that merely begins with the name; case is ignored.
        if (n == hl && strncasecmp(p, host, n) == 0) ok = true;
        if (!bar || ok) break;
        p = bar + 1;
      }
    }
    vx_mp_free(host);
    vx_mp_free(port);
    vx_mp_free(alt);
  }
  vx_mp_free(proxies);
  vx_mp_free(addrs);
  return ok;
}

}  // namespace

extern "C" {

// Sends the whole message, replacing the connection when it fails, is idle too long or must be
// fresh. On success the entry stays with its writer. When the peer can't be reached or both
// attempts are used up, the entry is released: its host id and bucket are cleared, it is back in
// the ring and writer is -1, so the caller must not go on using it as its own.
int sendOnConn(const void *bytes, uint32_t len, ZEPL_CONN_HANDLE *conn, ConnEntry *e, const char *hostID) {
  if (!bytes || !conn || !e || !hostID) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  const int16_t r = static_cast<int16_t>(readerOf(e));
  // Forces one replacement before the first byte goes out. The flag is cleared when it is
  // honoured, and that replacement uses up one of the two attempts.
  bool fresh = close_before_send == 1;
  ZEPL_CONN_HANDLE *cur = conn;
  int rc = 0;
  char hb[600], eb[600];
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Counting starts again for each attempt, because a new connection has seen nothing of the
    // message and needs it from the first byte.
    uint32_t done = 0;
    bool replace = false;
    while (done < len) {
      // lastUsed is written by the entry's reader too: look at it under the lock.
      if (fresh || close_idle_conn == 1) {
        pthread_mutex_lock(&e->lock);
        // A lastUsed of 0 means no use is recorded, so it doesn't count as idle. With
        // max_idle_time 300 and lastUsed 1000, the connection is kept at 1300 and replaced at
        // 1301.
        const bool still = fresh || (close_idle_conn == 1 && e->lastUsed != 0 &&
                                     hxl_rsc_now() - e->lastUsed > static_cast<uint32_t>(max_idle_time));
        pthread_mutex_unlock(&e->lock);
        if (still) {
          fresh = false;
          replace = true;
          break;
        }
      }
      const int n = ZEPL_Send(cur, static_cast<const unsigned char *>(bytes) + done, static_cast<int>(len - done));
      if (n == -1062) {
        RINFO("EXCEPTION: ZEPL_Send timeout: %d", 2);
        // A send time-out doesn't cost an attempt by itself: if the connection becomes writable
        // within 60 seconds, the loop carries on with the unsent rest.
        if (!waitReady(cur, true, 60)) {
          replace = true;
          break;
        }
        continue;
      }
      if (n <= 0) {
        replace = true;
        break;
      }
      done += static_cast<uint32_t>(n);
    }
    if (!replace) {
      if (close_idle_conn == 1) {
        pthread_mutex_lock(&e->lock);
        e->lastUsed = hxl_rsc_now();
        pthread_mutex_unlock(&e->lock);
      }
      RINFO("[Writer(%d)] Send message to %s (entry, sec, addr: %d, %d, %s)", e->writer, shown(hostID, hb, sizeof hb),
            e->index, e->security, shown(e->hostID, eb, sizeof eb));
      return 0;
    }
    RINFO("UNUSUAL: Try to reconnect because of send fail");
    // The handle leaves the reader's set before anything closes it, and the reader is woken so
    // that it doesn't keep waiting on the old set.
    removeReaderConn(r, cur);
    notifyReader(static_cast<uint16_t>(r));
    ZEPL_CONN_HANDLE *old = nullptr;
    bool taken = false;
    pthread_mutex_lock(&e->lock);
    const uint16_t sec = e->security;
    // With no reader at work on the entry, the old handle can be taken at once. Otherwise it stays
    // in e->conn until the reader has let go, since closing it now would pull it away during a
    // receive.
    if (e->reader == -1) {
      old = e->conn;
      e->conn = nullptr;
      taken = true;
    }
    pthread_mutex_unlock(&e->lock);
    ZEPL_CONN_HANDLE *fresh_conn = nullptr;
    // Connecting can take long, so it runs without the entry lock; sec was copied under the lock
    // for this call.
    rc = connectPeer(sec, hostID, &fresh_conn);
    pthread_mutex_lock(&e->lock);
    if (rc != 0) {
      // Release: the entry goes back free, first in its ring.
      PASS(rc);
      if (!taken) {
        // The lock is dropped during each pause because recvOnConn needs it to set reader to -1;
        // holding it here would make the wait endless.
        while (e->reader != -1) {
          pthread_mutex_unlock(&e->lock);
          RINFO("UNEXPECTED: Wait to close connection: %d", 3);
          sleep(1);
          pthread_mutex_lock(&e->lock);
        }
        old = e->conn;
        e->conn = nullptr;
      }
      ZEPL_CONN_HANDLE *left = freeEntryLocked(e, true);
      if (left && left != old) old = left;
      e->writer = -1;
      pthread_mutex_unlock(&e->lock);
      const int c = closeOld(e, old, 4);
      // A failed close of the old connection hides the connect error in the return value, though
      // PASS has already been given the latter.
      return c != 0 ? c : rc;
    }
    // Refreshing the time here keeps the idle test of the next attempt from replacing the new
    // connection straight away.
    if (close_idle_conn == 1) e->lastUsed = hxl_rsc_now();
    if (!taken) {
      while (e->reader != -1) {
        pthread_mutex_unlock(&e->lock);
        RINFO("UNEXPECTED: Wait to close connection: %d", 5);
        sleep(1);
        pthread_mutex_lock(&e->lock);
      }
      old = e->conn;
    }
    // The new handle is in the entry before it joins the reader's set, so a reader woken for it
    // finds the matching e->conn.
    e->conn = fresh_conn;
    pthread_mutex_unlock(&e->lock);
    cur = fresh_conn;
    addReaderConn(r, cur);
    notifyReader(static_cast<uint16_t>(r));
    // Closing comes last: by now the old handle is out of the set, out of the entry and no longer
    // used by a reader.
    const int c = closeOld(e, old, 6);
    if (c != 0) return c;
    rc = FAIL(NBX_ERR_TCP_SEND_FAILED);
  }
  // Two attempts failed: release the entry.
  removeReaderConn(r, cur);
  // The teardown keeps the order used above: out of the set, wake the reader, wait until it has
  // let go, then free the entry and close.
  notifyReader(static_cast<uint16_t>(r));
  pthread_mutex_lock(&e->lock);
  while (e->reader != -1) {
    pthread_mutex_unlock(&e->lock);
    RINFO("UNEXPECTED: Wait to close connection: %d", 7);
    sleep(1);
    pthread_mutex_lock(&e->lock);
  }
  ZEPL_CONN_HANDLE *old = freeEntryLocked(e, true);
  e->writer = -1;
  pthread_mutex_unlock(&e->lock);
  const int c = closeOld(e, old, 8);
  return c != 0 ? c : NBX_ERR_TCP_SEND_FAILED;
}

// Reads the header of a newly accepted connection into an entry that may still hold an older
// peer's state. That state is put aside first, so a refused header restores the entry as it was
// and links it back into its lists. On such a refusal conn is not closed here and stays with the
// caller. On success the entry owns conn, and the older state is discarded.
int HXL_ZEPL_Recv_Hdr(ZEPL_CONN_HANDLE *conn, ConnEntry *e) {
  if (!conn || !e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  const uint16_t r = readerOf(e);
  unsigned char *keptBuf = e->recvBuf;
  const uint32_t keptLen = e->recvLen, keptLeft = e->recvLeft;
  char *keptHost = e->hostID;
  const uint16_t keptSec = e->security, keptBucket = e->bucket;
  e->recvBuf = nullptr;
  e->recvLen = e->recvLeft = 0;
  e->hostID = nullptr;
  e->security = 0;
  e->bucket = HXL_NO_BUCKET;

  int rc = 0;
  // Both header reads below share this count, so a slow peer gets two tolerated time-outs for the
  // whole header, not two for each part.
  int timeouts = 0;
  unsigned char prefix[10];
  uint32_t got = 0;
  uint32_t payload = 0, total = 0;
  char *dest = nullptr, *source = nullptr;
  uint16_t hsec = 0, level = 0;
  char names[1024] = "";
  rc = headerRead(conn, prefix, 10, &got, &timeouts, false);
  if (rc == 0) {
    total = prefixTotal(prefix, &payload);
    if (total == 0) rc = FAIL(NBX_ERR_RSC_HDRFMT_ERROR);
  }
  if (rc == 0) {
    // The buffer is sized for the whole message, so recvOnConn can append the payload later
    // without reallocating.
    e->recvBuf = static_cast<unsigned char *>(vx_mp_malloc(total));
    if (!e->recvBuf) rc = FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  }
  if (rc == 0) {
    std::memcpy(e->recvBuf, prefix, 10);
    e->recvLen = 10;
    e->recvLeft = total - 10;
    // Only the header is read here; the payload is left to the reader.
    if (e->recvLeft > payload) {
      // With total 64, header 24 and payload 40, recvLeft is 54 after the prefix. The read fetches
      // 54 - 40 = 14 bytes, leaving recvLen 24 and recvLeft 40. A header of exactly ten bytes
      // needs no second read.
      uint32_t more = 0;
      rc = headerRead(conn, e->recvBuf + e->recvLen, e->recvLeft - payload, &more, &timeouts, false);
      e->recvLen += more;
      e->recvLeft -= more;
    }
  }
  if (rc == 0) {
    MsgbufDesc *d = nullptr;
    rc = NBX_attachMsgbufDesc(&d, e->recvBuf, e->recvLen);
    if (rc == 0) {
      uint32_t t, pl;
      uint16_t hl, res, ttl, tr;
      unsigned char sum[2];
      rc = parseRMLHeader(d, &t, &hl, &pl, &res, &ttl, &tr, &hsec, sum, &dest, &source);
      void *a;
      uint32_t l;
      // Detaching ends the descriptor's use of the buffer; the bytes stay in e->recvBuf for the
      // payload to follow.
      NBX_detachMsgbufDesc(d, &a, &l);
    }
    if (rc != 0) PASS(rc);
  }
  if (rc == 0) {
    const int lv = linkLevelOf(conn, names, sizeof names);
    if (lv < 0)
      rc = FAIL(NBX_ERROR);
    else
      level = static_cast<uint16_t>(lv);
    // A header may not claim more than the link delivers: hsec 5 counts as 5 % 3 = 2 and is
    // refused on a level 1 link, while hsec 3 counts as 0 and passes on any. The link's level, not
    // the claimed one, is stored in the entry.
    if (rc == 0 && hsec % 3 > level) {
      HXL_LOGWARN("RML reader: security level mismatch");
      rc = FAIL(NBX_ERROR);
    }
  }
  bool proved = false;
  if (rc == 0 && level == 2) {
    // A certificate of our CA that names another host is refused.
    proved = provesHost(names, source);
    if (!proved) rc = FAIL(NBX_ERROR);
  }
  if (rc != 0) {
    if (e->recvBuf) {
      vx_mp_free(e->recvBuf);
      char hb[600];
      RINFO("UNEXPECTED: Clear read buffer (entry: %d, %d, %s): %d", e->index, e->security,
            shown(e->hostID, hb, sizeof hb), 9);
    }
    vx_mp_free(dest);
    vx_mp_free(source);
    e->recvBuf = keptBuf;
    e->recvLen = keptLen;
    e->recvLeft = keptLeft;
    e->hostID = keptHost;
    e->security = keptSec;
    e->bucket = keptBucket;
    // The bucket number has just been restored, so the entry can return to the chain it came from;
    // hashConnEntry changes nothing if it is still linked there.
    if (e->bucket < hash_count) {
      pthread_mutex_lock(&connBuckets[e->bucket].mutex);
      hashConnEntry(e, 1);
      pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
    }
    __atomic_store_n(&e->pinned, 0u, __ATOMIC_RELAXED);
    pthread_mutex_lock(&idleRings[r].mutex);
    // At the head, so the entry is the next one to be taken again.
    ringConnEntry(e, 0);
    e->inRing = 1;
    pthread_mutex_unlock(&idleRings[r].mutex);
    return rc;
  }
  // The previous connection is given up only now that the new header has been accepted, and it
  // leaves the reader's set before it is closed.
  if (e->conn) {
    if (readerConnSets) removeReaderConn(static_cast<int16_t>(r), e->conn);
    const int c = ZEPL_Close(e->conn);
    e->conn = nullptr;
    if (c != 0) {
      vx_mp_free(dest);
      vx_mp_free(source);
      vx_mp_free(keptHost);
      vx_mp_free(keptBuf);
      return FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
    }
    RINFO("UNUSUAL: Close connection of entry %d (%d)", e->index, 10);
  }
  e->conn = conn;
  // Messages still queued were meant for the previous peer, so they are freed rather than sent to
  // the new one.
  if (e->writeQueue) {
    cleanWriteQueue(e);
    e->writeQueue = nullptr;
  }
  // Only a peer that proved its host id is found by writers; others are
  // answered over our own connections.
  e->security = level;
  if (proved)
    hashConnKey(source, level, &e->bucket);
  else
    e->bucket = HXL_NO_BUCKET;
  // The entry takes over source, which is why only dest is freed below.
  e->hostID = source;
  char hb[600];
  RINFO("UNUSUAL: Recv a message header (entry: %d, %d, %s)", e->index, e->security, shown(e->hostID, hb, sizeof hb));
  if (close_idle_conn == 1) e->lastUsed = hxl_rsc_now();
  vx_mp_free(dest);
  vx_mp_free(keptHost);
  if (keptBuf) {
    vx_mp_free(keptBuf);
    RINFO("UNEXPECTED: Clear read buffer (entry: %d, %d, %s): %d", e->index, e->security, hb, 11);
  }
  return 0;
}

// Does one receive step and returns, so a large message is collected over several calls. A return
// of 0 doesn't mean a complete message: that is the case when recvBuf is set and recvLeft is 0. On
// an error the partial message is dropped and the reader's hold on the entry ends.
int recvOnConn(ZEPL_CONN_HANDLE *conn, ConnEntry *e, int16_t w) {
  if (!conn || !e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int rc = 0;
  char hb[600];
  // No buffer and both counts at 0 is the state between two messages; anything else continues the
  // message already begun.
  if (!e->recvBuf && e->recvLen == 0 && e->recvLeft == 0) {
    unsigned char prefix[10];
    uint32_t got = 0, payload = 0;
    int timeouts = 0;
    rc = headerRead(conn, prefix, 10, &got, &timeouts, true);
    // The connection was reported but had no bytes, so the entry stays ready for the next prefix.
    if (rc == 1) return 0;
    uint32_t total = 0;
    if (rc == 0) {
      total = prefixTotal(prefix, &payload);
      if (total == 0) rc = FAIL(NBX_ERR_RSC_HDRFMT_ERROR);
    }
    if (rc == 0) {
      e->recvBuf = static_cast<unsigned char *>(vx_mp_malloc(total));
      if (!e->recvBuf) rc = FAIL(NBX_ERR_MEM_ALLOC_FAILED);
    }
    if (rc == 0) {
      std::memcpy(e->recvBuf, prefix, 10);
      e->recvLen = 10;
      e->recvLeft = total - 10;
    }
  }
  if (rc == 0 && e->recvLeft > 0) {
    // Asking for no more than recvLeft leaves the bytes of a following message in the connection
    // for the next prefix read.
    const int n = ZEPL_Recv(conn, e->recvBuf + e->recvLen, static_cast<int>(e->recvLeft));
    // Unlike in the prefix read, a time-out here is no failure: buffer and counts stay, and the
    // next call continues from them.
    if (n == -1063) {
      adaptOnTimeout(conn);
      RINFO("[Reader(%d)] EXCEPTION: ZEPL_Recv timeout", w);
      return 0;
    }
    if (n == 0) {
      warnBroken(__LINE__);
      rc = FAIL(NBX_ERR_CONNECTION_BROKEN);
    } else if (n < 0) {
      rc = FAIL(NBX_ERR_TCP_RECV_FAILED);
    } else {
      adaptOnData(conn);
      e->recvLeft -= static_cast<uint32_t>(n);
      e->recvLen += static_cast<uint32_t>(n);
      RINFO("[Reader(%d)] NORMAL: Recv a message (entry, sec, addr: %d, %d, %s)", w, e->index, e->security,
            shown(e->hostID, hb, sizeof hb));
    }
  }
  if (rc == 0) return 0;
  if (e->recvBuf) {
    vx_mp_free(e->recvBuf);
    e->recvBuf = nullptr;
    RINFO("[Reader(%d)] UNEXPECTED: Clear read buffer (entry: %d, %d, %s)", w, e->index, e->security,
          shown(e->hostID, hb, sizeof hb));
  }
  e->recvLen = e->recvLeft = 0;
  // This has to happen while e->reader still names the set the connection is in.
  if (e->reader >= 0 && readerConnSets) removeReaderConn(e->reader, conn);
  pthread_mutex_lock(&e->lock);
  // This is what the waiting loops in sendOnConn look for before they touch the old connection.
  e->reader = -1;
  ZEPL_CONN_HANDLE *old = nullptr;
  // While a writer holds the entry, the connection is left in place for it: the writer finds the
  // failure itself and then replaces the connection or frees the entry. Freeing it here too would
  // put an entry in use into the idle ring.
  if (e->writer == -1) old = freeEntryLocked(e, true);
  pthread_mutex_unlock(&e->lock);
  const int c = closeOld(e, old, 12);
  return c != 0 ? c : rc;
}

}  // extern "C"
