/* Credential sealing: an id and a password packed into one record,
 * enciphered with triple DES in CBCM mode and written as lower-case hex; the
 * server key file whose identity is protected by a sealed SHA-1 digest. */
#ifndef NBX_SEAL_H
#define NBX_SEAL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest id or password a sealed record can carry. */
#define NBX_SEAL_MAX_FIELD 255

/* 0 or -1. out needs 2 * P + 1 bytes, P = (len(id) + len(pw) + 4) rounded up to 8. */
int PL_encryptIDPW(const char* id, const char* pw, char* out, unsigned short outCap);
/* 0 or -1; upper- and lower-case hex are both accepted. */
int PL_decryptIDPW(const char* sealed, char* id, size_t idCap, char* pw, size_t pwCap);
int PL_encryptDigest(const char* text, char* out, unsigned short outCap);
int PL_checkEncryptDigest(const char* text, const char* sealed);

/* Server key file: identity line, optional public key, sealed digest. */
int NBX_exportServerE2EData(const char* hostId, const char* guid, const char* pubKeyFile,
                            const char* level, const char* outFile);
/* pubKeyPath: in, where to write the key (empty: not wanted); out: emptied
 * when the file holds no key. */
int NBX_importServerE2EData(char* hostId, size_t hostIdCap, char* guid, size_t guidCap, char* pubKeyPath,
                            char* level, size_t levelCap, const char* keyFile);

/* Key material. Taken once per process from the key file named by the store
 * key "SealKeyFile" (else the build's default path); without a key file the
 * built-in defaults apply. Lines K1=, K2=, K3=, IV3= (16 hex digits each) and
 * DigestPassword=. path null: that lookup again. 0, or -1 for a malformed file. */
int PL_loadSealKeys(const char* path);

/* Triple DES in CBCM mode (outer cipher keys k1, k2, k1; mask stream from k3
 * over iv1; chaining from iv2), the same bytes as the classic CBCM routine.
 * length need not be a multiple of 8 when enciphering: the last block is
 * zero-padded and written whole. iv1 and iv2 are updated for a next call. */
void NBX_des_ede3_cbcm_encrypt(const unsigned char* in, unsigned char* out, long length,
                               const unsigned char k1[8], const unsigned char k2[8],
                               const unsigned char k3[8], unsigned char iv1[8], unsigned char iv2[8],
                               int enc);

#ifdef __cplusplus
}
#endif

#endif
