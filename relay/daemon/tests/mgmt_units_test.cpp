// The management modules as units, in process: the work-hour rule, the
// state manager's table, the host-state answers, the host-status query and
// the unreachable notice (requests to the own host id loop back through the
// dispatcher), and the logon's work-hour flag under an injected clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "hxl/hxl_sl_request.h"
#include "hxl/hxl_token.h"
#include "hxl/hxl_workhour.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"
#include "relay_test_util.h"

namespace {

int32_t at(int h, int m) { return h * 3600 + m * 60; }

TEST(Workhours, OneRuleForEveryWindow) {
  struct Case {
    uint16_t wh[6];
    int h, m;
    int flag;
  } cases[] = {
      {{480, 720, 780, 1020, 0, 0}, 10, 0, 0},  {{480, 720, 780, 1020, 0, 0}, 12, 30, 1},
      {{480, 720, 780, 1020, 0, 0}, 7, 0, 1},   {{480, 720, 780, 1020, 0, 0}, 18, 0, 1},
      {{480, 720, 780, 1020, 0, 0}, 8, 0, 0},   {{480, 720, 780, 1020, 0, 0}, 12, 0, 1},
      {{0, 0, 0, 0, 0, 0}, 0, 0, 1},            {{0, 0, 0, 0, 0, 0}, 13, 0, 1},
      {{1320, 360, 0, 0, 0, 0}, 23, 0, 0},      {{1320, 360, 0, 0, 0, 0}, 3, 0, 0},
      {{1320, 360, 0, 0, 0, 0}, 23, 30, 0},     {{1320, 360, 0, 0, 0, 0}, 12, 0, 1},
      {{1320, 360, 0, 0, 0, 0}, 22, 0, 0},      {{1320, 360, 0, 0, 0, 0}, 6, 0, 1},
      {{720, 780, 1080, 480, 0, 0}, 12, 30, 0}, {{720, 780, 1080, 480, 0, 0}, 14, 0, 1},
      {{720, 780, 1080, 480, 0, 0}, 19, 0, 0},  {{720, 780, 1080, 480, 0, 0}, 7, 0, 0},
      {{720, 780, 1080, 480, 0, 0}, 9, 0, 1},   {{0, 0, 480, 1080, 0, 0}, 9, 0, 0},
      {{0, 0, 480, 1080, 0, 0}, 19, 0, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(HXL_workhourFlag(c.wh, at(c.h, c.m)), c.flag)
        << c.wh[0] << "," << c.wh[1] << "," << c.wh[2] << "," << c.wh[3] << " at " << c.h << ":" << c.m;
}

TEST(StateManager, EveryRow) {
  struct Row {
    int self, c, d, f, expect;
  } rows[] = {
      {1, 1, 0, 0, 0},  {1, 1, 1, 0, 1},  {1, 1, 7, 0, 1},  {1, 0, 0, 0, 1},  {1, -1, 0, 0, 1},
      {1, -2, 0, 1, 0}, {1, 5, 0, 0, 0},  {0, 1, 0, 1, 0},  {0, 0, 0, 0, 0},  {0, 0, 1, 0, 1},
      {0, 0, 7, 0, 0},  {0, -1, 0, 0, 1}, {0, -2, 0, 1, 1}, {0, -2, 0, 0, 0}, {0, 5, 0, 1, 1},
  };
  for (const Row &r : rows) {
    self_state = r.self;
    counterpart_state = r.c;
    default_state = r.d;
    HXL_stateManager(r.f);
    EXPECT_EQ(self_state, r.expect) << r.self << " c=" << r.c << " d=" << r.d << " f=" << r.f;
  }
  default_state = 0;
  self_state = 1;
}

// A request payload as the connection thread hands it over: exactly its bytes.
MsgbufDesc *payload(const std::string &bytes) {
  const size_t n = bytes.empty() ? 1 : bytes.size();
  void *copy = vx_mp_malloc(static_cast<uint32_t>(n));
  memcpy(copy, bytes.empty() ? "" : bytes.data(), n);
  MsgbufDesc *b = nullptr;
  NBX_attachMsgbufDesc(&b, copy, static_cast<uint32_t>(n));
  if (bytes.empty()) NBX_skipBuf(1, b);
  return b;
}

std::string bytesOf(MsgbufDesc *b) {
  void *a = nullptr;
  uint32_t n = 0;
  NBX_getBufAddr(b, &a);
  NBX_getBufLen(b, &n);
  return std::string(static_cast<char *>(a), n);
}

std::string be32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                     static_cast<char>(u)};
}

TEST(HostState, StateAndSlaveHostAnswers) {
  self_hostID = strdup("127.0.0.1:47001");
  struct Case {
    int self;
    std::string req;
    std::string answer;
    int after;
  } cases[] = {
      {1, be32(1), be32(0), 0},
      {1, be32(5), be32(0), 0},
      {0, be32(5), be32(0), 0},
      {0, be32(-1), be32(1), 1},
      {1, std::string("\0\0", 2), be32(-1), 1},
  };
  for (const Case &c : cases) {
    self_state = c.self;
    MsgbufDesc *req = payload(c.req), *reply = nullptr;
    NBX_allocMsgbuf(&reply, 16);
    const int rc = HXL_FT_receive_state(req, reply);
    EXPECT_EQ(rc == 0, c.req.size() == 4);
    EXPECT_EQ(bytesOf(reply), c.answer);
    EXPECT_EQ(self_state, c.after);
    NBX_freeMsgbuf(req);
    NBX_freeMsgbuf(reply);
    clearErrStack();
  }
  self_state = 1;
  for (const std::string &asked : {std::string("10.0.0.1:80"), std::string(self_hostID)}) {
    MsgbufDesc *req = payload(asked + '\0'), *reply = nullptr;
    NBX_allocMsgbuf(&reply, 16);
    EXPECT_EQ(HXL_receiveSlaveHostQuery(req, reply), 0);
    EXPECT_EQ(bytesOf(reply), asked == self_hostID ? std::string(1, '\0') : std::string());
    NBX_freeMsgbuf(req);
    NBX_freeMsgbuf(reply);
  }
}

// A daemon in this process whose requests to its own host id loop back.
class Looped : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::string dir = std::filesystem::absolute("mgmt_units.d").string();
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("TZ", "UTC0", 1);
    tzset();
    self_hostID = strdup("127.0.0.1:47002");
    _token_in self{};
    self.type = 1;
    self.magic = HXL_TOKEN_MAGIC;
    self.host_id = self_hostID;
    ASSERT_EQ(HXL_Token2Str(&self, &self_token_str), 0);
    sys_default_timeout = 2;
    self_state = 1;
    ASSERT_EQ(HXL_initMsgTable(), 0);
    ASSERT_EQ(HXL_initSLqueue(), 0);
    ASSERT_EQ(HXL_initRegistry(), 0);
    ASSERT_EQ(HXL_event_init(&hxl_hb_ptr), 0);
    ASSERT_EQ(HXL_event_init(&hxl_workhour_ptr), 0);
    ASSERT_EQ(HXL_event_init(&en_hb_ptr), 0);
  }
  void SetUp() override {
    for (uint16_t i = 0; i < HXL_serverCount(); ++i) HXL_clearServerEntry(server[i]);
  }
};

