// hxlprobe: drives the daemon's transport code from scripts.
//   hxlprobe build OWNID DEST LEN [SECURITY [TRANSPORT]]
//   hxlprobe check            < message
//   hxlprobe forward OWNID    < message
//   hxlprobe split LEN
//   hxlprobe seal SECURITY DEST   < message   (keys from NBX.cfg)
//   hxlprobe open SECURITY        < envelope
//   hxlprobe hop OWNID DEST [OUTBOUND|- [ARTICULATION]]
//   hxlprobe send SECURITY HOP DEST LEN [COUNT]   (own id, TLS files, proxies: NBX.cfg)
//   hxlprobe recv PORT                            (one link; TLS files: NBX.cfg)
//   hxlprobe sslkey KEYFILE [PASS]                (the SSLPrivateKey value for NBX.cfg)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_rml.h"
#include "hxl/hxl_routing.h"
#include "hxl/hxl_rscmgnt.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

std::string readStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void writeAll(const void *p, size_t n) {
  const auto *b = static_cast<const char *>(p);
  while (n) {
    const ssize_t w = write(1, b, n);
    if (w <= 0) std::exit(2);
    b += w;
    n -= static_cast<size_t>(w);
  }
}

void setOwnId(const char *id) {
  self_hostID = strdup(id);
  getPostfix();
}

int usage() {
  std::fprintf(stderr, "usage: hxlprobe build|check|forward ...\n");
  return 2;
}

int build(int argc, char **argv) {
  if (argc < 5) return usage();
  setOwnId(argv[2]);
  const auto len = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const auto sec = static_cast<uint16_t>(argc > 5 ? std::atoi(argv[5]) : 0);
  const auto tr = static_cast<uint16_t>(argc > 6 ? std::atoi(argv[6]) : 1);
  MsgbufDesc *d = nullptr;
  int rc = buildRMLHeader(len, tr, sec, argv[3], &d);
  if (rc != 0) {
    std::printf("%d\n", rc);
    return 1;
  }
  std::string payload(len, 'x');
  rc = NBX_putBufStringL(payload.data(), len, d);
  if (rc != 0) {
    std::printf("%d\n", rc);
    return 1;
  }
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  writeAll(a, l);
  vx_mp_free(a);
  return 0;
}

int check() {
  const std::string m = readStdin();
  RMLHeader h{};
  uint32_t off = 0;
  const int rc = checkRMLMessage(m.data(), static_cast<uint32_t>(m.size()), &h, &off);
  if (rc != 0) {
    std::printf("%d\n", rc);
    return 1;
  }
  std::printf("0 %u %u %u %u %u %u %s %s\n", h.total, h.headerLen, h.payloadLen, h.ttl, h.transport,
              h.security, h.dest, h.source);
  freeRMLHeaderTexts(&h);
  return 0;
}

int forward(int argc, char **argv) {
  if (argc < 3) return usage();
  setOwnId(argv[2]);
  const std::string m = readStdin();
  if (m.empty()) {
    std::printf("%d\n", NBX_ERR_ILLEGAL_PARAM);
    return 1;
  }
  void *buf = vx_mp_malloc(static_cast<uint32_t>(m.size()));
  std::memcpy(buf, m.data(), m.size());
  auto len = static_cast<uint32_t>(m.size());
  const int rc = replaceRMLHeader(&buf, &len);
  if (rc != 0) {
    vx_mp_free(buf);
    std::printf("%d\n", rc);
    return 1;
  }
  writeAll(buf, len);
  vx_mp_free(buf);
  return 0;
}

