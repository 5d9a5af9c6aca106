/* Numeric result codes of the infrastructure base libraries. */
#ifndef NBX_ERRCODES_H
#define NBX_ERRCODES_H

#define NBX_OK 0

/* general and message buffer */
#define NBX_ERROR                        (-1)
#define NBX_ERR_BUF_INVALID              (-10)
#define NBX_ERR_BUF_DESC_INVALID         (-11)
#define NBX_ERR_BUF_MEM_REALLOC_FAILED   (-12)
#define NBX_ERR_BUF_MEM_AllOC_FAILED     (-13)
#define NBX_ERR_BUF_GET_ONLY             (-14)
#define NBX_ERR_BUF_PUT_ONLY             (-15)
#define NBX_ERR_BUF_LIMIT_VIOLATION      (-16)

/* calls, connections and the management model */
#define NBX_ERR_TIMEOUT                  (-100)
#define NBX_ERR_ILLEGAL_PARAM            (-101)
#define NBX_ERR_NOT_IMPLEMENTED          (-102)
#define NBX_ERR_CONNECTION_BROKEN        (-103)
#define NBX_ERR_NOT_CONNECTED            (-104)
#define NBX_ERR_MULTI_CONNECTED          (-105)
#define NBX_ERR_RES_UNAVAILABLE          (-106)
#define NBX_ERR_HXL_UNREACHABLE          (-107)
#define NBX_ERR_REPLY_MSG_MISMATCH       (-108)
#define NBX_ERR_HOST_OFFHOUR             (-109)
#define NBX_ERR_MSG_FILTERED             (-110)
#define NBX_ERR_ILLEGAL_HOST             (-111)
#define NBX_ERR_ILLEGAL_GUID             (-112)
#define NBX_ERR_NO_MAGNT_HOST            (-113)
#define NBX_ERR_TOO_MANY_MAGNT_HOSTS     (-114)
#define NBX_ERR_TOO_MANY_ENTITIES        (-115)
#define NBX_ERR_TOO_MANY_SC              (-116)
#define NBX_ERR_HOST_REG                 (-117)
#define NBX_ERR_ILLEGAL_ENTITY           (-118)
#define NBX_ERR_ILLEGAL_SC               (-119)
#define NBX_ERR_HOST_UNREACHABLE         (-120)
#define NBX_ERR_FILE_OPEN                (-121)
#define NBX_ERR_FILE_READ                (-122)
#define NBX_ERR_FILE_WRITE               (-123)
#define NBX_ERR_FILE_SEEK                (-124)
#define NBX_ERR_NOT_DIRECTORY_MODULE     (-125)
#define NBX_ERR_NOT_SERVICE_COMPONENT    (-126)
#define NBX_ERR_DESTINATION_ERROR        (-127)
#define NBX_ERR_MULTI_ATTACHMENT         (-128)
#define NBX_ERR_PROHIBIT_MSG_TYPE        (-129)
#define NBX_ERR_INVALID_SENDER           (-130)
#define NBX_ERR_CONNECT_REJECTED         (-131)
#define NBX_ERR_MSG_SECURITY_NOT_MATCH   (-132)
#define NBX_ERR_LOCAL_HXL_INTERNAL       (-133)

/* directory module and queues */
#define DM_ERR_ENTITY_NOT_EXIST          (-298)
#define DM_ERR_AGENT_NOT_EXIST           (-299)
/* the DM's answers that the role libraries and the agent read */
#define DM_ERR_SC_ID_TOO_LONG            (-502)
#define DM_ERR_CHECK_ID_PASSWORD_FAILED  (-506)
#define DM_ERR_WRONG_ATTACH_TYPE         (-507)
#define DM_ERR_DETACH_WRONG_SC           (-520)
#define DM_ERR_SC_NOT_FOUND              (-521)
#define DM_ERR_CERTIFICATION             (-531)
#define DM_ERR_ENTITY_PURGED             (-533)
#define DM_ERR_SC_ID_CANNOT_BE_EMPTY_STRING (-559)
#define NBX_ERR_QUEUEEMPTY               (-300)
#define NBX_ERR_QUEUENOTFOUND            (-301)

/* end-to-end security */
#define NBX_ERR_E2E_NO_ASYM_KEY          (-320)
#define NBX_ERR_E2E_GEN_ASYM_KEY         (-321)
#define NBX_ERR_E2E_GEN_SYM_KEY          (-322)
#define NBX_ERR_E2E_ENCRYPT              (-323)
#define NBX_ERR_E2E_DECRYPT              (-324)
#define NBX_ERR_E2E_HDR_CKSUM            (-325)
#define NBX_ERR_E2E_MSG_DIGEST           (-326)
#define NBX_ERR_E2E_HDR_MISMATCH         (-327)
#define NBX_ERR_E2E_IMPORT_ASYM_KEY      (-328)
#define NBX_ERR_E2E_REMOVE_ASYM_KEY      (-329)
#define NBX_ERR_E2E_OPENSSL              (-330)

/* routing and priority queue */
#define NBX_ERR_NAME_RESOLVE_FAILED      (-340)
#define NBX_ERR_ROUTE_NAME_CACHE         (-341)
#define NBX_ERR_PQUEUE_INSERTQN_FAILED   (-360)
#define NBX_ERR_PQUEUE_DELETEQN_FAILED   (-361)

/* transport resources */
#define NBX_ERR_RSC_INIT_FAILED          (-380)
#define NBX_ERR_RSC_HDRFMT_ERROR         (-381)
#define NBX_ERR_SOCKET_INIT_FAILED       (-382)
#define NBX_ERR_SOCKET_CONNECT_FAILED    (-383)
#define NBX_ERR_NEGO_SEND_FAILED         (-384)
#define NBX_ERR_NEGO_RECV_FAILED         (-385)
#define NBX_ERR_TCP_SEND_FAILED          (-386)
#define NBX_ERR_UDP_SEND_FAILED          (-387)
#define NBX_ERR_TCP_RECV_FAILED          (-388)
#define NBX_ERR_UDP_RECV_FAILED          (-389)
#define NBX_ERR_UDP_RECVPEEK_FAILED      (-390)
#define NBX_ERR_SOCKET_SELECT_FAILED     (-391)
#define NBX_ERR_SOCKET_ACCEPT_FAILED     (-392)
#define NBX_ERR_SOCKET_CLOSE_FAILED      (-393)
#define NBX_ERR_SSL_INIT_FAILED          (-394)

/* memory */
#define NBX_ERR_MEM_ALLOC_FAILED         (-470)
#define NBX_ERR_MEM_REALLOC_FAILED       (-471)

/* threads and locks */
#define NBX_ERR_THREAD_HANDLE_INVALID    (-480)
#define NBX_ERR_MUTEX_INIT               (-481)
#define NBX_ERR_MUTEX_LOCK               (-482)
#define NBX_ERR_MUTEX_UNLOCK             (-483)
#define NBX_ERR_MUTEX_DESTROY            (-484)
#define NBX_ERR_PV_INIT                  (-485)
#define NBX_ERR_PV_LOCK                  (-486)
#define NBX_ERR_PV_UNLOCK                (-487)
#define NBX_ERR_PV_DESTROY               (-488)
#define NBX_ERR_EVENT_INIT               (-489)
#define NBX_ERR_EVENT_LOCK               (-490)
#define NBX_ERR_EVENT_UNLOCK             (-491)
#define NBX_ERR_EVENT_DESTROY            (-492)

/* longest wait any timed primitive accepts, in seconds */
#define NBX_MAX_WAIT_SECONDS 50000000

#endif
