// Small helpers the management modules share (not installed).
#ifndef HXL_MGMT_UTIL_H
#define HXL_MGMT_UTIL_H

#include <stdint.h>

#include "hxl/hxl_services.h"
#include "hxl_trace.h"
#include "nbx/nbx_msgbuf.h"

namespace hxlmgmt {

#define MFAIL(code) hxltrace::failAt((code), __FILE_NAME__, __LINE__)
#define MPASS(code) hxltrace::passAt((code), __FILE_NAME__, __LINE__)

void logAt(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define MLOG(...) hxlmgmt::logAt(__FILE_NAME__, __LINE__, __VA_ARGS__)
char *copyText(const char *s);
bool same(const char *a, const char *b);

// An owned text of vx_mp_malloc, freed at the end of the scope.
struct Text {
  char *p = nullptr;
  Text() = default;
  explicit Text(char *q) : p(q) {}
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  ~Text();
  const char *c() const { return p ? p : ""; }
};

// A message buffer freed at the end of the scope.
struct Buf {
  MsgbufDesc *p = nullptr;
  Buf() = default;
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  ~Buf();
};

int readGuid(MsgbufDesc *req, unsigned char guid[16]);
// A host id read from a request: present, not empty, storable in a slot.
int readHostId(MsgbufDesc *req, Text &out);

// A daemon request to the DM (dm true) or the daemon of a host, through the
// request layer with the type's level and priority.
int request(const char *hostId, bool dm, uint16_t type, MsgbufDesc *payload, int32_t timeout, uint16_t *replyType,
            MsgbufDesc **reply);

// The entity with this guid, its mutex held, unless another live connection
// holds it: 0 with *index set, else NBX_ERR_ILLEGAL_ENTITY.
int lockOwnEntity(int sockfd, const unsigned char guid[16], int *index);
// The binding that names hostId, looked for among the host ids first and then
// among the counterparts; -1 when none. *alt (when given) says which matched.
int bindingOf(const entity_entry *e, const char *hostId, bool *alt);

// Drops binding j whole; frees the entity when it was its last one. The
// entity's mutex is held.
void dropBinding(entity_entry *e, int j);

// Locks entity i and checks that it still holds the GUID; false (unlocked)
// when it does not.
bool relockEntity(int i, const unsigned char guid[16]);

// Reply result of a request handler: i32 -1 goes out unless a result was
// appended.
struct Result {
  MsgbufDesc *reply;
  bool written = false;
  explicit Result(MsgbufDesc *r) : reply(r) {}
  int put(int32_t v);
  int fail(int code) {
    if (!written && reply) put(-1);
    return code;
  }
};

}  // namespace hxlmgmt

#endif
