// Drivers that open one sender and one receiver window of either kind and
// hand them events, so that one trace table runs against both engines.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "nbx/vx_mem.h"

namespace wt {

// Reduces a pair of windows to open, step, deadline, setState and close, so a trace can be
// replayed without knowing the window type behind it. MessageDriver fills the FLWindow fields
// directly instead of exchanging segments, then step builds one segment and passes it straight to
// the sending or receiving engine. The caller supplies the time as now, and deadline reads back
// what the engine made of it.
enum class Side { sender, receiver };

struct Driver {
  // Virtual because the factories hand out implementations as Driver pointers, and deleting one
  // must also close its windows.
  virtual ~Driver() = default;
  virtual void open(uint32_t count, uint32_t windowSize, bool ack, uint32_t now) = 0;
  virtual int step(Side side, uint16_t type, uint32_t number, int32_t *result) = 0;
  virtual uint32_t deadline(Side side) const = 0;
  virtual void setState(Side side, uint16_t state) = 0;
  virtual void close() = 0;
};

inline void drainQueue() {
  QNode *n;
  while (pqueueCounter.cur_size && HXL_dequeue(&n) == 0 && n) HXL_freeQNode(n);
}

inline int commonSetUp() {
  // Runs once per process; later calls get the same result, a failure included.
  static const int once = [] {
    free(self_hostID);
    self_hostID = strdup("me");
    setE2EThreadCount(1);
    return HXL_initPriQueue() != 0 ? -1 : HXL_initE2E();
  }();
  return once;
}

// Payload of a position: 100 bytes of its number.
inline std::string payloadOf(uint32_t p) { return std::string(100, static_cast<char>('a' + p % 26)); }

struct MessageDriver : Driver {
  FLWindow *s = nullptr, *r = nullptr;
  void open(uint32_t count, uint32_t windowSize, bool ack, uint32_t now) override {
    close();
    allocFLWindow(count, &s);
    s->hop = strdup_mp("hop");
    s->peer = strdup_mp("far");
    s->security = 1;
    s->priority = 2;
    s->transport = 1;
    s->lifetime = 0xFFFFFFFFu;
    s->ipv4 = 1;
    s->counter = 2;
    s->time = 3;
    s->segmentSize = 4096;
    s->timeout = 90;
    s->ackFlag = ack ? 1 : 0;
    // Without acknowledgements the window spans the whole message and windowSize is ignored: count
    // 5 with windowSize 2 gives 2 with ack, 5 without.
    s->windowSize = static_cast<uint16_t>(ack ? windowSize : count);
    s->deadline = now + FL_FAR_FUTURE;
    s->currentTimeout = 90;
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // Slots count from 0, positions from 1: slots[0] holds position 1, a hundred 'b's, the same
      // bytes step builds for DATA 1.
      const std::string p = payloadOf(i + 1);
      s->slots[i].bytes = static_cast<unsigned char *>(vx_mp_malloc(static_cast<uint32_t>(p.size())));
      std::memcpy(s->slots[i].bytes, p.data(), p.size());
      s->slots[i].length = static_cast<uint16_t>(p.size());
      total += static_cast<uint32_t>(p.size());
    }
    s->totalLength = total;
    allocFLWindow(count, &r);
    r->peer = strdup_mp("far");
    r->transport = 1;
    r->lifetime = 0xFFFFFFFFu;
    r->ipv4 = 1;
    r->counter = 2;
    r->time = 3;
    r->segmentSize = 4096;
    r->timeout = 90;
    r->ackFlag = ack ? 1 : 0;
    r->totalLength = total;
    r->nextExpected = 1;
    r->state = 2;
    r->deadline = now + 90;
    r->currentTimeout = 90;
  }
  static char *strdup_mp(const char *t) {
    auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(std::strlen(t) + 1)));
    std::strcpy(p, t);
    return p;
  }
  int step(Side side, uint16_t type, uint32_t number, int32_t *result) override {
    // Zeroed, so buf stays null for types without a payload and the release after the engine call
    // is skipped.
    FLSegment e{};
    e.type = type;
    e.ipv4 = 1;
    e.counter = 2;
    e.time = 3;
    e.sequence = static_cast<uint16_t>(number);
    if (type == FL_DATA) {
      const std::string p = payloadOf(number);
      void *b = vx_mp_malloc(static_cast<uint32_t>(p.size()));
      std::memcpy(b, p.data(), p.size());
      NBX_attachMsgbufDesc(&e.buf, b, static_cast<uint32_t>(p.size()));
    }
    const int rc = side == Side::sender ? HXL_SW_send(s, &e, result) : HXL_SW_receive(r, &e, result);
    if (e.buf) NBX_freeMsgbuf(e.buf);
    return rc;
  }
  // Needs an open pair, since both pointers are null before open and after close.
  uint32_t deadline(Side side) const override { return side == Side::sender ? s->deadline : r->deadline; }
  void setState(Side side, uint16_t st) override { (side == Side::sender ? s : r)->state = st; }
  void close() override {
    freeFLWindow(s);
    freeFLWindow(r);
    s = r = nullptr;
  }
  ~MessageDriver() override { close(); }
};

inline Driver *messageDriver() { return new MessageDriver; }
Driver *fileDriver(const std::string &dir);

}  // namespace wt
