// Component list, event queue and the settings read from NBX.cfg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dmlite/dm_queue.h"
#include "dmlite/dm_sclist.h"
#include "dmlite/dm_settings.h"
#include "dmlite/dm_util.h"
#include "fx/dm_crypt.h"

namespace {

TEST(DmSCList, AddFindDelete) {
  CSCObjectList two(2);
  EXPECT_EQ(two.AddSCObject("a", "tokA", "No-Authen", 2), 0);
  EXPECT_EQ(two.AddSCObject("a", "tokX", "No-Authen", 2), -503);
  EXPECT_EQ(two.Count(), 1);
  EXPECT_STREQ(two.FindSCByName("a")->token, "tokA");
  EXPECT_EQ(two.AddSCObject("A", "tokB", "No-Authen", 1), 0);  // case matters
  EXPECT_EQ(two.AddSCObject("a", "tokC", "No-Authen", 2), -504);  // full before the name test
  EXPECT_EQ(two.AddSCObject("new", "tokC", "No-Authen", 2), -504);
  EXPECT_EQ(two.FindSCByTokenString("tokB")->type, 1);
  EXPECT_EQ(two.FindSCByTokenString("tok"), nullptr);
  EXPECT_EQ(two.GetSCObject(-1), nullptr);
  EXPECT_EQ(two.GetSCObject(2), nullptr);
  EXPECT_EQ(two.FindSCByName(nullptr), nullptr);

  CSCObjectList three(3);
  for (const char* n : {"first", "middle", "last"}) ASSERT_EQ(three.AddSCObject(n, n, "No-Authen", 2), 0);
  EXPECT_EQ(three.DeleteSCObject("middle", "other"), -505);
  EXPECT_EQ(three.Count(), 3);
  EXPECT_EQ(three.DeleteSCObject("absent", "No-Authen"), -521);
  EXPECT_EQ(three.DeleteSCObject("middle", "No-Authen"), 0);
  ASSERT_EQ(three.Count(), 2);
  EXPECT_STREQ(three.GetSCObject(0)->name, "first");
  EXPECT_STREQ(three.GetSCObject(1)->name, "last");
  EXPECT_EQ(three.GetSCObject(2), nullptr);
  EXPECT_EQ(three.FindSCByName("middle"), nullptr);

  CSCObjectList cut(4);
  std::string forty(40, 'n');
  ASSERT_EQ(cut.AddSCObject(forty.c_str(), std::string(600, 't').c_str(), "No-Authen", 2), 0);
  EXPECT_EQ(std::strlen(cut.GetSCObject(0)->name), 32u);
  EXPECT_EQ(std::strlen(cut.GetSCObject(0)->token), 512u);
  EXPECT_NE(cut.FindSCByName(forty.substr(0, 32).c_str()), nullptr);
  // A longer name that cuts to a stored one would make two equal names.
  EXPECT_EQ(cut.AddSCObject((forty + "x").c_str(), "t2", "No-Authen", 2), -503);
}

struct LogCapture {
  std::string path;
  explicit LogCapture(const std::string& p) : path(p) {
    std::snprintf(__szDebugLogFile, sizeof __szDebugLogFile, "%s", p.c_str());
    std::remove(p.c_str());
    enableDebugFile(1);
  }
  ~LogCapture() { enableDebugFile(0); }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

std::string tmpBase() {
  const char* t = std::getenv("TMPDIR");
  return t ? t : "/tmp";
}

TEST(DmQueue, BoundsOrderAndSizes) {
  CDM_Queue q("FAST_Q", 1, 20, sizeof(CDMEvent*));
  std::vector<CDMEvent*> made;
  for (int i = 0; i < 20; ++i) {
    CDMEvent* e = new CDMEvent(CDMEvent::kExit);
    e->logFlag = 0;
    made.push_back(e);
    ASSERT_TRUE(q.putQueueObject(&e));
  }
  CDMEvent* extra = new CDMEvent(CDMEvent::kExit);
  extra->logFlag = 0;
  EXPECT_FALSE(q.putQueueObject(&extra));
  EXPECT_EQ(extra->queueId, -1);
  EXPECT_EQ(q.size(), 20);
  delete extra;
  for (int i = 0; i < 20; ++i) {
    CDMEvent* e = nullptr;
    int before = -1, after = -1;
    ASSERT_TRUE(q.getQueueObject(&e, &before, &after));
    EXPECT_EQ(e, made[static_cast<size_t>(i)]);
    EXPECT_EQ(e->sequence, i);
    EXPECT_EQ(e->queueId, 1);
    EXPECT_EQ(before, 20 - i);
    EXPECT_EQ(after, 19 - i);
    delete e;
  }
  EXPECT_TRUE(q.isEmpty());
  // Wrapping: 25 more through the same ring keep their order.
  for (int i = 0; i < 25; ++i) {
    CDMEvent* e = new CDMEvent(CDMEvent::kExit);
    e->logFlag = 0;
    ASSERT_TRUE(q.putQueueObject(&e));
    CDMEvent* g = nullptr;
    ASSERT_TRUE(q.getQueueObject(&g, nullptr, nullptr));
    EXPECT_EQ(g, e);
    EXPECT_EQ(g->sequence, 20 + i);
    delete g;
  }
  EXPECT_EQ(q.getJobDoneNo(), 45);
}

TEST(DmQueue, GetBlocksUntilPut) {
  CDM_Queue q("FAST_Q", 1, 5, sizeof(CDMEvent*));
  std::atomic<CDMEvent*> got{nullptr};
  std::thread t([&] {
    CDMEvent* e = nullptr;
    if (q.getQueueObject(&e, nullptr, nullptr)) got = e;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(got.load(), nullptr);
  CDMEvent* e = new CDMEvent(CDMEvent::kExit);
  e->logFlag = 0;
  ASSERT_TRUE(q.putQueueObject(&e));
  t.join();
  EXPECT_EQ(got.load(), e);
  delete e;
}

TEST(DmQueue, EventTimingLines) {
  LogCapture log(tmpBase() + "/dmq_" + std::to_string(getpid()) + ".log");
  CDM_Queue q("FAST_Q", 1, 20, sizeof(CDMEvent*));
  for (int i = 0; i < 3; ++i) {
    CDMEvent* e = new CDMEvent(CDMEvent::kExit);
    ASSERT_TRUE(q.putQueueObject(&e));
  }
  for (int i = 0; i < 3; ++i) {
    CDMEvent* e = nullptr;
    ASSERT_TRUE(q.getQueueObject(&e, nullptr, nullptr));
    dm_ftime(&e->startTime);
    delete e;
  }
  freeDMEvent(new CDMEvent(CDMEvent::kMessage));
  freeDMEvent(new CDMEvent(5));
  std::string t = log.text();
  EXPECT_NE(t.find("[Info], --<Q1.2> Exit: process_Time=[   0.000],[   0.000],(dm_queue.cpp-"), std::string::npos)
      << t;
  EXPECT_NE(t.find(" --<Q0.0> Message [0]: process_Time=[   0.000]"), std::string::npos) << t;
  EXPECT_NE(t.find(" --<Error:Q0.0> Unknown_Event (5): process_Time="), std::string::npos) << t;
  std::remove(log.path.c_str());
}

// ---- settings ----

class Settings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[4096];
    std::snprintf(tmpl, sizeof tmpl, "%s/dmcfgXXXXXX", tmpBase().c_str());
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("NBX_CFG_PATH", dir_.c_str(), 1);
    setenv("NBX_CFG_HINT_FILE", (dir_ + "/no-hint").c_str(), 1);
    ASSERT_EQ(dm_createCryptKeyFile((dir_ + "/crypt.key").c_str()), 0);
    ASSERT_EQ(dm_loadCryptKey((dir_ + "/crypt.key").c_str()), 0);
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void reset() {
    __bDebugMsg = __bDebugLog = 0;
    __szDMDir[0] = __szDebugLogDir[0] = __szDebugLogFile[0] = '\0';
    __u2HXL_Inner_Port = 10198;
    __bCGI_Query_Authen_Off = __bSC_Attach_Authen_Off = 0;
    __szQuery_Attach_Authen_ID[0] = __szQuery_Attach_Authen_PWD[0] = '\0';
    __u2MaxSL = 5;
    __i4Max_SC_No = 256;
    __i4Fast_Queue_Thread_No = 1;
    __i4Fast_Queue_Size = 20;
  }
  void writeCfg(const std::string& body) {
    reset();
    std::ofstream(dir_ + "/NBX.cfg") << body;
  }
  std::map<std::string, std::string> readCfg() {
    std::map<std::string, std::string> m;
    std::ifstream in(dir_ + "/NBX.cfg");
    for (std::string l; std::getline(in, l);) {
      size_t eq = l.find('=');
      if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return m;
  }
  std::string base() { return "NBXInfo=" + dir_ + "/dm;PL;x\nDebugLogPath=" + dir_ + "/logs/\n"; }
  static std::string dir_;
};
std::string Settings::dir_;

TEST_F(Settings, QueueAndCountLimits) {
  struct {
    const char* lines;
    int queue, threads, maxSc;
  } rows[] = {
      {"CFG_DM_FAST_QUEUE_SIZE=50\n", 100, 1, 256},
      {"CFG_DM_FAST_QUEUE_SIZE=20000\n", 10000, 1, 256},
      {"CFG_DM_FAST_QUEUE_SIZE=0\n", 20, 1, 256},
      {"CFG_DM_FAST_QUEUE_SIZE=x\n", 20, 1, 256},
      {"CFG_DM_FAST_QUEUE_SIZE=4321\n", 4321, 1, 256},
      {"CFG_DM_FAST_QUEUE_THREAD_NO=500\n", 20, 200, 256},
      {"CFG_DM_FAST_QUEUE_THREAD_NO=4\n", 20, 4, 256},
      {"CFG_DM_MAX_SC_NO=0\n", 20, 1, 256},
      {"CFG_DM_MAX_SC_NO=3\n", 20, 1, 3},
  };
  for (const auto& r : rows) {
    writeCfg(base() + r.lines);
    EXPECT_TRUE(read_NBX_Config_File()) << r.lines;
    EXPECT_EQ(__i4Fast_Queue_Size, r.queue) << r.lines;
    EXPECT_EQ(__i4Fast_Queue_Thread_No, r.threads) << r.lines;
    EXPECT_EQ(__i4Max_SC_No, r.maxSc) << r.lines;
    auto m = readCfg();
    EXPECT_EQ(m["CFG_DM_FAST_QUEUE_SIZE"], std::to_string(r.queue)) << r.lines;
    EXPECT_EQ(m["CFG_DM_FAST_QUEUE_THREAD_NO"], std::to_string(r.threads)) << r.lines;
    EXPECT_EQ(m["CFG_DM_MAX_SC_NO"], std::to_string(r.maxSc)) << r.lines;
  }
}

TEST_F(Settings, FlagsPathsAndPort) {
  writeCfg(base() + "CFG_DM_DEBUG_MSG_ON=2\nCFG_DM_DEBUG_LOG_ON=1\nInnerPort=4567\nMaxSecurity=1\n"
                    "CFG_DM_SC_ATTACH_AUTHEN_OFF=1\nCFG_DM_CGI_QUERY_AUTHEN_OFF=yes\n");
  __bDebugMsg = 1;
  EXPECT_TRUE(read_NBX_Config_File());
  EXPECT_EQ(__bDebugMsg, 0);
  EXPECT_EQ(__bDebugLog, 1);
  EXPECT_EQ(readCfg()["CFG_DM_DEBUG_MSG_ON"], "0");
  EXPECT_EQ(std::string(__szDMDir), dir_ + "/dm/");
  EXPECT_EQ(std::string(__szDebugLogDir), dir_ + "/logs/");
  EXPECT_EQ(std::string(__szDebugLogFile), dir_ + "/logs/dm_main.log");
  struct stat st;
  EXPECT_EQ(stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(__u2HXL_Inner_Port, 4567);
  EXPECT_EQ(__u2MaxSL, 1);
  EXPECT_EQ(__bSC_Attach_Authen_Off, 1);
  EXPECT_EQ(__bCGI_Query_Authen_Off, 0);
  enableDebugFile(0);

  // Without DebugLogPath the log goes under the DM directory.
  writeCfg("NBXInfo=" + dir_ + "/dm2;PL;x\n");
  EXPECT_TRUE(read_NBX_Config_File());
  EXPECT_EQ(std::string(__szDebugLogFile), dir_ + "/dm2/dm_log/dm_main.log");

  // Without NBXInfo nothing after it is read: default port, empty credentials.
  writeCfg("InnerPort=4567\nCFG_DM_LOCAL_AUTHEN_ID=someone\nCFG_DM_LOCAL_AUTHEN_PWD=abc\n");
  EXPECT_FALSE(read_NBX_Config_File());
  EXPECT_EQ(__u2HXL_Inner_Port, 10198);
  EXPECT_STREQ(__szQuery_Attach_Authen_ID, "");
  EXPECT_STREQ(__szQuery_Attach_Authen_PWD, "");
}

TEST_F(Settings, LocalCredentials) {
  // A plain-text password counts as empty: a new one is made and only its
  // enciphered form is stored; nothing of it reaches the debug log.
  writeCfg(base() + "CFG_DM_DEBUG_LOG_ON=1\nCFG_DM_LOCAL_AUTHEN_ID=\nCFG_DM_LOCAL_AUTHEN_PWD=plainsecret\n");
  std::remove((dir_ + "/logs/dm_main.log").c_str());
  EXPECT_TRUE(read_NBX_Config_File());
  std::string pwd = __szQuery_Attach_Authen_PWD;
  ASSERT_EQ(pwd.size(), 32u);
  for (char c : pwd) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << pwd;
  auto m = readCfg();
  std::string stored = m["CFG_DM_LOCAL_AUTHEN_PWD"];
  EXPECT_EQ(stored.rfind("!CRYPT!", 0), 0u) << stored;
  EXPECT_EQ(stored.find(pwd), std::string::npos);
  EXPECT_EQ(std::string(__szQuery_Attach_Authen_ID).rfind("LOCAL_USER_", 0), 0u);
  EXPECT_EQ(m["CFG_DM_LOCAL_AUTHEN_ID"], __szQuery_Attach_Authen_ID);
  std::string id = __szQuery_Attach_Authen_ID;
  DM_DEBUG(0, "a line after the read");
  std::ifstream in(dir_ + "/logs/dm_main.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("a line after the read"), std::string::npos);
  EXPECT_EQ(log.str().find(pwd), std::string::npos);
  enableDebugFile(0);

  // The stored enciphered password is read back as the same password.
  std::string cfg = base() + "CFG_DM_LOCAL_AUTHEN_ID=" + id + "\nCFG_DM_LOCAL_AUTHEN_PWD=" + stored + "\n";
  writeCfg(cfg);
  EXPECT_TRUE(read_NBX_Config_File());
  EXPECT_EQ(std::string(__szQuery_Attach_Authen_PWD), pwd);
  EXPECT_EQ(std::string(__szQuery_Attach_Authen_ID), id);
  EXPECT_EQ(readCfg()["CFG_DM_LOCAL_AUTHEN_PWD"], stored);
}

}  // namespace

#include <sys/ipc.h>
#include <sys/shm.h>

#include "dmlite/dm_pl_shm.h"

namespace {

bool segmentExists(int key) { return shmget(static_cast<key_t>(key), 8, 0644) >= 0; }

TEST(DmPlShm, CreatorAndPlugInSides) {
  // A key of our own: the process id is the server's, so use a distinct one.
  const int key = 0x3d000000 + (getpid() & 0xffffff);
  {
    DM_PL_shm absent(key, false);
    EXPECT_FALSE(absent.attached());
    EXPECT_EQ(std::string(absent.errorText()).rfind("shmget() failed: ", 0), 0u) << absent.errorText();
    EXPECT_EQ(absent.getCommand(), -1000);
  }
  {
    DM_PL_shm server(key, true);
    ASSERT_TRUE(server.attached()) << server.errorText();
    EXPECT_EQ(server.getCommand(), 0);
    EXPECT_EQ(server.getStatus(), 0);
    server.setStatus(NBXPL_SERVICE_ALIVE);
    {
      DM_PL_shm second(key, true);
      EXPECT_FALSE(second.attached());
      EXPECT_EQ(std::string(second.errorText()).rfind("shmget() failed: ", 0), 0u);
    }
    EXPECT_TRUE(segmentExists(key));  // the failed second creator removed nothing
    {
      DM_PL_shm plugin(key, false);
      ASSERT_TRUE(plugin.attached());
      EXPECT_EQ(plugin.getStatus(), NBXPL_SERVICE_ALIVE);
      plugin.setCommand(1);
      plugin.setStatus(NBXPL_SERVICE_PROBE);
    }
    EXPECT_TRUE(segmentExists(key));  // a non-creator keeps the segment
    EXPECT_EQ(server.getCommand(), 1);
    EXPECT_EQ(server.getStatus(), NBXPL_SERVICE_PROBE);
  }
  EXPECT_FALSE(segmentExists(key));  // the creator removes it
  {
    DM_PL_shm server(key, true);
    ASSERT_TRUE(server.attached());
    DM_PL_shm plugin(key, false);
    plugin.forceClean();
    EXPECT_FALSE(plugin.attached());
    EXPECT_FALSE(segmentExists(key));
  }
}

}  // namespace
