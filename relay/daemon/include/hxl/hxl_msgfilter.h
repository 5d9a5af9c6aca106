/* Message-type table: security level and queue priority of each type. */
#ifndef HXL_MSGFILTER_H
#define HXL_MSGFILTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HXL_MSG_TABLE_SIZE 480

typedef struct msg_node {
  uint16_t security;
  uint16_t priority;
} msg_node;

msg_node make_msgnode(uint16_t security, uint16_t priority);
int HXL_initMsgTable(void);
int HXL_setMsgMaxSecurity(uint16_t level);
uint16_t HXL_getMsgSecurity(uint16_t type);
uint16_t HXL_getMsgPriority(uint16_t type);
int HXL_chkMsgSecurity(uint16_t type, uint16_t security);
/* Name of a listed type, or null. */
const char *HXL_getMsgTypeName(uint16_t type);

int sock_readn(int sock, void *buf, uint32_t n);
int sock_writen(int sock, const void *buf, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
