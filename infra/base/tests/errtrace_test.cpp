#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"

namespace {

std::string makeTempDir() {
  std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/errtraceXXXXXX";
  char* p = mkdtemp(tmpl.data());
  EXPECT_NE(p, nullptr);
  return tmpl;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct Line {
  int seq;
  int code;
  std::string name;
  std::string location;
};

Line parse(const std::string& l) {
  static const std::regex re(
      R"(^\d\d-\d\d \d\d:\d\d:\d\d, \d+:\d+, \[Error\], \(seq#:(\d{5})\) (-?\d+):(\S+), (.*)$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(l, m, re)) << l;
  if (m.empty()) return {};
  return {std::stoi(m[1]), std::stoi(m[2]), m[3], m[4]};
}

class ErrTraceTest : public ::testing::Test {
 protected:
  std::string dir, log;
  void SetUp() override {
    initErrTrace();
    dir = makeTempDir();
    log = dir + "/err.log";
  }
  void TearDown() override {
    closeErrTrace();
    std::remove(log.c_str());
    rmdir(dir.c_str());
  }
};

TEST_F(ErrTraceTest, NothingIsWrittenBeforeOpenErrLogAndTheStackIsKept) {
  testing::internal::CaptureStderr();
  setInitialError(-101, "[a.c(1)]");
  printErrStack();
  printAllErrStack();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(getTopErrorCode(), -101);
  ASSERT_EQ(openErrLog(log.c_str()), 0);
  printErrStack();
  EXPECT_EQ(readLines(log).size(), 1u);
}

TEST_F(ErrTraceTest, InheritanceTable) {
  struct Step {
    bool initial;
    int code;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> printed;  // newest first
  };
  const std::vector<Case> cases = {
      {"initial then -1 stays -1", {{true, -101}, {false, -1}}, {-1, -101}},
      {"explicit then -1 inherits", {{false, -386}, {false, -1}}, {-386, -386}},
      {"explicit on a stack then -1", {{true, -101}, {false, -386}, {false, -1}}, {-386, -386, -101}},
      {"inherit skips the initial", {{true, -12}, {false, -1}, {false, -130}, {false, -1}, {false, -1}},
       {-130, -130, -130, -1, -12}},
      {"-1 on empty starts with -1", {{false, -1}, {false, -1}}, {-1, -1}},
      {"replace drops the old stack", {{true, -5}, {false, -6}, {true, -7}}, {-7}},
  };
  ASSERT_EQ(openErrLog(log.c_str()), 0);
  for (const Case& c : cases) {
    clearErrStack();
    std::ofstream(log, std::ios::trunc).close();
    for (const Step& s : c.steps) {
      if (s.initial) setInitialError(s.code, "[x.c(1)]"); else setInherentError(s.code, "[x.c(2)]");
    }
    printErrStack();
    auto lines = readLines(log);
    ASSERT_EQ(lines.size(), c.printed.size()) << c.name;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(parse(lines[i]).code, c.printed[i]) << c.name;
  }
}

TEST_F(ErrTraceTest, LinesOfOneStackShareTheSequenceNewestFirst) {
  ASSERT_EQ(openErrLog(log.c_str()), 0);
  setInitialError(-101, "[A.c(10)]");
  setInherentError(-1, "[B.c(20)]");
  printErrStack();
  auto lines = readLines(log);
  ASSERT_EQ(lines.size(), 2u);
  Line first = parse(lines[0]), second = parse(lines[1]);
  EXPECT_EQ(first.code, -1);
  EXPECT_EQ(first.name, "NBX_ERROR");
  EXPECT_EQ(first.location, "[B.c(20)]");
  EXPECT_EQ(second.code, -101);
  EXPECT_EQ(second.name, "NBX_ERR_ILLEGAL_PARAM");
  EXPECT_EQ(second.location, "[A.c(10)]");
  EXPECT_EQ(first.seq, second.seq);
}

TEST_F(ErrTraceTest, SequenceAdvancesPerStackAndWrapsAt16Bits) {
  ASSERT_EQ(openErrLog(log.c_str()), 0);
  setInitialError(-5, "a");
  printTopError();
  setInitialError(-5, "b");
  printTopError();
  for (int i = 0; i < 65535; ++i) setInitialError(-5, "c");
  printTopError();
  auto lines = readLines(log);
  ASSERT_EQ(lines.size(), 3u);
  int s0 = parse(lines[0]).seq, s1 = parse(lines[1]).seq, s2 = parse(lines[2]).seq;
  EXPECT_EQ(s1, (s0 + 1) & 0xFFFF);
  EXPECT_EQ(s2, s0);  // 65,536 stacks later
}

TEST_F(ErrTraceTest, UnknownCodeAndTopQueries) {
  EXPECT_EQ(getTopErrorCode(), 0);
  EXPECT_EQ(getTopError(), nullptr);
  setInitialError(0, "nothing");  // no stack: does nothing
  EXPECT_EQ(getTopErrorCode(), 0);
  ASSERT_EQ(openErrLog(log.c_str()), 0);
  setInitialError(-7777, "[u.c(3)]");
  ErrStack_Node* top = getTopError();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->code, -7777);
  EXPECT_STREQ(top->location, "[u.c(3)]");
  EXPECT_EQ(top->next, nullptr);
  freeErrStackNode(top);
  freeErrStackNode(nullptr);
  printErrStack();
  auto lines = readLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse(lines[0]).name, "????????????????");
  EXPECT_STREQ(getErrCodeString(-492), "NBX_ERR_EVENT_DESTROY");
  EXPECT_STREQ(getErrCodeString(-13), "NBX_ERR_BUF_MEM_AllOC_FAILED");
}

TEST_F(ErrTraceTest, StacksArePerThreadAndPrintAllIsNewestStartedFirst) {
  ASSERT_EQ(openErrLog(log.c_str()), 0);
  setInitialError(-120, "[main(1)]");
  int seenInThread = 1;
  std::thread t([&] {
    seenInThread = getTopErrorCode();  // must not see main's record
    setInitialError(-121, "[thr(1)]");
    setInherentError(-1, "[thr(2)]");
    clearErrStack();
    setInitialError(-122, "[thr(3)]");
  });
  t.join();
  EXPECT_EQ(seenInThread, 0);
  EXPECT_EQ(getTopErrorCode(), -120);
  printErrStack();
  auto mine = readLines(log);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(parse(mine[0]).code, -120);

  std::ofstream(log, std::ios::trunc).close();
  printAllErrStack();  // the ended thread's stack stays in the list
  auto all = readLines(log);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(parse(all[0]).code, -122);
  EXPECT_EQ(parse(all[1]).code, -120);

  testing::internal::CaptureStdout();
  printErrThrID();
  std::string ids = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 2);
}

