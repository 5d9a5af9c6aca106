// The receive loop: every message the daemon delivers goes to a detached
// thread of its own that dispatches it by type, at most 25 in hand at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <condition_variable>
#include <mutex>

#include "agentmain.h"
#include "agenthandlers.h"
#include "agentproduct.h"
#include "entlogger.h"
#include "entthread.h"
#include "nbx/nbx_errcodes.h"

#define AG_UNIT "agentrecv"

namespace {

// A counting semaphore private to this process: nobody else can take its
// units or remove it.
class CSem {
 public:
  // Fails with -1 while the semaphore is already open, so a second Create cannot reset the count
  // under running threads. After Close it may be created afresh with a new count.
  int Create(int value) {
    std::lock_guard<std::mutex> lk(m_);
    if (held_) return -1;
    held_ = true;
    value_ = value;
    return 0;
  }
  // The wait ends on a free unit or on Close. The second test of held_ tells the two apart: a
  // waiter woken by Close returns -1 and takes no unit.
  int Lock() {
    std::unique_lock<std::mutex> lk(m_);
    if (!held_) return -1;
    cv_.wait(lk, [this] { return value_ > 0 || !held_; });
    if (!held_) return -1;
    --value_;
    return 0;
  }
  // The count has no upper limit, so each successful Lock must be matched by exactly one UnLock.
  // After Close it returns -1 and changes nothing, which lets a handler that finishes late call it
  // without harm.
  int UnLock() {
    std::lock_guard<std::mutex> lk(m_);
    if (!held_) return -1;
    ++value_;
    cv_.notify_one();
    return 0;
  }
  int Close() {
    std::lock_guard<std::mutex> lk(m_);
    if (!held_) return -1;
    held_ = false;
    cv_.notify_all();
    return 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int value_ = 0;
  bool held_ = false;
};

// Kept for the life of the process: handler threads still running at exit
// give their units back to a live object.
CSem &g_msg_sem = *new CSem;

typedef int (*Handler)(en_message_t *);
struct Route {
  uint16_t type;
  Handler fn;
};

// Types not listed here are offered to the product adapter. Keep each type once: the lookup runs
// through the whole table, and the last match would win.
const Route kRoutes[] = {
    {4, dealHandleTurnOnDebugRequest},
    {6, dealHandleTurnOffDebugRequest},
    {352, dealFileSentResultNotify},
    {376, dealServerHostIDChangeNotify},
    {677, dealHandleDMEntityUpdateStatusRequest},
    {1001, dealStartScanNowRequest},
    {1003, dealStopScanNowRequest},
    {1005, dealStartRealtimeScanRequest},
    {1007, dealStopRealtimeScanRequest},
    {1009, dealBlockConfRequest},
    {1011, dealScanNowConfRequest},
    {1013, dealRealTimeScanConfRequest},
    {1053, dealGetDebugFileRequest},
    {1101, dealUpdatePatternRequest},
    {1103, dealUpdateEngineRequest},
    {1105, dealUpdateProductRequest},
    {1211, dealUploadProfileRequest},
    {2105, dealGetDataRequest},
    {2107, dealSetDataRequest},
    {2109, dealHandleGenericCommandRequest},
    {2111, dealHandleStartRedAlert},
    {2113, dealHandleStopRedAlert},
    {6007, dealHandleGLTCleanResultRequest},
};

}  // namespace

// Releases the sender token, the buffer and the message itself, then clears the caller's pointer.
// A handler that has given recv_buf away must set it to null first, or the buffer would be
// released twice here.
void free_message(en_message_t **msg) {
  if (!msg || !*msg) return;
  if ((*msg)->sender) MR_freeToken((*msg)->sender);
  if ((*msg)->recv_buf) NBX_freeMsgbuf((*msg)->recv_buf);
  std::free(*msg);
  *msg = nullptr;
}

// Owns the message and one unit of g_msg_sem from the moment the thread starts. Both paths out
// give the unit back; without that the receive loop would stop after 25 messages.
void *handleMessage(void *arg) {
  const char *func = "handleMessage";
  en_message_t *msg = static_cast<en_message_t *>(arg);
  if (!msg) {
    g_msg_sem.UnLock();
    return nullptr;
  }
  Handler fn = nullptr;
  for (const Route &r : kRoutes)
    if (r.type == msg->type) fn = r.fn;
  if (fn) {
    const int rc = fn(msg);
    if (msg->type == 1211)
      AG_LOG(EN_LOG_DEBUG, func, rc == 1 ? "EN_UPLOAD_PROFILE_SUCCESS" : "EN_UPLOAD_PROFILE_ERROR", rc == 0 ? -1 : 0);
  } else {
    AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_isCommandSupported]", 1);
    int code;
    if (EN_isCommandSupported(msg->type) == 1) {
      EN_dealPrivateCommandMessage(msg);
      code = 1;
    } else {
      code = dealUnknownMessage(msg);
    }
    AG_LOG(EN_LOG_INFO, func, "[After product api:EN_isCommandSupported]", code);
  }
  free_message(&msg);
  g_msg_sem.UnLock();
  return nullptr;
}

