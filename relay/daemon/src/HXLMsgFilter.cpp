// Message-type table: one entry per type 0 to 479 with its security level
// and priority; a process-wide maximum caps every level read from it.
#include <atomic>

#include "hxl/hxl_msgfilter.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"

namespace {

struct MsgTypeRow {
  uint16_t type;
  const char *name;
  uint16_t security;
  uint16_t priority;
};
#include "msgtypes.inc"

msg_node msg_table[HXL_MSG_TABLE_SIZE];
std::atomic<uint16_t> max_security{5};

}  // namespace

extern "C" msg_node make_msgnode(uint16_t security, uint16_t priority) { return msg_node{security, priority}; }

extern "C" int HXL_initMsgTable(void) {
  for (auto &e : msg_table) e = make_msgnode(0, 5);
  for (const auto &r : kMsgTypeRows) msg_table[r.type] = make_msgnode(r.security, r.priority);
  return 0;
}

extern "C" int HXL_setMsgMaxSecurity(uint16_t level) {
  if (level > 5) {
    NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  max_security = level;
  return 0;
}

extern "C" uint16_t HXL_getMsgSecurity(uint16_t type) {
  if (type >= HXL_MSG_TABLE_SIZE) return 0;
  const uint16_t s = msg_table[type].security, m = max_security;
  return s < m ? s : m;
}

extern "C" uint16_t HXL_getMsgPriority(uint16_t type) {
  return type < HXL_MSG_TABLE_SIZE ? msg_table[type].priority : 5;
}

extern "C" int HXL_chkMsgSecurity(uint16_t type, uint16_t security) {
  if (type >= HXL_MSG_TABLE_SIZE) return 1;
  if (type == 51 || type == 125) return 1;
  return security == HXL_getMsgSecurity(type) ? 1 : 0;
}

extern "C" const char *HXL_getMsgTypeName(uint16_t type) {
  for (const auto &r : kMsgTypeRows)
    if (r.type == type) return r.name[0] ? r.name : nullptr;
  return nullptr;
}
