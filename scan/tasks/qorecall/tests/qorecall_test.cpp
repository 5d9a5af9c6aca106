// The engine call library's entry point, loaded the way the Notes loader loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qorebind.h"

namespace {
using Entry = int32_t (*)(QoreCallRecord*);

struct Lib {
  void* h = nullptr;
  Entry entry = nullptr;
  Lib() {
    std::string path = std::string(getenv("KIVO_BIN") ? getenv("KIVO_BIN") : ".") + "/libqorecall.so";
    h = dlopen(path.c_str(), RTLD_NOW);
    if (h) entry = reinterpret_cast<Entry>(dlsym(h, "MainEntryPoint"));
  }
  ~Lib() {
    if (h) dlclose(h);
  }
};

void command(QoreCallRecord& r, const char* c) {
  std::snprintf(r.command, sizeof r.command, "%s", c);
}
}  // namespace

TEST(QoreCall, InitLookupUnload) {
  Lib lib;
  ASSERT_NE(lib.entry, nullptr);
  QoreCallRecord r{};
  std::snprintf(r.libraryPath, sizeof r.libraryPath, "%s/libqore.so", getenv("KIVO_BIN") ? getenv("KIVO_BIN") : ".");
  r.result = &r;
  command(r, "qore_call_init");  // commands are compared without regard to case
  EXPECT_EQ(lib.entry(&r), 0);
  EXPECT_NE(r.libraryHandle, nullptr);
  EXPECT_EQ(r.result, nullptr);
  command(r, "QRInit");
  EXPECT_EQ(lib.entry(&r), 0);
  EXPECT_EQ(r.result, dlsym(r.libraryHandle, "QRInit"));
  EXPECT_NE(r.result, nullptr);
  command(r, "NoSuchEngineFunction");
  EXPECT_EQ(lib.entry(&r), 0);
  EXPECT_EQ(r.result, nullptr);
  command(r, "Qore_Unload");
  EXPECT_EQ(lib.entry(&r), 0);
  EXPECT_EQ(r.libraryHandle, nullptr);
  // Without a library a lookup fails and leaves the result alone.
  r.result = &r;
  command(r, "QRInit");
  EXPECT_EQ(lib.entry(&r), 1);
  EXPECT_EQ(r.result, &r);
  command(r, "QORE_UNLOAD");
  EXPECT_EQ(lib.entry(&r), 0);
}

TEST(QoreCall, MissingLibraryAndUnterminatedTexts) {
  Lib lib;
  ASSERT_NE(lib.entry, nullptr);
  QoreCallRecord r{};
  std::snprintf(r.libraryPath, sizeof r.libraryPath, "/nonexistent/libqore.so");
  command(r, "QORE_CALL_INIT");
  EXPECT_EQ(lib.entry(&r), 1);
  EXPECT_EQ(r.libraryHandle, nullptr);
  // A path filling its whole field is cut, never read past the record.
  memset(r.libraryPath, 'a', sizeof r.libraryPath);
  command(r, "QORE_CALL_INIT");
  EXPECT_EQ(lib.entry(&r), 1);
  EXPECT_EQ(lib.entry(nullptr), 1);
}
