// Links between daemons: the TLS contexts, the readers' watch sets, the
// reader choice, opening a link to a peer host id and closing an entry's
// connection.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxl/hxl_global.h"
#include "hxl/hxl_parser.h"
#include "hxl/hxl_rscmgnt.h"
#include "hxl_rsc_util.h"
#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

ZEPL_SSL_HANDLE *exportSSLContext = nullptr, *fullSSLContext = nullptr, *serverSSLContext = nullptr;
ReaderConnSet *readerConnSets = nullptr;
uint16_t nextReaderCounter = 0;
pthread_mutex_t nextReaderLock = PTHREAD_MUTEX_INITIALIZER;
char *ssl_cert_file = nullptr, *ssl_key_file = nullptr, *ssl_key_pass = nullptr, *ssl_ca_file = nullptr;

namespace {

void wipeFree(char *&s) {
  if (!s) return;
  std::memset(s, 0, std::strlen(s));
  vx_mp_free(s);
  s = nullptr;
}

char *copyText(const char *s) {
  const size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (p) std::memcpy(p, s, n);
  return p;
}

// Reads a key into buf; false when it is missing or empty.
bool cfgText(const char *key, char *buf, unsigned short cap) {
  unsigned short len = cap;
  if (NBX_getCfgData(key, buf, &len) != 0 || len == 0 || !buf[0]) return false;
  buf[len < cap ? len : cap - 1] = 0;
  return true;
}

void traceLine(const char *text, int initial, int code) {
  char loc[200];
  std::snprintf(loc, sizeof loc, "%s, [%s(%d)]", text, __FILE_NAME__, __LINE__);
  if (initial)
    setInitialError(code, loc);
  else
    setInherentError(code, loc);
}

uint16_t readerOf(const ConnEntry *e) { return static_cast<uint16_t>(e->index / reader_conn_count); }

}  // namespace

