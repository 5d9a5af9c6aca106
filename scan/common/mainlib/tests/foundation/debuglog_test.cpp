// The debug log: switch, file names, line form and the change of files.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "kvdebug.h"
#include "kvtest_util.h"

namespace {
// Starts the debug log with a made-up command line and reads back the files it writes under kvlog.
// init() has to run before Debug_log, since it passes on the switch, the program name and the
// instance number that make up the file name. It copies its strings into static buffers, which
// gives argv writable text that outlives the call until the next init(); a null arg yields an argc
// of 1.
void init(const char* prog, const char* arg, int instance) {
  static char p[64], a[64];
  snprintf(p, sizeof p, "%s", prog);
  snprintf(a, sizeof a, "%s", arg ? arg : "");
  char* argv[] = {p, arg ? a : nullptr, nullptr};
  LOG_DEBUG_INIT(arg ? 2 : 1, argv, instance);
}
}  // namespace

TEST(DebugLog, SwitchedOnlyByALeadingCharacterBeforeDebug) {
  kvtest::DataDir dir;
  struct {
    const char* arg;
    int on;
  } cases[] = {{"-debug", 1}, {"/DEBUG", 1}, {"-Debug", 1}, {"debug", 0}, {"--debug", 0}, {"-debugx", 0}, {nullptr, 0}};
  for (auto& c : cases) {
    init("vxmscan", c.arg, 3);
    int inst = -1;
    EXPECT_EQ(isDebug_on(&inst), c.on) << (c.arg ? c.arg : "(none)");
    // The instance is written even when the log is off: the -1 set before the call becomes 0.
    EXPECT_EQ(inst, c.on ? 3 : 0);
  }
}

TEST(DebugLog, FileNameAndLineForm) {
  kvtest::DataDir dir;
  init("/opt/bin/VXMSCAN", "-debug", 2);
  Debug_log("x=%d", 5);
  // The directory part is dropped, the name is lowered and the instance gets two digits:
  // /opt/bin/VXMSCAN with 2 gives vxmscan_02.dbg.
  std::string name = dir.file("kvlog/vxmscan_02.dbg");
  std::string text = kvtest::readFile(name);
  std::regex line("\\(" + std::to_string(getpid()) + "\\) \\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}: x=5\n");
  // regex_match has to cover the whole text, so the file may hold this one line and nothing else.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(stat(dir.file("kvlog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A program name the log doesn't know is written under kvdefault.
  init("othertask", "-debug", 0);
  Debug_log("y");
  EXPECT_FALSE(kvtest::readFile(dir.file("kvlog/kvdefault_00.dbg")).empty());
}

TEST(DebugLog, OffWritesNothing) {
  kvtest::DataDir dir;
  init("vxmscan", "debug", 0);
  Debug_log("nothing");
  EXPECT_FALSE(std::filesystem::exists(dir.file("kvlog/vxmscan_00.dbg")));
}

TEST(DebugLog, ChangesFilesAfterTheLimit) {
  kvtest::DataDir dir;
  init("replguard", "-debug", 1);
  // The first digit is the number of the file and the second the instance: 01 is followed by 11
  // for instance 1.
  std::string f0 = dir.file("kvlog/replguard_01.dbg"), f1 = dir.file("kvlog/replguard_11.dbg");
  // The file is filled to exactly the limit. The next message still goes into it, and only the one
  // after that finds it too large and moves on, so a file may exceed the limit by a message.
  kvtest::writeFile(f0, std::string(KV_DEBUG_FILE_LIMIT, 'a'));
  Debug_log("appended");
  EXPECT_GT(std::filesystem::file_size(f0), static_cast<uintmax_t>(KV_DEBUG_FILE_LIMIT));
  EXPECT_FALSE(std::filesystem::exists(f1));
  Debug_log("next file");
  EXPECT_EQ(logfilenr, 1);
  std::string second = kvtest::readFile(f1);
  EXPECT_NE(second.find("next file"), std::string::npos);
  EXPECT_EQ(second.find("appended"), std::string::npos);
}

TEST(DebugLog, HexDumpTwelveToALine) {
  kvtest::DataDir dir;
  init("vxmscan", "-debug", 0);
  // Thirteen bytes give one full line and one with a single value. The byte E4 must print as 0xe4,
  // without sign extension from a signed char.
  Debug_log_one_string_hex("abcdefghijk\xE4m");
  std::string text = kvtest::readFile(dir.file("kvlog/vxmscan_00.dbg"));
  EXPECT_NE(text.find(": 0x61 0x62 0x63 0x64 0x65 0x66 0x67 0x68 0x69 0x6a 0x6b 0xe4 \n"), std::string::npos) << text;
  EXPECT_NE(text.find(": 0x6d \n"), std::string::npos);
}

TEST(DebugLog, LongMessagesAreCutNotOverrun) {
  kvtest::DataDir dir;
  init("vxmscan", "-debug", 0);
  std::string big(10000, 'z');
  Debug_log("%s", big.c_str());
  std::string text = kvtest::readFile(dir.file("kvlog/vxmscan_00.dbg"));
  // The bound covers the line's prefix as well as the shortened message.
  EXPECT_LT(text.size(), 4200u);
}