TEST_F(Looped, HostStatusSwitchesTheFirstMatchingSlot) {
  ASSERT_EQ(HXL_setServerTexts(server[2], "10.0.0.1:80", self_hostID), 0);
  server[2]->host_active = 1;
  ASSERT_EQ(HXL_setServerTexts(server[3], self_hostID, nullptr), 0);
  EXPECT_EQ(HXL_queryHostStatus(self_hostID), 0);
  EXPECT_EQ(server[2]->alt_active, 1u);
  EXPECT_EQ(server[2]->host_active, 0u);
  EXPECT_NE(server[2]->last_ack_time, 0u);
  EXPECT_EQ(server[3]->host_active, 0u);
  EXPECT_EQ(server[3]->last_ack_time, 0u);
  clearErrStack();
  // answered but in no slot
  HXL_clearServerEntry(server[2]);
  HXL_clearServerEntry(server[3]);
  EXPECT_EQ(HXL_queryHostStatus(self_hostID), NBX_ERR_ILLEGAL_HOST);
  clearErrStack();
}

// An answer queued that a zero time-out never looked at is taken out by its
// request; left there, a thousand of them would fill the queue and block
// every later reply.
TEST_F(Looped, AnswersNobodyWaitsForDoNotFillTheReplyQueue) {
  // No management program is connected: the destination error comes back
  // at once, before a zero time-out gives up.
  _token_in *dm = nullptr;
  ASSERT_EQ(HXL_getDMToken(self_hostID, &dm), 0);
  for (int i = 0; i < 3; ++i) {
    MsgbufDesc *payload = nullptr, *reply = nullptr;
    ASSERT_EQ(NBX_allocMsgbuf(&payload, 8), 0);
    NBX_putBufInt4(i, payload);
    uint16_t rtype = 0, rver = 0;
    EXPECT_NE(HXL_SL_request(dm, 237, 1, payload, HXL_getMsgPriority(237), HXL_getMsgSecurity(237), 0, &rtype, &rver,
                             &reply),
              0);
    EXPECT_EQ(reply, nullptr);
    NBX_freeMsgbuf(payload);
    clearErrStack();
  }
  HXL_freeToken(dm);
  EXPECT_EQ(SLqueue.head, nullptr);
  EXPECT_EQ(SLqueue_pv_r.cur_size, 0);
}

TEST_F(Looped, CounterpartOfADaemonWithoutOne) {
  char *cp = nullptr;
  int32_t state = 42;
  EXPECT_EQ(HXL_querySlaveHost(self_hostID, &cp, &state), 0);
  ASSERT_NE(cp, nullptr);
  EXPECT_STREQ(cp, "");
  EXPECT_EQ(state, 42);
  free(cp);
}

// Entity i bound to hosts, reachable on a socket pair; returns the far end.
int boundEntity(int i, const char *guid, const char *h0, const char *h1) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  _token_in t{};
  t.type = 1;
  t.magic = HXL_TOKEN_MAGIC;
  t.id = sv[0];
  t.pid = 77;
  t.host_id = self_hostID;
  char *text = nullptr;
  HXL_Token2Str(&t, &text);
  _token_in *copy = nullptr;
  HXL_Str2Token(text, &copy);
  pthread_mutex_lock(&sockfd_list_mutex);
  HXL_addLocalConn(sv[0], 0, copy);
  pthread_mutex_unlock(&sockfd_list_mutex);
  entity_entry *e = entity[i];
  memcpy(e->guid, guid, 16);
  e->sockfd = sv[0];
  e->token_str = text;
  HXL_setBindingTexts(e, 0, h0, nullptr);
  e->bind[0].reg_count = 1;
  e->host_num = 1;
  if (h1) {
    HXL_setBindingTexts(e, 1, "10.7.7.7:1", h1);
    e->bind[1].reg_count = 1;
    e->host_num = 2;
  }
  return sv[1];
}

