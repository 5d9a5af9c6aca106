/* Enciphered texts: "!CRYPT!" followed by base64url (no padding) of a
 * 12-byte nonce, the AES-256-GCM cipher text and its 16-byte tag. The key is
 * 32 bytes kept as 64 hex digits in a 0600 key file beside NBX.cfg. */
#ifndef DM_CRYPT_H
#define DM_CRYPT_H

#ifdef __cplusplus
extern "C" {
#endif

#define DM_CRYPT_MARK "!CRYPT!"

/* Characters written (the terminating zero not counted); 0 for bad
 * arguments or without a key; minus the needed size (zero included) when
 * outSize is too small. */
int dm_encryptString(const char* plain, char* out, int outSize);
/* In place: 0 and the plain text; a text without the mark is made empty and
 * gives 0; a failure gives non-zero and the empty text; null gives -1. */
int dm_decryptString(char* text);

/* Takes the key from the file (null: the build default path). 0, or -1 when
 * the file is missing, readable by others, or not 64 hex digits; the key is
 * then unset. */
int dm_loadCryptKey(const char* path);
/* Makes a new key file (exclusive, 0600) with a random key. 0 or -1. */
int dm_createCryptKeyFile(const char* path);
void dm_clearCryptKey(void);

#ifdef __cplusplus
}
#endif

#endif
