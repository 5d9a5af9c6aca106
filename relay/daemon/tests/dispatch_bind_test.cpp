// Requests and notices addressed to the daemon whose payload names a host:
// the dispatcher executes them only for the sender's own host, and the
// host-id change only for a management DM. In process; answers to the DM
// loop back through the dispatcher to the DM's socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_mgmt.h"
#include "hxl/hxl_msgfilter.h"
#include "hxl/hxl_sdk.h"
#include "hxl/hxl_services.h"
#include "hxl/hxl_token.h"
#include "nbx/hxl_thread.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

std::string tokenText(int (*make)(const char *, _token_in **), const char *host) {
  _token_in *t = nullptr;
  EXPECT_EQ(make(host, &t), 0);
  char *text = nullptr;
  HXL_Token2Str(t, &text);
  HXL_freeToken(t);
  std::string s(text);
  vx_mp_free(text);
  return s;
}

std::string readAll(const std::string &path) {
  std::ifstream f(path);
  std::stringstream b;
  b << f.rdbuf();
  return b.str();
}

int countOf(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Frames waiting on fd (the DM's far end), the last one's body in *last;
// with `with`, only the frames holding those bytes are counted.
int framesWaiting(int fd, std::string *last, const char *with = nullptr) {
  int n = 0;
  for (;;) {
    uint32_t len = 0;
    if (recv(fd, &len, 4, MSG_DONTWAIT) != 4) return n;
    std::string body(ntohl(len), '\0');
    if (recv(fd, &body[0], body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return n;
    if (with && body.find(std::string(with, 4)) == std::string::npos) continue;
    *last = body;
    ++n;
  }
}

class Bindings : public ::testing::Test {
 protected:
  static inline int dmFar = -1;
  static std::string &dir() {
    static std::string d;
    return d;
  }
  static void TearDownTestSuite() {
    HXL_closeWarningLog();
    if (chdir("..") == 0) std::filesystem::remove_all(dir());
  }
  static void SetUpTestSuite() {
    // One folder per process: ctest runs this binary's tests side by side.
    dir() = std::filesystem::absolute("dispatch_bind." + std::to_string(getpid())).string();
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    ASSERT_EQ(chdir(dir().c_str()), 0);
    self_hostID = strdup("127.0.0.1:47102");
    self_token_str = strdup(tokenText(HXL_getHXLToken, self_hostID).c_str());
    sys_default_timeout = 2;
    self_state = 1;
    ASSERT_EQ(HXL_initMsgTable(), 0);
    ASSERT_EQ(HXL_initSLqueue(), 0);
    ASSERT_EQ(HXL_initRegistry(), 0);
    ASSERT_EQ(HXL_event_init(&hxl_hb_ptr), 0);
    ASSERT_EQ(HXL_event_init(&hxl_workhour_ptr), 0);
    ASSERT_EQ(HXL_event_init(&en_hb_ptr), 0);
    ASSERT_EQ(HXL_openWarningLog("bind_warning.log"), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pthread_mutex_lock(&sockfd_list_mutex);
    HXL_addLocalConn(sv[0], 0, nullptr);
    pthread_mutex_unlock(&sockfd_list_mutex);
    DM_sockfd = sv[0];
    dmFar = sv[1];
  }
  void SetUp() override {
    for (uint16_t i = 0; i < HXL_serverCount(); ++i) HXL_clearServerEntry(server[i]);
    // Slot 0 is this host's own management host (the DM beside the daemon),
    // slot 1 another one.
    ASSERT_EQ(HXL_setServerTexts(server[0], self_hostID, "10.0.0.9:80"), 0);
    ASSERT_EQ(HXL_setServerTexts(server[1], "10.0.0.2:80", nullptr), 0);
    server[0]->hb_interval = server[1]->hb_interval = 60;
  }
  static std::string warnings() { return readAll("debuglog/bind_warning.log"); }

  // One message from src to the daemon; the dispatcher's result.
  static int send(const std::string &src, uint16_t type, uint16_t kind, const std::string &payload, int local = 1) {
    MsgbufDesc *m = nullptr;
    const uint16_t sec = HXL_getMsgSecurity(type);
    EXPECT_EQ(HXL_buildLocalHeaderEx(&m, self_token_str, src.c_str(), type, 1, kind, 0, sec), 0);
    if (kind != 2) {
      _vx_handle_in h{};
      h.handle_kind = 1;
      h.deadline = -1;
      h.thread_id = 55;
      h.request_time = 1234;
      EXPECT_EQ(HXL_putSyncHandle(m, &h), 0);
    }
    NBX_putBufStringL(payload.data(), static_cast<uint32_t>(payload.size()), m);
    const int rc = HXL_dispatch(m, sec, local);
    NBX_freeMsgbuf(m);
    clearErrStack();
    return rc;
  }
};

std::string hostAnd(const std::string &host, const std::string &rest) { return host + '\0' + rest; }

TEST_F(Bindings, HeartbeatSettingOnlyForTheSendersOwnSlot) {
  const std::string dm = tokenText(HXL_getDMToken, self_hostID);
  const std::string rest("\0\0\0\x19\0\0\0\x07", 8);  // interval 25, index 7
  std::string last;
  // Another management host's slot: dropped, unanswered, its setting kept.
  EXPECT_EQ(send(dm, 206, 0, hostAnd("10.0.0.2:80", rest)), 0);
  EXPECT_EQ(server[1]->hb_interval, 60u);
  EXPECT_EQ(framesWaiting(dmFar, &last), 0);
  EXPECT_NE(warnings().find("Invalid sender for AG_SET_HEARTBEAT_FREQUENCY_REQUEST. Src token:" + dm),
            std::string::npos);
  // Its own slot, by host_id or alt_host_id: answered, set.
  for (const std::string &host : {std::string(self_hostID), std::string("10.0.0.9:80")}) {
    EXPECT_EQ(send(dm, 206, 0, hostAnd(host, rest)), 0) << host;
    ASSERT_EQ(framesWaiting(dmFar, &last), 1) << host;
    EXPECT_NE(last.find(std::string("\0\xcf\0\x01", 4)), std::string::npos) << "207, version 1";
  }
  EXPECT_EQ(server[0]->hb_interval, 25u);
  EXPECT_EQ(countOf(warnings(), "Invalid sender for AG_SET_HEARTBEAT_FREQUENCY_REQUEST"), 1);
  // No complete host text at all: dropped.
  EXPECT_EQ(send(dm, 206, 0, std::string("10.0.0.9:80")), 0);
  EXPECT_EQ(framesWaiting(dmFar, &last), 0);
}

TEST_F(Bindings, WorkHoursOnlyForTheSendersOwnSlot) {
  const std::string dm = tokenText(HXL_getDMToken, self_hostID);
  std::string last;
  EXPECT_EQ(send(dm, 304, 0, hostAnd("10.0.0.2:80", std::string(16, '\0'))), 0);
  EXPECT_EQ(framesWaiting(dmFar, &last), 0);
  EXPECT_NE(warnings().find("Invalid sender for AG_SET_WORK_HOUR_REQUEST. Src token:" + dm), std::string::npos);
  EXPECT_EQ(send(dm, 304, 0, hostAnd(self_hostID, std::string(16, '\0'))), 0);
  usleep(200000);
  // The answer, and whatever the work-hour thread then sends the DM.
  EXPECT_GE(framesWaiting(dmFar, &last, "\0\xd5\0\x01"), 1) << "213, version 1";
}

TEST_F(Bindings, HostIdChangeNeedsAManagementDM) {
  // A DM whose host is in no slot is no management DM.
  const std::string stranger = tokenText(HXL_getDMToken, "10.0.0.77:80");
  const std::string dm = tokenText(HXL_getDMToken, self_hostID);
  std::string last;
  EXPECT_EQ(send(stranger, 308, 0, hostAnd("10.0.0.78:80", "")), 0);
  EXPECT_NE(warnings().find("Invalid sender for MU_HOSTID_CHANGED_REQUEST. Src token:" + stranger),
            std::string::npos);
  EXPECT_EQ(send(dm, 308, 0, hostAnd(self_hostID, "")), 0);
  ASSERT_EQ(framesWaiting(dmFar, &last), 1);
  EXPECT_NE(last.find(std::string("\x01\x35\0\x01", 4)), std::string::npos) << "309, version 1";
}

TEST_F(Bindings, HeartbeatAckNamesTheSendingDaemon) {
  const std::string other = tokenText(HXL_getHXLToken, "10.0.0.5:7000");
  send(other, 52, 2, hostAnd("10.0.0.6:7000", ""), 0);
  EXPECT_NE(warnings().find("Invalid sender for AG_HEARTBEAT_ACK. Src token:" + other), std::string::npos);
  send(other, 52, 2, hostAnd("10.0.0.5:7000", ""), 0);
  EXPECT_EQ(countOf(warnings(), "Invalid sender for AG_HEARTBEAT_ACK"), 1) << "its own host passes";
  // A DM token is no daemon's: the state query is refused with its warning.
  const std::string dm = tokenText(HXL_getDMToken, self_hostID);
  EXPECT_EQ(send(dm, 55, 0, ""), 0);
  EXPECT_NE(warnings().find("Invalid sender for MR_QUERY_STATE_REQUEST. Src token:" + dm), std::string::npos);
}

}  // namespace
