// Token functions, the security cap, reserved types and what failures leave
// on the error trace.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "hxl/hxl_workhour.h"
#include "hxlclient/hxl_client.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

const char *kHost = "192.168.7.20:4000";

// A client that looks connected, with an own token on kHost.
struct Connected : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(MR_Str2Token((std::string("01060900000700001234") + kHost).c_str(), &self_token), 0);
    connected_flag = 1;
  }
  void TearDown() override {
    connected_flag = 0;
    MR_freeToken(self_token);
    self_token = nullptr;
  }
};

TEST_F(Connected, DmTokenPrintsAndParsesBack) {
  for (const char *host : {kHost, "LocalHost"}) {
    _token_in *t = nullptr;
    ASSERT_EQ(MR_getDMToken(host, &t), 0) << host;
    char *text = nullptr;
    ASSERT_EQ(MR_Token2Str(t, &text), 0);
    EXPECT_EQ(std::string(text), std::string("010609-00001-0000001") + kHost) << host;
    _token_in *back = nullptr;
    ASSERT_EQ(MR_Str2Token(text, &back), 0);
    EXPECT_EQ(back->type, 1);
    EXPECT_EQ(back->magic, 0x0609);
    EXPECT_EQ(back->id, -1);
    EXPECT_EQ(back->pid, -1);
    EXPECT_STREQ(back->host_id, kHost);
    vx_mp_free(text);
    EXPECT_EQ(MR_freeToken(back), 0);
    EXPECT_EQ(MR_freeToken(t), 0);
  }
  _token_in *self = nullptr;
  ASSERT_EQ(MR_getSelfToken(&self), 0);
  EXPECT_EQ(self->id, 7);
  EXPECT_EQ(self->pid, 1234);
  EXPECT_STREQ(self->host_id, kHost);
  MR_freeToken(self);
}

// Runs f on a thread of its own; a call that never returns ends the test
// program instead of hanging it.
int bounded(int (*f)(int32_t, int *), int32_t id, int *flag) {
  std::promise<int> done;
  auto got = done.get_future();
  std::thread([p = std::move(done), f, id, flag]() mutable { p.set_value(f(id, flag)); }).detach();
  if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the role token call did not return\n");
    std::abort();
  }
  return got.get();
}

// The token a declared role takes on, and the failures that must come back
// to the caller instead of being retried for ever.
TEST_F(Connected, RoleTokenOrItsFailure) {
  const std::string before = std::string("01060900000700001234") + kHost;
  const struct {
    const char *what;
    const char *host;  // null: kHost
    int32_t id;
    int want;
    std::string text;
  } cases[] = {
      {"DM", nullptr, -1, 0, std::string("010609-00001-0000001") + kHost},
      {"management client", nullptr, -2, 0, std::string("010609-00002-0000002") + kHost},
      {"host the text maker refuses", "no host here", -1, NBX_ERR_ILLEGAL_PARAM, before},
  };
  for (const auto &c : cases) {
    if (c.host) {
      vx_mp_free(self_token->host_id);
      self_token->host_id = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(std::strlen(c.host) + 1)));
      std::strcpy(self_token->host_id, c.host);
    }
    self_token->id = 7;
    self_token->pid = 1234;
    vx_mp_free(self_token_str);
    self_token_str = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(before.size() + 1)));
    std::strcpy(self_token_str, before.c_str());
    int flag = 0;
    EXPECT_EQ(bounded(HXL_SDK_takeRoleToken, c.id, &flag), c.want) << c.what;
    EXPECT_EQ(flag, c.want == 0 ? 1 : 0) << c.what;
    EXPECT_EQ(std::string(self_token_str), c.text) << c.what;
    EXPECT_EQ(self_token->id, c.want == 0 ? c.id : 7) << c.what;
    EXPECT_EQ(self_token->pid, c.want == 0 ? c.id : 1234) << c.what;
    // The lock is free again.
    ASSERT_EQ(pthread_mutex_trylock(&self_token_mutex), 0) << c.what;
    pthread_mutex_unlock(&self_token_mutex);
  }
  vx_mp_free(self_token_str);
  self_token_str = nullptr;
  // Back to a host the fixture's free accepts.
  vx_mp_free(self_token->host_id);
  self_token->host_id = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(std::strlen(kHost) + 1)));
  std::strcpy(self_token->host_id, kHost);
  // No own token (the connection has gone): refused, nothing set.
  _token_in *keep = self_token;
  self_token = nullptr;
  int flag = 0;
  EXPECT_EQ(bounded(HXL_SDK_takeRoleToken, -1, &flag), NBX_ERR_NOT_CONNECTED);
  EXPECT_EQ(flag, 0);
  self_token = keep;
  clearErrStack();
}

