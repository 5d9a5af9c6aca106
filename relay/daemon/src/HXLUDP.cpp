// Single-datagram messages: the shared send socket, the relayed-datagram
// table with its monitor, and the datagram reader on OuterPort.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxl/hxl_global.h"
#include "hxl/hxl_parser.h"
#include "hxl/hxl_rml.h"
#include "hxl/hxl_routing.h"
#include "hxl/hxl_rscmgnt.h"
#include "hxl_rsc_util.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"


ZEPL_CONN_HANDLE *udpSendConn = nullptr;

namespace {

pthread_mutex_t udpSendLock = PTHREAD_MUTEX_INITIALIZER;

struct UDPSlot {
  char *proxyPart;
  ZEPL_CONN_HANDLE *handle;
};
UDPSlot *udpTable = nullptr;
pthread_mutex_t udpTableLock = PTHREAD_MUTEX_INITIALIZER;
uint16_t udpSlotCounter = 0;
ZEPL_PROXYCONN_HANDLE_SET *udpProxySet = nullptr;

void closeSlot(uint16_t i) {
  UDPSlot &s = udpTable[i];
  if (s.handle) {
    if (udpProxySet) ZEPL_PROXYCONN_CLR(s.handle, udpProxySet);
    pthread_mutex_lock(&udpSendLock);
    ZEPL_Close(s.handle);
    pthread_mutex_unlock(&udpSendLock);
    s.handle = nullptr;
    RINFO("UNUSUAL: Close connection of udp entry %d (%d)", i, 1);
  }
  vx_mp_free(s.proxyPart);
  s.proxyPart = nullptr;
}

// The relayed handle of a proxy part, found or associated anew; caller
// holds the table lock.
int relayedHandle(const char *proxyPart, ZEPL_CONN_HANDLE **out) {
  *out = nullptr;
  const uint16_t size = udp_table_size ? udp_table_size : 16;
  for (uint16_t i = 0; i < size; ++i)
    if (udpTable[i].proxyPart && udpTable[i].handle && std::strcmp(udpTable[i].proxyPart, proxyPart) == 0) {
      *out = udpTable[i].handle;
      return 0;
    }
  const uint16_t slot = static_cast<uint16_t>(udpSlotCounter % size);
  udpSlotCounter = static_cast<uint16_t>(udpSlotCounter + 1);
  closeSlot(slot);
  char *list = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(std::strlen(proxyPart) + 1)));
  if (!list) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  std::strcpy(list, proxyPart);
  char *cur = list;
  int rc = NBX_ERR_SOCKET_CONNECT_FAILED;
  while (cur) {
    char *alt = nullptr, *next = nullptr;
    if (HXL_parseAltHost(cur, &alt, &next) != 0) break;
    cur = next;
    ZEPL_PROXY_INFO *p = nullptr;
    if (transformProxyInfo(alt, &p) == 0) {
      ZEPL_CONN_HANDLE *h = nullptr;
      if (ZEPL_Socket_Initiate(2, 0, &h) == 0) {
        if (ZEPL_UDP_Connect_Proxy(p, h) == 0) {
          if (udpProxySet) ZEPL_PROXYCONN_SET(h, udpProxySet);
          udpTable[slot].handle = h;
          udpTable[slot].proxyPart = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(std::strlen(proxyPart) + 1)));
          if (udpTable[slot].proxyPart) std::strcpy(udpTable[slot].proxyPart, proxyPart);
          *out = h;
          rc = 0;
        } else {
          ZEPL_Close(h);
        }
      }
      freeProxyInfo(p);
    }
    vx_mp_free(alt);
    if (rc == 0) break;
  }
  vx_mp_free(list);
  if (rc != 0) return FAIL(rc);
  return 0;
}

}  // namespace

