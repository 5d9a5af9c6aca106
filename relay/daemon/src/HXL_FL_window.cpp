// The window of a message cut into segments: the sender queues BEGIN, DATA
// and FINISH to its next hop, the receiver routes its answers back to the
// sending daemon. The protocol itself is the shared window engine.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "HXLWindowEngine.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_routing.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

extern "C" {
void (*hxl_window_trace)(int file, uint16_t type, uint32_t number) = nullptr;
}

namespace {

void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) {
  if (!HXL_infoLogOpen()) return;  // nothing to format for
  char line[300];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  HXL_LOGINFO(line);
}

const char *segName(uint16_t type) {
  switch (type) {
    case FL_BEGIN: return "BEGIN";
    case FL_BEGINACK: return "BEGINACK";
    case FL_DATA: return "DATA";
    case FL_ACK: return "ACK";
    case FL_NACK: return "NACK";
    case FL_FINISH: return "FINISH";
    default: return "FINISHACK";
  }
}

struct MessageWindow {
  using Window = FLWindow;
  using Event = FLSegment;
  static constexpr int kFile = 0;
  static constexpr const char *kName = "Fragmentation";
  static constexpr const char *kSendName = "HXL_SW_send";
  static constexpr const char *kRecvName = "HXL_SW_receive";

  static uint32_t now() { return static_cast<uint32_t>(hxl_fl_clock ? hxl_fl_clock() : std::time(nullptr)); }
  static uint32_t maxRetries() { return fl_max_retry_times; }
  static bool acknowledged(const FLWindow *w) { return w->ackFlag == 1; }
  static bool received(const FLWindow *w, uint32_t p) { return w->slots[p - 1].bytes != nullptr; }
  // the retries of the gap at nextExpected
  static uint16_t &gapRetries(FLWindow *w) { return w->slots[w->nextExpected - 1].retries; }

  // The rest of the segment is the payload; more than a slot can carry is refused.
  static int store(FLWindow *w, const FLSegment *e, uint32_t p) {
    const auto n = e->buf ? static_cast<uint32_t>(e->buf->end - e->buf->cursor) : 0u;
    const uint32_t room = w->segmentSize > 20 ? w->segmentSize - 20u : 0u;
    if (n == 0 || n > room) {
      hxlwin::warnf("Fragmentation: Drop a DATA of %u bytes (%d,%d,%d-%u)", n, static_cast<int>(w->ipv4),
                    static_cast<int>(w->counter), static_cast<int>(w->time), p);
      return 0;
    }
    // The segment's own block becomes the slot, its payload moved to the
    // front: no second block and no copy into cold memory. The event is left
    // without a buffer.
    MsgbufDesc *d = e->buf;
    unsigned char *b = d->base;
    std::memmove(b, d->cursor, n);
    void *a = nullptr;
    uint32_t l = 0;
    NBX_detachMsgbufDesc(d, &a, &l);
    const_cast<FLSegment *>(e)->buf = nullptr;
    w->slots[p - 1].bytes = b;
    w->slots[p - 1].length = static_cast<uint16_t>(n);
    return 0;
  }

  // A DATA straight into a block of its exact length: the header, then the slot.
  static int dataSegment(const FLWindow *w, uint32_t n, void **bytes, uint32_t *len) {
    const FLSlot &slot = w->slots[n - 1];
    if (!slot.bytes) {
      NBX_ERR_INITIAL(NBX_ERR_ILLEGAL_PARAM);
      return NBX_ERR_ILLEGAL_PARAM;
    }
    const uint32_t total = FL_SEG_HEADER_LEN + slot.length;
    auto *b = static_cast<unsigned char *>(vx_mp_malloc(total));
    if (!b) {
      NBX_ERR_INITIAL(NBX_ERR_BUF_MEM_AllOC_FAILED);
      return NBX_ERR_BUF_MEM_AllOC_FAILED;
    }
    unsigned char *q = b;
    auto be = [&q](uint32_t v, int width) {
      for (int k = width - 1; k >= 0; --k) *q++ = static_cast<unsigned char>(v >> (8 * k));
    };
    be(20, 2);
    be(FL_SEG_FORMAT, 2);
    be(FL_DATA, 2);
    be(w->ipv4, 4);
    be(w->counter, 4);
    be(w->time, 4);
    be(static_cast<uint16_t>(n), 2);
    be(w->count, 2);
    std::memcpy(q, slot.bytes, slot.length);
    *bytes = b;
    *len = total;
    return 0;
  }

