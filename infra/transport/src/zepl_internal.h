// Shared inside the library: logging, address helpers and the codes.
#ifndef ZEPL_INTERNAL_H
#define ZEPL_INTERNAL_H

#include <netinet/in.h>

#include <atomic>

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

void setAdd(int fd, ZEPL_CONN_HANDLE_SET* set);
void setRemove(int fd, ZEPL_CONN_HANDLE_SET* set);
bool setHas(int fd, const ZEPL_CONN_HANDLE_SET* set);
// select over up to three sets: the library's empty-set and timeout rules.
int selectSets(ZEPL_CONN_HANDLE_SET* r, ZEPL_CONN_HANDLE_SET* w, ZEPL_CONN_HANDLE_SET* e, int* timeout,
               const char* failMsg);

// Milliseconds on a monotonic clock.
long long nowMs();

}  // namespace zepl

#endif