extern "C" {

int initUDP(void) {
  if (!udp_table_size) udp_table_size = 16;
  udpTable = static_cast<UDPSlot *>(std::calloc(udp_table_size, sizeof(UDPSlot)));
  if (!udpTable) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  if (ZEPL_PROXYCONN_INIT(&udpProxySet) != 0) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  ZEPL_PROXYCONN_ZERO(udpProxySet);
  if (ZEPL_Socket_Initiate(2, 0, &udpSendConn) != 0) {
    udpSendConn = nullptr;
    return FAIL(NBX_ERR_SOCKET_INIT_FAILED);
  }
  return 0;
}

int sendUDP(int16_t writer, void **buf, uint32_t len, char **nextHop, QNode *node, uint16_t security) {
  (void)security;
  if (!buf || !*buf || !nextHop || !*nextHop || !node) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (!udpSendConn) return FAIL(NBX_ERR_UDP_SEND_FAILED);
  if (len > HXL_MAX_UDP_LEN) return FAIL(NBX_ERR_UDP_SEND_FAILED);
  char *proxyPart = nullptr, *addrPart = nullptr;
  int rc = HXL_parseCompoundHost(*nextHop, &proxyPart, &addrPart);
  if (rc != 0) return PASS(rc);
  ZEPL_CONN_HANDLE *via = udpSendConn;
  bool tableLocked = false;
  if (proxyPart) {
    pthread_mutex_lock(&udpTableLock);
    tableLocked = true;
    rc = udpTable ? relayedHandle(proxyPart, &via) : FAIL(NBX_ERR_SOCKET_CONNECT_FAILED);
  }
  bool sent = false;
  char *rest = addrPart;
  while (rc == 0 && !sent && rest) {
    char *alt = nullptr, *next = nullptr;
    rc = HXL_parseAltHost(rest, &alt, &next);
    if (rc != 0) {
      PASS(rc);
      break;
    }
    rest = next;
    ZEPL_REMOTE_ADDR *a = nullptr;
    rc = alt && *alt ? transformReceiverInfo(alt, &a) : NBX_ERROR;
    vx_mp_free(alt);
    if (rc != 0 || !a) {
      if (rc == 0) rc = NBX_ERROR;
      PASS(rc);
      break;
    }
    pthread_mutex_lock(&udpSendLock);
    const int n = ZEPL_UDP_Sendto(via, a, nullptr, *buf, static_cast<int>(len));
    pthread_mutex_unlock(&udpSendLock);
    freeReceiverInfo(a);
    if (n == static_cast<int>(len)) {
      sent = true;
      break;
    }
    FAIL(NBX_ERR_UDP_SEND_FAILED);
    if (!rest) rc = NBX_ERR_UDP_SEND_FAILED;
  }
  if (tableLocked) pthread_mutex_unlock(&udpTableLock);
  vx_mp_free(proxyPart);
  vx_mp_free(addrPart);
  if (!sent) return rc != 0 ? rc : FAIL(NBX_ERR_UDP_SEND_FAILED);
  char masked[600];
  HXL_maskHostID(*nextHop, masked, sizeof masked);
  RINFO("[Writer(%d)] NORMAL: Send a UDP message to %s", writer, masked);
  vx_mp_free(*buf);
  *buf = nullptr;
  vx_mp_free(*nextHop);
  *nextHop = nullptr;
  return 0;
}

void *HXL_UDPProxyMonitor_thr(void *arg) {
  (void)arg;
  ZEPL_PROXYCONN_HANDLE_SET *ready = nullptr;
  if (ZEPL_PROXYCONN_INIT(&ready) != 0) return nullptr;
  const uint16_t size = udp_table_size ? udp_table_size : 16;
  for (;;) {
    if (pthread_mutex_lock(&udpTableLock) != 0) break;
    ZEPL_PROXYCONN_COPY(ready, udpProxySet);
    const bool any = ready->max_fd >= 0;
    pthread_mutex_unlock(&udpTableLock);
    if (!any) {
      sleep(2);
      continue;
    }
    int t = 2;
    const int rc = ZEPL_UDPProxy_Monitor(ready, &t);
    if (rc == -1031 || rc == 0) continue;
    if (rc < 0) {
      sleep(1);
      continue;
    }
    if (pthread_mutex_lock(&udpTableLock) != 0) break;
    for (uint16_t i = 0; i < size; ++i) {
      UDPSlot &s = udpTable[i];
      if (s.handle && ZEPL_PROXYCONN_ISSET(s.handle, ready)) {
        RINFO("UNUSUAL: TCP connection to %s closed", s.proxyPart ? s.proxyPart : "?");
        closeSlot(i);
        udpSlotCounter = i;
      }
    }
    pthread_mutex_unlock(&udpTableLock);
  }
  ZEPL_PROXYCONN_FREE(ready);
  return nullptr;
}

int HXL_UDPReaderRound(ZEPL_CONN_HANDLE *h, int16_t thread) {
  ZEPL_REMOTE_ADDR sender{};
  unsigned char look[4];
  int rc = 0;
  int n = ZEPL_UDP_Recvfrom_PEEK(h, &sender, look, 4);
  unsigned char *buf = nullptr;
  uint32_t total = 0;
  if (n != 4) {
    rc = FAIL(NBX_ERR_UDP_RECVPEEK_FAILED);
  } else {
    total = (uint32_t(look[0]) << 24) | (uint32_t(look[1]) << 16) | (uint32_t(look[2]) << 8) | look[3];
    // No datagram is longer than this; the bound comes before the allocation.
    if (total > HXL_MAX_UDP_LEN || total < RML_FIXED_LEN) rc = FAIL(NBX_ERR_RSC_HDRFMT_ERROR);
  }
  if (rc == 0) {
    buf = static_cast<unsigned char *>(vx_mp_malloc(total));
    if (!buf) rc = FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  }
  if (rc != 0) {
    // Take the datagram off so that it is not met again.
    unsigned char sink[8];
    std::memset(&sender, 0, sizeof sender);
    ZEPL_UDP_Recvfrom(h, &sender, sink, sizeof sink);
    printErrStack();
    clearErrStack();
    return rc;
  }
  std::memset(&sender, 0, sizeof sender);
  n = ZEPL_UDP_Recvfrom(h, &sender, buf, static_cast<int>(total));
  RMLHeader hdr{};
  uint32_t off = 0;
  if (n != static_cast<int>(total)) {
    rc = FAIL(NBX_ERR_UDP_RECV_FAILED);
  } else {
    RINFO("NORMAL: Recv a UDP message from %s:%d", sender.host, static_cast<int>(sender.port));
    rc = checkRMLMessage(buf, total, &hdr, &off);
    if (rc != 0) PASS(rc);
  }
  if (rc == 0 && hdr.security % 3 != 0) {
    // A datagram is no protected link.
    HXL_LOGWARN("RML reader: security level mismatch");
    rc = FAIL(NBX_ERROR);
  }
  MsgbufDesc *d = nullptr;
  if (rc == 0) {
    rc = NBX_attachMsgbufDesc(&d, buf, total);
    if (rc == 0) {
      buf = nullptr;
      d->cursor = d->base + off;
    } else {
      PASS(rc);
    }
  }
  if (rc == 0) {
    RINFO("[UDPReader(%d)] Call HXL_route", thread);
    RINFO("[UpOut RscMgntLayer] [UDPReader(%d)]", thread);
    rc = HXL_route(hdr.dest, hdr.security, 0, 0, 0, 1, hdr.transport, 0, -1, d);
    d = nullptr;  // routing's from the call on
    RINFO("NORMAL: HXL_route returned: %d", rc);
    if (rc != 0) PASS(rc);
  }
  if (rc != 0) {
    printErrStack();
    clearErrStack();
  }
  if (d) NBX_freeMsgbuf(d);
  vx_mp_free(buf);
  freeRMLHeaderTexts(&hdr);
  return rc;
}

void *HXL_UDPReader_thr(void *arg) {
  const auto num = static_cast<int16_t>(reinterpret_cast<intptr_t>(arg));
  if (num != -3) {
    FAIL(NBX_ERR_ILLEGAL_PARAM);
    printErrStack();
    clearErrStack();
    return nullptr;
  }
  ZEPL_CONN_HANDLE *h = nullptr;
  if (ZEPL_Socket_Initiate(2, hxl_outer_port, &h) != 0) {
    FAIL(NBX_ERR_SOCKET_INIT_FAILED);
    printErrStack();
    clearErrStack();
    return nullptr;
  }
  for (;;) HXL_UDPReaderRound(h, num);
  return nullptr;
}

}  // extern "C"
