// Owning holders: what they release, and how often.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "entholders.h"

namespace {

struct FakeToken {
  int id;
};
std::vector<int> g_freed;
int g_next = 1;

}  // namespace

// Doubles of the relay client's token calls.
extern "C" int32_t MR_freeToken(_token_in *t) {
  auto *f = reinterpret_cast<FakeToken *>(t);
  g_freed.push_back(f->id);
  delete f;
  return 0;
}
extern "C" int32_t MR_getDMToken(const char *host, _token_in **t) {
  if (!host || !t) return -101;
  *t = reinterpret_cast<_token_in *>(new FakeToken{g_next++});
  return 0;
}

namespace {

TEST(EntHolders, MessageBufferIsReleasedOnce) {
  CHxlMsgBuf b;
  ASSERT_EQ(b(64), 0);
  void *first = *b;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(b(128), 0);  // releases the first (ASan would see a leak or a double free)
  EXPECT_NE(*b, nullptr);
}

TEST(EntHolders, TokenHolderReleasesTheFirstTokenBeforeTheSecond) {
  g_freed.clear();
  {
    CHxlTknBuf t;
    EXPECT_EQ(t.allocate(8), -1);
    ASSERT_EQ(t("dmhost"), 0);
    const int first = reinterpret_cast<FakeToken *>(*t)->id;
    ASSERT_EQ(t("dmhost"), 0);
    ASSERT_EQ(g_freed.size(), 1u);
    EXPECT_EQ(g_freed[0], first);
  }
  EXPECT_EQ(g_freed.size(), 2u);  // the second goes with the holder
}

TEST(EntHolders, CertificateAndAutoPtr) {
  CHxlCertificate c;
  EXPECT_EQ(c.allocate(10), -1);
  char *a = static_cast<char *>(vx_mp_malloc(8));
  std::strcpy(a, "first");
  EXPECT_EQ(c.set(a), 0);
  char *b = static_cast<char *>(vx_mp_malloc(8));
  std::strcpy(b, "second");
  EXPECT_EQ(c.set(b), 0);  // the first text is released (ASan checks)
  EXPECT_STREQ(*c, "second");

  OS::CAutoPtr<char> p(new char[4]);
  char *raw = p.get();
  p = raw;  // its own pointer: kept
  EXPECT_EQ(p.get(), raw);
  OS::CAutoPtr<char> q(p);  // copying moves
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_EQ(q.get(), raw);
  OS::CAutoPtr<wchar_t> w(new wchar_t[3]);
  wchar_t *r = w.release();
  EXPECT_EQ(w.get(), nullptr);
  delete[] r;
}

}  // namespace