int32_t receiveMessage() {
  const char *func = "receiveMessage";
  g_msg_sem.Create(25);
  int last = 0;
  while (g_bStopProduct == 0) {
    // Zeroed memory matters: after a receive that delivered nothing, free_message still looks at
    // sender and recv_buf and must find null there.
    en_message_t *msg = static_cast<en_message_t *>(std::calloc(1, sizeof(en_message_t)));
    if (!msg) continue;
    // The unit is taken before the receive, not after it. With 25 handlers running, the next
    // message is therefore not fetched until one of them ends.
    g_msg_sem.Lock();
    // A timeout is the normal idle result, so the line is not repeated after one; otherwise a
    // quiet agent would fill its log.
    if (last != NBX_ERR_TIMEOUT) AG_LOG(EN_LOG_DEBUG, func, "Waiting for receive message", last);
    // Read before the receive, so that a connection replaced during the call shows up as a changed
    // number. An odd number means a replacement is under way: 4 before and 5 or 6 after both tell
    // that the error came from the old connection.
    const int gen = g_reconnect_gen.load();
    const int rc = MR_receive(5, &msg->type, &msg->version, &msg->recv_buf, &msg->sender, &msg->security,
                              &msg->handle);
    last = rc;
    if (rc == 0) {
      AG_LOG(EN_LOG_DEBUG, func, "Message received", 0);
      EN_thread_t tid;
      const int t = EN_thread_create(handleMessage, msg, &tid);
      // No thread took over, so the message and the unit still belong to this loop and are given
      // back here.
      if (t != 0) {
        AG_LOG(EN_LOG_FATAL, func, "cannot create handleMessage() thread", t);
        free_message(&msg);
        g_msg_sem.UnLock();
      }
      continue;
    }
    g_msg_sem.UnLock();
    if (rc == NBX_ERR_TIMEOUT && g_bStopProduct == 0) {
      free_message(&msg);
      continue;
    }
    // The connection was being replaced: the next receive uses the new one
    // (or fails for good when no new one came).
    if (rc != NBX_ERR_TIMEOUT && g_bStopProduct == 0 && (gen != g_reconnect_gen.load() || (gen & 1) != 0)) {
      free_message(&msg);
      while ((g_reconnect_gen.load() & 1) != 0) usleep(50 * 1000);
      // Treated like a timeout, so the next round does not log the error of the connection that
      // was replaced.
      last = NBX_ERR_TIMEOUT;
      continue;
    }
    if (rc != NBX_ERR_TIMEOUT) AG_LOG(EN_LOG_FATAL, func, "MR_receive() error", rc);
    // Reached on a lasting receive error or when a stop was requested during the wait. The adapter
    // is told to stop only in the first case, where the flag is still 0.
    if (g_bStopProduct == 0) {
      AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_stopProduct]", 0);
      EN_stopProduct(0);
      AG_LOG(EN_LOG_INFO, func, "[After product api:EN_stopProduct]", 0);
    }
    unlink_file("STOP_Entity.cmd", g_strWorkingPath.c_str());
    AG_LOG(EN_LOG_FATAL, func, "entity abort execution", rc);
    free_message(&msg);
    return 0;
  }
  g_msg_sem.Close();
  return 0;
}
