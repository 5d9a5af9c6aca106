// The registry, its data files and the service-layer start: in process for
// the tables, through hxl_datafile_probe and hxl for files, kills and
// traces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hxl/hxl_global.h"
#include "hxl/hxl_services.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"
#include "relay_test_util.h"

using namespace relaytest;
namespace fs = std::filesystem;

namespace {

std::string bin(const std::string &n) { return std::string(std::getenv("KIVO_BIN")) + "/" + n; }

std::string run(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = st;
  return out;
}

std::string probe(const CfgDir &d, const std::string &args, int *status = nullptr) {
  return run(shq(bin("hxl_datafile_probe")) + " " + shq(d.path) + " " + args + " 2>&1", status);
}

bool exists(const std::string &p) { return fs::exists(fs::symlink_status(p)); }

std::string cfgValue(const std::string &key) {
  char buf[1024];
  unsigned short len = sizeof buf;
  if (NBX_getCfgData(key.c_str(), buf, &len) != 0) return "<unset>";
  return std::string(buf);
}

// Each test runs in its own process: the tables start fresh.
struct InDir {
  CfgDir d;
  std::string old;
  explicit InDir(const std::string &cfg = "") : d(cfg) {
    old = fs::current_path().string();
    fs::current_path(d.path);
  }
  ~InDir() { fs::current_path(old); }
};

const unsigned char *guidOf(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

std::string guidN(int i) {
  char g[17];
  std::snprintf(g, sizeof g, "entity%010d", i);
  return std::string(g, 16);
}

TEST(HxlRegistry, FreshTablesHoldFreeSlots) {
  ASSERT_EQ(HXL_initRegistry(), 0);
  EXPECT_EQ(max_host_num, 4);
  EXPECT_EQ(max_en_num, 20);
  EXPECT_EQ(max_sc_num, 10);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(server[i]->host_id, nullptr);
    EXPECT_EQ(server[i]->startup_acked, 1u);
    EXPECT_EQ(server[i]->busy, 0u);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(std::memcmp(entity[i]->guid, "0000000000000000", 16), 0);
    EXPECT_EQ(entity[i]->status, -1);
    EXPECT_EQ(entity[i]->sockfd, 0);
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sc[i]->sockfd, 0);
  EXPECT_EQ(server[4], nullptr);
}

TEST(HxlRegistry, LookupsAllocationAndGrowth) {
  ASSERT_EQ(HXL_initRegistry(), 0);
  // entities: 21 distinct GUIDs; the 21st grows the table and lands in 20
  for (int i = 0; i < 21; ++i) {
    const int slot = HXL_allocEntity(guidOf(guidN(i)));
    ASSERT_EQ(slot, i);
    pthread_mutex_unlock(&entity[slot]->mutex);
  }
  EXPECT_EQ(max_en_num, 40);
  const int again = HXL_allocEntity(guidOf(guidN(7)));
  EXPECT_EQ(again, 7);
  pthread_mutex_unlock(&entity[again]->mutex);
  EXPECT_EQ(HXL_allocEntity(guidOf("0000000000000000")), NBX_ERR_ILLEGAL_GUID);
  const int found = HXL_findEntityByGUID(guidOf(guidN(20)));
  EXPECT_EQ(found, 20);
  if (found >= 0) pthread_mutex_unlock(&entity[found]->mutex);
  EXPECT_EQ(HXL_findEntityByGUID(guidOf(guidN(99))), -1);
  entity[5]->sockfd = 77;
  const int bySock = HXL_findEntityBySock(77);
  EXPECT_EQ(bySock, 5);
  if (bySock >= 0) pthread_mutex_unlock(&entity[bySock]->mutex);

  // bindings: host or counterpart, at most four
  entity_entry *e = entity[0];
  ASSERT_EQ(HXL_setBindingTexts(e, 1, "dm:1", "dm2:1"), 0);
  EXPECT_EQ(HXL_findBinding(e, "dm2:1"), 1);
  EXPECT_EQ(HXL_allocBinding(e, "dm:1"), 1);
  EXPECT_EQ(HXL_allocBinding(e, "new:1"), 0);
  for (int j : {0, 2, 3}) ASSERT_EQ(HXL_setBindingTexts(e, j, ("h" + std::to_string(j) + ":1").c_str(), nullptr), 0);
  EXPECT_EQ(HXL_allocBinding(e, "fifth:1"), NBX_ERR_TOO_MANY_MAGNT_HOSTS);

  // hosts: a fifth grows the table to 8; the counterpart is found when no
  // earlier slot has that id as host_id
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(HXL_serverLock(), 0);
    const int s = HXL_allocServerSlot();
    ASSERT_EQ(s, i);
    ASSERT_EQ(HXL_setServerTexts(server[s], ("host" + std::to_string(i) + ":1").c_str(),
                                 i == 2 ? "shared:1" : nullptr),
              0);
    HXL_serverUnlock();
  }
  EXPECT_EQ(max_host_num, 8);
  ASSERT_EQ(HXL_setServerTexts(server[3], "shared:1", nullptr), 0);
  EXPECT_EQ(HXL_findServer("shared:1", 0), 2);
  EXPECT_EQ(HXL_findServer("shared:1", 1), 3);
  EXPECT_EQ(HXL_findServer("host4:1", 0), 4);
  EXPECT_EQ(HXL_findServer("none:1", 0), -1);

