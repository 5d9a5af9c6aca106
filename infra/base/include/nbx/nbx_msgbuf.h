/* Message buffer: typed puts and gets over a growable byte buffer in the
 * relay's wire order (big-endian), no tags and no length prefixes. */
#ifndef NBX_MSGBUF_H
#define NBX_MSGBUF_H

#include <stdint.h>

#include "nbx_errcodes.h"
#include "vx_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NBX_MSGBUF_MAGIC 0xDEADu
#define NBX_MSGBUF_MODE_PUT 1
#define NBX_MSGBUF_MODE_GET 0
#define NBX_MSGBUF_DEFAULT_SIZE 1000u
#define NBX_MSGBUF_GROW_STEP 10000u

typedef uint16_t NBX_UCS2;

typedef struct MsgbufDesc {
  unsigned char* base;
  unsigned char* cursor;
  unsigned char* end;
  uint32_t magic;
  int32_t mode;
} MsgbufDesc;

/* life cycle and inspection (descriptor first) */
int32_t NBX_allocMsgbuf(MsgbufDesc** desc, uint32_t size);
int32_t NBX_attachMsgbufDesc(MsgbufDesc** desc, void* addr, uint32_t len);
int32_t NBX_freeMsgbuf(MsgbufDesc* desc);
int32_t NBX_detachMsgbufDesc(MsgbufDesc* desc, void** addr, uint32_t* len);
int32_t NBX_clearBuf(MsgbufDesc* desc);
int32_t NBX_resetMsgbufDesc(MsgbufDesc* desc);
int32_t NBX_getBufLen(MsgbufDesc* desc, uint32_t* len);
int32_t NBX_getBufAddr(MsgbufDesc* desc, void** addr);
int32_t NBX_getBufCurAddr(MsgbufDesc* desc, void** addr);
int32_t NBX_getStringLen(MsgbufDesc* desc);
int32_t NBX_getUnicodeStringLen(MsgbufDesc* desc);
int32_t NBX_skipBuf(uint32_t count, MsgbufDesc* desc);

/* puts (descriptor last) */
int32_t NBX_putBufChar1(char v, MsgbufDesc* desc);
int32_t NBX_putBufUchar1(unsigned char v, MsgbufDesc* desc);
int32_t NBX_putBufInt2(int16_t v, MsgbufDesc* desc);
int32_t NBX_putBufUint2(uint16_t v, MsgbufDesc* desc);
int32_t NBX_putBufInt4(int32_t v, MsgbufDesc* desc);
int32_t NBX_putBufUint4(uint32_t v, MsgbufDesc* desc);
int32_t NBX_putBufUnicode(NBX_UCS2 v, MsgbufDesc* desc);
int32_t NBX_putBufFloat4(float v, MsgbufDesc* desc);
int32_t NBX_putBufFloat8(double v, MsgbufDesc* desc);
int32_t NBX_putBufString(const char* s, MsgbufDesc* desc);
int32_t NBX_putBufStringL(const void* bytes, uint32_t n, MsgbufDesc* desc);
int32_t NBX_putBufUnicodeString(const NBX_UCS2* s, MsgbufDesc* desc);
int32_t NBX_putBufUnicodeStringL(const NBX_UCS2* s, uint32_t n, MsgbufDesc* desc);

/* gets (descriptor last); allocated results are freed with vx_mp_free */
int32_t NBX_getBufChar1(char* v, MsgbufDesc* desc);
int32_t NBX_getBufUchar1(unsigned char* v, MsgbufDesc* desc);
int32_t NBX_getBufInt2(int16_t* v, MsgbufDesc* desc);
int32_t NBX_getBufUint2(uint16_t* v, MsgbufDesc* desc);
int32_t NBX_getBufInt4(int32_t* v, MsgbufDesc* desc);
int32_t NBX_getBufUint4(uint32_t* v, MsgbufDesc* desc);
int32_t NBX_getBufUnicode(NBX_UCS2* v, MsgbufDesc* desc);
int32_t NBX_getBufFloat4(float* v, MsgbufDesc* desc);
int32_t NBX_getBufFloat8(double* v, MsgbufDesc* desc);
int32_t NBX_getBufString(char** s, MsgbufDesc* desc);
/* n is at least 1: at most n - 1 characters and a NUL; the cursor passes the whole text. */
int32_t NBX_getBufStringN(char** s, uint32_t n, MsgbufDesc* desc);
int32_t NBX_getBufStringL(void** bytes, uint32_t n, MsgbufDesc* desc);
/* Unbounded: the array must have room for the whole text. Prefer NBX_copyBufStringN. */
int32_t NBX_copyBufString(char* dst, MsgbufDesc* desc);
int32_t NBX_copyBufStringN(char* dst, uint32_t n, MsgbufDesc* desc);
int32_t NBX_copyBufStringL(void* dst, uint32_t n, MsgbufDesc* desc);
int32_t NBX_getBufUnicodeString(NBX_UCS2** s, MsgbufDesc* desc);
int32_t NBX_getBufUnicodeStringN(NBX_UCS2** s, uint32_t n, MsgbufDesc* desc);
int32_t NBX_getBufUnicodeStringL(NBX_UCS2** s, uint32_t n, MsgbufDesc* desc);
/* Unbounded: the array must have room for the whole text. Prefer the N form. */
int32_t NBX_copyBufUnicodeString(NBX_UCS2* dst, MsgbufDesc* desc);
int32_t NBX_copyBufUnicodeStringN(NBX_UCS2* dst, uint32_t n, MsgbufDesc* desc);
int32_t NBX_copyBufUnicodeStringL(NBX_UCS2* dst, uint32_t n, MsgbufDesc* desc);

/* overwrite values before the cursor */
int32_t NBX_putBufUint2RA(uint16_t v, uint32_t offset, MsgbufDesc* desc);
int32_t NBX_putBufUint4RA(uint32_t v, uint32_t offset, MsgbufDesc* desc);
int32_t NBX_putBufStringLRA(const void* bytes, uint32_t n, uint32_t offset, MsgbufDesc* desc);

/* internal helpers, exported for the relay code */
int32_t NBX_checkMsgbuf(MsgbufDesc* desc, const char* file, int line);
int32_t NBX_checkBufMem(MsgbufDesc* desc, uint32_t need);
uint32_t unicode_strlen(const NBX_UCS2* s);

#ifdef __cplusplus
}
#endif

#endif
