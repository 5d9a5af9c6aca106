// The acknowledged window, written once for both of its users: messages in
// memory (16-bit positions) and files (32-bit positions). A traits class
// supplies the clock, the retry limit, how segments are built and sent and
// how a DATA is stored; everything about states, timers, retries, ACK and
// NACK lives here.
//
// Window fields used (same names in both records): count, windowStart (base),
// windowEnd (top), nextExpected, state, deadline, timeout, currentTimeout,
// retries, windowSize, slots[i].retries (sender). Event fields: type, sequence.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "hxl/hxl_fl.h"
#include "hxl/hxl_global.h"
#include "nbx/nbx_errtrace.h"

namespace hxlwin {

enum : uint16_t { S_OPENING = 0, S_OPENED = 2, S_SENDING = 3, S_RECEIVING = 4, S_RECEIVED = 9, S_CLOSING = 10 };

// Test hook: every segment a window hands on, after it left (file is 1 for
// the file window).
extern "C" void (*hxl_window_trace)(int file, uint16_t type, uint32_t number);

inline void warnf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void warnf(const char *fmt, ...) {
  char line[300];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  HXL_logWarningIn(line, __FILE_NAME__, __LINE__);
}

template <class T>
struct Engine {
  using W = typename T::Window;
  using E = typename T::Event;

  static void fresh(W *w) {
    w->currentTimeout = w->timeout;
    w->deadline = T::now() + w->currentTimeout;
  }
  static void backOff(W *w) {
    const uint64_t doubled = uint64_t(w->currentTimeout) * 2;
    w->currentTimeout = doubled > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(doubled);
    w->deadline = T::now() + w->currentTimeout;
  }
  static bool beyondLimit(uint32_t tries) { return tries > T::maxRetries(); }

  // T::send gives 1 for a segment the window does not send (ACK and NACK of
  // an unacknowledged window): that succeeds.
  static int seg(W *w, uint16_t type, uint32_t n) {
    const int rc = T::send(w, type, n);
    if (rc == 0 && hxl_window_trace) hxl_window_trace(T::kFile, type, n);
    return rc > 0 ? 0 : rc;
  }
  // DATA from..to in order; a failure names its position.
  static int dataRange(W *w, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; ++i) {
      const int rc = seg(w, FL_DATA, static_cast<uint32_t>(i));
      if (rc != 0) {
        char text[200];
        snprintf(text, sizeof text, "i=%d, [%s(%d)]", static_cast<int>(i), __FILE_NAME__, __LINE__);
        setInherentError(rc, text);
        return rc;
      }
    }
    return 0;
  }
  static uint32_t topFrom(const W *w, uint64_t base) {
    const uint64_t t = base + w->windowSize - 1;
    return static_cast<uint32_t>(t < w->count ? t : w->count);
  }
  static int strange(const char *where, uint16_t type, int32_t *res) {
    warnf("%s %s strange type(%d)", T::kName, where, type);
    *res = FL_ACTION_NONE;
    return 0;
  }

