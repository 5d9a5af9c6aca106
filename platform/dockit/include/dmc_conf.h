/* The document kit's configuration library: values of named keys. */
#ifndef DMC_CONF_H
#define DMC_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the value of key into buffer (length bytes with the NUL) and
 * returns 1; 0 with an empty buffer when the key is not set or its value
 * does not fit. */
int dmc_GetKeyValue(const char *key, char *buffer, int length);

#ifdef __cplusplus
}
#endif

#endif
