// State of the client library that the role libraries do not link by name.
#ifndef HXLC_INTERNAL_H
#define HXLC_INTERNAL_H
#include <pthread.h>
#include <stdint.h>

#include "hxlclient/hxl_client.h"

namespace hxlc {
// The connection and role flags are read by any caller while the receive
// thread, or a writer that saw the break, resets them.
inline int flag(const int &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
inline void setFlag(int &v, int x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
inline bool connected() { return flag(connected_flag) == 1; }
extern uint16_t max_security;
extern int remote_conn_flag;
extern int keep_errstack_flag;
extern pthread_mutex_t sockfd_w_mutex;
// Fills the library's own message-type table.
void initMsgTable();
// Prints and clears the calling thread's error stack (cleared only unless kept).
void reportErrors();
// True once a connection was made: its end left a notice in the queue.
bool wasConnected();
// Builds one frame (handle null: none) from the caller's payload and writes it.
int buildAndWrite(const char *dst, uint16_t kind, uint16_t type, uint16_t version, MsgbufDesc *payload,
                  uint16_t priority, uint16_t security, const _vx_handle_in *handle);
// Puts an element on the client queue, or hands it straight to a thread
// waiting for it; false (element kept by the caller) when neither could be done.
bool putElem(SDK_queue_elem *e);
// The set of received handles not yet released.
void registerHandle(const _vx_handle_in *h);
void forgetHandle(const _vx_handle_in *h);
bool isLiveHandle(const _vx_handle_in *h);
void releaseHandle(_vx_handle_in *h);
// Reads frames off the receive thread's own descriptor through a buffer:
// frames that arrived together cost one system call, not two each.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // As HXL_SDK_readFrame, from the buffer first.
  int next(MsgbufDesc **body);
  // A whole frame is buffered: next() will not wait for the socket.
  bool whole() const;

 private:
  bool fill();
  int fd_;
  size_t beg_ = 0, end_ = 0;
  unsigned char buf_[16384];
};
// Starts the host-unreachable handler on a thread of its own, which takes the buffer.
bool startUnreachable(MsgbufDesc *buffer);
}  // namespace hxlc
#endif