  // components: the socket's own slot, else the first free one
  const int c = HXL_allocSC(9, "first");
  ASSERT_EQ(c, 0);
  pthread_mutex_unlock(&sc[c]->mutex);
  const int c2 = HXL_allocSC(9, "renamed");
  ASSERT_EQ(c2, 0);
  EXPECT_STREQ(sc[0]->sc_name, "renamed");
  pthread_mutex_unlock(&sc[c2]->mutex);
  for (int i = 1; i <= 10; ++i) {
    const int s = HXL_allocSC(100 + i, "x");
    ASSERT_EQ(s, i);
    pthread_mutex_unlock(&sc[s]->mutex);
  }
  EXPECT_EQ(max_sc_num, 20);
}

TEST(HxlRegistry, TextsThatWouldNotFitTheirSlotAreRefused) {
  ASSERT_EQ(HXL_initRegistry(), 0);
  server_entry *s = server[0];
  ASSERT_EQ(HXL_setServerTexts(s, "keep:1", nullptr), 0);
  const std::string t253(253, 'a'), t254(254, 'a');
  struct Case {
    const char *host, *alt;
    int want;
  } cases[] = {
      {t253.c_str(), nullptr, 0},
      {t254.c_str(), nullptr, NBX_ERR_ILLEGAL_PARAM},
      {"a\nb:1", nullptr, NBX_ERR_ILLEGAL_PARAM},
      {t253.c_str(), t253.c_str(), 0},  // 32 + 506 fits? no: 538 > 512
  };
  cases[3].want = NBX_ERR_ILLEGAL_PARAM;
  for (const Case &c : cases) {
    ASSERT_EQ(HXL_setServerTexts(s, "keep:1", nullptr), 0);
    EXPECT_EQ(HXL_setServerTexts(s, c.host, c.alt), c.want);
    if (c.want != 0) {
      EXPECT_STREQ(s->host_id, "keep:1");  // nothing changed
    }
    clearErrStack();
  }
  // an entity: eight texts together must stay within 512 bytes
  entity_entry *e = entity[0];
  const std::string t100(100, 'h');
  for (int j = 0; j < 3; ++j) ASSERT_EQ(HXL_setBindingTexts(e, j, t100.c_str(), nullptr), 0);
  EXPECT_EQ(HXL_entityRecordSize(e), 72u + 300 + 5 * 6);
  EXPECT_EQ(HXL_setBindingTexts(e, 3, t100.c_str(), t100.c_str()), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(e->bind[3].host_id, nullptr);
  EXPECT_EQ(HXL_setBindingTexts(e, 3, t100.c_str(), nullptr), 0);
  EXPECT_EQ(HXL_entityRecordSize(e), 72u + 400 + 4 * 6);
}

TEST(HxlRegistry, GrowingDoesNotDisturbAHeldRecord) {
  ASSERT_EQ(HXL_initRegistry(), 0);
  entity_entry *three = entity[3];
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    pthread_mutex_lock(&three->mutex);
    three->hb_interval = 42;
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    three->hb_interval = 43;
    pthread_mutex_unlock(&three->mutex);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(HXL_growEntity(0), 0);
  EXPECT_EQ(HXL_entityCount(), 20 + 50 * 20);
  EXPECT_EQ(entity[3], three);
  EXPECT_EQ(pthread_mutex_trylock(&three->mutex), EBUSY);
  release = true;
  holder.join();
  pthread_mutex_lock(&three->mutex);
  EXPECT_EQ(three->hb_interval, 43u);
  pthread_mutex_unlock(&three->mutex);
  // the u16 slot count is the limit
  EXPECT_EQ(HXL_growEntity(65535), 0);
  EXPECT_EQ(HXL_growEntity(0), NBX_ERR_RES_UNAVAILABLE);
  EXPECT_EQ(HXL_entityCount(), 65535);
  clearErrStack();
}

TEST(HxlRegistry, CheckoutMakesOnlyThatSlotWait) {
  ASSERT_EQ(HXL_initRegistry(), 0);
  setSysDefaultTimeout(2);
  auto set = [](int, server_entry *e, void *arg) {
    e->agent_index = *static_cast<int *>(arg);
    return 0;
  };
  int v = 1;
  ASSERT_EQ(HXL_serverAccess("a:1", 1, 1, set, &v), 0);
  ASSERT_EQ(HXL_serverAccess("b:1", 1, 1, set, &v), 0);
  int idx = -1;
  ASSERT_EQ(HXL_serverCheckout("a:1", 0, 0, &idx), 0);
  ASSERT_EQ(idx, 0);
  // the owner itself is not made to wait
  int w = 5;
  EXPECT_EQ(HXL_serverAccess("a:1", 0, 0, set, &w), 0);
  EXPECT_EQ(HXL_serverCheckout("a:1", 0, 0, nullptr), NBX_ERR_ILLEGAL_PARAM);
  clearErrStack();

  using clk = std::chrono::steady_clock;
  std::atomic<long> sameMs{-1}, otherMs{-1};
  std::atomic<int> sameRc{1}, otherRc{1};
  // The waiter starts in the middle of a second, and check-ins of another
  // slot keep waking it: it still waits its whole time limit.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::this_thread::sleep_for(std::chrono::nanoseconds((1500000000L - ts.tv_nsec) % 1000000000L));
  std::thread same([&] {
    const auto t0 = clk::now();
    int x = 2;
    sameRc = HXL_serverAccess("a:1", 0, 0, set, &x);
    sameMs = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
    clearErrStack();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread other([&] {
    const auto t0 = clk::now();
    int x = 3;
    otherRc = HXL_serverAccess("b:1", 0, 0, set, &x);
    otherMs = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
  });
  other.join();
  std::thread churn([&] {
    while (sameMs < 0) {
      int b = -1;
      if (HXL_serverCheckout("b:1", 0, 0, &b) == 0) HXL_serverRelease(b);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  same.join();
  churn.join();
  EXPECT_EQ(otherRc, 0);
  EXPECT_LT(otherMs, 500);
  EXPECT_EQ(sameRc, NBX_ERR_TIMEOUT);
  EXPECT_GE(sameMs, 1980);
  EXPECT_LE(sameMs, 3500);

  // once checked in, a waiter goes on at once
  std::atomic<int> laterRc{1};
  std::thread later([&] {
    int x = 4;
    laterRc = HXL_serverAccess("a:1", 0, 0, set, &x);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(HXL_serverOwnerLock(idx), 0);
  server[idx]->hb_interval = 9;
  HXL_serverCheckin(idx);
  later.join();
  EXPECT_EQ(laterRc, 0);
  EXPECT_EQ(server[0]->agent_index, 4);
  EXPECT_EQ(server[0]->busy, 0u);
  // an owner that lets go on a failure path
  ASSERT_EQ(HXL_serverCheckout("b:1", 0, 0, &idx), 0);
  HXL_serverRelease(idx);
  EXPECT_EQ(server[1]->busy, 0u);
  EXPECT_EQ(HXL_serverAccess("nobody:1", 0, 0, set, &v), NBX_ERR_ILLEGAL_HOST);
}

TEST(HxlDataFiles, FirstWriteLayoutReadByAnIndependentReader) {
  CfgDir d;
  EXPECT_EQ(probe(d, "dump"), "prepare 0\ncounts 4 20 10\n");
  for (const char *f : {"hxl_server.dat", "hxl_server.bak", "hxl_entity.dat", "hxl_entity.bak"}) {
    struct stat st;
    ASSERT_EQ(::stat((d / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(probe(d, "entity 3 ABCDEFGHIJKLMNOP dm.example:5001"), "prepare 0\n");
  EXPECT_EQ(probe(d, "server 1 dm:1 - -7"), "prepare 0\n");
  EXPECT_FALSE(exists(d / "hxl_entity.tmp"));
  const std::string py = R"PY(
import struct, sys
d = sys.argv[1]
for f in ("hxl_entity.dat", "hxl_entity.bak"):
    b = open(d + "/" + f, "rb").read()
    assert len(b) == 8 + 4 * 512, len(b)
    assert b[:2] == b"\x00\x14" and b[2:8] == bytes(6)
    assert b[8:8 + 3 * 512] == bytes(3 * 512)
    s = b[8 + 3 * 512:]
    assert s[:16] == b"ABCDEFGHIJKLMNOP"
    (hn,) = struct.unpack(">H", s[16:18]); p = 18
    out = [hn]
    for j in range(4):
        (rc,) = struct.unpack(">H", s[p:p + 2]); p += 2
        h, s2 = s[p:].split(b"\n", 1); p += len(h) + 1
        a, s2 = s[p:].split(b"\n", 1); p += len(a) + 1
        ha, aa = struct.unpack(">II", s[p:p + 8]); p += 8
        out.append((rc, h.decode(), a.decode(), ha, aa))
    mode, iv = struct.unpack(">HI", s[p:p + 6]); p += 6
    assert p == 72 + len("dm.example:5001") + 7 * 6, p
    assert s[p:] == bytes(512 - p)
    print("entity", out, mode, iv)
b = open(d + "/hxl_server.dat", "rb").read()
assert len(b) == 8 + 2 * 512 and b[:2] == b"\x00\x04"
s = b[8 + 512:]
h, a, rest = s.split(b"\n", 2)
print("server", h.decode(), a.decode(), struct.unpack(">IIHiI6H", rest[:30]))
assert open(d + "/hxl_server.bak", "rb").read() == b
)PY";
  writeFile(d / "check.py", py);
  int st = 0;
  const std::string out = run("python3 " + shq(d / "check.py") + " " + shq(d.path) + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("entity [1, (1, 'dm.example:5001', '(null)', 1, 0), (0, '(null)', '(null)', 0, 0), "
                     "(0, '(null)', '(null)', 0, 0), (0, '(null)', '(null)', 0, 0)] 2 30"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("server dm:1 (null) (1, 0, 2, -7, 60, 100, 200, 300, 400, 500, 600)"), std::string::npos)
      << out;
  // a restart reads both back, field by field, "(null)" as none
  EXPECT_EQ(probe(d, "dump"),
            "prepare 0\ncounts 4 20 10\n"
            "server 1 dm:1 - 1 0 2 -7 60 100 200 300 400 500 600 acked 1\n"
            "entity 3 ABCDEFGHIJKLMNOP 1 [1 dm.example:5001 - 1 0] [0 - - 0 0] [0 - - 0 0] [0 - - 0 0] 2 30 "
            "status -1\n");
}

TEST(HxlDataFiles, GrowthIsRecordedAndReadBack) {
  CfgDir d;
  probe(d, "dump");
  // slot 20 exists only once the table has grown to 40; the file says so
  EXPECT_EQ(probe(d, "entity 20 ABCDEFGHIJKLMNOP h:1"), "prepare 0\n");
  EXPECT_EQ(readFile(d / "hxl_entity.dat").substr(0, 2), std::string("\x00\x28", 2));
  EXPECT_EQ(probe(d, "server 5 h:1 - 3"), "prepare 0\n");
  EXPECT_EQ(probe(d, "dump"),
            "prepare 0\ncounts 8 40 10\nserver 5 h:1 - 1 0 2 3 60 100 200 300 400 500 600 acked 1\n"
            "entity 20 ABCDEFGHIJKLMNOP 1 [1 h:1 - 1 0] [0 - - 0 0] [0 - - 0 0] [0 - - 0 0] 2 30 status -1\n");
  // a header of 30 grows entity to 30 before reading
  std::string img(8 + 512, '\0');
  img[1] = 30;
  for (const char *f : {"hxl_entity.dat", "hxl_entity.bak"}) writeFile(d / f, img);
  EXPECT_EQ(probe(d, "dump").substr(0, 25), "prepare 0\ncounts 8 30 10\n");
}

// Records are written while other threads change them under their locks,
// texts replaced and slots cleared as the handlers do: each write must read
// one whole state (a torn read frees texts under the encoder), and the last
// write shows the last state.
TEST(HxlDataFiles, RecordsWrittenWhileTheirWritersRun) {
  InDir in;
  ASSERT_EQ(HXL_initRegistry(), 0);
  ASSERT_EQ(HXL_prepareDataFiles(), 0);
  ASSERT_EQ(HXL_event_init(&en_hb_ptr), 0);
  const std::string g = guidN(1);
  std::atomic<bool> stop{false};
  std::thread serverWriter([&] {
    for (uint32_t n = 0; !stop; ++n) {
      ASSERT_EQ(HXL_serverLock(), 0);
      server_entry *e = server[0];
      if (n % 3 == 2) {
        HXL_clearServerEntry(e);
      } else {
        ASSERT_EQ(HXL_setServerTexts(e, n % 2 ? "a:1" : "b:2", n % 2 ? nullptr : "alt:2"), 0);
        e->host_active = n % 2;
        e->alt_active = 1 - n % 2;
        e->entity_reg_num = 1;
      }
      HXL_serverUnlock();
    }
    ASSERT_EQ(HXL_serverLock(), 0);
    ASSERT_EQ(HXL_setServerTexts(server[0], "end:9", nullptr), 0);
    server[0]->host_active = 1;
    server[0]->alt_active = 0;
    server[0]->entity_reg_num = 3;
    HXL_serverUnlock();
  });
  std::thread entityWriter([&] {
    for (uint32_t n = 0; !stop; ++n) {
      entity_entry *e = entity[0];
      pthread_mutex_lock(&e->mutex);
      if (n % 3 == 2) {
        HXL_freeEntityEntry(e);
      } else {
        std::memcpy(e->guid, g.data(), 16);
        e->host_num = 1;
        HXL_setBindingTexts(e, 0, n % 2 ? "h:1" : "h:2", nullptr);
        e->bind[0].reg_count = 1;
        e->bind[0].host_active = 1;
        e->hb_interval = n;
      }
      pthread_mutex_unlock(&e->mutex);
    }
    entity_entry *e = entity[0];
    pthread_mutex_lock(&e->mutex);
    std::memcpy(e->guid, g.data(), 16);
    e->host_num = 1;
    HXL_setBindingTexts(e, 0, "end:9", nullptr);
    e->bind[0].reg_count = 1;
    e->bind[0].host_active = 1;
    e->hb_mode = 2;
    e->hb_interval = 77;
    pthread_mutex_unlock(&e->mutex);
  });
  for (int i = 0; i < 150; ++i) {
    HXL_recordData(1, 0);
    HXL_recordData(2, 0);
  }
  stop = true;
  serverWriter.join();
  entityWriter.join();
  HXL_recordData(1, 0);
  HXL_recordData(2, 0);
  EXPECT_EQ(probe(in.d, "dump"),
            "prepare 0\ncounts 4 20 10\n"
            "server 0 end:9 - 1 0 3 0 0 0 0 0 0 0 0 acked 1\n"
            "entity 0 " + g + " 1 [1 end:9 - 1 0] [0 - - 0 0] [0 - - 0 0] [0 - - 0 0] 2 77 status -1\n");
}

// Images: the data file after a first write of host a:1 (agent 1), then b:2
// (agent 2) in the same slot.
struct Images {
  std::string emptyS, a, b, entity;
};

Images makeImages(const CfgDir &d) {
  Images im;
  probe(d, "dump");
  probe(d, "entity 0 ABCDEFGHIJKLMNOP h:1");
  im.entity = readFile(d / "hxl_entity.dat");
  probe(d, "server 0 a:1 - 1");
  im.a = readFile(d / "hxl_server.dat");
  probe(d, "server 0 b:2 alt:2 2");
  im.b = readFile(d / "hxl_server.dat");
  return im;
}

const char *kReadA = "server 0 a:1 - 1 0 2 1 60";
const char *kReadB = "server 0 b:2 alt:2 1 0 2 2 60";

void expectSettled(const CfgDir &d, const char *set) {
  const std::string dat = std::string("hxl_") + set + ".dat", bak = std::string("hxl_") + set + ".bak";
  ASSERT_TRUE(exists(d / dat) && exists(d / bak)) << set;
  EXPECT_EQ(readFile(d / dat), readFile(d / bak)) << set;
  EXPECT_FALSE(exists(d / (std::string("hxl_") + set + ".tmp"))) << set;
}

TEST(HxlDataFiles, StartUpRecoveryTable) {
  struct Row {
    const char *name;
    bool dat, bak, tmp;
    const char *reads;  // nullptr: nothing of the server
  } rows[] = {
      {"backup only, with tmp", false, true, true, kReadB},
      {"backup only", false, true, false, kReadB},
      {"data only, with tmp", true, false, true, kReadA},
      {"data only", true, false, false, kReadA},
      {"all three", true, true, true, kReadB},
      {"data and backup", true, true, false, kReadA},
  };
  for (const Row &r : rows) {
    CfgDir d;
    const Images im = makeImages(d);
    // data holds image a, backup image b, tmp a half-written b
    writeFile(d / "hxl_server.dat", im.a);
    writeFile(d / "hxl_server.bak", im.b);
    writeFile(d / "hxl_server.tmp", im.b.substr(0, 100));
    if (!r.dat) fs::remove(d / "hxl_server.dat");
    if (!r.bak) fs::remove(d / "hxl_server.bak");
    if (!r.tmp) fs::remove(d / "hxl_server.tmp");
    const std::string out = probe(d, "dump");
    EXPECT_NE(out.find(r.reads), std::string::npos) << r.name << "\n" << out;
    EXPECT_NE(out.find("entity 0 ABCDEFGHIJKLMNOP"), std::string::npos) << r.name;
    expectSettled(d, "server");
    expectSettled(d, "entity");
  }
  // entity files missing while the server files exist: all four anew
  CfgDir d;
  makeImages(d);
  fs::remove(d / "hxl_entity.dat");
  fs::remove(d / "hxl_entity.bak");
  writeFile(d / "hxl_entity.tmp", "x");
  EXPECT_EQ(probe(d, "dump"), "prepare 0\ncounts 4 20 10\n");
  for (const char *f : {"hxl_server.dat", "hxl_server.bak", "hxl_entity.dat", "hxl_entity.bak"})
    EXPECT_EQ(fs::file_size(d / f), 0u) << f;
  EXPECT_FALSE(exists(d / "hxl_entity.tmp"));
  // a data file that cannot be read as one stops the start
  CfgDir bad;
  makeImages(bad);
  fs::remove(bad / "hxl_server.dat");
  fs::create_directory(bad / "hxl_server.dat");
  int st = 0;
  const std::string out = probe(bad, "dump", &st);
  EXPECT_NE(out.find("HXL_SL_init: Can not read server data file\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HXL_SL_init: Can not read data file\n"), std::string::npos) << out;
  EXPECT_NE(WEXITSTATUS(st), 0);
}

TEST(HxlDataFiles, AWriteKilledAfterAnyStepLeavesOneCompleteImage) {
  for (int stepNo = 1; stepNo <= 10; ++stepNo) {
    CfgDir d;
    makeImages(d);
    probe(d, "server 0 a:1 - 1");  // last complete image: a
    int st = 0;
    probe(d, "server 0 b:2 alt:2 2 " + std::to_string(stepNo), &st);
    ASSERT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) || (WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGKILL)) << stepNo;
    const std::string out = probe(d, "dump");
    const bool a = out.find(kReadA) != std::string::npos, b = out.find(kReadB) != std::string::npos;
    EXPECT_TRUE(a != b) << "step " << stepNo << "\n" << out;
    // up to the fsync of the backup the data file is the image; after the
    // first rename the new one is
    if (stepNo <= 5) {
      EXPECT_TRUE(a) << stepNo;
    }
    if (stepNo >= 8) {
      EXPECT_TRUE(b) << stepNo;
    }
    expectSettled(d, "server");
  }
}

TEST(HxlDataFiles, TraceShowsSyncsAndRenamesInOrder) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_FAIL() << "strace is missing (scripts/deps.d/relay.list)";
  CfgDir d;
  probe(d, "dump");
  const std::string trace = d / "trace.txt";
  int st = 0;
  // LeakSanitizer cannot run under ptrace
  run("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -e "
      "trace=openat,fsync,rename,renameat,renameat2 -o " +
          shq(trace) + " " + shq(bin("hxl_datafile_probe")) + " " + shq(d.path) + " server 0 a:1 - 1 > /dev/null 2>&1",
      &st);
  ASSERT_EQ(st, 0);
  // From the write's open of the backup on: the calls, with fds named.
  std::map<std::string, std::string> fdName;
  std::vector<std::string> calls;
  bool inWrite = false;
  const std::regex openRe(R"re(openat\(AT_FDCWD, "([^"]+)", ([A-Z_|]+)(, 0[0-7]+)?\) = (\d+))re");
  const std::regex syncRe(R"re(fsync\((\d+)\))re");
  const std::regex renRe(R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)")re");
  std::smatch m;
  std::istringstream in(readFile(trace));
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, openRe)) {
      fdName[m[4]] = m[1];
      if (m[1] == "hxl_server.bak" && m[2].str().find("O_RDWR") != std::string::npos &&
          m[2].str().find("O_TRUNC") == std::string::npos) {
        inWrite = true;  // the last such open is the write's; the start-up's copies came before
        calls.clear();
      }
      if (inWrite && m[1] == "hxl_server.tmp") calls.push_back("create tmp");
    } else if (inWrite && std::regex_search(line, m, syncRe)) {
      calls.push_back("fsync " + fdName[m[1]]);
    } else if (inWrite && std::regex_search(line, m, renRe)) {
      calls.push_back("rename " + m[1].str() + " " + m[2].str());
    }
  }
  const std::vector<std::string> want = {"fsync hxl_server.bak", "create tmp", "fsync hxl_server.tmp",
                                         "rename hxl_server.bak hxl_server.dat",
                                         "rename hxl_server.tmp hxl_server.bak", "fsync ."};
  EXPECT_EQ(calls, want) << readFile(trace);
}

TEST(HxlServiceStart, HostFactsInTheStore) {
  CfgDir d;
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  ASSERT_EQ(HXL_recordHostFacts(), 0);
  EXPECT_EQ(cfgValue("TIME_ZONE"), "-32400");
  EXPECT_EQ(cfgValue("DAYLIGHT_SAVING"), "0");
  EXPECT_EQ(cfgValue("CodePage"), "en_US");
  struct utsname u;
  uname(&u);
  EXPECT_EQ(cfgValue("Hostname"), u.nodename);
  EXPECT_EQ(cfgValue("OS_TYPE"), u.sysname);
  EXPECT_EQ(cfgValue("OS_VER"), u.release);
  EXPECT_EQ(cfgValue("PLATFORM_ID"), u.machine);
  EXPECT_EQ(os_type, 0u);
  if (std::strstr(u.machine, "86")) {
    EXPECT_EQ(platform_id, 10001);
  }
  EXPECT_STREQ(code_page, "en_US");

  // a summer date under Europe/Berlin, and a name that does not resolve
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  hxl_sl_clock = [] { return static_cast<time_t>(1782000000); };  // 2026-06-21
  hxl_sl_resolve = [](const char *, char *, size_t) -> char * { return nullptr; };
  ASSERT_EQ(HXL_recordHostFacts(), 0);
  EXPECT_EQ(cfgValue("DAYLIGHT_SAVING"), "1");
  EXPECT_EQ(cfgValue("TIME_ZONE"), "-3600");
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(cfgValue("HostFQDN"), name);
  EXPECT_STREQ(agent_fqdn, name);
  hxl_sl_resolve = [](const char *, char *out, size_t cap) -> char * {
    std::snprintf(out, cap, "box.example.org");
    return out;
  };
  ASSERT_EQ(HXL_recordHostFacts(), 0);
  EXPECT_EQ(cfgValue("HostFQDN"), "box.example.org");
  hxl_sl_clock = nullptr;
  hxl_sl_resolve = nullptr;
  unsetenv("TZ");
  tzset();
}

TEST(HxlServiceStart, VersionTexts) {
  struct Case {
    const char *text;
    uint16_t major, minor;
  } cases[] = {{"1.25", 1, 250}, {"1.2", 1, 200}, {"2.105", 2, 105}, {"3", 3, 0},
               {"5.8", 5, 800},  {"5.10", 5, 100}, {"6.1.0-18-amd64", 6, 1}};
  for (const Case &c : cases) {
    uint16_t ma = 0, mi = 0;
    HXL_parseVersion(c.text, &ma, &mi);
    EXPECT_EQ(ma, c.major) << c.text;
    EXPECT_EQ(mi, c.minor) << c.text;
  }
}

TEST(HxlServiceStart, InProcessStartBuildsItsObjects) {
  InDir in(daemonCfg("NBXVersion=1.25\n"));
  SockFD = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(HXL_initSL(), 0);
  EXPECT_EQ(agent_majver, 1);
  EXPECT_EQ(agent_minver, 250);
  EXPECT_EQ(self_state, 1);
  EXPECT_EQ(max_en_num, 20);
  EXPECT_TRUE(exists("hxl_entity.bak"));
  // the addresses from the last found to the first
  uint32_t addrs[32];
  uint16_t n = 0;
  ASSERT_EQ(HXL_getIPList(32, addrs, &n), 0);
  ASSERT_EQ(ip_count, n);
  ASSERT_NE(ip_list, nullptr);
  uint32_t len = 0;
  NBX_getBufLen(ip_list, &len);
  ASSERT_EQ(len, 4u * n);
  void *base = nullptr;
  NBX_getBufAddr(ip_list, &base);
  for (uint16_t i = 0; i < n; ++i)
    EXPECT_EQ(std::memcmp(static_cast<char *>(base) + 4 * i, &addrs[n - 1 - i], 4), 0) << i;

  // SLqueue: matched by thread id and request time; a passed deadline drops
  auto entry = [](int32_t thread, uint32_t at, int32_t deadline) {
    auto *e = static_cast<SLReplyEntry *>(vx_mp_malloc(sizeof(SLReplyEntry)));
    std::memset(e, 0, sizeof *e);
    e->handle = static_cast<_vx_handle_in *>(vx_mp_malloc(sizeof(_vx_handle_in)));
    std::memset(e->handle, 0, sizeof *e->handle);
    e->handle->thread_id = thread;
    e->handle->request_time = at;
    e->handle->deadline = deadline;
    NBX_allocMsgbuf(&e->payload, 16);
    return e;
  };
  const int32_t now = static_cast<int32_t>(time(nullptr));
  HXL_putMsgQueue(entry(1, 100, now - 5), &SLqueue);  // overdue
  HXL_putMsgQueue(entry(2, 100, -1), &SLqueue);
  HXL_putMsgQueue(entry(2, 101, now + 60), &SLqueue);
  _vx_handle_in key{};
  key.thread_id = 2;
  key.request_time = 101;
  void *got = nullptr;
  ASSERT_EQ(HXL_getMsgQueue(&got, &key, nullptr, &SLqueue), 0);
  EXPECT_EQ(static_cast<SLReplyEntry *>(got)->handle->request_time, 101u);
  SLqueue.dispose(got);
  key.thread_id = 1;
  key.request_time = 100;
  EXPECT_NE(HXL_getMsgQueue(&got, &key, nullptr, &SLqueue), 0);  // dropped on the way
  key.thread_id = 2;
  key.request_time = 100;
  ASSERT_EQ(HXL_getMsgQueue(&got, &key, nullptr, &SLqueue), 0);  // no deadline never passes
  SLqueue.dispose(got);
  EXPECT_EQ(SLqueue.head, nullptr);
  // SockFD stays open: the address monitor started above reads the interfaces through it
}

TEST(HxlServiceStart, DaemonCreatesThenReadsItsDataFiles) {
  CfgDir d(daemonCfg("HXL_LogInfo=1\n"));
  for (int start = 0; start < 2; ++start) {
    // The second start keeps the directory (and its data files); its ports
    // are new only if another socket took one in between.
    const auto started = startRunning(d, "HXL_LogInfo=1\n");
    ASSERT_NE(started, nullptr) << start << readFile(d / "NBX.cfg");
    Daemon &hxl = *started;
    ASSERT_TRUE(waitUntil([&] { return readFile(d / "NBX.cfg").find("HXL_Process_ID=" + std::to_string(hxl.pid)) !=
                                       std::string::npos; }))
        << start;
    EXPECT_TRUE(hxl.alive());
    for (const char *f : {"hxl_server.dat", "hxl_server.bak", "hxl_entity.dat", "hxl_entity.bak"}) {
      struct stat st;
      ASSERT_EQ(::stat((d / f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  const std::string cfg = readFile(d / "NBX.cfg");
  EXPECT_NE(cfg.find("CodePage=en_US"), std::string::npos);
  EXPECT_NE(cfg.find("HostFQDN="), std::string::npos);
}

TEST(HxlServiceStart, StartRefusals) {
  CfgDir d(daemonCfg("EnableIPTransparency=yes\n"));
  const RunResult r = runDaemon(d);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("HXL_initSL: Enable IP transparency error\n"), std::string::npos) << r.out;
  CfgDir e(daemonCfg("EnableRemoteConnect=2\n"));
  const RunResult r2 = runDaemon(e);
  EXPECT_EQ(r2.status, 1);
  EXPECT_NE(r2.out.find("HXL_initSL: Enable remote connect error\n"), std::string::npos) << r2.out;
}

}  // namespace
