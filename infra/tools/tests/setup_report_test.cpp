// What the default log routine prints for the set-up reports.
#include <gtest/gtest.h>

#include <string>

#include "entsetup.h"

namespace {

std::string printed(int code, int result, const char* a = nullptr, const char* b = nullptr) {
  LogInfo i{code, nullptr, result, const_cast<char*>(a), const_cast<char*>(b)};
  testing::internal::CaptureStdout();
  int answer = defaultLogRoutine(i);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, 0);
  return out;
}

TEST(SetupReport, Texts) {
  struct Case {
    int code, result;
    const char *a, *b, *want;
  } cases[] = {
      {3, 0, "ent", nullptr, "OK\nAgent entity ent registered to NBX\n"},
      {3, -100, "ent", nullptr, "Failed\nTimeout waiting registration of ent to NBX\n"},
      {3, -5, "ent", nullptr, "Failed\nError -5 registering agent entity ent to NBX\n"},
      {11, -100, "ent", nullptr, "Failed\nTimeout waiting unregistration of ent to PL\n"},
      {15, 7, "ent", nullptr, "Failed\nError 7 removing entity ent from NBX\n"},
      {9, 1, "ent", nullptr, "Agent ent registered on PL Server\n"},
      {13, 0, "ent", nullptr, "Entity ent isn't registered to NBX\n"},
      {30, -1, "ent", "Domino is not running", "Failed\nError occurred registering entity ent on PL Server:\nDomino is not running\n"},
      {32, 0, "-lx", nullptr, "Invalid value for option '-l' is used!\n"},
      {40, 0x7001000a, "ent", nullptr, "Entity's configuration settings are the same! Nothing to do.\n"},
      {40, 0x70010009, "ent", nullptr, "PL Server administrator's account required!\n"},
      {40, -3, "ent", nullptr, "Error occured configuring entity: -3\n"},
      {43, 32769, nullptr, nullptr, "Please use only one of options '-d' or '-all'\n"},
      {43, 5, nullptr, nullptr, ""},
      {44, 14336, nullptr, nullptr, "One of following options is required: '-n', '-a' or '-in f:'\n"},
      {45, 8080, "srv", nullptr, "Download Server Public Key from srv:8080\n"},
      {46, 404, nullptr, nullptr, "Error occured downloading Server Public Key: 404\n"},
      {46, 0, nullptr, nullptr, "Server Public Key has been downloaded successfully\n"},
      {18, 500, "ent", nullptr, "."},
      {19, 500, "ent", nullptr, "."},
      {20, 500, "ent", nullptr, "."},
      {31, 500, "ent", nullptr, "."},
      {5, 0, "ent", nullptr, ""},
      {7, 0, nullptr, nullptr, ""},
      {38, 0, nullptr, nullptr, ""},
      {1, 0, "x", "y", ""},
      {59, 0, "x", "y", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.code, c.result, c.a, c.b), c.want) << "code " << c.code;
  for (int code = 21; code <= 28; ++code) EXPECT_EQ(printed(code, 1, "a", "b"), "") << "code " << code;
}

}  // namespace