TEST(ClientTokens, Refusals) {
  clearErrStack();
  _token_in *t = reinterpret_cast<_token_in *>(0x1);
  // No "0609" at offset 2: no token.
  EXPECT_EQ(MR_Str2Token("01X609000000000000001.2.3.4:5", &t), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(t, nullptr);
  // A host id the grammar refuses is read, but neither freed nor printed.
  ASSERT_EQ(MR_Str2Token("01060900000100000001!!bad!!", &t), 0);
  EXPECT_EQ(MR_freeToken(t), NBX_ERR_ILLEGAL_PARAM);
  char *text = nullptr;
  EXPECT_EQ(MR_Token2Str(t, &text), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(text, nullptr);
  vx_mp_free(t->host_id);
  vx_mp_free(t);
  // Over 254 characters of host id.
  const std::string longHost = std::string(260, 'a');
  t = nullptr;
  EXPECT_EQ(MR_Str2Token(("01060900000100000001" + longHost).c_str(), &t), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(t, nullptr);
  // Without a connection.
  EXPECT_EQ(MR_getDMToken(kHost, &t), NBX_ERR_NOT_CONNECTED);
  EXPECT_EQ(MR_getDMToken("not a host", &t), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(MR_getSelfToken(&t), NBX_ERR_NOT_CONNECTED);
  int32_t result = 0;
  EXPECT_EQ(MR_disconnect(&result), NBX_ERR_NOT_CONNECTED);
  EXPECT_EQ(MR_queryToken(kHost, "SLF", 5, &result, &t), NBX_ERR_NOT_CONNECTED);
  EXPECT_EQ(MR_queryToken(kHost, "SLF", -2, &result, &t), NBX_ERR_ILLEGAL_PARAM);
}

TEST(ClientTokens, SecurityCap) {
  EXPECT_EQ(MR_setMaxSecurityLevel(2), 0);
  EXPECT_EQ(MR_setMaxSecurityLevel(6), NBX_ERR_ILLEGAL_PARAM);
  // 235 is a level-5 type: under the cap it is expected at 2.
  EXPECT_EQ(HXL_SDK_getMsgSecurity(235), 2);
  EXPECT_EQ(HXL_SDK_chkMsgSecurity(235, 2), 1);
  EXPECT_EQ(HXL_SDK_chkMsgSecurity(235, 5), 0);
  EXPECT_EQ(MR_setMaxSecurityLevel(5), 0);
  EXPECT_EQ(HXL_SDK_chkMsgSecurity(235, 5), 1);
}

TEST(ClientTokens, FailuresLeaveTheirPlaceUnlessCleared) {
  // Kept: the failure's code and "[file(line)]" stay on the thread's trace.
  HXL_set_keep_errstack_flag(1);
  clearErrStack();
  EXPECT_EQ(MR_freeToken(nullptr), NBX_ERR_ILLEGAL_PARAM);
  ErrStack_Node *top = getTopError();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->code, NBX_ERR_ILLEGAL_PARAM);
  const std::string loc = top->location;
  EXPECT_EQ(loc.front(), '[');
  EXPECT_NE(loc.find(".cpp("), std::string::npos) << loc;
  EXPECT_EQ(loc.back(), ']');
  freeErrStackNode(top);
  HXL_set_keep_errstack_flag(0);
  clearErrStack();
  // Not kept: the library clears it before it returns.
  EXPECT_EQ(MR_setMaxSecurityLevel(9), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(getTopError(), nullptr);
}

TEST(ClientTypes, ReservedAndArguments) {
  const struct {
    int dm;
    uint16_t type;
    int reserved;
  } cases[] = {{0, 50, 0}, {0, 51, 1}, {0, 301, 1}, {0, 400, 1}, {0, 401, 0},
               {1, 300, 1}, {1, 301, 0}, {1, 350, 0}, {1, 351, 1}, {1, 401, 0}};
  for (const auto &c : cases) {
    dm_flag = c.dm;
    EXPECT_EQ(chkSystemMsg(c.type), c.reserved) << c.dm << " " << c.type;
  }
  dm_flag = 0;
  // Unconnected: argument checks first, then -104.
  uint16_t t = 0, v = 0, s = 0;
  MsgbufDesc *b = nullptr;
  _token_in *src = nullptr;
  _vx_handle_in *h = nullptr;
  EXPECT_EQ(MR_receive(-2, &t, &v, &b, &src, &s, &h), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(MR_receive(1, &t, &v, &b, &src, &s, nullptr), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(MR_receive(1, &t, &v, &b, &src, &s, &h), NBX_ERR_NOT_CONNECTED);
  EXPECT_EQ(MR_replyIn(nullptr, 1000, 1, nullptr, 1, 1), NBX_ERR_ILLEGAL_PARAM);
}

}  // namespace

namespace {

// The work-hour state the policy check reads, at a time of day.
TEST(ClientPolicy, WorkHourWindows) {
  const struct {
    uint16_t b[6];
    int hour, work;
  } cases[] = {
      {{540, 1020, 0, 0, 0, 0}, 8, 1},  {{540, 1020, 0, 0, 0, 0}, 10, 0}, {{540, 1020, 0, 0, 0, 0}, 18, 1},
      {{1320, 360, 0, 0, 0, 0}, 23, 0}, {{1320, 360, 0, 0, 0, 0}, 3, 0},  {{1320, 360, 0, 0, 0, 0}, 7, 1},
      {{0, 0, 0, 0, 0, 0}, 0, 1},       {{0, 0, 0, 0, 0, 0}, 12, 1},      {{0, 0, 0, 0, 0, 0}, 23, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(HXL_workhourFlag(c.b, c.hour * 3600), c.work) << c.b[0] << "-" << c.b[1] << " at " << c.hour;
}

// The DM's answers the roles pass on are named in the error trace.
TEST(ClientPolicy, DmCodesAreNamed) {
  const struct {
    int code;
    const char *name;
  } cases[] = {{-502, "DM_ERR_SC_ID_TOO_LONG"}, {-506, "DM_ERR_CHECK_ID_PASSWORD_FAILED"},
               {-507, "DM_ERR_WRONG_ATTACH_TYPE"}, {-520, "DM_ERR_DETACH_WRONG_SC"}, {-521, "DM_ERR_SC_NOT_FOUND"},
               {-531, "DM_ERR_CERTIFICATION"}, {-533, "DM_ERR_ENTITY_PURGED"},
               {-559, "DM_ERR_SC_ID_CANNOT_BE_EMPTY_STRING"}};
  for (const auto &c : cases) EXPECT_STREQ(getErrCodeString(c.code), c.name);
}

}  // namespace
