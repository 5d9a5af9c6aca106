/* Structured values of NBX.cfg (host ids, proxy lists, out-proxy, key and
 * product records, private keys) built and taken apart in caller buffers,
 * and the product start/stop handshake through the store. Every output
 * buffer comes with its capacity; a result that does not fit gives -1 and
 * leaves the buffer as it was. */
#ifndef NBX_CODEC_H
#define NBX_CODEC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* proxy signs by type: 0 '&' (SOCKS), 1 '~' and 2 '*' (HTTP CONNECT) */
extern const char proxy_type_sign[4];
/* the fixed id sealed with a private key's pass phrase */
#define NBX_PRIVATE_KEY_ID "qatqammxiEN"

/* '|'-joined address lists: address ":" port */
int MR_addAddrToHost(const char* addr, unsigned short port, char* list, size_t listCap);
int MR_removeAddrFromHost(const char* addr, unsigned short port, char* list);
int MR_queryAddrNo(const char* list);
int MR_queryAddr(unsigned short n, char* addr, size_t addrCap, unsigned short* port, const char* list);

/* '|'-joined proxy lists: host ":" port ["#" sealed] sign */
int MR_addProxyToProxyHost(const char* host, unsigned short port, int type, const char* uid, const char* pw,
                           char* list, size_t listCap);
int MR_removeProxyFromProxyHost(const char* host, unsigned short port, char* list);
int MR_queryProxyNo(const char* list);
int MR_queryProxy(unsigned short n, char* host, size_t hostCap, unsigned short* port, int* type, char* uid,
                  size_t uidCap, char* pw, size_t pwCap, const char* list);

/* host id: [outbound ">"] [proxy list] address list */
int MR_composeHostID(const char* outbound, const char* proxy, const char* addr, char* out, size_t outCap);
int MR_decomposeHostID(char* outbound, size_t outboundCap, char* proxy, size_t proxyCap, char* addr,
                       size_t addrCap, const char* hostId);
/* outbound path: [proxy list] [outbound ">"] */
int MR_composeOutboundPath(const char* proxy, const char* outbound, char* out, size_t outCap);
int MR_decomposeOutboundPath(char* proxy, size_t proxyCap, char* outbound, size_t outboundCap, char* value);
/* articulation point: a host id, or a host id followed by ">" */
int MR_composeArticulationPoint(const char* plain, const char* gtForm, char* out, size_t outCap);
int MR_decomposeArticulationPoint(char* plain, size_t plainCap, char* gtForm, size_t gtCap, char* value);

/* out-proxy records: TAB host " " port " " type " " sealed */
int MR_addOutProxy(const char* host, unsigned short port, unsigned short type, const char* uid, const char* pw,
                   char* list, size_t listCap);
int MR_removeOutProxy(const char* host, unsigned short port, char* list);
int MR_queryOutProxyNo(const char* list);
int MR_queryOutProxy(unsigned short n, char* host, size_t hostCap, unsigned short* port, unsigned short* type,
                     char* uid, size_t uidCap, char* pw, size_t pwCap, const char* list);
int MR_findOutProxy(const char* host, unsigned short port, unsigned short* type, char* uid, size_t uidCap,
                    char* pw, size_t pwCap, const char* list);

/* public-key records: TAB host id ";PL;" GUID ";PL;" key */
int MR_addE2EPublicKey(const char* hostId, const char* guid, const char* key, char* list, size_t listCap);
int MR_removeE2EPublicKey(const char* hostId, const char* guid, char* list);
int MR_queryE2EPublicKeyNo(const char* list);
int MR_queryE2EPublicKey(unsigned short n, char* hostId, size_t hostIdCap, char* guid, size_t guidCap,
                         char* key, size_t keyCap, const char* list);

/* product records: TAB name ";PL;" start parameter ";PL;" plug-in library */
int PL_addProductInfo(const char* name, const char* param, const char* lib, char* list, size_t listCap);
int PL_removeProductInfo(const char* name, char* list);
int PL_queryProductNo(const char* list);
int PL_queryProduct(unsigned short n, char* name, size_t nameCap, char* param, size_t paramCap, char* lib,
                    size_t libCap, const char* list);
int PL_findProduct(const char* name, char* param, size_t paramCap, char* lib, size_t libCap, const char* list);

/* two-part values: key file name ";PL;" sealed pass phrase; first ";PL;" second */
int MR_composeE2EPrivateKey(const char* keyFile, const char* pass, char* out, size_t outCap);
int MR_decomposeE2EPrivateKey(char* keyFile, size_t keyFileCap, char* pass, size_t passCap, const char* value);
int MR_composeSSLPrivateKey(const char* keyFile, const char* pass, char* out, size_t outCap);
int MR_decomposeSSLPrivateKey(char* keyFile, size_t keyFileCap, char* pass, size_t passCap, const char* value);
int PL_composeNBXInfo(const char* first, const char* second, char* out, size_t outCap);
int PL_decomposeNBXInfo(char* first, size_t firstCap, char* second, size_t secondCap, const char* value);
/* Parts found (1 to 2, 1 to 3), or -1 when a part does not fit its output. */
int pl_sscanf2(const char* text, char* first, size_t firstCap, char* second, size_t secondCap);
int pl_sscanf3(const char* text, char* first, size_t firstCap, char* second, size_t secondCap, char* third,
               size_t thirdCap);

/* product start and stop through the store keys AddProduct / RemoveProduct;
 * the wait for the answer is the store key "ProductWaitSeconds" (120 by default) */
int NBX_startProduct(const char* name, const char* lib, const char* param);
int NBX_stopProduct(const char* name);
int DM_CreateSQLTable(void);
int DM_CreateOracleTable(const char* first, const char* second);

#ifdef __cplusplus
}
#endif

#endif
