// Message buffer marshalling. Values go in big-endian whatever the host order.
#include "nbx/nbx_msgbuf.h"

#include <cstring>

#include "nbx/nbx_errtrace.h"

namespace {

// The comma expression records the error first and then yields the code, so a check can end with
// return FAIL(x). It has to be a macro, because __LINE__ must name the line of the failed check.
#define FAIL(code) (NBX_recordError(1, (code), 0, __FILE_NAME__, __LINE__), (code))
#define CHECK_DESC(d) NBX_checkMsgbuf((d), __FILE_NAME__, __LINE__)

inline uint32_t written(const MsgbufDesc* d) { return uint32_t(d->cursor - d->base); }
inline uint32_t remaining(const MsgbufDesc* d) { return uint32_t(d->end - d->cursor); }
inline uint32_t bufSize(const MsgbufDesc* d) { return uint32_t(d->end - d->base); }

// Filling from the last byte backwards puts the low byte last: v = 0x1234 with bytes = 2 stores
// 0x34 at p[1] and then 0x12 at p[0]. Working byte by byte makes the result independent of the
// host order and of the alignment of p.
inline void storeBE(unsigned char* p, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

// The first byte ends up highest: 0x12 followed by 0x34 gives v = 0x12, then 0x12 << 8 | 0x34 =
// 0x1234.
inline uint32_t loadBE(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Tests the same conditions as NBX_checkMsgbuf but records nothing. The two must agree, or the
// fast path of the prologues would accept what the slow path refuses.
inline bool validDesc(const MsgbufDesc* d) {
  return d && d->base && d->cursor && d->end && d->base <= d->cursor && d->cursor <= d->end &&
         d->magic == NBX_MSGBUF_MAGIC;
}

// Common head of every put: valid descriptor, put mode, room for need bytes.
inline int32_t putPrologue(MsgbufDesc* d, uint32_t need, const char* file, int line) {
  // The likely case is settled by one combined test. When it fails, the steps below repeat the
  // tests one at a time to find which error to record, under the file and line handed in by the
  // caller.
  if (__builtin_expect(validDesc(d) && d->mode == NBX_MSGBUF_MODE_PUT && uint32_t(d->end - d->cursor) >= need, 1))
    return 0;
  if (NBX_checkMsgbuf(d, file, line) != 0) return NBX_ERROR;
  if (d->mode != NBX_MSGBUF_MODE_PUT) {
    NBX_recordError(1, NBX_ERR_BUF_GET_ONLY, 0, file, line);
    return NBX_ERR_BUF_GET_ONLY;
  }
  // Growth can move the buffer and replace base, cursor and end. Callers must therefore take
  // d->cursor only after this prologue has returned 0, not before.
  if (NBX_checkBufMem(d, need) != 0) {
    NBX_recordError(1, NBX_ERR_BUF_MEM_REALLOC_FAILED, 0, file, line);
    return NBX_ERR_BUF_MEM_REALLOC_FAILED;
  }
  return 0;
}

// Common head of every get: valid descriptor, get mode, need bytes remaining.
inline int32_t getPrologue(MsgbufDesc* d, uint32_t need, const char* file, int line) {
  // A need of 0 passes for every valid descriptor in get mode. textPrologue relies on this, as it
  // can only find its own limit by searching for the end of the text.
  if (__builtin_expect(validDesc(d) && d->mode == NBX_MSGBUF_MODE_GET && uint32_t(d->end - d->cursor) >= need, 1))
    return 0;
  if (NBX_checkMsgbuf(d, file, line) != 0) return NBX_ERROR;
  if (d->mode != NBX_MSGBUF_MODE_GET) {
    NBX_recordError(1, NBX_ERR_BUF_PUT_ONLY, 0, file, line);
    return NBX_ERR_BUF_PUT_ONLY;
  }
  // Unlike a put, a get cannot make more room, so a shortage is an error. The cursor has not moved
  // at this point, and a shorter get may still succeed.
  if (remaining(d) < need) {
    NBX_recordError(1, NBX_ERR_BUF_LIMIT_VIOLATION, 0, file, line);
    return NBX_ERR_BUF_LIMIT_VIOLATION;
  }
  return 0;
}

#define PUT_PRO(d, need) putPrologue((d), (need), __FILE_NAME__, __LINE__)
#define GET_PRO(d, need) getPrologue((d), (need), __FILE_NAME__, __LINE__)

// The line comes in as a parameter because __LINE__ used here would name this helper. The exported
// puts pass their own line, so the error record shows which of them failed.
inline int32_t putInt(uint32_t v, int bytes, MsgbufDesc* d, int line) {
  int32_t rc = putPrologue(d, uint32_t(bytes), __FILE_NAME__, line);
  if (rc != 0) return rc;
  storeBE(d->cursor, v, bytes);
  d->cursor += bytes;
  return 0;
}

// The value is built in 32 bits, cut to the width of T and copied as raw bits, so signed values
// survive: FF FE read into an int16_t gives 0xFFFE, which is -2. The memcpy also allows an
// unaligned out. Callers pass a byte count equal to sizeof(T).
template <typename T>
inline int32_t getInt(T* out, int bytes, MsgbufDesc* d, int line) {
  if (!out) {
    NBX_recordError(1, NBX_ERR_ILLEGAL_PARAM, 0, __FILE_NAME__, line);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  int32_t rc = getPrologue(d, uint32_t(bytes), __FILE_NAME__, line);
  if (rc != 0) return rc;
  uint32_t v = loadBE(d->cursor, bytes);
  d->cursor += bytes;
  if constexpr (sizeof(T) == 1) {
    unsigned char b = static_cast<unsigned char>(v);
    std::memcpy(out, &b, 1);
  } else if constexpr (sizeof(T) == 2) {
    uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(out, &h, 2);
  } else {
    std::memcpy(out, &v, 4);
  }
  return 0;
}

// Length of the NUL-terminated text at the cursor, or -1 when no NUL lies
// within the remaining bytes.
int64_t textLen(const MsgbufDesc* d) {
  const void* nul = std::memchr(d->cursor, 0, remaining(d));
  if (!nul) return -1;
  return static_cast<const unsigned char*>(nul) - d->cursor;
}

// Units before the 0 unit at the cursor, or -1 when none lies within the
// remaining bytes.
int64_t unitLen(const MsgbufDesc* d) {
  // An odd last byte cannot hold a unit and is left out. Only pairs at even distances from the
  // cursor count: 41 00 00 42 has two zero bytes in a row but no zero unit.
  uint32_t units = remaining(d) / 2;
  for (uint32_t i = 0; i < units; ++i)
    if (d->cursor[2 * i] == 0 && d->cursor[2 * i + 1] == 0) return i;
  return -1;
}

// Shared body of the text gets: validates, finds the text, checks the limit.
int32_t textPrologue(MsgbufDesc* d, bool unicode, int64_t* len, const char* file, int line) {
  int32_t rc = getPrologue(d, 0, file, line);
  if (rc != 0) return rc;
  *len = unicode ? unitLen(d) : textLen(d);
  // Without an end inside the buffer the get fails here, before anything is copied or the cursor
  // moves.
  if (*len < 0) {
    NBX_recordError(1, NBX_ERR_BUF_LIMIT_VIOLATION, 0, file, line);
    return NBX_ERR_BUF_LIMIT_VIOLATION;
  }
  return 0;
}

// Each byte pair is one unit with the high byte first, so 20 AC becomes 0x20AC in host order. The
// store goes through memcpy so that dst need not be aligned.
void readUnits(NBX_UCS2* dst, const unsigned char* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    NBX_UCS2 u = static_cast<NBX_UCS2>((src[2 * i] << 8) | src[2 * i + 1]);
    std::memcpy(dst + i, &u, 2);
  }
}

// The inverse of readUnits. n counts units, so dst must have room for 2 * n bytes; no end is
// written.
void writeUnits(unsigned char* dst, const NBX_UCS2* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    NBX_UCS2 u;
    std::memcpy(&u, src + i, 2);
    dst[2 * i] = static_cast<unsigned char>(u >> 8);
    dst[2 * i + 1] = static_cast<unsigned char>(u & 0xFF);
  }
}

// The type of dst selects the overload in takeText: bytes are copied as they are, while 16-bit
// units go through readUnits to get the host order.
void putUnits(char* dst, const unsigned char* src, uint32_t n) {
  if (n) std::memcpy(dst, src, n);
}
void putUnits(NBX_UCS2* dst, const unsigned char* src, uint32_t n) { readUnits(dst, src, n); }

// The text at the cursor (bytes or 16-bit units) with its end into dst, or,
// when dst is null, into a new buffer at *fresh; limit 0 takes the whole
// text, else at most limit - 1 units and the end. The cursor passes the
// whole text either way.
template <class T>
int32_t takeText(T* dst, T** fresh, uint32_t limit, MsgbufDesc* d, int line) {
  if (!dst && !fresh) {
    NBX_recordError(1, NBX_ERR_ILLEGAL_PARAM, 0, __FILE_NAME__, line);
    return NBX_ERR_ILLEGAL_PARAM;
  }
  // Cleared before any check that can fail, so the caller finds null and not an old pointer after
  // an error.
  if (fresh) *fresh = nullptr;
  int64_t len;
  int32_t rc = textPrologue(d, sizeof(T) == 2, &len, __FILE_NAME__, line);
  if (rc != 0) return rc;
  // k counts the units to store, the end included. For "hello" len is 5 and k is 6; a limit of 3
  // cuts k to 3, which stores "he" and the end, while a limit of 10 leaves k at 6. k is at least
  // 1, so k - 1 below cannot wrap.
  uint64_t k = uint64_t(len) + 1;
  if (limit && limit < k) k = limit;
  if (fresh) {
    // The new buffer passes to the caller, who has to release it through the matching vx_mp
    // allocator.
    dst = static_cast<T*>(vx_mp_malloc(uint32_t(k * sizeof(T))));
    if (!dst) {
      NBX_recordError(1, NBX_ERR_BUF_MEM_AllOC_FAILED, 0, __FILE_NAME__, line);
      return NBX_ERR_BUF_MEM_AllOC_FAILED;
    }
  }
  // The zero fill supplies the end of the text, since only k - 1 units are copied after it.
  std::memset(dst, 0, size_t(k * sizeof(T)));
  putUnits(dst, d->cursor, uint32_t(k - 1));
  // This uses len and not k, so a shortened text is still passed in full and the next get starts
  // at the next value: "hello" moves the cursor by 6 whatever the limit. It comes after the
  // allocation, so a failed one leaves the text to be read again.
  d->cursor += (len + 1) * int64_t(sizeof(T));
  if (fresh) *fresh = dst;
  return 0;
}

}  // namespace

extern "C" {

// The error record carries NBX_ERR_BUF_DESC_INVALID, but the caller receives the general
// NBX_ERROR.
int32_t NBX_checkMsgbuf(MsgbufDesc* d, const char* file, int line) {
  if (!d || !d->base || !d->cursor || !d->end || d->base > d->cursor || d->cursor > d->end ||
      d->magic != NBX_MSGBUF_MAGIC) {
    NBX_recordError(1, NBX_ERR_BUF_DESC_INVALID, 0, file, line);
    return NBX_ERROR;
  }
  return 0;
}

// Expects a descriptor that has already been checked, and returns its failure without recording
// it; putPrologue does both for the puts.
int32_t NBX_checkBufMem(MsgbufDesc* d, uint32_t need) {
  if (remaining(d) >= need) return 0;
  // The step is larger than need whatever the remainder, so the new part alone holds the request:
  // with a grow step of S, a need of 2S and one of 2S + 1 both add 3S. The 64-bit sum cannot wrap
  // before the limit test below.
  uint64_t step = (uint64_t(need) / NBX_MSGBUF_GROW_STEP + 1) * NBX_MSGBUF_GROW_STEP;
  uint64_t oldSize = bufSize(d);
  uint64_t newSize = oldSize + step;
  if (newSize > 0x7FFFFFFFu) return NBX_ERR_BUF_MEM_REALLOC_FAILED;
  // The cursor is kept as an offset because the old addresses are no longer valid once the block
  // has moved.
  uint32_t off = written(d);
  auto* p = static_cast<unsigned char*>(vx_mp_realloc(d->base, uint32_t(newSize)));
  // Up to here the descriptor is untouched, so after a failure it still describes the old buffer
  // and its old size.
  if (!p) return NBX_ERR_BUF_MEM_REALLOC_FAILED;
  std::memset(p + oldSize, 0, size_t(step));
  d->base = p;
  d->cursor = p + off;
  d->end = p + newSize;
  return 0;
}

// A null pointer counts as an empty text. Units are read with memcpy so that s may be unaligned.
uint32_t unicode_strlen(const NBX_UCS2* s) {
  if (!s) return 0;
  uint32_t n = 0;
  for (;;) {
    NBX_UCS2 u;
    std::memcpy(&u, s + n, 2);
    if (u == 0) return n;
    ++n;
  }
}

int32_t NBX_allocMsgbuf(MsgbufDesc** desc, uint32_t size) {
  if (!desc) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *desc = nullptr;
  if (size == 0) size = NBX_MSGBUF_DEFAULT_SIZE;
  // The same upper limit as in NBX_checkBufMem, so a buffer starts within the range that growth
  // also keeps.
  if (size > 0x7FFFFFFFu) return FAIL(NBX_ERR_BUF_MEM_AllOC_FAILED);
  auto* d = static_cast<MsgbufDesc*>(vx_mp_malloc(sizeof(MsgbufDesc)));
  if (!d) return FAIL(NBX_ERR_BUF_MEM_AllOC_FAILED);
  auto* b = static_cast<unsigned char*>(vx_mp_malloc(size));
  if (!b) {
    vx_mp_free(d);
    return FAIL(NBX_ERR_BUF_MEM_AllOC_FAILED);
  }
  std::memset(b, 0, size);
  d->base = d->cursor = b;
  d->end = b + size;
  d->magic = NBX_MSGBUF_MAGIC;
  d->mode = NBX_MSGBUF_MODE_PUT;
  *desc = d;
  return 0;
}

// The descriptor refers to the caller's memory without copying it and starts in get mode at its
// first byte. NBX_freeMsgbuf would hand that memory to vx_mp_free, so memory from elsewhere has to
// be given back with NBX_detachMsgbufDesc.
int32_t NBX_attachMsgbufDesc(MsgbufDesc** desc, void* addr, uint32_t len) {
  if (!desc || !addr || len == 0) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  auto* d = static_cast<MsgbufDesc*>(vx_mp_malloc(sizeof(MsgbufDesc)));
  if (!d) {
    *desc = nullptr;
    return FAIL(NBX_ERR_BUF_MEM_AllOC_FAILED);
  }
  d->base = d->cursor = static_cast<unsigned char*>(addr);
  d->end = d->base + len;
  d->magic = NBX_MSGBUF_MAGIC;
  d->mode = NBX_MSGBUF_MODE_GET;
  *desc = d;
  return 0;
}

int32_t NBX_freeMsgbuf(MsgbufDesc* d) {
  if (CHECK_DESC(d) != 0) return NBX_ERROR;
  vx_mp_free(d->base);
  d->magic = 0;
  vx_mp_free(d);
  return 0;
}

// Frees the descriptor only; the buffer stays allocated and belongs to the caller from here on.
int32_t NBX_detachMsgbufDesc(MsgbufDesc* d, void** addr, uint32_t* len) {
  if (!addr || !len) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (CHECK_DESC(d) != 0) return NBX_ERROR;
  *addr = d->base;
  *len = d->mode == NBX_MSGBUF_MODE_PUT ? written(d) : remaining(d);
  d->magic = 0;
  vx_mp_free(d);
  return 0;
}

// One of two ways to start over: this one wipes the whole buffer and returns to put mode, keeping
// any size it has grown to.
int32_t NBX_clearBuf(MsgbufDesc* d) {
  if (CHECK_DESC(d) != 0) return NBX_ERROR;
  std::memset(d->base, 0, bufSize(d));
  d->cursor = d->base;
  d->mode = NBX_MSGBUF_MODE_PUT;
  return 0;
}

// Turns a filled buffer into one to be read, without touching its bytes. The end stays at the end
// of the buffer and not at the last byte put: after 6 bytes put into a buffer of 100, all 100
// count as remaining.
int32_t NBX_resetMsgbufDesc(MsgbufDesc* d) {
  if (CHECK_DESC(d) != 0) return NBX_ERROR;
  d->cursor = d->base;
  d->mode = NBX_MSGBUF_MODE_GET;
  return 0;
}

// The meaning follows the mode: bytes put so far in put mode, bytes still unread in get mode.
// After a get of 4 from a buffer of 10 the result is 6.
int32_t NBX_getBufLen(MsgbufDesc* d, uint32_t* len) {
  if (!len) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (CHECK_DESC(d) != 0) return NBX_ERROR;
  *len = d->mode == NBX_MSGBUF_MODE_PUT ? written(d) : remaining(d);
  return 0;
}

// The pointer is only borrowed. A later put that grows the buffer can move it, so it must be
// fetched again after puts.
int32_t NBX_getBufAddr(MsgbufDesc* d, void** addr) {
  if (!addr) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (CHECK_DESC(d) != 0) return NBX_ERROR;
  *addr = d->base;
  return 0;
}

int32_t NBX_getBufCurAddr(MsgbufDesc* d, void** addr) {
  if (!addr) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (CHECK_DESC(d) != 0) return NBX_ERROR;
  *addr = d->cursor;
  return 0;
}

// Looks ahead without moving the cursor, and needs get mode. The end is not counted, so a caller
// who allocates for the text adds one.
int32_t NBX_getStringLen(MsgbufDesc* d) {
  int64_t len;
  int32_t rc = textPrologue(d, false, &len, __FILE_NAME__, __LINE__);
  return rc != 0 ? rc : int32_t(len);
}

int32_t NBX_getUnicodeStringLen(MsgbufDesc* d) {
  int64_t len;
  int32_t rc = textPrologue(d, true, &len, __FILE_NAME__, __LINE__);
  return rc != 0 ? rc : int32_t(len);
}

// Works in both modes and does not grow the buffer, so in put mode too the count must fit in what
// remains. Skipped bytes keep their contents.
int32_t NBX_skipBuf(uint32_t count, MsgbufDesc* d) {
  if (CHECK_DESC(d) != 0) return NBX_ERROR;
  if (remaining(d) < count) return FAIL(NBX_ERR_BUF_LIMIT_VIOLATION);
  d->cursor += count;
  return 0;
}

// ---- puts

int32_t NBX_putBufChar1(char v, MsgbufDesc* d) { return putInt(static_cast<unsigned char>(v), 1, d, __LINE__); }
int32_t NBX_putBufUchar1(unsigned char v, MsgbufDesc* d) { return putInt(v, 1, d, __LINE__); }
// Negative values travel as their two's complement bits: -2 becomes 0xFFFE and is stored as FF FE.
int32_t NBX_putBufInt2(int16_t v, MsgbufDesc* d) { return putInt(static_cast<uint16_t>(v), 2, d, __LINE__); }
int32_t NBX_putBufUint2(uint16_t v, MsgbufDesc* d) { return putInt(v, 2, d, __LINE__); }
int32_t NBX_putBufInt4(int32_t v, MsgbufDesc* d) { return putInt(static_cast<uint32_t>(v), 4, d, __LINE__); }
int32_t NBX_putBufUint4(uint32_t v, MsgbufDesc* d) { return putInt(v, 4, d, __LINE__); }
int32_t NBX_putBufUnicode(NBX_UCS2 v, MsgbufDesc* d) { return putInt(v, 2, d, __LINE__); }
int32_t NBX_putBufFloat4(float, MsgbufDesc*) { return NBX_ERR_NOT_IMPLEMENTED; }
int32_t NBX_putBufFloat8(double, MsgbufDesc*) { return NBX_ERR_NOT_IMPLEMENTED; }

int32_t NBX_putBufString(const char* s, MsgbufDesc* d) {
  if (!s) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  // The NUL is part of what goes into the buffer, as the text gets find the end by it: "ab" takes
  // 3 bytes.
  size_t n = std::strlen(s) + 1;
  if (n > 0x7FFFFFFFu) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int32_t rc = PUT_PRO(d, uint32_t(n));
  if (rc != 0) return rc;
  std::memcpy(d->cursor, s, n);
  d->cursor += n;
  return 0;
}

// Stores the bare bytes, with neither a length nor an end, so the reader has to know n. A count of
// 0 is accepted, but bytes must still be non-null.
int32_t NBX_putBufStringL(const void* bytes, uint32_t n, MsgbufDesc* d) {
  if (!bytes) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int32_t rc = PUT_PRO(d, n);
  if (rc != 0) return rc;
  if (n) std::memcpy(d->cursor, bytes, n);
  d->cursor += n;
  return 0;
}

int32_t NBX_putBufUnicodeString(const NBX_UCS2* s, MsgbufDesc* d) {
  if (!s) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  uint64_t units = unicode_strlen(s);
  // Tested in 64 bits before the cast, so a very long text cannot shrink to a small need. A text
  // of 2 units needs (2 + 1) * 2 = 6 bytes.
  if ((units + 1) * 2 > 0x7FFFFFFFu) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int32_t rc = PUT_PRO(d, uint32_t((units + 1) * 2));
  if (rc != 0) return rc;
  writeUnits(d->cursor, s, uint32_t(units));
  // writeUnits copies only the units before the end, so the zero unit is stored by hand.
  d->cursor[units * 2] = 0;
  d->cursor[units * 2 + 1] = 0;
  d->cursor += (units + 1) * 2;
  return 0;
}

int32_t NBX_putBufUnicodeStringL(const NBX_UCS2* s, uint32_t n, MsgbufDesc* d) {
  // The upper limit keeps n * 2 within 0x7FFFFFFE. Unlike the byte version, this put refuses a
  // count of 0.
  if (!s || n == 0 || n > 0x3FFFFFFFu) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int32_t rc = PUT_PRO(d, n * 2);
  if (rc != 0) return rc;
  writeUnits(d->cursor, s, n);
  d->cursor += size_t(n) * 2;
  return 0;
}

// ---- gets

int32_t NBX_getBufChar1(char* v, MsgbufDesc* d) { return getInt(v, 1, d, __LINE__); }
int32_t NBX_getBufUchar1(unsigned char* v, MsgbufDesc* d) { return getInt(v, 1, d, __LINE__); }
int32_t NBX_getBufInt2(int16_t* v, MsgbufDesc* d) { return getInt(v, 2, d, __LINE__); }
int32_t NBX_getBufUint2(uint16_t* v, MsgbufDesc* d) { return getInt(v, 2, d, __LINE__); }
int32_t NBX_getBufInt4(int32_t* v, MsgbufDesc* d) { return getInt(v, 4, d, __LINE__); }
int32_t NBX_getBufUint4(uint32_t* v, MsgbufDesc* d) { return getInt(v, 4, d, __LINE__); }
int32_t NBX_getBufUnicode(NBX_UCS2* v, MsgbufDesc* d) { return getInt(v, 2, d, __LINE__); }
int32_t NBX_getBufFloat4(float*, MsgbufDesc*) { return NBX_ERR_NOT_IMPLEMENTED; }
int32_t NBX_getBufFloat8(double*, MsgbufDesc*) { return NBX_ERR_NOT_IMPLEMENTED; }

static int32_t getText(char** s, uint32_t limit, MsgbufDesc* d, int line) {
  return takeText<char>(nullptr, s, limit, d, line);
}

int32_t NBX_getBufString(char** s, MsgbufDesc* d) { return getText(s, 0, d, __LINE__); }

int32_t NBX_getBufStringN(char** s, uint32_t n, MsgbufDesc* d) {
  // takeText reads a limit of 0 as no limit, so 0 must be stopped here. n includes the end, which
  // means that n = 1 yields an empty text.
  if (!s || n == 0) {
    if (s) *s = nullptr;
    return FAIL(NBX_ERR_ILLEGAL_PARAM);
  }
  return getText(s, n, d, __LINE__);
}

// Takes exactly n bytes, zeros included, and adds no end, so the result is not a C string unless
// the data holds a NUL.
int32_t NBX_getBufStringL(void** bytes, uint32_t n, MsgbufDesc* d) {
  if (!bytes) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *bytes = nullptr;
  int32_t rc = GET_PRO(d, n);
  if (rc != 0) return rc;
  void* out = vx_mp_malloc(n);
  if (!out) return FAIL(NBX_ERR_BUF_MEM_AllOC_FAILED);
  if (n) std::memcpy(out, d->cursor, n);
  d->cursor += n;
  *bytes = out;
  return 0;
}

static int32_t copyText(char* dst, uint32_t limit, MsgbufDesc* d, int line) {
  return takeText<char>(dst, nullptr, limit, d, line);
}

// No size is passed, so dst must have room for the whole text and its end; NBX_getStringLen gives
// the length beforehand.
int32_t NBX_copyBufString(char* dst, MsgbufDesc* d) { return copyText(dst, 0, d, __LINE__); }

// Writes no more than n bytes, the end included. A shorter text leaves the rest of dst as it was:
// "hello" with n = 10 writes 6 bytes.
int32_t NBX_copyBufStringN(char* dst, uint32_t n, MsgbufDesc* d) {
  if (!dst || n == 0) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  return copyText(dst, n, d, __LINE__);
}

int32_t NBX_copyBufStringL(void* dst, uint32_t n, MsgbufDesc* d) {
  if (!dst) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  int32_t rc = GET_PRO(d, n);
  if (rc != 0) return rc;
  if (n) std::memcpy(dst, d->cursor, n);
  d->cursor += n;
  return 0;
}

static int32_t getUText(NBX_UCS2** s, uint32_t limit, MsgbufDesc* d, int line) {
  return takeText<NBX_UCS2>(nullptr, s, limit, d, line);
}

int32_t NBX_getBufUnicodeString(NBX_UCS2** s, MsgbufDesc* d) { return getUText(s, 0, d, __LINE__); }

int32_t NBX_getBufUnicodeStringN(NBX_UCS2** s, uint32_t n, MsgbufDesc* d) {
  if (!s || n == 0) {
    if (s) *s = nullptr;
    return FAIL(NBX_ERR_ILLEGAL_PARAM);
  }
  return getUText(s, n, d, __LINE__);
}

int32_t NBX_getBufUnicodeStringL(NBX_UCS2** s, uint32_t n, MsgbufDesc* d) {
  if (!s) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  *s = nullptr;
  // Must come before n * 2 is formed in 32 bits: n = 0x80000001 would wrap to a need of 2 and pass
  // the prologue.
  if (n > 0x3FFFFFFFu) return FAIL(NBX_ERR_BUF_LIMIT_VIOLATION);
  int32_t rc = GET_PRO(d, n * 2);
  if (rc != 0) return rc;
  auto* out = static_cast<NBX_UCS2*>(vx_mp_malloc(n * 2));
  if (!out) return FAIL(NBX_ERR_BUF_MEM_AllOC_FAILED);
  readUnits(out, d->cursor, n);
  d->cursor += size_t(n) * 2;
  *s = out;
  return 0;
}

static int32_t copyUText(NBX_UCS2* dst, uint32_t limit, MsgbufDesc* d, int line) {
  return takeText<NBX_UCS2>(dst, nullptr, limit, d, line);
}

int32_t NBX_copyBufUnicodeString(NBX_UCS2* dst, MsgbufDesc* d) { return copyUText(dst, 0, d, __LINE__); }

int32_t NBX_copyBufUnicodeStringN(NBX_UCS2* dst, uint32_t n, MsgbufDesc* d) {
  if (!dst || n == 0) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  return copyUText(dst, n, d, __LINE__);
}

// n counts units, not bytes, and no end is added, so dst needs room for exactly n units.
int32_t NBX_copyBufUnicodeStringL(NBX_UCS2* dst, uint32_t n, MsgbufDesc* d) {
  if (!dst) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (n > 0x3FFFFFFFu) return FAIL(NBX_ERR_BUF_LIMIT_VIOLATION);
  int32_t rc = GET_PRO(d, n * 2);
  if (rc != 0) return rc;
  readUnits(dst, d->cursor, n);
  d->cursor += size_t(n) * 2;
  return 0;
}

// ---- random-access puts: mode is not checked and the cursor stays

static int32_t putIntRA(uint32_t v, int bytes, uint32_t offset, MsgbufDesc* d, int line) {
  if (NBX_checkMsgbuf(d, __FILE_NAME__, line) != 0) return NBX_ERROR;
  if (offset > written(d)) {
    NBX_recordError(1, NBX_ERR_BUF_LIMIT_VIOLATION, 0, __FILE_NAME__, line);
    return NBX_ERR_BUF_LIMIT_VIOLATION;
  }
  // With 8 bytes put, offset 4 can be overwritten, offset 8 gives NBX_ERROR without a record, and
  // offset 9 has already failed above with a recorded limit violation.
  if (offset == written(d) || uint64_t(offset) + bytes > bufSize(d)) return NBX_ERROR;
  storeBE(d->base + offset, v, bytes);
  return 0;
}

int32_t NBX_putBufUint2RA(uint16_t v, uint32_t offset, MsgbufDesc* d) { return putIntRA(v, 2, offset, d, __LINE__); }
int32_t NBX_putBufUint4RA(uint32_t v, uint32_t offset, MsgbufDesc* d) { return putIntRA(v, 4, offset, d, __LINE__); }

int32_t NBX_putBufStringLRA(const void* bytes, uint32_t n, uint32_t offset, MsgbufDesc* d) {
  if (!bytes) return FAIL(NBX_ERR_ILLEGAL_PARAM);
  if (CHECK_DESC(d) != 0) return NBX_ERROR;
  // The sum is formed in 64 bits because n is unbounded: offset 4 with n = 0xFFFFFFFF would come
  // to 3 in 32 bits and pass. Range failures here are returned without a record.
  if (offset >= written(d) || uint64_t(offset) + n > bufSize(d)) return NBX_ERROR;
  if (n) std::memcpy(d->base + offset, bytes, n);
  return 0;
}
}