  static int send(W *w, const E *e, int32_t *res) {
    *res = FL_ACTION_NONE;
    int rc = 0;
    switch (w->state) {
      case S_OPENING:
        if (e->type == FL_START) {
          if ((rc = seg(w, FL_BEGIN, 0)) != 0) return rc;
          w->deadline = T::now() + w->currentTimeout;
          *res = FL_ACTION_DEADLINE;
          if (T::kFile && w->count == 0) w->state = S_CLOSING;  // nothing to send but the close
        } else if (e->type == FL_TIMER) {
          if (beyondLimit(++w->retries)) {
            *res = FL_ACTION_GIVEN_UP;
            return 0;
          }
          if ((rc = seg(w, FL_BEGIN, 0)) != 0) return rc;
          backOff(w);
          *res = FL_ACTION_DEADLINE;
        } else if (e->type == FL_BEGINACK) {
          w->windowStart = 1;
          w->windowEnd = topFrom(w, 1);
          w->currentTimeout = w->timeout;
          if ((rc = dataRange(w, 1, w->windowEnd)) != 0) return rc;
          if (T::acknowledged(w)) {
            w->state = S_SENDING;
          } else {
            if ((rc = seg(w, FL_FINISH, 0)) != 0) return rc;
            w->state = S_CLOSING;
          }
          *res = FL_ACTION_DEADLINE;
        } else {
          return strange("send_s0", e->type, res);
        }
        return 0;
      case S_SENDING:
        if (e->type == FL_ACK) {
          const uint32_t a = e->sequence;
          if (a < w->windowStart || a > w->windowEnd) return 0;
          if (a == w->count) {
            w->retries = 0;
            if ((rc = seg(w, FL_FINISH, 0)) != 0) return rc;
            fresh(w);
            w->state = S_CLOSING;
            *res = FL_ACTION_DEADLINE;
            return 0;
          }
          w->windowStart = a + 1;
          const uint32_t old = w->windowEnd;
          w->windowEnd = topFrom(w, w->windowStart);
          if (old >= w->windowEnd) return 0;
          if ((rc = dataRange(w, uint64_t(old) + 1, w->windowEnd)) != 0) return rc;
          fresh(w);
          *res = FL_ACTION_DEADLINE;
        } else if (e->type == FL_NACK) {
          const uint32_t n = e->sequence;
          if (n < w->windowStart || n > w->count) return 0;  // never indexes the slots
          if (n == w->windowStart) {
            if (beyondLimit(++w->slots[n - 1].retries)) {
              *res = FL_ACTION_GIVEN_UP;
              return 0;
            }
            if ((rc = seg(w, FL_DATA, n)) != 0) return rc;
          } else {
            if ((rc = seg(w, FL_DATA, n)) != 0) return rc;
            w->windowStart = n;
            const uint32_t old = w->windowEnd;
            w->windowEnd = topFrom(w, n);
            if (old < w->windowEnd && (rc = dataRange(w, n, uint64_t(w->windowEnd) - 1)) != 0) return rc;
          }
          fresh(w);
          *res = FL_ACTION_DEADLINE;
        } else if (e->type == FL_TIMER) {
          if (beyondLimit(++w->slots[w->windowStart - 1].retries)) {
            *res = FL_ACTION_GIVEN_UP;
            return 0;
          }
          if ((rc = seg(w, FL_DATA, w->windowStart)) != 0) return rc;
          backOff(w);
          *res = FL_ACTION_DEADLINE;
        } else {
          return strange("send_s3", e->type, res);
        }
        return 0;
      case S_CLOSING:
        if (e->type == FL_FINISHACK) {
          *res = FL_ACTION_FINISHED;
        } else if (e->type == FL_ACK || (T::kFile && e->type == FL_BEGINACK)) {
          if (e->sequence != w->count) return 0;
          if ((rc = seg(w, FL_FINISH, 0)) != 0) return rc;
          fresh(w);
          *res = FL_ACTION_DEADLINE;
        } else if (e->type == FL_TIMER) {
          if (beyondLimit(++w->retries)) {
            // A message counts as delivered. A file's receiver answers the
            // FINISH only once its program was told of the file: without the
            // answer nobody has it (an empty file's BEGIN may not even have
            // been answered).
            *res = T::kFile ? FL_ACTION_GIVEN_UP : FL_ACTION_FINISHED;
            return 0;
          }
          if ((rc = seg(w, FL_FINISH, 0)) != 0) return rc;
          backOff(w);
          *res = FL_ACTION_DEADLINE;
        } else {
          return strange("send_s10", e->type, res);
        }
        return 0;
      default:
        warnf("%s: strange state(%d)", T::kSendName, w->state);
        return 0;
    }
  }

