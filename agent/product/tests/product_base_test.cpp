// The adapter's Notes thread pool and stop flag, the host facts, the product
// record and the exported keyword lookups.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_text.h"
#include "entproduct.h"
#include "keywords.h"
#include "notes_sim.h"
#include "../../../testing/shell_quote.h"

namespace {
// The static keeps one directory for the whole process: the first call makes it, with the process
// ID in its name, and later calls return the same path.
std::string scratch() {
  const char *t = getenv("TMPDIR");
  static std::string d;
  if (d.empty()) {
    d = std::string(t ? t : "/tmp") + "/productbase-" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
  }
  return d;
}

// Widens byte by byte, which is right for ASCII such as the output of uname. The cast keeps bytes
// above 127 from turning negative.
std::wstring wide(const char *s) {
  std::wstring w;
  for (; *s; s++) w.push_back(static_cast<unsigned char>(*s));
  return w;
}

// One word for sh: single quotes, with ' written as '\''.
using kivotest::shq;

// Returns what the command printed, without newlines and blanks at the end. The exit status is not
// passed on, so a command that cannot be started looks like one that printed nothing.
std::string shell(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
}  // namespace

TEST(NotesThreads, PoolAndStopFlag) {
  ASSERT_EQ(initThreadPool(), 0);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  _vx_bool initialised = 1;
  // The main thread entered the pool when it was made: it gets 0.
  EXPECT_EQ(InitNotesAPIEnv(&initialised), 0);
  EXPECT_EQ(initialised, 0);

  // The worker enters twice, but the second call finds it in the pool and reports 0, so the count
  // rises by one. Its single TermNotesAPIEnv also frees its slot, which the slot count further
  // down depends on.
  long before = NotesSimThreadInitCount();
  std::thread worker([] {
    _vx_bool first = 0, second = 1;
    EXPECT_EQ(InitNotesAPIEnv(&first), 0);
    EXPECT_EQ(InitNotesAPIEnv(&second), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    TermNotesAPIEnv();
  });
  worker.join();
  EXPECT_EQ(NotesSimThreadInitCount(), before + 1);

  // Removing the middle id moves the last into its slot.
  pthread_t a = static_cast<pthread_t>(0x1001), b = static_cast<pthread_t>(0x1002),
            c = static_cast<pthread_t>(0x1003);
  // The pool calls return 0 whether or not the id was there, and found tells which: 1 means
  // already in the pool for an add, and present until now for a removal.
  _vx_bool found = 0;
  for (pthread_t id : {a, b, c}) ASSERT_EQ(addThreadIDToPool(id, &found), 0);
  // Adding b again takes no second slot: after one removal the next one finds nothing.
  EXPECT_EQ(addThreadIDToPool(b, &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(removeThreadIDFromPool(b, &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(removeThreadIDFromPool(b, &found), 0);
  EXPECT_EQ(found, 0);
  // A 65th thread is refused, and nothing is written past the 64 ids.
  std::vector<pthread_t> more;
  int refused = 0;
  // With three slots taken, 61 of the 64 are free, so of these 70 made-up ids 61 get in and 9 are
  // refused.
  for (uintptr_t i = 0; i < 70; i++) {
    pthread_t id = static_cast<pthread_t>(0x2000 + i);
    int r = addThreadIDToPool(id, &found);
    if (r == 0)
      more.push_back(id);
    else
      refused++;
  }
  EXPECT_EQ(more.size() + 3, 64u);  // the main thread, a and c are in
  EXPECT_EQ(refused, 70 - static_cast<int>(more.size()));
  // A real thread meets the same limit: InitNotesAPIEnv fails and its flag stays 0.
  std::thread late([] {
    _vx_bool init = 0;
    EXPECT_NE(InitNotesAPIEnv(&init), 0);
    EXPECT_EQ(init, 0);
  });
  late.join();
  for (pthread_t id : more) removeThreadIDFromPool(id, &found);
  removeThreadIDFromPool(a, &found);
  removeThreadIDFromPool(c, &found);
  destroyThreadPool();

  // The stop request: one file, once.
  std::string d = scratch() + "/stop";
  mkdir(d.c_str(), 0700);
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The stop file is written to the working directory, so the test moves to a directory of its
  // own. The checks before the way back are EXPECTs, which do not leave the test, so a failing one
  // cannot keep the process here.
  ASSERT_EQ(chdir(d.c_str()), 0);
  EXPECT_EQ(ShouldStopEntity(), 0);
  DoStopEntity();
  EXPECT_EQ(access("STOP_Entity.cmd", F_OK), 0);
  // Removing the file shows that the second request does not write it again, while the stop flag
  // stays set.
  unlink("STOP_Entity.cmd");
  DoStopEntity();
  EXPECT_NE(access("STOP_Entity.cmd", F_OK), 0);
  EXPECT_EQ(ShouldStopEntity(), 1);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(HostFacts, LanguageAndSystem) {
  // The language and region match without regard to case, and what follows the dot is ignored.
  // "zh" has a code even without a region, while "pt_BR" and an empty value give 0.
  struct Case {
    const char *lang;
    int code;
  } cases[] = {
      {"fr_CA.ISO8859-1", 0x6672007C}, {"zh_TW", 0x7A73009E}, {"zh", 0x7A730000}, {"pt_BR", 0},
      {"EN_us.UTF-8", 0x656E0348},     {"ja_JP", 0x6A610188}, {"", 0},
  };
  // The variable names a file that does not exist, so that LANG decides in the loop below.
  setenv("KIVO_TIMEZONE_FILE", (scratch() + "/no-such-TIMEZONE").c_str(), 1);
  for (const Case &c : cases) {
    setenv("LANG", c.lang, 1);
    // A fresh zeroed record for each case keeps the code of the case before from passing as the
    // new one.
    OperatingSystemInfo info{};
    GetOperatingSystemInfo(&info, 0x04);
    EXPECT_EQ(info.language, c.code) << c.lang;
  }
  // The TIMEZONE file wins over the environment.
  std::string tz = scratch() + "/TIMEZONE";
  // The temporary stream closes the file at the end of the statement, before it is read. The
  // quotes around de_DE are not part of the value, and the TZ line is passed over.
  std::ofstream(tz) << "TZ=UTC\nLANG=\"de_DE\"\n";
  setenv("KIVO_TIMEZONE_FILE", tz.c_str(), 1);
  setenv("LANG", "fr_FR", 1);
  OperatingSystemInfo info{};
  GetOperatingSystemInfo(&info, 0x07);
  EXPECT_EQ(info.language, 0x64650114);
  EXPECT_EQ(std::wstring(GetOSName(&info)), wide(shell("uname -s").c_str()));
  EXPECT_EQ(std::wstring(GetOSVersion(&info)), wide(shell("uname -r").c_str()));
  EXPECT_EQ(GetOSServicePack(&info), nullptr);
  // Later tests in this process must not go on reading the scratch file.
  unsetenv("KIVO_TIMEZONE_FILE");
}

// In a network namespace holding lo and one veth with one address.
TEST(HostFacts, AddressesInANetworkNamespace) {
  if (geteuid() != 0 || system("command -v ip >/dev/null 2>&1") != 0) {
    printf("needs root and iproute2 for a network namespace, not run\n");
    return;
  }
  std::string got;
  // unshare moves its caller to the new namespace for good, so the work is handed to
  // childtext::run and comes back as one string, split at '|': the IP addresses, the hardware
  // addresses, and what ip itself reports.
  ASSERT_NO_FATAL_FAILURE(childtext::run(
      [] {
        // This text also stands when one of the ip commands fails, and the test then ends without
        // a verdict.
        std::string out = "unshare failed";
        // The namespace has three interfaces, but one address is expected: neither loopback nor
        // the peer kvt1, which has no address, may show up in the lists.
        if (unshare(CLONE_NEWNET) == 0 &&
            system("ip link set lo up && ip link add kvt0 type veth peer name kvt1 && "
                   "ip addr add 10.77.1.2/24 dev kvt0 && ip link set kvt0 up") == 0) {
          OperatingSystemInfo info{};
          GetOperatingSystemInfo(&info, 0x60);
          char ips[512], macs[512];
          wcstombs(ips, info.ipAddresses, sizeof ips);
          wcstombs(macs, info.macAddresses, sizeof macs);
          out = std::string(ips) + "|" + macs + "|" +
                shell("ip -o link show kvt0 | sed -n 's/.*link\\/ether \\([0-9a-f:]*\\).*/\\1/p'");
        }
        return out;
      },
      &got));
  if (got == "unshare failed") {
    printf("no network namespace here, not run\n");
    return;
  }
  std::string ip = got.substr(0, got.find('|'));
  std::string rest = got.substr(got.find('|') + 1);
  std::string mac = rest.substr(0, rest.find('|'));
  std::string sys = rest.substr(rest.find('|') + 1);
  // ip prints lower-case pairs with colons and the record holds upper-case pairs with hyphens, so
  // 0a:1b is turned into 0A-1B before comparing.
  for (char &ch : sys) ch = ch == ':' ? '-' : static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ip, "10.77.1.2");
  EXPECT_EQ(mac, sys);
}

TEST(HostFacts, HostAndDomain) {
  if (geteuid() != 0) {
    printf("not root: no UTS namespace for a host name with dots, not run\n");
    return;
  }
  std::string got;
  ASSERT_NO_FATAL_FAILURE(childtext::run(
      [] {
        std::string out = "unshare failed";
        // The length counts the name without a terminator: 6 + 1 + 6 + 1 + 7 = 21. The record
        // splits the name at the first dot, into host and domain.
        if (unshare(CLONE_NEWUTS) == 0 && sethostname("kvhost.kvtest.invalid", 21) == 0) {
          OperatingSystemInfo info{};
          GetOperatingSystemInfo(&info, 0x10);
          char h[128], d[256];
          wcstombs(h, info.hostName, sizeof h);
          wcstombs(d, info.domainName, sizeof d);
          out = std::string(h) + "|" + d;
        }
        return out;
      },
      &got));
  if (got == "unshare failed") {
    printf("no UTS namespace here, not run\n");
    return;
  }
  EXPECT_STREQ(got.c_str(), "kvhost|kvtest.invalid");
}

TEST(ProductRecord, ScanStatusAndAccessors) {
  // The status is 1 when one kind of scan is both enabled and running, and 2 otherwise. In the
  // fourth case mail runs but is off and replication is on but not running, so neither counts.
  struct Case {
    int mailOn, mailRuns, replOn, replRuns, status;
  } cases[] = {
      {0, 0, 1, 1, 1}, {1, 0, 0, 0, 2}, {1, 1, 0, 0, 1}, {0, 1, 1, 0, 2}, {0, 0, 0, 0, 2},
  };
  for (const Case &c : cases) {
    ProductInfo p;
    // Publishing replaces the record as a whole, so it is read first to keep the fields this case
    // does not set.
    ProductInfoRead(&p);
    p.mailScanEnabled = c.mailOn;
    p.mailTaskRunning = c.mailRuns;
    p.replicationScanEnabled = c.replOn;
    p.replicationTaskRunning = c.replRuns;
    ProductInfoPublish(&p);
    EXPECT_EQ(KIVOInfoGetRealTimeScanStatus(), c.status);
  }
  ProductInfo p;
  ProductInfoRead(&p);
  EXPECT_EQ(p.productType, 2);
  EXPECT_EQ(p.platform, 5);
  EXPECT_EQ(p.productLanguage, SLF_LANGUAGE_ENGLISH_US);
  // A version that was never set is returned as null, not as an empty string.
  EXPECT_EQ(KIVOInfoGetProductVersion(), nullptr);
  EXPECT_EQ(KIVOInfoGetSerialNumber(), nullptr);
  wcscpy(p.productVersion, L"2.6");
  ProductInfoPublish(&p);
  ASSERT_NE(KIVOInfoGetProductVersion(), nullptr);
  EXPECT_EQ(std::wstring(KIVOInfoGetProductVersion()), L"2.6");

  // Readers on other threads see whole records while a writer publishes.
  std::atomic<bool> stop{false};
  // Each published record carries the same i as number and as text, so a reader that finds them
  // different has seen a mix of two records.
  std::thread writer([&stop] {
    ProductInfo w;
    ProductInfoRead(&w);
    for (int i = 0; !stop; i++) {
      w.patternNumber = i;
      swprintf(w.patternVersion, 32, L"%d", i);
      ProductInfoPublish(&w);
    }
  });
  for (int i = 0; i < 2000; i++) {
    ProductInfo r;
    ProductInfoRead(&r);
    // Until the writer first publishes, the text is empty and the number 0, hence the "0" in place
    // of an empty text.
    EXPECT_EQ(std::to_wstring(r.patternNumber), std::wstring(r.patternVersion[0] ? r.patternVersion : L"0"));
  }
  // The writer loops until this is set, so it has to come before the join.
  stop = true;
  writer.join();
}

TEST(KeywordLookups, WideAndNarrowExported) {
  // Names match by exact case. The result for an unknown name depends on the table: -1 for virus
  // actions but 0 for priority classes.
  EXPECT_EQ(wgetID_VirusAction(L"SLF_SCAN_ACTION_CLEAN"), 2);
  EXPECT_EQ(getID_VirusAction("SLF_SCAN_ACTION_CLEAN"), 2);
  EXPECT_EQ(wgetID_VirusAction(L"slf_scan_action_clean"), -1);
  EXPECT_EQ(wgetID_ProcessPriorityClass(L"NO_SUCH_CLASS"), 0);
  // The two lookups of a table can differ: this name is known to the narrow one, but the wide one
  // returns -1 and the number has no wide name.
  EXPECT_EQ(getID_ProductType("SLF_PRODUCT_RESERVED_10501"), 10501);
  EXPECT_EQ(wgetID_ProductType(L"SLF_PRODUCT_RESERVED_10501"), -1);
  EXPECT_EQ(wgetIDString_ProductType(10501), nullptr);

  // Every table's two lookups are exported by the adapter library itself.
  std::string lib = std::string(getenv("KIVO_BIN") ? getenv("KIVO_BIN") : "bin") + "/libentproduct.so";
  void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  // The 62 tables, each with its narrow and its wide lookup.
  static const char *const kTables[] = {
      "EventID", "IsMoreThanOneVirus", "ColumnNameIDCategory", "ColumnNameStrCategory", "ContentFilterCriteria",
      "SizeFilterOption", "SizeFilterCriteria", "MetricType", "PR", "CommandTrackingStatus",
      "SeverityCode", "Recurrence", "ReportGenAt", "LogPriority", "FileAttribute",
      "FunctionCode", "FileLocationMediaType", "FileIO", "ScanDirection", "ScanTarget",
      "BlockingType", "BlockingRule", "TrueFileType", "ComponentCode", "FilterType",
      "VirusLogType", "EngineType", "ScanOption", "VirusAction", "GGVirusCleanable",
      "GGNotifyZOVCleanAction", "GGAutoRemoveQuarantine", "MessageAction", "RedAlertAction", "VirusActionResult",
      "DeploymentComponentInfo", "ScheduleDownloadComponentID", "ScheduleDownloadFrequency", "DeploymentOption", "LogRcvErrorCode",
      "UpdateSourceType", "ScheduleTaskType", "CrystalReportFileType", "ReportSummaryPageWeekDayUI", "ReportSummaryPageMonthUI",
      "RealtimeScanState", "NodeType", "ProductLanguage", "CascadingState", "EntityState",
      "ProcessID", "TriggerType", "NBX_SynchonizeMode", "DaylightSaving", "PlatformCode",
      "ProductType", "AccessPrivilege", "SystemErrorType", "PostAction", "PostActionOption",
      "ProcessPriorityClass", "Message",
  };
  int names = 0;
  for (const char *t : kTables) {
    for (const char *prefix : {"getID_", "wgetID_"}) {
      std::string sym = std::string(prefix) + t;
      EXPECT_NE(dlsym(h, sym.c_str()), nullptr) << sym;
      names++;
    }
  }
  // 62 tables times 2 prefixes; the count catches a table dropped from the list above.
  EXPECT_EQ(names, 124);
  // dlsym also searches the libraries that h depends on, so a hit there does not prove where a
  // symbol lives. nm lists what this library file defines itself.
  std::string nm = shell("nm -D --defined-only " + shq(lib) + " | grep -E ' T w?getID_' | sed 's/.* T //'");
  // The newlines on both sides make a name match a whole line, so PostAction is not found inside
  // PostActionOption.
  for (const char *t : kTables)
    for (const char *prefix : {"getID_", "wgetID_"})
      EXPECT_NE(("\n" + nm + "\n").find("\n" + std::string(prefix) + t + "\n"), std::string::npos) << prefix << t;
  dlclose(h);
}
