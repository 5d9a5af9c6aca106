#include "dmlite/dm_catalog.h"

#include <cstring>

namespace {
struct DmMsgRow {
  uint16_t type;
  const char* name;
  uint16_t level;
};
struct DmErrRow {
  int16_t code;
  const char* name;
};
#include "dm_catalog_tables.inc"

const DmMsgRow* findMsg(uint16_t type) {
  for (const DmMsgRow& r : kMsgRows)
    if (r.type == type) return &r;
  return nullptr;
}

void copyName(const char* name, char* buffer, int size) {
  size_t n = std::strlen(name);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
}
}  // namespace

bool dm_getMessageTypeString(uint16_t type, char* buffer, int size) {
  if (!buffer || size < 1) return false;
  const DmMsgRow* r = findMsg(type);
  copyName(r ? r->name : "Unknown message type", buffer, size);
  return r != nullptr;
}

uint16_t dm_getAdjustSecurityLevel(uint16_t type, uint16_t maximum) {
  const DmMsgRow* r = findMsg(type);
  if (!r) return 0;
  return r->level > maximum ? maximum : r->level;
}

uint16_t dm_getOriginalMsgSecurityLevel(uint16_t type) {
  const DmMsgRow* r = findMsg(type);
  return r ? r->level : 0;
}

int dm_checkAllSecurityLevel() {
  int i = 0;
  for (const DmMsgRow& r : kMsgRows) {
    if (r.level > 5) return i;
    ++i;
  }
  return -1;
}

bool dm_getErrorString(int code, char* buffer, int size) {
  if (!buffer || size < 1) return false;
  for (const DmErrRow& r : kErrRows) {
    if (static_cast<int>(r.code) == code) {
      copyName(r.name, buffer, size);
      return true;
    }
  }
  copyName("Unknown error code", buffer, size);
  return false;
}
