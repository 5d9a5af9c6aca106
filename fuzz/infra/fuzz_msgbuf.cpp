// Every get of the message buffer over hostile bytes: the first byte gives the
// number of script bytes that follow, each picking the next get; the rest is
// the buffer, held in memory of exactly its size so that any read past its end
// is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_msgbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t nops = data[0] % 32;
  if (1 + nops >= size) return 0;
  const uint8_t* ops = data + 1;
  size_t len = size - 1 - nops;
  auto* bytes = static_cast<unsigned char*>(vx_mp_malloc(uint32_t(len)));
  std::memcpy(bytes, data + 1 + nops, len);
  MsgbufDesc* d = nullptr;
  if (NBX_attachMsgbufDesc(&d, bytes, uint32_t(len)) != 0) {
    vx_mp_free(bytes);
    return 0;
  }
  char c;
  unsigned char uc;
  int16_t i2;
  uint16_t u2;
  int32_t i4;
  uint32_t u4;
  NBX_UCS2 u;
  char arr[64];
  NBX_UCS2 uarr[32];
  for (size_t i = 0; i < nops; ++i) {
    uint8_t op = ops[i];
    uint32_t n = (op >> 5) + 1;  // 1 to 8, for the N and L members
    char* s = nullptr;
    void* raw = nullptr;
    NBX_UCS2* us = nullptr;
    switch (op % 22) {
      case 0: NBX_getBufChar1(&c, d); break;
      case 1: NBX_getBufUchar1(&uc, d); break;
      case 2: NBX_getBufInt2(&i2, d); break;
      case 3: NBX_getBufUint2(&u2, d); break;
      case 4: NBX_getBufInt4(&i4, d); break;
      case 5: NBX_getBufUint4(&u4, d); break;
      case 6: NBX_getBufUnicode(&u, d); break;
      case 7: NBX_getBufString(&s, d); break;
      case 8: NBX_getBufStringN(&s, n, d); break;
      case 9: NBX_getBufStringL(&raw, n, d); break;
      case 10: NBX_copyBufStringN(arr, n, d); break;
      case 11: NBX_copyBufStringL(arr, n, d); break;
      case 12: NBX_getBufUnicodeString(&us, d); break;
      case 13: NBX_getBufUnicodeStringN(&us, n, d); break;
      case 14: NBX_getBufUnicodeStringL(&us, n, d); break;
      case 15: NBX_copyBufUnicodeStringN(uarr, n, d); break;
      case 16: NBX_copyBufUnicodeStringL(uarr, n, d); break;
      case 17: NBX_getStringLen(d); break;
      case 18: NBX_getUnicodeStringLen(d); break;
      case 19: NBX_skipBuf(n, d); break;
      case 20: {
        // The unbounded copies, only where the text is known to fit.
        int32_t l = NBX_getStringLen(d);
        if (l >= 0 && l < int32_t(sizeof arr)) NBX_copyBufString(arr, d);
        int32_t ul = NBX_getUnicodeStringLen(d);
        if (ul >= 0 && ul < int32_t(sizeof uarr / 2)) NBX_copyBufUnicodeString(uarr, d);
        break;
      }
      default: NBX_resetMsgbufDesc(d); break;
    }
    vx_mp_free(s);
    vx_mp_free(raw);
    vx_mp_free(us);
  }
  clearErrStack();
  NBX_freeMsgbuf(d);
  return 0;
}
