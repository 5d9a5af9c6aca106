// The fragmentation layer between the real windows and the real end-to-end
// layer (what reaches dispatch is recorded).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_routing.h"
#include "nbx/vx_mem.h"
#include "relay_test_util.h"

namespace {
// What the end-to-end layer handed to dispatch; never destroyed, as its
// receive thread outlives the test.
std::mutex &g_mu = *new std::mutex;
std::condition_variable &g_cv = *new std::condition_variable;
std::vector<std::pair<std::string, uint16_t>> &g_e2e = *new std::vector<std::pair<std::string, uint16_t>>;

// Everything handed up so far, once `n` messages arrived (or after a while).
std::vector<std::pair<std::string, uint16_t>> delivered(size_t n, int ms = 3000) {
  std::unique_lock<std::mutex> l(g_mu);
  g_cv.wait_for(l, std::chrono::milliseconds(ms), [n] { return g_e2e.size() >= n; });
  return g_e2e;
}

// A message in its envelope, as another daemon sends it (levels 0-2 need no keys).
std::string envelope(const std::string &plain) {
  MsgbufDesc *in = nullptr, *env = nullptr;
  NBX_allocMsgbuf(&in, static_cast<uint32_t>(plain.size()));
  NBX_putBufStringL(plain.data(), static_cast<uint32_t>(plain.size()), in);
  NBX_resetMsgbufDesc(in);
  encryptMsg("me", 0, in, &env);
  NBX_freeMsgbuf(in);
  std::string out(reinterpret_cast<char *>(env->cursor), static_cast<size_t>(env->end - env->cursor));
  NBX_freeMsgbuf(env);
  return out;
}
}  // namespace

extern "C" int HXL_dispatch(MsgbufDesc *d, uint16_t security, int) {
  std::lock_guard<std::mutex> l(g_mu);
  g_e2e.emplace_back(std::string(reinterpret_cast<char *>(d->cursor), size_t(d->end - d->cursor)), security);
  g_cv.notify_all();
  return 0;
}

