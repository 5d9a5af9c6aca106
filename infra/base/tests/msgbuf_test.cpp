#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nbx/nbx_errtrace.h"
#include "nbx/nbx_msgbuf.h"

namespace {

struct Buf {
  MsgbufDesc* d = nullptr;
  explicit Buf(uint32_t size = 0) { EXPECT_EQ(NBX_allocMsgbuf(&d, size), 0); }
  ~Buf() {
    if (d) NBX_freeMsgbuf(d);
  }
  std::vector<unsigned char> written() const { return {d->base, d->cursor}; }
};

class MsgbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initErrTrace();
    clearErrStack();
  }
};

TEST_F(MsgbufTest, AllocZeroGivesThousandZeroBytesInPutMode) {
  Buf b;
  ASSERT_NE(b.d, nullptr);
  EXPECT_EQ(b.d->end - b.d->base, 1000);
  EXPECT_EQ(b.d->mode, NBX_MSGBUF_MODE_PUT);
  EXPECT_EQ(b.d->magic, 0xDEADu);
  for (unsigned char* p = b.d->base; p != b.d->end; ++p) ASSERT_EQ(*p, 0);
  uint32_t len = 99;
  EXPECT_EQ(NBX_getBufLen(b.d, &len), 0);
  EXPECT_EQ(len, 0u);
}

TEST_F(MsgbufTest, GrowthStepsFollowTheSizeOfThePut) {
  Buf b;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(NBX_putBufUchar1(0xAB, b.d), 0);
  EXPECT_EQ(b.d->end - b.d->base, 1000);  // the 1,000th byte fits
  ASSERT_EQ(NBX_putBufUchar1(0xCD, b.d), 0);
  EXPECT_EQ(b.d->end - b.d->base, 11000);
  for (unsigned char* p = b.d->cursor; p != b.d->end; ++p) ASSERT_EQ(*p, 0);
  EXPECT_EQ(b.d->base[999], 0xAB);
  EXPECT_EQ(b.d->base[1000], 0xCD);

  Buf c(10);
  std::vector<unsigned char> big(25000, 7);
  ASSERT_EQ(NBX_putBufUchar1(1, c.d), 0);
  ASSERT_EQ(NBX_putBufStringL(big.data(), uint32_t(big.size()), c.d), 0);
  EXPECT_EQ(c.d->end - c.d->base, 10 + 30000);  // step from the put alone
}

