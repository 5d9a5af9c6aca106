// State of the client library that the role libraries do not link by name.
#ifndef HXLC_INTERNAL_H
#define HXLC_INTERNAL_H
#include <pthread.h>
#include <stdint.h>

namespace hxlc {
extern uint16_t max_security;
extern int remote_conn_flag;
extern int keep_errstack_flag;
extern pthread_mutex_t sockfd_w_mutex;
// Fills the library's own message-type table.
void initMsgTable();
// Prints and clears the calling thread's error stack (cleared only unless kept).
void reportErrors();
}  // namespace hxlc
#endif