namespace {

MsgbufDesc *segment(uint16_t type, uint32_t counter, uint16_t seq, uint16_t count, const std::string &payload,
                    uint16_t hl = 20) {
  MsgbufDesc *d = nullptr;
  NBX_allocMsgbuf(&d, 0);
  NBX_putBufUint2(hl, d);
  NBX_putBufUint2(1, d);
  NBX_putBufUint2(type, d);
  NBX_putBufUint4(0x0A000001, d);
  NBX_putBufUint4(counter, d);
  NBX_putBufUint4(1000, d);
  NBX_putBufUint2(seq, d);
  NBX_putBufUint2(count, d);
  for (int i = 20; i < hl; ++i) NBX_putBufUchar1(0xEE, d);
  NBX_putBufStringL(payload.data(), static_cast<uint32_t>(payload.size()), d);
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  NBX_attachMsgbufDesc(&d, a, l);
  return d;
}

std::string beginPayload(uint16_t segSize, uint32_t total) {
  MsgbufDesc *d = nullptr;
  NBX_allocMsgbuf(&d, 0);
  NBX_putBufString("sender>host", d);
  NBX_putBufUint2(segSize, d);
  NBX_putBufUint4(90, d);
  NBX_putBufUint2(1, d);
  NBX_putBufUint4(total, d);
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  std::string s(static_cast<char *>(a), l);
  vx_mp_free(a);
  return s;
}

// Takes the next element of a queue without its threads.
FLSegment *pop(HXL_msg_queue *q, HXL_timed_pv *pv) {
  if (pv->cur_size == 0) return nullptr;
  void *e = nullptr;
  HXL_timed_pv_v_lock(pv, 1);
  HXL_getMsgQueue(&e, nullptr, nullptr, q);
  HXL_timed_pv_v_unlock(pv);
  return static_cast<FLSegment *>(e);
}

void freeSeg(FLSegment *s) {
  if (!s) return;
  if (s->buf) NBX_freeMsgbuf(s->buf);
  vx_mp_free(s);
}

class Fragment : public ::testing::Test {
 protected:
  relaytest::CfgDir dir;
  char warnName[32] = "HXL_warning.log";
  void SetUp() override {
    dir.set("DebugLogPath=" + dir.path + "\n");
    ASSERT_EQ(0, HXL_openWarningLog(warnName));
    ASSERT_EQ(0, HXL_initPriQueue());
    HXL_initMsgQueue(&notify_queue);
    HXL_initMsgQueue(&ASMqueue);
    HXL_timed_pv_init(&notify_queue_pv, FL_QUEUE_CAPACITY, 0);
    HXL_timed_pv_init(&ASMqueue_pv, FL_QUEUE_CAPACITY, 0);
    free(self_hostID);
    self_hostID = strdup("me");
    static const bool e2e = [] {
      setE2EThreadCount(1);
      return HXL_initE2E() == 0;
    }();
    ASSERT_TRUE(e2e);
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_e2e.clear();
    }
    hxl_route_resolve = [](const char *, uint32_t *a, int, int *n) {
      a[0] = htonl(0x7F000002);
      *n = 1;
      return 0;
    };
  }
  void TearDown() override {
    hxl_route_resolve = nullptr;
    HXL_closeWarningLog();
    QNode *n;
    while (pqueueCounter.cur_size && HXL_dequeue(&n) == 0 && n) HXL_freeQNode(n);
    while (FLSegment *s = pop(&notify_queue, &notify_queue_pv)) freeSeg(s);
    while (FLSegment *s = pop(&ASMqueue, &ASMqueue_pv)) freeSeg(s);
    while (sendWindows) {
      FLWindow *w = sendWindows;
      unlinkFLWindow(w, &sendWindows);
      freeFLWindow(w);
    }
    while (recvWindows) {
      FLWindow *w = recvWindows;
      unlinkFLWindow(w, &recvWindows);
      freeFLWindow(w);
    }
  }
  std::string warnings() const { return relaytest::readFile(dir / warnName); }
  // Runs one segment through HXL_assemble and the receive pass.
  int arrive(MsgbufDesc *seg, uint16_t security) {
    int rc = HXL_assemble(seg, security);
    if (rc != 0) return rc;
    FLSegment *s = pop(&ASMqueue, &ASMqueue_pv);
    if (!s) return 0;
    rc = FL_receivePass(s);
    freeSeg(s);
    return rc;
  }
};

TEST_F(Fragment, ProbeSplitsAtTheDataSize) {
  const std::string probe = relaytest::shq(std::string(std::getenv("KIVO_BIN")) + "/hxlprobe") + " split ";
  struct Case {
    int len;
    const char *out;
  } cases[] = {{4076, "SINGLE 0014 0001 00CF 00000000 00000000 00000000 0001 0001\n"},
               {1, "SINGLE 0014 0001 00CF 00000000 00000000 00000000 0001 0001\n"},
               {4077, "WINDOW 4076 1\n"},
               {8152, "WINDOW 4076 4076\n"},
               {8153, "WINDOW 4076 4076 1\n"}};
  for (const auto &c : cases) {
    FILE *p = popen((probe + std::to_string(c.len)).c_str(), "r");
    char buf[256] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(c.out), std::string(buf, n)) << c.len;
  }
}

TEST_F(Fragment, UnsplitMessagesAndBufferOwnership) {
  std::string big(20000, 'b');
  MsgbufDesc *d = nullptr;
  ASSERT_EQ(0, NBX_attachMsgbufDesc(&d, big.data(), static_cast<uint32_t>(big.size())));
  ASSERT_EQ(0, HXL_disassemble("hop", "dst", 2, 0, 1, 1, 3, 1, 0, 0xFFFFFFFFu, d));
  QNode *n = nullptr;
  ASSERT_EQ(0, HXL_dequeue(&n));
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(22u + 20000, n->len);
  EXPECT_EQ(FL_SINGLE, (n->buf[4] << 8) | n->buf[5]);
  EXPECT_EQ(0, std::memcmp(n->buf + 22, big.data(), big.size()));
  HXL_freeQNode(n);
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);  // still the caller's

  // already carrying its segment header: the caller's buffer is taken as is, from its start
  MsgbufDesc *fw = segment(FL_SINGLE, 0, 1, 1, "forwarded");
  NBX_skipBuf(5, fw);
  ASSERT_EQ(0, HXL_disassemble("hop", "dst", 0, 0, 0, 0, 1, 1, 0, 0xFFFFFFFFu, fw));
  ASSERT_EQ(0, HXL_dequeue(&n));
  EXPECT_EQ(22u + 9, n->len);
  EXPECT_EQ(0u, n->newHeader);
  EXPECT_EQ("forwarded", std::string(reinterpret_cast<char *>(n->buf) + 22, 9));
  HXL_freeQNode(n);
}

