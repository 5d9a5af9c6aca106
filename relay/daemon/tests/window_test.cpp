// The acknowledged window under an injected clock: one table of traces run
// against the message window and the file window, then what only one of
// them does. Segments leave for real (priority queue, routing); the trace
// hook records what each engine step handed on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_ft.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_routing.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"
#include "relay_test_util.h"
#include "window_test_drivers.h"

extern "C" void (*hxl_window_trace)(int file, uint16_t type, uint32_t number);

namespace wt {

std::vector<std::string> g_sent;
time_t g_now = 1000000;
time_t fakeNow() { return g_now; }

void record(int, uint16_t type, uint32_t n) {
  static const char *names[] = {"BEGIN", "BA", "D", "A", "N", "F", "FA"};
  std::string s = type >= FL_BEGIN && type <= FL_FINISHACK ? names[type - FL_BEGIN] : "?";
  if (type == FL_DATA || type == FL_ACK || type == FL_NACK) s += std::to_string(n);
  g_sent.push_back(s);
}

std::string sentSince(size_t from) {
  std::string out;
  for (size_t i = from; i < g_sent.size(); ++i) out += (out.empty() ? "" : " ") + g_sent[i];
  return out;
}

}  // namespace wt

namespace {

using wt::Driver;
using wt::Side;

struct Step {
  Side side;
  uint16_t type;
  uint32_t number;
  int32_t at;         // seconds after the start
  int32_t result;     // 300..303
  const char *sent;   // what left, in order
  int32_t deadline;   // seconds after the start; -1: unchanged by the step; -2: not checked
  int32_t fileResult = 0;  // the file window's result where it differs
};

struct Scenario {
  const char *name;
  uint32_t count, windowSize;
  std::vector<Step> steps;
};

constexpr Side S = Side::sender, R = Side::receiver;

const std::vector<Scenario> &scenarios() {
  static const std::vector<Scenario> all = {
      {"five segments, window 3",
       5,
       3,
       {{S, FL_START, 0, 0, 301, "BEGIN", 90},
        {R, FL_BEGIN, 0, 0, 301, "BA", 90},
        {S, FL_BEGINACK, 0, 1, 301, "D1 D2 D3", -1},
        {R, FL_DATA, 1, 1, 301, "A1", 91},
        {R, FL_DATA, 2, 1, 301, "A2", 91},
        {R, FL_DATA, 3, 1, 301, "A3", 91},
        {S, FL_ACK, 1, 2, 301, "D4", 92},
        {S, FL_ACK, 2, 2, 301, "D5", 92},
        {R, FL_DATA, 4, 2, 301, "A4", 92},
        {R, FL_DATA, 5, 2, 301, "A5", 92},
        {S, FL_ACK, 3, 3, 300, "", -1},
        {S, FL_ACK, 4, 3, 300, "", -1},
        {S, FL_ACK, 5, 3, 301, "F", 93},
        {R, FL_FINISH, 0, 3, 302, "FA", -2},
        {S, FL_FINISHACK, 0, 3, 302, "", -2}}},
      {"unanswered BEGIN",
       2,
       3,
       {{S, FL_START, 0, 0, 301, "BEGIN", 90},
        {S, FL_TIMER, 0, 90, 301, "BEGIN", 270},
        {S, FL_TIMER, 0, 270, 301, "BEGIN", 630},
        {S, FL_TIMER, 0, 630, 301, "BEGIN", 1350},
        {S, FL_TIMER, 0, 1350, 303, "", -2}}},
      {"ACK outside base..top",
       5,
       3,
       {{S, FL_START, 0, 0, 301, "BEGIN", 90},
        {S, FL_BEGINACK, 0, 5, 301, "D1 D2 D3", -1},
        {S, FL_ACK, 0, 10, 300, "", -1},
        {S, FL_ACK, 4, 10, 300, "", -1},
        {S, FL_ACK, 1, 20, 301, "D4", 110}}},
      {"NACK above base",
       5,
       3,
       {{S, FL_START, 0, 0, 301, "BEGIN", 90},
        {S, FL_BEGINACK, 0, 0, 301, "D1 D2 D3", -1},
        {S, FL_NACK, 2, 7, 301, "D2 D2 D3", 97},
        {S, FL_NACK, 1, 7, 300, "", -1},
        {S, FL_NACK, 6, 7, 300, "", -1},
        {S, FL_NACK, 2, 8, 301, "D2", 98}}},
      {"receiver fills a gap",
       5,
       3,
       {{R, FL_BEGIN, 0, 0, 301, "BA", 90},
        {R, FL_DATA, 3, 1, 301, "N1", 91},
        {R, FL_DATA, 2, 2, 300, "", -1},
        {R, FL_DATA, 1, 3, 301, "A3", 93},
        {R, FL_DATA, 0, 3, 300, "", -1},
        {R, FL_DATA, 6, 3, 300, "", -1},
        {R, FL_DATA, 2, 4, 300, "A3", -1},
        {R, FL_TIMER, 0, 93, 301, "N4", 273}}},
      {"lost BEGINACK and a silent sender",
       1,
       3,
       {{R, FL_BEGIN, 0, 0, 301, "BA", 90},
        {R, FL_TIMER, 0, 90, 301, "BA", 270},
        {R, FL_TIMER, 0, 270, 301, "BA", 630},
        {R, FL_TIMER, 0, 630, 301, "BA", 1350},
        {R, FL_TIMER, 0, 1350, 303, "", -2}}},
      {"closing: FINISH retries end as delivered (a file as given up)",
       1,
       3,
       {{S, FL_START, 0, 0, 301, "BEGIN", 90},
        {S, FL_BEGINACK, 0, 0, 301, "D1", -1},
        {S, FL_ACK, 1, 0, 301, "F", 90},
        {S, FL_ACK, 1, 10, 301, "F", 100},
        {S, FL_ACK, 0, 10, 300, "", -1},
        {S, FL_TIMER, 0, 100, 301, "F", 280},
        {S, FL_TIMER, 0, 280, 301, "F", 640},
        {S, FL_TIMER, 0, 640, 301, "F", 1360},
        {S, FL_TIMER, 0, 1360, 302, "", -2, 303}}},
      {"received: late DATA and the final ACK's retries",
       1,
       3,
       {{R, FL_BEGIN, 0, 0, 301, "BA", 90},
        {R, FL_DATA, 1, 0, 301, "A1", 90},
        {R, FL_DATA, 1, 5, 300, "A1", -1},
        {R, FL_TIMER, 0, 90, 301, "A1", 270},
        {R, FL_TIMER, 0, 270, 301, "A1", 630},
        {R, FL_TIMER, 0, 630, 301, "A1", 1350},
        {R, FL_TIMER, 0, 1350, 302, "", -2}}},
  };
  return all;
}

class Windows : public ::testing::TestWithParam<int> {
 protected:
  relaytest::CfgDir dir;
  char warnName[32] = "HXL_warning.log";
  std::unique_ptr<Driver> drv;
  void SetUp() override {
    dir.set("DebugLogPath=" + dir.path + "\n");
    ASSERT_EQ(0, HXL_openWarningLog(warnName));
    ASSERT_EQ(0, wt::commonSetUp());
    drv.reset(GetParam() == 0 ? wt::messageDriver() : wt::fileDriver(dir.path));
    hxl_fl_clock = wt::fakeNow;
    hxl_ft_clock = wt::fakeNow;
    hxl_window_trace = wt::record;
    hxl_route_resolve = [](const char *, uint32_t *a, int, int *n) {
      a[0] = htonl(0x7F000002);
      *n = 1;
      return 0;
    };
    wt::g_now = 1000000;
    wt::g_sent.clear();
  }
  void TearDown() override {
    drv.reset();
    hxl_window_trace = nullptr;
    hxl_fl_clock = nullptr;
    hxl_ft_clock = nullptr;
    hxl_route_resolve = nullptr;
    wt::drainQueue();
    HXL_closeWarningLog();
    clearErrStack();
  }
  std::string warnings() const { return relaytest::readFile(dir / warnName); }
};

TEST_P(Windows, TraceTable) {
  for (const Scenario &sc : scenarios()) {
    drv->open(sc.count, sc.windowSize, true, static_cast<uint32_t>(wt::g_now));
    const uint32_t t0 = static_cast<uint32_t>(wt::g_now);
    int i = 0;
    for (const Step &st : sc.steps) {
      wt::g_now = t0 + st.at;
      const uint32_t before = drv->deadline(st.side);
      const size_t from = wt::g_sent.size();
      int32_t res = 0;
      ASSERT_EQ(0, drv->step(st.side, st.type, st.number, &res)) << sc.name << " step " << i;
      EXPECT_EQ(GetParam() == 1 && st.fileResult ? st.fileResult : st.result, res) << sc.name << " step " << i;
      EXPECT_EQ(std::string(st.sent), wt::sentSince(from)) << sc.name << " step " << i;
      if (st.deadline == -1) {
        EXPECT_EQ(before, drv->deadline(st.side)) << sc.name << " step " << i;
      } else if (st.deadline >= 0) {
        EXPECT_EQ(t0 + static_cast<uint32_t>(st.deadline), drv->deadline(st.side)) << sc.name << " step " << i;
      }
      ++i;
    }
    drv->close();
    wt::drainQueue();
  }
}

// Every state names an event it does not expect in the warning log.
TEST_P(Windows, StrangeTypesAreWarned) {
  const std::string pre = GetParam() == 0 ? "Fragmentation " : "File Transfer ";
  struct Case {
    Side side;
    std::vector<std::pair<uint16_t, uint32_t>> before;
    uint16_t strange;
    const char *state;
  } cases[] = {{S, {{FL_START, 0}}, FL_FINISH, "send_s0"},
               {S, {{FL_START, 0}, {FL_BEGINACK, 0}}, FL_BEGINACK, "send_s3"},
               {S, {{FL_START, 0}, {FL_BEGINACK, 0}, {FL_ACK, 2}}, FL_NACK, "send_s10"},
               {R, {{FL_BEGIN, 0}}, FL_ACK, "recv_s2"},
               {R, {{FL_BEGIN, 0}, {FL_DATA, 2}}, FL_FINISH, "recv_s4"},
               {R, {{FL_BEGIN, 0}, {FL_DATA, 1}, {FL_DATA, 2}}, FL_BEGIN, "recv_s9"}};
  for (const auto &c : cases) {
    drv->open(2, 3, true, static_cast<uint32_t>(wt::g_now));
    int32_t res = 0;
    for (const auto &e : c.before) ASSERT_EQ(0, drv->step(c.side, e.first, e.second, &res)) << c.state;
    const uint32_t before = drv->deadline(c.side);
    const size_t from = wt::g_sent.size();
    ASSERT_EQ(0, drv->step(c.side, c.strange, 0, &res));
    EXPECT_EQ(300, res) << c.state;
    EXPECT_EQ("", wt::sentSince(from)) << c.state;
    EXPECT_EQ(before, drv->deadline(c.side)) << c.state;
    const std::string line = pre + c.state + " strange type(" + std::to_string(c.strange) + ")";
    EXPECT_NE(std::string::npos, warnings().find(line)) << line;
    drv->close();
  }
  // a state that is none of the machine's
  drv->open(1, 3, true, static_cast<uint32_t>(wt::g_now));
  drv->setState(S, 7);
  drv->setState(R, 8);
  int32_t res = 0;
  EXPECT_EQ(0, drv->step(S, FL_ACK, 1, &res));
  EXPECT_EQ(300, res);
  EXPECT_EQ(0, drv->step(R, FL_DATA, 1, &res));
  EXPECT_EQ(300, res);
  const std::string w = warnings();
  const std::string fn = GetParam() == 0 ? "HXL_SW_" : "HXL_FT_";
  EXPECT_NE(std::string::npos, w.find(fn + "send: strange state(7)"));
  EXPECT_NE(std::string::npos, w.find(fn + "receive: strange state(8)"));
  drv->close();
}

// Lost DATA: the receiver NACKs the gap once, its timer asks again, and a
// NACK of base is counted against the retry limit.
TEST_P(Windows, NackOfBaseCountsRetries) {
  drv->open(3, 3, true, static_cast<uint32_t>(wt::g_now));
  int32_t res = 0;
  ASSERT_EQ(0, drv->step(S, FL_START, 0, &res));
  ASSERT_EQ(0, drv->step(S, FL_BEGINACK, 0, &res));
  const size_t from = wt::g_sent.size();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, drv->step(S, FL_NACK, 1, &res));
    EXPECT_EQ(301, res);
  }
  ASSERT_EQ(0, drv->step(S, FL_NACK, 1, &res));
  EXPECT_EQ(303, res);
  EXPECT_EQ("D1 D1 D1", wt::sentSince(from));
  drv->close();
}

INSTANTIATE_TEST_SUITE_P(BothWindows, Windows, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param == 0 ? "Message" : "File"; });

}  // namespace