int framesWaiting(int fd, std::string *last) {
  int n = 0;
  for (;;) {
    uint32_t len = 0;
    if (recv(fd, &len, 4, MSG_DONTWAIT) != 4) return n;
    std::string body(ntohl(len), '\0');
    if (recv(fd, &body[0], body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return n;
    *last = body;
    ++n;
  }
}

TEST_F(Looped, UnreachableHostTellsEachBoundEntityOnce) {
  ASSERT_EQ(HXL_setServerTexts(server[0], "10.5.5.5:80", "10.6.6.6:80"), 0);
  server[0]->host_active = 1;
  const int twice = boundEntity(0, "UNREACH000000001", "10.5.5.5:80", "10.5.5.5:80");
  const int once = boundEntity(1, "UNREACH000000002", "10.8.8.8:80", nullptr);
  ASSERT_GE(twice, 0);
  ASSERT_GE(once, 0);
  EXPECT_EQ(HXL_handleHostUnreachable("10.5.5.5:80"), 0);
  EXPECT_EQ(server[0]->host_active, 0u);
  EXPECT_EQ(server[0]->alt_active, 1u);
  usleep(100000);
  std::string last;
  EXPECT_EQ(framesWaiting(twice, &last), 1);
  EXPECT_NE(last.find(std::string("10.5.5.5:80") + '\0'), std::string::npos);
  EXPECT_EQ(framesWaiting(once, &last), 0);
  // the other side answers for the pair now; its loss hands back to host_id
  EXPECT_EQ(HXL_handleHostUnreachable("10.6.6.6:80"), 0);
  EXPECT_EQ(server[0]->host_active, 1u);
  EXPECT_EQ(server[0]->alt_active, 0u);
  clearErrStack();
}

time_t g_fake = 0;
time_t fakeClock() { return g_fake; }

TEST_F(Looped, LogonBoundsSetTheFlagAtTheInjectedTime) {
  const int fd = boundEntity(2, "LOGON00000000001", self_hostID, nullptr);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(HXL_setServerTexts(server[1], self_hostID, nullptr), 0);
  server[1]->host_active = 1;
  server[1]->entity_reg_num = 1;
  hxl_clock = fakeClock;
  const time_t midnight = 1798761600;  // a UTC midnight
  struct Case {
    int h;
    uint16_t wh[6];
    uint32_t flag;
  } cases[] = {
      {23, {1320, 360, 0, 0, 0, 0}, 0}, {3, {1320, 361, 0, 0, 0, 0}, 0}, {12, {1320, 362, 0, 0, 0, 0}, 1}};
  for (const Case &c : cases) {
    g_fake = midnight + c.h * 3600;
    std::string req = "LOGON00000000001" + std::string(self_hostID) + '\0';
    for (uint16_t w : c.wh) req += std::string{static_cast<char>(w >> 8), static_cast<char>(w)};
    MsgbufDesc *in = payload(req), *out = nullptr;
    NBX_allocMsgbuf(&out, 32);
    EXPECT_EQ(HXL_receiveEntityLogonNotify(entity[2]->sockfd, entity[2]->token_str, in, out), 0);
    EXPECT_EQ(bytesOf(out), be32(0) + std::string(1, '\0'));
    EXPECT_EQ(server[1]->workhour_flag, c.flag) << c.h;
    EXPECT_EQ(server[1]->workhour[1], c.wh[1]);
    EXPECT_EQ(entity[2]->logon[0], 1u);
    NBX_freeMsgbuf(in);
    NBX_freeMsgbuf(out);
    clearErrStack();
  }
  hxl_clock = nullptr;
}


// Heartbeats and work hours under the injected clock. The DM of the own host
// is absent: requests to it fail at once, one-way messages leave.
class Timed : public Looped {
 protected:
  void SetUp() override {
    Looped::SetUp();
    hxl_clock = fakeClock;
    g_fake = 1798761600 + 12 * 3600;  // 12:00 UTC
    ASSERT_EQ(HXL_setServerTexts(server[0], self_hostID, nullptr), 0);
    server[0]->host_active = 1;
    server[0]->workhour_flag = 1;
    server[0]->status_reported = 1;
  }
  void TearDown() override {
    hxl_clock = nullptr;
    clearErrStack();
  }
};

TEST_F(Timed, HeartbeatDueWithinTenSeconds) {
  const uint32_t now = static_cast<uint32_t>(g_fake);
  server[0]->hb_interval = 60;
  server[0]->last_ack_time = now;
  for (uint32_t ahead : {8u, 10u, 0u}) {
    server[0]->next_hb_time = now + ahead;
    HXL_hbCycle();
    EXPECT_EQ(server[0]->next_hb_time, ahead < 10 ? now + 60 : now + ahead) << ahead;
  }
  // interval 0: always past, sent whenever the thread wakes
  server[0]->hb_interval = 0;
  server[0]->next_hb_time = now;
  HXL_hbCycle();
  EXPECT_EQ(server[0]->next_hb_time, now);
  EXPECT_EQ(server[0]->busy, 0u);
}

TEST_F(Timed, HostStatusQueryAfterTwoSilentIntervals) {
  const uint32_t now = static_cast<uint32_t>(g_fake);
  // a host whose daemon cannot be reached: the query's verdict stamps the time
  ASSERT_EQ(HXL_setServerTexts(server[0], "10.255.255.1:9", nullptr), 0);
  server[0]->hb_interval = 30;
  for (uint32_t age : {59u, 60u}) {
    server[0]->next_hb_time = now;
    server[0]->last_ack_time = now - age;
    HXL_hbCycle();
    EXPECT_EQ(server[0]->last_ack_time, age < 60 ? now - age : now) << age;
  }
  EXPECT_EQ(server[0]->host_active, 0u);  // handed over as unreachable
  ASSERT_EQ(HXL_setServerTexts(server[0], self_hostID, nullptr), 0);
  server[0]->host_active = 1;
  // never acknowledged: queried right after the first due heartbeat
  server[0]->next_hb_time = now;
  server[0]->last_ack_time = 0;
  HXL_hbCycle();
  EXPECT_EQ(server[0]->last_ack_time, now);
}

TEST_F(Timed, FailedHeartbeatIsRetriedWithStatus) {
  const uint32_t now = static_cast<uint32_t>(g_fake);
  server[0]->hb_interval = 20;
  server[0]->last_ack_time = now;
  server[0]->next_hb_time = now;
  server[0]->workhour_flag = 0;  // off hours: -109, nothing sent
  EXPECT_EQ(HXL_sendHeartbeat(self_hostID), NBX_ERR_HOST_OFFHOUR);
  int32_t r = 0;
  EXPECT_EQ(HXL_sendHeartbeatwithStatus(self_hostID, &r), NBX_ERR_HOST_OFFHOUR);
  unsigned char g[16];
  memcpy(g, "NOBODY0000000000", 16);
  EXPECT_EQ(HXL_sendStatusChangedEvent(self_hostID, g, &r), NBX_ERR_HOST_OFFHOUR);
  HXL_hbCycle();
  EXPECT_EQ(server[0]->status_reported, 0u);
  EXPECT_EQ(server[0]->next_hb_time, now + 20);
  // in work hours the status report of an unknown GUID sends nothing
  server[0]->workhour_flag = 1;
  EXPECT_EQ(HXL_sendStatusChangedEvent(self_hostID, g, &r), NBX_ERR_ILLEGAL_ENTITY);
  EXPECT_EQ(HXL_sendHeartbeat("10.1.2.3:9"), NBX_ERR_ILLEGAL_HOST);
}

TEST_F(Timed, AcknowledgementPicksTheAnsweringName) {
  ASSERT_EQ(HXL_setServerTexts(server[1], "10.0.0.1:80", "10.0.0.2:80"), 0);
  server[1]->host_active = 1;
  auto ack = [](const char *host) {
    MsgbufDesc *p = payload(std::string(host) + '\0');
    const int rc = HXL_receiveHeartbeatACK(p);
    NBX_freeMsgbuf(p);
    return rc;
  };
  EXPECT_EQ(ack("10.0.0.2:80"), 0);
  EXPECT_EQ(server[1]->alt_active, 1u);
  EXPECT_EQ(server[1]->host_active, 0u);
  char *name = HXL_slotActiveName(1);
  EXPECT_STREQ(name, "10.0.0.2:80");
  vx_mp_free(name);
  EXPECT_EQ(server[1]->last_ack_time, static_cast<uint32_t>(g_fake));
  EXPECT_EQ(ack("10.0.0.1:80"), 0);
  EXPECT_EQ(server[1]->host_active, 1u);
  EXPECT_EQ(ack("10.9.9.9:80"), NBX_ERR_ILLEGAL_HOST);
}

TEST_F(Timed, EntityDeadOnlyAfterItsInterval) {
  entity_entry *e = entity[5];
  memcpy(e->guid, "LIVENESS00000001", 16);
  ASSERT_EQ(HXL_setBindingTexts(e, 0, self_hostID, nullptr), 0);
  e->bind[0].host_active = 1;
  e->bind[0].reg_count = 1;
  e->host_num = 1;
  e->logon[0] = 1;
  e->hb_mode = 2;
  e->hb_interval = 30;
  e->status = 1;
  e->last_hb_time = static_cast<uint32_t>(g_fake) - 30;
  EXPECT_EQ(HXL_livenessCycle(), 30u);
  EXPECT_EQ(e->status, 1);
  e->last_hb_time = static_cast<uint32_t>(g_fake) - 31;
  HXL_livenessCycle();
  EXPECT_EQ(e->status, 0);
  EXPECT_EQ(e->status_changed, 0u);           // reported (the report failed: no DM)
  EXPECT_EQ(server[0]->status_reported, 0u);  // so the next heartbeat carries the states
  e->hb_mode = 0;
  EXPECT_EQ(HXL_livenessCycle(), 50000000u);  // none in mode 2: until woken
  HXL_freeEntityEntry(e);
  HXL_setBindingTexts(e, 0, nullptr, nullptr);
  e->host_num = 0;
  e->logon[0] = 0;
}

TEST_F(Timed, BoundMinutesAndWaits) {
  struct Step {
    uint16_t wh[6];
    int h, m;
    uint32_t before, after;
  } steps[] = {
      {{1320, 360, 0, 0, 0, 0}, 22, 0, 1, 0},  {{1320, 360, 0, 0, 0, 0}, 6, 0, 0, 1},
      {{1320, 360, 0, 0, 0, 0}, 12, 0, 1, 1},  {{480, 1080, 0, 0, 0, 0}, 0, 0, 1, 1},
      {{480, 1080, 0, 0, 0, 0}, 8, 0, 1, 0},   {{480, 1080, 0, 0, 0, 0}, 18, 0, 0, 1},
      {{0, 0, 720, 780, 0, 0}, 12, 0, 0, 1},   {{0, 0, 0, 0, 0, 0}, 0, 0, 0, 1},
      {{720, 780, 1080, 480, 0, 0}, 18, 0, 1, 0},
      // a window to 24:00 ends at midnight
      {{1320, 1440, 0, 0, 0, 0}, 22, 0, 1, 0}, {{1320, 1440, 0, 0, 0, 0}, 0, 0, 0, 1},
      {{480, 1080, 1320, 1440, 0, 0}, 0, 0, 0, 1},
  };
  for (const Step &st : steps) {
    memcpy(server[0]->workhour, st.wh, sizeof st.wh);
    server[0]->workhour_flag = st.before;
    server[0]->startup_acked = 1;
    HXL_workhourCycle(at(st.h, st.m));
    EXPECT_EQ(server[0]->workhour_flag, st.after) << st.wh[0] << "," << st.wh[1] << " at " << st.h;
    EXPECT_EQ(server[0]->busy, 0u);
  }
  for (uint16_t i = 1; i < HXL_serverCount(); ++i) memset(server[i]->workhour, 0, sizeof server[i]->workhour);
  memset(server[0]->workhour, 0, sizeof server[0]->workhour);
  EXPECT_EQ(HXL_workhourWait(at(23, 0), 0), 3600);  // all zero: midnight
  const uint16_t w[6] = {1320, 360, 0, 0, 0, 0};
  memcpy(server[0]->workhour, w, sizeof w);
  EXPECT_EQ(HXL_workhourWait(at(12, 0), 0), 36000);  // to 22:00
  EXPECT_EQ(HXL_workhourWait(at(22, 0), 0), 0);      // this very second
  EXPECT_EQ(HXL_workhourWait(at(3, 0), 0), 3 * 3600);
  EXPECT_EQ(HXL_workhourWait(at(12, 0), 1), sys_default_timeout);  // an announcement outstanding
}

// The bounds are wall-clock times: on the days the clocks change the wait
// still ends at the bound, and never turns into a loop without a wait.
TEST_F(Timed, WaitEndsAtTheBoundWhenTheClocksChange) {
  for (uint16_t i = 0; i < HXL_serverCount(); ++i) memset(server[i]->workhour, 0, sizeof server[i]->workhour);
  struct Case {
    const char *zone;
    time_t now;
    uint16_t wh[6];
    int32_t wait;
  } cases[] = {
      {"Europe/Berlin", 1774742400, {480, 1080, 0, 0, 0, 0}, 6 * 3600},     // 29 March 01:00, clocks forward
      {"Europe/Berlin", 1774740600, {480, 1080, 0, 0, 0, 0}, 23400},        // from 00:30
      {"Europe/Berlin", 1792882800, {480, 1080, 0, 0, 0, 0}, 8 * 3600},     // 25 October 01:00, clocks back
      {"Europe/Berlin", 1768284000, {480, 1080, 0, 0, 0, 0}, 3600},         // an ordinary day
      {"Europe/Berlin", 1774744200, {150, 1080, 0, 0, 0, 0}, -1},           // 02:30 does not come that day
      {"America/New_York", 1772949600, {1320, 480, 0, 0, 0, 0}, 6 * 3600},  // 8 March 01:00, clocks forward
      {"America/New_York", 1793509200, {1320, 480, 0, 0, 0, 0}, 8 * 3600},  // 1 November 01:00, clocks back
      {"America/New_York", 1793536200, {1320, 480, 0, 0, 0, 0}, 1800},
  };
  for (const Case &c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    memcpy(server[0]->workhour, c.wh, sizeof c.wh);
    g_fake = c.now;
    const int32_t wait = HXL_workhourWait(HXL_secondsOfDay(g_fake), 0);
    if (c.wait >= 0) {
      EXPECT_EQ(wait, c.wait) << c.zone << " at " << c.now << " to " << c.wh[0];
    }
    EXPECT_GT(wait, 0) << c.zone << " at " << c.now;
  }
  memset(server[0]->workhour, 0, sizeof server[0]->workhour);
  setenv("TZ", "UTC", 1);
  tzset();
}

// The work-hour thread's loop on the injected clock, from now until `until`:
// wait for the next bound, evaluate, and a second passes.
void runWorkhourThread(time_t until) {
  while (g_fake < until) {
    const int32_t wait = HXL_workhourWait(HXL_secondsOfDay(g_fake), 0);
    if (g_fake + wait > until) break;
    g_fake += wait;
    HXL_workhourCycle(HXL_secondsOfDay(g_fake));
    ++g_fake;
  }
  g_fake = until;
}

// A bound the spring change skips still switches the host that day, at the
// first minute after the gap; across the repeated hour of autumn the flag
// still follows the clock.
TEST_F(Timed, ThreadKeepsEveryBoundWhenTheClocksChange) {
  for (uint16_t i = 0; i < HXL_serverCount(); ++i) memset(server[i]->workhour, 0, sizeof server[i]->workhour);
  struct Case {
    const char *zone;
    time_t from, to;  // local midnight before the change, a time after it
    uint16_t wh[6];
    uint32_t flag;  // at `to`
  } cases[] = {
      {"Europe/Berlin", 1774738800, 1774778400, {150, 1080, 0, 0, 0, 0}, 0},  // 29 March, to 12:00: off since 03:00
      {"Europe/Berlin", 1774738800, 1774746000, {150, 1080, 0, 0, 0, 0}, 0},  // at 03:00 itself
      {"Europe/Berlin", 1774738800, 1774778400, {60, 150, 0, 0, 0, 0}, 1},    // the end skipped: work from 03:00
      {"Europe/Berlin", 1774738800, 1774778400, {130, 160, 0, 0, 0, 0}, 1},   // the whole window skipped
      {"Europe/Berlin", 1774738800, 1774778400, {150, 180, 0, 0, 0, 0}, 1},   // ends at 03:00 exactly
      {"Europe/Berlin", 1792879200, 1792926000, {150, 1080, 0, 0, 0, 0}, 0},  // 25 October, to 12:00
      {"Europe/Berlin", 1792879200, 1792926000, {60, 150, 0, 0, 0, 0}, 1},
      {"America/New_York", 1772946000, 1772964000, {150, 420, 0, 0, 0, 0}, 0},  // 8 March, to 06:00
  };
  for (const Case &c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    memcpy(server[0]->workhour, c.wh, sizeof c.wh);
    server[0]->startup_acked = 1;
    server[0]->workhour_flag = 1;
    g_fake = c.from;
    runWorkhourThread(c.to);
    EXPECT_EQ(server[0]->workhour_flag, c.flag) << c.zone << " from " << c.from << " to " << c.to << " bounds "
                                                << c.wh[0] << "-" << c.wh[1];
    clearErrStack();
  }
  memset(server[0]->workhour, 0, sizeof server[0]->workhour);
  setenv("TZ", "UTC", 1);
  tzset();
}

// A bound past 24:00 is that time of the next day, for the thread as for
// the evaluation: the host is not left in off hours for good.
TEST_F(Timed, BoundsPastMidnightEndTheNextMorning) {
  for (uint16_t i = 0; i < HXL_serverCount(); ++i) memset(server[i]->workhour, 0, sizeof server[i]->workhour);
  const time_t midnight = 1798761600;  // a UTC midnight
  struct Case {
    uint16_t wh[6];
    int h;  // the hour of the next day the thread runs to, from 21:00
    uint32_t flag;
  } cases[] = {
      {{1320, 1500, 0, 0, 0, 0}, 0, 0},     {{1320, 1500, 0, 0, 0, 0}, 2, 1},
      {{1320, 1500, 0, 0, 0, 0}, 12, 1},    {{480, 720, 1380, 1800, 0, 0}, 5, 0},
      {{480, 720, 1380, 1800, 0, 0}, 7, 1}, {{1500, 1560, 0, 0, 0, 0}, 1, 0},
      {{1500, 1560, 0, 0, 0, 0}, 3, 1},
  };
  for (const Case &c : cases) {
    memcpy(server[0]->workhour, c.wh, sizeof c.wh);
    server[0]->startup_acked = 1;
    server[0]->workhour_flag = 1;
    g_fake = midnight + 21 * 3600;
    runWorkhourThread(midnight + 86400 + c.h * 3600 + 1800);
    EXPECT_EQ(server[0]->workhour_flag, c.flag) << c.wh[0] << "-" << c.wh[1] << "," << c.wh[2] << "-" << c.wh[3]
                                                << " at " << c.h << ":30";
    EXPECT_EQ(HXL_workhourFlag(c.wh, at(c.h, 30)), static_cast<int>(c.flag));
    clearErrStack();
  }
  memset(server[0]->workhour, 0, sizeof server[0]->workhour);
}

TEST_F(Looped, PushGoesToEveryBoundEntityButTheSkippedOne) {
  ASSERT_EQ(HXL_setServerTexts(server[0], "10.4.4.4:80", nullptr), 0);
  const uint16_t wh[6] = {60, 120, 0, 0, 0, 0};
  memcpy(server[0]->workhour, wh, sizeof wh);
  const int skipped = boundEntity(10, "PUSH000000000001", "10.4.4.4:80", nullptr);
  const int alive = boundEntity(11, "PUSH000000000002", "10.4.4.4:80", nullptr);
  const int notAlive = boundEntity(12, "PUSH000000000003", "10.4.4.4:80", nullptr);
  const int tokenless = boundEntity(13, "PUSH000000000004", "10.4.4.4:80", nullptr);
  const int viaAlt = boundEntity(14, "PUSH000000000005", "10.5.5.5:80", "10.4.4.4:80");
  ASSERT_GE(viaAlt, 0);
  for (int i = 10; i <= 14; ++i) entity[i]->status = 1;
  entity[12]->status = 2;  // bound through host_id, not alive: nothing
  entity[14]->status = 0;  // bound through alt_host_id: whatever its state
  vx_mp_free(entity[13]->token_str);
  entity[13]->token_str = nullptr;  // not connected: passed over
  EXPECT_EQ(HXL_applyWorkhourSetting("10.4.4.4:80", entity[10]->sockfd), 0);
  usleep(100000);
  std::string last;
  EXPECT_EQ(framesWaiting(skipped, &last), 0);
  EXPECT_EQ(framesWaiting(alive, &last), 1);
  EXPECT_NE(last.find(std::string("10.4.4.4:80") + '\0' + std::string("\0\x3c\0\x78", 4)), std::string::npos);
  EXPECT_EQ(framesWaiting(notAlive, &last), 0);
  EXPECT_EQ(framesWaiting(tokenless, &last), 0);
  EXPECT_EQ(framesWaiting(viaAlt, &last), 1);
  EXPECT_EQ(server[0]->busy, 0u);
  EXPECT_EQ(HXL_applyWorkhourSetting("10.6.6.6:80", 0), NBX_ERR_ILLEGAL_HOST);
  clearErrStack();
}

uint32_t ip(const char *t) { return inet_addr(t); }

TEST(HostIdDerivation, ReplacesPartsWhereTheyStand) {
  struct Case {
    const char *id;
    std::vector<const char *> addrs;
    const char *expect;  // null: no new id
    int changed;
  } cases[] = {
      {"10.0.0.5:80|192.0.2.7:80", {"10.0.0.9", "192.0.2.7"}, "10.0.0.9:80|192.0.2.7:80", 1},
      {"mailhost:80", {"10.0.0.9"}, nullptr, 0},
      {"10.0.0.5:80|10.0.0.6:80", {"10.0.0.9", "192.0.2.7"}, nullptr, 0},
      {"relay:80>10.0.0.5:80", {"10.0.0.9"}, "relay:80>10.0.0.9:80", 1},
      {"relay:80>proxy:8080&10.0.0.5:80", {"10.0.0.9"}, "relay:80>proxy:8080&10.0.0.9:80", 1},
      {"relay:80>proxy:8080*10.0.0.5:80", {"10.0.0.9"}, "relay:80>proxy:8080*10.0.0.9:80", 1},
      {"10.0.0.5:80|10.0.0.6:80", {"10.0.0.6", "10.0.0.6"}, "10.0.0.5:80|10.0.0.6:80", 1},  // none free
      {"110.0.0.5:80|10.0.0.5:80", {"110.0.0.5", "10.0.0.9"}, "110.0.0.5:80|10.0.0.9:80", 1},
      {"10.0.0.5:80|192.0.2.7:80", {"10.0.0.5", "192.0.2.7"}, "10.0.0.5:80|192.0.2.7:80", -1},  // unchanged
      {"192.0.2.7:80", {"10.0.0.5", "192.0.2.8"}, "192.0.2.8:80", 1},
      // a loopback part stays: the list never holds it, yet it is always there
      {"127.0.0.2:80", {"192.0.2.8"}, "127.0.0.2:80", -1},
      {"127.0.0.2:80|192.0.2.7:80", {"10.0.0.5", "192.0.2.8"}, "127.0.0.2:80|192.0.2.8:80", 1},
  };
  for (const Case &c : cases) {
    std::vector<uint32_t> list;
    for (const char *a : c.addrs) list.push_back(ip(a));
    char *out = nullptr;
    int changed = -1;
    EXPECT_EQ(HXL_deriveHostID(c.id, list.data(), static_cast<uint16_t>(list.size()), &out, &changed), 0) << c.id;
    EXPECT_EQ(changed, c.changed) << c.id;
    if (c.expect) {
      ASSERT_NE(out, nullptr) << c.id;
      EXPECT_STREQ(out, c.expect);
    } else {
      EXPECT_EQ(out, nullptr) << c.id;
    }
    if (out) vx_mp_free(out);
  }
}

TEST(HostIdDerivation, PrivateRangesAtTheirBounds) {
  struct Case {
    const char *a;
    int priv;
  } cases[] = {{"9.255.255.255", 0},   {"10.0.0.0", 1},       {"10.255.255.255", 1}, {"11.0.0.0", 0},
               {"172.15.255.255", 0},  {"172.16.0.0", 1},     {"172.31.255.255", 1}, {"172.32.0.0", 0},
               {"192.167.255.255", 0}, {"192.168.0.0", 1},    {"192.168.255.255", 1}, {"192.169.0.0", 0},
               {"mailhost", 0},        {"255.255.255.255", 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(isPrivateIP_s(c.a), c.priv) << c.a;
    if (strcmp(c.a, "mailhost") != 0) {
      EXPECT_EQ(isPrivateIP(ip(c.a)), c.priv) << c.a;
    }
  }
}

TEST(HostIdDerivation, RelayTokenAndSubstitution) {
  char *saved = self_hostID;
  self_hostID = strdup("relay:80>10.0.0.5:80");
  _token_in *tok = nullptr;
  char *addr = nullptr;
  ASSERT_EQ(getRelayToken(&tok, &addr), 0);
  ASSERT_NE(tok, nullptr);
  EXPECT_STREQ(tok->host_id, "relay:80");
  EXPECT_EQ(tok->id, 0);
  EXPECT_STREQ(addr, "10.0.0.5");
  HXL_freeToken(tok);
  vx_mp_free(addr);
  free(self_hostID);
  self_hostID = strdup("10.0.0.5:80");
  ASSERT_EQ(getRelayToken(&tok, &addr), 0);
  EXPECT_EQ(tok, nullptr);
  EXPECT_STREQ(addr, "10.0.0.5");
  vx_mp_free(addr);
  free(self_hostID);
  self_hostID = saved;
  char *t = static_cast<char *>(vx_mp_malloc(32));
  strcpy(t, "01060900000000000010.0.0.5:80");
  EXPECT_EQ(substhostID(&t, "10.0.0.5:80", "10.0.0.9:80"), 0);
  EXPECT_STREQ(t, "01060900000000000010.0.0.9:80");
  EXPECT_EQ(substhostID(&t, "10.7.7.7:80", "x"), NBX_ERR_ILLEGAL_PARAM);
  vx_mp_free(t);
  clearErrStack();
}

TEST_F(Timed, BrokenConnectionOfDeadAndLiveEntities) {
  // dead already: no report, logon flags and token text gone, sockfd kept
  const int a = boundEntity(16, "BROKEN0000000001", self_hostID, nullptr);
  ASSERT_GE(a, 0);
  entity_entry *e = entity[16];
  e->bind[0].host_active = 1;
  e->logon[0] = 1;
  e->hb_mode = 2;
  e->status = 0;
  const int sock = e->sockfd;
  EXPECT_EQ(HXL_brokenIPCSocketHandler(sock), 0);
  EXPECT_EQ(e->logon[0], 0u);
  EXPECT_EQ(e->token_str, nullptr);
  EXPECT_EQ(e->sockfd, sock);
  EXPECT_EQ(server[0]->status_reported, 1u);  // nothing was reported
  // alive at two hosts: one report for each; a failed one (no DM here) keeps that logon
  ASSERT_EQ(HXL_setServerTexts(server[1], "10.3.3.3:80", nullptr), 0);
  server[1]->workhour_flag = 0;  // off hours: its report is refused at once
  const int b = boundEntity(17, "BROKEN0000000002", self_hostID, nullptr);
  ASSERT_GE(b, 0);
  e = entity[17];
  ASSERT_EQ(HXL_setBindingTexts(e, 1, "10.3.3.3:80", nullptr), 0);
  e->bind[0].host_active = e->bind[1].host_active = 1;
  e->bind[1].reg_count = 1;
  e->host_num = 2;
  e->logon[0] = e->logon[1] = 1;
  e->hb_mode = 1;
  e->status = 1;
  EXPECT_EQ(HXL_brokenIPCSocketHandler(e->sockfd), 0);
  EXPECT_EQ(e->status, 0);
  EXPECT_EQ(e->sockfd, 0);
  EXPECT_EQ(e->logon[0], 1u);                 // the own host's report failed: no DM
  EXPECT_EQ(e->logon[1], 1u);                 // refused in off hours
  EXPECT_EQ(server[0]->status_reported, 0u);  // the failed report marks the host
  EXPECT_EQ(e->token_str, nullptr);
  // a socket nobody used
  EXPECT_EQ(HXL_brokenIPCSocketHandler(987654), NBX_ERR_ILLEGAL_ENTITY);
  for (int i : {16, 17}) {
    HXL_setBindingTexts(entity[i], 0, nullptr, nullptr);
    HXL_setBindingTexts(entity[i], 1, nullptr, nullptr);
    entity[i]->logon[0] = entity[i]->logon[1] = 0;
    entity[i]->host_num = 0;
    entity[i]->sockfd = 0;
    HXL_freeEntityEntry(entity[i]);
  }
}

}  // namespace

namespace {

// A request payload in reading mode.
MsgbufDesc *payloadOf(const std::string &bytes) {
  MsgbufDesc *b = nullptr;
  NBX_allocMsgbuf(&b, static_cast<uint32_t>(bytes.empty() ? 1 : bytes.size()));  // read up to its capacity
  if (!bytes.empty()) NBX_putBufStringL(bytes.data(), static_cast<uint32_t>(bytes.size()), b);
  NBX_resetMsgbufDesc(b);
  return b;
}

int32_t resultOf(MsgbufDesc *reply) {
  NBX_resetMsgbufDesc(reply);
  int32_t v = 12345;
  NBX_getBufInt4(&v, reply);
  return v;
}

std::string str(const char *s) { return std::string(s) + '\0'; }

// Runs the handler on the payload; its reply's result.
int32_t changed(uint16_t type, const std::string &payload, int *rc) {
  MsgbufDesc *req = payloadOf(payload);
  MsgbufDesc *reply = nullptr;
  NBX_allocMsgbuf(&reply, 16);
  *rc = HXL_receiveIPChangedEvent(type, req, reply);
  const int32_t r = resultOf(reply);
  NBX_freeMsgbuf(req);
  NBX_freeMsgbuf(reply);
  clearErrStack();
  return r;
}

struct Rec {
  const char *host, *guid, *key;
};

std::string records(const std::vector<Rec> &rs) {
  char list[2048] = "";
  for (const Rec &r : rs) MR_addE2EPublicKey(r.host, r.guid, r.key, list, sizeof list);
  return list;
}

std::string cfgValue(const char *key) {
  char buf[2048] = "";
  unsigned short len = sizeof buf;
  if (NBX_getCfgData(key, buf, &len) != 0) {
    clearErrStack();
    return "<absent>";
  }
  return buf;
}

class HostIdChange : public Looped {
 protected:
  void SetUp() override {
    Looped::SetUp();
    for (uint16_t i = 0; i < HXL_entityCount(); ++i) HXL_freeEntityEntry(entity[i]);
    dir = std::filesystem::absolute("cfg." + std::to_string(getpid())).string();  // tests run side by side
    std::filesystem::create_directories(dir);
    std::FILE *f = std::fopen((dir + "/NBX.cfg").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    setenv("NBX_CFG_PATH", dir.c_str(), 1);
    setenv("NBX_CFG_HINT_FILE", (dir + "/no-hint").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

const char *G1 = "00112233-4455-6677-8899-AABBCCDDEE01";
const char *G2 = "00112233-4455-6677-8899-AABBCCDDEE02";
const char *G3 = "00112233-4455-6677-8899-AABBCCDDEE03";

}  // namespace

// Another host's id changed: every record of it gets the new id, each
// record keeping its place, GUID and key; the other value is left alone.
TEST_F(HostIdChange, KeyRecordsOfTheOldIdAllGetTheNewOne) {
  struct Case {
    std::vector<Rec> pub, slave;  // empty: the key is absent
    std::vector<Rec> pubAfter, slaveAfter;
  } cases[] = {
      // three records of the old id, two of them in a row
      {{{"old:1", G1, "a.pub"}, {"other:1", G2, "b.pub"}, {"old:1", G2, "c.pub"}, {"old:1", G3, "d.pub"}},
       {},
       {{"new:2", G1, "a.pub"}, {"other:1", G2, "b.pub"}, {"new:2", G2, "c.pub"}, {"new:2", G3, "d.pub"}},
       {}},
      // no master records: only the slave value changes
      {{}, {{"old:1", G1, "s.pub"}}, {}, {{"new:2", G1, "s.pub"}}},
      // a 10.0.0.5 record is not touched by a change of 10.0.0.5's longer look-alike
      {{{"110.0.0.5:80", G1, "x.pub"}}, {}, {{"110.0.0.5:80", G1, "x.pub"}}, {}},
  };
  for (const Case &c : cases) {
    SetUp();
    if (!c.pub.empty()) {
      ASSERT_EQ(NBX_setCfgData("E2EPublicKey", records(c.pub).c_str()), 0);
    }
    if (!c.slave.empty()) {
      ASSERT_EQ(NBX_setCfgData("E2ESlavePublicKey", records(c.slave).c_str()), 0);
    }
    const bool lookAlike = !c.pub.empty() && std::strcmp(c.pub[0].host, "110.0.0.5:80") == 0;
    EXPECT_EQ(modifyConfigData(2, lookAlike ? "10.0.0.5:80" : "old:1", "new:2"), 0);
    EXPECT_EQ(cfgValue("E2EPublicKey"), c.pubAfter.empty() ? "<absent>" : records(c.pubAfter));
    EXPECT_EQ(cfgValue("E2ESlavePublicKey"), c.slaveAfter.empty() ? "<absent>" : records(c.slaveAfter));
  }
  // the own id: HostID and PREVIOUS_HOSTID together
  EXPECT_EQ(modifyConfigData(1, "own:1", "own:2"), 0);
  EXPECT_EQ(cfgValue("HostID"), "own:2");
  EXPECT_EQ(cfgValue("PREVIOUS_HOSTID"), "own:2");
  clearErrStack();
}

// The key rings: the own change renames the own private entry, another
// host's change that host's public entry, each ring only its own kind.
TEST_F(HostIdChange, KeyRingEntriesFollowTheirHost) {
  const std::string pri = dir + "/own.pem", pub = dir + "/peer.pub", peerPri = dir + "/peer.pem";
  using relaytest::shq;
  ASSERT_EQ(std::system(("openssl genrsa -out " + shq(pri) + " 1024 2>/dev/null && openssl genrsa -out " + shq(peerPri) +
                         " 1024 2>/dev/null && openssl rsa -in " + shq(peerPri) + " -pubout -out " + shq(pub) +
                         " 2>/dev/null")
                            .c_str()),
            0);
  const unsigned char guid[16] = {1, 2, 3};
  AsymKeyEntry *own = nullptr, *peers = nullptr;
  ASSERT_EQ(addAsymKey(&own, 1, pri.c_str(), "", "own:1", guid, 16, 1), 0);
  ASSERT_EQ(addAsymKey(&peers, 0, pub.c_str(), nullptr, "old:1", guid, 16, 1), 0);
  ASSERT_EQ(addAsymKey(&peers, 0, pub.c_str(), nullptr, "own:1", guid, 16, 0), 0);
  ASSERT_EQ(switchAsymKeyList(&own, 1), 0);
  ASSERT_EQ(switchAsymKeyList(&peers, 0), 0);
  EXPECT_EQ(modifyConfigData(1, "own:1", "own:2"), 0);
  EXPECT_STREQ(hxl_prikey_ring->host_id, "own:2");
  EXPECT_STREQ(hxl_pubkey_ring->host_id, "old:1");
  EXPECT_STREQ(hxl_pubkey_ring->next->host_id, "own:1");  // a peer's record of the old own id is not ours
  EXPECT_EQ(modifyConfigData(2, "old:1", "new:2"), 0);
  EXPECT_STREQ(hxl_pubkey_ring->host_id, "new:2");
  EXPECT_STREQ(hxl_prikey_ring->host_id, "own:2");
  clearErrStack();
}

TEST_F(HostIdChange, HostIdChangedRequestRewritesFirstMatches) {
  // slot 0 names the old id only as its other side; slots 1 and 2 both as host_id
  ASSERT_EQ(HXL_setServerTexts(server[0], "10.1.1.1:80", "old:1"), 0);
  ASSERT_EQ(HXL_setServerTexts(server[1], "old:1", nullptr), 0);
  ASSERT_EQ(HXL_setServerTexts(server[2], "old:1", "10.2.2.2:80"), 0);
  // entity 0 holds the old id in two bindings (and as the other side of a third)
  const int fd = boundEntity(0, "HOSTIDCHANGE0001", "10.3.3.3:80", "old:1");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(HXL_setBindingTexts(entity[0], 1, "old:1", "old:1"), 0);
  ASSERT_EQ(HXL_setBindingTexts(entity[0], 2, "old:1", nullptr), 0);
  entity[0]->host_num = 3;
  const int other = boundEntity(1, "HOSTIDCHANGE0002", "10.4.4.4:80", "old:1");  // old id only as alt
  ASSERT_GE(other, 0);

  struct Bad {
    std::string payload;
  } bad[] = {{""}, {"old:1"}, {str("old:1")}, {str("old:1") + "new:2"}, {str("") + str("new:2")}};
  for (const Bad &b : bad) {
    int rc = 0;
    EXPECT_EQ(changed(308, b.payload, &rc), -1) << b.payload;
    EXPECT_NE(rc, 0);
    EXPECT_STREQ(server[1]->host_id, "old:1");
    EXPECT_STREQ(entity[0]->bind[1].host_id, "old:1");
  }
  std::string last;
  EXPECT_EQ(framesWaiting(fd, &last), 0);

  int rc = -1;
  EXPECT_EQ(changed(308, str("old:1") + str("new:2"), &rc), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(server[0]->host_id, "10.1.1.1:80");
  EXPECT_STREQ(server[0]->alt_host_id, "old:1");
  EXPECT_STREQ(server[1]->host_id, "new:2");
  EXPECT_STREQ(server[2]->host_id, "old:1");
  EXPECT_STREQ(entity[0]->bind[1].host_id, "new:2");
  EXPECT_STREQ(entity[0]->bind[1].alt_host_id, "old:1");
  EXPECT_STREQ(entity[0]->bind[2].host_id, "old:1");
  EXPECT_STREQ(entity[1]->bind[1].host_id, "10.7.7.7:1");
  EXPECT_EQ(framesWaiting(fd, &last), 1);
  EXPECT_NE(last.find(str("old:1") + str("new:2")), std::string::npos);
  EXPECT_EQ(framesWaiting(other, &last), 0);

  // a name the routing cache does not hold, and a type the handler does not know
  EXPECT_EQ(changed(53, str("nowhere.invalid"), &rc), 0);
  EXPECT_EQ(changed(53, "unterminated", &rc), -1);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(changed(999, "", &rc), 0);
  close(fd);
  close(other);
  clearErrStack();
}
