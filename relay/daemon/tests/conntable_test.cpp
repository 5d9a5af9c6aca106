// The connection table, its queues and the notify channels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hxl/hxl_conntable.h"
#include "hxl/hxl_global.h"
#include "nbx/vx_mem.h"
#include "relay_test_util.h"

namespace {

// Every test gets a table built from scratch in its own configuration folder, with the info log
// open so that log() can check what the table code reported. TearDown frees only the three arrays,
// so each test frees the host texts it binds.
class ConnTableTest : public ::testing::Test {
 protected:
  relaytest::CfgDir dir;
  char logName[64] = {};
  void SetUp() override {
    dir.set("DebugLogPath=" + dir.path + "\nInnerPort=41000\n");
    ASSERT_NE(nullptr, addCurrentDateToFilename(logName, sizeof logName, "HXL_info.log"));
    ASSERT_EQ(0, HXL_openInfoLog(logName));
    // These counts are globals that outlive a test, and the notify tests set reader_count
    // themselves. Zeroing them makes initConnTable choose its defaults again.
    reader_count = reader_conn_count = hash_count = writer_count = 0;
    ASSERT_EQ(0, initConnTable());
  }
  void TearDown() override {
    HXL_closeInfoLog();
    std::free(ConnTable);
    std::free(connBuckets);
    std::free(idleRings);
    ConnTable = nullptr;
    connBuckets = nullptr;
    idleRings = nullptr;
  }
  std::string log() const { return relaytest::readFile(dir / logName); }
  // The bucket has to be computed before hashConnEntry links the entry. The caller must free
  // e->hostID later. A failed ASSERT here ends only this helper, not the test that called it.
  void bind(ConnEntry *e, const char *host, uint16_t sec) {
    e->hostID = strdup(host);
    e->security = sec;
    ASSERT_EQ(0, hashConnKey(host, sec, &e->bucket));
    ASSERT_EQ(0, hashConnEntry(e, 0));
  }
};

TEST_F(ConnTableTest, DefaultsAndOwnership) {
  EXPECT_EQ(128, conn_table_size);
  EXPECT_EQ(32, hash_count);
  EXPECT_EQ(4, writer_count);
  EXPECT_EQ(300, max_idle_time);
  // Each reader owns 16 consecutive entries, so entry 37 belongs to reader 37 / 16 = 2.
  EXPECT_EQ(2, ConnTable[37].index / reader_conn_count);
  // ring 2 holds entries 32..47 in index order
  ConnEntry *e = idleRings[2].first;
  for (int i = 32; i < 48; ++i, e = e->ringNext) EXPECT_EQ(i, e->index);
  // After 16 steps the walk is back at the start, which shows that the ring is circular and holds
  // nothing else.
  EXPECT_EQ(idleRings[2].first, e);
  EXPECT_EQ(HXL_NO_BUCKET, ConnTable[5].bucket);
  EXPECT_EQ(-1, ConnTable[5].writer);
}

TEST_F(ConnTableTest, HashBuckets) {
  // The expected buckets fit 0xFFFF XORed with the characters, plus security % 3, modulo 32. For
  // "ab", 0x61 ^ 0x62 is 3, 0xFFFF ^ 3 is 0xFFFC, and that leaves 28. For "" at security 1 the sum
  // passes 31 and wraps to 0.
  struct Case {
    const char *text;
    uint16_t sec, bucket;
  } cases[] = {{"", 0, 31}, {"", 1, 0}, {"", 4, 0}, {"", 2, 1}, {"", 5, 1}, {"ab", 0, 28}, {"ab", 3, 28}};
  for (const auto &c : cases) {
    // 999 is no valid bucket, so a call that returned 0 without storing a result would be noticed.
    uint16_t b = 999;
    ASSERT_EQ(0, hashConnKey(c.text, c.sec, &b));
    EXPECT_EQ(c.bucket, b) << '"' << c.text << "\" " << c.sec;
  }
  // only the last 64 characters count; a high byte is sign-extended
  const std::string tail(64, 'q');
  uint16_t b1, b2, b3;
  ASSERT_EQ(0, hashConnKey(("zzzz" + tail).c_str(), 0, &b1));
  ASSERT_EQ(0, hashConnKey(tail.c_str(), 0, &b2));
  EXPECT_EQ(b1, b2);
  ASSERT_EQ(0, hashConnKey("\x80", 0, &b3));
  EXPECT_EQ((0xFFFF ^ 0xFF80) % 32, b3);
  // Securities run from 0 to 5, so 6 is the first one refused. A null text gets the same error
  // code.
  EXPECT_EQ(-101, hashConnKey("a", 6, &b1));
  EXPECT_EQ(-101, hashConnKey(nullptr, 0, &b1));
}

TEST_F(ConnTableTest, LookupBySecurityClassAndExactText) {
  bind(&ConnTable[3], "10.1.1.1:5000", 1);
  bind(&ConnTable[9], "10.1.1.1:5000", 2);
  ConnEntry *e;
  uint32_t found;
  // Securities 1 and 4 form one class, and so do 2 and 5. Asking with 4 therefore finds entry 3
  // and asking with 5 finds entry 9, while 0 matches neither. The shortened port must miss,
  // because the whole text is compared.
  struct Case {
    const char *text;
    uint16_t sec;
    int index;
  } cases[] = {{"10.1.1.1:5000", 4, 3}, {"10.1.1.1:5000", 1, 3}, {"10.1.1.1:5000", 5, 9},
               {"10.1.1.1:5000", 0, -1}, {"10.1.1.1:500", 1, -1}};
  for (const auto &c : cases) {
    // A miss is not an error: the call still returns 0 and only found tells the outcome, so e is
    // read only for the cases that expect a hit.
    ASSERT_EQ(0, findConnEntry(c.text, c.sec, &e, &found));
    EXPECT_EQ(c.index >= 0, found == 1) << c.text << ' ' << c.sec;
    if (c.index >= 0) {
      EXPECT_EQ(c.index, e->index);
    }
  }
  bind(&ConnTable[4], "Host", 0);
  // Host texts are compared with regard to case, so "host" does not find "Host".
  ASSERT_EQ(0, findConnEntry("host", 0, &e, &found));
  EXPECT_EQ(0u, found);
  EXPECT_EQ(-101, findConnEntry("x", 6, &e, &found));
  // unhash and the chain still finds the other member
  ASSERT_EQ(0, unhashConnEntry(&ConnTable[3]));
  ASSERT_EQ(0, findConnEntry("10.1.1.1:5000", 1, &e, &found));
  EXPECT_EQ(0u, found);
  free(ConnTable[3].hostID);
  free(ConnTable[4].hostID);
  free(ConnTable[9].hostID);
}

TEST_F(ConnTableTest, RingsRepairAndHalfLinkedMembers) {
  // hold every entry of reader 1
  ConnEntry *e = nullptr;
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(0, takeIdleEntry(1, &e));
    EXPECT_EQ(16 + i, e->index);  // least recently used first
    e->inRing = 0;
  }
  EXPECT_EQ(nullptr, idleRings[1].first);
  // The ring is empty by now, yet the 17th take succeeds: it logs the collapse and starts handing
  // out the reader's entries from 16 again.
  ASSERT_EQ(0, takeIdleEntry(1, &e));
  EXPECT_EQ(16, e->index);
  EXPECT_NE(std::string::npos, log().find("UNEXPECTED: ConnTable collapsed: "));
  // a released entry goes to the tail
  ConnEntry *r = &ConnTable[20];
  ASSERT_EQ(0, unringConnEntry(r));
  ASSERT_EQ(0, ringConnEntry(r, 1));
  // In a circular ring the previous link of the first entry is the tail, so this shows that entry
  // 20 was appended last.
  EXPECT_EQ(r, idleRings[1].first->ringPrev);
  // half-linked: refused and nothing changed
  ConnEntry *h = &ConnTable[70];
  ConnEntry *savedNext = h->ringNext;
  h->ringPrev = nullptr;
  EXPECT_EQ(-1, unringConnEntry(h));
  EXPECT_EQ(savedNext, h->ringNext);
  // 128 entries at 16 per reader make 8 readers, numbered 0 to 7, so 8 is just out of range.
  EXPECT_EQ(-101, takeIdleEntry(8, &e));
  EXPECT_EQ(-101, takeIdleEntry(0, nullptr));
}

