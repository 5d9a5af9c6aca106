// The client library's own message-type table: a program that also links the
// daemon's table (the daemon itself) caps the two separately.
#include <pthread.h>

#include "hxlc_internal.h"
#include "hxlclient/hxl_client.h"

namespace {

struct MsgTypeRow {
  uint16_t type;
  const char *name;
  uint16_t security;
  uint16_t priority;
};
#include "msgtypes.inc"

struct Node {
  uint16_t security;
  uint16_t priority;
};
Node table[480];
pthread_once_t table_once = PTHREAD_ONCE_INIT;

void fill() {
  for (auto &e : table) e = Node{0, 5};
  for (const auto &r : kMsgTypeRows) table[r.type] = Node{r.security, r.priority};
}

}  // namespace

namespace hxlc {
uint16_t max_security = 5;

// Filled once, by whichever use comes first.
void initMsgTable() { pthread_once(&table_once, fill); }
}  // namespace hxlc

extern "C" uint16_t HXL_SDK_getMsgSecurity(uint16_t type) {
  hxlc::initMsgTable();
  if (type >= 480) return 0;
  const uint16_t s = table[type].security, m = __atomic_load_n(&hxlc::max_security, __ATOMIC_RELAXED);
  return s < m ? s : m;
}

extern "C" uint16_t HXL_SDK_getMsgPriority(uint16_t type) {
  hxlc::initMsgTable();
  return type < 480 ? table[type].priority : 5;
}

extern "C" int HXL_SDK_chkMsgSecurity(uint16_t type, uint16_t security) {
  if (type >= 480 || type == 51 || type == 125) return 1;
  return security == HXL_SDK_getMsgSecurity(type) ? 1 : 0;
}