extern "C" {

int readConfigFile(void) {
  hxl_hook_getCfgProxy = HXL_buildCfgProxy;
  if (HXL_getCfgProxy() != 0) {
    std::printf("HXL_initRscMgnt: PROXY error\n");
    traceLine("HXL_initRscMgnt: PROXY error", 0, NBX_ERROR);
    return NBX_ERROR;
  }
  char buf[HXL_CFG_BUF + 1];
  if (!cfgText("SSLCertificate", buf, sizeof buf)) {
    std::printf("HXL_initRscMgnt: SSLCertificateFile error\n");
    traceLine("HXL_initRscMgnt: SSLCertificateFile error", 1, NBX_ERROR);
    return NBX_ERROR;
  }
  wipeFree(ssl_cert_file);
  ssl_cert_file = copyText(buf);
  if (!ssl_cert_file) {
    std::printf("HXL_initRscMgnt: SSLCertificateFile error\n");
    traceLine("HXL_initRscMgnt: SSLCertificateFile error", 1, NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  if (!cfgText("SSLPrivateKey", buf, sizeof buf)) {
    std::printf("HXL_initRscMgnt: SSLPrivateKeyFile error\n");
    traceLine("HXL_initRscMgnt: SSLPrivateKeyFile error", 1, NBX_ERROR);
    return NBX_ERROR;
  }
  const size_t n = std::strlen(buf) + 1;
  wipeFree(ssl_key_file);
  wipeFree(ssl_key_pass);
  ssl_key_file = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  ssl_key_pass = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  if (!ssl_key_file || !ssl_key_pass) {
    vx_mp_free(ssl_key_file);
    vx_mp_free(ssl_key_pass);
    ssl_key_file = ssl_key_pass = nullptr;
    std::printf("HXL_initRscMgnt: SSLPrivateKeyFile error\n");
    traceLine("HXL_initRscMgnt: SSLPrivateKeyFile error", 1, NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  const int rc = MR_decomposeSSLPrivateKey(ssl_key_file, n, ssl_key_pass, n, buf);
  std::memset(buf, 0, sizeof buf);
  if (rc != 0) {
    vx_mp_free(ssl_key_file);
    wipeFree(ssl_key_pass);
    ssl_key_file = nullptr;
    std::printf("HXL_initRscMgnt: SSLPrivateKeyFile error\n");
    traceLine("HXL_initRscMgnt: SSLPrivateKeyFile error", 1, NBX_ERROR);
    return NBX_ERROR;
  }
  if (!cfgText("SSLCACertificate", buf, sizeof buf)) {
    std::printf("HXL_initRscMgnt: SSLCACertificateFile error\n");
    traceLine("HXL_initRscMgnt: SSLCACertificateFile error", 1, NBX_ERROR);
    return NBX_ERROR;
  }
  wipeFree(ssl_ca_file);
  ssl_ca_file = copyText(buf);
  if (!ssl_ca_file) {
    std::printf("HXL_initRscMgnt: SSLCACertificateFile error\n");
    traceLine("HXL_initRscMgnt: SSLCACertificateFile error", 1, NBX_ERR_RES_UNAVAILABLE);
    return NBX_ERR_RES_UNAVAILABLE;
  }
  return hxl_outer_port != 0 ? 0 : NBX_ERROR;
}

int initSSLContexts(void) {
  if (hxl_outer_port == 0) return NBX_ERROR;
  int rc = 0;
  // Each context is made only when its files were configured; links that
  // need a missing one are refused.
  if (ssl_ca_file) {
    if (ZEPL_SSL_Initiate(&exportSSLContext) != 0 || ZEPL_Set_Trusted_CA(ssl_ca_file, exportSSLContext) != 0)
      rc = NBX_ERR_SSL_INIT_FAILED;
    if (rc == 0 && ssl_cert_file && ssl_key_file) {
      if (ZEPL_SSL_Initiate(&fullSSLContext) != 0 || ZEPL_Set_Trusted_CA(ssl_ca_file, fullSSLContext) != 0 ||
          ZEPL_Use_Certificate_File(ssl_cert_file, fullSSLContext) != 0 ||
          ZEPL_Use_Private_Key_File(ssl_key_file, ssl_key_pass, fullSSLContext) != 0)
        rc = NBX_ERR_SSL_INIT_FAILED;
      if (rc == 0 &&
          (ZEPL_SSL_Initiate(&serverSSLContext) != 0 ||
           ZEPL_Use_Certificate_File(ssl_cert_file, serverSSLContext) != 0 ||
           ZEPL_Use_Private_Key_File(ssl_key_file, ssl_key_pass, serverSSLContext) != 0 ||
           ZEPL_Set_Trusted_CA(ssl_ca_file, serverSSLContext) != 0))
        rc = NBX_ERR_SSL_INIT_FAILED;
    }
  }
  wipeFree(ssl_cert_file);
  wipeFree(ssl_key_file);
  wipeFree(ssl_key_pass);
  wipeFree(ssl_ca_file);
  if (rc != 0) return FAIL(rc);
  return 0;
}

int initReaderConnSets(void) {
  if (reader_count == 0) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  auto *s = static_cast<ReaderConnSet *>(std::calloc(reader_count, sizeof(ReaderConnSet)));
  if (!s) return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
  for (uint16_t i = 0; i < reader_count; ++i) {
    if (ZEPL_CONN_INIT(&s[i].set) != 0) {
      for (uint16_t j = 0; j < i; ++j) ZEPL_CONN_FREE(s[j].set);
      std::free(s);
      return FAIL(NBX_ERR_MEM_ALLOC_FAILED);
    }
    ZEPL_CONN_ZERO(s[i].set);
    if (pthread_mutex_init(&s[i].lock, nullptr) != 0) {
      for (uint16_t j = 0; j <= i; ++j) ZEPL_CONN_FREE(s[j].set);
      std::free(s);
      return FAIL(NBX_ERR_MUTEX_INIT);
    }
  }
  readerConnSets = s;
  return 0;
}

namespace {
int setOp(int16_t reader, ZEPL_CONN_HANDLE *conn, ZEPL_CONN_HANDLE_SET *dst, int op) {
  if (reader < 0 || reader >= static_cast<int>(reader_count) || !readerConnSets || (op < 2 && !conn) ||
      (op == 2 && !dst))
    return FAIL(NBX_ERR_ILLEGAL_PARAM);
  ReaderConnSet &s = readerConnSets[reader];
  if (pthread_mutex_lock(&s.lock) != 0) return FAIL(NBX_ERR_MUTEX_LOCK);
  if (op == 0)
    ZEPL_CONN_SET(conn, s.set);
  else if (op == 1)
    ZEPL_CONN_CLR(conn, s.set);
  else
    ZEPL_CONN_COPY(dst, s.set);
  if (pthread_mutex_unlock(&s.lock) != 0) return FAIL(NBX_ERR_MUTEX_UNLOCK);
  return 0;
}
}  // namespace

int addReaderConn(int16_t reader, ZEPL_CONN_HANDLE *conn) { return setOp(reader, conn, nullptr, 0); }
int removeReaderConn(int16_t reader, ZEPL_CONN_HANDLE *conn) { return setOp(reader, conn, nullptr, 1); }
int copyReaderConnSet(int16_t reader, ZEPL_CONN_HANDLE_SET *dst) { return setOp(reader, nullptr, dst, 2); }

int nextReader(void) {
  if (reader_count == 0) return FAIL(NBX_ERROR);
  if (pthread_mutex_lock(&nextReaderLock) != 0) return PASS(NBX_ERROR);
  const uint16_t r = static_cast<uint16_t>(nextReaderCounter % reader_count);
  nextReaderCounter = static_cast<uint16_t>(r + 1);
  if (pthread_mutex_unlock(&nextReaderLock) != 0) return PASS(NBX_ERROR);
  return r;
}

int linkLevelOf(ZEPL_CONN_HANDLE *conn, char *names, int namesCap) {
  if (names && namesCap > 0) names[0] = 0;
  if (!conn) return NBX_ERR_ILLEGAL_PARAM;
  if (!conn->ssl) return 0;
  char local[1024];
  char *buf = names && namesCap > 0 ? names : local;
  const int cap = names && namesCap > 0 ? namesCap : static_cast<int>(sizeof local);
  const int rc = ZEPL_Get_Peer_Names(buf, cap, conn);
  if (rc < 0) return NBX_ERROR;
  return rc == 1 ? 2 : 1;
}

int connectPeer(uint16_t security, const char *hostID, ZEPL_CONN_HANDLE **out) {
  if (security > 5 || !hostID || !out) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *out = nullptr;
  const uint16_t level = security % 3;
  ZEPL_SSL_HANDLE *ctx = level == 1 ? exportSSLContext : level == 2 ? fullSSLContext : nullptr;
  const int kind = level == 0 ? 1 : 4;
  if (level != 0 && !ctx) return FAIL(NBX_ERR_NEGO_SEND_FAILED);  // no TLS files configured

  char *proxyPart = nullptr, *addrPart = nullptr;
  int rc = HXL_parseCompoundHost(hostID, &proxyPart, &addrPart);
  if (rc != 0) return PASS(rc);

  ZEPL_CONN_HANDLE *h = nullptr;
  ZEPL_REMOTE_ADDR *addr = nullptr;
  char peerHost[256] = "";
  bool connected = false;
  char *addrRest = addrPart;
  while (!connected && rc == 0 && addrRest) {
    char *alt = nullptr, *next = nullptr;
    rc = HXL_parseAltHost(addrRest, &alt, &next);
    if (rc != 0) {
      PASS(rc);
      break;
    }
    addrRest = next;
    if (!alt || !*alt) {
      vx_mp_free(alt);
      rc = FAIL(NBX_ERROR);
      break;
    }
    rc = transformReceiverInfo(alt, &addr);
    vx_mp_free(alt);
    if (rc != 0 || !addr) {
      if (rc == 0) rc = FAIL(NBX_ERROR);
      PASS(rc);
      break;
    }
    const bool lastAddr = addrRest == nullptr;
    char *proxyRest = proxyPart;
    bool tried = false;
    while (!connected && rc == 0 && (proxyPart ? proxyRest != nullptr : !tried)) {
      tried = true;
      ZEPL_PROXY_INFO *proxy = nullptr;
      if (proxyPart) {
        char *palt = nullptr, *pnext = nullptr;
        rc = HXL_parseAltHost(proxyRest, &palt, &pnext);
        if (rc != 0) {
          PASS(rc);
          break;
        }
        proxyRest = pnext;
        rc = palt && *palt ? transformProxyInfo(palt, &proxy) : NBX_ERROR;
        vx_mp_free(palt);
        if (rc != 0 || !proxy) {
          if (rc == 0) rc = NBX_ERROR;
          PASS(rc);
          break;
        }
      }
      const bool lastTry = lastAddr && (!proxyPart || proxyRest == nullptr);
      if (ZEPL_Socket_Initiate(1, 0, &h) != 0) {
        if (proxy) freeProxyInfo(proxy);
        h = nullptr;
        rc = FAIL(NBX_ERR_SOCKET_INIT_FAILED);
        break;
      }
      const int c = ZEPL_Socket_Connect(addr, proxy, h);
      if (proxy) freeProxyInfo(proxy);
      if (c == 0) {
        connected = true;
        std::snprintf(peerHost, sizeof peerHost, "%s", addr->host);
        break;
      }
      FAIL(NBX_ERR_SOCKET_CONNECT_FAILED);
      if (lastTry) {
        rc = NBX_ERR_SOCKET_CONNECT_FAILED;
        break;
      }
      const int cl = ZEPL_Close(h);
      h = nullptr;
      if (cl != 0) rc = FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
    }
    freeReceiverInfo(addr);
    addr = nullptr;
  }
  if (rc == 0 && !connected) rc = FAIL(NBX_ERR_SOCKET_CONNECT_FAILED);

  if (rc == 0) {
    if (ZEPL_Conn_Set_Timeout(5, h) != 0) rc = FAIL(NBX_ERR_SOCKET_INIT_FAILED);
    // A level-2 peer must show a certificate naming the host we dialled.
    if (rc == 0 && level == 2 && ZEPL_Set_Peer_Name(peerHost, h) != 0) rc = FAIL(NBX_ERR_NEGO_SEND_FAILED);
    if (rc == 0 && ZEPL_Nego_Send(ctx, kind, h) != 0) rc = FAIL(NBX_ERR_NEGO_SEND_FAILED);
    if (rc == 0 && ZEPL_Conn_Set_Timeout(0, h) != 0) rc = FAIL(NBX_ERR_SOCKET_INIT_FAILED);
  }
  if (rc == 0) {
    char masked[600];
    HXL_maskHostID(hostID, masked, sizeof masked);
    RINFO("UNUSUAL: Connect to %s with security %d", masked, security);
    *out = h;
  } else if (h) {
    if (ZEPL_Close(h) != 0)
      rc = FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
    else
      RINFO("UNUSUAL: Close connection (%d)", 1);
  }
  vx_mp_free(proxyPart);
  vx_mp_free(addrPart);
  return rc;
}

int closeConnEntry(ConnEntry *e, int mode) {
  if (!e) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  const uint16_t r = readerOf(e);
  for (;;) {
    if (pthread_mutex_lock(&e->lock) != 0) return FAIL(NBX_ERR_MUTEX_LOCK);
    if (mode == 1 && (e->lastUsed == 0 || hxl_rsc_now() - e->lastUsed < static_cast<uint32_t>(max_idle_time))) {
      pthread_mutex_unlock(&e->lock);
      return 0;
    }
    if (e->bucket < hash_count) {
      pthread_mutex_lock(&connBuckets[e->bucket].mutex);
      unhashConnEntry(e);
      pthread_mutex_unlock(&connBuckets[e->bucket].mutex);
    }
    pthread_mutex_lock(&idleRings[r].mutex);
    if (e->inRing == 1) {
      unringConnEntry(e);
      e->inRing = 0;
    }
    pthread_mutex_unlock(&idleRings[r].mutex);
    if (e->writeQueue) {
      cleanWriteQueue(e);
      e->writeQueue = nullptr;
    }
    if (e->conn && readerConnSets) {
      removeReaderConn(static_cast<int16_t>(r), e->conn);
      if (notifyChannels) notifyReader(r);
    }
    if (e->reader == -1 && e->writer == -1) {
      vx_mp_free(e->recvBuf);
      e->recvBuf = nullptr;
      e->recvLen = e->recvLeft = 0;
      __atomic_store_n(&e->pinned, 0u, __ATOMIC_RELAXED);
      e->security = 0;
      e->bucket = HXL_NO_BUCKET;
      e->lastUsed = 0;
      vx_mp_free(e->hostID);
      e->hostID = nullptr;
      if (e->conn) {
        if (ZEPL_Close(e->conn) != 0) {
          e->conn = nullptr;
          pthread_mutex_unlock(&e->lock);
          return FAIL(NBX_ERR_SOCKET_CLOSE_FAILED);
        }
        e->conn = nullptr;
      }
      pthread_mutex_lock(&idleRings[r].mutex);
      ringConnEntry(e, 1);
      e->inRing = 1;
      pthread_mutex_unlock(&idleRings[r].mutex);
      pthread_mutex_unlock(&e->lock);
      RINFO("UNUSUAL: Close connection of entry %d (%d)", e->index, 2);
      return 0;
    }
    pthread_mutex_unlock(&e->lock);
    sleep(1);
  }
}

}  // extern "C"