TEST_F(ConnTableTest, BucketChainCollapseAndHalfLinks) {
  bind(&ConnTable[1], "a", 0);
  bind(&ConnTable[2], "a", 3);  // same bucket
  ConnEntry *first = connBuckets[ConnTable[1].bucket].first;
  // A newly hashed entry becomes the first of its chain, ahead of entry 1.
  EXPECT_EQ(&ConnTable[2], first);
  ConnTable[2].hashPrev = nullptr;  // half-linked
  EXPECT_EQ(-1, unhashConnEntry(&ConnTable[2]));
  EXPECT_EQ(first, connBuckets[ConnTable[1].bucket].first);
  // the chain's first has lost its previous link: the next hash restarts the chain
  bind(&ConnTable[3], "a", 0);
  EXPECT_EQ(&ConnTable[3], connBuckets[ConnTable[3].bucket].first);
  // An entry that links to itself is a chain of one: entries 1 and 2 are no longer reachable from
  // the bucket, but their host texts still have to be freed below.
  EXPECT_EQ(&ConnTable[3], ConnTable[3].hashNext);
  EXPECT_NE(std::string::npos, log().find("UNEXPECTED: ConnTable collapsed: "));
  for (int i : {1, 2, 3}) free(ConnTable[i].hostID);
}

