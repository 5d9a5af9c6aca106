// Shared by the link tests: a connection table with its info log, the TLS
// contexts made from the test certificates, and an accepting peer that
// negotiates like the daemon's accept side.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxl/hxl_conntable.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_rml.h"
#include "hxl/hxl_rscmgnt.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"
#include "relay_test_util.h"
#include "zepl_test_util.h"

namespace linktest {

// Sets the own host id (the source of the messages built).
inline void ownId(const char *id) {
  std::free(self_hostID);
  self_hostID = strdup(id);
  getPostfix();
}

inline char *mp(const std::string &s) {
  auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(s.size() + 1)));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Daemon-side TLS files: the same certificate serves as server and client
// certificate, as in a daemon.
inline void makeContexts(const std::string &cert = "server.pem", const std::string &key = "server.key") {
  static std::once_flag once;
  std::call_once(once, [&] {
    ZEPL_Lib_Initiate(1);
    ssl_cert_file = mp(zt::certs(cert));
    ssl_key_file = mp(zt::certs(key));
    ssl_key_pass = mp("");
    ssl_ca_file = mp(zt::certs("ca.pem"));
    hxl_outer_port = 1;
    initSSLContexts();
  });
}

class LinkTest : public ::testing::Test {
 protected:
  relaytest::CfgDir dir;
  char logName[64] = {};
  void SetUp() override {
    dir.set("DebugLogPath=" + dir.path + "\nInnerPort=41000\n");
    ASSERT_NE(nullptr, addCurrentDateToFilename(logName, sizeof logName, "HXL_info.log"));
    ASSERT_EQ(0, HXL_openInfoLog(logName));
    makeContexts();
    reader_count = 3;
    reader_conn_count = 4;
    hash_count = 8;
    writer_count = 2;
    max_idle_time = 300;
    close_idle_conn = close_before_send = 0;
    ASSERT_EQ(0, initConnTable());
    ASSERT_EQ(0, initReaderConnSets());
    ZEPL_Lib_Set_Connect_Timeout(5);
  }
  void TearDown() override {
    HXL_closeInfoLog();
    for (uint16_t i = 0; i < reader_count; ++i) ZEPL_CONN_FREE(readerConnSets[i].set);
    std::free(readerConnSets);
    for (uint16_t i = 0; i < conn_table_size; ++i) {
      vx_mp_free(ConnTable[i].hostID);
      vx_mp_free(ConnTable[i].recvBuf);
    }
    readerConnSets = nullptr;
    std::free(ConnTable);
    std::free(connBuckets);
    std::free(idleRings);
    ConnTable = nullptr;
    connBuckets = nullptr;
    idleRings = nullptr;
    hxl_rsc_clock = nullptr;
    clearErrStack();
  }
  std::string log() const { return relaytest::readFile(dir / logName); }
};

// Accepts connections on a free loopback port and negotiates each like the
// daemon's accept side (plain or TLS header); records the link level seen.
struct LinkServer {
  ZEPL_CONN_HANDLE *listen = nullptr;
  int port = 0;
  std::thread t;
  std::mutex m;
  std::vector<int> levels;  // link level, or the negotiation's code
  std::vector<ZEPL_CONN_HANDLE *> conns;
  std::atomic<int> accepted{0};
  bool keep;
  explicit LinkServer(bool keepConns = false) : keep(keepConns) {
    listen = zt::listener(&port);
    t = std::thread([this] {
      while (true) {
        ZEPL_REMOTE_ADDR peer{};
        ZEPL_CONN_HANDLE *c = nullptr;
        if (ZEPL_Socket_Accept(listen, &peer, &c) != 0) return;
        ++accepted;
        ZEPL_Conn_Set_Timeout(5, c);
        int type = 5;
        int rc = ZEPL_Nego_Recv(serverSSLContext, &type, c);
        int level = rc == 0 ? linkLevelOf(c, nullptr, 0) : rc;
        std::lock_guard<std::mutex> g(m);
        levels.push_back(level);
        if (keep && rc == 0)
          conns.push_back(c);
        else
          ZEPL_Close(c);
      }
    });
  }
  ~LinkServer() {
    shutdown(listen->fd, SHUT_RDWR);
    t.join();
    ZEPL_Close(listen);
    for (auto *c : conns) ZEPL_Close(c);
  }
  std::string hop() const { return "127.0.0.1:" + std::to_string(port); }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> g(m);
    return levels;
  }
};

// The entry hashed under (hop, level), looked up under its bucket's lock;
// its writer read under the entry's lock.
inline ConnEntry *findLocked(const std::string &hop, uint16_t sec, int16_t *writer = nullptr) {
  uint16_t b = 0;
  if (hashConnKey(hop.c_str(), sec, &b) != 0) return nullptr;
  ConnEntry *e = nullptr;
  uint32_t found = 0;
  pthread_mutex_lock(&connBuckets[b].mutex);
  findConnEntry(hop.c_str(), sec, &e, &found);
  pthread_mutex_unlock(&connBuckets[b].mutex);
  if (!found) return nullptr;
  if (writer) {
    pthread_mutex_lock(&e->lock);
    *writer = e->writer;
    pthread_mutex_unlock(&e->lock);
  }
  return e;
}

inline int openFds() {
  int n = 0;
  for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

}  // namespace linktest
