/* The end-to-end layer: envelopes between daemons, their RSA key rings, the
 * send path and the receive threads.
 *
 * Ownership: HXL_E2Ereceive takes the descriptor on every return.
 * HXL_E2Esend never takes the caller's message. HXL_dispatch never keeps the
 * buffer it is given. */
#ifndef HXL_E2E_H
#define HXL_E2E_H

#include <stddef.h>
#include <stdint.h>

#include "nbx/hxl_thread.h"
#include "nbx/nbx_msgbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct evp_pkey_st EVP_PKEY_handle;

#define HXL_E2E_KEY_PRIVATE 1
#define HXL_E2E_KEY_PUBLIC 2
#define HXL_E2E_KEY_PRIMARY 4
#define HXL_E2E_KEY_SECONDARY 8

#define HXL_E2E_FLAG_PUBLIC 1
#define HXL_E2E_FLAG_PRIVATE 2
#define HXL_E2E_FLAG_NOAUTH 4
#define HXL_E2E_FLAG_PAD 8

typedef struct AsymKeyEntry {
  EVP_PKEY_handle *key;
  uint32_t kind;
  unsigned char *guid;
  uint32_t guid_len;
  char *host_id;
  struct AsymKeyEntry *prev, *next;
} AsymKeyEntry;

typedef struct HostIDNode {
  char *host_id;
  struct HostIDNode *next;
} HostIDNode;

extern AsymKeyEntry *hxl_pubkey_ring;
extern AsymKeyEntry *hxl_prikey_ring;

/* The delivery of a message to this daemon or its local programs; local is 1
 * for a message that originates on this host. */
int HXL_dispatch(MsgbufDesc *msg, uint16_t security, int local);

int HXL_initE2E(void);
int HXL_E2Esend(const char *dest, uint16_t security, int split, int wrap, uint16_t priority, uint16_t transport,
                uint32_t sendTime, int32_t timeout, MsgbufDesc *msg);
int HXL_E2Ereceive(MsgbufDesc *msg, uint16_t security);
void *HXL_E2Ereceive_thr(void *arg);
/* Opens one queued envelope and dispatches it (the receive threads' pass);
 * false when the queue's counter failed. */
int HXL_E2EreceiveOnce(void);

int encryptMsg(const char *dest, uint16_t security, MsgbufDesc *msg, MsgbufDesc **envelope);
int decryptMsg(MsgbufDesc *envelope, uint16_t security, MsgbufDesc **msg);

int addAsymKey(AsymKeyEntry **ring, int kind, const char *keyFile, const char *pass, const char *hostId,
               const unsigned char *guid, uint32_t guidLen, int primary);
int switchAsymKeyList(AsymKeyEntry **ring, int which);
int switchAsymKeyHostID(const char *oldHostId, const char *newHostId, int which, HostIDNode **replaced);
int freeAsymKeyList(AsymKeyEntry **ring);
int freeAsymKeyHostIDList(HostIDNode **list);

/* The digest keys: from the seal key file's E2EDigestK1..K3, else the
 * built-in ones. Called by HXL_initE2E; again to re-read. */
int HXL_loadE2EDigestKeys(void);
int computeHeaderChecksum(const unsigned char *bytes, size_t len, uint16_t *sum);
int encryptDigest(const unsigned char *in, size_t inLen, const unsigned char iv[8], unsigned char *out,
                  size_t outLen);
int decryptDigest(const unsigned char *in, size_t inLen, const unsigned char iv[8], unsigned char *out,
                  size_t outLen);

/* How many receive threads HXL_initE2E started. */
extern uint16_t hxl_e2e_threads_started;

#ifdef __cplusplus
}
#endif

#endif