TEST_F(ConnTableTest, QueuesAndConnector) {
  EXPECT_EQ(0, initConnQueue());
  char *hop = strdup("hop");
  void *buf = vx_mp_malloc(4);
  // A refused put leaves both the buffer and the hop text with the caller, which is why the same
  // pair can be queued a few lines down.
  EXPECT_EQ(-101, putConnQueue(buf, 4, hop, 6));
  ConnQueueNode *n = nullptr;
  // An empty queue also returns 0 and hands back a null node. This shows too that the refused put
  // queued nothing.
  ASSERT_EQ(0, getConnQueue(&n));
  EXPECT_EQ(nullptr, n);
  ASSERT_EQ(0, putConnQueue(buf, 4, hop, 5));
  char *hop2 = strdup("hop2");
  ASSERT_EQ(0, putConnQueue(vx_mp_malloc(2), 2, hop2, 0));
  ASSERT_EQ(0, getConnQueue(&n));
  EXPECT_STREQ("hop", n->nextHop);
  EXPECT_EQ(5u, n->security);
  // Whoever takes a node owns three things, each released by its own allocator's function: the
  // pool buffer, the hop text and the node.
  vx_mp_free(n->buf);
  free(n->nextHop);
  free(n);
  ASSERT_EQ(0, getConnQueue(&n));
  EXPECT_STREQ("hop2", n->nextHop);
  vx_mp_free(n->buf);
  free(n->nextHop);
  free(n);

  ConnEntry *e = &ConnTable[0];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, putWriteQueue(e, vx_mp_malloc(8), 8));
  ASSERT_EQ(0, cleanWriteQueue(e));
  EXPECT_EQ(nullptr, e->writeQueue);
  EXPECT_NE(std::string::npos, log().find("UNEXPECTED: clean WriteQueue, 3 msgs : "));

  ASSERT_EQ(0, initConnector());
  // One writer at a time holds the connector. The holder may claim it again, others get 0, and a
  // release by writer 1, who does not hold it, changes nothing. Only after writer 2 releases it
  // can writer 1 succeed.
  EXPECT_EQ(1, claimConnector(2));
  EXPECT_EQ(1, claimConnector(2));
  EXPECT_EQ(0, claimConnector(1));
  EXPECT_EQ(0, claimConnector(4));  // outside the writers
  releaseConnector(1);
  EXPECT_EQ(0, claimConnector(1));
  releaseConnector(2);
  EXPECT_EQ(1, claimConnector(1));
}

TEST_F(ConnTableTest, WriteQueueOfAFailedHolderIsParked) {
  // Messages queued with their hop go back to the ConnQueue, one parked more
  // often than allowed and one without a hop are dropped and counted.
  ASSERT_EQ(0, initConnQueue());
  ConnEntry *e = &ConnTable[5];
  ASSERT_EQ(0, putWriteQueueHop(e, vx_mp_malloc(3), 3, strdup("a:1+b:2"), 2, 0));
  ASSERT_EQ(0, putWriteQueue(e, vx_mp_malloc(4), 4));
  ASSERT_EQ(0, putWriteQueueHop(e, vx_mp_malloc(5), 5, strdup("c:3"), 1, HXL_MAX_PARKED));
  ASSERT_EQ(0, putWriteQueueHop(e, vx_mp_malloc(6), 6, strdup("d:4"), 0, HXL_MAX_PARKED - 1));
  // Of the four messages, the first and last return to the ConnQueue. The second has no hop and
  // the third has already been parked HXL_MAX_PARKED times, so both are dropped. The 9 ends both
  // log lines.
  ASSERT_EQ(0, parkWriteQueue(e, 9));
  EXPECT_EQ(nullptr, e->writeQueue);
  EXPECT_NE(std::string::npos, log().find("UNUSUAL: Park 2 msgs of entry 5's WriteQueue on ConnQueue: 9"));
  EXPECT_NE(std::string::npos, log().find("UNEXPECTED: clean WriteQueue, 2 msgs : 9"));
  struct Want {
    const char *hop;
    uint32_t len, security;
    uint16_t parked;
  } wants[] = {{"a:1+b:2", 3, 2, 1}, {"d:4", 6, 0, HXL_MAX_PARKED}};
  // Parked messages keep their order, length and security, and each count rises by one: 0 becomes
  // 1, and HXL_MAX_PARKED - 1 just reaches the limit.
  for (const Want &w : wants) {
    ConnQueueNode *n = nullptr;
    ASSERT_EQ(0, getConnQueue(&n));
    ASSERT_NE(nullptr, n);
    EXPECT_STREQ(w.hop, n->nextHop);
    EXPECT_EQ(w.len, n->len);
    EXPECT_EQ(w.security, n->security);
    EXPECT_EQ(w.parked, n->parked);
    vx_mp_free(n->buf);
    free(n->nextHop);
    free(n);
  }
  ConnQueueNode *n = nullptr;
  ASSERT_EQ(0, getConnQueue(&n));
  EXPECT_EQ(nullptr, n);
  // An empty queue logs nothing.
  ASSERT_EQ(0, parkWriteQueue(e, 10));
  EXPECT_EQ(std::string::npos, log().find(": 10"));
}