TEST_F(Fragment, SplitRecordsTheTransferAndQueuesStart) {
  std::string msg(4077, 'm');
  msg[4076] = 'L';
  const uint32_t before = fl_transfer_counter;
  MsgbufDesc *d = nullptr;
  ASSERT_EQ(0, NBX_attachMsgbufDesc(&d, msg.data(), static_cast<uint32_t>(msg.size())));
  ASSERT_EQ(0, HXL_disassemble("hop", "far", 4, 1, 1, 1, 2, 1, 77, 600, d));
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  ASSERT_NE(nullptr, sendWindows);
  FLWindow *w = sendWindows;
  EXPECT_EQ(2, w->count);
  EXPECT_EQ(before + 1, w->counter);
  EXPECT_STREQ("hop", w->hop);
  EXPECT_STREQ("far", w->peer);
  EXPECT_EQ(4077u, w->totalLength);
  EXPECT_EQ(3, w->windowSize);
  EXPECT_EQ(w->time + FL_FAR_FUTURE, w->deadline);
  EXPECT_EQ('L', w->slots[1].bytes[0]);
  FLSegment *s = pop(&notify_queue, &notify_queue_pv);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(FL_START, s->type);
  EXPECT_EQ(w->counter, s->counter);
  ASSERT_EQ(0, FL_sendPass(s));
  freeSeg(s);
  // START opens the window with a BEGIN to the next hop
  ASSERT_EQ(1, pqueueCounter.cur_size);
  QNode *n = nullptr;
  ASSERT_EQ(0, HXL_dequeue(&n));
  EXPECT_STREQ("hop", n->nextHop);
  EXPECT_STREQ("far", n->dest);
  EXPECT_EQ(4, n->security);
  EXPECT_EQ(1u, n->newHeader);
  EXPECT_EQ(77u, n->start);
  EXPECT_EQ(600, n->timeout);
  EXPECT_EQ(FL_BEGIN, (n->buf[4] << 8) | n->buf[5]);
  EXPECT_EQ(w->counter, uint32_t(n->buf[10] << 24 | n->buf[11] << 16 | n->buf[12] << 8 | n->buf[13]));
  EXPECT_EQ(2, (n->buf[20] << 8) | n->buf[21]);  // count
  MsgbufDesc *b = nullptr;
  void *copy = vx_mp_malloc(n->len);
  std::memcpy(copy, n->buf, n->len);
  NBX_attachMsgbufDesc(&b, copy, n->len);
  NBX_skipBuf(22, b);
  char *host = nullptr;
  uint16_t seg = 0, ack = 0;
  uint32_t timeout = 0, total = 0;
  ASSERT_EQ(0, NBX_getBufString(&host, b));
  NBX_getBufUint2(&seg, b);
  NBX_getBufUint4(&timeout, b);
  NBX_getBufUint2(&ack, b);
  NBX_getBufUint4(&total, b);
  EXPECT_STREQ("me", host);
  EXPECT_EQ(4096, seg);
  EXPECT_EQ(uint32_t(fl_default_timeout), timeout);
  EXPECT_EQ(1, ack);
  EXPECT_EQ(4077u, total);
  vx_mp_free(host);
  NBX_freeMsgbuf(b);
  HXL_freeQNode(n);
}

