// The detection library as the bridge uses it: loaded by file, its entry
// point called with a slot, the detector asked about parts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

typedef int (*Detector)(const char*, long, const char*, const char**);

struct Library {
  Library() {
    const char* bin = std::getenv("KIVO_BIN");
    std::string path = std::string(bin ? bin : "bin") + "/libMessage.so";
    h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  // Kept loaded, as the bridge keeps it: unloading would take ICU's caches
  // with it and leave their memory unreachable.
  void* h;
};

}  // namespace

TEST(CharsetDetector, BestMatchOrNone) {
  Library lib;
  ASSERT_TRUE(lib.h) << dlerror();
  auto entry = reinterpret_cast<int (*)(void*)>(dlsym(lib.h, "MainEntryPoint"));
  ASSERT_TRUE(entry);
  Detector viaEntry = nullptr;
  EXPECT_EQ(entry(&viaEntry), 0);
  auto detect = reinterpret_cast<Detector>(dlsym(lib.h, "VxMsg_CharsetDetector"));
  ASSERT_TRUE(detect);
  EXPECT_EQ(viaEntry, detect);
  EXPECT_EQ(entry(nullptr), 0);

  // A Japanese sentence in Shift_JIS.
  std::string sjis;
  for (int i = 0; i < 8; ++i)
    sjis += "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42";
  const char* name = nullptr;
  detect(sjis.data(), long(sjis.size()), "text/plain", &name);
  ASSERT_TRUE(name);
  EXPECT_STREQ(name, "Shift_JIS");

  std::string utf8;
  for (int i = 0; i < 8; ++i) utf8 += "Gr\xc3\xbc\xc3\x9f\x65 aus K\xc3\xb6ln, \xc3\xa9t\xc3\xa9 \xe2\x82\xac ";
  detect(utf8.data(), long(utf8.size()), "text/plain", &name);
  ASSERT_TRUE(name);
  EXPECT_STREQ(name, "UTF-8");

  // Seven-bit text: nothing to name, unless it holds escape sequences.
  name = "stale";
  std::string ascii(4096, 'a');
  EXPECT_EQ(detect(ascii.data(), long(ascii.size()), "text/plain", &name), 0);
  EXPECT_EQ(name, nullptr);
  std::string jis;
  for (int i = 0; i < 8; ++i) jis += "\x1b$BF|K\\8l$N%F%-%9%H$G$9!#\x1b(B ";
  detect(jis.data(), long(jis.size()), "text/plain", &name);
  ASSERT_TRUE(name);
  EXPECT_STREQ(name, "ISO-2022-JP");

  name = "stale";
  detect("", 0, "text/plain", &name);
  EXPECT_EQ(name, nullptr);
  name = "stale";
  detect(nullptr, 10, "text/plain", &name);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(detect("abc", 3, "text/plain", nullptr), 0);
}
