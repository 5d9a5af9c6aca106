/* GUIDs of the infrastructure: 16 bytes in network order, bytes 0-5 the
 * host's hardware id, 6-9 the time in seconds, 10-13 a random 32-bit
 * number, 14-15 a random (or serial) 16-bit number; text form
 * "%02X%02X%02X%02X%02X%02X-%08X-%04X-%04X-%04X". And the path separator. */
#ifndef DM_GUID_H
#define DM_GUID_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  unsigned char data[16];
} tagVX_GUID;

#define DM_GUID_TEXT_LEN 36

/* 1, or 0 when no hardware id can be had. */
int dm_createGuid(tagVX_GUID* guid);
int dm_createGuidWithSN(tagVX_GUID* guid, unsigned short sn);
/* 1, or 0 for a null pointer or size below 37. */
int dm_transGuidToString(const tagVX_GUID* guid, char* text, int size);
/* 1 for a text under 37 characters holding exactly 32 hex digits besides hyphens. */
int dm_transStringToGuid(tagVX_GUID* guid, const char* text);
/* Host-order fields of a GUID; any output may be null. Type 2 for an id
 * beginning 'S','O', 3 for 'T','Z', else 1. 0 when the GUID is missing. */
int dm_parseGuid(const tagVX_GUID* guid, int* hwType, unsigned char hwId[6], uint32_t* time,
                 uint16_t* part1, uint16_t* part2, uint16_t* part3);
/* 'S','O' and the 4-byte host id (type 2); 0 when both pointers are null. */
int dm_getHardwareID(int* hwType, unsigned char hwId[6]);
char dm_getPathChar(char* out);

/* The 6 bytes that begin every GUID of this host: a network interface's
 * address, else a random id kept in a 0600 file (never all zeros). 1 or 0. */
int dm_guidHardwareAddress(unsigned char out[6]);
/* Where the generated id is kept (null: the build default). */
void dm_setHardwareIdFile(const char* path);
/* 0: do not look at network interfaces (hosts where their addresses change). */
void dm_setUseInterfaceAddress(int use);

#ifdef __cplusplus
}
#endif

#endif
