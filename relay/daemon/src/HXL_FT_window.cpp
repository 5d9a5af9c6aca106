// The window of a file: the shared window engine over an open file, each
// segment a one-way type 51 message to the other daemon through the
// end-to-end layer.
#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <new>

#include "HXLWindowEngine.h"
#include "hxl/hxl_dispatch.h"
#include "hxl/hxl_e2e.h"
#include "hxl/hxl_ft.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_msgfilter.h"
#include "nbx/nbx_errcodes.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

time_t (*hxl_ft_clock)(void) = nullptr;

// The positions a receiving window has written: first -> last of runs that
// neither overlap nor touch. Everything below the next expected position is
// one run, so a sender that keeps to its window leaves a handful.
struct FTReceived {
  std::map<uint32_t, uint32_t> runs;
};

namespace {

int failAt(int code, int line) {
  NBX_recordError(1, code, 0, __FILE_NAME__, line);
  return code;
}
#define FAIL(c) failAt((c), __LINE__)

void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) {
  char line[300];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  HXL_LOGINFO(line);
}

bool fullWrite(int fd, const unsigned char *p, size_t n, uint64_t off) {
  while (n) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return true;
}

size_t fullRead(int fd, unsigned char *p, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

struct FileWindow {
  using Window = FTWindow;
  using Event = FTEvent;
  static constexpr int kFile = 1;
  static constexpr const char *kName = "File Transfer";
  static constexpr const char *kSendName = "HXL_FT_send";
  static constexpr const char *kRecvName = "HXL_FT_receive";

  static uint32_t now() { return static_cast<uint32_t>(hxl_ft_clock ? hxl_ft_clock() : std::time(nullptr)); }
  static uint32_t maxRetries() { return ft_max_retry_times; }
  static bool acknowledged(const FTWindow *) { return true; }
  static bool received(const FTWindow *w, uint32_t p) {
    if (!w->received) return false;
    const auto &runs = w->received->runs;
    auto it = runs.upper_bound(p);
    return it != runs.begin() && std::prev(it)->second >= p;
  }
  // p, not yet received, joins the runs; may throw std::bad_alloc.
  static void addReceived(FTReceived *r, uint32_t p) {
    auto &runs = r->runs;
    const auto next = runs.upper_bound(p);
    const bool joinsNext = next != runs.end() && uint64_t(p) + 1 == next->first;
    if (next != runs.begin()) {
      const auto prev = std::prev(next);
      if (uint64_t(prev->second) + 1 == p) {
        prev->second = joinsNext ? next->second : p;
        if (joinsNext) runs.erase(next);
        return;
      }
    }
    if (joinsNext) {
      auto node = runs.extract(next);
      node.key() = p;
      runs.insert(std::move(node));
      return;
    }
    runs.emplace_hint(next, p, p);
  }
  // Positions only pass the gap forward: a new gap starts with no retries.
  static uint16_t &gapRetries(FTWindow *w) {
    if (w->gapAt != w->nextExpected) {
      w->gapAt = w->nextExpected;
      w->gapRetries = 0;
    }
    return w->gapRetries;
  }

  // u16 length and that many bytes, written at the position's offset. A
  // length of 0, beyond the packet size or beyond the body is refused, and
  // so is one short of a packet anywhere but at the last position (it would
  // leave a hole in the file).
  static int store(FTWindow *w, const FTEvent *e, uint32_t p) {
    uint16_t n = 0;
    if (!e->buf || NBX_getBufUint2(&n, e->buf) != 0) {
      clearErrStack();
      return 0;
    }
    const auto left = static_cast<uint32_t>(e->buf->end - e->buf->cursor);
    if (n == 0 || n > w->packetSize || n > left || (p < w->count && n != w->packetSize)) {
      hxlwin::warnf("File Transfer: ID=%d, drop DATA(%u) of %u bytes", static_cast<int>(w->counter), p, n);
      e->buf->cursor -= 2;  // as it came, should the event be looked at again
      return 0;
    }
    const uint64_t off = uint64_t(w->packetSize) * (p - 1);
    if (!fullWrite(w->fd, e->buf->cursor, n, off)) return FAIL(NBX_ERR_FILE_WRITE);
    e->buf->cursor -= 2;
    if (!w->received && !(w->received = new (std::nothrow) FTReceived)) return FAIL(NBX_ERR_RES_UNAVAILABLE);
    try {
      addReceived(w->received, p);
    } catch (const std::bad_alloc &) {
      return FAIL(NBX_ERR_RES_UNAVAILABLE);
    }
    return 0;
  }

  static int send(FTWindow *w, uint16_t type, uint32_t n) {
    const char *self = self_token_str ? self_token_str : "";
    MsgbufDesc *d = nullptr;
    int rc = HXL_buildLocalHeaderEx(&d, w->peerToken ? w->peerToken : "", self, HXL_MR_SEND_FILE_MSG, 1, 2,
                                    HXL_getMsgPriority(HXL_MR_SEND_FILE_MSG), w->security);
    if (rc == 0 && ((rc = NBX_putBufUint2(24, d)) != 0 || (rc = NBX_putBufUint2(1, d)) != 0 ||
                    (rc = NBX_putBufUint2(type, d)) != 0 || (rc = NBX_putBufUint4(w->ipv4, d)) != 0 ||
                    (rc = NBX_putBufUint4(w->counter, d)) != 0 || (rc = NBX_putBufUint4(w->time, d)) != 0 ||
                    (rc = NBX_putBufUint4(n, d)) != 0 || (rc = NBX_putBufUint4(w->count, d)) != 0)) {
    }
    if (rc == 0 && type == FL_BEGIN) {
      if ((rc = NBX_putBufString(w->receiverToken ? w->receiverToken : "", d)) == 0 &&
          (rc = NBX_putBufString(w->senderToken ? w->senderToken : "", d)) == 0 &&
          (rc = NBX_putBufUint2(w->security, d)) == 0 && (rc = NBX_putBufUint2(w->packetSize, d)) == 0 &&
          (rc = NBX_putBufUint4(w->timeout, d)) == 0 && w->userData) {
        const auto len = static_cast<uint32_t>(w->userData->end - w->userData->base);
        if (len) rc = NBX_putBufStringL(w->userData->base, len, d);
      }
    } else if (rc == 0 && type == FL_BEGINACK) {
      rc = NBX_putBufUint4(w->timeout, d);
    } else if (rc == 0 && type == FL_DATA) {
      const uint16_t len = w->slots[n - 1].length;
      auto *b = static_cast<unsigned char *>(vx_mp_malloc(w->packetSize ? w->packetSize : 1u));
      if (!b) {
        NBX_freeMsgbuf(d);
        return FAIL(NBX_ERR_RES_UNAVAILABLE);
      }
      // A file that changed under the transfer gives fewer bytes than it was measured with.
      if (fullRead(w->fd, b, len, uint64_t(w->packetSize) * (n - 1)) != len) {
        vx_mp_free(b);
        NBX_freeMsgbuf(d);
        return FAIL(NBX_ERR_FILE_READ);
      }
      if ((rc = NBX_putBufUint2(len, d)) == 0) rc = NBX_putBufStringL(b, len, d);
      vx_mp_free(b);
    }
    if (rc != 0) {
      if (d) NBX_freeMsgbuf(d);
      NBX_ERR_INHERENT(rc);
      return rc;
    }
    NBX_resetMsgbufDesc(d);
    rc = HXL_E2Esend(w->peerHost ? w->peerHost : "", w->security, 0, 1, 5, 1, now(), -1, d);
    NBX_freeMsgbuf(d);
    if (rc != 0) {
      NBX_ERR_INHERENT(rc);
      return rc;
    }
    const int id = static_cast<int>(w->counter);
    switch (type) {
      case FL_BEGIN: info("File Transfer: ID=%d, send BEGIN", id); break;
      case FL_BEGINACK: info("File Transfer: ID=%d, send BAGINACK", id); break;
      case FL_DATA: info("File Transfer: ID=%d, send DATA(%d)", id, static_cast<int>(n)); break;
      case FL_ACK: info("File Transfer: ID=%d, send ACK(%d)", id, static_cast<int>(n)); break;
      case FL_NACK: info("File Transfer: ID=%d, send NACK(%d)", id, static_cast<int>(n)); break;
      case FL_FINISH: info("File Transfer: ID=%d, send FINISH", id); break;
      default: info("File Transfer: ID=%d, send FINISHACK", id); break;
    }
    HXL_logMsgIn(1, HXL_MR_SEND_FILE_MSG, 1, self, w->peerToken, w->security, __FILE_NAME__, __LINE__);
    return 0;
  }
};

}  // namespace

extern "C" {

int HXL_FT_send(FTWindow *w, const FTEvent *event, int32_t *result) {
  return hxlwin::Engine<FileWindow>::send(w, event, result);
}

int HXL_FT_receive(FTWindow *w, const FTEvent *event, int32_t *result) {
  return hxlwin::Engine<FileWindow>::receive(w, event, result);
}

void HXL_FT_freeReceived(FTWindow *w) {
  delete w->received;
  w->received = nullptr;
}

}  // extern "C"
