// hxl run as a real program: refusals, version, and a running daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "relay_test_util.h"

using namespace relaytest;

namespace {

TEST(HxlDaemon, VersionBeforeAnyConfiguration) {
  CfgDir d;
  // With no configuration file at all, a correct answer shows that -v is handled before any
  // settings are needed, even when it stands between other arguments.
  std::filesystem::remove(d / "NBX.cfg");
  const RunResult r = runDaemon(d, "x -v y");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "NBX-HXL version: 1.11, build: 1031\n");
}

TEST(HxlDaemon, StartUpRefusals) {
  struct Case {
    std::string cfg;
    const char *line;
  };
  const std::string base = baseCfg();
  // Cases built on base add a bad setting to a common configuration, so the refusal can be traced
  // to that setting. MinSecurity=3 with MaxSecurity=2 is refused for the order of the two values.
  // InnerPort=0 passes the port check and fails only later, at the missing host id.
  const Case cases[] = {
      {"HostID=a:1\n", "NBX configuration [InnerPort] not set, exiting...\n"},
      {"InnerPort=70000\n", "NBX configuration [InnerPort] over range 65535 or negative, exiting...\n"},
      {"InnerPort=-1\n", "NBX configuration [InnerPort] over range 65535 or negative, exiting...\n"},
      {"InnerPort=0\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\nOuterPort=1\n", "HXL_initGlobal: HOSTID error\n"},
      {base + "MaxSecurity=9\n", "HXL_initGlobal: Max security error\n"},
      {base + "MinSecurity=3\nMaxSecurity=2\n", "HXL_initGlobal: Max security error\n"},
      {base + "AllowUDP=true\n", "HXL_initGlobal: AllowUDP error\n"},
      {"InnerPort=1\nHostID=bad host\nGUID=00112233-4455-6677-8899-AABBCCDDEEFF\nOuterPort=1\n",
       "HXL_initGlobal: HOSTID error\n"},
      {"InnerPort=1\nHostID=a:1\nGUID=nope\nOuterPort=1\n", "HXL_initGlobal: GUID error\n"},
      {base + "READER_COUNT=99999999999\n", "READER_COUNT error\nInitialize system parameters fail\n"},
      {base + "FL_ACK_FLAG=yes\n", "FL_ACK_FLAG error\n"},
  };
  for (const Case &c : cases) {
    CfgDir d(c.cfg);
    const RunResult r = runDaemon(d);
    EXPECT_EQ(r.status, 1) << c.cfg << r.out;
    // The line is searched for rather than compared with the whole output, since the daemon may
    // print other lines around it.
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.cfg << r.out;
  }
}