  static int receiveData(W *w, const E *e, int32_t *res) {
    const uint32_t s = e->sequence;
    if (s == 0 || s > w->count) return 0;  // outside the window: ignored
    int rc;
    if (s > w->nextExpected) {
      if (!T::received(w, s) && (rc = T::store(w, e, s)) != 0) return rc;
      if (T::received(w, s) && s > w->highestStored) w->highestStored = s;
      uint16_t &gap = T::gapRetries(w);
      if (gap != 0) return 0;  // one NACK per gap until the timer runs out
      gap = 1;
      if ((rc = seg(w, FL_NACK, w->nextExpected)) != 0) return rc;
      fresh(w);
      *res = FL_ACTION_DEADLINE;
      return 0;
    }
    if (s < w->nextExpected) return seg(w, FL_ACK, w->nextExpected - 1u);
    if (!T::received(w, s) && (rc = T::store(w, e, s)) != 0) return rc;
    if (!T::received(w, s)) return 0;  // refused: still missing
    if (s > w->highestStored) w->highestStored = s;
    uint64_t i = w->nextExpected;
    while (i <= w->count && T::received(w, static_cast<uint32_t>(i))) ++i;
    if (i > w->count) {
      if ((rc = seg(w, FL_ACK, w->count)) != 0) return rc;
      w->state = S_RECEIVED;
      w->retries = 0;
      fresh(w);
      *res = FL_ACTION_DEADLINE;
      return 0;
    }
    w->nextExpected = static_cast<uint32_t>(i);
    // A gap is left when anything past it came: asked from the highest
    // position written, not by walking the slots (a peer's BEGIN may
    // announce billions of them).
    rc = w->highestStored >= i ? seg(w, FL_NACK, w->nextExpected) : seg(w, FL_ACK, w->nextExpected - 1u);
    if (rc != 0) return rc;
    fresh(w);
    *res = FL_ACTION_DEADLINE;
    return 0;
  }

  static int receive(W *w, const E *e, int32_t *res) {
    *res = FL_ACTION_NONE;
    int rc = 0;
    switch (w->state) {
      case S_OPENED:
        if (e->type == FL_BEGIN) {
          if ((rc = seg(w, FL_BEGINACK, 0)) != 0) return rc;
          fresh(w);
          *res = FL_ACTION_DEADLINE;
          if (T::kFile && w->count == 0) w->state = S_RECEIVED;  // the FINISH completes it
        } else if (e->type == FL_DATA) {
          if (e->sequence == 0 || e->sequence > w->count) return 0;
          w->state = S_RECEIVING;
          return receiveData(w, e, res);
        } else if (e->type == FL_TIMER) {
          if (beyondLimit(++w->retries)) {
            *res = FL_ACTION_GIVEN_UP;
            return 0;
          }
          if ((rc = seg(w, FL_BEGINACK, 0)) != 0) return rc;
          backOff(w);
          *res = FL_ACTION_DEADLINE;
        } else {
          return strange("recv_s2", e->type, res);
        }
        return 0;
      case S_RECEIVING:
        if (e->type == FL_DATA) return receiveData(w, e, res);
        if (e->type == FL_TIMER) {
          if (beyondLimit(++T::gapRetries(w))) {
            *res = FL_ACTION_GIVEN_UP;
            return 0;
          }
          if ((rc = seg(w, FL_NACK, w->nextExpected)) != 0) return rc;
          backOff(w);
          *res = FL_ACTION_DEADLINE;
          return 0;
        }
        return strange("recv_s4", e->type, res);
      case S_RECEIVED:
        if (e->type == FL_DATA) return seg(w, FL_ACK, w->count);
        if (e->type == FL_FINISH) {
          if ((rc = seg(w, FL_FINISHACK, 0)) != 0) return rc;
          *res = FL_ACTION_FINISHED;
          return 0;
        }
        if (e->type == FL_TIMER) {
          if (beyondLimit(++w->retries)) {
            *res = FL_ACTION_FINISHED;  // complete: delivered
            return 0;
          }
          if ((rc = seg(w, FL_ACK, w->count)) != 0) return rc;
          backOff(w);
          *res = FL_ACTION_DEADLINE;
          return 0;
        }
        return strange("recv_s9", e->type, res);
      default:
        warnf("%s: strange state(%d)", T::kRecvName, w->state);
        return 0;
    }
  }
};

}  // namespace hxlwin