TEST(NotifyPorts, CandidateMapping) {
  // A candidate equal to the inner or outer port gives -1. The other results fit taking 50000 off
  // a high candidate and raising anything below 10000 to 10000: 60012 becomes 10012, 50001 and
  // 9000 become 10000, and 20000 stays.
  struct Case {
    uint16_t cand, inner, outer;
    int port;
  } cases[] = {{50000, 41000, 49999, 10000}, {50001, 41000, 49999, 10000}, {60012, 1, 2, 10012},
               {45002, 45002, 45001, -1}, {45001, 1, 45001, -1}, {20000, 1, 2, 20000}, {9000, 1, 2, 10000}};
  for (const auto &c : cases) EXPECT_EQ(c.port, notifyListenPort(c.cand, c.inner, c.outer)) << c.cand;
}

TEST_F(ConnTableTest, NotifyChannelsWakeAndDrain) {
  reader_count = 2;
  hxl_outer_port = 0;
  EXPECT_EQ(-1, initNotifyChannels());
  hxl_outer_port = 45001;
  ASSERT_EQ(0, initNotifyChannels());
  ASSERT_EQ(0, notifyReader(1));
  ASSERT_EQ(0, notifyReader(1));
  // Each notification adds 2 to pending, and a single drain clears however many have piled up.
  EXPECT_EQ(4, notifyChannels[1].pending);
  ASSERT_EQ(0, drainNotifyChannel(1));
  EXPECT_EQ(0, notifyChannels[1].pending);
  EXPECT_EQ(-101, notifyReader(2));
  EXPECT_EQ(-101, drainNotifyChannel(2));
  // TearDown does not touch the channels, so both ends of each are closed here before the array
  // that holds them is freed.
  for (int i = 0; i < 2; ++i) {
    ZEPL_Close(notifyChannels[i].sendConn);
    ZEPL_Close(notifyChannels[i].recvConn);
  }
  free(notifyChannels);
  notifyChannels = nullptr;
}

// A connection made to the temporary listener before the readers' ends must
// not become a wake-up channel.
int g_intruder = -1;
void intrude(uint16_t port) {
  g_intruder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(g_intruder, reinterpret_cast<sockaddr *>(&a), sizeof a));
}

TEST_F(ConnTableTest, NotifyChannelRefusesAnOutsider) {
  reader_count = 1;
  hxl_outer_port = 45001;
  // The hook has to be in place before the channels are set up, and is cleared afterwards so that
  // no later set-up gets an intruder.
  hxl_notify_listen_hook = intrude;
  ASSERT_EQ(0, initNotifyChannels());
  hxl_notify_listen_hook = nullptr;
  ASSERT_GE(g_intruder, 0);
  // the intruder was closed; the channel carries the reader's own bytes
  char c;
  // A result of 0 means that the other side closed the connection.
  EXPECT_EQ(0, recv(g_intruder, &c, 1, 0));
  ASSERT_EQ(0, notifyReader(0));
  ASSERT_EQ(0, drainNotifyChannel(0));
  EXPECT_EQ(0, notifyChannels[0].pending);
  sockaddr_in peer{}, local{};
  socklen_t l = sizeof peer;
  ASSERT_EQ(0, getpeername(notifyChannels[0].recvConn->fd, reinterpret_cast<sockaddr *>(&peer), &l));
  l = sizeof local;
  ASSERT_EQ(0, getsockname(notifyChannels[0].sendConn->fd, reinterpret_cast<sockaddr *>(&local), &l));
  // The receiving end's peer port equals the sending end's own port, so the two are ends of the
  // same connection.
  EXPECT_EQ(local.sin_port, peer.sin_port);
  close(g_intruder);
  ZEPL_Close(notifyChannels[0].sendConn);
  ZEPL_Close(notifyChannels[0].recvConn);
  free(notifyChannels);
  notifyChannels = nullptr;
}

}  // namespace