TEST_F(Fragment, ArrivingSegmentsAreClassified) {
  // SINGLE with a 24-byte header: 4 bytes skipped, payload handed up
  ASSERT_EQ(0, HXL_assemble(segment(FL_SINGLE, 0, 1, 1, envelope("hello"), 24), 2));
  // the end-to-end layer has the descriptor from here on, also for a message
  // it cannot open: nothing is freed twice, nothing is delivered
  EXPECT_EQ(0, HXL_assemble(segment(FL_SINGLE, 0, 1, 1, "x"), 0));
  const auto up = delivered(2, 300);
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ("hello", up[0].first);
  EXPECT_EQ(2, up[0].second);
  // unknown type: -1, buffer freed
  EXPECT_EQ(-1, HXL_assemble(segment(208, 0, 0, 0, "junk"), 0));
  // a header cut short
  MsgbufDesc *cut = nullptr;
  void *b = vx_mp_malloc(5);
  std::memset(b, 0, 5);
  NBX_attachMsgbufDesc(&cut, b, 5);
  EXPECT_NE(0, HXL_assemble(cut, 0));
  struct Case {
    uint16_t type;
    HXL_msg_queue *q;
    HXL_timed_pv *pv;
  } cases[] = {{FL_BEGINACK, &notify_queue, &notify_queue_pv}, {FL_ACK, &notify_queue, &notify_queue_pv},
               {FL_NACK, &notify_queue, &notify_queue_pv},     {FL_FINISHACK, &notify_queue, &notify_queue_pv},
               {FL_BEGIN, &ASMqueue, &ASMqueue_pv},            {FL_DATA, &ASMqueue, &ASMqueue_pv},
               {FL_FINISH, &ASMqueue, &ASMqueue_pv}};
  for (const auto &c : cases) {
    ASSERT_EQ(0, HXL_assemble(segment(c.type, 9, 0, 0, ""), 1)) << c.type;
    FLSegment *s = pop(c.q, c.pv);
    ASSERT_NE(nullptr, s) << c.type;
    EXPECT_EQ(c.type, s->type);
    EXPECT_EQ(9u, s->counter);
    freeSeg(s);
  }
}

TEST_F(Fragment, TransferIsReassembledExactly) {
  std::string plain(4076 * 2 + 10 - 54, '\0');  // its envelope: 4076 * 2 + 10 bytes
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13);
  const std::string msg = envelope(plain);
  ASSERT_EQ(4076u * 2 + 10, msg.size());
  ASSERT_EQ(0, arrive(segment(FL_BEGIN, 5, 0, 3, beginPayload(4096, static_cast<uint32_t>(msg.size()))), 2));
  ASSERT_NE(nullptr, recvWindows);
  EXPECT_STREQ("sender>host", recvWindows->peer);
  EXPECT_EQ(2, recvWindows->state);
  EXPECT_EQ(2, recvWindows->transferSecurity);
  // a duplicate BEGIN is dropped and not answered
  ASSERT_EQ(0, arrive(segment(FL_BEGIN, 5, 0, 3, beginPayload(4096, static_cast<uint32_t>(msg.size()))), 2));
  EXPECT_NE(std::string::npos, warnings().find("Fragmentation: Drop a duplicate BEGIN"));
  EXPECT_EQ(nullptr, recvWindows->next);
  // a DATA of another security is dropped
  ASSERT_EQ(0, arrive(segment(FL_DATA, 5, 1, 3, msg.substr(0, 4076)), 0));
  EXPECT_NE(std::string::npos, warnings().find("Fragmentation: security level mismatch"));
  EXPECT_EQ(nullptr, recvWindows->slots[0].bytes);
  // DATA out of order, then complete
  ASSERT_EQ(0, arrive(segment(FL_DATA, 5, 3, 3, msg.substr(8152)), 2));
  ASSERT_EQ(0, arrive(segment(FL_DATA, 5, 1, 3, msg.substr(0, 4076)), 2));
  EXPECT_TRUE(delivered(1, 100).empty());
  ASSERT_EQ(0, arrive(segment(FL_DATA, 5, 2, 3, msg.substr(4076, 4076)), 2));
  EXPECT_EQ(9, recvWindows->state);  // all there; the FINISH hands it up
  EXPECT_TRUE(delivered(1, 100).empty());
  ASSERT_EQ(0, arrive(segment(FL_FINISH, 5, 0, 3, ""), 2));
  const auto up = delivered(1);
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ(plain, up[0].first);
  EXPECT_EQ(2, up[0].second);
  EXPECT_EQ(nullptr, recvWindows);
  // a segment of a transfer nobody knows
  ASSERT_EQ(0, arrive(segment(FL_DATA, 6, 1, 1, "z"), 2));
  EXPECT_NE(std::string::npos, warnings().find("Fragmentation: Drop a strange segment(type=202)"));
}