TEST(HxlDaemon, RunsRecordsItsIdsAndLogs) {
  CfgDir d(daemonCfg("HXL_LogInfo=1\n"));
  const auto started = startRunning(d, "HXL_LogInfo=1\n");
  ASSERT_NE(started, nullptr) << readFile(d / "NBX.cfg");
  Daemon &hxl = *started;
  // The daemon writes its ids into the configuration file while it runs, so the test polls until
  // both are there before it compares the process id.
  ASSERT_TRUE(waitUntil([&] {
    const std::string c = readFile(d / "NBX.cfg");
    return c.find("HXL_Process_ID=") != std::string::npos && c.find("HXL_Thread_ID=") != std::string::npos;
  }));
  EXPECT_TRUE(hxl.alive());
  EXPECT_NE(readFile(d / "NBX.cfg").find("HXL_Process_ID=" + std::to_string(hxl.pid) + "\n"), std::string::npos);
  char name[64];
  const time_t t = time(nullptr);
  struct tm tm;
  // The log's file name starts with the local date, so the name is built from local time, not UTC.
  localtime_r(&t, &tm);
  strftime(name, sizeof name, "debuglog/%Y%m%d-HXL_info.log", &tm);
  const std::string log = readFile(d / name);
  EXPECT_NE(log.find("*** "), std::string::npos);
  EXPECT_NE(log.find("   * HXL starting                    *   "), std::string::npos) << log;
  // the address monitor runs: it records the id this run started with
  EXPECT_TRUE(waitUntil([&] { return readFile(d / "NBX.cfg").find("PREVIOUS_HOSTID=") != std::string::npos; }));
  EXPECT_NE(log.find("HXL_initE2E: complete E2E layer initialization"), std::string::npos);
  EXPECT_NE(log.find("HXL running"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((d / "debuglog").c_str(), &st), 0);
  // The mask keeps only the permission bits: the log folder must be open to its owner and to
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // SIGTERM is blocked: the daemon keeps running.
  kill(hxl.pid, SIGTERM);
  // The pause gives the signal time to end the process if it were not blocked. Without it, alive()
  // could be true simply because it was asked too early.
  usleep(200 * 1000);
  EXPECT_TRUE(hxl.alive());
}

TEST(HxlDaemon, InterfaceAddressesInANetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  // The process id in the name keeps test runs on the same machine from sharing a namespace.
  const std::string ns = "hxltest" + std::to_string(getpid());
  if (std::system(("ip netns add " + ns + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this machine does not allow network namespaces";
  // Only the command itself runs inside the namespace. A redirection in it is handled by the outer
  // shell, so the output lands in the test's own folder and can be read after the namespace is
  // gone.
  auto sh = [&](const std::string &c) { return std::system(("ip netns exec " + ns + " " + c).c_str()); };
  CfgDir d;
  d.set("DebugLogPath=" + d.path + "\n");
  const std::string probe = std::string(std::getenv("KIVO_BIN")) + "/hxl_ip_probe";
  // The loopback interface of a new namespace starts down. Once up, it is the only one with an
  // address, and the probe must still count 0 because loopback is left out.
  sh("ip link set lo up");
  const std::string lonly = d / "lo.txt";
  sh(shq(probe) + " 2 > " + shq(lonly));
  EXPECT_NE(readFile(lonly).find("first 0\nresult 0 count 0\n"), std::string::npos) << readFile(lonly);
  // Both ends of each pair stay in this namespace, so two pairs give four interfaces. Three of
  // them get an address and vb1 gets none.
  sh("ip link add va0 type veth peer name va1");
  sh("ip link add vb0 type veth peer name vb1");
  sh("ip addr add 10.9.0.1/24 dev va0");
  sh("ip addr add 10.9.1.1/24 dev va1");
  sh("ip addr add 10.9.2.1/24 dev vb0");
  for (const char *i : {"va0", "va1", "vb0", "vb1"}) sh(std::string("ip link set ") + i + " up");
  const std::string three = d / "three.txt";
  // The limit of 2 is below the three addresses present, so the probe must still succeed, report 2
  // and leave a warning in the log.
  sh(shq(probe) + " 2 > " + shq(three));
  // a second address on one interface is its own entry, not the first one again
  sh("ip addr add 10.9.0.7/24 dev va0");
  const std::string four = d / "four.txt";
  // A limit of 32 leaves room for all four addresses, so the count of 4 shows that the second
  // address on va0 is listed separately.
  sh(shq(probe) + " 32 > " + shq(four));
  // The namespace is removed before the results are checked, so it does not outlive the test
  // whatever the checks find.
  std::system(("ip netns delete " + ns).c_str());
  const std::string out = readFile(three);
  EXPECT_NE(out.find("result 0 count 2\n"), std::string::npos) << out;
  EXPECT_NE(readFile(d / "HXL_warning.log").find("More than 2 IP found"), std::string::npos);
  const std::string all = readFile(four);
  EXPECT_NE(all.find("result 0 count 4\n"), std::string::npos) << all;
  for (const char *a : {"10.9.0.1", "10.9.0.7", "10.9.1.1", "10.9.2.1"})
    EXPECT_NE(all.find(std::string("addr ") + a + "\n"), std::string::npos) << a << "\n" << all;
}

}  // namespace