TEST_F(ErrTraceTest, CloseErrTraceWritesEverythingAndEmpties) {
  ASSERT_EQ(openErrLog(log.c_str()), 0);
  setInitialError(-300, "q");
  setInherentError(-301, "r");
  closeErrTrace();
  EXPECT_EQ(readLines(log).size(), 2u);
  initErrTrace();
  EXPECT_EQ(getTopErrorCode(), 0);
  setInherentError(-1, "s");  // a fresh stack after the list was emptied
  EXPECT_EQ(getTopErrorCode(), -1);
}

TEST_F(ErrTraceTest, NullPathWritesToStandardErrorAndBadPathFails) {
  EXPECT_EQ(openErrLog((dir + "/no/such/dir/x.log").c_str()), -1);
  setInitialError(-104, "[s.c(9)]");
  testing::internal::CaptureStderr();
  printErrStack();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // writing stayed off
  ASSERT_EQ(openErrLog(nullptr), 0);
  testing::internal::CaptureStderr();
  printErrStack();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("NBX_ERR_NOT_CONNECTED, [s.c(9)]"), std::string::npos) << err;
  EXPECT_EQ(closeErrLog(), 0);
}

TEST_F(ErrTraceTest, RecordHelperFormatsLocations) {
  NBX_recordError(1, -382, 0, "sock.c", 12);
  ErrStack_Node* n = getTopError();
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->location, "[sock.c(12)]");
  freeErrStackNode(n);
  NBX_recordError(0, -382, 111, "sock.c", 13);
  n = getTopError();
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->location, "System_Error_Code=111, [sock.c(13)]");
  freeErrStackNode(n);
}

}  // namespace