TEST_F(Fragment, HostileBeginsAreDroppedBeforeAllocation) {
  struct Case {
    const char *what;
    uint16_t segSize, count;
    uint32_t total;
  } cases[] = {{"segment size 20", 20, 1, 10},
               {"segment size 0", 0, 1, 10},
               {"total 0", 4096, 1, 0},
               {"total above the limit", 4096, 65535, HXL_MAX_MSG_LEN + 1},
               {"count too large", 4096, 65535, 10},
               {"count too small", 4096, 1, 5000},
               {"count 0", 4096, 0, 0}};
  for (const auto &c : cases) {
    ASSERT_EQ(0, arrive(segment(FL_BEGIN, 7, 0, c.count, beginPayload(c.segSize, c.total)), 0)) << c.what;
    EXPECT_EQ(nullptr, recvWindows) << c.what;
  }
  // a BEGIN cut inside its payload
  ASSERT_EQ(0, arrive(segment(FL_BEGIN, 7, 0, 1, beginPayload(4096, 10).substr(0, 14)), 0));
  EXPECT_EQ(nullptr, recvWindows);
  EXPECT_NE(std::string::npos, warnings().find("Fragmentation: Drop a strange segment(type=200)"));
}

TEST_F(Fragment, SendSideDropsEventsOfUnknownTransfers) {
  ASSERT_EQ(0, HXL_assemble(segment(FL_ACK, 99, 1, 0, ""), 0));
  FLSegment *s = pop(&notify_queue, &notify_queue_pv);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, FL_sendPass(s));
  freeSeg(s);
  EXPECT_NE(std::string::npos, warnings().find("Fragmentation: Notify and Windows do not match"));
}

TEST_F(Fragment, NearestDeadlines) {
  FLWindow *a, *b, *c;
  allocFLWindow(0, &a);
  allocFLWindow(0, &b);
  allocFLWindow(0, &c);
  a->deadline = 0;
  a->counter = 1;
  b->deadline = 500;
  b->counter = 2;
  c->deadline = 300;
  c->counter = 3;
  a->next = b;
  b->next = c;
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  uint32_t d, key[3];
  FL_nearestDeadline(&a, &m, 1, 100, &d, key);
  EXPECT_EQ(300u, d);
  EXPECT_EQ(3u, key[1]);
  FL_nearestDeadline(&a, &m, 0, 100, &d, key);
  EXPECT_EQ(0u, d);
  EXPECT_EQ(1u, key[1]);
  FLWindow *none = nullptr;
  FL_nearestDeadline(&none, &m, 1, 100, &d, key);
  EXPECT_EQ(100u + FL_FAR_FUTURE, d);
  EXPECT_EQ(0u, key[0] | key[1] | key[2]);
  freeFLWindow(a);
  freeFLWindow(b);
  freeFLWindow(c);
}