// Split, wrap, default settings; queues ready but no threads, so the result stays to be looked at.
int split(int argc, char **argv) {
  if (argc < 3) return usage();
  const auto len = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  HXL_initPriQueue();
  HXL_initMsgQueue(&notify_queue);
  HXL_timed_pv_init(&notify_queue_pv, FL_QUEUE_CAPACITY, 0);
  self_hostID = strdup("probe");
  std::string bytes(len, 'x');
  MsgbufDesc *d = nullptr;
  if (NBX_attachMsgbufDesc(&d, bytes.data(), len) != 0) return 1;
  const int rc = HXL_disassemble("hop", "dest", 0, 1, 1, 1, 0, 1, 0, 0xFFFFFFFFu, d);
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  if (rc != 0) {
    std::printf("%d\n", rc);
    return 1;
  }
  if (sendWindows) {
    std::printf("WINDOW");
    for (uint32_t i = 0; i < sendWindows->count; ++i) std::printf(" %u", sendWindows->slots[i].length);
    std::printf("\n");
    return 0;
  }
  QNode *n = nullptr;
  if (HXL_dequeue(&n) != 0 || !n || n->len < FL_SEG_HEADER_LEN) return 1;
  static const int widths[] = {2, 2, 2, 4, 4, 4, 2, 2};
  std::printf("SINGLE");
  const unsigned char *p = n->buf;
  for (int w : widths) {
    std::printf(" ");
    for (int i = 0; i < w; ++i) std::printf("%02X", *p++);
  }
  std::printf("\n");
  HXL_freeQNode(n);
  return 0;
}

// The link side of a daemon: own id, TLS contexts and proxies from NBX.cfg,
// a table of one reader.
void linkSetup() {
  char buf[1025];
  unsigned short len = sizeof buf;
  if (NBX_getCfgData("HostID", buf, &len) == 0 && len > 0) {
    buf[len < sizeof buf ? len : sizeof buf - 1] = 0;
    setOwnId(buf);
  } else {
    setOwnId("127.0.0.1:1");
  }
  len = sizeof buf;
  hxl_outer_port = 1;
  if (NBX_getCfgData("OuterPort", buf, &len) == 0 && len > 0) {
    buf[len < sizeof buf ? len : sizeof buf - 1] = 0;
    if (std::atoi(buf) > 0) hxl_outer_port = static_cast<uint16_t>(std::atoi(buf));
  }
  ZEPL_Lib_Initiate(1);
  ZEPL_Lib_Set_Connect_Timeout(20);
  readConfigFile();
  initSSLContexts();
  reader_count = 1;
  reader_conn_count = 1;
  if (initConnTable() != 0 || initReaderConnSets() != 0) std::exit(2);
}

int send(int argc, char **argv) {
  if (argc < 6) return usage();
  linkSetup();
  const auto sec = static_cast<uint16_t>(std::atoi(argv[2]));
  const char *hop = argv[3];
  const auto len = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
  const long count = argc > 6 ? std::atol(argv[6]) : 1;
  MsgbufDesc *d = nullptr;
  int rc = buildRMLHeader(len, 1, sec, argv[4], &d);
  std::string payload(len, 'x');
  if (rc == 0) rc = NBX_putBufStringL(payload.data(), len, d);
  if (rc != 0) {
    std::printf("%d\n", rc);
    return 1;
  }
  void *msg = nullptr;
  uint32_t mlen = 0;
  NBX_detachMsgbufDesc(d, &msg, &mlen);
  ConnEntry *e = &ConnTable[0];
  e->writer = 0;
  e->security = sec % 3;
  e->hostID = strdup(hop);
  rc = connectPeer(sec, hop, &e->conn);
  for (long i = 0; rc == 0 && i < count; ++i) rc = sendOnConn(msg, mlen, e->conn, e, hop);
  std::printf("%d\n", rc);
  if (e->conn) ZEPL_Close(e->conn);
  vx_mp_free(msg);
  return rc == 0 ? 0 : 1;
}

