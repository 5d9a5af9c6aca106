// A test of one filter library opened as the text interface opens it, with
// the conversion engine started (direct calls into the library need it) and
// a private directory for its files.
#ifndef DOCKIT_TESTS_FILTER_LIB_TEST_H
#define DOCKIT_TESTS_FILTER_LIB_TEST_H

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cfb_writer.h"
#include "dxcomm/cconv.h"

namespace cfbtest {

class FilterLibTest : public ::testing::Test {
protected:
    // lib: the library's file name under KIVO_BIN.
    explicit FilterLibTest(const char *lib) : libName_(lib) {}
    void SetUp() override {
        const char *bin = std::getenv("KIVO_BIN");
        ASSERT_TRUE(bin) << "KIVO_BIN not set";
        lib_ = dlopen((std::string(bin) + "/" + libName_).c_str(), RTLD_NOW);
        ASSERT_TRUE(lib_) << dlerror();
        static const bool engine = startProcess() && cconvLoadRule();
        ASSERT_TRUE(engine);
        dir_ = makeTempDir();
    }
    void TearDown() override {
        if (!dir_.empty()) removeTree(dir_);
    }
    // The library's entry point name, null where it has none.
    template <class Fn>
    Fn entry(const char *name) const {
        return reinterpret_cast<Fn>(dlsym(lib_, name));
    }
    std::string put(const std::string &name, const std::string &data) { return writeFile(dir_, name, data); }
    static std::string slurp(const std::string &path) { return readFile(path); }
    static bool exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    const char *libName_;
    void *lib_ = nullptr;
    std::string dir_;
};

}  // namespace cfbtest

#endif