TEST_F(MsgbufTest, IntegersAreBigEndianOnEveryHost) {
  struct Case {
    const char* name;
    std::function<int32_t(MsgbufDesc*)> put;
    std::vector<unsigned char> bytes;
  };
  const std::vector<Case> cases = {
      {"Int4 -2", [](MsgbufDesc* d) { return NBX_putBufInt4(-2, d); }, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"Uint4", [](MsgbufDesc* d) { return NBX_putBufUint4(0x01020304u, d); }, {1, 2, 3, 4}},
      {"Uint2", [](MsgbufDesc* d) { return NBX_putBufUint2(0x1234, d); }, {0x12, 0x34}},
      {"Int2 -1", [](MsgbufDesc* d) { return NBX_putBufInt2(-1, d); }, {0xFF, 0xFF}},
      {"Unicode", [](MsgbufDesc* d) { return NBX_putBufUnicode(0x00E9, d); }, {0x00, 0xE9}},
      {"Char1", [](MsgbufDesc* d) { return NBX_putBufChar1('A', d); }, {0x41}},
      {"String", [](MsgbufDesc* d) { return NBX_putBufString("ab", d); }, {'a', 'b', 0}},
      {"empty String", [](MsgbufDesc* d) { return NBX_putBufString("", d); }, {0}},
      {"StringL", [](MsgbufDesc* d) { return NBX_putBufStringL("xyz", 2, d); }, {'x', 'y'}},
      {"StringL 0", [](MsgbufDesc* d) { return NBX_putBufStringL("xyz", 0, d); }, {}},
      {"UnicodeString",
       [](MsgbufDesc* d) {
         const NBX_UCS2 s[] = {0x3042, 0x41, 0};
         return NBX_putBufUnicodeString(s, d);
       },
       {0x30, 0x42, 0x00, 0x41, 0, 0}},
      {"UnicodeStringL",
       [](MsgbufDesc* d) {
         const NBX_UCS2 s[] = {0x0102, 0x0304};
         return NBX_putBufUnicodeStringL(s, 2, d);
       },
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    Buf b;
    EXPECT_EQ(c.put(b.d), 0) << c.name;
    EXPECT_EQ(b.written(), c.bytes) << c.name;
  }
}

TEST_F(MsgbufTest, EveryPutGetPairRoundTrips) {
  Buf b;
  const NBX_UCS2 ustr[] = {0x3042, 0xFFFF, 0x0001, 0};
  const NBX_UCS2 uraw[] = {0x1111, 0x2222, 0x3333};
  ASSERT_EQ(NBX_putBufChar1('z', b.d), 0);
  ASSERT_EQ(NBX_putBufUchar1(0xFE, b.d), 0);
  ASSERT_EQ(NBX_putBufInt2(-12345, b.d), 0);
  ASSERT_EQ(NBX_putBufUint2(65535, b.d), 0);
  ASSERT_EQ(NBX_putBufInt4(INT32_MIN, b.d), 0);
  ASSERT_EQ(NBX_putBufUint4(0xDEADBEEF, b.d), 0);
  ASSERT_EQ(NBX_putBufUnicode(0xABCD, b.d), 0);
  ASSERT_EQ(NBX_putBufString("hello", b.d), 0);
  ASSERT_EQ(NBX_putBufString("copy me", b.d), 0);
  ASSERT_EQ(NBX_putBufStringL("raw\0bytes", 9, b.d), 0);
  ASSERT_EQ(NBX_putBufStringL("RAW", 3, b.d), 0);
  ASSERT_EQ(NBX_putBufUnicodeString(ustr, b.d), 0);
  ASSERT_EQ(NBX_putBufUnicodeString(ustr, b.d), 0);
  ASSERT_EQ(NBX_putBufUnicodeStringL(uraw, 3, b.d), 0);
  ASSERT_EQ(NBX_putBufUnicodeStringL(uraw, 2, b.d), 0);
  ASSERT_EQ(NBX_putBufString("truncated", b.d), 0);
  uint32_t written = 0;
  NBX_getBufLen(b.d, &written);
  ASSERT_EQ(NBX_resetMsgbufDesc(b.d), 0);

  char c;
  unsigned char uc;
  int16_t i2;
  uint16_t u2;
  int32_t i4;
  uint32_t u4;
  NBX_UCS2 u;
  ASSERT_EQ(NBX_getBufChar1(&c, b.d), 0);
  EXPECT_EQ(c, 'z');
  ASSERT_EQ(NBX_getBufUchar1(&uc, b.d), 0);
  EXPECT_EQ(uc, 0xFE);
  ASSERT_EQ(NBX_getBufInt2(&i2, b.d), 0);
  EXPECT_EQ(i2, -12345);
  ASSERT_EQ(NBX_getBufUint2(&u2, b.d), 0);
  EXPECT_EQ(u2, 65535);
  ASSERT_EQ(NBX_getBufInt4(&i4, b.d), 0);
  EXPECT_EQ(i4, INT32_MIN);
  ASSERT_EQ(NBX_getBufUint4(&u4, b.d), 0);
  EXPECT_EQ(u4, 0xDEADBEEFu);
  ASSERT_EQ(NBX_getBufUnicode(&u, b.d), 0);
  EXPECT_EQ(u, 0xABCD);
  EXPECT_EQ(NBX_getStringLen(b.d), 5);
  char* s = nullptr;
  ASSERT_EQ(NBX_getBufString(&s, b.d), 0);
  EXPECT_STREQ(s, "hello");
  vx_mp_free(s);
  char arr[16];
  ASSERT_EQ(NBX_copyBufStringN(arr, sizeof arr, b.d), 0);
  EXPECT_STREQ(arr, "copy me");
  void* raw = nullptr;
  ASSERT_EQ(NBX_getBufStringL(&raw, 9, b.d), 0);
  EXPECT_EQ(std::memcmp(raw, "raw\0bytes", 9), 0);
  vx_mp_free(raw);
  char raw2[3];
  ASSERT_EQ(NBX_copyBufStringL(raw2, 3, b.d), 0);
  EXPECT_EQ(std::memcmp(raw2, "RAW", 3), 0);
  EXPECT_EQ(NBX_getUnicodeStringLen(b.d), 3);
  NBX_UCS2* us = nullptr;
  ASSERT_EQ(NBX_getBufUnicodeString(&us, b.d), 0);
  EXPECT_EQ(std::memcmp(us, ustr, sizeof ustr), 0);
  vx_mp_free(us);
  NBX_UCS2 uarr[8];
  ASSERT_EQ(NBX_copyBufUnicodeStringN(uarr, 8, b.d), 0);
  EXPECT_EQ(std::memcmp(uarr, ustr, sizeof ustr), 0);
  NBX_UCS2* ul = nullptr;
  ASSERT_EQ(NBX_getBufUnicodeStringL(&ul, 3, b.d), 0);
  EXPECT_EQ(std::memcmp(ul, uraw, sizeof uraw), 0);
  vx_mp_free(ul);
  NBX_UCS2 ul2[2];
  ASSERT_EQ(NBX_copyBufUnicodeStringL(ul2, 2, b.d), 0);
  EXPECT_EQ(ul2[0], 0x1111);
  EXPECT_EQ(ul2[1], 0x2222);
  char* cut = nullptr;
  ASSERT_EQ(NBX_getBufStringN(&cut, 4, b.d), 0);
  EXPECT_STREQ(cut, "tru");
  vx_mp_free(cut);
  EXPECT_EQ(b.d->cursor - b.d->base, written);
}

TEST_F(MsgbufTest, StringNCutsButConsumesTheWholeText) {
  Buf b;
  ASSERT_EQ(NBX_putBufString("abcdef", b.d), 0);
  ASSERT_EQ(NBX_putBufUchar1(0x5A, b.d), 0);
  NBX_resetMsgbufDesc(b.d);
  char* s = nullptr;
  ASSERT_EQ(NBX_getBufStringN(&s, 4, b.d), 0);
  EXPECT_STREQ(s, "abc");
  vx_mp_free(s);
  EXPECT_EQ(b.d->cursor - b.d->base, 7);
  unsigned char next = 0;
  ASSERT_EQ(NBX_getBufUchar1(&next, b.d), 0);
  EXPECT_EQ(next, 0x5A);

  NBX_resetMsgbufDesc(b.d);
  s = reinterpret_cast<char*>(1);
  EXPECT_EQ(NBX_getBufStringN(&s, 0, b.d), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(s, nullptr);
  char arr[4];
  EXPECT_EQ(NBX_copyBufStringN(arr, 0, b.d), NBX_ERR_ILLEGAL_PARAM);
  NBX_UCS2* us = nullptr;
  EXPECT_EQ(NBX_getBufUnicodeStringN(&us, 0, b.d), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(b.d->cursor, b.d->base);
  ASSERT_EQ(NBX_copyBufStringN(arr, 1, b.d), 0);  // room for the NUL only
  EXPECT_STREQ(arr, "");
}

TEST_F(MsgbufTest, ModeAndLimitViolations) {
  Buf b;
  int32_t v;
  EXPECT_EQ(NBX_getBufInt4(&v, b.d), NBX_ERR_BUF_PUT_ONLY);
  EXPECT_EQ(getTopErrorCode(), NBX_ERR_BUF_PUT_ONLY);
  EXPECT_EQ(NBX_getStringLen(b.d), NBX_ERR_BUF_PUT_ONLY);

  unsigned char bytes[3] = {'a', 'b', 'c'};
  MsgbufDesc* a = nullptr;
  ASSERT_EQ(NBX_attachMsgbufDesc(&a, bytes, 3), 0);
  EXPECT_EQ(NBX_putBufUchar1(1, a), NBX_ERR_BUF_GET_ONLY);
  EXPECT_EQ(NBX_putBufString("x", a), NBX_ERR_BUF_GET_ONLY);
  EXPECT_EQ(bytes[0], 'a');
  uint32_t u4;
  EXPECT_EQ(NBX_getBufUint4(&u4, a), NBX_ERR_BUF_LIMIT_VIOLATION);
  EXPECT_EQ(a->cursor, a->base);
  char* s = nullptr;
  EXPECT_EQ(NBX_getBufString(&s, a), NBX_ERR_BUF_LIMIT_VIOLATION);  // no NUL before the end
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(NBX_skipBuf(4, a), NBX_ERR_BUF_LIMIT_VIOLATION);
  EXPECT_EQ(NBX_skipBuf(3, a), 0);
  EXPECT_EQ(NBX_getBufString(&s, a), NBX_ERR_BUF_LIMIT_VIOLATION);  // cursor at the end
  void* addr;
  uint32_t len;
  ASSERT_EQ(NBX_detachMsgbufDesc(a, &addr, &len), 0);
  EXPECT_EQ(addr, bytes);
  EXPECT_EQ(len, 0u);

  EXPECT_EQ(NBX_attachMsgbufDesc(&a, bytes, 0), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(NBX_attachMsgbufDesc(&a, nullptr, 3), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(NBX_putBufString(nullptr, b.d), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(NBX_putBufUnicodeStringL(nullptr, 1, b.d), NBX_ERR_ILLEGAL_PARAM);
  const NBX_UCS2 one[] = {1};
  EXPECT_EQ(NBX_putBufUnicodeStringL(one, 0, b.d), NBX_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(NBX_getBufInt4(nullptr, b.d), NBX_ERR_ILLEGAL_PARAM);
}

TEST_F(MsgbufTest, BadMagicReturnsMinusOneAndRecordsMinusEleven) {
  Buf b;
  b.d->magic = 0xBEEF;
  int32_t v;
  char* s;
  void* addr;
  uint32_t len;
  const std::vector<std::pair<const char*, std::function<int32_t()>>> ops = {
      {"put", [&] { return NBX_putBufInt4(1, b.d); }},
      {"get", [&] { return NBX_getBufInt4(&v, b.d); }},
      {"getString", [&] { return NBX_getBufString(&s, b.d); }},
      {"skip", [&] { return NBX_skipBuf(0, b.d); }},
      {"reset", [&] { return NBX_resetMsgbufDesc(b.d); }},
      {"clear", [&] { return NBX_clearBuf(b.d); }},
      {"len", [&] { return NBX_getBufLen(b.d, &len); }},
      {"addr", [&] { return NBX_getBufAddr(b.d, &addr); }},
      {"RA", [&] { return NBX_putBufUint4RA(1, 0, b.d); }},
      {"free", [&] { return NBX_freeMsgbuf(b.d); }},
  };
  for (auto& [name, op] : ops) {
    clearErrStack();
    EXPECT_EQ(op(), NBX_ERROR) << name;
    EXPECT_EQ(getTopErrorCode(), NBX_ERR_BUF_DESC_INVALID) << name;
  }
  b.d->magic = NBX_MSGBUF_MAGIC;
  b.d->cursor = b.d->end + 1;  // beyond the end breaks the rule too
  EXPECT_EQ(NBX_putBufUchar1(1, b.d), NBX_ERROR);
  b.d->cursor = b.d->base;
  EXPECT_EQ(NBX_putBufUchar1(1, nullptr), NBX_ERROR);
}

TEST_F(MsgbufTest, FloatsAreRefusedWithoutARecord) {
  Buf b;
  clearErrStack();
  EXPECT_EQ(NBX_putBufFloat4(1.5f, b.d), NBX_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(NBX_putBufFloat8(1.5, b.d), NBX_ERR_NOT_IMPLEMENTED);
  float f;
  EXPECT_EQ(NBX_getBufFloat4(&f, b.d), NBX_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(b.d->cursor, b.d->base);
  EXPECT_EQ(getTopErrorCode(), 0);
}

TEST_F(MsgbufTest, ResetExposesTheWholeBufferDetachGivesWritten) {
  Buf b;
  for (int i = 0; i < 10; ++i) NBX_putBufUchar1(uint8_t(i + 1), b.d);
  uint32_t len = 0;
  NBX_getBufLen(b.d, &len);
  EXPECT_EQ(len, 10u);
  NBX_resetMsgbufDesc(b.d);
  NBX_getBufLen(b.d, &len);
  EXPECT_EQ(len, 1000u);

  MsgbufDesc* d2;
  ASSERT_EQ(NBX_allocMsgbuf(&d2, 0), 0);
  NBX_putBufUint4(7, d2);
  NBX_putBufUint4(8, d2);
  NBX_putBufUint2(9, d2);
  void* addr;
  ASSERT_EQ(NBX_detachMsgbufDesc(d2, &addr, &len), 0);
  EXPECT_EQ(len, 10u);
  vx_mp_free(addr);

  NBX_clearBuf(b.d);
  EXPECT_EQ(b.d->mode, NBX_MSGBUF_MODE_PUT);
  EXPECT_EQ(b.d->cursor, b.d->base);
  EXPECT_EQ(b.d->base[0], 0);
}

TEST_F(MsgbufTest, RandomAccessPuts) {
  Buf b;
  for (int i = 0; i < 8; ++i) NBX_putBufUchar1(0, b.d);
  ASSERT_EQ(NBX_putBufUint4RA(0xA1B2C3D4u, 2, b.d), 0);
  ASSERT_EQ(NBX_putBufUint2RA(0x1234, 0, b.d), 0);
  ASSERT_EQ(NBX_putBufStringLRA("zz", 2, 6, b.d), 0);
  EXPECT_EQ(b.written(), (std::vector<unsigned char>{0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 'z', 'z'}));
  EXPECT_EQ(b.d->cursor - b.d->base, 8);

  clearErrStack();
  EXPECT_EQ(NBX_putBufUint2RA(1, 8, b.d), NBX_ERROR);  // at the written length
  EXPECT_EQ(getTopErrorCode(), 0);
  EXPECT_EQ(NBX_putBufUint2RA(1, 9, b.d), NBX_ERR_BUF_LIMIT_VIOLATION);
  EXPECT_EQ(getTopErrorCode(), NBX_ERR_BUF_LIMIT_VIOLATION);
  EXPECT_EQ(NBX_putBufStringLRA("a", 1, 8, b.d), NBX_ERROR);
  EXPECT_EQ(NBX_putBufStringLRA(nullptr, 1, 0, b.d), NBX_ERR_ILLEGAL_PARAM);

  // the mode is not checked
  NBX_resetMsgbufDesc(b.d);
  EXPECT_EQ(NBX_putBufUint2RA(1, 0, b.d), NBX_ERROR);  // written length is now 0

  // a value that would reach past the end of the buffer
  Buf small(4);
  for (int i = 0; i < 4; ++i) NBX_putBufUchar1(0, small.d);
  EXPECT_EQ(NBX_putBufUint4RA(1, 3, small.d), NBX_ERROR);
  EXPECT_EQ(NBX_putBufStringLRA("abc", 3, 2, small.d), NBX_ERROR);
}

TEST_F(MsgbufTest, UnicodeNLimitsAndHostileText) {
  Buf b;
  const NBX_UCS2 s[] = {1, 2, 3, 4, 5, 0};
  NBX_putBufUnicodeString(s, b.d);
  NBX_putBufUnicode(0x7777, b.d);
  NBX_resetMsgbufDesc(b.d);
  NBX_UCS2* out = nullptr;
  ASSERT_EQ(NBX_getBufUnicodeStringN(&out, 3, b.d), 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 0);
  vx_mp_free(out);
  NBX_UCS2 next;
  ASSERT_EQ(NBX_getBufUnicode(&next, b.d), 0);
  EXPECT_EQ(next, 0x7777);

  // An odd remaining byte count and no 0 unit: refused, not read past.
  unsigned char odd[5] = {0, 1, 0, 2, 0};
  MsgbufDesc* a;
  ASSERT_EQ(NBX_attachMsgbufDesc(&a, odd, 5), 0);
  EXPECT_EQ(NBX_getUnicodeStringLen(a), NBX_ERR_BUF_LIMIT_VIOLATION);
  EXPECT_EQ(NBX_getBufUnicodeString(&out, a), NBX_ERR_BUF_LIMIT_VIOLATION);
  EXPECT_EQ(NBX_getBufUnicodeStringL(&out, 3, a), NBX_ERR_BUF_LIMIT_VIOLATION);
  void* addr;
  uint32_t len;
  NBX_detachMsgbufDesc(a, &addr, &len);
}

}  // namespace