int recv(int argc, char **argv) {
  if (argc < 3) return usage();
  linkSetup();
  ZEPL_CONN_HANDLE *l = nullptr;
  if (const int rc = ZEPL_Socket_Initiate(1, std::atoi(argv[2]), &l); rc != 0) {
    std::printf("listen failed (%d)\n", rc);  // -1004: the port was bound by another socket
    return 1;
  }
  std::printf("LISTENING\n");
  std::fflush(stdout);
  ZEPL_REMOTE_ADDR peer{};
  ZEPL_CONN_HANDLE *c = nullptr;
  if (ZEPL_Socket_Accept(l, &peer, &c) != 0) return 1;
  ZEPL_Conn_Set_Timeout(5, c);
  int type = 5;
  int rc = ZEPL_Nego_Recv(serverSSLContext, &type, c);
  if (rc == 0) rc = ZEPL_Conn_Set_Timeout(0, c);
  ConnEntry *e = &ConnTable[0];
  if (rc == 0) {
    takeIdleEntry(0, &e);
    e->inRing = 0;
    rc = HXL_ZEPL_Recv_Hdr(c, e);
  }
  if (rc != 0) {
    std::printf("%d\n", rc);
    ZEPL_Close(c);
    return 1;
  }
  std::printf("%d %s\n", e->security, e->bucket != HXL_NO_BUCKET ? "proved" : "unproved");
  std::fflush(stdout);
  e->reader = 0;
  while (true) {
    if (e->recvBuf && e->recvLeft == 0) {
      RMLHeader h{};
      uint32_t off = 0;
      rc = checkRMLMessage(e->recvBuf, e->recvLen, &h, &off);
      if (rc != 0)
        std::printf("%d\n", rc);
      else
        std::printf("0 %u %u %u %u %u %u %s %s\n", h.total, h.headerLen, h.payloadLen, h.ttl, h.transport,
                    h.security, h.dest, h.source);
      std::fflush(stdout);
      freeRMLHeaderTexts(&h);
      vx_mp_free(e->recvBuf);
      e->recvBuf = nullptr;
      e->recvLen = 0;
    }
    if (!e->conn) break;
    ZEPL_CONN_HANDLE *cur = e->conn;
    rc = recvOnConn(cur, e, 0);
    if (rc != 0) {
      // The peer's close ends the run; other failures are shown.
      if (rc != -103) std::printf("%d\n", rc);
      break;
    }
  }
  return 0;
}

// The daemon's own start of its end-to-end layer and configuration.
bool startE2E() {
  if (HXL_initE2E() != 0 || HXL_initGlobal() != 0) {
    printErrStack();
    return false;
  }
  return true;
}

int sealOrOpen(int argc, char **argv, bool seal) {
  if (argc < (seal ? 4 : 3) || !startE2E()) return usage();
  const auto sec = static_cast<uint16_t>(std::atoi(argv[2]));
  std::string in = readStdin();
  MsgbufDesc *d = nullptr, *out = nullptr;
  if (NBX_attachMsgbufDesc(&d, in.data(), static_cast<uint32_t>(in.size())) != 0) return 2;
  const int rc = seal ? encryptMsg(argv[3], sec, d, &out) : decryptMsg(d, sec, &out);
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  if (rc != 0) {
    std::printf("%d\n", rc);
    return 1;
  }
  NBX_detachMsgbufDesc(out, &a, &l);
  writeAll(a, l);
  vx_mp_free(a);
  return 0;
}

int hop(int argc, char **argv) {
  if (argc < 4) return usage();
  self_hostID = strdup(argv[2]);
  hxl_articulation_point = argc > 5 ? strdup(argv[5]) : nullptr;
  if (HXL_initRouting() != 0) return 2;
  int local = 0;
  char *next = nullptr;
  const int rc = getNextHop(argv[2], argv[3], argc > 4 && std::strcmp(argv[4], "-") != 0 ? argv[4] : nullptr, HXL_getNeighborhood(), &local, &next);
  if (rc != 0) {
    std::printf("%d\n", rc);
    return 1;
  }
  std::printf("%s\n", local ? "local" : next ? next : "none");
  if (next) vx_mp_free(next);
  return 0;
}

int sslkey(int argc, char **argv) {
  if (argc < 3) return usage();
  char kv[4096];
  if (MR_composeSSLPrivateKey(argv[2], argc > 3 ? argv[3] : "", kv, sizeof kv) != 0) return 1;
  std::printf("%s\n", kv);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "build") return build(argc, argv);
  if (cmd == "check") return check();
  if (cmd == "forward") return forward(argc, argv);
  if (cmd == "split") return split(argc, argv);
  if (cmd == "seal") return sealOrOpen(argc, argv, true);
  if (cmd == "open") return sealOrOpen(argc, argv, false);
  if (cmd == "hop") return hop(argc, argv);
  if (cmd == "send") return send(argc, argv);
  if (cmd == "recv") return recv(argc, argv);
  if (cmd == "sslkey") return sslkey(argc, argv);
  return usage();
}