// The send thread's deadline scan while senders add a window and drop it
// again: the list head is read under the mutex, so the scan sees either no
// window or a whole one, never a dropped one.
TEST_F(Fragment, DeadlineScanWhileWindowsComeAndGo) {
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread scanner([&] {
    while (!stop.load()) {
      uint32_t d = 0, key[3];
      FL_nearestDeadline(&sendWindows, &sendWindows_mutex, 1, 100, &d, key);
      if (d != 100u + FL_FAR_FUTURE && !(d == 700u && key[1] == 7u)) odd.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    FLWindow *w = nullptr;
    ASSERT_EQ(0, allocFLWindow(0, &w));
    w->deadline = 700;
    w->counter = 7;
    pthread_mutex_lock(&sendWindows_mutex);
    w->next = sendWindows;
    sendWindows = w;
    pthread_mutex_unlock(&sendWindows_mutex);
    pthread_mutex_lock(&sendWindows_mutex);
    sendWindows = w->next;
    pthread_mutex_unlock(&sendWindows_mutex);
    freeFLWindow(w);
  }
  stop = true;
  scanner.join();
  EXPECT_EQ(0, odd.load());
}

TEST_F(Fragment, Setters) {
  const uint16_t seg = fl_seg_size;
  setFLSegmentSize(static_cast<uint16_t>(65536));
  EXPECT_EQ(seg, fl_seg_size);
  setFLAckFlag(0);
  setFLAckFlag(1);
  EXPECT_EQ(0, fl_ack_flag);
}

}  // namespace

namespace {

// Both layers of one process joined back to back: what the sender queues is
// handed to HXL_assemble as a peer's reader would, the receiver's answers to
// "me" come back through routing. When nothing moves, the clock jumps to the
// nearest deadline. `drop` names a DATA position lost once on the way.
time_t g_clock = 2000000;
time_t clockNow() { return g_clock; }

int pump(uint16_t drop, int *timers) {
  bool dropped = false;
  for (int round = 0; round < 2000; ++round) {
    bool moved = false;
    while (FLSegment *s = pop(&notify_queue, &notify_queue_pv)) {
      FL_sendPass(s);
      freeSeg(s);
      clearErrStack();
      moved = true;
    }
    QNode *n = nullptr;
    while (pqueueCounter.cur_size && HXL_dequeue(&n) == 0 && n) {
      const int type = (n->buf[4] << 8) | n->buf[5];
      const int seq = (n->buf[18] << 8) | n->buf[19];
      if (type == FL_DATA && seq == drop && !dropped) {
        dropped = true;
      } else {
        MsgbufDesc *d = nullptr;
        void *b = vx_mp_malloc(n->len);
        std::memcpy(b, n->buf, n->len);
        NBX_attachMsgbufDesc(&d, b, n->len);
        HXL_assemble(d, n->security);
      }
      HXL_freeQNode(n);
      moved = true;
    }
    while (FLSegment *s = pop(&ASMqueue, &ASMqueue_pv)) {
      FL_receivePass(s);
      freeSeg(s);
      clearErrStack();
      moved = true;
    }
    if (!sendWindows && !recvWindows) return round;
    if (moved) continue;
    uint32_t ds, dr, ks[3], kr[3];
    FL_nearestDeadline(&sendWindows, &sendWindows_mutex, 1, static_cast<uint32_t>(g_clock), &ds, ks);
    FL_nearestDeadline(&recvWindows, &recvWindows_mutex, 0, static_cast<uint32_t>(g_clock), &dr, kr);
    const bool sendFirst = sendWindows && (!recvWindows || ds <= dr);
    g_clock = sendFirst ? ds : dr;
    auto *t = static_cast<FLSegment *>(vx_mp_malloc(sizeof(FLSegment)));
    std::memset(t, 0, sizeof *t);
    t->type = FL_TIMER;
    const uint32_t *k = sendFirst ? ks : kr;
    t->ipv4 = k[0];
    t->counter = k[1];
    t->time = k[2];
    ++*timers;
    sendFirst ? FL_sendPass(t) : FL_receivePass(t);
    freeSeg(t);
    clearErrStack();
  }
  return -1;
}

TEST_F(Fragment, BackToBackMegabyteOverTheRealWindows) {
  hxl_fl_clock = clockNow;
  std::string plain(1 << 20, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 2654435761u) >> 13);
  // 258 segments: the last one carries the rest
  for (uint16_t drop : {uint16_t(0), uint16_t(77), uint16_t(258)}) {
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_e2e.clear();
    }
    const std::string env = envelope(plain);
    MsgbufDesc *d = nullptr;
    ASSERT_EQ(0, NBX_attachMsgbufDesc(&d, const_cast<char *>(env.data()), static_cast<uint32_t>(env.size())));
    ASSERT_EQ(0, HXL_disassemble("peer", "me", 2, 1, 1, 1, 3, 1, static_cast<uint32_t>(g_clock), 0xFFFFFFFFu, d));
    void *a;
    uint32_t l;
    NBX_detachMsgbufDesc(d, &a, &l);
    ASSERT_EQ(258, sendWindows->count);
    int timers = 0;
    EXPECT_GE(pump(drop, &timers), 0) << drop;
    const auto up = delivered(1);
    ASSERT_EQ(1u, up.size()) << drop;
    EXPECT_TRUE(up[0].first == plain) << drop;
    EXPECT_EQ(2, up[0].second);
    // a DATA lost in the middle is asked for by NACK; the last one only by the sender's timer
    EXPECT_EQ(drop == 258 ? 1 : 0, timers) << drop;
  }
  hxl_fl_clock = nullptr;
}

