// Shared inside the library: logging, address helpers and the codes.
#ifndef ZEPL_INTERNAL_H
#define ZEPL_INTERNAL_H

#include <netinet/in.h>

#include <atomic>
#include <string>

#include "zepl/zepl.h"

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif
#define ZLOG(msg, code) SCM_logger(__FILE_NAME__, __LINE__, (msg), (code))

namespace zepl {

// Descriptors must stay below this so the 1,024-bit sets can hold them.
constexpr int kMaxFd = 1024;

extern std::atomic<int> g_connect_timeout;
extern std::atomic<short> g_socks_ver;

// Dotted text first, else the first resolved address; false when none.
bool resolveIPv4(const char* host, in_addr* out);

// A fresh IPv4 socket of the given type, refused (closed, -1) when its
// descriptor would not fit the sets.
int newSocket(int type);

// Waits up to seconds (0 = poll once) for the events; 1 ready, 0 timed out, -1 error.
int waitFd(int fd, short events, int seconds);

int setBlocking(int fd, bool blocking);
std::string hiddenRequest(const std::string& req);

void setAdd(int fd, ZEPL_CONN_HANDLE_SET* set);
void setRemove(int fd, ZEPL_CONN_HANDLE_SET* set);
bool setHas(int fd, const ZEPL_CONN_HANDLE_SET* set);
// select over up to three sets: the library's empty-set and timeout rules.
int selectSets(ZEPL_CONN_HANDLE_SET* r, ZEPL_CONN_HANDLE_SET* w, ZEPL_CONN_HANDLE_SET* e, int* timeout,
               const char* failMsg);

// Timeout of a proxy exchange: the handle's own, else the connect timeout.
int exchangeTimeout(const ZEPL_CONN_HANDLE* h);
int sendExact(int fd, const void* data, int len, int timeout);
int recvExact(int fd, void* buf, int len, int timeout);
int socks5Method(int fd, const unsigned char* methods, int nmethods, unsigned char* chosen, int timeout);
int socks5Auth(int fd, const char* user, const char* password, int timeout);
int socks5Request(int fd, int cmd, int atyp, const void* addr, int port, unsigned char* rep, sockaddr_in* bound,
                  int timeout);
int connectProxy(int fd, const ZEPL_PROXY_INFO* proxy, const char* ipMsg, const char* connMsg);
bool socksCredentialsFit(const ZEPL_PROXY_INFO* proxy);
int recvHeader(ZEPL_CONN_HANDLE* h, char* buf, int cap, const char* msg, bool keepCode);
// Reads and drops a response body (pending bytes first); 0 or negative.
int drainBody(ZEPL_CONN_HANDLE* h, const char* pending, int pendingCount, int chunked, int contentLength);

// Milliseconds on a monotonic clock.
long long nowMs();

}  // namespace zepl

#endif