  static int send(FLWindow *w, uint16_t type, uint32_t n) {
    const bool sender = type == FL_BEGIN || type == FL_DATA || type == FL_FINISH;
    if ((type == FL_ACK || type == FL_NACK) && w->ackFlag != 1) return 1;
    if (type == FL_DATA) {
      void *bytes = nullptr;
      uint32_t len = 0;
      const int rc = dataSegment(w, n, &bytes, &len);
      if (rc != 0) return rc;
      // A refused segment is recovered by the timers like a lost one.
      if (HXL_enqueue(w->hop, w->peer, w->security, 1, w->priority, w->transport, w->time,
                      static_cast<int32_t>(w->deadline), bytes, len) != 0) {
        vx_mp_free(bytes);
        clearErrStack();
      }
      info("Fragmentation: %s (%d,%d,%d-%d)", segName(type), static_cast<int>(w->ipv4), static_cast<int>(w->counter),
           static_cast<int>(w->time), static_cast<int>(n));
      return 0;
    }
    MsgbufDesc *d = nullptr;
    const uint32_t body =
        type == FL_DATA ? w->slots[n - 1].length : 16u + static_cast<uint32_t>(self_hostID ? std::strlen(self_hostID) : 0);
    int rc = NBX_allocMsgbuf(&d, FL_SEG_HEADER_LEN + body);
    if (rc == 0) rc = FL_putSegHeader(d, type, w->ipv4, w->counter, w->time, static_cast<uint16_t>(n), w->count);
    if (rc == 0 && type == FL_BEGIN) {
      const char *self = self_hostID ? self_hostID : "";
      if ((rc = NBX_putBufString(self, d)) == 0 && (rc = NBX_putBufUint2(w->segmentSize, d)) == 0 &&
          (rc = NBX_putBufUint4(w->timeout, d)) == 0 && (rc = NBX_putBufUint2(w->ackFlag == 1 ? 1 : 0, d)) == 0)
        rc = NBX_putBufUint4(w->totalLength, d);
    } else if (rc == 0 && type == FL_BEGINACK) {
      rc = NBX_putBufUint4(w->timeout, d);
    } else if (rc == 0 && type == FL_DATA) {
      rc = NBX_putBufStringL(w->slots[n - 1].bytes, w->slots[n - 1].length, d);
    }
    if (rc != 0) {
      if (d) NBX_freeMsgbuf(d);
      NBX_ERR_INHERENT(rc);
      return rc;
    }
    if (sender) {
      void *bytes = nullptr;
      uint32_t len = 0;
      NBX_detachMsgbufDesc(d, &bytes, &len);
      const bool begin = type == FL_BEGIN;
      // A refused segment is recovered by the timers like a lost one.
      if (HXL_enqueue(w->hop, w->peer, w->security, 1, w->priority, w->transport, begin ? w->startTime : w->time,
                      static_cast<int32_t>(begin ? w->lifetime : w->deadline), bytes, len) != 0) {
        vx_mp_free(bytes);
        clearErrStack();
      }
    } else {
      // The answer travels in a buffer of exactly its length.
      void *a = nullptr;
      uint32_t len = 0;
      NBX_getBufAddr(d, &a);
      NBX_getBufLen(d, &len);
      MsgbufDesc *exact = nullptr;
      rc = NBX_allocMsgbuf(&exact, len);
      if (rc == 0) rc = NBX_putBufStringL(a, len, exact);
      NBX_freeMsgbuf(d);
      if (rc == 0) rc = NBX_resetMsgbufDesc(exact);
      if (rc != 0) {
        if (exact) NBX_freeMsgbuf(exact);
        NBX_ERR_INHERENT(rc);
        return rc;
      }
      rc = HXL_route(w->peer, w->security, 0, 0, 1, w->priority, w->transport, w->startTime,
                     static_cast<int32_t>(w->lifetime), exact);  // takes exact
      if (rc != 0) {
        NBX_ERR_INHERENT(rc);
        return rc;
      }
    }
    if (type == FL_DATA || type == FL_ACK || type == FL_NACK)
      info("Fragmentation: %s (%d,%d,%d-%d)", segName(type), static_cast<int>(w->ipv4), static_cast<int>(w->counter),
           static_cast<int>(w->time), static_cast<int>(n));
    else
      info("Fragmentation: %s (%d,%d,%d)", segName(type), static_cast<int>(w->ipv4), static_cast<int>(w->counter),
           static_cast<int>(w->time));
    return 0;
  }
};

}  // namespace

extern "C" {

int HXL_SW_send(FLWindow *w, FLSegment *event, int32_t *action) {
  return hxlwin::Engine<MessageWindow>::send(w, event, action);
}

int HXL_SW_receive(FLWindow *w, FLSegment *event, int32_t *action) {
  return hxlwin::Engine<MessageWindow>::receive(w, event, action);
}

}  // extern "C"