// An unacknowledged window: all DATA and the FINISH at once, no answers but
// BEGINACK and FINISHACK; a lost DATA fails the receiver after its retries
// while the sender, never told, ends as delivered.
TEST_F(Fragment, UnacknowledgedWindowsNeverAnswerData) {
  hxl_fl_clock = clockNow;
  const int16_t keep = static_cast<int16_t>(fl_ack_flag);
  fl_ack_flag = 0;
  const std::string env = envelope(std::string(20000, 'u'));
  for (uint16_t drop : {uint16_t(0), uint16_t(2)}) {
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_e2e.clear();
    }
    MsgbufDesc *d = nullptr;
    ASSERT_EQ(0, NBX_attachMsgbufDesc(&d, const_cast<char *>(env.data()), static_cast<uint32_t>(env.size())));
    ASSERT_EQ(0, HXL_disassemble("peer", "me", 0, 1, 1, 1, 3, 1, static_cast<uint32_t>(g_clock), 0xFFFFFFFFu, d));
    void *a;
    uint32_t l;
    NBX_detachMsgbufDesc(d, &a, &l);
    EXPECT_EQ(sendWindows->count, sendWindows->windowSize);
    int timers = 0;
    EXPECT_GE(pump(drop, &timers), 0);
    EXPECT_EQ(drop ? 0u : 1u, delivered(drop ? 0 : 1, drop ? 200 : 3000).size()) << drop;
    // the lost one: three receiver timers after the gap's first NACK, four FINISH timers
    EXPECT_EQ(drop ? 7 : 0, timers) << drop;
  }
  fl_ack_flag = keep;
  hxl_fl_clock = nullptr;
}

// A DATA longer than its slot's payload, or empty, is not stored.
TEST_F(Fragment, OversizedDataIsRefused) {
  ASSERT_EQ(0, arrive(segment(FL_BEGIN, 8, 0, 2, beginPayload(120, 150)), 0));
  ASSERT_NE(nullptr, recvWindows);
  ASSERT_EQ(0, arrive(segment(FL_DATA, 8, 1, 2, std::string(101, 'x')), 0));
  ASSERT_EQ(0, arrive(segment(FL_DATA, 8, 2, 2, ""), 0));
  EXPECT_EQ(nullptr, recvWindows->slots[0].bytes);
  EXPECT_EQ(nullptr, recvWindows->slots[1].bytes);
  ASSERT_EQ(0, arrive(segment(FL_DATA, 8, 1, 2, std::string(100, 'x')), 0));
  EXPECT_NE(nullptr, recvWindows->slots[0].bytes);
  EXPECT_NE(std::string::npos, warnings().find("Fragmentation: Drop a DATA of 101 bytes"));
  // the last slot short of the announced total: nothing goes up, and the
  // window is gone rather than completing again at every FINISH
  ASSERT_EQ(0, arrive(segment(FL_DATA, 8, 2, 2, std::string(10, 'y')), 0));
  EXPECT_EQ(9, recvWindows->state);
  EXPECT_NE(0, arrive(segment(FL_FINISH, 8, 0, 2, ""), 0));
  clearErrStack();
  EXPECT_EQ(nullptr, recvWindows);
  EXPECT_TRUE(delivered(1, 100).empty());
}

}  // namespace
